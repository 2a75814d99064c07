// The /proc registry and filesystem: creation by path with its defaults,
// dynamic inode numbers, the legacy read protocol in its three modes,
// seeks, removal while files are open or calls are running, and the
// entries seen through a proc mount.
#include <zuvex/fs.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/err.h>
#include <zuvex/mount.h>
#include <zuvex/pid.h>
#include <zuvex/preempt.h>
#include <zuvex/pipe_fs.h>
#include <zuvex/proc_fs.h>
#include <zuvex/start.h>
#include <zuvex/string.h>
#include <zuvex/syscalls.h>
#include <zuvex/tty.h>
#include "ktest_threads.h"
#include "private_ns.h"
#include "slab_baseline.h"
#include "../../fs/internal.h"

namespace {

// Process directories keep their entries cached in the one proc instance
// after a listing; the namespace's leak count compares with none cached.
void prune_proc_cache()
{
	if (proc_boot_mount)
		shrink_dcache_sb(proc_boot_mount->mnt_sb);
}

// Declared after the namespace: prunes before its leak count.
struct proc_cache_pruned {
	~proc_cache_pruned() { prune_proc_cache(); }
};

void test_creation_by_path(ktest_ctx* t)
{
	int entries = proc_entries_in_use();
	KT_EXPECT(t, create_proc_entry("kt_dir/file", 0, nullptr) == nullptr);
	proc_dir_entry* dir = proc_mkdir("kt_dir", nullptr);
	KT_ASSERT(t, dir);
	KT_EXPECT_EQ(t, dir->mode, S_IFDIR | 0555);
	KT_EXPECT_EQ(t, dir->nlink, 2);
	proc_dir_entry* f = create_proc_entry("kt_dir/file", 0, nullptr);
	KT_ASSERT(t, f);
	KT_EXPECT(t, f->parent == dir);
	KT_EXPECT_EQ(t, f->mode, S_IFREG | 0444);
	KT_EXPECT_EQ(t, f->nlink, 1);
	KT_EXPECT_EQ(t, dir->nlink, 2);
	proc_dir_entry* sub = create_proc_entry("sub", S_IFDIR, dir);
	KT_ASSERT(t, sub);
	KT_EXPECT_EQ(t, sub->mode, S_IFDIR | 0555);
	KT_EXPECT_EQ(t, dir->nlink, 3);
	proc_dir_entry* w = create_proc_entry("kt_dir/sub/w", 0600, nullptr);
	KT_ASSERT(t, w);
	KT_EXPECT_EQ(t, w->mode, S_IFREG | 0600);
	KT_EXPECT(t, create_proc_entry("", 0, dir) == nullptr);
	KT_EXPECT(t, create_proc_entry("kt_dir/", 0, nullptr) == nullptr);
	proc_dir_entry* link = proc_symlink("l", dir, "file");
	KT_ASSERT(t, link);
	KT_EXPECT_EQ(t, link->mode, S_IFLNK | 0777);
	KT_EXPECT_EQ(t, link->size, 4);
	KT_EXPECT(t, dir->low_ino >= PROC_DYNAMIC_FIRST);

	// A freed number is handed out again.
	u32 number = w->low_ino;
	remove_proc_entry("kt_dir/sub/w", nullptr);
	proc_dir_entry* again = create_proc_entry("w2", 0, sub);
	KT_ASSERT(t, again);
	KT_EXPECT_EQ(t, again->low_ino, number);
	remove_proc_entry("w2", sub);
	remove_proc_entry("nothing", dir);      // ignored
	remove_proc_entry("sub", dir);
	KT_EXPECT_EQ(t, dir->nlink, 2);
	remove_proc_entry("l", dir);
	remove_proc_entry("file", dir);
	remove_proc_entry("kt_dir", nullptr);
	KT_EXPECT_EQ(t, proc_entries_in_use(), entries);
}

// Read callbacks in the three modes.
int offset_mode(char* page, char**, long off, int, int* eof, void*)
{
	memset(page, 'o', 100);
	*eof = off >= 100;
	return 100;
}

int block_mode(char* page, char** start, long off, int, int* eof, void*)
{
	if (off >= 3) {
		*eof = 1;
		return 0;
	}
	memset(page, static_cast<char>('a' + off), 10);
	*start = reinterpret_cast<char*>(1);
	return 10;
}

int pointer_mode(char* page, char** start, long off, int count, int*, void*)
{
	static const char text[] = "0123456789abcdef";
	if (off >= 16)
		return 0;
	memcpy(page + 100, text + off, 16 - off);
	*start = page + 100;
	return count < 16 - off ? count : static_cast<int>(16 - off);
}

// A legacy file and a file position: (file, reads through it).
struct legacy_file {
	proc_dir_entry* de;
	inode* ino;
	file f;
	dentry d;
};

bool legacy_open(legacy_file* lf, proc_read_callback cb)
{
	lf->de = create_proc_entry("kt_legacy", 0, nullptr);
	if (!lf->de)
		return false;
	lf->de->read_callback = cb;
	lf->ino = proc_entry_inode_get(proc_boot_mount->mnt_sb, lf->de->low_ino, de_get(lf->de));
	if (!lf->ino)
		return false;
	lf->d = {};
	lf->d.d_inode = lf->ino;
	lf->f = {};
	lf->f.f_path.dentry = &lf->d;
	lf->f.f_op = lf->ino->i_fops;
	return true;
}

void legacy_close(legacy_file* lf)
{
	iput(lf->ino);
	remove_proc_entry("kt_legacy", nullptr);
}

void test_legacy_reads(ktest_ctx* t)
{
	KT_ASSERT(t, proc_boot_mount);
	static char buf[4096];
	legacy_file lf;
	KT_ASSERT(t, legacy_open(&lf, offset_mode));
	KT_ASSERT(t, lf.f.f_op && lf.f.f_op->read && lf.f.f_op->llseek && lf.f.f_op->write);
	loff_t pos = 0;
	KT_EXPECT_EQ(t, lf.f.f_op->read(&lf.f, ktest_kbuf(buf), sizeof(buf), &pos), 100);
	KT_EXPECT_EQ(t, buf[99], 'o');
	KT_EXPECT_EQ(t, lf.f.f_op->read(&lf.f, ktest_kbuf(buf), sizeof(buf), &pos), 0);
	pos = 0x80000000ll;
	KT_EXPECT_EQ(t, lf.f.f_op->read(&lf.f, ktest_kbuf(buf), sizeof(buf), &pos), 0);
	// Seeks: from the start or the current position, within 31 bits.
	lf.f.f_pos = 5;
	KT_EXPECT_EQ(t, lf.f.f_op->llseek(&lf.f, 0, SEEK_END), -EINVAL);
	KT_EXPECT_EQ(t, lf.f.f_op->llseek(&lf.f, -1, SEEK_SET), -EINVAL);
	KT_EXPECT_EQ(t, lf.f.f_op->llseek(&lf.f, 3, SEEK_CUR), 8);
	KT_EXPECT_EQ(t, lf.f.f_op->llseek(&lf.f, 0x80000000ll, SEEK_SET), -EINVAL);
	KT_EXPECT_EQ(t, lf.f.f_op->write(&lf.f, ktest_kbuf(buf), 1, &pos), -EIO);      // no write callback
	legacy_close(&lf);

	// Block mode: every record advances the position by the start value.
	KT_ASSERT(t, legacy_open(&lf, block_mode));
	pos = 0;
	KT_EXPECT_EQ(t, lf.f.f_op->read(&lf.f, ktest_kbuf(buf), 25, &pos), 25);
	KT_EXPECT_EQ(t, pos, 3);
	KT_EXPECT(t, buf[0] == 'a' && buf[10] == 'b' && buf[20] == 'c' && buf[24] == 'c');
	KT_EXPECT_EQ(t, lf.f.f_op->read(&lf.f, ktest_kbuf(buf), 25, &pos), 0);
	legacy_close(&lf);

	// Pointer mode: the data at the start pointer.
	KT_ASSERT(t, legacy_open(&lf, pointer_mode));
	pos = 4;
	KT_EXPECT_EQ(t, lf.f.f_op->read(&lf.f, ktest_kbuf(buf), 5, &pos), 5);
	KT_EXPECT_EQ(t, memcmp(buf, "45678", 5), 0);
	KT_EXPECT_EQ(t, pos, 9);
	KT_EXPECT_EQ(t, lf.f.f_op->read(&lf.f, ktest_kbuf(buf), 100, &pos), 7);
	KT_EXPECT_EQ(t, memcmp(buf, "9abcdef", 7), 0);
	legacy_close(&lf);
}

// Files with operations of their own: removal waits for running calls and
// releases files still open, once.
completion read_entered, read_may_leave;
int releases;

ssize_t slow_read(file*, user_ptr<char>, size_t, loff_t*)
{
	complete(&read_entered);
	wait_for_completion(&read_may_leave);
	return 3;
}

int counting_release(inode*, file*)
{
	releases++;
	return 0;
}

const file_ops slow_ops = { .read = slow_read, .release = counting_release };

struct reader_args {
	file* f;
	ssize_t got;
};

void reader(void* p)
{
	auto* a = static_cast<reader_args*>(p);
	char buf[4];
	loff_t pos = 0;
	a->got = a->f->f_op->read(a->f, ktest_kbuf(buf), sizeof(buf), &pos);
}

bool removed;

void remover(void*)
{
	remove_proc_entry("kt_slow", nullptr);
	removed = true;
}

void test_removal_with_running_calls_and_open_files(ktest_ctx* t)
{
	private_ns ns(t);
	KT_ASSERT(t, ns.ok());
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/proc"), 0555), 0);
	KT_ASSERT_EQ(t, mt_mount("proc", "/proc", "proc", 0), 0);
	KT_ASSERT(t, proc_create("kt_slow", 0444, nullptr, &slow_ops));
	long fd = sys_open(ktest_kbuf("/proc/kt_slow"), O_RDONLY, 0);
	KT_ASSERT(t, fd >= 0);
	file* f = fget(fd);
	KT_ASSERT(t, f);
	init_completion(&read_entered);
	init_completion(&read_may_leave);
	releases = 0;
	removed = false;
	reader_args args = { f, 0 };
	ktest_thread r, rm;
	KT_ASSERT(t, ktest_thread_run(&r, reader, &args, "proc_reader"));
	wait_for_completion(&read_entered);
	KT_ASSERT(t, ktest_thread_run(&rm, remover, nullptr, "proc_remover"));
	KT_EXPECT(t, ktest_wait_until([&] { return ktest_task_sleeps(rm.task); }));
	KT_EXPECT(t, !removed);         // still waiting for the read
	complete(&read_may_leave);
	ktest_thread_join(&r);
	ktest_thread_join(&rm);
	KT_EXPECT_EQ(t, args.got, 3);
	KT_EXPECT_EQ(t, releases, 1);           // released by the removal
	char buf[4];
	KT_EXPECT_EQ(t, sys_read(fd, ktest_kbuf(buf), sizeof(buf)), -EIO);
	fput(f);
	sys_close(fd);
	KT_EXPECT_EQ(t, releases, 1);           // not again at close
	KT_EXPECT_EQ(t, sys_open(ktest_kbuf("/proc/kt_slow"), O_RDONLY, 0), -ENOENT);
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/proc")), 0);
}

struct names_seen {
	char text[512];
};

int collect(void* buf, const char* name, int len, loff_t, u64, unsigned)
{
	auto* s = static_cast<names_seen*>(buf);
	size_t at = strlen(s->text);
	if (at + len + 2 > sizeof(s->text))
		return -EINVAL;
	memcpy(s->text + at, name, len);
	s->text[at + len] = ' ';
	s->text[at + len + 1] = 0;
	return 0;
}

int fixed_text(char* page, char**, long, int, int* eof, void*)
{
	*eof = 1;
	return static_cast<int>(strlen(strcpy(page, "registry text\n")));
}

void test_entries_through_a_mount(ktest_ctx* t)
{
	prune_proc_cache();
	private_ns ns(t);
	proc_cache_pruned pruned;
	KT_ASSERT(t, ns.ok());
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/proc"), 0555), 0);
	KT_ASSERT_EQ(t, mt_mount("proc", "/proc", "proc", 0), 0);
	proc_dir_entry* dir = proc_mkdir("kt_view", nullptr);
	KT_ASSERT(t, dir);
	proc_dir_entry* f = create_proc_entry("text", 0, dir);
	KT_ASSERT(t, f);
	f->read_callback = fixed_text;
	KT_EXPECT(t, mt_file_is("/proc/kt_view/text", "registry text\n"));
	long tfd = sys_open(ktest_kbuf("/proc/kt_view/text"), O_RDONLY, 0);
	KT_ASSERT(t, tfd >= 0);
	file* tf = fget(tfd);
	KT_ASSERT(t, tf && tf->f_op->poll);
	KT_EXPECT_EQ(t, tf->f_op->poll(tf, nullptr), 0x145u);     // no poll of its own
	fput(tf);
	sys_close(tfd);
	kstat st;
	KT_ASSERT_EQ(t, vfs_stat_at(AT_FDCWD, ktest_kbuf("/proc/kt_view"), &st, 0), 0);
	KT_EXPECT_EQ(t, st.mode, S_IFDIR | 0555);
	KT_EXPECT_EQ(t, st.nlink, 2u);
	KT_EXPECT_EQ(t, st.ino, dir->low_ino);
	KT_ASSERT_EQ(t, vfs_stat_at(AT_FDCWD, ktest_kbuf("/proc"), &st, 0), 0);
	KT_EXPECT_EQ(t, st.ino, 1u);
	KT_EXPECT_EQ(t, st.uid, 0u);
	char target[32] = {};
	KT_EXPECT_EQ(t, sys_readlink(ktest_kbuf("/proc/mounts"), ktest_kbuf(target), sizeof(target)), 11);
	KT_EXPECT_STREQ(t, target, "self/mounts");

	// Changed attributes stay with the entry.
	KT_EXPECT_EQ(t, sys_chmod(ktest_kbuf("/proc/kt_view/text"), 0400), 0);
	KT_EXPECT_EQ(t, f->mode, S_IFREG | 0400);

	static names_seen seen;
	seen = {};
	long dfd = sys_open(ktest_kbuf("/proc"), O_RDONLY | O_DIRECTORY, 0);
	KT_ASSERT(t, dfd >= 0);
	file* df = fget(dfd);
	KT_ASSERT(t, df);
	KT_EXPECT(t, vfs_readdir(df, collect, &seen) >= 0);
	fput(df);
	sys_close(dfd);
	static const char* const expected[] = { ". ", ".. ", "kt_view ", "mounts ", "bus ", "tty ", "fs " };
	for (const char* e : expected)
		if (!strstr(seen.text, e))
			ktest_fail(t, __FILE__, __LINE__, "\"%s\" not in \"%s\"", e, seen.text);
	KT_EXPECT_EQ(t, sys_open(ktest_kbuf("/proc/none"), O_RDONLY, 0), -ENOENT);
	remove_proc_entry("kt_view/text", nullptr);
	KT_EXPECT(t, !mt_exists("/proc/kt_view/text"));
	remove_proc_entry("kt_view", nullptr);
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/proc")), 0);
}

// "self", the process directories and their rows, seen by the init
// thread (the test runner, a thread-group leader).
void test_process_directories(ktest_ctx* t)
{
	prune_proc_cache();
	private_ns ns(t);
	proc_cache_pruned pruned;
	KT_ASSERT(t, ns.ok());
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/proc"), 0555), 0);
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/dir"), 0755), 0);
	KT_ASSERT_EQ(t, mt_mount("proc", "/proc", "proc", 0), 0);
	char self[16], want[40], target[64];
	int tgid = current->tgid;
	snprintf(self, sizeof(self), "%d", tgid);
	memset(target, 0, sizeof(target));
	KT_EXPECT_EQ(t, sys_readlink(ktest_kbuf("/proc/self"), ktest_kbuf(target), sizeof(target)), static_cast<long>(strlen(self)));
	KT_EXPECT_STREQ(t, target, self);

	kstat st;
	snprintf(want, sizeof(want), "/proc/%d", tgid);
	KT_ASSERT_EQ(t, vfs_stat_at(AT_FDCWD, ktest_kbuf(want), &st, 0), 0);
	KT_EXPECT_EQ(t, st.mode, S_IFDIR | 0555);
	KT_EXPECT_EQ(t, st.nlink, 7u);     // task, fd, fdinfo, net and attr
	KT_ASSERT_EQ(t, sys_chdir(ktest_kbuf("/dir")), 0);
	memset(target, 0, sizeof(target));
	KT_EXPECT_EQ(t, sys_readlink(ktest_kbuf("/proc/self/cwd"), ktest_kbuf(target), sizeof(target)), 4);
	KT_EXPECT_STREQ(t, target, "/dir");
	KT_ASSERT_EQ(t, sys_chdir(ktest_kbuf("/")), 0);
	memset(target, 0, sizeof(target));
	KT_EXPECT_EQ(t, sys_readlink(ktest_kbuf("/proc/self/root"), ktest_kbuf(target), sizeof(target)), 1);
	KT_EXPECT_STREQ(t, target, "/");

	// Descriptor links name what is open.
	KT_ASSERT_EQ(t, mt_write_file("/dir/file", "x"), 1);
	long fd = sys_open(ktest_kbuf("/dir/file"), O_RDWR, 0);
	KT_ASSERT(t, fd >= 0);
	char fdname[32];
	snprintf(fdname, sizeof(fdname), "/proc/self/fd/%ld", fd);
	memset(target, 0, sizeof(target));
	KT_EXPECT_EQ(t, sys_readlink(ktest_kbuf(fdname), ktest_kbuf(target), sizeof(target)), 9);
	KT_EXPECT_STREQ(t, target, "/dir/file");
	KT_ASSERT_EQ(t, vfs_stat_at(AT_FDCWD, ktest_kbuf(fdname), &st, AT_SYMLINK_NOFOLLOW), 0);
	KT_EXPECT_EQ(t, st.mode, S_IFLNK | 0700);
	KT_EXPECT(t, mt_file_is(fdname, "x"));      // followed, the file itself
	KT_ASSERT_EQ(t, sys_lseek(fd, 1, SEEK_SET), 1);
	snprintf(fdname, sizeof(fdname), "/proc/self/fdinfo/%ld", fd);
	file* of = fget(fd);
	KT_ASSERT(t, of);
	KT_EXPECT_EQ(t, of->f_flags & O_ACCMODE, static_cast<unsigned>(O_RDWR));
	snprintf(want, sizeof(want), "pos:\t1\nflags:\t0%o\n", of->f_flags);
	fput(of);
	KT_EXPECT(t, mt_file_is(fdname, want));
	KT_ASSERT_EQ(t, vfs_stat_at(AT_FDCWD, ktest_kbuf(fdname), &st, 0), 0);
	KT_EXPECT_EQ(t, st.mode, S_IFREG | 0400);
	snprintf(fdname, sizeof(fdname), "/proc/self/fd/%ld", fd);
	sys_close(fd);
	KT_EXPECT(t, !mt_exists(fdname));

	// The mount tables of the task's namespace, from its root.
	static const char expected[] = "ramfs / ramfs rw 0 0\nproc /proc proc rw 0 0\n";
	mt_text text = mt_read_file("/proc/self/mounts");
	KT_EXPECT_STREQ(t, text.s, expected);
	text = mt_read_file("/proc/mounts");
	KT_EXPECT_STREQ(t, text.s, expected);
	KT_EXPECT_EQ(t, sys_chmod(ktest_kbuf("/proc/self/mounts"), 0600), -EPERM);

	// Poll reports a change of the namespace once.
	long mfd = sys_open(ktest_kbuf("/proc/self/mountinfo"), O_RDONLY, 0);
	KT_ASSERT(t, mfd >= 0);
	file* mf = fget(mfd);
	KT_ASSERT(t, mf && mf->f_op->poll);
	KT_EXPECT_EQ(t, mf->f_op->poll(mf, nullptr), 0u);
	KT_ASSERT_EQ(t, mt_mount("none", "/dir", "ramfs", 0), 0);
	KT_EXPECT_EQ(t, mf->f_op->poll(mf, nullptr), 0x8u);
	KT_EXPECT_EQ(t, mf->f_op->poll(mf, nullptr), 0u);
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/dir")), 0);
	KT_EXPECT_EQ(t, mf->f_op->poll(mf, nullptr), 0x8u);
	fput(mf);
	sys_close(mfd);

	static const char* const not_processes[] = { "/proc/01", "/proc/1a", "/proc/99999", "/proc/4294967296" };
	for (const char* n : not_processes)
		if (mt_exists(n))
			ktest_fail(t, __FILE__, __LINE__, "%s exists", n);

	// The root lists "self" and this process after the registry.
	static names_seen seen;
	seen = {};
	long dfd = sys_open(ktest_kbuf("/proc"), O_RDONLY | O_DIRECTORY, 0);
	KT_ASSERT(t, dfd >= 0);
	file* df = fget(dfd);
	KT_ASSERT(t, df);
	KT_EXPECT(t, vfs_readdir(df, collect, &seen) >= 0);
	KT_EXPECT_EQ(t, df->f_pos, 33025);
	fput(df);
	sys_close(dfd);
	snprintf(want, sizeof(want), " self %s ", self);
	KT_EXPECT(t, strstr(seen.text, want));
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/proc")), 0);
	shrink_dcache_sb(proc_boot_mount->mnt_sb);
}

// A whole file read through reads of size step.
long read_all(const char* name, char* buf, long size, long step)
{
	long fd = sys_open(ktest_kbuf(name), O_RDONLY, 0);
	if (fd < 0)
		return fd;
	long total = 0;
	for (;;) {
		long n = sys_read(fd, ktest_kbuf(buf + total), step < size - 1 - total ? step : size - 1 - total);
		if (n <= 0)
			break;
		total += n;
	}
	buf[total] = 0;
	sys_close(fd);
	return total;
}

bool is_decimal_pair(const char*& s)
{
	if (*s < '0' || *s > '9')
		return false;
	while (*s >= '0' && *s <= '9')
		s++;
	if (*s++ != '.')
		return false;
	for (int i = 0; i < 2; i++, s++)
		if (*s < '0' || *s > '9')
			return false;
	return true;
}

void test_system_information_files(ktest_ctx* t)
{
	private_ns ns(t);
	KT_ASSERT(t, ns.ok());
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/proc"), 0555), 0);
	KT_ASSERT_EQ(t, mt_mount("proc", "/proc", "proc", 0), 0);
	static char buf[4096], want[512];
	snprintf(want, sizeof(want), "%s\n", cmdline_saved);
	KT_EXPECT(t, read_all("/proc/cmdline", buf, sizeof(buf), 4096) > 0);
	KT_EXPECT_STREQ(t, buf, want);
	KT_EXPECT(t, read_all("/proc/version", buf, sizeof(buf), 7) > 0);    // odd-sized reads
	KT_EXPECT_STREQ(t, buf, zuvex_banner);
	KT_EXPECT(t, !strncmp(buf, "Zuvex version ", 14));

	// uptime read one byte at a time gives the whole line.
	KT_ASSERT(t, read_all("/proc/uptime", buf, sizeof(buf), 1) > 0);
	const char* c = buf;
	KT_EXPECT(t, is_decimal_pair(c) && *c++ == ' ' && is_decimal_pair(c) && !strcmp(c, "\n"));

	KT_ASSERT(t, read_all("/proc/loadavg", buf, sizeof(buf), 4096) > 0);
	c = buf;
	bool ok = is_decimal_pair(c) && *c++ == ' ' && is_decimal_pair(c) && *c++ == ' ' && is_decimal_pair(c) && *c++ == ' ';
	int running = -1, threads = -1, last = -1;
	ok = ok && sscanf(c, "%d/%d %d", &running, &threads, &last) == 3;
	KT_EXPECT(t, ok);
	KT_EXPECT(t, running >= 1 && threads >= running && last >= 1);

	// Character majors, then the (empty) block section, once each.
	KT_ASSERT(t, read_all("/proc/devices", buf, sizeof(buf), 13) > 0);
	KT_EXPECT(t, !strncmp(buf, "Character devices:\n", 19));
	const char* blk = strstr(buf, "\n\nBlock devices:\n");
	KT_EXPECT(t, blk && !strstr(blk + 3, "Block devices:") && !strstr(buf + 1, "Character devices:"));
	KT_ASSERT(t, read_all("/proc/filesystems", buf, sizeof(buf), 4096) > 0);
	KT_EXPECT(t, strstr(buf, "nodev\tramfs\n") && strstr(buf, "nodev\tproc\n"));

	kstat st;
	static const char* const files[] = { "/proc/cmdline", "/proc/version", "/proc/uptime", "/proc/loadavg",
		"/proc/devices", "/proc/filesystems" };
	for (const char* f : files) {
		if (vfs_stat_at(AT_FDCWD, ktest_kbuf(f), &st, 0) || st.mode != (S_IFREG | 0444) || st.uid)
			ktest_fail(t, __FILE__, __LINE__, "%s: mode %o", f, st.mode);
	}
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/proc")), 0);
	shrink_dcache_sb(proc_boot_mount->mnt_sb);
}

int driver_status(char* page, char**, long, int, int* eof, void* data)
{
	*eof = 1;
	return snprintf(page, 64, "status of %s\n", static_cast<tty_driver*>(data)->driver_name);
}

void test_tty_tree(ktest_ctx* t)
{
	private_ns ns(t);
	KT_ASSERT(t, ns.ok());
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/proc"), 0555), 0);
	KT_ASSERT_EQ(t, mt_mount("proc", "/proc", "proc", 0), 0);
	static char buf[4096];
	KT_ASSERT(t, read_all("/proc/tty/drivers", buf, sizeof(buf), 50) > 0);
	static const char fixed[] =
		"/dev/tty             /dev/tty        5       0 system:/dev/tty\n"
		"/dev/console         /dev/console    5       1 system:console\n"
		"/dev/ptmx            /dev/ptmx       5       2 system\n"
		"/dev/vc/0            /dev/vc/0       4       0 system:vtmaster\n";
	KT_EXPECT(t, !strncmp(buf, fixed, sizeof(fixed) - 1));
	kstat st;
	KT_ASSERT_EQ(t, vfs_stat_at(AT_FDCWD, ktest_kbuf("/proc/tty/driver"), &st, 0), 0);
	KT_EXPECT_EQ(t, st.mode, S_IFDIR | 0500);
	KT_EXPECT(t, mt_exists("/proc/tty/ldisc"));

	// A driver with a status callback publishes tty/driver/<name>.
	static tty_driver_ops ops;
	ops.read_proc = driver_status;
	static tty_driver d;
	d.driver_name = "ktserial";
	d.ops = &ops;
	proc_tty_add_driver_entry(&d);
	KT_EXPECT(t, d.proc_entry);
	KT_EXPECT(t, mt_file_is("/proc/tty/driver/ktserial", "status of ktserial\n"));
	proc_tty_remove_driver_entry(&d);
	KT_EXPECT(t, !d.proc_entry);
	KT_EXPECT(t, !mt_exists("/proc/tty/driver/ktserial"));
	static tty_driver nameless;
	nameless.ops = &ops;
	proc_tty_add_driver_entry(&nameless);
	KT_EXPECT(t, !nameless.proc_entry);
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/proc")), 0);
	shrink_dcache_sb(proc_boot_mount->mnt_sb);
}

// The /proc links kept the text of the last follow in the link's inode
// and freed the previous one there: a second follower of the same entry
// (any process, for "self") freed the text the first was still walking.
void test_second_follower_of_a_proc_link_freed_the_first_ones_text(ktest_ctx* t)
{
	private_ns ns(t);
	proc_cache_pruned pruned;
	KT_ASSERT(t, ns.ok());
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/proc"), 0555), 0);
	KT_ASSERT_EQ(t, mt_mount("proc", "/proc", "proc", 0), 0);
	char want[16];
	snprintf(want, sizeof(want), "%d", current->tgid);
	path self;
	KT_ASSERT_EQ(t, kern_path("/proc/self", 0, &self), 0);
	const inode_operations* ops = self.dentry->d_inode->i_ops;
	KT_ASSERT(t, ops && ops->follow_link && ops->put_link);
	path_walk_state a = {}, b = {};
	void* ca = ops->follow_link(self.dentry, &a);
	void* cb = ops->follow_link(self.dentry, &b);
	KT_ASSERT(t, !IS_ERR(ca) && !IS_ERR(cb));
	const char* ta = a.saved_links[0];
	const char* tb = b.saved_links[0];
	KT_ASSERT(t, ta && tb && !IS_ERR(ta) && !IS_ERR(tb));
	KT_EXPECT(t, ta != tb);
	ops->put_link(self.dentry, &b, cb);
	KT_EXPECT_STREQ(t, ta, want);
	ops->put_link(self.dentry, &a, ca);
	path_put(&self);

	// A descriptor link moves the walk onto the open file itself, which
	// for a pipe has no name to walk: the pipe's own dentry, no text.
	int fds[2];
	KT_ASSERT_EQ(t, pipe_create_fds(fds, 0), 0);
	char name[32];
	snprintf(name, sizeof(name), "/proc/self/fd/%d", fds[0]);
	path link;
	KT_ASSERT_EQ(t, kern_path(name, 0, &link), 0);
	ops = link.dentry->d_inode->i_ops;
	path_walk_state w = {};
	fs_get_root(current->fs, &w.p);
	void* cw = ops->follow_link(link.dentry, &w);
	KT_EXPECT(t, !IS_ERR(cw));
	KT_EXPECT(t, !w.saved_links[0]);
	file* f = fget(static_cast<unsigned>(fds[0]));
	KT_ASSERT(t, f);
	KT_EXPECT(t, w.p.dentry == f->f_path.dentry && w.p.mnt == f->f_path.mnt);
	fput(f);
	if (ops->put_link)
		ops->put_link(link.dentry, &w, cw);
	path_put(&w.p);
	path_put(&link);
	kstat st;
	KT_EXPECT_EQ(t, vfs_stat_at(AT_FDCWD, ktest_kbuf(name), &st, 0), 0);
	KT_EXPECT_EQ(t, st.mode & S_IFMT, S_IFIFO);
	(void)sys_close(static_cast<unsigned>(fds[0]));
	(void)sys_close(static_cast<unsigned>(fds[1]));
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/proc")), 0);
}

// Proc superblocks on the list, and those naming one pid namespace.
unsigned proc_superblocks(const pid_space* ns = nullptr)
{
	preempt_guard g;
	unsigned n = 0;
	for (superblock* sb : list_items(&superblock_list, &superblock::s_list_link))
		if (sb->s_type && strcmp(sb->s_type->fs_name, "proc") == 0 && (!ns || sb->s_fs_info == ns))
			n++;
	return n;
}

unsigned long mounts_in_use() { return slab_cache_active(slab_cache_named("mnt_cache")); }

// Whether a process directory answers to name below the root of mnt.
bool process_dir_found(vfsmount* mnt, const char* name)
{
	dentry* top = mnt->mnt_root;
	mutex_guard g(&top->d_inode->i_mutex);
	dentry* d = lookup_one_len(name, top, static_cast<int>(strlen(name)));
	if (IS_ERR(d))
		return false;
	bool found = d->d_inode != nullptr;
	dput(d);
	return found;
}

// Preparing a pid namespace's proc instance made a new internal mount on
// every call and kept only the boot namespace's: 200 preparations (again
// for the boot namespace, refused for one it cannot keep a mount for)
// leave the mounts, the proc superblocks and the namespaces' counts where
// they were.
void test_preparing_pid_namespaces_leaked_proc_mounts(ktest_ctx* t)
{
	KT_ASSERT(t, proc_boot_mount);
	vfsmount* boot = proc_boot_mount;
	static pid_space other;
	other = {};
	atomic_set(&other.count, 1);
	other.level = 1;
	other.parent = &init_pid_ns;
	unsigned sbs = proc_superblocks();
	unsigned long mnts = mounts_in_use();
	int boot_count = atomic_read(&init_pid_ns.count);
	for (int i = 0; i < 200; i++) {
		KT_ASSERT_EQ(t, proc_mount_for_pid_ns(&init_pid_ns), 0);
		KT_ASSERT_EQ(t, proc_mount_for_pid_ns(&other), -EINVAL);
	}
	KT_EXPECT_EQ(t, proc_mount_for_pid_ns(nullptr), -EINVAL);
	KT_EXPECT(t, proc_boot_mount == boot);
	KT_EXPECT_EQ(t, proc_superblocks(), sbs);
	KT_EXPECT_EQ(t, proc_superblocks(&other), 0u);
	KT_EXPECT_EQ(t, mounts_in_use(), mnts);
	KT_EXPECT_EQ(t, atomic_read(&init_pid_ns.count), boot_count);
	KT_EXPECT_EQ(t, atomic_read(&other.count), 1);
	// Releasing a namespace that has no mount does nothing.
	proc_release_pid_ns_mount(&other);
	KT_EXPECT(t, proc_boot_mount == boot);
}

// A proc superblock outlived its namespace's mounts and matched a later
// namespace whose record took the freed one's address: that namespace saw
// a stale instance.  The superblock now holds a count on its namespace
// while it is on the list and leaves with the last mount, so 200 records
// allocated, mounted and freed in turn (reusing one address) each get an
// instance of their own, showing their own (empty) process set rather
// than the initial namespace's init.  Preparing such a namespace is
// refused: its mount would have nobody to give it back.
void test_proc_superblock_of_a_freed_pid_namespace_matched_its_successor(ktest_ctx* t)
{
	fs_type* type = get_fs_type("proc");
	KT_ASSERT(t, type);
	unsigned sbs = proc_superblocks();
	unsigned long mnts = mounts_in_use();
	KT_EXPECT(t, process_dir_found(proc_boot_mount, "1"));
	pid_space* first = nullptr;
	int reused = 0;
	for (int i = 0; i < 200; i++) {
		auto* ns = kzalloc_obj<pid_space>(GFP_KERNEL);
		KT_ASSERT(t, ns);
		atomic_set(&ns->count, 1);
		ns->level = 1;
		ns->parent = &init_pid_ns;
		if (!first)
			first = ns;
		else if (ns == first)
			reused++;
		// No instance left by a freed namespace names this record.
		KT_EXPECT_EQ(t, proc_superblocks(ns), 0u);
		KT_EXPECT_EQ(t, proc_mount_for_pid_ns(ns), -EINVAL);
		vfsmount* a = kern_mount_data(type, ns);
		if (IS_ERR(a)) {
			kfree(ns);
			KT_ASSERT(t, !IS_ERR(a));
		}
		vfsmount* b = kern_mount_data(type, ns);
		KT_EXPECT(t, !IS_ERR(b) && b->mnt_sb == a->mnt_sb);   // shared while it lives
		KT_EXPECT(t, a->mnt_sb->s_fs_info == ns);
		KT_EXPECT_EQ(t, atomic_read(&ns->count), 2);
		KT_EXPECT_EQ(t, proc_superblocks(ns), 1u);
		KT_EXPECT(t, !process_dir_found(a, "1"));
		shrink_dcache_sb(a->mnt_sb);
		if (!IS_ERR(b))
			mntput(b);
		mntput(a);
		KT_EXPECT_EQ(t, proc_superblocks(ns), 0u);
		KT_EXPECT_EQ(t, atomic_read(&ns->count), 1);
		kfree(ns);
		if (i > 0 && t->failures)
			break;          // the second round shows a stale instance
	}
	fs_type_put(type);
	printk("procfs: %d of 199 pid namespace records took the first one's address\n", reused);
	KT_EXPECT_EQ(t, proc_superblocks(), sbs);
	KT_EXPECT_EQ(t, mounts_in_use(), mnts);
}

KTEST_SUITE(procfs,
	KTEST_CASE(test_creation_by_path),
	KTEST_CASE(test_legacy_reads),
	KTEST_CASE(test_removal_with_running_calls_and_open_files),
	KTEST_CASE(test_entries_through_a_mount),
	KTEST_CASE(test_process_directories),
	KTEST_CASE(test_second_follower_of_a_proc_link_freed_the_first_ones_text),
	KTEST_CASE(test_system_information_files),
	KTEST_CASE(test_tty_tree),
	KTEST_CASE(test_preparing_pid_namespaces_leaked_proc_mounts),
	KTEST_CASE(test_proc_superblock_of_a_freed_pid_namespace_matched_its_successor));

} // namespace
