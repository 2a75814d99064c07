// IPv4 routing decisions: the route cache (one hash table of entries keyed
// by flow, insertion with its eviction rules, the collector, ageing and
// re-keying, path-MTU updates, the views and the tunables) and route
// resolution for received packets and locally originated flows, with the
// route-level ICMP behaviour and IP identification (net/ipv4/route.cpp,
// net/ipv4/route_cache.cpp).
#pragma once
#include <zuvex/net/dst.h>
#include <zuvex/net/flow.h>
#include <zuvex/net/skbuff.h>
#include <zuvex/types.h>

struct in_device;
struct inet_peer;
struct net_device;
struct net_namespace;
struct skbuff;
struct sock;
struct iphdr_view;

// route_flags.
constexpr u32 RTCF_NOTIFY = 0x00010000, RTCF_REDIRECTED = 0x00040000, RTCF_DOREDIRECT = 0x01000000,
	RTCF_DIRECTSRC = 0x04000000, RTCF_BROADCAST = 0x10000000, RTCF_MULTICAST = 0x20000000,
	RTCF_LOCAL = 0x80000000;

// An IPv4 route cache entry.
struct rtable {
	dst u_dst;
	flow_key key;          // what it is hashed under
	in_device* out_ipdev;  // IPv4 state of the output device, referenced
	u32 generation;
	u32 route_flags;
	u16 route_type;
	u32 path_dst;
	u32 path_src;
	int route_ifindex;
	u32 next_hop;
	u32 reply_src;         // the local address replies come from
	inet_peer* peer_ref;
};
// The route cache entry by its long name.
using rt_cache_entry = rtable;
inline rt_cache_entry* rt_of(dst* d) { return reinterpret_cast<rt_cache_entry*>(d); }
static_assert(__builtin_offsetof(rtable, u_dst) == 0);
inline rt_cache_entry* skb_rtable(const skbuff* skb) { return reinterpret_cast<rt_cache_entry*>(skb->dst); }
inline void ip_rt_put(rt_cache_entry* rt)
{
	if (rt)
		dst_release(&rt->u_dst);
}
inline bool rt_is_input_route(const rt_cache_entry* rt) { return rt->key.in_ifindex != 0; }
inline bool rt_is_output_route(const rt_cache_entry* rt) { return rt->key.in_ifindex == 0; }

// The 16 counters of /proc/net/stat/rt_cache.
struct rt_cache_counters {
	u32 in_hit, in_slow_tot, in_slow_mc, in_no_route, in_brd, in_martian_dst, in_martian_src, out_hit,
		out_slow_tot, out_slow_mc, gc_total, gc_ignored, gc_goal_miss, gc_dst_overflow, in_hlist_search,
		out_hlist_search;
};
extern rt_cache_counters rt_cache_stats;

// The packet handlers IP puts into entries: local delivery, forwarding,
// output, multicast output and the netfilter local-out step.  IP
// registers them at start-up; an entry made before that discards.
struct ip_route_handlers {
	int (*deliver_local)(skbuff* skb);
	int (*forward)(skbuff* skb);
	int (*output)(skbuff* skb);
	int (*mc_output)(skbuff* skb);
	int (*local_out)(skbuff* skb);
};
void ip_route_set_handlers(const ip_route_handlers* h);

// Resolution.
[[nodiscard]] int ip_route_input(skbuff* skb, u32 daddr, u32 saddr, u8 tos, net_device* dev);
[[nodiscard]] int __ip_route_output_key(net_namespace* net, rt_cache_entry** rp, const flow_key* flp);
[[nodiscard]] int ip_route_output_flow(net_namespace* net, rt_cache_entry** rp, flow_key* flp, sock* sk, int flags);
[[nodiscard]] int ip_route_output_key(net_namespace* net, rt_cache_entry** rp, flow_key* flp);
void rt_accept_redirect(u32 old_gw, u32 daddr, u32 new_gw, u32 saddr, net_device* dev);
void rt_send_redirect(skbuff* skb);
int rt_input_error(skbuff* skb);
void rt_bind_peer(rt_cache_entry* rt, int create);
void __ip_select_ident(void* iph, dst* d, int more);
void rt_get_source_for_options(u8* addr, rt_cache_entry* rt);
void rt_multicast_changed();
// What a fragmentation-needed error asks of the cached routes to the
// quoted destination: lower their path MTU, or only estimate it (for a
// protocol that checks the quoted packet against its own state first and
// then lowers the MTU of its own route).
enum class rt_pmtu_update { apply, estimate_only };
[[nodiscard]] unsigned short rt_frag_needed(net_namespace* net, const void* iph, unsigned short new_mtu,
	net_device* dev, rt_pmtu_update how = rt_pmtu_update::apply);
int ip_rt_bug(skbuff* skb);

// The cache.
void rt_cache_drop_all(net_namespace* net, int delay);
[[nodiscard]] int rt_cache_collect(dst_family_ops* ops);
// Whether caching is on (the rebuild count is within its limit).
[[nodiscard]] bool rt_caching(const net_namespace* net);
extern int rt_cache_rebuild_count;   // net.ipv4.rt_cache_rebuild_count
extern dst_family_ops ipv4_rt_dst_ops;
[[nodiscard]] u32 rt_generation_current();
// Starts a new generation (every cached entry becomes invisible).
void rt_cache_new_generation();
struct netlink_callback;
int rt_cache_dump(skbuff* skb, netlink_callback* cb);
// The cache's size (tests).
[[nodiscard]] unsigned rt_cache_hash_size();
[[nodiscard]] unsigned rt_cache_rebuilds();

// Tunables of /proc/sys/net/ipv4/route.
extern int ip_rt_gc_thresh, ip_rt_max_size, ip_rt_gc_timeout, ip_rt_gc_interval, ip_rt_gc_min_interval,
	ip_rt_redirect_number, ip_rt_redirect_load, ip_rt_redirect_silence, ip_rt_error_cost, ip_rt_error_burst,
	ip_rt_gc_elasticity, ip_rt_mtu_expires, ip_rt_min_pmtu, ip_rt_min_advmss, ip_rt_secret_interval;

// Start-up: the route cache, addresses, the FIB, the views.
void ip_rt_init();
