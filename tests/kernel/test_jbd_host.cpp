// The journal on IDE disks made and checked by the host (tests/host/jbd-peer-test):
// hda is a journal device made by `mke2fs -O journal_dev`, hdb the
// filesystem device.  The boot option jbd_host=MODE picks the work:
//   logdump  known transactions left in the log for `debugfs logdump`;
//   replay   journal_load replays what the host (or a killed guest) left;
//   crash    transactions writing their number into groups of blocks until
//            the host kills QEMU;
//   eio      a log write that fails (blkdebug): the abort and its errors;
//   eio_run  the same inside a 40-block transaction's many-block log write.
#include <zuvex/bdev.h>
#include <zuvex/cdev.h>
#include <zuvex/buffer_head.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/genhd.h>
#include <zuvex/init.h>
#include <zuvex/jbd.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/printk.h>
#include <zuvex/string.h>
#include "log_capture.h"

namespace {

constexpr u32 JDEV = MKDEV(3, 0), FSDEV = MKDEV(3, 64);
constexpr unsigned BLK_RW = BLK_MODE_READ | BLK_MODE_WRITE;

// The workload's blocks (free blocks of the host's filesystem).
constexpr u32 AREA = 12000;
constexpr u32 CRASH_GROUPS = 64, CRASH_GROUP_BLOCKS = 8;
// Beyond the groups: the number of the transaction about to start, written
// straight to the device (not journalled) and waited for before the start,
// so the killed image itself bounds what a replay may show.
constexpr u32 CRASH_STARTED = AREA + CRASH_GROUPS * CRASH_GROUP_BLOCKS;
constexpr u32 CRASH_STARTED_MAGIC = 0x5354524bu;

char jbd_host_mode[16];

int __init jbd_host_setup(char* s)
{
	strlcpy(jbd_host_mode, s, sizeof(jbd_host_mode));
	return 1;
}
__setup("jbd_host=", jbd_host_setup);

bool mode_given() { return jbd_host_mode[0] != 0; }

struct host_rig {
	bdev* jd = nullptr;
	bdev* fd = nullptr;
	int bs = 0;
	jbd_journal* j = nullptr;
};

// The journal device's own superblock (ext2 layout at byte 1024) gives
// the block size and length; the journal superblock follows it.
jbd_journal* open_host_journal(ktest_ctx* t, host_rig* r)
{
	r->jd = open_by_devnum(JDEV, BLK_RW);
	r->fd = open_by_devnum(FSDEV, BLK_RW);
	if (IS_ERR(r->jd) || IS_ERR(r->fd)) {
		ktest_fail(t, __FILE__, __LINE__, "hda/hdb missing");
		return nullptr;
	}
	if (set_blocksize(r->jd, 1024))
		return nullptr;
	buffer_head* bh = __bread(r->jd, 1, 1024);
	if (!bh)
		return nullptr;
	u32 blocks, log_bs;
	memcpy(&blocks, bh->b_addr + 4, 4);
	memcpy(&log_bs, bh->b_addr + 24, 4);
	__brelse(bh);
	r->bs = 1024 << log_bs;
	if (set_blocksize(r->jd, r->bs) || set_blocksize(r->fd, r->bs))
		return nullptr;
	u32 start = r->bs == 1024 ? 2 : 1;
	r->j = journal_init_dev(r->jd, r->fd, start, blocks, r->bs);
	if (!r->j)
		return nullptr;
	int err = journal_load(r->j);
	printk("jbd_host: load %d\n", err);
	if (err) {
		(void)journal_destroy(r->j);
		r->j = nullptr;
	}
	return r->j;
}

int fill_block(journal_handle* h, host_rig* r, u32 blk, u32 v, bool magic)
{
	buffer_head* bh = __getblk(r->fd, blk, r->bs);
	if (!bh)
		return -ENOMEM;
	int err = journal_get_write_access(h, bh);
	if (!err) {
		u32* w = reinterpret_cast<u32*>(bh->b_addr);
		for (int i = 0; i < r->bs / 4; i++)
			w[i] = v ^ (blk << 16) ^ i;
		if (magic)
			w[0] = jbd_be32(JBD_MAGIC);
		bh_set(bh, BH_Uptodate);
		err = journal_dirty_metadata(h, bh);
	}
	__brelse(bh);
	return err;
}

int stop_sync(journal_handle* h)
{
	h->h_flags |= JH_SYNC;
	return journal_stop(h);
}

void logdump_work(ktest_ctx* t, host_rig* r)
{
	jbd_journal* j = r->j;
	// Three descriptor groups, one escaped block.
	u32 tid = j->j_transaction_sequence;
	journal_handle* h = journal_start(j, 300);
	KT_ASSERT(t, !IS_ERR(h));
	for (u32 b = AREA; b < AREA + 300; b++)
		KT_ASSERT_EQ(t, fill_block(h, r, b, tid, b == AREA + 150), 0);
	KT_ASSERT_EQ(t, stop_sync(h), 0);
	printk("jbd_host: tid %u blocks %u-%u escaped %u\n", tid, AREA, AREA + 299, AREA + 150);
	// Revokes of ten blocks, and five new ones.
	tid = j->j_transaction_sequence;
	h = journal_start(j, 20);
	KT_ASSERT(t, !IS_ERR(h));
	for (u32 b = AREA + 290; b < AREA + 300; b++) {
		buffer_head* bh = __getblk(r->fd, b, r->bs);
		KT_ASSERT_EQ(t, journal_revoke(h, b, bh), 0);
	}
	for (u32 b = AREA + 300; b < AREA + 305; b++)
		KT_ASSERT_EQ(t, fill_block(h, r, b, tid, false), 0);
	KT_ASSERT_EQ(t, stop_sync(h), 0);
	printk("jbd_host: tid %u blocks %u-%u revoked %u-%u\n", tid, AREA + 300, AREA + 304, AREA + 290, AREA + 299);
	// One revoked block logged again: its revoke is cancelled.
	tid = j->j_transaction_sequence;
	h = journal_start(j, 2);
	KT_ASSERT(t, !IS_ERR(h));
	KT_ASSERT_EQ(t, fill_block(h, r, AREA + 295, tid, false), 0);
	KT_ASSERT_EQ(t, stop_sync(h), 0);
	printk("jbd_host: tid %u blocks %u-%u\n", tid, AREA + 295, AREA + 295);
	// The log stays as it is (no checkpoint) for the host to read.
	KT_EXPECT_EQ(t, sync_blockdev(r->jd), 0);
}

int record_started(host_rig* r, u32 i)
{
	buffer_head* bh = __getblk(r->fd, CRASH_STARTED, r->bs);
	if (!bh)
		return -ENOMEM;
	memset(bh->b_addr, 0, r->bs);
	const u32 rec[2] = { CRASH_STARTED_MAGIC, i };
	memcpy(bh->b_addr, rec, sizeof(rec));
	bh_set(bh, BH_Uptodate);
	mark_buffer_dirty(bh);
	int err = sync_dirty_buffer(bh);
	__brelse(bh);
	return err;
}

void crash_work(ktest_ctx* t, host_rig* r)
{
	for (u32 i = 1;; i++) {
		u32 g = (i * 37) % CRASH_GROUPS;
		KT_ASSERT_EQ(t, record_started(r, i), 0);
		journal_handle* h = journal_start(r->j, CRASH_GROUP_BLOCKS);
		KT_ASSERT(t, !IS_ERR(h));
		for (u32 k = 0; k < CRASH_GROUP_BLOCKS; k++)
			KT_ASSERT_EQ(t, fill_block(h, r, AREA + g * CRASH_GROUP_BLOCKS + k, i, false), 0);
		KT_ASSERT_EQ(t, stop_sync(h), 0);
		printk("jbd_host: committed %u\n", i);
	}
}

// After an aborted commit: no handle starts (EROFS) and the journal's
// destruction reports the write error.
void expect_aborted_then_destroy(ktest_ctx* t, host_rig* r)
{
	journal_handle* h = journal_start(r->j, 1);
	KT_EXPECT_EQ(t, PTR_ERR(h), -EROFS);
	printk("jbd_host: start after abort %ld\n", PTR_ERR(h));
	int err = journal_destroy(r->j);
	r->j = nullptr;
	KT_EXPECT_EQ(t, err, -EIO);
	printk("jbd_host: destroy %d\n", err);
}

void eio_work(ktest_ctx* t, host_rig* r)
{
	jbd_journal* j = r->j;
	char name[DISK_NAME_LEN];
	char want[64];
	scnprintf(want, sizeof(want), "Aborting journal on device %s.", bdevname(r->jd, name));
	{
		log_capture cap;
		journal_handle* h = journal_start(j, 4);
		KT_ASSERT(t, !IS_ERR(h));
		for (u32 b = AREA; b < AREA + 4; b++)
			KT_EXPECT_EQ(t, fill_block(h, r, b, 1, false), 0);
		KT_EXPECT_EQ(t, stop_sync(h), -EIO);
		KT_EXPECT(t, strstr(cap.text(), want));
	}
	printk("jbd_host: %s\n", want);
	expect_aborted_then_destroy(t, r);
}

// A transaction of 40 blocks whose log write fails inside its run: the
// host's blkdebug refuses one log block of the many the commit sends as
// one write.
void eio_run_work(ktest_ctx* t, host_rig* r)
{
	jbd_journal* j = r->j;
	const u32 tid = j->j_transaction_sequence;
	journal_handle* h = journal_start(j, 40);
	KT_ASSERT(t, !IS_ERR(h));
	for (u32 b = AREA; b < AREA + 40; b++)
		KT_EXPECT_EQ(t, fill_block(h, r, b, tid, false), 0);
	KT_EXPECT_EQ(t, stop_sync(h), -EIO);
	KT_EXPECT(t, j->j_flags & JBD_ABORT);
	printk("jbd_host: tid %u failed run\n", tid);
	expect_aborted_then_destroy(t, r);
}

void test_host_journal(ktest_ctx* t)
{
	host_rig r;
	jbd_journal* j = open_host_journal(t, &r);
	KT_ASSERT(t, j);
	if (!strcmp(jbd_host_mode, "logdump")) {
		logdump_work(t, &r);
		return;   // left loaded: the log must stay for the host
	}
	if (!strcmp(jbd_host_mode, "crash"))
		crash_work(t, &r);
	else if (!strcmp(jbd_host_mode, "eio"))
		eio_work(t, &r);
	else if (!strcmp(jbd_host_mode, "eio_run"))
		eio_run_work(t, &r);
	if (r.j) {
		int err = journal_destroy(r.j);
		printk("jbd_host: destroy %d\n", err);
		KT_EXPECT_EQ(t, err, 0);
	}
	KT_EXPECT_EQ(t, sync_blockdev(r.fd), 0);
	(void)blkdev_put(r.jd, BLK_RW);
	(void)blkdev_put(r.fd, BLK_RW);
}

KTEST_SUITE_ENABLED(jbd_host, mode_given, KTEST_CASE(test_host_journal));

} // namespace
