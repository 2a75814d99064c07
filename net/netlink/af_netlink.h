// The netlink family's own records, shared by its files (the socket code
// and its /proc/net view).
#pragma once
#include <zuvex/net/netlink.h>
#include <zuvex/net/sock.h>
#include <zuvex/mutex.h>
#include <zuvex/wait.h>

struct netlink_sock {
	sock sk;
	u32 portid;
	u32 dst_portid;
	u32 dst_group;
	u32 nl_flags;
	u32 subscriptions;
	u32 ngroups;
	unsigned long* groups;
	unsigned long nl_state;
	waitqueue_head nl_wait;
	netlink_callback* dump_cb;
	mutex* cb_mutex;
	mutex cb_def_mutex;
	void (*netlink_rcv)(skbuff* skb);
	struct module* module;
};

inline netlink_sock* nlk_sk(sock* sk) { return container_of(sk, &netlink_sock::sk); }

// Bytes of a bitmap of n groups (whole longs).
constexpr size_t NLGRPSZ(unsigned n) { return ((n + 31) / 32) * sizeof(unsigned long); }

struct nl_pid_hash {
	hlist_link** table;
	unsigned long rehash_time;
	unsigned mask;
	unsigned shift;
	unsigned entries;
	unsigned max_shift;
	u32 rnd;
};

struct nl_table_entry {
	nl_pid_hash hash;
	hlist_link* mc_list;
	unsigned long* listeners;
	unsigned nl_nonroot;
	unsigned nr_groups;
	mutex* cb_mutex;
	struct module* module;
	int registered;
};

extern nl_table_entry* nl_table;
extern rwlock_t nl_table_lock;

// /proc/net/netlink for every namespace: 0 or a negative errno.
[[nodiscard]] int netlink_proc_register();
void netlink_proc_unregister();
