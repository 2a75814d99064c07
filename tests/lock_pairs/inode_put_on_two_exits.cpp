// Must be refused by check-lock-pairs --puts: an inode's count put by hand
// on each exit (a missed iput keeps the inode, and its blocks when it is
// unlinked, for the life of the mount); inode_ref puts it on every exit.
#include <zuvex/errno.h>
#include <zuvex/fs.h>

int inode_is_regular(inode* ino)
{
	inode* held = igrab(ino);
	if (!held)
		return -ESTALE;
	if (!held->i_nlink) {
		iput(held);
		return -ENOENT;
	}
	int regular = S_ISREG(held->i_mode);
	iput(held);
	return regular;
}
