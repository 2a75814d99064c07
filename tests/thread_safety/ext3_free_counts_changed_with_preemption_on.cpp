// Must be refused by the lock analysis: the mount's free block, free inode
// and directory counts changed with preemption on (an allocation and a
// free on the same mount preempt each other, and a 64-bit change is a
// load, two adds and two stores here: one of the two was lost, and the
// free counts statfs and the reserved-block check go by drifted from the
// group descriptors).
#include "../../fs/ext3/ext3.h"

void ext3_count_new_dir_unlocked(ext3_mount_info* sbi)
{
	sbi->s_freeinodes_counter--;
	sbi->s_dirs_counter++;
}

void ext3_count_freed_blocks_unlocked(ext3_mount_info* sbi, u64 n)
{
	sbi->s_freeblocks_counter += n;
}
