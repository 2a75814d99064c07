// Must be refused by the lock analysis: the inode reference dropped with
// preemption on, as before its fix (two sharers could both see the count
// they had not yet lowered).
#include <zuvex/fs.h>

bool iput_last_with_preemption_on(inode* ino)
{
	return --ino->i_refcount == 0;
}
