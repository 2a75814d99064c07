// Core dumps: stopping the other users of the dying process's address
// space, the file or pipe-helper name from core_pattern, opening and
// checking the target, and the write helpers a format's dump operation
// uses.  The format (ELF) writes the dump itself.
#include <asm/irqflags.h>
#include <asm/thread_info.h>
#include <zuvex/argv_split.h>
#include <zuvex/binfmts.h>
#include <zuvex/coredump.h>
#include <zuvex/elf.h>
#include <zuvex/cred.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/gfp.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/kmod.h>
#include <zuvex/mm.h>
#include <zuvex/pid.h>
#include <zuvex/proc.h>
#include <zuvex/printk.h>
#include <zuvex/rwsem.h>
#include <zuvex/sched.h>
#include <zuvex/signal.h>
#include <zuvex/slab.h>
#include <zuvex/smp_lock.h>
#include <zuvex/string.h>
#include <zuvex/timekeeping.h>
#include <zuvex/uaccess.h>
#include <zuvex/utsname.h>


// Settings (sysctl kernel.core_pattern, kernel.core_uses_pid, fs.suid_dumpable).
char core_pattern[CORENAME_MAX_SIZE] = "core";
int core_uses_pid;
int suid_dumpable;

namespace {

constexpr unsigned long CORE_DUMP_FLAGS_OPEN = O_CREAT | O_RDWR | O_NOFOLLOW | O_LARGEFILE;
static_assert(CORE_DUMP_FLAGS_OPEN == 0x28042);
constexpr int CORE_DUMPED = 0x80;

task_struct* thread_after(task_struct* t) { return container_of(t->thread_group.next, &task_struct::thread_group); }

// Queues SIGKILL to every other thread of start's process that still has
// an address space; the count of those threads.  Signal lock held.
int core_kill_threads(task_struct* start, task_struct* skip)
{
	int nr = 0;
	start->signal->group_stop_count = 0;
	task_struct* t = start;
	do {
		if (t != skip && t->mm) {
			sigaddset(&t->pending.signal, SIGKILL);
			signal_wake_task(t, 1);
			nr++;
		}
		t = thread_after(t);
	} while (t != start);
	return nr;
}

// Makes every other user of mm head for its exit; -EAGAIN when the
// process is already exiting as a whole.
int core_threads_stop(mm_struct* mm, int exit_code, core_state* cs)
{
	task_struct* self = current;
	int nr;
	{
		spin_irq_guard guard(&self->sighand->siglock);
		if ((self->signal->flags & SIGNAL_GROUP_EXIT) || self->signal->group_exit_task)
			return -EAGAIN;
		mm->core_state = cs;
		self->signal->group_exit_code = exit_code;
		self->signal->flags = SIGNAL_GROUP_EXIT;
		nr = core_kill_threads(self, self);
		clear_ti_thread_flag(task_thread_info(self), TIF_SIGPENDING);
	}

	// Other processes sharing the space (clone without a thread group).
	if (atomic_read(&mm->users) > nr + 1) {
		read_lock(&tasklist_lock);
		for (list_head* l = init_task.tasks.next; l != &init_task.tasks; l = l->next) {
			task_struct* g = container_of(l, &task_struct::tasks);
			if (g == self->group_leader || (g->flags & PF_KTHREAD))
				continue;
			task_struct* p = g;
			do {
				if (p->mm) {
					if (p->mm == mm) {
						unsigned long f = spin_lock_irqsave(&p->sighand->siglock);
						p->signal->group_exit_code = exit_code;
						p->signal->flags = SIGNAL_GROUP_EXIT;
						nr += core_kill_threads(p, nullptr);
						spin_unlock_irqrestore(&p->sighand->siglock, f);
					}
					break;
				}
				p = thread_after(p);
			} while (p != g);
		}
		read_unlock(&tasklist_lock);
	}
	atomic_set(&cs->nr_threads, nr);
	return nr;
}

// Lets the tasks that queued themselves on the record go on exiting.
void core_threads_release(mm_struct* mm, core_state* cs)
{
	down_write(&mm->mmap_sem);
	core_thread* t = cs->dumper.next;
	mm->core_state = nullptr;
	up_write(&mm->mmap_sem);
	while (t) {
		task_struct* task = t->task;
		core_thread* next = t->next;
		// The waiter's link lives on its stack and the waiter may exit and
		// be reaped once task is cleared: hold it for the wake-up.
		get_task_struct(task);
		__atomic_store_n(&t->task, nullptr, __ATOMIC_RELEASE);
		wake_up_process(task);
		put_task_struct(task);
		t = next;
	}
}

// Appends text, cut to the room left; false once the buffer is full.
struct name_buffer {
	char* out;
	int len = 0;
	bool put(const char* s)
	{
		while (*s) {
			if (len >= CORENAME_MAX_SIZE)
				return false;
			out[len++] = *s++;
		}
		return true;
	}
	// Text the dying process chose (its name, the host name): a '/' in it
	// would lead the file out of the pattern's directory, so it shows as '!'.
	bool put_name(const char* s)
	{
		for (; *s; s++) {
			if (len >= CORENAME_MAX_SIZE)
				return false;
			out[len++] = *s == '/' ? '!' : *s;
		}
		return true;
	}
	bool putf(const char* fmt, unsigned long v)
	{
		char tmp[24];
		snprintf(tmp, sizeof(tmp), fmt, v);
		return put(tmp);
	}
};

int core_pid_vnr(task_struct* t) { return task_tgid_nr_ns(t, task_active_pid_ns(t)); }

} // namespace


bool core_name_format(char* out, long signr, unsigned long limit)
{
	task_struct* t = current;
	const char* pat = core_pattern;
	bool is_pipe = pat[0] == '|';
	bool has_pid = false;
	name_buffer b{out};
	bool room = true;
	for (; *pat && room && b.len < CORENAME_MAX_SIZE; pat++) {
		if (*pat != '%') {
			out[b.len++] = *pat;
			continue;
		}
		pat++;
		switch (*pat) {
		case 0:
			pat--;   // a trailing '%' ends the pattern
			room = false;
			break;
		case '%':
			room = b.put("%");
			break;
		case 'p':
			has_pid = true;
			room = b.putf("%lu", static_cast<unsigned long>(core_pid_vnr(t)));
			break;
		case 'u':
			room = b.putf("%lu", current_cred()->uid);
			break;
		case 'g':
			room = b.putf("%lu", current_cred()->gid);
			break;
		case 's':
			room = b.putf("%lu", static_cast<unsigned long>(signr));
			break;
		case 't':
			room = b.putf("%lu", get_seconds());
			break;
		case 'h':
			down_read(&uts_sem);
			room = b.put_name(utsname()->nodename);
			up_read(&uts_sem);
			break;
		case 'e': {
			char comm[TASK_COMM_LEN];
			room = b.put_name(task_get_comm(comm, t));
			break;
		}
		case 'c':
			room = b.putf("%lu", limit);
			break;
		default:
			break;   // unknown tokens vanish with their '%'
		}
	}
	if (!is_pipe && !has_pid && core_uses_pid) {
		char tmp[24];
		snprintf(tmp, sizeof(tmp), ".%d", core_pid_vnr(t));
		int n = static_cast<int>(strlen(tmp));
		if (b.len + n <= CORENAME_MAX_SIZE) {
			memcpy(out + b.len, tmp, n);
			b.len += n;
		}
	}
	out[b.len] = 0;
	return is_pipe;
}

// Entered and left with the mapping semaphore held for reading; lets it go
// while it waits for the dumper.
void core_thread_join(core_state* cs) __no_lock_analysis
{
	task_struct* self = current;
	core_thread link{self, nullptr};
	// The mapping semaphore is held for reading by the caller, which keeps
	// the dumper from releasing the list under us.
	link.next = cs->dumper.next;
	cs->dumper.next = &link;
	if (atomic_dec_and_test(&cs->nr_threads))
		complete(&cs->startup);
	up_read(&self->mm->mmap_sem);
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (!__atomic_load_n(&link.task, __ATOMIC_ACQUIRE))
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	down_read(&self->mm->mmap_sem);
}

bool core_dump_write(file* f, const void* addr, unsigned long count)
{
	if (!f->f_op || !f->f_op->write)
		return false;
	loff_t before = f->f_pos;
	if (f->f_op->write(f, user_ptr(static_cast<const char*>(addr)), count, &f->f_pos) != static_cast<ssize_t>(count))
		return false;
	// A pipe leaves the position alone: keep the dump's own count there,
	// since padding and the data offset are computed from it.
	if (!(f->f_mode & FMODE_LSEEK))
		f->f_pos = before + static_cast<loff_t>(count);
	return true;
}

bool core_dump_seek(file* f, unsigned long count)
{
	if (f->f_op && f->f_op->llseek && (f->f_mode & FMODE_LSEEK)) {
		loff_t r = f->f_op->llseek(f, static_cast<loff_t>(count), SEEK_CUR);
		if (r != -ESPIPE)
			return r >= 0;
	}
	// Pipes cannot seek: the gap is written as zeros.
	void* zero = kzalloc(PAGE_SIZE, GFP_KERNEL);
	if (!zero)
		return false;
	bool ok = true;
	while (count && ok) {
		unsigned long n = count < PAGE_SIZE ? count : PAGE_SIZE;
		ok = core_dump_write(f, zero, n);
		count -= n;
	}
	kfree(zero);
	return ok;
}

bool core_align_file(file* f)
{
	static const char zeros[4] = {};
	unsigned pad = static_cast<unsigned>(-f->f_pos) & 3;
	return !pad || core_dump_write(f, zeros, pad);
}

bool core_write_note(const core_note& n, file* f)
{
	const elf32_note hdr{static_cast<u32>(strlen(n.name) + 1), n.datasz, n.type};
	return core_dump_write(f, &hdr, sizeof(hdr)) && core_dump_write(f, n.name, hdr.n_namesz) && core_align_file(f) &&
		core_dump_write(f, n.data, n.datasz) && core_align_file(f);
}

unsigned long core_vma_dump_size(vm_area_struct* v, unsigned long filter)
{
	unsigned long whole = v->vm_limit - v->vm_begin;
	auto bit = [filter](unsigned b) { return (filter >> b) & 1; };
	if (v->vm_flags & VM_DUMP_ALWAYS)
		return whole;
	if (v->vm_flags & VM_HUGE_PAGES) {
		if (v->vm_flags & VM_PERM_SHARED ? bit(MMF_DUMP_HUGETLB_SHARED) : bit(MMF_DUMP_HUGETLB_PRIVATE))
			return whole;
	}
	if (v->vm_flags & VM_UDRV)
		return whole;
	if (v->vm_flags & (VM_DEVICE_IO | VM_KEEP_RESIDENT))
		return 0;
	if (v->vm_flags & VM_PERM_SHARED) {
		unsigned nlink = v->vm_file ? v->vm_file->f_path.dentry->d_inode->i_nlink : 0;
		if ((!nlink && bit(MMF_DUMP_ANON_SHARED)) || (nlink && bit(MMF_DUMP_MAPPED_SHARED)))
			return whole;
		return 0;
	}
	if (v->anon_vma && bit(MMF_DUMP_ANON_PRIVATE))
		return whole;
	if (!v->vm_file)
		return 0;
	if (bit(MMF_DUMP_MAPPED_PRIVATE))
		return whole;
	if (bit(MMF_DUMP_ELF_HEADERS) && v->vm_file_pgoff == 0 && (v->vm_flags & VM_PERM_READ)) {
		u32 word;
		if (!copy_in(&word, user_ptr<const u32>::from_addr(v->vm_begin)) && word == ELF_MAGIC_WORD)
			return PAGE_SIZE;
	}
	return 0;
}

void do_coredump(long signr, int exit_code, entry_regs* regs)
{
	task_struct* self = current;
	mm_struct* mm = self->mm;
	unsigned long limit = self->signal->rlim[RLIMIT_CORE].rlim_cur;
	const binfmt* fmt = self->binfmt;
	if (!mm || !fmt || !fmt->dump_core)
		return;
	cred* c = prepare_creds();
	if (!c)
		return;
	rwsem_write_guard space(&mm->mmap_sem);
	int mode = mm_get_dumpable(mm);
	if (mm->core_state || !mode) {
		space.unlock();
		abort_creds(c);
		return;
	}
	int open_flags = CORE_DUMP_FLAGS_OPEN;
	if (mode == 2) {
		// A set-id program dumps only into a new file of root's.
		open_flags |= O_EXCL;
		c->fsuid = 0;
	}
	core_state cs;
	cs.dumper = {self, nullptr};
	init_completion(&cs.startup);
	int nr = core_threads_stop(mm, exit_code, &cs);
	space.unlock();
	if (nr < 0) {
		abort_creds(c);
		return;
	}
	if (self->vfork_completion) {
		completion* vc = self->vfork_completion;
		self->vfork_completion = nullptr;
		complete(vc);
	}
	if (nr)
		wait_for_completion(&cs.startup);

	const cred* old = override_creds(c);
	char* name = kmalloc_array<char>(CORENAME_MAX_SIZE + 1, GFP_KERNEL);
	char** helper_argv = nullptr;
	file* f = nullptr;
	bool is_pipe = false;
	if (!name)
		goto done;
	lock_kernel();
	is_pipe = core_name_format(name, signr, limit);
	unlock_kernel();
	if (!is_pipe) {
		if (limit < fmt->min_core_size)
			goto done;
		f = filp_open(name, open_flags, 0600);
		if (IS_ERR(f)) {
			f = nullptr;
			goto done;
		}
	} else {
		int argc;
		helper_argv = argv_split(GFP_KERNEL, name + 1, &argc);
		if (!helper_argv) {
			printk(KERN_WARNING "%s failed to allocate memory\n", "do_coredump");
			goto done;
		}
		if (char* sp = strchr(name, ' '))
			*sp = 0;
		const char* prog = strrchr(helper_argv[0], '/');
		prog = prog ? prog + 1 : helper_argv[0];
		char comm[TASK_COMM_LEN];
		if (!strcmp(prog, task_get_comm(comm, self))) {
			printk(KERN_NOTICE "Recursive core dump detected, aborting\n");
			goto done;
		}
		limit = ~0ul;
		if (call_usermodehelper_pipe(helper_argv[0], helper_argv, nullptr, &f) < 0) {
			f = nullptr;
			// The cut name: the helper's path with its '|'.
			printk(KERN_INFO "Core dump to %s pipe failed\n", name);
			goto done;
		}
	}
	{
		inode* ino = f->f_path.dentry->d_inode;
		bool ok = ino->i_nlink <= 1 && ino->i_uid == current_cred()->fsuid && f->f_op && f->f_op->write;
		if (ok && !is_pipe)
			ok = !d_unhashed(f->f_path.dentry) && S_ISREG(ino->i_mode) && !file_truncate_dentry(f->f_path.dentry, 0);
		if (ok && fmt->dump_core(signr, regs, f, limit)) {
			unsigned long fl = spin_lock_irqsave(&self->sighand->siglock);
			self->signal->group_exit_code |= CORE_DUMPED;
			spin_unlock_irqrestore(&self->sighand->siglock, fl);
		}
	}
done:
	if (f)
		filp_close(f, nullptr);
	if (helper_argv)
		argv_free(helper_argv);
	kfree(name);
	revert_creds(old);
	put_cred(c);
	core_threads_release(mm, &cs);
}

namespace {

int coredump_filter_option(char* s)
{
	default_dump_filter = (simple_strtoul(s, nullptr, 0) & 0x7f) << 2;
	return 1;
}

} // namespace

__setup("coredump_filter=", coredump_filter_option);
