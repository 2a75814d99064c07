/* A pseudo-terminal master for the terminal test programs: devpts
 * mounted on /dev/pts (once; a second mount is taken as done), then a
 * master opened, granted and unlocked without becoming the caller's
 * terminal.  The master's descriptor, or -1 after saying what failed. */
#pragma once
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

static inline int pty_master_open(void)
{
	mkdir("/dev/pts", 0755);
	if (mount("devpts", "/dev/pts", "devpts", 0, "") != 0 && errno != EBUSY) {
		perror("mount devpts");
		return -1;
	}
	int master = posix_openpt(O_RDWR | O_NOCTTY);
	if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
		perror("posix_openpt");
		return -1;
	}
	return master;
}
