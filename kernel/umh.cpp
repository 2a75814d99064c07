// User-mode helpers: a request names a program, its arguments and
// environment; the "khelper" work queue starts a kernel thread that resets
// itself to a clean state, takes the initial credentials and executes the
// program.  The caller waits for nothing, for the exec, or for the exit.
#include <zuvex/pipe_fs.h>
#include <zuvex/bug.h>
#include <zuvex/completion.h>
#include <zuvex/ctype.h>
#include <zuvex/cred.h>
#include <zuvex/fs.h>
#include <zuvex/gfp.h>
#include <zuvex/kernel.h>
#include <zuvex/kmod.h>
#include <zuvex/module.h>
#include <zuvex/proc.h>
#include <zuvex/sched.h>
#include <zuvex/signal.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/syscalls.h>

// The pipe for a helper's standard input (the pipe code's).

char modprobe_path[256] = "/sbin/modprobe";

namespace {

atomic_t module_request_count;
int runaway_messages;

// The new process: a clean signal state, the initial credentials, the
// request's standard input, then the program.
int usermodehelper_child_exec(void* data)
{
	auto* r = static_cast<usermodehelper_request*>(data);
	BUG_ON(atomic_read(&r->new_cred->usage) != 1);
	{
		irq_save_guard g;
		signal_handlers_reset(current, 1);
		sigemptyset(&current->blocked);
		recalc_sigpending();
	}
	(void)commit_creds(r->new_cred);
	r->new_cred = nullptr;
	if (r->stdin_file) {
		// Descriptor 0 must be marked open too, or the program's first
		// open would be handed the same slot.
		(void)sys_close(0);
		int fd = alloc_fd(0, 0);
		if (fd == 0)
			fd_install(0, r->stdin_file);
		else if (fd > 0)
			put_unused_fd(fd);
		if (fd != 0)
			fput(r->stdin_file);
		r->stdin_file = nullptr;
		// A helper fed with a core dump must not dump its own.
		current->signal->rlim[RLIMIT_CORE] = {0, 0};
	}
	current->allowed_cpus = CPU_MASK_ALL;
	set_user_nice(current, 0);
	r->retval = kernel_exec_program(r->path, r->argv, r->envp);
	do_exit(0);
}

// Waits for the program's exit and reports its status.
int usermodehelper_wait_child(void* data)
{
	auto* r = static_cast<usermodehelper_request*>(data);
	(void)allow_signal(SIGCHLD);
	int pid = kernel_thread(usermodehelper_child_exec, r, SIGCHLD);
	if (pid < 0) {
		r->retval = pid;
	} else {
		int status = 0;
		long w;
		{
			// The wait stores the status in this kernel variable.
			addr_limit_guard kernel_status(KERNEL_DS);
			// The child's own SIGCHLD can arrive between the wait's scan and
			// its sleep: the wait then answers -ERESTARTSYS with the child
			// not yet reaped, and its status would be lost (reported as a
			// success).  Flush it and wait again.
			for (;;) {
				w = sys_wait4(pid, user_ptr(&status), 0, nullptr);
				if (w != -ERESTARTSYS && w != -EINTR)
					break;
				flush_signals(current);
			}
		}
		if (w > 0 && status)
			r->retval = status;
	}
	if (r->wait == UMH_NO_WAIT)
		call_usermodehelper_freeinfo(r);
	else
		complete(r->complete);
	return 0;
}

void usermodehelper_work_run(work* w)
{
	auto* r = container_of(w, &usermodehelper_request::w);
	BUG_ON(atomic_read(&r->new_cred->usage) != 1);
	int wait = r->wait;
	int pid;
	if (wait == UMH_WAIT_EXEC)
		pid = kernel_thread(usermodehelper_child_exec, r, CLONE_VFORK | SIGCHLD);
	else
		pid = kernel_thread(usermodehelper_wait_child, r, CLONE_FS | CLONE_FILES | SIGCHLD);
	if (wait == UMH_NO_WAIT) {
		if (pid < 0)
			call_usermodehelper_freeinfo(r);
		return;
	}
	if (pid < 0) {
		r->retval = pid;
		complete(r->complete);
	} else if (wait == UMH_WAIT_EXEC) {
		complete(r->complete);
	}
}

} // namespace

usermodehelper_request* call_usermodehelper_setup(const char* path, char** argv, char** envp, unsigned gfp)
{
	auto* r = kmalloc_obj<usermodehelper_request>(gfp | GFP_ZERO_FILL);
	if (!r)
		return nullptr;
	INIT_WORK(&r->w, usermodehelper_work_run);
	r->path = path;
	r->argv = argv;
	r->envp = envp;
	r->new_cred = cred_for_usermodehelper();
	if (!r->new_cred) {
		kfree(r);
		return nullptr;
	}
	return r;
}

void call_usermodehelper_setcleanup(usermodehelper_request* r, void (*cleanup)(char**, char**))
{
	r->cleanup = cleanup;
}

int call_usermodehelper_stdinpipe(usermodehelper_request* r, file** out)
{
	file* rd = nullptr;
	int err = pipe_create_pair(&rd, out);
	if (err)
		return err;
	r->stdin_file = rd;
	return 0;
}

void call_usermodehelper_freeinfo(usermodehelper_request* r)
{
	if (r->cleanup)
		r->cleanup(r->argv, r->envp);
	if (r->new_cred)
		abort_creds(r->new_cred);
	if (r->stdin_file)
		fput(r->stdin_file);
	kfree(r);
}

int call_usermodehelper_exec(usermodehelper_request* r, int wait)
{
	BUG_ON(atomic_read(&r->new_cred->usage) != 1);
	// An empty path names no program: nothing runs, and the caller is told
	// so rather than that a program started (or exited with 0).
	if (!r->path[0]) {
		call_usermodehelper_freeinfo(r);
		return -ENOENT;
	}
	if (!khelper_wq) {
		call_usermodehelper_freeinfo(r);
		return -EBUSY;
	}
	completion done;
	init_completion(&done);
	r->complete = &done;
	r->wait = wait;
	(void)queue_work(khelper_wq, &r->w);
	if (wait == UMH_NO_WAIT)
		return 0;
	wait_for_completion(&done);
	int result = r->retval;
	call_usermodehelper_freeinfo(r);
	return result;
}

int call_usermodehelper(const char* path, char** argv, char** envp, int wait)
{
	usermodehelper_request* r = call_usermodehelper_setup(path, argv, envp, wait == UMH_NO_WAIT ? GFP_ATOMIC : GFP_KERNEL);
	if (!r)
		return -ENOMEM;
	return call_usermodehelper_exec(r, wait);
}

int call_usermodehelper_pipe(const char* path, char** argv, char** envp, file** out)
{
	usermodehelper_request* r = call_usermodehelper_setup(path, argv, envp, GFP_KERNEL);
	if (!r)
		return -ENOMEM;
	int err = call_usermodehelper_stdinpipe(r, out);
	if (err) {
		call_usermodehelper_freeinfo(r);
		return err;
	}
	return call_usermodehelper_exec(r, UMH_WAIT_EXEC);
}

int request_module(const char* fmt, ...)
{
	char name[60];
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(name, sizeof(name), fmt, ap);
	va_end(ap);
	if (n >= static_cast<int>(sizeof(name)))
		return -ENAMETOOLONG;
	int bound = max_threads / 2 < 50 ? max_threads / 2 : 50;
	if (atomic_inc_return(&module_request_count) > bound) {
		if (runaway_messages < 5) {
			runaway_messages++;
			printk(KERN_ERR "request_module: runaway loop modprobe %s\n", name);
		}
		atomic_dec(&module_request_count);
		return -ENOMEM;
	}
	char* argv[] = { modprobe_path, const_cast<char*>("-q"), const_cast<char*>("--"), name, nullptr };
	static char* envp[] = { const_cast<char*>("HOME=/"), const_cast<char*>("TERM=zuvex"),
		const_cast<char*>("PATH=/sbin:/usr/sbin:/bin:/usr/bin"), nullptr };
	int ret = call_usermodehelper(modprobe_path, argv, envp, UMH_WAIT_PROC);
	atomic_dec(&module_request_count);
	return ret;
}

bool module_request_name_ok(const char* name, size_t len)
{
	if (len == 0 || len >= MODULE_NAME_LEN || name[0] == '-')
		return false;
	for (size_t i = 0; i < len; i++) {
		char c = name[i];
		if (!isalnum(c) && c != '_' && c != '-')
			return false;
	}
	return true;
}

int request_module(const char* name)
{
	return request_module("%s", name);
}
