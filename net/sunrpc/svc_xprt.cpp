// The RPC server's transport core: the registry of transport classes, the
// hand-off of transports with work to idle threads, a thread's receive and
// send steps, reply-space reservation, deferral and replay of requests
// waiting for a cache upcall, the connection limit and the ageing of idle
// connections.
#include <zuvex/sunrpc/svc.h>
#include <zuvex/sunrpc/cache.h>
#include <zuvex/sunrpc/debug.h>
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/gfp.h>
#include <zuvex/highmem.h>
#include <zuvex/interrupt.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/kthread.h>
#include <zuvex/net/core.h>
#include <zuvex/printk.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

namespace {

// Connections live 6 to 12 minutes without a request.
constexpr unsigned long SVC_AGE_PERIOD = 6 * 60 * HZ;

// Passes transports with work to server threads and takes them back. svc_xprt_enqueue gives a
// transport to an idle thread or queues it on a pool; svc_recv picks it up and reads a request,
// and svc_send or svc_drop returns the reference and the reply space. XPT_BUSY marks a transport
// as owned by a queue or a thread, and svc_xprt_received ends that ownership. Closing sets
// XPT_CLOSE first, and svc_delete_xprt then does its work once, in the owner or in a caller that
// has won the bit.
spinlock_t svc_xprt_class_lock;
// Points at itself, an empty list, so classes can register without prior set-up.
list_head svc_xprt_class_list = { &svc_xprt_class_list, &svc_xprt_class_list };

void xprt_trace(const char* fmt, ...) __printf(1, 2);
void xprt_trace(const char* fmt, ...)
{
	if (!(rpc_debug & RPCDBG_SVCXPRT))
		return;
	va_list ap;
	va_start(ap, fmt);
	vprintk(fmt, ap);
	va_end(ap);
}

void svc_xprt_free(kref* ref)
{
	svc_xprt* xprt = container_of(ref, &svc_xprt::ref);
	// Released before ops->free, after which xprt can no longer be read.
	if (test_bit(XPT_CACHE_AUTH, &xprt->flags) && xprt->auth_cache)
		svcauth_unix_info_release(xprt->auth_cache);
	xprt->ops->free(xprt);
}

// Adds at the head, so the thread that went idle last is the first to get work.
void svc_thread_enqueue(svc_pool* pool, svc_rqst* rqstp) __must_hold(pool->lock) { list_add(&rqstp->idle_link, &pool->idle_threads); }
void svc_thread_dequeue(svc_pool*, svc_rqst* rqstp) { list_del_init(&rqstp->idle_link); }

bool svc_xprt_has_something_to_do(const svc_xprt* xprt)
{
	// One of the four bits is enough; others, such as XPT_OLD or XPT_LISTENER, are state and not
	// work.
	return xprt->flags & ((1ul << XPT_CONN) | (1ul << XPT_CLOSE) | (1ul << XPT_DATA) | (1ul << XPT_DEFERRED));
}

// Under the pool lock: the first transport waiting for a thread.
svc_xprt* svc_xprt_dequeue(svc_pool* pool) __must_hold(pool->lock)
{
	if (list_empty(&pool->waiting))
		return nullptr;
	svc_xprt* xprt = list_first_entry(&pool->waiting, &svc_xprt::ready);
	list_del_init(&xprt->ready);
	// The waiting queue holds no reference. This one belongs to the thread and is dropped in
	// svc_xprt_release.
	svc_xprt_get(xprt);
	xprt_trace("svc: transport %pt dequeued, inuse=%d\n", xprt, atomic_read(&xprt->ref.refcount));
	return xprt;
}

void svc_xprt_release(svc_rqst* rqstp)
{
	svc_xprt* xprt = rqstp->xprt;
	rqstp->xprt->ops->release_rqst(rqstp);
	kfree(rqstp->deferred);
	rqstp->deferred = nullptr;
	// Reply pages past the head page were taken by a reply that moved
	// pages in; none does here, so they stay with the request.
	rqstp->res.page_len = 0;
	rqstp->res.page_base = 0;
	if (rqstp->res.len > rqstp->reserved)
		printk(KERN_ERR "RPC request reserved %d but used %d\n", rqstp->reserved, rqstp->res.len);
	rqstp->res.head.len = 0;
	// With the head length just cleared, this returns all that is left of the reservation and may
	// queue the transport again. It reads rqstp->xprt, so that field is cleared only afterwards.
	svc_reserve(rqstp, 0);
	rqstp->xprt = nullptr;
	svc_xprt_put(xprt);
}

svc_deferred_req* svc_deferred_dequeue(svc_xprt* xprt)
{
	if (!test_bit(XPT_DEFERRED, &xprt->flags))
		return nullptr;
	spin_guard g(&xprt->lock);
	// Cleared before the look and set again whenever a replay is taken, so the bit can be set over
	// an empty list. With two replays queued, two calls return one each and the third finds
	// nothing and leaves the bit clear.
	clear_bit(XPT_DEFERRED, &xprt->flags);
	if (list_empty(&xprt->deferred))
		return nullptr;
	list_head* first = xprt->deferred.next;
	svc_deferred_req* dr = container_of(container_of(first, &cache_deferred_req::recent), &svc_deferred_req::handle);
	list_del_init(first);
	set_bit(XPT_DEFERRED, &xprt->flags);
	return dr;
}

int svc_deferred_recv(svc_rqst* rqstp)
{
	svc_deferred_req* dr = rqstp->deferred;
	rqstp->arg.head.base = dr->args + dr->xprt_hlen / 4;
	rqstp->arg.page_len = 0;
	// argslen counts words and xprt_hlen bytes: 30 words without a transport header give 120
	// bytes, all in the head.
	rqstp->arg.len = dr->argslen * 4 - dr->xprt_hlen;
	rqstp->arg.head.len = rqstp->arg.len;
	rqstp->prot = dr->prot;
	rqstp->addr = dr->addr;
	rqstp->daddr = dr->daddr;
	rqstp->respages = 0;
	return static_cast<int>(dr->argslen * 4 - dr->xprt_hlen);
}

void svc_revisit(cache_deferred_req* dreq, int too_many)
{
	svc_deferred_req* dr = container_of(dreq, &svc_deferred_req::handle);
	svc_xprt* xprt = dr->xprt;
	// No replay takes place: the copy and its transport reference are both given up.
	if (too_many || test_bit(XPT_DEAD, &xprt->flags)) {
		xprt_trace("revisit canceled\n");
		svc_xprt_put(xprt);
		kfree(dr);
		return;
	}
	xprt_trace("revisit queued\n");
	dr->xprt = nullptr;
	{
		spin_guard g(&xprt->lock);
		list_add(&dr->handle.recent, &xprt->deferred);
	}
	set_bit(XPT_DEFERRED, &xprt->flags);
	// The reference from svc_defer is still held here and dropped after the call, so xprt stays
	// valid during it.
	svc_xprt_enqueue(xprt);
	svc_xprt_put(xprt);
}

cache_deferred_req* svc_defer(cache_req* req)
{
	svc_rqst* rqstp = container_of(req, &svc_rqst::chandle);
	if (rqstp->arg.page_len)
		return nullptr;   // only single-page requests are deferred
	svc_deferred_req* dr;
	// A request that is itself a replay passes its copy on instead of making another; the cleared
	// field keeps svc_xprt_release from freeing it.
	if (rqstp->deferred) {
		dr = rqstp->deferred;
		rqstp->deferred = nullptr;
	} else {
		// The transport header precedes the argument head in its page.
		unsigned skip = rqstp->arg.len - rqstp->arg.head.len;
		size_t size = sizeof(svc_deferred_req) + rqstp->arg.len;
		dr = static_cast<svc_deferred_req*>(kmalloc(size, GFP_KERNEL));
		if (!dr)
			return nullptr;
		dr->prot = rqstp->prot;
		dr->addr = rqstp->addr;
		dr->daddr = rqstp->daddr;
		dr->argslen = rqstp->arg.len / 4;
		dr->xprt_hlen = 0;
		// Steps back over the part already cut from the head. With arg.len 120 and head.len 80,
		// skip is 40, so 30 words are copied from 40 bytes before the head.
		memcpy(dr->args, static_cast<u8*>(rqstp->arg.head.base) - skip, dr->argslen * 4);
	}
	// Keeps the transport alive while the request is parked; svc_revisit gives it back.
	svc_xprt_get(rqstp->xprt);
	dr->xprt = rqstp->xprt;
	dr->handle.owner = rqstp->server;
	dr->handle.revisit = svc_revisit;
	return &dr->handle;
}

} // namespace

int svc_reg_xprt_class(svc_xprt_class* xcl)
{
	xprt_trace("svc: Adding svc transport class '%s'\n", xcl->name);
	list_init(&xcl->list);
	// One hold covers the search and the insertion, so two classes with the same name cannot both
	// get in.
	spin_guard g(&svc_xprt_class_lock);
	for (svc_xprt_class* cl : list_items(&svc_xprt_class_list, &svc_xprt_class::list))
		if (!strcmp(xcl->name, cl->name))
			return -EEXIST;
	list_add_tail(&xcl->list, &svc_xprt_class_list);
	return 0;
}

void svc_unreg_xprt_class(svc_xprt_class* xcl)
{
	xprt_trace("svc: Removing svc transport class '%s'\n", xcl->name);
	spin_guard g(&svc_xprt_class_lock);
	list_del_init(&xcl->list);
}

int svc_print_xprts(char* buf, int maxlen)
{
	int len = 0;
	buf[0] = 0;
	spin_guard g(&svc_xprt_class_lock);
	for (svc_xprt_class* xcl : list_items(&svc_xprt_class_list, &svc_xprt_class::list)) {
		char tmp[80];
		int slen = snprintf(tmp, sizeof(tmp), "%s %d\n", xcl->name, static_cast<int>(xcl->max_payload));
		// Stops at the first line that does not fit. The terminator comes on top of maxlen, so buf
		// needs maxlen + 1 bytes.
		if (len + slen > maxlen)
			break;
		len += slen;
		strlcat(buf, tmp, static_cast<size_t>(maxlen) + 1);
	}
	return len;
}

void svc_xprt_init(svc_xprt_class* xcl, svc_xprt* xprt, svc_server* serv)
{
	memset(xprt, 0, sizeof(*xprt));
	xprt->xcl = xcl;
	xprt->ops = xcl->ops;
	// This first reference is the one svc_delete_xprt drops.
	kref_init(&xprt->ref);
	xprt->server = serv;
	list_init(unshared_addr(xprt->list));
	list_init(&xprt->ready);
	list_init(unshared_addr(xprt->deferred));
	mutex_init(&xprt->send_mutex);
	// Starts out owned, so svc_xprt_enqueue turns it away until the creator has listed it and
	// calls svc_xprt_received. The memset above clears the flags, so this has to follow it.
	set_bit(XPT_BUSY, &xprt->flags);
}

void svc_xprt_get(svc_xprt* xprt) { kref_get(&xprt->ref); }
void svc_xprt_put(svc_xprt* xprt) { kref_put(&xprt->ref, svc_xprt_free); }

int svc_create_xprt(svc_server* serv, const char* name, u16 port, int flags)
{
	if (serv->family != AF_INET)
		return -EAFNOSUPPORT;
	sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_ANY);
	sin.sin_port = htons(port);
	svc_xprt_class* found = nullptr;
	{
		spin_guard g(&svc_xprt_class_lock);
		for (svc_xprt_class* xcl : list_items(&svc_xprt_class_list, &svc_xprt_class::list))
			if (!strcmp(name, xcl->name)) {
				found = xcl;
				break;
			}
	}
	if (!found) {
		xprt_trace("svc: transport %s not found\n", name);
		return -ENOENT;
	}
	svc_xprt* newxprt = found->ops->create(serv, reinterpret_cast<sockaddr*>(&sin), sizeof(sin), flags);
	if (IS_ERR(newxprt))
		return static_cast<int>(PTR_ERR(newxprt));
	clear_bit(XPT_TEMP, &newxprt->flags);
	{
		bh_spin_guard g(&serv->lock);
		list_add(unshared_addr(newxprt->list), &serv->permsocks);   // the new transport's first listing
	}
	svc_xprt_received(newxprt);
	// Read from the transport and not from the argument, so a caller that passed 0 learns the port
	// in use. Failures are negative.
	return ntohs(newxprt->local.sin.sin_port);
}

void svc_xprt_copy_addrs(svc_rqst* rqstp, svc_xprt* xprt)
{
	rqstp->addr = xprt->remote;
	rqstp->daddr = xprt->local.sin.sin_addr.s_addr;
}

const char* svc_print_addr(const svc_rqst* rqstp, char* buf, size_t len)
{
	const sockaddr_in* sin = &rqstp->addr.sin;
	if (sin->sin_family == AF_INET)
		snprintf(buf, len, "%pI4, port=%u", &sin->sin_addr.s_addr, ntohs(sin->sin_port));
	else
		snprintf(buf, len, "unknown address type: %d", sin->sin_family);
	return buf;
}

void svc_xprt_enqueue(svc_xprt* xprt)
{
	if (!svc_xprt_has_something_to_do(xprt))
		return;
	svc_pool* pool = svc_pool_for_cpu(xprt->server, smp_processor_id());
	bh_spin_guard g(&pool->lock);
	if (!list_empty(&pool->idle_threads) && !list_empty(&pool->waiting))
		printk(KERN_ERR "svc_xprt_enqueue: threads and transports both waiting??\n");
	if (test_bit(XPT_DEAD, &xprt->flags)) {
		xprt_trace("svc: transport %pt is dead, not enqueued\n", xprt);
		return;
	}
	// Whoever sets the bit owns the transport. Others can just leave, because svc_xprt_received
	// calls this function again and looks at the flags anew.
	if (test_and_set_bit(XPT_BUSY, &xprt->flags)) {
		xprt_trace("svc: transport %pt busy, not enqueued\n", xprt);
		return;
	}
	BUG_ON(xprt->pool != nullptr);
	xprt->pool = pool;
	// Connecting and closing need no reply space, other work does. Without space the ownership is
	// given up until a later call, such as the one svc_reserve makes when space comes back.
	if (!test_bit(XPT_CONN, &xprt->flags) && !test_bit(XPT_CLOSE, &xprt->flags) && !xprt->ops->has_wspace(xprt)) {
		xprt->pool = nullptr;
		clear_bit(XPT_BUSY, &xprt->flags);
		xprt_trace("svc: no write space, transport %pt  not enqueued\n", xprt);
		return;
	}
	if (!list_empty(&pool->idle_threads)) {
		svc_rqst* rqstp = list_first_entry(&pool->idle_threads, &svc_rqst::idle_link);
		svc_thread_dequeue(pool, rqstp);
		if (rqstp->xprt)
			printk(KERN_ERR "svc_xprt_enqueue: server %pt, rq_xprt=%pt!\n", rqstp,
				rqstp->xprt);
		// Written under the pool lock; svc_recv reads it under the same lock to tell a hand-over
		// from a time-out.
		rqstp->xprt = xprt;
		svc_xprt_get(xprt);
		// The size of the reply is not known yet, so room for the largest message is taken and
		// svc_reserve trims it later.
		rqstp->reserved = xprt->server->max_mesg;
		atomic_add(static_cast<int>(rqstp->reserved), &xprt->reserved);
		BUG_ON(xprt->pool != pool);
		wake_up(&rqstp->wait);
		xprt_trace("svc: transport %pt served by daemon %pt\n", xprt, rqstp);
	} else {
		xprt_trace("svc: transport %pt put into queue\n", xprt);
		// Added at the tail and taken from the head, so transports are served in order of arrival.
		list_add_tail(&xprt->ready, &pool->waiting);
		BUG_ON(xprt->pool != pool);
	}
}

void svc_xprt_received(svc_xprt* xprt)
{
	BUG_ON(!test_bit(XPT_BUSY, &xprt->flags));
	// Must be null before XPT_BUSY is cleared: a new owner may step in at once, and
	// svxc_xprt_enqueue stops on a pool that is still set.
	xprt->pool = nullptr;
	clear_bit(XPT_BUSY, &xprt->flags);
	// Picks up work that was flagged while the transport was busy and whose enqueue was turned
	// away.
	svc_xprt_enqueue(xprt);
}

void svc_reserve(svc_rqst* rqstp, int space)
{
	space += static_cast<int>(rqstp->res.head.len);
	// Only shrinks. With 8192 reserved, 100 bytes in the head and a space of 400, the reservation
	// becomes 500 and 7692 bytes go back; a larger demand changes nothing.
	if (space < static_cast<int>(rqstp->reserved)) {
		svc_xprt* xprt = rqstp->xprt;
		atomic_sub(static_cast<int>(rqstp->reserved) - space, &xprt->reserved);
		rqstp->reserved = static_cast<unsigned>(space);
		svc_xprt_enqueue(xprt);
	}
}

void svc_wake_up(svc_server* serv)
{
	for (unsigned i = 0; i < serv->nrpools; i++) {
		svc_pool* pool = &serv->pools[i];
		bh_spin_guard g(&pool->lock);
		if (!list_empty(&pool->idle_threads)) {
			svc_rqst* rqstp = list_first_entry(&pool->idle_threads, &svc_rqst::idle_link);
			xprt_trace("svc: daemon %pt woken up.\n", rqstp);
			// The thread stays on the idle list. Unless a transport reaches it meanwhile, its
			// svc_recv takes it off and returns without work.
			wake_up(&rqstp->wait);
		}
	}
}

void svc_check_conn_limits(svc_server* serv)
{
	// Without a set maximum, an nrthreads of 8 allows (8 + 3) * 20 = 220 connections.
	unsigned limit = serv->maxconn ? serv->maxconn : (serv->nrthreads + 3) * 20;
	if (unguarded_read(serv->tmpcnt) <= static_cast<int>(limit))
		return;
	svc_xprt* xprt = nullptr;
	{
		bh_spin_guard g(&serv->lock);
		if (!list_empty(&serv->tempsocks)) {
			if (net_ratelimit())
				printk(KERN_NOTICE "%s: too many open  connections, consider increasing %s\n", serv->name,
					serv->maxconn ? "the max number of connections." : "the number of threads.");
			// The oldest connection is at the tail of the list.
			xprt = container_of(serv->tempsocks.prev, &svc_xprt::list);
			// Only marked, since a thread may be using it; the close happens when a thread next
			// receives it. The reference keeps it valid once serv->lock is dropped.
			set_bit(XPT_CLOSE, &xprt->flags);
			svc_xprt_get(xprt);
		}
	}
	if (xprt) {
		svc_xprt_enqueue(xprt);
		svc_xprt_put(xprt);
	}
}

int svc_recv(svc_rqst* rqstp, long timeout)
{
	svc_server* serv = rqstp->server;
	svc_pool* pool = rqstp->pool;
	svc_xprt* xprt;
	int len = 0;
	xprt_trace("svc: server %pt waiting for data (to = %ld)\n", rqstp, timeout);
	if (rqstp->xprt)
		printk(KERN_ERR "svc_recv: service %pt, transport not NULL!\n", rqstp);
	if (waitqueue_active(&rqstp->wait))
		printk(KERN_ERR "svc_recv: service %pt, wait queue active!\n", rqstp);

	unsigned pages = (serv->max_mesg + RPCSVC_PAGE_SIZE) / RPCSVC_PAGE_SIZE;
	// Stricter than in svc_prepare_thread, because the entry after the last page must hold the
	// null written below.
	BUG_ON(pages >= RPCSVC_MAXPAGES);
	for (unsigned i = 0; i < pages; i++)
		while (!rqstp->pages[i]) {
			page* p = alloc_page(GFP_KERNEL);
			if (!p) {
				// Set before the signal test, so a signal arriving in between still ends the
				// sleep. Afterwards the null p is stored and the loop tries again.
				set_current_state(TASK_INTERRUPTIBLE);
				if (signal_pending(current) || kthread_should_stop()) {
					set_current_state(TASK_RUNNING);
					return -EINTR;
				}
				schedule_timeout(msecs_to_jiffies(500));
			}
			rqstp->pages[i] = p;
		}
	rqstp->pages[pages] = nullptr;

	xdr_buf* arg = &rqstp->arg;
	arg->head.base = page_address(rqstp->pages[0]);
	arg->head.len = RPCSVC_PAGE_SIZE;
	arg->pages = rqstp->pages + 1;
	arg->page_base = 0;
	// One page stays out of the request so that a reply has room. A two-page max_mesg gives three
	// pages: one for the head, one counted here and one left over.
	arg->page_len = (pages - 2) * RPCSVC_PAGE_SIZE;
	arg->len = (pages - 1) * RPCSVC_PAGE_SIZE;
	arg->tail = { nullptr, 0 };

	cond_resched();
	if (signal_pending(current) || kthread_should_stop())
		return -EINTR;

	wait_queue wait;
	init_waitqueue_entry(&wait, current);
	{
		bh_spin_guard g(&pool->lock);
		// choose_victim sets the mark under this lock, so it is either seen here or set once the
		// thread is on its wait queue, where the wake reaches it.
		if (rqstp->stopping)
			return -EINTR;
		xprt = svc_xprt_dequeue(pool);
		if (xprt) {
			rqstp->xprt = xprt;
			rqstp->reserved = serv->max_mesg;
			atomic_add(static_cast<int>(rqstp->reserved), &xprt->reserved);
		} else {
			// On the wait queue before the pool lock goes: the softirqs
			// run when it does, and a transport handed over then must
			// find this thread to wake.
			set_current_state(TASK_INTERRUPTIBLE);
			svc_thread_enqueue(pool, rqstp);
			add_wait_queue(&rqstp->wait, &wait);
		}
	}
	if (!xprt) {
		schedule_timeout(timeout);
		remove_wait_queue(&rqstp->wait, &wait);
		bh_spin_guard g(&pool->lock);
		// A transport may arrive just as the time runs out, so this field decides and not the time
		// left.
		xprt = rqstp->xprt;
		if (!xprt) {
			// Still on the idle list; if it stayed there, a transport could be handed to a thread
			// that is not waiting.
			svc_thread_dequeue(pool, rqstp);
			xprt_trace("svc: server %pt, no data yet\n", rqstp);
			return signal_pending(current) || kthread_should_stop() || rqstp->stopping ? -EINTR : -EAGAIN;
		}
	}

	if (test_bit(XPT_CLOSE, &xprt->flags)) {
		xprt_trace("svc_recv: found XPT_CLOSE\n");
		// XPT_BUSY stays set, so the dead transport is not queued again. len remains 0, and the
		// release below drops the thread's reference.
		svc_delete_xprt(xprt);
	} else if (test_bit(XPT_LISTENER, &xprt->flags)) {
		// A listener yields no request: len stays 0, and the caller gets -EAGAIN once the
		// connection is listed.
		svc_xprt* newxpt = xprt->ops->accept(xprt);
		if (newxpt) {
			svc_check_conn_limits(serv);
			{
				bh_spin_guard g(&serv->lock);
				set_bit(XPT_TEMP, &newxpt->flags);
				list_add(unshared_addr(newxpt->list), &serv->tempsocks);   // the accepted one's first listing
				serv->tmpcnt++;
				// The first temporary connection starts the timer; from then on svc_age_temp_xprts
				// arms it again itself.
				if (!serv->temptimer.function) {
					setup_timer(&serv->temptimer, svc_age_temp_xprts, reinterpret_cast<unsigned long>(serv));
					mod_timer(&serv->temptimer, jiffies + SVC_AGE_PERIOD);
				}
			}
			svc_xprt_received(newxpt);
		}
		svc_xprt_received(xprt);
	} else {
		xprt_trace("svc: server %pt, pool %u, transport %pt, inuse=%d\n", rqstp, pool->id,
			xprt, atomic_read(&xprt->ref.refcount));
		rqstp->deferred = svc_deferred_dequeue(xprt);
		if (rqstp->deferred) {
			// The replay is a copy of its own, so the transport is given up for other threads
			// before the request is handled.
			svc_xprt_received(xprt);
			len = svc_deferred_recv(rqstp);
		} else {
			len = xprt->ops->recvfrom(rqstp);
		}
		xprt_trace("svc: got len=%d\n", len);
	}

	if (len == 0 || len == -EAGAIN) {
		rqstp->res.len = 0;
		svc_xprt_release(rqstp);
		return -EAGAIN;
	}
	// A received request resets the age, so the next ageing sweep only marks the connection again.
	clear_bit(XPT_OLD, &xprt->flags);
	// Derived from the source port alone: 1023 sets it, 1024 does not.
	rqstp->secure = ntohs(rqstp->addr.sin.sin_port) < 1024;
	rqstp->chandle.defer = svc_defer;
	if (serv->stats)
		serv->stats->netcnt++;
	return len;
}

void svc_drop(svc_rqst* rqstp)
{
	xprt_trace("svc: xprt %pt dropped request\n", rqstp->xprt);
	svc_xprt_release(rqstp);
}

int svc_send(svc_rqst* rqstp)
{
	svc_xprt* xprt = rqstp->xprt;
	if (!xprt)
		return -EFAULT;
	// svc_xprt_release calls this operation again, so a transport's version of it must accept a
	// second call.
	xprt->ops->release_rqst(rqstp);
	xdr_buf* xb = &rqstp->res;
	xb->len = xb->head.len + xb->page_len + xb->tail.len;
	int len;
	{
		// Keeps replies of several threads on one transport apart. XPT_DEAD is tested inside, as
		// the transport may have died while this thread waited for the mutex.
		mutex_guard g(&xprt->send_mutex);
		if (test_bit(XPT_DEAD, &xprt->flags))
			len = -ENOTCONN;
		else
			len = xprt->ops->sendto(rqstp);
	}
	svc_xprt_release(rqstp);
	// A lost connection or a full transport costs only this reply and is not reported to the
	// caller as an error.
	if (len == -ECONNREFUSED || len == -ENOTCONN || len == -EAGAIN)
		len = 0;
	return len;
}

void svc_age_temp_xprts(unsigned long data)
{
	auto* serv = reinterpret_cast<svc_server*>(data);
	list_head to_be_aged;
	list_init(&to_be_aged);
	xprt_trace("svc_age_temp_xprts\n");
	{
		bh_spin_guard g(&serv->lock);
		list_head* le = serv->tempsocks.next;
		while (le != &serv->tempsocks) {
			list_head* next = le->next;
			svc_xprt* xprt = container_of(le, &svc_xprt::list);
			// The first sweep marks, and a later one acts only if the mark is still there.
			if (!test_and_set_bit(XPT_OLD, &xprt->flags)) {
				le = next;
				continue;
			}
			// In use: it stays listed with its mark and is looked at again in the next sweep.
			if (atomic_read(&xprt->ref.refcount) > 1 || test_bit(XPT_BUSY, &xprt->flags)) {
				le = next;
				continue;
			}
			svc_xprt_get(xprt);
			list_move(le, &to_be_aged);
			set_bit(XPT_CLOSE, &xprt->flags);
			// The entry now sits on the local list, and this bit tells svc_delete_xprt not to
			// unlink it. The count in tmpcnt is still lowered there.
			set_bit(XPT_DETACHED, &xprt->flags);
			le = next;
		}
	}
	while (!list_empty(&to_be_aged)) {
		list_head* le = to_be_aged.next;
		list_del_init(le);
		svc_xprt* xprt = container_of(le, &svc_xprt::list);
		xprt_trace("queuing xprt %pt for closing\n", xprt);
		// Done after serv->lock is released, so the pool lock is not taken inside it.
		svc_xprt_enqueue(xprt);
		svc_xprt_put(xprt);
	}
	mod_timer(&serv->temptimer, jiffies + SVC_AGE_PERIOD);
}

void svc_delete_xprt(svc_xprt* xprt)
{
	// Only the first caller tears the transport down, so its first reference and its place in
	// tmpcnt are given up once.
	if (test_and_set_bit(XPT_DEAD, &xprt->flags))
		return;
	xprt_trace("svc: svc_delete_xprt(%pt)\n", xprt);
	xprt->ops->detach(xprt);
	{
		bh_spin_guard g(&xprt->server->lock);
		if (!test_and_set_bit(XPT_DETACHED, &xprt->flags))
			list_del_init(&xprt->list);
		if (test_bit(XPT_TEMP, &xprt->flags))
			xprt->server->tmpcnt--;
	}
	for (;;) {
		svc_deferred_req* dr = svc_deferred_dequeue(xprt);
		if (!dr)
			break;
		// A queued replay gave its transport reference back when it was
		// queued (svc_revisit): dropping one here as well would free the
		// transport under its other users.
		kfree(dr);
	}
	// Drops the reference made by svc_xprt_init. A caller that uses xprt afterwards needs one of
	// its own, as svc_close_xprt takes.
	svc_xprt_put(xprt);
}

void svc_close_xprt(svc_xprt* xprt)
{
	// Set before the attempt to take ownership, so an owner that is just finishing finds it in
	// svc_xprt_received.
	set_bit(XPT_CLOSE, &xprt->flags);
	if (test_and_set_bit(XPT_BUSY, &xprt->flags))
		return;   // the owner deletes it
	svc_xprt_get(xprt);
	svc_delete_xprt(xprt);
	clear_bit(XPT_BUSY, &xprt->flags);
	svc_xprt_put(xprt);
}

void svc_close_all(list_head* xprt_list)
{
	list_head* le = xprt_list->next;
	while (le != xprt_list) {
		// Read before the close, which unlinks the entry and may free it.
		list_head* next = le->next;
		svc_xprt* xprt = container_of(le, &svc_xprt::list);
		set_bit(XPT_CLOSE, &xprt->flags);
		if (test_bit(XPT_BUSY, &xprt->flags)) {
			// No thread is left to serve it.
			svc_pool* pool = xprt->pool;
			// A set pool means the transport may be on that pool's waiting list; it must come off,
			// or the list would point at a deleted transport.
			if (pool) {
				bh_spin_guard g(&pool->lock);
				list_del_init(&xprt->ready);
			}
			xprt->pool = nullptr;
			clear_bit(XPT_BUSY, &xprt->flags);
		}
		// With XPT_BUSY cleared above, the deletion happens here and is not left to an owner.
		svc_close_xprt(xprt);
		le = next;
	}
}

svc_xprt* svc_find_xprt(svc_server* serv, const char* name, int family, int port)
{
	if (!serv || !name)
		return nullptr;
	bh_spin_guard g(&serv->lock);
	for (svc_xprt* xprt : list_items(&serv->permsocks, &svc_xprt::list)) {
		if (strcmp(xprt->xcl->name, name))
			continue;
		// A family or port of 0 matches anything: "tcp" with 0 and 0 finds the first listed tcp
		// transport.
		if (family && family != xprt->local.sin.sin_family)
			continue;
		if (port && port != ntohs(xprt->local.sin.sin_port))
			continue;
		// Taken under the list lock, so the transport cannot go away before the caller has it. The
		// caller drops it with svc_xprt_put.
		svc_xprt_get(xprt);
		return xprt;
	}
	return nullptr;
}

int svc_xprt_names(svc_server* serv, char* buf, int buflen)
{
	int totlen = 0;
	if (!serv)
		return 0;
	bh_spin_guard g(&serv->lock);
	for (svc_xprt* xprt : list_items(&serv->permsocks, &svc_xprt::list)) {
		char tmpstr[80];
		int len = snprintf(tmpstr, sizeof(tmpstr), "%s %d\n", xprt->xcl->name, ntohs(xprt->local.sin.sin_port));
		// Also covers a line longer than tmpstr, for which snprintf returns the full length. The
		// replacement is 14 characters long.
		if (len >= 64) {
			strlcpy(tmpstr, "name-too-long\n", sizeof(tmpstr));
			len = 14;
		}
		// A buflen of 0 asks only for the total length. Otherwise room for the terminator must
		// remain: two 9-byte lines use 18 of 20 bytes, and a third would reach 27 and is left out.
		if (buflen && totlen + len >= buflen)
			break;
		if (buflen)
			memcpy(buf + totlen, tmpstr, static_cast<size_t>(len) + 1);
		totlen += len;
	}
	return totlen;
}
