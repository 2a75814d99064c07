// Block-device records and files: the "bdev" pseudo-filesystem whose
// inodes carry each device's block cache, opening and closing disks and
// partitions, exclusive claims, block sizes, and the file and page-cache
// operations of block-device nodes.
#include <zuvex/pagevec.h>
#include <zuvex/bdev.h>
#include <zuvex/smp_lock.h>
#include <zuvex/bio.h>
#include <zuvex/blkdev.h>
#include <zuvex/buffer_head.h>
#include <zuvex/bug.h>
#include <zuvex/capability.h>
#include <zuvex/cdev.h>
#include <zuvex/aio.h>
#include <zuvex/direct_io.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/mpage.h>
#include <zuvex/genhd.h>
#include <zuvex/kernel.h>
#include <zuvex/log2.h>
#include <zuvex/mm.h>
#include <zuvex/mount.h>
#include <zuvex/pagemap.h>
#include <zuvex/panic.h>
#include <zuvex/preempt.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/sysfs.h>
#include <zuvex/writeback.h>
#include <zuvex/splice.h>

superblock* bdev_superblock;

spinlock_t bdev_list_lock;

namespace {

struct bdev_inode {
	bdev bd;
	inode vfs_inode;
};

kmem_cache* bdev_cachep;
list_head all_bdev_list = { &all_bdev_list, &all_bdev_list };
// New records are made one at a time, so a number has one record.
mutex bdget_mutex;
vfsmount* bdev_mnt;
// The claimer a whole disk carries while one of its partitions is claimed.
int bd_claiming_partition_marker;
void* const BD_PARTITION_CLAIM = &bd_claiming_partition_marker;

bdev_inode* BDEV_I(inode* ino) { return container_of(ino, &bdev_inode::vfs_inode); }

inode* bdev_inode_alloc(superblock*)
{
	auto* ei = kmem_cache_alloc_obj<bdev_inode>(bdev_cachep, GFP_KERNEL);
	if (!ei)
		return nullptr;
	bdev* bd = &ei->bd;
	memset(bd, 0, sizeof(*bd));
	__mutex_init(&bd->bd_mutex, "&bdev->bd_mutex");
	sema_init(&bd->bd_mount_lock, 1);
	INIT_LIST_HEAD(unshared_addr(bd->bd_alias_inodes));
	INIT_LIST_HEAD(unshared_addr(bd->bd_holder_links));
	INIT_LIST_HEAD(unshared_addr(bd->bd_all_link));
	__mutex_init(&bd->bd_fsfreeze_mutex, "&bdev->bd_fsfreeze_mutex");
	return &ei->vfs_inode;
}

void bdev_inode_destroy(inode* ino) { kmem_cache_free(bdev_cachep, BDEV_I(ino)); }

void bdev_unlink_alias(inode* ino)
{
	ino->i_bdev = nullptr;
	ino->i_mapping = &ino->i_data;
	list_del_init(&ino->i_devices_link);
}

void bdev_inode_clear(inode* ino)
{
	bdev* bd = &BDEV_I(ino)->bd;
	spin_guard g(&bdev_list_lock);
	while (!list_empty(&bd->bd_alias_inodes))
		bdev_unlink_alias(container_of(bd->bd_alias_inodes.next, &inode::i_devices_link));
	list_del_init(&bd->bd_all_link);
}

const super_ops bdev_super_ops = {
	.inode_alloc = bdev_inode_alloc,
	.destroy_inode = bdev_inode_destroy,
	.drop_inode = generic_delete_inode,
	.statfs = simple_statfs,
	.clear_inode = bdev_inode_clear,
};

int bdev_fs_get_sb(fs_type* type, unsigned, const char*, void*, vfsmount* mnt)
{
	return get_sb_pseudo(type, "bdev:", &bdev_super_ops, BDEVFS_MAGIC, mnt);
}

fs_type bdev_fs_type = { .fs_name = "bdev", .get_sb = bdev_fs_get_sb, .kill_super = kill_anon_super };

// ---- page-cache operations of the device ----

u32 bdev_max_block(bdev* bd)
{
	u64 size = static_cast<u64>(bd->bd_cache_inode->i_size);
	if (!size)
		return ~0u;
	u64 n = size >> bd->bd_cache_inode->i_blkbits;
	return n > 0xFFFFFFFFull ? ~0u : static_cast<u32>(n);
}

int blkdev_map_block(inode* ino, u32 block, buffer_head* bh, int create)
{
	bdev* bd = I_BDEV(ino);
	if (block >= bdev_max_block(bd)) {
		if (create)
			return -EIO;
		// A hole: the partial page at the end reads as zeroes.
		return 0;
	}
	map_bh(bh, bd, block);
	// A request for several blocks is mapped up to the device's end.
	const u32 left = bdev_max_block(bd) - block;
	if ((bh->b_size >> ino->i_blkbits) > left)
		bh->b_size = left << ino->i_blkbits;
	return 0;
}

int blkdev_page_read(file*, page* p) { return block_read_full_page(p, blkdev_map_block); }
// Read-ahead windows go to the disk as whole requests.
int blkdev_pages_read(file*, mapping* m, list_head* pages, unsigned nr)
{
	return mpage_readpages(m, pages, nr, blkdev_map_block);
}
int blkdev_page_write(page* p, writeback_request* wbc) { return block_write_full_page(p, blkdev_map_block, wbc); }

int blkdev_page_write_begin(file* f, mapping* m, loff_t pos, unsigned len, unsigned flags, page** pagep, void** fsdata)
{
	*pagep = nullptr;
	return block_write_begin(f, m, pos, len, flags, pagep, fsdata, blkdev_map_block);
}

int blkdev_page_write_end(file* f, mapping* m, loff_t pos, unsigned len, unsigned copied, page* p, void* fsdata)
{
	int ret = block_write_end(f, m, pos, len, copied, p, fsdata);
	unlock_page(p);
	put_page(p);
	return ret;
}

int blkdev_page_release(page* p, gfp_t gfp)
{
	superblock* sb = I_BDEV(p->mapping_ptr->host)->bd_mounted_sb;
	if (sb && sb->s_ops->release_bdev_page)
		return sb->s_ops->release_bdev_page(sb, p, gfp);
	return try_to_free_buffers(p);
}

void blkdev_sync_page(page* p) { block_sync_page(p); }

// Direct I/O maps as many blocks as asked, clipped at the device's end.
int blkdev_map_blocks(inode* ino, u32 block, buffer_head* bh, int create)
{
	bdev* bd = I_BDEV(ino);
	u32 end = bdev_max_block(bd);
	u32 want = bh->b_size >> ino->i_blkbits;
	if (block >= end) {
		if (create)
			return -EIO;
		bh->b_size = 0;
		return 0;
	}
	if (want > end - block)
		want = end - block;
	map_bh(bh, bd, block);
	bh->b_size = want << ino->i_blkbits;
	return 0;
}

ssize_t blkdev_page_direct_io(int rw, kiocb* iocb, const iovec* iov, loff_t offset, unsigned long nr_segs)
{
	inode* ino = iocb->req_file->f_mapping->host;
	return __blockdev_direct_IO(rw, iocb, ino, I_BDEV(ino), iov, offset, nr_segs, blkdev_map_blocks, nullptr,
		DIO_NO_LOCKING);
}

const mapping_ops blkdev_mapping_ops = {
	.writepage = blkdev_page_write,
	.readpage = blkdev_page_read,
	.sync_page = blkdev_sync_page,
	.writepages = generic_writepages,
	.set_page_dirty = __set_page_dirty_buffers,
	.readpages = blkdev_pages_read,
	.write_begin = blkdev_page_write_begin,
	.write_end = blkdev_page_write_end,
	.invalidatepage = block_invalidatepage,
	.releasepage = blkdev_page_release,
	.direct_IO = blkdev_page_direct_io,
};

// ---- open and close ----

void bdev_restore_default_bdi(bdev* bd) { bd->bd_cache_inode->i_data.backing_dev = &default_backing_dev_info; }

int blkdev_put_core(bdev* bd, unsigned mode, int for_part);

// Opening and closing run under the big kernel lock, taken outside
// bd_mutex on open and inside it on close.  The two orders cannot deadlock:
// the big kernel lock is given up whenever its holder sleeps, so waiting
// for bd_mutex never happens with it held, and taking it never waits.
int blkdev_get_core(bdev* bd, unsigned mode, int for_part)
{
	kernel_lock_guard bkl;
restart:
	int partno = 0;
	gendisk* disk = gendisk_find_by_devt(bd->bd_devnum, &partno);
	if (!disk) {
		bdput(bd);
		return -ENXIO;
	}
	mutex_guard g(&bd->bd_mutex);
	int ret = 0;
	if (!bd->bd_open_count) {
		bd->bd_gendisk = disk;
		bd->bd_whole = bd;
		if (!partno) {
			bd->bd_partition = disk_get_part(disk, 0);
			if (!bd->bd_partition) {
				ret = -ENXIO;
				goto out_clear;
			}
			if (disk->dev_ops->open) {
				ret = disk->dev_ops->open(bd, mode);
				if (ret == -ERESTARTSYS) {
					disk_put_part(bd->bd_partition);
					bd->bd_partition = nullptr;
					bd->bd_gendisk = nullptr;
					bd->bd_whole = nullptr;
					g.unlock();
					put_disk(disk);
					goto restart;
				}
				if (ret)
					goto out_clear;
			}
			if (!bd->bd_open_count) {
				bd_set_size(bd, get_capacity(disk) << 9);
				backing_dev_info* bdi = blk_get_backing_dev_info(bd);
				bd->bd_cache_inode->i_data.backing_dev = bdi ? bdi : &default_backing_dev_info;
			}
			if (bd->bd_rescan_needed)
				(void)disk_rescan_partitions(disk, bd);
		} else {
			BUG_ON(for_part);
			bdev* whole = bdget_disk(disk, 0);
			if (!whole) {
				ret = -ENOMEM;
				goto out_clear;
			}
			ret = blkdev_get_core(whole, mode, 1);
			if (ret)
				goto out_clear;
			bd->bd_whole = whole;
			bd->bd_cache_inode->i_data.backing_dev = whole->bd_cache_inode->i_data.backing_dev;
			bd->bd_partition = disk_get_part(disk, partno);
			if (!(disk->disk_flags & GENHD_FL_UP) || !bd->bd_partition || !bd->bd_partition->size_sectors) {
				ret = -ENXIO;
				goto out_clear;
			}
			bd_set_size(bd, static_cast<u64>(bd->bd_partition->size_sectors) << 9);
		}
	} else {
		put_disk(disk);
		if (bd->bd_whole == bd) {
			if (bd->bd_gendisk->dev_ops->open) {
				ret = bd->bd_gendisk->dev_ops->open(bd, mode);
				if (ret) {
					g.unlock();
					bdput(bd);
					return ret;
				}
			}
			if (bd->bd_rescan_needed)
				(void)disk_rescan_partitions(bd->bd_gendisk, bd);
		}
	}
	bd->bd_open_count++;
	if (for_part)
		bd->bd_part_opens++;
	return 0;

out_clear:
	disk_put_part(bd->bd_partition);
	bd->bd_gendisk = nullptr;
	bd->bd_partition = nullptr;
	bdev_restore_default_bdi(bd);
	if (bd != bd->bd_whole && bd->bd_whole)
		(void)blkdev_put_core(bd->bd_whole, mode, 1);
	bd->bd_whole = nullptr;
	g.unlock();
	put_disk(disk);
	bdput(bd);
	return ret;
}

int blkdev_put_core(bdev* bd, unsigned mode, int for_part)
{
	int ret = 0;
	bdev* victim = nullptr;
	gendisk* put_this = nullptr;
	{
		mutex_guard g(&bd->bd_mutex);
		kernel_lock_guard bkl;
		gendisk* disk = bd->bd_gendisk;
		if (for_part)
			bd->bd_part_opens--;
		if (!--bd->bd_open_count) {
			(void)sync_blockdev(bd);
			invalidate_bh_lrus();
			truncate_inode_pages(bdev_mapping(bd), 0);
		}
		if (bd->bd_whole == bd && disk && disk->dev_ops->release)
			ret = disk->dev_ops->release(disk, mode);
		if (!bd->bd_open_count) {
			put_this = disk;
			disk_put_part(bd->bd_partition);
			bd->bd_partition = nullptr;
			bd->bd_gendisk = nullptr;
			bdev_restore_default_bdi(bd);
			if (bd != bd->bd_whole)
				victim = bd->bd_whole;
			bd->bd_whole = nullptr;
		}
	}
	put_disk(put_this);
	bdput(bd);
	if (victim)
		(void)blkdev_put_core(victim, mode, 1);
	return ret;
}

// ---- file operations ----

unsigned file_blk_mode(file* f)
{
	unsigned mode = f->f_mode & (BLK_MODE_READ | BLK_MODE_WRITE);
	if (f->f_flags & O_NONBLOCK)
		mode |= BLK_MODE_NDELAY;
	if (f->f_flags & O_EXCL)
		mode |= BLK_MODE_EXCL;   // seen by the open only: the claim records the file
	if ((f->f_flags & O_ACCMODE) == 3)
		mode |= BLK_MODE_WRITE_IOCTL;
	return mode;
}

int blkdev_file_open(inode* ino, file* f)
{
	f->f_flags |= O_LARGEFILE;
	unsigned mode = file_blk_mode(f);
	bdev* bd = bdev_acquire(ino);
	if (!bd)
		return -ENOMEM;
	f->f_mapping = bdev_mapping(bd);
	if (int err = blkdev_get(bd, mode))
		return err;
	if (mode & BLK_MODE_EXCL) {
		// bdev_acquire's reference was handed to the open; keep one for the
		// close that undoes it.
		if (bd_claim(bd, f)) {
			(void)blkdev_put(bd, mode);
			return -EBUSY;
		}
	}
	return 0;
}

int blkdev_file_release(inode* ino, file* f)
{
	bdev* bd = I_BDEV(f->f_mapping->host);
	(void)ino;
	if (bd->bd_claimer == f)
		bd_release(bd);
	return blkdev_put(bd, file_blk_mode(f));
}

loff_t blkdev_file_llseek(file* f, loff_t offset, int whence)
{
	inode* bi = f->f_mapping->host;
	mutex_guard g(&bi->i_mutex);
	loff_t size = bi->i_size;
	if (whence == SEEK_END)
		offset += size;
	else if (whence == SEEK_CUR)
		offset += f->f_pos;
	else if (whence != SEEK_SET)
		return -EINVAL;
	if (offset < 0 || offset > size)
		return -EINVAL;
	if (offset != f->f_pos) {
		f->f_pos = offset;
		f->f_version = 0;
	}
	return offset;
}

long blkdev_file_ioctl(file* f, unsigned cmd, unsigned long arg)
{
	bdev* bd = I_BDEV(f->f_mapping->host);
	unsigned mode = file_blk_mode(f) & ~BLK_MODE_EXCL;
	return blkdev_ioctl(bd, mode, cmd, arg);
}

int blkdev_file_fsync(file* f, dentry*, int) { return sync_blockdev(I_BDEV(f->f_mapping->host)); }

} // namespace

const file_ops blkdev_file_ops = {
	.llseek = blkdev_file_llseek,
	.read = do_sync_read,
	.write = do_sync_write,
	.aio_read = generic_file_aio_read,
	.aio_write = generic_file_aio_write_nolock,
	.ioctl_nolock = blkdev_file_ioctl,
	.mmap = generic_file_mmap,
	.open = blkdev_file_open,
	.release = blkdev_file_release,
	.fsync = blkdev_file_fsync,
	.splice_write = generic_file_splice_write,
	.splice_read = generic_file_splice_read,
};

// ---- records ----

bdev* I_BDEV(inode* ino) { return &BDEV_I(ino)->bd; }
mapping* bdev_mapping(bdev* bd) { return bd->bd_cache_inode->i_mapping; }
u64 bdev_size_bytes(const bdev* bd) { return static_cast<u64>(bd->bd_cache_inode->i_size); }

bdev* bdget(u32 devnum)
{
	mutex_guard m(&bdget_mutex);
	{
		spin_guard g(&bdev_list_lock);
		list_for_each(l, &all_bdev_list) {
			bdev* bd = container_of(l, &bdev::bd_all_link);
			if (bd->bd_devnum == devnum && igrab(bd->bd_cache_inode))
				return bd;
		}
	}
	inode* ino = new_inode(bdev_superblock);
	if (!ino)
		return nullptr;
	bdev* bd = I_BDEV(ino);
	bd->bd_devnum = devnum;
	bd->bd_cache_inode = ino;
	ino->i_blkbits = PAGE_SHIFT;
	bd->bd_blocksize = 1u << ino->i_blkbits;
	ino->i_mode = S_IFBLK;
	ino->i_rdev = devnum;
	ino->i_data.a_ops = &blkdev_mapping_ops;
	// The block cache's buffers are read and written through their
	// addresses (b_addr), by filesystems and the journal alike: its pages
	// come from memory the kernel keeps mapped, never from high memory.
	mapping_set_gfp_mask(&ino->i_data, GFP_KERNEL);
	ino->i_data.backing_dev = &default_backing_dev_info;
	spin_guard g(&bdev_list_lock);
	list_add(&bd->bd_all_link, &all_bdev_list);
	return bd;
}

void bdput(bdev* bd) { iput(bd->bd_cache_inode); }

bdev* bdev_acquire(inode* ino)
{
	{
		spin_guard g(&bdev_list_lock);
		if (bdev* bd = ino->i_bdev) {
			if (igrab(bd->bd_cache_inode))
				return bd;
		}
	}
	bdev* bd = bdget(ino->i_rdev);
	if (!bd)
		return nullptr;
	spin_guard g(&bdev_list_lock);
	if (!ino->i_bdev) {
		// The node keeps a reference of its own while linked.
		inode_get_ref(bd->bd_cache_inode);
		ino->i_bdev = bd;
		ino->i_mapping = bdev_mapping(bd);
		list_add(&ino->i_devices_link, &bd->bd_alias_inodes);
	}
	return bd;
}

void bdev_inode_forget(inode* ino)
{
	bdev* bd = nullptr;
	{
		spin_guard g(&bdev_list_lock);
		if (ino->i_bdev) {
			if (ino->i_sb != bdev_superblock)
				bd = ino->i_bdev;
			bdev_unlink_alias(ino);
		}
	}
	if (bd)
		bdput(bd);
}

bdev* lookup_bdev(const char* pathname)
{
	if (!pathname || !*pathname)
		return ERR_PTR<bdev>(-EINVAL);
	path p;
	if (int err = kern_path(pathname, LOOKUP_FOLLOW, &p))
		return ERR_PTR<bdev>(err);
	inode* ino = p.dentry->d_inode;
	bdev* bd;
	if (!S_ISBLK(ino->i_mode))
		bd = ERR_PTR<bdev>(-ENOTBLK);
	else if (p.mnt->mnt_flags & MOUNT_NODEV)
		bd = ERR_PTR<bdev>(-EACCES);
	else if (!(bd = bdev_acquire(ino)))
		bd = ERR_PTR<bdev>(-ENOMEM);
	path_put(&p);
	return bd;
}

unsigned long blockdev_pages_count()
{
	unsigned long n = 0;
	spin_guard g(&bdev_list_lock);
	list_for_each(l, &all_bdev_list)
		n += container_of(l, &bdev::bd_all_link)->bd_cache_inode->i_data.nrpages;
	return n;
}

int blkdev_get(bdev* bd, unsigned mode) { return blkdev_get_core(bd, mode, 0); }
int blkdev_put(bdev* bd, unsigned mode) { return blkdev_put_core(bd, mode, 0); }

bdev* open_by_devnum(u32 devnum, unsigned mode)
{
	bdev* bd = bdget(devnum);
	if (!bd)
		return ERR_PTR<bdev>(-ENOMEM);
	if (int err = blkdev_get(bd, mode))
		return ERR_PTR<bdev>(err);
	return bd;
}

bdev* open_bdev_exclusive(const char* path, unsigned mode, void* holder)
{
	bdev* bd = lookup_bdev(path);
	if (IS_ERR(bd))
		return bd;
	if (int err = blkdev_get(bd, mode))
		return ERR_PTR<bdev>(err);
	int err = 0;
	if ((mode & BLK_MODE_WRITE) && bdev_read_only(bd))
		err = -EACCES;
	else
		err = bd_claim(bd, holder);
	if (err) {
		(void)blkdev_put(bd, mode);
		return ERR_PTR<bdev>(err);
	}
	return bd;
}

void close_bdev_exclusive(bdev* bd, unsigned mode)
{
	bd_release(bd);
	(void)blkdev_put(bd, mode);
}

int ioctl_by_bdev(bdev* bd, unsigned cmd, unsigned long arg) { return blkdev_ioctl(bd, 0, cmd, arg); }

// ---- claims ----

int bd_claim(bdev* bd, void* holder)
{
	spin_guard g(&bdev_list_lock);
	bdev* whole = bd->bd_whole ? bd->bd_whole : bd;
	bool ok;
	if (bd->bd_claimer == holder)
		ok = true;
	else if (bd->bd_claimer)
		ok = false;
	else if (whole == bd)
		ok = true;
	else if (whole->bd_claimer == BD_PARTITION_CLAIM || !whole->bd_claimer)
		ok = true;
	else
		ok = false;
	if (!ok)
		return -EBUSY;
	whole->bd_claims++;
	whole->bd_claimer = BD_PARTITION_CLAIM;
	bd->bd_claims++;
	bd->bd_claimer = holder;
	return 0;
}

void bd_release(bdev* bd)
{
	spin_guard g(&bdev_list_lock);
	bdev* whole = bd->bd_whole ? bd->bd_whole : bd;
	if (!--whole->bd_claims)
		whole->bd_claimer = nullptr;
	if (!--bd->bd_claims)
		bd->bd_claimer = nullptr;
}

// ---- claims by stacking disks ----

namespace {

// One disk holding this device, with the number of its claims.
struct bd_holder {
	list_head link;
	gendisk* disk;
	kobject* slaves_dir;   // referenced while the links exist
	int count;
};

bd_holder* find_holder(bdev* bd, gendisk* disk) __must_hold(&bd->bd_mutex)
{
	list_for_each(l, &bd->bd_holder_links) {
		bd_holder* h = container_of(l, &bd_holder::link);
		if (h->disk == disk)
			return h;
	}
	return nullptr;
}

kobject* device_kobj(bdev* bd) { return &part_to_dev(bd->bd_partition)->kobj; }

void remove_holder_links(bdev* bd, bd_holder* h)
{
	sysfs_remove_link(h->slaves_dir, kobject_name(device_kobj(bd)));
	sysfs_remove_link(bd->bd_partition->holders_dir, h->disk->name);
}

} // namespace

int bd_claim_by_disk(bdev* bd, void* holder, gendisk* disk)
{
	if (!disk->slaves_dir)
		return -EINVAL;
	auto* fresh = static_cast<bd_holder*>(kzalloc(sizeof(bd_holder), GFP_KERNEL));
	if (!fresh)
		return -ENOMEM;
	mutex_guard g(&bd->bd_mutex);
	if (!bd->bd_partition || !bd->bd_partition->holders_dir || bd_claim(bd, holder)) {
		kfree(fresh);
		return -EBUSY;
	}
	if (bd_holder* h = find_holder(bd, disk)) {
		h->count++;
		kfree(fresh);
		return 0;
	}
	fresh->disk = disk;
	fresh->count = 1;
	fresh->slaves_dir = kobject_get(disk->slaves_dir);
	int err = sysfs_create_link(fresh->slaves_dir, device_kobj(bd), kobject_name(device_kobj(bd)));
	if (!err) {
		err = sysfs_create_link(bd->bd_partition->holders_dir, &disk_to_dev(disk)->kobj, disk->name);
		if (err)
			sysfs_remove_link(fresh->slaves_dir, kobject_name(device_kobj(bd)));
	}
	if (err) {
		kobject_put(fresh->slaves_dir);
		kfree(fresh);
		bd_release(bd);
		return err;
	}
	list_add_tail(&fresh->link, &bd->bd_holder_links);
	return 0;
}

void bd_release_from_disk(bdev* bd, gendisk* disk)
{
	mutex_guard g(&bd->bd_mutex);
	bd_release(bd);
	bd_holder* h = find_holder(bd, disk);
	if (!h || --h->count)
		return;
	remove_holder_links(bd, h);
	list_del(&h->link);
	kobject_put(h->slaves_dir);
	kfree(h);
}

// ---- sizes ----

int bdev_hardsect_size(bdev* bd)
{
	blk_queue* q = bdev_get_queue(bd);
	return q && q->hw_sector_size ? q->hw_sector_size : 512;
}

int set_blocksize(bdev* bd, int size)
{
	if (size > static_cast<int>(PAGE_SIZE) || size < 512 || (size & (size - 1)))
		return -EINVAL;
	if (size < bdev_hardsect_size(bd))
		return -EINVAL;
	if (bd->bd_blocksize != static_cast<unsigned>(size)) {
		(void)sync_blockdev(bd);
		bd->bd_blocksize = static_cast<unsigned>(size);
		bd->bd_cache_inode->i_blkbits = static_cast<unsigned>(fls(size) - 1);
		invalidate_bh_lrus();
		truncate_inode_pages(bdev_mapping(bd), 0);
	}
	return 0;
}

// The filesystem's block size and the device's go together; 0 when the
// device refuses the size.
int sb_set_blocksize(superblock* sb, int size)
{
	if (!sb->s_bdev || set_blocksize(sb->s_bdev, size))
		return 0;
	sb->s_blocksize = static_cast<unsigned>(size);
	sb->s_blocksize_bits = static_cast<u8>(fls(size) - 1);
	return size;
}

int sb_min_blocksize(superblock* sb, int size)
{
	int minsize = bdev_hardsect_size(sb->s_bdev);
	if (size < minsize)
		size = minsize;
	return sb_set_blocksize(sb, size);
}

void bd_set_size(bdev* bd, u64 size)
{
	unsigned bsize = static_cast<unsigned>(bdev_hardsect_size(bd));
	bd->bd_cache_inode->i_size = static_cast<loff_t>(size);
	while (bsize < PAGE_SIZE) {
		if (size & bsize)
			break;
		bsize <<= 1;
	}
	bd->bd_blocksize = bsize;
	bd->bd_cache_inode->i_blkbits = static_cast<unsigned>(fls(static_cast<int>(bsize)) - 1);
}

void check_disk_size_change(gendisk* disk, bdev* bd)
{
	loff_t disk_size = static_cast<loff_t>(get_capacity(disk) << 9);
	loff_t bdev_size = bd->bd_cache_inode->i_size;
	if (disk_size != bdev_size) {
		printk("<6>%s: detected capacity change from %lld to %lld\n", disk->name, bdev_size, disk_size);
		bd_set_size(bd, static_cast<u64>(disk_size));
		bdev_flush_disk(bd);
	}
}

int revalidate_disk(gendisk* disk)
{
	int ret = disk->dev_ops->revalidate_disk ? disk->dev_ops->revalidate_disk(disk) : 0;
	if (bdev* bd = bdget_disk(disk, 0)) {
		{
			mutex_guard g(&bd->bd_mutex);
			check_disk_size_change(disk, bd);
		}
		bdput(bd);
	}
	return ret;
}

int check_disk_change(bdev* bd)
{
	gendisk* disk = bd->bd_gendisk;
	if (!disk || !disk->dev_ops->media_changed || !disk->dev_ops->media_changed(disk))
		return 0;
	bdev_flush_disk(bd);
	if (disk->dev_ops->revalidate_disk)
		disk->dev_ops->revalidate_disk(disk);
	return 1;
}

int __invalidate_device(bdev* bd)
{
	int res = 0;
	if (superblock* sb = bd->bd_mounted_sb) {
		shrink_dcache_sb(sb);
		res = invalidate_inodes(sb);
	}
	invalidate_bdev(bd);
	return res;
}

void bdev_flush_disk(bdev* bd)
{
	if (__invalidate_device(bd))
		printk("<4>VFS: busy inodes on changed media or resized disk %s\n", bd->bd_gendisk ? bd->bd_gendisk->name : "");
	if (bd->bd_gendisk && disk_max_parts_allowed(bd->bd_gendisk))
		bd->bd_rescan_needed = 1;
}

// ---- the device cache ----

int sync_blockdev(bdev* bd)
{
	if (!bd)
		return 0;
	return filemap_write_and_wait(bdev_mapping(bd));
}

// A mounted filesystem writes its own dirty data and records first (the
// device's cache alone does not hold them), then the device.
int fsync_bdev(bdev* bd)
{
	if (superblock* sb = get_super(bd)) {
		int res = superblock_fsync(sb);
		drop_super(sb);
		return res;
	}
	return sync_blockdev(bd);
}

void invalidate_bdev(bdev* bd)
{
	mapping* m = bdev_mapping(bd);
	if (!m->nrpages)
		return;
	invalidate_bh_lrus();
	(void)invalidate_mapping_pages(m, 0, ~0ul);
}

void bdev_cache_boot_init()
{
	bdev_cachep = kmem_cache_create("bdev_cache", sizeof(bdev_inode), 0,
		SLAB_HW_ALIGN | SLAB_RECLAIM_COUNTED | SLAB_PANIC_IF_FAILED, nullptr);
	spin_lock_init(&bdev_list_lock);
	__mutex_init(&bdget_mutex, "bdget_mutex");
	if (register_filesystem(&bdev_fs_type))
		panic("Cannot register bdev pseudo-fs");
	bdev_mnt = kern_mount_data(&bdev_fs_type, nullptr);
	if (IS_ERR(bdev_mnt))
		panic("Cannot create bdev pseudo-fs");
	bdev_superblock = bdev_mnt->mnt_sb;
}
