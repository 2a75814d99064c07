// The fair class: entities run in order of virtual run time, which
// advances with real run time divided by the entity's weight.
#include "sched_internal.h"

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

void update_min_virtual(fair_queue* q)
{
	u64 v = q->min_virtual;
	if (q->current_entity)
		v = q->current_entity->virtual_runtime;
	if (q->leftmost) {
		u64 lv = entity_of(q->leftmost)->virtual_runtime;
		if (!q->current_entity || vdiff(lv, v) < 0)
			v = lv;
	}
	if (vdiff(v, q->min_virtual) > 0)
		q->min_virtual = v;
}

void update_curr(fair_queue* q)
{
	fair_entity* c = q->current_entity;
	if (!c)
		return;
	u64 now = q->rq->clock_ns;
	u32 d = static_cast<u32>(now - c->run_start);
	if (!d)
		return;
	c->sum_exec += d;
	c->virtual_runtime += virtual_time(d, c);
	update_min_virtual(q);
	c->run_start = now;
}

s64 entity_key(fair_queue* q, fair_entity* e) { return vdiff(e->virtual_runtime, q->min_virtual); }

void tree_insert(fair_queue* q, fair_entity* e)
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

void tree_remove(fair_queue* q, fair_entity* e)
{
	if (q->leftmost == &e->tree_node)
		q->leftmost = rb_next(&e->tree_node);
	rb_erase(&e->tree_node, &q->timeline);
}

void place_entity(fair_queue* q, fair_entity* e, bool initial)
{
	u64 v = q->min_virtual;
	if (initial) {
		v += virtual_time(fair_slice_for(q, e), e);
		e->virtual_runtime = v;
		return;
	}
	u64 thresh = sysctl_sched_latency;
	if (!(entity_is_task(e) && task_of(e)->policy == SCHED_IDLE))
		thresh = virtual_time(thresh, e);
	v -= thresh;
	if (vdiff(v, e->virtual_runtime) > 0)
		e->virtual_runtime = v;
}

void clear_buddies(fair_entity* e)
{
	for (; e; e = e->parent) {
		fair_queue* q = e->queue;
		if (q->last_buddy == e)
			q->last_buddy = nullptr;
		if (q->next_buddy == e)
			q->next_buddy = nullptr;
	}
}

void enqueue_entity(fair_queue* q, fair_entity* e, int wakeup)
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

void dequeue_entity(fair_queue* q, fair_entity* e)
{
	update_curr(q);
	clear_buddies(e);
	if (e != q->current_entity)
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
	update_min_virtual(q);
}

// -1, 0 or 1: whether e should preempt curr.
int fair_wakeup_preempt(fair_entity* curr, fair_entity* e)
{
	s64 diff = vdiff(curr->virtual_runtime, e->virtual_runtime);
	if (diff <= 0)
		return -1;
	u64 gran = sysctl_sched_wakeup_granularity;
	if (curr->load.weight > WEIGHT_NICE_0)
		gran = virtual_time(gran, curr);
	return diff > static_cast<s64>(gran) ? 1 : 0;
}

void set_next_entity(fair_queue* q, fair_entity* e)
{
	if (e->on_queue)
		tree_remove(q, e);
	e->run_start = q->rq->clock_ns;
	q->current_entity = e;
	e->prev_sum_exec = e->sum_exec;
}

void fair_add_task(run_queue*, task_struct* p, int wakeup)
{
	fair_entity* e = &p->fair;
	if (!e->on_queue)
		enqueue_entity(e->queue, e, wakeup);
}

void fair_remove_task(run_queue*, task_struct* p, int)
{
	fair_entity* e = &p->fair;
	if (e->on_queue)
		dequeue_entity(e->queue, e);
}

void fair_yield(run_queue* rq)
{
	task_struct* p = rq->current_task;
	fair_entity* e = &p->fair;
	fair_queue* q = e->queue;
	if (q->running_count == 1)
		return;
	clear_buddies(e);
	if (!sched_compat_yield && p->policy != SCHED_BATCH) {
		rq_update_clock(rq);
		update_curr(q);
		return;
	}
	rbtree_node* last = rb_last(&q->timeline);
	if (last && vdiff(entity_of(last)->virtual_runtime, e->virtual_runtime) >= 0)
		e->virtual_runtime = entity_of(last)->virtual_runtime + 1;
}

void fair_preempt_check(run_queue* rq, task_struct* p, int)
{
	task_struct* curr = rq->current_task;
	fair_queue* q = &rq->fair;
	update_curr(q);
	if (rt_prio(p->priority)) {
		resched_task(curr);
		return;
	}
	if (p->class_ops != &fair_sched_class || p == curr)
		return;
	if (curr->fair.on_queue && curr != rq->idle_task && curr->policy != SCHED_IDLE)
		curr->fair.queue->last_buddy = &curr->fair;
	if (p->policy != SCHED_IDLE)
		p->fair.queue->next_buddy = &p->fair;
	if (test_tsk_need_resched(curr) || p->policy != SCHED_NORMAL)
		return;
	if (curr->policy == SCHED_IDLE) {
		resched_task(curr);
		return;
	}
	if (fair_wakeup_preempt(&curr->fair, &p->fair) == 1)
		resched_task(curr);
}

task_struct* fair_choose_next(run_queue* rq)
{
	fair_queue* q = &rq->fair;
	if (!q->running_count || !q->leftmost)
		return nullptr;
	fair_entity* e = entity_of(q->leftmost);
	if (q->next_buddy && fair_wakeup_preempt(q->next_buddy, e) < 1)
		e = q->next_buddy;
	else if (q->last_buddy && fair_wakeup_preempt(q->last_buddy, e) < 1)
		e = q->last_buddy;
	if (q->next_buddy == e)
		q->next_buddy = nullptr;
	if (q->last_buddy == e)
		q->last_buddy = nullptr;
	set_next_entity(q, e);
	return task_of(e);
}

void fair_put_back_prev(run_queue*, task_struct* p)
{
	fair_entity* e = &p->fair;
	fair_queue* q = e->queue;
	if (e->on_queue) {
		update_curr(q);
		tree_insert(q, e);
	}
	q->current_entity = nullptr;
}

void fair_mark_current(run_queue* rq)
{
	fair_entity* e = &rq->current_task->fair;
	set_next_entity(e->queue, e);
}

void fair_on_tick(run_queue*, task_struct* p, int queued)
{
	fair_entity* e = &p->fair;
	fair_queue* q = e->queue;
	update_curr(q);
	if (queued) {
		resched_task(p);
		return;
	}
	if (q->running_count > 1) {
		u32 used = static_cast<u32>(e->sum_exec - e->prev_sum_exec);
		if (used > fair_slice_for(q, e)) {
			resched_task(p);
			clear_buddies(e);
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
