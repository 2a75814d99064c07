#define _GNU_SOURCE
/* The CPU time of reaped children: a child that spins shows up in the
 * parent's times(), getrusage(RUSAGE_CHILDREN), the wait4 usage record and
 * /proc/self/stat (fields 16 and 17), all agreeing within a tick; the
 * times of a child's dead threads count; a grandchild's time reaches the
 * grandparent only through the intermediate parent's wait. */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/times.h>
#include <sys/wait.h>
#include <unistd.h>
#include "probe_check.h"


static volatile unsigned long sink;

/* Spins until this thread's process has used n more ticks of user time. */
static void spin_ticks(long n)
{
	struct tms t;
	times(&t);
	clock_t end = t.tms_utime + n;
	do {
		for (int i = 0; i < 10000; i++)
			sink += i;
		times(&t);
	} while (t.tms_utime < end);
}

static long tv_ticks(struct timeval tv) { return tv.tv_sec * 100 + tv.tv_usec / 10000; }
static long tv_usec(struct timeval tv) { return tv.tv_sec * 1000000l + tv.tv_usec; }

struct totals {
	struct tms tms;
	struct rusage ru;
	long stat_cutime, stat_cstime;
};

static void read_totals(struct totals* t)
{
	times(&t->tms);
	getrusage(RUSAGE_CHILDREN, &t->ru);
	char buf[1024];
	int fd = open("/proc/self/stat", O_RDONLY);
	ssize_t n = fd >= 0 ? read(fd, buf, sizeof(buf) - 1) : -1;
	if (fd >= 0)
		close(fd);
	t->stat_cutime = t->stat_cstime = -1;
	if (n <= 0)
		return;
	buf[n] = 0;
	/* Fields after the command name's closing parenthesis start at 3. */
	char* p = strrchr(buf, ')');
	int field = 2;
	for (char* tok = strtok(p + 1, " "); tok; tok = strtok(NULL, " ")) {
		field++;
		if (field == 16)
			t->stat_cutime = atol(tok);
		if (field == 17)
			t->stat_cstime = atol(tok);
	}
}

static long child_ticks(const struct totals* t) { return (long)(t->tms.tms_cutime + t->tms.tms_cstime); }

/* Every view of the children totals says the same. */
static void views_agree(const struct totals* t, const char* what)
{
	CHECK_MSG(t->stat_cutime == (long)t->tms.tms_cutime && t->stat_cstime == (long)t->tms.tms_cstime,
		"%s: stat %ld %ld, times %ld %ld", what, t->stat_cutime, t->stat_cstime, (long)t->tms.tms_cutime,
		(long)t->tms.tms_cstime);
	long ru = tv_ticks(t->ru.ru_utime) + tv_ticks(t->ru.ru_stime);
	CHECK_MSG(labs(ru - child_ticks(t)) <= 1, "%s: getrusage %ld ticks, times %ld", what, ru, child_ticks(t));
}

/* Reports the child's own total (ticks) through a pipe, then exits. */
static void report_and_exit(int fd)
{
	struct tms t;
	times(&t);
	long own[2] = { (long)(t.tms_utime + t.tms_stime), (long)(t.tms_cutime + t.tms_cstime) };
	if (write(fd, own, sizeof(own)) != sizeof(own))
		_exit(2);
	_exit(0);
}

static void reaped_child_times_never_reached_the_parent(void)
{
	struct totals before, after;
	read_totals(&before);
	views_agree(&before, "before");
	int fds[2];
	CHECK_MSG(pipe(fds) == 0, "pipe");
	pid_t pid = fork();
	if (pid == 0) {
		close(fds[0]);
		spin_ticks(30);
		report_and_exit(fds[1]);
	}
	close(fds[1]);
	long own[2] = { 0, 0 };
	CHECK_MSG(read(fds[0], own, sizeof(own)) == sizeof(own), "child report");
	close(fds[0]);
	int status;
	struct rusage ru;
	CHECK_MSG(wait4(pid, &status, 0, &ru) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0, "wait4");
	read_totals(&after);
	views_agree(&after, "after");
	long wait_ticks = tv_ticks(ru.ru_utime) + tv_ticks(ru.ru_stime);
	/* wait4_rusage_was_ten_times_the_child_time */
	CHECK_MSG(own[0] >= 30 && wait_ticks >= own[0] - 1 && wait_ticks <= own[0] + 2,
		"wait4 usage %ld ticks (%ld.%06ld s user), child's own times %ld", wait_ticks, (long)ru.ru_utime.tv_sec,
		(long)ru.ru_utime.tv_usec, own[0]);
	long delta = child_ticks(&after) - child_ticks(&before);
	CHECK_MSG(labs(delta - wait_ticks) <= 1, "children totals grew by %ld ticks, wait4 reported %ld", delta, wait_ticks);
	long ru_delta = tv_usec(after.ru.ru_utime) + tv_usec(after.ru.ru_stime) - tv_usec(before.ru.ru_utime) -
		tv_usec(before.ru.ru_stime);
	CHECK_MSG(ru_delta == tv_usec(ru.ru_utime) + tv_usec(ru.ru_stime), "getrusage grew by %ld us, wait4 reported %ld us",
		ru_delta, tv_usec(ru.ru_utime) + tv_usec(ru.ru_stime));
	printf("child: own %ld ticks, wait4 %ld, children totals +%ld\n", own[0], wait_ticks, delta);
}

static void* spinner(void* arg)
{
	spin_ticks((long)arg);
	return NULL;
}

static void dead_threads_of_a_child_were_not_counted(void)
{
	struct totals before, after;
	read_totals(&before);
	pid_t pid = fork();
	if (pid == 0) {
		pthread_t th;
		if (pthread_create(&th, NULL, spinner, (void*)20l) || pthread_join(th, NULL))
			_exit(2);
		_exit(0);
	}
	int status;
	struct rusage ru;
	CHECK_MSG(wait4(pid, &status, 0, &ru) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0, "wait4");
	read_totals(&after);
	views_agree(&after, "threads");
	long wait_ticks = tv_ticks(ru.ru_utime) + tv_ticks(ru.ru_stime);
	CHECK_MSG(wait_ticks >= 19, "wait4 usage %ld ticks for a thread that spun 20", wait_ticks);
	CHECK_MSG(child_ticks(&after) - child_ticks(&before) >= 19, "children totals grew by %ld",
		child_ticks(&after) - child_ticks(&before));
}

/* The intermediate parent waits for its spinning child: the grandparent
 * sees the grandchild's time once it reaps the intermediate one, not before. */
static void grandchild_time_through_the_intermediate_wait(void)
{
	struct totals before, between, after;
	read_totals(&before);
	int fds[2], go[2];
	CHECK_MSG(pipe(fds) == 0 && pipe(go) == 0, "pipe");
	pid_t mid = fork();
	if (mid == 0) {
		close(fds[0]);
		close(go[1]);
		pid_t g = fork();
		if (g == 0) {
			spin_ticks(30);
			_exit(0);
		}
		int st;
		if (waitpid(g, &st, 0) != g)
			_exit(3);
		/* Lingers until the grandparent has looked once more. */
		struct tms t;
		times(&t);
		long own[2] = { (long)(t.tms_utime + t.tms_stime), (long)(t.tms_cutime + t.tms_cstime) };
		if (write(fds[1], own, sizeof(own)) != sizeof(own))
			_exit(2);
		char c;
		if (read(go[0], &c, 1) != 1)
			_exit(4);
		_exit(0);
	}
	close(fds[1]);
	close(go[0]);
	long own[2] = { 0, 0 };
	CHECK_MSG(read(fds[0], own, sizeof(own)) == sizeof(own), "intermediate report");
	close(fds[0]);
	read_totals(&between);
	CHECK_MSG(child_ticks(&between) == child_ticks(&before), "grandchild's time reached the grandparent early: %ld -> %ld",
		child_ticks(&before), child_ticks(&between));
	CHECK_MSG(own[1] >= 30, "the intermediate parent's children totals: %ld", own[1]);
	CHECK_MSG(write(go[1], "x", 1) == 1, "go");
	close(go[1]);
	int status;
	struct rusage ru;
	CHECK_MSG(wait4(mid, &status, 0, &ru) == mid && WIFEXITED(status) && WEXITSTATUS(status) == 0, "wait4 %x", status);
	read_totals(&after);
	views_agree(&after, "grandchild");
	long wait_ticks = tv_ticks(ru.ru_utime) + tv_ticks(ru.ru_stime);
	CHECK_MSG(wait_ticks >= own[0] + own[1] - 1, "wait4 usage %ld, intermediate own %ld + children %ld", wait_ticks, own[0],
		own[1]);
	long delta = child_ticks(&after) - child_ticks(&before);
	CHECK_MSG(delta >= own[0] + own[1] - 1 && labs(delta - wait_ticks) <= 1, "children totals grew by %ld, wait4 %ld",
		delta, wait_ticks);
}

/* An intermediate parent that exits without waiting: its spinning child is
 * reaped by the init process, and its time never reaches the grandparent. */
static void unwaited_grandchild_time_does_not_reach_the_grandparent(void)
{
	struct totals before, after;
	read_totals(&before);
	int done[2];
	CHECK_MSG(pipe(done) == 0, "pipe");
	pid_t mid = fork();
	if (mid == 0) {
		if (fork() == 0) {
			spin_ticks(30);
			_exit(0);   /* closing its end of the pipe tells the grandparent */
		}
		_exit(0);
	}
	close(done[1]);
	int status;
	CHECK_MSG(waitpid(mid, &status, 0) == mid, "waitpid");
	char c;
	CHECK_MSG(read(done[0], &c, 1) == 0, "grandchild end");
	close(done[0]);
	read_totals(&after);
	views_agree(&after, "orphan");
	long delta = child_ticks(&after) - child_ticks(&before);
	CHECK_MSG(delta < 10, "an orphaned grandchild's 30 ticks reached the grandparent: +%ld", delta);
}

int main(void)
{
	mkdir("/proc", 0555);
	if (mount("proc", "/proc", "proc", 0, NULL) && errno != EBUSY) {
		printf("mount proc: %d\n", errno);
		return 1;
	}
	reaped_child_times_never_reached_the_parent();
	dead_threads_of_a_child_were_not_counted();
	grandchild_time_through_the_intermediate_wait();
	unwaited_grandchild_time_does_not_reach_the_grandparent();
	printf("l_child_times: %d failures\n", failures);
	return failures ? 1 : 0;
}
