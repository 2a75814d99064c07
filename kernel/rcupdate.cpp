// Read-copy-update on one processor: the classic and the soft-interrupt
// flavour, each a batch counter and a segmented callback list; callbacks
// run from soft interrupt 8 once their grace period has ended.
#define MODULE_PARAM_PREFIX "rcuclassic."
#include <zuvex/bug.h>
#include <zuvex/completion.h>
#include <zuvex/kernel.h>
#include <zuvex/moduleparam.h>
#include <zuvex/mutex.h>
#include <zuvex/rcupdate.h>
#include <zuvex/sched.h>


// A queued callback waits for the batch after the current one. The soft interrupt runs
// process_flavour, which moves callbacks whose batch has completed to the done list, where
// do_batch calls them. A batch completes once a tick has seen a quiescent state, so rcu_tick_check
// and the soft interrupt together drive progress. Both flavours share this code, each with its own
// control block and callback list. Sleepable RCU stands apart and counts its readers in two slots.
rcu_flavour_data rcu_data;
rcu_flavour_data rcu_bh_data;

namespace {

int blimit = 10;
int qhimark = 10000;
int qlowmark = 100;

// cur is the latest batch started, completed the last one finished and pending the highest one
// asked for; a flavour is idle when the three are equal. cpumask holds the processors that still
// owe a quiescent state.
struct rcu_control_block {
	int cur;
	int completed;
	int pending;
	int signaled;
	unsigned long cpumask;
};

rcu_control_block rcu_ctrlblk = { -300, -300, -300, 0, 0 };
rcu_control_block rcu_bh_ctrlblk = { -300, -300, -300, 0, 0 };
int scheduler_active;
bool rcu_ready;

inline bool batch_after(int a, int b) { return a - b > 0; }

void flavour_init(rcu_control_block* rcp, rcu_flavour_data* rdp)
{
	*rdp = {};
	rdp->nxtlist = nullptr;
	// nxtlist is one list cut in three by its tails: up to nxttail[0] callbacks that are ready, up
	// to nxttail[1] those waiting for batch - 1, up to nxttail[2] those waiting for batch. An
	// empty segment shares the tail of the one before it.
	for (auto& t : rdp->nxttail)
		t = &rdp->nxtlist;
	rdp->donelist = nullptr;
	rdp->donetail = &rdp->donelist;
	rdp->quiescbatch = rcp->completed;
	rdp->blimit = blimit;
}

void ensure_ready()
{
	if (!rcu_ready) {
		flavour_init(&rcu_ctrlblk, &rcu_data);
		flavour_init(&rcu_bh_ctrlblk, &rcu_bh_data);
		rcu_ready = true;
	}
}

void raise_rcu()
{
	softirq_raise(RCU_SOFTIRQ);
}

void enqueue(rcu_head* head, void (*func)(rcu_head*), rcu_control_block* rcp, rcu_flavour_data* rdp)
{
	head->func = func;
	head->next = nullptr;
	unsigned long flags = local_irq_save();
	ensure_ready();
	// The current batch may have begun before this callback was queued, so its end proves nothing
	// and the next one is taken. With cur at 5 the callback gets 6. If cur is 6 when another
	// arrives, that one gets 7 and the batch 6 callbacks shift to the middle segment.
	int batch = rcp->cur + 1;
	if (rdp->nxtlist && batch_after(batch, rdp->batch)) {
		rdp->nxttail[0] = rdp->nxttail[1];
		rdp->nxttail[1] = rdp->nxttail[2];
		// cur has passed the older callbacks' batch, and a batch starts only when the last has
		// completed, so they are all ready.
		if (batch_after(batch - 1, rdp->batch))
			rdp->nxttail[0] = rdp->nxttail[2];
	}
	rdp->batch = batch;
	*rdp->nxttail[2] = head;
	rdp->nxttail[2] = &head->next;
	// Past qhimark the limit per pass is lifted, until do_batch finds qlen down to qlowmark.
	if (++rdp->qlen > qhimark) {
		rdp->blimit = 0x7fffffff;
		set_tsk_need_resched(current);
	}
	local_irq_restore(flags);
}

void start_batch(rcu_control_block* rcp)
{
	// Does nothing while a batch is in progress. A request made meanwhile stays in pending, and
	// check_quiescent_state calls here again when the batch ends.
	if (rcp->cur != rcp->pending && rcp->completed == rcp->cur) {
		rcp->cur++;
		rcp->cpumask = 1;
		rcp->signaled = 0;
	}
}

int pending_for(rcu_control_block* rcp, rcu_flavour_data* rdp)
{
	if (rdp->nxtlist) {
		if (!batch_after(rdp->batch, rcp->completed))
			return 1;
		if (!batch_after(rdp->batch - 1, rcp->completed) && rdp->nxttail[0] != rdp->nxttail[1])
			return 1;
		if (rdp->nxttail[0] != &rdp->nxtlist)
			return 1;
		if (batch_after(rdp->batch, rcp->pending))
			return 1;
	}
	if (rdp->donelist)
		return 1;
	if (rdp->quiescbatch != rcp->cur || rdp->qs_pending)
		return 1;
	return 0;
}

void check_quiescent_state(rcu_control_block* rcp, rcu_flavour_data* rdp)
{
	// At the first sight of a new batch an earlier quiescent state is thrown away, as it may
	// predate the batch; a later tick must report a fresh one.
	if (rdp->quiescbatch != rcp->cur) {
		rdp->qs_pending = 1;
		rdp->passed_quiesc = 0;
		rdp->quiescbatch = rcp->cur;
		return;
	}
	if (!rdp->qs_pending || !rdp->passed_quiesc)
		return;
	rdp->qs_pending = 0;
	if (rdp->quiescbatch == rcp->cur) {
		rcp->cpumask &= ~1ul;
		if (!rcp->cpumask) {
			rcp->completed = rcp->cur;
			start_batch(rcp);
		}
	}
}

void do_batch(rcu_flavour_data* rdp)
{
	rcu_head* list = rdp->donelist;
	long count = 0;
	while (list) {
		rcu_head* next = list->next;
		list->func(list);
		list = next;
		if (++count >= rdp->blimit)
			break;
	}
	unsigned long flags = local_irq_save();
	rdp->qlen -= count;
	local_irq_restore(flags);
	if (rdp->blimit == 0x7fffffff && rdp->qlen <= qlowmark)
		rdp->blimit = blimit;
	rdp->donelist = list;
	if (!rdp->donelist)
		rdp->donetail = &rdp->donelist;
	else
		raise_rcu();
}

void process_flavour(rcu_control_block* rcp, rcu_flavour_data* rdp)
{
	if (rdp->nxtlist) {
		unsigned long flags = local_irq_save();
		if (!batch_after(rdp->batch, rcp->completed))
			rdp->nxttail[0] = rdp->nxttail[1] = rdp->nxttail[2];
		else if (!batch_after(rdp->batch - 1, rcp->completed))
			rdp->nxttail[0] = rdp->nxttail[1];
		if (rdp->nxttail[0] != &rdp->nxtlist) {
			*rdp->donetail = rdp->nxtlist;
			rdp->donetail = rdp->nxttail[0];
			rdp->nxtlist = *rdp->nxttail[0];
			*rdp->donetail = nullptr;
			// The ready segment now belongs to the done list. Tails that marked its end would
			// point into that list, so they go back to the head of nxtlist.
			rcu_head** old = rdp->nxttail[0];
			for (auto& t : rdp->nxttail)
				if (t == old)
					t = &rdp->nxtlist;
		}
		local_irq_restore(flags);
		if (batch_after(rdp->batch, rcp->pending)) {
			flags = local_irq_save();
			rcp->pending = rdp->batch;
			start_batch(rcp);
			local_irq_restore(flags);
		}
	}
	check_quiescent_state(rcp, rdp);
	if (rdp->donelist)
		do_batch(rdp);
}

// One pass of both flavours; only ever one at a time (soft interrupts
// do not nest, and a task's run holds them off).
void run_flavours()
{
	ensure_ready();
	process_flavour(&rcu_ctrlblk, &rcu_data);
	process_flavour(&rcu_bh_ctrlblk, &rcu_bh_data);
}

// The barrier.
mutex rcu_barrier_mutex = { { 1 }, {}, { &rcu_barrier_mutex.wait_list, &rcu_barrier_mutex.wait_list } };
completion rcu_barrier_completion;
atomic_t rcu_barrier_count;

void barrier_callback(rcu_head*)
{
	if (atomic_dec_and_test(&rcu_barrier_count))
		complete(&rcu_barrier_completion);
}

void rcu_barrier_common(int kind)
{
	BUG_ON(in_interrupt());
	mutex_lock(&rcu_barrier_mutex);
	init_completion(&rcu_barrier_completion);
	// The count starts at 1 for this function itself, so the callback cannot bring it to 0 before
	// the queueing is done. Whichever side drops it last completes the barrier.
	atomic_set(&rcu_barrier_count, 1);
	unsigned long flags = local_irq_save();
	atomic_inc(&rcu_barrier_count);
	if (kind == 1)
		enqueue(&rcu_bh_data.barrier, barrier_callback, &rcu_bh_ctrlblk, &rcu_bh_data);
	else
		enqueue(&rcu_data.barrier, barrier_callback, &rcu_ctrlblk, &rcu_data);
	local_irq_restore(flags);
	if (atomic_dec_and_test(&rcu_barrier_count))
		complete(&rcu_barrier_completion);
	wait_for_completion(&rcu_barrier_completion);
	mutex_unlock(&rcu_barrier_mutex);
}

} // namespace

module_param(blimit, int, 0);
module_param(qhimark, int, 0);
module_param(qlowmark, int, 0);

void rcu_softirq_action(softirq_action*)
{
	run_flavours();
}

void rcu_init()
{
	ensure_ready();
	softirq_register_handler(RCU_SOFTIRQ, rcu_softirq_action);
}

// The soft-interrupt loop's quiescent state for the soft-interrupt flavour.
void rcu_mark_scheduler_active()
{
	WARN_ON(sched_switch_count() != 0);
	scheduler_active = 1;
}


void call_rcu(rcu_head* head, void (*func)(rcu_head*)) { enqueue(head, func, &rcu_ctrlblk, &rcu_data); }
void call_rcu_bh(rcu_head* head, void (*func)(rcu_head*)) { enqueue(head, func, &rcu_bh_ctrlblk, &rcu_bh_data); }

void synchronize_rcu() {}
void synchronize_sched() {}
void rcu_barrier() { rcu_barrier_common(0); }
void rcu_barrier_bh() { rcu_barrier_common(1); }
void rcu_barrier_sched() { rcu_barrier_common(2); }
long rcu_batches_completed() { return rcu_ctrlblk.completed; }
long rcu_batches_completed_bh() { return rcu_bh_ctrlblk.completed; }

void rcu_note_tick(int, int user)
{
	ensure_ready();
	int count = preempt_count();
	// A tick that hit user mode, or the idle task outside soft interrupts and nested hard
	// interrupts, counts for both flavours. Any other tick outside soft interrupts counts for the
	// soft-interrupt flavour alone.
	if (user || (sched_cpu_is_idle(0) && scheduler_active && !(count & SOFTIRQ_MASK) &&
		     (count & HARDIRQ_MASK) <= HARDIRQ_OFFSET)) {
		rcu_data.passed_quiesc = 1;
		rcu_bh_data.passed_quiesc = 1;
	} else if (!(count & SOFTIRQ_MASK)) {
		rcu_bh_data.passed_quiesc = 1;
	}
	raise_rcu();
}

int rcu_callbacks_pending(int)
{
	if (!rcu_ready)
		return 0;
	return pending_for(&rcu_ctrlblk, &rcu_data) || pending_for(&rcu_bh_ctrlblk, &rcu_bh_data);
}

int rcu_needs_processor(int cpu)
{
	return rcu_data.nxtlist || rcu_bh_data.nxtlist || rcu_callbacks_pending(cpu);
}

// A task's own run is the soft interrupt's work and runs as one: with
// soft interrupts on, an interrupt ending in the middle of a callback ran
// the soft interrupt again, and that run started over at the head of the
// done list, at callbacks the outer run had already called (their objects
// freed by then).
void rcu_softirq_run()
{
	bh_guard g;
	run_flavours();
}

// --- sleepable RCU ---

int init_srcu_struct(srcu_struct* sp)
{
	sp->completed = 0;
	sp->mutex = kmalloc_obj<mutex>(GFP_KERNEL);
	sp->per_cpu_ref = kzalloc_array<int>(2, GFP_KERNEL);
	if (!sp->mutex || !sp->per_cpu_ref) {
		kfree(sp->mutex);
		kfree(sp->per_cpu_ref);
		sp->mutex = nullptr;
		sp->per_cpu_ref = nullptr;
		return -ENOMEM;
	}
	mutex_init(sp->mutex);
	return 0;
}

void cleanup_srcu_struct(srcu_struct* sp)
{
	// Readers are still inside and will touch the counters again, so the memory is kept and a
	// warning given.
	if (sp->per_cpu_ref && (sp->per_cpu_ref[0] || sp->per_cpu_ref[1])) {
		WARN_ON(true);
		return;
	}
	kfree(sp->per_cpu_ref);
	kfree(sp->mutex);
	sp->per_cpu_ref = nullptr;
	sp->mutex = nullptr;
}

// The returned slot must be handed to srcu_read_unlock: completed may move on meanwhile, and its
// low bit would then name the other slot.
int srcu_read_lock(srcu_struct* sp)
{
	preempt_disable();
	int idx = sp->completed & 1;
	sp->per_cpu_ref[idx]++;
	preempt_enable();
	return idx;
}

void srcu_read_unlock(srcu_struct* sp, int idx)
{
	preempt_disable();
	sp->per_cpu_ref[idx]--;
	preempt_enable();
}

void synchronize_srcu(srcu_struct* sp)
{
	int idx = sp->completed;
	mutex_guard guard(sp->mutex);
	// idx was read before waiting for the mutex. If completed has risen by two since, another
	// caller's whole flip and wait began after this call and covers it.
	if (sp->completed - idx >= 2)
		return;
	synchronize_sched();
	idx = sp->completed & 1;
	// New readers now take the other slot, so the old one can drain even under a steady flow of
	// readers. With completed going from 4 to 5, slot 0 drains while slot 1 fills.
	sp->completed++;
	synchronize_sched();
	while (sp->per_cpu_ref[idx])
		schedule_timeout_interruptible(1);
	synchronize_sched();
}

long srcu_batches_completed(srcu_struct* sp) { return sp->completed; }

// The tick's hook.
void rcu_tick_check(int user)
{
	if (rcu_callbacks_pending(0))
		rcu_note_tick(0, user);
}
