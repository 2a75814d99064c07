// POSIX message queues: named queues of prioritised messages, each a file
// in the root of the "mqueue" filesystem, which the kernel mounts for
// itself at boot and users may mount to see the queues.  A queue's memory
// is charged to its creator against RLIMIT_MSGQUEUE.
#include "ipc_internal.h"
#include <zuvex/capability.h>
#include <zuvex/cred.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/mount.h>
#include <zuvex/mqueue.h>
#include <zuvex/net/netlink.h>
#include <zuvex/poll.h>
#include <zuvex/posix-timers.h>
#include <zuvex/signal.h>
#include <zuvex/slab.h>
#include <zuvex/stat.h>
#include <zuvex/string.h>
#include <zuvex/syscalls.h>
#include <zuvex/sysctl.h>
#include <zuvex/time.h>
#include <zuvex/uaccess.h>
#include <zuvex/user_account.h>
#include <zuvex/wait.h>

namespace {

// Keeps each queue as a regular inode whose mq_queue_info holds an array of message pointers
// sorted by priority. sys_mq_open finds or creates the file under the root directory's mutex;
// send, receive, notify and attribute calls then reach the queue through the descriptor. A send to
// a full queue or a receive from an empty one sleeps in mq_wait_sleep until the other side
// completes the transfer through the sleeper's mq_waiter. The queue's own lock guards messages,
// waiters and notification, while mq_lock guards the queue count and the users' bytes. Creation
// charges the full capacity, and mqfs_delete_inode gives it back.
constexpr unsigned long MQUEUE_MAGIC = 0x19800202;
constexpr int MQ_PRIO_MAX = 32768;
constexpr int HARD_MSGMAX = 32768;
constexpr int DIRENT_SIZE = 20;
constexpr int FILENT_SIZE = 80;

enum mq_wait_list : int { MQ_SEND = 0, MQ_RECV = 1 };
// A sleeper's state goes from NONE to PENDING once a waker has taken it off the list, and then to
// READY, after which the waker touches the record no more.
enum mq_wait_state : int { MQ_STATE_NONE = 0, MQ_STATE_PENDING = 1, MQ_STATE_READY = 2 };

// On the sleeper's stack.
struct mq_waiter {
	task_struct* task;
	list_head link;
	// A sleeping sender brings its message here; a sleeping receiver starts with null and the
	// sender that wakes it fills it in.
	ipc_message* msg;
	int state;
};

struct mq_queue_info {
	inode vfs_inode;
	spinlock_t lock;
	waitqueue_head poll_wait;
	// Slots 0 to mq_curmsgs - 1 are in use, in ascending priority, so the next message to deliver
	// is the last one; within a priority the oldest is nearest the end.
	ipc_message** messages;
	mq_attr attr;
	sigevent_rec notify;
	pid* notify_owner;
	// Thread notification: the registrant's netlink sock and the cookie
	// buffer already charged to it.
	sock* notify_sock;
	skbuff* notify_cookie;
	user_account* user;
	// Sleeping senders and sleeping receivers, indexed by mq_wait_list. The next one to serve is
	// at the tail.
	list_head waiters[2] __guarded_by(lock);
	unsigned long qsize;
};

mq_queue_info* MQ_I(inode* ino) { return container_of(ino, &mq_queue_info::vfs_inode); }

kmem_cache* mqueue_inode_cachep;
vfsmount* mqfs_mount;

// The queue count and the users' queue bytes.
spinlock_t mq_lock;
int mq_queues_count __guarded_by(&mq_lock);

int queues_max = 256, msg_max = 10, msgsize_max = 8192;
int msg_max_limit_min = 1, msg_max_limit_max = HARD_MSGMAX;
int msgsize_max_limit_min = 128, msgsize_max_limit_max = 1048576;

unsigned long mq_charge(const mq_attr* a)
{
	// Room for a full queue plus its pointer array: with 4-byte pointers, 10 messages of 8192
	// bytes cost 10 times 8196, or 81960 bytes.
	return static_cast<unsigned long>(a->mq_maxmsg) * (static_cast<unsigned long>(a->mq_msgsize) + sizeof(void*));
}

extern const file_ops mqfs_file_ops;
extern const super_ops mqfs_super_ops;
extern const inode_operations mqfs_dir_inode_ops;

void mq_inode_times_now(inode* ino)
{
	ino->i_atime = ino->i_mtime = ino->i_ctime = current_fs_time(ino->i_sb);
}

// Builds a queue (a regular file) or the root directory. The slab constructor sets up just the VFS
// inode, so the queue's own fields must be set here, or a recycled object would show values from
// its last use.
inode* mqfs_new_inode(superblock* sb, int mode, const mq_attr* attr)
{
	inode* ino = new_inode(sb);
	if (!ino)
		return nullptr;
	ino->i_mode = static_cast<unsigned>(mode);
	ino->i_uid = current_fsuid();
	ino->i_gid = current_fsgid();
	mq_inode_times_now(ino);
	if (S_ISREG(static_cast<unsigned>(mode))) {
		mq_queue_info* info = MQ_I(ino);
		ino->i_fops = &mqfs_file_ops;
		ino->i_size = FILENT_SIZE;
		spin_lock_init(&info->lock);
		init_waitqueue_head(&info->poll_wait);
		INIT_LIST_HEAD(unshared_addr(info->waiters[MQ_SEND]));
		INIT_LIST_HEAD(unshared_addr(info->waiters[MQ_RECV]));
		info->messages = nullptr;
		info->notify_owner = nullptr;
		info->notify_sock = nullptr;
		info->notify_cookie = nullptr;
		info->qsize = 0;
		info->user = nullptr;
		memset(&info->attr, 0, sizeof(info->attr));
		memset(&info->notify, 0, sizeof(info->notify));
		info->attr.mq_maxmsg = msg_max;
		info->attr.mq_msgsize = msgsize_max;
		if (attr) {
			info->attr.mq_maxmsg = attr->mq_maxmsg;
			info->attr.mq_msgsize = attr->mq_msgsize;
		}
		// The bytes are reserved under mq_lock before the array is allocated, because the
		// allocation may sleep; if it fails, the reservation is taken back.
		unsigned long charge = mq_charge(&info->attr);
		user_account* u = current_cred()->account;
		unsigned long limit = task_rlimit(current, RLIMIT_MSGQUEUE);
		bool refused;
		{
			spin_guard g(&mq_lock);
			// The first test catches a sum that wraps round to less than the old total and would
			// otherwise pass the limit test.
			refused = u->mqueue_bytes + charge < u->mqueue_bytes || u->mqueue_bytes + charge > limit;
			if (!refused)
				u->mqueue_bytes += charge;
		}
		if (!refused) {
			info->messages = kmalloc_array<ipc_message*>(static_cast<size_t>(info->attr.mq_maxmsg), GFP_KERNEL);
			if (!info->messages) {
				spin_guard g(&mq_lock);
				u->mqueue_bytes -= charge;
			}
		}
		if (refused || !info->messages) {
			// With info->user still null, the deletion that iput sets off gives back neither bytes
			// nor count: no charge is left standing at this point, and mqfs_create takes back the
			// count.
			make_bad_inode(ino);
			iput(ino);
			return nullptr;
		}
		info->user = user_account_ref(u);
	} else if (S_ISDIR(static_cast<unsigned>(mode))) {
		ino->i_nlink++;
		ino->i_size = 2 * DIRENT_SIZE;
		ino->i_ops = &mqfs_dir_inode_ops;
		ino->i_fops = &simple_dir_operations;
	}
	return ino;
}

int mqfs_fill_super(superblock* sb, void*, int)
{
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = MQUEUE_MAGIC;
	sb->s_ops = &mqfs_super_ops;
	inode* root = mqfs_new_inode(sb, S_IFDIR | S_ISVTX | 0777, nullptr);
	if (!root)
		return -ENOMEM;
	dentry* d = d_alloc_root(root);
	if (!d) {
		iput(root);
		return -ENOMEM;
	}
	sb->s_root = d;
	return 0;
}

int mqfs_get_sb(fs_type* type, unsigned flags, const char*, void* data, vfsmount* mnt)
{
	// One superblock serves the kernel's own mount and the users' mounts, so they show the same
	// queues.
	return get_sb_single(type, flags, data, mqfs_fill_super, mnt);
}

// kill_litter_super also drops the extra dentry reference that mqfs_create takes for a queue.
fs_type mqfs_type = { .fs_name = "mqueue", .get_sb = mqfs_get_sb, .kill_super = kill_litter_super };

inode* mqfs_alloc_inode(superblock*)
{
	auto* info = static_cast<mq_queue_info*>(kmem_cache_alloc(mqueue_inode_cachep, GFP_KERNEL));
	return info ? &info->vfs_inode : nullptr;
}

void mqfs_destroy_inode(inode* ino) { kmem_cache_free(mqueue_inode_cachep, MQ_I(ino)); }

void mq_notify_remove(mq_queue_info* info);

void mqfs_delete_inode(inode* ino)
{
	if (!S_ISREG(ino->i_mode)) {
		clear_inode(ino);
		return;
	}
	mq_queue_info* info = MQ_I(ino);
	{
		spin_guard g(&info->lock);
		mq_notify_remove(info);
		for (int i = 0; i < info->attr.mq_curmsgs; i++)
			ipc_message_free(info->messages[i]);
		kfree(info->messages);
		info->messages = nullptr;
	}
	clear_inode(ino);
	user_account* u = info->user;
	if (u) {
		{
			spin_guard g(&mq_lock);
			// The two sizes mq_charge reads are fixed at creation, so this is the very amount
			// charged then.
			u->mqueue_bytes -= mq_charge(&info->attr);
			mq_queues_count--;
		}
		user_account_put(u);
	}
}

int mqfs_create(inode* dir, dentry* d, int mode, path_walk_state*)
{
	// mq_create leaves the caller's attributes in d_fsdata; with null, mqfs_new_inode uses the
	// current limits.
	auto* attr = static_cast<const mq_attr*>(d->d_fsdata);
	{
		spin_guard g(&mq_lock);
		if (mq_queues_count >= queues_max && !capable(CAP_SYS_RESOURCE))
			return -ENOSPC;
		// Counted before the inode exists, so that two creators at once cannot both take the last
		// place; a failure below takes it back.
		mq_queues_count++;
	}
	inode* ino = mqfs_new_inode(dir->i_sb, mode, attr);
	if (!ino) {
		spin_guard g(&mq_lock);
		mq_queues_count--;
		return -ENOMEM;
	}
	dir->i_size += DIRENT_SIZE;
	dir->i_ctime = dir->i_mtime = dir->i_atime = current_fs_time(dir->i_sb);
	// The extra reference taken next pins the dentry, so the queue outlives its last open
	// descriptor; mqfs_unlink drops it.
	d_instantiate(d, ino);
	(void)dget(d);
	return 0;
}

int mqfs_unlink(inode* dir, dentry* d)
{
	inode* ino = d->d_inode;
	dir->i_ctime = dir->i_mtime = dir->i_atime = current_fs_time(dir->i_sb);
	dir->i_size -= DIRENT_SIZE;
	ino->i_nlink--;
	dput(d);
	return 0;
}

// --- the queue file ------------------------------------------------------------------

// Hands a thread notification's cookie to its sock, marked with why.
void mq_notify_deliver_cookie(mq_queue_info* info, u8 why)
{
	skbuff* skb = info->notify_cookie;
	sock* sk = info->notify_sock;
	// The fields are cleared before delivery, so a second call finds no buffer and does nothing;
	// mq_notify_fire relies on this.
	info->notify_cookie = nullptr;
	info->notify_sock = nullptr;
	if (!skb)
		return;
	skb->data[NOTIFY_COOKIE_LEN - 1] = why;
	netlink_deliver_attached_skb(sk, skb);
}

void mq_notify_remove(mq_queue_info* info)
{
	if (!info->notify_owner)
		return;
	if (info->notify.notify == SIGEV_THREAD)
		mq_notify_deliver_cookie(info, NOTIFY_REMOVED);
	put_pid(info->notify_owner);
	info->notify_owner = nullptr;
}

ssize_t mqfs_file_read(file* f, user_ptr<char> ubuf, size_t count, loff_t* pos)
{
	inode* ino = f->f_path.dentry->d_inode;
	mq_queue_info* info = MQ_I(ino);
	char buf[FILENT_SIZE];
	int len;
	{
		spin_guard g(&info->lock);
		bool owned = info->notify_owner != nullptr;
		len = snprintf(buf, sizeof(buf), "QSIZE:%-10lu NOTIFY:%-5d SIGNO:%-5d NOTIFY_PID:%-6d\n", info->qsize,
			owned ? info->notify.notify : 0,
			owned && info->notify.notify == SIGEV_SIGNAL ? info->notify.signo : 0,
			owned ? pid_vnr(info->notify_owner) : 0);
	}
	// snprintf returns the length it wanted, which may exceed the buffer. With the usual field
	// widths the line has 60 characters, so a read ends there although i_size says 80.
	if (len > FILENT_SIZE - 1)
		len = FILENT_SIZE - 1;
	if (*pos < 0)
		return -EINVAL;
	if (*pos >= len || !count)
		return 0;
	size_t n = min_t(count, static_cast<size_t>(len - *pos));
	if (copy_to_user(ubuf, buf + *pos, n))
		return -EFAULT;
	*pos += static_cast<loff_t>(n);
	ino->i_atime = ino->i_ctime = current_fs_time(ino->i_sb);
	return static_cast<ssize_t>(n);
}

// Flush runs at every close of a descriptor, so a process loses its registration on the first
// close of any of its descriptors for the queue.
int mqfs_file_flush(file* f)
{
	mq_queue_info* info = MQ_I(f->f_path.dentry->d_inode);
	spin_guard g(&info->lock);
	if (info->notify_owner == task_pid(current->group_leader))
		mq_notify_remove(info);
	return 0;
}

[[gnu::regparm(2)]] unsigned mqfs_file_poll(file* f, poll_hook* hook)
{
	mq_queue_info* info = MQ_I(f->f_path.dentry->d_inode);
	// Hooked up before the state is read, so a change just after the check still wakes the poller.
	poll_wait(f, &info->poll_wait, hook);
	spin_guard g(&info->lock);
	unsigned mask = 0;
	if (info->attr.mq_curmsgs)
		mask |= POLLIN | POLLRDNORM;
	if (info->attr.mq_curmsgs < info->attr.mq_maxmsg)
		mask |= POLLOUT | POLLWRNORM;
	return mask;
}

} // namespace

namespace {

const file_ops mqfs_file_ops = {
	.read = mqfs_file_read,
	.poll = mqfs_file_poll,
	.flush = mqfs_file_flush,
};

const super_ops mqfs_super_ops = {
	.inode_alloc = mqfs_alloc_inode,
	.destroy_inode = mqfs_destroy_inode,
	.drop_inode = generic_delete_inode,
	.delete_inode = mqfs_delete_inode,
	.statfs = simple_statfs,
};

const inode_operations mqfs_dir_inode_ops = {
	.create = mqfs_create,
	.lookup = simple_lookup,
	.unlink = mqfs_unlink,
};

// --- waiting and handing over --------------------------------------------------------

// The ticks until the absolute deadline, the unlimited wait without one,
// or -EINVAL for a malformed one.
long mq_deadline_to_ticks(const timespec* ts)
{
	if (!ts)
		return MAX_SCHEDULE_TIMEOUT;
	if (ts->tv_sec < 0 || ts->tv_nsec < 0 || ts->tv_nsec >= 1000000000)
		return -EINVAL;
	timespec now = current_kernel_time();
	// At 10.9 s, a deadline of 12.2 s gives 2 s and -700000000 ns, which the borrow below turns
	// into 1 s and 300000000 ns.
	timespec d = { ts->tv_sec - now.tv_sec, ts->tv_nsec - now.tv_nsec };
	if (d.tv_nsec < 0) {
		d.tv_sec--;
		d.tv_nsec += 1000000000;
	}
	// A past deadline gives 0 rather than an error, so a call that need not wait still succeeds.
	if (d.tv_sec < 0)
		return 0;
	// One tick more, because the current tick has already partly elapsed and the wait must not end
	// early.
	return static_cast<long>(timespec_to_jiffies(&d)) + 1;
}

// Entered with the queue locked through the caller's guard, which holds
// it or not on return.  The best static priority is served first, among
// equals the longest waiting.
int mq_wait_sleep(mq_queue_info* info, spin_guard& queue, int which, long ticks, mq_waiter* w)
	__must_hold(&info->lock) __no_lock_analysis
{
	w->task = current;
	list_head* pos = &info->waiters[which];
	// The list runs from the highest priority number to the lowest, and the newcomer goes before
	// the first entry that is equal or better (a lower number). 120 joining 130, 120, 110 gives
	// 130, new 120, 120, 110; mq_first_waiter serves from the tail.
	for (mq_waiter* o : list_items(&info->waiters[which], &mq_waiter::link))
		if (o->task->static_priority <= current->static_priority) {
			pos = &o->link;
			break;
		}
	list_add_tail(&w->link, pos);
	int r;
	for (;;) {
		// Set before the lock is let go: a waker that comes in between makes the task runnable
		// again, so schedule_timeout does not sleep through the wake-up.
		set_current_state(TASK_INTERRUPTIBLE);
		queue.unlock();
		ticks = schedule_timeout(ticks);
		// The waker is between its two stores and still uses the record, which lives on this
		// stack, so returning has to wait for the second one.
		while (ipc_word_load(&w->state) == MQ_STATE_PENDING)
			barrier();
		if (ipc_word_load(&w->state) == MQ_STATE_READY)
			return 0;
		queue.lock();
		// Wakers hold the queue lock for the whole hand-over, so under it the state is either NONE
		// or READY; READY means the hand-over beat the signal or the timeout.
		if (ipc_word_load(&w->state) == MQ_STATE_READY)
			return 0;
		if (signal_pending(current)) {
			r = -ERESTARTSYS;
			break;
		}
		if (!ticks) {
			r = -ETIMEDOUT;
			break;
		}
	}
	list_del(&w->link);
	return r;
}

mq_waiter* mq_first_waiter(mq_queue_info* info, int which) __must_hold(info->lock)
{
	list_head* h = &info->waiters[which];
	return list_empty(h) ? nullptr : list_entry(h->prev, &mq_waiter::link);
}

// Needs a free slot. Equal priorities shift up too, so the newcomer lands below them and is taken
// after them: 3 put into 1, 3, 3 gives 1, new 3, 3, 3.
void mq_insert(mq_queue_info* info, ipc_message* m)
{
	int k = info->attr.mq_curmsgs - 1;
	while (k >= 0 && info->messages[k]->type >= m->type) {
		info->messages[k + 1] = info->messages[k];
		k--;
	}
	info->messages[k + 1] = m;
	info->attr.mq_curmsgs++;
	info->qsize += m->size;
}

ipc_message* mq_take_top(mq_queue_info* info)
{
	ipc_message* m = info->messages[--info->attr.mq_curmsgs];
	info->qsize -= m->size;
	return m;
}

void mq_wake_handoff(mq_waiter* w)
{
	list_del(&w->link);
	task_struct* t = w->task;
	// PENDING keeps a sleeper that wakes on its own from returning while this function still needs
	// the record and the task. READY must be the last access, because from then on the sleeper's
	// stack frame may be gone.
	ipc_word_store(&w->state, static_cast<int>(MQ_STATE_PENDING));
	wake_up_process(t);
	ipc_word_store(&w->state, static_cast<int>(MQ_STATE_READY));
}

// The registered notification after a message arrived in an empty queue.
void mq_notify_fire(mq_queue_info* info)
{
	// A count of 1 just after an insert means the queue was empty. A message handed straight to a
	// waiting receiver does not come through here and leaves the registration in place.
	if (!info->notify_owner || info->attr.mq_curmsgs != 1)
		return;
	if (info->notify.notify == SIGEV_SIGNAL) {
		siginfo si = {};
		si.si_signo = info->notify.signo;
		si.si_errno = 0;
		si.si_code = SI_MESGQ;
		si.fields.rt.value = info->notify.value;
		si.fields.rt.pid = ipc_tgid();
		si.fields.rt.uid = current_uid();
		(void)signal_send_to_pid(info->notify.signo, &si, info->notify_owner);
	} else if (info->notify.notify == SIGEV_THREAD) {
		mq_notify_deliver_cookie(info, NOTIFY_WOKENUP);
	}
	// A registration serves once. For a thread notification the cookie has gone already, so this
	// just drops the pid.
	mq_notify_remove(info);
}

// The queue of an open descriptor, or null for another kind of file.
mq_queue_info* mq_of(file* f)
{
	if (!f || f->f_op != &mqfs_file_ops)
		return nullptr;
	return MQ_I(f->f_path.dentry->d_inode);
}

// The top message, or the one a sender hands over to this sleeper, or an
// ERR_PTR; the queue lock is taken and let go here.
ipc_message* mq_take_or_wait(mq_queue_info* info, file* f, long ticks)
{
	spin_guard queue(&info->lock);
	if (!info->attr.mq_curmsgs) {
		// A malformed deadline is reported here, where the call would have to wait, and not when a
		// message is ready; O_NONBLOCK takes precedence over it.
		if ((f->f_flags & O_NONBLOCK) || ticks < 0)
			return ERR_PTR<ipc_message>((f->f_flags & O_NONBLOCK) ? -EAGAIN : ticks);
		mq_waiter w;
		w.msg = nullptr;
		w.state = MQ_STATE_NONE;
		int r = mq_wait_sleep(info, queue, MQ_RECV, ticks, &w);
		return r ? ERR_PTR<ipc_message>(r) : w.msg;
	}
	ipc_message* m = mq_take_top(info);
	mq_inode_times_now(&info->vfs_inode);
	// The freed slot goes straight to the best waiting sender, so the queue stays full and pollers
	// need no wake-up.
	if (mq_waiter* snd = mq_first_waiter(info, MQ_SEND)) {
		mq_insert(info, snd->msg);
		mq_wake_handoff(snd);
	} else {
		wake_up_interruptible(&info->poll_wait);
	}
	return m;
}

// --- opening ---------------------------------------------------------------------------

int mq_attr_valid(const mq_attr* a)
{
	if (a->mq_maxmsg <= 0 || a->mq_msgsize <= 0)
		return 0;
	if (capable(CAP_SYS_RESOURCE)) {
		if (a->mq_maxmsg > HARD_MSGMAX)
			return 0;
	} else if (a->mq_maxmsg > msg_max || a->mq_msgsize > msgsize_max) {
		return 0;
	}
	u32 maxmsg = static_cast<u32>(a->mq_maxmsg), msgsize = static_cast<u32>(a->mq_msgsize);
	// The product, and then its sum with the slot array, must fit in 32 bits. For 32768 messages
	// the size may not exceed 131071; at 131071 with 4-byte pointers the sum wraps to 98304, below
	// the product 4294934528, and is refused.
	if (msgsize > 0xffffffffu / maxmsg)
		return 0;
	u32 total = maxmsg * msgsize, slots = maxmsg * static_cast<u32>(sizeof(void*));
	return total + slots >= total;
}

// Both open the file with dentry_open, which takes over the dentry and
// mount references whatever it answers: *taken tells the caller so.
file* mq_open_existing(dentry* d, int oflag, bool* taken)
{
	// Permission bits by access mode: read is 4, write is 2, both are 6. O_ACCMODE itself (3) is
	// refused before it can index past the end.
	static const int access[] = { 4, 2, 6 };
	int acc = oflag & O_ACCMODE;
	if (acc == O_ACCMODE)
		return ERR_PTR<file>(-EINVAL);
	if (inode_permission(d->d_inode, access[acc]))
		return ERR_PTR<file>(-EACCES);
	*taken = true;
	return dentry_open(d, mqfs_mount, oflag);
}

file* mq_create(dentry* dir, dentry* d, int oflag, int mode, mq_attr* attr, bool* taken)
{
	if (attr && !mq_attr_valid(attr))
		return ERR_PTR<file>(-EINVAL);
	// Carries the attributes through vfs_create to mqfs_create. They live on the stack of
	// sys_mq_open, so the pointer is cleared on each way out.
	d->d_fsdata = attr;
	mode &= ~static_cast<int>(current->fs->umask);
	int err = mnt_want_write(mqfs_mount);
	if (err) {
		d->d_fsdata = nullptr;
		return ERR_PTR<file>(err);
	}
	err = vfs_create(dir->d_inode, d, mode);
	d->d_fsdata = nullptr;
	if (err) {
		mnt_drop_write(mqfs_mount);
		return ERR_PTR<file>(err);
	}
	*taken = true;
	file* f = dentry_open(d, mqfs_mount, oflag);
	mnt_drop_write(mqfs_mount);
	return f;
}

} // namespace

// --- the calls -------------------------------------------------------------------------

long sys_mq_open(user_ptr<const char> u_name, int oflag, int mode, user_ptr<mq_attr> u_attr)
{
	mq_attr attr;
	if (u_attr && copy_in(&attr, u_attr))
		return -EFAULT;
	char* name = getname(u_name);
	if (IS_ERR(name))
		return PTR_ERR(name);
	// Reserved first, so that running out of descriptors cannot undo an open or a creation that
	// has already happened.
	int fd = alloc_fd(0, O_CLOEXEC);
	if (fd < 0) {
		putname(name);
		return fd;
	}
	dentry* root = mqfs_mount->mnt_sb->s_root;
	long r;
	{
		// The mutex covers both lookup and creation, so two callers creating the same name cannot
		// both find it missing.
		mutex_guard g(&root->d_inode->i_mutex);
		dentry* d = lookup_one_len(name, root, static_cast<int>(strlen(name)));
		if (IS_ERR(d)) {
			r = PTR_ERR(d);
		} else {
			(void)mntget(mqfs_mount);
			file* f;
			// dentry_open consumes a dentry and a mount reference; while taken is false they are
			// still ours to put back.
			bool taken = false;
			if (oflag & O_CREAT) {
				if (d->d_inode)
					f = (oflag & O_EXCL) ? ERR_PTR<file>(-EEXIST) : mq_open_existing(d, oflag, &taken);
				else
					f = mq_create(root, d, oflag, mode, u_attr ? &attr : nullptr, &taken);
			} else {
				f = d->d_inode ? mq_open_existing(d, oflag, &taken) : ERR_PTR<file>(-ENOENT);
			}
			if (IS_ERR(f)) {
				if (!taken) {
					dput(d);
					mntput(mqfs_mount);
				}
				r = PTR_ERR(f);
			} else {
				fd_install(static_cast<unsigned>(fd), f);
				r = fd;
			}
		}
	}
	if (r < 0)
		put_unused_fd(static_cast<unsigned>(fd));
	putname(name);
	return r;
}

long sys_mq_unlink(user_ptr<const char> u_name)
{
	char* name = getname(u_name);
	if (IS_ERR(name))
		return PTR_ERR(name);
	dentry* root = mqfs_mount->mnt_sb->s_root;
	inode* ino = nullptr;
	long r;
	{
		mutex_guard g(&root->d_inode->i_mutex);
		dentry* d = lookup_one_len(name, root, static_cast<int>(strlen(name)));
		if (IS_ERR(d)) {
			r = PTR_ERR(d);
		} else {
			if (!d->d_inode) {
				r = -ENOENT;
			} else {
				// Holding the inode past the mutex lets the final iput, which may tear down the
				// queue, run outside it.
				ino = igrab(d->d_inode);
				r = mnt_want_write(mqfs_mount);
				if (!r) {
					r = vfs_unlink(root->d_inode, d);
					mnt_drop_write(mqfs_mount);
				}
			}
			dput(d);
		}
	}
	putname(name);
	if (ino)
		iput(ino);
	return r;
}

long sys_mq_timedsend(int mqd, user_ptr<const char> u_text, size_t len, unsigned prio,
	user_ptr<const timespec> u_timeout)
{
	timespec ts;
	if (u_timeout && copy_in(&ts, u_timeout))
		return -EFAULT;
	if (prio >= static_cast<unsigned>(MQ_PRIO_MAX))
		return -EINVAL;
	long ticks = mq_deadline_to_ticks(u_timeout ? &ts : nullptr);
	file_ref f = fget_ref(static_cast<unsigned>(mqd));
	mq_queue_info* info = mq_of(f.get());
	if (!info || !(f->f_mode & FMODE_WRITE))
		return -EBADF;
	if (len > static_cast<size_t>(info->attr.mq_msgsize))
		return -EMSGSIZE;
	ipc_message* m = ipc_message_load(u_text, len);
	if (IS_ERR(m))
		return PTR_ERR(m);
	m->size = len;
	m->type = prio;
	inode* ino = &info->vfs_inode;
	// Declared after f, so the lock is released before the file reference, which may be the last
	// thing keeping the queue alive.
	spin_guard queue(&info->lock);
	long r = 0;
	if (info->attr.mq_curmsgs == info->attr.mq_maxmsg) {
		if ((f->f_flags & O_NONBLOCK) || ticks < 0) {
			queue.unlock();
			ipc_message_free(m);
			return (f->f_flags & O_NONBLOCK) ? -EAGAIN : ticks;
		}
		mq_waiter w;
		w.msg = m;
		w.state = MQ_STATE_NONE;
		// On 0 a receiver has already moved the message into the queue, so it is no longer ours to
		// free. An error comes back with the lock held.
		r = mq_wait_sleep(info, queue, MQ_SEND, ticks, &w);
		if (r) {
			queue.unlock();
			ipc_message_free(m);
		}
		return r;
	}
	// While a receiver waits the queue is empty, so the message bypasses the array and concerns
	// neither the registered notification nor the pollers.
	if (mq_waiter* rcv = mq_first_waiter(info, MQ_RECV)) {
		rcv->msg = m;
		mq_wake_handoff(rcv);
	} else {
		mq_insert(info, m);
		mq_notify_fire(info);
		wake_up_interruptible(&info->poll_wait);
	}
	mq_inode_times_now(ino);
	return 0;
}

long sys_mq_timedreceive(int mqd, user_ptr<char> u_buf, size_t len, user_ptr<unsigned> u_prio,
	user_ptr<const timespec> u_timeout)
{
	timespec ts;
	if (u_timeout && copy_in(&ts, u_timeout))
		return -EFAULT;
	long ticks = mq_deadline_to_ticks(u_timeout ? &ts : nullptr);
	file_ref f = fget_ref(static_cast<unsigned>(mqd));
	mq_queue_info* info = mq_of(f.get());
	if (!info || !(f->f_mode & FMODE_READ))
		return -EBADF;
	if (len < static_cast<size_t>(info->attr.mq_msgsize))
		return -EMSGSIZE;
	ipc_message* m = mq_take_or_wait(info, f.get(), ticks);
	if (IS_ERR(m))
		return PTR_ERR(m);
	// The message has left the queue by now, so it is freed whether or not the copies to the user
	// succeed.
	long r = static_cast<long>(m->size);
	if ((u_prio && put_user(static_cast<unsigned>(m->type), u_prio)) ||
	    ipc_message_store(u_buf, m, m->size))
		r = -EFAULT;
	ipc_message_free(m);
	return r;
}

// Registers (n) or removes (no n) the caller's notification on a queue; a
// thread notification's sock and cookie pass to the queue when it takes them.
long mq_notify_register(int mqd, const sigevent_rec* n, sock** sk, skbuff** cookie)
{
	file_ref f = fget_ref(static_cast<unsigned>(mqd));
	mq_queue_info* info = mq_of(f.get());
	if (!info)
		return -EBADF;
	inode* ino = &info->vfs_inode;
	pid* me = task_pid(current->group_leader);
	spin_guard g(&info->lock);
	if (!n) {
		if (info->notify_owner == me) {
			mq_notify_remove(info);
			ino->i_atime = ino->i_ctime = current_fs_time(ino->i_sb);
		}
		return 0;
	}
	// A queue holds one registration; a process that is registered already gets -EBUSY too.
	if (info->notify_owner)
		return -EBUSY;
	// SIGEV_NONE matches neither branch below but still occupies the place until a message arrives
	// or it is removed.
	info->notify.notify = n->notify;
	if (n->notify == SIGEV_SIGNAL) {
		info->notify.signo = n->signo;
		info->notify.value = n->value;
	} else if (n->notify == SIGEV_THREAD) {
		info->notify_sock = *sk;
		info->notify_cookie = *cookie;
		*sk = nullptr;
		*cookie = nullptr;
	}
	info->notify_owner = get_pid(me);
	ino->i_atime = ino->i_ctime = current_fs_time(ino->i_sb);
	return 0;
}

// A thread notification's cookie, copied from the caller and charged to
// the netlink sock its descriptor names; both come back owned by the caller.
int mq_notify_thread_prepare(const sigevent_rec& n, sock** out_sk, skbuff** out_skb)
{
	skbuff* skb = alloc_skb(NOTIFY_COOKIE_LEN, GFP_KERNEL);
	if (!skb)
		return -ENOMEM;
	skb_ref held = skb_ref::adopt(skb);
	if (copy_from_user(skb_put(skb, NOTIFY_COOKIE_LEN),
		    user_ptr<const u8>::from_addr(reinterpret_cast<unsigned long>(n.value.sival_ptr)), NOTIFY_COOKIE_LEN)) {
		return -EFAULT;
	}
	long timeo = MAX_SCHEDULE_TIMEOUT;
	for (;;) {
		sock* sk;
		{
			// For a thread notification signo carries the descriptor of a netlink socket and
			// sival_ptr the cookie's address. A result of 1 from the attach below asks for another
			// try, which looks the descriptor up afresh.
			file_ref nf = fget_ref(static_cast<unsigned>(n.signo));
			if (!nf)
				return -EBADF;
			sk = netlink_sock_from_file(nf.get());
		}
		if (IS_ERR(sk))
			return static_cast<int>(PTR_ERR(sk));
		int r = netlink_attach_skb_wait(sk, skb, &timeo);
		if (r == 1)
			continue;
		if (r) {
			held.consumed(); // the buffer and the reference went with it
			return r;
		}
		*out_sk = sk;
		*out_skb = held.release();
		return 0;
	}
}

long sys_mq_notify(int mqd, user_ptr<const sigevent_rec> u_notification)
{
	sigevent_rec n;
	sock* sk = nullptr;
	skbuff* cookie = nullptr;
	if (u_notification) {
		if (copy_in(&n, u_notification))
			return -EFAULT;
		if (n.notify != SIGEV_SIGNAL && n.notify != SIGEV_NONE && n.notify != SIGEV_THREAD)
			return -EINVAL;
		if (n.notify == SIGEV_SIGNAL && (n.signo < 0 || n.signo > 64))
			return -EINVAL;
		if (n.notify == SIGEV_THREAD) {
			if (int err = mq_notify_thread_prepare(n, &sk, &cookie))
				return err;
		}
	}
	long ret = mq_notify_register(mqd, u_notification ? &n : nullptr, &sk, &cookie);
	// What the queue did not take.
	if (sk)
		netlink_release_attached_skb(sk, cookie);
	return ret;
}

long sys_mq_getsetattr(int mqd, user_ptr<const mq_attr> u_new, user_ptr<mq_attr> u_old)
{
	mq_attr n;
	if (u_new) {
		if (copy_in(&n, u_new))
			return -EFAULT;
		// O_NONBLOCK is the one thing that can be changed; sizes in the new attributes are
		// ignored.
		if (n.mq_flags & ~O_NONBLOCK)
			return -EINVAL;
	}
	file_ref f = fget_ref(static_cast<unsigned>(mqd));
	mq_queue_info* info = mq_of(f.get());
	if (!info)
		return -EBADF;
	mq_attr old;
	{
		spin_guard g(&info->lock);
		old = info->attr;
		// The flag belongs to the open file, not to the queue, so descriptors opened separately
		// keep their own.
		old.mq_flags = static_cast<s32>(f->f_flags & O_NONBLOCK);
		if (u_new) {
			if (n.mq_flags & O_NONBLOCK)
				f->f_flags |= O_NONBLOCK;
			else
				f->f_flags &= ~static_cast<unsigned>(O_NONBLOCK);
			inode* ino = &info->vfs_inode;
			ino->i_atime = ino->i_ctime = current_fs_time(ino->i_sb);
		}
	}
	if (u_old && copy_out(u_old, old))
		return -EFAULT;
	return 0;
}

// --- boot ------------------------------------------------------------------------------

namespace {

sysctl_table mq_sysctls[] = {
	{ 0, "queues_max", &queues_max, sizeof(int), 0644, nullptr, nullptr, proc_dointvec, nullptr, nullptr,
		nullptr },
	{ 0, "msg_max", &msg_max, sizeof(int), 0644, nullptr, nullptr, proc_dointvec_minmax, nullptr,
		&msg_max_limit_min, &msg_max_limit_max },
	{ 0, "msgsize_max", &msgsize_max, sizeof(int), 0644, nullptr, nullptr, proc_dointvec_minmax, nullptr,
		&msgsize_max_limit_min, &msgsize_max_limit_max },
	{},
};
const sysctl_path mq_sysctl_path[] = { { 5, "fs" }, { 0, "mqueue" }, {} };

void mq_inode_ctor(void* p) { inode_init_once(&static_cast<mq_queue_info*>(p)->vfs_inode); }

int __init mq_boot_init()
{
	// Must come before the mount below, which takes its root inode from this cache.
	mqueue_inode_cachep = kmem_cache_create("mqueue_inode_cache", sizeof(mq_queue_info), 0, SLAB_HW_ALIGN,
		mq_inode_ctor);
	if (!mqueue_inode_cachep)
		return -ENOMEM;
	// A table that fails to register does not stop the boot, hence the tests of h on the failure
	// paths.
	sysctl_table_header* h = register_sysctl_paths(mq_sysctl_path, mq_sysctls);
	int err = register_filesystem(&mqfs_type);
	if (err) {
		if (h)
			unregister_sysctl_table(h);
		kmem_cache_destroy(mqueue_inode_cachep);
		return err;
	}
	vfsmount* m = kern_mount_data(&mqfs_type, nullptr);
	if (IS_ERR(m)) {
		(void)unregister_filesystem(&mqfs_type);
		if (h)
			unregister_sysctl_table(h);
		kmem_cache_destroy(mqueue_inode_cachep);
		return PTR_ERR(m);
	}
	mqfs_mount = m;
	spin_guard g(&mq_lock);
	mq_queues_count = 0;
	return 0;
}
device_initcall(mq_boot_init);

} // namespace
