// panic, the oops bracket and its end marker, warnings and the taint mask.
#include <asm/io.h>
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <asm/timer.h>
#include <zuvex/bug.h>
#include <zuvex/init.h>
#include <zuvex/kallsyms.h>
#include <zuvex/kernel.h>
#include <zuvex/moduleparam.h>
#include <zuvex/module.h>
#include <zuvex/optional_hooks.h>
#include <zuvex/panic.h>
#include <zuvex/preempt.h>
#include <zuvex/random.h>
#include <zuvex/reboot.h>

// Prints fatal and warning reports and keeps the taint bits that build up. An oops is bracketed by
// oops_start and oops_done, which share the pause flag and counter; oops_done and warn_slowpath
// both close their report with the marker that carries oops_id. A panic does not return: it
// prints, runs the notifier chain, then reboots or loops forever.
int panic_reboot_delay;
core_param(panic, panic_reboot_delay, int, 0644);
int pause_on_oops;
core_param(pause_on_oops, pause_on_oops, int, 0644);
atomic_notifier_head panic_notifier_list;
long (*panic_blink)(long ms);
// The identifier that ends each oops or warning report.
unsigned long long oops_id;
// Taint: the record of what has gone wrong so far, shown in every report.
unsigned long tainted_mask;

namespace {

int oops_pause_flag;
int oops_pause_counter;

long no_blink(long) { return 0; }

void panic_wait_1ms()
{
	pit_channel2_wait_ms(1);
}

void wait_ms(long n)
{
	while (n-- > 0)
		panic_wait_1ms();
}

void oops_pause_step()
{
	if (!pause_on_oops)
		return;
	irq_save_guard g;
	// The first call of a bracket only raises the flag; the next finds it up and does the waiting.
	// With pause_on_oops at 3 the counter runs 3, 2, 1, 0 at one second a step, then the flag
	// drops and oops_printing_allowed is true again. A caller that arrives while the counter is
	// nonzero waits for it to reach zero.
	if (!oops_pause_flag) {
		oops_pause_flag = 1;
		return;
	}
	if (oops_pause_counter == 0) {
		oops_pause_counter = pause_on_oops;
		do {
			wait_ms(1000);
			oops_pause_counter--;
		} while (oops_pause_counter);
		oops_pause_flag = 0;
	} else {
		while (oops_pause_counter)
			wait_ms(1);
	}
}

} // namespace

static void oops_mode(int on)
{
	console_bust_locks(on);
}

static void locks_debug_off()
{
	(void)lock_debugging_disable();
}

[[noreturn]] void panic(const char* fmt, ...)
{
	static char buf[1024];
	preempt_disable();
	oops_mode(1);
	va_list ap;
	va_start(ap, fmt);
	vscnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	printk(KERN_EMERG "Kernel panic - not syncing: %s\n", buf);
	oops_mode(0);
	atomic_notifier_call_chain(&panic_notifier_list, 0, buf);
	if (!panic_blink)
		panic_blink = no_blink;
	if (panic_reboot_delay > 0) {
		printk(KERN_EMERG "Rebooting in %d seconds..", panic_reboot_delay);
		// Whatever panic_blink returns counts towards the delay as milliseconds already spent; a
		// delay of 5 ends once i reaches 5000.
		for (long i = 0; i < panic_reboot_delay * 1000L;) {
			i += panic_blink(i);
			panic_wait_1ms();
			i++;
		}
		emergency_restart();
	}
	// The address is tested because the hook is optional at link time.
	if (&ktest_on_panic)
		ktest_on_panic();
	local_irq_enable();
	for (long i = 0;;) {
		i += panic_blink(i);
		panic_wait_1ms();
		i++;
	}
}

void oops_start()
{
	locks_debug_off();
	oops_pause_step();
}

void oops_end_marker_print()
{
	if (!oops_id) {
		get_random_bytes(&oops_id, sizeof(oops_id));
	} else {
		oops_id++;
	}
	printk(KERN_WARNING "---[ end trace %016llx ]---\n", oops_id);
}

void oops_done()
{
	oops_pause_step();
	oops_end_marker_print();
}

bool oops_printing_allowed()
{
	return !oops_pause_flag;
}

static int __init oops_id_advance()
{
	// Zero means not yet seeded; an id that an early report has seeded is advanced, not replaced.
	if (!oops_id) {
		get_random_bytes(&oops_id, sizeof(oops_id));
	} else {
		oops_id++;
	}
	return 0;
}
late_initcall(oops_id_advance);

void warn_slowpath(const char* file, int line, const char* fmt, ...)
{
	char sym[KSYM_SYMBOL_LEN];
	unsigned long caller = reinterpret_cast<unsigned long>(__builtin_return_address(0));
	if (!kallsyms_lookup_text(caller, sym, sizeof(sym)))
		snprintf(sym, sizeof(sym), "0x%lx", caller);
	printk(KERN_WARNING "------------[ cut here ]------------\n");
	printk(KERN_WARNING "WARNING: at %s:%d %s()\n", file, line, sym);
	if (fmt) {
		va_list ap;
		va_start(ap, fmt);
		vprintk(fmt, ap);
		va_end(ap);
	}
	module_list_print();
	dump_stack();
	oops_end_marker_print();
	locks_debug_off();
	add_taint(TAINT_WARN);
}

void add_taint(unsigned bit)
{
	locks_debug_off();
	// The atomic OR keeps bits that other processors set at the same moment.
	__atomic_or_fetch(&tainted_mask, 1ul << bit, __ATOMIC_RELAXED);
}

int test_taint(unsigned bit)
{
	return (tainted_mask & (1ul << bit)) ? -1 : 0;
}

unsigned long taint_mask_get()
{
	return tainted_mask;
}

const char* tainted_flags_string()
{
	static char buf[32];
	// Indexed by bit number, with a blank for bit 0, which is not shown. Bits 1 and 9 give F in
	// the first column and W in the ninth; clear bits print as blanks, so the columns stay fixed.
	static const char letters[] = " FSRMBUDAWC";
	if (!tainted_mask)
		return "Not tainted";
	char* p = buf + snprintf(buf, sizeof(buf), "Tainted: ");
	for (unsigned bit = 1; bit <= 10; bit++)
		*p++ = (tainted_mask & (1ul << bit)) ? letters[bit] : ' ';
	*p = 0;
	return buf;
}
