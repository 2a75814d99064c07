// ext3 images made on the host (mkfs.ext3) on hda..hdc, with a case disk
// on hdd (tests/host/ext3-format-test writes both): the geometry lines printed
// here are compared with dumpe2fs by the tool, and the name hashes of the
// case disk, computed with each image's seed, must equal debugfs's.
#include <zuvex/bdev.h>
#include <zuvex/buffer_head.h>
#include <zuvex/cdev.h>
#include <zuvex/err.h>
#include <zuvex/ext3_fs.h>
#include <zuvex/genhd.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/string.h>

namespace {

constexpr u32 IMAGE_DEVS[] = {MKDEV(3, 0), MKDEV(3, 64), MKDEV(22, 0)};
constexpr u32 CASES_DEV = MKDEV(22, 64);
constexpr char CASES_MAGIC[8] = {'Z', 'X', '3', 'H', 'A', 'S', 'H', '1'};
constexpr unsigned CASE_BLOCK = 4096;

void put_bdev(bdev* bd) { (void)blkdev_put(bd, BLK_MODE_READ); }
using bdev_ref = owned_ref<bdev, put_bdev>;

bdev_ref open_dev(u32 dev)
{
	bdev* bd = open_by_devnum(dev, BLK_MODE_READ);
	if (IS_ERR(bd))
		return nullptr;
	return bdev_ref::adopt(bd);
}

// A byte stream over the case disk.
struct case_reader {
	bdev* bd;
	u32 block = 0;
	unsigned pos = CASE_BLOCK;
	bh_ref bh;

	bool get(void* dst, unsigned len)
	{
		u8* out = static_cast<u8*>(dst);
		while (len) {
			if (pos == CASE_BLOCK) {
				bh = bh_ref::adopt(__bread(bd, block++, CASE_BLOCK));
				if (!bh)
					return false;
				pos = 0;
			}
			unsigned n = min_t<unsigned>(len, CASE_BLOCK - pos);
			memcpy(out, bh->b_addr + pos, n);
			out += n;
			pos += n;
			len -= n;
		}
		return true;
	}
};

bool cases_given()
{
	bdev_ref bd = open_dev(CASES_DEV);
	if (!bd || set_blocksize(bd.get(), CASE_BLOCK))
		return false;
	bh_ref bh = bh_ref::adopt(__bread(bd.get(), 0, CASE_BLOCK));
	return bh && memcmp(bh->b_addr, CASES_MAGIC, sizeof(CASES_MAGIC)) == 0;
}

// Reads the primary superblock; the device's block size is left at B.
void read_super(ktest_ctx* t, bdev* bd, ext3_super_block* es, bool* ok)
{
	KT_ASSERT_EQ(t, set_blocksize(bd, EXT3_MIN_BLOCK_SIZE), 0);
	bh_ref bh = bh_ref::adopt(__bread(bd, 1, EXT3_MIN_BLOCK_SIZE));
	KT_ASSERT(t, bh);
	memcpy(es, bh->b_addr, sizeof(*es));
	KT_ASSERT_EQ(t, es->s_magic, EXT3_SUPER_MAGIC);
	KT_ASSERT(t, es->s_log_block_size <= 2);
	KT_ASSERT_EQ(t, set_blocksize(bd, static_cast<int>(EXT3_MIN_BLOCK_SIZE << es->s_log_block_size)), 0);
	*ok = true;
}

// One line per group: its blocks, the superblock copy and descriptor
// blocks it carries, and its descriptor as read from the block that
// ext3_descriptor_location names.
void print_geometry(ktest_ctx* t, unsigned disk, bdev* bd, const ext3_super_block& es)
{
	const ext3_geometry g = ext3_geometry_of(&es);
	const unsigned bsize = 1u << g.blocksize_bits;
	const u32 sb_block = EXT3_SUPERBLOCK_OFFSET / bsize;
	printk(KERN_INFO "ext3geo %u groups %u desc_blocks %u\n", disk, g.groups_count, g.desc_blocks);
	bh_ref desc;
	u32 loaded = ~0u;
	for (u32 group = 0; group < g.groups_count; group++) {
		const u32 i = group / g.desc_per_block;
		if (i != loaded) {
			desc = bh_ref::adopt(__bread(bd, ext3_descriptor_location(g, sb_block, i), bsize));
			KT_ASSERT(t, desc);
			loaded = i;
		}
		const auto* gd = reinterpret_cast<const ext3_group_desc*>(desc->b_addr) + group % g.desc_per_block;
		const u32 first = ext3_group_first_block(g, group);
		const bool super = ext3_geometry_has_super(g, group);
		const u32 gdt = ext3_geometry_gdt_blocks(g, group);
		char sbtext[16] = "-", gdttext[32] = "-";
		if (super)
			snprintf(sbtext, sizeof(sbtext), "%u", first);
		if (gdt)
			snprintf(gdttext, sizeof(gdttext), "%u-%u", first + super, first + super + gdt - 1);
		printk(KERN_INFO "ext3geo %u group %u %u-%u super %s gdt %s bb %u ib %u it %u free %u %u %u\n", disk,
			group, first, ext3_group_last_block(g, group), sbtext, gdttext, gd->bg_block_bitmap,
			gd->bg_inode_bitmap, gd->bg_inode_table, gd->bg_free_blocks_count, gd->bg_free_inodes_count,
			gd->bg_used_dirs_count);
	}
}

// Case records: disk (1 byte), version (1), name length (1), name,
// hash (4), minor hash (4); a disk byte of 0xFF ends them.
void test_host_images(ktest_ctx* t)
{
	ext3_super_block supers[array_size(IMAGE_DEVS)];
	bool present[array_size(IMAGE_DEVS)] = {};
	for (unsigned d = 0; d < array_size(IMAGE_DEVS); d++) {
		bdev_ref bd = open_dev(IMAGE_DEVS[d]);
		if (!bd)
			continue;
		read_super(t, bd.get(), &supers[d], &present[d]);
		if (!present[d])
			return;
		print_geometry(t, d, bd.get(), supers[d]);
	}
	bdev_ref cbd = open_dev(CASES_DEV);
	KT_ASSERT(t, cbd);
	KT_ASSERT_EQ(t, set_blocksize(cbd.get(), CASE_BLOCK), 0);
	case_reader in{cbd.get()};
	char magic[8];
	KT_ASSERT(t, in.get(magic, sizeof(magic)));
	unsigned checked = 0, wrong = 0;
	for (;;) {
		u8 head[3];
		KT_ASSERT(t, in.get(head, 1));
		if (head[0] == 0xFF)
			break;
		char name[EXT3_NAME_LEN];
		u32 want[2];
		KT_ASSERT(t, head[0] < array_size(IMAGE_DEVS) && present[head[0]]);
		KT_ASSERT(t, in.get(head + 1, 2) && in.get(name, head[2]) && in.get(want, sizeof(want)));
		dx_hash_info h{};
		h.hash_version = head[1];
		h.seed = supers[head[0]].s_hash_seed;
		KT_EXPECT_EQ(t, ext3_name_hash(name, head[2], &h), 0);
		checked++;
		if (h.hash != want[0] || h.minor_hash != want[1]) {
			if (wrong++ < 10)
				ktest_fail(t, __FILE__, __LINE__, "disk %u version %u name %.*s: %08x %08x, debugfs %08x %08x",
					head[0], head[1], head[2], name, h.hash, h.minor_hash, want[0], want[1]);
		}
	}
	printk(KERN_INFO "ext3 hashes: %u checked, %u differ\n", checked, wrong);
	KT_EXPECT(t, checked > 0);
}

} // namespace

KTEST_SUITE_ENABLED(ext3_host_images, cases_given, KTEST_CASE(test_host_images));
