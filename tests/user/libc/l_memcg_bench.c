/* Page-fault cost with and without a memory group: guest instructions per
 * faulted anonymous page (the TSC counts instructions under -icount
 * shift=0), first with the task in the top group, then in a group with a
 * limit it stays under; with cgroup_disable=memory (no mount possible) the
 * one figure without the controller.  Printed, never asserted. */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

enum { PAGES = 2048, ROUNDS = 4 };

static inline uint64_t rdtsc(void)
{
	uint32_t lo, hi;
	__asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
	return ((uint64_t)hi << 32) | lo;
}

static int write_text(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -1;
	int r = write(fd, text, strlen(text)) == (ssize_t)strlen(text) ? 0 : -1;
	close(fd);
	return r;
}

/* The smallest cost of touching PAGES fresh pages, per page. */
static uint64_t per_page(void)
{
	uint64_t best = ~0ull;
	for (int r = 0; r < ROUNDS; r++) {
		char *p = mmap(NULL, PAGES * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (p == MAP_FAILED)
			return 0;
		uint64_t t0 = rdtsc();
		for (int i = 0; i < PAGES; i++)
			p[i * 4096] = 1;
		uint64_t t = rdtsc() - t0;
		munmap(p, PAGES * 4096);
		if (t < best)
			best = t;
	}
	return best / PAGES;
}

int main(void)
{
	char pid[16];
	mkdir("/cgroup", 0755);
	if (mount("none", "/cgroup", "cgroup", 0, "memory")) {
		uint64_t off = per_page();
		printf("memcg bench: %llu instructions per faulted page with the controller disabled\n",
			(unsigned long long)off);
		return off ? 0 : 1;
	}
	if (mkdir("/cgroup/bench", 0755)) {
		perror("cgroup");
		return 1;
	}
	uint64_t top = per_page();
	snprintf(pid, sizeof(pid), "%d", getpid());
	if (write_text("/cgroup/bench/memory.limit_in_bytes", "64M") || write_text("/cgroup/bench/tasks", pid)) {
		perror("group");
		return 1;
	}
	uint64_t group = per_page();
	printf("memcg bench: %llu instructions per faulted page in the top group, %llu in a limited group\n",
		(unsigned long long)top, (unsigned long long)group);
	write_text("/cgroup/tasks", pid);
	rmdir("/cgroup/bench");
	umount("/cgroup");
	return top && group ? 0 : 1;
}
