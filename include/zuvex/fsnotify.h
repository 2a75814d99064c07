// The VFS's change reports: each one turns into the inotify events of the
// inode and of its parent directory's watchers, and into the directory
// notification signals.  While no watch or request exists anywhere, each
// report costs one counter test; after that, unwatched inodes cost a list,
// flag or mask test.
#pragma once
#include <zuvex/dnotify.h>
#include <zuvex/inotify.h>

// Inotify watches and directory notification requests together, counted
// beside each kind's own count (fs/inotify.cpp, fs/dnotify.cpp): the one
// test each report makes first.
extern atomic_t fsnotify_watchers;
inline bool fsnotify_anyone_watching() { return atomic_read(&fsnotify_watchers) != 0; }

inline u32 fsnotify_dir_bit(const inode* ino) { return S_ISDIR(ino->i_mode) ? IN_ISDIR : 0; }

// An event of the dentry's own inode, for its watchers and its parent's.
inline void fsnotify_both(dentry* d, u32 in_mask, u32 dn_mask)
{
	if (!fsnotify_anyone_watching())
		return;
	inode* ino = d->d_inode;
	in_mask |= fsnotify_dir_bit(ino);
	if (dn_mask)
		dnotify_parent(d, dn_mask);
	inotify_dentry_parent_queue_event(d, in_mask, 0, d->d_name.name);
	inotify_inode_queue_event(ino, in_mask, 0, nullptr, nullptr);
}

// A rename of old_name in old_dir to new_name in new_dir; target is the
// inode it replaced, source the moved inode.
inline void fsnotify_move(inode* old_dir, inode* new_dir, const char* old_name, const char* new_name, bool isdir,
	inode* target, inode* source)
{
	if (!fsnotify_anyone_watching())
		return;
	u32 cookie = inotify_get_cookie();
	u32 dir = isdir ? IN_ISDIR : 0;
	if (old_dir == new_dir) {
		inode_dir_notify(old_dir, DN_RENAME);
	} else {
		inode_dir_notify(old_dir, DN_DELETE);
		inode_dir_notify(new_dir, DN_CREATE);
	}
	inotify_inode_queue_event(old_dir, IN_MOVED_FROM | dir, cookie, old_name, source);
	inotify_inode_queue_event(new_dir, IN_MOVED_TO | dir, cookie, new_name, source);
	if (target) {
		inotify_inode_queue_event(target, IN_DELETE_SELF, 0, nullptr, nullptr);
		inotify_inode_is_dead(target);
	}
	if (source)
		inotify_inode_queue_event(source, IN_MOVE_SELF, 0, nullptr, nullptr);
}

// A name goes (before its dentry turns negative).
inline void fsnotify_nameremove(dentry* d, bool isdir)
{
	if (!fsnotify_anyone_watching())
		return;
	dnotify_parent(d, DN_DELETE);
	inotify_dentry_parent_queue_event(d, IN_DELETE | (isdir ? IN_ISDIR : 0), 0, d->d_name.name);
}

// An inode without links loses its last dentry.
inline void fsnotify_inoderemove(inode* ino)
{
	if (!inotify_anyone_watching())
		return;
	inotify_inode_queue_event(ino, IN_DELETE_SELF, 0, nullptr, nullptr);
	inotify_inode_is_dead(ino);
}

inline void fsnotify_link_count(inode* ino) { inotify_inode_queue_event(ino, IN_ATTRIB, 0, nullptr, nullptr); }

inline void fsnotify_create(inode* dir, dentry* d)
{
	if (!fsnotify_anyone_watching())
		return;
	inode_dir_notify(dir, DN_CREATE);
	inotify_inode_queue_event(dir, IN_CREATE | fsnotify_dir_bit(d->d_inode), 0, d->d_name.name, d->d_inode);
}

inline void fsnotify_link(inode* dir, inode* ino, dentry* new_dentry)
{
	if (!fsnotify_anyone_watching())
		return;
	inode_dir_notify(dir, DN_CREATE);
	inotify_inode_queue_event(dir, IN_CREATE, 0, new_dentry->d_name.name, ino);
	fsnotify_link_count(ino);
}

inline void fsnotify_access(dentry* d) { fsnotify_both(d, IN_ACCESS, DN_ACCESS); }
inline void fsnotify_modify(dentry* d) { fsnotify_both(d, IN_MODIFY, DN_MODIFY); }
inline void fsnotify_open(dentry* d) { fsnotify_both(d, IN_OPEN, 0); }
inline void fsnotify_close(file* f)
{
	if (fsnotify_anyone_watching() && f->f_path.dentry && f->f_path.dentry->d_inode)
		fsnotify_both(f->f_path.dentry, (f->f_mode & FMODE_WRITE) ? IN_CLOSE_WRITE : IN_CLOSE_NOWRITE, 0);
}
inline void fsnotify_xattr(dentry* d) { fsnotify_both(d, IN_ATTRIB, 0); }

// An attribute change of notify_change.
inline void fsnotify_change(dentry* d, unsigned valid)
{
	if (!fsnotify_anyone_watching())
		return;
	u32 in = 0, dn = 0;
	if (valid & (CHG_UID | CHG_GID | CHG_MODE)) {
		in |= IN_ATTRIB;
		dn |= DN_ATTRIB;
	}
	if (valid & CHG_SIZE) {
		in |= IN_MODIFY;
		dn |= DN_MODIFY;
	}
	if ((valid & CHG_ATIME) && (valid & CHG_MTIME)) {
		in |= IN_ATTRIB;
		dn |= DN_ATTRIB;
	} else if (valid & CHG_ATIME) {
		in |= IN_ACCESS;
		dn |= DN_ACCESS;
	} else if (valid & CHG_MTIME) {
		in |= IN_MODIFY;
		dn |= DN_MODIFY;
	}
	if (in)
		fsnotify_both(d, in, dn);
}
