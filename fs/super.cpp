// Superblocks: finding or creating instances of a filesystem type, the
// standard get_sb implementations, anonymous device numbers, internal
// mounts and shutdown on the last active reference.
#include <zuvex/bdev.h>
#include <zuvex/bug.h>
#include <zuvex/genhd.h>
#include <zuvex/cdev.h>
#include <zuvex/fs.h>
#include <zuvex/inotify.h>
#include <zuvex/idr.h>
#include <zuvex/kernel.h>
#include <zuvex/module.h>
#include <zuvex/stat_user.h>
#include <zuvex/syscalls.h>
#include <zuvex/uaccess.h>
#include "internal.h"

list_head superblock_list __guarded_by(preempt_off) = { &superblock_list, &superblock_list };

namespace {

constexpr int S_BIAS = 0x40000000;
constexpr int MAX_ANON_MINORS = 1 << 20;

const super_ops default_ops = {};
ida anon_minors;
bool anon_minors_ready;

superblock* alloc_super(fs_type* type)
{
	auto* s = kzalloc_obj<superblock>(GFP_KERNEL);
	if (!s)
		return nullptr;
	INIT_LIST_HEAD(unshared_addr(s->s_list_link));
	INIT_LIST_HEAD(unshared_addr(s->s_inodes));
	INIT_LIST_HEAD(unshared_addr(s->s_dirty_inodes));
	INIT_LIST_HEAD(unshared_addr(s->s_io_inodes));
	INIT_LIST_HEAD(unshared_addr(s->s_more_io_inodes));
	mutex_init(&s->s_vfs_rename_mutex);
	mutex_init(&s->s_lock);
	init_waitqueue_head(&s->s_frozen_wait);
	INIT_LIST_HEAD(unshared_addr(s->s_files));
	INIT_LIST_HEAD(unshared_addr(s->s_unused_dentries));
	INIT_LIST_HEAD(unshared_addr(s->s_anon));
	INIT_LIST_HEAD(unshared_addr(s->s_instances_link));
	s->s_umount = 1;            // held for writing until ready
	unguarded_init(s->s_refcount, S_BIAS);
	atomic_set(&s->s_active, 1);
	s->s_maxbytes = 0x7fffffff;
	s->s_ops = &default_ops;
	s->s_time_gran = 1000000000;
	return s;
}

void destroy_super(superblock* s)
{
	kfree(s->s_subtype);
	kfree(s->s_options);
	kfree(s);
}

int compare_single(superblock*, void*) { return 1; }

} // namespace

void superblock_put(superblock* s)
{
	preempt_guard g;
	if (--s->s_refcount)
		return;
	g.unlock();
	destroy_super(s);
}

namespace {

// Mounts waiting for a superblock another task is filling or shutting
// down; woken when one is filled (vfs_kern_mount) and when one leaves its
// type's instances (generic_shutdown_super).
waitqueue_head superblock_settle_wait = { {}, { &superblock_settle_wait.task_list, &superblock_settle_wait.task_list } };

// Filled (its creator marked it active) and not shutting down (the passive
// count keeps its bias while it has active references).
bool superblock_usable(const superblock* s) __must_hold(preempt_off)
{
	return s->s_root && (s->s_flags & MF_ACTIVE) && s->s_refcount > S_BIAS - 1;
}

// Whether the superblock a mount waits for has either become usable or
// left its type's instances (a failed fill, a finished shutdown).
bool superblock_settled(superblock* s)
{
	preempt_guard g;
	return superblock_usable(s) || list_empty(&s->s_instances_link);
}

void discard_unset_super(superblock* s, fs_type* type)
{
	destroy_super(s);
	fs_type_put(type);
}

} // namespace

// Finds the instance test accepts or adds a new one.  The last walk and the
// add run in one preemption-off section, and the allocation before them
// (it may sleep) is made on an earlier pass: a mount that ran in between
// cannot add a second instance for the same identity.  An accepted
// instance another mount is still filling, or one shutting down, is waited
// for rather than passed over, then looked for again: filled, it is
// shared; a failed fill or a shutdown takes it off the list, and this
// mount makes its own.
superblock* superblock_next_held(superblock* prev)
{
	superblock* next = nullptr;
	{
		preempt_guard g;
		list_head* p = prev && !list_empty(&prev->s_list_link) ? prev->s_list_link.next : superblock_list.next;
		if (p != &superblock_list) {
			next = list_entry(p, &superblock::s_list_link);
			next->s_refcount++;
		}
	}
	if (prev)
		superblock_put(prev);
	return next;
}

bool superblock_prune_begin(superblock* s)
{
	preempt_guard g;
	if (s->s_umount || !s->s_root)
		return false;
	s->s_pruners++;
	return true;
}

void superblock_prune_end(superblock* s)
{
	{
		preempt_guard g;
		--s->s_pruners;
	}
	wake_up_all(&superblock_settle_wait);
}

static bool superblock_unpruned(superblock* s)
{
	preempt_guard g;
	return !s->s_pruners;
}

superblock* sget(fs_type* type, int (*test)(superblock*, void*), int (*set)(superblock*, void*), void* data)
{
	superblock* s = nullptr;        // allocated on an earlier pass, not yet set
	for (;;) {
		superblock* busy = nullptr;
		{
			preempt_guard g;
			if (test) {
				for (superblock* old : list_items(&type->fs_instances, &superblock::s_instances_link)) {
					if (!test(old, data))
						continue;
					if (superblock_usable(old)) {
						atomic_inc(&old->s_active);
						old->s_umount++;
						g.unlock();
						if (s)
							discard_unset_super(s, type);
						return old;
					}
					busy = old;
					busy->s_refcount++;     // kept while waited for
					break;
				}
			}
			if (!busy && s) {
				// set gives the new one its identity (tests compare it):
				// it runs in this section, so no walk sees it half-set.
				if (int err = set(s, data)) {
					g.unlock();
					discard_unset_super(s, type);
					return ERR_PTR<superblock>(err);
				}
				s->s_type = type;
				strlcpy(s->s_id, type->fs_name, sizeof(s->s_id));
				list_add_tail(&s->s_list_link, &superblock_list);
				list_add(&s->s_instances_link, &type->fs_instances);
				return s;
			}
		}
		if (busy) {
			wait_event(&superblock_settle_wait, [busy] { return superblock_settled(busy); });
			superblock_put(busy);
			continue;
		}
		if (!fs_type_hold(type))
			return ERR_PTR<superblock>(-ENODEV);
		s = alloc_super(type);
		if (!s) {
			fs_type_put(type);
			return ERR_PTR<superblock>(-ENOMEM);
		}
	}
}

int set_anon_super(superblock* s, void*)
{
	if (!anon_minors_ready) {
		ida_init(&anon_minors);
		anon_minors_ready = true;
	}
	int id;
	for (;;) {
		if (!ida_pre_get(&anon_minors, GFP_ATOMIC))
			return -ENOMEM;
		int err = ida_get_new(&anon_minors, &id);
		if (err == -EAGAIN)
			continue;
		if (err)
			return -EAGAIN;
		break;
	}
	if (id == MAX_ANON_MINORS) {
		ida_remove(&anon_minors, id);
		return -EMFILE;
	}
	s->s_dev = static_cast<u32>(id);     // major 0
	return 0;
}

void generic_shutdown_super(superblock* s)
{
	if (dentry* root = s->s_root) {
		(void)root;
		// A pruner that began before the interim lock was taken may be
		// freeing an entry of this tree.
		wait_event(&superblock_settle_wait, [s] { return superblock_unpruned(s); });
		// Watchers hear of the unmount first; their inode references go.
		// (It walks the list under the inode cache's lock.)
		inotify_unmount_inodes(unguarded_read(&s->s_inodes));
		shrink_dcache_for_umount(s);
		// Dirty inodes written (records too) before they are freed.
		(void)superblock_fsync(s);
		s->s_root = nullptr;
		s->s_flags &= ~MF_ACTIVE;
		(void)invalidate_inodes(s);
		if (s->s_ops->sb_write && s->s_dirty_flag)
			s->s_ops->sb_write(s);
		if (s->s_ops->sb_release)
			s->s_ops->sb_release(s);
		if (invalidate_inodes(s))
			printk("VFS: Busy inodes after unmount of %s. Self-destruct in 5 seconds.  Have a nice day...\n",
				s->s_id);
	}
	{
		preempt_guard g;
		list_del_init(&s->s_list_link);
		list_del_init(&s->s_instances_link);
	}
	wake_up_all(&superblock_settle_wait);
	s->s_umount--;
}

void kill_anon_super(superblock* s)
{
	u32 dev = s->s_dev;
	generic_shutdown_super(s);
	ida_remove(&anon_minors, static_cast<int>(dev & 0xfffff));
}

void kill_litter_super(superblock* s)
{
	if (s->s_root)
		d_genocide(s->s_root);
	kill_anon_super(s);
}
EXPORT_SYMBOL_GPL(kill_litter_super);

void deactivate_super(superblock* s)
{
	if (!atomic_dec_and_test(&s->s_active))
		return;
	{
		preempt_guard g;
		s->s_refcount -= S_BIAS - 1;
	}
	fs_type* type = s->s_type;
	s->s_umount++;
	type->kill_super(s);
	fs_type_put(type);
	superblock_put(s);
}

static int fill_new(superblock* s, unsigned flags, void* data, int (*fill)(superblock*, void*, int))
{
	s->s_flags = flags;
	int err = fill(s, data, (flags & MF_SILENT) ? 1 : 0);
	if (err) {
		s->s_umount--;
		deactivate_super(s);
		return err;
	}
	s->s_flags |= MF_ACTIVE;
	return 0;
}

int get_sb_nodev(fs_type* type, unsigned flags, void* data, int (*fill)(superblock*, void*, int), vfsmount* mnt)
{
	superblock* s = sget(type, nullptr, set_anon_super, nullptr);
	if (IS_ERR(s))
		return PTR_ERR(s);
	if (int err = fill_new(s, flags, data, fill))
		return err;
	return simple_set_mnt(mnt, s);
}
EXPORT_SYMBOL_GPL(get_sb_nodev);

int get_sb_single(fs_type* type, unsigned flags, void* data, int (*fill)(superblock*, void*, int), vfsmount* mnt)
{
	superblock* s = sget(type, compare_single, set_anon_super, nullptr);
	if (IS_ERR(s))
		return PTR_ERR(s);
	if (!s->s_root) {
		if (int err = fill_new(s, flags, data, fill))
			return err;
	}
	// The request's flags reach an existing instance as a remount.
	if (s->s_ops->sb_remount) {
		unsigned f = flags;
		if (!s->s_ops->sb_remount(s, &f, static_cast<char*>(data)))
			s->s_flags = (s->s_flags & ~0x800051u) | (f & 0x800051u);
	} else {
		s->s_flags = (s->s_flags & ~0x800051u) | (flags & 0x800051u);
	}
	return simple_set_mnt(mnt, s);
}

static int set_bdev_super(superblock* s, void* data)
{
	bdev* bd = static_cast<bdev*>(data);
	s->s_bdev = bd;
	s->s_dev = bd->bd_devnum;
	return 0;
}

static int test_bdev_super(superblock* s, void* data) { return s->s_bdev == data; }

int get_sb_bdev(fs_type* type, unsigned flags, const char* dev_name, void* data,
	int (*fill)(superblock*, void*, int), vfsmount* mnt)
{
	unsigned mode = BLK_MODE_READ | BLK_MODE_EXCL;
	if (!(flags & MF_RDONLY))
		mode |= BLK_MODE_WRITE;
	bdev* bd = open_bdev_exclusive(dev_name, mode, type);
	if (IS_ERR(bd))
		return PTR_ERR(bd);
	// A frozen device holds its mount lock until the thaw: no superblock is
	// found or made on it meanwhile, and no freeze starts while one is.
	superblock* s;
	{
		semaphore_guard mount_lock(&bd->bd_mount_lock);
		s = sget(type, test_bdev_super, set_bdev_super, bd);
	}
	if (IS_ERR(s)) {
		close_bdev_exclusive(bd, mode);
		return PTR_ERR(s);
	}
	if (s->s_root) {
		// The device is held by the superblock already.
		close_bdev_exclusive(bd, mode);
		if ((flags ^ s->s_flags) & MF_RDONLY) {
			s->s_umount--;
			deactivate_super(s);
			return -EBUSY;
		}
		return simple_set_mnt(mnt, s);
	}
	s->s_bdev_mode = mode;
	char name[32];
	strlcpy(s->s_id, bdevname(bd, name), sizeof(s->s_id));
	(void)sb_set_blocksize(s, static_cast<int>(bd->bd_blocksize));
	bd->bd_mounted_sb = s;
	if (int err = fill_new(s, flags, data, fill))
		return err;
	return simple_set_mnt(mnt, s);
}

// Shuts the filesystem down, writes what it left in the device cache and
// lets the device go.
void kill_block_super(superblock* s)
{
	bdev* bd = s->s_bdev;
	generic_shutdown_super(s);
	bd->bd_mounted_sb = nullptr;
	(void)sync_blockdev(bd);
	close_bdev_exclusive(bd, s->s_bdev_mode);
}

superblock* get_super(bdev* bd)
{
	if (!bd)
		return nullptr;
	preempt_guard g;
	for (superblock* sb : list_items(&superblock_list, &superblock::s_list_link))
		if (sb->s_bdev == bd && sb->s_root) {
			sb->s_refcount++;
			return sb;
		}
	return nullptr;
}

superblock* superblock_get_by_dev(u32 dev)
{
	preempt_guard g;
	for (superblock* sb : list_items(&superblock_list, &superblock::s_list_link))
		if (sb->s_dev == dev && sb->s_root) {
			sb->s_refcount++;
			return sb;
		}
	return nullptr;
}

void drop_super(superblock* sb)
{
	if (sb)
		superblock_put(sb);
}

void vfs_check_frozen(superblock* sb, int level)
{
	wait_event(&sb->s_frozen_wait, [sb, level] { return sb->s_frozen < level; });
}

vfsmount* vfs_kern_mount(fs_type* type, unsigned flags, const char* name, void* data)
{
	if (!type)
		return ERR_PTR<vfsmount>(-ENODEV);
	vfsmount* mnt = alloc_vfsmnt(name);
	if (!mnt)
		return ERR_PTR<vfsmount>(-ENOMEM);
	int err = type->get_sb(type, flags, name, data, mnt);
	if (err < 0) {
		free_vfsmnt(mnt);
		return ERR_PTR<vfsmount>(err);
	}
	BUG_ON(!mnt->mnt_sb);
	// A mount of the same identity may wait for this one's fill.
	wake_up_all(&superblock_settle_wait);
	mnt->mnt_mountpoint = mnt->mnt_root;
	mnt->mnt_parent = mnt;
	mnt->mnt_sb->s_umount--;
	return mnt;
}

vfsmount* kern_mount_data(fs_type* type, void* data)
{
	return vfs_kern_mount(type, MF_KERNMOUNT, type->fs_name, data);
}

vfsmount* do_kern_mount(const char* fstype, unsigned flags, const char* name, void* data)
{
	fs_type* type = get_fs_type(fstype);
	if (!type)
		return ERR_PTR<vfsmount>(-ENODEV);
	vfsmount* mnt = vfs_kern_mount(type, flags, name, data);
	if (!IS_ERR(mnt) && (type->fs_flags & FST_HAS_SUBTYPE) && !mnt->mnt_sb->s_subtype) {
		const char* dot = strchr(fstype, '.');
		const char* sub = dot ? dot + 1 : "";
		if (dot && !*sub) {
			mntput(mnt);
			mnt = ERR_PTR<vfsmount>(-EINVAL);
		} else if (!(mnt->mnt_sb->s_subtype = kstrdup(sub, GFP_KERNEL))) {
			mntput(mnt);
			mnt = ERR_PTR<vfsmount>(-ENOMEM);
		}
	}
	fs_type_put(type);
	return mnt;
}

int superblock_count()
{
	int n = 0;
	preempt_guard g;
	list_for_each(p, &superblock_list)
		n++;
	return n;
}

// Changes the flags of a mounted instance.  A switch to read-only is
// refused while a file could still write (unless forced, when those files
// lose their write mode).
int superblock_remount(superblock* s, unsigned flags, void* data, int force)
{
	bool to_ro = flags & MF_RDONLY;
	shrink_dcache_sb(s);
	// What is dirty reaches the disk before the flags can change.
	(void)superblock_fsync(s);
	if (to_ro && !(s->s_flags & MF_RDONLY)) {
		// With preemption off, as the opens and closes change the list: a
		// close preempting the walk could free the file it stood on.
		preempt_guard g;
		list_for_each(p, &s->s_files) {
			file* f = list_entry(p, &file::f_list_link);
			inode* ino = f->f_path.dentry ? f->f_path.dentry->d_inode : nullptr;
			if (!ino || file_count(f) <= 0)
				continue;
			bool writer = S_ISREG(ino->i_mode) && (f->f_mode & FMODE_WRITE);
			if (!force && (writer || !ino->i_nlink))
				return -EBUSY;
			if (force && writer) {
				f->f_mode &= ~FMODE_WRITE;
				put_write_access(ino);
				mnt_drop_write(f->f_path.mnt);
			}
		}
	}
	if (s->s_ops->sb_remount) {
		if (int err = s->s_ops->sb_remount(s, &flags, static_cast<char*>(data)))
			return err;
	}
	s->s_flags = (s->s_flags & ~0x800051u) | (flags & 0x800051u);
	return 0;
}

asmlinkage long sys_ustat(unsigned dev, user_ptr<ustat_record> buf)
{
	// Kept while its statistics are read.
	superblock* sb = superblock_get_by_dev(new_decode_dev(dev));
	if (!sb)
		return -EINVAL;
	fs_statistics st;
	int err = vfs_statfs(sb->s_root, &st);
	drop_super(sb);
	if (err)
		return err;
	ustat_record r = {};
	r.f_tfree = static_cast<u32>(st.f_bfree);
	r.f_tinode = static_cast<u32>(st.f_ffree);
	return copy_to_user(buf, &r, sizeof(r)) ? -EFAULT : 0;
}
