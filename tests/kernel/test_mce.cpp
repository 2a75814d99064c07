// Machine checks injected by the host: the suite prints a line on which
// the test's QEMU monitor injects an error (tools/qemu-boot --monitor-on),
// then watches what the kernel does with it.  The suites run only when
// their CTest case asks (ktest_mce=poll or ktest_mce=fatal).
#include <asm/mce.h>
#include <asm/msr.h>
#include <zuvex/bug.h>
#include <zuvex/init.h>
#include <zuvex/ktest.h>
#include <zuvex/panic.h>
#include <zuvex/sched.h>
#include <zuvex/string.h>
#include "log_capture.h"

namespace {

const char* mce_mode = "";

int __init ktest_mce_setup(char* s)
{
	mce_mode = s;
	return 1;
}
__setup("ktest_mce=", ktest_mce_setup);

bool poll_requested() { return !strcmp(mce_mode, "poll"); }
bool fatal_requested() { return !strcmp(mce_mode, "fatal"); }

constexpr u32 MSR_MC1_STATUS = 0x405;

// A corrected error in bank 1: no exception; the 15-second poll reports it
// once, clears the bank and taints the kernel.
void corrected_error_reported_once_by_the_poll(ktest_ctx* t)
{
	report_state_guard g;
	KT_ASSERT(t, !(tainted_mask & (1u << TAINT_MACHINE_CHECK)));
	printk(KERN_INFO "ktest: mce inject\n");
	// The injection waits for the line to reach the host; the poll then
	// comes within 15 s of guest time (idle time passes at once here).
	for (int i = 0; i < 400 && !(tainted_mask & (1u << TAINT_MACHINE_CHECK)); i++)
		msleep(100);
	KT_ASSERT(t, tainted_mask & (1u << TAINT_MACHINE_CHECK));
	u64 st = ~0ull;
	KT_EXPECT(t, msr_read_safe(MSR_MC1_STATUS, &st));
	KT_EXPECT_EQ(t, st, 0u);
	// The next poll finds nothing more to say.
	log_capture log;
	msleep(16000);
	KT_EXPECT(t, !strstr(log.text(), "MCE:"));
}

// An uncorrected error with the processor context corrupt ends in a panic
// (with nomce, in a reset: the exception is not enabled); the time-out below
// is never meant to be reached.  The first line lets the host read the
// registers before the injection.
void uncorrected_error_panics(ktest_ctx* t)
{
	printk(KERN_INFO "ktest: mce ready\n");
	msleep(1000);
	printk(KERN_INFO "ktest: mce inject\n");
	msleep(20000);
	ktest_fail(t, __FILE__, __LINE__, "no machine check arrived");
}

} // namespace

KTEST_SUITE_ENABLED(mce_poll, poll_requested, KTEST_CASE(corrected_error_reported_once_by_the_poll));
KTEST_SUITE_ENABLED(mce_fatal, fatal_requested, KTEST_CASE(uncorrected_error_panics));
