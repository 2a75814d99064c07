// The device core with a test device: names and indexes, registration and
// the event chain, pfifo_fast bands and drops, the queueless path, the
// backlog limit, NAPI weight and budget, packet-type delivery, Ethernet
// classification, promiscuity nesting, the watchdog, link events and the
// unregistration wait.
#include <zuvex/net/etherdevice.h>
#include <zuvex/net/ethtool.h>
#include <zuvex/net/if.h>
#include <zuvex/net/ip.h>
#include <zuvex/net/tcp.h>
#include <zuvex/net/net_namespace.h>
#include <zuvex/net/pkt_sched.h>
#include <zuvex/net/rtnetlink.h>
#include <zuvex/net/socket.h>
#include <zuvex/errno.h>
#include <zuvex/interrupt.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/kthread.h>
#include <zuvex/ktest.h>
#include <zuvex/sched.h>
#include <zuvex/string.h>
#include <asm/thread_info.h>
#include "log_capture.h"

namespace {

// The test device: records what it is given; can refuse or stop.
struct tdev_priv {
	skb_list sent;
	int busy_after;       // refuse (busy) once this many were sent; -1 never
	bool stop_after_one;  // stop the queue after each buffer
	int timeouts;
	int rx_mode_calls;
};

tdev_priv* priv(net_device* dev) { return static_cast<tdev_priv*>(netdev_priv(dev)); }

int tdev_xmit(skbuff* skb, net_device* dev)
{
	tdev_priv* p = priv(dev);
	if (p->busy_after >= 0 && static_cast<int>(skb_queue_len(&p->sent)) >= p->busy_after)
		return NETDEV_TX_BUSY;
	skb_queue_tail(&p->sent, skb);
	if (p->stop_after_one)
		netdev_tx_stop(dev);
	return NETDEV_TX_OK;
}

void tdev_timeout(net_device* dev) { priv(dev)->timeouts++; }
void tdev_mc(net_device* dev) { priv(dev)->rx_mode_calls++; }

const net_device_ops tdev_ops = [] {
	net_device_ops o = {};
	o.transmit = tdev_xmit;
	o.tx_timed_out = tdev_timeout;
	o.program_multicast = tdev_mc;
	o.set_mtu = eth_change_mtu;
	return o;
}();

void tdev_setup(net_device* dev)
{
	ether_setup(dev);
	dev->ops = &tdev_ops;
	const u8 mac[6] = { 0x02, 0, 0, 0, 0, 1 };
	memcpy(dev->address, mac, 6);
	skb_queue_head_init(&priv(dev)->sent);
	priv(dev)->busy_after = -1;
}

net_device* tdev_new(const char* name, unsigned txqlen = 1000)
{
	net_device* dev = alloc_netdev(sizeof(tdev_priv), name, tdev_setup);
	if (!dev)
		return nullptr;
	dev->tx_queue_len = txqlen;
	rtnl_lock();
	int err = register_netdevice(dev);
	rtnl_unlock();
	if (err) {
		free_netdev(dev);
		return nullptr;
	}
	return dev;
}

void tdev_free(net_device* dev)
{
	skb_queue_purge(&priv(dev)->sent);
	unregister_netdev(dev);
	free_netdev(dev);
}

int dev_up(net_device* dev)
{
	rtnl_guard g;
	return dev_change_flags(dev, dev_flags(dev) | IFF_UP);
}

skbuff* frame(net_device* dev, unsigned len, u32 priority = 0)
{
	skbuff* skb = alloc_skb(len + 32, GFP_ATOMIC);   // also built with soft interrupts off
	if (!skb)
		return nullptr;
	skb_reserve(skb, 16);
	memset(skb_put(skb, len), 0x5a, len);
	skb->dev = dev;
	skb->priority = priority;
	// A type no protocol of the stack handles (local experimental).
	skb->protocol = 0xb588;
	skb_reset_network_header(skb);
	return skb;
}

void test_names(ktest_ctx* t)
{
	static const struct {
		const char* name;
		bool valid;
	} names[] = {
		{ "eth0", true }, { "abcdefghijklmno", true }, { "abcdefghijklmnop", false }, { "", false },
		{ ".", false }, { "..", false }, { "a/b", false }, { "a b", false }, { "a\tb", false }, { "...", true },
	};
	for (auto& c : names)
		KT_EXPECT_EQ(t, dev_valid_name(c.name), c.valid);

	net_device* a = tdev_new("tst0");
	net_device* b = tdev_new("tst2");
	KT_ASSERT(t, a && b);
	net_device* c = alloc_netdev(sizeof(tdev_priv), "tst%d", tdev_setup);
	KT_ASSERT(t, c);
	rtnl_lock();
	KT_EXPECT_EQ(t, dev_alloc_name(c, "tst%d"), 1);
	KT_EXPECT_STREQ(t, c->name, "tst1");
	KT_EXPECT_EQ(t, dev_alloc_name(c, "tst%d%d"), -EINVAL);
	KT_EXPECT_EQ(t, dev_alloc_name(c, "tst%s"), -EINVAL);
	KT_EXPECT_EQ(t, dev_alloc_name(c, "tst0"), -ENFILE);
	// A second registration under a taken name.
	strcpy(c->name, "tst0");
	KT_EXPECT_EQ(t, register_netdevice(c), -EEXIST);
	rtnl_unlock();
	free_netdev(c);
	KT_EXPECT(t, b->ifindex > a->ifindex);
	KT_EXPECT_EQ(t, dev_ifindex_by_name(&init_net, "tst2"), b->ifindex);
	KT_EXPECT_EQ(t, dev_ifindex_by_name(&init_net, "nosuch"), -ENODEV);
	// The first device ever registered is lo with index 1.
	KT_EXPECT_EQ(t, dev_ifindex_by_name(&init_net, "lo"), 1);
	rtnl_lock();
	KT_EXPECT_EQ(t, dev_rename(a, "tst2"), -EEXIST);
	// The template counts the device's own name: tst0 and tst2 are taken.
	KT_EXPECT_EQ(t, dev_rename(a, "tst%d"), 0);
	KT_EXPECT_STREQ(t, a->name, "tst1");
	KT_EXPECT_EQ(t, dev_rename(a, "renamed"), 0);
	KT_EXPECT(t, __dev_get_by_name(&init_net, "renamed") == a);
	KT_EXPECT(t, !__dev_get_by_name(&init_net, "tst0"));
	rtnl_unlock();
	tdev_free(a);
	tdev_free(b);
}

// Event listener recording (event, device) pairs.
struct ev_rec {
	unsigned long ev;
	net_device* dev;
};
ev_rec evs[32];
int nevs;
net_device* ev_only;
int ev_listener(notifier*, unsigned long ev, void* p)
{
	auto* d = static_cast<net_device*>(p);
	if ((!ev_only || d == ev_only) && nevs < 32)
		evs[nevs++] = { ev, d };
	return NOTIFIER_RESULT_DONE;
}

void test_events_and_replay(ktest_ctx* t)
{
	net_device* a = tdev_new("evt0");
	KT_ASSERT(t, a);
	KT_EXPECT_EQ(t, dev_up(a), 0);
	nevs = 0;
	ev_only = a;
	notifier nb = { ev_listener, nullptr, 0 };
	KT_ASSERT_EQ(t, register_netdevice_notifier(&nb), 0);
	// The replay: register, then up, for the existing device.
	KT_ASSERT_EQ(t, nevs, 2);
	KT_EXPECT_EQ(t, evs[0].ev, NETDEV_REGISTER);
	KT_EXPECT_EQ(t, evs[1].ev, NETDEV_UP);
	nevs = 0;
	{
		rtnl_guard g;
		KT_EXPECT_EQ(t, dev_set_mtu(a, 1400), 0);
		KT_EXPECT_EQ(t, dev_set_mtu(a, 1400), 0);
		KT_EXPECT_EQ(t, dev_set_mtu(a, 1501), -EINVAL);
		KT_EXPECT_EQ(t, dev_change_flags(a, dev_flags(a) & ~IFF_UP), 0);
	}
	tdev_free(a);
	(void)unregister_netdevice_notifier(&nb);
	ev_only = nullptr;
	static const unsigned long want[] = { NETDEV_CHANGEMTU, NETDEV_GOING_DOWN, NETDEV_DOWN, NETDEV_UNREGISTER };
	KT_ASSERT_EQ(t, nevs, 4);
	for (int i = 0; i < 4; i++)
		KT_EXPECT_EQ(t, evs[i].ev, want[i]);
}

void test_pfifo_fast_bands_and_drops(ktest_ctx* t)
{
	net_device* dev = tdev_new("pff0", 2);
	KT_ASSERT(t, dev);
	KT_ASSERT_EQ(t, dev_up(dev), 0);
	qdisc* q = dev->tx_queues[0].qdisc_cur;
	KT_EXPECT_STREQ(t, q->ops->id, "pfifo_fast");
	// The discipline itself: priorities 2 and 3 share band 2, 0 and 4
	// band 1, 6 and 7 band 0; each band holds tx_queue_len buffers.
	static const u32 prios[] = { 2, 0, 6, 3, 4, 7 };
	{
		bh_guard bh;
		for (u32 p : prios)
			KT_EXPECT_EQ(t, q->enqueue(frame(dev, 60 + p, p), q), NET_XMIT_SUCCESS);
		KT_EXPECT_EQ(t, q->qlen, 6u);
		KT_EXPECT_EQ(t, q->enqueue(frame(dev, 65, 5), q), NET_XMIT_DROP);
		KT_EXPECT_EQ(t, q->enqueue(frame(dev, 65, 15), q), NET_XMIT_DROP);
		KT_EXPECT_EQ(t, q->drops, 2u);
		KT_EXPECT_EQ(t, q->qlen, 6u);
		KT_EXPECT_EQ(t, q->ops->peek(q)->priority, 6u);
		static const u32 order[] = { 6, 7, 0, 4, 2, 3 };
		for (u32 o : order) {
			skbuff* skb = q->dequeue(q);
			KT_ASSERT(t, skb);
			KT_EXPECT_EQ(t, skb->priority, o);
			kfree_skb(skb);
		}
		KT_EXPECT(t, !q->dequeue(q));
		KT_EXPECT_EQ(t, q->backlog, 0u);
	}
	// Through the transmit path: a stopped driver keeps them queued (the
	// first taken is held as the requeued buffer) until it wakes.
	netdev_tx_stop(dev);
	for (u32 p : prios)
		KT_EXPECT_EQ(t, dev_queue_xmit(frame(dev, 60 + p, p)), NET_XMIT_SUCCESS);
	KT_EXPECT_EQ(t, q->qlen + (q->requeued_skb ? 1u : 0u), 6u);
	tdev_priv* p = priv(dev);
	KT_EXPECT_EQ(t, skb_queue_len(&p->sent), 0u);
	netdev_tx_wake(dev);
	{
		bh_guard bh;   // the transmit soft interrupt runs on leaving
	}
	KT_EXPECT_EQ(t, skb_queue_len(&p->sent), 6u);
	skb_queue_purge(&p->sent);
	// Closing marks the discipline deactivated (a sender still holding it
	// drops with result 1) and puts noop in its place (congestion).
	{
		rtnl_guard g;
		KT_EXPECT_EQ(t, dev_change_flags(dev, dev_flags(dev) & ~IFF_UP), 0);
	}
	KT_EXPECT(t, test_bit(__QDISC_STATE_DEACTIVATED, &q->qdisc_state));
	KT_EXPECT_EQ(t, dev_queue_xmit(frame(dev, 60)), NET_XMIT_CN);
	tdev_free(dev);
}

void test_requeue_on_busy(ktest_ctx* t)
{
	net_device* dev = tdev_new("bsy0", 10);
	KT_ASSERT(t, dev);
	KT_ASSERT_EQ(t, dev_up(dev), 0);
	tdev_priv* p = priv(dev);
	p->busy_after = 1;
	qdisc* q = dev->tx_queues[0].qdisc_cur;
	netdev_tx_stop(dev);
	KT_EXPECT_EQ(t, dev_queue_xmit(frame(dev, 60)), 0);
	KT_EXPECT_EQ(t, dev_queue_xmit(frame(dev, 61)), 0);
	netdev_tx_wake(dev);
	{
		bh_guard bh;
	}
	KT_EXPECT_EQ(t, skb_queue_len(&p->sent), 1u);
	KT_EXPECT(t, q->requeued_skb != nullptr);
	KT_EXPECT(t, q->requeues >= 1u);
	p->busy_after = -1;
	__netif_schedule(q);
	{
		bh_guard bh;
	}
	KT_EXPECT_EQ(t, skb_queue_len(&p->sent), 2u);
	KT_EXPECT(t, q->requeued_skb == nullptr);
	tdev_free(dev);
}

void test_noqueue(ktest_ctx* t)
{
	net_device* dev = tdev_new("nq0", 0);
	KT_ASSERT(t, dev);
	// Down: the noop discipline refuses with congestion.
	KT_EXPECT_EQ(t, dev_queue_xmit(frame(dev, 60)), NET_XMIT_CN);
	KT_ASSERT_EQ(t, dev_up(dev), 0);
	KT_EXPECT(t, dev->tx_queues[0].qdisc_cur == &noqueue_qdisc);
	KT_EXPECT_EQ(t, dev_queue_xmit(frame(dev, 60)), 0);
	KT_EXPECT_EQ(t, skb_queue_len(&priv(dev)->sent), 1u);
	netdev_tx_stop(dev);
	{
		log_capture log;
		KT_EXPECT_EQ(t, dev_queue_xmit(frame(dev, 60)), -ENETDOWN);
		KT_EXPECT(t, strstr(log.text(), "Virtual device nq0 asks to queue packet!"));
	}
	tdev_free(dev);
}

int delivered;
int rx_count(skbuff* skb, net_device*, ptype*, net_device*)
{
	delivered++;
	kfree_skb(skb);
	return NET_RX_SUCCESS;
}

void test_backlog_limit(ktest_ctx* t)
{
	net_device* dev = tdev_new("bkl0");
	KT_ASSERT(t, dev);
	ptype pt = {};
	pt.protocol = 0x3412;   // 0x1234 in network order
	pt.receive = rx_count;
	dev_add_pack(&pt);
	delivered = 0;
	netif_rx_stats before = netdev_rx_stat;
	{
		// With soft interrupts off the backlog only fills.
		bh_guard bh;
		int ok = 0, dropped = 0;
		for (int i = 0; i < 1003; i++) {
			skbuff* skb = frame(dev, 20);
			skb->protocol = 0x3412;
			if (netif_rx(skb) == NET_RX_SUCCESS)
				ok++;
			else
				dropped++;
		}
		KT_EXPECT_EQ(t, ok, 1001);
		KT_EXPECT_EQ(t, dropped, 2);
		KT_EXPECT_EQ(t, netdev_backlog_len(), 1001u);
	}
	// The soft interrupt drains it in budgets of 300; each run that stops
	// on its budget counts a time squeeze.
	for (int i = 0; i < 10 && netdev_backlog_len(); i++) {
		bh_guard bh;
		softirq_raise(NET_RX_SOFTIRQ);
	}
	KT_EXPECT_EQ(t, netdev_backlog_len(), 0u);
	KT_EXPECT_EQ(t, delivered, 1001);
	KT_EXPECT_EQ(t, netdev_rx_stat.dropped - before.dropped, 2u);
	KT_EXPECT(t, netdev_rx_stat.time_squeeze > before.time_squeeze);
	dev_remove_pack(&pt);
	tdev_free(dev);
}

int polls[2];
int poll_work[2];
int order_log[8];
int norder;
template <int I>
int test_poll(napi_context* n, int budget)
{
	polls[I]++;
	if (norder < 8)
		order_log[norder++] = I;
	int work = poll_work[I] < budget ? poll_work[I] : budget;
	poll_work[I] -= work;
	if (work < budget)
		napi_complete(n);
	return work;
}

void test_napi_weight(ktest_ctx* t)
{
	net_device* dev = tdev_new("napi0");
	KT_ASSERT(t, dev);
	napi_context a = {}, b = {};
	netif_napi_add(dev, &a, test_poll<0>, 4);
	netif_napi_add(dev, &b, test_poll<1>, 4);
	KT_EXPECT(t, test_bit(NAPI_STATE_SCHED, &a.napi_state));   // disabled until enabled
	napi_enable(&a);
	napi_enable(&b);
	polls[0] = polls[1] = 0;
	poll_work[0] = 9;   // two full polls then a short one
	poll_work[1] = 2;
	norder = 0;
	{
		bh_guard bh;
		napi_schedule(&a);
		napi_schedule(&b);
	}
	KT_EXPECT_EQ(t, polls[0], 3);
	KT_EXPECT_EQ(t, polls[1], 1);
	// A full-weight poll moves a behind b.
	KT_ASSERT(t, norder >= 3);
	KT_EXPECT_EQ(t, order_log[0], 0);
	KT_EXPECT_EQ(t, order_log[1], 1);
	KT_EXPECT_EQ(t, order_log[2], 0);
	KT_EXPECT(t, !test_bit(NAPI_STATE_SCHED, &a.napi_state));
	netif_napi_del(&a);
	netif_napi_del(&b);
	tdev_free(dev);
}

int order_seen[4];
int nseen;
template <int I>
int rx_tag(skbuff* skb, net_device*, ptype*, net_device*)
{
	if (nseen < 4)
		order_seen[nseen++] = I;
	kfree_skb(skb);
	return NET_RX_SUCCESS;
}

void test_ptype_delivery(ktest_ctx* t)
{
	net_device* d0 = tdev_new("ptd0");
	net_device* d1 = tdev_new("ptd1");
	KT_ASSERT(t, d0 && d1);
	ptype bound = {}, any = {}, other = {};
	bound.protocol = any.protocol = other.protocol = 0xb588;
	bound.device = d0;
	bound.receive = rx_tag<0>;
	any.receive = rx_tag<1>;
	other.device = d1;
	other.receive = rx_tag<2>;
	dev_add_pack(&bound);
	dev_add_pack(&any);
	dev_add_pack(&other);
	nseen = 0;
	skbuff* skb = frame(d0, 40);
	KT_EXPECT_EQ(t, netif_receive_skb(skb), NET_RX_SUCCESS);
	// Newest first: any, then bound; the handler of ptd1 sees nothing.
	KT_ASSERT_EQ(t, nseen, 2);
	KT_EXPECT_EQ(t, order_seen[0], 1);
	KT_EXPECT_EQ(t, order_seen[1], 0);
	dev_remove_pack(&bound);
	dev_remove_pack(&any);
	dev_remove_pack(&other);
	// Nobody handles it: freed, result 1.
	skb = frame(d0, 40);
	skb->protocol = 0x9999;
	KT_EXPECT_EQ(t, netif_receive_skb(skb), NET_RX_DROP);
	{
		log_capture log;
		dev_remove_pack(&bound);
		KT_EXPECT(t, strstr(log.text(), "dev_remove_pack: 00000000 not found."));
	}
	tdev_free(d0);
	tdev_free(d1);
}

// Types whose two bytes are each other's share a handler bucket: each
// handler is given its own type's packets only, whichever was added last.
void test_ptype_bucket_mates_see_only_their_own_type(ktest_ctx* t)
{
	net_device* dev = tdev_new("ptb0");
	KT_ASSERT(t, dev);
	ptype first = {}, second = {};
	first.protocol = 0x3412;    // 0x1234 in network order
	first.receive = rx_tag<0>;
	second.protocol = 0x1234;   // 0x3412
	second.receive = rx_tag<1>;
	dev_add_pack(&first);
	dev_add_pack(&second);
	static const struct {
		u16 protocol;
		int handler;
	} cases[] = { { 0x3412, 0 }, { 0x1234, 1 } };
	for (const auto& c : cases) {
		nseen = 0;
		skbuff* skb = frame(dev, 40);
		skb->protocol = c.protocol;
		KT_EXPECT_EQ(t, netif_receive_skb(skb), NET_RX_SUCCESS);
		KT_EXPECT_EQ(t, nseen, 1);
		KT_EXPECT_EQ(t, order_seen[0], c.handler);
	}
	dev_remove_pack(&second);
	dev_remove_pack(&first);
	tdev_free(dev);
}

void test_ethernet(ktest_ctx* t)
{
	net_device* dev = tdev_new("eth_t0");
	KT_ASSERT(t, dev);
	static const struct {
		u8 dest[6];
		u16 type;       // network order
		u8 first[2];
		unsigned pkt_type;
		u16 proto;      // network order
	} cases[] = {
		{ { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff }, 0x0008, { 0, 0 }, PACKET_BROADCAST, 0x0008 },
		{ { 0x01, 0x00, 0x5e, 0, 0, 1 }, 0x0008, { 0, 0 }, PACKET_MULTICAST, 0x0008 },
		{ { 0x02, 0, 0, 0, 0, 9 }, 0x0008, { 0, 0 }, PACKET_OTHERHOST, 0x0008 },
		{ { 0x02, 0, 0, 0, 0, 1 }, 0x0008, { 0, 0 }, PACKET_HOST, 0x0008 },
		{ { 0x02, 0, 0, 0, 0, 1 }, 0x2e00, { 0xff, 0xff }, PACKET_HOST, 0x0100 },
		{ { 0x02, 0, 0, 0, 0, 1 }, 0x2e00, { 0xaa, 0xaa }, PACKET_HOST, 0x0400 },
	};
	for (auto& c : cases) {
		skbuff* skb = alloc_skb(128, GFP_KERNEL);
		KT_ASSERT(t, skb);
		u8* h = skb_put(skb, 60);
		memset(h, 0, 60);
		memcpy(h, c.dest, 6);
		memcpy(h + 12, &c.type, 2);
		memcpy(h + 14, c.first, 2);
		KT_EXPECT_EQ(t, eth_type_trans(skb, dev), c.proto);
		KT_EXPECT_EQ(t, skb->pkt_type, c.pkt_type);
		KT_EXPECT_EQ(t, skb->len, 46u);
		kfree_skb(skb);
	}
	KT_EXPECT_EQ(t, eth_change_mtu(dev, 67), -EINVAL);
	KT_EXPECT_EQ(t, eth_change_mtu(dev, 68), 0);
	KT_EXPECT_EQ(t, eth_change_mtu(dev, 1500), 0);
	KT_EXPECT_EQ(t, eth_change_mtu(dev, 1501), -EINVAL);
	skbuff* skb = alloc_skb(64, GFP_KERNEL);
	skb_reserve(skb, 32);
	KT_EXPECT_EQ(t, eth_header(skb, dev, 0x0800, nullptr, nullptr, 0), -14);
	kfree_skb(skb);
	sockaddr sa = {};
	sa.sa_family = ARPHRD_ETHER;
	const u8 mc[6] = { 1, 2, 3, 4, 5, 6 };
	memcpy(sa.sa_data, mc, 6);
	KT_EXPECT_EQ(t, eth_mac_addr(dev, &sa), -EADDRNOTAVAIL);
	KT_ASSERT_EQ(t, dev_up(dev), 0);
	sa.sa_data[0] = 2;
	KT_EXPECT_EQ(t, eth_mac_addr(dev, &sa), -EBUSY);
	char buf[MAC_BUF_SIZE];
	KT_EXPECT_STREQ(t, print_mac(buf, dev->address), "02:00:00:00:00:01");
	tdev_free(dev);
}

void test_promiscuity_nesting(ktest_ctx* t)
{
	net_device* dev = tdev_new("prm0");
	KT_ASSERT(t, dev);
	KT_ASSERT_EQ(t, dev_up(dev), 0);
	{
		log_capture log;
		rtnl_guard g;
		KT_EXPECT_EQ(t, dev_set_promiscuity(dev, 1), 0);
		KT_EXPECT_EQ(t, dev_set_promiscuity(dev, 1), 0);
		KT_EXPECT_EQ(t, dev_set_promiscuity(dev, -1), 0);
		KT_EXPECT(t, dev_flags(dev) & IFF_PROMISC);
		KT_EXPECT_EQ(t, dev_set_promiscuity(dev, -1), 0);
		KT_EXPECT(t, !(dev_flags(dev) & IFF_PROMISC));
		const char* s = log.text();
		const char* e = strstr(s, "device prm0 entered promiscuous mode");
		KT_EXPECT(t, e && !strstr(e + 1, "device prm0 entered"));
		const char* l = strstr(s, "device prm0 left promiscuous mode");
		KT_EXPECT(t, l && !strstr(l + 1, "device prm0 left"));
	}
	{
		rtnl_guard g;
		// Multicast: a global add counts once, kernel adds count each.
		const u8 mc[6] = { 1, 0, 0x5e, 0, 0, 1 };
		KT_EXPECT_EQ(t, dev_mc_add(dev, mc, 6, 1), 0);
		KT_EXPECT_EQ(t, dev_mc_add(dev, mc, 6, 1), 0);
		KT_EXPECT_EQ(t, dev->multicast_list->users, 1);
		KT_EXPECT_EQ(t, dev_mc_delete(dev, mc, 6, 1), 0);
		KT_EXPECT_EQ(t, unguarded_read(dev->multicast_count), 0);
		KT_EXPECT_EQ(t, dev_mc_add(dev, mc, 6, 0), 0);
		KT_EXPECT_EQ(t, dev_mc_add(dev, mc, 6, 0), 0);
		KT_EXPECT_EQ(t, dev_mc_delete(dev, mc, 6, 0), 0);
		KT_EXPECT_EQ(t, unguarded_read(dev->multicast_count), 1);
		KT_EXPECT_EQ(t, dev_mc_delete(dev, mc, 6, 0), 0);
		KT_EXPECT_EQ(t, unguarded_read(dev->multicast_count), 0);
		KT_EXPECT_EQ(t, dev_mc_delete(dev, mc, 6, 0), -ENOENT);
	}
	tdev_free(dev);
}

// The receive filter's emulation of unicast filtering raises promiscuity
// while it programs the filter; promiscuity must not program the filter
// again from there (it recursed without end).
void test_rx_mode_promiscuity_recursion(ktest_ctx* t)
{
	net_device* dev = tdev_new("rxm0");
	KT_ASSERT(t, dev);
	KT_ASSERT_EQ(t, dev_up(dev), 0);
	const u8 uc[6] = { 2, 9, 9, 9, 9, 9 };
	{
		rtnl_guard g;
		int calls = priv(dev)->rx_mode_calls;
		KT_EXPECT_EQ(t, dev_unicast_add(dev, uc, 6), 0);
		KT_EXPECT(t, dev_flags(dev) & IFF_PROMISC);
		KT_EXPECT_EQ(t, unguarded_read(dev->promisc_count), 1u);
		KT_EXPECT_EQ(t, priv(dev)->rx_mode_calls, calls + 1);
		KT_EXPECT_EQ(t, dev_unicast_delete(dev, uc, 6), 0);
		KT_EXPECT(t, !(dev_flags(dev) & IFF_PROMISC));
		KT_EXPECT_EQ(t, unguarded_read(dev->promisc_count), 0u);
	}
	tdev_free(dev);
}

// The EEPROM of a test driver: 10000 bytes, the chunks it was asked for.
u32 eeprom_chunks[8];
int neeprom_chunks;
int tdev_eeprom_len(net_device*) { return 10000; }
int tdev_get_eeprom(net_device*, ethtool_eeprom* ee, u8* data)
{
	if (neeprom_chunks < 8)
		eeprom_chunks[neeprom_chunks++] = ee->len;
	for (u32 i = 0; i < ee->len; i++)
		data[i] = static_cast<u8>(ee->offset + i);
	return 0;
}

const ethtool_ops tdev_ethtool = [] {
	ethtool_ops o = {};
	o.get_eeprom_len = tdev_eeprom_len;
	o.get_eeprom = tdev_get_eeprom;
	return o;
}();

// The request: the 16-byte header, then the bytes.
alignas(4) u8 ee_buf[sizeof(ethtool_eeprom) + 10000];
ethtool_eeprom& ee_hdr() { return *reinterpret_cast<ethtool_eeprom*>(ee_buf); }
const u8* ee_data() { return ee_buf + sizeof(ethtool_eeprom); }

int eeprom_read(net_device* dev, u32 offset, u32 len)
{
	ethtool_eeprom& h = ee_hdr();
	h.cmd = ETHTOOL_GEEPROM;
	h.magic = 0;
	h.offset = offset;
	h.len = len;
	ifreq ifr = {};
	strcpy(ifr.ifr_name, dev->name);
	ifr.ifr_data = ee_buf;
	addr_limit_guard g(KERNEL_DS);
	return netdev_ioctl(&init_net, SIOCETHTOOL, ktest_kbuf(&ifr));
}

// Offset and length come from the caller: a sum that wraps must not pass
// the range check.
void test_ethtool_eeprom_offset_length_wrap(ktest_ctx* t)
{
	net_device* dev = tdev_new("eep0");
	KT_ASSERT(t, dev);
	dev->ethtool_table = &tdev_ethtool;
	neeprom_chunks = 0;
	KT_EXPECT_EQ(t, eeprom_read(dev, 0, 10000), 0);
	KT_ASSERT_EQ(t, neeprom_chunks, 3);
	KT_EXPECT_EQ(t, eeprom_chunks[0], 4096u);
	KT_EXPECT_EQ(t, eeprom_chunks[1], 4096u);
	KT_EXPECT_EQ(t, eeprom_chunks[2], 1808u);
	KT_EXPECT_EQ(t, ee_hdr().len, 10000u);
	KT_EXPECT_EQ(t, ee_hdr().offset, 0u);
	KT_EXPECT_EQ(t, ee_data()[4097], static_cast<u8>(4097));
	static const struct {
		u32 offset, len;
	} bad[] = { { 0xfffffff0u, 0x20 }, { 1, 0xffffffffu }, { 9000, 1001 }, { 0, 0 }, { 10000, 1 } };
	for (auto& b : bad) {
		neeprom_chunks = 0;
		KT_EXPECT_EQ(t, eeprom_read(dev, b.offset, b.len), -EINVAL);
		KT_EXPECT_EQ(t, neeprom_chunks, 0);
	}
	KT_EXPECT_EQ(t, eeprom_read(dev, 9000, 1000), 0);
	// Unknown commands.
	ee_hdr().cmd = 13;
	ifreq ifr = {};
	strcpy(ifr.ifr_name, "eep0");
	ifr.ifr_data = ee_buf;
	{
		addr_limit_guard g(KERNEL_DS);
		KT_EXPECT_EQ(t, netdev_ioctl(&init_net, SIOCETHTOOL, ktest_kbuf(&ifr)), -EOPNOTSUPP);
	}
	tdev_free(dev);
}

// Coalescing with a test protocol: buffers of one flow (first payload
// byte) merge into the held one; eight flows are held at most.
int gro_completed;
int gro_merged_count;
skbuff** test_gro_receive(skbuff** head, skbuff* skb)
{
	for (skbuff* p = *head; p; p = p->next) {
		if (p->data[0] == skb->data[0]) {
			skb_gro_cb(p)->count++;
			skb_gro_cb(skb)->same_flow = 1;
			skb_gro_cb(skb)->free = 1;
			return nullptr;
		}
	}
	return nullptr;
}
int test_gro_complete(skbuff* skb)
{
	gro_completed++;
	gro_merged_count += skb_gro_cb(skb)->count;
	return 0;
}

// A 3000-byte TCP/IPv4 packet built as a tap's receive buffer is: two
// bytes of headroom before its Ethernet header, checksum partial,
// segments of 1448 to go out through a device that segments nothing.
// Putting the header back after segmentation pushed 14 bytes more into
// those two (skb_under_panic); the device now gets 1448/1448/104.
void test_software_segmentation_pushed_under_a_small_headroom(ktest_ctx* t)
{
	net_device* dev = tdev_new("gso0");
	KT_ASSERT(t, dev);
	KT_ASSERT_EQ(t, dev_up(dev), 0);
	constexpr unsigned HDR = 14 + 20 + 20, DATA = 3000;
	skbuff* skb = alloc_skb(2 + HDR + DATA, GFP_KERNEL);
	KT_ASSERT(t, skb);
	skb_reserve(skb, 2);
	u8* f = static_cast<u8*>(skb_put(skb, HDR + DATA));
	memset(f, 0, HDR);
	memcpy(f, dev->address, 6);
	f[12] = 0x08;
	auto* iph = reinterpret_cast<iphdr*>(f + 14);
	iph->version = 4;
	iph->ihl = 5;
	iph->tot_len = htons(static_cast<u16>(20 + 20 + DATA));
	iph->ttl = 64;
	iph->protocol = 6;
	iph->saddr = htonl(0x0a000001);
	iph->daddr = htonl(0x0a000002);
	auto* th = reinterpret_cast<tcphdr*>(f + 34);
	th->doff = 5;
	th->seq = htonl(7);
	for (unsigned i = 0; i < DATA; i++)
		f[HDR + i] = static_cast<u8>(i * 5 + 1);
	skb->dev = dev;
	skb->protocol = htons(0x0800);
	skb_reset_mac_header(skb);
	skb->network_header = skb->data + 14;
	skb->transport_header = skb->data + 34;
	KT_ASSERT(t, skb_partial_csum_set(skb, 34, 16));
	skb_shinfo(skb)->gso_size = 1448;
	skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
	KT_EXPECT_EQ(t, dev_queue_xmit(skb), 0);
	static const unsigned expect[] = { 1448, 1448, 104 };
	unsigned i = 0, pos = 0;
	while (skbuff* s = skb_dequeue(&priv(dev)->sent)) {
		if (i < 3) {
			KT_EXPECT_EQ(t, s->len, HDR + expect[i]);
			u8 seg[HDR + 1448];
			KT_EXPECT_EQ(t, skb_copy_bits(s, 0, seg, s->len), 0);
			KT_EXPECT_EQ(t, memcmp(seg, dev->address, 6), 0);
			KT_EXPECT_EQ(t, ntohl(reinterpret_cast<tcphdr*>(seg + 34)->seq), 7 + pos);
			bool same = true;
			for (unsigned k = 0; k < expect[i]; k++)
				same &= seg[HDR + k] == static_cast<u8>((pos + k) * 5 + 1);
			KT_EXPECT(t, same);
			pos += expect[i];
		}
		i++;
		kfree_skb(s);
	}
	KT_EXPECT_EQ(t, i, 3u);
	tdev_free(dev);
}

void test_gro(ktest_ctx* t)
{
	net_device* dev = tdev_new("gro0");
	KT_ASSERT(t, dev);
	dev->features |= NETIF_F_GRO;
	ptype pt = {};
	pt.protocol = 0x3412;
	pt.receive = rx_count;
	pt.gro_receive = test_gro_receive;
	pt.gro_complete = test_gro_complete;
	dev_add_pack(&pt);
	napi_context n = {};
	netif_napi_add(dev, &n, test_poll<0>, 64);
	delivered = gro_completed = gro_merged_count = 0;
	auto gro_frame = [&](u8 flow) {
		skbuff* skb = frame(dev, 40);
		skb->protocol = 0x3412;
		skb_reset_mac_header(skb);
		skb->data[0] = flow;
		return skb;
	};
	{
		bh_guard bh;
		// Five of flow 1: one held, four merged into it.
		for (int i = 0; i < 5; i++)
			KT_EXPECT_EQ(t, napi_gro_receive(&n, gro_frame(1)), 0);
		KT_EXPECT_EQ(t, delivered, 0);
		// Seven more flows fill the held list to eight; a ninth flow takes
		// the normal path at once.
		for (u8 f = 2; f <= 8; f++)
			(void)napi_gro_receive(&n, gro_frame(f));
		KT_EXPECT_EQ(t, delivered, 0);
		(void)napi_gro_receive(&n, gro_frame(9));
		KT_EXPECT_EQ(t, delivered, 1);
		napi_gro_flush(&n);
	}
	// Eight held buffers completed: the merged one through the protocol.
	KT_EXPECT_EQ(t, delivered, 9);
	KT_EXPECT_EQ(t, gro_completed, 1);
	KT_EXPECT_EQ(t, gro_merged_count, 5);
	KT_EXPECT(t, n.gro_held == nullptr);
	// Without the feature the normal path is taken.
	dev->features &= ~NETIF_F_GRO;
	{
		bh_guard bh;
		(void)napi_gro_receive(&n, gro_frame(1));
	}
	KT_EXPECT_EQ(t, delivered, 10);
	netif_napi_del(&n);
	dev_remove_pack(&pt);
	tdev_free(dev);
}

void test_watchdog_once(ktest_ctx* t)
{
	net_device* dev = tdev_new("wdg0", 10);
	KT_ASSERT(t, dev);
	dev->watchdog_interval = 0;
	KT_ASSERT_EQ(t, dev_up(dev), 0);
	KT_EXPECT_EQ(t, dev->watchdog_interval, static_cast<int>(5 * HZ));
	KT_EXPECT(t, timer_pending(&dev->tx_watchdog));
	netdev_tx_stop(dev);
	dev->last_tx_jiffies = jiffies - 6 * HZ;
	bool reported_before = dev_watchdog_reported;
	report_state_guard rs;
	{
		log_capture log;
		// Run the timer's function by hand twice (it takes the timer's
		// reference each time it rearms).
		for (int i = 0; i < 2; i++) {
			KT_EXPECT(t, del_timer(&dev->tx_watchdog));
			dev->last_tx_jiffies = jiffies - 6 * HZ;
			dev_tx_watchdog(reinterpret_cast<unsigned long>(dev));
		}
		const char* s = log.text();
		const char* m = strstr(s, "NETDEV WATCHDOG: wdg0 (): transmit timed out");
		KT_EXPECT(t, reported_before || m);
		KT_EXPECT(t, !m || !strstr(m + 1, "NETDEV WATCHDOG"));
	}
	KT_EXPECT_EQ(t, priv(dev)->timeouts, 2);
	KT_EXPECT(t, dev_watchdog_reported);
	netdev_tx_wake(dev);
	tdev_free(dev);
}

void test_link_events(ktest_ctx* t)
{
	net_device* dev = tdev_new("lnk0", 10);
	KT_ASSERT(t, dev);
	KT_ASSERT_EQ(t, dev_up(dev), 0);
	KT_EXPECT_EQ(t, dev->operstate, IF_OPER_UNKNOWN);
	netif_carrier_off(dev);
	// Not urgent: waits up to a second after the last full run.
	unsigned long start = jiffies;
	while (test_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->state) && time_before(jiffies, start + 3 * HZ))
		msleep(10);
	KT_EXPECT_EQ(t, dev->operstate, IF_OPER_DOWN);
	KT_EXPECT(t, dev->tx_queues[0].qdisc_cur == &noop_qdisc);
	// Carrier back while the queue waits for activation: urgent, at once
	// (well before the second a non-urgent run waits).
	link_event_next_run = jiffies + HZ;
	start = jiffies;
	netif_carrier_on(dev);
	while (test_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->state) && time_before(jiffies, start + 3 * HZ))
		msleep(1);
	KT_EXPECT(t, time_before(jiffies, start + HZ / 2));
	KT_EXPECT_EQ(t, dev->operstate, IF_OPER_UP);
	KT_EXPECT(t, dev->tx_queues[0].qdisc_cur != &noop_qdisc);
	// Dormant link mode reports dormant with carrier.
	{
		rtnl_guard g;
		dev->link_mode = IF_LINK_MODE_DORMANT;
		netdev_dormant_on(dev);
		netdev_dormant_off(dev);
		link_event_run_queue();
	}
	tdev_free(dev);
}

int held_thread(void* arg)
{
	auto* dev = static_cast<net_device*>(arg);
	msleep(2500);
	netdev_ref_put(dev);
	return 0;
}

void test_unregister_waits_for_references(ktest_ctx* t)
{
	net_device* dev = tdev_new("ref0");
	KT_ASSERT(t, dev);
	nevs = 0;
	ev_only = dev;
	notifier nb = { ev_listener, nullptr, 0 };
	KT_ASSERT_EQ(t, register_netdevice_notifier(&nb), 0);
	nevs = 0;
	unsigned long old_rb = netdev_todo_rebroadcast_interval, old_warn = netdev_todo_warning_interval;
	netdev_todo_rebroadcast_interval = HZ;
	netdev_todo_warning_interval = HZ;   // the waiting message every second here
	netdev_ref_get(dev);
	task_struct* th = kthread_run(held_thread, dev, "netdev-ref");
	KT_ASSERT(t, !IS_ERR(th));
	{
		log_capture log;
		unregister_netdev(dev);
		KT_EXPECT(t, strstr(log.text(), "unregister_netdevice: waiting for ref0 to become free. Usage count = 1"));
	}
	netdev_todo_rebroadcast_interval = old_rb;
	netdev_todo_warning_interval = old_warn;
	(void)unregister_netdevice_notifier(&nb);
	ev_only = nullptr;
	int unreg = 0;
	for (int i = 0; i < nevs; i++)
		unreg += evs[i].ev == NETDEV_UNREGISTER;
	// The first, then one each second while the reference was held.
	KT_EXPECT(t, unreg >= 2);
	skb_queue_purge(&priv(dev)->sent);
	free_netdev(dev);
}

void test_loopback(ktest_ctx* t)
{
	net_device* lo = init_net.loopback_dev;
	KT_ASSERT(t, lo);
	KT_EXPECT_STREQ(t, lo->name, "lo");
	KT_EXPECT_EQ(t, lo->mtu, 16436u);
	KT_EXPECT_EQ(t, lo->features, 0x13065u | NETIF_F_GSO);
	KT_ASSERT_EQ(t, dev_up(lo), 0);
	ptype pt = {};
	pt.protocol = 0x3412;
	pt.receive = rx_count;
	dev_add_pack(&pt);
	delivered = 0;
	u32 before_tx = dev_get_stats(lo)->tx_packets, before_bytes = dev_get_stats(lo)->tx_bytes;
	skbuff* skb = alloc_skb(128, GFP_KERNEL);
	skb_reserve(skb, 16);
	u8* h = skb_put(skb, 64);
	memset(h, 0, 64);
	memcpy(h + 12, &pt.protocol, 2);
	skb->dev = lo;
	KT_EXPECT_EQ(t, dev_queue_xmit(skb), 0);
	KT_EXPECT_EQ(t, delivered, 1);
	KT_EXPECT_EQ(t, dev_get_stats(lo)->tx_packets - before_tx, 1u);
	KT_EXPECT_EQ(t, dev_get_stats(lo)->rx_packets - before_tx, 1u);
	KT_EXPECT_EQ(t, dev_get_stats(lo)->tx_bytes - before_bytes, 50u);
	dev_remove_pack(&pt);
}

} // namespace

KTEST_SUITE(netdev, KTEST_CASE(test_names), KTEST_CASE(test_events_and_replay),
	KTEST_CASE(test_pfifo_fast_bands_and_drops), KTEST_CASE(test_requeue_on_busy), KTEST_CASE(test_noqueue),
	KTEST_CASE(test_backlog_limit), KTEST_CASE(test_napi_weight), KTEST_CASE(test_ptype_delivery),
	KTEST_CASE(test_ptype_bucket_mates_see_only_their_own_type),
	KTEST_CASE(test_ethernet), KTEST_CASE(test_promiscuity_nesting), KTEST_CASE(test_rx_mode_promiscuity_recursion),
	KTEST_CASE(test_ethtool_eeprom_offset_length_wrap), KTEST_CASE(test_gro),
	KTEST_CASE(test_software_segmentation_pushed_under_a_small_headroom), KTEST_CASE(test_watchdog_once),
	KTEST_CASE(test_link_events), KTEST_CASE(test_unregister_waits_for_references), KTEST_CASE(test_loopback));
