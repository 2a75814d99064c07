// Pipes and FIFOs: the ring of 16 page buffers, reading and writing with
// PIPE_BUF atomicity, poll and FIONREAD, the end counts and their
// open/release methods, FIFO opens through the VFS, and the pipefs
// pseudo filesystem behind anonymous pipes.
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/gfp.h>
#include <zuvex/highmem.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/pagevec.h>
#include <zuvex/pipe_fs.h>
#include <zuvex/poll.h>
#include <zuvex/sched.h>
#include <zuvex/signal.h>
#include <zuvex/slab.h>
#include <zuvex/syscalls.h>
#include <zuvex/tty.h>
#include <zuvex/uaccess.h>

vfsmount* pipefs_mount;

namespace {

inode* inode_of(file* f) { return f->f_path.dentry->d_inode; }

// The pipe's own pages are order-0 pages its writes allocated, never part
// of a compound page, so the reference count to test is the page's own.
[[gnu::always_inline]] inline bool pipe_own_page_unshared(const page* p)
{
	return p->count == 1;
}

// A page nobody else holds becomes a later write's page, while the
// spares and the buffers still in the ring (nrbufs: the released one
// among them, or already taken off) fit in the ring.  A stream then takes
// no page from the allocator and gives none back for every 4 KiB it moves.
[[gnu::always_inline]] inline void pipe_anon_page_release(pipe_info* pipe, page* p, unsigned nrbufs)
{
	if (pipe_own_page_unshared(p) && pipe->nr_spare < PIPE_BUFFERS && pipe->nr_spare + nrbufs <= PIPE_BUFFERS)
		pipe->spare[pipe->nr_spare++] = p;
	else
		put_page(p);
}

[[gnu::always_inline]] inline void pipe_anon_buf_release(pipe_info* pipe, pipe_page_buf* b)
{
	pipe_anon_page_release(pipe, b->page, pipe->nrbufs);
}

// A zone below high memory, told from the flags word alone: the page is
// in the linear map.  (A movable-zone page that is not high memory goes
// the way of a high one, through kmap, which finds it mapped.)
[[gnu::always_inline]] inline bool pipe_page_linear(const page* p)
{
	return p->flags < (static_cast<u32>(ZONE_HIGHMEM) << ZONES_SHIFT_POS);
}
// The zone number is the top bits of the flags word, so the comparison is
// the zone number's.
static_assert(MAX_NR_ZONES <= (1u << (32 - ZONES_SHIFT_POS)));

} // namespace

void* pipe_buf_map_page(pipe_info*, pipe_page_buf* b, int atomic)
{
	if (atomic) {
		b->flags |= PIPE_BUF_FLAG_ATOMIC;
		return kmap_atomic(b->page, KM_USER0);
	}
	return kmap(b->page);
}

void pipe_buf_unmap_page(pipe_info*, pipe_page_buf* b, void* addr)
{
	if (b->flags & PIPE_BUF_FLAG_ATOMIC) {
		b->flags &= ~PIPE_BUF_FLAG_ATOMIC;
		kunmap_atomic(addr, KM_USER0);
	} else {
		kunmap(b->page);
	}
}

int pipe_buf_always_ready(pipe_info*, pipe_page_buf*) { return 0; }

int pipe_buf_steal_page(pipe_info*, pipe_page_buf* b)
{
	if (page_count(b->page) == 1) {
		lock_page(b->page);
		return 0;
	}
	return 1;
}

void pipe_buf_take_ref(pipe_info*, pipe_page_buf* b) { get_page(b->page); }

const pipe_buf_ops pipe_anon_buf_ops = {
	.mergeable = 1,
	.map = pipe_buf_map_page,
	.unmap = pipe_buf_unmap_page,
	.confirm = pipe_buf_always_ready,
	.release = pipe_anon_buf_release,
	.steal = pipe_buf_steal_page,
	.get = pipe_buf_take_ref,
};

// The pipe lock is the owning inode's mutex; internal pipes have none.
// The owner inode's mutex when the pipe has one: beyond the lock analysis.
void pipe_lock(pipe_info* pipe) __no_lock_analysis
{
	if (pipe->owner)
		mutex_lock(&pipe->owner->i_mutex);
}

void pipe_unlock(pipe_info* pipe) __no_lock_analysis
{
	if (pipe->owner)
		mutex_unlock(&pipe->owner->i_mutex);
}

// A waiter queues itself before it lets the pipe lock go, so a waker
// that finds the queue empty has nobody to miss.
void pipe_wake_readers(pipe_info* pipe)
{
	if (waitqueue_active(&pipe->wait))
		__wake_up_sync(&pipe->wait, TASK_INTERRUPTIBLE, 1);
	kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
}

void pipe_wake_writers(pipe_info* pipe)
{
	if (waitqueue_active(&pipe->wait))
		__wake_up_sync(&pipe->wait, TASK_INTERRUPTIBLE, 1);
	kill_fasync(&pipe->fasync_writers, SIGIO, POLL_OUT);
}

int pipe_wait_for_room(pipe_info* pipe, bool nonblock, bool& readers_owed)
{
	if (nonblock)
		return -EAGAIN;
	if (signal_pending_self())
		return -ERESTARTSYS;
	if (readers_owed) {
		pipe_wake_readers(pipe);
		readers_owed = false;
	}
	pipe->waiting_writers++;
	pipe_wait_unlocked(pipe);
	pipe->waiting_writers--;
	return 0;
}

namespace {

// In line in pipe_wait_unlocked and in the read, whose every wait for data
// passes it.
[[gnu::always_inline]] inline void pipe_sleep_unlocked(pipe_info* pipe)
{
	wait_queue w;
	init_wait(&w);
	prepare_to_wait(&pipe->wait, &w, TASK_INTERRUPTIBLE);
	pipe_unlock(pipe);
	schedule();
	finish_wait(&pipe->wait, &w);
	pipe_lock(pipe);
}

} // namespace

void pipe_wait_unlocked(pipe_info* pipe)
{
	pipe_sleep_unlocked(pipe);
}

pipe_info* pipe_info_alloc(inode* owner)
{
	auto* pipe = kzalloc_obj<pipe_info>(GFP_KERNEL);
	if (!pipe)
		return nullptr;
	init_waitqueue_head(&pipe->wait);
	pipe->r_counter = pipe->w_counter = 1;
	pipe->owner = owner;
	return pipe;
}

void pipe_info_destroy(pipe_info* pipe)
{
	for (auto& b : pipe->bufs) {
		if (b.ops) {
			const pipe_buf_ops* ops = b.ops;
			b.ops = nullptr;
			ops->release(pipe, &b);
		}
	}
	while (pipe->nr_spare)
		__free_page(pipe->spare[--pipe->nr_spare]);
	kfree(pipe);
}

void pipe_info_free(inode* ino)
{
	pipe_info_destroy(ino->i_pipe);
	ino->i_pipe = nullptr;
}

namespace {

// Reading and writing ------------------------------------------------------

// The ring's buffers, oldest first, copied out to dst until want bytes
// are out or the ring is empty; an emptied buffer is released and leaves
// the ring.  The caller has tested the whole user range.  The bytes
// copied; an error (the buffer's confirm, or -EFAULT) stops the copy and
// goes to *err.  Out of line, so that the copy loop has the registers to
// itself; the current index and the counts are stored once at the end
// (poll reads the count without the lock, and is woken after the copy).
[[gnu::noinline, gnu::regparm(3)]] size_t pipe_read_ring(pipe_info* pipe, char* dst, size_t want, int* err)
{
	char* const start = dst;
	char* const end = dst + want;
	unsigned bufs = pipe->nrbufs;
	pipe_page_buf* b = &pipe->bufs[pipe->curbuf];
	pipe_page_buf* const last = &pipe->bufs[PIPE_BUFFERS - 1];
	// An emptied page of ours becomes a spare while the spares and the
	// ring's buffers, the emptied one among them, fit in the ring (as
	// pipe_anon_page_release).  room is what the ring has left over them:
	// a spare taken from a leaving buffer leaves it as it is, a buffer
	// that leaves without becoming one adds one.  The spares are pushed
	// through a cursor and counted once at the end.
	page** spare = pipe->spare + pipe->nr_spare;
	int room = static_cast<int>(PIPE_BUFFERS) - static_cast<int>(pipe->nr_spare + bufs);
	auto keep_or_put = [&](page* p) {
		if (pipe_own_page_unshared(p) && room >= 0) {
			*spare++ = p;
		} else {
			put_page(p);
			++room;
		}
	};
	for (;;) {
		// A run of whole pages of ours in low memory (always ready, in
		// the linear map), as many as the request has room for: each is
		// copied by double words and leaves the ring, its offset and
		// length not read again; the run's buffers are counted off at
		// its end.
		const unsigned run = min_t<unsigned>(bufs, static_cast<size_t>(end - dst) / PAGE_SIZE);
		unsigned n = run;
		for (; n; --n) {
			if (b->ops != &pipe_anon_buf_ops || b->len != PAGE_SIZE)
				break;
			page* p = b->page;
			if (!pipe_page_linear(p)) [[unlikely]]
				break;
			const char* src = static_cast<const char*>(lowmem_page_address(p)) + b->offset;
			if (unsigned long left = uaccess_detail::raw_copy_dwords(dst, src, PAGE_SIZE)) {
				dst -= PAGE_SIZE - left;
				bufs -= run - n;
				*err = -EFAULT;
				goto out;
			}
			b->ops = nullptr;
			keep_or_put(p);
			b = b == last ? pipe->bufs : b + 1;
		}
		bufs -= run - n;
		if (!bufs || dst == end)
			break;
		// Any other buffer, or a part of one: the calls through its
		// table unless it is ours in low memory.
		const pipe_buf_ops* ops = b->ops;
		size_t chars = b->len;
		if (chars > static_cast<size_t>(end - dst))
			chars = end - dst;
		unsigned long left;
		if (ops == &pipe_anon_buf_ops && pipe_page_linear(b->page)) {
			const char* src = static_cast<const char*>(lowmem_page_address(b->page)) + b->offset;
			left = uaccess_detail::raw_copy(dst, src, chars);
		} else {
			if (int e = ops->confirm(pipe, b)) {
				*err = e;
				break;
			}
			void* addr = ops->map(pipe, b, 0);
			left = uaccess_detail::raw_copy(dst, static_cast<char*>(addr) + b->offset, chars);
			ops->unmap(pipe, b, addr);
		}
		if (left) {
			*err = -EFAULT;
			break;
		}
		dst += chars;
		b->offset += chars;
		if ((b->len -= chars))
			break;   // the request ends inside this buffer
		b->ops = nullptr;
		if (ops == &pipe_anon_buf_ops) {
			keep_or_put(b->page);
		} else {
			// The release sees the counts as they are; this buffer
			// still counts in bufs.
			pipe->nrbufs = bufs;
			pipe->nr_spare = static_cast<unsigned>(spare - pipe->spare);
			ops->release(pipe, b);
			spare = pipe->spare + pipe->nr_spare;
			room = static_cast<int>(PIPE_BUFFERS) - static_cast<int>(pipe->nr_spare + bufs - 1);
		}
		b = b == last ? pipe->bufs : b + 1;
		if (!--bufs || dst == end)
			break;
	}
out:
	pipe->nrbufs = bufs;
	pipe->curbuf = static_cast<unsigned>(b - pipe->bufs);
	pipe->nr_spare = static_cast<unsigned>(spare - pipe->spare);
	return dst - start;
}

// New buffers from src in the ring's free slots (a spare page or a new
// one each) until want bytes are in or the ring is full.  The caller has
// tested the whole user range.  The bytes stored; a failure (-ENOMEM,
// -EFAULT) stops it and goes to *err.  The spares are taken through a
// cursor and counted once at the end.
[[gnu::noinline, gnu::regparm(3)]] size_t pipe_write_ring(pipe_info* pipe, const char* src, size_t want, int* err)
{
	const char* const start = src;
	const char* const end = src + want;
	unsigned bufs = pipe->nrbufs;
	pipe_page_buf* b = &pipe->bufs[(pipe->curbuf + bufs) % PIPE_BUFFERS];
	pipe_page_buf* const last = &pipe->bufs[PIPE_BUFFERS - 1];
	page** spare = pipe->spare + pipe->nr_spare;
	for (;;) {
		// A run of whole pages into spares in low memory, as many as the
		// ring and the request have room for; the run's buffers are
		// counted in at its end.
		const unsigned run = min_t<unsigned>(PIPE_BUFFERS - bufs, static_cast<size_t>(end - src) / PAGE_SIZE);
		unsigned n = run;
		for (; n && spare != pipe->spare; --n) {
			page* p = spare[-1];
			if (!pipe_page_linear(p)) [[unlikely]]
				break;
			--spare;
			char* addr = static_cast<char*>(lowmem_page_address(p));
			if (unsigned long left = uaccess_detail::raw_copy_dwords(addr, src, PAGE_SIZE)) {
				// Back among the spares, as below.
				src -= PAGE_SIZE - left;
				*spare++ = p;
				bufs += run - n;
				*err = -EFAULT;
				goto out;
			}
			b->page = p;
			b->ops = &pipe_anon_buf_ops;
			b->offset = 0;
			b->len = PAGE_SIZE;
			b->flags = 0;
			b = b == last ? pipe->bufs : b + 1;
		}
		bufs += run - n;
		if (src == end || bufs >= PIPE_BUFFERS)
			break;
		// One buffer from a new page or a spare in high memory, or the
		// tail under a page.
		page* p;
		if (spare != pipe->spare) {
			p = *--spare;
		} else {
			p = alloc_page(GFP_HIGHUSER);
			if (!p) {
				*err = -ENOMEM;
				break;
			}
		}
		size_t chars = end - src;
		if (chars > PAGE_SIZE)
			chars = PAGE_SIZE;
		unsigned long left;
		if (pipe_page_linear(p)) {
			left = uaccess_detail::raw_copy(lowmem_page_address(p), src, chars);
		} else {
			void* addr = kmap(p);
			left = uaccess_detail::raw_copy(addr, src, chars);
			kunmap(p);
		}
		if (left) {
			// The page goes back among the spares (the ring has a free
			// slot, so there is room); what the copy left in it is never
			// read, since a buffer shows only the bytes its length covers.
			*spare++ = p;
			*err = -EFAULT;
			break;
		}
		src += chars;
		b->page = p;
		b->ops = &pipe_anon_buf_ops;
		b->offset = 0;
		b->len = chars;
		b->flags = 0;
		b = b == last ? pipe->bufs : b + 1;
		++bufs;
		if (src == end || bufs >= PIPE_BUFFERS)
			break;
	}
out:
	pipe->nrbufs = bufs;
	pipe->nr_spare = static_cast<unsigned>(spare - pipe->spare);
	return src - start;
}

// The bookkeeping after a ring copy of n bytes, the read's and the
// write's alike (each decides before it whether a wake-up is due): false
// when the call is done, on an error or with the request met, ret then
// its result.
template <typename Ptr>
[[gnu::always_inline]] inline bool pipe_ring_advance(ssize_t& ret, size_t& total, Ptr& buf, size_t n, int err)
{
	ret += n;
	if (err) {
		if (!ret)
			ret = err;
		return false;
	}
	total -= n;
	if (!total)
		return false;
	buf += n;
	return true;
}

ssize_t pipe_file_read(file* f, user_ptr<char> buf, size_t total, loff_t*)
{
	if (!total)
		return 0;
	inode* ino = inode_of(f);
	pipe_info* pipe = ino->i_pipe;
	ssize_t ret = 0;
	bool do_wakeup = false;
	pipe_lock(pipe);
	for (;;) {
		unsigned bufs = pipe->nrbufs;
		if (!bufs) {
			// Empty: wait below.
		} else if (total >= PAGE_SIZE && access_ok(buf, total)) {
			int err = 0;
			size_t n = pipe_read_ring(pipe, buf.unchecked(), total, &err);
			// A wake-up is due once a buffer left the ring.
			if (pipe->nrbufs != bufs)
				do_wakeup = true;
			if (!pipe_ring_advance(ret, total, buf, n, err))
				break;
			// The ring is empty.
		} else {
			// One buffer at a time with the checked copy: requests under
			// a page, and those whose range the test above refused (the
			// copy stops at the first buffer that does not fit).
			pipe_page_buf* b = &pipe->bufs[pipe->curbuf];
			const pipe_buf_ops* ops = b->ops;
			size_t chars = b->len < total ? b->len : total;
			unsigned long left;
			if (ops == &pipe_anon_buf_ops && pipe_page_linear(b->page)) [[likely]] {
				left = copy_to_user(buf, static_cast<char*>(lowmem_page_address(b->page)) + b->offset, chars);
			} else if (ops == &pipe_anon_buf_ops) {
				left = copy_to_user(buf, static_cast<char*>(kmap(b->page)) + b->offset, chars);
				kunmap(b->page);
			} else {
				if (int err = ops->confirm(pipe, b)) {
					if (!ret)
						ret = err;
					break;
				}
				void* addr = ops->map(pipe, b, 0);
				left = copy_to_user(buf, static_cast<char*>(addr) + b->offset, chars);
				ops->unmap(pipe, b, addr);
			}
			if (left) {
				if (!ret)
					ret = -EFAULT;
				break;
			}
			ret += chars;
			buf += chars;
			b->offset += chars;
			b->len -= chars;
			if (!b->len) {
				b->ops = nullptr;
				if (ops == &pipe_anon_buf_ops)
					pipe_anon_buf_release(pipe, b);
				else
					ops->release(pipe, b);
				pipe->curbuf = (pipe->curbuf + 1) % PIPE_BUFFERS;
				pipe->nrbufs = --bufs;
				do_wakeup = true;
			}
			total -= chars;
			if (!total)
				break;
			if (bufs)
				continue;
		}
		if (!pipe->writers)
			break;
		if (!pipe->waiting_writers) {
			// A writer asleep in write is about to refill the pipe.
			if (ret)
				break;
			if (f->f_flags & O_NONBLOCK) {
				ret = -EAGAIN;
				break;
			}
		}
		if (signal_pending_self()) {
			if (!ret)
				ret = -ERESTARTSYS;
			break;
		}
		if (do_wakeup) {
			pipe_wake_writers(pipe);
			do_wakeup = false;
		}
		pipe_sleep_unlocked(pipe);
	}
	pipe_unlock(pipe);
	if (do_wakeup)
		pipe_wake_writers(pipe);
	if (ret > 0 && !(f->f_flags & O_NOATIME))
		ino->i_atime = current_fs_time(ino->i_sb);
	return ret;
}

ssize_t pipe_file_write(file* f, user_ptr<const char> buf, size_t total, loff_t*)
{
	if (!total)
		return 0;
	inode* ino = inode_of(f);
	pipe_info* pipe = ino->i_pipe;
	ssize_t ret = 0;
	bool do_wakeup = false;
	pipe_lock(pipe);
	if (!pipe->readers) {
		send_sig(SIGPIPE, current, 0);
		ret = -EPIPE;
		goto out;
	}
	// A short tail merges into the last buffer when it fits whole.
	if (size_t chars = total & (PAGE_SIZE - 1); pipe->nrbufs && chars) {
		unsigned last = (pipe->curbuf + pipe->nrbufs - 1) % PIPE_BUFFERS;
		pipe_page_buf* b = &pipe->bufs[last];
		const pipe_buf_ops* ops = b->ops;
		if (ops->mergeable && b->offset + b->len + chars <= PAGE_SIZE) {
			if (int err = ops->confirm(pipe, b)) {
				ret = err;
				goto out;
			}
			void* addr = ops->map(pipe, b, 0);
			unsigned long left = copy_from_user(static_cast<char*>(addr) + b->offset + b->len, buf, chars);
			ops->unmap(pipe, b, addr);
			if (left) {
				ret = -EFAULT;
				goto out;
			}
			do_wakeup = true;
			b->len += chars;
			ret = chars;
			buf += chars;
			total -= chars;
			if (!total)
				goto out;
		}
	}
	for (;;) {
		if (!pipe->readers) {
			send_sig(SIGPIPE, current, 0);
			if (!ret)
				ret = -EPIPE;
			break;
		}
		unsigned bufs = pipe->nrbufs;
		if (bufs >= PIPE_BUFFERS) {
			// Full: wait below.
		} else if (total >= PAGE_SIZE && access_ok(buf, total)) {
			int err = 0;
			size_t n = pipe_write_ring(pipe, buf.unchecked(), total, &err);
			// A wake-up is due once a page was taken for a buffer.
			if (n || err != -ENOMEM)
				do_wakeup = true;
			if (!pipe_ring_advance(ret, total, buf, n, err))
				break;
			// The ring is full.
		} else {
			// One buffer with the checked copy: the rest of a write under
			// a page, or a range the test above refused.
			page* p;
			if (pipe->nr_spare) {
				p = pipe->spare[--pipe->nr_spare];
			} else {
				p = alloc_page(GFP_HIGHUSER);
				if (!p) {
					if (!ret)
						ret = -ENOMEM;
					break;
				}
			}
			do_wakeup = true;
			size_t chars = total < PAGE_SIZE ? total : PAGE_SIZE;
			unsigned long left;
			if (pipe_page_linear(p)) [[likely]] {
				left = copy_from_user(lowmem_page_address(p), buf, chars);
			} else {
				left = copy_from_user(kmap(p), buf, chars);
				kunmap(p);
			}
			if (left) {
				// Back among the spares: the ring has a free slot.
				pipe->spare[pipe->nr_spare++] = p;
				if (!ret)
					ret = -EFAULT;
				break;
			}
			ret += chars;
			pipe_page_buf* b = &pipe->bufs[(pipe->curbuf + bufs) % PIPE_BUFFERS];
			b->page = p;
			b->ops = &pipe_anon_buf_ops;
			b->offset = 0;
			b->len = chars;
			b->flags = 0;
			pipe->nrbufs = ++bufs;
			total -= chars;
			if (!total)
				break;
			buf += chars;
			if (bufs < PIPE_BUFFERS)
				continue;
		}
		if (int err = pipe_wait_for_room(pipe, f->f_flags & O_NONBLOCK, do_wakeup)) {
			if (!ret)
				ret = err;
			break;
		}
	}
out:
	pipe_unlock(pipe);
	if (do_wakeup)
		pipe_wake_readers(pipe);
	if (ret > 0) {
		timespec now = current_fs_time(ino->i_sb);
		ino->i_mtime = now;
		ino->i_ctime = now;
	}
	return ret;
}

ssize_t pipe_bad_read(file*, user_ptr<char>, size_t, loff_t*) { return -EBADF; }
ssize_t pipe_bad_write(file*, user_ptr<const char>, size_t, loff_t*) { return -EBADF; }
loff_t pipe_no_llseek(file*, loff_t, int) { return -ESPIPE; }

// The state a poll reports.
[[gnu::noinline]] unsigned pipe_poll_mask(const file* f, const pipe_info* pipe)
{
	unsigned nrbufs = pipe->nrbufs;
	unsigned mode = f->f_mode;
	unsigned mask = 0;
	if (mode & FMODE_WRITE) {
		mask = nrbufs < PIPE_BUFFERS ? POLLOUT | POLLWRNORM : 0;
		if (!pipe->readers)
			mask |= POLLERR;
	}
	if (mode & FMODE_READ) {
		mask |= nrbufs ? POLLIN | POLLRDNORM : 0;
		// A FIFO reader that came before any writer sees no hang-up.
		if (!pipe->writers && f->f_version != pipe->w_counter)
			mask |= POLLHUP;
	}
	return mask;
}

// Queued on the pipe's wait queue before the state is read, so that no
// change between the two goes unnoticed.
[[gnu::noinline]] unsigned pipe_poll_queued(file* f, pipe_info* pipe, poll_hook* hook)
{
	poll_wait(f, &pipe->wait, hook);
	return pipe_poll_mask(f, pipe);
}

// The call without a wait table (every pass after the first, and every
// poll with none ready and no time) on an end opened one way whose peer
// is there is a leaf that keeps to the three scratch registers, so it
// saves and restores none: a read end looks at the writers and the filled
// count, a write end at the readers and the count; the rest goes to the
// full mask by a tail call.
[[gnu::regparm(2)]] unsigned pipe_file_poll(file* f, poll_hook* hook)
{
	pipe_info* pipe = inode_of(f)->i_pipe;
	if (hook)
		return pipe_poll_queued(f, pipe, hook);
	unsigned mode = f->f_mode & (FMODE_READ | FMODE_WRITE);
	if (mode == FMODE_READ) [[likely]] {
		if (pipe->writers) [[likely]]
			return pipe->nrbufs ? POLLIN | POLLRDNORM : 0;
	} else if (mode == FMODE_WRITE) {
		if (pipe->readers) [[likely]]
			return pipe->nrbufs < PIPE_BUFFERS ? POLLOUT | POLLWRNORM : 0;
	}
	return pipe_poll_mask(f, pipe);
}

long pipe_file_ioctl(file* f, unsigned cmd, unsigned long arg)
{
	if (cmd != FIONREAD)
		return -EINVAL;
	inode* ino = inode_of(f);
	pipe_info* pipe = ino->i_pipe;
	mutex_lock(&ino->i_mutex);
	int count = 0;
	for (unsigned i = 0, b = pipe->curbuf; i < pipe->nrbufs; i++, b = (b + 1) % PIPE_BUFFERS)
		count += pipe->bufs[b].len;
	mutex_unlock(&ino->i_mutex);
	return put_user(count, user_ptr<int>::from_addr(arg)) ? -EFAULT : 0;
}

// Ends: open, release, async ----------------------------------------------

void pipe_end_release(inode* ino, unsigned readers, unsigned writers)
{
	mutex_lock(&ino->i_mutex);
	pipe_info* pipe = ino->i_pipe;
	pipe->readers -= readers;
	pipe->writers -= writers;
	if (!pipe->readers && !pipe->writers) {
		pipe_info_free(ino);
	} else {
		__wake_up_sync(&pipe->wait, TASK_INTERRUPTIBLE, 1);
		kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
		kill_fasync(&pipe->fasync_writers, SIGIO, POLL_OUT);
	}
	mutex_unlock(&ino->i_mutex);
}

int fasync_result(int r) { return r < 0 ? r : 0; }

// Puts f on (or takes it off) the async lists of the ends it holds, under
// the pipe's mutex; when the writers' list fails, the readers' entry goes.
int pipe_fasync_set(int fd, file* f, int on, bool reader, bool writer)
{
	inode* ino = inode_of(f);
	pipe_info* pipe = ino->i_pipe;
	mutex_guard g(&ino->i_mutex);
	int r = reader ? fasync_helper(fd, f, on, &pipe->fasync_readers) : 0;
	if (writer && r >= 0) {
		int w = fasync_helper(fd, f, on, &pipe->fasync_writers);
		if (w < 0) {
			if (reader)
				(void)fasync_helper(fd, f, 0, &pipe->fasync_readers);
			r = w;
		}
	}
	return fasync_result(r);
}

int pipe_read_fasync_set(int fd, file* f, int on) { return pipe_fasync_set(fd, f, on, true, false); }
int pipe_write_fasync_set(int fd, file* f, int on) { return pipe_fasync_set(fd, f, on, false, true); }
int pipe_rdwr_fasync_set(int fd, file* f, int on) { return pipe_fasync_set(fd, f, on, true, true); }

// Releasing an end also drops its entries on the async lists, which
// would otherwise point at a freed file.
int pipe_read_file_release(inode* ino, file* f)
{
	(void)pipe_read_fasync_set(-1, f, 0);
	pipe_end_release(ino, 1, 0);
	return 0;
}

int pipe_write_file_release(inode* ino, file* f)
{
	(void)pipe_write_fasync_set(-1, f, 0);
	pipe_end_release(ino, 0, 1);
	return 0;
}

int pipe_rdwr_file_release(inode* ino, file* f)
{
	(void)pipe_rdwr_fasync_set(-1, f, 0);
	pipe_end_release(ino, (f->f_mode & FMODE_READ) ? 1 : 0, (f->f_mode & FMODE_WRITE) ? 1 : 0);
	return 0;
}

int pipe_read_file_open(inode* ino, file*)
{
	mutex_lock(&ino->i_mutex);
	ino->i_pipe->readers++;
	mutex_unlock(&ino->i_mutex);
	return 0;
}

int pipe_write_file_open(inode* ino, file*)
{
	mutex_lock(&ino->i_mutex);
	ino->i_pipe->writers++;
	mutex_unlock(&ino->i_mutex);
	return 0;
}

int pipe_rdwr_file_open(inode* ino, file* f)
{
	mutex_lock(&ino->i_mutex);
	if (f->f_mode & FMODE_READ)
		ino->i_pipe->readers++;
	if (f->f_mode & FMODE_WRITE)
		ino->i_pipe->writers++;
	mutex_unlock(&ino->i_mutex);
	return 0;
}

// FIFOs --------------------------------------------------------------------

// Sleeps until the counter moves on from its value at entry; -ERESTARTSYS
// on a signal while it has not.  A partner that came wins over a signal
// that came with it: failing then would let the partner open, close and
// go while the retried open waits for it for good.
int fifo_wait_for_partner(pipe_info* pipe, const unsigned* counter)
{
	unsigned cur = *counter;
	while (cur == *counter) {
		pipe_wait_unlocked(pipe);
		if (signal_pending_self())
			break;
	}
	return cur == *counter ? -ERESTARTSYS : 0;
}

int fifo_file_open(inode* ino, file* f)
{
	int ret;
	mutex_guard guard(&ino->i_mutex);
	pipe_info* pipe = ino->i_pipe;
	if (!pipe) {
		ret = -ENOMEM;
		pipe = pipe_info_alloc(ino);
		if (!pipe)
			goto err_nocleanup;
		ino->i_pipe = pipe;
	}
	f->f_version = 0;
	f->f_mode &= FMODE_READ | FMODE_WRITE;
	switch (f->f_mode) {
	case FMODE_READ:
		f->f_op = &pipe_read_fops;
		pipe->r_counter++;
		if (pipe->readers++ == 0)
			wake_up_interruptible(&pipe->wait);
		if (!pipe->writers) {
			if (f->f_flags & O_NONBLOCK) {
				// No hang-up until a writer has come and gone.
				f->f_version = pipe->w_counter;
			} else if (fifo_wait_for_partner(pipe, &pipe->w_counter)) {
				ret = -ERESTARTSYS;
				if (!--pipe->readers)
					wake_up_interruptible(&pipe->wait);
				goto err;
			}
		}
		break;
	case FMODE_WRITE:
		ret = -ENXIO;
		if ((f->f_flags & O_NONBLOCK) && !pipe->readers)
			goto err;
		f->f_op = &pipe_write_fops;
		pipe->w_counter++;
		if (!pipe->writers++)
			wake_up_interruptible(&pipe->wait);
		if (!pipe->readers && fifo_wait_for_partner(pipe, &pipe->r_counter)) {
			ret = -ERESTARTSYS;
			if (!--pipe->writers)
				wake_up_interruptible(&pipe->wait);
			goto err;
		}
		break;
	case FMODE_READ | FMODE_WRITE:
		f->f_op = &pipe_rdwr_fops;
		pipe->readers++;
		pipe->writers++;
		pipe->r_counter++;
		pipe->w_counter++;
		if (pipe->readers == 1 || pipe->writers == 1)
			wake_up_interruptible(&pipe->wait);
		break;
	default:
		ret = -EINVAL;
		goto err;
	}
	return 0;
err:
	if (!pipe->readers && !pipe->writers)
		pipe_info_free(ino);
err_nocleanup:
	return ret;
}

} // namespace

const file_ops pipe_read_fops = {
	.llseek = pipe_no_llseek,
	.read = pipe_file_read,
	.write = pipe_bad_write,
	.poll = pipe_file_poll,
	.ioctl_nolock = pipe_file_ioctl,
	.open = pipe_read_file_open,
	.release = pipe_read_file_release,
	.fasync = pipe_read_fasync_set,
};

const file_ops pipe_write_fops = {
	.llseek = pipe_no_llseek,
	.read = pipe_bad_read,
	.write = pipe_file_write,
	.poll = pipe_file_poll,
	.ioctl_nolock = pipe_file_ioctl,
	.open = pipe_write_file_open,
	.release = pipe_write_file_release,
	.fasync = pipe_write_fasync_set,
};

const file_ops pipe_rdwr_fops = {
	.llseek = pipe_no_llseek,
	.read = pipe_file_read,
	.write = pipe_file_write,
	.poll = pipe_file_poll,
	.ioctl_nolock = pipe_file_ioctl,
	.open = pipe_rdwr_file_open,
	.release = pipe_rdwr_file_release,
	.fasync = pipe_rdwr_fasync_set,
};

const file_ops fifo_default_fops = {
	.open = fifo_file_open,
};

// pipefs and anonymous pipes ---------------------------------------------------

namespace {

char* pipefs_dentry_name(dentry* d, char* buf, int buflen) { return pseudo_dentry_name(d, buf, buflen, "pipe"); }

const dentry_ops pipefs_dentry_ops = {
	.drop_unused = pseudo_dentry_delete,
	.d_dname = pipefs_dentry_name,
};

int pipefs_mount_sb(fs_type* type, unsigned, const char*, void*, vfsmount* mnt)
{
	return get_sb_pseudo(type, "pipe:", nullptr, PIPEFS_MAGIC, mnt);
}

fs_type pipefs_type = {
	.fs_name = "pipefs",
	.fs_flags = 0,
	.get_sb = pipefs_mount_sb,
	.kill_super = kill_anon_super,
};

inode* pipe_inode_new()
{
	inode* ino = new_inode(pipefs_mount->mnt_sb);
	if (!ino)
		return nullptr;
	pipe_info* pipe = pipe_info_alloc(ino);
	if (!pipe) {
		iput(ino);
		return nullptr;
	}
	ino->i_pipe = pipe;
	pipe->readers = pipe->writers = 1;
	ino->i_fops = &pipe_rdwr_fops;
	// Dirty from the start so that writeback never lists it.
	{
		spin_guard g(&inode_lock);
		ino->i_state = ISTATE_DIRTY;
	}
	ino->i_mode = S_IFIFO | 0600;
	ino->i_uid = current_fsuid();
	ino->i_gid = current_fsgid();
	ino->i_atime = ino->i_mtime = ino->i_ctime = current_fs_time(ino->i_sb);
	return ino;
}

// A file the caller built by hand and never installed, freed without its
// release method.
void put_unopened_file(file* f)
{
	f->f_op = nullptr;
	fput(f);
}

} // namespace

file* write_pipe_create(int flags)
{
	if (!pipefs_mount)
		return ERR_PTR<file>(-ENFILE);
	inode* ino = pipe_inode_new();
	if (!ino)
		return ERR_PTR<file>(-ENFILE);
	hashed_name name = { "", 0, 0 };
	dentry* d = d_alloc(pipefs_mount->mnt_sb->s_root, &name);
	if (!d) {
		pipe_info_free(ino);
		iput(ino);
		return ERR_PTR<file>(-ENOMEM);
	}
	d->d_op = &pipefs_dentry_ops;
	// Not hashed, but not unhashed either, so that its path can be shown.
	d->d_flags &= ~D_UNHASHED;
	d_instantiate(d, ino);
	file* f = alloc_file(pipefs_mount, d, FMODE_WRITE, &pipe_write_fops);
	if (!f) {
		pipe_info_free(ino);
		dput(d);
		return ERR_PTR<file>(-ENFILE);
	}
	f->f_flags = O_WRONLY | (flags & O_NONBLOCK);
	f->f_version = 0;
	{
		preempt_guard g;
		ino->i_writecount++;
	}
	file_list_add(f, ino->i_sb);
	return f;
}

file* read_pipe_create(file* wrf, int flags)
{
	dentry* d = dget(wrf->f_path.dentry);
	file* f = alloc_file(wrf->f_path.mnt, d, FMODE_READ, &pipe_read_fops);
	if (!f) {
		dput(d);
		return ERR_PTR<file>(-ENFILE);
	}
	inode* ino = d->d_inode;
	f->f_pos = 0;
	f->f_flags = O_RDONLY | (flags & O_NONBLOCK);
	f->f_version = 0;
	file_list_add(f, ino->i_sb);
	return f;
}

void write_pipe_free(file* f)
{
	pipe_info_free(f->f_path.dentry->d_inode);
	put_unopened_file(f);
}

int pipe_create_fds(int* fd, int flags)
{
	if (flags & ~(O_CLOEXEC | O_NONBLOCK))
		return -EINVAL;
	file* fw = write_pipe_create(flags);
	if (IS_ERR(fw))
		return PTR_ERR(fw);
	file* fr = read_pipe_create(fw, flags);
	if (IS_ERR(fr)) {
		write_pipe_free(fw);
		return PTR_ERR(fr);
	}
	int r = alloc_fd(0, flags & O_CLOEXEC);
	int err = r;
	if (r >= 0) {
		int w = alloc_fd(0, flags & O_CLOEXEC);
		if (w >= 0) {
			fd_install(r, fr);
			fd_install(w, fw);
			fd[0] = r;
			fd[1] = w;
			return 0;
		}
		err = w;
		put_unused_fd(r);
	}
	put_unopened_file(fr);
	write_pipe_free(fw);
	return err;
}

int pipe_create_fds_default(int* fd) { return pipe_create_fds(fd, 0); }

int pipe_create_pair(file** read_end, file** write_end)
{
	file* fw = write_pipe_create(0);
	if (IS_ERR(fw))
		return PTR_ERR(fw);
	file* fr = read_pipe_create(fw, 0);
	if (IS_ERR(fr)) {
		write_pipe_free(fw);
		return PTR_ERR(fr);
	}
	*read_end = fr;
	*write_end = fw;
	return 0;
}

extern "C" long sys_pipe2(user_ptr<int> fildes, int flags)
{
	int fd[2];
	int err = pipe_create_fds(fd, flags);
	if (err)
		return err;
	if (copy_to_user(fildes, fd, sizeof(fd))) {
		(void)sys_close(fd[0]);
		(void)sys_close(fd[1]);
		return -EFAULT;
	}
	return 0;
}

extern "C" long sys_pipe(user_ptr<int> fildes) { return sys_pipe2(fildes, 0); }

namespace {

int __init pipefs_init()
{
	int err = register_filesystem(&pipefs_type);
	if (err)
		return err;
	vfsmount* m = kern_mount_data(&pipefs_type, nullptr);
	if (IS_ERR(m)) {
		(void)unregister_filesystem(&pipefs_type);
		return PTR_ERR(m);
	}
	pipefs_mount = m;
	return 0;
}

} // namespace

fs_initcall(pipefs_init);
