// The vfat filesystem type: long names stored as UTF-16 slots before a
// generated 8.3 alias, case-insensitive lookups by default.
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include "../fat/fat.h"

namespace {

unsigned vfat_striptail_len(const hashed_name* q)
{
	unsigned len = q->len;
	while (len && q->name[len - 1] == '.')
		len--;
	return len;
}

int vfat_revalidate_shortname(dentry* d)
{
	// A negative entry holds while its directory has not changed.
	return d->d_time == MSDOS_I(d->d_parent->d_inode)->i_dir_version;
}

int vfat_revalidate(dentry* d, path_walk_state*)
{
	if (d->d_inode)
		return 1;
	return vfat_revalidate_shortname(d);
}

// A negative entry is looked up again for a kernel caller's lookup and
// for the last name of a create (or of another name operation, which
// walks to the parent), so that a create stores the spelling it was
// given.
int vfat_revalidate_ci(dentry* d, path_walk_state* nd)
{
	if (d->d_inode)
		return 1;
	if (!nd)
		return 0;
	unsigned flags = walk_lookup_flags(nd);
	if (!(flags & LOOKUP_CONTINUE) && (flags & (LOOKUP_CREATE | LOOKUP_PARENT)))
		return 0;
	return vfat_revalidate_shortname(d);
}

int vfat_hash(dentry*, hashed_name* q)
{
	q->hash = full_name_hash(q->name, vfat_striptail_len(q));
	return 0;
}

int vfat_hashi(dentry* d, hashed_name* q)
{
	nls_table* t = MSDOS_SB(d->d_sb)->nls_io;
	unsigned len = vfat_striptail_len(q);
	u32 hash = NAME_HASH_INIT;
	for (unsigned i = 0; i < len; i++)
		hash = name_hash_step(hash, static_cast<char>(nls_tolower(t, static_cast<u8>(q->name[i]))));
	q->hash = hash;
	return 0;
}

int vfat_cmpi(dentry* d, hashed_name* a, hashed_name* b)
{
	nls_table* t = MSDOS_SB(d->d_sb)->nls_io;
	unsigned alen = vfat_striptail_len(a), blen = vfat_striptail_len(b);
	if (alen != blen)
		return 1;
	for (unsigned i = 0; i < alen; i++)
		if (nls_tolower(t, static_cast<u8>(a->name[i])) != nls_tolower(t, static_cast<u8>(b->name[i])))
			return 1;
	return 0;
}

int vfat_cmp(dentry*, hashed_name* a, hashed_name* b)
{
	unsigned alen = vfat_striptail_len(a), blen = vfat_striptail_len(b);
	if (alen != blen)
		return 1;
	return memcmp(a->name, b->name, alen) ? 1 : 0;
}

const dentry_ops vfat_ci_dentry_ops = {
	.d_revalidate = vfat_revalidate_ci,
	.d_hash = vfat_hashi,
	.d_compare = vfat_cmpi,
};

const dentry_ops vfat_dentry_ops = {
	.d_revalidate = vfat_revalidate,
	.d_hash = vfat_hash,
	.d_compare = vfat_cmp,
};

bool vfat_bad_char(wchar16 w)
{
	return w < 0x0020 || w == '*' || w == '?' || w == '<' || w == '>' || w == '|' || w == '"' || w == ':' ||
		w == '/' || w == '\\';
}

bool vfat_replace_char(wchar16 w) { return w == '[' || w == ']' || w == ';' || w == ',' || w == '+' || w == '='; }
bool vfat_skip_char(wchar16 w) { return w == '.' || w == ' '; }

int vfat_is_used_badchars(const wchar16* s, int len)
{
	for (int i = 0; i < len; i++)
		if (vfat_bad_char(s[i]))
			return -EINVAL;
	if (len && s[len - 1] == ' ')
		return -EINVAL;
	return 0;
}

int vfat_find_form(inode* dir, const unsigned char* name)
{
	if (fat_dir_may_hold_alias(dir, name) == 0)
		return -ENOENT;
	fat_slot_info sinfo;
	int err = fat_scan(dir, name, &sinfo);
	if (err)
		return -ENOENT;
	brelse(sinfo.bh);
	return 0;
}

// Whether n bytes are equal: the alias walks compare a few bytes of every
// entry, where a call to memcmp costs more than the comparison.
inline bool same_bytes(const unsigned char* a, const unsigned char* b, int n)
{
	for (int i = 0; i < n; i++)
		if (a[i] != b[i])
			return false;
	return true;
}

// Which of the aliases name~1 to name~9 (the tail at name[at]) the
// directory holds, as bits 1 to 9: one walk instead of a scan for each
// (the directory's lock keeps it as it is until the alias is written).
unsigned vfat_numtails_taken(inode* dir, const unsigned char* name, int at)
{
	struct tails {
		const unsigned char* name;
		int at;
		unsigned taken;
	} t = { name, at, 0 };
	constexpr unsigned all = 0x3FE;
	// The directory's index tells which may be taken (a few too many at
	// worst, which only makes a later one chosen).
	unsigned char cand[MSDOS_NAME];
	memcpy(cand, name, MSDOS_NAME);
	unsigned maybe = 0;
	bool indexed = true;
	for (int i = 1; i < 10 && indexed; i++) {
		cand[at + 1] = static_cast<unsigned char>('0' + i);
		int held = fat_dir_may_hold_alias(dir, cand);
		indexed = held >= 0;
		maybe |= held > 0 ? 1u << i : 0;
	}
	if (indexed)
		return maybe;
	(void)fat_walk_short_entries(dir, [](void* ctx, const msdos_dir_entry* de) {
		auto* t = static_cast<tails*>(ctx);
		const unsigned char* n = de->name;
		int at = t->at;
		if (n[at + 1] < '1' || n[at + 1] > '9' || !same_bytes(n, t->name, at + 1) ||
		    !same_bytes(n + at + 2, t->name + at + 2, MSDOS_NAME - at - 2))
			return false;
		t->taken |= 1u << (n[at + 1] - '0');
		return t->taken == all;
	}, &t);
	return t.taken;
}

// Marks in taken (a bit per value) the aliases of the hashed form,
// name[0..at) then four upper-case hex digits and name[at + 4..), that the
// directory holds.
void vfat_hashtails_taken(inode* dir, const unsigned char* name, int at, u8* taken)
{
	struct tails {
		const unsigned char* name;
		int at;
		u8* taken;
	} t = { name, at, taken };
	(void)fat_walk_short_entries(dir, [](void* ctx, const msdos_dir_entry* de) {
		auto* t = static_cast<tails*>(ctx);
		const unsigned char* n = de->name;
		int at = t->at;
		if (!same_bytes(n, t->name, at) || !same_bytes(n + at + 4, t->name + at + 4, MSDOS_NAME - at - 4))
			return false;
		unsigned v = 0;
		for (int k = 0; k < 4; k++) {
			unsigned char c = n[at + k];
			if (c >= '0' && c <= '9')
				v = v << 4 | (c - '0');
			else if (c >= 'A' && c <= 'F')
				v = v << 4 | (c - 'A' + 10);
			else
				return false;
		}
		t->taken[v >> 3] |= static_cast<u8>(1u << (v & 7));
		return false;
	}, &t);
}

struct shortname_info {
	bool lower, upper, valid;
};

int to_shortname_char(nls_table* nls, unsigned char* buf, int buf_size, const wchar16* src, shortname_info* info)
{
	if (vfat_skip_char(*src)) {
		info->valid = false;
		return 0;
	}
	if (vfat_replace_char(*src)) {
		info->valid = false;
		buf[0] = '_';
		return 1;
	}
	int len = nls->uni2char(*src, buf, buf_size);
	if (len <= 0) {
		info->valid = false;
		buf[0] = '_';
		len = 1;
	} else if (len == 1) {
		unsigned char prev = buf[0];
		if (buf[0] >= 0x7F) {
			info->lower = false;
			info->upper = false;
		}
		buf[0] = nls_toupper(nls, buf[0]);
		bool alpha = (buf[0] >= 'A' && buf[0] <= 'Z') || (buf[0] >= 'a' && buf[0] <= 'z');
		if (alpha) {
			if (buf[0] == prev)
				info->lower = false;
			else
				info->upper = false;
		}
	} else {
		info->lower = false;
		info->upper = false;
	}
	return len;
}

// Where the extension of a name starts (after its last dot), or null when
// it has none: a trailing dot or a dot with only skipped characters before
// it does not start one.  *sz is the length of the base part.
const wchar16* vfat_split_extension(const wchar16* uname, int ulen, int* sz)
{
	const wchar16* end = uname + ulen;
	const wchar16* ext_start = end;
	*sz = 0;
	while (--ext_start >= uname) {
		if (*ext_start == 0x002E) {
			if (ext_start == end - 1) {
				*sz = ulen;
				ext_start = nullptr;
			}
			break;
		}
	}
	if (ext_start == uname - 1) {
		*sz = ulen;
		ext_start = nullptr;
	} else if (ext_start) {
		const wchar16* name_start = uname;
		while (name_start < ext_start) {
			if (!vfat_skip_char(*name_start))
				break;
			name_start++;
		}
		if (name_start != ext_start) {
			*sz = static_cast<int>(ext_start - uname);
			ext_start++;
		} else {
			*sz = ulen;
			ext_start = nullptr;
		}
	}
	return ext_start;
}

// The alias of a name that is not its own short entry: the base cut to
// make room for a tail ~1 to ~9, or, those taken, four hex digits and ~N.
void vfat_alias_tail(inode* dir, unsigned char* name_res, int baselen, int numtail_baselen, int numtail2_baselen)
{
	// A numbered tail: ~1 to ~9.
	if (baselen > 6) {
		baselen = numtail_baselen;
		name_res[7] = ' ';
	}
	name_res[baselen] = '~';
	unsigned tails = vfat_numtails_taken(dir, name_res, baselen);
	for (int i = 1; i < 10; i++) {
		if (!(tails & (1u << i))) {
			name_res[baselen + 1] = static_cast<unsigned char>(i + '0');
			return;
		}
	}
	// Then a hashed one.
	unsigned long j = jiffies;
	unsigned v = static_cast<unsigned>(j & 0xFFFF);
	int d = static_cast<int>((j >> 16) & 0x7);
	if (baselen > 2) {
		baselen = numtail2_baselen;
		name_res[7] = ' ';
	}
	name_res[baselen + 4] = '~';
	name_res[baselen + 5] = static_cast<unsigned char>('1' + d);
	// The first of v, v - 11, v - 22 ... whose alias is free.  Names made
	// in one tick all start from the same v: one walk marks the hashed
	// aliases the directory holds, where a scan for each taken one made
	// filling a directory quadratic.
	// The directory's index answers each candidate without a walk.
	const bool indexed = fat_dir_may_hold_alias(dir, name_res) >= 0;
	u8* taken = indexed ? nullptr : static_cast<u8*>(kzalloc(0x10000 / 8, GFP_KERNEL));
	if (taken)
		vfat_hashtails_taken(dir, name_res, baselen, taken);
	for (;;) {
		// Four upper-case hex digits of v.
		static constexpr char hex[] = "0123456789ABCDEF";
		for (int k = 0; k < 4; k++)
			name_res[baselen + k] = static_cast<unsigned char>(hex[(v >> (12 - 4 * k)) & 0xF]);
		if (indexed ? fat_dir_may_hold_alias(dir, name_res) == 0 :
			taken ? !(taken[v >> 3] & (1u << (v & 7))) : vfat_find_form(dir, name_res) < 0)
			break;
		v = (v - 11) & 0xFFFF;
	}
	kfree(taken);
}

// 1: the name is its own short entry; 0: long slots and the alias in
// name_res; or an error.
int vfat_create_shortname(inode* dir, nls_table* nls, const wchar16* uname, int ulen, unsigned char* name_res,
	unsigned char* lcase)
{
	fat_mount_opts* opts = &MSDOS_SB(dir->i_sb)->options;
	const wchar16* end = uname + ulen;
	unsigned char base[9], ext[4], charbuf[8];
	int sz, extlen, baselen, i, numtail_baselen, numtail2_baselen;
	bool is_shortname = true;
	shortname_info base_info = { true, true, true }, ext_info = { true, true, true };
	const wchar16* ext_start = vfat_split_extension(uname, ulen, &sz);
	numtail_baselen = 6;
	numtail2_baselen = 2;
	unsigned char* p = base;
	const wchar16* ip = uname;
	for (baselen = i = 0; i < sz; i++, ip++) {
		int chl = to_shortname_char(nls, charbuf, sizeof(charbuf), ip, &base_info);
		if (chl == 0)
			continue;
		if (baselen < 2 && (baselen + chl) > 2)
			numtail2_baselen = baselen;
		if (baselen < 6 && (baselen + chl) > 6)
			numtail_baselen = baselen;
		int chi;
		for (chi = 0; chi < chl; chi++) {
			*p++ = charbuf[chi];
			baselen++;
			if (baselen >= 8)
				break;
		}
		if (baselen >= 8) {
			if ((chi < chl - 1) || (ip + 1) - uname < sz)
				is_shortname = false;
			break;
		}
	}
	if (baselen == 0)
		return -EINVAL;
	extlen = 0;
	if (ext_start) {
		for (p = ext, ip = ext_start; extlen < 3 && ip < end; ip++) {
			int chl = to_shortname_char(nls, charbuf, sizeof(charbuf), ip, &ext_info);
			if (chl == 0)
				continue;
			if ((extlen + chl) > 3) {
				is_shortname = false;
				break;
			}
			for (int chi = 0; chi < chl; chi++) {
				*p++ = charbuf[chi];
				extlen++;
			}
			if (extlen >= 3) {
				if (ip + 1 != end)
					is_shortname = false;
				break;
			}
		}
	}
	ext[extlen] = '\0';
	base[baselen] = '\0';
	if (base[0] == DELETED_FLAG)
		base[0] = IS_FREE_E5_STANDIN;
	memset(name_res, ' ', MSDOS_NAME);
	memcpy(name_res, base, baselen);
	memcpy(name_res + 8, ext, extlen);
	*lcase = 0;
	if (is_shortname && base_info.valid && ext_info.valid) {
		if (vfat_find_form(dir, name_res) == 0)
			return -EEXIST;
		if (opts->shortname & VFAT_SFN_CREATE_WIN95)
			return base_info.upper && ext_info.upper;
		if (opts->shortname & VFAT_SFN_CREATE_WINNT) {
			if ((base_info.upper || base_info.lower) && (ext_info.upper || ext_info.lower)) {
				if (!base_info.upper && base_info.lower)
					*lcase |= CASE_LOWER_BASE;
				if (!ext_info.upper && ext_info.lower)
					*lcase |= CASE_LOWER_EXT;
				return 1;
			}
			return 0;
		}
		return 0;
	}
	if (!opts->numtail) {
		if (vfat_find_form(dir, name_res) < 0)
			return 0;
	}
	vfat_alias_tail(dir, name_res, baselen, numtail_baselen, numtail2_baselen);
	return 0;
}

// The name in UTF-16, padded to whole slots; *longlen is the name's own
// unit count.
int xlate_to_uni(const unsigned char* name, int len, wchar16* outname, int* longlen, int* outlen, fat_mount_opts* o,
	nls_table* nls)
{
	wchar16* op = outname;
	*outlen = 0;
	if (o->utf8) {
		// Every byte must decode: a character outside the BMP or an
		// obsolete, overlong or surrogate form refuses the name.
		int i = 0;
		while (i < len) {
			if (*outlen > static_cast<int>(FAT_LFN_LEN))
				return -ENAMETOOLONG;
			if (name[i] < 0x80) {
				*op++ = name[i++];
			} else {
				int n = utf8_mbtowc(op, name + i, len - i);
				if (n < 0)
					return -EINVAL;
				op++;
				i += n;
			}
			(*outlen)++;
		}
	} else {
		int i = 0;
		const unsigned char* ip = name;
		while (i < len && *outlen <= static_cast<int>(FAT_LFN_LEN)) {
			if (o->unicode_xlate && *ip == ':') {
				if (i > len - 5)
					return -EINVAL;
				unsigned ec = 0;
				for (int k = 1; k < 5; k++) {
					int h = hex_to_bin(ip[k]);
					if (h < 0)
						return -EINVAL;
					ec = (ec << 4) | static_cast<unsigned>(h);
				}
				*op++ = static_cast<wchar16>(ec);
				ip += 5;
				i += 5;
			} else {
				int charlen = nls->char2uni(ip, len - i, op);
				if (charlen < 0)
					return -EINVAL;
				ip += charlen;
				i += charlen;
				op++;
			}
			(*outlen)++;
		}
		if (i < len)
			return -ENAMETOOLONG;
	}
	if (*outlen > static_cast<int>(FAT_LFN_LEN))
		return -ENAMETOOLONG;
	*longlen = *outlen;
	if (*outlen % FAT_SLOT_UNITS) {
		*op++ = 0;
		(*outlen)++;
		while (*outlen % FAT_SLOT_UNITS) {
			*op++ = 0xFFFF;
			(*outlen)++;
		}
	}
	return 0;
}

void fatwchar_to16(u8* dst, const wchar16* src, int len)
{
	for (int i = 0; i < len; i++) {
		dst[2 * i] = static_cast<u8>(src[i]);
		dst[2 * i + 1] = static_cast<u8>(src[i] >> 8);
	}
}

int vfat_build_slots(inode* dir, const unsigned char* name, int len, int is_dir, int cluster, timespec* ts,
	msdos_dir_slot* slots, int* nr_slots)
{
	fat_sb_info* s = MSDOS_SB(dir->i_sb);
	fat_mount_opts* opts = &s->options;
	unsigned char msdos_name[MSDOS_NAME];
	unsigned char lcase;
	int ulen, usize;
	*nr_slots = 0;
	auto* uname = static_cast<wchar16*>(kmalloc(4096, GFP_KERNEL));
	if (!uname)
		return -ENOMEM;
	int err = xlate_to_uni(name, len, uname, &ulen, &usize, opts, s->nls_io);
	if (err)
		goto out_free;
	err = vfat_is_used_badchars(uname, ulen);
	if (err)
		goto out_free;
	err = vfat_create_shortname(dir, s->nls_disk, uname, ulen, msdos_name, &lcase);
	if (err < 0)
		goto out_free;
	{
		msdos_dir_entry* de;
		if (err == 1) {
			de = reinterpret_cast<msdos_dir_entry*>(slots);
			err = 0;
		} else {
			err = 0;
			u8 cksum = fat_checksum(msdos_name);
			*nr_slots = usize / static_cast<int>(FAT_SLOT_UNITS);
			msdos_dir_slot* ps = slots;
			for (int i = *nr_slots; i > 0; i--, ps++) {
				ps->id = static_cast<u8>(i);
				ps->attr = ATTR_EXT;
				ps->reserved = 0;
				ps->alias_checksum = cksum;
				ps->start = 0;
				int offset = (i - 1) * static_cast<int>(FAT_SLOT_UNITS);
				fatwchar_to16(ps->name0_4, uname + offset, 5);
				fatwchar_to16(ps->name5_10, uname + offset + 5, 6);
				fatwchar_to16(ps->name11_12, uname + offset + 11, 2);
			}
			slots[0].id |= FAT_SLOT_LAST;
			de = reinterpret_cast<msdos_dir_entry*>(ps);
			lcase = 0;
		}
		(*nr_slots)++;
		memset(de, 0, sizeof(*de));
		memcpy(de->name, msdos_name, MSDOS_NAME);
		de->attr = is_dir ? ATTR_DIR : ATTR_ARCH;
		de->lcase = lcase;
		u16 time, date;
		u8 time_cs;
		fat_time_unix2fat(s, ts, &time, &date, &time_cs);
		de->time = de->ctime = time;
		de->date = de->cdate = de->adate = date;
		de->ctime_cs = time_cs;
		fat_set_start(de, cluster);
		de->size = 0;
	}
out_free:
	kfree(uname);
	return err;
}

int vfat_add_entry(inode* dir, const hashed_name* qname, int is_dir, int cluster, timespec* ts,
	fat_slot_info* sinfo)
{
	unsigned len = vfat_striptail_len(qname);
	if (len == 0)
		return -ENOENT;
	auto* slots = kmalloc_array<msdos_dir_slot>(FAT_MAX_SLOTS, GFP_KERNEL);
	if (!slots)
		return -ENOMEM;
	int nr_slots;
	int err = vfat_build_slots(dir, reinterpret_cast<const unsigned char*>(qname->name), static_cast<int>(len),
		is_dir, cluster, ts, slots, &nr_slots);
	if (!err)
		err = fat_add_entries(dir, slots, nr_slots, sinfo);
	kfree(slots);
	if (err)
		return err;
	// The directory's times: the entry carries its own.
	dir->i_ctime = dir->i_mtime = dir->i_atime = *ts;
	fat_inode_dir_dirty(dir);
	return 0;
}

int vfat_find(inode* dir, const hashed_name* qname, fat_slot_info* sinfo)
{
	unsigned len = vfat_striptail_len(qname);
	if (len == 0)
		return -ENOENT;
	return fat_search_long(dir, reinterpret_cast<const unsigned char*>(qname->name), static_cast<int>(len), sinfo);
}

dentry* vfat_lookup(inode* dir, dentry* d, path_walk_state*)
{
	superblock* sb = dir->i_sb;
	fat_slot_info sinfo;
	inode* ino = nullptr;
	lock_super(sb);
	int err = vfat_find(dir, &d->d_name, &sinfo);
	if (err && err != -ENOENT) {
		unlock_super(sb);
		return ERR_PTR<dentry>(err);
	}
	if (!err) {
		ino = fat_build_inode(sb, sinfo.de, sinfo.i_pos);
		brelse(sinfo.bh);
		if (IS_ERR(ino)) {
			unlock_super(sb);
			return ERR_PTR<dentry>(PTR_ERR(ino));
		}
		// The long name and its alias are one file: its entry in the
		// cache under the other spelling is the answer, renamed to the
		// spelling just asked for (a directory keeps its own).
		if (dentry* alias = fat_lookup_alias(ino, d)) {
			unlock_super(sb);
			if (!IS_ERR(alias) && !S_ISDIR(ino->i_mode))
				d_move(alias, d);
			iput(ino);
			return alias;
		}
	}
	unlock_super(sb);
	d->d_op = sb->s_root->d_op;
	d->d_time = MSDOS_I(dir)->i_dir_version;
	return d_splice_alias(ino, d);
}

int vfat_create(inode* dir, dentry* d, int, path_walk_state*)
{
	superblock* sb = dir->i_sb;
	fat_slot_info sinfo;
	lock_super(sb);
	timespec ts = current_fs_time(sb);
	int err = vfat_add_entry(dir, &d->d_name, 0, 0, &ts, &sinfo);
	if (!err) {
		MSDOS_I(dir)->i_dir_version++;
		inode* ino = fat_build_inode(sb, sinfo.de, sinfo.i_pos);
		brelse(sinfo.bh);
		if (IS_ERR(ino)) {
			err = PTR_ERR(ino);
		} else {
			ino->i_mtime = ino->i_atime = ino->i_ctime = ts;
			d->d_time = MSDOS_I(dir)->i_dir_version;
			d_instantiate(d, ino);
		}
	}
	unlock_super(sb);
	return err;
}

int vfat_rmdir(inode* dir, dentry* d)
{
	inode* ino = d->d_inode;
	superblock* sb = dir->i_sb;
	fat_slot_info sinfo;
	lock_super(sb);
	int err = fat_dir_empty(ino);
	if (!err)
		err = vfat_find(dir, &d->d_name, &sinfo);
	if (!err)
		err = fat_remove_entries(dir, &sinfo);
	if (!err) {
		dir->i_nlink--;
		ino->i_nlink = 0;
		ino->i_mtime = ino->i_atime = current_fs_time(sb);
		fat_detach(ino);
	}
	unlock_super(sb);
	return err;
}

int vfat_unlink(inode* dir, dentry* d)
{
	inode* ino = d->d_inode;
	superblock* sb = dir->i_sb;
	fat_slot_info sinfo;
	lock_super(sb);
	int err = vfat_find(dir, &d->d_name, &sinfo);
	if (!err)
		err = fat_remove_entries(dir, &sinfo);
	if (!err) {
		ino->i_nlink = 0;
		ino->i_mtime = ino->i_atime = current_fs_time(sb);
		fat_detach(ino);
	}
	unlock_super(sb);
	return err;
}

int vfat_mkdir(inode* dir, dentry* d, int)
{
	superblock* sb = dir->i_sb;
	fat_slot_info sinfo;
	lock_super(sb);
	timespec ts = current_fs_time(sb);
	int err;
	int cluster = fat_alloc_new_dir(dir, &ts);
	if (cluster < 0) {
		err = cluster;
		goto out;
	}
	err = vfat_add_entry(dir, &d->d_name, 1, cluster, &ts, &sinfo);
	if (err) {
		(void)fat_free_clusters(dir, cluster);
		goto out;
	}
	MSDOS_I(dir)->i_dir_version++;
	dir->i_nlink++;
	{
		inode* ino = fat_build_inode(sb, sinfo.de, sinfo.i_pos);
		brelse(sinfo.bh);
		if (IS_ERR(ino)) {
			err = PTR_ERR(ino);
			goto out;
		}
		ino->i_nlink = 2;
		ino->i_mtime = ino->i_atime = ino->i_ctime = ts;
		d->d_time = MSDOS_I(dir)->i_dir_version;
		d_instantiate(d, ino);
	}
out:
	unlock_super(sb);
	return err;
}

int vfat_rename(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry)
{
	superblock* sb = old_dir->i_sb;
	fat_rename r = {};
	r.old_dir = old_dir;
	r.new_dir = new_dir;
	r.old_inode = old_dentry->d_inode;
	r.new_inode = new_dentry->d_inode;
	r.hidden = -1;
	lock_super(sb);
	int err = vfat_find(old_dir, &old_dentry->d_name, &r.old_sinfo);
	if (!err)
		err = fat_rename_start(&r);
	if (!err) {
		r.ts = current_fs_time(sb);
		if (r.new_inode) {
			err = fat_rename_take_target(&r);
		} else {
			err = vfat_add_entry(new_dir, &new_dentry->d_name, r.is_dir, 0, &r.ts, &r.sinfo);
			r.new_i_pos = r.sinfo.i_pos;
		}
	}
	if (!err)
		err = fat_rename_move(&r, "vfat_rename");
	fat_rename_release(&r);
	unlock_super(sb);
	return err;
}

const inode_operations vfat_dir_inode_operations = {
	.create = vfat_create,
	.lookup = vfat_lookup,
	.unlink = vfat_unlink,
	.mkdir = vfat_mkdir,
	.rmdir = vfat_rmdir,
	.rename = vfat_rename,
	.setattr = fat_setattr,
	.getattr = fat_getattr,
};

int vfat_fill_super(superblock* sb, void* data, int silent)
{
	int res = fat_fill_super(sb, data, silent, &vfat_dir_inode_operations, 1);
	if (res)
		return res;
	if (MSDOS_SB(sb)->options.name_check != 's')
		sb->s_root->d_op = &vfat_ci_dentry_ops;
	else
		sb->s_root->d_op = &vfat_dentry_ops;
	return 0;
}

int vfat_get_sb(fs_type* type, unsigned flags, const char* dev_name, void* data, vfsmount* mnt)
{
	return get_sb_bdev(type, flags, dev_name, data, vfat_fill_super, mnt);
}

fs_type vfat_fs_type = {
	.fs_name = "vfat",
	.fs_flags = FST_REQUIRES_DEV,
	.get_sb = vfat_get_sb,
	.kill_super = kill_block_super,
};

int __init init_vfat_fs() { return register_filesystem(&vfat_fs_type); }
fs_initcall(init_vfat_fs);

} // namespace
