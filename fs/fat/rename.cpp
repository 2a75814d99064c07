// The half of a rename both name layers share: the 8.3 layer and the long
// name layer each find the old entry and make (or find) the new one; moving
// the inode to the new entry, pointing a moved directory's ".." at its new
// parent, removing the old entry and undoing those steps on an error are
// the same for both.
#include <zuvex/buffer_head.h>
#include <zuvex/kernel.h>
#include "fat.h"

int fat_rename_start(fat_rename* r)
{
	r->is_dir = S_ISDIR(r->old_inode->i_mode);
	r->update_dotdot = r->is_dir && r->old_dir != r->new_dir;
	r->old_attrs = MSDOS_I(r->old_inode)->i_attrs;
	if (r->update_dotdot) {
		loff_t dotdot_i_pos;
		if (fat_get_dotdot_entry(r->old_inode, &r->dotdot_bh, &r->dotdot_de, &dotdot_i_pos) < 0)
			return -EIO;
	}
	return 0;
}

int fat_rename_take_target(fat_rename* r)
{
	if (r->is_dir) {
		int err = fat_dir_empty(r->new_inode);
		if (err)
			return err;
	}
	r->new_i_pos = MSDOS_I(r->new_inode)->i_pos;
	fat_detach(r->new_inode);
	return 0;
}

namespace {

void set_hidden(const fat_rename* r)
{
	if (r->hidden < 0)
		return;
	if (r->hidden)
		MSDOS_I(r->old_inode)->i_attrs |= ATTR_HIDDEN;
	else
		MSDOS_I(r->old_inode)->i_attrs &= ~ATTR_HIDDEN;
}

} // namespace

int fat_rename_move(fat_rename* r, const char* who)
{
	inode *old_dir = r->old_dir, *new_dir = r->new_dir;
	inode *old_inode = r->old_inode, *new_inode = r->new_inode;
	int err, corrupt = 0;
	MSDOS_I(new_dir)->i_dir_version++;
	fat_detach(old_inode);
	fat_attach(old_inode, r->new_i_pos);
	set_hidden(r);
	if (fat_has_sync_dirs(new_dir)) {
		err = fat_sync_inode(old_inode);
		if (err)
			goto error_inode;
	} else {
		mark_inode_dirty(old_inode);
	}
	if (r->update_dotdot) {
		fat_set_start(r->dotdot_de, MSDOS_I(new_dir)->i_logstart);
		mark_buffer_dirty_inode(r->dotdot_bh, old_inode);
		if (fat_has_sync_dirs(new_dir)) {
			err = sync_dirty_buffer(r->dotdot_bh);
			if (err)
				goto error_dotdot;
		}
		old_dir->i_nlink--;
		if (!new_inode)
			new_dir->i_nlink++;
	}
	err = fat_remove_entries(old_dir, &r->old_sinfo);
	r->old_sinfo.bh = nullptr;
	if (err)
		goto error_dotdot;
	MSDOS_I(old_dir)->i_dir_version++;
	old_dir->i_ctime = old_dir->i_mtime = r->ts;
	fat_inode_dir_dirty(old_dir);
	if (new_inode) {
		new_inode->i_nlink -= r->is_dir ? 2 : 1;
		if (static_cast<int>(new_inode->i_nlink) < 0)
			new_inode->i_nlink = 0;
		new_inode->i_ctime = r->ts;
	}
	return 0;
error_dotdot:
	// The steps done so far are undone.
	corrupt = 1;
	if (r->update_dotdot) {
		fat_set_start(r->dotdot_de, MSDOS_I(old_dir)->i_logstart);
		mark_buffer_dirty_inode(r->dotdot_bh, old_inode);
		corrupt |= sync_dirty_buffer(r->dotdot_bh);
	}
error_inode:
	fat_detach(old_inode);
	fat_attach(old_inode, r->old_sinfo.i_pos);
	MSDOS_I(old_inode)->i_attrs = r->old_attrs;
	if (new_inode) {
		fat_attach(new_inode, r->new_i_pos);
		if (corrupt)
			corrupt |= fat_sync_inode(new_inode);
	} else {
		int err2 = fat_remove_entries(new_dir, &r->sinfo);
		r->sinfo.bh = nullptr;
		if (corrupt)
			corrupt |= err2;
	}
	if (corrupt < 0)
		fat_fs_panic(new_dir->i_sb, "%s: Filesystem corrupted (i_pos %lld)", who, r->sinfo.i_pos);
	return err;
}

void fat_rename_release(fat_rename* r)
{
	brelse(r->sinfo.bh);
	brelse(r->dotdot_bh);
	brelse(r->old_sinfo.bh);
}
