// IPv4 addresses, the FIB and route resolution on a test Ethernet device:
// the kernel routes an address makes, secondaries and promotion, address
// types, output routes to local, loopback and connected destinations,
// input routes and martians, route insert/replace/delete answers, zone
// growth, the route cache's duplicate handling, inet peers and the dst
// collector's period.
#include <zuvex/net/arp.h>
#include <zuvex/net/dst.h>
#include <zuvex/net/etherdevice.h>
#include <zuvex/net/in.h>
#include <zuvex/net/ip.h>
#include <zuvex/net/snmp.h>
#include <zuvex/net/inetdevice.h>
#include <zuvex/net/inetpeer.h>
#include <zuvex/net/ip_fib.h>
#include <zuvex/net/neighbour.h>
#include <zuvex/net/net_namespace.h>
#include <zuvex/net/netlink.h>
#include <zuvex/net/route.h>
#include <zuvex/net/rtnetlink.h>
#include <zuvex/errno.h>
#include <zuvex/interrupt.h>
#include <zuvex/jhash.h>
#include <zuvex/jiffies.h>
#include <zuvex/ktest.h>
#include <zuvex/string.h>
#include "ktest_netdev.h"
#include "../../net/ipv4/route_internal.h"

namespace {

int del_addr(net_device* dev, u32 local)
{
	rtnl_guard g;
	in_device* idev = __in_dev_get(dev);
	for (inet_ifaddr** ifap = &idev->ifa_list; *ifap; ifap = &(*ifap)->ifa_next)
		if ((*ifap)->ifa_local == local) {
			inet_delete_addr(idev, ifap, 1);
			return 0;
		}
	return -EADDRNOTAVAIL;
}

// The type of the route the table holds for exactly dst/plen (0 none).
int table_route_type(u32 table, u32 dst, int plen)
{
	fib_route_table* tb = fib_get_table(&init_net, table);
	flow_key fl = {};
	fl.daddr = dst;
	fib_lookup_result res = {};
	if (tb->tb_lookup(tb, &fl, &res))
		return 0;
	int type = res.prefixlen == plen ? res.type : 0;
	fib_res_put(&res);
	return type;
}

int output_route(u32 daddr, u32 saddr, int oif, rt_cache_entry** rt)
{
	flow_key fl = {};
	fl.daddr = daddr;
	fl.saddr = saddr;
	fl.out_ifindex = oif;
	return ip_route_output_key(&init_net, rt, &fl);
}

void test_kernel_routes_of_an_address(ktest_ctx* t)
{
	ktest_netdev td("rt0");
	KT_ASSERT(t, td.dev);
	const u32 a = ipv4_addr(192, 168, 1, 5);
	KT_ASSERT_EQ(t, add_addr(td.dev, a, 24), 0);
	KT_EXPECT_EQ(t, table_route_type(RT_TABLE_LOCAL, a, 32), RTN_LOCAL);
	KT_EXPECT_EQ(t, table_route_type(RT_TABLE_MAIN, ipv4_addr(192, 168, 1, 0), 24), RTN_UNICAST);
	KT_EXPECT_EQ(t, table_route_type(RT_TABLE_LOCAL, ipv4_addr(192, 168, 1, 0), 32), RTN_BROADCAST);
	KT_EXPECT_EQ(t, table_route_type(RT_TABLE_LOCAL, ipv4_addr(192, 168, 1, 255), 32), RTN_BROADCAST);
	KT_EXPECT_EQ(t, inet_addr_type(&init_net, a), RTN_LOCAL);
	KT_EXPECT_EQ(t, inet_addr_type(&init_net, 0), RTN_BROADCAST);
	KT_EXPECT_EQ(t, inet_addr_type(&init_net, 0xffffffff), RTN_BROADCAST);
	KT_EXPECT_EQ(t, inet_addr_type(&init_net, ipv4_addr(224, 0, 0, 1)), RTN_MULTICAST);
	KT_EXPECT_EQ(t, inet_addr_type(&init_net, ipv4_addr(10, 9, 9, 9)), RTN_UNICAST);
	// A /32 address makes no prefix and no subnet broadcasts.
	const u32 b = ipv4_addr(10, 7, 7, 7);
	KT_ASSERT_EQ(t, add_addr(td.dev, b, 32), 0);
	KT_EXPECT_EQ(t, table_route_type(RT_TABLE_LOCAL, b, 32), RTN_LOCAL);
	KT_EXPECT_EQ(t, table_route_type(RT_TABLE_MAIN, b, 32), 0);
	// A /31 (a point-to-point pair) makes its prefix but no broadcasts.
	const u32 c = ipv4_addr(10, 8, 8, 4);
	KT_ASSERT_EQ(t, add_addr(td.dev, c, 31), 0);
	KT_EXPECT_EQ(t, table_route_type(RT_TABLE_LOCAL, c, 32), RTN_LOCAL);
	KT_EXPECT_EQ(t, table_route_type(RT_TABLE_MAIN, c, 31), RTN_UNICAST);
	KT_EXPECT_EQ(t, table_route_type(RT_TABLE_LOCAL, ipv4_addr(10, 8, 8, 5), 32), 0);
	KT_EXPECT_EQ(t, inet_addr_type(&init_net, ipv4_addr(10, 8, 8, 5)), RTN_UNICAST);
	KT_EXPECT_EQ(t, del_addr(td.dev, c), 0);
	KT_EXPECT_EQ(t, del_addr(td.dev, a), 0);
	KT_EXPECT_EQ(t, inet_addr_type(&init_net, a), RTN_UNICAST);
	KT_EXPECT_EQ(t, table_route_type(RT_TABLE_MAIN, ipv4_addr(192, 168, 1, 0), 24), 0);
}

void test_secondaries_and_promotion(ktest_ctx* t)
{
	ktest_netdev td("rt1");
	KT_ASSERT(t, td.dev);
	in_device* idev = __in_dev_get(td.dev);
	KT_ASSERT(t, idev);
	const u32 a1 = ipv4_addr(10, 0, 0, 1), a2 = ipv4_addr(10, 0, 0, 2), a3 = ipv4_addr(10, 0, 0, 3);
	KT_ASSERT_EQ(t, add_addr(td.dev, a1, 8), 0);
	KT_ASSERT_EQ(t, add_addr(td.dev, a2, 8), 0);
	KT_EXPECT(t, idev->ifa_list->ifa_next && (idev->ifa_list->ifa_next->ifa_flags & IFA_F_SECONDARY));
	KT_EXPECT_EQ(t, add_addr(td.dev, a1, 8), -EEXIST);
	KT_EXPECT_EQ(t, add_addr(td.dev, a3, 8, RT_SCOPE_LINK), -EINVAL);
	// Without promotion the secondary goes with its primary.
	KT_EXPECT_EQ(t, del_addr(td.dev, a1), 0);
	KT_EXPECT(t, idev->ifa_list == nullptr);
	// With promotion it becomes primary and keeps its routes.
	KT_ASSERT_EQ(t, add_addr(td.dev, a1, 8), 0);
	KT_ASSERT_EQ(t, add_addr(td.dev, a2, 8), 0);
	in_dev_conf_set(idev, IPV4_DEVCONF_PROMOTE_SECONDARIES, 1);
	KT_EXPECT_EQ(t, del_addr(td.dev, a1), 0);
	KT_ASSERT(t, idev->ifa_list != nullptr);
	KT_EXPECT_EQ(t, idev->ifa_list->ifa_local, a2);
	KT_EXPECT(t, !(idev->ifa_list->ifa_flags & IFA_F_SECONDARY));
	KT_EXPECT_EQ(t, inet_addr_type(&init_net, a2), RTN_LOCAL);
	KT_EXPECT_EQ(t, table_route_type(RT_TABLE_MAIN, ipv4_addr(10, 0, 0, 0), 8), RTN_UNICAST);
}

void test_output_routes(ktest_ctx* t)
{
	ktest_netdev td("rt2");
	KT_ASSERT(t, td.dev);
	const u32 a = ipv4_addr(172, 16, 3, 1);
	KT_ASSERT_EQ(t, add_addr(td.dev, a, 24), 0);
	rt_cache_entry* rt = nullptr;
	// To our own address: loopback, local.
	KT_ASSERT_EQ(t, output_route(a, 0, 0, &rt), 0);
	KT_EXPECT(t, rt->u_dst.device == init_net.loopback_dev);
	KT_EXPECT(t, rt->route_flags & RTCF_LOCAL);
	KT_EXPECT_EQ(t, rt->path_src, a);
	ip_rt_put(rt);
	// No destination and no source: 127.0.0.1 over loopback.
	KT_ASSERT_EQ(t, output_route(0, 0, 0, &rt), 0);
	KT_EXPECT_EQ(t, rt->path_dst, htonl(INADDR_LOOPBACK));
	KT_EXPECT(t, rt->u_dst.device == init_net.loopback_dev);
	ip_rt_put(rt);
	// A connected destination: the device, source chosen from it, next
	// hop the destination itself, and a neighbour bound.
	const u32 peer = ipv4_addr(172, 16, 3, 9);
	KT_ASSERT_EQ(t, output_route(peer, 0, 0, &rt), 0);
	KT_EXPECT(t, rt->u_dst.device == td.dev);
	KT_EXPECT_EQ(t, rt->path_src, a);
	KT_EXPECT_EQ(t, rt->next_hop, peer);
	KT_EXPECT(t, rt->u_dst.neighbour != nullptr);
	KT_EXPECT_EQ(t, dst_mtu(&rt->u_dst), 1500u);
	KT_EXPECT_EQ(t, dst_metric(&rt->u_dst, RTAX_ADVMSS), 1460u);
	// The same request again hits the cache and gets the same entry.
	rt_cache_entry* rt2 = nullptr;
	u32 hits = rt_cache_stats.out_hit;
	KT_ASSERT_EQ(t, output_route(peer, 0, 0, &rt2), 0);
	KT_EXPECT(t, rt2 == rt);
	KT_EXPECT_EQ(t, rt_cache_stats.out_hit, hits + 1);
	ip_rt_put(rt2);
	ip_rt_put(rt);
	// Unreachable without a route; source 127.0.0.1 on an Ethernet device
	// and a multicast source are refused.
	KT_EXPECT_EQ(t, output_route(ipv4_addr(203, 0, 113, 1), 0, 0, &rt), -ENETUNREACH);
	KT_EXPECT_EQ(t, output_route(peer, htonl(INADDR_LOOPBACK), td.dev->ifindex, &rt), -EINVAL);
	KT_EXPECT_EQ(t, output_route(peer, ipv4_addr(224, 1, 1, 1), 0, &rt), -EINVAL);
	// A source that is not ours is refused.
	KT_EXPECT_EQ(t, output_route(peer, ipv4_addr(172, 16, 3, 77), 0, &rt), -EINVAL);
	rt_cache_drop_all(&init_net, 0);
}

skbuff* ip_packet(net_device* dev)
{
	skbuff* skb = alloc_skb(64, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 16);
	memset(skb_put(skb, 20), 0, 20);
	skb_reset_network_header(skb);
	skb->dev = dev;
	skb->protocol = htons(ETH_P_IP);
	return skb;
}

void test_input_routes(ktest_ctx* t)
{
	ktest_netdev td("rt3");
	KT_ASSERT(t, td.dev);
	const u32 a = ipv4_addr(172, 17, 0, 1), peer = ipv4_addr(172, 17, 0, 2);
	KT_ASSERT_EQ(t, add_addr(td.dev, a, 16), 0);
	static const struct {
		u32 daddr, saddr;
		int err;
		u32 flags;
	} cases[] = {
		{ a, peer, 0, RTCF_LOCAL },
		{ 0xffffffff, peer, 0, RTCF_BROADCAST | RTCF_LOCAL },
		{ 0, 0, 0, RTCF_BROADCAST | RTCF_LOCAL },
		{ a, htonl(INADDR_LOOPBACK), -EINVAL, 0 },          // martian source
		{ a, ipv4_addr(224, 0, 0, 5), -EINVAL, 0 },
		{ htonl(INADDR_LOOPBACK), peer, -EHOSTUNREACH, 0 }, // martian destination
		{ ipv4_addr(8, 8, 8, 8), peer, -EHOSTUNREACH, 0 },  // not forwarding
	};
	for (const auto& c : cases) {
		skbuff* skb = ip_packet(td.dev);
		KT_ASSERT(t, skb);
		u32 msrc = rt_cache_stats.in_martian_src, mdst = rt_cache_stats.in_martian_dst;
		int err;
		{
			bh_guard bh;
			err = ip_route_input(skb, c.daddr, c.saddr, 0, td.dev);
		}
		KT_EXPECT_EQ(t, err, c.err);
		if (!err) {
			KT_ASSERT(t, skb->dst);
			KT_EXPECT_EQ(t, skb_rtable(skb)->route_flags & (RTCF_LOCAL | RTCF_BROADCAST), c.flags);
		}
		if (c.err == -EINVAL)
			KT_EXPECT_EQ(t, rt_cache_stats.in_martian_src, msrc + 1);
		if (c.daddr == htonl(INADDR_LOOPBACK))
			KT_EXPECT_EQ(t, rt_cache_stats.in_martian_dst, mdst + 1);
		kfree_skb(skb);
	}
	rt_cache_drop_all(&init_net, 0);
}

fib_route_config route_cfg(u32 dst, int plen, u32 gw, int oif, unsigned nlflags)
{
	fib_route_config cfg = {};
	cfg.fc_dst = dst;
	cfg.fc_dst_len = plen;
	cfg.fc_gw = gw;
	cfg.fc_oif = oif;
	cfg.fc_table = RT_TABLE_MAIN;
	cfg.fc_protocol = RTPROT_BOOT;
	cfg.fc_type = RTN_UNICAST;
	cfg.fc_scope = gw ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
	cfg.fc_nlflags = nlflags;
	cfg.fc_nlinfo_net = &init_net;
	return cfg;
}

void test_route_insert_and_delete_answers(ktest_ctx* t)
{
	ktest_netdev td("rt4");
	KT_ASSERT(t, td.dev);
	KT_ASSERT_EQ(t, add_addr(td.dev, ipv4_addr(10, 20, 0, 1), 16), 0);
	fib_route_table* tb = fib_get_table(&init_net, RT_TABLE_MAIN);
	const u32 gw = ipv4_addr(10, 20, 0, 254);
	rtnl_guard g;
	fib_route_config c = route_cfg(ipv4_addr(198, 51, 100, 0), 24, gw, 0, NLM_F_CREATE);
	KT_EXPECT_EQ(t, tb->tb_insert(tb, &c), 0);
	c = route_cfg(ipv4_addr(198, 51, 100, 0), 24, gw, 0, NLM_F_CREATE);
	KT_EXPECT_EQ(t, tb->tb_insert(tb, &c), -EEXIST);
	c = route_cfg(ipv4_addr(198, 51, 100, 0), 24, gw, 0, NLM_F_CREATE | NLM_F_REPLACE);
	KT_EXPECT_EQ(t, tb->tb_insert(tb, &c), 0);
	c = route_cfg(ipv4_addr(198, 51, 101, 0), 24, gw, 0, 0);
	KT_EXPECT_EQ(t, tb->tb_insert(tb, &c), -ENOENT);
	c = route_cfg(ipv4_addr(198, 51, 100, 1), 24, gw, 0, NLM_F_CREATE);
	KT_EXPECT_EQ(t, tb->tb_insert(tb, &c), -EINVAL);   // host bits outside the mask
	c = route_cfg(ipv4_addr(198, 51, 100, 0), 33, gw, 0, NLM_F_CREATE);
	KT_EXPECT_EQ(t, tb->tb_insert(tb, &c), -EINVAL);
	// A route through the gateway resolves there.
	{
		rtnl_unlock_only();
		rt_cache_entry* rt = nullptr;
		int err = output_route(ipv4_addr(198, 51, 100, 7), 0, 0, &rt);
		KT_EXPECT_EQ(t, err, 0);
		if (!err) {
			KT_EXPECT(t, rt->u_dst.device == td.dev);
			KT_EXPECT_EQ(t, rt->next_hop, gw);
			ip_rt_put(rt);
		}
		rtnl_lock();
	}
	c = route_cfg(ipv4_addr(198, 51, 100, 0), 24, 0, 0, 0);
	c.fc_scope = RT_SCOPE_NOWHERE;
	c.fc_type = 0;
	c.fc_protocol = 0;
	KT_EXPECT_EQ(t, tb->tb_delete(tb, &c), 0);
	KT_EXPECT_EQ(t, tb->tb_delete(tb, &c), -ESRCH);
	// A blackhole route with a gateway is refused; metric type 14 too.
	c = route_cfg(ipv4_addr(198, 51, 102, 0), 24, gw, 0, NLM_F_CREATE);
	c.fc_type = RTN_BLACKHOLE;
	KT_EXPECT_EQ(t, tb->tb_insert(tb, &c), -EINVAL);
	u32 mx[2] = { (4u + 4u) | (14u << 16), 1 };
	c = route_cfg(ipv4_addr(198, 51, 103, 0), 24, gw, 0, NLM_F_CREATE);
	c.fc_mx = reinterpret_cast<const nlattr*>(mx);
	c.fc_mx_len = sizeof(mx);
	KT_EXPECT_EQ(t, tb->tb_insert(tb, &c), -EINVAL);
}

// The gateway a table lookup for dst with tos gives (0 none).
u32 table_gateway(u32 dst, u8 tos)
{
	fib_route_table* tb = fib_get_table(&init_net, RT_TABLE_MAIN);
	flow_key fl = {};
	fl.daddr = dst;
	fl.key_tos = tos;
	fib_lookup_result res = {};
	if (tb->tb_lookup(tb, &fl, &res))
		return 0;
	u32 gw = res.fi->fib_nh.nh_gw;
	fib_res_put(&res);
	return gw;
}

// The gateway of a fresh (uncached) output route to dst.
u32 output_gateway(u32 dst)
{
	rt_cache_new_generation();
	rt_cache_entry* rt = nullptr;
	if (output_route(dst, 0, 0, &rt))
		return 0;
	u32 gw = rt->next_hop;
	ip_rt_put(rt);
	return gw;
}

void test_alias_order_and_default_route_choice(ktest_ctx* t)
{
	ktest_netdev td("rt7");
	KT_ASSERT(t, td.dev);
	KT_ASSERT_EQ(t, add_addr(td.dev, ipv4_addr(10, 40, 0, 1), 16), 0);
	fib_route_table* tb = fib_get_table(&init_net, RT_TABLE_MAIN);
	const u32 ga = ipv4_addr(10, 40, 0, 2), gb = ipv4_addr(10, 40, 0, 3), gc = ipv4_addr(10, 40, 0, 4);
	const u32 net = ipv4_addr(198, 51, 110, 0);
	// Aliases of one prefix: TOS first (higher before lower, 0 last), then
	// priority (lower first); a lookup takes the first whose TOS is 0 or
	// the flow's.
	struct alias {
		u8 tos;
		u32 prio;
	};
	static const alias aliases[] = { { 0, 10 }, { 0x10, 20 }, { 0, 5 }, { 0x08, 1 } };
	const u32 gws[] = { ga, gb, gc, ga };
	{
		rtnl_guard g;
		for (unsigned i = 0; i < 4; i++) {
			fib_route_config c = route_cfg(net, 24, gws[i], 0, NLM_F_CREATE);
			c.fc_tos = aliases[i].tos;
			c.fc_priority = aliases[i].prio;
			KT_EXPECT_EQ(t, tb->tb_insert(tb, &c), 0);
		}
	}
	KT_EXPECT_EQ(t, table_gateway(ipv4_addr(198, 51, 110, 9), 0x10), gb);
	KT_EXPECT_EQ(t, table_gateway(ipv4_addr(198, 51, 110, 9), 0x08), ga);
	KT_EXPECT_EQ(t, table_gateway(ipv4_addr(198, 51, 110, 9), 0), gc);   // priority 5 before 10
	KT_EXPECT_EQ(t, table_gateway(ipv4_addr(198, 51, 110, 9), 0x04), gc);
	{
		rtnl_guard g;
		fib_route_config c = route_cfg(net, 24, gc, 0, 0);
		c.fc_priority = 5;
		KT_EXPECT_EQ(t, tb->tb_delete(tb, &c), 0);
	}
	KT_EXPECT_EQ(t, table_gateway(ipv4_addr(198, 51, 110, 9), 0), ga);
	{
		rtnl_guard g;
		static const unsigned left[] = { 0, 1, 3 };
		for (unsigned i : left) {
			fib_route_config c = route_cfg(net, 24, gws[i], 0, 0);
			c.fc_tos = aliases[i].tos;
			c.fc_priority = aliases[i].prio;
			KT_EXPECT_EQ(t, tb->tb_delete(tb, &c), 0);
		}
	}
	KT_EXPECT_EQ(t, table_gateway(ipv4_addr(198, 51, 110, 9), 0), 0u);
	const u32 defaults[] = { ga, gb };
	// Two default routes of one priority: the first while neither
	// gateway is known to be alive; the second once it is reachable and
	// the first is not; the first again once it is reachable too.
	{
		rtnl_guard g;
		for (u32 gw : defaults) {
			fib_route_config c = route_cfg(0, 0, gw, 0, NLM_F_CREATE | NLM_F_APPEND);
			KT_EXPECT_EQ(t, tb->tb_insert(tb, &c), 0);
		}
	}
	const u32 far = ipv4_addr(203, 0, 113, 9);
	KT_EXPECT_EQ(t, output_gateway(far), ga);
	static const u8 mac_a[6] = { 2, 0, 0, 0, 0, 2 }, mac_b[6] = { 2, 0, 0, 0, 0, 3 };
	neighbour* nb = neigh_create(&arp_tbl, &gb, td.dev);
	KT_ASSERT(t, !IS_ERR(nb));
	KT_EXPECT_EQ(t, neigh_update(nb, mac_b, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN), 0);
	KT_EXPECT_EQ(t, output_gateway(far), gb);
	neighbour* na = neigh_create(&arp_tbl, &ga, td.dev);
	KT_ASSERT(t, !IS_ERR(na));
	KT_EXPECT_EQ(t, neigh_update(na, mac_a, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN), 0);
	KT_EXPECT_EQ(t, output_gateway(far), ga);
	// A failed first gateway hands over to the second.
	KT_EXPECT_EQ(t, neigh_update(na, nullptr, NUD_FAILED, NEIGH_UPDATE_F_ADMIN), 0);
	KT_EXPECT_EQ(t, output_gateway(far), gb);
	neigh_release(na);
	neigh_release(nb);
	{
		rtnl_guard g;
		for (u32 gw : defaults) {
			fib_route_config c = route_cfg(0, 0, gw, 0, 0);
			KT_EXPECT_EQ(t, tb->tb_delete(tb, &c), 0);
		}
	}
	rt_cache_new_generation();
}

void test_zone_growth(ktest_ctx* t)
{
	ktest_netdev td("rt5");
	KT_ASSERT(t, td.dev);
	KT_ASSERT_EQ(t, add_addr(td.dev, ipv4_addr(10, 30, 0, 1), 16), 0);
	fib_route_table* tb = fib_get_table(&init_net, RT_TABLE_MAIN);
	const u32 gw = ipv4_addr(10, 30, 0, 254);
	rtnl_guard g;
	auto add = [&](unsigned i) {
		fib_route_config c = route_cfg(htonl(0x0b000000 | (i << 8)), 24, gw, 0, NLM_F_CREATE);
		return tb->tb_insert(tb, &c);
	};
	unsigned divisor_after[600] = {};
	for (unsigned i = 0; i < 600; i++) {
		KT_ASSERT_EQ(t, add(i), 0);
		divisor_after[i] = fib_hash_zone_divisor(tb, 24);
	}
	// Grows on the insert that finds 33 nodes, and on the one with 513.
	KT_EXPECT_EQ(t, divisor_after[32], 16u);
	KT_EXPECT_EQ(t, divisor_after[33], 256u);
	KT_EXPECT_EQ(t, divisor_after[512], 256u);
	KT_EXPECT_EQ(t, divisor_after[513], 1024u);
	// Two routes with the same attributes share one record.
	unsigned infos = fib_info_count();
	KT_EXPECT_EQ(t, add(600), 0);
	KT_EXPECT_EQ(t, fib_info_count(), infos);
	for (unsigned i = 0; i <= 600; i++) {
		fib_route_config c = route_cfg(htonl(0x0b000000 | (i << 8)), 24, 0, 0, 0);
		c.fc_scope = RT_SCOPE_NOWHERE;
		c.fc_type = 0;
		KT_EXPECT_EQ(t, tb->tb_delete(tb, &c), 0);
	}
}

// The tree rebalances on both sides and by single and double rotations:
// keys inserted in rising, falling and scattered order (the byte swap of
// htonl scatters the rising host order as well).
void test_inet_peers_under_increasing_addresses(ktest_ctx* t)
{
	constexpr unsigned N = 2000;
	static inet_peer* peers[N];
	static constexpr struct {
		const char* order;
		unsigned (*key)(unsigned i);
	} orders[] = {
		{ "rising", [](unsigned i) { return htonl(0x0a640000 + i); } },
		{ "rising host order", [](unsigned i) { return 0x0a640000 + i; } },
		{ "falling host order", [](unsigned i) { return 0x0a640000 + (N - 1 - i); } },
		{ "scattered", [](unsigned i) { return 0x0a640000 + (i * 7919) % N; } },
	};
	for (const auto& o : orders) {
		int failures = t->failures;
		int before = inet_peer_total();
		for (unsigned i = 0; i < N; i++) {
			peers[i] = inet_peer_find(o.key(i), 1);
			KT_ASSERT(t, peers[i]);
		}
		KT_EXPECT_EQ(t, inet_peer_total(), before + static_cast<int>(N));
		// AVL: 2000 nodes fit in height 11 (balanced would be 11; AVL at
		// most 1.44 log2).
		KT_EXPECT(t, inet_peer_tree_height() <= 16);
		unsigned same = 0;
		for (unsigned i = 0; i < N; i++) {
			inet_peer* again = inet_peer_find(o.key(i), 0);
			same += again == peers[i];
			if (again)
				inet_peer_release(again);
		}
		KT_EXPECT_EQ(t, same, N);
		for (unsigned i = 0; i < N; i++)
			inet_peer_release(peers[i]);
		// Pruning with a TTL longer than the records have been unused
		// keeps every one of them (older ones of other users may go).
		while (!inet_peer_prune_once(static_cast<int>(60 * HZ))) {
		}
		unsigned kept = 0;
		for (unsigned i = 0; i < N; i++)
			if (inet_peer* p = inet_peer_find(o.key(i), 0)) {
				kept++;
				inet_peer_release(p);
			}
		KT_EXPECT_EQ(t, kept, N);
		// Pruning with TTL 0 takes every unused record.
		while (!inet_peer_prune_once(0)) {
		}
		KT_EXPECT_EQ(t, inet_peer_total(), before);
		if (t->failures != failures)
			ktest_fail(t, __FILE__, __LINE__, "in the %s order", o.order);
	}
}

void test_dst_collector_period(ktest_ctx* t)
{
	ktest_netdev td("rt6");
	KT_ASSERT(t, td.dev);
	KT_ASSERT_EQ(t, add_addr(td.dev, ipv4_addr(10, 40, 0, 1), 16), 0);
	rt_cache_entry* rt = nullptr;
	KT_ASSERT_EQ(t, output_route(ipv4_addr(10, 40, 0, 2), 0, 0, &rt), 0);
	// Flushed while held: it waits on the busy list and the period grows.
	rt_cache_drop_all(&init_net, 0);
	// Settle: every freed entry nobody holds is destroyed, ours waits.
	rcu_barrier_bh();
	dst_gc_run_now();
	rcu_barrier_bh();
	dst_gc_run_now();
	dst_gc_state s1 = dst_gc_snapshot();
	KT_EXPECT(t, s1.busy_count >= 1);
	unsigned long e1 = s1.timer_expires;
	dst_gc_run_now();
	dst_gc_state s2 = dst_gc_snapshot();
	KT_EXPECT(t, s2.timer_expires > e1 || s2.timer_expires == 120000);
	ip_rt_put(rt);
	dst_gc_run_now();
	KT_EXPECT(t, dst_gc_snapshot().busy_count < s1.busy_count);
}


// One series of collector runs made here while one freed entry stays
// referenced; false when the collector's own work ran in between (its
// first delay is only 100 jiffies), which moves the series by a step.
bool dst_collector_series(ktest_ctx* t, bool* clean)
{
	*clean = false;
	rt_cache_entry* held = nullptr;
	rt_cache_entry* other = nullptr;
	if (output_route(ipv4_addr(10, 41, 0, 2), 0, 0, &held) || output_route(ipv4_addr(10, 41, 0, 3), 0, 0, &other)) {
		KT_EXPECT(t, false);
		if (held)
			ip_rt_put(held);
		return true;
	}
	ip_rt_put(other);
	rt_cache_drop_all(&init_net, 0);
	rcu_barrier_bh();
	// Both freed entries wait on the garbage list, and the free asked for
	// a run 100 jiffies on.
	dst_gc_state s = dst_gc_snapshot();
	if (s.garbage_count < 2) {
		ip_rt_put(held);
		return false;
	}
	KT_EXPECT_EQ(t, s.timer_inc, 500ul);
	KT_EXPECT_EQ(t, s.timer_expires, 100ul);
	// The first run destroys the unreferenced one: more work than a tenth
	// of the delayed, so the period stays quick.
	unsigned runs = s.runs;
	unsigned long before = jiffies;
	dst_gc_run_now();
	unsigned long after = jiffies;
	s = dst_gc_snapshot();
	bool ok = s.runs == runs + 1;
	KT_EXPECT_EQ(t, s.timer_inc, 500ul);
	KT_EXPECT_EQ(t, s.timer_expires, 100ul);
	KT_EXPECT(t, s.next_run - before >= 100 && s.next_run - after <= 100);
	// Then nothing but the held entry: each run lengthens the period by
	// the increment, and the increment by 500.
	static constexpr unsigned long periods[] = { 600, 1600, 3100, 5100, 7600 };
	for (unsigned i = 0; ok && i < array_size(periods); i++) {
		runs = s.runs;
		before = jiffies;
		dst_gc_run_now();
		after = jiffies;
		s = dst_gc_snapshot();
		ok = s.runs == runs + 1;
		if (!ok)
			break;
		unsigned long p = periods[i];
		KT_EXPECT_EQ(t, s.timer_expires, p);
		KT_EXPECT_EQ(t, s.timer_inc, 1000ul + 500 * i);
		KT_EXPECT(t, s.busy_count >= 1);
		if (p <= 4000) {
			KT_EXPECT(t, s.next_run - before >= p && s.next_run - after <= p);
		} else {
			// Above 4000 the delay ends on a whole second (the jiffy the
			// run was queued in may have moved on since the rounding).
			KT_EXPECT(t, s.next_run % HZ <= after - before);
			KT_EXPECT(t, s.next_run - before >= p - HZ / 4 && s.next_run - after <= p + HZ);
		}
	}
	unsigned busy = s.busy_count;
	ip_rt_put(held);
	if (!ok)
		return false;
	// Released: destroyed at the next run; with the busy list empty the
	// collector queues nothing more until new garbage comes.
	dst_gc_run_now();
	s = dst_gc_snapshot();
	KT_EXPECT(t, s.busy_count < busy);
	if (s.busy_count == 0) {
		KT_EXPECT_EQ(t, s.timer_inc, 120000ul);
		KT_EXPECT_EQ(t, s.next_run, 0ul);
	}
	*clean = true;
	return true;
}

void test_dst_collector_periods_100_600_1600(ktest_ctx* t)
{
	ktest_netdev td("rt10");
	KT_ASSERT(t, td.dev);
	KT_ASSERT_EQ(t, add_addr(td.dev, ipv4_addr(10, 41, 0, 1), 16), 0);
	// Start from a quiet collector: everything freed so far destroyed.
	rt_cache_drop_all(&init_net, 0);
	rcu_barrier_bh();
	dst_gc_run_now();
	bool clean = false;
	int tries = 0;
	while (tries < 5 && !dst_collector_series(t, &clean))
		tries++;
	KT_EXPECT(t, clean);
	rt_cache_drop_all(&init_net, 0);
}


// Cached entries of ours (destinations 10.44/16, all through one gateway
// and so one neighbour) still in the hash table.
unsigned hashed_gc_entries()
{
	unsigned n = 0;
	bh_guard bh;
	for (unsigned i = 0; i < rt_cache_hash_size(); i++)
		for (rt_cache_entry* rt = rt_cache_chain(i); rt; rt = rt_cache_chain_next(rt))
			if ((ntohl(rt->key.daddr) >> 16) == 0x0a2c)
				n++;
	return n;
}

// Everything freed so far destroyed: the family's entry count is what the
// table holds plus what stays referenced.
void settle_freed_entries()
{
	rcu_barrier_bh();
	dst_gc_run_now();
}

// The cache's collector against its goals: ignored inside the minimum
// interval; in the dangerous area (more entries than elasticity << log)
// it frees max(overshoot / 2, table size) entries, stopping at the end of
// the bucket that met the goal; a goal the table cannot meet is counted
// as missed, and a referenced entry never goes, however old.
void test_route_cache_collector_goals(ktest_ctx* t)
{
	ktest_netdev td("rt11");
	KT_ASSERT(t, td.dev);
	KT_ASSERT_EQ(t, add_addr(td.dev, ipv4_addr(10, 43, 0, 1), 16), 0);
	{
		fib_route_table* tb = fib_get_table(&init_net, RT_TABLE_MAIN);
		rtnl_guard g;
		fib_route_config c = route_cfg(ipv4_addr(10, 44, 0, 0), 16, ipv4_addr(10, 43, 0, 254), 0, NLM_F_CREATE);
		KT_ASSERT_EQ(t, tb->tb_insert(tb, &c), 0);
	}
	const unsigned size = rt_cache_hash_size();
	const int saved_elasticity = ip_rt_gc_elasticity, saved_min_interval = ip_rt_gc_min_interval;
	rt_cache_drop_all(&init_net, 0);
	settle_freed_entries();
	// Filled with collections held off: every allocation past the threshold
	// asks for one, and each is ignored inside the huge minimum interval.
	ip_rt_gc_min_interval = 0x3fffffff;
	const unsigned n = size * 5 / 2;
	rt_cache_entry* held = nullptr;
	KT_ASSERT_EQ(t, output_route(htonl(0x0a2cffff), 0, 0, &held), 0);
	held->u_dst.last_use = jiffies - 400000;
	unsigned made = 0;
	for (unsigned i = 0; i < n; i++) {
		rt_cache_entry* rt = nullptr;
		if (output_route(htonl(0x0a2c0000 + 1 + i), 0, 0, &rt))
			break;
		rt->u_dst.last_use = jiffies - 400000;   // older than any timeout
		ip_rt_put(rt);
		made++;
	}
	KT_EXPECT_EQ(t, made, n);
	KT_EXPECT(t, rt_cache_stats.gc_ignored > 0);

	// Inside the minimum interval (and below the maximum size): ignored.
	u32 total = rt_cache_stats.gc_total, ignored = rt_cache_stats.gc_ignored;
	unsigned before = hashed_gc_entries();
	KT_EXPECT_EQ(t, rt_cache_collect(&ipv4_rt_dst_ops), 0);
	KT_EXPECT_EQ(t, rt_cache_stats.gc_total, total + 1);
	KT_EXPECT_EQ(t, rt_cache_stats.gc_ignored, ignored + 1);
	KT_EXPECT_EQ(t, hashed_gc_entries(), before);

	// Dangerous area with elasticity 1: goal = max((entries - size) / 2, size).
	ip_rt_gc_min_interval = 0;
	ip_rt_gc_elasticity = 1;
	settle_freed_entries();
	int entries = atomic_read(&ipv4_rt_dst_ops.entries);
	KT_EXPECT(t, entries > static_cast<int>(size));
	int over = (entries - static_cast<int>(size)) / 2;
	unsigned goal = over > static_cast<int>(size) ? over : size;
	u32 missed = rt_cache_stats.gc_goal_miss;
	before = hashed_gc_entries();
	KT_EXPECT_EQ(t, rt_cache_collect(&ipv4_rt_dst_ops), 0);
	unsigned ours = before - hashed_gc_entries();
	settle_freed_entries();
	// Entries of other users count towards the goal too; the sweep ends
	// with the bucket that met it (chains here are a few entries long).
	unsigned freed = static_cast<unsigned>(entries - atomic_read(&ipv4_rt_dst_ops.entries));
	KT_EXPECT(t, freed >= goal && freed < goal + 16);
	KT_EXPECT(t, ours <= freed && ours + 16 > goal);
	KT_EXPECT_EQ(t, rt_cache_stats.gc_goal_miss, missed);

	// Elasticity 0: goal = max(entries / 2, size).  Some one and a half
	// table sizes of entries are left: the goal is the table size again,
	// and it is met.
	ip_rt_gc_elasticity = 0;
	entries = atomic_read(&ipv4_rt_dst_ops.entries);
	KT_EXPECT(t, static_cast<unsigned>(entries) > size && static_cast<unsigned>(entries) / 2 <= size);
	KT_EXPECT_EQ(t, rt_cache_collect(&ipv4_rt_dst_ops), 0);
	settle_freed_entries();
	freed = static_cast<unsigned>(entries - atomic_read(&ipv4_rt_dst_ops.entries));
	KT_EXPECT(t, freed >= size && freed < size + 16);
	KT_EXPECT_EQ(t, rt_cache_stats.gc_goal_miss, missed);
	// Now the goal is more than the table can give: every old unreferenced
	// entry goes, the held one stays, the miss is counted and, below the
	// maximum size, there is room.
	entries = atomic_read(&ipv4_rt_dst_ops.entries);
	KT_EXPECT(t, static_cast<unsigned>(entries) < size);
	KT_EXPECT_EQ(t, rt_cache_collect(&ipv4_rt_dst_ops), 0);
	KT_EXPECT_EQ(t, rt_cache_stats.gc_goal_miss, missed + 1);
	KT_EXPECT_EQ(t, hashed_gc_entries(), 1u);
	{
		bh_guard bh;
		bool found = false;
		for (unsigned i = 0; i < size; i++)
			for (rt_cache_entry* rt = rt_cache_chain(i); rt; rt = rt_cache_chain_next(rt))
				found = found || rt == held;
		KT_EXPECT(t, found);
	}
	ip_rt_gc_elasticity = saved_elasticity;
	ip_rt_gc_min_interval = saved_min_interval;
	ip_rt_put(held);
	rt_cache_drop_all(&init_net, 0);
	settle_freed_entries();
}


// Destinations on 10.80/16 whose output entries (no source, any device)
// share the chain of the first one.
unsigned colliding_destinations(u32* out, unsigned n)
{
	unsigned mask = rt_cache_hash_size() - 1;
	u32 gen = rt_generation_current();
	unsigned want = jhash_3words(htonl(0x0a500002), 0, 0, gen) & mask;
	unsigned found = 0;
	for (u32 h = 2; found < n && h < 0xfffe; h++) {
		u32 d = htonl(0x0a500000 | h);
		if ((jhash_3words(d, 0, 0, gen) & mask) == want)
			out[found++] = d;
	}
	return found;
}

void test_insertion_evicts_past_the_elasticity(ktest_ctx* t)
{
	ktest_netdev td("rt7");
	KT_ASSERT(t, td.dev);
	KT_ASSERT_EQ(t, add_addr(td.dev, ipv4_addr(10, 80, 0, 1), 16), 0);
	rt_cache_drop_all(&init_net, 0);
	u32 d[10];
	KT_ASSERT_EQ(t, colliding_destinations(d, 10), 10u);
	for (unsigned i = 0; i < 10; i++) {
		rt_cache_entry* rt = nullptr;
		KT_ASSERT_EQ(t, output_route(d[i], 0, 0, &rt), 0);
		rt->u_dst.last_use = jiffies - 1000 + i;   // older first
		ip_rt_put(rt);
	}
	// The tenth met nine unreferenced entries (more than 8): the oldest went.
	u32 slow = rt_cache_stats.out_slow_tot;
	rt_cache_entry* rt = nullptr;
	KT_ASSERT_EQ(t, output_route(d[1], 0, 0, &rt), 0);
	ip_rt_put(rt);
	KT_EXPECT_EQ(t, rt_cache_stats.out_slow_tot, slow);
	KT_ASSERT_EQ(t, output_route(d[0], 0, 0, &rt), 0);
	ip_rt_put(rt);
	KT_EXPECT_EQ(t, rt_cache_stats.out_slow_tot, slow + 1);
	rt_cache_drop_all(&init_net, 0);
}

void test_too_long_chains_turn_caching_off(ktest_ctx* t)
{
	ktest_netdev td("rt8");
	KT_ASSERT(t, td.dev);
	KT_ASSERT_EQ(t, add_addr(td.dev, ipv4_addr(10, 80, 0, 1), 16), 0);
	rt_cache_drop_all(&init_net, 0);
	constexpr unsigned N = 40;
	static u32 d[N];
	static rt_cache_entry* held[N];
	KT_ASSERT_EQ(t, colliding_destinations(d, N), N);
	int saved_limit = rt_cache_rebuild_count;
	rt_cache_rebuild_count = static_cast<int>(rt_cache_rebuilds());
	unsigned made = 0;
	// Every entry of the chain held: past the chain limit the hash is
	// re-keyed, and one rebuild over the limit turns caching off.
	for (; made < N && rt_caching(&init_net); made++)
		KT_ASSERT_EQ(t, output_route(d[made], 0, 0, &held[made]), 0);
	KT_EXPECT(t, !rt_caching(&init_net));
	// Routing still works, every request building a fresh entry.
	u32 slow = rt_cache_stats.out_slow_tot;
	for (int i = 0; i < 2; i++) {
		rt_cache_entry* rt = nullptr;
		KT_ASSERT_EQ(t, output_route(ipv4_addr(10, 80, 7, 7), 0, 0, &rt), 0);
		KT_EXPECT(t, rt->u_dst.device == td.dev);
		ip_rt_put(rt);
	}
	KT_EXPECT_EQ(t, rt_cache_stats.out_slow_tot, slow + 2);
	for (unsigned i = 0; i < made; i++)
		ip_rt_put(held[i]);
	// Raising the limit to the count brings caching back.
	rt_cache_rebuild_count = saved_limit > static_cast<int>(rt_cache_rebuilds()) ? saved_limit
										      : static_cast<int>(rt_cache_rebuilds());
	KT_EXPECT(t, rt_caching(&init_net));
	rt_cache_drop_all(&init_net, 0);
}

void test_path_mtu(ktest_ctx* t)
{
	ktest_netdev td("rt9");
	KT_ASSERT(t, td.dev);
	const u32 a = ipv4_addr(10, 90, 0, 1), peer = ipv4_addr(10, 90, 0, 2);
	KT_ASSERT_EQ(t, add_addr(td.dev, a, 16), 0);
	// A jumbo-frame link: the report's datagram is smaller than the path.
	td.dev->mtu = 9000;
	rt_cache_entry* rt = nullptr;
	KT_ASSERT_EQ(t, output_route(peer, 0, 0, &rt), 0);
	KT_EXPECT_EQ(t, dst_mtu(&rt->u_dst), 9000u);
	// A fragmentation-needed report without an MTU about a 1500-byte
	// datagram: the plateau below it.
	u8 iph[20] = {};
	iph[0] = 0x45;
	u16 len = htons(1500);
	memcpy(iph + 2, &len, 2);
	memcpy(iph + 12, &a, 4);
	memcpy(iph + 16, &peer, 4);
	KT_EXPECT_EQ(t, rt_frag_needed(&init_net, iph, 0, td.dev), 1492);
	KT_EXPECT_EQ(t, dst_mtu(&rt->u_dst), 1492u);
	KT_EXPECT(t, rt->u_dst.expires != 0);
	// An update to 500 stores the minimum 552 and locks it.
	rt->u_dst.ops->update_pmtu(&rt->u_dst, 500);
	KT_EXPECT_EQ(t, dst_mtu(&rt->u_dst), 552u);
	KT_EXPECT(t, dst_metric_locked(&rt->u_dst, RTAX_MTU));
	rt->u_dst.ops->update_pmtu(&rt->u_dst, 400);
	KT_EXPECT_EQ(t, dst_mtu(&rt->u_dst), 552u);
	ip_rt_put(rt);
	td.dev->mtu = 1500;
	rt_cache_drop_all(&init_net, 0);
}

void test_redirects(ktest_ctx* t)
{
	ktest_netdev td("rt10");
	KT_ASSERT(t, td.dev);
	const u32 a = ipv4_addr(10, 70, 0, 1), gw = ipv4_addr(10, 70, 0, 254), new_gw = ipv4_addr(10, 70, 0, 253);
	const u32 far = ipv4_addr(198, 18, 0, 9);
	KT_ASSERT_EQ(t, add_addr(td.dev, a, 24), 0);
	{
		rtnl_guard g;
		fib_route_table* tb = fib_get_table(&init_net, RT_TABLE_MAIN);
		fib_route_config c = route_cfg(0, 0, gw, 0, NLM_F_CREATE);
		KT_ASSERT_EQ(t, tb->tb_insert(tb, &c), 0);
	}
	rt_cache_entry* rt = nullptr;
	KT_ASSERT_EQ(t, output_route(far, 0, 0, &rt), 0);
	KT_EXPECT_EQ(t, rt->next_hop, gw);
	ip_rt_put(rt);
	// The new gateway is known on the link.
	neighbour* n = neigh_create(&arp_tbl, &new_gw, td.dev);
	KT_ASSERT(t, !IS_ERR(n));
	const u8 mac[6] = { 0x02, 0, 0, 0, 0x33, 0x53 };
	KT_EXPECT_EQ(t, neigh_update(n, mac, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE), 0);
	neigh_release(n);
	static const struct {
		u32 old_gw, new_gw;
		bool accepted;
	} cases[] = {
		{ gw, gw, false },                            // the same gateway
		{ gw, ipv4_addr(224, 0, 0, 9), false },      // multicast
		{ gw, 0, false },                             // zero-net
		{ ipv4_addr(10, 70, 0, 77), new_gw, false },  // not from our gateway
		{ gw, new_gw, true },
	};
	for (const auto& c : cases) {
		rt_accept_redirect(c.old_gw, far, c.new_gw, a, td.dev);
		KT_ASSERT_EQ(t, output_route(far, 0, 0, &rt), 0);
		if (c.accepted) {
			KT_EXPECT_EQ(t, rt->next_hop, new_gw);
			KT_EXPECT(t, rt->route_flags & RTCF_REDIRECTED);
		} else {
			KT_EXPECT_EQ(t, rt->next_hop, gw);
		}
		ip_rt_put(rt);
	}
	// Redirects are refused while the device forwards and "all" does not
	// accept them.
	rt_cache_drop_all(&init_net, 0);
	{
		rtnl_guard g;
		fib_route_table* tb = fib_get_table(&init_net, RT_TABLE_MAIN);
		fib_route_config c = route_cfg(0, 0, gw, 0, 0);
		c.fc_scope = RT_SCOPE_NOWHERE;
		c.fc_type = 0;
		KT_EXPECT_EQ(t, tb->tb_delete(tb, &c), 0);
	}
	rt_cache_drop_all(&init_net, 0);
}


// A datagram from an on-link sender forwarded back out of its arrival
// device, routed as received.
skbuff* forwarded_packet(net_device* dev, u32 saddr, u32 daddr)
{
	skbuff* skb = alloc_skb(128, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 32);
	auto* iph = reinterpret_cast<iphdr*>(skb_put(skb, 28));
	memset(iph, 0, 28);
	iph->version = 4;
	iph->ihl = 5;
	iph->ttl = 64;
	iph->protocol = 17;
	iph->tot_len = htons(28);
	iph->saddr = saddr;
	iph->daddr = daddr;
	skb_reset_network_header(skb);
	skb->dev = dev;
	skb->protocol = htons(ETH_P_IP);
	skb->pkt_type = PACKET_HOST;
	return skb;
}

unsigned long icmp_out(unsigned type) { return snmp_fold_field(&ipv4_mib.icmpmsg, 256 + type); }

void test_redirect_sending_is_rate_limited(ktest_ctx* t)
{
	ktest_netdev td("rt11");
	KT_ASSERT(t, td.dev);
	const u32 a = ipv4_addr(10, 71, 0, 1), gw = ipv4_addr(10, 71, 0, 254), sender = ipv4_addr(10, 71, 0, 9);
	const u32 far = ipv4_addr(198, 18, 1, 9);
	KT_ASSERT_EQ(t, add_addr(td.dev, a, 24), 0);
	in_device* idev = __in_dev_get(td.dev);
	in_dev_conf_set(idev, IPV4_DEVCONF_FORWARDING, 1);
	{
		rtnl_guard g;
		fib_route_table* tb = fib_get_table(&init_net, RT_TABLE_MAIN);
		fib_route_config c = route_cfg(ipv4_addr(198, 18, 1, 0), 24, gw, 0, NLM_F_CREATE);
		KT_ASSERT_EQ(t, tb->tb_insert(tb, &c), 0);
	}
	skbuff* skb = forwarded_packet(td.dev, sender, far);
	KT_ASSERT(t, skb);
	int err;
	{
		bh_guard bh;
		err = ip_route_input(skb, far, sender, 0, td.dev);
	}
	KT_ASSERT_EQ(t, err, 0);
	rt_cache_entry* rt = skb_rtable(skb);
	KT_EXPECT(t, rt->route_flags & RTCF_DOREDIRECT);
	// Time moves by hand: every call comes long after the last redirect
	// but within the silence that resets the count.
	unsigned long before = icmp_out(5);
	unsigned sent = 0;
	for (int i = 0; i < 12; i++) {
		bh_guard bh;
		rt->u_dst.rate_last_jiffies = jiffies - 20000;
		unsigned long n = icmp_out(5);
		rt_send_redirect(skb);
		sent += icmp_out(5) != n;
	}
	KT_EXPECT_EQ(t, sent, 9u);
	KT_EXPECT_EQ(t, icmp_out(5), before + 9);
	// After 20480 jiffies of quiet the count starts again.
	{
		bh_guard bh;
		rt->u_dst.rate_last_jiffies = jiffies - 20481;
		rt_send_redirect(skb);
	}
	KT_EXPECT_EQ(t, icmp_out(5), before + 10);
	kfree_skb(skb);
	in_dev_conf_set(idev, IPV4_DEVCONF_FORWARDING, 0);
	rt_cache_drop_all(&init_net, 0);
}

void test_unroutable_packets_get_rate_limited_errors(ktest_ctx* t)
{
	ktest_netdev td("rt12");
	KT_ASSERT(t, td.dev);
	const u32 a = ipv4_addr(10, 72, 0, 1), sender = ipv4_addr(10, 72, 0, 9);
	KT_ASSERT_EQ(t, add_addr(td.dev, a, 24), 0);
	in_device* idev = __in_dev_get(td.dev);
	in_dev_conf_set(idev, IPV4_DEVCONF_FORWARDING, 1);
	unsigned long before = icmp_out(3);
	u32 noroute = static_cast<u32>(snmp_fold_field(&ipv4_mib.ip, IPSTATS_MIB_INNOROUTES));
	for (int i = 0; i < 8; i++) {
		skbuff* skb = forwarded_packet(td.dev, sender, ipv4_addr(203, 0, 113, 5));
		KT_ASSERT(t, skb);
		bh_guard bh;
		KT_ASSERT_EQ(t, ip_route_input(skb, ipv4_addr(203, 0, 113, 5), sender, 0, td.dev), 0);
		KT_EXPECT_EQ(t, skb->dst->error, ENETUNREACH);
		if (i == 0)
			skb->dst->rate_tokens = 0, skb->dst->rate_last_jiffies = jiffies - 5000;
		(void)dst_input(skb);
	}
	// A full bucket (5000 jiffies) holds five errors; the rest wait.
	KT_EXPECT_EQ(t, icmp_out(3), before + 5);
	KT_EXPECT_EQ(t, static_cast<u32>(snmp_fold_field(&ipv4_mib.ip, IPSTATS_MIB_INNOROUTES)), noroute + 8);
	in_dev_conf_set(idev, IPV4_DEVCONF_FORWARDING, 0);
	rt_cache_drop_all(&init_net, 0);
}

} // namespace

KTEST_SUITE(route, KTEST_CASE(test_kernel_routes_of_an_address), KTEST_CASE(test_secondaries_and_promotion),
	KTEST_CASE(test_output_routes), KTEST_CASE(test_input_routes), KTEST_CASE(test_route_insert_and_delete_answers),
	KTEST_CASE(test_alias_order_and_default_route_choice), KTEST_CASE(test_zone_growth),
	KTEST_CASE(test_inet_peers_under_increasing_addresses),
	KTEST_CASE(test_dst_collector_period),
	KTEST_CASE(test_dst_collector_periods_100_600_1600), KTEST_CASE(test_insertion_evicts_past_the_elasticity),
	KTEST_CASE(test_too_long_chains_turn_caching_off),
	KTEST_CASE(test_route_cache_collector_goals), KTEST_CASE(test_path_mtu), KTEST_CASE(test_redirects),
	KTEST_CASE(test_redirect_sending_is_rate_limited), KTEST_CASE(test_unroutable_packets_get_rate_limited_errors));
