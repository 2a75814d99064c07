// The loop device: /dev/loopN (major 7) forwards every bio to a kernel
// thread that reads or writes a backing file at an offset, through a
// plain copy or an XOR transfer.  XOR with a key only obscures the data:
// it is no protection against anyone who can read the backing file.
#define MODULE_PARAM_PREFIX "loop."
#include <zuvex/bdev.h>
#include <zuvex/bio.h>
#include <zuvex/blkdev.h>
#include <zuvex/capability.h>
#include <zuvex/cdev.h>
#include <zuvex/completion.h>
#include <zuvex/cred.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/fsnotify.h>
#include <zuvex/genhd.h>
#include <zuvex/highmem.h>
#include <zuvex/init.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/kthread.h>
#include <zuvex/loop.h>
#include <zuvex/module.h>
#include <zuvex/moduleparam.h>
#include <zuvex/pagemap.h>
#include <zuvex/pagevec.h>
#include <zuvex/printk.h>
#include <zuvex/readahead.h>
#include <zuvex/sched.h>
#include <zuvex/shmem_fs.h>
#include <zuvex/slab.h>
#include <zuvex/splice.h>
#include <zuvex/string.h>
#include <zuvex/uaccess.h>
#include <zuvex/uio.h>
#include <zuvex/wait.h>
#include <asm/thread_info.h>

namespace {

constexpr unsigned LOOP_MAJOR = 7;
enum { LO_STATE_UNBOUND, LO_STATE_BOUND, LO_STATE_RUNDOWN };

int max_loop;
int max_part;
int part_shift;
// The list of devices and the transfer table.
mutex loop_devices_mutex;

} // namespace

// Named outside this file by the transfers of loaded drivers.
struct loop_dev {
	int number;
	int open_count __guarded_by(ctl_mutex);
	u64 offset;
	u64 sizelimit;
	unsigned flags;
	int (*transfer)(loop_dev*, int, page*, unsigned, page*, unsigned, int, u32);
	char file_name[LO_NAME_SIZE];
	char crypt_name[LO_NAME_SIZE];
	char key[LO_KEY_SIZE];
	int key_size;
	loop_transfer* xfer;
	u32 init[2];
	unsigned key_owner;
	int (*ioctl)(loop_dev*, int, unsigned long);
	file* backing_file;
	bdev* device;
	unsigned blocksize;
	gfp_t old_gfp_mask;
	bio* bio_head;
	bio* bio_tail;
	int state;
	mutex ctl_mutex;
	task_struct* worker;
	waitqueue_head event;
	spinlock_t list_lock;
	blk_queue* queue;
	gendisk* disk;
	list_head link __guarded_by(loop_devices_mutex);
};

namespace {

list_head loop_devices = { &loop_devices, &loop_devices };
loop_transfer* xfer_funcs[MAX_LO_CRYPT];

// A switch or flush request travels as a bio without a device.
struct switch_request {
	file* new_file;
	completion wait;
};

int transfer_none(loop_dev*, int cmd, page* raw, unsigned raw_off, page* lp, unsigned loop_off, int size, u32)
{
	char* r = static_cast<char*>(kmap_atomic(raw, KM_USER0)) + raw_off;
	char* l = static_cast<char*>(kmap_atomic(lp, KM_USER1)) + loop_off;
	if (cmd == READ)
		memcpy(l, r, static_cast<size_t>(size));
	else
		memcpy(r, l, static_cast<size_t>(size));
	kunmap_atomic(l - loop_off, KM_USER1);
	kunmap_atomic(r - raw_off, KM_USER0);
	cond_resched();
	return 0;
}

int transfer_xor(loop_dev* lo, int cmd, page* raw, unsigned raw_off, page* lp, unsigned loop_off, int size, u32)
{
	char* r = static_cast<char*>(kmap_atomic(raw, KM_USER0)) + raw_off;
	char* l = static_cast<char*>(kmap_atomic(lp, KM_USER1)) + loop_off;
	const char* in = cmd == READ ? r : l;
	char* out = cmd == READ ? l : r;
	int keysize = lo->key_size;
	for (int i = 0; i < size; i++)
		out[i] = static_cast<char>(in[i] ^ lo->key[(i & 511) % keysize]);
	kunmap_atomic(l - loop_off, KM_USER1);
	kunmap_atomic(r - raw_off, KM_USER0);
	cond_resched();
	return 0;
}

int xor_init(loop_dev*, const loop_info64* info) { return info->lo_encrypt_key_size <= 0 ? -EINVAL : 0; }

// The transfer of a bound device whose transfer went away (its new one
// refused to start, or it was unregistered): every I/O fails rather than
// reading ciphertext as data or storing data in the clear.
int transfer_gone(loop_dev*, int, page*, unsigned, page*, unsigned, int, u32) { return -EIO; }

loop_transfer none_funcs = { LO_CRYPT_NONE, transfer_none, nullptr, nullptr, nullptr, nullptr };
loop_transfer xor_funcs = { LO_CRYPT_XOR, transfer_xor, xor_init, nullptr, nullptr, nullptr };

// ---- sizes ----

// The capacity in sectors, or an error: an offset at or beyond the end of
// the backing store gives no device at all rather than a wrapped size.
long long figure_loop_size(loop_dev* lo, file* f, u64 offset, u64 sizelimit)
{
	inode* ino = f->f_mapping->host;
	u64 size = static_cast<u64>(ino->i_size);
	if (offset > size)
		return -EINVAL;
	u64 left = size - offset;
	if (sizelimit > 0 && sizelimit < left)
		left = sizelimit;
	u64 sectors = left >> 9;
	if (sectors > 0xFFFFFFFFull)
		return -EFBIG;
	(void)lo;
	return static_cast<long long>(sectors);
}

// The user's 64-bit device-number encoding.
u64 encode_dev64(u32 dev)
{
	unsigned ma = MAJOR(dev), mi = MINOR(dev);
	return (mi & 0xFF) | (ma << 8) | (static_cast<u64>(mi & ~0xFFu) << 12);
}

void lo_queue_bio(loop_dev* lo, bio* b)
{
	b->queue_next = nullptr;
	if (lo->bio_tail)
		lo->bio_tail->queue_next = b;
	else
		lo->bio_head = b;
	lo->bio_tail = b;
}

bio* lo_take_bio(loop_dev* lo)
{
	bio* b = lo->bio_head;
	if (b) {
		lo->bio_head = b->queue_next;
		if (!lo->bio_head)
			lo->bio_tail = nullptr;
		b->queue_next = nullptr;
	}
	return b;
}

int loop_make_request(blk_queue* q, bio* b)
{
	auto* lo = static_cast<loop_dev*>(q->queuedata);
	bool write = bio_data_dir_write(b);
	bool queued = false, first = false;
	{
		spin_irqsave_guard g(&lo->list_lock);
		if (lo->state == LO_STATE_BOUND && !(write && (lo->flags & LO_FLAGS_READ_ONLY))) {
			blk_account_bio_start(lo->disk, b);
			// The start time rides in the completion-processor word, which
			// a bio-based device does not use.
			b->completion_cpu = static_cast<s32>(jiffies);
			first = !lo->bio_head;
			lo_queue_bio(lo, b);
			queued = true;
		}
	}
	if (!queued) {
		bio_endio(b, -EIO);
		return 0;
	}
	// Only a bio that finds the queue empty wakes the worker: it sleeps
	// only after seeing the queue empty, and a bio queued behind another
	// finds it woken already, or still taking bios, by the first.
	if (first)
		wake_up(&lo->event);
	return 0;
}

void loop_unplug(blk_queue* q)
{
	auto* lo = static_cast<loop_dev*>(q->queuedata);
	blk_queue_flag_clear(q, QUEUE_FLAG_PLUGGED);
	if (lo->backing_file) {
		backing_dev_info* bdi = lo->backing_file->f_mapping->backing_dev;
		if (bdi && bdi->unplug_io_fn)
			bdi->unplug_io_fn(bdi, nullptr);
	}
}

// Writes len bytes of a kernel buffer to the backing file at pos, with
// the address limit lifted for the call.
ssize_t lo_file_write(file* f, char* buf, size_t len, loff_t pos)
{
	addr_limit_guard kernel_buffer(KERNEL_DS);
	return vfs_write(f, user_ptr(buf), len, &pos);
}

int lo_write_segment_aops(loop_dev* lo, biovec* bv, loff_t pos)
{
	file* f = lo->backing_file;
	mapping* m = f->f_mapping;
	unsigned offset = bv->vec_offset, len = bv->vec_len;
	mutex_guard g(&m->host->i_mutex);
	while (len) {
		unsigned long index = static_cast<unsigned long>(pos >> PAGE_CACHE_SHIFT);
		unsigned in_page = static_cast<unsigned>(pos & (PAGE_SIZE - 1));
		unsigned size = PAGE_SIZE - in_page;
		if (size > len)
			size = len;
		page* p;
		void* fsdata;
		if (pagecache_write_begin(f, m, pos, size, 0, &p, &fsdata))
			return -1;
		u32 block = static_cast<u32>((index << 3) + (in_page >> 9));
		int tr = lo->transfer(lo, WRITE, p, in_page, bv->vec_page, offset, static_cast<int>(size), block);
		unsigned copied = tr ? 0 : size;
		if (tr) {
			char* a = static_cast<char*>(kmap(p));
			memset(a + in_page, 0, size);
			kunmap(p);
		}
		int w = pagecache_write_end(f, m, pos, size, copied, p, fsdata);
		if (w < 0 || static_cast<unsigned>(w) != size || tr)
			return -1;
		pos += size;
		offset += size;
		len -= size;
	}
	return 0;
}

int lo_write_segment_plain(loop_dev* lo, biovec* bv, loff_t pos, page* scratch)
{
	char* data;
	page* src = bv->vec_page;
	unsigned off = bv->vec_offset;
	if (lo->transfer != transfer_none) {
		int tr = lo->transfer(lo, WRITE, scratch, 0, bv->vec_page, bv->vec_offset, static_cast<int>(bv->vec_len),
			static_cast<u32>(pos >> 9));
		if (tr) {
			printk("<3>loop: Transfer error at byte offset %llu, length %i.\n", static_cast<unsigned long long>(pos),
				static_cast<int>(bv->vec_len));
			return tr > 0 ? -EIO : tr;
		}
		src = scratch;
		off = 0;
	}
	data = static_cast<char*>(kmap(src)) + off;
	ssize_t w = lo_file_write(lo->backing_file, data, bv->vec_len, pos);
	kunmap(src);
	cond_resched();
	if (w != static_cast<ssize_t>(bv->vec_len)) {
		printk("<3>loop: Write error at byte offset %llu, length %i.\n", static_cast<unsigned long long>(pos),
			static_cast<int>(bv->vec_len));
		return w < 0 ? static_cast<int>(w) : -EIO;
	}
	return 0;
}

// A bio read through splice, for a transfer other than the plain copy
// (it is given the backing file's page itself): the backing file's cache
// pages pass through the worker's internal pipe and the transfer copies
// them into the bio's pages, so no user-style buffer copy sits in between.  The whole bio is
// one splice (its segments follow each other in the file), so the set-up
// of a splice is paid once per bio rather than once per page.
struct lo_read_state {
	loop_dev* lo;
	bio* b;
	unsigned vec;     // the segment being filled
	unsigned done;    // bytes of it filled so far
	int error;        // the first failure of a buffer, if any
};

int lo_splice_actor(pipe_info* pipe, pipe_page_buf* buf, splice_actor_desc* sd)
{
	auto* rs = static_cast<lo_read_state*>(sd->u.data);
	loop_dev* lo = rs->lo;
	if (int err = buf->ops->confirm(pipe, buf)) {
		rs->error = err;
		return err;
	}
	page* p = buf->page;
	unsigned off = buf->offset, left = sd->len, taken = 0;
	while (left && rs->vec < rs->b->vec_count) {
		biovec* bv = &rs->b->vec_array[rs->vec];
		unsigned size = bv->vec_len - rs->done;
		if (size > left)
			size = left;
		const u32 block = static_cast<u32>((p->index << 3) + (off >> 9));
		if (lo->transfer(lo, READ, p, off, bv->vec_page, bv->vec_offset + rs->done, static_cast<int>(size),
			    block)) {
			printk("<3>loop: transfer error block %ld\n", static_cast<long>(p->index));
			rs->error = -EINVAL;
			return -EINVAL;
		}
		rs->done += size;
		off += size;
		left -= size;
		taken += size;
		if (rs->done == bv->vec_len) {
			rs->vec++;
			rs->done = 0;
		}
	}
	return static_cast<int>(taken);
}

long lo_direct_splice_actor(pipe_info* pipe, splice_actor_desc* sd)
{
	splice_actor_desc d = {};
	d.total_len = sd->total_len;
	d.flags = sd->flags;
	d.pos = sd->pos;
	d.u.data = sd->u.data;
	pipe_lock(pipe);
	ssize_t r = __splice_from_pipe(pipe, &d, lo_splice_actor);
	pipe_unlock(pipe);
	return r;
}

// Past the end of a file whose size is not a whole sector (or that shrank
// under the device): zeroes from segment vec, byte done, to the bio's end,
// never what the bio's pages held before.
void lo_zero_rest(bio* b, unsigned vec, unsigned done)
{
	for (; vec < b->vec_count; vec++, done = 0) {
		biovec* bv = &b->vec_array[vec];
		char* data = static_cast<char*>(kmap(bv->vec_page)) + bv->vec_offset;
		memset(data + done, 0, bv->vec_len - done);
		kunmap(bv->vec_page);
	}
}

// A bio read with the plain copy: the backing file's own read copies its
// data straight into the bio's pages (through their kernel mappings), one
// vectored read for up to LO_READ_VECS segments (they follow each other
// in the file).  One copy, as through the pipe, without the pipe's buffers
// and the page references each one takes.  Holes read as zeroes, as any
// read of the file; a read that ends short is asked again from where it
// stopped, so the end of the file (a read of 0) zeroes the rest and an
// error after some bytes is reported all the same, on the bio.
constexpr unsigned LO_READ_VECS = 32;

// A backing file whose cached, up-to-date pages are its data as its own
// read gives it (tmpfs, and the files read through the generic page-cache
// read, not direct I/O), with no lock on it that a read would have to be
// checked against (mandatory locking needs one).
bool lo_cache_readable(file* f)
{
	inode* ino = f->f_mapping->host;
	if ((f->f_flags & O_DIRECT) || __atomic_load_n(&ino->i_flock, __ATOMIC_RELAXED))
		return false;
	return shmem_file(f) || (f->f_op && f->f_op->aio_read == generic_file_aio_read);
}

// The plain case of the cached copy, a loop of its own: low, up-to-date
// cached pages not marked for read-ahead, each whole into the next
// segment when that is a whole low page.  At most max pages of run[0..n);
// *seg moves past the segments filled; the pages copied.
// Out of line: inside the worker's loop its cursors would live on the
// stack, read and written back for every page.
[[gnu::noinline]] unsigned lo_copy_plain_pages(page* const* run, unsigned n, bio* b, unsigned* seg, size_t max)
{
	// The zone number's high bit is set for the high and movable zones
	// (page_is_highmem): a page with it goes the general way.
	constexpr unsigned long plain_mask =
		(1ul << PAGE_UPTODATE) | (1ul << PAGE_READAHEAD) | (1ul << (ZONES_SHIFT_POS + 1));
	if (n > max)
		n = static_cast<unsigned>(max);
	if (n > b->vec_count - *seg)
		n = b->vec_count - *seg;
	const biovec* bv = &b->vec_array[*seg];
	page* const* pp = run;
	for (page* const* const end = run + n; pp != end; pp++, bv++) {
		page* p = *pp;
		page* to = bv->vec_page;
		if ((p->flags & plain_mask) != (1ul << PAGE_UPTODATE) || bv->vec_len != PAGE_CACHE_SIZE ||
		    page_is_highmem(to))
			break;
		copy_page(lowmem_page_address(to), lowmem_page_address(p));
		mark_page_accessed(p);
	}
	const unsigned r = static_cast<unsigned>(pp - run);
	*seg += r;
	return r;
}

// The bio's segments from *vec on copied from the backing file at pos
// straight out of its page cache, walking the bio's vectors directly (no
// mapping of its pages for a low page) and a leaf's run of cached pages
// per look-up: what the file's read would copy for them, without that
// read's steps per call and per page.  A run is looked up and copied with
// preemption off and no page references (find_page_run_held: no task can
// take the pages out of the cache meanwhile), so a page costs its flag
// test, its bytes and its accessed mark.  Stops at the end of the file and
// at the first page that is not cached, not up to date or marked for
// read-ahead: the file's own read goes on from there (and starts its next
// window).  *vec and *vec_done (bytes of that segment filled) say where it
// stopped; the bytes copied.
size_t lo_copy_cached(file* f, bio* b, unsigned* vec, unsigned* vec_done, loff_t pos)
{
	mapping* m = f->f_mapping;
	const loff_t size = m->host->i_size;
	if (pos >= size)
		return 0;
	size_t want = 0;
	for (unsigned i = *vec; i < b->vec_count; i++)
		want += b->vec_array[i].vec_len;
	if (static_cast<loff_t>(want) > size - pos)
		want = static_cast<size_t>(size - pos);
	constexpr unsigned RUN = 16;
	constexpr unsigned long plain_mask = (1ul << PAGE_UPTODATE) | (1ul << PAGE_READAHEAD);
	page* run[RUN];
	unsigned seg = *vec, seg_off = 0;
	size_t done = 0;
	bool stopped = false;
	while (done < want && !stopped) {
		const loff_t at = pos + static_cast<loff_t>(done);
		const unsigned long index = static_cast<unsigned long>(at >> PAGE_CACHE_SHIFT);
		const unsigned long last = static_cast<unsigned long>((pos + static_cast<loff_t>(want) - 1) >> PAGE_CACHE_SHIFT);
		const unsigned nr = last - index + 1 < RUN ? static_cast<unsigned>(last - index + 1) : RUN;
		preempt_guard held;
		// Short at a leaf's end as well as at a gap: only an empty run
		// stops the copy.
		const unsigned got = find_page_run_held(m, index, nr, run);
		stopped = !got;
		unsigned off = static_cast<unsigned>(at & (PAGE_CACHE_SIZE - 1));
		unsigned r = 0;
		if (!off && !seg_off)
			r = lo_copy_plain_pages(run, got, b, &seg, (want - done) >> PAGE_CACHE_SHIFT);
		done += static_cast<size_t>(r) << PAGE_CACHE_SHIFT;
		for (; r < got; r++, off = 0) {
			page* p = run[r];
			if ((p->flags & plain_mask) != (1ul << PAGE_UPTODATE)) {
				stopped = true;
				break;
			}
			size_t n = PAGE_CACHE_SIZE - off;
			if (n > want - done)
				n = want - done;
			// Low pages through their own addresses; a high one through
			// an atomic slot of its own (the bio's page in the second).
			const bool high = page_is_highmem(p);
			char* const kaddr = static_cast<char*>(high ? kmap_atomic(p, KM_USER0) : lowmem_page_address(p));
			const char* src = kaddr + off;
			for (size_t left = n; left;) {
				biovec* bv = &b->vec_array[seg];
				page* to = bv->vec_page;
				const bool to_high = page_is_highmem(to);
				char* const taddr =
					static_cast<char*>(to_high ? kmap_atomic(to, KM_USER1) : lowmem_page_address(to));
				size_t c = bv->vec_len - seg_off;
				if (c > left)
					c = left;
				if (c == PAGE_CACHE_SIZE)
					copy_page(taddr, src);   // a whole page into a whole-page segment
				else
					memcpy(taddr + bv->vec_offset + seg_off, src, c);
				if (to_high)
					kunmap_atomic(taddr, KM_USER1);
				src += c;
				left -= c;
				seg_off += static_cast<unsigned>(c);
				if (seg_off == bv->vec_len) {
					seg++;
					seg_off = 0;
				}
			}
			if (high)
				kunmap_atomic(kaddr, KM_USER0);
			mark_page_accessed(p);
			done += n;
		}
	}
	*vec = seg;
	*vec_done = seg_off;
	if (done) {
		// As the file's read leaves them: the access time, the watchers'
		// event, and the read-ahead state's last position (the next
		// read of the file then goes on as a sequential one).
		if (!(f->f_flags & O_NOATIME))
			touch_atime(f->f_path.mnt, f->f_path.dentry);
		fsnotify_access(f->f_path.dentry);
		const loff_t end = pos + static_cast<loff_t>(done);
		f->f_ra.prev_pos = (((end - 1) >> PAGE_CACHE_SHIFT) << PAGE_CACHE_SHIFT) | (end & (PAGE_CACHE_SIZE - 1));
	}
	return done;
}

int lo_read_bio_direct(loop_dev* lo, bio* b, loff_t pos)
{
	file* f = lo->backing_file;
	// What the page cache holds first; the file's read for the rest.
	unsigned first = b->vec_index, part = 0;
	if (lo_cache_readable(f))
		pos += static_cast<loff_t>(lo_copy_cached(f, b, &first, &part, pos));
	while (first < b->vec_count) {
		const unsigned k = b->vec_count - first < LO_READ_VECS ? b->vec_count - first : LO_READ_VECS;
		iovec vec[LO_READ_VECS];
		for (unsigned i = 0; i < k; i++) {
			biovec* bv = &b->vec_array[first + i];
			const unsigned skip = i ? 0 : part;
			vec[i] = kernel_iovec(static_cast<char*>(kmap(bv->vec_page)) + bv->vec_offset + skip, bv->vec_len - skip);
		}
		part = 0;
		int err = 0;
		unsigned at = 0;       // the first segment not yet filled
		unsigned short_at = 0; // bytes of it filled, when the file ended there
		bool ended = false;
		{
			addr_limit_guard kernel_buffer(KERNEL_DS);
			while (at < k) {
				ssize_t r = vfs_readv(f, vec + at, k - at, &pos);
				if (r < 0) {
					err = static_cast<int>(r);
					break;
				}
				if (!r) {
					ended = true;
					break;
				}
				auto left = static_cast<size_t>(r);
				while (at < k && left >= vec[at].iov_len)
					left -= vec[at++].iov_len;
				if (left)
					vec[at].advance(left);
			}
		}
		if (ended)
			short_at = b->vec_array[first + at].vec_len - static_cast<unsigned>(vec[at].iov_len);
		for (unsigned i = 0; i < k; i++)
			kunmap(b->vec_array[first + i].vec_page);
		if (err)
			return err;
		if (ended) {
			lo_zero_rest(b, first + at, short_at);
			return 0;
		}
		first += k;
	}
	return 0;
}

int lo_read_bio(loop_dev* lo, bio* b, loff_t pos)
{
	if (lo->transfer == transfer_none)
		return lo_read_bio_direct(lo, b, pos);
	unsigned total = 0;
	for (unsigned i = b->vec_index; i < b->vec_count; i++)
		total += b->vec_array[i].vec_len;
	lo_read_state rs = { lo, b, b->vec_index, 0, 0 };
	splice_actor_desc sd = {};
	sd.len = sd.total_len = total;
	sd.pos = pos;
	sd.u.data = &rs;
	ssize_t r = splice_direct_to_actor(lo->backing_file, &sd, lo_direct_splice_actor);
	if (rs.error)
		return rs.error;
	if (r < 0)
		return static_cast<int>(r);
	lo_zero_rest(b, rs.vec, rs.done);
	return 0;
}

int do_bio_filebacked(loop_dev* lo, bio* b)
{
	loff_t pos = (static_cast<loff_t>(b->start_sector) << 9) + static_cast<loff_t>(lo->offset);
	bool write = bio_data_dir_write(b);
	page* scratch = nullptr;
	int ret = 0;
	if (write && !(lo->flags & LO_FLAGS_USE_AOPS) && lo->transfer != transfer_none) {
		scratch = alloc_page(GFP_STD_NOIO | GFP_ZONE_HIGHMEM);
		if (!scratch) {
			printk("<3>loop: Failed to allocate temporary page for write.\n");
			return -ENOMEM;
		}
	}
	if (!write)
		return lo_read_bio(lo, b, pos);
	for (unsigned i = b->vec_index; i < b->vec_count && !ret; i++) {
		biovec* bv = &b->vec_array[i];
		if (lo->flags & LO_FLAGS_USE_AOPS)
			ret = lo_write_segment_aops(lo, bv, pos) ? -EIO : 0;
		else
			ret = lo_write_segment_plain(lo, bv, pos, scratch);
		pos += bv->vec_len;
	}
	if (scratch)
		__free_page(scratch);
	return ret;
}

// Writes with the plain copy go to the backing file as one vectored write
// of the bio's segments, and of the segments of the write bios queued
// behind it that continue it on the device: the backing file's own write
// copies the data out of the bios' pages (through their kernel mappings),
// so its per-call work (the inode's lock, the time stamps, the block
// reservation of tmpfs) is paid once for up to LO_WRITE_VECS pages rather
// than once a page.  The worker handles its queue in order and completes a
// run only after its write returned, so nothing moves against a flush or
// a barrier (a barrier bio is never joined to a run).  A write that ends
// short is asked again from where it stopped; one that writes nothing or
// fails fails every bio of the run not wholly written, and the bios wholly
// written before it complete as written.
constexpr unsigned LO_WRITE_VECS = 32;

unsigned lo_bio_segments(const bio* b) { return static_cast<unsigned>(b->vec_count - b->vec_index); }

// A bio a run of plain-copy writes may hold.
bool lo_write_joinable(const loop_dev* lo, const bio* b)
{
	return lo->transfer == transfer_none && b->target_bdev && bio_has_data(b) && bio_data_dir_write(b);
}

// Takes the bios queued behind first that continue its run: plain writes,
// no barrier among them (nor first one), the next starting where the run
// ends, up to LO_WRITE_VECS segments in all.  They are chained on
// queue_next, first's chain ending the run.  Whether first starts a run
// (it may be one alone) is decided here once, for the worker to follow.
bool lo_take_write_run(loop_dev* lo, bio* first) __must_hold(lo->list_lock)
{
	constexpr u32 barrier = 1u << BIO_RW_BARRIER;
	if (!lo_write_joinable(lo, first))
		return false;
	if (first->rw_flags & barrier)
		return true;
	unsigned segments = lo_bio_segments(first);
	u32 end = first->start_sector + (first->residual_size >> 9);
	bio* last = first;
	while (bio* n = lo->bio_head) {
		if (!lo_write_joinable(lo, n) || (n->rw_flags & barrier) || n->start_sector != end ||
		    segments + lo_bio_segments(n) > LO_WRITE_VECS)
			break;
		(void)lo_take_bio(lo);
		last->queue_next = n;
		last = n;
		segments += lo_bio_segments(n);
		end = n->start_sector + (n->residual_size >> 9);
	}
	return true;
}

// Writes the vec segments at pos, asking again after a short write; the
// bytes written, with *err set by a failure or a write that took nothing.
size_t lo_write_vectors(file* f, iovec* vec, unsigned k, loff_t pos, int* err)
{
	size_t done = 0;
	unsigned at = 0;
	addr_limit_guard kernel_buffer(KERNEL_DS);
	while (at < k) {
		ssize_t w = vfs_writev(f, vec + at, k - at, &pos);
		if (w <= 0) {
			*err = w < 0 ? static_cast<int>(w) : -EIO;
			break;
		}
		auto left = static_cast<size_t>(w);
		done += left;
		while (at < k && left >= vec[at].iov_len)
			left -= vec[at++].iov_len;
		if (left)
			vec[at].advance(left);
	}
	return done;
}

// Writes the run's segments in order from the first bio's position; the
// bytes that reached the file, with *err set when not all of them did.
size_t lo_write_run_data(loop_dev* lo, bio* run, int* err)
{
	file* f = lo->backing_file;
	loff_t pos = (static_cast<loff_t>(run->start_sector) << 9) + static_cast<loff_t>(lo->offset);
	size_t written = 0;
	bio* b = run;
	unsigned seg = b->vec_index;
	while (b && !*err) {
		iovec vec[LO_WRITE_VECS];
		page* mapped[LO_WRITE_VECS];
		unsigned k = 0;
		size_t want = 0;
		while (b && k < LO_WRITE_VECS) {
			if (seg == b->vec_count) {
				b = b->queue_next;
				if (b)
					seg = b->vec_index;
				continue;
			}
			biovec* bv = &b->vec_array[seg++];
			mapped[k] = bv->vec_page;
			vec[k++] = kernel_iovec(static_cast<char*>(kmap(bv->vec_page)) + bv->vec_offset, bv->vec_len);
			want += bv->vec_len;
		}
		if (!k)
			break;
		size_t done = lo_write_vectors(f, vec, k, pos, err);
		for (unsigned i = 0; i < k; i++)
			kunmap(mapped[i]);
		written += done;
		pos += static_cast<loff_t>(done);
		if (done != want && !*err)
			*err = -EIO;
		cond_resched();
	}
	if (*err)
		printk("<3>loop: Write error at byte offset %llu, length %u.\n", static_cast<unsigned long long>(pos),
			static_cast<unsigned>(run->residual_size));
	return written;
}

void lo_finish_bio(loop_dev* lo, bio* b, int ret)
{
	unsigned long started = static_cast<unsigned long>(static_cast<u32>(b->completion_cpu));
	b->completion_cpu = -1;
	blk_account_bio_done(lo->disk, b->start_sector, bio_data_dir_write(b), b->residual_size >> 9, started);
	bio_endio(b, ret);
}

// A run of plain writes (one bio or several): each bio completes written
// when all its bytes reached the file, failed otherwise, in queue order.
void lo_handle_write_run(loop_dev* lo, bio* run)
{
	int err = 0;
	size_t written = lo_write_run_data(lo, run, &err);
	size_t end = 0;
	for (bio* b = run; b;) {
		bio* next = b->queue_next;
		b->queue_next = nullptr;
		unsigned bytes = 0;
		for (unsigned i = b->vec_index; i < b->vec_count; i++)
			bytes += b->vec_array[i].vec_len;
		end += bytes;
		lo_finish_bio(lo, b, end <= written ? 0 : (err ? err : -EIO));
		b = next;
	}
}

void loop_set_backing_gfp(loop_dev* lo, file* f)
{
	mapping* m = f->f_mapping;
	lo->old_gfp_mask = mapping_gfp_mask(m);
	mapping_set_gfp_mask(m, lo->old_gfp_mask & ~(GFP_MAY_IO | GFP_MAY_FS));
}

unsigned backing_blocksize(file* f)
{
	inode* ino = f->f_mapping->host;
	if (S_ISBLK(ino->i_mode))
		return I_BDEV(ino)->bd_blocksize;
	return PAGE_SIZE;
}

void do_loop_switch(loop_dev* lo, switch_request* p)
{
	if (file* nf = p->new_file) {
		mapping_set_gfp_mask(lo->backing_file->f_mapping, lo->old_gfp_mask);
		lo->backing_file = nf;
		lo->blocksize = backing_blocksize(nf);
		loop_set_backing_gfp(lo, nf);
	}
	complete(&p->wait);
}

void loop_handle_bio(loop_dev* lo, bio* b)
{
	if (!b->target_bdev) {
		do_loop_switch(lo, static_cast<switch_request*>(b->done_private));
		bio_put(b);
		return;
	}
	lo_finish_bio(lo, b, bio_has_data(b) ? do_bio_filebacked(lo, b) : 0);
}

int loop_thread(void* data)
{
	auto* lo = static_cast<loop_dev*>(data);
	set_user_nice(current, -20);
	for (;;) {
		(void)wait_event_interruptible(&lo->event, [lo] { return lo->bio_head || kthread_should_stop(); });
		bio* b;
		bool run = false;
		{
			spin_irqsave_guard g(&lo->list_lock);
			b = lo_take_bio(lo);
			if (b)
				run = lo_take_write_run(lo, b);
		}
		if (b) {
			if (run)
				lo_handle_write_run(lo, b);
			else
				loop_handle_bio(lo, b);
			continue;
		}
		if (kthread_should_stop())
			break;
	}
	return 0;
}

// Queues a switch (new file) or a flush (none) and waits until the worker
// has reached it, so every bio queued before is done.
int loop_switch(loop_dev* lo, file* f)
{
	if (!lo->worker)
		return 0;
	bio* b = bio_alloc(GFP_KERNEL, 0);
	if (!b)
		return -ENOMEM;
	switch_request w;
	w.new_file = f;
	init_completion(&w.wait);
	b->done_private = &w;
	b->target_bdev = nullptr;
	{
		spin_irqsave_guard g(&lo->list_lock);
		lo_queue_bio(lo, b);
	}
	wake_up(&lo->event);
	wait_for_completion(&w.wait);
	return 0;
}

// The candidate backing file, with the chain of loop devices it stands on
// checked: a chain back to lo is a loop, an unbound link is invalid.
int loop_check_chain(loop_dev* lo, file* f)
{
	while (true) {
		inode* ino = f->f_mapping->host;
		if (!S_ISBLK(ino->i_mode) || MAJOR(ino->i_rdev) != LOOP_MAJOR)
			return 0;
		bdev* bd = I_BDEV(ino);
		gendisk* disk = bd->bd_gendisk;
		if (!disk)
			return -EINVAL;
		auto* l = static_cast<loop_dev*>(disk->driver_private);
		if (l == lo)
			return -EBUSY;
		if (l->state != LO_STATE_BOUND || !l->backing_file)
			return -EINVAL;
		f = l->backing_file;
	}
}

bool backing_type_ok(file* f)
{
	inode* ino = f->f_mapping->host;
	if (!S_ISREG(ino->i_mode) && !S_ISBLK(ino->i_mode))
		return false;
	// Reads go through splice (above).
	return f->f_op && f->f_op->splice_read;
}

void loop_reread_partitions(bdev* bd)
{
	if (part_shift)
		(void)ioctl_by_bdev(bd, BLKRRPART, 0);
}

int loop_set_fd(loop_dev* lo, unsigned mode, bdev* bd, unsigned fd)
{
	file* f = fget(fd);
	if (!f)
		return -EBADF;
	int err = -EBUSY;
	if (lo->state != LO_STATE_UNBOUND)
		goto out_putf;
	err = loop_check_chain(lo, f);
	if (err)
		goto out_putf;
	err = -EINVAL;
	if (!backing_type_ok(f))
		goto out_putf;
	{
		mapping* m = f->f_mapping;
		inode* ino = m->host;
		unsigned flags = 0;
		if (!(f->f_mode & FMODE_WRITE))
			flags |= LO_FLAGS_READ_ONLY;
		if (m->a_ops && m->a_ops->write_begin && m->a_ops->write_end)
			flags |= LO_FLAGS_USE_AOPS;
		else if (!f->f_op->write)
			flags |= LO_FLAGS_READ_ONLY;
		if (!(mode & BLK_MODE_WRITE))
			flags |= LO_FLAGS_READ_ONLY;
		long long size = figure_loop_size(lo, f, 0, 0);
		if (size < 0) {
			err = static_cast<int>(size);
			goto out_putf;
		}
		(void)ino;
		set_device_ro(bd, (flags & LO_FLAGS_READ_ONLY) != 0);
		lo->blocksize = backing_blocksize(f);
		lo->device = bd;
		lo->flags = flags;
		lo->backing_file = f;
		lo->transfer = transfer_none;
		lo->ioctl = nullptr;
		lo->sizelimit = 0;
		loop_set_backing_gfp(lo, f);
		lo->bio_head = lo->bio_tail = nullptr;
		blk_queue_make_request(lo->queue, loop_make_request);
		// A whole read-ahead window in one bio: at the default limit (255
		// sectors) every window of 32 pages went to the worker as a bio
		// of 31 and one of 1, each bio paying its hop and its read.
		blk_queue_max_sectors(lo->queue, lo->queue->backing_info.ra_pages << (PAGE_SHIFT - 9));
		lo->queue->queuedata = lo;
		lo->queue->unplug_handler = loop_unplug;
		set_capacity(lo->disk, static_cast<u64>(size));
		bd_set_size(bd, static_cast<u64>(size) << 9);
		(void)set_blocksize(bd, static_cast<int>(lo->blocksize));
		task_struct* t = kthread_create(loop_thread, lo, "loop%d", lo->number);
		if (IS_ERR(t)) {
			set_capacity(lo->disk, 0);
			invalidate_bdev(bd);
			bd_set_size(bd, 0);
			mapping_set_gfp_mask(m, lo->old_gfp_mask);
			lo->backing_file = nullptr;
			lo->state = LO_STATE_UNBOUND;
			err = static_cast<int>(PTR_ERR(t));
			goto out_putf;
		}
		lo->worker = t;
		lo->state = LO_STATE_BOUND;
		wake_up_process(t);
	}
	loop_reread_partitions(bd);
	return 0;

out_putf:
	fput(f);
	return err;
}

// A refused release keeps the transfer; a released one leaves the device
// failing its I/O until the caller installs another.
int loop_release_xfer(loop_dev* lo)
{
	int err = 0;
	loop_transfer* x = lo->xfer;
	if (x) {
		if (x->release)
			err = x->release(lo);
		if (err)
			return err;
		lo->transfer = transfer_gone;
		lo->xfer = nullptr;
		lo->ioctl = nullptr;
		module_put(x->owner);
	}
	return err;
}

// Unbinding and unregistering cannot keep a transfer whose release refuses:
// the device lets go of it regardless.
void loop_drop_xfer(loop_dev* lo)
{
	if (loop_release_xfer(lo) && lo->xfer) {
		module_put(lo->xfer->owner);
		lo->xfer = nullptr;
		lo->ioctl = nullptr;
		lo->transfer = transfer_gone;
	}
}

int loop_init_xfer(loop_dev* lo, loop_transfer* x, const loop_info64* i)
{
	int err = 0;
	if (x) {
		if (!module_try_get(x->owner))
			return -EINVAL;
		if (x->init)
			err = x->init(lo, i);
		if (err) {
			module_put(x->owner);
			return err;
		}
	}
	lo->xfer = x;
	lo->ioctl = x ? x->ioctl : nullptr;
	return 0;
}

// Unbinds the device; from_ioctl also drops the device's cache and size.
int loop_clr_fd(loop_dev* lo, bdev* bd, bool from_ioctl) __must_hold(lo->ctl_mutex)
{
	if (lo->state != LO_STATE_BOUND)
		return -ENXIO;
	if (lo->open_count > 1)
		return -EBUSY;
	file* f = lo->backing_file;
	if (!f)
		return -EINVAL;
	{
		spin_irqsave_guard g(&lo->list_lock);
		lo->state = LO_STATE_RUNDOWN;
	}
	(void)kthread_stop(lo->worker);
	lo->queue->unplug_handler = nullptr;
	loop_drop_xfer(lo);
	lo->backing_file = nullptr;
	lo->transfer = nullptr;
	lo->ioctl = nullptr;
	lo->device = nullptr;
	lo->offset = 0;
	lo->sizelimit = 0;
	lo->key_size = 0;
	lo->flags = 0;
	lo->worker = nullptr;
	memset(lo->key, 0, sizeof(lo->key));
	memset(lo->crypt_name, 0, sizeof(lo->crypt_name));
	memset(lo->file_name, 0, sizeof(lo->file_name));
	if (from_ioctl && bd)
		invalidate_bdev(bd);
	set_capacity(lo->disk, 0);
	if (from_ioctl && bd)
		bd_set_size(bd, 0);
	mapping_set_gfp_mask(f->f_mapping, lo->old_gfp_mask);
	lo->state = LO_STATE_UNBOUND;
	fput(f);
	if (part_shift && bd) {
		if (from_ioctl)
			loop_reread_partitions(bd);
		else
			(void)disk_rescan_partitions(lo->disk, bd);   // the closer holds bd_mutex
	}
	return 0;
}

int loop_set_status(loop_dev* lo, const loop_info64* info)
{
	if (lo->key_size && lo->key_owner != current_uid() && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (lo->state != LO_STATE_BOUND)
		return -ENXIO;
	if (info->lo_encrypt_key_size > LO_KEY_SIZE)
		return -EINVAL;
	// An unknown type is refused before the current transfer is let go.
	if (info->lo_encrypt_type && (info->lo_encrypt_type >= static_cast<u32>(MAX_LO_CRYPT) ||
		!xfer_funcs[info->lo_encrypt_type]))
		return -EINVAL;
	if (int err = loop_release_xfer(lo))
		return err;
	loop_transfer* x = info->lo_encrypt_type ? xfer_funcs[info->lo_encrypt_type] : nullptr;
	if (int err = loop_init_xfer(lo, x, info)) {
		lo->transfer = transfer_gone;
		return err;
	}
	lo->transfer = x ? x->transfer : transfer_none;
	if (lo->offset != info->lo_offset || lo->sizelimit != info->lo_sizelimit) {
		long long size = figure_loop_size(lo, lo->backing_file, info->lo_offset, info->lo_sizelimit);
		if (size < 0)
			return static_cast<int>(size);
		lo->offset = info->lo_offset;
		lo->sizelimit = info->lo_sizelimit;
		set_capacity(lo->disk, static_cast<u64>(size));
		if (lo->device)
			bd_set_size(lo->device, static_cast<u64>(size) << 9);
	}
	memcpy(lo->file_name, info->lo_file_name, LO_NAME_SIZE);
	memcpy(lo->crypt_name, info->lo_crypt_name, LO_NAME_SIZE);
	lo->file_name[LO_NAME_SIZE - 1] = 0;
	lo->crypt_name[LO_NAME_SIZE - 1] = 0;
	lo->transfer = x ? x->transfer : transfer_none;
	lo->ioctl = x ? x->ioctl : nullptr;
	if ((lo->flags & LO_FLAGS_AUTOCLEAR) != (info->lo_flags & LO_FLAGS_AUTOCLEAR))
		lo->flags ^= LO_FLAGS_AUTOCLEAR;
	lo->key_size = static_cast<int>(info->lo_encrypt_key_size);
	lo->init[0] = static_cast<u32>(info->lo_init[0]);
	lo->init[1] = static_cast<u32>(info->lo_init[1]);
	if (info->lo_encrypt_key_size) {
		memcpy(lo->key, info->lo_encrypt_key, info->lo_encrypt_key_size);
		lo->key_owner = current_uid();
	}
	return 0;
}

int loop_get_status(loop_dev* lo, loop_info64* info)
{
	if (lo->state != LO_STATE_BOUND)
		return -ENXIO;
	file* f = lo->backing_file;
	kstat st;
	if (int err = vfs_getattr(f->f_path.mnt, f->f_path.dentry, &st))
		return err;
	memset(info, 0, sizeof(*info));
	info->lo_number = static_cast<u32>(lo->number);
	info->lo_device = encode_dev64(st.dev);
	info->lo_inode = st.ino;
	info->lo_rdevice = encode_dev64(S_ISBLK(f->f_mapping->host->i_mode) ? st.rdev : st.dev);
	info->lo_offset = lo->offset;
	info->lo_sizelimit = lo->sizelimit;
	info->lo_flags = lo->flags;
	memcpy(info->lo_file_name, lo->file_name, LO_NAME_SIZE);
	memcpy(info->lo_crypt_name, lo->crypt_name, LO_NAME_SIZE);
	info->lo_encrypt_type = lo->xfer ? static_cast<u32>(lo->xfer->number) : 0;
	// The key goes only to the administrator.
	if (lo->key_size && capable(CAP_SYS_ADMIN)) {
		info->lo_encrypt_key_size = static_cast<u32>(lo->key_size);
		memcpy(info->lo_encrypt_key, lo->key, static_cast<size_t>(lo->key_size));
	}
	return 0;
}

void info_from_old(const loop_info_old* o, loop_info64* i)
{
	memset(i, 0, sizeof(*i));
	i->lo_number = static_cast<u32>(o->lo_number);
	i->lo_device = o->lo_device;
	i->lo_inode = o->lo_inode;
	i->lo_rdevice = o->lo_rdevice;
	i->lo_offset = static_cast<u64>(static_cast<s64>(o->lo_offset));
	i->lo_sizelimit = 0;
	i->lo_encrypt_type = static_cast<u32>(o->lo_encrypt_type);
	i->lo_encrypt_key_size = static_cast<u32>(o->lo_encrypt_key_size);
	i->lo_flags = static_cast<u32>(o->lo_flags);
	i->lo_init[0] = o->lo_init[0];
	i->lo_init[1] = o->lo_init[1];
	if (o->lo_encrypt_type == LO_CRYPT_CRYPTOAPI)
		memcpy(i->lo_crypt_name, o->lo_name, LO_NAME_SIZE);
	else
		memcpy(i->lo_file_name, o->lo_name, LO_NAME_SIZE);
	memcpy(i->lo_encrypt_key, o->lo_encrypt_key, LO_KEY_SIZE);
}

int info_to_old(const loop_info64* i, loop_info_old* o)
{
	memset(o, 0, sizeof(*o));
	o->lo_number = static_cast<int>(i->lo_number);
	o->lo_device = static_cast<u16>(i->lo_device);
	o->lo_inode = static_cast<u32>(i->lo_inode);
	o->lo_rdevice = static_cast<u16>(i->lo_rdevice);
	o->lo_offset = static_cast<int>(i->lo_offset);
	o->lo_encrypt_type = static_cast<int>(i->lo_encrypt_type);
	o->lo_encrypt_key_size = static_cast<int>(i->lo_encrypt_key_size);
	o->lo_flags = static_cast<int>(i->lo_flags);
	o->lo_init[0] = static_cast<u32>(i->lo_init[0]);
	o->lo_init[1] = static_cast<u32>(i->lo_init[1]);
	if (i->lo_encrypt_type == LO_CRYPT_CRYPTOAPI)
		memcpy(o->lo_name, i->lo_crypt_name, LO_NAME_SIZE);
	else
		memcpy(o->lo_name, i->lo_file_name, LO_NAME_SIZE);
	memcpy(o->lo_encrypt_key, i->lo_encrypt_key, LO_KEY_SIZE);
	if (o->lo_device != i->lo_device || o->lo_rdevice != i->lo_rdevice || o->lo_inode != i->lo_inode ||
	    static_cast<u64>(static_cast<s64>(o->lo_offset)) != i->lo_offset)
		return -EOVERFLOW;
	return 0;
}

int loop_change_fd(loop_dev* lo, unsigned fd)
{
	if (lo->state != LO_STATE_BOUND)
		return -ENXIO;
	if (!(lo->flags & LO_FLAGS_READ_ONLY))
		return -EINVAL;
	file_ref f = fget_ref(fd);
	if (!f)
		return -EBADF;
	int err = -EINVAL;
	file* old = lo->backing_file;
	if (!backing_type_ok(f.get()) ||
	    figure_loop_size(lo, f.get(), lo->offset, lo->sizelimit) !=
		    figure_loop_size(lo, old, lo->offset, lo->sizelimit))
		return err;
	err = loop_switch(lo, f.get());
	if (err)
		return err;
	(void)f.release();   // the device's backing file now
	fput(old);
	if (lo->device)
		loop_reread_partitions(lo->device);
	return 0;
}

int lo_ioctl(bdev* bd, unsigned mode, unsigned cmd, unsigned long arg)
{
	auto* lo = static_cast<loop_dev*>(bd->bd_gendisk->driver_private);
	mutex_guard g(&lo->ctl_mutex);
	switch (cmd) {
	case LOOP_SET_FD:
		return loop_set_fd(lo, mode, bd, static_cast<unsigned>(arg));
	case LOOP_CHANGE_FD:
		return loop_change_fd(lo, static_cast<unsigned>(arg));
	case LOOP_CLR_FD:
		return loop_clr_fd(lo, bd, true);
	case LOOP_SET_STATUS: {
		loop_info_old o;
		if (copy_in(&o, user_ptr<const loop_info_old>::from_addr(arg)))
			return -EFAULT;
		loop_info64 i;
		info_from_old(&o, &i);
		return loop_set_status(lo, &i);
	}
	case LOOP_GET_STATUS: {
		if (!arg)
			return -EINVAL;
		loop_info64 i;
		if (int err = loop_get_status(lo, &i))
			return err;
		loop_info_old o;
		if (int err = info_to_old(&i, &o))
			return err;
		return copy_out(user_ptr<loop_info_old>::from_addr(arg), o) ? -EFAULT : 0;
	}
	case LOOP_SET_STATUS64: {
		loop_info64 i;
		if (copy_in(&i, user_ptr<const loop_info64>::from_addr(arg)))
			return -EFAULT;
		return loop_set_status(lo, &i);
	}
	case LOOP_GET_STATUS64: {
		if (!arg)
			return -EINVAL;
		loop_info64 i;
		if (int err = loop_get_status(lo, &i))
			return err;
		return copy_out(user_ptr<loop_info64>::from_addr(arg), i) ? -EFAULT : 0;
	}
	default:
		return lo->ioctl ? lo->ioctl(lo, static_cast<int>(cmd), arg) : -EINVAL;
	}
}

int lo_open(bdev* bd, unsigned)
{
	auto* lo = static_cast<loop_dev*>(bd->bd_gendisk->driver_private);
	mutex_guard g(&lo->ctl_mutex);
	lo->open_count++;
	return 0;
}

int lo_release(gendisk* disk, unsigned)
{
	auto* lo = static_cast<loop_dev*>(disk->driver_private);
	mutex_guard g(&lo->ctl_mutex);
	if (--lo->open_count)
		return 0;
	if (lo->flags & LO_FLAGS_AUTOCLEAR) {
		bdev* bd = bdget_disk(disk, 0);
		(void)loop_clr_fd(lo, bd, false);
		if (bd)
			bdput(bd);
	} else {
		(void)loop_switch(lo, nullptr);
	}
	return 0;
}

const blkdev_ops lo_fops = {
	.open = lo_open,
	.release = lo_release,
	.ioctl = lo_ioctl,
};

loop_dev* loop_alloc(int i)
{
	auto* lo = kzalloc_obj<loop_dev>(GFP_KERNEL);
	if (!lo)
		return nullptr;
	lo->queue = blk_alloc_queue(GFP_KERNEL);
	if (!lo->queue) {
		kfree(lo);
		return nullptr;
	}
	lo->queue->queuedata = lo;
	blk_queue_make_request(lo->queue, loop_make_request);
	gendisk* disk = alloc_disk(1 << part_shift);
	if (!disk) {
		blk_cleanup_queue(lo->queue);
		kfree(lo);
		return nullptr;
	}
	__mutex_init(&lo->ctl_mutex, "&lo->lo_ctl_mutex");
	lo->number = i;
	init_waitqueue_head(&lo->event);
	spin_lock_init(&lo->list_lock);
	INIT_LIST_HEAD(unshared_addr(lo->link));
	disk->major_no = LOOP_MAJOR;
	disk->minor_base = i << part_shift;
	disk->dev_ops = &lo_fops;
	disk->driver_private = lo;
	disk->queue = lo->queue;
	scnprintf(disk->name, sizeof(disk->name), "loop%d", i);
	lo->disk = disk;
	return lo;
}

// A device the set-up made but never published.
void loop_free(loop_dev* lo)
{
	blk_cleanup_queue(lo->queue);
	put_disk(lo->disk);
	list_del(unshared_addr(lo->link));
	kfree(lo);
}

loop_dev* loop_init_one(int i) __must_hold(&loop_devices_mutex)
{
	list_for_each(l, &loop_devices) {
		loop_dev* lo = container_of(l, &loop_dev::link);
		if (lo->number == i)
			return lo;
	}
	loop_dev* lo = loop_alloc(i);
	if (lo) {
		add_disk(lo->disk);
		list_add_tail(&lo->link, &loop_devices);
	}
	return lo;
}

kobject* loop_probe(u32 dev, int* part, void*)
{
	loop_dev* lo;
	{
		mutex_guard g(&loop_devices_mutex);
		lo = loop_init_one(static_cast<int>(MINOR(dev) >> part_shift));
	}
	*part = 0;
	if (!lo)
		return nullptr;
	return &disk_to_dev(lo->disk)->kobj;
}

int __init max_loop_setup(char* str)
{
	max_loop = static_cast<int>(simple_strtol(str, nullptr, 0));
	return 1;
}

int __init loop_init()
{
	__mutex_init(&loop_devices_mutex, "loop_devices_mutex");
	xfer_funcs[LO_CRYPT_NONE] = &none_funcs;
	xfer_funcs[LO_CRYPT_XOR] = &xor_funcs;
	part_shift = 0;
	if (max_part > 0)
		part_shift = fls(max_part);
	if (max_loop > (1 << (MINORBITS - part_shift)))
		return -EINVAL;
	int nr;
	unsigned long range;
	if (max_loop) {
		nr = max_loop;
		range = static_cast<unsigned long>(max_loop) << part_shift;
	} else {
		nr = 8;
		range = 1ul << MINORBITS;
	}
	if (register_blkdev(LOOP_MAJOR, "loop"))
		return -EIO;
	loop_dev* made[256];
	if (nr > 256)
		nr = 256;
	for (int i = 0; i < nr; i++) {
		made[i] = loop_alloc(i);
		if (!made[i]) {
			printk("<6>loop: out of memory\n");
			while (--i >= 0) {
				INIT_LIST_HEAD(unshared_addr(made[i]->link));
				loop_free(made[i]);
			}
			unregister_blkdev(LOOP_MAJOR, "loop");
			return -ENOMEM;
		}
	}
	{
		mutex_guard g(&loop_devices_mutex);
		for (int i = 0; i < nr; i++) {
			list_add_tail(&made[i]->link, &loop_devices);
			add_disk(made[i]->disk);
		}
	}
	// Without the region the devices made above still work; only opening
	// a number beyond them no longer makes a device on demand.
	if (int err = blk_register_region(MKDEV(LOOP_MAJOR, 0), range, nullptr, loop_probe, nullptr, nullptr))
		printk("<4>loop: devices beyond loop%d are not made on open (%d)\n", nr - 1, err);
	printk("<6>loop: module loaded\n");
	return 0;
}

} // namespace

int loop_register_transfer(loop_transfer* x)
{
	if (x->number < 0 || x->number >= MAX_LO_CRYPT)
		return -EINVAL;
	mutex_guard g(&loop_devices_mutex);
	if (xfer_funcs[x->number])
		return -EINVAL;
	xfer_funcs[x->number] = x;
	return 0;
}

int loop_unregister_transfer(int number)
{
	if (number <= 0 || number >= MAX_LO_CRYPT)
		return -EINVAL;
	mutex_guard g(&loop_devices_mutex);
	loop_transfer* x = xfer_funcs[number];
	if (!x)
		return -EINVAL;
	xfer_funcs[number] = nullptr;
	list_for_each(l, &loop_devices) {
		loop_dev* lo = container_of(l, &loop_dev::link);
		mutex_guard c(&lo->ctl_mutex);
		if (lo->xfer == x)
			loop_drop_xfer(lo);
	}
	return 0;
}

const u8* loop_transfer_key(const loop_dev* lo, int* size)
{
	*size = lo->key_size;
	return reinterpret_cast<const u8*>(lo->key);
}

EXPORT_SYMBOL(loop_register_transfer);
EXPORT_SYMBOL(loop_unregister_transfer);
EXPORT_SYMBOL(loop_transfer_key);

module_param(max_loop, int, 0);
module_param(max_part, int, 0);
__setup("max_loop=", max_loop_setup);
device_initcall(loop_init);

