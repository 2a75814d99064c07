// Open-file objects, and the boot-time set-up of the VFS caches.
#include <zuvex/bdev.h>
#include <zuvex/buffer_head.h>
#include <zuvex/bitops.h>
#include <zuvex/cdev.h>
#include <zuvex/eventpoll.h>
#include <zuvex/fcntl.h>
#include <zuvex/capability.h>
#include <zuvex/fs.h>
#include <zuvex/fsnotify.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/locks.h>
#include <zuvex/mmzone.h>
#include <zuvex/syscalls.h>
#include <zuvex/sysctl.h>
#include "internal.h"

namespace {

// The number of open-file records, changed in one instruction each (a new
// record is on no list yet, so its count needs no section of its own).
atomic_t nr_files;
// fs.file-nr: open files, free files (always 0), the limit; the limit is
// also fs.file-max.
int open_file_stats[3] = { 0, 0, 8192 };
int& max_files = open_file_stats[2];

int file_nr_sysctl_handler(sysctl_table* t, int write, file* f, user_ptr<char> ubuf, size_t* lenp, loff_t* ppos)
{
	open_file_stats[0] = atomic_read(&nr_files);
	return proc_dointvec(t, write, f, ubuf, lenp, ppos);
}

sysctl_table file_table[] = {
	{ 0, "file-nr", open_file_stats, sizeof(open_file_stats), 0444, nullptr, nullptr, file_nr_sysctl_handler,
		nullptr, nullptr, nullptr },
	{ 7, "file-max", &max_files, sizeof(int), 0644, nullptr, nullptr, proc_dointvec, nullptr, nullptr, nullptr },
	{},
};
const sysctl_path fs_path[] = { { 5, "fs" }, {} };

int __init file_sysctl_init()
{
	return register_sysctl_paths(fs_path, file_table) ? 0 : -ENOMEM;
}
fs_initcall(file_sysctl_init);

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
	// As a change of filesystem uid does: away from 0 the filesystem
	// capabilities go, back to 0 they return (as far as permitted).
	static constexpr int fs_caps[] = { CAP_CHOWN, CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER,
		CAP_FSETID, CAP_LINUX_IMMUTABLE, CAP_MKNOD, CAP_MAC_OVERRIDE };
	for (int c : fs_caps) {
		if (uid)
			cap_lower(n->effective, c);
		else if (n->permitted.cap[c / 32] & (1u << (c % 32)))
			cap_raise(n->effective, c);
	}
	(void)commit_creds(n);
}

namespace {

// A new record's fields, each written once in place of clearing the slab
// object first and setting the non-zero ones again: every open takes one.
// Grow this with the record (the assertion counts its size).
static_assert(sizeof(file) == 140, "file_record_init sets every field of the record");
static_assert(sizeof(file_ra_state) == 28 && sizeof(file_owner) == 24, "file_record_init sets every field of these");
void file_record_init(file* f)
{
	INIT_LIST_HEAD(unshared_addr(f->f_list_link));
	f->f_path = { nullptr, nullptr };
	f->f_op = nullptr;
	unguarded_init(f->f_count, 1);
	f->f_flags = 0;
	f->f_mode = 0;
	f->f_pos = 0;
	mutex_init(&f->f_pos_lock);
	f->private_data = nullptr;
	f->f_dir_cursor = nullptr;
	f->f_mapping = nullptr;
	// The zeroed parts a field at a time: as whole-record assignments
	// they were built as store loops.
	f->f_ra.start = 0;
	f->f_ra.size = 0;
	f->f_ra.async_size = 0;
	f->f_ra.ra_pages = 0;
	f->f_ra.mmap_miss = 0;
	f->f_ra.prev_pos = 0;
	f->f_version = 0;
	f->f_owner.lock = {};
	f->f_owner.pid = nullptr;
	f->f_owner.pid_type = 0;
	f->f_owner.uid = 0;
	f->f_owner.euid = 0;
	f->f_owner.signum = 0;
	INIT_LIST_HEAD(unshared_addr(f->epoll_links));
	spin_lock_init(&f->f_ep_lock);
}

} // namespace

namespace {

// At the limit: said once per new peak of the count, so a program that keeps
// running into it does not flood the log.
void file_limit_reached()
{
	static int reported_at = 0;
	int n = atomic_read(&nr_files);
	if (n > reported_at) {
		printk(KERN_INFO "VFS: file-max limit %d reached\n", max_files);
		reported_at = n;
	}
}

} // namespace

file* get_empty_filp()
{
	// The administrator may go past the limit: it is how one gets to close
	// what filled the table.
	if (atomic_read(&nr_files) >= max_files && !capable(CAP_SYS_ADMIN)) [[unlikely]] {
		file_limit_reached();
		return nullptr;
	}
	auto* f = kmem_cache_alloc_obj<file>(filp_cachep, GFP_KERNEL);
	if (!f)
		return nullptr;
	file_record_init(f);
	atomic_inc(&nr_files);
	return f;
}

int files_in_use() { return atomic_read(&nr_files); }

// Open files join and leave the list of their superblock (or tty) with
// preemption off: opens and closes on one superblock preempt each other,
// and a torn update left a freed file linked (later list changes wrote
// into it).
void file_list_del(file* f)
{
	preempt_guard g;
	list_del_init(&f->f_list_link);
}
int get_max_files() { return max_files; }

int init_file(file* f, vfsmount* mnt, dentry* d, unsigned mode, const file_ops* ops)
{
	inode* ino = d->d_inode;
	f->f_path = { mntget(mnt), d };
	f->f_mapping = ino->i_mapping;
	f->f_mode = mode;
	f->f_op = ops;
	if ((mode & FMODE_WRITE) && file_counts_mount_writes(ino)) {
		if (int err = mnt_want_write(mnt)) {
			printk("<4>fs/file_table: no write access to the mount of a new file (%d)\n", err);
			// The release must not give back a write access never taken.
			f->f_mode &= ~FMODE_WRITE;
			return err;
		}
	}
	return 0;
}

file* alloc_file(vfsmount* mnt, dentry* d, unsigned mode, const file_ops* ops)
{
	file* f = get_empty_filp();
	if (!f)
		return nullptr;
	if (init_file(f, mnt, d, mode, ops)) {
		// The caller keeps its dentry reference on failure, as when no
		// object could be had at all.
		f->f_path.dentry = nullptr;
		f->f_op = nullptr;
		fput(f);
		return nullptr;
	}
	return f;
}

void file_put_unopened(file* f)
{
	if (!file_ref_drop(f))
		return;
	// The open never completed: no operation ran, and the path is the
	// opener's to release.
	{
		preempt_guard g;
		list_del_init(&f->f_list_link);
		atomic_dec(&nr_files);
	}
	kmem_cache_free(filp_cachep, f);
}

void __fput(file* f)
{
	dentry* d = f->f_path.dentry;
	vfsmount* mnt = f->f_path.mnt;
	inode* ino = d ? d->d_inode : nullptr;
	if (d && f->f_op)
		fsnotify_close(f);
	// Leave the epoll sets and the async lists before the file goes, and
	// the owner's pid.
	if (!list_empty(unguarded_read(&f->epoll_links)))   // looked at again under the lock
		epoll_file_release(f);
	if ((f->f_flags & FASYNC) && f->f_op && f->f_op->fasync)
		(void)f->f_op->fasync(-1, f, 0);
	locks_file_release(f);
	if (f->f_op && f->f_op->release)
		(void)f->f_op->release(ino, f);
	if (f->f_owner.pid)
		f_owner_clear(f);
	// The device reference an open of a character device kept.
	if (f->f_op && ino && (ino->i_mode & S_IFMT) == S_IFCHR && ino->i_cdev)
		cdev_put_ref(ino->i_cdev);
	if (ino && (f->f_mode & FMODE_WRITE)) {
		put_write_access(ino);
		if (file_counts_mount_writes(ino))
			mnt_drop_write(mnt);
	}
	{
		preempt_guard g;
		list_del_init(&f->f_list_link);
		atomic_dec(&nr_files);
	}
	kmem_cache_free(filp_cachep, f);
	dput(d);
	mntput(mnt);
}

// The boot task's tables and the first mount.
void vfs_caches_init()
{
	dcache_init();
	inode_init();
	filp_cachep = kmem_cache_create("filp", sizeof(file), 0, SLAB_HW_ALIGN | SLAB_PANIC_IF_FAILED, nullptr);
	// Files and their inodes and dentries take about 1 KiB each: at most
	// about a tenth of memory for them, but never fewer than the default.
	unsigned long by_memory = totalram_pages * 4 / 10;
	if (by_memory > static_cast<unsigned long>(max_files))
		max_files = static_cast<int>(by_memory);
	names_cachep = kmem_cache_create("names_cache", PATH_MAX, 0, SLAB_HW_ALIGN | SLAB_PANIC_IF_FAILED, nullptr);
	fdtable_init();
	fs_struct_init();
	mnt_init();
	buffer_head_cache_init();
	bdev_cache_boot_init();
}

long sys_umask(int mask)
{
	fs_struct* fs = current_fs();
	unsigned old = fs->umask;
	fs->umask = mask & 0777;
	return old;
}
