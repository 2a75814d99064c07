// Huge pages: one pool of 4 MiB compound pages, grown and shrunk by the
// administrator and, within the overcommit limit, on demand; reservations
// taken at mmap so that a fault of a reserved page never finds the pool
// empty; the huge-page fault with copy-on-write for private mappings; and
// the page-table side of the 4 MiB directory entries that map them.
#include <asm/processor.h>
#include <zuvex/bug.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/highmem.h>
#include <zuvex/hugetlb.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/kobject.h>
#include <zuvex/mm.h>
#include <zuvex/mmzone.h>
#include <zuvex/mutex.h>
#include <zuvex/pagemap.h>
#include <zuvex/pagevec.h>
#include <zuvex/sched.h>
#include <zuvex/seq_file.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/sysctl.h>
#include <zuvex/sysfs.h>
#include "mm_internal.h"

// Requests from mmap, faults, truncation and the administrator meet in one hstate, whose counters
// and free list change under hugetlb_lock. hugetlb_take_reservation charges quota and raises
// pool_reserved, and region lists record what is already paid for. A fault enters at
// hugetlb_handle_fault, asks those lists what is left to charge, takes a page from the free list
// or a surplus page from the page allocator, and writes it into the page directory. The last
// put_page runs free_huge_page, which requeues the page or gives it back. Faults take
// instantiation_mutex, then the page lock, then page_table_lock, and hugetlb_cow drops the last
// before it allocates or copies.
int hugetlb_shm_group;

namespace {

// Reached through H() by most code; free_huge_page uses it directly, since a pool page exists only
// after registration.
hstate default_pool;
bool pool_registered;
// Set by the hugepages= option and consumed once by hugetlb_init.
unsigned long boot_pages;
bool boot_pages_given;
unsigned long default_size;

// Pool counters and the free list (preemption off on this processor).
spinlock_t hugetlb_lock;
// Serialises huge-page faults: two faults of one file index must not both
// allocate.
mutex instantiation_mutex = { { 1 }, {}, { &instantiation_mutex.wait_list, &instantiation_mutex.wait_list } };

// Extra flags for the page allocator; a change through movable_handler affects later allocations
// and leaves pages already in the pool where they are.
gfp_t pool_gfp = GFP_HIGHUSER;
int treat_as_movable;

// Null until hugetlb_add_hstate has run, which does not happen on a processor without 4 MiB
// entries. Entry points test for null and report no pool.
hstate* H() { return pool_registered ? &default_pool : nullptr; }

// --- region lists ------------------------------------------------------------------

struct file_region {
	list_head link;
	// A half-open range [from, to) counted in huge pages. A list is sorted and its ranges do not
	// overlap; from == to is an empty placeholder left by region_chg.
	long from, to;
};

file_region* region_of(list_head* l) { return list_entry(l, &file_region::link); }

// The first region whose end reaches f, or the head.
list_head* region_find(list_head* head, long f)
{
	list_for_each(l, head)
		if (f <= region_of(l)->to)
			return l;
	return head;
}

// Tells how many pages of [f, t) are not yet in the list, without recording them; region_add does
// that once the charge has succeeded. With [2,5) and [7,9), a query for [4,8) widens to [2,9),
// which is 7 pages less the 3 and 2 already held, so it returns 2: pages 5 and 6.
long region_chg(list_head* head, long f, long t)
{
	list_head* l = region_find(head, f);
	if (l == head || t < region_of(l)->from) {
		auto* nrg = kmalloc_obj<file_region>(GFP_KERNEL);
		if (!nrg)
			return -ENOMEM;
		// The empty region at f is made here, where -ENOMEM can still be returned, so that
		// region_add finds something to widen and need not allocate. If the caller gives up, it
		// stays in the list and counts as zero pages.
		nrg->from = nrg->to = f;
		list_add_tail(&nrg->link, l);
		return t - f;
	}
	file_region* rg = region_of(l);
	// Starting at the region's own left edge lets the loop below subtract its full length.
	if (f > rg->from)
		f = rg->from;
	long chg = t - f;
	for (list_head* p = l; p != head; p = p->next) {
		file_region* r = region_of(p);
		if (r->from > t)
			break;
		if (r->to > t) {
			// A region reaching past t widens the range by the same amount that is about to be
			// subtracted, so the pages beyond t cancel out.
			chg += r->to - t;
			t = r->to;
		}
		chg -= r->to - r->from;
	}
	return chg;
}

// Records [f, t) after a region_chg of the same range, merging every region it touches into the
// first one. Adding [4,8) to [2,5) and [7,9) leaves the single region [2,9). It cannot fail, as it
// allocates nothing.
void region_add(list_head* head, long f, long t)
{
	list_head* l = region_find(head, f);
	if (l == head)
		return;     // region_chg made one: cannot happen
	file_region* rg = region_of(l);
	if (f > rg->from)
		f = rg->from;
	list_head* p = l;
	while (p != head) {
		file_region* r = region_of(p);
		// Read before the region may be freed below.
		list_head* next = p->next;
		if (r->from > t)
			break;
		// Taking over the far end here can make the next region touch as well, so the test against
		// t is made anew on each turn.
		if (r->to > t)
			t = r->to;
		if (r != rg) {
			list_del(&r->link);
			kfree(r);
		}
		p = next;
	}
	rg->from = f;
	rg->to = t;
}

// Cuts the list at end and returns how many recorded pages lay beyond it. Truncating [2,5) and
// [7,9) at 4 shortens the first to [2,4) and frees the second, returning 1 + 2 = 3.
long region_truncate(list_head* head, long end)
{
	long chg = 0;
	list_head* l = region_find(head, end);
	if (l == head)
		return 0;
	file_region* rg = region_of(l);
	list_head* p = l;
	// A region straddling end is kept and shortened; one starting at or after end is freed whole
	// by the loop.
	if (end > rg->from) {
		chg = rg->to - end;
		rg->to = end;
		p = l->next;
	}
	while (p != head) {
		file_region* r = region_of(p);
		p = p->next;
		chg += r->to - r->from;
		list_del(&r->link);
		kfree(r);
	}
	return chg;
}

// Counts the recorded pages inside [f, t), clipping regions that stick out. For [2,5) and [7,9),
// the range [4,8) gives 1 + 1 = 2. Placeholders add nothing.
long region_count(list_head* head, long f, long t)
{
	long chg = 0;
	list_for_each(l, head) {
		file_region* r = region_of(l);
		if (r->to <= f)
			continue;
		if (r->from >= t)
			break;
		long s = r->from > f ? r->from : f;
		long e = r->to < t ? r->to : t;
		chg += e - s;
	}
	return chg;
}

// --- private reservation maps ---------------------------------------------------------

struct resv_map {
	// One reference for each area that shares the map: areas are added by hugetlb_vm_open and
	// leave in hugetlb_vm_close.
	int refs;
	// Pages of the private mapping whose reservation a fault has used up, unlike a file's list,
	// which holds pages that are reserved or allocated.
	list_head regions;
};

// Kept in the two low bits of vm_driver_data beside the resv_map pointer, which works because
// kmalloc memory is aligned to at least four bytes. OWNER marks the area that made the
// reservation; UNMAPPED marks one that lost a page to the owner, so its later faults on empty
// entries fail.
constexpr unsigned long HPAGE_RESV_OWNER = 1, HPAGE_RESV_UNMAPPED = 2, HPAGE_RESV_MASK = 3;

resv_map* vma_resv_map(vm_area_struct* v)
{
	// Shareable areas keep their reservations in the file's private_list instead.
	if (v->vm_flags & VM_ALLOW_SHARE)
		return nullptr;
	return reinterpret_cast<resv_map*>(reinterpret_cast<unsigned long>(v->vm_driver_data) & ~HPAGE_RESV_MASK);
}

bool vma_flag(vm_area_struct* v, unsigned long f)
{
	return reinterpret_cast<unsigned long>(v->vm_driver_data) & f;
}

void vma_set_flag(vm_area_struct* v, unsigned long f)
{
	// ORs the bit in, so the map pointer and the other flag survive.
	v->vm_driver_data = reinterpret_cast<void*>(reinterpret_cast<unsigned long>(v->vm_driver_data) | f);
}

void resv_map_put(resv_map* m)
{
	// Truncating at 0 frees every region, since no region starts below 0.
	if (--m->refs)
		return;
	(void)region_truncate(&m->regions, 0);
	kfree(m);
}

// Turns an address into the file index in huge pages, the unit of the region lists and of the page
// cache lookups here. vm_file_pgoff counts small pages, hence the shift by order: with vm_begin
// 0x40000000, vm_file_pgoff 1024 and order 10, address 0x40800000 gives 2 + 1 = 3.
long vma_hugecache_offset(hstate* h, vm_area_struct* v, unsigned long addr)
{
	return static_cast<long>(((addr - v->vm_begin) >> huge_page_shift(h)) + (v->vm_file_pgoff >> h->order));
}

inode* area_inode(vm_area_struct* v) { return v->vm_file->f_mapping->host; }

// --- pool pages -------------------------------------------------------------------------

void clear_huge_page_flags(page* p, unsigned order)
{
	// Walks all small pages of the block, 1024 of them at order 10, and not just the head.
	for (unsigned i = 0; i < (1u << order); i++) {
		page* q = p + i;
		static constexpr page_flag_bit cleared[] = { PAGE_LOCKED, PAGE_ERROR, PAGE_REFERENCED, PAGE_DIRTY,
			PAGE_ACTIVE, PAGE_RESERVED, PAGE_OWNER_PRIVATE, PAGE_WRITEBACK, PAGE_UPTODATE };
		for (page_flag_bit b : cleared)
			page_clear(q, b);
	}
}

void free_huge_page(page* p);

// The destructor is stored in the second small page, so the final put_page of the block calls
// free_huge_page rather than releasing it to the page allocator.
void set_pool_destructor(page* p) { p[1].list_link.next = reinterpret_cast<list_head*>(free_huge_page); }

// Back to the page allocator.
void update_and_free_page(hstate* h, page* p) __must_hold(&hugetlb_lock)
{
	// Expects a page already off the free list. The caller also adjusts pool_free or the surplus
	// counters where they apply, since this touches the totals alone.
	h->pool_total--;
	h->node_total--;
	clear_huge_page_flags(p, h->order);
	// The pool's destructor must be replaced first, or the block would carry a pointer back into
	// the pool after leaving it.
	p[1].list_link.next = reinterpret_cast<list_head*>(compound_page_release);
	p->count = 0;
	compound_page_release(p);
}

void enqueue_huge_page(hstate* h, page* p) __must_hold(&hugetlb_lock)
{
	// Added at the head, where dequeue_huge_page_vma also takes from, so the page freed last is
	// reused first. Pages on the list have a reference count of 0.
	list_add(&p->list_link, &h->free_list);
	h->pool_free++;
	h->node_free++;
}

// The destructor of pool pages: the last reference went.
void free_huge_page(page* p)
{
	hstate* h = &default_pool;
	// Set by hugetlb_alloc_page_for_vma to the mapping whose quota paid for the page, and cleared
	// here so that the next user does not release it a second time. A page that was not handed to
	// a fault has none.
	auto* m = reinterpret_cast<mapping*>(p->private_word);
	p->private_word = 0;
	INIT_LIST_HEAD(&p->list_link);
	clear_huge_page_flags(p, h->order);
	{
		spin_guard g(&hugetlb_lock);
		// While a surplus exists, any freed page pays it off, whichever page it is: total and
		// surplus both drop by one and the persistent size stays the same.
		if (h->node_surplus && h->order <= 10) {
			update_and_free_page(h, p);
			h->pool_surplus--;
			h->node_surplus--;
		} else {
			enqueue_huge_page(h, p);
		}
	}
	// Done after hugetlb_lock is dropped.
	if (m)
		hugetlbfs_quota_release(m, 1);
}

page* alloc_huge_block(hstate* h, bool fresh)
{
	// A fresh persistent page is asked for on this node alone; a surplus page may come from
	// elsewhere.
	gfp_t gfp = pool_gfp | GFP_MAKE_COMPOUND | GFP_RETRY_HARD | GFP_QUIET | (fresh ? GFP_NODE_ONLY : 0);
	page* p = alloc_pages(gfp, h->order);
	count_vm_event(p ? HTLB_BUDDY_PGALLOC : HTLB_BUDDY_PGALLOC_FAIL);
	return p;
}

bool alloc_fresh_huge_page(hstate* h)
{
	if (h->order > 10)
		return false;
	page* p = alloc_huge_block(h, true);
	if (!p)
		return false;
	set_pool_destructor(p);
	{
		spin_guard g(&hugetlb_lock);
		// Counted before the put_page below, because the destructor may find a surplus and free
		// the page at once. Total and surplus then both fall by one, and the persistent size has
		// still grown by one.
		h->pool_total++;
		h->node_total++;
	}
	// Must run outside hugetlb_lock, which the destructor takes itself.
	put_page(p);     // the destructor puts it on the free list
	return true;
}

// A page beyond the persistent pool, unused (reference count 0).
page* alloc_surplus_page(hstate* h)
{
	if (h->order > 10)
		return nullptr;
	{
		spin_guard g(&hugetlb_lock);
		// The page is counted before it is allocated, so that callers running at the same time
		// cannot together pass the overcommit limit; a failed allocation takes the count back
		// below.
		if (h->pool_surplus >= h->pool_overcommit)
			return nullptr;
		h->pool_total++;
		h->pool_surplus++;
	}
	page* p = alloc_huge_block(h, false);
	spin_guard g(&hugetlb_lock);
	if (p) {
		set_pool_destructor(p);
		// Leaves the page in the same state as one from the free list; the caller sets the count
		// to 1 when it hands the page out.
		p->count = 0;
		h->node_total++;
		h->node_surplus++;
	} else {
		h->pool_total--;
		h->pool_surplus--;
	}
	return p;
}

page* dequeue_huge_page_vma(hstate* h, vm_area_struct* v, bool avoid_reserve) __must_hold(&hugetlb_lock)
{
	// True for an area whose faults may draw on reserved pages: a shareable one, or the private
	// one that made the reservation.
	bool own_reserve = (v->vm_flags & VM_ALLOW_SHARE) || vma_flag(v, HPAGE_RESV_OWNER);
	// When free equals reserved, all free pages are promised to someone. With 3 free and 3
	// reserved, an area without a reservation gets null and its caller tries a surplus page.
	if (!own_reserve && h->pool_free == h->pool_reserved)
		return nullptr;
	// The owner copying a page outside its reservation is held to the same limit.
	if (avoid_reserve && h->pool_free == h->pool_reserved)
		return nullptr;
	if (list_empty(&h->free_list))
		return nullptr;
	page* p = list_entry(h->free_list.next, &page::list_link);
	list_del(&p->list_link);
	h->pool_free--;
	h->node_free--;
	// The promise is kept as the page leaves the list, so free and reserved fall together and the
	// other promises stay covered.
	if (!avoid_reserve && !(v->vm_flags & VM_NO_COMMIT_CHARGE) && own_reserve && h->pool_reserved)
		h->pool_reserved--;
	return p;
}

// --- pool size ---------------------------------------------------------------------------

unsigned long persistent_pages(hstate* h) { return h->pool_total - h->pool_surplus; }

// Moves the persistent size towards count and returns what was reached, which can be less when the
// page allocator runs out. Reserved pages and pages in use are not taken away.
unsigned long set_max_huge_pages(hstate* h, unsigned long count)
{
	if (h->order > 10)
		return persistent_pages(h);
	spin_guard g(&hugetlb_lock);
	// Surplus pages in use become persistent first.
	while (h->pool_surplus && count > persistent_pages(h)) {
		h->pool_surplus--;
		h->node_surplus--;
	}
	while (count > persistent_pages(h)) {
		// alloc_fresh_huge_page takes the lock itself, so it is released for each page; the size
		// is read again every turn because others may change it meanwhile.
		g.unlock();
		bool ok = alloc_fresh_huge_page(h);
		g.lock();
		if (!ok)
			break;
	}
	// The floor is the pages in use plus the reserved ones. With 10 pages, 6 free and 2 reserved,
	// min is 6: a request for 3 frees 4 pages, then marks 3 of the remaining 6 as surplus, giving
	// a persistent size of 3.
	unsigned long min = h->pool_reserved + h->pool_total - h->pool_free;
	if (count > min)
		min = count;
	// Free pages in low memory go first, then any.
	for (int pass = 0; pass < 2; pass++) {
		list_head* l = h->free_list.next;
		while (l != &h->free_list && (pass == 0 ? h->pool_total : persistent_pages(h)) > min) {
			page* p = list_entry(l, &page::list_link);
			// Step on before the page is unlinked.
			l = l->next;
			if (pass == 0 && page_is_highmem(p))
				continue;
			list_del(&p->list_link);
			h->pool_free--;
			h->node_free--;
			update_and_free_page(h, p);
		}
	}
	// What is still in use leaves the pool when it becomes free.
	while (count < persistent_pages(h) && h->node_surplus < h->node_total) {
		// Nothing is freed here; raising the surplus makes free_huge_page release that many pages
		// as they come back.
		h->pool_surplus++;
		h->node_surplus++;
	}
	return persistent_pages(h);
}

// --- reservation accounting ------------------------------------------------------------

void return_unused_surplus_pages(hstate* h, unsigned long unused) __must_hold(&hugetlb_lock)
{
	// The reservation is given up first; then up to the same number of surplus pages, if free, go
	// back to the page allocator. This stops early when the free list is empty, as the surplus may
	// still be in use.
	h->pool_reserved -= unused;
	if (h->order > 10)
		return;
	unsigned long n = unused < h->pool_surplus ? unused : h->pool_surplus;
	while (n-- && !list_empty(&h->free_list) && h->node_surplus) {
		page* p = list_entry(h->free_list.next, &page::list_link);
		list_del(&p->list_link);
		h->pool_free--;
		h->node_free--;
		update_and_free_page(h, p);
		h->pool_surplus--;
		h->node_surplus--;
	}
}

// Called and returns with the pool lock held through g; drops it around
// allocations.
int gather_surplus_pages(hstate* h, long delta, spin_guard& g) __no_lock_analysis
{
	// Shortfall after the new reservation. With 3 reserved, delta 4 and 5 free, it is 2; at zero
	// or less the free list already covers it.
	long needed = static_cast<long>(h->pool_reserved) + delta - static_cast<long>(h->pool_free);
	if (needed <= 0) {
		h->pool_reserved += static_cast<unsigned long>(delta);
		return 0;
	}
	// Pages collected here are counted in pool_total and pool_surplus but not yet in pool_free.
	list_head got;
	INIT_LIST_HEAD(&got);
	long allocated = 0;
	int ret = 0;
	for (;;) {
		// alloc_surplus_page takes hugetlb_lock itself and the page allocator may sleep.
		g.unlock();
		for (long i = 0; i < needed; i++) {
			page* p = alloc_surplus_page(h);
			if (!p) {
				ret = -ENOMEM;
				break;
			}
			list_add(&p->list_link, &got);
		}
		allocated += needed;
		g.lock();
		if (ret)
			break;
		// The counters may have moved while the lock was dropped, so the shortfall is worked out
		// again with the pages in hand, and the loop goes round if others have used up the
		// difference.
		needed = static_cast<long>(h->pool_reserved) + delta - static_cast<long>(h->pool_free + allocated);
		if (needed <= 0)
			break;
	}
	if (!ret) {
		h->pool_reserved += static_cast<unsigned long>(delta);
		// needed is zero or negative here, so the sum is how many of the collected pages are
		// wanted. If 2 were allocated and one more page became free meanwhile, needed is -1 and
		// one page is enqueued, the other released.
		needed += allocated;
	} else {
		// On failure none is wanted and all collected pages are released; pool_reserved was not
		// raised.
		needed = 0;
	}
	// Enough pages go onto the free list; the rest back to the allocator.
	while (!list_empty(&got)) {
		page* p = list_entry(got.next, &page::list_link);
		list_del(&p->list_link);
		if (needed > 0) {
			needed--;
			enqueue_huge_page(h, p);
		} else {
			g.unlock();
			// put_page needs a reference to drop. Its destructor takes hugetlb_lock, so the lock
			// must be open around the call.
			p->count = 1;
			put_page(p);
			g.lock();
		}
	}
	return ret;
}

// Makes a reservation of delta pages or, when delta is negative, gives one back. On an error the
// reservation is left as it was.
int hugetlb_acct_memory(hstate* h, long delta)
{
	spin_guard g(&hugetlb_lock);
	if (delta > 0) {
		if (int err = gather_surplus_pages(h, delta, g))
			return err;
		// gather_surplus_pages has already raised pool_reserved, so the refusal must undo it.
		if (static_cast<unsigned long>(delta) > h->node_free) {
			return_unused_surplus_pages(h, static_cast<unsigned long>(delta));
			return -ENOMEM;
		}
	} else if (delta < 0) {
		return_unused_surplus_pages(h, static_cast<unsigned long>(-delta));
	}
	return 0;
}

// Pages to charge for a fault at addr (negative: an error).
long vma_needs_reservation(hstate* h, vm_area_struct* v, unsigned long addr)
{
	inode* ino = area_inode(v);
	// Gives 0 when the index was recorded at mmap and 1 when it is new to the file, so quota is
	// not charged twice.
	if (v->vm_flags & VM_ALLOW_SHARE) {
		long idx = vma_hugecache_offset(h, v, addr);
		return region_chg(&ino->i_mapping->private_list, idx, idx + 1);
	}
	// A private area without a reservation, such as a child's after fork, pays for each page at
	// the fault.
	if (!vma_flag(v, HPAGE_RESV_OWNER))
		return 1;
	resv_map* m = vma_resv_map(v);
	if (!m)
		return 1;
	long idx = vma_hugecache_offset(h, v, addr);
	long err = region_chg(&m->regions, idx, idx + 1);
	// The owner's charge was made at mmap, so the count is dropped. The call still matters: it
	// leaves the region that vma_commit_reservation will widen.
	return err < 0 ? err : 0;
}

// Second half of vma_needs_reservation, called once the page is certain. For a private owner it
// marks the index as used, which hugetlb_vm_close later subtracts from what it returns.
void vma_commit_reservation(hstate* h, vm_area_struct* v, unsigned long addr)
{
	long idx = vma_hugecache_offset(h, v, addr);
	if (v->vm_flags & VM_ALLOW_SHARE) {
		region_add(&area_inode(v)->i_mapping->private_list, idx, idx + 1);
	} else if (vma_flag(v, HPAGE_RESV_OWNER)) {
		if (resv_map* m = vma_resv_map(v))
			region_add(&m->regions, idx, idx + 1);
	}
}

page* hugetlb_alloc_page_for_vma(vm_area_struct* v, unsigned long addr, bool avoid_reserve)
{
	hstate* h = H();
	mapping* m = v->vm_file->f_mapping;
	// Order matters: the region is prepared first, then quota is charged, then a page is taken.
	// The first two can fail before the pool is touched, and a failure at the last step gives the
	// quota back.
	long chg = vma_needs_reservation(h, v, addr);
	if (chg < 0)
		return ERR_PTR<page>(-ENOMEM);
	if (chg && hugetlbfs_quota_charge(m, chg))
		return ERR_PTR<page>(-ENOSPC);
	page* p;
	{
		spin_guard g(&hugetlb_lock);
		p = dequeue_huge_page_vma(h, v, avoid_reserve);
	}
	if (!p) {
		p = alloc_surplus_page(h);
		if (!p) {
			if (chg)
				hugetlbfs_quota_release(m, chg);
			// An empty pool is not a shortage of ordinary memory: the
			// out-of-memory handling would kill tasks for pages the page
			// allocator cannot make into huge ones.  The fault fails alone.
			return ERR_PTR<page>(-ENOSPC);
		}
	}
	p->count = 1;
	// Lets free_huge_page return one page of quota to this mapping when the page dies.
	p->private_word = reinterpret_cast<unsigned long>(m);
	vma_commit_reservation(h, v, addr);
	return p;
}

// --- entries ----------------------------------------------------------------------------------

page* pte_huge_page(pte_t e) { return pfn_to_page(e >> PAGE_SHIFT); }

void clear_huge_page(page* p, unsigned order)
{
	for (unsigned i = 0; i < (1u << order); i++) {
		// A block is 4 MiB, so clearing gives others a chance to run between small pages.
		cond_resched();
		clear_highpage(p + i);
	}
}

void copy_huge_page(page* dst, page* src, unsigned order)
{
	for (unsigned i = 0; i < (1u << order); i++) {
		cond_resched();
		copy_highpage(dst + i, src + i);
	}
}

void set_huge_ptep_writable(vm_area_struct* v, unsigned long addr, pgd_t* ptep)
{
	pte_t e = *ptep | _PAGE_DIRTY | _PAGE_RW | _PAGE_ACCESSED;
	*ptep = e;
	mm_flush_tlb_page(v->vm_owner, addr);
}

// Areas of the file other than v that map the page at addr lose it: their
// later faults there fail (the pool could not give the owner a copy).
int unmap_ref_private(mm_struct*, vm_area_struct* v, page* p, unsigned long addr)
{
	hstate* h = H();
	addr &= HPAGE_MASK;
	mapping* m = v->vm_file->f_mapping;
	// In small pages, the unit of vm_file_pgoff, and not the huge-page index used elsewhere. For
	// 0x40800000 in an area at 0x40000000 with vm_file_pgoff 1024 it is 3072; an area at
	// 0x50000000 with offset 0 then has the same page at 0x50C00000.
	unsigned long pgoff = ((addr - v->vm_begin) >> PAGE_SHIFT) + v->vm_file_pgoff;
	prio_tree_iter it;
	vm_area_struct* hits[16];
	int n = 0;
	{
		index_guard g;
		prio_tree_iter_init(&it, &m->i_mmap, pgoff, pgoff);
		for (vm_area_struct* o = vma_prio_iter_next(nullptr, &it); o && n < 16; o = vma_prio_iter_next(o, &it)) {
			// Areas that own a reservation are left alone; the page is taken from those without
			// one.
			if (o == v || vma_flag(o, HPAGE_RESV_OWNER))
				continue;
			hits[n++] = o;
		}
	}
	for (int i = 0; i < n; i++) {
		vm_area_struct* o = hits[i];
		// Set even if the area does not have the page mapped at that address.
		vma_set_flag(o, HPAGE_RESV_UNMAPPED);
		unsigned long a = o->vm_begin + ((pgoff - o->vm_file_pgoff) << PAGE_SHIFT);
		hugetlb_unmap_range(o, a, a + huge_page_size(h), p);
	}
	return 0;
}

unsigned hugetlb_cow(mm_struct* mm, vm_area_struct* v, unsigned long addr, pgd_t* ptep, pte_t pte, page* cache_page,
	spin_guard& ptl) __no_lock_analysis
{
	hstate* h = H();
	page* old = pte_huge_page(pte);
	for (;;) {
		// The sole reference is this entry's own, so the page can be written in place. A page in
		// the page cache has at least one more and gets copied.
		if (page_count(old) == 1) {
			set_huge_ptep_writable(v, addr, ptep);
			return 0;
		}
		// The owner's reservation was used when it first got this private page; a second copy,
		// needed because a forked child shares it, must not eat pages promised to others. A page
		// straight from the cache is different: its copy is what the reservation was for.
		bool outside_reserve = !(v->vm_flags & VM_ALLOW_SHARE) && vma_flag(v, HPAGE_RESV_OWNER) && old != cache_page;
		// Keeps the old page alive as the source of the copy once the page-table lock is dropped.
		get_page(old);
		ptl.unlock();
		page* n = hugetlb_alloc_page_for_vma(v, addr, outside_reserve);
		if (IS_ERR(n)) {
			put_page(old);
			if (outside_reserve) {
				(void)unmap_ref_private(mm, v, old, addr);
				// With other mappings gone, the count may now be 1 and the next turn reuses the
				// page without a copy. An entry that was emptied meanwhile is left for the access
				// to fault again.
				ptl.lock();
				pte = *ptep;
				if (!pte)
					return 0;
				continue;
			}
			ptl.lock();
			// -ENOMEM comes from a failed region allocation; an empty pool or spent quota gives
			// -ENOSPC and so a bus error.
			return PTR_ERR(n) == -ENOMEM ? FAULT_OUT_OF_MEMORY : FAULT_BUS_ERROR;
		}
		copy_huge_page(n, old, h->order);
		page_set(n, PAGE_UPTODATE);
		ptl.lock();
		// The lock was dropped for the copy, so the entry is checked again; if it changed, the new
		// page is discarded.
		if (*ptep == pte) {
			*ptep = make_huge_pte(v, n, true);
			mm_flush_tlb_page(mm, addr);
			n = old;    // the entry's reference on the old page goes
		}
		// Drops the entry's former reference on the old page, or the unused copy. The next line
		// drops the reference taken before unlocking.
		put_page(n);
		put_page(old);
		return 0;
	}
}

unsigned hugetlb_no_page(mm_struct* mm, vm_area_struct* v, unsigned long addr, pgd_t* ptep, int write)
{
	hstate* h = H();
	// An empty entry here may mean that the owner's copy took the page away. Handing out a zeroed
	// page would look like lost data, so the fault fails.
	if (vma_flag(v, HPAGE_RESV_UNMAPPED)) {
		printk(KERN_WARNING "PID %d killed due to inadequate hugepage pool\n", current->pid_nr);
		return FAULT_BUS_ERROR;
	}
	mapping* m = v->vm_file->f_mapping;
	inode* ino = m->host;
	long idx = vma_hugecache_offset(h, v, addr);
	bool shared = v->vm_flags & VM_ALLOW_SHARE;
	page* p;
	for (;;) {
		p = find_lock_page(m, static_cast<unsigned long>(idx));
		if (p)
			break;
		long size = static_cast<long>(ino->i_size >> huge_page_shift(h));
		if (idx >= size)
			return FAULT_BUS_ERROR;
		p = hugetlb_alloc_page_for_vma(v, addr, false);
		if (IS_ERR(p))
			return PTR_ERR(p) == -ENOMEM ? FAULT_OUT_OF_MEMORY : FAULT_BUS_ERROR;
		clear_huge_page(p, h->order);
		page_set(p, PAGE_UPTODATE);
		page_set(p, PAGE_LOCKED);
		// A private page stays out of the page cache: it belongs to this mapping alone.
		if (!shared)
			break;
		int err = add_to_page_cache_locked(p, m, static_cast<unsigned long>(idx), GFP_KERNEL);
		if (!err) {
			// 4 MiB is 8192 blocks of 512 bytes; hugetlb_release_reservation subtracts them again
			// on truncation.
			ino->i_blocks += huge_page_size(h) / 512;
			break;
		}
		page_clear(p, PAGE_LOCKED);
		put_page(p);
		// -EEXIST means another page got into the cache at this index first, so the loop goes back
		// and uses that one.
		if (err != -EEXIST)
			return FAULT_BUS_ERROR;
	}
	// May allocate a region with GFP_KERNEL, so it runs before the spinlock is taken.
	if (write && !shared && vma_needs_reservation(h, v, addr) < 0) {
		unlock_page(p);
		put_page(p);
		return FAULT_OUT_OF_MEMORY;
	}
	unsigned ret = 0;
	spin_guard ptl(&mm->page_table_lock);
	long size = static_cast<long>(ino->i_size >> huge_page_shift(h));
	// The file may have been truncated, or the entry filled, since the earlier checks. A filled
	// entry is success: the access is simply retried.
	if (idx >= size || *ptep) {
		ptl.unlock();
		unlock_page(p);
		put_page(p);
		return idx >= size ? FAULT_BUS_ERROR : 0;
	}
	// The reference held (the allocation's, or the cache lookup's) becomes
	// the entry's.
	pte_t e = make_huge_pte(v, p, (v->vm_flags & (VM_PERM_WRITE | VM_PERM_SHARED)) == (VM_PERM_WRITE | VM_PERM_SHARED));
	*ptep = e;
	// A private page is first mapped read-only. hugetlb_cow then makes a new page writable in
	// place, as its count is 1, and copies one that came from the cache.
	if (write && !shared)
		ret = hugetlb_cow(mm, v, addr, ptep, e, p, ptl);
	ptl.unlock();
	unlock_page(p);
	return ret;
}

} // namespace

// --- public interface ---------------------------------------------------------------------------

hstate* hugetlb_default_state() { return H(); }

hstate* hugetlb_state_for_size(unsigned long bytes)
{
	hstate* h = H();
	return h && huge_page_size(h) == bytes ? h : nullptr;
}

unsigned long hugetlb_pool_total_small_pages()
{
	hstate* h = H();
	return h ? h->pool_total * pages_per_huge_page(h) : 0;
}

void hugetlb_print_meminfo(seq_stream* m)
{
	hstate* h = H();
	// Without a pool the counts read zero and the size is still reported as 4096 kB.
	unsigned long total = 0, free = 0, resv = 0, surp = 0, kb = 4096;
	if (h) {
		spin_guard g(&hugetlb_lock);
		total = h->pool_total;
		free = h->pool_free;
		resv = h->pool_reserved;
		surp = h->pool_surplus;
		kb = huge_page_size(h) >> 10;
	}
	seq_printf(m, "HugePages_Total:   %5lu\nHugePages_Free:    %5lu\nHugePages_Rsvd:    %5lu\n"
		      "HugePages_Surp:    %5lu\nHugepagesize:   %8lu kB\n",
		total, free, resv, surp, kb);
}

pte_t make_huge_pte(vm_area_struct* v, page* p, bool writable)
{
	// _PAGE_PSE makes the directory entry map the 4 MiB block itself instead of pointing to a page
	// table. Write permission is decided by the argument, whatever the area's protection bits say.
	pte_t e = static_cast<pte_t>(page_to_pfn(p) << PAGE_SHIFT) | (pte_flags_supported(v->vm_prot_bits) & ~PAGE_MASK) |
		_PAGE_ACCESSED | _PAGE_PSE;
	if (writable)
		e |= _PAGE_DIRTY | _PAGE_RW;
	else
		e &= ~_PAGE_RW;
	return e;
}

unsigned long vma_page_size_kernel(vm_area_struct* v)
{
	hstate* h = H();
	return (v->vm_flags & VM_HUGE_PAGES) && h ? huge_page_size(h) : PAGE_SIZE;
}

unsigned long vma_page_size_mmu(vm_area_struct* v) { return vma_page_size_kernel(v); }

pgd_t* huge_page_entry_alloc(mm_struct* mm, unsigned long addr, unsigned long size)
{
	// The entry is the directory slot itself, so nothing is allocated. The slot must be empty or
	// already huge: overwriting a pointer to a page table would lose that table.
	BUG_ON(size != HPAGE_SIZE);
	pgd_t* e = mm_pgd_entry(mm, addr);
	BUG_ON(*e && !(*e & _PAGE_PSE));
	return e;
}

pgd_t* huge_page_entry_lookup(mm_struct* mm, unsigned long addr) { return mm_pgd_entry(mm, addr); }

int huge_page_follow_address(mm_struct*, unsigned long, int) { return -EINVAL; }

page* huge_page_follow_pmd(mm_struct*, unsigned long addr, pgd_t* slot, int)
{
	// Picks the small page inside the block: the offset of 0x08403000 in its 4 MiB is 0x3000, so
	// the result is head page + 3.
	return pte_huge_page(*slot) + ((addr & ~PGDIR_MASK) >> PAGE_SHIFT);
}

page* huge_page_follow_pud(mm_struct* mm, unsigned long addr, pgd_t* slot, int write)
{
	return huge_page_follow_pmd(mm, addr, slot, write);
}

int huge_pmd_share_drop(mm_struct*, unsigned long*, pgd_t*) { return 0; }

bool hugetlb_private_hole(vm_area_struct* v, unsigned long addr)
{
	hstate* h = H();
	// True for a private mapping where the address lies within the file but has no page in its
	// cache. Beyond the end of the file it is false.
	if (!h || !v->vm_file || (v->vm_flags & VM_PERM_SHARED))
		return false;
	mapping* m = v->vm_file->f_mapping;
	long idx = vma_hugecache_offset(h, v, addr);
	if (idx >= static_cast<long>(m->host->i_size >> huge_page_shift(h)))
		return false;
	page* p = find_get_page(m, static_cast<unsigned long>(idx));
	if (!p)
		return true;
	put_page(p);
	return false;
}

unsigned hugetlb_handle_fault(mm_struct* mm, vm_area_struct* v, unsigned long addr, int write)
{
	hstate* h = H();
	if (!h)
		return FAULT_BUS_ERROR;
	addr &= HPAGE_MASK;
	pgd_t* ptep = mm_pgd_entry(mm, addr);
	// A page table left in the slot by small pages cannot take a huge entry.
	if ((*ptep & _PAGE_PRESENT) && !(*ptep & _PAGE_PSE))
		return FAULT_BUS_ERROR;
	// Held for the whole fault, including the allocation, so the second of two faults on one index
	// finds the first one's page.
	mutex_guard inst(&instantiation_mutex);
	pte_t e = *ptep;
	if (!e)
		return hugetlb_no_page(mm, v, addr, ptep, write);
	page* cache_page = nullptr;
	if (write && !(e & _PAGE_RW)) {
		// The region allocation can sleep and so comes before page_table_lock.
		if (vma_needs_reservation(h, v, addr) < 0)
			return FAULT_OUT_OF_MEMORY;
		// hugetlb_cow compares this with the mapped page to tell a first copy of file data from a
		// copy of a page that is already private. The lookup's lock and reference are dropped at
		// the end.
		if (!(v->vm_flags & VM_ALLOW_SHARE))
			cache_page = find_lock_page(v->vm_file->f_mapping, static_cast<unsigned long>(vma_hugecache_offset(h, v, addr)));
	}
	unsigned ret = 0;
	{
		spin_guard ptl(&mm->page_table_lock);
		// Read without the lock above; if the entry has changed, nothing is done and the access
		// faults again if it must.
		if (*ptep == e) {
			if (write && !(e & _PAGE_RW)) {
				ret = hugetlb_cow(mm, v, addr, ptep, e, cache_page, ptl);
			} else {
				e |= _PAGE_ACCESSED | (write ? _PAGE_DIRTY : 0);
				*ptep = e;
				mm_flush_tlb_page(mm, addr);
			}
		}
	}
	if (cache_page) {
		unlock_page(cache_page);
		put_page(cache_page);
	}
	return ret;
}

void hugetlb_unmap_range_locked(vm_area_struct* v, unsigned long start, unsigned long end, page* only)
{
	if (!(v->vm_flags & VM_HUGE_PAGES))
		printk(KERN_WARNING "WARNING: at mm/hugetlb:1762 hugetlb_unmap_range_locked()\n");
	BUG_ON(start & ~HPAGE_MASK);
	BUG_ON(end & ~HPAGE_MASK);
	mm_struct* mm = v->vm_owner;
	// Pages wait here until the TLB has been flushed. Dropping a reference earlier could free a
	// page that a processor can still reach through a stale translation.
	page* gathered[64];
	int n = 0;
	for (unsigned long a = start; a < end; a += HPAGE_SIZE) {
		{
			spin_guard ptl(&mm->page_table_lock);
			pgd_t* ptep = mm_pgd_entry(mm, a);
			pte_t e = *ptep;
			// Leaves the inner block, which drops the lock, and goes on to the next 4 MiB.
			if (!e || !(e & _PAGE_PSE))
				continue;
			page* p = pte_huge_page(e);
			if (only) {
				if (p != only)
					continue;
				// Set when the page is taken away for the reservation owner, so that
				// hugetlb_no_page refuses to fill the hole.
				vma_set_flag(v, HPAGE_RESV_UNMAPPED);
			}
			*ptep = 0;
			// The dirty state lives in the entry and would be lost with it.
			if (e & _PAGE_DIRTY)
				page_set(p, PAGE_DIRTY);
			gathered[n++] = p;
		}
		if (n == 64) {
			mm_flush_tlb(mm);
			for (int i = 0; i < n; i++)
				put_page(gathered[i]);
			n = 0;
		}
	}
	mm_flush_tlb(mm);
	for (int i = 0; i < n; i++)
		put_page(gathered[i]);
}

void hugetlb_unmap_range(vm_area_struct* v, unsigned long start, unsigned long end, page* only)
{
	hugetlb_unmap_range_locked(v, start, end, only);
}

void hugetlb_set_range_protection(vm_area_struct* v, unsigned long start, unsigned long end, u32 prot)
{
	BUG_ON(start >= end);
	mm_struct* mm = v->vm_owner;
	// The frame, the cache mode and the accessed and dirty bits stay; the rest comes from prot.
	// _PAGE_PSE is put back separately, for without it the entry would be read as a page table
	// pointer.
	constexpr u32 keep = PAGE_MASK | _PAGE_PWT | _PAGE_PCD | _PAGE_ACCESSED | _PAGE_DIRTY;
	{
		spin_guard ptl(&mm->page_table_lock);
		for (unsigned long a = start; a < end; a += HPAGE_SIZE) {
			pgd_t* ptep = mm_pgd_entry(mm, a);
			if (*ptep & _PAGE_PSE)
				*ptep = (*ptep & keep) | (prot & ~keep) | _PAGE_PSE;
		}
	}
	mm_flush_tlb(mm);
}

int hugetlb_copy_page_tables(mm_struct* dst, mm_struct* src, vm_area_struct* v)
{
	// Private areas that may be written. Both parent and child lose write permission below, so
	// whichever writes first faults into hugetlb_cow.
	bool cow = (v->vm_flags & (VM_ALLOW_WRITE | VM_PERM_SHARED)) == VM_ALLOW_WRITE;
	for (unsigned long a = v->vm_begin; a < v->vm_limit; a += HPAGE_SIZE) {
		pgd_t* s = mm_pgd_entry(src, a);
		pgd_t* d = mm_pgd_entry(dst, a);
		if (d == s)
			continue;
		spin_guard ptl(&src->page_table_lock);
		pte_t e = *s;
		if (!(e & _PAGE_PSE))
			continue;
		if (cow) {
			e &= ~_PAGE_RW;
			*s = e;
		}
		// The child's entry holds its own reference, which also makes the page count exceed 1 and
		// forces the copy.
		get_page(pte_huge_page(e));
		*d = e;
	}
	return 0;
}

void hugetlb_vma_clear_reserve(vm_area_struct* v)
{
	// With the word cleared the area has no map and no owner flag: its faults are charged page by
	// page, hugetlb_vm_open takes no reference and hugetlb_vm_close returns nothing.
	if (!(v->vm_flags & VM_ALLOW_SHARE))
		v->vm_driver_data = nullptr;
}

int hugetlb_take_reservation(inode* ino, long from, long to, vm_area_struct* v, unsigned long vm_flags)
{
	hstate* h = H();
	if (!h)
		return -ENOMEM;
	// Such an area gets no map and no owner flag, so its private faults pay as they go.
	if (vm_flags & VM_NO_COMMIT_CHARGE)
		return 0;
	long chg;
	// Shareable use charges just what the file's list lacks; pages reserved by an earlier mapping
	// are not charged again.
	if (!v || (v->vm_flags & VM_ALLOW_SHARE)) {
		chg = region_chg(&ino->i_mapping->private_list, from, to);
	} else {
		auto* m = kmalloc_obj<resv_map>(GFP_KERNEL);
		if (!m)
			return -ENOMEM;
		m->refs = 1;
		INIT_LIST_HEAD(&m->regions);
		// The flag shares the word with the pointer. The map starts empty because it records pages
		// as they are faulted in, so the full length is charged.
		v->vm_driver_data = reinterpret_cast<void*>(reinterpret_cast<unsigned long>(m) | HPAGE_RESV_OWNER);
		chg = to - from;
	}
	if (chg < 0)
		return static_cast<int>(chg);
	if (hugetlbfs_quota_charge(ino->i_mapping, chg))
		return -ENOSPC;
	if (int err = hugetlb_acct_memory(h, chg)) {
		// Quota was charged first and must go back when the pool cannot back the reservation.
		hugetlbfs_quota_release(ino->i_mapping, chg);
		return err;
	}
	// Recorded last, so that a failed reservation leaves no pages marked as paid for.
	if (!v || (v->vm_flags & VM_ALLOW_SHARE))
		region_add(&ino->i_mapping->private_list, from, to);
	return 0;
}

void hugetlb_release_reservation(inode* ino, long index, long freed)
{
	hstate* h = H();
	if (!h)
		return;
	long chg = region_truncate(&ino->i_mapping->private_list, index);
	{
		spin_guard g(&hugetlb_lock);
		ino->i_blocks -= static_cast<u64>(freed) * (huge_page_size(h) / 512);
	}
	// Pages that were really freed gave back their quota in free_huge_page and used their
	// reservation when allocated, so just the rest is returned. Truncating [0,10) at 4 with 2
	// pages freed gives chg 6 and returns 4.
	hugetlbfs_quota_release(ino->i_mapping, chg - freed);
	(void)hugetlb_acct_memory(h, -(chg - freed));
}

namespace {

void hugetlb_vm_open(vm_area_struct* v)
{
	// An area copied with its vm_driver_data shares the map, for example when one is split.
	if (resv_map* m = vma_resv_map(v))
		m->refs++;
}

void hugetlb_vm_close(vm_area_struct* v)
{
	hstate* h = H();
	resv_map* m = vma_resv_map(v);
	if (!m || !h)
		return;
	long start = vma_hugecache_offset(h, v, v->vm_begin);
	long end = vma_hugecache_offset(h, v, v->vm_limit);
	// Pages reserved but not faulted in: 8 pages with 3 recorded leave 5 to return. The count is
	// clipped to this area because the map may be shared, and must be taken before the put, which
	// may free the map.
	long reserve = (end - start) - region_count(&m->regions, start, end);
	resv_map_put(m);
	if (reserve > 0) {
		(void)hugetlb_acct_memory(h, -reserve);
		hugetlbfs_quota_release(v->vm_file->f_mapping, reserve);
	}
}

// Never reached: the fault entry point sends huge-page areas to the
// huge-page fault.
unsigned hugetlb_vm_fault(vm_area_struct*, vm_fault_info*)
{
	BUG();
	return 0;
}

} // namespace

const vm_operations hugetlb_vm_ops = {
	.open = hugetlb_vm_open,
	.close = hugetlb_vm_close,
	.fault = hugetlb_vm_fault,
};

// Returns an address aligned to the huge size, or a negative errno as an unsigned value.
unsigned long huge_page_area_find(file*, unsigned long hint, unsigned long len, unsigned long, unsigned long flags)
{
	hstate* h = H();
	if (!h)
		return -ENOMEM;
	unsigned long hs = huge_page_size(h);
	if (len & (hs - 1))
		return -EINVAL;
	if (len > TASK_SIZE)
		return -ENOMEM;
	if (flags & MAP_FIXED)
		return (hint & (hs - 1)) ? -EINVAL : hint;
	mm_struct* mm = current->mm;
	if (hint) {
		// A hint is rounded up, and used if the range fits below TASK_SIZE and ends before the
		// next area; otherwise the search below decides.
		hint = (hint + hs - 1) & ~(hs - 1);
		vm_area_struct* v = find_vma(mm, hint);
		if (TASK_SIZE - len >= hint && (!v || hint + len <= v->vm_begin))
			return hint;
	}
	// Bottom-up over the areas, each candidate aligned to the huge size.
	unsigned long a = (TASK_UNMAPPED_BASE + hs - 1) & ~(hs - 1);
	for (vm_area_struct* v = find_vma(mm, a);; v = v->vm_succ) {
		// Written as a subtraction because a + len could wrap; len is at most TASK_SIZE here.
		if (TASK_SIZE - len < a)
			return -ENOMEM;
		if (!v || a + len <= v->vm_begin)
			return a;
		// Go on behind this area: one ending at 0x40001000 moves the candidate to 0x40400000.
		if (v->vm_limit > a)
			a = (v->vm_limit + hs - 1) & ~(hs - 1);
	}
}

namespace {

// --- controls -------------------------------------------------------------------------------

unsigned long sysctl_nr_hugepages;
unsigned long sysctl_overcommit_hugepages;

int nr_hugepages_handler(sysctl_table* t, int write, file* f, user_ptr<char> buf, size_t* lenp, loff_t* ppos)
{
	hstate* h = H();
	// The table points at a static copy, so the current value is loaded first for a read, and a
	// write is applied only after it has been parsed.
	sysctl_nr_hugepages = h ? h->pool_target : 0;
	int err = proc_doulongvec_minmax(t, write, f, buf, lenp, ppos);
	// The target becomes the size actually reached: asking for 100 with memory for 60 makes later
	// reads show 60.
	if (!err && write && h)
		h->pool_target = set_max_huge_pages(h, sysctl_nr_hugepages);
	return err;
}

int overcommit_handler(sysctl_table* t, int write, file* f, user_ptr<char> buf, size_t* lenp, loff_t* ppos)
{
	hstate* h = H();
	sysctl_overcommit_hugepages = h ? h->pool_overcommit : 0;
	int err = proc_doulongvec_minmax(t, write, f, buf, lenp, ppos);
	if (!err && write && h) {
		// alloc_surplus_page compares against this limit under the same lock. Lowering it frees no
		// pages; it just stops new surplus ones.
		spin_guard g(&hugetlb_lock);
		h->pool_overcommit = sysctl_overcommit_hugepages;
	}
	return err;
}

int movable_handler(sysctl_table* t, int write, file* f, user_ptr<char> buf, size_t* lenp, loff_t* ppos)
{
	int err = proc_dointvec(t, write, f, buf, lenp, ppos);
	// proc_dointvec has already stored the new value in treat_as_movable.
	if (!err && write)
		pool_gfp = treat_as_movable ? GFP_HIGHUSER | GFP_KIND_MOVABLE : GFP_HIGHUSER;
	return err;
}

sysctl_table hugetlb_vm_table[] = {
	{ 0, "nr_hugepages", &sysctl_nr_hugepages, sizeof(unsigned long), 0644, nullptr, nullptr, nr_hugepages_handler,
		nullptr, nullptr, nullptr },
	{ 0, "nr_overcommit_hugepages", &sysctl_overcommit_hugepages, sizeof(unsigned long), 0644, nullptr, nullptr,
		overcommit_handler, nullptr, nullptr, nullptr },
	{ 0, "hugepages_treat_as_movable", &treat_as_movable, sizeof(int), 0644, nullptr, nullptr, movable_handler,
		nullptr, nullptr, nullptr },
	{ 0, "hugetlb_shm_group", &hugetlb_shm_group, sizeof(int), 0644, nullptr, nullptr, proc_dointvec,
		nullptr, nullptr, nullptr },
	{},
};
const sysctl_path vm_path[] = { { 2, "vm" }, {} };

// /sys/kernel/mm/hugepages/hugepages-4096kB/*
kobject* hugepages_kobj;
kobject* hstate_kobj;

// Accepts a decimal number with at most one trailing newline, so "12\n" passes while "12x" and an
// empty write do not. The text is copied to have room for the terminator, which limits it to 23
// characters.
bool parse_count(const char* buf, size_t count, unsigned long* out)
{
	char tmp[24];
	if (!count || count >= sizeof(tmp))
		return false;
	memcpy(tmp, buf, count);
	tmp[count] = 0;
	char* end;
	*out = simple_strtoul(tmp, &end, 10);
	if (end == tmp)
		return false;
	return *end == 0 || (*end == '\n' && end[1] == 0);
}

// H() is used without a null test in these handlers because the group is created after the pool
// has been registered.
ssize_t nr_show(kobject*, kobject_attribute*, char* buf) { return scnprintf(buf, 4096, "%lu\n", H()->pool_target); }
ssize_t nr_store(kobject*, kobject_attribute*, const char* buf, size_t count)
{
	unsigned long n;
	if (!parse_count(buf, count, &n))
		return 0;
	H()->pool_target = set_max_huge_pages(H(), n);
	return static_cast<ssize_t>(count);
}
ssize_t over_show(kobject*, kobject_attribute*, char* buf) { return scnprintf(buf, 4096, "%lu\n", H()->pool_overcommit); }
ssize_t over_store(kobject*, kobject_attribute*, const char* buf, size_t count)
{
	unsigned long n;
	if (!parse_count(buf, count, &n))
		return 0;
	spin_guard g(&hugetlb_lock);
	H()->pool_overcommit = n;
	return static_cast<ssize_t>(count);
}
ssize_t free_show(kobject*, kobject_attribute*, char* buf) { return scnprintf(buf, 4096, "%lu\n", H()->pool_free); }
ssize_t resv_show(kobject*, kobject_attribute*, char* buf) { return scnprintf(buf, 4096, "%lu\n", H()->pool_reserved); }
ssize_t surplus_show(kobject*, kobject_attribute*, char* buf) { return scnprintf(buf, 4096, "%lu\n", H()->pool_surplus); }

kobject_attribute nr_attr = { { "nr_hugepages", nullptr, 0644 }, nr_show, nr_store };
kobject_attribute over_attr = { { "nr_overcommit_hugepages", nullptr, 0644 }, over_show, over_store };
kobject_attribute free_attr = { { "free_hugepages", nullptr, 0444 }, free_show, nullptr };
kobject_attribute resv_attr = { { "resv_hugepages", nullptr, 0444 }, resv_show, nullptr };
kobject_attribute surplus_attr = { { "surplus_hugepages", nullptr, 0444 }, surplus_show, nullptr };
sysfs_attr* hstate_attrs[] = { &nr_attr.attr, &over_attr.attr, &free_attr.attr, &resv_attr.attr, &surplus_attr.attr,
	nullptr };
const sysfs_group hstate_group = { nullptr, nullptr, hstate_attrs };

// Called after hugetlb_add_hstate, which fills in the name used for the directory. Failure costs
// the sysfs files and leaves the pool working.
void hugetlb_sysfs_init()
{
	if (!mm_kobj)
		return;
	hugepages_kobj = kobject_create_and_add("hugepages", mm_kobj);
	if (!hugepages_kobj)
		return;
	hstate_kobj = kobject_create_and_add(default_pool.name, hugepages_kobj);
	if (!hstate_kobj || sysfs_create_group(hstate_kobj, &hstate_group))
		printk(KERN_ERR "Hugetlb: Unable to add hstate %s", default_pool.name);
}

void format_size(char* buf, size_t n, unsigned long bytes)
{
	if (bytes >= (1ul << 30))
		snprintf(buf, n, "%lu GB", bytes >> 30);
	else if (bytes >= (1ul << 20))
		snprintf(buf, n, "%lu MB", bytes >> 20);
	else
		snprintf(buf, n, "%lu KB", bytes >> 10);
}

void hugetlb_add_hstate(unsigned order)
{
	if (pool_registered) {
		printk(KERN_WARNING "hugepagesz= specified twice, ignoring\n");
		return;
	}
	BUG_ON(order == 0);
	hstate* h = &default_pool;
	h->order = order;
	// For order 10 with 4 KiB pages this is 0xFFC00000, and the name below becomes
	// hugepages-4096kB.
	h->mask = ~((PAGE_SIZE << order) - 1);
	INIT_LIST_HEAD(&h->free_list);
	snprintf(h->name, sizeof(h->name), "hugepages-%lukB", huge_page_size(h) / 1024);
	// Set last, so that H() does not hand out a half-filled hstate.
	pool_registered = true;
}

int __init hugetlb_init()
{
	// 4 MiB directory entries are the only huge pages this processor has.
	if (!cpu_has(&boot_cpu_data, X86_FEATURE_PSE))
		return 0;
	// An unsupported size brings a warning and nothing more; the pool is still made with
	// HUGETLB_ORDER.
	if (default_size && default_size != HPAGE_SIZE)
		printk(KERN_WARNING "hugepagesz: unsupported default size %lu MB, using 4 MB\n", default_size >> 20);
	hugetlb_add_hstate(HUGETLB_ORDER);
	hstate* h = &default_pool;
	unsigned long i = 0;
	for (; i < boot_pages; i++)
		if (!alloc_fresh_huge_page(h))
			break;
	// The target is what was obtained, which may be less than the boot option asked for.
	h->pool_target = i;
	char size[32];
	format_size(size, sizeof(size), huge_page_size(h));
	printk(KERN_INFO "HugeTLB registered %s page size, pre-allocated %ld pages\n", size,
		static_cast<long>(h->pool_free));
	if (!register_sysctl_paths(vm_path, hugetlb_vm_table))
		printk(KERN_ERR "HugeTLB: cannot register the tunables\n");
	hugetlb_sysfs_init();
	return 0;
}
subsys_initcall(hugetlb_init);

int __init hugepages_option(char* s)
{
	// The first hugepages= wins. The pages are not allocated here but in hugetlb_init, which runs
	// later as an initcall.
	if (boot_pages_given) {
		printk(KERN_WARNING "hugepages= specified twice without interleaving hugepagesz=, ignoring\n");
		return 1;
	}
	boot_pages_given = true;
	boot_pages = s ? simple_strtoul(s, nullptr, 10) : 0;
	return 1;
}
__setup("hugepages=", hugepages_option);

int __init default_hugepagesz_option(char* s)
{
	default_size = s ? static_cast<unsigned long>(memparse(s, nullptr)) : 0;
	return 1;
}
__setup("default_hugepagesz=", default_hugepagesz_option);

} // namespace
