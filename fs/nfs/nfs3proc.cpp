// NFS version 3 procedures: the version's slots of nfs_protocol_ops, each
// one or more synchronous calls on the volume's RPC client.  A server that
// answers "try later" (JUKEBOX) is asked again after 5 s, until a fatal
// signal; the weak-cache-consistency data of each reply is merged into the
// inodes it describes.
#include "internal.h"
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/mm.h>
#include <zuvex/sched.h>
#include <zuvex/signal.h>
#include <zuvex/slab.h>
#include <zuvex/stat.h>
#include <zuvex/string.h>
#include <zuvex/sunrpc/auth.h>

namespace {

// In milliseconds, as both users need it: nfs3_call_sync passes it straight to
// msleep_interruptible, and nfs3_async_jukebox converts it to jiffies first.
constexpr unsigned NFS_JUKEBOX_RETRY_TIME = 5000;

// Used where a message is filled in by hand: by ACCESS and READDIR, which must carry the caller's
// credential, and by the setup hooks of asynchronous tasks. The other procedures go through call
// below, which takes no credential.
constexpr auto proc = nfs_proc_entry<nfs3_version>;
constexpr auto call = nfs_proc_call<nfs3_version>;

// Takes a bare rpc_client instead of the nfs_server, so that nfs_get_root_on_either can be handed
// it as a callback and supply the client itself.
int do_proc_get_root(rpc_client* clnt, nfs_file_handle* fh, nfs_fsinfo* info)
{
	nfs_trace(NFSDBG_PROC, "%s: call  fsinfo\n", "do_proc_get_root");
	nfs_attr_reset(info->attrs);
	int status = call(clnt, NFS3PROC_FSINFO, fh, info);
	nfs_trace(NFSDBG_PROC, "%s: reply fsinfo: %d\n", "do_proc_get_root", status);
	// Attributes are optional in version-3 replies, so a good FSINFO may still lack them. The
	// present bits decide, not the status: GETATTR also runs after an FSINFO that failed without
	// attributes, and its status is then the one returned.
	if (!(info->attrs->present & NFS_ATTR_FATTR)) {
		status = call(clnt, NFS3PROC_GETATTR, fh, info->attrs);
		nfs_trace(NFSDBG_PROC, "%s: reply getattr: %d\n", "do_proc_get_root", status);
	}
	return status;
}

int nfs3_get_root(nfs_server* server, nfs_file_handle* fh, nfs_fsinfo* info)
{
	return nfs_get_root_on_either(server, fh, info, do_proc_get_root);
}

// Fills fh and attrs for the caller. The reset of attrs is what makes the later test of its
// present bits meaningful, since stale bits would hide a reply without attributes.
int nfs3_lookup(inode* dir, const hashed_name* name, nfs_file_handle* fh, nfs_attributes* attrs)
{
	nfs_trace(NFSDBG_PROC, "NFS call  lookup %.*s\n", static_cast<int>(name->len), name->name);
	nfs_attributes dir_attrs;
	nfs_attr_reset(&dir_attrs);
	nfs_attr_reset(attrs);
	nfs_diropargs args = { NFS_FH(dir), name->name, name->len };
	nfs_diropres res = { fh, attrs, &dir_attrs };
	int status = call(NFS_CLIENT(dir), NFS3PROC_LOOKUP, &args, &res);
	// Done before the status is looked at, because a version-3 LOOKUP reply can carry the
	// directory's attributes even when the name was not found.
	nfs_attr_refresh(dir, &dir_attrs);
	// The handle is known but its attributes were left out, so they are fetched separately. If
	// that GETATTR fails, the whole lookup fails.
	if (status >= 0 && !(attrs->present & NFS_ATTR_FATTR))
		status = call(NFS_CLIENT(dir), NFS3PROC_GETATTR, fh, attrs);
	nfs_trace(NFSDBG_PROC, "NFS reply lookup: %d\n", status);
	return status;
}

// mask is both input and output: the MAY_ bits wanted go in, and the bits the server granted come
// out. On any nonzero status it keeps the wanted bits, so callers must check the status before
// reading it.
int nfs3_access(inode* ino, rpc_cred* cred, unsigned* mask)
{
	unsigned want = *mask;
	u32 access = 0;
	if (want & MAY_READ)
		access |= NFS3_ACCESS_READ;
	// The wire bits depend on the file type: execute on a directory means searching it, hence
	// LOOKUP, and DELETE concerns entries, so it is asked for directories only.
	if (S_ISDIR(ino->i_mode)) {
		if (want & MAY_WRITE)
			access |= NFS3_ACCESS_MODIFY | NFS3_ACCESS_EXTEND | NFS3_ACCESS_DELETE;
		if (want & MAY_EXEC)
			access |= NFS3_ACCESS_LOOKUP;
	} else {
		if (want & MAY_WRITE)
			access |= NFS3_ACCESS_MODIFY | NFS3_ACCESS_EXTEND;
		if (want & MAY_EXEC)
			access |= NFS3_ACCESS_EXECUTE;
	}
	nfs_attributes attrs;
	nfs_attr_reset(&attrs);
	nfs_accessargs args = { NFS_FH(ino), access };
	nfs_accessres res = { &attrs, 0 };
	nfs_trace(NFSDBG_PROC, "NFS call  access\n");
	rpc_call_message msg = { proc(NFS3PROC_ACCESS), &args, &res, cred };
	int status = nfs3_call_sync(NFS_CLIENT(ino), &msg, 0);
	nfs_attr_refresh(ino, &attrs);
	if (status == 0) {
		unsigned got = 0;
		if (res.access & NFS3_ACCESS_READ)
			got |= MAY_READ;
		// One granted bit of the group is enough. Example: MAY_READ and MAY_WRITE on a file ask
		// for READ, MODIFY and EXTEND; an answer of READ and EXTEND still gives both MAY_ bits
		// back.
		if (res.access & (NFS3_ACCESS_MODIFY | NFS3_ACCESS_EXTEND | NFS3_ACCESS_DELETE))
			got |= MAY_WRITE;
		if (res.access & (NFS3_ACCESS_LOOKUP | NFS3_ACCESS_EXECUTE))
			got |= MAY_EXEC;
		*mask = got;
	}
	nfs_trace(NFSDBG_PROC, "NFS reply access: %d\n", status);
	return status;
}

// The text lands in the page at base, and len is the room there including the terminating zero, so
// a link of len bytes or more is refused with -ENAMETOOLONG. The caller must keep base + len
// inside the page.
int nfs3_readlink(inode* ino, page* p, unsigned base, unsigned len)
{
	nfs_attributes attrs;
	nfs_attr_reset(&attrs);
	nfs_readlinkres res = { &attrs, static_cast<char*>(page_address(p)) + base, len };
	nfs_trace(NFSDBG_PROC, "NFS call  readlink\n");
	int status = call(NFS_CLIENT(ino), NFS3PROC_READLINK, NFS_FH(ino), &res);
	nfs_attr_refresh(ino, &attrs);
	nfs_trace(NFSDBG_PROC, "NFS reply readlink: %d\n", status);
	return status;
}

// The records of one CREATE, MKDIR, SYMLINK or MKNOD.
struct create_call {
	nfs_file_handle fh;
	nfs_attributes attrs, dir_attrs;
	// Points at the three records above, so a create_call must stay where it was allocated; a copy
	// would still point into the old one.
	nfs_diropres res;
};

// Returns an empty owner when memory runs out, which each caller turns into -ENOMEM. Otherwise the
// record is freed when the owner goes out of scope, on every return path.
kmalloc_owner<create_call> create_call_alloc()
{
	kmalloc_owner<create_call> c{ kzalloc_obj<create_call>(GFP_KERNEL) };
	if (!c)
		return c;
	nfs_attr_reset(&c->attrs);
	nfs_attr_reset(&c->dir_attrs);
	c->res = { &c->fh, &c->attrs, &c->dir_attrs };
	return c;
}

// The shared step of the creating calls. args must be the argument record that procedure n
// encodes, as the void pointer gives no type check.
int do_create(inode* dir, dentry* d, create_call* c, nfs3_proc n, void* args)
{
	int status = call(NFS_CLIENT(dir), n, args, &c->res);
	// Applied on failure too, as the reply may describe the directory either way. Only a
	// successful call goes on to bind the dentry, and a failure to bind becomes the result.
	nfs_attr_post_op(dir, &c->dir_attrs);
	if (status == 0)
		status = nfs_dentry_bind(d, &c->fh, &c->attrs);
	return status;
}

int nfs3_create(inode* dir, dentry* d, inode_attr_change* change, int open_flags)
{
	nfs_trace(NFSDBG_PROC, "NFS call  create %s\n", d->d_name.name);
	auto c = create_call_alloc();
	if (!c)
		return -ENOMEM;
	// Changes the caller's record in place, before any attempt is sent: mode 0666 under umask 022
	// becomes 0644.
	change->new_mode &= ~nfs_current_umask();
	nfs_createargs args = { NFS_FH(dir), d->d_name.name, d->d_name.len, change, NFS3_CREATE_UNCHECKED, { 0, 0 } };
	if (open_flags & O_EXCL) {
		args.createmode = NFS3_CREATE_EXCLUSIVE;
		// The verifier lets the server tell a repeat of this same request from another client's
		// create of the same name. It is chosen once, outside the loop, so that it stays the same
		// for the whole call.
		args.verifier[0] = static_cast<u32>(jiffies);
		args.verifier[1] = static_cast<u32>(current->pid_nr);
	}
	int status;
	for (;;) {
		status = do_create(dir, d, c.get(), NFS3PROC_CREATE, &args);
		// Only -ENOTSUPP leads to another attempt, and UNCHECKED is the last mode there is, so the
		// loop makes at most three attempts.
		if (status != -ENOTSUPP || args.createmode == NFS3_CREATE_UNCHECKED)
			break;
		// An O_EXCL open steps from EXCLUSIVE to GUARDED to UNCHECKED. Without O_EXCL the mode
		// starts at UNCHECKED and the loop ends after one pass.
		args.createmode = args.createmode == NFS3_CREATE_EXCLUSIVE ? NFS3_CREATE_GUARDED : NFS3_CREATE_UNCHECKED;
		// The failed attempt may have filled these records; the next reply must start from empty
		// ones.
		nfs_attr_reset(&c->attrs);
		nfs_attr_reset(&c->dir_attrs);
	}
	if (status == 0 && args.createmode == NFS3_CREATE_EXCLUSIVE && d->d_inode) {
		// The verifier took the place of the attributes: set them now.
		nfs_trace(NFSDBG_PROC, "NFS call  setattr (post-create)\n");
		// A server may keep the verifier in the file's time fields, so both times must be set even
		// if the caller did not ask. Times given explicitly are kept; otherwise the bit without
		// _SET asks for the current time.
		if (!(change->valid & CHG_ATIME_SET))
			change->valid |= CHG_ATIME;
		if (!(change->valid & CHG_MTIME_SET))
			change->valid |= CHG_MTIME;
		nfs_attr_reset(&c->attrs);
		nfs_sattrargs sargs = { NFS_FH(d->d_inode), change };
		status = call(NFS_CLIENT(dir), NFS3PROC_SETATTR, &sargs, &c->attrs);
		nfs_attr_post_op(d->d_inode, &c->attrs);
		nfs_trace(NFSDBG_PROC, "NFS reply setattr (post-create): %d\n", status);
	}
	nfs_trace(NFSDBG_PROC, "NFS reply create: %d\n", status);
	return status;
}

// REMOVE or RMDIR of a name: the directory's attributes come back with it.
int remove_name(const char* what, inode* dir, const hashed_name* name, nfs3_proc n)
{
	nfs_trace(NFSDBG_PROC, "NFS call  %s %.*s\n", what, static_cast<int>(name->len), name->name);
	nfs_attributes dir_attrs;
	nfs_attr_reset(&dir_attrs);
	nfs_diropargs args = { NFS_FH(dir), name->name, name->len };
	int status = call(NFS_CLIENT(dir), n, &args, &dir_attrs);
	nfs_attr_post_op(dir, &dir_attrs);
	nfs_trace(NFSDBG_PROC, "NFS reply %s: %d\n", what, status);
	return status;
}

int nfs3_remove(inode* dir, const hashed_name* name) { return remove_name("remove", dir, name, NFS3PROC_REMOVE); }

// Both directories come back in one reply, each with its own record. For a rename inside one
// directory the two records are applied to the same inode, one after the other.
int nfs3_rename(inode* old_dir, const hashed_name* old_name, inode* new_dir, const hashed_name* new_name)
{
	nfs_trace(NFSDBG_PROC, "NFS call  rename %s -> %s\n", old_name->name, new_name->name);
	nfs_attributes from, to;
	nfs_attr_reset(&from);
	nfs_attr_reset(&to);
	nfs_renameargs args = { NFS_FH(old_dir), old_name->name, old_name->len, NFS_FH(new_dir), new_name->name,
		new_name->len };
	nfs_renameres res = { &from, &to };
	int status = call(NFS_CLIENT(old_dir), NFS3PROC_RENAME, &args, &res);
	nfs_attr_post_op(old_dir, &from);
	nfs_attr_post_op(new_dir, &to);
	nfs_trace(NFSDBG_PROC, "NFS reply rename: %d\n", status);
	return status;
}

// The reply describes two inodes: the directory that gained a name and the file whose link count
// changed.
int nfs3_link(inode* ino, inode* dir, const hashed_name* name)
{
	nfs_trace(NFSDBG_PROC, "NFS call  link %s\n", name->name);
	nfs_attributes attrs, dir_attrs;
	nfs_attr_reset(&attrs);
	nfs_attr_reset(&dir_attrs);
	nfs_linkargs args = { NFS_FH(ino), NFS_FH(dir), name->name, name->len };
	nfs_linkres res = { &attrs, &dir_attrs };
	int status = call(NFS_CLIENT(ino), NFS3PROC_LINK, &args, &res);
	nfs_attr_post_op(dir, &dir_attrs);
	nfs_attr_post_op(ino, &attrs);
	nfs_trace(NFSDBG_PROC, "NFS reply link: %d\n", status);
	return status;
}

int nfs3_symlink(inode* dir, dentry* d, page* p, unsigned len, inode_attr_change* change)
{
	// A target of exactly NFS3_MAXPATHLEN bytes is still accepted. The test comes first, so a
	// longer one costs neither memory nor a call.
	if (len > NFS3_MAXPATHLEN)
		return -ENAMETOOLONG;
	nfs_trace(NFSDBG_PROC, "NFS call  symlink %s\n", d->d_name.name);
	auto c = create_call_alloc();
	if (!c)
		return -ENOMEM;
	nfs_symlinkargs args = { NFS_FH(dir), d->d_name.name, d->d_name.len, static_cast<const char*>(page_address(p)),
		len, change };
	int status = do_create(dir, d, c.get(), NFS3PROC_SYMLINK, &args);
	nfs_trace(NFSDBG_PROC, "NFS reply symlink: %d\n", status);
	return status;
}

// nfs_create_named is given this version's allocator and call step, so the reply is handled by
// do_create here as well.
int nfs3_mkdir(inode* dir, dentry* d, inode_attr_change* change)
{
	return nfs_create_named("mkdir", dir, d, change, create_call_alloc, do_create, NFS3PROC_MKDIR);
}

int nfs3_rmdir(inode* dir, const hashed_name* name) { return remove_name("rmdir", dir, name, NFS3PROC_RMDIR); }

int nfs3_readdir(dentry* d, rpc_cred* cred, u64 cookie, page* p, unsigned count, int plus)
{
	inode* dir = d->d_inode;
	nfs_inode* nfsi = NFS_I(dir);
	nfs_attributes dir_attrs;
	nfs_attr_reset(&dir_attrs);
	// The verifier kept in the inode is used for the request and is also the result record's place
	// for the server's answer, so the cookie and the verifier of successive calls belong together.
	nfs_readdirargs args = { NFS_FH(dir), cookie, nfsi->readdir_verifier, count, plus };
	nfs_readdirres res = { &dir_attrs, nfsi->readdir_verifier, static_cast<u8*>(page_address(p)), XDR_PAGE_SIZE,
		plus };
	nfs_trace(NFSDBG_PROC, "NFS call  readdir%s %d\n", plus ? "plus" : "", static_cast<unsigned>(cookie));
	// plus selects the procedure and is also passed in both records; the three must agree, as the
	// two replies have different entry layouts.
	rpc_call_message msg = { proc(plus ? NFS3PROC_READDIRPLUS : NFS3PROC_READDIR), &args, &res, cred };
	int status = nfs3_call_sync(NFS_CLIENT(dir), &msg, 0);
	nfs_inode_atime_stale(dir);
	nfs_attr_refresh(dir, &dir_attrs);
	nfs_trace(NFSDBG_PROC, "NFS reply readdir: %d\n", status);
	return status;
}

// Only FIFOs, devices and sockets can be made here; any other type gives -EINVAL before anything
// is allocated or sent.
int nfs3_mknod(inode* dir, dentry* d, inode_attr_change* change, u32 rdev)
{
	u32 type;
	// The numbers are the protocol's own file types (ftype3 of RFC 1813), which differ from the
	// S_IFMT values.
	switch (change->new_mode & S_IFMT) {
	case S_IFIFO:
		type = 7;
		break;
	case S_IFCHR:
		type = 4;
		break;
	case S_IFBLK:
		type = 3;
		break;
	case S_IFSOCK:
		type = 6;
		break;
	default:
		return -EINVAL;
	}
	// rdev holds the major number above bit 20 and the minor in the low 20 bits: 0x800001 prints
	// as 8:1.
	nfs_trace(NFSDBG_PROC, "NFS call  mknod %s %u:%u\n", d->d_name.name, rdev >> 20, rdev & 0xfffff);
	auto c = create_call_alloc();
	if (!c)
		return -ENOMEM;
	change->new_mode &= ~nfs_current_umask();
	nfs_mknodargs args = { NFS_FH(dir), d->d_name.name, d->d_name.len, type, change, rdev };
	int status = do_create(dir, d, c.get(), NFS3PROC_MKNOD, &args);
	nfs_trace(NFSDBG_PROC, "NFS reply mknod: %d\n", status);
	return status;
}

int nfs3_statfs(nfs_server* server, nfs_file_handle* fh, nfs_fsstat* stat)
{
	nfs_trace(NFSDBG_PROC, "NFS call  fsstat\n");
	nfs_attr_reset(stat->attrs);
	int status = call(server->rpc, NFS3PROC_FSSTAT, fh, stat);
	nfs_trace(NFSDBG_PROC, "NFS reply statfs: %d\n", status);
	return status;
}

int nfs3_fsinfo(nfs_server* server, nfs_file_handle* fh, nfs_fsinfo* info)
{
	nfs_trace(NFSDBG_PROC, "NFS call  fsinfo\n");
	nfs_attr_reset(info->attrs);
	int status = call(server->rpc, NFS3PROC_FSINFO, fh, info);
	// Any failure on the volume's own client is tried once more on the client shared through
	// server->client, unless both are the same. The attributes are reset again so that nothing of
	// the first reply is left.
	if (status && server->client->rpc_handle != server->rpc) {
		nfs_attr_reset(info->attrs);
		status = call(server->client->rpc_handle, NFS3PROC_FSINFO, fh, info);
	}
	nfs_trace(NFSDBG_PROC, "NFS reply fsinfo: %d\n", status);
	return status;
}

int nfs3_pathconf(nfs_server* server, nfs_file_handle* fh, nfs_pathconf* info)
{
	nfs_trace(NFSDBG_PROC, "NFS call  pathconf\n");
	nfs_attr_reset(info->attrs);
	int status = call(server->rpc, NFS3PROC_PATHCONF, fh, info);
	nfs_trace(NFSDBG_PROC, "NFS reply pathconf: %d\n", status);
	return status;
}

// File data: asynchronous calls whose "try later" answer is retried by the
// task itself after 5 s.
bool nfs3_async_jukebox(rpc_task* task, inode* ino)
{
	if (task->status != -EJUKEBOX)
		return false;
	nfs_inc_stats(ino, NFSIOS_DELAY);
	// The old error must be cleared before the restart, or the new run would begin with -EJUKEBOX
	// as its status.
	task->status = 0;
	rpc_restart_call(task);
	rpc_delay(task, msecs_to_jiffies(NFS_JUKEBOX_RETRY_TIME));
	return true;
}

// The reply's directory attributes are in the message's result record.
int nfs3_remove_async_done(rpc_task* task, inode* dir)
{
	if (nfs3_async_jukebox(task, dir))
		return 0;
	nfs_attr_post_op(dir, static_cast<nfs_attributes*>(task->msg.resp));
	return 1;
}

// -EAGAIN tells the caller that the read was restarted and its data is not there yet.
int nfs3_read_done(rpc_task* task, nfs_read_data* d)
{
	if (nfs3_async_jukebox(task, d->ino))
		return -EAGAIN;
	(void)nfs_attr_refresh(d->ino, &d->attrs);
	return 0;
}

void nfs3_write_setup(nfs_write_data*, rpc_call_message* msg) { msg->procedure = proc(NFS3PROC_WRITE); }

// A server may leave out the before-values of a WRITE: then ours stand in.
int nfs3_write_done(rpc_task* task, nfs_write_data* d)
{
	if (nfs3_async_jukebox(task, d->ino))
		return -EAGAIN;
	// A failed WRITE leaves the inode's attributes alone; status is negative only for errors.
	if (task->status >= 0)
		(void)nfs_attr_post_op_wcc(d->ino, &d->attrs);
	return 0;
}

int nfs3_commit_done(rpc_task* task, nfs_write_data* d)
{
	if (nfs3_async_jukebox(task, d->ino))
		return -EAGAIN;
	(void)nfs_attr_refresh(d->ino, &d->attrs);
	return 0;
}

// Version 3 keeps no ACLs of its own here: nothing to drop.
void nfs3_acl_cache_clear(inode*) {}

void nfs3_commit_setup(nfs_write_data*, rpc_call_message* msg) { msg->procedure = proc(NFS3PROC_COMMIT); }

} // namespace

// Repeats the same message without limit while the answer is -EJUKEBOX; every other status goes
// straight back. msg and its records must therefore stay valid and reusable for the whole wait.
int nfs3_call_sync(rpc_client* clnt, const rpc_call_message* msg, u16 flags)
{
	for (;;) {
		int status = rpc_call_sync(clnt, msg, flags);
		if (status != -EJUKEBOX)
			return status;
		(void)msleep_interruptible(NFS_JUKEBOX_RETRY_TIME);
		// Any signal may cut the sleep short, but only a fatal one ends the loop; after others the
		// server is simply asked again.
		if (fatal_signal_pending(current))
			return -ERESTARTSYS;
	}
}

// Slots with an <nfs3_version> argument are bodies shared between versions. set_caps is null, so
// it must be tested before it is called.
const nfs_protocol_ops nfs_v3_clientops = {
	.version = 3,
	.dentry_table = &nfs_dentry_operations,
	.dir_inode_ops = &nfs_dir_inode_operations,
	.file_inode_ops = &nfs_file_inode_operations,
	.get_root = nfs3_get_root,
	.getattr = nfs_proc_getattr<nfs3_version>,
	.setattr = nfs_proc_setattr<nfs3_version>,
	.lookup = nfs3_lookup,
	.access = nfs3_access,
	.readlink = nfs3_readlink,
	.create = nfs3_create,
	.remove = nfs3_remove,
	.remove_async_setup = nfs_proc_remove_async_setup<nfs3_version>,
	.remove_async_done = nfs3_remove_async_done,
	.rename = nfs3_rename,
	.link = nfs3_link,
	.symlink = nfs3_symlink,
	.mkdir = nfs3_mkdir,
	.rmdir = nfs3_rmdir,
	.readdir = nfs3_readdir,
	.mknod = nfs3_mknod,
	.statfs = nfs3_statfs,
	.fsinfo = nfs3_fsinfo,
	.pathconf = nfs3_pathconf,
	.set_caps = nullptr,
	.decode_dir_entry = nfs3_decode_dirent,
	.lock = nfs_proc_lock,
	.read_setup = nfs_proc_read_setup<nfs3_version>,
	.read_done = nfs3_read_done,
	.write_setup = nfs3_write_setup,
	.write_done = nfs3_write_done,
	.commit_setup = nfs3_commit_setup,
	.commit_done = nfs3_commit_done,
	.acl_cache_clear = nfs3_acl_cache_clear,
};
