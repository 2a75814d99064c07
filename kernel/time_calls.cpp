// Time conversions and the time system calls: the wall clock and the
// timezone, system information, process times and the process identity
// getters that live with them.
#include <zuvex/capability.h>
#include <zuvex/cred.h>
#include <zuvex/errno.h>
#include <zuvex/hrtimer.h>
#include <zuvex/hrtimer_sleep.h>
#include <zuvex/kernel.h>
#include <zuvex/math64.h>
#include <zuvex/mmzone.h>
#include <zuvex/pid.h>
#include <zuvex/sched.h>
#include <zuvex/security.h>
#include <zuvex/signal.h>
#include <zuvex/syscalls.h>
#include <zuvex/time.h>
#include <zuvex/timekeeping.h>
#include <zuvex/timex.h>
#include <zuvex/uaccess.h>

timezone_rec sys_tz;

namespace {

// The first timezone setting without a time warps the clock from local
// time (as a CMOS clock kept in local time gives it) to UTC.
bool tz_first_setting = true;

// Fixed-point factors whose results are jiffies scaled by 2^22: 4194941632 / 4194304 is about
// 1000.152 jiffies to a second, a tick being slightly shorter than a millisecond. The finer
// factors are brought to the same scale by their shifts, 51 - 29 = 22 and 41 - 19 = 22, before
// they are added to the seconds.
constexpr u64 SEC_CONVERSION = 4194941632ull;     // 10^9 * 2^22 / TICK_NSEC, rounded up
constexpr u64 NSEC_CONVERSION = 2252142140ull;    // 2^51 / TICK_NSEC, rounded up
constexpr u64 USEC_CONVERSION = 2199357558ull;    // 1000 * 2^41 / TICK_NSEC, rounded up
constexpr unsigned NSEC_JIFFIE_SC = 29, USEC_JIFFIE_SC = 19, SEC_JIFFIE_SC = 22;
constexpr u64 USEC_ROUND = (1ull << 41) - 1;

} // namespace

unsigned int jiffies_to_usecs(unsigned long j) { return static_cast<unsigned>(j * 1000); }

unsigned long usecs_to_jiffies(unsigned int u)
{
	if (u > static_cast<unsigned>(MAX_JIFFY_OFFSET * 1000u))
		return MAX_JIFFY_OFFSET;
	return (u + 999) / 1000;
}

unsigned long timespec_to_jiffies(const timespec* ts)
{
	// A negative tv_sec turns into a value of at least 2^31 here. Seconds from MAX_SEC_IN_JIFFIES
	// up are clamped to it and the fraction is dropped, which bounds the 64-bit product below.
	u64 sec = static_cast<u32>(ts->tv_sec);
	// Adding one nanosecond less than a tick rounds up: exactly one second is 1000.152 jiffies and
	// becomes 1001, while zero stays 0.
	s64 nsec = static_cast<s64>(ts->tv_nsec) + static_cast<s64>(TICK_NSEC - 1);
	if (sec >= MAX_SEC_IN_JIFFIES) {
		sec = MAX_SEC_IN_JIFFIES;
		nsec = 0;
	}
	return static_cast<unsigned long>((sec * SEC_CONVERSION + ((static_cast<u64>(nsec) * NSEC_CONVERSION) >> NSEC_JIFFIE_SC))
		>> SEC_JIFFIE_SC);
}

unsigned long timespec_to_timeout_jiffies(const timespec* ts)
{
	unsigned long j = timespec_to_jiffies(ts);
	// The extra jiffy makes up for the current one, which is already partly over, so a timeout
	// does not end early. One millisecond is slightly more than a tick, so it rounds up to 2 and
	// returns 3; zero stays zero.
	return j == 0 ? 0 : j >= MAX_JIFFY_OFFSET ? MAX_JIFFY_OFFSET : j + 1;
}

unsigned long msecs_to_timeout_jiffies(unsigned int ms)
{
	timespec ts = { static_cast<s32>(ms / 1000), static_cast<s32>(ms % 1000 * 1000000) };
	return timespec_to_timeout_jiffies(&ts);
}

unsigned long timeval_to_jiffies(const timeval* tv)
{
	u64 sec = static_cast<u32>(tv->tv_sec);
	u64 usec = static_cast<u32>(tv->tv_usec);
	if (sec >= MAX_SEC_IN_JIFFIES) {
		sec = MAX_SEC_IN_JIFFIES;
		usec = 0;
	}
	// USEC_ROUND shifted right by 19 is 2^22 - 1, one short of a whole jiffy on the common scale,
	// so a started jiffy counts as a full one.
	return static_cast<unsigned long>(
		(sec * SEC_CONVERSION + ((usec * USEC_CONVERSION + USEC_ROUND) >> USEC_JIFFIE_SC)) >> SEC_JIFFIE_SC);
}

void jiffies_to_timespec(unsigned long j, timespec* ts)
{
	u64 n = static_cast<u64>(j) * TICK_NSEC;
	ts->tv_sec = static_cast<s32>(n / NSEC_PER_SEC);
	ts->tv_nsec = static_cast<s32>(n % NSEC_PER_SEC);
}

void jiffies_to_timeval(unsigned long j, timeval* tv)
{
	u64 n = static_cast<u64>(j) * TICK_NSEC;
	tv->tv_sec = static_cast<s32>(n / NSEC_PER_SEC);
	tv->tv_usec = static_cast<s32>(n % NSEC_PER_SEC / 1000);
}

clock_t jiffies_to_clock_t(long j)
{
	u64 v = static_cast<u64>(static_cast<s64>(j)) * TICK_NSEC / (NSEC_PER_SEC / USER_HZ);
	return static_cast<clock_t>(static_cast<u32>(v));
}

unsigned long clock_t_to_jiffies(unsigned long x)
{
	if (x >= ~0ul / (HZ / USER_HZ))
		return ~0ul;
	return x * (HZ / USER_HZ);
}

u64 jiffies_64_to_clock_t(u64 j) { return j * TICK_NSEC / (NSEC_PER_SEC / USER_HZ); }

u64 nsecs_to_clock_ticks(u64 ns) { return ns / (NSEC_PER_SEC / USER_HZ); }

timeval ns_to_timeval(s64 ns)
{
	timespec ts = ns_to_timespec(ns);
	return { ts.tv_sec, ts.tv_nsec / 1000 };
}

timespec timespec_add_saturating(timespec a, timespec b)
{
	timespec r;
	set_normalized_timespec(&r, static_cast<s32>(static_cast<u32>(a.tv_sec) + static_cast<u32>(b.tv_sec)),
		static_cast<s64>(a.tv_nsec) + b.tv_nsec);
	// For operands that are not negative, a sum below either one means the seconds wrapped:
	// 0x7fffffff + 1 is 0x80000000, negative as s32. The addition itself is done in u32 because
	// signed overflow is undefined.
	if (r.tv_sec < a.tv_sec || r.tv_sec < b.tv_sec)
		r.tv_sec = 0x7fffffff;
	return r;
}

timespec timespec_trunc(timespec ts, unsigned gran)
{
	// Granularities up to one million nanoseconds return ts as it is. Above that tv_nsec is
	// rounded down, so 5300000 at 2000000 gives 4000000. tv_sec is left alone, so gran should not
	// exceed a second.
	if (gran <= 1000000)
		return ts;
	if (gran == NSEC_PER_SEC)
		ts.tv_nsec = 0;
	else
		ts.tv_nsec -= ts.tv_nsec % static_cast<s32>(gran);
	return ts;
}

// The wall clock and the timezone ------------------------------------------

int settimeofday_common(const timespec* tv, const timezone_rec* tz)
{
	// The unsigned comparison refuses negative nanoseconds too, including the -1 that
	// sys_settimeofday stores for bad microseconds.
	if (tv && (tv->tv_sec < 0 || static_cast<u32>(tv->tv_nsec) >= NSEC_PER_SEC))
		return -EINVAL;
	if (int err = security_time_may_set())
		return err;
	if (tz) {
		sys_tz = *tz;
		if (tz_first_setting) {
			// Cleared even when a time comes along, so a later call with a timezone alone does not
			// shift the clock.
			tz_first_setting = false;
			if (!tv) {
				unsigned long flags = write_seqlock_irqsave(&time_seq_lock);
				// The two values move by opposite amounts, which leaves their sum, the monotonic
				// time, unchanged. With tz_minuteswest at 300 the shift is 18000 seconds and the
				// wall clock goes five hours forward.
				s32 shift = tz->tz_minuteswest * 60;
				wall_to_mono_offset.tv_sec -= shift;
				wall_time.tv_sec += shift;
				wall_time_cache_update(0);
				write_sequnlock_irqrestore(&time_seq_lock, flags);
				clock_set_notify();
				return 0;
			}
		}
	}
	if (tv)
		return do_settimeofday(tv);
	return 0;
}

extern "C" long sys_time(user_ptr<s32> tloc)
{
	s32 s = static_cast<s32>(get_seconds());
	if (tloc && put_user(s, tloc))
		return -EFAULT;
	return s;
}

extern "C" long sys_stime(user_ptr<const s32> tptr)
{
	s32 s;
	if (get_user(s, tptr))
		return -EFAULT;
	if (int err = security_time_may_set())
		return err;
	timespec ts = { s, 0 };
	return do_settimeofday(&ts);
}

extern "C" long sys_gettimeofday(user_ptr<timeval> tv, user_ptr<timezone_rec> tz)
{
	if (tv) {
		timeval now;
		do_gettimeofday(&now);
		if (copy_to_user(tv, &now, sizeof(now)))
			return -EFAULT;
	}
	if (tz && copy_to_user(tz, &sys_tz, sizeof(sys_tz)))
		return -EFAULT;
	return 0;
}

extern "C" long sys_settimeofday(user_ptr<const timeval> tv, user_ptr<const timezone_rec> tz)
{
	timeval utv;
	timespec ts;
	timezone_rec ktz;
	if (tv) {
		if (copy_from_user(&utv, tv, sizeof(utv)))
			return -EFAULT;
		ts.tv_sec = utv.tv_sec;
		// Multiplying in u32 avoids signed overflow but can wrap: 4294968 microseconds would
		// become 704 nanoseconds, which looks valid, hence the test on the microseconds
		// themselves.
		ts.tv_nsec = static_cast<s32>(static_cast<u32>(utv.tv_usec) * 1000u);
		// Out-of-range microseconds must not wrap into a valid value.
		if (static_cast<u32>(utv.tv_usec) >= 1000000u)
			ts.tv_nsec = -1;
	}
	if (tz && copy_from_user(&ktz, tz, sizeof(ktz)))
		return -EFAULT;
	return settimeofday_common(tv ? &ts : nullptr, tz ? &ktz : nullptr);
}

extern "C" long sys_adjtimex(user_ptr<timex_rec> utx)
{
	timex_rec t;
	if (copy_from_user(&t, utx, sizeof(t)))
		return -EFAULT;
	// t is copied back even when r is an error. A fault in that copy replaces r but does not undo
	// what ntp_adjtimex did.
	int r = ntp_adjtimex(&t);
	if (copy_to_user(utx, &t, sizeof(t)))
		return -EFAULT;
	return r;
}

// System information and process times -------------------------------------------

namespace {

int count_threads()
{
	// Starts at one for init_task, whose tasks member is the list head and so is not visited by
	// the walk.
	int n = 1;
	rcu_read_lock();
	list_for_each(p, &init_task.tasks)
		n++;
	rcu_read_unlock();
	return n;
}

} // namespace

void sysinfo_fill(sysinfo_rec* info)
{
	// Clears padding along with the fields, since sys_sysinfo copies the whole record to user
	// space. The swap fields are not filled in later and stay zero.
	memset(info, 0, sizeof(*info));
	timespec t;
	unsigned seq;
	do {
		seq = read_seqbegin(&time_seq_lock);
		getnstimeofday(&t);
		t.tv_sec += wall_to_mono_offset.tv_sec;
		t.tv_nsec += wall_to_mono_offset.tv_nsec;
		timespec_monotonic_to_boot(&t);
		if (t.tv_nsec >= NSEC_PER_SEC) {
			t.tv_nsec -= NSEC_PER_SEC;
			t.tv_sec++;
		}
		info->uptime = t.tv_sec + (t.tv_nsec ? 1 : 0);
		for (int i = 0; i < 3; i++)
			info->loads[i] = static_cast<u32>(avenrun[i] << 5);
		info->procs = static_cast<u16>(count_threads());
	} while (read_seqretry(&time_seq_lock, seq));
	sysinfo_mem m;
	si_meminfo(&m);
	info->totalram = m.totalram;
	info->freeram = m.freeram;
	info->sharedram = m.sharedram;
	info->bufferram = m.bufferram;
	info->totalhigh = m.totalhigh;
	info->freehigh = m.freehigh;
	info->mem_unit = m.mem_unit;
	// Report bytes when the totals fit 32 bits that way.
	u32 total = info->totalram + info->totalswap;
	int bits = 0;
	bool overflow = false;
	// Doubles the total once for each halving of the unit. With a 4096-byte unit, 2^18 pages reach
	// 2^30 after 12 steps and are reported in bytes; 2^20 pages have bit 31 set after 11 steps, so
	// the loop stops there and the unit stays 4096.
	for (u32 unit = info->mem_unit; unit > 1; unit >>= 1) {
		if (total & 0x80000000u) {
			overflow = true;
			break;
		}
		total <<= 1;
		bits++;
	}
	if (!overflow) {
		info->mem_unit = 1;
		u32* fields[] = { &info->totalram, &info->freeram, &info->sharedram, &info->bufferram,
			&info->totalswap, &info->freeswap, &info->totalhigh, &info->freehigh };
		for (u32* f : fields)
			*f <<= bits;
	}
}

extern "C" long sys_sysinfo(user_ptr<sysinfo_rec> user)
{
	sysinfo_rec info;
	sysinfo_fill(&info);
	return copy_to_user(user, &info, sizeof(info)) ? -EFAULT : 0;
}

extern "C" long sys_times(user_ptr<tms_rec> user)
{
	if (user) {
		signal_group* sig = current->signal;
		unsigned long ut = current->utime, st = current->stime;
		// Without a signal group the task's own times are reported and the children's times are
		// zero.
		if (sig) {
			ut += sig->utime;
			st += sig->stime;
		}
		tms_rec t = { jiffies_to_clock_t(static_cast<long>(ut)), jiffies_to_clock_t(static_cast<long>(st)),
			sig ? jiffies_to_clock_t(static_cast<long>(sig->cutime)) : 0,
			sig ? jiffies_to_clock_t(static_cast<long>(sig->cstime)) : 0 };
		if (copy_to_user(user, &t, sizeof(t)))
			return -EFAULT;
	}
	return static_cast<long>(jiffies_64_to_clock_t(get_jiffies_64()));
}

// Identity getters of processes and threads -----------------------------------------

extern "C" long sys_getpid() { return pid_vnr(task_pid(current->group_leader)); }
// Takes the thread itself where sys_getpid goes to the group leader, so threads of one group share
// a pid but differ here.
extern "C" long sys_gettid() { return pid_vnr(task_pid(current)); }
extern "C" long sys_getppid()
{
	// Keeps another task from being switched in between loading real_parent and using what it
	// points to, as that link can change when the parent exits.
	preempt_disable();
	long nr = pid_vnr(task_pid(current->real_parent->group_leader));
	preempt_enable();
	return nr;
}
