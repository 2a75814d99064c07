// Interrupt lines as managed resources: detaching the device frees them;
// freeing one by hand drops its record.
#include <zuvex/device.h>
#include <zuvex/irq.h>
#include <zuvex/ktest.h>
#include <zuvex/string.h>
#include "log_capture.h"

namespace {

// Lines with no device behind them on the test machine.
constexpr unsigned LINE_A = 10, LINE_B = 11;

int never(unsigned, void*) { return IRQ_NONE; }

bool line_held_by(unsigned irq, void* dev_id)
{
	for (irq_action* a = irq_desc[irq].action; a; a = a->next)
		if (a->dev_id == dev_id)
			return true;
	return false;
}

void test_devm_irq_left_requested_after_detach(ktest_ctx* t)
{
	device d{};
	d.release = [](device*) {};
	device_initialize(&d);
	int cookie_a, cookie_b;
	KT_ASSERT_EQ(t, devm_request_irq(&d, LINE_A, never, 0, "ktest-devm-a", &cookie_a), 0);
	KT_ASSERT_EQ(t, devm_request_irq(&d, LINE_B, never, 0, "ktest-devm-b", &cookie_b), 0);
	KT_EXPECT(t, line_held_by(LINE_A, &cookie_a));
	KT_EXPECT(t, line_held_by(LINE_B, &cookie_b));
	// A refused request leaves no record behind.
	int other;
	KT_EXPECT(t, devm_request_irq(&d, LINE_A, never, 0, "ktest-devm-c", &other) < 0);

	devm_free_irq(&d, LINE_B, &cookie_b);
	KT_EXPECT(t, !line_held_by(LINE_B, &cookie_b));
	// Only line A's record is left.
	KT_EXPECT_EQ(t, devres_unwind_device(&d), 1);
	KT_EXPECT(t, !line_held_by(LINE_A, &cookie_a));
	KT_EXPECT(t, irq_desc[LINE_A].action == nullptr);
	put_device(&d);
}

void test_devm_free_irq_without_record_warns(ktest_ctx* t)
{
	device d{};
	d.release = [](device*) {};
	device_initialize(&d);
	int cookie;
	KT_ASSERT_EQ(t, request_irq(LINE_A, never, 0, "ktest-plain", &cookie), 0);
	{
		log_capture log;
		devm_free_irq(&d, LINE_A, &cookie);
		KT_EXPECT(t, strstr(log.text(), "WARNING") != nullptr);
	}
	KT_EXPECT(t, !line_held_by(LINE_A, &cookie));
	put_device(&d);
}

} // namespace

KTEST_SUITE(devm_irq, KTEST_CASE(test_devm_irq_left_requested_after_detach),
	KTEST_CASE(test_devm_free_irq_without_record_warns));
