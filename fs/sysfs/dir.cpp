// The sysfs tree: directory entries with reference and active counts,
// add/remove transactions, kobject directories and their renames and moves.
#include <zuvex/bug.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/idr.h>
#include <zuvex/kernel.h>
#include <zuvex/preempt.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include "sysfs.h"

// Keeps a tree of named entries in which a directory's children form a singly linked list in
// ascending inode-number order. Changes run as transactions: sysfs_tx_begin takes the locks,
// sysfs_tx_add and sysfs_tx_remove edit the list, and sysfs_tx_end unlocks before it waits for
// users of removed entries and drops them. Two counters guard an entry: count keeps its memory,
// active keeps a removal from finishing while a callback runs. The release of a last reference
// takes sysfs_tree_mutex, so code that may drop one must not hold it.
mutex sysfs_tree_mutex = { { 1 }, {}, { &sysfs_tree_mutex.wait_list, &sysfs_tree_mutex.wait_list } };
// Serialises renames and moves against each other; both take it before the tree mutex.
mutex sysfs_move_mutex = { { 1 }, {}, { &sysfs_move_mutex.wait_list, &sysfs_move_mutex.wait_list } };

// Static, and without a parent, which is how upward walks recognise the top. Its number 1 lies
// below the range that sysfs_inum_alloc hands out.
sysfs_dir_entry sysfs_root_entry = {
	.count = { 1 },
	.active = { 0 },
	.parent = nullptr,
	.sibling = nullptr,
	.name = "",
	.s = { .dir = { nullptr, nullptr } },
	.flags = SYSFS_DIR,
	.ino = 1,
	.mode = static_cast<u16>(S_IFDIR | 0755),
	.inode_attr_change = nullptr,
	.removed_next = nullptr,
};

namespace {

// The lowest int, -2147483648. Added to an active count it makes the sum negative, which refuses
// new users while the present ones are still counted: with 2 users the sum is -2147483646, and
// their two puts bring it down to exactly this value.
constexpr int SYSFS_DEACTIVATE_BIAS = -2147483647 - 1;

struct ida sysfs_inum_ida;

// Numbers start at 2, so 1 stays with the root and readdir can use positions 0 and 1 for the dot
// entries. The caller holds the tree mutex, which guards the ida.
int sysfs_inum_alloc(u32* ino)
{
	for (;;) {
		int id;
		int err = ida_get_new_above(&sysfs_inum_ida, 2, &id);
		if (err == -EAGAIN) {
			// -EAGAIN means that the ida has run out of preallocated memory; refill it and try
			// again.
			if (!ida_pre_get(&sysfs_inum_ida, GFP_KERNEL))
				return -ENOMEM;
			continue;
		}
		if (err)
			return err;
		*ino = static_cast<u32>(id);
		return 0;
	}
}

void sysfs_entry_release(sysfs_dir_entry* sd)
{
	// Iterative so that a long chain of last references does not recurse.
	while (sd) {
		// Read before sd is freed. A linked entry owns a reference on its parent, which the end of
		// the loop gives back.
		sysfs_dir_entry* parent = sd->parent;
		if (sysfs_type(sd) == SYSFS_KOBJ_LINK)
			sysfs_put(sd->s.link.target);
		// Only the names of directories and links are private copies; other names belong to the
		// attribute.
		if (sysfs_type(sd) & (SYSFS_DIR | SYSFS_KOBJ_LINK))
			kfree(sd->name);
		kfree(sd->inode_attr_change);
		mutex_lock(&sysfs_tree_mutex);
		ida_remove(&sysfs_inum_ida, static_cast<int>(sd->ino));
		mutex_unlock(&sysfs_tree_mutex);
		kfree(sd);
		sd = (parent && atomic_dec_and_test(&parent->count)) ? parent : nullptr;
	}
}

// Inserts by inode number: among children 3, 7 and 9, an entry numbered 8 goes between 7 and 9.
// sd->parent must be set and the tree mutex held. Names are not compared, so the caller must have
// ruled out a duplicate.
void sysfs_link_child(sysfs_dir_entry* sd)
{
	sysfs_dir_entry** pos = &sd->parent->s.dir.children;
	while (*pos && (*pos)->ino <= sd->ino)
		pos = &(*pos)->sibling;
	sd->sibling = *pos;
	*pos = sd;
}

void sysfs_unlink_child(sysfs_dir_entry* sd)
{
	for (sysfs_dir_entry** pos = &sd->parent->s.dir.children; *pos; pos = &(*pos)->sibling) {
		if (*pos == sd) {
			*pos = sd->sibling;
			// sysfs_deactivate borrows this slot for its completion and insists on finding it
			// empty.
			sd->sibling = nullptr;
			return;
		}
	}
}

bool sysfs_active_get(sysfs_dir_entry* sd)
{
	for (;;) {
		int v = atomic_read(&sd->active);
		if (v < 0)
			return false;
		// The swap succeeds only if the count is still the non-negative value just read. A removal
		// that slips in between makes the loop read again and refuse.
		if (atomic_cmpxchg(&sd->active, v, v + 1) == v)
			return true;
	}
}

void sysfs_active_put(sysfs_dir_entry* sd)
{
	int v = atomic_dec_return(&sd->active);
	// Equality means that a removal has begun and this was the last user; otherwise there is
	// nobody to wake.
	if (v != SYSFS_DEACTIVATE_BIAS)
		return;
	// The remover is waiting; its completion sits in the sibling slot.
	auto* done = reinterpret_cast<completion*>(sd->sibling);
	if (done)
		complete(done);
}

// Closes the entry to new users and sleeps until the present ones have left. A caller that holds
// an active reference on sd itself would wait for ever.
void sysfs_deactivate(sysfs_dir_entry* sd)
{
	completion done;
	init_completion(&done);
	BUG_ON(sd->sibling || !(sd->flags & SYSFS_FLAG_REMOVED));
	// Must be in place before the bias is added, because the last user may leave right after that.
	sd->sibling = reinterpret_cast<sysfs_dir_entry*>(&done);
	int v = atomic_add_return(SYSFS_DEACTIVATE_BIAS, &sd->active);
	// With no users the sum is the bare bias, and no put would come to signal the completion.
	if (v != SYSFS_DEACTIVATE_BIAS)
		wait_for_completion(&done);
	sd->sibling = nullptr;
}

} // namespace

sysfs_dir_entry* sysfs_get(sysfs_dir_entry* sd)
{
	if (sd) {
		WARN_ON(!atomic_read(&sd->count));
		atomic_inc(&sd->count);
	}
	return sd;
}

void sysfs_put(sysfs_dir_entry* sd)
{
	if (sd && atomic_dec_and_test(&sd->count))
		sysfs_entry_release(sd);
}

// Returns an unlinked entry with one reference, or nullptr on failure. For types other than
// directories and links the name pointer is kept as it is, so the string must outlive the entry.
sysfs_dir_entry* sysfs_entry_new(const char* name, u16 mode, u32 type)
{
	char* copy = nullptr;
	if (type & (SYSFS_DIR | SYSFS_KOBJ_LINK)) {
		copy = kstrdup(name, GFP_KERNEL);
		if (!copy)
			return nullptr;
		name = copy;
	}
	auto* sd = kzalloc_obj<sysfs_dir_entry>(GFP_KERNEL);
	if (!sd) {
		kfree(copy);
		return nullptr;
	}
	mutex_lock(&sysfs_tree_mutex);
	int err = sysfs_inum_alloc(&sd->ino);
	mutex_unlock(&sysfs_tree_mutex);
	if (err) {
		kfree(sd);
		kfree(copy);
		return nullptr;
	}
	atomic_set(&sd->count, 1);
	atomic_set(&sd->active, 0);
	sd->name = name;
	sd->name_hash = sysfs_name_hash(name);
	sd->mode = mode;
	sd->flags = type;
	return sd;
}

// A transaction holds the tree mutex (and the directory's inode mutex
// when it has an inode) until sysfs_tx_end.
void sysfs_tx_begin(sysfs_tx* tx, sysfs_dir_entry* parent) __no_lock_analysis
{
	memset(tx, 0, sizeof(*tx));
	tx->parent = parent;
	mutex_lock(&sysfs_tree_mutex);
	// The lookup returns a referenced inode, which sysfs_tx_end releases.
	inode* ino = sysfs_cached_inode(parent);
	if (ino) {
		tx->parent_inode = ino;
		// The directory inode's mutex comes before the tree mutex.
		if (!mutex_trylock(&ino->i_mutex)) {
			// Sleeping on the inode mutex here would invert the lock order, so both are taken
			// afresh. The tree can change in the gap, so children must be looked up after this
			// function returns.
			mutex_unlock(&sysfs_tree_mutex);
			mutex_lock(&ino->i_mutex);
			mutex_lock(&sysfs_tree_mutex);
		}
	}
}

int sysfs_tx_add(sysfs_tx* tx, sysfs_dir_entry* sd)
{
	// One pass over the siblings looks for the name and finds the place:
	// after the last child whose inode number is not larger (the list is
	// in ascending order, and a new entry's number is most often the
	// largest, so the place is the end the name search reaches anyway).
	const u16 h = sd->name_hash;
	const u32 ino = sd->ino;
	sysfs_dir_entry** pos = &tx->parent->s.dir.children;
	sysfs_dir_entry* c = *pos;
	for (; c && c->ino <= ino; pos = &c->sibling, c = *pos)
		if (c->name_hash == h && sysfs_names_equal(c->name, sd->name))
			return -EEXIST;
	for (sysfs_dir_entry* rest = c; rest; rest = rest->sibling)
		if (rest->name_hash == h && sysfs_names_equal(rest->name, sd->name))
			return -EEXIST;
	// A child pins its parent until the child itself is released.
	sd->parent = sysfs_get(tx->parent);
	// The new directory's ".." counts as a link to the parent.
	if (sysfs_type(sd) == SYSFS_DIR && tx->parent_inode)
		tx->parent_inode->i_nlink++;
	tx->changes++;
	sd->sibling = *pos;
	*pos = sd;
	return 0;
}

int sysfs_tx_add_warn(sysfs_tx* tx, sysfs_dir_entry* sd)
{
	int err = sysfs_tx_add(tx, sd);
	if (err == -EEXIST) {
		printk(KERN_WARNING "sysfs: duplicate filename '%s' can not be created\n", sd->name);
		WARN(1, nullptr);
	}
	return err;
}

// Unlinks the entry and queues it on the transaction. Waiting for its users is left to
// sysfs_tx_end, which does it without the locks.
void sysfs_tx_remove(sysfs_tx* tx, sysfs_dir_entry* sd)
{
	BUG_ON(sd->flags & SYSFS_FLAG_REMOVED);
	sysfs_unlink_child(sd);
	sd->flags |= SYSFS_FLAG_REMOVED;
	sd->removed_next = tx->removed;
	tx->removed = sd;
	if (sysfs_type(sd) == SYSFS_DIR && tx->parent_inode && tx->parent_inode->i_nlink)
		tx->parent_inode->i_nlink--;
	tx->changes++;
}

void sysfs_tx_end(sysfs_tx* tx) __no_lock_analysis
{
	// The locks go first: a callback that the loop below waits for may need them, and the final
	// put may enter the release, which takes the tree mutex.
	mutex_unlock(&sysfs_tree_mutex);
	if (inode* ino = tx->parent_inode) {
		if (tx->changes)
			ino->i_ctime = ino->i_mtime = current_fs_time(ino->i_sb);
		mutex_unlock(&ino->i_mutex);
		iput(ino);
	}
	while (sysfs_dir_entry* sd = tx->removed) {
		tx->removed = sd->removed_next;
		sd->removed_next = nullptr;
		sysfs_drop_entry_dentries(sd);
		sysfs_deactivate(sd);
		// Gives back the reference that sysfs_entry_new created.
		sysfs_put(sd);
	}
}

// The caller holds the tree mutex. The result carries no reference, so it must be used or pinned
// before the mutex is dropped.
sysfs_dir_entry* sysfs_child_find(sysfs_dir_entry* parent, const char* name)
{
	u16 h = sysfs_name_hash(name);
	for (sysfs_dir_entry* sd = parent->s.dir.children; sd; sd = sd->sibling)
		if (sd->name_hash == h && sysfs_names_equal(sd->name, name))
			return sd;
	return nullptr;
}

sysfs_dir_entry* sysfs_get_dirent(sysfs_dir_entry* parent, const char* name)
{
	mutex_lock(&sysfs_tree_mutex);
	// Pinned before the unlock, so a removal cannot free it; sysfs_get passes nullptr through. The
	// caller owes a sysfs_put.
	sysfs_dir_entry* sd = sysfs_get(sysfs_child_find(parent ? parent : &sysfs_root_entry, name));
	mutex_unlock(&sysfs_tree_mutex);
	return sd;
}

bool sysfs_has_child(kobject* k, const char* name)
{
	sysfs_dir_entry* dir = k ? k->sd : &sysfs_root_entry;
	if (!dir)
		return false;
	mutex_lock(&sysfs_tree_mutex);
	bool found = sysfs_child_find(dir, name) != nullptr;
	mutex_unlock(&sysfs_tree_mutex);
	return found;
}

int sysfs_remove_named_child(sysfs_dir_entry* dir, const char* name)
{
	if (!dir)
		return -ENOENT;
	sysfs_tx tx;
	sysfs_tx_begin(&tx, dir);
	sysfs_dir_entry* sd = sysfs_child_find(dir, name);
	if (sd)
		sysfs_tx_remove(&tx, sd);
	sysfs_tx_end(&tx);
	return sd ? 0 : -ENOENT;
}

// Pins the parent and then the entry, or neither. Callbacks use the kobject stored in the parent
// directory, so removal of either has to wait for them.
sysfs_dir_entry* sysfs_active_get_pair(sysfs_dir_entry* sd)
{
	if (sd->parent && !sysfs_active_get(sd->parent))
		return nullptr;
	if (!sysfs_active_get(sd)) {
		if (sd->parent)
			sysfs_active_put(sd->parent);
		return nullptr;
	}
	return sd;
}

void sysfs_active_put_pair(sysfs_dir_entry* sd)
{
	sysfs_active_put(sd);
	if (sd->parent)
		sysfs_active_put(sd->parent);
}

namespace {


int sysfs_dir_create(kobject* k, sysfs_dir_entry* parent, const char* name, sysfs_dir_entry** out)
{
	sysfs_dir_entry* sd = sysfs_entry_new(name, static_cast<u16>(S_IFDIR | 0755), SYSFS_DIR);
	if (!sd)
		return -ENOMEM;
	sd->s.dir.kobj = k;
	sysfs_tx tx;
	sysfs_tx_begin(&tx, parent);
	int err = sysfs_tx_add_warn(&tx, sd);
	sysfs_tx_end(&tx);
	if (err) {
		// The entry was never linked, so this drops its only reference and frees it.
		sysfs_put(sd);
		return err;
	}
	*out = sd;
	return 0;
}

void sysfs_dir_remove(sysfs_dir_entry* sd)
{
	sysfs_tx tx;
	sysfs_tx_begin(&tx, sd);
	// Files and links go with the directory; child directories belong to
	// their own owners.
	for (sysfs_dir_entry* c = sd->s.dir.children; c;) {
		// Saved first, because removal clears the sibling pointer.
		sysfs_dir_entry* next = c->sibling;
		if (sysfs_type(c) != SYSFS_DIR)
			sysfs_tx_remove(&tx, c);
		c = next;
	}
	sysfs_tx_end(&tx);
	// sd sits in its parent's list, so a second transaction is needed there. It begins after the
	// users of the removed files have left.
	sysfs_tx_begin(&tx, sd->parent);
	sysfs_tx_remove(&tx, sd);
	sysfs_tx_end(&tx);
}

} // namespace

int sysfs_group_dir_create(kobject* k, const char* name, sysfs_dir_entry** out)
{
	return sysfs_dir_create(k, k->sd, name, out);
}

void sysfs_group_dir_remove(sysfs_dir_entry* sd)
{
	sysfs_dir_remove(sd);
}

int sysfs_create_kobject_dir(kobject* k)
{
	BUG_ON(!k);
	sysfs_dir_entry* parent = k->parent ? k->parent->sd : &sysfs_root_entry;
	// The parent object exists but has no directory to hold this one.
	if (!parent)
		return -ENOENT;
	sysfs_dir_entry* sd;
	int err = sysfs_dir_create(k, parent, kobject_name(k), &sd);
	if (!err)
		k->sd = sd;
	return err;
}

void sysfs_remove_kobject_dir(kobject* k)
{
	preempt_disable();
	sysfs_dir_entry* sd = k->sd;
	// Cleared before the removal, so that a later call finds nothing left to remove.
	k->sd = nullptr;
	preempt_enable();
	if (sd)
		sysfs_dir_remove(sd);
}

int sysfs_rename_kobject_dir(kobject* k, const char* new_name)
{
	sysfs_dir_entry* sd = k->sd;
	if (!sd)
		return -EINVAL;
	mutex_guard moving(&sysfs_move_mutex);
	if (!strcmp(sd->name, new_name))
		return 0;
	char* copy = kstrdup(new_name, GFP_KERNEL);
	if (!copy)
		return -ENOMEM;
	// Cached dentries still carry the old name; unhashing them forces a new lookup.
	sysfs_unhash_entry_dentries(sd);
	const char* old;
	{
		mutex_guard tree(&sysfs_tree_mutex);
		if (sysfs_child_find(sd->parent, new_name)) {
			tree.unlock();
			kfree(copy);
			return -EEXIST;
		}
		old = sd->name;
		// The list is ordered by inode number, so a new name needs no relinking.
		sd->name = copy;
		sd->name_hash = sysfs_name_hash(copy);
	}
	kfree(old);
	return 0;
}

int sysfs_move_kobject_dir(kobject* k, kobject* new_parent)
{
	sysfs_dir_entry* sd = k->sd;
	if (!sd)
		return -EINVAL;
	// No new parent, or one without a directory, means the root.
	sysfs_dir_entry* target = new_parent && new_parent->sd ? new_parent->sd : &sysfs_root_entry;
	mutex_guard moving(&sysfs_move_mutex);
	if (sd->parent == target)
		return 0;
	sysfs_unhash_entry_dentries(sd);
	mutex_guard tree(&sysfs_tree_mutex);
	if (sysfs_child_find(target, sd->name))
		return -EEXIST;
	sysfs_dir_entry* old = sd->parent;
	// Unlinking walks the old parent's list, so it must come before sd->parent changes.
	sysfs_unlink_child(sd);
	sd->parent = sysfs_get(target);
	sysfs_link_child(sd);
	tree.unlock();
	// Dropped after the unlock, since a last reference would take the tree mutex again.
	sysfs_put(old);
	return 0;
}
