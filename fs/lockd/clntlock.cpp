// The lock client's per-volume start and stop, the wait records of blocked
// LOCK calls that a server's GRANTED callback wakes, and the recovery of
// our locks after a server restarted ("<host>-reclaim" threads).
#include "internal.h"
#include <zuvex/bug.h>
#include <zuvex/kernel.h>
#include <zuvex/sunrpc/auth.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/jiffies.h>
#include <zuvex/kthread.h>
#include <zuvex/nfs_fs.h>
#include <zuvex/printk.h>
#include <zuvex/sched.h>
#include <zuvex/signal.h>
#include <zuvex/slab.h>
#include <zuvex/smp_lock.h>

// Keeps a list of waiting LOCK requests and sends held locks again when recovery starts. A caller
// lists a record with nlmclnt_prepare_block, sleeps in nlmclnt_block_wait and unlists it with
// nlmclnt_finish_block; meanwhile nlmclnt_granted or nlmclnt_recovery_wake may write its status
// and wake it. Recovery runs in a thread that drains the host's granted locks through its reclaim
// list, calling nlmclnt_reclaim for each until a signal arrives, then wakes that host's waiters.
struct nlm_wait_record {
	list_head list;
	// Both pointers are borrowed: the record takes no reference, so host and lock must outlive its
	// time on the list.
	nlm_host_record* host;
	file_lock* lock;
	waitqueue_head wait;
	u32 status;
};

namespace {

// Every blocked LOCK in progress; changed under the big kernel lock.
list_head nlm_blocked = { &nlm_blocked, &nlm_blocked };

int reclaimer(void* data);

} // namespace

nlm_host_record* nlmclnt_init(const nlmclnt_init_args* args)
{
	// NFS version 2 pairs with lock protocol version 1; other values, such as 3, give 4.
	u32 nlm_version = args->nfs_version == 2 ? 1 : 4;
	if (int status = lockd_up())
		return ERR_PTR<nlm_host_record>(status);
	nlm_host_record* host = nlmclnt_lookup_host(args->address, args->addrlen, args->protocol, nlm_version,
		args->hostname, args->noresvport);
	if (!host) {
		lockd_down();
		return ERR_PTR<nlm_host_record>(-ENOLCK);
	}
	return host;
}

void nlmclnt_done(nlm_host_record* host)
{
	nlm_host_release(host);
	lockd_down();
}

nlm_wait_record* nlmclnt_prepare_block(nlm_host_record* host, file_lock* fl)
{
	auto* block = static_cast<nlm_wait_record*>(kmalloc(sizeof(nlm_wait_record), GFP_KERNEL));
	if (!block)
		return nullptr;
	block->host = host;
	block->lock = fl;
	init_waitqueue_head(&block->wait);
	block->status = nlm_lck_blocked;
	kernel_lock_guard g;
	// Once listed, the record can be granted before its owner sleeps; the status then keeps the
	// answer.
	list_add(&block->list, &nlm_blocked);
	return block;
}

void nlmclnt_finish_block(nlm_wait_record* block)
{
	if (!block)
		return;
	{
		kernel_lock_guard g;
		// Unlinked under the lock the list walkers hold, so none can stand on the record when it
		// is freed.
		list_del(&block->list);
	}
	kfree(block);
}

// A timeout also returns 0, with the status still nlm_lck_blocked, so callers must look at
// req->res.status. A zero timeout checks once without sleeping.
int nlmclnt_block_wait(nlm_wait_record* block, nlm_call_record* req, long timeout)
{
	if (!block)
		return -EAGAIN;
	int ret = 0;
	wait_queue w;
	init_wait(&w);
	for (;;) {
		// Queued before the status is tested, so a wake-up between the test and the sleep is not
		// lost. An answer already there wins over a pending signal.
		prepare_to_wait(&block->wait, &w, TASK_INTERRUPTIBLE);
		if (__atomic_load_n(&block->status, __ATOMIC_RELAXED) != nlm_lck_blocked)
			break;
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		if (!timeout)
			break;
		timeout = schedule_timeout(timeout);
	}
	finish_wait(&block->wait, &w);
	if (ret < 0)
		return ret;
	req->res.status = block->status;
	return 0;
}

u32 nlmclnt_granted(const sockaddr* from, const nlm_lock_desc* lock)
{
	const auto* sin = reinterpret_cast<const sockaddr_in*>(from);
	const file_lock* fl = &lock->fl;
	u32 res = nlm_lck_denied;
	kernel_lock_guard g;
	// No early exit: every record that matches range, owner, server address and file handle is
	// granted, and with no match the answer stays denied.
	list_for_each(p, &nlm_blocked) {
		nlm_wait_record* block = list_entry(p, &nlm_wait_record::list);
		file_lock* fl_blocked = block->lock;
		if (fl_blocked->lock_start != fl->lock_start || fl_blocked->lock_end != fl->lock_end)
			continue;
		nlm_client_lock_private* priv = nlm_lock_private(fl_blocked);
		if (!priv->owner || priv->owner->pid != lock->svid)
			continue;
		if (from->sa_family != AF_INET || block->host->addr.sin_addr.s_addr != sin->sin_addr.s_addr)
			continue;
		nfs_file_handle* fh = NFS_FH(lock_file_inode(fl_blocked->lock_file));
		if (fh->size != lock->fh.size || memcmp(fh->data, lock->fh.data, fh->size))
			continue;
		// The status goes first, since the woken sleeper tests it again.
		block->status = nlm_granted;
		wake_up(&block->wait);
		res = nlm_granted;
	}
	return res;
}

void nlmclnt_recovery_wake(nlm_host_record* host)
{
	kernel_lock_guard g;
	list_for_each(p, &nlm_blocked) {
		nlm_wait_record* block = list_entry(p, &nlm_wait_record::list);
		if (block->host == host) {
			block->status = nlm_lck_denied_grace_period;
			wake_up(&block->wait);
		}
	}
}

void nlmclnt_start_recovery(nlm_host_record* host)
{
	if (host->reclaiming)
		return;
	host->reclaiming = 1;
	// This reference belongs to the thread, which drops it when done; it is taken first because
	// the thread may finish before kthread_run returns.
	nlm_host_get(host);
	task_struct* t = kthread_run(reclaimer, host, "%s-reclaim", host->name);
	if (IS_ERR(t)) {
		printk(KERN_ERR "lockd: unable to spawn reclaimer thread. Locks for %s won't be reclaimed! (%ld)\n",
			host->name, PTR_ERR(t));
		host->reclaiming = 0;
		nlm_host_release(host);
	}
}

int nlmclnt_reclaim(nlm_host_record* host, file_lock* fl)
{
	nlm_call_record req = {};
	atomic_set(&req.count, 1);
	req.host = host;
	locks_init_lock(&req.args.lock.fl);
	locks_init_lock(&req.res.lock.fl);
	// The lock's own arguments, marked as a reclaim.
	nlm_call_args* argp = &req.args;
	nlmclnt_next_cookie(&argp->cookie);
	argp->state = static_cast<u32>(nsm_local_state);
	nfs_file_handle* fh = NFS_FH(lock_file_inode(fl->lock_file));
	argp->lock.fh.size = fh->size;
	memcpy(argp->lock.fh.data, fh->data, fh->size);
	argp->lock.caller = nlm_node_name();
	argp->lock.len = static_cast<u32>(strlen(argp->lock.caller));
	u32 svid = nlm_lock_private(fl)->owner->pid;
	int n = snprintf(req.owner_name, sizeof(req.owner_name), "%u@%s", svid, argp->lock.caller);
	argp->lock.oh.data = reinterpret_cast<u8*>(req.owner_name);
	// snprintf returns the untruncated length, so it is capped at what the buffer holds. Owner 7
	// on node "ab" gives "7@ab", length 4.
	argp->lock.oh.len = static_cast<u32>(n < static_cast<int>(sizeof(req.owner_name)) ? n : sizeof(req.owner_name) - 1);
	argp->lock.svid = svid;
	argp->lock.fl.lock_start = fl->lock_start;
	argp->lock.fl.lock_end = fl->lock_end;
	argp->lock.fl.lock_type = fl->lock_type;
	argp->reclaim = 1;
	rpc_client* clnt = nlm_bind_host(host);
	int status = -ENOLCK;
	if (clnt) {
		rpc_call_message msg = { &clnt->procinfo[NLMPROC_LOCK], argp, &req.res, nullptr };
		status = rpc_call_sync(clnt, &msg, 0);
	}
	// Two results count: status tells whether the call went through, res.status what the server
	// decided.
	if (status >= 0 && req.res.status == nlm_granted)
		return 0;
	printk(KERN_WARNING "lockd: failed to reclaim lock for pid %d (errno %d, status %d)\n",
		static_cast<int>(fl->lock_pid), status, static_cast<int>(req.res.status));
	return -ENOLCK;
}

namespace {

int reclaimer(void* data)
{
	auto* host = static_cast<nlm_host_record*>(data);
	allow_signal(SIGKILL);
	{
		rwsem_write_guard w(&host->rwsem_locks);
		kernel_lock_guard g;
		bool up = lockd_up() == 0;
		nlm_trace(NLMDBG_CLIENT, "lockd: reclaiming locks for host %s\n", host->name);
	restart:
		// A later change from this value means the server restarted again during the pass.
		u32 nsmstate = host->nsmstate;
		if (host->rpc)
			rpc_force_rebind(host->rpc);
		// After a restart, locks already regained go back too: if A of A, B, C was done, all three
		// are tried again.
		list_splice_init(&host->granted, &host->reclaim);
		while (!list_empty(&host->reclaim)) {
			nlm_client_lock_private* priv = list_entry(host->reclaim.next, &nlm_client_lock_private::link);
			file_lock* fl = reinterpret_cast<file_lock*>(reinterpret_cast<u8*>(priv) - __builtin_offsetof(file_lock,
				lm_private));
			// Unlinked before the attempt, so a lock that fails, or is skipped after SIGKILL,
			// stays off both lists and the loop ends.
			list_del_init(&priv->link);
			if (signal_pending(current) || nlmclnt_reclaim(host, fl) != 0)
				continue;
			list_add_tail(&priv->link, &host->granted);
			if (host->nsmstate != nsmstate)
				goto restart;
		}
		host->reclaiming = 0;
		// Unlocked by hand because the semaphore lives in the host, whose reference is dropped
		// below.
		w.unlock();
		nlm_trace(NLMDBG_CLIENT, "NLM: done reclaiming locks for host %s\n", host->name);
		nlmclnt_recovery_wake(host);
		nlm_host_release(host);
		if (up)
			lockd_down();
	}
	return 0;
}

} // namespace
