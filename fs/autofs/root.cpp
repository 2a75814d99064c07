// The automounter's directories: a lookup of a missing name waits for the
// daemon to mount it, the daemon builds the tree with mkdir and symlink,
// and the root's ioctls carry the daemon's answers.
#include <zuvex/capability.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/sched.h>
#include <zuvex/signal.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/uaccess.h>
#include "autofs_i.h"

namespace {

// A lookup that means to open, create, list or go on through the name.
constexpr unsigned AUTOFS_TRIGGER_FLAGS = LOOKUP_CONTINUE | LOOKUP_DIRECTORY | LOOKUP_OPEN | LOOKUP_CREATE;

int autofs_dentry_revalidate(dentry* d, path_walk_state* nd);
void autofs_dentry_release(dentry* d);

bool entry_pending(const autofs_entry_info* ino) { return ino && (ino->flags & AUTOFS_INF_PENDING); }

// Null entries are skipped, so callers need no check. mark_expiring and expire_done change the
// same flags word under fs_lock, so a pending update and an expiring update cannot lose each
// other's bit.
void set_pending(dentry* d, bool on)
{
	autofs_entry_info* ino = autofs_entry_of(d);
	if (!ino)
		return;
	spin_guard g(&ino->sbi->fs_lock);
	if (on)
		ino->flags |= AUTOFS_INF_PENDING;
	else
		ino->flags &= ~AUTOFS_INF_PENDING;
}

// Asks the daemon to mount d and waits for it.
int autofs_dentry_fill(dentry* d, unsigned flags)
{
	autofs_sbi* sbi = autofs_sbi_of(d->d_sb);
	autofs_entry_info* ino = autofs_entry_of(d);
	int status;
	// A dentry without an inode is asked for whatever the flags say; one with an inode only if it
	// is pending or the flags hold a trigger bit.
	if (!d->d_inode) {
		status = autofs_request_wait(sbi, d, autofs_notify::mount);
		if (status == -ENOENT) {
			set_pending(d, false);
			return status;
		}
		// Errors other than -ENOENT leave the pending mark up here; autofs_name_lookup takes it
		// down itself for those.
		if (status)
			return status;
	} else if (entry_pending(ino) || (flags & AUTOFS_TRIGGER_FLAGS)) {
		set_pending(d, true);
		status = autofs_request_wait(sbi, d, autofs_notify::mount);
		if (status) {
			set_pending(d, false);
			return status;
		}
	}
	// The entry is fetched again after the wait, during which the daemon's mkdir or symlink may
	// have bound one. The idle time counts from this moment.
	if (ino = autofs_entry_of(d); ino)
		ino->last_used = jiffies;
	set_pending(d, false);
	return 0;
}

// Returns 1 to keep the dentry, 0 to have the name looked up anew, or a negative error.
// autofs_name_lookup also calls it directly to do its waiting.
int autofs_dentry_revalidate(dentry* d, path_walk_state*)
{
	autofs_sbi* sbi = autofs_sbi_of(d->d_sb);
	autofs_entry_info* ino = autofs_entry_of(d);
	bool oz = autofs_oz_mode(sbi);
	if (entry_pending(ino) || (ino && (ino->flags & AUTOFS_INF_EXPIRING))) {
		// The daemon must pass without waiting: it is the one that would have to answer the
		// request.
		if (oz)
			return 1;
		int status = autofs_expire_wait(d);
		// -EAGAIN means the expire ended with the dentry unhashed, so it no longer stands for the
		// name.
		if (status == -EAGAIN)
			return 0;
		status = autofs_dentry_fill(d, 0);
		return status ? status : 1;
	}
	// A name without an inode is never kept as a valid answer, so a later walk looks it up again
	// and the daemon gets another chance.
	if (!d->d_inode)
		return 0;
	if (S_ISDIR(d->d_inode->i_mode) && !d_mountpoint(d) && autofs_dir_is_empty(d)) {
		if (oz)
			return 1;
		// An empty directory with nothing mounted: what it stands for
		// is mounted on first use.
		int status = autofs_dentry_fill(d, 0);
		return status ? status : 1;
	}
	return 1;
}

// Both list links go under lookup_lock, because expiring_find and active_find follow them under
// it. Clearing ino->d and the count then makes autofs_entry_free release only the entry and its
// target, without another dput on a dentry that is already going away.
void autofs_dentry_release(dentry* d)
{
	autofs_entry_info* ino = autofs_entry_of(d);
	d->d_fsdata = nullptr;
	if (!ino)
		return;
	autofs_sbi* sbi = ino->sbi;
	if (sbi) {
		spin_guard g(&sbi->lookup_lock);
		list_del_init(&ino->active_link);
		list_del_init(&ino->expiring_link);
	}
	ino->d = nullptr;
	ino->count = 0;
	autofs_entry_free(ino);
}

bool same_name(dentry* a, dentry* parent, const hashed_name* q)
{
	// The lengths are compared before memcmp, so it never reads past the shorter name.
	return a->d_parent == parent && a->d_name.hash == q->hash && a->d_name.len == q->len &&
		!memcmp(a->d_name.name, q->name, q->len);
}

// A dentry of the name removed by the daemon whose expire a lookup must
// wait out; held.
dentry* expiring_find(autofs_sbi* sbi, dentry* d)
{
	spin_guard g(&sbi->lookup_lock);
	list_for_each(p, &sbi->expiring_list) {
		autofs_entry_info* ino = list_entry(p, &autofs_entry_info::expiring_link);
		dentry* e = ino->d;
		if (!e || !e->d_inode || !d_unhashed(e))
			continue;
		if (same_name(e, d->d_parent, &d->d_name))
			return dget(e);
	}
	return nullptr;
}

// The dentry all lookups of a pending name share; held.
dentry* active_find(autofs_sbi* sbi, dentry* d)
{
	spin_guard g(&sbi->lookup_lock);
	list_for_each(p, &sbi->active_list) {
		autofs_entry_info* ino = list_entry(p, &autofs_entry_info::active_link);
		dentry* a = ino->d;
		// The caller's own dentry is no match, and a hashed one is already found by the cache. A
		// count of zero means the dentry is on its way out and must not be revived by dget.
		if (!a || a == d || !d_unhashed(a) || unguarded_read(a->d_count) == 0)
			continue;
		if (same_name(a, d->d_parent, &d->d_name))
			return dget(a);
	}
	return nullptr;
}

// Entered with dir's i_mutex held and left with it held, but it is dropped while the daemon works.
// Null means that d itself serves the name; otherwise the result is the dentry to use instead,
// held, or an error.
dentry* autofs_name_lookup(inode* dir, dentry* d, path_walk_state*) __no_lock_analysis
{
	if (d->d_name.len > NAME_MAX)
		return ERR_PTR<dentry>(-ENAMETOOLONG);
	autofs_sbi* sbi = autofs_sbi_of(dir->i_sb);
	bool oz = autofs_oz_mode(sbi);

	if (dentry* e = expiring_find(sbi, d)) {
		(void)autofs_expire_wait(e);
		autofs_entry_info* ino = autofs_entry_of(e);
		if (ino) {
			spin_guard g(&sbi->lookup_lock);
			// Off the list once waited for, so that the next lookup of the name does not wait for
			// the same removal.
			list_del_init(&ino->expiring_link);
		}
		dput(e);
	}

	dentry* shared = active_find(sbi, d);
	dentry* use = shared ? shared : d;
	if (!shared) {
		// The entry exists before the daemon is asked, so that a second lookup of the name finds
		// it on active_list and shares this dentry. The mode has no file type yet; entry_bind sets
		// the real one.
		autofs_entry_info* ino = autofs_entry_init(nullptr, sbi, 0555);
		if (!ino)
			return ERR_PTR<dentry>(-ENOMEM);
		d->d_op = &autofs_dentry_operations;
		d->d_fsdata = ino;
		ino->d = d;
		{
			spin_guard g(&sbi->lookup_lock);
			list_add(&ino->active_link, &sbi->active_list);
		}
		d_instantiate(d, nullptr);
	}

	if (!oz) {
		// The daemon creates the name under this directory's lock.
		mutex_unlock(&dir->i_mutex);
		// The mark must come first: it sends autofs_dentry_revalidate to the branch that asks the
		// daemon. Without it a dentry with no inode would just return 0.
		set_pending(use, true);
		int status = autofs_dentry_revalidate(use, nullptr);
		mutex_lock(&dir->i_mutex);
		// -ENOENT goes on, since the name may have appeared in the cache meanwhile; the d_lookup
		// below decides.
		if (status < 0 && status != -ENOENT) {
			set_pending(use, false);
			dput(shared);
			return ERR_PTR<dentry>(status);
		}
	}
	if (entry_pending(autofs_entry_of(use))) {
		if (fatal_signal_pending(current) || sigismember(&current->pending.signal, SIGINT) ||
			sigismember(&current->pending.signal, SIGQUIT)) {
			dput(shared);
			return ERR_PTR<dentry>(-ERESTARTNOINTR);
		}
		// The daemon's own lookup can share the dentry of the lookup waiting for it, and leaves
		// that one's mark alone.
		if (!oz)
			set_pending(use, false);
	}
	if (!oz && d_unhashed(use)) {
		// Not made by the daemon, or removed and made again: the name
		// as the cache has it now.
		dentry* now = d_lookup(d->d_parent, &d->d_name);
		dput(shared);
		if (now)
			return now;
		return ERR_PTR<dentry>(-ENOENT);
	}
	return shared;
}

// Binds a new inode to d for the daemon, pinned by the entry.
int entry_bind(inode* dir, dentry* d, unsigned mode, const char* target)
{
	autofs_sbi* sbi = autofs_sbi_of(dir->i_sb);
	if (!autofs_oz_mode(sbi))
		return -EACCES;
	autofs_entry_info* old = autofs_entry_of(d);
	// An entry left by the lookup is reused, which keeps its flags and links; autofs_entry_init
	// frees its former symlink target. On the failures below only a newly made entry is freed, as
	// an old one still belongs to d.
	autofs_entry_info* ino = autofs_entry_init(old, sbi, mode);
	if (!ino)
		return -ENOMEM;
	if (target) {
		size_t n = strlen(target);
		char* copy = static_cast<char*>(kmalloc(n + 1, GFP_KERNEL));
		if (!copy) {
			if (!old)
				autofs_entry_free(ino);
			return -ENOMEM;
		}
		memcpy(copy, target, n + 1);
		ino->target = copy;
		// Must be set before autofs_inode_new, which copies it to i_size. A target of "a/b" gives
		// n = 3: four bytes are copied with the terminator, and the size is 3.
		ino->size = n;
	}
	{
		spin_guard g(&sbi->lookup_lock);
		list_del_init(&ino->active_link);
	}
	inode* i = autofs_inode_new(dir->i_sb, ino);
	if (!i) {
		if (!old) {
			autofs_entry_free(ino);
		}
		return -ENOMEM;
	}
	d->d_fsdata = ino;
	ino->d = d;
	d->d_op = &autofs_dentry_operations;
	d_add(d, i);
	// This reference keeps the dentry until entry_unpin or release_entry_pins drops it. The count
	// is one for the entry's own pin plus one for each child: a directory with two entries in it
	// has 3. The expiry code compares d_count with it to tell users from pins.
	dget(d);
	ino->count++;
	if (d->d_parent != d) {
		if (autofs_entry_info* p = autofs_entry_of(d->d_parent))
			p->count++;
	}
	dir->i_mtime = dir->i_ctime = current_fs_time(dir->i_sb);
	return 0;
}

int autofs_dir_make(inode* dir, dentry* d, int)
{
	int err = entry_bind(dir, d, S_IFDIR | 0555, nullptr);
	if (!err)
		dir->i_nlink++;
	return err;
}

int autofs_link_make(inode* dir, dentry* d, const char* target)
{
	return entry_bind(dir, d, S_IFLNK | 0555, target);
}

// The entry's pin goes; the dentry waits on the expiring list for lookups
// racing with its expire.
void entry_unpin(inode* dir, dentry* d)
{
	autofs_sbi* sbi = autofs_sbi_of(dir->i_sb);
	autofs_entry_info* ino = autofs_entry_of(d);
	{
		spin_guard g(&sbi->lookup_lock);
		// Added only when on neither list, as a link can be on one list at a time.
		if (ino && list_empty(&ino->expiring_link) && list_empty(&ino->active_link))
			list_add(&ino->expiring_link, &sbi->expiring_list);
	}
	d_drop(d);
	if (ino && ino->count > 0) {
		// Undoes entry_bind: removing the only child of a directory takes the child from 1 to 0
		// and the directory from 2 to 1.
		if (--ino->count == 0 && d->d_parent != d) {
			if (autofs_entry_info* p = autofs_entry_of(d->d_parent))
				p->count--;
		}
		dput(d);
	}
	d->d_inode->i_size = 0;
	d->d_inode->i_nlink = 0;
	dir->i_mtime = dir->i_ctime = current_fs_time(dir->i_sb);
}

int autofs_entry_unlink(inode* dir, dentry* d)
{
	// Unlike mkdir, symlink and rmdir, this is also open to an administrator outside the daemon.
	if (!autofs_oz_mode(autofs_sbi_of(dir->i_sb)) && !capable(CAP_SYS_ADMIN))
		return -EACCES;
	entry_unpin(dir, d);
	return 0;
}

int autofs_dir_remove(inode* dir, dentry* d)
{
	if (!autofs_oz_mode(autofs_sbi_of(dir->i_sb)))
		return -EACCES;
	if (!autofs_dir_is_empty(d))
		return -ENOTEMPTY;
	entry_unpin(dir, d);
	if (dir->i_nlink)
		dir->i_nlink--;
	return 0;
}

// A direct or offset trigger, or a directory made ahead of its mount:
// outside the daemon, a walk that goes on through it (or opens, creates or
// lists it) waits for the mount, then goes on on what is mounted there.  The daemon steps onto a mount an expire
// hides, so that it can unmount it.
void* autofs_trigger_follow(dentry* d, path_walk_state* nd)
{
	autofs_sbi* sbi = autofs_sbi_of(d->d_sb);
	autofs_entry_info* ino = autofs_entry_of(d);
	if (autofs_oz_mode(sbi)) {
		if (ino && (ino->flags & AUTOFS_INF_EXPIRING))
			(void)walk_follow_mounts(nd);
		return nullptr;
	}
	(void)autofs_expire_wait(d);
	// Read only after the expire has been waited out, so that a request begun meanwhile is seen.
	bool pending = entry_pending(ino);
	if ((walk_lookup_flags(nd) & AUTOFS_TRIGGER_FLAGS) || pending) {
		if (pending || (!d_mountpoint(d) && autofs_dir_is_empty(d))) {
			// A positive entry is asked for only while marked pending.
			set_pending(d, true);
			if (int status = autofs_dentry_fill(d, 0))
				return ERR_PTR<void>(status);
		}
	}
	// Crosses onto what is mounted now, whether it was there before or the daemon just put it
	// there. With nothing mounted the walk stays on d.
	if (d_mountpoint(d) && !walk_follow_mounts(nd))
		return ERR_PTR<void>(-ENOENT);
	return nullptr;
}

void* autofs_symlink_follow(dentry* d, path_walk_state* nd)
{
	autofs_entry_info* ino = autofs_entry_of(d);
	int err = vfs_follow_link(nd, ino && ino->target ? ino->target : ERR_PTR<const char>(-ENOENT));
	return err ? ERR_PTR<void>(err) : nullptr;
}

int autofs_dir_open(inode* ino, file* f)
{
	dentry* d = f->f_path.dentry;
	autofs_sbi* sbi = autofs_sbi_of(d->d_sb);
	// Outside the daemon, an empty directory with nothing mounted on it fails to open rather than
	// listing as empty.
	if (!autofs_oz_mode(sbi) && !d_mountpoint(d) && autofs_dir_is_empty(d))
		return -ENOENT;
	return dcache_dir_open(ino, f);
}

int ask_umount(vfsmount* mnt, user_ptr<unsigned> user_answer)
{
	unsigned status = autofs_may_umount(mnt) ? 1 : 0;
	return put_user(status, user_answer) ? -EFAULT : 0;
}

int set_timeout(autofs_sbi* sbi, user_ptr<unsigned long> p)
{
	unsigned long seconds;
	// The same address carries the new timeout in and the old one out, so the read comes first. If
	// the write fails, the timeout stays as it was. 300 seconds become 300000 jiffies; 4294968 or
	// more become 0, which can_expire takes as never unless the expire is immediate.
	if (get_user(seconds, p))
		return -EFAULT;
	if (put_user(autofs_timeout_seconds(sbi), p))
		return -EFAULT;
	sbi->exp_timeout = autofs_timeout_from_seconds(seconds);
	return 0;
}

} // namespace

int autofs_root_ioctl(inode* ino, file* f, unsigned cmd, unsigned long arg)
{
	// The type is in bits 8 to 15 and the command number in the low byte. A number below 0x60
	// gives -ENOTTY here, while an unknown one from 0x60 up reaches the default case and gives
	// -ENOSYS.
	if (((cmd >> 8) & 0xff) != AUTOFS_IOC_TYPE || (cmd & 0xff) < 0x60)
		return -ENOTTY;
	autofs_sbi* sbi = autofs_sbi_of(ino->i_sb);
	if (!autofs_oz_mode(sbi) && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	auto p = user_ptr<void>::from_addr(arg);
	switch (cmd) {
	case AUTOFS_IOC_READY:
		// Here and for the failure answer, arg is itself the number of the request, not an
		// address. The status given is what the waiting lookup gets back.
		return autofs_request_release(sbi, static_cast<u32>(arg), 0);
	case AUTOFS_IOC_FAIL:
		return autofs_request_release(sbi, static_cast<u32>(arg), -ENOENT);
	case AUTOFS_IOC_CATATONIC:
		autofs_catatonic_enter(sbi);
		return 0;
	case AUTOFS_IOC_PROTOVER:
		return put_user(sbi->version, p.cast<int>()) ? -EFAULT : 0;
	case AUTOFS_IOC_PROTOSUBVER:
		return put_user(sbi->sub_version, p.cast<int>()) ? -EFAULT : 0;
	case AUTOFS_IOC_SETTIMEOUT:
		return set_timeout(sbi, p.cast<unsigned long>());
	case AUTOFS_IOC_ASKUMOUNT:
		return ask_umount(f->f_path.mnt, p.cast<unsigned>());
	// Reports one picked entry and ends its expiring state at once; the multi form below keeps
	// that state until the daemon has answered.
	case AUTOFS_IOC_EXPIRE:
		return autofs_expire_run(ino->i_sb, f->f_path.mnt, sbi, p.cast<autofs_packet_expire>());
	case AUTOFS_IOC_EXPIRE_MULTI:
		return autofs_expire_multi(ino->i_sb, f->f_path.mnt, sbi, p.cast<const int>());
	default:
		return -ENOSYS;
	}
}

const inode_operations autofs_indirect_root_inode_operations = {
	.lookup = autofs_name_lookup,
	.unlink = autofs_entry_unlink,
	.symlink = autofs_link_make,
	.mkdir = autofs_dir_make,
	.rmdir = autofs_dir_remove,
};

// The root is itself the trigger, hence follow_link, which the indirect root lacks. Symlinks
// cannot be made directly in it.
const inode_operations autofs_direct_root_inode_operations = {
	.lookup = autofs_name_lookup,
	.unlink = autofs_entry_unlink,
	.mkdir = autofs_dir_make,
	.rmdir = autofs_dir_remove,
	.follow_link = autofs_trigger_follow,
};

const inode_operations autofs_dir_inode_operations = {
	.lookup = autofs_name_lookup,
	.unlink = autofs_entry_unlink,
	.symlink = autofs_link_make,
	.mkdir = autofs_dir_make,
	.rmdir = autofs_dir_remove,
	.follow_link = autofs_trigger_follow,
};

const inode_operations autofs_symlink_inode_operations = {
	.readlink = generic_readlink,
	.follow_link = autofs_symlink_follow,
};

const file_ops autofs_root_operations = {
	.llseek = dcache_dir_lseek,
	.read = generic_read_dir,
	.readdir = dcache_readdir,
	.ioctl = autofs_root_ioctl,
	.open = dcache_dir_open,
	.release = dcache_dir_close,
};

const file_ops autofs_dir_operations = {
	.llseek = dcache_dir_lseek,
	.read = generic_read_dir,
	.readdir = dcache_readdir,
	.open = autofs_dir_open,
	.release = dcache_dir_close,
};

// autofs_dentry_is_ours knows a dentry by this table or the next one, so a further table would
// have to be added there.
const dentry_ops autofs_root_dentry_operations = {
	.d_release = autofs_dentry_release,
};

const dentry_ops autofs_dentry_operations = {
	.d_revalidate = autofs_dentry_revalidate,
	.d_release = autofs_dentry_release,
};
