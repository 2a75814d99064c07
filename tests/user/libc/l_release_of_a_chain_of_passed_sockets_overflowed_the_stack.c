/* A chain of passed sockets: each socket's queue holds the descriptor of
 * the one before it, and only the last is open.  Closing it releases the
 * whole chain; the release of each passed file used to release the next
 * from inside its own, one kernel stack frame set per link, until the
 * stack overflowed.  The chain must go in turn, and every sock with it. */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include "unix_abi.h"

int mount(const char*, const char*, const char*, unsigned long, const void*);

static int proc_unix_lines(void)
{
	FILE* f = fopen("/proc/net/unix", "r");
	if (!f)
		return -1;
	char line[512];
	int n = -1;
	while (fgets(line, sizeof(line), f))
		n++;
	fclose(f);
	return n;
}

static int send_fd(int s, int fd)
{
	char ctl[CMSG_SPACE_U(sizeof(int))];
	struct iovec iov = { "f", 1 };
	struct msghdr m = { 0, 0, &iov, 1, ctl, sizeof(ctl), 0 };
	struct cmsghdr* c = (struct cmsghdr*)ctl;
	c->cmsg_len = CMSG_LEN_U(sizeof(int));
	c->cmsg_level = SOL_SOCKET;
	c->cmsg_type = SCM_RIGHTS;
	memcpy(CMSG_DATA_U(c), &fd, sizeof(int));
	return sendmsg(s, &m, 0) == 1 ? 0 : -errno;
}

int main(void)
{
	mkdir("/proc", 0555);
	if (mount("proc", "/proc", "proc", 0, NULL) && errno != EBUSY)
		printf("mount /proc: %d\n", errno);
	enum { LINKS = 1500 };
	int base = proc_unix_lines();
	int prev = -1;
	for (int i = 0; i < LINKS; i++) {
		int sv[2];
		if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv)) {
			printf("FAIL socketpair %d: %d\n", i, errno);
			return 1;
		}
		if (prev >= 0) {
			int err = send_fd(sv[1], prev);
			if (err) {
				printf("FAIL send %d: %d\n", i, err);
				return 1;
			}
			close(prev);
		}
		close(sv[1]);
		prev = sv[0];
	}
	int during = proc_unix_lines();
	close(prev);
	int after = proc_unix_lines();
	printf("chain of %d: %d socks before, %d with the chain, %d after\n", LINKS, base, during, after);
	if (during < base + LINKS || after != base) {
		printf("FAIL the chain was not freed\n");
		return 1;
	}
	return 0;
}
