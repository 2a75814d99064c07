// The fair class: entities run in order of virtual run time, which
// advances with real run time divided by the entity's weight.
#include "sched_internal.h"
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/slab.h>

unsigned int sysctl_sched_latency = 1000000;
unsigned int sysctl_sched_min_granularity = 200000;
unsigned int sysctl_sched_wakeup_granularity = 5000000;
constexpr unsigned SCHED_NR_LATENCY = 5;

void sched_clamp_granularity()
{
	constexpr unsigned limit = 200000000;
	if (sysctl_sched_latency > limit)
		sysctl_sched_latency = limit;
	if (sysctl_sched_min_granularity > limit)
		sysctl_sched_min_granularity = limit;
}

u64 sched_scale_by_weight(unsigned long delta, unsigned long weight, load_weight* lw)
{
	if (!lw->inverse_weight)
		lw->inverse_weight = 1 + (0xFFFFFFFFul - lw->weight / 2) / (lw->weight + 1);
	u64 t = static_cast<u64>(delta) * weight;
	if (t > 0xFFFFFFFFull)
		t = (((t + (1u << 15)) >> 16) * lw->inverse_weight + (1u << 15)) >> 16;
	else
		t = (t * lw->inverse_weight + (1ull << 31)) >> 32;
	return t > 0x7FFFFFFFull ? 0x7FFFFFFFull : t;
}

namespace {

inline fair_entity* entity_of(rbtree_node* n) { return container_of(n, &fair_entity::tree_node); }
inline task_struct* task_of(fair_entity* e) { return container_of(e, &task_struct::fair); }
inline bool entity_is_task(const fair_entity* e) { return !e->own_queue; }
inline s64 vdiff(u64 a, u64 b) { return static_cast<s64>(a - b); }

u64 virtual_time(u64 d, fair_entity* e)
{
	if (e->load.weight == WEIGHT_NICE_0)
		return d;
	return sched_scale_by_weight(static_cast<unsigned long>(d), WEIGHT_NICE_0, &e->load);
}

// The same for a 32-bit run-time delta: the scaling caps its result at
// 0x7FFFFFFF, so it fits 32 bits.
[[gnu::always_inline]] inline u32 virtual_time32(u32 d, fair_entity* e)
{
	if (e->load.weight == WEIGHT_NICE_0)
		return d;
	return static_cast<u32>(sched_scale_by_weight(d, WEIGHT_NICE_0, &e->load));
}

// Inlined into the run-time update, which every switch runs twice.
// The minimum rises to v unless v is before it; a v equal to it leaves
// it as it is either way.
[[gnu::always_inline]] inline void update_min_virtual(fair_queue* q)
{
	fair_entity* c = q->current_entity;
	const u64* v = &q->min_virtual;
	if (c)
		v = &c->virtual_runtime;
	if (q->leftmost) {
		const u64* lv = &entity_of(q->leftmost)->virtual_runtime;
		if (!c || sched_before(*lv, *v))
			v = lv;
	}
	if (!sched_before(*v, q->min_virtual))
		q->min_virtual = *v;
}

// The same with c, the queue's current entity, known to be there (the
// run-time update has just advanced it).
[[gnu::always_inline]] inline void update_min_virtual_running(fair_queue* q, fair_entity* c)
{
	const u64* v = &c->virtual_runtime;
	if (q->leftmost) {
		const u64* lv = &entity_of(q->leftmost)->virtual_runtime;
		if (sched_before(*lv, *v))
			v = lv;
	}
	if (!sched_before(*v, q->min_virtual))
		q->min_virtual = *v;
}

// Inlined: every queue operation and switch starts with it.  True when
// the current entity ran and the queue minimum was brought up to it.
[[gnu::always_inline]] inline bool update_curr(fair_queue* q)
{
	fair_entity* c = q->current_entity;
	if (!c)
		return false;
	const u64& now = q->rq->clock_ns;
	u32 d = sched_words(now).lo - sched_words(c->run_start).lo;
	if (!d)
		return false;
	sched_add_u32(c->sum_exec, d);
	sched_add_u32(c->virtual_runtime, virtual_time32(d, c));
	update_min_virtual_running(q, c);
	c->run_start = now;
	return true;
}

s64 entity_key(fair_queue* q, fair_entity* e) { return vdiff(e->virtual_runtime, q->min_virtual); }

// The walk and rebalancing of an insertion into a tree that has nodes.
void tree_insert_walk(fair_queue* q, fair_entity* e)
{
	rbtree_node** link = &q->timeline.rb_node;
	rbtree_node* parent = nullptr;
	s64 key = entity_key(q, e);
	bool leftmost = true;
	while (*link) {
		parent = *link;
		if (key < entity_key(q, entity_of(parent))) {
			link = &parent->rb_left;
		} else {
			link = &parent->rb_right;
			leftmost = false;
		}
	}
	if (leftmost)
		q->leftmost = &e->tree_node;
	rb_link_node(&e->tree_node, parent, link);
	rb_insert_color(&e->tree_node, &q->timeline);
}

// In line: into an empty tree (a lone runnable task put back at every
// switch, a task woken while the other one runs) the node becomes the
// black root and the leftmost, as the general insertion and its
// rebalancing would leave it.
[[gnu::always_inline]] inline void tree_insert(fair_queue* q, fair_entity* e)
{
	if (!q->timeline.rb_node) {
		e->tree_node.rb_parent_color = RB_BLACK;
		e->tree_node.rb_left = e->tree_node.rb_right = nullptr;
		q->timeline.rb_node = &e->tree_node;
		q->leftmost = &e->tree_node;
		return;
	}
	tree_insert_walk(q, e);
}

// The removal of a node that is not the tree's only one.
void tree_remove_walk(fair_queue* q, fair_entity* e)
{
	rbtree_node* n = &e->tree_node;
	if (q->leftmost == n) {
		// The leftmost node has no left child: its successor is the
		// first of its right subtree, else its parent (it is a left
		// child, or the root).
		rbtree_node* next = n->rb_right;
		if (next) {
			while (next->rb_left)
				next = next->rb_left;
		} else {
			next = rb_parent(n);
		}
		q->leftmost = next;
	}
	rb_erase(n, &q->timeline);
}

// In line: the only node leaves and the tree becomes empty (the pick of
// one of two runnable tasks while the other sleeps).
[[gnu::always_inline]] inline void tree_remove(fair_queue* q, fair_entity* e)
{
	rbtree_node* n = &e->tree_node;
	if (q->timeline.rb_node == n && !n->rb_left && !n->rb_right) {
		q->timeline.rb_node = nullptr;
		q->leftmost = nullptr;
		return;
	}
	tree_remove_walk(q, e);
}

// The chosen entity e leaves the tree and prev enters it.  When e is the
// only node (two runnable tasks taking turns) prev takes its place as the
// black root and the leftmost, which is what the removal and the insertion
// into the emptied tree leave.
[[gnu::always_inline]] inline void tree_replace_or_swap(fair_queue* q, fair_entity* e, fair_entity* prev)
{
	rbtree_node* n = &e->tree_node;
	if (q->timeline.rb_node == n && !n->rb_left && !n->rb_right) {
		prev->tree_node.rb_parent_color = RB_BLACK;
		prev->tree_node.rb_left = prev->tree_node.rb_right = nullptr;
		q->timeline.rb_node = &prev->tree_node;
		q->leftmost = &prev->tree_node;
		return;
	}
	// e was not the only node, so the tree keeps one for prev's walk.
	tree_remove_walk(q, e);
	tree_insert_walk(q, prev);
}

[[gnu::always_inline]] inline void place_entity(fair_queue* q, fair_entity* e, bool initial)
{
	u64 v = q->min_virtual;
	if (initial) {
		v += virtual_time(fair_slice_for(q, e), e);
		e->virtual_runtime = v;
		return;
	}
	u32 thresh = sysctl_sched_latency;
	if (!(entity_is_task(e) && task_of(e)->policy == SCHED_IDLE))
		thresh = virtual_time32(thresh, e);
	v -= thresh;
	// Never moved back (an equal value leaves it as it is).
	if (vdiff(v, e->virtual_runtime) >= 0)
		e->virtual_runtime = v;
}

[[gnu::always_inline]] inline void clear_buddies_of(fair_entity* e)
{
	fair_queue* q = e->queue;
	if (q->last_buddy == e)
		q->last_buddy = nullptr;
	if (q->next_buddy == e)
		q->next_buddy = nullptr;
}

void clear_group_buddies(fair_entity* e)
{
	for (; e; e = e->parent)
		clear_buddies_of(e);
}

// e and every group entity above it (e is never null).  In line: a
// task of the root queue is one level.
[[gnu::always_inline]] inline void clear_buddies(fair_entity* e)
{
	clear_buddies_of(e);
	if (e->parent) [[unlikely]]
		clear_group_buddies(e->parent);
}

[[gnu::always_inline]] inline void enqueue_entity(fair_queue* q, fair_entity* e, int wakeup)
{
	update_curr(q);
	q->load.weight += e->load.weight;
	q->load.inverse_weight = 0;
	if (!e->parent) {
		q->rq->load.weight += e->load.weight;
		q->rq->load.inverse_weight = 0;
	}
	if (entity_is_task(e))
		list_add(&e->task_link, &q->tasks);
	q->running_count++;
	e->on_queue = 1;
	if (wakeup)
		place_entity(q, e, false);
	if (e != q->current_entity)
		tree_insert(q, e);
}

[[gnu::always_inline]] inline void dequeue_entity(fair_queue* q, fair_entity* e)
{
	bool updated = update_curr(q);
	clear_buddies(e);
	bool running = e == q->current_entity;
	if (!running)
		tree_remove(q, e);
	q->load.weight -= e->load.weight;
	q->load.inverse_weight = 0;
	if (!e->parent) {
		q->rq->load.weight -= e->load.weight;
		q->rq->load.inverse_weight = 0;
	}
	if (entity_is_task(e))
		list_del_init(&e->task_link);
	q->running_count--;
	e->on_queue = 0;
	// The minimum follows the current entity and the leftmost: the
	// current one leaving changes neither, so the update above, when it
	// ran, already took this one's result.
	if (!running || !updated)
		update_min_virtual(q);
}

// Whether e should preempt curr: the wake-up test's 1 (it gives -1 when
// e is not behind curr, 0 when it is no more than the granularity behind).
// Every caller asks only for 1, and the granularity is never negative,
// so the test is the difference against it alone.  In line: each
// wake-up and each pick with a buddy runs it.
[[gnu::always_inline]] inline bool fair_wakeup_preempts(fair_entity* curr, fair_entity* e)
{
	s64 diff = vdiff(curr->virtual_runtime, e->virtual_runtime);
	u32 gran = sysctl_sched_wakeup_granularity;
	if (curr->load.weight > WEIGHT_NICE_0)
		gran = virtual_time32(gran, curr);
	return diff > static_cast<s64>(gran);
}

void set_next_entity(fair_queue* q, fair_entity* e)
{
	if (e->on_queue)
		tree_remove(q, e);
	e->run_start = q->rq->clock_ns;
	q->current_entity = e;
	e->prev_sum_exec = e->sum_exec;
}

// Group levels above a task are queued as waking entities.  In line in
// the class's add_task and in the fair wake-up below.
[[gnu::always_inline]] inline void fair_enqueue_task(task_struct* p, int wakeup)
{
	// A task of the root queue: one level.
	if (likely(!p->fair.parent)) {
		if (!p->fair.on_queue)
			enqueue_entity(p->fair.queue, &p->fair, wakeup);
		return;
	}
	for (fair_entity* e = &p->fair; e && !e->on_queue; e = e->parent) {
		enqueue_entity(e->queue, e, wakeup);
		wakeup = 1;
	}
}

void fair_add_task(run_queue*, task_struct* p, int wakeup)
{
	fair_enqueue_task(p, wakeup);
}

// A group entity stays queued while its queue has other members.  In
// line in the class's remove_task and in the fair sleep below.
[[gnu::always_inline]] inline void fair_dequeue_task(task_struct* p)
{
	if (!p->fair.on_queue)
		return;
	if (likely(!p->fair.parent)) {
		dequeue_entity(p->fair.queue, &p->fair);
		return;
	}
	for (fair_entity* e = &p->fair; e; e = e->parent) {
		fair_queue* q = e->queue;
		dequeue_entity(q, e);
		if (q->load.weight)
			break;
	}
}

void fair_remove_task(run_queue*, task_struct* p, int)
{
	fair_dequeue_task(p);
}

int entity_depth(fair_entity* e)
{
	int d = 0;
	for (; e; e = e->parent)
		d++;
	return d;
}

[[gnu::always_inline]] inline void fair_yield(run_queue* rq)
{
	task_struct* p = rq->current_task;
	fair_entity* e = &p->fair;
	fair_queue* q = e->queue;
	if (q->running_count == 1)
		return;
	clear_buddies(e);
	// The clock and run-time update this mode asks for is the one of the
	// put back in the schedule that every yield runs next: one clock read
	// charges prev up to the switch, where two would add the stretch
	// between them in two parts.
	if (!sched_compat_yield && p->policy != SCHED_BATCH)
		return;
	rbtree_node* last = rb_last(&q->timeline);
	if (last && vdiff(entity_of(last)->virtual_runtime, e->virtual_runtime) >= 0)
		e->virtual_runtime = entity_of(last)->virtual_runtime + 1;
}

// The wake-up preemption test of a fair current task.  In line in the
// class's preempt_check and in the fair wake-up below, which has just
// brought the woken task's queue up to the clock: that queue's update is
// then a no-op, and so is skipped when it is the current task's queue.
template <bool QueueUpdated>
[[gnu::always_inline]] inline void fair_preempt_test(run_queue* rq, task_struct* p, fair_queue* updated)
{
	task_struct* curr = rq->current_task;
	if (!QueueUpdated || curr->fair.queue != updated)
		update_curr(curr->fair.queue);
	if (rt_prio(p->priority)) {
		resched_task(curr);
		return;
	}
	if (p->class_ops != &fair_sched_class || p == curr)
		return;
	if (curr->fair.on_queue && curr != rq->idle_task && curr->policy != SCHED_IDLE)
		for (fair_entity* e = &curr->fair; e; e = e->parent)
			e->queue->last_buddy = e;
	if (p->policy != SCHED_IDLE)
		for (fair_entity* e = &p->fair; e; e = e->parent)
			e->queue->next_buddy = e;
	if (test_tsk_need_resched(curr) || p->policy != SCHED_NORMAL)
		return;
	if (curr->policy == SCHED_IDLE) {
		resched_task(curr);
		return;
	}
	fair_entity* se = &curr->fair;
	fair_entity* pse = &p->fair;
	// Two tasks of the root queue: nothing to walk.
	if (!se->parent && !pse->parent) {
		if (fair_wakeup_preempts(se, pse))
			resched_task(curr);
		return;
	}
	// Compare the two where they share a queue.
	int sd = entity_depth(se), pd = entity_depth(pse);
	for (; sd > pd; sd--)
		se = se->parent;
	for (; pd > sd; pd--)
		pse = pse->parent;
	while (se->queue != pse->queue) {
		se = se->parent;
		pse = pse->parent;
	}
	for (; se && pse; se = se->parent, pse = pse->parent) {
		if (fair_wakeup_preempts(se, pse)) {
			resched_task(curr);
			return;
		}
	}
}

void fair_preempt_check(run_queue* rq, task_struct* p, int)
{
	fair_preempt_test<false>(rq, p, nullptr);
}

// The entity to run from q given the leftmost one: a buddy unless the
// leftmost is too far ahead of it; the buddy pointers to it are cleared.
// A buddy that is the leftmost itself is taken without the test, which
// cannot find it ahead of itself (the woken one of two tasks taking
// turns is the tree's only entity and the next buddy).
[[gnu::always_inline]] inline fair_entity* choose_entity(fair_queue* q, fair_entity* e)
{
	if (fair_entity* next = q->next_buddy; next && (next == e || !fair_wakeup_preempts(next, e)))
		e = next;
	else if (fair_entity* last = q->last_buddy; last && (last == e || !fair_wakeup_preempts(last, e)))
		e = last;
	if (q->next_buddy == e)
		q->next_buddy = nullptr;
	if (q->last_buddy == e)
		q->last_buddy = nullptr;
	return e;
}

fair_entity* pick_entity(fair_queue* q)
{
	fair_entity* e = choose_entity(q, entity_of(q->leftmost));
	set_next_entity(q, e);
	return e;
}

// Descends from the root queue through the picked group entities.
task_struct* fair_choose_next(run_queue* rq)
{
	fair_queue* q = &rq->fair;
	if (!q->running_count || !q->leftmost)
		return nullptr;
	fair_entity* e;
	do {
		e = pick_entity(q);
		q = e->own_queue;
	} while (q);
	return task_of(e);
}

void fair_put_back_prev(run_queue*, task_struct* p)
{
	for (fair_entity* e = &p->fair; e; e = e->parent) {
		fair_queue* q = e->queue;
		if (e->on_queue) {
			update_curr(q);
			tree_insert(q, e);
		}
		q->current_entity = nullptr;
	}
	cpuacct_settle(p);
}

} // namespace

// The put back of prev and the pick that follows it, for a task of the
// root queue: the same update, choice and tree as the two steps in one
// call.  A prev that stays queued (a yield, a preemption) is not inserted
// only to be taken out again: it is the leftmost after its insertion when its key is
// below the tree's leftmost one (equal keys go after); when another
// entity is chosen it leaves the tree before prev enters it, which keeps
// the order of every key (and of equal keys) the two steps give.  In line
// in schedule's and yield's entries below.
namespace {

[[gnu::always_inline]] inline task_struct* put_back_and_choose(run_queue* rq, task_struct* prev)
{
	fair_entity* pe = &prev->fair;
	fair_queue* q = pe->queue;
	if (pe->parent || q->current_entity != pe) [[unlikely]] {
		fair_put_back_prev(rq, prev);
		return fair_choose_next(rq);
	}
	const u64& now = rq->clock_ns;
	fair_entity* e;
	if (!pe->on_queue) {
		// prev left the queue (it sleeps or exits): its put back only
		// ends its run, as fair_put_back_prev does for an entity off the
		// queue, and the pick is fair_choose_next's.
		q->current_entity = nullptr;
		cpuacct_settle(prev);
		if (!q->running_count || !q->leftmost)
			return nullptr;
		e = choose_entity(q, entity_of(q->leftmost));
		if (e->on_queue)
			tree_remove(q, e);
		q->current_entity = e;
	} else if (!q->leftmost) {
		// prev is the queue's only entity and stays.
		fair_lone_stays(rq, prev);
		return prev;
	} else {
		// update_curr for prev, the current entity, in place: the
		// minimum rises to the earlier of prev and the leftmost.
		fair_entity* l = entity_of(q->leftmost);
		if (u32 d = sched_words(now).lo - sched_words(pe->run_start).lo) {
			sched_add_u32(pe->sum_exec, d);
			sched_add_u32(pe->virtual_runtime, virtual_time32(d, pe));
			const u64* v = &pe->virtual_runtime;
			if (sched_before(l->virtual_runtime, *v))
				v = &l->virtual_runtime;
			if (!sched_before(*v, q->min_virtual))
				q->min_virtual = *v;
			pe->run_start = now;
		}
		cpuacct_settle(prev);
		// prev runs on while its key is below the leftmost's (equal keys
		// go after the queued one).
		e = sched_key_below(pe->virtual_runtime, l->virtual_runtime, q->min_virtual) ? pe : l;
		e = choose_entity(q, e);
		if (e != pe) {
			tree_replace_or_swap(q, e, pe);
			q->current_entity = e;
		}
	}
	e->run_start = now;
	e->prev_sum_exec = e->sum_exec;
	// A group entity: its own queue's pick, as fair_choose_next descends.
	while ((q = e->own_queue))
		e = pick_entity(q);
	return task_of(e);
}

} // namespace

[[gnu::regparm(2)]] task_struct* fair_put_back_and_choose(run_queue* rq, task_struct* prev)
{
	return put_back_and_choose(rq, prev);
}

// A fair task woken while a fair task runs: the class's add_task (a
// wake-up's) and the current class's preempt_check in one call, in the
// wake-up's order.
[[gnu::regparm(2)]] void fair_wake_and_test(run_queue* rq, task_struct* p)
{
	fair_entity* pe = &p->fair;
	task_struct* curr = rq->current_task;
	if (!pe->parent && !pe->on_queue && !curr->fair.parent) [[likely]] {
		// Both are tasks of the root queue: the enqueue of a waking
		// entity and the preemption test of two root entities, whose
		// one queue the enqueue has just brought up to the clock, with
		// the buddies a store each (the caller has seen p's class).
		fair_queue* q = pe->queue;
		update_curr(q);
		q->load.weight += pe->load.weight;
		q->load.inverse_weight = 0;
		rq->load.weight += pe->load.weight;
		rq->load.inverse_weight = 0;
		list_add(&pe->task_link, &q->tasks);
		q->running_count++;
		pe->on_queue = 1;
		place_entity(q, pe, false);
		if (pe != q->current_entity)
			tree_insert(q, pe);
		if (rt_prio(p->priority)) [[unlikely]] {
			resched_task(curr);
			return;
		}
		if (p == curr) [[unlikely]]
			return;
		if (curr->fair.on_queue && curr != rq->idle_task && curr->policy != SCHED_IDLE)
			q->last_buddy = &curr->fair;
		if (p->policy != SCHED_IDLE)
			q->next_buddy = pe;
		if (test_tsk_need_resched(curr) || p->policy != SCHED_NORMAL)
			return;
		if (curr->policy == SCHED_IDLE || fair_wakeup_preempts(&curr->fair, pe))
			resched_task(curr);
		return;
	}
	fair_queue* updated = p->fair.on_queue ? nullptr : p->fair.queue;
	fair_enqueue_task(p, 1);
	fair_preempt_test<true>(rq, p, updated);
}

// A fair prev that goes to sleep: the class's remove_task, the core's
// off-queue marks, and then, when every runnable task left is on the root
// fair queue, the fused put back and pick; otherwise the class's put back
// alone.  Null: the caller walks the classes, as after either step.
[[gnu::regparm(2)]] task_struct* fair_sleep_and_choose(run_queue* rq, task_struct* prev)
{
	fair_entity* pe = &prev->fair;
	fair_queue* q = pe->queue;
	if (!pe->parent && pe->on_queue && q->current_entity == pe) [[likely]] {
		// prev, a task of the root queue, runs from it: the dequeue of the
		// running entity (its run-time update, the minimum brought up to
		// it and the leftmost once, its buddies cleared, no tree to leave)
		// and, when every runnable task is on that queue, the put back of
		// an entity off the queue and the pick, without the tests the
		// general steps make again of what is known here.
		const u64& now = rq->clock_ns;
		if (u32 d = sched_words(now).lo - sched_words(pe->run_start).lo) {
			sched_add_u32(pe->sum_exec, d);
			sched_add_u32(pe->virtual_runtime, virtual_time32(d, pe));
			pe->run_start = now;
		}
		update_min_virtual_running(q, pe);
		clear_buddies_of(pe);
		q->load.weight -= pe->load.weight;
		q->load.inverse_weight = 0;
		rq->load.weight -= pe->load.weight;
		rq->load.inverse_weight = 0;
		list_del_init(&pe->task_link);
		q->running_count--;
		pe->on_queue = 0;
		prev->on_rq = 0;
		rq->running_count--;
		q->current_entity = nullptr;
		cpuacct_settle(prev);
		if (rq->running_count != q->running_count || !q->leftmost) [[unlikely]]
			return nullptr;
		fair_entity* e = choose_entity(q, entity_of(q->leftmost));
		if (e->on_queue)
			tree_remove(q, e);
		q->current_entity = e;
		e->run_start = now;
		e->prev_sum_exec = e->sum_exec;
		while ((q = e->own_queue))
			e = pick_entity(q);
		return task_of(e);
	}
	fair_dequeue_task(prev);
	prev->on_rq = 0;
	rq->running_count--;
	if (rq->running_count == rq->fair.running_count) [[likely]]
		return put_back_and_choose(rq, prev);
	fair_put_back_prev(rq, prev);
	return nullptr;
}

// The yield's class step and the fused put back and pick: fair_yield and
// then fair_put_back_and_choose, in one call from the yield.
[[gnu::regparm(2)]] task_struct* fair_yield_and_choose(run_queue* rq, task_struct* prev)
{
	fair_yield(rq);
	return put_back_and_choose(rq, prev);
}

namespace {

void fair_mark_current(run_queue* rq)
{
	for (fair_entity* e = &rq->current_task->fair; e; e = e->parent)
		set_next_entity(e->queue, e);
}

void fair_on_tick(run_queue*, task_struct* p, int queued)
{
	update_curr(p->fair.queue);
	cpuacct_settle(p);
	for (fair_entity* e = &p->fair; e; e = e->parent) {
		fair_queue* q = e->queue;
		update_curr(q);
		if (queued) {
			resched_task(p);
			continue;
		}
		if (q->running_count > 1) {
			u32 used = static_cast<u32>(e->sum_exec - e->prev_sum_exec);
			if (used > fair_slice_for(q, e)) {
				resched_task(p);
				clear_buddies(e);
			}
		}
	}
}

void fair_on_fork_new(run_queue* rq, task_struct* p)
{
	fair_queue* q = p->fair.queue;
	fair_entity* c = q->current_entity;
	update_curr(q);
	place_entity(q, &p->fair, true);
	if (c && c->virtual_runtime < p->fair.virtual_runtime) {
		u64 t = c->virtual_runtime;
		c->virtual_runtime = p->fair.virtual_runtime;
		p->fair.virtual_runtime = t;
		resched_task(rq->current_task);
	}
	fair_add_task(rq, p, 0);
}

void fair_on_enter_class(run_queue* rq, task_struct* p, int running)
{
	if (running)
		resched_task(rq->current_task);
	else
		rq->current_task->class_ops->preempt_check(rq, p, 0);
}

void fair_on_prio_change(run_queue* rq, task_struct* p, int oldprio, int running)
{
	if (running) {
		if (p->priority > oldprio)
			resched_task(rq->current_task);
	} else {
		rq->current_task->class_ops->preempt_check(rq, p, 0);
	}
}

void fair_on_group_move(run_queue*, task_struct* p)
{
	update_curr(p->fair.queue);
	place_entity(p->fair.queue, &p->fair, true);
}

} // namespace

void fair_update_current(run_queue* rq)
{
	update_curr(rq->current_task->fair.queue);
}

unsigned long fair_slice_for(fair_queue* q, fair_entity* e)
{
	unsigned long n = q->running_count + !e->on_queue;
	u64 period = n <= SCHED_NR_LATENCY ? sysctl_sched_latency : static_cast<u64>(sysctl_sched_min_granularity) * n;
	u64 slice = static_cast<u32>(period);
	for (; e; e = e->parent) {
		fair_queue* eq = e->queue;
		load_weight lw = eq->load;
		if (!e->on_queue) {
			lw.weight += e->load.weight;
			lw.inverse_weight = 0;
			slice = sched_scale_by_weight(static_cast<unsigned long>(slice), e->load.weight, &lw);
		} else {
			slice = sched_scale_by_weight(static_cast<unsigned long>(slice), e->load.weight, &eq->load);
		}
	}
	return static_cast<unsigned long>(slice);
}

void fair_queue_init(fair_queue* q, run_queue* rq)
{
	*q = {};
	q->min_virtual = static_cast<u64>(-(1ll << 20));
	q->timeline.rb_node = nullptr;
	INIT_LIST_HEAD(&q->tasks);
	q->rq = rq;
}

const scheduling_class fair_sched_class = {
	.lower_class = &idle_sched_class,
	.add_task = fair_add_task,
	.remove_task = fair_remove_task,
	.yield_cpu = fair_yield,
	.preempt_check = fair_preempt_check,
	.choose_next = fair_choose_next,
	.put_back_prev = fair_put_back_prev,
	.mark_current = fair_mark_current,
	.on_tick = fair_on_tick,
	.on_fork_new = fair_on_fork_new,
	.on_leave_class = nullptr,
	.on_enter_class = fair_on_enter_class,
	.on_prio_change = fair_on_prio_change,
	.on_group_move = fair_on_group_move,
};

// --- task groups ----------------------------------------------------------

cpu_group root_cpu_group = {
	.css = {},
	.entity = { nullptr },
	.queue = { &the_run_queue.fair },
	.shares = WEIGHT_NICE_0,
	.parent = nullptr,
	.children = { &root_cpu_group.children, &root_cpu_group.children },
	.siblings = { &root_cpu_group.siblings, &root_cpu_group.siblings },
	.list = { &root_cpu_group.list, &root_cpu_group.list },
	.rcu = {},
};

namespace {

list_head cpu_groups = { &cpu_groups, &cpu_groups };
mutex shares_mutex = { { 1 }, {}, { &shares_mutex.wait_list, &shares_mutex.wait_list } };

void cpu_group_free(cpu_group* g)
{
	kfree(g->queue[0]);
	kfree(g->entity[0]);
	kfree(g);
}

void cpu_group_free_rcu(rcu_head* head)
{
	cpu_group_free(container_of(head, &cpu_group::rcu));
}

// Unlinks the group's queue and the group from their lists (interrupts off).
void cpu_group_unlink(cpu_group* g)
{
	irq_save_guard guard;
	list_del_init(&g->queue[0]->leaf_link);
	list_del_init(&g->siblings);
}

void cpu_group_relink(cpu_group* g)
{
	irq_save_guard guard;
	list_add(&g->queue[0]->leaf_link, &the_run_queue.leaf_queues);
	list_add(&g->siblings, &g->parent->children);
}

} // namespace

cpu_group* cpu_group_create(cpu_group* parent)
{
	auto* g = kzalloc_obj<cpu_group>(GFP_KERNEL);
	if (!g)
		return ERR_PTR<cpu_group>(-ENOMEM);
	auto* q = kzalloc_obj<fair_queue>(GFP_KERNEL);
	auto* e = kzalloc_obj<fair_entity>(GFP_KERNEL);
	if (!q || !e) {
		kfree(q);
		kfree(e);
		kfree(g);
		return ERR_PTR<cpu_group>(-ENOMEM);
	}
	fair_queue_init(q, &the_run_queue);
	q->group = g;
	e->load = { WEIGHT_NICE_0, 0 };
	INIT_LIST_HEAD(&e->task_link);
	e->parent = parent->entity[0];
	e->queue = parent->queue[0];
	e->own_queue = q;
	g->entity[0] = e;
	g->queue[0] = q;
	g->shares = WEIGHT_NICE_0;
	g->parent = parent;
	INIT_LIST_HEAD(&g->children);
	irq_save_guard guard;
	list_add(&g->list, &cpu_groups);
	list_add(&g->siblings, &parent->children);
	list_add(&q->leaf_link, &the_run_queue.leaf_queues);
	return g;
}

void cpu_group_destroy(cpu_group* g)
{
	{
		irq_save_guard guard;
		list_del(&g->list);
		list_del_init(&g->siblings);
		list_del_init(&g->queue[0]->leaf_link);
	}
	call_rcu(&g->rcu, cpu_group_free_rcu);
}

unsigned long cpu_group_get_shares(const cpu_group* g) { return g->shares; }

int cpu_group_set_shares(cpu_group* g, unsigned long shares)
{
	if (!g->entity[0])
		return -EINVAL;
	if (shares < CPU_GROUP_MIN_SHARES)
		shares = CPU_GROUP_MIN_SHARES;
	else if (shares > CPU_GROUP_MAX_SHARES)
		shares = CPU_GROUP_MAX_SHARES;
	mutex_lock(&shares_mutex);
	if (g->shares != shares) {
		cpu_group_unlink(g);
		synchronize_rcu();
		g->shares = shares;
		run_queue* rq = &the_run_queue;
		unsigned long flags = rq_lock_irqsave(rq);
		rq_update_clock(rq);
		fair_entity* e = g->entity[0];
		int queued = e->on_queue;
		if (queued)
			dequeue_entity(e->queue, e);
		e->load = { shares, 0 };
		if (queued)
			enqueue_entity(e->queue, e, 0);
		rq_unlock_irqrestore(rq, flags);
		cpu_group_relink(g);
	}
	mutex_unlock(&shares_mutex);
	return 0;
}
