// The timer wheel: jiffies timers expired from the timer soft interrupt.
#pragma once
#include <zuvex/jiffies.h>
#include <zuvex/types.h>

struct timer_link {
	timer_link* next;
	timer_link* prev;
};

// Written into the back link of a timer taken off its list.
inline timer_link* const TIMER_LINK_POISON = reinterpret_cast<timer_link*>(0x00200200);

struct timer_wheel_base;

// Embedded by its user.  entry.next is null exactly when not pending.
struct wheel_timer {
	timer_link entry;
	unsigned long expires;
	void (*function)(unsigned long);
	unsigned long data;
	// The holding base; bit 0 is the deferrable flag.
	uintptr base;
};
static_assert(sizeof(wheel_timer) == 24);

constexpr unsigned TVR_BITS = 8, TVN_BITS = 6;
constexpr unsigned TVR_SIZE = 1u << TVR_BITS, TVN_SIZE = 1u << TVN_BITS;

struct timer_wheel_base {
	wheel_timer* running_timer;          // always null on one processor
	unsigned long wheel_next_jiffy;
	timer_link tv1[TVR_SIZE];
	timer_link tv2[TVN_SIZE];
	timer_link tv3[TVN_SIZE];
	timer_link tv4[TVN_SIZE];
	timer_link tv5[TVN_SIZE];
};

void init_timer(wheel_timer* timer);
void init_timer_deferrable(wheel_timer* timer);
inline void setup_timer(wheel_timer* t, void (*fn)(unsigned long), unsigned long data)
{
	t->function = fn;
	t->data = data;
	init_timer(t);
}
inline bool timer_pending(const wheel_timer* t) { return t->entry.next != nullptr; }

int mod_timer(wheel_timer* timer, unsigned long expires);
int __mod_timer(wheel_timer* timer, unsigned long expires);
void add_timer(wheel_timer* timer);
void timer_add_on_cpu(wheel_timer* timer, int cpu);
int del_timer(wheel_timer* timer);
inline int del_timer_sync(wheel_timer* timer) { return del_timer(timer); }

unsigned long __round_jiffies(unsigned long j, int cpu);
unsigned long __round_jiffies_relative(unsigned long j, int cpu);
unsigned long round_jiffies(unsigned long j);
unsigned long round_jiffies_relative(unsigned long j);
unsigned long __round_jiffies_up(unsigned long j, int cpu);
unsigned long __round_jiffies_up_relative(unsigned long j, int cpu);
unsigned long round_jiffies_up(unsigned long j);
unsigned long round_jiffies_up_relative(unsigned long j);

// Per-tick work.
void tick_update_process_times(int user_tick);
void timer_tick_run_local();
void timekeeping_tick(unsigned long ticks);
void timer_wheel_init();
// Soft interrupt 1.
void timer_wheel_softirq();

// The wheel core on a given base, for the boot base and for tests that
// drive a private base: set-up, arming, and processing up to jiffy now.
void timer_wheel_base_init(timer_wheel_base* base, unsigned long next_jiffy);
void timer_wheel_base_add(timer_wheel_base* base, wheel_timer* timer);
void timer_wheel_base_run(timer_wheel_base* base, unsigned long now);
timer_wheel_base* timer_wheel_boot_base();
