// The RPC transport core: classes, slots and xids, the write lock with and
// without congestion control, transmission and reply completion,
// retransmission timeouts, connecting, disconnecting and the idle close.
#include <zuvex/sunrpc/xprt.h>
#include <zuvex/sunrpc/clnt.h>
#include <zuvex/sunrpc/debug.h>
#include <zuvex/sunrpc/stats.h>
#include <zuvex/errno.h>
#include <zuvex/err.h>
#include <zuvex/interrupt.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/printk.h>
#include <zuvex/random.h>
#include <zuvex/string.h>

namespace {

// Circular list of the registered transport classes, linked to itself while empty so that it needs
// no run-time set-up. Registration, removal and lookup walk it under xprt_list_lock.
list_head xprt_list = { &xprt_list, &xprt_list };
spinlock_t xprt_list_lock;

rpc_xprt* task_xprt(const rpc_task* task) { return task->client->xprt; }

// The deadline covers the whole retry series. With a timeout of 100 and 3 retries, doubling gives
// 100 << 3 = 800, while an increment of 50 gives 100 + 150 = 250.
void xprt_reset_majortimeo(rpc_request_slot* req)
{
	const rpc_timeout_policy* to = req->task->client->timeout;
	req->majortimeo = req->timeout;
	if (to->exponential)
		req->majortimeo <<= to->retries;
	else
		req->majortimeo += to->increment * to->retries;
	// A shift that pushes out every bit leaves 0, which would put the deadline at the present
	// moment, so it becomes maxval like an excessive value. The clamp must come before jiffies is
	// added, while this is still a span.
	if (req->majortimeo > to->maxval || req->majortimeo == 0)
		req->majortimeo = to->maxval;
	req->majortimeo += jiffies;
}

// Gives up the write lock unless a close is waiting. In that case XPRT_LOCKED stays set and passes
// to close_work, so no sender gets in ahead of the close. During shutdown the bit is just cleared,
// and no work is queued on a transport that is going away.
void xprt_clear_locked(rpc_xprt* xprt)
{
	xprt->snd_task = nullptr;
	if (!test_bit(XPRT_CLOSE_WAIT, &xprt->state) || xprt->shutdown)
		clear_bit(XPRT_LOCKED, &xprt->state);
	else
		queue_work(rpciod_workqueue, &xprt->close_work);   // the close runs with the lock held
}

// The caller must have set XPRT_LOCKED already; this records the owner. Sending starts again from
// byte 0, and ntrans counts the transmission here, before any byte leaves.
void xprt_take_lock(rpc_xprt* xprt, rpc_task* task)
{
	xprt->snd_task = task;
	if (task->slot) {
		task->slot->bytes_sent = 0;
		task->slot->ntrans++;
	}
}

void xprt_lock_sleep(rpc_xprt* xprt, rpc_task* task)
{
	rpc_trace(RPCDBG_XPRT, "RPC: %5u failed to lock transport %pt\n", task->pid, xprt);
	task->timeout = 0;
	task->status = -EAGAIN;
	// A request that has held the lock before waits on resend, which xprt_next_sender empties
	// first, so retransmissions go ahead of new requests.
	if (task->slot && task->slot->ntrans)
		rpc_sleep_on(&xprt->resend, task, nullptr);
	else
		rpc_sleep_on(&xprt->sending, task, nullptr);
}

// Charges one request, RPC_CWNDSCALE units, against the congestion window. The slot's cong flag
// keeps a retransmission from being charged twice and lets xprt_put_cong give the charge back
// exactly once. A task without a slot passes uncharged.
bool xprt_get_cong(rpc_xprt* xprt, rpc_task* task)
{
	rpc_request_slot* req = task->slot;
	if (!req || req->cong)
		return true;
	rpc_trace(RPCDBG_XPRT, "RPC: %5u xprt_cwnd_limited cong = %lu cwnd = %lu\n", task->pid, xprt->cong, xprt->cwnd);
	// The test looks at the load before the charge, so cong may end up above cwnd by less than one
	// request: with cwnd at 1.5 requests and cong at 1, the caller passes and cong becomes 2.
	if (xprt->cong >= xprt->cwnd)
		return false;
	req->cong = 1;
	xprt->cong += RPC_CWNDSCALE;
	return true;
}

rpc_task* xprt_next_sender(rpc_xprt* xprt)
{
	rpc_task* task = rpc_wake_up_next(&xprt->resend);
	if (!task)
		task = rpc_wake_up_next(&xprt->sending);
	return task;
}

// Takes the lock on behalf of the next sleeper. The woken task calls reserve_xprt again, finds
// itself in snd_task and goes on. If the lock is held already there is nothing to do, as its
// holder's release comes back here.
void xprt_lock_write_next(rpc_xprt* xprt)
{
	if (test_and_set_bit(XPRT_LOCKED, &xprt->state))
		return;
	rpc_task* task = xprt_next_sender(xprt);
	if (task)
		xprt_take_lock(xprt, task);
	else
		xprt_clear_locked(xprt);
}

void xprt_lock_write_next_cong(rpc_xprt* xprt)
{
	if (test_and_set_bit(XPRT_LOCKED, &xprt->state))
		return;
	// Room is checked before anyone is woken, since a task woken into a full window would only
	// have to sleep again.
	if (xprt->cong < xprt->cwnd) {
		rpc_task* task = xprt_next_sender(xprt);
		if (task && xprt_get_cong(xprt, task)) {
			xprt_take_lock(xprt, task);
			return;
		}
	}
	xprt_clear_locked(xprt);
}

void xprt_put_cong(rpc_xprt* xprt, rpc_request_slot* req)
{
	if (!req || !req->cong)
		return;
	req->cong = 0;
	xprt->cong -= RPC_CWNDSCALE;
	// Room in the window can admit a sleeper even though nobody has released the write lock, so
	// the queues are tried here too.
	xprt_lock_write_next_cong(xprt);
}

// For callers that do not hold transport_lock. Code already inside it, such as xprt_slot_release,
// must call ops->release_xprt directly or it would deadlock on the spinlock.
void xprt_release_write(rpc_xprt* xprt, rpc_task* task)
{
	bh_spin_guard g(&xprt->transport_lock);
	xprt->ops->release_xprt(xprt, task);
}

// Runs with XPRT_LOCKED set and snd_task null, which is why the release passes a null task: it has
// to match the recorded owner.
void xprt_autoclose(work* w)
{
	rpc_xprt* xprt = container_of(w, &rpc_xprt::close_work);
	xprt->ops->close(xprt);
	// Must precede the release: with XPRT_CLOSE_WAIT still set, xprt_clear_locked would queue this
	// work again instead of freeing the lock.
	clear_bit(XPRT_CLOSE_WAIT, &xprt->state);
	xprt_release_write(xprt, nullptr);
}

void xprt_init_autodisconnect(unsigned long data)
{
	auto* xprt = reinterpret_cast<rpc_xprt*>(data);
	{
		bh_spin_guard g(&xprt->transport_lock);
		// Requests still waiting for replies mean the transport is not idle. A held write lock,
		// tested next, likewise ends the attempt.
		if (!list_empty(&xprt->recv) || xprt->shutdown)
			return;
		if (test_and_set_bit(XPRT_LOCKED, &xprt->state))
			return;
	}
	// A connection being set up is left alone, and the lock just taken is handed back.
	if (test_bit(XPRT_CONNECTING, &xprt->state))
		xprt_release_write(xprt, nullptr);
	else
		queue_work(rpciod_workqueue, &xprt->close_work);
}

void xprt_destroy(rpc_xprt* xprt)
{
	rpc_trace(RPCDBG_XPRT, "RPC:       destroying transport %pt\n", xprt);
	// Set before the timer and the work are cancelled, so that neither the idle handler nor
	// xprt_clear_locked queues another close behind them. ops->destroy comes last because every
	// step before it still uses xprt.
	xprt->shutdown = 1;
	del_timer_sync(&xprt->idle_timer);
	rpc_destroy_wait_queue(&xprt->binding);
	rpc_destroy_wait_queue(&xprt->pending);
	rpc_destroy_wait_queue(&xprt->sending);
	rpc_destroy_wait_queue(&xprt->resend);
	rpc_destroy_wait_queue(&xprt->backlog);
	cancel_work_sync(&xprt->close_work);
	xprt->ops->destroy(xprt);
}

} // namespace

void xprt_timer(rpc_task* task)
{
	if (task->status != -ETIMEDOUT)
		return;
	rpc_request_slot* req = task->slot;
	rpc_xprt* xprt = req->xprt;
	rpc_trace(RPCDBG_XPRT, "RPC: %5u xprt_timer\n", task->pid);
	// Holding transport_lock keeps the test of received and the class's timer action in one piece
	// with respect to other holders of the lock.
	bh_spin_guard g(&xprt->transport_lock);
	if (!req->received) {
		if (xprt->ops->timer)
			xprt->ops->timer(task);
	} else {
		task->status = 0;   // the reply won the race
	}
}

int xprt_register_transport(rpc_xprt_class* cls)
{
	{
		spin_guard g(&xprt_list_lock);
		for (rpc_xprt_class* t : list_items(&xprt_list, &rpc_xprt_class::list))
			if (t->ident == cls->ident)
				return -EEXIST;
		list_add_tail(&cls->list, &xprt_list);
	}
	printk(KERN_INFO "RPC: Registered %s transport module.\n", cls->name);
	return 0;
}

// Membership is established by walking the list, so a class that was never registered, or is
// removed twice, gives -ENOENT and is not unlinked.
int xprt_unregister_transport(rpc_xprt_class* cls)
{
	{
		spin_guard g(&xprt_list_lock);
		bool found = false;
		for (rpc_xprt_class* t : list_items(&xprt_list, &rpc_xprt_class::list))
			if (t == cls)
				found = true;
		if (!found)
			return -ENOENT;
		list_del_init(&cls->list);
	}
	printk(KERN_INFO "RPC: Unregistered %s transport module.\n", cls->name);
	return 0;
}

rpc_xprt* xprt_create_transport(const rpc_xprt_args* args)
{
	rpc_xprt_class* cls = nullptr;
	{
		spin_guard g(&xprt_list_lock);
		for (rpc_xprt_class* t : list_items(&xprt_list, &rpc_xprt_class::list))
			if (t->ident == args->ident)
				cls = t;
	}
	if (!cls) {
		printk(KERN_ERR "RPC: transport (%d) not supported\n", args->ident);
		return ERR_PTR<rpc_xprt>(-EIO);
	}
	// The class's setup must provide the slot table and max_reqs, which are read below, or return
	// an error pointer, which goes to the caller unchanged.
	rpc_xprt* xprt = cls->setup(args);
	if (IS_ERR(xprt)) {
		rpc_trace(RPCDBG_XPRT, "RPC:       xprt_create_transport: failed, %ld\n", PTR_ERR(xprt));
		return xprt;
	}
	atomic_set(&xprt->refcount, 1);
	spin_lock_init(&xprt->transport_lock);
	spin_lock_init(&xprt->reserve_lock);
	INIT_LIST_HEAD(unshared_addr(xprt->free));
	INIT_LIST_HEAD(unshared_addr(xprt->recv));
	INIT_WORK(&xprt->close_work, xprt_autoclose);
	setup_timer(&xprt->idle_timer, xprt_init_autodisconnect, reinterpret_cast<unsigned long>(xprt));
	xprt->last_used = jiffies;
	xprt->cwnd = RPC_INITCWND;
	xprt->bind_index = 0;
	rpc_init_wait_queue(&xprt->binding, "xprt_binding");
	rpc_init_wait_queue(&xprt->pending, "xprt_pending");
	rpc_init_wait_queue(&xprt->sending, "xprt_sending");
	rpc_init_wait_queue(&xprt->resend, "xprt_resend");
	rpc_init_priority_queue(&xprt->backlog, "xprt_backlog");
	// Slot 0 is taken first.
	for (unsigned i = xprt->max_reqs; i-- > 0;)
		list_add(&xprt->slot[i].list, unshared_addr(xprt->free));
	xprt->xid = random32();
	rpc_trace(RPCDBG_XPRT, "RPC:       created transport %pt with %u slots\n", xprt, xprt->max_reqs);
	return xprt;
}

rpc_xprt* xprt_hold(rpc_xprt* xprt)
{
	atomic_inc(&xprt->refcount);
	return xprt;
}

void xprt_drop(rpc_xprt* xprt)
{
	if (atomic_dec_and_test(&xprt->refcount))
		xprt_destroy(xprt);
}

// Gives the task a slot or puts it to sleep on the backlog with -EAGAIN. A task that already has a
// slot keeps it, together with its xid.
void xprt_slot_reserve(rpc_task* task)
{
	rpc_xprt* xprt = task_xprt(task);
	task->status = 0;
	if (task->slot)
		return;
	// Held from the test of the free list until the task is on the backlog. xprt_slot_release adds
	// the slot under the same lock before it wakes the backlog, so a slot freed in between cannot
	// be missed.
	spin_guard g(&xprt->reserve_lock);
	if (!list_empty(&xprt->free)) {
		rpc_request_slot* req = list_first_entry(&xprt->free, &rpc_request_slot::list);
		list_del_init(&req->list);
		task->slot = req;
		req->timeout = task->client->timeout->initval;
		req->task = task;
		req->xprt = xprt;
		req->buffer = nullptr;
		req->release_snd_buf = nullptr;
		req->xid = xprt->xid++;
		xprt_reset_majortimeo(req);
		rpc_trace(RPCDBG_XPRT, "RPC: %5u reserved req %pt xid %08x\n", task->pid, req, req->xid);
		return;
	}
	rpc_trace(RPCDBG_XPRT, "RPC:       waiting for request slot\n");
	task->status = -EAGAIN;
	task->timeout = 0;
	rpc_sleep_on(&xprt->backlog, task, nullptr);
}

void xprt_slot_release(rpc_task* task)
{
	rpc_request_slot* req = task->slot;
	if (!req)
		return;
	rpc_xprt* xprt = req->xprt;
	rpc_metrics_account(task);
	{
		// The write lock and the place on recv are given up before the buffers are freed, so a
		// lookup by xid can no longer find this request once its memory goes.
		bh_spin_guard g(&xprt->transport_lock);
		xprt->ops->release_xprt(xprt, task);
		if (xprt->ops->release_request)
			xprt->ops->release_request(task);
		if (!list_empty(&req->list))
			list_del_init(&req->list);
		xprt->last_used = jiffies;
		// The idle countdown starts over whenever a release leaves no request waiting for a reply.
		if (list_empty(&xprt->recv))
			mod_timer(&xprt->idle_timer, xprt->last_used + xprt->idle_timeout);
	}
	xprt->ops->buf_free(req->buffer);
	task->slot = nullptr;
	if (req->release_snd_buf)
		req->release_snd_buf(req);
	// Clears ntrans, cong, received and the rest for the slot's next user. The list node must be
	// set up again afterwards, because an all-zero node does not count as empty.
	memset(req, 0, sizeof(*req));
	INIT_LIST_HEAD(&req->list);
	rpc_trace(RPCDBG_XPRT, "RPC: %5u release request %pt\n", task->pid, req);
	{
		spin_guard g(&xprt->reserve_lock);
		list_add(&req->list, &xprt->free);
	}
	rpc_wake_up_next(&xprt->backlog);
}

// Returns 1 if the task owns the write lock and 0 if it was put to sleep. The owner may ask again:
// it gets 1 without bytes_sent being reset or ntrans counted anew.
int xprt_reserve_xprt(rpc_task* task)
{
	rpc_xprt* xprt = task_xprt(task);
	if (test_and_set_bit(XPRT_LOCKED, &xprt->state)) {
		if (task == xprt->snd_task)
			return 1;
		xprt_lock_sleep(xprt, task);
		return 0;
	}
	xprt_take_lock(xprt, task);
	return 1;
}

int xprt_reserve_xprt_cong(rpc_task* task)
{
	rpc_xprt* xprt = task_xprt(task);
	if (test_and_set_bit(XPRT_LOCKED, &xprt->state)) {
		if (task == xprt->snd_task)
			return 1;
		xprt_lock_sleep(xprt, task);
		return 0;
	}
	if (xprt_get_cong(xprt, task)) {
		xprt_take_lock(xprt, task);
		return 1;
	}
	// The window is full, so the lock bit taken above is returned before sleeping; otherwise it
	// would stay set with no owner to release it.
	xprt_clear_locked(xprt);
	xprt_lock_sleep(xprt, task);
	return 0;
}

void xprt_release_xprt(rpc_xprt* xprt, rpc_task* task)
{
	// A task that does not own the lock changes nothing, so xprt_slot_release can call this
	// without first checking who holds it.
	if (xprt->snd_task != task)
		return;
	xprt_clear_locked(xprt);
	xprt_lock_write_next(xprt);
}

void xprt_release_xprt_cong(rpc_xprt* xprt, rpc_task* task)
{
	if (xprt->snd_task != task)
		return;
	xprt_clear_locked(xprt);
	xprt_lock_write_next_cong(xprt);
}

void xprt_write_done(rpc_task* task) { xprt_release_write(task_xprt(task), task); }

int xprt_prepare_transmit(rpc_task* task)
{
	rpc_request_slot* req = task->slot;
	rpc_xprt* xprt = req->xprt;
	rpc_trace(RPCDBG_XPRT, "RPC: %5u xprt_prepare_transmit\n", task->pid);
	bh_spin_guard g(&xprt->transport_lock);
	// A reply that is already here makes sending needless, unless part of the request has gone
	// out; then the transmission is carried on.
	if (req->received && !req->bytes_sent)
		return req->received;
	if (!xprt->ops->reserve_xprt(task))
		return -EAGAIN;
	// The write lock stays with the task on this path.
	if (!xprt_connected(xprt))
		return -ENOTCONN;
	return 0;
}

void xprt_transmit(rpc_task* task)
{
	rpc_request_slot* req = task->slot;
	rpc_xprt* xprt = req->xprt;
	rpc_trace(RPCDBG_XPRT, "RPC: %5u xprt_transmit(%u)\n", task->pid, req->snd_buf.len);
	if (!req->received) {
		// An empty node means the request is not yet waiting on recv. A retransmission that is
		// still queued skips this block and keeps its place.
		if (list_empty(&req->list)) {
			{
				bh_spin_guard g(&xprt->transport_lock);
				// The copy is made before the request becomes findable on recv, so a lookup never
				// meets a stale private_buf.
				req->private_buf = req->rcv_buf;
				list_add_tail(&req->list, &xprt->recv);
			}
			// The major timeout counts from the first transmission (and
			// from each major timeout after it): moving it on every
			// retransmission let a server that keeps sending short
			// replies hold a soft call forever.
			if (req->ntrans <= 1)
				xprt_reset_majortimeo(req);
			// Done outside transport_lock: del_timer_sync waits for a running handler, and
			// xprt_init_autodisconnect takes that lock itself.
			del_timer_sync(&xprt->idle_timer);
		}
	} else if (!req->bytes_sent) {
		return;
	}
	// Noted before sending, so that xprt_disconnect_if_same can later be given the connection this
	// request went out on.
	req->connect_cookie = xprt->connect_cookie;
	req->xtime = jiffies;
	int status = xprt->ops->send_request(task);
	if (status != 0) {
		task->status = status;
		if (status == -ECONNREFUSED)
			rpc_sleep_on(&xprt->sending, task, nullptr);
		return;
	}
	rpc_trace(RPCDBG_XPRT, "RPC: %5u xmit complete\n", task->pid);
	bh_spin_guard g(&xprt->transport_lock);
	xprt->ops->set_retrans_timeout(task);
	xprt->stat.sends++;
	// Adds the number of requests in flight, this one included: the 5th send after 3 replies adds
	// 2.
	xprt->stat.req_u += xprt->stat.sends - xprt->stat.recvs;
	xprt->stat.bklog_u += rpc_qlen(&xprt->backlog);
	// Checked under the lock that xprt_disconnect_done holds while it clears the bit and wakes
	// pending. The task therefore either sees the loss here or is asleep in time to be woken.
	if (!xprt_connected(xprt))
		task->status = -ENOTCONN;
	else if (!req->received)
		rpc_sleep_on(&xprt->pending, task, xprt_timer);
}

// The caller must hold transport_lock, under which requests are added to recv.
rpc_request_slot* xprt_lookup_rqst(rpc_xprt* xprt, u32 xid)
{
	for (rpc_request_slot* req : list_items(&xprt->recv, &rpc_request_slot::list))
		if (req->xid == xid)
			return req;
	rpc_trace(RPCDBG_XPRT, "RPC:       xprt_lookup_rqst did not find xid %08x\n", xid);
	xprt->stat.bad_xids++;
	return nullptr;
}

void xprt_complete_rqst(rpc_task* task, int copied)
{
	rpc_request_slot* req = task->slot;
	rpc_xprt* xprt = req->xprt;
	rpc_trace(RPCDBG_XPRT, "RPC: %5u xid %08x complete (%d bytes received)\n", task->pid, req->xid, copied);
	xprt->stat.recvs++;
	task->rtt = static_cast<long>(jiffies - req->xtime);
	list_del_init(&req->list);
	req->private_buf.len = static_cast<u32>(copied);
	// Makes the length in private_buf visible before received, whose non-zero value announces the
	// reply to other processors.
	__sync_synchronize();
	req->received = copied;
	rpc_wake_up_queued_task(&xprt->pending, task);
}

// On a full window of four requests each success adds about a quarter of a request, so a whole
// window of replies adds about one, up to max_reqs. A timeout halves the window but leaves room
// for at least one request. The request's own charge is returned last, against the new size.
void xprt_adjust_cwnd(rpc_task* task, int result)
{
	rpc_request_slot* req = task->slot;
	rpc_xprt* xprt = task_xprt(task);
	unsigned long cwnd = xprt->cwnd;
	if (result >= 0 && cwnd <= xprt->cong) {
		// The window was full: open it by about a request per window.
		cwnd += (RPC_CWNDSCALE * RPC_CWNDSCALE + (cwnd >> 1)) / cwnd;
		unsigned long maxcwnd = static_cast<unsigned long>(xprt->max_reqs) << RPC_CWNDSHIFT;
		if (cwnd > maxcwnd)
			cwnd = maxcwnd;
		xprt_lock_write_next_cong(xprt);
	} else if (result == -ETIMEDOUT) {
		cwnd >>= 1;
		if (cwnd < RPC_CWNDSCALE)
			cwnd = RPC_CWNDSCALE;
	}
	rpc_trace(RPCDBG_XPRT, "RPC:       cong %ld, cwnd was %ld, now %ld\n", static_cast<long>(xprt->cong),
		static_cast<long>(xprt->cwnd), static_cast<long>(cwnd));
	xprt->cwnd = cwnd;
	xprt_put_cong(xprt, req);
}

void xprt_release_rqst_cong(rpc_task* task) { xprt_put_cong(task_xprt(task), task->slot); }

void xprt_update_rtt(rpc_task* task)
{
	rpc_request_slot* req = task->slot;
	rpc_rtt_estimator* rtt = task->client->rtt;
	unsigned timer = task->msg.procedure->timer;
	if (!timer)
		return;
	// Only a request sent once gives a usable sample: after a retransmission the reply might
	// answer either copy.
	if (req->ntrans == 1)
		rpc_update_rtt(rtt, timer, static_cast<long>(jiffies - req->xtime));
	// The class's backoff count rises at once and falls by one step. With a count of 3, a reply
	// after one transmission (n = 0) leaves 2, whereas 12 transmissions (n = 11) set it to the cap
	// of 8.
	int n = req->ntrans - 1;
	int& count = rtt->ntimeouts[timer - 1];
	if (n < count) {
		if (count > 0)
			count--;
	} else {
		count = n > 8 ? 8 : n;
	}
}

void xprt_set_retrans_timeout_def(rpc_task* task) { task->timeout = task->slot->timeout; }

void xprt_set_retrans_timeout_rtt(rpc_task* task)
{
	unsigned timer = task->msg.procedure->timer;
	rpc_rtt_estimator* rtt = task->client->rtt;
	rpc_request_slot* req = task->slot;
	unsigned long max_timeout = task->client->timeout->maxval;
	// The class's backoff and this request's own retries add up: an rto of 300 with a count of 1
	// and 2 retries waits 300 << 3 = 2400, if maxval allows. A shift of 32 or more yields 0 and so
	// becomes maxval.
	unsigned shift = (timer ? static_cast<unsigned>(rpc_ntimeo(rtt, timer)) : 0) + req->retries;
	unsigned long rto = rpc_calc_rto(rtt, timer);
	task->timeout = shift >= 32 ? 0 : rto << shift;
	if (task->timeout > max_timeout || task->timeout == 0)
		task->timeout = max_timeout;
}

int xprt_adjust_timeout(rpc_request_slot* req)
{
	rpc_xprt* xprt = req->xprt;
	const rpc_timeout_policy* to = req->task->client->timeout;
	int status = 0;
	// Before the major deadline only the next wait grows and the caller gets 0. Once it has
	// passed, the series restarts from initval and the caller is told with -ETIMEDOUT.
	if (time_before(jiffies, req->majortimeo)) {
		if (to->exponential)
			req->timeout <<= 1;
		else
			req->timeout += to->increment;
		if (to->maxval && req->timeout >= to->maxval)
			req->timeout = to->maxval;
		req->retries++;
	} else {
		req->timeout = to->initval;
		req->retries = 0;
		xprt_reset_majortimeo(req);
		{
			bh_spin_guard g(&xprt->transport_lock);
			rpc_init_rtt(req->task->client->rtt, to->initval);   // slow start again
		}
		status = -ETIMEDOUT;
	}
	if (req->timeout == 0) {
		printk(KERN_WARNING "xprt_adjust_timeout: rq_timeout = 0!\n");
		req->timeout = 5000;
	}
	return status;
}

void xprt_connect(rpc_task* task)
{
	rpc_xprt* xprt = task_xprt(task);
	rpc_trace(RPCDBG_XPRT, "RPC: %5u xprt_connect xprt %pt %s connected\n", task->pid, xprt,
		xprt_connected(xprt) ? "is" : "is not");
	if (!xprt_bound(xprt)) {
		task->status = -EAGAIN;
		return;
	}
	if (!xprt->ops->reserve_xprt(task))
		return;
	if (xprt_connected(xprt)) {
		xprt_release_write(xprt, task);
		return;
	}
	if (task->slot)
		task->slot->bytes_sent = 0;
	task->timeout = xprt->connect_timeout;
	// The task is queued before connect is started, so a connection that completes at once still
	// finds it on pending.
	rpc_sleep_on(&xprt->pending, task, xprt_connect_status);
	xprt->stat.connect_start = jiffies;
	xprt->ops->connect(task);
}

void xprt_connect_status(rpc_task* task)
{
	rpc_xprt* xprt = task_xprt(task);
	// The first three cases leave the write lock with the task and its status as it was. Any other
	// error releases the lock and is reduced to -EIO.
	switch (task->status) {
	case 0:
		// Connections are counted once, by the class's connect worker that
		// makes them: counted here as well, each connection counted twice
		// (and once more for every other task its wake-up resumed).
		xprt->stat.connect_time += jiffies - xprt->stat.connect_start;
		rpc_trace(RPCDBG_XPRT, "RPC: %5u xprt_connect_status: connection established\n", task->pid);
		return;
	case -ENOTCONN:
		rpc_trace(RPCDBG_XPRT, "RPC: %5u xprt_connect_status: connection broken\n", task->pid);
		return;
	case -ETIMEDOUT:
		rpc_trace(RPCDBG_XPRT, "RPC: %5u xprt_connect_status: connect attempt timed out\n", task->pid);
		return;
	default:
		rpc_trace(RPCDBG_XPRT, "RPC: %5u xprt_connect_status: error %d connecting to server %s\n", task->pid,
			-task->status, task->client->server);
		xprt_release_write(xprt, task);
		task->status = -EIO;
	}
}

void xprt_wait_for_buffer_space(rpc_task* task, rpc_action action)
{
	task->timeout = task->slot->timeout;
	rpc_sleep_on(&task_xprt(task)->pending, task, action);
}

void xprt_write_space(rpc_xprt* xprt)
{
	if (xprt->shutdown)
		return;
	bh_spin_guard g(&xprt->transport_lock);
	// Only the holder of the write lock can be waiting for buffer space, so the other tasks on
	// pending, which await replies, are left asleep.
	if (xprt->snd_task) {
		rpc_trace(RPCDBG_XPRT, "RPC:       write space: waking waiting task on xprt %pt\n", xprt);
		rpc_wake_up_queued_task(&xprt->pending, xprt->snd_task);
	}
}

void xprt_wake_pending_tasks(rpc_xprt* xprt, int status)
{
	if (status < 0)
		rpc_wake_up_status(&xprt->pending, status);
	else
		rpc_wake_up(&xprt->pending);
}

void xprt_disconnect_done(rpc_xprt* xprt)
{
	rpc_trace(RPCDBG_XPRT, "RPC:       disconnected transport %pt\n", xprt);
	bh_spin_guard g(&xprt->transport_lock);
	clear_bit(XPRT_CONNECTED, &xprt->state);
	xprt_wake_pending_tasks(xprt, -ENOTCONN);
}

void xprt_schedule_close(rpc_xprt* xprt)
{
	bh_spin_guard g(&xprt->transport_lock);
	set_bit(XPRT_CLOSE_WAIT, &xprt->state);
	// If the lock is free, it is taken for the close work. If a sender holds it, XPRT_CLOSE_WAIT
	// makes that sender's release queue the work instead.
	if (!test_and_set_bit(XPRT_LOCKED, &xprt->state))
		queue_work(rpciod_workqueue, &xprt->close_work);
	xprt_wake_pending_tasks(xprt, -ENOTCONN);
}

void xprt_disconnect_if_same(rpc_xprt* xprt, u32 cookie)
{
	bh_spin_guard g(&xprt->transport_lock);
	// A different cookie means the transport has moved on from the connection the caller meant,
	// and the present one must not be closed for it.
	if (cookie != xprt->connect_cookie)
		return;
	if (test_bit(XPRT_CLOSING, &xprt->state) || !xprt_connected(xprt))
		return;
	set_bit(XPRT_CLOSE_WAIT, &xprt->state);
	if (!test_and_set_bit(XPRT_LOCKED, &xprt->state))
		queue_work(rpciod_workqueue, &xprt->close_work);
	xprt_wake_pending_tasks(xprt, -ENOTCONN);
}
