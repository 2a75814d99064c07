/* /proc/timer_list shows the timer of a sleeping child with its expiry;
 * /proc/irq: the statistics file, the action directories and a line's
 * wait file (short reads, non-blocking reads, one opener, root only),
 * opened and closed by several processes of one name at once. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/klog.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int failures;
#include "../check.h"

static char text[65536];

static long slurp(const char* path)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	long n = 0, r;
	while ((r = read(fd, text + n, 1000)) > 0 && n < (long)sizeof(text) - 1001)
		n += r;
	close(fd);
	text[n] = 0;
	return n;
}

/* The "in" value of the first sleeper's timer, or -1. */
static long long sleeper_due_in(void)
{
	if (slurp("/proc/timer_list") <= 0)
		return -1;
	char* p = strstr(text, ", hrtimer_sleep_wake, S:01\n # expires at ");
	if (!p)
		return -1;
	unsigned long long soft, hard;
	long long in_soft, in_hard;
	p = strchr(p, '\n') + 1;
	if (sscanf(p, " # expires at %llu-%llu nsecs [in %lld to %lld nsecs]", &soft, &hard, &in_soft, &in_hard) != 4)
		return -1;
	if (hard < soft || (long long)(hard - soft) != in_hard - in_soft)
		return -1;
	return in_soft;
}

static void timer_list_shows_a_sleeper(void)
{
	CHECK(slurp("/proc/timer_list") > 0);
	CHECK(!strncmp(text, "Timer List Version: v0.4\nHRTIMER_MAX_CLOCK_BASES: 2\nnow at ", 59));
	pid_t child = fork();
	if (child == 0) {
		struct timespec ts = { 30, 0 };
		nanosleep(&ts, NULL);
		_exit(0);
	}
	/* The child's first sleep is the nanosleep: once its state reads S,
	 * its timer is queued. */
	char path[64], st[256];
	snprintf(path, sizeof(path), "/proc/%d/stat", (int)child);
	for (int tries = 0; tries < 1000000; tries++) {
		int fd = open(path, O_RDONLY);
		int n = fd >= 0 ? (int)read(fd, st, sizeof(st) - 1) : -1;
		if (fd >= 0)
			close(fd);
		st[n > 0 ? n : 0] = 0;
		const char* rp = strrchr(st, ')');
		if (rp && rp[1] == ' ' && rp[2] == 'S')
			break;
		sched_yield();
	}
	long long in = sleeper_due_in();
	CHECK(in > 0 && in <= 30000000000LL);
	kill(child, SIGKILL);
	int status;
	CHECK(waitpid(child, &status, 0) == child);
	/* Gone with the sleeper. */
	CHECK(sleeper_due_in() < 0);
}

static void irq_tree(void)
{
	unsigned count, unhandled, last;
	CHECK(slurp("/proc/irq/0/spurious") > 0);
	CHECK(sscanf(text, "count %u\nunhandled %u\nlast_unhandled %u ms\n", &count, &unhandled, &last) == 3);
	struct stat st;
	CHECK(stat("/proc/irq/0/timer", &st) == 0 && S_ISDIR(st.st_mode));
	CHECK(stat("/proc/irq/4/serial", &st) == 0 && S_ISDIR(st.st_mode));
	CHECK(stat("/proc/irq/10/irq", &st) == 0 && (st.st_mode & 0777) == 0600);

	/* Line 10 has no device: nothing arrives. */
	int fd = open("/proc/irq/10/irq", O_RDONLY | O_NONBLOCK);
	CHECK(fd >= 0);
	char small[3];
	int n;
	CHECK(read(fd, small, sizeof(small)) == -1 && errno == EINVAL);
	CHECK(read(fd, &n, sizeof(n)) == -1 && errno == EAGAIN);
	CHECK(open("/proc/irq/10/irq", O_RDONLY) == -1 && errno == EBUSY);
	/* The action is named after the opener. */
	char self[32];
	snprintf(self, sizeof(self), "/proc/irq/10/%s", "l_timerirq");
	CHECK(stat(self, &st) == 0 && S_ISDIR(st.st_mode));
	close(fd);
	CHECK(stat(self, &st) == -1 && errno == ENOENT);
	/* The tick's line is not shareable. */
	CHECK(open("/proc/irq/0/irq", O_RDONLY) == -1 && errno == EBUSY);

	pid_t child = fork();
	if (child == 0) {
		if (setresgid(1000, 1000, 1000) || setresuid(1000, 1000, 1000))
			_exit(2);
		_exit(open("/proc/irq/10/irq", O_RDONLY) >= 0 || errno != EACCES);
	}
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* An opener named "spurious/x" put its action directory under the
 * "spurious" file, and the removal at close (by the last component) left
 * it there.  The '/' is shown as '!' and the entry goes with the close. */
static void irq_action_name_with_a_slash(void)
{
	char old[17] = "";
	CHECK(prctl(PR_GET_NAME, old) == 0);
	CHECK(prctl(PR_SET_NAME, "spurious/x") == 0);
	int fd = open("/proc/irq/10/irq", O_RDONLY | O_NONBLOCK);
	CHECK(prctl(PR_SET_NAME, old) == 0);
	CHECK(fd >= 0);
	struct stat st;
	CHECK(stat("/proc/irq/10/spurious!x", &st) == 0 && S_ISDIR(st.st_mode));
	CHECK(stat("/proc/irq/10/spurious", &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1);
	close(fd);
	CHECK(stat("/proc/irq/10/spurious!x", &st) == -1 && errno == ENOENT);
	CHECK(slurp("/proc/irq/10/spurious") > 0 && !strncmp(text, "count ", 6));
}

/* How often the kernel log says a directory of that name was made twice. */
static int duplicate_dir_reports(void)
{
	static char log[1 << 17];
	int n = klogctl(3, log, sizeof(log) - 1);   /* read the whole ring */
	if (n < 0)
		return -1;
	log[n] = 0;
	int count = 0;
	for (char* p = log; (p = strstr(p, "10/irqtwin' already registered")); p++)
		count++;
	return count;
}

/* Two processes of one name taking a line's wait file in turns: the
 * action's directory was made from the action list alone, which the last
 * closer had left before its directory went, so the next opener made a
 * second directory beside it ("proc_dir_entry ... already registered", and
 * a directory left behind).  While one holds the file the directory is
 * there once; after both are done it is gone. */
static void irq_dir_made_twice_by_openers_of_one_name(void)
{
	enum { ROUNDS = 3000 };
	int reports = duplicate_dir_reports();
	CHECK(reports >= 0);
	pid_t kids[2];
	for (int k = 0; k < 2; k++) {
		kids[k] = fork();
		if (kids[k] == 0) {
			prctl(PR_SET_NAME, "irqtwin");
			int bad = 0;
			for (int i = 0; i < ROUNDS; i++) {
				int fd = open("/proc/irq/10/irq", O_RDONLY | O_NONBLOCK);
				if (fd < 0)
					continue;
				int seen = 0;
				DIR* d = opendir("/proc/irq/10");
				struct dirent* e;
				while (d && (e = readdir(d)))
					seen += !strcmp(e->d_name, "irqtwin");
				if (d)
					closedir(d);
				bad += seen != 1;
				close(fd);
			}
			_exit(bad ? 1 : 0);
		}
	}
	for (int k = 0; k < 2; k++) {
		int status;
		CHECK(waitpid(kids[k], &status, 0) == kids[k] && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	}
	struct stat st;
	CHECK(stat("/proc/irq/10/irqtwin", &st) == -1 && errno == ENOENT);
	CHECK(duplicate_dir_reports() == reports);
}

/* The names in /proc/irq/10, one line of text. */
static void list_line10(char* out, int size)
{
	DIR* d = opendir("/proc/irq/10");
	int n = 0;
	out[0] = 0;
	for (struct dirent* e; d && (e = readdir(d));)
		if (e->d_name[0] != '.')
			n += snprintf(out + n, size - n, "%s ", e->d_name);
	if (d)
		closedir(d);
}

/* A closing opener took its action off the line before removing the
 * action's directory: a second process of the same name that opened the
 * line in between made a second directory of that name ("already
 * registered"), and the first one's removal by name took the newcomer's,
 * whose record then pointed at a freed entry. */
static void same_named_openers_left_two_action_directories(void)
{
	char before[512], after[512];
	list_line10(before, sizeof(before));
	enum { OPENERS = 3, ROUNDS = 1500, OPENS = 100 };
	pid_t kids[OPENERS];
	for (int i = 0; i < OPENERS; i++) {
		kids[i] = fork();
		if (!kids[i]) {
			/* Another opener preempted while it holds the line makes
			 * every try of a whole time slice fail with EBUSY: go on
			 * until some opens got through. */
			int opened = 0;
			for (int r = 0; r < ROUNDS || opened < OPENS; r++) {
				int fd = open("/proc/irq/10/irq", O_RDONLY | O_NONBLOCK);
				if (fd >= 0) {
					opened++;
					close(fd);
				} else if (errno != EBUSY) {
					_exit(2);
				}
			}
			_exit(0);
		}
	}
	for (int i = 0; i < OPENERS; i++) {
		int status;
		CHECK(waitpid(kids[i], &status, 0) == kids[i] && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	}
	list_line10(after, sizeof(after));
	CHECK(!strcmp(before, after));
	if (strcmp(before, after))
		printf("before: %s\nafter: %s\n", before, after);
	static char log[1 << 17];
	int n = klogctl(3, log, sizeof(log) - 1);
	CHECK(n >= 0);
	if (n >= 0) {
		log[n] = 0;
		CHECK(!strstr(log, "already registered"));
	}
}

int main(void)
{
	mkdir("/proc", 0555);
	if (mount("proc", "/proc", "proc", 0, NULL) && errno != EBUSY)
		return 1;
	timer_list_shows_a_sleeper();
	irq_tree();
	irq_action_name_with_a_slash();
	irq_dir_made_twice_by_openers_of_one_name();
	same_named_openers_left_two_action_directories();
	printf("l_timerirq: %d failed\n", failures);
	return failures ? 1 : 0;
}
