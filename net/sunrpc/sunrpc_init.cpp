// Start-up and exit of the RPC layer: the pipe filesystem, the task
// scheduler and its pools, the debug sysctls and /proc/net/rpc, the
// server's address-map and group-list caches, the server and client
// transport classes and the credential shrinker.
#include <zuvex/sunrpc/auth.h>
#include <zuvex/sunrpc/rpc_pipe_fs.h>
#include <zuvex/sunrpc/sched.h>
#include <zuvex/sunrpc/stats.h>
#include <zuvex/sunrpc/svc.h>
#include <zuvex/init.h>

namespace {

int __init sunrpc_init()
{
	int err = register_rpc_pipefs();
	if (err)
		return err;
	err = rpc_sched_init();
	if (err) {
		unregister_rpc_pipefs();
		return err;
	}
	int ignored = rpc_register_sysctl();
	ignored = rpc_proc_init();
	ignored = svcauth_unix_caches_init();
	svc_init_xprt_sock();
	ignored = xs_transports_init();
	ignored = rpcauth_init_module();
	(void)ignored;
	return 0;
}

} // namespace

void sunrpc_exit()
{
	rpcauth_remove_module();
	xs_transports_exit();
	svc_cleanup_xprt_sock();
	unregister_rpc_pipefs();
	rpc_sched_exit();
	svcauth_unix_caches_exit();
	rpc_unregister_sysctl();
	rpc_proc_exit();
	rpcauth_destroy_credcache(&generic_auth);
}

device_initcall(sunrpc_init);
