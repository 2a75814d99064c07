// Work queues: deferred functions run by a dedicated kernel thread.
#pragma once
#include <zuvex/atomic.h>
#include <zuvex/list.h>
#include <zuvex/timer.h>

// Lets callers hand a function to a worker thread, at once or after a delay. The caller owns the
// item, sets it up with INIT_WORK or INIT_DELAYED_WORK, and only then passes it to a queueing
// call. A delayed item pairs the work with a timer whose expiry function receives the address of
// the pair.
struct work;
using work_func_t = void (*)(work* w);

constexpr int WORK_STRUCT_PENDING = 0;

struct work {
	unsigned long data;   // bit 0 pending, bit 1 reserved, rest the owner part
	list_head link;
	work_func_t func;
};

inline void INIT_WORK(work* w, work_func_t f)
{
	// This wipes the pending bit and the owner part together, and the next line links the item to
	// itself, so an item still on a queue must not be initialised again.
	w->data = 0;
	INIT_LIST_HEAD(&w->link);
	w->func = f;
}
// Looks at bit 0 alone: data of 1 or 3 is pending, 2 is not.
inline bool work_pending(const work* w) { return test_bit(WORK_STRUCT_PENDING, &w->data); }

// A work item queued by a timer when its delay has passed.
struct delayed_work {
	work w;
	wheel_timer timer;
};

void delayed_work_timer_expired(unsigned long data);
inline void INIT_DELAYED_WORK(delayed_work* d, work_func_t f)
{
	INIT_WORK(&d->w, f);
	// The timer keeps the pair's address as a plain integer, so the structure must stay in place
	// while the timer is armed.
	setup_timer(&d->timer, delayed_work_timer_expired, reinterpret_cast<unsigned long>(d));
}

struct workqueue;

[[nodiscard]] workqueue* __create_workqueue_key(const char* name, int singlethread, int freezeable,
	int rt, void* key, const char* lock_name);
inline workqueue* create_workqueue(const char* name) { return __create_workqueue_key(name, 0, 0, 0, nullptr, nullptr); }
inline workqueue* create_singlethread_workqueue(const char* name)
{
	return __create_workqueue_key(name, 1, 0, 0, nullptr, nullptr);
}
inline workqueue* create_rt_workqueue(const char* name) { return __create_workqueue_key(name, 0, 0, 1, nullptr, nullptr); }
void destroy_workqueue(workqueue* wq);

int queue_work(workqueue* wq, work* w);
int queue_work_on(int cpu, workqueue* wq, work* w);
void flush_workqueue(workqueue* wq);
int flush_work(work* w);
int cancel_work_sync(work* w);
int queue_delayed_work(workqueue* wq, delayed_work* d, unsigned long delay);
int queue_delayed_work_on(int cpu, workqueue* wq, delayed_work* d, unsigned long delay);
int cancel_delayed_work_sync(delayed_work* d);
int schedule_delayed_work(delayed_work* d, unsigned long delay);
int schedule_delayed_work_on(int cpu, delayed_work* d, unsigned long delay);
int schedule_work(work* w);
int schedule_work_on(int cpu, work* w);
void flush_scheduled_work();
int execute_in_process_context(work_func_t fn, work* w);
int work_run_on_each_cpu(work_func_t fn);
int events_workqueue_up();
int current_is_events_worker();
void events_workqueue_init();
void khelper_workqueue_init();

extern workqueue* khelper_wq;
