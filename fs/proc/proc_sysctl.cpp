// /proc/sys: the registered sysctl tables as a directory tree.  Inodes
// point at the registration and the table entry (nothing is copied); a
// directory merges the tables of every registration that reaches the same
// path of names.
#include <zuvex/bug.h>
#include <zuvex/err.h>
#include <zuvex/fs.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/proc_fs.h>
#include <zuvex/string.h>
#include <zuvex/sysctl.h>
#include <zuvex/timekeeping.h>
#include "internal.h"

namespace {

// Bounds the path arrays: callers of path_of must pass room for this many names.
constexpr int MAX_DEPTH = 10;
// Bits of a permission mask, which may be combined: 6 asks for reading and writing.
constexpr int OP_EXEC = 1, OP_WRITE = 2, OP_READ = 4;

// Both pointers are null for /proc/sys itself, which belongs to no single registration.
sysctl_table_header* header_of(inode* ino) { return static_cast<sysctl_table_header*>(PROC_I(ino)->sysctl_header); }
sysctl_table* entry_of(inode* ino) { return static_cast<sysctl_table*>(PROC_I(ino)->sysctl_entry); }

// The names from the top down to a directory entry (none: /proc/sys).
int path_of(sysctl_table* dir, const char** names)
{
	// Parents are met from the bottom up, so the names are gathered in reverse and then turned
	// round: for kernel/random, rev holds random, kernel and names gets kernel, random, with 2
	// returned.
	const char* rev[MAX_DEPTH];
	int n = 0;
	for (sysctl_table* e = dir; e && n < MAX_DEPTH; e = e->parent)
		rev[n++] = e->procname;
	for (int i = 0; i < n; i++)
		names[i] = rev[n - 1 - i];
	return n;
}

sysctl_table* find_named(sysctl_table* table, const char* name, size_t len)
{
	// Lengths are compared before bytes because the wanted name comes with a count, and so that
	// "net" does not match "netfilter". Entries without a name are passed over; the end marker
	// stops the walk.
	for (sysctl_table* e = table; !sysctl_table_end(e); e++)
		if (e->procname && strlen(e->procname) == len && !memcmp(e->procname, name, len))
			return e;
	return nullptr;
}

// The table of a registration at a path of names, or none.
sysctl_table* table_at(sysctl_table_header* h, const char* const* names, int depth)
{
	// With depth 0 this is the registration's top table. A missing name, or a file met along the
	// way (its child is null), ends the descent with null.
	sysctl_table* t = h->ctl_table;
	for (int i = 0; i < depth && t; i++) {
		sysctl_table* d = names[i] ? find_named(t, names[i], strlen(names[i])) : nullptr;
		t = d ? d->child : nullptr;
	}
	return t;
}

// Declared ahead because sysview_inode_make points at these tables, while the tables name
// functions that are defined later and lead back to it through lookup.
extern const inode_operations sysview_dir_iops, sysview_file_iops;
extern const file_ops sysview_dir_fops, sysview_file_fops;
extern const dentry_ops sysview_dentry_ops;

inode* sysview_inode_make(superblock* sb, sysctl_table_header* h, sysctl_table* e)
{
	inode* ino = new_inode(sb);
	if (!ino)
		return nullptr;
	// The inode keeps pointers into the registration, so it takes a reference before storing them.
	sysctl_header_ref(h);
	PROC_I(ino)->sysctl_header = h;
	PROC_I(ino)->sysctl_entry = e;
	// The table supplies only permission bits; the file type is added below, depending on whether
	// the entry has a child table.
	ino->i_mode = e->mode & 07777;
	ino->i_atime = ino->i_mtime = ino->i_ctime = current_fs_time(sb);
	if (e->child) {
		ino->i_mode |= S_IFDIR;
		ino->i_nlink = 0;
		ino->i_ops = &sysview_dir_iops;
		ino->i_fops = &sysview_dir_fops;
	} else {
		ino->i_mode |= S_IFREG;
		ino->i_ops = &sysview_file_iops;
		ino->i_fops = &sysview_file_fops;
	}
	return ino;
}

// Every operation works with the inode's registration in use; /proc/sys
// itself holds none and uses the registrations as they are walked.
int header_grab(inode* ino, sysctl_table_header** out)
{
	// Success with a null header is the /proc/sys case, which header_finish accepts. After an
	// error the caller must return without calling header_finish.
	sysctl_table_header* h = header_of(ino);
	*out = h;
	return h ? sysctl_header_use(h) : 0;
}

void header_finish(sysctl_table_header* h)
{
	if (h)
		sysctl_header_unuse(h);
}

dentry* proc_sysview_lookup(inode* dir, dentry* d, path_walk_state*)
{
	sysctl_table_header* own;
	if (int err = header_grab(dir, &own))
		return ERR_PTR<dentry>(err);
	sysctl_table* de = entry_of(dir);
	if (de && !de->child) {
		WARN(1, "fs/proc/proc_sysctl: lookup in a file entry\n");
		header_finish(own);
		return ERR_PTR<dentry>(-ENOENT);
	}
	const char* names[MAX_DEPTH];
	// For /proc/sys the entry is null, so depth is 0 and the search covers the top table of every
	// registration.
	int depth = path_of(de, names);
	sysctl_table_header* found_h = nullptr;
	sysctl_table* found = nullptr;
	// The directory's own registration first, then every other one.
	if (own)
		if (sysctl_table* t = de->child)
			if ((found = find_named(t, d->d_name.name, d->d_name.len)))
				found_h = own;
	sysctl_table_header* h = nullptr;
	// Moving to the next registration lets go of the previous one, so a walk that runs to its end
	// leaves h null and nothing held. Leaving by break keeps h in use.
	if (!found)
		for (h = sysctl_header_next(nullptr); h; h = sysctl_header_next(h)) {
			sysctl_table* t = table_at(h, names, depth);
			if (t && (found = find_named(t, d->d_name.name, d->d_name.len))) {
				found_h = h;
				break;
			}
		}
	dentry* result = ERR_PTR<dentry>(-ENOENT);
	if (found) {
		// The inode must be made while the registration it was found in is still in use, hence the
		// release only after this block.
		inode* ino = sysview_inode_make(dir->i_sb, found_h, found);
		if (!ino) {
			result = ERR_PTR<dentry>(-ENOMEM);
		} else {
			d->d_op = &sysview_dentry_ops;
			d_add(d, ino);
			result = nullptr;
		}
	}
	if (h)
		sysctl_header_unuse(h);
	header_finish(own);
	return result;
}

// A directory name met in an earlier registration at the same path is
// listed once.
bool listed_earlier(sysctl_table_header* upto, const char* const* names, int depth, const sysctl_table* e)
{
	// Only directories are merged; file entries are not checked for duplicates.
	if (!e->child)
		return false;
	bool seen = false;
	for (sysctl_table_header* h = sysctl_header_next(nullptr); h; h = sysctl_header_next(h)) {
		// Only registrations before upto count, so the first one to have the directory lists it.
		// Each break has to drop the use that the walk would otherwise drop on its next step.
		if (h == upto) {
			sysctl_header_unuse(h);
			break;
		}
		sysctl_table* t = table_at(h, names, depth);
		sysctl_table* same = t ? find_named(t, e->procname, strlen(e->procname)) : nullptr;
		if (same && same->child) {
			seen = true;
			sysctl_header_unuse(h);
			break;
		}
	}
	return seen;
}

int proc_sysview_readdir(file* f, void* buf, filldir_t filldir)
{
	inode* dir = f->f_path.dentry->d_inode;
	sysctl_table_header* own;
	if (int err = header_grab(dir, &own))
		return err;
	sysctl_table* de = entry_of(dir);
	if (de && !de->child) {
		WARN(1, "fs/proc/proc_sysctl: readdir of a file entry\n");
		header_finish(own);
		return -EINVAL;
	}
	int ret = 1;
	// Positions 0 and 1 are the dot entries and table entries start at 2. f_pos moves on only once
	// filldir has accepted an entry, so one refused by a full buffer is offered again on the next
	// call.
	if (f->f_pos == 0) {
		if (filldir(buf, ".", 1, 0, dir->i_ino, 4))
			goto out;
		f->f_pos = 1;
	}
	if (f->f_pos == 1) {
		if (filldir(buf, "..", 2, 1, f->f_path.dentry->d_parent->d_inode->i_ino, 4))
			goto out;
		f->f_pos = 2;
	}
	{
		// The enclosing braces matter: the gotos above could not legally jump to out past these
		// initialised variables if they shared its scope.
		const char* names[MAX_DEPTH];
		int depth = path_of(de, names);
		loff_t index = 2;
		for (sysctl_table_header* h = sysctl_header_next(nullptr); h; h = sysctl_header_next(h)) {
			sysctl_table* t = table_at(h, names, depth);
			// Every slot takes an index, even a nameless or already listed one, so skipping does
			// not shift the others. If the first table has three entries they get 2, 3 and 4, and
			// the next table starts at 5.
			for (sysctl_table* e = t; e && !sysctl_table_end(e); e++, index++) {
				if (!e->procname || index < f->f_pos || listed_earlier(h, names, depth, e))
					continue;
				unsigned type = e->child ? 4 : 8;
				if (filldir(buf, e->procname, static_cast<int>(strlen(e->procname)), index,
					    static_cast<unsigned long>(index), type)) {
					sysctl_header_unuse(h);
					goto out;
				}
				f->f_pos = index + 1;
			}
		}
	}
out:
	header_finish(own);
	return ret;
}

int proc_sysview_permission(inode* ino, int mask)
{
	if ((mask & OP_EXEC) && S_ISREG(ino->i_mode))
		return -EACCES;
	sysctl_table* e = entry_of(ino);
	// /proc/sys itself has no table entry to ask: it can be read and searched by anyone but not
	// written.
	if (!e)
		return (mask & OP_WRITE) ? -EACCES : 0;
	sysctl_table_header* h;
	if (int err = header_grab(ino, &h))
		return err;
	int err = sysctl_check_permission(h ? h->root : nullptr, e, mask & (OP_READ | OP_WRITE | OP_EXEC));
	header_finish(h);
	return err;
}

int proc_sysview_setattr(dentry* d, inode_attr_change* attr)
{
	// Mode and ownership belong to the table, so changing them is refused; other changes, such as
	// size or times, are passed on.
	if (attr->valid & (CHG_MODE | CHG_UID | CHG_GID))
		return -EPERM;
	return proc_setattr_generated(d->d_inode, attr);
}

int proc_sysview_getattr(vfsmount*, dentry* d, kstat* st)
{
	inode* ino = d->d_inode;
	generic_fillattr(ino, st);
	// The mode is taken from the table again, so a change made there after the inode was created
	// shows up; the file type still comes from the inode.
	if (sysctl_table* e = entry_of(ino))
		st->mode = (st->mode & S_IFMT) | (e->mode & 07777);
	return 0;
}

ssize_t rw_common(file* f, user_ptr<char> buf, size_t count, loff_t* ppos, int write)
{
	inode* ino = f->f_path.dentry->d_inode;
	sysctl_table_header* h;
	if (int err = header_grab(ino, &h))
		return err;
	sysctl_table* e = entry_of(ino);
	ssize_t r;
	// Permission is tested on each read and write, not just at open, so a descriptor opened
	// earlier gains nothing once access is withdrawn.
	if (sysctl_check_permission(h ? h->root : nullptr, e, write ? OP_WRITE : OP_READ)) {
		r = -EPERM;
	} else if (!e->proc_handler) {
		r = -EINVAL;
	} else {
		// len goes in as the buffer size and comes back as the number of bytes handled, which is
		// the result unless the handler reports an error.
		size_t len = count;
		int err = e->proc_handler(e, write, f, buf, &len, ppos);
		r = err ? err : static_cast<ssize_t>(len);
	}
	header_finish(h);
	return r;
}

ssize_t proc_sysview_read(file* f, user_ptr<char> buf, size_t count, loff_t* ppos) { return rw_common(f, buf, count, ppos, 0); }
ssize_t proc_sysview_write(file* f, user_ptr<const char> buf, size_t count, loff_t* ppos)
{
	// Handlers take one pointer type for both directions, so const is dropped here; the write
	// argument of 1 tells them the buffer is the source.
	return rw_common(f, user_ptr<char>(const_cast<char*>(buf.unchecked())), count, ppos, 1);
}

// A dentry stays valid while its registration is visible. sysview_delete gives the exact opposite
// answer, so the two must be changed together.
int sysview_revalidate(dentry* d, path_walk_state*)
{
	inode* ino = d->d_inode;
	sysctl_table_header* h = ino ? header_of(ino) : nullptr;
	return !h || sysctl_header_visible(h);
}

int sysview_delete(dentry* d)
{
	inode* ino = d->d_inode;
	sysctl_table_header* h = ino ? header_of(ino) : nullptr;
	return h && !sysctl_header_visible(h);
}

const inode_operations sysview_dir_iops = { .lookup = proc_sysview_lookup, .permission = proc_sysview_permission,
	.setattr = proc_sysview_setattr, .getattr = proc_sysview_getattr };
const inode_operations sysview_file_iops = { .permission = proc_sysview_permission,
	.setattr = proc_sysview_setattr, .getattr = proc_sysview_getattr };
const file_ops sysview_dir_fops = { .llseek = generic_file_llseek, .read = generic_read_dir,
	.readdir = proc_sysview_readdir };
const file_ops sysview_file_fops = { .read = proc_sysview_read, .write = proc_sysview_write };
const dentry_ops sysview_dentry_ops = { .d_revalidate = sysview_revalidate, .drop_unused = sysview_delete };

int proc_sysview_init()
{
	proc_dir_entry* de = proc_mkdir("sys", nullptr);
	if (!de)
		return -ENOMEM;
	// Replacing the operations sends lookups and listings below "sys" to the sysctl tables instead
	// of the registry tree.
	de->proc_iops = &sysview_dir_iops;
	de->proc_fops = &sysview_dir_fops;
	de->nlink = 0;
	return 0;
}
fs_initcall(proc_sysview_init);

} // namespace
