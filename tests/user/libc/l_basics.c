/* A program against the host C library, linked statically: start-up
 * (TLS through set_thread_area, the auxiliary vector), stdio, the heap,
 * thread-local variables, fork and wait, exec. */
#include <errno.h>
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

#define CHECK(e) do { if (!(e)) { printf("%s:%d: FAIL %s\n", __FILE__, __LINE__, #e); failures++; } } while (0)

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

	struct utsname u;
	CHECK(uname(&u) == 0);
	CHECK(!strcmp(u.sysname, "Zuvex"));
	printf("%s: uname %s %s %s\n", argv[0], u.sysname, u.release, u.machine);
	printf("%s: %s\n", argv[0], failures ? "FAILED" : "all checks passed");
	fflush(stdout);
	return failures ? 1 : 0;
}
