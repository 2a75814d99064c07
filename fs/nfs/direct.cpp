// NFS direct I/O: reads and writes of files opened with O_DIRECT bypass
// the page cache.  The user's pages are pinned and handed to READ and
// WRITE calls of at most the transfer size; a write of at least the write
// size goes unstable and ends with one COMMIT, and a changed server
// verifier makes every piece be written again stably.  Synchronous
// callers wait; asynchronous ones (kernel AIO) get their event at the end.
// The mapping's own direct I/O entry is not used.
#include "internal.h"
#include <zuvex/completion.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/mm.h>
#include <zuvex/pagemap.h>
#include <zuvex/printk.h>
#include <zuvex/rwsem.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/sunrpc/auth.h>
#include <zuvex/uaccess.h>

namespace {

// Every nfs_direct_op comes from this cache, so nfs_direct_cache_init must succeed before the
// first direct read or write.
kmem_cache* nfs_direct_cachep;

// These are states, not bits to combine: the code assigns and compares them whole. Zero means the
// writes need nothing further from the server.
constexpr int NFS_ODIRECT_DO_COMMIT = 1, NFS_ODIRECT_RESCHED_WRITES = 2;

// One direct read or write, shared by the issuing thread and all its calls. Two references keep it
// alive: the issuer's, and one that direct_complete drops after the last reply. The issuer may
// therefore give up waiting while calls are still running.
struct nfs_direct_op {
	kref ref;
	nfs_file_context* ctx;
	// Null for a synchronous caller, which waits on done instead.
	kiocb* iocb;
	inode* ino;
	// Calls still out, plus one held by whoever is still starting calls. Whoever brings it to zero
	// finishes the request or moves it on to its next stage.
	atomic_t io_count;
	spinlock_t lock;
	ssize_t count __guarded_by(lock);   // bytes done, summed by the replies
	int error;
	completion done;
	list_head rewrite_list __guarded_by(lock);   // the write calls, kept for a rewrite
	// Allocated before the first write is sent. Null means that no COMMIT can be sent, or that it
	// has already been handed to its call.
	nfs_write_data* commit_data;
	int flags;
	nfs_write_verifier verf;
};

void direct_free(kref* k)
{
	auto* dreq = container_of(k, &nfs_direct_op::ref);
	if (dreq->ctx)
		nfs_file_context_put(dreq->ctx);
	kmem_cache_free(nfs_direct_cachep, dreq);
}

void direct_put(nfs_direct_op* dreq) { (void)kref_put(&dreq->ref, direct_free); }

nfs_direct_op* direct_new(file* f, kiocb* iocb)
{
	// Zeroed memory gives the starting values the reply handlers count on: no bytes, no error,
	// flags 0 and no commit_data.
	auto* dreq = kmem_cache_zalloc_obj<nfs_direct_op>(nfs_direct_cachep, GFP_KERNEL);
	if (!dreq)
		return nullptr;
	kref_init(&dreq->ref);
	// The second reference belongs to the completion side; kref_init's own is the issuer's.
	kref_get(&dreq->ref);
	init_completion(&dreq->done);
	INIT_LIST_HEAD(unshared_addr(dreq->rewrite_list));
	spin_lock_init(&dreq->lock);
	atomic_set(&dreq->io_count, 0);
	dreq->iocb = is_sync_kiocb(iocb) ? nullptr : iocb;
	dreq->ino = f->f_path.dentry->d_inode;
	dreq->ctx = nfs_file_context_get(nfs_file_ctx(f));
	return dreq;
}

// What the request did: the error of a failed call, else the bytes.
ssize_t direct_result(nfs_direct_op* dreq)
{
	spin_guard g(&dreq->lock);
	return dreq->error ? dreq->error : dreq->count;
}

// Runs once no call is left. The result is read and the waiter woken before the reference is
// dropped, because that put may free dreq.
void direct_complete(nfs_direct_op* dreq)
{
	if (dreq->iocb) {
		long res = static_cast<long>(direct_result(dreq));
		(void)aio_complete(dreq->iocb, res, 0);
	}
	complete_all(&dreq->done);
	direct_put(dreq);
}

// The issuer's result: queued for an asynchronous caller, else the wait.
ssize_t direct_wait(nfs_direct_op* dreq)
{
	if (dreq->iocb)
		return -EIOCBQUEUED;
	// A fatal signal ends the wait early with its error. The replies still to come keep using dreq
	// through the completion's reference, so the issuer may drop its own.
	int err = wait_for_completion_killable(&dreq->done);
	if (err)
		return err;
	return direct_result(dreq);
}

void release_user_pages(page** pages, unsigned n)
{
	for (unsigned i = 0; i < n; i++)
		if (pages[i])
			put_page(pages[i]);
}

int pin_user_pages(unsigned long addr, unsigned npages, bool for_read, page** pages)
{
	mm_struct* mm = current->mm;
	down_read(&mm->mmap_sem);
	// A read from the file stores into the user's memory, so for_read asks for write access to the
	// pages. Fewer pages than asked may be pinned, which pin_segment deals with.
	int got = get_user_pages(current, mm, addr & PAGE_MASK, static_cast<int>(npages), for_read ? 1 : 0, 0, pages,
		nullptr);
	up_read(&mm->mmap_sem);
	return got;
}

// The call record of one segment of [addr, addr + *bytes) with the user
// pages under it pinned; a segment cut short by an unmapped page shrinks
// *bytes.  nullptr with *err set, or with *err 0 when not one byte of the
// segment could be pinned.
template <typename Data, Data* (*alloc)(unsigned), void (*release)(Data*)>
Data* pin_segment(unsigned long addr, size_t* bytes, bool for_read, int* err)
{
	unsigned pgbase = addr & (PAGE_CACHE_SIZE - 1);
	// Counts the pages touched, including the partial first one. With 4096-byte pages, 10000 bytes
	// starting 1000 into a page give (10000 + 1000 + 4095) >> 12 = 3.
	unsigned npages = static_cast<unsigned>((*bytes + pgbase + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT);
	Data* d = alloc(npages);
	if (!d) {
		*err = -ENOMEM;
		return nullptr;
	}
	int got = pin_user_pages(addr, npages, for_read, d->pagevec);
	if (got < 0) {
		release(d);
		*err = got;
		return nullptr;
	}
	if (static_cast<unsigned>(got) < npages) {
		// The pinned pages must reach beyond pgbase to hold any byte of the segment. In the
		// three-page example with only two pinned, 2 * 4096 - 1000 = 7192 bytes remain; with none
		// pinned, the record is given back and *err is 0.
		if (static_cast<unsigned>(got) * PAGE_CACHE_SIZE <= pgbase) {
			release_user_pages(d->pagevec, static_cast<unsigned>(got));
			release(d);
			*err = 0;
			return nullptr;
		}
		*bytes = static_cast<size_t>(got) * PAGE_CACHE_SIZE - pgbase;
		d->npages = static_cast<unsigned>(got);
	}
	return d;
}

// Cuts [addr, addr + count) into calls of at most 'chunk' bytes, each on its
// own pinned pages, and hands each to start(d, addr, bytes, pos), which
// sends it (0) or fails (negative errno).  The bytes started, or the first
// error when none were; a segment cut short by an unmapped page ends it.
template <typename Data, Data* (*alloc)(unsigned), void (*release)(Data*), typename Start>
ssize_t schedule_calls(unsigned long addr, size_t count, loff_t pos, unsigned chunk, bool for_read, Start start)
{
	size_t started = 0;
	// Stays the answer when pin_segment fails with err 0 before anything was started: the very
	// first byte was unmapped.
	int result = -EFAULT;
	while (count) {
		size_t bytes = count < chunk ? count : chunk;
		int err;
		Data* d = pin_segment<Data, alloc, release>(addr, &bytes, for_read, &err);
		if (!d) {
			if (err)
				result = err;
			break;
		}
		if (int e = start(d, addr, bytes, pos)) {
			result = e;
			break;
		}
		started += bytes;
		addr += bytes;
		pos += static_cast<loff_t>(bytes);
		count -= bytes;
	}
	// Calls already sent can't be taken back, so a later failure only shortens the count. The
	// error is returned only if nothing was started.
	return started ? static_cast<ssize_t>(started) : result;
}

// Reads -------------------------------------------------------------------------------------

void direct_read_done(rpc_task* task, void* data) { (void)nfs_readpage_result(task, static_cast<nfs_read_data*>(data)); }

// Adds one READ's outcome to the request, then drops its pages and its share of io_count. A failed
// call sets error, which direct_result prefers over any bytes counted.
void direct_read_release(void* data)
{
	auto* d = static_cast<nfs_read_data*>(data);
	auto* dreq = static_cast<nfs_direct_op*>(d->direct);
	{
		spin_guard g(&dreq->lock);
		if (d->status < 0) {
			dreq->error = d->status;
		} else {
			dreq->count += d->res.count;
			unsigned first = d->args.pgbase >> PAGE_CACHE_SHIFT;
			// Covers only the pages the reply filled, which a short read makes fewer than were
			// pinned. With 4096-byte pages, pgbase 512 and 4096 bytes received give (512 + 4096 +
			// 4095) >> 12 = 2 pages.
			unsigned n = static_cast<unsigned>(((d->args.pgbase & (PAGE_CACHE_SIZE - 1)) + d->res.count +
				PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT);
			for (unsigned i = 0; i < n && first + i < d->npages; i++) {
				page* pg = d->pagevec[first + i];
				if (!page_test(pg, PAGE_COMPOUND_HEAD) && !page_test(pg, PAGE_COMPOUND_TAIL))
					page_set(pg, PAGE_DIRTY);
			}
		}
	}
	release_user_pages(d->pagevec, d->npages);
	if (atomic_dec_and_test(&dreq->io_count))
		direct_complete(dreq);
	nfs_read_data_free(d);
}

const rpc_task_callbacks nfs_direct_read_ops = { nullptr, direct_read_done, direct_read_release };

ssize_t schedule_read_segment(nfs_direct_op* dreq, unsigned long addr, size_t count, loff_t pos)
{
	inode* ino = dreq->ino;
	return schedule_calls<nfs_read_data, nfs_read_data_new, nfs_read_data_free>(addr, count, pos,
		NFS_SERVER(ino)->rsize, true, [dreq, ino](nfs_read_data* d, unsigned long at, size_t bytes, loff_t off) {
			// Counted before the call is sent, since its reply may arrive before nfs_data_call_run
			// returns.
			atomic_inc(&dreq->io_count);
			d->direct = dreq;
			nfs_read_prepare(d, dreq->ctx, ino, static_cast<u64>(off), at & (PAGE_CACHE_SIZE - 1),
				static_cast<u32>(bytes));
			int pid = nfs_data_call_run(d, &nfs_protocol_ops::read_setup, &nfs_direct_read_ops, 0);
			if (pid < 0)
				return pid;
			nfs_trace(NFSDBG_DIRECTIO,
				"NFS: %5d initiated direct read call (req %s/%lld, %zu bytes @ offset %llu)\n", pid,
				ino->i_sb->s_id, static_cast<long long>(NFS_I(ino)->fileid), bytes,
				static_cast<unsigned long long>(off));
			return 0;
		});
}

// Writes ------------------------------------------------------------------------------------

void direct_write_complete(nfs_direct_op* dreq);

// Adds one WRITE's outcome to the request. The call record and its pinned pages are kept, because
// a rewrite would send the same data again; direct_write_complete frees them at the end.
void direct_write_release(void* data)
{
	auto* d = static_cast<nfs_write_data*>(data);
	auto* dreq = static_cast<nfs_direct_op*>(d->direct);
	{
		spin_guard g(&dreq->lock);
		if (d->status < 0) {
			// An error cancels any planned COMMIT or rewrite. Later successful replies then skip
			// the block below, so flags stays 0.
			dreq->flags = 0;
			dreq->error = d->status;
		}
		if (dreq->error == 0) {
			dreq->count += d->res.count;
			// Data already stable on the server needs no COMMIT. The first unstable reply stores
			// its verifier and sets DO_COMMIT; a later one with a different verifier turns that
			// into RESCHED_WRITES. Once there, further replies leave the state alone.
			if (d->verf.committed != NFS_FILE_SYNC) {
				if (dreq->flags == 0) {
					memcpy(&dreq->verf, &d->verf, sizeof(dreq->verf));
					dreq->flags = NFS_ODIRECT_DO_COMMIT;
				} else if (dreq->flags == NFS_ODIRECT_DO_COMMIT &&
					   memcmp(&dreq->verf, &d->verf, sizeof(dreq->verf)) != 0) {
					dreq->flags = NFS_ODIRECT_RESCHED_WRITES;
					nfs_trace(NFSDBG_DIRECTIO, "NFS: %5u write verify failed\n", 0u);
				}
			}
		}
	}
	if (atomic_dec_and_test(&dreq->io_count))
		direct_write_complete(dreq);
}

const rpc_task_callbacks nfs_direct_write_ops = { nullptr, nfs_write_call_done, direct_write_release };

int start_direct_write(nfs_direct_op* dreq, nfs_write_data* d)
{
	// These values are copied out first, because the reply may be handled, and d changed or freed,
	// before the trace below runs.
	inode* ino = dreq->ino;
	u32 count = d->args.count;
	u64 pos = d->args.offset;
	int pid = nfs_data_call_run(d, &nfs_protocol_ops::write_setup, &nfs_direct_write_ops, 0);
	if (pid < 0)
		return pid;
	nfs_trace(NFSDBG_DIRECTIO, "NFS: %5d initiated direct write call (req %s/%lld, %u bytes @ offset %llu)\n", pid,
		ino->i_sb->s_id, static_cast<long long>(NFS_I(ino)->fileid), count, static_cast<unsigned long long>(pos));
	return 0;
}

// A failed COMMIT, or a verifier unlike the one the writes returned, means the unstable data may
// be lost, so everything is written again. Otherwise flags is still 0 and the next step finishes
// the request.
void direct_commit_release(void* data)
{
	auto* d = static_cast<nfs_write_data*>(data);
	auto* dreq = static_cast<nfs_direct_op*>(d->direct);
	if (d->status < 0) {
		nfs_trace(NFSDBG_DIRECTIO, "NFS: %5u commit failed with error %d.\n", 0u, d->status);
		dreq->flags = NFS_ODIRECT_RESCHED_WRITES;
	} else if (memcmp(dreq->verf.verifier, d->verf.verifier, 8) != 0) {
		nfs_trace(NFSDBG_DIRECTIO, "NFS: %5u commit verify failed\n", 0u);
		dreq->flags = NFS_ODIRECT_RESCHED_WRITES;
	}
	direct_write_complete(dreq);
	nfs_commit_data_free(d);
}

const rpc_task_callbacks nfs_direct_commit_ops = { nullptr, nfs_commit_call_done, direct_commit_release };

// Moves a write on whenever its outstanding calls have ended: to a COMMIT, to a stable rewrite, or
// to the final cleanup. It is entered again after either of the first two.
void direct_write_complete(nfs_direct_op* dreq)
{
	int flags;
	{
		spin_guard g(&dreq->lock);
		// Taken and cleared together, so the next round starts from 0 and can't repeat this one's
		// decision.
		flags = dreq->flags;
		dreq->flags = 0;
	}
	inode* ino = dreq->ino;
	if (flags == NFS_ODIRECT_DO_COMMIT && dreq->commit_data) {
		nfs_write_data* d = dreq->commit_data;
		// The COMMIT call now owns the record and direct_commit_release frees it. Clearing the
		// pointer keeps the next pass from freeing it again.
		dreq->commit_data = nullptr;
		d->direct = dreq;
		nfs_commit_prepare(d, dreq->ctx, ino);
		int pid = nfs_data_call_run(d, &nfs_protocol_ops::commit_setup, &nfs_direct_commit_ops, 0);
		if (pid >= 0)
			nfs_trace(NFSDBG_DIRECTIO, "NFS: %5d initiated commit call\n", pid);
		return;
	}
	// The last reply has come in: the submitter has added every call and
	// no reply touches the list, so it is ours without the lock (which
	// the rewrite could not hold across starting a call anyway).
	list_head* calls = unshared_addr(dreq->rewrite_list);
	if (flags == NFS_ODIRECT_RESCHED_WRITES) {
		// Everything again, stably.
		{
			spin_guard g(&dreq->lock);
			// The first round's bytes would otherwise count twice: 65536 written and rewritten
			// would be reported as 131072.
			dreq->count = 0;
		}
		// Held across the loop so that quick replies can't bring the count to zero and free the
		// list while it is being walked.
		atomic_inc(&dreq->io_count);
		for (nfs_write_data* d : list_items(calls, &nfs_write_data::link)) {
			atomic_inc(&dreq->io_count);
			// Stable replies leave flags at 0, so the rewrite needs no COMMIT and ends in the
			// cleanup below.
			d->args.stable = NFS_FILE_SYNC;
			nfs_attr_reset(&d->attrs);
			d->res.count = d->args.count;
			memset(&d->verf, 0, sizeof(d->verf));
			d->status = -EIO;
			if (start_direct_write(dreq, d) != 0) {
				spin_guard g(&dreq->lock);
				dreq->error = -EIO;
			}
		}
		if (atomic_dec_and_test(&dreq->io_count))
			direct_write_complete(dreq);
		return;
	}
	if (dreq->commit_data) {
		nfs_commit_data_free(dreq->commit_data);
		dreq->commit_data = nullptr;
	}
	while (!list_empty(calls)) {
		auto* d = container_of(calls->next, &nfs_write_data::link);
		list_del_init(&d->link);
		release_user_pages(d->pagevec, d->npages);
		nfs_write_data_free(d);
	}
	nfs_inode_data_stale(ino);
	spin_guard g(&NFS_I(ino)->lock);
	NFS_I(ino)->invalid |= NFS_INO_INVALID_ATTR;
	// The inode's lock is released before direct_complete, which wakes the issuer and may drop the
	// last reference.
	g.unlock();
	direct_complete(dreq);
}

ssize_t schedule_write_segment(nfs_direct_op* dreq, unsigned long addr, size_t count, loff_t pos, u32 stable)
{
	inode* ino = dreq->ino;
	return schedule_calls<nfs_write_data, nfs_write_data_new, nfs_write_data_free>(addr, count, pos,
		NFS_SERVER(ino)->wsize, false, [dreq, ino, stable](nfs_write_data* d, unsigned long at, size_t bytes, loff_t off) {
			atomic_inc(&dreq->io_count);
			{
				spin_guard g(&dreq->lock);
				// Listed before it is sent, so the record is there for a rewrite or the final
				// cleanup however soon the reply comes.
				list_add_tail(&d->link, &dreq->rewrite_list);
			}
			d->direct = dreq;
			nfs_write_prepare(d, dreq->ctx, ino, static_cast<u64>(off), at & (PAGE_CACHE_SIZE - 1),
				static_cast<u32>(bytes), stable);
			return start_direct_write(dreq, d);
		});
}

template <typename Segment>
ssize_t schedule_segments(nfs_direct_op* dreq, const iovec* iov, unsigned long nr_segs, loff_t pos, Segment seg)
{
	ssize_t total = 0, result = 0;
	// The submitter's own count keeps early replies from completing the request while segments are
	// still being sent. The caller drops it after this returns.
	atomic_inc(&dreq->io_count);
	for (unsigned long i = 0; i < nr_segs; i++) {
		auto addr = iov[i].iov_base.addr();
		result = seg(addr, iov[i].iov_len, pos);
		if (result < 0)
			break;
		total += result;
		// A short segment ends the request, since going on would leave a hole in the range
		// reported as done.
		if (static_cast<size_t>(result) < iov[i].iov_len)
			break;
		pos += static_cast<loff_t>(iov[i].iov_len);
	}
	return total ? total : result;
}

size_t iov_length(const iovec* iov, unsigned long nr_segs)
{
	size_t n = 0;
	for (unsigned long i = 0; i < nr_segs; i++)
		n += iov[i].iov_len;
	return n;
}

const char* dname(file* f) { return f->f_path.dentry->d_name.name; }
const char* pname(file* f) { return f->f_path.dentry->d_parent->d_name.name; }

} // namespace

ssize_t nfs_direct_IO(int rw, kiocb* iocb, const iovec*, loff_t pos, unsigned long nr_segs)
{
	nfs_trace(NFSDBG_DIRECTIO, "NFS: nfs_direct_IO (%s) off/no(%lld/%lu) EINVAL\n", dname(iocb->req_file),
		static_cast<long long>(pos), nr_segs);
	(void)rw;
	return -EINVAL;
}

ssize_t nfs_direct_read(kiocb* iocb, const iovec* iov, unsigned long nr_segs, loff_t pos)
{
	file* f = iocb->req_file;
	inode* ino = f->f_path.dentry->d_inode;
	size_t count = iov_length(iov, nr_segs);
	NFS_SERVER(ino)->stats->bytes[2] += count;
	nfs_trace(NFSDBG_DIRECTIO, "NFS: direct read(%s/%s, %zd@%lld)\n", pname(f), dname(f), count,
		static_cast<long long>(pos));
	if (!count)
		return 0;
	// READ goes straight to the server and would miss data held only in dirty cached pages, so the
	// mapping is synced first.
	if (int err = nfs_mapping_sync(f->f_mapping))
		return err;
	nfs_direct_op* dreq = direct_new(f, iocb);
	if (!dreq)
		return -ENOMEM;
	ssize_t started = schedule_segments(dreq, iov, nr_segs, pos, [dreq](unsigned long a, size_t n, loff_t p) {
		return schedule_read_segment(dreq, a, n, p);
	});
	// Drops the submitter's count. If all the replies are already in, the request completes here
	// instead of in a reply.
	if (atomic_dec_and_test(&dreq->io_count))
		direct_complete(dreq);
	ssize_t result = started > 0 ? direct_wait(dreq) : (started < 0 ? started : -EIO);
	if (result > 0)
		iocb->req_pos = pos + result;
	direct_put(dreq);
	return result;
}

ssize_t nfs_direct_write(kiocb* iocb, const iovec* iov, unsigned long nr_segs, loff_t pos)
{
	file* f = iocb->req_file;
	inode* ino = f->f_path.dentry->d_inode;
	size_t count = iov_length(iov, nr_segs);
	NFS_SERVER(ino)->stats->bytes[3] += count;
	nfs_trace(NFSDBG_DIRECTIO, "NFS: direct write(%s/%s, %zd@%lld)\n", pname(f), dname(f), count,
		static_cast<long long>(pos));
	if (int err = generic_write_checks(f, &pos, &count, 0))
		return err;
	// A count this large could not be returned as a positive ssize_t.
	if (static_cast<ssize_t>(count) < 0)
		return -EINVAL;
	if (!count)
		return 0;
	if (int err = nfs_mapping_sync(f->f_mapping))
		return err;
	nfs_direct_op* dreq = direct_new(f, iocb);
	if (!dreq)
		return -ENOMEM;
	dreq->commit_data = nfs_commit_data_new();
	// A failed commit_data allocation is no error: the data is just written stably. With a wsize
	// of 32768, an 8192-byte write goes stable and saves the COMMIT, while 65536 bytes go
	// unstable.
	u32 stable = (!dreq->commit_data || count < NFS_SERVER(ino)->wsize) ? NFS_FILE_SYNC : NFS_UNSTABLE;
	ssize_t started = schedule_segments(dreq, iov, nr_segs, pos,
		[dreq, stable](unsigned long a, size_t n, loff_t p) { return schedule_write_segment(dreq, a, n, p, stable); });
	if (atomic_dec_and_test(&dreq->io_count))
		direct_write_complete(dreq);
	ssize_t result = started > 0 ? direct_wait(dreq) : (started < 0 ? started : -EIO);
	if (result > 0) {
		iocb->req_pos = pos + result;
		spin_guard g(&NFS_I(ino)->lock);
		if (pos + result > ino->i_size)
			ino->i_size = pos + result;
	}
	direct_put(dreq);
	return result;
}

int nfs_direct_cache_init()
{
	nfs_direct_cachep = kmem_cache_create("nfs_direct_cache", sizeof(nfs_direct_op), 0, 0, nullptr);
	return nfs_direct_cachep ? 0 : -ENOMEM;
}

// All requests must be finished and freed by now, as a slab cache has to be empty when it is
// destroyed.
void nfs_direct_cache_exit() { kmem_cache_destroy(nfs_direct_cachep); }
