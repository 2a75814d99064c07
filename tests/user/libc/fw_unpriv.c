/* fw_unpriv DATA: writes to a firmware request's "data" file without
 * CAP_SYS_RAWIO must be refused with EPERM: by a user given a descriptor
 * root opened, and by root with the capability dropped.  A user cannot
 * open the file at all (0644, root's).  Exits 0 when every write was
 * refused. */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#define CAP_SYS_RAWIO 17

struct cap_header { uint32_t version; int pid; };
struct cap_data { uint32_t effective, permitted, inheritable; };

static int refused(int fd, const char* who)
{
	errno = 0;
	ssize_t w = write(fd, "0123456789abcdef", 16);
	if (w < 0 && errno == EPERM)
		return 1;
	printf("fw_unpriv: %s: write gave %zd (%s)\n", who, w, strerror(errno));
	return 0;
}

static int as_user(const char* path, int fd)
{
	if (setgid(1000) || setuid(1000))
		return 0;
	int ok = refused(fd, "uid 1000, root's descriptor");
	errno = 0;
	int own = open(path, O_WRONLY);
	if (own >= 0 || errno != EACCES) {
		printf("fw_unpriv: uid 1000 opened the file (%d, %s)\n", own, strerror(errno));
		ok = 0;
	}
	return ok;
}

static int without_rawio(int fd)
{
	struct cap_header h = { 0x20080522, 0 };
	struct cap_data d[2];
	if (syscall(SYS_capget, &h, d))
		return 0;
	d[0].effective &= ~(1u << CAP_SYS_RAWIO);
	if (syscall(SYS_capset, &h, d))
		return 0;
	return refused(fd, "root without CAP_SYS_RAWIO");
}

int main(int argc, char** argv)
{
	if (argc != 2)
		return 2;
	int fd = open(argv[1], O_WRONLY);
	if (fd < 0) {
		printf("fw_unpriv: open %s: %s\n", argv[1], strerror(errno));
		return 3;
	}
	int fails = 0;
	for (int mode = 0; mode < 2; mode++) {
		pid_t c = fork();
		if (c == 0)
			_exit(mode == 0 ? !as_user(argv[1], fd) : !without_rawio(fd));
		int st;
		if (waitpid(c, &st, 0) != c || !WIFEXITED(st) || WEXITSTATUS(st))
			fails++;
	}
	return fails;
}
