// Soft interrupts and tasklets, and the hard-interrupt bracket of do_IRQ.
#include <asm/irqflags.h>
#include <zuvex/interrupt.h>
#include <zuvex/kernel.h>
#include <zuvex/optional_hooks.h>
#include <zuvex/panic.h>
#include <zuvex/preempt.h>
#include <zuvex/rcupdate.h>
#include <zuvex/sched.h>

// Runs work that interrupts put off: raising a number sets its bit in irq_stat.softirq_pending,
// and softirq_run_loop later calls the handler registered for each set bit. The loop is reached
// from the exit of a hard interrupt, from enabling bottom halves, or from the thread that
// softirq_thread_wake wakes. Tasklets wait on two queues, each drained by its own handler. The
// pending word and the queues change with interrupts off, and softirq_boot_init must run before a
// tasklet is queued because it sets the tail pointers.
irq_cpustat irq_stat;
unsigned long softirq_thread_wakeups;

namespace {

constexpr int MAX_SOFTIRQ_RESTART = 10;

softirq_action softirq_vec[NR_SOFTIRQS];
void* softirq_thread;

// tail points at the last tasklet's next field, or at head when the queue is empty, so appending
// needs no special case.
struct tasklet_queue {
	tasklet* head;
	tasklet** tail;
};
tasklet_queue tasklet_normal, tasklet_high;

void softirq_pending_mark(unsigned nr)
{
	irq_stat.softirq_pending |= 1u << nr;
}

void softirq_run_loop()
{
	int restart = MAX_SOFTIRQ_RESTART;
	u32 pending = local_softirq_pending();
	// Keeps in_interrupt() true during the handlers, so the exit of an interrupt that arrives
	// meanwhile doesn't start a second loop.
	add_preempt_count(SOFTIRQ_OFFSET);
	do {
		// Cleared before interrupts come back on: a raise during the handlers then sets a fresh
		// bit for the next pass instead of being wiped.
		irq_stat.softirq_pending = 0;
		local_irq_enable();
		// Straight to each raised number: the network's receive is the
		// fourth, passed on every packet.
		for (u32 p = pending; p; p &= p - 1) {
			softirq_action* h = softirq_vec + __builtin_ctz(p);
			int before = preempt_count();
			if (h->action)
				h->action(h);
			if (before != preempt_count()) {
				printk(KERN_ERR "huh, entered softirq %td %pwith preempt_count %08x, exited with %08x?\n",
					h - softirq_vec, reinterpret_cast<void*>(h->action), before, preempt_count());
				preempt_count_restore(before);
			}
			rcu_bh_quiescent_state();
		}
		local_irq_disable();
		pending = local_softirq_pending();
	} while (pending && --restart);
	// Work that is still arriving after 10 passes goes to the thread, so it can't hold up the
	// interrupted task without end.
	if (pending)
		softirq_thread_wake();
#ifdef ZUVEX_DEBUG
	_local_bh_enable();
#else
	sub_preempt_count(SOFTIRQ_OFFSET);   // here in no hard interrupt, interrupts off
#endif
}

void tasklet_queue_append(tasklet_queue* q, tasklet* t)
{
	t->next = nullptr;
	*q->tail = t;
	q->tail = &t->next;
}

void tasklet_run_queue(tasklet_queue* q, unsigned nr)
{
	local_irq_disable();
	// Detaching the whole list keeps interrupts off only briefly, and tasklets queued from now on
	// wait for a later pass.
	tasklet* list = q->head;
	q->head = nullptr;
	q->tail = &q->head;
	local_irq_enable();
	while (list) {
		tasklet* t = list;
		list = list->next;
		if (__atomic_load_n(&t->count, __ATOMIC_ACQUIRE) == 0) {
			// The scheduled bit is cleared before the function runs, so the function may schedule
			// its own tasklet again.
			if (!(__atomic_fetch_and(&t->state, ~(1ul << TASKLET_STATE_SCHED), __ATOMIC_ACQ_REL) & 1))
				panic("tasklet queued without its scheduled bit");
			t->func(t->data);
			continue;
		}
		// Disabled: queue it again and retry on the next pass.
		local_irq_disable();
		tasklet_queue_append(q, t);
		softirq_pending_mark(nr);
		local_irq_enable();
	}
}

void tasklet_softirq_run(softirq_action*)
{
	tasklet_run_queue(&tasklet_normal, TASKLET_SOFTIRQ);
}

void tasklet_hi_softirq_run(softirq_action*)
{
	tasklet_run_queue(&tasklet_high, HI_SOFTIRQ);
}

bool warned_hardirq_bh, warned_irqs_on_bh, warned_bh_enable;

} // namespace

void softirq_register_handler(unsigned nr, void (*action)(softirq_action*))
{
	softirq_vec[nr].action = action;
}

void softirq_thread_set(void* task)
{
	softirq_thread = task;
}

void softirq_thread_wake()
{
	softirq_thread_wakeups++;
	if (softirq_thread)
		wake_up_process_hook(softirq_thread);
}

void softirq_raise_irqs_off(unsigned nr)
{
	softirq_pending_mark(nr);
	// Inside an interrupt the exit path finds the bit; elsewhere no such exit is due, so the
	// thread is woken.
	if (!in_interrupt())
		softirq_thread_wake();
}

void softirq_raise(unsigned nr)
{
	irq_save_guard g;
	softirq_raise_irqs_off(nr);
}

void softirq_run_pending()
{
	if (in_interrupt())
		return;
	irq_save_guard g;
	if (local_softirq_pending())
		softirq_run_loop();
}

void hardirq_context_enter()
{
	// Tested before the count goes up, since in_interrupt() is true from then on.
	bool idle = current_is_idle_task() && !in_interrupt();
	add_preempt_count(HARDIRQ_OFFSET);
	if (idle && &tick_idle_irq_enter)
		tick_idle_irq_enter();
}

void hardirq_context_exit()
{
	// Leaves a count of 1: in_interrupt() can turn false so that pending work may run, while
	// preemption stays off until the last line.
	sub_preempt_count(HARDIRQ_OFFSET - 1);
	if (!in_interrupt() && local_softirq_pending())
		softirq_run_pending();
	sub_preempt_count(1);
}

void _local_bh_enable()
{
	if (in_irq() && !warned_hardirq_bh) {
		warned_hardirq_bh = true;
		warn_slowpath("kernel/softirq", __LINE__, nullptr);
	}
	if (!irqs_disabled() && !warned_irqs_on_bh) {
		warned_irqs_on_bh = true;
		warn_slowpath("kernel/softirq", __LINE__, nullptr);
	}
	sub_preempt_count(SOFTIRQ_OFFSET);
}

void local_bh_enable_checked()
{
	if ((in_irq() || irqs_disabled()) && !warned_bh_enable) {
		warned_bh_enable = true;
		warn_slowpath("kernel/softirq", __LINE__, KERN_ERR "bottom halves enabled %s\n",
			in_irq() ? "in a hard interrupt" : "with interrupts off");
	}
	// Holds back a count of 1, as in hardirq_context_exit; the reschedule check at the end makes
	// up for a preemption that this delayed.
	sub_preempt_count(SOFTIRQ_OFFSET - 1);
	if (!in_interrupt() && local_softirq_pending())
		softirq_run_pending();
	sub_preempt_count(1);
	preempt_check_resched();
}

void local_bh_enable_ip(unsigned long)
{
	local_bh_enable();
}

void tasklet_init(tasklet* t, void (*func)(unsigned long), unsigned long data)
{
	t->next = nullptr;
	t->state = 0;
	t->count = 0;
	t->func = func;
	t->data = data;
}

// Expects the scheduled bit to be set already, because tasklet_run_queue panics on a queued
// tasklet without it.
void __tasklet_schedule(tasklet* t)
{
	irq_save_guard g;
	tasklet_queue_append(&tasklet_normal, t);
	softirq_raise_irqs_off(TASKLET_SOFTIRQ);
}

void __tasklet_hi_schedule(tasklet* t)
{
	irq_save_guard g;
	tasklet_queue_append(&tasklet_high, t);
	softirq_raise_irqs_off(HI_SOFTIRQ);
}

void tasklet_kill(tasklet* t)
{
	if (in_interrupt())
		printk("Attempt to kill tasklet from interrupt\n");
	// A bit that was already set means that the tasklet is queued, so this yields until a run
	// clears it and then tries to claim it again. A disabled tasklet keeps its bit, so the wait
	// lasts until it is enabled.
	while (__atomic_fetch_or(&t->state, 1ul << TASKLET_STATE_SCHED, __ATOMIC_ACQ_REL) & 1) {
		do {
			yield();
		} while (__atomic_load_n(&t->state, __ATOMIC_ACQUIRE) & 1);
	}
	__atomic_and_fetch(&t->state, ~(1ul << TASKLET_STATE_SCHED), __ATOMIC_RELEASE);
}

void softirq_boot_init()
{
	tasklet_normal = { nullptr, &tasklet_normal.head };
	tasklet_high = { nullptr, &tasklet_high.head };
	softirq_register_handler(TASKLET_SOFTIRQ, tasklet_softirq_run);
	softirq_register_handler(HI_SOFTIRQ, tasklet_hi_softirq_run);
}
