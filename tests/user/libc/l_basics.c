/* A program against the host C library, linked statically: start-up
 * (TLS through set_thread_area, the auxiliary vector), stdio, the heap,
 * thread-local variables, fork and wait, exec. */
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

static __thread int tls_counter = 7;
static __thread char tls_buf[64] = "thread-local";
static int failures;

#include "../check.h"

/* wait4 for the process group of the lowest pid negated it into an
 * overflow: no process group has that number. */
static void wait4_of_the_lowest_pid_overflowed_its_negation(void)
{
	int st;
	CHECK(waitpid(INT_MIN, &st, WNOHANG) == -1 && errno == ESRCH);
}

/* waitpid for one pid looked the pid up in the hash with preemption on:
 * preempted on a chain while another child's pid was reaped and freed, the
 * walk went on into freed memory (stress-ng's vforkmany: paging request at
 * 6b6b6b63 in find_pid_ns).  The debug build reports any such walk; here
 * many children exit while their parent waits for each by number. */
static void waitpid_walked_the_pid_hash_into_a_freed_pid(void)
{
	enum { KIDS = 64, ROUNDS = 8 };
	int bad = 0;
	for (int r = 0; r < ROUNDS; r++) {
		pid_t kids[KIDS];
		for (int i = 0; i < KIDS; i++) {
			kids[i] = vfork();
			if (kids[i] == 0)
				_exit(i & 0x7f);
		}
		for (int i = KIDS - 1; i >= 0; i--) {
			int st;
			bad += kids[i] < 0 || waitpid(kids[i], &st, 0) != kids[i] || !WIFEXITED(st) ||
			       WEXITSTATUS(st) != (i & 0x7f);
		}
	}
	CHECK(bad == 0);
}

int main(int argc, char** argv)
{
	if (argc > 1 && !strcmp(argv[1], "--exec-child"))
		return tls_counter == 7 ? 42 : 1;
	CHECK(tls_counter == 7);
	tls_counter++;
	CHECK(tls_counter == 8);
	CHECK(!strcmp(tls_buf, "thread-local"));
	/* %gs holds the TLS selector the C library asked for. */
	unsigned short gs;
	__asm__("movw %%gs, %0" : "=r"(gs));
	CHECK((gs & 3) == 3 && (gs >> 3) >= 6 && (gs >> 3) <= 8);
	CHECK(getauxval(AT_PAGESZ) == 4096);
	CHECK(getauxval(AT_RANDOM) != 0);

	char* p = malloc(100000);
	CHECK(p != NULL);
	if (p) {
		memset(p, 0x5a, 100000);
		CHECK(p[99999] == 0x5a);
		free(p);
	}
	char* small[64];
	for (int i = 0; i < 64; i++) {
		small[i] = malloc(32 + i);
		CHECK(small[i] != NULL);
		if (small[i])
			snprintf(small[i], 32, "n%d", i);
	}
	for (int i = 0; i < 64; i++) {
		char want[16];
		snprintf(want, sizeof(want), "n%d", i);
		CHECK(small[i] && !strcmp(small[i], want));
		free(small[i]);
	}

	pid_t pid = fork();
	if (pid == 0) {
		tls_counter = 100;
		_exit(tls_counter == 100 ? 3 : 4);
	}
	int st = 0;
	CHECK(waitpid(pid, &st, 0) == pid);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 3);
	CHECK(tls_counter == 8);

	pid = fork();
	if (pid == 0) {
		execl(argv[0], argv[0], "--exec-child", (char*)NULL);
		_exit(99);
	}
	CHECK(waitpid(pid, &st, 0) == pid);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 42);
	CHECK(waitpid(-1, &st, WNOHANG) == -1 && errno == ECHILD);
	wait4_of_the_lowest_pid_overflowed_its_negation();
	waitpid_walked_the_pid_hash_into_a_freed_pid();

	struct utsname u;
	CHECK(uname(&u) == 0);
	CHECK(!strcmp(u.sysname, "Zuvex"));
	printf("%s: uname %s %s %s\n", argv[0], u.sysname, u.release, u.machine);
	printf("%s: %s\n", argv[0], failures ? "FAILED" : "all checks passed");
	fflush(stdout);
	return failures ? 1 : 0;
}
