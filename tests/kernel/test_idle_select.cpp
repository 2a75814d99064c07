// The idle routine choice and the "idle" option; debug registers follow
// the task that set them across a switch.
#include <asm/idle.h>
#include <asm/processor.h>
#include <asm/irqflags.h>
#include <zuvex/clockchips.h>
#include <zuvex/errno.h>
#include <zuvex/ktest.h>
#include <zuvex/notifier.h>
#include <zuvex/sched.h>
#include <zuvex/string.h>
#include "ktest_threads.h"
#include "log_capture.h"

namespace {

constexpr int MWAIT_BIT = 4 * 32 + 3;
constexpr u8 INTEL = 0, AMD = 2;

struct idle_case {
	const char* what;
	u8 vendor, family, model;
	int cpuid_level;
	bool has_mwait;
	u32 ecx5, edx5;
	const char* option;   // applied first, or null
	idle_routine want;
};

void test_idle_routine_selection(ktest_ctx* t)
{
	static constexpr idle_case cases[] = {
		{ "no mwait", INTEL, 6, 14, 10, false, 0, 0, nullptr, idle_routine::default_halt },
		{ "mwait, leaf 5 without extensions", INTEL, 6, 14, 10, true, 0, 0, nullptr, idle_routine::mwait },
		{ "mwait, extensions and C1 sub-states", INTEL, 6, 14, 10, true, 1, 0x20, nullptr, idle_routine::mwait },
		{ "mwait, extensions but no C1 sub-state", INTEL, 6, 14, 10, true, 1, 0x0f, nullptr,
		  idle_routine::default_halt },
		{ "mwait without leaf 5", INTEL, 6, 14, 4, true, 0, 0, nullptr, idle_routine::default_halt },
		{ "mwait forced without leaf 5", INTEL, 6, 14, 4, true, 0, 0, "mwait", idle_routine::mwait },
		{ "nomwait", INTEL, 6, 14, 10, true, 0, 0, "nomwait", idle_routine::default_halt },
		{ "AMD family 0x10", AMD, 0x10, 2, 5, false, 0, 0, nullptr, idle_routine::c1e_aware },
		{ "AMD family 0xf late model", AMD, 0xf, 0x40, 1, false, 0, 0, nullptr, idle_routine::c1e_aware },
		{ "AMD family 0xf early model", AMD, 0xf, 0x3f, 1, false, 0, 0, nullptr, idle_routine::default_halt },
		{ "AMD family 6", AMD, 6, 8, 1, false, 0, 0, nullptr, idle_routine::default_halt },
		{ "Intel family 0xf", INTEL, 0xf, 0x40, 2, false, 0, 0, nullptr, idle_routine::default_halt },
	};
	void (*saved)() = pm_idle;
	for (const idle_case& c : cases) {
		idle_state_reset_for_test();
		x86_cpu_info cpu{};
		cpu.vendor = c.vendor;
		cpu.family = c.family;
		cpu.model = c.model;
		cpu.cpuid_level = c.cpuid_level;
		if (c.has_mwait)
			set_cpu_cap(&cpu, MWAIT_BIT);
		if (c.option) {
			char buf[16];
			strcpy(buf, c.option);
			KT_EXPECT_EQ(t, idle_setup(buf), 0);
		}
		if (idle_routine_for(&cpu, c.ecx5, c.edx5) != c.want)
			ktest_fail(t, __FILE__, __LINE__, "%s", c.what);
	}
	idle_state_reset_for_test();
	pm_idle = saved;
}

void test_idle_option_values(ktest_ctx* t)
{
	void (*saved)() = pm_idle;
	int saved_override = boot_option_idle_override;
	struct opt_case {
		const char* value;
		int ret;
		idle_routine routine;
		int override, halt, nomwait;
	};
	static constexpr opt_case cases[] = {
		{ "poll", 0, idle_routine::poll, 1, 0, 0 },
		{ "mwait", 0, idle_routine::default_halt, 1, 0, 0 },
		{ "halt", 0, idle_routine::default_halt, 0, 1, 0 },
		{ "nomwait", 0, idle_routine::default_halt, 0, 0, 1 },
		{ "sleepy", -1, idle_routine::default_halt, 0, 0, 0 },
	};
	for (const opt_case& c : cases) {
		idle_state_reset_for_test();
		char buf[16];
		strcpy(buf, c.value);
		KT_EXPECT_EQ(t, idle_setup(buf), c.ret);
		KT_EXPECT(t, idle_routine_current() == c.routine);
		KT_EXPECT_EQ(t, boot_option_idle_override, c.override);
		KT_EXPECT_EQ(t, idle_halt, c.halt);
		KT_EXPECT_EQ(t, idle_nomwait, c.nomwait);
	}
	idle_state_reset_for_test();
	KT_EXPECT_EQ(t, idle_setup(nullptr), -EINVAL);
	// A routine chosen by the option is kept by the later selection.
	char poll[] = "poll";
	KT_EXPECT_EQ(t, idle_setup(poll), 0);
	idle_routine_select(&boot_cpu_data);
	KT_EXPECT(t, idle_routine_current() == idle_routine::poll);
	idle_state_reset_for_test();
	pm_idle = saved;
	boot_option_idle_override = saved_override;
}

// What the C1E-aware routine tells the clock-event chain: the broadcast
// reasons in order, and whether interrupts were off at each.
struct broadcast_log {
	bool on;
	int n;
	unsigned long reasons[8];
	bool irqs_off[8];
} bcast;

int record_broadcast(clockevent_notifier*, unsigned long reason, void*)
{
	if (bcast.on && reason >= CLOCK_EVT_NOTIFY_BROADCAST_ON && reason <= CLOCK_EVT_NOTIFY_BROADCAST_EXIT &&
		bcast.n < 8) {
		bcast.irqs_off[bcast.n] = irqs_disabled();
		bcast.reasons[bcast.n++] = reason;
	}
	return NOTIFIER_RESULT_OK;
}
clockevent_notifier bcast_listener = { record_broadcast, nullptr };

u32 fake_int_pending;
int fake_reads;
u32 fake_int_pending_read()
{
	fake_reads++;
	return fake_int_pending;
}

void test_c1e_idle_switches_to_broadcast_once(ktest_ctx* t)
{
	static bool registered;
	if (!registered) {
		clockevent_notifier_register(&bcast_listener);
		registered = true;
	}
	x86_cpu_info saved_cpu = boot_cpu_data;
	// A constant TSC keeps the clock source: the demotion is not under test.
	set_cpu_cap(&boot_cpu_data, X86_FEATURE_CONSTANT_TSC);
	clear_cpu_cap(&boot_cpu_data, X86_FEATURE_AMDC1E);
	struct step {
		u32 msr;
		bool need_resched;
		int reads;                 // MSR reads by this call
		unsigned long want[4];     // broadcast reasons, 0-terminated
		const char* log;           // expected in the log, or null for none
	};
	constexpr unsigned long FORCE = CLOCK_EVT_NOTIFY_BROADCAST_FORCE, ENTER = CLOCK_EVT_NOTIFY_BROADCAST_ENTER,
		EXIT = CLOCK_EVT_NOTIFY_BROADCAST_EXIT;
	static constexpr step steps[] = {
		{ 0, false, 1, { 0 }, nullptr },                     // no C1E: a plain halt
		{ 0x08000000, true, 0, { 0 }, nullptr },             // work waiting: straight back
		{ 0x08000000, false, 1, { FORCE, ENTER, EXIT, 0 },
		  "<6>System has AMD C1E enabled\n<6>Switch to broadcast mode on CPU0\n" },
		{ 0, false, 0, { ENTER, EXIT, 0 }, nullptr },        // detected once, forced once
	};
	idle_state_reset_for_test();
	int i = 0;
	for (const step& s : steps) {
		bcast = {};
		fake_int_pending = s.msr;
		fake_reads = 0;
		log_capture cap;
		bcast.on = true;
		local_irq_disable();
		if (s.need_resched)
			set_tsk_need_resched(current);
		c1e_idle_with(fake_int_pending_read);
		bool irqs_on = !irqs_disabled();
		bcast.on = false;
		// The idle step returns with interrupts on; the flag and its
		// copy are cleared together with them off.
		local_irq_disable();
		if (s.need_resched)
			clear_tsk_need_resched(current);
		local_irq_enable();
		KT_EXPECT(t, irqs_on);
		KT_EXPECT_EQ(t, fake_reads, s.reads);
		int want_n = 0;
		while (want_n < 4 && s.want[want_n])
			want_n++;
		if (bcast.n != want_n)
			ktest_fail(t, __FILE__, __LINE__, "step %d: %d broadcast notifications, want %d", i, bcast.n, want_n);
		for (int k = 0; k < bcast.n && k < want_n; k++) {
			KT_EXPECT_EQ(t, bcast.reasons[k], s.want[k]);
			KT_EXPECT(t, bcast.irqs_off[k]);
		}
		KT_EXPECT_STREQ(t, cap.text(), s.log ? s.log : "");
		i++;
	}
	KT_EXPECT(t, cpu_has(&boot_cpu_data, X86_FEATURE_AMDC1E));
	idle_state_reset_for_test();
	boot_cpu_data = saved_cpu;
}

unsigned long read_dr0()
{
	unsigned long v;
	asm volatile("movl %%db0, %0" : "=r"(v));
	return v;
}
void write_dr0(unsigned long v) { asm volatile("movl %0, %%db0" : : "r"(v)); }

void dr0_reader(void* p) { *static_cast<unsigned long*>(p) = read_dr0(); }

void test_debug_registers_not_switched(ktest_ctx* t)
{
	constexpr unsigned long mark = 0xc0de0000;
	write_dr0(0);
	unsigned long seen = 1;
	ktest_thread th;
	KT_ASSERT(t, ktest_thread_create(&th, dr0_reader, &seen, "dr-task"));
	// Breakpoint 0 stays disabled (DR7 0): only the address travels.
	th.task->thread.debugreg[0] = mark;
	th.task->thread.debugreg[5] = 0;
	set_ti_thread_flag(th.task->stack, TIF_DEBUG);
	// The join returns once the reader has read, while the thread may
	// still run on to its exit: every switch back to it loads its DR0
	// again. Only after its last switch (its record released) may the
	// register be cleared for the second part.
	ktest_thread_hold(&th);
	ktest_thread_start(&th);
	KT_EXPECT(t, ktest_thread_join_released(&th));
	KT_EXPECT_EQ(t, seen, mark);
	write_dr0(0);
	// Without the flag the saved values stay unloaded.
	seen = 1;
	KT_ASSERT(t, ktest_thread_create(&th, dr0_reader, &seen, "dr-plain"));
	th.task->thread.debugreg[0] = mark;
	ktest_thread_start(&th);
	ktest_thread_join(&th);
	KT_EXPECT_EQ(t, seen, 0ul);
}

} // namespace

KTEST_SUITE(idle_select, KTEST_CASE(test_idle_routine_selection), KTEST_CASE(test_idle_option_values),
	KTEST_CASE(test_c1e_idle_switches_to_broadcast_once),
	KTEST_CASE(test_debug_registers_not_switched));
