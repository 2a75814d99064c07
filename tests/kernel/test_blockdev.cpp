// Block devices on a RAM disk of the test: seeded corrupted MBRs, the
// end-of-device check, flattened submission from a stacked driver, the
// buffer cache (sizes, lookup array, ring replacement, a busy ring of
// another size, free-buffer release) and the claim matrix.
#include <zuvex/bdev.h>
#include <zuvex/bio.h>
#include <zuvex/blkdev.h>
#include <zuvex/buffer_head.h>
#include <zuvex/cdev.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/genhd.h>
#include <zuvex/gfp.h>
#include <zuvex/highmem.h>
#include <zuvex/jiffies.h>
#include <zuvex/ktest.h>
#include <zuvex/pagemap.h>
#include <zuvex/printk.h>
#include <zuvex/random.h>
#include <zuvex/smp_lock.h>
#include <zuvex/string.h>
#include <zuvex/syscalls.h>
#include <zuvex/sysfs.h>
#include <zuvex/vmalloc.h>
#include "ktest_ramdisk.h"
#include "log_capture.h"

namespace {

void put_entry(unsigned char* sector, int i, u8 type, u32 start, u32 count, u8 boot = 0)
{
	unsigned char* e = sector + 446 + 16 * i;
	memset(e, 0, 16);
	e[0] = boot;
	e[4] = type;
	memcpy(e + 8, &start, 4);
	memcpy(e + 12, &count, 4);
	sector[510] = 0x55;
	sector[511] = 0xAA;
}

int rescan(ramdisk* rd, bdev* bd)
{
	mutex_guard g(&bd->bd_mutex);
	return disk_rescan_partitions(rd->disk, bd);
}

void test_corrupted_mbrs_never_escape_the_disk(ktest_ctx* t)
{
	ramdisk rd;
	KT_ASSERT(t, ram_create(&rd, 0, 4096, 16));
	bdev* bd = open_whole(&rd);
	KT_ASSERT(t, bd);
	u32 seed = static_cast<u32>(jiffies) ^ 0x5eedu;
	printk("<6>blockdev: corrupted MBR seed %u\n", seed);
	rnd_state st;
	prandom32_seed(&st, seed, seed * 3 + 1, seed * 7 + 5);
	static const u8 types[] = { 0x83, 0x05, 0x0F, 0x85, 0xFD, 0x54, 0x55, 0x82, 0x00, 0xA5 };
	static const u32 starts[] = { 0, 1, 7, 4095, 4096, 0xFFFFFFFFu, 0xFFFFF000u, 0x80000000u };
	int bad = 0;
	log_capture cap(8192);
	for (int round = 0; round < 200; round++) {
		// A few tables at small sectors, each with random entries.
		for (int s = 0; s < 4; s++) {
			u32 sector = s == 0 ? 0 : prandom32(&st) % 64;
			unsigned char* sec = rd.data + sector * 512ul;
			for (int k = 0; k < 512; k += 4) {
				u32 r = prandom32(&st);
				memcpy(sec + k, &r, 4);
			}
			for (int i = 0; i < 4; i++) {
				u32 r = prandom32(&st);
				u32 start = (r & 3) ? prandom32(&st) % 64 : starts[prandom32(&st) % 8];
				u32 count = (r & 12) ? prandom32(&st) % 5000 : starts[prandom32(&st) % 8];
				put_entry(sec, i, types[prandom32(&st) % 10], start, count, (r & 0x30) ? 0 : 0x80);
			}
			if (prandom32(&st) % 8 == 0)
				sec[511] = 0;
		}
		(void)rescan(&rd, bd);
		disk_part_iter it;
		disk_part_iter_init(&it, rd.disk, 0);
		while (disk_partition* p = disk_part_iter_next(&it))
			if (static_cast<u64>(p->first_sector) + p->size_sectors > rd.sectors || !p->size_sectors)
				bad++;
		disk_part_iter_exit(&it);
		cap.reset();
	}
	KT_EXPECT_EQ(t, bad, 0);
	memset(rd.data, 0, 512);
	KT_EXPECT_EQ(t, rescan(&rd, bd), 0);
	(void)blkdev_put(bd, BLK_MODE_READ | BLK_MODE_WRITE);
	ram_destroy(&rd);
}

int done_calls, done_error;
void record_done(bio* b, int error)
{
	done_calls++;
	done_error = error;
	(void)b;
}

bio* one_sector_bio(bdev* bd, u32 sector, page* p)
{
	bio* b = bio_alloc(GFP_KERNEL, 1);
	b->target_bdev = bd;
	b->start_sector = sector;
	b->on_done = record_done;
	(void)bio_add_page(b, p, 512, 0);
	return b;
}

void test_bio_beyond_the_last_sector(ktest_ctx* t)
{
	ramdisk rd;
	KT_ASSERT(t, ram_create(&rd, 1, 128, 1));
	bdev* bd = open_whole(&rd);
	KT_ASSERT(t, bd);
	page* p = alloc_page(GFP_KERNEL);
	done_calls = 0;
	bio* ok = one_sector_bio(bd, 127, p);
	submit_bio(READ, ok);
	KT_EXPECT_EQ(t, done_calls, 1);
	KT_EXPECT_EQ(t, done_error, 0);
	bio_put(ok);
	log_capture cap;
	bio* past = one_sector_bio(bd, 128, p);
	submit_bio(READ, past);
	KT_EXPECT_EQ(t, done_calls, 2);
	KT_EXPECT_EQ(t, done_error, -EIO);
	KT_EXPECT(t, bio_flagged(past, BIO_EOF));
	KT_EXPECT(t, strstr(cap.text(), "attempt to access beyond end of device\n"));
	KT_EXPECT(t, strstr(cap.text(), "kram1: rw=0, want=129, limit=128\n"));
	bio_put(past);
	// A bio of no sectors skips both checks.
	bio* empty = bio_alloc(GFP_KERNEL, 0);
	empty->target_bdev = bd;
	empty->start_sector = 1000;
	empty->on_done = record_done;
	submit_bio(READ, empty);
	KT_EXPECT_EQ(t, done_error, 0);
	bio_put(empty);
	__free_page(p);
	(void)blkdev_put(bd, BLK_MODE_READ | BLK_MODE_WRITE);
	ram_destroy(&rd);
}

// A stacked device: its handler resubmits to the RAM disk, which must not
// run until the handler has returned.
ramdisk* lower;
int lower_bios_seen_in_handler = -1;
void clone_done(bio* c, int error)
{
	record_done(c, error);
	bio_put(c);
}

int stacked_make_request(blk_queue*, bio* b)
{
	bio* c = bio_clone(b, GFP_KERNEL);
	c->target_bdev = static_cast<bdev*>(b->done_private);
	c->on_done = clone_done;
	int before = lower->bios;
	generic_make_request(c);
	lower_bios_seen_in_handler = lower->bios - before;
	bio_endio(b, 0);
	return 0;
}

void stacked_done(bio* b, int) { bio_put(b); }

void test_stacked_submission_is_queued_not_nested(ktest_ctx* t)
{
	ramdisk rd, top;
	KT_ASSERT(t, ram_create(&rd, 2, 64, 1));
	KT_ASSERT(t, ram_create(&top, 3, 64, 1));
	top.q->bio_handler = stacked_make_request;
	lower = &rd;
	bdev* lbd = open_whole(&rd);
	bdev* tbd = open_whole(&top);
	KT_ASSERT(t, lbd && tbd);
	page* p = alloc_page(GFP_KERNEL);
	bio* b = one_sector_bio(tbd, 3, p);
	b->done_private = lbd;
	b->on_done = stacked_done;
	int before = rd.bios;
	done_calls = 0;
	submit_bio(READ, b);
	KT_EXPECT_EQ(t, lower_bios_seen_in_handler, 0);
	KT_EXPECT_EQ(t, rd.bios - before, 1);
	KT_EXPECT_EQ(t, done_calls, 1);
	__free_page(p);
	(void)blkdev_put(tbd, BLK_MODE_READ | BLK_MODE_WRITE);
	(void)blkdev_put(lbd, BLK_MODE_READ | BLK_MODE_WRITE);
	ram_destroy(&top);
	ram_destroy(&rd);
}

void test_buffer_cache(ktest_ctx* t)
{
	ramdisk rd;
	KT_ASSERT(t, ram_create(&rd, 4, 256, 1));
	for (u32 i = 0; i < 256 * 512; i++)
		rd.data[i] = static_cast<unsigned char>(i / 1024);
	bdev* bd = open_whole(&rd);
	KT_ASSERT(t, bd);
	{
		log_capture cap;
		KT_EXPECT(t, __getblk(bd, 0, 256) == nullptr);
		KT_EXPECT(t, strstr(cap.text(), "getblk(): invalid block size 256 requested\n"));
		KT_EXPECT(t, strstr(cap.text(), "hardsect size: 512\n"));
		KT_EXPECT(t, __getblk(bd, 0, 8192) == nullptr);
	}
	KT_ASSERT_EQ(t, set_blocksize(bd, 1024), 0);
	// Block 5 of 1024 bytes is buffer 1 of page 1.
	buffer_head* b5 = __bread(bd, 5, 1024);
	KT_ASSERT(t, b5);
	KT_EXPECT_EQ(t, b5->b_frame->index, 1ul);
	KT_EXPECT_EQ(t, reinterpret_cast<unsigned long>(b5->b_addr) & 4095, 1024ul);
	KT_EXPECT_EQ(t, static_cast<unsigned char>(b5->b_addr[0]), 5);
	KT_EXPECT(t, bh_lru_slot(0) == b5);
	// Eight more blocks: b5 moves down and the ninth distinct one evicts it.
	buffer_head* others[8];
	for (u32 i = 0; i < 8; i++)
		others[i] = __bread(bd, 20 + i, 1024);
	KT_EXPECT(t, bh_lru_slot(0) == others[7]);
	KT_EXPECT(t, bh_lru_slot(7) == others[0]);
	for (unsigned i = 0; i < BH_LRU_SIZE; i++)
		KT_EXPECT(t, bh_lru_slot(i) != b5);
	// A hit in slot 5 moves to slot 0.
	buffer_head* s5 = bh_lru_slot(5);
	buffer_head* again = __find_get_block(bd, s5->b_blocknr, 1024);
	KT_EXPECT(t, again == s5 && bh_lru_slot(0) == s5);
	brelse(again);
	for (auto* o : others)
		brelse(o);
	// try_to_free_buffers refuses a page with a referenced or dirty buffer.
	lock_page(b5->b_frame);
	KT_EXPECT_EQ(t, try_to_free_buffers(b5->b_frame), 0);
	unlock_page(b5->b_frame);
	// A busy ring of another size neither crashes nor loops for ever.
	{
		log_capture cap;
		KT_EXPECT(t, __getblk(bd, 1, 4096) == nullptr);
		KT_EXPECT(t, strstr(cap.text(), "getblk(): no buffer for block 1 of size 4096"));
	}
	brelse(b5);
	invalidate_bh_lrus();
	// Idle now: the 1024-byte ring is replaced by a 4096-byte one.
	buffer_head* big = __getblk(bd, 1, 4096);
	KT_ASSERT(t, big);
	KT_EXPECT_EQ(t, big->b_size, 4096u);
	KT_EXPECT(t, page_buffers(big->b_frame) == big && big->b_ring_next == big);
	brelse(big);
	invalidate_bh_lrus();
	{
		log_capture cap;
		__brelse(big);   // its count is 0 now
		KT_EXPECT(t, strstr(cap.text(), "VFS: brelse: Trying to free free buffer"));
		KT_EXPECT_EQ(t, atomic_read(&big->b_refs), 0);
	}
	invalidate_bh_lrus();
	(void)blkdev_put(bd, BLK_MODE_READ | BLK_MODE_WRITE);
	ram_destroy(&rd);
}

void test_claim_matrix(ktest_ctx* t)
{
	ramdisk rd;
	KT_ASSERT(t, ram_create(&rd, 5, 2048, 16));
	put_entry(rd.data, 0, 0x83, 64, 512);
	put_entry(rd.data, 1, 0x83, 1024, 512);
	bdev* whole = open_whole(&rd);
	KT_ASSERT(t, whole);
	KT_EXPECT_EQ(t, rescan(&rd, whole), 0);
	bdev* p1 = bdget_disk(rd.disk, 1);
	bdev* p2 = bdget_disk(rd.disk, 2);
	KT_ASSERT(t, p1 && p2);
	KT_ASSERT_EQ(t, blkdev_get(p1, BLK_MODE_READ), 0);
	KT_ASSERT_EQ(t, blkdev_get(p2, BLK_MODE_READ), 0);
	KT_EXPECT_EQ(t, whole->bd_part_opens, 2u);
	int A, B;
	KT_EXPECT_EQ(t, bd_claim(p1, &A), 0);
	KT_EXPECT_EQ(t, bd_claim(whole, &B), -EBUSY);
	KT_EXPECT_EQ(t, bd_claim(p2, &B), 0);
	KT_EXPECT_EQ(t, bd_claim(p1, &B), -EBUSY);
	KT_EXPECT_EQ(t, bd_claim(p1, &A), 0);   // the same holder again
	bd_release(p1);
	bd_release(p1);
	bd_release(p2);
	KT_EXPECT(t, whole->bd_claimer == nullptr && whole->bd_claims == 0);
	KT_EXPECT_EQ(t, bd_claim(whole, &B), 0);
	KT_EXPECT_EQ(t, bd_claim(p1, &A), -EBUSY);
	bd_release(whole);
	(void)blkdev_put(p2, BLK_MODE_READ);
	(void)blkdev_put(p1, BLK_MODE_READ);
	KT_EXPECT_EQ(t, whole->bd_part_opens, 0u);
	(void)blkdev_put(whole, BLK_MODE_READ | BLK_MODE_WRITE);
	ram_destroy(&rd);
}

// Claims on behalf of a stacking disk: one link pair per disk, counted;
// the claim refusals of bd_claim; a disk without a "slaves" directory.
void test_claim_by_disk_links(ktest_ctx* t)
{
	ramdisk rd, top;
	KT_ASSERT(t, ram_create(&rd, 5, 2048, 16));
	KT_ASSERT(t, ram_create(&top, 6, 64, 1));
	put_entry(rd.data, 0, 0x83, 64, 512);
	bdev* whole = open_whole(&rd);
	KT_ASSERT(t, whole);
	KT_EXPECT_EQ(t, rescan(&rd, whole), 0);
	bdev* p1 = bdget_disk(rd.disk, 1);
	KT_ASSERT(t, p1);
	KT_ASSERT_EQ(t, blkdev_get(p1, BLK_MODE_READ), 0);
	kobject* slaves = top.disk->slaves_dir;
	kobject* holders = p1->bd_partition->holders_dir;
	const char* p1_name = kobject_name(&part_to_dev(p1->bd_partition)->kobj);
	int A, B;
	KT_ASSERT_EQ(t, bd_claim_by_disk(p1, &A, top.disk), 0);
	KT_EXPECT(t, sysfs_has_child(slaves, p1_name));
	KT_EXPECT(t, sysfs_has_child(holders, top.disk->name));
	KT_EXPECT_EQ(t, bd_claim_by_disk(p1, &A, top.disk), 0);
	KT_EXPECT_EQ(t, p1->bd_claims, 2);
	KT_EXPECT_EQ(t, bd_claim_by_disk(p1, &B, top.disk), -EBUSY);
	KT_EXPECT_EQ(t, bd_claim(whole, &B), -EBUSY);
	// A disk never added has no "slaves" directory.
	gendisk* loose = alloc_disk(1);
	KT_ASSERT(t, loose);
	KT_EXPECT_EQ(t, bd_claim_by_disk(p1, &A, loose), -EINVAL);
	put_disk(loose);
	bd_release_from_disk(p1, top.disk);
	KT_EXPECT(t, sysfs_has_child(slaves, p1_name));
	bd_release_from_disk(p1, top.disk);
	KT_EXPECT(t, !sysfs_has_child(slaves, p1_name));
	KT_EXPECT(t, !sysfs_has_child(holders, top.disk->name));
	KT_EXPECT(t, p1->bd_claimer == nullptr && whole->bd_claims == 0);
	KT_EXPECT(t, list_empty(unguarded_read(&p1->bd_holder_links)));
	(void)blkdev_put(p1, BLK_MODE_READ);
	(void)blkdev_put(whole, BLK_MODE_READ | BLK_MODE_WRITE);
	ram_destroy(&top);
	ram_destroy(&rd);
}

// A cache page of a filesystem without a releasepage hook holds its buffers
// as private data: reclaim could not drop such pages (a read of a large hole
// ran out of memory), so idle buffers must go and busy ones stay.
void test_idle_buffers_without_releasepage_were_never_freed(ktest_ctx* t)
{
	page* p = alloc_page(GFP_KERNEL);
	KT_ASSERT(t, p);
	lock_page(p);
	create_empty_buffers(p, 1024, 1ul << BH_Uptodate);
	KT_ASSERT(t, page_has_buffers(p));
	buffer_head* held = page_buffers(p)->b_ring_next;
	get_bh(held);
	KT_EXPECT_EQ(t, try_to_release_page(p, GFP_KERNEL), 0);
	KT_EXPECT(t, page_has_buffers(p));
	put_bh(held);
	KT_EXPECT_EQ(t, try_to_release_page(p, GFP_KERNEL), 1);
	KT_EXPECT(t, !page_has_buffers(p) && page_count(p) == 1);
	unlock_page(p);
	__free_page(p);
}

// Buffer heads address their data directly (filesystems read b_addr with
// no mapping call), so the block cache's pages must come from memory the
// kernel always maps.  Its mapping asked for high memory, and with high
// memory present every mount of a block-device filesystem (ext3 on an IDE
// disk under 512 MiB) read its superblock through a null b_addr.  Shown
// by ktest.blockdev_512m, which has high memory.
void test_block_cache_page_in_highmem_left_the_buffer_unmapped(ktest_ctx* t)
{
	ramdisk rd;
	KT_ASSERT(t, ram_create(&rd, 6, 256, 1));
	for (u32 i = 0; i < 256 * 512; i++)
		rd.data[i] = static_cast<unsigned char>(i / 1024 + 1);
	bdev* bd = open_whole(&rd);
	KT_ASSERT(t, bd);
	KT_ASSERT_EQ(t, set_blocksize(bd, 1024), 0);
	if (!totalhigh_pages)
		printk("ktest: no high memory: the block cache cannot be placed there\n");
	for (u32 block = 0; block < 32; block += 3) {
		buffer_head* bh = __bread(bd, block, 1024);
		KT_ASSERT(t, bh);
		KT_EXPECT(t, !page_is_highmem(bh->b_frame));
		KT_EXPECT(t, bh->b_addr == static_cast<char*>(page_address(bh->b_frame)) + (block % 4) * 1024);
		if (bh->b_addr && page_address(bh->b_frame))
			KT_EXPECT_EQ(t, static_cast<u32>(static_cast<unsigned char>(bh->b_addr[1023])), block + 1);
		brelse(bh);
	}
	invalidate_bh_lrus();
	(void)blkdev_put(bd, BLK_MODE_READ | BLK_MODE_WRITE);
	ram_destroy(&rd);
}

// The driver's open and release run under the big kernel lock, for the
// whole disk and for a partition (whose open also opens the whole disk),
// and the lock is given back afterwards.
void test_open_and_close_under_the_big_kernel_lock(ktest_ctx* t)
{
	ramdisk rd;
	KT_ASSERT(t, ram_create(&rd, 5, 2048, 16));
	put_entry(rd.data, 0, 0x83, 64, 512);
	bdev* whole = open_whole(&rd);
	KT_ASSERT(t, whole);
	KT_EXPECT_EQ(t, rescan(&rd, whole), 0);
	bdev* p1 = bdget_disk(rd.disk, 1);
	KT_ASSERT(t, p1);
	KT_ASSERT_EQ(t, blkdev_get(p1, BLK_MODE_READ), 0);
	KT_EXPECT(t, !kernel_locked());
	(void)blkdev_put(p1, BLK_MODE_READ);
	(void)blkdev_put(whole, BLK_MODE_READ | BLK_MODE_WRITE);
	KT_EXPECT(t, !kernel_locked());
	KT_EXPECT(t, rd.opens >= 2 && rd.releases >= 2);
	KT_EXPECT_EQ(t, rd.opens_locked, rd.opens);
	KT_EXPECT_EQ(t, rd.releases_locked, rd.releases);
	ram_destroy(&rd);
}

// Freezing a device: freezes nest and each needs its thaw, a thaw of a
// device that is not frozen is -EINVAL, and the mount lock is held from
// the first freeze to the last thaw.  (With no filesystem mounted there
// is no superblock to hand back; ext3's freeze is shown by
// user.ext3_freeze_and_growth.)
void test_freeze_nests_and_holds_the_mount_lock(ktest_ctx* t)
{
	ramdisk rd;
	KT_ASSERT(t, ram_create(&rd, 5, 256, 1));
	bdev* bd = open_whole(&rd);
	KT_ASSERT(t, bd);
	KT_EXPECT_EQ(t, thaw_bdev(bd, nullptr), -EINVAL);
	KT_EXPECT(t, freeze_bdev(bd) == nullptr);
	KT_EXPECT(t, freeze_bdev(bd) == nullptr);
	KT_EXPECT_EQ(t, bd->bd_freeze_depth, 2);
	KT_EXPECT(t, down_trylock(&bd->bd_mount_lock) != 0);
	KT_EXPECT_EQ(t, thaw_bdev(bd, nullptr), 0);
	KT_EXPECT_EQ(t, bd->bd_freeze_depth, 1);
	KT_EXPECT(t, down_trylock(&bd->bd_mount_lock) != 0);
	KT_EXPECT_EQ(t, thaw_bdev(bd, nullptr), 0);
	KT_EXPECT_EQ(t, bd->bd_freeze_depth, 0);
	KT_EXPECT_EQ(t, thaw_bdev(bd, nullptr), -EINVAL);
	if (!down_trylock(&bd->bd_mount_lock))
		up(&bd->bd_mount_lock);
	else
		ktest_fail(t, __FILE__, __LINE__, "the mount lock stayed taken after the last thaw");
	(void)blkdev_put(bd, BLK_MODE_READ | BLK_MODE_WRITE);
	ram_destroy(&rd);
}


// A read that failed once marked its page; the mark stayed through the next
// read, whose completion took the page as failed however it went, so the
// block stayed unreadable while the page was cached.
void test_read_after_a_failed_read_stayed_failed(ktest_ctx* t)
{
	ramdisk rd;
	KT_ASSERT(t, ram_create(&rd, 6, 64, 1));
	for (u32 i = 0; i < 64 * 512; i++)
		rd.data[i] = static_cast<unsigned char>(i / 4096 + 0x41);
	KT_ASSERT_EQ(t, sys_mknod(ktest_kbuf("/ktest_reread"), S_IFBLK | 0600, new_encode_dev(disk_devt(rd.disk))), 0);
	long fd = sys_open(ktest_kbuf("/ktest_reread"), O_RDONLY, 0);
	KT_ASSERT(t, fd >= 0);
	// No read-ahead: each read asks for its own page only.
	file* f = fget(static_cast<unsigned>(fd));
	KT_ASSERT(t, f);
	f->f_ra.ra_pages = 0;
	fput(f);
	static char buf[4096];
	rd.fail_reads = 1;
	KT_EXPECT_EQ(t, sys_pread64(static_cast<unsigned>(fd), ktest_kbuf(buf), sizeof(buf), 4096), -EIO);
	KT_EXPECT_EQ(t, rd.fail_reads, 0);
	// The disk answers again: so does the read.
	KT_EXPECT_EQ(t, sys_pread64(static_cast<unsigned>(fd), ktest_kbuf(buf), sizeof(buf), 4096), 4096);
	KT_EXPECT_EQ(t, buf[0], 0x42);
	KT_EXPECT_EQ(t, buf[4095], 0x42);
	KT_EXPECT_EQ(t, sys_close(static_cast<unsigned>(fd)), 0);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/ktest_reread")), 0);
	ram_destroy(&rd);
}

// set_blocksize refuses sizes that are not a power of two in 512..4096 or
// lie below the hardware sector (1024 on a disk of 2048-byte sectors);
// the current size again writes nothing out.  A device file seeks to
// exactly the device's size, and not one byte beyond (the position stays).
void test_set_blocksize_refusals_and_seeks_at_the_device_end(ktest_ctx* t)
{
	ramdisk rd;
	KT_ASSERT(t, ram_create(&rd, 6, 64, 1));
	blk_queue_hardsect_size(rd.q, 2048);
	bdev* bd = open_whole(&rd);
	KT_ASSERT(t, bd);
	static const int refused[] = { 1024, 512, 3072, 8192, 256, 0, -2048 };
	for (int size : refused)
		KT_EXPECT_EQ(t, set_blocksize(bd, size), -EINVAL);
	KT_ASSERT_EQ(t, set_blocksize(bd, 2048), 0);
	buffer_head* bh = __bread(bd, 3, 2048);
	KT_ASSERT(t, bh);
	mark_buffer_dirty(bh);
	int bios = rd.bios;
	KT_EXPECT_EQ(t, set_blocksize(bd, 2048), 0);
	KT_EXPECT_EQ(t, rd.bios, bios);
	KT_EXPECT(t, buffer_dirty(bh));
	brelse(bh);
	(void)blkdev_put(bd, BLK_MODE_READ | BLK_MODE_WRITE);
	KT_ASSERT_EQ(t, sys_mknod(ktest_kbuf("/ktest_seek"), S_IFBLK | 0600, new_encode_dev(disk_devt(rd.disk))), 0);
	long fd = sys_open(ktest_kbuf("/ktest_seek"), O_RDONLY, 0);
	KT_ASSERT(t, fd >= 0);
	const unsigned f = static_cast<unsigned>(fd);
	constexpr long SIZE = 64 * 512;
	KT_EXPECT_EQ(t, sys_lseek(f, 0, SEEK_END), SIZE);
	KT_EXPECT_EQ(t, sys_lseek(f, 0, SEEK_SET), 0);
	KT_EXPECT_EQ(t, sys_lseek(f, SIZE, SEEK_SET), SIZE);
	KT_EXPECT_EQ(t, sys_lseek(f, SIZE + 1, SEEK_SET), -EINVAL);
	KT_EXPECT_EQ(t, sys_lseek(f, 1, SEEK_END), -EINVAL);
	KT_EXPECT_EQ(t, sys_lseek(f, 1, SEEK_CUR), -EINVAL);
	KT_EXPECT_EQ(t, sys_lseek(f, -1, SEEK_SET), -EINVAL);
	KT_EXPECT_EQ(t, sys_lseek(f, 0, SEEK_CUR), SIZE);
	KT_EXPECT_EQ(t, sys_close(f), 0);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/ktest_seek")), 0);
	ram_destroy(&rd);
}

// A FAT volume of 512-byte sectors on a disk whose hardware sectors are
// 1024 bytes cannot be read by its own sectors: the mount is refused with
// -EIO and the message, silent or not (the message is not one that
// silence hides); with 512-byte hardware sectors the same volume mounts.
void test_fat_logical_sector_too_small_for_the_device(ktest_ctx* t)
{
	ramdisk rd;
	KT_ASSERT(t, ram_create(&rd, 6, 2880, 1));
	// An empty FAT12 floppy: boot sector, two 9-sector tables, the root.
	unsigned char* b = rd.data;
	static const unsigned char head[] = { 0xEB, 0x3C, 0x90, 'Z', 'U', 'V', 'E', 'X', 'F', 'A', 'T', 0x00, 0x02, 1, 1, 0,
		2, 224, 0, 2880 & 0xFF, 2880 >> 8, 0xF0, 9, 0, 18, 0, 2, 0 };
	memcpy(b, head, sizeof(head));
	b[38] = 0x29;
	memcpy(b + 43, "NO NAME    FAT12   ", 19);
	b[510] = 0x55;
	b[511] = 0xAA;
	for (int table = 0; table < 2; table++) {
		unsigned char* fat = b + (1 + 9 * table) * 512;
		fat[0] = 0xF0, fat[1] = 0xFF, fat[2] = 0xFF;
	}
	KT_ASSERT_EQ(t, sys_mknod(ktest_kbuf("/ktest_fat"), S_IFBLK | 0600, new_encode_dev(disk_devt(rd.disk))), 0);
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/ktest_fatm"), 0755), 0);
	static const struct {
		unsigned short hardsect;
		unsigned long flags;
		long result;
	} cases[] = { { 1024, 0, -EIO }, { 1024, MF_SILENT, -EIO }, { 512, 0, 0 } };
	for (auto& c : cases) {
		blk_queue_hardsect_size(rd.q, c.hardsect);
		long r;
		bool said;
		{
			log_capture log;
			r = sys_mount(ktest_kbuf("/ktest_fat"), ktest_kbuf("/ktest_fatm"), ktest_kbuf("vfat"), c.flags, nullptr);
			said = strstr(log.text(),
				       "<3>FAT: logical sector size too small for device (logical sector size = 512)\n") != nullptr;
		}
		KT_EXPECT_EQ(t, r, c.result);
		KT_EXPECT_EQ(t, said, c.result != 0);
		if (!r)
			KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/ktest_fatm")), 0);
	}
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/ktest_fatm")), 0);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/ktest_fat")), 0);
	ram_destroy(&rd);
}

} // namespace

KTEST_SUITE(blockdev, KTEST_CASE(test_corrupted_mbrs_never_escape_the_disk), KTEST_CASE(test_bio_beyond_the_last_sector),
	KTEST_CASE(test_stacked_submission_is_queued_not_nested), KTEST_CASE(test_buffer_cache),
	KTEST_CASE(test_claim_matrix), KTEST_CASE(test_claim_by_disk_links), KTEST_CASE(test_idle_buffers_without_releasepage_were_never_freed),
	KTEST_CASE(test_block_cache_page_in_highmem_left_the_buffer_unmapped),
	KTEST_CASE(test_set_blocksize_refusals_and_seeks_at_the_device_end),
	KTEST_CASE(test_fat_logical_sector_too_small_for_the_device),
	KTEST_CASE(test_open_and_close_under_the_big_kernel_lock), KTEST_CASE(test_freeze_nests_and_holds_the_mount_lock),
	KTEST_CASE(test_read_after_a_failed_read_stayed_failed));
