// Bare reference counts with a release callback, and the counter
// decrement that takes a lock only when the count reaches zero.
#pragma once
#include <zuvex/atomic.h>
#include <zuvex/spinlock.h>

struct kref {
	atomic_t refcount;
};

void kref_init(kref* k);
void kref_set(kref* k, int n);
void kref_get(kref* k);
// Returns 1 when this put released the object.
int kref_put(kref* k, void (*release)(kref*));

// Returns 1 with the lock held when the counter reached zero.
int _atomic_dec_and_lock(atomic_t* counter, spinlock_t* lock) __try_acquires(1, lock);
