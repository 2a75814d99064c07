// Timekeeping: wall-clock, monotonic and raw time, advanced per tick from
// the current clock source.
#pragma once
#include <zuvex/clocksource.h>
#include <zuvex/ktime.h>
#include <zuvex/seqlock.h>

// Protects everything below and jiffies_64.
extern seq_counter time_seq_lock;

extern timespec wall_time;
extern timespec wall_time_cache;
extern timespec wall_to_mono_offset;
extern unsigned long suspended_seconds;
extern int timekeeping_suspended;
extern clocksource* timekeeping_clock;

void getnstimeofday(timespec* ts);
void do_gettimeofday(timeval* tv);
void getrawmonotonic(timespec* ts);
unsigned long get_seconds();
// The coarse time of the last tick.  In line: file times take it at every
// write.
inline timespec current_kernel_time()
{
	unsigned seq;
	timespec t;
	do {
		seq = read_seqbegin(&time_seq_lock);
		t = wall_time_cache;
	} while (read_seqretry(&time_seq_lock, seq));
	return t;
}
void timespec_monotonic_to_boot(timespec* ts);
void timekeeping_boot_time(timespec* ts);
int timekeeping_hres_capable();
[[nodiscard]] int do_settimeofday(const timespec* ts);
void wall_time_cache_update(s64 ns);
// The per-tick accumulation; write side of time_seq_lock held.
void wall_time_advance();
void timekeeping_boot_init();
void clocksource_interval_setup(clocksource* cs);
int timekeeping_suspend();
int timekeeping_resume();
// The system device "timekeeping" (/sys/devices/system/timekeeping): the
// system-wide suspend and resume run the two calls above through it.
struct sysdev_class;
struct sysdev;
extern sysdev_class timekeeping_sysclass;
extern sysdev timekeeping_sysdev;

// The NTP discipline's side of the tick (kernel/time/ntp.cpp).
extern u64 ntp_tick_length;
void ntp_boot_init();
void ntp_state_reset();
void ntp_second_step();

// The persistent clock (the CMOS clock on this platform); tests may
// replace the read.
unsigned long cmos_clock_read_seconds();
extern unsigned long (*persistent_clock_read)();
