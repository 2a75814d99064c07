// The signal core with real kernel threads: what a send keeps, drops or
// queues, real-time order, the permission rule, the immediate group exit,
// the job-control state machine, process-group sends, the information
// record copied to user space, and the mask, action and wait calls.
#include <asm/thread_info.h>
#include <zuvex/capability.h>
#include <zuvex/cred.h>
#include <zuvex/errno.h>
#include <zuvex/ktest.h>
#include <zuvex/pid.h>
#include <zuvex/signal.h>
#include <zuvex/string.h>
#include <zuvex/syscalls.h>
#include "ktest_threads.h"

namespace {

// Removing UNBLOCKABLE from the filled set gives the widest mask a task may really hold. A target
// started with it keeps sent signals pending, so a test can look at them afterwards.
sigset_t all_blockable()
{
	sigset_t s;
	sigfillset(&s);
	sigdelsetmask(&s, UNBLOCKABLE);
	return s;
}

// The record is zeroed first so that no stack garbage travels in the union words that are not set
// here. The value is the tag by which a test tells which of several sends of one signal survived.
siginfo queued_info(int sig, int value)
{
	siginfo i;
	memset(&i, 0, sizeof(i));
	i.si_signo = sig;
	i.si_code = SI_QUEUE;
	i.fields.rt.pid = 77;
	i.fields.rt.value.sival_int = value;
	return i;
}

// Counts queue entries rather than looking at the signal bit, so it can tell one kept send from
// three. The list is circular: an empty one points back at its own head and gives 0. No lock is
// taken, so the queue must be at rest, as it is while the target sleeps.
int queued_entries(pending_set* p, int sig)
{
	int n = 0;
	for (list_head* l = p->list.next; l != &p->list; l = l->next)
		n += container_of(l, &sigqueue::list)->info.si_signo == sig;
	return n;
}

// A kernel thread that sits in an uninterruptible sleep with default
// actions and the given mask, so signals sent to it only pend.
struct target {
	ktest_thread th;
	// Completed by target_stop; until then the thread stays in its uninterruptible sleep, where
	// even SIGSTOP or SIGKILL just pends.
	completion release;
	sigset_t mask;
	bool own_group;
	// Polled from the starting thread while the target writes it, hence volatile.
	volatile bool ready;
};

// Puts the new thread into a known signal state before it reports ready: default actions, the
// requested mask, nothing pending and, if asked for, a process group of its own.
void target_body(void* arg)
{
	auto* t = static_cast<target*>(arg);
	// The 1 forces the reset, so that inherited SIG_IGN actions go back to default as well. An
	// ignored signal left over would be dropped at the send and falsify the pending checks.
	signal_handlers_reset(current, 1);
	(void)sigprocmask(SIG_SETMASK, &t->mask, nullptr);
	flush_signals(current);
	if (t->own_group) {
		irq_save_guard g;
		// Using its own pid as the group id makes the thread the leader of a new group, which
		// process_group_send_reaches_every_member then addresses through task_pid.
		pid_change_for_task(current, PIDTYPE_PGID, task_pid(current));
	}
	t->ready = true;
	wait_for_completion(&t->release);
	// Drops what the test left pending, so that the thread ends normally and not through a signal
	// sent to it.
	flush_signals(current);
}

// The fields are filled in before the thread is created because target_body reads mask and
// own_group at once. Returns false when the thread cannot be created or does not settle in time.
bool target_start(target* t, const sigset_t& mask, bool own_group = false)
{
	init_completion(&t->release);
	t->mask = mask;
	t->own_group = own_group;
	t->ready = false;
	if (!ktest_thread_run(&t->th, target_body, t, "ktest-sigtgt"))
		return false;
	// The ready flag alone is too early, as it is set just before the wait. Sends must not start
	// until the thread is also seen asleep.
	return ktest_wait_until([&] { return t->ready && ktest_task_sleeps(t->th.task); });
}

// The target lives on the caller's stack and its thread uses the completion inside it, so the join
// has to finish before the caller's scope ends.
void target_stop(target* t)
{
	complete(&t->release);
	ktest_thread_join(&t->th);
}

// Dequeues from another task under its handler lock.
int dequeue_from(task_struct* p, siginfo* info)
{
	// The set passed to dequeue_signal names the signals to skip. Passing an empty one brings out
	// signals that the target itself blocks.
	sigset_t none;
	sigemptyset(&none);
	unsigned long flags = spin_lock_irqsave(&p->sighand->siglock);
	int sig = dequeue_signal(p, &none, info);
	spin_unlock_irqrestore(&p->sighand->siglock, flags);
	return sig;
}

// Looks in both places a signal can wait: the thread's own set, used by sends to one task, and the
// shared set, used by sends to the whole process.
bool pending_in(task_struct* p, int sig)
{
	return sigismember(&p->pending.signal, sig) || sigismember(&p->signal->shared_pending.signal, sig);
}

void classic_signals_pend_once_rt_signals_queue_in_order(ktest_ctx* t)
{
	target tg;
	KT_ASSERT(t, target_start(&tg, all_blockable()));
	task_struct* p = tg.th.task;
	// The sends are interleaved so that send order and delivery order differ: SIGRTMIN + 1 is sent
	// fifth but has to come out second.
	struct { int sig, value; } sends[] = {
		{ SIGRTMIN + 2, 10 }, { SIGUSR1, 1 }, { SIGRTMIN + 2, 11 }, { SIGUSR1, 2 }, { SIGRTMIN + 1, 20 },
		{ SIGRTMIN + 2, 12 },
	};
	for (auto& s : sends) {
		siginfo i = queued_info(s.sig, s.value);
		// The second SIGUSR1 also returns 0 although it is dropped; merging with a pending classic
		// signal is not an error for the sender.
		KT_EXPECT_EQ(t, send_sig_info(s.sig, &i, p), 0);
	}
	KT_EXPECT_EQ(t, queued_entries(&p->pending, SIGUSR1), 1);
	KT_EXPECT_EQ(t, queued_entries(&p->pending, SIGRTMIN + 2), 3);
	// Lower signal numbers come first, and entries of one number keep their send order. SIGUSR1
	// carries 1 and not 2, since the first record stays and the later one is lost.
	struct { int sig, value; } expected[] = {
		{ SIGUSR1, 1 }, { SIGRTMIN + 1, 20 }, { SIGRTMIN + 2, 10 }, { SIGRTMIN + 2, 11 }, { SIGRTMIN + 2, 12 },
	};
	for (auto& e : expected) {
		siginfo info;
		KT_EXPECT_EQ(t, dequeue_from(p, &info), e.sig);
		KT_EXPECT_EQ(t, info.si_code, SI_QUEUE);
		KT_EXPECT_EQ(t, info.fields.rt.value.sival_int, e.value);
	}
	siginfo info;
	// Six sends leave five entries, so a further dequeue finds nothing and returns 0.
	KT_EXPECT_EQ(t, dequeue_from(p, &info), 0);
	target_stop(&tg);
}

// A blocked signal is kept even when its action is to ignore it, because the action may change
// before the signal is unblocked. An unblocked one is thrown away at the send.
void ignored_signals_are_dropped_unless_blocked(ktest_ctx* t)
{
	struct {
		int sig;
		sighandler_t handler;
		bool blocked;
		// Whether the signal is expected to be pending after the send, both as a bit and as a
		// queue entry.
		bool kept;
	} cases[] = {
		{ SIGUSR2, SIG_IGN, false, false }, { SIGUSR2, SIG_IGN, true, true },
		{ SIGCHLD, SIG_DFL, false, false }, { SIGCHLD, SIG_DFL, true, true },
		{ SIGWINCH, SIG_DFL, false, false }, { SIGURG, SIG_DFL, false, false },
		{ SIGCONT, SIG_DFL, false, false }, { SIGRTMIN + 3, SIG_IGN, false, false },
		{ SIGRTMIN + 3, SIG_IGN, true, true },
	};
	for (auto& c : cases) {
		target tg;
		sigset_t mask;
		sigemptyset(&mask);
		if (c.blocked)
			sigaddset(&mask, c.sig);
		// Each case gets a new target, so neither a pending signal nor a changed action leaks into
		// the next one.
		KT_ASSERT(t, target_start(&tg, mask));
		task_struct* p = tg.th.task;
		{
			unsigned long flags = spin_lock_irqsave(&p->sighand->siglock);
			// Signal numbers start at 1 and the table at 0, hence the minus one. The lock keeps a
			// sender from reading the action while it changes.
			p->sighand->action[c.sig - 1].handler = c.handler;
			spin_unlock_irqrestore(&p->sighand->siglock, flags);
		}
		// The result is 0 for dropped and kept signals alike, so the outcome has to be read from
		// the pending sets.
		KT_EXPECT_EQ(t, signal_send_to_group_checked(c.sig, SEND_SIG_PRIV, p), 0);
		KT_EXPECT_EQ(t, pending_in(p, c.sig), c.kept);
		// The queue must agree with the bit; an entry without a bit, or a bit without an entry,
		// shows up here.
		KT_EXPECT_EQ(t, list_empty(&p->signal->shared_pending.list), !c.kept);
		target_stop(&tg);
	}
}

void ignoring_a_signal_drops_its_pending_entries(ktest_ctx* t)
{
	sigset_t m, old;
	siginitset(&m, sigmask(SIGUSR1));
	// SIGUSR1 is blocked first so that the send below leaves it pending on the test thread instead
	// of having it delivered.
	KT_ASSERT_EQ(t, sigprocmask(SIG_BLOCK, &m, &old), 0);
	siginfo i = queued_info(SIGUSR1, 5);
	KT_EXPECT_EQ(t, send_sig_info(SIGUSR1, &i, current), 0);
	KT_EXPECT(t, sigismember(&current->pending.signal, SIGUSR1));
	k_sigaction ign = { SIG_IGN, 0, nullptr, {} }, dfl = { SIG_DFL, 0, nullptr, {} }, prev;
	// Changing the action to SIG_IGN must discard what is already pending, bit and queue entry
	// both, even though the signal is blocked at this moment.
	KT_EXPECT_EQ(t, do_sigaction(SIGUSR1, &ign, &prev), 0);
	KT_EXPECT(t, !sigismember(&current->pending.signal, SIGUSR1));
	KT_EXPECT_EQ(t, queued_entries(&current->pending, SIGUSR1), 0);
	// Puts back the action that the call above stored in prev, so later cases see the table
	// unchanged.
	KT_EXPECT_EQ(t, do_sigaction(SIGUSR1, &prev, nullptr), 0);
	(void)dfl;
	KT_EXPECT_EQ(t, sigprocmask(SIG_SETMASK, &old, nullptr), 0);
}

void stop_signals_and_sigcont_cancel_each_other(ktest_ctx* t)
{
	target tg;
	KT_ASSERT(t, target_start(&tg, all_blockable()));
	task_struct* p = tg.th.task;
	// SIGSTOP cannot be blocked; it stays pending here because the target sleeps uninterruptibly
	// and never gets to act on it.
	KT_EXPECT_EQ(t, signal_send_to_group_checked(SIGSTOP, SEND_SIG_PRIV, p), 0);
	KT_EXPECT_EQ(t, signal_send_to_group_checked(SIGTSTP, SEND_SIG_PRIV, p), 0);
	KT_EXPECT(t, pending_in(p, SIGSTOP) && pending_in(p, SIGTSTP));
	// Sending SIGCONT throws away pending stop signals at the send itself, without the target
	// having to run. Otherwise the process would be continued and then stop again on an older
	// signal.
	KT_EXPECT_EQ(t, signal_send_to_group_checked(SIGCONT, SEND_SIG_PRIV, p), 0);
	KT_EXPECT(t, !pending_in(p, SIGSTOP) && !pending_in(p, SIGTSTP));
	KT_EXPECT(t, pending_in(p, SIGCONT));
	// The reverse direction: a new stop signal removes the pending SIGCONT, so the later of the
	// two wins.
	KT_EXPECT_EQ(t, signal_send_to_group_checked(SIGTTOU, SEND_SIG_PRIV, p), 0);
	KT_EXPECT(t, !pending_in(p, SIGCONT));
	KT_EXPECT(t, pending_in(p, SIGTTOU));
	// Queue entries went with the bits.
	KT_EXPECT_EQ(t, queued_entries(&p->signal->shared_pending, SIGCONT), 0);
	target_stop(&tg);
}

// Writing the continue report must not clear the flag that protects the
// init process from signals.
void sigcont_report_keeps_the_unkillable_flag(ktest_ctx* t)
{
	target tg;
	KT_ASSERT(t, target_start(&tg, all_blockable()));
	signal_group* s = tg.th.task->signal;
	// Two starting points for SIGCONT: a group that has fully stopped, and one whose stop is still
	// under way, which is shown by a nonzero group_stop_count.
	const unsigned states[] = { SIGNAL_STOP_STOPPED, 0u };
	for (unsigned state : states) {
		unsigned long flags = spin_lock_irqsave(&tg.th.task->sighand->siglock);
		// The state is forged under the handler lock, since the send path reads and rewrites the
		// same flags under it.
		s->flags = SIGNAL_UNKILLABLE | state;
		s->group_stop_count = state ? 0 : 1;
		spin_unlock_irqrestore(&tg.th.task->sighand->siglock, flags);
		KT_EXPECT_EQ(t, signal_send_to_group_checked(SIGCONT, SEND_SIG_PRIV, tg.th.task), 0);
		KT_EXPECT(t, (s->flags & SIGNAL_UNKILLABLE) != 0);
		KT_EXPECT(t, (s->flags & SIGNAL_STOP_CONTINUED) != 0);
		// A completed stop is reported to the parent as continued. A stop cut short is reported as
		// stopped, because the parent has not yet heard of it: state 0 with a count of 1 gives
		// SIGNAL_CLD_STOPPED.
		KT_EXPECT_EQ(t, s->flags & SIGNAL_CLD_MASK, state ? SIGNAL_CLD_CONTINUED : SIGNAL_CLD_STOPPED);
		KT_EXPECT_EQ(t, s->group_stop_count, 0);
	}
	// The flags were made up for this case, so they are cleared before the thread is let go to
	// exit.
	s->flags = 0;
	target_stop(&tg);
}

// A signal whose default is plain termination starts the group exit within the send. SIGQUIT and
// SIGSEGV dump core by default, so they just pend until the target handles them itself.
void fatal_default_signal_kills_the_whole_process_at_once(ktest_ctx* t)
{
	struct {
		int sig;
		bool group_exit;
	} cases[] = { { SIGTERM, true }, { SIGRTMIN + 8, true }, { SIGUSR2, true }, { SIGQUIT, false },
		{ SIGSEGV, false }, { SIGCHLD, false } };
	for (auto& c : cases) {
		target tg;
		sigset_t none;
		sigemptyset(&none);
		KT_ASSERT(t, target_start(&tg, none));
		task_struct* p = tg.th.task;
		KT_EXPECT_EQ(t, signal_send_to_group_checked(c.sig, SEND_SIG_PRIV, p), 0);
		KT_EXPECT_EQ(t, (p->signal->flags & SIGNAL_GROUP_EXIT) != 0, c.group_exit);
		// The group exit reaches a thread as a SIGKILL in its private set, whatever signal caused
		// it; the cause is kept in group_exit_code.
		KT_EXPECT_EQ(t, sigismember(&p->pending.signal, SIGKILL), c.group_exit);
		if (c.group_exit)
			KT_EXPECT_EQ(t, p->signal->group_exit_code, c.sig);
		// Default-ignored signals are not even kept.
		KT_EXPECT_EQ(t, pending_in(p, c.sig), c.sig != SIGCHLD);
		target_stop(&tg);
	}
}

// Runs fn in a kernel thread whose credentials are uid 1000 without
// capabilities.
struct unprivileged_run {
	void (*fn)(void*);
	void* arg;
};

void drop_to_uid_1000()
{
	cred* n = prepare_creds();
	if (!n)
		return;
	// Every user id is changed together, so that no remaining root id can satisfy the uid
	// comparison in the permission check.
	n->uid = n->euid = n->suid = n->fsuid = 1000;
	// The capabilities go too, since a sender with the kill capability passes the check without
	// any matching uid.
	n->effective = n->permitted = {};
	(void)commit_creds(n);
}

// The credentials are dropped inside the new thread, so the test thread keeps its own and can
// still clean up.
void unprivileged_body(void* arg)
{
	auto* r = static_cast<unprivileged_run*>(arg);
	drop_to_uid_1000();
	r->fn(r->arg);
}

// The join makes it fine for the run record and the argument to live on the caller's stack, and
// the results are complete on return. If the thread cannot be created, fn does not run and the
// argument stays as it was.
void run_unprivileged(void (*fn)(void*), void* arg)
{
	unprivileged_run r = { fn, arg };
	ktest_thread th;
	if (ktest_thread_run(&th, unprivileged_body, &r, "ktest-unpriv"))
		ktest_thread_join(&th);
}

struct permission_probe {
	task_struct* root_target;
	task_struct* same_uid_target;
	// Results of the five sends. The test starts them at 1, which is neither success nor -EPERM,
	// so a send that never ran cannot pass for either.
	int usr1_to_root, probe_to_root, cont_to_root, priv_to_root, usr1_to_same;
};

// Just records results; the checks are made by the test thread after the join. SEND_SIG_NOINFO is
// judged like a user's kill, while SEND_SIG_PRIV marks a signal from the kernel.
void permission_probe_body(void* arg)
{
	auto* pp = static_cast<permission_probe*>(arg);
	pp->usr1_to_root = signal_send_to_group_checked(SIGUSR1, SEND_SIG_NOINFO, pp->root_target);
	// Signal 0 sends nothing but still goes through the permission check, so it must fail like
	// SIGUSR1 does.
	pp->probe_to_root = signal_send_to_group_checked(0, SEND_SIG_NOINFO, pp->root_target);
	pp->cont_to_root = signal_send_to_group_checked(SIGCONT, SEND_SIG_NOINFO, pp->root_target);
	pp->priv_to_root = signal_send_to_group_checked(SIGUSR2, SEND_SIG_PRIV, pp->root_target);
	pp->usr1_to_same = signal_send_to_group_checked(SIGUSR1, SEND_SIG_NOINFO, pp->same_uid_target);
}

void unprivileged_sender_needs_a_matching_uid(ktest_ctx* t)
{
	target root, same;
	KT_ASSERT(t, target_start(&root, all_blockable()));
	KT_ASSERT(t, target_start(&same, all_blockable()));
	// The second target runs as uid 1000 too.
	cred* n = prepare_creds();
	KT_ASSERT(t, n != nullptr);
	// The sender's ids are compared with the target's uid and saved uid, so these two decide
	// whether the send is allowed.
	n->uid = n->suid = 1000;
	const cred* old = same.th.task->real_cred;
	same.th.task->real_cred = n;
	permission_probe pp = { root.th.task, same.th.task, 1, 1, 1, 1, 1 };
	run_unprivileged(permission_probe_body, &pp);
	// The original pointer goes back before the reference to n is dropped, so the target is never
	// left with released credentials when it exits.
	same.th.task->real_cred = old;
	put_cred(n);
	KT_EXPECT_EQ(t, pp.usr1_to_root, -EPERM);
	KT_EXPECT_EQ(t, pp.probe_to_root, -EPERM);
	// SIGCONT within the session and kernel-sent signals pass.
	KT_EXPECT_EQ(t, pp.cont_to_root, 0);
	KT_EXPECT_EQ(t, pp.priv_to_root, 0);
	KT_EXPECT_EQ(t, pp.usr1_to_same, 0);
	KT_EXPECT(t, !pending_in(root.th.task, SIGUSR1));
	KT_EXPECT(t, pending_in(same.th.task, SIGUSR1));
	target_stop(&root);
	target_stop(&same);
}

// Thread a leads a new group, b is moved into it, and outside stays in the group it was started
// in. The last one proves that the send does not spill over.
void process_group_send_reaches_every_member(ktest_ctx* t)
{
	target a, b, outside;
	KT_ASSERT(t, target_start(&a, all_blockable(), true));
	KT_ASSERT(t, target_start(&b, all_blockable()));
	KT_ASSERT(t, target_start(&outside, all_blockable()));
	::pid* pg = task_pid(a.th.task);
	{
		irq_save_guard g;
		pid_change_for_task(b.th.task, PIDTYPE_PGID, pg);
	}
	KT_EXPECT_EQ(t, kill_pgrp(pg, SIGUSR1, 1), 0);
	KT_EXPECT(t, pending_in(a.th.task, SIGUSR1));
	KT_EXPECT(t, pending_in(b.th.task, SIGUSR1));
	KT_EXPECT(t, !pending_in(outside.th.task, SIGUSR1));
	// Through kill with a negative pid, too.
	KT_EXPECT_EQ(t, sys_kill(-pid_vnr(pg), SIGUSR2), 0);
	KT_EXPECT(t, pending_in(a.th.task, SIGUSR2) && pending_in(b.th.task, SIGUSR2));
	KT_EXPECT(t, !pending_in(outside.th.task, SIGUSR2));
	// A group without members.
	KT_EXPECT_EQ(t, kill_pgrp(task_pid(outside.th.task), SIGUSR1, 1), -ESRCH);
	target_stop(&a);
	target_stop(&b);
	target_stop(&outside);
}

void kill_and_tkill_reject_bad_targets(ktest_ctx* t)
{
	target tg;
	KT_ASSERT(t, target_start(&tg, all_blockable()));
	int nr = tg.th.task->pid_nr;
	// The calls run while the array is being initialised, in the order written. The last one is
	// the single call that queues a signal, and the checks after the loop depend on that.
	struct {
		long got, want;
	} cases[] = {
		{ sys_tkill(0, SIGUSR1), -EINVAL }, { sys_tgkill(0, nr, SIGUSR1), -EINVAL },
		{ sys_tgkill(nr + 100000, nr, SIGUSR1), -ESRCH }, { sys_kill(nr, 65), -EINVAL },
		{ sys_kill(30000, SIGUSR1), -ESRCH }, { sys_tkill(nr, 0), 0 }, { sys_tgkill(nr, nr, SIGUSR2), 0 },
	};
	for (auto& c : cases)
		KT_EXPECT_EQ(t, c.got, c.want);
	// The signal sits in the private set because tgkill addresses one thread; a send through kill
	// would have used the shared set.
	KT_EXPECT(t, sigismember(&tg.th.task->pending.signal, SIGUSR2));
	siginfo info;
	KT_EXPECT_EQ(t, dequeue_from(tg.th.task, &info), SIGUSR2);
	KT_EXPECT_EQ(t, info.si_code, SI_TKILL);
	// The sender is identified by its process id, not its thread id.
	KT_EXPECT_EQ(t, info.fields.kill.pid, current->tgid);
	// rt_sigqueueinfo refuses records that pose as the kernel or kill.
	addr_limit_guard g(KERNEL_DS);
	siginfo q = queued_info(SIGRTMIN, 9);
	// SI_USER would make the record look as if kill had sent it, so the call is refused. The same
	// record with SI_QUEUE passes and arrives with its value of 9.
	q.si_code = SI_USER;
	KT_EXPECT_EQ(t, sys_rt_sigqueueinfo(nr, SIGRTMIN, ktest_kbuf(&q)), -EPERM);
	q.si_code = SI_QUEUE;
	KT_EXPECT_EQ(t, sys_rt_sigqueueinfo(nr, SIGRTMIN, ktest_kbuf(&q)), 0);
	KT_EXPECT_EQ(t, dequeue_from(tg.th.task, &info), SIGRTMIN);
	KT_EXPECT_EQ(t, info.fields.rt.value.sival_int, 9);
	target_stop(&tg);
}

// The source is filled with 0x55 and the destination with 0xaa, so each union word shows whether
// it was copied. This guards against kernel stack bytes reaching user space: just the words that
// belong to the kind of signal may leave.
void siginfo_copy_writes_only_the_class_fields(ktest_ctx* t)
{
	struct {
		int code;
		// What user space sees once the internal class bits are stripped: __SI_RT | 7 arrives as
		// 7. Codes that user space may set itself, such as SI_QUEUE, pass unchanged together with
		// the whole record.
		int user_code;
		unsigned words;   // union words copied; 29 = the whole record
	} cases[] = {
		{ SI_USER, 0, 2 }, { SI_KERNEL, 0x80, 2 }, { CLD_EXITED, 1, 5 }, { CLD_STOPPED, 5, 5 },
		{ SI_TIMER, -2, 3 }, { SEGV_MAPERR, 1, 1 }, { POLL_IN, 1, 2 }, { __SI_RT | 7, 7, 3 },
		{ SI_QUEUE, -1, 29 }, { SI_TKILL, -6, 29 },
	};
	addr_limit_guard g(KERNEL_DS);
	for (auto& c : cases) {
		siginfo from, to;
		memset(&from, 0x55, sizeof(from));
		memset(&to, 0xaa, sizeof(to));
		from.si_signo = SIGUSR1;
		from.si_errno = 3;
		from.si_code = c.code;
		KT_EXPECT_EQ(t, copy_siginfo_to_user(ktest_kbuf(&to), &from), 0);
		KT_EXPECT_EQ(t, to.si_signo, SIGUSR1);
		KT_EXPECT_EQ(t, to.si_errno, 3);
		KT_EXPECT_EQ(t, to.si_code, c.user_code);
		// For SI_TIMER, words 0 to 2 must read 0x55555555 and words 3 to 28 must still hold
		// 0xaaaaaaaa.
		auto* w = reinterpret_cast<u32*>(&to.fields);
		for (unsigned i = 0; i < 29; i++)
			KT_EXPECT_EQ(t, w[i], i < c.words ? 0x55555555u : 0xaaaaaaaau);
	}
}

void handler_installed_by_signal_runs_once_and_unmasked(ktest_ctx* t)
{
	// A made-up address. It is never called, because signal_get_next_to_deliver picks the signal
	// and hands back its action without entering the handler.
	auto handler = reinterpret_cast<sighandler_t>(0x1234);
	long old = sys_signal(SIGUSR1, handler);
	KT_EXPECT_EQ(t, old, 0);
	KT_EXPECT_EQ(t, send_sig(SIGUSR1, current, 1), 0);
	siginfo info;
	k_sigaction ka;
	KT_EXPECT_EQ(t, signal_get_next_to_deliver(&info, &ka, nullptr, nullptr), SIGUSR1);
	// The action is copied out before the one-shot reset, so ka still holds the handler while the
	// table below already shows SIG_DFL.
	KT_EXPECT(t, ka.handler == handler);
	KT_EXPECT_EQ(t, ka.flags, SA_RESETHAND | SA_NODEFER);
	KT_EXPECT_EQ(t, info.si_code, SI_KERNEL);
	KT_EXPECT(t, current->sighand->action[SIGUSR1 - 1].handler == SIG_DFL);
	KT_EXPECT(t, !signal_pending(current));
	// The kernel-only signals take no action but can be read.
	addr_limit_guard g(KERNEL_DS);
	k_sigaction n = { SIG_IGN, 0, nullptr, {} }, o;
	// The last argument is the size of the signal set in bytes: 64 signals make 8. Any other size
	// is refused, as the call with 4 shows.
	KT_EXPECT_EQ(t, sys_rt_sigaction(SIGKILL, ktest_kbuf(&n), nullptr, 8), -EINVAL);
	KT_EXPECT_EQ(t, sys_rt_sigaction(SIGSTOP, ktest_kbuf(&n), nullptr, 8), -EINVAL);
	KT_EXPECT_EQ(t, sys_rt_sigaction(SIGKILL, nullptr, ktest_kbuf(&o), 8), 0);
	KT_EXPECT_EQ(t, sys_rt_sigaction(SIGUSR1, ktest_kbuf(&n), nullptr, 4), -EINVAL);
	// Valid numbers run from 1 to 64, so 0 and 65 test both edges, and this even for a call that
	// just reads.
	KT_EXPECT_EQ(t, sys_rt_sigaction(0, nullptr, ktest_kbuf(&o), 8), -EINVAL);
	KT_EXPECT_EQ(t, sys_rt_sigaction(65, nullptr, ktest_kbuf(&o), 8), -EINVAL);
	// A stored mask never holds SIGKILL or SIGSTOP.
	n = { SIG_IGN, 0, nullptr, {} };
	sigfillset(&n.mask);
	KT_EXPECT_EQ(t, sys_rt_sigaction(SIGUSR2, ktest_kbuf(&n), ktest_kbuf(&o), 8), 0);
	KT_EXPECT(t, !sigismember(&current->sighand->action[SIGUSR2 - 1].mask, SIGKILL));
	KT_EXPECT(t, !sigismember(&current->sighand->action[SIGUSR2 - 1].mask, SIGSTOP));
	// The action read by the earlier call is written back, which leaves SIGUSR2 as it was.
	KT_EXPECT_EQ(t, sys_rt_sigaction(SIGUSR2, ktest_kbuf(&o), nullptr, 8), 0);
}

// Works on the test thread's own mask, so the mask is saved at the start and put back as the last
// step.
void mask_calls_keep_kill_and_stop_unblocked(ktest_ctx* t)
{
	addr_limit_guard g(KERNEL_DS);
	sigset_t saved = current->blocked;
	sigset_t all;
	sigfillset(&all);
	sigset_t old;
	KT_EXPECT_EQ(t, sys_rt_sigprocmask(SIG_SETMASK, ktest_kbuf(&all), ktest_kbuf(&old), 8), 0);
	KT_EXPECT(t, !sigismember(&current->blocked, SIGKILL) && !sigismember(&current->blocked, SIGSTOP));
	KT_EXPECT(t, sigismember(&current->blocked, SIGRTMAX));
	// The valid operations are 0, 1 and 2, so 3 is the first one out of range.
	KT_EXPECT_EQ(t, sys_rt_sigprocmask(3, ktest_kbuf(&all), ktest_kbuf(&old), 8), -EINVAL);
	KT_EXPECT_EQ(t, sys_rt_sigprocmask(SIG_SETMASK, ktest_kbuf(&all), ktest_kbuf(&old), 16), -EINVAL);
	sigset_t one;
	siginitset(&one, sigmask(SIGUSR1));
	KT_EXPECT_EQ(t, sys_rt_sigprocmask(SIG_UNBLOCK, ktest_kbuf(&one), nullptr, 8), 0);
	KT_EXPECT(t, !sigismember(&current->blocked, SIGUSR1));
	// ssetmask replaces the whole set (the high word empties).
	unsigned long before = current->blocked.sig[0];
	// This old call covers just the low 32 signals and returns the former low word. SIGKILL is
	// filtered out of the new value, leaving SIGUSR2 alone.
	long low = sys_ssetmask(static_cast<int>(sigmask(SIGUSR2) | sigmask(SIGKILL)));
	KT_EXPECT_EQ(t, static_cast<unsigned long>(low), before);
	KT_EXPECT_EQ(t, current->blocked.sig[0], sigmask(SIGUSR2));
	// The high word was full after the SIG_SETMASK call above, so a zero here proves that it was
	// cleared and not left alone.
	KT_EXPECT_EQ(t, current->blocked.sig[1], 0ul);
	KT_EXPECT_EQ(t, sys_sgetmask(), static_cast<long>(sigmask(SIGUSR2)));
	(void)sigprocmask(SIG_SETMASK, &saved, nullptr);
}

void timed_wait_takes_a_pending_signal_or_times_out(ktest_ctx* t)
{
	addr_limit_guard g(KERNEL_DS);
	sigset_t saved = current->blocked;
	sigset_t set;
	// The signal has to be blocked while it is waited for; otherwise it could be delivered in the
	// usual way before the wait takes it.
	siginitset(&set, sigmask(SIGUSR2));
	(void)sigprocmask(SIG_BLOCK, &set, nullptr);
	siginfo info;
	// A zero timeout polls once. One billion nanoseconds is one more than the field may hold, and
	// negative seconds are invalid too.
	timespec zero = { 0, 0 }, bad = { 0, 1000000000 }, neg = { -1, 0 };
	KT_EXPECT_EQ(t, sys_rt_sigtimedwait(ktest_kbuf(&set), ktest_kbuf(&info), ktest_kbuf(&zero), 8), -EAGAIN);
	KT_EXPECT_EQ(t, sys_rt_sigtimedwait(ktest_kbuf(&set), ktest_kbuf(&info), ktest_kbuf(&bad), 8), -EINVAL);
	KT_EXPECT_EQ(t, sys_rt_sigtimedwait(ktest_kbuf(&set), ktest_kbuf(&info), ktest_kbuf(&neg), 8), -EINVAL);
	KT_EXPECT_EQ(t, sys_rt_sigtimedwait(ktest_kbuf(&set), ktest_kbuf(&info), ktest_kbuf(&zero), 4), -EINVAL);
	siginfo q = queued_info(SIGUSR2, 31);
	KT_EXPECT_EQ(t, send_sig_info(SIGUSR2, &q, current), 0);
	sigset_t pend;
	KT_EXPECT_EQ(t, sys_rt_sigpending(ktest_kbuf(&pend), 8), 0);
	KT_EXPECT(t, sigismember(&pend, SIGUSR2));
	// Clearing the record makes sure that the values checked next come from this call.
	memset(&info, 0, sizeof(info));
	KT_EXPECT_EQ(t, sys_rt_sigtimedwait(ktest_kbuf(&set), ktest_kbuf(&info), ktest_kbuf(&zero), 8), SIGUSR2);
	KT_EXPECT_EQ(t, info.si_signo, SIGUSR2);
	KT_EXPECT_EQ(t, info.si_code, SI_QUEUE);
	KT_EXPECT_EQ(t, info.fields.rt.value.sival_int, 31);
	// A short wait runs out.
	timespec shortwait = { 0, 2000000 };
	KT_EXPECT_EQ(t, sys_rt_sigtimedwait(ktest_kbuf(&set), ktest_kbuf(&info), ktest_kbuf(&shortwait), 8), -EAGAIN);
	// The wait unblocks its signals for as long as it sleeps. After a timeout the old mask must be
	// back in place and the saved copy empty, or SIGUSR2 would stay unblocked.
	KT_EXPECT(t, sigisemptyset(&current->saved_blocked));
	KT_EXPECT(t, sigismember(&current->blocked, SIGUSR2));
	(void)sigprocmask(SIG_SETMASK, &saved, nullptr);
}

void alternate_stack_rules(ktest_ctx* t)
{
	alignas(4) static char area[4096];
	unsigned long base = reinterpret_cast<unsigned long>(area);
	addr_limit_guard g(KERNEL_DS);
	stack_t ss = { area, 0, sizeof(area) }, old;
	// The third argument is the caller's stack pointer. This one lies 4096 bytes past the end of
	// the area, so the caller counts as not running on it.
	unsigned long outside = base + 8192;
	KT_EXPECT_EQ(t, sigaltstack_update(nullptr, ktest_kbuf(&old), outside), 0);
	KT_EXPECT_EQ(t, old.ss_flags, SS_DISABLE);
	// One size is a single byte below the minimum; the other record has a flag value that is no
	// known mode.
	stack_t small = { area, 0, MINSIGSTKSZ - 1 }, badflags = { area, 4, sizeof(area) };
	KT_EXPECT_EQ(t, sigaltstack_update(ktest_kbuf(&small), nullptr, outside), -ENOMEM);
	KT_EXPECT_EQ(t, sigaltstack_update(ktest_kbuf(&badflags), nullptr, outside), -EINVAL);
	KT_EXPECT_EQ(t, sigaltstack_update(ktest_kbuf(&ss), nullptr, outside), 0);
	// base + 100 lies inside the area, so the same stack is now reported as in use.
	KT_EXPECT_EQ(t, sigaltstack_update(nullptr, ktest_kbuf(&old), base + 100), 0);
	KT_EXPECT_EQ(t, old.ss_flags, SS_ONSTACK);
	KT_EXPECT(t, old.ss_sp == area);
	KT_EXPECT_EQ(t, old.ss_size, sizeof(area));
	// No change while running on it.
	stack_t off = { nullptr, SS_DISABLE, 0 };
	KT_EXPECT_EQ(t, sigaltstack_update(ktest_kbuf(&off), nullptr, base + 100), -EPERM);
	KT_EXPECT_EQ(t, sigaltstack_update(nullptr, ktest_kbuf(&old), outside), 0);
	KT_EXPECT_EQ(t, old.ss_flags, 0);
	// Allowed now that the stack pointer is outside. It also clears the task's fields, so no
	// pointer to the area stays behind.
	KT_EXPECT_EQ(t, sigaltstack_update(ktest_kbuf(&off), nullptr, outside), 0);
	KT_EXPECT_EQ(t, current->sas_ss_size, 0u);
	KT_EXPECT_EQ(t, current->sas_ss_sp, 0ul);
}

// --- job control ----------------------------------------------------------

// A thread that takes its signals the way the return to user mode does.
struct job {
	ktest_thread th;
	bool own_group;
	volatile bool ready, quit;
	// rounds counts how often a signal was taken and last keeps the latest result. Tests watch
	// rounds to know that a signal has been dealt with, even one that was dropped.
	volatile int rounds, last;
};

// Unlike target_body, this thread blocks nothing and sleeps interruptibly, so it wakes and acts on
// each signal. Stops and kills take effect inside signal_get_next_to_deliver: a stopped job is
// held within that call.
void job_body(void* arg)
{
	auto* j = static_cast<job*>(arg);
	signal_handlers_reset(current, 1);
	sigset_t none;
	sigemptyset(&none);
	(void)sigprocmask(SIG_SETMASK, &none, nullptr);
	flush_signals(current);
	if (j->own_group) {
		irq_save_guard g;
		pid_change_for_task(current, PIDTYPE_PGID, task_pid(current));
	}
	j->ready = true;
	while (!j->quit) {
		if (signal_pending(current)) {
			siginfo info;
			k_sigaction ka;
			j->last = signal_get_next_to_deliver(&info, &ka, nullptr, nullptr);
			j->rounds = j->rounds + 1;
			continue;
		}
		// The state is set before the conditions are tested again. A signal or quit arriving in
		// between then makes the task runnable, and schedule returns instead of sleeping through
		// it.
		set_current_state(TASK_INTERRUPTIBLE);
		if (!signal_pending(current) && !j->quit)
			schedule();
		__set_current_state(TASK_RUNNING);
	}
}

bool job_start(job* j, bool own_group)
{
	j->own_group = own_group;
	j->ready = false;
	j->quit = false;
	j->rounds = 0;
	j->last = 0;
	if (!ktest_thread_run(&j->th, job_body, j, "ktest-job"))
		return false;
	return ktest_wait_until([&] { return j->ready && ktest_task_sleeps(j->th.task); });
}

void job_end(job* j)
{
	// quit must be set before the wake-up, or the thread could look at it too early and go back to
	// sleep, leaving the join to wait forever.
	j->quit = true;
	wake_up_process(j->th.task);
	ktest_thread_join(&j->th);
}

// Both parts are needed: the task's own state shows that this thread has stopped, and the group
// flag that the stop is complete for the process. TASK_WAKEKILL is what lets SIGKILL still wake
// it.
bool job_stopped(job* j)
{
	task_struct* p = j->th.task;
	return p->state == (TASK_STOPPED | TASK_WAKEKILL) && (p->signal->flags & SIGNAL_STOP_STOPPED);
}

void sigstop_stops_and_sigcont_continues(ktest_ctx* t)
{
	job j;
	KT_ASSERT(t, job_start(&j, false));
	task_struct* p = j.th.task;
	KT_EXPECT_EQ(t, signal_send_to_group_checked(SIGSTOP, SEND_SIG_PRIV, p), 0);
	KT_ASSERT(t, ktest_wait_until([&] { return job_stopped(&j); }));
	KT_EXPECT_EQ(t, p->exit_code, SIGSTOP);
	KT_EXPECT_EQ(t, p->signal->group_exit_code, SIGSTOP);
	KT_EXPECT(t, !signal_take_continued(p, false));
	// A stopped process ignores other signals until continued.
	KT_EXPECT_EQ(t, signal_send_to_group_checked(SIGCHLD, SEND_SIG_PRIV, p), 0);
	// Gives the job a chance to run, so that a wrong wake-up would show in the next check.
	ktest_yield_n(3);
	KT_EXPECT(t, job_stopped(&j));
	KT_EXPECT_EQ(t, signal_send_to_group_checked(SIGCONT, SEND_SIG_PRIV, p), 0);
	// The sender sets this flag itself, so it can be checked without waiting for the job to run.
	KT_EXPECT(t, (p->signal->flags & SIGNAL_STOP_CONTINUED) != 0);
	KT_EXPECT(t, !(p->signal->flags & SIGNAL_STOP_STOPPED));
	// The first thread to run reports the continue and clears the report.
	KT_ASSERT(t, ktest_wait_until([&] { return ktest_task_sleeps(p) && !(p->signal->flags & SIGNAL_CLD_MASK); }));
	KT_EXPECT_EQ(t, p->state, TASK_INTERRUPTIBLE);
	KT_EXPECT_EQ(t, p->exit_code, 0);
	// The first call takes the continue report and clears it, so the second finds nothing and one
	// continue is reported once.
	KT_EXPECT(t, signal_take_continued(p, true));
	KT_EXPECT(t, !signal_take_continued(p, true));
	job_end(&j);
}

// An orphaned group has nobody in its session who could continue it, so the terminal stop signals
// are dropped there. SIGSTOP stops the process regardless.
void sigtstp_is_dropped_in_an_orphaned_group_sigstop_is_not(ktest_ctx* t)
{
	struct {
		int sig;
		bool own_group;   // a group whose parent is outside it, in the session
		bool stops;
	} cases[] = {
		{ SIGTSTP, false, false }, { SIGTTIN, false, false }, { SIGSTOP, false, true },
		{ SIGTSTP, true, true }, { SIGTTOU, true, true },
	};
	for (auto& c : cases) {
		job j;
		KT_ASSERT(t, job_start(&j, c.own_group));
		task_struct* p = j.th.task;
		KT_EXPECT_EQ(t, signal_send_to_group_checked(c.sig, SEND_SIG_PRIV, p), 0);
		if (c.stops) {
			KT_EXPECT(t, ktest_wait_until([&] { return job_stopped(&j); }));
			KT_EXPECT_EQ(t, p->exit_code, c.sig);
			KT_EXPECT_EQ(t, signal_send_to_group_checked(SIGCONT, SEND_SIG_PRIV, p), 0);
		}
		// A nonzero round count shows that the signal was really taken, which matters for the
		// dropped ones where no stop can be seen. The empty report bits show that a continue has
		// been fully handled.
		KT_EXPECT(t, ktest_wait_until([&] { return j.rounds >= 1 && ktest_task_sleeps(p) &&
			!(p->signal->flags & SIGNAL_CLD_MASK); }));
		KT_EXPECT_EQ(t, p->state, TASK_INTERRUPTIBLE);
		KT_EXPECT(t, !pending_in(p, c.sig));
		job_end(&j);
	}
}

void sigkill_ends_a_stopped_task(ktest_ctx* t)
{
	job j;
	KT_ASSERT(t, job_start(&j, false));
	task_struct* p = j.th.task;
	// The job ends by itself here, so an extra reference keeps its task structure valid for the
	// checks after the exit. For the same reason the case has no job_end.
	get_task_struct(p);
	KT_EXPECT_EQ(t, signal_send_to_group_checked(SIGSTOP, SEND_SIG_PRIV, p), 0);
	KT_ASSERT(t, ktest_wait_until([&] { return job_stopped(&j); }));
	KT_EXPECT_EQ(t, signal_send_to_group_checked(SIGKILL, SEND_SIG_PRIV, p), 0);
	KT_EXPECT(t, ktest_wait_until([&] { return p->exit_state != 0; }));
	KT_EXPECT_EQ(t, p->exit_code, SIGKILL);
	KT_EXPECT(t, (p->flags & PF_SIGNALED) != 0);
	put_task_struct(p);
}

// With the default action a SIGCONT to a running process would be dropped. With a handler it has
// to wake the sleeper and be returned for delivery; the handler address is never called.
void sigcont_with_a_user_handler_wakes_the_task(ktest_ctx* t)
{
	job j;
	KT_ASSERT(t, job_start(&j, false));
	task_struct* p = j.th.task;
	{
		unsigned long flags = spin_lock_irqsave(&p->sighand->siglock);
		p->sighand->action[SIGCONT - 1].handler = reinterpret_cast<sighandler_t>(0x4000);
		spin_unlock_irqrestore(&p->sighand->siglock, flags);
	}
	int before = j.rounds;
	KT_EXPECT_EQ(t, signal_send_to_group_checked(SIGCONT, SEND_SIG_PRIV, p), 0);
	KT_EXPECT(t, ktest_wait_until([&] { return j.rounds > before && ktest_task_sleeps(p); }));
	KT_EXPECT_EQ(t, j.last, SIGCONT);
	job_end(&j);
}

// Every action of a thread with its own table, set to a handler or to
// ignore, with flags, a full mask and a restorer; reset with and without
// forcing.  The first action found wrong after each reset is recorded.
struct reset_probe {
	ktest_thread th;
	// Index of the first wrong action for each kind of reset, or -1 when none was found.
	int bad_kept = -1, bad_forced = -1;
};

// Every third action is ignored and the others get a handler. The values depend on the index, so
// an entry written to the wrong place is noticed, and the constant bit keeps flags nonzero even at
// index 0.
void reset_probe_fill(k_sigaction* act)
{
	irq_save_guard g;
	for (int i = 0; i < static_cast<int>(_NSIG); i++) {
		act[i].handler = i % 3 == 0 ? SIG_IGN : reinterpret_cast<sighandler_t>(0x1000 + i);
		act[i].flags = 0x10000000u | static_cast<unsigned>(i);
		act[i].restorer = reinterpret_cast<void (*)()>(0x2000 + i);
		act[i].mask.sig[0] = act[i].mask.sig[1] = ~0ul;
	}
}

// Index 3 must stay SIG_IGN after a plain reset but become SIG_DFL after a forced one; index 4
// becomes SIG_DFL in both. Flags and mask must be empty, while the restorer has to keep the value
// from the fill.
int reset_probe_first_bad(const k_sigaction* act, bool forced)
{
	for (int i = 0; i < static_cast<int>(_NSIG); i++) {
		sighandler_t want = !forced && i % 3 == 0 ? SIG_IGN : SIG_DFL;
		if (act[i].handler != want || act[i].flags || act[i].mask.sig[0] || act[i].mask.sig[1] ||
		    act[i].restorer != reinterpret_cast<void (*)()>(0x2000 + i))
			return i;
	}
	return -1;
}

void reset_probe_body(void* arg)
{
	auto* r = static_cast<reset_probe*>(arg);
	k_sigaction* act = current->sighand->action;
	reset_probe_fill(act);
	signal_handlers_reset(current, 0);
	r->bad_kept = reset_probe_first_bad(act, false);
	// The first reset has emptied most of the table, so it is filled again; otherwise the forced
	// reset would have little left to prove.
	reset_probe_fill(act);
	signal_handlers_reset(current, 1);
	r->bad_forced = reset_probe_first_bad(act, true);
}

void handler_reset_defaults_every_action_and_keeps_ignored_ones_unless_forced(ktest_ctx* t)
{
	reset_probe r;
	KT_ASSERT(t, ktest_thread_run(&r.th, reset_probe_body, &r, "ktest-sigreset"));
	ktest_thread_join(&r.th);
	KT_EXPECT_EQ(t, r.bad_kept, -1);
	KT_EXPECT_EQ(t, r.bad_forced, -1);
}

} // namespace

KTEST_SUITE(signal,
	KTEST_CASE(handler_reset_defaults_every_action_and_keeps_ignored_ones_unless_forced),
	KTEST_CASE(classic_signals_pend_once_rt_signals_queue_in_order),
	KTEST_CASE(ignored_signals_are_dropped_unless_blocked),
	KTEST_CASE(ignoring_a_signal_drops_its_pending_entries),
	KTEST_CASE(stop_signals_and_sigcont_cancel_each_other),
	KTEST_CASE(fatal_default_signal_kills_the_whole_process_at_once),
	KTEST_CASE(sigcont_report_keeps_the_unkillable_flag),
	KTEST_CASE(unprivileged_sender_needs_a_matching_uid),
	KTEST_CASE(process_group_send_reaches_every_member),
	KTEST_CASE(kill_and_tkill_reject_bad_targets),
	KTEST_CASE(siginfo_copy_writes_only_the_class_fields),
	KTEST_CASE(handler_installed_by_signal_runs_once_and_unmasked),
	KTEST_CASE(mask_calls_keep_kill_and_stop_unblocked),
	KTEST_CASE(timed_wait_takes_a_pending_signal_or_times_out),
	KTEST_CASE(alternate_stack_rules));

// These cases share the job thread, which acts on its signals. They read its task state, so each
// waits for the job to settle before checking.
KTEST_SUITE(signal_jobctl,
	KTEST_CASE(sigstop_stops_and_sigcont_continues),
	KTEST_CASE(sigtstp_is_dropped_in_an_orphaned_group_sigstop_is_not),
	KTEST_CASE(sigkill_ends_a_stopped_task),
	KTEST_CASE(sigcont_with_a_user_handler_wakes_the_task));
