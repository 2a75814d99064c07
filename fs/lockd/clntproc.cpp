// The lock client's calls: turning an NFS file's lock, unlock or test into
// NLM TEST, LOCK, CANCEL and UNLOCK calls on the server's lock manager,
// keeping a local copy of every granted lock, the lock owners and their
// svid numbers, the grace-period back-off, and the mapping of NLM statuses
// to errors.
#include "internal.h"
#include <zuvex/bug.h>
#include <zuvex/kernel.h>
#include <zuvex/sunrpc/auth.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/jiffies.h>
#include <zuvex/nfs_fs.h>
#include <zuvex/preempt.h>
#include <zuvex/printk.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>
#include <zuvex/smp_lock.h>
#include <zuvex/utsname.h>

namespace {

// Carries a lock request through on the caller's thread. nlmclnt_proc allocates a counted call
// record, ties the file_lock to an owner, fills the arguments, picks the test, lock or unlock
// path, and afterwards drops both. TEST and LOCK go through nlmclnt_call, which waits out the
// server's grace period; CANCEL and UNLOCK go through nlm_call_and_wait, whose done callbacks
// decide on retries. The host record is the shared state: its owner list is changed with
// preemption off, rwsem_locks is read-held while local locks are set or removed, and its state
// count tells a LOCK whether the server restarted meanwhile.
constexpr unsigned long NLMCLNT_GRACE_WAIT = 5 * HZ, NLMCLNT_POLL_TIMEOUT = 30 * HZ;
constexpr unsigned NLMCLNT_MAX_RETRIES = 3;

u32 nlm_cookie;

// Lock owners -------------------------------------------------------------------------------

bool owner_id_in_use(nlm_host_record* host, u32 pid) __must_hold(preempt_off)
{
	list_for_each(p, &host->lockowners)
		if (list_entry(p, &nlm_lock_owner::list)->pid == pid)
			return true;
	return false;
}

// The match is counted before preemption is allowed again, so nlm_put_lockowner cannot free it
// between the search and the increment.
nlm_lock_owner* find_owner_locked(nlm_host_record* host, void* owner) __must_hold(preempt_off)
{
	list_for_each(p, &host->lockowners) {
		nlm_lock_owner* lo = list_entry(p, &nlm_lock_owner::list);
		if (lo->owner == owner) {
			atomic_inc(&lo->count);
			return lo;
		}
	}
	return nullptr;
}

nlm_lock_owner* nlmclnt_find_owner(nlm_host_record* host, void* owner)
{
	{
		preempt_guard g;
		if (nlm_lock_owner* lo = find_owner_locked(host, owner))
			return lo;
	}
	// The allocation may sleep, so it is done outside the guard. Another task can add the same
	// owner in that time, hence the second search below; without it one owner could end up with
	// two svids.
	auto* fresh = static_cast<nlm_lock_owner*>(kzalloc(sizeof(nlm_lock_owner), GFP_KERNEL));
	if (!fresh)
		return nullptr;
	preempt_guard g;
	if (nlm_lock_owner* lo = find_owner_locked(host, owner)) {
		kfree(fresh);
		return lo;
	}
	atomic_set(&fresh->count, 1);
	fresh->owner = owner;
	fresh->host = nlm_host_get(host);
	// An id a live owner of this host still uses is skipped when the
	// counter wraps.
	do
		fresh->pid = host->pidcount++;
	while (owner_id_in_use(host, fresh->pid));
	// Added only once its pid is settled: were it on the list earlier, owner_id_in_use would find
	// the record itself and the loop would not end. With pidcount at 7 and a live owner using 7,
	// the new owner gets 8 and pidcount is left at 9.
	list_add(&fresh->list, &host->lockowners);
	return fresh;
}

nlm_lock_owner* nlm_get_lockowner(nlm_lock_owner* lo)
{
	atomic_inc(&lo->count);
	return lo;
}

void nlm_put_lockowner(nlm_lock_owner* lo)
{
	if (!lo)
		return;
	{
		// Reaching zero and leaving the list happen in one preempt-off section. Otherwise
		// find_owner_locked could count up a record that is about to be freed.
		preempt_guard g;
		if (!atomic_dec_and_test(&lo->count))
			return;
		list_del(&lo->list);
	}
	nlm_host_release(lo->host);
	kfree(lo);
}

// Puts the copy on the host's granted list with its own owner reference. The request's own
// file_lock is not linked by nlmclnt_locks_init_private, so the list collects the copies rather
// than the requests.
void nlmclnt_locks_copy_lock(file_lock* to, file_lock* from)
{
	nlm_client_lock_private* f = nlm_lock_private(from);
	nlm_client_lock_private* t = nlm_lock_private(to);
	t->state = f->state;
	t->owner = f->owner ? nlm_get_lockowner(f->owner) : nullptr;
	if (t->owner)
		list_add_tail(&t->link, &t->owner->host->granted);
	else
		INIT_LIST_HEAD(&t->link);
}

void nlmclnt_locks_release_private(file_lock* fl)
{
	nlm_client_lock_private* p = nlm_lock_private(fl);
	// A zeroed private part that was never set up has a null link, which list_del_init would write
	// through. After one run the link is empty and the owner null, so a second run changes
	// nothing.
	if (p->link.next)
		list_del_init(&p->link);
	nlm_put_lockowner(p->owner);
	p->owner = nullptr;
}

// false when no owner could be made.
bool nlmclnt_locks_init_private(file_lock* fl, nlm_host_record* host)
{
	// A file_lock that already has its operations also holds an owner reference, which would be
	// lost by the overwrite below. nlmclnt_proc clears fs_ops at its end, so the same file_lock
	// can come back.
	BUG_ON(fl->fs_ops);
	nlm_client_lock_private* p = nlm_lock_private(fl);
	p->state = 0;
	INIT_LIST_HEAD(&p->link);
	p->owner = nlmclnt_find_owner(host, fl->lock_owner);
	// Set even when no owner was found; the release at the end of nlmclnt_proc then runs with a
	// null owner, which nlm_put_lockowner accepts.
	fl->fs_ops = &nlmclnt_lock_ops;
	return p->owner != nullptr;
}

// Needs a successful nlmclnt_locks_init_private first, as the svid is read through the owner. The
// owner handle points into req->owner_name and so lasts as long as the call record: svid 7 on a
// node named alpha gives "7@alpha" with length 7.
void nlmclnt_setlockargs(nlm_call_record* req, file_lock* fl)
{
	nlm_call_args* argp = &req->args;
	nlm_lock_desc* lock = &argp->lock;
	nlmclnt_next_cookie(&argp->cookie);
	argp->state = static_cast<u32>(nsm_local_state);
	nfs_file_handle* fh = NFS_FH(lock_file_inode(fl->lock_file));
	memset(&lock->fh, 0, sizeof(lock->fh));
	lock->fh.size = fh->size;
	memcpy(lock->fh.data, fh->data, fh->size);
	lock->caller = nlm_node_name();
	lock->len = static_cast<u32>(strlen(lock->caller));
	u32 svid = nlm_lock_private(fl)->owner->pid;
	int n = snprintf(req->owner_name, sizeof(req->owner_name), "%u@%s", svid, lock->caller);
	lock->oh.data = reinterpret_cast<u8*>(req->owner_name);
	// snprintf returns the length it would have needed, so a truncated name is cut to the buffer
	// size less one; the terminating zero is not part of the handle.
	lock->oh.len = static_cast<u32>(n < static_cast<int>(sizeof(req->owner_name)) ? n : sizeof(req->owner_name) - 1);
	lock->svid = svid;
	locks_init_lock(&lock->fl);
	lock->fl.lock_start = fl->lock_start;
	lock->fl.lock_end = fl->lock_end;
	lock->fl.lock_type = fl->lock_type;
	lock->fl.lock_flags = fl->lock_flags;
}

// Synchronous calls --------------------------------------------------------------------------

// 0 to try again, -EINTR when a signal came.
int nlmclnt_grace_wait(nlm_host_record* host)
{
	if (signal_pending(current))
		return -EINTR;
	wait_queue w;
	init_wait(&w);
	// The sleep ends after five seconds, or sooner when nlmclnt_call sees another request get past
	// the grace period and wakes the queue. Both give 0, so the caller has to test its condition
	// again.
	prepare_to_wait(&host->gracewait, &w, TASK_INTERRUPTIBLE);
	schedule_timeout(static_cast<long>(NLMCLNT_GRACE_WAIT));
	finish_wait(&host->gracewait, &w);
	return signal_pending(current) ? -EINTR : 0;
}

// A return of 0 means that a reply arrived, not that the lock was granted; the verdict is in
// req->res.status. A grace-period status is not passed on with 0: ordinary calls wait and repeat,
// reclaims fail with -ENOLCK.
int nlmclnt_call(nlm_call_record* req, u32 proc)
{
	nlm_host_record* host = req->host;
	nlm_call_args* argp = &req->args;
	nlm_call_result* resp = &req->res;
	nlm_trace(NLMDBG_CLIENT, "lockd: call procedure %d on %s\n", static_cast<int>(proc), host->name);
	for (;;) {
		// Ordinary calls stay back while locks are being reclaimed. Reclaim calls must pass, or
		// the recovery would wait for itself.
		if (host->reclaiming && !argp->reclaim) {
			if (int err = nlmclnt_grace_wait(host))
				return err;
			continue;
		}
		rpc_client* clnt = nlm_bind_host(host);
		if (!clnt)
			return -ENOLCK;
		rpc_call_message msg = { &clnt->procinfo[proc], argp, resp, nullptr };
		int status = rpc_call_sync(clnt, &msg, 0);
		if (status < 0) {
			nlm_trace(NLMDBG_CLIENT, "lockd: rpc_call returned error %d\n", -status);
			switch (status) {
			case -EPROTONOSUPPORT:
				return -EINVAL;
			case -ECONNREFUSED:
			case -ETIMEDOUT:
			case -ENOTCONN:
				// The server may have come back on another port, so the old binding is given up
				// where the rebind interval allows, and the caller is told to try again.
				nlm_host_rebind(host);
				return -EAGAIN;
			case -ERESTARTSYS:
				return signal_pending(current) ? -EINTR : status;
			default:
				return status;
			}
		}
		if (resp->status == nlm_lck_denied_grace_period) {
			nlm_trace(NLMDBG_CLIENT, "lockd: server in grace period\n");
			if (argp->reclaim) {
				printk(KERN_WARNING "lockd: spurious grace period reject?!\n");
				return -ENOLCK;
			}
			if (int err = nlmclnt_grace_wait(host))
				return err;
			continue;
		}
		// An ordinary call that got another answer shows that the grace period is over, so the
		// sleepers may go on. A reclaim shows nothing of the kind, since servers take reclaims
		// during that period.
		if (!argp->reclaim)
			wake_up_all(&host->gracewait);
		nlm_trace(NLMDBG_CLIENT, "lockd: server returns status %d\n", static_cast<int>(resp->status));
		return 0;
	}
}

// Unlock and cancel: sent in the caller, retried by their done callbacks.
void nlmclnt_unlock_done(rpc_task* task, void* data)
{
	auto* req = static_cast<nlm_call_record*>(data);
	if (rpc_task_killed(task))
		return;
	if (task->status < 0) {
		nlm_trace(NLMDBG_CLIENT, "lockd: unlock failed (err = %d)\n", -task->status);
		// Failures 1, 2 and 3 restart the call and the fourth ends it, so the call runs four times
		// at most on transport errors.
		if (++req->retries > NLMCLNT_MAX_RETRIES)
			return;
		nlm_host_rebind(req->host);
		rpc_restart_call(task);
		return;
	}
	// This path leaves retries alone, so the unlock is repeated every five seconds for as long as
	// the server reports its grace period.
	if (req->res.status == nlm_lck_denied_grace_period) {
		rpc_delay(task, NLMCLNT_GRACE_WAIT);
		rpc_restart_call(task);
		return;
	}
	if (req->res.status != nlm_granted)
		printk(KERN_WARNING "lockd: unexpected unlock status: %d\n", static_cast<int>(req->res.status));
}

void nlmclnt_cancel_done(rpc_task* task, void* data)
{
	auto* req = static_cast<nlm_call_record*>(data);
	if (rpc_task_killed(task))
		return;
	if (task->status < 0) {
		nlm_trace(NLMDBG_CLIENT, "lockd: CANCEL call error %d, retrying.\n", task->status);
	} else {
		// Only a transport error or a server without lock resources reaches the shared retry code
		// below the switch. A grace-period reply ends a cancel, unlike an unlock.
		switch (req->res.status) {
		case nlm_granted:
		case nlm_lck_denied:
		case nlm_lck_denied_grace_period:
			return;
		case nlm_lck_denied_nolocks:
			nlm_trace(NLMDBG_CLIENT, "lockd: CANCEL failed (server has no locks)\n");
			break;
		default:
			printk(KERN_NOTICE "lockd: weird return %d for CANCEL call\n", static_cast<int>(req->res.status));
			return;
		}
	}
	if (++req->retries > NLMCLNT_MAX_RETRIES)
		return;
	nlm_host_rebind(req->host);
	rpc_restart_call(task);
	rpc_delay(task, 30 * HZ);
}

void nlmclnt_call_release(void* data)
{
	kernel_lock_guard g;
	nlm_call_put(static_cast<nlm_call_record*>(data));
}

const rpc_task_callbacks nlmclnt_unlock_ops = { nullptr, nlmclnt_unlock_done, nlmclnt_call_release };
const rpc_task_callbacks nlmclnt_cancel_ops = { nullptr, nlmclnt_cancel_done, nlmclnt_call_release };

// Runs the call in the caller with the done callbacks deciding retries; the
// task owns the caller's reference on req and drops it on release.
int nlm_call_and_wait(nlm_call_record* req, u32 proc, const rpc_task_callbacks* ops)
{
	rpc_client* clnt = nlm_bind_host(req->host);
	// The reference is dropped here too, so callers can count up before the call and keep their
	// own reference whether or not the host could be bound.
	if (!clnt) {
		nlm_call_put(req);
		return -ENOLCK;
	}
	rpc_call_message msg = { &clnt->procinfo[proc], &req->args, &req->res, nullptr };
	rpc_task_params p = { nullptr, clnt, &msg, ops, req, nullptr, 0, RPC_PRIORITY_NORMAL };
	rpc_task* task = rpc_run_task(&p);
	if (IS_ERR(task))
		return static_cast<int>(PTR_ERR(task));
	// Read before the task is put, as that may free it. The task is started without the async
	// flag, so restarts by the done callback are over by now.
	int status = task->status;
	rpc_put_task(task);
	return status;
}

int do_vfs_lock(file_lock* fl)
{
	if (fl->lock_flags & FL_POSIX)
		return posix_lock_file_wait(fl->lock_file, fl);
	if (fl->lock_flags & FL_FLOCK)
		return flock_lock_file_wait(fl->lock_file, fl);
	BUG();
	return -ENOLCK;
}

int nlmclnt_test(nlm_call_record* req, file_lock* fl)
{
	int status = nlmclnt_call(req, NLMPROC_TEST);
	if (status < 0)
		return status;
	// The answer is written into the caller's file_lock: F_UNLCK says that the range is free,
	// otherwise the range and type of the conflicting lock replace those asked about.
	switch (req->res.status) {
	case nlm_granted:
		fl->lock_type = F_UNLCK;
		return 0;
	case nlm_lck_denied:
		// The holder as the server reported it; its process is unknown here.
		fl->lock_start = req->res.lock.fl.lock_start;
		fl->lock_end = req->res.lock.fl.lock_end;
		fl->lock_type = req->res.lock.fl.lock_type;
		fl->lock_pid = 0;
		return 0;
	default:
		return nlm_status_to_errno(req->res.status);
	}
}

int nlmclnt_cancel(nlm_host_record* host, int block, file_lock* fl)
{
	nlm_call_record* req = nlm_alloc_call(nlm_host_get(host));
	if (!req)
		return -ENOMEM;
	nlmclnt_setlockargs(req, fl);
	req->args.block = static_cast<u32>(block);
	// One reference goes to the task, the other keeps the record alive so that its result can be
	// read after the task has let go.
	atomic_inc(&req->count);
	int status = nlm_call_and_wait(req, NLMPROC_CANCEL, &nlmclnt_cancel_ops);
	// A denied cancel means the server had no such waiting request, so the lock may have been
	// granted already. The error sends nlmclnt_lock to its unlock path.
	if (status == 0 && req->res.status == nlm_lck_denied)
		status = -ENOLCK;
	nlm_call_put(req);
	return status;
}

int nlmclnt_lock(nlm_call_record* req, file_lock* fl)
{
	nlm_host_record* host = req->host;
	nlm_call_result* resp = &req->res;
	u8 fl_flags = fl->lock_flags;
	// Stands when monitoring fails: no lock is asked for from a server whose restart would go
	// unnoticed.
	int status = -ENOLCK;
	if (nsm_monitor(host) < 0)
		goto out;
	// Copied again because nlmclnt_setlockargs ran before the monitoring call.
	req->args.state = static_cast<u32>(nsm_local_state);
	// FL_ACCESS makes the VFS check for local conflicts without setting the lock. A failure here
	// leaves nothing to undo on the server.
	fl->lock_flags |= FL_ACCESS;
	status = do_vfs_lock(fl);
	fl->lock_flags = fl_flags;
	if (status < 0)
		goto out;
	{
		// Made before LOCK is sent, because the server's grant callback can arrive before the
		// reply to the call has been handled.
		nlm_wait_record* block = nlmclnt_prepare_block(host, fl);
	again:
		// Preset because a call that fails early leaves the status untouched. Below, blocked is
		// read as undecided and leads to a cancel or an unlock, whereas a leftover granted would
		// be taken for success.
		resp->status = nlm_lck_blocked;
		for (;;) {
			fl->lock_flags = fl_flags;
			nlm_lock_private(fl)->state = host->state;
			status = nlmclnt_call(req, NLMPROC_LOCK);
			if (status < 0)
				break;
			if (resp->status == nlm_lck_denied_grace_period)
				continue;
			if (resp->status != nlm_lck_blocked)
				break;
			// Waits up to 30 seconds for a grant. If the status is still blocked, LOCK is sent
			// again, which makes up for a grant message that got lost.
			status = nlmclnt_block_wait(block, req, static_cast<long>(NLMCLNT_POLL_TIMEOUT));
			if (status < 0)
				break;
			if (resp->status != nlm_lck_blocked)
				break;
		}
		if (resp->status == nlm_lck_blocked) {
			if (!req->args.block)
				goto out_unlock;
			nlm_trace(NLMDBG_CLIENT, "lockd: blocking lock attempt was interrupted by a signal.\n"
				"       Attempting to cancel lock.\n");
			// After a successful cancel the server holds nothing for us, so only the wait record
			// has to go; status still carries the error that ended the wait. If the cancel fails,
			// the lock is removed as if it had been granted.
			if (nlmclnt_cancel(host, req->args.block, fl) == 0) {
				nlmclnt_finish_block(block);
				goto out;
			}
			goto out_unlock;
		}
		if (resp->status == nlm_granted) {
			rwsem_read_guard g(&host->rwsem_locks);
			// A changed count means the server restarted after this LOCK was prepared and may have
			// forgotten the grant. With 3 stored and the host now at 4, the request goes out again
			// and stores 4.
			if (nlm_lock_private(fl)->state != host->state) {
				g.unlock();
				goto again;
			}
			// The server has already granted the lock, so the local copy should wait for a local
			// conflict to clear rather than be refused; without the copy there would be nothing to
			// reclaim later.
			fl->lock_flags |= FL_SLEEP;
			if (do_vfs_lock(fl) < 0)
				printk(KERN_WARNING "%s: VFS is out of sync with lock manager!\n", "nlmclnt_lock");
			fl->lock_flags = fl_flags;
			status = 0;
		}
		if (status < 0)
			goto out_unlock;
		// -EAGAIN makes no sense to a caller that asked to sleep until the lock is free.
		if (resp->status == nlm_lck_denied && (fl_flags & FL_SLEEP))
			status = -ENOLCK;
		else
			status = nlm_status_to_errno(resp->status);
		nlmclnt_finish_block(block);
		goto out;
	out_unlock:
		nlm_trace(NLMDBG_CLIENT, "lockd: lock attempt ended in fatal error.\n"
			"       Attempting to unlock.\n");
		// It is not known here whether the server granted the lock, so it is removed both locally
		// and remotely. The results of both removals are ignored and the first error is returned.
		nlmclnt_finish_block(block);
		u8 fl_type = fl->lock_type;
		fl->lock_type = F_UNLCK;
		{
			rwsem_read_guard g(&host->rwsem_locks);
			(void)do_vfs_lock(fl);
		}
		fl->lock_type = fl_type;
		fl->lock_flags = fl_flags;
		// The request has its own copy of the lock, so changing the type in fl does not change
		// what is sent.
		req->args.lock.fl.lock_type = F_UNLCK;
		atomic_inc(&req->count);
		(void)nlm_call_and_wait(req, NLMPROC_UNLOCK, &nlmclnt_unlock_ops);
		fl->lock_flags = fl_flags;
		return status;
	}
out:
	fl->lock_flags = fl_flags;
	return status;
}

int nlmclnt_unlock(nlm_call_record* req, file_lock* fl)
{
	nlm_host_record* host = req->host;
	u8 fl_flags = fl->lock_flags;
	int status;
	{
		rwsem_read_guard g(&host->rwsem_locks);
		// With FL_EXISTS the VFS answers -ENOENT when there was no lock to remove, and the server
		// is then not called. Otherwise the local lock goes first and stays gone even if UNLOCK
		// fails.
		fl->lock_flags |= FL_EXISTS;
		status = do_vfs_lock(fl);
		fl->lock_flags = fl_flags;
	}
	if (status == -ENOENT)
		return 0;
	atomic_inc(&req->count);
	status = nlm_call_and_wait(req, NLMPROC_UNLOCK, &nlmclnt_unlock_ops);
	if (status < 0)
		return status;
	if (req->res.status == nlm_granted)
		return 0;
	if (req->res.status != nlm_lck_denied_nolocks)
		printk(KERN_WARNING "lockd: unexpected unlock status: %d\n", static_cast<int>(req->res.status));
	return -ENOLCK;
}

} // namespace

const file_lock_fs_ops nlmclnt_lock_ops = { nlmclnt_locks_copy_lock, nlmclnt_locks_release_private };

void nlmclnt_next_cookie(nlm_call_cookie* c)
{
	u32 v;
	{
		preempt_guard g;
		v = ++nlm_cookie;
	}
	// The bytes go out in the machine's own order, which does not matter because a cookie is
	// opaque to the server and merely echoed. The first cookie is 1.
	memcpy(c->data, &v, 4);
	c->len = 4;
}

const char* nlm_node_name() { return utsname()->nodename; }

int nlm_status_to_errno(u32 status)
{
	switch (status) {
	case nlm_granted:
		return 0;
	case nlm_lck_denied:
		return -EAGAIN;
	case nlm_lck_denied_nolocks:
	case nlm_lck_denied_grace_period:
	case nlm_failed:
		return -ENOLCK;
	case nlm_lck_blocked:
		printk(KERN_NOTICE "lockd: unexpected status NLM_BLOCKED\n");
		return -ENOLCK;
	case nlm_deadlock:
		return -EDEADLK;
	case nlm_rofs:
		return -EROFS;
	case nlm_stale_fh:
		return -ESTALE;
	case nlm_fbig:
		return -EOVERFLOW;
	default:
		printk(KERN_NOTICE "lockd: unexpected server status %d\n", static_cast<int>(status));
		return -ENOLCK;
	}
}

// Takes over the caller's host reference: it stays with the record on success and is dropped on
// failure. Memory shortage is retried every five seconds, so null comes back only when a signal is
// pending.
nlm_call_record* nlm_alloc_call(nlm_host_record* host)
{
	for (;;) {
		auto* call = static_cast<nlm_call_record*>(kzalloc(sizeof(nlm_call_record), GFP_KERNEL));
		if (call) {
			atomic_set(&call->count, 1);
			locks_init_lock(&call->args.lock.fl);
			locks_init_lock(&call->res.lock.fl);
			call->host = host;
			return call;
		}
		if (signal_pending(current))
			break;
		printk("nlm_alloc_call: failed, waiting for memory\n");
		schedule_timeout_interruptible(5 * HZ);
	}
	nlm_host_release(host);
	return nullptr;
}

void nlm_call_put(nlm_call_record* call)
{
	if (!atomic_dec_and_test(&call->count))
		return;
	nlm_host_release(call->host);
	kfree(call);
}

namespace {

int nlm_do_async_call(nlm_call_record* req, u32 proc, void* argp, const rpc_task_callbacks* ops)
{
	rpc_client* clnt = nlm_bind_host(req->host);
	if (!clnt) {
		// Without a client no task will run the release callback, so it is called here. The
		// caller's reference is therefore used up on this path as well, and ops must have a
		// release function.
		ops->release(req);
		return -ENOLCK;
	}
	rpc_call_message msg = { &clnt->procinfo[proc], argp, &req->res, nullptr };
	int status = rpc_call_async(clnt, &msg, RPC_TASK_ASYNC, ops, req);
	return status;
}

} // namespace

int nlm_async_call(nlm_call_record* call, u32 proc, const rpc_task_callbacks* ops)
{
	return nlm_do_async_call(call, proc, &call->args, ops);
}

// NLM sends the reply to an asynchronous request as a call of its own, so the result record
// travels as the argument.
int nlm_async_reply(nlm_call_record* call, u32 proc, const rpc_task_callbacks* ops)
{
	return nlm_do_async_call(call, proc, &call->res, ops);
}

int nlmclnt_proc(nlm_host_record* host, int cmd, file_lock* fl)
{
	nlm_call_record* call = nlm_alloc_call(nlm_host_get(host));
	if (!call)
		return -ENOMEM;
	int status;
	if (!nlmclnt_locks_init_private(fl, host)) {
		status = -ENOLCK;
		goto done;
	}
	nlmclnt_setlockargs(call, fl);
	switch (cmd) {
	case F_GETLK:
	case F_GETLK64:
		status = nlmclnt_test(call, fl);
		break;
	case F_SETLK:
	case F_SETLK64:
	case F_SETLKW:
	case F_SETLKW64:
		if (fl->lock_type == F_UNLCK)
			status = nlmclnt_unlock(call, fl);
		else {
			call->args.block = (cmd == F_SETLKW || cmd == F_SETLKW64) ? 1 : 0;
			status = nlmclnt_lock(call, fl);
		}
		break;
	default:
		status = -EINVAL;
		break;
	}
done:
	nlm_call_put(call);
	// Drops the owner reference of the request. Copies made through nlmclnt_locks_copy_lock have
	// their own, so a granted lock keeps its owner and svid.
	if (fl->fs_ops && fl->fs_ops->release_private)
		fl->fs_ops->release_private(fl);
	fl->fs_ops = nullptr;
	nlm_trace(NLMDBG_CLIENT, "lockd: clnt proc returns %d\n", status);
	return status;
}
