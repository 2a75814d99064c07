// tmpfs: file data only in the page cache.  There is no swap, so a page
// once allocated stays until it is truncated or its file deleted; the index
// vector that would hold swap entries keeps only empty entries, but its
// index pages are allocated and counted against the mount's block limit
// as the file grows, so that a limit means the same memory everywhere.
//
// Also the internal mount whose unlinked files back shared anonymous
// mappings and System V segments.
#include <zuvex/aio.h>
#include <zuvex/backing-dev.h>
#include <zuvex/bug.h>
#include <zuvex/cred.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/highmem.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/memcontrol.h>
#include <zuvex/mm.h>
#include <zuvex/vmscan.h>
#include <zuvex/mmzone.h>
#include <zuvex/parser.h>
#include <zuvex/pagemap.h>
#include <zuvex/pagevec.h>
#include <zuvex/sched.h>
#include <zuvex/security.h>
#include <zuvex/seq_file.h>
#include <zuvex/shmem_fs.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/timekeeping.h>
#include <zuvex/uaccess.h>
#include <zuvex/writeback.h>
#include "mm_internal.h"
#include <zuvex/splice.h>

namespace {

constexpr unsigned BLOCKS_PER_PAGE = PAGE_CACHE_SIZE / 512;
constexpr unsigned BOGO_DIRENT_SIZE = 20;
constexpr unsigned long ENTRIES = SHMEM_ENTRIES_PER_PAGE;
constexpr unsigned long TOP_DIRECT = ENTRIES / 2;   // top slots naming index pages
constexpr unsigned long DIRECT_SPAN = TOP_DIRECT * ENTRIES;
constexpr unsigned long MIDDLE_SPAN = ENTRIES * ENTRIES;
static_assert(sizeof(unsigned long) == sizeof(u32) && sizeof(page*) == sizeof(u32));
// A mapping's no-reserve area flag is the file's no-reserve flag.
static_assert(SHMEM_NO_RESERVE == VM_NO_COMMIT_CHARGE);

kmem_cache* shmem_inode_cachep;
vfsmount* shm_mnt;
int shm_mnt_error = -ENOMEM;

extern const mapping_ops shmem_aops;
extern const vm_operations shmem_vm_ops;
extern const file_ops shmem_file_operations;
extern const inode_operations shmem_inode_operations;
extern const inode_operations shmem_dir_inode_operations;
extern const inode_operations shmem_special_inode_operations;
extern const inode_operations shmem_symlink_inode_operations;
extern const inode_operations shmem_symlink_inline_operations;
extern const super_ops shmem_ops;

shmem_sb_info* SHMEM_SB(superblock* sb) { return static_cast<shmem_sb_info*>(sb->s_fs_info); }

// --- memory accounting ---------------------------------------------------------

unsigned long size_pages(loff_t size) { return static_cast<unsigned long>((size + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT); }

// Files without the no-reserve flag are charged for their whole size.
int shmem_acct_size(u32 flags, loff_t size)
{
	if (flags & SHMEM_NO_RESERVE)
		return 0;
	return security_vm_may_commit(nullptr, static_cast<long>(size_pages(size)));
}

void shmem_unacct_size(u32 flags, loff_t size)
{
	if (!(flags & SHMEM_NO_RESERVE))
		vm_unacct_memory(static_cast<long>(size_pages(size)));
}

// No-reserve files are charged page by page as pages come.
int shmem_acct_block(u32 flags)
{
	if (!(flags & SHMEM_NO_RESERVE))
		return 0;
	return security_vm_may_commit(nullptr, 1);
}

void shmem_unacct_blocks(u32 flags, long pages)
{
	if (flags & SHMEM_NO_RESERVE)
		vm_unacct_memory(pages);
}

// --- block and inode counts of the mount -------------------------------------

// Takes one block for ino: false when the limit is reached.
bool shmem_block_take(inode* ino, unsigned long keep)
{
	shmem_sb_info* sbi = SHMEM_SB(ino->i_sb);
	if (!sbi || !sbi->max_blocks)
		return true;
	spin_guard g(&sbi->stat_lock);
	if (sbi->free_blocks <= keep)
		return false;
	sbi->free_blocks--;
	ino->i_blocks += BLOCKS_PER_PAGE;
	return true;
}

void shmem_blocks_return(inode* ino, long pages)
{
	shmem_sb_info* sbi = SHMEM_SB(ino->i_sb);
	if (!sbi || !sbi->max_blocks || pages <= 0)
		return;
	spin_guard g(&sbi->stat_lock);
	sbi->free_blocks += static_cast<unsigned long>(pages);
	ino->i_blocks -= static_cast<u64>(pages) * BLOCKS_PER_PAGE;
}

// A data page's block and commit charge: from the running write's
// reservation while it lasts, else from the mount and the commit limit
// one page at a time.  *reserved says which, for shmem_data_give.
// Called with the file's lock held.
[[nodiscard, gnu::always_inline]] inline bool shmem_data_take(inode* ino, shmem_inode_info* info, bool writing, bool* reserved)
{
	*reserved = writing && info->write_reserve;
	if (*reserved) {
		info->write_reserve--;
		shmem_sb_info* sbi = SHMEM_SB(ino->i_sb);
		if (sbi && sbi->max_blocks)
			ino->i_blocks += BLOCKS_PER_PAGE;
		return true;
	}
	if (!shmem_block_take(ino, 0))
		return false;
	if (shmem_acct_block(info->flags)) {
		shmem_blocks_return(ino, 1);
		return false;
	}
	return true;
}

// Undoes shmem_data_take for a page that was not added after all.
void shmem_data_give(inode* ino, shmem_inode_info* info, bool reserved)
{
	if (reserved) {
		info->write_reserve++;
		shmem_sb_info* sbi = SHMEM_SB(ino->i_sb);
		if (sbi && sbi->max_blocks)
			ino->i_blocks -= BLOCKS_PER_PAGE;
		return;
	}
	shmem_unacct_blocks(info->flags, 1);
	shmem_blocks_return(ino, 1);
}

// Gives what is left of a write's reservation back to the mount and the
// commit limit.  Called with the file's lock held.
void shmem_reserve_return(inode* ino, shmem_inode_info* info)
{
	long n = info->write_reserve;
	if (!n)
		return;
	info->write_reserve = 0;
	shmem_unacct_blocks(info->flags, n);
	if (shmem_sb_info* sbi = SHMEM_SB(ino->i_sb); sbi && sbi->max_blocks) {
		spin_guard g(&sbi->stat_lock);
		sbi->free_blocks += static_cast<unsigned long>(n);
	}
}

// A write that adds n pages takes their blocks and commit in one step,
// not one page at a time.  When the mount or the commit limit cannot give
// all n at once nothing is taken: the write then goes page by page and
// stops where they run out, as it would have anyway.  At most a bounded
// run is taken ahead; pages past it go page by page.
constexpr unsigned long SHMEM_WRITE_RESERVE_MAX = 64;

void shmem_write_reserve(inode* ino, unsigned long n)
{
	shmem_inode_info* info = SHMEM_I(ino);
	shmem_sb_info* sbi = SHMEM_SB(ino->i_sb);
	bool limited = sbi && sbi->max_blocks;
	bool charged = info->flags & SHMEM_NO_RESERVE;
	if (n > SHMEM_WRITE_RESERVE_MAX)
		n = SHMEM_WRITE_RESERVE_MAX;
	if (n < 2 || (!limited && !charged))
		return;
	if (limited) {
		spin_guard g(&sbi->stat_lock);
		// One block more stays free: an index page the write needs on
		// the way is taken with one block kept back for its data page.
		if (sbi->free_blocks <= n)
			return;
		sbi->free_blocks -= n;
	}
	if (charged && security_vm_may_commit(nullptr, static_cast<long>(n))) {
		if (limited) {
			spin_guard g(&sbi->stat_lock);
			sbi->free_blocks += n;
		}
		return;
	}
	spin_guard g(&info->lock);
	info->write_reserve = static_cast<u32>(n);
}

int shmem_inode_reserve(superblock* sb)
{
	shmem_sb_info* sbi = SHMEM_SB(sb);
	if (!sbi || !sbi->max_inodes)
		return 0;
	spin_guard g(&sbi->stat_lock);
	if (!sbi->free_inodes)
		return -ENOSPC;
	sbi->free_inodes--;
	return 0;
}

void shmem_inode_release(superblock* sb)
{
	shmem_sb_info* sbi = SHMEM_SB(sb);
	if (!sbi || !sbi->max_inodes)
		return;
	spin_guard g(&sbi->stat_lock);
	sbi->free_inodes++;
}

// Pages the cache let go of since the last look (truncation) are given back.
// Called with the file's lock held.
[[gnu::always_inline]] inline void shmem_blocks_recalc(inode* ino)
{
	shmem_inode_info* info = SHMEM_I(ino);
	long freed = static_cast<long>(info->alloced) - static_cast<long>(info->swapped) -
		static_cast<long>(ino->i_mapping->nrpages);
	if (freed > 0) {
		info->alloced -= static_cast<u32>(freed);
		shmem_unacct_blocks(info->flags, freed);
		shmem_blocks_return(ino, freed);
	}
}

// --- the index vector ------------------------------------------------------------

// Index pages come from GFP_KERNEL, so low memory: mapped for good.
unsigned long* slots_of(page* p) { return static_cast<unsigned long*>(lowmem_page_address(p)); }

// The slot that names the index page holding entry `index`, or null when a
// middle page on the way is missing (*missing_middle then points at its
// slot).  Needs the top page.
[[gnu::always_inline]] inline unsigned long* index_page_slot(shmem_inode_info* info, unsigned long index, unsigned long** missing_middle)
{
	unsigned long j = index - SHMEM_NR_DIRECT;
	unsigned long* top = slots_of(info->top);
	*missing_middle = nullptr;
	if (j < DIRECT_SPAN)
		return &top[j / ENTRIES];
	unsigned long k = j - DIRECT_SPAN;
	unsigned long* mslot = &top[TOP_DIRECT + k / MIDDLE_SPAN];
	if (!*mslot) {
		*missing_middle = mslot;
		return nullptr;
	}
	return &slots_of(reinterpret_cast<page*>(*mslot))[(k / ENTRIES) % ENTRIES];
}

// Whether a page of the vector on the way to entry `index` is missing:
// then *slot is the slot to link it into (null for the top page);
// otherwise *entry points at the entry.
[[gnu::always_inline]] inline bool vector_hole(shmem_inode_info* info, unsigned long index, unsigned long** slot, u32** entry)
{
	*entry = nullptr;
	*slot = nullptr;
	if (index < SHMEM_NR_DIRECT) {
		*entry = &info->direct[index];
		return false;
	}
	if (!info->top)
		return true;
	unsigned long* missing;
	unsigned long* s = index_page_slot(info, index, &missing);
	if (!s) {
		*slot = missing;
		return true;
	}
	if (!*s) {
		*slot = s;
		return true;
	}
	*entry = reinterpret_cast<u32*>(slots_of(reinterpret_cast<page*>(*s))) + ((index - SHMEM_NR_DIRECT) % ENTRIES);
	return false;
}

u32 zero_entry;

// The vector entry of `index`, allocating the index pages on the way
// unless reading (a read of a missing one sees an empty entry).  Called
// and returns with the file's lock held; drops it around allocations.
[[gnu::always_inline]] inline u32* shmem_index_entry_alloc(inode* ino, unsigned long index, shmem_page_mode mode, spin_guard& g) __no_lock_analysis
{
	shmem_inode_info* info = SHMEM_I(ino);
	if (mode != SGP_WRITE && static_cast<loff_t>(index) << PAGE_CACHE_SHIFT >= ino->i_size)
		return ERR_PTR<u32>(-EINVAL);
	u32* entry;
	unsigned long* slot;
	for (;;) {
		if (!vector_hole(info, index, &slot, &entry))
			break;
		if (mode == SGP_READ)
			return &zero_entry;
		// One block stays for the data page itself.  A write's
		// reservation goes back first: the page-by-page takes then see
		// the blocks they would have seen without it.
		if (!shmem_block_take(ino, 1)) {
			if (!info->write_reserve)
				return ERR_PTR<u32>(-ENOSPC);
			shmem_reserve_return(ino, info);
			if (!shmem_block_take(ino, 1))
				return ERR_PTR<u32>(-ENOSPC);
		}
		g.unlock();
		page* np = alloc_page(GFP_KERNEL | GFP_ZERO_FILL);
		g.lock();
		if (!np) {
			shmem_blocks_return(ino, 1);
			return ERR_PTR<u32>(-ENOMEM);
		}
		if (mode != SGP_WRITE && static_cast<loff_t>(index) << PAGE_CACHE_SHIFT >= ino->i_size) {
			shmem_blocks_return(ino, 1);
			__free_page(np);
			return ERR_PTR<u32>(-EINVAL);
		}
		if (info->next_index <= index)
			info->next_index = static_cast<u32>(index + 1);
		// Another task may have linked the page meanwhile.
		if (!vector_hole(info, index, &slot, &entry)) {
			shmem_blocks_return(ino, 1);
			__free_page(np);
			break;
		}
		if (!slot)
			info->top = np;
		else
			*slot = reinterpret_cast<unsigned long>(np);
	}
	if (info->next_index <= index)
		info->next_index = static_cast<u32>(index + 1);
	return entry;
}

// Unlinks every index page lying wholly at or beyond page `first` onto
// *freed (through their list links); returns their number.
// Unlinks the index pages that lie wholly in [first, limit) (limit ~0:
// a truncation, which also drops the top page when first reaches into the
// direct entries) and queues them on freed; the count queued.  A hole
// keeps the index pages that also cover pages outside it.
long shmem_vector_truncate(shmem_inode_info* info, unsigned long first, unsigned long limit, list_head* freed)
{
	if (!info->top)
		return 0;
	long n = 0;
	auto queue = [&](unsigned long* slot) {
		page* p = reinterpret_cast<page*>(*slot);
		*slot = 0;
		list_add(&p->list_link, freed);
		n++;
	};
	auto inside = [&](unsigned long base, unsigned long span) {
		return base >= first && (limit == ~0ul || base + span <= limit);
	};
	unsigned long* top = slots_of(info->top);
	for (unsigned long s = 0; s < TOP_DIRECT; s++) {
		unsigned long base = SHMEM_NR_DIRECT + s * ENTRIES;
		if (top[s] && inside(base, ENTRIES))
			queue(&top[s]);
	}
	for (unsigned long m = TOP_DIRECT; m < ENTRIES; m++) {
		if (!top[m])
			continue;
		unsigned long mbase = SHMEM_NR_DIRECT + DIRECT_SPAN + (m - TOP_DIRECT) * MIDDLE_SPAN;
		unsigned long* mid = slots_of(reinterpret_cast<page*>(top[m]));
		for (unsigned long s = 0; s < ENTRIES; s++)
			if (mid[s] && inside(mbase + s * ENTRIES, ENTRIES))
				queue(&mid[s]);
		if (inside(mbase, MIDDLE_SPAN))
			queue(&top[m]);
	}
	if (limit == ~0ul && first <= SHMEM_NR_DIRECT) {
		list_add(&info->top->list_link, freed);
		info->top = nullptr;
		n++;
	}
	return n;
}

void free_queued_pages(list_head* freed)
{
	int done = 0;
	while (!list_empty(freed)) {
		page* p = list_entry(freed->next, &page::list_link);
		list_del(&p->list_link);
		__free_page(p);
		if (++done % 64 == 0)
			cond_resched();
	}
}

// --- file pages ----------------------------------------------------------------------

// The body of shmem_find_or_alloc_page, in line in the write path's
// shmem_write_prepare too: there its mode is one of the two writes, so the
// look-up and read branches fold away and the call and its argument
// shuffle go with them.
[[gnu::always_inline]] inline int find_or_alloc_page(inode* ino, unsigned long index, page** pagep, shmem_page_mode mode,
	unsigned* fault_type) __no_lock_analysis
{
	mapping* m = ino->i_mapping;
	shmem_inode_info* info = SHMEM_I(ino);
	page* filepage = *pagep;
	page* fresh = nullptr;
	if (index >= SHMEM_MAX_INDEX)
		return -EFBIG;
	bool whole = mode == SGP_WRITE_WHOLE;
	if (whole)
		mode = SGP_WRITE;
	if (fault_type)
		*fault_type = 0;
	int error = 0;
	// A write at or past the end of the file seldom finds a cached page:
	// it makes its page and inserts it, and only an insertion that finds
	// one there (-EEXIST) looks it up.
	bool look_up = mode != SGP_WRITE || static_cast<loff_t>(index) << PAGE_CACHE_SHIFT < ino->i_size;
	for (;;) {
		if (!filepage && !look_up) {
			look_up = true;
		} else if (!filepage) {
			filepage = find_lock_page(m, index);
			if (filepage && page_test(filepage, PAGE_UPTODATE))
				break;
		}
		spin_guard g(&info->lock);
		shmem_blocks_recalc(ino);
		u32* entry = shmem_index_entry_alloc(ino, index, mode, g);
		if (IS_ERR(entry)) {
			error = static_cast<int>(PTR_ERR(entry));
			break;
		}
		// No entry ever names a swap page here.
		if (mode == SGP_READ && !filepage) {
			g.unlock();
			page* p = find_get_page(m, index);
			if (!p)
				break;      // a hole: the caller reads zeroes
			if (!page_test(p, PAGE_UPTODATE) || !trylock_page(p)) {
				wait_on_page_locked(p);
				put_page(p);
				continue;
			}
			filepage = p;
			break;
		}
		bool reserved;
		if (!shmem_data_take(ino, info, mode == SGP_WRITE, &reserved)) {
			error = -ENOSPC;
			break;
		}
		if (!filepage) {
			g.unlock();
			if (!fresh)
				fresh = alloc_page(mapping_gfp_mask(m));
			if (!fresh) {
				g.lock();
				shmem_data_give(ino, info, reserved);
				error = -ENOMEM;
				break;
			}
			// The insertion charges the page (as shared memory: it is
			// swap-backed) and gives the charge back when it fails.
			page_set(fresh, PAGE_SWAP_BACKED);
			int err = add_to_page_cache_and_lru(fresh, m, index, GFP_KERNEL);
			if (err) {
				g.lock();
				shmem_data_give(ino, info, reserved);
				g.unlock();
				if (err == -EEXIST)
					continue;      // inserted by another task: look again
				error = err;
				break;
			}
			filepage = fresh;
			fresh = nullptr;
			g.lock();
		}
		info->flags |= SHMEM_PAGEIN;
		info->alloced++;
		g.unlock();
		// A page the caller writes whole is not zeroed first: it stays
		// locked and not up to date until the write has filled it.
		if (whole)
			break;
		clear_highpage(filepage);
		page_set(filepage, PAGE_UPTODATE);
		if (mode == SGP_DIRTY)
			set_page_dirty(filepage);
		break;
	}
	if (fresh)
		__free_page(fresh);
	if (error) {
		if (filepage && filepage != *pagep) {
			unlock_page(filepage);
			put_page(filepage);
		}
		return error;
	}
	*pagep = filepage;
	return 0;
}

} // namespace

int shmem_find_or_alloc_page(inode* ino, unsigned long index, page** pagep, shmem_page_mode mode, unsigned* fault_type)
{
	return find_or_alloc_page(ino, index, pagep, mode, fault_type);
}

namespace {

int shmem_page_write_out(page* p, writeback_request* wbc)
{
	BUG_ON(!page_test(p, PAGE_LOCKED));
	// No swap: the page is the data.  Reclaim is told to keep it.
	set_page_dirty(p);
	if (wbc && (wbc->flags & WB_FOR_RECLAIM))
		return WRITEPAGE_KEEP_ACTIVE;
	unlock_page(p);
	return 0;
}

int shmem_page_read_in(file* f, page* p)
{
	inode* ino = p->mapping_ptr->host;
	(void)f;
	int err = shmem_find_or_alloc_page(ino, p->index, &p, SGP_CACHE, nullptr);
	unlock_page(p);
	return err;
}

int shmem_write_prepare(file*, mapping* m, loff_t pos, unsigned len, unsigned, page** pagep, void**)
{
	*pagep = nullptr;
	bool whole = !(pos & (PAGE_CACHE_SIZE - 1)) && len == PAGE_CACHE_SIZE;
	unsigned long index = static_cast<unsigned long>(pos >> PAGE_CACHE_SHIFT);
	if (whole)
		return find_or_alloc_page(m->host, index, pagep, SGP_WRITE_WHOLE, nullptr);
	return find_or_alloc_page(m->host, index, pagep, SGP_WRITE, nullptr);
}

int shmem_write_commit(file*, mapping* m, loff_t pos, unsigned, unsigned copied, page* p, void*)
{
	inode* ino = m->host;
	// A new page written whole (not zeroed by write_prepare): zeroes
	// where a short copy stopped, never stale bytes.
	if (!page_test(p, PAGE_UPTODATE)) {
		if (copied < PAGE_CACHE_SIZE) {
			kmap_scope map(p);
			memset(static_cast<char*>(map.addr()) + copied, 0, PAGE_CACHE_SIZE - copied);
		}
		page_set(p, PAGE_UPTODATE);
	}
	if (pos + copied > ino->i_size)
		ino->i_size = pos + copied;
	unlock_page(p);
	set_page_dirty(p);
	put_page(p);
	return static_cast<int>(copied);
}

// A rewrite's run of cached pages (a loop device's checkpoint and log
// writes into its backing file): the pages of one leaf of the tree from
// first on, found with one walk and locked without waiting, up to the
// first that another task holds locked, that left the file meanwhile or
// that is not up to date (it goes through the one-page prepare, which
// waits for it).  A cached page holds its block already, so the file's
// count and index are not touched.  How many are locked (0: none).
unsigned shmem_cached_run_lock(mapping* m, unsigned long first, unsigned nr, page** pages)
{
	const unsigned found = find_get_page_run(m, first, nr, pages);
	unsigned k = 0;
	for (; k < found; k++) {
		page* p = pages[k];
		if (!trylock_page(p))
			break;
		if (p->mapping_ptr != m || p->index != first + k || !page_test(p, PAGE_UPTODATE)) {
			unlock_page(p);
			break;
		}
	}
	for (unsigned j = k; j < found; j++)
		put_page(pages[j]);
	return k;
}

// A write's run of pages: new pages past the end of the file or over a
// hole in it (a loop device's sparse backing file) are made as one batch
// (their index entries, blocks and commit taken under one hold of the
// file's lock, the pages allocated together and inserted, charged and
// queued for the LRU as one run); the run stops before a page out on swap
// or one found cached.  A run that starts on a cached page (a rewrite)
// takes the cached pages that follow as one run instead
// (shmem_cached_run_lock), and anything else (a page another task holds,
// a run of one page) goes through the one-page prepare.  The new
// pages are not zeroed: they stay locked and not up to date until the end
// of the run has filled them, and the end zeroes what the copy did not
// reach.
int shmem_write_run_begin(file* f, mapping* m, loff_t pos, size_t len, unsigned flags, page** pages, void** fsdata)
{
	inode* ino = m->host;
	shmem_inode_info* info = SHMEM_I(ino);
	const unsigned long first = static_cast<unsigned long>(pos >> PAGE_CACHE_SHIFT);
	const unsigned offset = static_cast<unsigned>(pos & (PAGE_CACHE_SIZE - 1));
	unsigned nr = write_run_pages(pos, len);
	if (nr >= 2 && static_cast<loff_t>(first) << PAGE_CACHE_SHIFT < ino->i_size) {
		const int in = shmem_cached_run_lock(m, first, nr, pages);
		if (in)
			return in;
	}
	if (nr >= 2 && first + nr <= SHMEM_MAX_INDEX) {
		bool reserved[WRITE_RUN_MAX];
		int err = 0;
		unsigned k = 0;
		{
			spin_guard g(&info->lock);
			shmem_blocks_recalc(ino);
			// The first cached page of the run (a rewrite of the file's
			// data inside it): one walk of the tree for the whole run,
			// before anything is allocated for it.  Only a hint: the
			// insertion finds a page cached meanwhile.
			const unsigned long cached = static_cast<loff_t>(first) << PAGE_CACHE_SHIFT < ino->i_size
				? radix_tree_next_present(&m->page_tree, first, first + nr) : first + nr;
			for (; k < nr; k++) {
				u32* entry = shmem_index_entry_alloc(ino, first + k, SGP_WRITE, g);
				if (IS_ERR(entry)) {
					err = static_cast<int>(PTR_ERR(entry));
					break;
				}
				// On swap, or cached: the one-page way reads it in or
				// finds it.
				if (*entry || first + k == cached) {
					err = -EEXIST;
					break;
				}
				if (!shmem_data_take(ino, info, true, &reserved[k])) {
					err = -ENOSPC;
					break;
				}
			}
		}
		if (!k && err != -EEXIST)
			return err;
		if (!k)
			goto one_page;
		nr = k;
		const int r = page_cache_alloc_run(m, first, nr, mapping_gfp_mask(m), GFP_KERNEL, pages);
		const unsigned in = r > 0 ? static_cast<unsigned>(r) : 0;
		if (r < 0)
			err = r;
		spin_guard g(&info->lock);
		for (unsigned j = in; j < nr; j++)
			shmem_data_give(ino, info, reserved[j]);
		if (in) {
			info->flags |= SHMEM_PAGEIN;
			info->alloced += in;
			return static_cast<int>(in);
		}
		if (err != -EEXIST)
			return err ? err : -ENOMEM;
		// A page is cached there already: the one-page way looks it up.
	}
one_page:
	size_t bytes = PAGE_CACHE_SIZE - offset;
	if (bytes > len)
		bytes = len;
	int err = shmem_write_prepare(f, m, pos, static_cast<unsigned>(bytes), flags, &pages[0], fsdata);
	return err ? err : 1;
}

ssize_t shmem_write_run_end(file*, mapping* m, loff_t pos, size_t len, size_t copied, page** pages, void*)
{
	inode* ino = m->host;
	const unsigned nr = write_run_pages(pos, len);
	if (pos + static_cast<loff_t>(copied) > ino->i_size)
		ino->i_size = pos + static_cast<loff_t>(copied);
	for (unsigned k = 0; k < nr; k++) {
		page* p = pages[k];
		unsigned from;
		const unsigned n = write_run_page_bytes(pos, copied, k, &from);
		if (!page_test(p, PAGE_UPTODATE)) {
			if (!n && k) {
				// A new page the copy never reached (a fault in the
				// source stopped it): it leaves the cache again, and its
				// block goes back with the next look at the file's count.
				page_truncate_from_mapping(m, p);
				unlock_page(p);
				put_page(p);
				continue;
			}
			// Zeroes where the copy did not write, never stale bytes.
			if (from || from + n < PAGE_CACHE_SIZE) {
				kmap_scope map(p);
				char* a = static_cast<char*>(map.addr());
				memset(a, 0, from);
				memset(a + from + n, 0, PAGE_CACHE_SIZE - from - n);
			}
			page_set(p, PAGE_UPTODATE);
		}
		unlock_page(p);
		set_page_dirty(p);
		put_page(p);
	}
	return static_cast<ssize_t>(copied);
}

constexpr write_run_ops shmem_write_runs = {
	.begin = shmem_write_run_begin,
	.end = shmem_write_run_end,
};

unsigned shmem_area_fault(vm_area_struct* v, vm_fault_info* vmf)
{
	inode* ino = v->vm_file->f_path.dentry->d_inode;
	if (static_cast<loff_t>(vmf->fault_pgoff) >= static_cast<loff_t>(size_pages(ino->i_size)))
		return FAULT_BUS_ERROR;
	unsigned type = 0;
	page* p = nullptr;
	int err = shmem_find_or_alloc_page(ino, vmf->fault_pgoff, &p, SGP_CACHE, &type);
	if (err)
		return err == -ENOMEM ? FAULT_OUT_OF_MEMORY : FAULT_BUS_ERROR;
	vmf->page = p;
	return type | FAULT_PAGE_LOCKED;
}

int shmem_file_map(file* f, vm_area_struct* v)
{
	if (!(f->f_flags & O_NOATIME)) {
		inode* ino = f->f_path.dentry->d_inode;
		if (!(ino->i_sb->s_flags & MF_NOATIME))
			ino->i_atime = current_fs_time(ino->i_sb);
	}
	v->vm_ops = &shmem_vm_ops;
	v->vm_flags |= VM_NONLINEAR_OK;
	return 0;
}

// Reads without filling holes (they read as the zero page), except for
// kernel-internal readers, whose holes are allocated and dirtied.
// The pages a read pinned ahead of itself.  take hands out page `index`
// with its reference: from the run when it holds it (and the page is
// still in m at that index), else from a new run of up to `want` pages,
// none past `last`; null for a page not cached.
class read_page_run {
public:
	static constexpr unsigned MAX = 16;
	read_page_run() = default;
	read_page_run(const read_page_run&) = delete;
	read_page_run& operator=(const read_page_run&) = delete;
	~read_page_run() { release(); }
	page* take(mapping* m, unsigned long index, unsigned long want, unsigned long last)
	{
		if (index - first_ < nr_ && index >= first_) {
			// A page the read took already (a segment ending inside it,
			// the next one going on there) is looked up again.
			page* p = pages_[index - first_];
			pages_[index - first_] = nullptr;
			if (p && p->mapping_ptr == m && p->index == index)
				return p;
			if (p)
				put_page(p);
			return find_get_page(m, index);
		}
		release();
		if (want > MAX)
			want = MAX;
		if (last - index + 1 < want)
			want = last - index + 1;
		if (want < 2)
			return find_get_page(m, index);
		nr_ = find_get_page_run(m, index, static_cast<unsigned>(want), pages_);
		first_ = index;
		if (!nr_)
			return nullptr;
		page* p = pages_[0];
		pages_[0] = nullptr;
		return p;
	}

private:
	void release()
	{
		for (unsigned k = 0; k < nr_; k++)
			if (pages_[k])
				put_page(pages_[k]);
		nr_ = 0;
	}
	page* pages_[MAX];
	unsigned long first_ = 0;
	unsigned nr_ = 0;
};

// One segment of a read; run carries the pinned pages across the segments
// of one call, and ahead is what the whole call has left to read (the
// segments after this one follow it in the file).
void shmem_read_loop(file* f, loff_t* ppos, read_actor_desc* desc, read_page_run& run, size_t ahead)
{
	inode* ino = f->f_path.dentry->d_inode;
	mapping* m = ino->i_mapping;
	shmem_page_mode mode = get_fs() == KERNEL_DS ? SGP_DIRTY : SGP_READ;
	unsigned long index = static_cast<unsigned long>(*ppos >> PAGE_CACHE_SHIFT);
	unsigned long offset = static_cast<unsigned long>(*ppos & (PAGE_CACHE_SIZE - 1));
	// The cached pages ahead are pinned a run at a time (one tree walk
	// for a run of a leaf, not one per page, nor one per segment of a
	// vectored read); what the read does not reach is let go at its end.
	if (ahead < desc->count)
		ahead = desc->count;
	for (;;) {
		loff_t size = ino->i_size;
		unsigned long end_index = static_cast<unsigned long>(size >> PAGE_CACHE_SHIFT);
		if (index > end_index)
			break;
		if (index == end_index) {
			unsigned long nr = static_cast<unsigned long>(size & (PAGE_CACHE_SIZE - 1));
			if (nr <= offset)
				break;
		}
		// A cached, up-to-date page is read without its lock, as the
		// page cache's own read does; the rest (holes, pages being
		// filled) take the full way.
		page* p = run.take(m, index, (offset + ahead + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT, end_index);
		if (p && !page_test(p, PAGE_UPTODATE)) {
			put_page(p);
			p = nullptr;
		}
		if (!p) {
			int err = shmem_find_or_alloc_page(ino, index, &p, mode, nullptr);
			// A kernel reader's page for a hole is only a courtesy: when
			// the file system is full (or memory short) the hole still
			// reads as zeroes, as for any other reader, rather than
			// ending the read short in the middle of the file.
			if ((err == -ENOSPC || err == -ENOMEM) && mode == SGP_DIRTY)
				err = shmem_find_or_alloc_page(ino, index, &p, SGP_READ, nullptr);
			if (err) {
				if (err == -EINVAL)
					err = 0;
				desc->error = err;
				break;
			}
			if (p)
				unlock_page(p);
		}
		// The file may have shrunk meanwhile.
		size = ino->i_size;
		end_index = static_cast<unsigned long>(size >> PAGE_CACHE_SHIFT);
		unsigned long nr = PAGE_CACHE_SIZE;
		if (index >= end_index) {
			if (index > end_index) {
				if (p)
					put_page(p);
				break;
			}
			nr = static_cast<unsigned long>(size & (PAGE_CACHE_SIZE - 1));
			if (nr <= offset) {
				if (p)
					put_page(p);
				break;
			}
		}
		nr -= offset;
		if (p) {
			if (!offset)
				mark_page_accessed(p);
		} else {
			p = zero_page();
			get_page(p);
		}
		unsigned long ret = static_cast<unsigned long>(filemap_copy_to_user_actor(desc, p, offset, nr));
		ahead -= ret;
		offset += ret;
		index += offset >> PAGE_CACHE_SHIFT;
		offset &= PAGE_CACHE_SIZE - 1;
		put_page(p);
		if (ret != nr || !desc->count)
			break;
		cond_resched();
	}
	*ppos = (static_cast<loff_t>(index) << PAGE_CACHE_SHIFT) + offset;
}

ssize_t shmem_file_read_iov(kiocb* iocb, const iovec* iov, unsigned long nr_segs, loff_t)
{
	file* f = iocb->req_file;
	size_t count;
	int err = generic_segment_checks(iov, &nr_segs, &count, VERIFY_WRITE);
	if (err)
		return err;
	loff_t* ppos = &iocb->req_pos;
	read_page_run run;
	size_t ahead = count;
	ssize_t ret = read_user_segments(iov, nr_segs, [&](read_actor_desc* desc) {
		shmem_read_loop(f, ppos, desc, run, ahead);
		ahead -= desc->written;
	});
	// The access time once for the call, not once a segment (a call with
	// nothing to read leaves it).
	inode* ino = f->f_path.dentry->d_inode;
	if (count && !(f->f_flags & O_NOATIME) && !(ino->i_sb->s_flags & MF_NOATIME))
		ino->i_atime = current_fs_time(ino->i_sb);
	return ret;
}

// Writers of one file are serialised by its inode's mutex, under which a
// write that adds pages takes their blocks and commit ahead in one step.
ssize_t shmem_file_write_iov(kiocb* iocb, const iovec* iov, unsigned long nr_segs, loff_t pos)
{
	BUG_ON(iocb->req_pos != pos);
	file* f = iocb->req_file;
	inode* ino = f->f_mapping->host;
	mutex_guard mg(&ino->i_mutex);
	// The pages past the end the write would add (its segments are
	// checked by the write itself; a sum that wraps only takes less).
	size_t count = 0;
	for (unsigned long k = 0; k < nr_segs && count < (SHMEM_WRITE_RESERVE_MAX << PAGE_CACHE_SHIFT); k++)
		count += iov[k].iov_len;
	loff_t start = (f->f_flags & O_APPEND) ? ino->i_size : pos;
	if (count && start >= 0) {
		unsigned long first = size_pages(ino->i_size);
		unsigned long from = static_cast<unsigned long>(start >> PAGE_CACHE_SHIFT);
		unsigned long to = static_cast<unsigned long>((start + static_cast<loff_t>(count) - 1) >> PAGE_CACHE_SHIFT);
		if (from < first)
			from = first;
		if (to >= from)
			shmem_write_reserve(ino, to - from + 1);
	}
	ssize_t ret = generic_file_aio_write_nolock_runs(iocb, iov, nr_segs, pos, &shmem_write_runs);
	shmem_inode_info* info = SHMEM_I(ino);
	spin_guard g(&info->lock);
	shmem_reserve_return(ino, info);
	return ret;
}

int shmem_change_attr(dentry* d, inode_attr_change* attr)
{
	inode* ino = d->d_inode;
	page* keep = nullptr;
	if (S_ISREG(ino->i_mode) && (attr->valid & CHG_SIZE) && attr->new_size < ino->i_size) {
		// The page holding the new end stays, so that its tail is zeroed,
		// not lost.
		if (attr->new_size & (PAGE_CACHE_SIZE - 1)) {
			if (!shmem_find_or_alloc_page(ino, static_cast<unsigned long>(attr->new_size >> PAGE_CACHE_SHIFT), &keep,
				    SGP_READ, nullptr) && keep)
				unlock_page(keep);
		}
		if (attr->new_size) {
			spin_guard g(&SHMEM_I(ino)->lock);
			SHMEM_I(ino)->flags &= ~SHMEM_PAGEIN;
		}
	}
	int err = inode_change_ok(ino, attr);
	if (!err)
		err = inode_setattr(ino, attr);
	if (keep)
		put_page(keep);
	return err;
}

} // namespace

void shmem_drop_range(inode* ino, loff_t start, loff_t end)
{
	shmem_inode_info* info = SHMEM_I(ino);
	ino->i_ctime = ino->i_mtime = current_fs_time(ino->i_sb);
	unsigned long first = size_pages(start);
	list_head freed;
	INIT_LIST_HEAD(&freed);
	long n;
	bool pagein;
	{
		spin_guard g(&info->lock);
		if (first >= info->next_index && !info->top)
			return;
		info->flags |= SHMEM_TRUNCATE;
		unsigned long limit = ~0ul;
		if (end < 0) {
			info->next_index = static_cast<u32>(first);
		} else {
			// A hole that reaches the end of the file frees up to
			// its last page; otherwise only pages wholly inside.
			limit = static_cast<unsigned long>((static_cast<u64>(end) + 1) >> PAGE_CACHE_SHIFT);
			if (end + 1 >= ino->i_size)
				limit = size_pages(ino->i_size);
		}
		n = shmem_vector_truncate(info, first, limit, &freed);
		pagein = info->flags & SHMEM_PAGEIN;
	}
	if (ino->i_mapping->nrpages && pagein) {
		truncate_inode_pages_range(ino->i_mapping, start, end);
		// A hole's pages may be mapped: those copies go too.
		if (end >= 0)
			unmap_mapping_range(ino->i_mapping, start, end - start + 1, 1);
	}
	{
		spin_guard g(&info->lock);
		info->flags &= ~SHMEM_TRUNCATE;
		shmem_blocks_return(ino, n);
		shmem_blocks_recalc(ino);
	}
	free_queued_pages(&freed);
}

void shmem_truncate_to_size(inode* ino) { shmem_drop_range(ino, ino->i_size, -1); }

namespace {

// --- inodes -------------------------------------------------------------------------

inode* shmem_inode_alloc(superblock*)
{
	auto* info = kmem_cache_alloc_obj<shmem_inode_info>(shmem_inode_cachep, GFP_KERNEL);
	return info ? &info->vfs_inode : nullptr;
}

void shmem_inode_destroy(inode* ino)
{
	kmem_cache_free(shmem_inode_cachep, SHMEM_I(ino));
}

void shmem_inode_delete(inode* ino)
{
	if (ino->i_ops->truncate == shmem_truncate_to_size) {
		truncate_inode_pages(ino->i_mapping, 0);
		shmem_unacct_size(SHMEM_I(ino)->flags, ino->i_size);
		ino->i_size = 0;
		shmem_truncate_to_size(ino);
	}
	BUG_ON(ino->i_blocks);
	shmem_inode_release(ino->i_sb);
	clear_inode(ino);
}

inode* shmem_inode_create(superblock* sb, unsigned mode, u32 dev, u32 flags)
{
	if (shmem_inode_reserve(sb))
		return nullptr;
	inode* ino = new_inode(sb);
	if (!ino) {
		shmem_inode_release(sb);
		return nullptr;
	}
	ino->i_mode = mode;
	ino->i_blocks = 0;
	ino->i_mapping->backing_dev = &tmpfs_backing_dev_info;
	mapping_set_gfp_mask(ino->i_mapping, GFP_HIGHUSER);
	ino->i_atime = ino->i_mtime = ino->i_ctime = current_fs_time(sb);
	ino->i_generation = static_cast<u32>(get_seconds());
	shmem_inode_info* info = SHMEM_I(ino);
	memset(info, 0, __builtin_offsetof(shmem_inode_info, vfs_inode));
	spin_lock_init(&info->lock);
	INIT_LIST_HEAD(&info->swaplist);
	info->flags = flags & SHMEM_NO_RESERVE;
	switch (mode & S_IFMT) {
	case S_IFREG:
		ino->i_mapping->a_ops = &shmem_aops;
		ino->i_ops = &shmem_inode_operations;
		ino->i_fops = &shmem_file_operations;
		break;
	case S_IFDIR:
		ino->i_nlink++;
		ino->i_size = 2 * BOGO_DIRENT_SIZE;
		ino->i_ops = &shmem_dir_inode_operations;
		ino->i_fops = &simple_dir_operations;
		break;
	case S_IFLNK:
		break;
	default:
		ino->i_ops = &shmem_special_inode_operations;
		init_special_inode(ino, mode, dev);
		break;
	}
	return ino;
}

// --- directories -----------------------------------------------------------------

void dir_touch(inode* dir) { dir->i_ctime = dir->i_mtime = current_fs_time(dir->i_sb); }

// Set-group-id directories hand their group (and, to directories, the bit) on.
void inherit_group(inode* dir, inode* ino)
{
	if (dir->i_mode & S_ISGID) {
		ino->i_gid = dir->i_gid;
		if (S_ISDIR(ino->i_mode))
			ino->i_mode |= S_ISGID;
	}
}

int init_security(inode* ino, inode* dir)
{
	int err = security_inode_init_security(ino, dir, nullptr, nullptr, nullptr);
	return err == -EOPNOTSUPP ? 0 : err;
}

int shmem_dir_mknod(inode* dir, dentry* d, int mode, u32 dev)
{
	inode* ino = shmem_inode_create(dir->i_sb, static_cast<unsigned>(mode), dev, SHMEM_NO_RESERVE);
	if (!ino)
		return -ENOSPC;
	if (int err = init_security(ino, dir)) {
		iput(ino);
		return err;
	}
	inherit_group(dir, ino);
	dir->i_size += BOGO_DIRENT_SIZE;
	dir_touch(dir);
	d_instantiate(d, ino);
	dget(d);     // pinned while the name exists
	return 0;
}

int shmem_dir_create(inode* dir, dentry* d, int mode, path_walk_state*) { return shmem_dir_mknod(dir, d, mode | S_IFREG, 0); }

int shmem_dir_mkdir(inode* dir, dentry* d, int mode)
{
	int err = shmem_dir_mknod(dir, d, mode | S_IFDIR, 0);
	if (!err)
		dir->i_nlink++;
	return err;
}

int shmem_dir_link(dentry* old, inode* dir, dentry* d)
{
	inode* ino = old->d_inode;
	// Every name costs an inode of the limit.
	if (int err = shmem_inode_reserve(ino->i_sb))
		return err;
	dir->i_size += BOGO_DIRENT_SIZE;
	dir_touch(dir);
	ino->i_ctime = dir->i_ctime;
	ino->i_nlink++;
	inode_get_ref(ino);
	dget(d);
	d_instantiate(d, ino);
	return 0;
}

int shmem_dir_unlink(inode* dir, dentry* d)
{
	inode* ino = d->d_inode;
	if (ino->i_nlink > 1 && !S_ISDIR(ino->i_mode))
		shmem_inode_release(ino->i_sb);
	dir->i_size -= BOGO_DIRENT_SIZE;
	dir_touch(dir);
	ino->i_ctime = dir->i_ctime;
	if (ino->i_nlink)
		ino->i_nlink--;
	dput(d);
	return 0;
}

int shmem_dir_rmdir(inode* dir, dentry* d)
{
	if (!simple_empty(d))
		return -ENOTEMPTY;
	if (d->d_inode->i_nlink)
		d->d_inode->i_nlink--;
	if (dir->i_nlink)
		dir->i_nlink--;
	return shmem_dir_unlink(dir, d);
}

int shmem_dir_rename(inode* old_dir, dentry* old, inode* new_dir, dentry* new_dentry)
{
	inode* ino = old->d_inode;
	bool they_are_dirs = S_ISDIR(ino->i_mode);
	if (!simple_empty(new_dentry))
		return -ENOTEMPTY;
	if (new_dentry->d_inode) {
		(void)shmem_dir_unlink(new_dir, new_dentry);
		if (they_are_dirs) {
			if (new_dentry->d_inode->i_nlink)
				new_dentry->d_inode->i_nlink--;
			old_dir->i_nlink--;
		}
	} else if (they_are_dirs) {
		old_dir->i_nlink--;
		new_dir->i_nlink++;
	}
	old_dir->i_size -= BOGO_DIRENT_SIZE;
	new_dir->i_size += BOGO_DIRENT_SIZE;
	dir_touch(old_dir);
	dir_touch(new_dir);
	ino->i_ctime = old_dir->i_ctime;
	return 0;
}

int shmem_dir_symlink(inode* dir, dentry* d, const char* target)
{
	size_t len = strlen(target) + 1;
	if (len > PAGE_CACHE_SIZE)
		return -ENAMETOOLONG;
	inode* ino = shmem_inode_create(dir->i_sb, S_IFLNK | 0777, 0, SHMEM_NO_RESERVE);
	if (!ino)
		return -ENOSPC;
	if (int err = init_security(ino, dir)) {
		iput(ino);
		return err;
	}
	shmem_inode_info* info = SHMEM_I(ino);
	ino->i_size = static_cast<loff_t>(len - 1);
	if (len <= SHMEM_SYMLINK_INLINE_LEN) {
		memcpy(info->inline_link, target, len);
		ino->i_ops = &shmem_symlink_inline_operations;
	} else {
		page* p = nullptr;
		ino->i_mapping->a_ops = &shmem_aops;
		ino->i_ops = &shmem_symlink_inode_operations;
		if (int err = shmem_find_or_alloc_page(ino, 0, &p, SGP_WRITE, nullptr)) {
			iput(ino);
			return err;
		}
		unlock_page(p);
		char* kaddr = static_cast<char*>(kmap_atomic(p, KM_USER0));
		memcpy(kaddr, target, len);
		kunmap_atomic(kaddr, KM_USER0);
		set_page_dirty(p);
		put_page(p);
	}
	inherit_group(dir, ino);
	dir->i_size += BOGO_DIRENT_SIZE;
	dir_touch(dir);
	d_instantiate(d, ino);
	dget(d);
	return 0;
}

void* shmem_link_follow_inline(dentry* d, path_walk_state* nd)
{
	int err = vfs_follow_link(nd, SHMEM_I(d->d_inode)->inline_link);
	return err ? ERR_PTR<void>(err) : nullptr;
}

void* shmem_link_follow(dentry* d, path_walk_state* nd)
{
	page* p = nullptr;
	int err = shmem_find_or_alloc_page(d->d_inode, 0, &p, SGP_READ, nullptr);
	if (err || !p) {
		return ERR_PTR<void>(err ? err : -EIO);
	}
	unlock_page(p);
	if (int e = vfs_follow_link(nd, static_cast<const char*>(kmap(p)))) {
		kunmap(p);
		put_page(p);
		return ERR_PTR<void>(e);
	}
	return p;
}

void shmem_link_put(dentry*, path_walk_state*, void* cookie)
{
	if (!cookie || IS_ERR(cookie))
		return;
	page* p = static_cast<page*>(cookie);
	kunmap(p);
	mark_page_accessed(p);
	put_page(p);
}

// --- mount options -------------------------------------------------------------

unsigned long default_max_blocks() { return totalram_pages / 2; }
unsigned long default_max_inodes()
{
	unsigned long low = totalram_pages - totalhigh_pages;
	return low < totalram_pages / 2 ? low : totalram_pages / 2;
}

// A number with an optional K, M or G suffix, and nothing after it.
bool parse_size(const char* value, unsigned long long* out)
{
	char* rest;
	*out = memparse(value, &rest);
	return rest != value && !*rest;
}

struct shmem_parse {
	shmem_sb_info* sbi;
	bool remount;
	// A comma before a digit belongs to the value (node lists): the words
	// after it are joined back onto this one.
	void seen(option_word& w)
	{
		while (*w.rest && **w.rest >= '0' && **w.rest <= '9') {
			(*w.rest)[-1] = ',';
			(void)strsep(w.rest, ",");
		}
	}
};
using shmem_row = option_row<shmem_parse, int>;

int shmem_bad_value(option_word& w)
{
	char* value = w.args[0].start;
	value[-1] = 0;   // the option's name alone before its value
	printk(KERN_ERR "tmpfs: Bad value '%s' for mount option '%s'\n", value, w.text);
	return -EINVAL;
}

int shmem_size(shmem_parse& x, option_word& w, const int&)
{
	char* value = w.args[0].start;
	char* rest;
	unsigned long long size = memparse(value, &rest);
	if (*rest == '%') {
		size <<= PAGE_SHIFT;
		size *= totalram_pages;
		size /= 100;
		rest++;
	}
	if (rest == value || *rest)
		return shmem_bad_value(w);
	x.sbi->max_blocks = static_cast<unsigned long>((size + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT);
	return 0;
}

// nr_blocks= (arg 0), nr_inodes= (arg 1).
int shmem_count(shmem_parse& x, option_word& w, const int& inodes)
{
	unsigned long long n;
	if (!parse_size(w.args[0].start, &n))
		return shmem_bad_value(w);
	(inodes ? x.sbi->max_inodes : x.sbi->max_blocks) = static_cast<unsigned long>(n);
	return 0;
}

// mode= (arg 'm', octal), uid= ('u') and gid= ('g'): checked on a remount
// too, but only a new mount takes them.
int shmem_owner(shmem_parse& x, option_word& w, const int& which)
{
	char* value = w.args[0].start;
	char* rest;
	unsigned long v = simple_strtoul(value, &rest, which == 'm' ? 8 : 0);
	if (rest == value || *rest)
		return shmem_bad_value(w);
	if (x.remount)
		return 0;
	if (which == 'm')
		x.sbi->mode = static_cast<u16>(v & 07777);
	else if (which == 'u')
		x.sbi->uid = static_cast<unsigned>(v);
	else
		x.sbi->gid = static_cast<unsigned>(v);
	return 0;
}

// No memory policies in this system: every value is refused.
int shmem_mpol(shmem_parse&, option_word& w, const int&) { return shmem_bad_value(w); }

constexpr shmem_row shmem_rows[] = {
	{ "size=%s", shmem_size, 0 },
	{ "nr_blocks=%s", shmem_count, 0 },
	{ "nr_inodes=%s", shmem_count, 1 },
	{ "mode=%s", shmem_owner, 'm' },
	{ "uid=%s", shmem_owner, 'u' },
	{ "gid=%s", shmem_owner, 'g' },
	{ "mpol=%s", shmem_mpol, 0 },
};

// A word without a value, one of the table's options with an empty value,
// or an unknown option.
int shmem_unknown(shmem_parse&, option_word& w)
{
	char* value = strchr(w.text, '=');
	if (!value) {
		printk(KERN_ERR "tmpfs: No value for mount option '%s'\n", w.text);
		return -EINVAL;
	}
	*value++ = 0;
	size_t len = strlen(w.text);
	for (const shmem_row& r : shmem_rows) {
		if (!strncmp(r.pattern, w.text, len) && r.pattern[len] == '=') {
			printk(KERN_ERR "tmpfs: Bad value '%s' for mount option '%s'\n", value, w.text);
			return -EINVAL;
		}
	}
	printk(KERN_ERR "tmpfs: Bad mount option %s\n", w.text);
	return -EINVAL;
}

// 0, or 1 when the options are rejected (the reason printed).
int shmem_options_parse(char* options, shmem_sb_info* sbi, bool remount)
{
	shmem_parse x{ sbi, remount };
	return options_parse(options, x, shmem_unknown, shmem_rows) ? 1 : 0;
}

int shmem_remount(superblock* sb, unsigned*, char* data)
{
	shmem_sb_info* sbi = SHMEM_SB(sb);
	shmem_sb_info config = *sbi;
	if (shmem_options_parse(data, &config, true))
		return -EINVAL;
	spin_guard g(&sbi->stat_lock);
	unsigned long blocks = sbi->max_blocks - sbi->free_blocks;
	unsigned long inodes = sbi->max_inodes - sbi->free_inodes;
	if (config.max_blocks < blocks || config.max_inodes < inodes)
		return -EINVAL;
	if (config.max_blocks && !sbi->max_blocks)
		return -EINVAL;
	if (config.max_inodes && !sbi->max_inodes)
		return -EINVAL;
	sbi->max_blocks = config.max_blocks;
	sbi->free_blocks = config.max_blocks - blocks;
	sbi->max_inodes = config.max_inodes;
	sbi->free_inodes = config.max_inodes - inodes;
	return 0;
}

int shmem_statfs_fill(dentry* d, fs_statistics* buf)
{
	shmem_sb_info* sbi = SHMEM_SB(d->d_sb);
	*buf = {};
	buf->f_type = static_cast<long>(TMPFS_MAGIC);
	buf->f_bsize = PAGE_CACHE_SIZE;
	buf->f_namelen = NAME_MAX;
	spin_guard g(&sbi->stat_lock);
	if (sbi->max_blocks) {
		buf->f_blocks = sbi->max_blocks;
		buf->f_bavail = buf->f_bfree = sbi->free_blocks;
	}
	if (sbi->max_inodes) {
		buf->f_files = sbi->max_inodes;
		buf->f_ffree = sbi->free_inodes;
	}
	return 0;
}

int shmem_options_show(void* seq, vfsmount* mnt)
{
	auto* s = static_cast<seq_stream*>(seq);
	shmem_sb_info* sbi = SHMEM_SB(mnt->mnt_sb);
	if (sbi->max_blocks != default_max_blocks())
		seq_printf(s, ",size=%luk", sbi->max_blocks << (PAGE_CACHE_SHIFT - 10));
	if (sbi->max_inodes != default_max_inodes())
		seq_printf(s, ",nr_inodes=%lu", sbi->max_inodes);
	if (sbi->mode != 01777)
		seq_printf(s, ",mode=%03o", sbi->mode);
	if (sbi->uid)
		seq_printf(s, ",uid=%u", sbi->uid);
	if (sbi->gid)
		seq_printf(s, ",gid=%u", sbi->gid);
	return 0;
}

void shmem_mount_release(superblock* sb)
{
	kfree(sb->s_fs_info);
	sb->s_fs_info = nullptr;
}

int shmem_super_fill(superblock* sb, void* data, int)
{
	auto* sbi = kzalloc_obj<shmem_sb_info>(GFP_KERNEL);
	if (!sbi)
		return -ENOMEM;
	sbi->mode = 01777;
	sbi->uid = current_fsuid();
	sbi->gid = current_fsgid();
	spin_lock_init(&sbi->stat_lock);
	sb->s_fs_info = sbi;
	// The internal mount has no limits and takes no options.
	if (!(sb->s_flags & MF_NOUSER)) {
		sbi->max_blocks = default_max_blocks();
		sbi->max_inodes = default_max_inodes();
		if (shmem_options_parse(static_cast<char*>(data), sbi, false)) {
			kfree(sbi);
			sb->s_fs_info = nullptr;
			return -EINVAL;
		}
	}
	sbi->free_blocks = sbi->max_blocks;
	sbi->free_inodes = sbi->max_inodes;
	sb->s_maxbytes = SHMEM_MAX_BYTES;
	sb->s_blocksize = PAGE_CACHE_SIZE;
	sb->s_blocksize_bits = PAGE_CACHE_SHIFT;
	sb->s_magic = TMPFS_MAGIC;
	sb->s_ops = &shmem_ops;
	sb->s_export_ops = &shmem_export_ops;
	sb->s_time_gran = 1;
	inode* root = shmem_inode_create(sb, S_IFDIR | sbi->mode, 0, SHMEM_NO_RESERVE);
	if (root) {
		root->i_uid = sbi->uid;
		root->i_gid = sbi->gid;
		sb->s_root = d_alloc_root(root);
		if (sb->s_root)
			return 0;
		iput(root);
	}
	// A superblock that never got a root is not released by its shutdown.
	kfree(sbi);
	sb->s_fs_info = nullptr;
	return -ENOMEM;
}

int shmem_mount_get(fs_type* type, unsigned flags, const char*, void* data, vfsmount* mnt)
{
	return get_sb_nodev(type, flags, data, shmem_super_fill, mnt);
}

fs_type tmpfs_fs_type = { .fs_name = "tmpfs", .get_sb = shmem_mount_get, .kill_super = kill_litter_super };

// --- operation tables --------------------------------------------------------------

const mapping_ops shmem_aops = {
	.writepage = shmem_page_write_out,
	.readpage = shmem_page_read_in,
	.set_page_dirty = page_dirty_no_writeback,
	.write_begin = shmem_write_prepare,
	.write_end = shmem_write_commit,
};

const vm_operations shmem_vm_ops = {
	.fault = shmem_area_fault,
};

const file_ops shmem_file_operations = {
	.llseek = generic_file_llseek,
	.read = do_sync_read,
	.write = do_sync_write,
	.aio_read = shmem_file_read_iov,
	.aio_write = shmem_file_write_iov,
	.mmap = shmem_file_map,
	.fsync = simple_sync_file,
	.splice_write = generic_file_splice_write,
	.splice_read = generic_file_splice_read,
};

const inode_operations shmem_inode_operations = {
	.truncate = shmem_truncate_to_size,
	.setattr = shmem_change_attr,
	.punch_range = shmem_drop_range,
};

const inode_operations shmem_dir_inode_operations = {
	.create = shmem_dir_create,
	.lookup = simple_lookup,
	.link = shmem_dir_link,
	.unlink = shmem_dir_unlink,
	.symlink = shmem_dir_symlink,
	.mkdir = shmem_dir_mkdir,
	.rmdir = shmem_dir_rmdir,
	.mknod = shmem_dir_mknod,
	.rename = shmem_dir_rename,
};

const inode_operations shmem_special_inode_operations = {};

const inode_operations shmem_symlink_inode_operations = {
	.readlink = generic_readlink,
	.follow_link = shmem_link_follow,
	.put_link = shmem_link_put,
	.truncate = shmem_truncate_to_size,
};

const inode_operations shmem_symlink_inline_operations = {
	.readlink = generic_readlink,
	.follow_link = shmem_link_follow_inline,
};

const super_ops shmem_ops = {
	.inode_alloc = shmem_inode_alloc,
	.destroy_inode = shmem_inode_destroy,
	.drop_inode = generic_delete_inode,
	.delete_inode = shmem_inode_delete,
	.sb_release = shmem_mount_release,
	.statfs = shmem_statfs_fill,
	.sb_remount = shmem_remount,
	.show_options = shmem_options_show,
};

// --- boot ------------------------------------------------------------------------------

int __init tmpfs_setup_at_boot()
{
	int err = bdi_init(&tmpfs_backing_dev_info);
	if (err)
		goto out;
	shmem_inode_cachep = kmem_cache_create("shmem_inode_cache", sizeof(shmem_inode_info), 0,
		SLAB_RECLAIM_COUNTED | SLAB_PANIC_IF_FAILED, nullptr);
	err = register_filesystem(&tmpfs_fs_type);
	if (err) {
		printk(KERN_ERR "Could not register tmpfs\n");
		goto out;
	}
	shm_mnt = vfs_kern_mount(&tmpfs_fs_type, MF_NOUSER, tmpfs_fs_type.fs_name, nullptr);
	if (IS_ERR(shm_mnt)) {
		err = static_cast<int>(PTR_ERR(shm_mnt));
		shm_mnt = nullptr;
		printk(KERN_ERR "Could not kern_mount tmpfs\n");
		(void)unregister_filesystem(&tmpfs_fs_type);
		goto out;
	}
	shm_mnt_error = 0;
	return 0;
out:
	shm_mnt_error = err;
	return err;
}
fs_initcall(tmpfs_setup_at_boot);

} // namespace

int shmem_set_locked(file* f, int lock, user_account* user)
{
	inode* ino = f->f_path.dentry->d_inode;
	shmem_inode_info* info = SHMEM_I(ino);
	bool rescan = false;
	{
		spin_guard g(&info->lock);
		if (lock && !(info->flags & SHMEM_LOCKED)) {
			info->flags |= SHMEM_LOCKED;
			mapping_set_unevictable(f->f_mapping);
		} else if (!lock && user && (info->flags & SHMEM_LOCKED)) {
			info->flags &= ~SHMEM_LOCKED;
			mapping_clear_unevictable(f->f_mapping);
			rescan = true;
		}
	}
	// Pages parked as unevictable go back to the lists reclaim scans.
	if (rescan)
		unevictable_rescan_mapping(f->f_mapping);
	return 0;
}

bool shmem_file(const file* f)
{
	return f->f_path.dentry && f->f_path.dentry->d_inode && f->f_path.dentry->d_inode->i_sb->s_type == &tmpfs_fs_type;
}

file* shmem_file_setup(const char* name, loff_t size, u32 flags)
{
	if (shm_mnt_error)
		return ERR_PTR<file>(shm_mnt_error);
	if (size < 0 || static_cast<u64>(size) > SHMEM_MAX_BYTES)
		return ERR_PTR<file>(-EINVAL);
	if (shmem_acct_size(flags, size))
		return ERR_PTR<file>(-ENOMEM);
	dentry* root = shm_mnt->mnt_root;
	u32 len = static_cast<u32>(strlen(name));
	hashed_name nm = { name, len, full_name_hash(name, len) };
	dentry* d = d_alloc(root, &nm);
	if (!d) {
		shmem_unacct_size(flags, size);
		return ERR_PTR<file>(-ENOMEM);
	}
	dentry_ref held = dentry_ref::adopt(d);
	inode* ino = shmem_inode_create(root->d_sb, S_IFREG | 0777, 0, flags);
	if (!ino) {
		shmem_unacct_size(flags, size);
		return ERR_PTR<file>(-ENOSPC);
	}
	d_instantiate(d, ino);
	ino->i_size = size;
	ino->i_nlink = 0;     // unlinked from the start
	// From here the inode's deletion gives the size charge back.
	file* f = alloc_file(shm_mnt, d, FMODE_WRITE | FMODE_READ, &shmem_file_operations);
	if (!f)
		return ERR_PTR<file>(-ENFILE);
	held.consumed(); // the file holds the entry now
	f->f_flags = O_RDWR;
	return f;
}

int shmem_setup_zero_mapping(vm_area_struct* v)
{
	loff_t size = static_cast<loff_t>(v->vm_limit - v->vm_begin);
	file* f = shmem_file_setup("dev/zero", size, static_cast<u32>(v->vm_flags & VM_NO_COMMIT_CHARGE));
	if (IS_ERR(f))
		return static_cast<int>(PTR_ERR(f));
	if (v->vm_file)
		fput(v->vm_file);
	v->vm_file = f;
	v->vm_ops = &shmem_vm_ops;
	return 0;
}
