/* Shared anonymous memory across fork and exit: each mapping is one memory
 * object shared by the areas of every process that inherited it. */
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

static int failures;
#include "../check.h"

enum { REGIONS = 128, FORKS = 1500, ALIVE = 16, CHILD_PAGES = 64, PG = 4096 };

/* The object counts the areas that use it: a fork copying the areas (one
 * more each) and a child's exit closing its own (one fewer each) change the
 * count at once, which without a locked instruction could lose a change and
 * free the object and its pages while the parent still mapped them.
 * Many one-page objects and many short-lived children (each faulting in
 * some memory of its own, so that exits spread over the later forks) race
 * the two; every object must then still be shared: what a child writes,
 * the parent reads. */
static void shared_anonymous_objects_outlive_racing_forks_and_exits(void)
{
	static char* r[REGIONS];
	for (int i = 0; i < REGIONS; i++) {
		r[i] = mmap(0, PG, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
		CHECK(r[i] != MAP_FAILED);
		if (r[i] == MAP_FAILED)
			return;
		memset(r[i], i & 0xff, PG);
	}
	int forked = 0, alive = 0;
	for (int n = 0; n < FORKS; n++) {
		pid_t p = fork();
		if (p == 0) {
			char* m = mmap(0, CHILD_PAGES * PG, PROT_READ | PROT_WRITE,
				MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
			_exit(m == MAP_FAILED);
		}
		if (p > 0) {
			forked++;
			alive++;
		}
		while (alive >= ALIVE && wait(0) > 0)
			alive--;
	}
	while (wait(0) > 0)
		;
	CHECK(forked == FORKS);
	int lost = 0;
	for (int i = 0; i < REGIONS; i++)
		if (r[i][0] != (char)(i & 0xff) || r[i][PG - 1] != (char)(i & 0xff))
			lost++;
	CHECK(lost == 0);
	pid_t p = fork();
	if (p == 0) {
		for (int i = 0; i < REGIONS; i++)
			r[i][100] = (char)~i;
		_exit(0);
	}
	CHECK(p > 0);
	waitpid(p, 0, 0);
	int unshared = 0;
	for (int i = 0; i < REGIONS; i++)
		if (r[i][100] != (char)~i)
			unshared++;
	CHECK(unshared == 0);
	if (lost || unshared)
		printf("l_shared_anon: %d objects lost their contents, %d no longer shared\n", lost, unshared);
	for (int i = 0; i < REGIONS; i++)
		CHECK(munmap(r[i], PG) == 0);
}

int main(void)
{
	shared_anonymous_objects_outlive_racing_forks_and_exits();
	printf("l_shared_anon: %s\n", failures ? "FAIL" : "ok");
	return failures ? 1 : 0;
}
