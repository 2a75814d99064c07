// Directory notification: fcntl F_NOTIFY requests on directory inodes, a
// signal to the requester when a name in the directory changes.
#pragma once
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

// F_NOTIFY: 0 or negative errno.
[[nodiscard]] int dnotify_fcntl_set(int fd, file* f, unsigned long arg);
void __inode_dir_notify(inode* ino, u32 event);
inline void inode_dir_notify(inode* ino, u32 event)
{
	if (ino->i_dnotify_mask & event)
		__inode_dir_notify(ino, event);
}
void dnotify_parent(dentry* d, u32 event);
// A descriptor of owner on f closes: its request goes.
void dnotify_file_flush(file* f, files_table* owner);
