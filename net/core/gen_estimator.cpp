// The rate estimator: byte and packet counters sampled by one timer per
// interval class (250 ms to 8 s) into exponentially weighted averages,
// published as bytes and packets per second.  Entries are found by the
// address of the counters they watch (a tree) and run from their class's
// list.  Lists change with soft interrupts off, so a tick never walks a
// list being changed; a killed entry is cleared first and freed after a
// grace period.
#include <zuvex/net/gen_stats.h>
#include <zuvex/net/netlink.h>
#include <zuvex/net/rtnetlink.h>
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/interrupt.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>
#include <zuvex/timer.h>

namespace {

constexpr unsigned EST_CLASSES = 6;

struct gen_estimator {
	list_head list;                 // in its class's list
	gnet_stats_basic* bstats;       // none once killed
	gnet_stats_rate_est* rate_est;
	spinlock_t* stats_lock;
	int ewma_log;
	u64 last_bytes;
	s64 avbps;                      // bytes per second × 32
	u32 last_packets;
	s64 avpps;                      // packets per second × 1024
	rbtree_node node;
	rcu_head rcu;
};

struct gen_estimator_class {
	wheel_timer timer;
	list_head list;
	bool timer_ready;
};

gen_estimator_class elist[EST_CLASSES];
// Taken for writing when an entry is cleared, for reading by the tick.
rwlock_t est_lock;
rb_root est_root;

unsigned long class_period(unsigned idx) { return (HZ / 4) << idx; }

void est_timer(unsigned long arg) { gen_estimator_tick(static_cast<unsigned>(arg)); }

// Tree order: the watched counters' address, then the rate record's.
bool est_less(const gnet_stats_basic* b1, const gnet_stats_rate_est* r1, const gen_estimator* e)
{
	if (b1 != e->bstats)
		return reinterpret_cast<unsigned long>(b1) < reinterpret_cast<unsigned long>(e->bstats);
	return reinterpret_cast<unsigned long>(r1) < reinterpret_cast<unsigned long>(e->rate_est);
}

gen_estimator* node_est(rbtree_node* n) { return container_of(n, &gen_estimator::node); }

void est_insert(gen_estimator* est)
{
	rbtree_node** p = &est_root.rb_node;
	rbtree_node* parent = nullptr;
	while (*p) {
		parent = *p;
		p = est_less(est->bstats, est->rate_est, node_est(parent)) ? &parent->rb_left : &parent->rb_right;
	}
	rb_link_node(&est->node, parent, p);
	rb_insert_color(&est->node, &est_root);
}

gen_estimator* est_find(const gnet_stats_basic* bstats, const gnet_stats_rate_est* rate_est)
{
	rbtree_node* p = est_root.rb_node;
	while (p) {
		gen_estimator* e = node_est(p);
		if (e->bstats == bstats && e->rate_est == rate_est)
			return e;
		p = est_less(bstats, rate_est, e) ? p->rb_left : p->rb_right;
	}
	return nullptr;
}

void est_free_rcu(rcu_head* h) { kfree(container_of(h, &gen_estimator::rcu)); }

} // namespace

void gen_estimator_tick(unsigned idx)
{
	rcu_read_lock();
	for (gen_estimator* e : list_items(&elist[idx].list, &gen_estimator::list)) {
		spin_lock(e->stats_lock);
		read_lock(&est_lock);
		if (e->bstats) {
			u64 nbytes = e->bstats->bytes;
			u32 npackets = e->bstats->packets;
			s64 brate = static_cast<s64>((nbytes - e->last_bytes) << (7 - idx));
			e->last_bytes = nbytes;
			e->avbps += (brate - e->avbps) >> e->ewma_log;
			e->rate_est->bps = static_cast<u32>((e->avbps + 0xF) >> 5);
			s64 rate = static_cast<s64>(static_cast<u64>(npackets - e->last_packets) << (12 - idx));
			e->last_packets = npackets;
			e->avpps += (rate - e->avpps) >> e->ewma_log;
			e->rate_est->pps = static_cast<u32>((e->avpps + 0x1FF) >> 10);
		}
		read_unlock(&est_lock);
		spin_unlock(e->stats_lock);
	}
	if (!list_empty(&elist[idx].list))
		mod_timer(&elist[idx].timer, jiffies + class_period(idx));
	rcu_read_unlock();
}

int gen_new_estimator(gnet_stats_basic* bstats, gnet_stats_rate_est* rate_est, spinlock_t* stats_lock,
	const nlattr* opt)
{
	if (nla_len(opt) < static_cast<int>(sizeof(gnet_estimator)))
		return -EINVAL;
	auto* parm = static_cast<const gnet_estimator*>(nla_data(opt));
	if (parm->interval < -2 || parm->interval > 3)
		return -EINVAL;
	auto* est = kzalloc_obj<gen_estimator>(GFP_KERNEL);
	if (!est)
		return -ENOBUFS;
	unsigned idx = static_cast<unsigned>(parm->interval + 2);
	est->bstats = bstats;
	est->rate_est = rate_est;
	est->stats_lock = stats_lock;
	est->ewma_log = parm->ewma_log;
	est->last_bytes = bstats->bytes;
	est->avbps = static_cast<s64>(rate_est->bps) << 5;
	est->last_packets = bstats->packets;
	est->avpps = static_cast<s64>(rate_est->pps) << 10;
	bh_guard bh;
	gen_estimator_class* c = &elist[idx];
	if (!c->timer_ready) {
		INIT_LIST_HEAD(&c->list);
		setup_timer(&c->timer, est_timer, idx);
		c->timer_ready = true;
	}
	if (list_empty(&c->list))
		mod_timer(&c->timer, jiffies + class_period(idx));
	list_add_tail(&est->list, &c->list);
	est_insert(est);
	return 0;
}

void gen_kill_estimator(gnet_stats_basic* bstats, gnet_stats_rate_est* rate_est)
{
	bh_guard bh;
	while (gen_estimator* e = est_find(bstats, rate_est)) {
		rb_erase(&e->node, &est_root);
		write_lock(&est_lock);
		e->bstats = nullptr;
		write_unlock(&est_lock);
		list_head* head = e->list.next == e->list.prev ? e->list.next : nullptr;
		list_del(&e->list);
		// The last entry of its class: the class timer has nothing left to do.
		if (head && list_empty(head))
			for (auto& c : elist)
				if (&c.list == head)
					del_timer(&c.timer);
		call_rcu(&e->rcu, est_free_rcu);
	}
}

int gen_replace_estimator(gnet_stats_basic* bstats, gnet_stats_rate_est* rate_est, spinlock_t* stats_lock,
	const nlattr* opt)
{
	gen_kill_estimator(bstats, rate_est);
	return gen_new_estimator(bstats, rate_est, stats_lock, opt);
}

bool gen_estimator_active(const gnet_stats_basic* bstats, const gnet_stats_rate_est* rate_est)
{
	if (!rtnl_is_locked()) {
		printk(KERN_ERR "RTNL: assertion failed at %s (%d)\n", "net/core/gen_estimator", 313);
		dump_stack();
	}
	bh_guard bh;
	return est_find(bstats, rate_est) != nullptr;
}
