// Completions: a count of "done" events and the queue of their waiters.
#pragma once
#include <zuvex/wait.h>

// A record goes through init_completion before its first use, which zeroes the count and sets up
// the queue head; reinit_completion then readies the same record for another round.
struct completion {
	unsigned int done;
	waitqueue_head wait;
};

inline void init_completion(completion* x)
{
	x->done = 0;
	init_waitqueue_head(&x->wait);
}
// Clears the count alone: the queue head is left as it is, so tasks still linked on it are not
// lost.
inline void reinit_completion(completion* x) { x->done = 0; }

void complete(completion* x);
void complete_all(completion* x);
bool completion_done(completion* x);
bool try_wait_for_completion(completion* x);
void wait_for_completion(completion* x);
long wait_for_completion_timeout(completion* x, long timeout);
int wait_for_completion_interruptible(completion* x);
long wait_for_completion_interruptible_timeout(completion* x, long timeout);
int wait_for_completion_killable(completion* x);

long sleep_on_timeout(waitqueue_head* q, long timeout);
void sleep_on(waitqueue_head* q);
long interruptible_sleep_on_timeout(waitqueue_head* q, long timeout);
void interruptible_sleep_on(waitqueue_head* q);
