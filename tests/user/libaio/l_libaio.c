/* Asynchronous I/O through Debian's libaio (linked statically): a queue
 * of writes and vectored reads on a ramfs file, callbacks' data and the
 * control blocks coming back in the events, the library's own look at
 * the ring (an empty ring answers a zero timeout without a call), eventfd
 * completion, and the library's error returns. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <libaio.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include "../check.h"

static int failures;

enum { BLOCKS = 16, BLOCK = 4096 };
static char data[BLOCKS * BLOCK], back[BLOCKS * BLOCK];

int main(void)
{
	mkdir("/b", 0755);
	if (mount("ramfs", "/b", "ramfs", 0, NULL)) {
		printf("mount ramfs: %d\n", errno);
		return 1;
	}
	int fd = open("/b/f", O_CREAT | O_RDWR, 0644);
	CHECK(fd >= 0);
	for (unsigned i = 0; i < sizeof(data); i++)
		data[i] = (char)(i * 31 + i / 4096);

	io_context_t bad = 0;
	CHECK_EQ(io_queue_init(0, &bad), -EINVAL);
	io_context_t ctx = 0;
	CHECK_EQ(io_queue_init(BLOCKS, &ctx), 0);
	struct timespec zero = { 0, 0 };
	struct io_event ev[BLOCKS];
	/* The library reads the ring's header itself. */
	CHECK_EQ(io_getevents(ctx, 1, BLOCKS, ev, &zero), 0);

	struct iocb cbs[BLOCKS], *list[BLOCKS];
	for (int i = 0; i < BLOCKS; i++) {
		io_prep_pwrite(&cbs[i], fd, data + i * BLOCK, BLOCK, (long long)i * BLOCK);
		cbs[i].data = &cbs[i];
		list[i] = &cbs[i];
	}
	CHECK_EQ(io_submit(ctx, BLOCKS, list), BLOCKS);
	CHECK_EQ(io_getevents(ctx, BLOCKS, BLOCKS, ev, NULL), BLOCKS);
	for (int i = 0; i < BLOCKS; i++) {
		CHECK_EQ(ev[i].res, BLOCK);
		CHECK(ev[i].obj == &cbs[i] && ev[i].data == &cbs[i]);
	}
	/* Read back in two-part vectors, counted on an eventfd. */
	int efd = eventfd(0, 0);
	struct iovec v[BLOCKS][2];
	for (int i = 0; i < BLOCKS; i++) {
		v[i][0] = (struct iovec){ back + i * BLOCK, 1000 };
		v[i][1] = (struct iovec){ back + i * BLOCK + 1000, BLOCK - 1000 };
		io_prep_preadv(&cbs[i], fd, v[i], 2, (long long)i * BLOCK);
		io_set_eventfd(&cbs[i], efd);
	}
	CHECK_EQ(io_submit(ctx, BLOCKS, list), BLOCKS);
	uint64_t n = 0;
	CHECK(read(efd, &n, sizeof(n)) == sizeof(n));
	CHECK_EQ(n, BLOCKS);
	CHECK_EQ(io_getevents(ctx, 1, BLOCKS, ev, NULL), BLOCKS);
	CHECK(memcmp(data, back, sizeof(data)) == 0);
	close(efd);
	/* A completed request cannot be cancelled; a read-only descriptor
	 * takes no write. */
	CHECK_EQ(io_cancel(ctx, &cbs[0], ev), -EINVAL);
	int ro = open("/b/f", O_RDONLY);
	io_prep_pwrite(&cbs[0], ro, data, 1, 0);
	CHECK_EQ(io_submit(ctx, 1, list), -EBADF);
	close(ro);
	CHECK_EQ(io_queue_release(ctx), 0);
	CHECK_EQ(io_destroy(ctx), -EINVAL);
	close(fd);
	umount("/b");
	printf("l_libaio: %d failed\n", failures);
	return failures ? 1 : 0;
}
