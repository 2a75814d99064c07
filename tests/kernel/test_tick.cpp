// The live tick: its rate on the TSC, timers across the jiffies wrap,
// arming races against a timer that re-arms itself from the soft
// interrupt, and the switch to high-resolution mode.
#include <asm/irqflags.h>
#include <asm/timer.h>
#include <zuvex/clockchips.h>
#include <zuvex/hrtimer.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/timekeeping.h>
#include <zuvex/timer.h>
#include "ktest_util.h"

// Boots with deterministic instruction counting say so: only there do the
// PIT and the TSC run on one clock, so that the tick rate can be checked.
static bool exact_clocks;
static int __init ktest_exact_clocks_setup(char*)
{
	exact_clocks = true;
	return 1;
}
__setup("ktest_exact_clocks", ktest_exact_clocks_setup);

bool ktest_exact_clocks_enabled() { return exact_clocks; }

namespace {

// Waits with interrupts on until cond() holds or the TSC says ~30 s passed
// (a stuck tick must not hang the boot).
// spin: no halting.  With instruction counting an idle processor lets the
// virtual clock jump ahead; spinning keeps the PIT and the TSC in step
// (at the price of emulating every instruction of the wait).
template <typename F>
bool wait_until(F cond, bool spin = false)
{
	u64 start = native_read_tsc();
	u64 limit = tsc_khz ? static_cast<u64>(tsc_khz) * 30000 : 120000000000ull;
	local_irq_enable();
	while (!cond()) {
		if (native_read_tsc() - start > limit)
			return false;
		if (spin)
			asm volatile("pause");
		else
			asm volatile("hlt");
	}
	return true;
}

bool tick_live() { return irqs_enabled() && tick_device.device; }

void tick_runs_at_1000_hz(ktest_ctx* t)
{
	KT_ASSERT(t, tick_live());
	unsigned long j0 = jiffies;
	KT_ASSERT(t, wait_until([j0] { return jiffies != j0; }, true));
	unsigned long j1 = jiffies;
	u64 c1 = native_read_tsc();
	KT_ASSERT(t, wait_until([j1] { return jiffies - j1 >= 500; }, true));
	u64 cycles = native_read_tsc() - c1;
	unsigned long ticks = jiffies - j1;
	// Ticks per second on the TSC, in thousandths of a hertz.
	u64 mhz = tsc_khz ? static_cast<u64>(ticks) * tsc_khz * 1000000ull / cycles : 0;
	printk(KERN_INFO "tick: %lu ticks in %llu TSC cycles: %llu.%03llu Hz\n", ticks, cycles,
		mhz / 1000, mhz % 1000);
	if (exact_clocks)
		KT_EXPECT(t, mhz > 999000 && mhz < 1001000);
}

constexpr int NW = 5;
wheel_timer wrap_timers[NW];
unsigned long wrap_fired[NW];
volatile int wrap_count;

void wrap_fn(unsigned long i)
{
	wrap_fired[i] = jiffies;
	wrap_count = wrap_count + 1;
}

// Timers on the live wheel whose expiries lie on both sides of the wrap
// fire at their tick (with this boot's counter started 2 s before it).
void timers_across_the_wrap_fire_at_their_tick(ktest_ctx* t)
{
	KT_ASSERT(t, tick_live());
	unsigned long j = jiffies;
	KT_ASSERT(t, static_cast<long>(j) < 0 && -static_cast<long>(j) < 10000);   // close before the wrap
	unsigned long to_wrap = -j;
	const unsigned long expiries[NW] = { j + to_wrap - 300, j + to_wrap - 1, j + to_wrap, j + to_wrap + 1,
		j + to_wrap + 700 };
	wrap_count = 0;
	local_irq_disable();
	for (int i = 0; i < NW; i++) {
		setup_timer(&wrap_timers[i], wrap_fn, i);
		KT_EXPECT_EQ(t, mod_timer(&wrap_timers[i], expiries[i]), 0);
	}
	KT_ASSERT(t, wait_until([] { return wrap_count == NW; }));
	for (int i = 0; i < NW; i++) {
		// The soft interrupt runs on the tick's interrupt exit: at the
		// expiry tick, or a later one if ticks were coalesced.
		KT_EXPECT(t, time_after_eq(wrap_fired[i], expiries[i]));
		KT_EXPECT(t, wrap_fired[i] - expiries[i] <= 2);
	}
	printk(KERN_INFO "tick: timers fired at %lx %lx %lx %lx %lx for %lx %lx %lx %lx %lx\n",
		wrap_fired[0], wrap_fired[1], wrap_fired[2], wrap_fired[3], wrap_fired[4],
		expiries[0], expiries[1], expiries[2], expiries[3], expiries[4]);
}

wheel_timer self_timer, other_timer;
volatile unsigned self_runs, other_runs;

void self_fn(unsigned long)
{
	self_runs = self_runs + 1;
	(void)mod_timer(&self_timer, jiffies + 1 + (self_runs % 3));
	// The soft interrupt also moves the timer the test is changing.
	(void)mod_timer(&other_timer, jiffies + 2);
}

void other_fn(unsigned long) { other_runs = other_runs + 1; }

// Every bucket list is intact and each timer is on a list at most once.
bool wheel_consistent(const timer_wheel_base* b, const wheel_timer* const* watch, int nwatch, int* seen)
{
	for (int i = 0; i < nwatch; i++)
		seen[i] = 0;
	auto check = [&](const timer_link* h) {
		const timer_link* prev = h;
		int n = 0;
		for (const timer_link* l = h->next; l != h; l = l->next) {
			if (l->prev != prev || ++n > 10000)
				return false;
			for (int i = 0; i < nwatch; i++)
				if (l == &watch[i]->entry)
					seen[i]++;
			prev = l;
		}
		return h->prev == prev;
	};
	for (auto& h : b->tv1)
		if (!check(&h))
			return false;
	const timer_link* levels[4] = { b->tv2, b->tv3, b->tv4, b->tv5 };
	for (const timer_link* tv : levels)
		for (unsigned i = 0; i < TVN_SIZE; i++)
			if (!check(tv + i))
				return false;
	return true;
}

void mod_and_del_race_with_interrupt_timer(ktest_ctx* t)
{
	KT_ASSERT(t, tick_live());
	self_runs = 0;
	other_runs = 0;
	setup_timer(&self_timer, self_fn, 0);
	setup_timer(&other_timer, other_fn, 0);
	(void)mod_timer(&self_timer, jiffies + 1);
	u64 start = native_read_tsc();
	u64 limit = tsc_khz ? static_cast<u64>(tsc_khz) * 300 : 1000000000ull;   // about 0.3 s
	unsigned long ops = 0;
	while (native_read_tsc() - start < limit) {
		switch (ops++ % 4) {
		case 0: (void)mod_timer(&other_timer, jiffies + (ops % 7)); break;
		case 1: (void)del_timer_sync(&other_timer); break;
		case 2: (void)mod_timer(&other_timer, jiffies + 300); break;
		case 3: (void)mod_timer(&self_timer, jiffies + 1); break;
		}
	}
	local_irq_disable();
	const wheel_timer* watch[2] = { &self_timer, &other_timer };
	int seen[2];
	KT_EXPECT(t, wheel_consistent(timer_wheel_boot_base(), watch, 2, seen));
	KT_EXPECT_EQ(t, seen[0], timer_pending(&self_timer) ? 1 : 0);
	KT_EXPECT_EQ(t, seen[1], timer_pending(&other_timer) ? 1 : 0);
	KT_EXPECT(t, self_runs > 10);
	(void)del_timer_sync(&self_timer);
	(void)del_timer_sync(&other_timer);
	KT_EXPECT(t, !timer_pending(&self_timer) && !timer_pending(&other_timer));
	local_irq_enable();
	printk(KERN_INFO "tick: %lu arming calls against %u interrupt-time re-arms\n", ops, self_runs);
}

} // namespace

KTEST_SUITE_ENABLED(tick, tick_live,
	KTEST_CASE(tick_runs_at_1000_hz),
	KTEST_CASE(mod_and_del_race_with_interrupt_timer));
// Only in boots that start the counter shortly before the wrap.
static bool near_wrap() { return tick_live() && static_cast<long>(jiffies) < 0 && -static_cast<long>(jiffies) < 10000; }
KTEST_SUITE_ENABLED(tick_wrap, near_wrap, KTEST_CASE(timers_across_the_wrap_fire_at_their_tick));

// High-resolution mode, switched on (or kept off with highres=off) once
// a continuous clock source valid for it is in use.
namespace {

constexpr int NH = 6;
struct hr_probe {
	hrtimer timer;
	int id;
};
hr_probe probes[NH];
int hr_order[NH];
volatile int hr_count;
bool hr_early;
ktime_t hr_late_sum, hr_late_max;

hrtimer_restart hr_fn(hrtimer* h)
{
	auto* p = container_of(h, &hr_probe::timer);
	ktime_t now = ktime_get();
	if (now < h->soft_expires)
		hr_early = true;
	ktime_t late = now - h->soft_expires;
	hr_late_sum += late;
	hr_late_max = max_t(hr_late_max, late);
	hr_order[hr_count] = p->id;
	hr_count = hr_count + 1;
	return HRTIMER_NORESTART;
}

void switch_and_one_shot_timers(ktest_ctx* t)
{
	KT_ASSERT(t, tick_live());
	// The boot finishing lets timekeeping take the best clock source (the
	// TSC, valid for high resolution with tsc=reliable); the next timer
	// soft interrupt may then switch.
	clocksource_boot_finish();
	unsigned long j0 = jiffies;
	KT_ASSERT(t, wait_until([j0] { return jiffies - j0 >= 20; }));
	if (!hrtimer_hres_enabled) {
		KT_EXPECT_EQ(t, hrtimer_state.hres_active, 0);
		KT_EXPECT_EQ(t, pit_clockevent.mode, CLOCK_EVT_MODE_PERIODIC);
		KT_EXPECT_EQ(t, tick_device.mode, TICKDEV_MODE_PERIODIC);
		printk(KERN_INFO "highres: off, periodic tick kept\n");
		return;
	}
	KT_ASSERT_EQ(t, hrtimer_state.hres_active, 1);
	KT_EXPECT_EQ(t, pit_clockevent.mode, CLOCK_EVT_MODE_ONESHOT);
	KT_EXPECT_EQ(t, tick_device.mode, TICKDEV_MODE_ONESHOT);
	KT_EXPECT_EQ(t, hrtimer_state.clock_base[CLOCK_MONOTONIC].resolution, 1);
	KT_EXPECT(t, timekeeping_hres_capable());

	// One-shot timers: expiry order, never early.
	static const ktime_t rel_us[NH] = { 3000, 500, 1700, 1700, 5100, 250 };
	static const int expect[NH] = { 5, 1, 2, 3, 0, 4 };
	hr_count = 0;
	hr_early = false;
	hr_late_sum = hr_late_max = 0;
	local_irq_disable();
	ktime_t now = ktime_get();
	for (int i = 0; i < NH; i++) {
		probes[i].id = i;
		hrtimer_init(&probes[i].timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
		probes[i].timer.function = hr_fn;
		(void)hrtimer_start(&probes[i].timer, now + rel_us[i] * 1000, HRTIMER_MODE_ABS);
	}
	unsigned long events = hrtimer_state.nr_events;
	KT_ASSERT(t, wait_until([] { return hr_count == NH; }));
	for (int i = 0; i < NH; i++)
		KT_EXPECT_EQ(t, hr_order[i], expect[i]);
	KT_EXPECT(t, !hr_early);
	KT_EXPECT(t, hrtimer_state.nr_events > events);
	printk(KERN_INFO "highres: %d one-shot timers, mean lateness %lld ns, worst %lld ns\n", NH,
		hr_late_sum / NH, hr_late_max);
	// The tick goes on, emulated by an hrtimer.
	unsigned long j1 = jiffies;
	KT_EXPECT(t, wait_until([j1] { return jiffies - j1 >= 50; }));
	printk(KERN_INFO "highres: on, tick emulated (%lu ticks)\n", jiffies - j1);
}

} // namespace

// Only in the boots that make the TSC valid for high resolution at once.
static bool highres_boot() { return tick_live() && tsc_clocksource_reliable && tsc_khz; }
KTEST_SUITE_ENABLED(highres, highres_boot, KTEST_CASE(switch_and_one_shot_timers));

// The system's watchdog catches a drifting TSC: a reference that runs
// 25 % fast against it makes the TSC's half-second checks disagree by far
// more than 1/16 s.  (Its own boot: the TSC is demoted for good.)
namespace {

u64 skewed_tsc_read() { return native_read_tsc() / 4 * 5; }

constinit clocksource skewed_ref = [] {
	clocksource cs = {};
	cs.name = "kt-skewed-ref";
	cs.rating = 400;
	cs.read = skewed_tsc_read;
	cs.mask = CLOCKSOURCE_MASK(64);
	cs.flags = CLOCK_SOURCE_IS_CONTINUOUS;
	return cs;
}();

void watchdog_marks_skewed_tsc_unstable(ktest_ctx* t)
{
	KT_ASSERT(t, clocksource_tsc.mult && (clocksource_tsc.flags & CLOCK_SOURCE_MUST_VERIFY));
	KT_EXPECT_EQ(t, clocksource_tsc.rating, 300);
	skewed_ref.mult = clocksource_tsc.mult;
	skewed_ref.shift = clocksource_tsc.shift;
	KT_ASSERT_EQ(t, clocksource_register(&skewed_ref), 0);
	KT_EXPECT(t, wait_until([] { return clocksource_tsc.rating == 0; }));
	KT_EXPECT(t, !(clocksource_tsc.flags & (CLOCK_SOURCE_WATCHDOG | CLOCK_SOURCE_VALID_FOR_HRES)));
	printk(KERN_INFO "tsc_watchdog: tsc rating %d after the skewed checks\n", clocksource_tsc.rating);
}

bool skew_boot() { return tick_live() && exact_clocks && tsc_khz; }

} // namespace

KTEST_SUITE_ENABLED(tsc_watchdog, skew_boot, KTEST_CASE(watchdog_marks_skewed_tsc_unstable));
