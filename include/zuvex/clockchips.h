// Clock-event devices (programmable timer interrupts) and the tick layer.
#pragma once
#include <zuvex/list.h>
#include <zuvex/ktime.h>
#include <zuvex/types.h>

enum clock_event_mode : int {
	CLOCK_EVT_MODE_UNUSED = 0,
	CLOCK_EVT_MODE_SHUTDOWN = 1,
	CLOCK_EVT_MODE_PERIODIC = 2,
	CLOCK_EVT_MODE_ONESHOT = 3,
	CLOCK_EVT_MODE_RESUME = 4,
};

constexpr unsigned CLOCK_EVT_FEAT_PERIODIC = 0x01;
constexpr unsigned CLOCK_EVT_FEAT_ONESHOT = 0x02;
constexpr unsigned CLOCK_EVT_FEAT_DUMMY = 0x08;

enum clock_event_nofitiers : unsigned long {
	CLOCK_EVT_NOTIFY_ADD = 0,
	// Broadcast control, sent by the idle code of processors whose local
	// timer stops in deep idle states.  The only tick device here is the
	// PIT, which keeps counting in every idle state, and there is no
	// broadcast device: the tick layer answers these with OK.
	CLOCK_EVT_NOTIFY_BROADCAST_ON = 1,
	CLOCK_EVT_NOTIFY_BROADCAST_OFF = 2,
	CLOCK_EVT_NOTIFY_BROADCAST_FORCE = 3,
	CLOCK_EVT_NOTIFY_BROADCAST_ENTER = 4,
	CLOCK_EVT_NOTIFY_BROADCAST_EXIT = 5,
	CLOCK_EVT_NOTIFY_SUSPEND = 6,
	CLOCK_EVT_NOTIFY_RESUME = 7,
	CLOCK_EVT_NOTIFY_CPU_DYING = 8,
	CLOCK_EVT_NOTIFY_CPU_DEAD = 9,
};


// The processor mask: one processor, so one word.
using cpumask_word = unsigned long;
extern const cpumask_word cpu_mask_cpu0;

struct clock_event_device {
	const char* name;
	unsigned features;
	unsigned long max_delta_ns;
	unsigned long min_delta_ns;
	unsigned long mult;
	int shift;
	int rating;
	int irq;
	const cpumask_word* cpumask;
	int (*set_next_event)(unsigned long evt, clock_event_device* dev);
	void (*set_mode)(clock_event_mode mode, clock_event_device* dev);
	void (*event_handler)(clock_event_device* dev);
	void (*broadcast)(const cpumask_word* mask);
	list_head list;
	clock_event_mode mode;
	ktime_t next_event;
};

struct tick_device_state {
	clock_event_device* device;
	int mode;     // 0 periodic, 1 one-shot
};
constexpr int TICKDEV_MODE_PERIODIC = 0, TICKDEV_MODE_ONESHOT = 1;

// Notifier results of the clock-event chain.
constexpr int NOTIFY_STOP = 0x8001;

struct clockevent_notifier {
	int (*call)(clockevent_notifier* nb, unsigned long reason, void* arg);
	clockevent_notifier* next;
};

void clockevent_device_register(clock_event_device* dev);
unsigned long clockevent_latch_to_ns(unsigned long latch, clock_event_device* dev);
[[nodiscard]] int clockevent_program(clock_event_device* dev, ktime_t expires, ktime_t now);
void clockevent_mode_set(clock_event_device* dev, clock_event_mode mode);
void clockevent_stop(clock_event_device* dev);
void clockevent_handler_noop(clock_event_device* dev);
void clockevent_exchange(clock_event_device* old_dev, clock_event_device* new_dev);
void clockevents_notify(unsigned long reason, void* arg);
void clockevent_notifier_register(clockevent_notifier* nb);

// The tick layer.
extern tick_device_state tick_device;
extern ktime_t tick_interval;
extern ktime_t tick_next_period;
extern int tick_do_timer_cpu;
void tick_notifier_init();
int tick_one_shot_available();
int tick_program_next(ktime_t expires, int force);
int tick_program_retry(clock_event_device* dev, ktime_t expires, int force);
int tick_switch_to_one_shot(void (*handler)(clock_event_device*));
int tick_high_res_init();
void tick_one_shot_start(clock_event_device* dev, void (*handler)(clock_event_device*), ktime_t next);
void tick_one_shot_resume();
void tick_periodic_setup(clock_event_device* dev);
void tick_periodic_handler(clock_event_device* dev);
void tick_periodic_step(int cpu);

// Whether the interrupted code ran in user mode; 0 until the interrupt
// entry records its register frame.
int tick_user_mode();
int tick_user_mode_or_kernel();
