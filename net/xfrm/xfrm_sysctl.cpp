// The framework's start-up and its namespace tunables under
// /proc/sys/net/core: the replay-event defaults for key-manager
// interfaces, whether packets are dropped while an SA is being acquired,
// and how long a larval SA lives.
#include <zuvex/net/net_sysctl.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/net/net_namespace.h>
#include "xfrm_internal.h"

namespace {

constexpr int CTL_NET = 3, NET_CORE = 1, NET_CORE_AEVENT_ETIME = 20, NET_CORE_AEVENT_RSEQTH = 21;

constexpr sysctl_table int_entry(int number, const char* name)
{
	return { number, name, nullptr, sizeof(int), 0644, nullptr, nullptr, proc_dointvec, nullptr, nullptr, nullptr };
}

// The template: each namespace's copy points at its own values.
const sysctl_table xfrm_table_template[] = {
	int_entry(NET_CORE_AEVENT_ETIME, "xfrm_aevent_etime"),
	int_entry(NET_CORE_AEVENT_RSEQTH, "xfrm_aevent_rseqth"),
	int_entry(0, "xfrm_larval_drop"),
	int_entry(0, "xfrm_acq_expires"),
	{},
};

const sysctl_path net_core_path[] = { { CTL_NET, "net" }, { NET_CORE, "core" }, {} };

int xfrm_net_init(net_namespace* net)
{
	int err = xfrm_state_init(net);
	if (err)
		return err;
	err = xfrm_policy_init(net);
	if (err) {
		xfrm_state_fini(net);
		return err;
	}
	err = xfrm_sysctl_init(net);
	if (err) {
		xfrm_policy_fini(net);
		xfrm_state_fini(net);
		return err;
	}
	xfrm_ns(net)->ready = true;
	return 0;
}

void xfrm_net_exit(net_namespace* net)
{
	xfrm_sysctl_fini(net);
	xfrm_policy_fini(net);
	xfrm_state_fini(net);
	xfrm_ns(net)->ready = false;
}

pernet_operations xfrm_net_ops = { { &xfrm_net_ops.list, &xfrm_net_ops.list }, xfrm_net_init, xfrm_net_exit };

int __init xfrm_init()
{
	int err = register_pernet_subsys(&xfrm_net_ops);
	if (err)
		printk(KERN_ERR "xfrm: namespace set-up failed: %d\n", err);
	return err;
}

} // namespace

int xfrm_sysctl_init(net_namespace* net)
{
	netns_xfrm* ns = xfrm_ns(net);
	ns->sysctl = { 10, 2, 1, 30 };
	auto* t = static_cast<sysctl_table*>(kmalloc(sizeof(xfrm_table_template), GFP_KERNEL));
	if (!t)
		return -ENOMEM;
	memcpy(t, xfrm_table_template, sizeof(xfrm_table_template));
	t[0].data = &ns->sysctl.aevent_etime;
	t[1].data = &ns->sysctl.aevent_rseqth;
	t[2].data = &ns->sysctl.larval_drop;
	t[3].data = &ns->sysctl.acq_expires;
	ns->sysctl_hdr = register_net_sysctl_table(net, net_core_path, t);
	if (!ns->sysctl_hdr) {
		kfree(t);
		return -ENOMEM;
	}
	ns->sysctl_copy = t;
	return 0;
}

void xfrm_sysctl_fini(net_namespace* net)
{
	netns_xfrm* ns = xfrm_ns(net);
	if (ns->sysctl_hdr)
		unregister_net_sysctl_table(ns->sysctl_hdr);
	kfree(ns->sysctl_copy);
	ns->sysctl_hdr = nullptr;
	ns->sysctl_copy = nullptr;
}

xfrm_tunables* xfrm_ns_tunables(net_namespace* net) { return &xfrm_ns(net)->sysctl; }

// The IPv4 route set-up would run this before its own transform glue;
// until that glue exists, the framework starts on its own.
subsys_initcall(xfrm_init);
