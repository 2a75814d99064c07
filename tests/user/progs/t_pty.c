/* Pseudo-terminals from user space: /dev/ptmx with devpts mounted gives a
 * master/slave pair; a child in a new session takes the slave as its
 * controlling terminal.  Echo and line editing in canonical mode, raw
 * mode, window sizes with SIGWINCH to the slave's foreground group, and
 * the hang-up on master close (reads 0, writes -EIO, SIGHUP to the
 * session). */
#include "zrt.h"
#include <stdbool.h>

enum { NR_mount = 21, NR_getpgrp = 65, NR_setsid = 66, NR_rt_sigprocmask = 175,
	NR_rt_sigpending = 176 };
enum { O_NOCTTY = 0400 };
enum { TCGETS = 0x5401, TCSETS = 0x5402, TIOCGPGRP = 0x540F, TIOCGWINSZ = 0x5413,
	TIOCSWINSZ = 0x5414, FIONBIO = 0x5421, TIOCGSID = 0x5429, TIOCGPTN = 0x80045430,
	TIOCSPTLCK = 0x40045431 };
enum { ICANON = 0x2, ECHO = 0x8, ISIG = 0x1, VMIN = 6, VTIME = 5 };
enum { SIGHUP = 1, SIGCONT = 18, SIGWINCH = 28, EIO = 5, ENOTTY = 25 };


struct termios_old {
	unsigned iflag, oflag, cflag, lflag;
	unsigned char line, cc[19];
};
struct winsize {
	unsigned short row, col, xpixel, ypixel;
};

static long z_ioctl(int fd, unsigned cmd, void* arg) { return SYS3(NR_ioctl, fd, cmd, arg); }

static unsigned long long sig_bit(int s) { return 1ull << (s - 1); }

static unsigned long long pending_signals(void)
{
	unsigned long long set = 0;
	SYS2(NR_rt_sigpending, &set, 8);
	return set;
}

static int to_child[2], to_parent[2];

static void say(int fd, char c) { z_write(fd, &c, 1); }
static char hear(int fd)
{
	char c = 0;
	return z_read(fd, &c, 1) == 1 ? c : 0;
}

/* The child: new session, slave as controlling terminal, then the steps
 * the parent asks for; each failed step sets a bit of the exit code. */
static int child(unsigned n)
{
	int bad = 0;
	unsigned long long block = sig_bit(SIGHUP) | sig_bit(SIGWINCH) | sig_bit(SIGCONT);
	SYS4(NR_rt_sigprocmask, 0, &block, 0, 8);
	long sid = SYS0(NR_setsid);
	if (sid != z_getpid())
		bad |= 1;
	char path[32];
	z_snprintf(path, sizeof(path), "/dev/pts/%u", n);
	/* O_NOCTTY reaches the terminal's open: the session leader does not
	 * acquire the line, so it has no session to report. */
	int quiet = (int)z_open(path, O_RDWR | O_NOCTTY, 0);
	int none = 0;
	if (quiet < 0 || z_ioctl(quiet, TIOCGSID, &none) != -ENOTTY) {
		z_printf("t_pty: O_NOCTTY open made the line controlling\n");
		bad |= 1;
	}
	z_close(quiet);
	int s = (int)z_open(path, O_RDWR, 0);
	if (s < 0)
		return 2;
	int got_sid = -1, pgrp = -1;
	if (z_ioctl(s, TIOCGSID, &got_sid) != 0 || got_sid != sid)
		bad |= 4;
	if (z_ioctl(s, TIOCGPGRP, &pgrp) != 0 || pgrp != SYS0(NR_getpgrp))
		bad |= 4;
	say(to_parent[1], 'R');

	char buf[32] = { 0 };
	if (z_read(s, buf, sizeof(buf)) != 6 || z_strncmp(buf, "hello\n", 6))
		bad |= 8;
	struct termios_old t;
	z_ioctl(s, TCGETS, &t);
	t.lflag &= ~(ICANON | ECHO);
	t.cc[VMIN] = 3;
	t.cc[VTIME] = 0;
	z_ioctl(s, TCSETS, &t);
	say(to_parent[1], 'r');
	if (z_read(s, buf, 3) != 3 || buf[0] != 0x7f || buf[1] != 'x' || buf[2] != 'y')
		bad |= 16;
	say(to_parent[1], 'w');

	hear(to_child[0]);   /* the window size was set */
	struct winsize ws = { 0, 0, 0, 0 };
	if (!(pending_signals() & sig_bit(SIGWINCH)))
		bad |= 32;
	if (z_ioctl(s, TIOCGWINSZ, &ws) != 0 || ws.row != 50 || ws.col != 132)
		bad |= 64;
	say(to_parent[1], 'h');

	hear(to_child[0]);   /* the master is closed */
	long r = z_read(s, buf, sizeof(buf));
	long w = z_write(s, "x", 1);
	bool hup = pending_signals() & sig_bit(SIGHUP);
	if (r != 0 || w != -EIO || !hup) {
		z_printf("t_pty: after hang-up read %ld write %ld SIGHUP %d\n", r, w, hup);
		bad |= 128;
	}
	z_close(s);
	return bad;
}

static void pair_with_session_child(void)
{
	SYS2(NR_mkdir, "/dev/pts", 0755);
	CHECK_EQ(SYS5(NR_mount, "devpts", "/dev/pts", "devpts", 0, "mode=620"), 0);
	int m = (int)z_open("/dev/ptmx", O_RDWR | O_NOCTTY, 0);
	CHECK(m >= 0);
	if (m < 0)
		return;
	unsigned n = ~0u;
	int zero = 0, one = 1;
	CHECK_EQ(z_ioctl(m, TIOCGPTN, &n), 0);
	char path[32];
	z_snprintf(path, sizeof(path), "/dev/pts/%u", n);
	CHECK_EQ(z_open(path, O_RDWR | O_NOCTTY, 0), -EIO);   /* locked until unlocked */
	CHECK_EQ(z_ioctl(m, TIOCSPTLCK, &zero), 0);
	CHECK_EQ(z_pipe(to_child), 0);
	CHECK_EQ(z_pipe(to_parent), 0);
	long pid = z_fork();
	if (pid == 0) {
		z_close(m);   /* the master's last close is the parent's */
		z_exit(child(n));
	}
	CHECK(pid > 0);
	CHECK_EQ(hear(to_parent[0]), 'R');
	CHECK_EQ(z_ioctl(m, FIONBIO, &one), 0);

	/* Canonical mode: the erase removes the x, the echo comes back. */
	CHECK_EQ(z_write(m, "helx\x7flo\n", 8), 8);
	char buf[64] = { 0 };
	long got = z_read(m, buf, sizeof(buf) - 1);
	CHECK_EQ(got, 11);
	CHECK(!z_strcmp(buf, "helx\b \blo\r\n"));

	/* Raw mode without echo: bytes arrive as they are, nothing comes back. */
	CHECK_EQ(hear(to_parent[0]), 'r');
	CHECK_EQ(z_write(m, "\x7fxy", 3), 3);
	CHECK_EQ(hear(to_parent[0]), 'w');
	CHECK_EQ(z_read(m, buf, sizeof(buf)), -EAGAIN);

	struct winsize ws = { 50, 132, 0, 0 };
	CHECK_EQ(z_ioctl(m, TIOCSWINSZ, &ws), 0);
	say(to_child[1], 'W');
	CHECK_EQ(hear(to_parent[0]), 'h');

	z_close(m);
	say(to_child[1], 'H');
	int st = -1;
	CHECK_EQ(z_wait4((pid_t)pid, &st, 0, 0), pid);
	CHECK_EQ(st, 0);
	if (st)
		z_printf("t_pty: child reported 0x%x\n", (st >> 8) & 0xff);
}

int main(int argc, char** argv, char** envp)
{
	(void)argc; (void)argv; (void)envp;
	pair_with_session_child();
	z_test_done();
}
