/* setldisc N: opens a pseudo-terminal master, switches it to line
 * discipline N (TIOCSETD) and prints "setldisc N: 0" or the error; then
 * keeps the terminal open until its standard input ends, so the caller can
 * look at the discipline's module while it is in use. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

int main(int argc, char** argv)
{
	if (argc != 2)
		return 2;
	int n = atoi(argv[1]);
	int fd = open("/dev/ptmx", O_RDWR | O_NOCTTY);
	if (fd < 0) {
		printf("setldisc %d: open: %s\n", n, strerror(errno));
		return 1;
	}
	int r = ioctl(fd, TIOCSETD, &n);
	printf("setldisc %d: %s\n", n, r ? strerror(errno) : "0");
	fflush(stdout);
	char c;
	while (read(0, &c, 1) > 0)
		;
	close(fd);
	return r ? 1 : 0;
}
