// Bad inodes: an inode its filesystem could not read stays a valid
// object for its holders, but every operation on it fails with -EIO.
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/poll.h>
#include <zuvex/preempt.h>

namespace {

int bad_create(inode*, dentry*, int, path_walk_state*) { return -EIO; }
dentry* bad_lookup(inode*, dentry*, path_walk_state*) { return ERR_PTR<dentry>(-EIO); }
int bad_link(dentry*, inode*, dentry*) { return -EIO; }
int bad_unlink(inode*, dentry*) { return -EIO; }
int bad_symlink(inode*, dentry*, const char*) { return -EIO; }
int bad_mkdir(inode*, dentry*, int) { return -EIO; }
int bad_mknod(inode*, dentry*, int, u32) { return -EIO; }
int bad_rename(inode*, dentry*, inode*, dentry*) { return -EIO; }
int bad_readlink(dentry*, user_ptr<char> , int) { return -EIO; }
int bad_permission(inode*, int) { return -EIO; }
int bad_setattr(dentry*, inode_attr_change*) { return -EIO; }
int bad_getattr(vfsmount*, dentry*, kstat*) { return -EIO; }

loff_t bad_llseek(file*, loff_t, int) { return -EIO; }
ssize_t bad_read(file*, user_ptr<char>, size_t, loff_t*) { return -EIO; }
ssize_t bad_write(file*, user_ptr<const char>, size_t, loff_t*) { return -EIO; }
int bad_readdir(file*, void*, filldir_t) { return -EIO; }
int bad_open(inode*, file*) { return -EIO; }
int bad_flush(file*) { return -EIO; }
int bad_release(inode*, file*) { return -EIO; }
int bad_fsync(file*, dentry*, int) { return -EIO; }
// Without a method poll and select take a file as always ready for
// reading and writing; this one reports only the error its I/O meets.
[[gnu::regparm(2)]] unsigned bad_poll(file*, poll_hook*) { return POLLERR; }

} // namespace

const inode_operations bad_inode_ops = {
	.create = bad_create,
	.lookup = bad_lookup,
	.link = bad_link,
	.unlink = bad_unlink,
	.symlink = bad_symlink,
	.mkdir = bad_mkdir,
	.rmdir = bad_unlink,
	.mknod = bad_mknod,
	.rename = bad_rename,
	.readlink = bad_readlink,
	.permission = bad_permission,
	.setattr = bad_setattr,
	.getattr = bad_getattr,
};

// The untyped slots (ioctl ...) get their failing forms with their
// callers.
const file_ops bad_file_ops = {
	.llseek = bad_llseek,
	.read = bad_read,
	.write = bad_write,
	.readdir = bad_readdir,
	.poll = bad_poll,
	.open = bad_open,
	.flush = bad_flush,
	.release = bad_release,
	.fsync = bad_fsync,
};

void make_bad_inode(inode* ino)
{
	remove_inode_hash(ino);
	ino->i_mode = S_IFREG;
	ino->i_atime = ino->i_mtime = ino->i_ctime = current_fs_time(ino->i_sb);
	ino->i_ops = &bad_inode_ops;
	ino->i_fops = &bad_file_ops;
}

int is_bad_inode(inode* ino) { return ino->i_ops == &bad_inode_ops; }

// Stacked filesystems show a lower inode's attributes on their own.
void fsstack_copy_attr_all(inode* dest, const inode* src, unsigned (*nlink_of)(inode*))
{
	dest->i_mode = src->i_mode;
	dest->i_uid = src->i_uid;
	dest->i_gid = src->i_gid;
	dest->i_rdev = src->i_rdev;
	dest->i_atime = src->i_atime;
	dest->i_mtime = src->i_mtime;
	dest->i_ctime = src->i_ctime;
	dest->i_blkbits = src->i_blkbits;
	dest->i_flags = src->i_flags;
	// The callback sees the fields copied so far.
	dest->i_nlink = nlink_of ? nlink_of(dest) : src->i_nlink;
}

void fsstack_copy_inode_size(inode* dest, const inode* src)
{
	// Both halves of the 64-bit size in one step against a preempting
	// writer.
	preempt_guard g;
	dest->i_size = src->i_size;
	dest->i_blocks = src->i_blocks;
}
