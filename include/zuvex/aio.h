// I/O requests for the asynchronous file slots.  Ordinary reads and
// writes carry a synchronous request built on the caller's stack.
#pragma once
#include <zuvex/list.h>
#include <zuvex/types.h>
#include <zuvex/uio.h>
#include <zuvex/wait.h>

struct file;
struct task_struct;

constexpr unsigned KIOCB_KICKED = 0x2, KIOCB_CANCELLED = 0x4;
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
	char* req_buf;
	size_t req_left;
	iovec req_inline_vec;
	iovec* req_iovec;
	unsigned long req_nr_segs;
	unsigned long req_cur_seg;
	list_head active_link;
	void* req_eventfd;
	long req_result;            // the result of a completed synchronous request
};

void init_sync_kiocb(kiocb* iocb, file* f);
inline bool is_sync_kiocb(const kiocb* iocb) { return iocb->req_key == KIOCB_SYNC_KEY; }
// Waits until a queued synchronous request completes; its result.
ssize_t wait_on_sync_kiocb(kiocb* iocb);
void aio_complete_sync(kiocb* iocb, long result);
