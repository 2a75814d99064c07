// Server-side mount points: a directory whose file-system id differs from
// its volume's is another file system of the server.  A walk through it
// looks it up again, mounts that file system there as an expiring
// submount and goes on inside it; the expiry work unmounts the idle ones.
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/mount.h>
#include <zuvex/nfs_fs.h>
#include <zuvex/preempt.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/workqueue.h>
#include "internal.h"

namespace {

list_head nfs_automount_list = { &nfs_automount_list, &nfs_automount_list };
delayed_work nfs_automount_task;
bool automount_task_ready;
void nfs_expire_automounts(work*);

void automount_task_init()
{
	if (!automount_task_ready) {
		INIT_DELAYED_WORK(&nfs_automount_task, nfs_expire_automounts);
		automount_task_ready = true;
	}
}

void nfs_expire_automounts(work*)
{
	mark_mounts_for_expiry(&nfs_automount_list);
	if (!list_empty(&nfs_automount_list))
		(void)schedule_delayed_work(&nfs_automount_task, static_cast<unsigned long>(nfs_mountpoint_expiry_timeout));
}

// Mounts the server's file system found at d (a directory of the volume
// mounted at mnt_parent): its handle and attributes come from a fresh
// lookup.  The device name is the parent's followed by the path below it.
vfsmount* nfs_do_submount(vfsmount* mnt_parent, dentry* d, nfs_file_handle* fh, nfs_attributes* attrs)
{
	nfs_trace(NFSDBG_VFS, "--> nfs_do_submount()\n");
	nfs_trace(NFSDBG_VFS, "%s: submounting on %s/%s\n", "nfs_do_submount", d->d_parent->d_name.name,
		d->d_name.name);
	char* page = static_cast<char*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
	if (!page)
		return ERR_PTR<vfsmount>(-ENOMEM);
	nfs_clone_mount clone = { d->d_sb, d, fh, attrs };
	vfsmount* mnt;
	char* devname = nfs_build_path(mnt_parent->mnt_devname, mnt_parent->mnt_root, d, page, PAGE_SIZE);
	if (IS_ERR(devname))
		mnt = ERR_PTR<vfsmount>(static_cast<int>(PTR_ERR(devname)));
	else
		mnt = vfs_kern_mount(&nfs_xdev_fs_type, 0, devname, &clone);
	kfree(page);
	nfs_trace(NFSDBG_VFS, "%s: done\n", "nfs_do_submount");
	nfs_trace(NFSDBG_VFS, "<-- nfs_do_submount() = %d\n", IS_ERR(mnt) ? static_cast<int>(PTR_ERR(mnt)) : 0);
	return mnt;
}

// The walk stands on the mount point: mount what the server has there and
// move the walk into it, or into the mount another walk made meanwhile.
void* nfs_follow_mountpoint(dentry* d, path_walk_state* nd)
{
	nfs_trace(NFSDBG_VFS, "--> nfs_follow_mountpoint()\n");
	nfs_trace(NFSDBG_VFS, "%s: enter\n", "nfs_follow_mountpoint");
	int err = -ESTALE;
	if (d->d_parent != d) {
		nfs_file_handle fh;
		nfs_attributes attrs;
		nfs_attr_reset(&attrs);
		dentry* parent;
		{
			preempt_guard g;
			parent = dget(d->d_parent);
		}
		err = NFS_PROTO(parent->d_inode)->lookup(parent->d_inode, &d->d_name, &fh, &attrs);
		dput(parent);
		if (err == 0 && (attrs.present & NFS_ATTR_REFERRAL))
			err = -ENOENT;
		if (err == 0) {
			vfsmount* parent_mnt = walk_path(nd)->mnt;
			vfsmount* mnt = nfs_do_submount(parent_mnt, d, &fh, &attrs);
			if (IS_ERR(mnt)) {
				err = static_cast<int>(PTR_ERR(mnt));
			} else {
				automount_task_init();
				path at = *walk_path(nd);
				path_get(&at);
				// The parent's per-mount options; the submount goes on the
				// expiry list.
				err = do_add_mount(mnt, &at, (parent_mnt->mnt_flags & MOUNT_OPTION_MASK) | MOUNT_SHRINKABLE,
					&nfs_automount_list);
				path_put(&at);
				if (err == 0)
					(void)schedule_delayed_work(&nfs_automount_task,
						static_cast<unsigned long>(nfs_mountpoint_expiry_timeout));
				if (err == 0 || err == -EBUSY)
					err = walk_follow_mounts(nd) ? 0 : -ENOENT;
			}
		}
	}
	nfs_trace(NFSDBG_VFS, "%s: done, returned %d\n", "nfs_follow_mountpoint", err);
	nfs_trace(NFSDBG_VFS, "<-- nfs_follow_mountpoint() = %d\n", err);
	return err ? ERR_PTR<void>(err) : nullptr;
}

} // namespace

char* nfs_build_path(const char* base, dentry* droot, dentry* d, char* buffer, size_t buflen)
{
	if (buflen < 1)
		return ERR_PTR<char>(-ENAMETOOLONG);
	char* end = buffer + buflen;
	size_t left = buflen - 1;
	*--end = 0;
	{
		preempt_guard g;
		while (d->d_parent != d && d != droot) {
			size_t n = d->d_name.len;
			if (left < n + 1)
				return ERR_PTR<char>(-ENAMETOOLONG);
			left -= n + 1;
			end -= n;
			memcpy(end, d->d_name.name, n);
			*--end = '/';
			d = d->d_parent;
		}
	}
	size_t n = strlen(base);
	while (n > 0 && base[n - 1] == '/')
		n--;
	if (left < n)
		return ERR_PTR<char>(-ENAMETOOLONG);
	end -= n;
	memcpy(end, base, n);
	return end;
}

void nfs_submount_timer_release()
{
	// The expiry work itself frees volumes and stops when none is left.
	if (automount_task_ready && list_empty(&nfs_automount_list) && !current_is_events_worker())
		(void)cancel_delayed_work_sync(&nfs_automount_task);
}

bool nfs_submount_expiry_pending()
{
	preempt_guard g;
	return automount_task_ready
		&& (timer_pending(&nfs_automount_task.timer) || work_pending(&nfs_automount_task.w));
}

const inode_operations nfs_mountpoint_inode_operations = {
	.follow_link = nfs_follow_mountpoint,
	.getattr = nfs_inode_getattr,
};

const inode_operations nfs_referral_inode_operations = {
	.follow_link = nfs_follow_mountpoint,
};
