// Silly rename: a file removed while it is still open elsewhere is renamed
// on the server to a hidden ".nfs" name (the file id in 16 hexadecimal
// digits and a counter in 8), and that name is removed when the dentry's
// last user lets it go.  The REMOVE runs asynchronously on "nfsiod" with
// the credential of the task that removed the file; it keeps the volume's
// superblock active until it ended, so an unmount right after the close
// leaves the server without the hidden name.  Lookups in the directory
// wait for removals in flight (a lookup of the hidden name would make an
// alias the REMOVE then takes away), and removals that come while a
// lookup holds the directory wait on its pending list.
#include "internal.h"
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/sunrpc/auth.h>
#include <zuvex/sunrpc/clnt.h>
#include <zuvex/sunrpc/sched.h>
#include <zuvex/wait.h>
#include <zuvex/workqueue.h>

// One deferred removal: attached to the dentry by the silly rename, then
// queued on the directory or sent.
struct nfs_silly_unlink_data {
	list_head list;             // on the directory's silly_pending
	nfs_diropargs args;         // the directory's handle and the hidden name
	nfs_attributes res;         // the directory's attributes from the reply
	inode* dir;                 // counted while the call runs
	rpc_cred* cred;             // of the task that removed the file
	char* name;                 // private copy of the hidden name
	u32 hash;
	work release_work;
};

namespace {

// Only used under the directory's mutex.
u32 silly_counter;

void silly_data_free(nfs_silly_unlink_data* data)
{
	if (data->dir)
		iput(data->dir);
	if (data->cred)
		put_rpccred(data->cred);
	kfree(data->name);
	kfree(data);
}

// silly_users counts the removals in flight plus one; 0 means a lookup
// holds the directory.  Increments it unless it is 0.
bool silly_users_get(nfs_inode* nfsi)
{
	for (;;) {
		int v = atomic_read(&nfsi->silly_users);
		if (v == 0)
			return false;
		if (atomic_cmpxchg(&nfsi->silly_users, v, v + 1) == v)
			return true;
	}
}

void silly_users_put(inode* dir)
{
	nfs_inode* nfsi = NFS_I(dir);
	if (atomic_dec_return(&nfsi->silly_users) == 1)
		wake_up(&nfsi->wait);
}

void silly_unlink_done(rpc_task* task, void* calldata)
{
	auto* data = static_cast<nfs_silly_unlink_data*>(calldata);
	// 0: the version restarted the call (the server asked to try later).
	(void)NFS_PROTO(data->dir)->remove_async_done(task, data->dir);
}

// The superblock reference goes last, from the shared work queue: its
// last release tears the volume down, RPC client included, which must not
// happen on the "nfsiod" thread that runs this call's own release.
void silly_unlink_free_work(work* w)
{
	auto* data = container_of(w, &nfs_silly_unlink_data::release_work);
	superblock* sb = data->dir->i_sb;
	silly_data_free(data);
	nfs_super_release(sb);
}

void silly_unlink_release(void* calldata)
{
	auto* data = static_cast<nfs_silly_unlink_data*>(calldata);
	silly_users_put(data->dir);
	INIT_WORK(&data->release_work, silly_unlink_free_work);
	(void)schedule_work(&data->release_work);
}

const rpc_task_callbacks silly_unlink_ops = { nullptr, silly_unlink_done, silly_unlink_release };

// Sends the REMOVE of data's name in dir (parent its dentry), the caller
// having counted it in silly_users.  1: the data is taken (by the call or
// by a dentry); 0: the caller frees it.
int nfs_silly_unlink_send(dentry* parent, inode* dir, nfs_silly_unlink_data* data)
{
	hashed_name name = { data->name, data->args.len, data->hash };
	// A lookup between the rename and now made a new dentry of the hidden
	// name: that dentry's last user removes it instead.
	if (dentry* alias = d_lookup(parent, &name)) {
		int taken = 0;
		kfree(data->name);
		data->name = nullptr;
		{
			preempt_guard g;
			if (alias->d_inode && !(alias->d_flags & D_FS_RENAMED)) {
				alias->d_flags |= D_FS_RENAMED;
				alias->d_fsdata = data;
				taken = 1;
			}
		}
		silly_users_put(dir);
		dput(alias);
		return taken;
	}
	data->dir = igrab(dir);
	if (!data->dir) {
		silly_users_put(dir);
		return 0;
	}
	superblock* sb = dir->i_sb;
	if (!(sb->s_flags & MF_ACTIVE)) {
		// The volume is going away already: nothing keeps it for a call
		// that ends later, so the REMOVE is made here.
		hashed_name hidden = { data->name, data->args.len, data->hash };
		(void)NFS_PROTO(dir)->remove(dir, &hidden);
		silly_users_put(dir);
		return 0;
	}
	nfs_super_hold(sb);
	data->args.fh = NFS_FH(dir);
	nfs_attr_reset(&data->res);
	rpc_call_message msg = { nullptr, &data->args, &data->res, data->cred };
	NFS_PROTO(dir)->remove_async_setup(&msg, dir);
	rpc_task_params p = { nullptr, NFS_CLIENT(dir), &msg, &silly_unlink_ops, data, nfsiod_workqueue,
		RPC_TASK_ASYNC, RPC_PRIORITY_NORMAL };
	// The release callback ends the data whether the task started or not.
	rpc_task* task = rpc_run_task(&p);
	if (!IS_ERR(task))
		rpc_put_task(task);
	return 1;
}

} // namespace

void nfs_super_hold(superblock* sb)
{
	if (atomic_inc_return(&NFS_SB(sb)->active_users) == 1)
		atomic_inc(&sb->s_active);
}

void nfs_super_release(superblock* sb)
{
	if (atomic_dec_and_test(&NFS_SB(sb)->active_users))
		deactivate_super(sb);
}

int nfs_silly_unlink_prepare(inode*, dentry* d)
{
	auto* data = kzalloc_obj<nfs_silly_unlink_data>(GFP_KERNEL);
	if (!data)
		return -ENOMEM;
	INIT_LIST_HEAD(&data->list);
	rpc_cred* cred = rpc_lookup_cred();
	if (IS_ERR(cred)) {
		kfree(data);
		return static_cast<int>(PTR_ERR(cred));
	}
	data->cred = cred;
	{
		preempt_guard g;
		if (!(d->d_flags & D_FS_RENAMED)) {
			d->d_flags |= D_FS_RENAMED;
			d->d_fsdata = data;
			return 0;
		}
	}
	silly_data_free(data);
	return -EBUSY;
}

void nfs_silly_block(dentry* dir_dentry)
{
	nfs_inode* nfsi = NFS_I(dir_dentry->d_inode);
	wait_event(&nfsi->wait, [nfsi] { return atomic_cmpxchg(&nfsi->silly_users, 1, 0) == 1; });
}

void nfs_silly_unblock(dentry* dir_dentry)
{
	inode* dir = dir_dentry->d_inode;
	nfs_inode* nfsi = NFS_I(dir);
	atomic_inc(&nfsi->silly_users);
	for (;;) {
		nfs_silly_unlink_data* data;
		{
			spin_guard g(&nfsi->lock);
			if (list_empty(&nfsi->silly_pending) || !silly_users_get(nfsi))
				return;
			data = container_of(nfsi->silly_pending.next, &nfs_silly_unlink_data::list);
			list_del_init(&data->list);
		}
		if (!nfs_silly_unlink_send(dir_dentry, dir, data))
			silly_data_free(data);
	}
}

int nfs_silly_rename(inode* dir, dentry* d)
{
	inode* ino = d->d_inode;
	nfs_trace(NFSDBG_VFS, "NFS: silly-rename(%s/%s, ct=%d)\n", d->d_parent->d_name.name, d->d_name.name,
		unguarded_read(d->d_count));
	nfs_inc_stats(dir, NFSIOS_SILLYRENAME);
	if (d->d_flags & D_FS_RENAMED)
		return -EBUSY;
	char silly[32];
	dentry* sdentry;
	for (;;) {
		++silly_counter;
		snprintf(silly, sizeof(silly), ".nfs%016llx%08x", static_cast<unsigned long long>(NFS_I(ino)->fileid),
			silly_counter);
		nfs_trace(NFSDBG_VFS, "NFS: trying to rename %s to %s\n", d->d_name.name, silly);
		sdentry = lookup_one_len(silly, d->d_parent, static_cast<int>(strlen(silly)));
		if (IS_ERR(sdentry))
			return -EBUSY;
		if (!sdentry->d_inode)
			break;
		dput(sdentry);
	}
	// The removal data first: without it the hidden name would stay on
	// the server for good.
	if (int err = nfs_silly_unlink_prepare(dir, d)) {
		dput(sdentry);
		return err;
	}
	int error = NFS_PROTO(dir)->rename(dir, &d->d_name, dir, &sdentry->d_name);
	nfs_mark_for_revalidate(ino);
	if (error == 0) {
		d->d_time = nfs_dir_version(dir);
		d_move(d, sdentry);
	} else {
		auto* data = static_cast<nfs_silly_unlink_data*>(d->d_fsdata);
		{
			preempt_guard g;
			d->d_flags &= ~D_FS_RENAMED;
			d->d_fsdata = nullptr;
		}
		silly_data_free(data);
	}
	dput(sdentry);
	return error;
}

void nfs_silly_unlink_complete(dentry* d, inode* ino)
{
	nfs_silly_unlink_data* data;
	{
		preempt_guard g;
		data = static_cast<nfs_silly_unlink_data*>(d->d_fsdata);
		d->d_fsdata = nullptr;
		d->d_flags &= ~D_FS_RENAMED;
	}
	if (!data)
		return;
	// Unhashed, so that the look for a new dentry of the name below
	// cannot find this one.
	if (!d_unhashed(d))
		d_drop(d);
	if (ino->i_nlink)
		ino->i_nlink--;
	// The server dropped the file already.
	if (nfs_inode_stale(ino)) {
		silly_data_free(data);
		return;
	}
	dentry* parent = d->d_parent;
	if (!parent || parent == d) {
		silly_data_free(data);
		return;
	}
	parent = dget(parent);
	u32 len = d->d_name.len;
	data->name = static_cast<char*>(kmalloc((len + 16 + 15) & ~15u, GFP_KERNEL));
	if (!data->name) {
		silly_data_free(data);
		dput(parent);
		return;
	}
	memcpy(data->name, d->d_name.name, len);
	data->name[len] = 0;
	data->args.name = data->name;
	data->args.len = len;
	data->hash = d->d_name.hash;
	inode* dir = parent->d_inode;
	nfs_inode* nfsi = NFS_I(dir);
	bool queued;
	{
		spin_guard g(&nfsi->lock);
		queued = !silly_users_get(nfsi);
		if (queued)
			list_add_tail(&data->list, &nfsi->silly_pending);
	}
	if (!queued && !nfs_silly_unlink_send(parent, dir, data))
		silly_data_free(data);
	dput(parent);
}
