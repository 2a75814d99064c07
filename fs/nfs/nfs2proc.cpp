// NFS version 2 procedures: the version's slots of nfs_protocol_ops, each
// one synchronous call on the volume's RPC client.  Version 2 has no
// weak-cache-consistency data, so every name-space change marks the
// directories it touched for revalidation, whatever its status; it has no
// ACCESS (permissions come from the mode bits), no COMMIT (every WRITE is
// on stable storage when answered) and 32-bit sizes, offsets and cookies.
#include "internal.h"
#include <zuvex/bug.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/locks.h>
#include <zuvex/mm.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>
#include <zuvex/stat.h>
#include <zuvex/string.h>

namespace {

// What a version-2 server can move in one READ or WRITE.
constexpr u32 NFS2_MAXDATA = 8192;
constexpr u32 NFS2_DEV_UNSET = 0xffffffffu;

constexpr auto proc = nfs_proc_entry<nfs2_version>;
constexpr auto call = nfs_proc_call<nfs2_version>;

void fill_fsinfo(nfs_fsinfo* info, const nfs2_statfs& fs)
{
	info->rtmax = NFS2_MAXDATA;
	info->rtpref = fs.tsize;
	info->rtmult = fs.bsize;
	info->wtmax = NFS2_MAXDATA;
	info->wtpref = fs.tsize;
	info->wtmult = fs.bsize;
	info->dtpref = fs.tsize;
	info->maxfilesize = 0x7FFFFFFF;
	info->lease_time = 0;
}

// GETATTR and STATFS of the root on one RPC client.
int get_root_on(rpc_client* clnt, nfs_file_handle* fh, nfs_fsinfo* info)
{
	nfs_trace(NFSDBG_PROC, "%s: call getattr\n", "nfs_proc_get_root");
	nfs_attr_reset(info->attrs);
	int status = call(clnt, NFS2PROC_GETATTR, fh, info->attrs);
	nfs_trace(NFSDBG_PROC, "%s: reply getattr: %d\n", "nfs_proc_get_root", status);
	if (status)
		return status;
	nfs_trace(NFSDBG_PROC, "%s: call statfs\n", "nfs_proc_get_root");
	nfs2_statfs fs = {};
	status = call(clnt, NFS2PROC_STATFS, fh, &fs);
	nfs_trace(NFSDBG_PROC, "%s: reply statfs: %d\n", "nfs_proc_get_root", status);
	if (status)
		return status;
	fill_fsinfo(info, fs);
	return 0;
}

int nfs2_get_root(nfs_server* server, nfs_file_handle* fh, nfs_fsinfo* info)
{
	return nfs_get_root_on_either(server, fh, info, get_root_on);
}

int nfs2_lookup(inode* dir, const hashed_name* name, nfs_file_handle* fh, nfs_attributes* attrs)
{
	nfs_trace(NFSDBG_PROC, "NFS call  lookup %.*s\n", static_cast<int>(name->len), name->name);
	nfs_attr_reset(attrs);
	nfs_diropargs args = { NFS_FH(dir), name->name, name->len };
	nfs_diropres res = { fh, attrs, nullptr };
	int status = call(NFS_CLIENT(dir), NFS2PROC_LOOKUP, &args, &res);
	nfs_trace(NFSDBG_PROC, "NFS reply lookup: %d\n", status);
	return status;
}

int nfs2_readlink(inode* ino, page* p, unsigned base, unsigned len)
{
	nfs_readlinkres res = { nullptr, static_cast<char*>(page_address(p)) + base, len };
	nfs_trace(NFSDBG_PROC, "NFS call  readlink\n");
	int status = call(NFS_CLIENT(ino), NFS2PROC_READLINK, NFS_FH(ino), &res);
	nfs_trace(NFSDBG_PROC, "NFS reply readlink: %d\n", status);
	return status;
}

// The records of one CREATE or MKDIR.
struct create_call {
	nfs_file_handle fh;
	nfs_attributes attrs;
	nfs_diropres res;
};

kmalloc_owner<create_call> create_call_alloc()
{
	kmalloc_owner<create_call> c{ kzalloc_obj<create_call>(GFP_KERNEL) };
	if (!c)
		return c;
	nfs_attr_reset(&c->attrs);
	c->res = { &c->fh, &c->attrs, nullptr };
	return c;
}

int do_create(inode* dir, dentry* d, create_call* c, nfs2_proc n, nfs_createargs* args)
{
	int status = call(NFS_CLIENT(dir), n, args, &c->res);
	nfs_mark_for_revalidate(dir);
	if (status == 0)
		status = nfs_dentry_bind(d, &c->fh, &c->attrs);
	return status;
}

int nfs2_create(inode* dir, dentry* d, inode_attr_change* change, int)
{
	return nfs_create_named("create", dir, d, change, create_call_alloc, do_create, NFS2PROC_CREATE);
}

// REMOVE or RMDIR of a name: the reply carries nothing of the directory.
int remove_name(const char* what, inode* dir, const hashed_name* name, nfs2_proc n)
{
	nfs_trace(NFSDBG_PROC, "NFS call  %s %.*s\n", what, static_cast<int>(name->len), name->name);
	nfs_diropargs args = { NFS_FH(dir), name->name, name->len };
	int status = call(NFS_CLIENT(dir), n, &args, nullptr);
	nfs_mark_for_revalidate(dir);
	nfs_trace(NFSDBG_PROC, "NFS reply %s: %d\n", what, status);
	return status;
}

int nfs2_remove(inode* dir, const hashed_name* name) { return remove_name("remove", dir, name, NFS2PROC_REMOVE); }

int nfs2_remove_async_done(rpc_task*, inode* dir)
{
	nfs_mark_for_revalidate(dir);
	return 1;
}

int nfs2_rename(inode* old_dir, const hashed_name* old_name, inode* new_dir, const hashed_name* new_name)
{
	nfs_trace(NFSDBG_PROC, "NFS call  rename %s -> %s\n", old_name->name, new_name->name);
	nfs_renameargs args = { NFS_FH(old_dir), old_name->name, old_name->len, NFS_FH(new_dir), new_name->name,
		new_name->len };
	int status = call(NFS_CLIENT(old_dir), NFS2PROC_RENAME, &args, nullptr);
	nfs_mark_for_revalidate(old_dir);
	nfs_mark_for_revalidate(new_dir);
	nfs_trace(NFSDBG_PROC, "NFS reply rename: %d\n", status);
	return status;
}

int nfs2_link(inode* ino, inode* dir, const hashed_name* name)
{
	nfs_trace(NFSDBG_PROC, "NFS call  link %s\n", name->name);
	nfs_linkargs args = { NFS_FH(ino), NFS_FH(dir), name->name, name->len };
	int status = call(NFS_CLIENT(ino), NFS2PROC_LINK, &args, nullptr);
	nfs_mark_for_revalidate(ino);
	nfs_mark_for_revalidate(dir);
	nfs_trace(NFSDBG_PROC, "NFS reply link: %d\n", status);
	return status;
}

int nfs2_symlink(inode* dir, dentry* d, page* p, unsigned len, inode_attr_change* change)
{
	if (len > NFS_MAXPATHLEN)
		return -ENAMETOOLONG;
	nfs_trace(NFSDBG_PROC, "NFS call  symlink %s\n", d->d_name.name);
	nfs_symlinkargs args = { NFS_FH(dir), d->d_name.name, d->d_name.len, static_cast<const char*>(page_address(p)),
		len, change };
	int status = call(NFS_CLIENT(dir), NFS2PROC_SYMLINK, &args, nullptr);
	nfs_mark_for_revalidate(dir);
	if (status == 0) {
		// The reply names no handle: binding an empty one looks the name up.
		nfs_file_handle fh = {};
		nfs_attributes attrs;
		nfs_attr_reset(&attrs);
		status = nfs_dentry_bind(d, &fh, &attrs);
	}
	nfs_trace(NFSDBG_PROC, "NFS reply symlink: %d\n", status);
	return status;
}

int nfs2_mkdir(inode* dir, dentry* d, inode_attr_change* change)
{
	return nfs_create_named("mkdir", dir, d, change, create_call_alloc, do_create, NFS2PROC_MKDIR);
}

int nfs2_rmdir(inode* dir, const hashed_name* name) { return remove_name("rmdir", dir, name, NFS2PROC_RMDIR); }

int nfs2_readdir(dentry* d, rpc_cred* cred, u64 cookie, page* p, unsigned count, int)
{
	inode* dir = d->d_inode;
	nfs_readdirargs args = { NFS_FH(dir), cookie, nullptr, count, 0 };
	nfs_readdirres res = { nullptr, nullptr, static_cast<u8*>(page_address(p)), XDR_PAGE_SIZE, 0 };
	nfs_trace(NFSDBG_PROC, "NFS call  readdir %d\n", static_cast<unsigned>(cookie));
	rpc_call_message msg = { proc(NFS2PROC_READDIR), &args, &res, cred };
	int status = rpc_call_sync(NFS_CLIENT(dir), &msg, 0);
	nfs_inode_atime_stale(dir);
	nfs_trace(NFSDBG_PROC, "NFS reply readdir: %d\n", status);
	return status;
}

int nfs2_mknod(inode* dir, dentry* d, inode_attr_change* change, u32 rdev)
{
	nfs_trace(NFSDBG_PROC, "NFS call  mknod %s\n", d->d_name.name);
	auto c = create_call_alloc();
	if (!c)
		return -ENOMEM;
	change->new_mode &= ~nfs_current_umask();
	unsigned mode = change->new_mode;
	if (S_ISFIFO(mode)) {
		// Sent as a character device of the "unset" number.
		change->new_mode = (mode & ~S_IFMT) | S_IFCHR;
		change->valid &= ~CHG_SIZE;
	} else if (S_ISCHR(mode) || S_ISBLK(mode)) {
		u32 major = rdev >> 20, minor = rdev & 0xfffff;
		change->valid |= CHG_SIZE;
		change->new_size = static_cast<loff_t>((minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12));
	}
	nfs_createargs args = { NFS_FH(dir), d->d_name.name, d->d_name.len, change, 0, { 0, 0 } };
	int status = do_create(dir, d, c.get(), NFS2PROC_CREATE, &args);
	if (status == -EINVAL && S_ISFIFO(mode)) {
		// A server that refuses the character-device form may take the FIFO.
		change->new_mode = mode;
		nfs_attr_reset(&c->attrs);
		status = do_create(dir, d, c.get(), NFS2PROC_CREATE, &args);
	}
	nfs_trace(NFSDBG_PROC, "NFS reply mknod: %d\n", status);
	return status;
}

// The STATFS behind both the volume statistics and the transfer sizes;
// what names the caller in the trace.
int statfs_call(nfs_server* server, nfs_file_handle* fh, nfs2_statfs* fs, const char* what)
{
	nfs_trace(NFSDBG_PROC, "NFS call  %s\n", what);
	*fs = {};
	int status = call(server->rpc, NFS2PROC_STATFS, fh, fs);
	nfs_trace(NFSDBG_PROC, "NFS reply %s: %d\n", what, status);
	return status;
}

int nfs2_proc_statfs(nfs_server* server, nfs_file_handle* fh, nfs_fsstat* stat)
{
	nfs_attr_reset(stat->attrs);
	nfs2_statfs fs;
	if (int status = statfs_call(server, fh, &fs, "statfs"))
		return status;
	stat->tbytes = static_cast<u64>(fs.blocks) * fs.bsize;
	stat->fbytes = static_cast<u64>(fs.bfree) * fs.bsize;
	stat->abytes = static_cast<u64>(fs.bavail) * fs.bsize;
	stat->tfiles = stat->ffiles = stat->afiles = 0;
	return 0;
}

int nfs2_fsinfo(nfs_server* server, nfs_file_handle* fh, nfs_fsinfo* info)
{
	nfs_attr_reset(info->attrs);
	nfs2_statfs fs;
	if (int status = statfs_call(server, fh, &fs, "fsinfo"))
		return status;
	fill_fsinfo(info, fs);
	return 0;
}

int nfs2_pathconf(nfs_server*, nfs_file_handle*, nfs_pathconf* info)
{
	info->max_link = 0;
	info->max_namelen = NFS_MAXNAMLEN;
	return 0;
}

int nfs2_read_done(rpc_task* task, nfs_read_data* d)
{
	nfs_inode_atime_stale(d->ino);
	if (task->status >= 0) {
		(void)nfs_attr_refresh(d->ino, &d->attrs);
		// No eof word in version 2: the attributes tell.
		if (d->attrs.present & NFS_ATTR_FATTR && d->args.offset + d->res.count >= d->attrs.size)
			d->res.eof = 1;
	}
	return 0;
}

void nfs2_write_setup(nfs_write_data* d, rpc_call_message* msg)
{
	d->args.stable = NFS_FILE_SYNC;
	msg->procedure = proc(NFS2PROC_WRITE);
}

// A version-2 WRITE reply has no before-values: our own stand in for
// them, or every write of ours would drop the file's cached data.
int nfs2_write_done(rpc_task* task, nfs_write_data* d)
{
	if (task->status >= 0)
		(void)nfs_attr_post_op_wcc(d->ino, &d->attrs);
	return 0;
}

// Version-2 writes are never unstable, so nothing is left to commit.
void nfs2_commit_setup(nfs_write_data*, rpc_call_message*) { BUG(); }

int nfs2_commit_done(rpc_task*, nfs_write_data*) { return 0; }

// Offsets on the wire are signed 32-bit: the largest offset stands for
// "to the end of the file".
int nfs2_lock_bounds_check(file_lock* fl)
{
	constexpr loff_t max32 = 0x7fffffff;
	if (fl->lock_start < 0 || fl->lock_start > max32)
		return -EINVAL;
	if (fl->lock_end == OFFSET_MAX)
		fl->lock_end = max32;
	else if (fl->lock_end > max32)
		return -EINVAL;
	if (fl->lock_start > fl->lock_end)
		return -EINVAL;
	return 0;
}

} // namespace

const nfs_protocol_ops nfs_v2_clientops = {
	.version = 2,
	.dentry_table = &nfs_dentry_operations,
	.dir_inode_ops = &nfs_dir_inode_operations,
	.file_inode_ops = &nfs_file_inode_operations,
	.get_root = nfs2_get_root,
	.getattr = nfs_proc_getattr<nfs2_version>,
	.setattr = nfs_proc_setattr<nfs2_version>,
	.lookup = nfs2_lookup,
	.access = nullptr,
	.readlink = nfs2_readlink,
	.create = nfs2_create,
	.remove = nfs2_remove,
	.remove_async_setup = nfs_proc_remove_async_setup<nfs2_version>,
	.remove_async_done = nfs2_remove_async_done,
	.rename = nfs2_rename,
	.link = nfs2_link,
	.symlink = nfs2_symlink,
	.mkdir = nfs2_mkdir,
	.rmdir = nfs2_rmdir,
	.readdir = nfs2_readdir,
	.mknod = nfs2_mknod,
	.statfs = nfs2_proc_statfs,
	.fsinfo = nfs2_fsinfo,
	.pathconf = nfs2_pathconf,
	.set_caps = nullptr,
	.decode_dir_entry = nfs2_decode_dirent,
	.lock = nfs_proc_lock,
	.lock_bounds_check = nfs2_lock_bounds_check,
	.read_setup = nfs_proc_read_setup<nfs2_version>,
	.read_done = nfs2_read_done,
	.write_setup = nfs2_write_setup,
	.write_done = nfs2_write_done,
	.commit_setup = nfs2_commit_setup,
	.commit_done = nfs2_commit_done,
	.acl_cache_clear = nullptr,
};
