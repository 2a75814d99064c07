// Asynchronous function calls: a cookie counter, a pending list and
// per-domain running lists, served by "async/%i" workers that
// "async/mgr" starts on demand.
#include <zuvex/async.h>
#include <zuvex/atomic.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/kthread.h>
#include <zuvex/start.h>
#include <zuvex/wait.h>

// Hands function calls to a pool of kernel threads and lets callers wait for them in the order
// they were scheduled. An entry gets the next cookie and joins the shared pending list; a worker
// moves it to its domain's running list, calls it, unlinks it and wakes the waiters, which compare
// the lowest unfinished cookie with their own. The manager adds workers while entries outnumber
// threads, and idle workers time out. With async off, no memory or too long a backlog, the
// function runs in the caller instead.
int async_enabled;

namespace {

constexpr int MAX_THREADS = 256;
constexpr int MAX_WORK = 32768;

struct async_call {
	list_head list;
	async_cookie_t cookie;
	async_func_ptr func;
	void* data;
	list_head* running;
};

async_cookie_t next_cookie = 1;
list_head async_pending = { &async_pending, &async_pending };
list_head async_running = { &async_running, &async_running };
spinlock_t async_lock;
atomic_t entry_count;
atomic_t thread_count;
waitqueue_head async_new = { {}, { &async_new.task_list, &async_new.task_list } };
waitqueue_head async_done = { {}, { &async_done.task_list, &async_done.task_list } };

// Entries leave the pending list in cookie order and join a tail, so each list's head is its
// lowest: running 5 and 7 with 8 pending gives 5. With both lists empty the answer is next_cookie,
// above any cookie handed out, and waiters pass.
async_cookie_t lowest_in_progress(list_head* running)
{
	unsigned long flags = spin_lock_irqsave(&async_lock);
	async_cookie_t ret = next_cookie;
	if (!list_empty(running))
		ret = container_of(running->next, &async_call::list)->cookie;
	else if (!list_empty(&async_pending))
		ret = container_of(async_pending.next, &async_call::list)->cookie;
	spin_unlock_irqrestore(&async_lock, flags);
	return ret;
}

u64 now_ns() { return sched_clock_ns(); }

void run_one_entry()
{
	async_call* entry;
	{
		spin_irqsave_guard guard(&async_lock);
		if (list_empty(&async_pending))
			return;
		entry = container_of(async_pending.next, &async_call::list);
		// One lock hold covers both lists, so a waiter never finds the entry on neither.
		list_move_tail(&entry->list, entry->running);
	}

	bool debug = initcall_debug && system_state == 0;
	u64 start = 0;
	if (debug) {
		printk("calling  %lli_%pF @ %i\n", static_cast<long long>(entry->cookie),
			reinterpret_cast<void*>(entry->func), current->pid_nr);
		start = now_ns();
	}
	entry->func(entry->data, entry->cookie);
	// The shift divides by 1024, near enough to microseconds: 2000000 ns prints as 1953.
	if (debug)
		printk("initcall %lli_%pF returned 0 after %lld usecs\n", static_cast<long long>(entry->cookie),
			reinterpret_cast<void*>(entry->func), static_cast<long long>((now_ns() - start) >> 10));

	{
		spin_irqsave_guard guard(&async_lock);
		list_del(&entry->list);
		kfree(entry);
		atomic_dec(&entry_count);
	}
	wake_up_all(&async_done);
}

int async_thread(void*)
{
	wait_queue w;
	init_waitqueue_entry(&w, current);
	add_wait_queue(&async_new, &w);
	while (!kthread_should_stop()) {
		// Set before the list test, so a wake-up arriving between the test and the sleep is not
		// lost.
		set_current_state(TASK_INTERRUPTIBLE);
		long left = 1;
		if (!list_empty(&async_pending))
			run_one_entry();
		else
			left = schedule_timeout(1000);
		__set_current_state(TASK_RUNNING);
		if (!left) {
			// Given up before the last look at the list: an entry queued meanwhile is either seen
			// here or met by a manager that counts one thread fewer.
			atomic_dec(&thread_count);
			if (list_empty(&async_pending))
				break;
			atomic_inc(&thread_count);
		}
	}
	remove_wait_queue(&async_new, &w);
	return 0;
}

int async_manager_thread(void*)
{
	wait_queue w;
	init_waitqueue_entry(&w, current);
	add_wait_queue(&async_new, &w);
	while (!kthread_should_stop()) {
		set_current_state(TASK_INTERRUPTIBLE);
		int tc = atomic_read(&thread_count), ec = atomic_read(&entry_count);
		// With 2 threads and 5 entries this starts async/2 to async/4; a failed start is retried
		// after a pause.
		while (tc < ec && tc < MAX_THREADS) {
			task_struct* t = kthread_run(async_thread, nullptr, "async/%i", tc);
			if (IS_ERR(t)) {
				schedule_timeout_interruptible(100);
				continue;
			}
			atomic_inc(&thread_count);
			tc++;
		}
		schedule();
		__set_current_state(TASK_RUNNING);
	}
	remove_wait_queue(&async_new, &w);
	return 0;
}

async_cookie_t async_schedule_on_list(async_func_ptr fn, void* data, list_head* running)
{
	auto* entry = kzalloc_obj<async_call>(GFP_ATOMIC);
	if (!async_enabled || !entry || atomic_read(&entry_count) > MAX_WORK) {
		kfree(entry);
		async_cookie_t c;
		{
			spin_irqsave_guard guard(&async_lock);
			c = next_cookie++;
		}
		fn(data, c);
		return c;
	}
	entry->func = fn;
	entry->data = data;
	entry->running = running;
	async_cookie_t c;
	{
		spin_irqsave_guard guard(&async_lock);
		// Cookie and list position are taken in one lock hold, which keeps the pending list sorted
		// for lowest_in_progress.
		c = entry->cookie = next_cookie++;
		list_add_tail(&entry->list, &async_pending);
		atomic_inc(&entry_count);
	}
	__wake_up(&async_new, TASK_NORMAL, 1, nullptr);
	return c;
}

int __init fastboot_setup(char*)
{
	async_enabled = 1;
	return 1;
}
__setup("fastboot", fastboot_setup);

int __init async_init()
{
	if (async_enabled && IS_ERR(kthread_run(async_manager_thread, nullptr, "async/mgr")))
		async_enabled = 0;
	return 0;
}
core_initcall(async_init);

} // namespace

async_cookie_t async_schedule(async_func_ptr fn, void* data)
{
	return async_schedule_on_list(fn, data, &async_running);
}

async_cookie_t async_schedule_domain(async_func_ptr fn, void* data, list_head* running)
{
	return async_schedule_on_list(fn, data, running);
}

// Waits for cookies below the given one, not for that one itself: cookie 7 returns once 6 and
// earlier are done.
void async_synchronize_cookie_domain(async_cookie_t cookie, list_head* running)
{
	bool debug = initcall_debug && system_state == 0;
	u64 start = 0;
	if (debug) {
		printk("async_waiting @ %i\n", current->pid_nr);
		start = now_ns();
	}
	wait_event(&async_done, [&] { return lowest_in_progress(running) >= cookie; });
	if (debug)
		printk("async_continuing @ %i after %lli usec\n", current->pid_nr,
			static_cast<long long>((now_ns() - start) >> 10));
}

void async_synchronize_cookie(async_cookie_t cookie)
{
	async_synchronize_cookie_domain(cookie, &async_running);
}

void async_synchronize_full()
{
	// Repeated because the functions waited for may schedule more. Running lists of other domains
	// are not looked at.
	do {
		async_synchronize_cookie(next_cookie);
	} while (!list_empty(&async_running) || !list_empty(&async_pending));
}

void async_synchronize_full_domain(list_head* running)
{
	async_synchronize_cookie_domain(next_cookie, running);
}
