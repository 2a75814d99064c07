// Open-file objects, the boot task's descriptor table and filesystem
// record (until tasks carry their own), and descriptor allocation.
#include <zuvex/bitops.h>
#include <zuvex/fs.h>
#include <zuvex/kernel.h>
#include "internal.h"

namespace {

int nr_files;
constexpr int MAX_FILES = 8192;

files_table init_files;
fs_struct init_fs = { 1, 022, {}, {} };
bool init_files_ready;

unsigned test_fsuid, test_fsgid;
kmem_cache* filp_cachep;

} // namespace

// The filesystem identity of the boot task; tests set another through
// vfs_set_identity until credentials exist.
unsigned current_fsuid() { return test_fsuid; }
unsigned current_fsgid() { return test_fsgid; }
void vfs_set_identity(unsigned uid, unsigned gid)
{
	test_fsuid = uid;
	test_fsgid = gid;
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

int get_unused_fd()
{
	files_table* t = current_files();
	for (int fd = t->next_fd; fd < t->max_fds; fd++) {
		if (!test_bit(fd, t->open_fds)) {
			__set_bit(fd, t->open_fds);
			__clear_bit(fd, t->close_on_exec);
			t->next_fd = fd + 1;
			return fd;
		}
	}
	return -EMFILE;
}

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
	int nfd = get_unused_fd();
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
