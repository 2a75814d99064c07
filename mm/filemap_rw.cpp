// Generic file read and write through the page cache: user buffers and
// I/O vectors, buffered or direct, and the synchronous bridges onto the
// asynchronous slots.
#include <zuvex/writeback.h>
#include <zuvex/aio.h>
#include <zuvex/backing-dev.h>
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/uaccess.h>
#include <zuvex/highmem.h>
#include <zuvex/kernel.h>
#include <zuvex/pagemap.h>
#include <zuvex/pagevec.h>
#include <zuvex/readahead.h>
#include <zuvex/sched.h>
#include <zuvex/signal.h>
#include <zuvex/string.h>
#include "mm_internal.h"

constexpr loff_t MAX_NON_LFS = 0x7fffffff;

int pagecache_write_begin(file* f, mapping* m, loff_t pos, unsigned len, unsigned flags, page** pagep, void** fsdata)
{
	return m->a_ops->write_begin(f, m, pos, len, flags, pagep, fsdata);
}

int pagecache_write_end(file* f, mapping* m, loff_t pos, unsigned len, unsigned copied, page* p, void* fsdata)
{
	mark_page_accessed(p);
	return m->a_ops->write_end(f, m, pos, len, copied, p, fsdata);
}

// Block-device files come later.
int generic_write_checks(file* f, loff_t* pos, size_t* count, int isblk)
{
	inode* ino = f->f_mapping->host;
	if (*pos < 0)
		return -EINVAL;
	if (!isblk && (f->f_flags & O_APPEND))
		*pos = ino->i_size;
	if (!isblk && current->signal) {
		unsigned long limit = task_rlimit(current, RLIMIT_FSIZE);
		if (limit != RLIM_INFINITY) {
			if (*pos >= static_cast<loff_t>(limit)) {
				send_sig(SIGXFSZ, current, 0);
				return -EFBIG;
			}
			if (static_cast<loff_t>(*count) > static_cast<loff_t>(limit) - *pos)
				*count = static_cast<size_t>(static_cast<loff_t>(limit) - *pos);
		}
	}
	if (!(f->f_flags & O_LARGEFILE) && *pos + static_cast<loff_t>(*count) > MAX_NON_LFS) {
		if (*pos >= MAX_NON_LFS)
			return -EFBIG;
		*count = static_cast<size_t>(MAX_NON_LFS - *pos);
	}
	if (!isblk) {
		loff_t max = static_cast<loff_t>(ino->i_sb->s_maxbytes);
		if (*pos >= max) {
			if (*count || *pos > max)
				return -EFBIG;
		}
		if (static_cast<loff_t>(*count) > max - *pos)
			*count = static_cast<size_t>(max - *pos);
	}
	return 0;
}

namespace {

// The copy of a cached page to the reader's buffer; in line in the read
// loop of read(2), a function for the callers that pass an actor.
[[gnu::always_inline]] inline int copy_to_user_actor(read_actor_desc* desc, page* p, unsigned long offset, unsigned long size)
{
	if (size > desc->count)
		size = desc->count;
	unsigned long left;
	if (!page_is_highmem(p)) [[likely]] {
		left = copy_to_user(desc->dest, static_cast<char*>(lowmem_page_address(p)) + offset, size);
	} else {
		// A high page goes through an atomic slot first (a kmap's pool
		// and its address table cost as much as a third of the copy):
		// with faults off, a user page that is not present ends the
		// copy short.  Only then is the page kmapped, for the rest of a
		// copy that may fault and sleep.
		char* kaddr = static_cast<char*>(kmap_atomic(p, KM_USER0));
		left = copy_to_user(desc->dest, kaddr + offset, size);
		kunmap_atomic(kaddr, KM_USER0);
		if (left) {
			unsigned long done = size - left;
			kaddr = static_cast<char*>(kmap(p));
			left = copy_to_user(desc->dest + done, kaddr + offset + done, left);
			kunmap(p);
		}
	}
	if (left) {
		size -= left;
		desc->error = -EFAULT;
	}
	desc->count -= size;
	desc->written += size;
	desc->dest += size;
	return static_cast<int>(size);
}

} // namespace

int filemap_copy_to_user_actor(read_actor_desc* desc, page* p, unsigned long offset, unsigned long size)
{
	return copy_to_user_actor(desc, p, offset, size);
}

static void file_read_atime(file* f)
{
	if (!(f->f_flags & O_NOATIME))
		touch_atime(f->f_path.mnt, f->f_path.dentry);
}

// Reads the locked page through the filesystem; 1 means look it up again.
static int read_locked_page(file* f, mapping* m, page* p, int* error)
{
	// A failed earlier read left its mark; the buffer path's completion
	// takes a marked page as failed whatever this read gives.
	page_clear(p, PAGE_ERROR);
	int err = m->a_ops->readpage(f, p);
	if (err == READPAGE_TRUNCATED)
		return 1;
	if (err) {
		*error = err;
		return -1;
	}
	if (!page_test(p, PAGE_UPTODATE)) {
		// Killed while waiting: the lock is not ours.
		if (page_lock_wait_killable(p)) {
			*error = -EINTR;
			return -1;
		}
		if (!page_test(p, PAGE_UPTODATE)) {
			if (!p->mapping_ptr) {
				unlock_page(p);
				return 1;
			}
			unlock_page(p);
			f->f_ra.ra_pages /= 4;
			*error = -EIO;
			return -1;
		}
		unlock_page(p);
	}
	return 0;
}

// The most cached pages the read loop takes from the tree in one walk.
constexpr unsigned READ_RUN = 16;

static void run_release(page** run, unsigned from, unsigned to)
{
	for (unsigned i = from; i < to; i++)
		put_page(run[i]);
}

// A page not up to date as a whole whose blocks the read needs are (a
// partial write filled them): copied from without reading the rest.  The
// test needs the page lock, so a page being read is not waited for here.
static bool page_range_uptodate(mapping* m, page* p, read_actor_desc* desc, unsigned long offset)
{
	if (!m->a_ops || !m->a_ops->is_partially_uptodate || !trylock_page(p))
		return false;
	bool ok = p->mapping_ptr == m && m->a_ops->is_partially_uptodate(p, desc, offset);
	unlock_page(p);
	return ok;
}

// The plain case of read(2) a leaf's run at a time: whole cached pages
// from index on (at most request, before the file's last page, which may
// be partial), up to date and not marked for read-ahead, copied to the
// reader's buffer with preemption and page faults off and no page
// references (page_run_held: no task can take the pages out of the
// cache meanwhile).  A user page that is not present ends the copy short:
// that page goes the general way, which may fault and sleep.  The pages
// copied; mark tells whether the first is marked accessed (not when the
// read goes on where the last one ended, inside that page).
static unsigned long read_plain_pages_held(mapping* m, unsigned long index, unsigned long request, bool mark,
	read_actor_desc* desc)
{
	constexpr unsigned long plain_mask =
		(1ul << PAGE_UPTODATE) | (1ul << PAGE_READAHEAD) | (1ul << (ZONES_SHIFT_POS + 1));
	unsigned long nr = desc->count >> PAGE_CACHE_SHIFT;
	if (nr > request)
		nr = request;
	if (nr > READ_RUN)
		nr = READ_RUN;
	pagefault_off_scope no_faults;
	preempt_guard held;
	const loff_t size = m->host->i_size;
	if (!size)
		return 0;
	const unsigned long end_index = static_cast<unsigned long>((size - 1) >> PAGE_CACHE_SHIFT);
	if (index >= end_index)
		return 0;
	if (nr > end_index - index)
		nr = end_index - index;
	char* dest = desc->dest.unchecked();
	if (!access_ok(dest, nr << PAGE_CACHE_SHIFT))
		return 0;
	char* const second = dest + PAGE_CACHE_SIZE;
	const unsigned r = page_run_held(m, index, static_cast<unsigned>(nr), [&](page* p) {
		// A high page (the zone number's high bit) goes the general way.
		// The copy leaves dest past what it moved.
		const char* from = static_cast<const char*>(lowmem_page_address(p));
		if ((p->flags & plain_mask) != (1ul << PAGE_UPTODATE) ||
		    uaccess_detail::raw_copy_dwords(dest, from, PAGE_CACHE_SIZE))
			return false;
		if (dest != second || mark)
			mark_page_accessed(p);
		return true;
	});
	const size_t bytes = static_cast<size_t>(r) << PAGE_CACHE_SHIFT;
	desc->count -= bytes;
	desc->written += bytes;
	desc->dest += bytes;
	return r;
}

// The read loop, built for each kind of actor: the plain read's copy is
// called in line, without a call through a pointer for every page.
// HELD (read(2)'s copy to user memory only): whole pages go through
// read_plain_pages_held where they can.
template <bool HELD = false, typename Actor>
static ssize_t buffered_read(file* f, loff_t* ppos, read_actor_desc* desc, Actor actor)
{
	mapping* m = f->f_mapping;
	inode* ino = m->host;
	unsigned long index = static_cast<unsigned long>(*ppos >> PAGE_CACHE_SHIFT);
	unsigned long offset = static_cast<unsigned long>(*ppos & (PAGE_CACHE_SIZE - 1));
	unsigned long prev_index = static_cast<unsigned long>(f->f_ra.prev_pos >> PAGE_CACHE_SHIFT);
	unsigned long prev_offset = static_cast<unsigned long>(f->f_ra.prev_pos & (PAGE_CACHE_SIZE - 1));

	// Nothing to read at or past the end: no page beyond it is created.
	if (*ppos >= ino->i_size) {
		file_read_atime(f);
		return 0;
	}
	// The request's end, for the read-ahead window.
	unsigned long last_index = static_cast<unsigned long>((*ppos + static_cast<loff_t>(desc->count) +
		PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT);
	// Cached pages come from the tree a run at a time (one walk for up to
	// READ_RUN neighbours in a leaf); the run's pages not yet used are
	// held until the loop ends.
	page* run[READ_RUN];
	unsigned run_at = 0, run_len = 0;
	for (;;) {
		// A page wholly past the end is never read into the cache.
		loff_t isize = ino->i_size;
		if (!isize || index > static_cast<unsigned long>((isize - 1) >> PAGE_CACHE_SHIFT))
			break;
		unsigned long request = last_index > index ? last_index - index : 1;
		// Set when the held copy could not take this page: the general
		// way then looks up this page alone, and the next goes back to
		// the held copy.
		bool alone = false;
		if constexpr (HELD) {
			if (!offset && run_at == run_len && desc->count >= PAGE_CACHE_SIZE) {
				const unsigned long n =
					read_plain_pages_held(m, index, request, index != prev_index || prev_offset, desc);
				if (n) {
					index += n;
					prev_index = index - 1;
					prev_offset = 0;
					if (!desc->count)
						break;
					continue;
				}
				alone = true;
			}
		}
		page* p = nullptr;
		if (run_at < run_len && run[run_at]->index == index) {
			p = run[run_at++];
		} else {
			run_release(run, run_at, run_len);
			run_at = run_len = 0;
			if (request > 1 && !alone)
				run_len = find_get_page_run(m, index, request < READ_RUN ? static_cast<unsigned>(request) : READ_RUN, run);
			p = run_len ? run[run_at++] : find_get_page(m, index);
		}
		if (p && p->mapping_ptr != m) {
			// Taken from the cache after this run was looked up (a
			// truncation): the run goes, the page is looked up again.
			put_page(p);
			run_release(run, run_at, run_len);
			run_at = run_len = 0;
			p = find_get_page(m, index);
		}
		if (!p) {
			page_cache_sync_readahead(m, &f->f_ra, f, index, request);
			p = find_get_page(m, index);
		}
		if (p && page_readahead_marked(p))
			page_cache_async_readahead(m, &f->f_ra, f, p, index, request);
		if (!p) {
			// Not read ahead (no window, or no memory for it): this page alone.
			p = alloc_page(mapping_gfp_mask(m) | GFP_CACHE_COLD);
			if (!p) {
				desc->error = -ENOMEM;
				break;
			}
			int err = add_to_page_cache_and_lru(p, m, index, GFP_KERNEL);
			if (err) {
				put_page(p);
				if (err == -EEXIST)
					continue;
				desc->error = err;
				break;
			}
			int r = read_locked_page(f, m, p, &desc->error);
			if (r) {
				put_page(p);
				if (r > 0)
					continue;
				break;
			}
		} else if (!page_test(p, PAGE_UPTODATE) && !page_range_uptodate(m, p, desc, offset)) {
			// A fatal signal ends the wait without the lock: the read
			// ends there (with what it copied so far).
			if (page_lock_wait_killable(p)) {
				put_page(p);
				desc->error = -EINTR;
				break;
			}
			if (!p->mapping_ptr) {
				unlock_page(p);
				put_page(p);
				continue;
			}
			if (page_test(p, PAGE_UPTODATE)) {
				unlock_page(p);
			} else {
				int r = read_locked_page(f, m, p, &desc->error);
				if (r) {
					put_page(p);
					if (r > 0)
						continue;
					break;
				}
			}
		}

		loff_t size = ino->i_size;
		unsigned long end_index = static_cast<unsigned long>((size - 1) >> PAGE_CACHE_SHIFT);
		if (!size || index > end_index) {
			put_page(p);
			break;
		}
		unsigned long nr = PAGE_CACHE_SIZE;
		if (index == end_index) {
			nr = static_cast<unsigned long>(((size - 1) & (PAGE_CACHE_SIZE - 1)) + 1);
			if (nr <= offset) {
				put_page(p);
				break;
			}
		}
		nr -= offset;
		if (prev_index != index || offset != prev_offset)
			mark_page_accessed(p);
		prev_index = index;
		unsigned long ret = static_cast<unsigned long>(actor(desc, p, offset, nr));
		offset += ret;
		index += offset >> PAGE_CACHE_SHIFT;
		offset &= PAGE_CACHE_SIZE - 1;
		prev_offset = offset;
		put_page(p);
		if (ret != nr || !desc->count)
			break;
		// The run's next pages while each is the plain case, a whole page
		// the reader wants whole: the one after the last copied, still in
		// this mapping, before the file's last page, up to date and not
		// marked for read-ahead.  Each is marked accessed, copied and let
		// go without the steps above, which have nothing to decide for it;
		// the first page that is not the plain case goes the full way.
		bool short_copy = false;
		while (!offset && run_at < run_len && desc->count >= PAGE_CACHE_SIZE) {
			page* q = run[run_at];
			const loff_t qsize = ino->i_size;
			if (q->index != index || q->mapping_ptr != m || !qsize ||
			    index >= static_cast<unsigned long>((qsize - 1) >> PAGE_CACHE_SHIFT) ||
			    !page_test(q, PAGE_UPTODATE) || page_readahead_marked(q))
				break;
			run_at++;
			mark_page_accessed(q);
			prev_index = index;
			const unsigned long got = static_cast<unsigned long>(actor(desc, q, 0, PAGE_CACHE_SIZE));
			put_page(q);
			index += got >> PAGE_CACHE_SHIFT;
			offset = got & (PAGE_CACHE_SIZE - 1);
			prev_offset = offset;
			if (got != PAGE_CACHE_SIZE) {
				short_copy = true;
				break;
			}
		}
		if (short_copy || !desc->count)
			break;
	}
	run_release(run, run_at, run_len);
	f->f_ra.prev_pos = (static_cast<loff_t>(prev_index) << PAGE_CACHE_SHIFT) | prev_offset;
	*ppos = (static_cast<loff_t>(index) << PAGE_CACHE_SHIFT) + offset;
	file_read_atime(f);
	if (desc->written)
		return static_cast<ssize_t>(desc->written);
	return desc->error;
}

ssize_t generic_file_buffered_read(file* f, loff_t* ppos, read_actor_desc* desc, read_actor_t actor)
{
	return buffered_read(f, ppos, desc, actor);
}

// Vectors.

int generic_segment_checks(const iovec* iov, unsigned long* nr_segs, size_t* count, int)
{
	size_t total = 0;
	for (unsigned long seg = 0; seg < *nr_segs; seg++) {
		size_t len = iov[seg].iov_len;
		total += len;
		if (static_cast<ssize_t>(total | len) < 0)
			return -EINVAL;
		if (access_ok(iov[seg].iov_base, len))
			continue;
		if (!seg)
			return -EFAULT;
		*nr_segs = seg;
		total -= len;
		break;
	}
	*count = total;
	return 0;
}

unsigned long iov_shorten(iovec* iov, unsigned long nr_segs, size_t limit)
{
	unsigned long seg = 0;
	size_t len = 0;
	while (seg < nr_segs) {
		seg++;
		if (len + iov->iov_len >= limit) {
			iov->iov_len = limit - len;
			break;
		}
		len += iov->iov_len;
		iov++;
	}
	return seg;
}

void iov_iter_init(iov_iter* i, const iovec* iov, unsigned long nr_segs, size_t count, size_t written)
{
	i->iov = iov;
	i->nr_segs = nr_segs;
	i->iov_offset = 0;
	i->count = count + written;
	iov_iter_advance(i, written);
}

void iov_iter_advance_segments(iov_iter* i, size_t bytes)
{
	i->count -= bytes;
	while (bytes || (i->count && i->iov->iov_len == i->iov_offset)) {
		size_t left = i->iov->iov_len - i->iov_offset;
		size_t step = bytes < left ? bytes : left;
		bytes -= step;
		i->iov_offset += step;
		if (i->iov_offset == i->iov->iov_len) {
			// The end of the last bytes stays in their segment; an
			// advance that empties the iterator still passes every
			// segment it covers.
			if (!i->count && !bytes)
				break;
			i->iov++;
			i->nr_segs--;
			i->iov_offset = 0;
		}
	}
}

size_t iov_iter_single_seg_count(const iov_iter* i)
{
	if (i->nr_segs == 1)
		return i->count;
	size_t left = i->iov->iov_len - i->iov_offset;
	return left < i->count ? left : i->count;
}

namespace {

// The fault-in and the copy, in line in the write loop; the exported
// forms below serve the other callers.  IN_RANGE: the segments were
// checked against the address limit (as the write's own segment checks
// do, and as its copy, which checks nothing more, relies on), so the
// loads need only their fault fix-up.
template <bool IN_RANGE = false>
[[gnu::always_inline]] inline int fault_in_bytes(const char* p, size_t bytes)
{
	if (!bytes)
		return 0;
	// One byte load each, in line (a call per page cost more than the
	// loads).
	auto touch = [](const char* a) {
		u8 c;
		return IN_RANGE ? uaccess_detail::touch_in_range(a) : uaccess_detail::load(a, &c);
	};
	if (touch(p))
		return -EFAULT;
	if ((reinterpret_cast<unsigned long>(p) >> PAGE_SHIFT) != (reinterpret_cast<unsigned long>(p + bytes - 1) >> PAGE_SHIFT) &&
	    touch(p + bytes - 1))
		return -EFAULT;
	return 0;
}

// The current segment's part of the next bytes.
[[gnu::always_inline]] inline int fault_in_readable(iov_iter* i, size_t bytes)
{
	size_t left = i->iov->iov_len - i->iov_offset;
	return fault_in_bytes(i->iov->at(i->iov_offset).unchecked(), bytes < left ? bytes : left);
}

// Copies across segments into the page, stopping at the first short copy.
size_t copy_segments(char* dst, const iov_iter* i, size_t bytes)
{
	const iovec* iov = i->iov;
	size_t base = i->iov_offset, copied = 0;
	while (copied < bytes) {
		size_t n = iov->iov_len - base;
		if (n > bytes - copied)
			n = bytes - copied;
		size_t left = __copy_from_user_ll_nozero(dst + copied, iov->at(base).unchecked(), n);
		copied += n - left;
		if (left)
			break;
		iov++;
		base = 0;
	}
	return copied;
}

template <bool ATOMIC>
[[gnu::always_inline]] inline size_t copy_from_user_to_page(page* p, iov_iter* i, unsigned long offset, size_t bytes)
{
	kmap_scope map(p);
	char* kaddr = static_cast<char*>(map.addr());
	// Most writes come from one segment: its bytes in one string move,
	// with the same fault fix-up as the segment loop's.
	auto copy = [&]() -> size_t {
		const iovec* iov = i->iov;
		if (bytes <= iov->iov_len - i->iov_offset)
			return bytes - uaccess_detail::raw_copy(kaddr + offset,
				iov->at(i->iov_offset).unchecked(), bytes);
		return copy_segments(kaddr + offset, i, bytes);
	};
	// The atomic form copies with user-page faults failing at once.
	if constexpr (ATOMIC) {
		pagefault_off_scope nf;
		return copy();
	}
	return copy();
}

} // namespace

// Touches the first and last byte of the current segment's next bytes.
int iov_iter_fault_in_readable(iov_iter* i, size_t bytes) { return fault_in_readable(i, bytes); }

size_t iov_iter_copy_from_user(page* p, iov_iter* i, unsigned long offset, size_t bytes)
{
	return copy_from_user_to_page<true>(p, i, offset, bytes);
}

// The source was faulted in just before; a page gone again meanwhile
// gives a short copy that the caller retries: the caller holds the page's
// lock, which a fault on a mapping of the same page would wait for.  The
// page is mapped (kmap, which may sleep) before faults go off.
size_t iov_iter_copy_from_user_atomic(page* p, iov_iter* i, unsigned long offset, size_t bytes)
{
	return copy_from_user_to_page<true>(p, i, offset, bytes);
}

// Reading.

ssize_t generic_file_aio_read(kiocb* iocb, const iovec* iov, unsigned long nr_segs, loff_t pos)
{
	file* f = iocb->req_file;
	size_t count;
	int err = generic_segment_checks(iov, &nr_segs, &count, VERIFY_WRITE);
	if (err)
		return err;
	loff_t* ppos = &iocb->req_pos;
	ssize_t retval = 0;
	if (f->f_flags & O_DIRECT) {
		if (!count)
			return 0;
		mapping* m = f->f_mapping;
		loff_t size = m->host->i_size;
		if (pos < size) {
			retval = mapping_write_and_wait_range(m, pos, pos + static_cast<loff_t>(count) - 1);
			if (!retval)
				retval = m->a_ops->direct_IO ? m->a_ops->direct_IO(0, iocb, iov, pos, nr_segs) : -EINVAL;
			if (retval > 0)
				*ppos = pos + retval;
			if (retval) {
				file_read_atime(f);
				return retval;
			}
		}
	}
	return read_user_segments(iov, nr_segs, [=](read_actor_desc* desc) {
		(void)buffered_read<true>(f, ppos, desc, [](read_actor_desc* d, page* p, unsigned long offset, unsigned long size)
			__attribute__((always_inline)) {
			return copy_to_user_actor(d, p, offset, size);
		});
	});
}

// Writing.

namespace {

// The page loop of a buffered write: status 0 or the error that ended it,
// *done the bytes written.
[[gnu::always_inline]] inline ssize_t buffered_write_pages(file* f, mapping* m, iov_iter& i, loff_t& pos, size_t* done)
{
	unsigned flags = get_fs() == KERNEL_DS ? WRITE_BEGIN_UNINTERRUPTIBLE : 0;
	ssize_t status = 0;
	// One loop, whose step is set at its end: a retry after a short copy
	// comes back to the same head as the next page.
	unsigned long offset = static_cast<unsigned long>(pos & (PAGE_CACHE_SIZE - 1));
	size_t bytes = PAGE_CACHE_SIZE - offset;
	if (bytes > i.count)
		bytes = i.count;
	for (;;) {
		// The current segment's next bytes: the fault-in touches its
		// part of the step, and a step that it holds whole is one copy
		// (see copy_from_user_to_page); an advance within it a few stores.
		const char* src = i.iov->at(i.iov_offset).unchecked();
		size_t seg_left = i.iov->iov_len - i.iov_offset;
		if (fault_in_bytes<true>(src, bytes < seg_left ? bytes : seg_left)) {
			status = -EFAULT;
			break;
		}
		page* p;
		void* fsdata = nullptr;
		status = pagecache_write_begin(f, m, pos, static_cast<unsigned>(bytes), flags, &p, &fsdata);
		if (status)
			break;
		// The atomic copy's form (see iov_iter_copy_from_user_atomic),
		// built once for a low page and once for a mapped high one.  The
		// page is locked: a source page gone since the fault-in gives a
		// short copy, retried below, rather than a fault serviced under
		// the lock (a source that maps this very page would wait for the
		// lock the copy holds).
		auto copy = [&](char* dst) -> size_t {
			pagefault_off_scope nf;
			if (bytes <= seg_left)
				return bytes - uaccess_detail::raw_copy(dst, src, bytes);
			return copy_segments(dst, &i, bytes);
		};
		size_t copied;
		if (!page_is_highmem(p)) [[likely]] {
			copied = copy(static_cast<char*>(lowmem_page_address(p)) + offset);
		} else {
			kmap_scope map(p);
			copied = copy(static_cast<char*>(map.addr()) + offset);
		}
		status = pagecache_write_end(f, m, pos, static_cast<unsigned>(bytes), static_cast<unsigned>(copied), p, fsdata);
		if (status < 0)
			break;
		copied = static_cast<size_t>(status);
		cond_resched();
		if (copied < seg_left) {
			i.count -= copied;
			i.iov_offset += copied;
		} else {
			iov_iter_advance_segments(&i, copied);
		}
		if (!copied) {
			// A short copy: retry with what the current segment holds;
			// a source that faults again ends the loop above.
			size_t seg = iov_iter_single_seg_count(&i);
			bytes = PAGE_CACHE_SIZE - offset;
			if (bytes > seg)
				bytes = seg;
			continue;
		}
		pos += static_cast<loff_t>(copied);
		*done += copied;
		status = 0;
		balance_dirty_pages_ratelimited_nr(m, 1);
		if (!i.count)
			break;
		offset = static_cast<unsigned long>(pos & (PAGE_CACHE_SIZE - 1));
		bytes = PAGE_CACHE_SIZE - offset;
		if (bytes > i.count)
			bytes = i.count;
	}
	return status;
}

// The copy of a run's len bytes from the iterator's place into its n
// locked pages (the first from offset on), with faults off: the bytes
// copied, short at the first source page that is not there.  ONE_SEG: the
// bytes lie in the current segment.
template <bool ONE_SEG>
[[gnu::always_inline]] inline size_t copy_into_run(page** pages, int n, unsigned offset, size_t len, const iov_iter& i)
{
	const iovec* civ = i.iov;
	size_t cbase = i.iov_offset;
	const char* src = civ->at(cbase).unchecked();
	size_t copied = 0;
	for (int k = 0; k < n; k++) {
		page* p = pages[k];
		const unsigned from = k ? 0 : offset;
		size_t bytes = PAGE_CACHE_SIZE - from;
		if (bytes > len - copied)
			bytes = len - copied;
		// A high page is mapped (which may sleep) before faults go off.
		auto copy = [&](char* dst) -> size_t {
			pagefault_off_scope nf;
			if constexpr (ONE_SEG) {
				return bytes - uaccess_detail::raw_copy(dst + from, src + copied, bytes);
			} else {
				size_t got = 0;
				while (got < bytes) {
					size_t seg = civ->iov_len - cbase;
					if (seg > bytes - got)
						seg = bytes - got;
					if (seg) {
						const size_t left = uaccess_detail::raw_copy(dst + from + got,
							civ->at(cbase).unchecked(), seg);
						got += seg - left;
						cbase += seg - left;
						if (left)
							break;
					}
					if (cbase == civ->iov_len && got < bytes) {
						civ++;
						cbase = 0;
					}
				}
				return got;
			}
		};
		size_t got;
		if (!page_is_highmem(p)) [[likely]] {
			got = copy(static_cast<char*>(lowmem_page_address(p)));
		} else {
			kmap_scope map(p);
			got = copy(static_cast<char*>(map.addr()));
		}
		copied += got;
		mark_page_accessed(p);
		if (got < bytes)
			break;
	}
	return copied;
}

// The run loop of a filesystem that writes a run of pages at a time: each
// step is the iterator's next bytes up to the end of a run of
// WRITE_RUN_MAX pages, across segments.  Every source page of the step is
// touched before the run's pages are locked (a page that faults ends the
// step before it: the bytes ahead of it are written, and the next step
// meets the fault at its start); the copies run with faults off (a source
// page gone again since gives a short copy: the run commits what landed,
// and the next step touches the source again).
ssize_t buffered_write_runs(file* f, mapping* m, iov_iter& i, loff_t& pos, size_t* done, const write_run_ops* runs)
{
	const unsigned flags = get_fs() == KERNEL_DS ? WRITE_BEGIN_UNINTERRUPTIBLE : 0;
	ssize_t status = 0;
	while (i.count) {
		const unsigned offset = static_cast<unsigned>(pos & (PAGE_CACHE_SIZE - 1));
		size_t len = i.count;
		if (len > WRITE_RUN_MAX * PAGE_CACHE_SIZE - offset)
			len = WRITE_RUN_MAX * PAGE_CACHE_SIZE - offset;
		{
			const iovec* iov = i.iov;
			size_t base = i.iov_offset, seen = 0;
			while (seen < len) {
				size_t n = iov->iov_len - base;
				if (n > len - seen)
					n = len - seen;
				if (n) {
					const char* src = iov->at(base).unchecked();
					const char* fault_at = uaccess_detail::touch_in_range(src) ? src : nullptr;
					const unsigned long last_page = reinterpret_cast<unsigned long>(src + n - 1) >> PAGE_SHIFT;
					for (unsigned long pg = (reinterpret_cast<unsigned long>(src) >> PAGE_SHIFT) + 1;
					     !fault_at && pg <= last_page; pg++) {
						const char* at = reinterpret_cast<const char*>(pg << PAGE_SHIFT);
						if (uaccess_detail::touch_in_range(at))
							fault_at = at;
					}
					if (fault_at) {
						len = seen + static_cast<size_t>(fault_at - src);
						break;
					}
				}
				seen += n;
				iov++;
				base = 0;
			}
		}
		if (!len) {
			status = -EFAULT;
			break;
		}
		page* pages[WRITE_RUN_MAX];
		void* fsdata = nullptr;
		const int n = runs->begin(f, m, pos, len, flags, pages, &fsdata);
		if (n < 0) {
			status = n;
			break;
		}
		if (len > static_cast<size_t>(n) * PAGE_CACHE_SIZE - offset)
			len = static_cast<size_t>(n) * PAGE_CACHE_SIZE - offset;
		// A run inside the current segment (most writes) copies from one
		// source pointer; one that spans segments walks them.
		const size_t copied = len <= i.iov->iov_len - i.iov_offset
			? copy_into_run<true>(pages, n, offset, len, i)
			: copy_into_run<false>(pages, n, offset, len, i);
		status = runs->end(f, m, pos, len, copied, pages, fsdata);
		if (status < 0)
			break;
		const size_t accepted = static_cast<size_t>(status);
		status = 0;
		cond_resched();
		if (!accepted)
			continue;      // a short copy: the source is touched again
		if (accepted < i.iov->iov_len - i.iov_offset) {
			i.count -= accepted;
			i.iov_offset += accepted;
		} else {
			iov_iter_advance_segments(&i, accepted);
		}
		pos += static_cast<loff_t>(accepted);
		*done += accepted;
		balance_dirty_pages_ratelimited_nr(m, static_cast<unsigned long>(n));
	}
	return status;
}

} // namespace

ssize_t generic_file_buffered_write(kiocb* iocb, const iovec* iov, unsigned long nr_segs, loff_t pos,
	loff_t* ppos, size_t count, ssize_t written, const write_run_ops* runs)
{
	file* f = iocb->req_file;
	mapping* m = f->f_mapping;
	iov_iter i;
	iov_iter_init(&i, iov, nr_segs, count, static_cast<size_t>(written));
	ssize_t status;
	size_t done = 0;
	// A write of several pages looks its cached pages up a run at a time.
	unsigned long first = static_cast<unsigned long>(pos >> PAGE_CACHE_SHIFT);
	unsigned long last = static_cast<unsigned long>((pos + static_cast<loff_t>(count) - 1) >> PAGE_CACHE_SHIFT);
	if (runs) {
		status = buffered_write_runs(f, m, i, pos, &done, runs);
	} else if (count && first != last) {
		page_write_run run(m, first, last);
		status = buffered_write_pages(f, m, i, pos, &done);
	} else {
		status = buffered_write_pages(f, m, i, pos, &done);
	}
	written += static_cast<ssize_t>(done);
	// Bytes accepted before a failure (a full disk at a later page) are
	// the call's result: the position moves past them too, or the next
	// write would land on them again.
	if (written)
		*ppos = pos;
	// Synchronous writes wait here when no later range sync will.
	// A failure to make them durable is the write's result, as it is
	// for the range sync of the locked entry point.
	if ((written || status >= 0) && file_is_sync(f, m->host) && (!m->a_ops->writepage || !is_sync_kiocb(iocb))) {
		status = generic_osync_inode(m->host, m, OSYNC_METADATA | OSYNC_DATA);
		if (status < 0)
			return status;
	}
	if (status >= 0 && written && (f->f_flags & O_DIRECT) && done)
		status = mapping_write_and_wait_range(m, pos - static_cast<loff_t>(done), pos - 1);
	return written ? written : status;
}

ssize_t generic_file_direct_write(kiocb* iocb, const iovec* iov, unsigned long* nr_segs, loff_t pos,
	loff_t* ppos, size_t count, size_t ocount)
{
	file* f = iocb->req_file;
	mapping* m = f->f_mapping;
	inode* ino = m->host;
	iovec shortened[UIO_FASTIOV];
	if (count != ocount && *nr_segs <= static_cast<unsigned long>(UIO_FASTIOV)) {
		memcpy(shortened, iov, *nr_segs * sizeof(iovec));
		*nr_segs = iov_shorten(shortened, *nr_segs, count);
		iov = shortened;
	}
	loff_t end = pos + static_cast<loff_t>(count) - 1;
	ssize_t written = mapping_write_and_wait_range(m, pos, end);
	if (written)
		return written;
	unsigned long first = static_cast<unsigned long>(pos >> PAGE_CACHE_SHIFT);
	unsigned long last = static_cast<unsigned long>(end >> PAGE_CACHE_SHIFT);
	if (m->nrpages) {
		written = invalidate_inode_pages2_range(m, first, last);
		if (written)
			return written == -EBUSY ? 0 : written;
	}
	written = m->a_ops->direct_IO ? m->a_ops->direct_IO(1, iocb, iov, pos, *nr_segs) : -EINVAL;
	if (m->nrpages)
		(void)invalidate_inode_pages2_range(m, first, last);
	if (written > 0) {
		loff_t new_end = pos + written;
		if (new_end > ino->i_size && !S_ISBLK(ino->i_mode))
			ino->i_size = new_end;
		*ppos = new_end;
	}
	if ((written >= 0 || written == -EIOCBQUEUED) && file_is_sync(f, ino)) {
		int err = generic_osync_inode(ino, m, OSYNC_METADATA);
		if (err < 0)
			written = err;
	}
	return written;
}

ssize_t filemap_write_core(kiocb* iocb, const iovec* iov, unsigned long nr_segs, loff_t* ppos,
	const write_run_ops* runs)
{
	file* f = iocb->req_file;
	mapping* m = f->f_mapping;
	inode* ino = m->host;
	size_t ocount;
	int err = generic_segment_checks(iov, &nr_segs, &ocount, VERIFY_READ);
	if (err)
		return err;
	vfs_check_frozen(ino->i_sb, SB_FREEZE_WRITE);
	size_t count = ocount;
	loff_t pos = *ppos;
	err = generic_write_checks(f, &pos, &count, S_ISBLK(ino->i_mode));
	if (err)
		return err;
	if (!count)
		return 0;
	// Writing drops set-id bits the writer may not keep.
	err = file_remove_suid(f);
	if (err)
		return err;
	// New data times dirty the inode, which a synchronous write then writes.
	file_update_time(f);
	ssize_t written = 0;
	if (f->f_flags & O_DIRECT) {
		written = generic_file_direct_write(iocb, iov, &nr_segs, pos, ppos, count, ocount);
		if (written < 0 || static_cast<size_t>(written) == count)
			return written;
		pos += written;
		count -= static_cast<size_t>(written);
		loff_t buffered_pos = pos;
		ssize_t total = generic_file_buffered_write(iocb, iov, nr_segs, pos, ppos, count, written, runs);
		if (total <= written)
			return total < 0 && !written ? total : written;
		loff_t end = buffered_pos + (total - written) - 1;
		if (mapping_write_and_wait_range(m, buffered_pos, end) == 0) {
			(void)invalidate_mapping_pages(m, static_cast<unsigned long>(buffered_pos >> PAGE_CACHE_SHIFT),
				static_cast<unsigned long>(end >> PAGE_CACHE_SHIFT));
			return total;
		}
		return written;
	}
	return generic_file_buffered_write(iocb, iov, nr_segs, pos, ppos, count, 0, runs);
}

ssize_t generic_file_aio_write_nolock(kiocb* iocb, const iovec* iov, unsigned long nr_segs, loff_t pos)
{
	return generic_file_aio_write_nolock_runs(iocb, iov, nr_segs, pos, nullptr);
}

ssize_t generic_file_aio_write_nolock_runs(kiocb* iocb, const iovec* iov, unsigned long nr_segs, loff_t pos,
	const write_run_ops* runs)
{
	iocb->req_pos = pos;
	ssize_t ret = filemap_write_core(iocb, iov, nr_segs, &iocb->req_pos, runs);
	file* f = iocb->req_file;
	inode* ino = f->f_mapping->host;
	if (ret > 0 && file_is_sync(f, ino)) {
		int err = sync_page_range_nolock(ino, f->f_mapping, pos, ret);
		if (err < 0)
			ret = err;
	}
	return ret;
}

// Writers of one file are serialised by its inode's mutex.
ssize_t generic_file_aio_write(kiocb* iocb, const iovec* iov, unsigned long nr_segs, loff_t pos)
{
	return generic_file_aio_write_runs(iocb, iov, nr_segs, pos, nullptr);
}

ssize_t generic_file_aio_write_runs(kiocb* iocb, const iovec* iov, unsigned long nr_segs, loff_t pos,
	const write_run_ops* runs)
{
	BUG_ON(iocb->req_pos != pos);
	inode* ino = iocb->req_file->f_mapping->host;
	mutex_lock(&ino->i_mutex);
	ssize_t ret = filemap_write_core(iocb, iov, nr_segs, &iocb->req_pos, runs);
	mutex_unlock(&ino->i_mutex);
	if (ret > 0 && file_is_sync(iocb->req_file, ino)) {
		int err = sync_page_range(ino, iocb->req_file->f_mapping, pos, ret);
		if (err < 0)
			ret = err;
	}
	return ret;
}

// The synchronous bridges onto the asynchronous slots.
template <bool Write>
static ssize_t sync_transfer(file* f, const iovec* iov, unsigned long nr_segs, size_t total, loff_t* ppos)
{
	kiocb k;
	init_sync_kiocb(&k, f);
	k.req_pos = *ppos;
	k.req_left = k.req_nbytes = total;
	ssize_t ret;
	for (;;) {
		ret = Write ? f->f_op->aio_write(&k, iov, nr_segs, k.req_pos) : f->f_op->aio_read(&k, iov, nr_segs, k.req_pos);
		if (ret != -EIOCBRETRY)
			break;
		// Retried once kicked: a kick that came already needs no sleep.
		if (!(k.req_flags & KIOCB_KICKED)) {
			set_current_state(TASK_UNINTERRUPTIBLE);
			if (!(k.req_flags & KIOCB_KICKED))
				schedule();
			__set_current_state(TASK_RUNNING);
		}
		k.req_flags &= ~KIOCB_KICKED;
	}
	if (ret == -EIOCBQUEUED)
		ret = wait_on_sync_kiocb(&k);
	*ppos = k.req_pos;
	return ret;
}

ssize_t do_sync_read(file* f, user_ptr<char> buf, size_t n, loff_t* ppos)
{
	iovec iov = { buf, n };
	return sync_transfer<false>(f, &iov, 1, n, ppos);
}

ssize_t do_sync_write(file* f, user_ptr<const char> buf, size_t n, loff_t* ppos)
{
	iovec iov = { user_ptr<void>(const_cast<char*>(buf.unchecked())), n };
	return sync_transfer<true>(f, &iov, 1, n, ppos);
}

ssize_t sync_kiocb_vector_transfer(file* f, const iovec* iov, unsigned long nr_segs, size_t total, loff_t* ppos,
	bool write)
{
	return write ? sync_transfer<true>(f, iov, nr_segs, total, ppos) : sync_transfer<false>(f, iov, nr_segs, total, ppos);
}
