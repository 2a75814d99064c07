// System V message queues: typed messages sent into a queue bounded in
// bytes (and in messages by the same number), received by type.  A sender
// hands its message straight to a waiting receiver when one accepts it;
// the receiver copies the text out once, after it has left the lock.
#include "ipc_internal.h"
#include <zuvex/capability.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/mmzone.h>
#include <zuvex/printk.h>
#include <zuvex/security.h>
#include <zuvex/seq_file.h>
#include <zuvex/slab.h>
#include <zuvex/uaccess.h>

struct ipc_msg_segment {
	ipc_msg_segment* next;
	// text follows
};
// Block sizes are picked so that header plus text fills at most 4096 bytes. A text of 8192 bytes
// splits into 4072 in the first block, 4092 in one segment and 28 in a second.
constexpr size_t IPC_MSG_SEGMENT_TEXT = 4096 - sizeof(ipc_msg_segment);
static_assert(IPC_MSG_FIRST_TEXT == 4072 && IPC_MSG_SEGMENT_TEXT == 4092);

namespace {

struct ipc_msg_queue {
	ipc_object perm;
	u32 stime, rtime, ctime;
	// cbytes is the sum of the sizes of the messages on the list and qnum their number; a message
	// handed straight to a receiver enters neither. qbytes limits both of them.
	unsigned long cbytes, qnum, qbytes;
	int lspid, lrpid;
	list_head messages;
	list_head receivers;
	list_head senders;
};

enum msg_search : int { SEARCH_ANY = 1, SEARCH_EQUAL = 2, SEARCH_NOTEQUAL = 3, SEARCH_LESSEQUAL = 4 };

// On the sleeping receiver's stack.  msg is the hand-off word: -EAGAIN
// while nothing came, null while a sender is between its two stores, then
// the message or an error.
struct ipc_msg_receiver {
	list_head link;
	task_struct* task;
	int mode;
	// For a request by upper bound this is already the positive bound, so msg_selects can compare
	// it with a message type directly.
	long type;
	// The largest text the receiver takes; __INT_MAX__ stands for MSG_NOERROR, where a longer text
	// is cut when it is copied out.
	long maxsize;
	ipc_message* msg;
};

// On the sleeping sender's stack; the link is cleared when the queue goes.
struct ipc_msg_sender {
	list_head link;
	task_struct* task;
};

ipc_id_table* msg_ids(ipc_ns* ns) { return &ns->ids[IPC_KIND_MSG]; }
ipc_msg_queue* queue_of(ipc_object* o) { return ipc_record<ipc_msg_queue>(o); }
// The text starts right behind the header in the same allocation, so m + 1 is its first byte.
char* first_text(ipc_message* m) { return reinterpret_cast<char*>(m + 1); }
char* segment_text(ipc_msg_segment* s) { return reinterpret_cast<char*>(s + 1); }

} // namespace

// --- messages -------------------------------------------------------------------

void ipc_message_free(ipc_message* m)
{
	security_msg_free_blob(m);
	// The chain's head is read before kfree(m), since it lives in the block being freed; the loop
	// does the same with each segment's next.
	ipc_msg_segment* s = m->next;
	kfree(m);
	while (s) {
		ipc_msg_segment* n = s->next;
		kfree(s);
		s = n;
	}
}

// Copies len bytes from the caller into a new chain of blocks, each allocated just as large as its
// share of the text. It allocates with GFP_KERNEL and reads user memory, so it may sleep and must
// run without the queue lock. A len of 0 gives one block without text.
ipc_message* ipc_message_load(user_ptr<const void> src, size_t len)
{
	auto from = src.cast<const char>();
	size_t n = min_t(len, IPC_MSG_FIRST_TEXT);
	auto* m = static_cast<ipc_message*>(kmalloc(sizeof(ipc_message) + n, GFP_KERNEL));
	if (!m)
		return ERR_PTR<ipc_message>(-ENOMEM);
	m->next = nullptr;
	m->security = nullptr;
	m->size = len;
	int err = 0;
	if (copy_from_user(first_text(m), from, n))
		err = -EFAULT;
	len -= n;
	from += static_cast<long>(n);
	// tail points at the link to be filled next: first the header's, then that of the latest
	// segment, so segments are appended in text order without a walk.
	ipc_msg_segment** tail = &m->next;
	while (!err && len) {
		n = min_t(len, IPC_MSG_SEGMENT_TEXT);
		auto* s = static_cast<ipc_msg_segment*>(kmalloc(sizeof(ipc_msg_segment) + n, GFP_KERNEL));
		if (!s) {
			err = -ENOMEM;
			break;
		}
		// The segment is terminated and linked before its text is copied, so that the cleanup
		// below also finds it when the copy faults.
		s->next = nullptr;
		*tail = s;
		tail = &s->next;
		if (copy_from_user(segment_text(s), from, n))
			err = -EFAULT;
		len -= n;
		from += static_cast<long>(n);
	}
	// The security blob is made last, once nothing else can fail, which leaves a single error
	// path.
	if (!err)
		err = security_msg_alloc_blob(m);
	if (err) {
		// No blob was made: free the blocks without the hook.
		ipc_msg_segment* s = m->next;
		kfree(m);
		while (s) {
			ipc_msg_segment* nx = s->next;
			kfree(s);
			s = nx;
		}
		return ERR_PTR<ipc_message>(err);
	}
	return m;
}

// Copies the first len bytes of the text out, block by block, and returns -1 on a fault for the
// caller to turn into an error code. len must not exceed m->size: the first copy is bounded by the
// block's capacity, not by what was allocated for this message.
int ipc_message_store(user_ptr<void> dst, ipc_message* m, size_t len)
{
	auto to = dst.cast<char>();
	size_t n = min_t(len, IPC_MSG_FIRST_TEXT);
	if (copy_to_user(to, first_text(m), n))
		return -1;
	len -= n;
	to += static_cast<long>(n);
	for (ipc_msg_segment* s = m->next; len && s; s = s->next) {
		n = min_t(len, IPC_MSG_SEGMENT_TEXT);
		if (copy_to_user(to, segment_text(s), n))
			return -1;
		len -= n;
		to += static_cast<long>(n);
	}
	return 0;
}

// --- queues ----------------------------------------------------------------------

namespace {

int msg_queue_create(ipc_ns* ns, ipc_get_params* params) __must_hold(&ns->ids[IPC_KIND_MSG].rw_mutex)
{
	// Until release() below, ref owns the creation reference, so the early returns drop the object
	// without further code.
	ipc_object_ref ref = ipc_object_ref::adopt(ipc_object_alloc(sizeof(ipc_msg_queue)));
	if (!ref)
		return -ENOMEM;
	ipc_object* o = ref.get();
	ipc_msg_queue* q = queue_of(o);
	o->mode = static_cast<u16>(params->flags & 0777);
	o->key = params->key;
	o->security = nullptr;
	int err = security_msq_alloc_blob(o);
	if (err)
		return err;
	// The new queue is locked before it gets an id. Its fields are filled after the insert, and a
	// task that finds the id and takes the lock sees them only when they are complete.
	ipc_locked locked(o);
	int slot = ipc_id_insert(&ns->ids[IPC_KIND_MSG], locked, ns->msg_ctlmni);
	if (slot < 0) {
		locked.unlock();
		security_msq_free_blob(o);
		return slot;
	}
	q->stime = q->rtime = 0;
	q->ctime = ipc_now();
	q->cbytes = q->qnum = 0;
	// The limit is copied at creation, so a later change of msg_ctlmnb leaves this queue's own
	// limit alone; IPC_SET is what changes that.
	q->qbytes = static_cast<unsigned long>(ns->msg_ctlmnb);
	q->lspid = q->lrpid = 0;
	INIT_LIST_HEAD(&q->messages);
	INIT_LIST_HEAD(&q->receivers);
	INIT_LIST_HEAD(&q->senders);
	(void)ref.release();   // the table holds the object now
	// The id is read for the return value before locked goes out of scope and lets the queue go.
	return o->id;
}

int msg_queue_associate(ipc_object* o, int flags) { return security_msq_may_associate(o, flags); }

// A queue has no size to compare with the request, so there is no further check when an existing
// one is found.
const ipc_kind_ops msg_kind_ops = { .create = msg_queue_create, .associate = msg_queue_associate,
	.more_checks = nullptr };

bool msg_selects(ipc_message* m, long type, int mode)
{
	switch (mode) {
	case SEARCH_ANY:
		return true;
	case SEARCH_LESSEQUAL:
		return m->type <= type;
	case SEARCH_EQUAL:
		return m->type == type;
	case SEARCH_NOTEQUAL:
		return m->type != type;
	}
	return false;
}

// Wakes the sleeping senders; with kill (the queue goes) their links are
// cleared, since the list dies with the queue.
void msg_wake_senders(ipc_msg_queue* q, bool kill)
{
	// Called with the queue locked. Without kill the senders stay on the list, and each unlinks
	// itself once it has the lock again; the links lie on their stacks but cannot vanish before
	// that.
	list_head* p = q->senders.next;
	while (p != &q->senders) {
		// The successor is saved first because kill clears p->next.
		list_head* nx = p->next;
		auto* s = list_entry(p, &ipc_msg_sender::link);
		if (kill)
			p->next = nullptr;
		wake_up_process(s->task);
		p = nx;
	}
	if (kill)
		INIT_LIST_HEAD(&q->senders);
}

// Every sleeping receiver gets res through the three-step hand-off, taken
// off the list (an empty link tells a receiver sent to rescan that it is
// no longer queued).
void msg_expunge_receivers(ipc_msg_queue* q, long res)
{
	// The order null, wake, result matters. A receiver that reads a result may return at once
	// without the lock, and r dies with its stack frame, so the result must be the last access to
	// r and the wake-up must come before it. Null makes a receiver that is already running wait
	// for that store.
	list_head* p = q->receivers.next;
	while (p != &q->receivers) {
		list_head* nx = p->next;
		auto* r = list_entry(p, &ipc_msg_receiver::link);
		list_del_init(p);
		task_struct* t = r->task;
		ipc_word_store(&r->msg, static_cast<ipc_message*>(nullptr));
		wake_up_process(t);
		ipc_word_store(&r->msg, ERR_PTR<ipc_message>(res));
		p = nx;
	}
}

// Hands m to the oldest waiting receiver that accepts it: true when one took it.
bool msg_hand_over(ipc_msg_queue* q, ipc_message* m)
{
	// Called with the queue locked. Receivers were added at the tail, so the walk from the head
	// meets the longest waiting first. A receiver that matches but has too little room is sent off
	// with -E2BIG and the walk goes on, so one message can fail several receivers before another
	// takes it.
	list_head* p = q->receivers.next;
	while (p != &q->receivers) {
		list_head* nx = p->next;
		auto* r = list_entry(p, &ipc_msg_receiver::link);
		if (msg_selects(m, r->type, r->mode) &&
		    !security_msq_may_msgrcv(&q->perm, m, r->task, r->type, r->mode)) {
			// A plain list_del is enough here: this receiver gets a message or an error and
			// returns without looking at its link again.
			list_del(p);
			task_struct* t = r->task;
			if (r->maxsize < static_cast<long>(m->size)) {
				ipc_word_store(&r->msg, static_cast<ipc_message*>(nullptr));
				wake_up_process(t);
				ipc_word_store(&r->msg, ERR_PTR<ipc_message>(-E2BIG));
			} else {
				ipc_word_store(&r->msg, static_cast<ipc_message*>(nullptr));
				// The receiver does not take the queue lock again after a hand-off, so its pid and
				// the receive time are recorded here on its behalf.
				q->lrpid = ipc_task_pid(t);
				q->rtime = ipc_now();
				wake_up_process(t);
				// From this store on the receiver owns m and may already have freed it; the sender
				// must not touch it again.
				ipc_word_store(&r->msg, m);
				return true;
			}
		}
		p = nx;
	}
	return false;
}

// IPC_RMID: sleepers fail with -EIDRM, the messages and the creation
// reference go.  Called with the table write-locked and the queue locked;
// lets the queue go before freeing its messages.
void msg_queue_free(ipc_ns* ns, ipc_locked& locked) __must_hold(&ns->ids[IPC_KIND_MSG].rw_mutex)
	__releases(locked.held())
{
	ipc_object* o = locked.get();
	ipc_msg_queue* q = queue_of(o);
	// Sleepers are told before the queue leaves the table, all under one hold of the lock. Senders
	// learn of it from o->deleted, which they test as soon as they have the lock back.
	msg_expunge_receivers(q, -EIDRM);
	msg_wake_senders(q, true);
	ipc_id_remove(&ns->ids[IPC_KIND_MSG], locked);
	locked.unlock();
	// The messages can be freed without the lock: the id is gone from the table, and a sleeper
	// that still holds a count checks o->deleted before it looks at the lists. The creation
	// reference keeps q itself in memory until the put at the end.
	list_head* p = q->messages.next;
	while (p != &q->messages) {
		list_head* nx = p->next;
		atomic_dec(&ns->msg_hdrs);
		ipc_message_free(list_entry(p, &ipc_message::link));
		p = nx;
	}
	// The namespace's header count went down message by message; the bytes go in one step, as
	// cbytes is still their sum.
	atomic_sub(static_cast<int>(q->cbytes), &ns->msg_bytes);
	security_msq_free_blob(o);
	ipc_object_put(o);
}

long msg_send(int id, long type, user_ptr<const void> text, long size, int flags)
{
	ipc_ns* ns = current_ipc_ns();
	// A negative size is ruled out first, so the cast to unsigned cannot turn it into a large one.
	// Types below 1 are refused because zero and negative types have their own meaning when
	// receiving.
	if (size < 0 || static_cast<unsigned long>(size) > static_cast<unsigned>(ns->msg_ctlmax) || id < 0 ||
	    type < 1)
		return -EINVAL;
	// The text is read in before the lock is taken, since the copy may sleep. The price is that a
	// wrong id or missing rights show only after the copy.
	ipc_message* m = ipc_message_load(text, static_cast<size_t>(size));
	if (IS_ERR(m))
		return PTR_ERR(m);
	m->type = type;
	m->size = static_cast<size_t>(size);
	ipc_locked locked(msg_ids(ns), id, ipc_find::id);
	if (!locked) {
		ipc_message_free(m);
		return locked.error();
	}
	ipc_object* o = locked.get();
	ipc_msg_queue* q = queue_of(o);
	long err;
	// Each round repeats the permission and security checks, because IPC_SET may have changed
	// owner or mode while the sender slept.
	for (;;) {
		if (ipc_check_mode(o, 0222)) {
			err = -EACCES;
			break;
		}
		err = security_msq_may_msgsnd(o, m, flags);
		if (err)
			break;
		// A message may fill the queue exactly: with qbytes 16384 and 16000 bytes queued, 384 more
		// fit and 385 do not. The second test bounds empty messages, which add no bytes: the
		// 16385th would have to wait.
		if (static_cast<unsigned long>(size) + q->cbytes > q->qbytes || q->qnum + 1 > q->qbytes) {
			if (flags & IPC_NOWAIT) {
				err = -EAGAIN;
				break;
			}
			ipc_msg_sender s;
			s.task = current;
			list_add_tail(&s.link, &q->senders);
			// The state is set while the queue is still locked. A wake-up that comes between
			// unlock and schedule then makes schedule return early instead of getting lost.
			set_current_state(TASK_INTERRUPTIBLE);
			{
				// The count keeps the queue's memory valid while the sender sleeps without the
				// lock, so that it can be locked again and o->deleted read.
				ipc_object_ref keep = ipc_object_keep(o);
				locked.unlock();
				schedule();
				locked.lock();
			}
			// Tested before the link is used: a removal has emptied the list and cleared the link,
			// so there is nothing to unlink.
			if (o->deleted) {
				err = -EIDRM;
				break;
			}
			if (s.link.next)
				list_del(&s.link);
			// The signal is looked at only after the link is off the list, because s goes out of
			// scope on the way out.
			if (signal_pending(current)) {
				err = -ERESTARTNOHAND;
				break;
			}
			continue;
		}
		q->lspid = ipc_tgid();
		q->stime = ipc_now();
		if (!msg_hand_over(q, m)) {
			list_add_tail(&m->link, &q->messages);
			q->cbytes += static_cast<unsigned long>(size);
			q->qnum++;
			atomic_add(static_cast<int>(size), &ns->msg_bytes);
			atomic_inc(&ns->msg_hdrs);
		}
		// The message now belongs to the queue or to a receiver; a null m keeps the exit path from
		// freeing it.
		m = nullptr;
		err = 0;
		break;
	}
	locked.unlock();
	if (m)
		ipc_message_free(m);
	return err;
}

// The received message (unlinked, owned by the caller) or an ERR_PTR.
ipc_message* msg_receive(int id, long size, long wanted, int flags)
{
	if (id < 0 || size < 0)
		return ERR_PTR<ipc_message>(-EINVAL);
	int mode;
	// Zero takes the first message, a negative value asks for the lowest type up to its magnitude,
	// and a positive one for that type or, with MSG_EXCEPT, any other. The most negative long has
	// no positive counterpart and becomes __LONG_MAX__.
	if (wanted == 0)
		mode = SEARCH_ANY;
	else if (wanted < 0) {
		mode = SEARCH_LESSEQUAL;
		wanted = wanted == -__LONG_MAX__ - 1 ? __LONG_MAX__ : -wanted;
	} else
		mode = (flags & MSG_EXCEPT) ? SEARCH_NOTEQUAL : SEARCH_EQUAL;
	ipc_ns* ns = current_ipc_ns();
	ipc_locked locked(msg_ids(ns), id, ipc_find::id);
	if (!locked)
		return ERR_PTR<ipc_message>(locked.error());
	ipc_object* o = locked.get();
	ipc_msg_queue* q = queue_of(o);
	for (;;) {
		if (ipc_check_mode(o, 0444))
			return ERR_PTR<ipc_message>(-EACCES);
		ipc_message* found = nullptr;
		long type = wanted;
		for (ipc_message* m : list_items(&q->messages, &ipc_message::link)) {
			if (!msg_selects(m, type, mode) || security_msq_may_msgrcv(o, m, current, type, mode))
				continue;
			found = m;
			// The bound drops below each hit, so the walk ends with the lowest type and, among
			// equals, the oldest message. With types 4, 2, 3, 2 and wanted -4 it takes 4, lowers
			// the bound to 3, takes the first 2, lowers it to 1 and finds no more. Type 1 cannot
			// be beaten and ends the walk.
			if (mode == SEARCH_LESSEQUAL && m->type != 1) {
				type = m->type - 1;
				continue;
			}
			break;
		}
		if (found) {
			// A message that is too long stays queued, so the caller can try again with a larger
			// buffer.
			if (size < static_cast<long>(found->size) && !(flags & MSG_NOERROR))
				return ERR_PTR<ipc_message>(-E2BIG);
			list_del(&found->link);
			q->qnum--;
			q->rtime = ipc_now();
			q->lrpid = ipc_tgid();
			q->cbytes -= found->size;
			atomic_sub(static_cast<int>(found->size), &ns->msg_bytes);
			atomic_dec(&ns->msg_hdrs);
			// Every waiting sender is woken and checks the room itself, since the space freed may
			// suit one message and not another.
			msg_wake_senders(q, false);
			return found;
		}
		if (flags & IPC_NOWAIT)
			return ERR_PTR<ipc_message>(-ENOMSG);
		ipc_msg_receiver r;
		r.task = current;
		r.mode = mode;
		r.type = wanted;
		r.maxsize = (flags & MSG_NOERROR) ? __INT_MAX__ : size;
		// The word must hold -EAGAIN before the link goes on the list, as a sender may write to it
		// as soon as the queue is unlocked.
		r.msg = ERR_PTR<ipc_message>(-EAGAIN);
		list_add_tail(&r.link, &q->receivers);
		set_current_state(TASK_INTERRUPTIBLE);
		// The count keeps the queue's memory for the lock after the sleep;
		// a queue removed meanwhile has already stored -EIDRM in the word.
		ipc_object_ref keep = ipc_object_keep(o);
		locked.unlock();
		schedule();

		ipc_message* got;
		// Null means a waker is between its two stores, so this loop is short. It must not end on
		// null, as the waker has yet to write into r.
		while (!(got = ipc_word_load(&r.msg)))
			barrier();
		if (got != ERR_PTR<ipc_message>(-EAGAIN))
			return got;
		locked.lock();
		// Read again under the lock: a sender may have handed over a message after the first look.
		// Without this the message would be lost along with r.
		got = ipc_word_load(&r.msg);
		if (got != ERR_PTR<ipc_message>(-EAGAIN))
			return got;
		// A receiver IPC_SET sent to rescan is off the list: a removal
		// before this lock told it nothing and has freed the messages.
		if (o->deleted)
			return ERR_PTR<ipc_message>(-EIDRM);
		// Still queued unless IPC_SET sent it to rescan.
		if (!list_empty(&r.link))
			list_del(&r.link);
		// The signal counts only when no message arrived; otherwise the loop scans the queue
		// afresh, since IPC_SET or a stray wake-up may be the cause.
		if (signal_pending(current))
			return ERR_PTR<ipc_message>(-ERESTARTNOHAND);
	}
}

u16 clamp16(unsigned long v) { return static_cast<u16>(v > 65535 ? 65535 : v); }

long msgctl_info(ipc_ns* ns, int cmd, int version, user_ptr<void> buf)
{
	if (!buf)
		return -EFAULT;
	int err = security_msq_may_msgctl(nullptr, cmd);
	if (err)
		return err;
	msginfo mi = {};
	mi.msgmni = ns->msg_ctlmni;
	mi.msgmax = ns->msg_ctlmax;
	mi.msgmnb = ns->msg_ctlmnb;
	mi.msgssz = 16;
	mi.msgseg = 16384;
	int highest;
	{
		rwsem_read_guard g(&msg_ids(ns)->rw_mutex);
		// MSG_INFO puts live figures into these three fields: queues in use, messages and bytes
		// queued. IPC_INFO fills them with constants.
		if (cmd == MSG_INFO) {
			mi.msgpool = msg_ids(ns)->in_use;
			mi.msgmap = atomic_read(&ns->msg_hdrs);
			mi.msgtql = atomic_read(&ns->msg_bytes);
		} else {
			mi.msgpool = 256;
			mi.msgmap = 16384;
			mi.msgtql = 16384;
		}
		highest = ipc_highest_slot(msg_ids(ns));
	}
	(void)version;
	if (copy_out(buf.cast<msginfo>(), mi))
		return -EFAULT;
	// The highest slot in use lets a caller step through the slots with MSG_STAT. An empty table
	// also gives 0, so 0 does not prove that a queue exists.
	return highest < 0 ? 0 : highest;
}

long msgctl_stat(ipc_ns* ns, int id, int cmd, int version, user_ptr<void> buf)
{
	if (!buf)
		return -EFAULT;
	msqid64_ds d = {};
	long result;
	{
		// MSG_STAT takes a slot number and returns the id found there; IPC_STAT takes an id and
		// returns 0.
		ipc_locked locked(msg_ids(ns), id, cmd == MSG_STAT ? ipc_find::slot : ipc_find::id);
		if (!locked)
			return locked.error();
		ipc_object* o = locked.get();
		result = cmd == MSG_STAT ? o->id : 0;
		if (ipc_check_mode(o, 0444))
			return -EACCES;
		int err = security_msq_may_msgctl(o, cmd);
		if (err)
			return err;
		ipc_msg_queue* q = queue_of(o);
		ipc_perm_fill64(o, &d.perm);
		d.stime = q->stime;
		d.rtime = q->rtime;
		d.ctime = q->ctime;
		d.cbytes = static_cast<u32>(q->cbytes);
		d.qnum = static_cast<u32>(q->qnum);
		d.qbytes = static_cast<u32>(q->qbytes);
		d.lspid = static_cast<u32>(q->lspid);
		d.lrpid = static_cast<u32>(q->lrpid);
	}
	// The copy out runs after the block above has let the queue go, because it may fault and
	// sleep; d is a snapshot.
	if (version == IPC_64)
		return copy_out(buf.cast<msqid64_ds>(), d) ? -EFAULT : result;
	msqid_ds old = {};
	ipc_perm_to_old(&d.perm, &old.perm);
	old.stime = d.stime;
	old.rtime = d.rtime;
	old.ctime = d.ctime;
	// The old layout carries the byte counts twice: unclamped here and clamped to 16 bits below. A
	// limit of 100000 shows as 65535 in qbytes and as 100000 in lqbytes.
	old.lcbytes = d.cbytes;
	old.lqbytes = d.qbytes;
	old.cbytes = clamp16(d.cbytes);
	old.qnum = clamp16(d.qnum);
	old.qbytes = clamp16(d.qbytes);
	old.lspid = static_cast<u16>(d.lspid);
	old.lrpid = static_cast<u16>(d.lrpid);
	return copy_out(buf.cast<msqid_ds>(), old) ? -EFAULT : result;
}

long msgctl_change(ipc_ns* ns, int id, int cmd, int version, user_ptr<void> buf)
{
	ipc64_perm perm = {};
	unsigned long qbytes = 0;
	// The new settings are read before any lock is taken, because access to user memory may sleep.
	if (cmd == IPC_SET) {
		if (version == IPC_64) {
			msqid64_ds d;
			if (copy_in(&d, buf.cast<msqid64_ds>()))
				return -EFAULT;
			perm = d.perm;
			qbytes = d.qbytes;
		} else {
			msqid_ds d;
			if (copy_in(&d, buf.cast<msqid_ds>()))
				return -EFAULT;
			perm.uid = d.perm.uid;
			perm.gid = d.perm.gid;
			perm.mode = d.perm.mode;
			// In the old layout a zero in the short field means that the limit is in lqbytes,
			// which can hold values the short field cannot.
			qbytes = d.qbytes ? d.qbytes : d.lqbytes;
		}
	}
	rwsem_write_guard g(&ns->ids[IPC_KIND_MSG].rw_mutex);
	ipc_locked locked(&ns->ids[IPC_KIND_MSG], id, ipc_for_change);
	if (!locked)
		return locked.error();
	ipc_object* o = locked.get();
	int err = security_msq_may_msgctl(o, cmd);
	if (err)
		return err;
	if (cmd == IPC_RMID) {
		msg_queue_free(ns, locked);
		return 0;
	}
	ipc_msg_queue* q = queue_of(o);
	// Raising the limit above the namespace's default needs the capability. It may be set below
	// what is queued now; senders then wait until enough has been received.
	if (qbytes > static_cast<unsigned>(ns->msg_ctlmnb) && !capable(CAP_SYS_RESOURCE))
		return -EPERM;
	q->qbytes = qbytes;
	ipc_perm_update(&perm, o);
	q->ctime = ipc_now();
	// Receivers rescan (a smaller capacity or new rights change nothing for
	// them, but they must not sleep on a stale view); senders recheck room.
	msg_expunge_receivers(q, -EAGAIN);
	msg_wake_senders(q, false);
	return 0;
}

int msg_print_line(seq_stream* m, ipc_object* o)
{
	ipc_msg_queue* q = queue_of(o);
	// The columns must stay in step with the header line given to sysvipc_view_register in
	// msg_boot_init.
	return seq_printf(m, "%10d %10d  %4o  %10lu %10lu %5u %5u %5u %5u %5u %5u %10lu %10lu %10lu\n", o->key, o->id,
		o->mode, q->cbytes, q->qnum, q->lspid, q->lrpid, o->uid, o->gid, o->cuid, o->cgid,
		static_cast<unsigned long>(q->stime), static_cast<unsigned long>(q->rtime),
		static_cast<unsigned long>(q->ctime));
}

} // namespace

long sys_msgget(s32 key, int flags)
{
	ipc_ns* ns = current_ipc_ns();
	ipc_get_params p = { .key = key, .flags = flags, .size = 0 };
	return ipc_get_or_create(ns, msg_ids(ns), &msg_kind_ops, &p);
}

long sys_msgsnd(int id, user_ptr<void> buf, long size, int flags)
{
	s32 type;
	if (get_user(type, buf.cast<s32>()))
		return -EFAULT;
	// The caller's buffer holds a 4-byte type followed directly by the text, hence the offset;
	// sys_msgrcv writes the same layout.
	return msg_send(id, type, buf.cast<const char>() + 4, size, flags);
}

long sys_msgrcv(int id, user_ptr<void> buf, long size, long type, int flags)
{
	ipc_message* m = msg_receive(id, size, type, flags);
	if (IS_ERR(m))
		return PTR_ERR(m);
	// With MSG_NOERROR the message may be longer than the buffer, so the copy and the returned
	// length are cut to size.
	size_t n = min_t(static_cast<size_t>(size), m->size);
	long r = static_cast<long>(n);
	// The message has already left the queue, so a fault here does not put it back; it is freed
	// either way.
	if (put_user(static_cast<s32>(m->type), buf.cast<s32>()) ||
	    ipc_message_store(buf.cast<char>() + 4, m, n))
		r = -EFAULT;
	ipc_message_free(m);
	return r;
}

long sys_msgctl(int id, int cmd, user_ptr<void> buf)
{
	if (cmd < 0 || id < 0)
		return -EINVAL;
	int version = ipc_cmd_version(&cmd);
	// Runs after ipc_cmd_version has had the chance to change cmd. What passes is 0 to 3, 11 and
	// 12.
	if (cmd >= 13 || (cmd >= 4 && cmd <= 10))
		return -EINVAL;
	ipc_ns* ns = current_ipc_ns();
	switch (cmd) {
	case IPC_INFO:
	case MSG_INFO:
		return msgctl_info(ns, cmd, version, buf);
	case IPC_STAT:
	case MSG_STAT:
		return msgctl_stat(ns, id, cmd, version, buf);
	case IPC_SET:
	case IPC_RMID:
		return msgctl_change(ns, id, cmd, version, buf);
	}
	return -EINVAL;
}

void msgmni_recompute(ipc_ns* ns)
{
	// Allows queues for 1/32 of low memory at 16384 bytes each. With 4096-byte pages, 262144 pages
	// give 8192 * 4096 >> 14 = 2048 queues. The result is kept between 16 and IPC_SLOTS.
	u32 lowmem = static_cast<u32>(totalram_pages - totalhigh_pages);
	u32 allowed = (((lowmem >> 5) * static_cast<u32>(PAGE_SIZE)) >> 14) / 1;
	ns->msg_ctlmni = allowed <= 15 ? 16 : static_cast<int>(min_t(allowed, static_cast<u32>(IPC_SLOTS) / 1));
}

void msg_boot_init()
{
	ipc_ns* ns = &init_ipc_ns;
	ns->msg_ctlmax = 8192;
	ns->msg_ctlmnb = 16384;
	msgmni_recompute(ns);
	atomic_set(&ns->msg_bytes, 0);
	atomic_set(&ns->msg_hdrs, 0);
	ipc_id_table_init(msg_ids(ns));
	printk(KERN_INFO "msgmni has been set to %d\n", ns->msg_ctlmni);
	sysvipc_view_register("sysvipc/msg",
		"       key      msqid perms      cbytes       qnum lspid lrpid   uid   gid  cuid  cgid      stime      rtime      ctime\n",
		IPC_KIND_MSG, msg_print_line);
}
