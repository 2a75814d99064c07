// sysfs inodes and dentries: built on demand from the directory entries
// when names are looked up, dropped again when the tree changes.
#include <zuvex/backing-dev.h>
#include <zuvex/bug.h>
#include <zuvex/capability.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/uaccess.h>
#include "sysfs.h"

// Builds inodes and dentries for the entry tree on demand. A lookup finds the entry under the tree
// mutex, obtains a cached or new inode and stores the referenced entry in the dentry, where
// readdir, readlink and setattr pick it up. Inodes and entries are matched by inode number.
// Attributes set by users are kept in a record on the entry, because an inode can be dropped and
// rebuilt. When the tree changes, cached names are unhashed so that the next access looks them up
// again.
superblock* sysfs_superblock;

namespace {

const mapping_ops sysfs_aops = {
	.readpage = simple_readpage,
	.set_page_dirty = page_dirty_no_writeback,
	.write_begin = simple_write_begin,
	.write_end = simple_write_end,
};

const inode_operations sysfs_default_inode_operations = {
	.setattr = sysfs_inode_setattr,
};

// A hash search's test: called under inode_lock.
int inode_matches(inode* ino, void* data) __must_hold(inode_lock)
{
	// An inode still marked new is not yet ready for use and does not match.
	return ino->i_ino == static_cast<sysfs_dir_entry*>(data)->ino && !(ino->i_state & ISTATE_NEW);
}

void sysfs_dentry_iput(dentry* d, inode* ino)
{
	// Gives back the reference that sysfs_dir_lookup stored in the dentry.
	sysfs_put(static_cast<sysfs_dir_entry*>(d->d_fsdata));
	d->d_fsdata = nullptr;
	iput(ino);
}

const dentry_ops sysfs_dentry_ops = {
	.d_iput = sysfs_dentry_iput,
};

unsigned child_dir_count(sysfs_dir_entry* sd)
{
	unsigned n = 0;
	for (sysfs_dir_entry* c = sd->s.dir.children; c; c = c->sibling)
		if (sysfs_type(c) == SYSFS_DIR)
			n++;
	return n;
}

// Returns nullptr when d itself now carries the inode. An unknown name gives an error and leaves
// no negative dentry, so a file created later is found.
dentry* sysfs_dir_lookup(inode*, dentry* d, path_walk_state*)
{
	auto* parent = static_cast<sysfs_dir_entry*>(d->d_parent->d_fsdata);
	sysfs_dir_entry* sd;
	{
		mutex_guard g(&sysfs_tree_mutex);
		sd = sysfs_child_find(parent, d->d_name.name);
		if (!sd)
			return ERR_PTR<dentry>(-ENOENT);
		// Pinned before the mutex is dropped; sysfs_inode_get takes the same mutex for directories
		// and must be called without it.
		sysfs_get(sd);
	}
	inode* ino = sysfs_inode_get(sd);
	if (!ino) {
		sysfs_put(sd);
		return ERR_PTR<dentry>(-ENOMEM);
	}
	// The operations and the entry must be set before d_add makes the dentry visible to others.
	d->d_op = &sysfs_dentry_ops;
	d->d_fsdata = sd;
	d_add(d, ino);
	return nullptr;
}

// Positions 0 and 1 stand for the dot entries, and from 2 up the position is the inode number of
// the next child. This works because children are sorted by number and start at 2.
int sysfs_dir_readdir(file* f, void* buf, filldir_t filldir)
{
	dentry* d = f->f_path.dentry;
	auto* sd = static_cast<sysfs_dir_entry*>(d->d_fsdata);
	constexpr loff_t END = 0x7fffffff;
	if (f->f_pos == 0) {
		if (filldir(buf, ".", 1, 0, sd->ino, S_IFDIR >> 12))
			return 0;
		f->f_pos++;
	}
	if (f->f_pos == 1) {
		// The root has no parent and serves as its own.
		u32 pino = sd->parent ? sd->parent->ino : sd->ino;
		if (filldir(buf, "..", 2, 1, pino, S_IFDIR >> 12))
			return 0;
		f->f_pos++;
	}
	if (f->f_pos >= 2 && f->f_pos < END) {
		mutex_lock(&sysfs_tree_mutex);
		sysfs_dir_entry* c = sd->s.dir.children;
		// Resumes at the first child not below the saved position. If the listing stopped at 7 and
		// that entry has since gone, it goes on with the next higher number.
		while (c && c->ino < f->f_pos)
			c = c->sibling;
		for (; c; c = c->sibling) {
			f->f_pos = c->ino;
			// The type bits shifted down give the directory entry type: 0040000 becomes 4. When
			// filldir reports a full buffer, f_pos already names this child, so the next call
			// offers it again.
			if (filldir(buf, c->name, static_cast<int>(strlen(c->name)), f->f_pos, c->ino, c->mode >> 12))
				break;
		}
		if (!c)
			f->f_pos = END;
		mutex_unlock(&sysfs_tree_mutex);
	}
	return 0;
}

int sysfs_readlink(dentry* d, user_ptr<char> buf, int len)
{
	auto* sd = static_cast<sysfs_dir_entry*>(d->d_fsdata);
	char* page = kzalloc_array<char>(4096, GFP_KERNEL);
	if (!page)
		return -ENOMEM;
	int err = sysfs_link_path(sd, page);
	if (!err) {
		int n = static_cast<int>(strlen(page));
		// A short buffer gets a truncated path, and no terminator is copied.
		if (n > len)
			n = len;
		err = copy_to_user(buf, page, static_cast<unsigned long>(n)) ? -EFAULT : n;
	}
	kfree(page);
	return err;
}

// Each walk gets a text of its own, freed by put_link.
void* sysfs_link_follow(dentry* d, path_walk_state* nd)
{
	auto* sd = static_cast<sysfs_dir_entry*>(d->d_fsdata);
	char* page = kzalloc_array<char>(4096, GFP_KERNEL);
	if (!page)
		return ERR_PTR<void>(-ENOMEM);
	if (int err = sysfs_link_path(sd, page)) {
		kfree(page);
		return ERR_PTR<void>(err);
	}
	if (int err = vfs_follow_link(nd, page)) {
		// The walk does not call put_link after an error, so the text is freed here.
		kfree(page);
		return ERR_PTR<void>(err);
	}
	return page;
}

void sysfs_link_put(dentry*, path_walk_state*, void* cookie) { kfree(cookie); }

} // namespace

backing_dev_info sysfs_backing_dev_info = {
	.ra_pages = 0,
	.capabilities = BDI_CAP_NO_ACCT_DIRTY | BDI_CAP_NO_WRITEBACK | BDI_CAP_NO_ACCT_WB,
	.unplug_io_fn = default_unplug_io_fn,
};

const file_ops sysfs_dir_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.readdir = sysfs_dir_readdir,
};

const inode_operations sysfs_dir_inode_operations = {
	.lookup = sysfs_dir_lookup,
	.setattr = sysfs_inode_setattr,
};

const inode_operations sysfs_link_inode_operations = {
	.readlink = sysfs_readlink,
	.follow_link = sysfs_link_follow,
	.put_link = sysfs_link_put,
	.setattr = sysfs_inode_setattr,
};

// Returns a referenced inode that the caller must iput, or nullptr if none is in memory or no
// superblock is set yet.
inode* sysfs_cached_inode(sysfs_dir_entry* sd)
{
	if (!sysfs_superblock)
		return nullptr;
	return ilookup5(sysfs_superblock, sd->ino, inode_matches, sd);
}

// Returns the cached inode or builds one from the entry. The caller must not hold the tree mutex,
// which the directory case takes.
inode* sysfs_inode_get(sysfs_dir_entry* sd)
{
	if (inode* ino = sysfs_cached_inode(sd))
		return ino;
	inode* ino = new_inode(sysfs_superblock);
	if (!ino)
		return nullptr;
	ino->i_ino = sd->ino;
	ino->i_mapping->a_ops = &sysfs_aops;
	ino->i_mapping->backing_dev = &sysfs_backing_dev_info;
	ino->i_ops = &sysfs_default_inode_operations;
	// Attributes changed earlier by a user win over the defaults of root ownership and the present
	// time.
	if (sysfs_persist_attrs* ia = sd->inode_attr_change) {
		ino->i_mode = ia->mode;
		ino->i_uid = ia->uid;
		ino->i_gid = ia->gid;
		ino->i_atime = ia->atime;
		ino->i_mtime = ia->mtime;
		ino->i_ctime = ia->ctime;
	} else {
		ino->i_mode = sd->mode;
		ino->i_uid = ino->i_gid = 0;
		ino->i_atime = ino->i_mtime = ino->i_ctime = current_fs_time(sysfs_superblock);
	}
	switch (sysfs_type(sd)) {
	case SYSFS_DIR:
		ino->i_ops = &sysfs_dir_inode_operations;
		ino->i_fops = &sysfs_dir_operations;
		mutex_lock(&sysfs_tree_mutex);
		// Two links for the directory's own name and ".", plus one ".." for each child directory:
		// three children give 5. Transactions on the directory keep the number up to date
		// afterwards.
		ino->i_nlink = 2 + child_dir_count(sd);
		mutex_unlock(&sysfs_tree_mutex);
		break;
	case SYSFS_KOBJ_ATTR:
		ino->i_size = 4096;
		ino->i_fops = &sysfs_file_operations;
		break;
	case SYSFS_KOBJ_BIN_ATTR:
		ino->i_size = sd->s.bin.bin->size;
		ino->i_fops = &sysfs_bin_operations;
		break;
	case SYSFS_KOBJ_LINK:
		ino->i_ops = &sysfs_link_inode_operations;
		break;
	default:
		BUG();
	}
	// Hashed last, so that a search by number finds a fully set up inode.
	__insert_inode_hash(ino, sd->ino);
	return ino;
}

void sysfs_unhash_entry_dentries(sysfs_dir_entry* sd)
{
	inode* ino = sysfs_cached_inode(sd);
	if (!ino)
		return;
	list_for_each(p, &ino->i_aliases) {
		dentry* d = list_entry(p, &dentry::d_alias);
		// d_drop takes the dentry out of the name hash but leaves it on the alias list, so the
		// walk can go on.
		if (!d_unhashed(d))
			d_drop(d);
	}
	iput(ino);
}

// Used for removed entries: cached names go and the link count falls. It takes the inode's mutex,
// so the caller must not hold it.
void sysfs_drop_entry_dentries(sysfs_dir_entry* sd)
{
	inode* ino = sysfs_cached_inode(sd);
	if (!ino)
		return;
	list_for_each(p, &ino->i_aliases) {
		dentry* d = list_entry(p, &dentry::d_alias);
		if (!d_unhashed(d))
			d_drop(d);
	}
	mutex_lock(&ino->i_mutex);
	ino->i_ctime = current_fs_time(ino->i_sb);
	// A directory loses its name and its "." entry, a file just its name. The count is unsigned,
	// so it stops at 0 instead of wrapping.
	unsigned drop = sysfs_type(sd) == SYSFS_DIR ? 2 : 1;
	ino->i_nlink = ino->i_nlink > drop ? ino->i_nlink - drop : 0;
	mutex_unlock(&ino->i_mutex);
	iput(ino);
}

int sysfs_inode_setattr(dentry* d, inode_attr_change* attr)
{
	inode* ino = d->d_inode;
	auto* sd = static_cast<sysfs_dir_entry*>(d->d_fsdata);
	if (!sd)
		return -EINVAL;
	inode_attr_change a = *attr;
	// Size changes are ignored, so opening a file with truncation, as a shell redirection does,
	// succeeds without effect.
	a.valid &= ~CHG_SIZE;
	if (int err = inode_change_ok(ino, &a))
		return err;
	if (int err = inode_setattr(ino, &a))
		return err;
	// The record is allocated at the first change. Its zeroed owner and group match the defaults
	// that sysfs_inode_get would use.
	if (!sd->inode_attr_change) {
		auto* ia = kzalloc_obj<sysfs_persist_attrs>(GFP_KERNEL);
		if (!ia)
			return -ENOMEM;
		ia->mode = sd->mode;
		ia->atime = ia->mtime = ia->ctime = current_fs_time(ino->i_sb);
		sd->inode_attr_change = ia;
	}
	sysfs_persist_attrs* ia = sd->inode_attr_change;
	if (a.valid & CHG_UID)
		ia->uid = a.new_uid;
	if (a.valid & CHG_GID)
		ia->gid = a.new_gid;
	if (a.valid & CHG_ATIME)
		ia->atime = a.new_atime;
	if (a.valid & CHG_MTIME)
		ia->mtime = a.new_mtime;
	if (a.valid & CHG_CTIME)
		ia->ctime = a.new_ctime;
	if (a.valid & CHG_MODE) {
		unsigned mode = a.new_mode;
		// The set-group-ID bit is kept only for a caller in the file's group or with CAP_FSETID.
		if (ino->i_gid != current_fsgid() && !capable(CAP_FSETID))
			mode &= ~S_ISGID;
		ia->mode = mode;
		// The entry's own mode is kept equal, as readdir and sysfs_chmod_file read it there.
		sd->mode = static_cast<u16>(mode);
	}
	return 0;
}

// Returns a referenced dentry for sd or an error pointer, filling in missing dentries on the way.
// The superblock must exist, and the caller owes a dput.
dentry* sysfs_entry_dentry(sysfs_dir_entry* sd)
{
	dentry* d = dget(sysfs_superblock->s_root);
	// Walk down from the root, one level at a time.
	sysfs_dir_entry* chain[64];
	int n = 0;
	// Collected from the bottom up and used in reverse: for a/b, chain[0] is b and chain[1] is a.
	// The root is left out, as d already starts there.
	for (sysfs_dir_entry* p = sd; p && p->parent && n < 64; p = p->parent)
		chain[n++] = p;
	while (n--) {
		inode* dir = d->d_inode;
		dentry* next;
		{
			// Held over both the search and the allocation, so that two walkers do not each add a
			// dentry for the same name.
			mutex_guard g(&dir->i_mutex);
			hashed_name q = { chain[n]->name, static_cast<u32>(strlen(chain[n]->name)), 0 };
			q.hash = full_name_hash(q.name, q.len);
			next = d_lookup(d, &q);
			if (!next) {
				next = d_alloc(d, &q);
				if (!next) {
					next = ERR_PTR<dentry>(-ENOMEM);
				} else if (dentry* r = sysfs_dir_lookup(dir, next, nullptr); IS_ERR(r)) {
					dput(next);
					next = r;
				}
			}
		}
		// The child holds its own reference on its parent, so the walk's reference can go, on
		// failure as well.
		dput(d);
		if (IS_ERR(next))
			return next;
		d = next;
	}
	return d;
}
