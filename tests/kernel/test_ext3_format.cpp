// ext3 format functions: name hashes against values debugfs's dx_hash
// printed, the fixed end-of-directory value, the no-seed rule, geometry
// of superblock copies and descriptor blocks, and device encodings.
#include "../../fs/ext3/ext3.h"
#include <zuvex/cdev.h>
#include <zuvex/fs.h>
#include <zuvex/ext3_fs.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include "ktest_fs_types.h"
#include <zuvex/slab.h>
#include <zuvex/string.h>

namespace {

// debugfs -R "dx_hash -h V -s 01234567-89ab-cdef-0123-456789abcdef NAME"
// reads the UUID's bytes as little-endian words.
constexpr u32 SEED[4] = {0x67452301, 0xEFCDAB89, 0x67452301, 0xEFCDAB89};
constexpr u32 ZERO_SEED[4] = {0, 0, 0, 0};
// SEED's first two words are the fixed start's, which TEA alone uses.
constexpr u32 OTHER_SEED[4] = {1, 2, 3, 4};

struct hash_case {
	const char* name;
	int version;
	bool seeded;
	u32 hash, minor;
};

const hash_case debugfs_cases[] = {
	// Bytes above 0x7F tell the signed variants from the unsigned ones.
	{"h\351llo-w\377rld", 0, true, 0x5293951c, 0},
	{"h\351llo-w\377rld", 1, true, 0x8c7c4684, 0x567ecb51},
	{"h\351llo-w\377rld", 2, true, 0x081d13f6, 0xa8994ab4},
	{"h\351llo-w\377rld", 3, true, 0xec04b668, 0},
	{"h\351llo-w\377rld", 4, true, 0x517fd37e, 0x143a2c6c},
	{"h\351llo-w\377rld", 5, true, 0xb46f51de, 0x4432b615},
	// 33 bytes: two half-MD4 pieces, the second padded from length 1.
	{"abcdefghijklmnopqrstuvwxyzABCDEFG", 1, true, 0x15394740, 0xad9e9b3a},
	{"abcdefghijklmnopqrstuvwxyzABCDEFG", 4, false, 0x3395aa86, 0xd1a1f5fd},
	// 17 bytes: two TEA pieces.
	{"0123456789abcdefg", 5, true, 0xfb1a23ec, 0xb1ba9f3a},
	{"lost+found", 2, false, 0x2dbf9e80, 0xbfebee4f},
	{"uwtg6t", 1, false, 0x054c3540, 0xb58a5565},
	{"uwtg6t", 2, false, 0xa71d2de0, 0x2396781b},
};

void test_hashes_match_debugfs(ktest_ctx* t)
{
	for (const hash_case& c : debugfs_cases) {
		dx_hash_info h{};
		h.hash_version = c.version;
		h.seed = c.seeded ? SEED : nullptr;
		KT_EXPECT_EQ(t, ext3_name_hash(c.name, static_cast<int>(strlen(c.name)), &h), 0);
		KT_EXPECT_EQ(t, h.hash, c.hash);
		KT_EXPECT_EQ(t, h.minor_hash, c.minor);
	}
}

void test_end_of_directory_hash_is_never_given(ktest_ctx* t)
{
	// "uwtg6t" is a legacy name whose hash comes out as 0xFFFFFFFE, the
	// end-of-directory position (debugfs prints it unchanged).
	const int versions[] = {DX_HASH_LEGACY, DX_HASH_LEGACY_UNSIGNED};
	for (int version : versions) {
		dx_hash_info h{};
		h.hash_version = version;
		KT_EXPECT_EQ(t, ext3_name_hash("uwtg6t", 6, &h), 0);
		KT_EXPECT_EQ(t, h.hash, 0xFFFFFFFCu);
	}
}

void test_zero_seed_means_no_seed(ktest_ctx* t)
{
	for (int version = DX_HASH_LEGACY; version <= DX_HASH_TEA_UNSIGNED; version++) {
		dx_hash_info a{}, b{}, c{};
		a.hash_version = b.hash_version = c.hash_version = version;
		b.seed = ZERO_SEED;
		c.seed = OTHER_SEED;
		KT_EXPECT_EQ(t, ext3_name_hash("lost+found", 10, &a), 0);
		KT_EXPECT_EQ(t, ext3_name_hash("lost+found", 10, &b), 0);
		KT_EXPECT_EQ(t, ext3_name_hash("lost+found", 10, &c), 0);
		KT_EXPECT_EQ(t, a.hash, b.hash);
		KT_EXPECT_EQ(t, a.minor_hash, b.minor_hash);
		// The legacy hash ignores any seed; the others take it.
		if (version == DX_HASH_LEGACY || version == DX_HASH_LEGACY_UNSIGNED)
			KT_EXPECT_EQ(t, a.hash, c.hash);
		else
			KT_EXPECT(t, a.hash != c.hash);
	}
	dx_hash_info bad{};
	bad.hash_version = 6;
	bad.hash = 0x1234;
	KT_EXPECT_EQ(t, ext3_name_hash("x", 1, &bad), -1);
	KT_EXPECT_EQ(t, bad.hash, 0u);
}

ext3_geometry make_geometry(unsigned bits, u32 blocks, u32 per_group, bool sparse, bool meta, u32 first_meta)
{
	static ext3_super_block es;
	memset(&es, 0, sizeof(es));
	es.s_log_block_size = bits - 10;
	es.s_blocks_count = blocks;
	es.s_first_data_block = bits == 10 ? 1 : 0;
	es.s_blocks_per_group = per_group;
	es.s_feature_ro_compat = sparse ? EXT3_FEATURE_RO_COMPAT_SPARSE_SUPER : 0;
	es.s_feature_incompat = meta ? EXT3_FEATURE_INCOMPAT_META_BG : 0;
	es.s_first_meta_bg = first_meta;
	return ext3_geometry_of(&es);
}

void test_sparse_superblock_groups(ktest_ctx* t)
{
	ext3_geometry g = make_geometry(10, 1 + 200 * 256, 256, true, false, 0);
	KT_EXPECT_EQ(t, g.groups_count, 200u);
	KT_EXPECT_EQ(t, g.desc_blocks, 7u);
	u32 with[] = {0, 1, 3, 5, 7, 9, 25, 27, 49, 81, 125};
	u32 without[] = {2, 4, 6, 8, 10, 15, 21, 45, 63, 75, 105, 124, 126};
	for (u32 grp : with) {
		KT_EXPECT(t, ext3_geometry_has_super(g, grp));
		KT_EXPECT_EQ(t, ext3_geometry_gdt_blocks(g, grp), 7u);
	}
	for (u32 grp : without) {
		KT_EXPECT(t, !ext3_geometry_has_super(g, grp));
		KT_EXPECT_EQ(t, ext3_geometry_gdt_blocks(g, grp), 0u);
	}
	// Without the feature every group has a copy.
	ext3_geometry all = make_geometry(10, 1 + 200 * 256, 256, false, false, 0);
	for (u32 grp : without)
		KT_EXPECT(t, ext3_geometry_has_super(all, grp));
	// The last group may be short.
	ext3_geometry short_last = make_geometry(12, 3 * 32768 + 100, 32768, true, false, 0);
	KT_EXPECT_EQ(t, short_last.groups_count, 4u);
	KT_EXPECT_EQ(t, ext3_group_last_block(short_last, 3), 3u * 32768 + 99);
	KT_EXPECT_EQ(t, ext3_group_last_block(short_last, 2), 3u * 32768 - 1);
}

void test_descriptor_locations(ktest_ctx* t)
{
	// 1 KiB: superblock in block 1, descriptors from block 2; 4 KiB: the
	// superblock in block 0, descriptors from block 1.
	ext3_geometry k1 = make_geometry(10, 1 + 200 * 256, 256, true, false, 0);
	KT_EXPECT_EQ(t, ext3_descriptor_location(k1, 1, 0), 2u);
	KT_EXPECT_EQ(t, ext3_descriptor_location(k1, 1, 6), 8u);
	ext3_geometry k4 = make_geometry(12, 20 * 32768, 32768, true, false, 0);
	KT_EXPECT_EQ(t, ext3_descriptor_location(k4, 0, 0), 1u);
	// sb=8193 on 1 KiB blocks: the backup in group 1, descriptors after it.
	KT_EXPECT_EQ(t, ext3_descriptor_location(make_geometry(10, 65536, 8192, true, false, 0), 8193, 0), 8194u);
	// Meta groups from descriptor block 2: block i lies in group i * 32 of
	// a 1 KiB volume, one block in when that group has a superblock copy.
	ext3_geometry m = make_geometry(10, 1 + 200 * 256, 256, true, true, 2);
	KT_EXPECT_EQ(t, ext3_descriptor_location(m, 1, 1), 3u);
	KT_EXPECT_EQ(t, ext3_descriptor_location(m, 1, 2), 1u + 64 * 256);            // group 64: no copy
	KT_EXPECT_EQ(t, ext3_descriptor_location(m, 1, 4), 1u + 128 * 256);           // group 128: no copy
	ext3_geometry m0 = make_geometry(10, 1 + 200 * 256, 256, true, true, 0);
	KT_EXPECT_EQ(t, ext3_descriptor_location(m0, 1, 0), 2u);                      // group 0 has one
	KT_EXPECT_EQ(t, ext3_descriptor_location(m0, 1, 1), 1u + 32 * 256);           // group 32: none
	// Inside the meta range: first, second and last group of each meta group.
	for (u32 grp = 64; grp < 96; grp++)
		KT_EXPECT_EQ(t, ext3_geometry_gdt_blocks(m, grp), grp == 64 || grp == 65 || grp == 95 ? 1u : 0u);
	KT_EXPECT_EQ(t, ext3_geometry_gdt_blocks(m, 3), 7u);
	KT_EXPECT_EQ(t, ext3_geometry_gdt_blocks(m, 2), 0u);
}

void test_record_helpers(ktest_ctx* t)
{
	KT_EXPECT_EQ(t, ext3_rec_len_from_disk(0xFFFF), 65536u);
	KT_EXPECT_EQ(t, ext3_rec_len_from_disk(4096), 4096u);
	KT_EXPECT_EQ(t, ext3_rec_len_to_disk(65536), static_cast<u16>(0xFFFF));
	KT_EXPECT_EQ(t, dx_root_limit(1024), 124u);
	KT_EXPECT_EQ(t, dx_node_limit(4096), 511u);
	struct dev_case { u32 major, minor; bool old; u32 slot; };
	const dev_case devs[] = {
		{1, 3, true, 0x0103}, {255, 255, true, 0xFFFF}, {256, 0, false, 0x10000},
		{8, 256, false, 0x00100800}, {3, 70000, false, 0x11100370},
	};
	for (const dev_case& d : devs) {
		const u32 dev = MKDEV(d.major, d.minor);
		KT_EXPECT_EQ(t, old_valid_dev(dev), d.old);
		const u32 slot = d.old ? old_encode_dev(dev) : new_encode_dev(dev);
		KT_EXPECT_EQ(t, slot, d.slot);
		KT_EXPECT_EQ(t, d.old ? old_decode_dev(slot) : new_decode_dev(slot), dev);
	}
}

// A block's path through the inode and how many entries follow it in its
// own table (the mapping of a run may walk that far).  The direct table has
// 12 entries, not a power of two: the count was once taken with a mask of
// 11, so a run starting at direct block 4 walked on into the indirect
// pointers, and a file whose indirect block lies just after its twelfth
// data block (as mke2fs -d lays files out) read that block as its data.
void test_block_path_boundary_ran_past_the_direct_blocks(ktest_ctx* t)
{
	auto* sb = kzalloc_obj<superblock>(GFP_KERNEL);
	auto* sbi = kzalloc_obj<ext3_mount_info>(GFP_KERNEL);
	auto* ino = kzalloc_obj<inode>(GFP_KERNEL);
	KT_ASSERT(t, sb && sbi && ino);
	sbi->s_addr_per_block_bits = 10;   // 4 KiB blocks: 1024 pointers a block
	sb->s_fs_info = sbi;
	ino->i_sb = sb;
	static const struct {
		long block;
		int depth, last_offset, boundary;
	} cases[] = {
		{ 0, 1, 0, 11 }, { 4, 1, 4, 7 }, { 8, 1, 8, 3 }, { 11, 1, 11, 0 },
		{ 12, 2, 0, 1023 }, { 12 + 5, 2, 5, 1018 }, { 12 + 1023, 2, 1023, 0 },
		{ 12 + 1024, 3, 0, 1023 }, { 12 + 1024 + 3000, 3, 3000 & 1023, 1023 - (3000 & 1023) },
		{ 12 + 1024 + 1024 * 1024, 4, 0, 1023 },
	};
	for (const auto& c : cases) {
		int offsets[4] = {};
		int boundary = -1;
		KT_EXPECT_EQ(t, ext3_block_to_path(ino, c.block, offsets, &boundary), c.depth);
		KT_EXPECT_EQ(t, offsets[c.depth - 1], c.last_offset);
		KT_EXPECT_EQ(t, boundary, c.boundary);
	}
	kfree(ino);
	kfree(sbi);
	kfree(sb);
}

// The type's start-up undone and done again, twice: the type leaves the
// list and the inode cache goes (a cache left behind would make the
// second start-up's cache creation fail on its name), then a volume
// made after the return mounts through the new registration.
void test_type_taken_down_and_brought_back(ktest_ctx* t)
{
	fs_type* type = get_fs_type("ext3");
	KT_ASSERT(t, type);
	bool mounted = !list_empty(&type->fs_instances);
	fs_type_put(type);
	if (mounted) {
		printk("ext3_format: an ext3 volume is mounted, the type stays\n");
		return;
	}
	for (int round = 0; round < 2; round++) {
		KT_ASSERT(t, ktest_fs_type_listed("ext3"));
		ext3_module_exit();
		KT_EXPECT(t, !ktest_fs_type_listed("ext3"));
		KT_EXPECT(t, !get_fs_type("ext3"));
		KT_ASSERT_EQ(t, ext3_module_init(), 0);
		KT_EXPECT(t, ktest_fs_type_listed("ext3"));
	}
	type = get_fs_type("ext3");
	KT_EXPECT(t, type && type->get_sb);
	if (type)
		fs_type_put(type);
}

} // namespace

KTEST_SUITE(ext3_format,
	KTEST_CASE(test_hashes_match_debugfs),
	KTEST_CASE(test_end_of_directory_hash_is_never_given),
	KTEST_CASE(test_zero_seed_means_no_seed),
	KTEST_CASE(test_sparse_superblock_groups),
	KTEST_CASE(test_descriptor_locations),
	KTEST_CASE(test_record_helpers),
	KTEST_CASE(test_block_path_boundary_ran_past_the_direct_blocks),
	KTEST_CASE(test_type_taken_down_and_brought_back));
