// Server-side locks for remote clients: LOCK, TEST, CANCEL and UNLOCK on a
// file of the table, applied through the generic lock code on the
// client's behalf; the list of blocked requests that wait for a
// conflicting lock to go (the GRANTED_MSG callback tells the client when
// its lock is granted); and requests a filesystem answers later.  The
// blocked list is guarded by the big kernel lock; a file's block list by
// its f_mutex.
#include "internal.h"
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/kthread.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>
#include <zuvex/smp_lock.h>

namespace {

// Tracks each waiting or deferred request as a reference-counted block holding its own copy of the
// lock inside a call record. nlmsvc_lock creates the block and queues it; nlmsvc_notify makes it
// due when the conflict goes, and the lockd thread, in nlmsvc_retry_blocked, takes the lock and
// sends GRANTED_MSG. The client's answer reaches nlmsvc_granted_reply, which finds the block by
// cookie and unlinks it. The blocked list, a running callback and a block_ref each own one
// reference, and the last one dropped frees the block.
constexpr unsigned long DEFER_DELAY = 7 * HZ, GRANT_RETRY = 10 * HZ, GRANT_RES_WAIT = 60 * HZ;

// Sorted by due time, with the NLM_NEVER blocks at the end, so a scan for due work can stop at the
// first block that is not due.
list_head nlm_blocked = { &nlm_blocked, &nlm_blocked };
// Counts blocks in existence, whether or not they are on the blocked list.
atomic_t nblocks;

void nlmsvc_release_block(nlm_block_record* block);

// One counted reference to a block, dropped at the end of the scope.
class block_ref {
public:
	// Takes over a reference the caller already owns and does not add one; use block_get first to
	// keep both.
	explicit block_ref(nlm_block_record* b = nullptr) : b_(b) {}
	~block_ref() { reset(); }
	// A copy would drop the same reference twice.
	block_ref(const block_ref&) = delete;
	block_ref& operator=(const block_ref&) = delete;
	nlm_block_record* get() const { return b_; }
	nlm_block_record* operator->() const { return b_; }
	explicit operator bool() const { return b_; }
	// Hands the reference over to the caller.
	nlm_block_record* release()
	{
		nlm_block_record* b = b_;
		b_ = nullptr;
		return b;
	}
	void reset(nlm_block_record* b = nullptr)
	{
		if (b_)
			nlmsvc_release_block(b_);
		b_ = b;
	}

private:
	nlm_block_record* b_;
};

nlm_block_record* block_get(nlm_block_record* b)
{
	atomic_inc(&b->count);
	return b;
}

// Host and lock both live in or behind the call record, so they are valid as long as the block
// holds it.
nlm_host_record* block_host(const nlm_block_record* b) { return b->call->host; }
file_lock* block_lock(nlm_block_record* b) { return &b->call->args.lock.fl; }

// Queues the block to wake after `delay` ticks (NLM_NEVER: at the end,
// until a conflicting lock goes).
void nlmsvc_insert_block(nlm_block_record* block, unsigned long delay)
{
	kernel_lock_guard g;
	nlm_trace(NLMDBG_SVCLOCK, "lockd: nlmsvc_insert_block(%pt, %ld)\n", block,
		static_cast<long>(delay));
	// The list owns one reference. It is taken when the block first goes on; moving a listed block
	// keeps the one it has.
	if (list_empty(&block->link))
		block_get(block);
	else
		list_del_init(&block->link);
	list_head* pos = &nlm_blocked;
	if (delay != NLM_NEVER) {
		unsigned long when = jiffies + delay;
		// If the sum happens to equal the NLM_NEVER marker, the block would never come due, so the
		// time moves to 0.
		if (when == NLM_NEVER)
			when = 0;
		list_for_each(p, &nlm_blocked) {
			nlm_block_record* b = list_entry(p, &nlm_block_record::link);
			// Stops at the first block due later. Equal times stay in order of arrival: with 100,
			// 200 and NLM_NEVER queued, a new 200 goes between the old 200 and NLM_NEVER.
			if (b->when == NLM_NEVER || time_after(b->when, when)) {
				pos = p;
				break;
			}
		}
		delay = when;
	}
	// Adding before pos puts the block ahead of the later one, or at the end when pos is still the
	// list head.
	list_add_tail(&block->link, pos);
	block->when = delay;
}

// Off the blocked list (dropping the list's reference); the caller holds
// its own.
void nlmsvc_remove_block(nlm_block_record* block)
{
	kernel_lock_guard g;
	// A block already off the list has no list reference to drop, so a second removal does
	// nothing.
	if (list_empty(&block->link))
		return;
	list_del_init(&block->link);
	nlmsvc_release_block(block);
}

bool same_lock(const file_lock* a, const file_lock* b)
{
	// Not symmetric: an unlock as b matches a lock of either type, while other types must be
	// equal. The range must match exactly, so an unlock of 0-49 does not find a block for 0-99.
	return a->lock_pid == b->lock_pid && a->lock_owner == b->lock_owner && a->lock_start == b->lock_start
		&& a->lock_end == b->lock_end && (a->lock_type == b->lock_type || b->lock_type == F_UNLCK);
}

// The first block of the file for the lock's owner and range, referenced.
nlm_block_record* nlmsvc_lookup_block(nlm_file_record* file, const nlm_lock_desc* lock)
{
	kernel_lock_guard g;
	const file_lock* fl = &lock->fl;
	nlm_trace(NLMDBG_SVCLOCK, "lockd: nlmsvc_lookup_block f=%pt pd=%d %lld-%lld ty=%d\n",
		file, static_cast<int>(fl->lock_pid), static_cast<long long>(fl->lock_start),
		static_cast<long long>(fl->lock_end), fl->lock_type);
	list_for_each(p, &nlm_blocked) {
		nlm_block_record* b = list_entry(p, &nlm_block_record::link);
		const file_lock* bl = block_lock(b);
		char buf[80];
		nlm_trace(NLMDBG_SVCLOCK, "lockd: check f=%pt pd=%d %lld-%lld ty=%d cookie=%s\n",
			b->file, static_cast<int>(bl->lock_pid), static_cast<long long>(bl->lock_start),
			static_cast<long long>(bl->lock_end), bl->lock_type,
			nlmdbg_cookie2a(&b->call->args.cookie, buf, sizeof(buf)));
		if (b->file == file && same_lock(bl, fl))
			return block_get(b);
	}
	return nullptr;
}

bool same_cookie(const nlm_call_cookie* a, const nlm_call_cookie* b)
{
	// The lengths are compared first, so memcmp stays within the bytes both cookies use.
	return a->len == b->len && !memcmp(a->data, b->data, a->len);
}

nlm_block_record* nlmsvc_find_block(const nlm_call_cookie* cookie)
{
	kernel_lock_guard g;
	nlm_block_record* found = nullptr;
	list_for_each(p, &nlm_blocked) {
		nlm_block_record* b = list_entry(p, &nlm_block_record::link);
		if (same_cookie(&b->call->args.cookie, cookie)) {
			// The reference is taken under the big kernel lock, before another path can unlink and
			// free the block.
			found = block_get(b);
			break;
		}
	}
	char buf[80];
	nlm_trace(NLMDBG_SVCLOCK, "nlmsvc_find_block(%s): block=%pt\n", nlmdbg_cookie2a(cookie, buf, sizeof(buf)),
		found);
	return found;
}

// The GRANTED_MSG arguments: our node as caller, the client's handle,
// owner and range, and a fresh cookie.
bool nlmsvc_setgrantargs(nlm_block_record* block, const nlm_lock_desc* lock)
{
	nlm_call_args* a = &block->call->args;
	// The block gets its own copy because the request's lock does not outlive the request, while
	// the block may wait for long.
	locks_copy_lock(&a->lock.fl, const_cast<file_lock*>(&lock->fl));
	// Makes a conflicting attempt wait in the lock code instead of failing; nlmsvc_lock clears the
	// flag when the client does not want to wait.
	a->lock.fl.lock_flags |= FL_SLEEP;
	a->lock.fh = lock->fh;
	a->lock.caller = nlm_node_name();
	a->lock.len = static_cast<u32>(strlen(a->lock.caller));
	a->lock.svid = lock->fl.lock_pid;
	a->lock.oh.len = lock->oh.len;
	// A short owner handle fits into the call record. A longer one gets its own buffer, which
	// nlmsvc_block_free releases.
	if (lock->oh.len <= sizeof(block->call->owner_name)) {
		a->lock.oh.data = reinterpret_cast<u8*>(block->call->owner_name);
	} else {
		block->owner_buf = static_cast<u8*>(kmalloc(lock->oh.len, GFP_KERNEL));
		if (!block->owner_buf)
			return false;
		a->lock.oh.data = block->owner_buf;
	}
	if (lock->oh.len)
		memcpy(a->lock.oh.data, lock->oh.data, lock->oh.len);
	// The client's GRANTED_RES carries this cookie back, and nlmsvc_find_block uses it to find the
	// block.
	nlmclnt_next_cookie(&a->cookie);
	return true;
}

// Returns a block with one reference for the caller, or null without memory. It is on the file's
// list but not yet on the blocked list. The caller must not hold f_mutex, which is taken here.
nlm_block_record* nlmsvc_block_create(nlm_host_record* host, nlm_file_record* file, const nlm_lock_desc* lock)
{
	nlm_call_record* call = nlm_alloc_call(nlm_host_get(host));
	if (!call)
		return nullptr;
	auto* block = static_cast<nlm_block_record*>(kzalloc(sizeof(nlm_block_record), GFP_KERNEL));
	if (!block) {
		nlm_call_put(call);
		return nullptr;
	}
	atomic_set(&block->count, 1);
	INIT_LIST_HEAD(&block->link);
	INIT_LIST_HEAD(&block->flink);
	block->call = call;
	block->when = NLM_NEVER;
	if (!nlmsvc_setgrantargs(block, lock)) {
		nlm_call_put(call);
		kfree(block);
		return nullptr;
	}
	call->flags = RPC_TASK_ASYNC;
	// The RPC callbacks receive the call record and find their block through this pointer.
	call->block = block;
	nlm_trace(NLMDBG_SVCLOCK, "lockd: created block %pt...\n", block);
	block->file = file;
	{
		mutex_guard g(&file->f_mutex);
		list_add(&block->flink, &file->blocks);
	}
	// The block keeps the file until nlmsvc_block_free gives this reference back. The file's block
	// list itself holds no reference to the block.
	nlm_file_get(file);
	atomic_inc(&nblocks);
	return block;
}

// Takes the block's waiting lock off the filesystem's list and the block
// off the blocked list: the result of the first step.
int nlmsvc_block_unlink(nlm_block_record* block)
{
	nlm_trace(NLMDBG_SVCLOCK, "lockd: unlinking block %pt...\n", block);
	// The status is nonzero when the lock was no longer waiting, for example because it had been
	// granted; nlmsvc_cancel turns that into its answer. The caller needs its own reference, since
	// the next step drops the list's.
	int status = posix_unblock_lock(block->file->filp, block_lock(block));
	nlmsvc_remove_block(block);
	return status;
}

void nlmsvc_block_free(nlm_block_record* block)
{
	nlm_trace(NLMDBG_SVCLOCK, "lockd: freeing block %pt...\n", block);
	nlm_file_record* file = block->file;
	// A block is freed off every list: its waiting lock lives in the call
	// record and must not stay behind a blocker.
	(void)posix_unblock_lock(file->filp, block_lock(block));
	{
		// The last reference must therefore not be dropped with f_mutex held, or this would
		// deadlock.
		mutex_guard g(&file->f_mutex);
		list_del_init(&block->flink);
	}
	// The lock is part of the call record, so its private data goes before the record is put.
	file_lock_release_private(block_lock(block));
	nlm_call_put(block->call);
	kfree(block->owner_buf);
	// Comes after the block has left the file's list, because the file may go away with this
	// reference.
	nlm_release_file(file);
	if (block->conflict)
		locks_free_lock(block->conflict);
	kfree(block);
	atomic_dec(&nblocks);
}

void nlmsvc_release_block(nlm_block_record* block)
{
	if (atomic_dec_and_test(&block->count))
		nlmsvc_block_free(block);
}

// A request the filesystem answers later: dropped now, revisited when the
// answer came or after 7 s.
u32 nlmsvc_defer_lock_rqst(svc_rqst* rqstp, nlm_block_record* block)
{
	// The answer if the request cannot be deferred. When defer succeeds the reply is dropped
	// instead, and the request runs again on revisit, where it finds this block by B_QUEUED.
	u32 status = nlm_lck_denied_nolocks;
	block->flags |= B_QUEUED;
	nlmsvc_insert_block(block, DEFER_DELAY);
	block->creq = &rqstp->chandle;
	if (rqstp->chandle.defer) {
		block->deferred = rqstp->chandle.defer(block->creq);
		if (block->deferred)
			status = nlm_drop_reply;
	}
	nlm_trace(NLMDBG_SVCLOCK, "lockd: nlmsvc_defer_lock_rqst block %pt flags %d status %d\n",
		block, block->flags, static_cast<int>(status));
	return status;
}

void lock_trace(const char* what, nlm_file_record* file, const nlm_lock_desc* lock)
{
	inode* ino = lock_file_inode(file->filp);
	nlm_trace(NLMDBG_SVCLOCK, "lockd: %s(%s/%ld, pi=%d, %lld-%lld)\n", what, ino->i_sb->s_id,
		static_cast<long>(ino->i_ino), static_cast<int>(lock->fl.lock_pid), static_cast<long long>(lock->fl.lock_start),
		static_cast<long long>(lock->fl.lock_end));
}

// Gives the client a lock it asked to wait for: applied here, then told by
// GRANTED_MSG.
void nlmsvc_grant_blocked(nlm_block_record* block);

// The owner of a held lock: the same host and the same svid.
int nlmsvc_same_owner(file_lock* a, file_lock* b)
{
	return a->lock_owner == b->lock_owner && a->lock_pid == b->lock_pid;
}

// A conflicting lock went away: the block is due now.
void nlmsvc_notify(file_lock* fl)
{
	nlm_trace(NLMDBG_SVCLOCK, "lockd: VFS unblock notification for block %pt\n", fl);
	kernel_lock_guard g;
	list_for_each(p, &nlm_blocked) {
		nlm_block_record* b = list_entry(p, &nlm_block_record::link);
		// The first match is the one made due. Delay 0 sorts it before later blocks, and the
		// wake-up makes lockd leave its receive and run nlmsvc_retry_blocked.
		if (same_lock(block_lock(b), fl)) {
			nlmsvc_insert_block(b, 0);
			nlmsvc_wake();
			return;
		}
	}
	printk(KERN_WARNING "lockd: notification for unknown block!\n");
}

// A filesystem finished a request it deferred.
int nlmsvc_grant_deferred(file_lock* fl, file_lock* conf, int result)
{
	kernel_lock_guard g;
	list_for_each(p, &nlm_blocked) {
		nlm_block_record* b = list_entry(p, &nlm_block_record::link);
		if (!same_lock(block_lock(b), fl))
			continue;
		nlm_trace(NLMDBG_SVCLOCK, "lockd: nlmsvc_notify_blocked block %pt flags %d\n", b,
			b->flags);
		// B_QUEUED marks a request still waiting for its first answer. If it has already timed
		// out, -ENOLCK tells the filesystem that its answer came too late.
		if (b->flags & B_QUEUED) {
			if (b->flags & B_TIMED_OUT)
				return -ENOLCK;
			// Records that an answer came. Success sets granted; failure sets B_TIMED_OUT, which
			// the revisited nlmsvc_lock reports as denied.
			b->flags |= B_GOT_CALLBACK;
			if (result == 0)
				b->granted = true;
			else
				b->flags |= B_TIMED_OUT;
			// Only a test request has a conflict lock allocated; nlmsvc_testlock reads the copy
			// when the request is revisited.
			if (conf && b->conflict)
				__locks_copy_lock(b->conflict, conf);
		} else if (result == 0) {
			b->granted = true;
		}
		// Due at once, so that lockd revisits the deferred request or sends the callback.
		nlmsvc_insert_block(b, 0);
		nlmsvc_wake();
		return 0;
	}
	printk(KERN_WARNING "lockd: grant for unknown block\n");
	return -ENOENT;
}

void nlmsvc_grant_done(rpc_task* task, void* data)
{
	auto* call = static_cast<nlm_call_record*>(data);
	nlm_block_record* block = call->block;
	nlm_trace(NLMDBG_SVCLOCK, "lockd: GRANT_MSG RPC callback\n");
	kernel_lock_guard g;
	// Unlinked meanwhile (GRANTED_RES, CANCEL, UNLOCK, cleanup): done.
	if (list_empty(&block->link))
		return;
	// A failed call is repeated after 10 s. A delivered one waits 60 s for the client's
	// GRANTED_RES, which takes the block off the list; without it the callback is sent again.
	nlmsvc_insert_block(block, task->status < 0 ? GRANT_RETRY : GRANT_RES_WAIT);
	nlmsvc_wake();
}

void nlmsvc_grant_release(void* data)
{
	kernel_lock_guard g;
	// Drops the reference that nlmsvc_grant_blocked handed to the call.
	nlmsvc_release_block(static_cast<nlm_call_record*>(data)->block);
}

const rpc_task_callbacks nlmsvc_grant_ops = { nullptr, nlmsvc_grant_done, nlmsvc_grant_release };

void nlmsvc_grant_blocked(nlm_block_record* block)
{
	nlm_trace(NLMDBG_SVCLOCK, "lockd: grant blocked lock %pt\n", block);
	// The removal below drops the list's reference, which may be the last one, so this one must
	// come first.
	block_ref ref(block_get(block));
	nlmsvc_remove_block(block);
	if (block->granted) {
		// Only the callback failed before: the lock is held.
		nlm_host_rebind(block_host(block));
	} else {
		file_lock* fl = block_lock(block);
		// With FL_SLEEP a conflict leaves the lock waiting in the lock code and returns
		// FILE_LOCK_DEFERRED, so a later unblock leads to nlmsvc_notify again. The flag is set
		// just for this call.
		fl->lock_flags |= FL_SLEEP;
		int error = vfs_lock_file(block->file->filp, F_SETLK, fl, nullptr);
		fl->lock_flags &= static_cast<u8>(~FL_SLEEP);
		if (error == FILE_LOCK_DEFERRED) {
			nlm_trace(NLMDBG_SVCLOCK, "lockd: lock still blocked error %d\n", error);
			// Still in conflict, so no time is set; nlmsvc_notify makes the block due.
			nlmsvc_insert_block(block, NLM_NEVER);
			return;
		}
		if (error) {
			printk(KERN_WARNING "lockd: unexpected error %d in %s!\n", -error, "nlmsvc_grant_blocked");
			nlmsvc_insert_block(block, GRANT_RETRY);
			return;
		}
	}
	nlm_trace(NLMDBG_SVCLOCK, "lockd: GRANTing blocked lock.\n");
	block->granted = true;
	// Listed before the call starts, because nlmsvc_grant_done ignores an unlisted block and
	// nlmsvc_granted_reply searches this list. The due time follows when the call ends.
	nlmsvc_insert_block(block, NLM_NEVER);
	// Our reference travels with the call and goes at its release (also
	// when the call cannot start); the blocked list keeps the block.
	if (nlm_async_call(ref.release()->call, NLMPROC_GRANTED_MSG, &nlmsvc_grant_ops) < 0)
		nlmsvc_insert_block(block, GRANT_RETRY);
}

} // namespace

const lock_manager_ops nlmsvc_lock_operations = {
	.compare_owner = nlmsvc_same_owner,
	.notify = nlmsvc_notify,
	.grant = nlmsvc_grant_deferred,
	.copy = nullptr,
	.release_private = nullptr,
	.lm_break = nullptr,
	.is_mine = nullptr,
	.change = nullptr,
};

unsigned nlmsvc_block_count() { return static_cast<unsigned>(atomic_read(&nblocks)); }

// Answers a LOCK request. A repeated or revisited request finds its earlier block by owner and
// range; a new one gets a block first, so that a waiting lock has memory that outlives the
// request. f_mutex is held from the lookup to the result, apart from the creation.
u32 nlmsvc_lock(svc_rqst* rqstp, nlm_file_record* file, nlm_host_record* host, nlm_lock_desc* lock, bool wait,
	const nlm_call_cookie* cookie, bool reclaim)
{
	inode* ino = lock_file_inode(file->filp);
	nlm_trace(NLMDBG_SVCLOCK, "lockd: nlmsvc_lock(%s/%ld, ty=%d, pi=%d, %lld-%lld, bl=%d)\n", ino->i_sb->s_id,
		static_cast<long>(ino->i_ino), lock->fl.lock_type, static_cast<int>(lock->fl.lock_pid),
		static_cast<long long>(lock->fl.lock_start), static_cast<long long>(lock->fl.lock_end), wait);
	(void)cookie;
	u32 ret;
	block_ref block;
	{
		mutex_guard g(&file->f_mutex);
		block.reset(nlmsvc_lookup_block(file, lock));
		if (block) {
			// A block for this lock may already be waiting in the lock code. This attempt uses the
			// request's own lock and must not be queued as a second waiter.
			lock->fl.lock_flags &= static_cast<u8>(~FL_SLEEP);
		} else {
			// Unlocked for the creation, which takes f_mutex itself.
			g.unlock();
			block.reset(nlmsvc_block_create(host, file, lock));
			g.lock();
			if (!block)
				return nlm_lck_denied_nolocks;
			// From here on the block's copy is applied, as the lock code may keep a pointer to it
			// while it waits.
			lock = &block->call->args.lock;
		}
		// A revisited request whose answer was deferred: granted, refused or timed out, or still
		// open. An open one is dropped again without a reply.
		if (block->flags & B_QUEUED) {
			nlm_trace(NLMDBG_SVCLOCK, "lockd: nlmsvc_lock deferred block %pt flags %d\n",
				block.get(), block->flags);
			if (block->granted) {
				(void)nlmsvc_block_unlink(block.get());
				ret = nlm_granted;
			} else if (block->flags & B_TIMED_OUT) {
				(void)nlmsvc_block_unlink(block.get());
				ret = nlm_lck_denied;
			} else {
				ret = nlm_drop_reply;
			}
			goto out;
		}
		// During grace only reclaims pass, and afterwards only ordinary requests; a late reclaim
		// is refused with the same status as an early new lock.
		if (locks_in_grace() ? !reclaim : reclaim) {
			ret = nlm_lck_denied_grace_period;
			goto out;
		}
		if (!wait)
			lock->fl.lock_flags &= static_cast<u8>(~FL_SLEEP);
		int error = vfs_lock_file(file->filp, F_SETLK, &lock->fl, nullptr);
		lock->fl.lock_flags &= static_cast<u8>(~FL_SLEEP);
		nlm_trace(NLMDBG_SVCLOCK, "lockd: vfs_lock_file returned %d\n", error);
		switch (error) {
		case 0:
			ret = nlm_granted;
			break;
		case -EDEADLK:
			ret = nlm_deadlock;
			break;
		// A conflict found without FL_SLEEP. For a waiting client this is the repeated request
		// from above, so its block is put on the blocked list and the answer stays blocked.
		case -EAGAIN:
			ret = nlm_lck_denied;
			if (wait) {
				nlmsvc_insert_block(block.get(), NLM_NEVER);
				ret = nlm_lck_blocked;
			}
			break;
		// With a waiting client the lock is now queued, and the client hears by callback. Without
		// one, the filesystem is answering later, so the request is deferred.
		case FILE_LOCK_DEFERRED:
			if (wait) {
				nlmsvc_insert_block(block.get(), NLM_NEVER);
				ret = nlm_lck_blocked;
			} else {
				ret = nlmsvc_defer_lock_rqst(rqstp, block.get());
			}
			break;
		default:
			ret = nlm_lck_denied_nolocks;
			break;
		}
	}
out:
	// Done after f_mutex is released, because dropping the last reference takes that mutex in
	// nlmsvc_block_free.
	block.reset();
	nlm_trace(NLMDBG_SVCLOCK, "lockd: nlmsvc_lock returned %u\n", ret);
	return ret;
}

u32 nlmsvc_testlock(svc_rqst* rqstp, nlm_file_record* file, nlm_host_record* host, nlm_lock_desc* lock,
	nlm_lock_desc* conflock, const nlm_call_cookie* cookie)
{
	inode* ino = lock_file_inode(file->filp);
	nlm_trace(NLMDBG_SVCLOCK, "lockd: nlmsvc_testlock(%s/%ld, ty=%d, %lld-%lld)\n", ino->i_sb->s_id,
		static_cast<long>(ino->i_ino), lock->fl.lock_type, static_cast<long long>(lock->fl.lock_start),
		static_cast<long long>(lock->fl.lock_end));
	(void)cookie;
	block_ref block(nlmsvc_lookup_block(file, lock));
	if (!block) {
		// Allocated before the block so that a failure leaves nothing to undo. Once stored in the
		// block, nlmsvc_block_free releases it.
		file_lock* conf = locks_alloc_lock();
		if (!conf)
			return nlm_lck_denied_nolocks;
		block.reset(nlmsvc_block_create(host, file, lock));
		if (!block) {
			locks_free_lock(conf);
			return nlm_lck_denied_nolocks;
		}
		block->conflict = conf;
	}
	file_lock* conflict = nullptr;
	if (block->flags & B_QUEUED) {
		nlm_trace(NLMDBG_SVCLOCK, "lockd: nlmsvc_testlock deferred block %pt flags %d fl %pt\n",
			block.get(), block->flags, block->conflict);
		// A time-out or a failed answer gives denied without conflict details, and a missing
		// answer drops the reply. Otherwise the filesystem's recorded conflict decides, with
		// F_UNLCK or no record meaning the lock is free.
		if (block->flags & B_TIMED_OUT) {
			(void)nlmsvc_block_unlink(block.get());
			return nlm_lck_denied;
		}
		if (!(block->flags & B_GOT_CALLBACK))
			return nlm_drop_reply;
		(void)nlmsvc_block_unlink(block.get());
		if (!block->conflict || block->conflict->lock_type == F_UNLCK)
			return nlm_granted;
		conflict = block->conflict;
	} else {
		if (locks_in_grace())
			return nlm_lck_denied_grace_period;
		// Overwrites the request's lock with the conflicting one, or sets its type to F_UNLCK when
		// there is none.
		int error = vfs_test_lock(file->filp, &lock->fl);
		if (error == FILE_LOCK_DEFERRED)
			return nlmsvc_defer_lock_rqst(rqstp, block.get());
		if (error)
			return nlm_lck_denied_nolocks;
		if (lock->fl.lock_type == F_UNLCK)
			return nlm_granted;
		conflict = &lock->fl;
	}
	nlm_trace(NLMDBG_SVCLOCK, "lockd: conflicting lock(ty=%d, %lld-%lld)\n", conflict->lock_type,
		static_cast<long long>(conflict->lock_start), static_cast<long long>(conflict->lock_end));
	static const char somehost[] = "somehost";
	// The reply gives a fixed caller name of 8 bytes and an empty owner handle. The string is
	// static because conflock keeps the pointer after the return.
	conflock->caller = somehost;
	conflock->len = sizeof(somehost) - 1;
	conflock->oh.len = 0;
	conflock->oh.data = nullptr;
	// Copied field by field, as conflict may point into the block, which can be freed when this
	// function returns.
	conflock->svid = conflict->lock_pid;
	conflock->fl.lock_type = conflict->lock_type;
	conflock->fl.lock_start = conflict->lock_start;
	conflock->fl.lock_end = conflict->lock_end;
	return nlm_lck_denied;
}

u32 nlmsvc_cancel(nlm_file_record* file, nlm_lock_desc* lock)
{
	lock_trace("nlmsvc_cancel", file, lock);
	if (locks_in_grace())
		return nlm_lck_denied_grace_period;
	block_ref block;
	{
		// Held for the lookup alone; the reference keeps the block alive afterwards, and freeing
		// it needs the mutex.
		mutex_guard g(&file->f_mutex);
		block.reset(nlmsvc_lookup_block(file, lock));
	}
	// Nothing is waiting for this owner and range, so the cancel has nothing to do and counts as
	// success.
	if (!block)
		return nlm_granted;
	(void)vfs_cancel_lock(file->filp, block_lock(block.get()));
	// A nonzero result means the lock was no longer waiting, so the cancel came too late and is
	// denied.
	return nlmsvc_block_unlink(block.get()) ? nlm_lck_denied : nlm_granted;
}

u32 nlmsvc_unlock(nlm_file_record* file, nlm_lock_desc* lock)
{
	lock_trace("nlmsvc_unlock", file, lock);
	// A blocked request of the same owner and range goes first; its grace
	// answer does not matter, unlocks are honoured in the grace period.
	{
		block_ref block;
		{
			mutex_guard g(&file->f_mutex);
			block.reset(nlmsvc_lookup_block(file, lock));
		}
		if (block) {
			(void)vfs_cancel_lock(file->filp, block_lock(block.get()));
			(void)nlmsvc_block_unlink(block.get());
		}
	}
	// Set after the block lookup, which compares the type the request came with.
	lock->fl.lock_type = F_UNLCK;
	int error = vfs_lock_file(file->filp, F_SETLK, &lock->fl, nullptr);
	return error < 0 ? nlm_lck_denied_nolocks : nlm_granted;
}

// Runs in the lockd thread before each receive. Works through the due blocks and returns the ticks
// until the next one, or a very large value when none has a time set.
long nlmsvc_retry_blocked()
{
	kernel_lock_guard g;
	while (!list_empty(&nlm_blocked) && !kthread_should_stop()) {
		nlm_block_record* block = list_first_entry(&nlm_blocked, &nlm_block_record::link);
		// The list is sorted, so an NLM_NEVER block in front means that no other block has a due
		// time.
		if (block->when == NLM_NEVER)
			break;
		// With when at 1500 and jiffies at 1200 the receive may wait 300 ticks. time_after keeps
		// the comparison right when jiffies wraps.
		if (time_after(block->when, jiffies))
			return static_cast<long>(block->when - jiffies);
		nlm_trace(NLMDBG_SVCLOCK, "nlmsvc_retry_blocked(%pt, when=%ld)\n", block,
			static_cast<long>(block->when));
		if (block->flags & B_QUEUED) {
			nlm_trace(NLMDBG_SVCLOCK, "nlmsvc_retry_blocked delete block (%pt, granted=%d, flags=%d)\n",
				block, block->granted, block->flags);
			// The block came due without an answer from the filesystem, so the 7 s are over; the
			// revisited request will be refused.
			if (!(block->flags & B_GOT_CALLBACK))
				block->flags |= B_TIMED_OUT;
			// Moves the block back by 7 s, which lets the loop go on to others and keeps the block
			// listed for the revisited request to find.
			nlmsvc_insert_block(block, DEFER_DELAY);
			nlm_trace(NLMDBG_SVCLOCK, "revisit block %pt flags %d\n", block, block->flags);
			if (cache_deferred_req* d = block->deferred) {
				// Cleared before the call, so that one deferred request is revisited once.
				block->deferred = nullptr;
				d->revisit(d, 0);
			}
			continue;
		}
		// Puts the block back with no due time or one at least 10 s away, unless the callback ends
		// sooner, so the loop moves on.
		nlmsvc_grant_blocked(block);
	}
	return 0x7fffffff;
}

void nlmsvc_granted_reply(const nlm_call_cookie* cookie, u32 status)
{
	nlm_trace(NLMDBG_CLIENT, "grant_reply: looking for cookie %x, s=%d \n",
		cookie->len >= 4 ? *reinterpret_cast<const u32*>(cookie->data) : 0, static_cast<int>(status));
	block_ref block(nlmsvc_find_block(cookie));
	// An unknown cookie means the block has already gone, for instance through a cancel or an
	// earlier reply.
	if (!block)
		return;
	if (status == nlm_lck_denied_grace_period) {
		// The client is in its own grace period. granted stays set, so in 10 s the callback is
		// repeated without taking the lock again.
		nlmsvc_insert_block(block.get(), GRANT_RETRY);
		return;
	}
	// Held by the client now, or refused by it.  A refused grant (the
	// client no longer waits) leaves no lock here that nobody owns.
	(void)nlmsvc_block_unlink(block.get());
	if (status != nlm_granted && block->granted) {
		file_lock* fl = block_lock(block.get());
		// The record's own lock is turned into the unlock request, so its type is saved here and
		// put back afterwards.
		u8 type = fl->lock_type;
		fl->lock_type = F_UNLCK;
		(void)vfs_lock_file(block->file->filp, F_SETLK, fl, nullptr);
		fl->lock_type = type;
	}
}

void nlmsvc_blocks_drop_for(nlm_file_record* file, nlm_host_match_fn match, void* data)
{
	// Handles one block per pass and starts over, because the locks are released for the unlink
	// and the list may change meanwhile. Unlinking takes the block off the blocked list, so the
	// same one is not picked again and the loop ends.
	for (;;) {
		block_ref block;
		{
			mutex_guard g(&file->f_mutex);
			kernel_lock_guard k;
			list_for_each(p, &file->blocks) {
				nlm_block_record* b = list_entry(p, &nlm_block_record::flink);
				if (!list_empty(&b->link) && match(block_host(b), data)) {
					// The file's list holds no reference, so one is taken before both locks are
					// released.
					block.reset(block_get(b));
					break;
				}
			}
		}
		if (!block)
			return;
		(void)nlmsvc_block_unlink(block.get());
	}
}
