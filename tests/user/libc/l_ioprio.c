/* I/O priorities through the calls and through busybox ionice: class and
 * level checks, the value a task that never set one reads, a process-group
 * read combining real-time level 3 with best-effort level 0, the refusals
 * of another user's process and of the real-time class without the
 * administrator, and the I/O contexts of 500 forks (a third sharing their
 * parent's through CLONE_IO) all given back: the "blkdev_ioc" objects in
 * /proc/slabinfo return to their start count. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

static int failures;
#include "../check.h"

enum { WHO_PROCESS = 1, WHO_PGRP = 2, WHO_USER = 3, CLASS_RT = 1, CLASS_BE = 2, CLASS_IDLE = 3 };
#define PRIO(c, l) (((c) << 13) | (l))
#define CLONE_IO_FLAG 0x80000000

static long set_prio(int which, int who, int prio) { return syscall(SYS_ioprio_set, which, who, prio); }
static long get_prio(int which, int who) { return syscall(SYS_ioprio_get, which, who); }
static int err_of(long r) { return r < 0 ? errno : 0; }

static void test_classes_and_levels(void)
{
	pid_t c = fork();
	if (c == 0) {
		/* A task that never set a priority reads class none, level 4. */
		int code = get_prio(WHO_PROCESS, 0) == 4 ? 0 : 1;
		_exit(code);
	}
	int st;
	waitpid(c, &st, 0);
	CHECK_EQ(WEXITSTATUS(st), 0);
	CHECK_EQ(err_of(set_prio(WHO_PROCESS, 0, PRIO(CLASS_BE, 8))), EINVAL);
	CHECK_EQ(set_prio(WHO_PROCESS, 0, PRIO(CLASS_IDLE, 5)), 0);
	CHECK_EQ(get_prio(WHO_PROCESS, 0), PRIO(CLASS_IDLE, 5));
	CHECK_EQ(err_of(set_prio(WHO_PROCESS, 0, PRIO(0, 1))), EINVAL);
	CHECK_EQ(set_prio(WHO_PROCESS, 0, 0), 0);
	CHECK_EQ(get_prio(WHO_PROCESS, 0), 0);
	CHECK_EQ(err_of(set_prio(WHO_PROCESS, 0, -1)), EINVAL);
	CHECK_EQ(err_of(set_prio(4, 0, PRIO(CLASS_BE, 0))), EINVAL);
	CHECK_EQ(err_of(get_prio(4, 0)), EINVAL);
	CHECK_EQ(err_of(get_prio(WHO_PROCESS, 99999)), ESRCH);
	CHECK_EQ(err_of(set_prio(WHO_PROCESS, 99999, PRIO(CLASS_BE, 1))), ESRCH);
}

/* Two members of a new group, one real-time level 3, one best-effort 0. */
static void test_group_walk_picks_the_best(void)
{
	int go[2];
	if (pipe(go))
		return;
	pid_t a = fork();
	if (a == 0) {
		setpgid(0, 0);
		char ch;
		(void)!read(go[0], &ch, 1);
		_exit(0);
	}
	setpgid(a, a);
	pid_t b = fork();
	if (b == 0) {
		setpgid(0, a);
		char ch;
		(void)!read(go[0], &ch, 1);
		_exit(0);
	}
	setpgid(b, a);
	CHECK_EQ(set_prio(WHO_PROCESS, a, PRIO(CLASS_RT, 3)), 0);
	CHECK_EQ(set_prio(WHO_PROCESS, b, PRIO(CLASS_BE, 0)), 0);
	CHECK_EQ(get_prio(WHO_PGRP, a), 0x2003);
	/* Setting the group reaches both. */
	CHECK_EQ(set_prio(WHO_PGRP, a, PRIO(CLASS_BE, 6)), 0);
	CHECK_EQ(get_prio(WHO_PROCESS, a), PRIO(CLASS_BE, 6));
	CHECK_EQ(get_prio(WHO_PROCESS, b), PRIO(CLASS_BE, 6));
	(void)!write(go[1], "xx", 2);
	waitpid(a, NULL, 0);
	waitpid(b, NULL, 0);
	close(go[0]);
	close(go[1]);
}

/* A user without the capabilities: another user's process and the
 * real-time class are refused. */
static void test_refusals_without_privilege(void)
{
	pid_t c = fork();
	if (c == 0) {
		if (setgid(1000) || setuid(1000))
			_exit(2);
		int bad = 0;
		if (!(set_prio(WHO_PROCESS, 1, PRIO(CLASS_BE, 3)) < 0 && errno == EPERM))
			bad |= 1;
		if (!(set_prio(WHO_PROCESS, 0, PRIO(CLASS_RT, 0)) < 0 && errno == EPERM))
			bad |= 2;
		if (set_prio(WHO_PROCESS, 0, PRIO(CLASS_BE, 7)) != 0)
			bad |= 4;
		if (set_prio(WHO_USER, 0, PRIO(CLASS_BE, 5)) != 0 || get_prio(WHO_USER, 1000) != PRIO(CLASS_BE, 5))
			bad |= 8;
		_exit(bad);
	}
	int st;
	waitpid(c, &st, 0);
	CHECK_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : 99, 0);
}

static int run(const char* cmd, char* out, size_t size)
{
	FILE* p = popen(cmd, "r");
	if (!p)
		return -1;
	size_t n = fread(out, 1, size - 1, p);
	out[n] = 0;
	return pclose(p);
}

static void test_busybox_ionice(void)
{
	char out[256], cmd[128];
	pid_t c = fork();
	if (c == 0) {
		pause();
		_exit(0);
	}
	snprintf(cmd, sizeof(cmd), "/bin/busybox ionice -c3 -p %d", (int)c);
	CHECK_EQ(run(cmd, out, sizeof(out)), 0);
	CHECK_EQ(get_prio(WHO_PROCESS, c), PRIO(CLASS_IDLE, 0));
	snprintf(cmd, sizeof(cmd), "/bin/busybox ionice -p %d", (int)c);
	CHECK_EQ(run(cmd, out, sizeof(out)), 0);
	CHECK_EQ(strcmp(out, "idle\n"), 0);
	snprintf(cmd, sizeof(cmd), "/bin/busybox ionice -c2 -n7 -p %d", (int)c);
	CHECK_EQ(run(cmd, out, sizeof(out)), 0);
	snprintf(cmd, sizeof(cmd), "/bin/busybox ionice -p %d", (int)c);
	CHECK_EQ(run(cmd, out, sizeof(out)), 0);
	CHECK_EQ(strcmp(out, "best-effort: prio 7\n"), 0);
	/* A program started under ionice inherits the priority. */
	CHECK_EQ(run("/bin/busybox ionice -c2 -n1 /bin/busybox ionice", out, sizeof(out)), 0);
	CHECK_EQ(strcmp(out, "best-effort: prio 1\n"), 0);
	kill(c, SIGKILL);
	waitpid(c, NULL, 0);
}

/* Active "blkdev_ioc" objects, with the cache's per-processor array
 * emptied first (re-tuning it drains the array). */
static long ioc_objects(void)
{
	int fd = open("/proc/slabinfo", O_WRONLY);
	if (fd >= 0) {
		(void)!write(fd, "blkdev_ioc 1 1 0", 16);
		close(fd);
	}
	FILE* f = fopen("/proc/slabinfo", "r");
	if (!f)
		return -1;
	char line[256];
	long active = -1;
	while (fgets(line, sizeof(line), f))
		if (!strncmp(line, "blkdev_ioc ", 11))
			sscanf(line + 11, "%ld", &active);
	fclose(f);
	return active;
}

static int child_body(void* arg)
{
	(void)arg;
	return set_prio(WHO_PROCESS, 0, PRIO(CLASS_BE, 3)) == 0 ? 0 : 1;
}

/* A process with a context starts 500 children, a third of them sharing
 * its context through CLONE_IO, and exits: every context, its own
 * included, is freed. */
static void test_io_context_leaked_for_every_clone_io_sharer(void)
{
	long before = ioc_objects();
	CHECK_EQ(before >= 0, 1);
	pid_t p = fork();
	if (p == 0) {
		if (set_prio(WHO_PROCESS, 0, PRIO(CLASS_BE, 2)))
			_exit(3);
		static char stack[16384];
		int bad = 0;
		for (int i = 0; i < 500; i++) {
			pid_t c;
			if (i % 3 == 0) {
				c = clone(child_body, stack + sizeof(stack), CLONE_IO_FLAG | SIGCHLD, NULL);
			} else {
				c = fork();
				if (c == 0)
					_exit(child_body(NULL));
			}
			int st;
			if (c < 0 || waitpid(c, &st, 0) != c || !WIFEXITED(st) || WEXITSTATUS(st))
				bad++;
		}
		_exit(bad ? 1 : 0);
	}
	int st;
	waitpid(p, &st, 0);
	CHECK_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : 99, 0);
	long after = ioc_objects();
	printf("l_ioprio: blkdev_ioc objects %ld before, %ld after 500 forks\n", before, after);
	CHECK_EQ(after, before);
}

int main(void)
{
	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, NULL);
	test_classes_and_levels();
	test_group_walk_picks_the_best();
	test_refusals_without_privilege();
	test_busybox_ionice();
	test_io_context_leaked_for_every_clone_io_sharer();
	printf("l_ioprio: %d failures\n", failures);
	return failures ? 1 : 0;
}
