/* With randomize_va_space at 2 a program's break starts at a random page
 * in the 32 MiB above its data; at 1 it starts right after the data.
 * Each exec of this program reports where its break lies past the end of
 * its data (the C library may have moved it a little at start-up, by the
 * same amount every time); the break must also still grow and hold data. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

enum { EXECS = 8, PG = 4096 };
extern char end[];

static int child(int fd)
{
	unsigned long data_end = ((unsigned long)end + PG - 1) & ~(unsigned long)(PG - 1);
	unsigned long brk = syscall(SYS_brk, 0);
	unsigned long grown = syscall(SYS_brk, brk + 4 * PG);
	if (grown != brk + 4 * PG)
		return 2;
	memset((void*)brk, 0x5a, 4 * PG);
	if (((volatile char*)brk)[4 * PG - 1] != 0x5a)
		return 3;
	unsigned long off = brk - data_end;
	return write(fd, &off, sizeof(off)) == sizeof(off) ? 0 : 4;
}

static int set_randomize(const char* v)
{
	FILE* f = fopen("/proc/sys/kernel/randomize_va_space", "w");
	if (!f)
		return -1;
	int r = fputs(v, f) < 0;
	return fclose(f) || r ? -1 : 0;
}

/* The break offsets of EXECS fresh execs. */
static int offsets(const char* self, unsigned long* out)
{
	int p[2];
	if (pipe(p))
		return -1;
	for (int i = 0; i < EXECS; i++) {
		pid_t kid = fork();
		if (!kid) {
			char fd[16];
			snprintf(fd, sizeof(fd), "%d", p[1]);
			execl("/proc/self/exe", self, "child", fd, (char*)NULL);
			_exit(127);
		}
		int status;
		if (waitpid(kid, &status, 0) != kid || !WIFEXITED(status) || WEXITSTATUS(status)) {
			printf("exec %d: status %#x\n", i, status);
			return -1;
		}
		if (read(p[0], &out[i], sizeof(out[i])) != sizeof(out[i]))
			return -1;
	}
	close(p[0]);
	close(p[1]);
	return 0;
}

int main(int argc, char** argv)
{
	if (argc > 2 && !strcmp(argv[1], "child"))
		return child(atoi(argv[2]));
	mkdir("/proc", 0555);
	if (mount("proc", "/proc", "proc", 0, NULL) && errno != EBUSY) {
		printf("mount proc: %d\n", errno);
		return 1;
	}
	int failures = 0;
	unsigned long plain[EXECS], rnd[EXECS];
	if (set_randomize("1\n") || offsets(argv[0], plain) || set_randomize("2\n") || offsets(argv[0], rnd)) {
		printf("FAIL: could not run the execs\n");
		failures++;
	} else {
		int same = 1;
		for (int i = 1; i < EXECS; i++) {
			if (plain[i] != plain[0]) {
				printf("FAIL: at 1 the break moved: %#lx then %#lx\n", plain[0], plain[i]);
				failures++;
			}
			same &= rnd[i] == rnd[0];
		}
		if (same) {
			printf("FAIL: at 2 every break lay %#lx past the data\n", rnd[0]);
			failures++;
		}
		for (int i = 0; i < EXECS; i++) {
			unsigned long moved = rnd[i] - plain[0];
			if (rnd[i] < plain[0] || moved >= 0x2000000 || moved % PG) {
				printf("FAIL: at 2 the break lay %#lx past the data (%#lx at 1)\n", rnd[i], plain[0]);
				failures++;
			}
		}
	}
	set_randomize("1\n");
	printf("l_brk_random: %d failures\n", failures);
	return failures ? 1 : 0;
}
