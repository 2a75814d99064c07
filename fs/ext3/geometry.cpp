// Where a volume keeps its superblock copies and descriptor blocks: pure
// functions of the superblock, shared by mount, allocation and growth.
#include <zuvex/ext3_fs.h>

// Copies the layout fields of the on-disk superblock into one ext3_geometry value and answers
// placement questions from it by arithmetic alone. ext3_geometry_of fills the value first; the
// other functions take it by const reference and change nothing. Whether a group holds a
// superblock copy decides if descriptor blocks follow it and where a meta_bg descriptor block
// sits.
ext3_geometry ext3_geometry_of(const ext3_super_block* es)
{
	ext3_geometry g{};
	g.blocksize_bits = EXT3_MIN_BLOCK_LOG_SIZE + es->s_log_block_size;
	g.blocks_count = es->s_blocks_count;
	g.first_data_block = es->s_first_data_block;
	g.blocks_per_group = es->s_blocks_per_group;
	g.groups_count = ext3_groups_count(g.blocks_count, g.first_data_block, g.blocks_per_group);
	g.desc_per_block = (1u << g.blocksize_bits) / EXT3_DESC_SIZE;
	// Rounds up so that a partly filled descriptor block counts: 33 groups at 32 per block give
	// (33 + 31) / 32 = 2.
	g.desc_blocks = (g.groups_count + g.desc_per_block - 1) / g.desc_per_block;
	g.first_meta_bg = es->s_first_meta_bg;
	g.sparse_super = es->s_feature_ro_compat & EXT3_FEATURE_RO_COMPAT_SPARSE_SUPER;
	g.meta_bg = es->s_feature_incompat & EXT3_FEATURE_INCOMPAT_META_BG;
	return g;
}

namespace {

bool is_power_of(u32 n, u32 base)
{
	// Held in 64 bits, so multiplying past a large n cannot wrap round and keep the loop going.
	u64 p = base;
	while (p < n)
		p *= base;
	return p == n;
}

} // namespace

bool ext3_geometry_has_super(const ext3_geometry& g, u32 group)
{
	if (!g.sparse_super || group <= 1)
		return true;
	// Only odd groups can be powers of 3, 5 or 7.
	if (!(group & 1))
		return false;
	return is_power_of(group, 3) || is_power_of(group, 5) || is_power_of(group, 7);
}

u32 ext3_geometry_gdt_blocks(const ext3_geometry& g, u32 group)
{
	const u32 metagroup = group / g.desc_per_block;
	if (!g.meta_bg || metagroup < g.first_meta_bg)
		return ext3_geometry_has_super(g, group) ? g.desc_blocks : 0;
	const u32 first = metagroup * g.desc_per_block;
	if (group == first || group == first + 1 || group == first + g.desc_per_block - 1)
		return 1;
	return 0;
}

u32 ext3_descriptor_location(const ext3_geometry& g, u32 sb_block, u32 i)
{
	if (!g.meta_bg || i < g.first_meta_bg)
		return sb_block + i + 1;
	const u32 group = i * g.desc_per_block;
	return ext3_group_first_block(g, group) + (ext3_geometry_has_super(g, group) ? 1 : 0);
}

u32 ext3_group_first_block(const ext3_geometry& g, u32 group)
{
	return g.first_data_block + group * g.blocks_per_group;
}

u32 ext3_group_last_block(const ext3_geometry& g, u32 group)
{
	// The last group may be short, so its end comes from the volume size.
	if (group == g.groups_count - 1)
		return g.blocks_count - 1;
	return ext3_group_first_block(g, group) + g.blocks_per_group - 1;
}
