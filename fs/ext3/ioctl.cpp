// The ioctls of ext3 files and directories: inode flags and generation,
// the reservation window size, and online growth.
#include <zuvex/capability.h>
#include <zuvex/cred.h>
#include <zuvex/errno.h>
#include <zuvex/jbd.h>
#include <zuvex/mount.h>
#include <zuvex/pagemap.h>
#include <zuvex/stat.h>
#include <zuvex/uaccess.h>
#include <zuvex/user_ptr.h>
#include "ext3.h"

namespace {

constexpr unsigned EXT3_IOC_GETFLAGS = 0x80046601, EXT3_IOC_SETFLAGS = 0x40046602,
	EXT3_IOC_GETVERSION = 0x80046603, EXT3_IOC_SETVERSION = 0x40046604, EXT3_IOC_GETVERSION_OLD = 0x80047601,
	EXT3_IOC_SETVERSION_OLD = 0x40047602, EXT3_IOC_GETRSVSZ = 0x80046605, EXT3_IOC_SETRSVSZ = 0x40046606,
	EXT3_IOC_GROUP_EXTEND = 0x40046607, EXT3_IOC_GROUP_ADD = 0x40186608;

bool owner_or_cap(inode* ino) { return current_fsuid() == ino->i_uid || capable(CAP_FOWNER); }

// Mount write access for the scope of a change.
class mount_write {
public:
	explicit mount_write(file* f) : mnt_(f->f_path.mnt), err_(mnt_want_write(mnt_)) {}
	~mount_write()
	{
		if (!err_)
			mnt_drop_write(mnt_);
	}
	int error() const { return err_; }
	mount_write(const mount_write&) = delete;
	mount_write& operator=(const mount_write&) = delete;

private:
	vfsmount* mnt_;
	int err_;
};

int ext3_set_flags(inode* ino, file* f, user_ptr<u32> arg)
{
	mount_write w(f);
	if (w.error())
		return w.error();
	if (!owner_or_cap(ino))
		return -EACCES;
	u32 flags;
	if (get_user(flags, arg))
		return -EFAULT;
	if (!S_ISDIR(ino->i_mode)) {
		if (S_ISREG(ino->i_mode))
			flags &= ~(EXT3_DIRSYNC_FL | EXT3_TOPDIR_FL);
		else
			flags &= EXT3_NODUMP_FL | EXT3_NOATIME_FL;
	}
	ext3_inode_mem* ei = EXT3_I(ino);
	// All of it under i_mutex, the data-mode switch included: writes hold
	// it, so none is between its pages while the mapping's operations
	// change, and two changes of the flags cannot finish in the other
	// order than they took them.
	mutex_guard g(&ino->i_mutex);
	const u32 oldflags = ei->i_flags;
	const bool jdata_changed = (flags ^ oldflags) & EXT3_JOURNAL_DATA_FL;
	if (((flags ^ oldflags) & (EXT3_APPEND_FL | EXT3_IMMUTABLE_FL)) && !capable(CAP_LINUX_IMMUTABLE))
		return -EPERM;
	if (jdata_changed && !capable(CAP_SYS_RESOURCE))
		return -EPERM;
	{
		journal_handle* handle = ext3_journal_start(ino, 1);
		if (IS_ERR(handle))
			return PTR_ERR(handle);
		if (ext3_inode_is_sync(ino))
			ext3_handle_sync(handle);
		ext3_iloc iloc{};
		int err = ext3_reserve_inode_write(handle, ino, &iloc);
		if (!err) {
			// The journal-data bit is not among these: it changes with the
			// mapping's operations below.
			ei->i_flags = (flags & EXT3_FL_USER_MODIFIABLE) | (oldflags & ~EXT3_FL_USER_MODIFIABLE);
			ext3_inode_flags_to_generic(ino);
			ino->i_ctime = current_fs_time(ino->i_sb);
			err = ext3_do_update_inode(handle, ino, &iloc);
		}
		const int e = ext3_journal_stop(handle);
		if (!err)
			err = e;
		if (err)
			return err;
	}
	if (!jdata_changed)
		return 0;
	// Pages dirtied in the old mode (through a mapping too, which i_mutex
	// does not stop) are written in that mode before it changes; the
	// switch then flushes the journal with its updates locked.
	if (int err = filemap_write_and_wait(ino->i_mapping))
		return err;
	return ext3_change_inode_journal_flag(ino, (flags & EXT3_JOURNAL_DATA_FL) != 0);
}

int ext3_set_version(inode* ino, file* f, user_ptr<u32> arg)
{
	if (!owner_or_cap(ino))
		return -EPERM;
	mount_write w(f);
	if (w.error())
		return w.error();
	u32 generation;
	if (get_user(generation, arg))
		return -EFAULT;
	journal_handle* handle = ext3_journal_start(ino, 1);
	if (IS_ERR(handle))
		return PTR_ERR(handle);
	ext3_iloc iloc{};
	int err = ext3_reserve_inode_write(handle, ino, &iloc);
	if (!err) {
		ino->i_ctime = current_fs_time(ino->i_sb);
		ino->i_generation = generation;
		err = ext3_do_update_inode(handle, ino, &iloc);
	}
	const int e = ext3_journal_stop(handle);
	return err ? err : e;
}

int ext3_set_rsv_size(inode* ino, file* f, user_ptr<u32> arg)
{
	if (!ext3_test_opt(ino->i_sb, EXT3_MOUNT_RESERVATION) || !S_ISREG(ino->i_mode))
		return -ENOTTY;
	mount_write w(f);
	if (w.error())
		return w.error();
	if (!owner_or_cap(ino))
		return -EACCES;
	u32 value;
	if (get_user(value, arg))
		return -EFAULT;
	u32 rsv_window_size = value & 0xFFFF;
	if (rsv_window_size > EXT3_MAX_RESERVE_BLOCKS)
		rsv_window_size = EXT3_MAX_RESERVE_BLOCKS;
	ext3_inode_mem* ei = EXT3_I(ino);
	mutex_guard g(&ei->truncate_mutex);
	if (!ei->i_block_alloc_info)
		ext3_alloc_state_init(ino);
	if (ei->i_block_alloc_info)
		ei->i_block_alloc_info->rsv_window_node.rsv_goal_size = rsv_window_size;
	return 0;
}

int ext3_resize_ioctl(inode* ino, file* f, unsigned cmd, unsigned long arg)
{
	if (!capable(CAP_SYS_RESOURCE))
		return -EPERM;
	mount_write w(f);
	if (w.error())
		return w.error();
	superblock* sb = ino->i_sb;
	int err;
	if (cmd == EXT3_IOC_GROUP_EXTEND) {
		u32 n_blocks_count;
		if (get_user(n_blocks_count, user_ptr<u32>::from_addr(arg)))
			return -EFAULT;
		err = ext3_group_extend(sb, EXT3_SB(sb)->s_es, n_blocks_count);
	} else {
		ext3_group_add_record input{};
		if (copy_from_user(&input, user_ptr<const void>::from_addr(arg), 24))
			return -EFAULT;
		err = ext3_group_add(sb, &input);
	}
	// The new layout is on disk before the call returns.
	jbd_journal* journal = EXT3_SB(sb)->s_journal;
	journal_lock_updates(journal);
	const int err2 = journal_flush(journal);
	journal_unlock_updates(journal);
	return err ? err : err2;
}

} // namespace

int ext3_ioctl(inode* ino, file* f, unsigned cmd, unsigned long arg)
{
	auto user_int = user_ptr<u32>::from_addr(arg);
	switch (cmd) {
	case EXT3_IOC_GETFLAGS:
		return put_user(EXT3_I(ino)->i_flags & EXT3_FL_USER_VISIBLE, user_int);
	case EXT3_IOC_GETVERSION:
	case EXT3_IOC_GETVERSION_OLD:
		return put_user(ino->i_generation, user_int);
	case EXT3_IOC_GETRSVSZ:
		if (ext3_test_opt(ino->i_sb, EXT3_MOUNT_RESERVATION) && S_ISREG(ino->i_mode) &&
		    EXT3_I(ino)->i_block_alloc_info)
			return put_user(EXT3_I(ino)->i_block_alloc_info->rsv_window_node.rsv_goal_size,
				user_int);
		return -ENOTTY;
	case EXT3_IOC_SETFLAGS:
		return ext3_set_flags(ino, f, user_int);
	case EXT3_IOC_SETVERSION:
	case EXT3_IOC_SETVERSION_OLD:
		return ext3_set_version(ino, f, user_int);
	case EXT3_IOC_SETRSVSZ:
		return ext3_set_rsv_size(ino, f, user_int);
	case EXT3_IOC_GROUP_EXTEND:
	case EXT3_IOC_GROUP_ADD:
		return ext3_resize_ioctl(ino, f, cmd, arg);
	default:
		return -ENOTTY;
	}
}
