// Whether a filesystem type stands in /proc/filesystems' text, for the
// suites that take a type down and bring it back.
#pragma once
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/mm.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

inline bool ktest_fs_type_listed(const char* name)
{
	char* page = static_cast<char*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
	if (!page)
		return false;
	int n = filesystem_list_text(page);
	page[n > 0 && n < static_cast<int>(PAGE_SIZE) ? n : 0] = '\0';
	// Each line ends in a tab and the name: "nodev\tproc\n", "\text3\n".
	size_t len = strlen(name);
	bool found = false;
	for (const char* p = strchr(page, '\t'); p && !found; p = strchr(p + 1, '\t'))
		found = strncmp(p + 1, name, len) == 0 && p[1 + len] == '\n';
	kfree(page);
	return found;
}

// The fill of a test filesystem that is a root directory only: sb takes
// ops and a root inode (numbered ino, 0 for new_inode's own) with the
// simple directory operations; 0 or -ENOMEM (nothing left set up).
inline int ktest_fill_simple_root(superblock* sb, const super_ops* ops, unsigned long ino = 0)
{
	sb->s_ops = ops;
	inode* root = new_inode(sb);
	if (!root)
		return -ENOMEM;
	if (ino)
		root->i_ino = ino;
	root->i_mode = S_IFDIR | 0755;
	root->i_ops = &simple_dir_inode_operations;
	root->i_fops = &simple_dir_operations;
	sb->s_root = d_alloc_root(root);
	if (!sb->s_root) {
		iput(root);
		return -ENOMEM;
	}
	return 0;
}
