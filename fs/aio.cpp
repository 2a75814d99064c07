// The request records of the asynchronous file slots, as far as ordinary
// synchronous reads and writes need them.
#include <zuvex/aio.h>
#include <zuvex/fs.h>
#include <zuvex/sched.h>
#include <zuvex/string.h>

void init_sync_kiocb(kiocb* iocb, file* f)
{
	memset(iocb, 0, sizeof(*iocb));
	INIT_LIST_HEAD(&iocb->run_link);
	INIT_LIST_HEAD(&iocb->active_link);
	iocb->req_users = 1;
	iocb->req_key = KIOCB_SYNC_KEY;
	iocb->req_file = f;
	iocb->req_obj = current;
}

// A driver that queued a synchronous request completes it with
// aio_complete_sync, which drops req_users and wakes the waiter.
ssize_t wait_on_sync_kiocb(kiocb* iocb)
{
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (!__atomic_load_n(&iocb->req_users, __ATOMIC_ACQUIRE))
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	return iocb->req_result;
}

void aio_complete_sync(kiocb* iocb, long result)
{
	iocb->req_result = result;
	__atomic_store_n(&iocb->req_users, 0, __ATOMIC_RELEASE);
	wake_up_process(static_cast<task_struct*>(iocb->req_obj));
}
