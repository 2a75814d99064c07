// The signal core: pending sets and queue entries, the rules that keep,
// drop or queue a signal, the choice of the receiving thread, the sending
// entry points, dequeuing, group stop and the parent notifications, and
// the per-process records that fork copies and exit releases.
#include <asm/irqflags.h>
#include <asm/thread_info.h>
#include <zuvex/bug.h>
#include <zuvex/capability.h>
#include <zuvex/coredump.h>
#include <zuvex/cred.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/itimer.h>
#include <zuvex/kernel.h>
#include <zuvex/posix-timers.h>
#include <zuvex/printk.h>
#include <zuvex/proc.h>
#include <zuvex/rcupdate.h>
#include <zuvex/security.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/uaccess.h>
#include <zuvex/user_account.h>
#include <zuvex/time.h>
#include <zuvex/tty.h>
#include "signal_internal.h"

using namespace signal_impl;

// Moves a signal from its sender to a handler, a stop or the death of the process. A send passes
// prepare_signal, which may drop it, enters the thread's own or the shared pending set, and
// complete_signal picks a thread to wake. The receiving thread runs signal_get_next_to_deliver,
// which dequeues the signal and acts on it. Sending and dequeuing need the siglock of the handler
// table; it is released before a parent is told of a stop, since that takes the parent's lock.
// TIF_SIGPENDING caches whether a thread has work and is recomputed after dequeuing.
sighand init_sighand;
signal_group init_signals;
int fatal_signal_reports;
int print_unhandled_signals = 1;

namespace {

kmem_cache* sigqueue_cachep;
kmem_cache* sighand_cachep;
kmem_cache* signal_cachep;

// Clock ticks (1/100 s) from scheduler ticks (1/1000 s).

bool has_pending_signals(const sigset_t* signal, const sigset_t* blocked)
{
	return (signal->sig[0] & ~blocked->sig[0]) | (signal->sig[1] & ~blocked->sig[1]);
}

// Sets the flag when t has something to do; never clears it.
bool recalc_sigpending_tsk(task_struct* t)
{
	// A group stop counts as work even with no signal pending, since each thread has to come in
	// and join it.
	if (t->signal->group_stop_count > 0 || has_pending_signals(&t->pending.signal, &t->blocked) ||
	    has_pending_signals(&t->signal->shared_pending.signal, &t->blocked)) {
		set_ti_thread_flag(t->stack, TIF_SIGPENDING);
		return true;
	}
	return false;
}

// Gives the lowest pending signal that is not in mask, or 0. Bit b of word w stands for signal w *
// 32 + b + 1, so bit 0 of word 1 is signal 33.
int next_signal(const pending_set* pending, const sigset_t* mask)
{
	for (int w = 0; w < _NSIG_WORDS; w++) {
		unsigned long x = pending->signal.sig[w] & ~mask->sig[w];
		if (x)
			return w * 32 + __builtin_ctzl(x) + 1;
	}
	return 0;
}

// Charges the entry to the receiver's account and holds a reference to that account until
// sigqueue_free. The count is raised before the test and so includes the new entry: with a limit
// of 4096 the 4096th passes and the next is refused unless override is set. On null the charge has
// been undone.
sigqueue* sigqueue_alloc(task_struct* t, gfp_t flags, bool override)
{
	user_account* u = user_account_ref(t->real_cred->account);
	atomic_inc(&u->pending_signals);
	sigqueue* q = nullptr;
	if (override || static_cast<unsigned long>(atomic_read(&u->pending_signals)) <= task_rlimit(t, RLIMIT_SIGPENDING))
		q = kmem_cache_alloc_obj<sigqueue>(sigqueue_cachep, flags);
	if (!q) {
		atomic_dec(&u->pending_signals);
		user_account_put(u);
		return nullptr;
	}
	INIT_LIST_HEAD(&q->list);
	q->flags = 0;
	q->user = u;
	return q;
}

// A preallocated entry belongs to its timer and survives this call; a caller that means to free
// one clears SIGQUEUE_PREALLOC first.
void sigqueue_free(sigqueue* q)
{
	if (q->flags & SIGQUEUE_PREALLOC)
		return;
	atomic_dec(&q->user->pending_signals);
	user_account_put(q->user);
	kmem_cache_free(sigqueue_cachep, q);
}

void flush_sigqueue(pending_set* s)
{
	sigemptyset(&s->signal);
	while (!list_empty(&s->list)) {
		auto* q = container_of(s->list.next, &sigqueue::list);
		// The entry's own links are reset because a preallocated one lives on, and its empty list
		// later tells sigqueue_send_prealloc that it is not queued.
		list_del_init(&q->list);
		sigqueue_free(q);
	}
}

// Kernel-internal copies: the header and five words, or all of a record
// a user process queued.
void copy_siginfo(siginfo* to, const siginfo* from)
{
	// 12 header bytes plus 20 make 32, enough for the child record, the longest that
	// copy_siginfo_to_user sends for kernel codes. Bytes of the target beyond that keep their old
	// contents.
	if (from->si_code < 0)
		memcpy(to, from, sizeof(*to));
	else
		memcpy(to, from, 12 + 5 * 4);
}

// Takes the oldest entry for sig. The pending bit stays set while a second entry with that number
// is queued, so two queued copies of a real-time signal need two calls. A bit without an entry, as
// SEND_SIG_FORCED or a failed allocation leaves it, yields a zeroed record with just the number.
void collect_signal(int sig, pending_set* list, siginfo* info)
{
	sigqueue* first = nullptr;
	bool second = false;
	for (list_head* l = list->list.next; l != &list->list; l = l->next) {
		auto* q = container_of(l, &sigqueue::list);
		if (q->info.si_signo == sig) {
			if (first) {
				second = true;
				break;
			}
			first = q;
		}
	}
	if (!second)
		sigdelset(&list->signal, sig);
	if (first) {
		list_del_init(&first->list);
		copy_siginfo(info, &first->info);
		sigqueue_free(first);
	} else {
		memset(info, 0, sizeof(*info));
		info->si_signo = sig;
	}
}

int dequeue_from(task_struct* t, pending_set* pending, const sigset_t* mask, siginfo* info)
{
	int sig = next_signal(pending, mask);
	if (!sig)
		return 0;
	// The notifier can hold back a signal in its mask: on a return of 0 the signal stays pending
	// and nothing is reported. It runs under the siglock and must not take it.
	if (t->notifier && sigismember(t->notifier_mask, sig) && !t->notifier(t->notifier_data)) {
		clear_ti_thread_flag(t->stack, TIF_SIGPENDING);
		return 0;
	}
	collect_signal(sig, pending, info);
	return sig;
}

// A blocked signal is kept even when its action is to ignore it, because the action may change
// before it is unblocked. A traced task keeps it too, so that the tracer gets to see it.
bool sig_ignored(task_struct* t, int sig)
{
	if (sigismember(&t->blocked, sig) || sigismember(&t->saved_blocked, sig))
		return false;
	if (!sig_handler_ignored(&t->sighand->action[sig - 1], sig))
		return false;
	return !task_traced(t);
}

// Keeps the process's flags that are not stop or report state.
void set_stop_flags(signal_group* s, unsigned flags)
{
	// SIGNAL_STOP_DEQUEUED is dropped here as well, so the next group stop needs a newly dequeued
	// stop signal.
	s->flags = (s->flags & SIGNAL_UNKILLABLE) | flags;
}

// The job-control side effects of a send; false when the signal is dropped.
bool prepare_signal(int sig, task_struct* p)
{
	signal_group* s = p->signal;
	// During a core dump only SIGKILL gets through; the sender of any other signal still gets 0.
	if (s->flags & SIGNAL_GROUP_COREDUMP)
		return sig == SIGKILL;
	if (s->flags & SIGNAL_GROUP_EXIT) {
		// Nothing else to do: the process is dying.
	} else if (sig_kernel_stop(sig)) {
		// Stop signals and SIGCONT cancel each other when sent: the opposite kind is removed from
		// the shared set and every thread's set, even if the new signal is then ignored or
		// blocked.
		sigset_t m;
		siginitset(&m, sigmask(SIGCONT));
		rm_from_all(p, &m);
	} else if (sig == SIGCONT) {
		sigset_t m;
		siginitset(&m, SIG_KERNEL_STOP_MASK);
		rm_from_all(p, &m);
		for_each_thread(p, [&](task_struct* t) {
			sighandler_t h = t->sighand->action[SIGCONT - 1].handler;
			// A thread with a SIGCONT handler gets its pending flag before it wakes, so that it
			// looks for the signal, which is queued only later in the same send. It is also woken
			// from an interruptible sleep, not just from a stop.
			if (h != SIG_DFL && h != SIG_IGN && !sigismember(&t->blocked, SIGCONT)) {
				set_ti_thread_flag(t->stack, TIF_SIGPENDING);
				wake_up_task_in_state(t, TASK_STOPPED | TASK_INTERRUPTIBLE);
			} else {
				wake_up_task_in_state(t, TASK_STOPPED);
			}
		});
		// The stop was complete, so the parent is owed a report. It is only flagged here, and
		// signal_get_next_to_deliver sends it once the siglock can be dropped.
		if (s->flags & SIGNAL_STOP_STOPPED) {
			set_stop_flags(s, SIGNAL_CLD_CONTINUED | SIGNAL_STOP_CONTINUED);
			s->group_stop_count = 0;
			s->group_exit_code = 0;
		} else if (s->group_stop_count > 0) {
			// Stopping but not yet stopped: report the stop only.
			set_stop_flags(s, SIGNAL_CLD_STOPPED | SIGNAL_STOP_CONTINUED);
			s->group_stop_count = 0;
			s->group_exit_code = 0;
		} else {
			// Calls off a stop signal that was dequeued but not yet acted on:
			// signal_group_stop_join starts no stop without this flag.
			s->flags &= ~SIGNAL_STOP_DEQUEUED;
		}
	}
	return !sig_ignored(p, sig);
}

bool wants_signal(int sig, task_struct* t)
{
	if (sigismember(&t->blocked, sig))
		return false;
	if (t->flags & PF_EXITING)
		return false;
	// Comes before the state test so that SIGKILL can choose a stopped or traced thread, which
	// other signals leave alone.
	if (sig == SIGKILL)
		return true;
	if (t->state & (TASK_STOPPED | TASK_TRACED))
		return false;
	// A thread that already has work is passed over for one that has none; current qualifies
	// anyway, as it is running and needs no wakeup.
	return t == current || !signal_pending(t);
}

bool sig_fatal(task_struct* p, int sig)
{
	return !sig_kernel_ignore(sig) && !sig_kernel_stop(sig) && p->sighand->action[sig - 1].handler == SIG_DFL;
}

// Chooses a thread for a signal that is already in its pending set. p is tried first; a
// process-wide signal then goes round the ring from curr_target, which is moved so that the next
// search starts where this one ended. If no thread wants it, nobody is woken and it stays pending
// until a thread recalculates its flag.
void complete_signal(int sig, task_struct* p, bool group)
{
	signal_group* s = p->signal;
	task_struct* t;
	if (wants_signal(sig, p)) {
		t = p;
	} else if (!group || next_thread(p) == p) {
		return;
	} else {
		t = s->curr_target;
		while (!wants_signal(sig, t)) {
			t = next_thread(t);
			if (t == s->curr_target)
				return;
		}
		s->curr_target = t;
	}
	// Core-dumping signals are left out because the thread that dequeues one has to write the dump
	// in signal_get_next_to_deliver. A traced thread is left out, except for SIGKILL, so that its
	// tracer sees the signal first.
	if (sig_fatal(p, sig) && !(s->flags & (SIGNAL_UNKILLABLE | SIGNAL_GROUP_EXIT)) &&
	    !sigismember(&t->saved_blocked, sig) && (sig == SIGKILL || !task_traced(t)) &&
	    !sig_kernel_coredump(sig)) {
		// The whole process dies at once: every thread gets SIGKILL.
		s->flags = SIGNAL_GROUP_EXIT;
		s->group_exit_code = sig;
		s->group_stop_count = 0;
		for_each_thread(p, [](task_struct* th) {
			// Only the bit is set; collect_signal makes up the record. The wakeup with resume also
			// reaches threads in a group stop, which sleep with TASK_WAKEKILL.
			sigaddset(&th->pending.signal, SIGKILL);
			signal_wake_task(th, 1);
		});
		return;
	}
	signal_wake_task(t, sig == SIGKILL);
}

siginfo* si_special(int priv) { return priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO; }

bool si_fromuser(const siginfo* info)
{
	// SI_USER is 0 and codes supplied by user processes are negative, so anything up to 0 counts
	// as sent by a user and has to pass the permission checks.
	return info == SEND_SIG_NOINFO || (!is_si_special(info) && info->si_code <= 0);
}

void fill_child_info(siginfo* info, task_struct* tsk, task_struct* parent, int sig, bool with_dead)
{
	memset(info, 0, sizeof(*info));
	info->si_signo = sig;
	info->fields.child.pid = task_pid_nr_ns(tsk, task_active_pid_ns(parent));
	info->fields.child.uid = tsk->real_cred->uid;
	unsigned long ut = tsk->utime, st = tsk->stime;
	// Threads that have already left added their times to the shared record in exit_signal_record.
	// The exit report includes them; a stop report gives the times of tsk alone.
	if (with_dead && tsk->signal) {
		ut += tsk->signal->utime;
		st += tsk->signal->stime;
	}
	info->fields.child.utime = jiffies_to_clock_t(static_cast<long>(ut));
	info->fields.child.stime = jiffies_to_clock_t(static_cast<long>(st));
}

void wake_parent(task_struct* parent)
{
	// The parent may already have given up its signal record in exit_signal_record.
	if (parent->signal)
		__wake_up_sync(&parent->signal->wait_chldexit, TASK_INTERRUPTIBLE, 1);
	child_exit_wake();
}

} // namespace

namespace signal_impl {

bool sig_handler_ignored(const k_sigaction* ka, int sig)
{
	return ka->handler == SIG_IGN || (ka->handler == SIG_DFL && sig_kernel_ignore(sig));
}

void rm_from_pending(pending_set* s, const sigset_t* mask)
{
	sigset_t m;
	// No common bit means no matching entry either, as entries are queued together with their bit
	// under one hold of the siglock, so the list need not be walked.
	sigandsets(&m, mask, &s->signal);
	if (sigisemptyset(&m))
		return;
	signandsets(&s->signal, &s->signal, mask);
	for (list_head* l = s->list.next; l != &s->list;) {
		// Read first, because the entry may be freed in this round.
		list_head* next = l->next;
		auto* q = container_of(l, &sigqueue::list);
		if (sigismember(mask, q->info.si_signo)) {
			list_del_init(&q->list);
			sigqueue_free(q);
		}
		l = next;
	}
}

void rm_from_all(task_struct* p, const sigset_t* mask)
{
	rm_from_pending(&p->signal->shared_pending, mask);
	for_each_thread(p, [&](task_struct* t) { rm_from_pending(&t->pending, mask); });
}

// Signals from the kernel pass at once. For others the caller's uid or euid must equal the
// target's uid or suid, or the caller needs CAP_KILL; SIGCONT is also allowed within one session.
// The security hook can still refuse after that.
int check_kill_permission(int sig, siginfo* info, task_struct* t)
{
	if (!valid_signal(sig))
		return -EINVAL;
	if (!si_fromuser(info))
		return 0;
	const cred* c = current_cred();
	const cred* tc = t->real_cred;
	if (c->euid != tc->suid && c->euid != tc->uid && c->uid != tc->suid && c->uid != tc->uid &&
	    !capable(CAP_KILL)) {
		if (sig != SIGCONT)
			return -EPERM;
		::pid* sid = task_session(t);
		if (sid && sid != task_session(current))
			return -EPERM;
	}
	return security_may_kill(t, info, sig, 0);
}

} // namespace signal_impl

// --- boot, fork and exit --------------------------------------------------

namespace {

// Leaves the actions alone: copy_sighand and sighand_unshare_for_exec copy them over the unzeroed
// cache memory, and the static boot table starts zeroed.
void sighand_init_fields(sighand* sh)
{
	atomic_set(&sh->count, 1);
	spin_lock_init(&sh->siglock);
	INIT_LIST_HEAD(&sh->signalfd_wqh.task_list);
}

void signal_group_init_fields(signal_group* s, task_struct* p)
{
	atomic_set(&s->count, 1);
	atomic_set(&s->live, 1);
	INIT_LIST_HEAD(&s->wait_chldexit.task_list);
	s->curr_target = p;
	pending_set_init(&s->shared_pending);
	INIT_LIST_HEAD(&s->posix_timers);
	hrtimer_init(&s->real_itimer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	s->real_itimer.function = itimer_real_fire;
	for (auto& l : s->cpu_timers)
		INIT_LIST_HEAD(&l);
}

} // namespace

// The boot task's records, before any cache exists.
void __init signal_boot_task_setup(task_struct* p)
{
	sighand_init_fields(&init_sighand);
	// The extra reference keeps the count of this static record from reaching 0, where sighand_put
	// has a BUG_ON because the record did not come from the cache.
	atomic_set(&init_sighand.count, 2);
	signal_group_init_fields(&init_signals, p);
	atomic_set(&init_signals.count, 2);
	for (auto& r : init_signals.rlim)
		r = { RLIM_INFINITY, RLIM_INFINITY };
	// These exceptions must follow the loop, which sets every limit to infinity. The soft stack
	// limit is 8 << 20 bytes, or 8 MiB, and a soft core limit of 0 can be raised, as its hard
	// limit is infinite. copy_signal hands the limits on to new processes.
	init_signals.rlim[RLIMIT_CORE] = { 0, RLIM_INFINITY };
	init_signals.rlim[RLIMIT_STACK] = { 8u << 20, RLIM_INFINITY };
	init_signals.rlim[RLIMIT_NOFILE] = { 1024, 1024 };
	init_signals.rlim[RLIMIT_MEMLOCK] = { 64u << 10, 64u << 10 };
	init_signals.rlim[RLIMIT_MSGQUEUE] = { 819200, 819200 };
	init_signals.rlim[RLIMIT_NICE] = { 0, 0 };
	init_signals.rlim[RLIMIT_RTPRIO] = { 0, 0 };
	// Until the thread limit is computed at boot.
	init_signals.rlim[RLIMIT_NPROC] = { 4096, 4096 };
	init_signals.rlim[RLIMIT_SIGPENDING] = { 4096, 4096 };
	p->signal = &init_signals;
	p->sighand = &init_sighand;
	sigemptyset(&p->blocked);
	sigemptyset(&p->saved_blocked);
	pending_set_init(&p->pending);
	p->sas_ss_sp = p->sas_ss_size = 0;
	p->notifier = nullptr;
	p->last_signal_info = nullptr;
}

// The init process takes no default action but for a group exit.
void init_process_mark_unkillable()
{
	unsigned long flags = spin_lock_irqsave(&current->sighand->siglock);
	current->signal->flags |= SIGNAL_UNKILLABLE;
	spin_unlock_irqrestore(&current->sighand->siglock, flags);
}

// Has to run before the first fork or queued signal, which allocate from these caches. The boot
// task needs none of them, as its records are static. A failed creation panics, so the results are
// not tested.
void __init signal_caches_init()
{
	sigqueue_cachep = kmem_cache_create("sigqueue", sizeof(sigqueue), 0, SLAB_PANIC_IF_FAILED, nullptr);
	sighand_cachep = kmem_cache_create("sighand_cache", sizeof(sighand), 0,
		SLAB_HW_ALIGN | SLAB_PANIC_IF_FAILED, nullptr);
	signal_cachep = kmem_cache_create("signal_cache", sizeof(signal_group), 0, SLAB_PANIC_IF_FAILED, nullptr);
}

unsigned long task_rlimit_nproc(task_struct* p)
{
	return task_rlimit(p, RLIMIT_NPROC);
}

unsigned long task_rlimit_stack(task_struct* p)
{
	return task_rlimit(p, RLIMIT_STACK);
}

namespace {

// print-fatal-signals=<n>: report fatal core-dumping signals.
int __init fatal_signal_reports_option(char* str)
{
	fatal_signal_reports = static_cast<int>(simple_strtol(str, nullptr, 0));
	return 1;
}
__setup("print-fatal-signals=", fatal_signal_reports_option);

} // namespace

int copy_sighand(unsigned long clone_flags, task_struct* p)
{
	if (clone_flags & CLONE_SIGHAND) {
		atomic_inc(&current->sighand->count);
		p->sighand = current->sighand;
		return 0;
	}
	auto* sh = kmem_cache_alloc_obj<sighand>(sighand_cachep, GFP_KERNEL);
	// Stored before the test, so a failed allocation leaves null here, which exit_sighand accepts.
	p->sighand = sh;
	if (!sh)
		return -ENOMEM;
	sighand_init_fields(sh);
	memcpy(sh->action, current->sighand->action, sizeof(sh->action));
	return 0;
}

int copy_signal(unsigned long clone_flags, task_struct* p)
{
	if (clone_flags & 0x00010000) {   // a thread of the caller's process
		atomic_inc(&current->signal->count);
		atomic_inc(&current->signal->live);
		p->signal = current->signal;
		return 0;
	}
	// Zeroed, so times, stop state and flags start afresh, SIGNAL_UNKILLABLE included; only what
	// is copied below is inherited.
	auto* s = kmem_cache_zalloc_obj<signal_group>(signal_cachep, GFP_KERNEL);
	p->signal = s;
	if (!s)
		return -ENOMEM;
	signal_group_init_fields(s, p);
	signal_group* cur = current->signal;
	s->leader = 0;
	tty_ctty_inherit(p, current);
	s->pgrp_nr = cur->pgrp_nr;
	s->session_nr = cur->session_nr;
	s->leader_pid = nullptr;
	unsigned long flags = spin_lock_irqsave(&current->sighand->siglock);
	memcpy(s->rlim, cur->rlim, sizeof(s->rlim));
	spin_unlock_irqrestore(&current->sighand->siglock, flags);
	return 0;
}

void sighand_put(sighand* sh)
{
	if (atomic_dec_and_test(&sh->count)) {
		BUG_ON(sh == &init_sighand);
		kmem_cache_free(sighand_cachep, sh);
	}
}

// Gives t a handler table of its own, so that later changes to its actions do not reach tasks that
// shared the old one. A count of 1 means it is private already. On -ENOMEM t keeps the old table.
int sighand_unshare_for_exec(task_struct* t)
{
	sighand* old = t->sighand;
	if (atomic_read(&old->count) == 1)
		return 0;
	auto* sh = kmem_cache_alloc_obj<sighand>(sighand_cachep, GFP_KERNEL);
	if (!sh)
		return -ENOMEM;
	sighand_init_fields(sh);
	{
		// Senders find the table through the task with interrupts off.
		write_lock_irq_guard tasks(&tasklist_lock);
		spin_guard actions(&old->siglock);
		memcpy(sh->action, old->action, sizeof(sh->action));
		t->sighand = sh;
	}
	// Released only after t points to the new table and the locks are dropped, since this may free
	// the old table and the lock inside it.
	sighand_put(old);
	return 0;
}

void signal_group_put(signal_group* s)
{
	if (atomic_dec_and_test(&s->count)) {
		BUG_ON(s == &init_signals);
		// Each entry still queued holds memory and a reference to an account, which would leak
		// with the record.
		flush_sigqueue(&s->shared_pending);
		hrtimer_cancel(&s->real_itimer);
		tty_signal_release(s);
		kmem_cache_free(signal_cachep, s);
	}
}

void exit_sighand(task_struct* p)
{
	sighand* sh = p->sighand;
	if (!sh)
		return;
	// From here on task_sighand_lock finds null, and send_sig_info answers -ESRCH.
	p->sighand = nullptr;
	sighand_put(sh);
}

void exit_signal_record(task_struct* p)
{
	signal_group* s = p->signal;
	if (!s)
		return;
	unsigned long flags = local_irq_save();
	// Other references remain, so this thread's figures are added to the shared record before they
	// vanish with it. The last holder skips this.
	if (atomic_read(&s->count) > 1) {
		// The count still includes this thread, whose reference goes in signal_group_put below;
		// notify_count has to allow for that.
		if (s->group_exit_task && s->notify_count == atomic_read(&s->count))
			wake_up_process(s->group_exit_task);
		// complete_signal starts its search at curr_target, so it must not name a thread that is
		// leaving.
		if (s->curr_target == p)
			s->curr_target = next_thread(p);
		s->utime += p->utime;
		s->stime += p->stime;
		s->gtime += p->gtime;
		s->nvcsw += p->voluntary_switches;
		s->nivcsw += p->involuntary_switches;
		s->min_flt += p->min_flt;
		s->maj_flt += p->maj_flt;
		s->sum_sched_runtime += p->fair.sum_exec;
	}
	flush_sigqueue(&p->pending);
	p->signal = nullptr;
	clear_ti_thread_flag(p->stack, TIF_SIGPENDING);
	local_irq_restore(flags);
	signal_group_put(s);
}

void signal_exit_prepare(task_struct* t)
{
	// A lone thread, or one whose process is already exiting, has nobody to hand its signals to,
	// so the flag is set without the lock.
	if (next_thread(t) == t || (t->signal->flags & SIGNAL_GROUP_EXIT)) {
		t->flags |= PF_EXITING;
		return;
	}
	bool group_stop = false;
	spin_lock_irq(&t->sighand->siglock);
	// Set under the siglock: later sends fail wants_signal for this thread, and a signal sent
	// earlier is seen by the test below.
	t->flags |= PF_EXITING;
	if (signal_pending(t)) {
		// A process-wide signal may have chosen this thread: another
		// must take it now.
		for (task_struct* o = next_thread(t); o != t; o = next_thread(o))
			if (!signal_pending(o) && !(o->flags & PF_EXITING))
				recalc_sigpending_and_wake(o);
		// This thread was counted among those still to stop. If it was the last, going from 1 to
		// 0, the stop is complete now and this thread has to report it.
		if (t->signal->group_stop_count > 0 && !--t->signal->group_stop_count) {
			set_stop_flags(t->signal, SIGNAL_STOP_STOPPED);
			group_stop = true;
		}
	}
	spin_unlock_irq(&t->sighand->siglock);
	if (group_stop) {
		read_lock(&tasklist_lock);
		signal_notify_parent_cldstop(t, CLD_STOPPED);
		read_unlock(&tasklist_lock);
	}
}

// Changes other threads' pending sets without locking, so the caller must hold the siglock. A stop
// in progress is abandoned, as its threads will die instead of joining it.
void thread_group_kill_others(task_struct* p)
{
	p->signal->group_stop_count = 0;
	for (task_struct* t = next_thread(p); t != p; t = next_thread(t)) {
		if (t->exit_state)
			continue;
		sigaddset(&t->pending.signal, SIGKILL);
		signal_wake_task(t, 1);
	}
}

// The same test that signal_notify_parent_exit makes on the parent's action; the two have to
// agree.
bool task_ignores_child_exit(task_struct* p)
{
	if (!p->sighand)
		return false;
	const k_sigaction* ka = &p->sighand->action[SIGCHLD - 1];
	return ka->handler == SIG_IGN || (ka->flags & SA_NOCLDWAIT);
}

// With consume, the flag is read and cleared under one hold of the lock, so one continue is taken
// by one caller. Without it the next caller sees the flag again. A task without a handler table
// gives false.
bool signal_take_continued(task_struct* p, bool consume)
{
	sighand* sh;
	unsigned long flags = task_sighand_lock(p, &sh);
	if (!sh)
		return false;
	bool r = p->signal->flags & SIGNAL_STOP_CONTINUED;
	if (r && consume)
		p->signal->flags &= ~SIGNAL_STOP_CONTINUED;
	task_sighand_unlock(sh, flags);
	return r;
}

void flush_signals(task_struct* t)
{
	unsigned long flags = spin_lock_irqsave(&t->sighand->siglock);
	clear_ti_thread_flag(t->stack, TIF_SIGPENDING);
	flush_sigqueue(&t->pending);
	flush_sigqueue(&t->signal->shared_pending);
	spin_unlock_irqrestore(&t->sighand->siglock, flags);
}

void signals_ignore_all(task_struct* t)
{
	unsigned long flags = spin_lock_irqsave(&t->sighand->siglock);
	for (auto& ka : t->sighand->action)
		ka.handler = SIG_IGN;
	spin_unlock_irqrestore(&t->sighand->siglock, flags);
	// Comes after the actions are set, so that a signal arriving in between is dropped by
	// sig_ignored, unless it is blocked or the task is traced.
	flush_signals(t);
}

// With force_default even ignored signals go back to SIG_DFL; otherwise SIG_IGN is kept and only
// handlers are reset. Flags and masks are cleared either way. No lock is taken here.
void signal_handlers_reset(task_struct* t, int force_default)
{
	if (force_default) {
		// Every action to the default, two a step: each helper program's
		// start resets all of them.
		static_assert(_NSIG % 2 == 0);
		k_sigaction* ka = t->sighand->action;
		for (k_sigaction* end = ka + _NSIG; ka != end; ka += 2) {
			ka[0].handler = SIG_DFL;
			ka[0].flags = 0;
			sigemptyset(&ka[0].mask);
			ka[1].handler = SIG_DFL;
			ka[1].flags = 0;
			sigemptyset(&ka[1].mask);
		}
		return;
	}
	for (auto& ka : t->sighand->action) {
		if (ka.handler != SIG_IGN)
			ka.handler = SIG_DFL;
		ka.flags = 0;
		sigemptyset(&ka.mask);
	}
}

void signal_flush_timer_signals()
{
	task_struct* t = current;
	unsigned long flags = spin_lock_irqsave(&t->sighand->siglock);
	pending_set* sets[] = { &t->pending, &t->signal->shared_pending };
	for (pending_set* s : sets) {
		// Bits of signals without an entry survive; timer entries go.
		sigset_t kept = s->signal;
		for (list_head* l = s->list.next; l != &s->list; l = l->next)
			sigdelset(&kept, container_of(l, &sigqueue::list)->info.si_signo);
		for (list_head* l = s->list.next; l != &s->list;) {
			list_head* next = l->next;
			auto* q = container_of(l, &sigqueue::list);
			if (q->info.si_code == SI_TIMER) {
				list_del_init(&q->list);
				// sigqueue_free would leave a preallocated entry alone, so the mark goes first.
				// The timer must not use the entry after this.
				q->flags &= ~SIGQUEUE_PREALLOC;
				sigqueue_free(q);
			}
			l = next;
		}
		// Restores numbers that other entries still hold: with a timer entry and a user entry both
		// for signal 34, its bit is removed above and set again here.
		for (list_head* l = s->list.next; l != &s->list; l = l->next)
			sigaddset(&kept, container_of(l, &sigqueue::list)->info.si_signo);
		s->signal = kept;
	}
	spin_unlock_irqrestore(&t->sighand->siglock, flags);
}

bool signal_is_unhandled(task_struct* t, int sig)
{
	if (t->pid_nr == 1 || t->tgid == 1)
		return true;
	sighandler_t h = t->sighand->action[sig - 1].handler;
	return (h == SIG_DFL || h == SIG_IGN) && !task_traced(t);
}

// Looks at the thread's own set alone, which is where complete_signal and thread_group_kill_others
// put SIGKILL for each thread they kill.
bool __fatal_signal_pending(const task_struct* t)
{
	return sigismember(&t->pending.signal, SIGKILL);
}

// Blocks nothing by itself: dequeue_from asks the notifier about each signal in mask before taking
// it. The mask is kept as a pointer and must stay valid until unblock_all_signals.
void block_all_signals(int (*notifier)(void*), void* data, sigset_t* mask)
{
	unsigned long flags = spin_lock_irqsave(&current->sighand->siglock);
	current->notifier_mask = mask;
	current->notifier_data = data;
	current->notifier = notifier;
	spin_unlock_irqrestore(&current->sighand->siglock, flags);
}

void unblock_all_signals()
{
	unsigned long flags = spin_lock_irqsave(&current->sighand->siglock);
	current->notifier = nullptr;
	current->notifier_data = nullptr;
	// Signals the notifier held back are still pending; this makes the thread notice them.
	recalc_sigpending();
	spin_unlock_irqrestore(&current->sighand->siglock, flags);
}

// --- pending state --------------------------------------------------------

void recalc_sigpending()
{
	// The clearing is kept out of recalc_sigpending_tsk, which also runs on other threads; a flag
	// left set there costs one needless look.
	if (!recalc_sigpending_tsk(current))
		clear_thread_flag(TIF_SIGPENDING);
}

void recalc_sigpending_and_wake(task_struct* t)
{
	if (recalc_sigpending_tsk(t))
		signal_wake_task(t, 0);
}

// The flag is set before the wakeup, so the woken thread finds it. With resume, TASK_WAKEKILL adds
// killable sleepers and stopped threads to the interruptible ones.
void signal_wake_task(task_struct* t, int resume)
{
	set_ti_thread_flag(t->stack, TIF_SIGPENDING);
	long mask = TASK_INTERRUPTIBLE;
	if (resume)
		mask |= TASK_WAKEKILL;
	wake_up_task_in_state(t, mask);
}

// When *out is set, interrupts and preemption are off and task_sighand_unlock must follow. When it
// is null everything has been undone, and the caller must not unlock.
unsigned long task_sighand_lock(task_struct* t, sighand** out)
{
	// One processor: with interrupts off the table cannot be replaced
	// under us, so no retry is needed.
	unsigned long flags = local_irq_save();
	*out = t->sighand;
	if (*out)
		preempt_disable();
	else
		local_irq_restore(flags);
	return flags;
}

// The pair of task_sighand_lock, which returns the record locked or null:
// beyond the lock analysis.
void task_sighand_unlock(sighand* sh, unsigned long flags) __no_lock_analysis
{
	spin_unlock_irqrestore(&sh->siglock, flags);
}

// --- sending --------------------------------------------------------------

int send_signal_internal(int sig, siginfo* info, task_struct* t, bool group)
{
	// Runs first because a stop signal or SIGCONT has its side effects even when it is then
	// dropped. A dropped signal returns 0, just like one that was sent.
	if (!prepare_signal(sig, t))
		return 0;
	pending_set* pending = group ? &t->signal->shared_pending : &t->pending;
	// Classic signals are never queued twice.
	if (sig < SIGRTMIN && sigismember(&pending->signal, sig))
		return 0;
	if (info != SEND_SIG_FORCED) {
		// Classic signals made by the kernel may exceed RLIMIT_SIGPENDING, as a set holds at most
		// one of each number. Real-time signals and those with negative codes stay under the
		// limit, since a sender could pile them up.
		bool override = sig < SIGRTMIN && (is_si_special(info) || info->si_code >= 0);
		sigqueue* q = sigqueue_alloc(t, GFP_ATOMIC, override);
		if (q) {
			list_add_tail(&q->list, &pending->list);
			if (info == SEND_SIG_NOINFO) {
				memset(&q->info, 0, sizeof(q->info));
				q->info.si_signo = sig;
				q->info.si_code = SI_USER;
				q->info.fields.kill.pid = task_tgid_nr_ns(current, task_active_pid_ns(t));
				q->info.fields.kill.uid = current_uid();
			} else if (info == SEND_SIG_PRIV) {
				memset(&q->info, 0, sizeof(q->info));
				q->info.si_signo = sig;
				q->info.si_code = SI_KERNEL;
			} else {
				copy_siginfo(&q->info, info);
			}
		} else if (!is_si_special(info) && sig >= SIGRTMIN && info->si_code != SI_USER) {
			// A real-time signal must not lose its information.
			return -EAGAIN;
		}
	}
	wake_up_interruptible(&t->sighand->signalfd_wqh);
	// Set even without a queue entry, so a classic signal still arrives when memory or the limit
	// ran out, but with only its number.
	sigaddset(&pending->signal, sig);
	complete_signal(sig, t, group);
	return 0;
}

int send_sig_info(int sig, siginfo* info, task_struct* p)
{
	if (!valid_signal(sig))
		return -EINVAL;
	sighand* sh;
	unsigned long flags = task_sighand_lock(p, &sh);
	if (!sh)
		return -ESRCH;
	int r = send_signal_internal(sig, info, p, false);
	task_sighand_unlock(sh, flags);
	return r;
}

int send_sig(int sig, task_struct* p, int priv)
{
	return send_sig_info(sig, si_special(priv), p);
}

// Overrides a block or SIG_IGN by resetting the action to SIG_DFL, so that the signal takes effect
// at once. sig indexes the action table unchecked and must be a valid signal of at least 1.
int signal_force_send_info(int sig, siginfo* info, task_struct* t)
{
	sighand* sh;
	unsigned long flags = task_sighand_lock(t, &sh);
	if (!sh)
		return -ESRCH;
	k_sigaction* ka = &sh->action[sig - 1];
	bool ignored = ka->handler == SIG_IGN;
	bool blocked = sigismember(&t->blocked, sig);
	if (blocked || ignored) {
		ka->handler = SIG_DFL;
		if (blocked) {
			sigdelset(&t->blocked, sig);
			recalc_sigpending_and_wake(t);
		}
	}
	// Under the default action an unkillable process has to die as well; otherwise
	// signal_get_next_to_deliver would skip the signal.
	if (ka->handler == SIG_DFL)
		t->signal->flags &= ~SIGNAL_UNKILLABLE;
	int r = send_signal_internal(sig, info, t, false);
	task_sighand_unlock(sh, flags);
	return r;
}

void force_sig(int sig, task_struct* p)
{
	(void)signal_force_send_info(sig, SEND_SIG_PRIV, p);
}

void force_sig_info_fault(int sig, int code, unsigned long addr, task_struct* p)
{
	siginfo info;
	memset(&info, 0, sizeof(info));
	info.si_signo = sig;
	info.si_code = code;
	info.fields.fault.addr = reinterpret_cast<void*>(addr);
	(void)signal_force_send_info(sig, &info, p);
}

// If SIGSEGV itself is the signal that failed, its handler is reset so that the process dies
// instead of trying it again. For any other sig, an existing SIGSEGV handler still gets its
// chance.
int signal_force_segv(int sig, task_struct* p)
{
	if (sig == SIGSEGV) {
		sighand* sh;
		unsigned long flags = task_sighand_lock(p, &sh);
		if (sh) {
			sh->action[SIGSEGV - 1].handler = SIG_DFL;
			task_sighand_unlock(sh, flags);
		}
	}
	force_sig(SIGSEGV, p);
	return 0;
}

void trap_signal_send(int sig, int code, unsigned long addr, bool with_info)
{
	if (with_info)
		force_sig_info_fault(sig, code, addr, current);
	else
		force_sig(sig, current);
}

int signal_send_to_group_locked(int sig, siginfo* info, task_struct* p)
{
	return send_signal_internal(sig, info, p, true);
}

int signal_send_to_group_checked(int sig, siginfo* info, task_struct* p)
{
	int r = check_kill_permission(sig, info, p);
	// Signal 0 ends here: it tests existence and permission and sends nothing.
	if (r || !sig)
		return r;
	sighand* sh;
	unsigned long flags = task_sighand_lock(p, &sh);
	if (!sh)
		return -ESRCH;
	r = send_signal_internal(sig, info, p, true);
	task_sighand_unlock(sh, flags);
	return r;
}

void signal_send_group(int sig, task_struct* p)
{
	sighand* sh;
	unsigned long flags = task_sighand_lock(p, &sh);
	if (!sh)
		return;
	(void)send_signal_internal(sig, SEND_SIG_NOINFO, p, true);
	task_sighand_unlock(sh, flags);
}

int kill_pgrp_info(int sig, siginfo* info, ::pid* pgrp)
{
	bool success = false;
	int last = -ESRCH;
	read_lock(&tasklist_lock);
	for_each_pid_task(pgrp, PIDTYPE_PGID, [&](task_struct* p) {
		int err = signal_send_to_group_checked(sig, info, p);
		success |= !err;
		last = err;
	});
	read_unlock(&tasklist_lock);
	// One delivery is enough: results of -EPERM, 0 and -EPERM give 0. Otherwise the last error is
	// returned, and an empty group gives -ESRCH.
	return success ? 0 : last;
}

int kill_pgrp(::pid* pgrp, int sig, int priv)
{
	return kill_pgrp_info(sig, si_special(priv), pgrp);
}

int signal_send_to_pid(int sig, siginfo* info, ::pid* p)
{
	for (;;) {
		rcu_read_lock();
		task_struct* t = pid_task(p, PIDTYPE_PID);
		int err = -ESRCH;
		if (t)
			err = signal_send_to_group_checked(sig, info, t);
		rcu_read_unlock();
		// -ESRCH from a found task: it is being unhashed; look again.
		if (!t || err != -ESRCH)
			return err;
	}
}

int kill_pid(::pid* p, int sig, int priv)
{
	return signal_send_to_pid(sig, si_special(priv), p);
}

int signal_send_to_pid_nr(int sig, siginfo* info, int nr)
{
	// Keeps the result of find_vpid valid until signal_send_to_pid has used it; the read section
	// inside that call begins too late for this.
	rcu_read_lock();
	int r = signal_send_to_pid(sig, info, find_vpid(nr));
	rcu_read_unlock();
	return r;
}

int kill_pid_info_as_uid(int sig, siginfo* info, ::pid* pd, u32 uid, u32 euid, u32 secid)
{
	if (!valid_signal(sig))
		return -EINVAL;
	read_lock(&tasklist_lock);
	int r = -ESRCH;
	task_struct* p = pid_task(pd, PIDTYPE_PID);
	if (p) {
		const cred* tc = p->real_cred;
		// Compares the ids passed in, not those of current, and CAP_KILL does not help here.
		if (si_fromuser(info) && euid != tc->suid && euid != tc->uid && uid != tc->suid && uid != tc->uid) {
			r = -EPERM;
		} else {
			r = security_may_kill(p, info, sig, secid);
			if (!r && sig) {
				sighand* sh;
				unsigned long flags = task_sighand_lock(p, &sh);
				if (sh) {
					r = send_signal_internal(sig, info, p, true);
					task_sighand_unlock(sh, flags);
				}
			}
		}
	}
	read_unlock(&tasklist_lock);
	return r;
}

// --- preallocated entries of POSIX timers ---------------------------------

sigqueue* sigqueue_alloc_prealloc()
{
	// Made ahead of time so that sigqueue_send_prealloc needs no memory when it sends. The entry
	// counts against RLIMIT_SIGPENDING for as long as it exists.
	sigqueue* q = sigqueue_alloc(current, GFP_KERNEL, false);
	if (q)
		q->flags |= SIGQUEUE_PREALLOC;
	return q;
}

void sigqueue_free_prealloc(sigqueue* q)
{
	BUG_ON(!(q->flags & SIGQUEUE_PREALLOC));
	unsigned long flags = spin_lock_irqsave(&current->sighand->siglock);
	// The mark and the list are handled under one hold of the lock; a delivery in between could
	// leave the entry freed twice or not at all.
	q->flags &= ~SIGQUEUE_PREALLOC;
	// A queued entry is freed by its delivery.
	bool queued = !list_empty(&q->list);
	spin_unlock_irqrestore(&current->sighand->siglock, flags);
	if (!queued)
		sigqueue_free(q);
}

// Returns 0 if queued or merged, 1 if ignored and -1 if the task has no handler table. An entry
// still queued is not added again but counts an overrun, so three expiries before delivery give
// one signal with overrun 2.
int sigqueue_send_prealloc(sigqueue* q, task_struct* t, int group)
{
	BUG_ON(!(q->flags & SIGQUEUE_PREALLOC));
	sighand* sh;
	unsigned long flags = task_sighand_lock(t, &sh);
	if (!sh)
		return -1;
	int sig = q->info.si_signo;
	int r = 1;
	if (prepare_signal(sig, t)) {
		r = 0;
		if (!list_empty(&q->list)) {
			BUG_ON(q->info.si_code != SI_TIMER);
			q->info.fields.timer.overrun++;
		} else {
			q->info.fields.timer.overrun = 0;
			wake_up_interruptible(&sh->signalfd_wqh);
			pending_set* pending = group ? &t->signal->shared_pending : &t->pending;
			list_add_tail(&q->list, &pending->list);
			sigaddset(&pending->signal, sig);
			complete_signal(sig, t, group);
		}
	}
	task_sighand_unlock(sh, flags);
	return r;
}

// --- parent notifications -------------------------------------------------

int signal_notify_parent_exit(task_struct* tsk, int sig)
{
	BUG_ON(sig == -1);
	BUG_ON(tsk->state & (TASK_STOPPED | TASK_TRACED));
	task_struct* parent = tsk->parent;
	siginfo info;
	fill_child_info(&info, tsk, parent, sig, true);
	// The low seven bits hold a signal, 0x80 marks a core dump and the exit status starts at bit
	// 8. So 0x300 reports CLD_EXITED with 3, 9 reports CLD_KILLED with 9, and 0x8b reports
	// CLD_DUMPED with 11.
	int code = tsk->exit_code;
	if (code & 0x80) {
		info.si_code = CLD_DUMPED;
		info.fields.child.status = code & 0x7f;
	} else if (code & 0x7f) {
		info.si_code = CLD_KILLED;
		info.fields.child.status = code & 0x7f;
	} else {
		info.si_code = CLD_EXITED;
		info.fields.child.status = code >> 8;
	}
	sighand* psig = parent->sighand;
	if (!psig)
		return sig;
	unsigned long flags = spin_lock_irqsave(&psig->siglock);
	const k_sigaction* ka = &psig->action[SIGCHLD - 1];
	int result = sig;
	bool send = true;
	// Such a parent will not wait for the child, which -1 tells the caller, both as the result and
	// in exit_signal. With SA_NOCLDWAIT alone the signal is still sent; with SIG_IGN it is not.
	if (!task_traced(tsk) && sig == SIGCHLD && (ka->handler == SIG_IGN || (ka->flags & SA_NOCLDWAIT))) {
		tsk->exit_signal = -1;
		result = -1;
		send = ka->handler != SIG_IGN;
	}
	if (send && sig > 0 && valid_signal(sig))
		(void)send_signal_internal(sig, &info, parent, true);
	// Done even when no signal goes out, since the parent may be asleep waiting for a child.
	wake_parent(parent);
	spin_unlock_irqrestore(&psig->siglock, flags);
	return result;
}

void signal_notify_parent_cldstop(task_struct* tsk, int why)
{
	// A tracer hears about its own tracee. Otherwise the stop concerns the whole process, so the
	// real parent of the group leader is told.
	task_struct* parent = task_traced(tsk) ? tsk->parent : tsk->group_leader->real_parent;
	siginfo info;
	fill_child_info(&info, tsk, parent, SIGCHLD, false);
	info.si_code = why;
	switch (why) {
	case CLD_CONTINUED:
		info.fields.child.status = SIGCONT;
		break;
	case CLD_STOPPED:
		info.fields.child.status = tsk->signal->group_exit_code & 0x7f;
		break;
	case CLD_TRAPPED:
		info.fields.child.status = tsk->exit_code & 0x7f;
		break;
	default:
		BUG();
	}
	sighand* sh = parent->sighand;
	if (!sh)
		return;
	unsigned long flags = spin_lock_irqsave(&sh->siglock);
	const k_sigaction* ka = &sh->action[SIGCHLD - 1];
	if (ka->handler != SIG_IGN && !(ka->flags & SA_NOCLDSTOP))
		(void)send_signal_internal(SIGCHLD, &info, parent, true);
	wake_parent(parent);
	spin_unlock_irqrestore(&sh->siglock, flags);
}

// --- dequeuing, stopping and the choice of the next signal ----------------

int dequeue_signal(task_struct* t, const sigset_t* mask, siginfo* info) __must_hold(t->sighand->siglock)
{
	int sig = dequeue_from(t, &t->pending, mask, info);
	if (!sig) {
		sig = dequeue_from(t, &t->signal->shared_pending, mask, info);
		if (sig == SIGALRM) {
			// The real interval timer reloads when its signal is taken.
			signal_group* s = t->signal;
			hrtimer* tmr = &s->real_itimer;
			if (!hrtimer_is_queued(tmr) && s->real_interval) {
				// Moves the expiry past the present by whole intervals, so the timer keeps its
				// phase and missed periods bring no burst of signals.
				hrtimer_forward(tmr, ktime_get(), s->real_interval);
				(void)hrtimer_start(tmr, tmr->expires, HRTIMER_MODE_ABS);
			}
		}
	}
	if (t == current)
		recalc_sigpending();
	else
		(void)recalc_sigpending_tsk(t);
	if (!sig)
		return 0;
	// Remembered because the siglock may be dropped before the stop starts; a SIGCONT sent in that
	// gap clears the flag and so calls the stop off.
	if (sig_kernel_stop(sig))
		t->signal->flags |= SIGNAL_STOP_DEQUEUED;
	if ((info->si_code & __SI_MASK) == __SI_TIMER && info->fields.timer.private_word) {
		// Interrupts stay off, but the siglock is free during the call, so callers must not rely
		// on signal state they read before dequeuing.
		spin_unlock(&t->sighand->siglock);
		posix_timer_schedule_next(info);
		spin_lock(&t->sighand->siglock);
	}
	return sig;
}

namespace {

bool still_stopped(signal_group* s)
{
	return (s->flags & SIGNAL_STOP_STOPPED) || s->group_stop_count > 0;
}

// Joins (or starts) the group stop of the current process; called with
// the handler lock held and interrupts off.  1: the task stopped (the lock
// was dropped), 0: nothing happened (still locked).
int signal_group_stop_join(int signr) __no_lock_analysis
{
	task_struct* cur = current;
	signal_group* s = cur->signal;
	int stop_count;
	// A stop is already gathering, so this thread counts itself off. With three threads the first
	// sets the count to 2, and the others take it to 1 and 0; the one that reaches 0 completes the
	// stop and reports it.
	if (s->group_stop_count > 0) {
		stop_count = --s->group_stop_count;
	} else {
		if (!(s->flags & SIGNAL_STOP_DEQUEUED) || (s->flags & SIGNAL_GROUP_EXIT))
			return 0;
		s->group_exit_code = signr;
		stop_count = 0;
		for (task_struct* t = next_thread(cur); t != cur; t = next_thread(t)) {
			// Exiting and already stopped threads will not come to join, and counting them would
			// leave the stop incomplete.
			if ((t->flags & PF_EXITING) || (t->state & (TASK_STOPPED | TASK_TRACED)))
				continue;
			stop_count++;
			signal_wake_task(t, 0);
		}
		s->group_stop_count = stop_count;
	}
	if (stop_count == 0)
		set_stop_flags(s, SIGNAL_STOP_STOPPED);
	cur->exit_code = s->group_exit_code;
	// Set before the lock is dropped: a SIGCONT or SIGKILL sent right after makes the task
	// runnable again, and schedule does not sleep through it.
	__set_current_state(TASK_STOPPED | TASK_WAKEKILL);
	spin_unlock_irq(&cur->sighand->siglock);
	if (stop_count == 0 || task_traced(cur)) {
		read_lock(&tasklist_lock);
		signal_notify_parent_cldstop(cur, CLD_STOPPED);
		read_unlock(&tasklist_lock);
	}
	for (;;) {
		schedule();
		// Woken without being continued or killed: stop again (a traced
		// task goes on when its tracer resumes it).
		spin_lock_irq(&cur->sighand->siglock);
		bool again = !task_traced(cur) && still_stopped(s) && !(s->flags & SIGNAL_GROUP_EXIT) &&
			!__fatal_signal_pending(cur);
		if (again)
			__set_current_state(TASK_STOPPED | TASK_WAKEKILL);
		spin_unlock_irq(&cur->sighand->siglock);
		if (!again)
			break;
	}
	cur->exit_code = 0;
	return 1;
}

} // namespace

// The handler lock is dropped by the stops it joins (see above).
int signal_get_next_to_deliver(siginfo* info, k_sigaction* return_ka, entry_regs* regs, void*) __no_lock_analysis
{
	task_struct* cur = current;
	sighand* sh = cur->sighand;
	signal_group* s = cur->signal;
	int signr = 0;
relock:
	spin_lock_irq(&sh->siglock);
	if (s->flags & SIGNAL_CLD_MASK) {
		int why = (s->flags & SIGNAL_STOP_CONTINUED) ? CLD_CONTINUED : CLD_STOPPED;
		// Cleared under the lock so that one thread sends the report. The notification takes
		// tasklist_lock and the parent's siglock, so this one is released and the state read
		// afresh afterwards.
		s->flags &= ~SIGNAL_CLD_MASK;
		spin_unlock_irq(&sh->siglock);
		read_lock(&tasklist_lock);
		signal_notify_parent_cldstop(cur->group_leader, why);
		read_unlock(&tasklist_lock);
		goto relock;
	}
	for (;;) {
		if (s->group_stop_count > 0 && signal_group_stop_join(0))
			goto relock;
		signr = dequeue_signal(cur, &cur->blocked, info);
		if (!signr)
			break;
		if (signr != SIGKILL && task_traced(cur)) {
			// The tracer may cancel the signal, giving 0, or exchange it, so the action is looked
			// up only after this.
			signr = ptrace_signal_intercept(signr, info);
			if (!signr)
				continue;
		}
		k_sigaction* ka = &sh->action[signr - 1];
		if (ka->handler == SIG_IGN)
			continue;
		if (ka->handler != SIG_DFL) {
			*return_ka = *ka;
			// The caller has its copy already, so a one-shot handler still runs this time.
			if (ka->flags & SA_RESETHAND)
				ka->handler = SIG_DFL;
			break;
		}
		if (sig_kernel_ignore(signr))
			continue;
		// The init process takes no default actions but the group exit.
		if ((s->flags & SIGNAL_UNKILLABLE) && !(s->flags & SIGNAL_GROUP_EXIT))
			continue;
		if (sig_kernel_stop(signr)) {
			// Stop signals other than SIGSTOP have no effect in an orphaned group, where no parent
			// in the session could continue it. The check takes tasklist_lock, so the siglock is
			// let go; a SIGCONT in that gap is noticed by signal_group_stop_join.
			if (signr != SIGSTOP) {
				spin_unlock_irq(&sh->siglock);
				if (current_pgrp_is_orphaned())
					goto relock;
				spin_lock_irq(&sh->siglock);
			}
			if (signal_group_stop_join(signr))
				goto relock;
			continue;
		}
		spin_unlock_irq(&sh->siglock);
		cur->flags |= PF_SIGNALED;
		int exit_code = signr;
		if (sig_kernel_coredump(signr)) {
			if (fatal_signal_reports && regs) {
				printk("%s/%d: potentially unexpected fatal signal %d.\n", cur->comm, cur->pid_nr, signr);
				printk("code at %08lx: ", regs->eip);
				for (int i = 0; i < 16; i++) {
					unsigned char c;
					// The address may be unreadable; the listing then ends early.
					if (get_user(c, user_ptr<const unsigned char>::from_addr(regs->eip + static_cast<unsigned long>(i))))
						break;
					printk("%02x ", c);
				}
				printk("\n");
			}
			do_coredump(signr, exit_code, regs);
		}
		thread_group_exit(exit_code);
		// If the process is leaving with a code already recorded, that code replaces this thread's
		// own.
		if (s->flags & SIGNAL_GROUP_EXIT)
			exit_code = s->group_exit_code;
		do_exit(exit_code);
	}
	spin_unlock_irq(&sh->siglock);
	return signr;
}

// A group is orphaned when no live member has a parent in the same session but another group, as a
// job has in its shell. Once the shell is gone and the members pass to the reaper, the result
// turns true. Parents that are the reaper or pid 1 never count.
bool current_pgrp_is_orphaned()
{
	::pid* pgrp = task_pgrp(current);
	::pid* session = task_session(current);
	bool orphaned = true;
	read_lock(&tasklist_lock);
	unsigned long flags = local_irq_save();
	for_each_pid_task(pgrp, PIDTYPE_PGID, [&](task_struct* p) {
		if ((p->flags & PF_EXITING) || p->exit_state || !p->real_parent)
			return;
		task_struct* rp = p->real_parent;
		if (rp == init_pid_ns.orphan_reaper || rp->pid_nr == 1)
			return;
		if (task_pgrp(rp) != pgrp && task_session(rp) == session)
			orphaned = false;
	});
	local_irq_restore(flags);
	read_unlock(&tasklist_lock);
	return orphaned;
}

// --- user copies ----------------------------------------------------------

int copy_siginfo_to_user(user_ptr<siginfo> to, const siginfo* from)
{
	if (!access_ok(to, sizeof(siginfo)))
		return -EFAULT;
	if (from->si_code < 0)
		return copy_out(to, from);
	// The cast to short cuts off the class in the upper half of si_code, which is for the kernel's
	// own use; the switch below reads it from the source record.
	int head[3] = { from->si_signo, from->si_errno, static_cast<short>(from->si_code) };
	// Only the words the class uses are copied: a fault sends 12 + 4 = 16 bytes, a child report 12
	// + 20 = 32. The rest of the user's record is left untouched.
	unsigned words;
	switch (from->si_code & __SI_MASK) {
	case __SI_TIMER:
	case __SI_RT:
	case __SI_MESGQ:
		words = 3;
		break;
	case __SI_FAULT:
		words = 1;
		break;
	case __SI_CHLD:
		words = 5;
		break;
	default:   // kill and poll
		words = 2;
		break;
	}
	if (copy_to_user(to, head, sizeof(head)))
		return -EFAULT;
	return copy_to_user(to.field(&siginfo::fields), &from->fields, words * 4) ? -EFAULT : 0;
}

bool on_sig_stack(unsigned long sp)
{
	// One unsigned comparison checks both ends. With base 0x1000 and size 0x800, 0x17ff gives
	// 0x7ff and is inside, 0x1800 is outside, and 0xfff wraps to a huge value. With size 0 nothing
	// is inside.
	return sp - current->sas_ss_sp < current->sas_ss_size;
}

int sas_ss_flags(unsigned long sp)
{
	return current->sas_ss_size == 0 ? SS_DISABLE : on_sig_stack(sp) ? SS_ONSTACK : 0;
}
