// QEMU's 79C970A against a host wire peer (tests/host/pcnet32-live-test) over
// a UDP link on 127.0.0.1.  The guest sends frames of every length, echoes
// every frame the peer sends it (the peer compares both ways byte for
// byte), and checks here what only it can see: the copybreak boundary, the
// transmit ring stopping at 16 outstanding frames and waking, the address
// filters, the link following QEMU's set_link, and the counters.
//
// Frame types: 0x88B5 test frames (echoed back as 0x88B7), 0x88B6 control,
// 0x88B8 ring frames, 0x88B9 filter frames, 0x88BA frames sent through a
// VLAN device.
#include "../../drivers/net/pcnet32.h"
#include "../../net/8021q/vlan.h"
#include <zuvex/hrtimer.h>
#include <zuvex/init.h>
#include <zuvex/interrupt.h>
#include <zuvex/irq.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/net/etherdevice.h>
#include <zuvex/errno.h>
#include <zuvex/net/ethtool.h>
#include <zuvex/net/net_namespace.h>
#include <zuvex/pci.h>
#include <zuvex/net/rtnetlink.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

namespace {

constexpr u16 be16(u16 v) { return static_cast<u16>((v >> 8) | (v << 8)); }
constexpr u16 T_TEST = 0x88B5, T_CTRL = 0x88B6, T_ECHO = 0x88B7, T_RING = 0x88B8, T_FILTER = 0x88B9, T_VLAN = 0x88BA;
constexpr u8 peer_mac[6] = { 0x02, 0x00, 0x00, 0x00, 0x00, 0x02 };
constexpr u8 group_joined[6] = { 0x01, 0x00, 0x5E, 0x00, 0x00, 0x01 };
constexpr u8 group_other[6] = { 0x01, 0x00, 0x5E, 0x7F, 0xFF, 0xFF };   // another filter bit
constexpr u8 other_host[6] = { 0x02, 0x00, 0x00, 0x00, 0x00, 0x99 };
constexpr unsigned MIN_LEN = 14, MAX_LEN = 1514;

struct live_state {
	net_device* dev;
	// What the handlers saw (soft-interrupt side; read after a fence).
	// Plain fields: every wait re-reads them after a sleep (a call the
	// compiler cannot see through).
	unsigned echoes, fences, filter_mask, delivered;
	unsigned echo_failures;
	unsigned fence_arg;        // the number a fence carries
	unsigned fuzz_delivered;   // frames of other types the device took in
	unsigned unclaimed;        // frames the device counted that no handler here took
	unsigned irqs_at_start;
	unsigned query_answered, query_seq;
	int size_of_len[2];   // buffer sizes of the 200- and 201-byte frames
	net_device* vlan;     // eth0.5, from the VLAN case on
	unsigned vlan_mask;   // ids of the filter frames that came through it
	u32 vlan_priority;    // the buffer priority the last one got
	bool vlan_bad;        // one came untagged wrongly, or from elsewhere
};
live_state st;

skbuff* new_frame(net_device* dev, const u8* dst, u16 type, unsigned len)
{
	skbuff* skb = alloc_skb(len + 16, GFP_ATOMIC);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 2);
	u8* p = skb_put(skb, len);
	memcpy(p, dst, 6);
	memcpy(p + 6, dev->address, 6);
	p[12] = static_cast<u8>(type >> 8);
	p[13] = static_cast<u8>(type);
	skb->dev = dev;
	skb->protocol = be16(type);
	return skb;
}

// Echo a test frame: the same bytes from the Ethernet header on, the
// addresses swapped and the type changed.
int on_test(skbuff* skb, net_device* dev, ptype*, net_device*)
{
	unsigned len = skb->len + ETH_HLEN;
	const u8* frame = skb->data - ETH_HLEN;
	if (len == 200 || len == 201)
		st.size_of_len[len - 200] = static_cast<int>(skb->end - skb->head);
	skbuff* echo = new_frame(dev, frame + 6, T_ECHO, len);
	if (echo) {
		memcpy(echo->data + ETH_HLEN, frame + ETH_HLEN, len - ETH_HLEN);
		(void)dev_queue_xmit(echo);
	} else {
		st.echo_failures++;
	}
	st.echoes++;
	st.delivered++;
	kfree_skb(skb);
	return 0;
}

int on_ctrl(skbuff* skb, net_device*, ptype*, net_device*)
{
	if (skb->len >= 6 && skb->data[0] == 'F') {
		st.fence_arg = (static_cast<unsigned>(skb->data[1]) << 24) | (skb->data[2] << 16) | (skb->data[3] << 8) |
			skb->data[4];
		// Answers to a query carry its number; the others none.
		if (skb->data[5])
			st.query_answered = skb->data[5];
		else
			st.fences++;
	}
	st.delivered++;
	kfree_skb(skb);
	return 0;
}

int on_filter(skbuff* skb, net_device*, ptype*, net_device*)
{
	if (skb->len >= 1 && skb->data[0] < 32)
		st.filter_mask |= 1u << skb->data[0];
	st.delivered++;
	kfree_skb(skb);
	return 0;
}

// Filter frames the peer tagged, as the VLAN device hands them up.
int on_vlan_filter(skbuff* skb, net_device* dev, ptype*, net_device*)
{
	const u8* eh = skb->data - ETH_HLEN;
	// The header was reordered: the addresses sit right before the inner type.
	if (dev != st.vlan || skb->len < 1 || eh[12] != (T_FILTER >> 8) || eh[13] != (T_FILTER & 0xFF) ||
		memcmp(eh, st.dev->address, 6) != 0 || memcmp(eh + 6, peer_mac, 6) != 0)
		st.vlan_bad = true;
	else if (skb->data[0] < 32)
		st.vlan_mask |= 1u << skb->data[0];
	st.vlan_priority = skb->priority;
	st.delivered++;
	kfree_skb(skb);
	return 0;
}

ptype pt_test = { be16(T_TEST), nullptr, on_test, nullptr, nullptr, nullptr, nullptr, nullptr, {} };
ptype pt_ctrl = { be16(T_CTRL), nullptr, on_ctrl, nullptr, nullptr, nullptr, nullptr, nullptr, {} };
ptype pt_filter = { be16(T_FILTER), nullptr, on_filter, nullptr, nullptr, nullptr, nullptr, nullptr, {} };
ptype pt_vlan_filter = { be16(T_FILTER), nullptr, on_vlan_filter, nullptr, nullptr, nullptr, nullptr, nullptr, {} };

// A control frame to the peer: a command letter and its arguments.
void send_ctrl(const u8* body, unsigned n)
{
	skbuff* skb = new_frame(st.dev, peer_mac, T_CTRL, ETH_HLEN + n < 60 ? 60 : ETH_HLEN + n);
	if (!skb)
		return;
	memset(skb->data + ETH_HLEN, 0, skb->len - ETH_HLEN);
	memcpy(skb->data + ETH_HLEN, body, n);
	(void)dev_queue_xmit(skb);
}

// Waits (sleeping) until cond holds or seconds pass.
template <typename F>
bool wait_for(F cond, unsigned seconds)
{
	unsigned long end = jiffies + seconds * HZ;
	while (!cond()) {
		if (time_after(jiffies, end))
			return false;
		msleep(2);
	}
	return true;
}

// Waits until the device takes in nothing more for half a second (the
// peer's frames are all in or missed), then asks the peer for a fence,
// which then finds the receive ring empty.
bool settle_and_fence(unsigned seconds)
{
	unsigned long end = jiffies + seconds * HZ;
	u32 last = ~0u;
	unsigned quiet = 0;
	while (quiet < 250) {
		net_device_stats* s = dev_get_stats(st.dev);
		u32 now = s->rx_packets + s->rx_missed_errors;
		quiet = now == last ? quiet + 1 : 0;
		last = now;
		if (time_after(jiffies, end))
			return false;
		msleep(2);
	}
	// A fence lost to a ring still full is asked for again.
	for (int tries = 0; tries < 5; tries++) {
		u8 seq = static_cast<u8>(++st.query_seq % 255 + 1);
		u8 q[] = { 'Q', seq };
		send_ctrl(q, 2);
		if (wait_for([&] { return st.query_answered == seq; }, 2))
			return true;
	}
	return false;
}

// Asks the peer to send one filter frame to each address, then a fence;
// returns the mask of those that arrived.
unsigned filter_round(const u8 (*dsts)[6], unsigned n)
{
	u8 body[2 + 6 * 8];
	body[0] = 'X';
	body[1] = static_cast<u8>(n);
	for (unsigned i = 0; i < n; i++)
		memcpy(body + 2 + 6 * i, dsts[i], 6);
	st.filter_mask = 0;
	unsigned fences = st.fences;
	send_ctrl(body, 2 + 6 * n);
	if (!wait_for([&] { return st.fences != fences; }, 10))
		return 0xFFFFFFFF;
	return st.filter_mask;
}

net_device* eth0()
{
	net_device* dev = dev_get_by_name(&init_net, "eth0");
	return dev;
}
bool live_enabled()
{
	net_device* d = eth0();
	if (d)
		netdev_ref_put(d);
	return d != nullptr;
}

void pcnet32_live_up(ktest_ctx* t)
{
	st.dev = eth0();
	KT_ASSERT(t, st.dev);
	netdev_ref_put(st.dev);
	KT_ASSERT(t, st.dev->ethtool_table == &pcnet32_ethtool_ops);
	// /sys/class/net/eth0/device is the PCI function.
	KT_EXPECT(t, st.dev->class_dev.parent == &pcnet32_priv(st.dev)->pdev->core_device);
	st.irqs_at_start = kstat_irqs_cpu(st.dev->irq_line, 0);
	{
		rtnl_guard g;
		KT_ASSERT_EQ(t, dev_open(st.dev), 0);
	}
	pt_test.device = pt_ctrl.device = pt_filter.device = st.dev;
	dev_add_pack(&pt_test);
	dev_add_pack(&pt_ctrl);
	dev_add_pack(&pt_filter);
	KT_EXPECT(t, netif_carrier_ok(st.dev));
	// The software style field is BCR20's low byte (QEMU sets other bits).
	KT_EXPECT_EQ(t, pcnet32_priv(st.dev)->a->read_bcr(pcnet32_priv(st.dev)->ioaddr, 20) & 0xFF, BCR20_SWSTYLE_32);
}

// Every length from 14 to 1514 from the guest; the peer checks each.
void pcnet32_live_tx_lengths(ktest_ctx* t)
{
	u32 tx0 = st.dev->stats.tx_packets;
	for (unsigned len = MIN_LEN; len <= MAX_LEN; len++) {
		skbuff* skb = new_frame(st.dev, peer_mac, T_TEST, len);
		KT_ASSERT(t, skb);
		for (unsigned j = ETH_HLEN; j < len; j++)
			skb->data[j] = static_cast<u8>(len * 5 + j);
		KT_EXPECT_EQ(t, dev_queue_xmit(skb), 0);
		if (len % 16 == 0)
			msleep(1);
	}
	u8 end[] = { 'T' };
	send_ctrl(end, 1);
	KT_EXPECT(t, wait_for([&] { return st.dev->stats.tx_packets - tx0 >= MAX_LEN - MIN_LEN + 2; }, 10));
}

// The peer sends every length, one at a time, each echoed back here.
void pcnet32_live_rx_lengths(ktest_ctx* t)
{
	unsigned echoes = st.echoes, fences = st.fences;
	u8 cmd[] = { 'P' };
	send_ctrl(cmd, 1);
	KT_ASSERT(t, wait_for([&] { return st.fences != fences; }, 120));
	KT_EXPECT_EQ(t, st.echoes - echoes, MAX_LEN - MIN_LEN + 1);
	KT_EXPECT_EQ(t, st.echo_failures, 0u);
	// 200 bytes are copied into a buffer of their size, 201 passed up in
	// the ring's own 1544-byte buffer.
	KT_EXPECT(t, st.size_of_len[0] > 0 && st.size_of_len[0] < static_cast<int>(PKT_BUF_SKB));
	KT_EXPECT(t, st.size_of_len[1] >= static_cast<int>(PKT_BUF_SKB));
}

// With soft interrupts off nothing reclaims: the 16th frame fills the ring
// and stops the queue; the poll run when they come back wakes it.
void pcnet32_live_ring_stop_wake(ktest_ctx* t)
{
	pcnet32_adapter* lp = pcnet32_priv(st.dev);
	KT_ASSERT_EQ(t, lp->tx_ring_size, 16u);
	// Start from an empty ring: the echoes before may still be out.
	KT_ASSERT(t, wait_for([&] { return lp->dirty_tx == lp->cur_tx && !netdev_tx_stopped(st.dev); }, 10));
	local_bh_disable();
	bool early_stop = false;
	for (unsigned i = 0; i < 16; i++) {
		skbuff* skb = new_frame(st.dev, peer_mac, T_RING, 60);
		if (!skb)
			break;
		memset(skb->data + ETH_HLEN, static_cast<int>(i), 60 - ETH_HLEN);
		if (i < 15 && netdev_tx_stopped(st.dev))
			early_stop = true;
		(void)st.dev->ops->transmit(skb, st.dev);
	}
	bool stopped = netdev_tx_stopped(st.dev);
	bool full = lp->tx_full;
	local_bh_enable();
	KT_EXPECT(t, !early_stop);
	KT_EXPECT(t, stopped);
	KT_EXPECT(t, full);
	KT_EXPECT(t, wait_for([&] { return !netdev_tx_stopped(st.dev); }, 5));
	KT_EXPECT_EQ(t, lp->tx_full, 0u);
}

// A burst from the peer larger than the receive ring: every frame arrives
// or is counted, nothing breaks.
void pcnet32_live_rx_burst(ktest_ctx* t)
{
	unsigned echoes = st.echoes;
	u32 missed0 = dev_get_stats(st.dev)->rx_missed_errors, err0 = st.dev->stats.rx_errors;
	u8 cmd[] = { 'B', 100 };
	send_ctrl(cmd, 2);
	bool fenced = settle_and_fence(60);
	net_device_stats* s = dev_get_stats(st.dev);
	unsigned got = st.echoes - echoes;
	if (!fenced || got != 100)
		printk("pcnet32_live: burst: %u echoed, %u missed, %u errors, fence %d\n", got,
			s->rx_missed_errors - missed0, s->rx_errors - err0, fenced);
	KT_EXPECT(t, fenced);
	// A missed frame raises one interrupt for however many were missed:
	// the count is CSR112's.
	KT_EXPECT_EQ(t, got + (s->rx_missed_errors - missed0), 100u);
}

// The logical address filter from the device's multicast list, all-multicast
// and promiscuous mode.
void pcnet32_live_filters(ktest_ctx* t)
{
	pcnet32_adapter* lp = pcnet32_priv(st.dev);
	const u8 dsts[4][6] = {
		{ group_joined[0], group_joined[1], group_joined[2], group_joined[3], group_joined[4], group_joined[5] },
		{ group_other[0], group_other[1], group_other[2], group_other[3], group_other[4], group_other[5] },
		{ other_host[0], other_host[1], other_host[2], other_host[3], other_host[4], other_host[5] },
		{ st.dev->address[0], st.dev->address[1], st.dev->address[2], st.dev->address[3], st.dev->address[4],
			st.dev->address[5] },
	};
	KT_EXPECT_EQ(t, filter_round(dsts, 4), 0x8u);   // only our own address
	{
		rtnl_guard g;
		KT_ASSERT_EQ(t, dev_mc_add(st.dev, group_joined, 6, 0), 0);
	}
	// 01:00:5E:00:00:01 is bit 6 of the fourth filter word.
	KT_EXPECT_EQ(t, lp->a->read_csr(lp->ioaddr, 11), 1u << 6);
	KT_EXPECT_EQ(t, lp->a->read_csr(lp->ioaddr, 9), 0u);
	KT_EXPECT_EQ(t, filter_round(dsts, 4), 0x9u);
	{
		rtnl_guard g;
		KT_ASSERT_EQ(t, dev_set_allmulti(st.dev, 1), 0);
	}
	for (int i = 8; i < 12; i++)
		KT_EXPECT_EQ(t, lp->a->read_csr(lp->ioaddr, i), 0xFFFFu);
	KT_EXPECT_EQ(t, filter_round(dsts, 4), 0xBu);
	{
		rtnl_guard g;
		KT_ASSERT_EQ(t, dev_set_allmulti(st.dev, -1), 0);
		KT_ASSERT_EQ(t, dev_set_promiscuity(st.dev, 1), 0);
	}
	KT_EXPECT(t, lp->a->read_csr(lp->ioaddr, 15) & CSR15_PROM);
	KT_EXPECT(t, lp->init_block->mode & 0x8000);
	KT_EXPECT_EQ(t, filter_round(dsts, 4) & 0xC, 0xCu);
	{
		rtnl_guard g;
		KT_ASSERT_EQ(t, dev_set_promiscuity(st.dev, -1), 0);
		KT_ASSERT_EQ(t, dev_mc_delete(st.dev, group_joined, 6, 0), 0);
	}
	KT_EXPECT(t, !(lp->a->read_csr(lp->ioaddr, 15) & CSR15_PROM));
	for (int i = 8; i < 12; i++)
		KT_EXPECT_EQ(t, lp->a->read_csr(lp->ioaddr, i), 0u);
	KT_EXPECT_EQ(t, filter_round(dsts, 4), 0x8u);
}

// QEMU's set_link (sent by the harness when it reads the request lines)
// reaches the driver's watch; traffic flows again afterwards.
void pcnet32_live_link(ktest_ctx* t)
{
	printk("pcnet32_live: link off please\n");
	KT_EXPECT(t, wait_for([] { return !netif_carrier_ok(st.dev); }, 15));
	KT_EXPECT(t, wait_for([] { return st.dev->operstate == IF_OPER_DOWN; }, 5));
	printk("pcnet32_live: link on please\n");
	KT_EXPECT(t, wait_for([] { return netif_carrier_ok(st.dev); }, 15));
	KT_EXPECT(t, wait_for([] { return st.dev->operstate == IF_OPER_UP; }, 5));
	const u8 me[1][6] = { { st.dev->address[0], st.dev->address[1], st.dev->address[2], st.dev->address[3],
		st.dev->address[4], st.dev->address[5] } };
	KT_EXPECT_EQ(t, filter_round(me, 1), 0x1u);
}

// The ethtool operations on QEMU's chip, with traffic after each change.
void pcnet32_live_ethtool(ktest_ctx* t)
{
	net_device* dev = st.dev;
	pcnet32_adapter* lp = pcnet32_priv(dev);
	const ethtool_ops* ops = dev->ethtool_table;
	const u8 me[1][6] = { { dev->address[0], dev->address[1], dev->address[2], dev->address[3], dev->address[4],
		dev->address[5] } };

	static ethtool_drvinfo info;
	memset(&info, 0, sizeof info);
	ops->get_driver_info(dev, &info);
	KT_EXPECT(t, !strcmp(info.driver, "pcnet32"));
	KT_EXPECT(t, !strcmp(info.version, "1.35"));
	KT_EXPECT(t, !strcmp(info.bus_info, pci_name(lp->pdev)));
	KT_EXPECT_EQ(t, ops->get_link(dev), 1u);
	ethtool_cmd ecmd = {};
	KT_EXPECT_EQ(t, ops->get_settings(dev, &ecmd), -EOPNOTSUPP);

	KT_ASSERT_EQ(t, ops->get_regs_len(dev), 272);
	static u16 regs[136];
	ethtool_regs hdr = {};
	ops->get_regs(dev, &hdr, regs);
	for (int i = 0; i < 3; i++) {
		u16 w = static_cast<u16>(dev->address[2 * i] | (dev->address[2 * i + 1] << 8));
		KT_EXPECT_EQ(t, regs[i], w);            // the PROM
		KT_EXPECT_EQ(t, regs[8 + 12 + i], w);   // CSR12-14
	}
	KT_EXPECT_EQ(t, regs[8 + 88], 0x1003);
	KT_EXPECT_EQ(t, regs[8 + 89], 0x0262);
	KT_EXPECT_EQ(t, regs[130], 0);
	KT_EXPECT(t, netif_running(dev));
	KT_EXPECT_EQ(t, filter_round(me, 1), 0x1u);   // the dump resumed the chip

	struct { unsigned req, size; } rows[] = { { 100, 128 }, { 1, 4 }, { 1000, 512 }, { 32, 32 } };
	for (auto row : rows) {
		ethtool_ringparam r = {};
		r.rx_pending = row.req;
		r.tx_pending = row.req;
		KT_ASSERT_EQ(t, ops->set_ringparam(dev, &r), 0);
		KT_EXPECT_EQ(t, lp->rx_ring_size, row.size);
		KT_EXPECT_EQ(t, lp->tx_ring_size, row.size);
		KT_EXPECT_EQ(t, filter_round(me, 1), 0x1u);
	}
	ethtool_ringparam r = {};
	r.rx_pending = RX_RING_DEFAULT;
	r.tx_pending = TX_RING_DEFAULT;
	KT_ASSERT_EQ(t, ops->set_ringparam(dev, &r), 0);

	// The offline loopback on the running interface: it passes, and the
	// interface runs on afterwards.
	static u64 test_buf[(sizeof(ethtool_test) + sizeof(u64)) / sizeof(u64)];
	auto* test = reinterpret_cast<ethtool_test*>(test_buf);
	u64* data = test_buf + sizeof(ethtool_test) / sizeof(u64);
	test->flags = 1;
	data[0] = 7;
	ops->self_test(dev, test, data);
	KT_EXPECT_EQ(t, data[0], 0u);
	KT_EXPECT_EQ(t, test->flags, 1u);
	KT_EXPECT(t, netif_running(dev));
	KT_EXPECT_EQ(t, lp->a->read_csr(lp->ioaddr, 15) & CSR15_LOOPBACK, 0);
	KT_EXPECT_EQ(t, filter_round(me, 1), 0x1u);

	// Identify blinks for a second and gives the LED registers back.
	u16 before[4], after[4];
	for (int i = 0; i < 4; i++)
		before[i] = lp->a->read_bcr(lp->ioaddr, 4 + i);
	KT_EXPECT_EQ(t, ops->phys_id(dev, 1), 0);
	for (int i = 0; i < 4; i++)
		after[i] = lp->a->read_bcr(lp->ioaddr, 4 + i);
	KT_EXPECT(t, !memcmp(before, after, sizeof before));
}

// Power management through the PCI driver: a running device is closed and
// detached, then reopened; traffic flows again.
void pcnet32_live_suspend_resume(ktest_ctx* t)
{
	net_device* dev = st.dev;
	pci_dev* pdev = pcnet32_priv(dev)->pdev;
	KT_ASSERT(t, pdev && pdev->driver);
	{
		rtnl_guard g;
		KT_EXPECT_EQ(t, pdev->driver->suspend(pdev, PCI_D3hot), 0);
	}
	KT_EXPECT(t, !netif_device_present(dev));
	KT_EXPECT(t, pcnet32_priv(dev)->a->read_csr(pcnet32_priv(dev)->ioaddr, 0) & CSR0_STOP);
	{
		rtnl_guard g;
		KT_EXPECT_EQ(t, pdev->driver->resume(pdev), 0);
	}
	KT_EXPECT(t, netif_device_present(dev));
	KT_EXPECT(t, netif_running(dev));
	const u8 me[1][6] = { { dev->address[0], dev->address[1], dev->address[2], dev->address[3], dev->address[4],
		dev->address[5] } };
	KT_EXPECT_EQ(t, filter_round(me, 1), 0x1u);
}

// Active objects of a cache once its per-processor arrays are given back.
unsigned long slab_live(kmem_cache* c)
{
	(void)kmem_cache_shrink(c);
	char line[160];
	(void)slabinfo_show_cache(c, line, sizeof line);
	const char* p = line;
	while (*p && *p != ' ')
		p++;
	while (*p == ' ')
		p++;
	unsigned long n = 0;
	while (*p >= '0' && *p <= '9')
		n = n * 10 + static_cast<unsigned long>(*p++ - '0');
	return n;
}

// eth0.5 on the chip: what it sends leaves tagged with its id and the
// priority its egress map gives, tagged frames from the peer come up on
// it untagged with the ingress map's priority, other ids on none.  The
// VLAN stays for the malformed frames and goes down with eth0.
void pcnet32_live_vlan(ktest_ctx* t)
{
	net_device* vdev = alloc_netdev_mq(sizeof(vlan_private), "eth0.5", vlan_dev_setup, 1);
	KT_ASSERT(t, vdev);
	vdev->mtu = st.dev->mtu;
	vlan_dev_info(vdev)->vid = 5;
	vlan_dev_info(vdev)->lower_dev = st.dev;
	vlan_dev_info(vdev)->vlan_flags = VLAN_FLAG_REORDER_HDR;
	vdev->link_kind = &vlan_link_ops;
	{
		rtnl_guard g;
		int err = vlan_dev_register(vdev);
		if (err)
			free_netdev(vdev);
		KT_ASSERT_EQ(t, err, 0);
		st.vlan = vdev;
		KT_ASSERT_EQ(t, vlan_dev_set_egress_priority(vdev, 4, 3), 0);
		vlan_dev_set_ingress_priority(vdev, 6, 2);
		KT_ASSERT_EQ(t, dev_change_flags(vdev, dev_flags(vdev) | IFF_UP), 0);
	}
	pt_vlan_filter.device = vdev;
	dev_add_pack(&pt_vlan_filter);
	// Out: the peer checks the tag (priority 3, id 5) and the payload.
	skbuff* skb = new_frame(vdev, peer_mac, T_VLAN, 100);
	KT_ASSERT(t, skb);
	for (unsigned j = ETH_HLEN; j < 100; j++)
		skb->data[j] = static_cast<u8>(j);
	skb->priority = 4;
	KT_EXPECT_EQ(t, dev_queue_xmit(skb), 0);
	// In: the peer tags filter frame 5 with id 5 and priority 2, frame 9
	// with id 9, then fences.
	unsigned fences = st.fences;
	u8 cmd[] = { 'V' };
	send_ctrl(cmd, 1);
	KT_ASSERT(t, wait_for([&] { return st.fences != fences; }, 10));
	KT_EXPECT_EQ(t, st.vlan_mask, 1u << 5);
	KT_EXPECT(t, !st.vlan_bad);
	KT_EXPECT_EQ(t, st.vlan_priority, 6u);
	KT_EXPECT_EQ(t, vdev->stats.rx_packets, 1u);
	KT_EXPECT_EQ(t, vdev->stats.tx_packets, 1u);
	KT_EXPECT_EQ(t, vlan_dev_info(vdev)->encap_count, 1u);
	st.unclaimed++;   // the frame tagged 9
}

// Rounds of malformed frames (pcnet32_fuzz_rounds=N; the long run asks
// for many, each with the next seed).
unsigned fuzz_rounds = 1;

int __init fuzz_rounds_setup(char* str)
{
	unsigned long n = simple_strtoul(str, nullptr, 10);
	fuzz_rounds = n >= 1 && n <= 1000 ? static_cast<unsigned>(n) : 1;
	return 1;
}
__setup("pcnet32_fuzz_rounds=", fuzz_rounds_setup);

// Seeded malformed frames from the peer: unknown types, truncated, stacked
// and unknown 802.1Q headers, bad 802.3 lengths.  Each one the chip takes
// in is counted (received or missed), none breaks anything, and traffic
// flows afterwards.
void pcnet32_live_fuzz_round(ktest_ctx* t, u32 seed)
{
	constexpr unsigned count = 3000;
	printk("pcnet32_live: fuzz seed %#x, %u frames\n", seed, count);
	net_device_stats* s = dev_get_stats(st.dev);
	u32 rx0 = s->rx_packets, missed0 = s->rx_missed_errors, delivered0 = st.delivered;
	u32 err0 = s->rx_errors, drop0 = s->rx_dropped;
	u32 vlan_rx0 = st.vlan ? st.vlan->stats.rx_packets : 0;
	unsigned long skbs0 = slab_live(skbuff_head_cache);
	u8 cmd[7] = { 'Z', static_cast<u8>(seed >> 24), static_cast<u8>(seed >> 16), static_cast<u8>(seed >> 8),
		static_cast<u8>(seed), static_cast<u8>(count >> 8), static_cast<u8>(count) };
	send_ctrl(cmd, 7);
	KT_ASSERT(t, settle_and_fence(180));
	s = dev_get_stats(st.dev);
	unsigned delivered = st.delivered - delivered0;   // the fence
	unsigned rx = s->rx_packets - rx0 - delivered;
	unsigned missed = s->rx_missed_errors - missed0;
	// Frames the host dropped before QEMU had them are nobody's count: the
	// harness compares this line with what QEMU's recording of the link
	// handed the device.
	printk("pcnet32_live: fuzz: %u taken in (%u received, %u missed) of %u sent to us; errors %u, dropped %u\n",
		rx + missed, rx, missed, st.fence_arg, s->rx_errors - err0, s->rx_dropped - drop0);
	KT_EXPECT(t, rx + missed <= st.fence_arg);
	st.fuzz_delivered += rx;
	// Frames tagged with eth0.5's id came up through it; the others and
	// the broken tags were dropped without harm.
	if (st.vlan)
		printk("pcnet32_live: fuzz: %u through eth0.5\n", st.vlan->stats.rx_packets - vlan_rx0);
	// Every buffer the frames took is back once the last transmit is
	// reclaimed (the fence's frames may still be in flight a moment).
	pcnet32_adapter* lp = pcnet32_priv(st.dev);
	KT_EXPECT(t, wait_for([&] { return lp->dirty_tx == lp->cur_tx; }, 10));
	unsigned long skbs = slab_live(skbuff_head_cache);
	for (int i = 0; i < 50 && skbs != skbs0; i++) {
		msleep(20);
		skbs = slab_live(skbuff_head_cache);
	}
	KT_EXPECT_EQ(t, skbs, skbs0);
	const u8 me[1][6] = { { st.dev->address[0], st.dev->address[1], st.dev->address[2], st.dev->address[3],
		st.dev->address[4], st.dev->address[5] } };
	KT_EXPECT_EQ(t, filter_round(me, 1), 0x1u);
}

void pcnet32_live_fuzz(ktest_ctx* t)
{
	for (unsigned r = 0; r < fuzz_rounds; r++) {
		int failed = t->failures;
		pcnet32_live_fuzz_round(t, 0x5EED0032 + r);
		if (t->failures != failed)
			break;
	}
}

// The counters: what the handlers got is what the device counted, and the
// peer compares the transmit count with what it received.
void pcnet32_live_counters(ktest_ctx* t)
{
	net_device_stats* s = dev_get_stats(st.dev);
	KT_EXPECT_EQ(t, s->rx_packets, st.delivered + st.fuzz_delivered + st.unclaimed);
	KT_EXPECT_EQ(t, s->tx_errors, 0u);
	// The interrupts were the chip's, on its PCI line.
	KT_EXPECT(t, kstat_irqs_cpu(st.dev->irq_line, 0) > st.irqs_at_start + 100);
	u32 tx = s->tx_packets;
	u8 body[5] = { 'D', static_cast<u8>(tx >> 24), static_cast<u8>(tx >> 16), static_cast<u8>(tx >> 8),
		static_cast<u8>(tx) };
	send_ctrl(body, 5);
	msleep(50);
	dev_remove_pack(&pt_test);
	dev_remove_pack(&pt_ctrl);
	dev_remove_pack(&pt_filter);
	if (st.vlan)
		dev_remove_pack(&pt_vlan_filter);
	rtnl_guard g;
	(void)dev_close(st.dev);
	if (st.vlan) {
		KT_EXPECT(t, !(dev_flags(st.vlan) & IFF_UP));
		vlan_dev_unregister(st.vlan);
		st.vlan = nullptr;
	}
	pcnet32_adapter* lp = pcnet32_priv(st.dev);
	// QEMU has no 16-bit style 4 and reads it back as style 0; the model
	// suite checks the value itself.
	KT_EXPECT(t, (lp->a->read_bcr(lp->ioaddr, 20) & 0xFF) != BCR20_SWSTYLE_32);
}

} // namespace

KTEST_SUITE_ENABLED(pcnet32_live, live_enabled, KTEST_CASE(pcnet32_live_up), KTEST_CASE(pcnet32_live_tx_lengths),
	KTEST_CASE(pcnet32_live_rx_lengths), KTEST_CASE(pcnet32_live_ring_stop_wake), KTEST_CASE(pcnet32_live_rx_burst),
	KTEST_CASE(pcnet32_live_filters), KTEST_CASE(pcnet32_live_link), KTEST_CASE(pcnet32_live_ethtool),
	KTEST_CASE(pcnet32_live_suspend_resume), KTEST_CASE(pcnet32_live_vlan), KTEST_CASE(pcnet32_live_fuzz),
	KTEST_CASE(pcnet32_live_counters));

// Benchmarks (printed, never asserted; the harness boots with -icount
// shift=0, where a nanosecond of guest time is one instruction).
namespace {

pcnet32_adapter* lp_of(net_device* dev) { return pcnet32_priv(dev); }

void bench_tx(unsigned len, unsigned n)
{
	unsigned fences = st.fences;
	u8 cmd[5] = { 'C', static_cast<u8>(n >> 24), static_cast<u8>(n >> 16), static_cast<u8>(n >> 8),
		static_cast<u8>(n) };
	send_ctrl(cmd, 5);
	msleep(10);
	ktime_t start = ktime_get();
	for (unsigned i = 0; i < n; i++) {
		skbuff* skb = new_frame(st.dev, peer_mac, T_RING, len);
		if (!skb)
			return;
		memset(skb->data + ETH_HLEN, static_cast<int>(i), len - ETH_HLEN);
		(void)dev_queue_xmit(skb);
		if (i % 16 == 15)
			while (netdev_tx_stopped(st.dev))
				msleep(1);
	}
	// Everything sent is reclaimed, then the peer says how many it got.
	wait_for([&] { return lp_of(st.dev)->dirty_tx == lp_of(st.dev)->cur_tx; }, 30);
	s64 ns = ktime_get() - start;
	u8 end[] = { 'E' };
	send_ctrl(end, 1);
	if (!wait_for([&] { return st.fences != fences; }, 30))
		return;
	printk("bench: pcnet32 guest to peer, %u-byte frames: %u of %u at the peer, %lld frames/s, %lld instructions "
		"per frame\n", len, st.fence_arg, n, static_cast<long long>(n) * 1000000000ll / (ns ? ns : 1), ns / n);
}

void bench_rx(unsigned len, unsigned n)
{
	unsigned echoes = st.echoes, fences = st.fences;
	u8 cmd[7] = { 'R', static_cast<u8>(len >> 8), static_cast<u8>(len), static_cast<u8>(n >> 24),
		static_cast<u8>(n >> 16), static_cast<u8>(n >> 8), static_cast<u8>(n) };
	ktime_t start = ktime_get();
	send_ctrl(cmd, 7);
	if (!wait_for([&] { return st.fences != fences; }, 300))
		return;
	s64 ns = ktime_get() - start;
	unsigned got = st.echoes - echoes;
	printk("bench: pcnet32 peer to guest and back, %u-byte frames: %u echoed, %lld frames/s, %lld instructions per "
		"frame\n", len, got, static_cast<long long>(got) * 1000000000ll / (ns ? ns : 1), got ? ns / got : 0);
}

void pcnet32_bench_frames(ktest_ctx* t)
{
	pcnet32_live_up(t);
	bench_tx(1514, 2000);
	bench_tx(60, 2000);
	bench_rx(1514, 1000);
	bench_rx(60, 1000);
	dev_remove_pack(&pt_test);
	dev_remove_pack(&pt_ctrl);
	dev_remove_pack(&pt_filter);
	if (st.vlan)
		dev_remove_pack(&pt_vlan_filter);
	rtnl_guard g;
	(void)dev_close(st.dev);
	if (st.vlan) {
		KT_EXPECT(t, !(dev_flags(st.vlan) & IFF_UP));
		vlan_dev_unregister(st.vlan);
		st.vlan = nullptr;
	}
}

} // namespace

KTEST_SUITE_ENABLED(pcnet32_bench, live_enabled, KTEST_CASE(pcnet32_bench_frames));
