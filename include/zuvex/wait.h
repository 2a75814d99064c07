// Wait queues: lists of sleepers that wakers walk, calling each entry's
// wake callback; and bit waits on hashed queues.
#pragma once
#include <zuvex/list.h>
#include <zuvex/sched.h>
#include <zuvex/spinlock.h>

struct wait_queue;
using wait_queue_func_t = int (*)(wait_queue* entry, unsigned mode, int sync, void* key);

constexpr unsigned WQ_FLAG_EXCLUSIVE = 0x01;

struct wait_queue {
	unsigned int flags;
	void* private_data;      // the waiting task
	wait_queue_func_t func;
	list_head task_list;
};

struct waitqueue_head {
	[[no_unique_address]] spinlock_t lock;   // no data on one processor
	list_head task_list;
};
// Hashed tables of heads (the zones' page wait tables) count 8 bytes an entry.
static_assert(sizeof(waitqueue_head) == 8);

int default_wake_function(wait_queue* entry, unsigned mode, int sync, void* key);
int autoremove_wake_function(wait_queue* entry, unsigned mode, int sync, void* key);

inline void init_waitqueue_head(waitqueue_head* q) { INIT_LIST_HEAD(&q->task_list); }
inline void init_waitqueue_entry(wait_queue* w, task_struct* p)
{
	w->flags = 0;
	w->private_data = p;
	w->func = default_wake_function;
	INIT_LIST_HEAD(&w->task_list);
}
// An entry for the current task that unlinks itself when woken.
inline void init_wait(wait_queue* w)
{
	w->flags = 0;
	w->private_data = current;
	w->func = autoremove_wake_function;
	INIT_LIST_HEAD(&w->task_list);
}
inline bool waitqueue_active(const waitqueue_head* q) { return !list_empty(&q->task_list); }

inline void __add_wait_queue(waitqueue_head* q, wait_queue* w) { list_add(&w->task_list, &q->task_list); }
inline void __add_wait_queue_tail(waitqueue_head* q, wait_queue* w) { list_add_tail(&w->task_list, &q->task_list); }
inline void __remove_wait_queue(waitqueue_head*, wait_queue* w) { list_del(&w->task_list); }

void add_wait_queue(waitqueue_head* q, wait_queue* w);
void add_wait_queue_exclusive(waitqueue_head* q, wait_queue* w);
void remove_wait_queue(waitqueue_head* q, wait_queue* w);
void prepare_to_wait_exclusive(waitqueue_head* q, wait_queue* w, long state);
void finish_wait_unlink(waitqueue_head* q, wait_queue* w);

// In line: every sleep on a queue passes through the pair, and the common
// finish (the entry unlinked itself when it was woken) is one test.
inline void prepare_to_wait(waitqueue_head* q, wait_queue* w, long state)
{
	w->flags &= ~WQ_FLAG_EXCLUSIVE;
	spin_irqsave_guard g(&q->lock);
	if (list_empty(&w->task_list))
		__add_wait_queue(q, w);
	set_current_state(state);
}
inline void finish_wait(waitqueue_head* q, wait_queue* w)
{
	__set_current_state(TASK_RUNNING);
	if (w->task_list.next != &w->task_list || w->task_list.prev != &w->task_list)
		finish_wait_unlink(q, w);
}
void abort_exclusive_wait(waitqueue_head* q, wait_queue* w, unsigned mode, void* key);

void __wake_up(waitqueue_head* q, unsigned mode, int nr_exclusive, void* key);
void __wake_up_sync(waitqueue_head* q, unsigned mode, int nr_exclusive);
void waitqueue_wake_one_locked(waitqueue_head* q, unsigned mode);
void __wake_up_locked_key(waitqueue_head* q, unsigned mode, int nr_exclusive, void* key);

inline void wake_up(waitqueue_head* q) { __wake_up(q, TASK_NORMAL, 1, nullptr); }
inline void wake_up_nr(waitqueue_head* q, int nr) { __wake_up(q, TASK_NORMAL, nr, nullptr); }
inline void wake_up_all(waitqueue_head* q) { __wake_up(q, TASK_NORMAL, 0, nullptr); }
inline void wake_up_interruptible(waitqueue_head* q) { __wake_up(q, TASK_INTERRUPTIBLE, 1, nullptr); }
inline void wake_up_interruptible_all(waitqueue_head* q) { __wake_up(q, TASK_INTERRUPTIBLE, 0, nullptr); }

// Sleep until cond() holds; the interruptible form returns -ERESTARTSYS
// when a signal arrives first.
template <typename Cond>
inline void wait_event(waitqueue_head* q, Cond cond)
{
	if (cond())
		return;
	might_sleep();
	wait_queue w;
	init_wait(&w);
	for (;;) {
		prepare_to_wait(q, &w, TASK_UNINTERRUPTIBLE);
		if (cond())
			break;
		schedule();
	}
	finish_wait(q, &w);
}

template <typename Cond>
inline int wait_event_interruptible(waitqueue_head* q, Cond cond)
{
	if (cond())
		return 0;
	int ret = 0;
	might_sleep();
	wait_queue w;
	init_wait(&w);
	for (;;) {
		prepare_to_wait(q, &w, TASK_INTERRUPTIBLE);
		if (cond())
			break;
		if (signal_pending_self()) {
			ret = -512;   // -ERESTARTSYS
			break;
		}
		schedule();
	}
	finish_wait(q, &w);
	return ret;
}

// Returns the ticks left (at least 1) when cond() became true, 0 on timeout.
template <typename Cond>
inline long wait_event_timeout(waitqueue_head* q, Cond cond, long timeout)
{
	if (cond())
		return timeout ? timeout : 1;
	might_sleep();
	wait_queue w;
	init_wait(&w);
	for (;;) {
		prepare_to_wait(q, &w, TASK_UNINTERRUPTIBLE);
		if (cond())
			break;
		timeout = schedule_timeout(timeout);
		if (!timeout)
			break;
	}
	finish_wait(q, &w);
	return cond() && !timeout ? 1 : timeout;
}

// Bit waits.
struct wait_bit_key {
	void* flags;
	int bit_nr;
};
struct wait_bit_queue {
	wait_bit_key key;
	wait_queue wait;
};
int wake_bit_function(wait_queue* entry, unsigned mode, int sync, void* key);

// The hashed heads every bit wait sleeps on (buffers, pages, inodes).  They
// are linked to themselves at link time, so that a waker needs no set-up
// test: a wake-up with nobody waiting, the common case of every buffer and
// page unlock, is the hash and one load in the waker's own code.
constexpr int BIT_WAIT_TABLE_BITS = 8;
struct bit_wait_heads {
	waitqueue_head q[1 << BIT_WAIT_TABLE_BITS];
	constexpr bit_wait_heads() : q{}
	{
		for (auto& h : q)
			h.task_list = { &h.task_list, &h.task_list };
	}
};
extern bit_wait_heads bit_wait_table;

inline waitqueue_head* bit_waitqueue(void* word, int bit)
{
	u32 val = static_cast<u32>(reinterpret_cast<uintptr>(word)) << 5 | static_cast<u32>(bit);
	return &bit_wait_table.q[(val * 0x9E370001u) >> (32 - BIT_WAIT_TABLE_BITS)];
}
// Wakes the waiters of (word, bit) on q, which has some.
void wake_up_bit_waiters(waitqueue_head* q, void* word, int bit);
// The caller has cleared the bit (a compiler barrier orders the clear
// before the test of the queue: one processor).
inline void __wake_up_bit(waitqueue_head* q, void* word, int bit)
{
	if (unlikely(waitqueue_active(q)))
		wake_up_bit_waiters(q, word, bit);
}
inline void wake_up_bit(void* word, int bit) { __wake_up_bit(bit_waitqueue(word, bit), word, bit); }
int __wait_on_bit(waitqueue_head* q, wait_bit_queue* w, int (*action)(void*), unsigned mode);
int __wait_on_bit_lock(waitqueue_head* q, wait_bit_queue* w, int (*action)(void*), unsigned mode);
int out_of_line_wait_on_bit(void* word, int bit, int (*action)(void*), unsigned mode);
int out_of_line_wait_on_bit_lock(void* word, int bit, int (*action)(void*), unsigned mode);
