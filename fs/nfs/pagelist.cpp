// NFS page requests and I/O batches: one request per byte range of one
// page and open context, reference counted, with a busy bit that serves
// as its lock; the per-inode tree of write requests with its "busy" and
// "commit" tags; and the batch that joins requests for consecutive whole
// pages into one call of at most the transfer size.
#include "internal.h"
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/kref.h>
#include <zuvex/mm.h>
#include <zuvex/pagemap.h>
#include <zuvex/printk.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/wait.h>

namespace {

// Set by nfs_page_cache_init, which must have succeeded before the first request is created.
kmem_cache* nfs_page_cachep;

// Allocations still to fail on purpose (tests only: write-back under
// memory exhaustion cannot be produced on demand otherwise).
atomic_t fail_allocs = { 0 };

nfs_page* page_request_alloc()
{
	// Takes one planned failure by compare-and-swap. If another thread changed the count in
	// between, it is read again, so a count of 2 fails exactly two allocations and never drops
	// below 0.
	for (int n = atomic_read(&fail_allocs); n > 0; n = atomic_read(&fail_allocs))
		if (atomic_cmpxchg(&fail_allocs, n, n - 1) == n)
			return nullptr;
	return kmem_cache_zalloc_obj<nfs_page>(nfs_page_cachep, GFP_KERNEL);
}

// Runs when the last reference goes. It gives back the page and the open context that
// nfs_page_create took.
void nfs_page_free(kref* k)
{
	nfs_page* req = container_of(k, &nfs_page::ref);
	nfs_page_drop_page(req);
	if (req->context)
		nfs_file_context_put(req->context);
	kmem_cache_free(nfs_page_cachep, req);
}

int nfs_wait_bit_killable(void*)
{
	// A nonzero return ends the wait, so a killed task does not sleep on until the request is
	// unlocked.
	if (fatal_signal_pending(current))
		return -ERESTARTSYS;
	schedule();
	return 0;
}

void nfs_page_batch_send(nfs_page_batch* b)
{
	if (!list_empty(&b->list)) {
		// Pages touched, counting the offset into the first one: with 4096-byte pages, base 1000
		// and count 7192 give 12287 >> 12 = 2.
		unsigned npages = static_cast<unsigned>((b->count + b->base + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT);
		int err = b->send(b->ino, &b->list, npages, b->count, b->flags);
		if (err < 0)
			b->error = err;
		else
			b->bytes_sent += b->count;
	}
	// A successful send has to empty the list, or the loop in nfs_page_batch_add would try again.
	// If requests remain, count and base still describe them and are kept.
	if (list_empty(&b->list)) {
		b->count = 0;
		b->base = 0;
	}
}

} // namespace

nfs_page* nfs_page_create(nfs_file_context* ctx, inode*, page* pg, unsigned offset, unsigned count)
{
	nfs_page* req;
	// Write-back threads never see a fatal signal: waiting for memory
	// without a bound would hang them when it does not come, so the
	// allocation gives up after a while and the page stays dirty.
	for (unsigned tries = 0;; tries++) {
		req = page_request_alloc();
		if (req)
			break;
		if (fatal_signal_pending(current))
			return ERR_PTR<nfs_page>(-ERESTARTSYS);
		if (tries + 1 >= NFS_PAGE_CREATE_TRIES) {
			printk(KERN_WARNING "NFS: no memory for a page request after %u tries\n", tries + 1);
			return ERR_PTR<nfs_page>(-ENOMEM);
		}
		// The added tick keeps the sleep from being zero when HZ is below 50.
		schedule_timeout_uninterruptible(HZ / 50 + 1);
	}
	INIT_LIST_HEAD(&req->link);
	// The request holds its own references on page and context, and starts with one reference that
	// belongs to the caller.
	get_page(pg);
	req->pg = pg;
	req->index = pg->index;
	req->offset = offset;
	req->base = offset;
	req->bytes = count;
	req->context = nfs_file_context_get(ctx);
	atomic_set(&req->pieces, 0);
	kref_init(&req->ref);
	return req;
}

// Returns the failures that were still outstanding.
int nfs_page_test_fail_allocs(int n) { return atomic_xchg(&fail_allocs, n); }

void nfs_page_get(nfs_page* req) { kref_get(&req->ref); }

void nfs_page_put(nfs_page* req) { (void)kref_put(&req->ref, nfs_page_free); }

// The pointer is cleared before the reference is dropped, so a second call, such as the one from
// nfs_page_free, does nothing.
void nfs_page_drop_page(nfs_page* req)
{
	if (page* pg = req->pg) {
		req->pg = nullptr;
		put_page(pg);
	}
}

// Returns 1 if the lock was taken. The tree tag is changed without taking nfsi->lock, so the
// caller must hold it, as nfs_page_tree_collect does. No reference is taken either, yet
// nfs_page_unlock drops one: the locker must own a reference to give up.
int nfs_page_trylock(nfs_page* req)
{
	if (test_and_set_bit(PG_BUSY, &req->flags))
		return 0;
	if (req->pg)
		(void)radix_tree_tag_set(&NFS_I(req->context->where.dentry->d_inode)->requests, req->index,
			NFS_PAGE_TAG_LOCKED);
	return 1;
}

void nfs_page_unlock(nfs_page* req)
{
	if (!test_bit(PG_BUSY, &req->flags)) {
		printk(KERN_ERR "NFS: Invalid unlock attempted\n");
		BUG();
	}
	clear_bit(PG_BUSY, &req->flags);
	wake_up_bit(&req->flags, PG_BUSY);
	// Has to come last: it may free the request whose flags the wake-up uses.
	nfs_page_put(req);
}

// The tag is cleared while the busy bit is still held. The other way round, a new holder could set
// the tag and have it wiped here.
void nfs_page_unlock_tagged(nfs_page* req)
{
	if (req->pg) {
		nfs_inode* nfsi = NFS_I(req->context->where.dentry->d_inode);
		spin_guard g(&nfsi->lock);
		(void)radix_tree_tag_clear(&nfsi->requests, req->index, NFS_PAGE_TAG_LOCKED);
	}
	nfs_page_unlock(req);
}

// Returns 0 once the request is free, or -ERESTARTSYS for a killed task. It does not take the
// lock, so the request may be busy again afterwards.
int nfs_page_wait(nfs_page* req)
{
	if (!test_bit(PG_BUSY, &req->flags))
		return 0;
	return out_of_line_wait_on_bit(&req->flags, PG_BUSY, nfs_wait_bit_killable, TASK_KILLABLE);
}

// Locks tagged requests and moves them to dst, each with an extra reference that its unlock will
// drop. Busy ones are skipped and keep their tag for a later pass. An npages of 0 means no upper
// end; first 10 with npages 4 covers 10 to 13.
int nfs_page_tree_collect(nfs_inode* nfsi, list_head* dst, unsigned long first, unsigned npages, unsigned tag)
	__must_hold(&nfsi->lock)
{
	bool bounded = npages != 0;
	unsigned long last = bounded ? first + npages - 1 : 0;
	int moved = 0;
	for (;;) {
		nfs_page* found[16];
		unsigned n = radix_tree_gang_lookup_tag(&nfsi->requests, reinterpret_cast<void**>(found), first, 16, tag);
		if (!n)
			break;
		for (unsigned i = 0; i < n; i++) {
			nfs_page* req = found[i];
			if (bounded && req->index > last)
				return moved;
			first = req->index + 1;
			if (nfs_page_trylock(req)) {
				nfs_page_get(req);
				list_move_tail(&req->link, dst);
				(void)radix_tree_tag_clear(&nfsi->requests, req->index, tag);
				if (++moved == 0x7fffffff)
					return moved;
			}
		}
		// The highest index plus one wraps to 0; going on would start the scan over.
		if (first == 0)
			break;
		// The lock may be dropped here, so nothing from found is used afterwards and the next
		// lookup starts from first.
		cond_resched_lock(&nfsi->lock);
	}
	return moved;
}

// Batches -----------------------------------------------------------------------------------

void nfs_page_batch_init(nfs_page_batch* b, inode* ino, nfs_send_fn send, size_t limit, int flags)
{
	INIT_LIST_HEAD(&b->list);
	b->bytes_sent = 0;
	b->count = 0;
	b->limit = limit;
	b->base = 0;
	b->ino = ino;
	b->send = send;
	b->flags = flags;
	b->error = 0;
}

namespace {

// Joined requests must form one unbroken byte range for the same credentials and lock owner. Only
// the first may start inside its page and only the last may end early: base 512 with 3584 bytes
// reaches 4096 and can be followed by the next page from offset 0. A limit below a page rules out
// joining.
bool can_coalesce(const nfs_page_batch* b, const nfs_page* prev, const nfs_page* req)
{
	if (b->limit < PAGE_CACHE_SIZE || b->count + req->bytes > b->limit)
		return false;
	if (prev->context->cred != req->context->cred || prev->context->lock_owner != req->context->lock_owner)
		return false;
	return req->index == prev->index + 1 && req->base == 0 && prev->base + prev->bytes == PAGE_CACHE_SIZE;
}

} // namespace

// Returns 1 once req is on the list. On 0 req was not added and still belongs to the caller, with
// the reason in b->error, which stays set until the batch is initialised again.
int nfs_page_batch_add(nfs_page_batch* b, nfs_page* req)
{
	for (;;) {
		if (list_empty(&b->list)) {
			b->base = req->base;
			break;
		}
		nfs_page* prev = nfs_page_from_link(b->list.prev);
		if (can_coalesce(b, prev, req))
			break;
		nfs_page_batch_send(b);
		if (b->error < 0)
			return 0;
	}
	list_move_tail(&req->link, &b->list);
	b->count += req->bytes;
	return 1;
}

void nfs_page_batch_finish(nfs_page_batch* b) { nfs_page_batch_send(b); }

// Sends early when index does not follow the last request, since a request for it could not be
// joined anyway.
void nfs_page_batch_flush_gap(nfs_page_batch* b, unsigned long index)
{
	if (list_empty(&b->list))
		return;
	if (index != nfs_page_from_link(b->list.prev)->index + 1)
		nfs_page_batch_send(b);
}

// The size of the file in a page ------------------------------------------------------------

unsigned nfs_page_valid_length(inode* ino, unsigned long index)
{
	loff_t size = ino->i_size;
	if (size <= 0)
		return 0;
	// Working from size - 1 keeps a file that ends on a page boundary right: with 4096-byte pages,
	// size 4096 gives last 0 and a full page, while 4097 gives last 1 with 1 valid byte.
	unsigned long last = static_cast<unsigned long>((size - 1) >> PAGE_CACHE_SHIFT);
	if (index < last)
		return PAGE_CACHE_SIZE;
	if (index == last)
		return static_cast<unsigned>(((size - 1) & (PAGE_CACHE_SIZE - 1)) + 1);
	return 0;
}

s8 nfs_flush_priority(int how)
{
	// Both flags together match neither case and give normal priority, as does having none.
	switch (how & (FLUSH_HIGHPRI | FLUSH_LOWPRI)) {
	case FLUSH_HIGHPRI:
		return RPC_PRIORITY_HIGH;
	case FLUSH_LOWPRI:
		return RPC_PRIORITY_LOW;
	}
	return RPC_PRIORITY_NORMAL;
}

int nfs_page_cache_init()
{
	nfs_page_cachep = kmem_cache_create("nfs_page", sizeof(nfs_page), 0, SLAB_HW_ALIGN, nullptr);
	return nfs_page_cachep ? 0 : -ENOMEM;
}

// Every request must have been freed by now, as a slab cache may only be destroyed when empty.
void nfs_page_cache_exit() { kmem_cache_destroy(nfs_page_cachep); }
