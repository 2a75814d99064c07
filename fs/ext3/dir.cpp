// ext3 directory records and listings: the record check, file types, and
// readdir in byte order (linear directories) or hash order (indexed ones
// and one-block directories), the latter through a per-open cache of
// names sorted by hash.
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/printk.h>
#include <zuvex/rbtree.h>
#include <zuvex/slab.h>
#include <zuvex/stat.h>
#include <zuvex/string.h>
#include "ext3.h"

namespace {

// Readdir types of the on-disk file types 0-7.
constexpr u8 readdir_types[EXT3_FT_MAX] = {0, 8, 4, 2, 6, 1, 12, 10};

// One cached name, a node of the tree ordered by (hash, minor_hash). Names with equal pairs share
// one node: the first is linked into the tree, the others hang off its next pointer with their own
// rb_hash unused. The single byte of name is room for the terminating NUL once name_len more bytes
// are allocated.
struct ext3_dir_cached_name {
	rbtree_node rb_hash;
	ext3_dir_cached_name* next;
	u32 hash, minor_hash;
	u32 inode;
	u8 name_len, file_type;
	char name[1];
};

// Lives in the file's private_data from the first hash-order read until ext3_dir_state_free.
// curr_node and extra_fname point into root's tree and must not be used once it is freed;
// curr_hash and curr_minor_hash outlast the tree and tell a refill where to begin.
struct ext3_dir_readdir_state {
	rb_root root;
	rbtree_node* curr_node;
	ext3_dir_cached_name* extra_fname;
	loff_t last_pos;
	u32 curr_hash, curr_minor_hash, next_hash;
};

constexpr loff_t EXT3_HTREE_EOF_POS = EXT3_HTREE_EOF;

// A position drops the hash's lowest bit, which the index uses as its collision mark and which is
// no part of a name's hash. Hash 0x1234 becomes position 0x91a, and pos2maj_hash turns that back
// into 0x1234.
loff_t hash2pos(u32 major) { return major >> 1; }
u32 pos2maj_hash(loff_t pos) { return static_cast<u32>(pos << 1); }

// Takes the tree apart without recursion or rebalancing: it goes down to a leaf, cuts it from its
// parent, frees it with its chain and goes on from the parent. The cut keeps the walk from
// entering the freed child again.
void ext3_dir_tree_free(ext3_dir_readdir_state* info)
{
	// Post-order: children before their parent.
	rbtree_node* n = info->root.rb_node;
	while (n) {
		if (n->rb_left) {
			n = n->rb_left;
			continue;
		}
		if (n->rb_right) {
			n = n->rb_right;
			continue;
		}
		rbtree_node* parent = rb_parent(n);
		if (parent) {
			if (parent->rb_left == n)
				parent->rb_left = nullptr;
			else
				parent->rb_right = nullptr;
		}
		auto* fname = container_of(n, &ext3_dir_cached_name::rb_hash);
		while (fname) {
			ext3_dir_cached_name* next = fname->next;
			kfree(fname);
			fname = next;
		}
		n = parent;
	}
	info->root.rb_node = nullptr;
}

// Copies the record, so the block's buffer may be released afterwards. The record must have passed
// ext3_dirent_check, because name_len bytes are read from it here without a further test.
int ext3_dir_cache_store(ext3_dir_readdir_state* info, u32 hash, u32 minor_hash, const ext3_dir_entry_2* de)
{
	auto* nw = static_cast<ext3_dir_cached_name*>(kzalloc(sizeof(ext3_dir_cached_name) + de->name_len, GFP_KERNEL));
	if (!nw)
		return -ENOMEM;
	nw->hash = hash;
	nw->minor_hash = minor_hash;
	nw->inode = de->inode;
	nw->name_len = de->name_len;
	nw->file_type = de->file_type;
	memcpy(nw->name, de->name, de->name_len);
	nw->name[de->name_len] = 0;
	rbtree_node** p = &info->root.rb_node;
	rbtree_node* parent = nullptr;
	while (*p) {
		parent = *p;
		auto* f = container_of(parent, &ext3_dir_cached_name::rb_hash);
		if (hash == f->hash && minor_hash == f->minor_hash) {
			// Equal pairs are chained, newest after the first.
			nw->next = f->next;
			// With A in the tree, storing B and then C gives the chain A, C, B; the tree itself
			// does not change.
			f->next = nw;
			return 0;
		}
		if (hash < f->hash || (hash == f->hash && minor_hash < f->minor_hash))
			p = &(*p)->rb_left;
		else
			p = &(*p)->rb_right;
	}
	rb_link_node(&nw->rb_hash, parent, p);
	rb_insert_color(&nw->rb_hash, &info->root);
	return 0;
}

// Caches the names of one block from the start pair on.
int htree_dirblock_to_tree(file* f, inode* dir, u32 block, dx_hash_info* hinfo, u32 start_hash,
	u32 start_minor_hash)
{
	superblock* sb = dir->i_sb;
	auto* info = static_cast<ext3_dir_readdir_state*>(f->private_data);
	int err;
	bh_ref bh = bh_ref::adopt(ext3_block_read(nullptr, dir, block, 0, &err));
	// A null buffer with err still 0 is a hole, which a directory must not have: it is reported
	// here and becomes -EIO. A read error is passed on as it came.
	if (!bh) {
		if (!err)
			ext3_fs_error(sb, "htree_dirblock_to_tree", "directory #%lu contains a hole at offset %lld",
				dir->i_ino, static_cast<long long>(block) << sb->s_blocksize_bits);
		return err ? err : -EIO;
	}
	auto* de = reinterpret_cast<ext3_dir_entry_2*>(bh->b_addr);
	// Records are visited only below this bound, so the fixed header of each lies inside the block
	// before ext3_dirent_check reads its rec_len.
	char* top = bh->b_addr + sb->s_blocksize - ext3_dir_rec_len(0);
	int count = 0;
	for (; reinterpret_cast<char*>(de) < top; de = ext3_next_entry(de)) {
		const unsigned long off = (static_cast<unsigned long>(block) << sb->s_blocksize_bits) +
			static_cast<unsigned long>(reinterpret_cast<char*>(de) - bh->b_addr);
		// A bad record: the rest of the block is skipped.  The file
		// position is a hash here, never a byte offset: moving it to
		// the next block's offset would read as a seek to a low hash
		// and restart the listing for ever.
		if (!ext3_dirent_check("htree_dirblock_to_tree", dir, de, bh.get(), off))
			break;
		(void)ext3_name_hash(de->name, de->name_len, hinfo);
		// With a start pair of (0x20, 5), a name at (0x20, 4) is passed over and one at (0x20, 5)
		// is cached. The start itself is included because its names are still to be delivered.
		if (hinfo->hash < start_hash || (hinfo->hash == start_hash && hinfo->minor_hash < start_minor_hash))
			continue;
		// A live record without a name is damage: listed, it would read
		// as the directory itself.
		if (de->inode == 0 || de->name_len == 0)
			continue;
		if (int e = ext3_dir_cache_store(info, hinfo->hash, hinfo->minor_hash, de))
			return e;
		count++;
	}
	// A count of 0 is no error and not the end of the directory: the block may hold nothing but
	// deleted records or names below the start pair.
	return count;
}

// Fills the cache from the start pair: names cached, or a negative errno.
int ext3_dir_cache_fill(file* f, u32 start_hash, u32 start_minor_hash, u32* next_hash)
{
	inode* dir = f->f_path.dentry->d_inode;
	ext3_mount_info* sbi = EXT3_SB(dir->i_sb);
	dx_hash_info hinfo{};
	// ext3_readdir sends a directory without an index this way when it is one block long, so block
	// 0 covers all of it, and ~0u says that no hash range follows.
	if (!is_dx(dir)) {
		hinfo.hash_version = sbi->s_def_hash_version;
		// s_hash_unsigned moves a version on to its unsigned-character variant, for example 1 + 3
		// = 4. A version above DX_HASH_TEA is left alone.
		if (hinfo.hash_version <= DX_HASH_TEA)
			hinfo.hash_version += sbi->s_hash_unsigned;
		hinfo.seed = sbi->s_hash_seed;
		const int count = htree_dirblock_to_tree(f, dir, 0, &hinfo, start_hash, start_minor_hash);
		*next_hash = ~0u;
		return count;
	}
	// The probe is made without a name, to find the leaf that covers this hash. hash_version and
	// seed are left for dx_probe to supply.
	hinfo.hash = start_hash;
	hinfo.minor_hash = 0;
	dx_frame frames[EXT3_HTREE_LEVEL];
	int err;
	dx_frame* frame = dx_probe(nullptr, dir, &hinfo, frames, &err);
	if (!frame)
		return err;
	auto* info = static_cast<ext3_dir_readdir_state*>(f->private_data);
	int count = 0;
	// "." and ".." sit below every real name's hash.  Their records are
	// checked first: a damaged length of "." would put ".." outside the
	// block.
	{
		buffer_head* root = frames[0].bh;
		auto* dot = reinterpret_cast<ext3_dir_entry_2*>(root->b_addr);
		const bool dot_sound = ext3_dirent_check("ext3_dir_cache_fill", dir, dot, root, 0);
		// In an indexed directory "." is given the pair (0, 0) and ".." the pair (2, 0), which are
		// positions 0 and 1. A start of (0, 0) therefore caches both, and a start of (2, 0) just
		// "..".
		if (dot_sound && !start_hash && !start_minor_hash && dot->inode) {
			if ((err = ext3_dir_cache_store(info, 0, 0, dot)) != 0)
				goto out;
			count++;
		}
		if (dot_sound && (start_hash < 2 || (start_hash == 2 && start_minor_hash == 0))) {
			auto* dotdot = ext3_next_entry(dot);
			const unsigned long off = static_cast<unsigned long>(reinterpret_cast<char*>(dotdot) - root->b_addr);
			// The header of ".." must lie inside the block before its rec_len may be read. A "."
			// record that fills the whole block passes its own check, yet puts off at s_blocksize.
			if (off + ext3_dir_rec_len(0) <= dir->i_sb->s_blocksize &&
			    ext3_dirent_check("ext3_dir_cache_fill", dir, dotdot, root, off) && dotdot->inode) {
				if ((err = ext3_dir_cache_store(info, 2, 0, dotdot)) != 0)
					goto out;
				count++;
			}
		}
	}
	for (;;) {
		const u32 block = frame->at->block & DX_BLOCK_MASK;
		const int ret = htree_dirblock_to_tree(f, dir, block, &hinfo, start_hash, start_minor_hash);
		if (ret < 0) {
			err = ret;
			goto out;
		}
		count += ret;
		// An odd hashval means that the last leaf's hash runs on into the next one: after 0x1001
		// the walk goes on, so one fill holds the whole run, while after 0x1000 it stops and the
		// next fill starts there. With nothing cached yet it goes on in either case, so that a
		// count of 0 means no later leaf has a name to give.
		u32 hashval = ~0u;
		const int next = ext3_dx_next_leaf(dir, 0, frame, frames, &hashval);
		*next_hash = hashval;
		if (next < 0) {
			err = next;
			goto out;
		}
		// Stop unless the next leaf continues a collision chain.
		if (next == 0 || (count && !(hashval & 1)))
			break;
	}
	ext3_dx_release(frames);
	return count;
out:
	ext3_dx_release(frames);
	return err;
}

// Delivers a node's whole chain at one position. Returns 1 when filldir refuses a name, 0 when the
// chain is done.
int call_filldir(file* f, void* dirent, filldir_t filldir, ext3_dir_cached_name* fname)
{
	auto* info = static_cast<ext3_dir_readdir_state*>(f->private_data);
	inode* dir = f->f_path.dentry->d_inode;
	if (!fname) {
		printk("call_filldir: called with null fname?!?\n");
		return 0;
	}
	const loff_t curr_pos = hash2pos(fname->hash);
	while (fname) {
		if (filldir(dirent, fname->name, fname->name_len, curr_pos, fname->inode,
			    ext3_dirent_type(dir->i_sb, fname->file_type))) {
			f->f_pos = curr_pos;
			// The position cannot tell chained names apart, so the refused one is remembered; the
			// next ext3_dx_readdir begins with it and does not repeat those before it.
			info->extra_fname = fname;
			return 1;
		}
		fname = fname->next;
	}
	return 0;
}

// Here f_pos is a hash position. It is not moved name by name, but set when filldir refuses a name
// or when the listing ends.
int ext3_dx_readdir(file* f, void* dirent, filldir_t filldir)
{
	inode* dir = f->f_path.dentry->d_inode;
	auto* info = static_cast<ext3_dir_readdir_state*>(f->private_data);
	if (!info) {
		info = kzalloc_obj<ext3_dir_readdir_state>(GFP_KERNEL);
		if (!info)
			return -ENOMEM;
		info->curr_hash = pos2maj_hash(f->f_pos);
		info->last_pos = f->f_pos;
		f->private_data = info;
	}
	if (f->f_pos == EXT3_HTREE_EOF_POS)
		return 0;
	if (info->last_pos != f->f_pos) {
		// A seek: restart from the position's hash.
		ext3_dir_tree_free(info);
		info->curr_node = nullptr;
		info->extra_fname = nullptr;
		info->curr_hash = pos2maj_hash(f->f_pos);
		info->curr_minor_hash = 0;
	}
	bool refill = false;
	// The rest of a chain goes first. curr_node still stands on that chain's node, so the jump to
	// next_node steps past it instead of delivering the chain from its head again.
	if (info->extra_fname) {
		if (call_filldir(f, dirent, filldir, info->extra_fname))
			goto finished;
		info->extra_fname = nullptr;
		goto next_node;
	}
	if (!info->curr_node)
		info->curr_node = rb_first(&info->root);
	for (;;) {
		// A changed i_dir_version makes the cached names stale. The refill starts from the current
		// pair, which belongs to the next node to deliver, so the listing goes on from the same
		// place.
		if (!info->curr_node || refill || f->f_version != EXT3_I(dir)->i_dir_version) {
			refill = false;
			info->curr_node = nullptr;
			ext3_dir_tree_free(info);
			f->f_version = EXT3_I(dir)->i_dir_version;
			const int ret = ext3_dir_cache_fill(f, info->curr_hash, info->curr_minor_hash, &info->next_hash);
			if (ret < 0)
				return ret;
			// Nothing is left from the start pair on. The end position makes later calls return 0
			// at once until a seek.
			if (ret == 0) {
				f->f_pos = EXT3_HTREE_EOF_POS;
				break;
			}
			info->curr_node = rb_first(&info->root);
		}
		{
			auto* fname = container_of(info->curr_node, &ext3_dir_cached_name::rb_hash);
			info->curr_hash = fname->hash;
			info->curr_minor_hash = fname->minor_hash;
			if (call_filldir(f, dirent, filldir, fname))
				break;
		}
	next_node:
		info->curr_node = rb_next(info->curr_node);
		if (info->curr_node) {
			auto* fname = container_of(info->curr_node, &ext3_dir_cached_name::rb_hash);
			info->curr_hash = fname->hash;
			info->curr_minor_hash = fname->minor_hash;
		} else {
			if (info->next_hash == ~0u) {
				f->f_pos = EXT3_HTREE_EOF_POS;
				break;
			}
			// Every refill must start above what was delivered, or an
			// index whose hashes fall back would list the same leaves
			// for ever.
			if (info->next_hash <= info->curr_hash) {
				ext3_fs_error(dir->i_sb, "ext3_dx_readdir",
					"hash-tree index of directory #%lu goes back from hash %#x to %#x", dir->i_ino,
					info->curr_hash, info->next_hash);
				f->f_pos = EXT3_HTREE_EOF_POS;
				break;
			}
			info->curr_hash = info->next_hash;
			info->curr_minor_hash = 0;
			refill = true;
		}
	}
finished:
	// Records where this call left the position; a different f_pos on the next call is how a seek
	// is noticed.
	info->last_pos = f->f_pos;
	return 0;
}

// Here f_pos is the byte offset of a record. Blocks are read in turn until one of them has
// delivered at least one name or i_size is reached.
int ext3_linear_readdir(file* f, void* dirent, filldir_t filldir)
{
	inode* dir = f->f_path.dentry->d_inode;
	superblock* sb = dir->i_sb;
	unsigned offset = static_cast<unsigned>(f->f_pos & (sb->s_blocksize - 1));
	bool hole_reported = false;
	int stored = 0;
	while (!stored && f->f_pos < dir->i_size) {
		const u32 blk = static_cast<u32>(f->f_pos >> sb->s_blocksize_bits);
		int err;
		bh_ref bh = bh_ref::adopt(ext3_block_read(nullptr, dir, blk, 0, &err));
		if (!bh) {
			if (!hole_reported) {
				ext3_fs_error(sb, "ext3_readdir", "directory #%lu contains a hole at offset %lld", dir->i_ino,
					static_cast<long long>(f->f_pos));
				hole_reported = true;
			}
			// i_blocks counts units of 512 bytes. Stopping beyond the space they add up to keeps a
			// large i_size over holes from being walked block by block.
			if (f->f_pos > static_cast<loff_t>(dir->i_blocks) << 9)
				break;
			// Moves to the next block's start: with 4096-byte blocks, position 5000 has offset
			// 904, and adding 3192 gives 8192.
			f->f_pos += sb->s_blocksize - offset;
			offset = 0;
			continue;
		}
	revalidate:
		if (f->f_version != EXT3_I(dir)->i_dir_version) {
			// The directory changed: find a record boundary again.
			unsigned i = 0;
			// Walks from the block's start to the first boundary at or after the old offset: with
			// records of 12, 12 and 24 bytes, an old offset of 40 becomes 48. The length test
			// inside ends the walk at a rec_len of 0, which would never advance.
			while (i < sb->s_blocksize && i < offset) {
				auto* de = reinterpret_cast<ext3_dir_entry_2*>(bh->b_addr + i);
				if (ext3_rec_len_from_disk(de->rec_len) < ext3_dir_rec_len(1))
					break;
				i += ext3_rec_len_from_disk(de->rec_len);
			}
			offset = i;
			f->f_pos = (f->f_pos & ~static_cast<loff_t>(sb->s_blocksize - 1)) | offset;
			f->f_version = EXT3_I(dir)->i_dir_version;
		}
		while (f->f_pos < dir->i_size && offset < sb->s_blocksize) {
			auto* de = reinterpret_cast<ext3_dir_entry_2*>(bh->b_addr + offset);
			if (!ext3_dirent_check("ext3_readdir", dir, de, bh.get(),
				    static_cast<unsigned long>((static_cast<loff_t>(blk) << sb->s_blocksize_bits) + offset))) {
				// The next call starts with the following block.
				f->f_pos = (f->f_pos | (sb->s_blocksize - 1)) + 1;
				return stored;
			}
			// offset moves on before filldir runs, f_pos after it. When filldir refuses, f_pos
			// still names the undelivered record, and the next call resumes there.
			offset += ext3_rec_len_from_disk(de->rec_len);
			if (de->inode && de->name_len) {
				const u64 version = f->f_version;
				if (filldir(dirent, de->name, de->name_len, f->f_pos, de->inode,
					    ext3_dirent_type(sb, de->file_type)))
					return 0;
				stored++;
				if (version != f->f_version)
					goto revalidate;
			}
			f->f_pos += ext3_rec_len_from_disk(de->rec_len);
		}
		offset = 0;
	}
	return 0;
}

// Chooses the order of the listing. One-block directories go by hash as well, so their positions
// are already hashes if they later gain an index.
int ext3_readdir(file* f, void* dirent, filldir_t filldir)
{
	inode* dir = f->f_path.dentry->d_inode;
	superblock* sb = dir->i_sb;
	if (ext3_has_compat(sb, EXT3_FEATURE_COMPAT_DIR_INDEX) &&
	    (is_dx(dir) || (dir->i_size >> sb->s_blocksize_bits) == 1)) {
		const int err = ext3_dx_readdir(f, dirent, filldir);
		if (err != ERR_BAD_DX_DIR)
			return err;
		// A bad index: read the directory as the linear one it also is.
		EXT3_I(dir)->i_flags &= ~EXT3_INDEX_FL;
	}
	return ext3_linear_readdir(f, dirent, filldir);
}

int ext3_dir_release(inode*, file* f)
{
	ext3_dir_state_free(f);
	return 0;
}

} // namespace

u8 ext3_file_type_of(unsigned mode)
{
	switch (mode & S_IFMT) {
	case S_IFREG:
		return EXT3_FT_REG_FILE;
	case S_IFDIR:
		return EXT3_FT_DIR;
	case S_IFCHR:
		return EXT3_FT_CHRDEV;
	case S_IFBLK:
		return EXT3_FT_BLKDEV;
	case S_IFIFO:
		return EXT3_FT_FIFO;
	case S_IFSOCK:
		return EXT3_FT_SOCK;
	case S_IFLNK:
		return EXT3_FT_SYMLINK;
	default:
		return EXT3_FT_UNKNOWN;
	}
}

unsigned ext3_dirent_type(superblock* sb, u8 file_type)
{
	// The bound also guards the table, since file_type comes from disk unchecked. 0 stands for an
	// unknown type.
	if (!ext3_has_incompat(sb, EXT3_FEATURE_INCOMPAT_FILETYPE) || file_type >= EXT3_FT_MAX)
		return 0;
	return readdir_types[file_type];
}

// The slow half of ext3_dirent_check, making the same tests to find which one failed first. It
// must accept and refuse the same records as the inline part. An inode number of 0 passes, as
// deleted records carry it.
int ext3_dirent_bad(const char* function, inode* dir, const ext3_dir_entry_2* de, const buffer_head* bh,
	unsigned long offset)
{
	const unsigned rlen = ext3_rec_len_from_disk(de->rec_len);
	const char* error_msg = nullptr;
	if (rlen < ext3_dir_rec_len(1))
		error_msg = "rec_len is smaller than minimal";
	else if (rlen % 4 != 0)
		error_msg = "rec_len % 4 != 0";
	else if (rlen < ext3_dir_rec_len(de->name_len))
		error_msg = "rec_len is too small for name_len";
	else if (reinterpret_cast<const char*>(de) - bh->b_addr + rlen > dir->i_sb->s_blocksize)
		error_msg = "directory entry across blocks";
	else if (de->inode > EXT3_SB(dir->i_sb)->s_es->s_inodes_count)
		error_msg = "inode out of bounds";
	if (error_msg)
		ext3_fs_error(dir->i_sb, function,
			"bad entry in directory #%lu: %s - offset=%lu, inode=%lu, rec_len=%d, name_len=%d", dir->i_ino,
			error_msg, offset, static_cast<unsigned long>(de->inode), rlen, de->name_len);
	return error_msg == nullptr;
}

void ext3_dir_state_free(file* f)
{
	auto* info = static_cast<ext3_dir_readdir_state*>(f->private_data);
	if (!info)
		return;
	ext3_dir_tree_free(info);
	kfree(info);
	// Without this, a later hash-order read or a second call here would use the freed state.
	f->private_data = nullptr;
}

const file_ops ext3_dir_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.readdir = ext3_readdir,
	.ioctl = ext3_ioctl,
	.release = ext3_dir_release,
	.fsync = ext3_file_sync,
};
