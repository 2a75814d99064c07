/* A child's setsid freed its parent's controlling terminal: fork copied
 * the terminal into the child's signal record without a reference, and the
 * child's setsid (or the hang-up that clears a session) dropped one it never
 * held.  A session leader whose children each start a session of their own
 * (Python's pty.fork, every daemon) lost its terminal after two or three
 * of them: the terminal was freed while still open, its writes went to
 * freed memory, and the next open of the console hit a null pointer.
 *
 * A session leader takes a pseudo-terminal's slave as its controlling
 * terminal, starts five children that call setsid and exit, and three that
 * just exit; the terminal must still be its own (TIOCGSID), carry data to
 * the master, and open again by name. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include "pty_master.h"

static void reap(pid_t pid)
{
	int st;
	while (waitpid(pid, &st, 0) < 0 && errno == EINTR)
		;
}

/* The session leader: each failed check sets a bit of the exit status. */
static int leader(const char* name)
{
	int bad = 0;
	if (setsid() != getpid())
		return 1 << 0;
	int slave = open(name, O_RDWR);   /* becomes the controlling terminal */
	if (slave < 0)
		return 1 << 1;
	pid_t sid = -1;
	if (ioctl(slave, TIOCGSID, &sid) != 0 || sid != getpid())
		bad |= 1 << 2;
	for (int i = 0; i < 8; i++) {
		pid_t pid = fork();
		if (pid == 0) {
			if (i < 5)
				setsid();
			_exit(0);
		}
		if (pid < 0)
			return bad | 1 << 3;
		reap(pid);
	}
	sid = -1;
	if (ioctl(slave, TIOCGSID, &sid) != 0 || sid != getpid())
		bad |= 1 << 4;
	if (write(slave, "ok\n", 3) != 3)
		bad |= 1 << 5;
	int again = open(name, O_RDWR | O_NOCTTY);
	if (again < 0 || write(again, "on\n", 3) != 3)
		bad |= 1 << 6;
	if (again >= 0)
		close(again);
	int tty = open("/dev/tty", O_RDWR);
	if (tty < 0)
		bad |= 1 << 7;
	else
		close(tty);
	close(slave);
	return bad;
}

int main(void)
{
	int master = pty_master_open();
	if (master < 0)
		return 1;
	char name[64];
	if (ptsname_r(master, name, sizeof(name)) != 0) {
		perror("ptsname_r");
		return 1;
	}
	pid_t pid = fork();
	if (pid == 0)
		_exit(leader(name));
	int st = 0;
	while (waitpid(pid, &st, 0) < 0 && errno == EINTR)
		;
	int failures = 0;
	if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
		printf("FAIL: the session leader's checks: status %#x\n", st);
		failures++;
	}
	char buf[16] = {0};
	ssize_t n = read(master, buf, sizeof(buf) - 1);
	/* The slave's output mode turns "\n" into "\r\n". */
	if (n < 3 || strncmp(buf, "ok\r\n", 4) != 0) {
		printf("FAIL: the master read %zd bytes \"%s\", expected \"ok\\r\\n\"\n", n, buf);
		failures++;
	}
	printf("%s\n", failures ? "FAILED" : "passed");
	return failures != 0;
}
