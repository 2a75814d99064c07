// Symbolic links whose text lives in page 0 of the link's page cache, for
// filesystems that keep file data there anyway.
#include <zuvex/err.h>
#include <zuvex/fs.h>
#include <zuvex/highmem.h>
#include <zuvex/kernel.h>
#include <zuvex/pagemap.h>
#include <zuvex/pagevec.h>
#include <zuvex/uaccess.h>
#include "internal.h"

namespace {

int link_page_filler(void*, page* p)
{
	mapping* m = p->mapping_ptr;
	return m->a_ops->readpage(nullptr, p);
}

// The link text, mapped and terminated; *pp holds the page (and its
// mapping) until page_put_link-style release.
const char* page_getlink(dentry* d, page** pp)
{
	inode* ino = d->d_inode;
	mapping* m = ino->i_mapping;
	page* p = read_cache_page(m, 0, link_page_filler, nullptr);
	if (IS_ERR(p)) {
		*pp = nullptr;
		return ERR_PTR<const char>(PTR_ERR(p));
	}
	*pp = p;
	char* kaddr = static_cast<char*>(kmap(p));
	loff_t end = ino->i_size < PAGE_CACHE_SIZE - 1 ? ino->i_size : PAGE_CACHE_SIZE - 1;
	kaddr[end] = '\0';
	return kaddr;
}

void release_link_page(page* p)
{
	kunmap(p);
	put_page(p);
}

} // namespace

int vfs_readlink(dentry*, user_ptr<char> buf, int size, const char* link)
{
	if (IS_ERR(link))
		return PTR_ERR(link);
	int len = static_cast<int>(strlen(link));
	if (len > size)
		len = size;
	if (copy_to_user(buf, link, static_cast<unsigned long>(len)))
		return -EFAULT;
	return len;
}

int __page_symlink(inode* ino, const char* text, int len, int nofs)
{
	// The text and its place in page 0 (len counts the terminating zero).
	if (len < 1 || len > static_cast<int>(PAGE_CACHE_SIZE))
		return -ENAMETOOLONG;
	mapping* m = ino->i_mapping;
	unsigned flags = WRITE_BEGIN_UNINTERRUPTIBLE | (nofs ? WRITE_BEGIN_NOFS : 0);
	unsigned n = static_cast<unsigned>(len - 1);
	for (;;) {
		page* p;
		void* fsdata = nullptr;
		int err = pagecache_write_begin(nullptr, m, 0, n, flags, &p, &fsdata);
		if (err)
			return err;
		char* kaddr = static_cast<char*>(kmap_atomic(p, KM_USER0));
		memcpy(kaddr, text, n);
		kunmap_atomic(kaddr, KM_USER0);
		err = pagecache_write_end(nullptr, m, 0, n, n, p, fsdata);
		if (err < 0)
			return err;
		if (static_cast<unsigned>(err) == n)
			break;
	}
	mark_inode_dirty(ino);
	return 0;
}

int page_symlink(inode* ino, const char* text, int len)
{
	return __page_symlink(ino, text, len, !(mapping_gfp_mask(ino->i_mapping) & GFP_MAY_FS));
}

// The page stays mapped for the walk; it is the cookie put_link releases.
void* page_follow_link_light(dentry* d, path_walk_state* nd)
{
	page* p;
	// A page that could not be read leaves no page behind.
	if (int err = vfs_follow_link(nd, page_getlink(d, &p)))
		return ERR_PTR<void>(err);
	return p;
}

void page_put_link(dentry*, path_walk_state*, void* cookie)
{
	if (cookie)
		release_link_page(static_cast<page*>(cookie));
}

int page_readlink(dentry* d, user_ptr<char> buf, int size)
{
	page* p;
	const char* text = page_getlink(d, &p);
	int ret = vfs_readlink(d, buf, size, text);
	if (p)
		release_link_page(p);
	return ret;
}

// Reads the text a walk would follow; a link that binds the walk to its
// target has a readlink of its own.
int generic_readlink(dentry* d, user_ptr<char> buf, int size)
{
	const inode_operations* ops = d->d_inode->i_ops;
	path_walk_state nd = {};
	void* cookie = ops->follow_link(d, &nd);
	if (IS_ERR(cookie))
		return PTR_ERR(cookie);
	const char* text = nd.saved_links[0];
	int ret = text ? vfs_readlink(d, buf, size, text) : -EINVAL;
	if (ops->put_link)
		ops->put_link(d, &nd, cookie);
	return ret;
}

const inode_operations page_symlink_inode_operations = {
	.readlink = generic_readlink,
	.follow_link = page_follow_link_light,
	.put_link = page_put_link,
};
