/* insmod+rmmod of a 200 KiB module (kmod_big), 100 times through calls 128
 * and 129, timed by the TSC, which counts guest instructions under
 * -icount shift=0: prints the instructions per load-and-unload cycle and
 * for the load and the unload alone.  The figures are printed, never
 * checked; a failed call fails the run. */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#define ROUNDS 100

static inline uint64_t rdtsc(void)
{
	uint32_t lo, hi;
	__asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
	return ((uint64_t)hi << 32) | lo;
}

int main(void)
{
	const char* path = "/lib/modules/3.2.0/kmod_big.ko";
	int fd = open(path, O_RDONLY);
	struct stat st;
	if (fd < 0 || fstat(fd, &st))
		return 1;
	char* img = malloc(st.st_size);
	if (!img || read(fd, img, st.st_size) != st.st_size)
		return 2;
	close(fd);
	uint64_t load = 0, unload = 0;
	for (int i = 0; i < ROUNDS; i++) {
		uint64_t t0 = rdtsc();
		if (syscall(128, img, (unsigned long)st.st_size, ""))
			return 3;
		uint64_t t1 = rdtsc();
		if (syscall(129, "kmod_big", O_NONBLOCK))
			return 4;
		uint64_t t2 = rdtsc();
		load += t1 - t0;
		unload += t2 - t1;
	}
	printf("modules bench: insmod+rmmod of a %ld KiB module: %llu guest instructions per cycle"
	       " (load %llu, unload %llu), %d cycles\n",
		(long)(st.st_size / 1024), (unsigned long long)((load + unload) / ROUNDS),
		(unsigned long long)(load / ROUNDS), (unsigned long long)(unload / ROUNDS), ROUNDS);
	return 0;
}
