// The PC's time hardware: PIT, TSC, CMOS clock and the I/O delay.
#pragma once
#include <zuvex/clockchips.h>
#include <zuvex/clocksource.h>
#include <zuvex/sched_clock.h>
#include <asm/io.h>
#include <zuvex/spinlock.h>
#include <zuvex/types.h>

constexpr u32 PIT_TICK_RATE = 1193182;
constexpr u32 LATCH = 1193;       // reload value for 1000 Hz
static_assert(LATCH == (PIT_TICK_RATE + 500) / 1000 && LATCH == 0x4A9);

constexpr u16 PIT_CH0 = 0x40, PIT_CH2 = 0x42, PIT_MODE = 0x43, PIT_GATE = 0x61;
constexpr u16 RTC_PORT_INDEX = 0x70, RTC_PORT_DATA = 0x71;
constexpr unsigned RTC_IRQ = 8;

// PIT (arch/x86/kernel/i8253.cpp).
extern clock_event_device pit_clockevent;
extern clocksource pit_clocksource;
extern clock_event_device* global_clock_event;
// Serialises the PIT's register sequences, of the timer channel and of
// channel 2 (calibration, busy-waits, the speaker) alike: they share the
// command register (taken with interrupts off).
extern spinlock_t i8253_lock;
// Starts channel 2 counting down from count in the mode of command byte
// mode_cmd (lobyte/hibyte access), with its gate on and the speaker off.
inline void pit_channel2_start(u8 mode_cmd, u16 count) __must_hold(i8253_lock)
{
	outb((inb(PIT_GATE) & ~0x02) | 0x01, PIT_GATE);
	outb(mode_cmd, PIT_MODE);
	outb(count & 0xff, PIT_CH2);
	outb(count >> 8, PIT_CH2);
}
void pit_set_mode(clock_event_mode mode, clock_event_device* dev);
int pit_set_next_event(unsigned long delta, clock_event_device* dev);
u64 pit_clocksource_read();
void pit_clockevent_setup();
int pit_clocksource_register();
// The IRQ0 handler body: calls the global clock-event device's handler.
void timer_interrupt_event();

// TSC (arch/x86/kernel/tsc.cpp).
extern unsigned long cpu_khz;
extern unsigned long tsc_khz;
extern int tsc_disabled;
extern int tsc_unstable;
extern int tsc_clocksource_reliable;
extern clocksource clocksource_tsc;
// The counter in edx:eax as one 64-bit value: built from its two halves,
// the compiler moved them through stack slots.
inline u64 native_read_tsc()
{
	u64 t;
	asm volatile("rdtsc" : "=A"(t));
	return t;
}
u64 tsc_clocksource_read();
u64 tsc_sched_clock_ns();
int check_tsc_unstable();
void mark_tsc_unstable(const char* reason);
unsigned long tsc_calibrate_khz();
[[nodiscard]] int recalibrate_cpu_khz();
void tsc_calibrate_init();
// Cycles to ns with the boot scale: ns = cycles x scale / 2^10 (modulo
// 2^64), taken from the whole 96-bit product, so that the product of the
// low bits keeps its fraction.  Two 32 x 32 multiplications: the halves'
// products are summed at bit 32 and the window from bit 10 is the result
// (in assembly: compiled, the 64-bit steps took three times the
// instructions).  Inline: the scheduler clock converts at every switch.
constexpr int CYC2NS_SCALE_FACTOR = 10;
extern unsigned long cyc2ns_scale;
inline u64 tsc_cycles_scale_to_ns(u64 cyc, u32 scale)
{
	static_assert(CYC2NS_SCALE_FACTOR == 10, "the shifts below");
	// The low half's product, then the high half's with the low
	// product's high word added (no carry out: it is at most
	// (2^32 - 1)^2 + 2^32 - 1); the result is bits 10-73.
	u32 lo_word, hi_word, dx, p1;
	asm("mull %[s]\n\t"
	    "movl %%eax, %[lo]\n\t"
	    "movl %%edx, %[p1]\n\t"
	    "movl %[hi], %%eax\n\t"
	    "mull %[s]\n\t"
	    "addl %[p1], %%eax\n\t"
	    "adcl $0, %%edx\n\t"
	    "shrdl $10, %%eax, %[lo]\n\t"
	    "shrdl $10, %%edx, %%eax"
	    : "=&a"(hi_word), "=&d"(dx), [lo] "=&r"(lo_word), [p1] "=&r"(p1)
	    : "0"(static_cast<u32>(cyc)), [hi] "rm"(static_cast<u32>(cyc >> 32)), [s] "rm"(scale)
	    : "cc");
	return (static_cast<u64>(hi_word) << 32) | lo_word;
}
inline u64 tsc_cycles_to_ns(u64 cyc)
{
	return tsc_cycles_scale_to_ns(cyc, static_cast<u32>(cyc2ns_scale));
}
// The scheduler clock filter's common case (sched_clock_filter_common) on
// a TSC reading: the cycles scaled to ns as tsc_cycles_scale_to_ns does,
// taken as the filter's and *out's new clock when it is within a tick of
// the last tick and not before the last reading.  False, with d and *out
// as they were, otherwise.  One sequence: compiled, the scaled reading's
// 64-bit value went to a stack slot and back before the filter's steps,
// at every scheduler clock read.
[[gnu::always_inline]] inline bool tsc_sched_clock_filter_common(sched_clock_data* d, u64 cycles, u32 scale, u64* out)
{
	static_assert(CYC2NS_SCALE_FACTOR == 10, "the shifts below");
	static_assert(SCHED_CLOCK_TICK_NSEC < (1ull << 31));
	struct words {
		u32 lo, hi;
	};
	static_assert(sizeof(words) == sizeof(u64));
	auto& raw_at = reinterpret_cast<const words&>(d->raw_at_tick);
	auto& mono = reinterpret_cast<const words&>(d->mono_at_tick);
	auto& clock = reinterpret_cast<words&>(d->clock);
	auto& o = reinterpret_cast<words&>(*out);
	u32 lo, t;
	bool taken;
	// The scaled reading is eax:lo; the difference from the tick's raw
	// reading must have a zero high word and a low word within the tick;
	// the sum with the tick's monotonic time (edx:eax) must not be before
	// the last reading.  Every way out but the taken one leaves ZF clear.
	asm volatile("movl %%edx, %[t]\n\t"
		     "mull %[s]\n\t"
		     "movl %%eax, %[lo]\n\t"
		     "movl %[t], %%eax\n\t"
		     "movl %%edx, %[t]\n\t"
		     "mull %[s]\n\t"
		     "addl %[t], %%eax\n\t"
		     "adcl $0, %%edx\n\t"
		     "shrdl $10, %%eax, %[lo]\n\t"
		     "shrdl $10, %%edx, %%eax\n\t"
		     "subl %[rlo], %[lo]\n\t"
		     "sbbl %[rhi], %%eax\n\t"
		     "jnz 1f\n\t"
		     "cmpl %[tick], %[lo]\n\t"
		     "ja 1f\n\t"
		     "movl %[mlo], %%eax\n\t"
		     "movl %[mhi], %%edx\n\t"
		     "addl %[lo], %%eax\n\t"
		     "adcl $0, %%edx\n\t"
		     "movl %%edx, %[t]\n\t"
		     "cmpl %[clo], %%eax\n\t"
		     "sbbl %[chi], %[t]\n\t"
		     "js 1f\n\t"
		     "movl %%eax, %[clo]\n\t"
		     "movl %%edx, %[chi]\n\t"
		     "movl %%eax, %[olo]\n\t"
		     "movl %%edx, %[ohi]\n\t"
		     "xorl %[t], %[t]\n"
		     "1:"
		     : "=@ccz"(taken), "+A"(cycles), [lo] "=&r"(lo), [t] "=&r"(t), [clo] "+m"(clock.lo),
		       [chi] "+m"(clock.hi), [olo] "+m"(o.lo), [ohi] "+m"(o.hi)
		     : [s] "rm"(scale), [rlo] "m"(raw_at.lo), [rhi] "m"(raw_at.hi), [mlo] "m"(mono.lo),
		       [mhi] "m"(mono.hi), [tick] "i"(static_cast<u32>(SCHED_CLOCK_TICK_NSEC)));
	return taken;
}
// The scheduler's raw clock read where it is the TSC one (the jiffies
// form while the TSC is off): what tsc_sched_clock_ns returns, inline.
inline u64 tsc_sched_clock_read()
{
	if (tsc_disabled) [[unlikely]]
		return tsc_sched_clock_ns();
	return tsc_cycles_to_ns(native_read_tsc());
}
// Fine loops per jiffy from the timer frequency, 0 when none; read by the
// delay-loop calibration.
extern unsigned long lpj_fine;
int delay_timer_read(unsigned long* timer_value);

// The hypervisor's frequency report (processor identification); 0 when
// there is none.
unsigned long hypervisor_tsc_khz();

// I/O delay (arch/x86/kernel/io_delay.cpp).
constexpr int CONFIG_IO_DELAY_TYPE_0X80 = 0, CONFIG_IO_DELAY_TYPE_0XED = 1,
	CONFIG_IO_DELAY_TYPE_UDELAY = 2, CONFIG_IO_DELAY_TYPE_NONE = 3;
extern int io_delay_type;
void native_io_delay();
inline void outb_p(u8 v, u16 port)
{
	asm volatile("outb %0, %1" : : "a"(v), "Nd"(port));
	native_io_delay();
}
inline u8 inb_p(u16 port)
{
	u8 v;
	asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
	native_io_delay();
	return v;
}

// CMOS clock (arch/x86/kernel/rtc.cpp).
extern volatile unsigned long cmos_lock;
extern spinlock_t rtc_lock;
unsigned char rtc_cmos_read(unsigned char reg);
void rtc_cmos_write(unsigned char val, unsigned char reg);
unsigned long cmos_rtc_time_read();
unsigned long cmos_clock_read_seconds();
int set_rtc_mmss(unsigned long nowtime);
// Writes minutes and seconds; nonzero when the clock was too far off to set.
int cmos_clock_write_seconds(unsigned long nowtime);
// Seconds since 1970-01-01 of a calendar date (month 1-12).
unsigned long mktime(unsigned year, unsigned mon, unsigned day, unsigned hour, unsigned min, unsigned sec);

// The "timer" action of line 0 and its removal (tests that take the PIT
// for themselves remove it and set it up again).
int pit_timer_interrupt(unsigned irq, void* dev_id);
void timer_irq_setup();
void timer_irq_teardown();

// Boot steps (arch/x86/kernel/time.cpp).
void timer_hw_boot_init();
void pit_timer_start();
extern void (*late_time_init)();

// Busy-waits on PIT channel 2: no calibration, works with interrupts off.
void pit_channel2_wait_ms(unsigned ms);
// The hypervisor's TSC frequency query (replaceable by the tests).
extern unsigned long (*tsc_hypervisor_query)();
