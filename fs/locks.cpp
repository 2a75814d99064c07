// File locks: the lock records and the inode lists, conflicts, waiting and
// wake-up, POSIX merge and split with deadlock detection, flock, the
// mandatory-locking checks, removal at close, the fcntl and flock back
// ends and /proc/locks.  Leases live in fs/leases.cpp on the same lists.
// The big kernel lock guards every list; it is given up while a requester
// sleeps and taken again when it wakes.
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/fcntl.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/locks.h>
#include <zuvex/pid.h>
#include <zuvex/printk.h>
#include <zuvex/proc_fs.h>
#include <zuvex/sched.h>
#include <zuvex/security.h>
#include <zuvex/seq_file.h>
#include <zuvex/slab.h>
#include <zuvex/smp_lock.h>
#include <zuvex/string.h>
#include <zuvex/syscalls.h>
#include <zuvex/uaccess.h>

namespace {

// Set by file_lock_cache_init from a core initcall; locks_alloc_lock and locks_free_lock need it
// to exist.
kmem_cache* file_lock_cache;
// Every held lock, newest first (the order of /proc/locks), and every
// request waiting behind a POSIX lock, newest first.
list_head all_locks_list = { &all_locks_list, &all_locks_list };
// The deadlock search walks this list. Held locks and waiters are linked through the same
// global_link, so a record can be on one of the two lists at a time.
list_head blocked_posix_list = { &blocked_posix_list, &blocked_posix_list };

// Hops of the deadlock search compared before a chain counts as free.
constexpr int POSIX_DEADLOCK_HOPS = 11;

bool is_posix(const file_lock* fl) { return fl->lock_flags & FL_POSIX; }
bool is_flock(const file_lock* fl) { return fl->lock_flags & FL_FLOCK; }
bool is_lease(const file_lock* fl) { return fl->lock_flags & FL_LEASE; }

inode* file_inode_of(file* f) { return f->f_path.dentry->d_inode; }

// Gives new cache objects their empty state. Because locks_free_lock restores that state,
// allocation does no initialising of its own.
void file_lock_ctor(void* p) { locks_init_lock(static_cast<file_lock*>(p)); }

// The thread group's process id (what a lock reports as its holder).
pid* current_tgid_pid() { return task_pid(current->group_leader); }

// The operations of a decide the test: if they have compare_owner, b must use the same operations
// table and the manager compares; otherwise the lock_owner pointers are compared.
bool posix_owner_match(file_lock* a, file_lock* b)
{
	if (a->lm_ops && a->lm_ops->compare_owner)
		return b->lm_ops == a->lm_ops && a->lm_ops->compare_owner(a, b);
	return a->lock_owner == b->lock_owner;
}

// Ends are inclusive: 0-99 and 100-199 do not overlap, as 99 >= 100 fails, while 0-100 and 100-199
// share byte 100.
bool ranges_overlap(const file_lock* a, const file_lock* b)
{
	return a->lock_end >= b->lock_start && b->lock_end >= a->lock_start;
}

// An owner does not conflict with its own locks, which is what lets posix_lock_apply convert and
// merge them. Between owners, two read locks coexist and a write lock on either side conflicts.
bool posix_request_conflicts(file_lock* request, file_lock* held)
{
	if (!is_posix(held) || posix_owner_match(request, held))
		return false;
	if (!ranges_overlap(request, held))
		return false;
	return request->lock_type == F_WRLCK || held->lock_type == F_WRLCK;
}

// The open file counts as the owner: descriptors duplicated from one open do not conflict, while
// two separate opens by one process can. LOCK_MAND locks are passed over here and looked at by
// lock_may_access.
bool flock_request_conflicts(file_lock* request, file_lock* held)
{
	if (!is_flock(held) || request->lock_file == held->lock_file)
		return false;
	if ((request->lock_type & LOCK_MAND) || (held->lock_type & LOCK_MAND))
		return false;
	return request->lock_type == F_WRLCK || held->lock_type == F_WRLCK;
}

// The lock the owner of `block` is waiting for, if it waits.
file_lock* owner_waits_for(file_lock* block)
{
	// In a waiter next_on_inode points to its blocker and not to a neighbour on the inode, so the
	// result is the lock this owner sleeps behind.
	for (file_lock* w : list_items(&blocked_posix_list, &file_lock::global_link))
		if (posix_owner_match(w, block))
			return w->next_on_inode;
	return nullptr;
}

// Whether `request`, sleeping behind `block`, closes a cycle of owners.
bool posix_locks_deadlock(file_lock* request, file_lock* block)
{
	// Steps from a lock to whatever its owner waits for. If A asks for a lock held by B while B
	// waits for one held by A, the first step reaches A's lock, the owners match and the request
	// would close a cycle.
	for (int hops = 0; (block = owner_waits_for(block));) {
		// The chain may loop among owners other than the requester and then never end by itself,
		// so the walk is bounded: eleven locks are compared, and a twelfth gives up with false.
		if (hops++ >= POSIX_DEADLOCK_HOPS)
			return false;
		if (posix_owner_match(request, block))
			return true;
	}
	return false;
}

// A null next_on_inode is the condition that lock_wait_unblocked sleeps on, so a wake-up has to
// follow this call. Leaving global_link also hides the waiter from the deadlock search. The caller
// holds the big kernel lock.
void lock_waiter_unblock_locked(file_lock* waiter)
{
	list_del_init(&waiter->block_link);
	list_del_init(&waiter->global_link);
	waiter->next_on_inode = nullptr;
}

// Sleeps until the request is unblocked: 0, or -ERESTARTSYS on a signal.
int lock_wait_unblocked(file_lock* request)
{
	// The condition is read without the big kernel lock, hence the atomic load. A return of 0 says
	// that the blocker let go, not that the lock was granted, so callers have to apply the request
	// again.
	return wait_event_interruptible(&request->lock_wait,
		[request] { return __atomic_load_n(&request->next_on_inode, __ATOMIC_RELAXED) == nullptr; });
}

void locks_copy_private(file_lock* to, file_lock* from)
{
	// The operations are set before the copy hooks run, so a hook finds them in the target
	// already.
	to->fs_ops = from->fs_ops;
	to->lm_ops = from->lm_ops;
	if (from->fs_ops && from->fs_ops->copy)
		from->fs_ops->copy(to, from);
	if (from->lm_ops && from->lm_ops->copy)
		from->lm_ops->copy(to, from);
}

} // namespace

// Records ----------------------------------------------------------------

void locks_init_lock(file_lock* fl)
{
	// Overwrites without releasing, so a record that still owns private state or references must
	// give them up first. The list heads and the wait queue do not work as zeros and are set up
	// afterwards.
	memset(fl, 0, sizeof(*fl));
	INIT_LIST_HEAD(&fl->global_link);
	INIT_LIST_HEAD(&fl->block_link);
	init_waitqueue_head(&fl->lock_wait);
}

void file_lock_release_private(file_lock* fl)
{
	// The pointer is cleared once the hook has run, so a second call on the same record does
	// nothing.
	if (fl->fs_ops) {
		if (fl->fs_ops->release_private)
			fl->fs_ops->release_private(fl);
		fl->fs_ops = nullptr;
	}
	if (fl->lm_ops) {
		if (fl->lm_ops->release_private)
			fl->lm_ops->release_private(fl);
		fl->lm_ops = nullptr;
	}
}

// Makes a bare description: file and operations are null, while list links and pid_ref are left
// alone. It owns no private state, so a caller's conflict record can hold it without being
// released.
void __locks_copy_lock(file_lock* to, const file_lock* from)
{
	to->lock_owner = from->lock_owner;
	to->lock_pid = from->lock_pid;
	to->lock_file = nullptr;
	to->lock_flags = from->lock_flags;
	to->lock_type = from->lock_type;
	to->lock_start = from->lock_start;
	to->lock_end = from->lock_end;
	to->fs_ops = nullptr;
	to->lm_ops = nullptr;
}

void locks_copy_lock(file_lock* to, file_lock* from)
{
	// The target's old private state has to go before its operations are overwritten, because they
	// are the way to its release hooks.
	file_lock_release_private(to);
	__locks_copy_lock(to, from);
	to->lock_file = from->lock_file;
	locks_copy_private(to, from);
}

// The allocation may sleep, and sleeping gives up the big kernel lock, so take records before
// relying on a position in a list.
file_lock* locks_alloc_lock() { return kmem_cache_alloc_obj<file_lock>(file_lock_cache, GFP_KERNEL); }

// A record goes back to the cache in its constructed state, so the next
// user finds empty lists and no references.
void locks_free_lock(file_lock* fl)
{
	// Freeing a record that is still linked or waited on would leave pointers to it in the lists,
	// so the kernel stops here instead.
	BUG_ON(!list_empty(&fl->block_link) || !list_empty(&fl->global_link) || waitqueue_active(&fl->lock_wait));
	file_lock_release_private(fl);
	BUG_ON(fl->pid_ref || fl->lease_fasync);
	locks_init_lock(fl);
	kmem_cache_free(file_lock_cache, fl);
}

void file_lock_cache_init()
{
	file_lock_cache = kmem_cache_create("file_lock_cache", sizeof(file_lock), 0, SLAB_PANIC_IF_FAILED,
		file_lock_ctor);
}

// The lists ----------------------------------------------------------------

void lock_insert(file_lock** link, file_lock* fl)
{
	// Goes in front of *link, so the caller's position decides the order on the inode. The pid
	// reference taken here is dropped by file_lock_delete; requests that are not inserted have
	// none.
	list_add(&fl->global_link, &all_locks_list);
	fl->pid_ref = get_pid(current_tgid_pid());
	fl->next_on_inode = *link;
	*link = fl;
}

void lock_wake_waiters(file_lock* blocker)
{
	// Takes waiters from the front, the oldest first, since lock_block_on appends. Each is
	// unlinked before it is told, so the loop comes to an end and a woken thread finds its
	// condition met. A lock manager with a notify hook is called back instead of woken.
	while (!list_empty(&blocker->block_link)) {
		file_lock* w = list_first_entry(&blocker->block_link, &file_lock::block_link);
		lock_waiter_unblock_locked(w);
		if (w->lm_ops && w->lm_ops->notify)
			w->lm_ops->notify(w);
		else
			wake_up(&w->lock_wait);
	}
}

void lock_block_on(file_lock* blocker, file_lock* waiter)
{
	// A request waits behind one blocker at a time, so it must be unblocked before it is applied
	// again.
	BUG_ON(!list_empty(&waiter->block_link));
	list_add_tail(&waiter->block_link, &blocker->block_link);
	waiter->next_on_inode = blocker;
	// Waiters behind a flock lock stay off this list and therefore out of the deadlock search.
	if (is_posix(blocker))
		list_add(&waiter->global_link, &blocked_posix_list);
}

// For a waiter that gives up, after a signal for instance. If a waker has unlinked it already this
// changes nothing, because list_del_init leaves links that can be removed again.
void lock_waiter_unblock(file_lock* waiter)
{
	kernel_lock_guard g;
	lock_waiter_unblock_locked(waiter);
}

void file_lock_delete(file_lock** link)
{
	// Afterwards *link is the successor, so a caller deleting in a loop looks at the same link
	// again instead of stepping on.
	file_lock* fl = *link;
	*link = fl->next_on_inode;
	fl->next_on_inode = nullptr;
	list_del_init(&fl->global_link);
	if (fl->lock_file && fl->lease_fasync)
		(void)fasync_helper(0, fl->lock_file, 0, &fl->lease_fasync);
	if (fl->lease_fasync) {
		// The report names no kernel address: the log is readable by users.
		printk("<3>locks_delete_lock: fasync left on a deleted lock\n");
		fl->lease_fasync = nullptr;
	}
	put_pid(fl->pid_ref);
	fl->pid_ref = nullptr;
	// The lock is off the inode by now, so a waiter that tries again does not meet it, and the
	// block list is empty as locks_free_lock demands.
	lock_wake_waiters(fl);
	locks_free_lock(fl);
}

// POSIX locks -----------------------------------------------------------

namespace {

// Applies one request in three stages: look for conflicts with other owners, rework the owner's
// own locks in the range, then insert or split. FILE_LOCK_DEFERRED means that the request is now
// linked behind a blocker. After a merge the caller's request may come back with a wider range
// than it went in with.
int posix_lock_apply(inode* ino, file_lock* request, file_lock* conflict)
{
	file_lock* spare1 = nullptr;
	file_lock* spare2 = nullptr;
	// The list surgery below allocates nothing: what a split or a new
	// lock needs is taken first.  Removing everything needs neither.
	bool whole_unlock = request->lock_type == F_UNLCK && request->lock_start == 0 && request->lock_end == OFFSET_MAX;
	if (!(request->lock_flags & FL_ACCESS) && !whole_unlock) {
		spare1 = locks_alloc_lock();
		spare2 = locks_alloc_lock();
	}
	int error = 0;
	file_lock* left = nullptr;
	file_lock* right = nullptr;
	file_lock** before;
	file_lock* fl;
	bool added = false;
	lock_kernel();
	if (request->lock_type != F_UNLCK) {
		for (fl = ino->i_flock; fl; fl = fl->next_on_inode) {
			if (!is_posix(fl) || !posix_request_conflicts(request, fl))
				continue;
			if (conflict)
				__locks_copy_lock(conflict, fl);
			error = -EAGAIN;
			if (!(request->lock_flags & FL_SLEEP))
				goto out;
			error = -EDEADLK;
			if (posix_locks_deadlock(request, fl))
				goto out;
			error = FILE_LOCK_DEFERRED;
			// From here on the blocker's list points at the request, so the caller must wait or
			// unblock it before the record is freed.
			lock_block_on(fl, request);
			goto out;
		}
	}
	// An access check that met no conflict leaves here with error still 0, having changed nothing.
	if (request->lock_flags & FL_ACCESS)
		goto out;

	// The owner's locks are contiguous and sorted by start.
	before = &ino->i_flock;
	// Stops at the owner's first lock or at the end of the list. A newcomer's lock is therefore
	// appended, behind the flock locks, an order that flock_apply relies on when it stops at the
	// first POSIX lock.
	while ((fl = *before) && (!is_posix(fl) || !posix_owner_match(request, fl)))
		before = &fl->next_on_inode;
	while ((fl = *before) && is_posix(fl) && posix_owner_match(request, fl)) {
		// Locks of one type are joined when they overlap or touch: with 0-99 held and 100-199
		// requested, neither 99 < 100 - 1 nor 0 - 1 > 199 holds, so the held lock grows to 0-199.
		if (request->lock_type == fl->lock_type) {
			// Ends are compared without incrementing one (OFFSET_MAX).
			if (fl->lock_end < request->lock_start - 1)
				goto next_lock;
			if (fl->lock_start - 1 > request->lock_end)
				break;
			// Overlapping or adjacent: one lock covers both.
			if (fl->lock_start > request->lock_start)
				fl->lock_start = request->lock_start;
			else
				request->lock_start = fl->lock_start;
			if (fl->lock_end < request->lock_end)
				fl->lock_end = request->lock_end;
			else
				request->lock_end = fl->lock_end;
			// request is already a held lock here, and this one has become redundant. With reads
			// on 0-99 and 200-299, a read of 100-199 turns the first into 0-199, then into 0-299,
			// and the second is deleted.
			if (added) {
				file_lock_delete(before);
				continue;
			}
			// Later widening now writes straight into the held lock, and no new record is needed.
			request = fl;
			added = true;
		} else {
			if (fl->lock_end < request->lock_start)
				goto next_lock;
			if (fl->lock_start > request->lock_end)
				break;
			// For an unlock, added means that something was overlapped: nothing gets inserted and
			// -ENOENT is ruled out.
			if (request->lock_type == F_UNLCK)
				added = true;
			if (fl->lock_start < request->lock_start)
				left = fl;
			// The owner's locks are sorted, so no later one can reach into the range. Breaking
			// here keeps before pointing at this lock, in front of which new pieces have to go.
			if (fl->lock_end > request->lock_end) {
				right = fl;
				break;
			}
			if (fl->lock_start >= request->lock_start) {
				// Inside the new range: it goes, or becomes the new lock.
				if (added) {
					file_lock_delete(before);
					continue;
				}
				// The lock may turn from write to read, so its waiters are let go to try again
				// against the new type.
				lock_wake_waiters(fl);
				fl->lock_start = request->lock_start;
				fl->lock_end = request->lock_end;
				fl->lock_type = request->lock_type;
				// The old private state is released before the request's operations are copied
				// over it.
				file_lock_release_private(fl);
				locks_copy_private(fl, request);
				request = fl;
				added = true;
			}
		}
	next_lock:
		before = &fl->next_on_inode;
	}

	error = -ENOLCK;
	// The second record is needed only when one lock sticks out of the range on both sides.
	if (right && left == right && !spare2)
		goto out;
	error = 0;
	if (!added) {
		if (request->lock_type == F_UNLCK) {
			if (request->lock_flags & FL_EXISTS)
				error = -ENOENT;
			goto out;
		}
		if (!spare1) {
			error = -ENOLCK;
			goto out;
		}
		locks_copy_lock(spare1, request);
		lock_insert(before, spare1);
		spare1 = nullptr;
	}
	if (right) {
		// With a write lock on 0-299 and an unlock of 100-199, left and right are the same lock.
		// The copy goes in front of it, then right starts at 200 and the copy ends at 99. In a
		// change of type the new lock went in first, so the order becomes left, new, right.
		if (left == right) {
			// The new range splits one lock: the copy is the left piece.
			left = spare2;
			spare2 = nullptr;
			locks_copy_lock(left, right);
			lock_insert(before, left);
		}
		right->lock_start = request->lock_end + 1;
		// The part cut off may be what a waiter wants. All waiters are released, and those still
		// in conflict block again when they retry.
		lock_wake_waiters(right);
	}
	if (left) {
		left->lock_end = request->lock_start - 1;
		lock_wake_waiters(left);
	}
out:
	unlock_kernel();
	// Pointers to records that went into the list were cleared, so what is left here is unused.
	if (spare1)
		locks_free_lock(spare1);
	if (spare2)
		locks_free_lock(spare2);
	return error;
}

} // namespace

// The request doubles as the answer: its type becomes F_UNLCK if nothing conflicts, otherwise it
// is overwritten with a description of the first conflicting lock.
void posix_test_lock(file* f, file_lock* request)
{
	kernel_lock_guard g;
	file_lock* fl;
	for (fl = file_inode_of(f)->i_flock; fl; fl = fl->next_on_inode)
		if (is_posix(fl) && posix_request_conflicts(request, fl))
			break;
	if (!fl) {
		request->lock_type = F_UNLCK;
		return;
	}
	__locks_copy_lock(request, fl);
	// A lock held for a lock manager's remote client keeps the holder id
	// the manager gave it (its thread only inserted it).
	if (fl->pid_ref && !fl->lm_ops)
		request->lock_pid = static_cast<u32>(pid_vnr(fl->pid_ref));
}

int vfs_test_lock(file* f, file_lock* request)
{
	if (f->f_op && f->f_op->lock)
		return f->f_op->lock(f, F_GETLK, request);
	posix_test_lock(f, request);
	return 0;
}

int posix_lock_file(file* f, file_lock* request, file_lock* conflict)
{
	return posix_lock_apply(file_inode_of(f), request, conflict);
}

int vfs_lock_file(file* f, unsigned cmd, file_lock* request, file_lock* conflict)
{
	// A filesystem with its own lock method gets the whole request, and the local lists are not
	// consulted from here.
	if (f->f_op && f->f_op->lock)
		return f->f_op->lock(f, static_cast<int>(cmd), request);
	return posix_lock_file(f, request, conflict);
}

int posix_lock_file_wait(file* f, file_lock* request)
{
	for (;;) {
		int err = posix_lock_file(f, request, nullptr);
		// Tries again after each wake-up, since another requester may have taken the range in the
		// meantime. After a signal the request is unlinked first, so the caller may free it.
		if (err != FILE_LOCK_DEFERRED)
			return err;
		if (int s = lock_wait_unblocked(request)) {
			(void)posix_unblock_lock(f, request);
			return s;
		}
	}
}

int posix_unblock_lock(file*, file_lock* request)
{
	kernel_lock_guard g;
	// -ENOENT tells the caller that the request was not waiting any more, for example because its
	// blocker had released it.
	if (!request->next_on_inode)
		return -ENOENT;
	lock_waiter_unblock_locked(request);
	return 0;
}

// Without a lock method this does nothing and returns 0; a request waiting on the local lists is
// withdrawn through posix_unblock_lock.
int vfs_cancel_lock(file* f, file_lock* request)
{
	if (f->f_op && f->f_op->lock)
		return f->f_op->lock(f, F_CANCELLK, request);
	return 0;
}

// The fcntl back ends ---------------------------------------------------

namespace {

int security_may_lock(file* f, unsigned cmd) { return security_file_may_lock(f, cmd); }

// A request from the user's record: the range from the origin, owner the
// caller's descriptor table.  The 32-bit record computes in 32 bits, so
// that a range past 2^31 - 1 ends below its start and is refused.
template <typename T>
struct unsigned_of;
template <>
struct unsigned_of<s32> {
	using type = u32;
};
template <>
struct unsigned_of<s64> {
	using type = u64;
};

template <typename Rec>
int posix_lock_from_flock(file* f, file_lock* fl, const Rec& l)
{
	using off = decltype(Rec::l_start);
	using uoff = typename unsigned_of<off>::type;
	off origin;
	switch (l.l_whence) {
	case SEEK_SET: origin = 0; break;
	case SEEK_CUR: origin = static_cast<off>(f->f_pos); break;
	case SEEK_END: origin = static_cast<off>(file_inode_of(f)->i_size); break;
	default: return -EINVAL;
	}
	// Wrapping arithmetic in the record's width.
	auto add = [](off a, off b) { return static_cast<off>(static_cast<uoff>(a) + static_cast<uoff>(b)); };
	off start = add(origin, l.l_start);
	if (start < 0)
		return -EINVAL;
	loff_t end;
	// Start 100 with length 50 ends at 149. In the 32-bit record, start 0x7ffffff0 with length
	// 0x20 wraps to a negative end, which the later test answers with -EOVERFLOW.
	if (l.l_len > 0) {
		end = add(start, add(l.l_len, -1));
	} else if (l.l_len < 0) {
		// A negative length locks the bytes before the start: 100 with -10 gives 90 to 99. The end
		// has to be computed before start moves, and a start pushed below 0 is refused.
		end = add(start, -1);
		start = add(start, l.l_len);
		if (start < 0)
			return -EINVAL;
	} else {
		end = OFFSET_MAX;
	}
	fl->lock_start = start;
	fl->lock_end = end;
	if (fl->lock_end < fl->lock_start)
		return -EOVERFLOW;
	// Threads that share a descriptor table thus share one owner, and their locks do not conflict
	// with each other.
	fl->lock_owner = current_files();
	fl->lock_pid = static_cast<u32>(current->tgid);
	fl->lock_file = f;
	fl->lock_flags = FL_POSIX;
	fl->fs_ops = nullptr;
	fl->lm_ops = nullptr;
	switch (l.l_type) {
	case F_RDLCK:
	case F_WRLCK:
	case F_UNLCK:
		fl->lock_type = static_cast<u8>(l.l_type);
		return 0;
	default:
		return -EINVAL;
	}
}

template <typename Rec>
long fcntl_get_lock_common(file* f, user_ptr<Rec> ul)
{
	Rec l;
	if (copy_in(&l, ul))
		return -EFAULT;
	if (l.l_type != F_RDLCK && l.l_type != F_WRLCK)
		return -EINVAL;
	file_lock request;
	locks_init_lock(&request);
	if (int err = posix_lock_from_flock(f, &request, l))
		return err;
	if (int err = vfs_test_lock(f, &request))
		return err;
	l.l_type = request.lock_type;
	// When nothing conflicts only the type changes, and the other fields go back as the user sent
	// them.
	if (request.lock_type != F_UNLCK) {
		if constexpr (sizeof(Rec) == sizeof(flock_record)) {
			// An end of OFFSET_MAX is exempt, because it is reported as length 0.
			if (request.lock_start > 0x7fffffff
				|| (request.lock_end != OFFSET_MAX && request.lock_end > 0x7fffffff))
				return -EOVERFLOW;
		}
		l.l_pid = static_cast<s32>(request.lock_pid);
		l.l_start = static_cast<decltype(l.l_start)>(request.lock_start);
		l.l_len = request.lock_end == OFFSET_MAX
			? 0
			: static_cast<decltype(l.l_len)>(request.lock_end - request.lock_start + 1);
		l.l_whence = SEEK_SET;
	}
	return copy_out(ul, &l) ? -EFAULT : 0;
}

int lock_file_wait_loop(file* f, unsigned cmd, file_lock* fl)
{
	// The security hook is asked once, before the first attempt, and not again on retries.
	if (int err = security_may_lock(f, fl->lock_type))
		return err;
	for (;;) {
		int err = vfs_lock_file(f, cmd, fl, nullptr);
		if (err != FILE_LOCK_DEFERRED)
			return err;
		if (int s = lock_wait_unblocked(fl)) {
			lock_waiter_unblock(fl);
			return s;
		}
	}
}

file* current_fd_file(unsigned fd)
{
	files_table* t = current_files();
	spin_guard g(&t->file_lock);
	// The pointer is read under the table's lock but no reference is taken, so it serves for
	// comparison and must not be followed.
	return fd < static_cast<unsigned>(t->max_fds) ? t->fd[fd] : nullptr;
}

template <typename Rec>
long fcntl_set_lock_common(unsigned fd, file* f, unsigned cmd, user_ptr<Rec> ul, unsigned sleep_cmd)
{
	file_lock* fl = locks_alloc_lock();
	if (!fl)
		return -ENOLCK;
	Rec l;
	long err = 0;
	inode* ino = file_inode_of(f);
	if (copy_in(&l, ul)) {
		err = -EFAULT;
		goto out;
	}
	// Shared writable mappings would change the bytes behind the locks.
	if (inode_mandatory_locking(ino) && f->f_mapping && unguarded_read(f->f_mapping->i_mmap_writable) > 0) {
		err = -EAGAIN;
		goto out;
	}
again:
	// Built afresh on each pass: a merge may have widened the range in fl, and the undo pass has
	// to release just what the user named. The flags are reset too, so FL_SLEEP is added again
	// below.
	err = posix_lock_from_flock(f, fl, l);
	if (err)
		goto out;
	if (cmd == sleep_cmd)
		fl->lock_flags |= FL_SLEEP;
	if ((fl->lock_type == F_RDLCK && !(f->f_mode & FMODE_READ))
		|| (fl->lock_type == F_WRLCK && !(f->f_mode & FMODE_WRITE))) {
		err = -EBADF;
		goto out;
	}
	err = lock_file_wait_loop(f, cmd, fl);
	// A close of the descriptor while the lock was being taken would
	// leave a lock nobody removes: take it away again.
	if (!err && l.l_type != F_UNLCK && current_fd_file(fd) != f) {
		// The condition above excludes F_UNLCK, so this sends the code round once more at most,
		// and the result of the unlock is what gets returned.
		l.l_type = F_UNLCK;
		goto again;
	}
out:
	locks_free_lock(fl);
	return err;
}

} // namespace

long fcntl_get_lock(file* f, user_ptr<flock_record> l) { return fcntl_get_lock_common(f, l); }
long fcntl_get_lock64(file* f, user_ptr<flock64_record> l) { return fcntl_get_lock_common(f, l); }

long fcntl_set_lock(unsigned fd, file* f, unsigned cmd, user_ptr<flock_record> l)
{
	return fcntl_set_lock_common(fd, f, cmd, l, F_SETLKW);
}

long fcntl_set_lock64(unsigned fd, file* f, unsigned cmd, user_ptr<flock64_record> l)
{
	return fcntl_set_lock_common(fd, f, cmd, l, F_SETLKW64);
}

// flock -----------------------------------------------------------------

namespace {

int flock_apply(file* f, file_lock* request)
{
	inode* ino = file_inode_of(f);
	file_lock* new_fl = nullptr;
	file_lock** before;
	file_lock* fl;
	bool found = false;
	int error = 0;
	kernel_lock_guard g;
	// An access test neither allocates nor touches the file's own lock; it just looks for a
	// conflict.
	if (request->lock_flags & FL_ACCESS)
		goto find_conflict;
	if (request->lock_type != F_UNLCK) {
		// Taken before the list is walked, since the allocation may sleep and so let go of the big
		// kernel lock.
		new_fl = locks_alloc_lock();
		if (!new_fl) {
			error = -ENOMEM;
			goto out;
		}
	}
	// The file's own lock: the same type changes nothing; another type is
	// released before the new one is asked for.
	for (before = &ino->i_flock; (fl = *before); before = &fl->next_on_inode) {
		// flock locks stand ahead of the POSIX locks on the inode, so the first POSIX lock ends
		// the search.
		if (is_posix(fl))
			break;
		if (is_lease(fl) || fl->lock_file != f)
			continue;
		if (request->lock_type == fl->lock_type)
			goto out;
		found = true;
		// Changing the type is not atomic: the old lock is gone before the new one is tested, so a
		// request that then fails with -EAGAIN leaves the file with neither.
		file_lock_delete(before);
		break;
	}
	if (request->lock_type == F_UNLCK) {
		if ((request->lock_flags & FL_EXISTS) && !found)
			error = -ENOENT;
		goto out;
	}
	// A waiter of the released lock may take it first.
	if (found)
		(void)cond_resched();
find_conflict:
	for (before = &ino->i_flock; (fl = *before); before = &fl->next_on_inode) {
		if (is_posix(fl))
			break;
		if (is_lease(fl) || !flock_request_conflicts(request, fl))
			continue;
		error = -EAGAIN;
		if (!(request->lock_flags & FL_SLEEP))
			goto out;
		error = FILE_LOCK_DEFERRED;
		// The request itself waits behind fl, and the unused new_fl is freed on the way out. The
		// retry takes a new one.
		lock_block_on(fl, request);
		goto out;
	}
	if (request->lock_flags & FL_ACCESS)
		goto out;
	locks_copy_lock(new_fl, request);
	// The loop left before at the first POSIX lock or at the end, so the new lock keeps the flock
	// locks in front.
	lock_insert(before, new_fl);
	new_fl = nullptr;
	error = 0;
out:
	g.unlock();
	if (new_fl)
		locks_free_lock(new_fl);
	return error;
}

// Makes the open file the owner and covers the whole file, since flock has no ranges.
void flock_request_init(file_lock* fl, file* f, u8 type, u8 flags)
{
	fl->lock_file = f;
	fl->lock_owner = f;
	fl->lock_pid = static_cast<u32>(current->tgid);
	fl->lock_flags = flags;
	fl->lock_type = type;
	fl->lock_start = 0;
	fl->lock_end = OFFSET_MAX;
}

} // namespace

int flock_lock_file_wait(file* f, file_lock* request)
{
	for (;;) {
		int err = flock_apply(f, request);
		if (err != FILE_LOCK_DEFERRED)
			return err;
		if (int s = lock_wait_unblocked(request)) {
			lock_waiter_unblock(request);
			return s;
		}
	}
}

extern "C" long sys_flock(unsigned fd, unsigned cmd)
{
	file_ref f = fget_ref(fd);
	if (!f)
		return -EBADF;
	bool can_sleep = !(cmd & LOCK_NB);
	// With LOCK_NB remembered and stripped, the rest can be compared with LOCK_UN, LOCK_SH and
	// LOCK_EX as plain values.
	cmd &= ~LOCK_NB;
	bool unlock = cmd == LOCK_UN;
	if (!unlock && !(cmd & LOCK_MAND) && !(f->f_mode & (FMODE_READ | FMODE_WRITE)))
		return -EBADF;
	u8 type;
	if (cmd & LOCK_MAND)
		type = static_cast<u8>(cmd & 0xe0);
	else if (cmd == LOCK_SH)
		type = F_RDLCK;
	else if (cmd == LOCK_EX)
		type = F_WRLCK;
	else if (unlock)
		type = F_UNLCK;
	else
		return -EINVAL;
	file_lock* lock = locks_alloc_lock();
	if (!lock)
		return -ENOMEM;
	flock_request_init(lock, f.get(), type, static_cast<u8>(FL_FLOCK | (can_sleep ? FL_SLEEP : 0)));
	long err = security_may_lock(f.get(), cmd);
	if (!err) {
		if (f->f_op && f->f_op->flock)
			err = f->f_op->flock(f.get(), can_sleep ? F_SETLKW : F_SETLK, lock);
		else
			err = flock_lock_file_wait(f.get(), lock);
	}
	locks_free_lock(lock);
	return err;
}

// Mandatory locking -------------------------------------------------------

int locks_mandatory_area(int read_write, inode* ino, file* f, loff_t offset, size_t count)
{
	file_lock fl;
	locks_init_lock(&fl);
	fl.lock_owner = current_files();
	fl.lock_pid = static_cast<u32>(current->tgid);
	fl.lock_file = f;
	// FL_ACCESS lets posix_lock_apply test and wait without inserting a lock, so the record can
	// live on the stack.
	fl.lock_flags = FL_POSIX | FL_ACCESS;
	if (!f || !(f->f_flags & O_NONBLOCK))
		fl.lock_flags |= FL_SLEEP;
	fl.lock_type = read_write == 2 ? F_WRLCK : F_RDLCK;
	fl.lock_start = offset;
	// Inclusive end: offset 4096 with count 512 checks 4096 to 4607.
	fl.lock_end = offset + static_cast<loff_t>(count) - 1;
	for (;;) {
		int err = posix_lock_apply(ino, &fl, nullptr);
		if (err != FILE_LOCK_DEFERRED)
			return err;
		err = lock_wait_unblocked(&fl);
		// After a wake-up the test is repeated only while the inode still has mandatory locking;
		// if that was switched off, the access goes ahead with 0.
		if (!err && inode_mandatory_locking(ino))
			continue;
		// Needed even when the waker has unlinked the record: taking the big kernel lock waits for
		// that waker to finish its wake_up before the stack frame goes away.
		lock_waiter_unblock(&fl);
		return err;
	}
}

int locks_foreign_posix_held(inode* ino)
{
	kernel_lock_guard g;
	files_table* owner = current_files();
	// Compares lock_owner directly with the caller's descriptor table, so a single lock of another
	// owner anywhere in the file is enough for -EAGAIN.
	for (file_lock* fl = ino->i_flock; fl; fl = fl->next_on_inode)
		if (is_posix(fl) && fl->lock_owner != owner)
			return -EAGAIN;
	return 0;
}

namespace {

// Whether a lock forbids the access to [start, start + len - 1].
int lock_may_access(inode* ino, loff_t start, unsigned long len, bool write)
{
	loff_t end = start + static_cast<loff_t>(len) - 1;
	kernel_lock_guard g;
	for (file_lock* fl = ino->i_flock; fl; fl = fl->next_on_inode) {
		if (is_posix(fl)) {
			// Owners are not looked at, so the caller's own locks count as well. A write is barred
			// by an overlapping lock of either type, a read only by one that is not a read lock.
			if ((write || fl->lock_type != F_RDLCK) && fl->lock_start <= end && fl->lock_end >= start)
				return 0;
		} else if (is_flock(fl) && (fl->lock_type & LOCK_MAND)) {
			// The read and write bits of a LOCK_MAND lock say what it permits, so a missing bit
			// forbids the access, whatever the range.
			if (!(fl->lock_type & (write ? LOCK_WRITE : LOCK_READ)))
				return 0;
		}
	}
	return 1;
}

} // namespace

int lock_may_read(inode* ino, loff_t start, unsigned long len) { return lock_may_access(ino, start, len, false); }
int lock_may_write(inode* ino, loff_t start, unsigned long len) { return lock_may_access(ino, start, len, true); }

// Close ---------------------------------------------------------------------

void __locks_remove_posix(file* f, files_table* owner)
{
	file_lock lock;
	locks_init_lock(&lock);
	lock.lock_type = F_UNLCK;
	lock.lock_flags = FL_POSIX | FL_CLOSE;
	// An unlock of the whole file is the form for which posix_lock_apply takes no spare records,
	// so on the local lists it cannot fail for want of memory.
	lock.lock_start = 0;
	lock.lock_end = OFFSET_MAX;
	lock.lock_owner = owner;
	lock.lock_pid = static_cast<u32>(current->tgid);
	lock.lock_file = f;
	(void)vfs_lock_file(f, F_SETLK, &lock, nullptr);
	// This stack record does not pass through locks_free_lock, so private state that a filesystem
	// attached is released by hand.
	if (lock.fs_ops && lock.fs_ops->release_private)
		lock.fs_ops->release_private(&lock);
}

void __locks_file_release(file* f)
{
	inode* ino = file_inode_of(f);
	if (f->f_op && f->f_op->flock) {
		file_lock fl;
		locks_init_lock(&fl);
		flock_request_init(&fl, f, F_UNLCK, FL_FLOCK);
		(void)f->f_op->flock(f, F_SETLKW, &fl);
		if (fl.fs_ops && fl.fs_ops->release_private)
			fl.fs_ops->release_private(&fl);
	}
	kernel_lock_guard g;
	file_lock** before = &ino->i_flock;
	// Entries of other files are stepped over. After a removal the same link is read again, so the
	// loop relies on lease_modify with F_UNLCK taking the lease off the list.
	while (file_lock* fl = *before) {
		if (fl->lock_file != f) {
			before = &fl->next_on_inode;
			continue;
		}
		if (is_flock(fl)) {
			file_lock_delete(before);
		} else if (is_lease(fl)) {
			(void)lease_modify(before, F_UNLCK);
		} else {
			// Every descriptor close removed its owner's POSIX locks, so
			// none should be left; one that is goes, with a warning.
			(void)WARN(1, "locks: POSIX lock of pid %u on inode %lu outlived its file\n", fl->lock_pid, ino->i_ino);
			file_lock_delete(before);
		}
	}
}

// /proc/locks -------------------------------------------------------------

namespace {

void locks_proc_record(seq_stream* m, file_lock* fl, int id, const char* pfx)
{
	inode* ino = fl->lock_file ? file_inode_of(fl->lock_file) : nullptr;
	seq_printf(m, "%d:%s ", id, pfx);
	if (is_posix(fl)) {
		seq_printf(m, "%6s %s ", (fl->lock_flags & FL_ACCESS) ? "ACCESS" : "POSIX ",
			!ino ? "*NOINODE*" : inode_mandatory_locking(ino) ? "MANDATORY" : "ADVISORY ");
	} else if (is_flock(fl)) {
		seq_puts(m, (fl->lock_type & LOCK_MAND) ? "FLOCK  MSNFS     " : "FLOCK  ADVISORY  ");
	} else if (is_lease(fl)) {
		seq_puts(m, "LEASE  ");
		if (fl->lock_type & F_INPROGRESS)
			seq_puts(m, "BREAKING  ");
		else if (fl->lock_file)
			seq_puts(m, "ACTIVE    ");
		else
			seq_puts(m, "BREAKER   ");
	} else {
		seq_puts(m, "UNKNOWN UNKNOWN  ");
	}
	const char* type;
	if (fl->lock_type & LOCK_MAND) {
		bool r = fl->lock_type & LOCK_READ, w = fl->lock_type & LOCK_WRITE;
		type = r && w ? "RW   " : r ? "READ " : w ? "WRITE" : "NONE ";
	} else if (fl->lock_type & F_INPROGRESS) {
		type = (fl->lock_type & ~F_INPROGRESS) == F_UNLCK ? "UNLCK" : "READ ";
	} else {
		type = fl->lock_type == F_WRLCK ? "WRITE" : "READ ";
	}
	seq_printf(m, "%s ", type);
	// A held lock has a pid reference and is shown by its number in the reader's pid namespace; a
	// waiter has none and shows the id from its request.
	int nr = fl->pid_ref ? pid_vnr(fl->pid_ref) : static_cast<int>(fl->lock_pid);
	if (ino) {
		u32 dev = ino->i_sb->s_dev;
		// The low 20 bits are the minor number and the rest the major: 0x800001 prints as 08:01.
		seq_printf(m, "%d %02x:%02x:%ld ", nr, dev >> 20, dev & 0xfffff, static_cast<long>(ino->i_ino));
	} else {
		seq_printf(m, "%d <none>:0 ", nr);
	}
	if (is_posix(fl)) {
		if (fl->lock_end == OFFSET_MAX)
			seq_printf(m, "%lld EOF\n", static_cast<long long>(fl->lock_start));
		else
			seq_printf(m, "%lld %lld\n", static_cast<long long>(fl->lock_start),
				static_cast<long long>(fl->lock_end));
	} else {
		seq_puts(m, "0 EOF\n");
	}
}

// The record number rides in owner_data: the start position plus one,
// one more after each held lock shown.
void* locks_start(seq_stream* m, loff_t* pos) __no_lock_analysis
{
	// Held until locks_stop, so the list stands still between the records of one pass.
	lock_kernel();
	// Worked out from the position each time, so a read that resumes at position 5 goes on with
	// number 6.
	m->owner_data = reinterpret_cast<void*>(static_cast<unsigned long>(*pos + 1));
	return seq_list_start(&all_locks_list, *pos);
}

void* locks_next(seq_stream*, void* v, loff_t* pos) { return seq_list_next(v, &all_locks_list, pos); }

// seq_file calls stop even when start found no entry, so the lock is given back in that case too.
void locks_stop(seq_stream*, void*) __no_lock_analysis { unlock_kernel(); }

int locks_show(seq_stream* m, void* v)
{
	file_lock* fl = list_entry(static_cast<list_head*>(v), &file_lock::global_link);
	int id = static_cast<int>(reinterpret_cast<unsigned long>(m->owner_data));
	locks_proc_record(m, fl, id, "");
	// Waiters carry the number of the lock that blocks them: lock 1 prints as "1:" and those
	// behind it as "1: ->", then the next held lock gets 2.
	for (file_lock* w : list_items(&fl->block_link, &file_lock::block_link))
		locks_proc_record(m, w, id, " ->");
	m->owner_data = reinterpret_cast<void*>(static_cast<unsigned long>(id + 1));
	return 0;
}

const seq_ops locks_seq_ops = { .start = locks_start, .stop = locks_stop, .next = locks_next, .show = locks_show };

int locks_open(inode*, file* f) { return seq_open(f, &locks_seq_ops); }

const file_ops proc_locks_fops = { .llseek = seq_lseek, .read = seq_read, .open = locks_open,
	.release = seq_release };

int __init file_lock_init()
{
	file_lock_cache_init();
	return 0;
}

int __init locks_proc_init()
{
	(void)proc_create("locks", 0, nullptr, &proc_locks_fops);
	return 0;
}

} // namespace

// Core initcalls run before device ones, so the record cache exists by the time /proc/locks
// appears.
core_initcall(file_lock_init);
device_initcall(locks_proc_init);
