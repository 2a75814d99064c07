// Directory notification: fcntl F_NOTIFY requests on directory inodes, a
// signal to the requester when a name in the directory changes.
#pragma once
#include <zuvex/atomic.h>
#include <zuvex/fs.h>

constexpr u32 DN_ACCESS = 0x1, DN_MODIFY = 0x2, DN_CREATE = 0x4, DN_DELETE = 0x8, DN_RENAME = 0x10,
	DN_ATTRIB = 0x20, DN_MULTISHOT = 0x80000000;

// One request: the inode keeps them newest first.
struct dnotify_entry {
	dnotify_entry* dn_next;
	u32 dn_mask;
	int dn_fd;
	file* dn_filp;
	files_table* dn_owner;
};

// fs.dir-notify-enable: 0 refuses new requests.
extern int dir_notify_enable;

// Requests that exist on any inode: while none does, the VFS's hooks skip
// the directory notifications without looking at a parent.  Read without a
// lock: an event racing the first request is one that came before it.
extern atomic_t dnotify_entries;
inline bool dnotify_anyone_watching() { return atomic_read(&dnotify_entries) != 0; }

// F_NOTIFY: 0 or negative errno.
[[nodiscard]] int dnotify_fcntl_set(int fd, file* f, unsigned long arg);
void __inode_dir_notify(inode* ino, u32 event);
inline void inode_dir_notify(inode* ino, u32 event)
{
	if (ino->i_dnotify_mask & event)
		__inode_dir_notify(ino, event);
}
void __dnotify_parent(dentry* d, u32 event);
inline void dnotify_parent(dentry* d, u32 event)
{
	if (dnotify_anyone_watching())
		__dnotify_parent(d, event);
}
// A descriptor of owner on f closes: its request goes.
void __dnotify_file_flush(file* f, files_table* owner);
inline void dnotify_file_flush(file* f, files_table* owner)
{
	if (dnotify_anyone_watching())
		__dnotify_file_flush(f, owner);
}
