// Block majors, disk numbers and names, device records and their sizes,
// and the end-of-device check of bio submission.
#include <zuvex/bdev.h>
#include <zuvex/bio.h>
#include <zuvex/blkdev.h>
#include <zuvex/cdev.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/genhd.h>
#include <zuvex/ktest.h>
#include <zuvex/string.h>
#include "alloc_fault.h"
#include "ktest_ramdisk.h"
#include "log_capture.h"
#include <initializer_list>

namespace {

void test_register_blkdev_dynamic_search_from_254(ktest_ctx* t)
{
	int a = register_blkdev(0, "ktest_a");
	int b = register_blkdev(0, "ktest_b");
	KT_EXPECT_EQ(t, a, 254);
	KT_EXPECT_EQ(t, b, 253);
	// A fixed major already taken is refused; loop's 7 is there.
	KT_EXPECT_EQ(t, register_blkdev(7, "ktest_c"), -EBUSY);
	KT_EXPECT_EQ(t, register_blkdev(200, "ktest_d"), 0);
	unregister_blkdev(200, "ktest_d");
	unregister_blkdev(static_cast<unsigned>(b), "ktest_b");
	unregister_blkdev(static_cast<unsigned>(a), "ktest_a");
	// Freed again: the search finds 254 once more.
	int c = register_blkdev(0, "ktest_e");
	KT_EXPECT_EQ(t, c, 254);
	unregister_blkdev(static_cast<unsigned>(c), "ktest_e");
}

void test_bd_set_size_picks_lowest_set_power(ktest_ctx* t)
{
	bdev* bd = bdget(MKDEV(250, 3));
	KT_ASSERT(t, bd);
	struct { u64 size; unsigned bsize; } cases[] = {
		{ 1000448, 1024 }, { 1000000, 512 }, { 2097152, 4096 }, { 6144, 2048 },
	};
	for (auto& c : cases) {
		bd_set_size(bd, c.size);
		KT_EXPECT_EQ(t, bd->bd_blocksize, c.bsize);
		KT_EXPECT_EQ(t, 1u << bd->bd_cache_inode->i_blkbits, c.bsize);
	}
	// set_blocksize refuses sizes that are not powers of two in 512..4096.
	for (int bad : { 256, 768, 8192, 0 })
		KT_EXPECT_EQ(t, set_blocksize(bd, bad), -EINVAL);
	KT_EXPECT_EQ(t, set_blocksize(bd, 1024), 0);
	KT_EXPECT_EQ(t, bd->bd_blocksize, 1024u);
	// The same number finds the same record.
	bdev* again = bdget(MKDEV(250, 3));
	KT_EXPECT(t, again == bd);
	bdput(again);
	bdput(bd);
}

void test_partition_names(ktest_ctx* t)
{
	gendisk* d = alloc_disk(16);
	KT_ASSERT(t, d);
	char buf[DISK_NAME_LEN];
	strlcpy(d->name, "loop0", sizeof(d->name));
	disk_partition_name(d, 1, buf);
	KT_EXPECT_STREQ(t, buf, "loop0p1");
	disk_partition_name(d, 0, buf);
	KT_EXPECT_STREQ(t, buf, "loop0");
	strlcpy(d->name, "hda", sizeof(d->name));
	disk_partition_name(d, 5, buf);
	KT_EXPECT_STREQ(t, buf, "hda5");
	char u[32];
	KT_EXPECT_STREQ(t, __bdevname(MKDEV(3, 65), u), "unknown-block(3,65)");
	// Growing the table stops at the minor count.
	KT_EXPECT_EQ(t, disk_part_table_grow(d, 15), 0);
	KT_EXPECT_EQ(t, disk_part_table_grow(d, 16), -EINVAL);
	put_disk(d);
}

int done_error;
int done_calls;
void record_done(bio*, int error)
{
	done_calls++;
	done_error = error;
}

void test_bio_to_device_without_queue_fails(ktest_ctx* t)
{
	bdev* bd = bdget(MKDEV(250, 9));
	KT_ASSERT(t, bd);
	bio* b = bio_alloc(GFP_KERNEL, 0);
	KT_ASSERT(t, b);
	b->target_bdev = bd;
	b->on_done = record_done;
	done_calls = 0;
	log_capture cap;
	submit_bio(READ, b);
	KT_EXPECT_EQ(t, done_calls, 1);
	KT_EXPECT_EQ(t, done_error, -EIO);
	KT_EXPECT(t, strstr(cap.text(), "Trying to access nonexistent block-device"));
	bio_put(b);
	bdput(bd);
}

// The disk held no reference to its queue: after the driver deleted the
// disk and cleaned its queue up, an opener still holding the disk reached
// a freed queue through it (its backing information, its flags).
void test_disk_released_after_its_queue_reached_a_freed_queue(ktest_ctx* t)
{
	ramdisk rd;
	KT_ASSERT(t, ram_create(&rd, 7, 64, 1));
	blk_queue* q = rd.q;
	blk_queue_get(q);   // the test's own: q stays readable whatever the disk does
	gendisk* opener = get_disk(rd.disk);
	KT_ASSERT(t, opener);
	ram_destroy(&rd);
	// The driver's reference is gone; the disk's stays with the disk.
	KT_EXPECT_EQ(t, unguarded_read(q->refs), 2);
	KT_EXPECT(t, opener->queue == q);
	put_disk(opener);
	KT_EXPECT_EQ(t, unguarded_read(q->refs), 1);
	blk_queue_put(q);
}

// add_disk dropped the result of entering the disk's numbers into the
// number map: without memory for it the disk was registered and scanned
// but unreachable by its number, and nothing said so.
const blkdev_ops region_ops = {};
void test_add_disk_lost_its_number_region_silently(ktest_ctx* t)
{
	int major = register_blkdev(0, "ktest_region");
	KT_ASSERT(t, major > 0);
	blk_queue* q = blk_alloc_queue(GFP_KERNEL);
	KT_ASSERT(t, q);
	gendisk* disk = alloc_disk(1);
	KT_ASSERT(t, disk);
	disk->major_no = major;
	disk->queue = q;
	disk->dev_ops = &region_ops;
	scnprintf(disk->name, sizeof(disk->name), "kregion0");
	{
		log_capture cap;
		{
			alloc_fault_scope fail(0);
			add_disk(disk);
			KT_EXPECT(t, fail.failed() > 0);
		}
		KT_EXPECT(t, strstr(cap.text(), "no device-number region for kregion0"));
	}
	int part = -1;
	KT_EXPECT(t, !gendisk_find_by_devt(MKDEV(static_cast<unsigned>(major), 0), &part));
	// Not published: no sysfs directory of the disk was made.
	KT_EXPECT(t, !disk->slaves_dir);
	del_gendisk(disk);
	put_disk(disk);
	blk_cleanup_queue(q);
	unregister_blkdev(static_cast<unsigned>(major), "ktest_region");
}

} // namespace

KTEST_SUITE(genhd, KTEST_CASE(test_register_blkdev_dynamic_search_from_254),
	KTEST_CASE(test_bd_set_size_picks_lowest_set_power), KTEST_CASE(test_partition_names),
	KTEST_CASE(test_bio_to_device_without_queue_fails),
	KTEST_CASE(test_disk_released_after_its_queue_reached_a_freed_queue),
	KTEST_CASE(test_add_disk_lost_its_number_region_silently));
