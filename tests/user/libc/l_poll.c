/* poll and select from user space over arrays and sets large enough to be
 * copied in several pieces: every record's result lands on its own record
 * with fd and events left as they were, across the pieces' borders; the
 * same answers with the descriptor table shared by a second thread; the
 * results' write-back into memory that cannot be written fails with
 * EFAULT, as does an array running into an unmapped page. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <unistd.h>

static int failures;
#include "../check.h"

enum { N = 1000 };
static struct pollfd pfds[N];
static int empty[2], full[2];
static int closed_fd;

/* Which kind of descriptor a record names, and what it must report. */
enum kind { EMPTY_READ, WRITE_END, NEGATIVE, NOT_OPEN, FULL_READ, EMPTY_NO_EVENTS };

static void fill_record(struct pollfd* p, enum kind k)
{
	switch (k) {
	case EMPTY_READ: *p = (struct pollfd){ empty[0], POLLIN | POLLPRI, 0x5a5a }; break;
	case WRITE_END: *p = (struct pollfd){ empty[1], POLLOUT | POLLIN, 0x5a5a }; break;
	case NEGATIVE: *p = (struct pollfd){ -7, POLLIN, 0x5a5a }; break;
	case NOT_OPEN: *p = (struct pollfd){ closed_fd, POLLIN, 0x5a5a }; break;
	case FULL_READ: *p = (struct pollfd){ full[0], POLLIN | POLLOUT, 0x5a5a }; break;
	case EMPTY_NO_EVENTS: *p = (struct pollfd){ empty[0], 0, 0x5a5a }; break;
	}
}

static short want_revents(enum kind k)
{
	switch (k) {
	case WRITE_END: return POLLOUT;
	case NOT_OPEN: return POLLNVAL;
	case FULL_READ: return POLLIN;
	default: return 0;
	}
}

/* Records at the start, at the ends of the first piece (31 records on the
 * kernel's stack) and of the next (511 more), and at the end. */
static const struct { int at; enum kind k; } marks[] = {
	{ 0, WRITE_END }, { 1, NEGATIVE }, { 29, NOT_OPEN }, { 30, FULL_READ },
	{ 31, WRITE_END }, { 32, EMPTY_NO_EVENTS }, { 540, NEGATIVE }, { 541, NOT_OPEN },
	{ 542, FULL_READ }, { 543, WRITE_END }, { 998, EMPTY_NO_EVENTS }, { 999, FULL_READ },
};

static void fill_array(int n)
{
	for (int i = 0; i < n; i++)
		fill_record(&pfds[i], EMPTY_READ);
	for (unsigned m = 0; m < sizeof(marks) / sizeof(marks[0]); m++)
		if (marks[m].at < n)
			fill_record(&pfds[marks[m].at], marks[m].k);
}

static void check_poll_array(int n, int timeout, const char* how)
{
	fill_array(n);
	int want = 0;
	for (unsigned m = 0; m < sizeof(marks) / sizeof(marks[0]); m++)
		if (marks[m].at < n && want_revents(marks[m].k))
			want++;
	int r = poll(pfds, n, timeout);
	if (r != want) {
		printf("poll of %d (%s, timeout %d) = %d, want %d\n", n, how, timeout, r, want);
		failures++;
	}
	for (int i = 0; i < n; i++) {
		struct pollfd expect;
		enum kind k = EMPTY_READ;
		for (unsigned m = 0; m < sizeof(marks) / sizeof(marks[0]); m++)
			if (marks[m].at == i)
				k = marks[m].k;
		fill_record(&expect, k);
		expect.revents = want_revents(k);
		if (memcmp(&pfds[i], &expect, sizeof(expect))) {
			printf("poll of %d (%s): record %d = { %d, %#x, %#x }, want { %d, %#x, %#x }\n", n, how, i,
			       pfds[i].fd, pfds[i].events, pfds[i].revents, expect.fd, expect.events, expect.revents);
			failures++;
			return;
		}
	}
}

/* Descriptors in several words of the sets, ready ones among them. */
static void check_select_words(const char* how)
{
	int w = dup2(empty[1], 70), r = dup2(full[0], 100), e = dup2(empty[0], 40);
	CHECK(w == 70 && r == 100 && e == 40);
	fd_set in, out, ex;
	FD_ZERO(&in);
	FD_ZERO(&out);
	FD_ZERO(&ex);
	FD_SET(40, &in);
	FD_SET(70, &in);
	FD_SET(100, &in);
	FD_SET(40, &out);
	FD_SET(70, &out);
	FD_SET(100, &ex);
	FD_SET(empty[0], &in);
	struct timeval tv = { 0, 0 };
	int n = select(101, &in, &out, &ex, &tv);
	if (n != 2)
		printf("select (%s) = %d, want 2\n", how, n);
	CHECK(n == 2);
	CHECK(FD_ISSET(100, &in) && FD_ISSET(70, &out));
	CHECK(!FD_ISSET(40, &in) && !FD_ISSET(70, &in) && !FD_ISSET(empty[0], &in));
	CHECK(!FD_ISSET(40, &out) && !FD_ISSET(100, &ex));
	/* With a time-out the first pass registers; the answer is the same. */
	FD_ZERO(&in);
	FD_ZERO(&out);
	FD_SET(40, &in);
	FD_SET(100, &in);
	FD_SET(70, &out);
	tv = (struct timeval){ 1, 0 };
	CHECK(select(101, &in, &out, NULL, &tv) == 2);
	CHECK(FD_ISSET(100, &in) && !FD_ISSET(40, &in) && FD_ISSET(70, &out));
	close(40);
	close(70);
	close(100);
}

static void run_checks(const char* how)
{
	static const int sizes[] = { 1, 31, 32, 542, 543, N };
	for (unsigned i = 0; i < sizeof(sizes) / sizeof(sizes[0]); i++) {
		check_poll_array(sizes[i], 0, how);
		check_poll_array(sizes[i], 1000, how);
	}
	check_select_words(how);
}

static int release_pipe[2];

static void* sharer(void* arg)
{
	char c;
	(void)read(release_pipe[0], &c, 1);
	return arg;
}

/* The results go back into the caller's array: an array it may only read,
 * or one running into an unmapped page, gives EFAULT. */
static void check_faults(void)
{
	long page = sysconf(_SC_PAGESIZE);
	char* area = mmap(NULL, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(area != MAP_FAILED);
	if (area == MAP_FAILED)
		return;
	int per_page = (int)(page / sizeof(struct pollfd));
	struct pollfd* a = (struct pollfd*)area;
	for (int i = 0; i < 2 * per_page; i++)
		fill_record(&a[i], EMPTY_READ);
	CHECK(mprotect(area, 2 * page, PROT_READ) == 0);
	CHECK_ERR(syscall(SYS_poll, a, 40, 0), EFAULT);
	CHECK_ERR(syscall(SYS_poll, a, 600, 0), EFAULT);
	/* Only the second page read-only: the fault is in the last piece. */
	CHECK(mprotect(area, page, PROT_READ | PROT_WRITE) == 0);
	CHECK_ERR(syscall(SYS_poll, a + per_page - 4, 8, 0), EFAULT);
	CHECK(syscall(SYS_poll, a, per_page, 0) == 0);
	/* Unmapped beyond the first page: the copy in fails. */
	CHECK(munmap(area + page, page) == 0);
	CHECK_ERR(syscall(SYS_poll, a + per_page - 4, 8, 0), EFAULT);
	/* select writes its result sets back even when nothing is ready. */
	fd_set* sets = (fd_set*)area;
	FD_ZERO(sets);
	FD_SET(empty[0], sets);
	CHECK(mprotect(area, page, PROT_READ) == 0);
	struct timeval tv = { 0, 0 };
	CHECK_ERR(syscall(SYS__newselect, empty[0] + 1, sets, NULL, NULL, &tv), EFAULT);
	munmap(area, page);
}

int main(void)
{
	CHECK(pipe(empty) == 0 && pipe(full) == 0 && pipe(release_pipe) == 0);
	CHECK(write(full[1], "x", 1) == 1);
	closed_fd = dup(empty[0]);
	close(closed_fd);

	run_checks("private table");
	pthread_t t;
	CHECK(pthread_create(&t, NULL, sharer, NULL) == 0);
	run_checks("shared table");
	CHECK(write(release_pipe[1], "r", 1) == 1);
	pthread_join(t, NULL);
	check_faults();

	printf("%s\n", failures ? "FAIL" : "PASS");
	return failures != 0;
}
