// The whole-system /proc views from inside: pagetypeinfo's block table,
// a new slab cache's slabinfo line, and the vmalloc figures of meminfo
// following a vmalloc and its vfree.
#include <asm/mm_init.h>
#include <zuvex/fcntl.h>
#include <zuvex/fs.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/mmzone.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/syscalls.h>
#include <zuvex/vmalloc.h>
#include "private_ns.h"

namespace {

char text[16384];

long read_proc(const char* name)
{
	long fd = sys_open(ktest_kbuf(name), O_RDONLY, 0);
	if (fd < 0)
		return fd;
	long n = 0, r;
	while (n < static_cast<long>(sizeof(text)) - 1 &&
	       (r = sys_read(static_cast<unsigned>(fd), ktest_kbuf(text + n), sizeof(text) - 1 - n)) > 0)
		n += r;
	sys_close(static_cast<unsigned>(fd));
	text[n] = 0;
	return n;
}

// The next number at p, past blanks.
unsigned long next_num(char*& p)
{
	while (*p == ' ')
		p++;
	return simple_strtoul(p, &p, 10);
}

// A mount of /proc in a private namespace for the test's duration.
#define PROC_MOUNT(t) \
	private_ns ns(t); \
	KT_ASSERT(t, ns.ok()); \
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/proc"), 0555), 0); \
	KT_ASSERT_EQ(t, mt_mount("proc", "/proc", "proc", 0), 0)

unsigned long meminfo_kb(const char* row)
{
	char* p = strstr(text, row);
	if (!p)
		return ~0ul;
	p += strlen(row);
	return next_num(p);
}

// The block table covers every populated zone's span: all Unmovable when
// mobility grouping is off (a guest below 20 MiB), else mostly the Movable
// blocks boot made.
void test_pagetypeinfo_block_counts(ktest_ctx* t)
{
	PROC_MOUNT(t);
	KT_ASSERT(t, read_proc("/proc/pagetypeinfo") > 0);
	const char* table = strstr(text, "Number of blocks type ");
	KT_ASSERT(t, table);
	int rows = 0;
	for_each_zone(z) {
		if (!populated_zone(z)) {
			// A zone without present pages has no rows at all.
			char key[40];
			snprintf(key, sizeof(key), "zone %8s", z->name);
			KT_EXPECT(t, !strstr(text, key));
			continue;
		}
		char key[40];
		snprintf(key, sizeof(key), "Node 0, zone %8s ", z->name);
		const char* row = strstr(table, key);
		KT_ASSERT(t, row);
		char* p = const_cast<char*>(row + strlen(key));
		unsigned long counts[MIGRATE_TYPES], sum = 0;
		for (unsigned long& c : counts)
			sum += c = next_num(p);
		KT_EXPECT_EQ(t, sum, (z->spanned + PAGEBLOCK_PAGES - 1) / PAGEBLOCK_PAGES);
		if (page_group_by_mobility_disabled)
			KT_EXPECT_EQ(t, counts[MIGRATE_UNMOVABLE], sum);
		else
			KT_EXPECT(t, counts[MIGRATE_MOVABLE] > 0);
		rows++;
	}
	KT_EXPECT(t, rows >= 1);
}

// The newest cache is the first line after the header; its counts follow
// its objects, and its line goes with it.
void test_slabinfo_new_cache_line(ktest_ctx* t)
{
	PROC_MOUNT(t);
	kmem_cache* c = kmem_cache_create("kt-procsys", 200, 8, 0, nullptr);
	KT_ASSERT(t, c);
	void* objs[3];
	for (void*& o : objs)
		o = kmem_cache_alloc(c, GFP_KERNEL);
	KT_ASSERT(t, read_proc("/proc/slabinfo") > 0);
	const char* first = strchr(strchr(text, '\n') + 1, '\n') + 1;
	KT_EXPECT(t, !strncmp(first, "kt-procsys        ", 18));
	char* p = const_cast<char*>(first + 18);
	unsigned long active = next_num(p), num = next_num(p), size = next_num(p);
	// Objects refilled into the per-cpu array count as in use.
	KT_EXPECT(t, active >= 3 && active <= num && num % c->num == 0);
	KT_EXPECT_EQ(t, size, static_cast<unsigned long>(c->buffer_size));
	for (void* o : objs)
		kmem_cache_free(c, o);
	kmem_cache_destroy(c);
	KT_ASSERT(t, read_proc("/proc/slabinfo") > 0);
	KT_EXPECT(t, !strstr(text, "\nkt-procsys "));
}

void test_meminfo_vmalloc_figures(ktest_ctx* t)
{
	PROC_MOUNT(t);
	KT_ASSERT(t, read_proc("/proc/meminfo") > 0);
	unsigned long used = meminfo_kb("\nVmallocUsed:"), total = meminfo_kb("\nVmallocTotal:");
	KT_EXPECT_EQ(t, total, (vmalloc_end() - vmalloc_start()) >> 10);
	void* v = vmalloc(1 << 20);
	KT_ASSERT(t, v);
	KT_ASSERT(t, read_proc("/proc/meminfo") > 0);
	// The area's pages and its guard page.
	KT_EXPECT_EQ(t, meminfo_kb("\nVmallocUsed:") - used, 1024ul + 4);
	unsigned long chunk = meminfo_kb("\nVmallocChunk:");
	KT_EXPECT(t, chunk > 0 && chunk <= total - meminfo_kb("\nVmallocUsed:"));
	vfree(v);
	KT_ASSERT(t, read_proc("/proc/meminfo") > 0);
	KT_EXPECT_EQ(t, meminfo_kb("\nVmallocUsed:"), used);
}

} // namespace

KTEST_SUITE(procsys, KTEST_CASE(test_pagetypeinfo_block_counts),
	KTEST_CASE(test_slabinfo_new_cache_line), KTEST_CASE(test_meminfo_vmalloc_figures));
