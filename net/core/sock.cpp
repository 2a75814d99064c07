// The generic sock: the protocol registry, creation and freeing of socks,
// their defaults and default callbacks, process ownership with the backlog,
// timers and timestamps.
#include <zuvex/net/sock.h>
#include <zuvex/net/xfrm.h>
#include <zuvex/net/core.h>
#include <zuvex/net/filter.h>
#include <zuvex/net/socket.h>
#include <zuvex/bitops.h>
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/interrupt.h>
#include <zuvex/kernel.h>
#include <zuvex/printk.h>
#include <zuvex/sched.h>
#include <zuvex/security.h>
#include <zuvex/signal.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/timekeeping.h>
#include <zuvex/uaccess.h>

namespace {

// Guards both the protocol list and the index bitmap below, so a protocol's slot and its list
// entry change together. The counters themselves are not under it.
rwlock_t proto_list_lock;
list_head proto_list = { &proto_list, &proto_list };
unsigned long proto_inuse_idx[PROTO_INUSE_NR / BITS_PER_LONG];
// The in-use counters of the one namespace, changed with preemption off.
int prot_inuse[PROTO_INUSE_NR];

} // namespace

// Writers turn bottom halves off before taking the lock because the default callbacks below take
// it for reading and may run in softirq context. One arriving on this CPU while the write lock was
// held would spin forever.
sock_callback_write_guard::sock_callback_write_guard(sock* sk) : sk_(sk)
{
	local_bh_disable();
	write_lock(&sk_->sk_callback_lock);
}

sock_callback_write_guard::~sock_callback_write_guard()
{
	// The reverse of the constructor's order: with bottom halves enabled first, a softirq could
	// run while the lock is still held.
	write_unlock(&sk_->sk_callback_lock);
	local_bh_enable();
}

void sock_prot_inuse_add(net_namespace*, proto* prot, int delta)
{
	preempt_guard g;
	prot_inuse[prot->inuse_idx] += delta;
}

// A sum below zero is reported as 0, so a reader sees a plausible count even if decrements have
// outrun increments.
int sock_prot_inuse_get(net_namespace*, proto* prot)
{
	preempt_guard g;
	int n = prot_inuse[prot->inuse_idx];
	return n < 0 ? 0 : n;
}

// Creates the cache before taking the list lock, since creation may sleep. On failure nothing has
// been linked or numbered, so the caller has nothing to undo.
int proto_register(proto* prot, int alloc_slab)
{
	if (alloc_slab) {
		prot->slab = kmem_cache_create(prot->name, prot->obj_size, 0, SLAB_HW_ALIGN | prot->slab_flags, nullptr);
		if (!prot->slab) {
			printk(KERN_CRIT "%s: Can't create sock SLAB cache!\n", prot->name);
			return -ENOBUFS;
		}
	}
	write_lock_guard g(&proto_list_lock);
	list_add(&prot->node, &proto_list);
	unsigned idx = find_first_zero_bit(proto_inuse_idx, PROTO_INUSE_NR);
	// The last slot is the overflow slot: its bit is never set, and protocols that find no free
	// index share it and its counter. With 64 slots, indexes 0 to 62 would be handed out singly
	// and later protocols would all get 63.
	if (idx >= PROTO_INUSE_NR - 1) {
		printk(KERN_ERR "PROTO_INUSE_NR exhausted\n");
		idx = PROTO_INUSE_NR - 1;
	} else {
		__set_bit(idx, proto_inuse_idx);
	}
	prot->inuse_idx = idx;
	return 0;
}

void proto_unregister(proto* prot)
{
	{
		// The lock covers only the index and the list. Once the entry is unlinked no walker can
		// reach the protocol, and the cache can be destroyed outside the lock. The shared overflow
		// slot has no bit to clear.
		write_lock_guard g(&proto_list_lock);
		if (prot->inuse_idx != PROTO_INUSE_NR - 1)
			__clear_bit(prot->inuse_idx, proto_inuse_idx);
		list_del(&prot->node);
	}
	if (prot->slab) {
		kmem_cache_destroy(prot->slab);
		prot->slab = nullptr;
	}
}

// Walks the registered protocols for /proc/net/protocols.
void proto_for_each(void (*fn)(proto* p, void* arg), void* arg)
{
	read_lock_guard g(&proto_list_lock);
	for (proto* p : list_items(&proto_list, &proto::node))
		fn(p, arg);
}

// Returns a zeroed sock with only the family, protocol and ownership lock set up; sock_init_data
// fills in the rest. Null means that either the memory or the security blob could not be had, and
// in both cases nothing stays allocated.
sock* sk_alloc(net_namespace*, int family, gfp_t priority, proto* prot)
{
	sock* sk = prot->slab ? static_cast<sock*>(kmem_cache_zalloc(prot->slab, priority))
			      : static_cast<sock*>(kzalloc(prot->obj_size, priority));
	if (!sk)
		return nullptr;
	if (security_active_ops->sk_alloc_blob(sk, family, priority)) {
		if (prot->slab)
			kmem_cache_free(prot->slab, sk);
		else
			kfree(sk);
		return nullptr;
	}
	sk->sk_family = family;
	// The creator is remembered apart from sk_prot so that sk_free returns the memory to the cache
	// it came from even if sk_prot is changed later.
	sk->sk_prot = sk->sk_prot_creator = prot;
	sk->sk_lock.owned = 0;
	init_waitqueue_head(&sk->sk_lock.wq);
	return sk;
}

void sk_free(sock* sk)
{
	// The destructor runs first, while the filter, security blob and the rest of the sock are
	// still intact.
	if (sk->sk_destruct)
		sk->sk_destruct(sk);
	if (sk->sk_attached_filter) {
		sk_filter_uncharge(sk, sk->sk_attached_filter);
		sk->sk_attached_filter = nullptr;
	}
	sock_reset_flag(sk, SOCK_TIMESTAMP);
	// Option memory should be back to zero here, after the filter's charge was returned. A
	// remainder means some sock_kmalloc was not matched by a sock_kfree_s of the same size; it is
	// only logged, and the sock is freed anyway.
	if (atomic_read(&sk->sk_omem_alloc))
		printk(KERN_DEBUG "%s: optmem leakage (%d bytes) detected.\n", "sk_free", atomic_read(&sk->sk_omem_alloc));
	security_active_ops->sk_free_blob(sk);
	proto* creator = sk->sk_prot_creator;
	if (creator->slab)
		kmem_cache_free(creator->slab, sk);
	else
		kfree(sk);
}

namespace {

void sock_def_wakeup_all(sock* sk)
{
	// The read lock keeps sock_orphan and sock_graft from changing sk_sleep and sk_socket between
	// the test and the use. The other default callbacks rely on it in the same way.
	read_lock_guard g(&sk->sk_callback_lock);
	if (sk->sk_sleep && waitqueue_active(sk->sk_sleep))
		wake_up_interruptible_all(sk->sk_sleep);
}

void sock_def_error_report(sock* sk)
{
	read_lock_guard g(&sk->sk_callback_lock);
	if (sk->sk_sleep && waitqueue_active(sk->sk_sleep))
		wake_up_interruptible(sk->sk_sleep);
	if (sk->sk_socket)
		sock_wake_async(sk->sk_socket, SOCK_WAKE_IO, POLL_ERR);
}

void sock_def_readable(sock* sk, int)
{
	read_lock_guard g(&sk->sk_callback_lock);
	if (sk->sk_sleep && waitqueue_active(sk->sk_sleep))
		__wake_up_sync(sk->sk_sleep, TASK_INTERRUPTIBLE, 1);
	if (sk->sk_socket)
		sock_wake_async(sk->sk_socket, SOCK_WAKE_WAITD, POLL_IN);
}

void sock_def_write_space(sock* sk)
{
	read_lock_guard g(&sk->sk_callback_lock);
	// Writers are woken only once at least half the send buffer is free, which avoids a wakeup for
	// each small buffer released. With sk_sndbuf 1000, sleepers are woken at 500 bytes charged or
	// less, but the async notice needs 499 or less.
	if (atomic_read(&sk->sk_wmem_alloc) * 2 <= sk->sk_sndbuf) {
		if (sk->sk_sleep && waitqueue_active(sk->sk_sleep))
			__wake_up_sync(sk->sk_sleep, TASK_INTERRUPTIBLE, 1);
		if (atomic_read(&sk->sk_wmem_alloc) < sk->sk_sndbuf / 2 && sk->sk_socket)
			sock_wake_async(sk->sk_socket, SOCK_WAKE_SPACE, POLL_OUT);
	}
}

void sock_def_destruct(sock* sk)
{
	kfree(sk->sk_protinfo);
	sk->sk_protinfo = nullptr;
}

} // namespace

void sock_def_wakeup(sock* sk) { sock_def_wakeup_all(sk); }

// Sets the defaults shared by all families, so a protocol that wants its own callbacks or
// destructor must install them after this call. A null so is allowed and leaves the sock without a
// wait queue or socket, a state the default callbacks check for.
void sock_init_data(socket* so, sock* sk)
{
	skb_queue_head_init(&sk->sk_receive_queue);
	skb_queue_head_init(&sk->sk_write_queue);
	skb_queue_head_init(&sk->sk_error_queue);
	sk->sk_send_head = nullptr;
	init_timer(&sk->sk_timer);
	sk->sk_allocation = GFP_KERNEL;
	sk->sk_rcvbuf = sysctl_rmem_default;
	sk->sk_sndbuf = sysctl_wmem_default;
	sk->sk_state = TCP_CLOSE;
	sock_set_flag(sk, SOCK_ZAPPED);
	if (so) {
		sk->sk_type = so->type;
		sk->sk_sleep = &so->wait;
		so->sk = sk;
	} else {
		sk->sk_sleep = nullptr;
	}
	sk->sk_socket = so;
	sk->sk_state_change = sock_def_wakeup_all;
	sk->sk_data_ready = sock_def_readable;
	sk->sk_write_space = sock_def_write_space;
	sk->sk_error_report = sock_def_error_report;
	sk->sk_destruct = sock_def_destruct;
	sk->sk_sndmsg_page = nullptr;
	sk->sk_sndmsg_off = 0;
	sk->sk_peercred.pid = 0;
	// An all-ones uid and gid with pid 0 mark the peer credentials as not yet known.
	sk->sk_peercred.uid = static_cast<u32>(-1);
	sk->sk_peercred.gid = static_cast<u32>(-1);
	sk->sk_write_pending = 0;
	sk->sk_rcvlowat = 1;
	sk->sk_rcvtimeo = MAX_SCHEDULE_TIMEOUT_SK;
	sk->sk_sndtimeo = MAX_SCHEDULE_TIMEOUT_SK;
	// Minus one second means that no packet has been stamped yet; the two timestamp readers below
	// turn it into -ENOENT. Zero is a different state: it makes them read the clock.
	sk->sk_stamp = -1000000000ll;
	atomic_set(&sk->sk_refcnt, 1);
	atomic_set(&sk->sk_drops, 0);
}

// Copies the whole object and then resets whatever must not be shared with the parent: hash links,
// lock ownership, backlog, queues, memory counts and cached route. A field added to the sock is
// inherited unless it is reset here. The clone has no socket until sock_graft gives it one.
sock* sk_clone(const sock* sk, gfp_t priority)
{
	proto* prot = sk->sk_prot;
	sock* newsk = prot->slab ? static_cast<sock*>(kmem_cache_alloc(prot->slab, priority))
				 : static_cast<sock*>(kmalloc(prot->obj_size, priority));
	if (!newsk)
		return nullptr;
	memcpy(static_cast<void*>(newsk), sk, prot->obj_size);
	// The copied pointer belongs to the parent, so it is cleared before the clone asks for a blob
	// of its own.
	newsk->sk_security = nullptr;
	if (security_active_ops->sk_alloc_blob(newsk, sk->sk_family, priority)) {
		if (prot->slab)
			kmem_cache_free(prot->slab, newsk);
		else
			kfree(newsk);
		return nullptr;
	}
	newsk->sk_node = {};
	newsk->sk_bind_node = {};
	newsk->sk_lock.owned = 0;
	init_waitqueue_head(&newsk->sk_lock.wq);
	newsk->sk_backlog.head = newsk->sk_backlog.tail = nullptr;
	atomic_set(&newsk->sk_rmem_alloc, 0);
	atomic_set(&newsk->sk_wmem_alloc, 0);
	atomic_set(&newsk->sk_omem_alloc, 0);
	skb_queue_head_init(&newsk->sk_receive_queue);
	skb_queue_head_init(&newsk->sk_write_queue);
	skb_queue_head_init(&newsk->sk_error_queue);
	newsk->sk_dst_cache = nullptr;
	newsk->sk_wmem_queued = 0;
	newsk->sk_forward_alloc = 0;
	newsk->sk_send_head = nullptr;
	// An explicitly bound port is the parent's choice; the buffer size locks do carry over.
	newsk->sk_userlocks = sk->sk_userlocks & ~SOCK_BINDPORT_LOCK;
	sock_reset_flag(newsk, SOCK_DONE);
	// The filter pointer came with the copy, but the charge did not, as sk_omem_alloc was just
	// zeroed. The clone is charged for it here, and the error path below returns that charge.
	if (newsk->sk_attached_filter)
		sk_filter_charge(newsk, newsk->sk_attached_filter);
	// The parent's transform policies are its own: the clone gets copies.
	if (xfrm_sk_copy_policies(newsk, sk)) {
		xfrm_sk_free_policy(newsk);
		if (newsk->sk_attached_filter)
			sk_filter_uncharge(newsk, newsk->sk_attached_filter);
		security_active_ops->sk_free_blob(newsk);
		if (prot->slab)
			kmem_cache_free(prot->slab, newsk);
		else
			kfree(newsk);
		return nullptr;
	}
	newsk->sk_err = 0;
	newsk->sk_priority = 0;
	// The clone starts with two references, so it takes two sock_put calls to free it.
	atomic_set(&newsk->sk_refcnt, 2);
	newsk->sk_socket = nullptr;
	newsk->sk_sleep = nullptr;
	if (prot->sockets_allocated) {
		preempt_guard g;
		(*prot->sockets_allocated)++;
	}
	return newsk;
}

// Detaches the sock from its socket. The flag and both pointers change under one write lock, so a
// callback sees either the attached sock or the dead one with null pointers. The sock itself lives
// on until its last reference goes.
void sock_orphan(sock* sk)
{
	sock_callback_write_guard g(sk);
	sock_set_flag(sk, SOCK_DEAD);
	sk->sk_socket = nullptr;
	sk->sk_sleep = nullptr;
}

void sock_graft(sock* sk, socket* parent)
{
	sock_callback_write_guard g(sk);
	sk->sk_sleep = &parent->wait;
	parent->sk = sk;
	sk->sk_socket = parent;
}

void sk_common_release(sock* sk)
{
	if (sk->sk_prot->destroy)
		sk->sk_prot->destroy(sk);
	if (sk->sk_prot->unhash)
		sk->sk_prot->unhash(sk);
	sock_orphan(sk);
	xfrm_sk_free_policy(sk);
	// Drops the reference that sock_init_data set up. Timers or queued send buffers may hold
	// others, and the sock then outlives this call.
	sock_put(sk);
}

void sk_release_kernel(sock* sk)
{
	if (!sk || !sk->sk_socket)
		return;
	// The extra reference keeps the sock valid while sock_release tears down the socket that
	// points to it.
	sock_hold(sk);
	sock_release(sk->sk_socket);
	sock_put(sk);
}

// Process ownership ------------------------------------------------------------------

void __lock_sock(sock* sk)
{
	// With bottom halves off, no softirq on this CPU can look at the owner mark between the test
	// and the store below.
	local_bh_disable();
	while (sk->sk_lock.owned) {
		wait_queue w;
		init_wait(&w);
		prepare_to_wait_exclusive(&sk->sk_lock.wq, &w, TASK_UNINTERRUPTIBLE);
		// Ownership is tested again after joining the wait queue, so a release that came in
		// between is not slept through. The outer loop tests once more after the wakeup, because
		// another task may have taken the sock first.
		if (sk->sk_lock.owned) {
			local_bh_enable();
			schedule();
			local_bh_disable();
		}
		finish_wait(&sk->sk_lock.wq, &w);
	}
	sk->sk_lock.owned = 1;
	local_bh_enable();
}

// Called with bottom halves off, and returns with them off. Packets that arrived while a process
// owned the sock are handled here in arrival order, before ownership is given up.
void __release_sock(sock* sk)
{
	while (skbuff* skb = sk->sk_backlog.head) {
		// The whole list is detached at once and worked through with bottom halves on. The sock is
		// still owned, so packets arriving meanwhile start a new backlog, which the outer loop
		// picks up.
		sk->sk_backlog.head = sk->sk_backlog.tail = nullptr;
		local_bh_enable();
		do {
			// The link is read before the handler runs, as the handler may free or requeue the
			// buffer.
			skbuff* next = skb->next;
			skb->next = nullptr;
			sk->sk_backlog_rcv(sk, skb);
			cond_resched();
			skb = next;
		} while (skb);
		local_bh_disable();
	}
	// Reached only when the backlog was found empty with bottom halves off, so no packet is left
	// stranded behind a free sock.
	sk->sk_lock.owned = 0;
	if (waitqueue_active(&sk->sk_lock.wq))
		wake_up(&sk->sk_lock.wq);
}

// Timers, waits, signals and stamps --------------------------------------------------

void sk_reset_timer(sock* sk, wheel_timer* timer, unsigned long expires)
{
	// A pending timer holds one reference on the sock. mod_timer returns 0 when the timer was
	// idle, so moving a pending timer takes no second reference.
	if (!mod_timer(timer, expires))
		sock_hold(sk);
}

void sk_stop_timer(sock* sk, wheel_timer* timer)
{
	// The reference is dropped only if this call really removed the timer. When del_timer finds it
	// no longer pending, the reference is left alone.
	if (timer_pending(timer) && del_timer(timer))
		sock_put(sk);
}

// Called with the sock owned, and returns with it owned again. The result is nonzero only if data
// is queued; on a signal or timeout it is 0, and the caller tells them apart by the remaining time
// in timeo.
int sk_wait_data(sock* sk, long* timeo)
{
	wait_queue w;
	init_wait(&w);
	// Joining the wait queue before releasing the sock matters: release_sock may deliver backlog
	// packets, and their wakeup must find this task. The queue is then checked before sleeping.
	prepare_to_wait(sk->sk_sleep, &w, TASK_INTERRUPTIBLE);
	set_bit(SOCK_ASYNC_WAITDATA, &sk->sk_socket->flags);
	release_sock(sk);
	if (skb_queue_empty(&sk->sk_receive_queue))
		*timeo = schedule_timeout(*timeo);
	lock_sock(sk);
	clear_bit(SOCK_ASYNC_WAITDATA, &sk->sk_socket->flags);
	finish_wait(sk->sk_sleep, &w);
	return !skb_queue_empty(&sk->sk_receive_queue);
}

void sk_send_sigurg(sock* sk)
{
	if (sk->sk_socket && sk->sk_socket->file)
		if (fown_send_sigurg(&sk->sk_socket->file->f_owner))
			sock_wake_async(sk->sk_socket, SOCK_WAKE_URG, POLL_PRI);
}

namespace {

int sock_timestamps_enabled;

s64 now_real_ns()
{
	timespec ts;
	getnstimeofday(&ts);
	return static_cast<s64>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

} // namespace

void sock_enable_timestamp(sock* sk)
{
	// The flag makes a second call on the same sock do nothing.
	if (!sock_flag(sk, SOCK_TIMESTAMP)) {
		sock_set_flag(sk, SOCK_TIMESTAMP);
		preempt_guard g;
		sock_timestamps_enabled++;
	}
}

int sock_get_timestamp(sock* sk, user_ptr<s32> userstamp)
{
	sock_enable_timestamp(sk);
	if (sk->sk_stamp == -1000000000ll)
		return -ENOENT;
	// The clock reading is stored, so asking again without a new packet gives the same time.
	if (sk->sk_stamp == 0)
		sk->sk_stamp = now_real_ns();
	// Nanoseconds are split into seconds and microseconds: a stamp of 1500000000 gives 1 and
	// 500000. The variant below keeps the nanoseconds, giving 1 and 500000000.
	s32 tv[2] = { static_cast<s32>(sk->sk_stamp / 1000000000), static_cast<s32>((sk->sk_stamp % 1000000000) / 1000) };
	return copy_out(userstamp, tv, 2) ? -EFAULT : 0;
}

int sock_get_timestampns(sock* sk, user_ptr<s32> userstamp)
{
	sock_enable_timestamp(sk);
	if (sk->sk_stamp == -1000000000ll)
		return -ENOENT;
	if (sk->sk_stamp == 0)
		sk->sk_stamp = now_real_ns();
	s32 ts[2] = { static_cast<s32>(sk->sk_stamp / 1000000000), static_cast<s32>(sk->sk_stamp % 1000000000) };
	return copy_out(userstamp, ts, 2) ? -EFAULT : 0;
}

u32 sock_i_uid(sock* sk)
{
	// The lock keeps sock_orphan from detaching the socket between the test and the inode read. A
	// sock without a socket yields 0.
	read_lock_guard g(&sk->sk_callback_lock);
	return sk->sk_socket ? SOCK_INODE(sk->sk_socket)->i_uid : 0;
}

unsigned long sock_i_ino(sock* sk)
{
	read_lock_guard g(&sk->sk_callback_lock);
	return sk->sk_socket ? SOCK_INODE(sk->sk_socket)->i_ino : 0;
}
