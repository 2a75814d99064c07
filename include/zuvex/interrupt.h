// Soft interrupts, tasklets and the hard-interrupt context bracket.
#pragma once
#include <zuvex/preempt.h>
#include <zuvex/types.h>

enum softirq_nr : unsigned {
	HI_SOFTIRQ = 0, TIMER_SOFTIRQ, NET_TX_SOFTIRQ, NET_RX_SOFTIRQ, BLOCK_SOFTIRQ,
	TASKLET_SOFTIRQ, SCHED_SOFTIRQ, HRTIMER_SOFTIRQ, RCU_SOFTIRQ, NR_SOFTIRQS
};

struct softirq_action {
	void (*action)(softirq_action*);
};

// Per-processor interrupt statistics; the pending word comes first.
struct irq_cpustat {
	u32 softirq_pending;
	unsigned irq0_irqs;
	unsigned nmi_count;
	unsigned thermal_irqs;
	unsigned error_irqs;
};
extern irq_cpustat irq_stat;

void softirq_register_handler(unsigned nr, void (*action)(softirq_action*));
void softirq_raise(unsigned nr);
void softirq_raise_irqs_off(unsigned nr);
void softirq_run_pending();
void softirq_boot_init();
void hardirq_context_enter();
void hardirq_context_exit();
inline void local_bh_disable() { add_preempt_count(SOFTIRQ_OFFSET); }
void local_bh_enable_checked();
inline u32 local_softirq_pending()
{
	return __atomic_load_n(&irq_stat.softirq_pending, __ATOMIC_RELAXED);
}
// Soft interrupts back on, running what became pending.  Inline: the socket
// lock, the route cache and the device queue each take and drop soft
// interrupts several times a packet.  The debug build's out-of-line form
// also checks that it is not called from a hard interrupt or with
// interrupts off.
[[gnu::always_inline]] inline void local_bh_enable()
{
#ifdef ZUVEX_DEBUG
	local_bh_enable_checked();
#else
	sub_preempt_count(SOFTIRQ_OFFSET - 1);   // preemption stays off while pending work runs
	if (!in_interrupt() && local_softirq_pending())
		softirq_run_pending();
	sub_preempt_count(1);
	preempt_check_resched();
#endif
}
void local_bh_enable_ip(unsigned long ip);
void _local_bh_enable();
// Soft interrupts held off for a scope (one local_bh_enable on leaving,
// which runs what became pending).
class bh_guard {
public:
	bh_guard() { local_bh_disable(); }
	~bh_guard() { local_bh_enable(); }
	bh_guard(const bh_guard&) = delete;
	bh_guard& operator=(const bh_guard&) = delete;
};

// Hooks for the soft-interrupt thread ("ksoftirqd/%d"), which needs the
// scheduler: softirq_thread_wake() is a no-op until a thread is
// registered with softirq_thread_set().
void softirq_thread_set(void* task);
void softirq_thread_wake();
extern unsigned long softirq_thread_wakeups;   // counts wake requests, for tests
// The scheduler wakes a task it is handed as an untyped pointer (kernel/sched.cpp).
void wake_up_process_hook(void* task);

struct tasklet {
	tasklet* next;
	unsigned long state;
	int count;
	void (*func)(unsigned long);
	unsigned long data;
};
constexpr unsigned TASKLET_STATE_SCHED = 0;

void tasklet_init(tasklet* t, void (*func)(unsigned long), unsigned long data);
void __tasklet_schedule(tasklet* t);
void __tasklet_hi_schedule(tasklet* t);
void tasklet_kill(tasklet* t);
inline void tasklet_schedule(tasklet* t)
{
	if (!(__atomic_fetch_or(&t->state, 1ul << TASKLET_STATE_SCHED, __ATOMIC_ACQ_REL) & 1))
		__tasklet_schedule(t);
}
inline void tasklet_hi_schedule(tasklet* t)
{
	if (!(__atomic_fetch_or(&t->state, 1ul << TASKLET_STATE_SCHED, __ATOMIC_ACQ_REL) & 1))
		__tasklet_hi_schedule(t);
}
inline void tasklet_disable_nosync(tasklet* t) { __atomic_add_fetch(&t->count, 1, __ATOMIC_ACQ_REL); }
inline void tasklet_disable(tasklet* t) { tasklet_disable_nosync(t); }
inline void tasklet_enable(tasklet* t) { __atomic_sub_fetch(&t->count, 1, __ATOMIC_ACQ_REL); }
