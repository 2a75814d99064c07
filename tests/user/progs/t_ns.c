/* Namespace sets at clone and unshare: a new mount namespace is offered,
 * host-name, IPC and pid namespaces are refused, and unshare refuses what
 * it cannot give. */
#include "zrt.h"

enum { CLONE_VM = 0x100, CLONE_FS = 0x200, CLONE_FILES = 0x400, CLONE_SIGHAND = 0x800,
	CLONE_THREAD = 0x10000, CLONE_NEWNS = 0x20000, CLONE_SYSVSEM = 0x40000, CLONE_NEWUTS = 0x4000000,
	CLONE_NEWIPC = 0x8000000, CLONE_NEWPID = 0x20000000 };

static char stack[16384] __attribute__((aligned(16)));
static int child_fn(void* arg) { return 5; }

int main(int argc, char** argv, char** envp)
{
	long pid = z_clone(CLONE_NEWNS | SIGCHLD, stack + sizeof(stack), 0, 0, 0, child_fn, 0);
	CHECK(pid > 0);
	int st;
	if (pid > 0) {
		CHECK_EQ(z_waitpid((pid_t)pid, &st, 0), pid);
		CHECK_EQ(st, 5 << 8);
	}
	CHECK_EQ(z_clone(CLONE_NEWIPC | CLONE_SYSVSEM | SIGCHLD, stack + sizeof(stack), 0, 0, 0, child_fn, 0), -EINVAL);
	CHECK_EQ(z_clone(CLONE_NEWPID | SIGCHLD, stack + sizeof(stack), 0, 0, 0, child_fn, 0), -EINVAL);
	/* unshare in a child, so the runner's view stays as it is. */
	pid = z_fork();
	if (pid == 0) {
		int bad = 0;
		bad |= SYS1(NR_unshare, CLONE_FILES) != 0;
		bad |= (SYS1(NR_unshare, CLONE_FS) != 0) << 1;
		bad |= (SYS1(NR_unshare, CLONE_NEWNS) != 0) << 2;
		bad |= (SYS1(NR_unshare, CLONE_NEWUTS) != -EINVAL) << 3;
		bad |= (SYS1(NR_unshare, CLONE_THREAD) != -EINVAL) << 4;
		bad |= (SYS1(NR_unshare, 0x100000) != -EINVAL) << 5;
		z_exit(bad);
	}
	CHECK_EQ(z_waitpid((pid_t)pid, &st, 0), pid);
	CHECK_EQ(st, 0);
	z_test_done();
}
