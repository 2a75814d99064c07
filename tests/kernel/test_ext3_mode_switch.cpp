// A page write-out against a switch of its file's data mode (chattr +j /
// -j), on a host mkfs.ext3 volume (hdb, a snapshot): the write-out picks
// its writepage from the mapping's operations, then waits in journal_start
// while the switch, with the journal's updates locked, changes them.
#include "../../fs/ext3/ext3.h"
#include <zuvex/bdev.h>
#include <zuvex/cdev.h>
#include <zuvex/genhd.h>
#include <zuvex/buffer_head.h>
#include <zuvex/err.h>
#include <zuvex/ext3_fs.h>
#include <zuvex/fcntl.h>
#include <zuvex/fs.h>
#include <zuvex/highmem.h>
#include <zuvex/jbd.h>
#include <zuvex/ktest.h>
#include <zuvex/pagemap.h>
#include <zuvex/string.h>
#include <zuvex/syscalls.h>
#include <zuvex/writeback.h>
#include "ktest_threads.h"
#include "private_ns.h"

namespace {

constexpr u32 VOLUME_DEV = MKDEV(3, 64);

bool volume_given()
{
	bdev* bd = open_by_devnum(VOLUME_DEV, BLK_MODE_READ);
	if (IS_ERR(bd))
		return false;
	bool ok = false;
	if (!set_blocksize(bd, 1024)) {
		bh_ref bh = bh_ref::adopt(__bread(bd, 1, 1024));
		const auto* es = bh ? reinterpret_cast<const ext3_super_block*>(bh->b_addr) : nullptr;
		ok = es && es->s_magic == EXT3_SUPER_MAGIC && !memcmp(es->s_volume_name, "zxmodeswitch", 12);
	}
	(void)blkdev_put(bd, BLK_MODE_READ);
	return ok;
}

struct volume {
	ktest_ctx* t;
	private_ns ns;
	bool mounted = false;
	explicit volume(ktest_ctx* tc) : t(tc), ns(tc)
	{
		if (!ns.ok() || sys_mknod(ktest_kbuf("/disk"), S_IFBLK | 0600, (MAJOR(VOLUME_DEV) << 8) | MINOR(VOLUME_DEV)) ||
		    sys_mkdir(ktest_kbuf("/v"), 0755))
			return;
		mounted = sys_mount(ktest_kbuf("/disk"), ktest_kbuf("/v"), ktest_kbuf("ext3"), 0, ktest_kbuf("data=ordered")) == 0;
	}
	~volume()
	{
		if (mounted)
			KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/v")), 0);
	}
	volume(const volume&) = delete;
	volume& operator=(const volume&) = delete;
};

// The writer: the operations it read, then the page's write-out.
struct write_out {
	page* p;
	const mapping_ops* ops;
	int result = 1;
};

void write_out_page(void* arg)
{
	auto* w = static_cast<write_out*>(arg);
	lock_page(w->p);
	(void)clear_page_dirty_for_io(w->p);
	writeback_request wbc{};
	wbc.sync_mode = WB_SYNC_ALL;
	wbc.nr_to_write = 1;
	wbc.range_end = 0x7fffffffffffffffLL;
	w->result = w->ops->writepage(w->p, &wbc);
}

void set_journal_data(inode* ino, bool on)
{
	if (on)
		EXT3_I(ino)->i_flags |= EXT3_JOURNAL_DATA_FL;
	else
		EXT3_I(ino)->i_flags &= ~EXT3_JOURNAL_DATA_FL;
	ext3_aops_choose(ino);
}

void fill_page(page* p, unsigned char c)
{
	void* a = kmap(p);
	memset(a, c, PAGE_CACHE_SIZE);
	kunmap(p);
}

// The file's first block as the disk holds it.
int home_byte(inode* ino, bh_ref* out)
{
	const unsigned long blk = ino->i_mapping->a_ops->bmap(ino->i_mapping, 0);
	if (!blk)
		return -1;
	*out = bh_ref::adopt(__bread(ino->i_sb->s_bdev, blk, ino->i_sb->s_blocksize));
	return *out ? (*out)->b_addr[0] : -1;
}

bool page_buffer_on(page* p, int jlist)
{
	if (!page_has_buffers(p))
		return false;
	buffer_head* head = page_buffers(p);
	buffer_head* bh = head;
	do {
		if (buffer_jbd(bh) && bh2jh(bh)->b_transaction && bh2jh(bh)->b_jlist == jlist)
			return true;
		bh = bh->b_ring_next;
	} while (bh != head);
	return false;
}

struct switch_case {
	const char* name;
	bool to_journal;   // the switch's direction
	int stray_list;    // where the old mode's write-out files the page's buffers
};

// The write-out blocked in journal_start runs after the switch: in the
// old mode, an ordered write-out filed a journal-mode file's buffers as
// ordered data, and a journal write-out journalled an ordered file's page
// (whose blocks its truncation then frees without a revoke).  The page's
// bytes must reach the disk in the new mode.
void write_out_across_switch(ktest_ctx* t, const switch_case& c, const char* path)
{
	volume v(t);
	KT_ASSERT(t, v.mounted);
	long fd = sys_open(ktest_kbuf(path), O_RDWR | O_CREAT | O_TRUNC, 0644);
	KT_ASSERT(t, fd >= 0);
	file* f = fget(static_cast<unsigned>(fd));
	KT_ASSERT(t, f);
	inode* ino = f->f_mapping->host;
	mapping* m = f->f_mapping;
	jbd_journal* j = EXT3_SB(ino->i_sb)->s_journal;
	page* p = nullptr;
	if (c.to_journal) {
		// A hole: the ordered write-out has a block to allocate, so it
		// takes a handle.
		KT_ASSERT_EQ(t, sys_ftruncate(static_cast<unsigned>(fd), PAGE_CACHE_SIZE), 0);
		char b;
		KT_ASSERT_EQ(t, sys_pread64(static_cast<unsigned>(fd), ktest_kbuf(&b), 1, 0), 1);
		p = find_get_page(m, 0);
		KT_ASSERT(t, p);
	} else {
		// Written and on the disk, then journal mode, then stored into as
		// through a mapping: the journal write-out takes a handle.
		static char data[PAGE_CACHE_SIZE];
		memset(data, 'a', sizeof(data));
		KT_ASSERT_EQ(t, sys_write(static_cast<unsigned>(fd), ktest_kbuf(data), sizeof(data)),
			static_cast<ssize_t>(sizeof(data)));
		KT_ASSERT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0);
		KT_ASSERT_EQ(t, ext3_change_inode_journal_flag(ino, 1), 0);
		p = find_get_page(m, 0);
		KT_ASSERT(t, p);
	}
	fill_page(p, 'B');
	KT_EXPECT(t, set_page_dirty(p));
	write_out w{ p, m->a_ops };
	ktest_thread th;
	journal_lock_updates(j);
	const bool started = ktest_thread_run(&th, write_out_page, &w, "ext3_writeout");
	if (started) {
		KT_EXPECT(t, ktest_wait_until([&th] { return ktest_task_sleeps(th.task); }));
		KT_EXPECT_EQ(t, w.result, 1);   // waiting for a handle
		set_journal_data(ino, c.to_journal);
	}
	journal_unlock_updates(j);
	KT_ASSERT(t, started);
	ktest_thread_join(&th);
	KT_EXPECT_EQ(t, w.result, 0);
	KT_EXPECT(t, !page_buffer_on(p, c.stray_list));
	KT_EXPECT_EQ(t, filemap_write_and_wait(m), 0);
	KT_EXPECT_EQ(t, journal_flush(j), 0);
	bh_ref home;
	KT_EXPECT_EQ(t, home_byte(ino, &home), 'B');
	put_page(p);
	fput(f);
	KT_EXPECT_EQ(t, sys_close(static_cast<unsigned>(fd)), 0);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf(path)), 0);
}

void test_write_out_ran_in_the_mode_before_the_switch(ktest_ctx* t)
{
	const switch_case cases[] = {
		{ "ordered to journal", true, BJ_SyncData },
		{ "journal to ordered", false, BJ_Metadata },
	};
	for (const auto& c : cases) {
		printk("ext3: a write-out across a switch %s\n", c.name);
		write_out_across_switch(t, c, c.to_journal ? "/v/to_journal" : "/v/to_ordered");
	}
}

} // namespace

KTEST_SUITE_ENABLED(ext3_mode_switch, volume_given, KTEST_CASE(test_write_out_ran_in_the_mode_before_the_switch));
