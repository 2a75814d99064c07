/* runas UID PROG ARGS...: runs PROG with real, effective and saved ids UID
 * and no supplementary groups (the unprivileged reader of the PCI views). */
#define _GNU_SOURCE
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char** argv)
{
	if (argc < 3) {
		fprintf(stderr, "usage: runas UID PROG ARGS...\n");
		return 2;
	}
	int uid = atoi(argv[1]);
	if (setgroups(0, NULL) || setresgid(uid, uid, uid) || setresuid(uid, uid, uid)) {
		perror("runas");
		return 1;
	}
	execv(argv[2], argv + 2);
	perror("runas: exec");
	return 1;
}
