// The memory summary of oops and out-of-memory reports: its frame walk
// counts every valid frame, the reserved ones (the kernel image among
// them), the extra users of shared pages and the pages with one user.
// Pages taken and shared by the test move the counts by what they are.
#include <zuvex/gfp.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/mm.h>
#include <zuvex/mmzone.h>
#include <zuvex/pagevec.h>
#include <zuvex/string.h>
#include "log_capture.h"

namespace {

struct mem_summary {
	long ram = -1, highmem = -1, reserved = -1, shared = -1, nonshared = -1;
};

// The number in front of " <what>\n" on its own line of the text.
long summary_value(const char* text, const char* what)
{
	char key[40];
	snprintf(key, sizeof(key), " %s\n", what);
	for (const char* p = strstr(text, key); p; p = strstr(p + 1, key)) {
		const char* b = p;
		while (b > text && b[-1] >= '0' && b[-1] <= '9')
			b--;
		if (b == p || (b > text && b[-1] != '\n' && b[-1] != '>'))
			continue;
		long v = 0;
		for (; b < p; b++)
			v = v * 10 + (*b - '0');
		return v;
	}
	return -1;
}

mem_summary summary_now()
{
	log_capture log;
	mem_print_summary();
	const char* text = log.text();
	mem_summary s;
	s.ram = summary_value(text, "pages RAM");
	s.highmem = summary_value(text, "pages HighMem");
	s.reserved = summary_value(text, "pages reserved");
	s.shared = summary_value(text, "pages shared");
	s.nonshared = summary_value(text, "pages non-shared");
	return s;
}

void mem_summary_walks_the_frames(ktest_ctx* t)
{
	constexpr int N = 64;
	mem_summary before = summary_now();
	unsigned long valid = 0;
	for (unsigned long pfn = 0; pfn < max_mapnr; pfn++)
		valid += pfn_valid(pfn);
	KT_EXPECT_EQ(t, before.ram, static_cast<long>(valid));
	KT_EXPECT(t, before.highmem >= 0 && before.highmem < before.ram);
	// The kernel image's frames at least.
	KT_EXPECT(t, before.reserved > 0 && before.reserved < before.ram);
	KT_EXPECT(t, before.shared >= 0 && before.nonshared > 0);

	page* pages[N];
	for (auto& p : pages) {
		p = alloc_page(GFP_KERNEL);
		KT_ASSERT(t, p);
	}
	mem_summary taken = summary_now();
	// Each with three users: two extra users apiece.
	for (auto* p : pages) {
		get_page(p);
		get_page(p);
	}
	mem_summary shared = summary_now();
	for (auto* p : pages) {
		put_page(p);
		put_page(p);
		__free_page(p);
	}
	printk(KERN_INFO "ktest: summary %ld RAM, %ld reserved, shared %ld -> %ld, non-shared %ld -> %ld -> %ld\n",
		before.ram, before.reserved, taken.shared, shared.shared, before.nonshared, taken.nonshared,
		shared.nonshared);
	KT_EXPECT_EQ(t, taken.ram, before.ram);
	// Other work moves a few pages between the walks: a margin of N / 4.
	long grown = taken.nonshared - before.nonshared;
	KT_EXPECT(t, grown >= N - N / 4 && grown <= N + N / 4);
	long extra = shared.shared - taken.shared;
	KT_EXPECT(t, extra >= 2 * N - N / 4 && extra <= 2 * N + N / 4);
	long dropped = taken.nonshared - shared.nonshared;
	KT_EXPECT(t, dropped >= N - N / 4 && dropped <= N + N / 4);
}

} // namespace

KTEST_SUITE(mem_summary, KTEST_CASE(mem_summary_walks_the_frames));
