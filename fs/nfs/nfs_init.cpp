// The NFS client's start-up: the /proc/fs/nfsfs listings, the inode cache,
// the RPC statistics file of the NFS program, the "nfs" filesystem type and
// the /proc/sys/fs/nfs tunables.  It runs after the RPC layer's own
// start-up (whose /proc/net/rpc it registers in).
#include "internal.h"
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/int_sqrt.h>
#include <zuvex/kernel.h>
#include <zuvex/mmzone.h>
#include <zuvex/printk.h>
#include <zuvex/sunrpc/debug.h>
#include <zuvex/sunrpc/stats.h>
#include <zuvex/sysctl.h>


int nfs_mountpoint_expiry_timeout = 500 * HZ;
int nfs_congestion_kb;

rpc_program_stats nfs_rpcstat;
namespace {
const rpc_version_entry* const nfs_versions[] = { nullptr, nullptr, &nfs_version2, &nfs_version3, nullptr };
}
const rpc_program_entry nfs_program = { "nfs", NFS_PROGRAM, 5, nfs_versions, &nfs_rpcstat, "nfs" };

void nfs_trace(unsigned bits, const char* fmt, ...)
{
	if (!(nfs_debug & bits))
		return;
	va_list ap;
	va_start(ap, fmt);
	vprintk(fmt, ap);
	va_end(ap);
}

namespace {

sysctl_table nfs_cb_sysctls[] = {
	{ 0, "nfs_mountpoint_timeout", &nfs_mountpoint_expiry_timeout, sizeof(int), 0644, nullptr, nullptr,
		proc_dointvec_jiffies, sysctl_jiffies, nullptr, nullptr },
	{ 0, "nfs_congestion_kb", &nfs_congestion_kb, sizeof(int), 0644, nullptr, nullptr, proc_dointvec, nullptr,
		nullptr, nullptr },
	{},
};
const sysctl_path nfs_sysctl_path[] = { { 5, "fs" }, { 0, "nfs" }, {} };
sysctl_table_header* nfs_sysctl_header;

} // namespace

// The /proc/sys/fs/nfs tunables.
int nfs_sysctl_register()
{
	nfs_sysctl_header = register_sysctl_paths(nfs_sysctl_path, nfs_cb_sysctls);
	return nfs_sysctl_header ? 0 : -ENOMEM;
}

void nfs_sysctl_unregister()
{
	unregister_sysctl_table(nfs_sysctl_header);
	nfs_sysctl_header = nullptr;
}

int nfs_client_init()
{
	nfs_trace(NFSDBG_VFS, "RPC:       creating workqueue nfsiod\n");
	unsigned long kb = 64 * int_sqrt(totalram_pages);
	nfs_congestion_kb = static_cast<int>(kb > 262144 ? 262144 : kb);
	nfs_rpcstat.program = &nfs_program;
	int err = nfs_proc_files_init();
	if (err)
		return err;
	err = nfs_inode_cache_init();
	if (err)
		goto out_proc;
	err = nfs_data_pools_init();
	if (err)
		goto out_inode;
	if (!rpc_proc_register(&nfs_rpcstat)) {
		err = -ENOMEM;
		goto out_cache;
	}
	err = register_filesystem(&nfs_fs_type);
	if (err)
		goto out_rpcstat;
	err = nfs_sysctl_register();
	if (err)
		goto out_fs;
	nfs_access_cache_init();
	return 0;
out_fs:
	unregister_filesystem(&nfs_fs_type);
out_rpcstat:
	rpc_proc_unregister("nfs");
out_cache:
	nfs_data_pools_exit();
out_inode:
	nfs_inode_cache_exit();
out_proc:
	nfs_proc_files_exit();
	return err;
}

// Start-up undone in reverse order.  The client is built in and this never
// runs at shutdown; the start-up test takes the client down and up again.
void nfs_client_exit()
{
	nfs_access_cache_exit();
	nfs_sysctl_unregister();
	unregister_filesystem(&nfs_fs_type);
	rpc_proc_unregister("nfs");
	nfs_data_pools_exit();
	nfs_inode_cache_exit();
	nfs_proc_files_exit();
}

late_initcall(nfs_client_init);
