// Clock-event programming, the tick device, and hrtimers in low-resolution
// mode driven by ticks the test delivers itself.
#include <asm/irqflags.h>
#include <asm/timer.h>
#include <zuvex/clockchips.h>
#include <zuvex/delay.h>
#include <zuvex/hrtimer.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/timekeeping.h>

namespace {

unsigned long programmed;
int fail_next;
int set_next_calls;

int fake_set_next(unsigned long ticks, clock_event_device*)
{
	set_next_calls++;
	programmed = ticks;
	if (fail_next > 0) {
		fail_next--;
		return -ETIME;
	}
	return 0;
}
void fake_set_mode(clock_event_mode, clock_event_device*) {}

clock_event_device make_dev(const char* name, unsigned features, int rating)
{
	clock_event_device d = {};
	d.name = name;
	d.features = features;
	d.max_delta_ns = 1000000;
	d.min_delta_ns = 1000;
	d.mult = 1;
	d.shift = 0;
	d.rating = rating;
	d.cpumask = &cpu_mask_cpu0;
	d.set_next_event = fake_set_next;
	d.set_mode = fake_set_mode;
	d.mode = CLOCK_EVT_MODE_ONESHOT;
	return d;
}

void program_clamps_and_shutdown(ktest_ctx* t)
{
	clock_event_device d = make_dev("kt-ce", CLOCK_EVT_FEAT_ONESHOT, 1);
	static const struct { ktime_t now, expires; int ret; unsigned long ticks; } cases[] = {
		{ 1000, 1001, 0, 1000 },          // 1 ns: the minimum
		{ 1000, 6000000, 0, 1000000 },    // beyond the maximum
		{ 1000, 51000, 0, 50000 },
		{ 1000, 1000, -ETIME, 0 },        // not in the future
		{ 1000, -5, -ETIME, 0 },          // negative (warns once)
	};
	ktest_expected_reports expected;
	for (auto& c : cases) {
		programmed = 0;
		KT_EXPECT_EQ(t, clockevent_program(&d, c.expires, c.now), c.ret);
		KT_EXPECT_EQ(t, programmed, c.ticks);
		if (!c.ret)
			KT_EXPECT_EQ(t, d.next_event, c.expires);
	}
	d.mode = CLOCK_EVT_MODE_SHUTDOWN;
	set_next_calls = 0;
	KT_EXPECT_EQ(t, clockevent_program(&d, 777777, 1000), 0);
	KT_EXPECT_EQ(t, d.next_event, 777777);
	KT_EXPECT_EQ(t, set_next_calls, 0);
}

void pit_device_limits(ktest_ctx* t)
{
	KT_EXPECT_EQ(t, pit_clockevent.mult, static_cast<unsigned long>((1193182ull << 32) / 1000000000ull));
	// 0x7FFF and 0xF PIT ticks, in ns.
	KT_EXPECT(t, pit_clockevent.max_delta_ns > 27400000 && pit_clockevent.max_delta_ns < 27500000);
	KT_EXPECT(t, pit_clockevent.min_delta_ns > 12500 && pit_clockevent.min_delta_ns < 12700);
	KT_EXPECT_EQ(t, clockevent_latch_to_ns(1, &pit_clockevent), 1000u);
	KT_EXPECT(t, tick_device.device == &pit_clockevent);
	KT_EXPECT_EQ(t, tick_device.mode, TICKDEV_MODE_PERIODIC);
	KT_EXPECT_EQ(t, pit_clockevent.mode, CLOCK_EVT_MODE_PERIODIC);
	KT_EXPECT(t, pit_clockevent.event_handler == tick_periodic_handler);
	KT_EXPECT(t, global_clock_event == &pit_clockevent);
	KT_EXPECT_EQ(t, tick_interval, 1000000);
	KT_EXPECT_EQ(t, tick_one_shot_available(), 1);
	// A device rated no better than the PIT stays registered but unused.
	static clock_event_device weak = make_dev("kt-weak", CLOCK_EVT_FEAT_PERIODIC | CLOCK_EVT_FEAT_ONESHOT, 0);
	weak.mode = CLOCK_EVT_MODE_UNUSED;
	clockevent_device_register(&weak);
	KT_EXPECT(t, tick_device.device == &pit_clockevent);
	KT_EXPECT_EQ(t, weak.mode, CLOCK_EVT_MODE_UNUSED);
}

// Forced programming never fails: after every three failures in a row the
// minimum delta grows, 0 -> 5000 -> 7500 ns.
void forced_programming_widens_min_delta(ktest_ctx* t)
{
	irq_save_guard g;   // the first expiry must still be ahead when programmed
	clock_event_device d = make_dev("kt-slow", CLOCK_EVT_FEAT_ONESHOT, 1);
	d.min_delta_ns = 0;
	fail_next = 6;
	KT_EXPECT_EQ(t, tick_program_retry(&d, ktime_get() + 10000000, 1), 0);
	KT_EXPECT_EQ(t, d.min_delta_ns, 7500u);
	fail_next = 1;
	KT_EXPECT_EQ(t, tick_program_retry(&d, ktime_get() + 100000, 0), -ETIME);
	fail_next = 0;
}

void forward_and_saturation(ktest_ctx* t)
{
	hrtimer h;
	hrtimer_init(&h, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	const ktime_t iv = 10000000;
	static const struct { ktime_t expires, now, interval; u64 orun; ktime_t new_expires; } cases[] = {
		{ 100000000, 99999999, iv, 0, 100000000 },            // now before expiry
		{ 100000000, 100000000, iv, 1, 110000000 },           // now at expiry
		{ 100000000, 110000000, iv, 2, 120000000 },           // one interval after
		{ 100000000, 135000000, iv, 4, 140000000 },
		{ 100000000, 100000000, 5, 1, 100000000 + HRTIMER_LOW_RES_NSEC },   // below the resolution
	};
	for (auto& c : cases) {
		h.expires = h.soft_expires = c.expires;
		KT_EXPECT_EQ(t, hrtimer_forward(&h, c.now, c.interval), c.orun);
		KT_EXPECT_EQ(t, h.expires, c.new_expires);
		KT_EXPECT_EQ(t, h.soft_expires, c.new_expires);
	}
	KT_EXPECT_EQ(t, ktime_add_saturating(KTIME_MAX - 10, 100), KTIME_SEC_MAX);
	KT_EXPECT_EQ(t, ktime_add_saturating(5, 7), 12);
	// A relative real-time timer runs on the monotonic clock.
	hrtimer r;
	hrtimer_init(&r, CLOCK_REALTIME, HRTIMER_MODE_REL);
	KT_EXPECT_EQ(t, r.base->index, CLOCK_MONOTONIC);
	hrtimer_init(&r, CLOCK_REALTIME, HRTIMER_MODE_ABS);
	KT_EXPECT_EQ(t, r.base->index, CLOCK_REALTIME);
	timespec res;
	KT_EXPECT_EQ(t, hrtimer_get_res(CLOCK_MONOTONIC, &res), 0);
	KT_EXPECT_EQ(t, res.tv_nsec, hrtimer_state.hres_active ? 1 : HRTIMER_LOW_RES_NSEC);
}

constexpr int NH = 6;
struct test_timer {
	hrtimer timer;
	int id;
};
test_timer tt[NH];
int order[NH * 4];
int nrun;
bool early;
ktime_t worst_late, total_late;

hrtimer_restart record(hrtimer* h)
{
	auto* x = container_of(h, &test_timer::timer);
	ktime_t now = h->base->get_time();
	if (now < h->soft_expires)
		early = true;
	ktime_t late = now - h->soft_expires;
	worst_late = max_t(worst_late, late);
	total_late += late;
	order[nrun++] = x->id;
	return HRTIMER_NORESTART;
}

int periodic_runs;
hrtimer_restart periodic(hrtimer* h)
{
	record(h);
	if (++periodic_runs >= 3)
		return HRTIMER_NORESTART;
	(void)hrtimer_forward(h, h->base->get_time(), 2000000);
	return HRTIMER_RESTART;
}

// Ticks delivered by hand, 1 ms of TSC time apart.
void deliver_ticks(int n)
{
	for (int i = 0; i < n; i++) {
		udelay(1000);
		tick_periodic_step(0);
	}
}

// Low-resolution mode: timers run from the tick in expiry order (equal
// expiries in start order), never before their expiry; a restarting
// callback runs again one interval later.
void lowres_timers_run_in_order_never_early(ktest_ctx* t)
{
	if (hrtimer_state.hres_active)
		return;
	unsigned long flags = local_irq_save();
	static const ktime_t rel_ms[NH] = { 3, 1, 2, 2, 5, 4 };
	static const int expect[NH] = { 1, 2, 3, 0, 5, 4 };
	nrun = 0;
	early = false;
	worst_late = total_late = 0;
	for (int i = 0; i < NH; i++) {
		tt[i].id = i;
		hrtimer_init(&tt[i].timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
		tt[i].timer.function = record;
	}
	// Started together so that the equal expiries are really equal.
	ktime_t now = ktime_get();
	for (int i = 0; i < NH; i++)
		KT_EXPECT_EQ(t, hrtimer_start(&tt[i].timer, now + rel_ms[i] * NSEC_PER_MSEC, HRTIMER_MODE_ABS), 0);
	// Re-starting a queued timer reports it was queued.
	KT_EXPECT_EQ(t, hrtimer_start(&tt[4].timer, now + 5 * NSEC_PER_MSEC, HRTIMER_MODE_ABS), 1);
	deliver_ticks(8);
	KT_EXPECT_EQ(t, nrun, NH);
	for (int i = 0; i < NH && i < nrun; i++)
		KT_EXPECT_EQ(t, order[i], expect[i]);
	KT_EXPECT(t, !early);
	for (int i = 0; i < NH; i++)
		KT_EXPECT(t, !hrtimer_active(&tt[i].timer));
	printk(KERN_INFO "hrtimer lowres: %d timers, mean lateness %lld ns, worst %lld ns\n", nrun,
		total_late / (nrun ? nrun : 1), worst_late);

	// Cancel: 1 when queued, then 0.
	KT_EXPECT_EQ(t, hrtimer_start(&tt[0].timer, 50 * NSEC_PER_MSEC, HRTIMER_MODE_REL), 0);
	KT_EXPECT(t, hrtimer_get_remaining(&tt[0].timer) > 0);
	KT_EXPECT_EQ(t, hrtimer_try_to_cancel(&tt[0].timer), 1);
	KT_EXPECT_EQ(t, hrtimer_cancel(&tt[0].timer), 0);

	// A callback asking to restart.
	nrun = 0;
	periodic_runs = 0;
	tt[1].timer.function = periodic;
	KT_EXPECT_EQ(t, hrtimer_start(&tt[1].timer, 1 * NSEC_PER_MSEC, HRTIMER_MODE_REL), 0);
	deliver_ticks(10);
	KT_EXPECT_EQ(t, periodic_runs, 3);
	KT_EXPECT(t, !hrtimer_active(&tt[1].timer));
	KT_EXPECT(t, !early);
	local_irq_restore(flags);
}

} // namespace

KTEST_SUITE(hrtimer,
	KTEST_CASE(program_clamps_and_shutdown),
	KTEST_CASE(pit_device_limits),
	KTEST_CASE(forced_programming_widens_min_delta),
	KTEST_CASE(forward_and_saturation),
	KTEST_CASE(lowres_timers_run_in_order_never_early));
