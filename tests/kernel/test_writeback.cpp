// Inode writeback on a filesystem of the test: the dirty list's order,
// requeueing after a write, the syncing bit, periodic and background
// passes, a memory-backed inode's record, sync writing inode records, the
// cyclic wrap of the page walker, and a device's part of the dirty limit.
#include <zuvex/backing-dev.h>
#include <zuvex/bdev.h>
#include <zuvex/buffer_head.h>
#include <zuvex/genhd.h>
#include <zuvex/highmem.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/jiffies.h>
#include <zuvex/mpage.h>
#include <zuvex/string.h>
#include <zuvex/ktest.h>
#include <zuvex/pagemap.h>
#include <zuvex/pagevec.h>
#include <zuvex/preempt.h>
#include <zuvex/syscalls.h>
#include <zuvex/writeback.h>
#include "ktest_ramdisk.h"

namespace {

// What the filesystem was asked to write, in order.
constexpr int LOG_MAX = 32;
unsigned long written_inodes[LOG_MAX];
int written_waits[LOG_MAX];
int nr_written;
unsigned long written_pages[LOG_MAX];
int nr_pages_written;
// Set by a case: the record write dirties the inode again and notes
// whether that made it the dirty list's newest entry.
bool redirty_in_write;
int newest_during_write = -1;

bool on_list(list_head* head, inode* ino) __must_hold(inode_lock)
{
	list_for_each(p, head)
		if (p == &ino->i_list_link)
			return true;
	return false;
}

bool queued(inode* ino)
{
	spin_guard g(&inode_lock);
	superblock* sb = ino->i_sb;
	return on_list(&sb->s_dirty_inodes, ino) || on_list(&sb->s_io_inodes, ino) ||
	       on_list(&sb->s_more_io_inodes, ino);
}

int wbt_write_inode(inode* ino, int wait)
{
	if (nr_written < LOG_MAX) {
		written_waits[nr_written] = wait;
		written_inodes[nr_written++] = ino->i_ino;
	}
	if (redirty_in_write) {
		redirty_in_write = false;
		mark_inode_dirty_sync(ino);
		spin_guard g(&inode_lock);
		newest_during_write = ino->i_sb->s_dirty_inodes.next == &ino->i_list_link;
	}
	return 0;
}

int wbt_writepage(page* p, writeback_request*)
{
	if (nr_pages_written < LOG_MAX)
		written_pages[nr_pages_written++] = p->index;
	(void)test_set_page_writeback(p);
	unlock_page(p);
	end_page_writeback(p);
	return 0;
}

const super_ops wbt_sops = { .write_inode = wbt_write_inode };
const mapping_ops wbt_aops = { .writepage = wbt_writepage, .set_page_dirty = __set_page_dirty_nobuffers };
backing_dev_info wbt_bdi = { .ra_pages = 0, .capabilities = BDI_CAP_NO_ACCT_DIRTY, .max_ratio = 100 };
backing_dev_info wbt_memory_bdi = { .ra_pages = 0, .capabilities = BDI_CAP_NO_ACCT_DIRTY | BDI_CAP_NO_WRITEBACK,
				    .max_ratio = 100 };

int wbt_fill(superblock* sb, void*, int)
{
	sb->s_ops = &wbt_sops;
	inode* root = new_inode(sb);
	if (!root)
		return -ENOMEM;
	root->i_mode = S_IFDIR | 0755;
	sb->s_root = d_alloc_root(root);
	return sb->s_root ? 0 : -ENOMEM;
}

int wbt_get_sb(fs_type* type, unsigned flags, const char*, void* data, vfsmount* mnt)
{
	return get_sb_nodev(type, flags, data, wbt_fill, mnt);
}

fs_type wbt_type = { .fs_name = "wbtest", .get_sb = wbt_get_sb, .kill_super = kill_anon_super };

struct wbt_fs {
	vfsmount* mnt = nullptr;
	superblock* sb = nullptr;
	inode* inodes[6] = {};
	int n = 0;

	bool mount()
	{
		nr_written = nr_pages_written = 0;
		redirty_in_write = false;
		if (!wbt_type.fs_instances.next)
			INIT_LIST_HEAD(&wbt_type.fs_instances);
		mnt = vfs_kern_mount(&wbt_type, 0, "wbtest", nullptr);
		if (IS_ERR(mnt))
			return false;
		sb = mnt->mnt_sb;
		return true;
	}
	// A regular file, hashed (so it can be queued) unless told otherwise.
	inode* file(unsigned mode = S_IFREG | 0644, bool hash = true, backing_dev_info* bdi = &wbt_bdi)
	{
		inode* ino = new_inode(sb);
		ino->i_mode = mode;
		ino->i_mapping->backing_dev = bdi;
		ino->i_mapping->a_ops = &wbt_aops;
		if (hash)
			__insert_inode_hash(ino, ino->i_ino);
		inodes[n++] = ino;
		return ino;
	}
	~wbt_fs()
	{
		for (int i = 0; i < n; i++) {
			truncate_inode_pages(inodes[i]->i_mapping, 0);
			spin_guard g(&inode_lock);
			inodes[i]->i_state &= ~ISTATE_DIRTY;
			inodes[i]->i_nlink = 0;
			g.unlock();
			iput(inodes[i]);
		}
		if (mnt && !IS_ERR(mnt))
			mntput(mnt);
	}
};

// A dirty page at index in ino's cache.
bool dirty_page(inode* ino, unsigned long index)
{
	page* p = find_or_create_page(ino->i_mapping, index, GFP_KERNEL);
	if (!p)
		return false;
	page_set(p, PAGE_UPTODATE);
	(void)set_page_dirty(p);
	unlock_page(p);
	put_page(p);
	return true;
}

// The inode numbers of sb's list, newest first.
int list_order(list_head* head, unsigned long* out, int max)
{
	spin_guard g(&inode_lock);
	int n = 0;
	list_for_each(p, head)
		if (n < max)
			out[n++] = list_entry(p, &inode::i_list_link)->i_ino;
	return n;
}

writeback_request request(int sync_mode, s32 budget)
{
	writeback_request wbc = {};
	wbc.sync_mode = sync_mode;
	wbc.nr_to_write = budget;
	wbc.range_end = LLONG_MAX_POS;
	return wbc;
}

void test_dirtying_twice_keeps_first_time_and_place(ktest_ctx* t)
{
	wbt_fs fs;
	KT_ASSERT(t, fs.mount());
	inode* a = fs.file();
	inode* b = fs.file();
	mark_inode_dirty_sync(a);
	unsigned long first = a->i_dirtied_when;
	mark_inode_dirty_sync(b);
	mark_inode_dirty(a);         // more bits, already dirty
	KT_EXPECT_EQ(t, a->i_dirtied_when, first);
	unsigned long order[4];
	KT_ASSERT_EQ(t, list_order(unguarded_read(&fs.sb->s_dirty_inodes), order, 4), 2);
	KT_EXPECT_EQ(t, order[0], b->i_ino);
	KT_EXPECT_EQ(t, order[1], a->i_ino);
	KT_EXPECT_EQ(t, unguarded_read(a->i_state) & ISTATE_DIRTY, ISTATE_DIRTY);
}

void test_only_hashed_or_block_device_inodes_are_queued(ktest_ctx* t)
{
	wbt_fs fs;
	KT_ASSERT(t, fs.mount());
	inode* reg = fs.file(S_IFREG | 0644, false);
	inode* blk = fs.file(S_IFBLK | 0600, false);
	mark_inode_dirty(reg);
	mark_inode_dirty(blk);
	KT_EXPECT_EQ(t, unguarded_read(reg->i_state) & ISTATE_DIRTY, ISTATE_DIRTY);
	KT_EXPECT(t, !queued(reg));
	KT_EXPECT(t, queued(blk));
	// Hashed later, the dirty regular inode joins the list then.
	__insert_inode_hash(reg, reg->i_ino);
	KT_EXPECT(t, queued(reg));
}

void test_inode_dirtied_during_its_write_is_requeued_by_the_writer(ktest_ctx* t)
{
	wbt_fs fs;
	KT_ASSERT(t, fs.mount());
	inode* a = fs.file();
	inode* b = fs.file();
	mark_inode_dirty_sync(a);
	mark_inode_dirty_sync(b);
	redirty_in_write = true;
	newest_during_write = -1;
	KT_EXPECT_EQ(t, write_inode_now(a, 1), 0);
	KT_EXPECT_EQ(t, nr_written, 1);
	KT_EXPECT_EQ(t, written_waits[0], 1);
	// Dirtied while being written, it stayed where it was (behind b) ...
	KT_EXPECT_EQ(t, newest_during_write, 0);
	// ... and the writer put it back at the head, newest, with the bit it
	// got meanwhile.
	unsigned long order[4];
	KT_ASSERT_EQ(t, list_order(unguarded_read(&fs.sb->s_dirty_inodes), order, 4), 2);
	KT_EXPECT_EQ(t, order[0], a->i_ino);
	KT_EXPECT_EQ(t, unguarded_read(a->i_state) & (ISTATE_DIRTY | ISTATE_SYNC), ISTATE_DIRTY_SYNC);
	// Written clean, it leaves the lists.
	KT_EXPECT_EQ(t, write_inode_now(b, 0), 0);
	KT_EXPECT(t, !queued(b));
	KT_EXPECT_EQ(t, unguarded_read(b->i_state) & ISTATE_DIRTY, 0ul);
}

void test_pass_writes_oldest_first_and_stops_at_its_budget(ktest_ctx* t)
{
	wbt_fs fs;
	KT_ASSERT(t, fs.mount());
	inode* f[3];
	for (auto& ino : f) {
		ino = fs.file();
		KT_ASSERT(t, dirty_page(ino, 0));
		mark_inode_dirty_sync(ino);
	}
	// A budget of one page: the oldest is written, the rest stay on the
	// I/O list and the pass reports more to do.
	writeback_request wbc = request(WB_SYNC_NONE, 1);
	generic_sync_sb_inodes(fs.sb, &wbc);
	KT_ASSERT_EQ(t, nr_written, 1);
	KT_EXPECT_EQ(t, written_inodes[0], f[0]->i_ino);
	KT_EXPECT(t, wbc.flags & WB_MORE_IO);
	unsigned long order[4];
	KT_EXPECT_EQ(t, list_order(unguarded_read(&fs.sb->s_io_inodes), order, 4), 2);
	// A periodic pass with that I/O list pulls no newly expired inode.
	inode* late = fs.file();
	mark_inode_dirty_sync(late);
	unsigned long now = jiffies;
	wbc = request(WB_SYNC_NONE, 100);
	wbc.flags = WB_FOR_KUPDATE;
	wbc.older_than_this = &now;
	generic_sync_sb_inodes(fs.sb, &wbc);
	KT_ASSERT_EQ(t, nr_written, 3);
	KT_EXPECT_EQ(t, written_inodes[1], f[1]->i_ino);
	KT_EXPECT_EQ(t, written_inodes[2], f[2]->i_ino);
	KT_EXPECT(t, queued(late));
	KT_EXPECT_EQ(t, list_order(unguarded_read(&fs.sb->s_io_inodes), order, 4), 0);
	KT_EXPECT_EQ(t, nr_pages_written, 3);
}

void test_background_pass_moves_a_syncing_inode_to_more_io(ktest_ctx* t)
{
	wbt_fs fs;
	KT_ASSERT(t, fs.mount());
	inode* a = fs.file();
	mark_inode_dirty_sync(a);
	{
		spin_guard g(&inode_lock);
		a->i_state |= ISTATE_SYNC;    // as if another writer had it
	}
	writeback_request wbc = request(WB_SYNC_NONE, 100);
	generic_sync_sb_inodes(fs.sb, &wbc);
	KT_EXPECT_EQ(t, nr_written, 0);
	KT_EXPECT(t, wbc.flags & WB_MORE_IO);
	unsigned long order[2];
	KT_EXPECT_EQ(t, list_order(unguarded_read(&fs.sb->s_more_io_inodes), order, 2), 1);
	{
		spin_guard g(&inode_lock);
		a->i_state &= ~ISTATE_SYNC;
	}
	// The next pass takes it from the more-I/O list.
	wbc = request(WB_SYNC_NONE, 100);
	generic_sync_sb_inodes(fs.sb, &wbc);
	KT_EXPECT_EQ(t, nr_written, 1);
	KT_EXPECT(t, !queued(a));
}

void test_write_inode_now_of_a_memory_backed_inode_writes_only_the_record(ktest_ctx* t)
{
	wbt_fs fs;
	KT_ASSERT(t, fs.mount());
	inode* a = fs.file(S_IFREG | 0644, true, &wbt_memory_bdi);
	KT_ASSERT(t, dirty_page(a, 0));
	mark_inode_dirty_sync(a);
	KT_EXPECT_EQ(t, write_inode_now(a, 1), 0);
	KT_EXPECT_EQ(t, nr_written, 1);
	KT_EXPECT_EQ(t, nr_pages_written, 0);
}

// sync wrote the pages of every inode but never an inode's record: a new
// file's size and times stayed off the disk (a FAT file kept size 0 on
// the volume after sync).
void test_sync_left_dirty_inode_records_unwritten(ktest_ctx* t)
{
	wbt_fs fs;
	KT_ASSERT(t, fs.mount());
	inode* a = fs.file();
	inode* b = fs.file();
	KT_ASSERT(t, dirty_page(b, 0));
	mark_inode_dirty_sync(a);
	(void)sys_sync();
	bool a_seen = false;
	for (int i = 0; i < nr_written; i++)
		if (written_inodes[i] == a->i_ino)
			a_seen = true;
	KT_EXPECT(t, a_seen);
	KT_EXPECT(t, !queued(a));
	KT_EXPECT_EQ(t, unguarded_read(a->i_state) & ISTATE_DIRTY, 0ul);
	KT_EXPECT_EQ(t, nr_pages_written, 1);
	KT_EXPECT(t, !queued(b));
}

// The walker resumes a cyclic request at the mapping's writeback index,
// wraps to the start, and remembers where a budget ended it.
void test_write_cache_pages_wraps_a_cyclic_request(ktest_ctx* t)
{
	wbt_fs fs;
	KT_ASSERT(t, fs.mount());
	inode* a = fs.file();
	for (unsigned long i = 0; i < 6; i++)
		KT_ASSERT(t, dirty_page(a, i));
	a->i_mapping->writeback_index = 3;
	writeback_request wbc = request(WB_SYNC_NONE, 2);
	wbc.flags = WB_RANGE_CYCLIC;
	KT_EXPECT_EQ(t, mapping_do_writepages(a->i_mapping, &wbc), 0);
	KT_ASSERT_EQ(t, nr_pages_written, 2);
	KT_EXPECT_EQ(t, written_pages[0], 3ul);
	KT_EXPECT_EQ(t, written_pages[1], 4ul);
	KT_EXPECT_EQ(t, a->i_mapping->writeback_index, 5ul);
	wbc = request(WB_SYNC_NONE, 100);
	wbc.flags = WB_RANGE_CYCLIC;
	KT_EXPECT_EQ(t, mapping_do_writepages(a->i_mapping, &wbc), 0);
	static const unsigned long rest[] = { 5, 0, 1, 2 };
	KT_ASSERT_EQ(t, nr_pages_written, 6);
	for (int i = 0; i < 4; i++)
		KT_EXPECT_EQ(t, written_pages[2 + i], rest[i]);
	KT_EXPECT_EQ(t, a->i_mapping->writeback_index, 3ul);
}

// A writepage that cannot write now and asks for its page to stay active.
int keep_active_writepage(page* p, writeback_request* wbc)
{
	redirty_page_for_writepage(wbc, p);
	return WRITEPAGE_KEEP_ACTIVE;
}

const mapping_ops keep_active_aops = { .writepage = keep_active_writepage,
	.set_page_dirty = __set_page_dirty_nobuffers };

// The generic walker took the request to keep the page active for a
// failure and left the I/O-error bit that the next wait reports.
void test_writepage_asking_to_keep_its_page_active_left_an_io_error(ktest_ctx* t)
{
	wbt_fs fs;
	KT_ASSERT(t, fs.mount());
	inode* a = fs.file();
	a->i_mapping->a_ops = &keep_active_aops;
	KT_ASSERT(t, dirty_page(a, 0));
	writeback_request wbc = request(WB_SYNC_NONE, 4);
	KT_EXPECT_EQ(t, generic_writepages(a->i_mapping, &wbc), 0);
	KT_EXPECT_EQ(t, wbc.pages_skipped, 1);
	KT_EXPECT_EQ(t, a->i_mapping->flags & (1u << AS_EIO | 1u << AS_ENOSPC), 0u);
	KT_EXPECT_EQ(t, filemap_fdatawait(a->i_mapping), 0);
	page* p = find_get_page(a->i_mapping, 0);
	KT_ASSERT(t, p);
	KT_EXPECT(t, page_test(p, PAGE_DIRTY));
	KT_EXPECT(t, !page_test(p, PAGE_LOCKED));
	put_page(p);
}

// A device that is never written back holds only its guaranteed minimum,
// and a task that did all the recent dirtying holds up to an eighth less,
// never less than half.
void test_device_limit_is_its_minimum_less_the_heavy_dirtiers_share(ktest_ctx* t)
{
	backing_dev_info b = {};
	KT_ASSERT_EQ(t, bdi_init(&b), 0);
	b.capabilities = BDI_CAP_NO_WRITEBACK;
	KT_ASSERT_EQ(t, bdi_min_ratio_set(&b, 20), 0);
	prop_local_single saved = current->dirties;
	(void)prop_local_single_setup(&current->dirties);
	long background, dirty, clean_task, heavy_task;
	dirty_limits_compute(&background, &dirty, &clean_task, &b);
	long outstanding = static_cast<long>(global_page_state(NR_FILE_DIRTY) + global_page_state(NR_WRITEBACK) +
		global_page_state(NR_UNSTABLE_NFS) + global_page_state(NR_WRITEBACK_TEMP));
	if (outstanding < dirty / 2)
		KT_EXPECT_EQ(t, clean_task, dirty * 20 / 100);
	for (int i = 0; i < 1 << 16; i++)
		task_dirty_count_inc(current);
	dirty_limits_compute(&background, &dirty, &heavy_task, &b);
	KT_EXPECT(t, heavy_task < clean_task);
	KT_EXPECT(t, heavy_task >= clean_task - clean_task / 8 - 1);
	current->dirties = saved;
	KT_EXPECT_EQ(t, bdi_min_ratio_set(&b, 0), 0);
	bdi_destroy(&b);
}

// A hole-free file in the manner of FAT: file block n lies at device
// block 100 + n, and allocating the block at the initialised end moves
// that end on by a block.
bdev* cont_bd;
loff_t cont_bytes;
struct { loff_t pos; unsigned len; } cont_calls[8];
int nr_cont_calls;

int cont_get_block(inode*, u32 block, buffer_head* bh, int create)
{
	map_bh(bh, cont_bd, 100 + block);
	bh->b_size = 1024;   // one block at a time, as FAT's end moves
	if (create && static_cast<loff_t>(block) << 10 >= cont_bytes) {
		bh_set(bh, BH_New);
		cont_bytes += 1024;
	}
	return 0;
}

int cont_begin(file* f, mapping* m, loff_t pos, unsigned len, unsigned flags, page** pagep, void** fsdata)
{
	if (nr_cont_calls < 8)
		cont_calls[nr_cont_calls++] = { pos, len };
	return cont_write_begin(f, m, pos, len, flags, pagep, fsdata, cont_get_block, &cont_bytes);
}

const mapping_ops cont_aops = { .write_begin = cont_begin, .write_end = generic_write_end };

// A write at 10000 into a file initialised to 3000: zeroes from 3000 (the
// end rounded up to its block) to the end of page 0, then page 1, then
// page 2 up to the write, each through the mapping's own write_begin; only
// the block holding bytes 2048..3071 is read from the disk.
void test_cont_write_begin_fills_3000_to_10000_with_zeroes(ktest_ctx* t)
{
	wbt_fs fs;
	KT_ASSERT(t, fs.mount());
	ramdisk rd;
	KT_ASSERT(t, ram_create(&rd, 6, 256, 1));
	memset(rd.data, 0x5A, 256 * 512);
	cont_bd = open_whole(&rd);
	KT_ASSERT(t, cont_bd);
	KT_ASSERT_EQ(t, set_blocksize(cont_bd, 1024), 0);
	inode* ino = fs.file();
	ino->i_blkbits = 10;
	ino->i_size = 3000;
	ino->i_mapping->a_ops = &cont_aops;
	cont_bytes = 3000;
	nr_cont_calls = 0;
	int bios = rd.bios;
	page* p = nullptr;
	void* fsdata = nullptr;
	KT_ASSERT_EQ(t, pagecache_write_begin(nullptr, ino->i_mapping, 10000, 10, 0, &p, &fsdata), 0);
	static const struct { loff_t pos; unsigned len; } want[] = { { 10000, 10 }, { 3000, 1096 }, { 4096, 4096 },
		{ 8192, 1808 } };
	KT_ASSERT_EQ(t, nr_cont_calls, 4);
	for (int i = 0; i < 4; i++) {
		KT_EXPECT_EQ(t, cont_calls[i].pos, want[i].pos);
		KT_EXPECT_EQ(t, cont_calls[i].len, want[i].len);
	}
	KT_EXPECT_EQ(t, cont_bytes & 1023, 0);
	KT_EXPECT_EQ(t, cont_bytes, 10240);
	KT_EXPECT_EQ(t, ino->i_size, 10000);
	KT_EXPECT_EQ(t, rd.bios - bios, 1);
	KT_EXPECT_EQ(t, rd.last_sector, (100u + 2) * 2);
	KT_EXPECT_EQ(t, pagecache_write_end(nullptr, ino->i_mapping, 10000, 10, 10, p, fsdata), 10);
	bool zero = true, kept = true;
	for (unsigned long idx = 0; idx < 3; idx++) {
		page* q = find_get_page(ino->i_mapping, idx);
		KT_ASSERT(t, q);
		auto* d = static_cast<unsigned char*>(kmap(q));
		for (unsigned i = 0; i < 4096; i++) {
			loff_t at = static_cast<loff_t>(idx) * 4096 + i;
			if (at >= 2048 && at < 3000 && d[i] != 0x5A)
				kept = false;
			if (at >= 3000 && at < 10000 && d[i])
				zero = false;
		}
		kunmap(q);
		put_page(q);
	}
	KT_EXPECT(t, zero);
	KT_EXPECT(t, kept);
	truncate_inode_pages(ino->i_mapping, 0);
	invalidate_bh_lrus();
	(void)blkdev_put(cont_bd, BLK_MODE_READ | BLK_MODE_WRITE);
	ram_destroy(&rd);
}

// A buffer-less file: file block n lies at device block 100 + n (1 KiB
// blocks) unless it is a hole in nobh_holes; a hole asked for with create
// is allocated there and marked new.
bdev* nobh_bd;
unsigned nobh_holes;

int nobh_get_block(inode*, u32 block, buffer_head* bh, int create)
{
	if (block < 32 && (nobh_holes & (1u << block))) {
		if (!create)
			return 0;
		nobh_holes &= ~(1u << block);
		bh_set(bh, BH_New);
	}
	map_bh(bh, nobh_bd, 100 + block);
	bh->b_size = 1024;   // one block per call: holes lie between any two
	return 0;
}

int nobh_begin(file* f, mapping* m, loff_t pos, unsigned len, unsigned flags, page** pagep, void** fsdata)
{
	return nobh_write_begin(f, m, pos, len, flags, pagep, fsdata, nobh_get_block);
}

int nobh_test_readpage(file*, page* p) { return mpage_readpage(p, nobh_get_block); }

const mapping_ops nobh_aops = { .readpage = nobh_test_readpage, .set_page_dirty = __set_page_dirty_buffers,
	.write_begin = nobh_begin, .write_end = nobh_write_end, .invalidatepage = block_invalidatepage };

// Device byte of file byte at: a pattern the writes below never use.
unsigned char nobh_disk_byte(loff_t at) { return static_cast<unsigned char>(at * 7 + 3); }

struct nobh_file {
	wbt_fs fs;
	ramdisk rd = {};
	inode* ino = nullptr;

	bool set_up(loff_t size, unsigned holes)
	{
		if (!fs.mount() || !ram_create(&rd, 6, 256, 1))
			return false;
		for (u32 i = 0; i < 8 * 1024; i++)
			rd.data[100 * 1024 + i] = nobh_disk_byte(i);
		nobh_bd = open_whole(&rd);
		if (!nobh_bd || set_blocksize(nobh_bd, 1024))
			return false;
		nobh_holes = holes;
		ino = fs.file(S_IFREG | 0644, false);
		ino->i_blkbits = 10;
		ino->i_size = size;
		ino->i_mapping->a_ops = &nobh_aops;
		return true;
	}
	~nobh_file()
	{
		if (ino)
			truncate_inode_pages(ino->i_mapping, 0);
		invalidate_bh_lrus();
		if (nobh_bd)
			(void)blkdev_put(nobh_bd, BLK_MODE_READ | BLK_MODE_WRITE);
		nobh_bd = nullptr;
		if (rd.data)
			ram_destroy(&rd);
	}
	// A write of len bytes of 0xC5 at pos through the mapping's pair.
	int write(loff_t pos, unsigned len)
	{
		page* p = nullptr;
		void* fsdata = nullptr;
		if (int err = pagecache_write_begin(nullptr, ino->i_mapping, pos, len, 0, &p, &fsdata))
			return err;
		auto* d = static_cast<unsigned char*>(kmap(p));
		memset(d + (pos & 4095), 0xC5, len);
		kunmap(p);
		return pagecache_write_end(nullptr, ino->i_mapping, pos, len, len, p, fsdata);
	}
	// Bytes of page 0 that differ from the disk (or from 0xC5 in the
	// written range, or 0 in a hole's block).
	int wrong(loff_t pos, unsigned len, unsigned zero_blocks)
	{
		page* p = find_get_page(ino->i_mapping, 0);
		if (!p)
			return -1;
		auto* d = static_cast<unsigned char*>(kmap(p));
		int bad = 0;
		for (unsigned i = 0; i < 4096; i++) {
			unsigned char want = nobh_disk_byte(i);
			if (i >= pos && i < pos + len)
				want = 0xC5;
			else if (zero_blocks & (1u << (i >> 10)))
				want = 0;
			bad += d[i] != want;
		}
		kunmap(p);
		put_page(p);
		return bad;
	}
};

// A write through the buffer-less pair: the blocks the write leaves are
// read (one bio each), holes and new blocks read as zeroes, the page ends
// up to date and dirty with no buffers on it and no buffer head left
// behind; mapped-to-disk only when no block was a hole.
void test_nobh_write_reads_what_the_write_leaves_and_keeps_no_buffers(ktest_ctx* t)
{
	static const struct {
		loff_t pos;
		unsigned len;
		unsigned holes;       // before the write
		int reads;
		unsigned zeroes;      // blocks of page 0 that read as zeroes
		bool mapped_to_disk;
	} cases[] = {
		{ 1024, 2048, 0, 2, 0, true },          // blocks 1 and 2 written whole: 0 and 3 read
		{ 0, 4096, 0, 0, 0, true },             // the whole page: nothing read
		{ 1500, 100, 1u << 3, 3, 1u << 3, false },   // 0, 1 and 2 read; 3 a hole beyond the write
		{ 2148, 50, 1u << 2, 3, 1u << 2, true },     // the hole the write lands in is allocated new
	};
	for (auto& c : cases) {
		nobh_file nf;
		KT_ASSERT(t, nf.set_up(4096, c.holes));
		long heads = buffer_heads_live;
		int bios = nf.rd.bios;
		KT_EXPECT_EQ(t, nf.write(c.pos, c.len), static_cast<int>(c.len));
		KT_EXPECT_EQ(t, nf.rd.bios - bios, c.reads);
		KT_EXPECT_EQ(t, nf.wrong(c.pos, c.len, c.zeroes), 0);
		page* p = find_get_page(nf.ino->i_mapping, 0);
		KT_ASSERT(t, p);
		KT_EXPECT(t, !page_has_buffers(p));
		KT_EXPECT(t, page_test(p, PAGE_UPTODATE) && page_test(p, PAGE_DIRTY));
		KT_EXPECT_EQ(t, page_test(p, PAGE_MAPPED_TO_DISK), c.mapped_to_disk);
		put_page(p);
		KT_EXPECT_EQ(t, buffer_heads_live, heads);
	}
}

// Past the end: the size follows the write and the inode is dirtied.
void test_nobh_write_end_grows_the_file(ktest_ctx* t)
{
	nobh_file nf;
	KT_ASSERT(t, nf.set_up(1000, 0));
	KT_EXPECT_EQ(t, nf.write(3000, 200), 200);
	KT_EXPECT_EQ(t, nf.ino->i_size, 3200);
	KT_EXPECT(t, unguarded_read(nf.ino->i_state) & ISTATE_DIRTY);
}

// A page whose reads failed can be marked mapped to disk without being up
// to date (its buffers freed by reclaim afterwards).  Taking the "all
// blocks on disk" shortcut for it, as a write of ten bytes did, marked the
// page up to date with what the failed read left in it; those bytes went
// to the disk and to readers.  Now its blocks outside the write are read.
void test_nobh_write_into_a_page_whose_read_failed_kept_its_unread_bytes(ktest_ctx* t)
{
	nobh_file nf;
	KT_ASSERT(t, nf.set_up(4096, 0));
	mapping* m = nf.ino->i_mapping;
	page* p = find_or_create_page(m, 0, GFP_KERNEL);
	KT_ASSERT(t, p);
	auto* d = static_cast<unsigned char*>(kmap(p));
	memset(d, 0xEE, 4096);
	kunmap(p);
	// Two failed reads: the second finds every buffer mapped by the first.
	nf.rd.fail_reads = 8;
	KT_EXPECT_EQ(t, block_read_full_page(p, nobh_get_block), 0);
	lock_page(p);
	page_clear(p, PAGE_ERROR);
	KT_EXPECT_EQ(t, block_read_full_page(p, nobh_get_block), 0);
	lock_page(p);
	KT_EXPECT(t, !page_test(p, PAGE_UPTODATE));
	KT_EXPECT(t, page_test(p, PAGE_MAPPED_TO_DISK));
	KT_EXPECT_EQ(t, try_to_free_buffers(p), 1);
	page_clear(p, PAGE_ERROR);
	unlock_page(p);
	put_page(p);
	KT_EXPECT_EQ(t, nf.write(100, 10), 10);
	KT_EXPECT_EQ(t, nf.wrong(100, 10, 0), 0);
}

// Truncation inside a block of a buffer-less page zeroes the rest of that
// block in place: a page in memory, one read first, a hole (nothing read,
// nothing zeroed), a block boundary (no page touched), and a page that
// has buffers (handed to the buffer path, which dirties the buffer).
void test_nobh_truncate_page_zeroes_the_rest_of_the_block(ktest_ctx* t)
{
	enum { IN_MEMORY, READ_FIRST, HOLE, BOUNDARY, WITH_BUFFERS };
	static const struct {
		int kind;
		loff_t from;
		int reads;
		bool zeroed;          // bytes from..end of its block are zero
		bool buffers;
	} cases[] = {
		{ IN_MEMORY, 1500, 0, true, false },
		{ READ_FIRST, 1500, 1, true, false },
		{ HOLE, 1500, 0, false, false },
		{ BOUNDARY, 2048, 0, false, false },
		{ WITH_BUFFERS, 1500, 0, true, true },
	};
	for (auto& c : cases) {
		nobh_file nf;
		KT_ASSERT(t, nf.set_up(4096, c.kind == HOLE ? 1u << 1 : 0));
		mapping* m = nf.ino->i_mapping;
		if (c.kind == IN_MEMORY || c.kind == WITH_BUFFERS) {
			page* p = find_or_create_page(m, 0, GFP_KERNEL);
			KT_ASSERT(t, p);
			if (c.kind == IN_MEMORY) {
				KT_EXPECT_EQ(t, nobh_test_readpage(nullptr, p), 0);
			} else {
				KT_EXPECT_EQ(t, block_read_full_page(p, nobh_get_block), 0);
			}
			wait_on_page_locked(p);
			KT_EXPECT(t, page_test(p, PAGE_UPTODATE));
			put_page(p);
		}
		int bios = nf.rd.bios;
		KT_EXPECT_EQ(t, nobh_truncate_page(m, c.from, nobh_get_block), 0);
		KT_EXPECT_EQ(t, nf.rd.bios - bios, c.reads);
		page* p = find_get_page(m, 0);
		if (c.kind == BOUNDARY) {
			KT_EXPECT(t, !p);
			if (p)
				put_page(p);
			continue;
		}
		KT_ASSERT(t, p);
		if (c.kind == HOLE) {
			KT_EXPECT(t, !page_test(p, PAGE_UPTODATE) && !page_test(p, PAGE_DIRTY));
			put_page(p);
			continue;
		}
		KT_EXPECT(t, page_test(p, PAGE_UPTODATE) && page_test(p, PAGE_DIRTY));
		KT_EXPECT_EQ(t, page_has_buffers(p), c.buffers);
		auto* d = static_cast<unsigned char*>(kmap(p));
		int bad = 0;
		for (unsigned i = 0; i < 4096; i++)
			bad += d[i] != (i >= c.from && i < 2048 ? 0 : nobh_disk_byte(i));
		kunmap(p);
		KT_EXPECT_EQ(t, bad, 0);
		if (c.buffers) {
			buffer_head* bh = page_buffers(p)->b_ring_next;
			KT_EXPECT(t, buffer_dirty(bh) && buffer_uptodate(bh));
		}
		put_page(p);
	}
}

} // namespace

KTEST_SUITE(writeback, KTEST_CASE(test_dirtying_twice_keeps_first_time_and_place),
	KTEST_CASE(test_only_hashed_or_block_device_inodes_are_queued),
	KTEST_CASE(test_inode_dirtied_during_its_write_is_requeued_by_the_writer),
	KTEST_CASE(test_pass_writes_oldest_first_and_stops_at_its_budget),
	KTEST_CASE(test_background_pass_moves_a_syncing_inode_to_more_io),
	KTEST_CASE(test_write_inode_now_of_a_memory_backed_inode_writes_only_the_record),
	KTEST_CASE(test_sync_left_dirty_inode_records_unwritten),
	KTEST_CASE(test_write_cache_pages_wraps_a_cyclic_request),
	KTEST_CASE(test_writepage_asking_to_keep_its_page_active_left_an_io_error),
	KTEST_CASE(test_device_limit_is_its_minimum_less_the_heavy_dirtiers_share),
	KTEST_CASE(test_cont_write_begin_fills_3000_to_10000_with_zeroes),
	KTEST_CASE(test_nobh_write_reads_what_the_write_leaves_and_keeps_no_buffers),
	KTEST_CASE(test_nobh_write_end_grows_the_file),
	KTEST_CASE(test_nobh_write_into_a_page_whose_read_failed_kept_its_unread_bytes),
	KTEST_CASE(test_nobh_truncate_page_zeroes_the_rest_of_the_block));
