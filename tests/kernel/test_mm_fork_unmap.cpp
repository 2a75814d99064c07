// The fork copy and the unmap walk keep their counts outside the loops over
// present entries: the resident counts come from the work budget's and the
// reschedule check's units, and a slice of the unmap ends inside the page
// table it reached.  Every layout of empty, file and anonymous entries,
// across a page-table boundary and the slices' ends, must leave the
// child's resident counts, the pages' map and reference counts and the
// entries themselves as one count per entry would.
#include <asm/traps.h>
#include <zuvex/fs.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/mm.h>
#include <zuvex/pagevec.h>
#include <zuvex/rwsem.h>
#include <zuvex/sched.h>
#include <zuvex/syscalls.h>
#include <zuvex/uaccess.h>
#include "mm_user.h"
#include "private_root.h"

using namespace ktest_mm_user;

namespace {

// 1100 pages from 40 below a 4 MiB boundary: two page tables, the second
// entered part way through a slice.
constexpr unsigned PAGES = 1100;
constexpr unsigned long BASE = 0x30000000ul - 40 * PAGE_SIZE;
// The child unmaps [CUT_FROM, CUT_TO) first, then the rest goes at exit.
constexpr unsigned CUT_FROM = 17, CUT_TO = 917;

enum entry_kind : u8 { EMPTY, FILE_PAGE, ANON_PAGE };

struct layout {
	const char* name;
	entry_kind (*kind)(unsigned i);
};

const layout layouts[] = {
	{ "every page anonymous", [](unsigned) { return ANON_PAGE; } },
	{ "every page a file page, one anonymous",
		[](unsigned i) { return i == 600 ? ANON_PAGE : FILE_PAGE; } },
	{ "file and anonymous in turn", [](unsigned i) { return i % 2 ? FILE_PAGE : ANON_PAGE; } },
	{ "every third anonymous", [](unsigned i) { return i % 3 ? EMPTY : ANON_PAGE; } },
	{ "runs of 5 in 45", [](unsigned i) { return i % 45 < 5 ? (i % 45 == 2 ? FILE_PAGE : ANON_PAGE) : EMPTY; } },
	{ "runs of 29 empty in 37", [](unsigned i) { return i % 37 < 29 ? EMPTY : ANON_PAGE; } },
	{ "the ends and the table's edge",
		[](unsigned i) {
			return (i == 0 || i == 1 || i == 39 || i == 40 || i == 41 || i == PAGES - 1) ? ANON_PAGE : EMPTY;
		} },
	{ "one page past the cut", [](unsigned i) { return i == CUT_TO ? ANON_PAGE : EMPTY; } },
	{ "eight, then one empty, then eight",
		[](unsigned i) { return (i >= 100 && i < 117 && i != 108) ? ANON_PAGE : EMPTY; } },
};

struct counts {
	long anon, file;
};

counts count_kinds(const layout& l, unsigned from, unsigned to)
{
	counts c = { 0, 0 };
	for (unsigned i = from; i < to; i++) {
		entry_kind k = l.kind(i);
		c.anon += k == ANON_PAGE;
		c.file += k == FILE_PAGE;
	}
	return c;
}

// The file behind the private mapping, PAGES pages of known bytes.
long make_file()
{
	long fd = sys_open(ktest_kbuf("/fork_unmap"), O_RDWR | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		return fd;
	static char buf[PAGE_SIZE];
	for (unsigned i = 0; i < PAGES; i++) {
		for (unsigned j = 0; j < PAGE_SIZE; j++)
			buf[j] = static_cast<char>(i + j);
		if (sys_write(static_cast<unsigned>(fd), ktest_kbuf(buf), PAGE_SIZE) != static_cast<ssize_t>(PAGE_SIZE))
			return -EIO;
	}
	return fd;
}

void run_layout(ktest_ctx* t, const layout& l, file* f)
{
	user_space us;
	KT_ASSERT(t, us.ok());
	mm_struct* parent = us.mm();
	unsigned long a = map(BASE, PAGES * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, f, 0);
	KT_ASSERT_EQ(t, a, BASE);
	static page* pages[PAGES];
	static int refs[PAGES];
	for (unsigned i = 0; i < PAGES; i++) {
		unsigned long addr = BASE + i * PAGE_SIZE;
		char c = 0;
		if (l.kind(i) == FILE_PAGE)
			KT_ASSERT_EQ(t, copy_from_user(&c, reinterpret_cast<void*>(addr + 5), 1), 0ul);
		else if (l.kind(i) == ANON_PAGE)
			KT_ASSERT_EQ(t, copy_to_user(reinterpret_cast<void*>(addr + 5), &c, 1), 0ul);
	}
	lru_pagevecs_drain();
	counts all = count_kinds(l, 0, PAGES);
	KT_EXPECT_EQ(t, parent->rss_anon, all.anon);
	KT_EXPECT_EQ(t, parent->rss_file, all.file);
	for (unsigned i = 0; i < PAGES; i++) {
		pages[i] = page_of(parent, BASE + i * PAGE_SIZE);
		KT_EXPECT_EQ(t, pages[i] != nullptr, l.kind(i) != EMPTY);
		refs[i] = pages[i] ? pages[i]->count : 0;
	}
	int file_maps = 0;
	for (unsigned i = 0; i < PAGES; i++)
		if (l.kind(i) == FILE_PAGE) {
			file_maps = pages[i]->mapcount;
			break;
		}

	mm_struct* child = dup_mm(current);
	KT_ASSERT(t, child);
	// Every layout has an anonymous page, so the area is copied.
	KT_EXPECT_EQ(t, child->rss_anon, all.anon);
	KT_EXPECT_EQ(t, child->rss_file, all.file);
	unsigned bad_entries = 0, bad_counts = 0;
	for (unsigned i = 0; i < PAGES; i++) {
		unsigned long addr = BASE + i * PAGE_SIZE;
		pte_t pe = pte_of(parent, addr), ce = pte_of(child, addr);
		if (!pages[i]) {
			bad_entries += pe != 0 || ce != 0;
			continue;
		}
		// Both write-protected, the copy old, the same page.
		bad_entries += (pe & _PAGE_RW) || (ce & _PAGE_RW) || (ce & _PAGE_ACCESSED) || page_of(child, addr) != pages[i];
		int maps = l.kind(i) == ANON_PAGE ? 1 : file_maps + 1;
		bad_counts += pages[i]->mapcount != maps || pages[i]->count != refs[i] + 1;
	}
	KT_EXPECT_EQ(t, bad_entries, 0u);
	KT_EXPECT_EQ(t, bad_counts, 0u);

	// The child's unmap of a range that starts and ends inside tables.
	use_mm(child);
	KT_EXPECT_EQ(t, unmap(BASE + CUT_FROM * PAGE_SIZE, (CUT_TO - CUT_FROM) * PAGE_SIZE), 0);
	use_mm(parent);
	counts cut = count_kinds(l, CUT_FROM, CUT_TO);
	KT_EXPECT_EQ(t, child->rss_anon, all.anon - cut.anon);
	KT_EXPECT_EQ(t, child->rss_file, all.file - cut.file);
	bad_entries = bad_counts = 0;
	for (unsigned i = 0; i < PAGES; i++) {
		if (!pages[i])
			continue;
		bool gone = i >= CUT_FROM && i < CUT_TO;
		int maps = (l.kind(i) == ANON_PAGE ? 0 : file_maps) + !gone;
		bad_entries += gone == (pte_of(child, BASE + i * PAGE_SIZE) != 0);
		bad_counts += pages[i]->mapcount != maps || pages[i]->count != refs[i] + !gone;
	}
	KT_EXPECT_EQ(t, bad_entries, 0u);
	KT_EXPECT_EQ(t, bad_counts, 0u);

	// The child's exit gives back every mapping and reference it had.
	mmput(child);
	bad_counts = 0;
	for (unsigned i = 0; i < PAGES; i++)
		if (pages[i])
			bad_counts += pages[i]->mapcount != (l.kind(i) == ANON_PAGE ? 0 : file_maps) ||
				pages[i]->count != refs[i];
	KT_EXPECT_EQ(t, bad_counts, 0u);
	KT_EXPECT_EQ(t, parent->rss_anon, all.anon);
	KT_EXPECT_EQ(t, parent->rss_file, all.file);
	KT_EXPECT_EQ(t, unmap(BASE, PAGES * PAGE_SIZE), 0);
	KT_EXPECT_EQ(t, parent->rss_anon, 0);
	KT_EXPECT_EQ(t, parent->rss_file, 0);
}

void fork_copy_and_unmap_counts_match_every_layout(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	long fd = make_file();
	KT_ASSERT(t, fd >= 0);
	file* f = fget(static_cast<unsigned>(fd));
	KT_ASSERT(t, f);
	for (const layout& l : layouts) {
		printk(KERN_INFO "mm_fork_unmap: %s\n", l.name);
		run_layout(t, l, f);
	}
	fput(f);
	KT_EXPECT_EQ(t, sys_close(static_cast<unsigned>(fd)), 0);
}

// The scan that passes runs of empty entries: it stops before the first
// entry that is not empty, and at its cap; a scan that read one entry past
// the cap or miscounted where it stopped would skip or double an entry.
void empty_run_stops_before_an_entry_and_at_its_cap(ktest_ctx* t)
{
	static pte_t table[PTRS_PER_PTE];
	struct scan_case {
		long set;    // the one entry that is not empty (-1: none)
		long from, cap, expect;
	};
	const scan_case cases[] = {
		{ -1, 0, 0, 0 }, { -1, 0, -3, 0 }, { 0, 0, 5, 0 }, { 1, 0, 5, 1 }, { 4, 0, 5, 4 }, { 5, 0, 5, 5 },
		{ 6, 0, 5, 5 }, { -1, 0, PTRS_PER_PTE, PTRS_PER_PTE }, { PTRS_PER_PTE - 1, 0, PTRS_PER_PTE, PTRS_PER_PTE - 1 },
		{ 700, 650, 100, 50 }, { 700, 701, 200, 200 }, { 10, 9, 1, 1 }, { 10, 10, 1, 0 },
	};
	for (const scan_case& c : cases) {
		if (c.set >= 0)
			table[c.set] = 0x1000 | _PAGE_PRESENT;
		KT_EXPECT_EQ(t, pte_empty_run(table + c.from, c.cap), c.expect);
		if (c.set >= 0)
			table[c.set] = 0;
	}
}

// An unmap releases the pages of the entries it clears at once, and a
// preemption where it lets a table's lock go may run another thread of the
// same address space, which the switch gives no fresh directory load.  A
// translation of a released page still cached then is a way into a page
// that may already be somebody else's: none may outlive the unmap of its
// table, before the gather itself finishes.
void released_page_stayed_reachable_through_a_cached_translation(ktest_ctx* t)
{
	user_space us;
	KT_ASSERT(t, us.ok());
	mm_struct* mm = us.mm();
	// Across a table boundary, so that the first table's unmap ends in
	// between, and few enough pages that no slice of the unmap runs out
	// (a slice's end flushes).
	constexpr unsigned N = 6;
	constexpr unsigned long at = 0x30000000ul - 3 * PAGE_SIZE;
	KT_ASSERT_EQ(t, map(at, N * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED), at);
	for (unsigned i = 0; i < N; i++) {
		u32 mark = 0x5a5a0000u | i;
		KT_ASSERT_EQ(t, copy_to_user(reinterpret_cast<void*>(at + i * PAGE_SIZE), &mark, sizeof mark), 0ul);
	}
	unsigned reachable = 0;
	{
		rwsem_write_guard g(&mm->mmap_sem);
		vm_area_struct* v = find_vma(mm, at);
		KT_ASSERT(t, v);
		tlb_gather tlb = { mm, false, false };
		unsigned long nr = 0;
		(void)mm_unmap_vmas(&tlb, v, at, at + N * PAGE_SIZE, &nr, nullptr);
		// The probe reads through whatever translation is left; an empty
		// entry faults and is not serviced.
		for (unsigned i = 0; i < N; i++) {
			u32 seen;
			if (!probe_kernel_read(&seen, reinterpret_cast<void*>(at + i * PAGE_SIZE), sizeof seen))
				reachable++;
		}
		tlb_gather_finish(&tlb);
	}
	KT_EXPECT_EQ(t, reachable, 0u);
	KT_EXPECT_EQ(t, unmap(at, N * PAGE_SIZE), 0);
}

// The tables an unmap unhooks from the directory are the same hazard one
// level up: a processor may keep a directory entry's walk cached until the
// flush, and another thread of the space then still walks through the
// table.  None may be handed out again (as a table or as any page) before
// the gather's flush, and each must be let go after it.
void unhooked_page_table_was_handed_out_before_the_flush(ktest_ctx* t)
{
	user_space us;
	KT_ASSERT(t, us.ok());
	mm_struct* mm = us.mm();
	// Alone in its directory entry, so that only its table goes.
	constexpr unsigned long at = 0x34000000ul;
	constexpr unsigned long len = 2 * PAGE_SIZE;
	KT_ASSERT_EQ(t, map(at, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED), at);
	u32 mark = 0x7ab1e000u;
	KT_ASSERT_EQ(t, copy_to_user(reinterpret_cast<void*>(at), &mark, sizeof mark), 0ul);
	pgd_t d = mm->page_dir[pgd_index(at)];
	KT_ASSERT(t, d & _PAGE_PRESENT);
	page* table = pfn_to_page(d >> PAGE_SHIFT);
	unsigned long tables_before = global_page_state(NR_PAGETABLE);
	// Every kept table is taken, and one more, and a few pages of the
	// allocator's hot end: where a released table would come back first.
	// Gives how many of them were the table, and lets them all go again.
	auto times_handed_out = [mm, at, table] {
		constexpr unsigned TABLE_PROBES = 6, PAGE_PROBES = 8;
		page* table_probes[TABLE_PROBES] = {};
		page* page_probes[PAGE_PROBES] = {};
		unsigned n = 0;
		for (page*& p : table_probes) {
			p = pte_page_alloc_user(mm, at);
			n += p == table;
		}
		for (page*& p : page_probes) {
			p = alloc_page(GFP_KERNEL);
			n += p == table;
		}
		for (page* p : table_probes)
			if (p)
				pte_page_free_user(p);
		for (page* p : page_probes)
			if (p)
				__free_page(p);
		return n;
	};
	unsigned handed_out = 0;
	{
		rwsem_write_guard g(&mm->mmap_sem);
		vm_area_struct* v = find_vma(mm, at);
		KT_ASSERT(t, v);
		tlb_gather tlb = { mm, false, false };
		unsigned long nr = 0;
		(void)mm_unmap_vmas(&tlb, v, at, at + len, &nr, nullptr);
		mm_free_page_table_range(&tlb, at, at + len, 0, 0);
		KT_EXPECT_EQ(t, mm->page_dir[pgd_index(at)], 0u);
		KT_EXPECT_EQ(t, global_page_state(NR_PAGETABLE), tables_before - 1);
		handed_out = times_handed_out();
		tlb_gather_finish(&tlb);
	}
	KT_EXPECT_EQ(t, handed_out, 0u);
	// After the flush it is let go: back in the allocator (the probes
	// filled the kept tables), or kept, and then among the next tables.
	bool back = page_count(table) == 0 || times_handed_out() > 0;
	KT_EXPECT(t, back);
	KT_EXPECT_EQ(t, global_page_state(NR_PAGETABLE), tables_before - 1);
	KT_EXPECT_EQ(t, unmap(at, len), 0);
}

} // namespace

KTEST_SUITE(mm_fork_unmap, KTEST_CASE(fork_copy_and_unmap_counts_match_every_layout),
	KTEST_CASE(empty_run_stops_before_an_entry_and_at_its_cap),
	KTEST_CASE(released_page_stayed_reachable_through_a_cached_translation),
	KTEST_CASE(unhooked_page_table_was_handed_out_before_the_flush));
