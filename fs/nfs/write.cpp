// NFS write-back: data copied into a page becomes (or widens) the page's
// write request; dirty pages are batched into WRITE calls; replies that
// are not yet stable leave the requests waiting for one COMMIT of the
// whole file, and a changed server verifier makes their pages dirty
// again.  Errors are kept in the open context for the next close or fsync.
#include "internal.h"
#include <zuvex/backing-dev.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/jiffies.h>
#include <zuvex/mempool.h>
#include <zuvex/mm.h>
#include <zuvex/mmzone.h>
#include <zuvex/pagemap.h>
#include <zuvex/printk.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/sunrpc/auth.h>
#include <zuvex/writeback.h>

// Gives a written page one request, held in the page's private word and in the inode's radix tree,
// both changed under the inode's lock. nfs_updatepage creates or widens the request; write-back
// makes it busy, puts the page under write-back and passes it through a batch to a WRITE, whose
// release callback removes it, queues it for COMMIT or makes the page dirty again.
// nfs_write_sync_range waits for busy requests before it collects those marked for COMMIT, so a
// callback must mark a request before unlocking it. commit_count follows the tagged requests, and
// whoever takes one off that queue lowers it. nfs_data_pools_init has to succeed first, as the
// call records come from its pools.
workqueue* nfsiod_workqueue;

namespace {

kmem_cache* nfs_wdata_cachep;
mempool* nfs_wdata_mempool;
// Shares the slab cache of the write pool but keeps its own reserve, so that WRITE calls cannot
// use up the records a COMMIT needs.
mempool* nfs_commit_mempool;
constexpr int NFS_WRITE_POOL_MIN = 32, NFS_COMMIT_POOL_MIN = 4;
constexpr unsigned long NFS_WARN_INTERVAL = 300 * HZ;

// True at most once per interval (and the first time).
bool warn_due(unsigned long* next, bool* armed)
{
	// next starts at 0, which jiffies may lie on either side of, so the time is compared only once
	// armed says that next was set.
	if (*armed && time_before(jiffies, *next))
		return false;
	*armed = true;
	*next = jiffies + NFS_WARN_INTERVAL;
	return true;
}

// Both limits are compared with page counts, so a page counts as 4 KB here. With nfs_congestion_kb
// at 16384 the volume becomes congested at 4097 pages and clears at 3071; the gap keeps it from
// switching with every page.
long congestion_on() { return nfs_congestion_kb / 4; }
long congestion_off() { return nfs_congestion_kb / 4 - nfs_congestion_kb / 16; }
// Write-back walks held back by a congested volume, woken when it clears.
waitqueue_head congestion_waiters = { {}, { &congestion_waiters.task_list, &congestion_waiters.task_list } };

inode* req_inode(nfs_page* req) { return req->context->where.dentry->d_inode; }

// The page's request with a reference, or none.
nfs_page* page_request_locked(page* pg)
{
	// The caller holds the inode's lock. The flag and the private word change together under it,
	// and the reference is taken before a remover can drop the request.
	if (!page_test(pg, PAGE_HAS_PRIVATE))
		return nullptr;
	auto* req = reinterpret_cast<nfs_page*>(pg->private_word);
	nfs_page_get(req);
	return req;
}

nfs_page* page_request(inode* ino, page* pg)
{
	spin_guard g(&NFS_I(ino)->lock);
	return page_request_locked(pg);
}

void context_set_write_error(nfs_file_context* ctx, int error)
{
	// A later error replaces an earlier one in the context.
	ctx->error = error;
	set_bit(0, &ctx->flags);
}

void end_page_io(inode* ino, page* pg)
{
	// Undoes one page's share of nfs_write_page_queue: the write-back state set there and the
	// count in writeback_pages. Each queued page must come through here once, or the count never
	// falls and the volume stays congested.
	end_page_writeback(pg);
	nfs_server* server = NFS_SERVER(ino);
	// Below the threshold every page that ends clears, which wakes the
	// congestion_wait sleepers (write-back loops waiting for progress);
	// the walks held back by this volume only when it was congested.
	if (atomic_dec_return(&server->writeback_pages) < congestion_off()) {
		bool was_congested = bdi_write_congested(&server->backing_dev);
		clear_bdi_congested(&server->backing_dev, 1);
		if (was_congested)
			wake_up_all(&congestion_waiters);
	}
}

// Removes a busy request from its page and the inode's tree.
void nfs_page_remove(nfs_page* req)
{
	// Fetched first because the context is reached through the request. The caller has its own
	// reference, so it can still unlock the request after this returns.
	inode* ino = req_inode(req);
	nfs_inode* nfsi = NFS_I(ino);
	bool last;
	{
		spin_guard g(&nfsi->lock);
		if (page* pg = req->pg) {
			pg->private_word = 0;
			page_clear(pg, PAGE_HAS_PRIVATE);
		}
		(void)radix_tree_delete(&nfsi->requests, req->index);
		// The tree as a whole holds one inode reference, taken by update_request for the first
		// request and given back with the last.
		last = --nfsi->request_count == 0;
	}
	// Outside the lock, since the final iput may sleep and tear the inode down.
	if (last)
		iput(ino);
	nfs_page_drop_page(req);
	// Drops the reference that stood for the page and the tree.
	nfs_page_put(req);
}

void mark_commit(nfs_page* req)
{
	inode* ino = req_inode(req);
	nfs_inode* nfsi = NFS_I(ino);
	{
		spin_guard g(&nfsi->lock);
		// Count and tag move together under the lock; nfs_write_sync_range trusts a count of 0 to
		// mean that nothing waits for COMMIT.
		nfsi->commit_count++;
		set_bit(PG_NEED_COMMIT, &req->flags);
		(void)radix_tree_tag_set(&nfsi->requests, req->index, NFS_PAGE_TAG_COMMIT);
	}
	inc_zone_page_state(req->pg, NR_UNSTABLE_NFS);
	// A dirty inode gets written later, and nfs_write_inode then sends the COMMIT even if nobody
	// calls fsync.
	mark_inode_dirty(ino);
}

// Puts a collected request back on the commit queue (it is still counted
// as unstable).
void requeue_commit(nfs_page* req)
{
	nfs_inode* nfsi = NFS_I(req_inode(req));
	// PG_NEED_COMMIT was never cleared on this path, so only the count and the tag that the
	// collector took away are restored.
	spin_guard g(&nfsi->lock);
	nfsi->commit_count++;
	(void)radix_tree_tag_set(&nfsi->requests, req->index, NFS_PAGE_TAG_COMMIT);
}

bool clear_commit(nfs_page* req)
{
	// Only the caller that really clears the bit gets true, so the zone counter drops once per
	// request. commit_count and the tree tag are left alone: a caller that did not get the request
	// from the collector has to adjust them itself.
	if (!test_and_clear_bit(PG_NEED_COMMIT, &req->flags))
		return false;
	if (req->pg)
		dec_zone_page_state(req->pg, NR_UNSTABLE_NFS);
	return true;
}

void redirty(nfs_page* req)
{
	// The page is made dirty before its write-back ends, so there is no moment at which it looks
	// clean while its data is unsent. The request stays attached and keeps its range for the next
	// try.
	inode* ino = req_inode(req);
	(void)__set_page_dirty_nobuffers(req->pg);
	end_page_io(ino, req->pg);
	nfs_page_unlock_tagged(req);
}

void write_error(nfs_page* req, int status)
{
	// The callers then remove the request instead of making the page dirty, so the data is not
	// sent again. The error is therefore recorded in the page, the mapping and the context, and
	// the cached data is marked stale.
	page_set(req->pg, PAGE_ERROR);
	mapping_set_error(req->pg->mapping_ptr, status);
	nfs_inode_data_stale(req_inode(req));
	context_set_write_error(req->context, status);
}

// Calls -----------------------------------------------------------------------------------

void nfs_write_pages_release(void* data)
{
	// Ends a call that carried whole requests; its one status and verifier apply to all of them.
	auto* d = static_cast<nfs_write_data*>(data);
	while (!list_empty(&d->pages)) {
		nfs_page* req = nfs_page_from_link(d->pages.next);
		nfs_page_list_remove(req);
		inode* ino = req_inode(req);
		if (d->status < 0) {
			write_error(req, d->status);
			// Comes before the removal, which may give back the tree's inode reference.
			end_page_io(ino, req->pg);
			nfs_page_remove(req);
		} else if (d->verf.committed != NFS_FILE_SYNC) {
			// Anything short of NFS_FILE_SYNC needs a COMMIT, NFS_DATA_SYNC included. Each request
			// keeps its own copy of the verifier, because one COMMIT may gather requests from many
			// WRITE calls.
			memcpy(&req->verf, &d->verf, sizeof(req->verf));
			mark_commit(req);
			end_page_io(ino, req->pg);
		} else {
			end_page_io(ino, req->pg);
			nfs_page_remove(req);
		}
		// Last, so that a waiter woken by it already finds the request removed or tagged for
		// COMMIT.
		nfs_page_unlock_tagged(req);
	}
	nfs_write_data_free(d);
}

void nfs_write_split_done(rpc_task* task, void* data)
{
	auto* d = static_cast<nfs_write_data*>(data);
	nfs_trace(NFSDBG_PAGECACHE, "NFS: %5u write(%s/%lld %d@%lld)", task->pid, d->ino->i_sb->s_id,
		static_cast<long long>(NFS_I(d->ino)->fileid), d->req->bytes,
		static_cast<long long>((static_cast<u64>(d->req->index) << PAGE_CACHE_SHIFT) + d->req->offset));
	(void)nfs_writeback_done(task, d);
}

void nfs_write_split_release(void* data)
{
	auto* d = static_cast<nfs_write_data*>(data);
	nfs_page* req = d->req;
	inode* ino = req_inode(req);
	if (d->status < 0) {
		write_error(req, d->status);
	} else if (d->verf.committed != NFS_FILE_SYNC) {
		// Makes looking at the flags, comparing the verifier and storing it one step among the
		// pieces of the page.
		spin_guard g(&NFS_I(ino)->lock);
		if (test_bit(PG_RESEND, &req->flags)) {
		} else if (!test_bit(PG_VERF_HELD, &req->flags)) {
			// The first unstable piece leaves its verifier for the others to match. With replies
			// A, A, B, A the second agrees, the third sets PG_RESEND and clears this bit, and the
			// fourth changes nothing, so the whole page is sent again.
			set_bit(PG_VERF_HELD, &req->flags);
			memcpy(&req->verf, &d->verf, sizeof(req->verf));
		} else if (memcmp(&req->verf, &d->verf, sizeof(req->verf)) != 0) {
			// The server restarted between two pieces of the page.
			set_bit(PG_RESEND, &req->flags);
			clear_bit(PG_VERF_HELD, &req->flags);
		}
	}
	// The last piece to end decides for the page. A failed piece outweighs the rest, then come a
	// common verifier and a resend; with none of these, all pieces were written with NFS_FILE_SYNC
	// and the request is finished.
	if (atomic_dec_and_test(&req->pieces)) {
		page* pg = req->pg;
		if (page_test(pg, PAGE_ERROR)) {
			end_page_io(ino, pg);
			nfs_page_remove(req);
		} else if (test_and_clear_bit(PG_VERF_HELD, &req->flags)) {
			mark_commit(req);
			end_page_io(ino, pg);
		} else if (test_and_clear_bit(PG_RESEND, &req->flags)) {
			(void)__set_page_dirty_nobuffers(pg);
			end_page_io(ino, pg);
		} else {
			end_page_io(ino, pg);
			nfs_page_remove(req);
		}
		nfs_page_unlock_tagged(req);
	}
	nfs_write_data_free(d);
}

const rpc_task_callbacks nfs_write_full_ops = { nullptr, nfs_write_call_done, nfs_write_pages_release };
const rpc_task_callbacks nfs_write_partial_ops = { nullptr, nfs_write_split_done, nfs_write_split_release };

int nfs_write_start_rpc(nfs_page* req, nfs_write_data* d, const rpc_task_callbacks* ops, unsigned count,
	unsigned offset, int how)
{
	inode* ino = req_inode(req);
	// The index is widened before the shift so that large files do not overflow a 32-bit long.
	// With 4096-byte pages, index 3, request offset 512 and piece offset 1024 give 12288 + 512 +
	// 1024 = 13824.
	u64 pos = (static_cast<u64>(req->index) << PAGE_CACHE_SHIFT) + req->offset + offset;
	u32 stable = NFS_UNSTABLE;
	// When requests already wait for COMMIT, one has to be sent anyway, so NFS_DATA_SYNC is
	// enough; otherwise NFS_FILE_SYNC saves the COMMIT.
	if (how & FLUSH_STABLE)
		stable = unguarded_read(NFS_I(ino)->commit_count) ? NFS_DATA_SYNC : NFS_FILE_SYNC;   // a hint for the write's kind
	nfs_write_prepare(d, req->context, ino, pos, req->base + offset, count, stable);
	d->req = req;
	nfs_trace(NFSDBG_PAGECACHE, "NFS: initiated write call (req %s/%lld, %u bytes @ offset %llu)\n",
		ino->i_sb->s_id, static_cast<long long>(NFS_I(ino)->fileid), count, static_cast<unsigned long long>(pos));
	int pid = nfs_data_call_run(d, &nfs_protocol_ops::write_setup, ops, how);
	return pid < 0 ? pid : 0;
}

int nfs_write_send_pages(inode*, list_head* head, unsigned npages, size_t count, int how)
{
	nfs_write_data* d = nfs_write_data_new(npages);
	if (!d) {
		// The pages are under write-back already. Without redirty they would stay so for good, and
		// anyone waiting for them would hang.
		while (!list_empty(head)) {
			nfs_page* req = nfs_page_from_link(head->next);
			nfs_page_list_remove(req);
			redirty(req);
		}
		return -ENOMEM;
	}
	return nfs_write_start_rpc(nfs_batch_take(d, head), d, &nfs_write_full_ops, static_cast<unsigned>(count), 0, how);
}

int nfs_write_send_split_page(inode* ino, list_head* head, unsigned, size_t count, int how)
{
	// Takes just the first request on the list; the pieces all refer to it.
	nfs_page* req = nfs_page_from_link(head->next);
	nfs_page_list_remove(req);
	page* pg = req->pg;
	unsigned wsize = NFS_SERVER(ino)->wsize;
	// Rounds up: 3000 bytes with a wsize of 1024 make 3 pieces of 1024, 1024 and 952 bytes.
	unsigned pieces = static_cast<unsigned>((count + wsize - 1) / wsize);
	list_head records;
	// All records are allocated before the first call starts, so on failure nothing is in flight
	// and the page can simply be made dirty again.
	if (!nfs_piece_records<nfs_write_data, nfs_write_data_new, nfs_write_data_free>(&records, pieces)) {
		redirty(req);
		return -ENOMEM;
	}
	// Set before any call starts, because the first piece may end while later ones are still being
	// sent.
	atomic_set(&req->pieces, static_cast<int>(pieces));
	// nfs_write_split_release reads this flag as the failure of one of these pieces, so an old
	// error must not survive into the new attempt.
	page_clear(pg, PAGE_ERROR);
	return nfs_piece_start<nfs_write_data>(&records, count, wsize, [req, pg, how](nfs_write_data* d, unsigned len,
										  unsigned off) {
		d->pagevec[0] = pg;
		return nfs_write_start_rpc(req, d, &nfs_write_partial_ops, len, off, how);
	});
}

nfs_send_fn write_sender(inode* ino)
{
	return NFS_SERVER(ino)->wsize >= PAGE_CACHE_SIZE ? nfs_write_send_pages : nfs_write_send_split_page;
}

int wb_priority(const writeback_request* wbc)
{
	// Reclaim wants the page free soon, and a stable write spares it the wait for a COMMIT. It is
	// tested first and so wins over WB_FOR_KUPDATE.
	if (wbc->flags & WB_FOR_RECLAIM)
		return FLUSH_HIGHPRI | FLUSH_STABLE;
	if (wbc->flags & WB_FOR_KUPDATE)
		return FLUSH_LOWPRI;
	return 0;
}

// Queues one locked page's request on the batch.
int nfs_write_page_queue(page* pg, nfs_page_batch* b)
{
	inode* ino = pg->mapping_ptr->host;
	nfs_inode* nfsi = NFS_I(ino);
	nfs_server* server = NFS_SERVER(ino);
	nfs_inc_stats(ino, NFSIOS_VFSWRITEPAGE);
	server->stats->bytes[7]++;
	nfs_page_batch_flush_gap(b, pg->index);
	nfs_page* req;
	for (;;) {
		spin_guard g(&nfsi->lock);
		req = page_request_locked(pg);
		// No request means that nothing was recorded for this page, which is not an error.
		if (!req)
			return 0;
		if (nfs_page_trylock(req))
			break;
		// The wait sleeps, so the lock is dropped; the reference keeps the request alive
		// meanwhile. Afterwards the page is looked up afresh, since its request may be gone or
		// replaced.
		g.unlock();
		int err = nfs_page_wait(req);
		nfs_page_put(req);
		if (err)
			return err;
	}
	// A page dirtied again through a mapping while its data waited for
	// COMMIT is written again.
	if (clear_commit(req)) {
		spin_guard g(&nfsi->lock);
		nfsi->commit_count--;
		(void)radix_tree_tag_clear(&nfsi->requests, req->index, NFS_PAGE_TAG_COMMIT);
	}
	(void)test_set_page_writeback(pg);
	if (atomic_inc_return(&server->writeback_pages) > congestion_on())
		set_bdi_congested(&server->backing_dev, 1);
	// The page is already counted and under write-back here, so a refused request has to go
	// through redirty to undo both.
	if (!nfs_page_batch_add(b, req)) {
		redirty(req);
		return b->error;
	}
	return 0;
}

int nfs_write_one_page(page* pg, int how)
{
	inode* ino = pg->mapping_ptr->host;
	nfs_page_batch b;
	nfs_page_batch_init(&b, ino, write_sender(ino), NFS_SERVER(ino)->wsize, how);
	int err = nfs_write_page_queue(pg, &b);
	// Runs even if queueing failed, because the batch lives on this stack and must not keep
	// requests. Errors of the sends made here show up in b.error, which is why it is read
	// afterwards.
	nfs_page_batch_finish(&b);
	if (err < 0)
		return err;
	return b.error < 0 ? b.error : 0;
}

// The throttle of the volume's pages under write-back: the page that takes
// them past the limit makes the volume congested, and a walk that then has
// another page for it sends what it gathered and waits until enough of the
// volume's writes have ended.  Without the wait a writer held back by the
// dirty limits, write-back started before the volume became congested, or
// an fsync put every dirty page of the file under write-back at once.
void wait_for_room(page* pg, nfs_page_batch* b)
{
	nfs_server* server = NFS_SERVER(pg->mapping_ptr->host);
	if (!bdi_write_congested(&server->backing_dev))
		return;
	// The gathered pages count towards the congestion. If they were held back unsent, the count
	// might never fall far enough to end the wait below.
	nfs_page_batch_finish(b);
	nfs_inc_stats(pg->mapping_ptr->host, NFSIOS_CONGESTIONWAIT);
	wait_event(&congestion_waiters, [server] { return !bdi_write_congested(&server->backing_dev); });
}

int writepages_callback(page* pg, writeback_request*, void* data)
{
	wait_for_room(pg, static_cast<nfs_page_batch*>(data));
	int ret = nfs_write_page_queue(pg, static_cast<nfs_page_batch*>(data));
	// The walk hands the page over locked, and it is unlocked here on failure too.
	unlock_page(pg);
	return ret;
}

int write_dirty_pages_how(mapping* m, writeback_request* wbc, int how)
{
	inode* ino = m->host;
	nfs_inc_stats(ino, NFSIOS_VFSWRITEPAGES);
	nfs_page_batch b;
	nfs_page_batch_init(&b, ino, write_sender(ino), NFS_SERVER(ino)->wsize, how);
	int err = write_cache_pages(m, wbc, writepages_callback, &b);
	nfs_page_batch_finish(&b);
	if (err < 0)
		return err;
	return b.error < 0 ? b.error : 0;
}

// COMMIT -----------------------------------------------------------------------------------

void nfs_commit_call_release(void* data)
{
	// Settles each collected request by itself. The collector already lowered commit_count, so
	// only the flag and the zone counter are left to clear, and that happens while the request
	// still has its page.
	auto* d = static_cast<nfs_write_data*>(data);
	int status = d->status;
	while (!list_empty(&d->pages)) {
		nfs_page* req = nfs_page_from_link(d->pages.next);
		nfs_page_list_remove(req);
		(void)clear_commit(req);
		nfs_trace(NFSDBG_PAGECACHE, "NFS:       commit (%s/%lld %d@%lld)", req_inode(req)->i_sb->s_id,
			static_cast<long long>(NFS_I(req_inode(req))->fileid), req->bytes,
			static_cast<long long>((static_cast<u64>(req->index) << PAGE_CACHE_SHIFT) + req->offset));
		if (status < 0) {
			// The data is not written again after a failed COMMIT; the context is where the error
			// is kept.
			context_set_write_error(req->context, status);
			nfs_page_remove(req);
			nfs_trace(NFSDBG_PAGECACHE, ", error = %d\n", status);
		} else if (memcmp(req->verf.verifier, d->verf.verifier, 8) == 0) {
			// An unchanged verifier means that the server kept running since the WRITE, so the
			// data is now on stable storage.
			nfs_page_remove(req);
			nfs_trace(NFSDBG_PAGECACHE, " OK\n");
		} else {
			// The server lost the unstable data (it restarted): write it again.
			(void)__set_page_dirty_nobuffers(req->pg);
			nfs_trace(NFSDBG_PAGECACHE, " mismatch\n");
		}
		// On a mismatch the request stays attached with its range, and the next write-back of the
		// dirty page sends it again.
		nfs_page_unlock_tagged(req);
	}
	nfs_commit_data_free(d);
}

const rpc_task_callbacks nfs_commit_ops = { nullptr, nfs_commit_call_done, nfs_commit_call_release };

int nfs_commit_send(inode* ino, list_head* head, int how)
{
	nfs_write_data* d = nfs_commit_data_new();
	if (!d) {
		// Nothing is lost when there is no memory: the requests return to the queue, and a later
		// COMMIT can take them.
		while (!list_empty(head)) {
			nfs_page* req = nfs_page_from_link(head->next);
			nfs_page_list_remove(req);
			requeue_commit(req);
			nfs_page_unlock_tagged(req);
		}
		return -ENOMEM;
	}
	list_splice_init(head, &d->pages);
	// The list must not be empty, which both callers check. Any request's context will do, since
	// the call covers the whole file.
	nfs_commit_prepare(d, nfs_page_from_link(d->pages.next)->context, ino);
	int pid = nfs_data_call_run(d, &nfs_protocol_ops::commit_setup, &nfs_commit_ops, how);
	if (pid < 0)
		return pid;
	nfs_trace(NFSDBG_PAGECACHE, "NFS: %5u initiated commit call\n", static_cast<unsigned>(pid));
	return 0;
}

// Waits for the busy requests of a range, then commits (or, with the
// invalidate flag, drops) the ones waiting for COMMIT.
int nfs_write_sync_range(mapping* m, const writeback_request* wbc, int how)
{
	inode* ino = m->host;
	nfs_inode* nfsi = NFS_I(ino);
	unsigned long first = 0, npages = 0;
	// A cyclic request has no range of its own; first and npages of 0 then take in the whole file.
	if (!(wbc->flags & WB_RANGE_CYCLIC)) {
		first = static_cast<unsigned long>(wbc->range_start >> PAGE_CACHE_SHIFT);
		// Both ends are inclusive: with 4096-byte pages, bytes 8192 to 20479 give first 2, last 4
		// and npages 3.
		unsigned long last = static_cast<unsigned long>(wbc->range_end >> PAGE_CACHE_SHIFT);
		if (last > first)
			npages = last - first + 1;
	}
	int res = 0;
	list_head head;
	INIT_LIST_HEAD(&head);
	spin_guard g(&nfsi->lock);
	// Goes round until a pass finds nothing busy and nothing to commit. Requests sent for COMMIT
	// are busy, so the next pass waits for their reply.
	while (res >= 0) {
		bool waited = false;
		unsigned long idx = first;
		for (;;) {
			nfs_page* req;
			if (!radix_tree_gang_lookup_tag(&nfsi->requests, reinterpret_cast<void**>(&req), idx, 1,
				    NFS_PAGE_TAG_LOCKED))
				break;
			if (npages && req->index >= first + npages)
				break;
			// Remembered before the lock is dropped, because the request may be freed once its
			// reference is put.
			idx = req->index + 1;
			nfs_page_get(req);
			g.unlock();
			int err = nfs_page_wait(req);
			nfs_page_put(req);
			g.lock();
			if (err)
				return err;
			waited = true;
			// The index wrapped past the highest page, and going on would start the scan again
			// from the first one.
			if (idx == 0)
				break;
		}
		// The lock was dropped during the wait, so other requests may have become busy or joined
		// the commit queue; the scan starts over.
		if (waited)
			continue;
		if ((how & FLUSH_NOCOMMIT) || nfsi->commit_count == 0)
			break;
		int n = nfs_page_tree_collect(nfsi, &head, first, static_cast<unsigned>(npages), NFS_PAGE_TAG_COMMIT);
		nfsi->commit_count -= static_cast<unsigned long>(n);
		// The count is not 0 but nothing was collected: the waiting requests lie outside the
		// range.
		if (n == 0)
			break;
		// The data is no longer wanted, so the requests are dropped without asking the server to
		// commit them.
		if (how & FLUSH_INVALIDATE) {
			g.unlock();
			while (!list_empty(&head)) {
				nfs_page* req = nfs_page_from_link(head.next);
				nfs_page_list_remove(req);
				(void)clear_commit(req);
				nfs_page_remove(req);
				nfs_page_unlock_tagged(req);
			}
			res = n;
			g.lock();
			continue;
		}
		// The COMMIT covers the whole file, so requests outside the range ride along instead of
		// needing another call later.
		if (nfsi->commit_count) {
			int more = nfs_page_tree_collect(nfsi, &head, 0, 0, NFS_PAGE_TAG_COMMIT);
			nfsi->commit_count -= static_cast<unsigned long>(more);
		}
		g.unlock();
		int err = nfs_commit_send(ino, &head, how);
		g.lock();
		if (err < 0)
			res = err;
	}
	return res;
}

writeback_request whole_file(int sync_mode)
{
	writeback_request wbc = {};
	wbc.sync_mode = sync_mode;
	// The largest count, so that no page budget ends the walk early.
	wbc.nr_to_write = 0x7fffffff;
	wbc.range_start = 0;
	wbc.range_end = LLONG_MAX_POS;
	return wbc;
}

int nfs_flush_mapping(mapping* m, int how)
{
	int ret = 0;
	// The first pass starts what it can without insisting; the second one picks up what was left.
	static constexpr int modes[] = { WB_SYNC_NONE, WB_SYNC_ALL };
	for (int sync_mode : modes) {
		writeback_request wbc = whole_file(sync_mode);
		ret = write_dirty_pages_how(m, &wbc, how);
		if (ret >= 0)
			ret = nfs_write_sync_range(m, &wbc, how);
		if (ret < 0) {
			// Keeps the inode known as having dirty pages, so that later write-back comes back to
			// what this flush did not finish.
			mark_inode_dirty_pages(m->host);
			return ret;
		}
	}
	return ret;
}

} // namespace

void nfs_write_prepare(nfs_write_data* d, nfs_file_context* ctx, inode* ino, u64 offset, unsigned pgbase,
	unsigned count, u32 stable)
{
	d->ino = ino;
	d->cred = ctx->cred;
	d->args.fh = NFS_FH(ino);
	d->args.offset = offset;
	d->args.pgbase = pgbase;
	d->args.pages = d->pagevec;
	d->args.count = count;
	d->args.stable = stable;
	// The reference lasts as long as the record and also keeps alive the credential, which was
	// copied without one of its own.
	d->args.context = nfs_file_context_get(ctx);
	d->res.attrs = &d->attrs;
	d->res.verf = &d->verf;
	d->res.count = count;
	nfs_attr_reset(&d->attrs);
	// Holds until a reply is accepted. If the call ends without that, the release callback sees an
	// error and does not take the data as written.
	d->status = -EIO;
}

void nfs_commit_prepare(nfs_write_data* d, nfs_file_context* ctx, inode* ino)
{
	// Offset 0 with count 0 makes the COMMIT cover the whole file.
	nfs_write_prepare(d, ctx, ino, 0, 0, 0, NFS_UNSTABLE);
}

void nfs_write_call_done(rpc_task* task, void* data) { (void)nfs_writeback_done(task, static_cast<nfs_write_data*>(data)); }

void nfs_commit_call_done(rpc_task* task, void* data)
{
	auto* d = static_cast<nfs_write_data*>(data);
	// Not 0: the status stays at the -EIO set by nfs_write_prepare.
	if (NFS_PROTO(d->ino)->commit_done(task, d) != 0)
		return;
	d->status = task->status < 0 ? task->status : 0;
}

// Shared by whole-page and split writes. Returns 0 once d->status is final, and another value when
// the call was taken over or restarted, in which case d->status is left untouched.
int nfs_writeback_done(rpc_task* task, nfs_write_data* d)
{
	static unsigned long complain, complain_zero;
	static bool complained, complained_zero;
	nfs_trace(NFSDBG_PAGECACHE, "NFS: %5u nfs_writeback_done (status %d)\n", task->pid, task->status);
	if (int taken = NFS_PROTO(d->ino)->write_done(task, d))
		return taken;
	nfs_server* server = NFS_SERVER(d->ino);
	if (task->status >= 0)
		server->stats->bytes[5] += d->res.count;
	// Relies on the protocol's order of the levels: unstable is 0, data sync 1 and file sync 2.
	if (task->status >= 0 && d->verf.committed < d->args.stable) {
		// Accepted, but the server is not keeping its promise.
		if (warn_due(&complain, &complained)) {
			nfs_trace(NFSDBG_PAGECACHE, "NFS:       faulty NFS server %s: (committed = %d) != (stable = %d)\n",
				server->client->hostname, d->verf.committed, d->args.stable);
		}
	}
	if (task->status >= 0 && d->res.count < d->args.count) {
		nfs_inc_stats(d->ino, NFSIOS_SHORTWRITE);
		if (d->res.count > 0) {
			if (d->verf.committed != NFS_UNSTABLE) {
				// Go on from where the server stopped.
				d->args.offset += d->res.count;
				// Example: 3000 of 8192 bytes were written stably. Offset and pgbase move on by
				// 3000 and count becomes 5192, so the restarted call sends only the rest.
				d->args.pgbase += d->res.count;
				d->args.count -= d->res.count;
			} else {
				// Unstable and short: the same range again, stably.
				d->args.stable = NFS_FILE_SYNC;
			}
			rpc_restart_call(task);
			return -EAGAIN;
		}
		if (warn_due(&complain_zero, &complained_zero)) {
			printk(KERN_WARNING "NFS: Server wrote zero bytes, expected %u.\n", d->args.count);
		}
		// Zero bytes is no progress, and restarting could go on for ever, so the write fails
		// instead.
		task->status = -EIO;
	}
	d->status = task->status < 0 ? task->status : 0;
	return 0;
}

// Recording a write --------------------------------------------------------------------------

namespace {

// The page's request made busy and extended to cover the range, or a new
// busy one; an error pointer on failure.
nfs_page* update_request(nfs_file_context* ctx, inode* ino, page* pg, unsigned offset, unsigned bytes)
{
	// The caller gets the request busy and referenced, and ends that with nfs_page_unlock_tagged.
	// The context is not compared here; nfs_page_flush_foreign is what writes out a request of
	// another context.
	nfs_inode* nfsi = NFS_I(ino);
	for (;;) {
		nfs_page* req;
		{
			spin_guard g(&nfsi->lock);
			req = page_request_locked(pg);
			if (req) {
				unsigned rqend = req->offset + req->bytes, end = offset + bytes;
				// Ranges that only touch still merge: with 0 to 1000 recorded, a write at 1000
				// extends the request, while one at 1200 would leave a gap of bytes nobody wrote.
				if (offset > rqend || end < req->offset) {
					// A disjoint range: the old one goes to the server first.
					g.unlock();
					nfs_page_put(req);
					if (int err = nfs_page_flush_wait(ino, pg))
						return ERR_PTR<nfs_page>(err);
					continue;
				}
				if (nfs_page_trylock(req)) {
					// The server has the old bytes only, so the request leaves the commit queue
					// and is written again as a whole.
					if (clear_commit(req)) {
						nfsi->commit_count--;
						(void)radix_tree_tag_clear(&nfsi->requests, req->index, NFS_PAGE_TAG_COMMIT);
					}
					if (offset < req->offset) {
						req->offset = offset;
						req->base = offset;
					}
					// Uses rqend from before the offset moved. Recorded 512 to 1536 and new 256 to
					// 768 give offset 256 and 1536 - 256 = 1280 bytes.
					req->bytes = (end > rqend ? end : rqend) - req->offset;
					return req;
				}
			}
		}
		// Still set here only if another task has the request busy. After the wait everything is
		// looked up again.
		if (req) {
			int err = nfs_page_wait(req);
			nfs_page_put(req);
			if (err)
				return ERR_PTR<nfs_page>(err);
			continue;
		}
		nfs_page* fresh = nfs_page_create(ctx, ino, pg, offset, bytes);
		if (IS_ERR(fresh))
			return fresh;
		// Sets tree nodes aside while sleeping is still allowed, so the insertion under the
		// spinlock need not allocate; that is why a failure there is a BUG_ON. Each path from here
		// on must call radix_tree_preload_end.
		if (radix_tree_preload(GFP_STD_NOFS) != 0) {
			nfs_page_put(fresh);
			return ERR_PTR<nfs_page>(-ENOMEM);
		}
		bool first = false;
		{
			spin_guard g(&nfsi->lock);
			if (page_test(pg, PAGE_HAS_PRIVATE)) {
				// Another writer attached one meanwhile: use that.
				g.unlock();
				radix_tree_preload_end();
				nfs_page_put(fresh);
				continue;
			}
			// Busy before it can be found, so no other task can write or remove it yet.
			set_bit(PG_BUSY, &fresh->flags);
			int err = radix_tree_insert(&nfsi->requests, fresh->index, fresh);
			BUG_ON(err != 0);
			first = nfsi->request_count++ == 0;
			pg->private_word = reinterpret_cast<unsigned long>(fresh);
			page_set(pg, PAGE_HAS_PRIVATE);
			// A second reference: one stands for the page and the tree until nfs_page_remove, the
			// other is the caller's.
			nfs_page_get(fresh);
			(void)radix_tree_tag_set(&nfsi->requests, fresh->index, NFS_PAGE_TAG_LOCKED);
		}
		radix_tree_preload_end();
		// Can wait until the lock is dropped: the new request is busy, so the count cannot fall
		// back to 0 and give up the inode reference first.
		if (first)
			(void)igrab(ino);
		return fresh;
	}
}

} // namespace

int nfs_updatepage(file* f, page* pg, unsigned offset, unsigned count)
{
	inode* ino = pg->mapping_ptr->host;
	nfs_inode* nfsi = NFS_I(ino);
	nfs_file_context* ctx = nfs_file_ctx(f);
	nfs_inc_stats(ino, NFSIOS_VFSUPDATEPAGE);
	nfs_trace(NFSDBG_PAGECACHE, "NFS:       nfs_updatepage(%s/%s %d@%lld)\n",
		f->f_path.dentry->d_parent->d_name.name, f->f_path.dentry->d_name.name, count,
		static_cast<long long>((static_cast<u64>(pg->index) << PAGE_CACHE_SHIFT) + offset));
	// A whole up-to-date page is written from its start, so that requests
	// of neighbouring writes merge.
	if (page_test(pg, PAGE_UPTODATE) && !(nfsi->invalid & (NFS_INO_INVALID_DATA | NFS_INO_REVAL_PAGECACHE)) &&
		!ino->i_flock && !(f->f_flags & O_SYNC)) {
		unsigned len = nfs_page_valid_length(ino, pg->index);
		// With 4096 valid bytes, a write of 50 at 100 becomes 0 to 4096; if the file ends at 100,
		// it becomes 0 to 150.
		count = offset + count > len ? offset + count : len;
		offset = 0;
	}
	nfs_page* req = update_request(ctx, ino, pg, offset, count);
	if (IS_ERR(req)) {
		page_set(pg, PAGE_ERROR);
		nfs_inode_data_stale(ino);
		int err = static_cast<int>(PTR_ERR(req));
		nfs_trace(NFSDBG_PAGECACHE, "NFS:       nfs_updatepage returns %d (isize %lld)\n", err,
			static_cast<long long>(ino->i_size));
		return err;
	}
	{
		spin_guard g(&nfsi->lock);
		loff_t size = ino->i_size;
		loff_t end = (static_cast<loff_t>(pg->index) << PAGE_CACHE_SHIFT) + offset + count;
		// The size only grows here, and only from the last page on. An empty file is tested apart
		// because size - 1 would be negative and turn into a huge index.
		if ((size <= 0 || pg->index >= static_cast<unsigned long>((size - 1) >> PAGE_CACHE_SHIFT)) && end > size) {
			ino->i_size = end;
			NFS_SERVER(ino)->stats->events[NFSIOS_EXTENDWRITE]++;
		}
	}
	// Comes after the size update. When the request covers the page from its start to the end of
	// the file's data, there is nothing left to read from the server.
	if (!page_test(pg, PAGE_UPTODATE) && req->base == 0 && req->bytes == nfs_page_valid_length(ino, pg->index))
		page_set(pg, PAGE_UPTODATE);
	nfs_page_unlock_tagged(req);
	(void)__set_page_dirty_nobuffers(pg);
	return 0;
}

int nfs_page_flush_foreign(file* f, page* pg)
{
	inode* ino = pg->mapping_ptr->host;
	nfs_file_context* ctx = nfs_file_ctx(f);
	for (;;) {
		nfs_page* req = page_request(ino, pg);
		if (!req)
			return 0;
		// A request has one context, which supplies the WRITE's credential and receives its error,
		// so two openers cannot share it. Compared before the put, after which the request may be
		// gone.
		bool ours = req->pg == pg && req->context == ctx;
		nfs_page_put(req);
		if (ours)
			return 0;
		if (int err = nfs_page_flush_wait(ino, pg))
			return err;
	}
}

int nfs_page_flush_wait(inode* ino, page* pg)
{
	writeback_request wbc = {};
	wbc.sync_mode = WB_SYNC_ALL;
	wbc.range_start = static_cast<s64>(pg->index) << PAGE_CACHE_SHIFT;
	wbc.range_end = wbc.range_start + PAGE_CACHE_SIZE - 1;
	for (;;) {
		int ret = 0;
		// A dirty page is written now. A clean one that still has a request is in flight or waits
		// for COMMIT, which the range sync below deals with.
		if (clear_page_dirty_for_io(pg))
			ret = nfs_write_one_page(pg, FLUSH_STABLE);
		else if (!page_test(pg, PAGE_HAS_PRIVATE))
			return 0;
		if (ret >= 0)
			ret = nfs_write_sync_range(ino->i_mapping, &wbc, FLUSH_STABLE);
		if (ret < 0) {
			mark_inode_dirty_pages(ino);
			return ret;
		}
		// The request survives if the COMMIT found a changed verifier and made the page dirty
		// again; the loop then writes it once more.
		if (!page_test(pg, PAGE_HAS_PRIVATE))
			return 0;
	}
}

int nfs_page_cancel_write(inode* ino, page* pg)
{
	nfs_inode* nfsi = NFS_I(ino);
	for (;;) {
		nfs_page* req;
		{
			spin_guard g(&nfsi->lock);
			req = page_request_locked(pg);
			if (!req)
				return 0;
			// The data is with the server already, so there is no dirty page to cancel; the
			// request is taken off the commit queue further down.
			if (test_bit(PG_NEED_COMMIT, &req->flags)) {
				g.unlock();
				nfs_page_put(req);
				break;
			}
			// Not busy and not waiting for COMMIT, so the request can go at once, together with
			// the page's dirty state.
			if (nfs_page_trylock(req)) {
				g.unlock();
				nfs_page_remove(req);
				cancel_dirty_page(pg, PAGE_CACHE_SIZE);
				nfs_page_unlock(req);
				break;
			}
		}
		int err = nfs_page_wait(req);
		nfs_page_put(req);
		if (err)
			return err;
	}
	if (page_test(pg, PAGE_HAS_PRIVATE)) {
		writeback_request wbc = {};
		wbc.sync_mode = WB_SYNC_ALL;
		wbc.range_start = static_cast<s64>(pg->index) << PAGE_CACHE_SHIFT;
		wbc.range_end = wbc.range_start + PAGE_CACHE_SIZE - 1;
		int ret = nfs_write_sync_range(ino->i_mapping, &wbc, FLUSH_INVALIDATE);
		return ret < 0 ? ret : 0;
	}
	return 0;
}

int nfs_flush_inode(inode* ino) { return nfs_flush_mapping(ino->i_mapping, 0); }

int nfs_flush_inode_nocommit(inode* ino) { return nfs_flush_mapping(ino->i_mapping, FLUSH_NOCOMMIT); }

int nfs_flush_inode_stable(inode* ino) { return nfs_flush_mapping(ino->i_mapping, FLUSH_STABLE); }

int nfs_commit_inode_requests(inode* ino, int how)
{
	nfs_inode* nfsi = NFS_I(ino);
	list_head head;
	INIT_LIST_HEAD(&head);
	int n = 0;
	{
		spin_guard g(&nfsi->lock);
		if (!nfsi->commit_count)
			return 0;
		n = nfs_page_tree_collect(nfsi, &head, 0, 0, NFS_PAGE_TAG_COMMIT);
		nfsi->commit_count -= static_cast<unsigned long>(n);
	}
	if (!n)
		return 0;
	int err = nfs_commit_send(ino, &head, how);
	// A positive result is the number of requests handed to the COMMIT, and 0 means there were
	// none.
	return err < 0 ? err : n;
}

int nfs_write_page_op(page* pg, writeback_request* wbc)
{
	int ret = nfs_write_one_page(pg, wb_priority(wbc));
	unlock_page(pg);
	return ret;
}

int nfs_write_dirty_pages(mapping* m, writeback_request* wbc) { return write_dirty_pages_how(m, wbc, wb_priority(wbc)); }

int nfs_write_inode(inode* ino, int wait)
{
	// Only a waiting caller gets FLUSH_SYNC; otherwise the COMMIT is just started.
	int ret = nfs_commit_inode_requests(ino, wait ? FLUSH_SYNC : 0);
	if (ret < 0) {
		// Without this the inode would count as written and the COMMIT might not be tried again.
		mark_inode_dirty(ino);
		return ret;
	}
	return 0;
}

// Call records ------------------------------------------------------------------------------

nfs_write_data* nfs_write_data_new(unsigned npages)
{
	nfs_write_data* d = nfs_call_data_alloc<nfs_write_data>(nfs_wdata_mempool, npages);
	if (d)
		INIT_LIST_HEAD(&d->link);
	return d;
}

void nfs_write_data_free(nfs_write_data* d) { nfs_call_data_release(nfs_wdata_mempool, d); }

nfs_write_data* nfs_commit_data_new()
{
	// NOFS because this may run during write-back, where reclaim must not enter the filesystem
	// again.
	auto* d = static_cast<nfs_write_data*>(mempool_alloc(nfs_commit_mempool, GFP_STD_NOFS));
	if (!d)
		return nullptr;
	// The pool hands out used records again. Clearing also leaves args.context null until
	// nfs_commit_prepare, which nfs_commit_data_free relies on.
	memset(d, 0, sizeof(*d));
	INIT_LIST_HEAD(&d->pages);
	INIT_LIST_HEAD(&d->link);
	d->pagevec = d->page_array;
	return d;
}

void nfs_commit_data_free(nfs_write_data* d)
{
	if (d->args.context)
		nfs_file_context_put(d->args.context);
	mempool_free(d, nfs_commit_mempool);
}

int nfs_data_pools_init()
{
	int err = nfs_page_cache_init();
	if (err)
		return err;
	err = nfs_read_pool_init();
	if (err)
		goto out_page;
	nfs_wdata_cachep = kmem_cache_create("nfs_write_data", sizeof(nfs_write_data), 0, SLAB_HW_ALIGN, nullptr);
	if (!nfs_wdata_cachep)
		goto out_read;
	// The reserve lets write-back go on when memory is short, which is when dirty pages most need
	// to be written.
	nfs_wdata_mempool = mempool_create(NFS_WRITE_POOL_MIN, mempool_alloc_slab, mempool_free_slab, nfs_wdata_cachep);
	if (!nfs_wdata_mempool)
		goto out_cache;
	nfs_commit_mempool = mempool_create(NFS_COMMIT_POOL_MIN, mempool_alloc_slab, mempool_free_slab, nfs_wdata_cachep);
	if (!nfs_commit_mempool)
		goto out_wpool;
	if (nfs_direct_cache_init())
		goto out_cpool;
	nfsiod_workqueue = create_singlethread_workqueue("nfsiod");
	if (!nfsiod_workqueue)
		goto out_direct;
	return 0;
// The labels undo the steps in reverse order, each falling through to the earlier ones; a failure
// after the first step is reported as -ENOMEM.
out_direct:
	nfs_direct_cache_exit();
out_cpool:
	mempool_destroy(nfs_commit_mempool);
out_wpool:
	mempool_destroy(nfs_wdata_mempool);
out_cache:
	kmem_cache_destroy(nfs_wdata_cachep);
out_read:
	nfs_read_pool_exit();
out_page:
	nfs_page_cache_exit();
	return -ENOMEM;
}

void nfs_data_pools_exit()
{
	// The queue goes first, so that work still on it ends while the pools exist; each pool goes
	// before the cache its records come from.
	destroy_workqueue(nfsiod_workqueue);
	nfs_direct_cache_exit();
	mempool_destroy(nfs_commit_mempool);
	mempool_destroy(nfs_wdata_mempool);
	kmem_cache_destroy(nfs_wdata_cachep);
	nfs_read_pool_exit();
	nfs_page_cache_exit();
}
