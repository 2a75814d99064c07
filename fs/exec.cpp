// Program execution: the registry of executable formats, the collection
// of the argument and environment strings, the search for a format that
// accepts the file, the point of no return and the placement of the new
// stack.
#include <asm/page.h>
#include <zuvex/posix-timers.h>
#include <zuvex/binfmts.h>
#include <zuvex/module.h>
#include <zuvex/bug.h>
#include <zuvex/capability.h>
#include <zuvex/completion.h>
#include <zuvex/coredump.h>
#include <zuvex/cred.h>
#include <zuvex/err.h>
#include <zuvex/fs.h>
#include <zuvex/gfp.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/kmod.h>
#include <zuvex/mm_exec.h>
#include <zuvex/mount.h>
#include <zuvex/personality.h>
#include <zuvex/pid.h>
#include <zuvex/proc.h>
#include <zuvex/security.h>
#include <zuvex/signal.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/syscalls.h>
#include <zuvex/uaccess.h>
#include "internal.h"
#include <zuvex/ptrace.h>
#include <asm/entry.h>

// The core-dump mode for set-id programs (a tunable of the core-dump code).

namespace {

constexpr unsigned long MAX_ARG_COUNT = 0x7FFFFFFF;

list_head binfmt_list = { &binfmt_list, &binfmt_list };
rwlock_t binfmt_lock;

unsigned long stack_limit_bytes()
{
	return task_rlimit(current, RLIMIT_STACK);
}

} // namespace

int register_binfmt(binfmt* fmt)
{
	if (!fmt)
		return -EINVAL;
	write_lock_irq(&binfmt_lock);
	list_add(&fmt->list, &binfmt_list);
	write_unlock_irq(&binfmt_lock);
	return 0;
}

void unregister_binfmt(binfmt* fmt)
{
	write_lock_irq(&binfmt_lock);
	list_del(&fmt->list);
	write_unlock_irq(&binfmt_lock);
}

// --- the executable file ------------------------------------------------

// The program is looked up for an open (a filesystem may open it as it
// finds it); the checks come before the lookup becomes an open file.
file* open_exec(const char* name)
{
	constexpr int flags = O_RDONLY | O_LARGEFILE;
	path_walk_state nd;
	int err = open_intent_lookup(AT_FDCWD, name, LOOKUP_FOLLOW, &nd, flags);
	if (err)
		return ERR_PTR<file>(err);
	inode* ino = nd.p.dentry->d_inode;
	if (!ino || !S_ISREG(ino->i_mode) || (nd.p.mnt->mnt_flags & MOUNT_NOEXEC))
		err = -EACCES;
	else
		err = inode_permission(ino, MAY_EXEC);
	if (err) {
		open_intent_release(&nd);
		path_put(&nd.p);
		return ERR_PTR<file>(err);
	}
	file* f = lookup_result_to_file(&nd, flags);
	if (IS_ERR(f))
		return f;
	// Deny writers while the program runs.
	if (inode_deny_writers(f)) {
		fput(f);
		return ERR_PTR<file>(-ETXTBSY);
	}
	return f;
}

void exec_file_release(file* f)
{
	inode_allow_writers(f);
	fput(f);
}

long kernel_read(file* f, unsigned long offset, char* addr, unsigned long count)
{
	if (!f->f_op || !f->f_op->read)
		return -EINVAL;
	addr_limit_guard g(KERNEL_DS);
	loff_t pos = offset;
	return f->f_op->read(f, user_ptr(addr), count, &pos);
}

// --- argument pages -----------------------------------------------------

namespace {

// The kernel page holding the new stack's address addr, allocated on
// first write.  The strings may always use 128 KiB, and up to a quarter
// of the stack limit when that is more.
char* exec_get_arg_page(binprm* bprm, unsigned long addr, bool write)
{
	unsigned long index = (STACK_TOP - 1 - addr) >> PAGE_SHIFT;
	if (index >= bprm->arg_page_limit)
		return nullptr;
	if (index >= bprm->arg_pages_used) {
		if (!write)
			return nullptr;
		for (unsigned long i = bprm->arg_pages_used; i <= index; i++)
			bprm->arg_pages[i] = nullptr;
		bprm->arg_pages_used = static_cast<unsigned>(index + 1);
	}
	if (!bprm->arg_pages[index]) {
		if (!write)
			return nullptr;
		bprm->arg_pages[index] = get_zeroed_page_as<void>(GFP_KERNEL);
	}
	return static_cast<char*>(bprm->arg_pages[index]);
}

// Copies n bytes so that they end at the position, and lowers the
// position (a kernel source runs under the kernel's address limit).
int exec_push_bytes(binprm* bprm, user_ptr<const char> src, unsigned long n)
{
	unsigned long end = bprm->p;
	if (n > end - (STACK_TOP - static_cast<unsigned long>(bprm->arg_page_limit) * PAGE_SIZE))
		return -E2BIG;
	unsigned long pos = end;
	while (n) {
		unsigned long page_start = (pos - 1) & PAGE_MASK;
		unsigned long chunk = pos - page_start;
		if (chunk > n)
			chunk = n;
		char* kpage = exec_get_arg_page(bprm, pos - 1, true);
		if (!kpage)
			return -E2BIG;
		char* dst = kpage + ((pos - chunk) & ~PAGE_MASK);
		if (copy_in(dst, src + static_cast<long>(n - chunk), chunk))
			return -EFAULT;
		pos -= chunk;
		n -= chunk;
	}
	bprm->p = pos;
	return 0;
}

// Walks a user (or, with the kernel limit, kernel) array from its last
// entry to its first, pushing each string.
int exec_copy_strings(int count, user_ptr<const char* const> array, binprm* bprm)
{
	for (int i = count - 1; i >= 0; i--) {
		const char* entry;
		if (get_user(entry, array + i))
			return -EFAULT;
		user_ptr<const char> str(entry);
		long len = strnlen_user(str, MAX_ARG_STRLEN);
		if (len == 0)
			return -EFAULT;
		if (static_cast<unsigned long>(len) > MAX_ARG_STRLEN)
			return -E2BIG;
		int err = exec_push_bytes(bprm, str, static_cast<unsigned long>(len));
		if (err)
			return err;
		cond_resched();
	}
	return 0;
}

int exec_count_strings(user_ptr<const char* const> argv)
{
	if (!argv)
		return 0;
	for (long i = 0;; i++) {
		const char* p;
		if (get_user(p, argv + i))
			return -EFAULT;
		if (!p)
			return static_cast<int>(i);
		if (i >= static_cast<long>(MAX_ARG_COUNT))
			return -E2BIG;
		cond_resched();
	}
}

} // namespace

int exec_arg_read(binprm* bprm, unsigned long addr, void* out, unsigned long n)
{
	auto* o = static_cast<char*>(out);
	while (n) {
		char* kpage = exec_get_arg_page(bprm, addr, false);
		if (!kpage)
			return -EFAULT;
		unsigned long off = addr & ~PAGE_MASK;
		unsigned long chunk = PAGE_SIZE - off;
		if (chunk > n)
			chunk = n;
		memcpy(o, kpage + off, chunk);
		o += chunk;
		addr += chunk;
		n -= chunk;
	}
	return 0;
}

int copy_strings_kernel(int count, const char* const* array, binprm* bprm)
{
	addr_limit_guard g(KERNEL_DS);
	return exec_copy_strings(count, user_ptr(array), bprm);
}

int remove_arg_zero(binprm* bprm)
{
	if (!bprm->argc)
		return 0;
	for (;;) {
		char c;
		if (exec_arg_read(bprm, bprm->p, &c, 1))
			return -EFAULT;
		bprm->p++;
		if (!c)
			break;
	}
	bprm->argc--;
	return 0;
}

// --- credentials and the format search ------------------------------------

int prepare_binprm(binprm* bprm)
{
	file* f = bprm->file_ptr;
	if (!f->f_op)
		return -EACCES;
	inode* ino = f->f_path.dentry->d_inode;
	cred* n = bprm->new_cred;
	n->euid = current_cred()->euid;
	n->egid = current_cred()->egid;
	if (!(f->f_path.mnt->mnt_flags & MOUNT_NOSUID)) {
		if (ino->i_mode & S_ISUID) {
			bprm->per_clear |= PER_CLEAR_ON_SETID;
			n->euid = ino->i_uid;
		}
		// Set-group-id without group execute marks mandatory locking.
		if ((ino->i_mode & (S_ISGID | 010)) == (S_ISGID | 010)) {
			bprm->per_clear |= PER_CLEAR_ON_SETID;
			n->egid = ino->i_gid;
		}
	}
	int err = security_bprm_compute_creds(bprm);
	if (err)
		return err;
	bprm->flags |= BINPRM_FLAGS_CREDS_PREPARED;
	memset(bprm->buf, 0, BINPRM_BUF_SIZE);
	long r = kernel_read(f, 0, bprm->buf, BINPRM_BUF_SIZE);
	return static_cast<int>(r);
}

int search_binary_handler(binprm* bprm, entry_regs* regs)
{
	unsigned depth = bprm->recursion_depth;
	int err = security_bprm_may_exec(bprm);
	if (err)
		return err;
	set_fs(USER_DS);
	int result = -ENOENT;
	for (int round = 0; round < 2; round++) {
		read_lock_guard guard(&binfmt_lock);
		for (list_head* l = binfmt_list.next; l != &binfmt_list; l = l->next) {
			binfmt* fmt = container_of(l, &binfmt::list);
			if (!fmt->load || !module_try_get(fmt->owner))
				continue;
			// The loader's module stays until the search has let go of
			// the format again (and its place on the list).
			module_ref owner = module_ref::adopt(fmt->owner);
			guard.unlock();
			result = fmt->load(bprm, regs);
			bprm->recursion_depth = depth;
			if (result >= 0) {
				if (bprm->file_ptr) {
					exec_file_release(bprm->file_ptr);
					bprm->file_ptr = nullptr;
				}
				current->has_execed = 1;
				if (depth == 0)
					ptrace_exec_report();
				return result;
			}
			guard.lock();
			if (result != -ENOEXEC || !bprm->mm)
				break;
			if (!bprm->file_ptr)
				return result;
		}
		guard.unlock();
		if (result != -ENOEXEC || !bprm->mm || round == 1)
			break;
		// A text file no format took is not an unknown binary format; for
		// anything else the module of its header word may provide one.
		auto printable = [](unsigned char c) { return c == '\t' || c == '\n' || (c >= 0x20 && c <= 0x7E); };
		const auto* h = reinterpret_cast<const unsigned char*>(bprm->buf);
		if (printable(h[0]) && printable(h[1]) && printable(h[2]) && printable(h[3]))
			break;
		(void)request_module("binfmt-%04x", static_cast<unsigned>(h[2] | (h[3] << 8)));
	}
	return result;
}

// --- the point of no return ---------------------------------------------

void mm_set_dumpable(mm_struct* mm, int mode)
{
	unsigned long* f = mm_flags_word(mm);
	switch (mode) {
	case 0:
		*f &= ~3ul;
		break;
	case 1:
		*f = (*f & ~2ul) | 1ul;
		break;
	case 2:
		*f |= 3ul;
		break;
	default:
		break;
	}
}

int mm_get_dumpable(mm_struct* mm)
{
	int v = static_cast<int>(*mm_flags_word(mm) & 3);
	return v == 3 ? 2 : v;
}

void task_set_comm(task_struct* p, const char* name)
{
	set_task_comm(p, name);
}

char* task_get_comm(char* buf, task_struct* p)
{
	irq_save_guard g;
	memcpy(buf, p->comm, TASK_COMM_LEN);
	buf[TASK_COMM_LEN - 1] = 0;
	return buf;
}

namespace {

// Moves t's link from its own pid to p (the pid is not freed on the way).
void pid_link_move(task_struct* t, pid_type type, ::pid* p)
{
	list_del(&t->pids[type].node);
	t->pids[type].pid = p;
	list_add(&t->pids[type].node, &p->tasks[type]);
}

// The exec'ing thread becomes the process: it takes the zombie leader's
// pid (its tid and the process id become equal), process group, session,
// place in the task list and start time; the old leader, now holding the
// thread's former pid, is released without a report.
void exec_take_over_leader(task_struct* t)
{
	task_struct* leader = t->group_leader;
	write_lock_irq(&tasklist_lock);
	BUG_ON(!leader->exit_state);
	t->start_time = leader->start_time;
	t->real_start_time = leader->real_start_time;
	::pid* own = task_pid(t);
	::pid* lpid = task_pid(leader);
	pid_link_move(t, PIDTYPE_PID, lpid);
	pid_link_move(leader, PIDTYPE_PID, own);
	int nr = t->pid_nr;
	t->pid_nr = leader->pid_nr;
	leader->pid_nr = nr;
	for (pid_type type = PIDTYPE_PGID; type <= PIDTYPE_SID; type = static_cast<pid_type>(type + 1)) {
		if (::pid* g = leader->pids[type].pid) {
			pid_attach_task(t, type, g);
			pid_detach_task(leader, type);
		}
	}
	list_add(&t->tasks, &leader->tasks);
	list_del_init(&leader->tasks);
	t->group_leader = t;
	leader->group_leader = t;
	t->exit_signal = SIGCHLD;
	leader->exit_signal = -1;
	leader->exit_state = EXIT_DEAD;
	write_unlock_irq(&tasklist_lock);
	exited_task_release(leader);
}

} // namespace

int flush_old_exec(binprm* bprm)
{
	task_struct* t = current;
	// Become the only thread of the process.
	if (!list_empty(&t->thread_group)) {
		{
			spin_irqsave_guard guard(&t->sighand->siglock);
			if ((t->signal->flags & SIGNAL_GROUP_EXIT) || t->signal->group_exit_task)
				return -EAGAIN;
			// The others die of SIGKILL without starting a group exit of
			// their own: this task is the group-exit task.
			t->signal->group_exit_task = t;
			thread_group_kill_others(t);
		}
		// A leader that is not the exec'ing thread stays a zombie while
		// the process lives on in this thread, which keeps the process id.
		auto only_zombie_leader_left = [t] {
			for (list_head* l = t->thread_group.next; l != &t->thread_group; l = l->next) {
				task_struct* o = container_of(l, &task_struct::thread_group);
				if (!(o == t->group_leader && o->exit_state))
					return false;
			}
			return true;
		};
		while (!only_zombie_leader_left()) {
			set_current_state(TASK_UNINTERRUPTIBLE);
			schedule_timeout(1);
		}
		__set_current_state(TASK_RUNNING);
		if (t->group_leader != t)
			exec_take_over_leader(t);
		t->signal->group_exit_task = nullptr;
		t->signal->notify_count = 0;
	}
	if (int err = sighand_unshare_for_exec(t))
		return err;
	// The new address space: from here a failure cannot go back.
	int err = exec_mm_install(bprm->mm, bprm->file_ptr);
	if (err)
		return err;
	bprm->mm = nullptr;
	// The old program's alternate signal stack is not in the new image.
	t->sas_ss_sp = t->sas_ss_size = 0;
	// The new program starts without the old one's timers or their signals.
	posix_timers_release_all(t->signal);
	signal_flush_timer_signals();
	t->flags &= ~PF_KTHREAD;
	// The command name: the file name's last component.
	const char* base = strrchr(bprm->filename, '/');
	base = base ? base + 1 : bprm->filename;
	char comm[TASK_COMM_LEN];
	strlcpy(comm, base, sizeof(comm));
	task_set_comm(t, comm);
	const cred* c = current_cred();
	mm_set_dumpable(t->mm, (c->euid == c->uid && c->egid == c->gid) ? 1 : suid_dumpable);
	t->flags &= ~PF_RANDOMIZE;
	thread_reset_for_exec();
	if (bprm->new_cred->euid != c->euid || bprm->new_cred->egid != c->egid)
		t->death_signal = 0;
	else if (file_permission(bprm->file_ptr, MAY_READ) || (bprm->interp_flags & BINPRM_FLAGS_ENFORCE_NONDUMP))
		mm_set_dumpable(t->mm, suid_dumpable);   // a dump would reveal an unreadable image
	t->personality &= ~bprm->per_clear;
	t->own_exec_seq++;
	signal_handlers_reset(t, 0);
	files_close_on_exec();
	return 0;
}

// Places the collected argument area below the stack top: maps the stack
// area, whose pages at the top are the argument pages themselves (the
// strings were built in them; nothing is copied).
int setup_arg_pages(binprm* bprm, unsigned long stack_top, int executable_stack)
{
	stack_top = (user_stack_align_random(stack_top) + PAGE_SIZE - 1) & PAGE_MASK;
	unsigned long shift = STACK_TOP - stack_top;
	bprm->stack_shift = shift;
	unsigned long used = STACK_TOP - (bprm->p & PAGE_MASK);
	unsigned npages = static_cast<unsigned>(used >> PAGE_SHIFT);
	// Twenty more pages below the strings for the tables and the program.
	unsigned long len = used + 20 * PAGE_SIZE;
	int err = exec_map_stack(stack_top - len, len, executable_stack);
	if (err)
		return err;
	for (unsigned i = 0; i < npages && i < bprm->arg_pages_used; i++) {
		void* pg = bprm->arg_pages[i];
		if (!pg)
			continue;
		if (int e = exec_stack_adopt_page(stack_top - (i + 1) * PAGE_SIZE, pg))
			return e;
		bprm->arg_pages[i] = nullptr;
	}
	bprm->p -= shift;
	bprm->exec -= shift;
	if (bprm->loader)
		bprm->loader -= shift;
	exec_mm_set_arg_start(current->mm, bprm->p);
	return 0;
}

void install_exec_creds(binprm* bprm)
{
	security_bprm_before_commit_creds(bprm);
	(void)commit_creds(bprm->new_cred);
	bprm->new_cred = nullptr;
	security_bprm_after_commit_creds(bprm);
}

int set_binfmt(binfmt* fmt)
{
	current->binfmt = fmt;
	return 0;
}

// --- the exec itself ------------------------------------------------------

namespace {

void exec_binprm_free(binprm* bprm)
{
	if (bprm->new_cred)
		abort_creds(bprm->new_cred);
	if (bprm->arg_pages) {
		for (unsigned i = 0; i < bprm->arg_pages_used; i++)
			if (bprm->arg_pages[i])
				free_page(reinterpret_cast<unsigned long>(bprm->arg_pages[i]));
		kfree(bprm->arg_pages);
	}
	kfree(bprm);
}

} // namespace

int exec_program(const char* filename, user_ptr<const char* const> argv, user_ptr<const char* const> envp,
	entry_regs* regs)
{
	files_table* displaced = nullptr;
	int err = files_unshare_for_task(&displaced);
	if (err)
		return err;
	auto* bprm = kmalloc_obj<binprm>(GFP_KERNEL | GFP_ZERO_FILL);
	if (!bprm) {
		err = -ENOMEM;
		goto out_files;
	}
	err = -ENOMEM;
	bprm->new_cred = cred_prepare_for_exec();
	if (!bprm->new_cred)
		goto out_free;
	{
		// The file-system record shared with another process makes the
		// exec unsafe for set-id programs.
		fs_struct* fs = current->fs;
		if (fs && fs_struct_users_now(fs) > 1)
			bprm->unsafe |= 1;
		// A traced exec is unsafe too, less so under a capable tracer.
		if (current->trace_flags & PT_PTRACED)
			bprm->unsafe |= (current->trace_flags & PT_PTRACE_CAP) ? 4 : 2;
	}
	{
		file* f = open_exec(filename);
		if (IS_ERR(f)) {
			err = static_cast<int>(PTR_ERR(f));
			goto out_free;
		}
		bprm->file_ptr = f;
	}
	bprm->filename = bprm->interp = filename;
	{
		// The table of the new stack's argument pages: made only once
		// there is a program, so an exec of a missing file (a search
		// along a path, say) costs no allocation of it.
		unsigned long limit = stack_limit_bytes() / 4;
		if (limit < EXEC_ARG_MIN_BYTES)
			limit = EXEC_ARG_MIN_BYTES;
		if (limit > (64ul << 20))
			limit = 64ul << 20;
		bprm->arg_page_limit = static_cast<unsigned>(limit >> PAGE_SHIFT);
		bprm->arg_pages = kmalloc_array<void*>(bprm->arg_page_limit, GFP_KERNEL);
		if (!bprm->arg_pages) {
			err = -ENOMEM;
			goto out_file;
		}
	}
	bprm->mm = exec_mm_alloc();
	if (IS_ERR_OR_NULL(bprm->mm)) {
		err = bprm->mm ? static_cast<int>(PTR_ERR(bprm->mm)) : -ENOMEM;
		bprm->mm = nullptr;
		goto out_file;
	}
	bprm->p = STACK_TOP - sizeof(void*);
	bprm->argc = exec_count_strings(argv);
	if ((err = bprm->argc) < 0)
		goto out_mm;
	bprm->envc = exec_count_strings(envp);
	if ((err = bprm->envc) < 0)
		goto out_mm;
	err = prepare_binprm(bprm);
	if (err < 0)
		goto out_mm;
	err = copy_strings_kernel(1, &bprm->filename, bprm);
	if (err < 0)
		goto out_mm;
	bprm->exec = bprm->p;
	err = exec_copy_strings(bprm->envc, envp, bprm);
	if (err < 0)
		goto out_mm;
	err = exec_copy_strings(bprm->argc, argv, bprm);
	if (err < 0)
		goto out_mm;
	current->flags &= ~PF_KTHREAD;
	err = search_binary_handler(bprm, regs);
	if (err >= 0) {
		exec_binprm_free(bprm);
		if (displaced)
			files_table_put(displaced);
		return err;
	}
	// Past the point of no return the loader queued a fatal signal; until
	// signals are delivered on the way out, end the task here.
	if (!bprm->mm && !signal_pending(current)) {
		exec_binprm_free(bprm);
		if (displaced)
			files_table_put(displaced);
		do_exit(SIGKILL);
	}
out_mm:
	if (bprm->mm)
		exec_mm_discard(bprm->mm);
out_file:
	if (bprm->file_ptr)
		exec_file_release(bprm->file_ptr);
out_free:
	exec_binprm_free(bprm);
out_files:
	if (displaced)
		task_files_replace(displaced);
	return err;
}

// The kernel's own program starts (the first program, user-mode helpers):
// the new program's frame is built here and entered in place of the
// kernel thread's own.
int kernel_exec_program(const char* path, const char* const* argv, const char* const* envp)
{
	entry_regs regs = {};
	unsigned long old_limit = get_fs();
	set_fs(KERNEL_DS);
	// Under the kernel limit the kernel arrays read as user memory.
	int err = exec_program(path, user_ptr(argv), user_ptr(envp), &regs);
	if (err) {
		set_fs(old_limit);
		return err;
	}
	exec_return_to_user(&regs);
}

asmlinkage long sys_uselib(user_ptr<const char> library)
{
	constexpr int flags = O_RDONLY | O_LARGEFILE;
	char* name = getname(library);
	if (IS_ERR(name))
		return PTR_ERR(name);
	path_walk_state nd;
	int err = open_intent_lookup(AT_FDCWD, name, LOOKUP_FOLLOW, &nd, flags);
	putname(name);
	if (err)
		return err;
	inode* ino = nd.p.dentry->d_inode;
	if (!ino || !S_ISREG(ino->i_mode))
		err = -EINVAL;
	else if (nd.p.mnt->mnt_flags & MOUNT_NOEXEC)
		err = -EACCES;
	else
		err = inode_permission(ino, MAY_READ | MAY_EXEC);
	if (err) {
		open_intent_release(&nd);
		path_put(&nd.p);
		return err;
	}
	file* f = lookup_result_to_file(&nd, flags);
	if (IS_ERR(f))
		return PTR_ERR(f);
	err = -ENOEXEC;
	if (f->f_op) {
		read_lock_guard guard(&binfmt_lock);
		for (list_head* l = binfmt_list.next; l != &binfmt_list; l = l->next) {
			binfmt* fmt = container_of(l, &binfmt::list);
			if (!fmt->load_lib)
				continue;
			guard.unlock();
			err = fmt->load_lib(f);
			guard.lock();
			if (err != -ENOEXEC)
				break;
		}
		guard.unlock();
	}
	fput(f);
	return err;
}
