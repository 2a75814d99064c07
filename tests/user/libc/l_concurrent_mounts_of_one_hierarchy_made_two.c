/* Two processes mount the same control-group hierarchy (the same
 * controllers, the same options) at once, round after round.  A mount that
 * came while the other was still setting the hierarchy up used to pass over
 * it and make a second one, which then could not bind the controllers the
 * first held: one of the two mounts failed with EBUSY.  Both now succeed,
 * on one superblock (the same device number), and the hierarchy goes with
 * the second unmount.  Prints "l_concurrent_mounts_of_one_hierarchy_made_two:
 * N failed". */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

enum { ROUNDS = 150 };
static const char* const dirs[] = { "/cg_first", "/cg_second" };
/* The controllers, and the option that also takes part in the identity. */
static const char* const option_sets[] = { "cpuacct", "cpu,noprefix" };

int main(void)
{
	setvbuf(stdout, NULL, _IONBF, 0);
	int failures = 0, refused = 0;
	for (int i = 0; i < 2; i++)
		mkdir(dirs[i], 0755);
	for (int r = 0; r < ROUNDS && failures < 5; r++) {
		const char* opts = option_sets[r % 2];
		pid_t kids[2];
		for (int i = 0; i < 2; i++) {
			kids[i] = fork();
			if (kids[i] == 0)
				_exit(mount("cgroup", dirs[i], "cgroup", 0, opts) ? errno : 0);
		}
		int ok = 1;
		for (int i = 0; i < 2; i++) {
			int status = -1;
			if (kids[i] < 0 || waitpid(kids[i], &status, 0) != kids[i] || !WIFEXITED(status) ||
			    WEXITSTATUS(status)) {
				printf("FAIL round %d (%s): mount on %s: status %#x\n", r, opts, dirs[i], status);
				refused += WIFEXITED(status) && WEXITSTATUS(status) == EBUSY;
				ok = 0;
			}
		}
		struct stat a, b;
		if (ok && (stat(dirs[0], &a) || stat(dirs[1], &b) || a.st_dev != b.st_dev)) {
			printf("FAIL round %d (%s): two hierarchies (devices %#llx and %#llx)\n", r, opts,
				(unsigned long long)a.st_dev, (unsigned long long)b.st_dev);
			ok = 0;
		}
		for (int i = 0; i < 2; i++)
			umount(dirs[i]);
		failures += !ok;
	}
	printf("l_concurrent_mounts_of_one_hierarchy_made_two: %d mounts refused as busy\n", refused);
	printf("l_concurrent_mounts_of_one_hierarchy_made_two: %d failed\n", failures);
	return failures ? 1 : 0;
}
