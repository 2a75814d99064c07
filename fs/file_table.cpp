// Open-file objects, the boot task's descriptor table and filesystem
// record (until tasks carry their own), and descriptor allocation.
#include <zuvex/bitops.h>
#include <zuvex/cdev.h>
#include <zuvex/fs.h>
#include <zuvex/kernel.h>
#include "internal.h"

namespace {

int nr_files;
constexpr int MAX_FILES = 8192;

files_table init_files;
fs_struct init_fs = { 1, 022, {}, {} };
bool init_files_ready;

kmem_cache* filp_cachep;

} // namespace

// Gives the calling task another filesystem identity (tests of
// permission denials run as an ordinary user this way).
void vfs_set_identity(unsigned uid, unsigned gid)
{
	cred* n = prepare_creds();
	if (!n)
		return;
	n->fsuid = uid;
	n->fsgid = gid;
	(void)commit_creds(n);
}

fs_struct* current_fs() { return &init_fs; }

files_table* current_files()
{
	if (!init_files_ready) {
		init_files.count = 1;
		init_files.max_fds = NR_OPEN_DEFAULT;
		init_files.fd = init_files.fd_array;
		init_files.open_fds = &init_files.open_fds_init;
		init_files.close_on_exec = &init_files.close_on_exec_init;
		init_files_ready = true;
	}
	return &init_files;
}

file* get_empty_filp()
{
	if (nr_files >= MAX_FILES)
		return nullptr;
	auto* f = static_cast<file*>(kmem_cache_zalloc(filp_cachep, GFP_KERNEL));
	if (!f)
		return nullptr;
	INIT_LIST_HEAD(&f->f_list_link);
	f->f_count = 1;
	nr_files++;
	return f;
}

int files_in_use() { return nr_files; }

static void release_file(file* f)
{
	dentry* d = f->f_path.dentry;
	vfsmount* mnt = f->f_path.mnt;
	inode* ino = d ? d->d_inode : nullptr;
	if (f->f_op && f->f_op->release)
		(void)f->f_op->release(ino, f);
	// The device reference an open of a character device kept.
	if (f->f_op && ino && (ino->i_mode & S_IFMT) == S_IFCHR && ino->i_cdev)
		cdev_put_ref(ino->i_cdev);
	if (ino && (f->f_mode & FMODE_WRITE))
		ino->i_writecount--;
	list_del_init(&f->f_list_link);
	kmem_cache_free(filp_cachep, f);
	nr_files--;
	dput(d);
	mntput(mnt);
}

void fput(file* f)
{
	if (--f->f_count == 0)
		release_file(f);
}

file* fget(unsigned fd)
{
	files_table* t = current_files();
	if (fd >= static_cast<unsigned>(t->max_fds) || !t->fd[fd])
		return nullptr;
	file* f = t->fd[fd];
	f->f_count++;
	return f;
}

// Until tasks carry resource limits: the default soft RLIMIT_NOFILE.
constexpr int NOFILE_LIMIT = 1024, NR_OPEN = 1024 * 1024;

// Slot count for descriptor nr: 256 << (significant bits of nr / 256).
static int fd_table_size(int nr)
{
	int count = 256;
	for (unsigned q = static_cast<unsigned>(nr) / 256; q; q >>= 1)
		count <<= 1;
	if (count > NR_OPEN)
		count = (NR_OPEN + 31) & ~31;
	return count;
}

// Grows the table so that descriptor nr fits: 0 when it already does, 1
// after growing, -EMFILE or -ENOMEM.
int fd_table_expand(files_table* t, int nr)
{
	if (nr < t->max_fds)
		return 0;
	if (nr >= NOFILE_LIMIT || nr >= NR_OPEN)
		return -EMFILE;
	int count = fd_table_size(nr);
	size_t map_bytes = count / 8;
	auto** slots = static_cast<file**>(kzalloc(count * sizeof(file*), GFP_KERNEL));
	auto* maps = static_cast<unsigned long*>(kzalloc(map_bytes * 2 > 128 ? map_bytes * 2 : 128, GFP_KERNEL));
	if (!slots || !maps) {
		kfree(slots);
		kfree(maps);
		return -ENOMEM;
	}
	unsigned long* open = maps;
	unsigned long* cloexec = maps + map_bytes / sizeof(long);
	memcpy(slots, t->fd, t->max_fds * sizeof(file*));
	memcpy(open, t->open_fds, t->max_fds / 8);
	memcpy(cloexec, t->close_on_exec, t->max_fds / 8);
	// Old arrays go at once: without other threads no lock-free reader
	// can still hold them.
	if (t->fd != t->fd_array) {
		kfree(t->fd);
		kfree(t->open_fds);
	}
	t->fd = slots;
	t->open_fds = open;
	t->close_on_exec = cloexec;
	t->max_fds = count;
	return 1;
}

int alloc_fd(int start, int flags)
{
	files_table* t = current_files();
	for (;;) {
		int fd = start < t->next_fd ? t->next_fd : start;
		while (fd < t->max_fds && test_bit(fd, t->open_fds))
			fd++;
		int err = fd_table_expand(t, fd);
		if (err < 0)
			return err;
		if (err)
			continue;
		__set_bit(fd, t->open_fds);
		if (flags & O_CLOEXEC)
			__set_bit(fd, t->close_on_exec);
		else
			__clear_bit(fd, t->close_on_exec);
		if (start <= t->next_fd)
			t->next_fd = fd + 1;
		return fd;
	}
}

int get_unused_fd() { return alloc_fd(0, 0); }

int files_table_size() { return current_files()->max_fds; }

void put_unused_fd(unsigned fd)
{
	files_table* t = current_files();
	__clear_bit(fd, t->open_fds);
	if (static_cast<int>(fd) < t->next_fd)
		t->next_fd = fd;
}

void fd_install(unsigned fd, file* f) { current_files()->fd[fd] = f; }

int filp_close(file* f, files_table*)
{
	int err = 0;
	if (f->f_op && f->f_op->flush)
		err = f->f_op->flush(f);
	fput(f);
	return err;
}

long sys_close(unsigned fd)
{
	files_table* t = current_files();
	if (fd >= static_cast<unsigned>(t->max_fds) || !t->fd[fd])
		return -EBADF;
	file* f = t->fd[fd];
	t->fd[fd] = nullptr;
	put_unused_fd(fd);
	return filp_close(f, t);
}

long sys_dup(unsigned fd)
{
	file* f = fget(fd);
	if (!f)
		return -EBADF;
	int nfd = alloc_fd(0, 0);
	if (nfd < 0) {
		fput(f);
		return nfd;
	}
	fd_install(nfd, f);
	return nfd;
}

// The boot task's tables and the first mount.
void vfs_caches_init()
{
	dcache_init();
	inode_init();
	filp_cachep = kmem_cache_create("filp", sizeof(file), 0, SLAB_HW_ALIGN | SLAB_PANIC_IF_FAILED, nullptr);
	names_cachep = kmem_cache_create("names_cache", PATH_MAX, 0, SLAB_HW_ALIGN | SLAB_PANIC_IF_FAILED, nullptr);
	(void)current_files();
	mnt_init();
}

long sys_umask(int mask)
{
	fs_struct* fs = current_fs();
	unsigned old = fs->umask;
	fs->umask = mask & 0777;
	return old;
}
