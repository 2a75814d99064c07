// Page-table copy for fork (copy-on-write), unmapping of user ranges with a
// work budget, freeing of page tables no area needs, and the removal of a
// file range from every mapping of it.
#include <asm/pgtable.h>
#include <zuvex/hugetlb.h>
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/kernel.h>
#include <zuvex/mm.h>
#include <zuvex/mmzone.h>
#include <zuvex/pagemap.h>
#include <zuvex/pagevec.h>
#include <zuvex/sched.h>
#include <zuvex/udrv.h>
#include "mm_internal.h"

namespace {
constexpr long UNMAP_BUDGET = 32768;
constexpr unsigned long COPY_MASK = VM_HUGE_PAGES | VM_NONLINEAR_FILE | VM_RAW_FRAMES | VM_INSERTED_PAGES | VM_UDRV;
static_assert(COPY_MASK == 0x42C00400);
} // namespace

void tlb_gather_finish(tlb_gather* tlb)
{
	if (tlb->need_flush)
		mm_flush_tlb(tlb->mm);
	tlb->need_flush = false;
	// Every flush clears need_flush, and each table set it when it came:
	// the tables kept are covered by now.
	pte_gather_release_tables(tlb);
}

// --- unmapping -----------------------------------------------------------

namespace {

// The rare cases of an entry met by an unmap or a fork's copy, out of
// their loops: an entry the inline test does not resolve to a page, and a
// bad one.  The address
// comes from the entry's place in its table.
unsigned long entry_address(const pte_t* table, unsigned long base, const pte_t* ptep)
{
	return base + (static_cast<unsigned long>(ptep - table) << PAGE_SHIFT);
}
// They keep every register they use (no_caller_saved_registers): the
// loops then need not give up the few registers of this target to values
// that must survive a call they almost never make.
[[gnu::noinline, gnu::cold, gnu::no_caller_saved_registers]] page* entry_page_slow(vm_area_struct* v,
	const pte_t* table, unsigned long base, const pte_t* ptep, pte_t e)
{
	return pte_to_normal_page_slow(v, entry_address(table, base, ptep), e);
}
[[gnu::noinline, gnu::cold, gnu::no_caller_saved_registers]] void entry_report(vm_area_struct* v,
	const pte_t* table, unsigned long base, const pte_t* ptep, pte_t e, page* p)
{
	pte_report_bad_map(v, entry_address(table, base, ptep), e, p);
}
// The run of empty entries after one the loops met empty; out of line so
// that the string scan's fixed registers stay out of the loops' present
// entries.
[[gnu::noinline, gnu::no_caller_saved_registers]] long empty_run_after(const pte_t* ptep, long cap)
{
	return pte_empty_run(ptep + 1, cap);
}
// An unmapped file page takes the entry's dirty and young bits.
[[gnu::noinline, gnu::no_caller_saved_registers]] void unmap_file_page(vm_area_struct* v, page* p, pte_t e)
{
	if (e & _PAGE_DIRTY)
		(void)set_page_dirty(p);
	if ((e & _PAGE_ACCESSED) && !(v->vm_flags & VM_ADVISE_SEQUENTIAL))
		mark_page_accessed(p);
}
// The map count's drop went negative: the page's last mapping is gone,
// and a count below that is a bad one.
[[gnu::noinline, gnu::no_caller_saved_registers]] void unmap_last_mapping(vm_area_struct* v, const pte_t* table,
	unsigned long base, const pte_t* ptep, pte_t e, page* p)
{
	rmap_last_mapping_removed(p);
	if (p->mapcount < -1) [[unlikely]]
		entry_report(v, table, base, ptep, e, p);
}

// The end of an unmap slice met inside a page table, closed where it is
// met: the gather is finished (the TLB flush of what the slice cleared,
// with what earlier tables of the slice left to flush) and the reschedule
// test made.  True when the walk goes on with a fresh budget; false when a
// reschedule is due and the walk must leave the table (and its lock) for
// its caller to give the processor up or hand the restart address back.
// The table is looked at again only then, so a slice costs the flush and
// the test, not a return to the area walk and a new look-up.
[[gnu::noinline, gnu::no_caller_saved_registers]] bool unmap_slice_end(tlb_gather* tlb, long cleared)
{
	if (cleared || tlb->need_flush)
		mm_flush_tlb(tlb->mm);
	tlb->need_flush = false;
	return !need_resched();
}

// What the unmap of one table cleared, counted outside the loop over its
// present entries: each of them costs the budget a page's units, so their
// number since a mark is what the budget lost past it less the units of
// the entries that cleared no page's mapping (the empty ones, and the
// rare present ones a file-range removal leaves or that have no page
// record, charged a page's units each), which are counted where met.
struct unmap_counts {
	long mark;            // the budget at the mark
	long other = 0;       // units since the mark that cleared no page's mapping
	long cleared = 0;     // page mappings cleared before the mark
	long file = 0;        // of all cleared, file pages
	explicit unmap_counts(long left) : mark(left) {}
	long since_mark(long left) const { return (mark - left - other) >> PAGE_SHIFT; }
	void remark(long since, long left)
	{
		cleared += since;
		mark = left;
		other = 0;
	}
};

// Clears the entries of [addr, end) in one page table; returns where it
// stopped (a reschedule due at a slice's end stops it early).  Built
// twice: with the details of a file-range removal and without (exit,
// munmap), so the common loop tests none of them.
template <bool WithDetails>
unsigned long unmap_pte_range(tlb_gather* tlb, vm_area_struct* v, pte_t* table, unsigned long addr,
	unsigned long end, long* budget, unmap_details* details)
{
	mm_struct* mm = v->vm_owner;
	// The budget and the entry pointer in locals, the counts kept from
	// the budget (above), and the address of an entry derived from its
	// place in the table only where a rare path needs it: the loop over a
	// full table then keeps what it uses in registers.  Most entries of
	// a sparse table are empty, and a run of them is passed in one scan.
	long left = *budget;
	unmap_counts n(left);
	const unsigned long base = addr & PGDIR_MASK;
	pte_t* ptep = table + pte_index(addr);
	pte_t* const last = ptep + ((end - addr) >> PAGE_SHIFT);
	spin_lock(&mm->page_table_lock);
	for (;;) {
		pte_t e = *ptep;
		if (!e) {
			// With the empty entries right after it, as far as the
			// range and the budget (one unit each) reach; the step
			// then moves past the last of them.
			long cap = (last - ptep) - 1;
			if (cap > left - 1)
				cap = left - 1;
			long k = empty_run_after(ptep, cap);
			ptep += k;
			left -= k + 1;
			n.other += k + 1;
		} else if (pte_present(e)) [[likely]] {
			left -= PAGE_SIZE;
			unsigned long pfn = e >> PAGE_SHIFT;
			page* p;
			if (!(e & PTE_RAW_FRAME) && pfn < max_mapnr) [[likely]] {
				p = pfn_to_page(pfn);
			} else if (!(p = entry_page_slow(v, table, base, ptep, e))) {
				// A frame without a page record: only the entry goes.
				*ptep = 0;
				tlb->need_flush = true;
				n.other += PAGE_SIZE;
				goto step;
			}
			if (WithDetails) {
				if ((details->check_mapping && details->check_mapping != p->mapping_ptr) ||
					(details->nonlinear_vma &&
						(p->index < details->first_index || p->index > details->last_index))) {
					n.other += PAGE_SIZE;
					goto step;
				}
			}
			*ptep = 0;
			if (WithDetails && details->nonlinear_vma) {
				unsigned long linear = ((entry_address(table, base, ptep) - v->vm_begin) >> PAGE_SHIFT) + v->vm_file_pgoff;
				if (p->index != linear)
					*ptep = pgoff_to_pte(p->index);
			}
			if (!page_is_anon(p)) [[unlikely]] {
				unmap_file_page(v, p, e);
				n.file++;
			}
			// rmap_remove_page, with the map count's sign (the last
			// mapping gone, or a bad count below it) tested once.
			if (page_mapcount_dec(p)) [[unlikely]]
				unmap_last_mapping(v, table, base, ptep, e, p);
			put_page(p);
		} else if (!WithDetails) {
			if (!(pte_is_file(e) && (v->vm_flags & VM_NONLINEAR_FILE)))
				entry_report(v, table, base, ptep, e, nullptr);
			*ptep = 0;
		}
	step:
		++ptep;
		if (left <= 0) [[unlikely]] {
			long since = n.since_mark(left);
			bool go_on = unmap_slice_end(tlb, since);
			if (!go_on) {
				n.remark(since, left);
				break;
			}
			n.remark(since, UNMAP_BUDGET);
			left = UNMAP_BUDGET;
		}
		if (ptep == last)
			break;
	}
	long since = n.since_mark(left);
	*budget = left;
	mm->rss_file -= n.file;
	mm->rss_anon -= n.cleared + since - n.file;
	// The pages of the entries cleared are released already, and the
	// unlock may preempt this task for another thread of the same space,
	// which the switch gives no fresh directory load: their translations
	// go before the lock does, or that thread would still reach pages
	// that may be somebody else's by then.
	if (since || tlb->need_flush) {
		mm_flush_tlb(mm);
		tlb->need_flush = false;
	}
	spin_unlock(&mm->page_table_lock);
	return entry_address(table, base, ptep);
}

unsigned long unmap_page_range(tlb_gather* tlb, vm_area_struct* v, unsigned long addr, unsigned long end,
	long* budget, unmap_details* details)
{
	if (details && !details->check_mapping && !details->nonlinear_vma)
		details = nullptr;
	mm_struct* mm = v->vm_owner;
	while (addr != end && *budget > 0) {
		unsigned long next = pgd_next(addr, end);
		pgd_t* pgd = mm_pgd_entry(mm, addr);
		if (!*pgd) {
			(*budget)--;
			addr = next;
			continue;
		}
		if (!pgd_good(*pgd)) {
			pgd_report_bad(pgd, __LINE__);
			(*budget)--;
			addr = next;
			continue;
		}
		addr = details ? unmap_pte_range<true>(tlb, v, pgd_table(*pgd), addr, next, budget, details)
			: unmap_pte_range<false>(tlb, v, pgd_table(*pgd), addr, next, budget, nullptr);
	}
	return addr;
}

} // namespace

unsigned long mm_unmap_vmas(tlb_gather* tlb, vm_area_struct* v, unsigned long start, unsigned long end,
	unsigned long* nr_accounted, unmap_details* details)
{
	long budget = UNMAP_BUDGET;
	bool index_held = details && details->index_held;
	for (; v && v->vm_begin < end; v = v->vm_succ) {
		unsigned long s = start > v->vm_begin ? start : v->vm_begin;
		unsigned long e = end < v->vm_limit ? end : v->vm_limit;
		if (s >= e)
			continue;
		if (v->vm_flags & VM_COMMIT_CHARGED)
			*nr_accounted += (e - s) >> PAGE_SHIFT;
		while (s != e) {
			if (v->vm_flags & VM_HUGE_PAGES) {
				hugetlb_unmap_range(v, s, e, nullptr);
				budget -= static_cast<long>((e - s) >> PGDIR_SHIFT);
				s = e;
			} else if (v->vm_flags & VM_UDRV) {
				udrv_unmap_area(v, s, e);
				budget -= static_cast<long>(e - s);
				s = e;
			} else {
				s = unmap_page_range(tlb, v, s, e, &budget, details);
			}
			if (budget > 0) {
				BUG_ON(s != e);
				break;
			}
			tlb_gather_finish(tlb);
			if (need_resched()) {
				if (index_held)
					return s;
				cond_resched();
			}
			budget = UNMAP_BUDGET;
		}
	}
	return end;
}

unsigned long vma_unmap_range(vm_area_struct* v, unsigned long addr, unsigned long size, unmap_details* details)
{
	mm_struct* mm = v->vm_owner;
	lru_pagevecs_drain();
	mm_update_rss_peak(mm);
	tlb_gather tlb = { mm, false, false };
	unsigned long nr = 0;
	unsigned long end = mm_unmap_vmas(&tlb, v, addr, addr + size, &nr, details);
	tlb_gather_finish(&tlb);
	return end;
}

int zap_vma_ptes(vm_area_struct* v, unsigned long addr, unsigned long size)
{
	if (addr < v->vm_begin || addr + size > v->vm_limit || !(v->vm_flags & VM_RAW_FRAMES))
		return -1;
	(void)vma_unmap_range(v, addr, size, nullptr);
	return 0;
}

// --- file-range removal -----------------------------------------------------

namespace {

// Unmaps [start, end) of v for a truncation; 1 when interrupted.
int unmap_mapping_range_vma(vm_area_struct* v, unsigned long start, unsigned long end, unmap_details* d)
{
	unsigned long restart = v->vm_trunc_seq;
	if (!(restart & ~PAGE_MASK) && restart > start) {
		if (restart >= end) {
			v->vm_trunc_seq = d->truncate_count;
			return 0;
		}
		start = restart;
	}
	for (;;) {
		unsigned long reached = vma_unmap_range(v, start, end - start, d);
		if (reached >= end) {
			v->vm_trunc_seq = d->truncate_count;
			if (!need_resched())
				return 0;
		} else {
			v->vm_trunc_seq = static_cast<unsigned>(reached);
			if (!need_resched()) {
				start = reached;
				continue;
			}
		}
		// Break the index lock for the reschedule; the walk starts over
		// and skips the areas already done by their sequence, this one
		// resumes at its restart address.
		preempt_enable();
		cond_resched();
		preempt_disable();
		return 1;
	}
}

} // namespace

void unmap_mapping_range(mapping* m, s64 holebegin, s64 holelen, int even_cows)
{
	constexpr unsigned long MAX_INDEX = ~0ul;
	unsigned long first = static_cast<unsigned long>(static_cast<u64>(holebegin) >> PAGE_SHIFT);
	u64 count64 = (static_cast<u64>(holelen) + PAGE_SIZE - 1) >> PAGE_SHIFT;
	unmap_details d = {};
	d.check_mapping = even_cows ? nullptr : m;
	d.first_index = first;
	if (!holelen || count64 > MAX_INDEX - first)
		d.last_index = MAX_INDEX;
	else
		d.last_index = first + static_cast<unsigned long>(count64) - 1;
	prio_tree_index* root = mapping_area_index(m);
	// Other tasks update the index with preemption off; the walk holds it
	// off too and breaks only at the per-area restart points.
	index_guard g;
	d.index_held = true;
	m->truncate_count++;
	if (!(m->truncate_count & ~PAGE_MASK)) {
		if (m->truncate_count == 0) {
			prio_tree_iter it;
			prio_tree_iter_init(&it, root, 0, MAX_INDEX);
			for (vm_area_struct* v = vma_prio_iter_next(nullptr, &it); v; v = vma_prio_iter_next(v, &it))
				v->vm_trunc_seq = 0;
			for (list_head* l = m->i_mmap_nonlinear.next; l != &m->i_mmap_nonlinear; l = l->next)
				vma_from_nonlinear_link(l)->vm_trunc_seq = 0;
		}
		m->truncate_count++;
	}
	d.truncate_count = m->truncate_count;
	if (!prio_tree_empty(root)) {
	restart:
		prio_tree_iter it;
		prio_tree_iter_init(&it, root, d.first_index, d.last_index);
		for (vm_area_struct* v = vma_prio_iter_next(nullptr, &it); v; v = vma_prio_iter_next(v, &it)) {
			if (v->vm_trunc_seq == d.truncate_count)
				continue;
			unsigned long vba = v->vm_file_pgoff;
			unsigned long vea = vba + vma_pages(v) - 1;
			unsigned long zba = d.first_index > vba ? d.first_index : vba;
			unsigned long zea = d.last_index < vea ? d.last_index : vea;
			if (unmap_mapping_range_vma(v, ((zba - vba) << PAGE_SHIFT) + v->vm_begin,
				    ((zea - vba + 1) << PAGE_SHIFT) + v->vm_begin, &d))
				goto restart;
		}
	}
	if (!list_empty(&m->i_mmap_nonlinear)) {
	restart_nl:
		for (list_head* l = m->i_mmap_nonlinear.next; l != &m->i_mmap_nonlinear; l = l->next) {
			vm_area_struct* v = vma_from_nonlinear_link(l);
			if (v->vm_trunc_seq == d.truncate_count)
				continue;
			d.nonlinear_vma = v;
			if (unmap_mapping_range_vma(v, v->vm_begin, v->vm_limit, &d))
				goto restart_nl;
		}
	}
}

// --- fork copy ------------------------------------------------------------------

namespace {

// The reschedule points of a fork's copy: an entry that is not empty
// costs 8 units, an empty one 1; once 32 are spent the copy stops there if
// a reschedule is due, and counts again from 0.
constexpr long COPY_CHECK_UNITS = 32, COPY_ENTRY_UNITS = 8;

// Copies the entries of [addr, next) of one table into the child's;
// returns where it stopped (next, or earlier for a reschedule).  Built for
// each kind of area (what the copy takes off the parent's and the child's
// entries), so the loop tests none of it.  The entry pointers and the
// units left before the next check in locals, and the address of an entry
// derived from its place in the table where a rare path needs it: the
// loop over a full table keeps what it uses in registers.  The resident
// counts come from the units spent (8 for each entry that is not empty)
// less what the rarer entries count where met: the empty ones, the ones
// with no page to count, and file pages.
template <pte_t CowRw, pte_t Keep>
unsigned long copy_pte_range(mm_struct* dst, mm_struct* src, vm_area_struct* v, pte_t* st, pte_t* dt,
	unsigned long addr, unsigned long next)
{
	const long delta = dt - st;
	const unsigned long base = addr & PGDIR_MASK;
	pte_t* sp = st + pte_index(addr);
	pte_t* const last = sp + ((next - addr) >> PAGE_SHIFT);
	long room = COPY_CHECK_UNITS, spent = 0;
	long empties = 0, uncounted = 0, rss_file = 0;
	spin_lock(&src->page_table_lock);
	for (; sp != last; sp++) {
		if (room <= 0) [[unlikely]] {
			spent += COPY_CHECK_UNITS - room;
			room = COPY_CHECK_UNITS;
			if (need_resched())
				break;
		}
		pte_t e = *sp;
		if (!e) {
			// With the empty entries right after it, as long as none
			// of them would reach the next check.
			long cap = (last - sp) - 1;
			if (cap > room - 1)
				cap = room - 1;
			long k = empty_run_after(sp, cap);
			room -= k + 1;
			empties += k + 1;
			sp += k;
			continue;
		}
		room -= COPY_ENTRY_UNITS;
		if (pte_present(e)) [[likely]] {
			if (e & CowRw) {
				e &= ~_PAGE_RW;
				*sp = e;
			}
			e &= Keep;
			unsigned long pfn = e >> PAGE_SHIFT;
			page* p;
			if (!(e & PTE_RAW_FRAME) && pfn < max_mapnr) [[likely]] {
				p = pfn_to_page(pfn);
			} else if (!(p = entry_page_slow(v, st, base, sp, e))) {
				uncounted++;
				goto store;
			}
			get_page(p);
			(void)page_mapcount_inc(p);
			if (!page_is_anon(p)) [[unlikely]] {
				// A branch, not the compiler's flag arithmetic on
				// every page: file pages are the rare case.
				asm volatile("");
				rss_file++;
			}
		} else {
			uncounted++;
		}
	store:
		sp[delta] = e;
	}
	long nonempty = (spent + COPY_CHECK_UNITS - room - empties) / COPY_ENTRY_UNITS;
	spin_unlock(&src->page_table_lock);
	dst->rss_file += rss_file;
	dst->rss_anon += nonempty - uncounted - rss_file;
	return entry_address(st, base, sp);
}

} // namespace

int mm_copy_vma_page_tables(mm_struct* dst, mm_struct* src, vm_area_struct* v)
{
	if (!(v->vm_flags & COPY_MASK) && !v->anon_vma)
		return 0;
	if (v->vm_flags & VM_HUGE_PAGES)
		return hugetlb_copy_page_tables(dst, src, v);
	// The copy of a private writable area is write-protected in both; a
	// shared area's child entries start clean; every copy starts old.
	auto copy = (v->vm_flags & VM_PERM_SHARED) ? copy_pte_range<0, ~static_cast<pte_t>(_PAGE_ACCESSED | _PAGE_DIRTY)>
		: (v->vm_flags & VM_ALLOW_WRITE) ? copy_pte_range<_PAGE_RW, ~static_cast<pte_t>(_PAGE_ACCESSED)>
		: copy_pte_range<0, ~static_cast<pte_t>(_PAGE_ACCESSED)>;
	unsigned long addr = v->vm_begin, end = v->vm_limit;
	while (addr != end) {
		unsigned long next = pgd_next(addr, end);
		pgd_t* spgd = mm_pgd_entry(src, addr);
		if (!*spgd) {
			addr = next;
			continue;
		}
		if (!pgd_good(*spgd)) {
			pgd_report_bad(spgd, __LINE__);
			addr = next;
			continue;
		}
		pgd_t* dpgd = mm_pgd_entry(dst, addr);
		if (!*dpgd && mm_pte_table_install(dst, dpgd, addr))
			return -ENOMEM;
		unsigned long reached = copy(dst, src, v, pgd_table(*spgd), pgd_table(*dpgd), addr, next);
		if (reached != next)
			cond_resched();
		addr = reached;
	}
	return 0;
}

// --- freeing page tables ------------------------------------------------------------

void mm_free_page_table_range(tlb_gather* tlb, unsigned long start, unsigned long end, unsigned long floor,
	unsigned long ceiling)
{
	mm_struct* mm = tlb->mm;
	start &= PGDIR_MASK;
	if (start < floor) {
		start += PGDIR_SIZE;
		if (!start)
			return;
	}
	if (ceiling) {
		ceiling &= PGDIR_MASK;
		if (!ceiling)
			return;
	}
	if (end - 1 > ceiling - 1)
		end -= PGDIR_SIZE;
	if (start > end - 1)
		return;
	if (end > TASK_SIZE || !end)
		end = TASK_SIZE;
	for (unsigned long addr = start; addr < end && addr >= start; addr += PGDIR_SIZE) {
		pgd_t* pgd = mm_pgd_entry(mm, addr);
		if (!*pgd)
			continue;
		if (!pgd_good(*pgd)) {
			pgd_report_bad(pgd, __LINE__);
			continue;
		}
		page* table = pfn_to_page(*pgd >> PAGE_SHIFT);
		{
			// The write side of mmap_sem keeps the faults out already; the
			// entry and the count go under the lock the fault's install
			// takes all the same, so that the count has one guard.
			spin_guard ptl(&mm->page_table_lock);
			*pgd = 0;
			mm->pte_table_count--;
		}
		pte_page_free_tlb(tlb, table);
	}
}

void mm_free_vma_page_tables(tlb_gather* tlb, vm_area_struct* v, unsigned long floor, unsigned long ceiling)
{
	while (v) {
		vm_area_struct* next = v->vm_succ;
		unsigned long addr = v->vm_begin;
		anon_vma_detach_vma(v);
		vma_file_unlink(v);
		if (v->vm_flags & (VM_HUGE_PAGES | VM_UDRV)) {
			mm_free_page_table_range(tlb, addr, v->vm_limit, floor, next ? next->vm_begin : ceiling);
		} else {
			while (next && next->vm_begin <= v->vm_limit + PGDIR_SIZE &&
				!(next->vm_flags & (VM_HUGE_PAGES | VM_UDRV))) {
				v = next;
				next = v->vm_succ;
				anon_vma_detach_vma(v);
				vma_file_unlink(v);
			}
			mm_free_page_table_range(tlb, addr, v->vm_limit, floor, next ? next->vm_begin : ceiling);
		}
		v = next;
	}
}

// --- truncation of mapped files ----------------------------------------------

namespace {

// The 64-bit size is two stores: with preemption off no reader on this
// processor sees half of it.
void set_size(inode* ino, loff_t size)
{
	preempt_guard whole;
	ino->i_size = size;
}

} // namespace

int vmtruncate_range(inode* ino, loff_t offset, loff_t end)
{
	if (!ino->i_ops || !ino->i_ops->punch_range)
		return -ENOSYS;
	mapping* m = ino->i_mapping;
	mutex_guard g(&ino->i_mutex);
	// Mapped copies go first, and again after: a fault may have brought a
	// page back in between.
	unmap_mapping_range(m, offset, end - offset + 1, 1);
	ino->i_ops->punch_range(ino, offset, end);
	unmap_mapping_range(m, offset, end - offset + 1, 1);
	return 0;
}

int vmtruncate(inode* ino, loff_t size)
{
	mapping* m = ino->i_mapping;
	if (size > ino->i_size) {
		unsigned long limit = task_rlimit(current, RLIMIT_FSIZE);
		if (limit != RLIM_INFINITY && static_cast<u64>(size) > limit) {
			send_sig(SIGXFSZ, current, 0);
			return -EFBIG;
		}
		if (static_cast<u64>(size) > ino->i_sb->s_maxbytes)
			return -EFBIG;
		set_size(ino, size);
	} else {
		set_size(ino, size);
		unmap_mapping_range(m, size + PAGE_SIZE - 1, 0, 1);
		truncate_inode_pages(m, size);
		unmap_mapping_range(m, size + PAGE_SIZE - 1, 0, 1);
	}
	if (ino->i_ops && ino->i_ops->truncate)
		ino->i_ops->truncate(ino);
	return 0;
}
