// Expiry of idle automounts: the daemon asks, the kernel picks a mount that
// nobody uses and whose timeout has run out, and the daemon unmounts it.
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/mount.h>
#include <zuvex/sched.h>
#include <zuvex/string.h>
#include <zuvex/uaccess.h>
#include "autofs_i.h"

namespace {

bool can_expire(dentry* d, unsigned long timeout, int how, unsigned long now)
{
	autofs_entry_info* ino = autofs_entry_of(d);
	if (!ino || (ino->flags & AUTOFS_INF_PENDING))
		return false;
	if (how & AUTOFS_EXP_IMMEDIATE)
		return true;
	if (!timeout || time_after(ino->last_used + timeout, now))
		return false;
	ino->last_used = now;
	return true;
}

int dentry_uses(dentry* d) { return unguarded_read(d->d_count); }
int entry_count(dentry* d)
{
	autofs_entry_info* ino = autofs_entry_of(d);
	return ino ? ino->count : 0;
}

// The next dentry of a pre-order walk of root's subtree, or none.
dentry* next_in_tree(dentry* prev, dentry* root)
{
	if (!list_empty(&prev->d_subdirs))
		return list_entry(prev->d_subdirs.next, &dentry::d_child);
	for (dentry* d = prev; d != root; d = d->d_parent) {
		if (d->d_child.next != &d->d_parent->d_subdirs)
			return list_entry(d->d_child.next, &dentry::d_child);
	}
	return nullptr;
}

void mark_expiring(dentry* d)
{
	autofs_entry_info* ino = autofs_entry_of(d);
	spin_guard g(&ino->sbi->fs_lock);
	ino->flags |= AUTOFS_INF_EXPIRING;
	reinit_completion(&ino->expire_complete);
}

void expire_done(dentry* d)
{
	autofs_entry_info* ino = autofs_entry_of(d);
	if (!ino)
		return;
	{
		spin_guard g(&ino->sbi->fs_lock);
		ino->flags &= ~AUTOFS_INF_EXPIRING;
	}
	complete_all(&ino->expire_complete);
}

// Whether the tree below top (a mount tree that is no mount point itself)
// has anything busy.
bool tree_busy(vfsmount* mnt, dentry* top, unsigned long now)
{
	shrink_dcache_parent(top);
	for (dentry* p = top; p; p = next_in_tree(p, top)) {
		if (!p->d_inode)
			continue;
		if (d_mountpoint(p)) {
			if (autofs_mount_busy(mnt, p))
				return true;
		} else {
			int slack = p == top ? 2 : 1;
			if (dentry_uses(p) > entry_count(p) + slack)
				return true;
		}
	}
	(void)now;
	return false;
}

// Whether the mount on d is an offset trigger with nothing on it.
bool bare_trigger(vfsmount* mnt, dentry* d)
{
	vfsmount* child = mnt_find_child(mnt, d);
	if (!child)
		return false;
	bool bare = false;
	if (child->mnt_sb->s_magic == AUTOFS_SUPER_MAGIC &&
		!(autofs_sbi_of(child->mnt_sb)->type & AUTOFS_TYPE_INDIRECT)) {
		vfsmount* top = mnt_find_child(child, child->mnt_root);
		bare = !top;
		if (top)
			mntput(top);
	}
	mntput(child);
	return bare;
}

// A leaf is a mount that holds something: a bare trigger stays for the
// expire of its whole multi-mount.
dentry* leaf_pick(vfsmount* mnt, dentry* top, unsigned long timeout, int how, unsigned long now)
{
	for (dentry* p = top; p; p = next_in_tree(p, top)) {
		if (p->d_inode && d_mountpoint(p) && !bare_trigger(mnt, p) && !autofs_mount_busy(mnt, p) &&
			can_expire(p, timeout, how, now))
			return p;
	}
	return nullptr;
}

// A busy entry's idle time starts again.
void touch_entry(dentry* d)
{
	if (autofs_entry_info* ino = autofs_entry_of(d))
		ino->last_used = jiffies;
}

} // namespace

bool autofs_mount_busy(vfsmount* mnt, dentry* d)
{
	vfsmount* child = mnt_find_child(mnt, d);
	if (!child)
		return true;
	bool busy;
	if (child->mnt_sb->s_magic == AUTOFS_SUPER_MAGIC) {
		// A nested automount: an indirect one stays; an offset one is
		// busy only while what is mounted on it is in use.  A bare
		// offset trigger goes with its multi-mount (counted busy, a
		// multi-mount would never expire and its daemon never shut down).
		autofs_sbi* sbi = autofs_sbi_of(child->mnt_sb);
		if (sbi->type & AUTOFS_TYPE_INDIRECT) {
			busy = true;
		} else if (vfsmount* top = mnt_find_child(child, child->mnt_root)) {
			busy = !may_umount_tree(top);
			if (busy)
				touch_entry(d);
			mntput(top);
		} else {
			busy = false;
		}
	} else {
		// The reference taken above stands for the unmounter's own.
		busy = !may_umount_tree(child);
		if (busy)
			touch_entry(d);
	}
	mntput(child);
	return busy;
}

int autofs_may_umount(vfsmount* mnt)
{
	// The mount itself and the asker's open root: any further reference
	// is a user or a mount below.
	return atomic_read(&mnt->mnt_refcount) <= 2;
}

int autofs_expire_wait(dentry* d)
{
	autofs_entry_info* ino = autofs_entry_of(d);
	if (!ino || !(ino->flags & AUTOFS_INF_EXPIRING))
		return 0;
	int status = autofs_request_wait(ino->sbi, d, autofs_notify::none);
	wait_for_completion(&ino->expire_complete);
	if (d_unhashed(d))
		return -EAGAIN;
	return status;
}

dentry* autofs_expire_indirect_pick(superblock* sb, vfsmount* mnt, autofs_sbi* sbi, int how)
{
	unsigned long timeout = sbi->exp_timeout, now = jiffies;
	dentry* root = sb->s_root;
	list_head* next;
	for (list_head* l = root->d_subdirs.next; l != &root->d_subdirs; l = next) {
		next = l->next;
		dentry* c = list_entry(l, &dentry::d_child);
		if (!c->d_inode || d_unhashed(c) || !autofs_entry_of(c))
			continue;
		dget(c);
		dentry* picked = nullptr;
		autofs_entry_info* ino = autofs_entry_of(c);
		if (ino->flags & AUTOFS_INF_EXPIRING) {
			// one expire per entry at a time
		} else if (d_mountpoint(c)) {
			if (dentry_uses(c) <= entry_count(c) + 2 && !autofs_mount_busy(mnt, c) &&
				can_expire(c, timeout, how, now))
				picked = c;
		} else if (autofs_dir_is_empty(c)) {
			// nothing mounted on it
		} else if (!(how & AUTOFS_EXP_LEAVES)) {
			if (dentry_uses(c) <= entry_count(c) + 2) {
				if (tree_busy(mnt, c, now))
					ino->last_used = now;
				else if (can_expire(c, timeout, how, now))
					picked = c;
			}
		} else if (dentry_uses(c) <= entry_count(c) + 2) {
			picked = leaf_pick(mnt, c, timeout, how, now);
			if (picked)
				dget(picked);
			dput(c);
			if (picked) {
				mark_expiring(picked);
				return picked;
			}
			continue;
		}
		if (picked) {
			mark_expiring(c);
			// The next pass starts after it.
			list_move(&c->d_child, &root->d_subdirs);
			return c;
		}
		dput(c);
	}
	return nullptr;
}

dentry* autofs_expire_direct_pick(superblock* sb, vfsmount* mnt, autofs_sbi* sbi, int how)
{
	dentry* root = dget(sb->s_root);
	autofs_entry_info* ino = autofs_entry_of(root);
	if (!may_umount_tree(mnt)) {
		ino->last_used = jiffies;
	} else if (d_mountpoint(root) && !(ino->flags & AUTOFS_INF_EXPIRING) &&
		can_expire(root, sbi->exp_timeout, how, jiffies)) {
		// Only a trigger with something mounted on it expires: the
		// daemon's walk would otherwise unmount the trigger itself, and
		// an expire-until-none loop would never end.
		ino->flags |= AUTOFS_INF_MOUNTPOINT;
		root->d_mounted--;
		mark_expiring(root);
		return root;
	}
	dput(root);
	return nullptr;
}

int autofs_expire_run(superblock* sb, vfsmount* mnt, autofs_sbi* sbi, user_ptr<autofs_packet_expire> user_pkt)
{
	dentry* d = autofs_expire_indirect_pick(sb, mnt, sbi, 0);
	if (!d)
		return -EAGAIN;
	autofs_packet_expire pkt;
	memset(&pkt, 0, sizeof(pkt));
	pkt.hdr.proto_version = sbi->version;
	pkt.hdr.type = AUTOFS_PTYPE_EXPIRE;
	pkt.len = static_cast<int>(d->d_name.len);
	memcpy(pkt.name, d->d_name.name, d->d_name.len);
	int err = copy_out(user_pkt, pkt) ? -EFAULT : 0;
	expire_done(d);
	dput(d);
	return err;
}

int autofs_expire_picked(autofs_sbi* sbi, dentry* d)
{
	int status = autofs_request_wait(sbi, d, autofs_notify::expire);
	autofs_entry_info* ino = autofs_entry_of(d);
	if (ino && (ino->flags & AUTOFS_INF_MOUNTPOINT)) {
		d->d_mounted++;
		ino->flags &= ~AUTOFS_INF_MOUNTPOINT;
	}
	expire_done(d);
	dput(d);
	return status;
}

int autofs_expire_multi(superblock* sb, vfsmount* mnt, autofs_sbi* sbi, user_ptr<const int> user_how)
{
	int how = 0;
	if (user_how && get_user(how, user_how))
		return -EFAULT;
	dentry* d = (sbi->type & (AUTOFS_TYPE_DIRECT | AUTOFS_TYPE_OFFSET))
		? autofs_expire_direct_pick(sb, mnt, sbi, how)
		: autofs_expire_indirect_pick(sb, mnt, sbi, how);
	if (!d)
		return -EAGAIN;
	return autofs_expire_picked(sbi, d);
}
