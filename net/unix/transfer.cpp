// Unix-domain data transfer: datagram and sequenced-packet sends with the
// receive-queue limit, stream sends in chunks, the receives, credentials and
// passed files, poll, the queue-size calls and the write-space callback.
// Every buffer is the sender's, charged to its send allocation, and is
// queued straight on the receiving sock.
#include <zuvex/net/af_unix.h>
#include <zuvex/errno.h>
#include <zuvex/highmem.h>
#include <zuvex/mm.h>
#include <zuvex/pagemap.h>
#include <zuvex/pagevec.h>
#include <zuvex/kernel.h>
#include <zuvex/poll.h>
#include <zuvex/sched.h>
#include <zuvex/security.h>
#include <zuvex/signal.h>
#include <zuvex/string.h>
#include <zuvex/tty.h>
#include <zuvex/uaccess.h>

namespace {

// The largest stream chunk: a writer never holds more than this in one buffer.
constexpr int UNIX_STREAM_CHUNK_MAX = 16000;
// What a datagram leaves of the send buffer for its overhead.
constexpr int UNIX_DGRAM_OVERHEAD = 32;

// The control record of one send: released however the call ends.
struct scm_holder {
	scm_cookie scm = {};
	~scm_holder() { scm_destroy(&scm); }
};

void unix_destruct_fds(skbuff* skb);

[[nodiscard]] int unix_attach_fds(scm_cookie* scm, skbuff* skb)
{
	scm_fp_list* fp = scm_fp_dup(scm->fp);
	if (!fp)
		return -ENOMEM;
	unixcb(skb)->fp = fp;
	for (int i = fp->count - 1; i >= 0; i--)
		unix_inflight(fp->fp[i]);
	skb->destructor = unix_destruct_fds;
	return 0;
}

void unix_detach_fds(scm_cookie* scm, skbuff* skb)
{
	scm_fp_list* fp = unixcb(skb)->fp;
	scm->fp = fp;
	unixcb(skb)->fp = nullptr;
	skb->destructor = sock_wfree;
	for (int i = fp->count - 1; i >= 0; i--)
		unix_notinflight(fp->fp[i]);
}

void unix_destruct_fds(skbuff* skb)
{
	scm_cookie scm = {};
	unix_detach_fds(&scm, skb);
	// A chain of passed sockets is released in turn, not by recursion
	// (__scm_destroy).
	scm_destroy(&scm);
	sock_wfree(skb);
}

void unix_copy_addr(msghdr* msg, sock* sk)
{
	msg->msg_namelen = 0;
	spin_guard g(&unix_table_lock);
	if (unix_address* addr = unix_sk(sk)->addr) {
		msg->msg_namelen = addr->len;
		memcpy(msg->msg_name, addr->name, addr->len);
	}
}

// Whether two buffers' credentials name the same writer: compared field
// by field (every buffer of a stream read after its first is tested).
bool same_writer(const ucred& a, const ucred& b) { return a.pid == b.pid && a.uid == b.uid && a.gid == b.gid; }

// A receiver may take from target only when its peer is the sender.
bool unix_may_send(sock* sk, sock* other) { return !unix_peer(other) || unix_peer(other) == sk; }

long unix_stream_data_wait(sock* sk, long timeo, const unix_direct_read* d)
{
	wait_queue w;
	init_wait(&w);
	for (;;) {
		prepare_to_wait(sk->sk_sleep, &w, TASK_INTERRUPTIBLE);
		if (!skb_queue_empty(&sk->sk_receive_queue) || sk->sk_err || (sk->sk_shutdown & RCV_SHUTDOWN) ||
			signal_pending(current) || !timeo || (d && d->state == unix_direct_read::DONE))
			break;
		set_bit(SOCK_ASYNC_WAITDATA, &sk->sk_socket->flags);
		timeo = schedule_timeout(timeo);
		clear_bit(SOCK_ASYNC_WAITDATA, &sk->sk_socket->flags);
	}
	finish_wait(sk->sk_sleep, &w);
	return timeo;
}

// Takes back a reader's offer after its wait: a writer that holds it is
// waited for (it never sleeps long: only on its own page faults), so
// that the record on the reader's stack outlives every use.
void unix_direct_withdraw(sock* sk, unix_direct_read* d)
{
	{
		spin_guard g(unix_state_lock(sk));
		if (unix_sk(sk)->direct == d)
			unix_sk(sk)->direct = nullptr;
		if (d->state != unix_direct_read::COPYING)
			return;
	}
	wait_queue w;
	init_wait(&w);
	for (;;) {
		prepare_to_wait(sk->sk_sleep, &w, TASK_UNINTERRUPTIBLE);
		{
			spin_guard g(unix_state_lock(sk));
			if (d->state == unix_direct_read::DONE)
				break;
		}
		schedule();
	}
	finish_wait(sk->sk_sleep, &w);
}

// Whether a writer with these credentials can fill the reader's offered
// buffer: nothing queued ahead of it, and a read that has data of one
// writer takes no other's.  Under the reader's state lock to be sure; a
// look without it only says whether to take the lock.
bool unix_direct_usable(sock* other, const ucred& creds)
{
	const unix_direct_read* d = unix_sk(other)->direct;
	return d && skb_queue_empty(&other->sk_receive_queue) && (!d->have_creds || same_writer(d->creds, creds));
}

// Pages of the reader's buffer pinned by one look-up.
constexpr int UNIX_DIRECT_PAGES = 16;

// Copies up to n bytes from the writer's vector into the reader's pages
// (pinned a run at a time in the reader's address space, not held across
// the writer's own faults): the bytes copied, both vectors advanced by
// them.  *reader_fault tells a reader address that could not be pinned
// for writing from the writer's own fault (a short copy from its memory).
int unix_direct_copy(iovec* from, unix_direct_read* d, int n, bool* reader_fault)
{
	int done = 0;
	iovec* to = d->iov;
	page* pages[UNIX_DIRECT_PAGES];
	bool writer_fault = false;
	while (done < n && !writer_fault) {
		while (!to->iov_len)
			to++;
		unsigned long dst = to->iov_base.addr();
		unsigned long first = dst & PAGE_MASK;
		unsigned long span = min_t<unsigned long>(static_cast<unsigned long>(n - done), to->iov_len);
		int nr = static_cast<int>(min_t<unsigned long>(UNIX_DIRECT_PAGES, (dst + span - first + PAGE_SIZE - 1) >> PAGE_SHIFT));
		down_read(&d->mm->mmap_sem);
		int r = get_user_pages(d->task, d->mm, first, nr, 1, 0, pages, nullptr);
		up_read(&d->mm->mmap_sem);
		if (r <= 0) {
			*reader_fault = true;
			break;
		}
		for (int i = 0; i < r && done < n && to->iov_len && !writer_fault; i++) {
			unsigned off = static_cast<unsigned>(to->iov_base.addr() & ~PAGE_MASK);
			int len = min_t<int>(n - done, static_cast<int>(PAGE_SIZE - off));
			len = min_t<int>(len, static_cast<int>(to->iov_len));
			int c = 0;
			{
				kmap_scope map(pages[i]);
				char* at = static_cast<char*>(map.addr()) + off;
				while (c < len) {
					while (!from->iov_len)
						from++;
					int l = min_t<int>(len - c, static_cast<int>(from->iov_len));
					unsigned long left = copy_from_user(at + c, from->iov_base,
						static_cast<unsigned long>(l));
					int got = l - static_cast<int>(left);
					from->advance(got);
					c += got;
					if (left) {
						writer_fault = true;
						break;
					}
				}
			}
			if (c)
				set_page_dirty_lock(pages[i]);
			to->advance(c);
			done += c;
		}
		for (int i = 0; i < r; i++)
			put_page(pages[i]);
	}
	d->iov = to;
	return done;
}

unsigned poll_common(sock* sk, bool error_queue)
{
	unsigned mask = 0;
	if (sk->sk_err || (error_queue && !skb_queue_empty(&sk->sk_error_queue)))
		mask |= POLLERR;
	if (sk->sk_shutdown & RCV_SHUTDOWN)
		mask |= POLLRDHUP;
	if (sk->sk_shutdown == SHUTDOWN_MASK)
		mask |= POLLHUP;
	if (!skb_queue_empty(&sk->sk_receive_queue) || (sk->sk_shutdown & RCV_SHUTDOWN))
		mask |= POLLIN | POLLRDNORM;
	return mask;
}

// What every send does first: wait out a running collector, take the
// control messages, refuse out-of-band data.
int unix_send_begin(socket* so, msghdr* msg, scm_holder& h)
{
	wait_for_unix_gc();
	int err = scm_send(so, msg, &h.scm);
	if (err < 0)
		return err;
	return msg->msg_flags & MSG_OOB ? -EOPNOTSUPP : 0;
}

} // namespace

// The caller's guard no longer holds the lock on return.
long unix_wait_for_peer(sock* other, long timeo, spin_guard& other_locked) __no_lock_analysis
{
	unix_sock* u = unix_sk(other);
	wait_queue w;
	init_wait(&w);
	prepare_to_wait_exclusive(&u->peer_wait, &w, TASK_INTERRUPTIBLE);
	bool sched = !sock_flag(other, SOCK_DEAD) && !(other->sk_shutdown & RCV_SHUTDOWN) && unix_recvq_full(other);
	other_locked.unlock();
	if (sched)
		timeo = schedule_timeout(timeo);
	finish_wait(&u->peer_wait, &w);
	return timeo;
}

int unix_dgram_sendmsg(kiocb*, socket* so, msghdr* msg, size_t len)
{
	sock* sk = so->sk;
	auto* sunaddr = static_cast<sockaddr_un*>(msg->msg_name);
	scm_holder h;
	int err = unix_send_begin(so, msg, h);
	if (err < 0)
		return err;
	int namelen = 0;
	unsigned hash = 0;
	sock* other = nullptr;
	if (msg->msg_namelen) {
		err = unix_mkname(sunaddr, msg->msg_namelen, &hash);
		if (err < 0)
			return err;
		namelen = err;
	} else {
		sunaddr = nullptr;
		other = unix_peer_get(sk);
		if (!other)
			return -ENOTCONN;
	}
	skbuff* skb = nullptr;
	long timeo;
	if (test_bit(SOCK_PASSCRED, &so->flags) && !unix_sk(sk)->addr && (err = unix_autobind(so)) != 0)
		goto out;
	err = -EMSGSIZE;
	if (len > static_cast<size_t>(sk->sk_sndbuf - UNIX_DGRAM_OVERHEAD))
		goto out;
	skb = sock_alloc_send_skb(sk, len, msg->msg_flags & MSG_DONTWAIT, &err);
	if (!skb)
		goto out;
	unixcb(skb)->creds = h.scm.creds;
	unixcb(skb)->fp = nullptr;
	unixcb(skb)->secid = 0;
	if (h.scm.fp && (err = unix_attach_fds(&h.scm, skb)) != 0)
		goto out;
	err = memcpy_fromiovec(skb_put(skb, len), msg->msg_iov, static_cast<int>(len));
	if (err)
		goto out;
	timeo = sock_sndtimeo(sk, msg->msg_flags & MSG_DONTWAIT);
	for (;;) {
		if (!other) {
			err = -ECONNRESET;
			if (!sunaddr)
				goto out;
			other = unix_find_other(sunaddr, namelen, sk->sk_type, hash, &err);
			if (!other)
				goto out;
		}
		spin_guard g(unix_state_lock(other));
		if (!unix_may_send(sk, other)) {
			err = -EPERM;
			break;
		}
		if (sock_flag(other, SOCK_DEAD)) {
			// Gone: a connected sender is disconnected, a named
			// one looks the name up again.
			g.unlock();
			sock_put(other);
			bool was_peer;
			{
				spin_guard own(unix_state_lock(sk));
				was_peer = unix_peer(sk) == other;
				if (was_peer)
					unix_sk(sk)->peer = nullptr;
			}
			if (was_peer) {
				unix_dgram_disconnected(sk, other);
				sock_put(other);
				other = nullptr;
				err = -ECONNREFUSED;
				goto out;
			}
			other = nullptr;
			continue;
		}
		if (other->sk_shutdown & RCV_SHUTDOWN) {
			err = -EPIPE;
			break;
		}
		if (sk->sk_type != SOCK_SEQPACKET &&
			(err = security_unix_may_send(so, other->sk_socket)) != 0)
			break;
		if (unix_peer(other) != sk && unix_recvq_full(other)) {
			if (!timeo) {
				err = -EAGAIN;
				break;
			}
			timeo = unix_wait_for_peer(other, timeo, g);
			if (signal_pending(current)) {
				err = sock_intr_errno(timeo);
				goto out;
			}
			continue;
		}
		skb_queue_tail(&other->sk_receive_queue, skb);
		g.unlock();
		other->sk_data_ready(other, static_cast<int>(len));
		sock_put(other);
		return static_cast<int>(len);
	}
out:
	if (skb)
		kfree_skb(skb);
	if (other)
		sock_put(other);
	return err;
}

int unix_seqpacket_sendmsg(kiocb* iocb, socket* so, msghdr* msg, size_t len)
{
	sock* sk = so->sk;
	if (int err = sock_error(sk))
		return err;
	if (sk->sk_state != TCP_ESTABLISHED)
		return -ENOTCONN;
	msg->msg_namelen = 0;
	return unix_dgram_sendmsg(iocb, so, msg, len);
}

int unix_dgram_recvmsg(kiocb*, socket* so, msghdr* msg, size_t size, int flags)
{
	sock* sk = so->sk;
	unix_sock* u = unix_sk(sk);
	if (flags & MSG_OOB)
		return -EOPNOTSUPP;
	msg->msg_namelen = 0;
	mutex_guard rl(&u->readlock);
	int err = 0;
	skbuff* skb = skb_recv_datagram(sk, flags, flags & MSG_DONTWAIT, &err);
	if (!skb) {
		// A shut sequenced-packet connection reads as its end.
		if (sk->sk_type == SOCK_SEQPACKET && err == -EAGAIN && (sk->sk_shutdown & RCV_SHUTDOWN))
			err = 0;
		return err;
	}
	__wake_up_sync(&u->peer_wait, TASK_INTERRUPTIBLE, 1);
	if (msg->msg_name)
		unix_copy_addr(msg, skb->sk);
	if (size > skb->len)
		size = skb->len;
	else if (size < skb->len)
		msg->msg_flags |= MSG_TRUNC;
	err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, static_cast<int>(size));
	if (!err) {
		scm_cookie scm = {};
		scm.creds = unixcb(skb)->creds;
		if (unixcb(skb)->fp) {
			if (!(flags & MSG_PEEK))
				unix_detach_fds(&scm, skb);
			else
				scm.fp = scm_fp_dup(unixcb(skb)->fp);
		}
		err = static_cast<int>(size);
		scm_recv(so, msg, &scm, flags);
	}
	skb_free_datagram(sk, skb);
	return err;
}

int unix_seqpacket_recvmsg(kiocb* iocb, socket* so, msghdr* msg, size_t size, int flags)
{
	// A listener's queue holds its connection requests: a receive would
	// free one and lose its connection for good.
	if (so->sk->sk_state != TCP_ESTABLISHED)
		return -ENOTCONN;
	return unix_dgram_recvmsg(iocb, so, msg, size, flags);
}

int unix_stream_sendmsg(kiocb*, socket* so, msghdr* msg, size_t len)
{
	sock* sk = so->sk;
	scm_holder h;
	int err = unix_send_begin(so, msg, h);
	if (err < 0)
		return err;
	if (msg->msg_namelen)
		return sk->sk_state == TCP_ESTABLISHED ? -EISCONN : -EOPNOTSUPP;
	sock* other = unix_peer(sk);
	if (!other)
		return -ENOTCONN;
	size_t sent = 0;
	bool fds_attached = false;
	bool direct_ok = true;
	if (sk->sk_shutdown & SEND_SHUTDOWN)
		goto pipe_err;
	while (sent < len) {
		// A reader asleep on the empty queue takes the bytes straight
		// from here (files always travel in a buffer).
		if (direct_ok && !h.scm.fp && unix_sk(other)->direct) {
			spin_guard g(unix_state_lock(other));
			if (sock_flag(other, SOCK_DEAD) || (other->sk_shutdown & RCV_SHUTDOWN)) {
				g.unlock();
				goto pipe_err;
			}
			if (unix_direct_usable(other, h.scm.creds)) {
				unix_direct_read* d = unix_sk(other)->direct;
				unix_sk(other)->direct = nullptr;
				d->state = unix_direct_read::COPYING;
				g.unlock();
				bool reader_fault = false;
				int d_size = d->size;
				int want = static_cast<int>(min_t<size_t>(len - sent, static_cast<size_t>(d_size)));
				int n = unix_direct_copy(msg->msg_iov, d, want, &reader_fault);
				g.lock();
				d->copied = n;
				d->creds = h.scm.creds;
				d->state = unix_direct_read::DONE;
				g.unlock();
				// The reader may wait uninterruptibly for DONE.
				wake_up_all(other->sk_sleep);
				if (n)
					other->sk_data_ready(other, n);
				sent += n;
				// The reader's buffer is full: let it run now, so that
				// its next read offers a buffer again before this
				// writer (in this call or its next) queues behind it.
				if (n == d_size && !reader_fault)
					yield();
				if (reader_fault) {
					// The reader meets its own fault on a buffer.
					direct_ok = false;
				} else if (n < want) {
					err = -EFAULT;
					goto out_err;
				}
				continue;
			}
		}
		int size = static_cast<int>(min_t<size_t>(len - sent, static_cast<size_t>(UNIX_STREAM_CHUNK_MAX)));
		if (size > (sk->sk_sndbuf >> 1) - 64)
			size = (sk->sk_sndbuf >> 1) - 64;
		skbuff* skb = sock_alloc_send_skb(sk, size, msg->msg_flags & MSG_DONTWAIT, &err);
		if (!skb)
			goto out_err;
		skb_ref held = skb_ref::adopt(skb);
		// A writer that slept for room finds the reader, woken by the
		// room it made, asleep again on the emptied queue: the bytes
		// go to it instead (the buffer is given back).
		if (direct_ok && !h.scm.fp && unix_direct_usable(other, h.scm.creds))
			continue;
		size = min_t<int>(size, skb_tailroom(skb));
		unixcb(skb)->creds = h.scm.creds;
		unixcb(skb)->fp = nullptr;
		unixcb(skb)->secid = 0;
		// The files travel with the first buffer only: one delivery
		// of each descriptor.
		if (h.scm.fp && !fds_attached) {
			err = unix_attach_fds(&h.scm, skb);
			if (err)
				goto out_err;
			fds_attached = true;
		}
		err = memcpy_fromiovec(skb_put(skb, size), msg->msg_iov, size);
		if (err)
			goto out_err;
		{
			spin_guard g(unix_state_lock(other));
			if (sock_flag(other, SOCK_DEAD) || (other->sk_shutdown & RCV_SHUTDOWN)) {
				g.unlock();
				goto pipe_err;
			}
			skb_queue_tail(&other->sk_receive_queue, held.release());
		}
		other->sk_data_ready(other, size);
		sent += size;
	}
	return static_cast<int>(sent);
pipe_err:
	if (!sent && !(msg->msg_flags & MSG_NOSIGNAL))
		send_sig(SIGPIPE, current, 0);
	err = -EPIPE;
out_err:
	return sent ? static_cast<int>(sent) : err;
}

int unix_stream_recvmsg(kiocb*, socket* so, msghdr* msg, size_t size, int flags)
{
	sock* sk = so->sk;
	unix_sock* u = unix_sk(sk);
	if (sk->sk_state != TCP_ESTABLISHED)
		return -EINVAL;
	if (flags & MSG_OOB)
		return -EOPNOTSUPP;
	size_t target = (flags & MSG_WAITALL) ? size : min_t<size_t>(sk->sk_rcvlowat, size);
	if (!target)
		target = 1;
	long timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);
	bool want_name = msg->msg_name != nullptr;
	msg->msg_namelen = 0;
	scm_cookie scm = {};
	bool have_creds = false;
	int copied = 0;
	int err = 0;
	{
		mutex_guard rl(&u->readlock);
		do {
			skbuff* skb;
			{
				spin_guard g(unix_state_lock(sk));
				skb = skb_dequeue(&sk->sk_receive_queue);
			}
			if (!skb) {
				if (static_cast<size_t>(copied) >= target)
					break;
				err = sock_error(sk);
				if (err)
					break;
				if (sk->sk_shutdown & RCV_SHUTDOWN)
					break;
				err = -EAGAIN;
				if (!timeo)
					break;
				// Offer the buffer to a writer (not for a peek, nor
				// when the sender's name is wanted: a buffer names it;
				// only a buffer in this task's user memory).
				unix_direct_read d;
				bool offered = false;
				if (!(flags & MSG_PEEK) && !want_name && current->mm && get_fs() == USER_DS) {
					d.task = current;
					d.mm = current->mm;
					d.iov = msg->msg_iov;
					d.size = static_cast<int>(size);
					d.copied = 0;
					d.creds = scm.creds;
					d.have_creds = have_creds;
					d.state = unix_direct_read::OFFERED;
					spin_guard g(unix_state_lock(sk));
					if (skb_queue_empty(&sk->sk_receive_queue) && !u->direct) {
						u->direct = &d;
						offered = true;
					}
				}
				rl.unlock();
				timeo = unix_stream_data_wait(sk, timeo, offered ? &d : nullptr);
				if (offered) {
					unix_direct_withdraw(sk, &d);
					if (d.copied) {
						copied += d.copied;
						size -= static_cast<size_t>(d.copied);
						if (!have_creds) {
							scm.creds = d.creds;
							have_creds = true;
						}
					}
				}
				if (signal_pending(current)) {
					err = sock_intr_errno(timeo);
					break;
				}
				rl.lock();
				err = 0;
				continue;
			}
			if (have_creds) {
				// Data of different writers never share a read.
				if (!same_writer(unixcb(skb)->creds, scm.creds)) {
					skb_queue_head(&sk->sk_receive_queue, skb);
					break;
				}
			} else {
				scm.creds = unixcb(skb)->creds;
				have_creds = true;
			}
			if (want_name) {
				unix_copy_addr(msg, skb->sk);
				want_name = false;
			}
			int chunk = static_cast<int>(min_t<size_t>(skb->len, size));
			if (memcpy_toiovec(msg->msg_iov, skb->data, chunk)) {
				skb_queue_head(&sk->sk_receive_queue, skb);
				if (!copied)
					copied = -EFAULT;
				break;
			}
			copied += chunk;
			size -= chunk;
			if (!(flags & MSG_PEEK)) {
				skb_pull(skb, chunk);
				if (unixcb(skb)->fp)
					unix_detach_fds(&scm, skb);
				if (skb->len) {
					skb_queue_head(&sk->sk_receive_queue, skb);
					break;
				}
				kfree_skb(skb);
				if (scm.fp)
					break;
			} else {
				if (unixcb(skb)->fp)
					scm.fp = scm_fp_dup(unixcb(skb)->fp);
				skb_queue_head(&sk->sk_receive_queue, skb);
				break;
			}
		} while (size);
	}
	scm_recv(so, msg, &scm, flags);
	return copied ? copied : err;
}

unsigned unix_poll(file* f, socket* so, poll_hook* wait)
{
	sock* sk = so->sk;
	poll_wait(f, sk->sk_sleep, wait);
	unsigned mask = poll_common(sk, false);
	if ((sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET) && sk->sk_state == TCP_CLOSE)
		mask |= POLLHUP;
	if (unix_writable(sk))
		mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
	return mask;
}

unsigned unix_dgram_poll(file* f, socket* so, poll_hook* wait)
{
	sock* sk = so->sk;
	poll_wait(f, sk->sk_sleep, wait);
	unsigned mask = poll_common(sk, true);
	if (sk->sk_type == SOCK_SEQPACKET) {
		if (sk->sk_state == TCP_CLOSE)
			mask |= POLLHUP;
		if (sk->sk_state == TCP_SYN_SENT)
			return mask;
	}
	bool writable = unix_writable(sk);
	if (sock* other = unix_peer_get(sk)) {
		// Room on a receiver that is not talking back to us.
		if (unix_peer(other) != sk) {
			poll_wait(f, &unix_sk(other)->peer_wait, wait);
			if (unix_recvq_full(other))
				writable = false;
		}
		sock_put(other);
	}
	if (writable)
		mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
	else
		set_bit(SOCK_ASYNC_NOSPACE, &so->flags);
	return mask;
}

int unix_ioctl(socket* so, unsigned cmd, unsigned long arg)
{
	sock* sk = so->sk;
	user_ptr<int> out(reinterpret_cast<int*>(arg));
	switch (cmd) {
	case TIOCOUTQ:
		return put_user(atomic_read(&sk->sk_wmem_alloc), out);
	case TIOCINQ: {
		if (sk->sk_state == TCP_LISTEN)
			return -EINVAL;
		int amount = 0;
		{
			spin_irqsave_guard g(&sk->sk_receive_queue.lock);
			skb_list* q = &sk->sk_receive_queue;
			if (sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET) {
				for (skbuff* skb = q->next; skb != reinterpret_cast<skbuff*>(q); skb = skb->next)
					amount += skb->len;
			} else if (skbuff* skb = skb_peek(q)) {
				amount = skb->len;
			}
		}
		return put_user(amount, out);
	}
	default:
		return -ENOIOCTLCMD;
	}
}

void unix_write_space(sock* sk)
{
	read_lock_guard g(&sk->sk_callback_lock);
	if (!unix_writable(sk))
		return;
	if (sk->sk_sleep && waitqueue_active(sk->sk_sleep))
		__wake_up_sync(sk->sk_sleep, TASK_INTERRUPTIBLE, 1);
	if (sk->sk_socket)
		sock_wake_async(sk->sk_socket, SOCK_WAKE_SPACE, POLL_OUT);
}
