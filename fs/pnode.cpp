// Propagation between mounts: peer groups pass mount and unmount events
// both ways, a slave receives them from its master's group, a private
// mount has no ties and an unbindable one may not even be bind-mounted.
#include <zuvex/bug.h>
#include <zuvex/fs.h>
#include <zuvex/idr.h>
#include <zuvex/kernel.h>
#include <zuvex/mount.h>
#include "pnode.h"

namespace {

ida group_ida;
bool group_ida_ready;

vfsmount* next_peer(vfsmount* m) { return list_entry(m->mnt_share_link.next, &vfsmount::mnt_share_link); }
vfsmount* first_slave(vfsmount* m) { return list_entry(m->mnt_slaves.next, &vfsmount::mnt_slave_link); }
vfsmount* next_slave(vfsmount* m) { return list_entry(m->mnt_slave_link.next, &vfsmount::mnt_slave_link); }

int group_id_take(vfsmount* m)
{
	if (!group_ida_ready) {
		ida_init(&group_ida);
		group_ida_ready = true;
	}
	for (;;) {
		if (!ida_pre_get(&group_ida, GFP_KERNEL))
			return -ENOMEM;
		int err = ida_get_new_above(&group_ida, 1, &m->mnt_group_id);
		if (err == -EAGAIN)
			continue;
		if (err)
			m->mnt_group_id = 0;
		return err ? -ENOMEM : 0;
	}
}

// Turns mnt into a slave of a peer with the same root (else any peer,
// else its old master); its own slaves follow it to that master.
void make_slave(vfsmount* mnt)
{
	vfsmount* peer = nullptr;
	for (vfsmount* p = next_peer(mnt); p != mnt; p = next_peer(p)) {
		if (p->mnt_root == mnt->mnt_root) {
			peer = p;
			break;
		}
	}
	if (!peer && next_peer(mnt) != mnt)
		peer = next_peer(mnt);
	if (mount_is_shared(mnt) && list_empty(&mnt->mnt_share_link))
		mount_group_id_free(mnt);
	list_del_init(&mnt->mnt_share_link);
	mnt->mnt_group_id = 0;
	vfsmount* master = peer ? peer : mnt->mnt_master;
	if (master) {
		list_for_each(l, &mnt->mnt_slaves)
			list_entry(l, &vfsmount::mnt_slave_link)->mnt_master = master;
		list_move(&mnt->mnt_slave_link, &master->mnt_slaves);
		mount_list_splice_before(&mnt->mnt_slaves, &master->mnt_slaves);
	} else {
		while (!list_empty(&mnt->mnt_slaves)) {
			vfsmount* s = first_slave(mnt);
			list_del_init(&s->mnt_slave_link);
			s->mnt_master = nullptr;
		}
	}
	mnt->mnt_master = master;
	mnt->mnt_flags &= ~MOUNT_SHARED;
}

} // namespace

void mount_group_id_free(vfsmount* mnt)
{
	if (mnt->mnt_group_id)
		ida_remove(&group_ida, mnt->mnt_group_id);
	mnt->mnt_group_id = 0;
}

void mount_group_ids_cleanup(vfsmount* mnt, vfsmount* end)
{
	for (vfsmount* p = mnt; p != end; p = mount_tree_next(p, mnt))
		if (p->mnt_group_id && !mount_is_shared(p))
			mount_group_id_free(p);
}

int mount_group_ids_assign(vfsmount* mnt, bool whole_tree)
{
	for (vfsmount* p = mnt; p; p = whole_tree ? mount_tree_next(p, mnt) : nullptr) {
		if (p->mnt_group_id || mount_is_shared(p))
			continue;
		if (group_id_take(p)) {
			mount_group_ids_cleanup(mnt, p);
			return -ENOMEM;
		}
	}
	return 0;
}

void propagation_change(vfsmount* mnt, unsigned type)
{
	if (type == MF_SHARED) {
		mnt->mnt_flags &= ~MOUNT_PROPAGATION_MASK;
		mnt->mnt_flags |= MOUNT_SHARED;
		return;
	}
	make_slave(mnt);
	if (type != MF_SLAVE) {
		list_del_init(&mnt->mnt_slave_link);
		mnt->mnt_master = nullptr;
		if (type == MF_UNBINDABLE)
			mnt->mnt_flags |= MOUNT_UNBINDABLE;
		else
			mnt->mnt_flags &= ~MOUNT_UNBINDABLE;
	}
}

vfsmount* propagation_walk_next(vfsmount* m, vfsmount* origin)
{
	if (!mount_is_new(m) && !list_empty(&m->mnt_slaves))
		return first_slave(m);
	for (;;) {
		vfsmount* master = m->mnt_master;
		if (master == origin->mnt_master) {
			vfsmount* next = next_peer(m);
			return next == origin ? nullptr : next;
		}
		if (m->mnt_slave_link.next != &master->mnt_slaves)
			return next_slave(m);
		m = master;
	}
}

namespace {

// Which mount the copy for dest is made from, and how: a peer of the copy
// made for dest's peer, or a slave of the copy made for its master.
vfsmount* propagation_source(vfsmount* dest, vfsmount* last_dest, vfsmount* last_src, int* kind)
{
	vfsmount* p_last_dest = nullptr;
	vfsmount* p_last_src = nullptr;
	*kind = MCOPY_PROPAGATION;
	if (mount_is_shared(dest))
		*kind |= MCOPY_MAKE_SHARED;
	while (last_dest != dest->mnt_master) {
		p_last_dest = last_dest;
		p_last_src = last_src;
		last_dest = last_dest->mnt_master;
		last_src = last_src->mnt_master;
	}
	if (p_last_dest) {
		do
			p_last_dest = next_peer(p_last_dest);
		while (mount_is_new(p_last_dest));
	}
	if (dest != p_last_dest) {
		*kind |= MCOPY_SLAVE;
		return last_src;
	}
	return p_last_src;
}

} // namespace

int propagation_mount(vfsmount* dest, dentry* d, vfsmount* source, list_head* tree_list)
{
	vfsmount* prev_dest = dest;
	vfsmount* prev_src = source;
	list_head discard, kill;
	INIT_LIST_HEAD(&discard);
	INIT_LIST_HEAD(&kill);
	int err = 0;
	for (vfsmount* m = propagation_walk_next(dest, dest); m; m = propagation_walk_next(m, dest)) {
		if (mount_is_new(m))
			continue;
		int kind;
		vfsmount* src = propagation_source(m, prev_dest, prev_src, &kind);
		vfsmount* child = mount_copy_tree(src, src->mnt_root, kind);
		if (!child) {
			err = -ENOMEM;
			mount_list_splice_before(tree_list, &discard);
			break;
		}
		if (dentry_is_below(d, m->mnt_root)) {
			mount_set_mountpoint(m, d, child);
			list_add_tail(&child->mnt_hash_link, tree_list);
		} else {
			// m binds a part of the filesystem that does not hold d.
			list_add_tail(&child->mnt_hash_link, &discard);
		}
		prev_dest = m;
		prev_src = child;
	}
	spin_lock(&mount_lock);
	while (!list_empty(&discard)) {
		vfsmount* child = list_entry(discard.next, &vfsmount::mnt_hash_link);
		mount_tree_detach(child, false, &kill);
	}
	spin_unlock(&mount_lock);
	mounts_release(&kill);
	return err;
}

namespace {

// A mount is busy when its use (references not held by detached children)
// exceeds what the caller expects.
bool refs_exceed(vfsmount* m, int refs) { return atomic_read(&m->mnt_refcount) - m->mnt_ghosts > refs; }

} // namespace

int propagation_mount_busy(vfsmount* mnt, int refs)
{
	vfsmount* parent = mnt->mnt_parent;
	if (parent == mnt)
		return refs_exceed(mnt, refs);
	if (!list_empty(&mnt->mnt_children) || refs_exceed(mnt, refs))
		return 1;
	for (vfsmount* m = propagation_walk_next(parent, parent); m; m = propagation_walk_next(m, parent)) {
		vfsmount* child = mount_hash_lookup(m, mnt->mnt_mountpoint, false);
		if (child && list_empty(&child->mnt_children) && refs_exceed(child, 1))
			return 1;
	}
	return 0;
}

void propagation_umount_collect(list_head* kill)
{
	list_for_each(l, kill) {
		vfsmount* mnt = list_entry(l, &vfsmount::mnt_hash_link);
		vfsmount* parent = mnt->mnt_parent;
		// A namespace root (lazily unmounted) has no parent to propagate from.
		if (parent == mnt)
			continue;
		for (vfsmount* m = propagation_walk_next(parent, parent); m; m = propagation_walk_next(m, parent)) {
			vfsmount* child = mount_hash_lookup(m, mnt->mnt_mountpoint, false);
			// Copies with submounts of their own stay.
			if (child && list_empty(&child->mnt_children))
				list_move_tail(&child->mnt_hash_link, &mnt->mnt_hash_link);
		}
	}
}

int propagation_dominating_id(vfsmount* mnt, const path* root)
{
	for (vfsmount* master = mnt->mnt_master; master; master = master->mnt_master) {
		vfsmount* m = master;
		do {
			if (m->mnt_ns == mnt->mnt_ns && mount_path_is_below(m, m->mnt_root, root))
				return m->mnt_group_id;
			m = next_peer(m);
		} while (m != master);
	}
	return 0;
}
