// The RPC server core: servers with their pools and threads, registration
// with the local port mapper, and the checking and dispatch of one call
// with every reply status the server produces.
#include <zuvex/sunrpc/svc.h>
#include <zuvex/sunrpc/auth.h>
#include <zuvex/sunrpc/debug.h>
#include <zuvex/sunrpc/rpcb.h>
#include <zuvex/sunrpc/cache.h>
#include <zuvex/err.h>
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/interrupt.h>
#include <zuvex/gfp.h>
#include <zuvex/highmem.h>
#include <zuvex/kernel.h>
#include <zuvex/kthread.h>
#include <zuvex/moduleparam.h>
#include <zuvex/net/core.h>
#include <zuvex/printk.h>
#include <zuvex/sched.h>
#include <zuvex/seq_file.h>
#include <zuvex/signal.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/user_account.h>

#undef MODULE_PARAM_PREFIX
// Builds RPC servers, runs their thread counts and answers calls. Creation leaves one count in
// nrthreads for the creator; svc_set_num_threads adds or stops threads, and each thread's exit,
// like the creator's svc_destroy, gives one count back until the last one tears the server down. A
// received request goes through svc_process, which parses the header, authenticates, finds the
// procedure, runs it and ends in svc_send or svc_drop. Pooled servers share one counted pool map,
// whose mode cannot be set while any of them holds it.
#define MODULE_PARAM_PREFIX "sunrpc."

namespace {

// The pool map of pooled servers.
struct svc_pool_map {
	// Pooled servers holding the map; svc_pool_mode_set refuses a change unless this is 0.
	int count;
	int mode;
	unsigned npools;
	// Both tables exist only in the percpu and pernode modes and are null otherwise.
	unsigned* pool_to;
	unsigned* to_pool;
};

// The wait list points at itself, which is an empty list, so the mutex works before any set-up
// code has run.
mutex svc_pool_map_mutex = { { 1 }, {}, { &svc_pool_map_mutex.wait_list, &svc_pool_map_mutex.wait_list } };
svc_pool_map pool_map = { 0, SVC_POOL_GLOBAL, 0, nullptr, nullptr };

struct pool_mode_name {
	const char* name;
	int mode;
};
constexpr pool_mode_name pool_mode_names[] = {
	{ "auto", SVC_POOL_AUTO }, { "global", SVC_POOL_GLOBAL }, { "percpu", SVC_POOL_PERCPU },
	{ "pernode", SVC_POOL_PERNODE },
};

// One processor, one node: either table maps entry 0 to pool 0.
unsigned svc_pool_map_alloc_tables(svc_pool_map* m)
{
	m->to_pool = kzalloc_array<unsigned>(1, GFP_KERNEL);
	m->pool_to = kzalloc_array<unsigned>(1, GFP_KERNEL);
	if (!m->to_pool || !m->pool_to) {
		// One of the two may have succeeded, and kfree accepts null, so both are passed. The
		// result 0 makes svc_pool_map_get fall back to the global mode.
		kfree(m->to_pool);
		kfree(m->pool_to);
		m->to_pool = m->pool_to = nullptr;
		return 0;
	}
	return 1;
}

void svc_dsp_trace(const char* fmt, ...) __printf(1, 2);
void svc_dsp_trace(const char* fmt, ...)
{
	if (!(rpc_debug & RPCDBG_SVCDSP))
		return;
	va_list ap;
	va_start(ap, fmt);
	vprintk(fmt, ap);
	va_end(ap);
}

void svc_release_all_pages(svc_rqst* rqstp)
{
	for (page*& pg : rqstp->pages)
		if (pg) {
			__free_page(pg);
			pg = nullptr;
		}
}

// Shared by both constructors. It returns a server without threads or sockets, or null with
// nothing left allocated.
svc_server* __svc_create(svc_program* prog, unsigned bufsize, unsigned npools, u16 family,
	void (*shutdown)(svc_server*))
{
	auto* serv = kzalloc_obj<svc_server>(GFP_KERNEL);
	if (!serv)
		return nullptr;
	serv->family = family;
	serv->name = prog->name;
	serv->program = prog;
	// The creator counts as one thread. That keeps a failed thread set-up from destroying the
	// server, and svc_set_num_threads subtracts it again.
	serv->nrthreads = 1;
	serv->stats = prog->stats;
	if (bufsize > RPCSVC_MAXPAYLOAD)
		bufsize = RPCSVC_MAXPAYLOAD;
	serv->max_payload = bufsize ? bufsize : RPCSVC_PAGE_SIZE;
	// Payload plus one page, rounded up to whole pages: a payload of exactly one page gives two
	// pages, one byte more gives three. svc_prepare_thread and svc_recv derive their page counts
	// from this.
	serv->max_mesg = (serv->max_payload + RPCSVC_PAGE_SIZE + RPCSVC_PAGE_SIZE - 1) & ~(RPCSVC_PAGE_SIZE - 1);
	serv->shutdown = shutdown;
	serv->xdrsize = 0;
	for (svc_program* p = prog; p; p = p->next) {
		// The bounds start at opposite ends and present versions move them. With four slots of
		// which only 2 and 3 are filled, lovers goes from 3 to 2 and hivers from 0 to 3.
		// svc_process sends the pair on a version mismatch.
		p->lovers = p->nvers ? p->nvers - 1 : 0;
		p->hivers = 0;
		for (unsigned v = 0; v < p->nvers; v++) {
			if (!p->vers[v])
				continue;
			if (p->hivers < v)
				p->hivers = v;
			if (p->lovers > v)
				p->lovers = v;
			// The largest size over all programs and versions, because a thread has a single
			// argument buffer and a single result buffer for all of them.
			if (serv->xdrsize < p->vers[v]->xdrsize)
				serv->xdrsize = p->vers[v]->xdrsize;
		}
	}
	list_init(unshared_addr(serv->permsocks));
	list_init(unshared_addr(serv->tempsocks));
	init_timer(&serv->temptimer);
	serv->nrpools = npools;
	serv->pools = kzalloc_array<svc_pool>(npools, GFP_KERNEL);
	if (!serv->pools) {
		kfree(serv);
		return nullptr;
	}
	for (unsigned i = 0; i < npools; i++) {
		svc_pool* pool = &serv->pools[i];
		pool->id = i;
		list_init(unshared_addr(pool->idle_threads));
		list_init(unshared_addr(pool->waiting));
		list_init(unshared_addr(pool->all_threads));
	}
	// Removes mappings still known to the port mapper for these programs before any new socket
	// registers.
	svc_unregister(serv);
	return serv;
}

// Transports are told to size their buffers again for a new thread count.
void svc_mark_bufs(svc_server* serv) { svc_sock_update_bufs(serv); }

svc_pool* choose_pool(svc_server* serv, svc_pool* pool, unsigned* state)
{
	if (pool)
		return pool;
	// Round robin: with four pools a state of 5 picks pool 1 and leaves 6.
	return &serv->pools[(*state)++ % serv->nrpools];
}

task_ref choose_victim(svc_server* serv, svc_pool* pool, unsigned* state)
{
	if (!pool) {
		for (unsigned i = 0; i < serv->nrpools; i++) {
			// Steps back from where choose_pool stopped, so the pool that got the newest thread is
			// tried first: with four pools a state of 6 becomes 5, which is pool 1.
			pool = &serv->pools[--(*state) % serv->nrpools];
			// This look without the lock only picks a candidate; the list is tested again under
			// the pool lock.
			if (!unguarded_read(list_empty(&pool->all_threads)))
				break;
		}
		if (unguarded_read(list_empty(&pool->all_threads)))
			return nullptr;
	} else if (unguarded_read(list_empty(&pool->all_threads))) {
		return nullptr;
	}
	// Socket callbacks take the pool lock from soft interrupts: they stay
	// off while a thread holds it.
	bh_guard bh;
	spin_guard g(&pool->lock);
	if (list_empty(&pool->all_threads))
		return nullptr;
	svc_rqst* rqstp = list_first_entry(&pool->all_threads, &svc_rqst::all_link);
	// Unlinked at once so that the next round picks another thread; svc_exit_thread therefore
	// tests the link before removing it.
	list_del_init(&rqstp->all_link);
	// A thread that has not allowed the stop signal yet would lose it: the
	// mark stops it at its next receive, and the wake ends an idle wait.
	rqstp->stopping = true;
	wake_up(&rqstp->wait);
	// The thread may exit as soon as the lock is dropped, before the caller has sent its signal.
	// This reference keeps the task valid until then.
	get_task_struct(rqstp->task);
	return task_ref::adopt(rqstp->task);
}

} // namespace

unsigned svc_pool_map_get()
{
	mutex_guard g(&svc_pool_map_mutex);
	svc_pool_map* m = &pool_map;
	// Only the first holder settles the mode and allocates tables; later ones take the size it
	// found.
	if (m->count++)
		return m->npools;
	if (m->mode == SVC_POOL_AUTO)
		m->mode = SVC_POOL_GLOBAL;   // one processor: never more than two
	unsigned npools = 0;
	if (m->mode == SVC_POOL_PERCPU || m->mode == SVC_POOL_PERNODE)
		npools = svc_pool_map_alloc_tables(m);
	// Reached with 0 in global mode and after a failed allocation. The result is thus at least 1,
	// which the modulo in svc_pool_for_cpu relies on.
	if (!npools) {
		m->mode = SVC_POOL_GLOBAL;
		npools = 1;
	}
	m->npools = npools;
	return npools;
}

void svc_pool_map_put()
{
	mutex_guard g(&svc_pool_map_mutex);
	svc_pool_map* m = &pool_map;
	if (!--m->count) {
		// The mode goes back to global with the last holder, so a mode chosen earlier must be set
		// again for the next pooled server.
		m->mode = SVC_POOL_GLOBAL;
		kfree(m->to_pool);
		kfree(m->pool_to);
		m->to_pool = m->pool_to = nullptr;
		m->npools = 0;
	}
}

int svc_pool_mode_set(const char* val)
{
	mutex_guard g(&svc_pool_map_mutex);
	// Existing servers have sized their pool arrays by the present mode.
	if (pool_map.count)
		return -EBUSY;
	// Compares only as many characters as the table name has, so trailing text such as a newline
	// is accepted: "global\n" selects global.
	for (const pool_mode_name& n : pool_mode_names)
		if (!strncmp(val, n.name, strlen(n.name))) {
			pool_map.mode = n.mode;
			return 0;
		}
	return -EINVAL;
}

int svc_pool_mode_get(char* buf, size_t size)
{
	int mode;
	{
		mutex_guard g(&svc_pool_map_mutex);
		mode = pool_map.mode;
	}
	for (const pool_mode_name& n : pool_mode_names)
		if (n.mode == mode)
			return snprintf(buf, size, "%s", n.name);
	return snprintf(buf, size, "%d", mode);
}

namespace {

int param_set_pool_mode(char* val, const param_desc*) { return svc_pool_mode_set(val); }
// 20 bytes are enough for the names and for the numeric fallback, which takes 12 at most with sign
// and terminator.
int param_get_pool_mode(char* buf, const param_desc*) { return svc_pool_mode_get(buf, 20); }

} // namespace

module_param_call(pool_mode, param_set_pool_mode, param_get_pool_mode, nullptr, 0644);

svc_pool* svc_pool_for_cpu(svc_server* serv, int cpu)
{
	unsigned pidx = 0;
	// Set by svc_create_pooled alone, so it tells servers that hold the pool map from plain ones,
	// which have just pool 0.
	if (serv->thread_fn) {
		switch (pool_map.mode) {
		case SVC_POOL_PERCPU:
		case SVC_POOL_PERNODE:
			pidx = pool_map.to_pool ? pool_map.to_pool[cpu > 0 ? 0 : cpu] : 0;
			break;
		default:
			break;
		}
	}
	return &serv->pools[pidx % serv->nrpools];
}

svc_server* svc_create(svc_program* prog, unsigned bufsize, u16 family, void (*shutdown)(svc_server*))
{
	return __svc_create(prog, bufsize, 1, family, shutdown);
}

svc_server* svc_create_pooled(svc_program* prog, unsigned bufsize, u16 family, void (*shutdown)(svc_server*),
	int (*thread_fn)(void*), void* owner)
{
	// Taken first because it fixes the number of pools. svc_destroy gives it back only if
	// thread_fn is set, so callers must pass a non-null thread_fn.
	unsigned npools = svc_pool_map_get();
	svc_server* serv = __svc_create(prog, bufsize, npools, family, shutdown);
	if (!serv) {
		svc_pool_map_put();
		return nullptr;
	}
	serv->thread_fn = thread_fn;
	serv->owner = owner;
	return serv;
}

void svc_destroy(svc_server* serv)
{
	svc_dsp_trace("svc: svc_destroy(%s, %u)\n", serv->program->name, serv->nrthreads);
	if (serv->nrthreads) {
		// Each caller gives up one count, and the one that reaches 0 goes on. With a creator and
		// three threads, the first three calls only have the buffers sized again.
		if (--serv->nrthreads) {
			svc_mark_bufs(serv);
			return;
		}
	} else {
		printk("svc_destroy: no threads for serv=%u!\n", serv->program->prog);
	}
	// The ageing timer walks tempsocks and arms itself again, so it must have finished, not merely
	// been removed, before those sockets are closed.
	del_timer_sync(&serv->temptimer);
	// The last thread and the timer have gone: nothing else reaches the
	// socket lists.
	svc_close_all(unshared_addr(serv->tempsocks));
	// The hook runs while the permanent sockets still exist.
	if (serv->shutdown)
		serv->shutdown(serv);
	svc_close_all(unshared_addr(serv->permsocks));
	BUG_ON(!list_empty(unshared_addr(serv->permsocks)));
	BUG_ON(!list_empty(unshared_addr(serv->tempsocks)));
	// Deferred requests name serv as their owner, so they are cleaned up while that pointer is
	// still valid.
	cache_clean_deferred(serv);
	if (serv->thread_fn)
		svc_pool_map_put();
	svc_unregister(serv);
	kfree(serv->pools);
	kfree(serv);
}

svc_rqst* svc_prepare_thread(svc_server* serv, svc_pool* pool)
{
	auto* rqstp = kzalloc_obj<svc_rqst>(GFP_KERNEL);
	if (!rqstp)
		return ERR_PTR<svc_rqst>(-ENOMEM);
	init_waitqueue_head(&rqstp->wait);
	list_init(&rqstp->idle_link);
	// Counted and linked before the allocations that can fail, so svc_exit_thread can undo any of
	// them in the same way. The caller must hold a count of its own, or that undo would destroy
	// the server.
	serv->nrthreads++;
	{
		bh_guard bh;
		spin_guard g(&pool->lock);
		pool->nrthreads++;
		list_add(&rqstp->all_link, &pool->all_threads);
	}
	rqstp->server = serv;
	rqstp->pool = pool;
	// An xdrsize of 0 still asks for 4 bytes, so a null result can only mean failure.
	rqstp->argp = kmalloc(serv->xdrsize ? serv->xdrsize : 4, GFP_KERNEL);
	rqstp->resp = kmalloc(serv->xdrsize ? serv->xdrsize : 4, GFP_KERNEL);
	if (!rqstp->argp || !rqstp->resp)
		goto out_thread;
	{
		// One page more than the largest message: a two-page max_mesg takes three. svc_recv
		// computes the same number and replaces pages that are gone.
		unsigned pages = serv->max_mesg / RPCSVC_PAGE_SIZE + 1;
		BUG_ON(pages > RPCSVC_MAXPAGES);
		for (unsigned i = 0; i < pages; i++) {
			rqstp->pages[i] = alloc_page(GFP_KERNEL);
			if (!rqstp->pages[i])
				goto out_thread;
		}
	}
	return rqstp;
out_thread:
	svc_exit_thread(rqstp);
	return ERR_PTR<svc_rqst>(-ENOMEM);
}

void svc_exit_thread(svc_rqst* rqstp)
{
	// Read now because svc_destroy needs it after rqstp has been freed.
	svc_server* serv = rqstp->server;
	svc_pool* pool = rqstp->pool;
	svc_release_all_pages(rqstp);
	kfree(rqstp->resp);
	kfree(rqstp->argp);
	kfree(rqstp->auth_data);
	{
		bh_guard bh;
		spin_guard g(&pool->lock);
		pool->nrthreads--;
		if (!list_empty(&rqstp->all_link))
			list_del_init(&rqstp->all_link);
	}
	kfree(rqstp);
	// Comes last, since it may free the server together with the pool locked above.
	if (serv)
		svc_destroy(serv);
}

int svc_set_num_threads(svc_server* serv, svc_pool* pool, int nrservs)
{
	int error = 0;
	unsigned state = serv->rotor;
	if (!pool) {
		// The creator is no real thread, hence the 1. With nrthreads at 4 there are three threads:
		// a request for 8 starts five, a request for 1 stops two.
		nrservs -= static_cast<int>(serv->nrthreads) - 1;
	} else {
		bh_guard bh;
		spin_guard g(&pool->lock);
		nrservs -= static_cast<int>(pool->nrthreads);
	}
	while (nrservs > 0) {
		nrservs--;
		svc_pool* chosen = choose_pool(serv, pool, &state);
		svc_rqst* rqstp = svc_prepare_thread(serv, chosen);
		if (IS_ERR(rqstp)) {
			// Threads started in earlier rounds keep running; the caller sees only the error.
			error = PTR_ERR(rqstp);
			break;
		}
		task_struct* task = kthread_create(serv->thread_fn, rqstp, "%s", serv->name);
		if (IS_ERR(task)) {
			error = PTR_ERR(task);
			svc_exit_thread(rqstp);
			break;
		}
		// kthread_create leaves the thread asleep, so the field is in place before the thread runs
		// and can be used by choose_victim.
		rqstp->task = task;
		svc_mark_bufs(serv);
		wake_up_process(task);
	}
	while (nrservs < 0) {
		task_ref victim = choose_victim(serv, pool, &state);
		if (!victim)
			break;
		(void)send_sig(SIGINT, victim.get(), 1);
		// Counted once signalled; the thread leaves on its own later, so nrthreads may still
		// include it on return.
		nrservs++;
	}
	// Lets the next call go on with the rotation where this one ended.
	serv->rotor = state;
	return error;
}

int svc_register(const svc_server* serv, int proto, u16 port)
{
	// Protocol and port both 0 is the form svc_unregister uses to remove a mapping, so it is
	// refused for registration.
	BUG_ON(proto == 0 && port == 0);
	int error = 0;
	for (const svc_program* progp = serv->program; progp; progp = progp->next) {
		for (unsigned i = 0; i < progp->nvers; i++) {
			const svc_version* v = progp->vers[i];
			if (!v)
				continue;
			svc_dsp_trace("svc: svc_register(%sv%d, %s, %u, %u)%s\n", progp->name, i,
				proto == IPPROTO_UDP ? "udp" : "tcp", port, serv->family, v->hidden ? " (but not telling portmap)" : "");
			if (v->hidden)
				continue;
			if (serv->family != AF_INET) {
				error = -EAFNOSUPPORT;
				break;
			}
			error = rpcb_port_register(progp->prog, i, proto, port);
			if (error < 0)
				break;
		}
	}
	return error;
}

void svc_unregister(const svc_server* serv)
{
	// Threads killed by a signal leave it pending on the caller: the
	// port-mapper calls must not be cut short by it.
	clear_thread_flag(TIF_SIGPENDING);
	for (const svc_program* progp = serv->program; progp; progp = progp->next)
		for (unsigned i = 0; i < progp->nvers; i++) {
			const svc_version* v = progp->vers[i];
			if (!v || v->hidden)
				continue;
			int err = rpcb_port_register(progp->prog, i, 0, 0);
			svc_dsp_trace("svc: %s(%sv%u), error %d\n", "__svc_unregister", progp->name, i, err);
		}
	// Works the pending flag out again from the real signal state, so a signal hidden during the
	// calls is noticed afterwards. recalc_sigpending requires siglock.
	spin_irq_guard g(&current->sighand->siglock);
	recalc_sigpending();
}

u32 svc_max_payload(const svc_rqst* rqstp)
{
	u32 max = rqstp->xprt->xcl->max_payload;
	return rqstp->server->max_payload < max ? rqstp->server->max_payload : max;
}

void svc_printk(svc_rqst* rqstp, const char* fmt, ...)
{
	// Bad requests from clients lead here, so without the limit a stream of them would flood the
	// log.
	if (!net_ratelimit())
		return;
	char buf[64];
	printk(KERN_WARNING "svc: %s: ", svc_print_addr(rqstp, buf, sizeof(buf)));
	va_list ap;
	va_start(ap, fmt);
	vprintk(fmt, ap);
	va_end(ap);
}

// More than a test: on success it also sets the head length to end at p. The end may lie exactly
// one page after the start, but no further.
bool svc_ressize_check(svc_rqst* rqstp, xdr_word* p)
{
	xdr_segment* vec = &rqstp->res.head;
	auto* start = static_cast<u8*>(vec->base);
	auto* end = reinterpret_cast<u8*>(p);
	if (end < start || end > start + RPCSVC_PAGE_SIZE)
		return false;
	vec->len = static_cast<u32>(end - start);
	return true;
}

// Changes nothing, unlike svc_ressize_check. With a 40-byte head, a p at offset 40 passes and one
// at 44 fails.
bool svc_argsize_check(const svc_rqst* rqstp, const xdr_word* p)
{
	auto* start = static_cast<const u8*>(rqstp->arg.head.base);
	auto* end = reinterpret_cast<const u8*>(p);
	return end >= start && end <= start + rqstp->arg.head.len;
}

namespace {

svc_procedure_entry* svc_find_proc(svc_rqst* rqstp, const svc_version* versp)
{
	// A number past the table and an entry without a function both count as unknown to the caller.
	if (rqstp->proc >= versp->nproc)
		return nullptr;
	svc_procedure_entry* procp = versp->procs + rqstp->proc;
	return procp->func ? procp : nullptr;
}

// The reply: the first reply page, nothing else yet.
void svc_reply_prepare(svc_rqst* rqstp)
{
	xdr_segment* resv = &rqstp->res.head;
	// Further reply pages follow the head page: with respages at 2, the head is pages[2] and this
	// list starts at pages[3].
	rqstp->res.pages = rqstp->pages + rqstp->respages + 1;
	rqstp->res.page_base = 0;
	rqstp->res.page_len = 0;
	rqstp->res.buflen = RPCSVC_PAGE_SIZE;
	rqstp->res.tail = { nullptr, 0 };
	rqstp->res.len = 0;
	resv->base = page_address(rqstp->pages[rqstp->respages]);
	resv->len = 0;
	rqstp->resused = 1;
	rqstp->splice_ok = 1;
	// Called once the head is empty, as the transport may put a header of its own there. This is
	// why svc_process finds its positions from resv->len and not from fixed offsets.
	rqstp->xprt->ops->prep_reply_hdr(rqstp);
}

enum class svc_outcome { send, drop };

// Decodes the arguments, runs the procedure and encodes its result (or
// hands all to the version's dispatcher); statp is the accept status word
// already in the reply.  Whether the reply goes out.
svc_outcome svc_run_proc(svc_rqst* rqstp, const svc_version* versp, svc_procedure_entry* procp, xdr_word* statp)
{
	xdr_segment* argv = &rqstp->arg.head;
	xdr_segment* resv = &rqstp->res.head;
	svc_server* serv = rqstp->server;
	// Called once on each way out, whether the reply is sent or dropped.
	auto release = [&] {
		if (procp->release)
			procp->release(rqstp, nullptr, rqstp->resp);
	};
	// The reply ends with the accept status, nothing after it.
	auto end_at_status = [&] {
		// Also cuts off whatever a failed encoder had already written behind the status.
		resv->len = static_cast<u32>(reinterpret_cast<u8*>(statp + 1) - static_cast<u8*>(resv->base));
	};
	if (versp->dispatch) {
		svc_dsp_trace("svc: calling dispatcher\n");
		if (!versp->dispatch(rqstp, statp)) {
			release();
			return svc_outcome::drop;
		}
	} else {
		if (procp->decode && !procp->decode(rqstp, static_cast<xdr_word*>(argv->base), rqstp->argp)) {
			// The status word already written becomes GARBAGE_ARGS.
			svc_printk(rqstp, "failed to decode args\n");
			if (serv->stats)
				serv->stats->rpcbadfmt++;
			*statp = htonl(RPC_GARBAGE_ARGS);
			end_at_status();
			release();
			return svc_outcome::send;
		}
		*statp = procp->func(rqstp, rqstp->argp, rqstp->resp);
		// This status is only a signal from the procedure to the server; it does not go out to the
		// client.
		if (*statp == htonl(rpc_drop_reply)) {
			release();
			return svc_outcome::drop;
		}
		// Results follow only a success status, so an error reply skips the encoder.
		if (*statp == htonl(RPC_SUCCESS) && procp->encode &&
			!procp->encode(rqstp, reinterpret_cast<xdr_word*>(static_cast<u8*>(resv->base) + resv->len),
				rqstp->resp)) {
			svc_dsp_trace("svc: failed to encode reply\n");
			*statp = htonl(RPC_SYSTEM_ERR);
		}
	}
	if (*statp != htonl(RPC_SUCCESS))
		end_at_status();
	release();
	// A procedure without an encoder gets no reply at this point, whatever its status.
	return procp->encode ? svc_outcome::send : svc_outcome::drop;
}

} // namespace

int svc_process(svc_rqst* rqstp)
{
	xdr_segment* argv = &rqstp->arg.head;
	xdr_segment* resv = &rqstp->res.head;
	svc_server* serv = rqstp->server;
	svc_program* progp = nullptr;
	const svc_version* versp = nullptr;
	svc_procedure_entry* procp = nullptr;
	xdr_word* statp = nullptr;
	xdr_word* reply_statp = nullptr;
	u32 dir, rpcvers, prog, vers, proc, auth_stat = htonl(RPC_AUTH_OK);
	u32 rpc_stat = RPC_SUCCESS;
	int auth_res;

	// The header words below are read without another length test in this function, so the minimum
	// is tested first.
	if (argv->len < RPCSVC_MIN_CALL) {
		svc_printk(rqstp, "short len %u, dropping request\n", argv->len);
		goto dropit;
	}
	svc_reply_prepare(rqstp);

	rqstp->xid = *static_cast<xdr_word*>(argv->base);
	(void)svc_getnl(argv);
	svc_putu32(resv, rqstp->xid);
	dir = svc_getnl(argv);
	rpcvers = svc_getnl(argv);
	svc_putnl(resv, RPC_REPLY);
	if (dir != RPC_CALL) {
		svc_printk(rqstp, "bad direction %d, dropping request\n", static_cast<int>(dir));
		if (serv->stats)
			serv->stats->rpcbadfmt++;
		goto dropit;
	}
	if (rpcvers != RPC_VERSION)
		goto err_bad_rpc;
	// Remembers where the accept word goes: a denial has to overwrite it, and err_bad compares
	// against it to see whether a verifier followed.
	reply_statp = reinterpret_cast<xdr_word*>(static_cast<u8*>(resv->base) + resv->len);
	svc_putnl(resv, RPC_MSG_ACCEPTED);
	rqstp->prog = prog = svc_getnl(argv);
	rqstp->vers = vers = svc_getnl(argv);
	rqstp->proc = proc = svc_getnl(argv);
	// An unknown program leaves progp null and is reported only after authentication, so a caller
	// that fails authentication gets that answer first.
	for (progp = serv->program; progp; progp = progp->next)
		if (prog == progp->prog)
			break;

	auth_res = svc_authenticate(rqstp, &auth_stat);
	if (auth_res == SVC_OK && progp) {
		// The program's own check gets no pointer to auth_stat, so the reason for a denial is set
		// beforehand.
		auth_stat = htonl(RPC_AUTH_BADCRED);
		auth_res = progp->authenticate(rqstp);
	}
	switch (auth_res) {
	case SVC_OK:
		break;
	case SVC_GARBAGE:
		rpc_stat = RPC_GARBAGE_ARGS;
		goto err_bad;
	case SVC_SYSERR:
		rpc_stat = RPC_SYSTEM_ERR;
		goto err_bad;
	case SVC_DENIED:
		goto err_bad_auth;
	case SVC_DROP:
		goto dropit;
	// The reply is sent as the authentication step left it, without running a procedure.
	case SVC_COMPLETE:
		goto sendit;
	default:
		goto dropit;
	}

	if (!progp)
		goto err_bad_prog;
	// The range test must come first, as it guards the array access; a null slot is a gap and
	// counts as unknown too.
	if (vers >= progp->nvers || !(versp = progp->vers[vers]))
		goto err_bad_vers;
	procp = svc_find_proc(rqstp, versp);
	if (!procp)
		goto err_bad_proc;
	rqstp->procinfo = procp;

	if (serv->stats)
		serv->stats->rpccnt++;
	// RPC_SUCCESS is provisional: svc_run_proc overwrites the word through statp if a later step
	// fails.
	statp = reinterpret_cast<xdr_word*>(static_cast<u8*>(resv->base) + resv->len);
	svc_putnl(resv, RPC_SUCCESS);
	procp->count++;
	// Both buffers are reused from call to call; clearing them keeps old arguments and results
	// from the handlers, including a release after a failed decode.
	memset(rqstp->argp, 0, procp->argsize);
	memset(rqstp->resp, 0, procp->ressize);
	// Trims the reservation from a full message to what this procedure can need. The size is in
	// 4-byte words, so 10 words ask for 40 bytes, plus verifier room when the flavour is not 0.
	if (procp->xdrressize)
		svc_reserve(rqstp, static_cast<int>(procp->xdrressize * 4 + (rqstp->flavor ? UNX_MAX_VERF : 0)));

	if (svc_run_proc(rqstp, versp, procp, statp) == svc_outcome::drop)
		goto dropit;

sendit:
	if (svc_authorise(rqstp))
		goto dropit;
	return svc_send(rqstp);

dropit:
	(void)svc_authorise(rqstp);
	svc_dsp_trace("svc: svc_process dropit\n");
	svc_drop(rqstp);
	return 0;

err_bad_rpc:
	if (serv->stats)
		serv->stats->rpcbadfmt++;
	svc_putnl(resv, RPC_MSG_DENIED);
	svc_putnl(resv, RPC_MISMATCH);
	// The lowest and highest supported RPC versions, which are the same here.
	svc_putnl(resv, RPC_VERSION);
	svc_putnl(resv, RPC_VERSION);
	goto sendit;

err_bad_auth:
	svc_dsp_trace("svc: authentication failed (%d)\n", static_cast<int>(ntohl(auth_stat)));
	if (serv->stats)
		serv->stats->rpcbadauth++;
	// Rewinds to the accept word, so the denial replaces it and anything authentication wrote
	// after it.
	resv->len = static_cast<u32>(reinterpret_cast<u8*>(reply_statp) - static_cast<u8*>(resv->base));
	svc_putnl(resv, RPC_MSG_DENIED);
	svc_putnl(resv, RPC_AUTH_ERROR);
	// auth_stat is already in network order, hence the raw put; rpc_stat in err_bad is in host
	// order and goes through svc_putnl.
	svc_putu32(resv, auth_stat);
	goto sendit;

err_bad_prog:
	svc_dsp_trace("svc: unknown program %d\n", static_cast<int>(prog));
	if (serv->stats)
		serv->stats->rpcbadfmt++;
	svc_putnl(resv, RPC_PROG_UNAVAIL);
	goto sendit;

err_bad_vers:
	svc_printk(rqstp, "unknown version (%d for prog %d, %s)\n", static_cast<int>(vers), static_cast<int>(prog),
		progp->name);
	if (serv->stats)
		serv->stats->rpcbadfmt++;
	svc_putnl(resv, RPC_PROG_MISMATCH);
	svc_putnl(resv, progp->lovers);
	svc_putnl(resv, progp->hivers);
	goto sendit;

err_bad_proc:
	svc_printk(rqstp, "unknown procedure (%d)\n", static_cast<int>(proc));
	if (serv->stats)
		serv->stats->rpcbadfmt++;
	svc_putnl(resv, RPC_PROC_UNAVAIL);
	goto sendit;

err_bad:
	if (serv->stats)
		serv->stats->rpcbadfmt++;
	// A flavour that gave up before writing its verifier leaves none: an
	// accepted reply carries one before its status.
	if (static_cast<u8*>(resv->base) + resv->len == reinterpret_cast<u8*>(reply_statp + 1)) {
		svc_putnl(resv, RPC_AUTH_NULL);
		svc_putnl(resv, 0);
	}
	svc_putnl(resv, rpc_stat);
	goto sendit;
}

void svc_seq_show(seq_stream* seq, const svc_stat* stats)
{
	const svc_program* prog = stats->program;
	seq_printf(seq, "net %u %u %u %u\n", stats->netcnt, stats->netudpcnt, stats->nettcpcnt, stats->nettcpconn);
	// The second number is the sum of the three after it: 2 bad formats, 1 bad authentication and
	// 0 bad clients print as 3 2 1 0.
	seq_printf(seq, "rpc %u %u %u %u %u\n", stats->rpccnt, stats->rpcbadfmt + stats->rpcbadauth + stats->rpcbadclnt,
		stats->rpcbadfmt, stats->rpcbadauth, stats->rpcbadclnt);
	for (unsigned i = 0; i < prog->nvers; i++) {
		const svc_version* vers = prog->vers[i];
		if (!vers)
			continue;
		// The slot index serves as the version number here, unlike in the client's file, where the
		// entry carries its own.
		seq_printf(seq, "proc%d %u", i, vers->nproc);
		for (unsigned j = 0; j < vers->nproc; j++)
			seq_printf(seq, " %u", vers->procs[j].count);
		seq_printf(seq, "\n");
	}
}
