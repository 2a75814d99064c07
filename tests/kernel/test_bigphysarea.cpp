// The big physical area: with "bigphysarea=1024" the whole area as an
// exact fit, an aligned request leaving a gap, adjacent frees merging in
// every order, unknown frees refused, the resource and /proc/bigphysarea;
// without the option, nothing.
#include <asm/page.h>
#include <zuvex/bigphysarea.h>
#include <zuvex/errno.h>
#include <zuvex/fcntl.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/syscalls.h>
#include "log_capture.h"
#include "private_ns.h"
#include "ktest_util.h"

namespace {

// Checks the allocator of the big physical area from outside, comparing returned addresses with
// the base of node 0 and block counts with the text of /proc/bigphysarea. The cases allocate and
// free through the bigphysarea calls, then use view() to turn that text into numbers. They share
// the one real area, so each has to give back what it took: the next counts on a single free block
// of 4096 kB. Two suites with opposite conditions cover a boot with the area and one without it.
const char* skip_spaces(const char* p)
{
	while (*p == ' ')
		p++;
	return p;
}

// Free and used block counts and totals (kB) from /proc/bigphysarea.
struct area_view {
	// The all-ones defaults match no expected value, so a failed read cannot pass for a count of
	// 0.
	unsigned long free_blocks = ~0ul, used_blocks = ~0ul, free_kb = ~0ul, used_kb = ~0ul, largest_free_kb = ~0ul;
};

area_view view(ktest_ctx* t)
{
	area_view v;
	private_proc_mount pm(t);
	char text[1024];
	if (!pm.ok || ktest_util::read_file_text("/proc/bigphysarea", text, sizeof(text)) <= 0)
		return v;
	const char* p = strstr(text, "number of blocks:");
	const char* q = strstr(text, "size of largest block:");
	const char* r = strstr(text, "total:");
	if (!p || !q || !r)
		return v;
	char* e;
	// 17 is the length of "number of blocks:"; e is left after the free column, where the used
	// column's number follows.
	v.free_blocks = simple_strtoul(skip_spaces(p + 17), &e, 10);
	v.used_blocks = simple_strtoul(skip_spaces(e), nullptr, 10);
	v.largest_free_kb = simple_strtoul(skip_spaces(q + 22), nullptr, 10);
	v.free_kb = simple_strtoul(skip_spaces(r + 6), &e, 10);
	// e stops at " kB" after the free total, and the 3 skips exactly those characters.
	v.used_kb = simple_strtoul(skip_spaces(e + 3), nullptr, 10);
	return v;
}

constexpr unsigned long AREA_PAGES = 1024;

void area_is_reserved_aligned_with_its_table(ktest_ctx* t)
{
	unsigned long base = bigphysarea_node_base(0);
	KT_ASSERT(t, base);
	// The mask is 4 MiB - 1, so the base must be aligned to the area's own size.
	KT_EXPECT_EQ(t, __pa(reinterpret_cast<void*>(base)) & 0x3fffff, 0u);
	KT_EXPECT_EQ(t, bigphysarea_node_size(0), AREA_PAGES * 4096);
	private_proc_mount pm(t);
	KT_ASSERT(t, pm.ok);
	char text[1024];
	KT_ASSERT(t, ktest_util::read_file_text("/proc/bigphysarea", text, sizeof(text)) > 0);
	KT_EXPECT(t, !strcmp(text, "Big physical area, size 4096 kB, node 0\n"
				   "                       free list:             used list:\n"
				   "number of blocks:             1                      0\n"
				   "size of largest block:     4096 kB                   0 kB\n"
				   "total:                     4096 kB                   0 kB\n"));
	// The physical range with its last byte, as the memory map holds it.
	static char iomem[4096];
	char want[64];
	KT_ASSERT(t, ktest_util::read_file_text("/proc/iomem", iomem, sizeof(iomem)) > 0);
	u32 start = static_cast<u32>(__pa(reinterpret_cast<void*>(base)));
	snprintf(want, sizeof(want), "%08x-%08x : Bigphysarea", start, start + 0x3fffff);
	KT_EXPECT(t, strstr(iomem, want));
	if (!strstr(iomem, want))
		printk("ktest: /proc/iomem lacks \"%s\"\n", want);
}

void whole_area_is_an_exact_fit(ktest_ctx* t)
{
	unsigned long a = bigphysarea_alloc_pages(AREA_PAGES, 0, GFP_KERNEL);
	KT_ASSERT_EQ(t, a, bigphysarea_node_base(0));
	area_view v = view(t);
	KT_EXPECT_EQ(t, v.free_blocks, 0u);
	KT_EXPECT_EQ(t, v.used_blocks, 1u);
	KT_EXPECT_EQ(t, v.used_kb, 4096u);
	// With all 1024 pages taken, even one page must fail, and failure is 0 rather than an error
	// code.
	KT_EXPECT_EQ(t, bigphysarea_alloc_pages(1, 0, GFP_KERNEL), 0u);
	bigphysarea_free_pages(a);
	v = view(t);
	KT_EXPECT_EQ(t, v.free_blocks, 1u);
	KT_EXPECT_EQ(t, v.free_kb, 4096u);
	KT_EXPECT_EQ(t, bigphysarea_alloc_pages(AREA_PAGES + 1, 0, GFP_KERNEL), 0u);
}

void aligned_request_leaves_a_gap(ktest_ctx* t)
{
	unsigned long base = bigphysarea_node_base(0);
	unsigned long first = bigphysarea_alloc_pages(1, 0, GFP_KERNEL);
	KT_ASSERT_EQ(t, first, base);
	// The free block now starts one page past a 16 KiB boundary.
	unsigned long aligned = bigphysarea_alloc_pages(1, 4, GFP_KERNEL);
	// The base is 4 MiB aligned and its first page is taken, so the next multiple of 4 pages is
	// base + 16384.
	KT_EXPECT_EQ(t, aligned, base + 16384);
	area_view v = view(t);
	KT_EXPECT_EQ(t, v.free_blocks, 2u);
	// Two used pages take 8 kB; the remaining 4088 kB are the 12 kB gap and 4076 kB behind the
	// aligned page.
	KT_EXPECT_EQ(t, v.free_kb, 4096u - 8);
	// The gap is first fit for the next small request.
	unsigned long gap = bigphysarea_alloc_pages(3, 0, GFP_KERNEL);
	KT_EXPECT_EQ(t, gap, base + 4096);
	bigphysarea_free_pages(gap);
	bigphysarea_free_pages(aligned);
	bigphysarea_free_pages(first);
	v = view(t);
	KT_EXPECT_EQ(t, v.free_blocks, 1u);
	KT_EXPECT_EQ(t, v.used_blocks, 0u);
}

void adjacent_frees_merge_in_every_order(ktest_ctx* t)
{
	static const int orders[][3] = { { 0, 1, 2 }, { 0, 2, 1 }, { 1, 0, 2 }, { 1, 2, 0 }, { 2, 0, 1 }, { 2, 1, 0 } };
	for (const auto& o : orders) {
		unsigned long b[3];
		for (auto& x : b)
			x = bigphysarea_alloc_pages(2, 0, GFP_KERNEL);
		// The merge checks mean something only if the three blocks touch: 2 pages are 8192 bytes.
		KT_ASSERT(t, b[0] && b[1] == b[0] + 8192 && b[2] == b[1] + 8192);
		for (int i : o)
			bigphysarea_free_pages(b[i]);
		area_view v = view(t);
		KT_EXPECT_EQ(t, v.free_blocks, 1u);
		// 4096 kB is reached only when the three blocks have also joined the free rest behind
		// them.
		KT_EXPECT_EQ(t, v.largest_free_kb, 4096u);
	}
}

void unknown_free_is_refused(ktest_ctx* t)
{
	unsigned long a = bigphysarea_alloc_pages(4, 0, GFP_KERNEL);
	KT_ASSERT(t, a);
	{
		log_capture log;
		// The address lies inside the allocated block but is not its start, so it must not release
		// the block.
		bigphysarea_free_pages(a + 4096);
		KT_EXPECT(t, strstr(log.text(), "not allocated"));
	}
	area_view v = view(t);
	KT_EXPECT_EQ(t, v.used_blocks, 1u);
	bigphysarea_free(a, 4 * 4096);
	KT_EXPECT_EQ(t, view(t).used_blocks, 0u);
}

bool area_present() { return bigphysarea_node_base(0) != 0; }
bool area_absent() { return !area_present(); }

void without_the_option_nothing_is_there(ktest_ctx* t)
{
	KT_EXPECT_EQ(t, bigphysarea_alloc_pages(1, 0, GFP_KERNEL), 0u);
	KT_EXPECT_EQ(t, bigphysarea_alloc(4096), 0u);
	KT_EXPECT_EQ(t, bigphysarea_nodes(), 0);
	private_proc_mount pm(t);
	KT_ASSERT(t, pm.ok);
	kstat st;
	// /proc is mounted first, so -ENOENT speaks of the entry itself and not of a missing mount.
	KT_EXPECT_EQ(t, vfs_stat("/proc/bigphysarea", &st), -ENOENT);
}

} // namespace

KTEST_SUITE_ENABLED(bigphysarea, area_present,
	KTEST_CASE(area_is_reserved_aligned_with_its_table),
	KTEST_CASE(whole_area_is_an_exact_fit),
	KTEST_CASE(aligned_request_leaves_a_gap),
	KTEST_CASE(adjacent_frees_merge_in_every_order),
	KTEST_CASE(unknown_free_is_refused));
KTEST_SUITE_ENABLED(bigphysarea_absent, area_absent, KTEST_CASE(without_the_option_nothing_is_there));
