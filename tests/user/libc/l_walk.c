/* The path walk's answers for names whose entries are all cached, the
 * case a walk takes without asking the filesystem: each name of the table
 * is looked up twice (the second walk finds every entry cached) by root
 * and by unprivileged users, and must give the same status and the same
 * file both times, and the one the table expects.  Search permission is
 * checked on every directory (owner, group and other bits, the override
 * capability for root), and links, mount points, ".", "..", trailing
 * slashes and names through a regular file keep their meaning. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

static int failures;
#include "../check.h"

#define ROOT "/tmp/walk"

/* Who looks the names up. */
enum who { AS_ROOT, AS_OWNER_GROUP, AS_STRANGER };
static const char* const who_name[] = { "root", "uid 1000 gid 1000", "uid 1001 gid 1001" };

/* What a name must give: 0 and the file named by same_as (itself when
 * null), or an error; mode is the file type expected on success. */
struct walk_case {
	const char* name;
	int lstat;                  /* do not follow a final link */
	int expect[3];              /* status per enum who: 0 or an errno */
	const char* same_as;
	unsigned type;
};

static char long_name[300];

static const struct walk_case cases[] = {
	{ ROOT "/open/sub/f", 0, { 0, 0, 0 }, 0, S_IFREG },
	{ ROOT "/open//sub///f", 0, { 0, 0, 0 }, ROOT "/open/sub/f", S_IFREG },
	{ ROOT "/open/./sub/../sub/f", 0, { 0, 0, 0 }, ROOT "/open/sub/f", S_IFREG },
	{ ROOT "/open/sub/", 0, { 0, 0, 0 }, ROOT "/open/sub", S_IFDIR },
	{ ROOT "/open/sub/.", 0, { 0, 0, 0 }, ROOT "/open/sub", S_IFDIR },
	{ ROOT "/open/sub/..", 0, { 0, 0, 0 }, ROOT "/open", S_IFDIR },
	{ ROOT "/owner_only/f", 0, { 0, EACCES, EACCES }, 0, S_IFREG },
	{ ROOT "/owner_only", 0, { 0, 0, 0 }, 0, S_IFDIR },      /* the last component needs no search */
	{ ROOT "/group_x/f", 0, { 0, 0, EACCES }, 0, S_IFREG },
	{ ROOT "/other_x/f", 0, { 0, 0, 0 }, 0, S_IFREG },
	{ ROOT "/group_not_other/f", 0, { 0, EACCES, 0 }, 0, S_IFREG }, /* the group bits decide for the group */
	{ ROOT "/no_x_at_all/f", 0, { 0, EACCES, EACCES }, 0, S_IFREG },
	{ ROOT "/open/sub/f/x", 0, { ENOTDIR, ENOTDIR, ENOTDIR }, 0, 0 },
	{ ROOT "/open/sub/f/", 0, { ENOTDIR, ENOTDIR, ENOTDIR }, 0, 0 },
	{ ROOT "/open/missing/f", 0, { ENOENT, ENOENT, ENOENT }, 0, 0 },
	{ ROOT "/open/missing", 0, { ENOENT, ENOENT, ENOENT }, 0, 0 },
	{ ROOT "/link_to_sub/f", 0, { 0, 0, 0 }, ROOT "/open/sub/f", S_IFREG },
	{ ROOT "/link_to_sub", 0, { 0, 0, 0 }, ROOT "/open/sub", S_IFDIR },
	{ ROOT "/link_to_sub", 1, { 0, 0, 0 }, 0, S_IFLNK },
	{ ROOT "/link_to_sub/", 1, { 0, 0, 0 }, ROOT "/open/sub", S_IFDIR },
	{ ROOT "/link_to_f/", 0, { ENOTDIR, ENOTDIR, ENOTDIR }, 0, 0 },
	{ ROOT "/link_through_closed", 0, { 0, EACCES, EACCES }, ROOT "/owner_only/f", S_IFREG },
	{ ROOT "/mnt/g", 0, { 0, 0, 0 }, 0, S_IFREG },
	{ ROOT "/mnt/..", 0, { 0, 0, 0 }, ROOT, S_IFDIR },
	{ long_name, 0, { ENAMETOOLONG, ENAMETOOLONG, ENAMETOOLONG }, 0, 0 },
};

static int look(const struct walk_case* c, struct stat* st)
{
	int r = c->lstat ? lstat(c->name, st) : stat(c->name, st);
	return r ? errno : 0;
}

/* Runs the table as one user in a child; the child's failures are its status. */
static void run_as(enum who w)
{
	pid_t pid = fork();
	if (pid == 0) {
		if (w != AS_ROOT) {
			unsigned id = w == AS_OWNER_GROUP ? 1000 : 1001;
			if (setgroups(0, 0) || setresgid(id, id, id) || setresuid(id, id, id))
				_exit(100);
		}
		for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
			const struct walk_case* c = &cases[i];
			struct stat first, second, want;
			int r1 = look(c, &first), r2 = look(c, &second);
			int ok = r1 == c->expect[w] && r2 == r1;
			if (ok && !r1) {
				ok = first.st_ino == second.st_ino && first.st_dev == second.st_dev &&
				     (first.st_mode & S_IFMT) == c->type;
				if (c->same_as)
					ok = ok && !stat(c->same_as, &want) && first.st_ino == want.st_ino &&
					     first.st_dev == want.st_dev;
			}
			if (!ok) {
				printf("FAIL %s as %s: %d then %d, expected %d\n", c->name == long_name ? "(long name)" : c->name,
				       who_name[w], r1, r2, c->expect[w]);
				failures++;
			}
		}
		_exit(failures > 99 ? 99 : failures);
	}
	int status = 0;
	CHECK(pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status));
	if (WEXITSTATUS(status)) {
		printf("FAIL %d case(s) as %s\n", WEXITSTATUS(status), who_name[w]);
		failures++;
	}
}

static void make_dir(const char* name, mode_t mode, gid_t gid)
{
	CHECK(!mkdir(name, mode) || errno == EEXIST);
	CHECK(!chmod(name, mode));
	CHECK(!chown(name, 0, gid));
}

static void make_file(const char* name)
{
	int fd = open(name, O_CREAT | O_WRONLY, 0644);
	CHECK(fd >= 0);
	close(fd);
}

int main(void)
{
	umask(0);
	make_dir(ROOT, 0755, 0);
	make_dir(ROOT "/open", 0755, 0);
	make_dir(ROOT "/open/sub", 0755, 0);
	make_file(ROOT "/open/sub/f");
	make_dir(ROOT "/owner_only", 0700, 0);
	make_file(ROOT "/owner_only/f");
	make_dir(ROOT "/group_x", 0710, 1000);
	make_file(ROOT "/group_x/f");
	make_dir(ROOT "/other_x", 0701, 0);
	make_file(ROOT "/other_x/f");
	make_dir(ROOT "/group_not_other", 0701, 1000);
	make_file(ROOT "/group_not_other/f");
	make_dir(ROOT "/no_x_at_all", 0666, 0);
	make_file(ROOT "/no_x_at_all/f");
	CHECK(!symlink("open/sub", ROOT "/link_to_sub"));
	CHECK(!symlink("open/sub/f", ROOT "/link_to_f"));
	CHECK(!symlink("owner_only/f", ROOT "/link_through_closed"));
	make_dir(ROOT "/mnt", 0755, 0);
	CHECK(!mount("none", ROOT "/mnt", "tmpfs", 0, "mode=0755"));
	make_file(ROOT "/mnt/g");
	memcpy(long_name, ROOT "/open/", strlen(ROOT "/open/"));
	memset(long_name + strlen(ROOT "/open/"), 'n', 256);

	/* Every name once by root first, so that the first walk of each user
	 * finds the entries cached too. */
	run_as(AS_ROOT);
	run_as(AS_OWNER_GROUP);
	run_as(AS_STRANGER);
	/* A directory's mode changed while its entry is cached: the next walk sees it. */
	CHECK(!chmod(ROOT "/open/sub", 0700));
	pid_t pid = fork();
	if (pid == 0) {
		if (setresgid(1000, 1000, 1000) || setresuid(1000, 1000, 1000))
			_exit(100);
		struct stat st;
		_exit(stat(ROOT "/open/sub/f", &st) == -1 && errno == EACCES ? 0 : 1);
	}
	int status = 0;
	CHECK(pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(!chmod(ROOT "/open/sub", 0755));
	CHECK(!umount(ROOT "/mnt"));
	printf("l_walk: %d failed\n", failures);
	return failures ? 1 : 0;
}
