// Network namespaces: the per-namespace state of the network code and the
// registry of per-namespace operations (net/core/net_namespace.cpp).  This
// system has the initial namespace only: a second one is refused.
#pragma once
#include <zuvex/atomic.h>
#include <zuvex/list.h>
#include <zuvex/types.h>

struct proc_dir_entry;
struct sock;

struct net_namespace {
	atomic_t count;             // references
	list_head list;             // in the list of namespaces
	proc_dir_entry* proc_net;   // its /proc/net directory (never registered)
	proc_dir_entry* proc_net_stat;
	sock* genl_sock;            // generic netlink's kernel socket
	sock* uevent_sock;          // unused: kernel-object events use one socket
	sock* rtnl_sock;            // routing netlink's kernel socket
	list_head dev_base_head;    // network devices in registration order
	list_head* dev_name_head;   // name hash, 256 chains
	list_head* dev_index_head;  // index hash, 256 chains
	struct net_device* loopback_dev;
};

extern net_namespace init_net;

// Operations run for every namespace, existing and future.
struct pernet_operations {
	list_head list;
	int (*init)(net_namespace* net);
	void (*exit)(net_namespace* net);
};
[[nodiscard]] int register_pernet_subsys(pernet_operations* ops);
void unregister_pernet_subsys(pernet_operations* ops);

inline net_namespace* get_net(net_namespace* n)
{
	atomic_inc(&n->count);
	return n;
}
inline void put_net(net_namespace* n) { atomic_dec(&n->count); }
// The namespace of the calling task.
net_namespace* current_net();
