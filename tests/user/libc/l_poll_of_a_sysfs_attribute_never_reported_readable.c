/* An attribute file of sysfs is a regular file whose contents are always
 * there to read, but its poll answered nothing until the attribute was
 * notified: a reader that waits for input before reading (busybox's read
 * builtin, any select loop) waited for ever on `read x < /sys/...`.  Poll
 * and select must report it readable at once; the notification's error
 * and priority bits stay what change watchers wait for. */
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/select.h>
#include <unistd.h>

static int failures;
#include "../check.h"

int main(void)
{
	static const char* const files[] = {
		"/sys/devices/system/clocksource/clocksource0/current_clocksource",
		"/sys/module/printk/parameters/time",
	};
	for (unsigned i = 0; i < sizeof(files) / sizeof(files[0]); i++) {
		int fd = open(files[i], O_RDONLY);
		CHECK(fd >= 0);
		if (fd < 0)
			continue;
		struct pollfd p = { .fd = fd, .events = POLLIN };
		CHECK(poll(&p, 1, 5000) == 1);
		CHECK(p.revents & POLLIN);

		char buf[64];
		CHECK(read(fd, buf, sizeof(buf)) > 0);
		/* Read to its end, it still polls readable (the next read gives 0),
		 * and with nothing notified since the read, only readable. */
		p.revents = 0;
		CHECK(poll(&p, 1, 5000) == 1 && (p.revents & POLLIN));
		CHECK(!(p.revents & (POLLERR | POLLPRI)));

		fd_set r, x;
		FD_ZERO(&r);
		FD_ZERO(&x);
		FD_SET(fd, &r);
		FD_SET(fd, &x);
		struct timeval tv = { 5, 0 };
		CHECK(select(fd + 1, &r, NULL, &x, &tv) == 1);
		CHECK(FD_ISSET(fd, &r));
		CHECK(!FD_ISSET(fd, &x));
		close(fd);
	}
	printf("%s\n", failures ? "FAIL" : "PASS");
	return failures != 0;
}
