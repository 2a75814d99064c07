// The network namespace: the one initial namespace and the per-namespace
// operations, run for it at registration.
#include <zuvex/net/net_namespace.h>
#include <zuvex/errno.h>
#include <zuvex/err.h>
#include <zuvex/init.h>
#include <zuvex/mutex.h>
#include <zuvex/optional_hooks.h>
#include <zuvex/printk.h>
#include <zuvex/proc.h>
#include <zuvex/sched.h>

net_namespace init_net;

namespace {

mutex net_mutex = { {1}, {}, { &net_mutex.wait_list, &net_mutex.wait_list } };
list_head net_namespace_list = { &net_namespace_list, &net_namespace_list };

// Clone flag asking for a new network namespace.
constexpr unsigned long CLONE_NEWNET_FLAG = 0x40000000;

int __init net_ns_init()
{
	printk(KERN_INFO "net_namespace: %zd bytes\n", static_cast<ssize_t>(sizeof(net_namespace)));
	mutex_guard g(&net_mutex);
	atomic_set(&init_net.count, 1);
	list_add_tail(&init_net.list, &net_namespace_list);
	init_nsproxy.net_ns = &init_net;
	return 0;
}

} // namespace

pure_initcall(net_ns_init);

int register_pernet_subsys(pernet_operations* ops)
{
	mutex_guard g(&net_mutex);
	return ops->init ? ops->init(&init_net) : 0;
}

void unregister_pernet_subsys(pernet_operations* ops)
{
	mutex_guard g(&net_mutex);
	if (ops->exit)
		ops->exit(&init_net);
}

net_namespace* current_net()
{
	nsproxy* ns = current->nsproxy;
	return ns && ns->net_ns ? ns->net_ns : &init_net;
}

net_namespace* net_ns_for_clone(unsigned long flags, net_namespace* old)
{
	if (flags & CLONE_NEWNET_FLAG)
		return ERR_PTR<net_namespace>(-EINVAL);
	return old ? old : &init_net;
}
