// The mount tree: mounts attach a filesystem's root (or a subtree) over a
// dentry of a parent mount; each namespace holds one tree whose first
// mount is rootfs.  Write accesses are counted per mount so that a mount
// can be made read-only safely.  The mount, unmount and pivot_root calls
// sit on top.
#include <asm/page.h>
#include <zuvex/bug.h>
#include <zuvex/capability.h>
#include <zuvex/fs.h>
#include <zuvex/gfp.h>
#include <zuvex/idr.h>
#include <zuvex/kernel.h>
#include <zuvex/mount.h>
#include <zuvex/printk.h>
#include <zuvex/proc.h>
#include <zuvex/security.h>
#include <zuvex/smp_lock.h>
#include <zuvex/string.h>
#include <zuvex/syscalls.h>
#include <zuvex/uaccess.h>
#include "internal.h"
#include "pnode.h"

// Keeps the tree of mounts, finds mounts by parent and mountpoint through a hash, and carries out
// the system calls that change the tree. A mount request is copied in from user space, sorted by
// its flags, and usually ends in mount_attach_recursive, which links the mount and its propagated
// copies. Removal has two phases: mount_tree_detach unlinks mounts under mount_lock and gathers
// them on a kill list, and mounts_release drops their references once the locks are gone. Tree
// changes take namespace_sem first, then a directory's i_mutex where a mountpoint is involved,
// then mount_lock. Write counts are split between each mount and one shared slot, so both have to
// be added up.
vfsmount* root_mount;
// Spinlock over the hash, the parent and child links, pins and mnt_flags updates. Work that can
// sleep or drop a last reference is done after it is released, since mntput_no_expire takes this
// lock itself.
spinlock_t mount_lock;
// Sleeping lock held for writing across a whole tree operation, so checks made early still hold
// when the tree is changed. It can't be acquired while mount_lock is held.
rwsem namespace_sem;
// A namespace stores the value of its latest change in ns_event, so a difference between the two
// tells namespace_event_quiet that a change is still unannounced.
unsigned mount_event_counter;

namespace {

constexpr unsigned MOUNT_HASH_SIZE = 512;
// The clone flag asking for a private copy of the mount tree.
constexpr unsigned long NEW_MOUNT_NAMESPACE = 0x00020000;
// The table is allocated as a single page, so 512 heads of 8 bytes (two 32-bit pointers) must fill
// exactly 4096 bytes.
static_assert(MOUNT_HASH_SIZE * sizeof(list_head) == 4096);

// Chains run through mnt_hash_link, which also links mounts on the batch, kill and propagation
// lists. A mount therefore has to leave its hash chain before it goes on one of those.
list_head* mount_hash;
kmem_cache* mnt_cachep;
ida mnt_id_ida;
int nr_mounts;

// The first namespace: the boot task's, and the answer for tasks without
// a namespace set.
mount_namespace* init_mount_ns;

// One writer slot: the write accesses of the mount it names are counted
// here until another mount's access moves it.
struct {
	spinlock_t lock;
	vfsmount* mnt;
	// Accesses not yet added to mnt_writers. If the slot names a mount with count 2 and its
	// mnt_writers is 3, the mount has 5 write accesses.
	int count;
} writer_slot;

list_head* hash_bucket(vfsmount* mnt, dentry* d)
{
	u32 h = reinterpret_cast<u32>(mnt) / 128 + reinterpret_cast<u32>(d) / 128;
	// Folds the higher bits in before masking to the table size. A sum of 1000 becomes 1000 + 1 =
	// 1001, and 1001 & 511 gives bucket 489.
	h = (h + (h >> 9)) & (MOUNT_HASH_SIZE - 1);
	return &mount_hash[h];
}

} // namespace

int mounts_in_use() { return nr_mounts; }

// Returns an unattached mount with one reference, owned by the caller, or null with each earlier
// step undone. The superblock, root and parent are still null and must be set by the caller.
vfsmount* vfsmount_alloc(const char* name)
{
	auto* mnt = kmem_cache_zalloc_obj<vfsmount>(mnt_cachep, GFP_KERNEL);
	if (!mnt)
		return nullptr;
	int err;
	// ida_pre_get stocks memory for the id allocator and ida_get_new uses it. -EAGAIN means the
	// stock ran out in between, so both steps are repeated.
	do {
		if (!ida_pre_get(&mnt_id_ida, GFP_KERNEL)) {
			kmem_cache_free(mnt_cachep, mnt);
			return nullptr;
		}
		err = ida_get_new(&mnt_id_ida, &mnt->mnt_id);
	} while (err == -EAGAIN);
	if (err) {
		kmem_cache_free(mnt_cachep, mnt);
		return nullptr;
	}
	if (name && !(mnt->mnt_devname = kstrdup(name, GFP_KERNEL))) {
		ida_remove(&mnt_id_ida, mnt->mnt_id);
		kmem_cache_free(mnt_cachep, mnt);
		return nullptr;
	}
	atomic_set(&mnt->mnt_refcount, 1);
	// The links must point to themselves, not be null, because later code runs list_empty and
	// list_del_init on mounts that were never put on the list in question.
	INIT_LIST_HEAD(&mnt->mnt_hash_link);
	INIT_LIST_HEAD(&mnt->mnt_children);
	INIT_LIST_HEAD(&mnt->mnt_child_link);
	INIT_LIST_HEAD(&mnt->mnt_list_link);
	INIT_LIST_HEAD(&mnt->mnt_expire_link);
	INIT_LIST_HEAD(&mnt->mnt_share_link);
	INIT_LIST_HEAD(&mnt->mnt_slaves);
	INIT_LIST_HEAD(&mnt->mnt_slave_link);
	nr_mounts++;
	return mnt;
}

// Undoes only vfsmount_alloc. References to the superblock and root dentry must already be dropped
// or, as on the early failure path in mount_clone, not yet taken.
void vfsmount_free(vfsmount* mnt)
{
	kfree(mnt->mnt_devname);
	ida_remove(&mnt_id_ida, mnt->mnt_id);
	kmem_cache_free(mnt_cachep, mnt);
	nr_mounts--;
}

int simple_set_mnt(vfsmount* mnt, superblock* sb)
{
	// s_active isn't raised here, yet mntput_no_expire ends in deactivate_super, so the caller's
	// hold on sb passes to the mount. The root dentry gets a reference of its own.
	mnt->mnt_sb = sb;
	mnt->mnt_root = dget(sb->s_root);
	return 0;
}

// Drops one reference and destroys the mount if it was the last. The loop runs again only when
// pins were found at zero.
void mntput_no_expire(vfsmount* mnt)
{
	for (;;) {
		spin_guard guard(&mount_lock);
		if (!atomic_dec_and_test(&mnt->mnt_refcount))
			return;
		if (!mnt->mnt_pinned)
			break;
		// Turns pins into real references plus one for this loop to drop. With 2 pins the count
		// goes from 0 to 3, and the next pass brings it to 2, barring other changes, and returns.
		atomic_add(mnt->mnt_pinned + 1, &mnt->mnt_refcount);
		mnt->mnt_pinned = 0;
		// Released before the hook so that code reached from it can take mount_lock again, for
		// example through mnt_unpin.
		guard.unlock();
		security_sb_note_umount_close(mnt);
	}
	spin_lock(&writer_slot.lock);
	// The slot must stop naming this mount before it is freed, or the next writer_slot_switch
	// would add its count into freed memory. Folding also makes the zero check below see the full
	// total.
	if (writer_slot.mnt == mnt) {
		atomic_add(writer_slot.count, &mnt->mnt_writers);
		writer_slot.mnt = nullptr;
		writer_slot.count = 0;
	}
	spin_unlock(&writer_slot.lock);
	WARN_ON(atomic_read(&mnt->mnt_writers) != 0);
	// Read before the mount is freed. The superblock is deactivated last because the root dentry
	// belongs to it and has to be put while it is still active.
	superblock* sb = mnt->mnt_sb;
	dput(mnt->mnt_root);
	vfsmount_free(mnt);
	deactivate_super(sb);
}

void mnt_pin(vfsmount* mnt)
{
	spin_lock(&mount_lock);
	// A pin leaves mnt_refcount alone, so it doesn't make the mount look busy. It only delays
	// destruction when the count reaches zero.
	mnt->mnt_pinned++;
	spin_unlock(&mount_lock);
}

void mnt_unpin(vfsmount* mnt)
{
	spin_lock(&mount_lock);
	// Trades the pin for a reference. If mnt_pinned is already zero, mntput_no_expire has made
	// that trade, so in both cases the caller ends up with a reference to drop.
	if (mnt->mnt_pinned) {
		atomic_inc(&mnt->mnt_refcount);
		mnt->mnt_pinned--;
	}
	spin_unlock(&mount_lock);
}

// The caller holds mount_lock, and the result carries no reference. New mounts are added at the
// tail, so a forward search finds the earliest match in the chain and a backward search the
// latest.
vfsmount* mount_hash_lookup(vfsmount* mnt, dentry* d, bool forwards)
{
	list_head* head = hash_bucket(mnt, d);
	for (list_head* p = forwards ? head->next : head->prev; p != head; p = forwards ? p->next : p->prev) {
		vfsmount* m = list_entry(p, &vfsmount::mnt_hash_link);
		if (m->mnt_parent == mnt && m->mnt_mountpoint == d)
			return m;
	}
	return nullptr;
}

vfsmount* mnt_find_child(vfsmount* mnt, dentry* d)
{
	spin_lock(&mount_lock);
	// The reference is taken before the lock is released, so the mount can't be freed between
	// being found and being returned.
	vfsmount* child = mount_get(mount_hash_lookup(mnt, d, true));
	spin_unlock(&mount_lock);
	return child;
}

// Crosses into the mount on *d, if any; true when it moved.
bool follow_down(vfsmount** mnt, dentry** d)
{
	vfsmount* child = mnt_find_child(*mnt, *d);
	if (!child)
		return false;
	// The child reference from mnt_find_child becomes the caller's, replacing the one dropped
	// here. Only one level is crossed, so stacked mounts need repeated calls.
	mount_put(*mnt);
	*mnt = child;
	dput(*d);
	*d = dget(child->mnt_root);
	return true;
}

// From a mount's root to the dentry it is mounted on; true when it moved.
bool follow_up(vfsmount** mnt, dentry** d)
{
	vfsmount* parent;
	dentry* mp;
	{
		spin_guard guard(&mount_lock);
		parent = (*mnt)->mnt_parent;
		// A mount without a parent is its own parent, which marks the top of a tree or an
		// unattached mount.
		if (parent == *mnt)
			return false;
		// Both references are taken under the lock because a concurrent detach could change the
		// position and drop its references. The old ones are put only after the lock is released.
		mount_get(parent);
		mp = dget((*mnt)->mnt_mountpoint);
	}
	dput(*d);
	*d = mp;
	mount_put(*mnt);
	*mnt = parent;
	return true;
}

// A dentry counts as below itself. The walk ends at the filesystem's root, whose d_parent is
// itself, and doesn't cross mounts; mount_path_is_below does that.
bool dentry_is_below(const dentry* d, const dentry* ancestor)
{
	for (;; d = d->d_parent) {
		if (d == ancestor)
			return true;
		if (d->d_parent == d)
			return false;
	}
}

// Write accesses.

int __mnt_is_readonly(vfsmount* mnt)
{
	// Either flag is enough, so one mount can be read-only over a writable superblock, while a
	// read-only superblock overrides a writable mount.
	return (mnt->mnt_flags & MOUNT_READONLY) || (mnt->mnt_sb->s_flags & MF_RDONLY);
}

namespace {

// Moves the slot to mnt, folding the count of the mount it held.
void writer_slot_switch(vfsmount* mnt)
{
	// The caller holds writer_slot.lock. With the slot at {A, 2}, a switch to B adds 2 to A's
	// mnt_writers and leaves {B, 0}.
	if (writer_slot.mnt == mnt)
		return;
	if (writer_slot.mnt)
		atomic_add(writer_slot.count, &writer_slot.mnt->mnt_writers);
	writer_slot.mnt = mnt;
	writer_slot.count = 0;
}

// With writer_slot.lock held, mnt_writers alone is the full count of a mount from here until the
// lock is released.
void writer_slot_flush()
{
	if (writer_slot.mnt)
		atomic_add(writer_slot.count, &writer_slot.mnt->mnt_writers);
	writer_slot.mnt = nullptr;
	writer_slot.count = 0;
}

} // namespace

int mnt_want_write(vfsmount* mnt)
{
	// The read-only test and the increment share the lock that mount_make_readonly holds. Either
	// the writer is counted first and the switch sees it, or the flag is set first and the writer
	// gets -EROFS. Only a successful call is paired with mnt_drop_write.
	spin_guard guard(&writer_slot.lock);
	if (__mnt_is_readonly(mnt))
		return -EROFS;
	writer_slot_switch(mnt);
	writer_slot.count++;
	return 0;
}

void mnt_drop_write(vfsmount* mnt)
{
	spin_lock(&writer_slot.lock);
	writer_slot_switch(mnt);
	// The slot count never goes below zero; the rest comes off mnt_writers. If A took one access
	// and B then moved the slot, A's mnt_writers is 1; dropping A's access brings the slot back as
	// {A, 0} and lowers mnt_writers to 0.
	if (writer_slot.count > 0) {
		writer_slot.count--;
	} else {
		atomic_dec(&mnt->mnt_writers);
		// With the slot count at zero here, a negative mnt_writers means more drops than accesses.
		// The message waits until it passes -65536, and the flag keeps it from repeating while
		// set.
		if (atomic_read(&mnt->mnt_writers) < -65536) {
			writer_slot_flush();
			if (atomic_read(&mnt->mnt_writers) < 0 && !(mnt->mnt_flags & MOUNT_WRITE_IMBALANCE)) {
				printk("<7>leak detected on mount(%p) writers count: %d\n", static_cast<void*>(mnt),
					atomic_read(&mnt->mnt_writers));
				mnt->mnt_flags |= MOUNT_WRITE_IMBALANCE;
			}
		}
	}
	spin_unlock(&writer_slot.lock);
}

// The true count of write accesses through mnt.
int mount_write_count(vfsmount* mnt)
{
	spin_lock(&writer_slot.lock);
	int n = atomic_read(&mnt->mnt_writers) + (writer_slot.mnt == mnt ? writer_slot.count : 0);
	spin_unlock(&writer_slot.lock);
	return n;
}

namespace {

int mount_make_readonly(vfsmount* mnt)
{
	// Held until the flag is set, so no writer can slip in between the count check and the change.
	// mount_lock nests inside because mnt_flags is updated under it elsewhere.
	spin_lock(&writer_slot.lock);
	writer_slot_flush();
	int err = 0;
	if (atomic_read(&mnt->mnt_writers) > 0) {
		err = -EBUSY;
	} else {
		spin_lock(&mount_lock);
		mnt->mnt_flags |= MOUNT_READONLY;
		spin_unlock(&mount_lock);
	}
	spin_unlock(&writer_slot.lock);
	return err;
}

void mount_make_writable(vfsmount* mnt)
{
	spin_lock(&mount_lock);
	// No writer check is needed in this direction. A read-only superblock still makes
	// mnt_want_write fail.
	mnt->mnt_flags &= ~MOUNT_READONLY;
	spin_unlock(&mount_lock);
}

} // namespace

// The tree.

vfsmount* mount_tree_next(vfsmount* p, vfsmount* root)
{
	// Visits parents before children. For a root R with children A and B, where A has child A1,
	// the order is R, A, A1, B, then null. The tree must not change during the walk.
	list_head* next = p->mnt_children.next;
	if (next == &p->mnt_children) {
		for (;;) {
			// Tested before looking at siblings, otherwise a walk over a subtree would run on into
			// the siblings of its root.
			if (p == root)
				return nullptr;
			next = p->mnt_child_link.next;
			if (next != &p->mnt_parent->mnt_children)
				break;
			p = p->mnt_parent;
		}
	}
	return list_entry(next, &vfsmount::mnt_child_link);
}

void namespace_event(mount_namespace* ns)
{
	// A mount outside any namespace has a null mnt_ns, so callers can pass that field without
	// checking.
	if (!ns)
		return;
	ns->ns_event = ++mount_event_counter;
	wake_up_interruptible(&ns->ns_poll);
}

namespace {

// The tear-down variant: notes the change without counting a new event.
void namespace_event_quiet(mount_namespace* ns)
{
	// Wakes waiters once for a whole batch. With the counter at 7 and ns_event at 5, the first
	// mount sets 7 and wakes them, and the rest of the same namespace find the values equal.
	if (ns && ns->ns_event != mount_event_counter) {
		ns->ns_event = mount_event_counter;
		wake_up_interruptible(&ns->ns_poll);
	}
}

// A place in the tree whose two references belong to the holder until mount_position_put.
struct mount_position {
	vfsmount* mnt;
	dentry* d;
};

// Takes mnt out of its parent; the old position's references pass to the
// caller.
void mount_detach_from_parent(vfsmount* mnt, mount_position* old)
{
	old->mnt = mnt->mnt_parent;
	old->d = mnt->mnt_mountpoint;
	// Being its own parent marks the mount as unattached. Nothing is put here because the callers
	// hold mount_lock.
	mnt->mnt_parent = mnt;
	mnt->mnt_mountpoint = mnt->mnt_root;
	list_del_init(&mnt->mnt_child_link);
	list_del_init(&mnt->mnt_hash_link);
	old->d->d_mounted--;
}

// Links a mount into the hash and its parent but leaves mnt_ns and mnt_list_link alone, for copies
// not yet in a namespace and for mounts moving within one. The caller holds mount_lock.
void mount_attach(vfsmount* mnt, const path* p)
{
	mount_set_mountpoint(p->mnt, p->dentry, mnt);
	list_add_tail(&mnt->mnt_hash_link, hash_bucket(p->mnt, p->dentry));
	list_add_tail(&mnt->mnt_child_link, &p->mnt->mnt_children);
}

void mount_position_put(mount_position* old)
{
	// The dentry goes first, while the reference on the mount still keeps its filesystem active.
	// This must run after mount_lock is released.
	dput(old->d);
	mount_put(old->mnt);
}

} // namespace

void mount_set_mountpoint(vfsmount* parent, dentry* d, vfsmount* child)
{
	// Overwrites the old parent and mountpoint without putting them, so the child must be
	// unattached. Lookups don't find it until it is hashed as well.
	child->mnt_parent = mount_get(parent);
	child->mnt_mountpoint = dget(d);
	d->d_mounted++;
}

void mount_commit_tree(vfsmount* mnt)
{
	vfsmount* parent = mnt->mnt_parent;
	BUG_ON(parent == mnt);
	mount_namespace* ns = parent->mnt_ns;
	list_head head;
	// Copies made by mount_copy_tree form a ring through mnt_list_link with no head. Inserting a
	// head just before mnt makes the ring an ordinary list that can be walked and spliced into the
	// namespace; a single mount is a ring of one.
	list_add_tail(&head, &mnt->mnt_list_link);
	list_for_each(p, &head)
		list_entry(p, &vfsmount::mnt_list_link)->mnt_ns = ns;
	mount_list_splice_before(&head, &ns->ns_mounts);
	// Only the top mount is linked here, since mount_copy_tree has already hashed the submounts
	// under it.
	list_add_tail(&mnt->mnt_hash_link, hash_bucket(parent, mnt->mnt_mountpoint));
	list_add_tail(&mnt->mnt_child_link, &parent->mnt_children);
	namespace_event(ns);
}

// Makes an unattached mount of the same superblock with root as its root. The flags settle how it
// takes part in propagation: as a slave of old, private, or in old's own role.
vfsmount* mount_clone(vfsmount* old, dentry* root, int flags)
{
	superblock* sb = old->mnt_sb;
	vfsmount* mnt = vfsmount_alloc(old->mnt_devname);
	if (!mnt)
		return nullptr;
	if (flags & (MCOPY_SLAVE | MCOPY_PRIVATE))
		mnt->mnt_group_id = 0;
	else
		mnt->mnt_group_id = old->mnt_group_id;
	// Only needed when no group id was inherited. On failure vfsmount_free is enough, as no
	// superblock or dentry reference has been taken yet.
	if ((flags & MCOPY_MAKE_SHARED) && !mnt->mnt_group_id) {
		if (mount_group_ids_assign(mnt, false)) {
			vfsmount_free(mnt);
			return nullptr;
		}
	}
	mnt->mnt_flags = old->mnt_flags;
	atomic_inc(&sb->s_active);
	mnt->mnt_sb = sb;
	mnt->mnt_root = dget(root);
	mnt->mnt_mountpoint = mnt->mnt_root;
	mnt->mnt_parent = mnt;
	// A slave hangs below old as its master. Otherwise, unless private, the copy becomes a peer of
	// a shared old, and if old is itself a slave, the copy joins the same master beside it.
	if (flags & MCOPY_SLAVE) {
		list_add(&mnt->mnt_slave_link, &old->mnt_slaves);
		mnt->mnt_master = old;
		mnt->mnt_flags &= ~MOUNT_SHARED;
	} else if (!(flags & MCOPY_PRIVATE)) {
		if ((flags & MCOPY_PROPAGATION) || mount_is_shared(old))
			list_add(&mnt->mnt_share_link, &old->mnt_share_link);
		if (mount_is_slave(old))
			list_add(&mnt->mnt_slave_link, &old->mnt_slave_link);
		mnt->mnt_master = old->mnt_master;
	}
	if (flags & MCOPY_MAKE_SHARED) {
		mnt->mnt_flags &= ~MOUNT_PROPAGATION_MASK;
		mnt->mnt_flags |= MOUNT_SHARED;
	}
	// The copy joins the expiry list old is on, next to it. If old is on none, the copy isn't
	// either.
	if ((flags & MCOPY_EXPIRE) && !list_empty(&old->mnt_expire_link))
		list_add(&mnt->mnt_expire_link, &old->mnt_expire_link);
	return mnt;
}

namespace {

// Skips s and everything below it in a walk bounded by root.
vfsmount* skip_subtree(vfsmount* s, vfsmount* root)
{
	// Following the last child down to a leaf finds the last mount of the subtree in walk order,
	// so the step after it lands outside. If s has children x and y, and y has z, the walk resumes
	// after z.
	while (!list_empty(&s->mnt_children))
		s = list_entry(s->mnt_children.prev, &vfsmount::mnt_child_link);
	return mount_tree_next(s, root);
}

} // namespace

// Copies mnt from dentry d down, with the submounts below d. The caller holds namespace_sem so
// that the source stays put, and gets null when memory runs out or mnt may not be bound.
vfsmount* mount_copy_tree(vfsmount* mnt, dentry* d, int flags)
{
	if (!(flags & MCOPY_ALL) && mount_is_unbindable(mnt))
		return nullptr;
	vfsmount* res = mount_clone(mnt, d, flags);
	if (!res)
		return nullptr;
	// Set without a reference. That is balanced because res is still its own parent, and
	// mounts_release puts a mountpoint only for a mount with another parent.
	res->mnt_mountpoint = mnt->mnt_mountpoint;
	vfsmount* p = mnt;
	vfsmount* q = res;
	list_for_each(c, &mnt->mnt_children) {
		vfsmount* r = list_entry(c, &vfsmount::mnt_child_link);
		// Binding /a/b when /a/b/x and /a/c are mountpoints in the same mount copies the mount on
		// x and leaves out the one on c.
		if (!dentry_is_below(r->mnt_mountpoint, d))
			continue;
		for (vfsmount* s = r; s;) {
			if (!(flags & MCOPY_ALL) && mount_is_unbindable(s)) {
				s = skip_subtree(s, r);
				continue;
			}
			// p is the last source mount copied and q its copy; climbing both in step finds the
			// copy of s's parent. After A1 under A under R, a sibling B of A moves p to R and q to
			// R's copy.
			while (p != s->mnt_parent) {
				p = p->mnt_parent;
				q = q->mnt_parent;
			}
			p = s;
			path at = { q, p->mnt_mountpoint };
			q = mount_clone(p, p->mnt_root, flags);
			if (!q) {
				list_head kill;
				INIT_LIST_HEAD(&kill);
				{
					spin_guard g(&mount_lock);
					// Takes down what has been copied so far, starting at res. The references wait
					// on kill until the spinlock is released.
					mount_tree_detach(res, false, &kill);
				}
				mounts_release(&kill);
				return nullptr;
			}
			{
				spin_guard g(&mount_lock);
				list_add_tail(&q->mnt_list_link, &res->mnt_list_link);
				mount_attach(q, &at);
			}
			s = mount_tree_next(s, r);
		}
	}
	return res;
}

// Unlinks mnt and its submounts and appends them to kill. The caller holds mount_lock and must
// pass kill to mounts_release after dropping it, as the references are still in place.
void mount_tree_detach(vfsmount* mnt, bool propagate, list_head* kill)
{
	list_head batch;
	INIT_LIST_HEAD(&batch);
	// Moving mnt_hash_link takes each mount out of the hash, so lookups stop finding it, while the
	// child links stay intact for the walk.
	for (vfsmount* p = mnt; p; p = mount_tree_next(p, mnt))
		list_move_tail(&p->mnt_hash_link, &batch);
	// Runs while parents, child links and namespaces are still in place; the loop below clears the
	// child links and namespaces.
	if (propagate)
		propagation_umount_collect(&batch);
	list_for_each(l, &batch) {
		vfsmount* p = list_entry(l, &vfsmount::mnt_hash_link);
		list_del_init(&p->mnt_expire_link);
		list_del_init(&p->mnt_list_link);
		namespace_event_quiet(p->mnt_ns);
		// A lazily unmounted namespace root leaves its namespace empty.
		if (p->mnt_ns && p->mnt_ns->ns_root == p)
			p->mnt_ns->ns_root = nullptr;
		p->mnt_ns = nullptr;
		list_del_init(&p->mnt_child_link);
		if (p->mnt_parent != p) {
			// The mount keeps its references to parent and mountpoint until mounts_release, so the
			// parent counts it as a ghost in the meantime.
			p->mnt_parent->mnt_ghosts++;
			p->mnt_mountpoint->d_mounted--;
		}
		propagation_change(p, MF_PRIVATE);
	}
	mount_list_splice_before(&batch, kill);
}

void mounts_release(list_head* kill)
{
	while (!list_empty(kill)) {
		vfsmount* mnt = list_entry(kill->next, &vfsmount::mnt_hash_link);
		list_del_init(&mnt->mnt_hash_link);
		if (mnt->mnt_parent != mnt) {
			spin_lock(&mount_lock);
			dentry* d = mnt->mnt_mountpoint;
			vfsmount* parent = mnt->mnt_parent;
			// The position is reset under the lock so that follow_up sees either the old parent or
			// none. The references are put afterwards, the last put on mnt itself being the one
			// the tree held.
			mnt->mnt_mountpoint = mnt->mnt_root;
			mnt->mnt_parent = mnt;
			parent->mnt_ghosts--;
			spin_unlock(&mount_lock);
			dput(d);
			mount_put(parent);
		}
		mount_put(mnt);
	}
}

int may_umount_tree(vfsmount* mnt)
{
	int actual = 0, minimum = 0;
	spin_lock(&mount_lock);
	for (vfsmount* p = mnt; p; p = mount_tree_next(p, mnt)) {
		actual += atomic_read(&p->mnt_refcount);
		// An idle tree of n mounts has n tree references, n - 1 held by children on their parents,
		// and one held by the caller, so 2n in all. For 3 mounts that is 3 + 2 + 1 = 6, and any
		// more means use.
		minimum += 2;
	}
	spin_unlock(&mount_lock);
	return actual <= minimum;
}

int may_umount(vfsmount* mnt)
{
	spin_lock(&mount_lock);
	// The 2 stands for the tree's reference and the caller's. Expiry passes 1 because it works
	// from a list and holds no reference of its own.
	int busy = propagation_mount_busy(mnt, 2);
	spin_unlock(&mount_lock);
	return !busy;
}

// On failure the mount still belongs to the caller; on success its reference belongs to the tree.
// A directory can only be covered by a directory, and a non-directory by a non-directory.
int mount_graft(vfsmount* mnt, path* p)
{
	if (mnt->mnt_sb->s_flags & MF_NOUSER)
		return -EINVAL;
	inode* dir = p->dentry->d_inode;
	if (S_ISDIR(dir->i_mode) != S_ISDIR(mnt->mnt_root->d_inode->i_mode))
		return -ENOTDIR;
	// Keeps the mountpoint from being removed between the test below and the attach. An unhashed
	// dentry counts as gone unless it is a root, which is its own parent.
	mutex_lock(&dir->i_mutex);
	int err = -ENOENT;
	if (!(dir->i_flags & INODE_DEAD) && (p->dentry->d_parent == p->dentry || !d_unhashed(p->dentry))) {
		err = security_sb_may_graft(mnt, p);
		if (!err)
			err = mount_attach_recursive(mnt, p, nullptr);
	}
	mutex_unlock(&dir->i_mutex);
	if (!err)
		security_sb_note_add_mount(mnt, p);
	return err;
}

// Attaches (or, with from, moves) source at p, with the copies that
// propagation from p's mount asks for.
int mount_attach_recursive(vfsmount* source, path* p, path* from)
{
	list_head tree_list;
	INIT_LIST_HEAD(&tree_list);
	vfsmount* dest = p->mnt;
	bool shared = mount_is_shared(dest);
	if (shared) {
		// Steps that can fail come before mount_lock is taken, so the linking that follows needs
		// no undo.
		if (int err = mount_group_ids_assign(source, true))
			return err;
	}
	if (int err = propagation_mount(dest, p->dentry, source, &tree_list)) {
		if (shared)
			mount_group_ids_cleanup(source, nullptr);
		return err;
	}
	spin_lock(&mount_lock);
	if (shared)
		for (vfsmount* m = source; m; m = mount_tree_next(m, source))
			propagation_change(m, MF_SHARED);
	// A move keeps mnt_ns and the namespace list as they are and changes only the position. The
	// old position's references are handed out through from, to be put after the locks are
	// dropped.
	if (from) {
		mount_position old;
		mount_detach_from_parent(source, &old);
		*from = { old.mnt, old.d };
		mount_attach(source, p);
		namespace_event(current_mount_ns());
	} else {
		mount_set_mountpoint(dest, p->dentry, source);
		mount_commit_tree(source);
	}
	// The copies have their parents set already, as mount_commit_tree demands, and are chained by
	// mnt_hash_link. Each must leave this list before the commit hashes it.
	while (!list_empty(&tree_list)) {
		vfsmount* child = list_entry(tree_list.next, &vfsmount::mnt_hash_link);
		list_del_init(&child->mnt_hash_link);
		mount_commit_tree(child);
	}
	spin_unlock(&mount_lock);
	return 0;
}

namespace {

// Down through everything mounted on p (the tree may have changed since
// p was looked up).
void follow_mounts_down(path* p)
{
	// d_mounted counts mounts on the dentry under any parent mount, so follow_down can still find
	// nothing for this one and end the loop.
	while (d_mountpoint(p->dentry) && follow_down(&p->mnt, &p->dentry))
		;
}

// A detached mount has a null mnt_ns and so fails this test.
bool mount_in_current_ns(const vfsmount* mnt) { return mnt->mnt_ns == current_mount_ns(); }

} // namespace

// Takes over the caller's reference to newmnt: the tree keeps it on success, and it is put here on
// failure.
int do_add_mount(vfsmount* newmnt, path* p, unsigned mnt_flags, list_head* expiry)
{
	int err;
	{
		rwsem_write_guard guard(&namespace_sem);
		follow_mounts_down(p);
		err = -EINVAL;
		if (!(mnt_flags & MOUNT_SHRINKABLE) && !mount_in_current_ns(p->mnt))
			goto fail;
		err = -EBUSY;
		// Refuses to stack a filesystem directly on its own root at the same place.
		if (p->mnt->mnt_sb == newmnt->mnt_sb && p->mnt->mnt_root == p->dentry)
			goto fail;
		err = -EINVAL;
		if (S_ISLNK(newmnt->mnt_root->d_inode->i_mode))
			goto fail;
		newmnt->mnt_flags = mnt_flags;
		err = mount_graft(newmnt, p);
		if (err)
			goto fail;
		if (expiry)
			list_add_tail(&newmnt->mnt_expire_link, expiry);
		return 0;
	}
// Jumping here leaves the guard's scope, so namespace_sem is already released when the mount is
// put.
fail:
	mount_put(newmnt);
	return err;
}

void mark_mounts_for_expiry(list_head* expiry)
{
	if (list_empty(expiry))
		return;
	list_head graveyard, kill;
	INIT_LIST_HEAD(&graveyard);
	INIT_LIST_HEAD(&kill);
	down_write(&namespace_sem);
	spin_lock(&mount_lock);
	for (list_head* l = expiry->next; l != expiry;) {
		vfsmount* mnt = list_entry(l, &vfsmount::mnt_expire_link);
		l = l->next;
		// A mount expires on the second visit: the first sets the mark, and a later one that still
		// finds it set, with the mount idle, collects it.
		int was = mnt->mnt_expiry_mark;
		mnt->mnt_expiry_mark = 1;
		if (!was || propagation_mount_busy(mnt, 1))
			continue;
		list_move(&mnt->mnt_expire_link, &graveyard);
	}
	// mount_tree_detach takes the mount off mnt_expire_link, which here is the graveyard, and that
	// is what makes the loop advance.
	while (!list_empty(&graveyard)) {
		vfsmount* mnt = list_entry(graveyard.next, &vfsmount::mnt_expire_link);
		namespace_event(mnt->mnt_ns);
		mount_tree_detach(mnt, true, &kill);
	}
	spin_unlock(&mount_lock);
	up_write(&namespace_sem);
	mounts_release(&kill);
}

int save_mount_options(superblock* sb, const char* options)
{
	// Copied before the old string is freed, so running out of memory leaves the stored options
	// intact. Null options clear them.
	char* copy = options ? kstrdup(options, GFP_KERNEL) : nullptr;
	if (options && !copy)
		return -ENOMEM;
	kfree(sb->s_options);
	sb->s_options = copy;
	return 0;
}

// Namespaces.

mount_namespace* current_mount_ns()
{
	// Returns a borrowed pointer; a caller that keeps it must take its own reference.
	nsproxy* n = current->nsproxy;
	return n && n->mnt_ns ? n->mnt_ns : init_mount_ns;
}

void mount_namespace_get(mount_namespace* ns) { atomic_inc(&ns->ns_refcount); }
void mount_namespace_put(mount_namespace* ns) { mount_namespace_free(ns); }

mount_namespace* mount_namespace_switch(mount_namespace* ns)
{
	nsproxy* n = current->nsproxy ? current->nsproxy : &init_nsproxy;
	mount_namespace* old = n->mnt_ns ? n->mnt_ns : init_mount_ns;
	// Changes no reference counts, so the caller has to account for both the namespace put in and
	// the one returned.
	n->mnt_ns = ns;
	return old;
}

namespace {

mount_namespace* namespace_alloc()
{
	auto* ns = kzalloc_obj<mount_namespace>(GFP_KERNEL);
	if (!ns)
		return nullptr;
	atomic_set(&ns->ns_refcount, 1);
	INIT_LIST_HEAD(&ns->ns_mounts);
	init_waitqueue_head(&ns->ns_poll);
	return ns;
}

} // namespace

// The namespace takes over the caller's reference to mnt. On a null return the mount still belongs
// to the caller.
mount_namespace* mount_namespace_create(vfsmount* mnt)
{
	mount_namespace* ns = namespace_alloc();
	if (!ns)
		return nullptr;
	mnt->mnt_ns = ns;
	ns->ns_root = mnt;
	list_add(&mnt->mnt_list_link, &ns->ns_mounts);
	return ns;
}

mount_namespace* mount_namespace_copy(unsigned long flags, mount_namespace* ns, fs_struct* fs)
{
	BUG_ON(!ns);
	// Without the flag this reference is the result. With it, the reference keeps ns alive during
	// the copy and is dropped at the end.
	atomic_inc(&ns->ns_refcount);
	if (!(flags & NEW_MOUNT_NAMESPACE))
		return ns;
	// A lazily unmounted root leaves ns_root null, and that case is reported as -ENOMEM too.
	mount_namespace* n = ns->ns_root ? namespace_alloc() : nullptr;
	if (!n) {
		mount_namespace_free(ns);
		return ERR_PTR<mount_namespace>(-ENOMEM);
	}
	rwsem_write_guard guard(&namespace_sem);
	vfsmount* copy = mount_copy_tree(ns->ns_root, ns->ns_root->mnt_root, MCOPY_ALL | MCOPY_EXPIRE);
	if (!copy) {
		guard.unlock();
		kfree(n);
		mount_namespace_free(ns);
		return ERR_PTR<mount_namespace>(-ENOMEM);
	}
	n->ns_root = copy;
	{
		spin_guard mounts(&mount_lock);
		list_add_tail(&n->ns_mounts, &copy->mnt_list_link);
	}
	vfsmount* old_root = nullptr;
	vfsmount* old_pwd = nullptr;
	// MCOPY_ALL leaves out no mount and the copy starts at the root dentry, so both trees have the
	// same shape and can be walked in step. Root and working directory move to the matching
	// copies; their dentries stay valid because the superblock is shared.
	for (vfsmount *p = ns->ns_root, *q = copy; p; p = mount_tree_next(p, ns->ns_root),
			q = mount_tree_next(q, copy)) {
		q->mnt_ns = n;
		if (!fs)
			continue;
		if (p == fs->root.mnt) {
			old_root = p;
			fs->root.mnt = mount_get(q);
		}
		if (p == fs->pwd.mnt) {
			old_pwd = p;
			fs->pwd.mnt = mount_get(q);
		}
	}
	// The references to the old mounts are dropped only once namespace_sem is free, because
	// mount_namespace_free below takes it again.
	guard.unlock();
	mount_put(old_root);
	mount_put(old_pwd);
	mount_namespace_free(ns);
	return n;
}

void mount_namespace_free(mount_namespace* ns)
{
	vfsmount* root;
	{
		spin_guard guard(&mount_lock);
		// Drops one reference and tears the namespace down at zero. mount_lock is released
		// afterwards because namespace_sem can sleep and has to be taken first.
		if (!atomic_dec_and_test(&ns->ns_refcount))
			return;
		root = ns->ns_root;
		ns->ns_root = nullptr;
	}
	list_head kill;
	INIT_LIST_HEAD(&kill);
	down_write(&namespace_sem);
	spin_lock(&mount_lock);
	if (root)
		mount_tree_detach(root, false, &kill);
	spin_unlock(&mount_lock);
	up_write(&namespace_sem);
	mounts_release(&kill);
	// Freed last, since mount_tree_detach still reaches the namespace through mnt_ns to wake its
	// waiters.
	kfree(ns);
}

// Boot: the mount cache and hash, rootfs as the first mount and the first
// namespace, the boot task's root and working directory on it.
void mount_boot_init()
{
	init_rwsem(&namespace_sem);
	ida_init(&mnt_id_ida);
	mnt_cachep = kmem_cache_create("mnt_cache", sizeof(vfsmount), 0, SLAB_HW_ALIGN | SLAB_PANIC_IF_FAILED,
		nullptr);
	mount_hash = get_free_page_as<list_head>(GFP_ATOMIC);
	if (!mount_hash)
		panic("Failed to allocate mount hash table\n");
	printk("Mount-cache hash table entries: %lu\n", static_cast<unsigned long>(MOUNT_HASH_SIZE));
	list_heads_init(mount_hash, MOUNT_HASH_SIZE);
	if (int err = rootfs_register())
		panic("Can't register rootfs: %d", err);
	vfsmount* mnt = do_kern_mount("rootfs", 0, "rootfs", nullptr);
	if (IS_ERR(mnt))
		panic("Can't create rootfs");
	mount_namespace* ns = mount_namespace_create(mnt);
	if (!ns)
		panic("Can't allocate initial namespace");
	atomic_inc(&ns->ns_refcount);       // the first task's namespace set
	init_mount_ns = ns;
	init_nsproxy.mnt_ns = ns;
	root_mount = mnt;
	fs_struct* fs = current_fs();
	// Root and working directory each hold their own references, so either can be changed without
	// the other.
	fs->pwd = { mount_get(mnt), dget(mnt->mnt_root) };
	fs->root = { mount_get(mnt), dget(mnt->mnt_root) };
}

// The mount and unmount calls.

int mount_copy_options(user_ptr<const void> user, char** out)
{
	*out = nullptr;
	// A null argument is no error: the output stays null, and sys_mount skips freeing it.
	if (!user)
		return 0;
	auto* page = get_free_page_as<char>(GFP_KERNEL);
	if (!page)
		return -ENOMEM;
	// Option data may end right before an unmapped page: copy what can be
	// read, up to a page.
	unsigned long from = user.addr();
	unsigned long limit = get_fs();
	// Clips the copy at the address limit. A pointer 100 bytes below it gives a size of 100, and
	// one at or above it gives 0 and then -EFAULT.
	unsigned long size = from < limit ? limit - from : 0;
	if (size > PAGE_SIZE)
		size = PAGE_SIZE;
	unsigned long left = size ? copy_from_user(page, user, size) : 0;
	unsigned long done = size - left;
	// copy_from_user reports how many bytes it left. Retrying them one at a time up to the first
	// fault picks up whatever is readable before an unmapped page.
	while (left) {
		u8 c;
		if (get_user(c, user.cast<const u8>() + static_cast<long>(done)))
			break;
		page[done++] = static_cast<char>(c);
		left--;
	}
	if (!done) {
		free_page(reinterpret_cast<unsigned long>(page));
		return -EFAULT;
	}
	// Clears the tail so no stale memory shows. Only a completely filled page can lack a
	// terminating zero, which is why string arguments go through has_nul.
	memset(page + done, 0, PAGE_SIZE - done);
	*out = page;
	return 0;
}

namespace {

bool has_nul(const char* s)
{
	return memchr(s, 0, PAGE_SIZE) != nullptr;
}

bool path_is_mount_root(const path* p) { return p->dentry == p->mnt->mnt_root; }

int do_remount(path* p, unsigned flags, unsigned mnt_flags, void* data)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	vfsmount* mnt = p->mnt;
	superblock* sb = mnt->mnt_sb;
	if (!mount_in_current_ns(mnt) || !path_is_mount_root(p))
		return -EINVAL;
	sb->s_umount++;
	int err = 0;
	if (flags & MF_BIND) {
		bool ro = flags & MF_RDONLY;
		// Compares with the effective state, superblock included, so nothing is done when the
		// mount already behaves as asked.
		if (ro != static_cast<bool>(__mnt_is_readonly(mnt))) {
			if (ro)
				err = mount_make_readonly(mnt);
			else
				mount_make_writable(mnt);
		}
	} else {
		err = superblock_remount(sb, flags, data, 0);
	}
	if (!err) {
		spin_lock(&mount_lock);
		// Only bits within MOUNT_OPTION_MASK are replaced; the others keep their values.
		mnt->mnt_flags = (mnt->mnt_flags & ~MOUNT_OPTION_MASK) | (mnt_flags & MOUNT_OPTION_MASK);
		spin_unlock(&mount_lock);
	}
	sb->s_umount--;
	if (!err) {
		security_sb_note_remount(mnt, flags, data);
		namespace_event(mnt->mnt_ns);
	}
	return err;
}

int do_loopback(path* p, const char* old_name, bool recurse)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (!old_name || !*old_name)
		return -EINVAL;
	path old;
	if (int err = kern_path(old_name, LOOKUP_FOLLOW, &old))
		return err;
	list_head kill;
	INIT_LIST_HEAD(&kill);
	int err = -EINVAL;
	{
		rwsem_write_guard guard(&namespace_sem);
		vfsmount* copy = nullptr;
		if (mount_is_unbindable(old.mnt) || !mount_in_current_ns(p->mnt) || !mount_in_current_ns(old.mnt))
			goto out;
		err = -ENOMEM;
		// Both forms start at old.dentry, so a bind can show a subdirectory alone. With flags of
		// 0, the recursive form skips unbindable submounts.
		copy = recurse ? mount_copy_tree(old.mnt, old.dentry, 0) : mount_clone(old.mnt, old.dentry, 0);
		if (!copy)
			goto out;
		err = mount_graft(copy, p);
		if (err) {
			spin_guard mounts(&mount_lock);
			// The copy may have submounts by now, so the whole tree is detached rather than
			// putting only its top mount.
			mount_tree_detach(copy, false, &kill);
		}
	}
out:
	// Empty unless the graft failed.
	mounts_release(&kill);
	path_put(&old);
	return err;
}

int do_change_type(path* p, unsigned flags)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (!path_is_mount_root(p))
		return -EINVAL;
	bool recurse = flags & MF_REC;
	unsigned type = flags & ~MF_REC;
	vfsmount* mnt = p->mnt;
	rwsem_write_guard guard(&namespace_sem);
	if (type == MF_SHARED)
		if (int err = mount_group_ids_assign(mnt, recurse))
			return err;
	spin_guard mounts(&mount_lock);
	for (vfsmount* m = mnt; m; m = recurse ? mount_tree_next(m, mnt) : nullptr)
		propagation_change(m, type);
	return 0;
}

bool tree_has_unbindable(vfsmount* mnt)
{
	for (vfsmount* p = mnt; p; p = mount_tree_next(p, mnt))
		if (mount_is_unbindable(p))
			return true;
	return false;
}

int do_move_mount(path* p, const char* old_name)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (!old_name || !*old_name)
		return -EINVAL;
	path old;
	if (int err = kern_path(old_name, LOOKUP_FOLLOW, &old))
		return err;
	path parent = {};
	int err = -EINVAL;
	{
		rwsem_write_guard guard(&namespace_sem);
		follow_mounts_down(p);
		if (!mount_in_current_ns(p->mnt) || !mount_in_current_ns(old.mnt)) {
			guard.unlock();
			path_put(&old);
			return err;
		}
		inode* dir = p->dentry->d_inode;
		mutex_guard dir_lock(&dir->i_mutex);
		err = -ENOENT;
		if ((dir->i_flags & INODE_DEAD) || (p->dentry->d_parent != p->dentry && d_unhashed(p->dentry)))
			goto out;
		err = -EINVAL;
		// Only a whole mount with a parent can be moved, not a subdirectory or the top of the
		// tree.
		if (!path_is_mount_root(&old) || old.mnt->mnt_parent == old.mnt)
			goto out;
		if (S_ISDIR(dir->i_mode) != S_ISDIR(old.dentry->d_inode->i_mode))
			goto out;
		// A move detaches the source alone, so it is refused where the parent has propagation that
		// would have to follow.
		if (mount_is_shared(old.mnt->mnt_parent))
			goto out;
		// Propagating to a shared destination means copying the tree, which unbindable mounts
		// don't allow.
		if (mount_is_shared(p->mnt) && tree_has_unbindable(old.mnt))
			goto out;
		err = -ELOOP;
		// Meeting the source on the way up from the target means it would be mounted beneath
		// itself, cutting the loop off from the tree.
		for (vfsmount* m = p->mnt; m->mnt_parent != m; m = m->mnt_parent)
			if (m == old.mnt)
				goto out;
		if (p->mnt == old.mnt)
			goto out;
		err = mount_attach_recursive(old.mnt, p, &parent);
		if (!err)
			list_del_init(&old.mnt->mnt_expire_link);
	}
out:
	if (!err && parent.mnt) {
		// These are the references of the old position, put once the locks are released.
		dput(parent.dentry);
		mount_put(parent.mnt);
	}
	path_put(&old);
	return err;
}

int do_new_mount(path* p, const char* type, unsigned flags, unsigned mnt_flags, const char* name, void* data)
{
	if (!type || !has_nul(type))
		return -EINVAL;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	lock_kernel();
	vfsmount* mnt = do_kern_mount(type, flags, name, data);
	unlock_kernel();
	if (IS_ERR(mnt))
		return PTR_ERR(mnt);
	// do_add_mount consumes the mount whether it succeeds or fails, so nothing is put here.
	return do_add_mount(mnt, p, mnt_flags, nullptr);
}

} // namespace

long mount_dispatch(char* dev_name, const char* dir_name, char* type_page, unsigned long flags_in, void* data_page)
{
	unsigned flags = static_cast<unsigned>(flags_in);
	if ((flags & MF_MAGIC_MASK) == MF_MAGIC)
		flags &= ~MF_MAGIC_MASK;
	if (!dir_name || !*dir_name || !memchr(dir_name, 0, PAGE_SIZE))
		return -EINVAL;
	if (dev_name && !has_nul(dev_name))
		return -EINVAL;
	// Ends option data at the page boundary, so a handler that reads it as a string stops inside
	// the page.
	if (data_page)
		static_cast<char*>(data_page)[PAGE_SIZE - 1] = 0;
	unsigned mnt_flags = 0;
	if (flags & MF_NOSUID)
		mnt_flags |= MOUNT_NOSUID;
	if (flags & MF_NODEV)
		mnt_flags |= MOUNT_NODEV;
	if (flags & MF_NOEXEC)
		mnt_flags |= MOUNT_NOEXEC;
	if (flags & MF_NOATIME)
		mnt_flags |= MOUNT_NOATIME;
	if (flags & MF_NODIRATIME)
		mnt_flags |= MOUNT_NODIRATIME;
	if (flags & MF_RELATIME)
		mnt_flags |= MOUNT_RELATIME;
	if (flags & MF_RDONLY)
		mnt_flags |= MOUNT_READONLY;
	// mnt_flags is complete by now, so this mask affects only what the handlers receive in flags.
	flags &= 0xbf9ff3f1;
	path p;
	if (int err = kern_path(dir_name, LOOKUP_FOLLOW, &p))
		return err;
	long err = security_sb_may_mount(dev_name, &p, type_page, flags, data_page);
	if (!err) {
		// The order of the tests matters: remount together with bind goes to do_remount, which
		// then changes the one mount instead of the superblock.
		if (flags & MF_REMOUNT)
			err = do_remount(&p, flags & ~MF_REMOUNT, mnt_flags, data_page);
		else if (flags & MF_BIND)
			err = do_loopback(&p, dev_name, flags & MF_REC);
		else if (flags & (MF_SHARED | MF_PRIVATE | MF_SLAVE | MF_UNBINDABLE))
			err = do_change_type(&p, flags);
		else if (flags & MF_MOVE)
			err = do_move_mount(&p, dev_name);
		else
			err = do_new_mount(&p, type_page, flags, mnt_flags, dev_name, data_page);
	}
	path_put(&p);
	return err;
}

asmlinkage long sys_mount(user_ptr<const char> dev_name, user_ptr<const char> dir_name, user_ptr<const char> type,
	unsigned long flags, user_ptr<const void> data)
{
	char *type_page, *dev_page, *data_page;
	long err = mount_copy_options(type, &type_page);
	if (err)
		return err;
	char* dir = getname(dir_name);
	if (IS_ERR(dir)) {
		err = PTR_ERR(dir);
		goto free_type;
	}
	err = mount_copy_options(dev_name, &dev_page);
	if (err)
		goto free_dir;
	err = mount_copy_options(data, &data_page);
	if (err)
		goto free_dev;
	{
		kernel_lock_guard bkl;
		err = mount_dispatch(dev_page, dir, type_page, flags, data_page);
	}
	if (data_page)
		free_page(reinterpret_cast<unsigned long>(data_page));
// The labels undo the setup in reverse, each one releasing what was obtained before the step that
// failed.
free_dev:
	if (dev_page)
		free_page(reinterpret_cast<unsigned long>(dev_page));
free_dir:
	putname(dir);
free_type:
	if (type_page)
		free_page(reinterpret_cast<unsigned long>(type_page));
	return err;
}

namespace {

// Shrinkable submounts below mnt that nothing but their parent uses.
void shrink_submounts(vfsmount* mnt, list_head* kill)
{
	list_head graveyard;
	INIT_LIST_HEAD(&graveyard);
	// Only leaves are taken, so each round can expose new ones. With S2 mounted on S1, the first
	// round removes S2 and the next can remove S1.
	for (;;) {
		for (vfsmount* m = mount_tree_next(mnt, mnt); m; m = mount_tree_next(m, mnt)) {
			if (!(m->mnt_flags & MOUNT_SHRINKABLE) || !list_empty(&m->mnt_children))
				continue;
			if (propagation_mount_busy(m, 1))
				continue;
			list_move_tail(&m->mnt_expire_link, &graveyard);
		}
		if (list_empty(&graveyard))
			return;
		while (!list_empty(&graveyard)) {
			vfsmount* m = list_entry(graveyard.next, &vfsmount::mnt_expire_link);
			namespace_event(m->mnt_ns);
			mount_tree_detach(m, true, kill);
		}
	}
}

int do_umount(vfsmount* mnt, int flags)
{
	superblock* sb = mnt->mnt_sb;
	if (int err = security_sb_may_umount(mnt, flags))
		return err;
	if (flags & UMOUNT_EXPIRE) {
		if (mnt == current_fs()->root.mnt || (flags & (UMOUNT_FORCE | UMOUNT_DETACH)))
			return -EINVAL;
		// An idle mount has two references here, the tree's and the one from the caller's path
		// lookup.
		if (atomic_read(&mnt->mnt_refcount) != 2)
			return -EBUSY;
		// The exchange sets the mark and returns its old value. The first request marks the mount
		// and gets -EAGAIN; a repeat that still finds the mark goes on to unmount.
		if (!__atomic_exchange_n(&mnt->mnt_expiry_mark, 1, __ATOMIC_SEQ_CST))
			return -EAGAIN;
	}
	// A frozen filesystem stays mounted until it is thawed, lazily or not:
	// a shut-down instance could no longer be thawed, and its device would
	// keep the mount lock its freeze holds (no later mount of it returns).
	if (sb->s_frozen != SB_UNFROZEN)
		return -EBUSY;
	if ((flags & UMOUNT_FORCE) && sb->s_ops->umount_start) {
		lock_kernel();
		sb->s_ops->umount_start(sb);
		unlock_kernel();
	}
	// The caller's own root can't be taken away without the detach flag; its superblock is made
	// read-only instead.
	if (mnt == current_fs()->root.mnt && !(flags & UMOUNT_DETACH)) {
		sb->s_umount++;
		int err = 0;
		if (!(sb->s_flags & MF_RDONLY)) {
			lock_kernel();
			err = superblock_remount(sb, MF_RDONLY, nullptr, 0);
			unlock_kernel();
		}
		sb->s_umount--;
		return err;
	}
	list_head kill;
	INIT_LIST_HEAD(&kill);
	down_write(&namespace_sem);
	spin_lock(&mount_lock);
	// Counted once for the whole call, so that namespace_event_quiet sees a difference and wakes
	// each affected namespace.
	mount_event_counter++;
	if (!(flags & UMOUNT_DETACH))
		shrink_submounts(mnt, &kill);
	int err = -EBUSY;
	if ((flags & UMOUNT_DETACH) || !propagation_mount_busy(mnt, 2)) {
		// An empty link means the mount has already left its namespace, and the call then succeeds
		// without detaching anything.
		if (!list_empty(&mnt->mnt_list_link))
			mount_tree_detach(mnt, true, &kill);
		err = 0;
	}
	spin_unlock(&mount_lock);
	if (err)
		security_sb_note_umount_busy(mnt);
	up_write(&namespace_sem);
	mounts_release(&kill);
	return err;
}

} // namespace

asmlinkage long sys_umount2(user_ptr<const char> user_name, int flags)
{
	char* name = getname(user_name);
	if (IS_ERR(name))
		return PTR_ERR(name);
	path p;
	long err = kern_path(name, LOOKUP_FOLLOW, &p);
	putname(name);
	if (err)
		return err;
	err = -EINVAL;
	if (path_is_mount_root(&p) && mount_in_current_ns(p.mnt)) {
		err = -EPERM;
		if (capable(CAP_SYS_ADMIN))
			err = do_umount(p.mnt, flags);
	}
	dput(p.dentry);
	// Called directly because it leaves mnt_expiry_mark alone, so a mark just set by UMOUNT_EXPIRE
	// is not cleared by this put.
	mntput_no_expire(p.mnt);
	return err;
}

asmlinkage long sys_umount(user_ptr<const char> name) { return sys_umount2(name, 0); }

namespace {

bool unreachable_dentry(const dentry* d) { return d->d_parent != d && d_unhashed(d); }

} // namespace

bool mount_path_is_below(vfsmount* mnt, dentry* d, const path* root)
{
	// Climbs to root's mount, replacing d with each mountpoint passed, and then compares within
	// that one filesystem. Reaching the top first means the path lies outside.
	while (mnt != root->mnt) {
		if (mnt->mnt_parent == mnt)
			return false;
		d = mnt->mnt_mountpoint;
		mnt = mnt->mnt_parent;
	}
	return dentry_is_below(d, root->dentry);
}

asmlinkage long sys_pivot_root(user_ptr<const char> user_new_root, user_ptr<const char> user_put_old)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	path new_root, old;
	char* name = getname(user_new_root);
	if (IS_ERR(name))
		return PTR_ERR(name);
	long err = kern_path(name, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, &new_root);
	putname(name);
	if (err)
		return err;
	if (!mount_in_current_ns(new_root.mnt)) {
		path_put(&new_root);
		return -EINVAL;
	}
	name = getname(user_put_old);
	if (IS_ERR(name)) {
		path_put(&new_root);
		return PTR_ERR(name);
	}
	err = kern_path(name, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, &old);
	putname(name);
	if (err) {
		path_put(&new_root);
		return err;
	}
	err = security_sb_may_pivotroot(&old, &new_root);
	if (err) {
		path_put(&old);
		path_put(&new_root);
		return err;
	}
	fs_struct* fs = current_fs();
	path root = fs->root;
	// The copy needs its own references because fs->root is replaced further down while the old
	// root is still in use.
	path_get(&root);
	down_write(&namespace_sem);
	inode* old_dir = old.dentry->d_inode;
	mutex_lock(&old_dir->i_mutex);
	mount_position new_pos = {}, root_pos = {};
	err = -EINVAL;
	if (mount_is_shared(old.mnt) || mount_is_shared(new_root.mnt->mnt_parent) ||
			mount_is_shared(root.mnt->mnt_parent) || !mount_in_current_ns(root.mnt))
		goto out;
	err = -ENOENT;
	if ((new_root.dentry->d_inode->i_flags & INODE_DEAD) || unreachable_dentry(new_root.dentry) ||
			unreachable_dentry(old.dentry))
		goto out;
	err = -EBUSY;
	// The new root must be a different mount from the current one, and the place for the old root
	// can't be on the old root's own mount.
	if (new_root.mnt == root.mnt || old.mnt == root.mnt)
		goto out;
	err = -EINVAL;
	if (!path_is_mount_root(&root) || root.mnt->mnt_parent == root.mnt)
		goto out;
	if (!path_is_mount_root(&new_root) || new_root.mnt->mnt_parent == new_root.mnt)
		goto out;
	// The old root's new place must lie inside the new root.
	if (!mount_path_is_below(old.mnt, old.dentry, &new_root))
		goto out;
	spin_lock(&mount_lock);
	// Both are detached before either is attached. With R on rootfs, N on R at /new and the target
	// /old inside N, the result is N where R was on rootfs, and R on N at /old.
	mount_detach_from_parent(new_root.mnt, &new_pos);
	mount_detach_from_parent(root.mnt, &root_pos);
	mount_attach(root.mnt, &old);
	{
		path at = { root_pos.mnt, root_pos.d };
		mount_attach(new_root.mnt, &at);
	}
	namespace_event(current_mount_ns());
	spin_unlock(&mount_lock);
	(void)fs_roots_replace_all(&root, &new_root);
	security_sb_note_pivotroot(&root, &new_root);
	// mount_attach took fresh references for the new positions, so those of the old ones are still
	// to be put, outside mount_lock.
	mount_position_put(&new_pos);
	mount_position_put(&root_pos);
	err = 0;
out:
	mutex_unlock(&old_dir->i_mutex);
	up_write(&namespace_sem);
	path_put(&root);
	path_put(&old);
	path_put(&new_root);
	return err;
}
