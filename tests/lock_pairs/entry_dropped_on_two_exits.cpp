// Must be refused by check-lock-pairs --puts: a looked-up entry dropped
// by hand on each exit (an exit added without its dput pins the entry and
// its directory for good); dentry_ref drops it on every exit.
#include <zuvex/errno.h>
#include <zuvex/fs.h>

int child_is_directory(dentry* parent, const char* name, int len)
{
	dentry* d = lookup_one_len(name, parent, len);
	if (IS_ERR(d))
		return static_cast<int>(PTR_ERR(d));
	if (!d->d_inode) {
		dput(d);
		return -ENOENT;
	}
	int dir = S_ISDIR(d->d_inode->i_mode);
	dput(d);
	return dir;
}
