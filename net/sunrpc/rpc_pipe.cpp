// rpc_pipefs: one shared superblock with the fixed service directories,
// the RPC clients' directories with their "info" files, and named pipes
// whose owners queue upcall messages for a user-space agent to read and
// answer by writing.  Every message ends in its owner's destroy callback,
// read or discarded with the reason.
#include <zuvex/sunrpc/rpc_pipe_fs.h>
#include <zuvex/sunrpc/clnt.h>
#include <zuvex/sunrpc/debug.h>
#include <zuvex/sunrpc/sched.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/fsnotify.h>
#include <zuvex/kernel.h>
#include <zuvex/mutex.h>
#include <zuvex/poll.h>
#include <zuvex/printk.h>
#include <zuvex/seq_file.h>
#include <zuvex/slab.h>
#include <zuvex/stat.h>
#include <zuvex/string.h>
#include <zuvex/tty.h>
#include <zuvex/uaccess.h>

namespace {

constexpr const char* RPC_PIPE_SOURCE = "net/sunrpc/rpc_pipe";

kmem_cache* rpc_inode_cachep;
vfsmount* rpc_mount;
int rpc_mount_count;

// Inode numbers of entries made after the fixed ones, unique within the
// (single) superblock.
atomic_t rpc_next_ino = { 100 };
unsigned long rpc_unique_ino() { return static_cast<unsigned long>(atomic_inc_return(&rpc_next_ino) - 1); }

// Names go as soon as nobody uses them.
int rpc_delete_dentry(dentry*) { return 1; }
const dentry_ops rpc_dentry_operations = { .drop_unused = rpc_delete_dentry };

inode* rpc_alloc_inode(superblock*)
{
	auto* ri = kmem_cache_alloc_obj<rpc_inode>(rpc_inode_cachep, GFP_KERNEL);
	if (!ri)
		return nullptr;
	ri->private_data = nullptr;
	ri->pipelen = 0;
	ri->nreaders = ri->nwriters = ri->nkern_readwriters = 0;
	ri->flags = 0;
	ri->ops = nullptr;
	return &ri->vfs_inode;
}

void rpc_destroy_inode(inode* ino) { kmem_cache_free(rpc_inode_cachep, RPC_I(ino)); }

void rpc_timeout_upcall_queue(work* w);

// Prepared once per object: the lists, wait queue, lock and work item stay
// in their initial state between uses.
void rpc_init_once(void* obj)
{
	auto* ri = static_cast<rpc_inode*>(obj);
	inode_init_once(&ri->vfs_inode);
	INIT_LIST_HEAD(unshared_addr(ri->pipe));
	INIT_LIST_HEAD(unshared_addr(ri->in_upcall));
	INIT_LIST_HEAD(unshared_addr(ri->in_downcall));
	init_waitqueue_head(&ri->waitq);
	INIT_DELAYED_WORK(&ri->queue_timeout, rpc_timeout_upcall_queue);
	spin_lock_init(&ri->lock);
}

const super_ops rpc_super_ops = {
	.inode_alloc = rpc_alloc_inode,
	.destroy_inode = rpc_destroy_inode,
	.statfs = simple_statfs,
};

// Hands every message of the list back to its owner with err.
void rpc_purge_list(list_head* head, void (*destroy_msg)(rpc_pipe_msg*), int err)
{
	while (!list_empty(head)) {
		rpc_pipe_msg* msg = container_of(head->next, &rpc_pipe_msg::list);
		list_del_init(&msg->list);
		msg->errno_ = err;
		destroy_msg(msg);
	}
}

void rpc_timeout_upcall_queue(work* w)
{
	rpc_inode* ri = container_of(container_of(w, &delayed_work::w), &rpc_inode::queue_timeout);
	list_head free_list;
	INIT_LIST_HEAD(&free_list);
	const rpc_pipe_ops* ops;
	{
		spin_guard g(&ri->lock);
		ops = ri->ops;
		if (ops && ri->nreaders == 0) {
			list_splice_init(&ri->pipe, &free_list);
			ri->pipelen = 0;
		}
	}
	if (ops)
		rpc_purge_list(&free_list, ops->destroy_msg, -ETIMEDOUT);
	wake_up(&ri->waitq);
}

// Shuts a pipe down: its messages go back with -EPIPE and it takes no more.
void rpc_close_pipes(inode* ino)
{
	rpc_inode* ri = RPC_I(ino);
	{
		mutex_guard g(&ino->i_mutex);
		const rpc_pipe_ops* ops = ri->ops;
		if (ops) {
			bool was_open = ri->nreaders || ri->nwriters;
			list_head free_list;
			INIT_LIST_HEAD(&free_list);
			{
				spin_guard sg(&ri->lock);
				ri->nreaders = 0;
				list_splice_init(&ri->in_upcall, &free_list);
				list_splice_init(&ri->pipe, &free_list);
				ri->pipelen = 0;
				ri->ops = nullptr;
			}
			rpc_purge_list(&free_list, ops->destroy_msg, -EPIPE);
			ri->nwriters = 0;
			if (was_open && ops->release_pipe)
				ops->release_pipe(ino);
			cancel_delayed_work_sync(&ri->queue_timeout);
		}
		ri->private_data = nullptr;
	}
	wake_up(&ri->waitq);
}

inode* pipe_inode(file* f) { return f->f_path.dentry->d_inode; }

int rpc_pipe_open(inode* ino, file* f)
{
	rpc_inode* ri = RPC_I(ino);
	mutex_guard g(&ino->i_mutex);
	if (!ri->ops)
		return -ENXIO;
	if (ri->nreaders == 0 && ri->nwriters == 0 && ri->ops->open_pipe) {
		int res = ri->ops->open_pipe(ino);
		if (res)
			return res;
	}
	f->private_data = nullptr;
	if (f->f_mode & FMODE_READ)
		ri->nreaders++;
	if (f->f_mode & FMODE_WRITE)
		ri->nwriters++;
	return 0;
}

int rpc_pipe_release(inode* ino, file* f)
{
	rpc_inode* ri = RPC_I(ino);
	mutex_guard g(&ino->i_mutex);
	const rpc_pipe_ops* ops = ri->ops;
	if (!ops)
		return 0;
	list_head free_list;
	INIT_LIST_HEAD(&free_list);
	if (auto* msg = static_cast<rpc_pipe_msg*>(f->private_data)) {
		f->private_data = nullptr;
		spin_guard sg(&ri->lock);
		list_move(&msg->list, &free_list);
	}
	if (f->f_mode & FMODE_WRITE)
		ri->nwriters--;
	if (f->f_mode & FMODE_READ) {
		spin_guard sg(&ri->lock);
		// The last reader gone: nobody will read what is queued.
		if (--ri->nreaders == 0) {
			list_splice_init(&ri->pipe, &free_list);
			ri->pipelen = 0;
		}
	}
	rpc_purge_list(&free_list, ops->destroy_msg, -EAGAIN);
	if (ri->nreaders == 0 && ri->nwriters == 0 && ops->release_pipe)
		ops->release_pipe(ino);
	return 0;
}

ssize_t rpc_pipe_read(file* f, user_ptr<char> buf, size_t len, loff_t*)
{
	inode* ino = pipe_inode(f);
	rpc_inode* ri = RPC_I(ino);
	mutex_guard g(&ino->i_mutex);
	if (!ri->ops)
		return -EPIPE;
	auto* msg = static_cast<rpc_pipe_msg*>(f->private_data);
	if (!msg) {
		spin_guard sg(&ri->lock);
		if (!list_empty(&ri->pipe)) {
			msg = container_of(ri->pipe.next, &rpc_pipe_msg::list);
			list_move(&msg->list, &ri->in_upcall);
			ri->pipelen -= static_cast<int>(msg->len);
			f->private_data = msg;
			msg->copied = 0;
		}
	}
	if (!msg)
		return 0;   // reads never block: agents poll
	ssize_t res = ri->ops->upcall(f, msg, buf, len);
	if (res < 0 || msg->len == msg->copied) {
		f->private_data = nullptr;
		{
			spin_guard sg(&ri->lock);
			list_del_init(&msg->list);
		}
		ri->ops->destroy_msg(msg);
	}
	return res;
}

ssize_t rpc_pipe_write(file* f, user_ptr<const char> buf, size_t len, loff_t*)
{
	inode* ino = pipe_inode(f);
	rpc_inode* ri = RPC_I(ino);
	mutex_guard g(&ino->i_mutex);
	if (!ri->ops)
		return -EPIPE;
	return ri->ops->downcall(f, buf, len);
}

[[gnu::regparm(2)]] unsigned rpc_pipe_poll(file* f, poll_hook* hook)
{
	rpc_inode* ri = RPC_I(pipe_inode(f));
	poll_wait(f, &ri->waitq, hook);
	unsigned mask = POLLOUT | POLLWRNORM;
	spin_guard sg(&ri->lock);
	if (!ri->ops)
		mask |= POLLERR | POLLHUP;
	if (f->private_data || !list_empty(&ri->pipe))
		mask |= POLLIN | POLLRDNORM;
	return mask;
}

int rpc_pipe_ioctl(inode* ino, file* f, unsigned cmd, unsigned long arg)
{
	rpc_inode* ri = RPC_I(ino);
	if (cmd != FIONREAD)
		return -EINVAL;
	int len;
	{
		spin_guard sg(&ri->lock);
		if (!ri->ops)
			return -EPIPE;
		len = ri->pipelen;
		if (auto* msg = static_cast<rpc_pipe_msg*>(f->private_data))
			len += static_cast<int>(msg->len - msg->copied);
	}
	return put_user(len, user_ptr<int>::from_addr(arg));
}

const file_ops rpc_pipe_fops = {
	.read = rpc_pipe_read,
	.write = rpc_pipe_write,
	.poll = rpc_pipe_poll,
	.ioctl = rpc_pipe_ioctl,
	.open = rpc_pipe_open,
	.release = rpc_pipe_release,
};

// The client's description, with a reference on the client while open.
int rpc_show_info(seq_stream* m, void*)
{
	auto* clnt = static_cast<rpc_client*>(m->owner_data);
	seq_printf(m, "RPC server: %s\n", clnt->server);
	seq_printf(m, "service: %s (%d) version %d\n", clnt->protname, static_cast<int>(clnt->prog),
		static_cast<int>(clnt->vers));
	const char* addr = rpc_peeraddr2str(clnt, RPC_DISPLAY_ADDR);
	const char* proto = rpc_peeraddr2str(clnt, RPC_DISPLAY_PROTO);
	const char* port = rpc_peeraddr2str(clnt, RPC_DISPLAY_PORT);
	seq_printf(m, "address: %s\n", addr ? addr : "");
	seq_printf(m, "protocol: %s\n", proto ? proto : "");
	seq_printf(m, "port: %s\n", port ? port : "");
	return 0;
}

// A reference unless the client is already going away (its count at 0).
bool rpc_client_get_unless_zero(rpc_client* clnt)
{
	for (int c = atomic_read(&clnt->refcount); c > 0;) {
		int seen = atomic_cmpxchg(&clnt->refcount, c, c + 1);
		if (seen == c)
			return true;
		c = seen;
	}
	return false;
}

int rpc_info_open(inode* ino, file* f)
{
	int ret = single_open(f, rpc_show_info, nullptr);
	if (ret)
		return ret;
	rpc_client* clnt;
	{
		// The client's removal clears the pointer under this lock
		// before the client is freed.
		mutex_guard g(&ino->i_mutex);
		clnt = static_cast<rpc_client*>(RPC_I(ino)->private_data);
		if (clnt && !rpc_client_get_unless_zero(clnt))
			clnt = nullptr;
	}
	if (!clnt) {
		single_release(ino, f);
		return -EINVAL;
	}
	static_cast<seq_stream*>(f->private_data)->owner_data = clnt;
	return 0;
}

int rpc_info_release(inode* ino, file* f)
{
	auto* clnt = static_cast<rpc_client*>(static_cast<seq_stream*>(f->private_data)->owner_data);
	if (clnt)
		rpc_release_client(clnt);
	return single_release(ino, f);
}

const file_ops rpc_info_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = rpc_info_open,
	.release = rpc_info_release,
};

struct rpc_filelist {
	const char* name;
	const file_ops* ops;
	u32 mode;
};

// The root's fixed directories; the table index is the inode number.
constexpr unsigned RPCAUTH_lockd = 2, RPCAUTH_nfsd4_cb = 7, RPCAUTH_RootEOF = 8;
const rpc_filelist files[RPCAUTH_RootEOF] = {
	{}, {},
	{ "lockd", nullptr, S_IFDIR | 0555 },
	{ "mount", nullptr, S_IFDIR | 0555 },
	{ "nfs", nullptr, S_IFDIR | 0555 },
	{ "portmap", nullptr, S_IFDIR | 0555 },
	{ "statd", nullptr, S_IFDIR | 0555 },
	{ "nfsd4_cb", nullptr, S_IFDIR | 0555 },
};
static_assert(RPCAUTH_nfsd4_cb + 1 == RPCAUTH_RootEOF);

// A client directory's contents.
constexpr unsigned RPCAUTH_info = 2, RPCAUTH_EOF = 3;
const rpc_filelist authfiles[RPCAUTH_EOF] = {
	{}, {},
	{ "info", &rpc_info_operations, S_IFREG | 0400 },
};

inode* rpc_get_inode(superblock* sb, u32 mode)
{
	inode* ino = new_inode(sb);
	if (!ino)
		return nullptr;
	ino->i_mode = mode;
	ino->i_uid = ino->i_gid = 0;
	ino->i_atime = ino->i_mtime = ino->i_ctime = current_fs_time(sb);
	if (S_ISDIR(mode)) {
		ino->i_fops = &simple_dir_operations;
		ino->i_ops = &simple_dir_inode_operations;
		ino->i_nlink++;   // "." counts
	}
	return ino;
}

// Makes entries [start, eof) of the table in parent.
int rpc_populate(dentry* parent, const rpc_filelist* table, unsigned start, unsigned eof, void* priv)
{
	inode* dir = parent->d_inode;
	mutex_guard g(&dir->i_mutex);
	for (unsigned i = start; i < eof; i++) {
		dentry* d = d_alloc_name(parent, table[i].name);
		if (!d)
			goto out_bad;
		d->d_op = &rpc_dentry_operations;
		{
			u32 mode = table[i].mode;
			inode* ino = rpc_get_inode(dir->i_sb, mode);
			if (!ino) {
				dput(d);
				goto out_bad;
			}
			ino->i_ino = i;
			if (table[i].ops)
				ino->i_fops = table[i].ops;
			if (priv)
				RPC_I(ino)->private_data = priv;
			d_add(d, ino);   // the allocation's reference pins it
			if (S_ISDIR(mode))
				dir->i_nlink++;
			fsnotify_create(dir, d);
		}
	}
	return 0;
out_bad:
	printk(KERN_WARNING "%s: %s failed to populate directory %s\n", RPC_PIPE_SOURCE, "rpc_populate",
		parent->d_name.name);
	return -ENOMEM;
}

// Removes the hashed children of parent whose inode numbers lie in
// [start, eof), ten at a time.
void rpc_depopulate(dentry* parent, unsigned start, unsigned eof)
{
	inode* dir = parent->d_inode;
	mutex_guard g(&dir->i_mutex);
	for (;;) {
		dentry* dvec[10];
		int n = 0;
		list_for_each(p, &parent->d_subdirs) {
			dentry* c = list_entry(p, &dentry::d_child);
			inode* ino = c->d_inode;
			if (!ino || d_unhashed(c) || ino->i_ino < start || ino->i_ino >= eof)
				continue;
			dvec[n++] = dget(c);
			if (n == 10)
				break;
		}
		if (!n)
			break;
		for (int i = 0; i < n; i++) {
			dentry* c = dvec[i];
			inode* ino = c->d_inode;
			{
				// An info file's client may be going: no open finds it now.
				mutex_guard cg(&ino->i_mutex);
				RPC_I(ino)->private_data = nullptr;
			}
			d_drop(c);
			int err = S_ISDIR(ino->i_mode) ? simple_rmdir(dir, c) : simple_unlink(dir, c);
			if (!err)
				d_delete(c);
			dput(c);
		}
	}
}

int rpc_fill_super(superblock* sb, void*, int)
{
	sb->s_blocksize = 4096;
	sb->s_blocksize_bits = 12;
	sb->s_magic = RPCAUTH_GSSMAGIC;
	sb->s_ops = &rpc_super_ops;
	sb->s_time_gran = 1;
	inode* ino = rpc_get_inode(sb, S_IFDIR | 0755);
	if (!ino)
		return -ENOMEM;
	ino->i_ino = 1;
	dentry* root = d_alloc_root(ino);
	if (!root) {
		iput(ino);
		return -ENOMEM;
	}
	if (rpc_populate(root, files, RPCAUTH_lockd, RPCAUTH_RootEOF, nullptr)) {
		d_genocide(root);
		dput(root);
		return -ENOMEM;
	}
	sb->s_root = root;
	return 0;
}

int rpc_get_sb(fs_type* type, unsigned flags, const char*, void* data, vfsmount* mnt)
{
	return get_sb_single(type, flags, data, rpc_fill_super, mnt);
}

fs_type rpc_pipe_fs_type = {
	.fs_name = "rpc_pipefs",
	.fs_flags = 0,
	.get_sb = rpc_get_sb,
	.kill_super = kill_litter_super,
	.fs_owner = nullptr,
	.fs_next = nullptr,
	.fs_instances = {},
};

// The parent of path's last component, with a reference, and that
// component; the mount pinned.  Each component is looked up under its
// directory's lock and must be a directory that exists.
int rpc_lookup_parent(const char* path, dentry** parent, const char** last)
{
	if (!*path)
		return -ENOENT;
	vfsmount* mnt = rpc_get_mount();
	if (IS_ERR(mnt)) {
		printk(KERN_WARNING "%s: %s failed to mount pseudofilesystem \n", RPC_PIPE_SOURCE, "rpc_lookup_parent");
		return static_cast<int>(PTR_ERR(mnt));
	}
	dentry* d = dget(mnt->mnt_root);
	const char* p = path;
	for (;;) {
		const char* slash = strchr(p, '/');
		if (!slash)
			break;
		dentry* next = nullptr;
		if (slash > p) {
			mutex_guard g(&d->d_inode->i_mutex);
			next = lookup_one_len(p, d, static_cast<int>(slash - p));
		} else {
			next = dget(d);   // an empty component
		}
		dput(d);
		if (IS_ERR(next) || !next->d_inode || !S_ISDIR(next->d_inode->i_mode)) {
			if (!IS_ERR(next))
				dput(next);
			printk(KERN_WARNING "%s: %s failed to find path %s\n", RPC_PIPE_SOURCE, "rpc_lookup_parent", path);
			rpc_put_mount();
			return -ENOENT;
		}
		d = next;
		p = slash + 1;
	}
	if (!*p) {
		dput(d);
		rpc_put_mount();
		return -ENOENT;
	}
	*parent = d;
	*last = p;
	return 0;
}

} // namespace

vfsmount* rpc_get_mount()
{
	int err = simple_pin_fs(&rpc_pipe_fs_type, &rpc_mount, &rpc_mount_count);
	if (err)
		return ERR_PTR<vfsmount>(err);
	return rpc_mount;
}

void rpc_put_mount() { simple_release_fs(&rpc_mount, &rpc_mount_count); }

dentry* rpc_mkdir(const char* path, rpc_client* clnt)
{
	dentry* parent;
	const char* name;
	int error = rpc_lookup_parent(path, &parent, &name);
	if (error)
		return ERR_PTR<dentry>(error);
	inode* dir = parent->d_inode;
	dentry* d;
	{
		mutex_guard g(&dir->i_mutex);
		d = lookup_one_len(name, parent, static_cast<int>(strlen(name)));
		if (IS_ERR(d)) {
			error = static_cast<int>(PTR_ERR(d));
			goto out;
		}
		if (d->d_inode) {
			dput(d);
			d = ERR_PTR<dentry>(-EEXIST);
			error = -EEXIST;
			goto out;
		}
		d->d_op = &rpc_dentry_operations;
		inode* ino = rpc_get_inode(dir->i_sb, S_IFDIR | 0555);
		if (!ino) {
			printk(KERN_WARNING "%s: %s failed to allocate inode for dentry %s\n", RPC_PIPE_SOURCE, "__rpc_mkdir",
				d->d_name.name);
			dput(d);
			d = ERR_PTR<dentry>(-ENOMEM);
			error = -ENOMEM;
			goto out;
		}
		ino->i_ino = rpc_unique_ino();
		d_instantiate(d, ino);   // the lookup's reference pins it
		dir->i_nlink++;
		fsnotify_create(dir, d);
		RPC_I(ino)->private_data = clnt;
		error = rpc_populate(d, authfiles, RPCAUTH_info, RPCAUTH_EOF, clnt);
		if (error) {
			rpc_depopulate(d, RPCAUTH_info, RPCAUTH_EOF);
			RPC_I(ino)->private_data = nullptr;
			if (!simple_rmdir(dir, d))
				d_delete(d);
			d = ERR_PTR<dentry>(error);
			goto out;
		}
		dget(d);   // the caller's
	}
out:
	if (error)
		printk(KERN_WARNING "%s: %s() failed to create directory %s (errno = %d)\n", RPC_PIPE_SOURCE, "rpc_mkdir",
			path, error);
	dput(parent);
	rpc_put_mount();
	return d;
}

int rpc_rmdir(dentry* d)
{
	dentry* parent = dget(d->d_parent);
	inode* dir = parent->d_inode;
	int error;
	{
		mutex_guard g(&dir->i_mutex);
		rpc_depopulate(d, RPCAUTH_info, RPCAUTH_EOF);
		{
			mutex_guard cg(&d->d_inode->i_mutex);
			RPC_I(d->d_inode)->private_data = nullptr;
		}
		error = simple_rmdir(dir, d);
		if (!error)
			d_delete(d);
		dput(d);   // the caller's
	}
	dput(parent);
	return error;
}

dentry* rpc_mkpipe(dentry* parent, const char* name, void* priv, const rpc_pipe_ops* ops, int flags)
{
	inode* dir = parent->d_inode;
	mutex_guard g(&dir->i_mutex);
	dentry* d = lookup_one_len(name, parent, static_cast<int>(strlen(name)));
	if (IS_ERR(d))
		return d;
	// The lookup's reference: kept by a new pipe, handed back for a shared one.
	dentry_ref held = dentry_ref::adopt(d);
	if (d->d_inode) {
		// The same owner asking again shares the pipe; anyone else is
		// refused.
		rpc_inode* ri = RPC_I(d->d_inode);
		if (ri->private_data != priv || ri->ops != ops || ri->flags != flags)
			return ERR_PTR<dentry>(-EBUSY);
		ri->nkern_readwriters++;
		return held.release();
	}
	d->d_op = &rpc_dentry_operations;
	inode* ino = rpc_get_inode(dir->i_sb, S_IFIFO | 0600);
	if (!ino) {
		printk(KERN_WARNING "%s: %s() failed to create pipe %s/%s (errno = %d)\n", RPC_PIPE_SOURCE, "rpc_mkpipe",
			parent->d_name.name, name, -ENOMEM);
		return ERR_PTR<dentry>(-ENOMEM);
	}
	ino->i_ino = rpc_unique_ino();
	ino->i_fops = &rpc_pipe_fops;
	rpc_inode* ri = RPC_I(ino);
	ri->private_data = priv;
	ri->flags = flags;
	ri->ops = ops;
	ri->nkern_readwriters = 1;
	d_instantiate(d, ino);
	fsnotify_create(dir, d);
	held.consumed(); // the new pipe keeps the lookup's reference
	return dget(d);
}

int rpc_unlink(dentry* d)
{
	dentry* parent = dget(d->d_parent);
	inode* dir = parent->d_inode;
	int error = 0;
	{
		mutex_guard g(&dir->i_mutex);
		if (--RPC_I(d->d_inode)->nkern_readwriters == 0) {
			rpc_close_pipes(d->d_inode);
			error = simple_unlink(dir, d);
			if (!error)
				d_delete(d);
		}
		dput(d);   // the caller's
	}
	dput(parent);
	return error;
}

int rpc_queue_upcall(inode* ino, rpc_pipe_msg* msg)
{
	rpc_inode* ri = RPC_I(ino);
	int res = -EPIPE;
	{
		spin_guard g(&ri->lock);
		if (ri->ops) {
			if (ri->nreaders) {
				list_add_tail(&msg->list, &ri->pipe);
				ri->pipelen += static_cast<int>(msg->len);
				res = 0;
			} else if (ri->flags & RPC_PIPE_WAIT_FOR_OPEN) {
				if (list_empty(&ri->pipe))
					queue_delayed_work(rpciod_workqueue, &ri->queue_timeout, RPC_UPCALL_TIMEOUT);
				list_add_tail(&msg->list, &ri->pipe);
				ri->pipelen += static_cast<int>(msg->len);
				res = 0;
			}
		}
	}
	wake_up(&ri->waitq);
	return res;
}

int register_rpc_pipefs()
{
	rpc_inode_cachep = kmem_cache_create("rpc_inode_cache", sizeof(rpc_inode), 0, 0, rpc_init_once);
	if (!rpc_inode_cachep)
		return -ENOMEM;
	int err = register_filesystem(&rpc_pipe_fs_type);
	if (err) {
		kmem_cache_destroy(rpc_inode_cachep);
		rpc_inode_cachep = nullptr;
		return err;
	}
	return 0;
}

void unregister_rpc_pipefs()
{
	int ignored = unregister_filesystem(&rpc_pipe_fs_type);
	(void)ignored;
	kmem_cache_destroy(rpc_inode_cachep);
	rpc_inode_cachep = nullptr;
}
