// The timer wheel: bucket choice per level, cascades, exact expiry across
// the jiffies wrap, re-arming and deletion, and the rounding helpers.
#include <asm/irqflags.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/timer.h>

// Test images may start the tick counter elsewhere (near the wrap, say).
static int __init ktest_jiffies_setup(char* s)
{
	jiffies_64 = simple_strtoull(s, nullptr, 0);
	return 1;
}
__setup("ktest_jiffies=", ktest_jiffies_setup);

namespace {

timer_wheel_base test_base;
constexpr int NT = 16;
wheel_timer timers[NT];
unsigned long fired_at[NT];
int fire_order[NT];
int nfired;

void record_fire(unsigned long i)
{
	// The base's next jiffy has already moved past the one being run.
	fired_at[i] = test_base.wheel_next_jiffy - 1;
	fire_order[nfired++] = static_cast<int>(i);
}

void reset_records()
{
	for (int i = 0; i < NT; i++) {
		fired_at[i] = 0;
		fire_order[i] = -1;
	}
	nfired = 0;
}

// Which level a pending timer sits in, from its bucket head's address.
int timer_level(const timer_wheel_base* b, const wheel_timer* t)
{
	const timer_link* h = t->entry.prev;
	for (int steps = 0; steps <= NT; steps++, h = h->prev) {
		auto in = [h](const timer_link* arr, unsigned n) { return h >= arr && h < arr + n; };
		if (in(b->tv1, TVR_SIZE)) return 1;
		if (in(b->tv2, TVN_SIZE)) return 2;
		if (in(b->tv3, TVN_SIZE)) return 3;
		if (in(b->tv4, TVN_SIZE)) return 4;
		if (in(b->tv5, TVN_SIZE)) return 5;
	}
	return 0;
}

void arm(int i, unsigned long expires)
{
	setup_timer(&timers[i], record_fire, static_cast<unsigned long>(i));
	timers[i].expires = expires;
	timer_wheel_base_add(&test_base, &timers[i]);
}

// Every level, from one tick to two days, starting just before the wrap:
// each timer fires exactly at its expiry after its cascades.
void every_level_fires_at_its_tick_across_the_wrap(ktest_ctx* t)
{
	static const struct { unsigned long delta; int level; } cases[] = {
		{ 1, 1 }, { 255, 1 }, { 256, 2 }, { 300, 2 }, { 16383, 2 }, { 16384, 3 },
		{ (1ul << 20) - 1, 3 }, { 1ul << 20, 4 }, { (1ul << 26) - 1, 4 }, { 1ul << 26, 5 },
		{ 2 * 86400 * 1000ul, 5 },
	};
	const unsigned long start = 0xffffffffu - 1000;   // the wrap comes after 1001 jiffies
	timer_wheel_base_init(&test_base, start);
	reset_records();
	unsigned long last = 0;
	for (unsigned i = 0; i < array_size(cases); i++) {
		arm(i, start + cases[i].delta);
		KT_EXPECT_EQ(t, timer_level(&test_base, &timers[i]), cases[i].level);
		last = max_t(last, cases[i].delta);
	}
	// In steps, so that soft interrupts "delayed" by many jiffies are
	// covered as well as single jiffies.
	unsigned long now = start;
	for (unsigned long step = 1; now - start < last; step = step * 3 + 1) {
		now += min_t(step, last - (now - start));
		timer_wheel_base_run(&test_base, now);
	}
	KT_EXPECT_EQ(t, nfired, array_size(cases));
	for (unsigned i = 0; i < array_size(cases); i++) {
		KT_EXPECT(t, !timer_pending(&timers[i]));
		KT_EXPECT_EQ(t, fired_at[i], static_cast<unsigned long>(start + cases[i].delta));
	}
}

// An expiry at or before the next jiffy runs at the next processed jiffy;
// equal expiries run in arming order.
void due_and_equal_timers(ktest_ctx* t)
{
	const unsigned long start = 5000;
	timer_wheel_base_init(&test_base, start);
	reset_records();
	arm(0, start - 10);        // already due
	arm(1, start + 3);
	arm(2, start);
	arm(3, start + 3);
	KT_EXPECT_EQ(t, timer_level(&test_base, &timers[0]), 1);
	timer_wheel_base_run(&test_base, start);
	KT_EXPECT_EQ(t, nfired, 2);
	KT_EXPECT_EQ(t, fired_at[0], start);
	KT_EXPECT_EQ(t, fired_at[2], start);
	timer_wheel_base_run(&test_base, start + 2);
	KT_EXPECT_EQ(t, nfired, 2);
	timer_wheel_base_run(&test_base, start + 3);
	KT_EXPECT_EQ(t, nfired, 4);
	KT_EXPECT_EQ(t, fire_order[2], 1);
	KT_EXPECT_EQ(t, fire_order[3], 3);
}

wheel_timer rearm_timer;
int rearm_count;
unsigned long rearm_seen[4];

void rearm_fn(unsigned long)
{
	rearm_seen[rearm_count++] = jiffies;
	if (rearm_count < 3)
		(void)mod_timer(&rearm_timer, timer_wheel_boot_base()->wheel_next_jiffy);
}

// mod_timer and del_timer on the boot wheel: results, list position, a
// callback that re-arms its own timer.
void mod_and_del_on_the_boot_wheel(ktest_ctx* t)
{
	unsigned long flags = local_irq_save();
	wheel_timer a, b;
	setup_timer(&a, record_fire, 0);
	setup_timer(&b, record_fire, 1);
	unsigned long far = jiffies + 100000;
	KT_EXPECT_EQ(t, mod_timer(&a, far), 0);
	KT_EXPECT_EQ(t, mod_timer(&b, far), 0);
	// Same expiry: 1, and a stays ahead of b in the bucket.
	KT_EXPECT_EQ(t, mod_timer(&a, far), 1);
	KT_EXPECT(t, a.entry.next == &b.entry);
	// Another expiry moves it to the tail of its new bucket.
	KT_EXPECT_EQ(t, mod_timer(&a, far + 256), 1);
	KT_EXPECT(t, a.expires == far + 256);
	KT_EXPECT_EQ(t, del_timer(&a), 1);
	KT_EXPECT_EQ(t, del_timer(&a), 0);
	KT_EXPECT(t, a.entry.prev == TIMER_LINK_POISON);
	KT_EXPECT_EQ(t, del_timer_sync(&b), 1);

	// Re-arming from the callback for the current jiffy runs it again in
	// the same pass only once the next jiffy is processed.
	rearm_count = 0;
	setup_timer(&rearm_timer, rearm_fn, 0);
	// The tick may have run the wheel already: arm for its next jiffy.
	unsigned long next = timer_wheel_boot_base()->wheel_next_jiffy;
	(void)mod_timer(&rearm_timer, next);
	timer_wheel_base_run(timer_wheel_boot_base(), next);
	KT_EXPECT_EQ(t, rearm_count, 1);
	KT_EXPECT(t, timer_pending(&rearm_timer));
	KT_EXPECT_EQ(t, del_timer(&rearm_timer), 1);
	local_irq_restore(flags);
}

void rounding(ktest_ctx* t)
{
	irq_save_guard g;   // jiffies must not move during the checks
	unsigned long j0 = jiffies;
	// A second boundary 10-11 s ahead.  The rule compares plainly as
	// unsigned numbers, so a result beyond the wrap is never rounded: keep
	// clear of it.
	unsigned long base = j0 + 10000 - (j0 + 10000) % 1000;
	if (base < j0)
		return;
	static const struct { unsigned long off; bool up; long expect; } cases[] = {
		{ 249, false, 0 }, { 250, false, 1000 }, { 0, false, 0 }, { 999, false, 1000 },
		{ 1, true, 1000 }, { 0, true, 1000 }, { 249, true, 1000 },
	};
	for (auto& c : cases) {
		unsigned long j = base + c.off;
		unsigned long r = c.up ? round_jiffies_up(j) : round_jiffies(j);
		KT_EXPECT_EQ(t, r, base + c.expect);
	}
	// Processor skew of 3 jiffies per processor.
	KT_EXPECT_EQ(t, __round_jiffies(base + 100, 1), base - 3);
	// Relative forms give relative results.
	KT_EXPECT_EQ(t, round_jiffies_relative(base + 249 - j0), base - j0);
	// A result not in the future gives the argument back.
	KT_EXPECT_EQ(t, round_jiffies(j0 - 5000 + 100), j0 - 5000 + 100);
}

} // namespace

KTEST_SUITE(timer_wheel,
	KTEST_CASE(every_level_fires_at_its_tick_across_the_wrap),
	KTEST_CASE(due_and_equal_timers),
	KTEST_CASE(mod_and_del_on_the_boot_wheel),
	KTEST_CASE(rounding));
