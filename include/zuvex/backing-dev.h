// What the memory manager may do with the pages of a device or pseudo
// device: read-ahead, congestion, dirty accounting, writeback
// (mm/backing_dev.cpp).
#pragma once
#include <zuvex/compiler.h>
#include <zuvex/proportions.h>
#include <zuvex/types.h>

struct dentry;
struct page;

constexpr unsigned BDI_STATE_WRITEBACK = 0, BDI_STATE_WRITE_CONGESTED = 1, BDI_STATE_READ_CONGESTED = 2;
constexpr unsigned BDI_CAP_NO_ACCT_DIRTY = 0x1, BDI_CAP_NO_WRITEBACK = 0x2, BDI_CAP_MAP_COPY = 0x4,
	BDI_CAP_MAP_DIRECT = 0x8, BDI_CAP_READ_MAP = 0x10, BDI_CAP_WRITE_MAP = 0x20,
	BDI_CAP_EXEC_MAP = 0x40, BDI_CAP_NO_ACCT_WB = 0x80, BDI_CAP_SWAP_BACKED = 0x100;
constexpr int BLK_RW_ASYNC = 0, BLK_RW_SYNC = 1;

struct backing_dev_info {
	unsigned long ra_pages;
	unsigned long state;
	unsigned capabilities;
	int (*congested_fn)(void* data, int bits);
	void* congested_data;
	void (*unplug_io_fn)(backing_dev_info*, page*);
	void* unplug_io_data;
	s64 reclaimable;
	s64 writeback;
	prop_local_percpu completions;   // share of recent writeback completions
	int dirty_exceeded;
	unsigned min_ratio;
	unsigned max_ratio;
	unsigned max_prop_frac;
	void* dev;
	dentry* debug_dir;     // "bdi/<name>" in debugfs, while registered
	dentry* debug_stats;   // its "stats"
	char name[32];         // empty while unregistered
};

extern backing_dev_info default_backing_dev_info;
extern backing_dev_info tmpfs_backing_dev_info;

[[nodiscard]] int bdi_init(backing_dev_info* bdi);
void bdi_destroy(backing_dev_info* bdi);
// Names the record (a device of class "bdi" with its debugfs statistics);
// registering a registered record does nothing and returns 0.
[[nodiscard]] int bdi_register(backing_dev_info* bdi, void* parent, const char* fmt, ...) __printf(3, 4);
// The same named "major:minor" after a 32-bit device number, with no parent.
[[nodiscard]] int bdi_register_dev(backing_dev_info* bdi, u32 devt);
void bdi_unregister(backing_dev_info* bdi);
// The device's share limits of the dirty-page budget, in percent: 0 or -EINVAL.
[[nodiscard]] int bdi_min_ratio_set(backing_dev_info* bdi, unsigned ratio);
[[nodiscard]] int bdi_set_max_ratio(backing_dev_info* bdi, unsigned ratio);
// The sum of all devices' minimum ratios.
unsigned bdi_min_ratio_sum();
// Direction 1 (BLK_RW_SYNC) is writes, anything else reads.  Clearing wakes
// every congestion_wait sleeper of that direction.
void set_bdi_congested(backing_dev_info* bdi, int direction);
void clear_bdi_congested(backing_dev_info* bdi, int direction);
bool bdi_congested(backing_dev_info* bdi, int bits);
inline bool bdi_read_congested(backing_dev_info* bdi) { return bdi_congested(bdi, 1u << BDI_STATE_READ_CONGESTED); }
inline bool bdi_write_congested(backing_dev_info* bdi) { return bdi_congested(bdi, 1u << BDI_STATE_WRITE_CONGESTED); }
// Sleeps (uninterruptibly, as waiting on I/O) until some device's
// congestion in that direction clears or the timeout passes: the ticks left.
long congestion_wait(int direction, long timeout);
void default_unplug_io_fn(backing_dev_info* bdi, page* p);

inline bool bdi_cap_writeback_dirty(const backing_dev_info* b) { return !(b->capabilities & BDI_CAP_NO_WRITEBACK); }
inline bool bdi_cap_account_dirty(const backing_dev_info* b) { return !(b->capabilities & BDI_CAP_NO_ACCT_DIRTY); }
inline bool bdi_cap_account_writeback(const backing_dev_info* b)
{
	return !(b->capabilities & (BDI_CAP_NO_ACCT_WB | BDI_CAP_NO_WRITEBACK));
}
inline bool bdi_cap_swap_backed(const backing_dev_info* b) { return b->capabilities & BDI_CAP_SWAP_BACKED; }
