// fcntl and descriptor duplication, and signal-driven I/O: the fasync
// lists drivers keep, the file owner, and the SIGIO/SIGURG sends with
// their permission rule.
#include <zuvex/bitops.h>
#include <zuvex/bug.h>
#include <zuvex/capability.h>
#include <zuvex/errno.h>
#include <zuvex/dnotify.h>
#include <zuvex/fcntl.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/locks.h>
#include <zuvex/pid.h>
#include <zuvex/printk.h>
#include <zuvex/sched.h>
#include <zuvex/security.h>
#include <zuvex/slab.h>
#include <zuvex/smp_lock.h>
#include <zuvex/syscalls.h>


namespace {

// Entries come from here in fasync_helper and go back there too. fasync_cache_init must have run
// before the first driver asks for one.
kmem_cache* fasync_cache;
// One lock covers the fasync lists of all drivers: fasync_helper writes under it, kill_fasync_list
// walks under it.
rwlock_t fasync_list_lock;

// Indexed by reason - POLL_IN, so the order must follow the POLL_ codes.
constexpr long sigio_band_table[6] = { 0x41, 0x304, 0x441, 0x8, 0x82, 0x18 };

// A task may be signalled through an owner set by root or by a user
// that is the task's real or saved user.
bool sigio_perm(task_struct* p, file_owner* fown, int sig)
{
	const cred* c = p->real_cred;
	// The ids in fown are those of whoever set the owner, kept from that moment. The task's
	// effective uid is not consulted: a setter with uid 1000 still reaches a program with real uid
	// 1000 that runs with effective uid 0.
	bool ok = fown->euid == 0 || fown->euid == c->suid || fown->euid == c->uid || fown->uid == c->suid
		|| fown->uid == c->uid;
	return ok && !security_file_may_send_sigio(p, fown, sig);
}

void send_sigio_to_task(task_struct* p, file_owner* fown, int fd, int reason)
{
	int signum = fown->signum;
	if (!sigio_perm(p, fown, signum))
		return;
	// No signal chosen with F_SETSIG: a plain SIGIO goes out, without the descriptor or the band.
	if (!signum) {
		(void)signal_send_to_group_checked(SIGIO, SEND_SIG_PRIV, p);
		return;
	}
	// Only poll-class reasons make sense here.
	BUG_ON((reason & __SI_MASK) != __SI_POLL);
	siginfo si = {};
	si.si_signo = signum;
	si.si_errno = 0;
	si.si_code = reason;
	si.fields.poll.band = sigio_band(reason);
	si.fields.poll.fd = fd;
	// A full queue still gets the plain notification.
	if (signal_send_to_group_checked(signum, &si, p))
		(void)signal_send_to_group_checked(SIGIO, SEND_SIG_PRIV, p);
}

void send_sigurg_to_task(task_struct* p, file_owner* fown)
{
	if (sigio_perm(p, fown, SIGURG))
		(void)signal_send_to_group_checked(SIGURG, SEND_SIG_PRIV, p);
}

// Steps back from a list node to its task: node to its pid_link, then type entries back to
// pids[0], then the offset of pids back to the start of the task. A wrong type gives a wrong
// address.
task_struct* task_of_link(list_head* node, pid_type type)
{
	auto* link = container_of(node, &pid_link::node);
	return reinterpret_cast<task_struct*>(reinterpret_cast<char*>(link - type) - __builtin_offsetof(task_struct, pids));
}

// Runs fn on the owner's process or on every member of its group: 1 when
// an owner is set.
template <typename Fn>
int for_each_owner_task(file_owner* fown, Fn fn)
{
	// Held across all the sends, so the pid, ids and signum that fn reads belong to an owner that
	// file_owner_change cannot replace meanwhile.
	read_lock_guard guard(&fown->lock);
	pid* p = fown->pid;
	if (!p)
		return 0;
	rcu_read_lock();
	if (fown->pid_type == PIDTYPE_PID) {
		if (task_struct* t = pid_task(p, PIDTYPE_PID))
			fn(t);
	} else {
		list_for_each(n, &p->tasks[PIDTYPE_PGID])
			fn(task_of_link(n, PIDTYPE_PGID));
	}
	rcu_read_unlock();
	return 1;
}

void file_owner_change(file* f, pid* p, int type, unsigned uid, unsigned euid, int force)
{
	file_owner* o = &f->f_owner;
	// Interrupts stay off while the lock is held for writing: a sender in an interrupt on this CPU
	// would otherwise spin on it forever.
	write_lock_irq(&o->lock);
	// Without force an existing owner stays, and the caller is not told.
	if (force || !o->pid) {
		put_pid(o->pid);
		o->pid = get_pid(p);
		o->pid_type = type;
		o->uid = uid;
		o->euid = euid;
	}
	write_unlock_irq(&o->lock);
}

} // namespace

long sigio_band(int reason)
{
	// Keeps the table index within 0 to 5: POLL_IN reads entry 0, POLL_HUP entry 5, and other
	// reasons give -1.
	if (reason < POLL_IN || reason > POLL_HUP)
		return -1;
	return sigio_band_table[reason - POLL_IN];
	static_assert(POLL_HUP - POLL_IN == 5);
}

int fown_send_sigio(file_owner* fown, int fd, int reason)
{
	return for_each_owner_task(fown, [&](task_struct* t) { send_sigio_to_task(t, fown, fd, reason); });
}

int fown_send_sigurg(file_owner* fown)
{
	return for_each_owner_task(fown, [&](task_struct* t) { send_sigurg_to_task(t, fown); });
}

// Returns 1 when the list changed, 0 when an entry only got a new fd or there was none to remove,
// -ENOMEM when no entry could be had. Entries are matched by file, so a file is on a list at most
// once.
int fasync_helper(int fd, file* f, int on, fasync_struct** head)
{
	fasync_struct* spare = nullptr;
	if (on) {
		// Allocated before the lock is taken, because GFP_KERNEL may sleep. If the file turns out
		// to be listed already, the spare is freed at the end.
		spare = kmem_cache_alloc_obj<fasync_struct>(fasync_cache, GFP_KERNEL);
		if (!spare)
			return -ENOMEM;
	}
	fasync_struct* drop = nullptr;
	int result = 0;
	write_lock_irq(&fasync_list_lock);
	fasync_struct** fp = head;
	for (fasync_struct* fa; (fa = *fp); fp = &fa->fa_next) {
		if (fa->fa_file != f)
			continue;
		if (on) {
			fa->fa_fd = fd;
			drop = spare;
		} else {
			*fp = fa->fa_next;
			drop = fa;
			result = 1;
		}
		goto out;
	}
	if (on) {
		spare->fa_magic = FASYNC_MAGIC;
		spare->fa_file = f;
		spare->fa_fd = fd;
		spare->fa_next = *head;
		*head = spare;
		result = 1;
	}
out:
	write_unlock_irq(&fasync_list_lock);
	// The entry was unlinked under the write lock, so no walker holding the read lock can still be
	// on it.
	if (drop)
		kmem_cache_free(fasync_cache, drop);
	return result;
}

// The caller keeps the list stable, as kill_fasync_list does with the read lock. sig only decides
// whether an entry is skipped; the signal sent is the owner's signum, or SIGIO when that is 0.
void __kill_fasync(fasync_struct* fa, int sig, int reason)
{
	for (; fa; fa = fa->fa_next) {
		if (fa->fa_magic != FASYNC_MAGIC) {
			printk("<3>kill_fasync: bad magic number in fasync_struct!\n");
			return;
		}
		file_owner* fown = &fa->fa_file->f_owner;
		// Urgent data has its own notification for plain-SIGIO owners.
		if (!(sig == SIGURG && fown->signum == 0))
			(void)fown_send_sigio(fown, fa->fa_fd, reason);
	}
}

void kill_fasync_list(fasync_struct** head, int sig, int reason)
{
	read_lock(&fasync_list_lock);
	__kill_fasync(*head, sig, reason);
	read_unlock(&fasync_list_lock);
}

int __f_setown(file* f, pid* p, int type, int force)
{
	if (int err = security_file_note_owner(f))
		return err;
	// The caller's ids are stored with the owner; sigio_perm compares them with the target at each
	// send.
	const cred* c = current_cred();
	file_owner_change(f, p, type, c->uid, c->euid, force);
	return 0;
}

int f_setown(file* f, unsigned long arg, int force)
{
	int type = PIDTYPE_PID;
	unsigned long nr = arg;
	if (static_cast<long>(arg) < 0) {
		type = PIDTYPE_PGID;
		// An arg of -5 means group 5.
		nr = 0ul - arg;     // -arg, without overflowing at the most negative number
	}
	// Spans the lookup and the store: the pid found stays valid until get_pid in file_owner_change
	// takes a reference.
	rcu_read_lock();
	// A group number no pid can have (from the most negative argument) is
	// an unknown number: no owner.
	pid* p = nr <= 0x7fffffff ? find_vpid(static_cast<int>(nr)) : nullptr;
	int err = __f_setown(f, p, type, force);
	rcu_read_unlock();
	return err;
}

int f_owner_pid_nr(file* f)
{
	file_owner* o = &f->f_owner;
	read_lock(&o->lock);
	// 0 means no owner. A group comes back negated, as F_SETOWN takes it: group 42 reads as -42.
	int nr = o->pid ? pid_vnr(o->pid) : 0;
	if (o->pid_type == PIDTYPE_PGID)
		nr = -nr;
	read_unlock(&o->lock);
	return nr;
}

// The zero ids never reach sigio_perm: without a pid, for_each_owner_task returns first. signum is
// left as it was.
void f_owner_clear(file* f) { file_owner_change(f, nullptr, PIDTYPE_PID, 0, 0, 1); }

// Descriptors ----------------------------------------------------------------

void fd_set_close_on_exec(unsigned fd, int on)
{
	files_table* t = current_files();
	// fd_table_expand may swap the bitmaps, so the pointer is read and the bit changed under one
	// hold. fd is not range-checked here: it must already lie inside the table.
	spin_lock(&t->file_lock);
	if (on)
		__set_bit(fd, t->close_on_exec);
	else
		__clear_bit(fd, t->close_on_exec);
	spin_unlock(&t->file_lock);
}

namespace {

bool fd_get_close_on_exec(unsigned fd)
{
	files_table* t = current_files();
	spin_lock(&t->file_lock);
	bool on = fd < static_cast<unsigned>(t->max_fds) && test_bit(fd, t->close_on_exec);
	spin_unlock(&t->file_lock);
	return on;
}

long dupfd(file* f, unsigned long start, int flags)
{
	// A start at or past the limit is -EINVAL; running out of descriptors above a valid start is
	// alloc_fd's error instead.
	if (start >= task_rlimit(current, RLIMIT_NOFILE))
		return -EINVAL;
	// This reference becomes the new slot's at fd_install; if no descriptor is free it is given
	// back.
	file_get(f);
	int fd = alloc_fd(static_cast<int>(start), flags);
	if (fd < 0) {
		fput(f);
		return fd;
	}
	fd_install(fd, f);
	return fd;
}

long setfl(int fd, file* f, unsigned long arg)
{
	inode* ino = f->f_path.dentry->d_inode;
	unsigned flags = static_cast<unsigned>(arg);
	// On an append-only inode O_APPEND can be neither set nor cleared.
	if (((flags ^ f->f_flags) & O_APPEND) && (ino->i_flags & INODE_APPEND))
		return -EPERM;
	// Only turning O_NOATIME on needs the owner or CAP_FOWNER; keeping or clearing it does not.
	if ((flags & O_NOATIME) && !(f->f_flags & O_NOATIME))
		if (current_fsuid() != ino->i_uid && !capable(CAP_FOWNER))
			return -EPERM;
	if (flags & O_DIRECT) {
		mapping* m = f->f_mapping;
		if (!m || !m->a_ops || !m->a_ops->direct_IO)
			return -EINVAL;
	}
	if (f->f_op && f->f_op->check_flags)
		if (int err = f->f_op->check_flags(static_cast<int>(flags)))
			return err;
	long err = 0;
	lock_kernel();
	// The driver is called only when the FASYNC bit changes, and its failure leaves all flags as
	// they were. The flag must match the list: __fput looks at it to decide whether to take the
	// file off.
	if (((flags ^ f->f_flags) & FASYNC) && f->f_op && f->f_op->fasync) {
		err = f->f_op->fasync(fd, f, (flags & FASYNC) != 0);
		if (err < 0)
			goto out;
	}
	// Bits outside SETFL_MASK keep their old value; asking to change them is ignored without an
	// error.
	f->f_flags = (flags & SETFL_MASK) | (f->f_flags & ~SETFL_MASK);
out:
	unlock_kernel();
	return err;
}

} // namespace

long fcntl_dispatch(unsigned fd, unsigned cmd, unsigned long arg, file* f)
{
	void* up = reinterpret_cast<void*>(arg);
	switch (cmd) {
	case F_DUPFD:
		return dupfd(f, arg, 0);
	case F_DUPFD_CLOEXEC:
		return dupfd(f, arg, O_CLOEXEC);
	case F_GETFD:
		return fd_get_close_on_exec(fd) ? FD_CLOEXEC : 0;
	case F_SETFD:
		fd_set_close_on_exec(fd, arg & FD_CLOEXEC);
		return 0;
	case F_GETFL:
		return f->f_flags;
	case F_SETFL:
		return setfl(static_cast<int>(fd), f, arg);
	case F_GETLK:
		return fcntl_get_lock(f, user_ptr<flock_record>(static_cast<flock_record*>(up)));
	case F_SETLK:
	case F_SETLKW:
		return fcntl_set_lock(fd, f, cmd, user_ptr<flock_record>(static_cast<flock_record*>(up)));
	case F_GETOWN:
		return f_owner_pid_nr(f);
	case F_SETOWN:
		return f_setown(f, arg, 1);
	case F_GETSIG:
		return f->f_owner.signum;
	case F_SETSIG:
		// arg is unsigned, so a negative number is huge and refused here. 0 is allowed and brings
		// back plain SIGIO.
		if (arg > 64)
			return -EINVAL;
		f->f_owner.signum = static_cast<int>(arg);
		return 0;
	case F_SETLEASE:
		return fcntl_set_lease(fd, f, static_cast<long>(arg));
	case F_GETLEASE:
		return lease_get_type(f);
	case F_NOTIFY:
		return dnotify_fcntl_set(static_cast<int>(fd), f, arg);
	default:
		return -EINVAL;
	}
}

namespace {

long fcntl_common(unsigned fd, unsigned cmd, unsigned long arg, bool wide)
{
	file_ref f = fget_ref(fd);
	if (!f)
		return -EBADF;
	if (long err = security_file_may_fcntl(f.get(), cmd, arg))
		return err;
	void* up = reinterpret_cast<void*>(arg);
	// The 64-bit lock commands work only through sys_fcntl64; sys_fcntl answers them with -EINVAL.
	switch (cmd) {
	case F_GETLK64:
		return wide ? fcntl_get_lock64(f.get(), user_ptr<flock64_record>(static_cast<flock64_record*>(up))) : -EINVAL;
	case F_SETLK64:
	case F_SETLKW64:
		return wide ? fcntl_set_lock64(fd, f.get(), cmd, user_ptr<flock64_record>(static_cast<flock64_record*>(up)))
			    : -EINVAL;
	default:
		return fcntl_dispatch(fd, cmd, arg, f.get());
	}
}

} // namespace

extern "C" long sys_fcntl(unsigned fd, unsigned cmd, unsigned long arg) { return fcntl_common(fd, cmd, arg, false); }
extern "C" long sys_fcntl64(unsigned fd, unsigned cmd, unsigned long arg) { return fcntl_common(fd, cmd, arg, true); }

extern "C" long sys_dup(unsigned fd)
{
	file_ref f = fget_ref(fd);
	if (!f)
		return -EBADF;
	int nfd = get_unused_fd();
	if (nfd < 0)
		return nfd;
	// release hands the reference from fget_ref to the new slot, so no second one is taken.
	fd_install(nfd, f.release());
	return nfd;
}

extern "C" long sys_dup3(unsigned oldfd, unsigned newfd, int flags)
{
	if (flags & ~O_CLOEXEC)
		return -EINVAL;
	// sys_dup2 deals with equal numbers itself and never gets here with them.
	if (oldfd == newfd)
		return -EINVAL;
	files_table* t = current_files();
	if (!t)
		return -EBADF;
	spin_guard g(&t->file_lock);
	// A bad oldfd is refused before the table grows for newfd.
	if (oldfd >= static_cast<unsigned>(t->max_fds) || !t->fd[oldfd])
		return -EBADF;
	// The clamp keeps the int from going negative: 4000000000 becomes 0x7fffffff, which is refused
	// with -EMFILE and reported as -EBADF. On success newfd lies inside the table, so the accesses
	// below need no check.
	int err = fd_table_expand(t, static_cast<int>(newfd > 0x7fffffffu ? 0x7fffffffu : newfd));
	if (err < 0)
		return err == -EMFILE ? -EBADF : err;
	// Growing drops the lock: a sharer may have closed oldfd meanwhile.
	file* f = t->fd[oldfd];
	if (!f)
		return -EBADF;
	file* tofree = t->fd[newfd];
	// Reserved by an open that has not installed its file yet.
	if (!tofree && test_bit(newfd, t->open_fds))
		return -EBUSY;
	file_get(f);
	// The old file is replaced in one hold of the lock, so no other thread can be given newfd in
	// between.
	t->fd[newfd] = f;
	__set_bit(newfd, t->open_fds);
	if (flags & O_CLOEXEC)
		__set_bit(newfd, t->close_on_exec);
	else
		__clear_bit(newfd, t->close_on_exec);
	// Closing the old file runs its flush hook and may drop the last reference, so it waits until
	// the lock is released. Its error is ignored, as newfd already names the new file.
	g.unlock();
	if (tofree)
		(void)filp_close(tofree, t);
	return newfd;
}

extern "C" long sys_dup2(unsigned oldfd, unsigned newfd)
{
	// Equal numbers only test that the descriptor is open; its close-on-exec mark stays, where
	// sys_dup3 would clear it.
	if (oldfd == newfd) {
		files_table* t = current_files();
		if (!t)
			return -EBADF;
		spin_lock(&t->file_lock);
		bool open = oldfd < static_cast<unsigned>(t->max_fds) && t->fd[oldfd];
		spin_unlock(&t->file_lock);
		return open ? static_cast<long>(newfd) : -EBADF;
	}
	return sys_dup3(oldfd, newfd, 0);
}

void fasync_cache_init()
{
	// A failed creation panics, so the pointer needs no check.
	fasync_cache = kmem_cache_create("fasync_cache", sizeof(fasync_struct), 0, SLAB_PANIC_IF_FAILED, nullptr);
}

namespace {

int __init fasync_init()
{
	fasync_cache_init();
	return 0;
}

} // namespace

core_initcall(fasync_init);
