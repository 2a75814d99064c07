/* A randomised program's stack starts up to 8 MiB below the top of user
 * space, while the mapping base lay only the stack limit (8 MiB) below
 * that top, and moved up to a MiB either way: in about one exec in ten
 * the base landed under the stack top, so that the first mappings (the
 * C library's, a large program's own image) went directly below the
 * stack and it could not grow past its first pages.  Each of many
 * execs of this program checks that the stack keeps its full limit free
 * below it after a few mappings, and grows into it. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

enum { EXECS = 64, PG = 4096 };

/* The stack area and the end of the highest area below it, from the
 * address-space listing. */
static int stack_and_below(unsigned long* stack_lo, unsigned long* stack_hi, unsigned long* below_end)
{
	FILE* f = fopen("/proc/self/maps", "r");
	if (!f)
		return -1;
	char line[512];
	unsigned long lo, hi, prev_end = 0;
	int found = -1;
	while (fgets(line, sizeof(line), f)) {
		if (sscanf(line, "%lx-%lx", &lo, &hi) != 2)
			continue;
		if (strstr(line, "[stack]")) {
			*stack_lo = lo;
			*stack_hi = hi;
			*below_end = prev_end;
			found = 0;
			break;
		}
		prev_end = hi;
	}
	fclose(f);
	return found;
}

/* Touches depth bytes of stack below the caller, page by page from the
 * top (as a deep call chain does). */
static __attribute__((noinline)) int grow(long depth)
{
	volatile char buf[64 * 1024];
	buf[0] = 1;
	buf[sizeof(buf) - 1] = 1;
	if (depth <= (long)sizeof(buf))
		return buf[0];
	return grow(depth - (long)sizeof(buf)) + buf[sizeof(buf) - 1] - 1;
}

static int child(void)
{
	/* The C library's getrlimit takes a call this system lacks. */
	struct { unsigned long rlim_cur, rlim_max; } rl;
	if (syscall(SYS_ugetrlimit, RLIMIT_STACK, &rl) || rl.rlim_cur == ~0ul) {
		printf("child: no finite stack limit\n");
		return 1;
	}
	/* A few mappings of the sizes a loader and a C library make; they
	 * go top-down from the mapping base. */
	static const size_t sizes[] = { PG, 16 * PG, 1 << 20, 4 << 20 };
	for (unsigned i = 0; i < sizeof(sizes) / sizeof(sizes[0]); i++)
		if (mmap(0, sizes[i], PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) == MAP_FAILED) {
			printf("child: mmap %zu: %d\n", sizes[i], errno);
			return 1;
		}
	unsigned long lo, hi, below;
	if (stack_and_below(&lo, &hi, &below)) {
		printf("child: no stack in the listing\n");
		return 1;
	}
	if (hi - below < rl.rlim_cur) {
		printf("child: stack %#lx-%#lx, an area ends at %#lx: %lu kB of room below a %lu kB limit\n", lo, hi,
			below, (hi - below) >> 10, rl.rlim_cur >> 10);
		return 1;
	}
	/* Three quarters of the limit is reachable. */
	return grow((long)(rl.rlim_cur / 4 * 3)) == 1 ? 0 : 1;
}

int main(int argc, char** argv)
{
	if (argc > 1 && !strcmp(argv[1], "child"))
		return child();
	mkdir("/proc", 0555);
	if (mount("proc", "/proc", "proc", 0, NULL) && errno != EBUSY) {
		printf("mount proc: %d\n", errno);
		return 1;
	}
	int failures = 0;
	for (int i = 0; i < EXECS; i++) {
		pid_t kid = fork();
		if (!kid) {
			execl("/proc/self/exe", argv[0], "child", (char*)NULL);
			_exit(127);
		}
		int status;
		if (waitpid(kid, &status, 0) != kid || !WIFEXITED(status) || WEXITSTATUS(status)) {
			printf("exec %d: status %#x\n", i, status);
			failures++;
		}
	}
	printf("l_random_stack_left_no_room_to_grow: %d of %d execs failed\n", failures, EXECS);
	return failures ? 1 : 0;
}
