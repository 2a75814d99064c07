// Request queues of block devices (block/): the queue record with its
// limits, bio submission, requests with their pool, plugging and
// completion, and the queue life.  Schedulers are in zuvex/elevator.h,
// disks and partitions in zuvex/genhd.h.
#pragma once
#include <zuvex/backing-dev.h>
#include <zuvex/gfp.h>
#include <zuvex/kobject.h>
#include <zuvex/list.h>
#include <zuvex/mutex.h>
#include <zuvex/rbtree.h>
#include <zuvex/spinlock.h>
#include <zuvex/timer.h>
#include <zuvex/types.h>
#include <zuvex/wait.h>
#include <zuvex/workqueue.h>

struct bio;
struct biovec;
struct bvec_merge_data;
struct blk_queue;
struct bdev;
struct gendisk;
struct request;
struct elevator;
struct mempool;
struct scatterlist;
struct blk_tag_set;

// Bytes of the vector the queue would accept at the merge position.
using merge_bvec_fn = int (*)(blk_queue* q, bvec_merge_data* bmd, biovec* bv);
// A bio-based queue's handler: non-zero when the bio was redirected to
// another device and must be submitted again.
using make_request_fn = int (*)(blk_queue* q, bio* b);
using unplug_fn = void (*)(blk_queue* q);
using request_fn = void (*)(blk_queue* q);
// Prepares a request for the driver: BLKPREP_OK, BLKPREP_KILL or BLKPREP_DEFER.
using prep_rq_fn = int (*)(blk_queue* q, request* rq);
constexpr int BLKPREP_OK = 0, BLKPREP_KILL = 1, BLKPREP_DEFER = 2;
// Fills a built-in flush request with the driver's cache-flush command.
using prepare_flush_fn = void (*)(blk_queue* q, request* rq);
using softirq_done_fn = void (*)(request* rq);
// A driver's answer to a request that timed out (or was aborted).
enum blk_eh_timer_return : int {
	BLK_EH_NOT_HANDLED = 0,   // the driver ends it itself
	BLK_EH_HANDLED = 1,       // complete it through the block soft interrupt
	BLK_EH_RESET_TIMER = 2,   // give it another time limit
};
// Returns an int: a driver answering anything else is reported.
using rq_timed_out_fn = int (*)(request* rq);
using rq_end_io_fn = void (*)(request* rq, int error);

// Queue flags (bit numbers of qflags).
constexpr unsigned QUEUE_FLAG_CLUSTER = 0, QUEUE_FLAG_QUEUED = 1, QUEUE_FLAG_STOPPED = 2,
	QUEUE_FLAG_READFULL = 3, QUEUE_FLAG_WRITEFULL = 4, QUEUE_FLAG_DEAD = 5, QUEUE_FLAG_REENTER = 6,
	QUEUE_FLAG_PLUGGED = 7, QUEUE_FLAG_ELVSWITCH = 8, QUEUE_FLAG_NOMERGES = 10, QUEUE_FLAG_SAME_COMP = 11,
	QUEUE_FLAG_STACKABLE = 13, QUEUE_FLAG_NONROT = 14, QUEUE_FLAG_IO_STAT = 15;
// Cluster, stackable and statistics: what a new queue starts with.
constexpr unsigned long QUEUE_FLAG_DEFAULT = 0xA001;
static_assert(QUEUE_FLAG_DEFAULT == ((1ul << QUEUE_FLAG_CLUSTER) | (1ul << QUEUE_FLAG_STACKABLE) |
	(1ul << QUEUE_FLAG_IO_STAT)));

// Ordered-sequence modes of barrier requests.
constexpr unsigned QUEUE_ORDERED_BY_DRAIN = 0x01, QUEUE_ORDERED_BY_TAG = 0x02, QUEUE_ORDERED_DO_PREFLUSH = 0x10,
	QUEUE_ORDERED_DO_BAR = 0x20, QUEUE_ORDERED_DO_POSTFLUSH = 0x40, QUEUE_ORDERED_DO_FUA = 0x80;
constexpr unsigned QUEUE_ORDERED_NONE = 0;
constexpr unsigned QUEUE_ORDERED_DRAIN = QUEUE_ORDERED_BY_DRAIN | QUEUE_ORDERED_DO_BAR;
constexpr unsigned QUEUE_ORDERED_DRAIN_FLUSH = QUEUE_ORDERED_DRAIN | QUEUE_ORDERED_DO_PREFLUSH |
	QUEUE_ORDERED_DO_POSTFLUSH;
constexpr unsigned QUEUE_ORDERED_DRAIN_FUA = QUEUE_ORDERED_DRAIN | QUEUE_ORDERED_DO_PREFLUSH | QUEUE_ORDERED_DO_FUA;
constexpr unsigned QUEUE_ORDERED_TAG = QUEUE_ORDERED_BY_TAG | QUEUE_ORDERED_DO_BAR;
constexpr unsigned QUEUE_ORDERED_TAG_FLUSH = QUEUE_ORDERED_TAG | QUEUE_ORDERED_DO_PREFLUSH |
	QUEUE_ORDERED_DO_POSTFLUSH;
constexpr unsigned QUEUE_ORDERED_TAG_FUA = QUEUE_ORDERED_TAG | QUEUE_ORDERED_DO_PREFLUSH | QUEUE_ORDERED_DO_FUA;
static_assert(QUEUE_ORDERED_DRAIN == 33 && QUEUE_ORDERED_DRAIN_FLUSH == 113 && QUEUE_ORDERED_DRAIN_FUA == 177 &&
	QUEUE_ORDERED_TAG == 34 && QUEUE_ORDERED_TAG_FLUSH == 114 && QUEUE_ORDERED_TAG_FUA == 178);
// Steps of a running ordered sequence (bits of ordered_seq).
constexpr unsigned QUEUE_ORDSEQ_STARTED = 0x01, QUEUE_ORDSEQ_DRAIN = 0x02, QUEUE_ORDSEQ_PREFLUSH = 0x04,
	QUEUE_ORDSEQ_BAR = 0x08, QUEUE_ORDSEQ_POSTFLUSH = 0x10, QUEUE_ORDSEQ_DONE = 0x20;

// Request kinds.
constexpr int REQ_TYPE_FS = 1, REQ_TYPE_BLOCK_PC = 2, REQ_TYPE_PM_RESUME = 5, REQ_TYPE_SPECIAL = 7;

// Request flags (bit numbers of req_flags).
constexpr unsigned REQ_RW = 0, REQ_FAILFAST_DEV = 1, REQ_FAILFAST_TRANSPORT = 2, REQ_FAILFAST_DRIVER = 3,
	REQ_DISCARD = 4, REQ_SORTED = 5, REQ_SOFTBARRIER = 6, REQ_HARDBARRIER = 7, REQ_FUA = 8, REQ_NOMERGE = 9,
	REQ_STARTED = 10, REQ_DONTPREP = 11, REQ_QUEUED = 12, REQ_ELVPRIV = 13, REQ_FAILED = 14, REQ_QUIET = 15,
	REQ_PREEMPT = 16, REQ_ORDERED_COLOR = 17, REQ_RW_SYNC = 18, REQ_ALLOCED = 19, REQ_RW_META = 20,
	REQ_COPY_USER = 21, REQ_NOIDLE = 23;
constexpr unsigned BLK_MAX_CDB = 16;
constexpr unsigned SCSI_SENSE_BUFFERSIZE = 96;

// Which packet commands a caller without the raw-I/O capability may send,
// indexed by opcode: read-safe ones on any open, write-safe ones on an
// open for writing (block/scsi_ioctl.cpp fills and checks it).
struct blk_cmd_filter {
	u32 read_ok[256 / 32];
	u32 write_ok[256 / 32];
};

struct request {
	list_head queue_link;   // dispatch list or a scheduler's list
	union {
		list_head completion_link;   // waiting for softirq completion
		unsigned long fifo_time;     // while inside a scheduler: its FIFO deadline
	};
	int completion_cpu;
	blk_queue* queue;
	u32 req_flags;
	int kind;
	unsigned long claim_flags;
	// Positions and sizes in 512-byte sectors: the driver's view and the
	// hardware's (they differ while a driver completes in pieces).
	u32 pos_sector;
	u32 hw_pos_sector;
	u32 sector_count;
	u32 hw_sector_count;
	u32 cur_sector_count;
	u32 hw_cur_sector_count;
	bio* first_bio;
	bio* last_bio;
	list_head merge_hash_link;
	rbtree_node sort_node;
	void* sched_private;
	void* sched_private2;
	gendisk* disk;
	unsigned long created_at;
	u16 phys_segments;
	u16 io_priority;
	void* driver_data;
	char* xfer_buffer;
	int tag_number;
	int error_count;
	int refs;
	// Packet commands.
	u16 cdb_len;
	u8 cdb_inline[BLK_MAX_CDB];
	u8* cdb;
	unsigned byte_count;
	unsigned extra_bytes;
	unsigned sense_bytes;
	void* payload;
	void* sense_buf;
	unsigned long expiry;
	list_head timeout_link;
	unsigned long time_limit;
	int retry_count;
	rq_end_io_fn done_callback;
	void* done_data;
	request* partner;
};

inline bool rq_flag(const request* rq, unsigned bit) { return (rq->req_flags >> bit) & 1; }
inline void rq_flag_set(request* rq, unsigned bit) { rq->req_flags |= 1u << bit; }
inline void rq_flag_clear(request* rq, unsigned bit) { rq->req_flags &= ~(1u << bit); }
// 0 read, 1 write.
inline int rq_data_dir(const request* rq) { return rq->req_flags & 1; }
inline bool blk_fs_request(const request* rq) { return rq->kind == REQ_TYPE_FS; }
inline bool blk_pc_request(const request* rq) { return rq->kind == REQ_TYPE_BLOCK_PC; }
inline bool blk_discard_rq(const request* rq) { return rq_flag(rq, REQ_DISCARD); }
inline bool blk_barrier_rq(const request* rq) { return rq_flag(rq, REQ_HARDBARRIER); }
inline bool blk_sorted_rq(const request* rq) { return rq_flag(rq, REQ_SORTED); }
inline bool blk_rq_started(const request* rq) { return rq_flag(rq, REQ_STARTED); }
inline bool blk_rq_quiet(const request* rq) { return rq_flag(rq, REQ_QUIET); }
// Synchronous: a read, or a write carrying the synchronous flag.
inline bool rq_is_sync(const request* rq) { return !rq_data_dir(rq) || rq_flag(rq, REQ_RW_SYNC); }
inline bool rq_is_meta(const request* rq) { return rq_flag(rq, REQ_RW_META); }
// A request a bio may join, or another request be merged into.
inline bool rq_mergeable(const request* rq)
{
	constexpr u32 stop = (1u << REQ_SOFTBARRIER) | (1u << REQ_HARDBARRIER) | (1u << REQ_NOMERGE) |
		(1u << REQ_STARTED);
	return !(rq->req_flags & stop) && (blk_fs_request(rq) || blk_discard_rq(rq));
}
// Counted in driver_count while the driver holds it.
inline bool blk_account_rq(const request* rq)
{
	return blk_rq_started(rq) && (blk_fs_request(rq) || blk_discard_rq(rq));
}
inline u32 rq_end_sector(const request* rq) { return rq->pos_sector + rq->sector_count; }

struct blk_queue {
	// Requests ready for the driver, taken from the head.
	list_head dispatch_list __guarded_by(guard_lock);
	request* merge_hint;
	struct elevator* elevator;
	// The request pool, per direction (0 read, 1 write).
	int allocated[2];
	int starving[2];
	int elv_private_count __guarded_by(guard_lock);
	mempool* request_pool;
	waitqueue_head alloc_wait[2];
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
	request_fn request_handler;
	prep_rq_fn prep_handler;
	unplug_fn unplug_handler;
	void (*discard_prep_handler)(blk_queue* q, void* rq);
	prepare_flush_fn flush_prep_handler;
	softirq_done_fn softirq_done_handler;
	rq_timed_out_fn timed_out_handler;
	int (*drain_needed_handler)(request* rq);
	int (*busy_handler)(blk_queue* q);
	void* queuedata;
	// The last request dispatched or inserted as a scheduling boundary.
	u32 boundary_end_sector;
	request* boundary_request;
	wheel_timer plug_timer;
	work plug_work;
	backing_dev_info backing_info;
	unsigned long qflags;
	spinlock_t builtin_lock;
	spinlock_t* guard_lock;
	u32 max_segment_size;
	unsigned long segment_boundary_mask;
	unsigned pad_mask;
	void* drain_buffer;
	unsigned drain_size;
	unsigned nr_requests __guarded_by(guard_lock);
	unsigned congestion_on, congestion_off;
	unsigned batch_count __guarded_by(guard_lock);
	unsigned plug_threshold;
	unsigned long plug_delay;
	unsigned sg_reserve;
	unsigned long sg_time_limit;
	unsigned long request_timeout;
	// Requests the driver holds, each with its expiry (timed only when the
	// queue has a timed-out handler); the timer fires at the earliest.
	wheel_timer timeout_timer;
	list_head timing_list __guarded_by(guard_lock);
	// Requests inside the scheduler, and accounted requests the driver holds.
	unsigned nr_sorted __guarded_by(guard_lock);
	unsigned driver_count __guarded_by(guard_lock);
	// Tags.
	blk_tag_set* tag_set;
	list_head busy_tags __guarded_by(guard_lock);
	// Ordered sequences of barrier requests.
	unsigned ordered_mode;
	unsigned next_ordered_mode;       // 0: data barriers are refused
	unsigned ordered_seq;
	int ordered_error;
	int ordered_color;
	request* barrier_origin;
	// The built-in pre-flush, barrier and post-flush requests, one
	// allocation of three for request-based queues.
	request* pre_flush_rq;
	request* bar_rq;
	request* post_flush_rq;
	// The "queue" directory; holds a reference on the queue while it exists.
	kobject kobj;
	bool kobj_in_sysfs;
	// Reference count: the owner's, plus one per disk that uses the queue.
	int refs __guarded_by(preempt_off);
	// The memory node the queue's allocations come from: -1, any (one
	// node on this machine).
	int mem_node;
	mutex sysfs_lock;
	blk_cmd_filter command_filter;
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
// The request and queue caches (blk-core.cpp), made at the block layer's start.
void blk_core_cache_init();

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
// Congestion thresholds from nr_requests (lock held; the _unshared form
// while a queue is set up, before any other thread can reach it).
void blk_queue_congestion_threshold(blk_queue* q) __must_hold(q->guard_lock);
inline void blk_queue_congestion_threshold_unshared(blk_queue* q) __no_lock_analysis
{
	blk_queue_congestion_threshold(q);
}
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

// ---- Request-based queues ----
// The queue lock (*guard_lock, taken with interrupts off) guards all the
// request-side state; the functions below that the comments mark "lock
// held", and the ones starting with __ or used by request functions
// (elv_next_request, blkdev_dequeue_request, end_request ...), expect it.
// A queue whose requests are ordered by a scheduler and served by the
// driver's request function, called with *lock held and interrupts off
// (none: the queue's own lock).  None when memory or the scheduler is
// missing.
[[nodiscard]] blk_queue* blk_init_queue(request_fn fn, spinlock_t* lock);
// The entry points that get a request alone (blkdev_dequeue_request, the
// completions, the time-out start) run under its queue's lock, which the
// caller took by the queue's name: the analysis cannot tie that to
// rq->queue, so they say so here and are checked from there on.
inline void blk_queue_lock_held(blk_queue* q) __asserts_held(q->guard_lock) {}
[[nodiscard]] blk_queue* blk_init_queue_node(request_fn fn, spinlock_t* lock, int node);
void blk_queue_prep_rq(blk_queue* q, prep_rq_fn fn);
void blk_queue_softirq_done(blk_queue* q, softirq_done_fn fn);
void blk_queue_rq_timed_out(blk_queue* q, rq_timed_out_fn fn);
void blk_queue_lld_busy(blk_queue* q, int (*fn)(blk_queue*));
[[nodiscard]] int blk_queue_dma_drain(blk_queue* q, int (*needed)(request*), void* buffer, unsigned size);
[[nodiscard]] int blk_lld_busy(blk_queue* q);

void blk_rq_init(blk_queue* q, request* rq);
// A request of direction 0 or 1; a gfp that allows waiting never fails.
[[nodiscard]] request* blk_get_request(blk_queue* q, int rw, gfp_t gfp);
void blk_put_request(request* rq);
void __blk_put_request(blk_queue* q, request* rq) __must_hold(q->guard_lock);
// The driver gives a started request back (lock held).
void blk_requeue_request(blk_queue* q, request* rq) __must_hold(q->guard_lock);
// A driver-special request (kind 7) at the head or tail of the dispatch list.
void blk_insert_request(blk_queue* q, request* rq, int at_head, void* data);
[[nodiscard]] int blk_rq_check_limits(blk_queue* q, request* rq);
[[nodiscard]] int blk_insert_cloned_request(blk_queue* q, request* rq);
unsigned blk_rq_bytes(const request* rq);
unsigned blk_rq_cur_bytes(const request* rq);
void blk_dump_rq_flags(request* rq, const char* msg);

// Plugging and running (the _locked forms with the queue lock held).
void blk_plug_device(blk_queue* q);
void blk_plug_device_unlocked(blk_queue* q);
[[nodiscard]] int blk_remove_plug(blk_queue* q);
void blk_unplug_run_locked(blk_queue* q);
void generic_unplug_device(blk_queue* q);
void blk_start_queueing(blk_queue* q);
void blk_stop_queue(blk_queue* q);
void blk_start_queue(blk_queue* q);
void __blk_run_queue(blk_queue* q) __must_hold(q->guard_lock);
void blk_run_queue(blk_queue* q);
int kblockd_schedule_work(blk_queue* q, work* w);
void kblockd_flush_work(work* w);
// The pool's congestion state after nr_requests changed (lock held).
void blk_queue_nr_requests_changed(blk_queue* q) __must_hold(q->guard_lock);

// Merging (block/blk-merge.cpp; lock held).
[[nodiscard]] bool blk_bio_back_merge_ok(blk_queue* q, request* rq, bio* b);
[[nodiscard]] bool blk_bio_front_merge_ok(blk_queue* q, request* rq, bio* b);
[[nodiscard]] int blk_requests_join(blk_queue* q, request* rq, request* next) __must_hold(q->guard_lock);
void blk_recalc_rq_segments(request* rq);
void blk_request_advance(request* rq, unsigned nr_sectors);
[[nodiscard]] int blk_rq_map_sg(blk_queue* q, request* rq, scatterlist* sg);

// Completion (block/blk-request.cpp): bytes of a request are done; 1 while
// bytes remain, 0 when the request ended (and was freed or handed to its
// done callback).  The __ forms run with the queue lock held.
int blk_end_request(request* rq, int error, unsigned nr_bytes);
int blk_end_bidi_request(request* rq, int error, unsigned nr_bytes, unsigned bidi_bytes);
int blk_end_request_callback(request* rq, int error, unsigned nr_bytes, int (*drv_callback)(request*));
int __blk_end_request(request* rq, int error, unsigned nr_bytes);
// uptodate > 0 success, 0 -EIO, < 0 that error; completes the current segment.
void end_request(request* rq, int uptodate);
// Bytes done without ending the request.
void blk_update_request(request* rq, int error, unsigned nr_bytes);
// The request's last step: tag, statistics, then its done callback or the
// pool (lock held).
void blk_end_rq_last(request* rq, int error);
// Statistics: a request counted at its start (new_io) or as a merge.
void blk_account_request_start(request* rq, bool new_io);
// A new request filled from a bio, and the sleeping allocation (entered
// and left with the lock held; never fails).
void blk_rq_init_from_bio(blk_queue* q, request* rq, bio* b);
request* blk_request_wait_alloc(blk_queue* q, int rw_flags);
// The make-request of request-based queues.
int blk_bio_to_request(blk_queue* q, bio* b);

// Completion in the block soft interrupt (block/blk-softirq.cpp): the
// queue's softirq_done_handler runs for the request there.  A request is
// completed once: blk_complete_request claims it (bit 0 of claim_flags) and
// does nothing when its time-out claimed it first; the __ form queues a
// request already claimed.
void blk_complete_request(request* rq);
void __blk_complete_request(request* rq);
constexpr unsigned REQ_ATOM_COMPLETE = 0;
// Claims the request; true when it was claimed already.
[[nodiscard]] bool blk_mark_rq_complete(request* rq);
void blk_clear_rq_complete(request* rq);

// Time-outs (block/blk-timeout.cpp; lock held).  Timing starts when the
// driver takes the request (blkdev_dequeue_request) and stops when it
// ends or is requeued.  Aborting treats a request (every request the
// driver holds) as timed out at once.
void blk_timeout_start(request* rq);
void blk_timeout_stop(request* rq);
void blk_abort_request(request* rq);
// Takes the lock itself; also ends the requests not yet handed out.
void blk_abort_queue(blk_queue* q);
// The queue's timer function.
void blk_rq_timed_out_timer(unsigned long data);

// Executing a prepared request (packet commands, driver specials).
void blk_execute_rq_nowait(blk_queue* q, gendisk* disk, request* rq, int at_head, rq_end_io_fn done);
[[nodiscard]] int blk_execute_rq(blk_queue* q, gendisk* disk, request* rq, int at_head);
[[nodiscard]] int blk_rq_map_kern(blk_queue* q, request* rq, void* kbuf, unsigned len, gfp_t gfp);
[[nodiscard]] int blk_rq_append_bio(blk_queue* q, request* rq, bio* b);

// User buffers of packet commands (block/blk-map.cpp): mapped in place when
// aligned to the queue, else copied through kernel pages, in pieces of at
// most 1 MiB.  Completion unlinks the request's bios, so the mapping keeps
// its own list for the unmap, which copies read data back (the first error
// is returned) and drops the bios.
struct iovec;
constexpr int BLK_RQ_USER_PIECES = 40;
struct blk_rq_user_map {
	bio* bios[BLK_RQ_USER_PIECES];
	int count;
};
[[nodiscard]] int blk_rq_map_user(blk_queue* q, request* rq, rq_map_data* map, unsigned long uaddr, unsigned len,
	gfp_t gfp, blk_rq_user_map* keep);
[[nodiscard]] int blk_rq_map_user_iov(blk_queue* q, request* rq, rq_map_data* map, const iovec* iov, int count,
	unsigned len, gfp_t gfp, blk_rq_user_map* keep);
int blk_rq_unmap_user(blk_rq_user_map* keep);

// Tags (block/blk-tag.cpp).
struct blk_tag_set {
	request** slot_requests;
	unsigned long* busy_bits;
	int depth_limit;
	int array_depth;
	int share_count;
};
[[nodiscard]] int blk_queue_init_tags(blk_queue* q, int depth, blk_tag_set* set);
[[nodiscard]] blk_tag_set* blk_init_tags(int depth);
[[nodiscard]] int blk_queue_resize_tags(blk_queue* q, int depth);
// 0 with the request tagged and dequeued, 1 when no tag is free.
[[nodiscard]] int blk_queue_start_tag(blk_queue* q, request* rq) __must_hold(q->guard_lock);
void blk_queue_end_tag(blk_queue* q, request* rq);
request* blk_queue_find_tag(blk_queue* q, int tag);
void blk_queue_invalidate_tags(blk_queue* q) __must_hold(q->guard_lock);
void blk_queue_free_tags(blk_queue* q);
void blk_free_tags(blk_tag_set* set);
void blk_queue_release_tag_set(blk_queue* q);
inline bool blk_queue_tagged(const blk_queue* q) { return blk_queue_flag(q, QUEUE_FLAG_QUEUED); }
inline bool blk_rq_tagged(const request* rq) { return rq_flag(rq, REQ_QUEUED); }

// Ordered sequences (block/blk-barrier.cpp).
[[nodiscard]] int blk_queue_ordered(blk_queue* q, unsigned ordered, prepare_flush_fn fn);
// The filter elv_next_request applies to the head of the dispatch list:
// the request to hand out (none: hold back, or look again when *again).
request* blk_ordered_filter(blk_queue* q, request* rq, bool* again) __must_hold(q->guard_lock);
unsigned blk_ordered_cur_seq(const blk_queue* q);
unsigned blk_ordered_request_step(const blk_queue* q, const request* rq);
bool blk_ordered_steps_done(blk_queue* q, unsigned seq, int error);
[[nodiscard]] int blkdev_issue_flush(bdev* bd, u32* error_sector);
[[nodiscard]] int blkdev_issue_discard(bdev* bd, u32 sector, u32 nr_sects, gfp_t gfp);

// The "queue" directory of a disk (block/blk-sysfs.cpp).
[[nodiscard]] int queue_sysfs_register(gendisk* disk);
void queue_sysfs_unregister(gendisk* disk);

// Statistics of bio-based drivers, which complete bios without requests:
// a bio counted at its start (sector on the whole disk, as the driver
// sees it) and at its end.
void blk_account_bio_start(gendisk* disk, bio* b);
void blk_account_bio_done(gendisk* disk, u32 sector, bool write, unsigned sectors, unsigned long started);

// Block ioctls on a device (block/ioctl.cpp): 0, a result, or an error.
[[nodiscard]] int blkdev_ioctl(bdev* bd, unsigned mode, unsigned cmd, unsigned long arg);
