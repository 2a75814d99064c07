// Wall-clock, monotonic and raw time, advanced per tick from the current
// clock source and steered towards the tick length NTP asks for.
#include <asm/irqflags.h>
#include <zuvex/clockchips.h>
#include <zuvex/hrtimer.h>
#include <zuvex/init.h>
#include <zuvex/bug.h>
#include <zuvex/kernel.h>
#include <zuvex/math64.h>
#include <zuvex/sysdev.h>
#include <zuvex/timekeeping.h>

// Time is kept as a base (wall_time) plus the cycles the current source has counted since
// last_cycles. Readers add the two inside a time_seq_lock retry loop, while the tick folds whole
// intervals into the base through wall_time_advance(). That function also compares the interval
// length with what NTP asks for, nudges the multiplier to close the gap, and adopts a better
// source when the registry offers one. Monotonic time is wall_time plus wall_to_mono_offset, so
// whatever steps the wall clock must move the offset the other way.
seq_counter time_seq_lock;
timespec wall_time;
timespec wall_time_cache;
timespec wall_to_mono_offset;
unsigned long suspended_seconds;
unsigned long suspend_persistent_seconds;
int timekeeping_suspended;
clocksource* timekeeping_clock = &clocksource_jiffies;
unsigned long (*persistent_clock_read)() = cmos_clock_read_seconds;

namespace {

constexpr s64 NTP_INTERVAL_NSEC = 1000000;

void timespec_add_ns(timespec* ts, u64 ns)
{
	set_normalized_timespec(ts, ts->tv_sec, static_cast<s64>(ts->tv_nsec) + static_cast<s64>(ns));
}

u64 cycles_since_last(clocksource* cs)
{
	return (cs->read() - cs->last_cycles) & cs->mask;
}

// Folds everything counted so far into the base, including a part of a tick. Needed before the
// clock is set, suspended or replaced, since the cycles since last_cycles would otherwise be lost
// or converted wrongly.
void clock_accumulate_now()
{
	clocksource* cs = timekeeping_clock;
	u64 c = cs->read();
	u64 d = (c - cs->last_cycles) & cs->mask;
	cs->last_cycles = c;
	timespec_add_ns(&wall_time, (d * cs->mult) >> cs->shift);
	cs->raw_time.tv_nsec += static_cast<s32>((d * cs->mult_initial) >> cs->shift);
}

// Picks the multiplier step for a large error; may scale interval and
// offset.  Larger errors are spread over more ticks.
s64 clock_mult_adjust_big(s64 error, s64* interval, s64* offset)
{
	clocksource* cs = timekeeping_clock;
	// Counts the accumulated error in units of 4 ns; look_ahead then grows by one for each factor
	// of four, so 5 units give 2.
	s64 e2 = cs->ntp_error >> 34;
	if (e2 < 0)
		e2 = -e2;
	int look_ahead = 0;
	while (e2 > 0) {
		e2 >>= 2;
		look_ahead++;
	}
	// The error that each further tick adds at the present rate, halved to match the scale of the
	// error passed in. This part is corrected in full, and only the backlog is spread out.
	s64 tick_error = static_cast<s64>(ntp_tick_length >> (33 - cs->shift)) -
		static_cast<s64>(cs->shifted_ns_per_tick >> 1);
	error = ((error - tick_error) >> look_ahead) + tick_error;
	s64 i = *interval;
	s64 sign = 1;
	if (error < 0) {
		error = -error;
		*interval = -*interval;
		*offset = -*offset;
		sign = -1;
	}
	int adj = 0;
	// Doubles the step until it covers the error: with an interval of 1000 and an error of 5000,
	// three halvings leave 625, so mult moves by 8 and interval becomes 8000.
	while (error > i) {
		error >>= 1;
		adj++;
	}
	*interval <<= adj;
	*offset <<= adj;
	return sign << adj;
}

void clock_mult_adjust(s64 offset)
{
	clocksource* cs = timekeeping_clock;
	s64 interval = static_cast<s64>(cs->cycles_per_tick);
	// ntp_error holds ns scaled by 2^32; this brings it to the source's scale, doubled. One step
	// of mult changes a tick by cycles_per_tick, so errors up to half a step are left alone. With
	// an interval of 1000, doubled errors from 1001 to 4003 get a single step.
	s64 error = cs->ntp_error >> (31 - cs->shift);
	s64 adj;
	if (error > interval) {
		error >>= 2;
		if (error <= interval)
			adj = 1;
		else
			adj = clock_mult_adjust_big(error, &interval, &offset);
	} else if (error < -interval) {
		error >>= 2;
		if (error >= -interval) {
			adj = -1;
			interval = -interval;
			offset = -offset;
		} else {
			adj = clock_mult_adjust_big(error, &interval, &offset);
		}
	} else {
		return;
	}
	cs->mult = static_cast<u32>(cs->mult + adj);
	cs->shifted_ns_per_tick += interval;
	// Cycles not yet accumulated will now be converted with the new mult, so their change is taken
	// out of the base; otherwise readers would see the time jump.
	cs->shifted_ns -= offset;
	cs->ntp_error -= (interval - offset) << (32 - cs->shift);
}

} // namespace

// Rounds to the nearest whole number of cycles per 1 ms, but at least one. For jiffies,
// (256,000,000 + 127,980,416) / 255,960,832 gives 1 cycle, and raw_ns_per_tick becomes 999,847.
void clocksource_interval_setup(clocksource* cs)
{
	u64 tmp = static_cast<u64>(NTP_INTERVAL_NSEC) << cs->shift;
	tmp += cs->mult_initial / 2;
	tmp = div_u64(tmp, cs->mult_initial);
	if (!tmp)
		tmp = 1;
	cs->cycles_per_tick = tmp;
	cs->shifted_ns_per_tick = tmp * cs->mult;
	cs->raw_ns_per_tick = static_cast<u32>((tmp * cs->mult_initial) >> cs->shift);
}

void getnstimeofday(timespec* ts)
{
	if (timekeeping_suspended)
		warn_slowpath("kernel/time/timekeeping", 98, nullptr);
	unsigned seq;
	timespec t;
	u64 ns;
	do {
		seq = read_seqbegin(&time_seq_lock);
		clocksource* cs = timekeeping_clock;
		t = wall_time;
		ns = (cycles_since_last(cs) * cs->mult) >> cs->shift;
	} while (read_seqretry(&time_seq_lock, seq));
	timespec_add_ns(&t, ns);
	*ts = t;
}

void do_gettimeofday(timeval* tv)
{
	timespec ts;
	getnstimeofday(&ts);
	tv->tv_sec = ts.tv_sec;
	tv->tv_usec = ts.tv_nsec / 1000;
}

// Converts with mult_initial, so NTP steering does not show in the result.
void getrawmonotonic(timespec* ts)
{
	unsigned seq;
	timespec t;
	u64 ns;
	do {
		seq = read_seqbegin(&time_seq_lock);
		clocksource* cs = timekeeping_clock;
		t = cs->raw_time;
		ns = (cycles_since_last(cs) * cs->mult_initial) >> cs->shift;
	} while (read_seqretry(&time_seq_lock, seq));
	set_normalized_timespec(ts, t.tv_sec, static_cast<s64>(t.tv_nsec) + static_cast<s64>(ns));
}

// Takes no lock: it is a single 32-bit read, made volatile so that each call fetches it afresh.
unsigned long get_seconds()
{
	return static_cast<unsigned long>(*static_cast<volatile s32*>(&wall_time_cache.tv_sec));
}

void timespec_monotonic_to_boot(timespec* ts)
{
	ts->tv_sec += static_cast<s32>(suspended_seconds);
}

// Suspended time was subtracted from the offset at resume, so adding it back recovers the boot
// second: -1050 with 50 s suspended gives 1000.
void timekeeping_boot_time(timespec* ts)
{
	set_normalized_timespec(ts, -(wall_to_mono_offset.tv_sec + static_cast<s32>(suspended_seconds)),
		-static_cast<s64>(wall_to_mono_offset.tv_nsec));
}

int timekeeping_hres_capable()
{
	return (timekeeping_clock->flags & CLOCK_SOURCE_VALID_FOR_HRES) ? 1 : 0;
}

int do_settimeofday(const timespec* ts)
{
	// The unsigned comparison rejects negative nanoseconds as well.
	if (static_cast<u32>(ts->tv_nsec) >= NSEC_PER_SEC)
		return -EINVAL;
	unsigned long flags = write_seqlock_irqsave(&time_seq_lock);
	clock_accumulate_now();
	// Keeps the monotonic clock unbroken: with wall 1000 and offset -900, setting the wall to 1500
	// makes the offset -1400, and the sum stays 100.
	set_normalized_timespec(&wall_to_mono_offset,
		wall_to_mono_offset.tv_sec + wall_time.tv_sec - ts->tv_sec,
		static_cast<s64>(wall_to_mono_offset.tv_nsec) + wall_time.tv_nsec - ts->tv_nsec);
	wall_time = *ts;
	set_normalized_timespec(&wall_time_cache, ts->tv_sec, ts->tv_nsec);
	timekeeping_clock->ntp_error = 0;
	ntp_state_reset();
	write_sequnlock_irqrestore(&time_seq_lock, flags);
	clock_set_notify();
	return 0;
}

void wall_time_cache_update(s64 ns)
{
	set_normalized_timespec(&wall_time_cache, wall_time.tv_sec, static_cast<s64>(wall_time.tv_nsec) + ns);
}

void wall_time_advance()
{
	if (timekeeping_suspended)
		return;
	clocksource* cs = timekeeping_clock;
	u64 offset = cycles_since_last(cs);
	const u64 one_sec = static_cast<u64>(NSEC_PER_SEC) << cs->shift;
	cs->shifted_ns = static_cast<s64>(wall_time.tv_nsec) << cs->shift;
	// Consumes whole ticks only; last_cycles moves by the same amount, so the remainder stays
	// visible to readers. Several ticks may be due if an earlier call was late.
	while (offset >= cs->cycles_per_tick) {
		offset -= cs->cycles_per_tick;
		cs->last_cycles += cs->cycles_per_tick;
		cs->shifted_ns += cs->shifted_ns_per_tick;
		if (cs->shifted_ns >= static_cast<s64>(one_sec)) {
			cs->shifted_ns -= one_sec;
			wall_time.tv_sec++;
			ntp_second_step();
		}
		cs->raw_time.tv_nsec += cs->raw_ns_per_tick;
		if (cs->raw_time.tv_nsec >= NSEC_PER_SEC) {
			cs->raw_time.tv_nsec -= NSEC_PER_SEC;
			cs->raw_time.tv_sec++;
		}
		cs->ntp_error += static_cast<s64>(ntp_tick_length);
		cs->ntp_error -= static_cast<s64>(cs->shifted_ns_per_tick << (32 - cs->shift));
	}
	clock_mult_adjust(static_cast<s64>(offset));
	// Speeding the clock up just after a second rolled over can push the small remainder below
	// zero. It is held at zero and the difference is repaid through ntp_error.
	if (cs->shifted_ns < 0) {
		cs->ntp_error += (-cs->shifted_ns) << (32 - cs->shift);
		cs->shifted_ns = 0;
	}
	// Rounds up to whole nanoseconds and books the excess as error: at shift 8, 1000 becomes 4 ns,
	// leaving 1000 - 1024 = -24.
	wall_time.tv_nsec = static_cast<s32>(cs->shifted_ns >> cs->shift) + 1;
	cs->shifted_ns -= static_cast<s64>(wall_time.tv_nsec) << cs->shift;
	cs->ntp_error += cs->shifted_ns << (32 - cs->shift);
	set_normalized_timespec(&wall_time_cache, wall_time.tv_sec,
		static_cast<s64>(wall_time.tv_nsec) + static_cast<s64>((offset * cs->mult) >> cs->shift));

	clocksource* best = clocksource_best();
	if (best != timekeeping_clock) {
		// The old source must be read up to this moment before the pointer changes, since its
		// cycles mean nothing to the new one.
		clock_accumulate_now();
		best->raw_time = timekeeping_clock->raw_time;
		timekeeping_clock = best;
		best->last_cycles = 0;
		best->last_cycles = best->read();
		best->ntp_error = 0;
		best->shifted_ns = 0;
		clocksource_interval_setup(best);
		tick_clock_changed();
	}
}

void __init timekeeping_boot_init()
{
	unsigned long s = persistent_clock_read();
	unsigned long flags = write_seqlock_irqsave(&time_seq_lock);
	ntp_boot_init();
	timekeeping_clock = clocksource_best();
	clocksource_interval_setup(timekeeping_clock);
	timekeeping_clock->last_cycles = timekeeping_clock->read();
	wall_time = { static_cast<s32>(s), 0 };
	// The exact opposite of the wall time, so monotonic time starts at zero.
	wall_to_mono_offset = { -static_cast<s32>(s), 0 };
	wall_time_cache = wall_time;
	suspended_seconds = 0;
	write_sequnlock_irqrestore(&time_seq_lock, flags);
}

int timekeeping_suspend()
{
	suspend_persistent_seconds = persistent_clock_read();
	unsigned long flags = write_seqlock_irqsave(&time_seq_lock);
	clock_accumulate_now();
	timekeeping_suspended = 1;
	write_sequnlock_irqrestore(&time_seq_lock, flags);
	clockevents_notify(CLOCK_EVT_NOTIFY_SUSPEND, nullptr);
	return 0;
}

int timekeeping_resume()
{
	unsigned long now = persistent_clock_read();
	clocksource_resume_all();
	unsigned long flags = write_seqlock_irqsave(&time_seq_lock);
	// Sleep is measured in whole seconds by the persistent clock, and a zero or non-advancing
	// reading adds nothing. Suspending at 5000 and resuming at 5060 moves the wall clock by 60 and
	// leaves monotonic time unchanged.
	if (now && now > suspend_persistent_seconds) {
		unsigned long d = now - suspend_persistent_seconds;
		wall_time.tv_sec += d;
		wall_to_mono_offset.tv_sec -= d;
		suspended_seconds += d;
	}
	wall_time_cache = wall_time;
	clocksource* cs = timekeeping_clock;
	cs->last_cycles = 0;
	// A fresh starting point, so that whatever the counter did during sleep is not added on top of
	// the persistent clock's figure.
	cs->last_cycles = cs->read();
	cs->ntp_error = 0;
	timekeeping_suspended = 0;
	write_sequnlock_irqrestore(&time_seq_lock, flags);
	// Comes after the suspended flag is cleared and the lock released, because restarting the tick
	// device reads the clock.
	clockevents_notify(CLOCK_EVT_NOTIFY_RESUME, nullptr);
	hres_timers_resume();
	return 0;
}

namespace {

int timekeeping_sysdev_suspend(sysdev*, int) { return timekeeping_suspend(); }
int timekeeping_sysdev_resume(sysdev*) { return timekeeping_resume(); }

int __init timekeeping_sysdev_init()
{
	int err = sysdev_class_register(&timekeeping_sysclass);
	if (!err)
		err = sysdev_register(&timekeeping_sysdev);
	return err;
}
device_initcall(timekeeping_sysdev_init);

} // namespace

sysdev_class timekeeping_sysclass = { .name = "timekeeping", .drivers = {}, .shutdown = nullptr,
	.suspend = timekeeping_sysdev_suspend, .resume = timekeeping_sysdev_resume, .kset_ = {} };
sysdev timekeeping_sysdev = { .id = 0, .sys_class = &timekeeping_sysclass, .kobj = {} };

timespec ns_to_timespec(s64 ns)
{
	timespec ts;
	if (!ns)
		return { 0, 0 };
	s32 rem;
	s64 sec = div_s64_rem(ns, NSEC_PER_SEC, &rem);
	// The division rounds towards zero, so a negative remainder borrows a second: -1 ns becomes {
	// -1, 999999999 }.
	if (rem < 0) {
		sec--;
		rem += NSEC_PER_SEC;
	}
	ts.tv_sec = static_cast<s32>(sec);
	ts.tv_nsec = rem;
	return ts;
}
