// The text views of one task that tools read: the one-line "stat", the
// labelled "status" and the page counts of "statm".
#include <asm/ptrace.h>
#include <zuvex/cdev.h>
#include <zuvex/proc.h>
#include <zuvex/cred.h>
#include <zuvex/fs.h>
#include <zuvex/kernel.h>
#include <zuvex/mm.h>
#include <zuvex/pid.h>
#include <zuvex/proc_fs.h>
#include <zuvex/sched.h>
#include <zuvex/seq_file.h>
#include <zuvex/signal.h>
#include <zuvex/time.h>
#include <zuvex/tty.h>
#include <zuvex/user_account.h>
#include <zuvex/ptrace.h>
#include "internal.h"
#include "task_views.h"

namespace {

// Renders one task's scheduler, signal, credential and memory state as text into a seq stream.
// Opening through the operation tables at the end stores a show function in the proc inode; a read
// then turns the inode's pid into a held task and calls that function. The show functions copy
// signal-group fields while holding siglock and print after dropping it. Memory figures come from
// an address space referenced with get_task_mm, and each such reference is returned with mmput.
constexpr const char* state_texts[] = { "R (running)", "S (sleeping)", "D (disk sleep)", "T (stopped)",
	"T (tracing stop)", "Z (zombie)", "X (dead)" };

// The lowest set bit picks the text, so the order of state_texts must follow the bit order: no bit
// gives index 0, bit n gives n + 1. A value of 4 is shifted twice, then the final increment makes
// 3, "T (stopped)"; 0x10 gives 5, "Z (zombie)". Indexes past the table fall back to the last
// entry.
const char* task_state_text(const task_struct* t)
{
	unsigned s = static_cast<unsigned>((t->state & 0xF) | t->exit_state);
	unsigned idx = 0;
	while (s && !(s & 1)) {
		s >>= 1;
		idx++;
	}
	if (s)
		idx++;
	return state_texts[idx < 7 ? idx : 6];
}

// Divides by the nanoseconds in one tick: with a USER_HZ of 100 that is 10000000, so 2.5 seconds
// become 250 ticks. A started tick is dropped.
u64 ns_to_ticks(u64 ns) { return ns / (1000000000ull / USER_HZ); }

void collect_signals(task_struct* t, sigset_t* ign, sigset_t* caught)
{
	// Emptied before the early return, so that a task without a handler table still yields two
	// defined sets.
	sigemptyset(ign);
	sigemptyset(caught);
	if (!t->sighand)
		return;
	for (int sig = 1; sig <= _NSIG; sig++) {
		// Signal numbers start at 1 and the action table at 0. A handler value of 1 is SIG_IGN and
		// 0 is SIG_DFL, which goes into neither set; other values are handler addresses.
		auto h = reinterpret_cast<unsigned long>(t->sighand->action[sig - 1].handler);
		if (h == 1)
			sigaddset(ign, sig);
		else if (h)
			sigaddset(caught, sig);
	}
}

} // namespace

// Returns the total size; all counts are in pages. The text range is widened to page borders
// first: with 4096-byte pages, code from 0x1000 to 0x3010 ends at 0x4000 and counts as 3 pages.
// The data figure still includes the stack, unlike VmData in the status view.
unsigned long proc_statm_counts(mm_struct* mm, unsigned long* shared, unsigned long* text, unsigned long* data,
	unsigned long* resident)
{
	*shared = static_cast<unsigned long>(mm->rss_file);
	*text = (((mm->end_code + PAGE_SIZE - 1) & PAGE_MASK) - (mm->start_code & PAGE_MASK)) >> PAGE_SHIFT;
	*data = mm->total_vm - mm->file_mapped_vm;
	*resident = *shared + static_cast<unsigned long>(mm->rss_anon);
	return mm->total_vm;
}

// With whole set, fault counts and times are summed over the thread group; otherwise they are the
// task's own. The values for waited-for children, the session and the limits come from the signal
// group in both cases.
int proc_stat_show_common(seq_stream* m, pid_space* ns, pid*, task_struct* task, int whole)
{
	int tty_nr = 0, tty_pgrp = -1, num_threads = 1, sid = 0, pgid = 0, ppid = 0;
	unsigned long min_flt = task->min_flt, maj_flt = task->maj_flt, cmin_flt = 0, cmaj_flt = 0;
	unsigned long utime = task->utime, stime = task->stime, cutime = 0, cstime = 0, gtime = task->gtime, cgtime = 0;
	unsigned long rsslim = ~0ul;
	sigset_t ign, caught;
	collect_signals(task, &ign, &caught);
	if (signal_group* sig = task->signal) {
		spin_lock_irq(&task->sighand->siglock);
		if (tty* tp = task_ctty(task)) {
			tty_nr = static_cast<int>(new_encode_dev(tty_devnum(tp)));
			// tty_get_pgrp hands out a reference, dropped once the number is taken. Without a
			// terminal or a foreground group the field stays -1.
			if (pid* pg = tty_get_pgrp(tp)) {
				tty_pgrp = pid_number_in_ns(pg, ns);
				put_pid(pg);
			}
		}
		num_threads = atomic_read(&sig->live);
		cmin_flt = sig->cmin_flt;
		cmaj_flt = sig->cmaj_flt;
		cutime = sig->cutime;
		cstime = sig->cstime;
		cgtime = sig->cgtime;
		rsslim = sig->rlim[RLIMIT_RSS].rlim_cur;
		if (whole) {
			// These assignments replace the task's own values loaded at the top. Adding to those
			// instead would count this task twice, since the loop below visits it too.
			min_flt = sig->min_flt;
			maj_flt = sig->maj_flt;
			gtime = sig->gtime;
			utime = sig->utime;
			stime = sig->stime;
			task_struct* t = task;
			// The thread list is circular and has no separate head here, so the walk starts at the
			// task itself and ends on coming back to it.
			do {
				min_flt += t->min_flt;
				maj_flt += t->maj_flt;
				gtime += t->gtime;
				utime += t->utime;
				stime += t->stime;
				t = container_of(t->thread_group.next, &task_struct::thread_group);
			} while (t != task);
		}
		sid = sig->session_nr;
		pgid = sig->pgrp_nr;
		spin_unlock_irq(&task->sighand->siglock);
	}
	if ((task->pids[PIDTYPE_PID].pid != nullptr) && task->real_parent)
		ppid = task_tgid_nr_ns(task->real_parent, ns);
	// Where the task waits and where its stack is are shown only to
	// readers allowed to look into it.
	bool permitted = ptrace_access_permitted(task, 1);
	unsigned long wchan = 0;
	// A process with several threads has no single wait channel, so its field stays 0; the
	// per-thread view reports one regardless of the thread count.
	if (permitted && (!whole || num_threads < 2))
		wchan = task_wait_channel(task);
	// Shifts the scale so that real-time priorities come out negative: with a MAX_RT_PRIO of 100,
	// priority 120 prints as 20.
	int prio = task->priority - MAX_RT_PRIO;
	// Null for a task without an address space; the memory fields then print as zeros, keeping the
	// number of fields constant.
	mm_struct* mm = get_task_mm(task);
	unsigned long vsize = 0, rss = 0, start_code = 0, end_code = 0, start_stack = 0, esp = 0, eip = 0;
	if (mm) {
		vsize = mm->total_vm << PAGE_SHIFT;
		rss = static_cast<unsigned long>(mm->rss_file + mm->rss_anon);
		start_code = mm->start_code;
		end_code = mm->end_code;
		if (permitted) {
			start_stack = mm->start_stack;
			if (entry_regs* r = task_user_regs(task)) {
				esp = r->esp;
				eip = r->eip;
			}
		}
	}
	// Readers find fields by position, so constant zeros hold the places of values not supplied.
	// The signal masks are cut to the low 31 bits, signals 1 to 31; the status view prints the
	// sets in full.
	seq_printf(m,
		"%d (%s) %c %d %d %d %d %d %u %lu %lu %lu %lu %lu %lu %ld %ld %ld %ld %d 0 %llu %lu %ld %lu %lu %lu %lu "
		"%lu %lu %lu %lu %lu %lu %lu %lu %lu %d %d %u %u %llu %lu %ld\n",
		task_pid_nr_ns(task, ns), task->comm, task_state_text(task)[0], ppid, pgid, sid, tty_nr, tty_pgrp,
		static_cast<unsigned>(task->flags), min_flt, cmin_flt, maj_flt, cmaj_flt,
		static_cast<unsigned long>(jiffies_to_clock_t(static_cast<long>(utime))),
		static_cast<unsigned long>(jiffies_to_clock_t(static_cast<long>(stime))),
		static_cast<long>(jiffies_to_clock_t(static_cast<long>(cutime))),
		static_cast<long>(jiffies_to_clock_t(static_cast<long>(cstime))), static_cast<long>(prio),
		static_cast<long>(task_nice(task)), num_threads, static_cast<unsigned long long>(ns_to_ticks(task->start_time)),
		vsize, mm ? rss : 0, static_cast<long>(rsslim), start_code, end_code, start_stack, esp, eip,
		task->pending.signal.sig[0] & 0x7fffffff, task->blocked.sig[0] & 0x7fffffff, ign.sig[0] & 0x7fffffff,
		caught.sig[0] & 0x7fffffff, wchan, 0ul, 0ul, task->exit_signal, 0, task->realtime_priority, task->policy,
		0ull, static_cast<unsigned long>(jiffies_to_clock_t(static_cast<long>(gtime))),
		static_cast<long>(jiffies_to_clock_t(static_cast<long>(cgtime))));
	if (mm)
		mmput(mm);
	return 0;
}

int proc_tgid_stat_show(seq_stream* m, pid_space* ns, pid* p, task_struct* t) { return proc_stat_show_common(m, ns, p, t, 1); }
int proc_tid_stat_show(seq_stream* m, pid_space* ns, pid* p, task_struct* t) { return proc_stat_show_common(m, ns, p, t, 0); }

void proc_status_mem_show(seq_stream* m, mm_struct* mm)
{
	unsigned long total = mm->total_vm, rss = static_cast<unsigned long>(mm->rss_file + mm->rss_anon);
	// The stored peak can be behind the current size, so the larger of the two is reported.
	unsigned long hiwater_vm = total > mm->vm_peak ? total : mm->vm_peak;
	unsigned long hiwater_rss = rss > mm->rss_peak ? rss : mm->rss_peak;
	unsigned long data = total - mm->file_mapped_vm - mm->stack_area_vm;
	// Already in kB because of the shift by 10, whereas the page counts are shifted left by 2 when
	// printed, which takes pages of 4 kB.
	unsigned long text = (((mm->end_code + PAGE_SIZE - 1) & PAGE_MASK) - (mm->start_code & PAGE_MASK)) >> 10;
	unsigned long exec_kb = mm->exec_image_vm << (PAGE_SHIFT - 10);
	// The subtraction is unsigned and would wrap if the rounded text were larger than the
	// executable mappings. With 40 kB mapped and 12 kB of text, 28 kB is left for libraries.
	unsigned long lib = exec_kb > text ? exec_kb - text : 0;
	seq_printf(m,
		"VmPeak:\t%8lu kB\nVmSize:\t%8lu kB\nVmLck:\t%8lu kB\nVmHWM:\t%8lu kB\nVmRSS:\t%8lu kB\nVmData:\t%8lu kB\n"
		"VmStk:\t%8lu kB\nVmExe:\t%8lu kB\nVmLib:\t%8lu kB\nVmPTE:\t%8lu kB\n",
		hiwater_vm << 2, (total - mm->reserved_area_vm) << 2, mm->mlocked_vm << 2, hiwater_rss << 2, rss << 2,
		data << 2, mm->stack_area_vm << 2, text, lib, static_cast<unsigned long>(unguarded_read(mm->pte_table_count)) * 4);   // a snapshot for the report
}

namespace {

void render_sigset(seq_stream* m, const char* label, const sigset_t* s)
{
	seq_puts(m, label);
	// Sixteen hex digits, highest first, eight to each 32-bit word: digit 9 is bits 4 to 7 of word
	// 1. A set holding just signal 9, which is bit 8, prints as 0000000000000100.
	for (int i = 15; i >= 0; i--) {
		unsigned long w = s->sig[i / 8];
		seq_printf(m, "%x", static_cast<unsigned>((w >> ((i % 8) * 4)) & 0xf));
	}
	seq_putc(m, '\n');
}

void render_cap(seq_stream* m, const char* label, const cap_set& c)
{
	// The high word goes first, so the two words read as one 64-bit number.
	seq_printf(m, "%s%08x%08x\n", label, c.cap[1], c.cap[0]);
}

} // namespace

int proc_status_show(seq_stream* m, pid_space* ns, pid*, task_struct* task)
{
	seq_puts(m, "Name:\t");
	for (unsigned i = 0; i < TASK_COMM_LEN && task->comm[i]; i++) {
		char c = task->comm[i];
		// A raw newline would break the one-label-per-line format; doubling the backslash keeps a
		// literal one distinct from an escape.
		if (c == '\\')
			seq_puts(m, "\\\\");
		else if (c == '\n')
			seq_puts(m, "\\n");
		else
			seq_putc(m, c);
	}
	seq_putc(m, '\n');
	const cred* c = task->cred;
	bool alive = (task->pids[PIDTYPE_PID].pid != nullptr);
	int ppid = alive && task->real_parent ? task_tgid_nr_ns(task->real_parent, ns) : 0;
	// While a task is traced, parent is its tracer and real_parent remains the process reported as
	// PPid. An untraced task shows 0.
	int tracer = alive && (task->trace_flags & PT_PTRACED) && task->parent ? task_pid_nr_ns(task->parent, ns) : 0;
	seq_printf(m, "State:\t%s\nTgid:\t%d\nPid:\t%d\nPPid:\t%d\nTracerPid:\t%d\nUid:\t%d\t%d\t%d\t%d\nGid:\t%d\t%d\t%d\t%d\n",
		task_state_text(task), task_tgid_nr_ns(task, ns), task_pid_nr_ns(task, ns), ppid, tracer, c->uid, c->euid, c->suid,
		c->fsuid, c->gid, c->egid, c->sgid, c->fsgid);
	seq_printf(m, "FDSize:\t%d\nGroups:\t", task->files ? task->files->max_fds : 0);
	if (const group_set* g = c->groups)
		for (int i = 0; i < g->ngroups && i < 32; i++)
			seq_printf(m, "%d ", group_at(g, i));
	seq_putc(m, '\n');
	// Without an address space the Vm lines are left out altogether, not printed as zeros.
	if (mm_struct* mm = get_task_mm(task)) {
		proc_status_mem_show(m, mm);
		mmput(mm);
	}
	sigset_t pending, shpending, blocked, ign, caught;
	sigemptyset(&pending);
	sigemptyset(&shpending);
	sigemptyset(&blocked);
	int threads = 0;
	unsigned long qsize = 0, qlim = 0;
	collect_signals(task, &ign, &caught);
	if (task->sighand && task->signal) {
		// Sets and counters are copied under one hold of the lock, so they belong to the same
		// moment, and the formatting happens after it is released.
		spin_lock_irq(&task->sighand->siglock);
		pending = task->pending.signal;
		shpending = task->signal->shared_pending.signal;
		blocked = task->blocked;
		threads = atomic_read(&task->signal->live);
		// The queued count belongs to the user account, while the limit beside it is that of this
		// process.
		if (c->account)
			qsize = static_cast<unsigned long>(atomic_read(&c->account->pending_signals));
		qlim = task->signal->rlim[RLIMIT_SIGPENDING].rlim_cur;
		spin_unlock_irq(&task->sighand->siglock);
	} else {
		// collect_signals checks sighand alone, so its results are cleared here to match the other
		// sets, which stay empty in this branch.
		sigemptyset(&ign);
		sigemptyset(&caught);
	}
	seq_printf(m, "Threads:\t%d\nSigQ:\t%lu/%lu\n", threads, qsize, qlim);
	render_sigset(m, "SigPnd:\t", &pending);
	render_sigset(m, "ShdPnd:\t", &shpending);
	render_sigset(m, "SigBlk:\t", &blocked);
	render_sigset(m, "SigIgn:\t", &ign);
	render_sigset(m, "SigCgt:\t", &caught);
	render_cap(m, "CapInh:\t", c->inheritable);
	render_cap(m, "CapPrm:\t", c->permitted);
	render_cap(m, "CapEff:\t", c->effective);
	render_cap(m, "CapBnd:\t", c->bounding);
	seq_printf(m, "voluntary_ctxt_switches:\t%lu\nnonvoluntary_ctxt_switches:\t%lu\n", task->voluntary_switches,
		task->involuntary_switches);
	return 0;
}

// A task without an address space still gets its line, with every count zero.
int proc_statm_show(seq_stream* m, pid_space*, pid*, task_struct* task)
{
	unsigned long size = 0, resident = 0, shared = 0, text = 0, data = 0;
	if (mm_struct* mm = get_task_mm(task)) {
		size = proc_statm_counts(mm, &shared, &text, &data, &resident);
		mmput(mm);
	}
	seq_printf(m, "%lu %lu %lu %lu 0 %lu 0\n", size, resident, shared, text, data);
	return 0;
}

// ---------------------------------------------------------------- file operations

namespace {

using task_show_fn = int (*)(seq_stream*, pid_space*, pid*, task_struct*);

struct task_show_state {
	inode* ino;
	task_show_fn fn;
};

int task_one_show(seq_stream* m, void*)
{
	// The inode keeps the pid and not the task, so the task is looked up afresh on every show; a
	// file left open after the task is reaped yields -ESRCH.
	auto* ino = static_cast<inode*>(m->owner_data);
	pid* p = PROC_I(ino)->task_pid;
	auto fn = reinterpret_cast<task_show_fn>(PROC_I(ino)->op);
	// Held while it is shown: the show may be preempted, and the task reaped.
	task_ref t = p ? pid_task_ref(p, PIDTYPE_PID) : nullptr;
	if (!t)
		return -ESRCH;
	return fn(m, static_cast<pid_space*>(ino->i_sb->s_fs_info), p, t.get());
}

// The show function is a template argument, so each table gets an open function of the plain
// signature that still knows what to show. It is stored as void* and must be cast back to exactly
// task_show_fn before the call.
template <task_show_fn Fn>
int task_one_open(inode* ino, file* f)
{
	PROC_I(ino)->op = reinterpret_cast<void*>(Fn);
	return single_open(f, task_one_show, ino);
}

} // namespace

// In all four tables single_release must stay paired with the single_open done by task_one_open,
// as it frees what that call allocated.
const file_ops proc_tgid_stat_fops = { .llseek = seq_lseek, .read = seq_read, .open = task_one_open<proc_tgid_stat_show>,
	.release = single_release };
const file_ops proc_tid_stat_fops = { .llseek = seq_lseek, .read = seq_read, .open = task_one_open<proc_tid_stat_show>,
	.release = single_release };
const file_ops proc_status_fops = { .llseek = seq_lseek, .read = seq_read, .open = task_one_open<proc_status_show>,
	.release = single_release };
const file_ops proc_statm_fops = { .llseek = seq_lseek, .read = seq_read, .open = task_one_open<proc_statm_show>,
	.release = single_release };
