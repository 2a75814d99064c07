// ext3 directories and names: the hash-tree index (probing, moving
// between leaves, splitting leaves and growing the index), finding, adding
// and deleting records in linear and indexed directories, and the name
// operations (lookup, create, mknod, mkdir, symlink, link, unlink, rmdir,
// rename), each in one journal handle sized for its worst case.
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/pagevec.h>
#include <zuvex/jbd.h>
#include <zuvex/kernel.h>
#include <zuvex/name_set.h>
#include <zuvex/slab.h>
#include <zuvex/printk.h>
#include <zuvex/stat.h>
#include <zuvex/string.h>
#include <zuvex/exportfs.h>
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

// The first entry of a level naming a block that is not one of the
// directory's own (past its size), the root, or the level's own block
// (self; 0 for the root): such an index would be followed into blocks that
// are no leaves of this directory, or round in a cycle.  Null when all are
// sound.
const dx_entry* dx_entries_misplaced(const dx_entry* entries, unsigned count, u32 nblocks, u32 self)
{
	for (unsigned i = 0; i < count; i++) {
		const u32 b = dx_get_block(&entries[i]);
		if (b == 0 || b >= nblocks || b == self)
			return &entries[i];
	}
	return nullptr;
}

u32 dir_nblocks(inode* dir)
{
	const u64 n = static_cast<u64>(dir->i_size) >> dir->i_sb->s_blocksize_bits;
	return n > DX_BLOCK_MASK ? DX_BLOCK_MASK : static_cast<u32>(n);
}

// Whether a record holds the name: every lookup and insertion runs this for
// each record of a leaf (up to a few hundred, in no order), so the bytes are
// compared four at a time inline rather than through a call that steps a
// byte at a time.
bool names_match(unsigned len, const char* name, const ext3_dir_entry_2* de)
{
	if (!de->inode || de->name_len != len)
		return false;
	const char* other = de->name;
	for (; len >= 4; len -= 4, name += 4, other += 4) {
		u32 a, b;
		__builtin_memcpy(&a, name, 4);
		__builtin_memcpy(&b, other, 4);
		if (a != b)
			return false;
	}
	for (; len; len--, name++, other++)
		if (*name != *other)
			return false;
	return true;
}

// Searches one block; 1 found, 0 not, -1 for a bad record.
int search_dirblock(buffer_head* bh, inode* dir, const hashed_name* name, unsigned long offset,
	ext3_dir_entry_2** res, const char* function)
{
	superblock* sb = dir->i_sb;
	char* dlimit = bh->b_addr + sb->s_blocksize;
	auto* de = reinterpret_cast<ext3_dir_entry_2*>(bh->b_addr);
	// A record's fixed part must lie in the block too: a damaged length
	// can leave the next one a few bytes before the end.
	while (reinterpret_cast<char*>(de) + ext3_dir_rec_len(0) <= dlimit) {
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

// One leaf's scan for a name: the record holding it, else (when want) the
// offset of the first record with want bytes to spare.  Every record passed
// must be sound (the checks of ext3_dirent_check, which reports the one that
// is not: bad).  A leaf holds a few hundred records in no order, and a create
// scans its whole leaf, so the limits are held in registers here and the
// name's length is compared before anything else of a record.
// Without compare (the name is known absent), only the room is looked for,
// every record still checked.
struct leaf_scan {
	ext3_dir_entry_2* found;
	ext3_dir_entry_2* bad;
	int room;
};

template <bool compare = true>
[[gnu::always_inline]] inline leaf_scan scan_leaf(char* base, unsigned blocksize, u32 inodes_count,
	const hashed_name* name, unsigned want)
{
	const unsigned len = name->len;
	const char* chars = name->name;
	const unsigned top = blocksize - ext3_dir_rec_len(0);
	int room = -1;
	for (unsigned off = 0; off < top;) {
		auto* de = reinterpret_cast<ext3_dir_entry_2*>(base + off);
		const unsigned rlen = ext3_rec_len_from_disk(de->rec_len);
		const unsigned nlen = de->name_len;
		const u32 ino = de->inode;
		const unsigned used = ext3_dir_rec_len(nlen);
		if (rlen < ext3_dir_rec_len(1) || rlen % 4 || rlen < used || off + rlen > blocksize || ino > inodes_count)
			return {nullptr, de, room};
		if (compare && nlen == len && ino && names_match(len, chars, de))
			return {de, nullptr, room};
		if (want && (ino ? rlen - used : rlen) >= want) {
			room = static_cast<int>(off);
			want = 0;
		}
		off += rlen;
	}
	return {nullptr, nullptr, room};
}

// --- the directory's remembered names and leaf rooms (ext3_dir_names) ---

u32 dir_name_hash(const char* name, unsigned len)
{
	return name_set_hash(reinterpret_cast<const u8*>(name), static_cast<int>(len), 0);
}

// The spare bytes of a record: all of an empty one, the tail of a live one.
unsigned record_room(const ext3_dir_entry_2* de)
{
	const unsigned rlen = ext3_rec_len_from_disk(de->rec_len);
	return de->inode ? rlen - ext3_dir_rec_len(de->name_len) : rlen;
}

void dir_names_drop(inode* dir, bool off)
{
	ext3_dir_names_free(dir);
	if (off)
		EXT3_I(dir)->i_dir_names_off = true;
}

// Notes the live names of one block, walking it as a leaf scan does; false
// at a record that is not sound (left for the search that meets it to
// report) or when the set is full.
bool names_note_block(name_set* set, const char* base, unsigned blocksize, u32 inodes_count)
{
	const unsigned top = blocksize - ext3_dir_rec_len(0);
	for (unsigned off = 0; off < top;) {
		const auto* de = reinterpret_cast<const ext3_dir_entry_2*>(base + off);
		const unsigned rlen = ext3_rec_len_from_disk(de->rec_len);
		const unsigned nlen = de->name_len;
		if (rlen < ext3_dir_rec_len(1) || rlen % 4 || rlen < ext3_dir_rec_len(nlen) || off + rlen > blocksize ||
		    de->inode > inodes_count)
			return false;
		if (de->inode && nlen && !name_set_add(set, dir_name_hash(de->name, nlen), GFP_STD_NOFS))
			return false;
		off += rlen;
	}
	return true;
}

// The directory's names, made by one walk over all its blocks when it has
// none yet; null when it is too large, a block does not read or a record
// is bad (then the directory is searched as before, and not walked again
// for this at every lookup).
ext3_dir_names* dir_names(inode* dir)
{
	ext3_inode_mem* ei = EXT3_I(dir);
	if (ei->i_dir_names || ei->i_dir_names_off)
		return ei->i_dir_names;
	superblock* sb = dir->i_sb;
	const u32 nblocks = static_cast<u32>(dir->i_size >> sb->s_blocksize_bits);
	if (nblocks > (is_dx(dir) ? EXT3_DIR_NAMES_MAX_DX_BLOCKS : EXT3_DIR_NAMES_MAX_BLOCKS)) {
		ei->i_dir_names_off = true;
		return nullptr;
	}
	auto* dn = static_cast<ext3_dir_names*>(kzalloc(sizeof(ext3_dir_names), GFP_STD_NOFS));
	if (!dn)
		return nullptr;
	dn->names = name_set_new(GFP_STD_NOFS, EXT3_DIR_NAMES_FIRST_SLOTS);
	ei->i_dir_names = dn;
	if (!dn->names) {
		dir_names_drop(dir, false);
		return nullptr;
	}
	const u32 inodes_count = EXT3_SB(sb)->s_es->s_inodes_count;
	for (u32 block = 0; block < nblocks; block++) {
		int err = 0;
		bh_ref bh = bh_ref::adopt(dir_block(dir, block, &err));
		if (!bh || !names_note_block(dn->names, bh->b_addr, sb->s_blocksize, inodes_count)) {
			dir_names_drop(dir, true);
			return nullptr;
		}
	}
	return dn;
}

// Whether the directory surely does not hold the name.
bool dir_surely_lacks(inode* dir, const hashed_name* name)
{
	ext3_dir_names* dn = dir_names(dir);
	return dn && !name_set_may_hold(dn->names, dir_name_hash(name->name, name->len));
}

ext3_leaf_room* leaf_room(inode* dir, u32 block)
{
	ext3_dir_names* dn = EXT3_I(dir)->i_dir_names;
	return dn ? &dn->rooms[block % EXT3_LEAF_ROOMS] : nullptr;
}

void leaf_room_note(inode* dir, u32 block, unsigned offset, unsigned room)
{
	if (ext3_leaf_room* r = leaf_room(dir, block))
		*r = {block, static_cast<u16>(offset), static_cast<u16>(room)};
}

// The leaf's records moved (a split): its entry no longer holds.
void leaf_room_forget(inode* dir, u32 block)
{
	if (ext3_leaf_room* r = leaf_room(dir, block); r && r->block == block)
		r->room = 0;
}

void leaf_rooms_forget_all(inode* dir)
{
	if (ext3_dir_names* dn = EXT3_I(dir)->i_dir_names)
		for (ext3_leaf_room& r : dn->rooms)
			r.room = 0;
}

// With slot, a miss also tells where the name's record would go: the first
// record of the name's leaf with room for it (slot->version set), as the
// insertion's own scan would choose.  absent: the directory's name set
// says the name is not there (slot given): only the room is looked for,
// from the leaf's remembered room when it is enough, else by a scan of
// the leaf that checks every record but compares no name.
buffer_head* ext3_dx_find_entry(inode* dir, const hashed_name* name, ext3_dir_entry_2** res, int* err,
	ext3_dir_slot_hint* slot, bool absent)
{
	superblock* sb = dir->i_sb;
	dx_hash_info hinfo;
	dx_frame frames[EXT3_HTREE_LEVEL], *frame;
	frame = dx_probe(name, dir, &hinfo, frames, err);
	if (!frame)
		return nullptr;
	const u32 hash = hinfo.hash;
	// The room wanted, looked for in the first leaf only (the one an
	// insertion goes to); 0 once found or not asked.
	unsigned want = slot ? ext3_dir_rec_len(name->len) : 0;
	bool room = false;
	if (slot) {
		slot->hash = hash;
		slot->minor_hash = hinfo.minor_hash;
		slot->block = dx_get_block(frame->at);
		slot->name_len = static_cast<u16>(name->len);
	}
	if (absent) {
		const u32 block = slot->block;
		*err = -ENOENT;
		if (const ext3_leaf_room* r = leaf_room(dir, block); r && r->block == block && r->room >= want) {
			slot->offset = r->offset;
			slot->version = EXT3_I(dir)->i_dir_version;
			ext3_dx_release(frames);
			return nullptr;
		}
		bh_ref bh = bh_ref::adopt(dir_block(dir, block, err));
		if (!bh) {
			if (!*err)
				*err = -EIO;
			ext3_dx_release(frames);
			return nullptr;
		}
		const leaf_scan r = scan_leaf<false>(bh->b_addr, sb->s_blocksize, EXT3_SB(sb)->s_es->s_inodes_count, name,
			want);
		if (r.bad) {
			const unsigned long off = static_cast<unsigned long>(block) * sb->s_blocksize +
				static_cast<unsigned long>(reinterpret_cast<char*>(r.bad) - bh->b_addr);
			(void)ext3_dirent_check("ext3_dx_find_entry", dir, r.bad, bh.get(), off);
			*err = ERR_BAD_DX_DIR;
		} else if (r.room >= 0) {
			slot->offset = static_cast<u16>(r.room);
			slot->version = EXT3_I(dir)->i_dir_version;
			leaf_room_note(dir, block, static_cast<unsigned>(r.room),
				record_room(reinterpret_cast<ext3_dir_entry_2*>(bh->b_addr + r.room)));
		}
		ext3_dx_release(frames);
		return nullptr;
	}
	for (;;) {
		const u32 block = dx_get_block(frame->at);
		bh_ref bh = bh_ref::adopt(dir_block(dir, block, err));
		if (!bh) {
			// An unmapped leaf (a hole) or one that did not read: the
			// name may be there, so this is no plain miss.
			ext3_fs_error(sb, "ext3_dx_find_entry", "reading directory #%lu offset %lu", dir->i_ino,
				static_cast<unsigned long>(block));
			*err = -EIO;
			break;
		}
		const leaf_scan r = scan_leaf(bh->b_addr, sb->s_blocksize, EXT3_SB(sb)->s_es->s_inodes_count, name, want);
		if (r.bad) {
			// Reported by the full check, with the record's place.
			const unsigned long off = static_cast<unsigned long>(block) * sb->s_blocksize +
				static_cast<unsigned long>(reinterpret_cast<char*>(r.bad) - bh->b_addr);
			(void)ext3_dirent_check("ext3_dx_find_entry", dir, r.bad, bh.get(), off);
			*err = ERR_BAD_DX_DIR;
			ext3_dx_release(frames);
			return nullptr;
		}
		if (r.found) {
			*res = r.found;
			ext3_dx_release(frames);
			return bh.release();   // the caller's now
		}
		if (want && r.room >= 0) {
			slot->offset = static_cast<u16>(r.room);
			room = true;
			leaf_room_note(dir, block, static_cast<unsigned>(r.room),
				record_room(reinterpret_cast<ext3_dir_entry_2*>(bh->b_addr + r.room)));
		}
		want = 0;
		bh.reset();
		const int retval = ext3_dx_next_leaf(dir, hash, frame, frames, nullptr);
		if (retval < 0) {
			ext3_fs_warning(sb, "ext3_dx_find_entry", "error reading index page in directory #%lu", dir->i_ino);
			*err = retval;
			break;
		}
		if (retval == 0) {
			*err = -ENOENT;
			if (room)
				slot->version = EXT3_I(dir)->i_dir_version;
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
	// One made from a file handle is not a second name: the lookup places it.
	const bool other = alias != d && !d_unhashed(alias) && !(alias->d_flags & D_DISCONNECTED);
	dput(alias);
	return other;
}

dentry* ext3_lookup(inode* dir, dentry* d, path_walk_state*)
{
	if (d->d_name.len > EXT3_NAME_LEN)
		return ERR_PTR<dentry>(-ENAMETOOLONG);
	ext3_dir_entry_2* de;
	ext3_dir_slot_hint slot{};
	int err;
	buffer_head* bh = ext3_find_entry(dir, &d->d_name, &de, &slot, &err);
	if (!bh && err) {
		// The name's leaf did not read: neither found nor surely absent.
		EXT3_I(dir)->i_slot_hint = ext3_dir_slot_hint{};
		return ERR_PTR<dentry>(err);
	}
	inode* ino = nullptr;
	// A miss leaves where a create of this name would insert (or no hint).
	slot.d = d;
	EXT3_I(dir)->i_slot_hint = bh ? ext3_dir_slot_hint{} : slot;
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

// File handles: the generic (number, generation) forms.
inode* ext3_handle_inode_get(superblock* sb, u64 nr, u32 generation)
{
	ext3_mount_info* sbi = EXT3_SB(sb);
	if ((nr < sbi->s_first_ino && nr != EXT3_ROOT_INO) || nr > sbi->s_es->s_inodes_count)
		return ERR_PTR<inode>(-ESTALE);
	inode* ino = ext3_inode_load(sb, static_cast<unsigned long>(nr));
	if (IS_ERR(ino))
		return ino;
	if (generation && ino->i_generation != generation) {
		iput(ino);
		return ERR_PTR<inode>(-ESTALE);
	}
	return ino;
}

dentry* ext3_handle_to_dentry(superblock* sb, const u32* fh, int len, int type)
{
	return generic_fh_to_dentry(sb, fh, len, type, ext3_handle_inode_get);
}

dentry* ext3_handle_to_parent(superblock* sb, const u32* fh, int len, int type)
{
	return generic_fh_to_parent(sb, fh, len, type, ext3_handle_inode_get);
}

dentry* ext3_get_parent(dentry* child)
{
	static constexpr hashed_name dotdot = { "..", 2, 0 };
	ext3_dir_entry_2* de;
	buffer_head* bh = ext3_find_entry(child->d_inode, &dotdot, &de);
	if (!bh)
		return ERR_PTR<dentry>(-ENOENT);
	const unsigned long nr = de->inode;
	brelse(bh);
	if (!ext3_valid_inum(child->d_sb, nr)) {
		ext3_fs_error(child->d_sb, "ext3_get_parent", "bad inode number: %lu", nr);
		return ERR_PTR<dentry>(-EIO);
	}
	return d_obtain_alias(ext3_inode_load(child->d_sb, nr));
}

} // namespace

const export_ops ext3_export_ops = {
	.fh_to_dentry = ext3_handle_to_dentry,
	.fh_to_parent = ext3_handle_to_parent,
	.get_parent = ext3_get_parent,
};

void ext3_dir_names_free(inode* dir)
{
	ext3_inode_mem* ei = EXT3_I(dir);
	if (!ei->i_dir_names)
		return;
	name_set_free(ei->i_dir_names->names);
	kfree(ei->i_dir_names);
	ei->i_dir_names = nullptr;
}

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

dx_frame* dx_probe(const hashed_name* name, inode* dir, dx_hash_info* hinfo, dx_frame* frames, int* err, bool hashed)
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
	if (name && !hashed)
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
	u32 self = 0;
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
		if (const dx_entry* bad = dx_entries_misplaced(entries, count, dir_nblocks(dir), self)) {
			const u32 block = dx_get_block(bad);
			brelse(bh);
			if (frame != frames)
				brelse(frames[0].bh);
			frames[0].bh = nullptr;
			return fail("dx entry: bad block %u", block, true);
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
		self = dx_get_block(frame->at);
		bh = dir_block(dir, self, err);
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
		const u32 self = dx_get_block(p->at);
		buffer_head* bh = dir_block(dir, self, &err);
		if (!bh) {
			if (!err)
				ext3_fs_error(dir->i_sb, "ext3_dx_next_leaf", "directory #%lu contains a hole at offset %lld",
					dir->i_ino, static_cast<long long>(self) << dir->i_sb->s_blocksize_bits);
			return err ? err : -EIO;
		}
		p++;
		brelse(p->bh);
		p->bh = bh;
		p->at = p->entries = reinterpret_cast<dx_entry*>(bh->b_addr + DX_NODE_HEADER);
		const unsigned count = dx_get_count(p->entries);
		if (dx_get_limit(p->entries) != dx_node_limit(dir->i_sb->s_blocksize) || !count ||
		    count > dx_get_limit(p->entries) || !dx_entries_ordered(p->entries, count) ||
		    dx_entries_misplaced(p->entries, count, dir_nblocks(dir), self)) {
			ext3_fs_warning(dir->i_sb, "dx_probe", "Corrupt dir inode %ld, running e2fsck is recommended.",
				static_cast<long>(dir->i_ino));
			return -EIO;
		}
	}
	return 1;
}

buffer_head* ext3_find_entry(inode* dir, const hashed_name* name, ext3_dir_entry_2** res, ext3_dir_slot_hint* slot,
	int* errp)
{
	*res = nullptr;
	if (errp)
		*errp = 0;
	if (slot)
		slot->version = 0;
	if (name->len > EXT3_NAME_LEN)
		return nullptr;
	const bool dots = (name->len == 1 && name->name[0] == '.') ||
		(name->len == 2 && name->name[0] == '.' && name->name[1] == '.');
	// A name the directory's name set lacks is not searched for (only its
	// room, for the create that follows a lookup).
	const bool absent = !dots && dir_surely_lacks(dir, name);
	if (is_dx(dir)) {
		// "." and ".." live in the root block only.
		if (dots) {
			int err;
			bh_ref bh = bh_ref::adopt(dir_block(dir, 0, &err));
			if (bh && search_dirblock(bh.get(), dir, name, 0, res, "ext3_find_entry") == 1)
				return bh.release();
			return nullptr;
		}
		if (absent && !slot)
			return nullptr;
		int err = 0;
		buffer_head* bh = ext3_dx_find_entry(dir, name, res, &err, slot, absent);
		if (!bh && err == -EIO && errp)
			*errp = err;
		if (bh || err != ERR_BAD_DX_DIR)
			return bh;
		if (slot)
			slot->version = 0;
		// A bad index: search linearly.
	}
	if (absent)
		return nullptr;
	return ext3_linear_find_entry(dir, name, res);
}

// --- adding and removing records ---

namespace {

void dx_set_count(dx_entry* entries, unsigned n) { countlimit(entries)->count = static_cast<u16>(n); }
void dx_set_limit(dx_entry* entries, unsigned n) { countlimit(entries)->limit = static_cast<u16>(n); }
void dx_set_block(dx_entry* e, u32 b) { e->block = b; }
void dx_set_hash(dx_entry* e, u32 h) { e->hash = h; }

void ext3_update_dx_flag(inode* dir)
{
	if (!ext3_has_compat(dir->i_sb, EXT3_FEATURE_COMPAT_DIR_INDEX))
		EXT3_I(dir)->i_flags &= ~EXT3_INDEX_FL;
}

void ext3_set_de_type(superblock* sb, ext3_dir_entry_2* de, unsigned mode)
{
	if (ext3_has_incompat(sb, EXT3_FEATURE_INCOMPAT_FILETYPE))
		de->file_type = ext3_file_type_of(mode);
}

ext3_dir_entry_2* dirent_at(char* p) { return reinterpret_cast<ext3_dir_entry_2*>(p); }

// A new block at the end of the directory, with write access.
buffer_head* ext3_append(journal_handle* handle, inode* dir, u32* block, int* err)
{
	*block = static_cast<u32>(dir->i_size >> dir->i_sb->s_blocksize_bits);
	buffer_head* bh = ext3_block_read(handle, dir, *block, 1, err);
	if (bh) {
		dir->i_size += dir->i_sb->s_blocksize;
		EXT3_I(dir)->i_disksize = dir->i_size;
		*err = __ext3_journal_get_write_access("ext3_append", handle, bh);
		if (*err) {
			brelse(bh);
			bh = nullptr;
		}
	}
	return bh;
}

// Adds the dentry's name to the block (at de when given); releases the
// buffer except on -ENOSPC.  leaf: the block's place in the directory,
// whose remembered room this keeps (EXT3_LEAF_NONE: unknown).  absent: the
// directory's name set lacks the name, so the scan for room compares no
// name (each record passed is still checked).
int add_dirent_to_buf(journal_handle* handle, dentry* d, inode* ino, ext3_dir_entry_2* de, buffer_head* bh,
	u32 leaf = EXT3_LEAF_NONE, bool absent = false)
{
	inode* dir = d->d_parent->d_inode;
	const char* name = d->d_name.name;
	const unsigned namelen = d->d_name.len;
	const unsigned reclen = ext3_dir_rec_len(namelen);
	const unsigned blocksize = dir->i_sb->s_blocksize;
	if (!de) {
		unsigned long offset = 0;
		de = dirent_at(bh->b_addr);
		char* top = bh->b_addr + blocksize - reclen;
		while (reinterpret_cast<char*>(de) <= top) {
			if (!ext3_dirent_check("ext3_add_entry", dir, de, bh, offset)) {
				brelse(bh);
				return -EIO;
			}
			if (!absent && names_match(namelen, name, de)) {
				brelse(bh);
				return -EEXIST;
			}
			const unsigned nlen = ext3_dir_rec_len(de->name_len);
			const unsigned rlen = ext3_rec_len_from_disk(de->rec_len);
			if ((de->inode ? rlen - nlen : rlen) >= reclen)
				break;
			de = dirent_at(reinterpret_cast<char*>(de) + rlen);
			offset += rlen;
		}
		if (reinterpret_cast<char*>(de) > top)
			return -ENOSPC;
	}
	int err = __ext3_journal_get_write_access("add_dirent_to_buf", handle, bh);
	if (err) {
		ext3_std_error_report(dir->i_sb, "add_dirent_to_buf", err);
		brelse(bh);
		return err;
	}
	const unsigned nlen = ext3_dir_rec_len(de->name_len);
	const unsigned rlen = ext3_rec_len_from_disk(de->rec_len);
	const unsigned at = static_cast<unsigned>(reinterpret_cast<char*>(de) - bh->b_addr);
	if (de->inode) {
		ext3_dir_entry_2* de1 = dirent_at(reinterpret_cast<char*>(de) + nlen);
		de1->rec_len = ext3_rec_len_to_disk(rlen - nlen);
		de->rec_len = ext3_rec_len_to_disk(nlen);
		de = de1;
	}
	de->file_type = EXT3_FT_UNKNOWN;
	if (ino) {
		de->inode = static_cast<u32>(ino->i_ino);
		ext3_set_de_type(dir->i_sb, de, ino->i_mode);
	} else {
		de->inode = 0;
	}
	de->name_len = static_cast<u8>(namelen);
	memcpy(de->name, name, namelen);
	if (ext3_dir_names* dn = EXT3_I(dir)->i_dir_names) {
		if (!name_set_add(dn->names, dir_name_hash(name, namelen), GFP_STD_NOFS)) {
			dir_names_drop(dir, true);
		} else if (leaf != EXT3_LEAF_NONE) {
			// The new record holds what was left of the one it came from:
			// it replaces that record as the leaf's room, or a smaller one.
			ext3_leaf_room& r = dn->rooms[leaf % EXT3_LEAF_ROOMS];
			const unsigned off = static_cast<unsigned>(reinterpret_cast<char*>(de) - bh->b_addr);
			const unsigned room = record_room(de);
			if (r.block != leaf || r.offset == at || room > r.room)
				r = {leaf, static_cast<u16>(off), static_cast<u16>(room)};
		}
	}
	dir->i_mtime = dir->i_ctime = current_fs_time(dir->i_sb);
	ext3_update_dx_flag(dir);
	ext3_dir_version_bump(dir);
	(void)ext3_inode_buffer_dirty(handle, dir);
	err = __ext3_journal_dirty_metadata("add_dirent_to_buf", handle, bh);
	if (err)
		ext3_std_error_report(dir->i_sb, "add_dirent_to_buf", err);
	brelse(bh);
	return 0;
}

struct dx_map_entry {
	u32 hash;
	u16 offs;
	u16 size;
};
static_assert(sizeof(dx_map_entry) == 8);

// The live records of a block, hashed, at map_tail downwards.
int dx_make_map(ext3_dir_entry_2* de, unsigned size, const dx_hash_info* hinfo, dx_map_entry* map_tail)
{
	int count = 0;
	char* base = reinterpret_cast<char*>(de);
	dx_hash_info h = *hinfo;
	while (reinterpret_cast<char*>(de) < base + size) {
		const unsigned rlen = ext3_rec_len_from_disk(de->rec_len);
		if (rlen < ext3_dir_rec_len(0) || reinterpret_cast<char*>(de) + rlen > base + size)
			break;
		if (de->name_len && de->inode) {
			(void)ext3_name_hash(de->name, de->name_len, &h);
			map_tail--;
			map_tail->hash = h.hash;
			map_tail->offs = static_cast<u16>(reinterpret_cast<char*>(de) - base);
			map_tail->size = de->rec_len;
			count++;
		}
		de = ext3_next_entry(de);
	}
	return count;
}

void dx_sort_map(dx_map_entry* map, unsigned count)
{
	dx_map_entry* top = map + count - 1;
	// Comb sort while the gap is large, then bubble passes.
	while (count > 2) {
		count = count * 10 / 13;
		if (count - 9 < 2)   // 9, 10 -> 11
			count = 11;
		for (dx_map_entry *p = top, *q = p - count; q >= map; p--, q--)
			if (p->hash < q->hash) {
				const dx_map_entry t = *p;
				*p = *q;
				*q = t;
			}
	}
	bool more;
	do {
		more = false;
		dx_map_entry* q = top;
		while (q-- > map) {
			if (q[1].hash >= q[0].hash)
				continue;
			const dx_map_entry t = q[1];
			q[1] = q[0];
			q[0] = t;
			more = true;
		}
	} while (more);
}

void ext3_dx_insert(dx_frame* frame, u32 hash, u32 block)
{
	dx_entry* entries = frame->entries;
	dx_entry* old = frame->at;
	dx_entry* nw = old + 1;
	const unsigned count = dx_get_count(entries);
	BUG_ON(count >= dx_get_limit(entries));
	BUG_ON(old >= entries + count);
	memmove(nw + 1, nw, reinterpret_cast<char*>(entries + count) - reinterpret_cast<char*>(nw));
	dx_set_hash(nw, hash);
	dx_set_block(nw, block);
	dx_set_count(entries, count + 1);
}

ext3_dir_entry_2* dx_move_dirents(char* from, char* to, dx_map_entry* map, int count)
{
	unsigned rec_len = 0;
	while (count--) {
		ext3_dir_entry_2* de = dirent_at(from + map->offs);
		rec_len = ext3_dir_rec_len(de->name_len);
		memcpy(to, de, rec_len);
		dirent_at(to)->rec_len = ext3_rec_len_to_disk(rec_len);
		de->inode = 0;
		map++;
		to += rec_len;
	}
	return dirent_at(to - rec_len);
}

ext3_dir_entry_2* dx_pack_dirents(char* base, unsigned size)
{
	ext3_dir_entry_2* de = dirent_at(base);
	ext3_dir_entry_2* to = de;
	ext3_dir_entry_2* prev = de;
	while (reinterpret_cast<char*>(de) < base + size) {
		const unsigned rlen = ext3_rec_len_from_disk(de->rec_len);
		ext3_dir_entry_2* next = ext3_next_entry(de);
		if (de->inode && de->name_len) {
			const unsigned rec_len = ext3_dir_rec_len(de->name_len);
			if (de > to)
				memmove(to, de, rec_len);
			to->rec_len = ext3_rec_len_to_disk(rec_len);
			prev = to;
			to = dirent_at(reinterpret_cast<char*>(to) + rec_len);
		}
		if (!rlen)
			break;
		de = next;
	}
	return prev;
}

// Splits a full leaf by hash into itself and a new block; *bh becomes the
// half that takes the new name (hashed in hinfo), and the result the
// record to add it at.
ext3_dir_entry_2* do_split(journal_handle* handle, inode* dir, buffer_head** bh, dx_frame* frame, dx_hash_info* hinfo,
	int* error)
{
	const unsigned blocksize = dir->i_sb->s_blocksize;
	u32 newblock;
	int err = 0;
	// Records move between the two leaves: neither's remembered room holds.
	leaf_room_forget(dir, dx_get_block(frame->at));
	buffer_head* bh2 = ext3_append(handle, dir, &newblock, &err);
	leaf_room_forget(dir, newblock);
	if (!bh2) {
		brelse(*bh);
		*bh = nullptr;
		*error = err;
		return nullptr;
	}
	char* data1 = (*bh)->b_addr;
	char* data2 = bh2->b_addr;
	err = __ext3_journal_get_write_access("do_split", handle, *bh);
	if (!err)
		err = __ext3_journal_get_write_access("do_split", handle, frame->bh);
	if (!err) {
		auto* map = reinterpret_cast<dx_map_entry*>(data2 + blocksize);
		const int count = dx_make_map(dirent_at(data1), blocksize, hinfo, map);
		if (count < 2) {
			ext3_fs_error(dir->i_sb, "do_split", "a full leaf of directory #%lu holds %d names", dir->i_ino, count);
			err = -EIO;
		} else {
			map -= count;
			dx_sort_map(map, static_cast<unsigned>(count));
			unsigned size = 0;
			int move = 0;
			for (int i = count - 1; i >= 0; i--) {
				// Is more than half of this record in the second half?
				if (size + map[i].size / 2 > blocksize / 2)
					break;
				size += map[i].size;
				move++;
			}
			int split = count - move;
			if (split == count)
				split = count - 1;
			const u32 hash2 = map[split].hash;
			const u32 continued = hash2 == map[split - 1].hash ? 1 : 0;
			// The leaf's records move: a hint into it is stale from here.
			ext3_dir_version_bump(dir);
			ext3_dir_entry_2* de2 = dx_move_dirents(data1, data2, map + split, count - split);
			ext3_dir_entry_2* de = dx_pack_dirents(data1, blocksize);
			de->rec_len = ext3_rec_len_to_disk(static_cast<unsigned>(data1 + blocksize - reinterpret_cast<char*>(de)));
			de2->rec_len = ext3_rec_len_to_disk(static_cast<unsigned>(data2 + blocksize - reinterpret_cast<char*>(de2)));
			if (hinfo->hash >= hash2) {
				buffer_head* t = *bh;
				*bh = bh2;
				bh2 = t;
				de = de2;
			}
			ext3_dx_insert(frame, hash2 + continued, newblock);
			err = __ext3_journal_dirty_metadata("do_split", handle, bh2);
			if (!err)
				err = __ext3_journal_dirty_metadata("do_split", handle, frame->bh);
			if (!err) {
				brelse(bh2);
				return de;
			}
		}
	}
	brelse(*bh);
	brelse(bh2);
	*bh = nullptr;
	ext3_std_error_report(dir->i_sb, "do_split", err);
	*error = err;
	return nullptr;
}

// A full one-block directory becomes a hash-tree root over two leaves.
int make_indexed_dir(journal_handle* handle, dentry* d, inode* ino, buffer_head* bh)
{
	inode* dir = d->d_parent->d_inode;
	superblock* sb = dir->i_sb;
	const unsigned blocksize = sb->s_blocksize;
	int retval = __ext3_journal_get_write_access("make_indexed_dir", handle, bh);
	if (retval) {
		ext3_std_error_report(sb, "make_indexed_dir", retval);
		brelse(bh);
		return retval;
	}
	char* root = bh->b_addr;
	ext3_dir_entry_2* fde = dirent_at(root + ext3_dir_rec_len(1));   // ".."
	ext3_dir_entry_2* de = dirent_at(reinterpret_cast<char*>(fde) + ext3_rec_len_from_disk(fde->rec_len));
	if (reinterpret_cast<char*>(de) >= root + blocksize || ext3_rec_len_from_disk(fde->rec_len) < ext3_dir_rec_len(2)) {
		ext3_fs_error(sb, "make_indexed_dir", "invalid rec_len for '..' in inode %lu", dir->i_ino);
		brelse(bh);
		return -EIO;
	}
	const unsigned len = static_cast<unsigned>(root + blocksize - reinterpret_cast<char*>(de));
	u32 block;
	buffer_head* bh2 = ext3_append(handle, dir, &block, &retval);
	if (!bh2) {
		brelse(bh);
		return retval;
	}
	EXT3_I(dir)->i_flags |= EXT3_INDEX_FL;
	leaf_rooms_forget_all(dir);
	char* data1 = bh2->b_addr;
	memcpy(data1, de, len);
	de = dirent_at(data1);
	char* top = data1 + len;
	for (ext3_dir_entry_2* de2; reinterpret_cast<char*>(de2 = ext3_next_entry(de)) < top;) {
		if (!de2->rec_len)
			break;
		de = de2;
	}
	de->rec_len = ext3_rec_len_to_disk(static_cast<unsigned>(data1 + blocksize - reinterpret_cast<char*>(de)));
	fde->rec_len = ext3_rec_len_to_disk(blocksize - ext3_dir_rec_len(1));
	auto* info = reinterpret_cast<dx_root_info*>(root + DX_ROOT_INFO_OFFSET);
	memset(info, 0, sizeof(*info));
	info->info_length = sizeof(*info);
	info->hash_version = static_cast<u8>(EXT3_SB(sb)->s_def_hash_version);
	auto* entries = reinterpret_cast<dx_entry*>(root + DX_ROOT_INFO_OFFSET + sizeof(*info));
	dx_set_block(entries, 1);
	dx_set_count(entries, 1);
	dx_set_limit(entries, dx_root_limit(blocksize));
	dx_hash_info hinfo;
	hinfo.hash_version = info->hash_version;
	if (hinfo.hash_version <= DX_HASH_TEA)
		hinfo.hash_version += EXT3_SB(sb)->s_hash_unsigned;
	hinfo.seed = EXT3_SB(sb)->s_hash_seed;
	(void)ext3_name_hash(d->d_name.name, static_cast<int>(d->d_name.len), &hinfo);
	dx_frame frames[EXT3_HTREE_LEVEL] = {};
	dx_frame* frame = frames;
	frame->entries = entries;
	frame->at = entries;
	frame->bh = bh;
	bh = bh2;
	de = do_split(handle, dir, &bh, frame, &hinfo, &retval);
	ext3_dx_release(frames);
	if (!de)
		return retval;
	return add_dirent_to_buf(handle, d, ino, de, bh);
}

// The record a failed lookup of this dentry found room at, when nothing in
// the directory has changed since and the insertion goes to the same leaf;
// else none (the insertion scans the leaf).  The hint is used up either way.
ext3_dir_entry_2* hinted_slot(inode* dir, const dentry* d, u32 hash, u32 block, buffer_head* bh)
{
	ext3_inode_mem* ei = EXT3_I(dir);
	const ext3_dir_slot_hint h = ei->i_slot_hint;
	ei->i_slot_hint = {};
	if (!h.version || h.version != ei->i_dir_version || h.d != d || h.hash != hash || h.block != block ||
	    h.name_len != d->d_name.len)
		return nullptr;
	const unsigned blocksize = dir->i_sb->s_blocksize;
	if (h.offset % 4 || h.offset + ext3_dir_rec_len(1) > blocksize)
		return nullptr;
	ext3_dir_entry_2* de = dirent_at(bh->b_addr + h.offset);
	if (!ext3_dirent_check("ext3_dx_add_entry", dir, de, bh, static_cast<unsigned long>(block) * blocksize + h.offset))
		return nullptr;
	const unsigned rlen = ext3_rec_len_from_disk(de->rec_len);
	if ((de->inode ? rlen - ext3_dir_rec_len(de->name_len) : rlen) < ext3_dir_rec_len(d->d_name.len))
		return nullptr;
	return de;
}

int ext3_dx_add_entry(journal_handle* handle, dentry* d, inode* ino)
{
	inode* dir = d->d_parent->d_inode;
	superblock* sb = dir->i_sb;
	dx_frame frames[EXT3_HTREE_LEVEL];
	dx_hash_info hinfo;
	int err;
	// The lookup of this dentry hashed its name already, when nothing in
	// the directory changed since.
	const ext3_dir_slot_hint& h = EXT3_I(dir)->i_slot_hint;
	const bool hashed = h.version && h.version == EXT3_I(dir)->i_dir_version && h.d == d &&
		h.name_len == d->d_name.len;
	if (hashed) {
		hinfo.hash = h.hash;
		hinfo.minor_hash = h.minor_hash;
	}
	dx_frame* frame = dx_probe(&d->d_name, dir, &hinfo, frames, &err, hashed);
	if (!frame)
		return err;
	dx_entry* entries = frame->entries;
	dx_entry* at = frame->at;
	buffer_head* bh = ext3_block_read(handle, dir, dx_get_block(frame->at), 0, &err);
	if (!bh) {
		if (!err)
			err = -EIO;
		ext3_dx_release(frames);
		return err;
	}
	err = __ext3_journal_get_write_access("ext3_dx_add_entry", handle, bh);
	if (err)
		goto journal_error;
	err = add_dirent_to_buf(handle, d, ino, hinted_slot(dir, d, hinfo.hash, dx_get_block(frame->at), bh), bh,
		dx_get_block(frame->at));
	if (err != -ENOSPC) {
		bh = nullptr;
		goto cleanup;
	}
	// The leaf is full: split it, which needs room in its index block.
	if (dx_get_count(entries) == dx_get_limit(entries)) {
		const unsigned icount = dx_get_count(entries);
		const bool levels = frame != frames;
		if (levels && dx_get_count(frames[0].entries) == dx_get_limit(frames[0].entries)) {
			ext3_fs_warning(sb, "ext3_dx_add_entry", "Directory index full!");
			err = -ENOSPC;
			goto cleanup;
		}
		u32 newblock;
		buffer_head* bh2 = ext3_append(handle, dir, &newblock, &err);
		if (!bh2)
			goto cleanup;
		leaf_room_forget(dir, newblock);
		memset(bh2->b_addr, 0, DX_NODE_HEADER);
		dirent_at(bh2->b_addr)->rec_len = ext3_rec_len_to_disk(sb->s_blocksize);
		auto* entries2 = reinterpret_cast<dx_entry*>(bh2->b_addr + DX_NODE_HEADER);
		err = __ext3_journal_get_write_access("ext3_dx_add_entry", handle, frame->bh);
		if (err) {
			brelse(bh2);
			goto journal_error;
		}
		if (levels) {
			const unsigned icount1 = icount / 2, icount2 = icount - icount1;
			const u32 hash2 = dx_get_hash(entries + icount1);
			err = __ext3_journal_get_write_access("ext3_dx_add_entry", handle, frames[0].bh);
			if (err) {
				brelse(bh2);
				goto journal_error;
			}
			memcpy(entries2, entries + icount1, icount2 * sizeof(dx_entry));
			dx_set_count(entries, icount1);
			dx_set_count(entries2, icount2);
			dx_set_limit(entries2, dx_node_limit(sb->s_blocksize));
			if (static_cast<unsigned>(at - entries) >= icount1) {
				frame->at = at = at - entries - icount1 + entries2;
				frame->entries = entries = entries2;
				buffer_head* t = frame->bh;
				frame->bh = bh2;
				bh2 = t;
			}
			ext3_dx_insert(frames, hash2, newblock);
			err = __ext3_journal_dirty_metadata("ext3_dx_add_entry", handle, bh2);
			brelse(bh2);
			if (err)
				goto journal_error;
		} else {
			memcpy(entries2, entries, icount * sizeof(dx_entry));
			dx_set_limit(entries2, dx_node_limit(sb->s_blocksize));
			dx_set_count(entries, 1);
			dx_set_block(entries, newblock);
			reinterpret_cast<dx_root_info*>(frames[0].bh->b_addr + DX_ROOT_INFO_OFFSET)->indirect_levels = 1;
			frame = frames + 1;
			frame->at = at = at - entries + entries2;
			frame->entries = entries = entries2;
			frame->bh = bh2;
			err = __ext3_journal_get_write_access("ext3_dx_add_entry", handle, frame->bh);
			if (err)
				goto journal_error;
		}
		err = __ext3_journal_dirty_metadata("ext3_dx_add_entry", handle, frames[0].bh);
		if (err)
			goto journal_error;
	}
	{
		ext3_dir_entry_2* de = do_split(handle, dir, &bh, frame, &hinfo, &err);
		if (!de)
			goto cleanup;
		err = add_dirent_to_buf(handle, d, ino, de, bh);
		bh = nullptr;
		goto cleanup;
	}
journal_error:
	ext3_std_error_report(sb, "ext3_dx_add_entry", err);
cleanup:
	brelse(bh);
	ext3_dx_release(frames);
	return err;
}

// The block's remembered record with room for the name (the name known
// absent), checked as a scan would check it; else none.
ext3_dir_entry_2* remembered_room(inode* dir, u32 block, buffer_head* bh, unsigned reclen)
{
	const ext3_leaf_room* r = leaf_room(dir, block);
	if (!r || r->block != block || r->room < reclen)
		return nullptr;
	const unsigned blocksize = dir->i_sb->s_blocksize;
	if (r->offset % 4 || r->offset + ext3_dir_rec_len(1) > blocksize)
		return nullptr;
	ext3_dir_entry_2* de = dirent_at(bh->b_addr + r->offset);
	if (!ext3_dirent_check("ext3_add_entry", dir, de, bh, static_cast<unsigned long>(block) * blocksize + r->offset))
		return nullptr;
	return record_room(de) >= reclen ? de : nullptr;
}

int ext3_add_entry(journal_handle* handle, dentry* d, inode* ino)
{
	inode* dir = d->d_parent->d_inode;
	superblock* sb = dir->i_sb;
	const unsigned blocksize = sb->s_blocksize;
	if (!d->d_name.len)
		return -EINVAL;
	bool dx_fallback = false;
	if (is_dx(dir)) {
		const int retval = ext3_dx_add_entry(handle, d, ino);
		if (retval != ERR_BAD_DX_DIR)
			return retval;
		EXT3_I(dir)->i_flags &= ~EXT3_INDEX_FL;
		dx_fallback = true;
		(void)ext3_inode_buffer_dirty(handle, dir);
	}
	const u32 blocks = static_cast<u32>(dir->i_size >> sb->s_blocksize_bits);
	int retval = 0;
	// The lookup before a create has just shown the name missing, by the
	// name set when there is one: the remembered rooms are tried first.
	const bool absent = dir_surely_lacks(dir, &d->d_name);
	const unsigned reclen = ext3_dir_rec_len(d->d_name.len);
	for (u32 block = 0; block < blocks; block++) {
		buffer_head* bh = ext3_block_read(handle, dir, block, 0, &retval);
		if (!bh)
			return retval ? retval : -EIO;
		ext3_dir_entry_2* at = absent ? remembered_room(dir, block, bh, reclen) : nullptr;
		retval = add_dirent_to_buf(handle, d, ino, at, bh, block, absent);
		if (retval != -ENOSPC)
			return retval;
		if (blocks == 1 && !dx_fallback && ext3_has_compat(sb, EXT3_FEATURE_COMPAT_DIR_INDEX))
			return make_indexed_dir(handle, d, ino, bh);
		brelse(bh);
	}
	u32 block;
	buffer_head* bh = ext3_append(handle, dir, &block, &retval);
	if (!bh)
		return retval;
	ext3_dir_entry_2* de = dirent_at(bh->b_addr);
	de->inode = 0;
	de->rec_len = ext3_rec_len_to_disk(blocksize);
	return add_dirent_to_buf(handle, d, ino, de, bh, block);
}

int ext3_delete_entry(journal_handle* handle, inode* dir, ext3_dir_entry_2* de_del, buffer_head* bh)
{
	ext3_dir_entry_2* pde = nullptr;
	ext3_dir_entry_2* de = dirent_at(bh->b_addr);
	unsigned long i = 0;
	while (i < bh->b_size) {
		if (!ext3_dirent_check("ext3_delete_entry", dir, de, bh, i))
			return -EIO;
		if (de == de_del) {
			int err = __ext3_journal_get_write_access("ext3_delete_entry", handle, bh);
			if (err) {
				ext3_std_error_report(dir->i_sb, "ext3_delete_entry", err);
				return err;
			}
			if (pde)
				pde->rec_len = ext3_rec_len_to_disk(ext3_rec_len_from_disk(pde->rec_len) +
					ext3_rec_len_from_disk(de->rec_len));
			else
				de->inode = 0;
			// Records merge: a remembered room may lie inside one now.
			leaf_rooms_forget_all(dir);
			ext3_dir_version_bump(dir);
			err = __ext3_journal_dirty_metadata("ext3_delete_entry", handle, bh);
			if (err) {
				ext3_std_error_report(dir->i_sb, "ext3_delete_entry", err);
				return err;
			}
			return 0;
		}
		i += ext3_rec_len_from_disk(de->rec_len);
		pde = de;
		de = ext3_next_entry(de);
	}
	return -ENOENT;
}

bool is_dot(const ext3_dir_entry_2* de) { return de->name_len == 1 && de->name[0] == '.'; }
bool is_dotdot(const ext3_dir_entry_2* de) { return de->name_len == 2 && de->name[0] == '.' && de->name[1] == '.'; }

// 1 when the directory holds only "." and ".." (or cannot be read).
int empty_dir(inode* ino)
{
	superblock* sb = ino->i_sb;
	int err = 0;
	bh_ref bh;
	if (ino->i_size < ext3_dir_rec_len(1) + ext3_dir_rec_len(2) ||
	    !(bh = bh_ref::adopt(ext3_block_read(nullptr, ino, 0, 0, &err)))) {
		if (err)
			ext3_fs_error(sb, "empty_dir", "error %d reading directory #%lu offset 0", err, ino->i_ino);
		else
			ext3_fs_warning(sb, "empty_dir", "bad directory (dir #%lu) - no data block", ino->i_ino);
		return 1;
	}
	ext3_dir_entry_2* de = dirent_at(bh->b_addr);
	ext3_dir_entry_2* de1 = nullptr;
	if (ext3_dirent_check("empty_dir", ino, de, bh.get(), 0)) {
		de1 = ext3_next_entry(de);
		if (!ext3_dirent_check("empty_dir", ino, de1, bh.get(), ext3_rec_len_from_disk(de->rec_len)))
			de1 = nullptr;
	}
	if (!de1 || de->inode != ino->i_ino || !de1->inode || !is_dot(de) || !is_dotdot(de1)) {
		ext3_fs_warning(sb, "empty_dir", "bad directory (dir #%lu) - no `.' or `..'", ino->i_ino);
		return 1;
	}
	unsigned long offset = ext3_rec_len_from_disk(de->rec_len) + ext3_rec_len_from_disk(de1->rec_len);
	de = ext3_next_entry(de1);
	while (offset < static_cast<u64>(ino->i_size)) {
		if (!bh || reinterpret_cast<char*>(de) >= bh->b_addr + sb->s_blocksize) {
			err = 0;
			bh.reset();
			bh = bh_ref::adopt(ext3_block_read(nullptr, ino, static_cast<u32>(offset >> sb->s_blocksize_bits), 0, &err));
			if (!bh) {
				if (err)
					ext3_fs_error(sb, "empty_dir", "error %d reading directory #%lu offset %lu", err,
						ino->i_ino, offset);
				offset += sb->s_blocksize;
				continue;
			}
			de = dirent_at(bh->b_addr);
		}
		if (!ext3_dirent_check("empty_dir", ino, de, bh.get(), offset)) {
			de = dirent_at(bh->b_addr + sb->s_blocksize);
			offset = (offset | (sb->s_blocksize - 1)) + 1;
			continue;
		}
		if (de->inode)
			return 0;
		offset += ext3_rec_len_from_disk(de->rec_len);
		de = ext3_next_entry(de);
	}
	return 1;
}

// --- the name operations ---

journal_handle* name_op_start(inode* dir, int credits)
{
	journal_handle* handle = ext3_journal_start(dir, credits);
	if (!IS_ERR(handle) && inode_needs_sync(dir))
		ext3_handle_sync(handle);
	return handle;
}

int ext3_link_new_nondir(journal_handle* handle, dentry* d, inode* ino)
{
	const int err = ext3_add_entry(handle, d, ino);
	if (!err) {
		(void)ext3_inode_buffer_dirty(handle, ino);
		d_instantiate(d, ino);
		return 0;
	}
	// No record names it: its deletion returns the number.
	ino->i_nlink--;
	iput(ino);
	return err;
}

int ext3_create(inode* dir, dentry* d, int mode, path_walk_state*)
{
	int retries = 0;
	for (;;) {
		journal_handle* handle = name_op_start(dir, EXT3_CREATE_CREDITS);
		if (IS_ERR(handle))
			return PTR_ERR(handle);
		inode* ino = ext3_new_inode(handle, dir, mode);
		int err = PTR_ERR_OR_ZERO(ino);
		if (!IS_ERR(ino)) {
			ext3_set_file_ops(ino);
			err = ext3_link_new_nondir(handle, d, ino);
		}
		(void)ext3_journal_stop(handle);
		if (err != -ENOSPC || !ext3_alloc_retry_allowed(dir->i_sb, &retries))
			return err;
	}
}

int ext3_mknod(inode* dir, dentry* d, int mode, u32 rdev)
{
	int retries = 0;
	for (;;) {
		journal_handle* handle = name_op_start(dir, EXT3_CREATE_CREDITS);
		if (IS_ERR(handle))
			return PTR_ERR(handle);
		inode* ino = ext3_new_inode(handle, dir, mode);
		int err = PTR_ERR_OR_ZERO(ino);
		if (!IS_ERR(ino)) {
			init_special_inode(ino, ino->i_mode, rdev);
			ino->i_ops = &ext3_special_inode_operations;
			err = ext3_link_new_nondir(handle, d, ino);
		}
		(void)ext3_journal_stop(handle);
		if (err != -ENOSPC || !ext3_alloc_retry_allowed(dir->i_sb, &retries))
			return err;
	}
}

int ext3_symlink(inode* dir, dentry* d, const char* symname)
{
	const size_t l = strlen(symname) + 1;
	if (l > dir->i_sb->s_blocksize)
		return -ENAMETOOLONG;
	int retries = 0;
	for (;;) {
		journal_handle* handle = name_op_start(dir, EXT3_SYMLINK_CREDITS);
		if (IS_ERR(handle))
			return PTR_ERR(handle);
		inode* ino = ext3_new_inode(handle, dir, S_IFLNK | 0777);
		int err = PTR_ERR_OR_ZERO(ino);
		if (!IS_ERR(ino)) {
			if (l > sizeof(EXT3_I(ino)->i_data)) {
				ext3_set_slow_symlink(ino);
				err = __page_symlink(ino, symname, static_cast<int>(l), 1);
				if (err) {
					ino->i_nlink--;
					(void)ext3_inode_buffer_dirty(handle, ino);
					iput(ino);
				}
			} else {
				ext3_set_fast_symlink(ino);
				memcpy(EXT3_I(ino)->i_data, symname, l);
				ino->i_size = static_cast<loff_t>(l - 1);
			}
			if (!err) {
				EXT3_I(ino)->i_disksize = ino->i_size;
				err = ext3_link_new_nondir(handle, d, ino);
			}
		}
		(void)ext3_journal_stop(handle);
		if (err != -ENOSPC || !ext3_alloc_retry_allowed(dir->i_sb, &retries))
			return err;
	}
}

int ext3_link(dentry* old_dentry, inode* dir, dentry* d)
{
	inode* ino = old_dentry->d_inode;
	if (ino->i_nlink >= EXT3_LINK_MAX)
		return -EMLINK;
	// Raced with its unlink: a new name would corrupt the orphan chain.
	if (!ino->i_nlink)
		return -ENOENT;
	int retries = 0;
	for (;;) {
		journal_handle* handle = name_op_start(dir, EXT3_LINK_CREDITS);
		if (IS_ERR(handle))
			return PTR_ERR(handle);
		ino->i_ctime = current_fs_time(ino->i_sb);
		ino->i_nlink++;
		inode_get_ref(ino);
		int err = ext3_add_entry(handle, d, ino);
		if (!err) {
			(void)ext3_inode_buffer_dirty(handle, ino);
			d_instantiate(d, ino);
		} else {
			ino->i_nlink--;
			iput(ino);
		}
		(void)ext3_journal_stop(handle);
		if (err != -ENOSPC || !ext3_alloc_retry_allowed(dir->i_sb, &retries))
			return err;
	}
}

int ext3_mkdir(inode* dir, dentry* d, int mode)
{
	if (dir->i_nlink >= EXT3_LINK_MAX)
		return -EMLINK;
	superblock* sb = dir->i_sb;
	int retries = 0;
	for (;;) {
		journal_handle* handle = name_op_start(dir, EXT3_CREATE_CREDITS);
		if (IS_ERR(handle))
			return PTR_ERR(handle);
		int err;
		inode* ino = ext3_new_inode(handle, dir, S_IFDIR | mode);
		err = PTR_ERR_OR_ZERO(ino);
		if (!IS_ERR(ino)) {
			ino->i_ops = &ext3_dir_inode_operations;
			ino->i_fops = &ext3_dir_operations;
			ext3_aops_choose(ino);
			ino->i_size = EXT3_I(ino)->i_disksize = sb->s_blocksize;
			buffer_head* dir_block = ext3_block_read(handle, ino, 0, 1, &err);
			if (dir_block)
				err = __ext3_journal_get_write_access("ext3_mkdir", handle, dir_block);
			if (!dir_block || err) {
				brelse(dir_block);
				if (!err)
					err = -EIO;
				ino->i_nlink--;
				(void)ext3_inode_buffer_dirty(handle, ino);
				iput(ino);
			} else {
				ext3_dir_entry_2* de = dirent_at(dir_block->b_addr);
				de->inode = static_cast<u32>(ino->i_ino);
				de->name_len = 1;
				de->rec_len = ext3_rec_len_to_disk(ext3_dir_rec_len(1));
				memcpy(de->name, ".\0\0", 4);
				ext3_set_de_type(sb, de, S_IFDIR);
				de = ext3_next_entry(de);
				de->inode = static_cast<u32>(dir->i_ino);
				de->rec_len = ext3_rec_len_to_disk(sb->s_blocksize - ext3_dir_rec_len(1));
				de->name_len = 2;
				memcpy(de->name, "..\0\0", 4);
				ext3_set_de_type(sb, de, S_IFDIR);
				ino->i_nlink = 2;
				(void)__ext3_journal_dirty_metadata("ext3_mkdir", handle, dir_block);
				brelse(dir_block);
				(void)ext3_inode_buffer_dirty(handle, ino);
				err = ext3_add_entry(handle, d, ino);
				if (err) {
					ino->i_nlink = 0;
					(void)ext3_inode_buffer_dirty(handle, ino);
					iput(ino);
				} else {
					dir->i_nlink++;
					ext3_update_dx_flag(dir);
					(void)ext3_inode_buffer_dirty(handle, dir);
					d_instantiate(d, ino);
				}
			}
		}
		(void)ext3_journal_stop(handle);
		if (err != -ENOSPC || !ext3_alloc_retry_allowed(sb, &retries))
			return err;
	}
}

// Removes the entry that names d's inode in dir, in a transaction of its own:
// -ENOENT without an entry, -EIO when the entry names another inode (the
// dentry is stale against the disk), else what remove(handle, de, bh, ino)
// returns.
template <typename Remove> int remove_own_entry(inode* dir, dentry* d, Remove remove)
{
	journal_handle* handle = name_op_start(dir, EXT3_UNLINK_CREDITS);
	if (IS_ERR(handle))
		return PTR_ERR(handle);
	int retval = -ENOENT;
	ext3_dir_entry_2* de;
	buffer_head* bh = ext3_find_entry(dir, &d->d_name, &de);
	inode* ino = d->d_inode;
	if (bh) {
		retval = -EIO;
		if (de->inode == ino->i_ino)
			retval = remove(handle, de, bh, ino);
	}
	(void)ext3_journal_stop(handle);
	brelse(bh);
	return retval;
}

int ext3_unlink(inode* dir, dentry* d)
{
	return remove_own_entry(dir, d, [dir](journal_handle* handle, ext3_dir_entry_2* de, buffer_head* bh, inode* ino) {
		if (!ino->i_nlink) {
			ext3_fs_warning(ino->i_sb, "ext3_unlink", "Deleting nonexistent file (%lu), %d", ino->i_ino,
				ino->i_nlink);
			ino->i_nlink = 1;
		}
		int err = ext3_delete_entry(handle, dir, de, bh);
		if (err)
			return err;
		dir->i_ctime = dir->i_mtime = current_fs_time(dir->i_sb);
		ext3_update_dx_flag(dir);
		(void)ext3_inode_buffer_dirty(handle, dir);
		ino->i_nlink--;
		// Freed at its last close, or at the next mount.
		if (!ino->i_nlink)
			(void)ext3_orphan_add(handle, ino);
		ino->i_ctime = dir->i_ctime;
		(void)ext3_inode_buffer_dirty(handle, ino);
		return 0;
	});
}

int ext3_rmdir(inode* dir, dentry* d)
{
	return remove_own_entry(dir, d, [dir](journal_handle* handle, ext3_dir_entry_2* de, buffer_head* bh, inode* ino) {
		if (!empty_dir(ino))
			return -ENOTEMPTY;
		int err = ext3_delete_entry(handle, dir, de, bh);
		if (err)
			return err;
		if (ino->i_nlink != 2)
			ext3_fs_warning(ino->i_sb, "ext3_rmdir", "empty directory has nlink!=2 (%d)", ino->i_nlink);
		ext3_dir_version_bump(ino);
		ino->i_nlink = 0;
		// Its blocks go at the last reference, or at the next mount.
		ino->i_size = 0;
		(void)ext3_orphan_add(handle, ino);
		ino->i_ctime = dir->i_ctime = dir->i_mtime = current_fs_time(dir->i_sb);
		(void)ext3_inode_buffer_dirty(handle, ino);
		dir->i_nlink--;
		ext3_update_dx_flag(dir);
		(void)ext3_inode_buffer_dirty(handle, dir);
		return 0;
	});
}

ext3_dir_entry_2* parent_entry(buffer_head* dir_bh) { return ext3_next_entry(dirent_at(dir_bh->b_addr)); }

int ext3_rename(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry)
{
	journal_handle* handle = ext3_journal_start(old_dir, EXT3_RENAME_CREDITS);
	if (IS_ERR(handle))
		return PTR_ERR(handle);
	if (inode_needs_sync(old_dir) || inode_needs_sync(new_dir))
		ext3_handle_sync(handle);
	buffer_head* dir_bh = nullptr;
	buffer_head* new_bh = nullptr;
	ext3_dir_entry_2* old_de;
	ext3_dir_entry_2* new_de = nullptr;
	buffer_head* old_bh = ext3_find_entry(old_dir, &old_dentry->d_name, &old_de);
	inode* old_inode = old_dentry->d_inode;
	inode* new_inode = new_dentry->d_inode;
	int retval = -ENOENT;
	if (!old_bh || old_de->inode != old_inode->i_ino)
		goto end_rename;
	new_bh = ext3_find_entry(new_dir, &new_dentry->d_name, &new_de);
	if (new_bh && !new_inode) {
		brelse(new_bh);
		new_bh = nullptr;
	}
	if (S_ISDIR(old_inode->i_mode)) {
		if (new_inode) {
			retval = -ENOTEMPTY;
			if (!empty_dir(new_inode))
				goto end_rename;
		}
		retval = -EIO;
		dir_bh = ext3_block_read(handle, old_inode, 0, 0, &retval);
		if (!dir_bh) {
			if (!retval)
				retval = -EIO;
			goto end_rename;
		}
		retval = -EIO;
		if (!ext3_dirent_check("ext3_rename", old_inode, dirent_at(dir_bh->b_addr), dir_bh, 0) ||
		    parent_entry(dir_bh)->inode != old_dir->i_ino)
			goto end_rename;
		retval = -EMLINK;
		if (!new_inode && new_dir != old_dir && new_dir->i_nlink >= EXT3_LINK_MAX)
			goto end_rename;
	}
	if (!new_bh) {
		retval = ext3_add_entry(handle, new_dentry, old_inode);
		if (retval)
			goto end_rename;
	} else {
		(void)__ext3_journal_get_write_access("ext3_rename", handle, new_bh);
		new_de->inode = static_cast<u32>(old_inode->i_ino);
		if (ext3_has_incompat(new_dir->i_sb, EXT3_FEATURE_INCOMPAT_FILETYPE))
			new_de->file_type = old_de->file_type;
		ext3_dir_version_bump(new_dir);
		new_dir->i_ctime = new_dir->i_mtime = current_fs_time(new_dir->i_sb);
		(void)ext3_inode_buffer_dirty(handle, new_dir);
		(void)__ext3_journal_dirty_metadata("ext3_rename", handle, new_bh);
		brelse(new_bh);
		new_bh = nullptr;
	}
	old_inode->i_ctime = current_fs_time(old_inode->i_sb);
	(void)ext3_inode_buffer_dirty(handle, old_inode);
	// A split of the old directory may have moved the old record.
	retval = 0;
	if (old_de->inode != old_inode->i_ino || old_de->name_len != old_dentry->d_name.len ||
	    memcmp(old_de->name, old_dentry->d_name.name, old_de->name_len) != 0 ||
	    (retval = ext3_delete_entry(handle, old_dir, old_de, old_bh)) == -ENOENT) {
		ext3_dir_entry_2* old_de2;
		buffer_head* old_bh2 = ext3_find_entry(old_dir, &old_dentry->d_name, &old_de2);
		if (old_bh2) {
			retval = ext3_delete_entry(handle, old_dir, old_de2, old_bh2);
			brelse(old_bh2);
		}
	}
	if (retval)
		ext3_fs_warning(old_dir->i_sb, "ext3_rename", "Deleting old file (%lu), %d, error=%d", old_dir->i_ino,
			old_dir->i_nlink, retval);
	if (new_inode) {
		new_inode->i_nlink--;
		new_inode->i_ctime = current_fs_time(new_inode->i_sb);
	}
	old_dir->i_ctime = old_dir->i_mtime = current_fs_time(old_dir->i_sb);
	ext3_update_dx_flag(old_dir);
	if (dir_bh) {
		(void)__ext3_journal_get_write_access("ext3_rename", handle, dir_bh);
		parent_entry(dir_bh)->inode = static_cast<u32>(new_dir->i_ino);
		(void)__ext3_journal_dirty_metadata("ext3_rename", handle, dir_bh);
		old_dir->i_nlink--;
		if (new_inode) {
			new_inode->i_nlink--;
		} else {
			new_dir->i_nlink++;
			ext3_update_dx_flag(new_dir);
			(void)ext3_inode_buffer_dirty(handle, new_dir);
		}
	}
	(void)ext3_inode_buffer_dirty(handle, old_dir);
	if (new_inode) {
		(void)ext3_inode_buffer_dirty(handle, new_inode);
		if (!new_inode->i_nlink)
			(void)ext3_orphan_add(handle, new_inode);
	}
	retval = 0;
end_rename:
	brelse(dir_bh);
	brelse(old_bh);
	brelse(new_bh);
	(void)ext3_journal_stop(handle);
	return retval;
}

} // namespace

const inode_operations ext3_dir_inode_operations = {
	.create = ext3_create,
	.lookup = ext3_lookup,
	.link = ext3_link,
	.unlink = ext3_unlink,
	.symlink = ext3_symlink,
	.mkdir = ext3_mkdir,
	.rmdir = ext3_rmdir,
	.mknod = ext3_mknod,
	.rename = ext3_rename,
	.setattr = ext3_setattr,
};
