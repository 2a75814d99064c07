// ext3 inodes: the slab of in-memory records, loading an inode from its
// table slot, the block map (logical to disk blocks through up to three
// indirect levels), the read side of the page cache, FIBMAP and FIEMAP,
// and symbolic links.
#include <zuvex/bdev.h>
#include <zuvex/cdev.h>
#include <zuvex/errno.h>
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
	if (boundary)
		*boundary = final ? final - 1 - (offsets[n - 1] & (final - 1)) : 0;
	return n;
}

struct chain_link {
	u32* p;
	u32 key;
	buffer_head* bh;
};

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

void release_chain(chain_link* chain, chain_link* end)
{
	for (chain_link* q = chain + 1; q <= end; q++)
		brelse(q->bh);
}

// --- page cache ---

int ext3_readpage(file*, page* p) { return block_read_full_page(p, ext3_get_block); }

unsigned long ext3_bmap(mapping* m, unsigned long block) { return generic_block_bmap(m, block, ext3_get_block); }

const mapping_ops ext3_aops = {
	.readpage = ext3_readpage,
	.sync_page = block_sync_page,
	.bmap = ext3_bmap,
	.invalidatepage = block_invalidatepage,
};

const file_ops ext3_file_operations = {
	.llseek = generic_file_llseek,
	.read = do_sync_read,
	.aio_read = generic_file_aio_read,
	.ioctl = ext3_ioctl,
	.mmap = generic_file_mmap,
	.open = generic_file_open,
};

const inode_operations ext3_file_inode_operations = {
	.fiemap = ext3_file_fiemap,
};

// --- symbolic links ---

void* ext3_fast_link_follow(dentry* d, path_walk_state* nd)
{
	walk_set_link(nd, reinterpret_cast<const char*>(EXT3_I(d->d_inode)->i_data));
	return nullptr;
}

const inode_operations ext3_fast_symlink_inode_operations = {
	.readlink = generic_readlink,
	.follow_link = ext3_fast_link_follow,
};

const inode_operations ext3_symlink_inode_operations = {
	.readlink = generic_readlink,
	.follow_link = page_follow_link_light,
	.put_link = page_put_link,
};

// --- loading ---

struct inode_loc {
	buffer_head* bh;
	unsigned offset;
	u32 block_group;
};

// Reads the table block holding the inode.
int ext3_get_inode_loc(inode* ino, inode_loc* loc)
{
	superblock* sb = ino->i_sb;
	ext3_mount_info* sbi = EXT3_SB(sb);
	if (!ext3_valid_inum(sb, ino->i_ino))
		return -EIO;
	const u32 group = static_cast<u32>((ino->i_ino - 1) / sbi->s_inodes_per_group);
	const ext3_group_desc* gdp = ext3_get_group_desc(sb, group, nullptr);
	if (!gdp)
		return -EIO;
	const u32 offset = static_cast<u32>((ino->i_ino - 1) % sbi->s_inodes_per_group) * sbi->s_inode_size;
	const u32 block = gdp->bg_inode_table + (offset >> sb->s_blocksize_bits);
	if (!gdp->bg_inode_table)
		return -EIO;
	buffer_head* bh = __bread(sb->s_bdev, block, sb->s_blocksize);
	if (!bh) {
		ext3_fs_error(sb, "ext3_get_inode_loc", "unable to read inode block - inode=%lu, block=%lu", ino->i_ino,
			static_cast<unsigned long>(block));
		return -EIO;
	}
	loc->bh = bh;
	loc->offset = offset & (sb->s_blocksize - 1);
	loc->block_group = group;
	return 0;
}

// The generic inode has no no-atime or dirsync flags: those two stay in
// the on-disk word only.
void ext3_set_inode_flags(inode* ino)
{
	const u32 flags = EXT3_I(ino)->i_flags;
	ino->i_flags &= ~(INODE_SYNC | INODE_APPEND | INODE_IMMUTABLE);
	if (flags & EXT3_SYNC_FL)
		ino->i_flags |= INODE_SYNC;
	if (flags & EXT3_APPEND_FL)
		ino->i_flags |= INODE_APPEND;
	if (flags & EXT3_IMMUTABLE_FL)
		ino->i_flags |= INODE_IMMUTABLE;
}

// Fills the new inode from its record; 0 or a negative errno.
int ext3_inode_decode(inode* ino)
{
	superblock* sb = ino->i_sb;
	ext3_mount_info* sbi = EXT3_SB(sb);
	ext3_inode_mem* ei = EXT3_I(ino);
	inode_loc loc;
	if (int err = ext3_get_inode_loc(ino, &loc))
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
	if (ino->i_ino >= sbi->s_first_ino && sbi->s_inode_size > EXT3_GOOD_OLD_INODE_SIZE) {
		ei->i_extra_isize = raw->i_extra_isize;
		if (EXT3_GOOD_OLD_INODE_SIZE + ei->i_extra_isize > sbi->s_inode_size)
			return -EIO;
		if (ei->i_extra_isize == 0)
			ei->i_extra_isize = 4;
		else if (EXT3_GOOD_OLD_INODE_SIZE + ei->i_extra_isize + 4 <= sbi->s_inode_size) {
			u32 magic;
			memcpy(&magic, table->b_addr + loc.offset + EXT3_GOOD_OLD_INODE_SIZE + ei->i_extra_isize, 4);
			if (magic == EXT3_XATTR_MAGIC)
				ei->i_state |= 0x4;
		}
	} else {
		ei->i_extra_isize = 0;
	}
	if (ino->i_size < 0 || static_cast<u64>(ino->i_size) > sb->s_maxbytes)
		return -EIO;
	if (S_ISREG(ino->i_mode)) {
		ino->i_op = &ext3_file_inode_operations;
		ino->i_fop = &ext3_file_operations;
		ino->i_mapping->a_ops = &ext3_aops;
	} else if (S_ISDIR(ino->i_mode)) {
		ino->i_op = &ext3_dir_inode_operations;
		ino->i_fop = &ext3_dir_operations;
		ino->i_mapping->a_ops = &ext3_aops;
	} else if (S_ISLNK(ino->i_mode)) {
		const u64 ea_blocks = ei->i_file_acl ? sb->s_blocksize >> 9 : 0;
		if (ino->i_blocks - ea_blocks == 0) {
			// The target lives in the block map.
			if (ino->i_size >= static_cast<loff_t>(sizeof(ei->i_data)))
				return -EIO;
			reinterpret_cast<char*>(ei->i_data)[ino->i_size] = 0;
			ino->i_op = &ext3_fast_symlink_inode_operations;
		} else {
			ino->i_op = &ext3_symlink_inode_operations;
			ino->i_mapping->a_ops = &ext3_aops;
		}
	} else {
		ino->i_op = &ext3_special_inode_operations;
		const u32 dev = raw->i_block[0] ? old_decode_dev(raw->i_block[0]) : new_decode_dev(raw->i_block[1]);
		init_special_inode(ino, ino->i_mode, dev);
	}
	ext3_set_inode_flags(ino);
	return 0;
}

int inode_matches(inode* ino, void* data) { return ino->i_ino == *static_cast<unsigned long*>(data); }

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
	return &ei->vfs_inode;
}

void ext3_inode_destroy(inode* ino)
{
	ext3_inode_mem* ei = EXT3_I(ino);
	if (!list_empty(&ei->i_orphan))
		printk("EXT3 Inode %p: orphan list check failed!\n", static_cast<void*>(ei));
	kmem_cache_free(ext3_inode_cachep, ei);
}

void ext3_inode_clear(inode* ino) { EXT3_I(ino)->i_block_alloc_info = nullptr; }

bool ext3_valid_inum(superblock* sb, unsigned long ino)
{
	ext3_mount_info* sbi = EXT3_SB(sb);
	return ino == EXT3_ROOT_INO || ino == EXT3_RESIZE_INO || ino == EXT3_JOURNAL_INO ||
		(ino >= sbi->s_first_ino && ino <= sbi->s_es->s_inodes_count);
}

inode* ext3_inode_load(superblock* sb, unsigned long nr)
{
	if (inode* ino = ilookup5(sb, nr, inode_matches, &nr))
		return ino;
	inode* ino = new_inode(sb);
	if (!ino)
		return ERR_PTR<inode>(-ENOMEM);
	ino->i_ino = nr;
	ino->i_state |= ISTATE_NEW;
	if (int err = ext3_inode_decode(ino)) {
		make_bad_inode(ino);
		ino->i_state &= ~ISTATE_NEW;
		iput(ino);
		return ERR_PTR<inode>(err);
	}
	ino->i_state &= ~ISTATE_NEW;
	// Another task may have built the same inode while this one slept in
	// a read: keep the first.
	preempt_guard g;
	if (inode* other = ilookup5(sb, nr, inode_matches, &nr)) {
		g.unlock();
		make_bad_inode(ino);
		iput(ino);
		return other;
	}
	__insert_inode_hash(ino, nr);
	return ino;
}

int ext3_map_blocks_handle(void*, inode* ino, u32 iblock, unsigned long maxblocks, buffer_head* bh, int create,
	int)
{
	if (create)
		return -EROFS;
	int offsets[4], boundary = 0;
	const int depth = ext3_block_to_path(ino, iblock, offsets, &boundary);
	if (depth == 0)
		return -EIO;
	for (int tries = 0;; tries++) {
		chain_link chain[4];
		int err;
		chain_link* partial = ext3_read_branch(ino, depth, offsets, chain, &err);
		if (!partial) {
			const u32 first = chain[depth - 1].key;
			if (first >= EXT3_SB(ino->i_sb)->s_es->s_blocks_count) {
				ext3_fs_error(ino->i_sb, "ext3_map_blocks", "invalid block reference %lu in inode %lu",
					static_cast<unsigned long>(first), ino->i_ino);
				release_chain(chain, chain + depth - 1);
				return -EIO;
			}
			unsigned long count = 1;
			while (count < maxblocks && count <= static_cast<unsigned long>(boundary) &&
			       chain[depth - 1].p[count] == first + count)
				count++;
			bh_clear(bh, BH_New);
			map_bh(bh, ino->i_sb->s_bdev, first);
			if (count > static_cast<unsigned long>(boundary))
				bh_set(bh, BH_Boundary);
			release_chain(chain, chain + depth - 1);
			return static_cast<int>(count);
		}
		release_chain(chain, partial);
		// A truncate changed the tree under the walk: walk it again.
		if (err == -EAGAIN && tries < 3)
			continue;
		return err == -EAGAIN ? 0 : err;
	}
}

int ext3_get_block(inode* ino, u32 iblock, buffer_head* bh, int create)
{
	const unsigned long max_blocks = bh->b_size >> ino->i_blkbits;
	const int ret = ext3_map_blocks_handle(nullptr, ino, iblock, max_blocks ? max_blocks : 1, bh, create, 0);
	if (ret > 0) {
		bh->b_size = static_cast<u32>(ret) << ino->i_blkbits;
		return 0;
	}
	return ret;
}

buffer_head* ext3_block_read(void*, inode* ino, u32 block, int create, int* err)
{
	buffer_head dummy{};
	dummy.b_size = 1u << ino->i_blkbits;
	const int ret = ext3_map_blocks_handle(nullptr, ino, block, 1, &dummy, create, 0);
	*err = ret < 0 ? ret : 0;
	if (ret <= 0)
		return nullptr;
	buffer_head* bh = __bread(ino->i_sb->s_bdev, dummy.b_blocknr, ino->i_sb->s_blocksize);
	if (!bh)
		*err = -EIO;
	return bh;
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
		if (ext_len) {
			int r = fiemap_fill_next_extent(req, ext_logical, ext_physical, ext_len, 0);
			if (r)
				return r < 0 ? r : 0;
			ext_len = 0;
		}
		if (ret > 0) {
			ext_logical = block << bits;
			ext_physical = static_cast<u64>(map.b_blocknr) << bits;
			ext_len = 1u << bits;
		}
	}
	if (ext_len) {
		// The last extent of the file carries the end mark.
		const bool end = ((ext_logical + ext_len - 1) >> bits) >= file_last;
		int r = fiemap_fill_next_extent(req, ext_logical, ext_physical, ext_len, end ? FIEMAP_EXTENT_LAST : 0);
		if (r < 0)
			return r;
	}
	return 0;
}

const inode_operations ext3_special_inode_operations = {};
