// FAT regular files: truncation, attribute changes with the permission
// rules of the mount masks, and the attribute ioctls.
#include <zuvex/backing-dev.h>
#include <zuvex/bdev.h>
#include <zuvex/jiffies.h>
#include <zuvex/capability.h>
#include <zuvex/kernel.h>
#include <zuvex/mm.h>
#include <zuvex/uaccess.h>
#include <zuvex/user_account.h>
#include <zuvex/writeback.h>
#include <zuvex/splice.h>
#include "fat.h"

namespace {

// Cuts, grows, syncs and changes the attributes of FAT files. Size changes take two ways:
// fat_setattr hands growth to fat_cont_expand, while a cut arrives at fat_truncate, which turns
// the new size into a cluster count for fat_free. The set-attributes ioctl builds a mode from the
// attribute byte and also goes through fat_setattr, so both routes meet the same mount rules. The
// start cluster, the allocated size and the block count in the inode have to agree with the
// cluster chain, since the block mapping relies on them.
int fat_free(inode* ino, int skip)
{
	superblock* sb = ino->i_sb;
	int err, wait, free_start, i_start, i_logstart;
	if (MSDOS_I(ino)->i_start == 0)
		return 0;
	fat_cache_inval_inode(ino);
	wait = fat_has_sync_dirs(ino);
	i_start = free_start = MSDOS_I(ino)->i_start;
	i_logstart = MSDOS_I(ino)->i_logstart;
	// With nothing kept, the entry must stop naming the chain before its clusters are freed, or it
	// would point at clusters another file may take.
	if (skip == 0) {
		MSDOS_I(ino)->i_start = 0;
		MSDOS_I(ino)->i_logstart = 0;
	}
	MSDOS_I(ino)->i_attrs |= ATTR_ARCH;
	ino->i_ctime = ino->i_mtime = current_fs_time(sb);
	if (wait) {
		err = fat_sync_inode(ino);
		if (err) {
			// The entry was not written, so the chain still belongs to the file and nothing has
			// been freed yet.
			MSDOS_I(ino)->i_start = i_start;
			MSDOS_I(ino)->i_logstart = i_logstart;
			return err;
		}
	} else {
		mark_inode_dirty(ino);
	}
	if (skip) {
		fat_entry e;
		int fclus, dclus;
		// Cluster numbers within a file count from 0, so the last cluster kept is skip - 1:
		// keeping 3 clusters looks up number 2.
		int ret = fat_get_cluster(ino, skip - 1, &fclus, &dclus);
		if (ret < 0)
			return ret;
		if (ret == FAT_ENT_EOF)
			return 0;
		fatent_init(&e);
		ret = fat_ent_read(ino, &e, dclus);
		if (ret == FAT_ENT_EOF) {
			// The chain ends where the new size does: nothing to free
			// (the end marker is no cluster to start freeing at).
			fatent_brelse(&e);
			return 0;
		}
		if (ret == FAT_ENT_FREE) {
			fat_fs_panic(sb, "%s: invalid cluster chain (i_pos %lld)", "fat_free", MSDOS_I(ino)->i_pos);
			ret = -EIO;
		} else if (ret > 0) {
			// The kept part gets its end marker before the tail is freed. ret still holds the old
			// link, the first cluster of that tail, and becomes free_start below. If this write
			// fails, the tail stays allocated.
			err = fat_ent_write(ino, &e, FAT_ENT_EOF, wait);
			if (err)
				ret = err;
		}
		fatent_brelse(&e);
		if (ret < 0)
			return ret;
		free_start = ret;
	}
	// Counted in 512-byte units: with 4096-byte clusters (cluster_bits 12) and 3 kept, 3 << 3
	// gives 24. fat_write_run_begin derives the number of clusters a file has from this field, so
	// it must match the chain.
	ino->i_blocks = static_cast<u64>(skip) << (MSDOS_SB(sb)->cluster_bits - 9);
	return fat_free_clusters(ino, free_start);
}

int fat_file_release(inode* ino, file* filp)
{
	if ((filp->f_mode & FMODE_WRITE) && MSDOS_SB(ino->i_sb)->options.flush) {
		(void)fat_flush_inodes(ino->i_sb, ino, nullptr);
		// Removable media: give the writes just started up to 100 ms.
		backing_dev_info* bdi = ino->i_mapping->backing_dev;
		if (bdi && bdi_write_congested(bdi))
			(void)congestion_wait(1, HZ / 10);
	}
	return 0;
}

int fat_file_fsync(file* f, dentry* d, int)
{
	// All three steps run even when an earlier one fails, and the first error in this order is the
	// one returned.
	inode* ino = d->d_inode;
	int err = fat_sync_inode(ino);
	int m = fat_mirror_flush(ino->i_sb);
	int e = sync_blockdev(ino->i_sb->s_bdev);
	return err ? err : m ? m : e;
}

int fat_cont_expand(inode* ino, loff_t size)
{
	mapping* m = ino->i_mapping;
	// Both values are taken before the expansion changes i_size. Growing from 1000 to 5000 gives
	// start 1000 and count 4000, so a synchronous volume waits for bytes 1000 to 4999.
	loff_t start = ino->i_size, count = size - ino->i_size;
	int err = generic_cont_expand_simple(ino, size);
	if (err)
		return err;
	ino->i_ctime = ino->i_mtime = current_fs_time(ino->i_sb);
	mark_inode_dirty(ino);
	if (fat_has_sync_dirs(ino) || (ino->i_sb->s_flags & MF_SYNCHRONOUS)) {
		err = mapping_write_and_wait_range(m, start, start + count - 1);
		if (!err)
			err = write_inode_now(ino, 1);
	}
	return err;
}

// Whether a caller other than the owner may set the times explicitly.
bool fat_allow_set_time(fat_sb_info* s, inode* ino)
{
	// The option holds write bits in the group and other positions. A group member's bit is
	// shifted down to the last digit: 0020 becomes 0002 and passes, while a caller outside the
	// group needs 0002 itself. The owner gets false here and is left to inode_change_ok.
	u16 allow_utime = s->options.allow_utime;
	if (current_fsuid() != ino->i_uid) {
		if (in_group_p(ino->i_gid))
			allow_utime >>= 3;
		if (allow_utime & 0002)
			return true;
	}
	return false;
}

constexpr unsigned TIMES_SET_FLAGS = CHG_MTIME_SET | CHG_ATIME_SET | CHG_TIMES_SET;

// A mode the volume cannot hold is dropped: read and execute bits are
// fixed, write bits are all or (when representable) none.
int fat_sanitize_mode(fat_sb_info* s, inode* ino, unsigned* mode_ptr)
{
	unsigned mask, perm, new_mode = *mode_ptr;
	if (S_ISDIR(ino->i_mode))
		mask = s->options.fs_dmask;
	else
		mask = s->options.fs_fmask;
	// With a mask of 022 and a file of mode 0755, a request for 0755 passes, 0555 passes only if
	// the read-only state can be held, and 0644 is refused because its execute bits differ.
	perm = *mode_ptr & ~(S_IFMT | mask);
	if ((perm & 0555) != (ino->i_mode & 0555))
		return -EPERM;
	if (fat_mode_can_hold_ro(ino)) {
		if ((perm & 0222) && ((perm & 0222) != (0222 & ~mask)))
			return -EPERM;
	} else {
		if ((perm & 0222) != (0222 & ~mask))
			return -EPERM;
	}
	*mode_ptr &= S_IFMT | perm;
	(void)new_mode;
	return 0;
}

int fat_ioctl_get_attrs(inode* ino, user_ptr<u32> user_attr)
{
	u32 attr;
	{
		// The lock covers only the snapshot; the copy to user memory, which may fault, happens
		// after it is released.
		mutex_guard g(&ino->i_mutex);
		attr = fat_make_attrs(ino);
	}
	return put_user(attr, user_attr);
}

int fat_ioctl_set_attrs(file* filp, user_ptr<u32> user_attr)
{
	inode* ino = filp->f_path.dentry->d_inode;
	fat_sb_info* s = MSDOS_SB(ino->i_sb);
	int is_dir = S_ISDIR(ino->i_mode);
	u32 attr;
	if (get_user(attr, user_attr))
		return -EFAULT;
	int err = mnt_want_write(filp->f_path.mnt);
	if (err)
		return err;
	{
		mutex_guard g(&ino->i_mutex);
		u32 oldattr = fat_make_attrs(ino);
		attr &= 0xff;
		attr &= ~static_cast<u32>(ATTR_VOLUME | ATTR_DIR);
		if (is_dir)
			attr |= ATTR_DIR;
		// The volume bit is taken from the inode, never from the caller, just as the directory bit
		// follows the inode's type.
		attr |= oldattr & ATTR_VOLUME;
		// The root has no directory entry to store attributes in, so only the plain directory
		// value is accepted.
		if (ino->i_ino == MSDOS_ROOT_INO && attr != ATTR_DIR) {
			err = -EINVAL;
		} else if (s->options.sys_immutable && ((attr | oldattr) & ATTR_SYS) && !capable(CAP_LINUX_IMMUTABLE)) {
			err = -EPERM;
		} else {
			inode_attr_change ia = {};
			ia.valid = CHG_MODE | CHG_CTIME;
			ia.new_ctime = current_fs_time(ino->i_sb);
			if (is_dir)
				ia.new_mode = fat_make_mode(s, static_cast<u8>(attr), 0777);
			else
				ia.new_mode = fat_make_mode(s, static_cast<u8>(attr), 0666 | (ino->i_mode & 0111));
			dentry* d = filp->f_path.dentry;
			err = fat_setattr(d, &ia);
			if (!err) {
				if (s->options.sys_immutable) {
					if (attr & ATTR_SYS)
						ino->i_flags |= INODE_IMMUTABLE;
					else
						ino->i_flags &= ~INODE_IMMUTABLE;
				}
				// This has to follow fat_setattr, which saves attributes derived from the inode
				// itself; the requested byte then replaces them.
				fat_save_attrs(ino, static_cast<u8>(attr));
				mark_inode_dirty(ino);
			}
		}
	}
	mnt_drop_write(filp->f_path.mnt);
	return err;
}

ssize_t fat_file_aio_write(kiocb* iocb, const iovec* iov, unsigned long nr_segs, loff_t pos)
{
	return generic_file_aio_write_runs(iocb, iov, nr_segs, pos, &fat_write_runs);
}

} // namespace

int fat_generic_ioctl(inode* ino, file* filp, unsigned cmd, unsigned long arg)
{
	auto user_attr = user_ptr<u32>::from_addr(arg);
	switch (cmd) {
	case FAT_IOC_GET_ATTRS:
		return fat_ioctl_get_attrs(ino, user_attr);
	case FAT_IOC_SET_ATTRS:
		return fat_ioctl_set_attrs(filp, user_attr);
	default:
		return -ENOTTY;
	}
}

void fat_truncate(inode* ino)
{
	fat_sb_info* s = MSDOS_SB(ino->i_sb);
	const unsigned cluster_size = s->cluster_size;
	// A failed write leaves allocated space above the size: give it back.
	if (MSDOS_I(ino)->mmu_private > ino->i_size)
		MSDOS_I(ino)->mmu_private = ino->i_size;
	// Rounds up to whole clusters: with 4096-byte clusters, size 5000 keeps 2, and size 0 keeps
	// none, which releases the entire chain.
	int nr_clusters = static_cast<int>((ino->i_size + (cluster_size - 1)) >> s->cluster_bits);
	(void)fat_free(ino, nr_clusters);
	(void)fat_flush_inodes(ino->i_sb, ino, nullptr);
}

int fat_setattr(dentry* d, inode_attr_change* attr)
{
	fat_sb_info* s = MSDOS_SB(d->d_sb);
	inode* ino = d->d_inode;
	int error = 0;
	unsigned valid;
	// Growth is finished here and its flag dropped, so inode_setattr below never sees a size above
	// the current one.
	if ((attr->valid & CHG_SIZE) && attr->new_size > ino->i_size) {
		error = fat_cont_expand(ino, attr->new_size);
		if (error || attr->valid == CHG_SIZE)
			return error;
		attr->valid &= ~CHG_SIZE;
	}
	valid = attr->valid;
	if (valid & TIMES_SET_FLAGS) {
		if (fat_allow_set_time(s, ino))
			attr->valid &= ~TIMES_SET_FLAGS;
	}
	error = inode_change_ok(ino, attr);
	// The time flags were hidden only from the permission check; they come back so that
	// inode_setattr still applies the times.
	attr->valid = valid;
	if (error) {
		if (s->options.quiet)
			error = 0;
		return error;
	}
	// FAT entries store no owner or group, so only the mount's own values are accepted. Under the
	// quiet option a refused change reports success without being applied.
	if (((attr->valid & CHG_UID) && attr->new_uid != s->options.fs_uid) ||
	    ((attr->valid & CHG_GID) && attr->new_gid != s->options.fs_gid) ||
	    ((attr->valid & CHG_MODE) && (attr->new_mode & ~(S_IFREG | S_IFDIR | 0777))))
		return s->options.quiet ? 0 : -EPERM;
	if (attr->valid & CHG_MODE) {
		if (fat_sanitize_mode(s, ino, &attr->new_mode) < 0)
			attr->valid &= ~CHG_MODE;
	}
	// Dropping an unrepresentable mode may leave nothing to apply, which still counts as success.
	if (attr->valid)
		error = inode_setattr(ino, attr);
	if (!error) {
		// The read-only attribute follows the write bits.
		if (attr->valid & CHG_MODE)
			fat_save_attrs(ino, fat_make_attrs(ino));
		mark_inode_dirty(ino);
	}
	return error;
}

int fat_getattr(vfsmount*, dentry* d, kstat* stat)
{
	inode* ino = d->d_inode;
	generic_fillattr(ino, stat);
	// Reports the cluster, the unit of allocation, as the preferred I/O size.
	stat->blksize = MSDOS_SB(ino->i_sb)->cluster_size;
	return 0;
}

const file_ops fat_file_operations = {
	.llseek = generic_file_llseek,
	.read = do_sync_read,
	.write = do_sync_write,
	.aio_read = generic_file_aio_read,
	.aio_write = fat_file_aio_write,
	.ioctl = fat_generic_ioctl,
	.mmap = generic_file_mmap,
	.release = fat_file_release,
	.fsync = fat_file_fsync,
	.splice_read = generic_file_splice_read,
};

const inode_operations fat_file_inode_operations = {
	.truncate = fat_truncate,
	.setattr = fat_setattr,
	.getattr = fat_getattr,
};
