// Fast user mutexes: keys that name a futex word (private or shared),
// the 256-bucket hash of sleepers, wait and wake with bit masks, requeue,
// the atomic user-word operation with wake-ups, the call itself and the
// robust lists walked at thread exit.
#include <zuvex/bug.h>
#include <zuvex/capability.h>
#include <zuvex/cred.h>
#include <zuvex/errno.h>
#include <zuvex/extable.h>
#include <zuvex/fs.h>
#include <zuvex/futex.h>
#include <zuvex/jhash.h>
#include "futex_internal.h"
#include <zuvex/hrtimer.h>
#include <zuvex/hrtimer_sleep.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/mm.h>
#include <zuvex/pagemap.h>
#include <zuvex/pagevec.h>
#include <zuvex/pid.h>
#include <zuvex/rcupdate.h>
#include <zuvex/rwsem.h>
#include <zuvex/sched.h>
#include <zuvex/syscalls.h>
#include <zuvex/uaccess.h>
#include <zuvex/wait.h>

// Puts threads to sleep on a user-space word and wakes them again. Wait, wake, requeue and wake-op
// turn the word's address into a key, choose a bucket from it, and take that bucket's lock before
// reading the word or walking the chain. A waiter record lives on the sleeper's stack; its
// lock_ptr names the bucket that holds it and is null once it has been woken or taken off. Finding
// keys and faulting pages in may sleep, so both happen with the bucket locks dropped, and the
// operation then starts over. futex_cmpxchg_ok, set at boot, gates the PI and robust-list calls.
bool futex_cmpxchg_ok;

// Sleepers with different keys can share a bucket, so each walk of a chain has to compare full
// keys.
futex_bucket futex_queues[FUTEX_HASH_SIZE];

// --- keys ------------------------------------------------------------------

unsigned futex_bucket_index(const futex_ident* key)
{
	const u32 words[2] = { static_cast<u32>(key->word), static_cast<u32>(reinterpret_cast<unsigned long>(key->ptr)) };
	return jhash2(words, 2, static_cast<u32>(key->offset)) & (FUTEX_HASH_SIZE - 1);
}

futex_bucket* futex_bucket_of(const futex_ident* key) { return &futex_queues[futex_bucket_index(key)]; }

// The offset includes the kind flags, so a private key and a shared key for the same anonymous
// word do not match: waiter and waker must agree on the private flag.
bool futex_key_match(const futex_ident* a, const futex_ident* b)
{
	return a->word == b->word && a->ptr == b->ptr && a->offset == b->offset;
}

// Takes the reference that futex_key_put later drops. The kind is read from the flags in offset;
// private keys and FUTEX_KEY_OBJECT keys fall through the switch and hold nothing.
void futex_key_ref(futex_ident* key)
{
	switch (key->offset & (FUTEX_KEY_INODE | FUTEX_KEY_MM)) {
	case FUTEX_KEY_INODE:
		inode_get_ref(static_cast<inode*>(key->ptr));
		break;
	case FUTEX_KEY_MM:
		atomic_inc(&static_cast<mm_struct*>(key->ptr)->count);
		break;
	}
}

// Must see the same offset flags that futex_key_ref saw, or the counts go out of balance. The
// final iput may sleep, so the callers here drop their bucket locks first.
void futex_key_put(futex_ident* key)
{
	switch (key->offset & (FUTEX_KEY_INODE | FUTEX_KEY_MM)) {
	case FUTEX_KEY_INODE:
		iput(static_cast<inode*>(key->ptr));
		break;
	case FUTEX_KEY_MM:
		mmdrop(static_cast<mm_struct*>(key->ptr));
		break;
	}
}

// Builds the key for a word. A private key is just mm and page address and needs no page lookup; a
// shared one looks at the page to find an identity that other address spaces can also reach. On
// success a shared key may hold a reference, so the caller must pair it with futex_key_put; on
// failure there is nothing to put. It may sleep, so call it without a bucket lock.
int futex_key_get(u32* uaddr, bool shared, futex_ident* key, bool write)
{
	unsigned long address = reinterpret_cast<unsigned long>(uaddr);
	unsigned long offset = address % PAGE_SIZE;
	// The word must be 4-byte aligned, so it cannot straddle two pages. With 4096-byte pages,
	// 0x8049a34 gives offset 0xa34 and page address 0x8049000.
	if (offset & 3)
		return -EINVAL;
	address -= offset;
	key->offset = offset;
	if (!access_ok(uaddr, sizeof(u32)))
		return -EFAULT;
	mm_struct* mm = current->mm;
	if (!shared) {
		key->word = address;
		key->ptr = mm;
		return 0;
	}
	// A task without an mm has no user pages to look up.
	if (!mm)
		return -EFAULT;
	// A page without a mapping was being truncated: look again once.  A
	// frame that never has one (inserted driver pages) is no futex page;
	// retrying it for ever would hang the caller.
	for (int attempt = 0;; attempt++) {
		page* pg = nullptr;
		// Asking for write access makes the fault produce a page that can be written, which the
		// second word of a wake-op needs. The call also takes a page reference, which each path
		// below gives back.
		int got = get_user_pages_fast(address, 1, write ? 1 : 0, &pg);
		if (got < 0)
			return got;
		if (got == 0)
			return -EFAULT;
		// The shared zero page stands for untouched anonymous memory of
		// this address space.
		if (pg == zero_page()) {
			put_page(pg);
			key->word = address;
			key->ptr = mm;
			key->offset |= FUTEX_KEY_MM;
			futex_key_ref(key);
			return 0;
		}
		// The page lock keeps the mapping from being detached by truncation between the test below
		// and the moment the key takes its own reference.
		lock_page(pg);
		if (!pg->mapping_ptr) {
			unlock_page(pg);
			put_page(pg);
			if (attempt)
				return -EFAULT;
			continue;
		}
		// Anonymous memory is named by address space and address, because its page can be replaced
		// by copy-on-write or swap while a waiter sleeps.
		if (page_is_anon(pg)) {
			key->word = address;
			key->ptr = mm;
			key->offset |= FUTEX_KEY_MM;
		} else if (pg->mapping_ptr->host) {
			// File pages are named by inode and page index, so processes that map the file at
			// different addresses get equal keys.
			key->word = pg->index;
			key->ptr = pg->mapping_ptr->host;
			key->offset |= FUTEX_KEY_INODE;
		} else {
			// Shared anonymous memory: a page cache without an inode.
			// The sleeper's own mapping keeps it while it sleeps.
			key->word = pg->index;
			key->ptr = pg->mapping_ptr;
			key->offset |= FUTEX_KEY_OBJECT;
		}
		futex_key_ref(key);
		unlock_page(pg);
		put_page(pg);
		return 0;
	}
}

// --- user words ------------------------------------------------------------

int futex_cmpxchg_user(u32* uaddr, u32 oldval, u32 newval, u32* cur)
{
	if (!access_ok(uaddr, sizeof(u32)))
		return -EFAULT;
	int err = 0;
	u32 prev = oldval;
	asm volatile("1:	lock; cmpxchgl %3, (%2)\n"
		"2:\n"
		".section .fixup, \"ax\"\n"
		"3:	movl %4, %0\n"
		"	jmp 2b\n"
		".previous\n"
		ZUVEX_ASM_EXTABLE(1b, 3b)
		: "+r"(err), "+a"(prev)
		: "r"(uaddr), "r"(newval), "i"(-EFAULT)
		: "memory");
	*cur = prev;
	return err;
}

// A non-zero result means the page was not readable at that moment. Callers drop the bucket lock,
// fault the page in with an ordinary access and begin again with a new key.
int futex_get_value_locked(u32* dest, u32* uaddr)
{
	// The bucket lock keeps preemption off: a fault is not serviced but
	// caught by the exception table.
	return __get_user_4(uaddr, dest);
}

int futex_fault_in_writable(u32* uaddr)
{
	mm_struct* mm = current->mm;
	unsigned long a = reinterpret_cast<unsigned long>(uaddr);
	if (!mm)
		return -EFAULT;
	int ret = -EFAULT;
	down_read(&mm->mmap_sem);
	vm_area_struct* v = find_vma(mm, a);
	// find_vma returns the first area that ends above the address, which may start beyond it,
	// hence the vm_begin test.
	if (v && v->vm_begin <= a && (v->vm_flags & VM_PERM_WRITE)) {
		unsigned f = mm_handle_fault(mm, v, a, 1);
		if (!(f & FAULT_ERROR))
			ret = 0;
	}
	up_read(&mm->mmap_sem);
	return ret;
}

// Escalates with each failed try: the first call reads the word to bring the page in, the second
// forces a write fault for a page that is present but not yet writable, and the third gives up
// with -EFAULT. The caller keeps the counter across its loop, which bounds the retries.
int futex_fault_retry(user_ptr<u32> uaddr, int* attempt)
{
	int n = (*attempt)++;
	if (n == 0) {
		u32 v;
		return get_user(v, uaddr) ? -EFAULT : 0;
	}
	if (n == 1)
		return futex_fault_in_writable(uaddr.unchecked());
	return -EFAULT;
}

// --- buckets and waiters ----------------------------------------------------

// One lock when both keys hash to one bucket: beyond the lock analysis.
void futex_double_lock(futex_bucket* a, futex_bucket* b) __no_lock_analysis
{
	// Locks are taken in address order, so two requeues running in opposite directions between the
	// same buckets cannot deadlock.
	if (a > b) {
		futex_bucket* t = a;
		a = b;
		b = t;
	}
	spin_lock(&a->lock);
	if (a != b)
		spin_lock(&b->lock);
}

void futex_double_unlock(futex_bucket* a, futex_bucket* b) __no_lock_analysis
{
	spin_unlock(&a->lock);
	if (a != b)
		spin_unlock(&b->lock);
}

// The two words of a requeue or wake-op: their keys (the second one for
// writing) and buckets. The keys are put when the pair goes out of scope,
// so each retry of the callers' loops starts from fresh keys.
struct futex_key_pair {
	futex_ident key1, key2;
	futex_bucket* hb1 = nullptr;
	futex_bucket* hb2 = nullptr;
	// Record which keys were obtained, so that the destructor puts just those, even when the
	// second lookup fails.
	bool have1 = false, have2 = false;

	futex_key_pair() = default;
	// A copy would put the same references twice.
	futex_key_pair(const futex_key_pair&) = delete;
	futex_key_pair& operator=(const futex_key_pair&) = delete;
	// Puts the keys but does not unlock; callers must call unlock() before the pair leaves scope.
	~futex_key_pair()
	{
		if (have2)
			futex_key_put(&key2);
		if (have1)
			futex_key_put(&key1);
	}
	[[nodiscard]] int get(u32* uaddr1, u32* uaddr2, bool shared)
	{
		if (int ret = futex_key_get(uaddr1, shared, &key1, false))
			return ret;
		have1 = true;
		if (int ret = futex_key_get(uaddr2, shared, &key2, true))
			return ret;
		have2 = true;
		hb1 = futex_bucket_of(&key1);
		hb2 = futex_bucket_of(&key2);
		return 0;
	}
	// Valid only after get() has succeeded, since that is what sets the buckets.
	void lock() { futex_double_lock(hb1, hb2); }
	void unlock() { futex_double_unlock(hb1, hb2); }
};

// The caller holds hb->lock. Once the waiter is on the chain, a waker may find it as soon as that
// lock is released.
void futex_queue(futex_waiter* q, futex_bucket* hb)
{
	// Real-time sleepers keep their own priority and the rest share MAX_RT_PRIO, so a nice value
	// gives no advantage in the wake order.
	int prio = current->normal_priority < MAX_RT_PRIO ? current->normal_priority : MAX_RT_PRIO;
	plist_node_init(&q->node, prio);
	plist_insert(&q->node, &hb->chain);
	q->task = current;
	q->lock_ptr = hb;
}

// The caller holds the lock of the bucket the waiter is queued in. Clearing lock_ptr tells the
// sleeper that it was really woken, so that store comes after the removal and the wake_up.
void futex_wake_one(futex_waiter* q)
{
	futex_bucket* hb = q->lock_ptr;
	plist_remove(&q->node, &hb->chain);
	plist_node_init(&q->node, q->node.prio);
	wake_up(&q->waitq);
	// The last access: the waiter may return and drop its record now.
	asm volatile("" ::: "memory");
	q->lock_ptr = nullptr;
}

// Returns true if the waiter was still queued and has now been removed, false if a waker got there
// first. The sleeper uses this to tell a real wake-up from a timeout or signal.
bool futex_unqueue(futex_waiter* q)
{
	for (;;) {
		futex_bucket* hb = q->lock_ptr;
		if (!hb)
			return false;
		// The lock belongs to the bucket read a moment ago, so lock_ptr is compared again once it
		// is held; on a mismatch the guard releases it and the loop reads the new bucket.
		spin_guard guard(&hb->lock);
		// A requeue may have moved the waiter to another bucket meanwhile.
		if (hb != q->lock_ptr)
			continue;
		WARN_ON(plist_node_empty(&q->node));
		if (!plist_node_empty(&q->node)) {
			plist_remove(&q->node, &hb->chain);
			plist_node_init(&q->node, q->node.prio);
		}
		q->lock_ptr = nullptr;
		return true;
	}
}

namespace {

// Walks the chain under the caller's bucket lock until f returns false. The next position is saved
// beforehand, so f may unlink the waiter it is given.
template <typename F>
void futex_for_each_waiter(futex_bucket* hb, F f)
{
	list_for_each_safe(pos, nx, &hb->chain.node_list) {
		auto* m = container_of(pos, &plist_member::node_list);
		if (!f(container_of(m, &futex_waiter::node)))
			break;
	}
}

// --- wait ----------------------------------------------------------------------

constexpr unsigned long RESTART_SHARED = 1, RESTART_CLOCKRT = 2;

long futex_sleep_on_word(user_ptr<u32> uaddr, bool shared, u32 val, const ktime_t* abs_time, u32 bitset, bool clockrt);

long futex_no_restart(restart_block*) { return -EINTR; }

// Resumes a plain timed wait after a signal, using the saved absolute expiry so that time already
// slept is not granted again.
long futex_sleep_restart(restart_block* rb)
{
	// Disarmed first: unless the resumed wait arms the block again, running it once more yields
	// -EINTR.
	rb->fn = futex_no_restart;
	// The word is 4-byte aligned, so the low two address bits are free to carry flags and are
	// masked off here.
	auto uaddr = user_ptr<u32>::from_addr(rb->arg0 & ~3ul);
	ktime_t t = static_cast<ktime_t>((static_cast<u64>(rb->arg3) << 32) | rb->arg2);
	return futex_sleep_on_word(uaddr, rb->arg0 & RESTART_SHARED, static_cast<u32>(rb->arg1), &t,
		FUTEX_BITSET_MATCH_ANY, false);
}

// Sleeps while the word holds val. The word is read and the waiter queued under one hold of the
// bucket lock; a waker that changes the word and then takes the lock therefore either finds the
// waiter or makes this read see the new value. For example, with val 2 and a word already at 1,
// the result is -EAGAIN without sleeping.
long futex_sleep_on_word(user_ptr<u32> uaddr, bool shared, u32 val, const ktime_t* abs_time, u32 bitset, bool clockrt)
{
	// An empty mask shares no bit with any waker's mask, so such a sleeper could not be woken by a
	// masked wake.
	if (!bitset)
		return -EINVAL;
	futex_waiter q;
	q.pi_state = nullptr;
	q.bitset = bitset;
	q.task = current;
	q.lock_ptr = nullptr;
	init_waitqueue_head(&q.waitq);
	futex_bucket* hb;
	for (;;) {
		int ret = futex_key_get(uaddr.unchecked(), shared, &q.key, false);
		if (ret)
			return ret;
		hb = futex_bucket_of(&q.key);
		spin_lock(&hb->lock);
		u32 uval;
		ret = futex_get_value_locked(&uval, uaddr.unchecked());
		if (!ret) {
			if (uval != val) {
				spin_unlock(&hb->lock);
				futex_key_put(&q.key);
				return -EAGAIN;
			}
			break;
		}
		// get_user may sleep to bring the page in, so the lock and the key are given up first and
		// the loop looks up both afresh.
		spin_unlock(&hb->lock);
		futex_key_put(&q.key);
		if (get_user(uval, uaddr))
			return -EFAULT;
	}
	futex_queue(&q, hb);
	wait_queue wait;
	init_waitqueue_entry(&wait, current);
	// Must happen before the bucket lock is released, or a waker could call wake_up on an empty
	// wait queue.
	__add_wait_queue(&q.waitq, &wait);
	spin_unlock(&hb->lock);

	hrtimer_sleeper s;
	s.task = current;
	bool started = false;
	// A wake-up that is neither the waker's, the timer's nor a signal's
	// (a stale one) sleeps again rather than reporting a restart that no
	// signal will carry out.
	for (;;) {
		// The state is set before lock_ptr is tested. A wake-up arriving between the test and
		// schedule() makes the task runnable again, so it is not lost.
		set_current_state(TASK_INTERRUPTIBLE);
		if (!q.lock_ptr || signal_pending(current))
			break;
		if (abs_time) {
			// The timer is armed once, on the first pass; later passes after stale wake-ups keep
			// the same absolute expiry.
			if (!started) {
				hrtimer_init(&s.timer, clockrt ? CLOCK_REALTIME : CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
				hrtimer_sleeper_setup(&s, current);
				hrtimer_start_range_ns(&s.timer, *abs_time, task_timer_slack(current), HRTIMER_MODE_ABS);
				// A timer that is already inactive has expired, and a null s.task is how the code
				// below recognises a timeout.
				if (!hrtimer_active(&s.timer))
					s.task = nullptr;
				started = true;
			}
			if (!s.task)
				break;
		}
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	// The timer is on this stack, so it has to be stopped before the function returns.
	if (started)
		hrtimer_cancel(&s.timer);
	// A wake-up takes precedence: if a waker has already dequeued this waiter, the call returns 0
	// even when a signal or the timeout arrived too. Otherwise a counted wake-up would be lost.
	bool queued = futex_unqueue(&q);
	__remove_wait_queue(&q.waitq, &wait);
	// Put only after the unqueue, because a requeue may have replaced q.key, along with its
	// reference, while the task slept.
	futex_key_put(&q.key);
	if (!queued)
		return 0;
	if (abs_time && !s.task)
		return -ETIMEDOUT;
	if (!abs_time)
		return -ERESTARTSYS;
	// The bitset wait's expiry is absolute in the call's own arguments, so
	// the call restarts as it was; the plain wait's relative timeout was
	// turned into an absolute one kept in the restart block.
	if (bitset != FUTEX_BITSET_MATCH_ANY || clockrt)
		return -ERESTARTNOHAND;
	restart_block* rb = &current_thread_info()->restart;
	rb->fn = futex_sleep_restart;
	rb->arg0 = uaddr.addr() | (shared ? RESTART_SHARED : 0);
	rb->arg1 = val;
	// The 64-bit expiry is stored in two halves. Where unsigned long is 32 bits, 5000000000 ns
	// becomes 705032704 here and 1 in arg3.
	rb->arg2 = static_cast<unsigned long>(static_cast<u64>(*abs_time));
	rb->arg3 = static_cast<unsigned long>(static_cast<u64>(*abs_time) >> 32);
	return -ERESTART_RESTARTBLOCK;
}

// --- wake, requeue, wake-op --------------------------------------------------------

long futex_wake_waiters(u32* uaddr, bool shared, int nr, u32 bitset)
{
	if (!bitset)
		return -EINVAL;
	futex_ident key;
	int ret = futex_key_get(uaddr, shared, &key, false);
	if (ret)
		return ret;
	futex_bucket* hb = futex_bucket_of(&key);
	spin_lock(&hb->lock);
	futex_for_each_waiter(hb, [&](futex_waiter* w) {
		if (!futex_key_match(&w->key, &key))
			return true;
		// A waiter with pi_state belongs to a priority-inheritance lock, whose ownership a plain
		// wake cannot hand over, so the walk stops with an error.
		if (w->pi_state) {
			ret = -EINVAL;
			return false;
		}
		if (!(w->bitset & bitset))
			return true;
		futex_wake_one(w);
		return ++ret < nr;
	});
	spin_unlock(&hb->lock);
	futex_key_put(&key);
	return ret;
}

// Wakes the first nr_wake matching waiters and moves following ones to the second word without
// waking them, so they do not all run just to contend for it. Returns woken plus moved.
long futex_move_waiters(user_ptr<u32> uaddr1, bool shared, u32* uaddr2, int nr_wake, int nr_requeue, const u32* cmpval)
{
	for (;;) {
		futex_key_pair k;
		if (int ret = k.get(uaddr1.unchecked(), uaddr2, shared))
			return ret;
		k.lock();
		// The value is compared with both buckets locked, so no waiter can queue or leave between
		// the check and the move.
		if (cmpval) {
			u32 cur;
			if (futex_get_value_locked(&cur, uaddr1.unchecked())) {
				k.unlock();
				if (get_user(cur, uaddr1))
					return -EFAULT;
				continue;
			}
			if (cur != *cmpval) {
				k.unlock();
				return -EAGAIN;
			}
		}
		int ret = 0, moved = 0;
		futex_for_each_waiter(k.hb1, [&](futex_waiter* w) {
			if (!futex_key_match(&w->key, &k.key1))
				return true;
			// With nr_wake 1, nr_requeue 2 and four waiters, the first is woken, the second and
			// third are moved, the walk stops there and the result is 3.
			if (++ret <= nr_wake) {
				futex_wake_one(w);
				return true;
			}
			// Within one bucket the waiter keeps its place on the chain and only its key changes.
			if (k.hb1 != k.hb2) {
				plist_remove(&w->node, &k.hb1->chain);
				plist_node_init(&w->node, w->node.prio);
				plist_insert(&w->node, &k.hb2->chain);
				w->lock_ptr = k.hb2;
			}
			// The waiter now owns a reference to the second key, which the sleeper drops when it
			// puts q.key.
			w->key = k.key2;
			futex_key_ref(&k.key2);
			moved++;
			return ret - nr_wake < nr_requeue;
		});
		// The old references are dropped after the unlock because iput may sleep.
		k.unlock();
		// Each moved waiter held a reference to the first key.
		while (moved--)
			futex_key_put(&k.key1);
		return ret;
	}
}

struct futex_op_word {
	unsigned op, cmp;
	int oparg, cmparg;
};

// Unpacks the operation, the comparison and two signed 12-bit arguments. For example, 0x14001000
// gives op 1, cmp 4, oparg 1 and cmparg 0: add one, then wake on the second word if the old value
// was above 0.
int futex_op_decode(u32 encoded, futex_op_word* o)
{
	o->op = (encoded >> 28) & 7;
	o->cmp = (encoded >> 24) & 15;
	// Shifting left and then arithmetically right extends the sign, so a field of 0xfff becomes
	// -1.
	o->oparg = static_cast<int>(encoded << 8) >> 20;
	o->cmparg = static_cast<int>(encoded << 20) >> 20;
	// A shift count outside the word would have no defined result.
	if (encoded & 0x80000000u)
		o->oparg = static_cast<int>(1u << (static_cast<unsigned>(o->oparg) & 31));
	if (o->op > 4 || o->cmp > 5)
		return -ENOSYS;
	return 0;
}

// Applies the operation to the user word (faults caught); returns the old value.
int futex_atomic_op_locked(const futex_op_word& o, u32* uaddr, u32* old)
{
	u32 cur;
	// The starting value is only a guess; the exchange below confirms it. If the word was 5 but
	// has become 7, an add of 1 is worked out again from 7 and stores 8.
	int err = futex_get_value_locked(&cur, uaddr);
	for (int guard = 0; !err; guard++) {
		u32 arg = static_cast<u32>(o.oparg), nv = cur;
		switch (o.op) {
		case 0: nv = arg; break;
		case 1: nv = cur + arg; break;
		case 2: nv = cur | arg; break;
		case 3: nv = cur & ~arg; break;
		case 4: nv = cur ^ arg; break;
		}
		u32 seen;
		err = futex_cmpxchg_user(uaddr, cur, nv, &seen);
		if (!err && seen == cur) {
			*old = cur;
			return 0;
		}
		cur = seen;
	}
	return err;
}

// Compares as signed numbers, so a word of 0xffffffff counts as -1. The decoder has already
// refused codes above 5, which leaves the default case for 5 alone.
bool futex_op_compare(const futex_op_word& o, u32 oldval)
{
	int v = static_cast<int>(oldval);
	switch (o.cmp) {
	case 0: return v == o.cmparg;
	case 1: return v != o.cmparg;
	case 2: return v < o.cmparg;
	case 3: return v <= o.cmparg;
	case 4: return v > o.cmparg;
	default: return v >= o.cmparg;
	}
}

// Changes the second word, wakes waiters on the first, and wakes waiters on the second only if its
// old value passes the comparison. Both buckets stay locked throughout, so a waiter on either word
// cannot queue in the middle. Returns the sum of both wake counts.
long futex_op_and_wake(u32* uaddr1, bool shared, u32* uaddr2, int nr_wake, int nr_wake2, u32 encoded)
{
	futex_op_word o;
	if (int ret = futex_op_decode(encoded, &o))
		return ret;
	int attempt = 0;
	for (;;) {
		futex_key_pair k;
		if (int ret = k.get(uaddr1, uaddr2, shared))
			return ret;
		k.lock();
		u32 old;
		if (futex_atomic_op_locked(o, uaddr2, &old)) {
			k.unlock();
			// The locks are already released, since faulting the page in may sleep. The word was
			// not changed by the failed try, so repeating the whole operation does not apply it
			// twice.
			if (futex_fault_retry(user_ptr(uaddr2), &attempt))
				return -EFAULT;
			continue;
		}
		int woken = 0;
		futex_for_each_waiter(k.hb1, [&](futex_waiter* w) {
			if (!futex_key_match(&w->key, &k.key1))
				return true;
			futex_wake_one(w);
			return ++woken < nr_wake;
		});
		if (futex_op_compare(o, old)) {
			int woken2 = 0;
			futex_for_each_waiter(k.hb2, [&](futex_waiter* w) {
				if (!futex_key_match(&w->key, &k.key2))
					return true;
				futex_wake_one(w);
				return ++woken2 < nr_wake2;
			});
			woken += woken2;
		}
		k.unlock();
		return woken;
	}
}

} // namespace

// --- the call ----------------------------------------------------------------

long futex_dispatch_op(u32* uaddr, int op, u32 val, const ktime_t* expiry, u32* uaddr2, u32 val2, u32 val3)
{
	int cmd = op & FUTEX_CMD_MASK;
	bool clockrt = op & FUTEX_CLOCK_REALTIME;
	// Only the bitset wait takes its clock from this flag; other commands refuse it rather than
	// ignore it.
	if (clockrt && cmd != FUTEX_WAIT_BITSET)
		return -ENOSYS;
	bool shared = !(op & FUTEX_PRIVATE_FLAG);
	switch (cmd) {
	case FUTEX_WAIT:
		return futex_sleep_on_word(user_ptr(uaddr), shared, val, expiry, FUTEX_BITSET_MATCH_ANY, false);
	case FUTEX_WAIT_BITSET:
		return futex_sleep_on_word(user_ptr(uaddr), shared, val, expiry, val3, clockrt);
	case FUTEX_WAKE:
		return futex_wake_waiters(uaddr, shared, static_cast<int>(val), FUTEX_BITSET_MATCH_ANY);
	case FUTEX_WAKE_BITSET:
		return futex_wake_waiters(uaddr, shared, static_cast<int>(val), val3);
	case FUTEX_REQUEUE:
		return futex_move_waiters(user_ptr(uaddr), shared, uaddr2, static_cast<int>(val), static_cast<int>(val2), nullptr);
	case FUTEX_CMP_REQUEUE:
		return futex_move_waiters(user_ptr(uaddr), shared, uaddr2, static_cast<int>(val), static_cast<int>(val2), &val3);
	case FUTEX_WAKE_OP:
		return futex_op_and_wake(uaddr, shared, uaddr2, static_cast<int>(val), static_cast<int>(val2), val3);
	case FUTEX_LOCK_PI:
	case FUTEX_TRYLOCK_PI:
		if (!futex_cmpxchg_ok)
			return -ENOSYS;
		return futex_lock_pi(uaddr, shared, expiry, cmd == FUTEX_TRYLOCK_PI);
	case FUTEX_UNLOCK_PI:
		if (!futex_cmpxchg_ok)
			return -ENOSYS;
		return futex_pi_release(user_ptr(uaddr), shared);
	default:
		return -ENOSYS;
	}
}

asmlinkage long sys_futex(user_ptr<u32> uaddr, int op, u32 val, user_ptr<const timespec> utime, user_ptr<u32> uaddr2, u32 val3)
{
	int cmd = op & FUTEX_CMD_MASK;
	ktime_t t;
	const ktime_t* expiry = nullptr;
	u32 val2 = 0;
	if (utime && (cmd == FUTEX_WAIT || cmd == FUTEX_LOCK_PI || cmd == FUTEX_WAIT_BITSET)) {
		timespec ts;
		if (copy_from_user(&ts, utime, sizeof(ts)))
			return -EFAULT;
		if (ts.tv_sec < 0 || ts.tv_nsec < 0 || ts.tv_nsec >= NSEC_PER_SEC)
			return -EINVAL;
		t = timespec_to_ktime(ts);
		// Only the plain wait has a relative timeout; it becomes absolute here so that a restart
		// does not lengthen it. The saturating add keeps a huge timeout from wrapping into the
		// past.
		if (cmd == FUTEX_WAIT)
			t = ktime_add_saturating(ktime_get(), t);
		expiry = &t;
	}
	// These commands take no timeout; the argument slot carries a second count instead, so a utime
	// of 5 becomes val2 = 5.
	if (cmd == FUTEX_REQUEUE || cmd == FUTEX_CMP_REQUEUE || cmd == FUTEX_WAKE_OP)
		val2 = static_cast<u32>(utime.addr());
	return futex_dispatch_op(uaddr.unchecked(), op, val, expiry, uaddr2.unchecked(), val2, val3);
}

// --- robust lists --------------------------------------------------------------

asmlinkage long sys_set_robust_list(user_ptr<robust_list_head> head, size_t len)
{
	if (!futex_cmpxchg_ok)
		return -ENOSYS;
	if (len != sizeof(robust_list_head))
		return -EINVAL;
	// Only the address is recorded; the list itself is read when the thread exits.
	current->robust_head_addr = head.unchecked();
	return 0;
}

asmlinkage long sys_get_robust_list(int pid, user_ptr<robust_list_head*> head_ptr, user_ptr<size_t> len_ptr)
{
	if (!futex_cmpxchg_ok)
		return -ENOSYS;
	if (!access_ok(head_ptr, sizeof(robust_list_head*)) || !access_ok(len_ptr, sizeof(size_t)))
		return -EFAULT;
	robust_list_head* head;
	if (!pid) {
		head = current->robust_head_addr;
	} else {
		// RCU keeps the task structure valid while its credentials and list head are read. The
		// guard ends before put_user, which may sleep.
		rcu_read_guard g;
		task_struct* p = find_task_by_vpid(pid);
		if (!p)
			return -ESRCH;
		const cred* me = current->cred;
		const cred* them = p->cred;
		if (me->euid != them->euid && me->euid != them->uid && !capable(CAP_SYS_PTRACE))
			return -EPERM;
		head = p->robust_head_addr;
	}
	if (put_user(sizeof(robust_list_head), len_ptr))
		return -EFAULT;
	return put_user(head, head_ptr) ? -EFAULT : 0;
}

namespace {

// Marks a lock of the dying task as orphaned and wakes one of its waiters.
int futex_owner_died(user_ptr<u32> uaddr, task_struct* t, bool pi)
{
	u32 tid = static_cast<u32>(pid_vnr(task_pid(t)));
	for (;;) {
		u32 uval;
		if (get_user(uval, uaddr))
			return -1;
		// The word no longer names the dying thread, so the lock was released or taken by another
		// and must be left alone.
		if ((uval & FUTEX_TID_MASK) != tid)
			return 0;
		// Clears the owner id but keeps the waiters bit, so the next owner still knows that it has
		// to wake someone on release.
		u32 nval = (uval & FUTEX_WAITERS) | FUTEX_OWNER_DIED, seen;
		if (futex_cmpxchg_user(uaddr.unchecked(), uval, nval, &seen))
			return -1;
		// Another thread changed the word after it was read; start again from its current value.
		if (seen != uval)
			continue;
		if (!pi && (nval & FUTEX_WAITERS))
			(void)futex_wake_waiters(uaddr.unchecked(), true, 1, FUTEX_BITSET_MATCH_ANY);
		return 0;
	}
}

// An entry pointer with its PI flag in bit 0.
int fetch_robust_entry(u32* entry, user_ptr<const u32> from, bool* pi)
{
	u32 v;
	if (get_user(v, from))
		return -EFAULT;
	*entry = v & ~1u;
	*pi = v & 1;
	return 0;
}

} // namespace

// Walks the exiting thread's list in user memory and marks each lock it still owns. Any read of
// the head that fails ends the work, since nothing after it could be located.
void futex_exit_robust(task_struct* t)
{
	user_ptr<robust_list_head> head(t->robust_head_addr);
	if (!futex_cmpxchg_ok || !head)
		return;
	u32 entry, pending, next = 0;
	bool pi, pending_pi, next_pi = false;
	s32 off;
	if (fetch_robust_entry(&entry, head.field(&robust_list_head::first), &pi))
		return;
	if (get_user(off, head.field(&robust_list_head::futex_offset)))
		return;
	if (fetch_robust_entry(&pending, head.field(&robust_list_head::list_op_pending), &pending_pi))
		return;
	// The list is circular: it ends at the address of the head's own first field, and an empty
	// list points there from the start.
	u32 end = static_cast<u32>(head.field(&robust_list_head::first).addr());
	int limit = ROBUST_LIST_LIMIT;
	while (entry != end) {
		// The next pointer first: handling the entry may let another
		// thread free it.
		int rc = fetch_robust_entry(&next, user_ptr<const u32>::from_addr(entry), &next_pi);
		// The pending entry may also be on the list, so it is skipped here and handled once after
		// the loop. The signed offset is added modulo 2^32: entry 0x1000 with offset -16 gives the
		// word at 0xff0.
		if (entry != pending)
			(void)futex_owner_died(user_ptr<u32>::from_addr(entry + static_cast<u32>(off)), t, pi);
		if (rc)
			return;
		entry = next;
		pi = next_pi;
		// User memory may hold a cycle that does not pass through the head; the limit makes the
		// walk end regardless.
		if (!--limit)
			break;
		cond_resched();
	}
	// Covers a thread that died between taking or releasing a lock and updating its list.
	if (pending)
		(void)futex_owner_died(user_ptr<u32>::from_addr(pending + static_cast<u32>(off)), t, pending_pi);
}

// --- boot ------------------------------------------------------------------------

namespace {

int futex_init()
{
	for (auto& hb : futex_queues)
		plist_head_init(&hb.chain);
	// A compare-and-exchange on address 0 must fault and report it.
	u32 cur;
	// With preemption off the fault is not serviced but goes to the exception table, so the probe
	// reports -EFAULT instead of trying to map a page.
	preempt_disable();
	{
		addr_limit_guard g(USER_DS);
		futex_cmpxchg_ok = futex_cmpxchg_user(nullptr, 0, 0, &cur) == -EFAULT;
	}
	preempt_enable();
	return 0;
}

} // namespace

core_initcall(futex_init);
