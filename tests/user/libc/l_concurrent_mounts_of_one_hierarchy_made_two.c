/* Two processes mount the same control-group hierarchy (the same
 * controllers, the same options) at once, round after round.  A mount that
 * came while the other was still setting the hierarchy up used to pass over
 * it and make a second one, which then could not bind the controllers the
 * first held: one of the two mounts failed with EBUSY.  Both now succeed,
 * on one superblock (the same device number), and the hierarchy goes with
 * the second unmount.  A third process mounts and unmounts another
 * hierarchy meanwhile: binding its controller waits for a grace period
 * with the groups' tree lock held, so the set-up of the pair's hierarchy
 * sleeps on that lock and the other mount of the pair runs in the middle.  Prints "l_concurrent_mounts_of_one_hierarchy_made_two:
 * N failed". */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

enum { ROUNDS = 300 };
static const char* const dirs[] = { "/cg_first", "/cg_second" };

static void churn(void)
{
	mkdir("/cg_churn", 0755);
	for (;;) {
		if (mount("cgroup", "/cg_churn", "cgroup", 0, "cpu") == 0)
			umount("/cg_churn");
	}
}

int main(void)
{
	setvbuf(stdout, NULL, _IONBF, 0);
	int failures = 0, refused = 0;
	for (int i = 0; i < 2; i++)
		mkdir(dirs[i], 0755);
	pid_t churner = fork();
	if (churner == 0)
		churn();
	const char* opts = "cpuacct";
	for (int r = 0; r < ROUNDS && failures < 5; r++) {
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
	if (churner > 0) {
		kill(churner, SIGKILL);
		waitpid(churner, NULL, 0);
	}
	umount("/cg_churn");
	printf("l_concurrent_mounts_of_one_hierarchy_made_two: %d mounts refused as busy\n", refused);
	printf("l_concurrent_mounts_of_one_hierarchy_made_two: %d failed\n", failures);
	return failures ? 1 : 0;
}
