// The page cache: one mapping per file, its index of cached pages, the
// page lock and the waits on page flag bits, and the generic file read
// and write paths built on them (mm/filemap.cpp, mm/truncate.cpp).
#pragma once
#include <zuvex/atomic.h>
#include <zuvex/backing-dev.h>
#include <zuvex/bitops.h>
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/gfp.h>
#include <zuvex/list.h>
#include <zuvex/mm_types.h>
#include <zuvex/pagevec.h>
#include <zuvex/preempt.h>
#include <zuvex/prio_tree.h>
#include <zuvex/radix-tree.h>
#include <zuvex/types.h>
#include <zuvex/user_ptr.h>

struct inode;
struct file;
struct backing_dev_info;
struct writeback_request;
struct mapping;

constexpr unsigned PAGE_CACHE_SHIFT = 12;
constexpr unsigned long PAGE_CACHE_SIZE = 1ul << PAGE_CACHE_SHIFT;

// Tags of the page tree.
constexpr unsigned PAGECACHE_TAG_DIRTY = 0, PAGECACHE_TAG_WRITEBACK = 1;

// Special results of writepage and readpage.
constexpr int WRITEPAGE_KEEP_ACTIVE = 0x80000;
constexpr int READPAGE_TRUNCATED = 0x80001;

// Flags of write_begin.
constexpr unsigned WRITE_BEGIN_UNINTERRUPTIBLE = 1, WRITE_BEGIN_NOFS = 4;

// Mapping flags: bits 0-20 hold the allocation flags of new pages.
constexpr u32 MAPPING_GFP_MASK = (1u << 21) - 1;
constexpr unsigned AS_EIO = 21, AS_ENOSPC = 22, AS_MM_ALL_LOCKS = 23, AS_UNEVICTABLE = 24;

// Read-ahead state of an open file.
struct file_ra_state {
	unsigned long start;
	unsigned size;
	unsigned async_size;
	unsigned ra_pages;
	unsigned mmap_miss;
	loff_t prev_pos;
};

// Read descriptor of the buffered read loop.
struct read_actor_desc {
	size_t written;
	size_t count;
	union {
		user_ptr<char> dest{};   // the reader's buffer (the page-cache copy)
		void* data;              // what another actor reads into (the socket readers)
	};
	int error;
};
using read_actor_t = int (*)(read_actor_desc*, page*, unsigned long offset, unsigned long size);

struct mapping_ops {
	int (*writepage)(page*, writeback_request*);
	int (*readpage)(file*, page*);
	void (*sync_page)(page*);
	int (*writepages)(mapping*, writeback_request*);
	int (*set_page_dirty)(page*);
	int (*readpages)(file*, mapping*, list_head* pages, unsigned nr);
	int (*write_begin)(file*, mapping*, loff_t pos, unsigned len, unsigned flags, page** pagep, void** fsdata);
	int (*write_end)(file*, mapping*, loff_t pos, unsigned len, unsigned copied, page*, void* fsdata);
	unsigned long (*bmap)(mapping*, unsigned long block);
	void (*invalidatepage)(page*, unsigned long offset);
	int (*releasepage)(page*, gfp_t);
	ssize_t (*direct_IO)(int rw, struct kiocb* iocb, const struct iovec* iov, loff_t offset, unsigned long nr_segs);
	void* get_xip_mem;
	void* migratepage;
	int (*launder_page)(page*);
	int (*is_partially_uptodate)(page*, read_actor_desc*, unsigned long from);
};
static_assert(sizeof(mapping_ops) == 16 * sizeof(void*));

// The page cache of one file.  The tree lock is interrupt disabling on
// this uniprocessor kernel; the mapped-area fields come with file mappings.
struct mapping {
	inode* host;
	radix_tree page_tree;
	unsigned i_mmap_writable;
	list_head i_mmap_nonlinear;
	unsigned truncate_count;
	unsigned long nrpages;
	unsigned long writeback_index;
	const mapping_ops* a_ops;
	u32 flags;
	backing_dev_info* backing_dev;
	list_head private_list;
	mapping* assoc_mapping;
	// The linear file areas mapping this file (mapped-area code).
	prio_tree_index i_mmap;
};

void mapping_init(mapping* m, inode* host);

// The read-ahead state of a new open: the window's limit from the
// mapping's device, no window and no previous read.
inline void file_ra_state_init(file_ra_state* ra, mapping* m)
{
	ra->start = 0;
	ra->size = 0;
	ra->async_size = 0;
	ra->mmap_miss = 0;
	ra->ra_pages = m && m->backing_dev ? static_cast<unsigned>(m->backing_dev->ra_pages) : 0;
	ra->prev_pos = -1;
}
inline gfp_t mapping_gfp_mask(const mapping* m) { return m->flags & MAPPING_GFP_MASK; }
inline void mapping_set_gfp_mask(mapping* m, gfp_t mask) { m->flags = (m->flags & ~MAPPING_GFP_MASK) | (mask & MAPPING_GFP_MASK); }
inline void mapping_set_unevictable(mapping* m) { m->flags |= 1u << AS_UNEVICTABLE; }
inline bool mapping_unevictable(const mapping* m) { return m->flags & (1u << AS_UNEVICTABLE); }
inline void mapping_clear_unevictable(mapping* m) { m->flags &= ~(1u << AS_UNEVICTABLE); }
inline void mapping_set_error(mapping* m, int err)
{
	if (err)
		m->flags |= 1u << (err == -ENOSPC ? AS_ENOSPC : AS_EIO);
}

// Page lookup; every page returned carries a reference (put_page).
page* find_get_page(mapping* m, unsigned long index);
page* find_lock_page(mapping* m, unsigned long index);
page* find_or_create_page(mapping* m, unsigned long index, gfp_t gfp);
page* grab_cache_page_nowait(mapping* m, unsigned long index);
// Every buffered write of a page calls this through its write_begin:
// the arguments come in registers.
[[gnu::regparm(3)]] page* grab_cache_page_write_begin(mapping* m, unsigned long index, unsigned flags);
unsigned page_cache_gang_lookup(mapping* m, unsigned long start, unsigned nr, page** pages);
unsigned find_get_pages_contig(mapping* m, unsigned long start, unsigned nr, page** pages);
// Up to nr cached pages from index on while they follow each other in one
// leaf of the tree (a single walk), each with a reference: how many (0
// when index itself is not cached or its slot is being changed).
unsigned find_get_page_run(mapping* m, unsigned long index, unsigned nr, page** pages);
// The same run with no reference taken, for a caller that is done with
// the pages before it lets preemption go: on the one processor nothing
// can take a page out of the cache and free it meanwhile (removal and
// reclaim run in tasks, never in an interrupt).  visit(p) for each page in
// order, up to the first it refuses (returns false): how many it took.
// Saves the two atomic steps a page (and the array of the pages) that a
// short copy would pay beside its bytes.
template <typename Visit>
[[gnu::always_inline]] inline unsigned page_run_held(mapping* m, unsigned long index, unsigned nr, Visit visit)
	__must_hold(preempt_off)
{
	debug_lock_check(preempt_count() > 0, "page_run_held with preemption on");
	unsigned run;
	void* const* slot = radix_tree_lookup_leaf(&m->page_tree, index, &run);
	if (!slot)
		return 0;
	if (nr > run)
		nr = run;
	unsigned n = 0;
	for (; n < nr; n++) {
		void* item = slot[n];
		if (!item || radix_tree_slot_unstable(item) || !visit(static_cast<page*>(item)))
			break;
	}
	return n;
}
// The same run into pages[] (no references), for a caller that copies
// it in a loop of its own.
unsigned find_page_run_held(mapping* m, unsigned long index, unsigned nr, page** pages) __must_hold(preempt_off);

// The cached pages of one buffered write of several pages, looked up a
// leaf's run at a time (one walk for up to PAGE_WRITE_RUN_MAX pages, as the
// read loop does) and handed one by one to grab_cache_page_write_begin,
// which every write_begin of a cached page takes; the write_begin and
// write_end slots keep their one-page form.  The writer keeps the run on
// its stack and the task points at it (task_struct::write_run) for the
// length of the write; pages not handed out are released at its end.
constexpr unsigned PAGE_WRITE_RUN_MAX = 16;
class page_write_run {
public:
	// The write covers the page indexes first to last of m.
	page_write_run(mapping* m, unsigned long first, unsigned long last);
	~page_write_run();
	page_write_run(const page_write_run&) = delete;
	page_write_run& operator=(const page_write_run&) = delete;

	// The page of index if the run has it in hand, with the run's
	// reference; null otherwise.
	page* take_held(mapping* m, unsigned long index)
	{
		unsigned long i = index - first_;
		if (m == m_ && i < nr_ && pages_[i]) {
			page* p = pages_[i];
			pages_[i] = nullptr;
			return p;
		}
		return nullptr;
	}
	// A page not in hand: the run's next look-up when index is the step
	// past its pages inside the write, as take_held hands it out; null
	// otherwise.  *missed is set when that look-up found no page at index
	// (the caller then need not look again before it makes one), left as
	// it was otherwise.
	page* take_next(mapping* m, unsigned long index, bool* missed);

private:
	void release();

	mapping* m_;
	unsigned long first_ = 0;   // index of pages_[0]
	unsigned long last_;        // the write's last index
	unsigned nr_ = 0;           // pages_[0..nr_) looked up; null once handed out
	page_write_run* outer_;
	page* pages_[PAGE_WRITE_RUN_MAX];
};
unsigned find_get_pages_tag(mapping* m, unsigned long* index, unsigned tag, unsigned nr, page** pages);

// Insertion and removal.
[[nodiscard]] int add_to_page_cache_locked(page* p, mapping* m, unsigned long index, gfp_t gfp);
[[nodiscard]] int add_to_page_cache_and_lru(page* p, mapping* m, unsigned long index, gfp_t gfp);
// Inserts a run of new pages (private to the caller, not locked), pages[i]
// at index + i, as add_to_page_cache_and_lru does for each, but with one
// memory-controller charge for the run when the group has room for all of
// it, one tree section a leaf and their LRU queueing in that section.  It
// stops at the first page that cannot go in (its index taken, the group's
// limit, no memory): the pages inserted are those from the first on, each
// locked with a reference of the cache's; the others are left as they came
// (not locked, not charged, the caller's).  Returns how many were inserted,
// or, when not even the first was, its error (-EEXIST, -ENOMEM).
[[nodiscard]] int add_to_page_cache_run(page* const* pages, unsigned nr, mapping* m, unsigned long index, gfp_t gfp);
// The same, the caller's reference of each page inserted becoming the
// cache's (one reference taken and one dropped a page fewer): the caller
// must not use an inserted page after it unlocks it.  The pages not
// inserted stay the caller's, its reference on them kept.
[[nodiscard]] int add_to_page_cache_run_taking(page* const* pages, unsigned nr, mapping* m, unsigned long index,
	gfp_t gfp);
// A run of new pages for indexes first on: up to nr allocated with gfp
// (alloc_page_run) and inserted locked (add_to_page_cache_run with
// insert_gfp).  How many went in (a prefix of pages[], > 0), else the
// insertion's error, or 0 when not one page could be allocated; the pages
// that did not go in are freed.
[[nodiscard]] int page_cache_alloc_run(mapping* m, unsigned long first, unsigned nr, gfp_t gfp, gfp_t insert_gfp,
	page** pages);
// The locked pages of a write run, index first on (at most nr): a run
// past the end of the file as new pages made and inserted together, else
// each page as write_begin takes it.  How many (at least one), or -ENOMEM.
[[nodiscard]] int grab_cache_pages_write_run(mapping* m, unsigned long first, unsigned nr, unsigned flags,
	page** pages);
// Read-ahead's pages are a guess of what the reader wants next: their
// allocation and their memory group charge reclaim once and then give up
// (quietly, and never by killing for memory).  The page a reader waits for
// is not read ahead's to give up: when the window did not bring it, the
// reader's own path reads it with the ordinary rule.
constexpr gfp_t READAHEAD_GFP_EXTRA = GFP_ONE_PASS | GFP_QUIET;
// Read-ahead's insertion of its list of new pages (in index order, as
// read-ahead builds it): each stretch of consecutive indexes goes in as
// one run (charged as read-ahead, gfp | READAHEAD_GFP_EXTRA), and
// inserted(pages, n, left) runs for each run of n pages inserted, in
// order, with the count of the list's pages from the run's first on; then
// the allocation references are dropped.  A page another task inserted
// first is dropped and the window goes on; a page refused for want of
// memory (the group's limit with nothing to reclaim, no memory) ends the
// window: the pages inserted so far are read, the rest dropped.
constexpr unsigned PAGE_CACHE_INSERT_RUN_MAX = 32;
template <typename Inserted>
void page_list_insert_runs(mapping* m, list_head* pages, unsigned nr, gfp_t gfp, Inserted inserted)
{
	page* run[PAGE_CACHE_INSERT_RUN_MAX];
	while (!list_empty(pages)) {
		// The run leaves the list with one cut after its last page: each
		// page's own link is written anew where it goes next (a list of
		// the cache or the allocator's), never followed or unlinked.
		list_head* l = pages->next;
		unsigned k = 1;
		run[0] = list_entry(l, &page::list_link);
		for (unsigned long next = run[0]->index + 1; (l = l->next) != pages && k < PAGE_CACHE_INSERT_RUN_MAX; next++) {
			page* p = list_entry(l, &page::list_link);
			if (p->index != next)
				break;
			run[k++] = p;
		}
		pages->next = l;
		l->prev = pages;
		unsigned i = 0;
		while (i < k) {
			// The allocation's references become the cache's: the
			// pages are locked until their read ends, and inserted()
			// lets go of them there.
			int n = add_to_page_cache_run_taking(run + i, k - i, m, run[i]->index, gfp | READAHEAD_GFP_EXTRA);
			if (n == -EEXIST) {
				put_page(run[i++]);
				nr--;
				continue;
			}
			if (n <= 0) {
				for (; i < k; i++)
					put_page(run[i]);
				put_pages_list(pages);
				return;
			}
			inserted(run + i, static_cast<unsigned>(n), nr);
			nr -= static_cast<unsigned>(n);
			i += static_cast<unsigned>(n);
		}
	}
}
void page_cache_delete_locked(page* p);
void page_cache_delete_page(page* p);
int try_to_release_page(page* p, gfp_t gfp);
using filler_t = int (*)(void* data, page* p);
page* read_cache_page_async(mapping* m, unsigned long index, filler_t filler, void* data);
page* read_cache_page(mapping* m, unsigned long index, filler_t filler, void* data);

// Page lock and bit waits.
inline bool trylock_page(page* p)
{
	return !test_and_set_bit(PAGE_LOCKED, reinterpret_cast<unsigned long*>(&p->flags));
}
void __lock_page(page* p);
inline void lock_page(page* p)
{
	if (!trylock_page(p))
		__lock_page(p);
}
[[nodiscard]] int page_lock_wait_killable(page* p);
void page_lock_wait_nosync(page* p);
// The tasks that wait for the lock of some page: each is counted before it
// tests the bit it would sleep on, so an unlock that reads 0 after clearing
// the bit has nobody to wake and skips the hashed queue.  While every
// counted task waits for the same page, page_lock_waited names it (null
// when they wait for different pages): the unlock of any other page skips
// the queue too, as the pages of a read completing behind the one page
// its reader waits for do.  Both change with interrupts off, before the
// waiter tests the bit, so an unlock that skips has nobody of its page to
// wake.
extern atomic_t page_lock_waiters;
extern page* page_lock_waited;
void page_lock_wake(page* p);
inline void unlock_page(page* p)
{
	BUG_ON(!page_test(p, PAGE_LOCKED));
	clear_bit(PAGE_LOCKED, reinterpret_cast<unsigned long*>(&p->flags));
	if (atomic_read(&page_lock_waiters)) {
		page* const waited = *static_cast<page* volatile*>(&page_lock_waited);
		if (!waited || waited == p)
			page_lock_wake(p);
	}
}
void wait_on_page_bit(page* p, unsigned bit);
inline void wait_on_page_locked(page* p) { wait_on_page_bit(p, PAGE_LOCKED); }
inline void wait_on_page_writeback(page* p) { wait_on_page_bit(p, PAGE_WRITEBACK); }
void end_page_writeback(page* p);
// Hashed wait queue number of a page in its zone.
unsigned page_waitqueue_index(const page* p);

// The set_page_dirty of mappings that are never written back (memory-only
// filesystems): only the flag, and 0, so that nothing throttles their writers.
int page_dirty_no_writeback(page* p);
// set_page_dirty with the page lock taken and released around it (callers
// that hold only a reference, as writes through pinned pages do).
int set_page_dirty_lock(page* p);
// The write-fault path's: dirties p and, if it became dirty or the
// filesystem was told of the write (page_mkwrite), throttles its writer.
void set_page_dirty_and_balance(page* p, int page_mkwrite);
// The default of a mapping whose set_page_dirty slot is empty: the buffer
// layer's, which tags the page for writeback and dirties its buffers.
int set_page_dirty_default(page* p);
// set_page_dirty for a page of m that stays m's meanwhile (the caller
// holds the page lock, as a write_end does): the mapping's set_page_dirty,
// the default for an empty slot, or the plain dirty mark for a mapping
// without operations; the plain mark (the slot of the memory filesystems
// too, tested first, which answers 0 like the slot) is in line.
inline int mapping_set_page_dirty(mapping* m, page* p)
{
	if (m->a_ops) {
		int (*dirty)(page*) = m->a_ops->set_page_dirty;
		if (dirty == page_dirty_no_writeback) {
			(void)page_test_set(p, PAGE_DIRTY);
			return 0;
		}
		if (!dirty)
			return set_page_dirty_default(p);
		return dirty(p);
	}
	return !page_test_set(p, PAGE_DIRTY);
}
inline int set_page_dirty(page* p)
{
	// An anonymous page's mapping word names its anon_vma, not a file.
	mapping* m = p->mapping_ptr;
	if (m && !(reinterpret_cast<unsigned long>(m) & 1))
		return mapping_set_page_dirty(m, p);
	return !page_test_set(p, PAGE_DIRTY);
}

// Writeback helpers (no writeback exists yet: devices without it succeed at once).
constexpr loff_t LLONG_MAX_POS = 0x7fffffffffffffffll;
[[nodiscard]] int mapping_writeback_range(mapping* m, loff_t start, loff_t end, int sync_mode);
int filemap_fdatawrite(mapping* m);
int filemap_flush(mapping* m);
int filemap_fdatawrite_range(mapping* m, loff_t start, loff_t end);
[[nodiscard]] int mapping_wait_writeback_range(mapping* m, unsigned long first, unsigned long last);
int filemap_fdatawait(mapping* m);
int filemap_write_and_wait(mapping* m);
int mapping_write_and_wait_range(mapping* m, loff_t start, loff_t end);

// A filesystem's buffered write of a run of pages: the pages of the
// write's next bytes (across its segments) readied, copied into and
// committed as one step, instead of write_begin and write_end once a
// page.  A filesystem opts in by
// passing its run operations to the write entry below; the write_begin
// and write_end slots still serve every other writer (splice, the kernel's
// own writes through pagecache_write_begin).
//
// begin readies the pages of the len bytes at pos (len stays inside one
// run of WRITE_RUN_MAX pages): pages[0..n) locked and referenced for the
// pages pos's page on, and answers n (at least 1; it may ready fewer than
// len spans, and the write then copies only into those), or a negative
// errno with nothing held.  Every page lock of the run is taken here,
// before any transaction the filesystem starts for it: a write-back of one
// of these pages locks the page before it starts its own.
// end gets the bytes copied from pos (a prefix of the run's bytes: a fault
// in the source stops the copy), gives every page back (unlocked, with its
// reference put) and answers the bytes it accepted, or a negative errno.
constexpr unsigned WRITE_RUN_MAX = 16;
struct write_run_ops {
	int (*begin)(file*, mapping*, loff_t pos, size_t len, unsigned flags, page** pages, void** fsdata);
	ssize_t (*end)(file*, mapping*, loff_t pos, size_t len, size_t copied, page** pages, void* fsdata);
};
// The bytes of page k of a run from pos that copied bytes reached, and
// where in the page they start.
inline unsigned write_run_page_bytes(loff_t pos, size_t copied, unsigned k, unsigned* from)
{
	const unsigned off = static_cast<unsigned>(pos & (PAGE_CACHE_SIZE - 1));
	const size_t start = k ? k * PAGE_CACHE_SIZE - off : 0;
	*from = k ? 0 : off;
	if (copied <= start)
		return 0;
	size_t n = copied - start;
	const unsigned room = static_cast<unsigned>(PAGE_CACHE_SIZE) - *from;
	return n < room ? static_cast<unsigned>(n) : room;
}
// The pages a run of len bytes from pos spans.
inline unsigned write_run_pages(loff_t pos, size_t len)
{
	const unsigned off = static_cast<unsigned>(pos & (PAGE_CACHE_SIZE - 1));
	return static_cast<unsigned>((off + len + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT);
}

// Generic file read and write: user buffers and vectors, buffered or
// direct (O_DIRECT through the mapping's direct_IO).
int pagecache_write_begin(file* f, mapping* m, loff_t pos, unsigned len, unsigned flags, page** pagep, void** fsdata);
int pagecache_write_end(file* f, mapping* m, loff_t pos, unsigned len, unsigned copied, page* p, void* fsdata);
int generic_write_checks(file* f, loff_t* pos, size_t* count, int isblk);
int filemap_copy_to_user_actor(read_actor_desc* desc, page* p, unsigned long offset, unsigned long size);
ssize_t generic_file_buffered_read(file* f, loff_t* ppos, read_actor_desc* desc, read_actor_t actor);
struct kiocb;
struct iovec;
ssize_t generic_file_aio_read(kiocb* iocb, const iovec* iov, unsigned long nr_segs, loff_t pos);
ssize_t generic_file_buffered_write(kiocb* iocb, const iovec* iov, unsigned long nr_segs, loff_t pos,
	loff_t* ppos, size_t count, ssize_t written, const write_run_ops* runs = nullptr);
ssize_t generic_file_direct_write(kiocb* iocb, const iovec* iov, unsigned long* nr_segs, loff_t pos,
	loff_t* ppos, size_t count, size_t ocount);
ssize_t filemap_write_core(kiocb* iocb, const iovec* iov, unsigned long nr_segs, loff_t* ppos,
	const write_run_ops* runs = nullptr);
ssize_t generic_file_aio_write(kiocb* iocb, const iovec* iov, unsigned long nr_segs, loff_t pos);
ssize_t generic_file_aio_write_nolock(kiocb* iocb, const iovec* iov, unsigned long nr_segs, loff_t pos);
// The same two entries for a filesystem whose buffered writes go a run of
// pages at a time through runs.
ssize_t generic_file_aio_write_runs(kiocb* iocb, const iovec* iov, unsigned long nr_segs, loff_t pos,
	const write_run_ops* runs);
ssize_t generic_file_aio_write_nolock_runs(kiocb* iocb, const iovec* iov, unsigned long nr_segs, loff_t pos,
	const write_run_ops* runs);
// The read and write slots of files that have only the asynchronous ones.
ssize_t do_sync_read(file* f, user_ptr<char> buf, size_t n, loff_t* pos);
ssize_t do_sync_write(file* f, user_ptr<const char> buf, size_t n, loff_t* pos);

// Truncation and invalidation.
void truncate_inode_pages_range(mapping* m, loff_t start, loff_t end);
void truncate_inode_pages(mapping* m, loff_t start);
unsigned long invalidate_mapping_pages(mapping* m, unsigned long first, unsigned long last);
unsigned long mapping_invalidate_unlocked_pages(mapping* m, unsigned long first, unsigned long last, bool atomic);
int invalidate_inode_pages2_range(mapping* m, unsigned long first, unsigned long last);
int invalidate_inode_pages2(mapping* m);
void cancel_dirty_page(page* p, unsigned size);
void page_call_invalidatepage(page* p, unsigned long offset);
void page_truncate_from_mapping(mapping* m, page* p);
