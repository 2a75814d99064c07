// The initial RAM filesystem unpacker and its inflater, driven against an
// in-memory tree that stands in for the file system calls: every test
// archive must produce exactly the tree its manifest records, or fail with
// its message; the built-in archive and the rootfs initcall are checked too.
#include <zuvex/crc32.h>
#include <zuvex/initramfs.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include "ktest_util.h"
#include "initramfs_fixtures.h"
#include "log_capture.h"

namespace {

constexpr unsigned S_IFMT = 0170000, S_IFLNK = 0120000, S_IFREG = 0100000, S_IFDIR = 0040000,
	S_IFCHR = 0020000, S_IFBLK = 0060000, S_IFIFO = 0010000, S_IFSOCK = 0140000;
// What a real file system would stamp on a directory whose entries change.
constexpr u32 NOW = 4000000000u;

// Kept apart from the names so that hard links can share one inode. The inode owns data; names and
// descriptors only point to it.
struct mem_inode {
	bool used;
	unsigned mode, uid, gid, rdev, nlink;
	u32 mtime;
	char* data;         // file data or link target
	size_t size, cap;
};

// A null path marks a free slot. The name owns its path string.
struct mem_name {
	char* path;
	mem_inode* inode;
};

// A null inode marks a closed descriptor.
struct mem_fd {
	mem_inode* inode;
	size_t pos;
};

constexpr int MAX_NODES = 64, MAX_FDS = 8;
mem_inode inodes[MAX_NODES];
mem_name names[MAX_NODES];
mem_fd fds[MAX_FDS];

// Frees data through the inodes and not through the names, so a file with several links is freed
// once. The empty tree has no entry for the root.
void tree_reset()
{
	for (auto& n : names) {
		kfree(n.path);
		n = {};
	}
	for (auto& i : inodes) {
		kfree(i.data);
		i = {};
	}
	for (auto& f : fds)
		f = {};
}

int open_fds()
{
	int n = 0;
	for (auto& f : fds)
		n += f.inode != nullptr;
	return n;
}

// Compares whole strings: symbolic links are not followed and paths are not normalised.
mem_name* find(const char* path)
{
	for (auto& n : names)
		if (n.path && !strcmp(n.path, path))
			return &n;
	return nullptr;
}

// The parent's name, or nullptr for the root.
mem_name* parent_of(const char* path, int* err)
{
	// For "/etc/sub/big" this looks up "/etc/sub"; for "/bin" there is no parent entry, and null
	// comes back with err 0. Callers must therefore judge by err, since null alone is no failure
	// and a parent that is not a directory is returned along with -ENOTDIR.
	const char* slash = strrchr(path, '/');
	*err = 0;
	if (!slash || slash == path)
		return nullptr;
	char buf[256];
	size_t n = static_cast<size_t>(slash - path);
	if (n >= sizeof(buf)) {
		*err = -ENAMETOOLONG;
		return nullptr;
	}
	memcpy(buf, path, n);
	buf[n] = '\0';
	mem_name* p = find(buf);
	if (!p)
		*err = -ENOENT;
	else if ((p->inode->mode & S_IFMT) != S_IFDIR)
		*err = -ENOTDIR;
	return p;
}

// Lets the tests catch a directory time set too early: a later change inside the directory
// replaces it with NOW, which then shows in the dump. Entries directly under the root have no
// parent to stamp.
void touch_parent(const char* path)
{
	int err;
	if (mem_name* p = parent_of(path, &err))
		p->inode->mtime = NOW;
}

// The common path for new names of every type. The parent is checked first, then the length, then
// whether the name exists.
int create(const char* path, unsigned mode, mem_inode** out)
{
	int err;
	(void)parent_of(path, &err);
	if (err)
		return err;
	if (strlen(path) >= 256)
		return -ENAMETOOLONG;
	if (find(path))
		return -EEXIST;
	mem_inode* ino = nullptr;
	for (auto& i : inodes)
		if (!i.used) {
			ino = &i;
			break;
		}
	mem_name* slot = nullptr;
	for (auto& n : names)
		if (!n.path) {
			slot = &n;
			break;
		}
	// Both slots are found before either is written, so a full table leaves the tree unchanged.
	if (!ino || !slot)
		return -ENOSPC;
	*ino = {};
	ino->used = true;
	ino->mode = mode;
	// A directory starts with 2 links, and subdirectories don't add to that.
	ino->nlink = (mode & S_IFMT) == S_IFDIR ? 2 : 1;
	ino->mtime = NOW;
	slot->path = kstrdup(path, GFP_KERNEL);
	slot->inode = ino;
	touch_parent(path);
	*out = ino;
	return 0;
}

int resize(mem_inode* ino, size_t size)
{
	if (size > ino->cap) {
		// Doubling keeps a file written in many small pieces from being copied each time: growing
		// to 100 bytes allocates 200.
		size_t cap = size < 64 ? 64 : size * 2;
		char* d = kzalloc_array<char>(cap, GFP_KERNEL);
		if (!d)
			return -ENOMEM;
		if (ino->data)
			memcpy(d, ino->data, ino->size);
		kfree(ino->data);
		ino->data = d;
		ino->cap = cap;
	}
	// Needed although new buffers are zeroed: after a truncation the old bytes are still in the
	// buffer and would reappear when the file grows.
	if (size > ino->size)
		memset(ino->data + ino->size, 0, size - ino->size);
	ino->size = size;
	return 0;
}

void drop_name(mem_name* n)
{
	mem_inode* ino = n->inode;
	// Has to come before the path is freed, because the parent is found from it.
	touch_parent(n->path);
	kfree(n->path);
	*n = {};
	// A directory has just one name, so it goes at once despite its count of 2; other inodes stay
	// until their last link is dropped.
	if ((ino->mode & S_IFMT) == S_IFDIR || --ino->nlink == 0) {
		kfree(ino->data);
		*ino = {};
	}
}

mem_fd* fd_of(int fd) { return fd >= 0 && fd < MAX_FDS && fds[fd].inode ? &fds[fd] : nullptr; }

// The mode counts only when the file is created; an existing file keeps its own.
int m_open(const char* path, int flags, unsigned mode)
{
	mem_name* n = find(path);
	mem_inode* ino;
	if (n) {
		ino = n->inode;
		if ((ino->mode & S_IFMT) == S_IFDIR)
			return -EISDIR;
		// The buffer is kept for reuse, and other hard links to the inode see the file emptied
		// too.
		if (flags & INITRAMFS_O_TRUNC)
			ino->size = 0;
	} else {
		if (!(flags & INITRAMFS_O_CREAT))
			return -ENOENT;
		if (int err = create(path, S_IFREG | (mode & 07777), &ino))
			return err;
	}
	for (int fd = 0; fd < MAX_FDS; fd++)
		if (!fds[fd].inode) {
			fds[fd] = { ino, 0 };
			return fd;
		}
	return -EMFILE;
}

long m_write(int fd, const void* buf, size_t count)
{
	mem_fd* f = fd_of(fd);
	if (!f)
		return -EBADF;
	// Only a write that goes beyond the current size resizes; there are no short writes, so
	// success returns the full count.
	if (f->pos + count > f->inode->size && resize(f->inode, f->pos + count))
		return -ENOMEM;
	memcpy(f->inode->data + f->pos, buf, count);
	f->pos += count;
	return static_cast<long>(count);
}

int m_close(int fd)
{
	mem_fd* f = fd_of(fd);
	if (!f)
		return -EBADF;
	*f = {};
	return 0;
}

int m_fchown(int fd, unsigned uid, unsigned gid)
{
	mem_fd* f = fd_of(fd);
	if (!f)
		return -EBADF;
	f->inode->uid = uid;
	f->inode->gid = gid;
	return 0;
}

int m_fchmod(int fd, unsigned mode)
{
	mem_fd* f = fd_of(fd);
	if (!f)
		return -EBADF;
	// Only the permission bits change; the type must survive, since the other calls decide by it.
	f->inode->mode = (f->inode->mode & S_IFMT) | (mode & 07777);
	return 0;
}

int m_ftruncate(int fd, unsigned long length)
{
	mem_fd* f = fd_of(fd);
	return f ? resize(f->inode, length) : -EBADF;
}

int m_mkdir(const char* path, unsigned mode)
{
	mem_inode* ino;
	return create(path, S_IFDIR | (mode & 07777), &ino);
}

// Takes the type from the caller's mode, unlike m_mkdir, which sets it itself.
int m_mknod(const char* path, unsigned mode, unsigned dev)
{
	mem_inode* ino;
	int err = create(path, mode, &ino);
	if (!err)
		ino->rdev = dev;
	return err;
}

int m_symlink(const char* target, const char* path)
{
	mem_inode* ino;
	int err = create(path, S_IFLNK | 0777, &ino);
	if (!err) {
		// The copy keeps its terminator for printing in the dump, while size leaves it out.
		ino->data = kstrdup(target, GFP_KERNEL);
		ino->size = strlen(target);
	}
	return err;
}

int m_link(const char* oldpath, const char* newpath)
{
	mem_name* o = find(oldpath);
	if (!o)
		return -ENOENT;
	if ((o->inode->mode & S_IFMT) == S_IFDIR)
		return -EPERM;
	mem_inode* tmp;
	// Borrows create() for its checks and for stamping the parent. This briefly needs a free inode
	// even though the link ends up without one of its own; the borrowed one is cleared below.
	int err = create(newpath, S_IFREG, &tmp);
	if (err)
		return err;
	// Point the new name at the old inode instead.
	mem_name* n = find(newpath);
	*tmp = {};
	n->inode = o->inode;
	o->inode->nlink++;
	return 0;
}

int m_chown(const char* path, unsigned uid, unsigned gid)
{
	mem_name* n = find(path);
	if (!n)
		return -ENOENT;
	n->inode->uid = uid;
	n->inode->gid = gid;
	return 0;
}

int m_chmod(const char* path, unsigned mode)
{
	mem_name* n = find(path);
	if (!n)
		return -ENOENT;
	n->inode->mode = (n->inode->mode & S_IFMT) | (mode & 07777);
	return 0;
}

// The only call that sets a time other than NOW.
int m_utimes(const char* path, u32 mtime)
{
	mem_name* n = find(path);
	if (!n)
		return -ENOENT;
	n->inode->mtime = mtime;
	return 0;
}

int m_lstat_mode(const char* path, unsigned* mode)
{
	mem_name* n = find(path);
	if (!n)
		return -ENOENT;
	*mode = n->inode->mode;
	return 0;
}

int m_unlink(const char* path)
{
	mem_name* n = find(path);
	if (!n)
		return -ENOENT;
	if ((n->inode->mode & S_IFMT) == S_IFDIR)
		return -EISDIR;
	drop_name(n);
	return 0;
}

int m_rmdir(const char* path)
{
	mem_name* n = find(path);
	if (!n)
		return -ENOENT;
	if ((n->inode->mode & S_IFMT) != S_IFDIR)
		return -ENOTDIR;
	// The slash test after the prefix keeps "/etcetera" from counting as a child of "/etc".
	size_t len = strlen(path);
	for (auto& c : names)
		if (c.path && !strncmp(c.path, path, len) && c.path[len] == '/')
			return -ENOTEMPTY;
	drop_name(n);
	return 0;
}

// Positional, so the order must follow the structure's members. m_chown fills two places: lookups
// never follow links, so one function serves both.
const initramfs_sink mem_sink = {
	m_open, m_write, m_close, m_fchown, m_fchmod, m_ftruncate, m_mkdir, m_mknod, m_symlink,
	m_link, m_chown, m_chown, m_chmod, m_utimes, m_lstat_mode, m_unlink, m_rmdir,
};

char kind_of(unsigned mode)
{
	switch (mode & S_IFMT) {
	case S_IFDIR: return 'd';
	case S_IFREG: return 'f';
	case S_IFLNK: return 'l';
	case S_IFCHR: return 'c';
	case S_IFBLK: return 'b';
	case S_IFIFO: return 'p';
	case S_IFSOCK: return 's';
	default: return '?';
	}
}

// The tree in the manifest's form; a kmalloc'ed string.
char* tree_dump()
{
	const mem_name* order[MAX_NODES];
	int n = 0;
	for (auto& nm : names)
		if (nm.path)
			order[n++] = &nm;
	// Insertion sort by path, because a name's slot depends on which was free at the time.
	// Manifests must list their paths in the same strcmp order.
	for (int i = 1; i < n; i++)
		for (int j = i; j > 0 && strcmp(order[j - 1]->path, order[j]->path) > 0; j--) {
			const mem_name* t = order[j];
			order[j] = order[j - 1];
			order[j - 1] = t;
		}
	// scnprintf returns what it really stored, so len stays below cap and an oversized tree is cut
	// off, not written past the buffer.
	size_t cap = 16384, len = 0;
	char* out = kmalloc_array<char>(cap, GFP_KERNEL);
	if (!out)
		return nullptr;
	out[0] = '\0';
	for (int i = 0; i < n; i++) {
		const mem_inode* ino = order[i]->inode;
		char k = kind_of(ino->mode);
		const char* p = order[i]->path;
		// Links are listed without a mode.
		if (k == 'l') {
			len += scnprintf(out + len, cap - len, "l %s %u:%u m%u -> %s\n", p, ino->uid, ino->gid,
				ino->mtime, ino->data);
			continue;
		}
		len += scnprintf(out + len, cap - len, "%c %s %04o %u:%u m%u", k, p, ino->mode & 07777,
			ino->uid, ino->gid, ino->mtime);
		// Link count, size and CRC-32 stand in for the contents. An empty file gives s0 c00000000,
		// as inverting the untouched start value yields 0.
		if (k == 'f')
			len += scnprintf(out + len, cap - len, " n%u s%zu c%08x", ino->nlink, ino->size,
				~crc32_le(~0u, ino->data, ino->size));
		else if (k == 'c' || k == 'b')
			len += scnprintf(out + len, cap - len, " %x", ino->rdev);
		len += scnprintf(out + len, cap - len, "\n");
	}
	return out;
}

// Reports the first line where the tree and the manifest differ.
void expect_tree(ktest_ctx* t, const char* what, const char* expected)
{
	char* got = tree_dump();
	KT_ASSERT(t, got);
	ktest_util::expect_same_lines(t, what, got, expected);
	kfree(got);
}

// Starts from an empty tree and leaves the result for the caller to examine. The previous sink is
// put back on failure too; null means success.
const char* unpack(const unsigned char* data, unsigned long size)
{
	tree_reset();
	const initramfs_sink* old = initramfs_set_sink(&mem_sink);
	const char* msg = initramfs_unpack(reinterpret_cast<const char*>(data), size);
	initramfs_set_sink(old);
	return msg;
}

const initramfs_fixture* fixture(const char* name)
{
	for (unsigned i = 0; i < initramfs_fixture_count; i++)
		if (!strcmp(initramfs_fixtures[i].name, name))
			return &initramfs_fixtures[i];
	return nullptr;
}

// Plain, compressed with each block type, multi-member, mixed with zero
// padding, with window boundaries inside entries: each gives its tree.
void test_archives_unpack_to_their_manifest(ktest_ctx* t)
{
	// Counted so that a fixture table with too few entries of this kind fails the test.
	unsigned seen = 0;
	for (unsigned i = 0; i < initramfs_fixture_count; i++) {
		const initramfs_fixture* f = &initramfs_fixtures[i];
		if (!f->manifest)
			continue;
		seen++;
		const char* msg = unpack(f->data, f->size);
		if (msg) {
			ktest_fail(t, __FILE__, __LINE__, "%s: unexpected \"%s\"", f->name, msg);
			// A failed archive leaves a partial tree, and comparing it would only add noise.
			continue;
		}
		expect_tree(t, f->name, f->manifest);
		KT_EXPECT_EQ(t, open_fds(), 0);
	}
	KT_EXPECT(t, seen >= 10);
	tree_reset();
}

// Corrupt archives stop with their message; nothing is left open.
void test_corrupt_archives_give_their_message(ktest_ctx* t)
{
	unsigned seen = 0;
	for (unsigned i = 0; i < initramfs_fixture_count; i++) {
		const initramfs_fixture* f = &initramfs_fixtures[i];
		if (!f->message)
			continue;
		seen++;
		const char* msg = unpack(f->data, f->size);
		// Unpacking without any message is a failure here as well.
		if (!msg || strcmp(msg, f->message))
			ktest_fail(t, __FILE__, __LINE__, "%s: \"%s\", expected \"%s\"", f->name,
				msg ? msg : "(none)", f->message);
		KT_EXPECT_EQ(t, open_fds(), 0);
	}
	KT_EXPECT(t, seen >= 20);
	tree_reset();
}

void test_builtin_archive(ktest_ctx* t)
{
	KT_EXPECT_EQ(t, initramfs_builtin_size, 134);
	// Only the manifest of this fixture is used; the data unpacked is the archive built into the
	// image.
	const initramfs_fixture* f = fixture("builtin");
	KT_ASSERT(t, f);
	KT_EXPECT(t, !unpack(initramfs_builtin, initramfs_builtin_size));
	expect_tree(t, "built-in", f->manifest);
	tree_reset();
}

// Unpacking again over an existing tree replaces files and keeps the
// same tree (the same archive twice, as a loader RAM disk may repeat it).
void test_unpack_twice_is_idempotent(ktest_ctx* t)
{
	const initramfs_fixture* f = fixture("multi_member");
	KT_ASSERT(t, f);
	KT_ASSERT(t, !unpack(f->data, f->size));
	// Not done through unpack(), which would empty the tree first.
	const initramfs_sink* old = initramfs_set_sink(&mem_sink);
	const char* msg = initramfs_unpack(reinterpret_cast<const char*>(f->data), f->size);
	initramfs_set_sink(old);
	KT_EXPECT(t, !msg);
	// The manifest includes link counts and times, so replaced hard links must not add up and
	// directory times must be restored again.
	expect_tree(t, "twice", f->manifest);
	tree_reset();
}

// The rootfs initcall: built-in archive first, then the loader's RAM disk,
// which is forgotten afterwards.
void test_populate_builtin_then_ramdisk(ktest_ctx* t)
{
	const initramfs_fixture* f = fixture("gzip");
	KT_ASSERT(t, f);
	// Saved because the initcall clears both, and the fixture's address must not remain in them
	// after the test.
	unsigned long saved_start = initrd_start, saved_end = initrd_end;
	initrd_start = reinterpret_cast<unsigned long>(f->data);
	initrd_end = initrd_start + f->size;
	tree_reset();
	// The "RAM disk" is test data in the image: it must not be freed.
	bool retain = initramfs_retain_initrd;
	initramfs_retain_initrd = true;
	const initramfs_sink* old = initramfs_set_sink(&mem_sink);
	{
		// The block limits the log capture to the populate call.
		log_capture log;
		KT_EXPECT_EQ(t, initramfs_populate(), 0);
		KT_EXPECT(t, strstr(log.text(), "Unpacking initramfs... done\n"));
	}
	initramfs_set_sink(old);
	initramfs_retain_initrd = retain;
	KT_EXPECT_EQ(t, initrd_start, 0);
	KT_EXPECT_EQ(t, initrd_end, 0);
	KT_EXPECT(t, find("/dev/console") && find("/root"));
	KT_EXPECT(t, find("/etc/sub/big") && find("/bin/ls"));
	mem_name* c = find("/dev/console");
	// The check above doesn't stop the test, so c may still be null. The expected number is 0x501,
	// major 5 and minor 1.
	if (c)
		KT_EXPECT_EQ(t, c->inode->rdev, (5 << 8) | 1);
	initrd_start = saved_start;
	initrd_end = saved_end;
	tree_reset();
}

} // namespace

KTEST_SUITE(initramfs,
	KTEST_CASE(test_archives_unpack_to_their_manifest),
	KTEST_CASE(test_corrupt_archives_give_their_message),
	KTEST_CASE(test_builtin_archive),
	KTEST_CASE(test_unpack_twice_is_idempotent),
	KTEST_CASE(test_populate_builtin_then_ramdisk));
