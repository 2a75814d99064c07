// NFS symbolic links: the text is read with READLINK into page 0 of the
// link's page cache and handed to the path walk from there; a changed link
// drops the cached page first.
#include "internal.h"
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/pagemap.h>

namespace {

int nfs_symlink_readpage(file*, page* p)
{
	inode* ino = p->mapping_ptr->host;
	int error = NFS_PROTO(ino)->readlink(ino, p, 0, PAGE_SIZE);
	if (error < 0) {
		// The call's own error reaches the walk: -ENAMETOOLONG for a
		// target longer than the page, not a bare -EIO.
		page_set(p, PAGE_ERROR);
		unlock_page(p);
		return error;
	}
	page_set(p, PAGE_UPTODATE);
	unlock_page(p);
	return 0;
}

void* nfs_symlink_follow(dentry* d, path_walk_state* nd)
{
	inode* ino = d->d_inode;
	if (int err = nfs_data_revalidate_nolock(ino, ino->i_mapping))
		return ERR_PTR<void>(err);
	return page_follow_link_light(d, nd);
}

} // namespace

const mapping_ops nfs_symlink_mapping_ops = {
	.readpage = nfs_symlink_readpage,
};

const inode_operations nfs_symlink_inode_operations = {
	.readlink = page_readlink,
	.follow_link = nfs_symlink_follow,
	.put_link = page_put_link,
	.setattr = nfs_inode_setattr,
	.getattr = nfs_inode_getattr,
};
