// Neighbour entries and ARP on a test Ethernet device: the resolution
// state machine stepped timer by timer (solicitations, the queue limit,
// failure), reachable to stale to delay to probe, administrative and
// protocol updates of permanent entries, the delayed proxy queue with a
// proxy delay of 0, and received ARP requests and replies as a table of
// cases (local, loopback and multicast targets, address probes, the
// ignore levels, unsolicited replies).
#include <zuvex/net/arp.h>
#include <zuvex/net/dst.h>
#include <zuvex/net/etherdevice.h>
#include <zuvex/net/in.h>
#include <zuvex/net/inetdevice.h>
#include <zuvex/net/neighbour.h>
#include <zuvex/net/net_namespace.h>
#include <zuvex/net/route.h>
#include <zuvex/net/rtnetlink.h>
#include <zuvex/errno.h>
#include <zuvex/interrupt.h>
#include <zuvex/jiffies.h>
#include <zuvex/ktest.h>
#include <zuvex/string.h>

namespace {

struct adev_priv {
	skb_list sent;
};
adev_priv* apriv(net_device* dev) { return static_cast<adev_priv*>(netdev_priv(dev)); }

int adev_xmit(skbuff* skb, net_device* dev)
{
	skb_queue_tail(&apriv(dev)->sent, skb);
	return NETDEV_TX_OK;
}

const net_device_ops adev_ops = [] {
	net_device_ops o = {};
	o.transmit = adev_xmit;
	return o;
}();

void adev_setup(net_device* dev)
{
	ether_setup(dev);
	dev->ops = &adev_ops;
	const u8 mac[6] = { 0x02, 0, 0, 0, 0x44, 1 };
	memcpy(dev->address, mac, 6);
	skb_queue_head_init(&apriv(dev)->sent);
}

const u8 peer_mac[6] = { 0x02, 0, 0, 0, 0x44, 9 };
const u32 our_ip = ipv4_addr(10, 60, 0, 1), peer_ip = ipv4_addr(10, 60, 0, 2);

struct arp_dev {
	net_device* dev = nullptr;
	arp_dev()
	{
		dev = alloc_netdev(sizeof(adev_priv), "arpt0", adev_setup);
		if (!dev)
			return;
		rtnl_guard g;
		if (register_netdevice(dev) || dev_change_flags(dev, dev->flags | IFF_UP)) {
			free_netdev(dev);
			dev = nullptr;
			return;
		}
		in_device* idev = __in_dev_get(dev);
		inet_ifaddr* ifa = inet_alloc_ifa();
		in_dev_hold(idev);
		ifa->ifa_dev = idev;
		ifa->ifa_local = ifa->ifa_address = our_ip;
		ifa->ifa_prefixlen = 24;
		ifa->ifa_mask = inet_make_mask(24);
		ifa->ifa_broadcast = our_ip | ~ifa->ifa_mask;
		memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
		(void)inet_insert_addr(ifa);
	}
	~arp_dev()
	{
		if (!dev)
			return;
		skb_queue_purge(&apriv(dev)->sent);
		unregister_netdev(dev);
		free_netdev(dev);
	}
	unsigned sent() const { return skb_queue_len(&apriv(dev)->sent); }
	skbuff* take() { return skb_dequeue(&apriv(dev)->sent); }
	void drop_sent() { skb_queue_purge(&apriv(dev)->sent); }
};

// Runs the entry's pending timer now (the timer holds a reference that
// the handler drops).
bool step(neighbour* n)
{
	if (!del_timer(&n->state_timer))
		return false;
	neigh_timer_handler(reinterpret_cast<unsigned long>(n));
	return true;
}

skbuff* dummy_packet(net_device* dev)
{
	skbuff* skb = alloc_skb(128, GFP_ATOMIC);   // also made with soft interrupts off
	skb_reserve(skb, 32);
	memset(skb_put(skb, 20), 0, 20);
	skb_reset_network_header(skb);
	skb->dev = dev;
	skb->protocol = htons(ETH_P_IP);
	return skb;
}

// The ARP operation and target of a frame the device sent (0 when not ARP).
int arp_op_of(skbuff* skb, u32* target, u8* dest_mac)
{
	auto* eth = reinterpret_cast<ethhdr*>(skb->data);
	if (eth->h_proto != htons(ETH_P_ARP))
		return 0;
	memcpy(dest_mac, eth->h_dest, 6);
	auto* arp = reinterpret_cast<arphdr*>(skb->data + ETH_HLEN);
	memcpy(target, reinterpret_cast<u8*>(arp + 1) + 6 + 4 + 6, 4);
	return ntohs(arp->ar_op);
}

void test_unanswered_resolution_fails_after_three_solicitations(ktest_ctx* t)
{
	arp_dev ad;
	KT_ASSERT(t, ad.dev);
	neighbour* n = neigh_create(&arp_tbl, &peer_ip, ad.dev);
	KT_ASSERT(t, !IS_ERR(n));
	KT_EXPECT_EQ(t, n->state, NUD_NONE);
	unsigned long discards = arp_tbl.stats.unresolved_discards;
	// Soft interrupts stay off so that only the steps below run the timer.
	bh_guard bh;
	for (int i = 0; i < 4; i++)
		KT_EXPECT_EQ(t, neigh_event_send(n, dummy_packet(ad.dev)), 1);
	KT_EXPECT_EQ(t, n->state, NUD_INCOMPLETE);
	KT_EXPECT_EQ(t, skb_queue_len(&n->pending), 3u);   // the fourth pushed out the first
	KT_EXPECT_EQ(t, arp_tbl.stats.unresolved_discards, discards + 1);
	unsigned long failed = arp_tbl.stats.res_failed;
	int steps = 0;
	while (n->state == NUD_INCOMPLETE && steps < 10 && step(n))
		steps++;
	KT_EXPECT_EQ(t, steps, 4);
	KT_EXPECT_EQ(t, n->state, NUD_FAILED);
	KT_EXPECT_EQ(t, arp_tbl.stats.res_failed, failed + 1);
	KT_EXPECT_EQ(t, skb_queue_len(&n->pending), 0u);
	// Three broadcast requests for the peer, nothing else.
	KT_EXPECT_EQ(t, ad.sent(), 3u);
	while (skbuff* skb = ad.take()) {
		u32 target = 0;
		u8 dmac[6];
		KT_EXPECT_EQ(t, arp_op_of(skb, &target, dmac), ARPOP_REQUEST);
		KT_EXPECT_EQ(t, target, peer_ip);
		KT_EXPECT(t, is_broadcast_ether_addr(dmac));
		kfree_skb(skb);
	}
	neigh_release(n);
}

void test_reachable_goes_stale_then_delay_then_probe(ktest_ctx* t)
{
	arp_dev ad;
	KT_ASSERT(t, ad.dev);
	neighbour* n = neigh_create(&arp_tbl, &peer_ip, ad.dev);
	KT_ASSERT(t, !IS_ERR(n));
	bh_guard bh;
	KT_ASSERT_EQ(t, neigh_update(n, peer_mac, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE), 0);
	KT_EXPECT_EQ(t, n->state, NUD_REACHABLE);
	KT_EXPECT(t, n->out == neigh_resolve_output || n->out == neigh_connected_output);
	// Unconfirmed and unused for long: stale.
	n->last_confirmed = jiffies - 2 * n->parms_ref->reachable_time;
	n->last_used = jiffies - 2 * n->parms_ref->delay_first_probe_time;
	KT_EXPECT(t, step(n));
	KT_EXPECT_EQ(t, n->state, NUD_STALE);
	// Used while stale: delay, with the timer armed.
	KT_EXPECT_EQ(t, neigh_event_send(n, nullptr), 0);
	KT_EXPECT_EQ(t, n->state, NUD_DELAY);
	// No confirmation within the delay: probe, unicast to the known address.
	KT_EXPECT(t, step(n));
	KT_EXPECT_EQ(t, n->state, NUD_PROBE);
	ad.drop_sent();
	KT_EXPECT(t, step(n));
	KT_ASSERT_EQ(t, ad.sent(), 1u);
	skbuff* skb = ad.take();
	u32 target = 0;
	u8 dmac[6];
	KT_EXPECT_EQ(t, arp_op_of(skb, &target, dmac), ARPOP_REQUEST);
	KT_EXPECT(t, !memcmp(dmac, peer_mac, 6));
	kfree_skb(skb);
	// A confirmation in delay goes back to reachable.
	KT_ASSERT_EQ(t, neigh_update(n, peer_mac, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE), 0);
	KT_EXPECT_EQ(t, n->state, NUD_REACHABLE);
	neigh_release(n);
}

void test_permanent_entries_take_only_administrative_updates(ktest_ctx* t)
{
	arp_dev ad;
	KT_ASSERT(t, ad.dev);
	neighbour* n = neigh_create(&arp_tbl, &peer_ip, ad.dev);
	KT_ASSERT(t, !IS_ERR(n));
	KT_EXPECT_EQ(t, neigh_update(n, peer_mac, NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN), 0);
	const u8 other[6] = { 0x02, 0, 0, 0, 0x44, 0x77 };
	KT_EXPECT_EQ(t, neigh_update(n, other, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE), -EPERM);
	KT_EXPECT(t, !memcmp(n->lladdr, peer_mac, 6));
	// A valid entry keeps its address against a different one without
	// override.
	KT_EXPECT_EQ(t, neigh_update(n, other, NUD_REACHABLE, NEIGH_UPDATE_F_ADMIN), 0);
	KT_EXPECT(t, !memcmp(n->lladdr, peer_mac, 6));
	KT_EXPECT_EQ(t, neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN), 0);
	KT_EXPECT_EQ(t, n->state, NUD_FAILED);
	neigh_release(n);
}

// A proxy delay of 0 (settable through the neighbour sysctls and
// SETNEIGHTBL) once made the delayed-answer queue divide by zero in the
// receive soft interrupt; it now answers at the queue's next run.
void test_proxy_delay_0_divided_by_zero(ktest_ctx* t)
{
	arp_dev ad;
	KT_ASSERT(t, ad.dev);
	in_device* idev = __in_dev_get(ad.dev);
	KT_ASSERT(t, idev && idev->arp_parms);
	int saved = idev->arp_parms->proxy_delay;
	idev->arp_parms->proxy_delay = 0;
	skbuff* skb = dummy_packet(ad.dev);
	{
		// Soft interrupts off: the queue's timer, due at once, waits for us.
		bh_guard bh;
		pneigh_enqueue(&arp_tbl, idev->arp_parms, skb);
		KT_EXPECT_EQ(t, skb_queue_len(&arp_tbl.proxy_queue), 1u);
		KT_EXPECT(t, time_before_eq(arp_tbl.proxy_timer.expires, jiffies));
		neigh_proxy_process(reinterpret_cast<unsigned long>(&arp_tbl));
		KT_EXPECT_EQ(t, skb_queue_len(&arp_tbl.proxy_queue), 0u);
	}
	idev->arp_parms->proxy_delay = saved;
}

// An ARP packet from the peer, delivered as received.
void receive_arp(net_device* dev, u16 op, u32 sip, u32 tip, const u8* sha, unsigned pkt_type = PACKET_HOST)
{
	skbuff* skb = alloc_skb(128, GFP_KERNEL);
	skb_reserve(skb, 16 + ETH_HLEN);
	auto* arp = reinterpret_cast<arphdr*>(skb_put(skb, sizeof(arphdr) + 20));
	arp->ar_hrd = htons(ARPHRD_ETHER);
	arp->ar_pro = htons(ETH_P_IP);
	arp->ar_hln = 6;
	arp->ar_pln = 4;
	arp->ar_op = htons(op);
	u8* p = reinterpret_cast<u8*>(arp + 1);
	memcpy(p, sha, 6);
	memcpy(p + 6, &sip, 4);
	memset(p + 10, 0, 6);
	memcpy(p + 16, &tip, 4);
	skb->dev = dev;
	skb->protocol = htons(ETH_P_ARP);
	skb->pkt_type = pkt_type;
	bh_guard bh;
	(void)netif_receive_skb(skb);
}

u8 entry_state(net_device* dev, u32 ip)
{
	neighbour* n = neigh_lookup(&arp_tbl, &ip, dev);
	if (!n)
		return 0xff;
	u8 s = n->state;
	neigh_release(n);
	return s;
}

void forget(net_device* dev, u32 ip)
{
	rtnl_guard g;
	neighbour* n = neigh_lookup(&arp_tbl, &ip, dev);
	if (n) {
		(void)neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
		neigh_release(n);
	}
	neigh_changeaddr(&arp_tbl, dev);
}

void test_received_arp_cases(ktest_ctx* t)
{
	arp_dev ad;
	KT_ASSERT(t, ad.dev);
	in_device* idev = __in_dev_get(ad.dev);
	static const struct {
		const char* what;
		u16 op;
		u32 sip, tip;
		int ignore;       // arp_ignore of the device
		int accept;       // arp_accept of "all"
		bool reply;
		u8 state;         // of the sender's entry afterwards (0xff none)
	} cases[] = {
		{ "request for our address", ARPOP_REQUEST, ipv4_addr(10, 60, 0, 2), ipv4_addr(10, 60, 0, 1), 0, 0, true, NUD_STALE },
		{ "request for 127.0.0.1", ARPOP_REQUEST, ipv4_addr(10, 60, 0, 2), ipv4_addr(127, 0, 0, 1), 0, 0, false, 0xff },
		{ "request for a multicast target", ARPOP_REQUEST, ipv4_addr(10, 60, 0, 2), ipv4_addr(224, 0, 0, 1), 0, 0, false, 0xff },
		{ "duplicate-address probe", ARPOP_REQUEST, 0, ipv4_addr(10, 60, 0, 1), 0, 0, true, 0xff },
		{ "request for someone else", ARPOP_REQUEST, ipv4_addr(10, 60, 0, 2), ipv4_addr(10, 60, 0, 3), 0, 0, false, 0xff },
		{ "ignore 2, sender off the subnet", ARPOP_REQUEST, ipv4_addr(10, 99, 0, 2), ipv4_addr(10, 60, 0, 1), 2, 0, false, 0xff },
		{ "ignore 2, sender on the subnet", ARPOP_REQUEST, ipv4_addr(10, 60, 0, 2), ipv4_addr(10, 60, 0, 1), 2, 0, true, NUD_STALE },
		{ "ignore 8", ARPOP_REQUEST, ipv4_addr(10, 60, 0, 2), ipv4_addr(10, 60, 0, 1), 8, 0, false, 0xff },
		{ "unsolicited reply", ARPOP_REPLY, ipv4_addr(10, 60, 0, 2), ipv4_addr(10, 60, 0, 1), 0, 0, false, 0xff },
		{ "unsolicited reply with arp_accept", ARPOP_REPLY, ipv4_addr(10, 60, 0, 2), ipv4_addr(10, 60, 0, 1), 0, 1, false, NUD_REACHABLE },
	};
	for (const auto& c : cases) {
		forget(ad.dev, c.sip);
		ad.drop_sent();
		in_dev_conf_set(idev, IPV4_DEVCONF_ARP_IGNORE, c.ignore);
		ipv4_devconf_all.data[IPV4_DEVCONF_ARP_ACCEPT - 1] = c.accept;
		receive_arp(ad.dev, c.op, c.sip, c.tip, peer_mac);
		unsigned replies = 0;
		while (skbuff* skb = ad.take()) {
			u32 target = 0;
			u8 dmac[6];
			if (arp_op_of(skb, &target, dmac) == ARPOP_REPLY && target == c.sip && !memcmp(dmac, peer_mac, 6))
				replies++;
			kfree_skb(skb);
		}
		if ((replies == 1) != c.reply)
			ktest_fail(t, __FILE__, __LINE__, "%s: %u replies", c.what, replies);
		u8 st = entry_state(ad.dev, c.sip);
		if (c.state == 0xff ? (st != 0xff && (st & NUD_VALID)) : st != c.state)
			ktest_fail(t, __FILE__, __LINE__, "%s: entry state %#x", c.what, st);
	}
	ipv4_devconf_all.data[IPV4_DEVCONF_ARP_ACCEPT - 1] = 0;
	in_dev_conf_set(idev, IPV4_DEVCONF_ARP_IGNORE, 0);
	forget(ad.dev, peer_ip);
	rt_cache_drop_all(&init_net, 0);
}

} // namespace

KTEST_SUITE(arp, KTEST_CASE(test_unanswered_resolution_fails_after_three_solicitations),
	KTEST_CASE(test_reachable_goes_stale_then_delay_then_probe),
	KTEST_CASE(test_permanent_entries_take_only_administrative_updates),
	KTEST_CASE(test_proxy_delay_0_divided_by_zero), KTEST_CASE(test_received_arp_cases));
