/* Buffered writes into a memory filesystem's file from sources that fault
 * part way: the bytes before the fault are written and counted, the rest
 * is not, and a page a short copy created holds zeros, not stale bytes,
 * where the copy stopped.  A vector with a segment beyond the user
 * address limit is refused whole (-EFAULT) before any byte is read: the
 * page loop's fault-in and copy rely on that check. */
#define _GNU_SOURCE
#define _FILE_OFFSET_BITS 64
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include "../check.h"

static int failures;

static const char FILE_NAME[] = "/tmp/write_faults.data";
enum { PG = 4096 };

/* Source offsets: pages 0 and 1 of the source are mapped, page 2 is not. */
enum { HOLE = 2 * PG };
#define KERNEL_SRC ((intptr_t)-1)      /* a kernel address */
#define LIMIT_SRC ((intptr_t)-2)       /* 16 bytes below the user limit */
#define NO_SEG ((intptr_t)-3)

struct seg { intptr_t src; size_t len; };
static const struct write_case {
	const char* name;
	int cached;            /* the file's first page holds 'o's first */
	off_t off;
	struct seg segs[2];
	long want;             /* bytes written, or -errno */
} cases[] = {
	{ "a source running into the hole at a file page boundary", 0, 0, { { 0, 3 * PG }, { NO_SEG, 0 } }, HOLE },
	{ "a source ending just before the hole", 0, 10, { { PG, PG }, { NO_SEG, 0 } }, PG },
	{ "a step across a file page boundary whose last byte faults", 0, 4000, { { HOLE - 200, 300 }, { NO_SEG, 0 } }, 96 },
	{ "a short copy into a new page: its second segment faults", 0, 0, { { 0, 100 }, { HOLE, 100 } }, 100 },
	{ "a short copy into a cached page", 1, 0, { { 0, 100 }, { HOLE, 100 } }, 100 },
	{ "a short copy part way into a new page", 0, 1000, { { 5, 3000 }, { HOLE, 3000 } }, 3000 },
	{ "an empty segment before the hole", 0, 0, { { 0, 0 }, { HOLE, 100 } }, -EFAULT },
	{ "the hole first", 0, 0, { { HOLE, 100 }, { NO_SEG, 0 } }, -EFAULT },
	{ "a kernel address after a good segment", 0, 0, { { 0, 100 }, { KERNEL_SRC, 100 } }, -EFAULT },
	{ "a kernel address first", 0, 0, { { KERNEL_SRC, 100 }, { NO_SEG, 0 } }, -EFAULT },
	{ "a segment across the user limit", 0, 0, { { LIMIT_SRC, 100 }, { NO_SEG, 0 } }, -EFAULT },
};

static unsigned char* src;

static void* seg_base(intptr_t s)
{
	if (s == KERNEL_SRC)
		return (void*)0xDD100000ul;
	if (s == LIMIT_SRC)
		return (void*)(0xDD000000ul - 16);
	return src + s;
}

static void run(const struct write_case* c)
{
	int fd = open(FILE_NAME, O_RDWR | O_CREAT | O_TRUNC, 0644);
	CHECK_MSG(fd >= 0, "%s: open %d", c->name, errno);
	if (fd < 0)
		return;
	static unsigned char old[PG];
	memset(old, 'o', sizeof(old));
	if (c->cached)
		CHECK_MSG(pwrite(fd, old, PG, 0) == PG, "%s: the cached page", c->name);
	struct iovec iov[2];
	int n = 0;
	for (; n < 2 && c->segs[n].src != NO_SEG; n++)
		iov[n] = (struct iovec){ seg_base(c->segs[n].src), c->segs[n].len };
	CHECK_MSG(lseek(fd, c->off, SEEK_SET) == c->off, "%s: seek", c->name);
	errno = 0;
	long got = writev(fd, iov, n);
	if (got < 0)
		got = -errno;
	CHECK_MSG(got == c->want, "%s: wrote %ld, not %ld", c->name, got, c->want);
	long written = got > 0 ? got : 0;
	/* The size: the end of the bytes written, or the cached page's. */
	off_t end = written ? c->off + written : 0;
	off_t size = c->cached && end < PG ? PG : end;
	struct stat st;
	CHECK_MSG(!fstat(fd, &st) && st.st_size == size, "%s: size %lld, not %lld", c->name, (long long)st.st_size,
		(long long)size);
	/* The bytes written are the source's, in the order of the segments. */
	static unsigned char back[4 * PG], want[4 * PG];
	size_t k = 0;
	for (int s = 0; s < n && k < (size_t)written; s++) {
		size_t take = c->segs[s].len < written - k ? c->segs[s].len : written - k;
		memcpy(want + k, seg_base(c->segs[s].src), take);
		k += take;
	}
	CHECK_MSG(pread(fd, back, written, c->off) == written && !memcmp(back, want, written), "%s: the bytes written",
		c->name);
	/* Past them: the cached page's old bytes, or zeros once the file is
	 * extended over the rest of the new page (nothing stale). */
	if (c->cached) {
		long rest = PG - end;
		CHECK_MSG(pread(fd, back, rest, end) == rest && !memcmp(back, old, rest), "%s: the old bytes after", c->name);
	} else if (written) {
		off_t page_end = (end + PG - 1) / PG * PG;
		long rest = page_end - end;
		CHECK_MSG(!ftruncate(fd, page_end), "%s: extend", c->name);
		memset(want, 0, rest);
		CHECK_MSG(pread(fd, back, rest, end) == rest && !memcmp(back, want, rest), "%s: zeros after", c->name);
	}
	close(fd);
}

int main(void)
{
	src = mmap(NULL, 3 * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (src == MAP_FAILED || munmap(src + HOLE, PG)) {
		printf("l_write_faults: no source mapping\n");
		return 1;
	}
	for (unsigned i = 0; i < HOLE; i++)
		src[i] = (unsigned char)(i * 7 + i / 251);
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
		run(&cases[i]);
	unlink(FILE_NAME);
	printf("l_write_faults: %d failed\n", failures);
	return failures ? 1 : 0;
}
