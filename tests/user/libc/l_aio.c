/* Asynchronous I/O from user space through the raw calls: ring sizes and
 * the header, the refusals of io_setup and io_submit, a ring that fills,
 * io_getevents with min_nr 0 and a zero timeout, reads and writes (plain
 * and vectored) on a ramfs file with short-read continuation, eventfd
 * completion, io_cancel, and contexts freed by io_destroy and by exit. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include "../check.h"

/* Drives the kernel's asynchronous I/O calls and checks both the returned events and the ring,
   which a case can read directly because the context value is the ring's address. main mounts proc
   and ramfs, then passes descriptors of one file to the cases, and failures decides the exit
   status. The order matters: reads_writes_and_events fills the file that the later cases read
   from, and contexts_freed expects the contexts of all earlier cases to be gone. */
static int failures;

typedef unsigned long aio_context_t;
/* Addresses travel in 64-bit fields, and the members add up to 64 bytes without padding. aio_data
   returns unchanged in the event's data, and the address of the iocb itself returns in obj. */
struct iocb {
	uint64_t aio_data;
	uint32_t aio_key, aio_reserved1;
	uint16_t aio_lio_opcode;
	int16_t aio_reqprio;
	uint32_t aio_fildes;
	uint64_t aio_buf, aio_nbytes;
	int64_t aio_offset;
	uint64_t aio_reserved2;
	uint32_t aio_flags, aio_resfd;
};
struct io_event {
	uint64_t data, obj;
	int64_t res, res2;
};
/* These 32 bytes stand at the start of the ring and the event slots follow at once, so h + 1 is
   slot 0. The kernel advances tail as requests complete; head moves as events are collected. */
struct ring_header {
	uint32_t id, nr, head, tail, magic, compat, incompat, header_length;
};
enum { PREAD = 0, PWRITE = 1, FSYNC = 2, PREADV = 7, PWRITEV = 8 };

static long io_setup(unsigned n, aio_context_t* ctx) { return syscall(SYS_io_setup, n, ctx); }
static long io_destroy(aio_context_t ctx) { return syscall(SYS_io_destroy, ctx); }
static long io_submit(aio_context_t ctx, long n, struct iocb** v) { return syscall(SYS_io_submit, ctx, n, v); }
static long io_getevents(aio_context_t ctx, long min, long n, struct io_event* ev, struct timespec* t)
{
	return syscall(SYS_io_getevents, ctx, min, n, ev, t);
}
static long io_cancel(aio_context_t ctx, struct iocb* cb, struct io_event* ev)
{
	return syscall(SYS_io_cancel, ctx, cb, ev);
}

/* Clearing the whole record matters, since a non-zero reserved field is refused. For PREADV and
   PWRITEV, buf is the iovec array and n its number of entries, not bytes. */
static struct iocb make_cb(int op, int fd, void* buf, size_t n, long long off)
{
	struct iocb cb;
	memset(&cb, 0, sizeof(cb));
	cb.aio_lio_opcode = op;
	cb.aio_fildes = fd;
	cb.aio_buf = (uintptr_t)buf;
	cb.aio_nbytes = n;
	cb.aio_offset = off;
	return cb;
}

static long submit_one(aio_context_t ctx, struct iocb* cb)
{
	struct iocb* v[1] = { cb };
	return io_submit(ctx, 1, v);
}

static long read_long(const char* path)
{
	/* The last byte is never read into, so atol finds a terminated string. */
	char buf[32] = "";
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	long n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	return n > 0 ? atol(buf) : -1;
}

/* A released context returns its share after a grace period. */
static long aio_nr_back_to(long base)
{
	long nr = -1;
	/* Reads before it sleeps, so a settled count costs no delay; otherwise it gives up after about
	   a second and returns the last value for the caller to compare. */
	for (int i = 0; i < 100 && (nr = read_long("/proc/sys/fs/aio-nr")) != base; i++)
		usleep(10000);
	return nr;
}

static void ring_sizes(void)
{
	/* Header and event are 32 bytes each, so 4096 bytes hold 4096 / 32 - 1 = 127 slots, 8192 hold
	   255 and 32768 hold 1023. The step to a second page lies between 125 and 126 requests. */
	static const struct { unsigned n, nr; } sizes[] = { { 1, 127 }, { 125, 127 }, { 126, 255 }, { 1000, 1023 } };
	long base = read_long("/proc/sys/fs/aio-nr");
	for (unsigned i = 0; i < sizeof(sizes) / sizeof(sizes[0]); i++) {
		aio_context_t ctx = 0;
		CHECK_RES(io_setup(sizes[i].n, &ctx), 0);
		struct ring_header* h = (struct ring_header*)ctx;
		if (!ctx || h->nr != sizes[i].nr) {
			printf("l_aio: io_setup(%u) ring of %u slots, want %u\n", sizes[i].n, ctx ? h->nr : 0, sizes[i].nr);
			failures++;
		}
		CHECK(h->id == (uint32_t)ctx && h->magic == 0xa10a10a1 && h->compat == 1 && h->incompat == 0 &&
			h->header_length == 32 && h->head == 0 && h->tail == 0);
		/* aio-nr grows by the number asked for, not by the slots: 126 requests add 126 although
		   the ring has 255. */
		CHECK(read_long("/proc/sys/fs/aio-nr") == base + (long)sizes[i].n);
		CHECK_RES(io_destroy(ctx), 0);
		CHECK_RES(io_destroy(ctx), -EINVAL);
		/* Waiting here keeps base valid for the next size. */
		CHECK(aio_nr_back_to(base) == base);
	}
}

static void setup_refusals(void)
{
	/* The context variable must be zero on entry; any other value is refused. */
	aio_context_t ctx = 5;
	CHECK_RES(io_setup(1, &ctx), -EINVAL);
	ctx = 0;
	CHECK_RES(io_setup(0, &ctx), -EINVAL);
	CHECK_RES(io_setup(1, (aio_context_t*)8), -EFAULT);
	/* One more than the limit of 65536 that contexts_freed writes back at its end. */
	CHECK_RES(io_setup(65537, &ctx), -EAGAIN);
	/* 2^28 events of 32 bytes need 2^33 bytes, more than 32 bits can count, and this is expected
	   as EINVAL instead of the quota's EAGAIN. */
	CHECK_RES(io_setup(1u << 28, &ctx), -EINVAL);
	CHECK_RES(io_destroy(12345), -EINVAL);
	struct io_event ev;
	CHECK_RES(io_getevents(12345, 0, 1, &ev, NULL), -EINVAL);
}

static void submission_refusals(int fd, int rdonly)
{
	aio_context_t ctx = 0;
	CHECK_RES(io_setup(4, &ctx), 0);
	char buf[16];
	struct iocb cb = make_cb(PREAD, fd, buf, sizeof(buf), 0);
	cb.aio_reserved1 = 1;
	CHECK_RES(submit_one(ctx, &cb), -EINVAL);
	cb = make_cb(5, fd, buf, sizeof(buf), 0);
	CHECK_RES(submit_one(ctx, &cb), -EINVAL);
	cb = make_cb(FSYNC, fd, NULL, 0, 0);
	CHECK_RES(submit_one(ctx, &cb), -EINVAL);
	cb = make_cb(PWRITE, rdonly, buf, sizeof(buf), 0);
	CHECK_RES(submit_one(ctx, &cb), -EBADF);
	cb = make_cb(PREAD, 999, buf, sizeof(buf), 0);
	CHECK_RES(submit_one(ctx, &cb), -EBADF);
	/* As a signed 32-bit length this count is negative. */
	cb = make_cb(PREAD, fd, buf, 0x80000000u, 0);
	CHECK_RES(submit_one(ctx, &cb), -EINVAL);
	/* A negative offset is not a refusal: the submission counts as 1, and the error arrives in the
	   event. The refused requests above left no events, so this is the only one to collect. */
	cb = make_cb(PREAD, fd, buf, sizeof(buf), -1);
	CHECK_RES(submit_one(ctx, &cb), 1);
	struct io_event ev;
	CHECK_RES(io_getevents(ctx, 1, 1, &ev, NULL), 1);
	CHECK(ev.res == -EINVAL && ev.obj == (uintptr_t)&cb);
	CHECK_RES(io_submit(ctx, -1, NULL), -EINVAL);
	CHECK_RES(io_submit(ctx, 1, (struct iocb**)8), -EFAULT);
	CHECK_RES(io_submit(ctx, 0, NULL), 0);
	/* The address of the array is judged before the context: a bad array gives EFAULT even with an
	   unknown context, and only a readable one gets as far as EINVAL. */
	CHECK_RES(io_submit(12345, 1, (struct iocb**)0xfffffff0), -EFAULT);
	struct iocb* v[1] = { &cb };
	CHECK_RES(io_submit(12345, 1, v), -EINVAL);
	/* The pipe has no asynchronous slots. */
	int p[2];
	CHECK(pipe(p) == 0);
	cb = make_cb(PREAD, p[0], buf, sizeof(buf), 0);
	CHECK_RES(submit_one(ctx, &cb), -EINVAL);
	close(p[0]);
	close(p[1]);
	CHECK_RES(io_destroy(ctx), 0);
}

static void reads_writes_and_events(int fd)
{
	aio_context_t ctx = 0;
	CHECK_RES(io_setup(8, &ctx), 0);
	struct timespec zero = { 0, 0 };
	struct io_event ev[4];
	/* With min_nr 0 the call returns at once, even without a timeout. */
	CHECK_RES(io_getevents(ctx, 0, 4, ev, NULL), 0);
	CHECK_RES(io_getevents(ctx, 1, 4, ev, &zero), 0);
	CHECK_RES(io_getevents(ctx, 2, 1, ev, &zero), -EINVAL);
	char out[5000], in[8192];
	/* The pattern repeats only every 256 bytes, so data shifted by a smaller distance fails the
	   comparison. */
	for (unsigned i = 0; i < sizeof(out); i++)
		out[i] = (char)(i * 7 + 1);
	struct iocb w = make_cb(PWRITE, fd, out, sizeof(out), 0);
	w.aio_data = 0x1122334455667788ull;
	CHECK_RES(submit_one(ctx, &w), 1);
	CHECK_RES(io_getevents(ctx, 1, 4, ev, NULL), 1);
	CHECK(ev[0].data == 0x1122334455667788ull && ev[0].obj == (uintptr_t)&w && ev[0].res == 5000 &&
		ev[0].res2 == 0);
	/* 8192 asked, 5000 there: continued until a read gives 0. */
	memset(in, 0, sizeof(in));
	struct iocb r = make_cb(PREAD, fd, in, sizeof(in), 0);
	CHECK_RES(submit_one(ctx, &r), 1);
	CHECK_RES(io_getevents(ctx, 1, 4, ev, NULL), 1);
	CHECK(ev[0].res == 5000 && memcmp(in, out, sizeof(out)) == 0);
	/* Vectored, at an offset. */
	char a[100], b[300];
	struct iovec v[2] = { { a, sizeof(a) }, { b, sizeof(b) } };
	struct iocb rv = make_cb(PREADV, fd, v, 2, 1000);
	CHECK_RES(submit_one(ctx, &rv), 1);
	CHECK_RES(io_getevents(ctx, 1, 4, ev, NULL), 1);
	CHECK(ev[0].res == 400 && memcmp(a, out + 1000, 100) == 0 && memcmp(b, out + 1100, 300) == 0);
	struct iovec wv[2] = { { "abc", 3 }, { "defg", 4 } };
	/* Starts two bytes before the end of the 5000-byte file, so it overwrites two bytes and
	   extends the file to 5005. */
	struct iocb wcb = make_cb(PWRITEV, fd, wv, 2, 4998);
	CHECK_RES(submit_one(ctx, &wcb), 1);
	CHECK_RES(io_getevents(ctx, 1, 4, ev, NULL), 1);
	CHECK(ev[0].res == 7);
	char tail[8] = "";
	CHECK(pread(fd, tail, 7, 4998) == 7 && memcmp(tail, "abcdefg", 7) == 0);
	/* Completion counted on an eventfd. */
	int efd = eventfd(0, EFD_NONBLOCK);
	struct iocb e1 = make_cb(PREAD, fd, in, 10, 0), e2 = make_cb(PREAD, fd, in, 10, 10);
	/* Flag 1 asks the kernel to signal aio_resfd on completion. */
	e1.aio_flags = e2.aio_flags = 1;
	e1.aio_resfd = e2.aio_resfd = efd;
	struct iocb* two[2] = { &e1, &e2 };
	CHECK_RES(io_submit(ctx, 2, two), 2);
	uint64_t count = 0;
	/* The descriptor does not block, so a missing completion fails the check instead of hanging.
	   The read takes only the counter; both events still wait in the ring. */
	CHECK(read(efd, &count, 8) == 8 && count == 2);
	CHECK_RES(io_getevents(ctx, 2, 4, ev, NULL), 2);
	struct iocb bad = make_cb(PREAD, fd, in, 10, 0);
	bad.aio_flags = 1;
	/* An ordinary file is not an eventfd, so the request is refused. */
	bad.aio_resfd = fd;
	CHECK_RES(submit_one(ctx, &bad), -EINVAL);
	close(efd);
	/* Completed requests are gone: nothing to cancel. */
	CHECK_RES(io_cancel(ctx, &e1, ev), -EINVAL);
	CHECK_RES(io_cancel(ctx, (struct iocb*)8, ev), -EFAULT);
	CHECK_RES(io_destroy(ctx), 0);
}

/* One slot stays empty: a ring of 127 slots reports 126 completions,
 * and submissions beyond that are refused until events are collected. */
static void full_ring(int fd)
{
	aio_context_t ctx = 0;
	CHECK_RES(io_setup(1, &ctx), 0);
	static struct iocb cbs[130];
	static struct iocb* v[130];
	char buf[4];
	for (int i = 0; i < 130; i++) {
		cbs[i] = make_cb(PREAD, fd, buf, sizeof(buf), 0);
		cbs[i].aio_data = i;
		v[i] = &cbs[i];
	}
	/* A partly accepted batch returns the number taken; the error appears only when the first
	   request of a call is refused, as in the next line. */
	CHECK_RES(io_submit(ctx, 130, v), 126);
	CHECK_RES(io_submit(ctx, 1, v + 126), -EAGAIN);
	static struct io_event ev[130];
	CHECK_RES(io_getevents(ctx, 0, 100, ev, NULL), 100);
	CHECK(ev[0].data == 0 && ev[99].data == 99);
	struct ring_header* h = (struct ring_header*)ctx;
	CHECK(h->head == 100 && h->tail == 126);
	/* 26 events are still waiting, so these four make 30. They go into slots 126, 0, 1 and 2,
	   which leaves tail at 130 - 127 = 3. */
	CHECK_RES(io_submit(ctx, 4, v + 126), 4);
	CHECK_RES(io_getevents(ctx, 30, 130, ev, NULL), 30);
	CHECK(ev[0].data == 100 && ev[26].data == 126 && ev[29].data == 129);
	/* The program may collect from the ring itself. */
	CHECK_RES(submit_one(ctx, &cbs[0]), 1);
	struct io_event* slots = (struct io_event*)(h + 1);
	/* The request took slot 3, the first one after the wrap. */
	CHECK(h->tail == 4 && slots[3].data == 0 && slots[3].res == 4);
	/* Moving head up to tail marks the event as collected, so the kernel must find nothing more. */
	h->head = h->tail;
	CHECK_RES(io_getevents(ctx, 0, 1, ev, NULL), 0);
	CHECK_RES(io_destroy(ctx), 0);
}

/* A fork shared the ring's private pages copy-on-write with the child:
 * the parent's next store to the ring gave it a copy of its own, and the
 * completions the kernel wrote into the pinned page no longer showed in
 * the parent's mapping. */
static void ring_after_fork_went_stale_in_the_parent(int fd)
{
	aio_context_t ctx = 0;
	CHECK_RES(io_setup(4, &ctx), 0);
	int p[2];
	CHECK(pipe(p) == 0);
	/* The child lives on while the parent works on the ring. */
	pid_t pid = fork();
	if (pid == 0) {
		char c;
		/* While the child held a write end of its own, its read would never see end of file and
		   the parent's waitpid would hang. */
		close(p[1]);
		(void)read(p[0], &c, 1);
		_exit(0);
	}
	close(p[0]);
	struct ring_header* h = (struct ring_header*)ctx;
	/* Stores the value already there; the write itself is what would trigger the copy. */
	h->head = h->tail;
	char buf[4];
	struct iocb cb = make_cb(PREAD, fd, buf, sizeof(buf), 0);
	CHECK_RES(submit_one(ctx, &cb), 1);
	struct io_event* slots = (struct io_event*)(h + 1);
	CHECK(h->tail == 1 && slots[0].obj == (uintptr_t)&cb);
	struct io_event ev;
	CHECK_RES(io_getevents(ctx, 1, 1, &ev, NULL), 1);
	CHECK(h->head == 1);
	/* Ends the child's read, so that it exits. */
	close(p[1]);
	int st;
	CHECK(waitpid(pid, &st, 0) == pid);
	CHECK_RES(io_destroy(ctx), 0);
}

static long mem_free_kb(void)
{
	char buf[256];
	FILE* f = fopen("/proc/meminfo", "r");
	long kb = -1;
	while (f && fgets(buf, sizeof(buf), f))
		if (sscanf(buf, "MemFree: %ld kB", &kb) == 1)
			break;
	if (f)
		fclose(f);
	return kb;
}

/* io_destroy and the exit of the last user free the ring and the share
 * of aio-nr: 1000 contexts leave no memory behind. */
static void contexts_freed(void)
{
	/* No context of the earlier cases is left (their shares come back
	 * after a grace period). */
	long base_nr = aio_nr_back_to(0);
	CHECK(base_nr == 0);
	long base_free = mem_free_kb();
	for (int i = 0; i < 1000; i++) {
		aio_context_t ctx = 0;
		/* io_destroy runs only after a successful setup, since || stops at the first failure. */
		if (io_setup(64, &ctx) || io_destroy(ctx)) {
			CHECK(!"io_setup/io_destroy");
			break;
		}
	}
	for (int i = 0; i < 20; i++) {
		pid_t pid = fork();
		if (pid == 0) {
			aio_context_t c[3] = { 0, 0, 0 };
			for (int k = 0; k < 3; k++)
				if (io_setup(50, &c[k]))
					_exit(1);
			/* The child leaves its three contexts undestroyed on purpose: its exit must give back
			   all 150 requests. */
			_exit(0);
		}
		int st;
		CHECK(waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0);
	}
	long nr = aio_nr_back_to(base_nr);
	if (nr != base_nr) {
		printf("l_aio: aio-nr %ld before 1000 contexts, %ld after\n", base_nr, nr);
		failures++;
	}
	long now = mem_free_kb();
	/* The slack of 1024 kB covers ordinary variation, while one lost 4 kB page per context would
	   cost about 4000 kB. */
	if (now < base_free - 1024) {
		printf("l_aio: MemFree %ld kB before 1000 contexts, %ld kB after\n", base_free, now);
		failures++;
	}
	/* aio-max-nr bounds the sum. */
	int fd = open("/proc/sys/fs/aio-max-nr", O_WRONLY);
	CHECK(fd >= 0 && write(fd, "100\n", 4) == 4);
	aio_context_t a = 0, b = 0;
	CHECK_RES(io_setup(60, &a), 0);
	/* 60 and 60 exceed 100, although either fits alone. */
	CHECK_RES(io_setup(60, &b), -EAGAIN);
	CHECK_RES(io_destroy(a), 0);
	CHECK_RES(io_setup(60, &b), 0);
	CHECK_RES(io_destroy(b), 0);
	/* Back to the start of the file, so that the new limit is written as a whole value from offset
	   0. */
	CHECK(lseek(fd, 0, SEEK_SET) == 0 && write(fd, "65536\n", 6) == 6);
	close(fd);
}

int main(void)
{
	mkdir("/proc", 0555);
	if (mount("proc", "/proc", "proc", 0, NULL) && errno != EBUSY) {
		printf("mount proc: %d\n", errno);
		return 1;
	}
	mkdir("/a", 0755);
	if (mount("ramfs", "/a", "ramfs", 0, NULL)) {
		printf("mount ramfs: %d\n", errno);
		return 1;
	}
	int fd = open("/a/f", O_CREAT | O_RDWR, 0644);
	/* A second descriptor without write access, which the EBADF case for PWRITE needs. */
	int rdonly = open("/a/f", O_RDONLY);
	ring_sizes();
	setup_refusals();
	submission_refusals(fd, rdonly);
	reads_writes_and_events(fd);
	full_ring(fd);
	ring_after_fork_went_stale_in_the_parent(fd);
	contexts_freed();
	close(fd);
	close(rdonly);
	umount("/a");
	printf("l_aio: %d failed\n", failures);
	/* The count itself could wrap in the 8-bit exit status: 256 failures would look like success. */
	return failures ? 1 : 0;
}
