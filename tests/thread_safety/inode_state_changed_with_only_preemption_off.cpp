// Must be refused by the lock analysis: an inode's state changed with only
// preemption off, as the inode cache did before it had its own lock (a
// walker holding inode_lock must be able to rely on the bits it reads).
#include <zuvex/fs.h>
#include <zuvex/preempt.h>

void mark_freeing_with_preemption_off(inode* ino)
{
	preempt_guard g;
	ino->i_state |= ISTATE_FREEING;
}
