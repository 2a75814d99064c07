// Inodes of the proc filesystem: each carries its registry entry (and,
// for process files, the task's pid), made from the entry on lookup.
#include <zuvex/fs.h>
#include <zuvex/kernel.h>
#include <zuvex/pid.h>
#include <zuvex/proc_fs.h>
#include <zuvex/slab.h>
#include <zuvex/sysctl.h>
#include <zuvex/timekeeping.h>
#include "internal.h"

namespace {

kmem_cache* proc_inode_cachep;

inode* proc_sb_alloc_inode(superblock*)
{
	auto* ei = kmem_cache_alloc_obj<proc_inode_info>(proc_inode_cachep, GFP_KERNEL);
	if (!ei)
		return nullptr;
	ei->task_pid = nullptr;
	ei->fd = 0;
	ei->op = nullptr;
	ei->pde = nullptr;
	ei->sysctl_header = nullptr;
	ei->sysctl_entry = nullptr;
	return &ei->vfs_inode;
}

void proc_sb_destroy_inode(inode* ino) { kmem_cache_free(proc_inode_cachep, PROC_I(ino)); }

void proc_sb_delete_inode(inode* ino)
{
	truncate_inode_data(ino, 0);
	proc_inode_info* ei = PROC_I(ino);
	if (ei->task_pid) {
		put_pid(ei->task_pid);
		ei->task_pid = nullptr;
	}
	if (ei->pde) {
		de_put(ei->pde);
		ei->pde = nullptr;
	}
	if (ei->sysctl_header) {     // a /proc/sys inode's registration reference
		sysctl_header_unref(static_cast<sysctl_table_header*>(ei->sysctl_header));
		ei->sysctl_header = nullptr;
	}
	clear_inode(ino);
}


} // namespace

const super_ops proc_super_ops = {
	.inode_alloc = proc_sb_alloc_inode,
	.destroy_inode = proc_sb_destroy_inode,
	.drop_inode = generic_delete_inode,
	.delete_inode = proc_sb_delete_inode,
	.statfs = simple_statfs,
};

void proc_inode_cache_init()
{
	proc_inode_cachep = kmem_cache_create("proc_inode_cache", sizeof(proc_inode_info), 0,
		SLAB_RECLAIM_COUNTED | SLAB_PANIC_IF_FAILED, nullptr);
}

inode* proc_entry_inode_get(superblock* sb, u32 number, proc_dir_entry* de)
{
	inode* ino = iget_locked(sb, number);
	if (!ino)
		return nullptr;
	// Only this caller clears the new bit of the inode it was given, so
	// it reads it without the lock.
	if (!(unguarded_read(ino->i_state) & ISTATE_NEW)) {
		de_put(de);     // the inode holds a count of its own
		return ino;
	}
	ino->i_atime = ino->i_mtime = ino->i_ctime = current_fs_time(sb);
	proc_inode_info* ei = PROC_I(ino);
	ei->fd = 0;
	ei->pde = de;
	if (de->mode) {
		ino->i_mode = de->mode;
		ino->i_uid = de->uid;
		ino->i_gid = de->gid;
	}
	if (de->size)
		ino->i_size = de->size;
	if (de->nlink)
		ino->i_nlink = de->nlink;
	if (de->proc_iops)
		ino->i_ops = de->proc_iops;
	if (de->proc_fops)
		ino->i_fops = S_ISREG(ino->i_mode) ? &proc_guarded_file_ops : de->proc_fops;
	unlock_new_inode(ino);
	return ino;
}
