/* /proc/loadavg counts the tasks by walking the task list; the walk took
 * no lock, so a reader preempted on a task that exited and was freed
 * meanwhile went on from freed memory (an oops in loadavg_show at a
 * poisoned address, seen while forked children of l_fdlinks exited).
 * Readers go over a long list of processes that end and are replaced
 * all the time. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

enum { TRANSIENTS = 200, READERS = 3, READS = 4000 };

static int read_loadavg(void)
{
	char buf[128];
	int fd = open("/proc/loadavg", O_RDONLY);
	if (fd < 0)
		return 0;
	int n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	if (n <= 0)
		return 0;
	buf[n] = 0;
	/* "a b c running/threads last" */
	int running, threads, last;
	double a, b, c;
	return sscanf(buf, "%lf %lf %lf %d/%d %d", &a, &b, &c, &running, &threads, &last) == 6 && threads > 0 &&
	       running >= 0 && running <= threads;
}

int main(void)
{
	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, NULL);
	pid_t readers[READERS];
	for (int i = 0; i < READERS; i++) {
		readers[i] = fork();
		if (!readers[i]) {
			int bad = 0;
			for (int r = 0; r < READS; r++)
				bad += !read_loadavg();
			_exit(bad ? 1 : 0);
		}
	}
	/* Short-lived processes all over the list: each sleeps a few
	 * milliseconds and ends, and is replaced at once, so that tasks
	 * leave from every place a reader may be preempted at. */
	int live = 0, done = 0, failures = 0;
	unsigned seed = 1;
	while (done < READERS) {
		while (live < TRANSIENTS) {
			seed = seed * 1103515245 + 12345;
			unsigned us = 1000 + (seed >> 16) % 20000;
			pid_t k = fork();
			if (!k) {
				usleep(us);
				_exit(0);
			}
			if (k < 0)
				break;
			live++;
		}
		int status;
		pid_t w = wait(&status);
		if (w < 0)
			break;
		int reader = -1;
		for (int i = 0; i < READERS; i++)
			if (w == readers[i])
				reader = i;
		if (reader < 0) {
			live--;
			continue;
		}
		done++;
		if (!WIFEXITED(status) || WEXITSTATUS(status)) {
			printf("reader %d: status %#x\n", reader, status);
			failures++;
		}
	}
	while (wait(NULL) > 0)
		;
	printf("l_loadavg_walked_a_freed_task: %d readers of %d failed\n", failures, READERS);
	return failures ? 1 : 0;
}
