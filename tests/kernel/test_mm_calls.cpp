// The mapping calls over existing areas: mprotect splitting and merging and
// rewriting entries, mremap in place and moving, msync, the locking calls,
// madvise and mincore.
#include <asm/page.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/mm.h>
#include <zuvex/mmzone.h>
#include <zuvex/sched.h>
#include <zuvex/syscalls.h>
#include <zuvex/uaccess.h>
#include <zuvex/vmalloc.h>
#include "mm_user.h"

using namespace ktest_mm_user;

namespace {

constexpr unsigned long RW = PROT_READ | PROT_WRITE;
constexpr unsigned long ANON = MAP_ANONYMOUS | MAP_PRIVATE;
constexpr unsigned long BASE = 0x30000000;

unsigned long map_fixed(unsigned long addr, unsigned long pages, unsigned long prot, unsigned long flags = ANON)
{
	return map(addr, pages * PAGE_SIZE, prot, flags | MAP_FIXED);
}

void touch(unsigned long addr, u32 v)
{
	(void)copy_to_user(reinterpret_cast<void*>(addr), &v, 4);
}

u32 peek(unsigned long addr)
{
	u32 v = 0xffffffff;
	(void)copy_from_user(&v, reinterpret_cast<void*>(addr), 4);
	return v;
}

void mprotect_middle_splits_and_merges_back(ktest_ctx* t)
{
	user_space us;
	KT_ASSERT(t, us.ok());
	mm_struct* mm = us.mm();
	KT_ASSERT_EQ(t, map_fixed(BASE, 3, RW), BASE);
	for (unsigned i = 0; i < 3; i++)
		touch(BASE + i * PAGE_SIZE, i);
	KT_EXPECT_EQ(t, sys_mprotect(BASE + PAGE_SIZE, PAGE_SIZE, PROT_READ), 0);
	KT_EXPECT_EQ(t, vma_count_of(mm), 3);
	KT_EXPECT(t, !(pte_of(mm, BASE + PAGE_SIZE) & _PAGE_RW));
	KT_EXPECT(t, pte_of(mm, BASE + PAGE_SIZE) & _PAGE_PRESENT);
	KT_EXPECT(t, pte_of(mm, BASE) & _PAGE_RW);
	// A user write to the read-only middle is refused.
	user_fault(BASE + PAGE_SIZE, 3, BASE);
	KT_EXPECT_EQ(t, take_pending(SIGSEGV_NR), SEGV_ACCERR);
	KT_EXPECT_EQ(t, peek(BASE + PAGE_SIZE), 1u);
	// Back to its neighbours' protection: one area again.
	KT_EXPECT_EQ(t, sys_mprotect(BASE + PAGE_SIZE, PAGE_SIZE, RW), 0);
	KT_EXPECT_EQ(t, vma_count_of(mm), 1);
	vm_area_struct* v = find_vma(mm, BASE);
	KT_ASSERT(t, v);
	KT_EXPECT_EQ(t, v->vm_begin, BASE);
	KT_EXPECT_EQ(t, v->vm_limit, BASE + 3 * PAGE_SIZE);
	// A private page that was read-only stays read-only until its write
	// fault (which reuses it: one mapping).
	page* before = page_of(mm, BASE + PAGE_SIZE);
	touch(BASE + PAGE_SIZE, 7);
	KT_EXPECT_EQ(t, page_of(mm, BASE + PAGE_SIZE), before);
	KT_EXPECT_EQ(t, peek(BASE + PAGE_SIZE), 7u);
}

void mprotect_argument_and_range_checks(ktest_ctx* t)
{
	user_space us;
	KT_ASSERT(t, us.ok());
	mm_struct* mm = us.mm();
	KT_ASSERT_EQ(t, map_fixed(BASE, 1, PROT_READ), BASE);
	KT_ASSERT_EQ(t, map_fixed(BASE + 2 * PAGE_SIZE, 1, PROT_READ), BASE + 2 * PAGE_SIZE);
	// Adding write to a private area that never had it charges it.
	vm_area_struct* v = find_vma(mm, BASE);
	KT_ASSERT(t, v && !(v->vm_flags & VM_COMMIT_CHARGED));
	KT_EXPECT_EQ(t, sys_mprotect(BASE, PAGE_SIZE, RW), 0);
	v = find_vma(mm, BASE);
	KT_EXPECT(t, v->vm_flags & VM_COMMIT_CHARGED);
	KT_EXPECT_EQ(t, sys_mprotect(BASE, PAGE_SIZE, PROT_READ), 0);
	v = find_vma(mm, BASE);
	KT_EXPECT(t, v->vm_flags & VM_COMMIT_CHARGED);
	struct {
		unsigned long start, len, prot;
		long expect;
	} cases[] = {
		{ BASE + 1, PAGE_SIZE, PROT_READ, -EINVAL },
		{ BASE, 0, PROT_READ, 0 },
		{ BASE, PAGE_SIZE, 0x10, -EINVAL },
		{ BASE, PAGE_SIZE, PROT_READ | PROT_GROWSDOWN | PROT_GROWSUP, -EINVAL },
		{ BASE, 3 * PAGE_SIZE, RW, -ENOMEM },           // the hole
		{ BASE + PAGE_SIZE, PAGE_SIZE, PROT_READ, -ENOMEM },
		{ BASE, PAGE_SIZE, PROT_READ | PROT_GROWSDOWN, -EINVAL },   // not a stack
		{ 0xfffff000, 0x2000, PROT_READ, -ENOMEM },
	};
	for (auto& c : cases)
		KT_EXPECT_EQ(t, sys_mprotect(c.start, c.len, c.prot), c.expect);
}

void mremap_grows_in_place_or_moves(ktest_ctx* t)
{
	user_space us;
	KT_ASSERT(t, us.ok());
	mm_struct* mm = us.mm();
	KT_ASSERT_EQ(t, map_fixed(BASE, 2, RW), BASE);
	touch(BASE + PAGE_SIZE, 0xabc);
	// Growing the last area of a free region: same address.
	KT_EXPECT_EQ(t, sys_mremap(BASE, 2 * PAGE_SIZE, 4 * PAGE_SIZE, 0, 0), static_cast<long>(BASE));
	KT_EXPECT_EQ(t, find_vma(mm, BASE)->vm_limit, BASE + 4 * PAGE_SIZE);
	KT_EXPECT_EQ(t, mm->total_vm, 4ul);
	// Blocked by a following area: -ENOMEM without may-move, else a move.
	KT_ASSERT_EQ(t, map_fixed(BASE + 4 * PAGE_SIZE, 1, PROT_READ), BASE + 4 * PAGE_SIZE);
	KT_EXPECT_EQ(t, sys_mremap(BASE, 4 * PAGE_SIZE, 6 * PAGE_SIZE, 0, 0), -ENOMEM);
	long moved = sys_mremap(BASE, 4 * PAGE_SIZE, 6 * PAGE_SIZE, 1, 0);
	unsigned long m = static_cast<unsigned long>(moved);
	KT_ASSERT(t, !mm_result_is_error(m) && m != BASE);
	KT_EXPECT_EQ(t, peek(m + PAGE_SIZE), 0xabcu);
	KT_EXPECT_EQ(t, find_vma(mm, BASE)->vm_begin, BASE + 4 * PAGE_SIZE);
	KT_EXPECT_EQ(t, mm->total_vm, 7ul);
	KT_EXPECT_EQ(t, mm->rss_anon, 1);
	// Fixed with overlapping source and destination.
	KT_EXPECT_EQ(t, sys_mremap(m, 2 * PAGE_SIZE, 2 * PAGE_SIZE, 3, m + PAGE_SIZE), -EINVAL);
	KT_EXPECT_EQ(t, sys_mremap(m, PAGE_SIZE, PAGE_SIZE, 4, 0), -EINVAL);
	// Shrinking unmaps the tail.
	KT_EXPECT_EQ(t, sys_mremap(m, 6 * PAGE_SIZE, 2 * PAGE_SIZE, 0, 0), moved);
	KT_EXPECT_EQ(t, mm->total_vm, 3ul);
	// Fixed move to a chosen place, the data goes along.
	KT_EXPECT_EQ(t, sys_mremap(m, 2 * PAGE_SIZE, 2 * PAGE_SIZE, 3, BASE + 8 * PAGE_SIZE),
		static_cast<long>(BASE + 8 * PAGE_SIZE));
	KT_EXPECT_EQ(t, peek(BASE + 9 * PAGE_SIZE), 0xabcu);
	KT_EXPECT_EQ(t, find_vma(mm, m) ? find_vma(mm, m)->vm_begin > m : true, true);
}

void msync_checks_and_holes(ktest_ctx* t)
{
	user_space us;
	KT_ASSERT(t, us.ok());
	KT_ASSERT_EQ(t, map_fixed(BASE, 1, RW), BASE);
	KT_ASSERT_EQ(t, map_fixed(BASE + 2 * PAGE_SIZE, 1, RW), BASE + 2 * PAGE_SIZE);
	KT_EXPECT_EQ(t, sys_msync(BASE, PAGE_SIZE, 8), -EINVAL);
	KT_EXPECT_EQ(t, sys_msync(BASE, PAGE_SIZE, 5), -EINVAL);
	KT_EXPECT_EQ(t, sys_msync(BASE + 4, PAGE_SIZE, 4), -EINVAL);
	KT_EXPECT_EQ(t, sys_msync(BASE, 0, 4), 0);
	KT_EXPECT_EQ(t, sys_msync(BASE, PAGE_SIZE, 4), 0);
	KT_EXPECT_EQ(t, sys_msync(BASE, 3 * PAGE_SIZE, 4), -ENOMEM);
	KT_EXPECT_EQ(t, sys_msync(BASE + 4 * PAGE_SIZE, PAGE_SIZE, 1), -ENOMEM);
}

// A range wholly inside the hole below an area answered 0, as if mapped:
// a program probing addresses with msync took every free page below its
// mappings for a used one.
void msync_of_a_hole_below_an_area_answered_0(ktest_ctx* t)
{
	user_space us;
	KT_ASSERT(t, us.ok());
	KT_ASSERT_EQ(t, map_fixed(BASE, 1, RW), BASE);
	KT_ASSERT_EQ(t, map_fixed(BASE + 4 * PAGE_SIZE, 2, RW), BASE + 4 * PAGE_SIZE);
	const struct {
		unsigned long start, pages;
		int flags;
		long result;
	} cases[] = {
		{ BASE + PAGE_SIZE, 1, 0, -ENOMEM },		// one free page between the areas
		{ BASE + PAGE_SIZE, 3, 4, -ENOMEM },		// the whole hole, up to the area
		{ BASE + 3 * PAGE_SIZE, 1, 1, -ENOMEM },	// the page right below the area
		{ BASE - 2 * PAGE_SIZE, 2, 2, -ENOMEM },	// below the first area
		{ BASE + 3 * PAGE_SIZE, 2, 4, -ENOMEM },	// the hole and the area's first page
		{ BASE + 4 * PAGE_SIZE, 2, 4, 0 },		// the area alone
		{ BASE, 1, 0, 0 },
	};
	for (const auto& c : cases)
		KT_EXPECT_EQ(t, sys_msync(c.start, c.pages * PAGE_SIZE, c.flags), c.result);
}

void mlock_locks_pages_and_stops_at_holes(ktest_ctx* t)
{
	user_space us;
	KT_ASSERT(t, us.ok());
	mm_struct* mm = us.mm();
	KT_ASSERT_EQ(t, map_fixed(BASE, 2, RW), BASE);
	KT_ASSERT_EQ(t, map_fixed(BASE + 3 * PAGE_SIZE, 1, RW), BASE + 3 * PAGE_SIZE);
	KT_EXPECT_EQ(t, sys_mlock(BASE, 4 * PAGE_SIZE), -ENOMEM);
	KT_EXPECT(t, find_vma(mm, BASE)->vm_flags & VM_MLOCKED);
	KT_EXPECT_EQ(t, mm->mlocked_vm, 2ul);
	page* p = page_of(mm, BASE + PAGE_SIZE);
	KT_ASSERT(t, p);
	KT_EXPECT(t, page_test(p, PAGE_MLOCKED));
	KT_EXPECT_EQ(t, sys_munlock(BASE, 2 * PAGE_SIZE), 0);
	KT_EXPECT_EQ(t, mm->mlocked_vm, 0ul);
	KT_EXPECT(t, !page_test(p, PAGE_MLOCKED));
	KT_EXPECT(t, !(find_vma(mm, BASE)->vm_flags & VM_MLOCKED));
	// Future mappings are locked after mlockall with the future flag;
	// existing ones are left alone.
	KT_EXPECT_EQ(t, sys_mlockall(0), -EINVAL);
	KT_EXPECT_EQ(t, sys_mlockall(2), 0);
	KT_EXPECT(t, !(find_vma(mm, BASE)->vm_flags & VM_MLOCKED));
	KT_ASSERT_EQ(t, map_fixed(BASE + 8 * PAGE_SIZE, 1, RW), BASE + 8 * PAGE_SIZE);
	KT_EXPECT(t, find_vma(mm, BASE + 8 * PAGE_SIZE)->vm_flags & VM_MLOCKED);
	KT_EXPECT(t, pte_of(mm, BASE + 8 * PAGE_SIZE) & _PAGE_PRESENT);
	KT_EXPECT_EQ(t, sys_munlockall(), 0);
	KT_EXPECT_EQ(t, mm->default_vm_flags & VM_MLOCKED, 0ul);
	KT_EXPECT_EQ(t, mm->mlocked_vm, 0ul);
}

void madvise_dontneed_drops_pages(ktest_ctx* t)
{
	user_space us;
	KT_ASSERT(t, us.ok());
	mm_struct* mm = us.mm();
	KT_ASSERT_EQ(t, map_fixed(BASE, 2, RW), BASE);
	KT_ASSERT_EQ(t, map_fixed(BASE + 3 * PAGE_SIZE, 1, RW), BASE + 3 * PAGE_SIZE);
	touch(BASE, 5);
	touch(BASE + PAGE_SIZE, 6);
	KT_EXPECT_EQ(t, mm->rss_anon, 2);
	KT_EXPECT_EQ(t, sys_madvise(BASE, PAGE_SIZE, 5), -EINVAL);
	KT_EXPECT_EQ(t, sys_madvise(BASE + 1, PAGE_SIZE, 4), -EINVAL);
	KT_EXPECT_EQ(t, sys_madvise(BASE, 4 * PAGE_SIZE, 4), -ENOMEM);   // the hole
	KT_EXPECT_EQ(t, mm->rss_anon, 0);
	KT_EXPECT_EQ(t, peek(BASE), 0u);
	// Sequential advice splits the area.
	KT_EXPECT_EQ(t, sys_madvise(BASE, PAGE_SIZE, 2), 0);
	KT_EXPECT(t, find_vma(mm, BASE)->vm_flags & VM_ADVISE_SEQUENTIAL);
	KT_EXPECT(t, !(find_vma(mm, BASE + PAGE_SIZE)->vm_flags & VM_ADVISE_SEQUENTIAL));
	KT_EXPECT_EQ(t, sys_madvise(BASE, PAGE_SIZE, 0), 0);
	KT_EXPECT_EQ(t, vma_count_of(mm), 2);
	// Don't fork: the child has no such area.
	KT_EXPECT_EQ(t, sys_madvise(BASE + 3 * PAGE_SIZE, PAGE_SIZE, 10), 0);
	mm_struct* child = dup_mm(current);
	KT_ASSERT(t, child);
	KT_EXPECT_EQ(t, vma_count_of(child), 1);
	KT_EXPECT_EQ(t, child->total_vm, 2ul);
	mmput(child);
	// Locked areas refuse don't-need.
	KT_EXPECT_EQ(t, sys_mlock(BASE, PAGE_SIZE), 0);
	KT_EXPECT_EQ(t, sys_madvise(BASE, PAGE_SIZE, 4), -EINVAL);
}

// A change to the middle of an area at the map-count limit cannot split
// it: each call answers with its own error word and leaves the area whole,
// its flags as they were and any commit charge it took given back.
void changes_that_cannot_split_leave_the_area_whole(ktest_ctx* t)
{
	struct {
		const char* what;
		unsigned long prot;
		long (*call)(unsigned long addr);
		long want;
	} const cases[] = {
		{ "mprotect adding write", PROT_READ, [](unsigned long a) { return sys_mprotect(a, PAGE_SIZE, RW); }, -ENOMEM },
		{ "mprotect dropping write", RW, [](unsigned long a) { return sys_mprotect(a, PAGE_SIZE, PROT_READ); },
			-ENOMEM },
		{ "madvise sequential", RW, [](unsigned long a) { return sys_madvise(a, PAGE_SIZE, 2); }, -EAGAIN },
		{ "mlock", RW, [](unsigned long a) { return sys_mlock(a, PAGE_SIZE); }, -ENOMEM },
	};
	for (const auto& c : cases) {
		user_space us;
		KT_ASSERT(t, us.ok());
		mm_struct* mm = us.mm();
		KT_ASSERT_EQ(t, map_fixed(BASE, 3, c.prot), BASE);
		unsigned long flags = find_vma(mm, BASE)->vm_flags;
		long committed = vm_committed_pages;
		int saved = sysctl_max_map_count;
		sysctl_max_map_count = vma_count_of(mm);
		long r = c.call(BASE + PAGE_SIZE);
		sysctl_max_map_count = saved;
		if (r != c.want)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld, wanted %ld", c.what, r, c.want);
		KT_EXPECT_EQ(t, vma_count_of(mm), 1);
		vm_area_struct* v = find_vma(mm, BASE);
		KT_ASSERT(t, v);
		KT_EXPECT_EQ(t, v->vm_begin, BASE);
		KT_EXPECT_EQ(t, v->vm_limit, BASE + 3 * PAGE_SIZE);
		KT_EXPECT_EQ(t, v->vm_flags, flags);
		KT_EXPECT_EQ(t, vm_committed_pages, committed);
		KT_EXPECT_EQ(t, mm->mlocked_vm, 0ul);
	}
}

void mincore_reports_resident_pages(ktest_ctx* t)
{
	user_space us;
	KT_ASSERT(t, us.ok());
	unsigned long vec = map(0, PAGE_SIZE, RW, ANON);
	KT_ASSERT(t, !mm_result_is_error(vec));
	KT_ASSERT_EQ(t, map_fixed(BASE, 4, RW), BASE);
	touch(BASE + PAGE_SIZE, 1);
	touch(BASE + 3 * PAGE_SIZE, 1);
	auto* uvec = reinterpret_cast<unsigned char*>(vec);
	KT_EXPECT_EQ(t, sys_mincore(BASE, 4 * PAGE_SIZE, ktest_kbuf(uvec)), 0);
	unsigned char got[4] = { 9, 9, 9, 9 };
	KT_EXPECT_EQ(t, copy_from_user(got, uvec, 4), 0ul);
	KT_EXPECT_EQ(t, got[0], 0);
	KT_EXPECT_EQ(t, got[1], 1);
	KT_EXPECT_EQ(t, got[2], 0);
	KT_EXPECT_EQ(t, got[3], 1);
	KT_EXPECT_EQ(t, sys_mincore(BASE + 4 * PAGE_SIZE, PAGE_SIZE, ktest_kbuf(uvec)), -ENOMEM);
	KT_EXPECT_EQ(t, sys_mincore(BASE + 1, PAGE_SIZE, ktest_kbuf(uvec)), -EINVAL);
	KT_EXPECT_EQ(t, sys_mincore(BASE, PAGE_SIZE, ktest_kbuf(reinterpret_cast<unsigned char*>(PAGE_OFFSET))), -EFAULT);
}

struct walk_counts {
	int ptes, present, holes, pmds, stop_after;
	unsigned long hole_start, hole_end;
};

int count_pte(pte_t* e, unsigned long, unsigned long, page_walk_ops* w)
{
	auto* c = static_cast<walk_counts*>(w->walk_private);
	c->ptes++;
	if (pte_present(*e))
		c->present++;
	return c->stop_after && c->ptes == c->stop_after ? -1 : 0;
}

int count_hole(unsigned long a, unsigned long e, page_walk_ops* w)
{
	auto* c = static_cast<walk_counts*>(w->walk_private);
	c->holes++;
	c->hole_start = a;
	c->hole_end = e;
	return 0;
}

int count_pmd(pgd_t*, unsigned long, unsigned long, page_walk_ops* w)
{
	static_cast<walk_counts*>(w->walk_private)->pmds++;
	return 0;
}

void page_walk_visits_entries_holes_and_tables(ktest_ctx* t)
{
	user_space us;
	KT_ASSERT(t, us.ok());
	mm_struct* mm = us.mm();
	KT_ASSERT_EQ(t, map_fixed(BASE, 2, RW), BASE);
	touch(BASE, 1);
	walk_counts c = {};
	page_walk_ops w = {};
	w.walk_mm = mm;
	w.walk_private = &c;
	w.visit_pte = count_pte;
	w.visit_hole = count_hole;
	KT_EXPECT_EQ(t, mm_walk_page_tables(BASE, BASE + 2 * PAGE_SIZE, &w), 0);
	KT_EXPECT_EQ(t, c.ptes, 2);
	KT_EXPECT_EQ(t, c.present, 1);
	KT_EXPECT_EQ(t, c.holes, 0);
	// A range inside a step without a page table: one hole, clipped.
	c = {};
	KT_EXPECT_EQ(t, mm_walk_page_tables(BASE + 0x1001000, BASE + 0x1003000, &w), 0);
	KT_EXPECT_EQ(t, c.holes, 1);
	KT_EXPECT_EQ(t, c.hole_start, BASE + 0x1001000);
	KT_EXPECT_EQ(t, c.hole_end, BASE + 0x1003000);
	KT_EXPECT_EQ(t, c.ptes, 0);
	// Only the table callback: once per present table, no entries.
	c = {};
	page_walk_ops pm = {};
	pm.walk_mm = mm;
	pm.walk_private = &c;
	pm.visit_pmd = count_pmd;
	KT_EXPECT_EQ(t, mm_walk_page_tables(BASE - 0x800000, BASE + 0x800000, &pm), 0);
	KT_EXPECT_EQ(t, c.pmds, 1);
	// A callback's error stops the walk.
	c = {};
	c.stop_after = 3;
	KT_EXPECT_EQ(t, mm_walk_page_tables(BASE, BASE + 10 * PAGE_SIZE, &w), -1);
	KT_EXPECT_EQ(t, c.ptes, 3);
	w.walk_mm = nullptr;
	KT_EXPECT_EQ(t, mm_walk_page_tables(BASE, BASE + PAGE_SIZE, &w), -EINVAL);
}

// A vmalloc mapping made after the address space was created reaches it
// through the fault, which copies the master directory's entry.
void vmalloc_fault_copies_the_directory_entry(ktest_ctx* t)
{
	user_space us;
	KT_ASSERT(t, us.ok());
	mm_struct* mm = us.mm();
	auto* p = static_cast<char*>(vmalloc(12ul << 20));
	KT_ASSERT(t, p);
	unsigned long a = reinterpret_cast<unsigned long>(p) + (8ul << 20);
	bool was_missing = !(mm->page_dir[pgd_index(a)] & _PAGE_PRESENT);
	p[8ul << 20] = 42;
	KT_EXPECT_EQ(t, p[8ul << 20], 42);
	KT_EXPECT_EQ(t, mm->page_dir[pgd_index(a)], kernel_page_dir[pgd_index(a)]);
	if (!was_missing)
		printk("mm_calls: the directory entry existed already\n");
	vfree(p);
}

} // namespace

KTEST_SUITE(mm_calls, KTEST_CASE(page_walk_visits_entries_holes_and_tables),
	KTEST_CASE(vmalloc_fault_copies_the_directory_entry), KTEST_CASE(mprotect_middle_splits_and_merges_back),
	KTEST_CASE(mprotect_argument_and_range_checks), KTEST_CASE(mremap_grows_in_place_or_moves),
	KTEST_CASE(msync_checks_and_holes),
	KTEST_CASE(msync_of_a_hole_below_an_area_answered_0), KTEST_CASE(mlock_locks_pages_and_stops_at_holes),
	KTEST_CASE(madvise_dontneed_drops_pages), KTEST_CASE(changes_that_cannot_split_leave_the_area_whole),
	KTEST_CASE(mincore_reports_resident_pages));
