// The I/O scheduler framework (block/elevator.cpp): scheduler types fill
// an operations table; each request-based queue has one instance that
// orders and merges its requests before they reach the dispatch list.
#pragma once
#include <zuvex/blkdev.h>
#include <zuvex/kobject.h>
#include <zuvex/list.h>
#include <zuvex/mutex.h>
#include <zuvex/rbtree.h>
#include <zuvex/types.h>

struct io_context;
struct module;

// Answers of the merge slot and of elv_find_merge.
constexpr int ELEVATOR_NO_MERGE = 0, ELEVATOR_FRONT_MERGE = 1, ELEVATOR_BACK_MERGE = 2;
// Insertion kinds.
constexpr int ELEVATOR_INSERT_FRONT = 1, ELEVATOR_INSERT_BACK = 2, ELEVATOR_INSERT_SORT = 3,
	ELEVATOR_INSERT_REQUEUE = 4;
// Answers of may_queue.
constexpr int ELV_MQUEUE_MAY = 0, ELV_MQUEUE_NO = 1, ELV_MQUEUE_MUST = 2;

constexpr unsigned ELV_NAME_MAX = 16;
constexpr unsigned ELV_HASH_SHIFT = 6;
constexpr unsigned ELV_HASH_ENTRIES = 1u << ELV_HASH_SHIFT;

struct elevator;

struct iosched_ops {
	int (*merge)(blk_queue* q, request** out, bio* b);
	void (*merged)(blk_queue* q, request* rq, int kind);
	void (*merge_req)(blk_queue* q, request* rq, request* next);
	int (*allow_merge)(blk_queue* q, request* rq, bio* b);
	int (*dispatch)(blk_queue* q, int force);
	void (*add_req)(blk_queue* q, request* rq);
	void (*activate)(blk_queue* q, request* rq);
	void (*deactivate)(blk_queue* q, request* rq);
	int (*queue_empty)(blk_queue* q);
	void (*completed)(blk_queue* q, request* rq);
	request* (*former)(blk_queue* q, request* rq);
	request* (*latter)(blk_queue* q, request* rq);
	int (*set_req)(blk_queue* q, request* rq, gfp_t gfp);
	void (*put_req)(request* rq);
	int (*may_queue)(blk_queue* q, int rw);
	void* (*init)(blk_queue* q);
	void (*exit)(elevator* e);
	void (*trim)(io_context* ioc);
};
static_assert(sizeof(iosched_ops) == 18 * sizeof(void*));

// One tunable of a scheduler's "iosched" directory.
struct elv_fs_entry {
	sysfs_attr attr;
	ssize_t (*show)(elevator* e, char* page);
	ssize_t (*store)(elevator* e, const char* page, size_t count);
};

struct iosched_type {
	list_head list;
	iosched_ops ops;
	elv_fs_entry* attrs;   // ended by an entry without a name
	char name[ELV_NAME_MAX];
	module* owner;
};

struct elevator {
	const iosched_ops* type_ops;   // cleared when the instance is detached
	void* sched_data;
	kobject sysfs_node;            // "iosched" under the queue's directory
	bool sysfs_added;
	iosched_type* type;
	mutex sysfs_lock;
	list_head* merge_hash;         // ELV_HASH_ENTRIES buckets
};

// Registration.
void elv_register(iosched_type* t);
void elv_unregister(iosched_type* t);
// The chosen name ("elevator="), empty when none was given.
const char* elv_chosen_name();
// For tests: set the chosen name as the boot option would.
void elv_set_chosen_name(const char* value);

// Per queue.
[[nodiscard]] int elevator_init(blk_queue* q, const char* name);
void elevator_exit(elevator* e);
[[nodiscard]] int elv_sysfs_add(blk_queue* q);
void elv_sysfs_remove(blk_queue* q);
ssize_t elv_scheduler_show(blk_queue* q, char* page);
ssize_t elv_scheduler_store(blk_queue* q, const char* page, size_t count);
// Switches a live queue (0 or an error; the store prints the messages).
[[nodiscard]] int elv_switch(blk_queue* q, const char* name);

// Merging.
[[nodiscard]] bool elv_rq_merge_ok(request* rq, bio* b);
[[nodiscard]] int elv_find_merge(blk_queue* q, request** out, bio* b);
void elv_request_merged(blk_queue* q, request* rq, int kind);
void elv_requests_joined(blk_queue* q, request* rq, request* next) __must_hold(q->guard_lock);
request* elv_request_next_sorted(blk_queue* q, request* rq);
request* elv_request_prev_sorted(blk_queue* q, request* rq);

// Insertion.
void __elv_add_request(blk_queue* q, request* rq, int kind, int plug) __must_hold(q->guard_lock);
void elv_add_request(blk_queue* q, request* rq, int kind, int plug);
void elv_insert(blk_queue* q, request* rq, int kind) __must_hold(q->guard_lock);
void elv_force_dispatch_all(blk_queue* q) __must_hold(q->guard_lock);

// For schedulers.
void elv_dispatch_sort(blk_queue* q, request* rq) __must_hold(q->guard_lock);
void elv_dispatch_add_tail(blk_queue* q, request* rq) __must_hold(q->guard_lock);
request* elv_rb_add(rb_root* root, request* rq);
void elv_rb_del(rb_root* root, request* rq);
request* elv_rb_find(rb_root* root, u32 sector);
request* elv_rb_former_request(blk_queue* q, request* rq);
request* elv_rb_latter_request(blk_queue* q, request* rq);
inline request* rb_entry_rq(rbtree_node* n) { return rb_entry(n, &request::sort_node); }
inline request* rq_entry_fifo(list_head* l) { return list_entry(l, &request::queue_link); }

// The driver's side.
request* elv_next_request(blk_queue* q) __must_hold(q->guard_lock);
void elv_request_dequeue(blk_queue* q, request* rq) __must_hold(q->guard_lock);
// Dequeues for the driver and starts the request's time-out.
void blkdev_dequeue_request(request* rq);
void elv_request_requeue(blk_queue* q, request* rq) __must_hold(q->guard_lock);
void elv_request_completed(blk_queue* q, request* rq) __must_hold(q->guard_lock);
[[nodiscard]] bool elv_queue_empty(blk_queue* q) __must_hold(q->guard_lock);
void elv_abort_queue(blk_queue* q) __must_hold(q->guard_lock);
[[nodiscard]] int elv_request_may_queue(blk_queue* q, int rw);
[[nodiscard]] int elv_request_set_private(blk_queue* q, request* rq, gfp_t gfp);
void elv_request_put_private(blk_queue* q, request* rq);

// Tunable helpers for the schedulers' sysfs files.
ssize_t elv_var_show(unsigned value, char* page);
// Parses a decimal number from the start of the text (0 when none).
unsigned long elv_var_parse(const char* page);

// For tests of the anticipatory scheduler on a queue it serves: its
// anticipation state; the write batch size after an adjustment with the
// batch clock that far past its expiry; live per-task records.
int as_test_antic_state(blk_queue* q);
long as_test_write_batch(blk_queue* q, unsigned long now_minus_expires, int count_left, int starved, long size);
int as_test_live_task_records();

// For tests of CFQ: live per-instance process records; ticks left in the
// active queue's slice (-1 without an active queue or before its first
// completion).
int cfq_test_live_contexts();
long cfq_test_active_slice_left(blk_queue* q);
// For tests of CFQ: the queue an io_context's record holds for this
// instance (synchronous or not; none without one) and that queue's class
// and level as an I/O priority value (-1 without a queue).
const void* cfq_test_queue(blk_queue* q, io_context* ioc, bool sync);
int cfq_test_queue_prio(blk_queue* q, io_context* ioc, bool sync);
// Creates CFQ's "cfq_queue" and "cfq_io_context" caches: 0 or -ENOMEM.
[[nodiscard]] int cfq_slab_setup();

// The schedulers registered at start-up, in this order.
extern iosched_type iosched_noop, iosched_as, iosched_deadline, iosched_cfq;
