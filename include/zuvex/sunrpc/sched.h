// The RPC task scheduler (net/sunrpc/sched.cpp): every call is an rpc_task,
// a state machine whose next step is a function pointer.  Synchronous tasks
// run in their caller's thread, asynchronous ones as work items of
// "rpciod".  Wait queues have three priority levels with per-owner batches,
// a timer for sleep timeouts and wake-up with a status.  The scheduler owns
// the task and call-buffer pools.
#pragma once
#include <zuvex/atomic.h>
#include <zuvex/list.h>
#include <zuvex/spinlock.h>
#include <zuvex/timer.h>
#include <zuvex/types.h>
#include <zuvex/workqueue.h>

struct rpc_client;
struct rpc_request_slot;
struct rpc_cred;
struct rpc_procedure_entry;
struct rpc_task;

using rpc_action = void (*)(rpc_task* task);

struct rpc_call_message {
	const rpc_procedure_entry* procedure;
	void* argp;
	void* resp;
	rpc_cred* cred;
};

struct rpc_task_callbacks {
	void (*prepare)(rpc_task* task, void* data);
	void (*done)(rpc_task* task, void* data);
	void (*release)(void* data);
};

constexpr u32 RPC_TASK_MAGIC = 0x00F00BAA;

// Task flags.
constexpr u16 RPC_TASK_ASYNC = 0x0001, RPC_TASK_SWAPPER = 0x0002, RPC_CALL_MAJORSEEN = 0x0020,
	RPC_TASK_ROOTCREDS = 0x0040, RPC_TASK_DYNAMIC = 0x0080, RPC_TASK_KILLED = 0x0100, RPC_TASK_SOFT = 0x0200;

// Bits of runstate.
constexpr unsigned RPC_TASK_RUNNING = 0, RPC_TASK_QUEUED = 1, RPC_TASK_ACTIVE = 2;

constexpr int RPC_PRIORITY_LOW = -1, RPC_PRIORITY_NORMAL = 0, RPC_PRIORITY_HIGH = 1;
constexpr unsigned RPC_NR_PRIORITY = 3;
constexpr u8 RPC_BATCH_COUNT = 16;

struct rpc_wait_queue;

struct rpc_task {
	u32 magic;
	atomic_t refcount;
	list_head client_link;
	rpc_client* client;
	rpc_request_slot* slot;
	int status;
	rpc_call_message msg;
	u8 garbage_retries;
	u8 cred_retries;
	rpc_action callback;
	rpc_action action;
	const rpc_task_callbacks* ops;
	void* calldata;
	unsigned long timeout;
	u16 flags;
	unsigned long runstate;
	workqueue* wq;
	rpc_wait_queue* waitqueue;
	// The work item that runs (or frees) an asynchronous task.
	work run_work;
	// The sleep record.
	list_head list;
	list_head links;
	list_head timer_link;
	unsigned long expires;
	u16 timeouts;
	u64 bytes_sent;
	unsigned long start;
	long rtt;
	int owner;
	u8 priority : 2;
	u16 pid;
};

struct rpc_task_params {
	rpc_task* task;
	rpc_client* client;
	const rpc_call_message* message;
	const rpc_task_callbacks* callbacks;
	void* calldata;
	workqueue* wq;
	u16 flags;
	s8 priority;
};

struct rpc_wait_queue {
	spinlock_t lock;
	list_head lists[RPC_NR_PRIORITY] __guarded_by(lock);
	int owner;
	u8 maxpriority;
	u8 priority;
	u8 count __guarded_by(lock);
	u8 nr __guarded_by(lock);
	u16 qlen __guarded_by(lock);
	wheel_timer timer;
	list_head timer_list __guarded_by(lock);
	unsigned long expires;
	const char* name;
};

inline bool rpc_is_async(const rpc_task* t) { return t->flags & RPC_TASK_ASYNC; }
inline bool rpc_is_queued(const rpc_task* t) { return test_bit(RPC_TASK_QUEUED, &t->runstate); }
inline bool rpc_is_running(const rpc_task* t) { return test_bit(RPC_TASK_RUNNING, &t->runstate); }
inline bool rpc_is_active(const rpc_task* t) { return test_bit(RPC_TASK_ACTIVE, &t->runstate); }
inline bool rpc_is_soft(const rpc_task* t) { return t->flags & RPC_TASK_SOFT; }
inline bool rpc_task_killed(const rpc_task* t) { return t->flags & RPC_TASK_KILLED; }
inline unsigned rpc_qlen(const rpc_wait_queue* q) { return unguarded_read(q->qlen); }   // a snapshot

[[nodiscard]] rpc_task* rpc_task_new(const rpc_task_params* params);
// The task, or an error pointer (-ENOMEM, or the credential binding's error).
[[nodiscard]] rpc_task* rpc_run_task(const rpc_task_params* params);
void rpc_task_start(rpc_task* task);
void rpc_put_task(rpc_task* task);
void rpc_exit_task(rpc_task* task);
void rpc_sleep_on(rpc_wait_queue* q, rpc_task* task, rpc_action action);
void rpc_delay(rpc_task* task, unsigned long ticks);
void rpc_wake_up_queued_task(rpc_wait_queue* q, rpc_task* task);
rpc_task* rpc_wake_up_next(rpc_wait_queue* q);
void rpc_wake_up(rpc_wait_queue* q);
void rpc_wake_up_status(rpc_wait_queue* q, int status);
void rpc_killall_tasks(rpc_client* clnt);
[[nodiscard]] int __rpc_wait_for_completion_task(rpc_task* task, int (*action)(void*));
void rpc_init_wait_queue(rpc_wait_queue* q, const char* name);
void rpc_init_priority_queue(rpc_wait_queue* q, const char* name);
void rpc_destroy_wait_queue(rpc_wait_queue* q);
[[nodiscard]] void* rpc_malloc(rpc_task* task, size_t size);
void rpc_free(void* buffer);
[[nodiscard]] int rpciod_hold();
void rpciod_unhold();
[[nodiscard]] int rpc_sched_init();
void rpc_sched_exit();

// The work queue of asynchronous tasks and transport workers.
extern workqueue* rpciod_workqueue;
// Sizes of the pools' objects (for the statistics of the test suites).
constexpr size_t RPC_BUFFER_MAXSIZE = 2048;
constexpr unsigned RPC_BUFFER_POOLSIZE = 8, RPC_TASK_POOLSIZE = 8;
