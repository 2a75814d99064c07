// Adding to and leaving wait queues, and bit waits on hashed queues.
#include <zuvex/atomic.h>
#include <zuvex/wait.h>

// Queues sleepers and wakes them, including waits for a single bit in memory. add_wait_queue puts
// ordinary entries at the head and the exclusive variants use the tail, so a wake-up reaches
// ordinary sleepers before it spends its count on exclusive ones. Bit waits share hashed queues:
// an entry carries a key of word and bit, wake_bit_function filters on it, and the wait loops test
// the bit again after waking.
void add_wait_queue(waitqueue_head* q, wait_queue* w)
{
	w->flags &= ~WQ_FLAG_EXCLUSIVE;
	unsigned long flags = spin_lock_irqsave(&q->lock);
	__add_wait_queue(q, w);
	spin_unlock_irqrestore(&q->lock, flags);
}

void add_wait_queue_exclusive(waitqueue_head* q, wait_queue* w)
{
	w->flags |= WQ_FLAG_EXCLUSIVE;
	unsigned long flags = spin_lock_irqsave(&q->lock);
	__add_wait_queue_tail(q, w);
	spin_unlock_irqrestore(&q->lock, flags);
}

void remove_wait_queue(waitqueue_head* q, wait_queue* w)
{
	unsigned long flags = spin_lock_irqsave(&q->lock);
	__remove_wait_queue(q, w);
	spin_unlock_irqrestore(&q->lock, flags);
}

void prepare_to_wait_exclusive(waitqueue_head* q, wait_queue* w, long state)
{
	w->flags |= WQ_FLAG_EXCLUSIVE;
	unsigned long flags = spin_lock_irqsave(&q->lock);
	// A wait loop calls this once per round, and the entry may still be queued from the last one.
	if (list_empty(&w->task_list))
		__add_wait_queue_tail(q, w);
	// Set before the caller tests its condition, so a wake-up in between makes the task runnable
	// again instead of being lost.
	set_current_state(state);
	spin_unlock_irqrestore(&q->lock, flags);
}

// The entry is still queued (the sleep ended without its wake-up, or
// before the waker's callback unlinked it).
void finish_wait_unlink(waitqueue_head* q, wait_queue* w)
{
	spin_irqsave_guard g(&q->lock);
	list_del_init(&w->task_list);
}

// An entry already unlinked has taken an exclusive wake-up it will not use, so that wake-up is
// passed to the next sleeper.
void abort_exclusive_wait(waitqueue_head* q, wait_queue* w, unsigned mode, void* key)
{
	__set_current_state(TASK_RUNNING);
	unsigned long flags = spin_lock_irqsave(&q->lock);
	if (!list_empty(&w->task_list))
		list_del_init(&w->task_list);
	else if (waitqueue_active(q))
		__wake_up_locked_key(q, mode, 1, key);
	spin_unlock_irqrestore(&q->lock, flags);
}

int wake_bit_function(wait_queue* w, unsigned mode, int sync, void* arg)
{
	auto* key = static_cast<wait_bit_key*>(arg);
	auto* wb = container_of(w, &wait_bit_queue::wait);
	// Different words can hash to the same queue, and the bit may have been taken again; returning
	// 0 leaves this sleeper queued.
	if (wb->key.flags != key->flags || wb->key.bit_nr != key->bit_nr ||
	    test_bit(key->bit_nr, static_cast<unsigned long*>(key->flags)))
		return 0;
	return autoremove_wake_function(w, mode, sync, key);
}

constinit bit_wait_heads bit_wait_table;

void wake_up_bit_waiters(waitqueue_head* q, void* word, int bit)
{
	wait_bit_key key = { word, bit };
	__wake_up(q, TASK_NORMAL, 1, &key);
}

// Returns action's last result; a nonzero one ends the wait even if the bit is still set.
int __wait_on_bit(waitqueue_head* q, wait_bit_queue* w, int (*action)(void*), unsigned mode)
{
	int ret = 0;
	auto* word = static_cast<unsigned long*>(w->key.flags);
	do {
		prepare_to_wait(q, &w->wait, mode);
		if (test_bit(w->key.bit_nr, word))
			ret = action(word);
	} while (test_bit(w->key.bit_nr, word) && !ret);
	finish_wait(q, &w->wait);
	return ret;
}

// test_and_set_bit both ends the loop and takes the bit, so of several woken tasks one gets it and
// the others queue again.
int __wait_on_bit_lock(waitqueue_head* q, wait_bit_queue* w, int (*action)(void*), unsigned mode)
{
	auto* word = static_cast<unsigned long*>(w->key.flags);
	do {
		prepare_to_wait_exclusive(q, &w->wait, mode);
		if (test_bit(w->key.bit_nr, word)) {
			if (int ret = action(word)) {
				abort_exclusive_wait(q, &w->wait, mode, &w->key);
				return ret;
			}
		}
	} while (test_and_set_bit(w->key.bit_nr, word));
	finish_wait(q, &w->wait);
	return 0;
}

namespace {
void init_bit_wait(wait_bit_queue* w, void* word, int bit)
{
	w->key = { word, bit };
	w->wait.flags = 0;
	w->wait.private_data = current;
	w->wait.func = wake_bit_function;
	INIT_LIST_HEAD(&w->wait.task_list);
}
} // namespace

int out_of_line_wait_on_bit(void* word, int bit, int (*action)(void*), unsigned mode)
{
	wait_bit_queue w;
	init_bit_wait(&w, word, bit);
	return __wait_on_bit(bit_waitqueue(word, bit), &w, action, mode);
}

int out_of_line_wait_on_bit_lock(void* word, int bit, int (*action)(void*), unsigned mode)
{
	wait_bit_queue w;
	init_bit_wait(&w, word, bit);
	return __wait_on_bit_lock(bit_waitqueue(word, bit), &w, action, mode);
}
