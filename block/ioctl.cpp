// The generic block ioctls of block-device files: sizes, read-only state,
// read-ahead, block size, partition rescans and edits, discard; the rest
// goes to the disk's driver.
#include <zuvex/bdev.h>
#include <zuvex/bio.h>
#include <zuvex/blkdev.h>
#include <zuvex/capability.h>
#include <zuvex/completion.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/genhd.h>
#include <zuvex/smp_lock.h>
#include <zuvex/uaccess.h>

namespace {

// Answers a block-device ioctl by finding the command in a table and running its handler, which
// gets the call packed in one small struct and passes results back through the user address in the
// argument. Handlers that change state check for privilege, or for write mode in the case of
// discard. Some offer the command to the disk's driver first and do the generic work only if it
// gives no answer. Partition edits and rescans hold the kernel lock as well as the whole device's
// mutex. Commands outside the table go straight to the driver.
template <typename T>
int put_result(unsigned long arg, T v)
{
	return put_user(v, user_ptr<T>::from_addr(arg)) ? -EFAULT : 0;
}

int blkpg_ioctl(bdev* bd, unsigned long arg)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	blkpg_ioctl_arg a;
	if (copy_in(&a, user_ptr<const blkpg_ioctl_arg>::from_addr(arg)))
		return -EFAULT;
	blkpg_partition p;
	if (copy_in(&p, user_ptr<const blkpg_partition>::from_addr(a.data)))
		return -EFAULT;
	gendisk* disk = bd->bd_gendisk;
	// Partitions are edited through the whole device; a bdev that is itself a partition is
	// refused.
	if (!disk || bd != bd->bd_whole)
		return -EINVAL;
	int partno = p.pno;
	if (partno <= 0)
		return -EINVAL;
	switch (a.op) {
	case BLKPG_ADD_PARTITION: {
		if (p.start < 0 || p.length < 0)
			return -EINVAL;
		// Bytes become 512-byte sectors, rounded down: a start of 1048576 is sector 2048. The
		// limit below keeps start, length and their sum within 31 bits, so the later u32 casts
		// lose nothing.
		s64 start = p.start >> 9, length = p.length >> 9;
		if (start > 0x7FFFFFFF || length > 0x7FFFFFFF || start + length > 0x7FFFFFFF)
			return -EINVAL;
		// One hold covers both the overlap search and the add, so no other holder of the mutex can
		// insert a partition between them.
		mutex_guard g(&bd->bd_mutex);
		disk_part_iter it;
		disk_part_iter_init(&it, disk, DISK_PITER_INCL_EMPTY);
		while (disk_partition* part = disk_part_iter_next(&it)) {
			s64 ps = part->first_sector, pe = ps + part->size_sectors;
			// Ranges are half-open, so neighbours may touch: beside a partition on sectors 2048 to
			// 4095, a new start of 4096 passes and 4095 gives -EBUSY. An empty partition strictly
			// inside the new range counts as an overlap too.
			if (!(start + length <= ps || start >= pe)) {
				disk_part_iter_exit(&it);
				return -EBUSY;
			}
		}
		disk_part_iter_exit(&it);
		disk_partition* part = disk_partition_add(disk, partno, static_cast<u32>(start), static_cast<u32>(length),
			0);
		return IS_ERR(part) ? static_cast<int>(PTR_ERR(part)) : 0;
	}
	case BLKPG_DEL_PARTITION: {
		disk_partition* part = disk_get_part(disk, partno);
		if (!part)
			return -ENXIO;
		bdev* pbd = bdget(part_devt(part));
		disk_put_part(part);
		if (!pbd)
			return -ENOMEM;
		{
			// The partition's mutex is taken first and the whole device's second, an order other
			// code taking both must keep. The open count is tested and the partition deleted under
			// the same hold.
			mutex_guard pg(&pbd->bd_mutex);
			if (pbd->bd_open_count) {
				// Unlocked by hand because bdput may drop the last reference to the bdev that
				// contains this mutex.
				pg.unlock();
				bdput(pbd);
				return -EBUSY;
			}
			(void)fsync_bdev(pbd);
			invalidate_bdev(pbd);
			mutex_guard g(&bd->bd_mutex);
			disk_partition_delete(disk, partno);
		}
		bdput(pbd);
		return 0;
	}
	default:
		return -EINVAL;
	}
}

int blkdev_reread_part(bdev* bd)
{
	gendisk* disk = bd->bd_gendisk;
	if (!disk || !disk_max_parts_allowed(disk) || bd != bd->bd_whole)
		return -EINVAL;
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	// A trylock, so a rescan fails at once with -EBUSY instead of waiting for the mutex's holder.
	if (!mutex_trylock(&bd->bd_mutex))
		return -EBUSY;
	int res = disk_rescan_partitions(disk, bd);
	mutex_unlock(&bd->bd_mutex);
	return res;
}

// Lives on the submitter's stack while the bio points to it, so the submitter must wait for
// completion before leaving the loop pass.
struct discard_wait {
	completion done;
};

void discard_end_io(bio* b, int err)
{
	// The waiter learns the result from the bio's flags. An unsupported discard both sets
	// BIO_EOPNOTSUPP and clears BIO_UPTODATE, which is why the waiter tests the first flag first.
	if (err == -EOPNOTSUPP)
		bio_set_flag(b, BIO_EOPNOTSUPP);
	if (err)
		bio_clear_flag(b, BIO_UPTODATE);
	// Must come last: once woken, the waiter puts the bio and lets the wait object go out of
	// scope.
	complete(&static_cast<discard_wait*>(b->done_private)->done);
}

// Discards a byte range synchronously, one bio at a time, and stops at the first failure; pieces
// already done stay discarded.
int blk_ioctl_discard(bdev* bd, u64 start, u64 len)
{
	if ((start & 511) || (len & 511))
		return -EINVAL;
	// After the shift each value is below 2^55, so the sum in the bounds check cannot wrap.
	start >>= 9;
	len >>= 9;
	if (start + len > (bdev_size_bytes(bd) >> 9))
		return -EINVAL;
	blk_queue* q = bdev_get_queue(bd);
	if (!q || !q->discard_prep_handler)
		return -EOPNOTSUPP;
	int ret = 0;
	while (len && !ret) {
		bio* b = bio_alloc(GFP_KERNEL, 0);
		if (!b)
			return -ENOMEM;
		// With a hardware limit of 1024 sectors, a length of 2500 goes out as 1024, 1024 and 452.
		u64 n = len < q->max_hw_sectors ? len : q->max_hw_sectors;
		discard_wait w;
		init_completion(&w.done);
		b->start_sector = static_cast<u32>(start);
		b->target_bdev = bd;
		b->residual_size = static_cast<u32>(n << 9);
		b->on_done = discard_end_io;
		b->done_private = &w;
		submit_bio(1 << BIO_RW_DISCARD, b);
		wait_for_completion(&w.done);
		if (bio_flagged(b, BIO_EOPNOTSUPP))
			ret = -EOPNOTSUPP;
		else if (!bio_flagged(b, BIO_UPTODATE))
			ret = -EIO;
		bio_put(b);
		start += n;
		len -= n;
	}
	return ret;
}

int blkdev_driver_ioctl(bdev* bd, unsigned mode, unsigned cmd, unsigned long arg)
{
	gendisk* disk = bd->bd_gendisk;
	if (!disk)
		return -ENOTTY;
	// This entry wins when a driver has both; the other runs with the kernel lock held until it
	// returns.
	if (disk->dev_ops->ioctl)
		return disk->dev_ops->ioctl(bd, mode, cmd, arg);
	if (disk->dev_ops->locked_ioctl) {
		kernel_lock_guard k;
		return disk->dev_ops->locked_ioctl(bd, mode, cmd, arg);
	}
	return -ENOTTY;
}

// One generic ioctl's call: the device, the open mode, the command and its
// argument.
struct blk_ioctl_call {
	bdev* bd;
	unsigned mode;
	unsigned cmd;
	unsigned long arg;
	blk_queue* queue() const { return bdev_get_queue(bd); }
	// The driver's answer to the same command.
	int driver() const { return blkdev_driver_ioctl(bd, mode, cmd, arg); }
};

int ioc_getgeo(const blk_ioctl_call& c)
{
	gendisk* disk = c.bd->bd_gendisk;
	if (!c.arg)
		return -EINVAL;
	if (!disk || !disk->dev_ops->getgeo)
		return -ENOTTY;
	hd_geometry geo = {};
	geo.start = c.bd->bd_partition ? c.bd->bd_partition->first_sector : 0;
	if (int r = disk->dev_ops->getgeo(c.bd, &geo))
		return r;
	return copy_out(user_ptr<hd_geometry>::from_addr(c.arg), geo) ? -EFAULT : 0;
}

// The driver sees the command first; unless it answers, the generic flag.
int ioc_roset(const blk_ioctl_call& c)
{
	int r = c.driver();
	// -EINVAL and -ENOTTY count as no answer. Any other result, success included, ends the call
	// before the generic flag is touched.
	if (r != -EINVAL && r != -ENOTTY)
		return r;
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	int n;
	if (get_user(n, user_ptr<int>::from_addr(c.arg)))
		return -EFAULT;
	kernel_lock_guard k;
	set_device_ro(c.bd, n);
	return 0;
}

int ioc_roget(const blk_ioctl_call& c) { return put_result(c.arg, bdev_read_only(c.bd) != 0 ? 1 : 0); }

int ioc_rrpart(const blk_ioctl_call& c)
{
	kernel_lock_guard k;
	return blkdev_reread_part(c.bd);
}

int ioc_getsize(const blk_ioctl_call& c)
{
	u64 sectors = bdev_size_bytes(c.bd) >> 9;
	// Can trigger only where unsigned long has 32 bits: there 4294967296 sectors, or 2 TiB, no
	// longer fit.
	if (sectors > ~0ul)
		return -EFBIG;
	return put_result(c.arg, static_cast<unsigned long>(sectors));
}

int ioc_flsbuf(const blk_ioctl_call& c)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	int r = c.driver();
	if (r != -EINVAL && r != -ENOTTY)
		return r;
	kernel_lock_guard k;
	(void)fsync_bdev(c.bd);
	invalidate_bdev(c.bd);
	return 0;
}

int ioc_raset(const blk_ioctl_call& c)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	blk_queue* q = c.queue();
	if (!q)
		return -ENOTTY;
	// The argument is the value itself, in 512-byte sectors, kept as whole pages: with 4096-byte
	// pages 256 becomes 32 and 7 becomes 0. Reading it back gives the rounded value.
	q->backing_info.ra_pages = (c.arg * 512) / PAGE_SIZE;
	return 0;
}

int ioc_raget(const blk_ioctl_call& c)
{
	if (!c.arg)
		return -EINVAL;
	blk_queue* q = c.queue();
	if (!q)
		return -ENOTTY;
	return put_result(c.arg, static_cast<long>(q->backing_info.ra_pages * (PAGE_SIZE / 512)));
}

int ioc_sectget(const blk_ioctl_call& c)
{
	blk_queue* q = c.queue();
	return put_result(c.arg, static_cast<unsigned short>(q ? q->max_sectors : 0));
}

int ioc_sszget(const blk_ioctl_call& c) { return put_result(c.arg, bdev_hardsect_size(c.bd)); }

int ioc_blkpg(const blk_ioctl_call& c)
{
	kernel_lock_guard k;
	return blkpg_ioctl(c.bd, c.arg);
}

// No block tracing is built.
int ioc_trace(const blk_ioctl_call&) { return -ENOTTY; }

int ioc_discard(const blk_ioctl_call& c)
{
	if (!(c.mode & BLK_MODE_WRITE))
		return -EBADF;
	u64 range[2];
	if (copy_in(range, user_ptr<const u64>::from_addr(c.arg), 2))
		return -EFAULT;
	return blk_ioctl_discard(c.bd, range[0], range[1]);
}

// A new block size, with the device claimed for the change unless the
// opener holds it exclusively.
int ioc_bszset(const blk_ioctl_call& c)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	if (!c.arg)
		return -EINVAL;
	int n;
	if (get_user(n, user_ptr<int>::from_addr(c.arg)))
		return -EFAULT;
	bool claimed = false;
	if (!(c.mode & BLK_MODE_EXCL)) {
		// The local's address serves as the holder's identity, unique to this call, so a claim by
		// another holder ends in -EBUSY.
		if (bd_claim(c.bd, &claimed))
			return -EBUSY;
		claimed = true;
	}
	int r = set_blocksize(c.bd, n);
	// Released whether or not the size was accepted; an exclusive opener's own claim is left
	// alone.
	if (claimed)
		bd_release(c.bd);
	return r;
}

int ioc_bszget(const blk_ioctl_call& c) { return put_result(c.arg, static_cast<int>(c.bd->bd_blocksize)); }

int ioc_getsize64(const blk_ioctl_call& c) { return put_result(c.arg, bdev_size_bytes(c.bd)); }

struct blk_ioctl_entry {
	unsigned cmd;
	int (*fn)(const blk_ioctl_call&);
};

constexpr blk_ioctl_entry blk_ioctls[] = {
	{ HDIO_GETGEO, ioc_getgeo },
	{ BLKROSET, ioc_roset },
	{ BLKROGET, ioc_roget },
	{ BLKRRPART, ioc_rrpart },
	{ BLKGETSIZE, ioc_getsize },
	{ BLKFLSBUF, ioc_flsbuf },
	{ BLKRASET, ioc_raset },
	{ BLKFRASET, ioc_raset },
	{ BLKRAGET, ioc_raget },
	{ BLKFRAGET, ioc_raget },
	{ BLKSECTGET, ioc_sectget },
	{ BLKSSZGET, ioc_sszget },
	{ BLKPG, ioc_blkpg },
	{ BLKTRACESTART, ioc_trace },
	{ BLKTRACESTOP, ioc_trace },
	{ BLKTRACETEARDOWN, ioc_trace },
	{ BLKTRACESETUP, ioc_trace },
	{ BLKDISCARD, ioc_discard },
	{ BLKBSZSET, ioc_bszset },
	{ BLKBSZGET, ioc_bszget },
	{ BLKGETSIZE64, ioc_getsize64 },
};

} // namespace

// The generic commands by table; any other goes to the disk's driver.
int blkdev_ioctl(bdev* bd, unsigned mode, unsigned cmd, unsigned long arg)
{
	const blk_ioctl_call c{ bd, mode, cmd, arg };
	for (const blk_ioctl_entry& e : blk_ioctls)
		if (e.cmd == cmd)
			return e.fn(c);
	return c.driver();
}
