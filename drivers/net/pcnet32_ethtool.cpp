// PCnet32 ethtool operations and diagnostics: link settings through the
// MII library, driver information, the register dump, ring resizing while
// running, the offline loopback self-test, LED identification, and the
// chip suspend they and the multicast update use.
#include "pcnet32.h"
#include <zuvex/delay.h>
#include <zuvex/errno.h>
#include <zuvex/net/ethtool.h>
#include <zuvex/pci.h>
#include <zuvex/printk.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/kernel.h>

namespace {

// Lowest chip version that gets the CSR5 suspend and the BCR4 link reading; both pcnet32_suspend
// and pcnet32_get_link compare against it.
constexpr u16 PCNET32_79C970A = 0x2621;
constexpr u32 ETH_TEST_FL_OFFLINE = 0x1, ETH_TEST_FL_FAILED = 0x2;
// One label per self-test. The number of rows has to agree with PCNET32_TEST_LEN, which is what
// pcnet32_get_sset_count reports, so adding a test means changing both.
constexpr char pcnet32_gstrings_test[][ETH_GSTRING_LEN] = { "Loopback test  (offline)" };
constexpr unsigned LOOPBACK_PKT_LEN = 75;
constexpr unsigned BLINK_TICKS = 250;
// Longest identify time in seconds. Multiplied by HZ it must still fit a signed 32-bit long: at HZ
// 1000 it gives 2147483000, just under 2147483647.
constexpr u32 IDENTIFY_MAX_SECONDS = 2147483;

inline void desc_barrier() { barrier(); }
bool msg(const pcnet32_adapter* lp, u32 cls) { return lp->msg_enable & cls; }

} // namespace

// Sets the suspend bit and polls until it reads back as set. The lock is released around every
// wait, so a caller must not rely on anything it read under the lock before this call. can_sleep
// chooses between sleeping and busy-waiting, so callers that may not sleep pass 0.
int pcnet32_suspend(net_device* dev, spin_irqsave_guard& g, int can_sleep) __no_lock_analysis
{
	pcnet32_adapter* lp = pcnet32_priv(dev);
	unsigned long ioaddr = lp->ioaddr;
	if (lp->chip_version < PCNET32_79C970A)
		return 0;
	u16 csr5 = lp->a->read_csr(ioaddr, 5);
	lp->a->write_csr(ioaddr, 5, csr5 | CSR5_SPND);
	int ticks = 0;
	while (!(lp->a->read_csr(ioaddr, 5) & CSR5_SPND)) {
		g.unlock();
		if (can_sleep)
			msleep(1);
		else
			mdelay(1);
		g.lock();
		// The count is tested after each 1 ms wait, so the 201st unsuccessful wait gives up.
		if (++ticks > 200) {
			if (msg(lp, PCNET32_MSG_HW))
				printk("<7>%s: Error getting into suspend!\n", dev->name);
			return 0;
		}
	}
	return 1;
}

// Quiesces the software side before the chip is reprogrammed. napi_disable may sleep while it
// waits for a running poll, so callers do this before taking the adapter lock.
void pcnet32_netif_stop(net_device* dev)
{
	pcnet32_adapter* lp = pcnet32_priv(dev);
	// A fresh transmit time keeps the stopped queue from looking like a hung transmitter.
	dev->last_tx_jiffies = static_cast<u32>(jiffies);
	napi_disable(&lp->napi);
	netdev_tx_stop(dev);
}

// Counterpart of pcnet32_netif_stop. Both callers here hold the adapter lock with interrupts off
// and follow it with pcnet32_restart.
void pcnet32_netif_start(net_device* dev)
{
	pcnet32_adapter* lp = pcnet32_priv(dev);
	netdev_tx_wake(dev);
	u16 csr3 = lp->a->read_csr(lp->ioaddr, 3);
	// The interrupt mask bits are in the upper byte of CSR3; clearing them unmasks the sources,
	// while the low byte keeps its settings.
	lp->a->write_csr(lp->ioaddr, 3, csr3 & 0x00FF);
	napi_enable(&lp->napi);
}

namespace {

int pcnet32_get_settings(net_device* dev, ethtool_cmd* cmd)
{
	pcnet32_adapter* lp = pcnet32_priv(dev);
	if (!lp->mii)
		return -EOPNOTSUPP;
	// The MII library works through PHY registers, so the lock is held across the whole call.
	spin_irqsave_guard g(&lp->lock);
	mii_ethtool_gset(&lp->mii_if, cmd);
	return 0;
}

int pcnet32_set_settings(net_device* dev, ethtool_cmd* cmd)
{
	pcnet32_adapter* lp = pcnet32_priv(dev);
	if (!lp->mii)
		return -EOPNOTSUPP;
	spin_irqsave_guard g(&lp->lock);
	return mii_ethtool_sset(&lp->mii_if, cmd);
}

void pcnet32_get_drvinfo(net_device* dev, ethtool_drvinfo* info)
{
	pcnet32_adapter* lp = pcnet32_priv(dev);
	strlcpy(info->driver, PCNET32_DRV_NAME, sizeof info->driver);
	strlcpy(info->version, PCNET32_DRV_VERSION, sizeof info->version);
	// Cards without a PCI function are named by their port address, for example "VLB 0x300".
	if (lp->pdev)
		strlcpy(info->bus_info, pci_name(lp->pdev), sizeof info->bus_info);
	else
		snprintf(info->bus_info, sizeof info->bus_info, "VLB 0x%lx", lp->ioaddr);
}

int pcnet32_get_regs_len(net_device* dev)
{
	pcnet32_adapter* lp = pcnet32_priv(dev);
	// Must match what pcnet32_get_regs writes: 8 PROM words, 90 + 2 CSRs and 30 + 1 + 5 BCRs make
	// 136, plus 32 for each PHY. With one PHY that is 168 words, or 336 bytes.
	return static_cast<int>((PCNET32_NUM_REGS + PCNET32_REGS_PER_PHY * lp->phycount) * sizeof(u16));
}

// Fills ptr with 16-bit words in a fixed order: PROM, CSRs, BCRs, then the PHYs by ascending
// address. The buffer must have the size pcnet32_get_regs_len returned, which requires phycount to
// equal the number of bits set in phymask.
void pcnet32_get_regs(net_device* dev, ethtool_regs* regs, void* ptr)
{
	pcnet32_adapter* lp = pcnet32_priv(dev);
	const pcnet32_io_ops* a = lp->a;
	unsigned long ioaddr = lp->ioaddr;
	u16* buff = static_cast<u16*>(ptr);
	spin_irqsave_guard g(&lp->lock);

	int suspended = 0;
	// A chip that is already stopped needs no suspend, and leaving suspended at 0 keeps the end of
	// the function from touching CSR5.
	if (!(a->read_csr(ioaddr, 0) & CSR0_STOP))
		suspended = pcnet32_suspend(dev, g, 1);

	// Two PROM bytes make one word, the lower address in the low half: bytes 0x12 and 0x34 are
	// stored as 0x3412.
	for (int i = 0; i < 16; i += 2)
		*buff++ = static_cast<u16>(lp->bus->read_prom(ioaddr, i) | (lp->bus->read_prom(ioaddr, i + 1) << 8));
	for (int j = 0; j < 90; j++)
		*buff++ = a->read_csr(ioaddr, j);
	*buff++ = a->read_csr(ioaddr, 112);
	*buff++ = a->read_csr(ioaddr, 114);
	for (int j = 0; j < 30; j++)
		*buff++ = a->read_bcr(ioaddr, j);
	*buff++ = 0;   // BCR30: reading it hangs the 79C976
	for (int j = 31; j < 36; j++)
		*buff++ = a->read_bcr(ioaddr, j);
	for (int j = 0; j < static_cast<int>(PCNET32_MAX_PHYS); j++) {
		if (!(lp->phymask & (1u << j)))
			continue;
		for (int i = 0; i < static_cast<int>(PCNET32_REGS_PER_PHY); i++) {
			// BCR33 selects the PHY register and BCR34 returns its contents, so the pair must not
			// be split by another user; the lock ensures that. PHY 1, register 2 is selected with
			// 0x22.
			a->write_bcr(ioaddr, 33, static_cast<u16>((j << 5) | i));
			*buff++ = a->read_bcr(ioaddr, 34);
		}
	}
	// Resumes only when the suspend above succeeded.
	if (suspended) {
		u16 csr5 = a->read_csr(ioaddr, 5);
		a->write_csr(ioaddr, 5, csr5 & ~CSR5_SPND);
	}
}

u32 pcnet32_get_msglevel(net_device* dev) { return pcnet32_priv(dev)->msg_enable; }
void pcnet32_set_msglevel(net_device* dev, u32 value) { pcnet32_priv(dev)->msg_enable = value; }

int pcnet32_nway_reset(net_device* dev)
{
	pcnet32_adapter* lp = pcnet32_priv(dev);
	if (!lp->mii)
		return -EOPNOTSUPP;
	spin_irqsave_guard g(&lp->lock);
	return mii_nway_restart(&lp->mii_if);
}

// Asks the PHY when there is one. Otherwise a BCR4 value of exactly 0xC0 means no link, and chips
// before the 79C970A are always reported as up.
u32 pcnet32_get_link(net_device* dev)
{
	pcnet32_adapter* lp = pcnet32_priv(dev);
	spin_irqsave_guard g(&lp->lock);
	if (lp->mii)
		return static_cast<u32>(mii_link_ok(&lp->mii_if));
	if (lp->chip_version >= PCNET32_79C970A)
		return lp->a->read_bcr(lp->ioaddr, 4) != 0xC0;
	return 1;
}

void pcnet32_get_ringparam(net_device* dev, ethtool_ringparam* ering)
{
	pcnet32_adapter* lp = pcnet32_priv(dev);
	ering->tx_max_pending = TX_MAX_RING_SIZE;
	ering->tx_pending = lp->tx_ring_size;
	ering->rx_max_pending = RX_MAX_RING_SIZE;
	ering->rx_pending = lp->rx_ring_size;
}

// A ring of descriptors with its DMA-address and buffer arrays: all three
// are allocated, or none is (the message says which allocation failed).
template <typename Head>
struct pcnet32_new_ring {
	Head* ring = nullptr;
	dma_addr_t ring_dma = 0;
	dma_addr_t* dma = nullptr;
	skbuff** skbs = nullptr;
	unsigned n = 0;

	// Runs only once the ring itself was allocated. kfree accepts null, so it also covers the case
	// where just one of the arrays failed. It does not release any buffers the arrays point to;
	// those are the caller's to free first.
	void free(pcnet32_adapter* lp)
	{
		kfree(dma);
		kfree(skbs);
		dma_free_coherent(lp->dma_dev, sizeof(Head) * n, ring, ring_dma);
	}
};

// Overloads the two-argument pcnet32_alloc_ring of pcnet32.h. On false nothing stays allocated and
// the contents of r must not be used.
template <typename Head>
[[nodiscard]] static bool pcnet32_alloc_ring(net_device* dev, pcnet32_adapter* lp, unsigned n,
					     pcnet32_new_ring<Head>& r)
{
	r.n = n;
	r.ring = static_cast<Head*>(dma_alloc_coherent(lp->dma_dev, sizeof(Head) * n, &r.ring_dma, GFP_ATOMIC));
	if (!r.ring) {
		if (msg(lp, PCNET32_MSG_DRV))
			printk("\n<3>%s: Consistent memory allocation failed.\n", dev->name);
		return false;
	}
	// Zeroed descriptors have the ownership bit clear, so the chip leaves them alone until they
	// are filled.
	memset(r.ring, 0, sizeof(Head) * n);
	r.dma = static_cast<dma_addr_t*>(kcalloc(n, sizeof(dma_addr_t), GFP_ATOMIC));
	r.skbs = static_cast<skbuff**>(kcalloc(n, sizeof(skbuff*), GFP_ATOMIC));
	if (!r.dma || !r.skbs) {
		if (msg(lp, PCNET32_MSG_DRV))
			printk("\n<3>%s: Memory allocation failed.\n", dev->name);
		r.free(lp);
		return false;
	}
	return true;
}

// A new transmit ring of 1 << size slots; the old one stays on failure.
// Called with the chip stopped and nothing using the rings, interrupts on.
void pcnet32_realloc_tx_ring(net_device* dev, pcnet32_adapter* lp, unsigned size)
{
	unsigned n = 1u << size;
	pcnet32_new_ring<pcnet32_tx_head> r;
	if (!pcnet32_alloc_ring(dev, lp, n, r))
		return;
	auto* new_ring = r.ring;
	dma_addr_t new_ring_dma = r.ring_dma;
	dma_addr_t* new_dma = r.dma;
	skbuff** new_skbs = r.skbs;
	// Frees only the arrays, not the buffers in them; pcnet32_set_ringparam has purged the
	// transmit ring before this point.
	kfree(lp->tx_skbuff);
	kfree(lp->tx_dma_addr);
	dma_free_coherent(lp->dma_dev, sizeof(pcnet32_tx_head) * lp->tx_ring_size, lp->tx_ring, lp->tx_ring_dma_addr);
	lp->tx_ring = new_ring;
	lp->tx_ring_dma_addr = new_ring_dma;
	lp->tx_dma_addr = new_dma;
	lp->tx_skbuff = new_skbs;
	lp->tx_ring_size = n;
	// Size, mask and length bits have to change together with the ring. For size 4 they become 16
	// slots, mask 15 and 0x4000.
	lp->tx_mod_mask = n - 1;
	lp->tx_len_bits = static_cast<u16>(size << 12);
}

// A new receive ring: the buffers of the slots both rings have move over,
// new slots get new buffers, the old ring's extra buffers are freed.
void pcnet32_realloc_rx_ring(net_device* dev, pcnet32_adapter* lp, unsigned size)
{
	unsigned n = 1u << size;
	pcnet32_new_ring<pcnet32_rx_head> r;
	if (!pcnet32_alloc_ring(dev, lp, n, r))
		return;
	auto* new_ring = r.ring;
	dma_addr_t new_ring_dma = r.ring_dma;
	dma_addr_t* new_dma = r.dma;
	skbuff** new_skbs = r.skbs;
	// Slots present in both rings keep their buffers, DMA mappings and descriptor status, so
	// nothing is remapped. The old ring is left intact until every allocation has succeeded.
	unsigned overlap = n < lp->rx_ring_size ? n : lp->rx_ring_size;
	unsigned i;
	for (i = 0; i < overlap; i++) {
		new_ring[i] = lp->rx_ring[i];
		new_dma[i] = lp->rx_dma_addr[i];
		new_skbs[i] = lp->rx_skbuff[i];
	}
	for (; i < n; i++) {
		skbuff* skb = dev_alloc_skb(PKT_BUF_SKB);
		if (!skb) {
			if (msg(lp, PCNET32_MSG_DRV))
				printk("<3>%s: pcnet32_realloc_rx_ring dev_alloc_skb failed.\n", dev->name);
			// Undoes only the buffers allocated here. With an overlap of 16 and a failure at slot
			// 18, slots 17 and 16 are released; those below 16 still belong to the old ring.
			while (i-- > overlap) {
				dma_unmap_single(lp->dma_dev, new_dma[i], PKT_BUF_SIZE, DMA_FROM_DEVICE);
				dev_kfree_skb_any(new_skbs[i]);
			}
			r.free(lp);
			return;
		}
		// Two bytes of headroom put the IP header on a 16-byte offset after the 14-byte Ethernet
		// header.
		skb_reserve(skb, 2);
		new_skbs[i] = skb;
		new_dma[i] = dma_map_single(lp->dma_dev, skb->data, PKT_BUF_SIZE, DMA_FROM_DEVICE);
		new_ring[i].base = new_dma[i];
		// The chip takes buffer lengths as negative two's complement numbers.
		new_ring[i].buf_length = static_cast<s16>(-static_cast<int>(PKT_BUF_SIZE));
		desc_barrier();
		// Ownership is handed over last, since the chip may use the descriptor once this bit is
		// set.
		new_ring[i].status = static_cast<s16>(DESC_OWN);
	}
	// Runs only when shrinking: going from 32 slots to 16 it releases 16 to 31. Slots may be
	// empty, hence the null test.
	for (i = n; i < lp->rx_ring_size; i++) {
		if (lp->rx_skbuff[i]) {
			dma_unmap_single(lp->dma_dev, lp->rx_dma_addr[i], PKT_BUF_SIZE, DMA_FROM_DEVICE);
			dev_kfree_skb_any(lp->rx_skbuff[i]);
		}
	}
	kfree(lp->rx_skbuff);
	kfree(lp->rx_dma_addr);
	dma_free_coherent(lp->dma_dev, sizeof(pcnet32_rx_head) * lp->rx_ring_size, lp->rx_ring, lp->rx_ring_dma_addr);
	lp->rx_ring = new_ring;
	lp->rx_ring_dma_addr = new_ring_dma;
	lp->rx_dma_addr = new_dma;
	lp->rx_skbuff = new_skbs;
	lp->rx_ring_size = n;
	lp->rx_mod_mask = n - 1;
	lp->rx_len_bits = static_cast<u16>(size << 4);
}

// Stops traffic and the chip, rebuilds whichever ring changes size, then restarts if the interface
// was up. An interface that was down stays stopped. Mini and jumbo rings are refused before
// anything is disturbed.
int pcnet32_set_ringparam(net_device* dev, ethtool_ringparam* ering)
{
	pcnet32_adapter* lp = pcnet32_priv(dev);
	if (ering->rx_mini_pending || ering->rx_jumbo_pending)
		return -EINVAL;
	bool running = netif_running(dev);
	if (running)
		pcnet32_netif_stop(dev);
	{
		spin_irqsave_guard g(&lp->lock);
		lp->a->write_csr(lp->ioaddr, 0, CSR0_STOP);
		// Pending transmit buffers must go now, because a rebuild drops the array that tracks
		// them.
		pcnet32_purge_tx_ring(dev);
	}
	// With the chip stopped, NAPI off and the queue stopped nothing else
	// touches the rings: they are rebuilt with interrupts on, as freeing
	// coherent memory requires.
	unsigned size = pcnet32_ring_log2(ering->tx_pending, TX_MAX_RING_SIZE);
	// size is a power of two exponent, so it is expanded before comparing; an unchanged ring is
	// not reallocated.
	if ((1u << size) != lp->tx_ring_size)
		pcnet32_realloc_tx_ring(dev, lp, size);
	size = pcnet32_ring_log2(ering->rx_pending, RX_MAX_RING_SIZE);
	if ((1u << size) != lp->rx_ring_size)
		pcnet32_realloc_rx_ring(dev, lp, size);
	// Uses the size now in force, which is still the old one if the new ring could not be
	// allocated. 32 slots give a weight of 16.
	lp->napi.weight = static_cast<int>(lp->rx_ring_size / 2);
	{
		spin_irqsave_guard g(&lp->lock);
		if (running) {
			pcnet32_netif_start(dev);
			pcnet32_restart(dev, CSR0_NORMAL);
		}
	}
	if (msg(lp, PCNET32_MSG_DRV))
		printk("<6>%s: Ring Param Settings: RX: %d, TX: %d\n", dev->name, lp->rx_ring_size, lp->tx_ring_size);
	return 0;
}

void pcnet32_get_strings(net_device* dev, u32 stringset, u8* data)
{
	memcpy(data, pcnet32_gstrings_test, sizeof pcnet32_gstrings_test);
}

int pcnet32_get_sset_count(net_device* dev, int sset)
{
	return sset == ETH_SS_TEST ? static_cast<int>(PCNET32_TEST_LEN) : -EOPNOTSUPP;
}

// Sends up to four frames through the chip's internal loopback and compares what arrives with what
// was sent. Returns 0 on success and 1 on failure, and stores the same value in *result. It sleeps
// while waiting, and normal traffic is interrupted for its duration.
int pcnet32_loopback_test(net_device* dev, u64* result) __no_lock_analysis
{
	pcnet32_adapter* lp = pcnet32_priv(dev);
	const pcnet32_io_ops* a = lp->a;
	unsigned long ioaddr = lp->ioaddr;
	// Starts as failed, so a jump to clean_up after a failed allocation reports failure.
	int rc = 1;
	bool running = netif_running(dev);
	if (running)
		pcnet32_netif_stop(dev);

	spin_irqsave_guard g(&lp->lock);
	a->write_csr(ioaddr, 0, CSR0_STOP);
	unsigned numbuffs = 4;
	// Each frame uses the slot of the same index in both rings, so neither ring may be smaller
	// than the count.
	if (lp->rx_ring_size < numbuffs)
		numbuffs = lp->rx_ring_size;
	if (lp->tx_ring_size < numbuffs)
		numbuffs = lp->tx_ring_size;

	// The chip initialised on fresh rings, not started.
	a->reset(ioaddr);
	a->write_csr(ioaddr, 4, CSR4_VALUE);
	a->write_bcr(ioaddr, 20, BCR20_SWSTYLE_32);
	pcnet32_restart(dev, 0);
	a->write_csr(ioaddr, 0, CSR0_STOP);

	unsigned x;
	for (x = 0; x < numbuffs; x++) {
		skbuff* skb = dev_alloc_skb(LOOPBACK_PKT_LEN);
		if (!skb) {
			if (msg(lp, PCNET32_MSG_HW))
				printk("<7>%s: Cannot allocate skb at line: %d!\n", dev->name, 930);
			goto clean_up;
		}
		u8* packet = skb_put(skb, LOOPBACK_PKT_LEN);
		// Destination and source are both the card's own address, so the frame is addressed to
		// this receiver. Byte 14 holds the frame number and bytes 15 to 74 count from 0 to 59,
		// which lets the compare catch frames out of order.
		memcpy(packet, dev->address, 6);
		memcpy(packet + 6, dev->address, 6);
		packet[12] = 0x08;
		packet[13] = 0x06;
		packet[14] = static_cast<u8>(x);
		for (unsigned i = 15; i < LOOPBACK_PKT_LEN; i++)
			packet[i] = static_cast<u8>(i - 15);
		lp->tx_skbuff[x] = skb;
		lp->tx_ring[x].length = static_cast<s16>(-static_cast<int>(LOOPBACK_PKT_LEN));
		lp->tx_ring[x].misc = 0;
		lp->tx_dma_addr[x] = dma_map_single(lp->dma_dev, skb->data, skb->len, DMA_TO_DEVICE);
		lp->tx_ring[x].base = lp->tx_dma_addr[x];
		desc_barrier();
		lp->tx_ring[x].status = static_cast<s16>(DESC_OWN | TX_STATUS_START);
	}

	// Internal loopback.
	a->write_bcr(ioaddr, 32, a->read_bcr(ioaddr, 32) | 0x0002);
	// Clearing the two low bits of CSR15 enables both transmitter and receiver, which loopback
	// needs.
	a->write_csr(ioaddr, 15, static_cast<u16>((a->read_csr(ioaddr, 15) & 0xFFFC) | CSR15_LOOPBACK));
	a->write_csr(ioaddr, 0, CSR0_START);

	for (x = 0; x < numbuffs; x++) {
		int ticks = 0;
		// The chip clears the ownership bit when it has filled the slot. The lock is dropped so
		// that msleep is allowed.
		while (static_cast<u16>(lp->rx_ring[x].status) & DESC_OWN) {
			g.unlock();
			msleep(1);
			g.lock();
			// A timeout only ends the wait for this slot; the verdict comes from the data compare
			// below.
			if (++ticks > 200) {
				if (msg(lp, PCNET32_MSG_HW))
					printk("%s: Desc %d failed to reset!\n", dev->name, x);
				break;
			}
		}
	}
	// Stopped before the buffers are inspected, so no further frames arrive during the compare.
	a->write_csr(ioaddr, 0, CSR0_STOP);

	if (msg(lp, PCNET32_MSG_HW) && msg(lp, PCNET32_MSG_PKTDATA)) {
		printk("<7>%s: RX loopback packets:\n", dev->name);
		for (x = 0; x < numbuffs; x++) {
			printk("<7>%s: Packet %d:\n", dev->name, x);
			for (unsigned i = 0; i < LOOPBACK_PKT_LEN; i++)
				printk("%02x ", lp->rx_skbuff[x]->data[i]);
			printk("\n");
		}
	}

	rc = 0;
	for (x = 0; x < numbuffs && !rc; x++) {
		dma_sync_single_for_cpu(lp->dma_dev, lp->rx_dma_addr[x], LOOPBACK_PKT_LEN, DMA_FROM_DEVICE);
		const u8* got = lp->rx_skbuff[x]->data;
		const u8* sent = lp->tx_skbuff[x]->data;
		for (unsigned i = 0; i < LOOPBACK_PKT_LEN; i++) {
			if (got[i] != sent[i]) {
				if (msg(lp, PCNET32_MSG_HW))
					printk("<7>%s: Error in compare! %2x - %02x %02x\n", dev->name, i, got[i], sent[i]);
				rc = 1;
				break;
			}
		}
	}

// Reached on success and failure alike, always with the chip stopped. The test frames are purged
// and the loopback bits cleared before any restart, so normal operation does not inherit them.
clean_up:
	*result = static_cast<u64>(rc);
	pcnet32_purge_tx_ring(dev);
	a->write_csr(ioaddr, 15, a->read_csr(ioaddr, 15) & ~CSR15_LOOPBACK);
	a->write_bcr(ioaddr, 32, a->read_bcr(ioaddr, 32) & ~0x0002u);
	if (running) {
		pcnet32_netif_start(dev);
		pcnet32_restart(dev, CSR0_NORMAL);
	} else {
		// An interface that was down holds no receive buffers afterwards, and the chip goes back
		// to the 16-bit descriptor style.
		pcnet32_purge_rx_ring(dev);
		a->write_bcr(ioaddr, 20, BCR20_SWSTYLE_16);
	}
	return rc;
}

void pcnet32_ethtool_test(net_device* dev, ethtool_test* test, u64* data)
{
	pcnet32_adapter* lp = pcnet32_priv(dev);
	// The flags must equal the offline bit exactly; any other combination runs nothing and leaves
	// data untouched.
	if (test->flags != ETH_TEST_FL_OFFLINE) {
		if (msg(lp, PCNET32_MSG_HW))
			printk("<7>%s: No tests to run (specify 'Offline' on ethtool).", dev->name);
		return;
	}
	if (pcnet32_loopback_test(dev, data)) {
		if (msg(lp, PCNET32_MSG_HW))
			printk("<7>%s: Loopback test failed.\n", dev->name);
		test->flags |= ETH_TEST_FL_FAILED;
	} else if (msg(lp, PCNET32_MSG_HW)) {
		printk("<7>%s: Loopback test passed.\n", dev->name);
	}
}

// Flips bit 14 of BCR4 to BCR7 and rearms itself, so it runs until pcnet32_phys_id deletes the
// timer. Two runs bring the registers back to where they were.
void pcnet32_led_blink_callback(unsigned long data)
{
	net_device* dev = reinterpret_cast<net_device*>(data);
	pcnet32_adapter* lp = pcnet32_priv(dev);
	{
		spin_irqsave_guard g(&lp->lock);
		for (int i = 4; i < 8; i++)
			lp->a->write_bcr(lp->ioaddr, i, lp->a->read_bcr(lp->ioaddr, i) ^ 0x4000);
	}
	mod_timer(&lp->blink_timer, jiffies + BLINK_TICKS);
}

// Blinks the LEDs for the given number of seconds, or until a signal ends the sleep, then restores
// them. Zero and overlong values mean the maximum.
int pcnet32_phys_id(net_device* dev, u32 seconds)
{
	pcnet32_adapter* lp = pcnet32_priv(dev);
	// The timer is set up on first use only; later calls find the function already filled in.
	if (!lp->blink_timer.function)
		setup_timer(&lp->blink_timer, pcnet32_led_blink_callback, reinterpret_cast<unsigned long>(dev));
	{
		// Saved before the timer is first armed, so the values are those from before any flip.
		spin_irqsave_guard g(&lp->lock);
		for (int i = 4; i < 8; i++)
			lp->save_regs[i - 4] = lp->a->read_bcr(lp->ioaddr, i);
	}
	mod_timer(&lp->blink_timer, jiffies);
	if (!seconds || seconds > IDENTIFY_MAX_SECONDS)
		seconds = IDENTIFY_MAX_SECONDS;
	(void)schedule_timeout_interruptible(static_cast<long>(seconds) * HZ);
	// Must come before the restore, or a late callback would flip the registers again. It waits
	// for a running callback, which takes the adapter lock, so the lock must not be held here.
	del_timer_sync(&lp->blink_timer);
	{
		spin_irqsave_guard g(&lp->lock);
		for (int i = 4; i < 8; i++)
			lp->a->write_bcr(lp->ioaddr, i, lp->save_regs[i - 4]);
	}
	return 0;
}

} // namespace

const ethtool_ops pcnet32_ethtool_ops = {
	.get_settings = pcnet32_get_settings,
	.set_settings = pcnet32_set_settings,
	.get_driver_info = pcnet32_get_drvinfo,
	.get_regs_len = pcnet32_get_regs_len,
	.get_regs = pcnet32_get_regs,
	.get_msglevel = pcnet32_get_msglevel,
	.set_msglevel = pcnet32_set_msglevel,
	.nway_reset = pcnet32_nway_reset,
	.get_link = pcnet32_get_link,
	.get_ringparam = pcnet32_get_ringparam,
	.set_ringparam = pcnet32_set_ringparam,
	.self_test = pcnet32_ethtool_test,
	.get_strings = pcnet32_get_strings,
	.phys_id = pcnet32_phys_id,
	.get_sset_count = pcnet32_get_sset_count,
};
