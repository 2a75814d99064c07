/* Each device's part of the dirty limit (debugfs bdi/<dev>/stats,
 * BdiDirtyThresh) against what it writes out, with two devices: hda, a
 * null disk that QEMU holds to 1 MiB/s of writes, and loop0 over a file in
 * the RAM-backed root.
 *   - The device that wrote out last holds the larger part, and the order
 *     turns when the other one writes; with both written at once the one
 *     that wrote more out holds more.
 *   - A task that did the recent dirtying sees its device's part an eighth
 *     smaller than a task that dirtied nothing.
 *   - max_ratio 10 on loop0 keeps its part at most a tenth of the limit
 *     while a writer keeps writing to it, and its part grows past that
 *     again once max_ratio is back at 100.
 * Only orders and caps are checked: the amounts are printed. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include "loop_probe.h"

enum { WRITEBACK, RECLAIMABLE, BDI_THRESH, DIRTY_THRESH, BACKGROUND_THRESH };

/* The five figures of a device's statistics, in kB. */
static int bdi_stats(const char* name, unsigned long v[5])
{
	static const char* const fmt[5] = { "BdiWriteback: %lu kB", "BdiReclaimable: %lu kB",
		"BdiDirtyThresh: %lu kB", "DirtyThresh: %lu kB", "BackgroundThresh: %lu kB" };
	char path[96], line[128];
	snprintf(path, sizeof(path), "/sys/kernel/debug/bdi/%s/stats", name);
	FILE* f = fopen(path, "r");
	if (!f)
		return -1;
	int n = 0;
	while (n < 5 && fgets(line, sizeof(line), f) && sscanf(line, fmt[n], &v[n]) == 1)
		n++;
	fclose(f);
	return n == 5 ? 0 : -1;
}

static unsigned long bdi_thresh(const char* name)
{
	unsigned long v[5] = { 0 };
	CHECK_EQ(bdi_stats(name, v), 0);
	return v[BDI_THRESH];
}

static char chunk[65536];

/* Writes size bytes from the device's start and waits for them to be on
 * the device. */
static void write_out(int fd, size_t size)
{
	for (size_t off = 0; off < size; off += sizeof(chunk))
		if (pwrite(fd, chunk, sizeof(chunk), (off_t)off) != (ssize_t)sizeof(chunk)) {
			CHECK(0);
			break;
		}
	CHECK_EQ(fsync(fd), 0);
}

/* A child that writes the device's first limit bytes round and round
 * until it is killed, counting the bytes in *written (shared). */
static pid_t start_writer(int fd, size_t limit, volatile unsigned long* written)
{
	pid_t pid = fork();
	if (pid == 0) {
		for (size_t off = 0;; off = (off + sizeof(chunk)) % limit) {
			if (pwrite(fd, chunk, sizeof(chunk), (off_t)off) != (ssize_t)sizeof(chunk))
				_exit(1);
			*written += sizeof(chunk);
		}
	}
	return pid;
}

static void stop(pid_t pid)
{
	int st = 0;
	kill(pid, SIGKILL);
	CHECK_EQ(waitpid(pid, &st, 0), pid);
}

/* What a task that has dirtied nothing sees: a fresh child's reading. */
static unsigned long fresh_task_thresh(const char* name)
{
	unsigned long* shared = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	pid_t pid = fork();
	if (pid == 0) {
		*shared = bdi_thresh(name);
		_exit(0);
	}
	int st = 0;
	CHECK_EQ(waitpid(pid, &st, 0), pid);
	unsigned long v = *shared;
	munmap(shared, 4096);
	return v;
}

int main(void)
{
	(void)loop_probe_start();
	mkdir("/sys/kernel/debug", 0755);
	/* Mounted already when an earlier program of the set mounted it. */
	CHECK(mount("debugfs", "/sys/kernel/debug", "debugfs", 0, NULL) == 0 || errno == EBUSY);
	mkdir("/dev", 0755);
	mknod("/dev/dhda", S_IFBLK | 0600, makedev(3, 0));
	mknod("/dev/dloop0", S_IFBLK | 0600, makedev(7, 0));
	memset(chunk, 0x5a, sizeof(chunk));

	/* A small limit: its period, in completions, is a few MiB. */
	CHECK_EQ(write_control("/proc/sys/vm/dirty_bytes", "4194304\n"), 0);
	CHECK_EQ(write_control("/proc/sys/vm/dirty_background_bytes", "1048576\n"), 0);

	const size_t backing = 24 << 20;
	int f = open("/tmp/dirty_share", O_CREAT | O_RDWR | O_TRUNC, 0644);
	CHECK_EQ(ftruncate(f, (off_t)backing), 0);
	int loop = open("/dev/dloop0", O_RDWR);
	CHECK(loop >= 0);
	CHECK_EQ(ioctl(loop, LOOP_SET_FD, f), 0);
	close(f);
	int hda = open("/dev/dhda", O_RDWR);
	CHECK(hda >= 0);
	if (loop < 0 || hda < 0)
		return 1;

	/* 1. One device at a time: the last writer holds the larger part. */
	write_out(loop, 12 << 20);
	unsigned long l1 = bdi_thresh("7:0"), h1 = bdi_thresh("3:0");
	printf("l_dirty_share: after loop0 wrote 12 MiB: loop0 %lu kB, hda %lu kB\n", l1, h1);
	CHECK(l1 > h1);

	/* 2. The writing task's own part of the dirtying lowers what it may
	 * hold, by an eighth at most. */
	unsigned long mine = bdi_thresh("7:0"), fresh = fresh_task_thresh("7:0");
	printf("l_dirty_share: loop0's part for the writer %lu kB, for a fresh task %lu kB\n", mine, fresh);
	CHECK(mine < fresh);
	CHECK(mine * 8 + 8 * 4 >= fresh * 7);

	write_out(hda, 12 << 20);
	unsigned long l2 = bdi_thresh("7:0"), h2 = bdi_thresh("3:0");
	printf("l_dirty_share: after hda wrote 12 MiB: loop0 %lu kB, hda %lu kB\n", l2, h2);
	CHECK(h2 > l2);
	CHECK(l2 < l1);

	/* 3. Both at once: the one that writes out faster gets more. */
	volatile unsigned long* written = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	written[0] = written[1] = 0;
	pid_t wl = start_writer(loop, backing, &written[0]);
	pid_t wh = start_writer(hda, 64 << 20, &written[1]);
	/* The two writers dirty a rate-limit period (4 MiB, as much as the
	 * whole limit here) before either is first held, so the first MiB of
	 * hda are written in a moment; then hda writes at its 1 MiB/s and
	 * loop0 as fast as it writes out.  Read in that steady part, while
	 * both still write: read after the stops and fsyncs, the reading
	 * weighed whatever each device wrote out last (hda held three times
	 * loop0's part once, after loop0 wrote 291 MiB to its 7). */
	while (written[1] < (12ul << 20))
		usleep(100000);
	unsigned long l3 = bdi_thresh("7:0"), h3 = bdi_thresh("3:0");
	stop(wh);
	stop(wl);
	CHECK_EQ(fsync(hda), 0);
	CHECK_EQ(fsync(loop), 0);
	printf("l_dirty_share: together loop0 wrote %lu MiB, hda %lu MiB: loop0 %lu kB, hda %lu kB\n",
		written[0] >> 20, written[1] >> 20, l3, h3);
	CHECK(written[0] > written[1]);
	CHECK(l3 > h3);

	/* 4. max_ratio 10 caps loop0's part while its writer goes on; back at
	 * 100 the part grows again. */
	CHECK_EQ(write_control("/sys/class/bdi/7:0/max_ratio", "10\n"), 0);
	written[0] = 0;
	wl = start_writer(loop, backing, &written[0]);
	unsigned long most = 0, seen = 0;
	/* The bound only ends a writer that stalled. */
	for (int i = 0; i < 6000 && (i < 40 || written[0] < (16ul << 20)); i++) {
		unsigned long v[5] = { 0 };
		CHECK_EQ(bdi_stats("7:0", v), 0);
		if (v[BDI_THRESH] * 10 > v[DIRTY_THRESH]) {
			printf("l_dirty_share: loop0 at max_ratio 10 holds %lu kB of %lu kB\n", v[BDI_THRESH], v[DIRTY_THRESH]);
			CHECK(0);
		}
		if (v[BDI_THRESH] > most)
			most = v[BDI_THRESH];
		seen++;
		usleep(20000);
	}
	unsigned long capped_written = written[0];
	stop(wl);
	CHECK_EQ(fsync(loop), 0);
	unsigned long l4 = bdi_thresh("7:0");
	unsigned long v[5] = { 0 };
	CHECK_EQ(bdi_stats("7:0", v), 0);
	printf("l_dirty_share: at max_ratio 10 loop0 wrote %lu MiB, %lu readings, at most %lu kB, now %lu kB of %lu kB\n",
		capped_written >> 20, seen, most, l4, v[DIRTY_THRESH]);
	CHECK(capped_written >= (16ul << 20));
	CHECK(l4 * 10 <= v[DIRTY_THRESH]);

	CHECK_EQ(write_control("/sys/class/bdi/7:0/max_ratio", "100\n"), 0);
	write_out(loop, 12 << 20);
	unsigned long l5 = bdi_thresh("7:0");
	CHECK_EQ(bdi_stats("7:0", v), 0);
	printf("l_dirty_share: back at max_ratio 100: loop0 %lu kB of %lu kB\n", l5, v[DIRTY_THRESH]);
	CHECK(l5 * 10 > v[DIRTY_THRESH]);
	CHECK(l5 > l4);

	CHECK_EQ(ioctl(loop, LOOP_CLR_FD, 0), 0);
	close(loop);
	close(hda);
	unlink("/tmp/dirty_share");
	CHECK_EQ(write_control("/proc/sys/vm/dirty_ratio", "10\n"), 0);
	CHECK_EQ(write_control("/proc/sys/vm/dirty_background_ratio", "5\n"), 0);
	printf("l_dirty_share: %d failures\n", failures);
	return failures ? 1 : 0;
}
