// System V semaphores: arrays of counters changed all-or-nothing by
// operation arrays, with sleepers queued until their whole array can
// apply, and per-process undo records applied when the process's last
// task sharing them exits.
#include "ipc_internal.h"
#include <zuvex/capability.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/rcupdate.h>
#include <zuvex/security.h>
#include <zuvex/seq_file.h>
#include <zuvex/slab.h>
#include <zuvex/time.h>
#include <zuvex/uaccess.h>

namespace {

struct ipc_sem {
	int value;
	int pid;
};

struct ipc_sem_set {
	ipc_object perm;
	u32 otime, ctime;
	// Sleepers whose arrays change values are added at the tail, those that only wait for zero at
	// the head; sem_retry_pending tries them in list order.
	list_head pending;
	list_head undos;
	int nsems;
	ipc_sem sems[];
};

} // namespace

// One per process undo list and set: what the process's SEM_UNDO
// operations must give back at exit.
struct sem_undo {
	// An entry is on two lists: that of its process, guarded by ulp->lock, and that of its set,
	// guarded by the set's lock. Where both locks are needed, the set's is taken first.
	list_head proc_link;
	rcu_head rcu;
	sem_undo_list* ulp;
	list_head set_link;
	int semid;
	// One adjustment per semaphore, the negated sum of the undoable operations: taking 1 leaves +1
	// here. It is read and changed with the set locked.
	s16 adj[];
};

struct sem_undo_list {
	// Counts the tasks that share the list; the last one to exit applies the entries and frees it.
	atomic_t refcnt;
	spinlock_t lock;
	list_head list __guarded_by(lock);   // the entries, one per set
};

namespace {

// On the sleeper's stack.  status: -EINTR while waiting, 1 while the waker
// is between its two stores, then the result.
struct sem_pending_op {
	list_head link;
	task_struct* task;
	sem_undo* undo;
	int pid;
	int status;
	// Points at the sleeper's own array, which stays valid because the sleeper does not return
	// before it is off the list or has its result.
	sembuf* sops;
	unsigned nsops;
	bool alter;
};

// Must differ from every final status: results stored for a sleeper are 0 or negative.
constexpr int SEM_WAKING = 1;
constexpr unsigned SEM_FAST_OPS = 64;
constexpr unsigned SEM_FAST_VALUES = 256;

ipc_id_table* sem_ids(ipc_ns* ns) { return &ns->ids[IPC_KIND_SEM]; }
ipc_sem_set* set_of(ipc_object* o) { return ipc_record<ipc_sem_set>(o); }

// 0 done, 1 must sleep, or a negative error; nothing of a failed call stays.
int sem_try_ops(ipc_sem_set* s, sembuf* sops, unsigned n, sem_undo* un, int pid)
{
	// Called with the set locked. Operations are applied in place one after another, so each sees
	// the effect of those before it. With value 1, the pair -1, -1 brings it to 0, finds the
	// second would give -1, and puts the 1 back.
	unsigned i;
	int result;
	for (i = 0; i < n; i++) {
		sembuf* op = &sops[i];
		ipc_sem* sem = &s->sems[op->sem_num];
		int v = op->sem_op;
		int r = sem->value + v;
		// Blocks when an operation waits for zero on a nonzero value, or when the value would fall
		// below zero. The flag of the blocking operation, not of the first one, decides between
		// -EAGAIN and sleeping.
		if ((!v && sem->value) || r < 0) {
			result = (op->sem_flg & IPC_NOWAIT) ? -EAGAIN : 1;
			goto undo;
		}
		if (r > SEMVMX) {
			result = -ERANGE;
			goto undo;
		}
		if (op->sem_flg & SEM_UNDO) {
			// Computed as int, so that an adjustment outside the 16-bit range is noticed before it
			// is stored.
			int u = un->adj[op->sem_num] - v;
			if (u < -32768 || u > 32767) {
				result = -ERANGE;
				goto undo;
			}
		}
		sem->value = r;
	}
	// i equals n here, so this walks the whole array. Pids and adjustments are written only now
	// that no operation can fail, which leaves the rollback nothing but values to restore; waiting
	// for zero records the pid too.
	while (i--) {
		sembuf* op = &sops[i];
		s->sems[op->sem_num].pid = pid;
		if (op->sem_flg & SEM_UNDO)
			un->adj[op->sem_num] = static_cast<s16>(un->adj[op->sem_num] - op->sem_op);
	}
	s->otime = ipc_now();
	return 0;
undo:
	// i is the index of the operation that failed, which was not applied; the countdown starts
	// with the one before it.
	while (i--)
		s->sems[sops[i].sem_num].value -= sops[i].sem_op;
	return result;
}

// After values changed: every sleeper whose array now applies (or fails)
// is completed and woken.
void sem_retry_pending(ipc_sem_set* s)
{
	list_head* p = s->pending.next;
	while (p != &s->pending) {
		auto* q = list_entry(p, &sem_pending_op::link);
		list_head* nx = p->next;
		int r = sem_try_ops(s, q->sops, q->nsops, q->undo, q->pid);
		if (r == 1) {
			p = nx;
			continue;
		}
		list_del(p);
		// An altering array that succeeded may have made room for sleepers passed over earlier, so
		// the walk starts again at the head. A zero-wait or a failure changed no value, and the
		// walk goes on. It ends because each restart has taken one sleeper off the list.
		bool restart = q->alter && r == 0;
		task_struct* t = q->task;
		// The same hand-off as for message receivers: the sleeper waits while it reads SEM_WAKING,
		// and after the final store its stack frame, and q with it, may be gone.
		ipc_word_store(&q->status, SEM_WAKING);
		wake_up_process(t);
		ipc_word_store(&q->status, r);
		p = restart ? s->pending.next : nx;
	}
}

void sem_undo_free_rcu(rcu_head* r) { kfree(container_of(r, &sem_undo::rcu)); }

// The entry of ulp for semid.
sem_undo* sem_undo_lookup(sem_undo_list* ulp, int semid) __must_hold(ulp->lock)
{
	for (sem_undo* un : list_items(&ulp->list, &sem_undo::proc_link))
		if (un->semid == semid)
			return un;
	return nullptr;
}

sem_undo_list* sem_undo_list_get(task_struct* t)
{
	// The list is made on first use. Callers pass the current task, so no other task is setting
	// this pointer at the same time.
	if (t->sysvsem_undo)
		return t->sysvsem_undo;
	auto* ulp = kzalloc_obj<sem_undo_list>(GFP_KERNEL);
	if (!ulp)
		return nullptr;
	atomic_set(&ulp->refcnt, 1);
	spin_lock_init(&ulp->lock);
	INIT_LIST_HEAD(unshared_addr(ulp->list));
	t->sysvsem_undo = ulp;
	return ulp;
}

// The caller's undo entry for the set it has locked (ulp its undo list),
// created when missing; the set may be unlocked for the allocation, and
// is locked again on every return (the entry cannot go while it is).
int sem_undo_find_alloc(ipc_locked& locked, sem_undo_list* ulp, int semid, sem_undo** out)
	__must_hold(locked.held())
{
	ipc_object* o = locked.get();
	sem_undo* un;
	{
		spin_guard g(&ulp->lock);
		un = sem_undo_lookup(ulp, semid);
	}
	if (un) {
		*out = un;
		return 0;
	}
	// Read before unlocking; the number of semaphores does not change during a set's life, so the
	// size is still right afterwards.
	int nsems = set_of(o)->nsems;
	sem_undo* fresh;
	{
		ipc_object_ref keep = ipc_object_keep(o);
		locked.unlock();
		fresh = kzalloc_flex<sem_undo, s16>(static_cast<size_t>(nsems), GFP_KERNEL);
		locked.lock();
	}
	if (!fresh)
		return -ENOMEM;
	// The set may have been removed during the allocation; linking an entry to it now would leave
	// that entry with no one to drop it.
	if (o->deleted) {
		kfree(fresh);
		return -EIDRM;
	}
	{
		spin_guard g(&ulp->lock);
		// Looked up again because a task sharing this undo list may have added the entry while the
		// set was unlocked. In that case fresh stays unused and is freed below; otherwise it is
		// null there and kfree does nothing.
		un = sem_undo_lookup(ulp, semid);
		if (!un) {
			fresh->ulp = ulp;
			fresh->semid = semid;
			list_add(&fresh->proc_link, &ulp->list);
			list_add(&fresh->set_link, &set_of(o)->undos);
			un = fresh;
			fresh = nullptr;
		}
	}
	kfree(fresh);
	*out = un;
	return 0;
}

int sem_set_create(ipc_ns* ns, ipc_get_params* params) __must_hold(&ns->ids[IPC_KIND_SEM].rw_mutex)
{
	int nsems = static_cast<int>(params->size);
	// Zero is fit for looking up an existing set, so sys_semget lets it pass and it is refused
	// only when a set would have to be made.
	if (!nsems)
		return -EINVAL;
	// used_sems is read and changed under the table's write lock, which keeps this check and the
	// later addition together.
	if (ns->used_sems + nsems > sem_semmns(ns))
		return -ENOSPC;
	ipc_object_ref ref = ipc_object_ref::adopt(ipc_object_alloc(sizeof(ipc_sem_set) + static_cast<size_t>(nsems) * sizeof(ipc_sem)));
	if (!ref)
		return -ENOMEM;
	ipc_object* o = ref.get();
	ipc_sem_set* s = set_of(o);
	o->mode = static_cast<u16>(params->flags & 0777);
	o->key = params->key;
	o->security = nullptr;
	int err = security_sem_alloc_blob(o);
	if (err)
		return err;
	ipc_locked locked(o);
	int slot = ipc_id_insert(&ns->ids[IPC_KIND_SEM], locked, sem_semmni(ns));
	if (slot < 0) {
		locked.unlock();
		security_sem_free_blob(o);
		return slot;
	}
	// Counted only after the insert has succeeded, so the failure path has nothing to take back.
	ns->used_sems += nsems;
	INIT_LIST_HEAD(&s->pending);
	INIT_LIST_HEAD(&s->undos);
	s->nsems = nsems;
	s->ctime = ipc_now();
	(void)ref.release();   // the table holds the object now
	return o->id;
}

int sem_set_associate(ipc_object* o, int flags) { return security_sem_may_associate(o, flags); }

int sem_extra_check(ipc_object* o, ipc_get_params* params)
{
	// An existing set must have at least the number asked for: with 5 semaphores a request for 3,
	// or for 0, passes and one for 6 gives -EINVAL.
	return set_of(o)->nsems < static_cast<int>(params->size) ? -EINVAL : 0;
}

const ipc_kind_ops sem_kind_ops = { .create = sem_set_create, .associate = sem_set_associate,
	.more_checks = sem_extra_check };

// IPC_RMID: undo entries are dropped, sleepers fail with -EIDRM; the set
// is let go before its last references.
void sem_set_free(ipc_ns* ns, ipc_locked& locked) __must_hold(&ns->ids[IPC_KIND_SEM].rw_mutex)
	__releases(locked.held())
{
	ipc_object* o = locked.get();
	ipc_sem_set* s = set_of(o);
	list_head* p = s->undos.next;
	while (p != &s->undos) {
		list_head* nx = p->next;
		auto* un = list_entry(p, &sem_undo::set_link);
		list_del(p);
		// Marks the entry as dead for code that still holds a pointer to it; sem_apply tests for
		// -1.
		un->semid = -1;
		{
			spin_guard g(&un->ulp->lock);
			list_del(&un->proc_link);
		}
		// Freed after a grace period, so a reader under RCU that still sees the entry does not
		// touch freed memory.
		call_rcu(&un->rcu, sem_undo_free_rcu);
		p = nx;
	}
	p = s->pending.next;
	while (p != &s->pending) {
		list_head* nx = p->next;
		auto* q = list_entry(p, &sem_pending_op::link);
		// The sleeper leaves the list before it gets its status, because from then on it returns
		// without unlinking itself.
		list_del(p);
		task_struct* t = q->task;
		ipc_word_store(&q->status, SEM_WAKING);
		wake_up_process(t);
		ipc_word_store(&q->status, -EIDRM);
		p = nx;
	}
	// Saved while the set is locked; the total is corrected after the unlock, still under the
	// table's write lock.
	int nsems = s->nsems;
	ipc_id_remove(&ns->ids[IPC_KIND_SEM], locked);
	locked.unlock();
	ns->used_sems -= nsems;
	security_sem_free_blob(o);
	ipc_object_put(o);
}

int sem_count_waiters(ipc_sem_set* s, int semnum, bool zero)
{
	int n = 0;
	// Counts operations, not sleepers: an array with two decrements of the same semaphore adds 2.
	// Operations with IPC_NOWAIT are left out.
	for (sem_pending_op* q : list_items(&s->pending, &sem_pending_op::link))
		for (unsigned i = 0; i < q->nsops; i++) {
			sembuf* op = &q->sops[i];
			if (op->sem_num != semnum || (op->sem_flg & IPC_NOWAIT))
				continue;
			if (zero ? op->sem_op == 0 : op->sem_op < 0)
				n++;
		}
	return n;
}

void sem_clear_undos(ipc_sem_set* s, int semnum)
{
	for (sem_undo* un : list_items(&s->undos, &sem_undo::set_link)) {
		// A negative semnum stands for the whole set. The entries belong to many processes, but
		// the set's lock, which the caller holds, covers their adjustments.
		if (semnum >= 0)
			un->adj[semnum] = 0;
		else
			memset(un->adj, 0, static_cast<size_t>(s->nsems) * sizeof(s16));
	}
}

long semctl_info(ipc_ns* ns, int cmd, unsigned long arg)
{
	int err = security_sem_may_semctl(nullptr, cmd);
	if (err)
		return err;
	seminfo si = {};
	si.semmni = sem_semmni(ns);
	si.semmns = sem_semmns(ns);
	si.semmsl = sem_semmsl(ns);
	si.semopm = sem_semopm(ns);
	si.semvmx = SEMVMX;
	si.semmnu = si.semmap = 32000;
	si.semume = 32;
	int highest;
	{
		rwsem_read_guard g(&sem_ids(ns)->rw_mutex);
		// SEM_INFO reports sets and semaphores in use in these two fields; IPC_INFO gives
		// constants.
		if (cmd == SEM_INFO) {
			si.semusz = sem_ids(ns)->in_use;
			si.semaem = ns->used_sems;
		} else {
			si.semusz = 20;
			si.semaem = SEMAEM;
		}
		highest = ipc_highest_slot(sem_ids(ns));
	}
	if (copy_out(user_ptr<seminfo>::from_addr(arg), si))
		return -EFAULT;
	return highest < 0 ? 0 : highest;
}

long semctl_stat(ipc_ns* ns, int id, int cmd, int version, unsigned long arg)
{
	semid64_ds d = {};
	long result;
	{
		// SEM_STAT goes by slot and returns the id it found, IPC_STAT goes by id and returns 0.
		ipc_locked locked(sem_ids(ns), id, cmd == SEM_STAT ? ipc_find::slot : ipc_find::id);
		if (!locked)
			return locked.error();
		ipc_object* o = locked.get();
		result = cmd == SEM_STAT ? o->id : 0;
		if (ipc_check_mode(o, 0444))
			return -EACCES;
		int err = security_sem_may_semctl(o, cmd);
		if (err)
			return err;
		ipc_sem_set* s = set_of(o);
		ipc_perm_fill64(o, &d.perm);
		d.otime = s->otime;
		d.ctime = s->ctime;
		d.nsems = static_cast<u32>(s->nsems);
	}
	if (version == IPC_64)
		return copy_out(user_ptr<semid64_ds>::from_addr(arg), d) ? -EFAULT : result;
	semid_ds old = {};
	ipc_perm_to_old(&d.perm, &old.perm);
	old.otime = d.otime;
	old.ctime = d.ctime;
	old.nsems = static_cast<u16>(d.nsems);
	return copy_out(user_ptr<semid_ds>::from_addr(arg), old) ? -EFAULT : result;
}

// SETALL's values from the caller: -EFAULT, or -ERANGE for one above SEMVMX.
long sem_values_in(u16* vals, user_ptr<u16> user, int nsems)
{
	// The values are unsigned 16-bit, so only the upper limit needs a check; the whole array is
	// checked before any value reaches the set.
	if (copy_in(vals, user, static_cast<unsigned long>(nsems)))
		return -EFAULT;
	for (int i = 0; i < nsems; i++)
		if (vals[i] > SEMVMX)
			return -ERANGE;
	return 0;
}

// GETALL and SETALL: the values go through a stack array up to 256, else
// through a buffer allocated with the set unlocked (kept by a count); the
// set is let go before the values go out to the caller.
long semctl_all(ipc_locked& locked, int cmd, unsigned long arg) __releases(locked.held())
{
	ipc_object* o = locked.get();
	ipc_sem_set* s = set_of(o);
	int nsems = s->nsems;
	size_t bytes = static_cast<size_t>(nsems) * sizeof(u16);
	u16 fast[SEM_FAST_VALUES];
	u16* vals = fast;
	auto user = user_ptr<u16>::from_addr(arg);
	bool big = static_cast<unsigned>(nsems) > SEM_FAST_VALUES;
	long err = 0;
	// Reading user memory and allocating may sleep, so SETALL and large sets let the lock go.
	// GETALL on up to 256 semaphores keeps it and needs no second look at o->deleted.
	if (big || cmd == SETALL) {
		ipc_object_ref keep = ipc_object_keep(o);
		locked.unlock();
		if (big)
			vals = static_cast<u16*>(ipc_buffer_alloc(bytes));
		if (!vals)
			err = -ENOMEM;
		else if (cmd == SETALL)
			err = sem_values_in(vals, user, nsems);
		// Locked again even after an error, so that every path reaches the one unlock below in the
		// same state.
		locked.lock();
		if (!err && o->deleted)
			err = -EIDRM;
	}
	if (!err && cmd == GETALL) {
		for (int i = 0; i < nsems; i++)
			vals[i] = static_cast<u16>(s->sems[i].value);
	} else if (!err) {
		for (int i = 0; i < nsems; i++)
			s->sems[i].value = vals[i];
		// Setting values outright makes earlier undo amounts meaningless; if kept, they would
		// shift the new values when their processes exit.
		sem_clear_undos(s, -1);
		s->ctime = ipc_now();
		sem_retry_pending(s);
	}
	locked.unlock();
	if (!err && cmd == GETALL && copy_out(user, vals, static_cast<unsigned long>(nsems)))
		err = -EFAULT;
	// vals is null here when the allocation failed, and then there is nothing to free.
	if (big && vals)
		ipc_buffer_free(vals, bytes);
	return err;
}

long semctl_values(ipc_ns* ns, int id, int semnum, int cmd, unsigned long arg)
{
	ipc_locked locked(sem_ids(ns), id, ipc_find::id);
	if (!locked)
		return locked.error();
	ipc_object* o = locked.get();
	bool writes = cmd == SETVAL || cmd == SETALL;
	// Setting values needs write permission, while reading values, pids and waiter counts needs
	// read permission.
	if (ipc_check_mode(o, writes ? 0222 : 0444))
		return -EACCES;
	int err = security_sem_may_semctl(o, cmd);
	if (err)
		return err;
	// These two work on the whole set, so they branch off before semnum is checked; semctl_all
	// also takes over letting the lock go.
	if (cmd == GETALL || cmd == SETALL)
		return semctl_all(locked, cmd, arg);
	ipc_sem_set* s = set_of(o);
	long r;
	if (semnum < 0 || semnum >= s->nsems) {
		r = -EINVAL;
	} else {
		switch (cmd) {
		case GETVAL:
			r = s->sems[semnum].value;
			break;
		case GETPID:
			r = s->sems[semnum].pid;
			break;
		case GETNCNT:
			r = sem_count_waiters(s, semnum, false);
			break;
		case GETZCNT:
			r = sem_count_waiters(s, semnum, true);
			break;
		default: {   // SETVAL
			// As unsigned, a negative argument turns into a huge number, so one comparison refuses
			// both ends: -1 becomes 4294967295 and gives -ERANGE.
			unsigned val = static_cast<unsigned>(arg);
			if (val > SEMVMX) {
				r = -ERANGE;
				break;
			}
			sem_clear_undos(s, semnum);
			s->sems[semnum].value = static_cast<int>(val);
			s->sems[semnum].pid = ipc_tgid();
			s->ctime = ipc_now();
			// Runs last, so that sleepers are tried against the new value with the old undo
			// amounts already cleared.
			sem_retry_pending(s);
			r = 0;
		}
		}
	}
	return r;
}

long semctl_change(ipc_ns* ns, int id, int cmd, int version, unsigned long arg)
{
	ipc64_perm perm = {};
	// Only IPC_SET reads the argument, and it does so before the locks are taken, since the copy
	// may sleep.
	if (cmd == IPC_SET) {
		if (version == IPC_64) {
			semid64_ds d;
			if (copy_in(&d, user_ptr<semid64_ds>::from_addr(arg)))
				return -EFAULT;
			perm = d.perm;
		} else {
			semid_ds d;
			if (copy_in(&d, user_ptr<semid_ds>::from_addr(arg)))
				return -EFAULT;
			perm.uid = d.perm.uid;
			perm.gid = d.perm.gid;
			perm.mode = d.perm.mode;
		}
	}
	// Removal changes the table and used_sems, so the table's write lock is taken first and the
	// set's lock inside it.
	rwsem_write_guard g(&ns->ids[IPC_KIND_SEM].rw_mutex);
	ipc_locked locked(&ns->ids[IPC_KIND_SEM], id, ipc_for_change);
	if (!locked)
		return locked.error();
	ipc_object* o = locked.get();
	int err = security_sem_may_semctl(o, cmd);
	if (err)
		return err;
	if (cmd == IPC_RMID) {
		sem_set_free(ns, locked);
		return 0;
	}
	ipc_perm_update(&perm, o);
	set_of(o)->ctime = ipc_now();
	return 0;
}

int sem_print_line(seq_stream* m, ipc_object* o)
{
	ipc_sem_set* s = set_of(o);
	return seq_printf(m, "%10d %10d  %4o %10lu %5u %5u %5u %5u %10lu %10lu\n", o->key, o->id, o->mode,
		static_cast<unsigned long>(s->nsems), o->uid, o->gid, o->cuid, o->cgid,
		static_cast<unsigned long>(s->otime), static_cast<unsigned long>(s->ctime));
}

} // namespace

long sys_semget(s32 key, int nsems, int flags)
{
	ipc_ns* ns = current_ipc_ns();
	if (nsems < 0 || nsems > sem_semmsl(ns))
		return -EINVAL;
	ipc_get_params p = { .key = key, .flags = flags, .size = static_cast<unsigned long>(nsems) };
	return ipc_get_or_create(ns, sem_ids(ns), &sem_kind_ops, &p);
}

namespace {

// The operation array on the set: applied at once when it can be, else
// the caller sleeps until a change lets it apply or fail, a signal comes,
// the time runs out or the set goes.  ulp is the caller's undo list when
// an operation asks for undo.
long sem_apply(ipc_ns* ns, int id, sembuf* sops, unsigned nsops, sem_undo_list* ulp, bool alter, unsigned max,
	bool timed, long ticks)
{
	ipc_locked locked(sem_ids(ns), id, ipc_find::id);
	if (!locked)
		return locked.error();
	sem_undo* un = nullptr;
	if (ulp) {
		// This may drop and retake the set's lock, so it comes before the checks and the try;
		// these then run under one hold of the lock up to the sleep.
		int err = sem_undo_find_alloc(locked, ulp, id, &un);
		if (err)
			return err;
	}
	ipc_object* o = locked.get();
	ipc_sem_set* s = set_of(o);
	long err;
	if (un && un->semid == -1)
		err = -EIDRM;
	else if (max >= static_cast<unsigned>(s->nsems))
		err = -EFBIG;
	else if (ipc_check_mode(o, alter ? 0222 : 0444))
		err = -EACCES;
	else
		err = security_sem_may_semop(o, sops, nsops, alter);
	if (err)
		return err;
	err = sem_try_ops(s, sops, nsops, un, ipc_tgid());
	if (err <= 0) {
		// Other sleepers are tried only if values may have changed, that is after an altering
		// array went through.
		if (!err && alter)
			sem_retry_pending(s);
		return err;
	}
	sem_pending_op q;
	q.task = current;
	q.undo = un;
	q.pid = ipc_tgid();
	q.status = -EINTR;
	q.sops = sops;
	q.nsops = nsops;
	q.alter = alter;
	// Zero-waiters go to the front so that they are tried first when a value reaches 0, before an
	// altering sleeper raises it again.
	if (alter)
		list_add_tail(&q.link, &s->pending);
	else
		list_add(&q.link, &s->pending);
	// Set before the unlock, so a waker that comes before schedule makes it return at once and no
	// wake-up is missed.
	set_current_state(TASK_INTERRUPTIBLE);
	locked.unlock();
	if (timed)
		ticks = schedule_timeout(ticks);
	else
		schedule();
	int st;
	while ((st = ipc_word_load(&q.status)) == SEM_WAKING)
		barrier();
	// A final status means the waker has already taken q off the list, so the caller can return
	// without the lock.
	if (st != -EINTR)
		return st;
	// The set is looked up again: it may be gone (then the status has told
	// -EIDRM), and the memory of this one is no longer held.
	ipc_locked again(sem_ids(ns), id, ipc_find::slot);
	if (!again)
		return -EIDRM;
	// A waker may have finished between the first look and the lock. If so, q is off the list
	// already and must not be unlinked a second time.
	st = ipc_word_load(&q.status);
	if (st != -EINTR)
		return st;
	list_del(&q.link);
	// No ticks left means the time ran out, reported as -EAGAIN; any other wake-up without a
	// result counts as an interruption.
	return timed && !ticks ? -EAGAIN : -EINTR;
}

} // namespace

long sys_semtimedop(int id, user_ptr<sembuf> user_sops, unsigned nsops, user_ptr<const void> timeout)
{
	ipc_ns* ns = current_ipc_ns();
	if (nsops < 1 || id < 0)
		return -EINVAL;
	if (nsops > static_cast<unsigned>(sem_semopm(ns)))
		return -E2BIG;
	sembuf fast[SEM_FAST_OPS];
	sembuf* sops = fast;
	if (nsops > SEM_FAST_OPS) {
		sops = kmalloc_array<sembuf>(nsops, GFP_KERNEL);
		if (!sops)
			return -ENOMEM;
	}
	long err;
	bool timed = false;
	long ticks = 0;
	unsigned max = 0;
	bool undos = false, alter = false;
	sem_undo_list* ulp = nullptr;
	// The array is copied once, and both the checks and the operations use this copy, so later
	// changes in user memory have no effect.
	if (copy_in(sops, user_sops, nsops)) {
		err = -EFAULT;
		goto out;
	}
	if (timeout) {
		timespec ts;
		if (copy_in(&ts, timeout.cast<const timespec>())) {
			err = -EFAULT;
			goto out;
		}
		if (ts.tv_sec < 0 || ts.tv_nsec < 0 || ts.tv_nsec >= 1000000000) {
			err = -EINVAL;
			goto out;
		}
		timed = true;
		ticks = static_cast<long>(timespec_to_timeout_jiffies(&ts));
	}
	// One pass gathers what sem_apply needs: the highest index, whether any operation asks for
	// undo, and whether any changes a value.
	for (unsigned i = 0; i < nsops; i++) {
		if (sops[i].sem_num >= max)
			max = sops[i].sem_num;
		if (sops[i].sem_flg & SEM_UNDO)
			undos = true;
		if (sops[i].sem_op)
			alter = true;
	}
	if (undos && !(ulp = sem_undo_list_get(current))) {
		err = -ENOMEM;
		goto out;
	}
	err = sem_apply(ns, id, sops, nsops, ulp, alter, max, timed, ticks);
out:
	// Freed only after sem_apply has returned, because a queued sleeper's entry points at this
	// array.
	if (sops != fast)
		kfree(sops);
	return err;
}

long sys_semctl(int id, int semnum, int cmd, unsigned long arg)
{
	if (id < 0)
		return -EINVAL;
	int version = ipc_cmd_version(&cmd);
	if (cmd < 0 || cmd >= 20)
		return -EINVAL;
	ipc_ns* ns = current_ipc_ns();
	switch (cmd) {
	case IPC_INFO:
	case SEM_INFO:
		return semctl_info(ns, cmd, arg);
	case IPC_STAT:
	case SEM_STAT:
		return semctl_stat(ns, id, cmd, version, arg);
	case GETALL:
	case GETVAL:
	case GETPID:
	case GETNCNT:
	case GETZCNT:
	case SETVAL:
	case SETALL:
		return semctl_values(ns, id, semnum, cmd, arg);
	case IPC_RMID:
	case IPC_SET:
		return semctl_change(ns, id, cmd, version, arg);
	}
	return -EINVAL;
}

int sem_fork_undo_list(unsigned long clone_flags, task_struct* child)
{
	// Without the flag the child starts with no list and gets its own on first use; the parent's
	// adjustments stay with the parent.
	if (!(clone_flags & CLONE_SYSVSEM)) {
		child->sysvsem_undo = nullptr;
		return 0;
	}
	// The parent's list is made now if it has none. Otherwise parent and child would later each
	// create their own instead of sharing one.
	sem_undo_list* ulp = sem_undo_list_get(current);
	if (!ulp)
		return -ENOMEM;
	atomic_inc(&ulp->refcnt);
	child->sysvsem_undo = ulp;
	return 0;
}

void sem_exit_undo(task_struct* t)
{
	sem_undo_list* ulp = t->sysvsem_undo;
	if (!ulp)
		return;
	t->sysvsem_undo = nullptr;
	// While other tasks still share the list, nothing is given back; the adjustments are those of
	// the whole group.
	if (!atomic_dec_and_test(&ulp->refcnt))
		return;
	ipc_ns* ns = current_ipc_ns();
	for (;;) {
		int semid;
		{
			spin_guard g(&ulp->lock);
			if (list_empty(&ulp->list))
				break;
			// Only the id is taken along, and ulp->lock is dropped before the set is locked,
			// because the lock order is set first. The entry may vanish in between, which is why
			// it is looked up again below.
			semid = list_first_entry(&ulp->list, &sem_undo::proc_link)->semid;
		}
		ipc_locked locked(sem_ids(ns), semid, ipc_find::id);
		if (!locked) {
			// Removal unlinks its entries with the set locked, so an entry
			// still listed for a set that cannot be locked is stale: drop it.
			spin_guard g(&ulp->lock);
			sem_undo* un = sem_undo_lookup(ulp, semid);
			if (un) {
				list_del(&un->proc_link);
				list_del(&un->set_link);
				call_rcu(&un->rcu, sem_undo_free_rcu);
			}
			continue;
		}
		sem_undo* un;
		{
			spin_guard g(&ulp->lock);
			un = sem_undo_lookup(ulp, semid);
		}
		// The set was removed after the id was read and took the entry with it; go on with the
		// next one.
		if (!un)
			continue;
		ipc_sem_set* s = set_of(locked.get());
		list_del(&un->set_link);
		{
			spin_guard g(&ulp->lock);
			list_del(&un->proc_link);
		}
		int pid = ipc_tgid();
		for (int i = 0; i < s->nsems; i++) {
			if (!un->adj[i])
				continue;
			// The sum is held within 0 to SEMVMX rather than made to wait, as an exiting task
			// cannot sleep for it: value 1 with adjustment -3 ends at 0.
			int v = s->sems[i].value + un->adj[i];
			s->sems[i].value = v < 0 ? 0 : v > SEMVMX ? SEMVMX : v;
			s->sems[i].pid = pid;
		}
		s->otime = ipc_now();
		// The values given back may be what others are waiting for, so they are tried while the
		// set is still locked.
		sem_retry_pending(s);
		call_rcu(&un->rcu, sem_undo_free_rcu);
	}
	// The last reference is gone and the list is empty, so no task and no set can still reach it.
	kfree(ulp);
}

void sem_boot_init()
{
	ipc_ns* ns = &init_ipc_ns;
	// The accessors yield references into the namespace. These limits are in place before the
	// table is set up; with 32 operations per call, arrays fit the on-stack buffer of 64.
	sem_semmsl(ns) = 250;
	sem_semmns(ns) = 32000;
	sem_semopm(ns) = 32;
	sem_semmni(ns) = 128;
	ns->used_sems = 0;
	ipc_id_table_init(sem_ids(ns));
	sysvipc_view_register("sysvipc/sem",
		"       key      semid perms      nsems   uid   gid  cuid  cgid      otime      ctime\n", IPC_KIND_SEM,
		sem_print_line);
}
