// Process tracing, the generic half: the permission test, the tracer
// relation, the trace stops and the request dispatch of the tracing call.
// Register access and stepping are the architecture's (arch/x86/kernel/ptrace.cpp).
#include <zuvex/binfmts.h>
#include <zuvex/bug.h>
#include <zuvex/capability.h>
#include <zuvex/cred.h>
#include <zuvex/errno.h>
#include <zuvex/mm.h>
#include <zuvex/pid.h>
#include <zuvex/proc.h>
#include <zuvex/ptrace.h>
#include <zuvex/rcupdate.h>
#include <zuvex/sched.h>
#include <zuvex/security.h>
#include <zuvex/signal.h>
#include <zuvex/smp_lock.h>
#include <zuvex/string.h>
#include <zuvex/syscalls.h>
#include <zuvex/uaccess.h>
#include "signal_internal.h"

using signal_impl::task_traced;

namespace {

// Requests enter at sys_ptrace under the kernel lock. TRACEME and ATTACH set up the relation with
// ptrace_link; the others must pass ptrace_check_attach, then go to the architecture and, on
// -ENOSYS, to ptrace_generic_request. The tracee's side runs in its own context, where events,
// steps and signals all end in ptrace_stop_for_tracer. The two sides talk through the tracee's
// exit_code, which carries the stop code out and the tracer's chosen signal back. TRACEME, ATTACH
// and DETACH change the links with tasklist_lock held for writing.
bool valid_resume_signal(unsigned long data) { return data <= 64; }

} // namespace

// --- permission -----------------------------------------------------------

int ptrace_access_check(task_struct* t, unsigned mode)
{
	if (t == current)
		return 0;
	const cred* me = current->cred;
	const cred* tc = t->cred;
	// The caller's real ids must match all three of the target's. A caller with uid 1000 fails
	// against a set-uid target with uid 1000 but euid 0, and then needs CAP_SYS_PTRACE.
	bool same_ids = me->uid == tc->euid && me->uid == tc->suid && me->uid == tc->uid && me->gid == tc->egid &&
		me->gid == tc->sgid && me->gid == tc->gid;
	if (!same_ids && !capable(CAP_SYS_PTRACE))
		return -EPERM;
	if (mm_struct* mm = t->mm) {
		if (mm_get_dumpable(mm) != 1 && !capable(CAP_SYS_PTRACE))
			return -EPERM;
	}
	return security_task_may_ptrace(t, mode);
}

bool ptrace_access_permitted(task_struct* task, unsigned mode)
{
	// The task lock: on one processor, interrupts off keep exit from
	// dropping the address space while it is looked at.
	irq_save_guard g;
	return ptrace_access_check(task, mode) == 0;
}

// --- the tracer relation --------------------------------------------------

void ptrace_link(task_struct* child, task_struct* tracer)
{
	BUG_ON(!list_empty(&child->trace_link));
	list_add(&child->trace_link, &tracer->traced_children);
	child->parent = tracer;
}

void ptrace_unlink_task(task_struct* child)
{
	BUG_ON(!task_traced(child));
	child->trace_flags = 0;
	child->parent = child->real_parent;
	list_del_init(&child->trace_link);
	sighand* sh;
	unsigned long flags = task_sighand_lock(child, &sh);
	if (!sh)
		return;
	// A traced stop must not outlive its tracer. If the whole group is stopped, the child joins
	// that stop; otherwise it is woken to run on.
	if (child->state & TASK_TRACED) {
		signal_group* s = child->signal;
		if (s->flags & SIGNAL_STOP_STOPPED)
			child->state = TASK_STOPPED | TASK_WAKEKILL;
		else
			signal_wake_task(child, 1);
	}
	task_sighand_unlock(sh, flags);
}

// Unlinks p and returns true when no parent will collect it; the caller must then release it, as
// ptrace_detach does after dropping tasklist_lock. A zombie leader whose group still has other
// threads is left alone.
bool ptrace_detach_and_check(task_struct* tracer, task_struct* p)
{
	ptrace_unlink_task(p);
	if (p->exit_state != EXIT_ZOMBIE)
		return false;
	bool live_threads = p->group_leader == p && !list_empty(&p->thread_group);
	if (p->exit_signal != -1 && !live_threads) {
		if (p->real_parent->tgid != tracer->tgid) {
			(void)signal_notify_parent_exit(p, p->exit_signal);
		} else {
			// The real parent is in the tracer's own thread group, so no second notice goes out.
			// If that group ignores SIGCHLD or set SA_NOCLDWAIT, the zombie is marked for release
			// instead.
			const k_sigaction* ka = &tracer->sighand->action[SIGCHLD - 1];
			if (ka->handler == SIG_IGN || (ka->flags & SA_NOCLDWAIT))
				p->exit_signal = -1;
		}
	}
	if (p->exit_signal == -1) {
		p->exit_state = EXIT_DEAD;
		return true;
	}
	return false;
}

// --- trace stops ----------------------------------------------------------

// Entered and left with the caller's signal lock held; lets it go while
// stopped.
void ptrace_stop_for_tracer(int code, int clear_code, siginfo* info) __no_lock_analysis
{
	task_struct* cur = current;
	signal_group* s = cur->signal;
	// The traced stop is this thread's part of a group stop in progress.
	if (s->group_stop_count > 0) {
		if (--s->group_stop_count == 0)
			s->flags = (s->flags & SIGNAL_UNKILLABLE) | SIGNAL_STOP_STOPPED;
	}
	cur->last_signal_info = info;
	cur->exit_code = code;
	// The state is set before the lock is let go, so a wake-up that arrives before schedule() sets
	// it back to running and is not lost.
	__set_current_state(TASK_TRACED | TASK_WAKEKILL);
	spin_unlock_irq(&cur->sighand->siglock);
	read_lock(&tasklist_lock);
	// Once the signal lock is dropped the tracer may detach or a fatal signal arrive, so both are
	// tested here before sleeping.
	bool stop = task_traced(cur) && !__fatal_signal_pending(cur);
	if (stop)
		signal_notify_parent_cldstop(cur, CLD_TRAPPED);
	read_unlock(&tasklist_lock);
	if (stop) {
		schedule();
	} else {
		__set_current_state(TASK_RUNNING);
		// Without a stop nobody answers the code. Trap stops ask for it to be cleared;
		// ptrace_signal_intercept passes 0, so the signal number stays and is delivered as if the
		// tracer had chosen it.
		if (clear_code)
			cur->exit_code = 0;
	}
	spin_lock_irq(&cur->sighand->siglock);
	// The record belongs to the caller, a local variable in ptrace_trap_stop, so the pointer must
	// not outlast this call.
	cur->last_signal_info = nullptr;
	recalc_sigpending();
}

namespace {

// A SIGTRAP stop of the current task with the given exit code, its
// information naming the task itself as the sender.
void ptrace_trap_stop(int code)
{
	task_struct* cur = current;
	siginfo info;
	memset(&info, 0, sizeof(info));
	info.si_signo = SIGTRAP;
	info.si_code = code;
	info.fields.kill.pid = cur->pid_nr;
	info.fields.kill.uid = cur->real_cred->uid;
	spin_lock_irq(&cur->sighand->siglock);
	ptrace_stop_for_tracer(code, 1, &info);
	spin_unlock_irq(&cur->sighand->siglock);
}

} // namespace

void ptrace_report_event(int code)
{
	// The event number sits in the second byte, above SIGTRAP: PTRACE_EVENT_EXEC, which is 4,
	// gives 0x405. With a zero there the tracer could not tell the event from a step trap.
	BUG_ON((code & 0xff) != SIGTRAP || !(code & 0xff00));
	ptrace_trap_stop(code);
}

void ptrace_report_step()
{
	if (!task_traced(current))
		return;
	ptrace_trap_stop(SIGTRAP);
}

// Offers a signal to the tracer and returns the one to deliver, or 0 for none. If the task stops
// for SIGINT (2) and the tracer resumes it with 15, ptrace_resume stores 15 in exit_code and this
// returns 15 with a rewritten record.
int ptrace_signal_intercept(int signr, siginfo* info)
{
	task_struct* cur = current;
	ptrace_stop_for_tracer(signr, 0, info);
	int chosen = cur->exit_code;
	if (!chosen)
		return 0;
	cur->exit_code = 0;
	if (chosen != info->si_signo) {
		// The tracer sent a different signal: its record says so.
		memset(info, 0, sizeof(*info));
		info->si_signo = chosen;
		info->si_code = SI_USER;
		info->fields.kill.pid = cur->parent->tgid;
		info->fields.kill.uid = cur->parent->real_cred->uid;
	}
	// The tracer may choose a signal that the task blocks; it is queued instead of delivered now.
	if (sigismember(&cur->blocked, chosen)) {
		(void)send_signal_internal(chosen, info, cur, false);
		return 0;
	}
	return chosen;
}

void ptrace_exec_report()
{
	task_struct* cur = current;
	if (!task_traced(cur))
		return;
	if (cur->trace_flags & PT_TRACE_EXEC) {
		cur->trace_message = 0;
		ptrace_report_event((PTRACE_EVENT_EXEC << 8) | SIGTRAP);
	} else {
		send_sig(SIGTRAP, cur, 0);
	}
}

int ptrace_fork_event(unsigned long clone_flags)
{
	task_struct* cur = current;
	if ((clone_flags & CLONE_UNTRACED) || !task_traced(cur))
		return 0;
	// Tested first, since a vfork may also carry SIGCHLD in the low byte, the exit signal, and
	// would otherwise count as a fork.
	if (clone_flags & CLONE_VFORK)
		return (cur->trace_flags & PT_TRACE_VFORK) ? PTRACE_EVENT_VFORK : 0;
	if ((clone_flags & 0xff) == SIGCHLD)
		return (cur->trace_flags & PT_TRACE_FORK) ? PTRACE_EVENT_FORK : 0;
	return (cur->trace_flags & PT_TRACE_CLONE) ? PTRACE_EVENT_CLONE : 0;
}

// The child starts untraced with empty lists, as ptrace_link insists on an unlinked task. An event
// or CLONE_PTRACE then gives it the current task's flags and tracer, which is cur->parent and not
// cur. If the current task is untraced, its flags are 0 and so are the child's.
void ptrace_fork_link(task_struct* child, unsigned long clone_flags, int event)
{
	INIT_LIST_HEAD(&child->traced_children);
	INIT_LIST_HEAD(&child->trace_link);
	child->parent = child->real_parent;
	child->trace_flags = 0;
	child->trace_message = 0;
	if (!event && !(clone_flags & CLONE_PTRACE))
		return;
	task_struct* cur = current;
	child->trace_flags = cur->trace_flags;
	if (child->trace_flags)
		ptrace_link(child, cur->parent);
}

// --- the tracing call -----------------------------------------------------

namespace {

long ptrace_traceme()
{
	task_struct* cur = current;
	if (task_traced(cur))
		return -EPERM;
	long r = security_task_may_be_ptraced(cur->parent);
	if (r)
		return r;
	write_lock_irq(&tasklist_lock);
	// The first test ran without the lock, so it is repeated before the link is made.
	if (task_traced(cur)) {
		r = -EPERM;
	} else {
		cur->trace_flags |= PT_PTRACED;
		ptrace_link(cur, cur->real_parent);
	}
	write_unlock_irq(&tasklist_lock);
	return r;
}

long ptrace_attach(task_struct* t)
{
	if (t->tgid == current->tgid)
		return -EPERM;
	long r = -EPERM;
	write_lock_irq(&tasklist_lock);
	if (t->mm && !(t->flags & PF_KTHREAD) && !task_traced(t) && !t->exit_state &&
	    ptrace_access_check(t, PTRACE_MODE_ATTACH) == 0) {
		t->trace_flags = PT_PTRACED;
		if (capable(CAP_SYS_PTRACE))
			t->trace_flags |= PT_PTRACE_CAP;
		ptrace_link(t, current);
		r = 0;
	}
	write_unlock_irq(&tasklist_lock);
	// Attaching does not wait for the stop. Until the tracee has stopped, ptrace_check_attach
	// answers requests other than kill with -ESRCH.
	if (!r)
		(void)signal_force_send_info(SIGSTOP, SEND_SIG_FORCED, t);
	return r;
}

// The caller must be t's tracer, and t stopped for it (kill excepted).
long ptrace_check_attach(task_struct* t, bool kill)
{
	long r = -ESRCH;
	read_lock(&tasklist_lock);
	if (task_traced(t) && t->parent == current) {
		sighand* sh;
		unsigned long flags = task_sighand_lock(t, &sh);
		if (sh) {
			// A group-stopped tracee becomes a traced one here; otherwise the wake-up in
			// ptrace_resume, which looks for TASK_TRACED, would pass it by.
			if (t->state & TASK_STOPPED)
				t->state = TASK_TRACED | TASK_WAKEKILL;
			if ((t->state & TASK_TRACED) || kill)
				r = 0;
			task_sighand_unlock(sh, flags);
		} else if (kill) {
			r = 0;
		}
	}
	read_unlock(&tasklist_lock);
	return r;
}

// Syscall tracing, syscall emulation and stepping are each set or cleared on every resume, so no
// mode lingers from an earlier one. PTRACE_SYSEMU_SINGLESTEP turns on both emulation and stepping.
long ptrace_resume(task_struct* t, long request, unsigned long data)
{
	if (!valid_resume_signal(data))
		return -EIO;
	if (request == PTRACE_SYSCALL)
		set_ti_thread_flag(t->stack, TIF_SYSCALL_TRACE);
	else
		clear_ti_thread_flag(t->stack, TIF_SYSCALL_TRACE);
	if (request == PTRACE_SYSEMU || request == PTRACE_SYSEMU_SINGLESTEP)
		set_ti_thread_flag(t->stack, TIF_SYSCALL_EMU);
	else
		clear_ti_thread_flag(t->stack, TIF_SYSCALL_EMU);
	if (request == PTRACE_SINGLEBLOCK) {
		user_step_enable(t, 1);
	} else if (request == PTRACE_SINGLESTEP || request == PTRACE_SYSEMU_SINGLESTEP) {
		user_step_enable(t, 0);
	} else {
		user_step_disable(t);
	}
	// Stored before the wake-up, because the tracee reads it once it runs; 0 means go on without a
	// signal.
	t->exit_code = static_cast<int>(data);
	(void)wake_up_task_in_state(t, TASK_TRACED);
	return 0;
}

long ptrace_detach(task_struct* t, unsigned long data)
{
	if (data > 64)
		return -EIO;
	user_step_disable(t);
	clear_ti_thread_flag(t->stack, TIF_SYSCALL_EMU);
	clear_ti_thread_flag(t->stack, TIF_SYSCALL_TRACE);
	bool release = false;
	write_lock_irq(&tasklist_lock);
	// The lock was free since ptrace_check_attach. If the tracee was unlinked meanwhile,
	// ptrace_unlink_task would hit its BUG_ON.
	if (task_traced(t)) {
		t->exit_code = static_cast<int>(data);
		release = ptrace_detach_and_check(current, t);
	}
	write_unlock_irq(&tasklist_lock);
	if (release)
		exited_task_release(t);
	return 0;
}

long ptrace_setoptions(task_struct* t, unsigned long data)
{
	t->trace_flags &= ~PT_TRACE_MASK;
	constexpr unsigned long map[7] = { PT_TRACESYSGOOD, PT_TRACE_FORK, PT_TRACE_VFORK, PT_TRACE_CLONE,
		PT_TRACE_EXEC, PT_TRACE_VFORK_DONE, PT_TRACE_EXIT };
	// Bit i of data selects map[i]: 0x12 turns on PT_TRACE_FORK and PT_TRACE_EXEC. Known bits take
	// effect even when an unknown one makes the call return -EINVAL.
	for (unsigned i = 0; i < 7; i++)
		if (data & (1ul << i))
			t->trace_flags |= map[i];
	return (data & ~0x7ful) ? -EINVAL : 0;
}

long ptrace_siginfo(task_struct* t, user_ptr<siginfo> uinfo, bool get)
{
	siginfo in;
	if (!get && copy_in(&in, uinfo))
		return -EFAULT;
	siginfo out;
	sighand* sh;
	unsigned long flags = task_sighand_lock(t, &sh);
	if (!sh)
		return -ESRCH;
	long r = 0;
	// A group stop taken over by ptrace_check_attach, for example, has no signal record to read or
	// replace.
	if (!t->last_signal_info) {
		r = -EINVAL;
	} else if (get) {
		memcpy(&out, t->last_signal_info, sizeof(out));
	} else {
		memcpy(t->last_signal_info, &in, sizeof(in));
	}
	task_sighand_unlock(sh, flags);
	if (!r && get)
		r = copy_siginfo_to_user(uinfo, &out);
	return r;
}

long ptrace_generic_request(task_struct* t, long request, unsigned long addr, unsigned long data)
{
	switch (request) {
	case PTRACE_PEEKTEXT:
	case PTRACE_PEEKDATA: {
		unsigned long word;
		if (access_process_vm(t, addr, &word, sizeof(word), 0) != sizeof(word))
			return -EIO;
		return put_user(word, user_ptr<unsigned long>::from_addr(data)) ? -EFAULT : 0;
	}
	case PTRACE_POKETEXT:
	case PTRACE_POKEDATA:
		return access_process_vm(t, addr, &data, sizeof(data), 1) == sizeof(data) ? 0 : -EIO;
	case PTRACE_CONT:
	case PTRACE_SYSCALL:
	case PTRACE_SINGLESTEP:
	case PTRACE_SYSEMU:
	case PTRACE_SYSEMU_SINGLESTEP:
	case PTRACE_SINGLEBLOCK:
		return ptrace_resume(t, request, data);
	case PTRACE_KILL:
		if (t->exit_state)
			return 0;
		// A tracee that is not stopped would never pick the signal up
		// from its stop code: it gets a real SIGKILL as well.
		if (!(t->state & TASK_TRACED))
			(void)send_sig(SIGKILL, t, 1);
		return ptrace_resume(t, PTRACE_CONT, SIGKILL);
	case PTRACE_DETACH:
		return ptrace_detach(t, data);
	case PTRACE_OLDSETOPTIONS:
	case PTRACE_SETOPTIONS:
		return ptrace_setoptions(t, data);
	case PTRACE_GETEVENTMSG:
		return put_user(t->trace_message, user_ptr<unsigned long>::from_addr(data)) ? -EFAULT : 0;
	case PTRACE_GETSIGINFO:
		return ptrace_siginfo(t, user_ptr<siginfo>::from_addr(data), true);
	case PTRACE_SETSIGINFO:
		return ptrace_siginfo(t, user_ptr<siginfo>::from_addr(data), false);
	default:
		return -EIO;
	}
}

long ptrace_request(long request, long pid, unsigned long addr, unsigned long data)
{
	if (request == PTRACE_TRACEME)
		return ptrace_traceme();
	task_ref t = find_get_task_by_vpid(static_cast<int>(pid));
	if (!t)
		return -ESRCH;
	if (request == PTRACE_ATTACH)
		return ptrace_attach(t.get());
	// TRACEME and ATTACH are handled above, as they have no relation to check yet. From the
	// architecture, -ENOSYS means try the generic requests; other results are final.
	long r = ptrace_check_attach(t.get(), request == PTRACE_KILL);
	if (!r)
		r = arch_ptrace_request(t.get(), request, addr, data);
	if (r == -ENOSYS)
		r = ptrace_generic_request(t.get(), request, addr, data);
	return r;
}

} // namespace

asmlinkage long sys_ptrace(long request, long pid, unsigned long addr, unsigned long data)
{
	lock_kernel();
	long r = ptrace_request(request, pid, addr, data);
	unlock_kernel();
	return r;
}
