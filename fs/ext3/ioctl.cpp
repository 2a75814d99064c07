// The ioctls of ext3 files and directories.  The getters answer from the
// loaded inode; every setter and the online-growth calls need write
// access to the mount, which a read-only ext3 mount refuses.
#include <zuvex/capability.h>
#include <zuvex/cred.h>
#include <zuvex/errno.h>
#include <zuvex/mount.h>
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

// Write access to the mount, taken and given back: its refusal is the
// result of a change on a read-only mount.
int mount_write_check(file* f)
{
	if (int err = mnt_want_write(f->f_path.mnt))
		return err;
	mnt_drop_write(f->f_path.mnt);
	return -EROFS;
}

} // namespace

int ext3_ioctl(inode* ino, file* f, unsigned cmd, unsigned long arg)
{
	auto user_int = user_ptr<u32>::from_addr(arg);
	switch (cmd) {
	case EXT3_IOC_GETFLAGS:
		return put_user(EXT3_I(ino)->i_flags & EXT3_FL_USER_VISIBLE, user_int.unchecked());
	case EXT3_IOC_GETVERSION:
	case EXT3_IOC_GETVERSION_OLD:
		return put_user(ino->i_generation, user_int.unchecked());
	case EXT3_IOC_GETRSVSZ:
		// No file gets allocation state without writes.
		return -ENOTTY;
	case EXT3_IOC_SETFLAGS:
		return mount_write_check(f);
	case EXT3_IOC_SETVERSION:
	case EXT3_IOC_SETVERSION_OLD:
		if (!owner_or_cap(ino))
			return -EPERM;
		return mount_write_check(f);
	case EXT3_IOC_SETRSVSZ:
		if (!ext3_test_opt(ino->i_sb, EXT3_MOUNT_RESERVATION) || !S_ISREG(ino->i_mode))
			return -ENOTTY;
		return mount_write_check(f);
	case EXT3_IOC_GROUP_EXTEND:
	case EXT3_IOC_GROUP_ADD:
		if (!capable(CAP_SYS_RESOURCE))
			return -EPERM;
		return mount_write_check(f);
	default:
		return -ENOTTY;
	}
}
