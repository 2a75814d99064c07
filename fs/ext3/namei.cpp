// ext3 name lookup: the hash-tree index (probing, moving between leaves),
// finding a name in linear and indexed directories, and the lookup inode
// operation.
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/printk.h>
#include <zuvex/stat.h>
#include <zuvex/string.h>
#include "ext3.h"

namespace {

dx_countlimit* countlimit(dx_entry* entries) { return reinterpret_cast<dx_countlimit*>(entries); }
unsigned dx_get_count(dx_entry* entries) { return countlimit(entries)->count; }
unsigned dx_get_limit(dx_entry* entries) { return countlimit(entries)->limit; }
u32 dx_get_block(const dx_entry* e) { return e->block & DX_BLOCK_MASK; }
u32 dx_get_hash(const dx_entry* e) { return e->hash; }

buffer_head* dir_block(inode* dir, u32 block, int* err)
{
	return ext3_block_read(nullptr, dir, block, 0, err);
}

// The hashes of entries 1..count-1 must rise: a listing follows them from
// leaf to leaf, and one that fell back would revisit leaves without end.
bool dx_entries_ordered(dx_entry* entries, unsigned count)
{
	for (unsigned i = 2; i < count; i++)
		if (dx_get_hash(&entries[i]) < dx_get_hash(&entries[i - 1]))
			return false;
	return true;
}

bool names_match(unsigned len, const char* name, const ext3_dir_entry_2* de)
{
	return de->inode && de->name_len == len && memcmp(name, de->name, len) == 0;
}

// Searches one block; 1 found, 0 not, -1 for a bad record.
int search_dirblock(buffer_head* bh, inode* dir, const hashed_name* name, unsigned long offset,
	ext3_dir_entry_2** res, const char* function)
{
	superblock* sb = dir->i_sb;
	char* dlimit = bh->b_addr + sb->s_blocksize;
	auto* de = reinterpret_cast<ext3_dir_entry_2*>(bh->b_addr);
	while (reinterpret_cast<char*>(de) < dlimit) {
		// Only a record whose name fits before the block end is compared.
		if (de->name + name->len <= dlimit && names_match(name->len, name->name, de)) {
			if (!ext3_dirent_check(function, dir, de, bh, offset))
				return -1;
			*res = de;
			return 1;
		}
		const unsigned de_len = ext3_rec_len_from_disk(de->rec_len);
		if (de_len == 0)
			return -1;
		offset += de_len;
		de = reinterpret_cast<ext3_dir_entry_2*>(reinterpret_cast<char*>(de) + de_len);
	}
	return 0;
}

buffer_head* ext3_dx_find_entry(inode* dir, const hashed_name* name, ext3_dir_entry_2** res, int* err)
{
	superblock* sb = dir->i_sb;
	dx_hash_info hinfo;
	dx_frame frames[EXT3_HTREE_LEVEL], *frame;
	frame = dx_probe(name, dir, &hinfo, frames, err);
	if (!frame)
		return nullptr;
	const u32 hash = hinfo.hash;
	for (;;) {
		const u32 block = dx_get_block(frame->at);
		buffer_head* bh = dir_block(dir, block, err);
		if (!bh) {
			if (!*err)
				*err = -EIO;
			break;
		}
		auto* de = reinterpret_cast<ext3_dir_entry_2*>(bh->b_addr);
		char* top = bh->b_addr + sb->s_blocksize - ext3_dir_rec_len(0);
		for (; reinterpret_cast<char*>(de) < top; de = ext3_next_entry(de)) {
			const unsigned long off = static_cast<unsigned long>(block) * sb->s_blocksize +
				(reinterpret_cast<char*>(de) - bh->b_addr);
			if (!ext3_dirent_check("ext3_dx_find_entry", dir, de, bh, off)) {
				brelse(bh);
				*err = ERR_BAD_DX_DIR;
				ext3_dx_release(frames);
				return nullptr;
			}
			if (names_match(name->len, name->name, de)) {
				*res = de;
				ext3_dx_release(frames);
				return bh;
			}
		}
		brelse(bh);
		const int retval = ext3_dx_next_leaf(dir, hash, frame, frames, nullptr);
		if (retval < 0) {
			ext3_fs_warning(sb, "ext3_dx_find_entry", "error reading index page in directory #%lu", dir->i_ino);
			*err = retval;
			break;
		}
		if (retval == 0) {
			*err = -ENOENT;
			break;
		}
	}
	ext3_dx_release(frames);
	return nullptr;
}

// The linear search, resuming where the last one succeeded.
buffer_head* ext3_linear_find_entry(inode* dir, const hashed_name* name, ext3_dir_entry_2** res)
{
	superblock* sb = dir->i_sb;
	ext3_inode_mem* ei = EXT3_I(dir);
	u32 nblocks = static_cast<u32>(dir->i_size >> sb->s_blocksize_bits);
	u32 start = ei->i_dir_start_lookup;
	if (start >= nblocks)
		start = 0;
	u32 block = start;
	for (;;) {
		for (u32 n = 0; n < nblocks; n++) {
			int err;
			bh_ref bh = bh_ref::adopt(dir_block(dir, block, &err));
			if (!bh) {
				if (err)
					ext3_fs_error(sb, "ext3_find_entry", "reading directory #%lu offset %lu", dir->i_ino,
						static_cast<unsigned long>(block));
			} else {
				const int found = search_dirblock(bh.get(), dir, name,
					static_cast<unsigned long>(block) << sb->s_blocksize_bits, res, "ext3_find_entry");
				if (found == 1) {
					ei->i_dir_start_lookup = block;
					return bh.release();
				}
				if (found < 0)
					return nullptr;
			}
			if (++block >= nblocks)
				block = 0;
		}
		// The directory grew while it was searched: look at the new blocks.
		const u32 now = static_cast<u32>(dir->i_size >> sb->s_blocksize_bits);
		if (now <= nblocks)
			return nullptr;
		block = nblocks;
		nblocks = now;
		start = 0;
	}
}

// A live directory has one name: a second record naming it (a damaged
// volume) would give the inode a second dentry tree.
bool directory_has_other_alias(inode* ino, dentry* d)
{
	dentry* alias = d_find_alias(ino);
	if (!alias)
		return false;
	const bool other = alias != d && !d_unhashed(alias);
	dput(alias);
	return other;
}

dentry* ext3_lookup(inode* dir, dentry* d, void*)
{
	if (d->d_name.len > EXT3_NAME_LEN)
		return ERR_PTR<dentry>(-ENAMETOOLONG);
	ext3_dir_entry_2* de;
	buffer_head* bh = ext3_find_entry(dir, &d->d_name, &de);
	inode* ino = nullptr;
	if (bh) {
		const unsigned long nr = de->inode;
		brelse(bh);
		if (!ext3_valid_inum(dir->i_sb, nr)) {
			ext3_fs_error(dir->i_sb, "ext3_lookup", "bad inode number: %lu", nr);
			return ERR_PTR<dentry>(-EIO);
		}
		ino = ext3_inode_load(dir->i_sb, nr);
		if (IS_ERR(ino))
			return ERR_PTR<dentry>(PTR_ERR(ino));
		if (S_ISDIR(ino->i_mode) && directory_has_other_alias(ino, d)) {
			ext3_fs_error(dir->i_sb, "ext3_lookup", "directory #%lu has a second name in #%lu", nr, dir->i_ino);
			iput(ino);
			return ERR_PTR<dentry>(-EIO);
		}
	}
	return d_splice_alias(ino, d);
}

} // namespace

bool is_dx(inode* dir)
{
	return ext3_has_compat(dir->i_sb, EXT3_FEATURE_COMPAT_DIR_INDEX) && (EXT3_I(dir)->i_flags & EXT3_INDEX_FL);
}

void ext3_dx_release(dx_frame* frames)
{
	if (!frames[0].bh)
		return;
	auto* info = reinterpret_cast<dx_root_info*>(frames[0].bh->b_addr + DX_ROOT_INFO_OFFSET);
	if (info->indirect_levels)
		brelse(frames[1].bh);
	brelse(frames[0].bh);
	frames[0].bh = nullptr;
}

dx_frame* dx_probe(const hashed_name* name, inode* dir, dx_hash_info* hinfo, dx_frame* frames, int* err)
{
	superblock* sb = dir->i_sb;
	frames[0].bh = frames[1].bh = nullptr;
	buffer_head* bh = dir_block(dir, 0, err);
	if (!bh) {
		if (!*err)
			*err = ERR_BAD_DX_DIR;
		return nullptr;
	}
	auto fail = [&](const char* why, unsigned value, bool with_value) -> dx_frame* {
		if (with_value)
			ext3_fs_warning(sb, "dx_probe", why, value);
		else
			ext3_fs_warning(sb, "dx_probe", "%s", why);
		ext3_fs_warning(sb, "dx_probe", "Corrupt dir inode %ld, running e2fsck is recommended.",
			static_cast<long>(dir->i_ino));
		*err = ERR_BAD_DX_DIR;
		return nullptr;
	};
	auto* info = reinterpret_cast<dx_root_info*>(bh->b_addr + DX_ROOT_INFO_OFFSET);
	if (info->hash_version > DX_HASH_TEA) {
		const unsigned version = info->hash_version;
		brelse(bh);
		return fail("Unrecognised inode hash code %d", version, true);
	}
	hinfo->hash_version = info->hash_version + EXT3_SB(sb)->s_hash_unsigned;
	hinfo->seed = EXT3_SB(sb)->s_hash_seed;
	if (name)
		(void)ext3_name_hash(name->name, static_cast<int>(name->len), hinfo);
	const u32 hash = hinfo->hash;
	if (info->unused_flags) {
		const unsigned flags = info->unused_flags;
		brelse(bh);
		return fail("Unimplemented inode hash flags: %#06x", flags, true);
	}
	unsigned indirect = info->indirect_levels;
	if (indirect > 1) {
		brelse(bh);
		return fail("Unimplemented inode hash depth: %#06x", indirect, true);
	}
	if (info->info_length < sizeof(dx_root_info) || DX_ROOT_INFO_OFFSET + info->info_length + 8 > sb->s_blocksize) {
		brelse(bh);
		return fail("dx entry: limit != root limit", 0, false);
	}
	auto* entries = reinterpret_cast<dx_entry*>(bh->b_addr + DX_ROOT_INFO_OFFSET + info->info_length);
	if (dx_get_limit(entries) != (sb->s_blocksize - DX_ROOT_INFO_OFFSET - info->info_length) / sizeof(dx_entry)) {
		brelse(bh);
		return fail("dx entry: limit != root limit", 0, false);
	}
	dx_frame* frame = frames;
	for (;;) {
		const unsigned count = dx_get_count(entries);
		if (!count || count > dx_get_limit(entries)) {
			brelse(bh);
			if (frame != frames)
				brelse(frames[0].bh);
			frames[0].bh = nullptr;
			return fail("dx entry: no count or count > limit", 0, false);
		}
		if (!dx_entries_ordered(entries, count)) {
			brelse(bh);
			if (frame != frames)
				brelse(frames[0].bh);
			frames[0].bh = nullptr;
			return fail("dx entry: hashes out of order", 0, false);
		}
		// The last entry whose hash is at most the wanted one.
		dx_entry* p = entries + 1;
		dx_entry* q = entries + count - 1;
		while (p <= q) {
			dx_entry* m = p + (q - p) / 2;
			if (dx_get_hash(m) > hash)
				q = m - 1;
			else
				p = m + 1;
		}
		frame->bh = bh;
		frame->entries = entries;
		frame->at = p - 1;
		if (!indirect--)
			return frame;
		bh = dir_block(dir, dx_get_block(frame->at), err);
		if (!bh) {
			if (!*err)
				*err = ERR_BAD_DX_DIR;
			brelse(frames[0].bh);
			frames[0].bh = nullptr;
			return nullptr;
		}
		entries = reinterpret_cast<dx_entry*>(bh->b_addr + DX_NODE_HEADER);
		if (dx_get_limit(entries) != dx_node_limit(sb->s_blocksize)) {
			brelse(bh);
			brelse(frames[0].bh);
			frames[0].bh = nullptr;
			return fail("dx entry: limit != node limit", 0, false);
		}
		frame++;
	}
}

int ext3_dx_next_leaf(inode* dir, u32 hash, dx_frame* frame, dx_frame* frames, u32* start_hash)
{
	dx_frame* p = frame;
	int num_frames = 0;
	// Up until a level has an entry left.
	for (;;) {
		if (++p->at < p->entries + dx_get_count(p->entries))
			break;
		if (p == frames)
			return 0;
		num_frames++;
		p--;
	}
	const u32 bhash = dx_get_hash(p->at);
	if (start_hash)
		*start_hash = bhash;
	if (!(hash & 1) && (bhash & ~1u) != hash)
		return 0;
	// Down again from the entry reached.
	while (num_frames--) {
		int err;
		buffer_head* bh = dir_block(dir, dx_get_block(p->at), &err);
		if (!bh)
			return err ? err : -EIO;
		p++;
		brelse(p->bh);
		p->bh = bh;
		p->at = p->entries = reinterpret_cast<dx_entry*>(bh->b_addr + DX_NODE_HEADER);
		const unsigned count = dx_get_count(p->entries);
		if (dx_get_limit(p->entries) != dx_node_limit(dir->i_sb->s_blocksize) || !count ||
		    count > dx_get_limit(p->entries) || !dx_entries_ordered(p->entries, count)) {
			ext3_fs_warning(dir->i_sb, "dx_probe", "Corrupt dir inode %ld, running e2fsck is recommended.",
				static_cast<long>(dir->i_ino));
			return -EIO;
		}
	}
	return 1;
}

buffer_head* ext3_find_entry(inode* dir, const hashed_name* name, ext3_dir_entry_2** res)
{
	*res = nullptr;
	if (name->len > EXT3_NAME_LEN)
		return nullptr;
	if (is_dx(dir)) {
		// "." and ".." live in the root block only.
		const bool dots = (name->len == 1 && name->name[0] == '.') ||
			(name->len == 2 && name->name[0] == '.' && name->name[1] == '.');
		if (dots) {
			int err;
			bh_ref bh = bh_ref::adopt(dir_block(dir, 0, &err));
			if (bh && search_dirblock(bh.get(), dir, name, 0, res, "ext3_find_entry") == 1)
				return bh.release();
			return nullptr;
		}
		int err = 0;
		buffer_head* bh = ext3_dx_find_entry(dir, name, res, &err);
		if (bh || err != ERR_BAD_DX_DIR)
			return bh;
		// A bad index: search linearly.
	}
	return ext3_linear_find_entry(dir, name, res);
}

const inode_operations ext3_dir_inode_operations = {
	.lookup = ext3_lookup,
};
