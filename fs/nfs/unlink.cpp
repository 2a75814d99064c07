// Silly rename: a file removed while it is still open elsewhere is renamed
// on the server to a hidden ".nfs" name (the file id in 16 hexadecimal
// digits and a counter in 8), and that name is removed when the dentry's
// last user lets it go.
#include "internal.h"
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/printk.h>
#include <zuvex/string.h>

namespace {

// Only used under the directory's mutex.
u32 silly_counter;

} // namespace

int nfs_silly_rename(inode* dir, dentry* d)
{
	inode* ino = d->d_inode;
	nfs_trace(NFSDBG_VFS, "NFS: silly-rename(%s/%s, ct=%d)\n", d->d_parent->d_name.name, d->d_name.name,
		unguarded_read(d->d_count));
	nfs_inc_stats(dir, NFSIOS_SILLYRENAME);
	if (d->d_flags & D_FS_RENAMED)
		return -EBUSY;
	char silly[32];
	dentry* sdentry;
	for (;;) {
		++silly_counter;
		snprintf(silly, sizeof(silly), ".nfs%016llx%08x", static_cast<unsigned long long>(NFS_I(ino)->fileid),
			silly_counter);
		nfs_trace(NFSDBG_VFS, "NFS: trying to rename %s to %s\n", d->d_name.name, silly);
		sdentry = lookup_one_len(silly, d->d_parent, static_cast<int>(strlen(silly)));
		if (IS_ERR(sdentry))
			return -EBUSY;
		if (!sdentry->d_inode)
			break;
		dput(sdentry);
	}
	int error = NFS_PROTO(dir)->rename(dir, &d->d_name, dir, &sdentry->d_name);
	nfs_mark_for_revalidate(ino);
	if (error == 0) {
		d->d_time = NFS_I(dir)->dir_change_count;
		d_move(d, sdentry);
		d->d_flags |= D_FS_RENAMED;
	}
	dput(sdentry);
	return error;
}

void nfs_silly_unlink_complete(dentry* d, inode* ino)
{
	d->d_flags &= ~D_FS_RENAMED;
	if (nfs_inode_stale(ino))
		return;
	dentry* parent = d->d_parent;
	if (!parent || parent == d)
		return;
	inode* dir = parent->d_inode;
	int error = NFS_PROTO(dir)->remove(dir, &d->d_name);
	if (error && error != -ENOENT)
		printk(KERN_WARNING "NFS: could not remove %s/%s: error %d\n", parent->d_name.name, d->d_name.name, error);
	if (ino->i_nlink)
		ino->i_nlink--;
}
