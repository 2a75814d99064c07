/* A FIFO open lost its partner to a signal: an open waiting for the other
 * end was woken by the partner's open and, with a signal arriving before it
 * ran again, answered EINTR although the partner had come.  When the
 * partner then closed at once (Python's test_eintr opens, closes and exits
 * in a child while SIGALRM keeps arriving in the parent), the retried open
 * waited for a partner that never came back.  The partner's arrival must
 * win over the signal.
 *
 * Both directions: the parent blocks opening one end; a real-time child
 * (it runs to the end of its steps before the parent runs again) opens the
 * other end, signals the parent, closes and exits.  The parent's open must
 * succeed, and its handler still run. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

static volatile sig_atomic_t caught;

static void on_usr1(int sig)
{
	(void)sig;
	caught++;
}

static void partner(const char* path, int flags)
{
	struct sched_param sp = { .sched_priority = 10 };
	if (sched_setscheduler(0, SCHED_FIFO, &sp) != 0)
		_exit(2);
	usleep(200000);   /* the parent is asleep in its open by now */
	int fd = open(path, flags);
	if (fd < 0)
		_exit(3);
	kill(getppid(), SIGUSR1);
	close(fd);
	_exit(0);
}

int main(void)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_usr1;   /* no SA_RESTART: an interrupted open answers EINTR */
	sigaction(SIGUSR1, &sa, NULL);
	static const struct {
		const char* what;
		int mine, theirs;
	} cases[] = {
		{ "writer waiting for a reader", O_WRONLY, O_RDONLY },
		{ "reader waiting for a writer", O_RDONLY, O_WRONLY },
	};
	int failed = 0;
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		const char* path = "/l_fifo_partner";
		unlink(path);
		if (mkfifo(path, 0600) != 0) {
			printf("FAIL mkfifo: %s\n", strerror(errno));
			return 1;
		}
		caught = 0;
		pid_t pid = fork();
		if (pid == 0)
			partner(path, cases[i].theirs);
		int fd = open(path, cases[i].mine);
		int err = errno;
		int st = 0;
		while (waitpid(pid, &st, 0) < 0 && errno == EINTR)
			;
		if (fd < 0) {
			printf("FAIL %s: open answered %s with the partner come and gone\n", cases[i].what,
				strerror(err));
			failed++;
		} else {
			close(fd);
		}
		if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
			printf("FAIL %s: partner status %#x\n", cases[i].what, st);
			failed++;
		}
		if (caught != 1) {
			printf("FAIL %s: handler ran %d times\n", cases[i].what, (int)caught);
			failed++;
		}
		unlink(path);
	}
	return failed ? 1 : 0;
}
