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

bool connection_based(const sock* sk) { return sk->sk_type == SOCK_SEQPACKET || sk->sk_type == SOCK_STREAM; }

// One wait for a packet: 0 to retry, 1 for end of file, or an error.
int wait_for_packet(sock* sk, int* err, long* timeo_p)
{
	wait_queue w;
	init_wait(&w);
	prepare_to_wait_exclusive(sk->sk_sleep, &w, TASK_INTERRUPTIBLE);
	int error = sock_error(sk);
	if (error)
		goto out_err;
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
						skb->peeked = 1;
						skb_get(skb);
					} else {
						__skb_unlink(skb, &sk->sk_receive_queue);
					}
				}
			}
			if (skb)
				return skb;
			error = -EAGAIN;
			if (!timeo)
				goto no_packet;
		} while (!wait_for_packet(sk, err, &timeo));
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

int skb_copy_datagram_iovec(const skbuff* skb, int offset, iovec* to, int len)
{
	if (len < 0 || static_cast<long long>(offset) + len > skb->len)
		return -EFAULT;
	// Bounce through a small kernel buffer piece by piece.
	unsigned char buf[256];
	while (len > 0) {
		int n = min_t<int>(len, static_cast<int>(sizeof(buf)));
		if (skb_copy_bits(skb, offset, buf, n))
			return -EFAULT;
		if (memcpy_toiovec(to, buf, n))
			return -EFAULT;
		offset += n;
		len -= n;
	}
	return 0;
}

int skb_copy_datagram_from_iovec(skbuff* skb, int offset, const iovec* from, int len)
{
	unsigned char buf[256];
	int done = 0;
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
	if (atomic_read(&sk->sk_wmem_alloc) < sk->sk_sndbuf / 2)
		mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
	else
		set_bit(SOCK_ASYNC_NOSPACE, &so->flags);
	return mask;
}
