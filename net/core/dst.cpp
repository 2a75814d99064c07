// The destination cache core: allocation, references, deferred freeing
// through the garbage list, the collector work and the device listener.
#include <zuvex/net/dst.h>
#include <zuvex/net/neighbour.h>
#include <zuvex/net/etherdevice.h>
#include <zuvex/net/net_namespace.h>
#include <zuvex/net/netdevice.h>
#include <zuvex/bug.h>
#include <zuvex/kernel.h>
#include <zuvex/net/core.h>
#include <zuvex/interrupt.h>
#include <zuvex/jiffies.h>
#include <zuvex/mutex.h>
#include <zuvex/slab.h>
#include <zuvex/spinlock.h>
#include <zuvex/timer.h>
#include <zuvex/workqueue.h>

namespace {

constexpr unsigned long DST_GC_MIN = 100, DST_GC_INC = 500, DST_GC_MAX = 120000;

// Freed entries not yet looked at (soft interrupts off to touch it), and
// the freed entries still referenced, which only the collector (under its
// mutex) and the device listener touch.
dst* garbage_list;
dst* busy_list;
mutex gc_mutex = { { 1 }, {}, { &gc_mutex.wait_list, &gc_mutex.wait_list } };
unsigned long timer_inc = DST_GC_MAX;
unsigned long timer_expires = DST_GC_MIN;
unsigned gc_runs;
delayed_work gc_work;
bool gc_work_ready;

void gc_work_fn(work*);

void ensure_gc_work()
{
	if (!gc_work_ready) {
		INIT_DELAYED_WORK(&gc_work, gc_work_fn);
		gc_work_ready = true;
	}
}

void hh_release(hh_cache* hh)
{
	if (atomic_dec_and_test(&hh->hh_refcnt))
		kfree(hh);
}

// Puts an entry on the garbage list (soft interrupts already off).
void garbage_push(dst* d)
{
	if (!d->device || !(dev_flags(d->device) & IFF_UP)) {
		d->input = dst_discard;
		d->output = dst_discard;
	}
	d->obsolete = 2;
	d->next = garbage_list;
	garbage_list = d;
}

// Walks one list of freed entries: unreferenced ones are destroyed (and
// children that lose their last reference with them), referenced ones
// are kept on *kept.
void walk_freed(dst* list, dst** kept, unsigned* work_done, unsigned* delayed)
{
	while (list) {
		dst* d = list;
		list = d->next;
		for (;;) {
			if (atomic_read(&d->refcount)) {
				d->next = *kept;
				*kept = d;
				(*delayed)++;
				break;
			}
			(*work_done)++;
			dst* child = dst_destroy(d);
			if (!child || child->obsolete > 1)
				break;
			// A child left unhashed and still used: freed here and
			// looked at next.
			child->obsolete = 2;
			if (!child->device || !(dev_flags(child->device) & IFF_UP)) {
				child->input = dst_discard;
				child->output = dst_discard;
			}
			d = child;
		}
	}
}

void gc_work_fn(work*)
{
	mutex_guard g(&gc_mutex);
	unsigned work_done = 0, delayed = 0;
	dst* kept = nullptr;
	gc_runs++;
	walk_freed(busy_list, &kept, &work_done, &delayed);
	busy_list = nullptr;
	for (;;) {
		dst* fresh;
		{
			bh_guard bh;
			fresh = garbage_list;
			garbage_list = nullptr;
		}
		if (!fresh)
			break;
		walk_freed(fresh, &kept, &work_done, &delayed);
	}
	busy_list = kept;
	if (!busy_list) {
		timer_inc = DST_GC_MAX;
		return;
	}
	if (work_done <= delayed / 10) {
		timer_expires += timer_inc;
		if (timer_expires > DST_GC_MAX)
			timer_expires = DST_GC_MAX;
		timer_inc += DST_GC_INC;
	} else {
		timer_inc = DST_GC_INC;
		timer_expires = DST_GC_MIN;
	}
	unsigned long delay = timer_expires;
	if (delay > 4000)
		delay = round_jiffies_relative(delay);
	(void)schedule_delayed_work(&gc_work, delay);
}

int dst_dev_event(notifier*, unsigned long event, void* ptr)
{
	if (event != NETDEV_DOWN && event != NETDEV_UNREGISTER)
		return NOTIFIER_RESULT_DONE;
	auto* dev = static_cast<net_device*>(ptr);
	bool unregister = event == NETDEV_UNREGISTER;
	mutex_guard g(&gc_mutex);
	{
		bh_guard bh;
		dst** tail = &busy_list;
		while (*tail)
			tail = &(*tail)->next;
		*tail = garbage_list;
		garbage_list = nullptr;
	}
	net_device* lo = init_net.loopback_dev;
	for (dst* d = busy_list; d; d = d->next) {
		if (d->ops->ifdown)
			d->ops->ifdown(d, dev, unregister);
		if (d->device != dev)
			continue;
		if (!unregister) {
			d->input = dst_discard;
			d->output = dst_discard;
		} else if (lo && lo != dev) {
			// Moved to loopback so that the device's count can drop.
			netdev_ref_get(lo);
			d->device = lo;
			netdev_ref_put(dev);
			if (d->neighbour && d->neighbour->device == dev) {
				netdev_ref_get(lo);
				d->neighbour->device = lo;
				netdev_ref_put(dev);
			}
		}
	}
	return NOTIFIER_RESULT_DONE;
}

} // namespace

notifier dst_dev_notifier = { dst_dev_event, nullptr, 0 };

dst* dst_alloc(dst_family_ops* ops)
{
	if (ops->gc && static_cast<u32>(atomic_read(&ops->entries)) > ops->gc_thresh) {
		if (ops->gc(ops))
			return nullptr;
	}
	auto* d = static_cast<dst*>(kmem_cache_zalloc(ops->slab, GFP_ATOMIC));
	if (!d)
		return nullptr;
	atomic_set(&d->refcount, 0);
	d->ops = ops;
	d->last_use = jiffies;
	d->path = d;
	d->input = dst_discard;
	d->output = dst_discard;
	atomic_inc(&ops->entries);
	return d;
}

void __dst_free(dst* d)
{
	ensure_gc_work();
	bh_guard bh;
	garbage_push(d);
	if (timer_inc > DST_GC_INC) {
		timer_inc = DST_GC_INC;
		timer_expires = DST_GC_MIN;
		// Brought forward when already waiting; a queued run comes soon anyway.
		if (timer_pending(&gc_work.timer))
			(void)mod_timer(&gc_work.timer, jiffies + timer_expires);
		else
			(void)schedule_delayed_work(&gc_work, timer_expires);
	}
}

dst* dst_destroy(dst* d)
{
	for (;;) {
		dst* child = d->child;
		if (hh_cache* hh = d->cached_header) {
			d->cached_header = nullptr;
			hh_release(hh);
		}
		if (neighbour* n = d->neighbour) {
			d->neighbour = nullptr;
			neigh_release(n);
		}
		atomic_dec(&d->ops->entries);
		if (d->ops->destroy)
			d->ops->destroy(d);
		if (d->device)
			netdev_ref_put(d->device);
		kmem_cache_free(d->ops->slab, d);
		if (!child)
			return nullptr;
		bool last = atomic_dec_and_test(&child->refcount);
		if (!(child->dst_flags & DST_NOHASH))
			return nullptr;
		if (!last)
			return child;
		d = child;
	}
}

int dst_discard(skbuff* skb)
{
	kfree_skb(skb);
	return 0;
}

void dst_set_expires(dst* d, unsigned long timeout)
{
	unsigned long e = jiffies + timeout;
	if (e == 0)
		e = 1;
	if (d->expires == 0 || time_before(e, d->expires))
		d->expires = e;
}

void dst_confirm(dst* d)
{
	if (d && d->neighbour)
		d->neighbour->last_confirmed = jiffies;
}

void skb_dst_set(skbuff* skb, dst* d)
{
	dst_release(skb->dst);
	skb->dst = d;
}


dst_gc_state dst_gc_snapshot()
{
	dst_gc_state s = {};
	s.timer_inc = timer_inc;
	s.timer_expires = timer_expires;
	s.runs = gc_runs;
	if (gc_work_ready && timer_pending(&gc_work.timer))
		s.next_run = gc_work.timer.expires;
	for (dst* d = busy_list; d; d = d->next)
		s.busy_count++;
	bh_guard bh;
	for (dst* d = garbage_list; d; d = d->next)
		s.garbage_count++;
	return s;
}

void dst_gc_run_now()
{
	ensure_gc_work();
	(void)cancel_delayed_work_sync(&gc_work);
	gc_work_fn(&gc_work.w);
}

void dst_core_init()
{
	ensure_gc_work();
	if (register_netdevice_notifier(&dst_dev_notifier))
		panic("dst: cannot register the device listener\n");
}
