// High-resolution timers on the real-time and monotonic clocks, and the
// clock reads ktime_get, ktime_get_ts and ktime_get_real.
#pragma once
#include <zuvex/ktime.h>
#include <zuvex/rbtree.h>
#include <zuvex/types.h>

struct clock_event_device;
struct hrtimer_clock;

enum hrtimer_mode : int { HRTIMER_MODE_ABS = 0, HRTIMER_MODE_REL = 1 };
enum hrtimer_restart : int { HRTIMER_NORESTART = 0, HRTIMER_RESTART = 1 };

constexpr int CLOCK_REALTIME = 0;
constexpr int CLOCK_MONOTONIC = 1;
constexpr int HRTIMER_MAX_CLOCK_BASES = 2;

constexpr unsigned long HRTIMER_STATE_INACTIVE = 0;
constexpr unsigned long HRTIMER_STATE_ENQUEUED = 1;
constexpr unsigned long HRTIMER_STATE_CALLBACK = 2;

struct hrtimer_list_link {
	hrtimer_list_link* next;
	hrtimer_list_link* prev;
};

struct hrtimer {
	rbtree_node node;
	ktime_t expires;
	ktime_t soft_expires;
	hrtimer_restart (*function)(hrtimer*);
	hrtimer_clock* base;
	unsigned long state;
	hrtimer_list_link cb_entry;
};

struct hrtimer_cpu_state;

struct hrtimer_clock {
	hrtimer_cpu_state* cpu_base;
	int index;
	rb_root active;
	rbtree_node* first;      // the leftmost node, null when empty
	ktime_t resolution;
	ktime_t (*get_time)();
	ktime_t coarse_now;
	ktime_t offset;
};

struct hrtimer_cpu_state {
	hrtimer_clock clock_base[HRTIMER_MAX_CLOCK_BASES];
	ktime_t expires_next;
	int hres_active;
	unsigned long nr_events;
};

extern hrtimer_cpu_state hrtimer_state;

// The tick emulated by an hrtimer in high-resolution mode, with the idle
// accounting the timer list view shows (the tick never stops here, so
// those fields stay 0).
struct tick_emulation_state {
	hrtimer emulation_timer;
	unsigned long clock_change_pending;
	int nohz_mode;
	unsigned long idle_tick, tick_stopped, idle_jiffies, idle_calls, idle_sleeps;
	ktime_t idle_entrytime, idle_waketime, idle_exittime, idle_sleeptime;
	unsigned long last_jiffies, next_jiffies;
	ktime_t idle_expires;
};
extern tick_emulation_state tick_emulation;
// One tick as the PIT delivers it.
constexpr ktime_t HRTIMER_LOW_RES_NSEC = 999848;
extern int hrtimer_hres_enabled;

void hrtimer_init(hrtimer* timer, int clock_id, hrtimer_mode mode);
int hrtimer_start(hrtimer* timer, ktime_t tim, hrtimer_mode mode);
int hrtimer_start_range_ns(hrtimer* timer, ktime_t tim, unsigned long slack_ns, hrtimer_mode mode);
int hrtimer_enqueue_start(hrtimer* timer, ktime_t tim, unsigned long slack_ns, hrtimer_mode mode, int wake);
int hrtimer_try_to_cancel(hrtimer* timer);
int hrtimer_cancel(hrtimer* timer);
u64 hrtimer_forward(hrtimer* timer, ktime_t now, ktime_t interval);
int hrtimer_get_res(int clock_id, timespec* tp);
ktime_t hrtimer_get_remaining(const hrtimer* timer);
inline bool hrtimer_active(const hrtimer* t) { return t->state != HRTIMER_STATE_INACTIVE; }
inline bool hrtimer_is_queued(const hrtimer* t) { return t->state & HRTIMER_STATE_ENQUEUED; }
u64 ktime_div_approx(ktime_t dividend, ktime_t divisor);

ktime_t ktime_get();
ktime_t ktime_get_real();
void ktime_get_ts(timespec* ts);

void hrtimer_run_lowres();
void hrtimer_expiry_interrupt(clock_event_device* dev);
void hrtimer_softirq();
void hrtimer_try_switch_highres();
void hrtimer_boot_init();
void clock_set_notify();
void hrtimer_realtime_offset_refresh();
void hres_timers_resume();
void tick_clock_changed();
void tick_one_shot_changed();
void tick_emulation_cancel();

// The queue: ordered by expires; equal expiries keep their start order.
// Returns whether the timer became the leftmost.
bool hrtimer_queue_insert(hrtimer_clock* clock, hrtimer* timer);
void hrtimer_queue_erase(hrtimer_clock* clock, hrtimer* timer);
hrtimer* hrtimer_queue_next(hrtimer_clock* clock, hrtimer* timer);

inline hrtimer* hrtimer_of(rbtree_node* n)
{
	return container_of(n, &hrtimer::node);
}
