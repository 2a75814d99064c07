// Inside the futex code: the hash buckets, the sleeper record and the
// user-word helpers shared by the plain and priority-inheritance halves.
#pragma once
#include <zuvex/futex.h>
#include <zuvex/plist.h>
#include <zuvex/spinlock.h>
#include <zuvex/wait.h>

constexpr unsigned FUTEX_HASH_SIZE = 256;

// One hash bucket: its lock (preemption off) guards the waiter list and
// each queued waiter's lock pointer.
struct futex_bucket {
	spinlock_t lock;
	plist_anchor chain;
};
extern futex_bucket futex_queues[FUTEX_HASH_SIZE];

struct pi_futex_state;

// A sleeper, on its own stack.  lock_ptr is the bucket it is queued in,
// null once a waker took it off (the waker's last access).
struct futex_waiter {
	plist_member node;
	waitqueue_head waitq;
	futex_bucket* volatile lock_ptr;
	futex_ident key;
	pi_futex_state* pi_state;
	task_struct* task;
	u32 bitset;
};

[[nodiscard]] futex_bucket* futex_bucket_of(const futex_ident* key);
// Another reference on a shared key (requeue).
void futex_key_ref(futex_ident* key);
void futex_queue(futex_waiter* q, futex_bucket* hb);
void futex_wake_one(futex_waiter* q);
// Takes the waiter off its bucket; true when it was still queued.
bool futex_unqueue(futex_waiter* q);
void futex_double_lock(futex_bucket* a, futex_bucket* b) __no_lock_analysis;
void futex_double_unlock(futex_bucket* a, futex_bucket* b);

// User words: compare-and-exchange and a read with faults caught (the
// bucket lock keeps the page-fault handler from servicing them).
[[nodiscard]] int futex_cmpxchg_user(u32* uaddr, u32 oldval, u32 newval, u32* cur);
[[nodiscard]] int futex_get_value_locked(u32* dest, u32* uaddr);
// Faults the word in for writing by hand (a writable mapped area only).
[[nodiscard]] int futex_fault_in_writable(u32* uaddr);
// After a caught fault on a word the caller writes: the first retry reads
// the word normally, the second faults it in for writing, then -EFAULT.
[[nodiscard]] int futex_fault_retry(user_ptr<u32> uaddr, int* attempt);

// The priority-inheritance half.
[[nodiscard]] long futex_lock_pi(u32* uaddr, bool shared, const ktime_t* expiry, bool trylock);
[[nodiscard]] long futex_pi_release(user_ptr<u32> uaddr, bool shared);
