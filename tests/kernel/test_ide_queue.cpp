// The block queue of a real disk: hda on QEMU's PIIX, driven by
// tests/host/ide-peer-test, which counts the ATA commands in QEMU's trace and
// reads the image after the guest ended.  The boot option ide_queue=MODE
// picks the work:
//   flush    one blkdev_issue_flush: its result and the queue's ordered mode
//   barrier  a plain write, a data barrier write, a plain write
//   switch   writes queued and in flight while the scheduler changes
//   flushnomem, barriernomem
//            the first flush record of the ordered sequence cannot be
//            allocated: that flush fails and so does its caller, a second
//            flush or barrier after it passes
// and flush0, barrier0: the same after the disk's "wcache" setting was
// written 0 (the driver's set-up turns QEMU's cache on whatever its
// write-cache option said).
#include <zuvex/bdev.h>
#include <zuvex/bio.h>
#include <zuvex/blkdev.h>
#include <zuvex/cdev.h>
#include <zuvex/delay.h>
#include <zuvex/elevator.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/genhd.h>
#include <zuvex/highmem.h>
#include <zuvex/ide.h>
#include <zuvex/init.h>
#include <zuvex/ktest.h>
#include <zuvex/mm.h>
#include <zuvex/printk.h>
#include <zuvex/string.h>

namespace {

constexpr u32 HDA = MKDEV(3, 0);
constexpr unsigned BLK_RW = BLK_MODE_READ | BLK_MODE_WRITE;

char ide_queue_mode[16];

int __init ide_queue_setup(char* s)
{
	strlcpy(ide_queue_mode, s, sizeof(ide_queue_mode));
	return 1;
}
__setup("ide_queue=", ide_queue_setup);

bool mode_given() { return ide_queue_mode[0] != 0; }

// Bios whose ends are counted; the first error is kept.
struct bio_count {
	int done;
	int first_error;
};

void counted_end(bio* b, int error)
{
	auto* c = static_cast<bio_count*>(b->done_private);
	if (error && !c->first_error)
		c->first_error = error;
	__free_page(b->vec_array[0].vec_page);
	bio_put(b);
	c->done++;
}

bio* page_bio(bdev* bd, u32 sector, u8 fill, bio_count* c)
{
	bio* b = bio_alloc(GFP_KERNEL, 1);
	page* p = alloc_page(GFP_KERNEL);
	if (!b || !p)
		return nullptr;
	memset(page_address(p), fill, PAGE_SIZE);
	b->start_sector = sector;
	b->target_bdev = bd;
	if (bio_add_page(b, p, PAGE_SIZE, 0) != static_cast<int>(PAGE_SIZE))
		return nullptr;
	b->on_done = counted_end;
	b->done_private = c;
	return b;
}

void wait_for(bio_count* c, int n)
{
	while (c->done < n)
		msleep(1);
}

// CHECK POWER MODE, the trace's mark around the work: the commands the
// partition scan and the closes send (their flushes) stay outside.
void trace_mark(ktest_ctx* t, blk_queue* q)
{
	ide_taskfile_cmd cmd {};
	cmd.regs.command = ATA_CMD_CHK_POWER;
	cmd.reg_flags = IDE_TFLAG_TF | IDE_TFLAG_DEVICE;
	KT_EXPECT_EQ(t, ide_no_data_taskfile(static_cast<ide_drive*>(q->queuedata), &cmd), 0);
}

// Writes 0 to the drive's "wcache" setting as /proc/ide/hda/settings would.
void write_cache_off(ktest_ctx* t, blk_queue* q)
{
	auto* drive = static_cast<ide_drive*>(q->queuedata);
	for (const ide_proc_setting* s = drive->proc_settings; s && s->name; s++)
		if (!strcmp(s->name, "wcache")) {
			KT_EXPECT_EQ(t, ide_devset_execute(drive, s->ops, 0), 0);
			return;
		}
	ktest_fail(t, __FILE__, __LINE__, "no wcache setting");
}

void show_state(blk_queue* q)
{
	char buf[128];
	elv_scheduler_show(q, buf);
	printk("<6>ide_queue: scheduler %s", buf);
	printk("<6>ide_queue: ordered mode 0x%x\n", q->next_ordered_mode);
}

// A flush is refused only by a queue that has no ordered mode.
void flush_once(ktest_ctx* t, bdev* bd, blk_queue* q)
{
	int r = blkdev_issue_flush(bd, nullptr);
	printk("<6>ide_queue: flush %d\n", r);
	KT_EXPECT_EQ(t, r, q->next_ordered_mode ? 0 : -EOPNOTSUPP);
}

// The barrier is refused only by a queue that has no ordered mode; the
// writes around it always land.
void barrier_between_writes(ktest_ctx* t, bdev* bd, blk_queue* q)
{
	bio_count plain {}, bar {};
	bio* b1 = page_bio(bd, 1000, 0x11, &plain);
	bio* b2 = page_bio(bd, 2000, 0x22, &bar);
	bio* b3 = page_bio(bd, 3000, 0x33, &plain);
	KT_ASSERT(t, b1 && b2 && b3);
	submit_bio(WRITE, b1);
	submit_bio(WRITE | (1 << BIO_RW_BARRIER), b2);
	submit_bio(WRITE, b3);
	wait_for(&plain, 2);
	wait_for(&bar, 1);
	printk("<6>ide_queue: barrier %d, writes %d\n", bar.first_error, plain.first_error);
	KT_EXPECT_EQ(t, plain.first_error, 0);
	KT_EXPECT_EQ(t, bar.first_error, q->next_ordered_mode ? 0 : -EOPNOTSUPP);
}

// No record for the first flush: the caller sees a failure (an error of
// the flush bio is -EIO to blkdev_issue_flush's callers), not success; the
// next flush is sent and passes.
void flush_without_record(ktest_ctx* t, bdev* bd)
{
	ide_disk_test_fail_flush_records(1);
	int r = blkdev_issue_flush(bd, nullptr);
	printk("<6>ide_queue: flush without a record %d\n", r);
	KT_EXPECT_EQ(t, r, -EIO);
	r = blkdev_issue_flush(bd, nullptr);
	printk("<6>ide_queue: flush %d\n", r);
	KT_EXPECT_EQ(t, r, 0);
}

// No record for the barrier's post-flush (the sequence prepares it
// first): the barrier write ends with -ENOMEM (it is on the disk but not
// known to be durable), the writes around it land, and a second barrier
// passes.
void barrier_without_record(ktest_ctx* t, bdev* bd)
{
	ide_disk_test_fail_flush_records(1);
	bio_count plain {}, bar {}, bar2 {};
	bio* b1 = page_bio(bd, 1000, 0x11, &plain);
	bio* b2 = page_bio(bd, 2000, 0x22, &bar);
	bio* b3 = page_bio(bd, 3000, 0x33, &plain);
	KT_ASSERT(t, b1 && b2 && b3);
	submit_bio(WRITE, b1);
	submit_bio(WRITE | (1 << BIO_RW_BARRIER), b2);
	submit_bio(WRITE, b3);
	wait_for(&plain, 2);
	wait_for(&bar, 1);
	bio* b4 = page_bio(bd, 4000, 0x44, &bar2);
	KT_ASSERT(t, b4);
	submit_bio(WRITE | (1 << BIO_RW_BARRIER), b4);
	wait_for(&bar2, 1);
	printk("<6>ide_queue: barrier without a record %d, writes %d, barrier %d\n", bar.first_error,
	       plain.first_error, bar2.first_error);
	KT_EXPECT_EQ(t, bar.first_error, -ENOMEM);
	KT_EXPECT_EQ(t, plain.first_error, 0);
	KT_EXPECT_EQ(t, bar2.first_error, 0);
}

// Writes of 20 pages at a time, each batch followed by a switch while
// those are queued or in flight: every write lands (the host compares the
// image) and each old instance leaves nothing sorted behind.
void switch_under_writes(ktest_ctx* t, bdev* bd, blk_queue* q)
{
	static const char* const order[] = { "deadline", "cfq", "noop", "cfq", "anticipatory", "deadline" };
	bio_count c {};
	int submitted = 0;
	for (const char* name : order) {
		for (int i = 0; i < 20; i++, submitted++) {
			bio* b = page_bio(bd, 8192 + static_cast<u32>(submitted) * 8, static_cast<u8>(submitted + 1), &c);
			KT_ASSERT(t, b);
			submit_bio(WRITE, b);
		}
		KT_EXPECT_EQ(t, elv_switch(q, name), 0);
		KT_EXPECT_EQ(t, unguarded_read(q->nr_sorted), 0u);
		KT_EXPECT_STREQ(t, q->elevator->type->name, name);
	}
	wait_for(&c, submitted);
	KT_EXPECT_EQ(t, c.first_error, 0);
	{
		spin_irq_guard g(q->guard_lock);
		KT_EXPECT_EQ(t, unguarded_read(q->nr_sorted), 0u);
	}
	printk("<6>ide_queue: switched %d writes\n", submitted);
	show_state(q);
}

void test_hda_queue(ktest_ctx* t)
{
	bdev* bd = open_by_devnum(HDA, BLK_RW);
	if (IS_ERR(bd)) {
		ktest_fail(t, __FILE__, __LINE__, "hda missing");
		return;
	}
	blk_queue* q = bdev_get_queue(bd);
	KT_ASSERT(t, q && q->elevator);
	char mode[sizeof(ide_queue_mode)];
	strlcpy(mode, ide_queue_mode, sizeof(mode));
	if (size_t n = strlen(mode); n && mode[n - 1] == '0') {
		mode[n - 1] = 0;
		write_cache_off(t, q);
	}
	show_state(q);
	trace_mark(t, q);
	if (!strcmp(mode, "flush"))
		flush_once(t, bd, q);
	else if (!strcmp(mode, "barrier"))
		barrier_between_writes(t, bd, q);
	else if (!strcmp(mode, "switch"))
		switch_under_writes(t, bd, q);
	else if (!strcmp(mode, "flushnomem"))
		flush_without_record(t, bd);
	else if (!strcmp(mode, "barriernomem"))
		barrier_without_record(t, bd);
	else
		ktest_fail(t, __FILE__, __LINE__, "unknown ide_queue mode");
	trace_mark(t, q);
	blkdev_put(bd, BLK_RW);
}

} // namespace

KTEST_SUITE_ENABLED(ide_queue, mode_given, KTEST_CASE(test_hda_queue));
