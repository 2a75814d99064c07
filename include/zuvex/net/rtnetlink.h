// Routing netlink: the configuration mutex that serialises all network
// configuration, the message handler table, link kinds that create
// devices, and link messages (net/core/rtnetlink.cpp).
#pragma once
#include <zuvex/net/netlink.h>
#include <zuvex/list.h>
#include <zuvex/thread_safety.h>
#include <zuvex/types.h>

struct net_device;
struct net_namespace;
struct nla_policy;
struct nlattr;
struct netlink_callback;

// The configuration mutex, as a capability for the lock rules: what only
// changes under it is declared __guarded_by(rtnl_held).
struct __capability("routing-netlink mutex") rtnl_capability {};
inline rtnl_capability rtnl_held;

void rtnl_lock() __acquires(rtnl_held);
[[nodiscard]] int rtnl_trylock() __try_acquires(1, rtnl_held);
[[nodiscard]] bool rtnl_is_locked();
// Releases the mutex by running the pending unregistrations.
void rtnl_unlock() __releases(rtnl_held);
// Releases it without running them.
void rtnl_unlock_only() __releases(rtnl_held);
// Runs the pending unregistrations and releases the mutex (rtnl_unlock's
// work, net/core/dev.cpp).
void netdev_run_todo() __releases(rtnl_held);
// Reports a caller that should hold the mutex and does not (and tells
// the analysis that it is held from here on).
void rtnl_assert(const char* file = "net/core/dev", int line = __builtin_LINE()) __asserts_held(rtnl_held);

// Holds the configuration mutex for a scope.
class __scoped_capability rtnl_guard {
public:
	rtnl_guard() __acquires(rtnl_held) { rtnl_lock(); }
	~rtnl_guard() __releases_generic() { rtnl_unlock(); }
	rtnl_guard(const rtnl_guard&) = delete;
	rtnl_guard& operator=(const rtnl_guard&) = delete;
};

// Message types.
constexpr u16 RTM_NEWLINK = 16, RTM_DELLINK = 17, RTM_GETLINK = 18, RTM_SETLINK = 19, RTM_NEWADDR = 20,
	RTM_GETADDR = 22, RTM_GETROUTE = 26, RTM_MAX = 79;
constexpr unsigned RTNL_FAMILY_MAX = 35;
constexpr unsigned RTNLGRP_LINK = 1;
constexpr unsigned RTNLGRP_MAX = 22;

// The link message body.
struct ifinfomsg {
	u8 ifi_family;
	u8 ifi_pad;
	u16 ifi_type;
	s32 ifi_index;
	u32 ifi_flags;
	u32 ifi_change;
};
static_assert(sizeof(ifinfomsg) == 16);

// Link attributes.
constexpr unsigned IFLA_ADDRESS = 1, IFLA_BROADCAST = 2, IFLA_IFNAME = 3, IFLA_MTU = 4, IFLA_LINK = 5,
	IFLA_QDISC = 6, IFLA_STATS = 7, IFLA_MASTER = 10, IFLA_PROTINFO = 12, IFLA_TXQLEN = 13, IFLA_MAP = 14,
	IFLA_WEIGHT = 15, IFLA_OPERSTATE = 16, IFLA_LINKMODE = 17, IFLA_LINKINFO = 18, IFLA_NET_NS_PID = 19,
	IFLA_IFALIAS = 20, IFLA_MAX = 20;
constexpr unsigned IFLA_INFO_KIND = 1, IFLA_INFO_DATA = 2, IFLA_INFO_XSTATS = 3, IFLA_INFO_MAX = 3;

// The interface map attribute.
struct rtnl_link_ifmap {
	u64 mem_start;
	u64 mem_end;
	u64 base_addr;
	u16 irq;
	u8 dma;
	u8 port;
};
static_assert(sizeof(rtnl_link_ifmap) == 28 || sizeof(rtnl_link_ifmap) == 32);

using rtnl_doit_func = int (*)(skbuff* skb, nlmsghdr* nlh, const nlattr** attrs);
using rtnl_dumpit_func = int (*)(skbuff* skb, netlink_callback* cb);
[[nodiscard]] int __rtnl_register(int family, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit);
void rtnl_register(int family, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit);
[[nodiscard]] int rtnl_unregister(int family, int msgtype);
void rtnl_unregister_all(int family);

// A kind of link that routing netlink can create.
struct rtnl_link_ops {
	list_head list;
	const char* kind;
	size_t priv_size;
	void (*setup)(net_device* dev);
	int maxtype;
	const nla_policy* policy;
	int (*validate)(const nlattr* tb[], const nlattr* data[]);
	int (*newlink)(net_device* dev, const nlattr* tb[], const nlattr* data[]);
	int (*changelink)(net_device* dev, const nlattr* tb[], const nlattr* data[]);
	void (*dellink)(net_device* dev);
	size_t (*get_size)(const net_device* dev);
	int (*fill_info)(skbuff* skb, const net_device* dev);
	size_t (*get_xstats_size)(const net_device* dev);
	int (*fill_xstats)(skbuff* skb, const net_device* dev);
};
[[nodiscard]] int __rtnl_link_register(rtnl_link_ops* ops);
[[nodiscard]] int rtnl_link_register(rtnl_link_ops* ops);
void __rtnl_link_unregister(rtnl_link_ops* ops);
void rtnl_link_unregister(rtnl_link_ops* ops);
void rtnl_kill_links(net_namespace* net, rtnl_link_ops* ops);
[[nodiscard]] net_device* rtnl_create_link(net_namespace* net, const char* ifname, const rtnl_link_ops* ops,
	const nlattr* tb[], int* err);

// Notifications.
void rtnl_link_notify(int type, net_device* dev, unsigned change);
int rtnl_notify(skbuff* skb, net_namespace* net, u32 pid, u32 group, nlmsghdr* nlh, gfp_t flags);
[[nodiscard]] int rtnl_unicast(skbuff* skb, net_namespace* net, u32 pid);
void rtnl_set_sk_err(net_namespace* net, u32 group, int error);
int rtnl_send(skbuff* skb, net_namespace* net, u32 pid, unsigned group, int echo);
void __rta_fill(skbuff* skb, int attrtype, int attrlen, const void* data);
// The link message buffer size a device needs.
[[nodiscard]] size_t rtnl_link_msg_size(const net_device* dev);
[[nodiscard]] int rtnl_link_fill_msg(skbuff* skb, net_device* dev, int type, u32 pid, u32 seq, u32 change,
	unsigned flags);
