// The built-in queue disciplines, the loop that pulls buffers from a
// discipline towards the driver, the per-device discipline lifecycle
// (attach, activate, deactivate, shut down) and the transmit watchdog.
#include <zuvex/net/pkt_sched.h>
#include <zuvex/net/core.h>
#include <zuvex/net/netlink.h>
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/interrupt.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/printk.h>
#include <zuvex/rcupdate.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

bool dev_watchdog_reported;

namespace {

int noop_enqueue(skbuff* skb, qdisc*)
{
	kfree_skb(skb);
	return NET_XMIT_CN;
}

skbuff* noop_dequeue(qdisc*) { return nullptr; }

net_device_queue noop_netdev_queue = {
	.dev = nullptr,
	.qdisc_cur = &noop_qdisc,
	.state = 0,
	.xmit_lock = {},
	.xmit_lock_owner = -1,
	.qdisc_sleeping = &noop_qdisc,
	.qdisc_lock = {},
};

// pfifo_fast: three FIFO bands, band 0 served first.
skb_list* band2list(qdisc* q, int band) { return static_cast<skb_list*>(qdisc_priv(q)) + band; }

int pfifo_fast_enqueue(skbuff* skb, qdisc* q)
{
	skb_list* list = band2list(q, prio2band[skb->priority & 15]);
	if (skb_queue_len(list) >= qdisc_dev(q)->tx_queue_len) {
		q->drops++;
		kfree_skb(skb);
		return NET_XMIT_DROP;
	}
	__skb_queue_tail(list, skb);
	q->qlen++;
	q->backlog += skb->len;
	q->bytes += skb->len;
	q->packets++;
	return NET_XMIT_SUCCESS;
}

skbuff* pfifo_fast_dequeue(qdisc* q)
{
	for (unsigned band = 0; band < PFIFO_FAST_BANDS; band++) {
		skb_list* list = band2list(q, band);
		if (!skb_queue_empty(list)) {
			skbuff* skb = __skb_dequeue(list);
			q->qlen--;
			q->backlog -= skb->len;
			return skb;
		}
	}
	return nullptr;
}

skbuff* pfifo_fast_peek(qdisc* q)
{
	for (unsigned band = 0; band < PFIFO_FAST_BANDS; band++) {
		skb_list* list = band2list(q, band);
		if (!skb_queue_empty(list))
			return skb_peek(list);
	}
	return nullptr;
}

void pfifo_fast_reset(qdisc* q)
{
	for (unsigned band = 0; band < PFIFO_FAST_BANDS; band++)
		__skb_queue_purge(band2list(q, band));
	q->qlen = 0;
	q->backlog = 0;
}

int pfifo_fast_init(qdisc* q, void*)
{
	for (unsigned band = 0; band < PFIFO_FAST_BANDS; band++)
		skb_queue_head_init(band2list(q, band));
	return 0;
}

// The options attribute: band count then the priority map.
struct tc_prio_qopt {
	int bands;
	u8 priomap[16];
};
static_assert(sizeof(tc_prio_qopt) == 20);

int pfifo_fast_dump(qdisc*, skbuff* skb)
{
	tc_prio_qopt opt = { static_cast<int>(PFIFO_FAST_BANDS), {} };
	memcpy(opt.priomap, prio2band, sizeof(opt.priomap));
	if (skb_tailroom(skb) < nla_total_size(sizeof(opt)))
		return -1;
	auto* nla = reinterpret_cast<nlattr*>(skb_put(skb, nla_total_size(sizeof(opt))));
	nla->nla_type = 2;
	nla->nla_len = static_cast<u16>(nla_attr_size(sizeof(opt)));
	memset(reinterpret_cast<char*>(nla) + NLA_HDRLEN, 0, nla_total_size(sizeof(opt)) - NLA_HDRLEN);
	memcpy(reinterpret_cast<char*>(nla) + NLA_HDRLEN, &opt, sizeof(opt));
	return static_cast<int>(skb->len);
}

void qdisc_free(qdisc* q) { kfree(reinterpret_cast<char*>(q) - q->align_pad); }

qdisc* qdisc_new(net_device_queue* dev_queue, const qdisc_ops* ops)
{
	constexpr size_t align = 32;
	size_t size = ((sizeof(qdisc) + align - 1) & ~(align - 1)) + ops->priv_size + align - 1;
	char* p = static_cast<char*>(kzalloc(size, GFP_KERNEL));
	if (!p)
		return nullptr;
	auto* q = reinterpret_cast<qdisc*>((reinterpret_cast<unsigned long>(p) + align - 1) & ~(align - 1));
	q->align_pad = static_cast<int>(reinterpret_cast<char*>(q) - p);
	INIT_LIST_HEAD(&q->list);
	skb_queue_head_init(&q->queue);
	q->ops = ops;
	q->enqueue = ops->enqueue;
	q->dequeue = ops->dequeue;
	q->dev_queue = dev_queue;
	netdev_ref_get(dev_queue->dev);
	atomic_set(&q->refcount, 1);
	return q;
}

// Every queue record of the device: the transmit queues, then the receive
// record.
template <typename Fn>
void for_each_queue(net_device* dev, Fn fn)
{
	for (unsigned i = 0; i < dev->tx_queue_count; i++)
		fn(&dev->tx_queues[i]);
	fn(&dev->receive_queue);
}

void dev_watchdog_up(net_device* dev)
{
	if (!dev->ops->tx_timed_out)
		return;
	if (dev->watchdog_interval <= 0)
		dev->watchdog_interval = 5 * HZ;
	if (!mod_timer(&dev->tx_watchdog, round_jiffies(jiffies + dev->watchdog_interval)))
		netdev_ref_get(dev);
}

void freeze_queues(net_device* dev)
{
	for (unsigned i = 0; i < dev->tx_queue_count; i++) {
		spin_irqsave_guard g(&dev->tx_queues[i].xmit_lock);
		set_bit(__QUEUE_STATE_FROZEN, &dev->tx_queues[i].state);
	}
}

void unfreeze_queues(net_device* dev)
{
	for (unsigned i = 0; i < dev->tx_queue_count; i++) {
		net_device_queue* txq = &dev->tx_queues[i];
		clear_bit(__QUEUE_STATE_FROZEN, &txq->state);
		if (!netif_tx_queue_stopped(txq) && txq->qdisc_cur)
			__netif_schedule(txq->qdisc_cur);
	}
}

void dev_watchdog_down(net_device* dev)
{
	freeze_queues(dev);
	if (del_timer(&dev->tx_watchdog))
		netdev_ref_put(dev);
	unfreeze_queues(dev);
}

bool some_qdisc_busy(net_device* dev)
{
	for (unsigned i = 0; i < dev->tx_queue_count; i++) {
		qdisc* q = dev->tx_queues[i].qdisc_sleeping;
		if (q && (test_bit(__QDISC_STATE_RUNNING, &q->qdisc_state) || test_bit(__QDISC_STATE_SCHED, &q->qdisc_state)))
			return true;
	}
	return false;
}

} // namespace

const u8 prio2band[16] = { 1, 2, 2, 2, 1, 2, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1 };

const qdisc_ops noop_qdisc_ops = {
	.next = nullptr, .cl_ops = nullptr, .id = "noop", .priv_size = 0,
	.enqueue = noop_enqueue, .dequeue = noop_dequeue, .peek = noop_dequeue,
	.drop = nullptr, .init = nullptr, .reset = nullptr, .destroy = nullptr, .change = nullptr,
	.dump = nullptr, .dump_stats = nullptr, .owner = nullptr,
};

const qdisc_ops noqueue_qdisc_ops = {
	.next = nullptr, .cl_ops = nullptr, .id = "noqueue", .priv_size = 0,
	.enqueue = noop_enqueue, .dequeue = noop_dequeue, .peek = noop_dequeue,
	.drop = nullptr, .init = nullptr, .reset = nullptr, .destroy = nullptr, .change = nullptr,
	.dump = nullptr, .dump_stats = nullptr, .owner = nullptr,
};

const qdisc_ops pfifo_fast_ops = {
	.next = nullptr, .cl_ops = nullptr, .id = "pfifo_fast",
	.priv_size = static_cast<int>(PFIFO_FAST_BANDS * sizeof(skb_list)),
	.enqueue = pfifo_fast_enqueue, .dequeue = pfifo_fast_dequeue, .peek = pfifo_fast_peek,
	.drop = nullptr, .init = pfifo_fast_init, .reset = pfifo_fast_reset, .destroy = nullptr, .change = nullptr,
	.dump = pfifo_fast_dump, .dump_stats = nullptr, .owner = nullptr,
};

qdisc noop_qdisc = {
	.enqueue = noop_enqueue, .dequeue = noop_dequeue, .qdisc_flags = TCQ_F_BUILTIN, .align_pad = 0,
	.ops = &noop_qdisc_ops, .size_table = nullptr, .handle = 0, .parent = 0, .refcount = {}, .qdisc_state = 0,
	.requeued_skb = nullptr, .queue = {}, .dev_queue = &noop_netdev_queue, .next_sched = nullptr,
	.list = { &noop_qdisc.list, &noop_qdisc.list }, .bytes = 0, .packets = 0, .qlen = 0, .backlog = 0,
	.drops = 0, .requeues = 0, .overlimits = 0, .rate_bps = 0, .rate_pps = 0, .rcu_head = nullptr,
};

qdisc noqueue_qdisc = {
	.enqueue = nullptr, .dequeue = noop_dequeue, .qdisc_flags = TCQ_F_BUILTIN, .align_pad = 0,
	.ops = &noqueue_qdisc_ops, .size_table = nullptr, .handle = 0, .parent = 0, .refcount = {}, .qdisc_state = 0,
	.requeued_skb = nullptr, .queue = {}, .dev_queue = nullptr, .next_sched = nullptr,
	.list = { &noqueue_qdisc.list, &noqueue_qdisc.list }, .bytes = 0, .packets = 0, .qlen = 0, .backlog = 0,
	.drops = 0, .requeues = 0, .overlimits = 0, .rate_bps = 0, .rate_pps = 0, .rcu_head = nullptr,
};

qdisc* qdisc_create_dflt(net_device*, net_device_queue* dev_queue, const qdisc_ops* ops, u32 parentid)
{
	qdisc* q = qdisc_new(dev_queue, ops);
	if (!q)
		return nullptr;
	q->parent = parentid;
	if (ops->init && ops->init(q, nullptr) != 0) {
		qdisc_destroy(q);
		return nullptr;
	}
	return q;
}

void qdisc_reset(qdisc* q)
{
	if (q->ops->reset)
		q->ops->reset(q);
	kfree_skb(q->requeued_skb);
	q->requeued_skb = nullptr;
}

void qdisc_destroy(qdisc* q)
{
	if ((q->qdisc_flags & TCQ_F_BUILTIN) || !atomic_dec_and_test(&q->refcount))
		return;
	if (q->ops->reset)
		q->ops->reset(q);
	if (q->ops->destroy)
		q->ops->destroy(q);
	netdev_ref_put(qdisc_dev(q));
	kfree_skb(q->requeued_skb);
	qdisc_free(q);
}

// The transmit lock is taken only for drivers without their own locking,
// which the lock analysis cannot follow.
void qdisc_run_loop(qdisc* q) __no_lock_analysis
{
	unsigned long start = jiffies;
	net_device_queue* txq = q->dev_queue;
	net_device* dev = txq->dev;
	for (;;) {
		skbuff* skb = q->requeued_skb;
		if (skb) {
			net_device_queue* sq = &dev->tx_queues[skb->tx_queue];
			if (netif_tx_queue_stopped(sq) || netif_tx_queue_frozen(sq))
				break;
			q->requeued_skb = nullptr;
		} else {
			skb = q->dequeue(q);
			if (!skb)
				break;
		}
		net_device_queue* sq = &dev->tx_queues[skb->tx_queue < dev->tx_queue_count ? skb->tx_queue : 0];
		int ret = NETDEV_TX_BUSY;
		bool lockless = dev->features & NETIF_F_LLTX;
		bool owned_here = sq->xmit_lock_owner == 0;
		if (lockless || !owned_here) {
			if (!lockless) {
				spin_lock(&sq->xmit_lock);
				sq->xmit_lock_owner = 0;
			}
			if (!netif_tx_queue_stopped(sq) && !netif_tx_queue_frozen(sq))
				ret = dev_xmit_to_driver(skb, dev, sq);
			if (!lockless) {
				sq->xmit_lock_owner = -1;
				spin_unlock(&sq->xmit_lock);
			}
		} else {
			ret = NETDEV_TX_LOCKED;
		}
		if (ret == NETDEV_TX_OK) {
			if (q->qlen == 0 && !q->requeued_skb)
				break;
		} else {
			if (ret == NETDEV_TX_LOCKED && owned_here) {
				kfree_skb(skb);
				if (net_ratelimit())
					printk("<4>Dead loop on netdevice %s, fix it urgently!\n", dev->name);
				break;
			}
			if (ret == NETDEV_TX_LOCKED)
				netdev_rx_stat.cpu_collision++;
			else if (ret != NETDEV_TX_BUSY && net_ratelimit())
				printk("<4>BUG %s code %d qlen %d\n", dev->name, ret, q->qlen);
			q->requeued_skb = skb;
			q->requeues++;
			__netif_schedule(q);
			break;
		}
		if (netif_tx_queue_stopped(sq) || netif_tx_queue_frozen(sq))
			break;
		if (jiffies != start) {
			__netif_schedule(q);
			break;
		}
	}
	clear_bit(__QDISC_STATE_RUNNING, &q->qdisc_state);
}

// ---- Per-device lifecycle ------------------------------------------------

void dev_qdisc_init(net_device* dev)
{
	for_each_queue(dev, [](net_device_queue* q) {
		q->qdisc_cur = &noop_qdisc;
		q->qdisc_sleeping = &noop_qdisc;
	});
	setup_timer(&dev->tx_watchdog, dev_tx_watchdog, reinterpret_cast<unsigned long>(dev));
}

void dev_qdisc_activate(net_device* dev)
{
	bool all_noop = true;
	for (unsigned i = 0; i < dev->tx_queue_count; i++)
		if (dev->tx_queues[i].qdisc_sleeping != &noop_qdisc)
			all_noop = false;
	if (all_noop) {
		for (unsigned i = 0; i < dev->tx_queue_count; i++) {
			net_device_queue* txq = &dev->tx_queues[i];
			if (dev->tx_queue_len) {
				qdisc* q = qdisc_create_dflt(dev, txq, &pfifo_fast_ops, TC_H_ROOT);
				if (!q) {
					printk("<6>%s: activation failed\n", dev->name);
					return;
				}
				txq->qdisc_sleeping = q;
			} else {
				txq->qdisc_sleeping = &noqueue_qdisc;
			}
		}
	}
	if (!netif_carrier_ok(dev))
		return;
	bool need_watchdog = false;
	for_each_queue(dev, [&](net_device_queue* q) {
		qdisc* s = q->qdisc_sleeping;
		spin_irqsave_guard g(&q->qdisc_lock);
		if (s != &noqueue_qdisc && q != &dev->receive_queue)
			need_watchdog = true;
		q->qdisc_cur = s;
		if (!(s->qdisc_flags & TCQ_F_BUILTIN))
			clear_bit(__QDISC_STATE_DEACTIVATED, &s->qdisc_state);
	});
	if (need_watchdog) {
		dev->last_tx_jiffies = jiffies;
		dev_watchdog_up(dev);
	}
}

void dev_qdisc_deactivate(net_device* dev)
{
	for_each_queue(dev, [](net_device_queue* q) {
		qdisc* old;
		{
			bh_guard bh;
			spin_irqsave_guard g(&q->qdisc_lock);
			old = q->qdisc_cur;
			if (old && !(old->qdisc_flags & TCQ_F_BUILTIN))
				set_bit(__QDISC_STATE_DEACTIVATED, &old->qdisc_state);
			q->qdisc_cur = &noop_qdisc;
		}
		if (old) {
			bh_guard bh;
			qdisc_reset(old);
		}
	});
	dev_watchdog_down(dev);
	synchronize_rcu();
	while (some_qdisc_busy(dev))
		yield();
}

void dev_qdisc_shutdown(net_device* dev)
{
	for_each_queue(dev, [](net_device_queue* q) {
		qdisc* old = q->qdisc_sleeping;
		q->qdisc_cur = &noop_qdisc;
		q->qdisc_sleeping = &noop_qdisc;
		if (old)
			qdisc_destroy(old);
	});
	WARN_ON(timer_pending(&dev->tx_watchdog));
}

// ---- The transmit watchdog -----------------------------------------------

void dev_tx_watchdog_arm(net_device* dev) { dev_watchdog_up(dev); }

void dev_tx_watchdog(unsigned long data)
{
	auto* dev = reinterpret_cast<net_device*>(data);
	freeze_queues(dev);
	bool have_queue = false;
	for (unsigned i = 0; i < dev->tx_queue_count; i++)
		if (dev->tx_queues[i].qdisc_cur != &noop_qdisc)
			have_queue = true;
	if (have_queue && netif_device_present(dev) && netif_running(dev) && netif_carrier_ok(dev)) {
		bool stopped = false;
		for (unsigned i = 0; i < dev->tx_queue_count; i++)
			if (netif_tx_queue_stopped(&dev->tx_queues[i]))
				stopped = true;
		if (stopped && time_after(jiffies, dev->last_tx_jiffies + dev->watchdog_interval)) {
			if (!dev_watchdog_reported) {
				dev_watchdog_reported = true;
				char drv[32];
				netdev_driver_name_of(dev, drv, sizeof(drv));
				WARN(1, "<6>NETDEV WATCHDOG: %s (%s): transmit timed out\n", dev->name, drv);
			}
			dev->ops->tx_timed_out(dev);
		}
		dev_watchdog_up(dev);
	}
	unfreeze_queues(dev);
	netdev_ref_put(dev);
}
