/* One open file description used by several tasks at once (a shell's
 * `{ cmd1 & cmd2; } > out`, threads sharing a descriptor): every read,
 * write and seek must see and advance the shared position as one step,
 * so that no record is written over another or read twice. */
#define _GNU_SOURCE
#define _FILE_OFFSET_BITS 64
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

static int failures;
#include "../check.h"

static const char FILE_NAME[] = "/tmp/filepos.data";
enum { WRITERS = 2, RECORDS = 3000, RECORD = 16, RUNS = 6 };

static void make_record(char* r, int writer, int i)
{
	snprintf(r, RECORD + 1, "w%d %010d\n", writer, i);
	r[RECORD - 1] = '\n';
}

static void write_records(int fd, int writer)
{
	char r[RECORD + 1];
	for (int i = 0; i < RECORDS; i++) {
		make_record(r, writer, i);
		if (write(fd, r, RECORD) != RECORD)
			_exit(2);
	}
}

/* Every record of every writer arrived once, whole. */
enum { MAX_WRITERS = 4 };
static int count_records(const char* name, int writers, long* size)
{
	int fd = open(name, O_RDONLY);
	struct stat st;
	if (fd < 0 || fstat(fd, &st))
		return -1;
	*size = st.st_size;
	static char seen[MAX_WRITERS][RECORDS];
	memset(seen, 0, sizeof(seen));
	char r[RECORD];
	int good = 0;
	while (read(fd, r, RECORD) == RECORD) {
		int w, i;
		if (sscanf(r, "w%d %d", &w, &i) == 2 && w >= 0 && w < writers && i >= 0 && i < RECORDS &&
		    r[RECORD - 1] == '\n' && !seen[w][i]) {
			seen[w][i] = 1;
			good++;
		}
	}
	close(fd);
	return good;
}

/* Two processes writing through one description of a regular file (no
 * O_APPEND) each read the position, wrote, and stored their own end back:
 * the later store undid the other's advance and its next record landed
 * on top of the other's. */
static void test_two_writers_of_one_description_lost_writes(void)
{
	int lost_runs = 0;
	for (int run = 0; run < RUNS; run++) {
		int fd = open(FILE_NAME, O_WRONLY | O_CREAT | O_TRUNC, 0644);
		CHECK(fd >= 0);
		pid_t kids[WRITERS];
		for (int w = 0; w < WRITERS; w++) {
			kids[w] = fork();
			if (!kids[w]) {
				write_records(fd, w);
				_exit(0);
			}
		}
		for (int w = 0; w < WRITERS; w++) {
			int status;
			CHECK(waitpid(kids[w], &status, 0) == kids[w] && WIFEXITED(status) && !WEXITSTATUS(status));
		}
		long want = (long)WRITERS * RECORDS * RECORD;
		CHECK(lseek(fd, 0, SEEK_CUR) == want);
		close(fd);
		long size;
		int good = count_records(FILE_NAME, WRITERS, &size);
		if (good != WRITERS * RECORDS || size != want) {
			printf("run %d: %d of %d records, %ld of %ld bytes\n", run, good, WRITERS * RECORDS, size, want);
			lost_runs++;
		}
	}
	CHECK(lost_runs == 0);
}

/* ------------------------------------------------ threads of one process */

enum { THREADS = 3, STEPS = 4000 };
static int shared_fd;

static void* seeker(void* arg)
{
	for (int i = 0; i < STEPS; i++)
		if (lseek(shared_fd, 1, SEEK_CUR) < 0)
			return (void*)1;
	return NULL;
}

/* Each thread reads one-byte records; together they read each byte
 * exactly once. */
static unsigned char byte_seen[THREADS * STEPS];
static void* reader(void* arg)
{
	unsigned char c[2];
	long* got = arg;
	ssize_t n;
	while ((n = read(shared_fd, c, 2)) == 2) {
		unsigned v = c[0] | (c[1] << 8);
		if (v < THREADS * STEPS)
			__atomic_fetch_add(&byte_seen[v], 1, __ATOMIC_RELAXED);
		++*got;
	}
	return NULL;
}

static void* writer(void* arg)
{
	char r[RECORD + 1];
	for (int i = 0; i < RECORDS; i++) {
		make_record(r, (int)(long)arg, i);
		if (write(shared_fd, r, RECORD) != RECORD)
			return (void*)1;
	}
	return NULL;
}

static void run_threads(void* (*fn)(void*), void** args)
{
	pthread_t t[THREADS];
	for (int i = 0; i < THREADS; i++)
		pthread_create(&t[i], NULL, fn, args ? args[i] : (void*)(long)i);
	for (int i = 0; i < THREADS; i++) {
		void* r;
		pthread_join(t[i], &r);
		CHECK(r == NULL);
	}
}

/* Threads sharing the descriptor table share the description too: seeks,
 * reads and writes from several of them lose no step. */
static void test_threads_sharing_a_description_lost_positions(void)
{
	shared_fd = open(FILE_NAME, O_RDWR | O_CREAT | O_TRUNC, 0644);
	CHECK(shared_fd >= 0);
	run_threads(seeker, NULL);
	CHECK(lseek(shared_fd, 0, SEEK_CUR) == THREADS * STEPS);

	/* Two-byte records numbered 0..N-1, read back by all threads. */
	CHECK(lseek(shared_fd, 0, SEEK_SET) == 0);
	for (unsigned v = 0; v < THREADS * STEPS; v++) {
		unsigned char c[2] = { v & 0xff, v >> 8 };
		CHECK(write(shared_fd, c, 2) == 2);
	}
	CHECK(lseek(shared_fd, 0, SEEK_SET) == 0);
	long got[THREADS] = { 0 };
	void* args[THREADS];
	for (int i = 0; i < THREADS; i++)
		args[i] = &got[i];
	run_threads(reader, args);
	long total = 0;
	int twice = 0, missed = 0;
	for (int i = 0; i < THREADS; i++)
		total += got[i];
	for (int v = 0; v < THREADS * STEPS; v++) {
		twice += byte_seen[v] > 1;
		missed += byte_seen[v] == 0;
	}
	if (twice || missed)
		printf("readers: %ld records, %d read twice, %d missed\n", total, twice, missed);
	CHECK(total == THREADS * STEPS && !twice && !missed);
	close(shared_fd);

	shared_fd = open(FILE_NAME, O_WRONLY | O_TRUNC);
	CHECK(shared_fd >= 0);
	run_threads(writer, NULL);
	close(shared_fd);
	long size;
	int good = count_records(FILE_NAME, THREADS, &size);
	CHECK(size == (long)THREADS * RECORDS * RECORD);
	CHECK(good == THREADS * RECORDS);
}

/* A description used by one task alone still moves as before. */
static void test_unshared_description_positions(void)
{
	int fd = open(FILE_NAME, O_RDWR | O_CREAT | O_TRUNC, 0644);
	CHECK(fd >= 0);
	CHECK(write(fd, "abcdef", 6) == 6);
	CHECK(lseek(fd, -4, SEEK_CUR) == 2);
	char b[4] = { 0 };
	CHECK(read(fd, b, 3) == 3 && !memcmp(b, "cde", 3));
	CHECK(lseek(fd, 0, SEEK_END) == 6);
	CHECK(lseek(fd, -7, SEEK_CUR) < 0 && errno == EINVAL);
	CHECK(lseek(fd, 0, SEEK_CUR) == 6);
	close(fd);
}

int main(void)
{
	test_unshared_description_positions();
	test_two_writers_of_one_description_lost_writes();
	test_threads_sharing_a_description_lost_positions();
	unlink(FILE_NAME);
	printf("l_filepos: %d failed\n", failures);
	return failures ? 1 : 0;
}
