// What the proc filesystem files share among themselves.
#pragma once
#include <zuvex/proc_fs.h>

// A successful open of a registry file whose operations have a release:
// removal of the entry releases the file itself, once.
struct proc_entry_opener {
	inode* ino;
	file* f;
	int (*release)(inode*, file*);
	list_head link;
};

extern spinlock_t proc_tree_lock;
extern const dentry_ops proc_dentry_ops;
extern const file_ops proc_guarded_file_ops, proc_legacy_file_ops, proc_dir_file_ops;
extern const inode_operations proc_dir_inode_ops, proc_link_inode_ops, proc_file_inode_ops;
extern const file_ops proc_root_file_ops;
extern const inode_operations proc_root_inode_ops;
extern const super_ops proc_super_ops;
void proc_inode_cache_init();

// Checks and applies an attribute change to a file whose contents the
// system makes: a size change is dropped, as the file's size is never what
// a truncate says.  Many such files are writable by every user (a task's
// attr files are 0666), and a planted size misled everyone who reads the
// file by its size.
[[nodiscard]] int proc_setattr_generated(inode* ino, inode_attr_change* attr);

// The vmalloc figures of /proc/meminfo, in bytes: the sum of the area
// sizes inside the range and the largest gap between them or at its end.
struct proc_vmalloc_totals {
	unsigned long used, largest_chunk;
};
void proc_vmalloc_info(proc_vmalloc_totals* vmi);
