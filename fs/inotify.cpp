// The inotify core: watches on inodes, the delivery of the VFS's events to
// their owners, and the per-dentry flag that says whether the parent
// directory is watched (events about names in unwatched directories cost
// one flag test).  Lock order: an inode's inotify mutex, then a handle's.
#include <zuvex/atomic.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/fsnotify.h>
#include <zuvex/inotify.h>
#include <zuvex/preempt.h>
#include <zuvex/slab.h>

atomic_t inotify_watches;
atomic_t fsnotify_watchers;

namespace {

u32 inotify_cookie __guarded_by(locked_instruction_only);

void get_inotify_handle(inotify_handle* ih) { atomic_inc(&ih->count); }

void put_inotify_handle(inotify_handle* ih)
{
	if (atomic_dec_and_test(&ih->count)) {
		idr_destroy(&ih->wd_map);
		kfree(ih);
	}
}

// The flag on every cached child of the inode's dentries, with the dentry
// cache held still (preemption off).
void set_dentry_child_flags(inode* ino, bool watched)
{
	preempt_guard g;
	list_for_each(a, &ino->i_aliases) {
		dentry* alias = list_entry(a, &dentry::d_alias);
		list_for_each(c, &alias->d_subdirs) {
			dentry* child = list_entry(c, &dentry::d_child);
			if (!child->d_inode)
				continue;
			if (watched)
				child->d_flags |= D_PARENT_WATCHED;
			else
				child->d_flags &= ~D_PARENT_WATCHED;
		}
	}
}

// The lowest free descriptor above the last one handed out.
int inotify_handle_get_wd(inotify_handle* ih, inotify_watch* w) __must_hold(&ih->mtx)
{
	for (;;) {
		if (!idr_pre_get(&ih->wd_map, GFP_KERNEL))
			return -ENOSPC;
		int wd;
		int err = idr_get_new_above(&ih->wd_map, w, static_cast<int>(ih->last_wd + 1), &wd);
		if (err == -EAGAIN)
			continue;
		if (err)
			return -ENOSPC;
		ih->last_wd = static_cast<u32>(wd);
		w->wd = wd;
		return 0;
	}
}

// Off both lists and out of the descriptor map, without an event; the
// lists' reference stays for the caller to drop.
void inotify_watch_unlink(inotify_handle* ih, inotify_watch* w)
{
	list_del_init(&w->h_list);
	if (!list_empty(&w->i_list)) {
		list_del_init(&w->i_list);
		atomic_dec(&inotify_watches);
		atomic_dec(&fsnotify_watchers);
	}
	if (!inotify_inode_watched(w->ino))
		set_dentry_child_flags(w->ino, false);
	idr_remove(&ih->wd_map, w->wd);
}

void inotify_remove_watch_locked(inotify_handle* ih, inotify_watch* w)
{
	inotify_watch_unlink(ih, w);
	ih->ops->handle_event(w, static_cast<u32>(w->wd), IN_IGNORED, 0, nullptr, nullptr);
}

inotify_watch* inode_find_handle(inode* ino, inotify_handle* ih) __must_hold(ino->inotify_mutex)
{
	list_for_each(p, &ino->i_inotify_watches) {
		inotify_watch* w = list_entry(p, &inotify_watch::i_list);
		if (w->ih == ih)
			return w;
	}
	return nullptr;
}

// Keeps the watch's filesystem mounted across the gap between the handle's
// mutex and the inode's: false when it is already going away (its unmount
// removes the watch).
bool inotify_watch_pin(inotify_watch* w)
{
	superblock* sb = w->ino->i_sb;
	{
		preempt_guard g;
		if (!atomic_read(&sb->s_active))
			return false;
		atomic_inc(&sb->s_active);
	}
	get_inotify_watch(w);
	return true;
}

void inotify_watch_unpin(inotify_watch* w)
{
	superblock* sb = w->ino->i_sb;
	put_inotify_watch(w);
	deactivate_super(sb);
}

} // namespace

inotify_handle* inotify_init(const inotify_ops* ops)
{
	auto* ih = kmalloc_obj<inotify_handle>(GFP_KERNEL);
	if (!ih)
		return ERR_PTR<inotify_handle>(-ENOMEM);
	idr_init(&ih->wd_map);
	mutex_init(&ih->mtx);
	INIT_LIST_HEAD(unshared_addr(ih->watches));
	atomic_set(&ih->count, 1);
	ih->last_wd = 0;
	ih->ops = ops;
	return ih;
}

void inotify_init_watch(inotify_watch* w)
{
	INIT_LIST_HEAD(&w->h_list);
	INIT_LIST_HEAD(&w->i_list);
	atomic_set(&w->count, 1);
}

void get_inotify_watch(inotify_watch* w) { atomic_inc(&w->count); }

void put_inotify_watch(inotify_watch* w)
{
	if (atomic_dec_and_test(&w->count)) {
		inotify_handle* ih = w->ih;
		iput(w->ino);
		ih->ops->destroy_watch(w);
		put_inotify_handle(ih);
	}
}

s32 inotify_add_watch(inotify_handle* ih, inotify_watch* w, inode* ino, u32 mask)
{
	mask &= IN_WATCH_MASK;
	if (!mask)
		return -EINVAL;
	w->mask = mask;
	mutex_guard a(&ino->inotify_mutex);
	mutex_guard b(&ih->mtx);
	if (int err = inotify_handle_get_wd(ih, w))
		return err;
	get_inotify_handle(ih);
	w->ih = ih;
	inode_get_ref(ino);
	w->ino = ino;
	bool newly_watched = !inotify_inode_watched(ino);
	list_add(&w->h_list, &ih->watches);
	// Counted before the link: a hook that sees the watch also sees the
	// count.
	atomic_inc(&inotify_watches);
	atomic_inc(&fsnotify_watchers);
	list_add(&w->i_list, &ino->i_inotify_watches);
	// After the link, so that no child made meanwhile misses the flag.
	if (newly_watched)
		set_dentry_child_flags(ino, true);
	return w->wd;
}

s32 inotify_find_update_watch(inotify_handle* ih, inode* ino, u32 mask)
{
	bool add = mask & IN_MASK_ADD;
	mask &= IN_WATCH_MASK;
	if (!mask)
		return -EINVAL;
	mutex_guard a(&ino->inotify_mutex);
	mutex_guard b(&ih->mtx);
	inotify_watch* w = inode_find_handle(ino, ih);
	if (!w)
		return -ENOENT;
	if (add)
		w->mask |= mask;
	else
		w->mask = mask;
	return w->wd;
}

int inotify_rm_wd(inotify_handle* ih, u32 wd)
{
	inotify_watch* w;
	{
		mutex_guard h(&ih->mtx);
		w = static_cast<inotify_watch*>(idr_find(&ih->wd_map, static_cast<int>(wd)));
		if (!w)
			return -EINVAL;
		if (!inotify_watch_pin(w))
			return 0;
	}
	inode* ino = w->ino;
	{
		mutex_guard a(&ino->inotify_mutex);
		mutex_guard b(&ih->mtx);
		// Looked up again: the gap let others remove it.
		if (idr_find(&ih->wd_map, static_cast<int>(wd)) == w)
			inotify_remove_watch_locked(ih, w);
	}
	inotify_watch_unpin(w);
	return 0;
}

void inotify_destroy(inotify_handle* ih)
{
	for (;;) {
		inotify_watch* w;
		{
			mutex_guard h(&ih->mtx);
			if (list_empty(&ih->watches))
				break;
			w = list_entry(ih->watches.next, &inotify_watch::h_list);
			if (!inotify_watch_pin(w)) {
				// Its unmount is under way and removes it; leave the lists.
				list_del_init(&w->h_list);
				continue;
			}
		}
		inode* ino = w->ino;
		{
			mutex_guard a(&ino->inotify_mutex);
			mutex_guard b(&ih->mtx);
			if (idr_find(&ih->wd_map, w->wd) == w) {
				inotify_watch_unlink(ih, w);
				put_inotify_watch(w);
			}
		}
		inotify_watch_unpin(w);
	}
	put_inotify_handle(ih);
}

void __inotify_inode_queue_event(inode* ino, u32 mask, u32 cookie, const char* name, inode* n_inode)
{
	mutex_guard a(&ino->inotify_mutex);
	list_for_each_safe(p, n, &ino->i_inotify_watches) {
		inotify_watch* w = list_entry(p, &inotify_watch::i_list);
		u32 watch_mask = w->mask;
		if (!(watch_mask & mask))
			continue;
		inotify_handle* ih = w->ih;
		mutex_guard b(&ih->mtx);
		if (watch_mask & IN_ONESHOT)
			inotify_watch_unlink(ih, w);
		ih->ops->handle_event(w, static_cast<u32>(w->wd), mask, cookie, name, n_inode);
	}
}

void __inotify_dentry_parent_queue_event(dentry* d, u32 mask, u32 cookie, const char* name)
{
	dentry* parent;
	{
		preempt_guard g;
		parent = d->d_parent;
		if (!parent->d_inode || !inotify_inode_watched(parent->d_inode))
			return;
		dget(parent);
	}
	__inotify_inode_queue_event(parent->d_inode, mask, cookie, name, d->d_inode);
	dput(parent);
}

u32 inotify_get_cookie()
{
	return __atomic_add_fetch(&inotify_cookie, 1, __ATOMIC_SEQ_CST);
}

void inotify_dentry_instantiated(dentry* d, inode* ino)
{
	if (!ino)
		return;
	preempt_guard g;
	dentry* parent = d->d_parent;
	if (parent && parent != d && parent->d_inode && inotify_inode_watched(parent->d_inode))
		d->d_flags |= D_PARENT_WATCHED;
}

void inotify_dentry_moved(dentry* d)
{
	preempt_guard g;
	dentry* parent = d->d_parent;
	if (parent->d_inode && inotify_inode_watched(parent->d_inode))
		d->d_flags |= D_PARENT_WATCHED;
	else
		d->d_flags &= ~D_PARENT_WATCHED;
}

void inotify_inode_is_dead(inode* ino)
{
	mutex_guard a(&ino->inotify_mutex);
	list_for_each_safe(p, n, &ino->i_inotify_watches) {
		inotify_watch* w = list_entry(p, &inotify_watch::i_list);
		inotify_handle* ih = w->ih;
		mutex_guard b(&ih->mtx);
		inotify_remove_watch_locked(ih, w);
	}
}

void inotify_unmount_inodes(list_head* inodes)
{
	// Each round takes one watched inode off the list's watched set, so the
	// walk ends; the list may change while the mutexes are taken.
	for (;;) {
		inode* ino = nullptr;
		{
			spin_guard g(&inode_lock);
			list_for_each(p, inodes) {
				inode* i = list_entry(p, &inode::i_sb_list_link);
				if (i->i_state & (ISTATE_FREEING | ISTATE_CLEAR | ISTATE_WILL_FREE))
					continue;
				if (inotify_inode_watched(i)) {
					ino = i;
					inode_get_ref_locked(ino);
					break;
				}
			}
		}
		if (!ino)
			return;
		{
			mutex_guard a(&ino->inotify_mutex);
			list_for_each_safe(p, n, &ino->i_inotify_watches) {
				inotify_watch* w = list_entry(p, &inotify_watch::i_list);
				inotify_handle* ih = w->ih;
				get_inotify_watch(w);
				{
					mutex_guard b(&ih->mtx);
					ih->ops->handle_event(w, static_cast<u32>(w->wd), IN_UNMOUNT, 0, nullptr, nullptr);
					inotify_remove_watch_locked(ih, w);
				}
				put_inotify_watch(w);
			}
		}
		iput(ino);
	}
}
