// The PCnet32 driver on the register model, for what QEMU's 79C970A does
// not have: the 79C971 to 79C978 set-up, MII PHYs (the phantom address 31,
// two PHYs with isolation and selection, forced modes), the MII ioctls,
// 00:E0:75 boards, HomePNA, runt and impossible frame sizes, a frame caught
// between the chip's two descriptor stores, the transmit underflow restart,
// the transmit time-out with its ring dump, ring resizing and the loopback
// self-test.
#include "log_capture.h"
#include "pcnet32_model.h"
#include "../../drivers/net/pcnet32.h"
#include <zuvex/errno.h>
#include <zuvex/interrupt.h>
#include <zuvex/ktest.h>
#include <zuvex/net/etherdevice.h>
#include <zuvex/net/ethtool.h>
#include <zuvex/net/rtnetlink.h>
#include <zuvex/sched.h>
#include <zuvex/string.h>
#include <initializer_list>

namespace {

constexpr u8 mac[6] = { 0x52, 0x54, 0x00, 0xAB, 0xCD, 0x01 };
constexpr int MODEL_IRQ = 5;   // a line nothing else uses on QEMU's PC

pcnet32_model model;

// Probes the model as a chip of this version; null when refused.
net_device* probe(u32 version, const u8* addr = mac, int* err = nullptr)
{
	model.init(version, addr);
	model.bcr[4] = 0x80C0;   // link
	pcnet32_card card = { model.base(), &pcnet32_model_access, nullptr, nullptr, MODEL_IRQ, 0 };
	net_device* dev = nullptr;
	int e = pcnet32_probe_card(card, &dev);
	if (err)
		*err = e;
	return e ? nullptr : dev;
}

// Sets up PHYs before the probe scans them.
net_device* probe_with_phys(u32 version, std::initializer_list<int> addrs, int phantom = -1)
{
	model.init(version, mac);
	for (int a : addrs)
		model.phys[a].init(0x0022, static_cast<u16>(0x5610 + a), ADVERTISE_CSMA | ADVERTISE_ALL,
			LPA_100FULL | LPA_100HALF | ADVERTISE_CSMA);
	model.phantom_of = phantom;
	pcnet32_card card = { model.base(), &pcnet32_model_access, nullptr, nullptr, MODEL_IRQ, 0 };
	net_device* dev = nullptr;
	return pcnet32_probe_card(card, &dev) ? nullptr : dev;
}

int open(net_device* dev)
{
	rtnl_guard g;
	return dev_open(dev);
}
void close(net_device* dev)
{
	rtnl_guard g;
	(void)dev_close(dev);
}

// Runs the poll as the interrupt would have it run.
void poll_now(net_device* dev)
{
	local_bh_disable();
	napi_schedule(&pcnet32_priv(dev)->napi);
	local_bh_enable();
}

void pcnet32_model_refuses(ktest_ctx* t)
{
	int err = 0;
	KT_EXPECT_EQ(t, probe(0x2621001, mac, &err), nullptr);   // version low bits other than 3
	KT_EXPECT_EQ(t, err, -ENODEV);
	KT_EXPECT_EQ(t, probe(0x2629003, mac, &err), nullptr);   // no such part
	KT_EXPECT_EQ(t, err, -ENODEV);
	model.dead = true;
	pcnet32_card card = { model.base(), &pcnet32_model_access, nullptr, nullptr, MODEL_IRQ, 0 };
	KT_EXPECT_EQ(t, pcnet32_probe_card(card, nullptr), -ENODEV);
	model.dead = false;
}

// The 79C971 answers at address 31 for a PHY it does not have; the 79C973
// does not, so a PHY answering there counts.
void pcnet32_model_phy_scan(ktest_ctx* t)
{
	net_device* dev;
	{
		log_capture log;
		dev = probe_with_phys(0x2623003, { 1, 4 }, 1);
		KT_ASSERT(t, dev);
		KT_EXPECT(t, strstr(log.text(), "pcnet32: Found PHY 0022:5611 at address 1."));
		KT_EXPECT(t, strstr(log.text(), "pcnet32: Found PHY 0022:5614 at address 4."));
		KT_EXPECT(t, !strstr(log.text(), "at address 31."));
	}
	pcnet32_adapter* lp = pcnet32_priv(dev);
	KT_EXPECT(t, !strcmp(lp->name, "PCnet/FAST 79C971"));
	KT_EXPECT_EQ(t, lp->phycount, 2u);
	KT_EXPECT_EQ(t, lp->phymask, 0x12u);
	KT_EXPECT_EQ(t, model.bcr[33], 4 << 5);   // the last PHY found is current
	KT_EXPECT_EQ(t, lp->options & PCNET32_PORT_PORTSEL, PCNET32_PORT_MII);
	KT_EXPECT_EQ(t, model.bcr[18] & 0x0860, 0x0860);
	KT_EXPECT_EQ(t, model.csr[80], 0x0C00);
	KT_EXPECT(t, lp->dxsuflo);
	KT_EXPECT_EQ(t, model.bcr[2] & 0x1000, 0x1000);   // LED programming
	KT_EXPECT_EQ(t, model.bcr[20], BCR20_SWSTYLE_32);

	// The register dump: 136 words, then each PHY's 32 registers.
	const ethtool_ops* ops = dev->ethtool_table;
	KT_EXPECT_EQ(t, ops->get_regs_len(dev), 400);
	static u16 regs[200];
	memset(regs, 0xAB, sizeof regs);
	ethtool_regs hdr = {};
	ops->get_regs(dev, &hdr, regs);
	KT_EXPECT_EQ(t, regs[0], mac[0] | (mac[1] << 8));
	KT_EXPECT_EQ(t, regs[8 + 88], 0x3003);   // CSR88
	KT_EXPECT_EQ(t, regs[130], 0);            // BCR30 is never read
	KT_EXPECT_EQ(t, regs[136 + 3], 0x5611);   // PHY 1 first
	KT_EXPECT_EQ(t, regs[168 + 3], 0x5614);
	pcnet32_remove_card(dev);

	dev = probe_with_phys(0x2625003, { 1, 4 }, 1);
	KT_ASSERT(t, dev);
	KT_EXPECT_EQ(t, pcnet32_priv(dev)->phycount, 3u);
	KT_EXPECT_EQ(t, pcnet32_priv(dev)->phymask, 0x80000012u);
	pcnet32_remove_card(dev);
}

// Two PHYs, half duplex forced: the first is used, the other isolated,
// BCR9's full-duplex bit cleared; a lost link moves to the PHY with link.
void pcnet32_model_two_phys(ktest_ctx* t)
{
	net_device* dev = probe_with_phys(0x2623003, { 1, 4 });
	KT_ASSERT(t, dev);
	pcnet32_adapter* lp = pcnet32_priv(dev);
	lp->options = PCNET32_PORT_MII;   // 10 Mbit/s half duplex, no auto-select
	model.bcr[9] = 0x0001;
	model.bcr[2] = 0x0002;
	model.bcr[32] = 0x0080;
	{
		log_capture log;
		KT_ASSERT_EQ(t, open(dev), 0);
		KT_EXPECT(t, strstr(log.text(), ": Using PHY number 1."));
	}
	KT_EXPECT_EQ(t, model.bcr[9] & 1, 0);
	KT_EXPECT_EQ(t, model.bcr[2] & 2, 0);
	KT_EXPECT_EQ(t, model.bcr[32] & 0x80, 0);
	KT_EXPECT_EQ(t, lp->mii_if.phy_id, 1);
	KT_EXPECT_EQ(t, model.phys[1].regs[mii_reg::BMCR], 0);
	KT_EXPECT_EQ(t, model.phys[4].regs[mii_reg::BMCR], BMCR_ISOLATE);
	KT_EXPECT_EQ(t, model.init_mode, PCNET32_PORT_MII << 7);
	KT_EXPECT(t, netif_carrier_ok(dev));

	model.phys[1].drop_link();
	{
		log_capture log;
		spin_irqsave_guard g(&lp->lock);
		pcnet32_check_media(dev, 0);
		g.unlock();
		KT_EXPECT(t, strstr(log.text(), ": link down"));
		KT_EXPECT(t, strstr(log.text(), ": Using PHY number 4."));
	}
	KT_EXPECT(t, !netif_carrier_ok(dev));
	KT_EXPECT_EQ(t, lp->mii_if.phy_id, 4);
	KT_EXPECT(t, model.phys[1].regs[mii_reg::BMCR] & BMCR_ISOLATE);
	KT_EXPECT(t, !(model.phys[4].regs[mii_reg::BMCR] & BMCR_ISOLATE));
	{
		spin_irqsave_guard g(&lp->lock);
		pcnet32_check_media(dev, 0);
	}
	KT_EXPECT(t, netif_carrier_ok(dev));

	// The MII ioctls through the driver, on the PHY now current.
	static u8 ifr[32];
	memset(ifr, 0, sizeof ifr);
	auto* req = reinterpret_cast<mii_ioctl_data*>(ifr + 16);
	req->reg_num = mii_reg::PHYSID2;
	KT_EXPECT_EQ(t, dev->ops->private_ioctl(dev, reinterpret_cast<ifreq*>(ifr), SIOCGMIIPHY), 0);
	KT_EXPECT_EQ(t, req->phy_id, 4);
	KT_EXPECT_EQ(t, req->val_out, 0x5614);
	// Link settings through the library.
	ethtool_cmd ecmd = {};
	KT_EXPECT_EQ(t, dev->ethtool_table->get_settings(dev, &ecmd), 0);
	KT_EXPECT_EQ(t, ecmd.phy_address, 4);
	KT_EXPECT_EQ(t, ecmd.autoneg, AUTONEG_DISABLE);
	ecmd.speed = SPEED_100;
	ecmd.duplex = DUPLEX_FULL;
	KT_EXPECT_EQ(t, dev->ethtool_table->set_settings(dev, &ecmd), 0);
	KT_EXPECT_EQ(t, model.phys[4].regs[mii_reg::BMCR], BMCR_SPEED100 | BMCR_FULLDPLX);
	close(dev);
	pcnet32_remove_card(dev);
}

// Auto-select on a single-PHY MII chip programs BCR32 for the chip's own
// negotiation.
void pcnet32_model_one_phy_autoselect(ktest_ctx* t)
{
	net_device* dev = probe_with_phys(0x2625003, { 2 });
	KT_ASSERT(t, dev);
	pcnet32_adapter* lp = pcnet32_priv(dev);
	KT_EXPECT_EQ(t, lp->options, PCNET32_PORT_ASEL);
	model.bcr[32] = 0x0098;
	KT_ASSERT_EQ(t, open(dev), 0);
	KT_EXPECT_EQ(t, model.bcr[32], 0x0020);
	KT_EXPECT_EQ(t, model.bcr[2] & 2, 2);
	close(dev);
	pcnet32_remove_card(dev);
}

// Boards whose address starts 00:E0:75 run full duplex over GPSI whatever
// the options.
void pcnet32_model_gpsi_board(ktest_ctx* t)
{
	const u8 board[6] = { 0x00, 0xE0, 0x75, 0x01, 0x02, 0x03 };
	net_device* dev = probe(0x2621003, board);
	KT_ASSERT(t, dev);
	pcnet32_adapter* lp = pcnet32_priv(dev);
	KT_EXPECT_EQ(t, lp->options, PCNET32_PORT_FD | PCNET32_PORT_GPSI);
	KT_ASSERT_EQ(t, open(dev), 0);
	KT_EXPECT_EQ(t, model.csr[124] & 0x10, 0x10);
	KT_EXPECT_EQ(t, model.bcr[9] & 3, 1);
	KT_EXPECT_EQ(t, model.init_mode, PCNET32_PORT_GPSI << 7);
	close(dev);
	KT_EXPECT_EQ(t, model.bcr[20], BCR20_SWSTYLE_16);
	pcnet32_remove_card(dev);
}

void pcnet32_model_homepna(ktest_ctx* t)
{
	model.init(0x2626003, mac);
	model.bcr[49] = 0x0003;
	pcnet32_card card = { model.base(), &pcnet32_model_access, nullptr, nullptr, MODEL_IRQ, 0 };
	net_device* dev = nullptr;
	{
		log_capture log;
		KT_ASSERT_EQ(t, pcnet32_probe_card(card, &dev), 0);
		KT_EXPECT(t, strstr(log.text(), "pcnet32: media set to 10Mbit mode."));
		KT_EXPECT(t, strstr(log.text(), "PCnet/Home 79C978"));
	}
	KT_EXPECT_EQ(t, model.bcr[49] & 3, 0);
	KT_EXPECT(t, !pcnet32_priv(dev)->mii);
	pcnet32_remove_card(dev);
}

// Frames the chip hands over with impossible, runt and error statuses.
void pcnet32_model_rx_sizes(ktest_ctx* t)
{
	net_device* dev = probe(0x2621003);
	KT_ASSERT(t, dev);
	pcnet32_adapter* lp = pcnet32_priv(dev);
	lp->msg_enable |= PCNET32_MSG_RX_ERR;
	KT_ASSERT_EQ(t, open(dev), 0);
	KT_EXPECT_EQ(t, model.rx_len, 32u);
	net_device_stats before = dev->stats;
	{
		log_capture log;
		KT_ASSERT(t, model.receive(60 + 4, RX_STATUS_OK));      // the smallest frame
		KT_ASSERT(t, model.receive(59 + 4, RX_STATUS_OK));      // one byte short
		KT_ASSERT(t, model.receive(1543 + 4, RX_STATUS_OK));    // longer than a buffer
		KT_ASSERT(t, model.receive(64 + 4, 0x40 | 0x08 | 0x01)); // CRC error at the end of packet
		KT_ASSERT(t, model.receive(64 + 4, 0x40 | 0x20 | 0x02)); // framing error, start of packet
		poll_now(dev);
		KT_EXPECT(t, strstr(log.text(), ": Runt packet!"));
		KT_EXPECT(t, strstr(log.text(), ": Impossible packet size 1543!"));
	}
	KT_EXPECT_EQ(t, dev->stats.rx_packets - before.rx_packets, 1u);
	KT_EXPECT_EQ(t, dev->stats.rx_bytes - before.rx_bytes, 60u);
	KT_EXPECT_EQ(t, dev->stats.rx_errors - before.rx_errors, 3u);
	KT_EXPECT_EQ(t, dev->stats.rx_crc_errors - before.rx_crc_errors, 1u);
	KT_EXPECT_EQ(t, dev->stats.rx_frame_errors - before.rx_frame_errors, 1u);
	// Every slot went back to the chip.
	for (unsigned i = 0; i < 5; i++)
		KT_EXPECT(t, static_cast<u16>(lp->rx_ring[i].status) & DESC_OWN);
	KT_EXPECT_EQ(t, lp->cur_rx, 5u);
	close(dev);
	pcnet32_remove_card(dev);
}

// A poll that came while the chip was between its two stores of a frame
// took the descriptor with only its start bit as a bad frame and dropped
// it (a UDP call lost now and then on QEMU).  The frame waits for its end
// bit now; a frame that spans two buffers (a jabber, the error on the
// second) is still dropped whole.
void pcnet32_model_frame_given_back_before_its_end_bit_was_dropped(ktest_ctx* t)
{
	net_device* dev = probe(0x2621003);
	KT_ASSERT(t, dev);
	pcnet32_adapter* lp = pcnet32_priv(dev);
	KT_ASSERT_EQ(t, open(dev), 0);
	net_device_stats before = dev->stats;
	KT_ASSERT(t, model.receive_started());
	poll_now(dev);
	KT_EXPECT_EQ(t, lp->cur_rx, 0u);
	KT_EXPECT_EQ(t, dev->stats.rx_packets, before.rx_packets);
	KT_EXPECT_EQ(t, dev->stats.rx_errors, before.rx_errors);
	KT_EXPECT(t, !(static_cast<u16>(lp->rx_ring[0].status) & DESC_OWN));
	model.receive_finished(100 + 4);
	poll_now(dev);
	KT_EXPECT_EQ(t, lp->cur_rx, 1u);
	KT_EXPECT_EQ(t, dev->stats.rx_packets - before.rx_packets, 1u);
	KT_EXPECT_EQ(t, dev->stats.rx_bytes - before.rx_bytes, 100u);

	// A jabber: the start in one buffer, the end and its error in the next.
	before = dev->stats;
	KT_ASSERT(t, model.receive(1544 + 4, RX_STATUS_STP));
	KT_ASSERT(t, model.receive(64 + 4, RX_STATUS_ERR | 0x20 | RX_STATUS_ENP));
	poll_now(dev);
	KT_EXPECT_EQ(t, lp->cur_rx, 3u);
	KT_EXPECT_EQ(t, dev->stats.rx_packets, before.rx_packets);
	KT_EXPECT_EQ(t, dev->stats.rx_errors - before.rx_errors, 1u);
	for (unsigned i = 0; i < 3; i++)
		KT_EXPECT(t, static_cast<u16>(lp->rx_ring[i].status) & DESC_OWN);
	close(dev);
	pcnet32_remove_card(dev);
}

skbuff* frame(net_device* dev)
{
	skbuff* skb = alloc_skb(64, GFP_KERNEL);
	if (!skb)
		return nullptr;
	u8* p = skb_put(skb, 60);
	memset(p, 0, 60);
	memcpy(p, mac, 6);
	memcpy(p + 6, dev->address, 6);
	skb->dev = dev;
	return skb;
}

// An underflow stops the transmitter: the poll counts it and restarts the
// chip, and frames flow again.
void pcnet32_model_tx_underflow(ktest_ctx* t)
{
	net_device* dev = probe(0x2621003);
	KT_ASSERT(t, dev);
	pcnet32_adapter* lp = pcnet32_priv(dev);
	lp->msg_enable |= PCNET32_MSG_TX_ERR;
	KT_ASSERT_EQ(t, open(dev), 0);
	unsigned restarts = lp->restarts, resets = model.resets;
	model.underflow_next = true;
	{
		log_capture log;
		skbuff* skb = frame(dev);
		KT_ASSERT(t, skb);
		KT_EXPECT_EQ(t, dev_queue_xmit(skb), 0);
		poll_now(dev);
		KT_EXPECT(t, strstr(log.text(), ": Tx FIFO error!"));
		KT_EXPECT(t, strstr(log.text(), ": Tx error status="));
	}
	KT_EXPECT_EQ(t, dev->stats.tx_fifo_errors, 1u);
	KT_EXPECT_EQ(t, dev->stats.tx_errors, 1u);
	KT_EXPECT_EQ(t, lp->restarts, restarts + 1);
	KT_EXPECT_EQ(t, model.resets, resets + 1);
	KT_EXPECT_EQ(t, model.csr[4], CSR4_VALUE);
	KT_EXPECT(t, model.csr[0] & CSR0_START);
	unsigned sent = model.frames_sent;
	skbuff* skb = frame(dev);
	KT_ASSERT(t, skb);
	KT_EXPECT_EQ(t, dev_queue_xmit(skb), 0);
	poll_now(dev);
	KT_EXPECT_EQ(t, model.frames_sent, sent + 1);
	KT_EXPECT_EQ(t, dev->stats.tx_packets, 1u);
	close(dev);
	pcnet32_remove_card(dev);
}

// The transmit time-out stops the chip, dumps both rings and restarts.
void pcnet32_model_tx_timeout(ktest_ctx* t)
{
	net_device* dev = probe(0x2621003);
	KT_ASSERT(t, dev);
	pcnet32_adapter* lp = pcnet32_priv(dev);
	lp->msg_enable |= PCNET32_MSG_TX_ERR;
	KT_ASSERT_EQ(t, open(dev), 0);
	unsigned restarts = lp->restarts;
	{
		log_capture log;
		dev->ops->tx_timed_out(dev);
		KT_EXPECT(t, strstr(log.text(), ": transmit timed out, status "));
		KT_EXPECT(t, strstr(log.text(), " Ring data dump: dirty_tx 0 cur_tx 0 cur_rx 0."));
		// A receive descriptor: buffer, 1542 bytes, owned.
		KT_EXPECT(t, strstr(log.text(), " 0606 00000000 8000"));
	}
	KT_EXPECT_EQ(t, dev->stats.tx_errors, 1u);
	KT_EXPECT_EQ(t, lp->restarts, restarts + 1);
	KT_EXPECT_EQ(t, model.csr[0] & CSR0_NORMAL, CSR0_NORMAL);
	KT_EXPECT(t, !netdev_tx_stopped(dev));
	close(dev);
	pcnet32_remove_card(dev);
}

// Ring sizes: rounded and bounded, buffers kept across a resize, and the
// chip initialised on the new rings.
void pcnet32_model_ring_resize(ktest_ctx* t)
{
	net_device* dev = probe(0x2621003);
	KT_ASSERT(t, dev);
	pcnet32_adapter* lp = pcnet32_priv(dev);
	const ethtool_ops* ops = dev->ethtool_table;
	KT_ASSERT_EQ(t, open(dev), 0);
	static skbuff* old[32];
	for (unsigned i = 0; i < 32; i++)
		old[i] = lp->rx_skbuff[i];

	ethtool_ringparam r = {};
	r.rx_pending = 64;
	r.tx_pending = 100;
	KT_ASSERT_EQ(t, ops->set_ringparam(dev, &r), 0);
	KT_EXPECT_EQ(t, lp->rx_ring_size, 64u);
	KT_EXPECT_EQ(t, lp->tx_ring_size, 128u);
	KT_EXPECT_EQ(t, lp->napi.weight, 32);
	bool kept = true, filled = true;
	for (unsigned i = 0; i < 32; i++)
		kept &= lp->rx_skbuff[i] == old[i];
	for (unsigned i = 32; i < 64; i++)
		filled &= lp->rx_skbuff[i] != nullptr;
	KT_EXPECT(t, kept);
	KT_EXPECT(t, filled);
	KT_EXPECT_EQ(t, model.rx_len, 64u);
	KT_EXPECT_EQ(t, model.tx_len, 128u);
	KT_EXPECT(t, netif_running(dev) && !netdev_tx_stopped(dev));

	struct { unsigned req, size; } rows[] = { { 16, 16 }, { 1, 4 }, { 1000, 512 }, { 100, 128 } };
	for (auto row : rows) {
		r.rx_pending = r.tx_pending = row.req;
		KT_ASSERT_EQ(t, ops->set_ringparam(dev, &r), 0);
		KT_EXPECT_EQ(t, lp->rx_ring_size, row.size);
		KT_EXPECT_EQ(t, lp->tx_ring_size, row.size);
		KT_EXPECT_EQ(t, model.rx_len, row.size);
	}
	ethtool_ringparam g = {};
	ops->get_ringparam(dev, &g);
	KT_EXPECT_EQ(t, g.rx_max_pending, 512u);
	KT_EXPECT_EQ(t, g.tx_max_pending, 512u);
	KT_EXPECT_EQ(t, g.rx_pending, 128u);
	r.rx_mini_pending = 1;
	KT_EXPECT_EQ(t, ops->set_ringparam(dev, &r), -EINVAL);
	// A frame still goes out on the new ring.
	unsigned sent = model.frames_sent;
	skbuff* skb = frame(dev);
	KT_ASSERT(t, skb);
	KT_EXPECT_EQ(t, dev_queue_xmit(skb), 0);
	KT_EXPECT_EQ(t, model.frames_sent, sent + 1);
	close(dev);
	pcnet32_remove_card(dev);
}

// The offline self-test through the model's internal loopback, on a
// stopped interface: it passes and leaves the chip in 16-bit style.
void pcnet32_model_self_test(ktest_ctx* t)
{
	net_device* dev = probe(0x2621003);
	KT_ASSERT(t, dev);
	const ethtool_ops* ops = dev->ethtool_table;
	KT_EXPECT_EQ(t, ops->get_sset_count(dev, ETH_SS_TEST), 1);
	KT_EXPECT_EQ(t, ops->get_sset_count(dev, ETH_SS_STATS), -EOPNOTSUPP);
	static u8 names[ETH_GSTRING_LEN];
	ops->get_strings(dev, ETH_SS_TEST, names);
	KT_EXPECT(t, !strcmp(reinterpret_cast<char*>(names), "Loopback test  (offline)"));

	static u64 test_buf[(sizeof(ethtool_test) + sizeof(u64)) / sizeof(u64)];
	auto* hdr = reinterpret_cast<ethtool_test*>(test_buf);
	u64* data = test_buf + sizeof(ethtool_test) / sizeof(u64);
	hdr->flags = 1;   // offline
	data[0] = 7;
	ops->self_test(dev, hdr, data);
	KT_EXPECT_EQ(t, hdr->flags, 1u);
	KT_EXPECT_EQ(t, data[0], 0u);
	KT_EXPECT_EQ(t, model.bcr[20], BCR20_SWSTYLE_16);
	KT_EXPECT_EQ(t, model.csr[15] & CSR15_LOOPBACK, 0);
	KT_EXPECT_EQ(t, model.bcr[32] & 2, 0);
	KT_EXPECT(t, !netif_running(dev));
	KT_EXPECT_EQ(t, pcnet32_priv(dev)->rx_skbuff[0], nullptr);
	// Online tests are not the driver's: nothing happens.
	hdr->flags = 0;
	data[0] = 7;
	ops->self_test(dev, hdr, data);
	KT_EXPECT_EQ(t, data[0], 7u);
	pcnet32_remove_card(dev);
}

// Chips without MII answer link requests from BCR4 and refuse the MII ones.
void pcnet32_model_no_mii(ktest_ctx* t)
{
	net_device* dev = probe(0x2621003);
	KT_ASSERT(t, dev);
	const ethtool_ops* ops = dev->ethtool_table;
	ethtool_cmd ecmd = {};
	KT_EXPECT_EQ(t, ops->get_settings(dev, &ecmd), -EOPNOTSUPP);
	KT_EXPECT_EQ(t, ops->set_settings(dev, &ecmd), -EOPNOTSUPP);
	KT_EXPECT_EQ(t, ops->nway_reset(dev), -EOPNOTSUPP);
	static u8 ifr[32];
	KT_EXPECT_EQ(t, dev->ops->private_ioctl(dev, reinterpret_cast<ifreq*>(ifr), SIOCGMIIPHY), -EOPNOTSUPP);
	model.bcr[4] = 0x00C0;
	KT_EXPECT_EQ(t, ops->get_link(dev), 0u);
	model.bcr[4] = 0x80C0;
	KT_EXPECT_EQ(t, ops->get_link(dev), 1u);
	KT_EXPECT_EQ(t, ops->get_regs_len(dev), 272);
	pcnet32_remove_card(dev);
}

} // namespace

KTEST_SUITE(pcnet32_model, KTEST_CASE(pcnet32_model_refuses), KTEST_CASE(pcnet32_model_phy_scan),
	KTEST_CASE(pcnet32_model_two_phys), KTEST_CASE(pcnet32_model_one_phy_autoselect),
	KTEST_CASE(pcnet32_model_gpsi_board), KTEST_CASE(pcnet32_model_homepna), KTEST_CASE(pcnet32_model_rx_sizes),
	KTEST_CASE(pcnet32_model_frame_given_back_before_its_end_bit_was_dropped),
	KTEST_CASE(pcnet32_model_tx_underflow), KTEST_CASE(pcnet32_model_tx_timeout),
	KTEST_CASE(pcnet32_model_ring_resize), KTEST_CASE(pcnet32_model_self_test), KTEST_CASE(pcnet32_model_no_mii));
