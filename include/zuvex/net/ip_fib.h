// The IPv4 forwarding information base: the local and main tables, their
// prefix zones (net/ipv4/fib_hash.cpp), the shared route information
// records (net/ipv4/fib_semantics.cpp) and the front end: kernel routes
// of interface addresses, address types, source validation, the route
// ioctls, routing-netlink route messages and the FIB-lookup netlink
// protocol (net/ipv4/fib_frontend.cpp).
#pragma once
#include <zuvex/atomic.h>
#include <zuvex/list.h>
#include <zuvex/net/flow.h>
#include <zuvex/types.h>
#include <zuvex/user_ptr.h>

struct net_device;
struct net_namespace;
struct nlattr;
struct nlmsghdr;
struct skbuff;
struct netlink_callback;
struct in_device;
struct inet_ifaddr;

// Route types.
constexpr u8 RTN_UNSPEC = 0, RTN_UNICAST = 1, RTN_LOCAL = 2, RTN_BROADCAST = 3, RTN_ANYCAST = 4,
	RTN_MULTICAST = 5, RTN_BLACKHOLE = 6, RTN_UNREACHABLE = 7, RTN_PROHIBIT = 8, RTN_THROW = 9, RTN_NAT = 10,
	RTN_XRESOLVE = 11, RTN_MAX = 11;
// Origins.
constexpr u8 RTPROT_UNSPEC = 0, RTPROT_REDIRECT = 1, RTPROT_KERNEL = 2, RTPROT_BOOT = 3, RTPROT_STATIC = 4;
// Tables.
constexpr u32 RT_TABLE_UNSPEC = 0, RT_TABLE_COMPAT = 252, RT_TABLE_DEFAULT = 253, RT_TABLE_MAIN = 254,
	RT_TABLE_LOCAL = 255;
// Next-hop flags.
constexpr unsigned RTNH_F_DEAD = 0x01, RTNH_F_PERVASIVE = 0x02, RTNH_F_ONLINK = 0x04;
// Route message flags.
constexpr unsigned RTM_F_NOTIFY = 0x100, RTM_F_CLONED = 0x200, RTM_F_EQUALIZE = 0x400, RTM_F_PREFIX = 0x800;

// Route messages.
struct rtmsg {
	u8 rtm_family;
	u8 rtm_dst_len;
	u8 rtm_src_len;
	u8 rtm_tos;
	u8 rtm_table;
	u8 rtm_protocol;
	u8 rtm_scope;
	u8 rtm_type;
	u32 rtm_flags;
};
static_assert(sizeof(rtmsg) == 12);
constexpr unsigned RTA_DST = 1, RTA_SRC = 2, RTA_IIF = 3, RTA_OIF = 4, RTA_GATEWAY = 5, RTA_PRIORITY = 6,
	RTA_PREFSRC = 7, RTA_METRICS = 8, RTA_MULTIPATH = 9, RTA_PROTOINFO = 10, RTA_FLOW = 11, RTA_CACHEINFO = 12,
	RTA_SESSION = 13, RTA_MP_ALGO = 14, RTA_TABLE = 15, RTA_MAX = 15;
constexpr u16 RTM_NEWROUTE = 24, RTM_DELROUTE = 25;
constexpr unsigned RTNLGRP_IPV4_ROUTE = 7;

// The request given to insert and delete.
struct fib_route_config {
	u8 fc_dst_len;
	u8 fc_tos;
	u8 fc_protocol;
	u8 fc_scope;
	u8 fc_type;
	u32 fc_table;
	u32 fc_dst;
	u32 fc_gw;
	int fc_oif;
	u32 fc_flags;
	u32 fc_priority;
	u32 fc_prefsrc;
	const nlattr* fc_mx;
	int fc_mx_len;
	const void* fc_mp;
	int fc_mp_len;
	u32 fc_flow;
	u32 fc_nlflags;
	const nlmsghdr* fc_nlinfo_nlh;
	net_namespace* fc_nlinfo_net;
	u32 fc_nlinfo_pid;
};

struct fib_info;

struct fib_nexthop {
	net_device* nh_dev;
	list_head nh_hash;
	fib_info* nh_parent;
	unsigned nh_flags;
	u8 nh_scope;
	int nh_oif;
	u32 nh_gw;
};

struct fib_info {
	list_head fib_hash;
	list_head fib_lhash;
	net_namespace* fib_net;
	int fib_treeref;
	atomic_t fib_clntref;
	int fib_dead;
	unsigned fib_flags;
	int fib_protocol;
	u32 fib_prefsrc;
	u32 fib_priority;
	u32 fib_metrics[13];
	int fib_nhs;
	fib_nexthop fib_nh;
};

struct fib_route_alias {
	list_head fa_list;
	fib_info* fa_info;
	u8 fa_tos;
	u8 fa_type;
	u8 fa_scope;
	u8 fa_state;
};
constexpr u8 FA_S_ACCESSED = 0x01;

struct fib_lookup_result {
	u8 prefixlen;
	u8 nh_sel;
	u8 type;
	u8 scope;
	fib_info* fi;
};
inline fib_nexthop* fib_res_nh(const fib_lookup_result& r) { return &r.fi->fib_nh; }
inline net_device* fib_res_dev(const fib_lookup_result& r) { return r.fi->fib_nh.nh_dev; }
inline int fib_res_oif(const fib_lookup_result& r) { return r.fi->fib_nh.nh_oif; }
inline u32 fib_res_gw(const fib_lookup_result& r) { return r.fi->fib_nh.nh_gw; }
u32 fib_result_prefsrc(const fib_lookup_result* res);
inline u32 fib_res_prefsrc(const fib_lookup_result& r)
{
	return r.fi->fib_prefsrc ? r.fi->fib_prefsrc : fib_result_prefsrc(&r);
}
void fib_info_free(fib_info* fi);
inline void fib_info_put(fib_info* fi)
{
	if (atomic_dec_and_test(&fi->fib_clntref))
		fib_info_free(fi);
}
inline void fib_res_put(fib_lookup_result* res)
{
	if (res->fi)
		fib_info_put(res->fi);
}

struct fib_dump_state;

struct fib_route_table {
	list_head tb_hlist;
	u32 tb_id;
	unsigned tb_stamp;
	int tb_default;
	int (*tb_lookup)(fib_route_table* tb, const flow_key* flp, fib_lookup_result* res);
	int (*tb_insert)(fib_route_table* tb, fib_route_config* cfg);
	int (*tb_delete)(fib_route_table* tb, fib_route_config* cfg);
	int (*tb_dump)(fib_route_table* tb, skbuff* skb, netlink_callback* cb);
	int (*tb_flush)(fib_route_table* tb);
	void (*tb_select_default)(fib_route_table* tb, const flow_key* flp, fib_lookup_result* res);
	unsigned char tb_data[];
};

// Tables of the namespace (255 local, every other id main).
fib_route_table* fib_get_table(net_namespace* net, u32 id);
inline fib_route_table* fib_new_table(net_namespace* net, u32 id) { return fib_get_table(net, id); }
// Looks in the local, then the main table; 0 with a referenced result.
[[nodiscard]] int fib_route_lookup(net_namespace* net, const flow_key* flp, fib_lookup_result* res);
void fib_select_default_route(net_namespace* net, const flow_key* flp, fib_lookup_result* res);

[[nodiscard]] unsigned inet_addr_type(net_namespace* net, u32 addr);
[[nodiscard]] unsigned inet_dev_addr_type(net_namespace* net, const net_device* dev, u32 addr);
[[nodiscard]] net_device* ip_dev_find(net_namespace* net, u32 addr);
[[nodiscard]] int fib_check_source(u32 src, u32 dst, u8 tos, int oif, net_device* dev, u32* spec_dst,
	u32* itag, u32 mark);
[[nodiscard]] int ip_route_ioctl(net_namespace* net, unsigned cmd, user_ptr<const struct rtentry> arg);
// The same with a kernel-space request record (boot-time configuration).
struct rtentry;
[[nodiscard]] int ip_route_ioctl_kernel(net_namespace* net, unsigned cmd, rtentry* rt);
void fib_add_ifaddr(inet_ifaddr* ifa);
void fib_flush_all(net_namespace* net);
[[nodiscard]] int fib_gateway_in_use(u32 gw, net_device* dev);
[[nodiscard]] int fib_check_default_gw(u32 gw, net_device* dev);

// Route information records (fib_semantics.cpp).
[[nodiscard]] fib_info* fib_info_create(fib_route_config* cfg, int* err);
void fib_info_release(fib_info* fi);
fib_route_alias* fib_alias_find(list_head* fah, u8 tos, u32 prio);
[[nodiscard]] int fib_nexthop_match(fib_route_config* cfg, fib_info* fi);
[[nodiscard]] int fib_semantic_match(list_head* head, const flow_key* flp, fib_lookup_result* res, u32 zone, u32 mask,
	int prefixlen);
int fib_mark_dead_by_addr(net_namespace* net, u32 local);
int fib_mark_dead_by_dev(net_device* dev, int force);
int fib_default_dead_check(fib_info* fi, int order, fib_info** last_resort, int* last_idx, int dflt);
[[nodiscard]] int fib_fill_route_msg(skbuff* skb, u32 pid, u32 seq, int event, u32 tb_id, u8 type, u8 scope,
	u32 dst, int dst_len, u8 tos, fib_info* fi, unsigned flags);
void fib_notify_route(int event, u32 key, fib_route_alias* fa, int dst_len, u32 tb_id, const fib_route_config* cfg,
	unsigned nlm_flags);
struct fib_prop {
	int error;
	u8 scope;
};
extern const fib_prop fib_props[RTN_MAX + 1];
// How many route information records exist (tests).
[[nodiscard]] unsigned fib_info_count();

// The hash tables (fib_hash.cpp).
[[nodiscard]] fib_route_table* fib_hash_table_new(u32 id);
void fib_hash_init();
// Bucket count of a table's zone (tests); 0 when the zone does not exist.
[[nodiscard]] unsigned fib_hash_zone_divisor(fib_route_table* tb, int prefixlen);
[[nodiscard]] int fib_route_proc_init();

// The route ioctl record.
struct rtentry {
	u32 rt_pad1;
	u8 rt_dst[16];
	u8 rt_gateway[16];
	u8 rt_genmask[16];
	u16 rt_flags;
	s16 rt_pad2;
	u32 rt_pad3;
	void* rt_pad4;
	s16 rt_metric;
	char* rt_dev;
	u32 rt_mtu;
	u32 rt_window;
	u16 rt_irtt;
};
static_assert(sizeof(rtentry) == 84);
constexpr unsigned SIOCADDRT = 0x890b, SIOCDELRT = 0x890c, SIOCRTMSG = 0x890d;
constexpr u16 RTF_UP = 0x0001, RTF_GATEWAY = 0x0002, RTF_HOST = 0x0004, RTF_REINSTATE = 0x0008,
	RTF_DYNAMIC = 0x0010, RTF_MODIFIED = 0x0020, RTF_MTU = 0x0040, RTF_WINDOW = 0x0080, RTF_IRTT = 0x0100,
	RTF_REJECT = 0x0200;

// Start-up (run by the route set-up).
void ip_fib_init();
