// The fair class's put back fused with its pick (and with a yield's class
// step before them), against the steps it replaces, on private run queues;
// and what a yield leaves behind.
#include <zuvex/irq.h>
#include <zuvex/ktest.h>
#include <zuvex/slab.h>
#include "../../kernel/sched_internal.h"
#include "ktest_threads.h"

namespace {

inline fair_entity* entity_of(rbtree_node* n) { return container_of(n, &fair_entity::tree_node); }

constexpr int NO_BUDDY = -1, PREV = 0;
constexpr int MAX_TASKS = 4;

// Task 0 is prev (running, queued); tasks 1.. wait in the tree.  Buddies
// name a task by index.
struct pick_case {
	const char* name;
	int nr;                     // tasks, prev included
	u64 vruntime[MAX_TASKS];    // before prev's run
	unsigned long weight[MAX_TASKS];
	u64 ran;                    // prev's run before the switch, ns
	int next_buddy, last_buddy;
	bool prev_leaves;           // prev is dequeued first (it sleeps)
	u64 clock;                  // the queue clock before the run (0: 5 ms)
	u64 sum;                    // the entities' run times start here (0: 1000 apart)
};

struct queue_copy {
	run_queue* rq;
	task_struct* task[MAX_TASKS];
};

bool build(queue_copy* c, const pick_case& pc)
{
	c->rq = kzalloc_obj<run_queue>(GFP_KERNEL);
	if (!c->rq)
		return false;
	run_queue* rq = c->rq;
	fair_queue_init(&rq->fair, rq);
	// Below every key, across the wrap of 2^64 where the case sits there.
	rq->fair.min_virtual = pc.vruntime[0] - 1000;
	rq->clock_ns = pc.clock ? pc.clock : 5000000;
	for (int i = 0; i < pc.nr; i++) {
		auto* p = static_cast<task_struct*>(kzalloc(sizeof(task_struct), GFP_KERNEL));
		c->task[i] = p;
		if (!p)
			return false;
		p->class_ops = &fair_sched_class;
		p->policy = SCHED_NORMAL;
		p->fair.load = { pc.weight[i] ? pc.weight[i] : WEIGHT_NICE_0, 0 };
		p->fair.queue = &rq->fair;
		INIT_LIST_HEAD(&p->fair.task_link);
		p->fair.virtual_runtime = pc.vruntime[i];
		p->fair.sum_exec = pc.sum + 1000u * (i + 1);
		p->fair.charged_exec = p->fair.sum_exec - 7 * i;
		fair_sched_class.add_task(rq, p, 0);
		p->on_rq = 1;
		rq->running_count++;
	}
	rq->current_task = c->task[PREV];
	fair_sched_class.mark_current(rq);
	rq->fair.next_buddy = pc.next_buddy == NO_BUDDY ? nullptr : &c->task[pc.next_buddy]->fair;
	rq->fair.last_buddy = pc.last_buddy == NO_BUDDY ? nullptr : &c->task[pc.last_buddy]->fair;
	rq->clock_ns += pc.ran;
	return true;
}

void release(queue_copy* c, int nr)
{
	for (int i = 0; i < nr; i++)
		kfree(c->task[i]);
	kfree(c->rq);
}

int index_of(const queue_copy& c, int nr, const fair_entity* e)
{
	if (!e)
		return NO_BUDDY;
	for (int i = 0; i < nr; i++)
		if (&c.task[i]->fair == e)
			return i;
	return -2;
}

// Everything the pick leaves: the chosen task, the tree's order and
// leftmost, the buddies, the queue's minimum and each entity's account.
void expect_same(ktest_ctx* t, const pick_case& pc, const queue_copy& a, task_struct* na, const queue_copy& b,
	task_struct* nb)
{
	int nr = pc.nr;
	int ia = index_of(a, nr, na ? &na->fair : nullptr), ib = index_of(b, nr, nb ? &nb->fair : nullptr);
	if (ia != ib)
		printk(KERN_ERR "ktest: %s: chose %d, the two steps %d\n", pc.name, ib, ia);
	KT_EXPECT_EQ(t, ib, ia);
	fair_queue& qa = a.rq->fair;
	fair_queue& qb = b.rq->fair;
	KT_EXPECT_EQ(t, index_of(b, nr, qb.current_entity), index_of(a, nr, qa.current_entity));
	KT_EXPECT_EQ(t, index_of(b, nr, qb.next_buddy), index_of(a, nr, qa.next_buddy));
	KT_EXPECT_EQ(t, index_of(b, nr, qb.last_buddy), index_of(a, nr, qa.last_buddy));
	KT_EXPECT_EQ(t, qb.min_virtual, qa.min_virtual);
	KT_EXPECT_EQ(t, qb.running_count, qa.running_count);
	KT_EXPECT_EQ(t, qb.load.weight, qa.load.weight);
	rbtree_node *x = rb_first(&qa.timeline), *y = rb_first(&qb.timeline);
	KT_EXPECT_EQ(t, index_of(b, nr, qb.leftmost ? entity_of(qb.leftmost) : nullptr),
		index_of(b, nr, y ? entity_of(y) : nullptr));
	KT_EXPECT_EQ(t, index_of(a, nr, qa.leftmost ? entity_of(qa.leftmost) : nullptr),
		index_of(a, nr, x ? entity_of(x) : nullptr));
	for (; x || y; x = x ? rb_next(x) : nullptr, y = y ? rb_next(y) : nullptr) {
		int ea = x ? index_of(a, nr, entity_of(x)) : NO_BUDDY;
		int eb = y ? index_of(b, nr, entity_of(y)) : NO_BUDDY;
		if (ea != eb)
			printk(KERN_ERR "ktest: %s: tree holds %d where the two steps have %d\n", pc.name, eb, ea);
		KT_EXPECT_EQ(t, eb, ea);
	}
	if (qb.timeline.rb_node)
		KT_EXPECT(t, rb_is_black(qb.timeline.rb_node));
	// The run queue's load, and the queue's list of its tasks.
	KT_EXPECT_EQ(t, b.rq->load.weight, a.rq->load.weight);
	KT_EXPECT_EQ(t, b.rq->load.inverse_weight, a.rq->load.inverse_weight);
	KT_EXPECT_EQ(t, qb.load.inverse_weight, qa.load.inverse_weight);
	unsigned listed_a = 0, listed_b = 0;
	for (list_head* l = qa.tasks.next; l != &qa.tasks && listed_a <= MAX_TASKS; l = l->next)
		listed_a++;
	for (list_head* l = qb.tasks.next; l != &qb.tasks && listed_b <= MAX_TASKS; l = l->next)
		listed_b++;
	KT_EXPECT_EQ(t, listed_b, listed_a);
	for (int i = 0; i < nr; i++) {
		const fair_entity& fa = a.task[i]->fair;
		const fair_entity& fb = b.task[i]->fair;
		KT_EXPECT_EQ(t, list_empty(&fb.task_link), list_empty(&fa.task_link));
		KT_EXPECT_EQ(t, fb.sum_exec, fa.sum_exec);
		KT_EXPECT_EQ(t, fb.virtual_runtime, fa.virtual_runtime);
		KT_EXPECT_EQ(t, fb.prev_sum_exec, fa.prev_sum_exec);
		KT_EXPECT_EQ(t, fb.run_start, fa.run_start);
		KT_EXPECT_EQ(t, fb.on_queue, fa.on_queue);
		KT_EXPECT_EQ(t, fb.charged_exec, fa.charged_exec);
	}
}

const pick_case pick_cases[] = {
	{ "alone", 1, { 100 }, {}, 300, NO_BUDDY, NO_BUDDY },
	{ "alone, its own buddies", 1, { 100 }, {}, 300, PREV, PREV },
	{ "alone, nothing ran", 1, { 100 }, {}, 0, NO_BUDDY, NO_BUDDY },
	{ "prev stays leftmost", 2, { 100, 900 }, {}, 300, NO_BUDDY, NO_BUDDY },
	{ "prev passes the other", 2, { 100, 200 }, {}, 300, NO_BUDDY, NO_BUDDY },
	// Equal keys go after the queued ones: prev does not run again.
	{ "prev ties the leftmost", 2, { 100, 400 }, {}, 300, NO_BUDDY, NO_BUDDY },
	{ "prev one below the leftmost", 2, { 100, 401 }, {}, 300, NO_BUDDY, NO_BUDDY },
	{ "three waiting, prev in the middle", 4, { 100, 200, 500, 500 }, {}, 300, NO_BUDDY, NO_BUDDY },
	{ "three waiting, prev last", 4, { 100, 150, 160, 170 }, {}, 3000, NO_BUDDY, NO_BUDDY },
	{ "next buddy near the leftmost", 3, { 100, 200, 300 }, {}, 1000, 2, NO_BUDDY },
	{ "next buddy too far behind", 3, { 100, 200, 6000000 }, {}, 1000, 2, NO_BUDDY },
	{ "last buddy is prev", 3, { 100, 200, 300 }, {}, 1000, NO_BUDDY, PREV },
	{ "prev as last buddy too far ahead", 2, { 100, 200 }, {}, 6000000, NO_BUDDY, PREV },
	{ "next buddy is prev, last buddy another", 3, { 100, 200, 300 }, {}, 1000, PREV, 2 },
	{ "both buddies others", 4, { 100, 200, 300, 400 }, {}, 1000, 3, 2 },
	// Weights other than nice 0 scale prev's virtual time.
	{ "heavy prev", 3, { 100, 200, 300 }, { 3121, 1024, 1024 }, 2000, NO_BUDDY, NO_BUDDY },
	{ "light prev", 3, { 100, 200, 300 }, { 15, 1024, 1024 }, 150, NO_BUDDY, NO_BUDDY },
	{ "light prev, heavy buddy", 3, { 100, 200, 300 }, { 335, 1024, 3121 }, 700, 2, PREV },
	// Keys are taken against the queue minimum, across the wrap of 2^64.
	{ "near the wrap", 3, { ~0ull - 500, ~0ull - 100, 50 }, {}, 450, NO_BUDDY, NO_BUDDY },
	// The run's delta is the clocks' low 32 bits: across a carry of the
	// low word, and a stretch of 2^32 ns and more (truncated).
	{ "clock's low word wraps", 2, { 100, 900 }, {}, 300, NO_BUDDY, NO_BUDDY, false, 0xFFFFFF00ull },
	{ "run over 2^32 ns", 2, { 100, 900 }, {}, (1ull << 32) + 300, NO_BUDDY, NO_BUDDY },
	{ "run of exactly 2^32 ns", 2, { 100, 900 }, {}, 1ull << 32, NO_BUDDY, NO_BUDDY },
	{ "light prev, long run", 2, { 100, 900 }, { 15, 1024 }, 0xF0000000u, NO_BUDDY, NO_BUDDY },
	// Run times and virtual times whose low words carry into the high ones.
	{ "run time carries", 2, { 0xFFFFFF00ull, 0x100000200ull }, {}, 0x200, NO_BUDDY, NO_BUDDY, false, 0,
	  0xFFFFFE00ull },
	{ "virtual time wraps 2^64", 2, { ~0ull - 100, 400 }, {}, 300, NO_BUDDY, NO_BUDDY },
	// A waiting entity below the minimum has a negative key.
	{ "keys of both signs", 3, { 2000, 500, 3000 }, {}, 300, NO_BUDDY, NO_BUDDY },
	{ "keys of both signs across the wrap", 3, { 600, ~0ull - 1000, 2000 }, {}, 300, NO_BUDDY, NO_BUDDY },
	{ "sleeper, keys across the wrap", 3, { ~0ull - 500, ~0ull - 100, 50 }, {}, 450, NO_BUDDY, 2, true },
	// prev goes to sleep: it leaves the queue before the pick.
	{ "prev sleeps alone", 1, { 100 }, {}, 300, NO_BUDDY, NO_BUDDY, true },
	{ "prev sleeps, one waiting", 2, { 100, 900 }, {}, 300, NO_BUDDY, NO_BUDDY, true },
	{ "prev sleeps, its own buddies", 3, { 100, 200, 300 }, {}, 1000, PREV, PREV, true },
	{ "prev sleeps, next buddy near", 4, { 100, 200, 300, 400 }, {}, 1000, 3, PREV, true },
	{ "prev sleeps, next buddy too far", 3, { 100, 200, 6000000 }, {}, 1000, 2, NO_BUDDY, true },
	{ "prev sleeps, light waiters", 3, { 100, 200, 300 }, { 1024, 15, 335 }, 700, NO_BUDDY, 1, true },
};

// The in-place 64-bit steps against the plain arithmetic they replace,
// for every pair of a table of values at the carries and the sign
// boundaries of both words.
const u64 edge_values[] = {
	0, 1, 2, 0x7FFFFFFFull, 0x80000000ull, 0xFFFFFFFFull, 0x100000000ull, 0x100000001ull,
	0x1FFFFFFFFull, 0x7FFFFFFF00000000ull, 0x7FFFFFFFFFFFFFFFull, 0x8000000000000000ull,
	0x8000000000000001ull, 0xFFFFFFFF00000000ull, 0xFFFFFFFFFFFFFFFEull, 0xFFFFFFFFFFFFFFFFull,
	0x123456789ABCDEF0ull,
};

void u64_steps_match_the_plain_arithmetic(ktest_ctx* t)
{
	int failures = 0;
	for (u64 a : edge_values) {
		for (u64 b : edge_values) {
			bool before = static_cast<s64>(a - b) < 0;
			if (sched_before(a, b) != before)
				failures++;
			u64 v = a;
			sched_add_u64(v, b);
			if (v != a + b)
				failures++;
			v = a;
			sched_add_u32(v, static_cast<u32>(b));
			if (v != a + static_cast<u32>(b))
				failures++;
			for (u64 base : edge_values) {
				bool below = static_cast<s64>(a - base) < static_cast<s64>(b - base);
				if (sched_key_below(a, b, base) != below) {
					if (!failures)
						printk(KERN_ERR "ktest: key of %llx below %llx against %llx: %d\n", a, b, base,
							below);
					failures++;
				}
			}
		}
	}
	KT_EXPECT_EQ(t, failures, 0);
}

// The class's run-time update of the current entity against the rule
// written out plainly: the delta is the clocks' low 32 bits, the virtual
// time its weighted value, and the minimum rises to the earlier of the
// current and the leftmost entity, never back.
struct update_case {
	const char* name;
	u64 clock, run_start, sum, vruntime, min_virtual;
	unsigned long weight;
	bool leftmost;
	u64 left_vruntime;
};

const update_case update_cases[] = {
	{ "nothing ran", 5000, 5000, 10, 100, 50, 1024, false, 0 },
	{ "alone, minimum rises", 5300, 5000, 10, 100, 50, 1024, false, 0 },
	{ "leftmost is earlier", 5300, 5000, 10, 100, 50, 1024, true, 70 },
	{ "leftmost is later", 5300, 5000, 10, 100, 50, 1024, true, 900 },
	{ "both before the minimum", 5300, 5000, 10, 100, 5000, 1024, true, 70 },
	{ "equal to the minimum", 5300, 5000, 10, 100, 400, 1024, false, 0 },
	{ "low clock word wraps", 0x100000010ull, 0xFFFFFFF0ull, 10, 100, 50, 1024, false, 0 },
	{ "stretch over 2^32 ns", (1ull << 33) + 300, 1ull << 33 >> 1, 10, 100, 50, 1024, true, 70 },
	{ "stretch of exactly 2^32 ns", (1ull << 32) + 5000, 5000, 10, 100, 50, 1024, false, 0 },
	{ "run time carries", 0x1000, 0x100, 0xFFFFFF00ull, 0xFFFFFFF0ull, 0xFFFFF000ull, 1024, false, 0 },
	{ "virtual time wraps 2^64", 5300, 5000, 10, ~0ull - 100, ~0ull - 200, 1024, true, 50 },
	{ "minimum across the wrap", 5300, 5000, 10, 150, ~0ull - 200, 1024, true, ~0ull - 10 },
	{ "heavy", 7000, 5000, 10, 100, 50, 88761, true, 200 },
	{ "light, capped", 0xF0001000ull, 0x1000, 10, 100, 50, 15, true, 1ull << 40 },
	{ "idle weight", 9000, 5000, 10, 100, 50, 3, false, 0 },
};

void run_time_update_matches_the_rule(ktest_ctx* t)
{
	for (const update_case& uc : update_cases) {
		auto* rq = kzalloc_obj<run_queue>(GFP_KERNEL);
		auto* p = static_cast<task_struct*>(kzalloc(sizeof(task_struct), GFP_KERNEL));
		auto* left = static_cast<task_struct*>(kzalloc(sizeof(task_struct), GFP_KERNEL));
		KT_EXPECT(t, rq && p && left);
		if (rq && p && left) {
			fair_queue_init(&rq->fair, rq);
			fair_queue* q = &rq->fair;
			q->min_virtual = uc.min_virtual;
			rq->clock_ns = uc.clock;
			rq->current_task = p;
			p->class_ops = &fair_sched_class;
			p->fair.queue = q;
			p->fair.on_queue = 1;
			p->fair.load = { uc.weight, 0 };
			p->fair.run_start = uc.run_start;
			p->fair.sum_exec = uc.sum;
			p->fair.virtual_runtime = uc.vruntime;
			q->current_entity = &p->fair;
			left->fair.virtual_runtime = uc.left_vruntime;
			if (uc.leftmost) {
				// The update reads only the cached leftmost.
				left->fair.tree_node.rb_parent_color = RB_BLACK;
				q->timeline.rb_node = &left->fair.tree_node;
				q->leftmost = &left->fair.tree_node;
			}
			u64 sum = uc.sum, vr = uc.vruntime, minv = uc.min_virtual, start = uc.run_start;
			u32 d = static_cast<u32>(uc.clock - uc.run_start);
			if (d) {
				sum += d;
				load_weight lw = { uc.weight, 0 };
				vr += uc.weight == WEIGHT_NICE_0 ? d : sched_scale_by_weight(d, WEIGHT_NICE_0, &lw);
				u64 v = vr;
				if (uc.leftmost && static_cast<s64>(uc.left_vruntime - v) < 0)
					v = uc.left_vruntime;
				if (static_cast<s64>(v - minv) > 0)
					minv = v;
				start = uc.clock;
			}
			unsigned long flags = local_irq_save();
			fair_update_current(rq);
			local_irq_restore(flags);
			if (p->fair.virtual_runtime != vr || q->min_virtual != minv)
				printk(KERN_ERR "ktest: %s: virtual %llx minimum %llx, the rule %llx %llx\n", uc.name,
					p->fair.virtual_runtime, q->min_virtual, vr, minv);
			KT_EXPECT_EQ(t, p->fair.sum_exec, sum);
			KT_EXPECT_EQ(t, p->fair.virtual_runtime, vr);
			KT_EXPECT_EQ(t, q->min_virtual, minv);
			KT_EXPECT_EQ(t, p->fair.run_start, start);
			KT_EXPECT_EQ(t, left->fair.virtual_runtime, uc.left_vruntime);
		}
		kfree(left);
		kfree(p);
		kfree(rq);
	}
}

// Both copies' prev leaves the queue as schedule takes a sleeper off it.
void dequeue_prev(queue_copy* c)
{
	fair_sched_class.remove_task(c->rq, c->task[PREV], 1);
	c->task[PREV]->on_rq = 0;
	c->rq->running_count--;
}

// The pick's buddy rule on its own: a buddy runs unless it is more than
// the wake-up granularity (5 ms, in the buddy's virtual time when it
// weighs more than nice 0) ahead of the leftmost entity.
struct buddy_case {
	const char* name;
	u64 ahead;                  // the buddy's virtual time past the leftmost's
	unsigned long weight;       // the buddy's
	bool next;                  // next buddy, else last buddy
	bool buddy_runs;
};

const buddy_case buddy_cases[] = {
	{ "level with the leftmost", 0, 1024, true, true },
	{ "one granularity ahead", 5000000, 1024, true, true },
	{ "just past the granularity", 5000001, 1024, true, false },
	{ "last buddy within", 4999999, 1024, false, true },
	{ "last buddy past", 5000001, 1024, false, false },
	{ "light buddy, granularity unscaled", 5000000, 15, true, true },
	// 5 ms in the virtual time of weight 3121: about 1.64 ms.
	{ "heavy buddy within its scaled granularity", 1600000, 3121, true, true },
	{ "heavy buddy past its scaled granularity", 1700000, 3121, true, false },
	{ "far ahead", 1ull << 40, 1024, true, false },
};

void buddy_runs_within_the_granularity(ktest_ctx* t)
{
	for (const buddy_case& bc : buddy_cases) {
		pick_case pc = { bc.name, 2, { 1000, 1000 + bc.ahead }, { 1024, bc.weight }, 0, NO_BUDDY, NO_BUDDY };
		queue_copy c = {};
		bool ok = build(&c, pc);
		KT_EXPECT(t, ok);
		if (ok) {
			// Allocated before interrupts go off: the allocation may sleep.
			task_struct* other = kzalloc_obj<task_struct>(GFP_KERNEL);
			unsigned long flags = local_irq_save();
			// Task 0 leaves the processor asleep; task 1 is the buddy.
			dequeue_prev(&c);
			fair_sched_class.put_back_prev(c.rq, c.task[PREV]);
			task_struct* chosen = nullptr;
			if (other) {
				// The leftmost: a third task at 1000.
				other->class_ops = &fair_sched_class;
				other->policy = SCHED_NORMAL;
				other->fair.load = { WEIGHT_NICE_0, 0 };
				other->fair.queue = &c.rq->fair;
				INIT_LIST_HEAD(&other->fair.task_link);
				other->fair.virtual_runtime = 1000;
				fair_sched_class.add_task(c.rq, other, 0);
				fair_entity* buddy = &c.task[1]->fair;
				if (bc.next)
					c.rq->fair.next_buddy = buddy;
				else
					c.rq->fair.last_buddy = buddy;
				chosen = fair_sched_class.choose_next(c.rq);
			}
			local_irq_restore(flags);
			KT_EXPECT(t, other != nullptr);
			if (other) {
				if ((chosen == c.task[1]) != bc.buddy_runs)
					printk(KERN_ERR "ktest: %s: the buddy %s\n", bc.name, bc.buddy_runs ? "did not run" : "ran");
				KT_EXPECT_EQ(t, chosen == c.task[1], bc.buddy_runs);
				KT_EXPECT(t, chosen == c.task[1] || chosen == other);
			}
			kfree(other);
		}
		release(&c, pc.nr);
	}
}

// Which buddy runs when one of them is the leftmost entity itself (the
// woken one of two tasks taking turns: the tree's only entity and the
// next buddy): prev sleeps, tasks 1 and 2 wait, task 1 the leftmost.  The
// next buddy is asked first; a next buddy that is the leftmost runs, and
// the last buddy is not asked.  Each case through the class's steps and
// through the fused sleep, against the rule's outcome written out.
struct leftmost_buddy_case {
	const char* name;
	u64 vruntime[3];
	int next_buddy, last_buddy;
	int chosen, next_after, last_after;
};

const leftmost_buddy_case leftmost_buddy_cases[] = {
	{ "next buddy the leftmost, last buddy within", { 100, 200, 300 }, 1, 2, 1, NO_BUDDY, 2 },
	{ "next buddy the leftmost, last buddy too far", { 100, 200, 6000000 }, 1, 2, 1, NO_BUDDY, 2 },
	{ "last buddy the leftmost", { 100, 200, 300 }, NO_BUDDY, 1, 1, NO_BUDDY, NO_BUDDY },
	{ "next buddy within, last buddy the leftmost", { 100, 200, 300 }, 2, 1, 2, NO_BUDDY, 1 },
	{ "next buddy too far, last buddy the leftmost", { 100, 200, 6000000 }, 2, 1, 1, 2, NO_BUDDY },
	{ "both buddies the leftmost", { 100, 200, 300 }, 1, 1, 1, NO_BUDDY, NO_BUDDY },
};

void buddy_that_is_the_leftmost_runs_as_the_rule_says(ktest_ctx* t)
{
	for (const leftmost_buddy_case& lc : leftmost_buddy_cases) {
		pick_case pc = { lc.name, 3, { lc.vruntime[0], lc.vruntime[1], lc.vruntime[2] }, {}, 1000, lc.next_buddy,
			lc.last_buddy, true };
		for (int fused = 0; fused < 2; fused++) {
			queue_copy c = {};
			bool ok = build(&c, pc);
			KT_EXPECT(t, ok);
			if (ok) {
				unsigned long flags = local_irq_save();
				task_struct* chosen;
				if (fused) {
					chosen = fair_sleep_and_choose(c.rq, c.task[PREV]);
				} else {
					dequeue_prev(&c);
					fair_sched_class.put_back_prev(c.rq, c.task[PREV]);
					chosen = fair_sched_class.choose_next(c.rq);
				}
				local_irq_restore(flags);
				int got = index_of(c, 3, chosen ? &chosen->fair : nullptr);
				if (got != lc.chosen)
					printk(KERN_ERR "ktest: %s (%s): chose %d, the rule %d\n", lc.name,
						fused ? "fused" : "steps", got, lc.chosen);
				KT_EXPECT_EQ(t, got, lc.chosen);
				KT_EXPECT_EQ(t, index_of(c, 3, c.rq->fair.next_buddy), lc.next_after);
				KT_EXPECT_EQ(t, index_of(c, 3, c.rq->fair.last_buddy), lc.last_after);
				KT_EXPECT_EQ(t, index_of(c, 3, c.rq->fair.current_entity), lc.chosen);
			}
			release(&c, pc.nr);
		}
	}
}

void put_back_and_choose_matches_the_two_steps(ktest_ctx* t)
{
	for (const pick_case& pc : pick_cases) {
		queue_copy a = {}, b = {};
		bool ok = build(&a, pc) && build(&b, pc);
		KT_EXPECT(t, ok);
		if (ok) {
			unsigned long flags = local_irq_save();
			if (pc.prev_leaves) {
				dequeue_prev(&a);
				dequeue_prev(&b);
			}
			fair_sched_class.put_back_prev(a.rq, a.task[PREV]);
			task_struct* na = fair_sched_class.choose_next(a.rq);
			task_struct* nb = fair_put_back_and_choose(b.rq, b.task[PREV]);
			local_irq_restore(flags);
			expect_same(t, pc, a, na, b, nb);
		}
		release(&a, pc.nr);
		release(&b, pc.nr);
	}
}

// A yield's fused step (the class's yield step, put back and pick in one
// call) against the three steps, in the default mode and in the
// compatible one that moves prev behind the tree's last entity.
void yield_and_choose_matches_the_three_steps(ktest_ctx* t)
{
	int old_compat = sched_compat_yield;
	for (int compat = 0; compat < 2; compat++) {
		sched_compat_yield = compat;
		for (const pick_case& pc : pick_cases) {
			if (pc.prev_leaves)
				continue;
			queue_copy a = {}, b = {};
			bool ok = build(&a, pc) && build(&b, pc);
			KT_EXPECT(t, ok);
			if (ok) {
				unsigned long flags = local_irq_save();
				fair_sched_class.yield_cpu(a.rq);
				fair_sched_class.put_back_prev(a.rq, a.task[PREV]);
				task_struct* na = fair_sched_class.choose_next(a.rq);
				task_struct* nb = fair_yield_and_choose(b.rq, b.task[PREV]);
				local_irq_restore(flags);
				expect_same(t, pc, a, na, b, nb);
			}
			release(&a, pc.nr);
			release(&b, pc.nr);
		}
	}
	sched_compat_yield = old_compat;
}

// A fair prev that sleeps: the fused removal, put back and pick against
// the class's remove_task, put back and pick, for every case with prev
// taken off the queue; and, with a runnable task of another class counted
// on the run queue, the removal and put back alone (the fused step
// chooses nothing and leaves the walk of the classes to the caller).
void sleep_and_choose_matches_the_steps(ktest_ctx* t)
{
	for (int other_class = 0; other_class < 2; other_class++) {
		for (const pick_case& pc : pick_cases) {
			queue_copy a = {}, b = {};
			bool ok = build(&a, pc) && build(&b, pc);
			KT_EXPECT(t, ok);
			if (ok) {
				a.rq->running_count += other_class;
				b.rq->running_count += other_class;
				unsigned long flags = local_irq_save();
				dequeue_prev(&a);
				fair_sched_class.put_back_prev(a.rq, a.task[PREV]);
				task_struct* na = other_class ? nullptr : fair_sched_class.choose_next(a.rq);
				task_struct* nb = fair_sleep_and_choose(b.rq, b.task[PREV]);
				local_irq_restore(flags);
				expect_same(t, pc, a, na, b, nb);
				KT_EXPECT_EQ(t, b.rq->running_count, a.rq->running_count);
				KT_EXPECT_EQ(t, b.task[PREV]->on_rq, a.task[PREV]->on_rq);
			}
			release(&a, pc.nr);
			release(&b, pc.nr);
		}
	}
}

// Wake-ups while prev runs: the task woken (the last of the case) slept,
// prev ran for the case's time; prev's stretch before the wake-up decides
// whether the woken task preempts it.
const pick_case wake_cases[] = {
	{ "woken far behind a long run", 3, { 100, 200, 300 }, {}, 10000000, NO_BUDDY, NO_BUDDY },
	{ "woken within the granularity", 3, { 100, 200, 300 }, {}, 4000000, NO_BUDDY, NO_BUDDY },
	{ "woken alone beside prev", 2, { 100, 300 }, {}, 8000000, NO_BUDDY, NO_BUDDY },
	{ "heavy prev, scaled granularity", 3, { 100, 200, 300 }, { 3121, 1024, 1024 }, 10000000, NO_BUDDY, NO_BUDDY },
	{ "light woken", 3, { 100, 200, 300 }, { 1024, 1024, 15 }, 9000000, NO_BUDDY, NO_BUDDY },
	{ "woken placed behind the minimum", 3, { 5000000, 5000100, 10 }, {}, 300, NO_BUDDY, NO_BUDDY },
	{ "woken is a buddy already", 4, { 100, 200, 300, 400 }, {}, 7000000, 3, 1 },
};

// The fair wake-up's fused activation and preemption test against the
// class's add_task and preempt_check, for each case and policies of the
// woken and the current task: the queue, the buddies and whether prev is
// asked to reschedule.
struct wake_copy {
	queue_copy c;
	thread_info_block* info;
};

bool build_wake(wake_copy* w, const pick_case& pc, unsigned woken_policy, unsigned curr_policy)
{
	w->info = kzalloc_obj<thread_info_block>(GFP_KERNEL);
	if (!build(&w->c, pc) || !w->info)
		return false;
	for (int i = 0; i < pc.nr; i++)
		w->c.task[i]->priority = DEFAULT_PRIO;
	task_struct* curr = w->c.task[PREV];
	curr->stack = w->info;
	curr->policy = curr_policy;
	task_struct* p = w->c.task[pc.nr - 1];
	p->policy = woken_policy;
	// The woken task went to sleep before prev's run, so that the wake-up
	// charges the run.
	w->c.rq->clock_ns -= pc.ran;
	fair_sched_class.remove_task(w->c.rq, p, 1);
	p->on_rq = 0;
	w->c.rq->running_count--;
	w->c.rq->clock_ns += pc.ran;
	return true;
}

void wake_and_test_matches_the_two_steps(ktest_ctx* t)
{
	static constexpr unsigned policies[] = { SCHED_NORMAL, SCHED_BATCH, SCHED_IDLE };
	static constexpr unsigned curr_policies[] = { SCHED_NORMAL, SCHED_IDLE };
	int preempted = 0, tried = 0;
	for (int table = 0; table < 2; table++) {
		const pick_case* cases = table ? wake_cases : pick_cases;
		int n = table ? sizeof(wake_cases) / sizeof(wake_cases[0]) : sizeof(pick_cases) / sizeof(pick_cases[0]);
		for (int k = 0; k < n; k++) {
			const pick_case& pc = cases[k];
			if (pc.nr < 2)
				continue;
			for (unsigned wp : policies) {
				for (unsigned cp : curr_policies) {
					wake_copy a = {}, b = {};
					bool ok = build_wake(&a, pc, wp, cp) && build_wake(&b, pc, wp, cp);
					KT_EXPECT(t, ok);
					if (ok) {
						task_struct* pa = a.c.task[pc.nr - 1];
						task_struct* pb = b.c.task[pc.nr - 1];
						unsigned long flags = local_irq_save();
						fair_sched_class.add_task(a.c.rq, pa, 1);
						fair_sched_class.preempt_check(a.c.rq, pa, 1);
						fair_wake_and_test(b.c.rq, pb);
						local_irq_restore(flags);
						expect_same(t, pc, a.c, nullptr, b.c, nullptr);
						bool ra = a.info->flags & (1u << TIF_NEED_RESCHED);
						bool rb = b.info->flags & (1u << TIF_NEED_RESCHED);
						if (ra != rb)
							printk(KERN_ERR "ktest: %s (%u, %u): reschedule %d, the two steps %d\n", pc.name,
								wp, cp, rb, ra);
						KT_EXPECT_EQ(t, rb, ra);
						tried++;
						preempted += ra;
					}
					release(&a.c, pc.nr);
					release(&b.c, pc.nr);
					kfree(a.info);
					kfree(b.info);
				}
			}
		}
	}
	// Both outcomes of the test are among the cases.
	KT_EXPECT(t, preempted > 0);
	KT_EXPECT(t, preempted < tried);
}

// The lone task's step, for the cases where prev is the only entity and
// stays, against the two steps.
void lone_stay_matches_the_two_steps(ktest_ctx* t)
{
	int tried = 0;
	for (const pick_case& pc : pick_cases) {
		if (pc.nr != 1 || pc.prev_leaves)
			continue;
		tried++;
		queue_copy a = {}, b = {};
		bool ok = build(&a, pc) && build(&b, pc);
		KT_EXPECT(t, ok);
		if (ok) {
			unsigned long flags = local_irq_save();
			fair_sched_class.put_back_prev(a.rq, a.task[PREV]);
			task_struct* na = fair_sched_class.choose_next(a.rq);
			fair_lone_stays(b.rq, b.task[PREV]);
			local_irq_restore(flags);
			expect_same(t, pc, a, na, b, b.task[PREV]);
		}
		release(&a, pc.nr);
		release(&b, pc.nr);
	}
	KT_EXPECT(t, tried >= 3);
}

// A yield with nothing else runnable still ends the task's stretch: its
// run time is charged and its slice starts again, as the put back and pick
// of prev did before they were one step.
unsigned interrupts_taken()
{
	unsigned n = 0;
	for (unsigned irq = 0; irq < NR_IRQS; irq++)
		n += kstat_irqs_cpu(irq, 0);
	return n;
}

void yield_alone_charges_and_restarts_the_slice(ktest_ctx* t)
{
	int tries = 0, alone = 0;
	for (; tries < 50 && alone < 5; tries++) {
		u64 before = task_sum_exec(current);
		u64 switches = sched_switch_count();
		unsigned irqs = interrupts_taken();
		yield();
		unsigned long flags = local_irq_save();
		// A tick (or a wake-up's preemption check) between the yield's
		// return and the reads below charges run time past the slice's
		// start: such a try says nothing about the yield.
		bool no_switch = sched_switch_count() == switches && interrupts_taken() == irqs;
		u64 sum = current->fair.sum_exec, prev_sum = current->fair.prev_sum_exec;
		u64 start = current->fair.run_start;
		u64 clock = the_run_queue.clock_ns;
		local_irq_restore(flags);
		if (!no_switch)
			continue;   // something else ran, or an interrupt came: not this case
		alone++;
		KT_EXPECT_EQ(t, prev_sum, sum);
		KT_EXPECT(t, sum >= before);
		KT_EXPECT(t, start <= clock);
		KT_EXPECT(t, current->fair.queue->current_entity == &current->fair);
		KT_EXPECT(t, current->fair.queue->timeline.rb_node == nullptr ||
			entity_of(current->fair.queue->leftmost) != &current->fair);
	}
	KT_EXPECT(t, alone >= 5);
}

// A real-time task that yields keeps the processor while only fair tasks
// are runnable: the real-time class is asked first, and the fused fair
// pick is not taken while a real-time task is queued.
volatile int fair_progress;
volatile bool rt_done;
int rt_seen_progress;

void rt_yielder_fn(void*)
{
	int p0 = fair_progress;
	for (int i = 0; i < 20; i++)
		yield();
	rt_seen_progress = fair_progress - p0;
	rt_done = true;
}

void yield_of_a_realtime_task_keeps_the_processor(ktest_ctx* t)
{
	ktest_thread th;
	rt_done = false;
	fair_progress = 0;
	KT_ASSERT(t, ktest_thread_create(&th, rt_yielder_fn, nullptr, "ktest_rtyield"));
	KT_ASSERT_EQ(t, sched_setscheduler_nocheck(th.task, SCHED_FIFO, 30), 0);
	// The wake-up's unlock switches to it; this fair task stays runnable
	// while it yields.
	ktest_thread_start(&th);
	while (!rt_done)
		fair_progress = fair_progress + 1;
	ktest_thread_join(&th);
	KT_EXPECT_EQ(t, rt_seen_progress, 0);
}

} // namespace

KTEST_SUITE(sched_pick,
	KTEST_CASE(u64_steps_match_the_plain_arithmetic),
	KTEST_CASE(run_time_update_matches_the_rule),
	KTEST_CASE(put_back_and_choose_matches_the_two_steps),
	KTEST_CASE(buddy_runs_within_the_granularity),
	KTEST_CASE(buddy_that_is_the_leftmost_runs_as_the_rule_says),
	KTEST_CASE(yield_and_choose_matches_the_three_steps),
	KTEST_CASE(lone_stay_matches_the_two_steps),
	KTEST_CASE(sleep_and_choose_matches_the_steps),
	KTEST_CASE(wake_and_test_matches_the_two_steps),
	KTEST_CASE(yield_alone_charges_and_restarts_the_slice),
	KTEST_CASE(yield_of_a_realtime_task_keeps_the_processor));
