// The writeback thread pool: "pdflush" threads that run the writeback
// jobs handed to them, between 2 and 8 of them, growing when the pool has
// been empty for a second and shrinking by one thread a second when idle.
#include <zuvex/bug.h>
#include <zuvex/err.h>
#include <zuvex/init.h>
#include <zuvex/jiffies.h>
#include <zuvex/kthread.h>
#include <zuvex/list.h>
#include <zuvex/printk.h>
#include <zuvex/sched.h>
#include <zuvex/spinlock.h>
#include <zuvex/writeback.h>

int nr_pdflush_threads;

namespace {

constexpr int PDFLUSH_MIN_THREADS = 2, PDFLUSH_MAX_THREADS = 8;
constexpr unsigned long PDFLUSH_GROW_DELAY = 1000, PDFLUSH_SHRINK_DELAY = 1000;

struct pdflush_work {
	task_struct* who;
	void (*fn)(unsigned long);
	unsigned long arg;
	list_head list;
	unsigned long when_idle;
};

spinlock_t pdflush_lock;
list_head pdflush_list = { &pdflush_list, &pdflush_list };
unsigned long last_empty_jifs;

void pdflush_start_thread();

int pdflush_thread_main(void*)
{
	pdflush_work my;
	my.who = current;
	my.fn = nullptr;
	INIT_LIST_HEAD(&my.list);
	set_user_nice(current, 0);
	current->flags |= PF_FLUSHER | PF_SWAPWRITE;
	spin_irq_guard g(&pdflush_lock);
	nr_pdflush_threads++;
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		list_move(&my.list, &pdflush_list);
		my.when_idle = jiffies;
		g.unlock();
		schedule();
		g.lock();
		if (!list_empty(&my.list)) {
			// Woken by something else than a hand-over.
			my.fn = nullptr;
			continue;
		}
		if (!my.fn) {
			printk("pdflush: bogus wakeup\n");
			continue;
		}
		g.unlock();
		my.fn(my.arg);
		// Grow when the pool has been empty for a while.
		if (jiffies - last_empty_jifs > PDFLUSH_GROW_DELAY && list_empty(&pdflush_list) &&
		    nr_pdflush_threads < PDFLUSH_MAX_THREADS)
			pdflush_start_thread();
		g.lock();
		my.fn = nullptr;
		if (list_empty(&pdflush_list) || nr_pdflush_threads <= PDFLUSH_MIN_THREADS)
			continue;
		pdflush_work* oldest = container_of(pdflush_list.prev, &pdflush_work::list);
		if (jiffies - oldest->when_idle > PDFLUSH_SHRINK_DELAY) {
			// One thread a second leaves.
			oldest->when_idle = jiffies;
			break;
		}
	}
	nr_pdflush_threads--;
	return 0;
}

void pdflush_start_thread()
{
	task_struct* t = kthread_create(pdflush_thread_main, nullptr, "pdflush");
	if (!IS_ERR(t))
		wake_up_process(t);
}

int __init pdflush_init()
{
	spin_lock_init(&pdflush_lock);
	for (int i = 0; i < PDFLUSH_MIN_THREADS; i++)
		pdflush_start_thread();
	return 0;
}

} // namespace

core_initcall(pdflush_init);

int pdflush_run_work(void (*fn)(unsigned long), unsigned long arg)
{
	BUG_ON(!fn);
	spin_irqsave_guard g(&pdflush_lock);
	if (list_empty(&pdflush_list))
		return -1;
	pdflush_work* w = container_of(pdflush_list.next, &pdflush_work::list);
	list_del_init(&w->list);
	if (list_empty(&pdflush_list))
		last_empty_jifs = jiffies;
	w->fn = fn;
	w->arg = arg;
	wake_up_process(w->who);
	return 0;
}
