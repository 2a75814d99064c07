// The receive side: packet-type handler lists, the backlog of netif_rx,
// NAPI polling with its budget, delivery to the handlers, generic receive
// offload, and /proc/net/ptype and /proc/net/softnet_stat.
#include "dev_internal.h"
#include <zuvex/net/if_vlan.h>
#include <zuvex/net/etherdevice.h>
#include <zuvex/net/net_namespace.h>
#include <zuvex/net/core.h>
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/interrupt.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/printk.h>
#include <zuvex/proc_fs.h>
#include <zuvex/rcupdate.h>
#include <zuvex/seq_file.h>
#include <zuvex/string.h>
#include <zuvex/timekeeping.h>

// Carries received packets from drivers to the registered protocol handlers. netif_rx queues a
// buffer for the backlog context, while polled drivers schedule a napi_context of their own; the
// receive soft interrupt polls both kinds from poll_list within a budget. Packets then reach
// netif_receive_skb directly or by way of the GRO functions, which hold and merge packets of one
// flow until they are flushed. Handler lists change under ptype_lock and are read under RCU, while
// the backlog queue is changed with interrupts off. dev_rx_init must run before handlers are added
// or packets arrive.
int netdev_max_backlog = 1000;
int netdev_budget = 300;
int weight_p = 64;
netif_rx_stats netdev_rx_stat;

namespace {

constexpr unsigned PTYPE_HASH_SIZE = 16;
list_head ptype_all;
list_head ptype_base[PTYPE_HASH_SIZE];
spinlock_t ptype_lock;
// A count and not a flag, so stamping goes on until each net_enable_timestamp has been matched by
// a net_disable_timestamp.
int netstamp_needed;

// The receive half of the processor's soft-interrupt state.
skb_list input_pkt_queue;
list_head poll_list;
napi_context backlog;

// Swapping is its own inverse, so the same function serves both directions: 0x0800 becomes 0x0008
// and back.
u16 ntohs_(u16 v) { return static_cast<u16>((v >> 8) | (v << 8)); }

void net_timestamp(skbuff* skb)
{
	// A stamp that is already set is kept, so a packet stamped in netif_rx shows when it was
	// queued and not when it was polled.
	if (netstamp_needed && !skb->stamp) {
		timespec ts;
		getnstimeofday(&ts);
		// The cast comes before the multiplication so that it is done in 64 bits. 2 s and 5 ns
		// give 2000000005.
		skb->stamp = static_cast<s64>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
	}
}

// Both bytes of the type go into the bucket: by its low four bits alone
// IPv4 (0x0800) shared its bucket with the VLAN tag (0x8100), whose entry,
// added later, every IPv4 packet's walk passed first.
list_head* ptype_head(u16 protocol)
{
	// The XOR makes the bucket the same in either byte order: 0x0800 gives 8, 0x0806 gives 14 and
	// 0x8100 gives 1.
	return &ptype_base[(protocol ^ (protocol >> 8)) & (PTYPE_HASH_SIZE - 1)];
}

// Each handler consumes one reference, so one is added here to keep the caller's own reference
// valid after the call.
int deliver_skb(skbuff* skb, ptype* pt, net_device* orig_dev)
{
	atomic_inc(&skb->users);
	return pt->receive(skb, skb->dev, pt, orig_dev);
}

// Stops at the quota, on an empty queue or when the clock ticks. Only the empty queue completes
// the context; in the other cases it stays scheduled and is polled again. With a quota of 64 and 3
// packets it returns 3.
int backlog_poll(napi_context* napi, int quota)
{
	int work = 0;
	unsigned long start_time = jiffies;
	// Takes effect from the next poll, since the soft interrupt has already read the weight for
	// this one.
	napi->weight = weight_p;
	do {
		skbuff* skb;
		{
			// The empty check and the completion need one section with interrupts off. A packet
			// queued in between would find the context still scheduled, and later ones would find
			// the queue not empty, so nothing would schedule the backlog again.
			irq_save_guard g;
			skb = __skb_dequeue(&input_pkt_queue);
			if (!skb) {
				__napi_complete(napi);
				break;
			}
		}
		(void)netif_receive_skb(skb);
	} while (++work < quota && jiffies == start_time);
	return work;
}

// The backlog or a device's context on the poll list and the receive soft
// interrupt raised, with interrupts already off.
void napi_schedule_irqs_off(napi_context* napi)
{
	// The caller must already own the SCHED bit; linking a context that is on the list already
	// would corrupt the list.
	list_add_tail(&napi->poll_link, &poll_list);
	softirq_raise_irqs_off(NET_RX_SOFTIRQ);
}

// Polls the first context on the list over and over until the list is empty, the budget is used up
// or the time limit has passed. Interrupts are off while the list is examined and on while a
// driver polls.
void net_rx_softirq(softirq_action*)
{
	unsigned long time_limit = jiffies + 2;
	int budget = netdev_budget;
	local_irq_disable();
	while (!list_empty(&poll_list)) {
		// Tested before each poll, so the last one may overshoot: with a budget of 300 and weights
		// of 64, five polls handle 320 packets. Raising the interrupt again makes sure the
		// remaining contexts get their turn.
		if (budget <= 0 || time_after(jiffies, time_limit)) {
			netdev_rx_stat.time_squeeze++;
			softirq_raise_irqs_off(NET_RX_SOFTIRQ);
			break;
		}
		local_irq_enable();
		// Scheduling from an interrupt only appends to the tail, so it does not change which entry
		// is first.
		napi_context* n = container_of(poll_list.next, &napi_context::poll_link);
		int weight = n->weight;
		int work = 0;
		if (test_bit(NAPI_STATE_SCHED, &n->napi_state))
			work = n->poll(n, weight);
		WARN_ON_ONCE(work > weight);
		budget -= work;
		local_irq_disable();
		// Using the full weight means there may be more work, so the context normally goes to the
		// tail and the others get a turn. One that did less is not moved here, since poll
		// functions complete themselves when they run dry.
		if (work == weight) {
			if (test_bit(NAPI_STATE_DISABLE, &n->napi_state))
				__napi_complete(n);
			else
				list_move_tail(&n->poll_link, &poll_list);
		}
	}
	local_irq_enable();
}

// Takes a buffer already unlinked from the held list and sends it up the stack. With a count of 1
// nothing was merged and no protocol work is needed; otherwise the protocol's gro_complete
// finishes the packet, which is freed if that fails.
void gro_complete_held(skbuff* skb)
{
	if (skb_gro_cb(skb)->count != 1) {
		ptype* found = nullptr;
		{
			rcu_read_lock();
			list_for_each(pos, ptype_head(skb->protocol)) {
				ptype* pt = container_of(pos, &ptype::list_link);
				if (pt->protocol == skb->protocol && !pt->device && pt->gro_complete) {
					found = pt;
					break;
				}
			}
			rcu_read_unlock();
		}
		int err = found ? found->gro_complete(skb) : -ENOENT;
		if (!found)
			WARN_ON(1);
		if (err) {
			kfree_skb(skb);
			return;
		}
	}
	// The size was set when the packet was held. The push below moves data back to the network
	// header, where netif_receive_skb expects it.
	skb_shinfo(skb)->gso_size = 0;
	(void)skb_push(skb, static_cast<unsigned>(skb->data - skb->network_header));
	(void)netif_receive_skb(skb);
}


int ptype_show(seq_stream* seq, void*)
{
	seq_puts(seq, "Type Device      Function\n");
	rcu_read_lock();
	auto show = [&](ptype* pt) {
		// Protocols are stored in network byte order and swapped for display, so IPv4 prints as
		// 0800.
		if (pt->protocol == ntohs_(ETH_P_ALL))
			seq_puts(seq, "ALL ");
		else
			seq_printf(seq, "%04x", ntohs_(pt->protocol));
		seq_printf(seq, " %-8s %pF\n", pt->device ? pt->device->name : "", reinterpret_cast<void*>(pt->receive));
	};
	list_for_each(pos, &ptype_all)
		show(container_of(pos, &ptype::list_link));
	for (unsigned h = 0; h < PTYPE_HASH_SIZE; h++)
		list_for_each(pos, &ptype_base[h])
			show(container_of(pos, &ptype::list_link));
	rcu_read_unlock();
	return 0;
}

int ptype_open(inode* ino, file* f) { return single_open_net(ino, f, ptype_show); }

const file_ops ptype_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = ptype_open,
	.release = single_release_net,
};

int softnet_show(seq_stream* seq, void*)
{
	const netif_rx_stats& s = netdev_rx_stat;
	// Positions without a counter here print as zero, which keeps cpu_collision in the ninth
	// column.
	seq_printf(seq, "%08x %08x %08x %08x %08x %08x %08x %08x %08x\n", s.total, s.dropped, s.time_squeeze, 0, 0, 0,
		0, 0, s.cpu_collision);
	return 0;
}

int softnet_open(inode* ino, file* f) { return single_open_net(ino, f, softnet_show); }

const file_ops softnet_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = softnet_open,
	.release = single_release_net,
};

} // namespace

// Decides for a slave whether its master should ignore the packet. An active slave drops nothing;
// an inactive one keeps only the exceptions below. Under an ALB master, for example, it keeps
// unicast but drops broadcast unless another exception applies.
bool skb_bond_should_drop(const skbuff* skb, const net_device* dev, const net_device* master)
{
	if (!(dev->private_flags & IFF_SLAVE_INACTIVE))
		return false;
	if ((dev->private_flags & IFF_SLAVE_NEEDARP) && skb->protocol == ntohs_(0x0806))
		return false;
	if ((master->private_flags & IFF_MASTER_ALB) && skb->pkt_type != PACKET_BROADCAST &&
		skb->pkt_type != PACKET_MULTICAST)
		return false;
	if ((master->private_flags & IFF_MASTER_8023AD) && skb->protocol == ntohs_(0x8809))
		return false;
	return true;
}


// ---- Handler lists -------------------------------------------------------

void dev_add_pack(ptype* pt)
{
	bh_guard bh;
	spin_guard g(&ptype_lock);
	// New handlers go to the front, so they see a packet before the older ones in the same list.
	list_add(&pt->list_link, pt->protocol == ntohs_(ETH_P_ALL) ? &ptype_all : ptype_head(pt->protocol));
}

// Only unlinks the record. Readers may still be using it, so it must not be freed or reused before
// a grace period has passed; dev_remove_pack waits for that and can therefore sleep.
void __dev_remove_pack(ptype* pt)
{
	bh_guard bh;
	spin_guard g(&ptype_lock);
	list_head* head = pt->protocol == ntohs_(ETH_P_ALL) ? &ptype_all : ptype_head(pt->protocol);
	list_for_each(pos, head)
		if (pos == &pt->list_link) {
			list_del(&pt->list_link);
			return;
		}
	// The record's address is a kernel address: it is shown as zero.
	printk("<4>dev_remove_pack: %08x not found.\n", 0u);
}

void dev_remove_pack(ptype* pt)
{
	__dev_remove_pack(pt);
	synchronize_net();
}

void synchronize_net() { synchronize_rcu(); }

bool dev_rx_have_taps() { return !list_empty(&ptype_all); }

// fn runs inside the RCU read section and must not sleep.
void dev_rx_for_each_tap(void (*fn)(ptype* pt, void* arg), void* arg)
{
	rcu_read_lock();
	list_for_each(pos, &ptype_all)
		fn(container_of(pos, &ptype::list_link), arg);
	rcu_read_unlock();
}

ptype* dev_rx_find_offload(u16 protocol)
{
	rcu_read_lock();
	ptype* found = nullptr;
	list_for_each(pos, ptype_head(protocol)) {
		ptype* pt = container_of(pos, &ptype::list_link);
		if (pt->protocol == protocol && !pt->device && pt->gso_segment) {
			found = pt;
			break;
		}
	}
	rcu_read_unlock();
	return found;
}

// ---- Receive -------------------------------------------------------------

int netif_rx(skbuff* skb)
{
	net_timestamp(skb);
	{
		// The queue is shared with interrupt handlers that call this function. The buffer is
		// consumed either way: queued, or freed once interrupts are restored.
		irq_save_guard g;
		netdev_rx_stat.total++;
		// The length is tested before adding, so a limit of 1000 lets the queue reach 1001.
		if (skb_queue_len(&input_pkt_queue) <= static_cast<u32>(netdev_max_backlog)) {
			// A queue that is not empty has its backlog scheduled already, so only the first
			// packet has to do it.
			if (skb_queue_empty(&input_pkt_queue) && napi_schedule_prep(&backlog))
				napi_schedule_irqs_off(&backlog);
			__skb_queue_tail(&input_pkt_queue, skb);
			return NET_RX_SUCCESS;
		}
		netdev_rx_stat.dropped++;
	}
	kfree_skb(skb);
	return NET_RX_DROP;
}

// For callers in process context, where no interrupt exit follows to run the soft interrupt that
// netif_rx raised. Preemption stays off so that the pending check and the run happen on the
// processor that queued the packet.
int netif_rx_ni(skbuff* skb)
{
	preempt_disable();
	int err = netif_rx(skb);
	if (local_softirq_pending())
		softirq_run_pending();
	preempt_enable();
	return err;
}

u32 netdev_backlog_len() { return skb_queue_len(&input_pkt_queue); }

void dev_rx_flush_backlog(net_device* dev)
{
	irq_save_guard g;
	// The queue is circular and ends at its own head, hence the cast in the loop test. The next
	// pointer is read before the buffer can be freed.
	skbuff* skb = input_pkt_queue.next;
	while (skb != reinterpret_cast<skbuff*>(&input_pkt_queue)) {
		skbuff* next = skb->next;
		if (skb->dev == dev) {
			__skb_unlink(skb, &input_pkt_queue);
			kfree_skb(skb);
		}
		skb = next;
	}
}

// Shows a packet to the taps while the caller keeps it: unlike in netif_receive_skb, the last tap
// also gets a reference of its own.
void netif_nit_deliver(skbuff* skb)
{
	if (list_empty(&ptype_all))
		return;
	skb_reset_network_header(skb);
	skb_reset_transport_header(skb);
	skb->mac_len = static_cast<u16>(skb->network_header - skb->mac_header);
	net_device* orig_dev = skb->dev;
	ptype* pt_prev = nullptr;
	rcu_read_lock();
	list_for_each(pos, &ptype_all) {
		ptype* pt = container_of(pos, &ptype::list_link);
		if (!pt->device || pt->device == skb->dev) {
			if (pt_prev)
				(void)deliver_skb(skb, pt_prev, orig_dev);
			pt_prev = pt;
		}
	}
	if (pt_prev)
		(void)deliver_skb(skb, pt_prev, orig_dev);
	rcu_read_unlock();
}

int netif_receive_skb(skbuff* skb)
{
	// A tag the lower device stripped: the buffer continues as received by
	// its VLAN device.
	if (skb->vlan_tag && !vlan_hwaccel_do_receive(skb))
		return NET_RX_DROP;
	net_timestamp(skb);
	// Recorded before a bonding master can replace skb->dev, so it names the device the packet
	// came in on.
	if (!skb->in_ifindex)
		skb->in_ifindex = skb->dev->ifindex;

	net_device* orig_dev = skb->dev;
	// While this stays null, handlers bound to no device match. For a packet the master should
	// ignore it becomes the slave itself, so only handlers bound to exactly that device still see
	// the packet.
	net_device* null_or_orig = nullptr;
	if (orig_dev->master_device) {
		net_device* master = orig_dev->master_device;
		if (master->private_flags & IFF_MASTER_ARPMON)
			orig_dev->last_rx_jiffies = jiffies;
		if (skb_bond_should_drop(skb, orig_dev, master))
			null_or_orig = orig_dev;
		else
			skb->dev = master;
	}
	netdev_rx_stat.total++;
	skb_reset_network_header(skb);
	skb_reset_transport_header(skb);
	skb->mac_len = static_cast<u16>(skb->mac_header ? skb->network_header - skb->mac_header : 0);

	ptype* pt_prev = nullptr;
	int ret = NET_RX_DROP;
	rcu_read_lock();
	auto matches = [&](const ptype* pt) {
		return pt->device == null_or_orig || pt->device == skb->dev || pt->device == orig_dev;
	};
	list_for_each(pos, &ptype_all) {
		ptype* pt = container_of(pos, &ptype::list_link);
		if (matches(pt)) {
			// Delivery lags one match behind. Each earlier handler gets an extra reference, and
			// the last one, still pending after both loops, takes over the original without
			// touching the count.
			if (pt_prev)
				ret = deliver_skb(skb, pt_prev, orig_dev);
			pt_prev = pt;
		}
	}
	u16 type = skb->protocol;
	list_for_each(pos, ptype_head(type)) {
		ptype* pt = container_of(pos, &ptype::list_link);
		if (pt->protocol == type && matches(pt)) {
			if (pt_prev)
				ret = deliver_skb(skb, pt_prev, orig_dev);
			pt_prev = pt;
		}
	}
	// The buffer is consumed here in either case, so the caller must not use it afterwards.
	if (pt_prev) {
		ret = pt_prev->receive(skb, skb->dev, pt_prev, orig_dev);
	} else {
		kfree_skb(skb);
		ret = NET_RX_DROP;
	}
	rcu_read_unlock();
	return ret;
}

void netdev_rx_csum_fault(net_device* dev)
{
	if (net_ratelimit()) {
		printk("<3>%s: hw csum failure.\n", dev ? dev->name : "<unknown>");
		dump_stack();
	}
}

void net_enable_timestamp() { netstamp_needed++; }
void net_disable_timestamp() { netstamp_needed--; }

// ---- NAPI ----------------------------------------------------------------

void netif_napi_add(net_device* dev, napi_context* napi, int (*poll)(napi_context*, int), int weight)
{
	INIT_LIST_HEAD(&napi->poll_link);
	napi->gro_held = nullptr;
	napi->reusable_skb = nullptr;
	napi->poll = poll;
	napi->weight = weight;
	napi->device = dev;
	list_add(&napi->device_link, &dev->napi_contexts);
	// The context starts out marked as scheduled, so it cannot be scheduled or polled until that
	// bit is cleared.
	set_bit(NAPI_STATE_SCHED, &napi->napi_state);
}

// Frees the spare buffer and the held packets without delivering them. Each next pointer is saved
// and cleared before its buffer is freed.
void netif_napi_del(napi_context* napi)
{
	list_del_init(&napi->device_link);
	kfree_skb(napi->reusable_skb);
	napi->reusable_skb = nullptr;
	for (skbuff* skb = napi->gro_held; skb;) {
		skbuff* next = skb->next;
		skb->next = nullptr;
		kfree_skb(skb);
		skb = next;
	}
	napi->gro_held = nullptr;
}

// Expects the SCHED bit to be set already, since it links the context without testing.
void __napi_schedule(napi_context* napi)
{
	irq_save_guard g;
	napi_schedule_irqs_off(napi);
}

// Must run with interrupts off, as poll_list is shared with interrupt handlers. Unlinking comes
// before clearing the bit, because a clear bit lets the context be linked again.
void __napi_complete(napi_context* napi)
{
	BUG_ON(!test_bit(NAPI_STATE_SCHED, &napi->napi_state));
	BUG_ON(napi->gro_held != nullptr);
	list_del(&napi->poll_link);
	clear_bit(NAPI_STATE_SCHED, &napi->napi_state);
}

void napi_complete(napi_context* napi)
{
	// With this bit set nothing is flushed or unlinked, and the context stays scheduled.
	if (test_bit(NAPI_STATE_NPSVC, &napi->napi_state))
		return;
	// Has to come first, because __napi_complete stops the kernel if packets are still held.
	napi_gro_flush(napi);
	irq_save_guard g;
	__napi_complete(napi);
}

// Waits until it owns the SCHED bit itself and returns with it set, so the context stays
// unschedulable. The wait sleeps, so this is for process context only, and a second call without
// an enable in between would wait forever.
void napi_disable(napi_context* n)
{
	set_bit(NAPI_STATE_DISABLE, &n->napi_state);
	while (test_and_set_bit(NAPI_STATE_SCHED, &n->napi_state))
		msleep(1);
	clear_bit(NAPI_STATE_DISABLE, &n->napi_state);
}

// ---- Generic receive offload ---------------------------------------------

void napi_gro_flush(napi_context* napi)
{
	skbuff* skb = napi->gro_held;
	// The list is detached first, then reversed and delivered: held packets C, B, A go up as A, B,
	// C.
	napi->gro_held = nullptr;
	// Completed in the order they arrived: the list is newest first.
	skbuff* rev = nullptr;
	while (skb) {
		skbuff* next = skb->next;
		skb->next = rev;
		rev = skb;
		skb = next;
	}
	while (rev) {
		skbuff* next = rev->next;
		rev->next = nullptr;
		gro_complete_held(rev);
		rev = next;
	}
}

// Returns -1 if the caller must deliver the packet itself; otherwise the packet was held or merged
// and the result is cb->free, where nonzero means the buffer is no longer needed. The held
// packets' same_flow marks must be set beforehand, since the loop below only clears them.
int dev_gro_receive(napi_context* napi, skbuff* skb)
{
	if (!(skb->dev->features & NETIF_F_GRO))
		return -1;
	// Packets that are already merged or chained are passed on as they are.
	if (skb_shinfo(skb)->gso_size || skb_shinfo(skb)->frag_chain)
		return -1;
	ptype* found = nullptr;
	rcu_read_lock();
	list_for_each(pos, ptype_head(skb->protocol)) {
		ptype* pt = container_of(pos, &ptype::list_link);
		if (pt->protocol == skb->protocol && !pt->device && pt->gro_receive) {
			found = pt;
			break;
		}
	}
	rcu_read_unlock();
	if (!found)
		return -1;

	skb_reset_network_header(skb);
	skb->mac_len = static_cast<u16>(skb->network_header - skb->mac_header);
	gro_cb* cb = skb_gro_cb(skb);
	cb->same_flow = 0;
	cb->flush = 0;
	cb->free = 0;
	unsigned count = 0;
	for (skbuff* p = napi->gro_held; p; p = p->next) {
		count++;
		if (!skb_gro_cb(p)->same_flow)
			continue;
		// Packets of one flow must also have identical link-layer headers.
		if (p->mac_len != skb->mac_len || memcmp(p->mac_header, skb->mac_header, skb->mac_len))
			skb_gro_cb(p)->same_flow = 0;
	}
	skbuff** pp = found->gro_receive(&napi->gro_held, skb);
	// The protocol named a held packet that has to go up now. It is unlinked and delivered first,
	// which also makes room for the new one in the count.
	if (pp) {
		skbuff* nskb = *pp;
		*pp = nskb->next;
		nskb->next = nullptr;
		gro_complete_held(nskb);
		count--;
	}
	if (cb->same_flow)
		return cb->free;
	// The packet may not be held, or the list is full. Data goes back to the network header so
	// that the normal receive path sees the packet as it was before the protocol looked at it.
	if (cb->flush || count >= MAX_GRO_SKBS) {
		(void)skb_push(skb, static_cast<unsigned>(skb->data - skb->mac_header) - skb->mac_len);
		skb->data = skb->network_header;
		return -1;
	}
	// The packet becomes the first of a new flow and goes to the front of the list, which is why
	// the flush has to reverse the order.
	cb->count = 1;
	skb_shinfo(skb)->gso_size = static_cast<u16>(skb->len);
	skb->next = napi->gro_held;
	napi->gro_held = skb;
	return cb->free;
}

void napi_gro_mark_held(napi_context* napi, const skbuff* skb)
{
	// A hardware-stripped tag (none: 0) names the VLAN device the frame
	// belongs to: frames of different VLANs, or of a VLAN and the plain
	// device, are never one flow even with equal headers.
	auto vlan_of = [](const skbuff* b) { return b->vlan_tag ? (b->vlan_tag & VLAN_VID_MASK) | 0x10000u : 0u; };
	for (skbuff* p = napi->gro_held; p; p = p->next) {
		// The extra bit above the 16-bit tag separates a tag with VLAN 0 from no tag at all.
		// Priority bits are ignored: tags 0x2005 and 0x0005 both give 0x10005.
		skb_gro_cb(p)->same_flow = p->dev == skb->dev && vlan_of(p) == vlan_of(skb);
		skb_gro_cb(p)->flush = 0;
	}
}

// Consumes the buffer. A merged one whose contents were taken over is freed here, while a held one
// stays with the context until it is flushed.
int napi_gro_receive(napi_context* napi, skbuff* skb)
{
	napi_gro_mark_held(napi, skb);
	int ret = dev_gro_receive(napi, skb);
	if (ret < 0)
		return netif_receive_skb(skb);
	if (ret == 1)
		kfree_skb(skb);
	return 0;
}

// Keeps the emptied buffer as the spare for the next napi_gro_frags call, saving an allocation.
// The fragment count is reset without releasing any page.
void napi_reuse_skb(napi_context* napi, skbuff* skb)
{
	// The next frame in it must not inherit this one's VLAN.
	skb->vlan_tag = 0;
	skb_shinfo(skb)->frag_count = 0;
	skb->len = skb->data_len = 0;
	skb->data = skb->tail = skb->head;
	skb_reserve(skb, NET_IP_ALIGN);
	napi->reusable_skb = skb;
}

// Builds a packet from page fragments, using the spare buffer if there is one. Returns null if the
// allocation fails or the data is too short for an Ethernet header.
skbuff* napi_fraginfo_skb(napi_context* napi, napi_gro_fraginfo* info)
{
	skbuff* skb = napi->reusable_skb;
	if (!skb) {
		skb = __netdev_alloc_skb(napi->device, GRO_MAX_HEAD + NET_IP_ALIGN, GFP_ATOMIC);
		if (!skb)
			return nullptr;
		skb_reserve(skb, NET_IP_ALIGN);
	}
	// The spare changes hands here, so that a later free or delivery cannot leave the context
	// pointing at it.
	napi->reusable_skb = nullptr;
	// Checked before the loop, which would otherwise write past the fixed array of fragments.
	BUG_ON(info->nr_frags > MAX_SKB_FRAGS);
	skb_data_info* sh = skb_shinfo(skb);
	for (unsigned i = 0; i < info->nr_frags; i++)
		sh->frags[i] = info->frags[i];
	sh->frag_count = static_cast<u16>(info->nr_frags);
	skb->data_len += info->len;
	skb->len += info->len;
	skb->footprint += info->len;
	if (!pskb_may_pull(skb, ETH_HLEN)) {
		// Too short for a frame: freed with its fragments, whose page
		// references came with the call.
		kfree_skb(skb);
		return nullptr;
	}
	skb->protocol = eth_type_trans(skb, napi->device);
	skb->ip_summed = info->ip_summed;
	skb->csum = info->csum;
	return skb;
}

// Same course as napi_gro_receive, except that a buffer no longer needed becomes the context's
// spare instead of being freed.
int napi_gro_frags(napi_context* napi, napi_gro_fraginfo* info)
{
	skbuff* skb = napi_fraginfo_skb(napi, info);
	if (!skb)
		return NET_RX_DROP;
	napi_gro_mark_held(napi, skb);
	int ret = dev_gro_receive(napi, skb);
	if (ret < 0)
		return netif_receive_skb(skb);
	if (ret)
		napi_reuse_skb(napi, skb);
	return 0;
}

// ---- Start-up ------------------------------------------------------------

int dev_rx_init()
{
	INIT_LIST_HEAD(&ptype_all);
	for (auto& h : ptype_base)
		INIT_LIST_HEAD(&h);
	spin_lock_init(&ptype_lock);
	skb_queue_head_init(&input_pkt_queue);
	INIT_LIST_HEAD(&poll_list);
	// Clearing leaves the SCHED bit unset, so unlike a context from netif_napi_add the backlog can
	// be scheduled at once.
	memset(&backlog, 0, sizeof(backlog));
	INIT_LIST_HEAD(&backlog.poll_link);
	INIT_LIST_HEAD(&backlog.device_link);
	backlog.poll = backlog_poll;
	backlog.weight = weight_p;
	softirq_register_handler(NET_RX_SOFTIRQ, net_rx_softirq);
	return 0;
}

int dev_rx_proc_init(net_namespace* net)
{
	if (!proc_net_fops_create(net, "softnet_stat", 0444, &softnet_seq_fops))
		return -ENOMEM;
	if (!proc_net_fops_create(net, "ptype", 0444, &ptype_seq_fops)) {
		// Removes the first file again, so a failed call leaves nothing behind.
		proc_net_remove(net, "softnet_stat");
		return -ENOMEM;
	}
	return 0;
}

void dev_rx_proc_exit(net_namespace* net)
{
	proc_net_remove(net, "ptype");
	proc_net_remove(net, "softnet_stat");
}
