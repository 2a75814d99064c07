// epoll instances.  Every watched file is hooked once through its poll
// method: the wait entries added there put the item on the instance's
// ready list when the file wakes them, and epoll_wait only asks the ready
// items for their events.  A transfer to user space runs with the ready
// list taken private; wake-ups meanwhile collect on the overflow chain.
#include "internal.h"
#include <zuvex/anon_inodes.h>
#include <zuvex/atomic.h>
#include <zuvex/cred.h>
#include <zuvex/eventpoll.h>
#include <zuvex/init.h>
#include <zuvex/jiffies.h>
#include <zuvex/time.h>
#include <zuvex/mmzone.h>
#include <zuvex/poll.h>
#include <zuvex/rbtree.h>
#include <zuvex/signal.h>
#include <zuvex/slab.h>
#include <zuvex/syscalls.h>
#include <zuvex/sysctl.h>
#include <zuvex/uaccess.h>
#include <zuvex/user_account.h>

int epoll_max_user_watches;

namespace {

struct epoll_item;

mutex epoll_global_mutex;

// Lock order: epoll_global_mutex, an instance's mutex, then a file's
// f_ep_lock or an instance's lock.  The instance lock is taken from wake
// callbacks (interrupts off) and never held across a poll method or a user
// copy.
struct epoll_instance {
	spinlock_t lock;            // the ready list and the overflow chain
	mutex mtx;                  // control operations and transfers
	waitqueue_head waiters;     // tasks in epoll_wait (exclusive)
	waitqueue_head pollers;     // pollers of the epoll descriptor itself
	list_head ready __guarded_by(lock);
	rb_root tree;               // items by (file, descriptor)
	epoll_item* overflow;       // epoll_inactive when no transfer runs
	user_account* user;
	// The cycle check's walk (under epoll_global_mutex): the instance's
	// own file, recorded when it first watches an epoll file (the walk
	// reaches only such instances), its queue link and visit stamp.
	file* self;
	list_head walk_link __guarded_by(epoll_global_mutex);
	unsigned walk_stamp;
};

struct epoll_item {
	rbtree_node node;
	list_head ready_link;
	epoll_item* next;           // on the overflow chain; epoll_inactive when not
	file* target;               // no reference held: the file's release removes the item
	int fd;
	int nwait;                  // wait hooks; -1 once an allocation failed
	list_head hooks;
	epoll_instance* ep;
	list_head file_link;        // on target->epoll_links
	epoll_event event;
};

struct epoll_wait_link {
	list_head link;             // on the item's hooks
	epoll_item* item;
	wait_queue wait;
	waitqueue_head* head;
};

epoll_item* const epoll_inactive = reinterpret_cast<epoll_item*>(~0ul);
// Watches cost one item and one wait link: 104 bytes charged per watch.
constexpr unsigned long EPOLL_WATCH_COST = 104;
constexpr int EPOLL_MAX_EVENTS = 0x7fffffff / static_cast<int>(sizeof(epoll_event));
constexpr long EPOLL_MAX_TIMEOUT_MS = 2147481;   // longer waits are forever
constexpr int EPOLL_MAX_WAKE_NESTS = 4;

unsigned epoll_walk_stamp;   // under epoll_global_mutex
kmem_cache* epi_cache;
kmem_cache* pwq_cache;

bool ep_linked(const list_head* l) { return !list_empty(l); }

// ------------------------------------------------------------ nested wakes

// Wakes of epoll descriptors watching each other: one wake-up goes up at
// most five levels, and a queue already being woken further down the chain
// (a cycle) is not woken again.
struct wake_nest {
	list_head link;
	task_struct* task;
	waitqueue_head* queue;
};
spinlock_t wake_nest_lock;
list_head wake_nest_list = { &wake_nest_list, &wake_nest_list };

} // namespace

void epoll_safe_wake(waitqueue_head* q)
{
	wake_nest me;
	{
		spin_irqsave_guard g(&wake_nest_lock);
		int nests = 0;
		list_for_each(p, &wake_nest_list) {
			wake_nest* n = list_entry(p, &wake_nest::link);
			if (n->queue == q || (n->task == current && ++nests > EPOLL_MAX_WAKE_NESTS))
				return;
		}
		me.task = current;
		me.queue = q;
		list_add_tail(&me.link, &wake_nest_list);
	}
	wake_up(q);
	spin_irqsave_guard g(&wake_nest_lock);
	list_del(&me.link);
}

namespace {

// ------------------------------------------------------------------- tree

bool item_before(const file* f1, int fd1, const file* f2, int fd2)
{
	return f1 < f2 || (f1 == f2 && fd1 < fd2);
}

epoll_item* ep_find(epoll_instance* ep, file* f, int fd) __must_hold(&ep->mtx)
{
	rbtree_node* n = ep->tree.rb_node;
	while (n) {
		epoll_item* epi = container_of(n, &epoll_item::node);
		if (item_before(f, fd, epi->target, epi->fd))
			n = n->rb_left;
		else if (item_before(epi->target, epi->fd, f, fd))
			n = n->rb_right;
		else
			return epi;
	}
	return nullptr;
}

void ep_tree_insert(epoll_instance* ep, epoll_item* epi) __must_hold(&ep->mtx)
{
	rbtree_node** link = &ep->tree.rb_node;
	rbtree_node* parent = nullptr;
	while (*link) {
		parent = *link;
		epoll_item* e = container_of(parent, &epoll_item::node);
		link = item_before(epi->target, epi->fd, e->target, e->fd) ? &parent->rb_left : &parent->rb_right;
	}
	rb_link_node(&epi->node, parent, link);
	rb_insert_color(&epi->node, &ep->tree);
}

// ------------------------------------------------------------ wake hooks

// Queues a woken item (any wake key is ignored).  Runs under the watched
// queue's lock, possibly in interrupt context.
int epoll_wake_callback(wait_queue* w, unsigned, int, void*)
{
	epoll_wait_link* pwq = container_of(w, &epoll_wait_link::wait);
	epoll_item* epi = pwq->item;
	epoll_instance* ep = epi->ep;
	bool pwake = false;
	{
		spin_irqsave_guard g(&ep->lock);
		// A one-shot item that fired waits for its re-arming.
		if (!(epi->event.events & ~EP_PRIVATE_BITS))
			return 1;
		if (ep->overflow != epoll_inactive) {
			if (epi->next == epoll_inactive) {
				epi->next = ep->overflow;
				ep->overflow = epi;
			}
			return 1;
		}
		if (!ep_linked(&epi->ready_link))
			list_add_tail(&epi->ready_link, &ep->ready);
		if (waitqueue_active(&ep->waiters))
			waitqueue_wake_one_locked(&ep->waiters, TASK_NORMAL);
		pwake = waitqueue_active(&ep->pollers);
	}
	if (pwake)
		epoll_safe_wake(&ep->pollers);
	return 1;
}

struct epoll_queue_hook {
	poll_hook hook;
	epoll_item* epi;
};

void epoll_queue_hook_add(file*, waitqueue_head* q, poll_hook* hook)
{
	epoll_item* epi = container_of(hook, &epoll_queue_hook::hook)->epi;
	if (epi->nwait < 0)
		return;
	auto* pwq = kmem_cache_alloc_obj<epoll_wait_link>(pwq_cache, GFP_KERNEL);
	if (!pwq) {
		epi->nwait = -1;
		return;
	}
	init_wait(&pwq->wait);
	pwq->wait.private_data = nullptr;
	pwq->wait.func = epoll_wake_callback;
	pwq->head = q;
	pwq->item = epi;
	add_wait_queue(q, &pwq->wait);
	list_add_tail(&pwq->link, &epi->hooks);
	epi->nwait++;
}

// Removal runs without the instance lock: the count is cleared in one
// exchange, so the hooks go once.
void ep_unhook(epoll_item* epi)
{
	int nwait = __atomic_exchange_n(&epi->nwait, 0, __ATOMIC_SEQ_CST);
	if (!nwait)
		return;
	while (!list_empty(&epi->hooks)) {
		epoll_wait_link* pwq = list_entry(epi->hooks.next, &epoll_wait_link::link);
		list_del(&pwq->link);
		remove_wait_queue(pwq->head, &pwq->wait);
		kmem_cache_free(pwq_cache, pwq);
	}
}

// Wakes one waiter of an instance that has ready items; whether pollers
// wait too.  Under the instance lock.
bool ep_wake_locked(epoll_instance* ep) __must_hold(&ep->lock)
{
	if (waitqueue_active(&ep->waiters))
		waitqueue_wake_one_locked(&ep->waiters, TASK_NORMAL);
	return waitqueue_active(&ep->pollers);
}

// ------------------------------------------------------- control operations

void epoll_item_remove(epoll_instance* ep, epoll_item* epi)
{
	file* f = epi->target;
	ep_unhook(epi);
	{
		spin_guard g(&f->f_ep_lock);
		if (ep_linked(&epi->file_link))
			list_del_init(&epi->file_link);
	}
	rb_erase(&epi->node, &ep->tree);
	{
		spin_irqsave_guard g(&ep->lock);
		if (ep_linked(&epi->ready_link))
			list_del_init(&epi->ready_link);
	}
	kmem_cache_free(epi_cache, epi);
	atomic_dec(&ep->user->epoll_watch_count);
}

int ep_insert(epoll_instance* ep, const epoll_event* event, file* tf, int fd) __must_hold(&ep->mtx)
{
	if (atomic_read(&ep->user->epoll_watch_count) >= epoll_max_user_watches)
		return -ENOSPC;
	auto* epi = kmem_cache_zalloc_obj<epoll_item>(epi_cache, GFP_KERNEL);
	if (!epi)
		return -ENOMEM;
	INIT_LIST_HEAD(&epi->ready_link);
	INIT_LIST_HEAD(&epi->file_link);
	INIT_LIST_HEAD(&epi->hooks);
	epi->ep = ep;
	epi->target = tf;
	epi->fd = fd;
	epi->next = epoll_inactive;
	epi->event = *event;
	epoll_queue_hook q = { { epoll_queue_hook_add }, epi };
	unsigned revents = tf->f_op->poll(tf, &q.hook);
	if (epi->nwait < 0) {
		ep_unhook(epi);
		{
			spin_irqsave_guard g(&ep->lock);
			if (ep_linked(&epi->ready_link))
				list_del_init(&epi->ready_link);
		}
		kmem_cache_free(epi_cache, epi);
		return -ENOMEM;
	}
	{
		spin_guard g(&tf->f_ep_lock);
		list_add_tail(&epi->file_link, &tf->epoll_links);
	}
	ep_tree_insert(ep, epi);
	bool pwake = false;
	{
		spin_irqsave_guard g(&ep->lock);
		if ((revents & event->events) && !ep_linked(&epi->ready_link)) {
			list_add_tail(&epi->ready_link, &ep->ready);
			pwake = ep_wake_locked(ep);
		}
	}
	atomic_inc(&ep->user->epoll_watch_count);
	if (pwake)
		epoll_safe_wake(&ep->pollers);
	return 0;
}

int ep_modify(epoll_instance* ep, epoll_item* epi, const epoll_event* event) __must_hold(&ep->mtx)
{
	epi->event.events = event->events;
	unsigned revents = epi->target->f_op->poll(epi->target, nullptr);
	bool pwake = false;
	{
		spin_irqsave_guard g(&ep->lock);
		epi->event.data = event->data;
		if ((revents & event->events) && !ep_linked(&epi->ready_link)) {
			list_add_tail(&epi->ready_link, &ep->ready);
			pwake = ep_wake_locked(ep);
		}
	}
	if (pwake)
		epoll_safe_wake(&ep->pollers);
	return 0;
}

// ---------------------------------------------------------------- transfer

int ep_send_events(epoll_instance* ep, user_ptr<epoll_event> events, int maxevents)
{
	mutex_guard m(&ep->mtx);
	list_head txlist;
	INIT_LIST_HEAD(&txlist);
	{
		spin_irqsave_guard g(&ep->lock);
		list_splice_init(&ep->ready, &txlist);
		ep->overflow = nullptr;
	}
	int count = 0, err = 0;
	while (!list_empty(&txlist) && count < maxevents) {
		epoll_item* epi = list_entry(txlist.next, &epoll_item::ready_link);
		list_del_init(&epi->ready_link);
		unsigned revents = epi->target->f_op->poll(epi->target, nullptr) & epi->event.events;
		if (revents) {
			epoll_event out = { revents, epi->event.data };
			if (copy_to_user(events + count, &out, sizeof(out))) {
				list_add(&epi->ready_link, &txlist);
				err = -EFAULT;
				break;
			}
			if (epi->event.events & EPOLLONESHOT)
				epi->event.events &= EP_PRIVATE_BITS;
			count++;
		}
		// Level-triggered items stay ready for the next wait while they
		// have events; the next wait asks them again.
		if (!(epi->event.events & EPOLLET) && (revents & epi->event.events)) {
			spin_irqsave_guard g(&ep->lock);
			list_add_tail(&epi->ready_link, &ep->ready);
		}
	}
	bool pwake = false;
	{
		spin_irqsave_guard g(&ep->lock);
		for (epoll_item* epi = ep->overflow; epi;) {
			epoll_item* next = epi->next;
			epi->next = epoll_inactive;
			if (!ep_linked(&epi->ready_link))
				list_add_tail(&epi->ready_link, &ep->ready);
			epi = next;
		}
		ep->overflow = epoll_inactive;
		// What was not sent comes first next time.
		list_splice_init(&txlist, &ep->ready);
		if (!list_empty(&ep->ready))
			pwake = ep_wake_locked(ep);
	}
	m.unlock();
	if (pwake)
		epoll_safe_wake(&ep->pollers);
	return count ? count : err;
}

int ep_poll(epoll_instance* ep, user_ptr<epoll_event> events, int maxevents, long timeout)
{
	// Whole ticks from the current one ended a 200 ms wait at 199.8 ms:
	// the time-out is a lower bound.
	long left = (timeout < 0 || timeout > EPOLL_MAX_TIMEOUT_MS) ? MAX_SCHEDULE_TIMEOUT
		: static_cast<long>(msecs_to_timeout_jiffies(static_cast<unsigned>(timeout)));
	for (;;) {
		int res = 0;
		bool avail;
		{
			unsigned long flags = spin_lock_irqsave(&ep->lock);
			if (list_empty(&ep->ready)) {
				wait_queue w;
				init_waitqueue_entry(&w, current);
				w.flags |= WQ_FLAG_EXCLUSIVE;
				__add_wait_queue(&ep->waiters, &w);
				for (;;) {
					set_current_state(TASK_INTERRUPTIBLE);
					if (!list_empty(&ep->ready) || !left)
						break;
					if (signal_pending(current)) {
						res = -EINTR;
						break;
					}
					spin_unlock_irqrestore(&ep->lock, flags);
					left = schedule_timeout(left);
					flags = spin_lock_irqsave(&ep->lock);
				}
				__remove_wait_queue(&ep->waiters, &w);
				__set_current_state(TASK_RUNNING);
			}
			avail = !list_empty(&ep->ready);
			spin_unlock_irqrestore(&ep->lock, flags);
		}
		if (res || !avail)
			return res;
		res = ep_send_events(ep, events, maxevents);
		// Everything ready went quiet before it was asked: wait on.
		if (res || !left)
			return res;
	}
}

// ------------------------------------------------------------ cycle check

bool is_file_epoll(const file* f);

// Whether watching the epoll instance `target` from `ep` would close a
// cycle: `target` already watches ep, directly or through other
// instances, i.e. it is met walking up from ep through the instances that
// watch it.  The walk is breadth-first over a queue (no recursion, however
// long the chain) and visits each instance once.  Every edge between two
// epoll instances is added and removed under epoll_global_mutex, which
// the caller holds: the watcher lists of epoll files and the instances on
// them stay as they are meanwhile.
bool ep_would_loop(epoll_instance* ep, file* ep_file, epoll_instance* target) __must_hold(&epoll_global_mutex)
{
	if (ep == target)
		return true;
	const unsigned stamp = ++epoll_walk_stamp;
	list_head queue;
	INIT_LIST_HEAD(&queue);
	ep->self = ep_file;
	ep->walk_stamp = stamp;
	list_add_tail(&ep->walk_link, &queue);
	bool loop = false;
	while (!list_empty(&queue)) {
		epoll_instance* cur = list_entry(queue.next, &epoll_instance::walk_link);
		list_del(&cur->walk_link);
		if (loop)
			continue;
		// The items on an epoll file change only under the global mutex as
		// well as the file's lock: the mutex alone keeps them for this walk.
		list_head* links = unguarded_read(&cur->self->epoll_links);
		list_for_each(p, links) {
			epoll_instance* up = list_entry(p, &epoll_item::file_link)->ep;
			if (up == target) {
				loop = true;
				break;
			}
			if (up->walk_stamp != stamp) {
				up->walk_stamp = stamp;
				list_add_tail(&up->walk_link, &queue);
			}
		}
	}
	return loop;
}

// ---------------------------------------------------------- the descriptor

void epoll_instance_free(epoll_instance* ep)
{
	if (waitqueue_active(&ep->pollers))
		epoll_safe_wake(&ep->pollers);
	{
		mutex_guard g(&epoll_global_mutex);
		for (rbtree_node* n = rb_first(&ep->tree); n; n = rb_next(n))
			ep_unhook(container_of(n, &epoll_item::node));
		while (rbtree_node* n = rb_first(&ep->tree))
			epoll_item_remove(ep, container_of(n, &epoll_item::node));
	}
	user_account_put(ep->user);
	kfree(ep);
}

int epoll_file_close(inode*, file* f)
{
	if (auto* ep = static_cast<epoll_instance*>(f->private_data))
		epoll_instance_free(ep);
	return 0;
}

[[gnu::regparm(2)]] unsigned epoll_file_poll(file* f, poll_hook* hook)
{
	auto* ep = static_cast<epoll_instance*>(f->private_data);
	poll_wait(f, &ep->pollers, hook);
	spin_irqsave_guard g(&ep->lock);
	return list_empty(&ep->ready) ? 0 : POLLIN | POLLRDNORM;
}

const file_ops epoll_fops = {
	.poll = epoll_file_poll,
	.release = epoll_file_close,
};

bool is_file_epoll(const file* f) { return f->f_op == &epoll_fops; }

sysctl_table epoll_table[] = {
	{ 1, "max_user_watches", &epoll_max_user_watches, sizeof(int), 0644, nullptr, nullptr, proc_dointvec,
		nullptr, nullptr, nullptr },
	{},
};
const sysctl_path epoll_path[] = { { 5, "fs" }, { 0, "epoll" }, {} };

int __init epoll_init()
{
	mutex_init(&epoll_global_mutex);
	unsigned long low_pages = totalram_pages - totalhigh_pages;
	epoll_max_user_watches = static_cast<int>(low_pages / 25 * PAGE_SIZE / EPOLL_WATCH_COST);
	epi_cache = kmem_cache_create("eventpoll_epi", sizeof(epoll_item), 0, SLAB_HW_ALIGN | SLAB_PANIC_IF_FAILED,
		nullptr);
	pwq_cache = kmem_cache_create("eventpoll_pwq", sizeof(epoll_wait_link), 0, SLAB_PANIC_IF_FAILED, nullptr);
	return register_sysctl_paths(epoll_path, epoll_table) ? 0 : -ENOMEM;
}

} // namespace

void epoll_file_release(file* f)
{
	mutex_guard g(&epoll_global_mutex);
	for (;;) {
		epoll_item* epi;
		{
			spin_guard l(&f->f_ep_lock);
			if (list_empty(&f->epoll_links))
				break;
			epi = list_entry(f->epoll_links.next, &epoll_item::file_link);
			list_del_init(&epi->file_link);
		}
		epoll_instance* ep = epi->ep;
		mutex_guard m(&ep->mtx);
		epoll_item_remove(ep, epi);
	}
}

extern "C" long sys_epoll_create1(int flags)
{
	if (flags & ~O_CLOEXEC)
		return -EINVAL;
	auto* ep = kzalloc_obj<epoll_instance>(GFP_KERNEL);
	if (!ep)
		return -ENOMEM;
	ep->user = user_account_ref(current_cred()->account);
	mutex_init(&ep->mtx);
	init_waitqueue_head(&ep->waiters);
	init_waitqueue_head(&ep->pollers);
	INIT_LIST_HEAD(unshared_addr(ep->ready));
	ep->tree = {};
	ep->overflow = epoll_inactive;
	int fd = anon_inode_getfd("[eventpoll]", &epoll_fops, ep, flags & O_CLOEXEC);
	if (fd < 0)
		epoll_instance_free(ep);
	return fd;
}

extern "C" long sys_epoll_create(int size)
{
	if (size <= 0)
		return -EINVAL;
	return sys_epoll_create1(0);
}

namespace {

// The operation on ep's item (tf, fd), under the instance mutex.
long epoll_ctl_item(epoll_instance* ep, int op, int fd, file* tf, epoll_event* ev)
{
	mutex_guard m(&ep->mtx);
	epoll_item* epi = ep_find(ep, tf, fd);
	switch (op) {
	case EPOLL_CTL_ADD:
		if (epi)
			return -EEXIST;
		ev->events |= POLLERR | POLLHUP;
		return ep_insert(ep, ev, tf, fd);
	case EPOLL_CTL_DEL:
		if (!epi)
			return -ENOENT;
		epoll_item_remove(ep, epi);
		return 0;
	case EPOLL_CTL_MOD:
		if (!epi)
			return -ENOENT;
		ev->events |= POLLERR | POLLHUP;
		return ep_modify(ep, epi, ev);
	default:
		return -EINVAL;
	}
}

} // namespace

extern "C" long sys_epoll_ctl(int epfd, int op, int fd, user_ptr<epoll_event> uevent)
{
	epoll_event ev = {};
	if ((op == EPOLL_CTL_ADD || op == EPOLL_CTL_MOD) && copy_from_user(&ev, uevent, sizeof(ev)))
		return -EFAULT;
	file_ref f = fget_ref(static_cast<unsigned>(epfd));
	if (!f)
		return -EBADF;
	file_ref tf = fget_ref(static_cast<unsigned>(fd));
	if (!tf)
		return -EBADF;
	if (!tf->f_op || !tf->f_op->poll)
		return -EPERM;
	if (f.get() == tf.get() || !is_file_epoll(f.get()))
		return -EINVAL;
	auto* ep = static_cast<epoll_instance*>(f->private_data);
	if (!is_file_epoll(tf.get()))
		return epoll_ctl_item(ep, op, fd, tf.get(), &ev);
	// An epoll file watched by another instance: the edges between
	// instances change only under the global mutex (see ep_would_loop),
	// and none may close a cycle.
	mutex_guard g(&epoll_global_mutex);
	if (op == EPOLL_CTL_ADD && ep_would_loop(ep, f.get(), static_cast<epoll_instance*>(tf->private_data)))
		return -ELOOP;
	return epoll_ctl_item(ep, op, fd, tf.get(), &ev);
}


extern "C" long sys_epoll_wait(int epfd, user_ptr<epoll_event> events, int maxevents, int timeout)
{
	if (maxevents <= 0 || maxevents > EPOLL_MAX_EVENTS)
		return -EINVAL;
	if (!access_ok(events, static_cast<unsigned long>(maxevents) * sizeof(epoll_event)))
		return -EFAULT;
	file_ref f = fget_ref(static_cast<unsigned>(epfd));
	if (!f)
		return -EBADF;
	if (!is_file_epoll(f.get()))
		return -EINVAL;
	return ep_poll(static_cast<epoll_instance*>(f->private_data), events, maxevents, timeout);
}

extern "C" long sys_epoll_pwait(int epfd, user_ptr<epoll_event> events, int maxevents, int timeout,
	user_ptr<const u64> sigmask, size_t sigsetsize)
{
	sigset_t saved = {};
	if (sigmask) {
		if (int err = call_sigmask_install(sigmask, sigsetsize, &saved))
			return err;
	}
	long ret = sys_epoll_wait(epfd, events, maxevents, timeout);
	if (sigmask)
		call_sigmask_restore(&saved, static_cast<int>(ret));
	return ret;
}

fs_initcall(epoll_init);
