// The automounter's requests: one record per key being mounted or
// expired, the packet written to the daemon's pipe, the wait for its
// answer, and catatonic mode when no daemon listens.
#include <asm/thread_info.h>
#include <zuvex/cdev.h>
#include <zuvex/cred.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/printk.h>
#include <zuvex/sched.h>
#include <zuvex/signal.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include "autofs_i.h"

namespace {

// Tokens start at 1 and skip 0 when they wrap.
u32 autofs_next_token = 1;

u32 token_take()
{
	u32 t = autofs_next_token++;
	if (!autofs_next_token)
		autofs_next_token = 1;
	return t;
}

// Writes the whole packet; false when the pipe took less.
bool pipe_write_all(file* f, const char* data, size_t n)
{
	addr_limit_guard kernel(KERNEL_DS);
	bool had_sigpipe = sigismember(&current->pending.signal, SIGPIPE) ||
		sigismember(&current->signal->shared_pending.signal, SIGPIPE);
	ssize_t w = 0;
	while (n) {
		loff_t pos = 0;
		w = f->f_op->write(f, data, n, &pos);
		if (w <= 0)
			break;
		data += w;
		n -= static_cast<size_t>(w);
	}
	// A dead daemon is reported by catatonic mode, not by a signal to
	// whichever task made the request.
	if (w == -EPIPE && !had_sigpipe) {
		sighand* sh = current->sighand;
		spin_irq_guard guard(&sh->siglock);
		sigset_t only_pipe;
		sigfillset(&only_pipe);
		sigdelset(&only_pipe, SIGPIPE);
		siginfo info;
		(void)dequeue_signal(current, &only_pipe, &info);
		recalc_sigpending();
	}
	return n == 0;
}

void notify_daemon(autofs_sbi* sbi, autofs_request* wq, int type)
{
	union {
		autofs_packet_missing missing;
		autofs_v5_packet v5;
	} pkt;
	memset(&pkt, 0, sizeof(pkt));
	size_t size;
	switch (type) {
	case AUTOFS_PTYPE_MISSING:
	case AUTOFS_PTYPE_EXPIRE_MULTI:
		pkt.missing.wait_queue_token = wq->token;
		pkt.missing.len = static_cast<int>(wq->name.len);
		memcpy(pkt.missing.name, wq->name.name, wq->name.len);
		size = sizeof(pkt.missing);
		break;
	case AUTOFS_PTYPE_MISSING_INDIRECT:
	case AUTOFS_PTYPE_EXPIRE_INDIRECT:
	case AUTOFS_PTYPE_MISSING_DIRECT:
	case AUTOFS_PTYPE_EXPIRE_DIRECT:
		pkt.v5.wait_queue_token = wq->token;
		pkt.v5.dev = wq->dev;
		pkt.v5.ino = wq->ino;
		pkt.v5.uid = wq->uid;
		pkt.v5.gid = wq->gid;
		pkt.v5.pid = static_cast<u32>(wq->pid);
		pkt.v5.tgid = static_cast<u32>(wq->tgid);
		pkt.v5.len = wq->name.len;
		memcpy(pkt.v5.name, wq->name.name, wq->name.len);
		size = sizeof(pkt.v5);
		break;
	default:
		printk("autofs4_notify_daemon: bad type %d!\n", type);
		return;
	}
	pkt.missing.hdr.proto_version = sbi->version;
	pkt.missing.hdr.type = type;

	file* pipe;
	{
		mutex_guard g(&sbi->wq_mutex);
		if (sbi->catatonic)
			return;
		pipe = sbi->pipe;
		file_get(pipe);
	}
	if (!pipe_write_all(pipe, reinterpret_cast<const char*>(&pkt), size))
		autofs_catatonic_enter(sbi);
	fput(pipe);
}

// The key of d: the trigger's id for the root of a direct or offset mount,
// else the path below the autofs root.  Its length, or 0 when it has none
// or is too long.
u32 key_of(autofs_sbi* sbi, dentry* d, char* buf)
{
	if (autofs_is_root(d) && (sbi->type & (AUTOFS_TYPE_DIRECT | AUTOFS_TYPE_OFFSET)))
		return static_cast<u32>(snprintf(buf, AUTOFS_NAME_FIELD, "%08x", sbi->trigger_id));
	dentry* root = sbi->sb->s_root;
	u32 len = 0;
	for (dentry* p = d; p != root; p = p->d_parent) {
		if (p->d_parent == p)
			return 0;
		len += p->d_name.len + 1;
	}
	if (len == 0 || len - 1 > NAME_MAX)
		return 0;
	len--;
	char* end = buf + len;
	*end = '\0';
	for (dentry* p = d; p != root; p = p->d_parent) {
		end -= p->d_name.len;
		memcpy(end, p->d_name.name, p->d_name.len);
		if (end > buf)
			*--end = '/';
	}
	return len;
}

autofs_request* find_request(autofs_sbi* sbi, const hashed_name* q) __must_hold(&sbi->wq_mutex)
{
	for (autofs_request* wq = sbi->queues; wq; wq = wq->next) {
		if (wq->name.name && wq->name.hash == q->hash && wq->name.len == q->len &&
			!memcmp(wq->name.name, q->name, q->len))
			return wq;
	}
	return nullptr;
}

// The request's waiters only: kill, interrupt and quit still end the wait.
void wait_for_answer(autofs_request* wq)
{
	sigset_t all, old;
	sigfillset(&all);
	sigdelset(&all, SIGKILL);
	sigdelset(&all, SIGINT);
	sigdelset(&all, SIGQUIT);
	sigset_t cur = current->blocked;
	all.sig[0] |= cur.sig[0];
	all.sig[1] |= cur.sig[1];
	(void)sigprocmask(SIG_SETMASK, &all, &old);
	(void)wait_event_interruptible(&wq->queue, [wq] { return __atomic_load_n(&wq->name.name, __ATOMIC_ACQUIRE) == nullptr; });
	(void)sigprocmask(SIG_SETMASK, &old, nullptr);
}

// Under wq_mutex: joins the pending request for the key q, or makes one
// (*fresh: it owns q's text, and its packet is still to be sent).  None
// with *err: -EINTR, -ENOMEM, or 0 when there is nothing to wait for.
autofs_request* request_join_or_make(autofs_sbi* sbi, dentry* d, autofs_notify kind, const hashed_name& q,
	bool* fresh, int* err)
{
	mutex_guard g(&sbi->wq_mutex, lock_wait::interruptible);
	if (g.error()) {
		*err = -EINTR;
		return nullptr;
	}
	autofs_request* wq = find_request(sbi, &q);
	if (!wq) {
		autofs_entry_info* ino = autofs_entry_of(d);
		if (ino && kind == autofs_notify::none) {
			// Only an expire in progress is waited for: its request may
			// not be made yet.
			while (ino->flags & AUTOFS_INF_EXPIRING) {
				g.unlock();
				schedule_timeout_interruptible(HZ / 10);
				if (signal_pending(current)) {
					*err = -EINTR;
					return nullptr;
				}
				g.lock();
				if ((wq = find_request(sbi, &q)) != nullptr)
					break;
			}
			if (!wq)
				return nullptr;
		} else if (ino && kind == autofs_notify::mount && !d_unhashed(d) && d_mountpoint(d)) {
			// Someone mounted it meanwhile.
			return nullptr;
		}
	}
	if (wq) {
		wq->wait_ctr++;
		return wq;
	}
	wq = kzalloc_obj<autofs_request>(GFP_KERNEL);
	if (!wq) {
		*err = -ENOMEM;
		return nullptr;
	}
	init_waitqueue_head(&wq->queue);
	wq->token = token_take();
	wq->next = sbi->queues;
	sbi->queues = wq;
	wq->name = q;
	wq->dev = new_encode_dev(sbi->sb->s_dev);
	wq->ino = sbi->sb->s_root->d_inode->i_ino;
	wq->uid = current_uid();
	wq->gid = current_gid();
	wq->pid = current->pid_nr;
	wq->tgid = current->tgid;
	wq->status = -EINTR;
	wq->wait_ctr = 2;
	*fresh = true;
	return wq;
}

} // namespace

int autofs_pipe_take(int fd, file** out)
{
	if (fd < 0)
		return -EBADF;
	file_ref f = fget_ref(static_cast<unsigned>(fd));
	if (!f)
		return -EBADF;
	if (!f->f_op || !f->f_op->write)
		return -EPIPE;
	*out = f.release();
	return 0;
}

void autofs_catatonic_enter(autofs_sbi* sbi)
{
	file* pipe = nullptr;
	{
		mutex_guard g(&sbi->wq_mutex);
		if (sbi->catatonic)
			return;
		sbi->catatonic = 1;
		autofs_request* wq = sbi->queues;
		sbi->queues = nullptr;
		while (wq) {
			autofs_request* next = wq->next;
			wq->status = -ENOENT;
			const char* n = wq->name.name;
			__atomic_store_n(&wq->name.name, nullptr, __ATOMIC_RELEASE);
			kfree(n);
			wake_up_interruptible_all(&wq->queue);
			if (--wq->wait_ctr == 0)
				kfree(wq);
			wq = next;
		}
		pipe = sbi->pipe;
		sbi->pipe = nullptr;
		sbi->pipefd = -1;
	}
	if (pipe)
		fput(pipe);
}

int autofs_request_wait(autofs_sbi* sbi, dentry* d, autofs_notify kind)
{
	if (sbi->catatonic)
		return -ENOENT;
	if (!d->d_inode) {
		if ((sbi->type & (AUTOFS_TYPE_DIRECT | AUTOFS_TYPE_OFFSET)) || d->d_parent != sbi->sb->s_root)
			return -ENOENT;
	}
	char* name = static_cast<char*>(kmalloc(AUTOFS_NAME_FIELD, GFP_KERNEL));
	if (!name)
		return -ENOMEM;
	u32 len = key_of(sbi, d, name);
	if (!len) {
		kfree(name);
		return -ENOENT;
	}
	hashed_name q = { name, len, full_name_hash(name, len) };

	bool fresh = false;
	int err = 0;
	autofs_request* wq = request_join_or_make(sbi, d, kind, q, &fresh, &err);
	if (!fresh)
		kfree(name);
	if (!wq)
		return err;
	if (fresh) {
		int type;
		bool direct = sbi->type & (AUTOFS_TYPE_DIRECT | AUTOFS_TYPE_OFFSET);
		if (sbi->version < 5)
			type = kind == autofs_notify::mount ? AUTOFS_PTYPE_MISSING : AUTOFS_PTYPE_EXPIRE_MULTI;
		else if (kind == autofs_notify::mount)
			type = direct ? AUTOFS_PTYPE_MISSING_DIRECT : AUTOFS_PTYPE_MISSING_INDIRECT;
		else
			type = direct ? AUTOFS_PTYPE_EXPIRE_DIRECT : AUTOFS_PTYPE_EXPIRE_INDIRECT;
		notify_daemon(sbi, wq, type);
	}

	if (__atomic_load_n(&wq->name.name, __ATOMIC_ACQUIRE))
		wait_for_answer(wq);
	int status = wq->status;
	if (status == 0) {
		// Who asked, for the control device's requester query.
		autofs_entry_info* ino = autofs_entry_of(d);
		dentry* found = nullptr;
		if (!ino) {
			found = d_lookup(d->d_parent, &d->d_name);
			if (found)
				ino = autofs_entry_of(found);
		}
		if (ino) {
			ino->uid = wq->uid;
			ino->gid = wq->gid;
		}
		dput(found);
	}
	{
		mutex_guard g(&sbi->wq_mutex);
		if (--wq->wait_ctr == 0)
			kfree(wq);
	}
	return status;
}

int autofs_request_release(autofs_sbi* sbi, u32 token, int status)
{
	mutex_guard g(&sbi->wq_mutex);
	autofs_request** pp = &sbi->queues;
	for (; *pp; pp = &(*pp)->next)
		if ((*pp)->token == token)
			break;
	autofs_request* wq = *pp;
	if (!wq)
		return -EINVAL;
	*pp = wq->next;
	const char* n = wq->name.name;
	wq->status = status;
	__atomic_store_n(&wq->name.name, nullptr, __ATOMIC_RELEASE);
	kfree(n);
	wake_up_interruptible_all(&wq->queue);
	if (--wq->wait_ctr == 0)
		kfree(wq);
	return 0;
}
