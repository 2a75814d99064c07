// NFS directories in the VFS: lookups and the name-space operations, the
// dentry rule that decides when a cached name is still valid, directory
// reading through READDIR replies kept one per page in the directory's
// page cache, and the permission check.  A server whose READDIR cookies
// never advance is caught: a cookie met again fails the read with -EIO.
#include "internal.h"
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/mm.h>
#include <zuvex/pagemap.h>
#include <zuvex/printk.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>
#include <zuvex/stat.h>
#include <zuvex/string.h>
#include <zuvex/sunrpc/auth.h>

namespace {

bool lookup_cache_none(inode* dir) { return NFS_SERVER(dir)->flags & NFS_MOUNT_LOOKUP_CACHE_NONE; }
bool lookup_cache_noneg(inode* dir) { return NFS_SERVER(dir)->flags & NFS_MOUNT_LOOKUP_CACHE_NONEG; }

void set_verified(dentry* d, inode* dir) { d->d_time = nfs_dir_version(dir); }

// Whether the parent's entries are unchanged since d was last verified.
bool parent_unchanged(dentry* d, inode* dir)
{
	if (d->d_parent == d)
		return true;
	if (lookup_cache_none(dir))
		return false;
	if (d->d_time != nfs_dir_version(dir))
		return false;
	if (nfs_attr_revalidate(NFS_SERVER(dir), dir) < 0)
		return false;
	return d->d_time == nfs_dir_version(dir);
}

// Whether the walk nd looks its last name up with flag (for a kernel
// caller's lookup, none is).
bool last_name_with(const path_walk_state* nd, unsigned flag)
{
	return nd && (walk_lookup_flags(nd) & (flag | LOOKUP_CONTINUE | LOOKUP_PARENT)) == flag;
}

// The last name of an exclusive create on version 3, whose CREATE (or
// MKNOD) itself fails when the name exists: no LOOKUP needs to ask first.
bool is_exclusive_create(inode* dir, const path_walk_state* nd)
{
	return NFS_PROTO(dir)->version == 3 && last_name_with(nd, LOOKUP_EXCL);
}

// An open of a file or directory that close-to-open consistency asks the
// server about.
bool is_cto_open(inode* ino, const path_walk_state* nd)
{
	return last_name_with(nd, LOOKUP_OPEN) && (S_ISREG(ino->i_mode) || S_ISDIR(ino->i_mode)) &&
		!(NFS_SERVER(ino)->flags & NFS_MOUNT_NOCTO);
}

int nfs_lookup_revalidate(dentry* d, path_walk_state* nd)
{
	dentry* parent = d->d_parent;
	inode* dir = parent->d_inode;
	inode* ino = d->d_inode;
	nfs_inc_stats(dir, NFSIOS_DENTRYREVALIDATE);
	bool unchanged = parent_unchanged(d, dir);
	if (!ino) {
		// A create finds out from the server itself whether the name
		// exists.
		if (last_name_with(nd, LOOKUP_CREATE))
			goto out_valid;
		if (lookup_cache_noneg(dir) || !unchanged)
			goto out_bad;
		goto out_valid;
	}
	if (is_bad_inode(ino)) {
		nfs_trace(NFSDBG_LOOKUPCACHE, "%s: %s/%s has dud inode\n", "nfs_lookup_revalidate", parent->d_name.name,
			d->d_name.name);
		goto out_bad;
	}
	// An exclusive create asks the server whether the name is still
	// there.
	if (unchanged && !is_exclusive_create(dir, nd)) {
		if (test_bit(NFS_INO_MOUNTPOINT, &NFS_I(ino)->state_bits))
			goto out_valid;
		if (nd) {
			// Close-to-open: an open sees what other clients wrote
			// before their close, so it asks for the attributes again
			// unless the mount said nocto; so does the walk again after
			// a stale answer.  Other walks trust the cache.
			if (walk_lookup_flags(nd) & LOOKUP_REVAL || is_cto_open(ino, nd))
				if (nfs_revalidate_inode(NFS_SERVER(ino), ino) < 0)
					goto out_zap_parent;
			goto out_valid;
		}
		if (nfs_attr_revalidate(NFS_SERVER(ino), ino) < 0)
			goto out_zap_parent;
		goto out_valid;
	}
	if (nfs_inode_stale(ino))
		goto out_bad;
	{
		nfs_file_handle fh;
		nfs_attributes attrs;
		int error = NFS_PROTO(dir)->lookup(dir, &d->d_name, &fh, &attrs);
		if (error || !nfs_handle_equal(&fh, NFS_FH(ino)) || nfs_attr_refresh(ino, &attrs))
			goto out_bad;
		set_verified(d, dir);
	}
out_valid:
	nfs_trace(NFSDBG_LOOKUPCACHE, "NFS: %s(%s/%s) is valid\n", "nfs_lookup_revalidate", parent->d_name.name,
		d->d_name.name);
	return 1;
out_zap_parent:
	nfs_inode_caches_reset(dir);
out_bad:
	nfs_mark_for_revalidate(dir);
	if (ino && S_ISDIR(ino->i_mode)) {
		nfs_inode_caches_reset(ino);
		if (d_mountpoint(d))
			goto out_valid;
		shrink_dcache_parent(d);
	}
	nfs_trace(NFSDBG_LOOKUPCACHE, "NFS: %s(%s/%s) is invalid\n", "nfs_lookup_revalidate", parent->d_name.name,
		d->d_name.name);
	return 0;
}

int nfs_name_drop_check(dentry* d)
{
	nfs_trace(NFSDBG_VFS, "NFS: dentry_delete(%s/%s, %x)\n", d->d_parent->d_name.name, d->d_name.name,
		d->d_flags);
	if (d->d_inode && nfs_inode_stale(d->d_inode))
		return 1;
	if (d->d_flags & D_FS_RENAMED)
		return 1;
	if (!(d->d_sb->s_flags & MF_ACTIVE))
		return 1;
	return 0;
}

void nfs_name_release_inode(dentry* d, inode* ino)
{
	if (S_ISDIR(ino->i_mode))
		NFS_I(ino)->invalid |= NFS_INO_INVALID_DATA;
	if (d->d_flags & D_FS_RENAMED)
		nfs_silly_unlink_complete(d, ino);
	iput(ino);
}

namespace {

dentry* lookup_bind(inode* dir, dentry* d)
{
	nfs_file_handle fh;
	nfs_attributes attrs;
	int error = NFS_PROTO(dir)->lookup(dir, &d->d_name, &fh, &attrs);
	inode* ino = nullptr;
	if (error == -ENOENT)
		goto no_entry;
	if (error < 0)
		return ERR_PTR<dentry>(error);
	ino = nfs_fhget(dir->i_sb, &fh, &attrs);
	if (IS_ERR(ino))
		return reinterpret_cast<dentry*>(ino);
no_entry:
	{
		// A directory's entry elsewhere (renamed by another client) moves
		// here: it never gets a second name.
		dentry* res = d_materialise_unique(d, ino);
		if (IS_ERR(res))
			return res;
		set_verified(res ? res : d, dir);
		return res;
	}
}

} // namespace

dentry* nfs_dir_lookup(inode* dir, dentry* d, path_walk_state* nd)
{
	nfs_trace(NFSDBG_VFS, "NFS: lookup(%s/%s)\n", d->d_parent->d_name.name, d->d_name.name);
	nfs_inc_stats(dir, NFSIOS_VFSLOOKUP);
	if (d->d_name.len > NFS_SERVER(dir)->namlen)
		return ERR_PTR<dentry>(-ENAMETOOLONG);
	d->d_op = NFS_PROTO(dir)->dentry_table;
	// No LOOKUP for an exclusive create: the dentry stays negative and
	// unhashed until the create binds it, or goes when it fails.
	if (is_exclusive_create(dir, nd))
		return nullptr;
	// No removal of a hidden name in flight meanwhile: it could take away
	// the name this lookup binds.
	dentry* parent = d->d_parent;
	nfs_silly_block(parent);
	dentry* res = lookup_bind(dir, d);
	nfs_silly_unblock(parent);
	return res;
}

int nfs_dir_create(inode* dir, dentry* d, int mode, path_walk_state* nd)
{
	nfs_trace(NFSDBG_VFS, "NFS: create(%s/%ld), %s\n", dir->i_sb->s_id, dir->i_ino, d->d_name.name);
	inode_attr_change change = {};
	change.new_mode = static_cast<unsigned>(mode);
	change.valid = CHG_MODE;
	// A create intent's open flags choose the kind of create (O_EXCL:
	// exclusive).
	int open_flags = last_name_with(nd, LOOKUP_CREATE) ? static_cast<int>(walk_intent_flags(nd)) : 0;
	int error = NFS_PROTO(dir)->create(dir, d, &change, open_flags);
	if (error)
		d_drop(d);
	return error;
}

int nfs_dir_mknod(inode* dir, dentry* d, int mode, u32 rdev)
{
	nfs_trace(NFSDBG_VFS, "NFS: mknod(%s/%ld), %s\n", dir->i_sb->s_id, dir->i_ino, d->d_name.name);
	inode_attr_change change = {};
	change.new_mode = static_cast<unsigned>(mode);
	change.valid = CHG_MODE;
	int error = NFS_PROTO(dir)->mknod(dir, d, &change, rdev);
	if (error)
		d_drop(d);
	return error;
}

int nfs_dir_mkdir(inode* dir, dentry* d, int mode)
{
	nfs_trace(NFSDBG_VFS, "NFS: mkdir(%s/%ld), %s\n", dir->i_sb->s_id, dir->i_ino, d->d_name.name);
	inode_attr_change change = {};
	change.new_mode = static_cast<unsigned>(mode) | S_IFDIR;
	change.valid = CHG_MODE;
	int error = NFS_PROTO(dir)->mkdir(dir, d, &change);
	if (error)
		d_drop(d);
	return error;
}

int nfs_dir_rmdir(inode* dir, dentry* d)
{
	nfs_trace(NFSDBG_VFS, "NFS: rmdir(%s/%ld), %s\n", dir->i_sb->s_id, dir->i_ino, d->d_name.name);
	// The REMOVE of a hidden name in the directory, sent when its file's
	// last user went, ends first: else the server may still hold the
	// name and refuse the RMDIR as not empty.
	if (d->d_inode) {
		nfs_silly_block(d);
		nfs_silly_unblock(d);
	}
	int error = NFS_PROTO(dir)->rmdir(dir, &d->d_name);
	if (error == 0 && d->d_inode)
		d->d_inode->i_nlink = 0;
	else if (error == -ENOENT && d->d_inode && !d_unhashed(d))
		d_delete(d);
	return error;
}

int nfs_dir_unlink(inode* dir, dentry* d)
{
	nfs_trace(NFSDBG_VFS, "NFS: unlink(%s/%ld, %s)\n", dir->i_sb->s_id, dir->i_ino, d->d_name.name);
	// Still open (or otherwise in use): hide it until the last user goes.
	if (unguarded_read(d->d_count) > 1 && d->d_inode && !S_ISDIR(d->d_inode->i_mode))
		return nfs_silly_rename(dir, d);
	bool was_hashed = !d_unhashed(d);
	if (was_hashed)
		d_drop(d);
	nfs_trace(NFSDBG_VFS, "NFS: safe_remove(%s/%s)\n", d->d_parent->d_name.name, d->d_name.name);
	inode* ino = d->d_inode;
	int error = NFS_PROTO(dir)->remove(dir, &d->d_name);
	if (error == 0 && ino) {
		if (ino->i_nlink)
			ino->i_nlink--;
		nfs_mark_for_revalidate(ino);
	}
	if (error != 0 && error != -ENOENT && was_hashed)
		d_rehash(d);
	if (error == 0 || error == -ENOENT)
		set_verified(d, dir);
	return error;
}

int nfs_dir_symlink(inode* dir, dentry* d, const char* target)
{
	nfs_trace(NFSDBG_VFS, "NFS: symlink(%s/%ld, %s, %s)\n", dir->i_sb->s_id, dir->i_ino, d->d_name.name, target);
	size_t len = strlen(target);
	if (len > PAGE_SIZE)
		return -ENAMETOOLONG;
	page* p = alloc_page(GFP_KERNEL);
	if (!p)
		return -ENOMEM;
	char* kaddr = static_cast<char*>(page_address(p));
	memcpy(kaddr, target, len);
	memset(kaddr + len, 0, PAGE_SIZE - len);
	inode_attr_change change = {};
	change.new_mode = S_IFLNK | 0777;
	change.valid = CHG_MODE;
	int error = NFS_PROTO(dir)->symlink(dir, d, p, static_cast<unsigned>(len), &change);
	if (error) {
		nfs_trace(NFSDBG_VFS, "NFS: symlink(%s/%ld, %s, %s) error %d\n", dir->i_sb->s_id, dir->i_ino,
			d->d_name.name, target, error);
		d_drop(d);
	}
	__free_page(p);
	return error;
}

int nfs_dir_link(dentry* old, inode* dir, dentry* d)
{
	inode* ino = old->d_inode;
	nfs_trace(NFSDBG_VFS, "NFS: link(%s/%s -> %s/%s)\n", old->d_parent->d_name.name, old->d_name.name,
		d->d_parent->d_name.name, d->d_name.name);
	d_drop(d);
	int error = NFS_PROTO(dir)->link(ino, dir, &d->d_name);
	if (error == 0) {
		inode_get_ref(ino);
		d_add(d, ino);
	}
	return error;
}

int nfs_dir_rename(inode* old_dir, dentry* old, inode* new_dir, dentry* new_dentry)
{
	inode* old_inode = old->d_inode;
	inode* new_inode = new_dentry->d_inode;
	nfs_trace(NFSDBG_VFS, "NFS: rename(%s/%s -> %s/%s, ct=%d)\n", old->d_parent->d_name.name, old->d_name.name,
		new_dentry->d_parent->d_name.name, new_dentry->d_name.name, unguarded_read(new_dentry->d_count));
	bool rehash = false;
	if (!d_unhashed(new_dentry)) {
		d_drop(new_dentry);
		rehash = true;
	}
	if (new_inode && S_ISDIR(new_inode->i_mode) && !S_ISDIR(old_inode->i_mode))
		return -EISDIR;
	if (unguarded_read(old->d_count) > 1 && S_ISDIR(old_inode->i_mode))
		shrink_dcache_parent(old);
	int error = NFS_PROTO(old_dir)->rename(old_dir, &old->d_name, new_dir, &new_dentry->d_name);
	nfs_mark_for_revalidate(old_inode);
	if (rehash)
		d_rehash(new_dentry);
	if (error == 0) {
		if (new_inode && new_inode->i_nlink)
			new_inode->i_nlink--;
		d_move(old, new_dentry);
		set_verified(old, new_dir);
	} else if (error == -ENOENT && !d_unhashed(old)) {
		d_delete(old);
	}
	return error;
}

int nfs_access_check_impl(inode* ino, int mask)
{
	nfs_inc_stats(ino, NFSIOS_VFSACCESS);
	int res = 0;
	if ((mask & (MAY_READ | MAY_WRITE | MAY_EXEC)) == 0)
		goto out;
	if (S_ISLNK(ino->i_mode))
		goto out;
	if (S_ISDIR(ino->i_mode) && (mask & MAY_WRITE) && !(mask & MAY_READ))
		goto out;
	if (NFS_PROTO(ino)->version == 3) {
		rpc_cred* cred = rpc_lookup_cred();
		if (IS_ERR(cred))
			return static_cast<int>(PTR_ERR(cred));
		res = nfs_access_ask(ino, cred, static_cast<unsigned>(mask & (MAY_READ | MAY_WRITE | MAY_EXEC)));
		put_rpccred(cred);
	} else {
		res = nfs_attr_revalidate(NFS_SERVER(ino), ino);
		if (res == 0)
			res = generic_permission(ino, mask, nullptr);
	}
out:
	if (res == 0 && (mask & MAY_EXEC) && !S_ISDIR(ino->i_mode) && !(ino->i_mode & 0111))
		res = -EACCES;
	nfs_trace(NFSDBG_VFS, "NFS: permission(%s/%ld), mask=0x%x, res=%d\n", ino->i_sb->s_id, ino->i_ino, mask, res);
	return res;
}

// Directory reading -----------------------------------------------------------------------

// The reading of one call: the pages walked, their entries, and the end
// cookies of the pages seen so far (a cookie met again means a server
// that would have us list forever).
struct readdir_desc {
	file* f;
	page* pg;
	unsigned long page_index;
	xdr_word* ptr;
	xdr_word* end;
	u64* dir_cookie;
	loff_t current_index;
	nfs_dir_entry entry;
	nfs_file_handle fh;
	nfs_attributes attrs;
	int plus;
	unsigned long timestamp;
	unsigned long generation;
	bool fresh;
	u64 last_cookie;   // the cookie the next page starts from
	u64* seen;
	unsigned nseen, seen_room;
	int loop_error;
};

bool cookie_seen(readdir_desc* desc, u64 cookie)
{
	for (unsigned i = 0; i < desc->nseen; i++)
		if (desc->seen[i] == cookie)
			return true;
	return false;
}

int remember_cookie(readdir_desc* desc, u64 cookie)
{
	if (desc->nseen == desc->seen_room) {
		unsigned room = desc->seen_room ? desc->seen_room * 2 : 32;
		auto* n = static_cast<u64*>(kmalloc(room * sizeof(u64), GFP_KERNEL));
		if (!n)
			return -ENOMEM;
		if (desc->nseen)
			memcpy(n, desc->seen, desc->nseen * sizeof(u64));
		kfree(desc->seen);
		desc->seen = n;
		desc->seen_room = room;
	}
	desc->seen[desc->nseen++] = cookie;
	return 0;
}

// Checks a freshly filled page: no entry may repeat a cookie already met
// (the one this page was asked from included).
int check_page_cookies(readdir_desc* desc, page* p, u64 from)
{
	auto* q = static_cast<xdr_word*>(page_address(p));
	auto* end = q + PAGE_SIZE / 4;
	nfs_dir_entry e = {};
	nfs_file_handle fh;
	nfs_attributes attrs;
	e.fh = &fh;
	e.attrs = &attrs;
	e.cookie = from;
	inode* dir = desc->f->f_path.dentry->d_inode;
	for (;;) {
		xdr_word* next = NFS_PROTO(dir)->decode_dir_entry(q, end, &e, desc->plus);
		if (IS_ERR(next))
			return 0;
		if (cookie_seen(desc, e.cookie)) {
			printk(KERN_WARNING "NFS: directory %s/%s contains a readdir loop: the server repeated cookie %llu\n",
				desc->f->f_path.dentry->d_parent->d_name.name, desc->f->f_path.dentry->d_name.name,
				static_cast<unsigned long long>(e.cookie));
			return -EIO;
		}
		q = next;
	}
}

int readdir_filler(void* data, page* p)
{
	auto* desc = static_cast<readdir_desc*>(data);
	file* f = desc->f;
	inode* dir = f->f_path.dentry->d_inode;
	rpc_cred* cred = nfs_file_ctx(f) ? nfs_file_ctx(f)->cred : nullptr;
	nfs_trace(NFSDBG_DIRCACHE, "NFS: %s: reading cookie %llu into page %lu\n", "nfs_readdir_filler",
		static_cast<unsigned long long>(desc->last_cookie), p->index);
	int error;
	for (;;) {
		desc->timestamp = jiffies;
		nfs_attr_reset(&desc->attrs);
		desc->generation = desc->attrs.generation;
		error = NFS_PROTO(dir)->readdir(f->f_path.dentry, cred, desc->last_cookie, p, NFS_SERVER(dir)->dtsize,
			desc->plus);
		if (error == -ENOTSUPP && desc->plus) {
			NFS_SERVER(dir)->caps &= ~NFS_CAP_READDIRPLUS;
			clear_bit(NFS_INO_ADVISE_RDPLUS, &NFS_I(dir)->state_bits);
			desc->plus = 0;
			continue;
		}
		break;
	}
	if (error < 0)
		goto error;
	error = check_page_cookies(desc, p, desc->last_cookie);
	if (error < 0) {
		desc->loop_error = error;
		goto error;
	}
	desc->fresh = true;
	page_set(p, PAGE_UPTODATE);
	if (invalidate_inode_pages2_range(dir->i_mapping, p->index + 1, ~0ul) < 0) {
		spin_guard g(&NFS_I(dir)->lock);
		NFS_I(dir)->invalid |= NFS_INO_INVALID_DATA;
	}
	unlock_page(p);
	return 0;
error:
	unlock_page(p);
	return -EIO;
}

xdr_word* decode_next(readdir_desc* desc)
{
	inode* dir = desc->f->f_path.dentry->d_inode;
	xdr_word* p = NFS_PROTO(dir)->decode_dir_entry(desc->ptr, desc->end, &desc->entry, desc->plus);
	if (IS_ERR(p))
		return p;
	desc->ptr = p;
	if (desc->fresh && desc->entry.attrs->present & NFS_ATTR_FATTR) {
		desc->entry.attrs->fetched_at = desc->timestamp;
		desc->entry.attrs->generation = desc->generation;
	} else {
		desc->entry.attrs->present &= ~NFS_ATTR_FATTR;
	}
	return p;
}

// Finds the entry after *dir_cookie (or at the file position when the
// cookie is 0) in the current page: 0, -EAGAIN for the next page,
// -EBADCOOKIE at the end of the directory.
int find_in_page(readdir_desc* desc)
{
	bool by_cookie = *desc->dir_cookie != 0;
	for (;;) {
		xdr_word* here = desc->ptr;
		nfs_dir_entry saved = desc->entry;
		xdr_word* p = decode_next(desc);
		if (IS_ERR(p))
			return static_cast<int>(PTR_ERR(p));
		if (by_cookie) {
			if (desc->entry.prev_cookie == *desc->dir_cookie) {
				desc->ptr = here;
				desc->entry = saved;
				return 0;
			}
		} else {
			if (desc->current_index == desc->f->f_pos) {
				desc->ptr = here;
				desc->entry = saved;
				*desc->dir_cookie = desc->entry.cookie;
				return 0;
			}
			desc->current_index++;
		}
	}
}

int map_page(readdir_desc* desc)
{
	inode* dir = desc->f->f_path.dentry->d_inode;
	nfs_trace(NFSDBG_DIRCACHE, "NFS: %s: searching page %ld for target %llu\n", "find_dirent_page",
		desc->page_index, static_cast<unsigned long long>(*desc->dir_cookie));
	desc->fresh = false;
	page* p = read_cache_page(dir->i_mapping, desc->page_index, readdir_filler, desc);
	if (IS_ERR(p))
		return desc->loop_error ? desc->loop_error : static_cast<int>(PTR_ERR(p));
	desc->pg = p;
	desc->ptr = static_cast<xdr_word*>(page_address(p));
	desc->end = desc->ptr + PAGE_SIZE / 4;
	return 0;
}

void unmap_page(readdir_desc* desc)
{
	if (desc->pg) {
		// The cookie of the page's last entry starts the next page.
		xdr_word* save_ptr = desc->ptr;
		nfs_dir_entry save = desc->entry;
		for (;;) {
			xdr_word* p = decode_next(desc);
			if (IS_ERR(p))
				break;
		}
		desc->last_cookie = desc->entry.cookie;
		(void)remember_cookie(desc, desc->last_cookie);
		desc->ptr = save_ptr;
		desc->entry = save;
		put_page(desc->pg);
		desc->pg = nullptr;
	}
}

// Walks the cached pages from page 0 to the wanted entry.
int search_pagecache(readdir_desc* desc)
{
	desc->page_index = 0;
	desc->last_cookie = 0;
	desc->current_index = 0;
	desc->entry.cookie = 0;
	desc->entry.prev_cookie = 0;
	desc->nseen = 0;
	if (int err = remember_cookie(desc, 0))
		return err;
	if (*desc->dir_cookie == 0)
		nfs_trace(NFSDBG_DIRCACHE, "NFS: readdir_search_pagecache() searching for offset %lld\n",
			static_cast<long long>(desc->f->f_pos));
	else
		nfs_trace(NFSDBG_DIRCACHE, "NFS: readdir_search_pagecache() searching for cookie %llu\n",
			static_cast<unsigned long long>(*desc->dir_cookie));
	for (unsigned long loops = 0;; loops++) {
		int res = map_page(desc);
		if (res)
			return res;
		desc->entry.cookie = desc->last_cookie;
		res = find_in_page(desc);
		if (res != -EAGAIN)
			return res;
		unmap_page(desc);
		desc->page_index++;
		if (loops % 200 == 199)
			cond_resched();
	}
}

unsigned dtype_of(inode* ino)
{
	return ino ? ((ino->i_mode >> 12) & 15) : 0;
}

// Makes the dentry of a READDIRPLUS entry, so that the stat after a
// listing needs no LOOKUP.
void prime_dentry(readdir_desc* desc, dentry* parent, u64* ino_out, unsigned* type_out)
{
	nfs_dir_entry* e = &desc->entry;
	inode* dir = parent->d_inode;
	*ino_out = nfs_reported_ino(e->fileid);
	*type_out = 0;
	if ((e->len == 1 && e->name[0] == '.') || (e->len == 2 && e->name[0] == '.' && e->name[1] == '.'))
		return;
	if (NFS_I(dir)->invalid & NFS_INO_INVALID_DATA)
		return;
	hashed_name q = { e->name, e->len, full_name_hash(e->name, e->len) };
	dentry* d = d_lookup(parent, &q);
	if (d) {
		if (d->d_inode && NFS_I(d->d_inode)->fileid == e->fileid &&
			(!(e->attrs->present & NFS_ATTR_FATTR) || !e->fh->size || nfs_handle_equal(e->fh, NFS_FH(d->d_inode)))) {
			if (e->attrs->present & NFS_ATTR_FATTR)
				nfs_attr_refresh(d->d_inode, e->attrs);
			set_verified(d, dir);
			*type_out = dtype_of(d->d_inode);
			dput(d);
			return;
		}
		d_drop(d);
		dput(d);
	}
	if (!desc->plus || !(e->attrs->present & NFS_ATTR_FATTR) || !e->fh->size || e->len > NFS_SERVER(dir)->namlen)
		return;
	d = d_alloc(parent, &q);
	if (!d)
		return;
	d->d_op = NFS_PROTO(dir)->dentry_table;
	inode* ino = nfs_fhget(dir->i_sb, e->fh, e->attrs);
	if (IS_ERR(ino)) {
		dput(d);
		return;
	}
	dentry* alias = d_materialise_unique(d, ino);
	dentry* got = alias && !IS_ERR(alias) ? alias : d;
	if (!IS_ERR(alias)) {
		set_verified(got, dir);
		*type_out = dtype_of(got->d_inode);
	}
	if (alias && !IS_ERR(alias))
		dput(alias);
	dput(d);
}

// Hands the entries from the current one on to the caller: 0 when the
// caller's buffer is full, else what ended the page.
int do_filldir(readdir_desc* desc, void* buf, filldir_t filldir)
{
	file* f = desc->f;
	dentry* parent = f->f_path.dentry;
	nfs_trace(NFSDBG_DIRCACHE, "NFS: nfs_do_filldir() filling starting @ cookie %llu\n",
		static_cast<unsigned long long>(*desc->dir_cookie));
	int res;
	for (;;) {
		xdr_word* p = decode_next(desc);
		if (IS_ERR(p)) {
			res = static_cast<int>(PTR_ERR(p));
			break;
		}
		nfs_dir_entry* e = &desc->entry;
		u64 ino;
		unsigned type;
		prime_dentry(desc, parent, &ino, &type);
		if (filldir(buf, e->name, static_cast<int>(e->len), f->f_pos, ino, type)) {
			// The caller refused it: the next call starts here again.
			*desc->dir_cookie = e->prev_cookie;
			res = 0;
			goto out;
		}
		f->f_pos++;
		*desc->dir_cookie = e->cookie;
		if (e->eof) {
			res = -EBADCOOKIE;
			break;
		}
	}
out:
	nfs_trace(NFSDBG_DIRCACHE, "NFS: nfs_do_filldir() filling ended @ cookie %llu; returning = %d\n",
		static_cast<unsigned long long>(*desc->dir_cookie), res);
	return res;
}

int nfs_dir_read(file* f, void* buf, filldir_t filldir)
{
	dentry* d = f->f_path.dentry;
	inode* dir = d->d_inode;
	nfs_file_context* ctx = nfs_file_ctx(f);
	if (!ctx)
		return -EBADF;
	nfs_trace(NFSDBG_FILE, "NFS: readdir(%s/%s) starting at cookie %llu\n", d->d_parent->d_name.name,
		d->d_name.name, static_cast<unsigned long long>(ctx->dir_cookie));
	nfs_inc_stats(dir, NFSIOS_VFSGETDENTS);
	auto* desc = kzalloc_obj<readdir_desc>(GFP_KERNEL);
	if (!desc)
		return -ENOMEM;
	desc->f = f;
	desc->dir_cookie = &ctx->dir_cookie;
	desc->entry.fh = &desc->fh;
	desc->entry.attrs = &desc->attrs;
	desc->plus = test_bit(NFS_INO_ADVISE_RDPLUS, &NFS_I(dir)->state_bits) ? 1 : 0;
	int res = nfs_data_revalidate_nolock(dir, dir->i_mapping);
	while (res >= 0) {
		res = search_pagecache(desc);
		if (res == -EBADCOOKIE) {
			res = 0;
			break;
		}
		if (res == -ETOOSMALL && desc->plus) {
			clear_bit(NFS_INO_ADVISE_RDPLUS, &NFS_I(dir)->state_bits);
			nfs_inode_caches_reset(dir);
			desc->plus = 0;
			res = nfs_data_revalidate_nolock(dir, dir->i_mapping);
			continue;
		}
		if (res < 0)
			break;
		res = do_filldir(desc, buf, filldir);
		if (desc->pg) {
			put_page(desc->pg);
			desc->pg = nullptr;
		}
		if (res == -EBADCOOKIE) {
			res = 0;
			break;
		}
		if (res == -EAGAIN) {
			res = 0;
			continue;   // the next page, found by the cookie
		}
		break;
	}
	if (desc->pg)
		put_page(desc->pg);
	kfree(desc->seen);
	kfree(desc);
	nfs_trace(NFSDBG_FILE, "NFS: readdir(%s/%s) returns %d\n", d->d_parent->d_name.name, d->d_name.name, res);
	return res < 0 ? res : 0;
}

loff_t nfs_dir_seek(file* f, loff_t offset, int origin)
{
	inode* dir = f->f_path.dentry->d_inode;
	nfs_trace(NFSDBG_FILE, "NFS: llseek dir(%s/%s, %lld, %d)\n", f->f_path.dentry->d_parent->d_name.name,
		f->f_path.dentry->d_name.name, static_cast<long long>(offset), origin);
	mutex_lock(&dir->i_mutex);
	loff_t res;
	switch (origin) {
	case SEEK_CUR:
		offset += f->f_pos;
		[[fallthrough]];
	case SEEK_SET:
		if (offset < 0) {
			res = -EINVAL;
			break;
		}
		if (offset != f->f_pos) {
			f->f_pos = offset;
			if (nfs_file_ctx(f))
				nfs_file_ctx(f)->dir_cookie = 0;
		}
		res = offset;
		break;
	default:
		res = -EINVAL;
		break;
	}
	mutex_unlock(&dir->i_mutex);
	return res;
}

int nfs_dir_open(inode* ino, file* f)
{
	nfs_trace(NFSDBG_FILE, "NFS: open dir(%s/%s)\n", f->f_path.dentry->d_parent->d_name.name,
		f->f_path.dentry->d_name.name);
	nfs_inc_stats(ino, NFSIOS_VFSOPEN);
	if (int err = nfs_open_revalidate_root(ino, f); err < 0)
		return err;
	return nfs_file_open(ino, f);
}

int nfs_dir_fsync(file* f, dentry* d, int datasync)
{
	nfs_trace(NFSDBG_FILE, "NFS: fsync dir(%s/%s) datasync %d\n", d->d_parent->d_name.name, d->d_name.name,
		datasync);
	(void)f;
	nfs_inc_stats(d->d_inode, NFSIOS_VFSFSYNC);
	return 0;
}

} // namespace

int nfs_open_revalidate_root(inode* ino, file* f)
{
	// Close-to-open: an open sees what other clients wrote before their
	// close (for a directory, the entries they made), so unless the mount
	// said nocto the attributes, and with a changed mtime the cached
	// pages, are asked for again.  The walk's revalidation of the name
	// did that for every open but one of the mount's root reached by
	// crossing onto it, where no name of this volume was looked up.
	if ((NFS_SERVER(ino)->flags & NFS_MOUNT_NOCTO) || f->f_path.dentry != f->f_path.mnt->mnt_root)
		return 0;
	return nfs_revalidate_inode(NFS_SERVER(ino), ino);
}

int nfs_access_check(inode* ino, int mask) { return nfs_access_check_impl(ino, mask); }

int nfs_dentry_bind(dentry* d, nfs_file_handle* fh, nfs_attributes* attrs)
{
	dentry* parent = d->d_parent;
	inode* dir = parent->d_inode;
	d_drop(d);
	if (d->d_inode)
		return 0;
	int error;
	if (fh->size == 0) {
		error = NFS_PROTO(dir)->lookup(dir, &d->d_name, fh, attrs);
		if (error)
			goto out_error;
	}
	set_verified(d, dir);
	if (!(attrs->present & NFS_ATTR_FATTR)) {
		error = NFS_PROTO(dir)->getattr(NFS_SERVER(dir), fh, attrs);
		if (error < 0)
			goto out_error;
	}
	{
		inode* ino = nfs_fhget(dir->i_sb, fh, attrs);
		if (IS_ERR(ino)) {
			error = static_cast<int>(PTR_ERR(ino));
			goto out_error;
		}
		d->d_op = NFS_PROTO(dir)->dentry_table;
		d_add(d, ino);
	}
	return 0;
out_error:
	nfs_mark_for_revalidate(dir);
	return error;
}

const dentry_ops nfs_dentry_operations = {
	.d_revalidate = nfs_lookup_revalidate,
	.drop_unused = nfs_name_drop_check,
	.d_iput = nfs_name_release_inode,
};

const inode_operations nfs_dir_inode_operations = {
	.create = nfs_dir_create,
	.lookup = nfs_dir_lookup,
	.link = nfs_dir_link,
	.unlink = nfs_dir_unlink,
	.symlink = nfs_dir_symlink,
	.mkdir = nfs_dir_mkdir,
	.rmdir = nfs_dir_rmdir,
	.mknod = nfs_dir_mknod,
	.rename = nfs_dir_rename,
	.permission = nfs_access_check,
	.setattr = nfs_inode_setattr,
	.getattr = nfs_inode_getattr,
};

const inode_operations nfs_file_inode_operations = {
	.permission = nfs_access_check,
	.setattr = nfs_inode_setattr,
	.getattr = nfs_inode_getattr,
};

const file_ops nfs_dir_operations = {
	.llseek = nfs_dir_seek,
	.read = generic_read_dir,
	.readdir = nfs_dir_read,
	.open = nfs_dir_open,
	.release = nfs_file_release,
	.fsync = nfs_dir_fsync,
};
