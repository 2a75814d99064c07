// ext3 inodes: the slab of in-memory records, loading an inode from its
// table slot and writing it back inside a journal handle, attribute
// changes, deletion, the block map (logical to disk blocks through up to
// three indirect levels, allocating missing blocks), FIBMAP and FIEMAP,
// and symbolic links.
#include <zuvex/bdev.h>
#include <zuvex/cdev.h>
#include <zuvex/errno.h>
#include <zuvex/jbd.h>
#include <zuvex/sched.h>
#include <zuvex/timekeeping.h>
#include <zuvex/user_account.h>
#include <zuvex/fcntl.h>
#include <zuvex/ioctl.h>
#include <zuvex/kernel.h>
#include <zuvex/mm.h>
#include <zuvex/pagemap.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>
#include <zuvex/stat.h>
#include <zuvex/string.h>
#include "ext3.h"

namespace {

kmem_cache* ext3_inode_cachep;

void ext3_inode_cache_ctor(void* obj)
{
	auto* ei = static_cast<ext3_inode_mem*>(obj);
	INIT_LIST_HEAD(&ei->i_orphan);
	mutex_init(&ei->truncate_mutex);
	inode_init_once(&ei->vfs_inode);
}

// --- block map ---

} // namespace

// The offsets of a logical block through the map: depth 1-4, 0 when out
// of range.
int ext3_block_to_path(inode* ino, long block, int offsets[4], int* boundary)
{
	const int ptrs_bits = static_cast<int>(EXT3_SB(ino->i_sb)->s_addr_per_block_bits);
	const long ptrs = 1L << ptrs_bits;
	const long direct = EXT3_NDIR_BLOCKS, indirect = ptrs, double_blocks = 1L << (ptrs_bits * 2);
	int n = 0, final = 0;
	if (block < 0) {
		ext3_fs_warning(ino->i_sb, "ext3_block_to_path", "block < 0");
	} else if (block < direct) {
		offsets[n++] = static_cast<int>(block);
		final = static_cast<int>(direct);
	} else if ((block -= direct) < indirect) {
		offsets[n++] = EXT3_IND_BLOCK;
		offsets[n++] = static_cast<int>(block);
		final = static_cast<int>(ptrs);
	} else if ((block -= indirect) < double_blocks) {
		offsets[n++] = EXT3_DIND_BLOCK;
		offsets[n++] = static_cast<int>(block >> ptrs_bits);
		offsets[n++] = static_cast<int>(block & (ptrs - 1));
		final = static_cast<int>(ptrs);
	} else if (((block -= double_blocks) >> (ptrs_bits * 2)) < ptrs) {
		offsets[n++] = EXT3_TIND_BLOCK;
		offsets[n++] = static_cast<int>(block >> (ptrs_bits * 2));
		offsets[n++] = static_cast<int>((block >> ptrs_bits) & (ptrs - 1));
		offsets[n++] = static_cast<int>(block & (ptrs - 1));
		final = static_cast<int>(ptrs);
	} else {
		ext3_fs_warning(ino->i_sb, "ext3_block_to_path", "block > big");
	}
	// Entries after this one in its own table.  The direct table's 12 is
	// no power of two: the offset is masked by the pointer count (the
	// offset of a direct block is below it anyway), never by final - 1.
	if (boundary)
		*boundary = final ? final - 1 - static_cast<int>(offsets[n - 1] & (ptrs - 1)) : 0;
	return n;
}

// Reads the path; null when fully mapped, else the first link whose key
// is 0 or where reading stopped (*err: -EIO for an unreadable indirect
// block; -EAGAIN when a word changed under the walk).
chain_link* ext3_read_branch(inode* ino, int depth, const int* offsets, chain_link chain[4], int* err)
{
	superblock* sb = ino->i_sb;
	*err = 0;
	chain_link* p = chain;
	p->p = EXT3_I(ino)->i_data + offsets[0];
	p->key = *p->p;
	p->bh = nullptr;
	if (!p->key)
		return p;
	while (--depth) {
		const u32 block = p->key;
		// Block numbers outside the volume are corruption, not data.
		if (block >= EXT3_SB(sb)->s_es->s_blocks_count) {
			ext3_fs_error(sb, "ext3_read_branch", "invalid block reference %lu in inode %lu",
				static_cast<unsigned long>(block), ino->i_ino);
			*err = -EIO;
			return p;
		}
		buffer_head* bh = __bread(sb->s_bdev, block, sb->s_blocksize);
		if (!bh) {
			*err = -EIO;
			return p;
		}
		if (*p->p != p->key) {
			brelse(bh);
			*err = -EAGAIN;
			return p;
		}
		++p;
		++offsets;
		p->bh = bh;
		p->p = reinterpret_cast<u32*>(bh->b_addr) + *offsets;
		p->key = *p->p;
		if (!p->key)
			return p;
	}
	return nullptr;
}

namespace {

void release_chain(chain_link* chain, chain_link* end)
{
	for (chain_link* q = chain + 1; q <= end; q++)
		brelse(q->bh);
}


bool verify_chain(chain_link* from, chain_link* to)
{
	while (from <= to && from->key == *from->p)
		from++;
	return from > to;
}

// The block nearest before the missing word: the previous nonzero word,
// else the indirect block itself, else the inode's group with the
// writer's colour.
u32 ext3_find_near(inode* ino, chain_link* ind)
{
	ext3_inode_mem* ei = EXT3_I(ino);
	u32* start = ind->bh ? reinterpret_cast<u32*>(ind->bh->b_addr) : ei->i_data;
	for (u32* p = ind->p - 1; p >= start; p--)
		if (*p)
			return *p;
	if (ind->bh)
		return ind->bh->b_blocknr;
	const u32 bg_start = ext3_group_first_block_no(ino->i_sb, ei->i_block_group);
	const u32 colour = static_cast<u32>(current->pid_nr % 16) * (EXT3_SB(ino->i_sb)->s_blocks_per_group / 16);
	return bg_start + colour;
}

u32 ext3_find_goal(inode* ino, u32 block, chain_link* partial)
{
	ext3_alloc_state* info = EXT3_I(ino)->i_block_alloc_info;
	if (info && block == info->last_alloc_logical_block + 1 && info->last_alloc_physical_block)
		return info->last_alloc_physical_block + 1;
	return ext3_find_near(ino, partial);
}

unsigned long ext3_blks_to_allocate(chain_link* branch, int k, unsigned long blks, int blocks_to_boundary)
{
	unsigned long count = 0;
	if (k > 0) {
		if (blks < static_cast<unsigned long>(blocks_to_boundary) + 1)
			count += blks;
		else
			count += static_cast<unsigned long>(blocks_to_boundary) + 1;
		return count;
	}
	count++;
	while (count < blks && count <= static_cast<unsigned long>(blocks_to_boundary) && branch[0].p[count] == 0)
		count++;
	return count;
}

// The indirect blocks first, then as many data blocks as obtained in the
// last run (at least 1).
unsigned long ext3_alloc_blocks(journal_handle* handle, inode* ino, u32 goal, int indirect_blks,
	unsigned long blks, u32 new_blocks[4], int* err)
{
	unsigned long target = blks + static_cast<unsigned long>(indirect_blks);
	int index = 0;
	unsigned long count = 0;
	u32 current_block = 0;
	for (;;) {
		count = target;
		current_block = ext3_new_blocks(handle, ino, goal, &count, err);
		if (*err) {
			for (int i = 0; i < index; i++)
				ext3_free_blocks(handle, ino, new_blocks[i], 1);
			return 0;
		}
		target -= count;
		while (index < indirect_blks && count) {
			new_blocks[index++] = current_block++;
			count--;
		}
		if (count > 0)
			break;
	}
	new_blocks[index] = current_block;
	*err = 0;
	return count;
}

int ext3_alloc_branch(journal_handle* handle, inode* ino, int indirect_blks, unsigned long* blks, u32 goal,
	const int* offsets, chain_link* branch)
{
	superblock* sb = ino->i_sb;
	u32 new_blocks[4] = {};
	int err = 0;
	const unsigned long num = ext3_alloc_blocks(handle, ino, goal, indirect_blks, *blks, new_blocks, &err);
	if (err)
		return err;
	branch[0].key = new_blocks[0];
	int n;
	for (n = 1; n <= indirect_blks; n++) {
		buffer_head* bh = __getblk(sb->s_bdev, new_blocks[n - 1], sb->s_blocksize);
		if (!bh) {
			err = -EIO;
			break;
		}
		branch[n].bh = bh;
		lock_buffer(bh);
		err = __ext3_journal_get_create_access("ext3_alloc_branch", handle, bh);
		if (err) {
			unlock_buffer(bh);
			brelse(bh);
			break;
		}
		memset(bh->b_addr, 0, sb->s_blocksize);
		branch[n].p = reinterpret_cast<u32*>(bh->b_addr) + offsets[n];
		branch[n].key = new_blocks[n];
		*branch[n].p = branch[n].key;
		if (n == indirect_blks) {
			u32 current_block = new_blocks[n];
			for (unsigned long i = 1; i < num; i++)
				branch[n].p[i] = ++current_block;
		}
		bh_set(bh, BH_Uptodate);
		unlock_buffer(bh);
		err = __ext3_journal_dirty_metadata("ext3_alloc_branch", handle, bh);
		if (err) {
			n++;
			break;
		}
	}
	if (!err) {
		*blks = num;
		return 0;
	}
	for (int i = 1; i < n; i++)
		(void)__ext3_journal_forget("ext3_alloc_branch", handle, branch[i].bh);
	int i;
	for (i = 0; i < indirect_blks; i++)
		ext3_free_blocks(handle, ino, new_blocks[i], 1);
	ext3_free_blocks(handle, ino, new_blocks[i], num);
	return err;
}

int ext3_splice_branch(journal_handle* handle, inode* ino, u32 block, chain_link* where, int num, unsigned long blks)
{
	int err = 0;
	if (where->bh) {
		err = __ext3_journal_get_write_access("ext3_splice_branch", handle, where->bh);
		if (err)
			goto err_out;
	}
	*where->p = where->key;
	if (num == 0 && blks > 1) {
		u32 current_block = where->key + 1;
		for (unsigned long i = 1; i < blks; i++)
			where->p[i] = current_block++;
	}
	if (ext3_alloc_state* info = EXT3_I(ino)->i_block_alloc_info) {
		info->last_alloc_logical_block = block + static_cast<u32>(blks) - 1;
		info->last_alloc_physical_block = where[num].key + static_cast<u32>(blks) - 1;
	}
	ino->i_ctime = current_fs_time(ino->i_sb);
	(void)ext3_inode_buffer_dirty(handle, ino);
	if (where->bh) {
		err = __ext3_journal_dirty_metadata("ext3_splice_branch", handle, where->bh);
		if (err)
			goto err_out;
	}
	return 0;
err_out:
	for (int i = 1; i <= num; i++) {
		(void)__ext3_journal_forget("ext3_splice_branch", handle, where[i].bh);
		ext3_free_blocks(handle, ino, where[i - 1].key, 1);
	}
	ext3_free_blocks(handle, ino, where[num].key, blks);
	return err;
}

// --- page cache for the read side of metadata-free inodes ---

const mapping_ops* mode_aops(inode* ino)
{
	if (ext3_should_journal_data(ino))
		return &ext3_journalled_aops;
	if (ext3_should_order_data(ino))
		return &ext3_ordered_aops;
	return &ext3_writeback_aops;
}

// --- symbolic links ---

void* ext3_fast_link_follow(dentry* d, path_walk_state* nd)
{
	int err = vfs_follow_link(nd, reinterpret_cast<const char*>(EXT3_I(d->d_inode)->i_data));
	return err ? ERR_PTR<void>(err) : nullptr;
}

// --- loading ---

// Finds the inode's slot and its table block; with in_mem, a block whose
// other inodes are all free is not read (this inode's contents are in
// memory).
int ext3_get_inode_loc(inode* ino, ext3_iloc* loc, bool in_mem)
{
	superblock* sb = ino->i_sb;
	ext3_mount_info* sbi = EXT3_SB(sb);
	loc->bh = nullptr;
	if (!ext3_valid_inum(sb, ino->i_ino))
		return -EIO;
	const u32 group = static_cast<u32>((ino->i_ino - 1) / sbi->s_inodes_per_group);
	const ext3_group_desc* gdp = ext3_get_group_desc(sb, group, nullptr);
	if (!gdp)
		return -EIO;
	const u32 offset = static_cast<u32>((ino->i_ino - 1) % sbi->s_inodes_per_group) * sbi->s_inode_size;
	if (!gdp->bg_inode_table)
		return -EIO;
	const u32 block = gdp->bg_inode_table + (offset >> sb->s_blocksize_bits);
	buffer_head* bh = __getblk(sb->s_bdev, block, sb->s_blocksize);
	if (!bh) {
		ext3_fs_error(sb, "ext3_get_inode_loc", "unable to read inode block - inode=%lu, block=%lu", ino->i_ino,
			static_cast<unsigned long>(block));
		return -EIO;
	}
	loc->offset = offset & (sb->s_blocksize - 1);
	loc->block_group = group;
	if (!buffer_uptodate(bh)) {
		lock_buffer(bh);
		// A block whose write failed holds the newest inodes in memory: a
		// read would bring back older ones.
		if (bh_test(bh, BH_Write_EIO) && !buffer_uptodate(bh))
			bh_set(bh, BH_Uptodate);
		if (buffer_uptodate(bh)) {
			unlock_buffer(bh);
			loc->bh = bh;
			return 0;
		}
		if (in_mem) {
			const u32 inodes_per_block = sb->s_blocksize / sbi->s_inode_size;
			const u32 index = static_cast<u32>((ino->i_ino - 1) % sbi->s_inodes_per_group);
			const u32 start = index & ~(inodes_per_block - 1);
			buffer_head* bitmap_bh = __find_get_block(sb->s_bdev, gdp->bg_inode_bitmap, sb->s_blocksize);
			if (bitmap_bh && buffer_uptodate(bitmap_bh)) {
				u32 i;
				for (i = start; i < start + inodes_per_block; i++) {
					if (i == index)
						continue;
					if (test_bit(i, reinterpret_cast<const unsigned long*>(bitmap_bh->b_addr)))
						break;
				}
				brelse(bitmap_bh);
				if (i == start + inodes_per_block) {
					memset(bh->b_addr, 0, sb->s_blocksize);
					bh_set(bh, BH_Uptodate);
					unlock_buffer(bh);
					loc->bh = bh;
					return 0;
				}
			} else {
				brelse(bitmap_bh);
			}
		}
		if (bh_submit_read(bh) < 0) {
			ext3_fs_error(sb, "ext3_get_inode_loc", "unable to read inode block - inode=%lu, block=%lu",
				ino->i_ino, static_cast<unsigned long>(block));
			brelse(bh);
			return -EIO;
		}
	}
	loc->bh = bh;
	return 0;
}

// A record whose size or allocated space cannot be is reported (the
// volume is marked as having errors) and the inode refused, rather than
// an EIO that says nothing.  No inode owns more blocks than the volume
// has; no file is larger than the block map can address; and a directory
// has no holes, so its size is within its allocated space: each block of
// a listing or lookup is one the directory owns, and a damaged size cannot
// make a linear walk cross millions of holes.
int ext3_inode_check_space(inode* ino)
{
	superblock* sb = ino->i_sb;
	const u64 volume_sectors = static_cast<u64>(EXT3_SB(sb)->s_es->s_blocks_count) << (sb->s_blocksize_bits - 9);
	if (ino->i_blocks > volume_sectors) {
		ext3_fs_error(sb, "ext3_inode_load", "bad inode #%lu: %llu sectors allocated on a volume of %llu", ino->i_ino,
			static_cast<unsigned long long>(ino->i_blocks), static_cast<unsigned long long>(volume_sectors));
		return -EIO;
	}
	if (ino->i_size < 0 || static_cast<u64>(ino->i_size) > sb->s_maxbytes) {
		ext3_fs_error(sb, "ext3_inode_load", "bad inode #%lu: size %llu beyond the largest file", ino->i_ino,
			static_cast<unsigned long long>(ino->i_size));
		return -EIO;
	}
	if (S_ISDIR(ino->i_mode) && static_cast<u64>(ino->i_size) > ino->i_blocks << 9) {
		ext3_fs_error(sb, "ext3_inode_load", "bad directory inode #%lu: size %llu beyond its %llu allocated bytes",
			ino->i_ino, static_cast<unsigned long long>(ino->i_size),
			static_cast<unsigned long long>(ino->i_blocks << 9));
		return -EIO;
	}
	return 0;
}

// Fills the new inode from its record; 0 or a negative errno.
int ext3_inode_decode(inode* ino)
{
	superblock* sb = ino->i_sb;
	ext3_mount_info* sbi = EXT3_SB(sb);
	ext3_inode_mem* ei = EXT3_I(ino);
	ei->i_block_alloc_info = nullptr;
	ext3_iloc loc;
	if (int err = ext3_get_inode_loc(ino, &loc, false))
		return err;
	bh_ref table = bh_ref::adopt(loc.bh);
	const auto* raw = reinterpret_cast<const ext3_inode*>(table->b_addr + loc.offset);
	ino->i_mode = raw->i_mode;
	ino->i_uid = raw->i_uid;
	ino->i_gid = raw->i_gid;
	if (!ext3_test_opt(sb, EXT3_MOUNT_NO_UID32)) {
		ino->i_uid |= static_cast<unsigned>(raw->i_uid_high) << 16;
		ino->i_gid |= static_cast<unsigned>(raw->i_gid_high) << 16;
	}
	ino->i_nlink = raw->i_links_count;
	ino->i_size = raw->i_size;
	ino->i_atime = {static_cast<s32>(raw->i_atime), 0};
	ino->i_ctime = {static_cast<s32>(raw->i_ctime), 0};
	ino->i_mtime = {static_cast<s32>(raw->i_mtime), 0};
	ei->i_state = 0;
	ei->i_dir_start_lookup = 0;
	ei->i_dtime = raw->i_dtime;
	// An unlinked inode is only met during orphan recovery; elsewhere the
	// name that led here is stale.
	if (ino->i_nlink == 0 && (ino->i_mode == 0 || !(sbi->s_mount_state & EXT3_ORPHAN_FS)))
		return -ESTALE;
	ino->i_blocks = raw->i_blocks;
	ei->i_flags = raw->i_flags;
	ei->i_file_acl = raw->i_file_acl;
	if (S_ISREG(ino->i_mode))
		ino->i_size |= static_cast<loff_t>(raw->i_size_high) << 32;
	else
		ei->i_dir_acl = raw->i_size_high;
	ei->i_disksize = ino->i_size;
	ino->i_generation = raw->i_generation;
	ei->i_block_group = loc.block_group;
	for (unsigned i = 0; i < EXT3_N_BLOCKS; i++)
		ei->i_data[i] = raw->i_block[i];
	INIT_LIST_HEAD(&ei->i_orphan);
	if (ino->i_ino >= sbi->s_first_ino && sbi->s_inode_size > EXT3_GOOD_OLD_INODE_SIZE) {
		ei->i_extra_isize = raw->i_extra_isize;
		if (EXT3_GOOD_OLD_INODE_SIZE + ei->i_extra_isize > sbi->s_inode_size) {
			ext3_fs_error(sb, "ext3_inode_load", "bad inode #%lu: extra size %u beyond the %u-byte record",
				ino->i_ino, static_cast<unsigned>(ei->i_extra_isize), static_cast<unsigned>(sbi->s_inode_size));
			return -EIO;
		}
		if (ei->i_extra_isize == 0)
			ei->i_extra_isize = 4;
		else if (EXT3_GOOD_OLD_INODE_SIZE + ei->i_extra_isize + 4 <= sbi->s_inode_size) {
			u32 magic;
			memcpy(&magic, table->b_addr + loc.offset + EXT3_GOOD_OLD_INODE_SIZE + ei->i_extra_isize, 4);
			if (magic == EXT3_XATTR_MAGIC)
				ei->i_state |= EXT3_STATE_XATTR;
		}
	} else {
		ei->i_extra_isize = 0;
	}
	if (int err = ext3_inode_check_space(ino))
		return err;
	if (S_ISREG(ino->i_mode)) {
		ext3_set_file_ops(ino);
	} else if (S_ISDIR(ino->i_mode)) {
		ino->i_ops = &ext3_dir_inode_operations;
		ino->i_fops = &ext3_dir_operations;
		ext3_aops_choose(ino);
	} else if (S_ISLNK(ino->i_mode)) {
		const u64 ea_blocks = ei->i_file_acl ? sb->s_blocksize >> 9 : 0;
		if (ino->i_blocks - ea_blocks == 0) {
			// The target lives in the block map.
			if (ino->i_size >= static_cast<loff_t>(sizeof(ei->i_data))) {
				ext3_fs_error(sb, "ext3_inode_load", "bad inode #%lu: fast symlink of %llu bytes beyond the %u the inode holds",
					ino->i_ino, static_cast<unsigned long long>(ino->i_size),
					static_cast<unsigned>(sizeof(ei->i_data) - 1));
				return -EIO;
			}
			reinterpret_cast<char*>(ei->i_data)[ino->i_size] = 0;
			ext3_set_fast_symlink(ino);
		} else {
			ext3_set_slow_symlink(ino);
		}
	} else {
		ino->i_ops = &ext3_special_inode_operations;
		const u32 dev = raw->i_block[0] ? old_decode_dev(raw->i_block[0]) : new_decode_dev(raw->i_block[1]);
		init_special_inode(ino, ino->i_mode, dev);
	}
	ext3_inode_flags_to_generic(ino);
	return 0;
}


} // namespace

// --- slab and records ---

int ext3_inode_cache_init()
{
	ext3_inode_cachep = kmem_cache_create("ext3_inode_cache", sizeof(ext3_inode_mem), 0,
		SLAB_RECLAIM_COUNTED | SLAB_SPREAD_HINT, ext3_inode_cache_ctor);
	return ext3_inode_cachep ? 0 : -ENOMEM;
}

void ext3_inode_cache_destroy() { kmem_cache_destroy(ext3_inode_cachep); }

inode* ext3_inode_alloc(superblock*)
{
	auto* ei = kmem_cache_alloc_obj<ext3_inode_mem>(ext3_inode_cachep, GFP_STD_NOFS);
	if (!ei)
		return nullptr;
	ei->i_block_alloc_info = nullptr;
	ei->i_dir_version = 1;
	ei->i_slot_hint = {};
	ei->i_write_run = nullptr;
	ei->i_dir_names = nullptr;
	ei->i_dir_names_off = false;
	ei->i_state = 0;
	journal_inode_init(&ei->i_jinode, &ei->vfs_inode);
	return &ei->vfs_inode;
}

void ext3_inode_destroy(inode* ino)
{
	ext3_inode_mem* ei = EXT3_I(ino);
	if (!list_empty(&ei->i_orphan)) {
		printk("EXT3 Inode %p: orphan list check failed!\n", static_cast<void*>(ei));
		print_hex_dump("<6>", "", DUMP_PREFIX_ADDRESS, 16, 4, ei, sizeof(*ei), false);
		dump_stack();
	}
	ext3_dir_names_free(ino);
	kmem_cache_free(ext3_inode_cachep, ei);
}

void ext3_inode_clear(inode* ino)
{
	ext3_inode_mem* ei = EXT3_I(ino);
	// Off the journal's lists before the inode can go (the commit may be
	// writing its pages: that is waited for).
	if (jbd_journal* journal = EXT3_SB(ino->i_sb)->s_journal)
		journal_inode_release(journal, &ei->i_jinode);
	ext3_reservation_discard(ino);
	ext3_alloc_state* info = ei->i_block_alloc_info;
	ei->i_block_alloc_info = nullptr;
	kfree(info);
}

bool ext3_valid_inum(superblock* sb, unsigned long ino)
{
	ext3_mount_info* sbi = EXT3_SB(sb);
	return ino == EXT3_ROOT_INO || ino == EXT3_RESIZE_INO || ino == EXT3_JOURNAL_INO ||
		(ino >= sbi->s_first_ino && ino <= sbi->s_es->s_inodes_count);
}

inode* ext3_inode_load(superblock* sb, unsigned long nr)
{
	inode* ino = iget_locked(sb, nr);
	if (!ino)
		return ERR_PTR<inode>(-ENOMEM);
	// Only this caller clears the new bit of the inode it was given, so
	// it reads it without the lock.
	if (!(unguarded_read(ino->i_state) & ISTATE_NEW))
		return ino;
	// Other lookups of the number wait while the record is read.
	if (int err = ext3_inode_decode(ino)) {
		iget_failed(ino);
		return ERR_PTR<inode>(err);
	}
	unlock_new_inode(ino);
	return ino;
}

namespace {
// The on-disk flags the generic inode mirrors.
struct ext3_flag_pair { u32 disk; unsigned generic; };
constexpr ext3_flag_pair ext3_generic_flag_map[] = {
	{ EXT3_SYNC_FL, INODE_SYNC }, { EXT3_APPEND_FL, INODE_APPEND }, { EXT3_IMMUTABLE_FL, INODE_IMMUTABLE },
	{ EXT3_NOATIME_FL, INODE_NOATIME }, { EXT3_DIRSYNC_FL, INODE_DIRSYNC },
};
} // namespace

void ext3_inode_flags_to_generic(inode* ino)
{
	const u32 flags = EXT3_I(ino)->i_flags;
	ino->i_flags &= ~(INODE_SYNC | INODE_APPEND | INODE_IMMUTABLE | INODE_NOATIME | INODE_DIRSYNC);
	for (const auto& m : ext3_generic_flag_map)
		if (flags & m.disk)
			ino->i_flags |= m.generic;
}

void ext3_inode_flags_from_generic(ext3_inode_mem* ei)
{
	const unsigned flags = ei->vfs_inode.i_flags;
	for (const auto& m : ext3_generic_flag_map) {
		ei->i_flags &= ~m.disk;
		if (flags & m.generic)
			ei->i_flags |= m.disk;
	}
}

void ext3_aops_choose(inode* ino) { ino->i_mapping->a_ops = mode_aops(ino); }

void ext3_set_file_ops(inode* ino)
{
	ino->i_ops = &ext3_file_inode_operations;
	ino->i_fops = &ext3_file_operations;
	ext3_aops_choose(ino);
}

void ext3_set_fast_symlink(inode* ino) { ino->i_ops = &ext3_fast_symlink_inode_operations; }

void ext3_set_slow_symlink(inode* ino)
{
	ino->i_ops = &ext3_symlink_inode_operations;
	ext3_aops_choose(ino);
}

// --- writing ---

int ext3_inode_loc_get(inode* ino, ext3_iloc* iloc)
{
	return ext3_get_inode_loc(ino, iloc, !(EXT3_I(ino)->i_state & EXT3_STATE_XATTR));
}

int ext3_do_update_inode(journal_handle* handle, inode* ino, ext3_iloc* iloc)
{
	superblock* sb = ino->i_sb;
	ext3_mount_info* sbi = EXT3_SB(sb);
	ext3_inode_mem* ei = EXT3_I(ino);
	buffer_head* bh = iloc->bh;
	auto* raw = reinterpret_cast<ext3_inode*>(bh->b_addr + iloc->offset);
	int err = 0;
	get_bh(bh);
	if (ei->i_state & EXT3_STATE_NEW)
		memset(raw, 0, sbi->s_inode_size);
	ext3_inode_flags_from_generic(ei);
	raw->i_mode = static_cast<u16>(ino->i_mode);
	if (!ext3_test_opt(sb, EXT3_MOUNT_NO_UID32)) {
		raw->i_uid = static_cast<u16>(ino->i_uid);
		raw->i_gid = static_cast<u16>(ino->i_gid);
		// A deleted inode keeps only the low halves, as older volumes did.
		if (!ei->i_dtime) {
			raw->i_uid_high = static_cast<u16>(ino->i_uid >> 16);
			raw->i_gid_high = static_cast<u16>(ino->i_gid >> 16);
		} else {
			raw->i_uid_high = raw->i_gid_high = 0;
		}
	} else {
		raw->i_uid = static_cast<u16>(ino->i_uid > 0xFFFF ? static_cast<unsigned>(fs_overflowuid) : ino->i_uid);
		raw->i_gid = static_cast<u16>(ino->i_gid > 0xFFFF ? static_cast<unsigned>(fs_overflowgid) : ino->i_gid);
		raw->i_uid_high = raw->i_gid_high = 0;
	}
	raw->i_links_count = static_cast<u16>(ino->i_nlink);
	raw->i_size = static_cast<u32>(ei->i_disksize);
	raw->i_atime = static_cast<u32>(ino->i_atime.tv_sec);
	raw->i_ctime = static_cast<u32>(ino->i_ctime.tv_sec);
	raw->i_mtime = static_cast<u32>(ino->i_mtime.tv_sec);
	raw->i_blocks = static_cast<u32>(ino->i_blocks);
	raw->i_dtime = ei->i_dtime;
	raw->i_flags = ei->i_flags;
	raw->i_file_acl = ei->i_file_acl;
	if (!S_ISREG(ino->i_mode)) {
		raw->i_size_high = ei->i_dir_acl;
	} else {
		raw->i_size_high = static_cast<u32>(static_cast<u64>(ei->i_disksize) >> 32);
		if (ei->i_disksize > 0x7FFFFFFFLL) {
			ext3_super_block* es = sbi->s_es;
			if (!(es->s_feature_ro_compat & EXT3_FEATURE_RO_COMPAT_LARGE_FILE) ||
			    es->s_rev_level == EXT3_GOOD_OLD_REV) {
				// The first large file marks the volume, in this very
				// transaction and synchronously.
				err = __ext3_journal_get_write_access("ext3_do_update_inode", handle, sbi->s_sbh);
				if (err)
					goto out_brelse;
				ext3_update_dynamic_rev(sb);
				es->s_feature_ro_compat |= EXT3_FEATURE_RO_COMPAT_LARGE_FILE;
				sb->s_dirty_flag = 1;
				ext3_handle_sync(handle);
				err = __ext3_journal_dirty_metadata("ext3_do_update_inode", handle, sbi->s_sbh);
			}
		}
	}
	raw->i_generation = ino->i_generation;
	if ((ino->i_mode & S_IFMT) == S_IFCHR || (ino->i_mode & S_IFMT) == S_IFBLK) {
		if (old_valid_dev(ino->i_rdev)) {
			raw->i_block[0] = old_encode_dev(ino->i_rdev);
			raw->i_block[1] = 0;
		} else {
			raw->i_block[0] = 0;
			raw->i_block[1] = new_encode_dev(ino->i_rdev);
			raw->i_block[2] = 0;
		}
	} else {
		for (unsigned i = 0; i < EXT3_N_BLOCKS; i++)
			raw->i_block[i] = ei->i_data[i];
	}
	if (ei->i_extra_isize)
		raw->i_extra_isize = ei->i_extra_isize;
	{
		const int rc = __ext3_journal_dirty_metadata("ext3_do_update_inode", handle, bh);
		if (!err)
			err = rc;
	}
	ei->i_state &= ~EXT3_STATE_NEW;
out_brelse:
	brelse(bh);
	brelse(bh);
	iloc->bh = nullptr;
	if (err)
		ext3_std_error_report(sb, "ext3_do_update_inode", err);
	return err;
}

int ext3_reserve_inode_write(journal_handle* handle, inode* ino, ext3_iloc* iloc)
{
	int err = 0;
	if (handle) {
		err = ext3_inode_loc_get(ino, iloc);
		if (!err) {
			err = __ext3_journal_get_write_access("ext3_reserve_inode_write", handle, iloc->bh);
			if (err) {
				brelse(iloc->bh);
				iloc->bh = nullptr;
			}
		}
	}
	if (err)
		ext3_std_error_report(ino->i_sb, "ext3_reserve_inode_write", err);
	return err;
}

int ext3_inode_buffer_dirty(journal_handle* handle, inode* ino)
{
	ext3_iloc iloc{};
	int err = ext3_reserve_inode_write(handle, ino, &iloc);
	if (!err && iloc.bh)
		err = ext3_do_update_inode(handle, ino, &iloc);
	return err;
}

void ext3_dirty_inode(inode* ino)
{
	if (ino->i_sb->s_flags & MF_RDONLY)
		return;
	journal_handle* current_handle = journal_current_handle();
	journal_handle* handle = ext3_journal_start(ino, 2);
	if (IS_ERR(handle))
		return;
	if (current_handle && current_handle->h_transaction != handle->h_transaction)
		printk("<0>%s: transactions do not match!\n", "ext3_dirty_inode");
	else
		(void)ext3_inode_buffer_dirty(handle, ino);
	(void)ext3_journal_stop(handle);
}

int ext3_inode_write(inode* ino, int wait)
{
	if (current->flags & PF_MEMALLOC)
		return 0;
	if (journal_current_handle()) {
		dump_stack();
		return -EIO;
	}
	if (!wait)
		return 0;
	return ext3_journal_force(ino->i_sb);
}

int ext3_setattr(dentry* d, inode_attr_change* attr)
{
	inode* ino = d->d_inode;
	const unsigned valid = attr->valid;
	int error = inode_change_ok(ino, attr);
	if (error)
		return error;
	int rc = 0;
	if (((valid & CHG_UID) && attr->new_uid != ino->i_uid) ||
	    ((valid & CHG_GID) && attr->new_gid != ino->i_gid)) {
		journal_handle* handle = ext3_journal_start(ino, 3);
		if (IS_ERR(handle)) {
			error = PTR_ERR(handle);
			goto err_out;
		}
		if (valid & CHG_UID)
			ino->i_uid = attr->new_uid;
		if (valid & CHG_GID)
			ino->i_gid = attr->new_gid;
		error = ext3_inode_buffer_dirty(handle, ino);
		(void)ext3_journal_stop(handle);
	}
	if (S_ISREG(ino->i_mode) && (valid & CHG_SIZE) && attr->new_size < ino->i_size) {
		// On the orphan chain before the truncate starts: a crash in it
		// resumes it at the next mount.
		journal_handle* handle = ext3_journal_start(ino, 3);
		if (IS_ERR(handle)) {
			error = PTR_ERR(handle);
			goto err_out;
		}
		error = ext3_orphan_add(handle, ino);
		EXT3_I(ino)->i_disksize = attr->new_size;
		rc = ext3_inode_buffer_dirty(handle, ino);
		if (!error)
			error = rc;
		(void)ext3_journal_stop(handle);
	}
	rc = inode_setattr(ino, attr);
	if (!rc)
		mark_inode_dirty(ino);
	// The truncate may not have run: take the inode off the list.
	if (ino->i_nlink)
		(void)ext3_orphan_del(nullptr, ino);
err_out:
	if (error)
		ext3_std_error_report(ino->i_sb, "ext3_setattr", error);
	if (!error)
		error = rc;
	return error;
}

int ext3_change_inode_journal_flag(inode* ino, int val)
{
	jbd_journal* journal = EXT3_SB(ino->i_sb)->s_journal;
	if (journal->j_flags & JBD_ABORT)
		return -EROFS;
	journal_lock_updates(journal);
	const int flush_err = journal_flush(journal);
	(void)flush_err;
	if (val)
		EXT3_I(ino)->i_flags |= EXT3_JOURNAL_DATA_FL;
	else
		EXT3_I(ino)->i_flags &= ~EXT3_JOURNAL_DATA_FL;
	ext3_aops_choose(ino);
	journal_unlock_updates(journal);
	journal_handle* handle = ext3_journal_start(ino, 1);
	if (IS_ERR(handle))
		return PTR_ERR(handle);
	const int err = ext3_inode_buffer_dirty(handle, ino);
	ext3_handle_sync(handle);
	(void)ext3_journal_stop(handle);
	if (err)
		ext3_std_error_report(ino->i_sb, "ext3_change_inode_journal_flag", err);
	return err;
}

void ext3_delete_inode(inode* ino)
{
	// The generic eviction comes here for every inode: one that still has
	// names is only forgotten, after its dirty pages reached the journal's
	// care (at unmount nothing wrote them before).
	if (ino->i_nlink && !is_bad_inode(ino)) {
		if (ino->i_data.nrpages && !(ino->i_sb->s_flags & MF_RDONLY)) {
			(void)filemap_fdatawrite(&ino->i_data);
			(void)filemap_fdatawait(&ino->i_data);
		}
		// Journalled data still only in the log would be dropped with the
		// pages: the checkpoint writes it home first.
		if ((EXT3_I(ino)->i_state & EXT3_STATE_JDATA) && !journal_current_handle()) {
			EXT3_I(ino)->i_state &= ~EXT3_STATE_JDATA;
			jbd_journal* journal = EXT3_SB(ino->i_sb)->s_journal;
			journal_lock_updates(journal);
			(void)journal_flush(journal);
			journal_unlock_updates(journal);
		}
		truncate_inode_pages(&ino->i_data, 0);
		clear_inode(ino);
		return;
	}
	truncate_inode_pages(&ino->i_data, 0);
	if (is_bad_inode(ino)) {
		clear_inode(ino);
		return;
	}
	journal_handle* handle = ext3_truncate_transaction_start(ino);
	if (IS_ERR(handle)) {
		// The chain entry stays on disk: the next mount deletes it.
		(void)ext3_orphan_del(nullptr, ino);
		clear_inode(ino);
		return;
	}
	if (ext3_inode_is_sync(ino))
		ext3_handle_sync(handle);
	ino->i_size = 0;
	if (ino->i_blocks)
		ext3_truncate(ino);
	(void)ext3_orphan_del(handle, ino);
	EXT3_I(ino)->i_dtime = static_cast<u32>(get_seconds());
	if (ext3_inode_buffer_dirty(handle, ino))
		clear_inode(ino);
	else
		ext3_free_inode(handle, ino);
	(void)ext3_journal_stop(handle);
}

// --- block mapping ---

int ext3_map_blocks_handle(journal_handle* handle, inode* ino, u32 iblock, unsigned long maxblocks,
	buffer_head* bh, int create, int extend_disksize)
{
	ext3_inode_mem* ei = EXT3_I(ino);
	int offsets[4], blocks_to_boundary = 0;
	const int depth = ext3_block_to_path(ino, iblock, offsets, &blocks_to_boundary);
	if (depth == 0)
		return -EIO;
	chain_link chain[4];
	int err;
	unsigned long count = 0;
	chain_link* partial = ext3_read_branch(ino, depth, offsets, chain, &err);
	if (!partial) {
		const u32 first = chain[depth - 1].key;
		if (first >= EXT3_SB(ino->i_sb)->s_es->s_blocks_count) {
			ext3_fs_error(ino->i_sb, "ext3_map_blocks", "invalid block reference %lu in inode %lu",
				static_cast<unsigned long>(first), ino->i_ino);
			release_chain(chain, chain + depth - 1);
			return -EIO;
		}
		bh_clear(bh, BH_New);
		count++;
		// The blocks after the first that follow it on the disk, up to the
		// request and the end of the block's pointer block.
		const auto* const next = chain[depth - 1].p;
		unsigned long limit = static_cast<unsigned long>(blocks_to_boundary) + 1;
		if (limit > maxblocks)
			limit = maxblocks;
		while (count < limit && next[count] == first + count)
			count++;
		if (err != -EAGAIN)
			goto got_it;
	}
	if (!create || err == -EIO) {
		release_chain(chain, partial ? partial : chain + depth - 1);
		return err == -EAGAIN ? 0 : err;
	}
	{
		mutex_guard tm(&ei->truncate_mutex);
		if (err == -EAGAIN || !verify_chain(chain, partial)) {
			release_chain(chain, partial ? partial : chain + depth - 1);
			count = 0;
			partial = ext3_read_branch(ino, depth, offsets, chain, &err);
			if (!partial) {
				count++;
				bh_clear(bh, BH_New);
				goto got_it;
			}
			if (err) {
				release_chain(chain, partial);
				return err == -EAGAIN ? -EIO : err;
			}
		}
		if (S_ISREG(ino->i_mode) && !ei->i_block_alloc_info)
			ext3_alloc_state_init(ino);
		const u32 goal = ext3_find_goal(ino, iblock, partial);
		const int indirect_blks = static_cast<int>((chain + depth) - partial - 1);
		count = ext3_blks_to_allocate(partial, indirect_blks, maxblocks, blocks_to_boundary);
		err = ext3_alloc_branch(handle, ino, indirect_blks, &count, goal, offsets + (partial - chain), partial);
		if (!err)
			err = ext3_splice_branch(handle, ino, iblock, partial, indirect_blks, count);
		if (!err && extend_disksize && ino->i_size > ei->i_disksize)
			ei->i_disksize = ino->i_size;
		if (err) {
			release_chain(chain, partial);
			return err;
		}
	}
	bh_set(bh, BH_New);
got_it:
	map_bh(bh, ino->i_sb->s_bdev, chain[depth - 1].key);
	if (count > static_cast<unsigned long>(blocks_to_boundary))
		bh_set(bh, BH_Boundary);
	release_chain(chain, chain + depth - 1);
	return static_cast<int>(count);
}

int ext3_get_block(inode* ino, u32 iblock, buffer_head* bh, int create)
{
	unsigned long max_blocks = bh->b_size >> ino->i_blkbits;
	if (!max_blocks)
		max_blocks = 1;
	journal_handle* handle = journal_current_handle();
	bool started = false;
	if (create && !handle) {
		// A writer outside any handle (direct I/O): a handle of its own.
		if (max_blocks > 4096)
			max_blocks = 4096;
		handle = ext3_journal_start(ino, 25);
		if (IS_ERR(handle))
			return PTR_ERR(handle);
		started = true;
	}
	int ret = ext3_map_blocks_handle(handle, ino, iblock, max_blocks, bh, create, 0);
	if (ret > 0) {
		bh->b_size = static_cast<u32>(ret) << ino->i_blkbits;
		ret = 0;
	}
	if (started) {
		const int err = ext3_journal_stop(handle);
		if (!ret)
			ret = err;
	}
	return ret;
}

int ext3_run_get_block(inode* ino, u32 iblock, buffer_head* bh, int create)
{
	if (const ext3_write_run_map* run = EXT3_I(ino)->i_write_run) {
		for (unsigned k = 0; k < run->nr; k++) {
			const ext3_run_extent& e = run->ext[k];
			if (iblock - e.first >= e.count)
				continue;
			const u32 at = iblock - e.first;
			u32 want = bh->b_size >> ino->i_blkbits;
			if (!want)
				want = 1;
			if (want > e.count - at)
				want = e.count - at;
			map_bh(bh, ino->i_sb->s_bdev, e.disk + at);
			bh->b_size = want << ino->i_blkbits;
			if (e.fresh)
				bh_set(bh, BH_New);
			return 0;
		}
	}
	return ext3_get_block(ino, iblock, bh, create);
}

buffer_head* ext3_getblk(journal_handle* handle, inode* ino, u32 block, int create, int* errp)
{
	superblock* sb = ino->i_sb;
	buffer_head dummy{};
	dummy.b_size = sb->s_blocksize;
	int err = ext3_map_blocks_handle(handle, ino, block, 1, &dummy, create, 1);
	if (err > 0) {
		if (err > 1)
			printk("<4>WARNING: fs/ext3/inode: a one-block mapping returned %d blocks\n", err);
		err = 0;
	}
	*errp = err;
	if (err || !buffer_mapped(&dummy))
		return nullptr;
	buffer_head* bh = __getblk(sb->s_bdev, dummy.b_blocknr, sb->s_blocksize);
	if (!bh) {
		*errp = -EIO;
		return nullptr;
	}
	if (bh_test(&dummy, BH_New)) {
		lock_buffer(bh);
		int fatal = __ext3_journal_get_create_access("ext3_getblk", handle, bh);
		if (!fatal && !buffer_uptodate(bh)) {
			memset(bh->b_addr, 0, sb->s_blocksize);
			bh_set(bh, BH_Uptodate);
		}
		unlock_buffer(bh);
		const int e = __ext3_journal_dirty_metadata("ext3_getblk", handle, bh);
		if (!fatal)
			fatal = e;
		if (fatal) {
			*errp = fatal;
			brelse(bh);
			return nullptr;
		}
	}
	return bh;
}

buffer_head* ext3_block_read(journal_handle* handle, inode* ino, u32 block, int create, int* err)
{
	buffer_head* bh = ext3_getblk(handle, ino, block, create, err);
	if (!bh || buffer_uptodate(bh))
		return bh;
	lock_buffer(bh);
	if (bh_submit_read(bh) < 0) {
		brelse(bh);
		*err = -EIO;
		return nullptr;
	}
	return bh;
}

int ext3_forget(journal_handle* handle, int is_metadata, inode* ino, buffer_head* bh, u32 blocknr)
{
	if ((EXT3_SB(ino->i_sb)->s_mount_opt & EXT3_MOUNT_DATA_FLAGS) == EXT3_MOUNT_JOURNAL_DATA ||
	    (!is_metadata && !ext3_should_journal_data(ino))) {
		if (bh)
			return __ext3_journal_forget("ext3_forget", handle, bh);
		return 0;
	}
	// Replay must not write an old copy over the block once it is reused.
	const int err = __ext3_journal_revoke("ext3_forget", handle, blocknr, bh);
	if (err)
		ext3_abort(ino->i_sb, "ext3_forget", "error %d when attempting revoke", err);
	return err;
}

// Extents of the byte range, merged from contiguous runs of mapped blocks.
int ext3_file_fiemap(inode* ino, fiemap_request* req, u64 start, u64 len)
{
	if (int err = fiemap_check_flags(req, FIEMAP_FLAG_SYNC))
		return err;
	const unsigned bits = ino->i_blkbits;
	const u64 size = static_cast<u64>(ino->i_size);
	if (start >= size || !len)
		return 0;
	if (len > size - start)
		len = size - start;
	u64 block = start >> bits;
	const u64 last = (start + len - 1) >> bits;
	const u64 file_last = (size - 1) >> bits;
	u64 ext_logical = 0, ext_physical = 0, ext_len = 0;
	for (; block <= last; block++) {
		buffer_head map{};
		map.b_size = 1u << bits;
		const int ret = ext3_map_blocks_handle(nullptr, ino, static_cast<u32>(block), 1, &map, 0, 0);
		if (ret < 0)
			return ret;
		if (ret > 0 && ext_len && ext_physical + ext_len == static_cast<u64>(map.b_blocknr) << bits &&
		    ext_logical + ext_len == block << bits) {
			ext_len += 1u << bits;
			continue;
		}
		// A hole keeps the extent before it pending: only a mapped block
		// after it shows that the extent is not the file's last.
		if (ret <= 0)
			continue;
		if (ext_len) {
			int r = fiemap_fill_next_extent(req, ext_logical, ext_physical, ext_len, 0);
			if (r)
				return r < 0 ? r : 0;
		}
		ext_logical = block << bits;
		ext_physical = static_cast<u64>(map.b_blocknr) << bits;
		ext_len = 1u << bits;
	}
	if (ext_len) {
		// The last extent of the file carries the end mark, also when only
		// holes follow it up to the end of the file: the walk saw them all
		// once it covered the file's last block.
		const bool end = last >= file_last;
		int r = fiemap_fill_next_extent(req, ext_logical, ext_physical, ext_len, end ? FIEMAP_EXTENT_LAST : 0);
		if (r < 0)
			return r;
	}
	return 0;
}

const inode_operations ext3_special_inode_operations = {
	.setattr = ext3_setattr,
};

const inode_operations ext3_fast_symlink_inode_operations = {
	.readlink = generic_readlink,
	.follow_link = ext3_fast_link_follow,
};

const inode_operations ext3_symlink_inode_operations = {
	.readlink = generic_readlink,
	.follow_link = page_follow_link_light,
	.put_link = page_put_link,
};
