// FAT file handles.  A FAT file has no inode number on the disk; what
// names it lastingly is the position of its directory entry together
// with its first cluster, so handles carry both:
//   word 0 inode number, word 1 generation (the in-memory identity),
//   word 2 entry position >> 8,
//   word 3 entry position bits 4-7 << 28 | first cluster,
//   word 4 entry position bits 0-3 << 28 | the parent's first cluster.
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/exportfs.h>
#include "fat.h"

namespace {

constexpr int FAT_FH_TYPE = 3, FAT_FH_WORDS = 5;
constexpr u32 CLUSTER_MASK = 0x0FFFFFFF;

int fat_encode_fh(dentry* d, u32* fh, int* max_len, int)
{
	if (*max_len < FAT_FH_WORDS) {
		*max_len = FAT_FH_WORDS;
		return FILEID_INVALID;
	}
	inode* ino = d->d_inode;
	fat_sb_info* s = MSDOS_SB(ino->i_sb);
	loff_t i_pos;
	{
		spin_guard g(&s->inode_hash_lock);
		i_pos = MSDOS_I(ino)->i_pos;
	}
	fh[0] = static_cast<u32>(ino->i_ino);
	fh[1] = ino->i_generation;
	fh[2] = static_cast<u32>(i_pos >> 8);
	fh[3] = ((static_cast<u32>(i_pos) & 0xF0) << 24) | (static_cast<u32>(MSDOS_I(ino)->i_logstart) & CLUSTER_MASK);
	fh[4] = (static_cast<u32>(i_pos) & 0x0F) << 28;
	if (d->d_parent->d_inode)
		fh[4] |= static_cast<u32>(MSDOS_I(d->d_parent->d_inode)->i_logstart) & CLUSTER_MASK;
	*max_len = FAT_FH_WORDS;
	return FAT_FH_TYPE;
}

struct inode_identity {
	unsigned long ino;
	u32 generation;
};

int inode_is(inode* ino, void* data)
{
	const auto* id = static_cast<const inode_identity*>(data);
	return ino->i_ino == id->ino && ino->i_generation == id->generation;
}

// The inode whose entry sits at i_pos, read from the disk when it is not
// in memory; only a live entry still starting at logstart is the file the
// handle was made for (the entry may have been freed and reused since).
inode* fat_inode_at(superblock* sb, loff_t i_pos, int logstart)
{
	fat_sb_info* s = MSDOS_SB(sb);
	if (inode* ino = fat_iget(sb, i_pos)) {
		if (MSDOS_I(ino)->i_logstart == logstart)
			return ino;
		iput(ino);
		return nullptr;
	}
	// Handles come from outside: the position must lie in a directory
	// area of the volume.
	const u32 block = static_cast<u32>(i_pos >> s->dir_per_block_bits);
	const u32 first = is_fat32(s) ? s->data_start : s->dir_start;
	if (i_pos <= 0 || (i_pos >> s->dir_per_block_bits) > 0xFFFFFFFFll || block < first ||
	    block >= fat_clus_to_blknr(s, static_cast<int>(s->max_cluster)))
		return nullptr;
	lock_super(sb);
	inode* ino = nullptr;
	if (buffer_head* bh = sb_bread(sb, block)) {
		auto* de = reinterpret_cast<msdos_dir_entry*>(bh->b_addr) + (i_pos & (s->dir_per_block - 1));
		if (!is_free_name_byte(de->name[0]) && de->name[0] != '.' && !(de->attr & ATTR_VOLUME) &&
		    fat_get_start(s, de) == logstart) {
			ino = fat_build_inode(sb, de, i_pos);
			if (IS_ERR(ino))
				ino = nullptr;
		}
		brelse(bh);
	}
	unlock_super(sb);
	return ino;
}

dentry* fat_fh_to_dentry(superblock* sb, const u32* fh, int len, int type)
{
	if (type != FAT_FH_TYPE || len < FAT_FH_WORDS)
		return nullptr;
	inode_identity id = { fh[0], fh[1] };
	inode* ino = ilookup5(sb, fh[0], inode_is, &id);
	if (!ino) {
		loff_t i_pos = (static_cast<loff_t>(fh[2]) << 8) | ((fh[3] >> 24) & 0xF0) | (fh[4] >> 28);
		ino = fat_inode_at(sb, i_pos, static_cast<int>(fh[3] & CLUSTER_MASK));
	}
	if (!ino)
		return nullptr;
	return d_obtain_alias(ino);
}

// The parent of a directory.  Its ".." entry gives the parent's first
// cluster but sits in the child, not where the parent's own entry is; the
// parent's entry is found in the grandparent (named by the parent's own
// ".."), so the parent's inode is the one lookups build.
dentry* fat_get_parent(dentry* child)
{
	superblock* sb = child->d_sb;
	fat_sb_info* s = MSDOS_SB(sb);
	buffer_head* bh = nullptr;
	msdos_dir_entry* de = nullptr;
	loff_t dotdot_pos;
	if (fat_get_dotdot_entry(child->d_inode, &bh, &de, &dotdot_pos))
		return ERR_PTR<dentry>(-ENOENT);
	const int parent_start = fat_get_start(s, de);
	brelse(bh);
	bh = nullptr;
	inode* root = sb->s_root->d_inode;
	if (parent_start == 0 || (is_fat32(s) && parent_start == static_cast<int>(s->root_cluster)))
		return d_obtain_alias(igrab(root));
	// The parent as a directory of its own, just to read its "..".
	inode* scan = new_inode(sb);
	if (!scan)
		return ERR_PTR<dentry>(-ENOMEM);
	scan->i_mode = S_IFDIR | 0755;
	scan->i_nlink = 1;
	MSDOS_I(scan)->i_start = MSDOS_I(scan)->i_logstart = parent_start;
	int err = fat_calc_dir_size(scan);
	int grand_start = 0;
	if (!err) {
		err = fat_get_dotdot_entry(scan, &bh, &de, &dotdot_pos);
		if (!err) {
			grand_start = fat_get_start(s, de);
			brelse(bh);
			bh = nullptr;
		}
	}
	if (err) {
		iput(scan);
		return ERR_PTR<dentry>(err == -ENOENT ? -ESTALE : err);
	}
	// Then the grandparent, searched for the entry starting at the parent.
	inode* grand = nullptr;
	if (grand_start == 0 || (is_fat32(s) && grand_start == static_cast<int>(s->root_cluster))) {
		grand = igrab(root);
	} else {
		MSDOS_I(scan)->i_start = MSDOS_I(scan)->i_logstart = grand_start;
		fat_cache_inval_inode(scan);
		err = fat_calc_dir_size(scan);
		MSDOS_I(scan)->mmu_private = scan->i_size;
		grand = scan;
		scan = nullptr;
	}
	iput(scan);
	inode* parent = nullptr;
	if (!err) {
		fat_slot_info sinfo;
		lock_super(sb);
		err = fat_scan_logstart(grand, parent_start, &sinfo);
		if (!err) {
			parent = fat_build_inode(sb, sinfo.de, sinfo.i_pos);
			brelse(sinfo.bh);
		}
		unlock_super(sb);
	}
	iput(grand);
	if (err)
		return ERR_PTR<dentry>(err == -ENOENT ? -ESTALE : err);
	return d_obtain_alias(parent);
}

} // namespace

const export_ops fat_export_ops = {
	.encode_fh = fat_encode_fh,
	.fh_to_dentry = fat_fh_to_dentry,
	.get_parent = fat_get_parent,
};
