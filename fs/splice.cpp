// Splice, tee and vmsplice: page references move through a pipe's buffers
// between files, sockets and user memory.  File to pipe reads the page
// cache and queues its pages; pipe to file copies each buffer into the
// target's page cache; file to file runs through a pipe of the task's own.
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/gfp.h>
#include <zuvex/highmem.h>
#include <zuvex/kernel.h>
#include <zuvex/mm.h>
#include <zuvex/pagemap.h>
#include <zuvex/pagevec.h>
#include <zuvex/readahead.h>
#include <zuvex/sched.h>
#include <zuvex/signal.h>
#include <zuvex/splice.h>
#include <zuvex/stat.h>
#include <zuvex/string.h>
#include <zuvex/uaccess.h>
#include <zuvex/writeback.h>
#include "internal.h"

namespace {

// Page-cache buffers ---------------------------------------------------------------------

int splice_page_buf_confirm(pipe_info*, pipe_page_buf* b)
{
	page* p = b->page;
	if (page_test(p, PAGE_UPTODATE))
		return 0;
	lock_page(p);
	int err = 0;
	if (!p->mapping_ptr)
		err = -ENODATA;   // truncated under the pipe
	else if (!page_test(p, PAGE_UPTODATE))
		err = -EIO;
	unlock_page(p);
	return err;
}

void splice_page_buf_release(pipe_info*, pipe_page_buf* b)
{
	put_page(b->page);
	b->flags &= ~PIPE_BUF_FLAG_LRU;
}

// A cache page may be taken only when nothing but the cache and this
// buffer holds it and it carries no unwritten data: a page still mapped
// into a process or dirty would lose its data or its users' view of it.
int splice_page_buf_steal(pipe_info*, pipe_page_buf* b)
{
	page* p = b->page;
	lock_page(p);
	if (mapping* m = p->mapping_ptr) {
		wait_on_page_writeback(p);
		if (page_test(p, PAGE_HAS_PRIVATE) && !try_to_release_page(p, GFP_KERNEL))
			goto refuse;
		if (page_test(p, PAGE_DIRTY) || p->mapcount >= 0 || page_count(p) != 2 || p->mapping_ptr != m)
			goto refuse;
		page_cache_delete_page(p);
		put_page(p);   // the cache's reference
		b->flags |= PIPE_BUF_FLAG_LRU;
		return 0;
	}
refuse:
	unlock_page(p);
	return 1;
}

int splice_user_buf_steal(pipe_info* pipe, pipe_page_buf* b)
{
	if (!(b->flags & PIPE_BUF_FLAG_GIFT))
		return 1;
	b->flags |= PIPE_BUF_FLAG_LRU;
	return pipe_buf_steal_page(pipe, b);
}

void spd_release_page(splice_pages_desc* spd, unsigned i) { put_page(spd->pages[i]); }

} // namespace

const pipe_buf_ops splice_page_cache_buf_ops = {
	.mergeable = 0,
	.map = pipe_buf_map_page,
	.unmap = pipe_buf_unmap_page,
	.confirm = splice_page_buf_confirm,
	.release = splice_page_buf_release,
	.steal = splice_page_buf_steal,
	.get = pipe_buf_take_ref,
};

const pipe_buf_ops splice_user_buf_ops = {
	.mergeable = 0,
	.map = pipe_buf_map_page,
	.unmap = pipe_buf_unmap_page,
	.confirm = pipe_buf_always_ready,
	.release = splice_page_buf_release,
	.steal = splice_user_buf_steal,
	.get = pipe_buf_take_ref,
};

pipe_info* pipe_of_file(file* f)
{
	inode* ino = f->f_path.dentry ? f->f_path.dentry->d_inode : nullptr;
	if (ino && S_ISFIFO(ino->i_mode))
		return ino->i_pipe;
	return nullptr;
}

// Filling a pipe -------------------------------------------------------------------------

ssize_t splice_pages_to_pipe(pipe_info* pipe, splice_pages_desc* spd)
{
	unsigned npages = static_cast<unsigned>(spd->nr_pages), page_nr = 0;
	ssize_t ret = 0;
	bool do_wakeup = false;
	pipe_lock(pipe);
	for (;;) {
		if (!pipe->readers) {
			send_sig(SIGPIPE, current, 0);
			if (!ret)
				ret = -EPIPE;
			break;
		}
		if (pipe->nrbufs < PIPE_BUFFERS) {
			pipe_page_buf* b = &pipe->bufs[(pipe->curbuf + pipe->nrbufs) % PIPE_BUFFERS];
			b->page = spd->pages[page_nr];
			b->offset = spd->partial[page_nr].offset;
			b->len = spd->partial[page_nr].len;
			b->private_data = spd->partial[page_nr].private_data;
			b->ops = spd->ops;
			b->flags = (spd->flags & SPLICE_F_GIFT) ? PIPE_BUF_FLAG_GIFT : 0;
			pipe->nrbufs++;
			page_nr++;
			ret += b->len;
			if (pipe->owner)
				do_wakeup = true;
			if (!--spd->nr_pages)
				break;
			if (pipe->nrbufs < PIPE_BUFFERS)
				continue;
			break;
		}
		if (int err = pipe_wait_for_room(pipe, spd->flags & SPLICE_F_NONBLOCK, do_wakeup)) {
			if (!ret)
				ret = err;
			break;
		}
	}
	pipe_unlock(pipe);
	if (do_wakeup)
		pipe_wake_readers(pipe);
	while (page_nr < npages)
		spd->spd_release(spd, page_nr++);
	return ret;
}

// File to pipe ---------------------------------------------------------------------------

namespace {

// Reads one locked page and waits for it: 0 when it is up to date, else
// the error.  The call stops at the first page that could not be read,
// so the pages after it are neither read nor queued: each failure shows
// once, and what came before it still reaches the pipe.
int splice_read_one_page(file* in, page* p)
{
	page_clear(p, PAGE_ERROR);
	int err = in->f_mapping->a_ops->readpage(in, p);
	if (err)
		return err;
	if (page_test(p, PAGE_UPTODATE))
		return 0;
	if (page_lock_wait_killable(p))
		return -EINTR;
	if (!page_test(p, PAGE_UPTODATE))
		err = p->mapping_ptr ? -EIO : READPAGE_TRUNCATED;
	unlock_page(p);
	return err;
}

ssize_t splice_read_pages(file* in, const loff_t* ppos, pipe_info* pipe, size_t len, unsigned flags)
{
	mapping* m = in->f_mapping;
	page* pages[PIPE_BUFFERS];
	splice_partial_page partial[PIPE_BUFFERS];
	splice_pages_desc spd = {
		.pages = pages,
		.partial = partial,
		.nr_pages = 0,
		.flags = flags,
		.ops = &splice_page_cache_buf_ops,
		.spd_release = spd_release_page,
	};
	unsigned long index = static_cast<unsigned long>(*ppos >> PAGE_CACHE_SHIFT);
	unsigned loff = static_cast<unsigned>(*ppos & (PAGE_CACHE_SIZE - 1));
	unsigned long req_pages = (len + loff + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT;
	unsigned nr_pages = req_pages < PIPE_BUFFERS ? static_cast<unsigned>(req_pages) : PIPE_BUFFERS;

	// The cached run first, then read-ahead and fresh pages for the rest.
	unsigned got = find_get_pages_contig(m, index, nr_pages, pages);
	// Pages from here on were looked up after this call started reading ahead.
	const unsigned cached = got;
	index += got;
	if (got < nr_pages)
		page_cache_sync_readahead(m, &in->f_ra, in, index, req_pages - got);
	int error = 0;
	while (got < nr_pages) {
		page* p = find_get_page(m, index);
		if (!p) {
			p = alloc_page(mapping_gfp_mask(m) | GFP_CACHE_COLD);
			if (!p)
				break;
			error = add_to_page_cache_and_lru(p, m, index, GFP_KERNEL);
			if (error) {
				put_page(p);
				if (error == -EEXIST) {
					error = 0;
					continue;
				}
				break;
			}
			unlock_page(p);
		}
		pages[got++] = p;
		index++;
	}

	index = static_cast<unsigned long>(*ppos >> PAGE_CACHE_SHIFT);
	nr_pages = got;
	unsigned used = 0, page_nr;
	for (page_nr = 0; page_nr < nr_pages; page_nr++) {
		if (!len)
			break;
		unsigned this_len = len < PAGE_CACHE_SIZE - loff ? static_cast<unsigned>(len) :
			static_cast<unsigned>(PAGE_CACHE_SIZE - loff);
		page* p = pages[page_nr];
		if (page_readahead_marked(p))
			page_cache_async_readahead(m, &in->f_ra, in, p, index, req_pages - page_nr);
		if (!page_test(p, PAGE_UPTODATE)) {
			if (flags & SPLICE_F_NONBLOCK) {
				if (!trylock_page(p)) {
					error = -EAGAIN;
					break;
				}
			} else {
				lock_page(p);
			}
			if (!p->mapping_ptr) {
				// Truncated meanwhile: a new page in its place.
				unlock_page(p);
				page* np = find_or_create_page(m, index, mapping_gfp_mask(m));
				if (!np) {
					error = -ENOMEM;
					break;
				}
				put_page(pages[page_nr]);
				pages[page_nr] = p = np;
			}
			if (page_test(p, PAGE_UPTODATE)) {
				unlock_page(p);
			} else if (page_nr >= cached && page_test(p, PAGE_ERROR)) {
				// This call's read-ahead already failed on it (and the
				// filesystem said why): no second read within the call.
				unlock_page(p);
				error = -EIO;
				break;
			} else {
				error = splice_read_one_page(in, p);
				if (error) {
					if (error == READPAGE_TRUNCATED)
						error = 0;
					break;
				}
			}
		}
		// The size only now: the page read may have moved it.
		loff_t isize = m->host->i_size;
		unsigned long end_index = static_cast<unsigned long>((isize - 1) >> PAGE_CACHE_SHIFT);
		if (!isize || index > end_index)
			break;
		if (index == end_index) {
			unsigned plen = static_cast<unsigned>(((isize - 1) & (PAGE_CACHE_SIZE - 1)) + 1);
			if (plen <= loff)
				break;
			plen -= loff;
			if (this_len > plen)
				this_len = plen;
			len = this_len;
		}
		partial[page_nr] = { loff, this_len, 0 };
		len -= this_len;
		loff = 0;
		used++;
		index++;
	}
	// Pages past the last one used go back.
	while (page_nr < nr_pages)
		put_page(pages[page_nr++]);
	in->f_ra.prev_pos = static_cast<loff_t>(index) << PAGE_CACHE_SHIFT;
	if (used) {
		spd.nr_pages = static_cast<int>(used);
		return splice_pages_to_pipe(pipe, &spd);
	}
	return error;
}

void splice_touch_atime(file* f)
{
	if (!(f->f_flags & O_NOATIME))
		touch_atime(f->f_path.mnt, f->f_path.dentry);
}

} // namespace

ssize_t generic_file_splice_read(file* in, loff_t* ppos, pipe_info* pipe, size_t len, unsigned flags)
{
	loff_t isize = in->f_mapping->host->i_size;
	if (*ppos >= isize)
		return 0;
	loff_t left = isize - *ppos;
	if (static_cast<loff_t>(len) > left)
		len = static_cast<size_t>(left);
	ssize_t ret = splice_read_pages(in, ppos, pipe, len, flags);
	if (ret > 0) {
		*ppos += ret;
		splice_touch_atime(in);
	}
	return ret;
}

// Draining a pipe ------------------------------------------------------------------------

void splice_from_pipe_begin(splice_actor_desc* sd)
{
	sd->num_spliced = 0;
	sd->need_wakeup = false;
}

void splice_from_pipe_end(pipe_info* pipe, splice_actor_desc* sd)
{
	if (sd->need_wakeup)
		pipe_wake_writers(pipe);
}

int splice_from_pipe_feed(pipe_info* pipe, splice_actor_desc* sd, splice_actor actor)
{
	while (pipe->nrbufs) {
		pipe_page_buf* b = &pipe->bufs[pipe->curbuf];
		const pipe_buf_ops* ops = b->ops;
		sd->len = b->len < sd->total_len ? b->len : sd->total_len;
		int ret = actor(pipe, b, sd);
		if (ret <= 0)
			return ret == -ENODATA ? 0 : ret;
		unsigned n = static_cast<unsigned>(ret);
		b->offset += n;
		b->len -= n;
		sd->num_spliced += n;
		sd->len -= n;
		sd->pos += n;
		sd->total_len -= n;
		if (!b->len) {
			b->ops = nullptr;
			ops->release(pipe, b);
			pipe->curbuf = (pipe->curbuf + 1) % PIPE_BUFFERS;
			pipe->nrbufs--;
			if (pipe->owner)
				sd->need_wakeup = true;
		}
		if (!sd->total_len)
			return 0;
	}
	return 1;
}

int splice_from_pipe_next(pipe_info* pipe, splice_actor_desc* sd)
{
	while (!pipe->nrbufs) {
		if (!pipe->writers)
			return 0;
		if (!pipe->waiting_writers && sd->num_spliced)
			return 0;
		if (sd->flags & SPLICE_F_NONBLOCK)
			return -EAGAIN;
		if (signal_pending(current))
			return -ERESTARTSYS;
		if (sd->need_wakeup) {
			pipe_wake_writers(pipe);
			sd->need_wakeup = false;
		}
		pipe_wait_unlocked(pipe);
	}
	return 1;
}

ssize_t __splice_from_pipe(pipe_info* pipe, splice_actor_desc* sd, splice_actor actor)
{
	int ret;
	splice_from_pipe_begin(sd);
	do {
		ret = splice_from_pipe_next(pipe, sd);
		if (ret > 0)
			ret = splice_from_pipe_feed(pipe, sd, actor);
	} while (ret > 0);
	splice_from_pipe_end(pipe, sd);
	return sd->num_spliced ? static_cast<ssize_t>(sd->num_spliced) : ret;
}

ssize_t splice_from_pipe_locked(pipe_info* pipe, file* out, loff_t* ppos, size_t len, unsigned flags,
	splice_actor actor)
{
	splice_actor_desc sd = {};
	sd.total_len = static_cast<unsigned>(len);
	sd.flags = flags;
	sd.pos = *ppos;
	sd.u.f = out;
	pipe_lock(pipe);
	ssize_t ret = __splice_from_pipe(pipe, &sd, actor);
	pipe_unlock(pipe);
	return ret;
}

// Pipe to file ---------------------------------------------------------------------------

namespace {

int pipe_to_file(pipe_info* pipe, pipe_page_buf* b, splice_actor_desc* sd)
{
	file* f = sd->u.f;
	mapping* m = f->f_mapping;
	if (int err = b->ops->confirm(pipe, b))
		return err;
	unsigned offset = static_cast<unsigned>(sd->pos & (PAGE_CACHE_SIZE - 1));
	unsigned this_len = sd->len;
	if (this_len + offset > PAGE_CACHE_SIZE)
		this_len = static_cast<unsigned>(PAGE_CACHE_SIZE) - offset;
	page* p;
	void* fsdata;
	int ret = pagecache_write_begin(f, m, sd->pos, this_len, WRITE_BEGIN_UNINTERRUPTIBLE, &p, &fsdata);
	if (ret)
		return ret;
	if (b->page != p) {
		char* src = static_cast<char*>(b->ops->map(pipe, b, 1));
		char* dst = static_cast<char*>(kmap_atomic(p, KM_USER1));
		memcpy(dst + offset, src + b->offset, this_len);
		kunmap_atomic(dst, KM_USER1);
		b->ops->unmap(pipe, b, src);
	}
	return pagecache_write_end(f, m, sd->pos, this_len, this_len, p, fsdata);
}

// The target's size limits cut the length, as for a plain write; with
// the limit already reached, the error.
ssize_t splice_write_checks(file* out, loff_t pos, size_t* len)
{
	inode* ino = out->f_mapping->host;
	loff_t p = pos;
	return generic_write_checks(out, &p, len, S_ISBLK(ino->i_mode));
}

ssize_t splice_write_finish(file* out, loff_t* ppos, ssize_t ret, bool lock)
{
	if (ret <= 0)
		return ret;
	mapping* m = out->f_mapping;
	inode* ino = m->host;
	*ppos += ret;
	if (file_is_sync(out, ino)) {
		int err;
		if (lock) {
			mutex_guard g(&ino->i_mutex);
			err = generic_osync_inode(ino, m, OSYNC_METADATA | OSYNC_DATA);
		} else {
			err = generic_osync_inode(ino, m, OSYNC_METADATA | OSYNC_DATA);
		}
		if (err)
			ret = err;
	}
	balance_dirty_pages_ratelimited_nr(m, (static_cast<unsigned long>(ret) + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT);
	return ret;
}

} // namespace

ssize_t generic_file_splice_write(pipe_info* pipe, file* out, loff_t* ppos, size_t len, unsigned flags)
	__no_lock_analysis
{
	inode* ino = out->f_mapping->host;
	ssize_t ret = splice_write_checks(out, *ppos, &len);
	if (ret || !len)
		return ret;
	splice_actor_desc sd = {};
	sd.total_len = static_cast<unsigned>(len);
	sd.flags = flags;
	sd.pos = *ppos;
	sd.u.f = out;
	pipe_lock(pipe);
	splice_from_pipe_begin(&sd);
	int r;
	do {
		r = splice_from_pipe_next(pipe, &sd);
		if (r <= 0)
			break;
		mutex_lock(&ino->i_mutex);
		r = file_remove_suid(out);
		if (!r) {
			file_update_time(out);
			r = splice_from_pipe_feed(pipe, &sd, pipe_to_file);
		}
		mutex_unlock(&ino->i_mutex);
	} while (r > 0);
	splice_from_pipe_end(pipe, &sd);
	pipe_unlock(pipe);
	ret = sd.num_spliced ? static_cast<ssize_t>(sd.num_spliced) : r;
	return splice_write_finish(out, ppos, ret, true);
}

ssize_t generic_file_splice_write_nolock(pipe_info* pipe, file* out, loff_t* ppos, size_t len, unsigned flags)
{
	ssize_t ret = splice_write_checks(out, *ppos, &len);
	if (ret || !len)
		return ret;
	if (int err = file_remove_suid(out))
		return err;
	file_update_time(out);
	splice_actor_desc sd = {};
	sd.total_len = static_cast<unsigned>(len);
	sd.flags = flags;
	sd.pos = *ppos;
	sd.u.f = out;
	ret = __splice_from_pipe(pipe, &sd, pipe_to_file);
	return splice_write_finish(out, ppos, ret, false);
}

// Pipe to socket -------------------------------------------------------------------------

namespace {

int splice_actor_sendpage(pipe_info* pipe, pipe_page_buf* b, splice_actor_desc* sd)
{
	file* f = sd->u.f;
	if (int err = b->ops->confirm(pipe, b))
		return err;
	loff_t pos = sd->pos;
	int more = (sd->flags & SPLICE_F_MORE) || sd->len < sd->total_len;
	return static_cast<int>(f->f_op->sendpage(f, b->page, static_cast<int>(b->offset), sd->len, &pos, more));
}

} // namespace

ssize_t generic_splice_sendpage(pipe_info* pipe, file* out, loff_t* ppos, size_t len, unsigned flags)
{
	return splice_from_pipe_locked(pipe, out, ppos, len, flags, splice_actor_sendpage);
}

// Either end through a file's slots ------------------------------------------------------

ssize_t splice_file_from_pipe(pipe_info* pipe, file* out, loff_t* ppos, size_t len, unsigned flags)
{
	if (!out->f_op || !out->f_op->splice_write)
		return -EINVAL;
	if (!(out->f_mode & FMODE_WRITE))
		return -EBADF;
	if (out->f_flags & O_APPEND)
		return -EINVAL;
	ssize_t n = rw_check_area(RW_WRITE, out, ppos, len);
	if (n < 0)
		return n;
	return out->f_op->splice_write(pipe, out, ppos, static_cast<size_t>(n), flags);
}

ssize_t splice_file_to_pipe(file* in, loff_t* ppos, pipe_info* pipe, size_t len, unsigned flags)
{
	if (!in->f_op || !in->f_op->splice_read)
		return -EINVAL;
	if (!(in->f_mode & FMODE_READ))
		return -EBADF;
	ssize_t n = rw_check_area(RW_READ, in, ppos, len);
	if (n < 0)
		return n;
	return in->f_op->splice_read(in, ppos, pipe, static_cast<size_t>(n), flags);
}

// File to file ---------------------------------------------------------------------------

ssize_t splice_direct_to_actor(file* in, splice_actor_desc* sd, splice_direct_actor actor)
{
	inode* ino = in->f_path.dentry->d_inode;
	if (!S_ISREG(ino->i_mode) && !S_ISBLK(ino->i_mode))
		return -EINVAL;
	task_struct* t = current;
	pipe_info* pipe = t->splice_pipe;
	if (!pipe) {
		pipe = pipe_info_alloc(nullptr);
		if (!pipe)
			return -ENOMEM;
		// The task is its only reader: a pipe without readers refuses data.
		pipe->readers = 1;
		t->splice_pipe = pipe;
	}
	ssize_t ret = 0, bytes = 0;
	size_t len = sd->total_len;
	unsigned flags = sd->flags;
	// Only the input side may be non-blocking: the pipe is ours alone.
	sd->flags &= ~SPLICE_F_NONBLOCK;
	while (len) {
		loff_t pos = sd->pos, prev_pos = pos;
		ret = splice_file_to_pipe(in, &pos, pipe, len, flags);
		if (ret <= 0)
			goto out_release;
		{
			size_t read_len = static_cast<size_t>(ret);
			// A read that stopped short of the length with room left in
			// the pipe met the end of the file or a page it could not
			// read: the call ends with what came before, and that page
			// is not read a second time by this call.
			bool stopped = read_len < len && pipe->nrbufs < PIPE_BUFFERS;
			sd->total_len = static_cast<unsigned>(read_len);
			ret = actor(pipe, sd);
			if (ret <= 0) {
				sd->pos = prev_pos;
				goto out_release;
			}
			bytes += ret;
			len -= static_cast<size_t>(ret);
			sd->pos = pos;
			if (static_cast<size_t>(ret) < read_len) {
				sd->pos = prev_pos + ret;
				goto out_release;
			}
			if (stopped)
				break;
		}
	}
done:
	pipe->nrbufs = pipe->curbuf = 0;
	splice_touch_atime(in);
	return bytes ? bytes : ret;

out_release:
	// What the output did not take goes back: the pipe is empty for the next call.
	for (auto& b : pipe->bufs) {
		if (b.ops) {
			const pipe_buf_ops* ops = b.ops;
			b.ops = nullptr;
			ops->release(pipe, &b);
		}
	}
	goto done;
}

namespace {

long splice_direct_actor_out(pipe_info* pipe, splice_actor_desc* sd)
{
	file* out = sd->u.f;
	return splice_file_from_pipe(pipe, out, &out->f_pos, sd->total_len, sd->flags);
}

} // namespace

ssize_t splice_file_direct(file* in, loff_t* ppos, file* out, size_t len, unsigned flags)
{
	splice_actor_desc sd = {};
	sd.len = sd.total_len = static_cast<unsigned>(len);
	sd.flags = flags;
	sd.pos = *ppos;
	sd.u.f = out;
	ssize_t ret = splice_direct_to_actor(in, &sd, splice_direct_actor_out);
	if (ret > 0)
		*ppos = sd.pos;
	return ret;
}

// The system calls -----------------------------------------------------------------------

namespace {

// The position of a shared regular file moves under its lock, as for
// read and write (two callers would store their own ends over each other).
class pos_guard {
	mutex* m_ = nullptr;

public:
	explicit pos_guard(file* f) __no_lock_analysis
	{
		if (f->f_count > 1 && S_ISREG(f->f_path.dentry->d_inode->i_mode)) {
			m_ = &f->f_pos_lock;
			mutex_lock(m_);
		}
	}
	~pos_guard() __no_lock_analysis
	{
		if (m_)
			mutex_unlock(m_);
	}
	pos_guard(const pos_guard&) = delete;
	pos_guard& operator=(const pos_guard&) = delete;
};

bool file_seekable(const file* f) { return f->f_mode & FMODE_LSEEK; }

// One side is a pipe; the other moves at *off (user) or its own position.
template <bool FromPipe>
long splice_one_side(pipe_info* pipe, file* other, user_ptr<loff_t> off, size_t len, unsigned flags)
{
	auto move = [&](loff_t* pos) -> long {
		if constexpr (FromPipe)
			return splice_file_from_pipe(pipe, other, pos, len, flags);
		else
			return splice_file_to_pipe(other, pos, pipe, len, flags);
	};
	if (off) {
		if (!file_seekable(other))
			return -EINVAL;
		loff_t pos;
		if (copy_in(&pos, off))
			return -EFAULT;
		long ret = move(&pos);
		if (copy_out(off, pos))
			ret = -EFAULT;
		return ret;
	}
	pos_guard g(other);
	return move(&other->f_pos);
}

} // namespace

long sys_splice(int fd_in, user_ptr<loff_t> off_in, int fd_out, user_ptr<loff_t> off_out, size_t len, unsigned flags)
{
	if (!len)
		return 0;
	file_ref_fast in(static_cast<unsigned>(fd_in));
	if (!in || !(in->f_mode & FMODE_READ))
		return -EBADF;
	file_ref_fast out(static_cast<unsigned>(fd_out));
	if (!out || !(out->f_mode & FMODE_WRITE))
		return -EBADF;
	if (pipe_info* ipipe = pipe_of_file(in.get())) {
		if (off_in)
			return -ESPIPE;
		return splice_one_side<true>(ipipe, out.get(), off_out, len, flags);
	}
	if (pipe_info* opipe = pipe_of_file(out.get())) {
		if (off_out)
			return -ESPIPE;
		return splice_one_side<false>(opipe, in.get(), off_in, len, flags);
	}
	return -EINVAL;
}

// tee ------------------------------------------------------------------------------------

namespace {

// Waits, under the pipe lock, until the input has data: 0 to go on (or
// no writers left), else the error.
int link_ipipe_prep(pipe_info* pipe, unsigned flags)
{
	if (pipe->nrbufs)
		return 0;
	int ret = 0;
	pipe_lock(pipe);
	while (!pipe->nrbufs) {
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		if (!pipe->writers)
			break;
		if (!pipe->waiting_writers && (flags & SPLICE_F_NONBLOCK)) {
			ret = -EAGAIN;
			break;
		}
		pipe_wait_unlocked(pipe);
	}
	pipe_unlock(pipe);
	return ret;
}

int link_opipe_prep(pipe_info* pipe, unsigned flags)
{
	if (pipe->nrbufs < PIPE_BUFFERS)
		return 0;
	int ret = 0;
	pipe_lock(pipe);
	while (pipe->nrbufs >= PIPE_BUFFERS) {
		if (!pipe->readers) {
			send_sig(SIGPIPE, current, 0);
			ret = -EPIPE;
			break;
		}
		bool nobody_owed = false;
		ret = pipe_wait_for_room(pipe, flags & SPLICE_F_NONBLOCK, nobody_owed);
		if (ret)
			break;
	}
	pipe_unlock(pipe);
	return ret;
}

// The two pipe locks in address order, so that two tees in opposite
// directions cannot each hold one and wait for the other.
void pipe_double_lock(pipe_info* a, pipe_info* b) __no_lock_analysis
{
	if (a->owner > b->owner) {
		pipe_info* t = a;
		a = b;
		b = t;
	}
	pipe_lock(a);
	pipe_lock(b);
}

void pipe_double_unlock(pipe_info* a, pipe_info* b) __no_lock_analysis
{
	pipe_unlock(a);
	pipe_unlock(b);
}

long link_pipe(pipe_info* ipipe, pipe_info* opipe, size_t len, unsigned flags)
{
	long ret = 0;
	unsigned i = 0;
	pipe_double_lock(ipipe, opipe);
	do {
		if (!opipe->readers) {
			send_sig(SIGPIPE, current, 0);
			if (!ret)
				ret = -EPIPE;
			break;
		}
		if (i >= ipipe->nrbufs || opipe->nrbufs >= PIPE_BUFFERS)
			break;
		pipe_page_buf* ib = &ipipe->bufs[(ipipe->curbuf + i) % PIPE_BUFFERS];
		unsigned nbuf = (opipe->curbuf + opipe->nrbufs) % PIPE_BUFFERS;
		// Both pipes hold the page from here.
		ib->ops->get(ipipe, ib);
		pipe_page_buf* ob = &opipe->bufs[nbuf];
		*ob = *ib;
		// A gift can be taken once only: the copy is not one.
		ob->flags &= ~PIPE_BUF_FLAG_GIFT;
		if (ob->len > len)
			ob->len = static_cast<unsigned>(len);
		ret += ob->len;
		len -= ob->len;
		opipe->nrbufs++;
		i++;
	} while (len);
	if (!ret && ipipe->waiting_writers && (flags & SPLICE_F_NONBLOCK))
		ret = -EAGAIN;
	pipe_double_unlock(ipipe, opipe);
	if (ret > 0)
		pipe_wake_readers(opipe);
	return ret;
}

} // namespace

long sys_tee(int fd_in, int fd_out, size_t len, unsigned flags)
{
	if (!len)
		return 0;
	file_ref_fast in(static_cast<unsigned>(fd_in));
	if (!in || !(in->f_mode & FMODE_READ))
		return -EBADF;
	file_ref_fast out(static_cast<unsigned>(fd_out));
	if (!out || !(out->f_mode & FMODE_WRITE))
		return -EBADF;
	pipe_info* ipipe = pipe_of_file(in.get());
	pipe_info* opipe = pipe_of_file(out.get());
	if (!ipipe || !opipe || ipipe == opipe)
		return -EINVAL;
	long ret = link_ipipe_prep(ipipe, flags);
	if (!ret) {
		ret = link_opipe_prep(opipe, flags);
		if (!ret)
			ret = link_pipe(ipipe, opipe, len, flags);
	}
	return ret;
}

// vmsplice -------------------------------------------------------------------------------

namespace {

constexpr unsigned long VMSPLICE_MAX_VECS = 1024;

// Pins the user pages of the vectors (up to 16) and records their pieces:
// the number of pages, or the error when none.
int vmsplice_get_pages(user_ptr<const iovec> iov, unsigned long nr_vecs, page** pages,
	splice_partial_page* partial, bool aligned)
{
	int buffers = 0, error = 0;
	while (nr_vecs) {
		iovec v;
		if (copy_in(&v, iov)) {
			error = -EFAULT;
			break;
		}
		unsigned long base = v.iov_base.addr();
		size_t len = v.iov_len;
		if (!len)
			break;
		if (!access_ok(v.iov_base, len)) {
			error = -EFAULT;
			break;
		}
		unsigned off = static_cast<unsigned>(base & ~PAGE_MASK);
		if (aligned && (off || (len & ~PAGE_MASK))) {
			error = -EINVAL;
			break;
		}
		unsigned long npages = (off + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
		if (npages > PIPE_BUFFERS - static_cast<unsigned>(buffers))
			npages = PIPE_BUFFERS - static_cast<unsigned>(buffers);
		error = get_user_pages_fast(base, static_cast<int>(npages), 0, &pages[buffers]);
		if (error <= 0)
			break;
		for (int i = 0; i < error; i++) {
			unsigned plen = len < PAGE_SIZE - off ? static_cast<unsigned>(len) : static_cast<unsigned>(PAGE_SIZE - off);
			partial[buffers] = { off, plen, 0 };
			off = 0;
			len -= plen;
			buffers++;
		}
		// A vector not wholly pinned, fewer pages than asked, or a full
		// batch: the rest waits for another call.
		if (len || static_cast<unsigned long>(error) < npages || buffers == static_cast<int>(PIPE_BUFFERS))
			break;
		nr_vecs--;
		iov += 1;
	}
	return buffers ? buffers : error;
}

long vmsplice_to_pipe(pipe_info* pipe, user_ptr<const iovec> iov, unsigned long nr_segs, unsigned flags)
{
	page* pages[PIPE_BUFFERS];
	splice_partial_page partial[PIPE_BUFFERS];
	splice_pages_desc spd = {
		.pages = pages,
		.partial = partial,
		.nr_pages = 0,
		.flags = flags,
		.ops = &splice_user_buf_ops,
		.spd_release = spd_release_page,
	};
	int n = vmsplice_get_pages(iov, nr_segs, pages, partial, flags & SPLICE_F_GIFT);
	if (n <= 0)
		return n;
	spd.nr_pages = n;
	return splice_pages_to_pipe(pipe, &spd);
}

int pipe_to_user(pipe_info* pipe, pipe_page_buf* b, splice_actor_desc* sd)
{
	if (int err = b->ops->confirm(pipe, b))
		return err;
	// A sleeping mapping: the copy may fault the destination in.
	char* src = static_cast<char*>(b->ops->map(pipe, b, 0));
	unsigned long left = copy_to_user(sd->u.userptr, src + b->offset, sd->len);
	b->ops->unmap(pipe, b, src);
	if (left)
		return -EFAULT;
	sd->u.userptr += sd->len;
	return static_cast<int>(sd->len);
}

long vmsplice_to_user(pipe_info* pipe, user_ptr<const iovec> iov, unsigned long nr_segs, unsigned flags)
{
	long ret = 0;
	pipe_lock(pipe);
	while (nr_segs) {
		iovec v;
		if (copy_in(&v, iov)) {
			if (!ret)
				ret = -EFAULT;
			break;
		}
		if (!v.iov_len)
			break;
		if (!v.iov_base || !access_ok(v.iov_base, v.iov_len)) {
			if (!ret)
				ret = -EFAULT;
			break;
		}
		splice_actor_desc sd = {};
		sd.total_len = static_cast<unsigned>(v.iov_len);
		sd.flags = flags;
		sd.u.userptr = v.iov_base.cast<char>();
		ssize_t n = __splice_from_pipe(pipe, &sd, pipe_to_user);
		if (n < 0) {
			if (!ret)
				ret = n;
			break;
		}
		ret += n;
		if (static_cast<size_t>(n) < v.iov_len)
			break;
		nr_segs--;
		iov += 1;
	}
	pipe_unlock(pipe);
	return ret;
}

} // namespace

long sys_vmsplice(int fd, user_ptr<const iovec> iov, unsigned long nr_segs, unsigned flags)
{
	if (nr_segs > VMSPLICE_MAX_VECS)
		return -EINVAL;
	if (!nr_segs)
		return 0;
	file_ref_fast f(static_cast<unsigned>(fd));
	if (!f)
		return -EBADF;
	pipe_info* pipe = pipe_of_file(f.get());
	if (!pipe)
		return -EBADF;
	if (f->f_mode & FMODE_WRITE)
		return vmsplice_to_pipe(pipe, iov, nr_segs, flags);
	if (f->f_mode & FMODE_READ)
		return vmsplice_to_user(pipe, iov, nr_segs, flags);
	return -EBADF;
}
