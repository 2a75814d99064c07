// The time-stamp counter: calibration against PIT channel 2 (or the
// hypervisor's report), the "tsc" clock source, the raw scheduler clock,
// and the notsc / tsc= options.
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <asm/timer.h>
#include <zuvex/bug.h>
#include <zuvex/delay.h>
#include <zuvex/init.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/math64.h>
#include <zuvex/sched_clock.h>

unsigned long cpu_khz;
unsigned long tsc_khz;
int tsc_disabled = -1;
int tsc_unstable;
int tsc_clocksource_reliable;
unsigned long lpj_fine;

clocksource clocksource_tsc = {
	.name = "tsc",
	.list = {},
	.rating = 300,
	.read = tsc_clocksource_read,
	.mask = CLOCKSOURCE_MASK(64),
	.mult = 0,
	.mult_initial = 0,
	.shift = 22,
	.flags = CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_MUST_VERIFY,
};

unsigned long cyc2ns_scale;

namespace {

void set_cyc2ns_scale(unsigned long khz)
{
	cyc2ns_scale = (1000000ul << CYC2NS_SCALE_FACTOR) / khz;
}

// Waits while the channel-2 high byte reads val; succeeds when more than
// 5 reads matched.  *tscp: the TSC after the last matching read;
// *deltap: the uncertainty, the TSC time from the read before it to the end.
bool pit_expect_msb(u8 val, u64* tscp, unsigned long* deltap)
{
	u64 tsc = 0, prev = 0;
	int count;
	for (count = 0; count < 50000; count++) {
		(void)inb(PIT_CH2);
		if (inb(PIT_CH2) != val)
			break;
		prev = tsc;
		tsc = native_read_tsc();
	}
	*deltap = static_cast<unsigned long>(native_read_tsc() - prev);
	*tscp = tsc;
	return count > 5;
}

unsigned long quick_pit_calibrate() __must_hold(i8253_lock)
{
	pit_channel2_start(0xb0, 0xffff);
	(void)inb(PIT_CH2);
	(void)inb(PIT_CH2);

	u64 tsc, delta;
	unsigned long d1, d2;
	// A dry pass through the wait (the count is never 0x00 yet) so that
	// the first measured step does not carry first-execution costs in its
	// end uncertainty.
	(void)pit_expect_msb(0x00, &tsc, &d1);
	if (pit_expect_msb(0xff, &tsc, &d1)) {
		for (unsigned i = 1; i <= 116; i++) {
			if (!pit_expect_msb(0xff - i, &delta, &d2))
				break;
			delta -= tsc;
			// Both end uncertainties below 500 ppm of the measured time.
			if (d1 + d2 >= delta >> 11)
				continue;
			delta += static_cast<long>(d2 - d1) / 2;
			delta *= PIT_TICK_RATE;
			do_div(delta, i * 256 * 1000);
			printk("Fast TSC calibration using PIT\n");
			return static_cast<unsigned long>(delta);
		}
	}
	printk("Fast TSC calibration failed\n");
	return 0;
}

// One 10 ms pass on channel 2; ~0 when an SMI or too few polls spoil it.
unsigned long pit_calibrate_tsc(u16 latch, unsigned long ms, int loopmin) __must_hold(i8253_lock)
{
	pit_channel2_start(0xb0, latch);
	u64 t1, t2, tsc;
	tsc = t1 = t2 = native_read_tsc();
	unsigned long pitcnt = 0, tscmax = 0, tscmin = ~0ul;
	while ((inb(PIT_GATE) & 0x20) == 0) {
		t2 = native_read_tsc();
		unsigned long d = static_cast<unsigned long>(t2 - tsc);
		tsc = t2;
		if (d < tscmin)
			tscmin = d;
		if (d > tscmax)
			tscmax = d;
		pitcnt++;
	}
	if (pitcnt < static_cast<unsigned long>(loopmin) || tscmax > 10 * tscmin)
		return ~0ul;
	u64 delta = t2 - t1;
	do_div(delta, ms);
	return static_cast<unsigned long>(delta);
}

// Two TSC reads close together (no reference timer exists here, so this
// only brackets the pass).
void tsc_read_refs()
{
	for (int i = 0; i < 5; i++) {
		u64 t1 = native_read_tsc();
		u64 t2 = native_read_tsc();
		if (t2 - t1 < 50000)
			return;
	}
}


} // namespace

// The hypervisor's TSC frequency: the "VMwareVMware" hypervisor found by
// processor identification answers an I/O-port query.
unsigned long hypervisor_tsc_khz()
{
	if (boot_cpu_data.hypervisor_vendor != 1)
		return 0;
	u32 eax = 0x564D5868, ebx = 0xFFFFFFFF, ecx = 45, edx = 0x5658;
	asm volatile("inl (%%dx)" : "+a"(eax), "+b"(ebx), "+c"(ecx), "+d"(edx));
	if (ebx == 0xFFFFFFFF)
		return 0;
	u64 hz = (static_cast<u64>(ebx) << 32) | eax;
	u64 khz = div_u64(hz, 1000);
	BUG_ON(khz >> 32);
	return static_cast<unsigned long>(khz);
}

unsigned long (*tsc_hypervisor_query)() = hypervisor_tsc_khz;

unsigned long tsc_calibrate_khz()
{
	if (unsigned long khz = tsc_hypervisor_query ? tsc_hypervisor_query() : 0) {
		printk(KERN_INFO "TSC: Frequency read from the hypervisor\n");
		return khz;
	}
	unsigned long fast;
	{
		spin_irqsave_guard g(&i8253_lock);
		fast = quick_pit_calibrate();
	}
	if (fast)
		return fast;
	unsigned long best = ~0ul;
	for (int pass = 0; pass < 3; pass++) {
		unsigned long khz;
		{
			spin_irqsave_guard g(&i8253_lock);
			tsc_read_refs();
			khz = pit_calibrate_tsc(11931, 10, 1000);
			tsc_read_refs();
		}
		if (khz < best)
			best = khz;
	}
	if (best == ~0ul) {
		printk(KERN_WARNING "TSC: Unable to calibrate against PIT\n");
		printk("TSC: No reference (HPET/PMTIMER) available\n");
		return 0;
	}
	printk(KERN_INFO "TSC: Using PIT calibration value\n");
	return best;
}

int recalibrate_cpu_khz()
{
	if (!cpu_has(&boot_cpu_data, X86_FEATURE_TSC))
		return -ENODEV;
	unsigned long old = cpu_khz;
	cpu_khz = tsc_khz = tsc_calibrate_khz();
	if (old && cpu_khz) {
		u64 l = static_cast<u64>(boot_cpu_data.loops_per_jiffy) * cpu_khz;
		boot_cpu_data.loops_per_jiffy = static_cast<unsigned long>(div_u64(l, old));
	}
	return 0;
}

u64 tsc_sched_clock_ns()
{
	if (tsc_disabled)
		return (get_jiffies_64() - static_cast<u64>(INITIAL_JIFFIES)) * 1000000ull;
	return tsc_cycles_to_ns(native_read_tsc());
}

u64 tsc_clocksource_read()
{
	u64 t = cpu_has(&boot_cpu_data, X86_FEATURE_TSC) ? native_read_tsc() : 0;
	return t >= clocksource_tsc.last_cycles ? t : clocksource_tsc.last_cycles;
}

int check_tsc_unstable()
{
	return tsc_unstable;
}

void mark_tsc_unstable(const char* reason)
{
	if (tsc_unstable)
		return;
	tsc_unstable = 1;
	printk("Marking TSC unstable due to %s\n", reason);
	if (clocksource_tsc.mult)
		clocksource_set_rating(&clocksource_tsc, 0);
	else
		clocksource_tsc.rating = 0;
}

int delay_timer_read(unsigned long* timer_value)
{
	if (!delay_uses_tsc())
		return -1;
	*timer_value = static_cast<unsigned long>(native_read_tsc());
	return 0;
}

void __init tsc_calibrate_init()
{
	if (!cpu_has(&boot_cpu_data, X86_FEATURE_TSC))
		return;
	tsc_khz = cpu_khz = tsc_calibrate_khz();
	if (!tsc_khz) {
		mark_tsc_unstable("could not calculate TSC khz");
		return;
	}
	printk("Detected %lu.%03lu MHz processor.\n", cpu_khz / 1000, cpu_khz % 1000);
	{
		irq_save_guard g;
		sched_clock_idle_sleep_event();
		set_cyc2ns_scale(cpu_khz);
		sched_clock_idle_wakeup_event(0);
	}
	if (tsc_disabled > 0)
		return;
	tsc_disabled = 0;
	sched_clock_source_changed();
	lpj_fine = static_cast<unsigned long>(div_u64(static_cast<u64>(tsc_khz) * 1000, HZ));
	delay_select_tsc();
	if (!cpu_has(&boot_cpu_data, X86_FEATURE_TSC) || tsc_unstable)
		mark_tsc_unstable("TSCs unsynchronized");
	if (cpu_has(&boot_cpu_data, X86_FEATURE_TSC_RELIABLE))
		tsc_clocksource_reliable = 1;
	clocksource_tsc.mult = static_cast<u32>(div_u64((1000000ull << clocksource_tsc.shift) + tsc_khz / 2,
		tsc_khz));
	if (tsc_clocksource_reliable)
		clocksource_tsc.flags &= ~CLOCK_SOURCE_MUST_VERIFY;
	if (check_tsc_unstable()) {
		clocksource_tsc.rating = 0;
		clocksource_tsc.flags &= ~CLOCK_SOURCE_IS_CONTINUOUS;
	}
	(void)clocksource_register(&clocksource_tsc);
}

static int __init notsc_setup(char*)
{
	setup_clear_cpu_cap(X86_FEATURE_TSC);
	return 1;
}
__setup("notsc", notsc_setup);

static int __init tsc_setup(char* str)
{
	if (!strcmp(str, "reliable"))
		tsc_clocksource_reliable = 1;
	return 1;
}
__setup("tsc=", tsc_setup);
