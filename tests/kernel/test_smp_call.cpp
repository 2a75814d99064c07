// The single-processor cross-call: the function runs here with interrupts
// off, the caller's interrupt state comes back, and a call for another
// processor warns and still runs.
#include <asm/irqflags.h>
#include <zuvex/ktest.h>
#include <zuvex/smp.h>
#include "log_capture.h"

namespace {

struct call_record {
	int runs;
	bool irqs_were_off;
};

void record_call(void* p)
{
	auto* r = static_cast<call_record*>(p);
	r->runs++;
	r->irqs_were_off = irqs_disabled();
}

void test_call_runs_with_interrupts_off(ktest_ctx* t)
{
	call_record r = {};
	KT_EXPECT(t, irqs_enabled());
	KT_EXPECT_EQ(t, smp_call_function_single(0, record_call, &r, 1), 0);
	KT_EXPECT_EQ(t, r.runs, 1);
	KT_EXPECT(t, r.irqs_were_off);
	KT_EXPECT(t, irqs_enabled());
}

void test_call_keeps_a_caller_interrupts_off(ktest_ctx* t)
{
	call_record r = {};
	{
		irq_save_guard g;
		KT_EXPECT_EQ(t, smp_call_function_single(0, record_call, &r, 0), 0);
		KT_EXPECT(t, irqs_disabled());
	}
	KT_EXPECT_EQ(t, r.runs, 1);
}

void test_call_for_another_processor_warns_and_runs(ktest_ctx* t)
{
	report_state_guard g;
	call_record r = {};
	log_capture log;
	KT_EXPECT_EQ(t, smp_call_function_single(1, record_call, &r, 1), 0);
	KT_EXPECT_EQ(t, r.runs, 1);
	KT_EXPECT(t, r.irqs_were_off);
	KT_EXPECT(t, strstr(log.text(), "<4>WARNING: at kernel/up.cpp:") != nullptr);
}

} // namespace

KTEST_SUITE(smp_call,
	KTEST_CASE(test_call_runs_with_interrupts_off),
	KTEST_CASE(test_call_keeps_a_caller_interrupts_off),
	KTEST_CASE(test_call_for_another_processor_warns_and_runs));
