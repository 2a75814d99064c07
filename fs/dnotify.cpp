// Directory notification: the F_NOTIFY requests of a directory inode and
// the signals the changes inside it send.  The entries and the inode's
// mask change with preemption off (the inode's own lock on this
// uniprocessor kernel); the signals go out under it.
#include <zuvex/dnotify.h>
#include <zuvex/errno.h>
#include <zuvex/fcntl.h>
#include <zuvex/fsnotify.h>
#include <zuvex/init.h>
#include <zuvex/pid.h>
#include <zuvex/preempt.h>
#include <zuvex/sched.h>
#include <zuvex/signal.h>
#include <zuvex/slab.h>

// Keeps, on each directory inode, a list of notification requests, and signals a file's owner when
// an event matches its entry. An fcntl call adds an entry for a file and descriptor table, widens
// the one already there, or removes it when no event is asked for. i_dnotify_mask holds the union
// of the listed event bits, so __dnotify_parent can turn away an unwanted event without walking
// the list. Removed entries are unlinked with preemption off and freed once it is back on.
int dir_notify_enable = 1;
atomic_t dnotify_entries;

namespace {

kmem_cache* dn_cache;

void dnotify_mask_recompute(inode* ino)
{
	u32 mask = 0;
	// Rebuilt from the remaining entries, since two may share a bit: dropping DN_CREATE|DN_DELETE
	// beside a DN_CREATE entry must leave DN_CREATE set.
	for (dnotify_entry* dn = ino->i_dnotify; dn; dn = dn->dn_next)
		mask |= dn->dn_mask & ~DN_MULTISHOT;
	ino->i_dnotify_mask = mask;
}

int __init dnotify_cache_init()
{
	dn_cache = kmem_cache_create("dnotify_cache", sizeof(dnotify_entry), 0, SLAB_PANIC_IF_FAILED, nullptr);
	return 0;
}

// Whether the descriptor still names the file (a close may have raced the
// request).
bool fd_still_names(int fd, file* f)
{
	files_table* t = current_files();
	spin_guard g(&t->file_lock);
	return fd >= 0 && fd < t->max_fds && t->fd[fd] == f;
}

} // namespace

void __dnotify_file_flush(file* f, files_table* owner)
{
	inode* ino = f->f_path.dentry ? f->f_path.dentry->d_inode : nullptr;
	if (!ino || !S_ISDIR(ino->i_mode))
		return;
	dnotify_entry* gone = nullptr;
	{
		preempt_guard g;
		for (dnotify_entry** prev = &ino->i_dnotify; *prev; prev = &(*prev)->dn_next) {
			dnotify_entry* dn = *prev;
			if (dn->dn_owner == owner && dn->dn_filp == f) {
				*prev = dn->dn_next;
				// One match is enough: dnotify_fcntl_set merges repeated requests, so a file and
				// owner pair has a single entry.
				gone = dn;
				atomic_dec(&dnotify_entries);
				atomic_dec(&fsnotify_watchers);
				dnotify_mask_recompute(ino);
				break;
			}
		}
	}
	if (gone)
		kmem_cache_free(dn_cache, gone);
}

int dnotify_fcntl_set(int fd, file* f, unsigned long arg)
{
	files_table* owner = current_files();
	u32 mask = static_cast<u32>(arg);
	// Zero, or DN_MULTISHOT alone, names no event and cancels the request. This comes before the
	// enable test, so cancelling works while notification is switched off.
	if (!(mask & ~DN_MULTISHOT)) {
		dnotify_file_flush(f, owner);
		return 0;
	}
	if (!dir_notify_enable)
		return -EINVAL;
	inode* ino = f->f_path.dentry->d_inode;
	if (!S_ISDIR(ino->i_mode))
		return -ENOTDIR;
	// Allocated before preemption goes off, because GFP_KERNEL may sleep; the paths that don't
	// link it free it.
	auto* dn = kmem_cache_alloc_obj<dnotify_entry>(dn_cache, GFP_KERNEL);
	if (!dn)
		return -ENOMEM;
	int err = 0;
	{
		preempt_guard g;
		for (dnotify_entry* odn = ino->i_dnotify; odn; odn = odn->dn_next) {
			if (odn->dn_owner == owner && odn->dn_filp == f) {
				odn->dn_fd = fd;
				// Events accumulate: DN_CREATE followed by DN_DELETE watches both.
				odn->dn_mask |= mask;
				ino->i_dnotify_mask |= mask & ~DN_MULTISHOT;
				g.unlock();
				kmem_cache_free(dn_cache, dn);
				return 0;
			}
		}
		// A close during the allocation may already have flushed this file, and an entry linked
		// now would outlive the descriptor. Nothing is linked, yet the call reports success.
		if (!fd_still_names(fd, f)) {
			g.unlock();
			kmem_cache_free(dn_cache, dn);
			return 0;
		}
		err = __f_setown(f, task_pid(current), PIDTYPE_PID, 0);
		if (!err) {
			*dn = { ino->i_dnotify, mask, fd, f, owner };
			// Counted before the link: a hook that sees the entry also
			// sees the count.
			atomic_inc(&dnotify_entries);
			atomic_inc(&fsnotify_watchers);
			ino->i_dnotify = dn;
			ino->i_dnotify_mask |= mask & ~DN_MULTISHOT;
			return 0;
		}
	}
	kmem_cache_free(dn_cache, dn);
	return err;
}

void __inode_dir_notify(inode* ino, u32 event)
{
	dnotify_entry* freed = nullptr;
	{
		preempt_guard g;
		bool changed = false;
		for (dnotify_entry** prev = &ino->i_dnotify; *prev;) {
			dnotify_entry* dn = *prev;
			if (!(dn->dn_mask & event)) {
				prev = &dn->dn_next;
				continue;
			}
			(void)fown_send_sigio(&dn->dn_filp->f_owner, dn->dn_fd, POLL_MSG);
			if (dn->dn_mask & DN_MULTISHOT) {
				prev = &dn->dn_next;
				continue;
			}
			*prev = dn->dn_next;
			atomic_dec(&dnotify_entries);
			atomic_dec(&fsnotify_watchers);
			// Once unlinked, dn_next is free to chain the one-shot entries for release after the
			// guard.
			dn->dn_next = freed;
			freed = dn;
			changed = true;
		}
		if (changed)
			dnotify_mask_recompute(ino);
	}
	while (freed) {
		dnotify_entry* n = freed->dn_next;
		kmem_cache_free(dn_cache, freed);
		freed = n;
	}
}

void __dnotify_parent(dentry* d, u32 event)
{
	if (!dir_notify_enable)
		return;
	dentry* parent;
	{
		preempt_guard g;
		parent = d->d_parent;
		if (!parent->d_inode || !(parent->d_inode->i_dnotify_mask & event))
			return;
		// The reference keeps the parent alive after the guard ends, through the walk and its
		// signals.
		dget(parent);
	}
	__inode_dir_notify(parent->d_inode, event);
	dput(parent);
}

fs_initcall(dnotify_cache_init);
