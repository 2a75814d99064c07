/* Inotify descriptors: record sizes and padding, coalescing, the overflow
 * record, reads too short for the next record, FIONREAD, the watch mask
 * rules (empty masks, IN_MASK_ADD, IN_ONESHOT, IN_ONLYDIR), descriptor
 * numbering, rename cookies, the IN_IGNORED of a removal and the per-user
 * limits; then directory notification through fcntl F_NOTIFY. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

/* Provokes filesystem events in a scratch directory and checks the exact records or signals that
   come back, byte counts and order included. Most tests open their own inotify instance, make
   changes, read the queue into one buffer and walk it record by record. Tests share the directory
   and run in sequence, so each removes the files it made; a leftover name would yield no creation
   event later and would keep the final rmdir from working. Cases that depend on the user run in
   forked children, which report through their exit codes while the parent stays root. */
static int failures;
#include "../check.h"

/* Several tests spell out /tmp/in in literal paths, so a change here has to be made there too. */
static const char DIR_[] = "/tmp/in";

/* Creates the file if it is missing. Touching an existing name opens it without creating it, so no
   IN_CREATE follows. */
static void touch(const char* name)
{
	char path[128];
	snprintf(path, sizeof(path), "%s/%s", DIR_, name);
	int fd = open(path, O_WRONLY | O_CREAT, 0644);
	CHECK(fd >= 0);
	close(fd);
}

static void drop(const char* name)
{
	char path[128];
	snprintf(path, sizeof(path), "%s/%s", DIR_, name);
	unlink(path);
}

/* Writes a new limit and returns the previous one so that the caller can restore it; -1 means that
   the open, the read or the write failed. */
static int set_sysctl(const char* name, int v)
{
	char path[128], buf[32];
	snprintf(path, sizeof(path), "/proc/sys/fs/inotify/%s", name);
	int fd = open(path, O_RDWR);
	if (fd < 0)
		return -1;
	int old = -1, n = read(fd, buf, sizeof(buf) - 1);
	if (n > 0) {
		buf[n] = 0;
		old = atoi(buf);
	}
	n = snprintf(buf, sizeof(buf), "%d\n", v);
	/* The read moved the offset, so it is rewound before the new value is written. */
	lseek(fd, 0, SEEK_SET);
	if (write(fd, buf, n) != n)
		old = -1;
	close(fd);
	return old;
}

/* The records of one read, walked. */
struct recs {
	char buf[4096];
	/* The result of read(), stored unchecked: with 0 or -1 rec_at() finds no record and
	   rec_count() gives 0. */
	int len;
};

/* Walks from the start of the buffer, because records vary in size: a 16-byte header plus len,
   which includes the name's padding. With records of 32 and 48 bytes, index 1 is at offset 32, and
   index 2 reaches the end at 80 and gives NULL. */
static struct inotify_event* rec_at(struct recs* r, int i)
{
	int off = 0;
	for (; i > 0 && off < r->len; i--)
		off += sizeof(struct inotify_event) + ((struct inotify_event*)(r->buf + off))->len;
	return off < r->len ? (struct inotify_event*)(r->buf + off) : NULL;
}

static int rec_count(struct recs* r)
{
	int n = 0;
	while (rec_at(r, n))
		n++;
	return n;
}

static void test_records_padding_and_short_reads(void)
{
	/* Non-blocking, so a read of an empty queue returns EAGAIN instead of hanging the test. */
	int in = inotify_init1(IN_NONBLOCK);
	CHECK(in >= 0);
	int wd = inotify_add_watch(in, DIR_, IN_CREATE);
	CHECK(wd > 0);
	struct recs r;
	CHECK_ERR(read(in, r.buf, sizeof(r.buf)), EAGAIN);
	touch("a");
	touch("sixteen-chars-xx");
	int n = 0;
	/* Names are padded with their NUL to a multiple of 16: "a" takes 16, while sixteen characters
	   plus the NUL make 17 and take 32. With two headers that is 32 + 48 = 80 bytes. */
	CHECK(ioctl(in, FIONREAD, &n) == 0 && n == 16 + 16 + 16 + 32);
	/* Too small for the first record: it stays queued. */
	CHECK_ERR(read(in, r.buf, 15), EINVAL);
	/* One byte short of the first record, which needs 32. */
	CHECK_ERR(read(in, r.buf, 31), EINVAL);
	/* One record fits, the second does not: the read stops after it. */
	r.len = read(in, r.buf, 40);
	/* The 8 bytes left over cannot hold the second record of 48, which stays queued for the next
	   read. */
	CHECK(r.len == 32);
	struct inotify_event* e = rec_at(&r, 0);
	CHECK(e && e->wd == wd && e->mask == IN_CREATE && e->len == 16 && !strcmp(e->name, "a") && e->cookie == 0);
	static const char zero[16];
	/* The bytes after the one-letter name, its terminator included, must be zero. */
	CHECK(e && !memcmp(e->name + 1, zero, 15));
	r.len = read(in, r.buf, sizeof(r.buf));
	CHECK(r.len == 48);
	e = rec_at(&r, 0);
	CHECK(e && e->len == 32 && !strcmp(e->name, "sixteen-chars-xx") && !memcmp(e->name + 16, zero, 16));
	CHECK(ioctl(in, FIONREAD, &n) == 0 && n == 0);
	/* FIONREAD of a nameless record and one of len 16: 48. */
	CHECK(inotify_add_watch(in, DIR_, IN_CREATE | IN_ATTRIB) == wd);
	/* A change to the watched directory itself carries no name, so its record is the bare 16-byte
	   header; the file created next adds 32. */
	chmod(DIR_, 0755);
	touch("b");
	CHECK(ioctl(in, FIONREAD, &n) == 0 && n == 48);
	struct pollfd pf = { in, POLLIN, 0 };
	CHECK(poll(&pf, 1, 0) == 1 && pf.revents == POLLIN);
	close(in);
	drop("a");
	drop("sixteen-chars-xx");
	drop("b");
}

static void test_coalescing_and_overflow(void)
{
	int in = inotify_init1(IN_NONBLOCK);
	int wd = inotify_add_watch(in, DIR_, IN_CREATE | IN_DELETE);
	/* Adding the same directory again replaces the mask and keeps the descriptor. */
	CHECK(inotify_add_watch(in, DIR_, IN_CREATE | IN_DELETE | IN_ATTRIB) == wd);
	/* Identical records one after the other are one record; the same
	 * change of another name is another record. */
	chmod(DIR_, 0755);
	chmod(DIR_, 0755);
	touch("x");
	touch("x2");
	struct recs r;
	r.len = read(in, r.buf, sizeof(r.buf));
	CHECK(rec_count(&r) == 3);
	/* Two chmods merged into one record, then the creations of x and x2. The count is tested again
	   because rec_at() may return NULL. */
	CHECK(rec_count(&r) == 3 && rec_at(&r, 0)->mask == (IN_ATTRIB | IN_ISDIR) && !strcmp(rec_at(&r, 2)->name, "x2"));
	drop("x");
	drop("x2");
	close(in);

	int old = set_sysctl("max_queued_events", 3);
	/* The instance takes its queue limit when it is created, so the limit is lowered first. The
	   old value must exceed 3, which also rules out a failed call. */
	CHECK(old > 3);
	in = inotify_init1(IN_NONBLOCK);
	wd = inotify_add_watch(in, DIR_, IN_CREATE | IN_DELETE);
	const char* names[3] = { "p", "q", "r" };
	/* Six events for three places: create p, delete p and create q are kept, the other three are
	   lost, and one overflow record stands for them, making four records. */
	for (int i = 0; i < 3; i++) {
		touch(names[i]);
		drop(names[i]);
	}
	/* The limit is system-wide, so it is restored before any check of the outcome. */
	set_sysctl("max_queued_events", old);
	r.len = read(in, r.buf, sizeof(r.buf));
	CHECK(rec_count(&r) == 4);
	struct inotify_event* e = rec_at(&r, 3);
	/* The overflow belongs to no watch, hence the descriptor of -1. */
	CHECK(e && e->wd == -1 && e->mask == IN_Q_OVERFLOW && e->len == 0);
	e = rec_at(&r, 2);
	CHECK(e && e->wd == wd && e->mask == IN_CREATE && !strcmp(e->name, "q"));
	/* Read out, the queue takes events again. */
	touch("s");
	r.len = read(in, r.buf, sizeof(r.buf));
	CHECK(rec_count(&r) == 1);
	drop("s");
	close(in);
}

static void test_watch_masks_and_descriptors(void)
{
	int in = inotify_init();
	CHECK_ERR(inotify_add_watch(in, DIR_, 0), EINVAL);
	/* These flags only say how to look the path up; without an event bit the mask counts as empty. */
	CHECK_ERR(inotify_add_watch(in, DIR_, IN_ONLYDIR | IN_DONT_FOLLOW), EINVAL);
	touch("f");
	char f[64];
	snprintf(f, sizeof(f), "%s/f", DIR_);
	CHECK_ERR(inotify_add_watch(in, f, IN_ONLYDIR | IN_ATTRIB), ENOTDIR);
	CHECK_ERR(inotify_add_watch(in, "/tmp/in/none", IN_ATTRIB), ENOENT);
	int p[2];
	CHECK(pipe(p) == 0);
	/* An open descriptor of another kind gives EINVAL, a closed one EBADF. */
	CHECK_ERR(inotify_add_watch(p[0], DIR_, IN_ATTRIB), EINVAL);
	CHECK_ERR(inotify_add_watch(999, DIR_, IN_ATTRIB), EBADF);
	CHECK_ERR(inotify_rm_watch(p[0], 1), EINVAL);
	close(p[0]);
	close(p[1]);
	/* Descriptors grow: 1, 2, then 3 after 1 went. */
	int w1 = inotify_add_watch(in, DIR_, IN_ATTRIB);
	int w2 = inotify_add_watch(in, f, IN_ATTRIB);
	CHECK(w1 == 1 && w2 == 2);
	CHECK(inotify_rm_watch(in, w1) == 0);
	CHECK_ERR(inotify_rm_watch(in, w1), EINVAL);
	int w3 = inotify_add_watch(in, DIR_, IN_CREATE);
	CHECK(w3 == 3);
	/* The removal's IN_IGNORED came first. */
	struct recs r;
	int fl = fcntl(in, F_GETFL);
	/* The instance was created blocking; the EAGAIN check and the draining loop below rely on this
	   change. */
	fcntl(in, F_SETFL, fl | O_NONBLOCK);
	r.len = read(in, r.buf, sizeof(r.buf));
	struct inotify_event* e = rec_at(&r, 0);
	CHECK(rec_count(&r) == 1 && e->wd == w1 && e->mask == IN_IGNORED);
	/* A second add only changes the mask; IN_MASK_ADD adds to it. */
	CHECK(inotify_add_watch(in, f, IN_MODIFY) == w2);
	/* The mask is now IN_MODIFY alone, so a change of mode queues nothing. */
	chmod(f, 0600);
	CHECK_ERR(read(in, r.buf, sizeof(r.buf)), EAGAIN);
	CHECK(inotify_add_watch(in, f, IN_ATTRIB | IN_MASK_ADD) == w2);
	chmod(f, 0644);
	/* Opened without O_TRUNC, so the write is the one source of IN_MODIFY. */
	int fd = open(f, O_WRONLY);
	CHECK(write(fd, "z", 1) == 1);
	close(fd);
	r.len = read(in, r.buf, sizeof(r.buf));
	CHECK(rec_count(&r) == 2 && rec_at(&r, 0)->mask == IN_ATTRIB && rec_at(&r, 1)->mask == IN_MODIFY);
	/* One shot: one record, then the watch is gone (its IN_IGNORED with it). */
	int in2 = inotify_init1(IN_NONBLOCK);
	int wo = inotify_add_watch(in2, f, IN_ATTRIB | IN_ONESHOT);
	chmod(f, 0600);
	/* The first chmod used up the one-shot watch, so this one must leave no second IN_ATTRIB. */
	chmod(f, 0644);
	r.len = read(in2, r.buf, sizeof(r.buf));
	CHECK(rec_count(&r) >= 1 && rec_at(&r, 0)->wd == wo && rec_at(&r, 0)->mask == IN_ATTRIB);
	CHECK(rec_count(&r) == 1 || (rec_count(&r) == 2 && rec_at(&r, 1)->mask == IN_IGNORED));
	chmod(f, 0600);
	CHECK_ERR(read(in2, r.buf, sizeof(r.buf)), EAGAIN);
	CHECK_ERR(inotify_rm_watch(in2, wo), EINVAL);
	close(in2);
	/* The first instance still watches f for IN_ATTRIB, so the chmods of the one-shot part queued
	   records here as well. They are drained until EAGAIN so that the rename records can be
	   counted exactly. */
	while (read(in, r.buf, sizeof(r.buf)) > 0)
		;
	/* Renames: one cookie per rename, the next rename's one more. */
	CHECK(inotify_add_watch(in, DIR_, IN_MOVE) == w3);
	char g[64], h[64];
	snprintf(g, sizeof(g), "%s/g", DIR_);
	snprintf(h, sizeof(h), "%s/h", DIR_);
	/* Each rename gives a from and a to record, both in this directory: f, g, then g, h. */
	CHECK(rename(f, g) == 0 && rename(g, h) == 0);
	r.len = read(in, r.buf, sizeof(r.buf));
	CHECK(rec_count(&r) == 4);
	if (rec_count(&r) == 4) {
		struct inotify_event *a = rec_at(&r, 0), *b = rec_at(&r, 1), *c = rec_at(&r, 2), *d = rec_at(&r, 3);
		CHECK(a->mask == IN_MOVED_FROM && !strcmp(a->name, "f") && b->mask == IN_MOVED_TO && !strcmp(b->name, "g"));
		CHECK(a->cookie && a->cookie == b->cookie && c->cookie == a->cookie + 1 && d->cookie == c->cookie);
		CHECK(!strcmp(c->name, "g") && !strcmp(d->name, "h"));
	}
	unlink(h);
	close(in);
}

/* The removal of a watched directory, and the unmount of a watched
 * mount: the last record is IN_IGNORED. */
static void test_self_removal_and_unmount(void)
{
	int in = inotify_init1(IN_NONBLOCK);
	mkdir("/tmp/in/gone", 0755);
	int wd = inotify_add_watch(in, "/tmp/in/gone", IN_DELETE_SELF);
	CHECK(rmdir("/tmp/in/gone") == 0);
	struct recs r;
	r.len = read(in, r.buf, sizeof(r.buf));
	/* IN_IGNORED arrives although the mask asked for IN_DELETE_SELF alone. */
	CHECK(rec_count(&r) == 2 && rec_at(&r, 0)->wd == wd && rec_at(&r, 0)->mask == IN_DELETE_SELF &&
	      rec_at(&r, 1)->mask == IN_IGNORED);
	mkdir("/tmp/in/mnt", 0755);
	CHECK(mount("ramfs", "/tmp/in/mnt", "ramfs", 0, NULL) == 0);
	wd = inotify_add_watch(in, "/tmp/in/mnt", IN_ATTRIB);
	CHECK(wd > 0);
	/* A poller of the descriptor wakes for it. */
	pid_t kid = fork();
	/* The child inherits the same inotify instance. Polling consumes nothing, so the parent can
	   still read both records afterwards. */
	if (!kid) {
		struct pollfd pf = { in, POLLIN, 0 };
		_exit(poll(&pf, 1, 5000) == 1 ? 0 : 1);
	}
	/* Gives the child time to fall asleep in poll(). If it is slower than this it finds the queue
	   already readable, and the check passes without having tested the wakeup. */
	usleep(100000);
	CHECK(umount("/tmp/in/mnt") == 0);
	int st;
	CHECK(waitpid(kid, &st, 0) == kid && WIFEXITED(st) && WEXITSTATUS(st) == 0);
	r.len = read(in, r.buf, sizeof(r.buf));
	if (rec_count(&r) != 2)
		printf("l_inotify: unmount gave %d records (%d bytes)\n", rec_count(&r), r.len);
	/* The watch asked for IN_ATTRIB only; IN_UNMOUNT is delivered whatever the mask. */
	CHECK(rec_count(&r) == 2 && rec_at(&r, 0)->wd == wd && rec_at(&r, 0)->mask == IN_UNMOUNT &&
	      rec_at(&r, 1)->mask == IN_IGNORED);
	CHECK_ERR(inotify_rm_watch(in, wd), EINVAL);
	rmdir("/tmp/in/mnt");
	close(in);
}

/* Without read permission on the path the watch is refused. */
static void test_permission(void)
{
	/* Mode 0700 and owned by root, while the directories above can be searched, so the refusal
	   comes from this directory itself. */
	mkdir("/tmp/in/closed", 0700);
	pid_t kid = fork();
	if (!kid) {
		/* The group goes first: once the user ID is dropped the process may no longer change its
		   group. */
		if (setgid(1000) || setuid(1000))
			_exit(2);
		int in = inotify_init();
		errno = 0;
		_exit(inotify_add_watch(in, "/tmp/in/closed", IN_ATTRIB) == -1 && errno == EACCES ? 0 : 1);
	}
	int st;
	CHECK(waitpid(kid, &st, 0) == kid && WIFEXITED(st) && WEXITSTATUS(st) == 0);
	rmdir("/tmp/in/closed");
}

/* 128 instances and 8192 watches per user; the next ones fail. */
static void test_limits(void)
{
	pid_t kid = fork();
	if (!kid) {
		if (setgid(1000) || setuid(1000))
			_exit(2);
		int fds[128];
		for (int i = 0; i < 128; i++)
			if ((fds[i] = inotify_init()) < 0)
				_exit(3);
		errno = 0;
		/* The 129th instance must fail; closing one then makes room for exactly one more. */
		if (inotify_init() != -1 || errno != EMFILE)
			_exit(4);
		close(fds[127]);
		if ((fds[127] = inotify_init()) < 0)
			_exit(5);
		for (int i = 1; i < 128; i++)
			close(fds[i]);
		_exit(0);
	}
	int st;
	/* Waiting matters beyond the status: the next child uses the same user ID and needs this one's
	   instances released. */
	CHECK(waitpid(kid, &st, 0) == kid && WIFEXITED(st) && WEXITSTATUS(st) == 0);
	/* 8192 files in one directory, one watch each. */
	mkdir("/tmp/in/many", 0755);
	char path[64];
	/* One file more than the watch limit, readable by the unprivileged child through mode 0644. */
	for (int i = 0; i < 8193; i++) {
		snprintf(path, sizeof(path), "/tmp/in/many/%d", i);
		close(open(path, O_CREAT | O_WRONLY, 0644));
	}
	kid = fork();
	if (!kid) {
		if (setgid(1000) || setuid(1000))
			_exit(2);
		int a = inotify_init(), b = inotify_init();
		for (int i = 0; i < 8192; i++) {
			snprintf(path, sizeof(path), "/tmp/in/many/%d", i);
			/* Odd numbers go to a and even ones to b, 4096 each, so reaching the limit shows that
			   it counts per user and not per instance. */
			if (inotify_add_watch(i & 1 ? a : b, path, IN_ATTRIB) <= 0)
				_exit(3);
		}
		snprintf(path, sizeof(path), "/tmp/in/many/%d", 8192);
		errno = 0;
		if (inotify_add_watch(a, path, IN_ATTRIB) != -1 || errno != ENOSPC)
			_exit(4);
		/* An existing watch still takes a new mask. */
		if (inotify_add_watch(a, "/tmp/in/many/1", IN_MODIFY) <= 0)
			_exit(5);
		/* Closing b gives back its 4096 watches, so the file refused above now fits. */
		close(b);
		if (inotify_add_watch(a, path, IN_ATTRIB) <= 0)
			_exit(6);
		_exit(0);
	}
	CHECK(waitpid(kid, &st, 0) == kid && WIFEXITED(st) && WEXITSTATUS(st) == 0);
	if (!WIFEXITED(st) || WEXITSTATUS(st))
		printf("l_inotify: limits child status %#x\n", st);
	for (int i = 0; i < 8193; i++) {
		snprintf(path, sizeof(path), "/tmp/in/many/%d", i);
		unlink(path);
	}
	rmdir("/tmp/in/many");
}

/* ------------------------------------------------------------ dnotify */

static volatile int signals, last_fd;

/* Counts deliveries and notes which directory descriptor caused the last one. The process signals
   itself, so the handler has run by the time the system call returns and the counter can be
   checked at once. */
static void on_sig(int sig, siginfo_t* si, void* ctx)
{
	signals++;
	last_fd = si->si_fd;
}

static void test_dnotify(void)
{
	struct sigaction sa = { 0 };
	sa.sa_sigaction = on_sig;
	sa.sa_flags = SA_SIGINFO;
	sigaction(SIGRTMIN + 1, &sa, NULL);
	mkdir("/tmp/dn", 0755);
	int d = open("/tmp/dn", O_RDONLY | O_DIRECTORY);
	/* Choosing a signal explicitly is what makes the kernel fill in si_fd; a real-time signal is
	   also queued rather than merged with one already pending. */
	CHECK(fcntl(d, F_SETSIG, SIGRTMIN + 1) == 0);
	CHECK(fcntl(d, F_NOTIFY, DN_CREATE) == 0);
	close(open("/tmp/dn/1", O_CREAT | O_WRONLY, 0644));
	CHECK(signals == 1 && last_fd == d);
	/* Without DN_MULTISHOT the request ended with the first event, so this creation is silent. */
	close(open("/tmp/dn/2", O_CREAT | O_WRONLY, 0644));
	CHECK(signals == 1);
	/* Multi-shot: every creation. */
	CHECK(fcntl(d, F_NOTIFY, DN_CREATE | DN_MULTISHOT) == 0);
	close(open("/tmp/dn/3", O_CREAT | O_WRONLY, 0644));
	close(open("/tmp/dn/4", O_CREAT | O_WRONLY, 0644));
	CHECK(signals == 3);
	/* A second request adds its bits to the first. */
	CHECK(fcntl(d, F_NOTIFY, DN_DELETE) == 0);
	/* The multi-shot flag of the earlier request stays in force, so this deletion and the creation
	   after it each raise a signal. */
	unlink("/tmp/dn/4");
	CHECK(signals == 4);
	close(open("/tmp/dn/5", O_CREAT | O_WRONLY, 0644));
	CHECK(signals == 5);
	/* Another descriptor keeps a request of its own; closing this one
	 * removes only this one's. */
	int d2 = open("/tmp/dn", O_RDONLY | O_DIRECTORY);
	CHECK(fcntl(d2, F_SETSIG, SIGRTMIN + 1) == 0);
	CHECK(fcntl(d2, F_NOTIFY, DN_RENAME) == 0);
	close(d);
	/* The creation request went away with d, and d2 asked for renames only, so the count stays at
	   5. */
	close(open("/tmp/dn/6", O_CREAT | O_WRONLY, 0644));
	CHECK(signals == 5);
	CHECK(rename("/tmp/dn/6", "/tmp/dn/7") == 0);
	CHECK(signals == 6 && last_fd == d2);
	/* A regular file; the switch; an argument of 0 still removes. */
	int f = open("/tmp/dn/7", O_RDONLY);
	CHECK_ERR(fcntl(f, F_NOTIFY, DN_CREATE), ENOTDIR);
	close(f);
	int sw = open("/proc/sys/fs/dir-notify-enable", O_WRONLY);
	CHECK(sw >= 0 && write(sw, "0\n", 2) == 2);
	/* With the switch off a new request is refused, while the removal below is still accepted. */
	CHECK_ERR(fcntl(d2, F_NOTIFY, DN_CREATE), EINVAL);
	CHECK(fcntl(d2, F_NOTIFY, 0) == 0);
	/* Switched on again before the rename, so that its silence proves the request is gone and not
	   merely that notification is off. */
	CHECK(write(sw, "1\n", 2) == 2);
	close(sw);
	CHECK(rename("/tmp/dn/7", "/tmp/dn/8") == 0);
	CHECK(signals == 6);
	close(d2);
	/* Some of these names were already deleted or renamed away; unlink just fails on them. */
	for (int i = 1; i <= 8; i++) {
		char p[32];
		snprintf(p, sizeof(p), "/tmp/dn/%d", i);
		unlink(p);
	}
	rmdir("/tmp/dn");
	signal(SIGRTMIN + 1, SIG_DFL);
}

int main(void)
{
	mkdir("/proc", 0555);
	/* EBUSY means that proc is mounted there already. The limits and the dnotify switch are
	   reached through it. */
	if (mount("proc", "/proc", "proc", 0, NULL) && errno != EBUSY) {
		printf("mount proc: %d\n", errno);
		return 1;
	}
	mkdir(DIR_, 0755);
	/* The children running as user 1000 must be able to pass through /tmp to the test directory. */
	chmod("/tmp", 01777);
	test_records_padding_and_short_reads();
	test_coalescing_and_overflow();
	test_watch_masks_and_descriptors();
	test_self_removal_and_unmount();
	test_permission();
	test_limits();
	test_dnotify();
	rmdir(DIR_);
	printf("l_inotify: %d failed\n", failures);
	return failures ? 1 : 0;
}
