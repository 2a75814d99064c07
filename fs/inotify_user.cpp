// Inotify descriptors: an inotify handle per open file whose events are
// queued as records for read(), with coalescing of a repeated event, a
// bounded queue ending in an overflow record, poll, FIONREAD and SIGIO,
// and per-user limits on instances and watches.
#include <zuvex/cred.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/fcntl.h>
#include <zuvex/init.h>
#include <zuvex/inotify.h>
#include <zuvex/kernel.h>
#include <zuvex/poll.h>
#include <zuvex/signal.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/syscalls.h>
#include <zuvex/uaccess.h>
#include <zuvex/tty.h>
#include <zuvex/user_account.h>

// Connects the inotify core to file descriptors: sys_inotify_init1 ties a file to an instance and
// a core handle, and the add and remove calls reach the core through that file. The core calls
// back through inotify_user_ops, once to queue an event and once to free a watch whose last
// reference is gone. Queued records wait on the instance until read copies them out or release
// discards them. Mutexes nest as up_mutex, the inode's inotify mutex, the handle's, then ev_mutex.
// The instance is freed when the open file and its watches have dropped their references.
int inotify_max_user_instances = 128, inotify_max_user_watches = 8192, inotify_max_queued_events = 16384;

namespace {

constexpr unsigned long INOTIFYFS_MAGIC = 0x2BAD1DEA;

// The record read from the descriptor; a name area of len bytes follows.
struct inotify_event_header {
	// -1 in the overflow record, which belongs to no watch.
	s32 wd;
	u32 mask;
	u32 cookie;
	// The padded size of the name area, not the string's length: 0 without a name, otherwise a
	// multiple of 16.
	u32 len;
};
// read() copies this struct out as it stands, so its size and layout are what user space parses.
static_assert(sizeof(inotify_event_header) == 16);

struct inotify_queued_event {
	inotify_event_header ev;
	list_head link;
	char* name;
};

struct inotify_instance {
	waitqueue_head wq;
	mutex ev_mutex;             // the queue, its counts and size
	mutex up_mutex;             // find-or-create of a watch
	list_head events __guarded_by(ev_mutex);           // oldest first
	// A counted reference, dropped with the instance; the per-user limits are counted on it.
	user_account* user;
	inotify_handle* ih;
	fasync_struct* fa;
	atomic_t count;             // the open file's, and one per watch
	unsigned queue_size;        // bytes: 16 + len of each queued event
	// Can reach max_events + 1, the extra one being the overflow record.
	unsigned event_count __guarded_by(ev_mutex);
	unsigned max_events;
};

struct inotify_instance_watch {
	// Counted in dev->count, so the instance outlives a watch that is still referenced after the
	// file is closed.
	inotify_instance* dev;
	// The core sees only this member; container_of leads back to the record.
	inotify_watch wdata;
};

kmem_cache* watch_cachep;
kmem_cache* event_cachep;
vfsmount* inotify_mnt;

void put_inotify_instance(inotify_instance* dev)
{
	if (atomic_dec_and_test(&dev->count)) {
		// The account is still needed for its count, so its reference goes second.
		atomic_dec(&dev->user->inotify_instance_count);
		user_account_put(dev->user);
		kfree(dev);
	}
}

void free_event(inotify_queued_event* kev)
{
	kfree(kev->name);
	kmem_cache_free(event_cachep, kev);
}

// No filesystem recursion here: the core holds inode mutexes.
inotify_queued_event* inotify_event_build(s32 wd, u32 mask, u32 cookie, const char* name)
{
	auto* kev = kmem_cache_alloc_obj<inotify_queued_event>(event_cachep, GFP_STD_NOFS);
	if (!kev)
		return nullptr;
	kev->ev = { wd, mask, cookie, 0 };
	kev->name = nullptr;
	INIT_LIST_HEAD(&kev->link);
	if (name) {
		size_t n = strlen(name);
		// Rounds the name and its terminator up to 16: "foo" gives (3 + 16) & ~15 = 16, 15
		// characters still give 16, and 16 characters give 32. At least one zero byte therefore
		// follows the name.
		size_t len = (n + 1 + 15) & ~size_t(15);
		kev->name = static_cast<char*>(kmalloc(len, GFP_STD_NOFS));
		if (!kev->name) {
			kmem_cache_free(event_cachep, kev);
			return nullptr;
		}
		memcpy(kev->name, name, n);
		// Clears the whole tail, as read() copies all len bytes to user space and stale heap
		// contents would go with them.
		memset(kev->name + n, 0, len - n);
		kev->ev.len = static_cast<u32>(len);
	}
	return kev;
}

// Compares with the newest record only, so an equal event further back does not suppress a new one
// and the order of events is kept.
bool same_as_last(inotify_instance* dev, s32 wd, u32 mask, u32 cookie, const char* name) __must_hold(&dev->ev_mutex)
{
	if (list_empty(&dev->events))
		return false;
	auto* last = list_entry(dev->events.prev, &inotify_queued_event::link);
	if (last->ev.mask != mask || last->ev.wd != wd || last->ev.cookie != cookie)
		return false;
	// A missing name matches only another missing name; strcmp needs both.
	if (!name || !last->name)
		return !name && !last->name;
	return !strcmp(last->name, name);
}

void inotify_instance_queue_event(inotify_watch* w, u32 wd, u32 mask, u32 cookie, const char* name, inode*)
{
	auto* watch = container_of(w, &inotify_instance_watch::wdata);
	// Fetched before the reference below is dropped, since that can free the watch.
	inotify_instance* dev = watch->dev;
	mutex_guard g(&dev->ev_mutex);
	// The watch is already off the lists: their reference goes.
	if ((mask & IN_IGNORED) || (w->mask & IN_ONESHOT))
		put_inotify_watch(w);
	s32 swd = static_cast<s32>(wd);
	// No wakeup is needed for a repeat: the equal record is still queued and woke the readers when
	// it was added.
	if (same_as_last(dev, swd, mask, cookie, name))
		return;
	inotify_queued_event* kev;
	// With max_events at 4, four events are queued normally, the fifth becomes the overflow record
	// and makes the count 5, and later ones are dropped until a read lowers the count.
	if (dev->event_count > dev->max_events)
		return;
	if (dev->event_count == dev->max_events)
		kev = inotify_event_build(-1, IN_Q_OVERFLOW, cookie, nullptr);
	else
		kev = inotify_event_build(swd, mask, cookie, name);
	if (!kev)
		return;
	dev->event_count++;
	dev->queue_size += sizeof(kev->ev) + kev->ev.len;
	list_add_tail(&kev->link, &dev->events);
	wake_up_interruptible(&dev->wq);
	kill_fasync(&dev->fa, SIGIO, POLL_IN);
}

void inotify_instance_watch_free(inotify_watch* w)
{
	auto* watch = container_of(w, &inotify_instance_watch::wdata);
	inotify_instance* dev = watch->dev;
	// The account is reached through dev, so its count falls before the put, which may free dev.
	atomic_dec(&dev->user->inotify_watch_count);
	put_inotify_instance(dev);
	kmem_cache_free(watch_cachep, watch);
}

const inotify_ops inotify_user_ops = {
	.handle_event = inotify_instance_queue_event,
	.destroy_watch = inotify_instance_watch_free,
};

ssize_t inotify_instance_read(file* f, user_ptr<char> buf, size_t count, loff_t*)
{
	auto* dev = static_cast<inotify_instance*>(f->private_data);
	user_ptr<char> start = buf;
	ssize_t ret = 0;
	wait_queue w;
	init_waitqueue_entry(&w, current);
	for (;;) {
		// On the wait queue before the test for events: one queued between the test and schedule()
		// still wakes this task.
		prepare_to_wait(&dev->wq, &w, TASK_INTERRUPTIBLE);
		bool empty;
		{
			mutex_guard g(&dev->ev_mutex);
			empty = list_empty(&dev->events);
		}
		if (!empty) {
			ret = 0;
			break;
		}
		if (buf != start)
			break;
		if (f->f_flags & O_NONBLOCK) {
			ret = -EAGAIN;
			break;
		}
		if (signal_pending(current)) {
			ret = -EINTR;
			break;
		}
		schedule();
	}
	finish_wait(&dev->wq, &w);
	if (ret)
		return ret;
	mutex_guard g(&dev->ev_mutex);
	while (!list_empty(&dev->events)) {
		auto* kev = list_entry(dev->events.next, &inotify_queued_event::link);
		// With two records of 32 bytes and a 40-byte buffer, the first is copied, 8 bytes remain,
		// the second stays queued and read returns 32. A 20-byte buffer fits neither and gives
		// -EINVAL.
		size_t size = sizeof(kev->ev) + kev->ev.len;
		if (size > count) {
			// An event that does not fit stays queued.
			if (buf == start)
				ret = -EINVAL;
			break;
		}
		list_del(&kev->link);
		dev->event_count--;
		dev->queue_size -= static_cast<unsigned>(size);
		bool fault = copy_to_user(buf, &kev->ev, sizeof(kev->ev)) ||
			(kev->ev.len && copy_to_user(buf + sizeof(kev->ev), kev->name, kev->ev.len));
		// Already off the queue, so it is freed whether or not the copy succeeded.
		free_event(kev);
		if (fault)
			return -EFAULT;
		buf += size;
		count -= size;
	}
	return buf != start ? buf - start : ret;
}

[[gnu::regparm(2)]] unsigned inotify_instance_poll(file* f, poll_hook* hook)
{
	auto* dev = static_cast<inotify_instance*>(f->private_data);
	// Registered before the queue is examined, so that an event arriving in between is not missed.
	poll_wait(f, &dev->wq, hook);
	mutex_guard g(&dev->ev_mutex);
	return list_empty(&dev->events) ? 0 : POLLIN | POLLRDNORM;
}

long inotify_instance_ioctl(file* f, unsigned cmd, unsigned long arg)
{
	auto* dev = static_cast<inotify_instance*>(f->private_data);
	if (cmd != FIONREAD)
		return -ENOTTY;
	int size;
	{
		mutex_guard g(&dev->ev_mutex);
		// One nameless event and one named "foo" give 16 + 32 = 48. The mutex is released before
		// the copy to user space.
		size = static_cast<int>(dev->queue_size);
	}
	return copy_to_user(user_ptr<void>::from_addr(arg), &size, sizeof(size)) ? -EFAULT : 0;
}

int inotify_instance_fasync(int fd, file* f, int on)
{
	auto* dev = static_cast<inotify_instance*>(f->private_data);
	return fasync_helper(fd, f, on, &dev->fa) >= 0 ? 0 : -EIO;
}

int inotify_instance_release(inode*, file* f)
{
	auto* dev = static_cast<inotify_instance*>(f->private_data);
	// Called without ev_mutex, because it takes inode and handle mutexes that come before it in
	// the order. Watches are detached before the drain, so the records they queued until then are
	// freed below.
	inotify_destroy(dev->ih);
	{
		mutex_guard g(&dev->ev_mutex);
		while (!list_empty(&dev->events)) {
			auto* kev = list_entry(dev->events.next, &inotify_queued_event::link);
			list_del(&kev->link);
			free_event(kev);
		}
		dev->event_count = dev->queue_size = 0;
	}
	// The open file's reference; a watch someone still holds keeps the instance allocated a little
	// longer.
	put_inotify_instance(dev);
	return 0;
}

const file_ops inotify_instance_fops = {
	.read = inotify_instance_read,
	.poll = inotify_instance_poll,
	.ioctl_nolock = inotify_instance_ioctl,
	.release = inotify_instance_release,
	.fasync = inotify_instance_fasync,
};

// The instance behind an inotify descriptor, with the file referenced.
file* inotify_file_get(int fd)
{
	file_ref f = fget_ref(static_cast<unsigned>(fd));
	if (!f)
		return ERR_PTR<file>(-EBADF);
	// The operations table identifies the file as an inotify one; only then may callers cast
	// private_data to an instance. On success the caller owes an fput.
	if (f->f_op != &inotify_instance_fops)
		return ERR_PTR<file>(-EINVAL);
	return f.release();
}

s32 create_watch(inotify_instance* dev, inode* ino, u32 mask) __must_hold(&dev->up_mutex)
{
	if (atomic_read(&dev->user->inotify_watch_count) >= inotify_max_user_watches)
		return -ENOSPC;
	auto* watch = kmem_cache_alloc_obj<inotify_instance_watch>(watch_cachep, GFP_KERNEL);
	if (!watch)
		return -ENOMEM;
	watch->dev = dev;
	// Both counts are taken before the watch is linked, since from then on an event or a removal
	// may free it and undo them.
	atomic_inc(&dev->count);
	atomic_inc(&dev->user->inotify_watch_count);
	inotify_init_watch(&watch->wdata);
	// Once this succeeds the watch may already be gone, so only the returned descriptor is used,
	// not the record.
	s32 wd = inotify_add_watch(dev->ih, &watch->wdata, ino, mask);
	if (wd < 0) {
		// Never linked: the record goes the way of a dropped watch, with
		// nothing of the core's to release.
		atomic_dec(&dev->user->inotify_watch_count);
		put_inotify_instance(dev);
		kmem_cache_free(watch_cachep, watch);
	}
	return wd;
}

int inotifyfs_get_sb(fs_type* type, unsigned, const char*, void*, vfsmount* mnt)
{
	return get_sb_pseudo(type, "inotify", nullptr, INOTIFYFS_MAGIC, mnt);
}

fs_type inotify_fs_type = {
	.fs_name = "inotifyfs",
	.get_sb = inotifyfs_get_sb,
	.kill_super = kill_anon_super,
};

// Any failure panics, so the system calls use the mount and the two caches without checking that
// they exist.
int __init inotify_user_init()
{
	int err = register_filesystem(&inotify_fs_type);
	if (err)
		panic("inotify: register_filesystem returned %d!\n", err);
	vfsmount* m = kern_mount_data(&inotify_fs_type, nullptr);
	if (IS_ERR(m))
		panic("inotify: kern_mount ret %ld!\n", PTR_ERR(m));
	inotify_mnt = m;
	inotify_max_queued_events = 16384;
	inotify_max_user_instances = 128;
	inotify_max_user_watches = 8192;
	watch_cachep = kmem_cache_create("inotify_watch_cache", sizeof(inotify_instance_watch), 0,
		SLAB_PANIC_IF_FAILED, nullptr);
	event_cachep = kmem_cache_create("inotify_event_cache", sizeof(inotify_queued_event), 0,
		SLAB_PANIC_IF_FAILED, nullptr);
	return 0;
}

} // namespace

extern "C" long sys_inotify_init1(int flags)
{
	if (flags & ~(O_CLOEXEC | O_NONBLOCK))
		return -EINVAL;
	int fd = alloc_fd(0, flags & O_CLOEXEC);
	if (fd < 0)
		return fd;
	file* f = get_empty_filp();
	if (!f) {
		put_unused_fd(fd);
		return -ENFILE;
	}
	// This reference passes to dev->user on success and is dropped below on failure.
	user_account* user = user_account_ref(current_cred()->account);
	long err = -EMFILE;
	inotify_instance* dev = nullptr;
	if (atomic_read(&user->inotify_instance_count) < inotify_max_user_instances) {
		err = -ENOMEM;
		// Zeroed memory gives an empty fasync list and zero queue counts, which are not set again
		// below.
		dev = kzalloc_obj<inotify_instance>(GFP_KERNEL);
	}
	if (dev) {
		inotify_handle* ih = inotify_init(&inotify_user_ops);
		if (!IS_ERR(ih)) {
			dev->ih = ih;
			init_waitqueue_head(&dev->wq);
			mutex_init(&dev->ev_mutex);
			mutex_init(&dev->up_mutex);
			INIT_LIST_HEAD(unshared_addr(dev->events));
			dev->user = user;
			atomic_set(&dev->count, 1);
			// Copied at creation: a later change of the global limit affects new instances only.
			dev->max_events = static_cast<unsigned>(inotify_max_queued_events);
			dentry* root = dget(inotify_mnt->mnt_root);
			f->f_path = { mntget(inotify_mnt), root };
			f->f_mapping = root->d_inode->i_mapping;
			f->f_op = &inotify_instance_fops;
			f->f_mode = FMODE_READ;
			f->f_flags = O_RDONLY | (flags & O_NONBLOCK);
			f->private_data = dev;
			atomic_inc(&user->inotify_instance_count);
			file_list_add(f, inotify_mnt->mnt_sb);
			// Comes last, since other threads can use the descriptor from here on and must find
			// the file and instance complete.
			fd_install(fd, f);
			return fd;
		}
		err = PTR_ERR(ih);
		// Freed directly rather than through put_inotify_instance: its count is not set and the
		// user's instance count was not raised.
		kfree(dev);
	}
	user_account_put(user);
	file_put_unopened(f);
	put_unused_fd(fd);
	return err;
}

extern "C" long sys_inotify_init() { return sys_inotify_init1(0); }

extern "C" long sys_inotify_add_watch(int fd, user_ptr<const char> pathname, u32 mask)
{
	file* f = inotify_file_get(fd);
	if (IS_ERR(f))
		return PTR_ERR(f);
	unsigned flags = 0;
	if (!(mask & IN_DONT_FOLLOW))
		flags |= LOOKUP_FOLLOW;
	if (mask & IN_ONLYDIR)
		flags |= LOOKUP_DIRECTORY;
	path p;
	long ret = user_path_at(AT_FDCWD, pathname, flags, &p);
	if (!ret) {
		inode* ino = p.dentry->d_inode;
		ret = inode_permission(ino, 4);
		if (!ret) {
			auto* dev = static_cast<inotify_instance*>(f->private_data);
			// Held over both the lookup and the creation; otherwise two threads adding the same
			// inode could both get -ENOENT and make two watches for it in one instance.
			mutex_guard g(&dev->up_mutex);
			ret = inotify_find_update_watch(dev->ih, ino, mask);
			if (ret == -ENOENT)
				ret = create_watch(dev, ino, mask);
		}
		// The path can go now, because a linked watch holds its own reference on the inode.
		path_put(&p);
	}
	fput(f);
	return ret;
}

extern "C" long sys_inotify_rm_watch(int fd, u32 wd)
{
	file* f = inotify_file_get(fd);
	if (IS_ERR(f))
		return PTR_ERR(f);
	auto* dev = static_cast<inotify_instance*>(f->private_data);
	// The file reference keeps the instance and its handle alive during the removal, which queues
	// an IN_IGNORED record for the reader.
	long ret = inotify_rm_wd(dev->ih, wd);
	fput(f);
	return ret;
}

fs_initcall(inotify_user_init);
