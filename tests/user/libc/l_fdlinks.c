/* The links of /proc: "self", the descriptor entries and "cwd"/"exe",
 * followed and read by many threads and processes at once, and followed
 * onto open files that no name leads to (pipes, unlinked files).  /dev/fd
 * and /dev/stdin are links into /proc/self/fd, as on a usual system. */
#define _GNU_SOURCE
#define _FILE_OFFSET_BITS 64
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

static int failures;
#include "../check.h"

static const char FILE_NAME[] = "/tmp/fdlinks.data";
static const char DIR_NAME[] = "/tmp/fdlinks.dir";

static int slurp(const char* path, char* buf, int size)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	int n = 0, r;
	while (n < size - 1 && (r = read(fd, buf + n, size - 1 - n)) > 0)
		n += r;
	close(fd);
	buf[n] = 0;
	return n;
}

static int link_text(const char* path, char* buf, int size)
{
	int n = readlink(path, buf, size - 1);
	if (n < 0)
		return -errno;
	buf[n] = 0;
	return n;
}

/* ------------------------------------------------ concurrent followers */

enum { FOLLOWERS = 4, PROCESSES = 3, CHURN_FD = 300 };
static volatile int stop;
static int data_fd, pipe_fds[2];
static char self_text[16];
static struct stat data_st;

enum { FOLLOW_KINDS = 8 };
struct follower {
	long id;
	unsigned long calls, wrong;
	unsigned long wrong_kind[FOLLOW_KINDS];
	/* The first wrong answer of each kind: its errno, the link's own
	 * lstat (0 or errno: is the entry there, or only its target not?)
	 * and the call count it came at. */
	int first_errno[FOLLOW_KINDS], first_lstat[FOLLOW_KINDS];
	unsigned long first_call[FOLLOW_KINDS];
	/* And the same walk by number instead of through "self". */
	int first_by_pid[FOLLOW_KINDS];
};

static const char* const follow_links[FOLLOW_KINDS] = {
	"/proc/self", "/proc/self/fd", "/dev/fd", "/dev/stdin", "/proc/self/exe", "/proc/self/cwd", "", "/proc/self/fd",
};

/* One step of the follower mix; false when the answer was wrong. */
static int follow_once(long id, unsigned long n)
{
	char path[64], buf[256];
	struct stat st;
	switch ((id + n) % FOLLOW_KINDS) {
	case 0:
		return link_text("/proc/self", buf, sizeof(buf)) > 0 && !strcmp(buf, self_text);
	case 1:
		snprintf(path, sizeof(path), "/proc/self/fd/%d", data_fd);
		return link_text(path, buf, sizeof(buf)) > 0 && !strcmp(buf, FILE_NAME);
	case 2: {
		snprintf(path, sizeof(path), "/dev/fd/%d", data_fd);
		int fd = open(path, O_RDONLY);
		if (fd < 0)
			return 0;
		int ok = !fstat(fd, &st) && st.st_ino == data_st.st_ino && st.st_dev == data_st.st_dev;
		close(fd);
		return ok;
	}
	case 3:
		return !stat("/dev/stdin", &st);
	case 4:
		return !stat("/proc/self/exe", &st) && S_ISREG(st.st_mode);
	case 5:
		return !stat("/proc/self/cwd", &st) && S_ISDIR(st.st_mode);
	case 6:
		/* Bad and empty names next to the links, as fstat stressors do. */
		return fstatat(AT_FDCWD, "", &st, 0) < 0 && errno == ENOENT &&
		       fstatat(AT_FDCWD, (const char*)1, &st, 0) < 0 && errno == EFAULT;
	default:
		snprintf(path, sizeof(path), "/proc/self/fd/%d", pipe_fds[0]);
		return !stat(path, &st) && S_ISFIFO(st.st_mode);
	}
}

static void* follower_main(void* arg)
{
	struct follower* f = arg;
	while (!stop) {
		errno = 0;
		if (!follow_once(f->id, f->calls)) {
			int k = (f->id + f->calls) % FOLLOW_KINDS;
			if (!f->wrong_kind[k]) {
				struct stat st;
				f->first_errno[k] = errno;
				f->first_lstat[k] = *follow_links[k] && lstat(follow_links[k], &st) ? errno : 0;
				f->first_call[k] = f->calls;
				char by_pid[64];
				const char* l = follow_links[k];
				if (!strncmp(l, "/proc/self/", 11)) {
					snprintf(by_pid, sizeof(by_pid), "/proc/%d/%s", getpid(), l + 11);
					f->first_by_pid[k] = stat(by_pid, &st) ? errno : 0;
				}
			}
			f->wrong++;
			f->wrong_kind[k]++;
		}
		f->calls++;
	}
	return NULL;
}

/* Grows and shrinks the shared descriptor table under the followers. */
static void* churn_main(void* arg)
{
	unsigned long* rounds = arg;
	while (!stop) {
		if (dup2(data_fd, CHURN_FD) == CHURN_FD)
			close(CHURN_FD);
		int fd = open(FILE_NAME, O_RDONLY);
		if (fd >= 0)
			close(fd);
		++*rounds;
	}
	return NULL;
}

/* One process: followers and a churner for a second and a half. */
static int follow_in_threads(void)
{
	snprintf(self_text, sizeof(self_text), "%d", getpid());
	pthread_t t[FOLLOWERS], churn;
	struct follower f[FOLLOWERS];
	unsigned long rounds = 0;
	stop = 0;
	for (long i = 0; i < FOLLOWERS; i++) {
		f[i] = (struct follower){ .id = i };
		pthread_create(&t[i], NULL, follower_main, &f[i]);
	}
	pthread_create(&churn, NULL, churn_main, &rounds);
	usleep(1500 * 1000);
	stop = 1;
	unsigned long calls = 0, wrong = 0;
	for (int i = 0; i < FOLLOWERS; i++) {
		pthread_join(t[i], NULL);
		calls += f[i].calls;
		wrong += f[i].wrong;
	}
	pthread_join(churn, NULL);
	printf("pid %d: %lu follows (%lu wrong), %lu table changes\n", getpid(), calls, wrong, rounds);
	for (int k = 0; k < FOLLOW_KINDS; k++) {
		unsigned long w = 0;
		for (int i = 0; i < FOLLOWERS; i++)
			w += f[i].wrong_kind[k];
		if (w)
			printf("pid %d: kind %d wrong %lu times\n", getpid(), k, w);
		for (int i = 0; i < FOLLOWERS; i++)
			if (f[i].wrong_kind[k])
				printf("pid %d: kind %d in thread %d: %lu of %lu wrong, first at call %lu: errno %d, lstat %s: %d, by pid: %d\n",
					getpid(), k, i, f[i].wrong_kind[k], f[i].calls, f[i].first_call[k], f[i].first_errno[k],
					follow_links[k], f[i].first_lstat[k], f[i].first_by_pid[k]);
	}
	return calls > 0 && wrong == 0;
}

/* The text of a followed link lived in the link's inode, replaced (and
 * the old one freed) by every follow: a second walker of the same entry,
 * or any process following the one "self" entry, freed the text under
 * the first, and later readers of /proc files met the wreck. */
static void test_followers_of_one_proc_link_freed_its_text(void)
{
	pid_t kids[PROCESSES];
	for (int i = 0; i < PROCESSES; i++) {
		kids[i] = fork();
		if (!kids[i])
			_exit(follow_in_threads() ? 0 : 1);
	}
	for (int i = 0; i < PROCESSES; i++) {
		int status;
		CHECK(waitpid(kids[i], &status, 0) == kids[i]);
		CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	}
	/* Readers of /proc after the storm. */
	char buf[8192];
	for (int i = 0; i < 40; i++) {
		CHECK(slurp("/proc/self/status", buf, sizeof(buf)) > 0);
		CHECK(slurp("/proc/meminfo", buf, sizeof(buf)) > 0);
		CHECK(slurp("/proc/self/maps", buf, sizeof(buf)) > 0);
		CHECK(slurp("/proc/self/mounts", buf, sizeof(buf)) > 0);
	}
	snprintf(self_text, sizeof(self_text), "%d", getpid());
	CHECK(link_text("/proc/self", buf, sizeof(buf)) > 0 && !strcmp(buf, self_text));
}

/* ------------------------------------------------ targets without names */

/* Following /proc/self/fd/N walked the text "pipe:[ino]" from the root
 * and failed with ENOENT: `echo hi | cat /proc/self/fd/0`. */
static void test_proc_fd_link_of_a_pipe_gave_enoent(void)
{
	int p[2];
	CHECK(pipe(p) == 0);
	struct stat pst, st;
	CHECK(fstat(p[0], &pst) == 0 && S_ISFIFO(pst.st_mode));
	char path[64], buf[96], want[64];
	snprintf(want, sizeof(want), "pipe:[%lu]", (unsigned long)pst.st_ino);
	snprintf(path, sizeof(path), "/proc/self/fd/%d", p[0]);
	CHECK(link_text(path, buf, sizeof(buf)) > 0 && !strcmp(buf, want));
	CHECK(stat(path, &st) == 0 && st.st_ino == pst.st_ino && st.st_dev == pst.st_dev);
	/* Below a pipe there is nothing. */
	snprintf(buf, sizeof(buf), "%s/x", path);
	CHECK(stat(buf, &st) < 0 && errno == ENOTDIR);

	/* Both ends opened again through the links, as /dev/fd/N too. */
	snprintf(path, sizeof(path), "/dev/fd/%d", p[1]);
	int w = open(path, O_WRONLY);
	snprintf(path, sizeof(path), "/proc/self/fd/%d", p[0]);
	int r = open(path, O_RDONLY);
	CHECK(w >= 0 && r >= 0);
	CHECK(fstat(r, &st) == 0 && st.st_ino == pst.st_ino);
	CHECK(write(w, "hi\n", 3) == 3);
	CHECK(read(p[0], buf, sizeof(buf)) == 3 && !memcmp(buf, "hi\n", 3));
	CHECK(write(p[1], "yo", 2) == 2);
	CHECK(read(r, buf, sizeof(buf)) == 2 && !memcmp(buf, "yo", 2));
	/* The new write end counts as a writer: the reader sees the end only
	 * when both are closed. */
	close(p[1]);
	CHECK(write(w, "z", 1) == 1);
	CHECK(read(r, buf, sizeof(buf)) == 1);
	close(w);
	CHECK(read(r, buf, sizeof(buf)) == 0);
	CHECK(read(p[0], buf, sizeof(buf)) == 0);
	close(r);
	close(p[0]);

	/* The shell's forms: standard input and output through the links. */
	CHECK(pipe(p) == 0);
	pid_t kid = fork();
	if (!kid) {
		dup2(p[1], 1);
		close(p[0]);
		close(p[1]);
		int fd = open("/proc/self/fd/1", O_WRONLY);
		_exit(fd >= 0 && write(fd, "through\n", 8) == 8 ? 0 : 1);
	}
	close(p[1]);
	int status;
	CHECK(waitpid(kid, &status, 0) == kid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	int saved = dup(0);
	dup2(p[0], 0);
	close(p[0]);
	CHECK(slurp("/dev/stdin", buf, sizeof(buf)) == 8 && !strcmp(buf, "through\n"));
	dup2(saved, 0);
	close(saved);
}

/* An unlinked file and a directory fd: the link is the open object, not
 * a name to walk again. */
static void test_proc_fd_link_lands_on_the_open_object(void)
{
	int fd = open("/tmp/fdlinks.gone", O_RDWR | O_CREAT | O_TRUNC, 0600);
	CHECK(fd >= 0 && write(fd, "kept", 4) == 4);
	CHECK(unlink("/tmp/fdlinks.gone") == 0);
	char path[64], buf[64];
	snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
	CHECK(link_text(path, buf, sizeof(buf)) > 0 && !strcmp(buf, "/tmp/fdlinks.gone (deleted)"));
	CHECK(slurp(path, buf, sizeof(buf)) == 4 && !strcmp(buf, "kept"));
	close(fd);

	CHECK(mkdir(DIR_NAME, 0755) == 0);
	int dfd = open(DIR_NAME, O_RDONLY | O_DIRECTORY);
	CHECK(dfd >= 0);
	int f = open("/tmp/fdlinks.dir/inner", O_WRONLY | O_CREAT, 0644);
	CHECK(f >= 0 && write(f, "in", 2) == 2);
	close(f);
	/* The directory moves: the link still leads into it. */
	CHECK(rename(DIR_NAME, "/tmp/fdlinks.moved") == 0);
	snprintf(path, sizeof(path), "/proc/self/fd/%d/inner", dfd);
	CHECK(slurp(path, buf, sizeof(buf)) == 2 && !strcmp(buf, "in"));
	snprintf(path, sizeof(path), "/proc/self/fd/%d", dfd);
	CHECK(link_text(path, buf, sizeof(buf)) > 0 && !strcmp(buf, "/tmp/fdlinks.moved"));
	CHECK(fchdir(dfd) == 0);
	struct stat a, b;
	CHECK(stat("/proc/self/cwd", &a) == 0 && fstat(dfd, &b) == 0 && a.st_ino == b.st_ino);
	CHECK(slurp("/proc/self/cwd/inner", buf, sizeof(buf)) == 2);
	CHECK(chdir("/") == 0);
	close(dfd);
	CHECK(unlink("/tmp/fdlinks.moved/inner") == 0 && rmdir("/tmp/fdlinks.moved") == 0);
	/* A closed descriptor's entry is gone. */
	CHECK(stat(path, &a) < 0 && errno == ENOENT);
}

/* A registry file's dentry goes with its last user, and its inode with
 * it: a lookup between the inode's last put and its eviction took the
 * inode being freed (an open then met a null entry, or freed memory). */
static void test_proc_inode_taken_while_its_last_put_freed_it(void)
{
	enum { OPENERS = 4, ROUNDS = 3000 };
	static const char* const files[] = { "/proc/uptime", "/proc/loadavg", "/proc/version" };
	pid_t kids[OPENERS];
	for (int i = 0; i < OPENERS; i++) {
		kids[i] = fork();
		if (!kids[i]) {
			char buf[256];
			for (int r = 0; r < ROUNDS; r++)
				if (slurp(files[r % 3], buf, sizeof(buf)) <= 0)
					_exit(1);
			_exit(0);
		}
	}
	for (int i = 0; i < OPENERS; i++) {
		int status;
		CHECK(waitpid(kids[i], &status, 0) == kids[i] && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	}
}

int main(void)
{
	mkdir("/proc", 0555);
	if (mount("proc", "/proc", "proc", 0, NULL) && errno != EBUSY) {
		printf("mount proc: %d\n", errno);
		return 1;
	}
	mkdir("/dev", 0755);
	symlink("/proc/self/fd", "/dev/fd");
	symlink("/proc/self/fd/0", "/dev/stdin");
	data_fd = open(FILE_NAME, O_RDWR | O_CREAT | O_TRUNC, 0644);
	if (data_fd < 0 || fstat(data_fd, &data_st) || pipe(pipe_fds)) {
		printf("set-up: %d\n", errno);
		return 1;
	}
	test_followers_of_one_proc_link_freed_its_text();
	test_proc_inode_taken_while_its_last_put_freed_it();
	test_proc_fd_link_of_a_pipe_gave_enoent();
	test_proc_fd_link_lands_on_the_open_object();
	unlink(FILE_NAME);
	printf("l_fdlinks: %d failed\n", failures);
	return failures ? 1 : 0;
}
