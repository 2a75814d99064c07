// Sock memory: the protocol page pools with their pressure rules, buffer
// charging and its destructors, charged allocation (with waiting for send
// space), option memory, and the two ways a received buffer reaches a so.
#include <zuvex/net/sock.h>
#include <zuvex/net/core.h>
#include <zuvex/net/filter.h>
#include <zuvex/net/socket.h>
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/sched.h>
#include <zuvex/signal.h>
#include <zuvex/slab.h>

// Destructor of buffers charged by skb_set_owner_w. The charge is returned before the callback, so
// that sk_write_space sees the room just made, and the buffer's reference is dropped last because
// the callback still uses the sock.
void sock_wfree(skbuff* skb)
{
	sock* sk = skb->sk;
	atomic_sub(skb->footprint, &sk->sk_wmem_alloc);
	if (!sock_flag(sk, SOCK_USE_WRITE_QUEUE))
		sk->sk_write_space(sk);
	sock_put(sk);
}

void sock_rfree(skbuff* skb)
{
	sock* sk = skb->sk;
	atomic_sub(skb->footprint, &sk->sk_rmem_alloc);
	// With page accounting, the freed bytes go back to the sock's own reserve, not to the protocol
	// pool; __sk_mem_reclaim returns whole quanta later.
	if (sk_has_account(sk))
		sk->sk_forward_alloc += skb->footprint;
}

void skb_set_owner_w(skbuff* skb, sock* sk)
{
	// Each send buffer holds a reference, so the sock stays until its last buffer has left the
	// device.
	sock_hold(sk);
	skb->sk = sk;
	skb->destructor = sock_wfree;
	atomic_add(skb->footprint, &sk->sk_wmem_alloc);
}

// Takes no reference, unlike the send side, so a receive buffer must be freed before its sock is.
void skb_set_owner_r(skbuff* skb, sock* sk)
{
	skb->sk = sk;
	skb->destructor = sock_rfree;
	atomic_add(skb->footprint, &sk->sk_rmem_alloc);
	if (sk_has_account(sk))
		sk->sk_forward_alloc -= skb->footprint;
}

// On any error the buffer is neither queued nor freed and still belongs to the caller. Reaching
// the limit exactly counts as full: with sk_rcvbuf 1000 and 600 charged, a footprint of 400 is
// refused and 399 fits.
int sock_queue_rcv_skb(sock* sk, skbuff* skb)
{
	if (atomic_read(&sk->sk_rmem_alloc) + static_cast<int>(skb->footprint) >= sk->sk_rcvbuf)
		return -ENOMEM;
	int err = sk_filter(sk, skb);
	if (err)
		return err;
	if (sk_has_account(sk) && sk->sk_forward_alloc < static_cast<int>(skb->footprint) &&
		!__sk_mem_schedule(sk, skb->footprint, SK_MEM_RECV))
		return -ENOBUFS;
	skb->dev = nullptr;
	skb_set_owner_r(skb, sk);
	// The length is read before queueing, because a reader may take and free the buffer as soon as
	// it is on the queue.
	int len = skb->len;
	skb_queue_tail(&sk->sk_receive_queue, skb);
	if (!sock_flag(sk, SOCK_DEAD))
		sk->sk_data_ready(sk, len);
	return 0;
}

// Consumes both the buffer and the caller's reference whatever the outcome. A filtered packet is
// dropped and reported as 0.
int sk_receive_skb(sock* sk, skbuff* skb, int)
{
	sock_ref held = sock_ref::adopt(sk); // the caller's lookup reference
	int rc = 0;
	if (sk_filter(sk, skb)) {
		kfree_skb(skb);
		return 0;
	}
	skb->dev = nullptr;
	{
		spin_guard g(&sk->sk_lock.slock);
		// A sock owned by a process must not be processed here, so the packet goes to the backlog,
		// which __release_sock drains. The spinlock keeps the test and the queueing together.
		if (!sk->sk_lock.owned)
			rc = sk->sk_backlog_rcv(sk, skb);
		else
			sk_add_backlog(sk, skb);
	}
	return rc;
}

skbuff* sock_wmalloc(sock* sk, unsigned long size, int force, gfp_t priority)
{
	// Only the amount already charged is tested, so one buffer may overshoot the limit by its
	// whole footprint. A nonzero force skips the test.
	if (!force && atomic_read(&sk->sk_wmem_alloc) >= sk->sk_sndbuf)
		return nullptr;
	skbuff* skb = alloc_skb(size, priority);
	if (skb)
		skb_set_owner_w(skb, sk);
	return skb;
}

skbuff* sock_rmalloc(sock* sk, unsigned long size, int force, gfp_t priority)
{
	if (!force && atomic_read(&sk->sk_rmem_alloc) >= sk->sk_rcvbuf)
		return nullptr;
	skbuff* skb = alloc_skb(size, priority);
	if (skb)
		skb_set_owner_r(skb, sk);
	return skb;
}

void* sock_kmalloc(sock* sk, int size, gfp_t priority)
{
	// The sum must stay below the maximum: with a limit of 20480 and 20000 in use, 479 bytes pass
	// and 480 do not. Bounding size first also keeps negative and huge requests out of the
	// addition.
	if (size < 0 || size > sysctl_optmem_max || atomic_read(&sk->sk_omem_alloc) + size >= sysctl_optmem_max)
		return nullptr;
	// Charged before allocating, since kmalloc may sleep and other callers must see the amount
	// meanwhile; a failure takes it back.
	atomic_add(size, &sk->sk_omem_alloc);
	void* mem = kmalloc(size, priority);
	if (!mem)
		atomic_sub(size, &sk->sk_omem_alloc);
	return mem;
}

// The size must be the one given to sock_kmalloc, as nothing records it with the memory.
void sock_kfree_s(sock* sk, void* mem, int size)
{
	kfree(mem);
	atomic_sub(size, &sk->sk_omem_alloc);
}

namespace {

// Sleeps until the send side has room, an error comes or the time runs out.
long sock_wait_for_wmem(sock* sk, long timeo)
{
	clear_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
	wait_queue w;
	init_wait(&w);
	for (;;) {
		if (!timeo)
			break;
		if (signal_pending(current))
			break;
		set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
		// The task joins the wait queue before testing for room, shutdown and errors, so a wakeup
		// between a test and the sleep is not lost.
		prepare_to_wait(sk->sk_sleep, &w, TASK_INTERRUPTIBLE);
		if (atomic_read(&sk->sk_wmem_alloc) < sk->sk_sndbuf)
			break;
		if (sk->sk_shutdown & SEND_SHUTDOWN)
			break;
		if (sk->sk_err)
			break;
		timeo = schedule_timeout(timeo);
	}
	finish_wait(sk->sk_sleep, &w);
	return timeo;
}

} // namespace

// Returns a charged buffer, or null with a negative code in errcode. A pending error comes before
// shutdown, and both are checked again after each wait, which may have ended because of them.
skbuff* sock_alloc_send_skb(sock* sk, unsigned long size, int noblock, int* errcode)
{
	gfp_t gfp = sk->sk_allocation;
	if (gfp & GFP_MAY_WAIT)
		gfp |= GFP_RETRY_HARD;
	long timeo = sock_sndtimeo(sk, noblock);
	int err;
	for (;;) {
		err = sock_error(sk);
		if (err)
			goto failure;
		err = -EPIPE;
		if (sk->sk_shutdown & SEND_SHUTDOWN)
			goto failure;
		if (atomic_read(&sk->sk_wmem_alloc) < sk->sk_sndbuf) {
			skbuff* skb = alloc_skb(size, gfp);
			if (skb) {
				skb_set_owner_w(skb, sk);
				return skb;
			}
			err = -ENOBUFS;
			goto failure;
		}
		set_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
		set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
		err = -EAGAIN;
		// No time left, or a non-blocking call, gives -EAGAIN. This comes before the signal test,
		// so such a call never reports an interruption.
		if (!timeo)
			goto failure;
		if (signal_pending(current)) {
			err = sock_intr_errno(timeo);
			goto failure;
		}
		timeo = sock_wait_for_wmem(sk, timeo);
	}
failure:
	*errcode = err;
	return nullptr;
}

int __sk_mem_schedule(sock* sk, int size, int kind)
{
	proto* prot = sk->sk_prot;
	// Rounds up to whole quanta: one byte over a quantum takes two. The amount is charged first
	// and taken back at the end if no rule below allows it.
	int amt = (size + SK_MEM_QUANTUM - 1) / SK_MEM_QUANTUM;
	sk->sk_forward_alloc += amt * SK_MEM_QUANTUM;
	int allocated = atomic_add_return(amt, prot->memory_allocated);
	if (allocated <= prot->sysctl_mem[0]) {
		if (prot->memory_pressure && *prot->memory_pressure)
			*prot->memory_pressure = 0;
		return 1;
	}
	// Between the first and second limits the pressure state is left as it is, which stops it from
	// flipping on small changes.
	if (allocated > prot->sysctl_mem[1] && prot->enter_memory_pressure)
		prot->enter_memory_pressure(sk);
	if (allocated <= prot->sysctl_mem[2]) {
		if (kind == SK_MEM_RECV) {
			if (atomic_read(&sk->sk_rmem_alloc) < prot->sysctl_rmem[0])
				return 1;
		} else {
			int queued = sk->sk_type == SOCK_STREAM ? sk->sk_wmem_queued : atomic_read(&sk->sk_wmem_alloc);
			if (queued < prot->sysctl_wmem[0])
				return 1;
		}
		if (prot->memory_pressure) {
			s64 pages = (sk->sk_wmem_queued + atomic_read(&sk->sk_rmem_alloc) + sk->sk_forward_alloc +
				SK_MEM_QUANTUM - 1) / SK_MEM_QUANTUM;
			// Under pressure a sock still gets memory if every sock holding as much as this one
			// would stay below the hard limit. With a limit of 1000 and 100 socks, 9 quanta pass
			// and 10 do not.
			if (!*prot->memory_pressure || prot->sysctl_mem[2] > *prot->sockets_allocated * pages)
				return 1;
		}
	}
	if (kind == SK_MEM_SEND && sk->sk_type == SOCK_STREAM) {
		// A stream sender over the limits has its send buffer shrunk to half of what is queued,
		// unless the size was set by the user. With 60000 queued, a limit of 100000 drops to
		// 30000, if the floor is lower; the request is then granted because the sock is already
		// over its limit and will have to wait next time.
		if (!(sk->sk_userlocks & SOCK_SNDBUF_LOCK))
			sk->sk_sndbuf = max_t<int>(SOCK_MIN_SNDBUF, min_t<int>(sk->sk_sndbuf, sk->sk_wmem_queued / 2));
		if (sk->sk_wmem_queued + size >= sk->sk_sndbuf)
			return 1;
	}
	sk->sk_forward_alloc -= amt * SK_MEM_QUANTUM;
	atomic_sub(amt, prot->memory_allocated);
	return 0;
}

void __sk_mem_reclaim(sock* sk)
{
	proto* prot = sk->sk_prot;
	// Whole quanta go back to the pool and the remainder stays with the sock: two quanta and 100
	// bytes return two and keep 100. The mask relies on the quantum being a power of two.
	atomic_sub(sk->sk_forward_alloc / SK_MEM_QUANTUM, prot->memory_allocated);
	sk->sk_forward_alloc &= SK_MEM_QUANTUM - 1;
	if (prot->memory_pressure && *prot->memory_pressure && atomic_read(prot->memory_allocated) < prot->sysctl_mem[0])
		*prot->memory_pressure = 0;
}
