/* Sequential NFS file data against tmpfs in the same guest, under QEMU's
 * -icount shift=0, printed and never asserted (run by
 * tests/user/net/nfs_bench.sh through tools/bench): for each directory, a
 * MIB MiB file written in 1 MiB calls and fsynced (what dd bs=1M
 * conv=fsync does), the caches dropped, and the file read back in 1 MiB
 * calls.  Each pass gives MiB/s of the guest's clock and TSC cycles per
 * MiB; the NFS directories are also given as ratios to the first one (the
 * tmpfs baseline).  While the guest waits for the host its clock follows
 * real time, so the NFS figures depend on the host's speed.
 * Usage: l_nfs_bench MIB LABEL:DIR ... */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum { CHUNK = 1 << 20 };

static inline uint64_t rdtsc(void)
{
	uint32_t lo, hi;
	__asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
	return ((uint64_t)hi << 32) | lo;
}

static double now(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct pass {
	double mib_s, cycles;
};

static void drop_caches(void)
{
	sync();
	int fd = open("/proc/sys/vm/drop_caches", O_WRONLY);
	if (fd >= 0) {
		if (write(fd, "3\n", 2) != 2)
			perror("drop_caches");
		close(fd);
	}
}

/* 0, or -1 when a call failed. */
static int run(const char* path, long mib, char* buf, struct pass* w, struct pass* r)
{
	int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		return -1;
	double t0 = now();
	uint64_t c0 = rdtsc();
	for (long i = 0; i < mib; i++) {
		buf[0] = (char)i;
		if (write(fd, buf, CHUNK) != CHUNK)
			return -1;
	}
	if (fsync(fd) || close(fd))
		return -1;
	w->cycles = (double)(rdtsc() - c0) / mib;
	w->mib_s = mib / (now() - t0);
	drop_caches();
	fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	t0 = now();
	c0 = rdtsc();
	long total = 0;
	ssize_t n;
	while ((n = read(fd, buf, CHUNK)) > 0)
		total += n;
	r->cycles = (double)(rdtsc() - c0) / mib;
	r->mib_s = mib / (now() - t0);
	close(fd);
	unlink(path);
	return total == mib * CHUNK ? 0 : -1;
}

int main(int argc, char** argv)
{
	if (argc < 3)
		return 2;
	long mib = atol(argv[1]);
	char* buf = malloc(CHUNK);
	if (!buf)
		return 1;
	memset(buf, 0x5a, CHUNK);
	struct pass base_w = { 0, 0 }, base_r = { 0, 0 };
	char base[64] = "";
	for (int i = 2; i < argc; i++) {
		char label[64], path[256];
		const char* colon = strchr(argv[i], ':');
		if (!colon || colon - argv[i] >= (long)sizeof(label))
			return 2;
		snprintf(label, sizeof(label), "%.*s", (int)(colon - argv[i]), argv[i]);
		snprintf(path, sizeof(path), "%s/bench-%ld", colon + 1, mib);
		struct pass w, r;
		if (run(path, mib, buf, &w, &r)) {
			printf("bench: nfs: %s failed\n", label);
			return 1;
		}
		printf("bench: nfs: %s %ld MiB: write %.1f MiB/s, %.0f cycles per MiB; cold read %.1f MiB/s, %.0f cycles "
		       "per MiB\n", label, mib, w.mib_s, w.cycles, r.mib_s, r.cycles);
		if (i == 2) {
			base_w = w;
			base_r = r;
			snprintf(base, sizeof(base), "%s", label);
		} else {
			printf("bench: nfs: %s / %s: write %.2fx MiB/s, %.2fx cycles per MiB; cold read %.2fx MiB/s, %.2fx "
			       "cycles per MiB\n", label, base, w.mib_s / base_w.mib_s, w.cycles / base_w.cycles,
			       r.mib_s / base_r.mib_s, r.cycles / base_r.cycles);
		}
	}
	free(buf);
	return 0;
}
