// The NFS read path: page-cache pages become page requests, batched into
// READ calls of at most the mount's read size that run asynchronously on
// "nfsiod"; a read size below a page reads one page with several calls.
// Completion zero-fills past end of file, restarts short reads for the
// rest, and marks and unlocks the pages.
#include "internal.h"
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/highmem.h>
#include <zuvex/mempool.h>
#include <zuvex/mm.h>
#include <zuvex/pagemap.h>
#include <zuvex/printk.h>
#include <zuvex/readahead.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/sunrpc/auth.h>

namespace {

// Reads page-cache pages from the server. nfs_readpage takes one locked page and nfs_readpages a
// list of them, fed through nfs_readpages_filler into a batch; both turn a page into an nfs_page
// request, and read_sender picks how requests become calls. nfs_read_start_rpc fills an
// nfs_read_data and starts the call with one of two callback tables. The done callbacks may run
// several times for one call, since a short read restarts it; the release callbacks end the call
// and let go of its pages. Records come from the mempool, so nfs_read_pool_init must run first.
kmem_cache* nfs_rdata_cachep;
mempool* nfs_rdata_mempool;
constexpr int NFS_READ_POOL_MIN = 32;

void zero_page_range(page* pg, unsigned from, unsigned to)
{
	if (from >= to)
		return;
	char* k = static_cast<char*>(kmap_atomic(pg, KM_USER0));
	memset(k + from, 0, to - from);
	kunmap_atomic(k, KM_USER0);
}

// Ends a request whatever the outcome. The page flags must be final before this point, since a
// reader waiting for the lock looks at them as soon as it is released.
void nfs_read_page_done(nfs_page* req)
{
	page* pg = req->pg;
	if (!page_test(pg, PAGE_UPTODATE) && !page_test(pg, PAGE_ERROR)) {
		// Nothing arrived and no error came: the reader sees a page that
		// is not up to date and reports -EIO.
	}
	unlock_page(pg);
	nfs_page_put(req);
}

void nfs_read_data_release(void* data)
{
	nfs_read_data_free(static_cast<nfs_read_data*>(data));
}

// Short reads are asked again for the rest; a reply of 0 bytes without
// end of file ends the call.
void nfs_read_retry_short(rpc_task* task, nfs_read_data* d)
{
	nfs_readargs* a = &d->args;
	nfs_readres* r = &d->res;
	if (r->eof || r->count == a->count)
		return;
	nfs_inc_stats(d->ino, NFSIOS_SHORTREAD);
	if (r->count == 0)
		return;
	// The three fields move together so that the restarted call goes on where the data stopped:
	// with 10000 of 12288 bytes received at offset 0, it asks for 2288 bytes at offset 10000 and
	// stores them 10000 bytes into the page vector.
	a->offset += r->count;
	a->pgbase += r->count;
	a->count -= r->count;
	// The reply decoder never lets a count exceed the one it finds here:
	// the rest may come whole.
	r->count = a->count;
	rpc_restart_call(task);
}

void nfs_read_pages_done(rpc_task* task, void* data)
{
	auto* d = static_cast<nfs_read_data*>(data);
	if (nfs_readpage_result(task, d) != 0)
		return;
	if (task->status < 0)
		return;
	// Zeroing comes before a page is marked up to date, and both come before the retry, which
	// moves pgbase and count.
	nfs_read_zero_tail(d);
	// Pages entirely covered by the data are up to date; a last partial
	// one only with end of file or the whole count.
	u32 count = d->res.eof ? d->args.count : d->res.count;
	// With 4096-byte pages, a reply of 10000 of 12288 bytes from base 0 marks pages 0 and 1 and
	// leaves end at 1808, so page 2 stays unmarked. The restarted call has base 10000: it starts
	// at page 2 with end = 1808 + 2288 = 4096, which marks that page too.
	if (count) {
		unsigned base = d->args.pgbase;
		page** pages = d->args.pages + (base >> PAGE_CACHE_SHIFT);
		u32 end = (base & (PAGE_CACHE_SIZE - 1)) + count;
		for (; end >= PAGE_CACHE_SIZE; end -= PAGE_CACHE_SIZE, pages++)
			page_set(*pages, PAGE_UPTODATE);
		if (end && (d->res.eof || d->res.count == d->args.count))
			page_set(*pages, PAGE_UPTODATE);
	}
	nfs_read_retry_short(task, d);
}

// Runs when the call is over, restarts included. Pages the done callback did not mark are unlocked
// as well, so their readers see the failure. The requests go before the record, whose release
// drops the context reference.
void nfs_read_pages_release(void* data)
{
	auto* d = static_cast<nfs_read_data*>(data);
	while (!list_empty(&d->pages)) {
		nfs_page* req = nfs_page_from_link(d->pages.next);
		nfs_page_list_remove(req);
		nfs_read_page_done(req);
	}
	nfs_read_data_release(d);
}

// Leaves the page flags to the release, since other pieces of the same page may still be running.
void nfs_read_split_done(rpc_task* task, void* data)
{
	auto* d = static_cast<nfs_read_data*>(data);
	if (nfs_readpage_result(task, d) != 0)
		return;
	if (task->status < 0)
		return;
	nfs_read_zero_tail(d);
	nfs_read_retry_short(task, d);
}

void nfs_read_split_release(void* data)
{
	auto* d = static_cast<nfs_read_data*>(data);
	nfs_page* req = d->req;
	page* pg = req->pg;
	// A piece that ended without its data (an error, or nothing arrived
	// without end of file) leaves the page not up to date.
	if (d->status < 0 || (d->res.count != d->args.count && !d->res.eof))
		page_set(pg, PAGE_ERROR);
	// The last piece to finish settles the page. A failed piece has set PAGE_ERROR, which keeps
	// the page from being marked up to date even if the others succeeded.
	if (atomic_dec_and_test(&req->pieces)) {
		if (!page_test(pg, PAGE_ERROR))
			page_set(pg, PAGE_UPTODATE);
		nfs_read_page_done(req);
	}
	nfs_read_data_release(d);
}

const rpc_task_callbacks nfs_read_full_ops = { nullptr, nfs_read_pages_done, nfs_read_pages_release };
const rpc_task_callbacks nfs_read_partial_ops = { nullptr, nfs_read_split_done, nfs_read_split_release };

int nfs_read_start_rpc(nfs_page* req, nfs_read_data* d, const rpc_task_callbacks* ops, unsigned count,
	unsigned offset)
{
	inode* ino = req->context->where.dentry->d_inode;
	// The index is widened before the shift so that the position cannot overflow a narrower type.
	// With 4096-byte pages, index 3, request offset 0 and piece offset 1024 give 13312.
	u64 pos = (static_cast<u64>(req->index) << PAGE_CACHE_SHIFT) + req->offset + offset;
	nfs_read_prepare(d, req->context, ino, pos, req->base + offset, count);
	nfs_trace(NFSDBG_PAGECACHE, "NFS: initiated read call (req %s/%lld, %u bytes @ offset %llu)\n",
		ino->i_sb->s_id, static_cast<long long>(NFS_I(ino)->fileid), count, static_cast<unsigned long long>(pos));
	int pid = nfs_data_call_run(d, &nfs_protocol_ops::read_setup, ops, 0);
	return pid < 0 ? pid : 0;
}

// Sends the listed requests as one call. If no record can be had, the requests are ended here with
// their pages in error, so that nobody waits on a page lock that no call would release.
int nfs_read_send_pages(inode*, list_head* head, unsigned npages, size_t count, int)
{
	nfs_read_data* d = nfs_read_data_new(npages);
	if (!d) {
		while (!list_empty(head)) {
			nfs_page* req = nfs_page_from_link(head->next);
			nfs_page_list_remove(req);
			page_set(req->pg, PAGE_ERROR);
			nfs_read_page_done(req);
		}
		return -ENOMEM;
	}
	return nfs_read_start_rpc(nfs_batch_take(d, head), d, &nfs_read_full_ops, static_cast<unsigned>(count), 0);
}

// Takes just the first request, so the list must hold a single one. The number of pieces is
// rounded up: 4096 bytes at an rsize of 1500 give 5595 / 1500 = 3.
int nfs_read_send_split_page(inode* ino, list_head* head, unsigned, size_t count, int)
{
	nfs_page* req = nfs_page_from_link(head->next);
	nfs_page_list_remove(req);
	page* pg = req->pg;
	unsigned rsize = NFS_SERVER(ino)->rsize;
	unsigned pieces = static_cast<unsigned>((count + rsize - 1) / rsize);
	list_head records;
	if (!nfs_piece_records<nfs_read_data, nfs_read_data_new, nfs_read_data_free>(&records, pieces)) {
		page_set(pg, PAGE_ERROR);
		nfs_read_page_done(req);
		return -ENOMEM;
	}
	// Set before the first piece starts: a quick completion could otherwise bring the count to
	// zero and unlock the page with pieces still to send. An old error flag is cleared here too,
	// as the release would take it for a failure of this read.
	atomic_set(&req->pieces, static_cast<int>(pieces));
	page_clear(pg, PAGE_ERROR);
	return nfs_piece_start<nfs_read_data>(&records, count, rsize, [req, pg](nfs_read_data* d, unsigned len, unsigned off) {
		d->pagevec[0] = pg;
		d->req = req;
		return nfs_read_start_rpc(req, d, &nfs_read_partial_ops, len, off);
	});
}

nfs_send_fn read_sender(inode* ino)
{
	return NFS_SERVER(ino)->rsize >= PAGE_CACHE_SIZE ? nfs_read_send_pages : nfs_read_send_split_page;
}

nfs_file_context* read_context(file* f, inode* ino)
{
	if (f)
		return nfs_file_context_get(nfs_file_ctx(f));
	return nfs_file_context_find(ino, FMODE_READ);
}

struct readpages_desc {
	nfs_page_batch* batch;
	nfs_file_context* ctx;
};

int nfs_readpages_filler(void* data, page* pg)
{
	auto* desc = static_cast<readpages_desc*>(data);
	inode* ino = pg->mapping_ptr->host;
	unsigned len = nfs_page_valid_length(ino, pg->index);
	if (len == 0) {
		zero_page_range(pg, 0, PAGE_CACHE_SIZE);
		page_set(pg, PAGE_UPTODATE);
		unlock_page(pg);
		return 0;
	}
	nfs_page* req = nfs_page_create(desc->ctx, ino, pg, 0, len);
	if (IS_ERR(req)) {
		page_set(pg, PAGE_ERROR);
		unlock_page(pg);
		return static_cast<int>(PTR_ERR(req));
	}
	// The call asks for len bytes only, so the rest is zeroed here, before the batch gets the
	// request and a completion can unlock the page.
	if (len < PAGE_CACHE_SIZE)
		zero_page_range(pg, len, PAGE_CACHE_SIZE);
	if (!nfs_page_batch_add(desc->batch, req)) {
		nfs_page_put(req);
		unlock_page(pg);
		return desc->batch->error;
	}
	return 0;
}

} // namespace

nfs_read_data* nfs_read_data_new(unsigned npages) { return nfs_call_data_alloc<nfs_read_data>(nfs_rdata_mempool, npages); }

void nfs_read_data_free(nfs_read_data* d)
{
	// The call's own reference goes last, after its pages' requests: a
	// close waiting for the context's reads then holds the only one.
	nfs_file_context* ctx = d->args.context;
	d->args.context = nullptr;
	nfs_call_data_release(nfs_rdata_mempool, d);
	if (ctx)
		nfs_file_context_put_read(ctx);
}

void nfs_read_prepare(nfs_read_data* d, nfs_file_context* ctx, inode* ino, u64 offset, unsigned pgbase, unsigned count)
{
	d->ino = ino;
	d->cred = ctx->cred;
	d->args.fh = NFS_FH(ino);
	d->args.offset = offset;
	d->args.pgbase = pgbase;
	d->args.pages = d->pagevec;
	d->args.count = count;
	// This reference and the count in ctx->reads are given back together by nfs_read_data_free.
	d->args.context = nfs_file_context_get(ctx);
	atomic_inc(&ctx->reads);
	d->res.attrs = &d->attrs;
	d->res.count = count;
	d->res.eof = 0;
	// Stands until nfs_readpage_result records an outcome, so a piece released without one counts
	// as failed.
	d->status = -EIO;
	nfs_attr_reset(&d->attrs);
}

// Acts only on a short reply at end of file. With 4096-byte pages, base 0, 12288 bytes asked and
// 5000 received, the first pass clears bytes 904 to 4095 of page 1 and the second all of page 2.
void nfs_read_zero_tail(nfs_read_data* d)
{
	if (!d->res.eof || d->res.count >= d->args.count)
		return;
	u32 from = d->args.pgbase + d->res.count, to = d->args.pgbase + d->args.count;
	while (from < to) {
		unsigned off = from & (PAGE_CACHE_SIZE - 1);
		unsigned n = static_cast<unsigned>(to - from < PAGE_CACHE_SIZE - off ? to - from : PAGE_CACHE_SIZE - off);
		zero_page_range(d->args.pages[from >> PAGE_CACHE_SHIFT], off, off + n);
		from += n;
	}
}

int nfs_readpage_result(rpc_task* task, nfs_read_data* d)
{
	nfs_trace(NFSDBG_PAGECACHE, "NFS: %s: %5u, (status %d)\n", "nfs_readpage_result", task->pid, task->status);
	// A nonzero answer means the protocol has dealt with the completion itself; the done callbacks
	// then return without touching pages or counts.
	if (int taken = NFS_PROTO(d->ino)->read_done(task, d))
		return taken;
	if (task->status >= 0)
		NFS_SERVER(d->ino)->stats->bytes[4] += d->res.count;
	d->status = task->status < 0 ? task->status : 0;
	if (task->status == -ESTALE) {
		nfs_inode* nfsi = NFS_I(d->ino);
		set_bit(NFS_INO_STALE, &nfsi->state_bits);
		spin_guard g(&nfsi->lock);
		nfsi->invalid |= NFS_INO_INVALID_ATTR | NFS_INO_INVALID_ACCESS;
	}
	if (task->status < 0) {
		// The release sees the count unchanged from "nothing arrived".
		d->res.count = 0;
		d->res.eof = 0;
	}
	return 0;
}

// Takes a locked page. Each early return unlocks it; once a request is sent, its completion does.
int nfs_readpage(file* f, page* pg)
{
	inode* ino = pg->mapping_ptr->host;
	nfs_inc_stats(ino, NFSIOS_VFSREADPAGE);
	NFS_SERVER(ino)->stats->bytes[6]++;
	nfs_trace(NFSDBG_PAGECACHE, "NFS: nfs_readpage (%pt %ld@%lu)\n", pg, PAGE_CACHE_SIZE,
		pg->index);
	int error = nfs_page_flush_wait(ino, pg);
	if (error || page_test(pg, PAGE_UPTODATE)) {
		unlock_page(pg);
		return error;
	}
	if (nfs_inode_stale(ino)) {
		unlock_page(pg);
		return -ESTALE;
	}
	nfs_file_context* ctx = read_context(f, ino);
	if (!ctx) {
		unlock_page(pg);
		return -EBADF;
	}
	unsigned len = nfs_page_valid_length(ino, pg->index);
	if (len == 0) {
		zero_page_range(pg, 0, PAGE_CACHE_SIZE);
		page_set(pg, PAGE_UPTODATE);
		unlock_page(pg);
		nfs_file_context_put(ctx);
		return 0;
	}
	nfs_page* req = nfs_page_create(ctx, ino, pg, 0, len);
	if (IS_ERR(req)) {
		unlock_page(pg);
		nfs_file_context_put(ctx);
		return static_cast<int>(PTR_ERR(req));
	}
	if (len < PAGE_CACHE_SIZE)
		zero_page_range(pg, len, PAGE_CACHE_SIZE);
	// The sender's result is dropped: when it cannot allocate, it has already marked the page in
	// error and unlocked it.
	list_head one;
	INIT_LIST_HEAD(&one);
	nfs_page_list_add(req, &one);
	(void)read_sender(ino)(ino, &one, 1, len, 0);
	nfs_file_context_put(ctx);
	return 0;
}

int nfs_readpages(file* f, mapping* m, list_head* pages, unsigned nr)
{
	inode* ino = m->host;
	nfs_inc_stats(ino, NFSIOS_VFSREADPAGES);
	nfs_trace(NFSDBG_PAGECACHE, "NFS: nfs_readpages (%s/%lld %u)\n", ino->i_sb->s_id,
		static_cast<long long>(NFS_I(ino)->fileid), nr);
	if (nfs_inode_stale(ino))
		return -ESTALE;
	nfs_file_context* ctx = read_context(f, ino);
	if (!ctx)
		return -EBADF;
	nfs_page_batch batch;
	nfs_page_batch_init(&batch, ino, read_sender(ino), NFS_SERVER(ino)->rsize, 0);
	readpages_desc desc = { &batch, ctx };
	int ret = read_cache_pages(m, pages, nfs_readpages_filler, &desc);
	// Must come before bytes_sent is read and before the context is put. The page count is rounded
	// up: 10000 bytes in 4096-byte pages add 3.
	nfs_page_batch_finish(&batch);
	NFS_SERVER(ino)->stats->bytes[6] += (batch.bytes_sent + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT;
	nfs_file_context_put(ctx);
	return ret;
}

int nfs_read_pool_init()
{
	nfs_rdata_cachep = kmem_cache_create("nfs_read_data", sizeof(nfs_read_data), 0, SLAB_HW_ALIGN, nullptr);
	if (!nfs_rdata_cachep)
		return -ENOMEM;
	nfs_rdata_mempool = mempool_create(NFS_READ_POOL_MIN, mempool_alloc_slab, mempool_free_slab, nfs_rdata_cachep);
	if (!nfs_rdata_mempool) {
		kmem_cache_destroy(nfs_rdata_cachep);
		return -ENOMEM;
	}
	return 0;
}

void nfs_read_pool_exit()
{
	// The pool goes first, because its reserved records return to the slab cache.
	mempool_destroy(nfs_rdata_mempool);
	kmem_cache_destroy(nfs_rdata_cachep);
}
