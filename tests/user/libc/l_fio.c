/* fio's libaio engine (fio built from Debian's source on musl, with
 * Debian's libaio: tools/build-fio) on ramfs files with --verify: reads,
 * writes and mixes at queue depths 1 to 64, batched submission and
 * completion, the library's reaping from the ring in user space, jobs as
 * processes and as threads.  Every job's terse record must show no error
 * and the amounts of I/O the job implies; a block overwritten behind
 * fio's back must be caught by the verification, which shows the data
 * really is compared.  The table runs twice: after the second pass no AIO
 * context may be left (aio-nr), no kioctx or kiocb object may be in use,
 * and free memory and unreclaimable slab are where the first pass left
 * them. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

static int failures;
#define FAIL(...) do { printf("l_fio: FAIL " __VA_ARGS__); printf("\n"); failures++; } while (0)

#define FIO "/usr/bin/fio"
#define DIR "/f"
enum { SIZE_KB = 2048, MAX_ARGS = 48, MAX_JOBS = 4 };

/* What one job's terse record must show of reads and of writes: nothing,
 * the whole file, or more than nothing but less than the whole file. */
enum amount { NONE, ALL, SOME };
struct job_want {
	enum amount read, write;
};
struct fio_case {
	const char* name;
	const char* args; /* beyond the common ones; jobs separated by --name */
	int jobs;
	struct job_want want[MAX_JOBS];
};

/* The common options: every job verifies with crc32c, on its own file in
 * DIR, 2 MiB. */
static const char common[] = "--ioengine=libaio --directory=" DIR " --size=2M --verify=crc32c"
			     " --verify_state_save=0 --output-format=terse --eta=never --disk_util=0";

static const struct fio_case cases[] = {
	/* Written, then read back and verified by the job itself. */
	{ "write_qd1", "--name=w1 --rw=write --bs=4k --iodepth=1", 1, { { ALL, ALL } } },
	{ "randwrite_qd16_backlog", "--name=w16 --rw=randwrite --bs=4k --iodepth=16 --verify_backlog=32", 1,
	  { { ALL, ALL } } },
	/* The mixes: the job's reads plus the verification of what it wrote
	 * cover the file once. */
	{ "randrw_qd8", "--name=rw8 --rw=randrw --bs=4k --iodepth=8", 1, { { ALL, SOME } } },
	{ "randrw_qd8_sizes", "--name=rwb --rw=randrw --rwmixread=30 --bsrange=1k-16k --iodepth=8", 1,
	  { { ALL, SOME } } },
	/* A filling job, then a reading job that verifies every block. */
	{ "randread_qd32_user_reap",
	  "--bs=4k --name=r32 --rw=write --do_verify=0 --iodepth=4 --name=r32 --stonewall --rw=randread"
	  " --iodepth=32 --userspace_reap=1",
	  2, { { NONE, ALL }, { ALL, NONE } } },
	{ "read_qd64_batched",
	  "--bs=8k --name=r64 --rw=write --do_verify=0 --iodepth=64 --iodepth_batch_submit=16 --name=r64"
	  " --stonewall --rw=read --iodepth=64 --iodepth_batch_submit=16 --iodepth_batch_complete_min=0"
	  " --iodepth_batch_complete_max=64",
	  2, { { NONE, ALL }, { ALL, NONE } } },
	/* Two jobs at once, each with its own context. */
	{ "randwrite_qd8_processes", "--name=p8 --rw=randwrite --bs=4k --iodepth=8 --numjobs=2", 2,
	  { { ALL, ALL }, { ALL, ALL } } },
	{ "randrw_qd4_threads", "--name=t4 --thread --rw=randrw --bs=2k --iodepth=4 --numjobs=2", 2,
	  { { ALL, SOME }, { ALL, SOME } } },
};

static char out[1 << 16];

/* Runs fio with the common options and ARGS; its output lands in out. */
static int run_fio(const char* args)
{
	char line[1024];
	snprintf(line, sizeof(line), "%s %s", common, args);
	char* argv[MAX_ARGS + 2];
	int argc = 0;
	argv[argc++] = FIO;
	for (char* t = strtok(line, " "); t && argc <= MAX_ARGS; t = strtok(NULL, " "))
		argv[argc++] = t;
	argv[argc] = NULL;
	int p[2];
	if (pipe(p))
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		dup2(p[1], 1);
		dup2(p[1], 2);
		close(p[0]);
		close(p[1]);
		execv(FIO, argv);
		_exit(127);
	}
	close(p[1]);
	size_t n = 0;
	ssize_t r;
	while (n < sizeof(out) - 1 && (r = read(p[0], out + n, sizeof(out) - 1 - n)) > 0)
		n += (size_t)r;
	out[n] = 0;
	/* Drain what did not fit. */
	char sink[512];
	while (read(p[0], sink, sizeof(sink)) > 0)
		;
	close(p[0]);
	int st = 0;
	if (waitpid(pid, &st, 0) != pid)
		return -1;
	return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

/* Field K (1-based) of a terse record. */
static long terse_field(const char* rec, int k)
{
	for (int i = 1; i < k; i++) {
		rec = strchr(rec, ';');
		if (!rec)
			return -1;
		rec++;
	}
	return strtol(rec, NULL, 10);
}

/* The terse records (version 3: "3;fio-..."), in order; their count. */
static int terse_records(const char* recs[], int max)
{
	int n = 0;
	for (const char* l = out; l && *l && n < max; l = strchr(l, '\n') ? strchr(l, '\n') + 1 : NULL)
		if (!strncmp(l, "3;fio-", 6))
			recs[n++] = l;
	return n;
}

/* Terse version 3: the error at field 5, the kilobytes read at 6 and
 * written at 47. */
enum { T_ERROR = 5, T_READ_KB = 6, T_WRITE_KB = 47 };

static int amount_ok(enum amount a, long kb)
{
	switch (a) {
	case NONE: return kb == 0;
	case ALL: return kb == SIZE_KB;
	case SOME: return kb > 0 && kb < SIZE_KB;
	}
	return 0;
}

static void show_output(void)
{
	printf("--- fio output\n%s--- end\n", out);
}

static int mount_dir(void)
{
	mkdir(DIR, 0755);
	if (mount("ramfs", DIR, "ramfs", 0, NULL)) {
		FAIL("mount ramfs on " DIR ": %d", errno);
		return -1;
	}
	return 0;
}

static void run_case(const struct fio_case* c, int pass)
{
	int rc = run_fio(c->args);
	const char* recs[MAX_JOBS + 1];
	int n = terse_records(recs, MAX_JOBS + 1);
	int bad = rc != 0 || n != c->jobs;
	for (int j = 0; j < n && j < c->jobs; j++) {
		long err = terse_field(recs[j], T_ERROR), rk = terse_field(recs[j], T_READ_KB),
		     wk = terse_field(recs[j], T_WRITE_KB);
		if (err != 0 || !amount_ok(c->want[j].read, rk) || !amount_ok(c->want[j].write, wk)) {
			printf("l_fio: %s job %d: error %ld, %ld kB read, %ld kB written\n", c->name, j, err, rk, wk);
			bad = 1;
		}
	}
	if (bad) {
		FAIL("%s (pass %d): fio exited %d with %d of %d job records", c->name, pass, rc, n, c->jobs);
		show_output();
	} else {
		printf("l_fio: %s: pass %d ok\n", c->name, pass);
	}
}

/* A block overwritten between the filling run and the reading one: the
 * read job must stop on it with EILSEQ and name its offset. */
static void corrupted_block_is_caught(int pass)
{
	int rc = run_fio("--bs=4k --name=v --rw=write --do_verify=0 --iodepth=8");
	if (rc) {
		FAIL("corrupted_block_is_caught: the filling run exited %d", rc);
		show_output();
		return;
	}
	int fd = open(DIR "/v.0.0", O_WRONLY);
	static char zeros[4096];
	if (fd < 0 || pwrite(fd, zeros, sizeof(zeros), 40960) != (ssize_t)sizeof(zeros)) {
		FAIL("corrupted_block_is_caught: overwrite: %d", errno);
		return;
	}
	close(fd);
	rc = run_fio("--bs=4k --name=v --rw=read --iodepth=8");
	const char* recs[2];
	int n = terse_records(recs, 2);
	if (rc == 0 || n != 1 || terse_field(recs[0], T_ERROR) != EILSEQ || !strstr(out, "offset 40960")) {
		FAIL("corrupted_block_is_caught (pass %d): fio exited %d, %d records, error %ld", pass, rc, n,
		     n ? terse_field(recs[0], T_ERROR) : -1);
		show_output();
	} else {
		printf("l_fio: corrupted_block_is_caught: pass %d ok\n", pass);
	}
}

static long read_long(const char* path)
{
	char buf[32] = "";
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	return n > 0 ? strtol(buf, NULL, 10) : -1;
}

static long meminfo_kb(const char* key)
{
	char buf[256];
	FILE* f = fopen("/proc/meminfo", "r");
	long kb = -1;
	size_t k = strlen(key);
	while (f && fgets(buf, sizeof(buf), f))
		if (!strncmp(buf, key, k) && buf[k] == ':') {
			kb = strtol(buf + k + 1, NULL, 10);
			break;
		}
	if (f)
		fclose(f);
	return kb;
}

/* A cache's objects in use.  Freed objects may wait in the cache's
 * arrays, where they count as in use: the arrays are emptied first by
 * retuning the cache to arrays of one object (the write swaps the arrays
 * and frees what the old ones held), then given their old sizes back. */
static int slab_line(const char* name, long* active, long tunables[3])
{
	char buf[512], n[64];
	long num, size, perslab, pages;
	int found = 0;
	FILE* f = fopen("/proc/slabinfo", "r");
	while (!found && f && fgets(buf, sizeof(buf), f))
		found = sscanf(buf, "%63s %ld %ld %ld %ld %ld : tunables %ld %ld %ld", n, active, &num, &size, &perslab,
			       &pages, &tunables[0], &tunables[1], &tunables[2]) == 9 &&
			!strcmp(n, name);
	if (f)
		fclose(f);
	return found ? 0 : -1;
}

static int slab_tune(const char* name, long limit, long batch, long shared)
{
	char buf[128];
	int len = snprintf(buf, sizeof(buf), "%s %ld %ld %ld", name, limit, batch, shared);
	int fd = open("/proc/slabinfo", O_WRONLY);
	int ok = fd >= 0 && write(fd, buf, (size_t)len) == len;
	if (!ok)
		FAIL("retuning %s through /proc/slabinfo: %d", name, errno);
	if (fd >= 0)
		close(fd);
	return ok ? 0 : -1;
}

static long slab_in_use(const char* name)
{
	long active, tunables[3], ignored[3];
	if (slab_line(name, &active, tunables) || slab_tune(name, 1, 1, 0))
		return -1;
	int err = slab_line(name, &active, ignored);
	if (slab_tune(name, tunables[0], tunables[1], tunables[2]) || err)
		return -1;
	return active;
}

struct mem_state {
	long aio_nr, free_kb, sreclaimable_kb, sunreclaim_kb;
	long kioctx, kiocb;
};

static struct mem_state mem_state(void)
{
	/* A destroyed context gives its share of aio-nr back after a grace
	 * period. */
	long nr = -1;
	for (int i = 0; i < 200 && (nr = read_long("/proc/sys/fs/aio-nr")) != 0; i++)
		usleep(10000);
	struct mem_state s = { nr, meminfo_kb("MemFree"), meminfo_kb("SReclaimable"), meminfo_kb("SUnreclaim"),
			       slab_in_use("kioctx"), slab_in_use("kiocb") };
	return s;
}

static void show_state(const char* when, const struct mem_state* s)
{
	printf("l_fio: %s: aio-nr %ld, MemFree %ld kB, SReclaimable %ld kB, SUnreclaim %ld kB, kioctx %ld, kiocb %ld\n",
	       when, s->aio_nr, s->free_kb, s->sreclaimable_kb, s->sunreclaim_kb, s->kioctx, s->kiocb);
}

int main(void)
{
	mkdir("/proc", 0555);
	if (mount("proc", "/proc", "proc", 0, NULL) && errno != EBUSY) {
		printf("mount proc: %d\n", errno);
		return 1;
	}
	if (access(FIO, X_OK)) {
		printf("l_fio: no " FIO "\n");
		return 1;
	}
	struct mem_state first = { 0 };
	for (int pass = 1; pass <= 2; pass++) {
		for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
			/* A fresh ramfs per case: its files go with the unmount. */
			if (mount_dir())
				return 1;
			run_case(&cases[i], pass);
			if (umount(DIR))
				FAIL("umount " DIR ": %d", errno);
		}
		if (mount_dir())
			return 1;
		corrupted_block_is_caught(pass);
		if (umount(DIR))
			FAIL("umount " DIR ": %d", errno);
		struct mem_state s = mem_state();
		char when[32];
		snprintf(when, sizeof(when), "after pass %d", pass);
		show_state(when, &s);
		if (s.aio_nr != 0)
			FAIL("%ld AIO context slots left after pass %d", s.aio_nr, pass);
		if (s.kioctx < 0 || s.kiocb < 0) {
			FAIL("no kioctx or kiocb count from /proc/slabinfo");
			break;
		}
		/* With fio gone no context or request is alive (the caches'
		 * arrays were emptied before the counts). */
		if (s.kioctx != 0 || s.kiocb != 0)
			FAIL("after pass %d: %ld kioctx and %ld kiocb objects in use", pass, s.kioctx, s.kiocb);
		if (pass == 1) {
			first = s;
			continue;
		}
		/* Free memory lost beyond what the reclaimable caches took. */
		long lost = first.free_kb + first.sreclaimable_kb - s.free_kb - s.sreclaimable_kb;
		long grown = s.sunreclaim_kb - first.sunreclaim_kb;
		printf("l_fio: memory: lost %ld kB beside the reclaimable caches, unreclaimable slab grown %ld kB\n", lost,
		       grown);
		if (lost > 1024 || grown > 512)
			FAIL("memory lost over a pass: %ld kB, unreclaimable slab grown %ld kB", lost, grown);
	}
	printf("l_fio: %d failed\n", failures);
	return failures ? 1 : 0;
}
