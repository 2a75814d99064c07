// Network namespaces: the per-namespace state of the network code and the
// registry of per-namespace operations (net/core/net_namespace.cpp).  This
// system has the initial namespace only: a second one is refused.
#pragma once
#include <zuvex/atomic.h>
#include <zuvex/list.h>
#include <zuvex/rcupdate.h>
#include <zuvex/sysctl.h>
#include <zuvex/types.h>

struct proc_dir_entry;
struct sock;

// The namespace's generic pointer array: slot id n (from 1) is ptr[n - 1].
// Readers look it up under the read-copy-update lock; a grown array
// replaces it and the old one goes after a grace period.
struct net_generic {
	u32 len;
	rcu_head rcu;
	void* ptr[];
};
constexpr u32 NET_GENERIC_INITIAL_SLOTS = 13;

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
	net_generic* gen;
	sysctl_set sysctls;         // its own tunable tables (net/sysctl_net.cpp)
	struct {
		sysctl_table_header* sysctl_hdr;   // net/core/somaxconn
		int sysctl_somaxconn;
	} core;
	struct {
		sysctl_table_header* sysctl_hdr;   // the per-namespace net/ipv4 table
		void* sysctl_copy;                 // its copy, other namespaces than the first
	} ipv4;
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
// Devices are set up after the subsystems and torn down before them.
[[nodiscard]] int register_pernet_device(pernet_operations* ops);
void unregister_pernet_device(pernet_operations* ops);
// The same with a slot of the generic array, whose id (1 on) is stored in *id.
[[nodiscard]] int register_pernet_gen_subsys(int* id, pernet_operations* ops);
void unregister_pernet_gen_subsys(int id, pernet_operations* ops);
[[nodiscard]] int register_pernet_gen_device(int* id, pernet_operations* ops);
void unregister_pernet_gen_device(int id, pernet_operations* ops);
// Stores data in slot id (the registration's init and exit, which run
// under the namespace lock); the array grows to id slots when shorter.
[[nodiscard]] int net_assign_generic(net_namespace* net, int id, void* data);
// The pointer in slot id, or none.
void* net_generic_slot(const net_namespace* net, int id);

inline net_namespace* get_net(net_namespace* n)
{
	atomic_inc(&n->count);
	return n;
}
inline void put_net(net_namespace* n) { atomic_dec(&n->count); }
// The namespace of the calling task.
net_namespace* current_net();
// The network namespace a clone with these flags gets (old, or an error for
// a new one, which this core cannot make).
net_namespace* net_ns_for_clone(unsigned long flags, net_namespace* old);
