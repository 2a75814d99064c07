// Request queues of block devices (block/): the queue record with its
// limits, the bio-based submission path and the queue life.  Disks and
// partitions are in zuvex/genhd.h.
#pragma once
#include <zuvex/backing-dev.h>
#include <zuvex/gfp.h>
#include <zuvex/mutex.h>
#include <zuvex/spinlock.h>
#include <zuvex/timer.h>
#include <zuvex/types.h>

struct bio;
struct biovec;
struct bvec_merge_data;
struct blk_queue;
struct bdev;
struct gendisk;

// Bytes of the vector the queue would accept at the merge position.
using merge_bvec_fn = int (*)(blk_queue* q, bvec_merge_data* bmd, biovec* bv);
// A bio-based queue's handler: non-zero when the bio was redirected to
// another device and must be submitted again.
using make_request_fn = int (*)(blk_queue* q, bio* b);
using unplug_fn = void (*)(blk_queue* q);

// Queue flags (bit numbers of qflags).
constexpr unsigned QUEUE_FLAG_CLUSTER = 0, QUEUE_FLAG_QUEUED = 1, QUEUE_FLAG_STOPPED = 2,
	QUEUE_FLAG_READFULL = 3, QUEUE_FLAG_WRITEFULL = 4, QUEUE_FLAG_DEAD = 5, QUEUE_FLAG_REENTER = 6,
	QUEUE_FLAG_PLUGGED = 7, QUEUE_FLAG_ELVSWITCH = 8, QUEUE_FLAG_NOMERGES = 10, QUEUE_FLAG_SAME_COMP = 11,
	QUEUE_FLAG_STACKABLE = 13, QUEUE_FLAG_NONROT = 14, QUEUE_FLAG_IO_STAT = 15;
// Cluster, stackable and statistics: what a new queue starts with.
constexpr unsigned long QUEUE_FLAG_DEFAULT = 0xA001;
static_assert(QUEUE_FLAG_DEFAULT == ((1ul << QUEUE_FLAG_CLUSTER) | (1ul << QUEUE_FLAG_STACKABLE) |
	(1ul << QUEUE_FLAG_IO_STAT)));

struct blk_queue {
	unsigned long bounce_limit_pfn;   // highest page frame the device reaches
	gfp_t bounce_alloc_flags;         // mode for bounce pages
	u16 max_sectors;
	u16 max_hw_sectors;
	u16 max_phys_segments;
	u16 max_hw_segments;
	u16 hw_sector_size;
	unsigned dma_alignment;
	merge_bvec_fn merge_bvec;
	// Callbacks: a bio-based queue has only the bio handler (and maybe an
	// unplug step); request-based queues also have the request function.
	make_request_fn bio_handler;
	void (*request_handler)(blk_queue* q);
	unplug_fn unplug_handler;
	void (*discard_prep_handler)(blk_queue* q, void* rq);
	void* queuedata;
	backing_dev_info backing_info;
	unsigned long qflags;
	spinlock_t builtin_lock;
	spinlock_t* guard_lock;
	u32 max_segment_size;
	unsigned long segment_boundary_mask;
	unsigned pad_mask;
	unsigned nr_requests;
	unsigned congestion_on, congestion_off;
	unsigned batch_count;
	unsigned plug_threshold;
	unsigned long plug_delay;
	unsigned next_ordered_mode;       // 0: data barriers are refused
	unsigned sg_reserve;
	unsigned long sg_time_limit;
	unsigned long request_timeout;
	// Reference count: the owner's, plus one per disk that uses the queue.
	int refs __guarded_by(preempt_off);
	mutex sysfs_lock;
};

inline bool blk_queue_flag(const blk_queue* q, unsigned bit) { return (q->qflags >> bit) & 1; }
inline void blk_queue_flag_set(blk_queue* q, unsigned bit) { q->qflags |= 1ul << bit; }
inline void blk_queue_flag_clear(blk_queue* q, unsigned bit) { q->qflags &= ~(1ul << bit); }
inline bool blk_queue_dead(const blk_queue* q) { return blk_queue_flag(q, QUEUE_FLAG_DEAD); }
inline bool blk_queue_io_stat(const blk_queue* q) { return blk_queue_flag(q, QUEUE_FLAG_IO_STAT); }

// Pages a caller supplies for copying user data (groups of 2^page_order
// contiguous pages), instead of pages allocated for the copy.
struct page;
struct rq_map_data {
	page** pages;
	int page_order;
	int nr_entries;
	unsigned long offset;
	int null_mapped;   // the data is not copied in or back
};

// Last low-memory frame and last frame of the machine.
extern unsigned long blk_max_low_pfn, blk_max_pfn;
// Set at block-core start-up (also callable again, e.g. by tests).
void blk_settings_init_limits();

void blk_queue_bounce_limit(blk_queue* q, u64 dma_address);
// The queue limits a bio-based queue starts with.
void blk_queue_default_limits(blk_queue* q);

// Queue life: a zeroed queue with its backing-device record (none when
// memory runs out), given a bio handler by blk_queue_make_request.
[[nodiscard]] blk_queue* blk_alloc_queue(gfp_t gfp);
[[nodiscard]] blk_queue* blk_alloc_queue_node(gfp_t gfp, int node);
void blk_queue_make_request(blk_queue* q, make_request_fn handler);
// Marks the queue dead (new bios fail) and drops the owner's reference.
void blk_cleanup_queue(blk_queue* q);
void blk_queue_get(blk_queue* q);
void blk_queue_put(blk_queue* q);
void blk_sync_queue(blk_queue* q);
backing_dev_info* blk_get_backing_dev_info(bdev* bd);
// Congestion thresholds from nr_requests.
void blk_queue_congestion_threshold(blk_queue* q);
void blk_unplug(blk_queue* q);

// Limit setters (floors applied with a message).
void blk_queue_max_sectors(blk_queue* q, unsigned n);
void blk_queue_max_phys_segments(blk_queue* q, unsigned short n);
void blk_queue_max_hw_segments(blk_queue* q, unsigned short n);
void blk_queue_max_segment_size(blk_queue* q, unsigned n);
void blk_queue_segment_boundary(blk_queue* q, unsigned long mask);
void blk_queue_hardsect_size(blk_queue* q, unsigned short n);
void blk_queue_dma_alignment(blk_queue* q, int mask);
void blk_queue_update_dma_alignment(blk_queue* q, int mask);
void blk_queue_dma_pad(blk_queue* q, unsigned mask);
void blk_queue_update_dma_pad(blk_queue* q, unsigned mask);
void blk_queue_stack_limits(blk_queue* top, blk_queue* bottom);
void blk_queue_merge_bvec(blk_queue* q, merge_bvec_fn fn);
void blk_queue_set_discard(blk_queue* q, void (*fn)(blk_queue*, void*));
void blk_queue_rq_timeout(blk_queue* q, unsigned long timeout);

// Submission: submit_bio adds the direction and goes through the
// flattened generic_make_request (a bio submitted from inside a bio
// handler is queued on the task and run after the handler returns).
void submit_bio(int rw, bio* b);
void generic_make_request(bio* b);
// Event counters of submitted sectors (page-in, page-out).
extern unsigned long blk_pgpgin_sectors, blk_pgpgout_sectors;

// The block layer's segment recount.
void blk_recount_segments(blk_queue* q, bio* b);
blk_queue* bdev_get_queue(bdev* bd);

// Statistics of bio-based drivers, which complete bios without requests:
// a bio counted at its start (sector on the whole disk, as the driver
// sees it) and at its end.
void blk_account_bio_start(gendisk* disk, bio* b);
void blk_account_bio_done(gendisk* disk, u32 sector, bool write, unsigned sectors, unsigned long started);

// Block ioctls on a device (block/ioctl.cpp): 0, a result, or an error.
[[nodiscard]] int blkdev_ioctl(bdev* bd, unsigned mode, unsigned cmd, unsigned long arg);
