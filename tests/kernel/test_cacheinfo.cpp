// Cache geometry decoding: the leaf-2 descriptor table and the records
// built from the AMD extended-leaf registers.
#include <asm/cacheinfo.h>
#include <zuvex/errno.h>
#include <zuvex/ktest.h>

namespace {

void test_leaf2_descriptors(ktest_ctx* t)
{
	struct { u8 code; int type; unsigned kb; } cases[] = {
		{ 0x06, LVL_1_INST, 8 }, { 0x30, LVL_1_INST, 32 }, { 0x2c, LVL_1_DATA, 32 }, { 0x43, LVL_2, 512 },
		{ 0x7d, LVL_2, 2048 }, { 0x4d, LVL_3, 16384 }, { 0xd7, LVL_3, 2048 }, { 0xdc, LVL_3, 1536 },
		{ 0x73, LVL_TRACE, 64 }, { 0x70, LVL_TRACE, 12 },
	};
	for (auto& c : cases) {
		int type = 0;
		unsigned kb = 0;
		KT_EXPECT(t, leaf2_descriptor_lookup(c.code, &type, &kb));
		KT_EXPECT_EQ(t, type, c.type);
		KT_EXPECT_EQ(t, kb, c.kb);
	}
	// Codes that name no cache (TLBs, prefetch, null) are not in the table.
	int type;
	unsigned kb;
	const u8 none[] = { 0x00, 0x01, 0x40, 0xf0, 0xff };
	for (u8 code : none)
		KT_EXPECT(t, !leaf2_descriptor_lookup(code, &type, &kb));
}

// ECX/EDX layouts of 0x80000005 (size KB 31-24, ways 23-16, lines per tag
// 15-8, line 7-0) and 0x80000006 (L2: size 31-16, code 15-12, lines per
// tag 11-8, line 7-0; L3: size/512K 31-18).
constexpr u32 l1(u32 kb, u32 ways, u32 line) { return kb << 24 | ways << 16 | 1u << 8 | line; }
constexpr u32 l2(u32 kb, u32 code, u32 line) { return kb << 16 | code << 12 | 1u << 8 | line; }
constexpr u32 l3(u32 units, u32 code, u32 line) { return units << 18 | code << 12 | 1u << 8 | line; }

unsigned ways_of(const cache_leaf_info& l) { return (l.ebx >> 22) + 1; }
unsigned sets_of(const cache_leaf_info& l) { return l.ecx + 1; }

void test_amd_records(ktest_ctx* t)
{
	const u32 d = l1(64, 2, 64), i = l1(32, 0xff, 64), c2 = l2(512, 6, 64), c3 = l3(4, 8, 64);
	struct { unsigned index; unsigned type, level, ways, sets; unsigned long size; bool full; } cases[] = {
		{ 0, CACHE_TYPE_DATA, 1, 2, 512, 64 * 1024, false },
		{ 1, CACHE_TYPE_INST, 1, 512, 1, 32 * 1024, true },     // 0xff: fully associative
		{ 2, CACHE_TYPE_UNIFIED, 2, 8, 1024, 512 * 1024, false },
		{ 3, CACHE_TYPE_UNIFIED, 3, 16, 2048, 2048 * 1024, false },
	};
	for (auto& c : cases) {
		cache_leaf_info leaf;
		KT_ASSERT(t, amd_cache_leaf_build(c.index, d, i, c2, c3, 16, 512, &leaf) == 0);
		KT_EXPECT_EQ(t, cache_leaf_type(leaf), c.type);
		KT_EXPECT_EQ(t, cache_leaf_level(leaf), c.level);
		KT_EXPECT_EQ(t, ways_of(leaf), c.ways);
		KT_EXPECT_EQ(t, sets_of(leaf), c.sets);
		KT_EXPECT_EQ(t, leaf.size, c.size);
		KT_EXPECT_EQ(t, (leaf.eax >> 9) & 1, c.full ? 1u : 0u);
		KT_EXPECT_EQ(t, (leaf.eax >> 8) & 1, c.full ? 1u : 0u);
		KT_EXPECT_EQ(t, (leaf.ebx & 0xfff) + 1, 64u);
		KT_EXPECT_EQ(t, leaf.can_disable, c.index == 3);
	}
	cache_leaf_info leaf;
	// Family 15 never disables; an absent cache or an undefined code is no record.
	KT_ASSERT(t, amd_cache_leaf_build(3, d, i, c2, c3, 15, 512, &leaf) == 0);
	KT_EXPECT(t, !leaf.can_disable);
	KT_EXPECT_EQ(t, amd_cache_leaf_build(3, d, i, c2, 0, 16, 512, &leaf), -EIO);
	KT_EXPECT_EQ(t, amd_cache_leaf_build(2, d, i, l2(512, 3, 64), c3, 16, 512, &leaf), -EIO);
	KT_EXPECT_EQ(t, amd_cache_leaf_build(4, d, i, c2, c3, 16, 512, &leaf), -EIO);
	// Fully associative level 2 (code 0xf): one set holding every line.
	KT_ASSERT(t, amd_cache_leaf_build(2, d, i, l2(64, 0xf, 64), c3, 16, 64, &leaf) == 0);
	KT_EXPECT_EQ(t, sets_of(leaf), 1u);
	KT_EXPECT_EQ(t, ways_of(leaf), 1024u);
	// The level-2 size is the one the kernel settled on, not the register's.
	KT_ASSERT(t, amd_cache_leaf_build(2, d, i, c2, c3, 16, 256, &leaf) == 0);
	KT_EXPECT_EQ(t, leaf.size, 256ul * 1024);
}

// The level-1 byte counts ways; read as a 4-bit code it turned 8 ways into
// 16 and a fully associative 0xff indexed past the code table.
void test_amd_l1_ways_byte_read_as_code(ktest_ctx* t)
{
	cache_leaf_info leaf;
	KT_ASSERT(t, amd_cache_leaf_build(0, l1(64, 8, 64), l1(64, 4, 64), 0, 0, 16, 0, &leaf) == 0);
	KT_EXPECT_EQ(t, ways_of(leaf), 8u);
	KT_EXPECT_EQ(t, sets_of(leaf), 128u);
	KT_ASSERT(t, amd_cache_leaf_build(1, l1(64, 8, 64), l1(16, 0xff, 32), 0, 0, 16, 0, &leaf) == 0);
	KT_EXPECT_EQ(t, ways_of(leaf), 512u);
	KT_EXPECT_EQ(t, sets_of(leaf), 1u);
}

// Read literally, a processor with only a data cache printed a line
// starting with ", L1 D cache" and one with no level-1 cache an empty line.
void test_l1_line_without_instruction_cache(ktest_ctx* t)
{
	struct { unsigned trace, l1i, l1d; const char* text; } cases[] = {
		{ 0, 32, 32, "CPU: L1 I cache: 32K, L1 D cache: 32K\n" },
		{ 12, 0, 8, "CPU: Trace cache: 12K uops, L1 D cache: 8K\n" },
		{ 12, 16, 0, "CPU: Trace cache: 12K uops\n" },
		{ 0, 16, 0, "CPU: L1 I cache: 16K\n" },
		{ 0, 0, 8, "CPU: L1 D cache: 8K\n" },
		{ 0, 0, 0, "" },
	};
	for (auto& c : cases) {
		char buf[80];
		int n = cache_l1_line(buf, sizeof(buf), c.trace, c.l1i, c.l1d);
		KT_EXPECT_STREQ(t, buf, c.text);
		KT_EXPECT_EQ(t, n, static_cast<int>(strlen(c.text)));
	}
}

// A fully associative cache of more than 1024 lines wrapped the 10-bit
// ways field (256 KB of 64-byte lines read as 1024 ways of one set: 64 KB).
void test_fully_associative_ways_field_wrapped(ktest_ctx* t)
{
	cache_leaf_info leaf;
	KT_ASSERT(t, amd_cache_leaf_build(2, 0, 0, l2(256, 0xf, 64), 0, 16, 256, &leaf) == 0);
	KT_EXPECT_EQ(t, ways_of(leaf), 1024u);
	KT_EXPECT_EQ(t, sets_of(leaf), 4u);
	KT_EXPECT_EQ(t, leaf.size, 256ul * 1024);
	KT_EXPECT_EQ(t, (leaf.eax >> 9) & 1, 1u);
}

} // namespace

KTEST_SUITE(cpu_cacheinfo, KTEST_CASE(test_fully_associative_ways_field_wrapped), KTEST_CASE(test_l1_line_without_instruction_cache), KTEST_CASE(test_leaf2_descriptors), KTEST_CASE(test_amd_records),
	KTEST_CASE(test_amd_l1_ways_byte_read_as_code));
