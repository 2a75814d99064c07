// Asynchronous I/O: contexts whose completion ring is mapped into the
// process, requests run through the files' asynchronous slots, retries
// on the "aio" work queue in the owner's address space, completion into
// the ring (and an eventfd), cancellation and the end of a context.  The
// synchronous request records of ordinary reads and writes live here too.
#include <asm/irqflags.h>
#include <asm/thread_info.h>
#include <zuvex/aio.h>
#include <zuvex/bug.h>
#include <zuvex/eventfd.h>
#include <zuvex/fs.h>
#include <zuvex/highmem.h>
#include <zuvex/init.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/mm.h>
#include <zuvex/pagevec.h>
#include <zuvex/printk.h>
#include <zuvex/sched.h>
#include <zuvex/security.h>
#include <zuvex/slab.h>
#include <zuvex/stat.h>
#include <zuvex/string.h>
#include <zuvex/syscalls.h>
#include <zuvex/time.h>
#include <zuvex/uaccess.h>
#include "internal.h"

unsigned long aio_nr, aio_max_nr = 65536;

void init_sync_kiocb(kiocb* iocb, file* f)
{
	memset(iocb, 0, sizeof(*iocb));
	INIT_LIST_HEAD(&iocb->run_link);
	INIT_LIST_HEAD(&iocb->active_link);
	iocb->req_users = 1;
	iocb->req_key = KIOCB_SYNC_KEY;
	iocb->req_file = f;
	iocb->req_obj = current;
}

// A driver that queued a synchronous request completes it with
// aio_complete, which drops req_users and wakes the waiter.
ssize_t wait_on_sync_kiocb(kiocb* iocb)
{
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (!__atomic_load_n(&iocb->req_users, __ATOMIC_ACQUIRE))
			break;
		io_schedule();
	}
	__set_current_state(TASK_RUNNING);
	return iocb->req_result;
}

void aio_complete_sync(kiocb* iocb, long result)
{
	iocb->req_result = result;
	__atomic_store_n(&iocb->req_users, 0, __ATOMIC_RELEASE);
	wake_up_process(static_cast<task_struct*>(iocb->req_obj));
}

namespace {

kmem_cache* kiocb_cachep;
kmem_cache* kioctx_cachep;
workqueue* aio_wq;
spinlock_t aio_nr_lock;

// Requests whose file (or eventfd) lost its last reference where it may
// not be released (a completion in an interrupt): the "aio" queue
// releases them.
spinlock_t fput_lock;
list_head fput_head = { &fput_head, &fput_head };
work fput_work;
// Which of the request's files the deferred release finishes.
constexpr unsigned KIOCB_FILE_LAST = 0x100, KIOCB_EVENTFD_LAST = 0x200;

constexpr unsigned RING_EVENTS_PER_PAGE = PAGE_SIZE / sizeof(io_event_record);
constexpr unsigned long KIOCB_RETRY_DELAY_IDLE = 100;

// ---- contexts ------------------------------------------------------------

void ctx_get(kioctx* ctx) { __atomic_add_fetch(&ctx->ctx_users, 1, __ATOMIC_RELAXED); }
void ctx_put(kioctx* ctx);

using ctx_ref = owned_ref<kioctx, ctx_put>;

void aio_free_ring(kioctx* ctx)
{
	for (int i = 0; i < ctx->ring_nr_pages; i++)
		put_page(ctx->ring_pages[i]);
	if (ctx->ring_size) {
		mm_struct* mm = ctx->ctx_mm;
		down_write(&mm->mmap_sem);
		(void)do_munmap(mm, ctx->ring_base, ctx->ring_size);
		up_write(&mm->mmap_sem);
		ctx->ring_size = 0;
	}
	if (ctx->ring_pages && ctx->ring_pages != ctx->ring_internal_pages)
		kfree(ctx->ring_pages);
	ctx->ring_pages = nullptr;
	ctx->ring_nr_pages = 0;
}

void aio_context_free_deferred(rcu_head* head)
{
	kioctx* ctx = container_of(head, &kioctx::ctx_rcu);
	{
		spin_guard g(&aio_nr_lock);
		aio_nr -= ctx->max_reqs;
	}
	kmem_cache_free(kioctx_cachep, ctx);
}

void aio_context_release(kioctx* ctx)
{
	BUG_ON(ctx->reqs_active);
	(void)cancel_delayed_work_sync(&ctx->ctx_work);
	aio_free_ring(ctx);
	mmdrop(ctx->ctx_mm);
	ctx->ctx_mm = nullptr;
	call_rcu(&ctx->ctx_rcu, aio_context_free_deferred);
}

void ctx_put(kioctx* ctx)
{
	if (__atomic_sub_fetch(&ctx->ctx_users, 1, __ATOMIC_ACQ_REL) == 0)
		aio_context_release(ctx);
}

// The ring header and event slots through atomic mappings of the pinned
// pages (they may lie in high memory).
template <typename Fn>
void with_ring_page(kioctx* ctx, unsigned index, Fn fn)
{
	// The completion side maps in interrupts: the slot is theirs too.
	irq_save_guard irq;
	void* base = kmap_atomic(ctx->ring_pages[index], KM_IRQ0);
	fn(static_cast<char*>(base));
	kunmap_atomic(base, KM_IRQ0);
}

aio_ring_header ring_header_read(kioctx* ctx)
{
	aio_ring_header h;
	with_ring_page(ctx, 0, [&](char* p) { memcpy(&h, p, sizeof(h)); });
	return h;
}

template <typename Fn>
void with_ring_slot(kioctx* ctx, unsigned slot, Fn fn)
{
	unsigned pos = slot + 1;
	with_ring_page(ctx, pos / RING_EVENTS_PER_PAGE, [&](char* p) {
		fn(reinterpret_cast<io_event_record*>(p) + pos % RING_EVENTS_PER_PAGE);
	});
}

int aio_setup_ring(kioctx* ctx)
{
	unsigned nr_events = ctx->max_reqs + 2;
	unsigned long size = sizeof(aio_ring_header) + static_cast<unsigned long>(nr_events) * sizeof(io_event_record);
	int nr_pages = static_cast<int>((size + PAGE_SIZE - 1) / PAGE_SIZE);
	ctx->ring_pages = ctx->ring_internal_pages;
	if (nr_pages > static_cast<int>(AIO_RING_PAGES)) {
		ctx->ring_pages = kzalloc_array<page*>(nr_pages, GFP_KERNEL);
		if (!ctx->ring_pages)
			return -ENOMEM;
	}
	mm_struct* mm = ctx->ctx_mm;
	unsigned long len = static_cast<unsigned long>(nr_pages) * PAGE_SIZE;
	unsigned long addr;
	int pinned = 0;
	{
		rwsem_write_guard g(&mm->mmap_sem);
		mm_map_lock_as_current(mm);
		addr = do_mmap_pgoff(nullptr, 0, len, PROT_READ | PROT_WRITE, MAP_ANONYMOUS | MAP_PRIVATE, 0);
		if (!mm_result_is_error(addr)) {
			ctx->ring_base = addr;
			ctx->ring_size = len;
			pinned = get_user_pages(current, mm, addr, nr_pages, 1, 0, ctx->ring_pages, nullptr);
		}
	}
	if (mm_result_is_error(addr)) {
		aio_free_ring(ctx);
		return -EAGAIN;
	}
	ctx->ring_nr_pages = pinned > 0 ? pinned : 0;
	if (pinned != nr_pages) {
		aio_free_ring(ctx);
		return -EAGAIN;
	}
	// A child must not share the ring's pages copy-on-write: the owner's
	// next store would give it a copy of its own, and the completions
	// written into the pinned pages would no longer show in its mapping.
	// The child has no use for the ring (its contexts are not inherited).
	if (sys_madvise(addr, len, MADV_DONTFORK)) {
		aio_free_ring(ctx);
		return -EAGAIN;
	}
	ctx->ctx_id = addr;
	ctx->ring_nr = static_cast<unsigned>((len - sizeof(aio_ring_header)) / sizeof(io_event_record));
	ctx->ring_tail = 0;
	with_ring_page(ctx, 0, [&](char* p) {
		aio_ring_header h = { static_cast<u32>(addr), ctx->ring_nr, 0, 0, AIO_RING_MAGIC,
			AIO_RING_COMPAT_FEATURES, AIO_RING_INCOMPAT_FEATURES, sizeof(aio_ring_header) };
		memcpy(p, &h, sizeof(h));
	});
	return 0;
}

bool aio_nr_charge(unsigned n)
{
	spin_guard g(&aio_nr_lock);
	unsigned long sum = aio_nr + n;
	if (sum < aio_nr || sum > aio_max_nr)
		return false;
	aio_nr = sum;
	return true;
}

void aio_kick_handler(work* w);

long aio_context_create(unsigned nr_events, kioctx** out)
{
	kioctx* ctx = kmem_cache_zalloc_obj<kioctx>(kioctx_cachep, GFP_KERNEL);
	if (!ctx)
		return -ENOMEM;
	unguarded_init(ctx->ctx_users, 1);
	ctx->max_reqs = nr_events;
	ctx->ctx_mm = current->mm;
	atomic_inc(&ctx->ctx_mm->count);
	INIT_LIST_HEAD(unshared_addr(ctx->ctx_link));
	init_waitqueue_head(&ctx->ctx_wait);
	spin_lock_init(&ctx->ctx_lock);
	spin_lock_init(&ctx->ring_lock);
	INIT_LIST_HEAD(unshared_addr(ctx->active_reqs));
	INIT_LIST_HEAD(unshared_addr(ctx->run_list));
	INIT_DELAYED_WORK(&ctx->ctx_work, aio_kick_handler);
	if (aio_setup_ring(ctx) < 0) {
		mmdrop(ctx->ctx_mm);
		kmem_cache_free(kioctx_cachep, ctx);
		return -ENOMEM;
	}
	// Contexts released a moment ago return their share in their
	// grace-period callbacks: let those run before refusing.
	if (!aio_nr_charge(nr_events)) {
		rcu_barrier();
		if (!aio_nr_charge(nr_events)) {
			aio_free_ring(ctx);
			mmdrop(ctx->ctx_mm);
			kmem_cache_free(kioctx_cachep, ctx);
			return -EAGAIN;
		}
	}
	{
		spin_guard g(&ctx->ctx_mm->ioctx_lock);
		list_add(&ctx->ctx_link, &ctx->ctx_mm->ioctx_list);
	}
	*out = ctx;
	return 0;
}

// The caller's live context with that id, referenced.
ctx_ref lookup_ioctx(unsigned long id)
{
	mm_struct* mm = current->mm;
	if (!mm)
		return nullptr;
	spin_guard g(&mm->ioctx_lock);
	for (kioctx* ctx : list_items(&mm->ioctx_list, &kioctx::ctx_link)) {
		if (ctx->ctx_id == id && !ctx->ctx_dead) {
			ctx_get(ctx);
			return ctx_ref::adopt(ctx);
		}
	}
	return nullptr;
}

// ---- requests ------------------------------------------------------------

void really_free_req(kioctx* ctx, kiocb* req)
{
	if (req->req_dtor)
		req->req_dtor(req);
	if (req->req_iovec != &req->req_inline_vec)
		kfree(req->req_iovec);
	kmem_cache_free(kiocb_cachep, req);
	ctx->reqs_active--;
	if (!ctx->reqs_active && ctx->ctx_dead)
		wake_up_all(&ctx->ctx_wait);
}

// Drops a reference with ctx_lock held; true when it was the last.
bool aio_request_put(kioctx* ctx, kiocb* req)
{
	BUG_ON(req->req_users <= 0);
	if (--req->req_users)
		return false;
	list_del_init(&req->active_link);
	req->req_cancel = nullptr;
	req->req_retry = nullptr;
	if (file_ref_drop(req->req_file))
		req->req_flags |= KIOCB_FILE_LAST;
	if (req->req_eventfd && file_ref_drop(static_cast<file*>(req->req_eventfd)))
		req->req_flags |= KIOCB_EVENTFD_LAST;
	if (req->req_flags & (KIOCB_FILE_LAST | KIOCB_EVENTFD_LAST)) {
		{
			spin_guard g(&fput_lock);
			list_add(&req->run_link, &fput_head);
		}
		ctx_get(ctx);
		(void)queue_work(aio_wq, &fput_work);
	} else {
		really_free_req(ctx, req);
	}
	return true;
}

// One counted use of a request for a scope: taken (or adopted from the
// allocation) at the start, put on every exit.  The put needs ctx_lock:
// declare the handle after the lock's guard, or inside its locked section.
class [[nodiscard]] aio_request_ref {
public:
	aio_request_ref(kioctx* ctx, kiocb* req) : ctx_(ctx), req_(req) { req->req_users++; }
	static aio_request_ref adopt(kioctx* ctx, kiocb* req) { return aio_request_ref(ctx, req, 0); }
	aio_request_ref(const aio_request_ref&) = delete;
	aio_request_ref& operator=(const aio_request_ref&) = delete;
	~aio_request_ref() { (void)aio_request_put(ctx_, req_); }

private:
	aio_request_ref(kioctx* ctx, kiocb* req, int) : ctx_(ctx), req_(req) {}
	kioctx* ctx_;
	kiocb* req_;
};

// A counted use of a request held outside ctx_lock: put through
// aio_put_req, which takes the lock.
void aio_request_use_put(kiocb* req) { (void)aio_put_req(req); }
using aio_request_use = owned_ref<kiocb, aio_request_use_put>;

void aio_deferred_fput(work*)
{
	for (;;) {
		kiocb* req;
		{
			spin_guard g(&fput_lock);
			if (list_empty(&fput_head))
				return;
			req = list_first_entry(&fput_head, &kiocb::run_link);
			list_del_init(&req->run_link);
		}
		kioctx* ctx = static_cast<kioctx*>(req->req_ctx);
		if (req->req_flags & KIOCB_FILE_LAST)
			__fput(req->req_file);
		if (req->req_flags & KIOCB_EVENTFD_LAST)
			__fput(static_cast<file*>(req->req_eventfd));
		{
			spin_irqsave_guard g(&ctx->ctx_lock);
			really_free_req(ctx, req);
		}
		ctx_put(ctx);
	}
}

// Free ring space left for completions; one slot always stays empty.
unsigned ring_space(kioctx* ctx)
{
	aio_ring_header h = ring_header_read(ctx);
	return (h.head + ctx->ring_nr - 1 - ctx->ring_tail) % ctx->ring_nr;
}

kiocb* aio_request_try(kioctx* ctx)
{
	kiocb* req = kmem_cache_zalloc_obj<kiocb>(kiocb_cachep, GFP_KERNEL);
	if (!req)
		return nullptr;
	req->req_users = 2;
	req->req_ctx = ctx;
	INIT_LIST_HEAD(&req->run_link);
	INIT_LIST_HEAD(&req->active_link);
	spin_irqsave_guard g(&ctx->ctx_lock);
	if (static_cast<unsigned>(ctx->reqs_active) < ring_space(ctx)) {
		list_add(&req->active_link, &ctx->active_reqs);
		ctx->reqs_active++;
		return req;
	}
	g.unlock();
	kmem_cache_free(kiocb_cachep, req);
	return nullptr;
}

kiocb* aio_request_alloc(kioctx* ctx)
{
	if (kiocb* req = aio_request_try(ctx))
		return req;
	// Requests waiting for their file release still take ring space.
	aio_deferred_fput(nullptr);
	return aio_request_try(ctx);
}

// Writes the event and advances the tail, ctx_lock held.
void aio_ring_add_event(kioctx* ctx, kiocb* req, long res, long res2)
{
	unsigned tail = ctx->ring_tail;
	with_ring_slot(ctx, tail, [&](io_event_record* e) {
		e->data = req->req_user_data;
		e->obj = reinterpret_cast<unsigned long>(req->req_obj);
		e->res = res;
		e->res2 = res2;
	});
	if (++tail >= ctx->ring_nr)
		tail = 0;
	ctx->ring_tail = tail;
	// The program sees the new tail only after the event.
	__atomic_thread_fence(__ATOMIC_RELEASE);
	with_ring_page(ctx, 0, [&](char* p) { reinterpret_cast<aio_ring_header*>(p)->tail = tail; });
}

// ---- running requests ----------------------------------------------------

// Runs a request once, ctx_lock held (and released meanwhile).
// (The guard is the caller's, released and taken again here: beyond the
// lock analysis.)
ssize_t aio_run_iocb(kioctx* ctx, kiocb* req, spin_irqsave_guard& g) __no_lock_analysis
{
	ssize_t (*retry)(kiocb*) = req->req_retry;
	if (!retry) {
		printk("aio_run_iocb: iocb->ki_retry = NULL\n");
		return 0;
	}
	req->req_flags &= ~KIOCB_KICKED;
	req->req_flags |= KIOCB_RUNNING;
	g.unlock();
	ssize_t ret;
	if (req->req_flags & KIOCB_CANCELLED) {
		ret = -EINTR;
		(void)aio_complete(req, ret, 0);
	} else {
		ret = retry(req);
		if (ret != -EIOCBRETRY && ret != -EIOCBQUEUED)
			(void)aio_complete(req, ret, 0);
	}
	g.lock();
	req->req_flags &= ~KIOCB_RUNNING;
	if (ret == -EIOCBRETRY) {
		INIT_LIST_HEAD(&req->run_link);
		if (req->req_flags & KIOCB_KICKED) {
			list_add_tail(&req->run_link, &ctx->run_list);
			(void)queue_delayed_work(aio_wq, &ctx->ctx_work, 0);
		}
	}
	return ret;
}

// Runs what was kicked, ctx_lock held; false when the list was empty.
bool aio_run_list(kioctx* ctx, spin_irqsave_guard& g) __must_hold(ctx->ctx_lock)
{
	if (list_empty(&ctx->run_list))
		return false;
	while (!list_empty(&ctx->run_list)) {
		kiocb* req = list_first_entry(&ctx->run_list, &kiocb::run_link);
		list_del_init(&req->run_link);
		aio_request_ref use(ctx, req);
		(void)aio_run_iocb(ctx, req, g);
	}
	return true;
}

void aio_kick_handler(work* w)
{
	kioctx* ctx = container_of(container_of(w, &delayed_work::w), &kioctx::ctx_work);
	bool requeue;
	{
		addr_limit_guard limit(USER_DS);
		use_mm(ctx->ctx_mm);
		{
			spin_irqsave_guard g(&ctx->ctx_lock);
			(void)aio_run_list(ctx, g);
			requeue = !list_empty(&ctx->run_list);
		}
		unuse_mm(ctx->ctx_mm);
	}
	if (requeue)
		(void)queue_delayed_work(aio_wq, &ctx->ctx_work, 0);
}

// The wait-queue callback of a request that waits for its file.
int aio_wait_wake(wait_queue* w, unsigned, int, void*)
{
	kiocb* req = container_of(w, &kiocb::req_wait);
	list_del_init(&w->task_list);
	kick_iocb(req);
	return 1;
}

// Reads and writes of the request's vector, continued over short
// transfers on files that may give more.
ssize_t aio_rw_vector_retry(kiocb* req)
{
	file* f = req->req_file;
	bool read = req->req_opcode == IOCB_CMD_PREAD || req->req_opcode == IOCB_CMD_PREADV;
	auto op = read ? f->f_op->aio_read : f->f_op->aio_write;
	unsigned mode = f->f_path.dentry->d_inode->i_mode;
	bool stream = (mode & S_IFMT) == S_IFIFO || (mode & S_IFMT) == S_IFSOCK;
	if (req->req_pos < 0)
		return -EINVAL;
	ssize_t ret;
	do {
		ret = op(req, req->req_iovec + req->req_cur_seg, req->req_nr_segs - req->req_cur_seg, req->req_pos);
		if (ret > 0) {
			size_t left = static_cast<size_t>(ret);
			req->req_left -= left;
			while (left && req->req_cur_seg < req->req_nr_segs) {
				iovec* v = &req->req_iovec[req->req_cur_seg];
				size_t n = left < v->iov_len ? left : v->iov_len;
				v->advance(n);
				left -= n;
				if (!v->iov_len)
					req->req_cur_seg++;
			}
		}
	} while (ret > 0 && req->req_left && (!read || !stream));
	if (!ret || !req->req_left)
		ret = static_cast<ssize_t>(req->req_nbytes - req->req_left);
	if (!read && ret < 0 && ret != -EIOCBQUEUED && ret != -EIOCBRETRY && req->req_left != req->req_nbytes)
		ret = static_cast<ssize_t>(req->req_nbytes - req->req_left);
	return ret;
}

long aio_setup_vector(kiocb* req, bool vectored, bool write)
{
	file* f = req->req_file;
	if (!(f->f_mode & (write ? FMODE_WRITE : FMODE_READ)))
		return -EBADF;
	if (!vectored && !access_ok(req->req_buf, req->req_left))
		return -EFAULT;
	if (long err = security_file_may_access(f, write ? MAY_WRITE : MAY_READ))
		return err;
	if (vectored) {
		iovec* v;
		ssize_t total = iovec_copy_checked(req->req_buf.cast<const iovec>(),
			req->req_nbytes, &req->req_inline_vec, 1, &v);
		req->req_iovec = v;
		if (total < 0)
			return total;
		req->req_nr_segs = req->req_nbytes;
		req->req_nbytes = req->req_left = static_cast<size_t>(total);
	} else {
		req->req_inline_vec = { req->req_buf, req->req_left };
		req->req_iovec = &req->req_inline_vec;
		req->req_nr_segs = 1;
	}
	req->req_cur_seg = 0;
	if (!f->f_op || !(write ? f->f_op->aio_write : f->f_op->aio_read))
		return -EINVAL;
	req->req_retry = aio_rw_vector_retry;
	return 0;
}

long io_submit_one(kioctx* ctx, user_ptr<iocb_record> user_iocb, const iocb_record& iocb)
{
	if (iocb.aio_reserved1 || iocb.aio_reserved2 || iocb.aio_buf > 0xffffffffull ||
		iocb.aio_nbytes > 0xffffffffull || static_cast<s32>(iocb.aio_nbytes) < 0)
		return -EINVAL;
	file_ref f = fget_ref(iocb.aio_fildes);
	if (!f)
		return -EBADF;
	kiocb* req = aio_request_alloc(ctx);
	if (!req)
		return -EAGAIN;
	req->req_file = f.release();   // the request's put lets it go
	req->req_iovec = &req->req_inline_vec;
	long err = 0;
	if (iocb.aio_flags & IOCB_FLAG_RESFD) {
		file* e = eventfd_file_get(static_cast<int>(iocb.aio_resfd));
		if (IS_ERR(e))
			err = PTR_ERR(e);
		else
			req->req_eventfd = e;
	}
	if (!err && put_user(0u, user_iocb.field(&iocb_record::aio_key)))
		err = -EFAULT;
	if (!err) {
		req->req_obj = user_iocb.unchecked();
		req->req_user_data = iocb.aio_data;
		req->req_pos = iocb.aio_offset;
		req->req_buf = user_ptr<char>::from_addr(static_cast<unsigned long>(iocb.aio_buf));
		req->req_nbytes = req->req_left = static_cast<size_t>(iocb.aio_nbytes);
		req->req_opcode = iocb.aio_lio_opcode;
		req->req_wait.flags = 0;
		req->req_wait.private_data = nullptr;
		req->req_wait.func = aio_wait_wake;
		INIT_LIST_HEAD(&req->req_wait.task_list);
		switch (iocb.aio_lio_opcode) {
		case IOCB_CMD_PREAD:
		case IOCB_CMD_PWRITE:
		case IOCB_CMD_PREADV:
		case IOCB_CMD_PWRITEV:
			err = aio_setup_vector(req, iocb.aio_lio_opcode >= IOCB_CMD_PREADV,
				iocb.aio_lio_opcode == IOCB_CMD_PWRITE || iocb.aio_lio_opcode == IOCB_CMD_PWRITEV);
			break;
		default:
			// No file of this system syncs asynchronously: FSYNC and
			// FDSYNC are refused with the other opcodes.
			err = -EINVAL;
			break;
		}
	}
	spin_irqsave_guard g(&ctx->ctx_lock);
	// The submitter's use of the two the allocation gave; the other is
	// the completion's, dropped here only when the request never runs.
	aio_request_ref submit = aio_request_ref::adopt(ctx, req);
	if (err) {
		(void)aio_request_put(ctx, req);
		return err;
	}
	(void)aio_run_iocb(ctx, req, g);
	while (aio_run_list(ctx, g)) {
	}
	return 0;
}

// ---- collecting events ---------------------------------------------------

bool aio_ring_read_event(kioctx* ctx, io_event_record* ev)
{
	aio_ring_header h = ring_header_read(ctx);
	if (h.head == h.tail)
		return false;
	spin_guard g(&ctx->ring_lock);
	bool got = false;
	with_ring_page(ctx, 0, [&](char* p) {
		auto* hdr = reinterpret_cast<aio_ring_header*>(p);
		// The program may have moved the head itself.
		unsigned head = hdr->head % ctx->ring_nr;
		if (head == hdr->tail)
			return;
		unsigned pos = head + 1;
		if (pos / RING_EVENTS_PER_PAGE == 0) {
			*ev = reinterpret_cast<io_event_record*>(p)[pos];
		} else {
			void* other = kmap_atomic(ctx->ring_pages[pos / RING_EVENTS_PER_PAGE], KM_IRQ1);
			*ev = static_cast<io_event_record*>(other)[pos % RING_EVENTS_PER_PAGE];
			kunmap_atomic(other, KM_IRQ1);
		}
		__atomic_thread_fence(__ATOMIC_ACQ_REL);
		hdr->head = (head + 1) % ctx->ring_nr;
		got = true;
	});
	return got;
}

// Takes events without sleeping; the number copied, or -EFAULT.
long take_events(kioctx* ctx, long nr, user_ptr<io_event_record> events, long* done)
{
	io_event_record ev;
	while (*done < nr && aio_ring_read_event(ctx, &ev)) {
		if (copy_out(events + *done, &ev))
			return -EFAULT;
		(*done)++;
	}
	return 0;
}

long read_events(kioctx* ctx, long min_nr, long nr, user_ptr<io_event_record> events, user_ptr<const timespec> timeout)
{
	unsigned long start = jiffies;
	long done = 0;
	bool retried = false;
	for (;;) {
		long err = take_events(ctx, nr, events, &done);
		if (done >= min_nr)
			return done;
		if (err)
			return done ? done : err;
		if (retried)
			break;
		retried = true;
		spin_irqsave_guard g(&ctx->ctx_lock);
		if (!aio_run_list(ctx, g))
			break;
		while (aio_run_list(ctx, g)) {
		}
	}
	long remaining = MAX_SCHEDULE_TIMEOUT;
	if (timeout) {
		timespec ts;
		if (copy_in(&ts, timeout))
			return done ? done : -EFAULT;
		if (ts.tv_sec < 0 || ts.tv_nsec < 0 || ts.tv_nsec >= 1000000000)
			return done ? done : -EINVAL;
		unsigned long expiry = start + timespec_to_timeout_jiffies(&ts);
		remaining = time_after(expiry, jiffies) ? static_cast<long>(expiry - jiffies) : 0;
	}
	long ret = 0;
	wait_queue w;
	init_waitqueue_entry(&w, current);
	while (done < nr) {
		prepare_to_wait_exclusive(&ctx->ctx_wait, &w, TASK_INTERRUPTIBLE);
		io_event_record ev;
		bool got = aio_ring_read_event(ctx, &ev);
		if (!got) {
			if (done >= min_nr)
				break;
			if (ctx->ctx_dead) {
				ret = -EINVAL;
				break;
			}
			if (!remaining) {
				break;
			}
			if (signal_pending(current)) {
				ret = -EINTR;
				break;
			}
			remaining = ctx->reqs_active ? io_schedule_with_timeout(remaining) : schedule_timeout(remaining);
			continue;
		}
		__set_current_state(TASK_RUNNING);
		if (copy_out(events + done, &ev)) {
			ret = -EFAULT;
			break;
		}
		done++;
	}
	finish_wait(&ctx->ctx_wait, &w);
	return done ? done : ret;
}

// ---- cancelling and the end of a context ---------------------------------

void aio_context_cancel_all(kioctx* ctx)
{
	spin_irqsave_guard g(&ctx->ctx_lock);
	ctx->ctx_dead = 1;
	while (!list_empty(&ctx->active_reqs)) {
		kiocb* req = list_first_entry(&ctx->active_reqs, &kiocb::active_link);
		list_del_init(&req->active_link);
		int (*cancel)(kiocb*, void*) = req->req_cancel;
		req->req_flags |= KIOCB_CANCELLED;
		if (cancel) {
			aio_request_ref use(ctx, req);   // put once the lock is back
			g.unlock();
			io_event_record ev = {};
			(void)cancel(req, &ev);
			g.lock();
		}
	}
}

void aio_context_wait_idle(kioctx* ctx)
{
	wait_queue w;
	init_waitqueue_entry(&w, current);
	for (;;) {
		prepare_to_wait(&ctx->ctx_wait, &w, TASK_UNINTERRUPTIBLE);
		{
			spin_irqsave_guard g(&ctx->ctx_lock);
			if (!ctx->reqs_active)
				break;
		}
		io_schedule();
	}
	finish_wait(&ctx->ctx_wait, &w);
}

// Ends a context found by lookup (whose reference the caller still holds).
void aio_context_destroy(kioctx* ctx)
{
	bool was_dead;
	{
		spin_guard g(&ctx->ctx_mm->ioctx_lock);
		was_dead = ctx->ctx_dead;
		ctx->ctx_dead = 1;
		if (!was_dead)
			list_del_init(&ctx->ctx_link);
	}
	if (!was_dead)
		ctx_put(ctx);
	aio_context_cancel_all(ctx);
	aio_context_wait_idle(ctx);
	// Sleepers in io_getevents see the dead context.
	wake_up_all(&ctx->ctx_wait);
}

} // namespace

// ---- completion and kicks (drivers) --------------------------------------

int aio_complete(kiocb* iocb, long res, long res2)
{
	if (is_sync_kiocb(iocb)) {
		BUG_ON(iocb->req_users != 1);
		aio_complete_sync(iocb, res);
		return 1;
	}
	kioctx* ctx = static_cast<kioctx*>(iocb->req_ctx);
	spin_irqsave_guard g(&ctx->ctx_lock);
	if (!list_empty(&iocb->run_link))
		list_del_init(&iocb->run_link);
	if (!(iocb->req_flags & KIOCB_CANCELLED)) {
		aio_ring_add_event(ctx, iocb, res, res2);
		if (iocb->req_eventfd)
			(void)eventfd_signal_count(static_cast<file*>(iocb->req_eventfd), 1);
	}
	bool last = aio_request_put(ctx, iocb);
	if (waitqueue_active(&ctx->ctx_wait))
		wake_up(&ctx->ctx_wait);
	return last;
}

int aio_put_req(kiocb* iocb)
{
	kioctx* ctx = static_cast<kioctx*>(iocb->req_ctx);
	spin_irqsave_guard g(&ctx->ctx_lock);
	return aio_request_put(ctx, iocb);
}

void kick_iocb(kiocb* iocb)
{
	if (is_sync_kiocb(iocb)) {
		iocb->req_flags |= KIOCB_KICKED;
		wake_up_process(static_cast<task_struct*>(iocb->req_obj));
		return;
	}
	kioctx* ctx = static_cast<kioctx*>(iocb->req_ctx);
	spin_irqsave_guard g(&ctx->ctx_lock);
	bool was_kicked = iocb->req_flags & KIOCB_KICKED;
	iocb->req_flags |= KIOCB_KICKED;
	if (was_kicked || (iocb->req_flags & KIOCB_RUNNING) || !list_empty(&iocb->run_link))
		return;
	list_add_tail(&iocb->run_link, &ctx->run_list);
	(void)queue_delayed_work(aio_wq, &ctx->ctx_work, waitqueue_active(&ctx->ctx_wait) ? 1 : KIOCB_RETRY_DELAY_IDLE);
}

namespace {

// A context found on mm's list is one of mm's: says so to the analysis,
// which names the lock of the context's link through the context's own
// space (the debug build checks that the two are one).
inline void ctx_of_space_locked(kioctx* ctx, mm_struct* mm) __must_hold(&mm->ioctx_lock)
	__asserts_held(&ctx->ctx_mm->ioctx_lock)
{
	debug_lock_check(ctx->ctx_mm == mm, "an I/O context on another space's list");
}

} // namespace

void exit_aio(mm_struct* mm)
{
	for (;;) {
		kioctx* ctx;
		{
			spin_guard g(&mm->ioctx_lock);
			if (list_empty(&mm->ioctx_list))
				return;
			ctx = list_first_entry(&mm->ioctx_list, &kioctx::ctx_link);
			ctx_of_space_locked(ctx, mm);
			list_del_init(&ctx->ctx_link);
			ctx->ctx_dead = 1;
		}
		aio_context_cancel_all(ctx);
		aio_context_wait_idle(ctx);
		(void)cancel_delayed_work_sync(&ctx->ctx_work);
		// Deferred file releases hold the context until they ran; the
		// ring must be gone before the space is torn down.
		flush_workqueue(aio_wq);
		int users = __atomic_load_n(&ctx->ctx_users, __ATOMIC_RELAXED);
		if (users != 1)
			printk("<7>exit_aio:ioctx still alive: %d %d %d\n", users, ctx->ctx_dead, ctx->reqs_active);
		ctx_put(ctx);
	}
}

void use_mm(mm_struct* mm)
{
	task_struct* t = current;
	mm_struct* borrowed;
	{
		preempt_guard g;
		borrowed = t->running_mm;
		atomic_inc(&mm->count);
		t->mm = mm;
		t->running_mm = mm;
		switch_mm(borrowed, mm, t);
	}
	// The reference the switch into this worker took on what it borrowed.
	if (borrowed)
		mmdrop(borrowed);
}

void unuse_mm(mm_struct* mm)
{
	// The space stays the running one, with the reference use_mm took,
	// until the next switch away lets it go.
	preempt_guard g;
	BUG_ON(current->mm != mm);
	current->mm = nullptr;
}

// ---- the calls -----------------------------------------------------------

long sys_io_setup(unsigned nr_events, user_ptr<unsigned long> ctxp)
{
	unsigned long id;
	if (get_user(id, ctxp))
		return -EFAULT;
	if (id || !nr_events)
		return -EINVAL;
	if (nr_events > (1u << 28) / sizeof(io_event_record) || nr_events > (1u << 28) / sizeof(kiocb))
		return -EINVAL;
	if (nr_events > aio_max_nr)
		return -EAGAIN;
	if (!current->mm)
		return -EINVAL;
	kioctx* ctx;
	long err = aio_context_create(nr_events, &ctx);
	if (err)
		return err;
	if (put_user(ctx->ctx_id, ctxp)) {
		ctx_get(ctx);
		aio_context_destroy(ctx);
		ctx_put(ctx);
		return -EFAULT;
	}
	return 0;
}

long sys_io_destroy(unsigned long ctx_id)
{
	ctx_ref ctx = lookup_ioctx(ctx_id);
	if (!ctx)
		return -EINVAL;
	aio_context_destroy(ctx.get());
	return 0;
}

long sys_io_getevents(unsigned long ctx_id, long min_nr, long nr, user_ptr<io_event_record> events,
	user_ptr<const timespec> timeout)
{
	ctx_ref ctx = lookup_ioctx(ctx_id);
	if (!ctx)
		return -EINVAL;
	if (min_nr < 0 || nr < min_nr)
		return -EINVAL;
	return read_events(ctx.get(), min_nr, nr, events, timeout);
}

long sys_io_submit(unsigned long ctx_id, long nr, user_ptr<user_ptr<iocb_record>> iocbpp)
{
	if (nr < 0)
		return -EINVAL;
	if (static_cast<unsigned long>(nr) > ~0ul / sizeof(void*) || !access_ok(iocbpp, nr * sizeof(void*)))
		return -EFAULT;
	ctx_ref ctx = lookup_ioctx(ctx_id);
	if (!ctx)
		return -EINVAL;
	long i = 0, err = 0;
	for (; i < nr; i++) {
		u32 addr;
		if (get_user(addr, iocbpp.cast<u32>() + i)) {
			err = -EFAULT;
			break;
		}
		auto user_iocb = user_ptr<iocb_record>::from_addr(addr);
		iocb_record rec;
		if (copy_in(&rec, user_iocb)) {
			err = -EFAULT;
			break;
		}
		err = io_submit_one(ctx.get(), user_iocb, rec);
		if (err)
			break;
	}
	return i ? i : err;
}

long sys_io_cancel(unsigned long ctx_id, user_ptr<iocb_record> user_iocb, user_ptr<io_event_record> result)
{
	u32 key;
	if (get_user(key, user_iocb.field(&iocb_record::aio_key)))
		return -EFAULT;
	ctx_ref ctx = lookup_ioctx(ctx_id);
	if (!ctx)
		return -EINVAL;
	// The request's use for the cancel method, put (taking ctx_lock) once
	// the method has returned; declared before the lock's section, so it
	// is never put with the lock held.
	aio_request_use found;
	int (*cancel)(kiocb*, void*) = nullptr;
	{
		spin_irqsave_guard g(&ctx->ctx_lock);
		for (kiocb* req : list_items(&ctx->active_reqs, &kiocb::active_link)) {
			if (req->req_obj == user_iocb.unchecked() && req->req_key == key) {
				cancel = req->req_cancel;
				if (cancel) {
					req->req_users++;
					req->req_flags |= KIOCB_CANCELLED;
					found = aio_request_use::adopt(req);
				}
				break;
			}
		}
	}
	if (!found)
		return -EINVAL;
	io_event_record ev = { found->req_user_data, reinterpret_cast<unsigned long>(found->req_obj), 0, 0 };
	long ret = cancel(found.get(), &ev);
	found.reset();
	if (!ret && copy_out(result, &ev))
		return -EFAULT;
	return ret;
}

static int __init aio_setup()
{
	kiocb_cachep = kmem_cache_create("kiocb", sizeof(kiocb), 0, SLAB_HW_ALIGN | SLAB_PANIC_IF_FAILED, nullptr);
	kioctx_cachep = kmem_cache_create("kioctx", sizeof(kioctx), 0, SLAB_HW_ALIGN | SLAB_PANIC_IF_FAILED, nullptr);
	aio_wq = create_workqueue("aio");
	if (!aio_wq)
		panic("aio: no work queue");
	INIT_WORK(&fput_work, aio_deferred_fput);
	return 0;
}
fs_initcall(aio_setup);
