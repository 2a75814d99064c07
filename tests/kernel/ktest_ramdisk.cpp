// The test RAM disk (see ktest_ramdisk.h).
#include <zuvex/bdev.h>
#include <zuvex/bio.h>
#include <zuvex/blkdev.h>
#include <zuvex/errno.h>
#include <zuvex/genhd.h>
#include <zuvex/kernel.h>
#include <zuvex/highmem.h>
#include <zuvex/printk.h>
#include <zuvex/smp_lock.h>
#include <zuvex/string.h>
#include <zuvex/vmalloc.h>
#include "ktest_ramdisk.h"

namespace {

int ram_major;
int ram_disks;   // the major is given back with the last disk

int ram_make_request(blk_queue* q, bio* b)
{
	auto* rd = static_cast<ramdisk*>(q->queuedata);
	// The statistics are taken before the fault checks, so a bio that is made to fail counts as
	// well.
	rd->bios++;
	rd->last_sector = static_cast<u32>(b->start_sector);
	rd->last_bytes = b->residual_size;
	rd->last_vecs = b->vec_count - b->vec_index;
	bool write = bio_data_dir_write(b);
	if (b->rw_flags & (1u << BIO_RW_BARRIER))
		rd->barriers++;
	// The sum is the first sector after the write. With fail_writes_from at 16, 8 sectors from
	// sector 8 end at 16 and pass, while from sector 9 they fail. The whole bio fails with no data
	// copied.
	if (write && rd->fail_writes_from && b->start_sector + (b->residual_size >> 9) > rd->fail_writes_from) {
		bio_endio(b, -EIO);
		// Errors travel through bio_endio; the return value is 0 on every path because the bio has
		// been completed here.
		return 0;
	}
	if (!write && rd->fail_reads > 0) {
		// Each failed read uses up one, so setting 2 fails the next two reads and lets the third
		// through.
		rd->fail_reads--;
		bio_endio(b, -EIO);
		return 0;
	}
	u64 pos = static_cast<u64>(b->start_sector) << 9;
	for (unsigned i = b->vec_index; i < b->vec_count; i++) {
		biovec* v = &b->vec_array[i];
		char* p = static_cast<char*>(kmap(v->vec_page)) + v->vec_offset;
		if (write)
			memcpy(rd->data + pos, p, v->vec_len);
		else
			memcpy(p, rd->data + pos, v->vec_len);
		kunmap(v->vec_page);
		pos += v->vec_len;
	}
	bio_endio(b, 0);
	return 0;
}

int ram_open(bdev* bd, unsigned)
{
	auto* rd = static_cast<ramdisk*>(bd->bd_gendisk->driver_private);
	rd->opens++;
	rd->opens_locked += kernel_locked();
	return 0;
}

int ram_release(gendisk* disk, unsigned)
{
	auto* rd = static_cast<ramdisk*>(disk->driver_private);
	rd->releases++;
	rd->releases_locked += kernel_locked();
	return 0;
}

const blkdev_ops ram_ops = { .open = ram_open, .release = ram_release };

} // namespace

bool ram_create(ramdisk* rd, int index, u32 sectors, int minors)
{
	// The first disk obtains a major number, with 0 asking for any free one, and later disks share
	// it.
	if (!ram_disks++)
		ram_major = register_blkdev(0, "ktestram");
	*rd = {};
	rd->sectors = sectors;
	rd->data = static_cast<unsigned char*>(vmalloc(sectors * 512ul));
	if (!rd->data)
		return false;
	memset(rd->data, 0, sectors * 512ul);
	rd->q = blk_alloc_queue(GFP_KERNEL);
	blk_queue_make_request(rd->q, ram_make_request);
	rd->q->queuedata = rd;
	ram_accept_barriers(rd, true);
	rd->disk = alloc_disk(minors);
	rd->disk->major_no = ram_major;
	// Gives each disk its own range: index 2 with 16 minors starts at 32. Disks that exist
	// together need the same minors value for the ranges to stay apart.
	rd->disk->minor_base = index * minors;
	rd->disk->dev_ops = &ram_ops;
	rd->disk->queue = rd->q;
	rd->disk->driver_private = rd;
	scnprintf(rd->disk->name, sizeof(rd->disk->name), "kram%d", index);
	set_capacity(rd->disk, sectors);
	// Comes last because the disk can be opened and read from here on, which needs the queue,
	// operations, data and capacity in place.
	add_disk(rd->disk);
	return true;
}

void ram_destroy(ramdisk* rd)
{
	// The disk goes first so that no new requests come in, then the queue, and the data last,
	// since ram_make_request copies to and from it.
	del_gendisk(rd->disk);
	put_disk(rd->disk);
	blk_cleanup_queue(rd->q);
	vfree(rd->data);
	if (!--ram_disks)
		unregister_blkdev(static_cast<unsigned>(ram_major), "ktestram");
}

void ram_accept_barriers(ramdisk* rd, bool accept)
{
	// Read by the block layer, not by ram_make_request, so refused barriers don't show up in the
	// barriers count.
	rd->q->next_ordered_mode = accept ? QUEUE_ORDERED_DRAIN : QUEUE_ORDERED_NONE;
}

bdev* open_whole(ramdisk* rd)
{
	// Partition 0 stands for the whole disk.
	bdev* bd = bdget_disk(rd->disk, 0);
	if (!bd || blkdev_get(bd, BLK_MODE_READ | BLK_MODE_WRITE))
		return nullptr;
	return bd;
}
