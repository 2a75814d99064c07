// Soft interrupts raised from hard-interrupt context run on interrupt
// exit, with at most 10 restart passes; tasklets run once per scheduling,
// in order, and a disabled tasklet waits.
#include <asm/io.h>
#include <asm/irqflags.h>
#include <zuvex/interrupt.h>
#include <zuvex/irq.h>
#include <zuvex/debug.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include "log_capture.h"
#include "timer_irq_borrow.h"
#include <zuvex/preempt.h>
#include <zuvex/rcupdate.h>

namespace {

// Slot 6 has no handler on one processor: the tests borrow it.
constexpr unsigned TEST_SOFTIRQ = SCHED_SOFTIRQ;

struct softirq_probe {
	unsigned runs;
	unsigned raise_until;        // the handler raises itself until runs reaches this
	bool saw_softirq_context;
	bool saw_hardirq;
	unsigned hard_calls;
	bool raise_from_hardirq;
	unsigned wakeups_in_hardirq;
};
softirq_probe probe;

void test_softirq_handler(softirq_action*)
{
	probe.runs++;
	probe.saw_softirq_context = in_softirq();
	probe.saw_hardirq = in_irq();
	if (probe.runs < probe.raise_until)
		softirq_raise(TEST_SOFTIRQ);
}

int raising_pit_handler(unsigned, void*)
{
	probe.hard_calls++;
	if (probe.raise_from_hardirq && probe.hard_calls == 1) {
		// One interrupt only: the count below belongs to its exit.
		outb(0x30, 0x43);
		unsigned w = softirq_thread_wakeups;
		softirq_raise(TEST_SOFTIRQ);
		probe.wakeups_in_hardirq = softirq_thread_wakeups - w;
	}
	return IRQ_HANDLED;
}

void pit_start()
{
	outb(0x34, 0x43);
	outb(1193 & 0xff, 0x40);
	outb(1193 >> 8, 0x40);
}

// Mode 0 waits with its output low until a count is written: no edge.
void pit_stop()
{
	outb(0x30, 0x43);
}

bool wait_for(unsigned* counter, unsigned target)
{
	for (unsigned long i = 0; i < 400000000ul; i++) {
		if (__atomic_load_n(counter, __ATOMIC_RELAXED) >= target)
			return true;
		asm volatile("pause");
	}
	return false;
}

void probe_reset()
{
	probe = {};
	softirq_register_handler(TEST_SOFTIRQ, test_softirq_handler);
}

void drain()
{
	probe.raise_until = 0;
	softirq_run_pending();
	softirq_register_handler(TEST_SOFTIRQ, nullptr);
}

void raised_in_hardirq_runs_on_irq_exit(ktest_ctx* t)
{
	timer_irq_borrow borrow;   // line 0 and the PIT are this test's
	probe_reset();
	probe.raise_from_hardirq = true;
	probe.raise_until = 1000;
	// The firmware left the PIT running: quiet it so the first interrupt
	// on the line is the one this test starts.
	pit_stop();
	KT_ASSERT_EQ(t, request_irq(0, raising_pit_handler, 0, "ktest-softirq", nullptr), 0);
	preempt_disable();
	pit_start();
	bool fired = wait_for(&probe.hard_calls, 1);
	// A real interrupt's exit ran the soft interrupt, in soft-interrupt
	// context, before the interrupted code continued here.  How many
	// rounds ran depends on how many further interrupt exits a loaded
	// host squeezes in; the exact pass limit is checked below on a
	// simulated exit.
	unsigned runs = probe.runs;
	preempt_enable();
	pit_stop();
	free_irq(0, nullptr);
	KT_EXPECT(t, fired);
	KT_EXPECT(t, runs >= 10);
	KT_EXPECT(t, probe.saw_softirq_context);
	KT_EXPECT(t, !probe.saw_hardirq);
	KT_EXPECT_EQ(t, probe.wakeups_in_hardirq, 0);
	drain();
}

void hardirq_exit_runs_ten_passes(ktest_ctx* t)
{
	// The exit path of a hard interrupt, entered by hand with interrupts
	// off so that nothing else can interrupt it: a soft interrupt that
	// keeps raising itself gets exactly 10 passes and stays pending.
	probe_reset();
	probe.raise_until = 1000;
	preempt_disable();
	local_irq_disable();
	hardirq_context_enter();
	unsigned long w = softirq_thread_wakeups;
	softirq_raise_irqs_off(TEST_SOFTIRQ);
	KT_EXPECT_EQ(t, softirq_thread_wakeups - w, 0);   // no wake-up from hard-interrupt context
	hardirq_context_exit();
	local_irq_disable();
	unsigned runs = probe.runs;
	bool still_pending = local_softirq_pending() & (1u << TEST_SOFTIRQ);
	local_irq_enable();
	preempt_enable();
	KT_EXPECT_EQ(t, runs, 10);
	KT_EXPECT(t, still_pending);
	KT_EXPECT(t, probe.saw_softirq_context);
	KT_EXPECT(t, !probe.saw_hardirq);
	drain();
}

void process_context_raise_wakes_thread_and_loop_stops_at_ten(ktest_ctx* t)
{
	probe_reset();
	probe.raise_until = 1000;
	// Neither a tick's interrupt exit nor the woken thread may run the
	// pending work before the counts are read.
	preempt_disable();
	local_irq_disable();
	unsigned long w = softirq_thread_wakeups;
	softirq_raise(TEST_SOFTIRQ);
	unsigned long raise_wakeups = softirq_thread_wakeups - w;
	unsigned runs_before = probe.runs;
	w = softirq_thread_wakeups;
	softirq_run_pending();
	local_irq_disable();
	unsigned runs = probe.runs;
	bool still_pending = local_softirq_pending() & (1u << TEST_SOFTIRQ);
	unsigned long run_wakeups = softirq_thread_wakeups - w;
	local_irq_enable();
	preempt_enable();
	KT_EXPECT_EQ(t, raise_wakeups, 1);
	KT_EXPECT_EQ(t, runs_before, 0);
	KT_EXPECT_EQ(t, runs, 10);
	// Still pending after the budget: handed to the thread.
	KT_EXPECT(t, still_pending);
	KT_EXPECT(t, run_wakeups >= 1);
	KT_EXPECT_EQ(t, preempt_count(), 0);
	drain();
	KT_EXPECT(t, !(local_softirq_pending() & (1u << TEST_SOFTIRQ)));
}

void local_bh_enable_runs_pending_unless_nested(ktest_ctx* t)
{
	probe_reset();
	local_bh_disable();
	local_bh_disable();
	softirq_raise(TEST_SOFTIRQ);
	softirq_run_pending();
	KT_EXPECT_EQ(t, probe.runs, 0);
	local_bh_enable();
	KT_EXPECT_EQ(t, probe.runs, 0);
	local_bh_enable();
	KT_EXPECT_EQ(t, probe.runs, 1);
	KT_EXPECT_EQ(t, preempt_count(), 0);
	drain();
}

// Regression: leaving a bottom-half read-side section dropped the count
// without running what was raised inside it, so the work waited for the
// next interrupt's exit.
void rcu_read_unlock_bh_runs_raised_softirq(ktest_ctx* t)
{
	probe_reset();
	// An interrupt's exit inside the section leaves the work pending.
	rcu_read_lock_bh();
	softirq_raise(TEST_SOFTIRQ);
	unsigned inside = probe.runs;
	rcu_read_unlock_bh();
	unsigned after_plain = probe.runs;
	{
		rcu_read_bh_guard g;
		softirq_raise(TEST_SOFTIRQ);
		KT_EXPECT_EQ(t, probe.runs, after_plain);
	}
	unsigned after_guard = probe.runs;
	KT_EXPECT_EQ(t, inside, 0);
	KT_EXPECT_EQ(t, after_plain, 1);
	KT_EXPECT_EQ(t, after_guard, 2);
	KT_EXPECT_EQ(t, preempt_count(), 0);
	drain();
}

int order[8];
int norder;
void record(unsigned long v)
{
	if (norder < 8)
		order[norder++] = static_cast<int>(v);
}

void tasklets_run_once_in_order(ktest_ctx* t)
{
	norder = 0;
	tasklet a, b, c, h;
	tasklet_init(&a, record, 1);
	tasklet_init(&b, record, 2);
	tasklet_init(&c, record, 3);
	tasklet_init(&h, record, 9);
	{
		irq_save_guard g;   // no tick's soft interrupts in between
		tasklet_schedule(&a);
		tasklet_schedule(&b);
		tasklet_schedule(&a);   // already scheduled: runs once
		tasklet_schedule(&c);
		tasklet_hi_schedule(&h);
	}
	softirq_run_pending();
	KT_ASSERT_EQ(t, norder, 4);
	// The high queue (soft interrupt 0) runs before the normal one (5).
	KT_EXPECT_EQ(t, order[0], 9);
	KT_EXPECT_EQ(t, order[1], 1);
	KT_EXPECT_EQ(t, order[2], 2);
	KT_EXPECT_EQ(t, order[3], 3);
	KT_EXPECT_EQ(t, a.state, 0);
	tasklet_schedule(&a);
	softirq_run_pending();
	KT_EXPECT_EQ(t, norder, 5);
}

void disabled_tasklet_waits_until_enabled(ktest_ctx* t)
{
	norder = 0;
	tasklet a;
	tasklet_init(&a, record, 7);
	tasklet_disable(&a);
	tasklet_schedule(&a);
	softirq_run_pending();
	KT_EXPECT_EQ(t, norder, 0);
	KT_EXPECT(t, a.state & 1);
	KT_EXPECT(t, local_softirq_pending() & (1u << TASKLET_SOFTIRQ));
	tasklet_enable(&a);
	softirq_run_pending();
	KT_EXPECT_EQ(t, norder, 1);
	KT_EXPECT_EQ(t, a.state, 0);
}

void tasklet_kill_of_idle_tasklet_returns(ktest_ctx* t)
{
	norder = 0;
	tasklet a;
	tasklet_init(&a, record, 1);
	tasklet_kill(&a);
	KT_EXPECT_EQ(t, a.state, 0);
	// A queued one runs before the kill completes.
	tasklet_schedule(&a);
	tasklet_kill(&a);
	KT_EXPECT_EQ(t, a.state, 0);
	KT_EXPECT_EQ(t, norder, 1);
}

unsigned count_of(const char* text, const char* what)
{
	unsigned n = 0;
	for (const char* p = text; (p = strstr(p, what)); p++)
		n++;
	return n;
}

// The debug build's check of the bottom-half enable, entered twice from a
// hard interrupt (by hand, interrupts off): one report naming the misuse,
// not one per call.  The release form is the inline count update alone.
void bottom_half_enable_in_hard_interrupt_warned_nothing(ktest_ctx* t)
{
	if constexpr (!zuvex_debug)
		return;
	unsigned reports;
	{
		report_state_guard guard;
		log_capture log;
		for (int i = 0; i < 2; i++) {
			preempt_disable();
			local_irq_disable();
			hardirq_context_enter();
			local_bh_disable();
			local_bh_enable();
			hardirq_context_exit();
			local_irq_enable();
			preempt_enable();
		}
		reports = count_of(log.text(), "bottom halves enabled in a hard interrupt");
	}
	KT_EXPECT_EQ(t, reports, 1u);
}

} // namespace

KTEST_SUITE(softirq,
	KTEST_CASE(raised_in_hardirq_runs_on_irq_exit),
	KTEST_CASE(hardirq_exit_runs_ten_passes),
	KTEST_CASE(process_context_raise_wakes_thread_and_loop_stops_at_ten),
	KTEST_CASE(local_bh_enable_runs_pending_unless_nested),
	KTEST_CASE(rcu_read_unlock_bh_runs_raised_softirq),
	KTEST_CASE(tasklets_run_once_in_order),
	KTEST_CASE(disabled_tasklet_waits_until_enabled),
	KTEST_CASE(tasklet_kill_of_idle_tasklet_returns),
	KTEST_CASE(bottom_half_enable_in_hard_interrupt_warned_nothing));
