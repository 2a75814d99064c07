// The msdos filesystem type: every name squeezed into the 11-byte short
// form, hidden files shown with a leading dot under dotsOK.
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/string.h>
#include "../fat/fat.h"

namespace {

// Turns the names users give into space-padded 11-byte keys and uses those keys to look up,
// create, remove and rename directory entries. Nearly everything passes through msdos_format_name:
// the dentry hash and compare use it so that different spellings of one key meet in the cache, and
// the directory operations use its result to scan or add entries. The leading dot is not in the
// key, so it travels separately as the hidden attribute. Changes run under the superblock's lock,
// and the inodes are flushed once it is released.
constexpr char bad_chars[] = "*?<>|\"";
// Refused only when name_check is 's'; bad_chars is refused in every mode but 'r'.
constexpr char bad_if_strict[] = "+=,; ";

// Fills all 11 bytes of res or returns -EINVAL: "a.b" becomes A, seven spaces, B, two spaces. A
// name too long for its part is cut, or refused when name_check is 's'.
int msdos_format_name(const unsigned char* name, int len, unsigned char* res, fat_mount_opts* opts)
{
	unsigned char *walk, c;
	int space;
	if (name[0] == '.') {
		if (opts->dotsOK) {
			name++;
			len--;
		} else {
			return -EINVAL;
		}
	}
	// Starts at 1 so that an empty base is refused: "." under dotsOK has nothing left after its
	// dot. Afterwards it tells whether the last character stored was a space, which may not end a
	// part.
	space = 1;
	c = 0;
	for (walk = res; len && walk - res < 8; walk++) {
		c = *name++;
		len--;
		// strchr also matches the terminator, so a NUL byte inside the name is refused here as
		// well.
		if (opts->name_check != 'r' && strchr(bad_chars, c))
			return -EINVAL;
		if (opts->name_check == 's' && strchr(bad_if_strict, c))
			return -EINVAL;
		if (c >= 'A' && c <= 'Z' && opts->name_check == 's')
			return -EINVAL;
		if (c < ' ' || c == ':' || c == '\\')
			return -EINVAL;
		if ((res == walk) && (c == DELETED_FLAG))
			c = IS_FREE_E5_STANDIN;
		if (c == '.')
			break;
		space = c == ' ';
		*walk = (!opts->nocase && c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c;
	}
	if (space)
		return -EINVAL;
	// The base filled all 8 bytes and more follows: strict checking accepts only a dot next.
	// "abcdefgh.txt" passes, "abcdefghi" does not.
	if (opts->name_check == 's' && len && c != '.') {
		c = *name++;
		len--;
		if (c != '.')
			return -EINVAL;
	}
	// Drops the rest of a long base up to its dot, so "longfilename.text" ends as LONGFILETEX.
	while (c != '.' && len--)
		c = *name++;
	if (c == '.') {
		while (walk - res < 8)
			*walk++ = ' ';
		while (len > 0 && walk - res < static_cast<int>(MSDOS_NAME)) {
			c = *name++;
			len--;
			if (opts->name_check != 'r' && strchr(bad_chars, c))
				return -EINVAL;
			if (opts->name_check == 's' && strchr(bad_if_strict, c))
				return -EINVAL;
			if (c < ' ' || c == ':' || c == '\\')
				return -EINVAL;
			// A second dot ends the extension unless checking is strict: "a.b.c" gives the same
			// key as "a.b".
			if (c == '.') {
				if (opts->name_check == 's')
					return -EINVAL;
				break;
			}
			if (c >= 'A' && c <= 'Z' && opts->name_check == 's')
				return -EINVAL;
			space = c == ' ';
			if (!opts->nocase && c >= 'a' && c <= 'z')
				*walk++ = static_cast<unsigned char>(c - 32);
			else
				*walk++ = c;
		}
		// For "foo." the extension loop stores nothing, so space still holds the base's result and
		// the name passes with a blank extension.
		if (space)
			return -EINVAL;
		if (opts->name_check == 's' && len)
			return -EINVAL;
	}
	while (walk - res < static_cast<int>(MSDOS_NAME))
		*walk++ = ' ';
	return 0;
}

// Returns 0 with sinfo filled and its buffer held for the caller. A name that cannot be formatted
// cannot be on the volume, hence -ENOENT.
int msdos_find(inode* dir, const unsigned char* name, int len, fat_slot_info* sinfo)
{
	fat_sb_info* s = MSDOS_SB(dir->i_sb);
	unsigned char msdos_name[MSDOS_NAME];
	int err = msdos_format_name(name, len, msdos_name, &s->options);
	if (err)
		return -ENOENT;
	err = fat_scan(dir, msdos_name, sinfo);
	if (!err && s->options.dotsOK) {
		bool dotted = name[0] == '.';
		bool hidden = sinfo->de->attr & ATTR_HIDDEN;
		// The 11 bytes match both .hello and hello; the hidden attribute decides which one exists.
		// On a mismatch the buffer is released here, since the caller sees only an error.
		if (dotted != hidden) {
			brelse(sinfo->bh);
			sinfo->bh = nullptr;
			err = -ENOENT;
		}
	}
	return err;
}

// Hashes the key, not the typed name, so that spellings msdos_cmp calls equal get the same hash. A
// name that cannot be formatted keeps the hash it came with, and the lookup goes on.
int msdos_hash(dentry* d, hashed_name* q)
{
	fat_mount_opts* options = &MSDOS_SB(d->d_sb)->options;
	unsigned char msdos_name[MSDOS_NAME];
	int error = msdos_format_name(reinterpret_cast<const unsigned char*>(q->name), static_cast<int>(q->len),
		msdos_name, options);
	if (!error)
		q->hash = full_name_hash(reinterpret_cast<char*>(msdos_name), MSDOS_NAME);
	return 0;
}

int msdos_cmp(dentry* d, hashed_name* a, hashed_name* b)
{
	fat_mount_opts* options = &MSDOS_SB(d->d_sb)->options;
	unsigned char a_msdos_name[MSDOS_NAME], b_msdos_name[MSDOS_NAME];
	int error = msdos_format_name(reinterpret_cast<const unsigned char*>(a->name), static_cast<int>(a->len),
		a_msdos_name, options);
	if (!error)
		error = msdos_format_name(reinterpret_cast<const unsigned char*>(b->name), static_cast<int>(b->len),
			b_msdos_name, options);
	// With no key for one of the names, only identical bytes count as equal, which agrees with the
	// raw hash msdos_hash left in place.
	if (error) {
		if (a->len == b->len && !memcmp(a->name, b->name, a->len))
			return 0;
		return 1;
	}
	// Under dotsOK the leading dot names the hidden entry: .hello and
	// hello are different lookups although they share the 11 bytes.
	if (options->dotsOK && (a->len && a->name[0] == '.') != (b->len && b->name[0] == '.'))
		return 1;
	return memcmp(a_msdos_name, b_msdos_name, MSDOS_NAME) ? 1 : 0;
}

// With these set on a directory, the path walk's cached stretch stops there and each name below it
// takes the full step, which calls d_hash.
const dentry_ops msdos_dentry_operations = {
	.d_hash = msdos_hash,
	.d_compare = msdos_cmp,
};

dentry* msdos_lookup(inode* dir, dentry* d, path_walk_state*)
{
	superblock* sb = dir->i_sb;
	fat_slot_info sinfo;
	inode* ino = nullptr;
	lock_super(sb);
	int res = msdos_find(dir, reinterpret_cast<const unsigned char*>(d->d_name.name),
		static_cast<int>(d->d_name.len), &sinfo);
	// A missing name is no error: ino stays null and d becomes a negative dentry, which a later
	// create can fill.
	if (res == -ENOENT) {
		res = 0;
	} else if (!res) {
		ino = fat_build_inode(sb, sinfo.de, sinfo.i_pos);
		// The entry is read through sinfo.de while building the inode, so the buffer goes only
		// afterwards, whether or not the build worked.
		brelse(sinfo.bh);
		if (IS_ERR(ino)) {
			res = static_cast<int>(PTR_ERR(ino));
			ino = nullptr;
		} else if (dentry* alias = fat_lookup_alias(ino, d)) {
			unlock_super(sb);
			// The alias is returned in place of d, so the inode reference just obtained is
			// surplus.
			iput(ino);
			return alias;
		}
	}
	unlock_super(sb);
	if (res)
		return ERR_PTR<dentry>(res);
	d->d_op = &msdos_dentry_operations;
	return d_splice_alias(ino, d);
}

// Takes a name already in 11-byte form and writes one entry. A cluster of 0 means no data yet, as
// for a new file. The directory's times change only once the entry is in.
int msdos_add_entry(inode* dir, const unsigned char* name, int is_dir, int is_hid, int cluster, timespec* ts,
	fat_slot_info* sinfo)
{
	fat_sb_info* s = MSDOS_SB(dir->i_sb);
	msdos_dir_entry de = {};
	memcpy(de.name, name, MSDOS_NAME);
	de.attr = is_dir ? ATTR_DIR : ATTR_ARCH;
	if (is_hid)
		de.attr |= ATTR_HIDDEN;
	fat_time_unix2fat(s, ts, &de.time, &de.date, nullptr);
	fat_set_start(&de, cluster);
	int err = fat_add_entries(dir, &de, 1, sinfo);
	if (err)
		return err;
	dir->i_ctime = dir->i_mtime = *ts;
	fat_inode_dir_dirty(dir);
	return 0;
}

// The 8.3 form of a new entry's name, refused when the directory holds
// it already; a leading dot the 8.3 form dropped marks the entry hidden.
int msdos_new_name(inode* dir, dentry* d, unsigned char* msdos_name, int* is_hid)
{
	const auto* name = reinterpret_cast<const unsigned char*>(d->d_name.name);
	int err = msdos_format_name(name, static_cast<int>(d->d_name.len), msdos_name,
		&MSDOS_SB(dir->i_sb)->options);
	if (err)
		return err;
	*is_hid = name[0] == '.' && msdos_name[0] != '.';
	fat_slot_info sinfo;
	// A result of 0 means the key is taken. The dot is not part of it, so .hello is refused where
	// hello exists.
	if (!fat_scan(dir, msdos_name, &sinfo)) {
		brelse(sinfo.bh);
		return -EINVAL;
	}
	return 0;
}

// The inode of an entry just added, bound to its dentry.
int msdos_instantiate(dentry* d, superblock* sb, fat_slot_info* sinfo, const timespec& ts)
{
	// Releases the buffer in sinfo on success and on failure, so callers must not touch sinfo->de
	// afterwards.
	inode* ino = fat_build_inode(sb, sinfo->de, sinfo->i_pos);
	brelse(sinfo->bh);
	if (IS_ERR(ino))
		return static_cast<int>(PTR_ERR(ino));
	ino->i_mtime = ino->i_atime = ino->i_ctime = ts;
	d_instantiate(d, ino);
	return 0;
}

int msdos_create(inode* dir, dentry* d, int, path_walk_state*)
{
	superblock* sb = dir->i_sb;
	{
		// The guard's block ends before the flush below, so the inodes are written back without
		// the lock. Early returns release it too.
		mutex_guard g(&sb->s_lock);
		unsigned char msdos_name[MSDOS_NAME];
		int is_hid;
		if (int err = msdos_new_name(dir, d, msdos_name, &is_hid))
			return err;
		timespec ts = current_fs_time(sb);
		fat_slot_info sinfo;
		if (int err = msdos_add_entry(dir, msdos_name, 0, is_hid, 0, &ts, &sinfo))
			return err;
		if (int err = msdos_instantiate(d, sb, &sinfo, ts))
			return err;
	}
	return fat_flush_inodes(sb, dir, d->d_inode);
}

// Takes d's entry out of dir and its inode off the volume (a directory only
// when empty, with its ".." link to dir), under the volume's lock; then
// writes both inodes back.
int msdos_remove(inode* dir, dentry* d, bool is_dir)
{
	superblock* sb = dir->i_sb;
	inode* ino = d->d_inode;
	int err;
	{
		mutex_guard g(&sb->s_lock);
		fat_slot_info sinfo;
		// Each step runs only if the one before succeeded, so a directory with entries is refused
		// before anything changes, and sinfo is used only after msdos_find filled it.
		err = is_dir ? fat_dir_empty(ino) : 0;
		if (!err)
			err = msdos_find(dir, reinterpret_cast<const unsigned char*>(d->d_name.name),
				static_cast<int>(d->d_name.len), &sinfo);
		if (!err)
			err = fat_remove_entries(dir, &sinfo);
		if (!err) {
			if (is_dir)
				dir->i_nlink--;
			// An entry is the inode's only name here, as no link operation is offered, so the
			// count drops straight to zero, for a directory as well.
			ino->i_nlink = 0;
			ino->i_ctime = current_fs_time(sb);
			fat_detach(ino);
		}
	}
	if (!err)
		err = fat_flush_inodes(sb, dir, ino);
	return err;
}

int msdos_rmdir(inode* dir, dentry* d) { return msdos_remove(dir, d, true); }

int msdos_mkdir(inode* dir, dentry* d, int)
{
	superblock* sb = dir->i_sb;
	{
		mutex_guard g(&sb->s_lock);
		unsigned char msdos_name[MSDOS_NAME];
		int is_hid;
		if (int err = msdos_new_name(dir, d, msdos_name, &is_hid))
			return err;
		timespec ts = current_fs_time(sb);
		// The cluster comes first because the new entry must record it; if adding the entry fails,
		// it is given back.
		int cluster = fat_alloc_new_dir(dir, &ts);
		if (cluster < 0)
			return cluster;
		fat_slot_info sinfo;
		if (int err = msdos_add_entry(dir, msdos_name, 1, is_hid, cluster, &ts, &sinfo)) {
			(void)fat_free_clusters(dir, cluster);
			return err;
		}
		// The child's ".." counts as a link to the parent.
		dir->i_nlink++;
		if (int err = msdos_instantiate(d, sb, &sinfo, ts))
			return err;
		// One link for its name in the parent and one for its own ".".
		d->d_inode->i_nlink = 2;
	}
	return fat_flush_inodes(sb, dir, d->d_inode);
}

int msdos_unlink(inode* dir, dentry* d) { return msdos_remove(dir, d, false); }

// Changes only the inode in memory; the caller has to write it out.
void set_hidden_attr(inode* ino, int is_hid)
{
	if (is_hid)
		MSDOS_I(ino)->i_attrs |= ATTR_HIDDEN;
	else
		MSDOS_I(ino)->i_attrs &= ~ATTR_HIDDEN;
}

// Runs under the lock msdos_rename takes. There are three cases: only the dot changes, an existing
// target is taken over, or a new entry is added; the last two finish in fat_rename_move.
int do_msdos_rename(inode* old_dir, unsigned char* old_name, dentry* old_dentry, inode* new_dir,
	unsigned char* new_name, dentry* new_dentry, int is_hid)
{
	// Zeroed because every exit goes through fat_rename_release, which must find nulls in whatever
	// was not reached.
	fat_rename r = {};
	r.old_dir = old_dir;
	r.new_dir = new_dir;
	r.old_inode = old_dentry->d_inode;
	r.new_inode = new_dentry->d_inode;
	r.hidden = is_hid;
	int err = fat_scan(old_dir, old_name, &r.old_sinfo);
	if (err) {
		err = -EIO;
		goto out;
	}
	err = fat_rename_start(&r);
	if (err)
		goto out;
	// The result is kept, not returned at once: 0 means the key exists in new_dir, which each case
	// below judges differently.
	err = fat_scan(new_dir, new_name, &r.sinfo);
	if (!err && !r.new_inode) {
		// The same entry with only its leading dot changed.
		if (r.sinfo.de != r.old_sinfo.de) {
			err = -EINVAL;
			goto out;
		}
		set_hidden_attr(r.old_inode, is_hid);
		// The entry itself carries the change (listings read it).
		err = fat_write_inode(r.old_inode, fat_has_sync_dirs(old_dir));
		if (err) {
			// The write failed, so the attributes in memory go back to what they were.
			MSDOS_I(r.old_inode)->i_attrs = r.old_attrs;
			goto out;
		}
		MSDOS_I(old_dir)->i_dir_version++;
		old_dir->i_ctime = old_dir->i_mtime = current_fs_time(old_dir->i_sb);
		fat_inode_dir_dirty(old_dir);
		goto out;
	}
	r.ts = current_fs_time(r.old_inode->i_sb);
	if (r.new_inode) {
		// A target inode whose entry the scan did not find ends the rename with the scan's error.
		if (!err)
			err = fat_rename_take_target(&r);
		if (err)
			goto out;
	} else {
		brelse(r.sinfo.bh);
		r.sinfo.bh = nullptr;
		err = msdos_add_entry(new_dir, new_name, r.is_dir, is_hid, 0, &r.ts, &r.sinfo);
		if (err)
			goto out;
		r.new_i_pos = r.sinfo.i_pos;
	}
	err = fat_rename_move(&r, "do_msdos_rename");
out:
	fat_rename_release(&r);
	return err;
}

int msdos_rename(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry)
{
	superblock* sb = old_dir->i_sb;
	unsigned char old_msdos_name[MSDOS_NAME], new_msdos_name[MSDOS_NAME];
	lock_super(sb);
	int err = msdos_format_name(reinterpret_cast<const unsigned char*>(old_dentry->d_name.name),
		static_cast<int>(old_dentry->d_name.len), old_msdos_name, &MSDOS_SB(old_dir->i_sb)->options);
	if (!err)
		err = msdos_format_name(reinterpret_cast<const unsigned char*>(new_dentry->d_name.name),
			static_cast<int>(new_dentry->d_name.len), new_msdos_name, &MSDOS_SB(new_dir->i_sb)->options);
	if (!err) {
		// Under dotsOK the dot was stripped from the key, so it must reach the entry as the hidden
		// attribute.
		int is_hid = new_dentry->d_name.name[0] == '.' && new_msdos_name[0] != '.';
		err = do_msdos_rename(old_dir, old_msdos_name, old_dentry, new_dir, new_msdos_name, new_dentry, is_hid);
	}
	unlock_super(sb);
	if (!err)
		err = fat_flush_inodes(sb, old_dir, new_dir);
	return err;
}

// There is no link, symlink or mknod, so the generic calls answer -EPERM for those.
const inode_operations msdos_dir_inode_operations = {
	.create = msdos_create,
	.lookup = msdos_lookup,
	.unlink = msdos_unlink,
	.mkdir = msdos_mkdir,
	.rmdir = msdos_rmdir,
	.rename = msdos_rename,
	.setattr = fat_setattr,
	.getattr = fat_getattr,
};

int msdos_fill_super(superblock* sb, void* data, int silent)
{
	int res = fat_fill_super(sb, data, silent, &msdos_dir_inode_operations, 0);
	if (res)
		return res;
	sb->s_flags |= MF_NOATIME;
	// The root never passes through msdos_lookup, which sets these on other dentries; without
	// them, names directly below the root would be hashed as typed.
	sb->s_root->d_op = &msdos_dentry_operations;
	return 0;
}

int msdos_get_sb(fs_type* type, unsigned flags, const char* dev_name, void* data, vfsmount* mnt)
{
	return get_sb_bdev(type, flags, dev_name, data, msdos_fill_super, mnt);
}

fs_type msdos_fs_type = {
	.fs_name = "msdos",
	.fs_flags = FST_REQUIRES_DEV,
	.get_sb = msdos_get_sb,
	.kill_super = kill_block_super,
};

int __init init_msdos_fs() { return register_filesystem(&msdos_fs_type); }
fs_initcall(init_msdos_fs);

} // namespace
