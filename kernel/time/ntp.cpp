// The NTP clock discipline: the tick length timekeeping steers towards,
// built from the user tick, the boot option's adjustment, the frequency
// correction and the phase offset still to apply; the adjtime slew; leap
// seconds inserted or deleted at midnight UTC by a timer; and, while the
// clock is synchronised, the CMOS clock set about every 11 minutes.
//
// Everything here changes only inside the write side of time_seq_lock.
#include <asm/irqflags.h>
#include <asm/timer.h>
#include <zuvex/capability.h>
#include <zuvex/errno.h>
#include <zuvex/hrtimer.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/time.h>
#include <zuvex/timekeeping.h>
#include <zuvex/timex.h>
#include <zuvex/workqueue.h>

namespace {

constexpr unsigned TICKS_PER_SECOND = 1000;
constexpr s64 USER_TICKS_PER_SECOND = 100;
constexpr s64 NS_PER_USEC = 1000;
constexpr s64 MAX_FREQ_NS = 500000;                   // 500 ppm
constexpr s64 MAX_FREQ = MAX_FREQ_NS << 32;
constexpr s64 MAX_PHASE_NS = 500000000;
constexpr long MAX_ERROR_US = 16000000;
constexpr long ADJTIME_SLEW_US = 500;                  // per second
constexpr long USER_TICK_MIN = 9000, USER_TICK_MAX = 11000;
constexpr int MAX_PLL_CONSTANT = 10;
constexpr long SECONDS_PER_DAY = 86400;
constexpr int CMOS_SYNC_SECONDS = 659;                 // about 11 minutes
// Half a second less half of the PIT's 999,848 ns tick.
constexpr long CMOS_SYNC_TARGET_NS = 499500076;

long user_tick_usec = 1000000 / USER_TICKS_PER_SECOND;
long ntp_tick_adj;                                     // ntp_tick_adj=: ns per second
s64 ntp_freq;
u64 ntp_tick_length_base;
u64 tick_ns;
s64 ntp_offset_remaining;
long ntp_adjtime_remaining;
s32 ntp_status = STA_UNSYNC;
int ntp_state = TIME_OK;
int ntp_pll_constant = 2;
long ntp_max_error = MAX_ERROR_US, ntp_est_error = MAX_ERROR_US;
long ntp_tai_offset;
long ntp_last_offset_time;
hrtimer leap_second_timer;
delayed_work cmos_sync_work;
hrtimer cmos_sync_timer;
bool cmos_sync_disabled;

template <typename T>
constexpr T clamp(T v, T lo, T hi) { return v < lo ? lo : v > hi ? hi : v; }

// Right shift rounding towards zero (an arithmetic shift rounds negative
// values down, which would slew a negative offset faster than a positive).
constexpr s64 shift_towards_zero(s64 v, int n) { return v < 0 ? -(-v >> n) : v >> n; }

void ntp_frequency_update()
{
	s64 second = (static_cast<s64>(user_tick_usec) * USER_TICKS_PER_SECOND * NS_PER_USEC + ntp_tick_adj) * (1ll << 32) + ntp_freq;
	ntp_tick_length_base = static_cast<u64>(second / TICKS_PER_SECOND);
	tick_ns = ntp_tick_length_base >> 32;
}

hrtimer_restart ntp_leap_second_fire(hrtimer* t)
{
	hrtimer_restart r = HRTIMER_NORESTART;
	unsigned long flags = write_seqlock_irqsave(&time_seq_lock);
	switch (ntp_state) {
	case TIME_INS:
		wall_time.tv_sec--;
		wall_to_mono_offset.tv_sec++;
		ntp_state = TIME_OOP;
		printk(KERN_NOTICE "Clock: inserting leap second 23:59:60 UTC\n");
		t->expires += NSEC_PER_SEC;
		t->soft_expires += NSEC_PER_SEC;
		r = HRTIMER_RESTART;
		break;
	case TIME_DEL:
		wall_time.tv_sec++;
		ntp_tai_offset--;
		wall_to_mono_offset.tv_sec--;
		ntp_state = TIME_WAIT;
		printk(KERN_NOTICE "Clock: deleting leap second 23:59:59 UTC\n");
		break;
	case TIME_OOP:
		ntp_tai_offset++;
		ntp_state = TIME_WAIT;
		[[fallthrough]];
	case TIME_WAIT:
		if (!(ntp_status & (STA_INS | STA_DEL)))
			ntp_state = TIME_OK;
		break;
	default:
		break;
	}
	write_sequnlock_irqrestore(&time_seq_lock, flags);
	return r;
}

// Queues the next sync: after a successful write about 11 minutes on,
// else at once, each landing a little before a half second.
void cmos_sync_queue(bool failed, const timespec& now)
{
	timespec next = { failed ? 0 : CMOS_SYNC_SECONDS, CMOS_SYNC_TARGET_NS - now.tv_nsec };
	if (next.tv_nsec <= 0)
		next.tv_nsec += NSEC_PER_SEC;
	if (next.tv_nsec >= NSEC_PER_SEC) {
		next.tv_nsec -= NSEC_PER_SEC;
		next.tv_sec++;
	}
	(void)schedule_delayed_work(&cmos_sync_work, timespec_to_jiffies(&next));
}

// The write itself, at the half second.  The work queue lands on tick
// edges after other work, often tens of milliseconds late under load,
// and would miss the half-tick window for ever; the high-resolution timer
// meets it within the interrupt latency.
hrtimer_restart cmos_sync_fire(hrtimer*)
{
	if (ntp_status & STA_UNSYNC)
		return HRTIMER_NORESTART;
	timespec now;
	getnstimeofday(&now);
	long from_half = now.tv_nsec - NSEC_PER_SEC / 2;
	bool failed = true;
	if ((from_half < 0 ? -from_half : from_half) <= static_cast<long>(tick_ns / 2))
		failed = cmos_clock_write_seconds(static_cast<unsigned long>(now.tv_sec)) != 0;
	cmos_sync_queue(failed, now);
	return HRTIMER_NORESTART;
}

void cmos_clock_sync(work*)
{
	if (ntp_status & STA_UNSYNC)
		return;
	timespec now;
	getnstimeofday(&now);
	long from_half = now.tv_nsec - NSEC_PER_SEC / 2;
	if ((from_half < 0 ? -from_half : from_half) <= static_cast<long>(tick_ns / 2)) {
		cmos_sync_queue(cmos_clock_write_seconds(static_cast<unsigned long>(now.tv_sec)) != 0, now);
		return;
	}
	// Not yet (or just past) the half second: the timer writes at the
	// next one.
	timespec at = { now.tv_sec + (from_half > 0 ? 1 : 0), NSEC_PER_SEC / 2 };
	(void)hrtimer_start(&cmos_sync_timer, timespec_to_ktime(at), HRTIMER_MODE_ABS);
}

constexpr ktime_t LEAP_TIMER_IDLE = -1;

// A status change at wall second s; returns when the leap timer is to be
// started (or LEAP_TIMER_IDLE).  The caller starts it after leaving the
// write side: arming a timer may read the clock, whose readers would wait
// for this writer for ever.
ktime_t leap_status_change(s32 new_status, long s)
{
	ktime_t arm = LEAP_TIMER_IDLE;
	if ((ntp_status & STA_PLL) && !(new_status & STA_PLL)) {
		ntp_state = TIME_OK;
		ntp_status = STA_UNSYNC;
	}
	ntp_status = (ntp_status & STA_RONLY) | (new_status & ~STA_RONLY);
	switch (ntp_state) {
	case TIME_INS:
	case TIME_DEL:
		ntp_state = TIME_OK;
		[[fallthrough]];
	case TIME_OK:
		if (ntp_status & STA_INS) {
			ntp_state = TIME_INS;
			arm = static_cast<ktime_t>(s + SECONDS_PER_DAY - s % SECONDS_PER_DAY) * NSEC_PER_SEC;
		} else if (ntp_status & STA_DEL) {
			ntp_state = TIME_DEL;
			arm = static_cast<ktime_t>(s + SECONDS_PER_DAY - (s + 1) % SECONDS_PER_DAY) * NSEC_PER_SEC;
		}
		break;
	case TIME_OOP:
		arm = leap_second_timer.expires;
		break;
	case TIME_WAIT:
		if (!(ntp_status & (STA_INS | STA_DEL)))
			ntp_state = TIME_OK;
		break;
	default:
		break;
	}
	return arm;
}

void phase_offset_update(s32 offset)
{
	s64 off = offset;
	if (!(ntp_status & STA_NANO))
		off *= NS_PER_USEC;
	off = clamp<s64>(off, -MAX_PHASE_NS, MAX_PHASE_NS);
	long now = wall_time.tv_sec;
	if ((ntp_status & STA_FREQHOLD) || !ntp_last_offset_time)
		ntp_last_offset_time = now;
	s64 dt = now - ntp_last_offset_time;
	ntp_last_offset_time = now;
	s64 f = (off * dt) << (20 - 2 * ntp_pll_constant);
	ntp_status &= ~STA_MODE;
	if (dt >= 256 && ((ntp_status & STA_FLL) || dt > 2048)) {
		f += (off << 30) / dt;
		ntp_status |= STA_MODE;
	}
	ntp_freq = clamp<s64>(f + ntp_freq, -MAX_FREQ, MAX_FREQ);
	ntp_offset_remaining = (off << 32) / NS_PER_USEC;
}

// The modes other than the adjtime form; the write side is held.  Returns
// when to start the leap timer.
ktime_t modes_apply(timex_rec* t, long s)
{
	u32 m = t->modes;
	ktime_t arm = LEAP_TIMER_IDLE;
	if (m & ADJ_STATUS)
		arm = leap_status_change(t->status, s);
	if (m & ADJ_NANO)
		ntp_status |= STA_NANO;
	if (m & ADJ_MICRO)
		ntp_status &= ~STA_NANO;
	if (m & ADJ_FREQUENCY)
		ntp_freq = clamp<s64>(static_cast<s64>(t->freq) * 65536000, -MAX_FREQ, MAX_FREQ);
	if (m & ADJ_MAXERROR)
		ntp_max_error = t->maxerror;
	if (m & ADJ_ESTERROR)
		ntp_est_error = t->esterror;
	if (m & ADJ_TIMECONST)
		ntp_pll_constant = clamp(t->constant + ((ntp_status & STA_NANO) ? 0 : 4), 0, MAX_PLL_CONSTANT);
	if ((m & ADJ_TAI) && t->constant > 0)
		ntp_tai_offset = t->constant;
	if ((m & ADJ_OFFSET) && (ntp_status & STA_PLL))
		phase_offset_update(t->offset);
	if (m & ADJ_TICK)
		user_tick_usec = t->tick;
	if (m & (ADJ_TICK | ADJ_FREQUENCY | ADJ_OFFSET))
		ntp_frequency_update();
	s64 out = shift_towards_zero(ntp_offset_remaining * NS_PER_USEC, 32);
	if (!(ntp_status & STA_NANO))
		out /= NS_PER_USEC;
	t->offset = static_cast<s32>(out);
	return arm;
}

int __init ntp_tick_adj_option(char* str)
{
	if (str)
		ntp_tick_adj = simple_strtol(str, nullptr, 0);
	return 1;
}
__setup("ntp_tick_adj=", ntp_tick_adj_option);

} // namespace

u64 ntp_tick_length = 1000000ull << 32;

void ntp_state_reset()
{
	ntp_adjtime_remaining = 0;
	ntp_status |= STA_UNSYNC;
	ntp_max_error = ntp_est_error = MAX_ERROR_US;
	ntp_frequency_update();
	ntp_tick_length = ntp_tick_length_base;
	ntp_offset_remaining = 0;
}

void ntp_boot_init()
{
	ntp_state_reset();
	hrtimer_init(&leap_second_timer, CLOCK_REALTIME, HRTIMER_MODE_ABS);
	leap_second_timer.function = ntp_leap_second_fire;
	INIT_DELAYED_WORK(&cmos_sync_work, cmos_clock_sync);
	hrtimer_init(&cmos_sync_timer, CLOCK_REALTIME, HRTIMER_MODE_ABS);
	cmos_sync_timer.function = cmos_sync_fire;
}

void ntp_second_step()
{
	ntp_max_error += ADJTIME_SLEW_US;
	if (ntp_max_error > MAX_ERROR_US) {
		ntp_max_error = MAX_ERROR_US;
		ntp_status |= STA_UNSYNC;
	}
	ntp_tick_length = ntp_tick_length_base;
	s64 adj = shift_towards_zero(ntp_offset_remaining, 4 + ntp_pll_constant);
	ntp_offset_remaining -= adj;
	ntp_tick_length += static_cast<u64>(adj);
	if (!ntp_adjtime_remaining)
		return;
	constexpr s64 slew = ADJTIME_SLEW_US * (1ll << 32);   // 500 ns a tick: 500 us a second
	if (ntp_adjtime_remaining > ADJTIME_SLEW_US) {
		ntp_adjtime_remaining -= ADJTIME_SLEW_US;
		ntp_tick_length += slew;
	} else if (ntp_adjtime_remaining < -ADJTIME_SLEW_US) {
		ntp_adjtime_remaining += ADJTIME_SLEW_US;
		ntp_tick_length -= slew;
	} else {
		ntp_tick_length += static_cast<u64>(static_cast<s64>(ntp_adjtime_remaining) * (1ll << 32));
		ntp_adjtime_remaining = 0;
	}
}

int ntp_adjtimex(timex_rec* t)
{
	u32 m = t->modes;
	if (m & ADJ_ADJTIME) {
		if (!(m & ADJ_OFFSET))
			return -EINVAL;
		if (!(m & ADJ_NANO) && !capable(CAP_SYS_TIME))
			return -EPERM;
	} else {
		if (m && !capable(CAP_SYS_TIME))
			return -EPERM;
		if ((m & ADJ_TICK) && (t->tick < USER_TICK_MIN || t->tick > USER_TICK_MAX))
			return -EINVAL;
		if ((m & ADJ_STATUS) && ntp_state != TIME_OK)
			(void)hrtimer_cancel(&leap_second_timer);
	}
	timespec ts;
	getnstimeofday(&ts);
	int result;
	ktime_t arm = LEAP_TIMER_IDLE;
	{
		unsigned long flags = write_seqlock_irqsave(&time_seq_lock);
		if (m & ADJ_ADJTIME) {
			long save = ntp_adjtime_remaining;
			if (!(m & ADJ_NANO)) {
				ntp_adjtime_remaining = t->offset;
				ntp_frequency_update();
			}
			t->offset = static_cast<s32>(save);
		} else {
			arm = modes_apply(t, ts.tv_sec);
		}
		result = (ntp_status & (STA_UNSYNC | STA_CLOCKERR)) ? TIME_ERROR : ntp_state;
		t->freq = static_cast<s32>(shift_towards_zero((ntp_freq >> 19) * 34359739, 32));
		t->maxerror = static_cast<s32>(ntp_max_error);
		t->esterror = static_cast<s32>(ntp_est_error);
		t->status = ntp_status;
		t->constant = ntp_pll_constant;
		t->precision = 1;
		t->tolerance = 32768000;
		t->tick = static_cast<s32>(user_tick_usec);
		t->tai = static_cast<s32>(ntp_tai_offset);
		t->ppsfreq = t->jitter = t->shift = t->stabil = t->jitcnt = t->calcnt = t->errcnt = t->stbcnt = 0;
		write_sequnlock_irqrestore(&time_seq_lock, flags);
	}
	if (arm != LEAP_TIMER_IDLE)
		(void)hrtimer_start(&leap_second_timer, arm, HRTIMER_MODE_ABS);
	t->time.tv_sec = ts.tv_sec;
	t->time.tv_usec = (ntp_status & STA_NANO) ? ts.tv_nsec : ts.tv_nsec / 1000;
	if (!cmos_sync_disabled)
		(void)schedule_delayed_work(&cmos_sync_work, 0);
	return result;
}
