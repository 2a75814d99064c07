// AMD PCnet32 Ethernet (79C965 to 79C978) on the PCI bus and at the fixed
// VL-bus ports: probe, descriptor rings, transmit, NAPI receive, the link
// watch and the multicast filter.  The ethtool side is pcnet32_ethtool.cpp.
#define MODULE_PARAM_PREFIX "pcnet32."
#include "pcnet32.h"
#include <asm/io.h>
#include <zuvex/delay.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/interrupt.h>
#include <zuvex/ioport.h>
#include <zuvex/irq.h>
#include <zuvex/moduleparam.h>
#include <zuvex/net/etherdevice.h>
#include <zuvex/pci.h>
#include <zuvex/printk.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

namespace {

int debug = -1;
int max_interrupt_work = 2;
int tx_start_pt = -1;
int pcnet32vlb = 0;
int options[8];
int full_duplex[8];
int homepna[8];
module_param(debug, int, 0);
module_param(max_interrupt_work, int, 0);
module_param_named(rx_copybreak, pcnet32_rx_copybreak, int, 0);
module_param(tx_start_pt, int, 0);
module_param(pcnet32vlb, int, 0);
module_param_array(options, int, nullptr, 0);
module_param_array(full_duplex, int, nullptr, 0);
module_param_array(homepna, int, nullptr, 0);

constexpr unsigned MAX_UNITS = 8;
constexpr u16 PCNET32_79C970A = 0x2621, PCNET32_79C971 = 0x2623, PCNET32_79C972 = 0x2624,
	PCNET32_79C975 = 0x2627;

unsigned cards_found;
net_device* pcnet32_vlb_cards;   // VL-bus cards, newest first
bool pci_driver_registered;

// The chip fetches descriptors and buffers by DMA on a coherent bus: the
// stores need only stay in program order, which the x86 keeps once the
// compiler does.
inline void desc_barrier() { barrier(); }

bool msg(const pcnet32_adapter* lp, u32 cls) { return lp->msg_enable & cls; }

// Gives a descriptor back to the chip for a new frame.  The count word is
// cleared with the status: the chip takes a descriptor only while the
// reserved high bits of that word are zero, and the count it wrote for its
// longest frame (4,092 bytes and the check sequence, 4,096) reaches into
// them, so a descriptor given back with it was refused for ever and
// reception stopped.
void pcnet32_rx_give_back(pcnet32_adapter* lp, unsigned entry)
{
	pcnet32_rx_head* rxp = &lp->rx_ring[entry];
	rxp->buf_length = static_cast<s16>(-static_cast<int>(PKT_BUF_SIZE));
	rxp->msg_length = 0;
	desc_barrier();
	rxp->status = static_cast<s16>(DESC_OWN);
}

} // namespace

int pcnet32_rx_copybreak = 200;

u32 pcnet32_msg_level(int level)
{
	if (level < 0 || level > 31)
		return PCNET32_MSG_DRV | PCNET32_MSG_PROBE | PCNET32_MSG_LINK;
	if (!level)
		return 0;
	return (1u << level) - 1;
}

int pcnet32_mdio_read(net_device* dev, int phy_id, int reg_num)
{
	pcnet32_adapter* lp = pcnet32_priv(dev);
	if (!lp->mii)
		return 0;
	// BCR33 also tells the chip's own link watch which PHY to poll.
	u16 saved = lp->a->read_bcr(lp->ioaddr, 33);
	u16 v = pcnet32_mdio_read_raw(lp->a, lp->ioaddr, phy_id, reg_num);
	lp->a->write_bcr(lp->ioaddr, 33, saved);
	return v;
}

void pcnet32_mdio_write(net_device* dev, int phy_id, int reg_num, int val)
{
	pcnet32_adapter* lp = pcnet32_priv(dev);
	if (!lp->mii)
		return;
	u16 saved = lp->a->read_bcr(lp->ioaddr, 33);
	pcnet32_mdio_write_raw(lp->a, lp->ioaddr, phy_id, reg_num, static_cast<u16>(val));
	lp->a->write_bcr(lp->ioaddr, 33, saved);
}

// ---- rings ----

int pcnet32_alloc_ring(net_device* dev, const char* name)
{
	pcnet32_adapter* lp = pcnet32_priv(dev);
	lp->tx_ring = static_cast<pcnet32_tx_head*>(dma_alloc_coherent(lp->dma_dev,
		sizeof(pcnet32_tx_head) * lp->tx_ring_size, &lp->tx_ring_dma_addr, GFP_KERNEL));
	lp->rx_ring = static_cast<pcnet32_rx_head*>(dma_alloc_coherent(lp->dma_dev,
		sizeof(pcnet32_rx_head) * lp->rx_ring_size, &lp->rx_ring_dma_addr, GFP_KERNEL));
	if (!lp->tx_ring || !lp->rx_ring) {
		if (msg(lp, PCNET32_MSG_DRV))
			printk("\n<3>pcnet32: %s: Consistent memory allocation failed.\n", name);
		return -ENOMEM;
	}
	memset(lp->tx_ring, 0, sizeof(pcnet32_tx_head) * lp->tx_ring_size);
	memset(lp->rx_ring, 0, sizeof(pcnet32_rx_head) * lp->rx_ring_size);
	lp->tx_dma_addr = static_cast<dma_addr_t*>(kcalloc(lp->tx_ring_size, sizeof(dma_addr_t), GFP_ATOMIC));
	lp->rx_dma_addr = static_cast<dma_addr_t*>(kcalloc(lp->rx_ring_size, sizeof(dma_addr_t), GFP_ATOMIC));
	lp->tx_skbuff = static_cast<skbuff**>(kcalloc(lp->tx_ring_size, sizeof(skbuff*), GFP_ATOMIC));
	lp->rx_skbuff = static_cast<skbuff**>(kcalloc(lp->rx_ring_size, sizeof(skbuff*), GFP_ATOMIC));
	if (!lp->tx_dma_addr || !lp->rx_dma_addr || !lp->tx_skbuff || !lp->rx_skbuff) {
		if (msg(lp, PCNET32_MSG_DRV))
			printk("\n<3>pcnet32: %s: Memory allocation failed.\n", name);
		return -ENOMEM;
	}
	return 0;
}

void pcnet32_free_ring(net_device* dev)
{
	pcnet32_adapter* lp = pcnet32_priv(dev);
	kfree(lp->tx_skbuff);
	kfree(lp->tx_dma_addr);
	kfree(lp->rx_skbuff);
	kfree(lp->rx_dma_addr);
	lp->tx_skbuff = lp->rx_skbuff = nullptr;
	lp->tx_dma_addr = lp->rx_dma_addr = nullptr;
	if (lp->tx_ring)
		dma_free_coherent(lp->dma_dev, sizeof(pcnet32_tx_head) * lp->tx_ring_size, lp->tx_ring,
			lp->tx_ring_dma_addr);
	if (lp->rx_ring)
		dma_free_coherent(lp->dma_dev, sizeof(pcnet32_rx_head) * lp->rx_ring_size, lp->rx_ring,
			lp->rx_ring_dma_addr);
	lp->tx_ring = nullptr;
	lp->rx_ring = nullptr;
}

void pcnet32_purge_rx_ring(net_device* dev)
{
	pcnet32_adapter* lp = pcnet32_priv(dev);
	for (unsigned i = 0; i < lp->rx_ring_size; i++) {
		lp->rx_ring[i].status = 0;
		desc_barrier();
		if (lp->rx_skbuff[i]) {
			dma_unmap_single(lp->dma_dev, lp->rx_dma_addr[i], PKT_BUF_SIZE, DMA_FROM_DEVICE);
			dev_kfree_skb_any(lp->rx_skbuff[i]);
		}
		lp->rx_skbuff[i] = nullptr;
		lp->rx_dma_addr[i] = 0;
	}
}

void pcnet32_purge_tx_ring(net_device* dev)
{
	pcnet32_adapter* lp = pcnet32_priv(dev);
	for (unsigned i = 0; i < lp->tx_ring_size; i++) {
		lp->tx_ring[i].status = 0;
		desc_barrier();
		if (lp->tx_skbuff[i]) {
			dma_unmap_single(lp->dma_dev, lp->tx_dma_addr[i], lp->tx_skbuff[i]->len, DMA_TO_DEVICE);
			dev_kfree_skb_any(lp->tx_skbuff[i]);
		}
		lp->tx_skbuff[i] = nullptr;
		lp->tx_dma_addr[i] = 0;
	}
}

int pcnet32_init_ring(net_device* dev)
{
	pcnet32_adapter* lp = pcnet32_priv(dev);
	lp->tx_full = 0;
	lp->cur_rx = lp->cur_tx = 0;
	lp->dirty_rx = lp->dirty_tx = 0;

	for (unsigned i = 0; i < lp->rx_ring_size; i++) {
		skbuff* skb = lp->rx_skbuff[i];
		if (!skb) {
			skb = dev_alloc_skb(PKT_BUF_SKB);
			if (!skb) {
				if (msg(lp, PCNET32_MSG_DRV))
					printk("<3>%s: pcnet32_init_ring dev_alloc_skb failed.\n", dev->name);
				return -1;
			}
			skb_reserve(skb, 2);
			lp->rx_skbuff[i] = skb;
		}
		if (!lp->rx_dma_addr[i])
			lp->rx_dma_addr[i] = dma_map_single(lp->dma_dev, skb->data, PKT_BUF_SIZE, DMA_FROM_DEVICE);
		lp->rx_ring[i].base = lp->rx_dma_addr[i];
		pcnet32_rx_give_back(lp, i);
	}
	for (unsigned i = 0; i < lp->tx_ring_size; i++) {
		lp->tx_ring[i].status = 0;
		desc_barrier();
		lp->tx_ring[i].base = 0;
		lp->tx_dma_addr[i] = 0;
	}

	lp->init_block->tlen_rlen = static_cast<u16>(lp->tx_len_bits | lp->rx_len_bits);
	memcpy(lp->init_block->phys_addr, dev->address, 6);
	lp->init_block->rx_ring = lp->rx_ring_dma_addr;
	lp->init_block->tx_ring = lp->tx_ring_dma_addr;
	desc_barrier();
	return 0;
}

void pcnet32_restart(net_device* dev, unsigned csr0_bits)
{
	pcnet32_adapter* lp = pcnet32_priv(dev);
	unsigned long ioaddr = lp->ioaddr;
	lp->restarts++;
	int i;
	for (i = 0; i < 100; i++)
		if (lp->a->read_csr(ioaddr, 0) & CSR0_STOP)
			break;
	if (i >= 100 && msg(lp, PCNET32_MSG_DRV))
		printk("<3>%s: pcnet32_restart timed out waiting for stop.\n", dev->name);

	pcnet32_purge_tx_ring(dev);
	if (pcnet32_init_ring(dev))
		return;

	lp->a->write_csr(ioaddr, 0, CSR0_INIT);
	for (i = 0; i < 1000; i++)
		if (lp->a->read_csr(ioaddr, 0) & CSR0_IDON)
			break;
	lp->a->write_csr(ioaddr, 0, static_cast<u16>(csr0_bits));
}

// ---- link ----

void pcnet32_check_media(net_device* dev, int verbose)
{
	pcnet32_adapter* lp = pcnet32_priv(dev);
	bool prev_link = netif_carrier_ok(dev);
	bool link;
	if (lp->mii)
		link = mii_link_ok(&lp->mii_if);
	else if (lp->chip_version >= PCNET32_79C970A)
		link = lp->a->read_bcr(lp->ioaddr, 4) != 0xC0;
	else
		link = true;

	if (!link) {
		if (prev_link || verbose) {
			netif_carrier_off(dev);
			if (msg(lp, PCNET32_MSG_LINK))
				printk("<6>%s: link down\n", dev->name);
		}
		if (lp->phycount > 1) {
			// Another PHY with link takes over.
			for (int i = 0; i < static_cast<int>(PCNET32_MAX_PHYS); i++) {
				if (i == lp->mii_if.phy_id || !(lp->phymask & (1u << i)))
					continue;
				(void)pcnet32_mdio_read(dev, i, mii_reg::BMSR);
				if (!(pcnet32_mdio_read(dev, i, mii_reg::BMSR) & BMSR_LSTATUS))
					continue;
				int old = lp->mii_if.phy_id;
				int bmcr = pcnet32_mdio_read(dev, old, mii_reg::BMCR);
				pcnet32_mdio_write(dev, old, mii_reg::BMCR, bmcr | BMCR_ISOLATE);
				bmcr = pcnet32_mdio_read(dev, i, mii_reg::BMCR);
				pcnet32_mdio_write(dev, i, mii_reg::BMCR, bmcr & ~BMCR_ISOLATE);
				lp->mii_if.phy_id = i;
				if (msg(lp, PCNET32_MSG_LINK))
					printk("<6>%s: Using PHY number %d.\n", dev->name, i);
				break;
			}
		}
	} else if (verbose || !prev_link) {
		netif_carrier_on(dev);
		if (lp->mii) {
			if (msg(lp, PCNET32_MSG_LINK)) {
				ethtool_cmd ecmd = {};
				mii_ethtool_gset(&lp->mii_if, &ecmd);
				printk("<6>%s: link up, %sMbps, %s-duplex\n", dev->name,
					ecmd.speed == SPEED_100 ? "100" : "10", ecmd.duplex == DUPLEX_FULL ? "full" : "half");
			}
			u16 bcr9 = lp->a->read_bcr(lp->ioaddr, 9);
			if ((bcr9 & 1) != lp->mii_if.full_duplex)
				lp->a->write_bcr(lp->ioaddr, 9,
					static_cast<u16>((bcr9 & ~1u) | (lp->mii_if.full_duplex ? 1 : 0)));
		} else if (msg(lp, PCNET32_MSG_LINK)) {
			printk("<6>%s: link up\n", dev->name);
		}
	}
}

namespace {

void pcnet32_watchdog(unsigned long data)
{
	net_device* dev = reinterpret_cast<net_device*>(data);
	pcnet32_adapter* lp = pcnet32_priv(dev);
	{
		spin_irqsave_guard g(&lp->lock);
		pcnet32_check_media(dev, 0);
	}
	mod_timer(&lp->watchdog_timer, round_jiffies(jiffies + PCNET32_WATCHDOG_TIMEOUT));
}

// ---- multicast ----

void pcnet32_load_multicast(net_device* dev)
{
	pcnet32_adapter* lp = pcnet32_priv(dev);
	pcnet32_init_block* ib = lp->init_block;
	u16 table[4] = {};
	if (dev_flags(dev) & IFF_ALLMULTI) {
		for (u16& w : table)
			w = 0xFFFF;
	} else {
		for (dev_addr_entry* e = dev->multicast_list; e; e = e->next)
			if (e->addr[0] & 1)
				pcnet32_filter_add(table, e->addr);
	}
	ib->filter[0] = table[0] | (static_cast<u32>(table[1]) << 16);
	ib->filter[1] = table[2] | (static_cast<u32>(table[3]) << 16);
	for (int i = 0; i < 4; i++)
		lp->a->write_csr(lp->ioaddr, 8 + i, table[i]);
}

void pcnet32_set_multicast_list(net_device* dev)
{
	pcnet32_adapter* lp = pcnet32_priv(dev);
	unsigned long ioaddr = lp->ioaddr;
	spin_irqsave_guard g(&lp->lock);
	int suspended = pcnet32_suspend(dev, g, 0);
	u16 csr15 = lp->a->read_csr(ioaddr, 15);
	u16 portsel = static_cast<u16>((lp->options & PCNET32_PORT_PORTSEL) << 7);
	if (dev_flags(dev) & IFF_PROMISC) {
		if (msg(lp, PCNET32_MSG_HW))
			printk("<6>%s: Promiscuous mode enabled.\n", dev->name);
		lp->init_block->mode = static_cast<u16>(0x8000 | portsel);
		lp->a->write_csr(ioaddr, 15, csr15 | CSR15_PROM);
	} else {
		lp->init_block->mode = portsel;
		lp->a->write_csr(ioaddr, 15, csr15 & 0x7FFF);
		pcnet32_load_multicast(dev);
	}
	if (suspended) {
		u16 csr5 = lp->a->read_csr(ioaddr, 5);
		lp->a->write_csr(ioaddr, 5, csr5 & ~CSR5_SPND);
	} else {
		lp->a->write_csr(ioaddr, 0, CSR0_STOP);
		pcnet32_restart(dev, CSR0_NORMAL);
		netdev_tx_wake(dev);
	}
}

// ---- receive and transmit ----

void pcnet32_rx_entry(net_device* dev, pcnet32_adapter* lp, pcnet32_rx_head* rxp, unsigned entry)
{
	int status = static_cast<u16>(rxp->status) >> 8;
	if (status != RX_STATUS_OK) {
		if (status & 0x01)
			dev->stats.rx_errors++;
		if (status & 0x20)
			dev->stats.rx_frame_errors++;
		if (status & 0x10)
			dev->stats.rx_over_errors++;
		if (status & 0x08)
			dev->stats.rx_crc_errors++;
		if (status & 0x04)
			dev->stats.rx_fifo_errors++;
		return;
	}
	int pkt_len = static_cast<int>(rxp->msg_length & 0xFFF) - 4;
	if (pkt_len > static_cast<int>(PKT_BUF_SIZE)) {
		if (msg(lp, PCNET32_MSG_DRV))
			printk("<3>%s: Impossible packet size %d!\n", dev->name, pkt_len);
		dev->stats.rx_errors++;
		return;
	}
	if (pkt_len < 60) {
		if (msg(lp, PCNET32_MSG_RX_ERR))
			printk("<3>%s: Runt packet!\n", dev->name);
		dev->stats.rx_errors++;
		return;
	}

	skbuff* skb = nullptr;
	bool in_place = false;
	if (pkt_len > pcnet32_rx_copybreak) {
		skbuff* fresh = dev_alloc_skb(PKT_BUF_SKB);
		if (fresh) {
			skb_reserve(fresh, 2);
			dma_addr_t a = dma_map_single(lp->dma_dev, fresh->data, PKT_BUF_SIZE, DMA_FROM_DEVICE);
			if (dma_mapping_error(lp->dma_dev, a)) {
				dev_kfree_skb_any(fresh);
			} else {
				skb = lp->rx_skbuff[entry];
				dma_unmap_single(lp->dma_dev, lp->rx_dma_addr[entry], PKT_BUF_SIZE, DMA_FROM_DEVICE);
				skb_put(skb, static_cast<unsigned>(pkt_len));
				lp->rx_skbuff[entry] = fresh;
				lp->rx_dma_addr[entry] = a;
				rxp->base = a;
				in_place = true;
			}
		}
	} else {
		skb = dev_alloc_skb(static_cast<unsigned>(pkt_len + 2));
	}
	if (!skb) {
		if (msg(lp, PCNET32_MSG_DRV))
			printk("<3>%s: Memory squeeze, dropping packet.\n", dev->name);
		dev->stats.rx_dropped++;
		return;
	}
	if (!in_place) {
		skb_reserve(skb, 2);
		skb_put(skb, static_cast<unsigned>(pkt_len));
		dma_sync_single_for_cpu(lp->dma_dev, lp->rx_dma_addr[entry], static_cast<size_t>(pkt_len),
			DMA_FROM_DEVICE);
		memcpy(skb->data, lp->rx_skbuff[entry]->data, static_cast<size_t>(pkt_len));
		dma_sync_single_for_device(lp->dma_dev, lp->rx_dma_addr[entry], static_cast<size_t>(pkt_len),
			DMA_FROM_DEVICE);
	}
	dev->stats.rx_bytes += skb->len;
	skb->protocol = eth_type_trans(skb, dev);
	(void)netif_receive_skb(skb);
	dev->stats.rx_packets++;
}

// A frame that did not end in its first buffer: the chip went on into the
// next descriptors (a chained frame) or gave up with an overflow.  Returns
// how many descriptors the frame holds, or 0 while the chip is still
// writing it: QEMU's model hands each buffer back before it writes the end
// bit and the length (or the error) into the last one, in a second store,
// and the receive interrupt of that store polls again.  A single-buffer
// frame caught between its two stores looks the same (its start bit, the
// next descriptor still the chip's) and waits too.
unsigned pcnet32_rx_frame_descriptors(const pcnet32_adapter* lp, unsigned entry)
{
	unsigned status = static_cast<u16>(lp->rx_ring[entry].status) >> 8;
	if (status & RX_STATUS_ERR)
		return 1;
	for (unsigned n = 1; n < lp->rx_ring_size; n++) {
		unsigned next = (entry + n) & lp->rx_mod_mask;
		u16 st = static_cast<u16>(lp->rx_ring[next].status);
		if (st & DESC_OWN)
			return 0;
		st >>= 8;
		if (st & RX_STATUS_STP)   // the next frame's start: this one ended without its end bit
			return n;
		if (st & (RX_STATUS_ENP | RX_STATUS_ERR))
			return n + 1;
	}
	return lp->rx_ring_size;
}

int pcnet32_rx(net_device* dev, int budget)
{
	pcnet32_adapter* lp = pcnet32_priv(dev);
	unsigned entry = lp->cur_rx & lp->rx_mod_mask;
	int npackets = 0;
	while (npackets < budget && !(static_cast<u16>(lp->rx_ring[entry].status) & DESC_OWN)) {
		unsigned status = static_cast<u16>(lp->rx_ring[entry].status) >> 8;
		// The chip writes a descriptor's status before its count (one
		// store of the whole descriptor, in address order): an end bit
		// with the count still the zero it was given back with is a store
		// in progress, whose interrupt polls again.  Taken now, the frame
		// would be dropped as a runt.
		desc_barrier();
		if ((status & RX_STATUS_ENP) && !lp->rx_ring[entry].msg_length)
			break;
		// A start without an end and without an error is a frame the chip
		// chained into the next buffers; with an error bit the descriptor
		// carries the chip's verdict (framing, overflow, buffer) and is
		// counted as such below.
		const bool chained = (status & (RX_STATUS_STP | RX_STATUS_ENP | RX_STATUS_ERR)) == RX_STATUS_STP;
		unsigned used = 1;
		if (chained) {
			used = pcnet32_rx_frame_descriptors(lp, entry);
			if (!used)
				break;
			// The chip finishes a frame before it starts the next: with
			// the walk past it, the status read again is the final one.
			// One that changed meanwhile (the chip wrote the end while we
			// looked) is taken afresh.
			desc_barrier();
			if (static_cast<u16>(lp->rx_ring[entry].status) >> 8 != status)
				continue;
		}
		desc_barrier();   // the length and the buffer after the status
		if (chained) {
			// Longer than a buffer: dropped, one length error a frame.
			if (msg(lp, PCNET32_MSG_RX_ERR))
				printk("<3>%s: frame longer than a buffer, %u descriptors\n", dev->name, used);
			dev->stats.rx_errors++;
			dev->stats.rx_length_errors++;
		} else {
			pcnet32_rx_entry(dev, lp, &lp->rx_ring[entry], entry);
		}
		npackets++;
		for (unsigned i = 0; i < used; i++) {
			pcnet32_rx_give_back(lp, entry);
			entry = (++lp->cur_rx) & lp->rx_mod_mask;
		}
	}
	return npackets;
}

// Reclaims sent buffers (adapter lock held); true when an underflow asks
// for a restart.
bool pcnet32_tx(net_device* dev)
{
	pcnet32_adapter* lp = pcnet32_priv(dev);
	unsigned dirty_tx = lp->dirty_tx;
	bool must_restart = false;
	while (dirty_tx != lp->cur_tx) {
		unsigned entry = dirty_tx & lp->tx_mod_mask;
		u16 status = static_cast<u16>(lp->tx_ring[entry].status);
		if (status & DESC_OWN)
			break;
		lp->tx_ring[entry].base = 0;
		if (status & TX_STATUS_ERR) {
			u32 err_status = lp->tx_ring[entry].misc;
			dev->stats.tx_errors++;
			if (msg(lp, PCNET32_MSG_TX_ERR))
				printk("<3>%s: Tx error status=%04x err_status=%08x\n", dev->name, status, err_status);
			if (err_status & TX_MISC_RTRY)
				dev->stats.tx_aborted_errors++;
			if (err_status & TX_MISC_LCAR)
				dev->stats.tx_carrier_errors++;
			if (err_status & TX_MISC_LCOL)
				dev->stats.tx_window_errors++;
			if (err_status & TX_MISC_UFLO) {
				dev->stats.tx_fifo_errors++;
				if (msg(lp, PCNET32_MSG_TX_ERR))
					printk("<3>%s: Tx FIFO error!\n", dev->name);
				must_restart = true;
			}
		} else {
			if (status & TX_STATUS_RETRY)
				dev->stats.collisions++;
			dev->stats.tx_packets++;
		}
		if (lp->tx_skbuff[entry]) {
			dma_unmap_single(lp->dma_dev, lp->tx_dma_addr[entry], lp->tx_skbuff[entry]->len, DMA_TO_DEVICE);
			dev_kfree_skb_any(lp->tx_skbuff[entry]);
			lp->tx_skbuff[entry] = nullptr;
			lp->tx_dma_addr[entry] = 0;
		}
		dirty_tx++;
	}

	unsigned delta = (lp->cur_tx - dirty_tx) & (lp->tx_mod_mask + lp->tx_ring_size);
	if (delta > lp->tx_ring_size) {
		if (msg(lp, PCNET32_MSG_DRV))
			printk("<3>%s: out-of-sync dirty pointer, %d vs. %d, full=%d.\n", dev->name, dirty_tx,
				lp->cur_tx, lp->tx_full);
		dirty_tx += lp->tx_ring_size;
		delta -= lp->tx_ring_size;
	}
	if (lp->tx_full && netdev_tx_stopped(dev) && delta < lp->tx_ring_size - 2) {
		lp->tx_full = 0;
		netdev_tx_wake(dev);
	}
	lp->dirty_tx = dirty_tx;
	return must_restart;
}

int pcnet32_poll(napi_context* napi, int budget)
{
	pcnet32_adapter* lp = container_of(napi, &pcnet32_adapter::napi);
	net_device* dev = lp->dev;
	unsigned long ioaddr = lp->ioaddr;

	int work_done = pcnet32_rx(dev, budget);
	{
		spin_irqsave_guard g(&lp->lock);
		if (pcnet32_tx(dev)) {
			// The transmitter stops on an underflow: start it again.
			lp->a->reset(ioaddr);
			lp->a->write_csr(ioaddr, 4, CSR4_VALUE);
			pcnet32_restart(dev, CSR0_START);
			netdev_tx_wake(dev);
		}
	}
	if (work_done < budget) {
		spin_irqsave_guard g(&lp->lock);
		napi_complete(napi);
		u16 csr3 = lp->a->read_csr(ioaddr, 3);
		lp->a->write_csr(ioaddr, 3, csr3 & 0x00FF);
		lp->a->write_csr(ioaddr, 0, CSR0_INTEN);
	}
	return work_done;
}

int pcnet32_interrupt(unsigned irq, void* dev_id)
{
	net_device* dev = static_cast<net_device*>(dev_id);
	pcnet32_adapter* lp = pcnet32_priv(dev);
	unsigned long ioaddr = lp->ioaddr;
	spin_irqsave_guard g(&lp->lock);

	u16 csr0 = lp->a->read_csr(ioaddr, 0);
	int boguscnt = max_interrupt_work;
	while ((csr0 & CSR0_INTMASK) && --boguscnt >= 0) {
		if (csr0 == 0xFFFF)
			break;   // the card is gone
		lp->a->write_csr(ioaddr, 0, csr0 & ~0x004F);
		if (msg(lp, PCNET32_MSG_INTR))
			printk("<7>%s: interrupt  csr0=%#2.2x new csr=%#2.2x.\n", dev->name, csr0,
				lp->a->read_csr(ioaddr, 0));
		if (csr0 & CSR0_BABL)
			dev->stats.tx_errors++;
		if (csr0 & CSR0_MISS)
			dev->stats.rx_errors++;
		if ((csr0 & CSR0_MERR) && msg(lp, PCNET32_MSG_DRV))
			printk("<3>%s: Bus master arbitration failure, status %4.4x.\n", dev->name, csr0);
		if (napi_schedule_prep(&lp->napi)) {
			u16 csr3 = lp->a->read_csr(ioaddr, 3);
			lp->a->write_csr(ioaddr, 3, csr3 | CSR3_MASK_ALL);
			__napi_schedule(&lp->napi);
			break;
		}
		csr0 = lp->a->read_csr(ioaddr, 0);
	}
	if (msg(lp, PCNET32_MSG_INTR))
		printk("<7>%s: exiting interrupt, csr0=%#4.4x.\n", dev->name, lp->a->read_csr(ioaddr, 0));
	return IRQ_HANDLED;
}

int pcnet32_start_xmit(skbuff* skb, net_device* dev)
{
	pcnet32_adapter* lp = pcnet32_priv(dev);
	unsigned long ioaddr = lp->ioaddr;
	spin_irqsave_guard g(&lp->lock);
	if (msg(lp, PCNET32_MSG_TX_QUEUED))
		printk("<7>%s: pcnet32_start_xmit() called, csr0 %4.4x.\n", dev->name, lp->a->read_csr(ioaddr, 0));

	unsigned entry = lp->cur_tx & lp->tx_mod_mask;
	dma_addr_t a = dma_map_single(lp->dma_dev, skb->data, skb->len, DMA_TO_DEVICE);
	if (dma_mapping_error(lp->dma_dev, a)) {
		dev_kfree_skb_any(skb);
		dev->stats.tx_dropped++;
		return NETDEV_TX_OK;
	}
	lp->tx_ring[entry].length = static_cast<s16>(-static_cast<int>(skb->len));
	lp->tx_ring[entry].misc = 0;
	lp->tx_skbuff[entry] = skb;
	lp->tx_dma_addr[entry] = a;
	lp->tx_ring[entry].base = a;
	desc_barrier();
	lp->tx_ring[entry].status = static_cast<s16>(DESC_OWN | TX_STATUS_START);
	lp->cur_tx++;
	dev->stats.tx_bytes += skb->len;

	// Poll the transmit ring now rather than at the next poll interval.
	lp->a->write_csr(ioaddr, 0, CSR0_INTEN | CSR0_TXPOLL);
	dev->last_tx_jiffies = static_cast<u32>(jiffies);
	if (lp->tx_ring[(entry + 1) & lp->tx_mod_mask].base != 0) {
		lp->tx_full = 1;
		netdev_tx_stop(dev);
	}
	return NETDEV_TX_OK;
}

void pcnet32_tx_timeout(net_device* dev)
{
	pcnet32_adapter* lp = pcnet32_priv(dev);
	unsigned long ioaddr = lp->ioaddr;
	spin_irqsave_guard g(&lp->lock);
	if (msg(lp, PCNET32_MSG_DRV))
		printk("<3>%s: transmit timed out, status %4.4x, resetting.\n", dev->name, lp->a->read_csr(ioaddr, 0));
	lp->a->write_csr(ioaddr, 0, CSR0_STOP);
	dev->stats.tx_errors++;
	if (msg(lp, PCNET32_MSG_TX_ERR)) {
		printk("<7> Ring data dump: dirty_tx %d cur_tx %d%s cur_rx %d.", lp->dirty_tx, lp->cur_tx,
			lp->tx_full ? " (full)" : "", lp->cur_rx);
		for (unsigned i = 0; i < lp->rx_ring_size; i++)
			printk("%s %08x %04x %08x %04x", i & 1 ? "" : "\n ", lp->rx_ring[i].base,
				(-lp->rx_ring[i].buf_length) & 0xFFFF, lp->rx_ring[i].msg_length,
				static_cast<u16>(lp->rx_ring[i].status));
		for (unsigned i = 0; i < lp->tx_ring_size; i++)
			printk("%s %08x %04x %08x %04x", i & 1 ? "" : "\n ", lp->tx_ring[i].base,
				(-lp->tx_ring[i].length) & 0xFFFF, lp->tx_ring[i].misc,
				static_cast<u16>(lp->tx_ring[i].status));
		printk("\n");
	}
	pcnet32_restart(dev, CSR0_NORMAL);
	dev->last_tx_jiffies = static_cast<u32>(jiffies);
	netdev_tx_wake(dev);
}

net_device_stats* pcnet32_get_stats(net_device* dev)
{
	pcnet32_adapter* lp = pcnet32_priv(dev);
	spin_irqsave_guard g(&lp->lock);
	dev->stats.rx_missed_errors = lp->a->read_csr(lp->ioaddr, 112);
	return &dev->stats;
}

int pcnet32_ioctl(net_device* dev, ifreq* rq, int cmd)
{
	pcnet32_adapter* lp = pcnet32_priv(dev);
	if (!lp->mii)
		return -EOPNOTSUPP;
	// The request sits in the interface request's union, after the name.
	auto* data = reinterpret_cast<mii_ioctl_data*>(reinterpret_cast<char*>(rq) + IFNAMSIZ);
	unsigned changed = 0;
	spin_irqsave_guard g(&lp->lock);
	return generic_mii_ioctl(&lp->mii_if, data, static_cast<unsigned>(cmd), &changed);
}

// ---- open and close ----

int pcnet32_open(net_device* dev)
{
	pcnet32_adapter* lp = pcnet32_priv(dev);
	pci_dev* pdev = lp->pdev;
	unsigned long ioaddr = lp->ioaddr;

	if (request_irq(dev->irq_line, pcnet32_interrupt, lp->shared_irq ? IRQF_SHAREABLE : 0, dev->name, dev))
		return -EAGAIN;

	spin_irqsave_guard g(&lp->lock);
	if (!pcnet32_valid_unicast(dev->address)) {
		g.unlock();
		free_irq(dev->irq_line, dev);
		return -EINVAL;
	}

	lp->a->reset(ioaddr);
	lp->a->write_bcr(ioaddr, 20, BCR20_SWSTYLE_32);
	if (msg(lp, PCNET32_MSG_IFUP))
		printk("<7>%s: pcnet32_open() irq %d tx/rx rings %#x/%#x init %#x.\n", dev->name, dev->irq_line,
			lp->tx_ring_dma_addr, lp->rx_ring_dma_addr, lp->init_dma_addr);

	// Automatic media selection follows the option.
	u16 val = lp->a->read_bcr(ioaddr, 2) & ~2u;
	if (lp->options & PCNET32_PORT_ASEL)
		val |= 2;
	lp->a->write_bcr(ioaddr, 2, val);

	if (lp->fdx) {
		val = lp->a->read_bcr(ioaddr, 9) & ~3u;
		if (lp->options & PCNET32_PORT_FD) {
			val |= 1;
			if (lp->options == (PCNET32_PORT_FD | PCNET32_PORT_AUI))
				val |= 2;
		} else if (lp->options & PCNET32_PORT_ASEL) {
			if (lp->chip_version == PCNET32_79C975)
				val |= 3;
		}
		lp->a->write_bcr(ioaddr, 9, val);
	}

	val = lp->a->read_csr(ioaddr, 124) & ~0x10u;
	if ((lp->options & PCNET32_PORT_PORTSEL) == PCNET32_PORT_GPSI)
		val |= 0x10;
	lp->a->write_csr(ioaddr, 124, val);

	// Allied Telesyn boards strapped for 100 Mbit/s full duplex.
	if (pdev && pdev->subsystem_vendor == 0x1259 &&
		(pdev->subsystem_device == 0x2701 || pdev->subsystem_device == 0x2703) &&
		(lp->options & PCNET32_PORT_ASEL)) {
		lp->options = PCNET32_PORT_FD | PCNET32_PORT_100;
		if (msg(lp, PCNET32_MSG_LINK))
			printk("<7>%s: Setting 100Mb-Full Duplex.\n", dev->name);
	}

	if (lp->phycount < 2) {
		if (lp->mii && !(lp->options & PCNET32_PORT_ASEL)) {
			lp->a->write_bcr(ioaddr, 32, lp->a->read_bcr(ioaddr, 32) | 0x0080);
			val = lp->a->read_bcr(ioaddr, 32) & ~0xB8u;
			if (lp->options & PCNET32_PORT_FD)
				val |= 0x10;
			if (lp->options & PCNET32_PORT_100)
				val |= 0x08;
			lp->a->write_bcr(ioaddr, 32, val);
		} else if (lp->mii && (lp->options & PCNET32_PORT_ASEL)) {
			lp->a->write_bcr(ioaddr, 32, lp->a->read_bcr(ioaddr, 32) | 0x0080);
			val = lp->a->read_bcr(ioaddr, 32) & ~0x98u;
			val |= 0x20;
			lp->a->write_bcr(ioaddr, 32, val);
		}
	} else {
		// Several PHYs: no automatic selection, the driver picks one.
		lp->a->write_bcr(ioaddr, 2, lp->a->read_bcr(ioaddr, 2) & ~2u);
		lp->a->write_bcr(ioaddr, 32, lp->a->read_bcr(ioaddr, 32) & ~0x80u);
		ethtool_cmd ecmd = {};
		if (!(lp->options & PCNET32_PORT_ASEL)) {
			ecmd.port = PORT_MII;
			ecmd.transceiver = XCVR_INTERNAL;
			ecmd.autoneg = AUTONEG_DISABLE;
			ecmd.speed = (lp->options & PCNET32_PORT_100) ? SPEED_100 : SPEED_10;
			u16 bcr9 = lp->a->read_bcr(ioaddr, 9);
			if (lp->options & PCNET32_PORT_FD) {
				ecmd.duplex = DUPLEX_FULL;
				bcr9 |= 1;
			} else {
				ecmd.duplex = DUPLEX_HALF;
				bcr9 &= ~1u;
			}
			lp->a->write_bcr(ioaddr, 9, bcr9);
		}
		int first_phy = -1;
		for (int i = 0; i < static_cast<int>(PCNET32_MAX_PHYS); i++) {
			if (!(lp->phymask & (1u << i)))
				continue;
			lp->mii_if.phy_id = i;
			int bmcr = pcnet32_mdio_read(dev, i, mii_reg::BMCR);
			if (first_phy == -1) {
				first_phy = i;
				pcnet32_mdio_write(dev, i, mii_reg::BMCR, bmcr & ~BMCR_ISOLATE);
			} else {
				pcnet32_mdio_write(dev, i, mii_reg::BMCR, bmcr | BMCR_ISOLATE);
			}
			if (lp->options & PCNET32_PORT_ASEL) {
				mii_ethtool_gset(&lp->mii_if, &ecmd);
				ecmd.autoneg = AUTONEG_ENABLE;
			}
			ecmd.phy_address = static_cast<u8>(i);
			(void)mii_ethtool_sset(&lp->mii_if, &ecmd);
		}
		lp->mii_if.phy_id = first_phy;
		if (msg(lp, PCNET32_MSG_LINK))
			printk("<6>%s: Using PHY number %d.\n", dev->name, first_phy);
	}

	lp->init_block->mode = static_cast<u16>((lp->options & PCNET32_PORT_PORTSEL) << 7);
	pcnet32_load_multicast(dev);

	if (pcnet32_init_ring(dev)) {
		lp->a->write_bcr(ioaddr, 20, BCR20_SWSTYLE_16);
		pcnet32_purge_rx_ring(dev);
		g.unlock();
		free_irq(dev->irq_line, dev);
		return -ENOMEM;
	}

	napi_enable(&lp->napi);
	lp->a->write_csr(ioaddr, 1, static_cast<u16>(lp->init_dma_addr & 0xFFFF));
	lp->a->write_csr(ioaddr, 2, static_cast<u16>(lp->init_dma_addr >> 16));
	lp->a->write_csr(ioaddr, 4, CSR4_VALUE);
	lp->a->write_csr(ioaddr, 0, CSR0_INIT);
	netdev_tx_start(dev);

	if (lp->chip_version >= PCNET32_79C970A) {
		pcnet32_check_media(dev, 1);
		mod_timer(&lp->watchdog_timer, round_jiffies(jiffies + PCNET32_WATCHDOG_TIMEOUT));
	}

	int i = 0;
	while (i++ < 100)
		if (lp->a->read_csr(ioaddr, 0) & CSR0_IDON)
			break;
	// The IDON bit is left set: clearing it here would lose nothing but
	// takes a register write for no gain.
	lp->a->write_csr(ioaddr, 0, CSR0_NORMAL);
	if (msg(lp, PCNET32_MSG_IFUP))
		printk("<7>%s: pcnet32 open after %d ticks, init block %#x csr0 %4.4x.\n", dev->name, i,
			lp->init_dma_addr, lp->a->read_csr(ioaddr, 0));
	return 0;
}

int pcnet32_close(net_device* dev)
{
	pcnet32_adapter* lp = pcnet32_priv(dev);
	unsigned long ioaddr = lp->ioaddr;
	del_timer_sync(&lp->watchdog_timer);
	netdev_tx_stop(dev);
	napi_disable(&lp->napi);
	{
		spin_irqsave_guard g(&lp->lock);
		dev->stats.rx_missed_errors = lp->a->read_csr(ioaddr, 112);
		if (msg(lp, PCNET32_MSG_IFDOWN))
			printk("<7>%s: Shutting down ethercard, status was %2.2x.\n", dev->name,
				lp->a->read_csr(ioaddr, 0));
		lp->a->write_csr(ioaddr, 0, CSR0_STOP);
		// Back to the 16-bit software style the firmware expects.
		lp->a->write_bcr(ioaddr, 20, BCR20_SWSTYLE_16);
	}
	free_irq(dev->irq_line, dev);
	spin_irqsave_guard g(&lp->lock);
	pcnet32_purge_rx_ring(dev);
	pcnet32_purge_tx_ring(dev);
	return 0;
}

const net_device_ops pcnet32_netdev_ops = {
	.init = nullptr,
	.uninit = nullptr,
	.open = pcnet32_open,
	.stop = pcnet32_close,
	.transmit = pcnet32_start_xmit,
	.pick_tx_queue = nullptr,
	.rx_flags_changed = nullptr,
	.program_rx_filter = nullptr,
	.program_multicast = pcnet32_set_multicast_list,
	.set_hw_address = eth_mac_addr,
	.check_hw_address = eth_validate_addr,
	.private_ioctl = pcnet32_ioctl,
	.set_interface_map = nullptr,
	.set_mtu = eth_change_mtu,
	.setup_neighbour_parms = nullptr,
	.tx_timed_out = pcnet32_tx_timeout,
	.read_stats = pcnet32_get_stats,
	.vlan_group_set = nullptr,
	.vlan_id_add = nullptr,
	.vlan_id_remove = nullptr,
};

void print_probe_details(pcnet32_adapter* lp, net_device* dev)
{
	unsigned long ioaddr = lp->ioaddr;
	printk(" %pM", dev->address);
	if (lp->chip_version == PCNET32_79C971 || lp->chip_version == PCNET32_79C972) {
		u16 i = lp->a->read_csr(ioaddr, 80) & 0x0C00;
		printk("\n<6>    tx_start_pt(0x%04x):", i);
		constexpr const char* pts[] = { "  20 bytes,", "  64 bytes,", " 128 bytes,", "~220 bytes," };
		printk("%s", pts[i >> 10]);
		i = lp->a->read_bcr(ioaddr, 18);
		printk(" BCR18(%x):", i);
		if (i & (1 << 5))
			printk("BurstWrEn ");
		if (i & (1 << 6))
			printk("BurstRdEn ");
		if (i & (1 << 7))
			printk("DWordIO ");
		if (i & (1 << 11))
			printk("NoUFlow ");
		i = lp->a->read_bcr(ioaddr, 25);
		printk("\n<6>    SRAMSIZE=0x%04x,", i << 8);
		i = lp->a->read_bcr(ioaddr, 26);
		printk(" SRAM_BND=0x%04x,", i << 8);
		i = lp->a->read_bcr(ioaddr, 27);
		if (i & (1 << 14))
			printk("LowLatRx");
	}
}

// The station address: CSR12-14, unless the PROM has a valid one that
// differs.
void pcnet32_station_address(net_device* dev, const pcnet32_card& card, const pcnet32_io_ops* a, u32 msg_level)
{
	u8 promaddr[6];
	for (int i = 0; i < 3; i++) {
		u16 w = a->read_csr(card.ioaddr, 12 + i);
		dev->address[2 * i] = static_cast<u8>(w & 0xFF);
		dev->address[2 * i + 1] = static_cast<u8>(w >> 8);
	}
	for (int i = 0; i < 6; i++)
		promaddr[i] = card.bus->read_prom(card.ioaddr, i);
	if (memcmp(promaddr, dev->address, 6) || !pcnet32_valid_unicast(dev->address)) {
		if (pcnet32_valid_unicast(promaddr)) {
			if (msg_level & PCNET32_MSG_PROBE) {
				printk(" warning: CSR address invalid,\n");
				printk("<6>    using instead PROM address of");
			}
			memcpy(dev->address, promaddr, 6);
		}
	}
	memcpy(dev->permanent_addr, dev->address, 6);
	if (!pcnet32_valid_unicast(dev->permanent_addr))
		memset(dev->address, 0, 6);
}

// The adapter record's settings before the rings: locks, ring sizes, the
// MII interface and the port options of this card's unit.
void pcnet32_adapter_defaults(pcnet32_adapter* lp, net_device* dev, const pcnet32_card& card,
	const pcnet32_chip_info* chip)
{
	lp->pdev = card.pdev;
	lp->dev = dev;
	spin_lock_init(&lp->lock);
	lp->name = chip->name;
	lp->shared_irq = card.shared ? 1 : 0;
	lp->tx_ring_size = TX_RING_DEFAULT;
	lp->rx_ring_size = RX_RING_DEFAULT;
	lp->tx_mod_mask = lp->tx_ring_size - 1;
	lp->rx_mod_mask = lp->rx_ring_size - 1;
	lp->tx_len_bits = 4 << 12;
	lp->rx_len_bits = 5 << 4;
	lp->mii_if.full_duplex = chip->fdx;
	lp->mii_if.phy_id_mask = 0x1F;
	lp->mii_if.reg_num_mask = 0x1F;
	lp->mii_if.dev = dev;
	lp->mii_if.mdio_read = pcnet32_mdio_read;
	lp->mii_if.mdio_write = pcnet32_mdio_write;
	lp->dxsuflo = chip->fset;
	lp->mii = chip->mii;
	lp->fdx = chip->fdx;
	if (cards_found >= MAX_UNITS)
		lp->options = PCNET32_PORT_ASEL;
	else
		lp->options = pcnet32_option_bits(options[cards_found]);
	if (lp->fdx && !(lp->options & PCNET32_PORT_ASEL) &&
		(cards_found >= MAX_UNITS || full_duplex[cards_found]))
		lp->options |= PCNET32_PORT_FD;
}

// The PHYs on the MII bus: the mask of those that answer, the last one
// found as the interface's; more than one selects the MII port.
void pcnet32_find_phys(net_device* dev, pcnet32_adapter* lp)
{
	const pcnet32_io_ops* a = lp->a;
	unsigned long ioaddr = lp->ioaddr;
	lp->mii_if.phy_id = (a->read_bcr(ioaddr, 33) >> 5) & 0x1F;
	for (int i = 0; i < static_cast<int>(PCNET32_MAX_PHYS); i++) {
		int id1 = pcnet32_mdio_read(dev, i, mii_reg::PHYSID1);
		if (id1 == 0xFFFF)
			continue;
		int id2 = pcnet32_mdio_read(dev, i, mii_reg::PHYSID2);
		if (id2 == 0xFFFF)
			continue;
		// The 79C971/72 answer at 31 for a PHY they do not have.
		if (i == 31 && (lp->chip_version == PCNET32_79C971 || lp->chip_version == PCNET32_79C972))
			continue;
		lp->phycount++;
		lp->phymask |= 1u << i;
		lp->mii_if.phy_id = i;
		if (lp->msg_enable & PCNET32_MSG_PROBE)
			printk("<6>pcnet32: Found PHY %04x:%04x at address %d.\n", id1, id2, i);
	}
	a->write_bcr(ioaddr, 33, static_cast<u16>(lp->mii_if.phy_id << 5));
	if (lp->phycount > 1)
		lp->options |= PCNET32_PORT_MII;
}

} // namespace

int pcnet32_probe_card(const pcnet32_card& card, net_device** out)
{
	unsigned long ioaddr = card.ioaddr;
	u32 msg_level = pcnet32_msg_level(debug);
	const pcnet32_io_ops* a = pcnet32_detect_io(card.bus, ioaddr);
	if (!a)
		return -ENODEV;

	u32 version = a->read_csr(ioaddr, 88) | (static_cast<u32>(a->read_csr(ioaddr, 89)) << 16);
	if ((msg_level & PCNET32_MSG_PROBE) && (msg_level & PCNET32_MSG_HW))
		printk("<6>  PCnet chip version is %#x.\n", version);
	if ((version & 0xFFF) != 0x003) {
		if (msg_level & PCNET32_MSG_PROBE)
			printk("<6>pcnet32: Unsupported chip version.\n");
		return -ENODEV;
	}
	const pcnet32_chip_info* chip = pcnet32_chip_lookup(version, card.pdev != nullptr);
	if (!chip) {
		if (msg_level & PCNET32_MSG_PROBE)
			printk("<6>pcnet32: PCnet version %#x, no PCnet32 chip.\n", version);
		return -ENODEV;
	}
	if (chip->fset) {
		// Burst reads and writes, and no transmit before the whole frame
		// is in the FIFO: the transmitter cannot underflow.
		a->write_bcr(ioaddr, 18, a->read_bcr(ioaddr, 18) | 0x0860);
		a->write_csr(ioaddr, 80, 0x0C00);
	}
	if (chip->homepna) {
		u16 media = a->read_bcr(ioaddr, 49) & ~3u;
		bool pna = cards_found < MAX_UNITS && homepna[cards_found];
		if (pna)
			media |= 1;
		if (msg_level & PCNET32_MSG_PROBE)
			printk("<7>pcnet32: media set to %sMbit mode.\n", pna ? "1" : "10");
		a->write_bcr(ioaddr, 49, media);
	}

	net_device* dev = alloc_etherdev(sizeof(pcnet32_adapter));
	if (!dev) {
		if (msg_level & PCNET32_MSG_PROBE)
			printk("<3>pcnet32: Memory allocation failed.\n");
		return -ENOMEM;
	}
	pcnet32_adapter* lp = pcnet32_priv(dev);
	lp->a = a;
	lp->bus = card.bus;
	lp->ioaddr = ioaddr;
	lp->msg_enable = msg_level;
	lp->chip_version = chip->part;
	if (card.pdev)
		dev->class_dev.parent = &card.pdev->core_device;
	if (msg_level & PCNET32_MSG_PROBE)
		printk("<6>pcnet32: %s at %#3lx,", chip->name, ioaddr);

	pcnet32_station_address(dev, card, a, msg_level);
	if (msg_level & PCNET32_MSG_PROBE)
		print_probe_details(lp, dev);
	dev->io_base = static_cast<u32>(ioaddr);

	int err = -ENOMEM;
	lp->dma_dev = card.dma_dev;
	lp->init_block = static_cast<pcnet32_init_block*>(
		dma_alloc_coherent(card.dma_dev, sizeof(pcnet32_init_block), &lp->init_dma_addr, GFP_KERNEL));
	if (!lp->init_block) {
		if (msg_level & PCNET32_MSG_PROBE)
			printk("<3>pcnet32: Consistent memory allocation failed.\n");
		free_netdev(dev);
		return -ENOMEM;
	}
	pcnet32_adapter_defaults(lp, dev, card, chip);

	const char* ring_name = card.pdev ? pci_name(card.pdev) : "pcnet32";
	if (pcnet32_alloc_ring(dev, ring_name))
		goto err_free_ring;

	// Boards with this vendor prefix run full duplex over GPSI.
	if (dev->address[0] == 0x00 && dev->address[1] == 0xE0 && dev->address[2] == 0x75)
		lp->options = PCNET32_PORT_FD | PCNET32_PORT_GPSI;

	lp->init_block->mode = 0x0003;   // receiver and transmitter off
	lp->init_block->tlen_rlen = static_cast<u16>(lp->tx_len_bits | lp->rx_len_bits);
	memcpy(lp->init_block->phys_addr, dev->address, 6);
	lp->init_block->filter[0] = lp->init_block->filter[1] = 0;
	lp->init_block->rx_ring = lp->rx_ring_dma_addr;
	lp->init_block->tx_ring = lp->tx_ring_dma_addr;
	a->write_bcr(ioaddr, 20, BCR20_SWSTYLE_32);
	a->write_csr(ioaddr, 1, static_cast<u16>(lp->init_dma_addr & 0xFFFF));
	a->write_csr(ioaddr, 2, static_cast<u16>(lp->init_dma_addr >> 16));

	if (card.pdev || card.irq >= 0) {
		dev->irq_line = card.pdev ? card.pdev->irq : static_cast<u32>(card.irq);
		if (msg_level & PCNET32_MSG_PROBE)
			printk(" assigned IRQ %d.\n", dev->irq_line);
	} else {
		unsigned long irq_mask = probe_irq_on();
		// Initialising with interrupts on raises IDON on the card's line.
		a->write_csr(ioaddr, 0, CSR0_INIT | CSR0_INTEN);
		mdelay(1);
		int irq = probe_irq_off(irq_mask);
		if (irq <= 0) {
			if (msg_level & PCNET32_MSG_PROBE)
				printk(", failed to detect IRQ line.\n");
			err = -ENODEV;
			goto err_free_ring;
		}
		dev->irq_line = static_cast<u32>(irq);
		if (msg_level & PCNET32_MSG_PROBE)
			printk(", probed IRQ %d.\n", irq);
	}

	if (lp->mii)
		pcnet32_find_phys(dev, lp);

	setup_timer(&lp->watchdog_timer, pcnet32_watchdog, reinterpret_cast<unsigned long>(dev));
	dev->ops = &pcnet32_netdev_ops;
	dev->ethtool_table = &pcnet32_ethtool_ops;
	dev->watchdog_interval = PCNET32_TX_TIMEOUT;
	netif_napi_add(dev, &lp->napi, pcnet32_poll, static_cast<int>(lp->rx_ring_size / 2));

	if (register_netdev(dev)) {
		err = -ENODEV;
		goto err_free_ring;
	}
	if (!card.pdev) {
		lp->next = pcnet32_vlb_cards;
		pcnet32_vlb_cards = dev;
	}
	if (msg_level & PCNET32_MSG_PROBE)
		printk("<6>%s: registered as %s\n", lp->name, dev->name);
	cards_found++;
	// Let the driver program the LEDs (identify).
	a->write_bcr(ioaddr, 2, a->read_bcr(ioaddr, 2) | 0x1000);
	if (out)
		*out = dev;
	return 0;

err_free_ring:
	pcnet32_free_ring(dev);
	dma_free_coherent(lp->dma_dev, sizeof(pcnet32_init_block), lp->init_block, lp->init_dma_addr);
	free_netdev(dev);
	return err;
}

void pcnet32_remove_card(net_device* dev)
{
	pcnet32_adapter* lp = pcnet32_priv(dev);
	unregister_netdev(dev);
	if (!lp->pdev) {
		for (net_device** p = &pcnet32_vlb_cards; *p; p = &pcnet32_priv(*p)->next)
			if (*p == dev) {
				*p = lp->next;
				break;
			}
	}
	pcnet32_free_ring(dev);
	dma_free_coherent(lp->dma_dev, sizeof(pcnet32_init_block), lp->init_block, lp->init_dma_addr);
	free_netdev(dev);
	if (cards_found)
		cards_found--;
}

namespace {

int pcnet32_probe_pci(pci_dev* pdev, const pci_id_entry*)
{
	u32 msg_level = pcnet32_msg_level(debug);
	int err = pci_enable_device(pdev);
	if (err) {
		if (msg_level & PCNET32_MSG_PROBE)
			printk("<3>pcnet32: failed to enable device -- err=%d\n", err);
		return err;
	}
	pci_set_master(pdev);
	unsigned long ioaddr = pdev->resources[0].start;
	if (!ioaddr) {
		if (msg_level & PCNET32_MSG_PROBE)
			printk("<3>pcnet32: card has no PCI IO resources, aborting\n");
		pci_disable_device(pdev);
		return -ENODEV;
	}
	if (pci_set_dma_mask(pdev, DMA_BIT_MASK(32)) || pci_set_consistent_dma_mask(pdev, DMA_BIT_MASK(32))) {
		if (msg_level & PCNET32_MSG_PROBE)
			printk("<3>pcnet32: architecture does not support 32bit PCI busmaster DMA\n");
		pci_disable_device(pdev);
		return -ENODEV;
	}
	if (!request_region(static_cast<u32>(ioaddr), PCNET32_IO_SIZE, "pcnet32_probe_pci")) {
		if (msg_level & PCNET32_MSG_PROBE)
			printk("<3>pcnet32: io address range already allocated\n");
		pci_disable_device(pdev);
		return -EBUSY;
	}
	net_device* dev = nullptr;
	pcnet32_card card = { ioaddr, &pcnet32_port_access, pdev, &pdev->core_device, -1, 1 };
	err = pcnet32_probe_card(card, &dev);
	if (err) {
		release_region(static_cast<u32>(ioaddr), PCNET32_IO_SIZE);
		pci_disable_device(pdev);
		return err;
	}
	dev_set_drvdata(&pdev->core_device, dev);
	return 0;
}

void pcnet32_remove_pci(pci_dev* pdev)
{
	auto* dev = static_cast<net_device*>(dev_get_drvdata(&pdev->core_device));
	if (!dev)
		return;
	unsigned long ioaddr = pcnet32_priv(dev)->ioaddr;
	pcnet32_remove_card(dev);
	release_region(static_cast<u32>(ioaddr), PCNET32_IO_SIZE);
	pci_disable_device(pdev);
	dev_set_drvdata(&pdev->core_device, nullptr);
}

int pcnet32_pm_suspend(pci_dev* pdev, int state)
{
	auto* dev = static_cast<net_device*>(dev_get_drvdata(&pdev->core_device));
	if (dev && netif_running(dev)) {
		netif_device_detach(dev);
		(void)pcnet32_close(dev);
	}
	(void)pci_save_state(pdev);
	(void)pci_set_power_state(pdev, pci_choose_state(pdev, state));
	return 0;
}

int pcnet32_pm_resume(pci_dev* pdev)
{
	auto* dev = static_cast<net_device*>(dev_get_drvdata(&pdev->core_device));
	(void)pci_set_power_state(pdev, PCI_D0);
	(void)pci_restore_state(pdev);
	if (dev && netif_running(dev)) {
		int err = pcnet32_open(dev);
		netif_device_attach(dev);
		return err;
	}
	return 0;
}

const pci_id_entry pcnet32_pci_ids[] = {
	{ 0x1022, 0x2001, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0 },
	{ 0x1022, 0x2000, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0 },
	// Other boards with the chip: found by class.
	{ 0x1023, 0x2000, PCI_ANY_ID, PCI_ANY_ID, 0x020000, 0xFFFF00, 0 },
	{},
};

pci_driver_record pcnet32_pci_driver;

void pcnet32_probe_vlbus()
{
	constexpr unsigned ports[] = { 0x300, 0x320, 0x340, 0x360 };
	for (unsigned p : ports) {
		if (!request_region(p, PCNET32_IO_SIZE, "pcnet32_probe_vlbus"))
			continue;
		// The PROM of a PCnet32 card ends in two 'W's.
		if (inb(static_cast<u16>(p + 14)) == 0x57 && inb(static_cast<u16>(p + 15)) == 0x57) {
			pcnet32_card card = { p, &pcnet32_port_access, nullptr, nullptr, -1, 0 };
			if (!pcnet32_probe_card(card, nullptr))
				continue;   // the card keeps its ports
		}
		release_region(p, PCNET32_IO_SIZE);
	}
}

int pcnet32_init_module()
{
	u32 msg_level = pcnet32_msg_level(debug);
	if (msg_level & PCNET32_MSG_DRV)
		printk("<6>pcnet32: PCnet32 Ethernet driver version %s\n", PCNET32_DRV_VERSION);
	// tx_start_pt is only remembered: the transmit start point stays the
	// chip's.

	pcnet32_pci_driver.name = PCNET32_DRV_NAME;
	pcnet32_pci_driver.id_table = pcnet32_pci_ids;
	pcnet32_pci_driver.probe = pcnet32_probe_pci;
	pcnet32_pci_driver.remove = pcnet32_remove_pci;
	pcnet32_pci_driver.suspend = pcnet32_pm_suspend;
	pcnet32_pci_driver.resume = pcnet32_pm_resume;
	pci_driver_registered = pci_register_driver(&pcnet32_pci_driver) == 0;

	if (pcnet32vlb)
		pcnet32_probe_vlbus();
	if (cards_found && (msg_level & PCNET32_MSG_PROBE))
		printk("<6>pcnet32: %d cards_found.\n", cards_found);
	return (pci_driver_registered || cards_found) ? 0 : -ENODEV;
}
device_initcall(pcnet32_init_module);

} // namespace
