// Leases: a promise to an open file that its holder hears (SIGIO) of a
// conflicting open or truncation before it happens, and gets time to give
// the lease up.  Leases are lock records at the front of the inode's lock
// list (fs/locks.cpp), under the big kernel lock.
#include <zuvex/capability.h>
#include <zuvex/errno.h>
#include <zuvex/fcntl.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/locks.h>
#include <zuvex/pid.h>
#include <zuvex/preempt.h>
#include <zuvex/sched.h>
#include <zuvex/security.h>
#include <zuvex/smp_lock.h>

// fs.leases-enable and fs.lease-break-time (seconds; 0 or less: no limit).
int leases_enable = 1, lease_break_time = 45;

namespace {

bool is_lease(const file_lock* fl) { return fl->lock_flags & FL_LEASE; }

void lease_release_owner(file_lock* fl)
{
	if (file* f = fl->lock_file) {
		f_owner_clear(f);
		f->f_owner.signum = 0;
	}
}

void lease_break_notify(file_lock* fl) { kill_fasync(&fl->lease_fasync, SIGIO, POLL_MSG); }

int lease_same_file(file_lock* lease, file_lock* request) { return lease->lock_file == request->lock_file; }

bool lease_type_valid(long type) { return type == F_RDLCK || type == F_WRLCK || type == F_UNLCK; }

// A lease (with a file) or a breaker's record (without one).
void lease_init(file_lock* fl, file* f, u8 type)
{
	fl->lock_owner = current_files();
	fl->lock_pid = static_cast<u32>(current->tgid);
	fl->lock_file = f;
	fl->lock_flags = FL_LEASE;
	fl->lock_type = type;
	fl->lock_start = 0;
	fl->lock_end = OFFSET_MAX;
	fl->fs_ops = nullptr;
	fl->lm_ops = &lease_lock_manager_ops;
}

// The link to the lease this file holds on its inode, or null.
file_lock** lease_link_of_file(inode* ino, file* f)
{
	for (file_lock** before = &ino->i_flock; *before && is_lease(*before); before = &(*before)->next_on_inode)
		if ((*before)->lock_file == f)
			return before;
	return nullptr;
}

// Whether an open file other than f refers to the inode.  The open files
// of a superblock are on its list, changed with preemption off.
bool inode_open_elsewhere(inode* ino, file* f)
{
	preempt_guard g;
	list_for_each(n, &ino->i_sb->s_files) {
		file* o = container_of(n, &file::f_list_link);
		if (o != f && o->f_path.dentry && o->f_path.dentry->d_inode == ino)
			return true;
	}
	return false;
}

bool some_lease_breaking(inode* ino)
{
	for (file_lock* fl = ino->i_flock; fl && is_lease(fl); fl = fl->next_on_inode)
		if (fl->lock_type & F_INPROGRESS)
			return true;
	return false;
}

// Sleeps until the breaker is unblocked or `ticks` pass: > 0 unblocked,
// 0 timed out, -ERESTARTSYS on a signal.
long breaker_wait(file_lock* breaker, long ticks)
{
	wait_queue w;
	init_wait(&w);
	long ret = 0;
	for (;;) {
		prepare_to_wait(&breaker->lock_wait, &w, TASK_INTERRUPTIBLE);
		if (!__atomic_load_n(&breaker->next_on_inode, __ATOMIC_RELAXED)) {
			ret = ticks ? ticks : 1;
			break;
		}
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		if (!ticks)
			break;
		ticks = schedule_timeout(ticks);
	}
	finish_wait(&breaker->lock_wait, &w);
	return ret;
}

} // namespace

const lock_manager_ops lease_lock_manager_ops = {
	.compare_owner = nullptr,
	.notify = nullptr,
	.grant = nullptr,
	.copy = nullptr,
	.release_private = lease_release_owner,
	.lm_break = lease_break_notify,
	.is_mine = lease_same_file,
	.change = lease_modify,
};

int lease_modify(file_lock** link, int type)
{
	if (!lease_type_valid(type))
		return -EINVAL;
	file_lock* fl = *link;
	fl->lock_type = static_cast<u8>(type);
	lock_wake_waiters(fl);
	if (type == F_UNLCK)
		file_lock_delete(link);
	return 0;
}

void leases_time_out(inode* ino)
{
	file_lock** before = &ino->i_flock;
	file_lock* fl;
	while ((fl = *before) && is_lease(fl) && (fl->lock_type & F_INPROGRESS)) {
		if (fl->lease_break_deadline && time_after_eq(jiffies, fl->lease_break_deadline)) {
			(void)lease_modify(before, fl->lock_type & ~F_INPROGRESS);
			// A lease forced to unlock is gone; the link now holds the next.
			if (*before != fl)
				continue;
		}
		before = &fl->next_on_inode;
	}
}

int generic_setlease(file* f, long type, file_lock** flp)
{
	inode* ino = f->f_path.dentry->d_inode;
	if (current_fsuid() != ino->i_uid && !capable(CAP_LEASE))
		return -EACCES;
	if (!S_ISREG(ino->i_mode))
		return -EINVAL;
	if (int err = security_file_may_lock(f, static_cast<unsigned>(type)))
		return err;
	leases_time_out(ino);
	file_lock* lease = *flp;
	file_lock* new_fl = nullptr;
	int error;
	file_lock** my_before = nullptr;
	file_lock** before;
	file_lock* fl;
	int readers = 0, writers = 0;
	if (type != F_UNLCK) {
		error = -ENOMEM;
		new_fl = locks_alloc_lock();
		if (!new_fl)
			goto out;
		// The allocation may have slept: the counts are read after it.
		error = -EAGAIN;
		if (type == F_RDLCK && unguarded_read(ino->i_writecount) > 0)
			goto out;
		// A write lease wants the only open of the file.  (Reference
		// counts of the dentry and inode cannot tell: in-memory
		// filesystems pin their dentries with a reference of their own.)
		if (type == F_WRLCK && inode_open_elsewhere(ino, f))
			goto out;
	}
	for (before = &ino->i_flock; (fl = *before) && is_lease(fl); before = &fl->next_on_inode) {
		if (lease->lm_ops->is_mine(fl, lease))
			my_before = before;
		else if (fl->lock_type == (F_INPROGRESS | F_UNLCK))
			writers++;
		else
			readers++;
	}
	error = -EAGAIN;
	if ((type == F_RDLCK && writers) || (type == F_WRLCK && (readers || writers)))
		goto out;
	if (my_before) {
		*flp = *my_before;
		error = lease->lm_ops->change(my_before, static_cast<int>(type));
		goto out;
	}
	error = 0;
	if (type == F_UNLCK)
		goto out;
	error = -EINVAL;
	if (!leases_enable)
		goto out;
	locks_copy_lock(new_fl, lease);
	lock_insert(before, new_fl);
	*flp = new_fl;
	new_fl = nullptr;
	error = 0;
out:
	if (new_fl)
		locks_free_lock(new_fl);
	return error;
}

int vfs_setlease(file* f, long type, file_lock** lease)
{
	kernel_lock_guard g;
	if (f->f_op && f->f_op->setlease)
		return f->f_op->setlease(f, type, lease);
	return generic_setlease(f, type, lease);
}

long fcntl_set_lease(unsigned fd, file* f, long type)
{
	if (!lease_type_valid(type))
		return -EINVAL;
	inode* ino = f->f_path.dentry->d_inode;
	file_lock request;
	locks_init_lock(&request);
	lease_init(&request, f, static_cast<u8>(type));
	file_lock* flp = &request;
	kernel_lock_guard g;
	int error = vfs_setlease(f, type, &flp);
	if (error || type == F_UNLCK)
		return error;
	// The SIGIO entry is made on a list of its own first: making it may
	// sleep, and the lease could be broken and gone by then.  It joins
	// the lease the file holds when the lease is still there.
	fasync_struct* entry = nullptr;
	error = fasync_helper(static_cast<int>(fd), f, 1, &entry);
	file_lock** link = lease_link_of_file(ino, f);
	if (error < 0 || !link) {
		if (entry)
			(void)fasync_helper(static_cast<int>(fd), f, 0, &entry);
		// A lease that cannot signal its holder is of no use: it goes.
		if (link)
			(void)lease_modify(link, F_UNLCK);
		return error < 0 ? error : -EAGAIN;
	}
	file_lock* lease = *link;
	if (lease->lease_fasync) {
		// Set again by its holder: the entry it had keeps the new number.
		(void)fasync_helper(static_cast<int>(fd), f, 1, &lease->lease_fasync);
		(void)fasync_helper(static_cast<int>(fd), f, 0, &entry);
	} else {
		lease->lease_fasync = entry;
	}
	return __f_setown(f, task_pid(current), PIDTYPE_PID, 0);
}

long lease_get_type(file* f)
{
	inode* ino = f->f_path.dentry->d_inode;
	kernel_lock_guard g;
	leases_time_out(ino);
	if (file_lock** link = lease_link_of_file(ino, f))
		return (*link)->lock_type & ~F_INPROGRESS;
	return F_UNLCK;
}

int __break_lease(inode* ino, unsigned mode)
{
	bool want_write = mode & FMODE_WRITE;
	file_lock* breaker = locks_alloc_lock();
	if (breaker)
		lease_init(breaker, nullptr, want_write ? F_WRLCK : F_RDLCK);
	int error = 0;
	kernel_lock_guard g;
	leases_time_out(ino);
	file_lock* first = ino->i_flock;
	bool holds_lease = false;
	u8 future;
	unsigned long deadline = 0;
	if (!first || !is_lease(first))
		goto out;
	for (file_lock* fl = first; fl && is_lease(fl); fl = fl->next_on_inode)
		if (fl->lock_owner == current_files())
			holds_lease = true;
	if (want_write)
		future = F_UNLCK | F_INPROGRESS;
	else if (first->lock_type & F_INPROGRESS)
		future = first->lock_type;
	else if (first->lock_type & F_WRLCK)
		future = F_RDLCK | F_INPROGRESS;
	else
		goto out;   // read leases and a reader
	if (!breaker && !holds_lease && !(mode & O_NONBLOCK)) {
		error = -ENOMEM;
		goto out;
	}
	if (lease_break_time > 0) {
		deadline = jiffies + static_cast<unsigned long>(lease_break_time) * HZ;
		if (!deadline)
			deadline = 1;
	}
	for (file_lock* fl = first; fl && is_lease(fl); fl = fl->next_on_inode) {
		if (fl->lock_type == future)
			continue;
		fl->lock_type = future;
		fl->lease_break_deadline = deadline;
		fl->lm_ops->lm_break(fl);
	}
	if (holds_lease || (mode & O_NONBLOCK)) {
		error = -EAGAIN;   // EWOULDBLOCK
		goto out;
	}
	for (;;) {
		// Wait on the first lease still being broken.
		file_lock* breaking = ino->i_flock;
		while (breaking && is_lease(breaking) && !(breaking->lock_type & F_INPROGRESS))
			breaking = breaking->next_on_inode;
		if (!breaking || !is_lease(breaking))
			break;
		long ticks = 1;     // no deadline: look again every tick
		if (breaking->lease_break_deadline) {
			ticks = static_cast<long>(breaking->lease_break_deadline - jiffies);
			if (ticks <= 0)
				ticks = 1;
		}
		lock_block_on(breaking, breaker);
		long r = breaker_wait(breaker, ticks);
		if (breaker->next_on_inode) {
			list_del_init(&breaker->block_link);
			breaker->next_on_inode = nullptr;
		}
		if (r < 0) {
			error = static_cast<int>(r);
			goto out;
		}
		if (r == 0)
			leases_time_out(ino);
		if (!some_lease_breaking(ino))
			break;
	}
	error = 0;
out:
	g.unlock();
	if (breaker)
		locks_free_lock(breaker);
	return error;
}

void lease_get_mtime(inode* ino, timespec* time)
{
	file_lock* fl = __atomic_load_n(&ino->i_flock, __ATOMIC_RELAXED);
	if (fl && is_lease(fl) && (fl->lock_type & F_WRLCK))
		*time = current_fs_time(ino->i_sb);
	else
		*time = ino->i_mtime;
}
