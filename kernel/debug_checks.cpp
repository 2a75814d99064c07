// The reports of the debug configuration's run-time checks (zuvex/debug.h).
// They are warnings: the caller carries on, the report names the place and
// shows the stack.
#include <asm/irqflags.h>
#include <zuvex/bug.h>
#include <zuvex/debug.h>
#include <zuvex/kernel.h>
#include <zuvex/module.h>
#include <zuvex/preempt.h>
#include <zuvex/printk.h>
#include <zuvex/sched.h>
#include <zuvex/start.h>

namespace {

// A broken rule tends to repeat on every call: the first few reports say
// all there is to say.
constexpr int DEBUG_REPORT_LIMIT = 10;
int might_sleep_reports;
int lock_state_reports;

} // namespace

void debug_might_sleep_report(const char* file, int line)
{
	// Sleeping with the big kernel lock is allowed: it is given up across
	// the sleep.  Before the system runs, start-up code sleeps with
	// interrupts off by design.
	int allowed = current->kernel_lock_depth >= 0 ? 1 : 0;
	int count = preempt_count() & ~PREEMPT_ACTIVE;
	if ((count == allowed && !irqs_disabled()) || system_state == 0 || oops_in_progress)
		return;
	if (might_sleep_reports >= DEBUG_REPORT_LIMIT)
		return;
	might_sleep_reports++;
	printk(KERN_ERR "BUG: sleeping function called from invalid context at %s:%d\n", file, line);
	printk(KERN_ERR "in_atomic(): %d, irqs_disabled(): %d, pid: %d, name: %s\n", count != allowed,
		irqs_disabled(), current->pid_nr, current->comm);
	dump_stack();
}
EXPORT_SYMBOL_GPL(debug_might_sleep_report);

void debug_lock_state_report(const char* what)
{
	if (oops_in_progress || lock_state_reports >= DEBUG_REPORT_LIMIT)
		return;
	lock_state_reports++;
	WARN(true, "lock guard: %s\n", what);
}
EXPORT_SYMBOL_GPL(debug_lock_state_report);
