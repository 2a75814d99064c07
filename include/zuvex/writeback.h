// Page writeback: the writeback request record, the dirty and writeback
// transitions of pages with their page-tree tags, and the generic walker
// that writes a mapping's dirty pages (mm/page-writeback.cpp).
#pragma once
#include <zuvex/backing-dev.h>
#include <zuvex/gfp.h>
#include <zuvex/pagemap.h>
#include <zuvex/preempt.h>
#include <zuvex/types.h>
#include <zuvex/user_ptr.h>

struct backing_dev_info;
struct mapping;
struct page;
struct task_struct;

constexpr int WB_SYNC_NONE = 0, WB_SYNC_ALL = 1;
// Flags of a writeback request.
constexpr unsigned WB_NONBLOCKING = 1u << 0, WB_ENCOUNTERED_CONGESTION = 1u << 1, WB_FOR_KUPDATE = 1u << 2,
	WB_FOR_RECLAIM = 1u << 3, WB_FOR_WRITEPAGES = 1u << 4, WB_RANGE_CYCLIC = 1u << 5, WB_MORE_IO = 1u << 6,
	WB_NO_NRWRITE_UPDATE = 1u << 7;

struct writeback_request {
	backing_dev_info* bdi;
	int sync_mode;
	unsigned long* older_than_this;
	s32 nr_to_write;
	s32 pages_skipped;
	s64 range_start;
	s64 range_end;
	unsigned flags;
};

using writepage_t = int (*)(page* p, writeback_request* wbc, void* data);

// What a writer holding I/O it has not submitted yet does before the walk
// sleeps (on a page lock or a page's write-back): submits it, since the
// sleep may wait on someone who waits for that I/O.
using writeback_flush_t = void (*)(void* data);

[[nodiscard]] int write_cache_pages(mapping* m, writeback_request* wbc, writepage_t writepage, void* data);
// The same, flush called (with data) before every sleep of the walk.
[[nodiscard]] int write_cache_pages_flushing(mapping* m, writeback_request* wbc, writepage_t writepage,
	writeback_flush_t flush, void* data);
[[nodiscard]] int generic_writepages(mapping* m, writeback_request* wbc);
[[nodiscard]] int mapping_do_writepages(mapping* m, writeback_request* wbc);
[[nodiscard]] int write_one_page(page* p, int wait);
int clear_page_dirty_for_io(page* p);
int test_set_page_writeback(page* p);
// The writeback flag's end with its tag and counters, and one completion
// counted for the page's device: the flag's previous value.
int page_clear_writeback_flag(page* p);
int __set_page_dirty_nobuffers(page* p);
void redirty_page_for_writepage(writeback_request* wbc, page* p);
// Dirty accounting of a page that has just become dirty in m.
void account_page_dirtied(page* p, mapping* m);

// Tunables (/proc/sys/vm): ratios in percent, bytes, intervals in ticks.
extern int dirty_background_ratio, vm_dirty_ratio, dirty_writeback_interval, dirty_expire_interval;
extern int highmem_is_dirtyable, nr_pdflush_threads;
// vm.block_dump: nonzero logs every first dirtying of an inode (fs/fs-writeback.cpp).
extern int block_dump;
// vm.laptop_mode, in ticks: nonzero keeps reclaim from writing pages, and
// a full sync follows once the disks have been idle that long.
extern int laptop_mode;
extern unsigned long dirty_background_bytes, vm_dirty_bytes, dirty_bytes_min;
struct sysctl_table;
struct file;
int dirty_background_ratio_handler(sysctl_table* t, int write, file* f, user_ptr<char> buf, size_t* lenp, loff_t* ppos);
int dirty_background_bytes_handler(sysctl_table* t, int write, file* f, user_ptr<char> buf, size_t* lenp, loff_t* ppos);
int dirty_ratio_handler(sysctl_table* t, int write, file* f, user_ptr<char> buf, size_t* lenp, loff_t* ppos);
int dirty_bytes_handler(sysctl_table* t, int write, file* f, user_ptr<char> buf, size_t* lenp, loff_t* ppos);
int dirty_writeback_centisecs_handler(sysctl_table* t, int write, file* f, user_ptr<char> buf, size_t* lenp, loff_t* ppos);

// Limits in pages: the background level and the dirty limit, and given a
// device the part of it the device may hold for the current task.  High
// memory counts as dirtyable only with vm.highmem_is_dirtyable.
unsigned long dirtyable_memory_pages();
void dirty_limits_compute(long* background, long* dirty, long* bdi_dirty = nullptr, backing_dev_info* bdi = nullptr);
// The part of the dirty limit the device may hold: its share of recent
// writeback completions plus its guaranteed minimum, clipped to its maximum
// and to what the system has left.
long bdi_dirty_threshold(backing_dev_info* bdi, long dirty);
// One page of the device finished writeback.
void bdi_writeout_inc(backing_dev_info* bdi);
// The task dirtied one page (its share of the dirtying lowers its limit).
void task_dirty_count_inc(task_struct* tsk);
// Pages the writers dirtied since the last balance, and the count that
// starts one (8 while a device is over its limit): most calls only count,
// in line.
extern unsigned long dirty_ratelimit_pages;
extern unsigned long dirty_ratelimit_count __guarded_by(preempt_off);
// The balance itself, once the count reached its limit and was reset.
void balance_dirty_pages(mapping* m);
namespace writeback_detail {
// The count's addition is one instruction, which neither an interrupt nor
// a preemption splits; the test and reset that start a balance are made
// with preemption off, so one writer resets and balances.
[[gnu::always_inline]] inline unsigned long ratelimit_add(unsigned long nr) __no_lock_analysis
{
	asm volatile("addl %1, %0" : "+m"(dirty_ratelimit_count) : "ir"(nr) : "cc");
	return dirty_ratelimit_count;
}
} // namespace writeback_detail
inline void balance_dirty_pages_ratelimited_nr(mapping* m, unsigned long nr)
{
	backing_dev_info* bdi = m->backing_dev;
	unsigned long limit = bdi && bdi->dirty_exceeded ? 8 : dirty_ratelimit_pages;
	if (writeback_detail::ratelimit_add(nr) < limit)
		return;
	{
		preempt_guard g;
		if (dirty_ratelimit_count < limit)
			return;
		dirty_ratelimit_count = 0;
	}
	balance_dirty_pages(m);
}
// Holds back a reclaimer while far more pages are under writeback than the
// dirty limit allows, so that it does not scan pages that cannot go yet
// (reclaim's allocation flags decide whether it waits more than once).
void writeback_throttle_allocation(gfp_t gfp);
// Pages are being written, or dirty ones wait for the writeback threads: a
// wait for congestion to clear can end early only then.
[[nodiscard]] bool writeback_in_flight();
// The writeback thread pool: 0 when an idle thread took the job, -1 if none.
[[nodiscard]] int pdflush_run_work(void (*fn)(unsigned long), unsigned long arg);
int pdflush_start_background_writeback(long nr_pages);
// Laptop mode: a finished disk request re-arms the timer of the idle sync
// (block layer, any context); the sync system call cancels it when done.
void laptop_mode_io_done();
void laptop_mode_timer_cancel();
// Writes back the dirty pages of inodes as the request asks (device,
// older-than time, budget) (fs/fs-writeback.cpp).
void writeback_dirty_inodes(writeback_request* wbc);
// The device's inodes are being written back right now.
bool bdi_writeback_busy(const backing_dev_info* bdi);
