// The transmit entry: making a buffer acceptable to its device (linear,
// checksummed or segmented in software), the all-protocol taps, the
// choice of transmit queue, the queueless path, and the transmit soft
// interrupt with its output and completion lists.
#include "dev_internal.h"
#include <zuvex/net/pkt_sched.h>
#include <zuvex/net/core.h>
#include <zuvex/jhash.h>
#include <zuvex/bug.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/highmem.h>
#include <zuvex/interrupt.h>
#include <zuvex/kernel.h>
#include <zuvex/printk.h>
#include <zuvex/random.h>
#include <zuvex/rcupdate.h>
#include <zuvex/uaccess.h>

namespace {

// The output list of scheduled disciplines and the completion list of
// buffers freed in interrupt context.
qdisc* output_queue;
skbuff* completion_queue;

constexpr u16 ETH_P_IP = 0x0800, ETH_P_IPV6 = 0x86dd, ETH_P_8021Q = 0x8100;

u16 ntohs_(u16 v) { return static_cast<u16>((v >> 8) | (v << 8)); }

bool illegal_highdma(const net_device* dev, const skbuff* skb)
{
	if (dev->features & NETIF_F_HIGHDMA)
		return false;
	const skb_data_info* sh = skb_shinfo(skb);
	for (unsigned i = 0; i < sh->frag_count; i++)
		if (page_is_highmem(sh->frags[i].frag_page))
			return true;
	return false;
}

bool can_checksum_protocol(u32 features, u16 protocol)
{
	return (features & NETIF_F_GEN_CSUM) || ((features & NETIF_F_IP_CSUM) && protocol == ntohs_(ETH_P_IP)) ||
		((features & NETIF_F_IPV6_CSUM) && protocol == ntohs_(ETH_P_IPV6));
}

bool dev_can_checksum(const net_device* dev, const skbuff* skb)
{
	if (can_checksum_protocol(dev->features, skb->protocol))
		return true;
	if (skb->protocol == ntohs_(ETH_P_8021Q) && skb->len >= 18) {
		u16 inner;
		memcpy(&inner, skb->data + 16, 2);
		return can_checksum_protocol(dev->features & dev->vlan_feature_mask, inner);
	}
	return false;
}

u32 hashrnd;
bool hashrnd_ready;

u16 simple_tx_hash(const net_device* dev, const skbuff* skb)
{
	if (!hashrnd_ready) {
		get_random_bytes(&hashrnd, sizeof(hashrnd));
		hashrnd_ready = true;
	}
	u32 addr1 = 0, addr2 = 0, ports = 0;
	int ihl = 0;
	u8 ip_proto = 0;
	const unsigned char* nh = skb->network_header;
	if (!nh)
		return 0;
	if (skb->protocol == ntohs_(ETH_P_IP)) {
		u16 frag;
		memcpy(&frag, nh + 6, 2);
		if (!(ntohs_(frag) & 0x3fff))
			ip_proto = nh[9];
		memcpy(&addr1, nh + 12, 4);
		memcpy(&addr2, nh + 16, 4);
		ihl = nh[0] & 15;
	} else if (skb->protocol == ntohs_(ETH_P_IPV6)) {
		ip_proto = nh[6];
		memcpy(&addr1, nh + 8 + 12, 4);
		memcpy(&addr2, nh + 24 + 12, 4);
		ihl = 40 / 4;
	} else {
		return 0;
	}
	switch (ip_proto) {
	case 6: case 17: case 33: case 50: case 51: case 132: case 136:
		memcpy(&ports, nh + ihl * 4, 4);
		break;
	default:
		break;
	}
	u32 hash = jhash_3words(addr1, addr2, ports, hashrnd);
	return static_cast<u16>((static_cast<u64>(hash) * dev->tx_queues_in_use) >> 32);
}

net_device_queue* dev_pick_tx(net_device* dev, skbuff* skb)
{
	u16 index = 0;
	if (dev->ops->pick_tx_queue)
		index = dev->ops->pick_tx_queue(dev, skb);
	else if (dev->tx_queues_in_use > 1)
		index = simple_tx_hash(dev, skb);
	if (index >= dev->tx_queue_count)
		index = 0;
	skb->tx_queue = index;
	return &dev->tx_queues[index];
}

// Where the segments of a software-segmented buffer wait, and the
// destructor the buffer had before.
struct dev_gso_cb {
	skb_destructor_fn destructor;
};
dev_gso_cb* gso_cb(skbuff* skb) { return reinterpret_cast<dev_gso_cb*>(skb->cb); }

void dev_gso_skb_destructor(skbuff* skb)
{
	while (skb->next) {
		skbuff* nskb = skb->next;
		skb->next = nskb->next;
		nskb->next = nullptr;
		kfree_skb(nskb);
	}
	if (gso_cb(skb)->destructor)
		gso_cb(skb)->destructor(skb);
}

int dev_gso_segment(skbuff* skb)
{
	net_device* dev = skb->dev;
	u32 features = dev->features & ~(illegal_highdma(dev, skb) ? NETIF_F_SG : 0);
	skbuff* segs = skb_gso_segment(skb, features);
	if (!segs)
		return 0;
	if (IS_ERR(segs))
		return static_cast<int>(PTR_ERR(segs));
	skb->next = segs;
	gso_cb(skb)->destructor = skb->destructor;
	skb->destructor = dev_gso_skb_destructor;
	return 0;
}

struct tap_arg {
	skbuff* skb;
	net_device* dev;
	bool failed;
};

void deliver_to_tap(ptype* pt, void* arg)
{
	auto* a = static_cast<tap_arg*>(arg);
	if (a->failed)
		return;
	if (pt->device && pt->device != a->dev)
		return;
	// A packet socket does not see what it sent itself.
	if (pt->private_ && pt->private_ == a->skb->sk)
		return;
	skbuff* skb2 = skb_clone(a->skb, GFP_ATOMIC);
	if (!skb2) {
		a->failed = true;
		return;
	}
	skb_reset_mac_header(skb2);
	if (skb2->network_header < skb2->data || skb2->network_header > skb2->tail) {
		if (net_ratelimit())
			printk("<2>protocol %04x is buggy, dev %s\n", ntohs_(skb2->protocol), a->dev->name);
		skb_reset_network_header(skb2);
	}
	skb2->transport_header = skb2->network_header;
	skb2->pkt_type = PACKET_OUTGOING;
	pt->receive(skb2, skb2->dev, pt, a->dev);
}

} // namespace

void dev_queue_xmit_nit(skbuff* skb, net_device* dev)
{
	tap_arg a = { skb, dev, false };
	dev_rx_for_each_tap(deliver_to_tap, &a);
}

int skb_checksum_help(skbuff* skb)
{
	if (skb->ip_summed == CHECKSUM_COMPLETE || skb_shinfo(skb)->gso_size) {
		skb->ip_summed = CHECKSUM_NONE;
		return 0;
	}
	int offset = skb->csum_start - skb_headroom(skb);
	BUG_ON(offset < 0 || static_cast<u32>(offset) >= skb_headlen(skb));
	u32 csum = skb_checksum(skb, offset, skb->len - offset, 0);
	offset += skb->csum_offset;
	BUG_ON(static_cast<u32>(offset) + 2 > skb_headlen(skb));
	if (skb_cloned(skb) && !skb_header_cloned(skb)) {
		// The payload may be shared, the header is ours.
	} else if (skb_cloned(skb)) {
		int err = pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
		if (err)
			return err;
	}
	u16 folded = csum_fold(csum);
	memcpy(skb->data + offset, &folded, 2);
	skb->ip_summed = CHECKSUM_NONE;
	return 0;
}

skbuff* skb_gso_segment(skbuff* skb, u32 features)
{
	skbuff* segs = ERR_PTR<skbuff>(-EPROTONOSUPPORT);
	skb_reset_mac_header(skb);
	skb->mac_len = static_cast<u16>(skb->network_header ? skb->network_header - skb->mac_header : 0);
	unsigned mac_len = skb->mac_len;
	(void)skb_pull(skb, mac_len);
	if (skb->ip_summed != CHECKSUM_PARTIAL) {
		char drv[32];
		netdev_driver_name_of(skb->dev, drv, sizeof(drv));
		WARN(1, "%s: caps=(0x%lx, 0x%lx) len=%d data_len=%d ip_summed=%d", drv,
			static_cast<unsigned long>(skb->dev->features), 0ul, skb->len, skb->data_len, skb->ip_summed);
		if (skb_header_cloned(skb)) {
			int err = pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
			if (err) {
				(void)skb_push(skb, mac_len);
				return ERR_PTR<skbuff>(err);
			}
		}
	}
	ptype* pt = dev_rx_find_offload(skb->protocol);
	if (pt) {
		if (skb->ip_summed != CHECKSUM_PARTIAL && pt->gso_check) {
			int err = pt->gso_check(skb);
			if (err)
				segs = ERR_PTR<skbuff>(err);
			else
				segs = nullptr;
		}
		if (skb->ip_summed == CHECKSUM_PARTIAL || (!IS_ERR(segs) && pt->gso_check == nullptr))
			segs = pt->gso_segment(skb, features);
	}
	// Back to the link-layer header, wherever the segmenter left the data:
	// at the network header when it refused, at the link-layer header
	// itself when it segmented (skb_segment moves the data there).
	(void)skb_push(skb, static_cast<unsigned>(skb->data - skb->mac_header));
	return segs;
}

int dev_xmit_to_driver(skbuff* skb, net_device* dev, net_device_queue* txq)
{
	if (!skb->next) {
		if (dev_rx_have_taps())
			dev_queue_xmit_nit(skb, dev);
		if (netif_needs_gso(dev, skb)) {
			if (dev_gso_segment(skb) != 0) {
				kfree_skb(skb);
				return NETDEV_TX_OK;
			}
			if (skb->next)
				goto gso;
		}
		return dev->ops->transmit(skb, dev);
	}
gso:
	do {
		skbuff* nskb = skb->next;
		skb->next = nskb->next;
		nskb->next = nullptr;
		int rc = dev->ops->transmit(nskb, dev);
		if (rc) {
			nskb->next = skb->next;
			skb->next = nskb;
			return rc;
		}
		if (netif_tx_queue_stopped(txq) && skb->next)
			return NETDEV_TX_BUSY;
	} while (skb->next);
	skb->destructor = gso_cb(skb)->destructor;
	kfree_skb(skb);
	return NETDEV_TX_OK;
}

namespace {

// A device without a queue: the packet goes to the driver under the
// queue's transmit lock, unless the driver locks for itself (which the
// lock analysis cannot follow).  True when the driver took it.
bool xmit_without_queue(skbuff* skb, net_device* dev, net_device_queue* txq) __no_lock_analysis
{
	bool lockless = dev->features & NETIF_F_LLTX;
	if (!lockless) {
		spin_lock(&txq->xmit_lock);
		txq->xmit_lock_owner = 0;
	}
	bool sent = !netif_tx_queue_stopped(txq) && dev_xmit_to_driver(skb, dev, txq) == NETDEV_TX_OK;
	if (!lockless) {
		txq->xmit_lock_owner = -1;
		spin_unlock(&txq->xmit_lock);
	}
	return sent;
}

} // namespace

int dev_queue_xmit(skbuff* skb)
{
	// Refused, dropped or unsent buffers are freed on the way out.
	skb_ref held = skb_ref::adopt(skb);
	net_device* dev = skb->dev;
	if (!netif_needs_gso(dev, skb)) {
		const skb_data_info* sh = skb_shinfo(skb);
		if ((sh->frag_chain && !(dev->features & NETIF_F_FRAGLIST)) ||
			(sh->frag_count && (!(dev->features & NETIF_F_SG) || illegal_highdma(dev, skb)))) {
			if (skb_linearize(skb))
				return -ENOMEM;
		}
		if (skb->ip_summed == CHECKSUM_PARTIAL) {
			skb->transport_header = skb->head + skb->csum_start;
			if (!dev_can_checksum(dev, skb) && skb_checksum_help(skb))
				return -ENOMEM;
		}
	}

	// Soft interrupts off for the rest, which also holds off reclamation
	// of the queue's discipline: the one disable of the read-side section.
	rcu_read_bh_guard rcu;
	net_device_queue* txq = dev_pick_tx(dev, skb);
	qdisc* q = txq->qdisc_cur;
	if (q->enqueue) {
		spin_guard g(&txq->qdisc_lock);
		if (test_bit(__QDISC_STATE_DEACTIVATED, &q->qdisc_state))
			return NET_XMIT_DROP;
		int rc = q->enqueue(held.release(), q) & NET_XMIT_MASK;
		g.unlock();
		qdisc_run(q);
		return rc;
	}

	// No queue: straight to the driver, or nowhere.
	if (dev_flags(dev) & IFF_UP) {
		if (txq->xmit_lock_owner != 0) {
			if (xmit_without_queue(skb, dev, txq)) {
				held.consumed();
				return 0;
			}
			if (net_ratelimit())
				printk("<2>Virtual device %s asks to queue packet!\n", dev->name);
		} else if (net_ratelimit()) {
			printk("<2>Dead loop on virtual device %s, fix it urgently!\n", dev->name);
		}
	}
	rcu.unlock();
	held.reset();
	return -ENETDOWN;
}

void __netif_schedule(qdisc* q)
{
	if (test_and_set_bit(__QDISC_STATE_SCHED, &q->qdisc_state))
		return;
	irq_save_guard g;
	q->next_sched = output_queue;
	output_queue = q;
	softirq_raise_irqs_off(NET_TX_SOFTIRQ);
}

void netdev_tx_wake(net_device* dev)
{
	net_device_queue* txq = &dev->tx_queues[0];
	if (test_and_clear_bit(__QUEUE_STATE_XOFF, &txq->state) && txq->qdisc_cur)
		__netif_schedule(txq->qdisc_cur);
}

void dev_kfree_skb_irq(skbuff* skb)
{
	if (!skb)
		return;
	if (!atomic_dec_and_test(&skb->users))
		return;
	irq_save_guard g;
	skb->next = completion_queue;
	completion_queue = skb;
	softirq_raise_irqs_off(NET_TX_SOFTIRQ);
}

void dev_kfree_skb_any(skbuff* skb)
{
	if (in_irq() || irqs_disabled())
		dev_kfree_skb_irq(skb);
	else
		kfree_skb(skb);
}

void netif_carrier_on(net_device* dev)
{
	if (test_and_clear_bit(__LINK_STATE_NOCARRIER, &dev->state)) {
		if (dev->registration_state == NETREG_UNINITIALIZED)
			return;
		linkwatch_fire_event(dev);
		if (netif_running(dev))
			dev_tx_watchdog_arm(dev);
	}
}

void netif_carrier_off(net_device* dev)
{
	if (!test_and_set_bit(__LINK_STATE_NOCARRIER, &dev->state)) {
		if (dev->registration_state == NETREG_UNINITIALIZED)
			return;
		linkwatch_fire_event(dev);
	}
}

namespace {

void net_tx_softirq(softirq_action*)
{
	skbuff* clist;
	{
		irq_save_guard g;
		clist = completion_queue;
		completion_queue = nullptr;
	}
	while (clist) {
		skbuff* skb = clist;
		clist = clist->next;
		WARN_ON(atomic_read(&skb->users));
		__kfree_skb(skb);
	}
	qdisc* head;
	{
		irq_save_guard g;
		head = output_queue;
		output_queue = nullptr;
	}
	while (head) {
		qdisc* q = head;
		head = head->next_sched;
		clear_bit(__QDISC_STATE_SCHED, &q->qdisc_state);
		qdisc_run(q);
	}
}

} // namespace

void dev_xmit_init() { softirq_register_handler(NET_TX_SOFTIRQ, net_tx_softirq); }
