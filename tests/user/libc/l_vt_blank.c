/* Screen blanking in guest time (under -icount shift=0 the guest's clock
 * runs on the instruction count): "CSI 9;1 ]" (what setterm -blank 1
 * writes) blanks the foreground console one minute after the last
 * activity and never sooner; the screen's cells stay readable through
 * /dev/vcs1 while blanked; the unblank request brings it back; "CSI 9;0 ]"
 * never blanks.  Blanking is read with the blanked-console subcode 15 of
 * TIOCLINUX, on the monotonic clock. */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#define TIOCLINUX 0x541C

static int failures;
#include "../check.h"

static double now(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

static int blanked(int fd)
{
	char sub = 15;
	return ioctl(fd, TIOCLINUX, &sub);
}

/* Seconds from now until the console blanks, polled every quarter second
 * up to limit seconds; -1 if it never did. */
static double time_to_blank(int fd, double limit)
{
	double start = now();
	while (now() - start < limit) {
		if (blanked(fd))
			return now() - start;
		usleep(250000);
	}
	return -1;
}

int main(void)
{
	mknod("/tmp/tty1", S_IFCHR | 0620, makedev(4, 1));
	mknod("/tmp/vcs1", S_IFCHR | 0644, makedev(7, 1));
	int fd = open("/tmp/tty1", O_RDWR | O_NOCTTY);
	CHECK(fd >= 0);
	if (fd < 0)
		return 1;
	const char text[] = "\033c\033[9;1]screen kept while blanked";
	CHECK(blanked(fd) == 0);
	double armed = now();
	CHECK(write(fd, text, sizeof(text) - 1) == (ssize_t)sizeof(text) - 1);
	double t = time_to_blank(fd, 120);
	CHECK(t >= 0);
	/* Blanking waits out the whole minute from the setting. */
	double after = t < 0 ? -1 : now() - armed;
	CHECK(t < 0 || after >= 60.0);
	CHECK(t < 0 || blanked(fd) == 1);
	printf("l_vt_blank: blanked %.1f s after CSI 9;1 ]\n", after);
	char row[80];
	int v = open("/tmp/vcs1", O_RDONLY);
	CHECK(v >= 0 && read(v, row, sizeof(row)) == sizeof(row));
	CHECK(!memcmp(row, "screen kept while blanked", 25));
	close(v);

	/* The unblank request (subcode 4) and, with blanking off, no blank
	 * past the minute. */
	char sub = 4;
	CHECK(ioctl(fd, TIOCLINUX, &sub) == 0);
	CHECK(blanked(fd) == 0);
	const char off[] = "\033[9;0]";
	CHECK(write(fd, off, sizeof(off) - 1) == (ssize_t)sizeof(off) - 1);
	t = time_to_blank(fd, 70);
	CHECK(t < 0);
	printf("l_vt_blank: %s 70 s after CSI 9;0 ]\n", t < 0 ? "not blanked" : "blanked");
	close(fd);
	printf("l_vt_blank: %d failed\n", failures);
	return failures != 0;
}
