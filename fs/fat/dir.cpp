// FAT directories: walking entries, long-name runs, the names users see,
// listing and the listing ioctls, searches, and adding and removing runs
// of entries.
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/timekeeping.h>
#include <zuvex/uaccess.h>
#include "fat.h"

// Allocations made under the volume lock (lock_super: searches, listings,
// insertions and the name set they keep): reclaim must not write FAT
// back from inside them, which could want that lock again.
constexpr gfp_t FAT_DIR_GFP = GFP_STD_NOFS;

namespace {

constexpr unsigned DT_DIR_TYPE = 4, DT_REG_TYPE = 8;
constexpr int UNI_BUF_UNITS = 261;
constexpr int NAME_BUF_SIZE = 4096;
constexpr int IO_NAME_SIZE = NAME_BUF_SIZE - UNI_BUF_UNITS * 2;   // 3574 bytes
constexpr int SHORT_NAME_SIZE = 73;
constexpr int FAT_IOC_BATCH = 8;

inline bool is_free_name(const u8* n) { return is_free_name_byte(n[0]); }

loff_t fat_make_i_pos(superblock* sb, buffer_head* bh, msdos_dir_entry* de)
{
	return (static_cast<loff_t>(bh->b_blocknr) << MSDOS_SB(sb)->dir_per_block_bits) |
		(de - reinterpret_cast<msdos_dir_entry*>(bh->b_addr));
}

// Reads ahead a directory cluster when the walk enters its first block.
void fat_dir_readahead(inode* dir, u32 iblock, u32 phys)
{
	superblock* sb = dir->i_sb;
	fat_sb_info* s = MSDOS_SB(sb);
	if ((iblock & (s->sec_per_clus - 1)) || s->sec_per_clus == 1)
		return;
	if (!is_fat32(s) && dir->i_ino == MSDOS_ROOT_INO)
		return;
	buffer_head* bh = sb_find_get_block(sb, phys);
	if (!bh || !buffer_uptodate(bh)) {
		for (unsigned sec = 0; sec < s->sec_per_clus; sec++)
			sb_breadahead(sb, phys + sec);
	}
	brelse(bh);
}

int fat__get_entry(inode* dir, loff_t* pos, buffer_head** bh, msdos_dir_entry** de)
{
	superblock* sb = dir->i_sb;
	// The block left is let go after the next is found: with blocks
	// smaller than a page the next one is usually on its page.
	bh_ref prev = bh_ref::adopt(*bh);
	*bh = nullptr;
	for (;;) {
		u32 iblock = static_cast<u32>(*pos >> sb->s_blocksize_bits);
		u32 phys;
		unsigned long mapped_blocks;
		int err = fat_bmap(dir, iblock, &phys, &mapped_blocks, 0);
		if (err || !phys)
			return -1;
		fat_dir_readahead(dir, iblock, phys);
		if (prev) {
			bh_ref next = bh_ref::adopt(find_get_block_beside(prev.get(), phys));
			if (next && buffer_uptodate(next.get()))
				*bh = next.release();
			prev.reset();
		}
		if (!*bh)
			*bh = sb_bread(sb, phys);
		if (!*bh) {
			// Only this block's entries are lost.
			printk("<3>FAT: Directory bread(block %llu) failed\n", static_cast<unsigned long long>(phys));
			MSDOS_I(dir)->i_read_errors++;
			*pos = static_cast<loff_t>(iblock + 1) << sb->s_blocksize_bits;
			continue;
		}
		int offset = static_cast<int>(*pos & (sb->s_blocksize - 1));
		*pos += sizeof(msdos_dir_entry);
		*de = reinterpret_cast<msdos_dir_entry*>((*bh)->b_addr + offset);
		return 0;
	}
}

} // namespace

// The entry at *pos, advancing it; steps inside the held block while it can.
static inline int fat_get_entry(inode* dir, loff_t* pos, buffer_head** bh, msdos_dir_entry** de)
{
	if (*bh && *de &&
	    (*de - reinterpret_cast<msdos_dir_entry*>((*bh)->b_addr)) < MSDOS_SB(dir->i_sb)->dir_per_block - 1) {
		*pos += sizeof(msdos_dir_entry);
		(*de)++;
		return 0;
	}
	return fat__get_entry(dir, pos, bh, de);
}

static int fat_get_short_entry(inode* dir, loff_t* pos, buffer_head** bh, msdos_dir_entry** de)
{
	while (fat_get_entry(dir, pos, bh, de) >= 0) {
		if (!is_free_name((*de)->name) && !((*de)->attr & ATTR_VOLUME))
			return 0;
	}
	return -ENOENT;
}

namespace {

// Unicode units to the I/O character set; stops short of the end of the
// output area.
int fat_uni_to_x8(fat_sb_info* s, const wchar16* uni, u8* buf, int size)
{
	const wchar16* ip = uni;
	u8* op = buf;
	nls_table* nls = s->nls_io;
	if (s->options.utf8) {
		while (*ip && (op - buf) < size - 7) {
			wchar16 one[2] = { *ip, 0 };
			op += utf8_wcstombs(op, one, 3);
			ip++;
		}
	} else {
		while (*ip && (op - buf) < size - 7) {
			int charlen = nls ? nls->uni2char(*ip, op, size - static_cast<int>(op - buf)) : -EINVAL;
			if (charlen > 0) {
				op += charlen;
			} else if (s->options.unicode_xlate) {
				static constexpr char hex[] = "0123456789abcdef";
				*op++ = ':';
				*op++ = static_cast<u8>(hex[(*ip >> 12) & 0xF]);
				*op++ = static_cast<u8>(hex[(*ip >> 8) & 0xF]);
				*op++ = static_cast<u8>(hex[(*ip >> 4) & 0xF]);
				*op++ = static_cast<u8>(hex[*ip & 0xF]);
			} else {
				*op++ = '?';
			}
			ip++;
		}
	}
	if (*ip)
		printk("<4>FAT: filename was truncated while converting.");
	*op = 0;
	return static_cast<int>(op - buf);
}

// A slot's 13 units, stored little-endian as the processor keeps them:
// three copies instead of 26 assembled units (every long name of a
// directory a search passes is collected).
void fat_collect_lfn(wchar16* out, const msdos_dir_slot* ds)
{
	static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && sizeof(wchar16) == 2);
	__builtin_memcpy(out, ds->name0_4, sizeof(ds->name0_4));
	__builtin_memcpy(out + 5, ds->name5_10, sizeof(ds->name5_10));
	__builtin_memcpy(out + 11, ds->name11_12, sizeof(ds->name11_12));
}

enum { PARSE_INVALID = 1, PARSE_NOT_LONGNAME, PARSE_EOF };

// A long-name run starting at *de; on success *de is its short entry and
// *nr_slots the run's slot count (0 when the checksum did not match).  With
// checksum given, the run's checksum is stored there and left for the
// caller to check against the short entry (a search needs it only for a
// name that matches).
int fat_parse_long(inode* dir, loff_t* pos, buffer_head** bh, msdos_dir_entry** de, wchar16* unicode,
	unsigned char* nr_slots, u8* checksum = nullptr)
{
	for (;;) {
		auto* ds = reinterpret_cast<msdos_dir_slot*>(*de);
		if (!(ds->id & FAT_SLOT_LAST))
			return PARSE_INVALID;
		int slots = ds->id & ~FAT_SLOT_LAST;
		if (slots > static_cast<int>(FAT_MAX_LONG_SLOTS) || !slots)
			return PARSE_INVALID;
		*nr_slots = static_cast<unsigned char>(slots);
		u8 alias_checksum = ds->alias_checksum;
		int slot = slots;
		bool restart = false;
		for (;;) {
			int offset = (slot - 1) * FAT_SLOT_UNITS;
			fat_collect_lfn(unicode + offset, ds);
			if (ds->id & FAT_SLOT_LAST)
				unicode[offset + FAT_SLOT_UNITS] = 0;
			if (fat_get_entry(dir, pos, bh, de) < 0)
				return PARSE_EOF;
			slot--;
			if (!slot)
				break;
			ds = reinterpret_cast<msdos_dir_slot*>(*de);
			if (ds->attr != ATTR_EXT)
				return PARSE_NOT_LONGNAME;
			if ((ds->id & ~FAT_SLOT_LAST) != slot || ds->alias_checksum != alias_checksum) {
				restart = true;
				break;
			}
		}
		if (restart)
			continue;
		if ((*de)->name[0] == DELETED_FLAG)
			return PARSE_INVALID;
		if ((*de)->attr == ATTR_EXT)
			continue;
		if (is_free_name((*de)->name) || ((*de)->attr & ATTR_VOLUME))
			return PARSE_INVALID;
		if (checksum)
			*checksum = alias_checksum;
		else if (fat_checksum((*de)->name) != alias_checksum)
			*nr_slots = 0;
		return 0;
	}
}

enum { NAMED_ENTRY, NAMED_SKIP, NAMED_END };

// One step of a walk by names: the next entry that names a file, with
// its long-name run (when long_names and it has one that holds) collected
// into unicode and counted in *nr_slots; NAMED_SKIP past free slots, the
// volume label and broken runs.  A broken run's entry is an ordinary one.
int fat_named_step(inode* dir, loff_t* cpos, buffer_head** bh, msdos_dir_entry** de, bool long_names,
	wchar16* unicode, unsigned char* nr_slots, u8* checksum = nullptr)
{
	*nr_slots = 0;
	if (fat_get_entry(dir, cpos, bh, de) == -1)
		return NAMED_END;
	if (!long_names || (*de)->attr != ATTR_EXT)
		return is_free_name((*de)->name) || ((*de)->attr & ATTR_VOLUME) ? NAMED_SKIP : NAMED_ENTRY;
	if ((*de)->name[0] == DELETED_FLAG)
		return NAMED_SKIP;
	int status = fat_parse_long(dir, cpos, bh, de, unicode, nr_slots, checksum);
	if (status < 0 || status == PARSE_EOF)
		return NAMED_END;
	if (status == PARSE_INVALID)
		return NAMED_SKIP;
	if (status == PARSE_NOT_LONGNAME) {
		*nr_slots = 0;
		if (is_free_name((*de)->name) || ((*de)->attr & ATTR_VOLUME))
			return NAMED_SKIP;
	}
	return NAMED_ENTRY;
}

// The short entry's name as shown: for VFAT through the disk code page
// into the I/O set, for MS-DOS the bytes (lowered unless nocase); 0 for a
// name of spaces only.
int fat_parse_short(superblock* sb, const msdos_dir_entry* de, u8* name, int dot_hidden)
{
	fat_sb_info* s = MSDOS_SB(sb);
	int isvfat = s->options.isvfat;
	int nocase = s->options.nocase;
	u16 mode = s->options.shortname;
	u8 work[MSDOS_NAME];
	memcpy(work, de->name, MSDOS_NAME);
	if (work[0] == IS_FREE_E5_STANDIN)
		work[0] = DELETED_FLAG;
	wchar16 uni[14];
	int ulen = 0, ulen_base_end = 0, nbytes = 0, base_end = 0;
	u8 raw[14];
	for (int half = 0; half < 2; half++) {
		int from = half ? 8 : 0, to = half ? 11 : 8;
		bool lower_flag = half ? (de->lcase & CASE_LOWER_EXT) : (de->lcase & CASE_LOWER_BASE);
		bool lower = (mode & VFAT_SFN_DISPLAY_LOWER) || ((mode & VFAT_SFN_DISPLAY_WINNT) && lower_flag);
		int uni_end = ulen, byte_end = nbytes;
		if (half) {
			uni[ulen] = '.';
			raw[nbytes] = '.';
			ulen++;
			nbytes++;
			uni_end = ulen_base_end;
			byte_end = base_end;
		}
		for (int i = from; i < to; i++) {
			u8 c = work[i];
			u8 shown = lower ? nls_tolower(s->nls_disk, c) : c;
			wchar16 u;
			if (s->nls_disk->char2uni(&shown, 1, &u) < 0)
				u = '?';
			uni[ulen++] = u;
			u8 b = c;
			if (!isvfat && !nocase && b >= 'A' && b <= 'Z')
				b = static_cast<u8>(b + 32);
			raw[nbytes++] = b;
			if (c != ' ') {
				uni_end = ulen;
				byte_end = nbytes;
			}
		}
		if (!half) {
			ulen = ulen_base_end = uni_end;
			nbytes = base_end = byte_end;
		} else {
			ulen = uni_end;
			nbytes = byte_end;
		}
	}
	if (!nbytes)
		return 0;
	if (!isvfat) {
		int off = 0;
		if (dot_hidden && (de->attr & ATTR_HIDDEN))
			name[off++] = '.';
		memcpy(name + off, raw, nbytes);
		name[off + nbytes] = 0;
		return off + nbytes;
	}
	uni[ulen] = 0;
	return fat_uni_to_x8(s, uni, name, SHORT_NAME_SIZE);
}

bool fat_name_match(fat_sb_info* s, const u8* a, int a_len, const u8* b, int b_len)
{
	if (a_len != b_len)
		return false;
	if (s->options.name_check == 's')
		return !memcmp(a, b, a_len);
	for (int i = 0; i < a_len; i++) {
		if (nls_tolower(s->nls_io, a[i]) != nls_tolower(s->nls_io, b[i]))
			return false;
	}
	return true;
}

// Whether a unit string's I/O-set form (as fat_uni_to_x8 writes it into
// an area of size bytes) equals name under the mount's name check,
// converting only up to the first difference: a search compares every
// entry of the directory with one name, and most differ at once.  1 for a
// match, 0 for none, -1 when the conversion would reach the area's end
// (the caller then converts in full, truncation warning included).
// next() hands out the units, 0 after the last.
template <typename Units> int fat_units_match_x8(fat_sb_info* s, Units next, int size, const u8* name, int name_len)
{
	const bool exact = s->options.name_check == 's';
	nls_table* io = s->nls_io;
	int pos = 0;
	const bool ascii_same = s->io_ascii_same;
	for (wchar16 u = next(); u; u = next()) {
		if (pos >= size - 7)
			return -1;
		if (u < 0x80 && ascii_same) {
			// The unit is its own byte: most units of most names, and
			// most are equal to the name's, so the case table is read
			// only where the bytes differ.
			if (pos >= name_len)
				return 0;
			u8 a = static_cast<u8>(u), b = name[pos];
			if (a != b && (exact || nls_tolower(io, a) != nls_tolower(io, b)))
				return 0;
			pos++;
			continue;
		}
		u8 out[8];
		int n;
		if (s->options.utf8) {
			wchar16 one[2] = { u, 0 };
			n = utf8_wcstombs(out, one, 3);
		} else {
			// At least 8 bytes of the area are left here, as many as one
			// unit can take.
			n = io ? io->uni2char(u, out, static_cast<int>(sizeof(out))) : -EINVAL;
			if (n <= 0 && s->options.unicode_xlate) {
				static constexpr char hex[] = "0123456789abcdef";
				out[0] = ':';
				out[1] = static_cast<u8>(hex[(u >> 12) & 0xF]);
				out[2] = static_cast<u8>(hex[(u >> 8) & 0xF]);
				out[3] = static_cast<u8>(hex[(u >> 4) & 0xF]);
				out[4] = static_cast<u8>(hex[u & 0xF]);
				n = 5;
			} else if (n <= 0) {
				out[0] = '?';
				n = 1;
			}
		}
		if (pos + n > name_len)
			return 0;
		for (int i = 0; i < n; i++) {
			u8 a = out[i], b = name[pos + i];
			if (exact ? a != b : nls_tolower(io, a) != nls_tolower(io, b))
				return 0;
		}
		pos += n;
	}
	return pos == name_len;
}

// Whether a short entry's shown name (fat_parse_short's VFAT form) is
// name: the units are made one at a time as the comparison asks for them.
// -1 as above, and for an entry that shows no name.
int fat_short_match(superblock* sb, const msdos_dir_entry* de, const u8* name, int name_len)
{
	fat_sb_info* s = MSDOS_SB(sb);
	const u16 mode = s->options.shortname;
	int base_len = 8, ext_len = 3;
	while (base_len && de->name[base_len - 1] == ' ')
		base_len--;
	while (ext_len && de->name[8 + ext_len - 1] == ' ')
		ext_len--;
	if (!base_len && !ext_len)
		return -1;
	auto lowered = [&](bool flag) {
		return (mode & VFAT_SFN_DISPLAY_LOWER) || ((mode & VFAT_SFN_DISPLAY_WINNT) && flag);
	};
	const bool lower_base = lowered(de->lcase & CASE_LOWER_BASE), lower_ext = lowered(de->lcase & CASE_LOWER_EXT);
	const int units = base_len + (ext_len ? 1 + ext_len : 0);
	int i = 0;
	auto next = [&]() -> wchar16 {
		if (i >= units)
			return 0;
		int at = i++;
		if (at == base_len)
			return '.';
		int idx = at < base_len ? at : 8 + (at - base_len - 1);
		u8 c = de->name[idx];
		if (!idx && c == IS_FREE_E5_STANDIN)
			c = DELETED_FLAG;
		u8 shown = (at < base_len ? lower_base : lower_ext) ? nls_tolower(s->nls_disk, c) : c;
		wchar16 u;
		if (shown < 0x80 && s->disk_ascii_same)
			u = shown;
		else if (s->nls_disk->char2uni(&shown, 1, &u) < 0)
			u = '?';
		return u;
	};
	return fat_units_match_x8(s, next, SHORT_NAME_SIZE, name, name_len);
}

// What one listed entry hands its consumer: the short name, the long one
// (length 0 when none), its offset, inode number and type.
using fat_fill_fn = int (*)(void* buf, const char* sname, int slen, const char* lname, int llen, loff_t off, u64 ino,
	unsigned type);

int fat_readdirx(inode* ino, file* filp, void* dirent, fat_fill_fn fill, bool short_only)
{
	superblock* sb = ino->i_sb;
	fat_sb_info* s = MSDOS_SB(sb);
	bool isvfat = s->options.isvfat;
	int ret = 0;
	loff_t cpos = filp->f_pos;
	bool fake_offset = false;
	lock_super(sb);
	if (ino->i_ino == MSDOS_ROOT_INO) {
		while (cpos < 2) {
			if (fill(dirent, "..", static_cast<int>(cpos) + 1, nullptr, 0, cpos, MSDOS_ROOT_INO, DT_DIR_TYPE) < 0)
				goto out;
			cpos++;
			filp->f_pos++;
		}
		if (cpos == 2) {
			fake_offset = true;
			cpos = 0;
		}
	}
	if (cpos & (sizeof(msdos_dir_entry) - 1)) {
		ret = -ENOENT;
		goto out;
	}
	{
		buffer_head* bh = nullptr;
		msdos_dir_entry* de = nullptr;
		u8* buf = static_cast<u8*>(kmalloc(NAME_BUF_SIZE, FAT_DIR_GFP));
		if (!buf) {
			ret = -ENOMEM;
			goto out;
		}
		wchar16* unicode = reinterpret_cast<wchar16*>(buf);
		u8* longname = buf + UNI_BUF_UNITS * 2;
		u8 shortname[SHORT_NAME_SIZE + 2];
		for (;;) {
			unsigned char nr_slots = 0;
			int step = fat_named_step(ino, &cpos, &bh, &de, isvfat && !short_only, unicode, &nr_slots);
			if (step == NAMED_END)
				break;
			if (step == NAMED_SKIP)
				continue;
			int llen = nr_slots ? fat_uni_to_x8(s, unicode, longname, IO_NAME_SIZE) : 0;
			int slen = fat_parse_short(sb, de, shortname, s->options.dotsOK);
			if (!slen)
				continue;
			loff_t entry_start = cpos - static_cast<loff_t>((nr_slots + 1) * sizeof(msdos_dir_entry));
			u64 inum;
			if (!memcmp(de->name, MSDOS_DOT, MSDOS_NAME)) {
				inum = ino->i_ino;
			} else if (!memcmp(de->name, MSDOS_DOTDOT, MSDOS_NAME)) {
				inum = filp->f_path.dentry->d_parent->d_inode->i_ino;
			} else {
				loff_t i_pos = fat_make_i_pos(sb, bh, de);
				inode* tmp = fat_iget(sb, i_pos);
				if (tmp) {
					inum = tmp->i_ino;
					iput(tmp);
				} else {
					inum = fat_new_ino(sb);
				}
			}
			loff_t off = fake_offset ? 2 : entry_start;
			unsigned type = (de->attr & ATTR_DIR) ? DT_DIR_TYPE : DT_REG_TYPE;
			if (fill(dirent, reinterpret_cast<char*>(shortname), slen, reinterpret_cast<char*>(longname),
				    short_only ? 0 : llen, off, inum, type) < 0) {
				break;
			}
			fake_offset = false;
			filp->f_pos = cpos;
		}
		brelse(bh);
		kfree(buf);
	}
out:
	unlock_super(sb);
	return ret;
}

struct readdir_cookie {
	void* dirent;
	filldir_t filldir;
};

int fat_readdir_fill(void* buf, const char* sname, int slen, const char* lname, int llen, loff_t off, u64 ino,
	unsigned type)
{
	auto* c = static_cast<readdir_cookie*>(buf);
	if (llen)
		return c->filldir(c->dirent, lname, llen, off, ino, type);
	return c->filldir(c->dirent, sname, slen, off, ino, type);
}

int fat_readdir(file* filp, void* dirent, filldir_t filldir)
{
	inode* ino = filp->f_path.dentry->d_inode;
	readdir_cookie c = { dirent, filldir };
	return fat_readdirx(ino, filp, &c, fat_readdir_fill, false);
}

struct ioctl_cookie {
	fat_ioctl_dirent d[2];
	bool both;
	int filled;
};

int fat_ioctl_fill(void* buf, const char* sname, int slen, const char* lname, int llen, loff_t off, u64 ino,
	unsigned)
{
	auto* c = static_cast<ioctl_cookie*>(buf);
	if (c->filled)
		return -1;
	c->filled = 1;
	if (slen > 255)
		slen = 255;
	memcpy(c->d[0].d_name, sname, slen);
	c->d[0].d_name[slen] = 0;
	c->d[0].d_reclen = static_cast<u16>(slen);
	if (!c->both) {
		c->d[0].d_ino = static_cast<s32>(ino);
		c->d[0].d_off = static_cast<s32>(off);
		return 0;
	}
	if (llen > 255)
		llen = 255;
	if (llen)
		memcpy(c->d[1].d_name, lname, llen);
	c->d[1].d_name[llen] = 0;
	c->d[1].d_reclen = static_cast<u16>(llen);
	c->d[1].d_ino = static_cast<s32>(ino);
	c->d[1].d_off = static_cast<s32>(off);
	return 0;
}

int fat_dir_ioctl(inode* ino, file* filp, unsigned cmd, unsigned long arg)
{
	if (cmd != FAT_IOC_READDIR_BOTH && cmd != FAT_IOC_READDIR_SHORT)
		return fat_generic_ioctl(ino, filp, cmd, arg);
	auto user = user_ptr<fat_ioctl_dirent>::from_addr(arg);
	if (!access_ok(user, sizeof(fat_ioctl_dirent) * 2))
		return -EFAULT;
	if (put_user(static_cast<u16>(0), user.field(&fat_ioctl_dirent::d_reclen)))
		return -EFAULT;
	auto* c = kzalloc_obj<ioctl_cookie>(GFP_KERNEL);
	if (!c)
		return -ENOMEM;
	c->both = cmd == FAT_IOC_READDIR_BOTH;
	int ret = -ENOENT;
	mutex_lock(&ino->i_mutex);
	if (!(ino->i_flags & INODE_DEAD))
		ret = fat_readdirx(ino, filp, c, fat_ioctl_fill, !c->both);
	mutex_unlock(&ino->i_mutex);
	if (ret >= 0) {
		ret = c->filled;
		if (c->filled && copy_to_user(user, c->d, sizeof(c->d)))
			ret = -EFAULT;
	}
	kfree(c);
	return ret;
}

} // namespace

const file_ops fat_dir_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.readdir = fat_readdir,
	.ioctl = fat_dir_ioctl,
	.fsync = simple_sync_file,
};

void fat_note_ascii_tables(fat_sb_info* s)
{
	s->disk_ascii_same = s->io_ascii_same = true;
	for (unsigned c = 0; c < 0x80; c++) {
		u8 in = static_cast<u8>(c), out[8];
		wchar16 u;
		if (s->nls_disk->char2uni(&in, 1, &u) != 1 || u != c)
			s->disk_ascii_same = false;
		// UTF-8 output keeps ASCII as it is whatever the table.
		if (!s->options.utf8 && (!s->nls_io || s->nls_io->uni2char(static_cast<wchar16>(c), out, 8) != 1 ||
		    out[0] != c))
			s->io_ascii_same = false;
	}
}

namespace {

constexpr u32 FAT_HASH_NAME = 0, FAT_HASH_ALIAS = 0x9e3779b9;

// A name as a search compares it: its bytes, lowered by the I/O set's case
// table unless names are compared exactly.
u32 fat_name_hash(fat_sb_info* s, const u8* name, int len)
{
	if (s->options.name_check == 's')
		return name_set_hash(name, len, FAT_HASH_NAME);
	nls_table* io = s->nls_io;
	return name_set_hash(name, len, FAT_HASH_NAME, [io](u8 c) { return nls_tolower(io, c); });
}

// Adds what a search could match in one entry: its shown short name, the
// long name of the run before it, and the short entry's own 11 bytes (for
// the alias choice).  False when the index must go.
bool fat_index_note(inode* dir, name_set* idx, const msdos_dir_entry* de, const wchar16* unicode,
	u8* longname)
{
	superblock* sb = dir->i_sb;
	fat_sb_info* s = MSDOS_SB(sb);
	u8 shortname[SHORT_NAME_SIZE + 2];
	if (!name_set_add(idx, name_set_hash(de->name, MSDOS_NAME, FAT_HASH_ALIAS), FAT_DIR_GFP))
		return false;
	int slen = fat_parse_short(sb, de, shortname, 0);
	if (slen && !name_set_add(idx, fat_name_hash(s, shortname, slen), FAT_DIR_GFP))
		return false;
	if (unicode) {
		int llen = fat_uni_to_x8(s, unicode, longname, IO_NAME_SIZE);
		if (!name_set_add(idx, fat_name_hash(s, longname, llen), FAT_DIR_GFP))
			return false;
	}
	return true;
}

// One walk over the directory, visiting entries as a search does and
// noting every name it could match; null when a block could not be read
// (its names would be missing) or the directory is too large.
name_set* fat_index_build(inode* dir, u8* buf)
{
	name_set* idx = name_set_new(FAT_DIR_GFP);
	if (!idx)
		return nullptr;
	wchar16* unicode = reinterpret_cast<wchar16*>(buf);
	u8* longname = buf + UNI_BUF_UNITS * 2;
	const u32 errors = MSDOS_I(dir)->i_read_errors;
	buffer_head* bh = nullptr;
	msdos_dir_entry* de = nullptr;
	loff_t cpos = 0;
	bool ok = true;
	while (ok && fat_get_entry(dir, &cpos, &bh, &de) != -1) {
		unsigned char nr_slots = 0;
		u8 checksum;
		if (de->name[0] == DELETED_FLAG || (de->attr != ATTR_EXT && is_free_name(de->name)))
			continue;
		if (de->attr == ATTR_EXT) {
			int status = fat_parse_long(dir, &cpos, &bh, &de, unicode, &nr_slots, &checksum);
			if (status < 0 || status == PARSE_EOF)
				break;
			if (status == PARSE_INVALID)
				continue;
			if (status == PARSE_NOT_LONGNAME) {
				nr_slots = 0;
				if (is_free_name(de->name) || de->attr == ATTR_EXT)
					continue;
			}
		}
		// Volume labels and runs whose checksum fails are noted too: a
		// name too many costs a walk, one too few a wrong answer.
		ok = fat_index_note(dir, idx, de, nr_slots ? unicode : nullptr, longname);
	}
	brelse(bh);
	if (!ok || MSDOS_I(dir)->i_read_errors != errors) {
		name_set_free(idx);
		if (!ok)
			MSDOS_I(dir)->i_index_off = true;
		return nullptr;
	}
	return idx;
}

// The directory's index, made by this search when it has none.
name_set* fat_dir_index_get(inode* dir, u8* buf)
{
	fat_inode_info* fi = MSDOS_I(dir);
	if (!fi->i_index && !fi->i_index_off && S_ISDIR(dir->i_mode))
		fi->i_index = fat_index_build(dir, buf);
	return fi->i_index;
}

// The entries just written at an insertion: slots as fat_add_entries
// takes them (long-name slots, highest first, then the short entry).
void fat_index_note_slots(inode* dir, const u8* slots, int nr_slots)
{
	fat_inode_info* fi = MSDOS_I(dir);
	if (!fi->i_index)
		return;
	const auto* de = reinterpret_cast<const msdos_dir_entry*>(slots) + (nr_slots - 1);
	u8* buf = nullptr;
	wchar16* unicode = nullptr;
	if (nr_slots > 1) {
		buf = static_cast<u8*>(kmalloc(NAME_BUF_SIZE, FAT_DIR_GFP));
		if (!buf) {
			fat_dir_index_drop(dir);
			return;
		}
		unicode = reinterpret_cast<wchar16*>(buf);
		const auto* ds = reinterpret_cast<const msdos_dir_slot*>(slots);
		const int units = (nr_slots - 1) * FAT_SLOT_UNITS;
		for (int i = 0; i < nr_slots - 1; i++) {
			int id = ds[i].id & ~FAT_SLOT_LAST;
			if (id < 1 || id > nr_slots - 1) {
				kfree(buf);
				fat_dir_index_drop(dir);
				return;
			}
			fat_collect_lfn(unicode + (id - 1) * FAT_SLOT_UNITS, &ds[i]);
		}
		unicode[units] = 0;
	}
	if (!fat_index_note(dir, fi->i_index, de, unicode, buf ? buf + UNI_BUF_UNITS * 2 : nullptr)) {
		// Outgrown (or memory was short): the directory is walked from now
		// on, not indexed again at every search.
		fat_dir_index_drop(dir);
		fi->i_index_off = true;
	}
	kfree(buf);
}

} // namespace

void fat_dir_index_drop(inode* dir)
{
	name_set_free(MSDOS_I(dir)->i_index);
	MSDOS_I(dir)->i_index = nullptr;
}

int fat_dir_may_hold_alias(inode* dir, const u8* name)
{
	name_set* idx = MSDOS_I(dir)->i_index;
	if (!idx)
		return -1;
	return name_set_may_hold(idx, name_set_hash(name, MSDOS_NAME, FAT_HASH_ALIAS)) ? 1 : 0;
}

int fat_search_long(inode* dir, const unsigned char* name, int name_len, fat_slot_info* sinfo)
{
	superblock* sb = dir->i_sb;
	fat_sb_info* s = MSDOS_SB(sb);
	buffer_head* bh = nullptr;
	msdos_dir_entry* de = nullptr;
	loff_t cpos = 0;
	int err = -ENOENT;
	u8* buf = static_cast<u8*>(kmalloc(NAME_BUF_SIZE, FAT_DIR_GFP));
	if (!buf)
		return -ENOMEM;
	// A name the index has never seen is not in the directory.
	if (name_set* idx = fat_dir_index_get(dir, buf);
	    idx && !name_set_may_hold(idx, fat_name_hash(s, name, name_len))) {
		kfree(buf);
		return -ENOENT;
	}
	wchar16* unicode = reinterpret_cast<wchar16*>(buf);
	u8* longname = buf + UNI_BUF_UNITS * 2;
	u8 shortname[SHORT_NAME_SIZE + 2];
	for (;;) {
		unsigned char nr_slots = 0;
		u8 checksum = 0;
		int step = fat_named_step(dir, &cpos, &bh, &de, true, unicode, &nr_slots, &checksum);
		if (step == NAMED_END)
			break;
		if (step == NAMED_SKIP)
			continue;
		// The names are compared as they are converted; a conversion that
		// would fill its area, and the MS-DOS form, take the full path.
		int hit = s->options.isvfat ? fat_short_match(sb, de, name, name_len) : -1;
		if (hit < 0) {
			int slen = fat_parse_short(sb, de, shortname, 0);
			if (!slen)
				continue;
			hit = fat_name_match(s, shortname, slen, name, name_len);
		}
		bool long_hit = false;
		if (!hit && nr_slots) {
			const wchar16* up = unicode;
			hit = fat_units_match_x8(s, [&] { return *up ? *up++ : wchar16(0); }, IO_NAME_SIZE, name, name_len);
			if (hit < 0) {
				int llen = fat_uni_to_x8(s, unicode, longname, IO_NAME_SIZE);
				hit = fat_name_match(s, longname, llen, name, name_len);
			}
			long_hit = hit;
		}
		// A run whose checksum is not its short entry's is no long name:
		// checked only for the entry found.
		if (hit && nr_slots && fat_checksum(de->name) != checksum) {
			nr_slots = 0;
			if (long_hit)
				hit = 0;
		}
		if (hit) {
			sinfo->slot_off = cpos - static_cast<loff_t>((nr_slots + 1) * sizeof(msdos_dir_entry));
			sinfo->nr_slots = nr_slots + 1;
			sinfo->de = de;
			sinfo->bh = bh;
			sinfo->i_pos = fat_make_i_pos(sb, bh, de);
			err = 0;
			bh = nullptr;
			break;
		}
	}
	brelse(bh);
	kfree(buf);
	return err;
}

namespace {

// Walks the short entries (neither free nor the volume label) from *pos
// until stop says so; the stopping entry's block stays held in *bh.
template <typename Stop>
int fat_short_walk(inode* dir, loff_t* pos, buffer_head** bh, msdos_dir_entry** de, Stop stop)
{
	while (fat_get_short_entry(dir, pos, bh, de) >= 0) {
		if (stop(static_cast<const msdos_dir_entry*>(*de)))
			return 0;
	}
	return -ENOENT;
}

// Whether a short entry meets want; nothing is left held.
template <typename Want>
bool fat_short_any(inode* dir, Want want)
{
	loff_t pos = 0;
	buffer_head* bh = nullptr;
	msdos_dir_entry* de = nullptr;
	bool hit = !fat_short_walk(dir, &pos, &bh, &de, want);
	brelse(bh);
	return hit;
}

// The first short entry meeting want, as a one-slot entry found.
template <typename Want>
int fat_short_find(inode* dir, fat_slot_info* sinfo, Want want)
{
	sinfo->slot_off = 0;
	sinfo->bh = nullptr;
	if (fat_short_walk(dir, &sinfo->slot_off, &sinfo->bh, &sinfo->de, want))
		return -ENOENT;
	sinfo->slot_off -= sizeof(msdos_dir_entry);
	sinfo->nr_slots = 1;
	sinfo->i_pos = fat_make_i_pos(dir->i_sb, sinfo->bh, sinfo->de);
	return 0;
}

} // namespace

int fat_dir_empty(inode* dir)
{
	bool other = fat_short_any(dir, [](const msdos_dir_entry* de) {
		return memcmp(de->name, MSDOS_DOT, MSDOS_NAME) && memcmp(de->name, MSDOS_DOTDOT, MSDOS_NAME);
	});
	return other ? -ENOTEMPTY : 0;
}

int fat_subdirs(inode* dir)
{
	int count = 0;
	(void)fat_short_any(dir, [&](const msdos_dir_entry* de) {
		count += (de->attr & ATTR_DIR) ? 1 : 0;
		return false;
	});
	return count;
}

int fat_scan(inode* dir, const unsigned char* name, fat_slot_info* sinfo)
{
	return fat_short_find(dir, sinfo, [&](const msdos_dir_entry* de) { return !memcmp(de->name, name, MSDOS_NAME); });
}

int fat_walk_short_entries(inode* dir, bool (*fn)(void* ctx, const msdos_dir_entry* de), void* ctx)
{
	return fat_short_any(dir, [&](const msdos_dir_entry* de) { return fn(ctx, de); }) ? 0 : -ENOENT;
}

int fat_scan_logstart(inode* dir, int logstart, fat_slot_info* sinfo)
{
	fat_sb_info* s = MSDOS_SB(dir->i_sb);
	return fat_short_find(dir, sinfo, [&](const msdos_dir_entry* de) {
		return (de->attr & ATTR_DIR) && de->name[0] != '.' && fat_get_start(s, de) == logstart;
	});
}

int fat_get_dotdot_entry(inode* dir, buffer_head** bh, msdos_dir_entry** de, loff_t* i_pos)
{
	loff_t offset = 0;
	*de = nullptr;
	int err = fat_short_walk(dir, &offset, bh, de, [](const msdos_dir_entry* e) {
		return !strncmp(reinterpret_cast<const char*>(e->name), MSDOS_DOTDOT, MSDOS_NAME);
	});
	if (!err)
		*i_pos = fat_make_i_pos(dir->i_sb, *bh, *de);
	return err;
}

namespace {

// An entry at pos is (or is about to be) free: insertions look from there.
void fat_note_free_entry(inode* dir, loff_t pos)
{
	if (pos < MSDOS_I(dir)->i_free_hint)
		MSDOS_I(dir)->i_free_hint = pos;
}

// Marks nr_slots entries from pos deleted, block by block.
int fat_remove_run(inode* dir, loff_t pos, int nr_slots)
{
	superblock* sb = dir->i_sb;
	buffer_head* bh = nullptr;
	msdos_dir_entry* de = nullptr;
	int err = 0;
	fat_note_free_entry(dir, pos);
	while (nr_slots) {
		if (fat_get_entry(dir, &pos, &bh, &de) < 0) {
			err = -EIO;
			break;
		}
		de->name[0] = DELETED_FLAG;
		nr_slots--;
		bool block_end = (de - reinterpret_cast<msdos_dir_entry*>(bh->b_addr)) == MSDOS_SB(sb)->dir_per_block - 1;
		if (block_end || !nr_slots) {
			mark_buffer_dirty_inode(bh, dir);
			if (fat_has_sync_dirs(dir))
				err = sync_dirty_buffer(bh);
			if (err)
				break;
		}
	}
	brelse(bh);
	return err;
}

// Writes buffers of a directory (synchronously under synchronous-directory
// semantics) and lets them go.
int fat_write_batch(inode* dir, buffer_head** bhs, int* n)
{
	int err = 0;
	if (fat_has_sync_dirs(dir))
		err = fat_sync_bhs(bhs, *n);
	for (int i = 0; i < *n; i++)
		brelse(bhs[i]);
	*n = 0;
	return err;
}

// Fills the clusters' blocks with the slots, zeroes the rest; *bh and *de
// name the short entry (the last slot).
int fat_fill_new_clusters(inode* dir, const int* clusters, int nr_cluster, const u8* slots, int size,
	buffer_head** sbh, msdos_dir_entry** sde)
{
	superblock* sb = dir->i_sb;
	fat_sb_info* s = MSDOS_SB(sb);
	buffer_head* bhs[FAT_IOC_BATCH];
	int n = 0, err = 0;
	*sbh = nullptr;
	for (int c = 0; c < nr_cluster && !err; c++) {
		u32 blknr = fat_clus_to_blknr(s, clusters[c]);
		for (unsigned b = 0; b < s->sec_per_clus; b++) {
			buffer_head* bh = sb_getblk(sb, blknr + b);
			if (!bh) {
				err = -ENOMEM;
				break;
			}
			lock_buffer(bh);
			int copy = size < static_cast<int>(sb->s_blocksize) ? size : static_cast<int>(sb->s_blocksize);
			if (copy > 0)
				memcpy(bh->b_addr, slots, copy);
			else
				copy = 0;
			memset(bh->b_addr + copy, 0, sb->s_blocksize - copy);
			bh_set(bh, BH_Uptodate);
			unlock_buffer(bh);
			mark_buffer_dirty_inode(bh, dir);
			if (copy > 0 && copy == size) {
				get_bh(bh);
				*sbh = bh;
				*sde = reinterpret_cast<msdos_dir_entry*>(bh->b_addr + copy - sizeof(msdos_dir_entry));
			}
			slots += copy;
			size -= copy;
			bhs[n++] = bh;
			if (n == FAT_IOC_BATCH) {
				err = fat_write_batch(dir, bhs, &n);
				if (err)
					break;
			}
		}
	}
	int e = fat_write_batch(dir, bhs, &n);
	if (!err)
		err = e;
	if (err && *sbh) {
		brelse(*sbh);
		*sbh = nullptr;
	}
	return err;
}

} // namespace

int fat_alloc_new_dir(inode* dir, timespec* ts)
{
	superblock* sb = dir->i_sb;
	fat_sb_info* s = MSDOS_SB(sb);
	int cluster;
	int err = fat_alloc_clusters(dir, &cluster, 1);
	if (err)
		return err;
	msdos_dir_entry de[2] = {};
	u16 date, time;
	u8 time_cs;
	fat_time_unix2fat(s, ts, &time, &date, &time_cs);
	memcpy(de[0].name, MSDOS_DOT, MSDOS_NAME);
	memcpy(de[1].name, MSDOS_DOTDOT, MSDOS_NAME);
	for (auto& d : de) {
		d.attr = ATTR_DIR;
		d.time = time;
		d.date = date;
		if (s->options.isvfat) {
			d.ctime = time;
			d.cdate = date;
			d.adate = date;
			d.ctime_cs = time_cs;
		}
	}
	fat_set_start(&de[0], cluster);
	fat_set_start(&de[1], MSDOS_I(dir)->i_logstart);
	buffer_head* bh;
	msdos_dir_entry* last;
	err = fat_fill_new_clusters(dir, &cluster, 1, reinterpret_cast<u8*>(de), sizeof(de), &bh, &last);
	brelse(bh);
	if (err) {
		(void)fat_free_clusters(dir, cluster);
		return err;
	}
	return cluster;
}

int fat_add_entries(inode* dir, void* slots_in, int nr_slots, fat_slot_info* sinfo)
{
	superblock* sb = dir->i_sb;
	fat_sb_info* s = MSDOS_SB(sb);
	const u8* slots = static_cast<const u8*>(slots_in);
	buffer_head *bh = nullptr, *prev = nullptr, *bhs[3];
	msdos_dir_entry* de = nullptr;
	int err, free_slots = 0, nr_bhs = 0;
	// Every entry below the hint is in use: no room starts there.
	loff_t pos = MSDOS_I(dir)->i_free_hint, first_free = -1;
	int clusters[2];
	int nr_cluster = 0;
	sinfo->nr_slots = nr_slots;
	bool found = false;
	while (fat_get_entry(dir, &pos, &bh, &de) > -1) {
		// The last entry below 2 MiB stays unused.
		if (pos >= FAT_MAX_DIR_SIZE) {
			err = -ENOSPC;
			goto error;
		}
		if (is_free_name(de->name)) {
			if (first_free < 0)
				first_free = pos - static_cast<loff_t>(sizeof(msdos_dir_entry));
			if (prev != bh) {
				get_bh(bh);
				bhs[nr_bhs] = prev = bh;
				nr_bhs++;
			}
			free_slots++;
			if (free_slots == nr_slots) {
				found = true;
				break;
			}
		} else {
			for (int i = 0; i < nr_bhs; i++)
				brelse(bhs[i]);
			prev = nullptr;
			free_slots = nr_bhs = 0;
		}
	}
	if (!found) {
		if (dir->i_ino == MSDOS_ROOT_INO && !is_fat32(s)) {
			err = -ENOSPC;
			goto error;
		}
	}
	pos -= static_cast<loff_t>(free_slots) * sizeof(msdos_dir_entry);
	err = 0;
	if (free_slots) {
		// Long-name blocks first, then the one with the short entry.
		int size = free_slots * static_cast<int>(sizeof(msdos_dir_entry));
		int offset = static_cast<int>(pos & (sb->s_blocksize - 1));
		int long_bhs = nr_bhs - (nr_slots == free_slots);
		int i = 0;
		while (i < nr_bhs) {
			int copy = static_cast<int>(sb->s_blocksize) - offset;
			if (copy > size)
				copy = size;
			memcpy(bhs[i]->b_addr + offset, slots, copy);
			mark_buffer_dirty_inode(bhs[i], dir);
			offset = 0;
			slots += copy;
			size -= copy;
			if (!size)
				break;
			i++;
		}
		if (fat_has_sync_dirs(dir)) {
			err = fat_sync_bhs(bhs, long_bhs);
			if (!err && i < nr_bhs)
				err = fat_sync_bhs(&bhs[i], 1);
		}
		for (int k = 0; k < nr_bhs; k++)
			brelse(bhs[k]);
		nr_bhs = 0;
		if (err)
			goto error_remove;
	}
	if (free_slots != nr_slots) {
		// The directory grows by the clusters the rest needs.
		brelse(bh);
		bh = nullptr;
		if (!MSDOS_I(dir)->i_start) {
			printk("<3>FAT: Corrupted directory (i_pos %lld)\n", MSDOS_I(dir)->i_pos);
			err = -EIO;
			goto error_remove;
		}
		int size = (nr_slots - free_slots) * static_cast<int>(sizeof(msdos_dir_entry));
		nr_cluster = (size + static_cast<int>(s->cluster_size) - 1) >> s->cluster_bits;
		err = fat_alloc_clusters(dir, clusters, nr_cluster);
		if (err)
			goto error_remove;
		err = fat_fill_new_clusters(dir, clusters, nr_cluster, slots, size, &bh, &de);
		if (!err)
			err = fat_chain_add(dir, clusters[0], nr_cluster);
		if (err) {
			brelse(bh);
			bh = nullptr;
			(void)fat_free_clusters(dir, clusters[0]);
			goto error_remove;
		}
		if (dir->i_size & (s->cluster_size - 1)) {
			fat_fs_panic(sb, "Odd directory size");
			dir->i_size = (dir->i_size + s->cluster_size - 1) & ~static_cast<loff_t>(s->cluster_size - 1);
		}
		dir->i_size += static_cast<loff_t>(nr_cluster) << s->cluster_bits;
		MSDOS_I(dir)->mmu_private += static_cast<loff_t>(nr_cluster) << s->cluster_bits;
	}
	fat_index_note_slots(dir, static_cast<const u8*>(slots_in), nr_slots);
	// The new entries fill pos on; a shorter run of free entries seen
	// before them stays where the next insertion starts.
	MSDOS_I(dir)->i_free_hint = first_free >= 0 && first_free < pos ? first_free :
		pos + static_cast<loff_t>(nr_slots) * static_cast<loff_t>(sizeof(msdos_dir_entry));
	sinfo->slot_off = pos;
	sinfo->de = de;
	sinfo->bh = bh;
	sinfo->i_pos = fat_make_i_pos(sb, bh, de);
	return 0;
error:
	brelse(bh);
	for (int i = 0; i < nr_bhs; i++)
		brelse(bhs[i]);
	return err;
error_remove:
	brelse(bh);
	if (free_slots)
		(void)fat_remove_run(dir, pos, free_slots);
	return err;
}

int fat_remove_entries(inode* dir, fat_slot_info* sinfo)
{
	buffer_head* bh = sinfo->bh;
	int nr_slots = sinfo->nr_slots;
	int err = 0;
	int idx = static_cast<int>(sinfo->de - reinterpret_cast<msdos_dir_entry*>(bh->b_addr));
	// The short entry and the slots before it in its block.
	while (nr_slots && idx >= 0) {
		reinterpret_cast<msdos_dir_entry*>(bh->b_addr)[idx].name[0] = DELETED_FLAG;
		idx--;
		nr_slots--;
	}
	mark_buffer_dirty_inode(bh, dir);
	if (fat_has_sync_dirs(dir))
		err = sync_dirty_buffer(bh);
	brelse(bh);
	sinfo->bh = nullptr;
	if (err)
		return err;
	MSDOS_I(dir)->i_dir_version++;
	fat_note_free_entry(dir, sinfo->slot_off);
	if (nr_slots) {
		// Slots in earlier blocks.
		if (fat_remove_run(dir, sinfo->slot_off, nr_slots))
			printk("<4>FAT: Couldn't remove the long name slots\n");
	}
	dir->i_mtime = dir->i_atime = current_fs_time(dir->i_sb);
	if (fat_has_sync_dirs(dir))
		(void)fat_sync_inode(dir);
	else
		mark_inode_dirty(dir);
	return 0;
}
