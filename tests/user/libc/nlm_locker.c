/* fcntl and flock locks on an NFS mount served by nfs-ganesha's lock
 * manager (run by tests/user/net/nlm_peer.sh): one process locks through
 * mount U, a second one tests through mount S (a separate superblock, so
 * only the server knows the first one's locks), and the host's probe
 * client (tests/host/nlm-peer-test) tests and holds ranges when it finds marker
 * files in the directory P.  Every check prints "nlm: ok <what>" or
 * "nlm: FAIL <what>".  Usage: nlm_locker <file on U> <file on S> <P>. */
#include "nlm_check.h"
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>

static const char* dir;

static void marker(const char* name)
{
	char p[256];
	snprintf(p, sizeof(p), "%s/%s", dir, name);
	int fd = open(p, O_CREAT | O_WRONLY, 0644);
	close(fd);
}

/* Waits for the host's answer file and prints its text. */
static int await(const char* name)
{
	char p[256], text[256] = "";
	snprintf(p, sizeof(p), "%s/%s", dir, name);
	for (int i = 0; i < 600; i++) {
		int fd = open(p, O_RDONLY);
		if (fd >= 0) {
			usleep(200000);
			long n = read(fd, text, sizeof(text) - 1);
			close(fd);
			text[n > 0 ? n : 0] = 0;
			printf("nlm: host says %s: %s\n", name, text);
			return 1;
		}
		usleep(100000);
	}
	printf("nlm: no %s from the host\n", name);
	return 0;
}

static double now(void)
{
	struct timeval tv;
	gettimeofday(&tv, NULL);
	return tv.tv_sec + tv.tv_usec / 1e6;
}

/* P is mounted with nolock: fcntl and flock locks there live in this
 * machine's table only, although lockd runs for U.  A second process here
 * still meets them; the host's lock manager never hears of them (the
 * probe's TEST finds no holder and its own LOCK of the whole file is
 * granted while ours are held). */
static void nolock_stays_local(void)
{
	char p[256];
	snprintf(p, sizeof(p), "%s/nolockme", dir);
	int fd = open(p, O_RDWR | O_CREAT, 0644);
	int ff = open(p, O_RDWR);
	check(fd >= 0 && ff >= 0, "open on the nolock mount");
	check(setlk(fd, F_SETLK64, F_WRLCK, 0, 100) == 0, "nolock: F_SETLK write [0,100)");
	check(flock(ff, LOCK_EX | LOCK_NB) == 0, "nolock: flock LOCK_EX");
	pid_t me = getpid();
	pid_t c = fork();
	if (c == 0) {
		int fs = open(p, O_RDWR);
		check(setlk(fs, F_SETLK64, F_WRLCK, 50, 10) == -EAGAIN, "nolock: second process F_SETLK gets -EAGAIN");
		struct flock64 fl;
		check(getlk(fs, 50, 10, &fl) == 0 && fl.l_type == F_WRLCK && fl.l_start == 0 && fl.l_len == 100
				&& fl.l_pid == me, "nolock: second process F_GETLK sees [0,100) with the holder's own pid");
		check(flock(fs, LOCK_EX | LOCK_NB) < 0 && errno == EWOULDBLOCK, "nolock: second process flock gets EWOULDBLOCK");
		exit(failures);
	}
	reap(c);
	marker("nolock-holding");
	check(await("probe-nolock"), "the host looked for the nolock locks");
	check(setlk(fd, F_SETLK64, F_UNLCK, 0, 100) == 0, "nolock: unlock [0,100)");
	check(flock(ff, LOCK_UN) == 0, "nolock: flock LOCK_UN");
	close(ff);
	close(fd);
}

int main(int argc, char** argv)
{
	if (argc != 4)
		return 2;
	const char *u = argv[1], *s = argv[2];
	dir = argv[3];
	nolock_stays_local();
	int fd = open(u, O_RDWR);
	check(fd >= 0, "open on U");
	check(setlk(fd, F_SETLK64, F_WRLCK, 0, 100) == 0, "F_SETLK write [0,100)");
	pid_t c = fork();
	if (c == 0) {
		int fs = open(s, O_RDWR);
		check(setlk(fs, F_SETLK64, F_WRLCK, 50, 10) == -EAGAIN, "second process F_SETLK gets -EAGAIN");
		struct flock64 fl;
		int r = getlk(fs, 50, 10, &fl);
		check(r == 0 && fl.l_type == F_WRLCK && fl.l_start == 0 && fl.l_len == 100 && fl.l_pid == 0,
			"second process F_GETLK sees [0,100) write with pid 0");
		check(setlk(fs, F_SETLK64, F_RDLCK, 100, 10) == 0, "second process locks the range after it");
		check(setlk(fs, F_SETLK64, F_UNLCK, 100, 10) == 0, "second process unlocks it");
		exit(failures);
	}
	reap(c);
	marker("holding");
	check(await("probe-tested"), "the host tested the lock");
	/* Ranges above 2^31 travel in version 4 unchanged. */
	check(setlk(fd, F_SETLK64, F_WRLCK, 1LL << 31, 10) == 0, "F_SETLK at 2^31");
	check(setlk(fd, F_SETLK64, F_UNLCK, 1LL << 31, 10) == 0, "unlock at 2^31");
	check(setlk(fd, F_SETLK64, F_UNLCK, 0, 100) == 0, "unlock [0,100)");
	check(setlk(fd, F_SETLK64, F_UNLCK, 5000, 1) == 0, "unlock of a range not held");

	/* flock: a whole-file lock on the server. */
	int f1 = open(u, O_RDWR);
	check(flock(f1, LOCK_EX) == 0, "flock LOCK_EX");
	c = fork();
	if (c == 0) {
		int fs = open(s, O_RDWR);
		check(flock(fs, LOCK_EX | LOCK_NB) < 0 && errno == EWOULDBLOCK, "second process flock gets EWOULDBLOCK");
		check(setlk(fs, F_SETLK64, F_RDLCK, 7, 1) == -EAGAIN, "second process F_SETLK inside the flock");
		exit(failures);
	}
	reap(c);
	check(flock(f1, LOCK_UN) == 0, "flock LOCK_UN");
	close(f1);

	/* Blocking: the host holds [200,210); its unlock grants ours by callback. */
	marker("want-hold");
	check(await("probe-holds"), "the host holds [200,210)");
	c = fork();
	if (c == 0) {
		int fc = open(u, O_RDWR);
		double t0 = now();
		int r = setlk(fc, F_SETLKW64, F_WRLCK, 200, 10);
		double took = now() - t0;
		printf("nlm: F_SETLKW returned %d after %.1f s\n", r, took);
		/* Polling would take 30 s: only the server's GRANTED ends it sooner. */
		check(r == 0 && took < 25, "F_SETLKW woken by the GRANTED callback");
		check(setlk(fc, F_SETLK64, F_UNLCK, 200, 10) == 0, "unlock [200,210)");
		exit(failures);
	}
	sleep(2);
	marker("waiting");
	reap(c);

	/* A signal during the wait cancels the request on the server. */
	marker("want-hold2");
	check(await("probe-holds2"), "the host holds [300,310)");
	c = fork();
	if (c == 0) {
		sigint_interrupts();
		int fc = open(u, O_RDWR);
		int r = setlk(fc, F_SETLKW64, F_WRLCK, 300, 10);
		printf("nlm: interrupted F_SETLKW returned %d\n", r);
		check(r == -EINTR, "SIGINT ends F_SETLKW with -EINTR");
		exit(failures);
	}
	sleep(3);
	kill(c, SIGINT);
	reap(c);
	marker("cancelled");
	check(await("probe-after-cancel"), "the host checked the cancelled range");

	/* The server restarts: our statd's notice starts the reclaimer, whose
	 * reclaim LOCKs pass the server's grace period while new requests wait
	 * in 5 s steps until it ends. */
	check(setlk(fd, F_SETLK64, F_WRLCK, 500, 10) == 0, "F_SETLK [500,510) before the server restarts");
	marker("want-restart");
	check(await("probe-restarted"), "the host restarted the server and notified our statd");
	sleep(1);
	double t0 = now();
	int r = setlk(fd, F_SETLK64, F_WRLCK, 600, 10);
	printf("nlm: F_SETLK in the server's grace period returned %d after %.1f s\n", r, now() - t0);
	check(r == 0, "a new lock during the server's grace period is granted when it ends");
	marker("locked-after-grace");
	check(await("probe-reclaim-checked"), "the host checked the reclaimed lock");

	/* A status monitor whose SM_MON reply is cut short: no lock. */
	int t = open("/tmp/sm-mon-short", O_CREAT | O_WRONLY, 0644);
	close(t);
	marker("want-notify");
	check(await("probe-notified"), "the host notified our statd again");
	sleep(1);
	r = setlk(fd, F_SETLK64, F_WRLCK, 700, 10);
	check(r == -ENOLCK, "a cut SM_MON reply fails the lock with -ENOLCK");
	unlink("/tmp/sm-mon-short");
	check(setlk(fd, F_SETLK64, F_WRLCK, 700, 10) == 0, "the next lock monitors and is granted");
	check(setlk(fd, F_SETLK64, F_UNLCK, 0, 0) == 0, "unlock everything");
	close(fd);
	printf("nlm: %d failures\n", failures);
	return failures ? 1 : 0;
}
