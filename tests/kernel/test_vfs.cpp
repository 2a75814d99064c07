// The VFS driven through its system-call entry points on a private ramfs
// mount made the root for the test: the unpacker's archives give their
// manifests' trees in a real filesystem, name and descriptor calls give
// their results and errors, and every dentry, inode, file and mount taken
// is given back.
#include <zuvex/crc32.h>
#include <zuvex/fs.h>
#include <zuvex/initramfs.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/syscalls.h>
#include <zuvex/mutex.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>
#include "initramfs_fixtures.h"
#include "ktest_threads.h"
#include "ktest_util.h"
#include "private_root.h"
#include "vfs_tree.h"

namespace {

// The unpacker through the real file system calls gives each manifest.
void test_archives_unpack_into_ramfs(ktest_ctx* t)
{
	unsigned seen = 0;
	for (unsigned i = 0; i < initramfs_fixture_count; i++) {
		const initramfs_fixture* f = &initramfs_fixtures[i];
		if (!f->manifest)
			continue;
		private_root root(t);
		KT_ASSERT(t, root.ok());
		seen++;
		const initramfs_sink* old = initramfs_set_sink(nullptr);
		const char* msg = initramfs_unpack(reinterpret_cast<const char*>(f->data), f->size);
		initramfs_set_sink(old);
		if (msg) {
			ktest_fail(t, __FILE__, __LINE__, "%s: unexpected \"%s\"", f->name, msg);
			continue;
		}
		expect_tree(t, f->name, f->manifest);
	}
	KT_EXPECT(t, seen >= 10);
}

void test_registry(ktest_ctx* t)
{
	static fs_type dup_name = { .fs_name = "rootfs" };
	static fs_type sub = { .fs_name = "subfs", .fs_flags = FST_HAS_SUBTYPE };
	KT_EXPECT_EQ(t, register_filesystem(&dup_name), -EBUSY);
	long n = sys_sysfs(3, 0, 0);
	KT_ASSERT_EQ(t, register_filesystem(&sub), 0);
	KT_EXPECT_EQ(t, register_filesystem(&sub), -EBUSY);
	KT_EXPECT_EQ(t, sys_sysfs(3, 0, 0), n + 1);
	KT_EXPECT_EQ(t, sys_sysfs(1, reinterpret_cast<unsigned long>("subfs"), 0), n);
	char name[32];
	KT_EXPECT_EQ(t, sys_sysfs(2, n, reinterpret_cast<unsigned long>(name)), 0);
	KT_EXPECT_STREQ(t, name, "subfs");
	KT_EXPECT_EQ(t, sys_sysfs(2, n + 1, reinterpret_cast<unsigned long>(name)), -EINVAL);
	KT_EXPECT(t, get_fs_type("subfs.fuse") == &sub);
	KT_EXPECT(t, get_fs_type("rootfs.x") == nullptr);
	KT_EXPECT(t, get_fs_type("rootfs") != nullptr);
	char* page = kzalloc_array<char>(4096, GFP_KERNEL);
	KT_ASSERT(t, page);
	filesystem_list_text(page);
	KT_EXPECT(t, strstr(page, "nodev\trootfs\n"));
	KT_EXPECT(t, strstr(page, "nodev\tsubfs\n"));
	kfree(page);
	KT_EXPECT_EQ(t, unregister_filesystem(&sub), 0);
	KT_EXPECT_EQ(t, unregister_filesystem(&sub), -EINVAL);
	KT_EXPECT_EQ(t, sys_sysfs(3, 0, 0), n);
}

void test_create_write_read_seek_truncate(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	long fd = sys_open(ktest_kbuf("/f"), O_RDWR | O_CREAT, 0644);
	KT_ASSERT(t, fd >= 0);
	static char data[6000];
	for (unsigned i = 0; i < sizeof(data); i++)
		data[i] = static_cast<char>(i * 7);
	KT_EXPECT_EQ(t, sys_write(fd, ktest_kbuf(data), sizeof(data)), sizeof(data));
	KT_EXPECT_EQ(t, sys_lseek(fd, 0, SEEK_CUR), 6000);
	KT_EXPECT_EQ(t, sys_lseek(fd, -10, SEEK_END), 5990);
	static char buf[6100];
	KT_EXPECT_EQ(t, sys_read(fd, ktest_kbuf(buf), 100), 10);
	KT_EXPECT_EQ(t, memcmp(buf, data + 5990, 10), 0);
	KT_EXPECT_EQ(t, sys_lseek(fd, 4090, SEEK_SET), 4090);
	KT_EXPECT_EQ(t, sys_read(fd, ktest_kbuf(buf), 20), 20);     // across the block boundary
	KT_EXPECT_EQ(t, memcmp(buf, data + 4090, 20), 0);
	KT_EXPECT_EQ(t, sys_lseek(fd, -1, SEEK_SET), -EINVAL);
	KT_EXPECT_EQ(t, sys_lseek(fd, 0, 7), -EINVAL);
	// Shrink, then grow: the cut bytes come back as zeros.
	KT_EXPECT_EQ(t, sys_ftruncate(fd, 4100), 0);
	KT_EXPECT_EQ(t, sys_ftruncate(fd, 5000), 0);
	KT_EXPECT_EQ(t, sys_lseek(fd, 4095, SEEK_SET), 4095);
	KT_EXPECT_EQ(t, sys_read(fd, ktest_kbuf(buf), 100), 100);
	KT_EXPECT_EQ(t, memcmp(buf, data + 4095, 5), 0);
	bool zeros = true;
	for (int i = 5; i < 100; i++)
		zeros &= buf[i] == 0;
	KT_EXPECT(t, zeros);
	kstat st;
	KT_EXPECT_EQ(t, vfs_fstat(fd, &st), 0);
	KT_EXPECT_EQ(t, st.size, 5000);
	KT_EXPECT_EQ(t, st.mode, S_IFREG | 0644);
	KT_EXPECT_EQ(t, st.nlink, 1);
	KT_EXPECT_EQ(t, sys_close(fd), 0);
	KT_EXPECT_EQ(t, sys_close(fd), -EBADF);
	// Read-only descriptors do not write, write-only ones do not read.
	fd = sys_open(ktest_kbuf("/f"), O_RDONLY, 0);
	KT_EXPECT_EQ(t, sys_write(fd, ktest_kbuf(data), 1), -EBADF);
	KT_EXPECT_EQ(t, sys_ftruncate(fd, 0), -EINVAL);
	KT_EXPECT_EQ(t, sys_close(fd), 0);
	fd = sys_open(ktest_kbuf("/f"), O_WRONLY | O_TRUNC, 0);
	KT_EXPECT_EQ(t, sys_read(fd, ktest_kbuf(buf), 1), -EBADF);
	KT_EXPECT_EQ(t, vfs_fstat(fd, &st), 0);
	KT_EXPECT_EQ(t, st.size, 0);
	fd = sys_open(ktest_kbuf("/f"), O_WRONLY | O_APPEND, 0);
	KT_EXPECT(t, fd >= 0);
	KT_EXPECT_EQ(t, sys_write(fd, ktest_kbuf("ab"), 2), 2);
	KT_EXPECT_EQ(t, sys_write(fd, ktest_kbuf("cd"), 2), 2);
	KT_EXPECT_EQ(t, vfs_fstat(fd, &st), 0);
	KT_EXPECT_EQ(t, st.size, 4);
	KT_EXPECT_EQ(t, sys_close(fd), 0);
	KT_EXPECT_EQ(t, sys_close(fd - 1), 0);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/f")), 0);
}

// Name errors, table-driven over one small tree.
void test_name_errors(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/d"), 0755), 0);
	KT_ASSERT_EQ(t, ktest_util::create_file("/d/file", O_WRONLY | O_CREAT, 0644), 0);
	KT_EXPECT_EQ(t, sys_symlink(ktest_kbuf("loop2"), ktest_kbuf("/d/loop1")), 0);
	KT_EXPECT_EQ(t, sys_symlink(ktest_kbuf("loop1"), ktest_kbuf("/d/loop2")), 0);
	KT_EXPECT_EQ(t, sys_symlink(ktest_kbuf("file"), ktest_kbuf("/d/link")), 0);
	KT_EXPECT_EQ(t, sys_symlink(ktest_kbuf("/d"), ktest_kbuf("/dirlink")), 0);
	char longname[300];
	memset(longname, 'x', sizeof(longname));
	longname[0] = '/';
	longname[257] = '\0';

	static const struct { const char* path; int flags; long expected; } opens[] = {
		{ "/missing", O_RDONLY, -ENOENT },
		{ "/d/missing/x", O_RDONLY, -ENOENT },
		{ "/d/file/x", O_RDONLY, -ENOTDIR },
		{ "/d/file/", O_RDONLY, -ENOTDIR },
		{ "/d", O_WRONLY, -EISDIR },
		{ "/d", O_RDWR | O_CREAT, -EISDIR },
		{ "/d/file", O_WRONLY | O_CREAT | O_EXCL, -EEXIST },
		{ "/d/loop1", O_RDONLY, -ELOOP },
		{ "/d/link", O_RDONLY | O_NOFOLLOW, -ELOOP },
		{ "/d/file", O_RDONLY | O_DIRECTORY, -ENOTDIR },
		{ "", O_RDONLY, -ENOENT },
	};
	for (const auto& c : opens) {
		long r = sys_open(ktest_kbuf(c.path), c.flags, 0644);
		if (r >= 0)
			(void)sys_close(r);
		if (r != c.expected)
			ktest_fail(t, __FILE__, __LINE__, "open(\"%s\", %#x) = %ld, expected %ld", c.path, c.flags,
				r, c.expected);
	}
	KT_EXPECT_EQ(t, sys_open(ktest_kbuf(longname), O_RDONLY, 0), -ENAMETOOLONG);
	KT_EXPECT_EQ(t, sys_mkdir(ktest_kbuf(longname), 0755), -ENAMETOOLONG);
	long fd = sys_open(ktest_kbuf("/d/link"), O_RDONLY, 0);
	KT_EXPECT(t, fd >= 0);
	KT_EXPECT_EQ(t, sys_close(fd), 0);
	fd = sys_open(ktest_kbuf("/dirlink/../d/./file"), O_RDONLY, 0);
	KT_EXPECT(t, fd >= 0);
	KT_EXPECT_EQ(t, sys_close(fd), 0);
	// ".." at the root stays at the root.
	kstat st;
	KT_EXPECT_EQ(t, vfs_stat_at(AT_FDCWD, ktest_kbuf("/../../d"), &st, 0), 0);
	KT_EXPECT(t, S_ISDIR(st.mode));

	static const struct { const char* what; long got; long expected; } calls[] = {
		{ "mkdir existing", sys_mkdir(ktest_kbuf("/d"), 0755), -EEXIST },
		{ "mkdir under a file", sys_mkdir(ktest_kbuf("/d/file/x"), 0755), -ENOTDIR },
		{ "mkdir missing parent", sys_mkdir(ktest_kbuf("/nope/x"), 0755), -ENOENT },
		{ "rmdir non-empty", sys_rmdir(ktest_kbuf("/d")), -ENOTEMPTY },
		{ "rmdir a file", sys_rmdir(ktest_kbuf("/d/file")), -ENOTDIR },
		{ "rmdir .", sys_rmdir(ktest_kbuf("/d/.")), -EINVAL },
		{ "unlink a directory", sys_unlink(ktest_kbuf("/d")), -EISDIR },
		{ "unlink missing", sys_unlink(ktest_kbuf("/d/none")), -ENOENT },
		{ "link a directory", sys_link(ktest_kbuf("/d"), ktest_kbuf("/d2")), -EPERM },
		{ "link over existing", sys_link(ktest_kbuf("/d/file"), ktest_kbuf("/d/link")), -EEXIST },
		{ "rename into itself", sys_rename(ktest_kbuf("/d"), ktest_kbuf("/d/sub")), -EINVAL },
		{ "rename dir over file", sys_rename(ktest_kbuf("/d"), ktest_kbuf("/dirlink")), -ENOTDIR },
		{ "rename missing", sys_rename(ktest_kbuf("/none"), ktest_kbuf("/x")), -ENOENT },
		{ "symlink existing", sys_symlink(ktest_kbuf("x"), ktest_kbuf("/d/file")), -EEXIST },
		{ "mknod a directory", sys_mknod(ktest_kbuf("/dd"), S_IFDIR | 0755, 0), -EPERM },
	};
	for (const auto& c : calls)
		if (c.got != c.expected)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld, expected %ld", c.what, c.got, c.expected);

	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/d/loop1")), 0);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/d/loop2")), 0);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/d/link")), 0);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/d/file")), 0);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/dirlink")), 0);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/d")), 0);
	KT_EXPECT_EQ(t, vfs_stat_at(AT_FDCWD, ktest_kbuf("/d"), &st, 0), -ENOENT);
}

// The descriptor table grows past its 32 embedded slots up to the
// descriptor limit; the lowest free number is always given out.
void test_descriptor_table_growth(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	long fd = sys_open(ktest_kbuf("/f"), O_RDWR | O_CREAT, 0644);
	KT_ASSERT_EQ(t, fd, 0);
	int last = 0;
	long r;
	while ((r = sys_dup(0)) >= 0) {
		if (r != last + 1) {
			ktest_fail(t, __FILE__, __LINE__, "dup gave %ld after %d", r, last);
			break;
		}
		last = static_cast<int>(r);
		if (last == 40)
			KT_EXPECT_EQ(t, files_table_size(), 256);
		if (last == 300)
			KT_EXPECT_EQ(t, files_table_size(), 512);
	}
	KT_EXPECT_EQ(t, r, -EMFILE);
	KT_EXPECT_EQ(t, last, 1023);
	KT_EXPECT_EQ(t, files_table_size(), 1024);
	KT_EXPECT_EQ(t, sys_close(500), 0);
	KT_EXPECT_EQ(t, sys_close(7), 0);
	KT_EXPECT_EQ(t, sys_dup(0), 7);
	KT_EXPECT_EQ(t, sys_dup(0), 500);
	for (int i = 0; i <= last; i++)
		KT_EXPECT_EQ(t, sys_close(i), 0);
	KT_EXPECT_EQ(t, sys_open(ktest_kbuf("/f"), O_RDONLY, 0), 0);
	KT_EXPECT_EQ(t, sys_close(0), 0);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/f")), 0);
}

// Working directory, its path, and the creation mask.
void test_cwd_path_and_umask(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/a"), 0755), 0);
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/a/bb"), 0755), 0);
	char buf[64];
	KT_EXPECT_EQ(t, sys_getcwd(ktest_kbuf(buf), sizeof(buf)), 2);
	KT_EXPECT_STREQ(t, buf, "/");
	KT_EXPECT_EQ(t, sys_chdir(ktest_kbuf("/a/bb")), 0);
	KT_EXPECT_EQ(t, sys_getcwd(ktest_kbuf(buf), sizeof(buf)), 6);
	KT_EXPECT_STREQ(t, buf, "/a/bb");
	KT_EXPECT_EQ(t, sys_getcwd(ktest_kbuf(buf), 5), -ERANGE);
	// Relative names start at the working directory.
	long fd = sys_open(ktest_kbuf("rel"), O_WRONLY | O_CREAT, 0666);
	KT_ASSERT(t, fd >= 0);
	file* f = fget(fd);
	KT_ASSERT(t, f);
	char* p = d_path(&f->f_path, buf, sizeof(buf));
	KT_EXPECT_STREQ(t, p, "/a/bb/rel");
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/a/bb/rel")), 0);
	p = d_path(&f->f_path, buf, sizeof(buf));
	KT_EXPECT_STREQ(t, p, "/a/bb/rel (deleted)");
	KT_EXPECT(t, IS_ERR(d_path(&f->f_path, buf, 8)));
	fput(f);
	KT_EXPECT_EQ(t, sys_close(fd), 0);
	KT_EXPECT_EQ(t, sys_chdir(ktest_kbuf("..")), 0);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("bb")), 0);
	KT_EXPECT_EQ(t, sys_chdir(ktest_kbuf("bb")), -ENOENT);
	KT_EXPECT_EQ(t, sys_mkdir(ktest_kbuf("/a/cwd"), 0755), 0);
	KT_EXPECT_EQ(t, sys_chdir(ktest_kbuf("/a/cwd")), 0);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/a/cwd")), 0);
	KT_EXPECT_EQ(t, sys_getcwd(ktest_kbuf(buf), sizeof(buf)), -ENOENT);
	KT_EXPECT_EQ(t, sys_chdir(ktest_kbuf("/")), 0);
	// The mask takes bits away from created modes.
	KT_EXPECT_EQ(t, sys_umask(027), 0);
	KT_EXPECT_EQ(t, sys_mkdir(ktest_kbuf("/a/masked"), 0777), 0);
	kstat st;
	KT_EXPECT_EQ(t, vfs_stat_at(AT_FDCWD, ktest_kbuf("/a/masked"), &st, 0), 0);
	KT_EXPECT_EQ(t, st.mode & 0777, 0750);
	KT_EXPECT_EQ(t, sys_umask(0), 027);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/a/masked")), 0);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/a")), 0);
}

u16 get_u16(const char* p)
{
	u16 v;
	memcpy(&v, p, 2);
	return v;
}

// getdents and getdents64 records, their sizes, resumption and errors.
void test_directory_records(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/d"), 0755), 0);
	static const struct { const char* name; int len32, len64; } names[] = {
		{ "a", 16, 24 }, { "abcd", 16, 24 }, { "abcde", 20, 32 },
	};
	for (const auto& n : names) {
		char p[16];
		snprintf(p, sizeof(p), "/d/%s", n.name);
		KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf(p), 0755), 0);
	}
	for (int wide = 0; wide < 2; wide++) {
		long fd = sys_open(ktest_kbuf("/d"), O_RDONLY | O_DIRECTORY, 0);
		KT_ASSERT(t, fd >= 0);
		static char buf[512];
		auto call = [&](unsigned size) { return wide ? sys_getdents64(fd, ktest_kbuf(buf), size) : sys_getdents(fd, ktest_kbuf(buf), size); };
		KT_EXPECT_EQ(t, call(12), -EINVAL);
		// "." and ".." take 16 (24) bytes each; room for exactly them.
		long n = call(wide ? 48 : 32);
		KT_EXPECT_EQ(t, n, wide ? 48 : 32);
		KT_EXPECT_EQ(t, sys_lseek(fd, 0, SEEK_CUR), 2);
		n = call(sizeof(buf));
		int seen = 0;
		for (long off = 0; off < n;) {
			const char* r = buf + off;
			u16 reclen = get_u16(r + (wide ? 16 : 8));
			const char* name = r + (wide ? 19 : 10);
			for (const auto& e : names)
				if (!strcmp(e.name, name)) {
					KT_EXPECT_EQ(t, reclen, wide ? e.len64 : e.len32);
					seen++;
				}
			unsigned type = wide ? static_cast<u8>(r[18]) : static_cast<u8>(r[reclen - 1]);
			KT_EXPECT_EQ(t, type, S_IFDIR >> 12);
			KT_ASSERT(t, reclen > 0);
			off += reclen;
		}
		KT_EXPECT_EQ(t, seen, 3);
		KT_EXPECT_EQ(t, call(sizeof(buf)), 0);
		KT_EXPECT_EQ(t, sys_close(fd), 0);
	}
	// The old call: one record per call, then 0.
	long fd = sys_open(ktest_kbuf("/d"), O_RDONLY, 0);
	char rec[300];
	int records = 0;
	long r;
	while ((r = sys_readdir(fd, ktest_kbuf(rec), 1)) == 1)
		records++;
	KT_EXPECT_EQ(t, r, 0);
	KT_EXPECT_EQ(t, records, 5);
	KT_EXPECT_EQ(t, sys_close(fd), 0);
	// A removed directory and a regular file.
	fd = sys_open(ktest_kbuf("/d/a"), O_RDONLY, 0);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/d/a")), 0);
	static char buf[64];
	KT_EXPECT_EQ(t, sys_getdents64(fd, ktest_kbuf(buf), sizeof(buf)), -ENOENT);
	KT_EXPECT_EQ(t, sys_close(fd), 0);
	fd = sys_open(ktest_kbuf("/f"), O_RDWR | O_CREAT, 0644);
	KT_EXPECT_EQ(t, sys_getdents64(fd, ktest_kbuf(buf), sizeof(buf)), -ENOTDIR);
	KT_EXPECT_EQ(t, sys_close(fd), 0);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/f")), 0);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/d/abcd")), 0);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/d/abcde")), 0);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/d")), 0);
}

// Every byte of a record after the name is its NUL, padding or (old
// format) the type, whatever the buffer held and whatever longer name the
// record before it carried: names of 1 to 17 bytes cover every padding
// length of both formats, alternately long and short.
void test_directory_record_padding_is_zero(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/d"), 0755), 0);
	static const char letters[] = "qrstuvwxyzabcdefg";
	for (int i = 0; i < 17; i++) {
		int len = i % 2 ? 1 + i / 2 : 17 - i / 2;
		char p[32] = "/d/";
		memcpy(p + 3, letters, len);
		KT_ASSERT_EQ(t, sys_close(static_cast<int>(sys_open(ktest_kbuf(p), O_CREAT | O_WRONLY, 0644))), 0);
	}
	for (int wide = 0; wide < 2; wide++) {
		long fd = sys_open(ktest_kbuf("/d"), O_RDONLY | O_DIRECTORY, 0);
		KT_ASSERT(t, fd >= 0);
		static char buf[1024];
		memset(buf, 0xa5, sizeof(buf));
		long n = wide ? sys_getdents64(fd, ktest_kbuf(buf), sizeof(buf)) : sys_getdents(fd, ktest_kbuf(buf), sizeof(buf));
		KT_EXPECT_EQ(t, sys_close(fd), 0);
		int records = 0, dirty = 0;
		u32 lengths = 0;
		for (long off = 0; off < n; records++) {
			const char* r = buf + off;
			u16 reclen = get_u16(r + (wide ? 16 : 8));
			KT_ASSERT(t, reclen >= (wide ? 24 : 12) && off + reclen <= n);
			long name = wide ? 19 : 10;
			long end = wide ? reclen : reclen - 1;
			long nul = name + static_cast<long>(strnlen(r + name, end - name));
			KT_EXPECT(t, nul < end);
			// Each name once, whole: a lost NUL would show a longer one.
			if (r[name] != '.')
				lengths |= 1u << (nul - name);
			for (long i = nul; i < end; i++)
				dirty += r[i] != 0;
			off += reclen;
		}
		KT_EXPECT_EQ(t, records, 19);
		KT_EXPECT_EQ(t, lengths, ((1u << 18) - 1) & ~1u);
		KT_EXPECT_EQ(t, dirty, 0);
	}
	for (int len = 1; len <= 17; len++) {
		char p[32] = "/d/";
		memcpy(p + 3, letters, len);
		KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf(p)), 0);
	}
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/d")), 0);
}

// Eight links may nest and forty may be followed in one walk.
void test_symlink_limits(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	KT_ASSERT_EQ(t, ktest_util::create_file("/target", O_WRONLY | O_CREAT, 0644), 0);
	char name[16], target[16];
	// /n1 -> /n2 -> ... -> /n9 -> /target
	for (int i = 1; i <= 9; i++) {
		snprintf(name, sizeof(name), "/n%d", i);
		if (i < 9)
			snprintf(target, sizeof(target), "/n%d", i + 1);
		else
			strcpy(target, "/target");
		KT_EXPECT_EQ(t, sys_symlink(ktest_kbuf(target), ktest_kbuf(name)), 0);
	}
	kstat st;
	KT_EXPECT_EQ(t, vfs_stat_at(AT_FDCWD, ktest_kbuf("/n2"), &st, 0), 0);     // 8 nested
	KT_EXPECT_EQ(t, vfs_stat_at(AT_FDCWD, ktest_kbuf("/n1"), &st, 0), -ELOOP); // 9 nested
	KT_EXPECT_EQ(t, vfs_stat_at(AT_FDCWD, ktest_kbuf("/n1"), &st, AT_SYMLINK_NOFOLLOW), 0);
	KT_EXPECT_EQ(t, sys_mkdir(ktest_kbuf("/s"), 0755), 0);
	KT_EXPECT_EQ(t, sys_symlink(ktest_kbuf("."), ktest_kbuf("/s/x")), 0);
	static char path[200];
	for (int links = 40; links <= 41; links++) {
		size_t len = 0;
		len += scnprintf(path + len, sizeof(path) - len, "/s");
		for (int i = 0; i < links; i++)
			len += scnprintf(path + len, sizeof(path) - len, "/x");
		scnprintf(path + len, sizeof(path) - len, "/");
		KT_EXPECT_EQ(t, vfs_stat_at(AT_FDCWD, ktest_kbuf(path), &st, 0), links == 40 ? 0 : -ELOOP);
	}
	for (int i = 1; i <= 9; i++) {
		snprintf(name, sizeof(name), "/n%d", i);
		KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf(name)), 0);
	}
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/s/x")), 0);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/s")), 0);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/target")), 0);
}

// Hard links share data; renaming over a name replaces it; an unlinked
// open file stays readable until closed.
void test_links_rename_unlink_open(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	long fd = sys_open(ktest_kbuf("/a"), O_RDWR | O_CREAT, 0600);
	KT_ASSERT(t, fd >= 0);
	KT_EXPECT_EQ(t, sys_write(fd, ktest_kbuf("shared"), 6), 6);
	KT_EXPECT_EQ(t, sys_link(ktest_kbuf("/a"), ktest_kbuf("/b")), 0);
	kstat st;
	KT_EXPECT_EQ(t, vfs_stat_at(AT_FDCWD, ktest_kbuf("/b"), &st, 0), 0);
	KT_EXPECT_EQ(t, st.nlink, 2);
	KT_EXPECT_EQ(t, st.size, 6);
	long other = sys_open(ktest_kbuf("/c"), O_WRONLY | O_CREAT, 0600);
	KT_EXPECT_EQ(t, sys_write(other, ktest_kbuf("old c"), 5), 5);
	KT_EXPECT_EQ(t, sys_close(other), 0);
	// Rename /b over /c: /c is now the shared inode, /b is gone.
	KT_EXPECT_EQ(t, sys_rename(ktest_kbuf("/b"), ktest_kbuf("/c")), 0);
	KT_EXPECT_EQ(t, vfs_stat_at(AT_FDCWD, ktest_kbuf("/b"), &st, 0), -ENOENT);
	KT_EXPECT_EQ(t, vfs_stat_at(AT_FDCWD, ktest_kbuf("/c"), &st, 0), 0);
	KT_EXPECT_EQ(t, st.size, 6);
	KT_EXPECT_EQ(t, st.nlink, 2);
	// Unlink both names while the file is open.
	int inodes = inodes_in_use();
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/a")), 0);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/c")), 0);
	KT_EXPECT_EQ(t, vfs_fstat(fd, &st), 0);
	KT_EXPECT_EQ(t, st.nlink, 0);
	char buf[8] = {};
	KT_EXPECT_EQ(t, sys_lseek(fd, 0, SEEK_SET), 0);
	KT_EXPECT_EQ(t, sys_read(fd, ktest_kbuf(buf), 8), 6);
	KT_EXPECT_EQ(t, memcmp(buf, "shared", 6), 0);
	KT_EXPECT_EQ(t, inodes_in_use(), inodes);
	KT_EXPECT_EQ(t, sys_close(fd), 0);
	KT_EXPECT_EQ(t, inodes_in_use(), inodes - 1);
	// Directory renames across parents keep link counts right.
	KT_EXPECT_EQ(t, sys_mkdir(ktest_kbuf("/p"), 0755), 0);
	KT_EXPECT_EQ(t, sys_mkdir(ktest_kbuf("/q"), 0755), 0);
	KT_EXPECT_EQ(t, sys_mkdir(ktest_kbuf("/p/sub"), 0755), 0);
	KT_EXPECT_EQ(t, sys_rename(ktest_kbuf("/p/sub"), ktest_kbuf("/q/moved")), 0);
	KT_EXPECT_EQ(t, vfs_stat_at(AT_FDCWD, ktest_kbuf("/p"), &st, 0), 0);
	KT_EXPECT_EQ(t, st.nlink, 2);
	KT_EXPECT_EQ(t, vfs_stat_at(AT_FDCWD, ktest_kbuf("/q"), &st, 0), 0);
	KT_EXPECT_EQ(t, st.nlink, 3);
	// A directory replaces only an empty one.
	KT_EXPECT_EQ(t, sys_mkdir(ktest_kbuf("/p/busy"), 0755), 0);
	KT_EXPECT_EQ(t, sys_rename(ktest_kbuf("/q/moved"), ktest_kbuf("/p")), -ENOTEMPTY);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/p/busy")), 0);
	KT_EXPECT_EQ(t, sys_rename(ktest_kbuf("/q/moved"), ktest_kbuf("/p")), 0);
	KT_EXPECT_EQ(t, vfs_stat_at(AT_FDCWD, ktest_kbuf("/q/moved"), &st, 0), -ENOENT);
	KT_EXPECT_EQ(t, vfs_stat_at(AT_FDCWD, ktest_kbuf("/q"), &st, 0), 0);
	KT_EXPECT_EQ(t, st.nlink, 2);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/p")), 0);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/q")), 0);
}

void test_permission_denials(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/locked"), 0700), 0);
	KT_ASSERT_EQ(t, ktest_util::create_file("/secret", O_WRONLY | O_CREAT, 0600), 0);
	long fd = sys_open(ktest_kbuf("/public"), O_WRONLY | O_CREAT, 0644);
	KT_EXPECT_EQ(t, sys_close(fd), 0);
	vfs_set_identity(1000, 1000);
	static const struct { const char* path; int flags; long expected; } opens[] = {
		{ "/secret", O_RDONLY, -EACCES },
		{ "/public", O_WRONLY, -EACCES },
		{ "/locked/x", O_RDONLY, -EACCES },
		{ "/new", O_WRONLY | O_CREAT, -EACCES },
	};
	for (const auto& c : opens) {
		long r = sys_open(ktest_kbuf(c.path), c.flags, 0644);
		if (r >= 0)
			(void)sys_close(r);
		if (r != c.expected)
			ktest_fail(t, __FILE__, __LINE__, "open(\"%s\") as uid 1000 = %ld", c.path, r);
	}
	fd = sys_open(ktest_kbuf("/public"), O_RDONLY, 0);
	KT_EXPECT(t, fd >= 0);
	KT_EXPECT_EQ(t, sys_close(fd), 0);
	KT_EXPECT_EQ(t, sys_mkdir(ktest_kbuf("/mine"), 0755), -EACCES);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/public")), -EACCES);
	KT_EXPECT_EQ(t, sys_chmod(ktest_kbuf("/public"), 0777), -EPERM);
	KT_EXPECT_EQ(t, sys_chown(ktest_kbuf("/public"), 1000, 1000), -EPERM);
	vfs_set_identity(0, 0);
	KT_EXPECT_EQ(t, sys_chown(ktest_kbuf("/public"), 1000, 1000), 0);
	vfs_set_identity(1000, 1000);
	KT_EXPECT_EQ(t, sys_chmod(ktest_kbuf("/public"), 0600), 0);
	fd = sys_open(ktest_kbuf("/public"), O_RDWR, 0);
	KT_EXPECT(t, fd >= 0);
	KT_EXPECT_EQ(t, sys_close(fd), 0);
	vfs_set_identity(0, 0);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/public")), 0);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/secret")), 0);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/locked")), 0);
}

// Reading a large directory while entries go away: every entry that stays
// is seen exactly once, removed unread entries are not seen.
void test_readdir_cursor_survives_unlinks(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/many"), 0755), 0);
	constexpr int N = 120;
	char p[32];
	for (int i = 0; i < N; i++) {
		snprintf(p, sizeof(p), "/many/e%03d", i);
		long fd = sys_open(ktest_kbuf(p), O_WRONLY | O_CREAT, 0644);
		KT_ASSERT(t, fd >= 0);
		(void)sys_close(fd);
	}
	long dfd = sys_open(ktest_kbuf("/many"), O_RDONLY | O_DIRECTORY, 0);
	KT_ASSERT(t, dfd >= 0);
	auto* l = kzalloc_obj<name_list>(GFP_KERNEL);
	KT_ASSERT(t, l);
	l->limit = 42;
	KT_EXPECT_EQ(t, sys_getdents_kernel(dfd, collect, l), 0);
	KT_EXPECT_EQ(t, l->n, 42);
	// Remove every third entry, read or not.
	bool seen_first[N] = {};
	for (int i = 2; i < l->n; i++)
		seen_first[simple_strtoul(l->names[i] + 1, nullptr, 10)] = true;
	for (int i = 0; i < N; i += 3) {
		snprintf(p, sizeof(p), "/many/e%03d", i);
		KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf(p)), 0);
	}
	l->limit = 0;
	KT_EXPECT_EQ(t, sys_getdents_kernel(dfd, collect, l), 0);
	int count[N] = {};
	for (int i = 0; i < l->n; i++) {
		if (l->names[i][0] != 'e')
			continue;
		count[simple_strtoul(l->names[i] + 1, nullptr, 10)]++;
	}
	for (int i = 0; i < N; i++) {
		int expected = (i % 3 == 0 && !seen_first[i]) ? 0 : 1;
		if (count[i] != expected)
			ktest_fail(t, __FILE__, __LINE__, "e%03d seen %d times, expected %d", i, count[i], expected);
	}
	kfree(l);
	KT_EXPECT_EQ(t, sys_close(dfd), 0);
	for (int i = 0; i < N; i++) {
		if (i % 3 == 0)
			continue;
		snprintf(p, sizeof(p), "/many/e%03d", i);
		KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf(p)), 0);
	}
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/many")), 0);
}

// A directory read that another task preempted while the walk stood on a
// negative entry, the other task dropping that entry's last reference (a
// look-up of a missing name, which needs no lock of the directory to go):
// the walk went on from the freed entry, whose list node pointed at
// itself, and spun for ever holding the directory's mutex (seen as a
// stress run's processes all asleep on that mutex beside one running in
// the kernel).  Here the dropping task is a real-time thread woken a tick
// after the walk passed the first name, while it crosses a long run of
// negative entries; the read must list both names and the drop must
// have happened while it read.
struct negative_drop {
	dentry** held;
	int count;
	completion armed;
	bool dropped;
};

struct drop_watch {
	negative_drop* drop;
	int listed;
	bool first, last, dropped_before_last;
};

int list_and_arm(void* buf, const char* name, int len, loff_t, u64, unsigned)
{
	auto* w = static_cast<drop_watch*>(buf);
	w->listed++;
	if (len == 5 && !memcmp(name, "first", 5)) {
		w->first = true;
		complete(&w->drop->armed);
	} else if (len == 4 && !memcmp(name, "last", 4)) {
		w->last = true;
		w->dropped_before_last = w->drop->dropped;
	}
	return 0;
}

void drop_negatives_a_tick_later(void* arg)
{
	auto* d = static_cast<negative_drop*>(arg);
	wait_for_completion(&d->armed);
	(void)schedule_timeout_uninterruptible(1);
	for (int i = 0; i < d->count; i++)
		dput(d->held[i]);
	d->dropped = true;
}

void test_readdir_preempted_on_a_negative_entry_spun_on_the_freed_entry(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/neg"), 0755), 0);
	// New entries go to the head of the list: "last" ends it, the
	// negative entries come next and "first", made after them, opens it.
	long fd = sys_open(ktest_kbuf("/neg/last"), O_WRONLY | O_CREAT, 0644);
	KT_ASSERT(t, fd >= 0);
	(void)sys_close(fd);
	path dir;
	KT_ASSERT_EQ(t, kern_path("/neg", 0, &dir), 0);
	bool reproduced = false;
	// A walk over the negative entries that ends within the tick proves
	// nothing: it is tried again with more of them.
	for (int count = 4000; count <= 256000 && !reproduced; count *= 2) {
		auto* drop = kzalloc_obj<negative_drop>(GFP_KERNEL);
		KT_ASSERT(t, drop);
		drop->held = kmalloc_array<dentry*>(static_cast<size_t>(count), GFP_KERNEL);
		if (!drop->held) {
			kfree(drop);
			break;
		}
		init_completion(&drop->armed);
		{
			mutex_guard g(&dir.dentry->d_inode->i_mutex);
			char name[16];
			for (int i = 0; i < count; i++) {
				int n = snprintf(name, sizeof(name), "n%d", i);
				dentry* d = lookup_one_len(name, dir.dentry, n);
				if (IS_ERR(d) || d->d_inode) {
					ktest_fail(t, __FILE__, __LINE__, "negative entry %s: %ld", name, PTR_ERR(d));
					drop->count = i;
					break;
				}
				drop->held[i] = d;
				drop->count = i + 1;
			}
		}
		fd = sys_open(ktest_kbuf("/neg/first"), O_WRONLY | O_CREAT, 0644);
		KT_EXPECT(t, fd >= 0);
		if (fd >= 0)
			(void)sys_close(fd);
		ktest_thread th;
		bool started = ktest_thread_create(&th, drop_negatives_a_tick_later, drop, "negdrop");
		KT_EXPECT(t, started);
		if (started) {
			KT_EXPECT_EQ(t, sched_setscheduler_nocheck(th.task, SCHED_FIFO, 10), 0);
			ktest_thread_start(&th);
			fd = sys_open(ktest_kbuf("/neg"), O_RDONLY | O_DIRECTORY, 0);
			KT_EXPECT(t, fd >= 0);
			drop_watch w = { drop, 0, false, false, false };
			if (fd >= 0) {
				KT_EXPECT_EQ(t, sys_getdents_kernel(static_cast<unsigned>(fd), list_and_arm, &w), 0);
				(void)sys_close(fd);
			}
			if (!w.first)
				complete(&drop->armed);
			ktest_thread_join(&th);
			// ".", "..", "first", "last".
			KT_EXPECT_EQ(t, w.listed, 4);
			KT_EXPECT(t, w.first && w.last);
			reproduced = w.dropped_before_last;
		} else {
			for (int i = 0; i < drop->count; i++)
				dput(drop->held[i]);
		}
		KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/neg/first")), 0);
		kfree(drop->held);
		kfree(drop);
	}
	path_put(&dir);
	KT_EXPECT(t, reproduced);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/neg/last")), 0);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/neg")), 0);
}

// An entry whose last reference went stayed on its parent's list until it
// was freed, and the freeing began only after preemption came back on: a
// shrink of the parent (an rmdir's) that ran then pinned the dying entry,
// dropped it and freed it, and the first freeing went on with freed memory
// (a debug stress run oopsed at a directory cursor's close, its memory
// handed out twice).  Here the entry's delete hook, run as the count goes,
// wakes a real-time thread that shrinks the parent: it runs the moment
// preemption is back on.  The entry must be released once.
struct dying_entry_race {
	dentry* parent;
	completion go;
	int released;
};
dying_entry_race* dying_race;

int dying_entry_delete(dentry*)
{
	complete(&dying_race->go);
	return 1;
}

void dying_entry_release(dentry*) { dying_race->released++; }

const dentry_ops dying_entry_ops = { .drop_unused = dying_entry_delete, .d_release = dying_entry_release };

void shrink_parent_when_told(void* arg)
{
	auto* r = static_cast<dying_entry_race*>(arg);
	wait_for_completion(&r->go);
	shrink_dcache_parent(r->parent);
}

void test_shrink_of_a_parent_freed_a_dying_child_again(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/dying"), 0755), 0);
	path dir;
	KT_ASSERT_EQ(t, kern_path("/dying", 0, &dir), 0);
	dying_entry_race race = {};
	race.parent = dir.dentry;
	init_completion(&race.go);
	dying_race = &race;
	hashed_name q = { "child", 5, full_name_hash("child", 5) };
	dentry* child = d_alloc(dir.dentry, &q);
	KT_ASSERT(t, child);
	child->d_op = &dying_entry_ops;
	ktest_thread th;
	KT_ASSERT(t, ktest_thread_create(&th, shrink_parent_when_told, &race, "dyingshrink"));
	KT_EXPECT_EQ(t, sched_setscheduler_nocheck(th.task, SCHED_FIFO, 10), 0);
	ktest_thread_start(&th);
	KT_EXPECT(t, ktest_wait_until([&] { return ktest_task_sleeps(th.task); }));
	dput(child);
	ktest_thread_join(&th);
	KT_EXPECT_EQ(t, race.released, 1);
	dying_race = nullptr;
	path_put(&dir);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/dying")), 0);
}

// Unused dentries are pruned without losing referenced ones.
void test_prune_keeps_referenced(ktest_ctx* t)
{
	// The shrinker prunes unused entries everywhere; those left by earlier
	// lookups outside this test (the boot's search for its early program)
	// go first, so that the balance below counts only this test's.
	(void)dentry_cache_shrink(1000, GFP_KERNEL);
	(void)dentry_cache_shrink(1000, GFP_KERNEL);
	private_root root(t);
	KT_ASSERT(t, root.ok());
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/x"), 0755), 0);
	kstat st;
	// Negative entries, cached and unused (made directly: ramfs's own
	// lookups drop theirs at the last put).
	{
		path x;
		KT_ASSERT_EQ(t, kern_path("/x", 0, &x), 0);
		for (int i = 0; i < 10; i++) {
			char name[16];
			snprintf(name, sizeof(name), "no%d", i);
			dentry* neg = d_alloc_name(x.dentry, name);
			KT_ASSERT(t, neg);
			d_add(neg, nullptr);
			dput(neg);
		}
		path_put(&x);
	}
	long fd = sys_open(ktest_kbuf("/x/kept"), O_RDWR | O_CREAT, 0644);
	KT_ASSERT(t, fd >= 0);
	int unused = dentries_unused();
	KT_EXPECT(t, unused >= 10);
	KT_EXPECT_EQ(t, dentry_cache_shrink(0, GFP_KERNEL), (unused / 100) * 100);
	KT_EXPECT_EQ(t, dentry_cache_shrink(1000, GFP_ATOMIC), -1);
	// Entries used since they became unused get a second chance first.
	(void)dentry_cache_shrink(1000, GFP_KERNEL);
	KT_EXPECT_EQ(t, dentries_unused(), unused);
	(void)dentry_cache_shrink(1000, GFP_KERNEL);
	KT_EXPECT(t, dentries_unused() <= unused - 10);
	path p;
	KT_ASSERT_EQ(t, kern_path("/x", 0, &p), 0);
	shrink_dcache_sb(p.dentry->d_sb);
	KT_EXPECT_EQ(t, p.dentry->d_sb->s_nr_unused_dentries, 0);
	KT_EXPECT_EQ(t, sys_write(fd, ktest_kbuf("still"), 5), 5);
	KT_EXPECT_EQ(t, vfs_stat_at(AT_FDCWD, ktest_kbuf("/x/kept"), &st, 0), 0);
	KT_EXPECT_EQ(t, st.size, 5);
	path_put(&p);
	KT_EXPECT_EQ(t, sys_close(fd), 0);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/x/kept")), 0);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/x")), 0);
}

// The boot's rootfs holds the built-in archive's tree once unpacked.
void test_rootfs_holds_builtin_archive(ktest_ctx* t)
{
	KT_ASSERT(t, root_mount);
	const initramfs_sink* old = initramfs_set_sink(nullptr);
	const char* msg = initramfs_unpack(reinterpret_cast<const char*>(initramfs_builtin), initramfs_builtin_size);
	initramfs_set_sink(old);
	KT_EXPECT(t, !msg);
	kstat st;
	KT_ASSERT_EQ(t, vfs_stat_at(AT_FDCWD, ktest_kbuf("/dev/console"), &st, AT_SYMLINK_NOFOLLOW), 0);
	KT_EXPECT_EQ(t, st.mode, S_IFCHR | 0600);
	KT_EXPECT_EQ(t, encode_dev(st.rdev), (5 << 8) | 1);
	KT_ASSERT_EQ(t, vfs_stat_at(AT_FDCWD, ktest_kbuf("/root"), &st, 0), 0);
	KT_EXPECT_EQ(t, st.mode, S_IFDIR | 0700);
	KT_EXPECT_EQ(t, st.mtime.tv_sec, 1234567890);
	KT_EXPECT_EQ(t, root_mount->mnt_sb->s_magic, 0x858458F6);
}

// Mounts anywhere below a dentry, as an automounter's expiry asks (on the
// boot root: mounts need a namespace).
void test_have_submounts(ktest_ctx* t)
{
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/ktest_hs"), 0755), 0);
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/ktest_hs/b"), 0755), 0);
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/ktest_hs/b/c"), 0755), 0);
	path a, c;
	KT_ASSERT_EQ(t, kern_path("/ktest_hs", 0, &a), 0);
	KT_ASSERT_EQ(t, kern_path("/ktest_hs/b/c", 0, &c), 0);
	KT_EXPECT_EQ(t, have_submounts(a.dentry), 0);
	KT_EXPECT_EQ(t, sys_mount(ktest_kbuf("none"), ktest_kbuf("/ktest_hs/b/c"), ktest_kbuf("tmpfs"), 0, nullptr), 0);
	KT_EXPECT_EQ(t, have_submounts(a.dentry), 1);
	KT_EXPECT_EQ(t, have_submounts(c.dentry), 1);
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/ktest_hs/b/c")), 0);
	KT_EXPECT_EQ(t, have_submounts(a.dentry), 0);
	path_put(&c);
	path_put(&a);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/ktest_hs/b/c")), 0);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/ktest_hs/b")), 0);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/ktest_hs")), 0);
}

// Dropping a name unless it is a directory in use, and freeing the unused
// aliases of an inode.
void test_d_invalidate_and_prune_aliases(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/a"), 0755), 0);
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/a/c"), 0755), 0);
	path a, c;
	KT_ASSERT_EQ(t, kern_path("/a", 0, &a), 0);
	KT_ASSERT_EQ(t, kern_path("/a/c", 0, &c), 0);

	// A directory someone else holds stays; a negative name goes.
	KT_EXPECT_EQ(t, d_invalidate(c.dentry), -EBUSY);
	KT_EXPECT(t, !d_unhashed(c.dentry));
	inode* dir = a.dentry->d_inode;
	mutex_lock(&dir->i_mutex);
	dentry* neg = lookup_one_len("gone", a.dentry, 4);
	mutex_unlock(&dir->i_mutex);
	KT_ASSERT(t, !IS_ERR(neg));
	KT_EXPECT(t, !neg->d_inode);
	d_rehash(neg);
	KT_EXPECT_EQ(t, d_invalidate(neg), 0);
	KT_EXPECT(t, d_unhashed(neg));
	KT_EXPECT_EQ(t, d_invalidate(neg), 0);      // already unhashed
	dput(neg);
	hashed_name q = { "gone", 4, full_name_hash("gone", 4) };
	KT_EXPECT(t, d_lookup(a.dentry, &q) == nullptr);

	// A second, unused alias of /a/c is pruned; the name in use stays.
	inode* ino = c.dentry->d_inode;
	dentry* alias = d_alloc_name(a.dentry, "alias");
	KT_ASSERT(t, alias);
	d_instantiate(alias, igrab(ino));
	d_rehash(alias);
	dput(alias);
	hashed_name qa = { "alias", 5, full_name_hash("alias", 5) };
	dentry* found = d_lookup(a.dentry, &qa);
	KT_EXPECT(t, found == alias);
	dput(found);
	d_prune_aliases(ino);
	KT_EXPECT(t, d_lookup(a.dentry, &qa) == nullptr);
	KT_EXPECT(t, !d_unhashed(c.dentry));
	KT_EXPECT(t, d_find_alias(ino) == c.dentry);
	dput(c.dentry);
	path_put(&c);
	path_put(&a);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/a/c")), 0);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/a")), 0);
}


// What another task does while the pass below a directory sleeps: it drops
// and frees a sibling of the directory the pass stands in, and allocates a
// new entry (in a freed entry's place) somewhere else.
struct sibling_drop_state {
	dentry* parent;
	dentry* elsewhere;
	dentry* reused;
	bool ran;
} sibling_drop;

void drop_sibling_on_release(dentry*)
{
	if (sibling_drop.ran)
		return;
	sibling_drop.ran = true;
	hashed_name q = { "b", 1, full_name_hash("b", 1) };
	if (dentry* b = d_lookup(sibling_drop.parent, &q)) {
		d_drop(b);
		dput(b);
	}
	sibling_drop.reused = d_alloc_name(sibling_drop.elsewhere, "c");
}

const dentry_ops drop_sibling_ops = { .d_release = drop_sibling_on_release };

// The pass kept a pointer to the next sibling across the pass below a
// directory (which may sleep), and a bare count check before freeing: a
// sibling freed meanwhile (an exiting thread dropping its /proc entry
// while its group's directory was shrunk) was walked into, and the walk
// went on through whatever took its memory ("Kernel BUG at dput_slow").
void test_shrink_dcache_parent_walked_a_sibling_freed_during_its_pass(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/p"), 0755), 0);
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/q"), 0755), 0);
	path p, q;
	KT_ASSERT_EQ(t, kern_path("/p", 0, &p), 0);
	KT_ASSERT_EQ(t, kern_path("/q", 0, &q), 0);
	// Unused cached names: b, then a holding x (the newest child is
	// walked first, so the pass stands in a when x goes).
	dentry* b = d_alloc_name(p.dentry, "b");
	KT_ASSERT(t, b);
	d_rehash(b);
	dentry* a = d_alloc_name(p.dentry, "a");
	KT_ASSERT(t, a);
	d_rehash(a);
	dentry* x = d_alloc_name(a, "x");
	KT_ASSERT(t, x);
	x->d_op = &drop_sibling_ops;
	d_rehash(x);
	dput(x);
	dput(b);
	sibling_drop = { p.dentry, q.dentry, nullptr, false };

	// a stays in use, so the pass goes on from it to its sibling.
	shrink_dcache_parent(p.dentry);

	KT_EXPECT(t, sibling_drop.ran);
	KT_ASSERT(t, sibling_drop.reused);
	// The entry made elsewhere is untouched and still q's child.
	KT_EXPECT_EQ(t, unguarded_read(sibling_drop.reused->d_count), 1);
	KT_EXPECT(t, sibling_drop.reused->d_parent == q.dentry);
	// Only the entry in use is left below p.
	KT_EXPECT(t, list_empty(&a->d_subdirs));
	KT_EXPECT(t, p.dentry->d_subdirs.next == &a->d_child);
	KT_EXPECT(t, a->d_child.next == &p.dentry->d_subdirs);
	KT_EXPECT_EQ(t, unguarded_read(a->d_count), 1);
	d_drop(a);
	dput(a);
	d_drop(sibling_drop.reused);
	dput(sibling_drop.reused);
	path_put(&q);
	path_put(&p);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/q")), 0);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/p")), 0);
}

} // namespace

KTEST_SUITE(vfs,
	KTEST_CASE(test_registry),
	KTEST_CASE(test_create_write_read_seek_truncate),
	KTEST_CASE(test_name_errors),
	KTEST_CASE(test_symlink_limits),
	KTEST_CASE(test_directory_records),
	KTEST_CASE(test_directory_record_padding_is_zero),
	KTEST_CASE(test_cwd_path_and_umask),
	KTEST_CASE(test_descriptor_table_growth),
	KTEST_CASE(test_links_rename_unlink_open),
	KTEST_CASE(test_permission_denials),
	KTEST_CASE(test_readdir_cursor_survives_unlinks),
	KTEST_CASE(test_readdir_preempted_on_a_negative_entry_spun_on_the_freed_entry),
	KTEST_CASE(test_shrink_of_a_parent_freed_a_dying_child_again),
	KTEST_CASE(test_prune_keeps_referenced),
	KTEST_CASE(test_have_submounts),
	KTEST_CASE(test_d_invalidate_and_prune_aliases),
	KTEST_CASE(test_shrink_dcache_parent_walked_a_sibling_freed_during_its_pass),
	KTEST_CASE(test_archives_unpack_into_ramfs),
	KTEST_CASE(test_rootfs_holds_builtin_archive));
