/* clone's flag checks, vfork's wait for exit or exec, threads sharing the
 * address space, the tid words, and orphans adopted by init. */
#include "zrt.h"

enum {
	CLONE_VM = 0x100, CLONE_FS = 0x200, CLONE_FILES = 0x400, CLONE_SIGHAND = 0x800,
	CLONE_VFORK = 0x4000, CLONE_PARENT = 0x8000, CLONE_THREAD = 0x10000, CLONE_NEWNS = 0x20000,
	CLONE_SETTLS = 0x80000, CLONE_PARENT_SETTID = 0x100000, CLONE_CHILD_CLEARTID = 0x200000,
	CLONE_CHILD_SETTID = 0x1000000, CLONE_NEWUTS = 0x4000000, CLONE_NEWUSER = 0x10000000,
	CLONE_NEWPID = 0x20000000,
};

static char stacks[4][16384] __attribute__((aligned(16)));
static volatile int shared_word;

static int set_word(void* arg)
{
	shared_word = (int)(long)arg;
	return 3;
}

static void bad_flag_combinations(void)
{
	static const struct { unsigned long flags; long err; } cases[] = {
		{ CLONE_THREAD | CLONE_VM | SIGCHLD, -EINVAL },              /* thread without handlers */
		{ CLONE_SIGHAND | SIGCHLD, -EINVAL },                       /* handlers without the VM */
		{ CLONE_NEWNS | CLONE_FS | SIGCHLD, -EINVAL },              /* new mount ns, shared fs */
		{ CLONE_NEWUSER | CLONE_THREAD | CLONE_SIGHAND | CLONE_VM, -EINVAL },
		{ CLONE_NEWUTS | SIGCHLD, -EINVAL },                        /* not offered */
		{ CLONE_NEWPID | SIGCHLD, -EINVAL },
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		long r = z_clone(cases[i].flags, stacks[0] + sizeof(stacks[0]), 0, 0, 0, set_word, (void*)1);
		if (r > 0) {
			int st;
			z_waitpid((pid_t)r, &st, __WALL);
		}
		if (r != cases[i].err)
			z_printf("clone flags %lx: %ld, expected %ld\n", cases[i].flags, r, cases[i].err);
		CHECK_EQ(r, cases[i].err);
	}
}

static void vfork_waits_for_exit(void)
{
	shared_word = 0;
	long pid = z_vfork();
	if (pid == 0) {
		/* The parent is suspended and shares this memory. */
		shared_word = 77;
		SYS1(NR_exit, 4);
	}
	CHECK(pid > 0);
	CHECK_EQ(shared_word, 77);
	int st;
	CHECK_EQ(z_waitpid((pid_t)pid, &st, 0), pid);
	CHECK_EQ(st, 4 << 8);
}

static void vfork_waits_for_exec(void)
{
	shared_word = 0;
	long pid = z_vfork();
	if (pid == 0) {
		shared_word = 5;
		char* argv[] = { "/tests/t_exit_arg", "6", 0 };
		char* envp[] = { 0 };
		z_execve(argv[0], argv, envp);
		SYS1(NR_exit, 127);
	}
	CHECK_EQ(shared_word, 5);
	int st;
	CHECK_EQ(z_waitpid((pid_t)pid, &st, 0), pid);
	CHECK_EQ(st, 6 << 8);
}

static void shared_vm_clone_and_tid_words(void)
{
	int ptid = 0, ctid = -1;
	shared_word = 0;
	long pid = z_clone(CLONE_VM | CLONE_PARENT_SETTID | CLONE_CHILD_SETTID | SIGCHLD,
		stacks[1] + sizeof(stacks[1]), &ptid, 0, &ctid, set_word, (void*)42);
	CHECK(pid > 0);
	int st;
	CHECK_EQ(z_waitpid((pid_t)pid, &st, 0), pid);
	CHECK_EQ(st, 3 << 8);
	CHECK_EQ(shared_word, 42);
	CHECK_EQ(ptid, pid);
	CHECK_EQ(ctid, pid);

	/* The clear-tid word is zeroed when a child sharing the VM exits. */
	ctid = -1;
	pid = z_clone(CLONE_VM | CLONE_CHILD_SETTID | CLONE_CHILD_CLEARTID | SIGCHLD,
		stacks[2] + sizeof(stacks[2]), 0, 0, &ctid, set_word, (void*)43);
	CHECK_EQ(z_waitpid((pid_t)pid, &st, 0), pid);
	CHECK_EQ(ctid, 0);

	/* A clone child with another exit signal (here SIGWINCH, ignored by
	 * default) is seen only with __WCLONE or __WALL. */
	pid = z_clone(CLONE_VM | 28, stacks[3] + sizeof(stacks[3]), 0, 0, 0, set_word, (void*)44);
	CHECK(pid > 0);
	CHECK_EQ(z_waitpid((pid_t)pid, &st, WNOHANG), -ECHILD);
	CHECK_EQ(z_waitpid((pid_t)pid, &st, __WCLONE), pid);
}

static void thread_shares_tgid(void)
{
	shared_word = 0;
	long me = z_getpid();
	int ctid = -1;
	long tid = z_clone(CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD |
		CLONE_CHILD_SETTID | CLONE_CHILD_CLEARTID, stacks[0] + sizeof(stacks[0]), 0, 0, &ctid,
		set_word, (void*)55);
	CHECK(tid > 0 && tid != me);
	/* Threads are not waited for: wait for the clear-tid word instead. */
	for (int i = 0; i < 100000 && ctid != 0; i++)
		z_sched_yield();
	CHECK_EQ(ctid, 0);
	CHECK_EQ(shared_word, 55);
	int st;
	CHECK_EQ(z_waitpid((pid_t)tid, &st, WNOHANG | __WALL), -ECHILD);
}

static int thread_execs(void* arg)
{
	char* argv[] = { "/tests/t_exit_arg", "6", 0 };
	char* envp[] = { 0 };
	z_execve(argv[0], argv, envp);
	return 99;
}

/* A thread that execs ends the process's other threads; the process lives
 * on as the new program, under the same process id. */
static void exec_in_a_thread(void)
{
	long pid = z_fork();
	if (pid == 0) {
		z_clone(CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD, stacks[1] + sizeof(stacks[1]),
			0, 0, 0, thread_execs, 0);
		for (;;)
			z_sched_yield();
	}
	int st = -1;
	CHECK_EQ(z_waitpid((pid_t)pid, &st, 0), pid);
	CHECK_EQ(st, 6 << 8);
}

static void orphan_goes_to_init(void)
{
	int fds[2];
	CHECK_EQ(z_pipe(fds), 0);
	long pid = z_fork();
	if (pid == 0) {
		long g = z_fork();
		if (g == 0) {
			/* Wait until the parent is gone, then report the new parent. */
			long ppid = 0;
			for (int i = 0; i < 100000; i++) {
				ppid = z_getppid();
				if (ppid == 1)
					break;
				z_sched_yield();
			}
			char c = (char)ppid;
			z_write(fds[1], &c, 1);
			z_exit(0);
		}
		z_exit(0);
	}
	int st;
	CHECK_EQ(z_waitpid((pid_t)pid, &st, 0), pid);
	char c = 0;
	CHECK_EQ(z_read(fds[0], &c, 1), 1);
	CHECK_EQ(c, 1);
	z_close(fds[0]);
	z_close(fds[1]);
}

int main(int argc, char** argv, char** envp)
{
	bad_flag_combinations();
	vfork_waits_for_exit();
	vfork_waits_for_exec();
	shared_vm_clone_and_tid_words();
	thread_shares_tgid();
	orphan_goes_to_init();
	exec_in_a_thread();
	z_test_done();
}
