// /proc/sys/net/core: the core's tunables (socket buffer limits, the
// receive backlog and budget, the message rate limit).  There is one
// network namespace, so somaxconn sits in the same table.
#include <zuvex/net/core.h>
#include <zuvex/net/netdevice.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/ratelimit.h>
#include <zuvex/sysctl.h>

namespace {

constexpr int CTL_NET = 3, NET_CORE = 1;

constexpr sysctl_table int_entry(int number, const char* name, int* data,
	sysctl_proc_handler_t handler = proc_dointvec, sysctl_strategy_t strategy = nullptr)
{
	return { number, name, data, sizeof(int), 0644, nullptr, nullptr, handler, strategy, nullptr, nullptr };
}

sysctl_table net_core_table[] = {
	int_entry(1, "wmem_max", &sysctl_wmem_max),
	int_entry(2, "rmem_max", &sysctl_rmem_max),
	int_entry(3, "wmem_default", &sysctl_wmem_default),
	int_entry(4, "rmem_default", &sysctl_rmem_default),
	int_entry(17, "dev_weight", &weight_p),
	int_entry(6, "netdev_max_backlog", &netdev_max_backlog),
	int_entry(8, "message_cost", &net_ratelimit_state.interval, proc_dointvec_jiffies, sysctl_jiffies),
	int_entry(9, "message_burst", &net_ratelimit_state.burst),
	int_entry(10, "optmem_max", &sysctl_optmem_max),
	int_entry(19, "netdev_budget", &netdev_budget),
	int_entry(22, "warnings", &net_msg_warn),
	int_entry(18, "somaxconn", &sysctl_somaxconn),
	{},
};

const sysctl_path net_core_path[] = { { CTL_NET, "net" }, { NET_CORE, "core" }, {} };

int __init sysctl_core_init()
{
	return register_sysctl_paths(net_core_path, net_core_table) ? 0 : -ENOMEM;
}

} // namespace

fs_initcall(sysctl_core_init);
