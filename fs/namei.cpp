// Path lookup and the calls that create, link and remove names.
#include <zuvex/capability.h>
#include <zuvex/bug.h>
#include <zuvex/fs.h>
#include <zuvex/fsnotify.h>
#include <zuvex/sched.h>
#include <zuvex/security.h>
#include <zuvex/slab.h>
#include <zuvex/syscalls.h>
#include <zuvex/uaccess.h>
#include <zuvex/user_account.h>
#include <zuvex/kernel.h>
#include "internal.h"

namespace {

bool is_dot(const hashed_name& q) { return q.len == 1 && q.name[0] == '.'; }
bool is_dotdot(const hashed_name& q) { return q.len == 2 && q.name[0] == '.' && q.name[1] == '.'; }

// Whether a lies on the way from d up to its root (d itself included).
bool dentry_is_on_path(const dentry* a, const dentry* d)
{
	for (;; d = d->d_parent) {
		if (d == a)
			return true;
		if (d->d_parent == d)
			return false;
	}
}

void follow_mounts(path* p)
{
	while (d_mountpoint(p->dentry) && follow_down(&p->mnt, &p->dentry))
		;
}

void follow_dotdot(path_walk_state* nd)
{
	fs_struct* fs = current_fs();
	for (;;) {
		if (nd->p.dentry == fs->root.dentry && nd->p.mnt == fs->root.mnt)
			break;
		if (nd->p.dentry != nd->p.mnt->mnt_root) {
			dentry* parent = dget(nd->p.dentry->d_parent);
			dput(nd->p.dentry);
			nd->p.dentry = parent;
			break;
		}
		if (!follow_up(&nd->p.mnt, &nd->p.dentry))
			break;
	}
	follow_mounts(&nd->p);
}

int walk(const char* name, path_walk_state* nd);

// Walks a symbolic link's target from the directory holding the link.
// The filesystem hands the text to this walk alone (or moves the walk
// itself), and gets it back through put_link when the walk is done with
// it: a text shared through the inode would be replaced or freed under a
// second walker of the same link.  more: names follow the link's own.
int follow_link(path* link, path_walk_state* nd, bool more)
{
	if (nd->depth >= MAX_NESTED_LINKS || nd->total_links >= MAX_TOTAL_LINKS)
		return -ELOOP;
	inode* ino = link->dentry->d_inode;
	if (!ino->i_ops || !ino->i_ops->follow_link)
		return -EINVAL;
	nd->depth++;
	nd->total_links++;
	nd->saved_links[nd->depth] = nullptr;
	void* cookie = ino->i_ops->follow_link(link->dentry, nd);
	if (IS_ERR(cookie)) {
		nd->depth--;
		return PTR_ERR(cookie);
	}
	const char* text = nd->saved_links[nd->depth];
	int err = 0;
	if (!text) {
		nd->last_type = LAST_BIND;
	} else if (IS_ERR(text)) {
		err = PTR_ERR(text);
	} else {
		// The text's last name is the walk's own when the link is: the
		// filesystem sees the open it serves there, and nowhere else.  A
		// final link of a create is walked to its text's parent
		// (LOOKUP_PARENT kept), every other one to its end.
		unsigned flags = nd->flags;
		unsigned to_parent = more ? 0 : (flags & LOOKUP_PARENT);
		nd->flags = LOOKUP_FOLLOW | (flags & (LOOKUP_OPEN | LOOKUP_CREATE | LOOKUP_EXCL)) |
			(more ? LOOKUP_CONTINUE : 0) | to_parent;
		err = walk(text, nd);
		nd->flags = flags;
		// The last name points into the text, which the filesystem
		// takes back below.
		if (!err && to_parent && nd->last_type == LAST_NORM) {
			memcpy(nd->last_name_copy, nd->last.name, nd->last.len);
			nd->last_name_copy[nd->last.len] = 0;
			nd->last.name = nd->last_name_copy;
		}
	}
	if (ino->i_ops->put_link)
		ino->i_ops->put_link(link->dentry, nd, cookie);
	nd->depth--;
	return err;
}

// A trigger the walk stands on: its filesystem mounts what it stands for
// and may move the walk there.  It is no link: the link limits do not
// count it, but it takes a depth so that a text it hands over does not
// replace the one of a link being followed.
int follow_trigger(path_walk_state* nd, unsigned flags)
{
	if (nd->depth >= MAX_NESTED_LINKS)
		return -ELOOP;
	dentry* d = nd->p.dentry;
	const inode_operations* ops = d->d_inode->i_ops;
	if (!ops || !ops->follow_link)
		return 0;
	unsigned saved = nd->flags;
	nd->flags = flags;
	nd->depth++;
	nd->saved_links[nd->depth] = nullptr;
	// The trigger's own reference: the filesystem may move the walk off it.
	dget(d);
	void* cookie = ops->follow_link(d, nd);
	int err = IS_ERR(cookie) ? PTR_ERR(cookie) : 0;
	const char* text = nd->saved_links[nd->depth];
	if (!err && text)
		err = IS_ERR(text) ? PTR_ERR(text) : -EINVAL;
	if (!IS_ERR(cookie) && ops->put_link)
		ops->put_link(d, nd, cookie);
	dput(d);
	nd->depth--;
	nd->flags = saved;
	return err;
}

} // namespace

int walk_follow_final_link(path* link, path_walk_state* nd)
{
	nd->flags |= LOOKUP_PARENT;
	int err = follow_link(link, nd, false);
	nd->flags &= ~LOOKUP_PARENT;
	return err;
}

namespace {

// Whether the owner, group or other bits alone let the caller (whose
// credentials c are) search dir, where its filesystem leaves the check to
// the generic one: the case generic_permission grants without an ACL or a
// capability.  Anything else goes to the full check.
bool mode_bits_grant_search(const inode* dir, const cred* c)
{
	if (dir->i_ops && dir->i_ops->permission)
		return false;
	unsigned mode = dir->i_mode;
	if (c->fsuid == dir->i_uid)
		mode >>= 6;
	else if (in_group_p(dir->i_gid))
		mode >>= 3;
	return mode & MAY_EXEC;
}

// The cached stretch of a walk, with preemption off and no count taken on
// the entries it passes: only a task unhashes or prunes an entry, so none
// can go while it runs, and the walk's one count moves once, from where it
// stood to where this stretch stops.  A component goes this way when its
// directory grants search by its mode bits, neither the directory nor the
// entry asks its filesystem anything (no d_hash, d_compare or d_revalidate), and the
// entry is cached, positive, neither a link, a mount point nor a trigger,
// and a directory that can be searched unless it is the last.  Anything else
// (".", "..", the parent of a create, an error of any kind) stops it before
// that component, which the full step then takes with every check.  True
// when it took the whole name.
//
// The stretch itself, called with preemption off: the entry it stopped at
// (start when it took nothing), the rest of the name in name_ref, and
// *done when it took the whole name.  It moves no count.
dentry* walk_cached_scan(const char*& name_ref, dentry* start, unsigned flags, bool* done_out) __must_hold(preempt_off)
{
	const char* name = name_ref;
	const cred* c = current_cred();
	dentry* cur = start;
	bool done = false;
	for (;;) {
		const dentry_ops* dop = cur->d_op;
		if (!mode_bits_grant_search(cur->d_inode, c) || (dop && (dop->d_hash || dop->d_compare)))
			break;
		u32 hash;
		const char* p = name_hash_component(name, &hash);
		u32 len = static_cast<u32>(p - name);
		if (len > NAME_MAX || (name[0] == '.' && (len == 1 || (len == 2 && name[1] == '.'))))
			break;
		bool trailing = *p == '/';
		while (*p == '/')
			p++;
		bool last = !*p;
		if (last && (flags & LOOKUP_PARENT))
			break;
		dentry* d = d_chain_search(cur, name, len, hash);
		if (!d || (d->d_op && d->d_op->d_revalidate) || d_mountpoint(d))
			break;
		const inode* ino = d->d_inode;
		if (!ino || (ino->i_flags & INODE_AUTOMOUNT))
			break;
		unsigned type = ino->i_mode & S_IFMT;
		if (last) {
			if (type == S_IFLNK || (type != S_IFDIR && (trailing || (flags & LOOKUP_DIRECTORY))))
				break;
			cur = d;
			name = p;
			done = true;
			break;
		}
		if (type != S_IFDIR || !ino->i_ops || !ino->i_ops->lookup)
			break;
		cur = d;
		name = p;
	}
	name_ref = name;
	*done_out = done;
	return cur;
}

bool walk_cached(const char*& name_ref, path_walk_state* nd)
{
	dentry* start = nd->p.dentry;
	dentry* cur;
	bool done;
	const char* name = name_ref;
	{
		preempt_guard g;
		cur = walk_cached_scan(name, start, nd->flags, &done);
		if (cur != start && cur->d_count++ == 0)
			dentry_unused_take(cur);
	}
	if (cur != start) {
		dput(start);
		nd->p.dentry = cur;
		name_ref = name;
	}
	if (done)
		nd->last_type = LAST_NORM;
	return done;
}

// A walk that ends where no name was looked up (the start itself, "."
// or ".."): a filesystem whose cached entries may go stale on the server
// checks the entry it ends on.
int walk_check_final(path_walk_state* nd)
{
	dentry* d = nd->p.dentry;
	if (!(d->d_sb->s_type->fs_flags & FST_REVAL_DOT) || !d->d_op || !d->d_op->d_revalidate)
		return 0;
	int valid = d->d_op->d_revalidate(d, nd);
	return valid < 0 ? valid : valid ? 0 : -ESTALE;
}

int walk(const char* name, path_walk_state* nd)
{
	if (*name == '/') {
		path_put(&nd->p);
		fs_get_root(current_fs(), &nd->p);
		while (*name == '/')
			name++;
	}
	if (!*name) {
		nd->last_type = LAST_ROOT;
		return walk_check_final(nd);
	}
	for (;;) {
		if (walk_cached(name, nd))
			return 0;
		inode* dir = nd->p.dentry->d_inode;
		if (int err = inode_permission(dir, MAY_EXEC))
			return err;
		const char* start = name;
		u32 hash;
		name = name_hash_component(name, &hash);
		u32 len = static_cast<u32>(name - start);
		if (len > NAME_MAX)
			return -ENAMETOOLONG;
		bool trailing = *name == '/';
		while (*name == '/')
			name++;
		bool last = !*name;
		unsigned flags = nd->flags;
		if (last && trailing)
			flags |= LOOKUP_FOLLOW | LOOKUP_DIRECTORY;
		hashed_name q = { start, len, hash };
		bool followed = false;

		// Filesystems with their own name equivalence (case-insensitive
		// names) hash the names they compare.
		if (!is_dot(q) && !is_dotdot(q) && nd->p.dentry->d_op && nd->p.dentry->d_op->d_hash) {
			if (int err = nd->p.dentry->d_op->d_hash(nd->p.dentry, &q))
				return err;
		}
		if (last && (flags & LOOKUP_PARENT)) {
			nd->last = q;
			nd->last_type = is_dot(q) ? LAST_DOT : is_dotdot(q) ? LAST_DOTDOT : LAST_NORM;
			nd->trailing_slash = trailing;
			return nd->last_type == LAST_NORM ? 0 : walk_check_final(nd);
		}
		if (is_dotdot(q)) {
			follow_dotdot(nd);
		} else if (!is_dot(q)) {
			path next;
			// A filesystem sees LOOKUP_CONTINUE on every name but the
			// last (inside a link: but the link's, when it is the last).
			unsigned saved = nd->flags;
			if (!last)
				nd->flags |= LOOKUP_CONTINUE;
			int err = lookup_component(&nd->p, &q, &next, nd);
			nd->flags = saved;
			if (err)
				return err;
			inode* ino = next.dentry->d_inode;
			if (ino && S_ISLNK(ino->i_mode) && (!last || (flags & LOOKUP_FOLLOW))) {
				err = follow_link(&next, nd, !last || (saved & LOOKUP_CONTINUE));
				path_put(&next);
				followed = true;
				if (err)
					return err;
			} else {
				// The child's mount is most often the parent's, and
				// its reference then keeps the parent's from being
				// the last.
				dput(nd->p.dentry);
				if (next.mnt == nd->p.mnt)
					mount_put_not_last(nd->p.mnt);
				else
					mntput(nd->p.mnt);
				nd->p = next;
				if (ino && (ino->i_flags & INODE_AUTOMOUNT) && (!last || (flags & LOOKUP_FOLLOW))) {
					if (int err = follow_trigger(nd, last ? flags : flags | LOOKUP_CONTINUE))
						return err;
				}
			}
		}
		inode* cur = nd->p.dentry->d_inode;
		if (!cur)
			return -ENOENT;
		if (last) {
			if ((flags & LOOKUP_DIRECTORY) && !S_ISDIR(cur->i_mode))
				return -ENOTDIR;
			// A final link keeps the kind its own walk ended with.
			if (!followed)
				nd->last_type = LAST_NORM;
			return is_dot(q) || is_dotdot(q) ? walk_check_final(nd) : 0;
		}
		if (!S_ISDIR(cur->i_mode) || !cur->i_ops || !cur->i_ops->lookup)
			return -ENOTDIR;
	}
}

// Looks the last component up in the parent, whose i_mutex the caller
// holds: a dentry with a reference, positive or negative.
dentry* lookup_final_name(path_walk_state* nd)
{
	path p;
	if (int err = lookup_component_locked(&nd->p, &nd->last, &p, nd))
		return ERR_PTR<dentry>(err);
	// A create or remove works on the name itself, not what is mounted on it.
	mntput(p.mnt);
	return p.dentry;
}

int may_create_entry(inode* dir, dentry* child)
{
	if (child->d_inode)
		return -EEXIST;
	if (!dir->i_nlink || (dir->i_flags & INODE_DEAD))
		return -ENOENT;
	return inode_permission(dir, MAY_WRITE | MAY_EXEC);
}

int may_delete_entry(inode* dir, dentry* victim, bool isdir)
{
	if (!victim->d_inode)
		return -ENOENT;
	if (int err = inode_permission(dir, MAY_WRITE | MAY_EXEC))
		return err;
	if (dir->i_flags & INODE_APPEND)
		return -EPERM;
	unsigned uid = current_fsuid();
	if ((dir->i_mode & S_ISVTX) && uid != victim->d_inode->i_uid && uid != dir->i_uid && !capable(CAP_FOWNER))
		return -EPERM;
	// Files that may not change, and one in use for swap, stay named.
	if (victim->d_inode->i_flags & (INODE_APPEND | INODE_IMMUTABLE | INODE_SWAPFILE))
		return -EPERM;
	if (isdir) {
		if (!S_ISDIR(victim->d_inode->i_mode))
			return -ENOTDIR;
		if (victim->d_parent == victim)
			return -EBUSY;
	} else if (S_ISDIR(victim->d_inode->i_mode)) {
		return -EISDIR;
	}
	if (dir->i_flags & INODE_DEAD)
		return -ENOENT;
	if (d_mountpoint(victim))
		return -EBUSY;
	return 0;
}

// Walks to the parent of name; a final "." or ".." gives the errors of the
// caller's choice through last_type.
int lookup_user_parent(int dfd, const char* name, path_walk_state* nd)
{
	return path_walk_start(dfd, name, LOOKUP_PARENT, nd);
}

} // namespace

// A miss asks the filesystem; the caller holds the directory's i_mutex.
static dentry* lookup_real(dentry* dir, const hashed_name* q, int* err, path_walk_state* nd)
{
	inode* ino = dir->d_inode;
	if (ino->i_flags & INODE_DEAD) {
		*err = -ENOENT;
		return nullptr;
	}
	if (!ino->i_ops || !ino->i_ops->lookup) {
		*err = -ENOTDIR;
		return nullptr;
	}
	dentry* d = d_alloc(dir, q);
	if (!d) {
		*err = -ENOMEM;
		return nullptr;
	}
	dentry* r = ino->i_ops->lookup(ino, d, nd);
	if (IS_ERR(r)) {
		dput(d);
		*err = PTR_ERR(r);
		return nullptr;
	}
	if (r) {
		dput(d);
		d = r;
	}
	return d;
}

// A cached entry whose filesystem no longer vouches for it (a /proc entry
// of a task that has gone) is dropped, and the name looked up afresh.
// A negative answer is an error of the look-up itself (an automount the
// daemon failed).  nd: the walk the look-up serves, which the filesystem
// sees (none for a kernel caller's look-up).
static dentry* cached_lookup(dentry* dir, const hashed_name* q, path_walk_state* nd)
{
	dentry* d = d_lookup(dir, q);
	if (d && d->d_op && d->d_op->d_revalidate) {
		int valid = d->d_op->d_revalidate(d, nd);
		if (valid < 0) {
			dput(d);
			return ERR_PTR<dentry>(valid);
		}
		if (!valid) {
			d_drop(d);
			dput(d);
			d = nullptr;
		}
	}
	return d;
}

static int lookup_finish(const path* parent, dentry* d, path* out)
{
	out->mnt = mntget(parent->mnt);
	out->dentry = d;
	follow_mounts(out);
	return 0;
}

int lookup_component_locked(const path* parent, const hashed_name* q, path* out, path_walk_state* nd)
{
	dentry* d = cached_lookup(parent->dentry, q, nd);
	if (IS_ERR(d))
		return PTR_ERR(d);
	int err = 0;
	if (!d && !(d = lookup_real(parent->dentry, q, &err, nd)))
		return err;
	return lookup_finish(parent, d, out);
}

// The cache first without the directory lock; a miss looks again under
// it, so that two walkers never create two entries for one name.
int lookup_component(const path* parent, const hashed_name* q, path* out, path_walk_state* nd)
{
	dentry* dir = parent->dentry;
	dentry* d = cached_lookup(dir, q, nd);
	if (IS_ERR(d))
		return PTR_ERR(d);
	if (!d) {
		inode* ino = dir->d_inode;
		mutex_lock(&ino->i_mutex);
		d = cached_lookup(dir, q, nd);
		int err = 0;
		if (IS_ERR(d)) {
			err = PTR_ERR(d);
			d = nullptr;
		} else if (!d) {
			d = lookup_real(dir, q, &err, nd);
		}
		mutex_unlock(&ino->i_mutex);
		if (!d)
			return err;
	}
	return lookup_finish(parent, d, out);
}

// One component below parent (whose i_mutex the caller holds): no "/"
// or NUL inside, search permission on the parent.
dentry* lookup_one_len(const char* name, dentry* parent, int len)
{
	if (len <= 0)
		return ERR_PTR<dentry>(-EACCES);
	for (int i = 0; i < len; i++)
		if (name[i] == '/' || name[i] == '\0')
			return ERR_PTR<dentry>(-EACCES);
	if (int err = inode_permission(parent->d_inode, MAY_EXEC))
		return ERR_PTR<dentry>(err);
	hashed_name q = { name, static_cast<u32>(len), full_name_hash(name, static_cast<u32>(len)) };
	if (parent->d_op && parent->d_op->d_hash) {
		if (int err = parent->d_op->d_hash(parent, &q))
			return ERR_PTR<dentry>(err);
	}
	dentry* d = cached_lookup(parent, &q, nullptr);
	if (d)
		return d;       // or the revalidation's error
	int err = 0;
	d = lookup_real(parent, &q, &err, nullptr);
	return d ? d : ERR_PTR<dentry>(err);
}

// A user name looked up from a directory descriptor.
int user_path_at(int dfd, user_ptr<const char> user_name, unsigned flags, path* out)
{
	BUG_ON(flags & LOOKUP_PARENT);
	user_path_name name(user_name);
	if (IS_ERR(name.name))
		return PTR_ERR(name.name);
	return path_lookup_at(dfd, name.name, flags, out);
}

// Both parents of a rename: the superblock's rename mutex when they
// differ, ancestors before descendants, otherwise new before old.  The
// result is the child of the upper directory on the way to the lower one
// (the rename must not move it below itself), or none.
// One, two or three mutexes by the relation of the two directories:
// beyond the lock analysis, like its pair unlock_rename.
// The relation is the inodes': two dentries may name one directory inode
// (every /proc/PID/net/stat is the namespace's one "stat" directory), and
// its mutex is then taken once, as for one dentry; the walks compare the
// ancestors' inodes so that such names still lock upper before lower.
dentry* lock_rename(dentry* p1, dentry* p2) __no_lock_analysis
{
	inode* i1 = p1->d_inode;
	inode* i2 = p2->d_inode;
	if (i1 == i2) {
		mutex_lock(&i1->i_mutex);
		return nullptr;
	}
	mutex_lock(&p1->d_sb->s_vfs_rename_mutex);
	for (dentry* d = p1; d->d_parent != d; d = d->d_parent)
		if (d->d_parent->d_inode == i2) {
			mutex_lock(&i2->i_mutex);
			mutex_lock(&i1->i_mutex);
			return d;
		}
	for (dentry* d = p2; d->d_parent != d; d = d->d_parent)
		if (d->d_parent->d_inode == i1) {
			mutex_lock(&i1->i_mutex);
			mutex_lock(&i2->i_mutex);
			return d;
		}
	mutex_lock(&i1->i_mutex);
	mutex_lock(&i2->i_mutex);
	return nullptr;
}

void unlock_rename(dentry* p1, dentry* p2) __no_lock_analysis
{
	mutex_unlock(&p1->d_inode->i_mutex);
	if (p1->d_inode != p2->d_inode) {
		mutex_unlock(&p2->d_inode->i_mutex);
		mutex_unlock(&p1->d_sb->s_vfs_rename_mutex);
	}
}

void path_get(const path* p)
{
	mntget(p->mnt);
	if (p->dentry)
		dget(p->dentry);
}

void path_put(const path* p)
{
	if (p->dentry)
		dput(p->dentry);
	mntput(p->mnt);
}

int vfs_follow_link(path_walk_state* nd, const char* text)
{
	nd->saved_links[nd->depth] = text;
	return IS_ERR(text) ? PTR_ERR(text) : 0;
}

void walk_bind_path(path_walk_state* nd, const path* target)
{
	path_get(target);
	path_put(&nd->p);
	nd->p = *target;
}

const path* walk_path(const path_walk_state* nd) { return &nd->p; }
unsigned walk_lookup_flags(const path_walk_state* nd) { return nd->flags; }

// Steps onto a mount on the walk's place even when its count hides it
// (an expire in progress lowers it), then on to the topmost.
bool walk_follow_mounts(path_walk_state* nd)
{
	if (!follow_down(&nd->p.mnt, &nd->p.dentry))
		return false;
	follow_mounts(&nd->p);
	return true;
}

kmem_cache* names_cachep;

// Copies a path name from the caller.  Under the user limit a pointer at
// or above it faults, and the copy stops at the limit; kernel callers
// skip the range test.
namespace {

// The most bytes a user name at addr may take (its terminator included),
// or 0 when it starts above the user limit.
long user_name_limit(unsigned long addr)
{
	// One comparison for the common case, a user name well below the
	// limit (or a kernel caller's name).
	if (addr <= USER_DS - PATH_MAX || get_fs() != USER_DS)
		return PATH_MAX;
	if (addr >= USER_DS)
		return 0;
	return static_cast<long>(USER_DS - addr);
}

// getname's errors for a copy of len bytes (or a fault) against limit.
int user_name_error(long len, long limit)
{
	if (len < 0)
		return -EFAULT;
	if (len == 0)
		return -ENOENT;
	return len >= limit ? -ENAMETOOLONG : 0;
}

} // namespace

char* getname(user_ptr<const char> user_name)
{
	char* buf = kmem_cache_alloc_obj<char>(names_cachep, GFP_KERNEL);
	if (!buf)
		return ERR_PTR<char>(-ENOMEM);
	long limit = user_name_limit(user_name.addr());
	if (!limit) {
		kmem_cache_free(names_cachep, buf);
		return ERR_PTR<char>(-EFAULT);
	}
	long len = __strncpy_from_user(buf, user_name.unchecked(), limit);
	if (int err = user_name_error(len, limit)) {
		kmem_cache_free(names_cachep, buf);
		return ERR_PTR<char>(err);
	}
	return buf;
}

user_path_name::user_path_name(user_ptr<const char> user_name) : name(inline_buf)
{
	long limit = user_name_limit(user_name.addr());
	if (!limit) {
		name = ERR_PTR<char>(-EFAULT);
		return;
	}
	long first = limit < INLINE_LEN ? limit : INLINE_LEN;
	long len = __strncpy_from_user(inline_buf, user_name.unchecked(), first);
	if (len == first && first < limit) {
		// No terminator yet: the rest goes after a copy of what came.
		char* buf = kmem_cache_alloc_obj<char>(names_cachep, GFP_KERNEL);
		if (!buf) {
			name = ERR_PTR<char>(-ENOMEM);
			return;
		}
		memcpy(buf, inline_buf, first);
		long rest = __strncpy_from_user(buf + first, user_name.unchecked() + first, limit - first);
		len = rest < 0 ? rest : first + rest;
		name = buf;
	}
	if (int err = user_name_error(len, limit)) {
		if (name != inline_buf)
			kmem_cache_free(names_cachep, name);
		name = ERR_PTR<char>(err);
	}
}

void putname(const char* name) { kmem_cache_free(names_cachep, const_cast<char*>(name)); }

namespace {

// The walk from a start the state holds a reference on; after an error
// the state holds nothing.
int walk_from_held(const char* name, path_walk_state* nd)
{
	int err = walk(name, nd);
	if (err) {
		path_put(&nd->p);
		nd->p = {};
	}
	return err;
}

// Whether a walk that failed with err runs once more with LOOKUP_REVAL: a
// stale answer from a network filesystem, the first time, while no
// filesystem opened the walk's intent file.
bool walk_retries_stale(const path_walk_state* nd, int err)
{
	if (err != -ESTALE || (nd->flags & LOOKUP_REVAL))
		return false;
	const file* f = nd->intent_file;
	return !f || IS_ERR(f) || !f->f_path.dentry;
}

// The state of a walk about to run again from its start.
void walk_reset_for_retry(path_walk_state* nd)
{
	nd->flags |= LOOKUP_REVAL;
	nd->last_type = LAST_NORM;
	nd->depth = 0;
	nd->total_links = 0;
	nd->trailing_slash = false;
}

} // namespace

int vfs_path_lookup(dentry* d, vfsmount* mnt, const char* name, unsigned flags, path_walk_state* nd)
{
	*nd = {};
	nd->flags = flags;
	if (!*name)
		return -ENOENT;
	nd->p = { mnt, d };
	path_get(&nd->p);
	int err = walk_from_held(name, nd);
	if (walk_retries_stale(nd, err)) {
		walk_reset_for_retry(nd);
		nd->p = { mnt, d };
		path_get(&nd->p);
		err = walk_from_held(name, nd);
	}
	return err;
}

namespace {

int path_walk_begin_once(int dfd, const char* name, path_walk_state* nd);

// The walk of name from where it starts, for a state the caller set up.
int path_walk_begin(int dfd, const char* name, path_walk_state* nd)
{
	int err = path_walk_begin_once(dfd, name, nd);
	if (walk_retries_stale(nd, err)) {
		walk_reset_for_retry(nd);
		err = path_walk_begin_once(dfd, name, nd);
	}
	return err;
}

int path_walk_begin_once(int dfd, const char* name, path_walk_state* nd)
{
	if (!*name)
		return -ENOENT;
	fs_struct* fs = current_fs();
	if (*name == '/' || dfd == AT_FDCWD) {
		if (*name == '/')
			fs_get_root(fs, &nd->p);
		else
			fs_get_pwd(fs, &nd->p);
		return walk_from_held(name, nd);
	} else {
		bool dir;
		int search;
		{
			file_ref f = fget_ref(static_cast<unsigned>(dfd));
			if (!f)
				return -EBADF;
			nd->p = f->f_path;
			dir = S_ISDIR(f->f_path.dentry->d_inode->i_mode);
			search = dir ? file_permission(f.get(), MAY_EXEC) : 0;
			path_get(&nd->p);
		}
		if (!dir || search) {
			path_put(&nd->p);
			nd->p = {};
			return dir ? search : -ENOTDIR;
		}
		return walk_from_held(name, nd);
	}
}

} // namespace

int path_walk_start(int dfd, const char* name, unsigned flags, path_walk_state* nd)
{
	*nd = {};
	nd->flags = flags;
	return path_walk_begin(dfd, name, nd);
}

void open_intent_set(path_walk_state* nd, file* f, int open_flags, int mode)
{
	nd->intent_file = f;
	nd->intent_flags = open_intent_flags(open_flags);
	nd->intent_open_flags = open_flags;
	nd->intent_mode = mode;
}

namespace {

// path_lookup_borrowed's body, in line in the open's look-up.
[[gnu::always_inline]] inline bool lookup_borrowed(const char* name, unsigned flags, path* out) __must_hold(preempt_off)
{
	fs_struct* fs = current->fs;
	if (!fs)
		return false;
	// A writer of the root or the working directory holds the record's
	// lock, which keeps preemption off: none is half way while this runs.
	const path& from = *name == '/' ? fs->root : fs->pwd;
	while (*name == '/')
		name++;
	if (!*name || !from.dentry)
		return false;
	bool done;
	dentry* d = walk_cached_scan(name, from.dentry, flags, &done);
	if (!done)
		return false;
	*out = { from.mnt, d };
	return true;
}

// The state of an open whose name the cached stretch took whole: its
// place and intent, and a walk that followed no link and stands on its
// last name.  The link texts are left as they are: a walk writes each
// one before it reads it, and this one follows none.
void walk_state_cached_open(path_walk_state* nd, unsigned flags)
{
	nd->last = { nullptr, 0, 0 };
	nd->last_type = LAST_NORM;
	nd->flags = flags | LOOKUP_OPEN;
	nd->depth = 0;
	nd->total_links = 0;
	nd->trailing_slash = false;
	nd->last_name_copy = nullptr;
}

} // namespace

int open_intent_lookup(int dfd, const char* name, unsigned flags, path_walk_state* nd, int open_flags)
{
	file* f = get_empty_filp();
	if (!f) {
		nd->p = {};
		nd->intent_file = nullptr;
		return -ENFILE;
	}
	open_intent_set(nd, f, open_flags, 0);
	if (dfd == AT_FDCWD || *name == '/') {
		// A cached name asks no filesystem anything: the intent stays
		// unopened, and the state needs only its place and the intent.
		// The counts are taken in the stretch's own section, so the
		// borrowed entry cannot go before its count is up.
		preempt_guard g;
		if (lookup_borrowed(name, flags, &nd->p)) {
			mntget(nd->p.mnt);
			dentry* d = nd->p.dentry;
			if (d->d_count++ == 0)
				dentry_unused_take(d);
			walk_state_cached_open(nd, flags);
			return 0;
		}
	}
	return open_intent_walk(dfd, name, flags, nd);
}

int open_intent_walk(int dfd, const char* name, unsigned flags, path_walk_state* nd)
{
	path_walk_state fresh = {};
	fresh.flags = flags | LOOKUP_OPEN;
	open_intent_set(&fresh, nd->intent_file, nd->intent_open_flags, nd->intent_mode);
	*nd = fresh;
	int err = path_walk_begin(dfd, name, nd);
	if (err) {
		open_intent_release(nd);
		return err;
	}
	// A filesystem that opened during the walk and failed left its error.
	if (IS_ERR(nd->intent_file)) {
		err = PTR_ERR(nd->intent_file);
		nd->intent_file = nullptr;
		path_put(&nd->p);
		nd->p = {};
	}
	return err;
}

void open_intent_release(path_walk_state* nd)
{
	file* f = nd->intent_file;
	nd->intent_file = nullptr;
	if (!f || IS_ERR(f))
		return;
	if (f->f_path.dentry)
		fput(f);
	else
		file_put_unopened(f);
}

unsigned walk_intent_flags(const path_walk_state* nd) { return nd->intent_flags; }

bool path_lookup_borrowed(const char* name, unsigned flags, path* out) __must_hold(preempt_off)
{
	return lookup_borrowed(name, flags, out);
}

int path_lookup_at(int dfd, const char* name, unsigned flags, path* out)
{
	if (dfd == AT_FDCWD || *name == '/') {
		// A cached name: its entry's counts are taken once, and the
		// starting point's are never touched.
		preempt_guard g;
		if (path_lookup_borrowed(name, flags, out)) {
			path_get(out);
			return 0;
		}
	}
	path_walk_state nd;
	int err = path_walk_start(dfd, name, flags, &nd);
	if (!err)
		*out = nd.p;
	return err;
}

int kern_path(const char* name, unsigned flags, path* out) { return path_lookup_at(AT_FDCWD, name, flags, out); }

// Creating names.
int vfs_create(inode* dir, dentry* d, int mode, path_walk_state* nd)
{
	if (int err = may_create_entry(dir, d))
		return err;
	if (!dir->i_ops || !dir->i_ops->create)
		return -EACCES;
	mode = (mode & S_IALLUGO) | S_IFREG;
	if (int err = security_inode_may_create(dir, d, mode))
		return err;
	int err = dir->i_ops->create(dir, d, mode, nd);
	if (!err)
		fsnotify_create(dir, d);
	return err;
}

// The name operations; the caller holds the parent's i_mutex (both
// parents' for a rename, through lock_rename).
int vfs_mkdir(inode* dir, dentry* d, int mode)
{
	if (int err = may_create_entry(dir, d))
		return err;
	if (!dir->i_ops || !dir->i_ops->mkdir)
		return -EPERM;
	// Permissions and the sticky bit only: a directory's set-group-id bit
	// comes from its parent's (the filesystem's inheritance), never from
	// the caller, and set-user-id means nothing on a directory.
	mode &= S_ISVTX | S_IRWXUGO;
	if (int err = security_inode_may_mkdir(dir, d, mode))
		return err;
	int err = dir->i_ops->mkdir(dir, d, mode);
	if (!err)
		fsnotify_create(dir, d);
	return err;
}

int vfs_mknod(inode* dir, dentry* d, int mode, u32 dev)
{
	if (int err = may_create_entry(dir, d))
		return err;
	unsigned type = mode & S_IFMT;
	if ((type == S_IFCHR || type == S_IFBLK) && !capable(CAP_MKNOD))
		return -EPERM;
	if (!dir->i_ops || !dir->i_ops->mknod)
		return -EPERM;
	if (int err = security_inode_may_mknod(dir, d, mode, dev))
		return err;
	int err = dir->i_ops->mknod(dir, d, mode, dev);
	if (!err)
		fsnotify_create(dir, d);
	return err;
}

int vfs_symlink(inode* dir, dentry* d, const char* target)
{
	if (int err = may_create_entry(dir, d))
		return err;
	if (!dir->i_ops || !dir->i_ops->symlink)
		return -EPERM;
	if (int err = security_inode_may_symlink(dir, d, target))
		return err;
	int err = dir->i_ops->symlink(dir, d, target);
	if (!err)
		fsnotify_create(dir, d);
	return err;
}

int vfs_link(dentry* old, inode* dir, dentry* d)
{
	inode* ino = old->d_inode;
	if (!ino)
		return -ENOENT;
	if (int err = may_create_entry(dir, d))
		return err;
	if (dir->i_sb != ino->i_sb)
		return -EXDEV;
	// A new name would change a file that may not change.
	if (ino->i_flags & (INODE_APPEND | INODE_IMMUTABLE))
		return -EPERM;
	if (!dir->i_ops || !dir->i_ops->link || S_ISDIR(ino->i_mode))
		return -EPERM;
	if (int err = security_inode_may_link(old, dir, d))
		return err;
	mutex_lock(&ino->i_mutex);
	int err = ino->i_nlink ? dir->i_ops->link(old, dir, d) : -ENOENT;
	mutex_unlock(&ino->i_mutex);
	if (!err)
		fsnotify_link(dir, ino, d);
	return err;
}

// The victim's own mutex makes the mount-point test stable.
int vfs_unlink(inode* dir, dentry* d)
{
	if (int err = may_delete_entry(dir, d, false))
		return err;
	if (!dir->i_ops || !dir->i_ops->unlink)
		return -EPERM;
	inode* victim = d->d_inode;
	mutex_lock(&victim->i_mutex);
	int err = d_mountpoint(d) ? -EBUSY : security_inode_may_unlink(dir, d);
	if (!err)
		err = dir->i_ops->unlink(dir, d);
	mutex_unlock(&victim->i_mutex);
	if (!err) {
		fsnotify_link_count(victim);
		d_delete(d);
	}
	return err;
}

int vfs_rmdir(inode* dir, dentry* d)
{
	if (int err = may_delete_entry(dir, d, true))
		return err;
	if (!dir->i_ops || !dir->i_ops->rmdir)
		return -EPERM;
	inode* victim = d->d_inode;
	mutex_lock(&victim->i_mutex);
	dentry_unhash(d);
	int err = d_mountpoint(d) ? -EBUSY : security_inode_may_rmdir(dir, d);
	if (!err)
		err = dir->i_ops->rmdir(dir, d);
	if (!err)
		victim->i_flags |= INODE_DEAD;
	mutex_unlock(&victim->i_mutex);
	if (!err)
		d_delete(d);
	dput(d);
	return err;
}

// A directory about to go: its unused children are pruned and, when only
// the caller and this reference hold it, it leaves the hash, so that no
// cached lookup finds it while the filesystem removes it.  The caller
// drops the extra reference.
void dentry_unhash(dentry* d)
{
	dget(d);
	shrink_dcache_parent(d);
	preempt_guard g;
	if (unguarded_read(d->d_count) == 2)
		d_drop(d);
}

// The target's mutex is held only when there is a target.
int vfs_rename(inode* odir, dentry* od, inode* ndir, dentry* ndn) __no_lock_analysis
{
	inode* src = od->d_inode;
	if (!src)
		return -ENOENT;
	if (src == ndn->d_inode)
		return 0;
	bool isdir = S_ISDIR(src->i_mode);
	if (int err = may_delete_entry(odir, od, isdir))
		return err;
	if (int err = ndn->d_inode ? may_delete_entry(ndir, ndn, isdir) : may_create_entry(ndir, ndn))
		return err;
	if (!odir->i_ops || !odir->i_ops->rename)
		return -EPERM;
	// A directory moving to another parent rewrites its "..".
	if (isdir && odir != ndir)
		if (int err = inode_permission(src, MAY_WRITE))
			return err;
	if (int err = security_inode_may_rename(odir, od, ndir, ndn))
		return err;
	inode* target = ndn->d_inode ? igrab(ndn->d_inode) : nullptr;
	// The old name for the watchers (the move rewrites it); without memory
	// their records go without it.
	char* old_name = kstrdup(od->d_name.name, GFP_KERNEL);
	if (target)
		mutex_lock(&target->i_mutex);
	// A directory replaced leaves the hash first, as for rmdir.
	bool unhashed_target = isdir && target;
	if (unhashed_target)
		dentry_unhash(ndn);
	int err = (d_mountpoint(od) || d_mountpoint(ndn)) ? -EBUSY : odir->i_ops->rename(odir, od, ndir, ndn);
	if (!err && target && isdir)
		target->i_flags |= INODE_DEAD;
	// Back into the hash before the move, which takes the target out
	// again with the old name it is given.
	if (unhashed_target && d_unhashed(ndn))
		d_rehash(ndn);
	if (!err && !(odir->i_sb->s_type->fs_flags & FST_RENAME_DOES_MOVE))
		d_move(od, ndn);
	if (target)
		mutex_unlock(&target->i_mutex);
	if (unhashed_target)
		dput(ndn);
	if (!err)
		fsnotify_move(odir, ndir, old_name, od->d_name.name, isdir, target && !target->i_nlink ? target : nullptr,
			src);
	kfree(old_name);
	if (target)
		iput(target);
	return err;
}

// The new name's negative dentry, with the parent's i_mutex taken (held on
// every return: the caller unlocks).  A name that exists, or a walk that
// ended on "." or "..", gives -EEXIST; a name followed by a slash must be a
// directory.  The filesystem sees an exclusive create of the last name
// (a server that refuses an existing name need not be asked first).
static dentry* lookup_create(path_walk_state* nd, bool is_dir) __acquires(nd->p.dentry->d_inode->i_mutex)
{
	mutex_lock(&nd->p.dentry->d_inode->i_mutex);
	if (nd->last_type != LAST_NORM)
		return ERR_PTR<dentry>(-EEXIST);
	nd->flags = (nd->flags & ~LOOKUP_PARENT) | LOOKUP_CREATE | LOOKUP_EXCL;
	nd->intent_flags = O_EXCL;
	dentry* d = lookup_final_name(nd);
	if (IS_ERR(d))
		return d;
	if (d->d_inode) {
		dput(d);
		return ERR_PTR<dentry>(-EEXIST);
	}
	if (nd->trailing_slash && !is_dir) {
		dput(d);
		return ERR_PTR<dentry>(-ENOENT);
	}
	return d;
}

// The new last name of the parent walk nd (lookup_create: a name that
// exists gives -EEXIST), with the parent locked and the mount writable for
// op(nd, dir, d); d's reference goes after op, which takes one of its own
// to keep it.
template <typename Op>
static long on_new_name(path_walk_state* nd, bool is_dir, Op op)
{
	inode* dir = nd->p.dentry->d_inode;
	dentry* d = lookup_create(nd, is_dir);
	mutex_guard locked(&nd->p.dentry->d_inode->i_mutex, adopt_lock);
	if (IS_ERR(d))
		return PTR_ERR(d);
	long err = mnt_want_write(nd->p.mnt);
	if (!err) {
		err = op(nd, dir, d);
		mnt_drop_write(nd->p.mnt);
	}
	dput(d);
	return err;
}

// Runs op on the parent directory and the new last component of name
// (on_new_name); check runs on the parent's walk before the name is
// looked up.
struct no_parent_check {
	long operator()(const path_walk_state*) const { return 0; }
};

template <typename Op, typename Check = no_parent_check>
static long with_new_name(int dfd, user_ptr<const char> user_name, bool is_dir, Op op, Check check = {})
{
	char* name = getname(user_name);
	if (IS_ERR(name))
		return PTR_ERR(name);
	path_walk_state nd;
	long err = lookup_user_parent(dfd, name, &nd);
	if (!err && !(err = check(&nd)))
		err = on_new_name(&nd, is_dir, op);
	if (nd.p.dentry)
		path_put(&nd.p);
	putname(name);
	return err;
}

int vfs_mknod_path(const char* name, int mode, path* out)
{
	path_walk_state nd;
	int err = lookup_user_parent(AT_FDCWD, name, &nd);
	if (err)
		return err;
	err = static_cast<int>(on_new_name(&nd, false, [mode, out](path_walk_state* w, inode* dir, dentry* d) -> long {
		int e = vfs_mknod(dir, d, mode, 0);
		if (!e)
			*out = { mntget(w->p.mnt), dget(d) };
		return e;
	}));
	path_put(&nd.p);
	return err;
}

long sys_mkdirat(int dfd, user_ptr<const char> name, int mode)
{
	return with_new_name(dfd, name, true, [mode](path_walk_state*, inode* dir, dentry* d) -> long {
		return vfs_mkdir(dir, d, mode & ~current_fs()->umask);
	});
}

long sys_mkdir(user_ptr<const char> name, int mode) { return sys_mkdirat(AT_FDCWD, name, mode); }

long sys_mknodat(int dfd, user_ptr<const char> name, int mode, unsigned dev)
{
	unsigned type = mode & S_IFMT;
	if (type == S_IFDIR)
		return -EPERM;
	if (type && type != S_IFREG && type != S_IFCHR && type != S_IFBLK && type != S_IFIFO && type != S_IFSOCK)
		return -EINVAL;
	return with_new_name(dfd, name, false, [mode, type, dev](path_walk_state* nd, inode* dir, dentry* d) -> long {
		unsigned m = (mode & ~current_fs()->umask & S_IALLUGO) | (type ? type : S_IFREG);
		if (S_ISREG(m))
			return vfs_create(dir, d, m, nd);
		// The user's number: major in bits 8-19, minor in 0-7 and 20-31.
		u32 kdev = (type == S_IFCHR || type == S_IFBLK) ?
			(((dev >> 8) & 0xfff) << 20) | (dev & 0xff) | ((dev >> 12) & 0xfff00) : 0;
		return vfs_mknod(dir, d, static_cast<int>(m), kdev);
	});
}

long sys_mknod(user_ptr<const char> name, int mode, unsigned dev) { return sys_mknodat(AT_FDCWD, name, mode, dev); }

long sys_symlinkat(user_ptr<const char> user_target, int dfd, user_ptr<const char> name)
{
	char* target = getname(user_target);
	if (IS_ERR(target))
		return PTR_ERR(target);
	long err = with_new_name(dfd, name, false, [target](path_walk_state*, inode* dir, dentry* d) -> long {
		return vfs_symlink(dir, d, target);
	});
	putname(target);
	return err;
}

long sys_symlink(user_ptr<const char> target, user_ptr<const char> name) { return sys_symlinkat(target, AT_FDCWD, name); }

long sys_linkat(int olddfd, user_ptr<const char> oldname, int newdfd, user_ptr<const char> newname, int flags)
{
	char* name = getname(oldname);
	if (IS_ERR(name))
		return PTR_ERR(name);
	path old;
	long err = path_lookup_at(olddfd, name, (flags & AT_SYMLINK_FOLLOW) ? LOOKUP_FOLLOW : 0, &old);
	putname(name);
	if (err)
		return err;
	err = with_new_name(
		newdfd, newname, false, [&old](path_walk_state*, inode* dir, dentry* d) -> long { return vfs_link(old.dentry, dir, d); },
		[&old](const path_walk_state* nd) -> long { return nd->p.mnt != old.mnt ? -EXDEV : 0; });
	path_put(&old);
	return err;
}

long sys_link(user_ptr<const char> oldname, user_ptr<const char> newname) { return sys_linkat(AT_FDCWD, oldname, AT_FDCWD, newname, 0); }

// Removing names.
template <typename Op>
static long with_old_name(int dfd, user_ptr<const char> user_name, bool isdir, Op op)
{
	char* name = getname(user_name);
	if (IS_ERR(name))
		return PTR_ERR(name);
	path_walk_state nd;
	long err = lookup_user_parent(dfd, name, &nd);
	if (!err) {
		if (nd.last_type == LAST_DOT) {
			err = isdir ? -EINVAL : -EISDIR;
		} else if (nd.last_type == LAST_DOTDOT) {
			err = isdir ? -ENOTEMPTY : -EISDIR;
		} else if (nd.last_type == LAST_ROOT) {
			err = isdir ? -EBUSY : -EISDIR;
		} else {
			inode* dir = nd.p.dentry->d_inode;
			inode* victim = nullptr;
			mutex_lock(&dir->i_mutex);
			dentry* d = lookup_final_name(&nd);
			if (IS_ERR(d)) {
				err = PTR_ERR(d);
			} else {
				if (!isdir && nd.trailing_slash && d->d_inode && !S_ISDIR(d->d_inode->i_mode))
					err = -ENOTDIR;
				else
					err = may_delete_entry(dir, d, isdir);
				if (!err)
					err = mnt_want_write(nd.p.mnt);
				if (!err) {
					// The victim's storage is freed after the directory
					// is unlocked.
					victim = igrab(d->d_inode);
					err = op(dir, d);
					mnt_drop_write(nd.p.mnt);
				}
				dput(d);
			}
			mutex_unlock(&dir->i_mutex);
			if (victim)
				iput(victim);
		}
		path_put(&nd.p);
	}
	putname(name);
	return err;
}

static long rmdir_at(int dfd, user_ptr<const char> name)
{
	return with_old_name(dfd, name, true, [](inode* dir, dentry* d) -> long { return vfs_rmdir(dir, d); });
}

static long unlink_at(int dfd, user_ptr<const char> name)
{
	return with_old_name(dfd, name, false, [](inode* dir, dentry* d) -> long { return vfs_unlink(dir, d); });
}

long sys_unlinkat(int dfd, user_ptr<const char> name, int flags)
{
	if (flags & ~AT_REMOVEDIR)
		return -EINVAL;
	return (flags & AT_REMOVEDIR) ? rmdir_at(dfd, name) : unlink_at(dfd, name);
}

long sys_unlink(user_ptr<const char> name) { return unlink_at(AT_FDCWD, name); }
long sys_rmdir(user_ptr<const char> name) { return rmdir_at(AT_FDCWD, name); }

long sys_renameat(int olddfd, user_ptr<const char> oldname, int newdfd, user_ptr<const char> newname)
{
	char* from = getname(oldname);
	if (IS_ERR(from))
		return PTR_ERR(from);
	char* to = getname(newname);
	if (IS_ERR(to)) {
		putname(from);
		return PTR_ERR(to);
	}
	path_walk_state ond, nnd;
	long err = lookup_user_parent(olddfd, from, &ond);
	if (err)
		goto out;
	err = lookup_user_parent(newdfd, to, &nnd);
	if (err)
		goto out_old;
	err = -EXDEV;
	if (ond.p.mnt != nnd.p.mnt)
		goto out_new;
	err = -EBUSY;
	if (ond.last_type != LAST_NORM || nnd.last_type != LAST_NORM)
		goto out_new;
	{
		dentry* trap = lock_rename(nnd.p.dentry, ond.p.dentry);
		dentry* od = lookup_final_name(&ond);
		err = PTR_ERR(od);
		if (IS_ERR(od)) {
			unlock_rename(nnd.p.dentry, ond.p.dentry);
			goto out_new;
		}
		dentry* ndn = lookup_final_name(&nnd);
		err = PTR_ERR(ndn);
		if (IS_ERR(ndn)) {
			dput(od);
			unlock_rename(nnd.p.dentry, ond.p.dentry);
			goto out_new;
		}
		inode* odir = ond.p.dentry->d_inode;
		inode* ndir = nnd.p.dentry->d_inode;
		inode* src = od->d_inode;
		err = -ENOENT;
		if (!src)
			goto out_dentries;
		{
			bool isdir = S_ISDIR(src->i_mode);
			err = -ENOTDIR;
			if (!isdir && (ond.trailing_slash || nnd.trailing_slash))
				goto out_dentries;
			// A directory cannot move below itself.
			err = -EINVAL;
			if (od == trap || dentry_is_on_path(od, nnd.p.dentry))
				goto out_dentries;
			err = -ENOTEMPTY;
			if (ndn == trap || dentry_is_on_path(ndn, ond.p.dentry))
				goto out_dentries;
			if ((err = mnt_want_write(ond.p.mnt)))
				goto out_dentries;
			err = vfs_rename(odir, od, ndir, ndn);
			mnt_drop_write(ond.p.mnt);
		}
out_dentries:
		dput(ndn);
		dput(od);
		unlock_rename(nnd.p.dentry, ond.p.dentry);
	}
out_new:
	path_put(&nnd.p);
out_old:
	path_put(&ond.p);
out:
	putname(to);
	putname(from);
	return err;
}

long sys_rename(user_ptr<const char> oldname, user_ptr<const char> newname)
{
	return sys_renameat(AT_FDCWD, oldname, AT_FDCWD, newname);
}

// Looks up the directory a name gives; the caller needs search permission
// on it.
static long dir_for_change(user_ptr<const char> user_name, path* out)
{
	char* name = getname(user_name);
	if (IS_ERR(name))
		return PTR_ERR(name);
	long err = kern_path(name, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, out);
	putname(name);
	if (err)
		return err;
	err = inode_permission(out->dentry->d_inode, MAY_EXEC);
	if (err)
		path_put(out);
	return err;
}

long sys_chdir(user_ptr<const char> user_name)
{
	path p;
	long err = dir_for_change(user_name, &p);
	if (err)
		return err;
	fs_set_pwd(current_fs(), &p);
	path_put(&p);
	return 0;
}

long sys_fchdir(unsigned fd)
{
	path p;
	{
		file_ref f = fget_ref(fd);
		if (!f)
			return -EBADF;
		p = f->f_path;
		path_get(&p);
	}
	long err = -ENOTDIR;
	if (S_ISDIR(p.dentry->d_inode->i_mode))
		err = inode_permission(p.dentry->d_inode, MAY_EXEC);
	if (!err)
		fs_set_pwd(current_fs(), &p);
	path_put(&p);
	return err;
}

// chroot leaves the working directory where it was.
long sys_chroot(user_ptr<const char> user_name)
{
	path p;
	long err = dir_for_change(user_name, &p);
	if (err)
		return err;
	if (!capable(CAP_SYS_CHROOT)) {
		path_put(&p);
		return -EPERM;
	}
	fs_set_root(current_fs(), &p);
	path_put(&p);
	return 0;
}
