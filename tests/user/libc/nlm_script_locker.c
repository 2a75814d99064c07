/* fcntl and flock locks on a version-2 NFS mount with locking, whose lock
 * manager speaks NLM version 1 (run by tests/user/net/nlm_v1.sh against
 * tests/host/nfs-script-peer --nlm).  The server holds ranges of its own on
 * "held" (its holder leaves 2 s after we are told to wait, and the server
 * calls us back) and "kept" (never leaves); its TEST replies for "wide"
 * and "negative" name holders at the edge of the 32-bit offsets.  The
 * host checks the calls it received; here every result prints
 * "nlm: ok <what>" or "nlm: FAIL <what>".
 * Usage: nlm_script_locker <mount> full|basic. */
#include "nlm_check.h"
#include <sys/file.h>

static char path[256];

static int open_in(const char* dir, const char* name)
{
	snprintf(path, sizeof(path), "%s/%s", dir, name);
	int fd = open(path, O_RDWR | O_CREAT, 0666);
	if (fd < 0)
		printf("nlm: open %s: errno %d\n", path, errno);
	return fd;
}

int main(int argc, char** argv)
{
	if (argc != 3)
		return 2;
	const char* m = argv[1];
	int full = !strcmp(argv[2], "full");
	struct flock64 fl;

	/* Lock, a second process's view through the local table, unlock. */
	int fd = open_in(m, full ? "f" : "t");
	check(fd >= 0, "open");
	check(setlk(fd, F_SETLK64, F_WRLCK, 0, 100) == 0, "F_SETLK write [0,100)");
	pid_t c = fork();
	if (c == 0) {
		check(setlk(fd, F_SETLK64, F_WRLCK, 50, 10) == -EAGAIN, "second process F_SETLK gets -EAGAIN");
		exit(failures);
	}
	reap(c);
	check(setlk(fd, F_SETLK64, F_UNLCK, 0, 100) == 0, "unlock [0,100)");

	/* The server's own holder, seen by TEST: its range, pid 0. */
	int fh = open_in(m, "kept");
	check(getlk(fh, 150, 10, &fl) == 0 && fl.l_type == F_WRLCK && fl.l_start == 100 && fl.l_len == 100
			&& fl.l_pid == 0, "F_GETLK sees the server's holder of [100,200) with pid 0");
	check(setlk(fh, F_SETLK64, F_WRLCK, 150, 10) == -EAGAIN, "F_SETLK inside the server's holder: -EAGAIN");
	check(setlk(fh, F_SETLK64, F_RDLCK, 200, 10) == 0, "F_SETLK read [200,210) beside it");
	check(setlk(fh, F_SETLK64, F_UNLCK, 200, 10) == 0, "unlock [200,210)");
	if (!full) {
		close(fh);
		close(fd);
		printf("nlm: %d failures\n", failures);
		return failures ? 1 : 0;
	}

	/* Ranges at the edge of 32 bits: 2^31 - 1 is the last offset sent;
	 * an end beyond it is refused before any call; a lock to the end of
	 * the file goes as length 0. */
	int fg = open_in(m, "g");
	check(setlk(fg, F_SETLK64, F_WRLCK, 0x7FFFFFFFLL, 1) == 0, "F_SETLK of the byte at 2^31 - 1");
	check(setlk(fg, F_SETLK64, F_WRLCK, 0x7FFFFFF0LL, 0x20) == -EINVAL, "F_SETLK ending past 2^31 - 1: -EINVAL");
	check(setlk(fg, F_SETLK64, F_WRLCK, 1000, 0) == 0, "F_SETLK from 1000 to the end of the file");
	check(setlk(fg, F_SETLK64, F_UNLCK, 0, 0) == 0, "unlock the whole file");
	close(fg);
	/* TEST replies: a holder past 2^31 - 1 reaches the end of the file; one
	 * whose start is negative as a 32-bit number is refused. */
	int fw = open_in(m, "wide");
	check(getlk(fw, 0, 10, &fl) == 0 && fl.l_type == F_WRLCK && fl.l_start == 0x7FFFFFF0LL && fl.l_len == 0,
		"F_GETLK: a holder from 0x7FFFFFF0 past 2^31 - 1 reaches the end of the file");
	close(fw);
	int fn = open_in(m, "negative");
	check(getlk(fn, 0, 10, &fl) == -EIO, "F_GETLK: a holder starting at 0x80000000 gives -EIO");
	close(fn);

	/* flock: a whole-file lock on the server. */
	int f1 = open_in(m, "fl");
	check(flock(f1, LOCK_EX | LOCK_NB) == 0, "flock LOCK_EX");
	check(flock(f1, LOCK_UN) == 0, "flock LOCK_UN");
	close(f1);

	/* Blocking: the server's holder of "held" leaves; its GRANTED call
	 * ends the wait (the server checks that no second LOCK came). */
	int fb = open_in(m, "held");
	check(setlk(fb, F_SETLK64, F_WRLCK, 150, 10) == -EAGAIN, "F_SETLK on held: -EAGAIN");
	check(setlk(fb, F_SETLKW64, F_WRLCK, 120, 10) == 0, "F_SETLKW on held granted after the holder left");
	check(setlk(fb, F_SETLK64, F_UNLCK, 120, 10) == 0, "unlock [120,130) on held");
	close(fb);

	/* A signal during the wait: CANCEL on the server. */
	c = fork();
	if (c == 0) {
		sigint_interrupts();
		int r = setlk(fh, F_SETLKW64, F_WRLCK, 100, 10);
		printf("nlm: interrupted F_SETLKW returned %d\n", r);
		check(r == -EINTR, "SIGINT ends F_SETLKW on kept with -EINTR");
		exit(failures);
	}
	sleep(3);
	kill(c, SIGINT);
	reap(c);
	close(fh);
	close(fd);
	printf("nlm: %d failures\n", failures);
	return failures ? 1 : 0;
}
