// The dentry cache: names bound to inodes (or to nothing, for names known
// not to exist), hashed by parent and name, with unused entries kept on
// their superblock's list until pruned.
#include <zuvex/preempt.h>
#include <zuvex/bootmem.h>
#include <zuvex/init.h>
#include <zuvex/bug.h>
#include <zuvex/fs.h>
#include <zuvex/fsnotify.h>
#include <zuvex/spinlock.h>
#include <zuvex/syscalls.h>
#include <zuvex/uaccess.h>
#include <zuvex/kernel.h>
#include <zuvex/mount.h>
#include <zuvex/printk.h>
#include <zuvex/security.h>
#include <zuvex/seqlock.h>
#include <zuvex/vmscan.h>
#include "internal.h"

// The hash table: sized at boot (dhash_entries= or one bucket per 8 KiB
// of low memory), a power of two of chains.
list_head* dentry_hashtable;
unsigned d_hash_shift, d_hash_mask;

namespace {

unsigned long dhash_entries;
int nr_dentry, nr_unused;
kmem_cache* dentry_cache;

int __init dhash_entries_option(char* str)
{
	if (str)
		dhash_entries = simple_strtoul(str, nullptr, 0);
	return 1;
}
__setup("dhash_entries=", dhash_entries_option);

void lru_del(dentry* d) __must_hold(preempt_off)
{
	if (d->d_flags & D_LRU) {
		list_del_init(&d->d_lru);
		d->d_flags &= ~D_LRU;
		d->d_sb->s_nr_unused_dentries--;
		nr_unused--;
	}
}

void lru_add(dentry* d) __must_hold(preempt_off)
{
	if (!(d->d_flags & D_LRU)) {
		list_add(&d->d_lru, &d->d_sb->s_unused_dentries);
		d->d_flags |= D_LRU;
		d->d_sb->s_nr_unused_dentries++;
		nr_unused++;
	}
}

} // namespace

// The hash chains: lookups walk them without sleeping under this lock
// (on this uniprocessor kernel it keeps preemption off), and every change
// of a chain, of a hashed entry's name or of its parent holds it, so a
// walk never sees an entry half moved or freed.
spinlock_t dcache_lock;

namespace {

void __unhash(dentry* d)
{
	if (!(d->d_flags & D_UNHASHED)) {
		list_del_init(&d->d_hash_link);
		d->d_flags |= D_UNHASHED;
	}
}

void unhash(dentry* d)
{
	spin_lock(&dcache_lock);
	__unhash(d);
	spin_unlock(&dcache_lock);
}

void __rehash(dentry* d);

void dentry_iput(dentry* d)
{
	inode* ino = d->d_inode;
	if (!ino)
		return;
	d->d_inode = nullptr;
	{
		preempt_guard g;   // the inode's aliases, as every change of them
		list_del_init(&d->d_alias);
	}
	if (!ino->i_nlink)
		fsnotify_inoderemove(ino);
	if (d->d_op && d->d_op->d_iput)
		d->d_op->d_iput(d, ino);
	else
		iput(ino);
}

void free_name(dentry* d)
{
	if (d->d_name.name != d->d_iname)
		kfree(d->d_name.name);
}

bool set_name(dentry* d, const hashed_name* name)
{
	char* dst = d->d_iname;
	if (name->len >= DNAME_INLINE_LEN) {
		dst = kmalloc_array<char>(name->len + 1, GFP_KERNEL);
		if (!dst)
			return false;
	}
	memcpy(dst, name->name, name->len);
	dst[name->len] = '\0';
	d->d_name = { dst, name->len, name->hash };
	return true;
}

// An entry whose last reference went and that is to be freed leaves the
// unused list, the hash, its parent's list and its inode's aliases in the
// same step as that reference: freeing it may sleep (and unhashing alone
// lets preemption in), and a walk of the parent's list (a shrink for an
// rmdir, pinning each child) or of the aliases met it meanwhile, took a
// reference to an entry on its way to being freed and freed it again.
void detach_dying(dentry* d) __must_hold(preempt_off)
{
	lru_del(d);
	unhash(d);
	list_del_init(&d->d_child);
	list_del_init(&d->d_alias);
}

// Frees an unreferenced dentry; returns its parent, whose reference the
// caller drops next (none for a root).
dentry* d_kill(dentry* d)
{
	{
		preempt_guard g;   // the LRU's changes, as everywhere
		lru_del(d);
	}
	unhash(d);
	list_del_init(&d->d_child);
	dentry_iput(d);
	if (d->d_op && d->d_op->d_release)
		d->d_op->d_release(d);
	dentry* parent = d->d_parent == d ? nullptr : d->d_parent;
	free_name(d);
	kmem_cache_free(dentry_cache, d);
	nr_dentry--;
	return parent;
}

} // namespace

void dcache_init()
{
	dentry_hashtable = static_cast<list_head*>(boot_alloc_hash_table("Dentry cache", sizeof(list_head),
		dhash_entries, 13, 0, &d_hash_shift, &d_hash_mask, 0));
	list_heads_init(dentry_hashtable, d_hash_mask + 1ul);
	dentry_cache = kmem_cache_create("dentry", sizeof(dentry), 0, SLAB_RECLAIM_COUNTED | SLAB_PANIC_IF_FAILED, nullptr);
}


dentry* d_alloc(dentry* parent, const hashed_name* name)
{
	auto* d = kmem_cache_zalloc_obj<dentry>(dentry_cache, GFP_KERNEL);
	if (!d)
		return nullptr;
	if (!set_name(d, name)) {
		kmem_cache_free(dentry_cache, d);
		return nullptr;
	}
	unguarded_init(d->d_count, 1);
	d->d_flags = D_UNHASHED;
	INIT_LIST_HEAD(&d->d_hash_link);
	INIT_LIST_HEAD(&d->d_lru);
	INIT_LIST_HEAD(&d->d_subdirs);
	INIT_LIST_HEAD(&d->d_alias);
	INIT_LIST_HEAD(&d->d_child);
	if (parent) {
		d->d_parent = dget(parent);
		d->d_sb = parent->d_sb;
		list_add(&d->d_child, &parent->d_subdirs);
	} else {
		d->d_parent = d;
	}
	nr_dentry++;
	return d;
}

dentry* d_alloc_name(dentry* parent, const char* name)
{
	hashed_name q = { name, static_cast<u32>(strlen(name)), 0 };
	q.hash = full_name_hash(q.name, q.len);
	return d_alloc(parent, &q);
}

dentry* d_alloc_root(inode* root)
{
	if (!root)
		return nullptr;
	hashed_name q = { "/", 1, 0 };
	dentry* d = d_alloc(nullptr, &q);
	if (d) {
		d->d_sb = root->i_sb;
		d_instantiate(d, root);
	}
	return d;
}

void d_instantiate(dentry* d, inode* ino)
{
	// With preemption off, as every change and walk of an inode's aliases:
	// two look-ups of one inode through two of its names instantiate at
	// once, and a list change preempted half-way by the other lost a link.
	if (ino) {
		preempt_guard g;
		list_add(&d->d_alias, &ino->i_aliases);
	}
	d->d_inode = ino;
	inotify_dentry_instantiated(d, ino);
	security_d_instantiate(d, ino);
}

namespace {
void __rehash(dentry* d)
{
	if (d->d_flags & D_UNHASHED) {
		list_add(&d->d_hash_link, d_hash(d->d_parent, d->d_name.hash));
		d->d_flags &= ~D_UNHASHED;
	}
}
} // namespace

void d_rehash(dentry* d)
{
	spin_lock(&dcache_lock);
	__rehash(d);
	spin_unlock(&dcache_lock);
}

void d_add(dentry* d, inode* ino)
{
	d_instantiate(d, ino);
	d_rehash(d);
}

namespace {

template <typename T>
void exchange_values(T& a, T& b)
{
	T t = a;
	a = b;
	b = t;
}

} // namespace

seq_counter rename_seq;

namespace {

// Exchanges the names of two entries (their hashes are the caller's).
void dentry_swap_names(dentry* a, dentry* b)
{
	bool a_inline = a->d_name.name == a->d_iname, b_inline = b->d_name.name == b->d_iname;
	if (a_inline && b_inline) {
		// Both buffers are copied both ways, the terminating NULs with them.
		for (unsigned i = 0; i < DNAME_INLINE_LEN; i++)
			exchange_values(a->d_iname[i], b->d_iname[i]);
	} else if (a_inline) {
		// b's allocation changes hands; a's bytes move into b's buffer.
		memcpy(b->d_iname, a->d_iname, a->d_name.len + 1);
		a->d_name.name = b->d_name.name;
		b->d_name.name = b->d_iname;
	} else if (b_inline) {
		memcpy(a->d_iname, b->d_iname, b->d_name.len + 1);
		b->d_name.name = a->d_name.name;
		a->d_name.name = a->d_iname;
	} else {
		exchange_values(a->d_name.name, b->d_name.name);
	}
	exchange_values(a->d_name.len, b->d_name.len);
}

// Makes an entry that lost its place to a move a root of its own that
// its last put frees (a superblock's root is never hashed, so an unhashed
// root without this mark would be kept until unmount).
void make_detached_root(dentry* d)
{
	d->d_parent = d;
	INIT_LIST_HEAD(&d->d_child);
	d->d_flags |= D_DISCONNECTED;
}

// A moved alias is connected once its new parent is.
void clear_disconnected(dentry* alias)
{
	if (alias->d_parent != alias && !(alias->d_parent->d_flags & D_DISCONNECTED))
		alias->d_flags &= ~D_DISCONNECTED;
}

// Gives d the name, hash and parent of target, which leaves the hash
// with d's old name and parent (or, when d was a root, becomes a detached
// root itself).
void dentry_move_locked(dentry* d, dentry* target) __must_hold(dcache_lock)
{
	if (!d->d_inode)
		printk(KERN_WARNING "VFS: moving negative dcache entry\n");
	write_seqcount_begin(&rename_seq);
	// Into the target's chain (its parent and hash are d's from now on),
	// the target out of every chain.
	__unhash(d);
	list_add(&d->d_hash_link, d_hash(target->d_parent, target->d_name.hash));
	d->d_flags &= ~D_UNHASHED;
	__unhash(target);
	list_del_init(&d->d_child);
	list_del_init(&target->d_child);
	dentry_swap_names(d, target);
	exchange_values(d->d_name.hash, target->d_name.hash);
	if (d->d_parent == d) {
		// The parent reference the target held is d's now.
		d->d_parent = target->d_parent;
		make_detached_root(target);
	} else {
		exchange_values(d->d_parent, target->d_parent);
		list_add(&target->d_child, &target->d_parent->d_subdirs);
	}
	list_add(&d->d_child, &d->d_parent->d_subdirs);
	inotify_dentry_moved(d);
	write_seqcount_end(&rename_seq);
}

} // namespace

void d_move(dentry* d, dentry* target)
{
	spin_guard g(&dcache_lock);
	dentry_move_locked(d, target);
}

namespace {

// The alias of ino that a new name may stand for, referenced, or null:
// any alias of a directory (a directory has one name) or a hashed one of
// anything else; a connected alias is preferred over a disconnected root,
// which with only_disconnected is the only kind taken.
dentry* find_alias_locked(inode* ino, bool only_disconnected) __must_hold(dcache_lock)
{
	dentry* disconnected = nullptr;
	list_for_each(p, &ino->i_aliases) {
		dentry* d = list_entry(p, &dentry::d_alias);
		if (!S_ISDIR(ino->i_mode) && d_unhashed(d))
			continue;
		if (d->d_parent == d && (d->d_flags & D_DISCONNECTED)) {
			if (!disconnected)
				disconnected = d;
			continue;
		}
		if (!only_disconnected)
			return dget(d);
	}
	return disconnected ? dget(disconnected) : nullptr;
}

// The lookup dentry's filesystem operations stay with the name.
void adopt_ops(dentry* alias, const dentry* d)
{
	if (!alias->d_op)
		alias->d_op = d->d_op;
}

// Puts a directory's alias where d stands (d's name, hash and parent, in
// the hash), d left unhashed with the alias's old place; a disconnected
// root alias is grafted in that way, its children coming along.
void place_alias_locked(dentry* alias, dentry* d) __must_hold(dcache_lock)
{
	dentry_move_locked(alias, d);
	clear_disconnected(alias);
	adopt_ops(alias, d);
}

// Whether moving alias onto d would hang a tree below itself: d lies
// below the alias, or the alias is the root of a tree (a superblock's
// root never moves; only a disconnected root may be grafted).
bool alias_move_loops(dentry* alias, dentry* d) __must_hold(dcache_lock)
{
	return alias->d_parent == alias || dentry_is_below(d, alias);
}

// Moves a connected directory alias from another parent onto d, only
// when the locks a rename would hold can be taken at once (a rename in
// progress may be moving it right now).
int unalias_locked(dentry* alias, dentry* d) __must_hold(dcache_lock)
{
	mutex_guard rename(&alias->d_sb->s_vfs_rename_mutex, try_to_lock);
	if (!rename.held())
		return -EBUSY;
	mutex_guard dir(&alias->d_parent->d_inode->i_mutex, try_to_lock);
	if (!dir.held())
		return -EBUSY;
	place_alias_locked(alias, d);
	return 0;
}

// An alias of ino with d's parent and name, referenced, or null after
// binding ino to d.
dentry* instantiate_unique_locked(dentry* d, inode* ino) __must_hold(dcache_lock)
{
	list_for_each(p, &ino->i_aliases) {
		dentry* alias = list_entry(p, &dentry::d_alias);
		if (alias->d_parent != d->d_parent || alias->d_name.hash != d->d_name.hash ||
		    alias->d_name.len != d->d_name.len || !names_equal(alias->d_name.name, d->d_name.name, d->d_name.len))
			continue;
		return dget(alias);
	}
	list_add(&d->d_alias, &ino->i_aliases);
	d->d_inode = ino;
	return nullptr;
}

} // namespace

dentry* d_splice_alias(inode* ino, dentry* d)
{
	if (ino && S_ISDIR(ino->i_mode)) {
		spin_guard g(&dcache_lock);
		if (dentry* alias = find_alias_locked(ino, true)) {
			place_alias_locked(alias, d);
			g.unlock();
			// The hook may sleep: it runs once the cache lock is gone.
			security_d_instantiate(alias, ino);
			iput(ino);
			return alias;
		}
	}
	d_add(d, ino);
	return nullptr;
}

dentry* d_materialise_unique(dentry* d, inode* ino)
{
	BUG_ON(!d_unhashed(d));
	if (!ino) {
		d_add(d, nullptr);
		return nullptr;
	}
	spin_guard g(&dcache_lock);
	if (S_ISDIR(ino->i_mode)) {
		if (dentry* alias = find_alias_locked(ino, false)) {
			int err = 0;
			if (alias->d_parent == alias && (alias->d_flags & D_DISCONNECTED))
				place_alias_locked(alias, d);
			else if (alias_move_loops(alias, d))
				err = -ELOOP;
			else if (alias->d_parent == d->d_parent)
				place_alias_locked(alias, d);
			else
				err = unalias_locked(alias, d);
			g.unlock();
			iput(ino);
			if (err) {
				dput(alias);
				return ERR_PTR<dentry>(err);
			}
			return alias;
		}
	}
	dentry* found = instantiate_unique_locked(d, ino);
	dentry* actual = found ? found : d;
	// A same-named alias is one no lookup could find (the caller looked
	// first): it takes the place in the hash.  One already hashed is used
	// as it is.
	__rehash(actual);
	g.unlock();
	if (!found) {
		inotify_dentry_instantiated(d, ino);
		security_d_instantiate(d, ino);
		return nullptr;
	}
	iput(ino);
	return found;
}

dentry* d_instantiate_unique(dentry* d, inode* ino)
{
	dentry* found;
	{
		spin_guard g(&dcache_lock);
		found = instantiate_unique_locked(d, ino);
	}
	if (!found) {
		inotify_dentry_instantiated(d, ino);
		security_d_instantiate(d, ino);
		return nullptr;
	}
	// A hashed alias of the name would have been found by the lookup
	// that made d.
	BUG_ON(!d_unhashed(found));
	iput(ino);
	return found;
}

dentry* d_lookup_with_hash(dentry* parent, hashed_name* name)
{
	name->hash = full_name_hash(name->name, name->len);
	if (parent->d_op && parent->d_op->d_hash && parent->d_op->d_hash(parent, name) < 0)
		return nullptr;
	return d_lookup(parent, name);
}

dentry* d_add_ci(dentry* d, inode* ino, hashed_name* name)
{
	dentry* found = d_lookup_with_hash(d->d_parent, name);
	if (!found) {
		dentry* fresh = d_alloc(d->d_parent, name);
		if (!fresh) {
			iput(ino);
			return ERR_PTR<dentry>(-ENOMEM);
		}
		dentry* alias = d_splice_alias(ino, fresh);
		if (alias) {
			dput(fresh);
			return alias;
		}
		return fresh;
	}
	if (found->d_inode) {
		// The cached exact-case name already has its inode.  Another inode
		// there means two directory entries claim the name (a damaged
		// volume): the lookup fails rather than caching either.
		if (found->d_inode != ino && !(is_bad_inode(found->d_inode) && is_bad_inode(ino))) {
			printk(KERN_ERR "VFS: %s/%s names inodes %lu and %lu\n", d->d_parent->d_name.name,
				found->d_name.name, found->d_inode->i_ino, ino->i_ino);
			dput(found);
			iput(ino);
			return ERR_PTR<dentry>(-EIO);
		}
		iput(ino);
		return found;
	}
	// Negative: it takes the inode, unless that is a directory with a
	// dentry already, which moves here instead (never below itself: a
	// damaged volume may list a directory inside itself).
	dentry* alias = nullptr;
	{
		spin_guard g(&dcache_lock);
		if (S_ISDIR(ino->i_mode) && !list_empty(&ino->i_aliases)) {
			alias = list_entry(ino->i_aliases.next, &dentry::d_alias);
			bool disconnected = alias->d_parent == alias && (alias->d_flags & D_DISCONNECTED);
			if (!disconnected && alias_move_loops(alias, found)) {
				g.unlock();
				dput(found);
				iput(ino);
				return ERR_PTR<dentry>(-ELOOP);
			}
			alias = dget(alias);
			place_alias_locked(alias, found);
		}
	}
	if (!alias) {
		d_instantiate(found, ino);
		return found;
	}
	dput(found);
	iput(ino);
	return alias;
}

dentry* d_obtain_alias(inode* ino)
{
	if (!ino)
		return ERR_PTR<dentry>(-ESTALE);
	if (IS_ERR(ino))
		return ERR_PTR<dentry>(PTR_ERR(ino));
	if (dentry* alias = d_find_alias(ino)) {
		iput(ino);
		return alias;
	}
	hashed_name q = { "", 0, 0 };
	dentry* d = d_alloc(nullptr, &q);
	if (!d) {
		iput(ino);
		return ERR_PTR<dentry>(-ENOMEM);
	}
	// d_alloc may have slept: an alias made meanwhile wins.
	if (dentry* alias = d_find_alias(ino)) {
		dput(d);
		iput(ino);
		return alias;
	}
	d->d_sb = ino->i_sb;
	spin_lock(&dcache_lock);
	d->d_inode = ino;
	d->d_flags = (d->d_flags | D_DISCONNECTED) & ~D_UNHASHED;
	list_add(&d->d_alias, &ino->i_aliases);
	list_add(&d->d_hash_link, &ino->i_sb->s_anon);
	spin_unlock(&dcache_lock);
	return d;
}

void d_drop(dentry* d) { unhash(d); }

// The count and the unused list change together with preemption off: threads
// sharing an entry (a working directory, an open file's path) otherwise lost
// counts to each other or left a used entry on the unused list.
void dentry_unused_take(dentry* d) { lru_del(d); }

void dput_slow(dentry* d)
{
	while (d) {
		preempt_guard g;
		BUG_ON(d->d_count <= 0);
		if (--d->d_count)
			return;
		if (d->d_op && d->d_op->drop_unused && d->d_op->drop_unused(d))
			unhash(d);
		// A handle's dentry for a removed file would keep the file's
		// storage until pruned: it goes at once.
		if ((d->d_flags & D_DISCONNECTED) && d->d_parent == d && (!d->d_inode || !d->d_inode->i_nlink))
			unhash(d);
		if (!(d->d_flags & D_UNHASHED) || (d->d_parent == d && !(d->d_flags & D_DISCONNECTED))) {
			// Kept for reuse until pruned (roots stay until shutdown).
			d->d_flags |= D_REFERENCED;
			// A disconnected entry is its own parent but no root:
			// pruned like any other.
			if (d->d_parent != d || (d->d_flags & D_DISCONNECTED))
				lru_add(d);
			return;
		}
		detach_dying(d);
		g.unlock();
		d = d_kill(d);
	}
}

namespace {

// Drops a reference the caller knows is not the entry's last user's (or
// whose last drop the caller handles): true when none is left.
bool dentry_count_drop(dentry* d)
{
	preempt_guard g;
	return --d->d_count == 0;
}

} // namespace

dentry* d_lookup_compared(dentry* parent, const hashed_name* name)
{
	list_head* head = d_hash(parent, name->hash);
	list_for_each(p, head) {
		dentry* d = list_entry(p, &dentry::d_hash_link);
		if (d->d_parent != parent || d->d_name.hash != name->hash)
			continue;
		hashed_name qn = d->d_name;
		if (!parent->d_op->d_compare(parent, &qn, const_cast<hashed_name*>(name)))
			return d;
	}
	return nullptr;
}

dentry* d_lookup(dentry* parent, const hashed_name* name)
{
	// The cache lock is preemption off on one processor.
	preempt_guard g;
	dentry* found = d_lookup_uncounted(parent, name);
	if (found && found->d_count++ == 0)
		dentry_unused_take(found);
	return found;
}

unsigned long inode_lookup_by_number(dentry* dir, hashed_name* name)
{
	if (dir->d_op && dir->d_op->d_hash && dir->d_op->d_hash(dir, name) < 0)
		return 0;
	dentry* d = d_lookup(dir, name);
	if (!d)
		return 0;
	unsigned long ino = d->d_inode ? d->d_inode->i_ino : 0;
	dput(d);
	return ino;
}

int d_validate(dentry* d, dentry* parent)
{
	// Only an object of the entry cache is read at all; one freed or never
	// an entry is in no chain, so the chain walk below rejects it.
	if (!slab_pointer_is_valid(dentry_cache, d))
		return 0;
	preempt_guard g;
	if (d->d_parent != parent)
		return 0;
	list_head* head = d_hash(parent, d->d_name.hash);
	for (list_head* p = head->next; p != head; p = p->next) {
		if (p != &d->d_hash_link)
			continue;
		if (d->d_count++ == 0)
			dentry_unused_take(d);
		return 1;
	}
	return 0;
}

dentry* d_find_alias(inode* ino)
{
	// A connected alias is preferred over one made from a file handle.
	dentry* disconnected = nullptr;
	preempt_guard g;   // an alias dropped meanwhile is not walked through
	list_for_each(p, &ino->i_aliases) {
		dentry* d = list_entry(p, &dentry::d_alias);
		if (d->d_parent == d && (d->d_flags & D_DISCONNECTED)) {
			if (!disconnected)
				disconnected = d;
			continue;
		}
		if (!d_unhashed(d) || d->d_parent == d)
			return dget(d);
	}
	return disconnected ? dget(disconnected) : nullptr;
}

void d_delete(dentry* d)
{
	fsnotify_nameremove(d, d->d_inode && S_ISDIR(d->d_inode->i_mode));
	// The last user turns the entry negative in place; others unhash it.
	if (unguarded_read(d->d_count) == 1) {
		dentry_iput(d);
		return;
	}
	unhash(d);
}

int have_submounts(dentry* parent)
{
	if (d_mountpoint(parent))
		return 1;
	list_for_each(p, &parent->d_subdirs) {
		if (have_submounts(list_entry(p, &dentry::d_child)))
			return 1;
	}
	return 0;
}

int d_invalidate(dentry* d)
{
	if (d_unhashed(d))
		return 0;
	if (!list_empty(&d->d_subdirs))
		shrink_dcache_parent(d);
	if (unguarded_read(d->d_count) > 1 && d->d_inode && S_ISDIR(d->d_inode->i_mode))
		return -EBUSY;
	d_drop(d);
	return 0;
}

void d_prune_aliases(inode* ino)
{
	for (;;) {
		dentry* victim = nullptr;
		{
			preempt_guard g;
			list_for_each(p, &ino->i_aliases) {
				dentry* d = list_entry(p, &dentry::d_alias);
				if (d->d_count == 0) {
					victim = d;
					d->d_count++;
					lru_del(d);
					break;
				}
			}
		}
		if (!victim)
			return;
		// Unhashed, its last reference frees it; the scan starts over
		// because the list changed.
		d_drop(victim);
		dput(victim);
	}
}

// Drops the pins of an in-memory tree: every positive, hashed entry below
// the root loses one reference.
void d_genocide(dentry* root)
{
	list_for_each(p, &root->d_subdirs) {
		dentry* d = list_entry(p, &dentry::d_child);
		d_genocide(d);
		preempt_guard g;
		if (!d_unhashed(d) && d->d_inode && d->d_count > 0 && --d->d_count == 0)
			lru_add(d);
	}
}

// Takes an unused entry for freeing: with preemption off (the count and
// the unused list change together so), an entry still unused leaves the
// list and the hash, so no lookup can take a reference to what is about to
// be freed.  False when someone took it meanwhile.
static bool claim_unused(dentry* d)
{
	preempt_guard g;
	if (d->d_count) {
		lru_del(d);
		return false;
	}
	detach_dying(d);
	return true;
}

// The oldest unused entry of the superblock, taken for freeing, or null
// when there is none.
static dentry* claim_oldest(superblock* sb)
{
	preempt_guard g;
	while (!list_empty(&sb->s_unused_dentries)) {
		dentry* d = list_entry(sb->s_unused_dentries.prev, &dentry::d_lru);
		if (claim_unused(d))
			return d;
	}
	return nullptr;
}

// Frees unused entries of the superblock, oldest first.
static int prune_list(superblock* sb, int count)
{
	int freed = 0;
	while (count-- > 0) {
		dentry* d = claim_oldest(sb);
		if (!d)
			break;
		dentry* parent = d_kill(d);
		freed++;
		if (parent)
			dput(parent);
	}
	return freed;
}

void shrink_dcache_sb(superblock* sb)
{
	while (prune_list(sb, 1 << 30))
		;
}

// The child after d under parent, pinned, or null at the end (or when d
// has moved to another directory meanwhile).  Preemption must be off.
static dentry* pin_next_child(dentry* parent, list_head* from) __must_hold(preempt_off)
{
	if (from->next == &parent->d_subdirs)
		return nullptr;
	dentry* next = list_entry(from->next, &dentry::d_child);
	if (next->d_count++ == 0)
		lru_del(next);
	return next;
}

// Frees every unused entry below parent.  The walk holds a reference on
// the entry it stands on, and takes the next one's before letting go of it,
// all with preemption off: freeing an entry, or the pass below it, may
// sleep, and another task may meanwhile look an unused entry up (a bare
// count check followed by a kill freed an entry a lookup had just taken)
// or free the sibling a saved pointer named.
void shrink_dcache_parent(dentry* parent)
{
	dentry* d;
	{
		preempt_guard g;
		d = pin_next_child(parent, &parent->d_subdirs);
	}
	while (d) {
		if (!list_empty(&d->d_subdirs))
			shrink_dcache_parent(d);
		dentry* next = nullptr;
		bool dead;
		{
			preempt_guard g;
			if (d->d_parent == parent)
				next = pin_next_child(parent, &d->d_child);
			dead = --d->d_count == 0;
			if (dead)
				detach_dying(d);
		}
		if (dead) {
			if (dentry* par = d_kill(d))
				dput(par);
		}
		d = next;
	}
}

int sysctl_vfs_cache_pressure = 100;

// Kills an unused dentry and every ancestor that drops to no references.
// Frees a claimed entry and every ancestor that drops to no references;
// each ancestor leaves the list and the hash in the same step as its last
// reference, so a lookup cannot revive it while it is being freed.
static void prune_claimed(dentry* d)
{
	dentry* parent = d_kill(d);
	while (parent) {
		{
			preempt_guard g;
			if (--parent->d_count)
				return;
			if (parent->d_op && parent->d_op->drop_unused)
				(void)parent->d_op->drop_unused(parent);
			detach_dying(parent);
		}
		parent = d_kill(parent);
	}
}

// Prunes up to count unused dentries of the superblock, oldest first;
// with second_chance a recently used entry only loses its mark.  Returns
// the count left.  The walk of the list runs with preemption off: freeing
// an entry may sleep, and a task that ran then could take a reference to
// the entry this walk had picked, or to one on its list of spared entries
// (those keep their unused mark, so taking them unlinks them here).
int dentry_lru_shrink(superblock* sb, int count, bool second_chance)
{
	list_head referenced = { &referenced, &referenced };
	while (count > 0) {
		dentry* d = nullptr;
		{
			preempt_guard g;
			while (!list_empty(&sb->s_unused_dentries)) {
				dentry* c = list_entry(sb->s_unused_dentries.prev, &dentry::d_lru);
				if (second_chance && (c->d_flags & D_REFERENCED)) {
					c->d_flags &= ~D_REFERENCED;
					list_move(&c->d_lru, &referenced);
					continue;
				}
				if (claim_unused(c)) {
					d = c;
					break;
				}
			}
		}
		if (!d)
			break;
		prune_claimed(d);
		count--;
	}
	// The spared entries go back at the head, as most recently used.
	preempt_guard g;
	while (!list_empty(&referenced))
		list_move(referenced.prev, &sb->s_unused_dentries);
	return count;
}

// Shrinks each superblock's share of count.  The shrink sleeps, so the
// list is walked through superblock_next_held: the superblock stays
// allocated, and the walk goes on from it (or from the first when it left
// the list).  One being mounted or unmounted is passed over, and an
// unmount that starts during the shrink waits for its end
// (superblock_prune_begin).
int prune_dcache(int count)
{
	int unused = nr_unused;
	if (!unused)
		return count;
	int ratio = count >= unused ? 1 : unused / count;
	superblock* sb = nullptr;
	while ((sb = superblock_next_held(sb))) {
		if (count <= 0) {
			superblock_put(sb);
			break;
		}
		int nr = sb->s_nr_unused_dentries;
		if (!nr || !superblock_prune_begin(sb))
			continue;
		int work = ratio == 1 ? nr : nr / ratio + 1;
		count -= work - dentry_lru_shrink(sb, work, true);
		superblock_prune_end(sb);
	}
	return count;
}

// The shrinker: frees n dentries when the allocation may enter filesystems
// (0x80 in its flags) and reports how many could be freed.
int dentry_cache_shrink(int n, unsigned gfp)
{
	if (n) {
		if (!(gfp & 0x80))
			return -1;
		(void)prune_dcache(n);
	}
	return (nr_unused / 100) * sysctl_vfs_cache_pressure;
}

namespace {

shrinker dcache_shrinker = { dentry_cache_shrink, DEFAULT_SEEKS, {}, 0 };

int __init dcache_shrinker_init()
{
	register_shrinker(&dcache_shrinker);
	return 0;
}
fs_initcall(dcache_shrinker_init);

} // namespace

static void umount_tree_free(dentry* d)
{
	while (!list_empty(&d->d_subdirs)) {
		dentry* c = list_entry(d->d_subdirs.next, &dentry::d_child);
		umount_tree_free(c);
	}
	if (d->d_parent == d)
		return;
	if (int n = unguarded_read(d->d_count))
		panic("dentry %s still in use (%d) at unmount", d->d_name.name, n);
	{
		preempt_guard g;
		lru_del(d);
	}
	// The parent's reference goes with the child.
	(void)dentry_count_drop(d->d_parent);
	d->d_parent = d;
	(void)d_kill(d);
}

void shrink_dcache_for_umount(superblock* sb)
{
	// Disconnected trees first: each is a root of its own (the superblock
	// is past its last mount: nothing makes or splices one meanwhile).
	list_head* anon = unshared_addr(sb->s_anon);
	while (!list_empty(anon)) {
		dentry* d = list_entry(anon->next, &dentry::d_hash_link);
		umount_tree_free(d);
		if (int n = unguarded_read(d->d_count))
			panic("disconnected dentry of %s (inode %lu) still in use (%d) at unmount", sb->s_id,
				d->d_inode ? d->d_inode->i_ino : 0ul, n);
		(void)d_kill(d);   // off the LRU there
	}
	dentry* root = sb->s_root;
	umount_tree_free(root);
	if (int n = unguarded_read(root->d_count); n != 1)
		panic("root dentry of %s still in use (%d) at unmount", sb->s_id, n);
	(void)dentry_count_drop(root);
	(void)d_kill(root);
}

int dentries_in_use() { return nr_dentry; }
int dentries_unused() { return nr_unused; }

namespace {

bool prepend(char** end, int* len, const char* s, int n)
{
	*len -= n;
	if (*len < 0)
		return false;
	*end -= n;
	memcpy(*end, s, n);
	return true;
}

// Builds the path of (mnt, d) relative to root backwards from the end of
// the buffer.
char* dentry_path_build(dentry* d, vfsmount* mnt, const path* root, char* buf, int buflen)
{
	char* end = buf + buflen;
	int len = buflen;
	if (!prepend(&end, &len, "", 1))
		return ERR_PTR<char>(-ENAMETOOLONG);
	if (d->d_parent != d && d_unhashed(d) && !prepend(&end, &len, " (deleted)", 10))
		return ERR_PTR<char>(-ENAMETOOLONG);
	if (len < 1)
		return ERR_PTR<char>(-ENAMETOOLONG);
	char* retval = end - 1;
	*retval = '/';
	for (;;) {
		if (d == root->dentry && mnt == root->mnt)
			break;
		if (d == mnt->mnt_root || d->d_parent == d) {
			if (mnt->mnt_parent == mnt) {
				// The top of a tree outside the caller's root: its own name
				// leads, so that the objects of internal filesystems read as
				// "anon_inode:[eventfd]" rather than as "/[eventfd]".
				end = retval + 1;
				len = static_cast<int>(end - buf);
				if (!prepend(&end, &len, d->d_name.name, d->d_name.len))
					return ERR_PTR<char>(-ENAMETOOLONG);
				retval = end;
				break;
			}
			d = mnt->mnt_mountpoint;
			mnt = mnt->mnt_parent;
			continue;
		}
		if (!prepend(&end, &len, d->d_name.name, d->d_name.len) || !prepend(&end, &len, "/", 1))
			return ERR_PTR<char>(-ENAMETOOLONG);
		retval = end;
		d = d->d_parent;
	}
	return retval;
}

} // namespace

char* dentry_path_from_root(dentry* d, char* buf, int buflen)
{
	spin_guard g(&dcache_lock);
	char* end = buf + buflen;
	int len = buflen;
	if (!prepend(&end, &len, "", 1))
		return ERR_PTR<char>(-ENAMETOOLONG);
	if (d->d_parent != d && d_unhashed(d) && !prepend(&end, &len, "//deleted", 9))
		return ERR_PTR<char>(-ENAMETOOLONG);
	if (len < 1)
		return ERR_PTR<char>(-ENAMETOOLONG);
	char* retval = end - 1;
	*retval = '/';
	for (; d->d_parent != d; d = d->d_parent) {
		if (!prepend(&end, &len, d->d_name.name, d->d_name.len) || !prepend(&end, &len, "/", 1))
			return ERR_PTR<char>(-ENAMETOOLONG);
		retval = end;
	}
	return retval;
}

char* d_path(const path* p, char* buf, int buflen)
{
	if (p->dentry->d_op && p->dentry->d_op->d_dname)
		return p->dentry->d_op->d_dname(p->dentry, buf, buflen);
	path root;
	fs_get_root(current_fs(), &root);
	char* r;
	{
		// No move changes a name or a parent under the walk.
		spin_guard g(&dcache_lock);
		r = dentry_path_build(p->dentry, p->mnt, &root, buf, buflen);
	}
	path_put(&root);
	return r;
}

long sys_getcwd(user_ptr<char> ubuf, unsigned long size)
{
	char* page = kmalloc_array<char>(PATH_MAX, GFP_KERNEL);
	if (!page)
		return -ENOMEM;
	path pwd;
	fs_get_pwd(current_fs(), &pwd);
	long err = -ENOENT;
	if (pwd.dentry->d_parent == pwd.dentry || !d_unhashed(pwd.dentry)) {
		char* cwd = d_path(&pwd, page, PATH_MAX);
		err = PTR_ERR(cwd);
		if (!IS_ERR(cwd)) {
			unsigned long len = page + PATH_MAX - cwd;
			err = -ERANGE;
			if (len <= size) {
				err = copy_to_user(ubuf, cwd, len) ? -EFAULT : static_cast<long>(len);
			}
		}
	}
	path_put(&pwd);
	kfree(page);
	return err;
}
