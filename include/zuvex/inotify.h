// Inotify: watches on inodes that receive the changes of the inode, or of
// the names inside a watched directory, as events for their owner (the
// inotify descriptors).  The VFS reports changes through zuvex/fsnotify.h.
#pragma once
#include <zuvex/atomic.h>
#include <zuvex/fs.h>
#include <zuvex/idr.h>
#include <zuvex/list.h>
#include <zuvex/mutex.h>
#include <zuvex/types.h>

struct dentry;
struct inode;

// Events.
constexpr u32 IN_ACCESS = 0x1, IN_MODIFY = 0x2, IN_ATTRIB = 0x4, IN_CLOSE_WRITE = 0x8, IN_CLOSE_NOWRITE = 0x10,
	IN_OPEN = 0x20, IN_MOVED_FROM = 0x40, IN_MOVED_TO = 0x80, IN_CREATE = 0x100, IN_DELETE = 0x200,
	IN_DELETE_SELF = 0x400, IN_MOVE_SELF = 0x800;
constexpr u32 IN_ALL_EVENTS = 0xfff;
// Reported by the system only; the directory modifier.
constexpr u32 IN_UNMOUNT = 0x2000, IN_Q_OVERFLOW = 0x4000, IN_IGNORED = 0x8000, IN_ISDIR = 0x40000000;
// Watch flags.
constexpr u32 IN_ONLYDIR = 0x01000000, IN_DONT_FOLLOW = 0x02000000, IN_MASK_ADD = 0x20000000,
	IN_ONESHOT = 0x80000000;
// What a stored watch mask keeps.
constexpr u32 IN_WATCH_MASK = IN_ONESHOT | IN_ALL_EVENTS;

struct inotify_watch;

struct inotify_ops {
	// Under the inode's inotify mutex and the handle's mutex.
	void (*handle_event)(inotify_watch* w, u32 wd, u32 mask, u32 cookie, const char* name, inode* n_inode);
	void (*destroy_watch)(inotify_watch* w);
};

struct inotify_handle {
	idr wd_map;                 // watch descriptor -> watch
	mutex mtx;
	list_head watches __guarded_by(mtx);
	atomic_t count;             // the owner's, and one per watch
	u32 last_wd;
	const inotify_ops* ops;
};

// Embedded in the owner's watch record.
struct inotify_watch {
	list_head h_list;           // on the handle's watches
	list_head i_list;           // on the inode's watches, newest first
	atomic_t count;
	inotify_handle* ih;
	inode* ino;                 // referenced while the watch exists
	s32 wd;
	u32 mask;
};

// The fs.inotify limits: instances and watches per user, events queued
// per instance (taken when the instance is made).
extern int inotify_max_user_instances, inotify_max_user_watches, inotify_max_queued_events;

// Owner side.
[[nodiscard]] inotify_handle* inotify_init(const inotify_ops* ops);
void inotify_init_watch(inotify_watch* w);
void get_inotify_watch(inotify_watch* w);
void put_inotify_watch(inotify_watch* w);
// The new watch's descriptor, or -EINVAL (no event bits), -ENOSPC.
[[nodiscard]] s32 inotify_add_watch(inotify_handle* ih, inotify_watch* w, inode* ino, u32 mask);
// The descriptor of the handle's watch on ino after its mask changed, or
// -ENOENT / -EINVAL.
[[nodiscard]] s32 inotify_find_update_watch(inotify_handle* ih, inode* ino, u32 mask);
[[nodiscard]] int inotify_rm_wd(inotify_handle* ih, u32 wd);
void inotify_destroy(inotify_handle* ih);

// Watches linked on any inode: while there is none, the VFS's hooks skip
// inotify without touching the inode or the dentry.  Read without a lock:
// an event racing the first watch is one that came before it.
extern atomic_t inotify_watches;
inline bool inotify_anyone_watching() { return atomic_read(&inotify_watches) != 0; }

// VFS side.
void __inotify_inode_queue_event(inode* ino, u32 mask, u32 cookie, const char* name, inode* n_inode);
// The event path's quick test, without the inode's watch mutex (a watch
// added meanwhile sees the events after it; the queueing walks under it).
inline bool inotify_inode_watched(const inode* ino) { return !list_empty(unguarded_read(&ino->i_inotify_watches)); }
inline void inotify_inode_queue_event(inode* ino, u32 mask, u32 cookie, const char* name, inode* n_inode)
{
	if (inotify_anyone_watching() && inotify_inode_watched(ino))
		__inotify_inode_queue_event(ino, mask, cookie, name, n_inode);
}
void __inotify_dentry_parent_queue_event(dentry* d, u32 mask, u32 cookie, const char* name);
inline void inotify_dentry_parent_queue_event(dentry* d, u32 mask, u32 cookie, const char* name)
{
	if (d->d_flags & D_PARENT_WATCHED)
		__inotify_dentry_parent_queue_event(d, mask, cookie, name);
}
u32 inotify_get_cookie();
void inotify_dentry_instantiated(dentry* d, inode* ino);
void inotify_dentry_moved(dentry* d);
void inotify_inode_is_dead(inode* ino);
// Every watch on an inode of the list (a superblock's, at unmount) gets
// IN_UNMOUNT and goes.
void inotify_unmount_inodes(list_head* inodes);
