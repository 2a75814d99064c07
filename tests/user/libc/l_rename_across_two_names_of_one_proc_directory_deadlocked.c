/* Every process's /proc/PID/net shows the same entries of its network
 * namespace: /proc/1/net/stat and /proc/self/net/stat are two names (two
 * dentries) of one directory inode.  A rename from one into the other took
 * the rename lock and then that inode's mutex twice, as for two different
 * directories: the caller slept for ever in the rename, unkillable, and so
 * did every later lookup in that directory.  Trinity's children, renaming
 * between /proc files as uid 1000, hung there.
 *
 * Each case renames in a child (as root or as uid 1000) and must get its
 * error back in time; then the directory still answers a listing. */
#include <errno.h>
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

static int failures;

struct rename_case {
	const char* what;
	const char* from;
	const char* to;
	int uid;
	int want; /* errno, 0 for success */
};

static const struct rename_case cases[] = {
	/* The directory has no rename of its own. */
	{ "root, one file over another", "/proc/1/net/stat/rt_cache", "/proc/self/net/stat/arp_cache", 0, EPERM },
	{ "root, the other way", "/proc/self/net/stat/arp_cache", "/proc/1/net/stat/rt_cache", 0, EPERM },
	/* A proc lookup of a missing name fails: no negative dentry. */
	{ "root, to a new name", "/proc/1/net/stat/rt_cache", "/proc/self/net/stat/rt_moved", 0, ENOENT },
	{ "root, missing file", "/proc/1/net/stat/none", "/proc/self/net/stat/none2", 0, ENOENT },
	/* One file under both names: nothing to do. */
	{ "root, the same file", "/proc/1/net/stat/rt_cache", "/proc/self/net/stat/rt_cache", 0, 0 },
	/* The directory is not writable by others. */
	{ "uid 1000, one file over another", "/proc/1/net/stat/rt_cache", "/proc/self/net/stat/arp_cache", 1000, EACCES },
	{ "uid 1000, missing file", "/proc/self/net/stat/none", "/proc/1/net/stat/none2", 1000, ENOENT },
};

/* The rename of a case in a child: its errno (0 when it succeeded), -1 when
 * it died, -2 when it had not finished within 10 s (left behind). */
static int in_child(const struct rename_case* c)
{
	pid_t pid = fork();
	if (pid == 0) {
		if (c->uid && (setgid(c->uid) || setuid(c->uid)))
			_exit(200);
		_exit(rename(c->from, c->to) ? errno : 0);
	}
	for (int tick = 0; tick < 100; tick++) {
		int st;
		if (waitpid(pid, &st, WNOHANG) == pid)
			return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
		usleep(100000);
	}
	kill(pid, SIGKILL);
	return -2;
}

/* A listing of the directory from a child: a mutex left taken blocks it. */
static int listing(const char* dir)
{
	pid_t pid = fork();
	if (pid == 0) {
		DIR* d = opendir(dir);
		int n = 0;
		if (!d)
			_exit(1);
		while (readdir(d))
			n++;
		closedir(d);
		_exit(n >= 4 ? 0 : 2); /* ".", "..", rt_cache, arp_cache */
	}
	for (int tick = 0; tick < 50; tick++) {
		int st;
		if (waitpid(pid, &st, WNOHANG) == pid)
			return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
		usleep(100000);
	}
	return -2;
}

int main(void)
{
	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, NULL);
	struct stat a, b;
	if (stat("/proc/1/net/stat", &a) || stat("/proc/self/net/stat", &b)) {
		printf("l_rename_across_two_names_of_one_proc_directory_deadlocked: no /proc/PID/net/stat (%s)\n", strerror(errno));
		return 1;
	}
	/* The premise: one inode under both names. */
	if (a.st_ino != b.st_ino)
		printf("note: /proc/1/net/stat and /proc/self/net/stat are different inodes\n");
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		const struct rename_case* c = &cases[i];
		int got = in_child(c);
		if (got != c->want) {
			printf("FAIL %s: rename(%s, %s) gave %d (%s), want %d\n", c->what, c->from, c->to, got,
				got == -2 ? "still sleeping after 10 s" : got > 0 ? strerror(got) : "", c->want);
			failures++;
			/* The directory's mutex is gone for good: any lookup
			 * in it from here would sleep too. */
			if (got == -2) {
				printf("l_rename_across_two_names_of_one_proc_directory_deadlocked: failed\n");
				return 1;
			}
		}
		if (listing("/proc/self/net/stat") || listing("/proc/1/net/stat")) {
			printf("FAIL %s: the directory no longer lists\n", c->what);
			failures++;
			break;
		}
	}
	if (access("/proc/self/net/stat/rt_cache", R_OK) || access("/proc/1/net/stat/arp_cache", R_OK)) {
		printf("FAIL the entries changed names\n");
		failures++;
	}
	printf("l_rename_across_two_names_of_one_proc_directory_deadlocked: %s\n", failures ? "failed" : "ok");
	return failures != 0;
}
