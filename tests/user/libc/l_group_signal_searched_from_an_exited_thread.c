/* A signal for the whole process that the thread it was sent to blocks
 * goes to another thread, and the search starts where the previous one
 * ended.  That start was moved off an exiting thread only after the
 * thread had left the group (so it stayed on it): the next such signal
 * began its search at a freed task (an oops in wants_signal from kill,
 * met by stress-ng's mutex stressor in a mixed run).  Rounds of: one
 * thread takes a signal, ends and is joined, a child process is made
 * (it may take the freed task's place), and the next signal must reach
 * the next thread: from the stale start it was lost or went astray. */
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

enum { ROUNDS = 40 };

static volatile sig_atomic_t taken;
static volatile pthread_t taker;

static void on_usr1(int sig)
{
	(void)sig;
	taker = pthread_self();
	taken = 1;
}

/* Unblocks the signal and waits for it; the others keep it blocked. */
static void* receiver(void* arg)
{
	(void)arg;
	sigset_t s;
	sigemptyset(&s);
	sigaddset(&s, SIGUSR1);
	pthread_sigmask(SIG_UNBLOCK, &s, NULL);
	for (int i = 0; i < 2000 && !taken; i++)
		usleep(1000);
	return NULL;
}

int main(void)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_usr1;
	sigaction(SIGUSR1, &sa, NULL);
	sigset_t s;
	sigemptyset(&s);
	sigaddset(&s, SIGUSR1);
	pthread_sigmask(SIG_BLOCK, &s, NULL);
	int failures = 0;
	pid_t kids[ROUNDS];
	for (int r = 0; r < ROUNDS; r++) {
		taken = 0;
		pthread_t t;
		if (pthread_create(&t, NULL, receiver, NULL)) {
			printf("round %d: pthread_create failed\n", r);
			return 1;
		}
		/* Sent to the process: the main thread blocks it, so the search
		 * goes on to the receiver (and remembers it). */
		kill(getpid(), SIGUSR1);
		pthread_join(t, NULL);
		if (!taken || taker != t) {
			printf("round %d: the receiving thread %s\n", r, taken ? "was another" : "got nothing");
			failures++;
		}
		/* A process of its own, asleep with the signal blocked. */
		kids[r] = fork();
		if (!kids[r]) {
			pause();
			_exit(0);
		}
	}
	for (int r = 0; r < ROUNDS; r++)
		if (kids[r] > 0) {
			kill(kids[r], SIGKILL);
			waitpid(kids[r], NULL, 0);
		}
	printf("l_group_signal_searched_from_an_exited_thread: %d of %d rounds failed\n", failures, ROUNDS);
	return failures ? 1 : 0;
}
