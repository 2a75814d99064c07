// Asynchronous I/O: contexts with a completion ring mapped into the
// process (io_setup, io_destroy), requests run through the files'
// asynchronous slots (io_submit, io_cancel) and their completions
// (io_getevents).  Ordinary reads and writes carry a synchronous request
// built on the caller's stack.
#pragma once
#include <zuvex/list.h>
#include <zuvex/mm.h>
#include <zuvex/rcupdate.h>
#include <zuvex/spinlock.h>
#include <zuvex/types.h>
#include <zuvex/uio.h>
#include <zuvex/wait.h>
#include <zuvex/workqueue.h>

struct file;
struct mm_struct;
struct page;
struct task_struct;

// Request flags: running (internal: a kick meanwhile only sets the kicked
// bit), kicked, cancelled.
constexpr unsigned KIOCB_RUNNING = 0x1, KIOCB_KICKED = 0x2, KIOCB_CANCELLED = 0x4;
constexpr unsigned KIOCB_SYNC_KEY = 0xffffffffu;
// Results of the asynchronous slots: queued (wait for completion), and
// retry once kicked.
constexpr int EIOCBQUEUED = 529, EIOCBRETRY = 530;

struct kiocb {
	list_head run_link;
	unsigned req_flags;
	int req_users;
	unsigned req_key;
	file* req_file;
	void* req_ctx;
	int (*req_cancel)(kiocb*, void* event);
	ssize_t (*req_retry)(kiocb*);
	void (*req_dtor)(kiocb*);
	void* req_obj;              // the waiting task of a synchronous request
	u64 req_user_data;
	wait_queue req_wait;
	loff_t req_pos;
	void* req_private;
	u16 req_opcode;
	size_t req_nbytes;
	user_ptr<char> req_buf;   // the user's buffer, or its vector array
	size_t req_left;
	iovec req_inline_vec;
	iovec* req_iovec;
	unsigned long req_nr_segs;
	unsigned long req_cur_seg;
	list_head active_link;
	void* req_eventfd;
	long req_result;            // the result of a completed synchronous request
};

// The control block a program hands to io_submit.
enum : u16 {
	IOCB_CMD_PREAD = 0, IOCB_CMD_PWRITE = 1, IOCB_CMD_FSYNC = 2, IOCB_CMD_FDSYNC = 3,
	IOCB_CMD_PREADV = 7, IOCB_CMD_PWRITEV = 8,
};
constexpr u32 IOCB_FLAG_RESFD = 1;
struct iocb_record {
	u64 aio_data;
	u32 aio_key;
	u32 aio_reserved1;
	u16 aio_lio_opcode;
	s16 aio_reqprio;
	u32 aio_fildes;
	u64 aio_buf;
	u64 aio_nbytes;
	s64 aio_offset;
	u64 aio_reserved2;
	u32 aio_flags;
	u32 aio_resfd;
};
static_assert(sizeof(iocb_record) == 64 && __builtin_offsetof(iocb_record, aio_lio_opcode) == 16 &&
	__builtin_offsetof(iocb_record, aio_buf) == 24 && __builtin_offsetof(iocb_record, aio_flags) == 56);

struct io_event_record {
	u64 data;
	u64 obj;
	s64 res;
	s64 res2;
};
static_assert(sizeof(io_event_record) == 32);

// The ring's first 32 bytes; the event slots follow.
constexpr u32 AIO_RING_MAGIC = 0xa10a10a1, AIO_RING_COMPAT_FEATURES = 1, AIO_RING_INCOMPAT_FEATURES = 0;
struct aio_ring_header {
	u32 id;
	u32 nr;
	u32 head;
	u32 tail;
	u32 magic;
	u32 compat_features;
	u32 incompat_features;
	u32 header_length;
};
static_assert(sizeof(aio_ring_header) == 32 && sizeof(aio_ring_header) == sizeof(io_event_record));
constexpr unsigned AIO_RING_PAGES = 8;      // rings up to this size need no page array

struct kioctx {
	int ctx_users __guarded_by(ctx_lock);
	int ctx_dead;
	mm_struct* ctx_mm;
	unsigned long ctx_id;               // the ring's user address
	list_head ctx_link __guarded_by(ctx_mm->ioctx_lock);   // on the address space's ioctx_list
	waitqueue_head ctx_wait;
	spinlock_t ctx_lock;                // interrupts off: completions come from them
	int reqs_active;
	list_head active_reqs __guarded_by(ctx_lock);
	list_head run_list __guarded_by(ctx_lock);
	unsigned max_reqs;
	unsigned long ring_base;
	unsigned long ring_size;
	page** ring_pages;
	spinlock_t ring_lock;
	int ring_nr_pages;
	unsigned ring_nr;
	unsigned ring_tail;
	page* ring_internal_pages[AIO_RING_PAGES];
	delayed_work ctx_work;
	rcu_head ctx_rcu;
};

// fs.aio-nr (the events of all live contexts) and fs.aio-max-nr.
extern unsigned long aio_nr, aio_max_nr;

// Completes a request: an event in its context's ring (none when it was
// cancelled), the eventfd signalled; callable from interrupts.  True
// when that dropped the last reference.
int aio_complete(kiocb* iocb, long res, long res2);
// Drops a reference a driver took; true when it was the last.
int aio_put_req(kiocb* iocb);
// A request that answered EIOCBRETRY is run again.
void kick_iocb(kiocb* iocb);
// The last user of an address space leaves: its contexts go.
void exit_aio(mm_struct* mm);
// The borrowed address space of a kernel worker, for the retries.
void use_mm(mm_struct* mm);
void unuse_mm(mm_struct* mm);

void init_sync_kiocb(kiocb* iocb, file* f);
inline bool is_sync_kiocb(const kiocb* iocb) { return iocb->req_key == KIOCB_SYNC_KEY; }
// Waits until a queued synchronous request completes; its result.
ssize_t wait_on_sync_kiocb(kiocb* iocb);
void aio_complete_sync(kiocb* iocb, long result);
