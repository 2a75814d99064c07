/* The terminal ioctls' answers on both ends of a pseudo-terminal: every
 * command that reads or writes a record answers EFAULT for an unmapped
 * one, a command neither the terminal, its driver nor its line discipline
 * knows is EINVAL, and the session commands on a terminal that is not the
 * caller's own are ENOTTY before any record is looked at. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include "probe_check.h"
#include "pty_master.h"

static int answer(int fd, unsigned long cmd, void* arg) { return ioctl(fd, cmd, arg) < 0 ? errno : 0; }

int main(void)
{
	int master = pty_master_open();
	if (master < 0)
		return 1;
	int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
	void* hole = mmap(NULL, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (slave < 0 || hole == MAP_FAILED) {
		perror("setup");
		return 1;
	}
	enum { M = 1, S = 2 };
	static const struct {
		unsigned long cmd;
		int ends, expect;
		const char* name;
	} cases[] = {
		{ TIOCGWINSZ, M | S, EFAULT, "TIOCGWINSZ" },
		{ TIOCSWINSZ, M | S, EFAULT, "TIOCSWINSZ" },
		{ TIOCGETD, M | S, EFAULT, "TIOCGETD" },
		{ TIOCSETD, M | S, EFAULT, "TIOCSETD" },
		{ FIONBIO, M | S, EFAULT, "FIONBIO" },
		{ TIOCSTI, M | S, EFAULT, "TIOCSTI" },
		{ TIOCGPGRP, M, EFAULT, "TIOCGPGRP" },
		{ TIOCGPGRP, S, ENOTTY, "TIOCGPGRP" },
		{ TIOCSPGRP, S, ENOTTY, "TIOCSPGRP" },
		{ TIOCGSID, S, ENOTTY, "TIOCGSID" },
		{ TIOCNOTTY, S, ENOTTY, "TIOCNOTTY" },
		{ TCGETS, M | S, EFAULT, "TCGETS" },
		{ TCSETS, M | S, EFAULT, "TCSETS" },
		{ FIONREAD, M | S, EFAULT, "FIONREAD" },
		{ 0x54ff, M | S, EINVAL, "unknown 0x54ff" },
		{ 0x5499, M | S, EINVAL, "unknown 0x5499" },
	};
	for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
		for (int end = M; end <= S; end <<= 1) {
			if (!(cases[i].ends & end))
				continue;
			int e = answer(end == M ? master : slave, cases[i].cmd, hole);
			CHECK_MSG(e == cases[i].expect, "%s on the %s with an unmapped record: %d, expected %d", cases[i].name,
				end == M ? "master" : "slave", e, cases[i].expect);
		}
	}
	/* The commands still work with a good record: nothing above changed the line. */
	struct winsize ws = { 24, 80, 0, 0 }, got = { 0 };
	CHECK_MSG(ioctl(master, TIOCSWINSZ, &ws) == 0 && ioctl(slave, TIOCGWINSZ, &got) == 0 && got.ws_col == 80,
		"window size through the pair: %u columns", got.ws_col);
	int ld = -1;
	CHECK_MSG(ioctl(slave, TIOCGETD, &ld) == 0 && ld == 0, "line discipline %d", ld);
	printf("%s\n", failures ? "FAILED" : "passed");
	return failures != 0;
}
