// /proc/sys/net/core: the core's tunables (socket buffer limits, the
// receive backlog and budget, the message rate limit), shared by every
// namespace, and the listen backlog limit somaxconn, each namespace's own.
#include <zuvex/net/core.h>
#include <zuvex/net/net_namespace.h>
#include <zuvex/net/net_sysctl.h>
#include <zuvex/net/netdevice.h>
#include <zuvex/bug.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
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
	{},
};

// The template serves the first namespace; the others get a copy pointing
// at their own value.
sysctl_table netns_core_table[] = {
	int_entry(18, "somaxconn", &init_net.core.sysctl_somaxconn),
	{},
};

sysctl_table empty_table[] = { {} };

const sysctl_path net_core_path[] = { { CTL_NET, "net" }, { NET_CORE, "core" }, {} };

int sysctl_core_net_init(net_namespace* net)
{
	net->core.sysctl_somaxconn = 128;
	sysctl_table* tbl = netns_core_table;
	if (net != &init_net) {
		tbl = static_cast<sysctl_table*>(kmalloc(sizeof(netns_core_table), GFP_KERNEL));
		if (!tbl)
			return -ENOMEM;
		memcpy(tbl, netns_core_table, sizeof(netns_core_table));
		tbl[0].data = &net->core.sysctl_somaxconn;
	}
	net->core.sysctl_hdr = register_net_sysctl_table(net, net_core_path, tbl);
	if (!net->core.sysctl_hdr) {
		if (tbl != netns_core_table)
			kfree(tbl);
		return -ENOMEM;
	}
	return 0;
}

void sysctl_core_net_exit(net_namespace* net)
{
	sysctl_table* tbl = net->core.sysctl_hdr->ctl_table_arg;
	unregister_net_sysctl_table(net->core.sysctl_hdr);
	// The template itself stays for the life of the system.
	BUG_ON(tbl == netns_core_table);
	kfree(tbl);
}

pernet_operations sysctl_core_ops = { {}, sysctl_core_net_init, sysctl_core_net_exit };

int __init sysctl_core_init()
{
	if (!register_net_sysctl_rotable(net_core_path, empty_table) ||
		!register_net_sysctl_rotable(net_core_path, net_core_table))
		return -ENOMEM;
	return register_pernet_subsys(&sysctl_core_ops) ? -ENOMEM : 0;
}

} // namespace

fs_initcall(sysctl_core_init);
