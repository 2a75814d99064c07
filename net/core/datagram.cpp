// Datagram receive with waiting, timeouts and peeking; copies between
// buffers and user vectors; the poll mask of datagram sockets.
#include <zuvex/net/socket.h>
#include <zuvex/net/sock.h>
#include <zuvex/errno.h>
#include <zuvex/highmem.h>
#include <zuvex/interrupt.h>
#include <zuvex/kernel.h>
#include <zuvex/poll.h>
#include <zuvex/sched.h>
#include <zuvex/signal.h>
#include <zuvex/uaccess.h>

namespace {

// Hands queued datagrams to readers, copies data between buffers and user vectors, and reports
// readiness to poll. __skb_recv_datagram takes or peeks the head buffer under the queue lock and
// sleeps in wait_for_packet while the queue is empty. The caller then copies with
// skb_copy_datagram_iovec and gives the buffer back through skb_free_datagram, or through
// skb_kill_datagram to discard a datagram it had only peeked at.
bool connection_based(const sock* sk) { return sk->sk_type == SOCK_SEQPACKET || sk->sk_type == SOCK_STREAM; }

// One wait for a packet: 0 to retry, 1 for end of file, or an error.
int wait_for_packet(sock* sk, int* err, long* timeo_p)
{
	wait_queue w;
	init_wait(&w);
	// The task is on the wait list and marked sleeping before any condition is tested, so a wakeup
	// between the tests and schedule_timeout is not lost.
	prepare_to_wait_exclusive(sk->sk_sleep, &w, TASK_INTERRUPTIBLE);
	int error = sock_error(sk);
	if (error)
		goto out_err;
	// Another reader may take this packet first, so the result only tells the caller to look
	// again.
	if (!skb_queue_empty(&sk->sk_receive_queue))
		goto out;
	if (sk->sk_shutdown & RCV_SHUTDOWN)
		goto out_noerr;
	error = -ENOTCONN;
	if (connection_based(sk) && !(sk->sk_state == TCP_ESTABLISHED || sk->sk_state == TCP_LISTEN))
		goto out_err;
	if (signal_pending(current)) {
		error = sock_intr_errno(*timeo_p);
		goto out_err;
	}
	*timeo_p = schedule_timeout(*timeo_p);
out:
	finish_wait(sk->sk_sleep, &w);
	return 0;
out_err:
	*err = error;
	finish_wait(sk->sk_sleep, &w);
	return error;
out_noerr:
	*err = 0;
	finish_wait(sk->sk_sleep, &w);
	return 1;
}

} // namespace

skbuff* __skb_recv_datagram(sock* sk, unsigned flags, int* peeked, int* err)
{
	int error = sock_error(sk);
	if (error)
		goto no_packet;
	{
		long timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);
		do {
			skbuff* skb;
			{
				spin_irqsave_guard g(&sk->sk_receive_queue.lock);
				skb = skb_peek(&sk->sk_receive_queue);
				if (skb) {
					*peeked = skb->peeked;
					if (flags & MSG_PEEK) {
						// Set after *peeked was read: the first peek reports 0, later ones 1. The
						// reference is taken under the lock because the buffer stays queued and
						// another reader could free it.
						skb->peeked = 1;
						skb_get(skb);
					} else {
						__skb_unlink(skb, &sk->sk_receive_queue);
					}
				}
			}
			if (skb)
				return skb;
			// An expired wait ends here too: wait_for_packet leaves zero in timeo, the queue is
			// tried once more, then -EAGAIN is returned.
			error = -EAGAIN;
			if (!timeo)
				goto no_packet;
		} while (!wait_for_packet(sk, err, &timeo));
		// wait_for_packet has already set *err; a null buffer with *err of 0 means the receive
		// side was shut down.
		return nullptr;
	}
no_packet:
	*err = error;
	return nullptr;
}

skbuff* skb_recv_datagram(sock* sk, unsigned flags, int noblock, int* err)
{
	int peeked;
	return __skb_recv_datagram(sk, flags | (noblock ? MSG_DONTWAIT : 0), &peeked, err);
}

void skb_free_datagram(sock* sk, skbuff* skb)
{
	kfree_skb(skb);
	if (sk_has_account(sk) && sk->sk_forward_alloc > SK_MEM_QUANTUM)
		__sk_mem_reclaim(sk);
}

int skb_kill_datagram(sock* sk, skbuff* skb, unsigned flags)
{
	int err = 0;
	// A peeked buffer is held by both the queue and the caller. If it is still the head, the
	// queue's reference is dropped here and the caller's below; if another reader took it, the
	// result is -ENOENT.
	if (flags & MSG_PEEK) {
		err = -ENOENT;
		spin_irqsave_guard g(&sk->sk_receive_queue.lock);
		if (skb == skb_peek(&sk->sk_receive_queue)) {
			__skb_unlink(skb, &sk->sk_receive_queue);
			atomic_dec(&skb->users);
			err = 0;
		}
	}
	skb_free_datagram(sk, skb);
	return err;
}

namespace {

// A fragment's page mapped for a copy that may sleep on a user page fault.
class frag_kmap {
public:
	explicit frag_kmap(const skb_frag* f) : page_(f->frag_page)
	{
		addr_ = static_cast<const unsigned char*>(kmap(page_)) + f->page_offset;
	}
	~frag_kmap() { kunmap(page_); }
	frag_kmap(const frag_kmap&) = delete;
	frag_kmap& operator=(const frag_kmap&) = delete;
	const unsigned char* addr() const { return addr_; }

private:
	page* page_;
	const unsigned char* addr_;
};

// Copies (offset, len) of the buffer straight into the vector: the linear
// part, the page fragments in order, then each chain member.
int copy_to_iovec(const skbuff* skb, int offset, iovec* to, int len)
{
	// start is where the current piece begins within the buffer. With 100 linear bytes and a
	// 200-byte fragment, offset 50 and len 120 copy 50 linear bytes, then 70 from the start of the
	// fragment.
	int start = static_cast<int>(skb_headlen(skb));
	int copy = start - offset;
	if (copy > 0) {
		if (copy > len)
			copy = len;
		if (memcpy_toiovec(to, skb->data + offset, copy))
			return -EFAULT;
		if ((len -= copy) == 0)
			return 0;
		offset += copy;
	}
	const skb_data_info* sh = skb_shinfo(skb);
	for (unsigned i = 0; i < sh->frag_count; i++) {
		int end = start + static_cast<int>(sh->frags[i].size);
		if ((copy = end - offset) > 0) {
			if (copy > len)
				copy = len;
			frag_kmap m(&sh->frags[i]);
			if (memcpy_toiovec(to, m.addr() + (offset - start), copy))
				return -EFAULT;
			if ((len -= copy) == 0)
				return 0;
			offset += copy;
		}
		start = end;
	}
	for (const skbuff* list = sh->frag_chain; list; list = list->next) {
		int end = start + static_cast<int>(list->len);
		if ((copy = end - offset) > 0) {
			if (copy > len)
				copy = len;
			if (copy_to_iovec(list, offset - start, to, copy))
				return -EFAULT;
			if ((len -= copy) == 0)
				return 0;
			offset += copy;
		}
		start = end;
	}
	return len ? -EFAULT : 0;
}

} // namespace

int skb_copy_datagram_iovec(const skbuff* skb, int offset, iovec* to, int len)
{
	// The sum is widened so that a large offset plus len cannot wrap past the check.
	if (len < 0 || offset < 0 || static_cast<long long>(offset) + len > skb->len)
		return -EFAULT;
	// Straight from the buffer's pieces: a bounce through a kernel buffer
	// copied every byte twice.
	return copy_to_iovec(skb, offset, to, len);
}

int skb_copy_datagram_from_iovec(skbuff* skb, int offset, const iovec* from, int len)
{
	unsigned char buf[256];
	int done = 0;
	// The vector is not advanced, so done tells how far to skip: 600 bytes go as 256, 256 and 88.
	while (len > 0) {
		int n = min_t<int>(len, static_cast<int>(sizeof(buf)));
		if (memcpy_fromiovecend(buf, from, done, n))
			return -EFAULT;
		if (skb_store_bits(skb, offset, buf, n))
			return -EFAULT;
		offset += n;
		done += n;
		len -= n;
	}
	return 0;
}

unsigned datagram_poll(file* f, socket* so, poll_hook* wait)
{
	sock* sk = so->sk;
	poll_wait(f, sk->sk_sleep, wait);
	unsigned mask = 0;
	if (sk->sk_err || !skb_queue_empty(&sk->sk_error_queue))
		mask |= POLLERR;
	if (sk->sk_shutdown & RCV_SHUTDOWN)
		mask |= POLLRDHUP;
	if (sk->sk_shutdown == SHUTDOWN_MASK)
		mask |= POLLHUP;
	if (!skb_queue_empty(&sk->sk_receive_queue) || (sk->sk_shutdown & RCV_SHUTDOWN))
		mask |= POLLIN | POLLRDNORM;
	if (connection_based(sk)) {
		if (sk->sk_state == TCP_CLOSE)
			mask |= POLLHUP;
		if (sk->sk_state == TCP_SYN_SENT)
			return mask;
	}
	// Writable while under half the send buffer is in use: with sk_sndbuf 1000, 499 is writable
	// and 500 is not.
	if (atomic_read(&sk->sk_wmem_alloc) < sk->sk_sndbuf / 2)
		mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
	else
		set_bit(SOCK_ASYNC_NOSPACE, &so->flags);
	return mask;
}
