// RPC client handles: creation with the transport, authenticator and
// pipe-filesystem directory, clones, shutdown and release, and the call
// interfaces.
#include <zuvex/sunrpc/clnt.h>
#include <zuvex/sunrpc/auth.h>
#include <zuvex/sunrpc/debug.h>
#include <zuvex/sunrpc/rpc_pipe_fs.h>
#include <zuvex/sunrpc/stats.h>
#include <zuvex/errno.h>
#include <zuvex/err.h>
#include <zuvex/bug.h>
#include <zuvex/kernel.h>
#include <zuvex/net/in.h>
#include <zuvex/net/socket.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/utsname.h>
#include <zuvex/wait.h>

list_head all_clients = { &all_clients, &all_clients };
spinlock_t rpc_client_lock;

namespace {

waitqueue_head destroy_wait;
bool destroy_wait_ready;

waitqueue_head* client_destroy_wait()
{
	if (!destroy_wait_ready) {
		init_waitqueue_head(&destroy_wait);
		destroy_wait_ready = true;
	}
	return &destroy_wait;
}

int rpcproc_encode_null(rpc_request_slot*, xdr_word*, void*) { return 0; }
int rpcproc_decode_null(rpc_request_slot*, xdr_word*, void*) { return 0; }

void rpc_default_callback(rpc_task*, void*) {}

void rpc_register_client(rpc_client* clnt)
{
	spin_guard g(&rpc_client_lock);
	list_add(&clnt->clients_link, &all_clients);
}

void rpc_unregister_client(rpc_client* clnt)
{
	spin_guard g(&rpc_client_lock);
	list_del(&clnt->clients_link);
}

atomic_t rpc_clntid;

// The client's directory "<dir>/clnt<n>" in the pipe filesystem (none
// without a directory name); a number in use is skipped.
int rpc_client_make_dir(rpc_client* clnt, const char* dir_name)
{
	clnt->pipefs_mount = ERR_PTR<vfsmount>(-ENOENT);
	clnt->dentry = ERR_PTR<struct dentry>(-ENOENT);
	if (!dir_name)
		return 0;
	vfsmount* mnt = rpc_get_mount();
	if (IS_ERR(mnt))
		return static_cast<int>(PTR_ERR(mnt));
	for (;;) {
		unsigned n = static_cast<unsigned>(atomic_inc_return(&rpc_clntid) - 1);
		snprintf(clnt->pathname, sizeof(clnt->pathname), "%s/clnt%x", dir_name, n);
		dentry* d = rpc_mkdir(clnt->pathname, clnt);
		if (!IS_ERR(d)) {
			clnt->pipefs_mount = mnt;
			clnt->dentry = d;
			return 0;
		}
		int error = static_cast<int>(PTR_ERR(d));
		if (error != -EEXIST) {
			printk(KERN_INFO "RPC: Couldn't create pipefs entry %s, error %d\n", clnt->pathname, error);
			rpc_put_mount();
			return error;
		}
	}
}

void rpc_client_remove_dir(rpc_client* clnt)
{
	if (!IS_ERR(clnt->dentry)) {
		int ignored = rpc_rmdir(clnt->dentry);
		(void)ignored;
		clnt->dentry = ERR_PTR<struct dentry>(-ENOENT);
	}
	if (!IS_ERR(clnt->pipefs_mount)) {
		rpc_put_mount();
		clnt->pipefs_mount = ERR_PTR<vfsmount>(-ENOENT);
	}
}

void rpc_set_nodename(rpc_client* clnt)
{
	const char* name = utsname()->nodename;
	size_t len = strlen(name);
	if (len > RPC_NODENAME_LEN)
		len = RPC_NODENAME_LEN;
	memcpy(clnt->nodename, name, len);
	clnt->nodelen = static_cast<int>(len);
}

void rpc_free_client(rpc_client* clnt)
{
	rpc_trace(RPCDBG_CALL, "RPC:       destroying %s client for %s\n", clnt->protname, clnt->server);
	if (clnt->parent != clnt)
		rpc_release_client(clnt->parent);
	else if (clnt->server != clnt->inline_name)
		kfree(clnt->server);
	rpc_unregister_client(clnt);
	rpc_free_iostats(clnt->metrics);
	kfree(clnt->principal);
	xprt_drop(clnt->xprt);
	rpciod_unhold();
	kfree(clnt);
}

int rpc_ping(rpc_client* clnt, u16 flags)
{
	rpc_call_message msg = { &rpcproc_null, nullptr, nullptr, nullptr };
	msg.cred = get_rpccred(&null_cred);
	int err = rpc_call_sync(clnt, &msg, flags | RPC_TASK_SOFT);
	put_rpccred(msg.cred);
	return err;
}

rpc_client* rpc_new_client(const rpc_client_args* args, rpc_xprt* xprt)
{
	const rpc_program_entry* program = args->program;
	const char* servername = args->servername;
	size_t len = strlen(servername);
	if (len > RPC_MAXNETNAMELEN)
		return ERR_PTR<rpc_client>(-EINVAL);
	rpc_trace(RPCDBG_CALL, "RPC:       creating %s client for %s (xprt %pt)\n", program->name, servername,
		xprt);
	int err = rpciod_hold();
	if (err)
		return ERR_PTR<rpc_client>(err);
	err = -EINVAL;
	const rpc_version_entry* version = args->version < program->nrvers ? program->version[args->version] : nullptr;
	if (!version) {
		rpciod_unhold();
		return ERR_PTR<rpc_client>(-EINVAL);
	}
	auto* clnt = kzalloc_obj<rpc_client>(GFP_KERNEL);
	if (!clnt) {
		rpciod_unhold();
		return ERR_PTR<rpc_client>(-ENOMEM);
	}
	clnt->parent = clnt;
	clnt->server = clnt->inline_name;
	if (len + 1 > sizeof(clnt->inline_name)) {
		char* buf = static_cast<char*>(kmalloc(len + 1, GFP_KERNEL));
		if (buf)
			clnt->server = buf;
		else
			len = sizeof(clnt->inline_name) - 1;
	}
	strlcpy(clnt->server, servername, len + 1);
	clnt->xprt = xprt;
	clnt->procinfo = version->procs;
	clnt->maxproc = version->nrprocs;
	clnt->protname = program->name;
	clnt->prog = args->prognumber ? args->prognumber : program->number;
	clnt->vers = version->number;
	clnt->stats = program->stats;
	clnt->program = program;
	spin_lock_init(&clnt->lock);
	INIT_LIST_HEAD(unshared_addr(clnt->tasks));
	INIT_LIST_HEAD(unshared_addr(clnt->clients_link));
	atomic_set(&clnt->refcount, 1);
	clnt->pipefs_mount = ERR_PTR<vfsmount>(-ENOENT);
	clnt->dentry = ERR_PTR<struct dentry>(-ENOENT);
	clnt->metrics = rpc_alloc_iostats(clnt);
	if (!clnt->metrics) {
		err = -ENOMEM;
		goto out_no_stats;
	}
	if (!xprt_bound(xprt))
		clnt->autobind = 1;
	clnt->timeout = xprt->timeout;
	if (args->timeout) {
		clnt->timeout_default = *args->timeout;
		clnt->timeout = &clnt->timeout_default;
	}
	clnt->rtt = &clnt->rtt_default;
	rpc_init_rtt(&clnt->rtt_default, clnt->timeout->initval);
	if (args->client_name) {
		clnt->principal = kstrdup(args->client_name, GFP_KERNEL);
		if (!clnt->principal) {
			err = -ENOMEM;
			goto out_no_principal;
		}
	}
	err = rpc_client_make_dir(clnt, program->pipe_dir_name);
	if (err)
		goto out_no_path;
	{
		rpc_auth* auth = rpcauth_create(args->authflavor, clnt);
		if (IS_ERR(auth)) {
			printk(KERN_INFO "RPC: Couldn't create auth handle (flavor %u)\n", args->authflavor);
			err = static_cast<int>(PTR_ERR(auth));
			goto out_no_auth;
		}
	}
	rpc_set_nodename(clnt);
	rpc_register_client(clnt);
	return clnt;

out_no_auth:
	rpc_client_remove_dir(clnt);
out_no_path:
	kfree(clnt->principal);
out_no_principal:
	rpc_free_iostats(clnt->metrics);
out_no_stats:
	if (clnt->server != clnt->inline_name)
		kfree(clnt->server);
	kfree(clnt);
	rpciod_unhold();
	return ERR_PTR<rpc_client>(err);
}

} // namespace

rpc_procedure_entry rpcproc_null = { 0, rpcproc_encode_null, rpcproc_decode_null, 0, 0, 0, 0, 0, nullptr };

const rpc_task_callbacks rpc_default_ops = { nullptr, rpc_default_callback, nullptr };

rpc_client* rpc_create(const rpc_client_args* args)
{
	char servername[48];
	rpc_client_args a = *args;
	if (!a.servername) {
		switch (args->address->sa_family) {
		case AF_INET: {
			auto* sin = reinterpret_cast<const sockaddr_in*>(args->address);
			snprintf(servername, sizeof(servername), "%pI4", &sin->sin_addr.s_addr);
			break;
		}
		default:
			return ERR_PTR<rpc_client>(-EINVAL);
		}
		a.servername = servername;
	}
	rpc_xprt_args xargs = { args->protocol, args->saddress, args->address, args->addrsize };
	rpc_xprt* xprt = xprt_create_transport(&xargs);
	if (IS_ERR(xprt))
		return reinterpret_cast<rpc_client*>(xprt);
	xprt->resvport = (args->flags & RPC_CLNT_CREATE_NONPRIVPORT) ? 0 : 1;
	rpc_client* clnt = rpc_new_client(&a, xprt);
	if (IS_ERR(clnt)) {
		xprt_drop(xprt);
		return clnt;
	}
	if (!(args->flags & RPC_CLNT_CREATE_NOPING)) {
		int err = rpc_ping(clnt, 0);
		if (err != 0) {
			rpc_shutdown_client(clnt);
			return ERR_PTR<rpc_client>(err);
		}
	}
	clnt->softrtry = 1;
	if (args->flags & RPC_CLNT_CREATE_HARDRTRY)
		clnt->softrtry = 0;
	if (args->flags & RPC_CLNT_CREATE_AUTOBIND)
		clnt->autobind = 1;
	if (args->flags & RPC_CLNT_CREATE_DISCRTRY)
		clnt->discrtry = 1;
	if (!(args->flags & RPC_CLNT_CREATE_QUIET))
		clnt->chatty = 1;
	return clnt;
}

rpc_client* rpc_clone_client(rpc_client* clnt)
{
	int err = -ENOMEM;
	auto* n = static_cast<rpc_client*>(kmalloc(sizeof(rpc_client), GFP_KERNEL));
	if (!n)
		goto out_no_clnt;
	memcpy(n, clnt, sizeof(*n));
	n->parent = clnt;
	if (clnt->server == clnt->inline_name)
		n->server = n->inline_name;
	n->autobind = 0;
	INIT_LIST_HEAD(unshared_addr(n->tasks));
	INIT_LIST_HEAD(unshared_addr(n->clients_link));
	spin_lock_init(&n->lock);
	n->rtt = &n->rtt_default;
	if (clnt->timeout == &clnt->timeout_default)
		n->timeout = &n->timeout_default;
	rpc_init_rtt(&n->rtt_default, n->timeout->initval);
	n->metrics = rpc_alloc_iostats(clnt);
	if (!n->metrics)
		goto out_no_stats;
	if (clnt->principal) {
		n->principal = kstrdup(clnt->principal, GFP_KERNEL);
		if (!n->principal)
			goto out_no_principal;
	}
	atomic_set(&n->refcount, 1);
	err = rpc_client_make_dir(n, n->program ? n->program->pipe_dir_name : nullptr);
	if (err)
		goto out_no_path;
	if (n->auth)
		atomic_inc(&n->auth->refcount);
	xprt_hold(n->xprt);
	atomic_inc(&clnt->refcount);
	rpc_register_client(n);
	err = rpciod_hold();
	(void)err;
	return n;

out_no_path:
	kfree(n->principal);
out_no_principal:
	rpc_free_iostats(n->metrics);
out_no_stats:
	kfree(n);
out_no_clnt:
	rpc_trace(RPCDBG_CALL, "RPC:       %s: returned error %d\n", "rpc_clone_client", err);
	return ERR_PTR<rpc_client>(err);
}

rpc_client* rpc_bind_new_program(rpc_client* old, const rpc_program_entry* program, u32 vers)
{
	const rpc_version_entry* version = program->version[vers];
	rpc_client* clnt = rpc_clone_client(old);
	if (IS_ERR(clnt))
		return clnt;
	clnt->procinfo = version->procs;
	clnt->maxproc = version->nrprocs;
	clnt->protname = program->name;
	clnt->prog = program->number;
	clnt->vers = version->number;
	clnt->stats = program->stats;
	int err = rpc_ping(clnt, RPC_TASK_SOFT);
	if (err != 0) {
		rpc_shutdown_client(clnt);
		return ERR_PTR<rpc_client>(err);
	}
	return clnt;
}

void rpc_shutdown_client(rpc_client* clnt)
{
	rpc_trace(RPCDBG_CALL, "RPC:       shutting down %s client for %s\n", clnt->protname, clnt->server);
	// Glances: the tasks leave the list under the lock and wake this wait.
	while (!unguarded_read(list_empty(&clnt->tasks))) {
		rpc_killall_tasks(clnt);
		long left = wait_event_timeout(client_destroy_wait(),
			[clnt] { return unguarded_read(list_empty(&clnt->tasks)); }, 1000);
		(void)left;
	}
	rpc_release_client(clnt);
}

void rpc_release_client(rpc_client* clnt)
{
	rpc_trace(RPCDBG_CALL, "RPC:       rpc_release_client(%pt)\n", clnt);
	if (unguarded_read(list_empty(&clnt->tasks)))   // a glance: wakes the shutdown's wait
		wake_up_all(client_destroy_wait());
	if (!atomic_dec_and_test(&clnt->refcount))
		return;
	// The directory goes first: while the authenticator is released the
	// count is 1 again, and an "info" open must not take a reference on
	// a client being freed.
	rpc_client_remove_dir(clnt);
	if (clnt->auth) {
		// The authenticator may still issue calls while going away.
		atomic_set(&clnt->refcount, 1);
		rpcauth_put(clnt->auth);
		clnt->auth = nullptr;
		if (!atomic_dec_and_test(&clnt->refcount))
			return;
	}
	rpc_free_client(clnt);
}

int rpc_call_sync(rpc_client* clnt, const rpc_call_message* msg, u16 flags)
{
	WARN_ON(flags & RPC_TASK_ASYNC);
	rpc_task_params p = { nullptr, clnt, msg, &rpc_default_ops, nullptr, nullptr, flags, RPC_PRIORITY_NORMAL };
	rpc_task* task = rpc_run_task(&p);
	if (IS_ERR(task))
		return static_cast<int>(PTR_ERR(task));
	int status = task->status;
	rpc_put_task(task);
	return status;
}

int rpc_call_async(rpc_client* clnt, const rpc_call_message* msg, u16 flags, const rpc_task_callbacks* ops,
	void* data)
{
	rpc_task_params p = { nullptr, clnt, msg, ops, data, nullptr, static_cast<u16>(flags | RPC_TASK_ASYNC),
		RPC_PRIORITY_NORMAL };
	rpc_task* task = rpc_run_task(&p);
	if (IS_ERR(task))
		return static_cast<int>(PTR_ERR(task));
	rpc_put_task(task);
	return 0;
}

rpc_task* rpc_call_null(rpc_client* clnt, rpc_cred* cred, u16 flags)
{
	rpc_call_message msg = { &rpcproc_null, nullptr, nullptr, cred };
	rpc_task_params p = { nullptr, clnt, &msg, &rpc_default_ops, nullptr, nullptr, flags, RPC_PRIORITY_NORMAL };
	return rpc_run_task(&p);
}

size_t rpc_peeraddr(rpc_client* clnt, sockaddr* buf, size_t bufsize)
{
	rpc_xprt* xprt = clnt->xprt;
	size_t n = bufsize < RPC_MAX_ADDRLEN ? bufsize : RPC_MAX_ADDRLEN;
	memcpy(buf, xprt->addr, n);
	return xprt->addrlen;
}

const char* rpc_peeraddr2str(rpc_client* clnt, rpc_display_format format)
{
	const char* s = format < RPC_DISPLAY_MAX ? clnt->xprt->address_strings[format] : nullptr;
	return s ? s : "unprintable";
}

void rpc_setbufsize(rpc_client* clnt, unsigned sndsize, unsigned rcvsize)
{
	rpc_xprt* xprt = clnt->xprt;
	if (xprt->ops->set_buffer_size)
		xprt->ops->set_buffer_size(xprt, sndsize, rcvsize);
}

size_t rpc_max_payload(rpc_client* clnt) { return clnt->xprt->max_payload; }

void rpc_force_rebind(rpc_client* clnt)
{
	if (clnt->autobind)
		xprt_clear_bound(clnt->xprt);
}
