// Calls about the calling process and the machine: process groups and
// sessions, resource limits and usage, the system names, and restarting,
// halting and powering off (with the Ctrl-Alt-Del policy).
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <asm/reboot.h>
#include <zuvex/device.h>
#include <zuvex/fs.h>
#include <zuvex/kmod.h>
#include <zuvex/preempt.h>
#include <zuvex/pid.h>
#include <zuvex/posix-timers.h>
#include <zuvex/seccomp.h>
#include <zuvex/syscalls.h>
#include <zuvex/sysdev.h>
#include <zuvex/argv_split.h>
#include <zuvex/binfmts.h>
#include <zuvex/tty.h>
#include <zuvex/user_account.h>
#include <zuvex/capability.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/notifier.h>
#include <zuvex/printk.h>
#include <zuvex/rcupdate.h>
#include <zuvex/reboot.h>
#include <zuvex/security.h>
#include <zuvex/smp_lock.h>
#include <zuvex/start.h>
#include <zuvex/string.h>
#include <zuvex/uaccess.h>
#include <zuvex/utsname.h>
#include <zuvex/workqueue.h>
#include <zuvex/time.h>
#include "signal_internal.h"

using namespace signal_impl;

// Answers calls about process groups, sessions, limits, usage, priorities and system names, and
// brings the machine down. Calls that look up another task by number hold tasklist_lock or the RCU
// read lock while they use it. The system names live in init_uts_ns under uts_sem, and utsname()
// fills in release and version from the banner on first use. Restart, halt and power-off share
// shutdown_prepare, then shut down the system devices and end in an x86 routine; sys_reboot, the
// Ctrl-Alt-Del work and orderly_poweroff lead to them.
struct usermodehelper_request;
struct binfmt;

uts_namespace init_uts_ns = { { 2 }, { "Zuvex", "(none)", "", "", "i386", "(none)" } };
rwsem uts_sem = { { RWSEM_UNLOCKED_VALUE }, {}, { &uts_sem.wait_list, &uts_sem.wait_list } };

// Nonzero makes Ctrl-Alt-Del restart the machine; zero turns it into a SIGINT for cad_pid.
// sys_reboot switches it.
int cad_enabled = 1;
// While this is null, sys_reboot carries out a power-off request as a halt.
void (*pm_power_off)();
void (*pm_power_off_prepare)();
char poweroff_cmd[256] = "/sbin/poweroff";

// The reboot guard values, shared with the user-space reboot caller.
constexpr u32 REBOOT_MAGIC1 = 0xfee1dead;
constexpr u32 REBOOT_MAGIC2 = 672274793, REBOOT_MAGIC2A = 85072278, REBOOT_MAGIC2B = 369367448,
	REBOOT_MAGIC2C = 537993216;
constexpr u32 REBOOT_CMD_RESTART = 0x01234567, REBOOT_CMD_HALT = 0xcdef0123, REBOOT_CMD_CAD_ON = 0x89abcdef,
	REBOOT_CMD_CAD_OFF = 0x00000000, REBOOT_CMD_POWER_OFF = 0x4321fedc, REBOOT_CMD_RESTART2 = 0xa1b2c3d4;
constexpr unsigned long SYS_RESTART = 1, SYS_HALT = 2, SYS_POWER_OFF = 3;

namespace {

// The release and version come from the banner the build wrote:
// "Zuvex version <release> (...) (...) #<build> PREEMPT <date>\n".
void uts_fill_build_values(new_utsname* u)
{
	// For a banner "Zuvex version 1.2 (a) (b) #3 PREEMPT date\n" the release is the text up to the
	// next space, "1.2", and the version runs from the '#' to the end without the newline, "#3
	// PREEMPT date". Both are cut to UTS_FIELD_LEN - 1 characters to leave room for the final
	// zero.
	const char* r = zuvex_banner + strlen("Zuvex version ");
	const char* e = strchr(r, ' ');
	size_t n = e ? static_cast<size_t>(e - r) : strlen(r);
	n = n < UTS_FIELD_LEN - 1 ? n : UTS_FIELD_LEN - 1;
	memcpy(u->release, r, n);
	u->release[n] = '\0';
	const char* v = strstr(zuvex_banner, " #");
	v = v ? v + 1 : "";
	n = strlen(v);
	if (n && v[n - 1] == '\n')
		n--;
	n = n < UTS_FIELD_LEN - 1 ? n : UTS_FIELD_LEN - 1;
	memcpy(u->version, v, n);
	u->version[n] = '\0';
}

// The largest descriptor-table size (the descriptor tables' setting).
unsigned long sysctl_nr_open_value()
{
	return static_cast<unsigned long>(sysctl_nr_open);
}

bool thread_group_leader(const task_struct* p) { return p->group_leader == p; }

// Uses a has_execed member if the task type has one, decided at compile time; otherwise a cleared
// PF_FORKNOEXEC tells that the task has called exec since its fork.
template <typename T> bool task_has_execed(const T* p)
{
	if constexpr (requires { p->has_execed; })
		return p->has_execed;
	else
		return !(p->flags & PF_FORKNOEXEC);
}

// Moves the current process into session and group pid.
void set_special_pids(::pid* p)
{
	// Each id is held twice, as a pid link of the group leader and as a number in the signal
	// group, so the two are changed together. The caller holds tasklist_lock for writing.
	task_struct* curr = current->group_leader;
	if (task_session(curr) != p) {
		pid_change_for_task(curr, PIDTYPE_SID, p);
		curr->signal->session_nr = pid_vnr(p);
	}
	if (task_pgrp(curr) != p) {
		pid_change_for_task(curr, PIDTYPE_PGID, p);
		curr->signal->pgrp_nr = pid_vnr(p);
	}
}

// Yields 0 when the task type keeps no fault counters, so callers need no condition of their own.
template <typename T> unsigned long fault_count(const T* p, bool major)
{
	if constexpr (requires { p->min_flt; })
		return major ? p->maj_flt : p->min_flt;
	else
		return 0;
}

void ticks_to_timeval(unsigned long t, s32* sec, s32* usec)
{
	timeval tv;
	jiffies_to_timeval(t, &tv);
	*sec = tv.tv_sec;
	*usec = tv.tv_usec;
}

// Fills the record for one thread, for the group, for its waited-for children, or for group and
// children together. The sums are kept in ticks and turned into seconds and microseconds once at
// the end, so rounding doesn't add up over the threads.
void fill_rusage(task_struct* p, int who, rusage_record* r)
{
	memset(r, 0, sizeof(*r));
	unsigned long ut = 0, st = 0;
	if (who == RUSAGE_THREAD) {
		ut = p->utime;
		st = p->stime;
		r->nvcsw = static_cast<s32>(p->voluntary_switches);
		r->nivcsw = static_cast<s32>(p->involuntary_switches);
		r->minflt = static_cast<s32>(fault_count(p, false));
		r->majflt = static_cast<s32>(fault_count(p, true));
	} else {
		sighand* sh;
		// The lock keeps the group's totals and its list of threads steady while they are summed.
		unsigned long flags = task_sighand_lock(p, &sh);
		if (!sh)
			return;   // exiting: all zero
		signal_group* s = p->signal;
		if (who == RUSAGE_CHILDREN || who == RUSAGE_BOTH) {
			ut += s->cutime;
			st += s->cstime;
			r->nvcsw += static_cast<s32>(s->cnvcsw);
			r->nivcsw += static_cast<s32>(s->cnivcsw);
			r->minflt += static_cast<s32>(s->cmin_flt);
			r->majflt += static_cast<s32>(s->cmaj_flt);
			r->inblock += static_cast<s32>(s->cinblock);
			r->oublock += static_cast<s32>(s->coublock);
		}
		if (who == RUSAGE_SELF || who == RUSAGE_BOTH) {
			ut += s->utime;
			st += s->stime;
			r->nvcsw += static_cast<s32>(s->nvcsw);
			r->nivcsw += static_cast<s32>(s->nivcsw);
			r->minflt += static_cast<s32>(s->min_flt);
			r->majflt += static_cast<s32>(s->maj_flt);
			r->inblock += static_cast<s32>(s->inblock);
			r->oublock += static_cast<s32>(s->oublock);
			// The group's own totals don't include the threads still on its list, so their counts
			// are added here.
			for_each_thread(p, [&](task_struct* t) {
				ut += t->utime;
				st += t->stime;
				r->nvcsw += static_cast<s32>(t->voluntary_switches);
				r->nivcsw += static_cast<s32>(t->involuntary_switches);
				r->minflt += static_cast<s32>(fault_count(t, false));
				r->majflt += static_cast<s32>(fault_count(t, true));
			});
		}
		task_sighand_unlock(sh, flags);
	}
	ticks_to_timeval(ut, &r->utime_sec, &r->utime_usec);
	ticks_to_timeval(st, &r->stime_sec, &r->stime_usec);
}

// Common first half of restart, halt and power-off. The notifiers run first, while the devices
// still work; the new system_state is set before the devices go down.
void shutdown_prepare(unsigned long event, char* cmd, int state)
{
	blocking_notifier_call_chain(&reboot_notifier_chain, event, cmd);
	system_state = state;
	device_shutdown_all();
}

void cad_restart(work*)
{
	kernel_restart(nullptr);
}

// Restarting runs a blocking notifier chain, which may sleep, so Ctrl-Alt-Del hands it to a work
// queue instead of calling it directly. The link starts out pointing at itself, as an empty list
// does.
work cad_restart_work = { 0, { &cad_restart_work.link, &cad_restart_work.link }, cad_restart };

// Frees the argument vector once the helper request is done with it.
void poweroff_cleanup(char** argv, char**)
{
	argv_free(argv);
}

} // namespace

new_utsname* utsname()
{
	new_utsname* u = &init_uts_ns.name;
	// An empty release marks the build values as not yet filled in.
	if (!u->release[0])
		uts_fill_build_values(u);
	return u;
}

// --- process groups and sessions ------------------------------------------

asmlinkage long sys_setsid()
{
	task_struct* leader = current->group_leader;
	write_lock_irq(&tasklist_lock);
	long err = -EPERM;
	::pid* sid = task_pid(leader);
	// Neither a session leader already nor the id of an existing group.
	if (!leader->signal->leader && !pid_task(sid, PIDTYPE_PGID)) {
		// The leader mark, both ids and the loss of the terminal all change under one write lock,
		// so others that take tasklist_lock don't see a half-made session.
		leader->signal->leader = 1;
		set_special_pids(sid);
		proc_clear_tty(leader);
		leader->signal->tty_old_pgrp = nullptr;
		err = pid_vnr(sid);
	}
	write_unlock_irq(&tasklist_lock);
	return err;
}

// Moves the caller or one of its children into a group. A pid of 0 means the caller's process and
// a pgid of 0 means the target's own number, so (0, 0) puts the caller in a group of its own. err
// is set ahead of each test, so a jump to out returns the code for the test that failed.
asmlinkage long sys_setpgid(int pid, int pgid)
{
	task_struct* leader = current->group_leader;
	if (!pid)
		pid = pid_vnr(task_pid(leader));
	if (!pgid)
		pgid = pid;
	if (pgid < 0)
		return -EINVAL;
	write_lock_irq(&tasklist_lock);
	long err = -ESRCH;
	task_struct* p = find_task_by_vpid(pid);
	::pid* pgrp;
	if (!p)
		goto out;
	err = -EINVAL;
	if (!thread_group_leader(p))
		goto out;
	// Matches a child of any thread in the caller's process. Such a child can be moved only within
	// the caller's session and before it calls exec; any other target must be the caller itself.
	if (p->real_parent && p->real_parent->tgid == leader->tgid && p != leader) {
		err = -EPERM;
		if (task_session(p) != task_session(leader))
			goto out;
		err = -EACCES;
		if (task_has_execed(p))
			goto out;
	} else {
		err = -ESRCH;
		if (p != leader)
			goto out;
	}
	err = -EPERM;
	// A session leader must stay in the group that bears its own number.
	if (p->signal->leader)
		goto out;
	pgrp = task_pid(p);
	if (pgid != pid) {
		pgrp = find_vpid(pgid);
		// An existing group can be joined only if it has a member and belongs to the caller's
		// session. Naming the target's own pid skips this test, since that may create the group.
		task_struct* g = pid_task(pgrp, PIDTYPE_PGID);
		if (!g || task_session(g) != task_session(leader))
			goto out;
	}
	err = security_task_may_setpgid(p, pgid);
	if (err)
		goto out;
	if (task_pgrp(p) != pgrp) {
		pid_change_for_task(p, PIDTYPE_PGID, pgrp);
		p->signal->pgrp_nr = pid_vnr(pgrp);
	}
	err = 0;
out:
	write_unlock_irq(&tasklist_lock);
	return err;
}

namespace {

long get_group_id(int pid, pid_type type)
{
	// Asking about oneself needs no task lookup and no security check.
	if (!pid) {
		::pid* g = type == PIDTYPE_PGID ? task_pgrp(current) : task_session(current);
		return pid_vnr(g);
	}
	// RCU keeps the task found below from being freed while its group is read and the security
	// hook runs.
	rcu_read_lock();
	long r = -ESRCH;
	task_struct* p = find_task_by_vpid(pid);
	if (p) {
		::pid* g = type == PIDTYPE_PGID ? task_pgrp(p) : task_session(p);
		if (g) {
			r = 0;
			r = type == PIDTYPE_PGID ? security_task_may_getpgid(p) : security_task_may_getsid(p);
			if (!r)
				r = pid_vnr(g);
		}
	}
	rcu_read_unlock();
	return r;
}

} // namespace

asmlinkage long sys_getpgid(int pid)
{
	return get_group_id(pid, PIDTYPE_PGID);
}

asmlinkage long sys_getpgrp()
{
	return sys_getpgid(0);
}

asmlinkage long sys_getsid(int pid)
{
	return get_group_id(pid, PIDTYPE_SID);
}

// --- limits and usage -----------------------------------------------------

asmlinkage long sys_getrlimit(unsigned resource, user_ptr<rlimit> rlim)
{
	if (resource >= RLIM_NLIMITS)
		return -EINVAL;
	// With preemption off no other task can run sys_setrlimit halfway through the copy, so the
	// soft and hard values belong together.
	preempt_disable();
	rlimit v = current->signal->rlim[resource];
	preempt_enable();
	return copy_to_user(rlim, &v, sizeof(v)) ? -EFAULT : 0;
}

asmlinkage long sys_old_getrlimit(unsigned resource, user_ptr<rlimit> rlim)
{
	if (resource >= RLIM_NLIMITS)
		return -EINVAL;
	preempt_disable();
	rlimit v = current->signal->rlim[resource];
	preempt_enable();
	// The older call reports anything above 0x7fffffff, infinity included, as 0x7fffffff, the
	// largest value a signed 32-bit caller can hold.
	if (v.rlim_cur > 0x7fffffff)
		v.rlim_cur = 0x7fffffff;
	if (v.rlim_max > 0x7fffffff)
		v.rlim_max = 0x7fffffff;
	return copy_to_user(rlim, &v, sizeof(v)) ? -EFAULT : 0;
}

asmlinkage long sys_setrlimit(unsigned resource, user_ptr<const rlimit> rlim)
{
	if (resource >= RLIM_NLIMITS)
		return -EINVAL;
	rlimit n;
	if (copy_from_user(&n, rlim, sizeof(n)))
		return -EFAULT;
	if (n.rlim_cur > n.rlim_max)
		return -EINVAL;
	rlimit* old = &current->signal->rlim[resource];
	// Lowering the hard limit is open to all, but raising it again takes the capability.
	if (n.rlim_max > old->rlim_max && !capable(CAP_SYS_RESOURCE))
		return -EPERM;
	// This bound holds even for a caller with CAP_SYS_RESOURCE, as the descriptor table can't grow
	// beyond it.
	if (resource == RLIMIT_NOFILE && n.rlim_max > sysctl_nr_open_value())
		return -EPERM;
	if (int err = security_task_may_setrlimit(resource, &n))
		return err;
	// The CPU timer reads a zero limit as none set.
	if (resource == RLIMIT_CPU && n.rlim_cur == 0)
		n.rlim_cur = 1;
	preempt_disable();
	*old = n;
	preempt_enable();
	// The timer has to learn of a new finite limit, which may be earlier than the one it is set
	// for.
	if (resource == RLIMIT_CPU && n.rlim_cur != RLIM_INFINITY)
		cpu_rlimit_timer_update(n.rlim_cur);
	return 0;
}

int getrusage_copy_to_user(task_struct* p, int who, user_ptr<rusage_record> ru)
{
	rusage_record r;
	fill_rusage(p, who, &r);
	return copy_to_user(ru, &r, sizeof(r)) ? -EFAULT : 0;
}

asmlinkage long sys_getrusage(int who, user_ptr<rusage_record> ru)
{
	// RUSAGE_BOTH is refused here, though fill_rusage knows it, so it is open only to callers
	// inside the kernel.
	if (who != RUSAGE_SELF && who != RUSAGE_CHILDREN && who != RUSAGE_THREAD)
		return -EINVAL;
	return getrusage_copy_to_user(current, who, ru);
}

// --- priorities and the processor -----------------------------------------

namespace {

constexpr int PRIO_PROCESS = 0, PRIO_PGRP = 1, PRIO_USER = 2;

// Calls fn for every task the (which, who) pair selects; -ESRCH when the
// user has no account.
template <typename Fn> int for_each_prio_target(int which, int who, Fn fn)
{
	switch (which) {
	case PRIO_PROCESS: {
		// A missing task isn't an error here: fn isn't called, and both callers start out with
		// -ESRCH as their answer.
		task_struct* p = who ? find_task_by_vpid(who) : current;
		if (p)
			fn(p);
		return 0;
	}
	case PRIO_PGRP: {
		::pid* pg = who ? find_vpid(who) : task_pgrp(current);
		for_each_pid_task(pg, PIDTYPE_PGID, fn);
		return 0;
	}
	default: {
		u32 uid = who ? static_cast<u32>(who) : current_uid();
		user_account* u = nullptr;
		// The account is looked up only for a foreign uid, to tell an unknown user from one
		// without tasks. The reference is dropped after the walk.
		if (uid != current_uid()) {
			u = user_account_find(uid);
			if (!u)
				return -ESRCH;
		}
		for_each_process([&](task_struct* g) {
			for_each_thread(g, [&](task_struct* p) {
				if (p->real_cred->uid == uid)
					fn(p);
			});
		});
		if (u)
			user_account_put(u);
		return 0;
	}
	}
}

} // namespace

asmlinkage long sys_getpriority(int which, int who)
{
	if (which < PRIO_PROCESS || which > PRIO_USER)
		return -EINVAL;
	long best = -ESRCH;
	read_lock(&tasklist_lock);
	int err = for_each_prio_target(which, who, [&](task_struct* p) {
		// Shifted so that valid answers can't be mistaken for error codes: nice -20 gives 40 and
		// nice 19 gives 1. The highest one among the selected tasks is returned.
		long v = 20 - task_nice(p);
		if (v > best)
			best = v;
	});
	read_unlock(&tasklist_lock);
	return err ? err : best;
}

// Sets one task's nice value for setpriority when the caller may;
// *error carries the call's answer (-ESRCH until a task is set, then the
// code of the last refusal).
static void task_set_priority_checked(task_struct* p, int niceval, long* error)
{
	const cred* c = current_cred();
	const cred* tc = p->real_cred;
	// The caller's effective uid must match the target's real or effective uid, unless the
	// capability steps in.
	if (tc->uid != c->euid && tc->euid != c->euid && !capable(CAP_SYS_NICE)) {
		*error = -EPERM;
		return;
	}
	// Only a lower nice value, which means a higher priority, needs this further permission.
	if (niceval < task_nice(p) && !task_may_set_nice(p, niceval)) {
		*error = -EACCES;
		return;
	}
	if (int r = security_task_may_setnice(p, niceval)) {
		*error = r;
		return;
	}
	set_user_nice(p, niceval);
	// Success replaces just the initial -ESRCH, so an earlier refusal for another task still
	// reaches the caller although this one was changed.
	if (*error == -ESRCH)
		*error = 0;
}

asmlinkage long sys_setpriority(int which, int who, int niceval)
{
	if (which < PRIO_PROCESS || which > PRIO_USER)
		return -EINVAL;
	// Out-of-range values are clamped rather than refused: 100 becomes 19 and -100 becomes -20.
	niceval = niceval < -20 ? -20 : niceval > 19 ? 19 : niceval;
	long error = -ESRCH;
	read_lock(&tasklist_lock);
	int err = for_each_prio_target(which, who, [&](task_struct* p) { task_set_priority_checked(p, niceval, &error); });
	read_unlock(&tasklist_lock);
	return err ? err : error;
}

// Reports processor 0 and node 0; either pointer may be null, and the third argument is ignored.
asmlinkage long sys_getcpu(user_ptr<unsigned> cpup, user_ptr<unsigned> nodep, void*)
{
	int err = 0;
	if (cpup)
		err |= put_user(0u, cpup);
	if (nodep)
		err |= put_user(0u, nodep);
	return err ? -EFAULT : 0;
}

// --- prctl ----------------------------------------------------------------

asmlinkage long sys_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
	unsigned long arg5)
{
	// The security hook sees each option first. -ENOSYS means that it left the option alone; any
	// other result, 0 included, ends the call.
	if (int r = security_task_handle_prctl(option, arg2, arg3, arg4, arg5); r != -ENOSYS)
		return r;
	task_struct* me = current;
	switch (option) {
	case 1:   // parent-death signal
		// 0 passes this test and clears the setting.
		if (arg2 > _NSIG)
			return -EINVAL;
		me->death_signal = static_cast<int>(arg2);
		return 0;
	case 2:
		return put_user(me->death_signal, user_ptr<int>::from_addr(arg2)) ? -EFAULT : 0;
	case 3:
		// A task without an address space reads as 0, and setting the value below then changes
		// nothing but still succeeds.
		return me->mm ? mm_get_dumpable(me->mm) : 0;
	case 4:
		if (arg2 > 1)
			return -EINVAL;
		if (me->mm)
			mm_set_dumpable(me->mm, static_cast<int>(arg2));
		return 0;
	case 13:
		return 0;   // statistical timing only
	case 14:
		return arg2 ? -EINVAL : 0;
	case 15: {
		// At most TASK_COMM_LEN - 1 bytes are copied into a zeroed buffer, so a longer name is cut
		// and the last byte stays zero.
		char name[TASK_COMM_LEN] = {};
		long n = strncpy_from_user(name, user_ptr<const char>::from_addr(arg2), TASK_COMM_LEN - 1);
		if (n < 0)
			return -EFAULT;
		set_task_comm(me, name);
		return 0;
	}
	case 16: {
		char name[TASK_COMM_LEN];
		memcpy(name, me->comm, sizeof(name));
		return copy_out(user_ptr<char>::from_addr(arg2), name, sizeof(name));
	}
	case 21:
		return seccomp_mode_get();
	case 22:
		return seccomp_enable_strict(arg2);
	case 25:
		return task_tsc_mode_get(user_ptr<unsigned>::from_addr(arg2));
	case 26:
		return task_tsc_mode_set(arg2);
	default:
		return -EINVAL;
	}
}

// --- system names ---------------------------------------------------------

asmlinkage long sys_uname(user_ptr<new_utsname> name)
{
	down_read(&uts_sem);
	// A private copy is taken under the lock and sent to the user after its release, so a slow
	// page fault doesn't hold up a name change.
	new_utsname copy = *utsname();
	up_read(&uts_sem);
	return copy_to_user(name, &copy, sizeof(copy)) ? -EFAULT : 0;
}

asmlinkage long sys_olduname(user_ptr<char> name)
{
	if (!name)
		return -EFAULT;
	down_read(&uts_sem);
	new_utsname copy = *utsname();
	up_read(&uts_sem);
	// Copies the first five fields and so leaves out the domain name, which comes last in the
	// structure.
	return copy_to_user(name, &copy, 5 * UTS_FIELD_LEN) ? -EFAULT : 0;
}

asmlinkage long sys_oldolduname(user_ptr<char> name)
{
	if (!name || !access_ok(name, 45))
		return -EFAULT;
	down_read(&uts_sem);
	new_utsname copy = *utsname();
	up_read(&uts_sem);
	// Five fields of 9 bytes make 45. Field i starts at 9 * i, so the machine name is at offset
	// 36, and each name is cut to 8 characters.
	char out[45] = {};
	const char* fields[5] = { copy.sysname, copy.nodename, copy.release, copy.version, copy.machine };
	for (int i = 0; i < 5; i++)
		memcpy(out + 9 * i, fields[i], 8);   // each 9-byte field keeps its final zero
	return copy_to_user(name, out, sizeof(out)) ? -EFAULT : 0;
}

namespace {

long set_name_field(char* field, user_ptr<const char> uname, int len)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	// The cast turns a negative length into a huge one, so a single comparison refuses both ends:
	// -1 becomes 4294967295.
	if (static_cast<unsigned>(len) > UTS_FIELD_LEN - 1)
		return -EINVAL;
	char tmp[UTS_FIELD_LEN];
	down_write(&uts_sem);
	long err = -EFAULT;
	// The name changes only once the whole copy succeeded.
	if (!copy_from_user(tmp, uname, static_cast<unsigned long>(len))) {
		memcpy(field, tmp, static_cast<size_t>(len));
		// Clears what is left of a longer former name and supplies the final zero, since the
		// user's bytes need not have one.
		memset(field + len, 0, UTS_FIELD_LEN - static_cast<size_t>(len));
		err = 0;
	}
	up_write(&uts_sem);
	return err;
}

} // namespace

asmlinkage long sys_sethostname(user_ptr<const char> name, int len)
{
	return set_name_field(utsname()->nodename, name, len);
}

asmlinkage long sys_setdomainname(user_ptr<const char> name, int len)
{
	return set_name_field(utsname()->domainname, name, len);
}

// --- restart, halt and power-off ------------------------------------------

void kernel_restart(char* cmd)
{
	// System devices go down after the ordinary ones, and the message comes last before the
	// machine routine. cmd may be null, which means a plain restart.
	shutdown_prepare(SYS_RESTART, cmd, SYSTEM_RESTART);
	sysdev_run_shutdown();
	if (cmd)
		printk(KERN_EMERG "Restarting system with command '%s'.\n", cmd);
	else
		printk(KERN_EMERG "Restarting system.\n");
	x86_restart(cmd);
}

void kernel_halt()
{
	shutdown_prepare(SYS_HALT, nullptr, SYSTEM_HALT);
	sysdev_run_shutdown();
	printk(KERN_EMERG "System halted.\n");
	x86_halt();
}

void kernel_power_off()
{
	shutdown_prepare(SYS_POWER_OFF, nullptr, SYSTEM_POWER_OFF);
	// The optional hook runs once the ordinary devices are down but before the system devices are.
	if (pm_power_off_prepare)
		pm_power_off_prepare();
	sysdev_run_shutdown();
	printk(KERN_EMERG "Power down.\n");
	x86_power_off();
}

// Goes straight to the machine routine, without notifiers, device shutdown or a message.
void emergency_restart()
{
	x86_emergency_restart();
}

void ctrl_alt_del_event()
{
	if (cad_enabled)
		schedule_work(&cad_restart_work);
	else
		(void)signal_send_to_pid_nr(SIGINT, SEND_SIG_PRIV, cad_pid);
}

namespace {

// The file systems reach their disks before the power goes: a caller that
// may sleep syncs and waits itself; one that may not hands the sync and the
// power-off to a writeback thread, and powers off at once only when no
// thread can take them.
void forced_power_off()
{
	// Syncing and the power-off notifiers may sleep, which is allowed only outside atomic context
	// and with interrupts on.
	if (!in_atomic() && !irqs_disabled()) {
		emergency_sync();
		kernel_power_off();
		return;
	}
	if (emergency_sync_schedule(kernel_power_off))
		kernel_power_off();
}

} // namespace

// Starts the program named in poweroff_cmd to shut down user space in order. With force set, a
// failure to set up or start that program leads to forced_power_off; the error code is returned in
// either case.
int orderly_poweroff(bool force)
{
	int argc;
	// GFP_ATOMIC keeps the allocation from sleeping, so this works where the caller may not sleep.
	char** argv = argv_split(GFP_ATOMIC, poweroff_cmd, &argc);
	if (!argv) {
		printk(KERN_WARNING "%s failed to allocate memory for \"%s\"\n", "orderly_poweroff", poweroff_cmd);
		return -ENOMEM;
	}
	static char env_home[] = "HOME=/", env_path[] = "PATH=/sbin:/bin:/usr/sbin:/usr/bin";
	static char* envp[] = { env_home, env_path, nullptr };
	// This value remains if setting up the helper request fails below.
	int ret = -ENOMEM;
	usermodehelper_request* r = nullptr;
	if (!argc) {
		// A blank command names no program to run: nothing starts, and a
		// forced power-off goes ahead without one.
		printk(KERN_WARNING "%s: no power-off command set\n", "orderly_poweroff");
		argv_free(argv);
		ret = -ENOENT;
	} else if (!(r = call_usermodehelper_setup(argv[0], argv, envp, GFP_ATOMIC))) {
		argv_free(argv);
	} else {
		// From here argv belongs to the request, and the cleanup frees it; on the earlier branches
		// it has to be freed directly.
		call_usermodehelper_setcleanup(r, poweroff_cleanup);
		ret = call_usermodehelper_exec(r, -1);
	}
	if (ret && force) {
		printk(KERN_WARNING "Failed to start orderly shutdown: forcing the issue\n");
		forced_power_off();
	}
	return ret;
}

asmlinkage long sys_reboot(int magic1, int magic2, unsigned cmd, user_ptr<const char> arg)
{
	if (!capable(CAP_SYS_BOOT))
		return -EPERM;
	u32 m2 = static_cast<u32>(magic2);
	// The two magic numbers guard against a stray call: the first must match exactly, the second
	// may be any of four values.
	if (static_cast<u32>(magic1) != REBOOT_MAGIC1 ||
	    (m2 != REBOOT_MAGIC2 && m2 != REBOOT_MAGIC2A && m2 != REBOOT_MAGIC2B && m2 != REBOOT_MAGIC2C))
		return -EINVAL;
	// No power-off routine: power off becomes halt.
	if (cmd == REBOOT_CMD_POWER_OFF && !pm_power_off)
		cmd = REBOOT_CMD_HALT;
	long ret = 0;
	// The guard releases the kernel lock on each path that returns from this function.
	kernel_lock_guard bkl;
	switch (cmd) {
	case REBOOT_CMD_RESTART:
		kernel_restart(nullptr);
		break;
	case REBOOT_CMD_CAD_ON:
		cad_enabled = 1;
		break;
	case REBOOT_CMD_CAD_OFF:
		cad_enabled = 0;
		break;
	case REBOOT_CMD_HALT:
		kernel_halt();
		// do_exit doesn't return, so the guard's destructor wouldn't run; the lock has to be
		// released by hand first.
		bkl.unlock();
		do_exit(0);
	case REBOOT_CMD_POWER_OFF:
		kernel_power_off();
		bkl.unlock();
		do_exit(0);
	case REBOOT_CMD_RESTART2: {
		char buf[256];
		// Reads at most 255 bytes, which leaves one for the terminator. A string of that length or
		// more is cut and ended at buf[255]; "abc" gives n = 3 and is ended at buf[3].
		long n = strncpy_from_user(buf, arg, sizeof(buf) - 1);
		if (n < 0) {
			ret = -EFAULT;
			break;
		}
		buf[n < static_cast<long>(sizeof(buf)) - 1 ? n : static_cast<long>(sizeof(buf)) - 1] = '\0';
		kernel_restart(buf);
		break;
	}
	default:
		ret = -EINVAL;
		break;
	}
	return ret;
}
