// Locks on NFS files: POSIX and flock requests go to the server's lock
// manager through the version's lock slot (the NLM client), or stay local
// on a nolock mount.  Taking a lock pushes dirty data first and drops the
// cached data and attributes after, so that the holder reads what the
// server has.
#include "internal.h"
#include <zuvex/errno.h>
#include <zuvex/locks.h>
#include <zuvex/lockd.h>
#include <zuvex/pagemap.h>
#include <zuvex/printk.h>
#include <zuvex/smp_lock.h>

namespace {

inode* lock_inode(file* f) { return f->f_path.dentry->d_inode; }

bool is_getlk(int cmd) { return cmd == F_GETLK || cmd == F_GETLK64; }

int sync_for_lock(file* f) { return nfs_mapping_sync(f->f_mapping); }

int do_vfs_lock(file* f, file_lock* fl)
{
	int res = 0;
	switch (fl->lock_flags & (FL_POSIX | FL_FLOCK)) {
	case FL_POSIX:
		res = posix_lock_file_wait(f, fl);
		break;
	case FL_FLOCK:
		res = flock_lock_file_wait(f, fl);
		break;
	default:
		BUG();
	}
	if (res < 0)
		nfs_trace(NFSDBG_FILE, "%s: VFS is out of sync with lock manager - error %d!\n", "do_vfs_lock", res);
	return res;
}

int lock_call(file* f, int cmd, file_lock* fl)
{
	inode* ino = lock_inode(f);
	kernel_lock_guard g;
	if (NFS_SERVER(ino)->flags & NFS_MOUNT_NONLM)
		return do_vfs_lock(f, fl);
	return NFS_PROTO(ino)->lock(f, cmd, fl);
}

int do_getlk(file* f, int cmd, file_lock* fl)
{
	inode* ino = lock_inode(f);
	u8 type = fl->lock_type;
	kernel_lock_guard g;
	posix_test_lock(f, fl);
	if (fl->lock_type != F_UNLCK)
		return 0;   // a local conflict
	fl->lock_type = type;
	if (NFS_SERVER(ino)->flags & NFS_MOUNT_NONLM) {
		fl->lock_type = F_UNLCK;
		return 0;
	}
	return NFS_PROTO(ino)->lock(f, cmd, fl);
}

int do_unlk(file* f, int cmd, file_lock* fl)
{
	(void)sync_for_lock(f);
	return lock_call(f, cmd, fl);
}

int do_setlk(file* f, int cmd, file_lock* fl)
{
	if (int err = sync_for_lock(f))
		return err;
	int status = lock_call(f, cmd, fl);
	if (status < 0)
		return status;
	(void)sync_for_lock(f);
	nfs_inode_caches_reset(lock_inode(f));
	return status;
}

} // namespace

int nfs_file_posix_lock(file* f, int cmd, file_lock* fl)
{
	inode* ino = lock_inode(f);
	nfs_trace(NFSDBG_FILE, "NFS: lock(%s/%s, t=%x, fl=%x, r=%lld:%lld)\n", f->f_path.dentry->d_parent->d_name.name,
		f->f_path.dentry->d_name.name, fl->lock_type, fl->lock_flags, static_cast<long long>(fl->lock_start),
		static_cast<long long>(fl->lock_end));
	nfs_inc_stats(ino, NFSIOS_VFSLOCK);
	if (inode_mandatory_locking(ino) && fl->lock_type != F_UNLCK)
		return -ENOLCK;
	if (NFS_PROTO(ino)->lock_bounds_check && NFS_PROTO(ino)->lock_bounds_check(fl) < 0)
		return -EINVAL;
	if (is_getlk(cmd))
		return do_getlk(f, cmd, fl);
	if (fl->lock_type == F_UNLCK)
		return do_unlk(f, cmd, fl);
	return do_setlk(f, cmd, fl);
}

int nfs_file_flock(file* f, int cmd, file_lock* fl)
{
	nfs_trace(NFSDBG_FILE, "NFS: flock(%s/%s, t=%x, fl=%x)\n", f->f_path.dentry->d_parent->d_name.name,
		f->f_path.dentry->d_name.name, fl->lock_type, fl->lock_flags);
	if (!(fl->lock_flags & FL_FLOCK))
		return -ENOLCK;
	// The server sees a whole-file POSIX lock owned by the open file.
	fl->lock_owner = f;
	fl->lock_start = 0;
	fl->lock_end = OFFSET_MAX;
	if (fl->lock_type == F_UNLCK)
		return do_unlk(f, cmd, fl);
	return do_setlk(f, cmd, fl);
}

int nfs_proc_lock(file* f, int cmd, file_lock* fl)
{
	return nlmclnt_proc(static_cast<nlm_host_record*>(NFS_SERVER(lock_inode(f))->lockd_host), cmd, fl);
}
