/* Mount calls and ioctl dispatch from user space: ramfs mounts, binds of
 * a file and a directory, moves, read-only remounts, busy and lazy
 * unmounts, pivot_root, refusals for non-root callers, propagation between
 * a shared mount and its slave, and the generic ioctl commands (close on
 * exec across exec, non-blocking pipes, bytes readable, unknown commands). */
#include "zrt.h"

/* Runs the mount scenarios one after another on directories below /tmp, then the ioctl checks.
   Thin wrappers return the raw system call result, so a refusal is compared directly as a negative
   error number. Steps that change the root or drop capabilities happen in forked children, which
   fold their results into an exit status the parent expects to be 0. The program also executes
   itself: main first looks for the --cloexec arguments and in that role only inspects two
   inherited descriptors. */
enum {
	NR_umount = 22, NR_mount = 21, NR_umount2 = 52, NR_fcntl = 55, NR_chroot = 61,
	NR_fchmod = 94, NR_pivot_root = 217, NR_lseek = 19, NR_capset = 185,
};
enum {
	MS_RDONLY = 0x1, MS_REMOUNT = 0x20, MS_BIND = 0x1000, MS_MOVE = 0x2000, MS_UNBINDABLE = 0x20000,
	MS_PRIVATE = 0x40000, MS_SLAVE = 0x80000, MS_SHARED = 0x100000, MNT_DETACH = 2,
};
enum { FIONREAD = 0x541B, FIONBIO = 0x5421, FIONCLEX = 0x5450, FIOCLEX = 0x5451, FIOASYNC = 0x5452,
	TCGETS = 0x5401, F_GETFD = 1, F_GETFL = 3, O_ASYNC = 020000 };
enum { EBUSY = 16, ENOTTY = 25, EROFS = 30 };

static long z_mount(const char* dev, const char* dir, const char* type, unsigned long flags)
{
	return SYS5(NR_mount, dev, dir, type, flags, 0);
}
static long z_umount(const char* dir) { return SYS1(NR_umount, dir); }
static long z_umount2(const char* dir, int flags) { return SYS2(NR_umount2, dir, flags); }
static long z_mkdir(const char* p) { return SYS2(NR_mkdir, p, 0755); }
static long z_ioctl(int fd, unsigned cmd, void* arg) { return SYS3(NR_ioctl, fd, cmd, arg); }

/* Returns the byte count written, or the negative error from the open, so one comparison with the
   text's length covers both steps. An empty text gives 0 and leaves an empty file. */
static long put_file(const char* name, const char* text)
{
	long fd = z_open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		return fd;
	long n = z_write((int)fd, text, z_strlen(text));
	z_close((int)fd);
	return n;
}

/* A failed open or read counts as a mismatch. At most 63 bytes are read, which leaves room for the
   terminator, so a longer file is compared by its beginning only. */
static int file_is(const char* name, const char* text)
{
	char buf[64];
	long fd = z_open(name, O_RDONLY, 0);
	if (fd < 0)
		return 0;
	long n = z_read((int)fd, buf, sizeof(buf) - 1);
	z_close((int)fd);
	if (n < 0)
		return 0;
	buf[n] = 0;
	return !z_strcmp(buf, text);
}

/* Any failure to open counts as absent, whatever the error was. */
static int exists(const char* name)
{
	long fd = z_open(name, O_RDONLY, 0);
	if (fd >= 0)
		z_close((int)fd);
	return fd >= 0;
}

static void mounts_binds_and_moves(void)
{
	CHECK_EQ(z_mkdir("/tmp/m"), 0);
	CHECK_EQ(z_mount("none", "/tmp/m", "ramfs", 0), 0);
	CHECK_EQ(put_file("/tmp/m/f", "ram"), 3);
	CHECK_EQ(z_mkdir("/tmp/m/d"), 0);
	CHECK_EQ(put_file("/tmp/m/d/in", "dir"), 3);

	/* A directory and a file bound elsewhere. */
	CHECK_EQ(z_mkdir("/tmp/bd"), 0);
	CHECK_EQ(z_mount("/tmp/m/d", "/tmp/bd", 0, MS_BIND), 0);
	CHECK(file_is("/tmp/bd/in", "dir"));
	/* Binding a file needs an existing file as its target; this empty one also shows that "ram"
	   below can only come from the bind. */
	CHECK_EQ(put_file("/tmp/bf", ""), 0);
	CHECK_EQ(z_mount("/tmp/m/f", "/tmp/bf", 0, MS_BIND), 0);
	CHECK(file_is("/tmp/bf", "ram"));
	CHECK_EQ(z_umount("/tmp/bf"), 0);
	CHECK_EQ(z_umount("/tmp/bd"), 0);

	/* A move, and a move below itself. */
	CHECK_EQ(z_mkdir("/tmp/moved"), 0);
	CHECK_EQ(z_mount("/tmp/m", "/tmp/m/d", 0, MS_MOVE), -40);
	CHECK_EQ(z_mount("/tmp/m", "/tmp/moved", 0, MS_MOVE), 0);
	CHECK(file_is("/tmp/moved/f", "ram"));
	/* The file lived in the moved ramfs, so /tmp/m is a bare directory again and the unmount that
	   follows finds no mount there. */
	CHECK(!exists("/tmp/m/f"));
	CHECK_EQ(z_umount("/tmp/m"), -EINVAL);
	CHECK_EQ(z_umount("/tmp/moved/d"), -EINVAL);       /* not a mount point */
	CHECK_EQ(z_umount("/tmp/moved"), 0);
}

static void read_only_remount(void)
{
	CHECK_EQ(z_mkdir("/tmp/ro"), 0);
	CHECK_EQ(z_mount("none", "/tmp/ro", "ramfs", 0), 0);
	CHECK_EQ(put_file("/tmp/ro/f", "data"), 4);
	long w = z_open("/tmp/ro/f", O_WRONLY, 0);
	CHECK(w >= 0);
	/* The descriptor open for writing holds the mount writable; the same remount succeeds further
	   down once it is closed. */
	CHECK_EQ(z_mount("none", "/tmp/ro", 0, MS_REMOUNT | MS_RDONLY), -EBUSY);
	z_close((int)w);
	long r = z_open("/tmp/ro/f", O_RDONLY, 0);      /* opened before the remount */
	CHECK(r >= 0);
	CHECK_EQ(z_mount("none", "/tmp/ro", 0, MS_REMOUNT | MS_RDONLY), 0);
	CHECK_EQ(z_open("/tmp/ro/g", O_WRONLY | O_CREAT, 0644), -EROFS);
	CHECK_EQ(z_open("/tmp/ro/f", O_RDWR, 0), -EROFS);
	CHECK_EQ(z_mkdir("/tmp/ro/d"), -EROFS);
	CHECK_EQ(z_unlink("/tmp/ro/f"), -EROFS);
	/* The descriptor predates the remount, so this shows that the read-only state is tested at the
	   time of the change and not just at open. */
	CHECK_EQ(SYS2(NR_fchmod, r, 0600), -EROFS);
	CHECK(file_is("/tmp/ro/f", "data"));
	/* An open file would keep the mount busy and make the plain unmount fail. */
	z_close((int)r);
	CHECK_EQ(z_umount("/tmp/ro"), 0);
}

static void busy_and_lazy_unmounts(void)
{
	CHECK_EQ(z_mkdir("/tmp/b"), 0);
	CHECK_EQ(z_mount("none", "/tmp/b", "ramfs", 0), 0);
	CHECK_EQ(put_file("/tmp/b/f", "kept"), 4);
	long fd = z_open("/tmp/b/f", O_RDONLY, 0);
	CHECK(fd >= 0);
	CHECK_EQ(z_umount("/tmp/b"), -EBUSY);
	/* Detaching removes the mount from the tree at once, while the open descriptor keeps the file
	   system alive, so the path is gone but the read below still delivers its 4 bytes. */
	CHECK_EQ(z_umount2("/tmp/b", MNT_DETACH), 0);
	CHECK(!exists("/tmp/b/f"));
	char buf[8] = { 0 };
	CHECK_EQ(z_read((int)fd, buf, sizeof(buf)), 4);
	CHECK(!z_strcmp(buf, "kept"));
	z_close((int)fd);
}

static void propagation(void)
{
	CHECK_EQ(z_mkdir("/tmp/s"), 0);
	CHECK_EQ(z_mkdir("/tmp/p"), 0);
	CHECK_EQ(z_mkdir("/tmp/u"), 0);
	CHECK_EQ(z_mount("none", "/tmp/s", "ramfs", 0), 0);
	CHECK_EQ(z_mkdir("/tmp/s/x"), 0);
	CHECK_EQ(z_mkdir("/tmp/s/y"), 0);
	/* The order matters: the mount is shared first so that the bind joins its peer group, and only
	   then is the copy turned into a slave, which still receives events from /tmp/s but sends none
	   back. */
	CHECK_EQ(z_mount("none", "/tmp/s", 0, MS_SHARED), 0);
	CHECK_EQ(z_mount("/tmp/s", "/tmp/p", 0, MS_BIND), 0);
	CHECK_EQ(z_mount("none", "/tmp/p", 0, MS_SLAVE), 0);
	/* Master to slave, not back. */
	CHECK_EQ(z_mount("none", "/tmp/s/x", "ramfs", 0), 0);
	CHECK_EQ(put_file("/tmp/s/x/f", "down"), 4);
	CHECK(file_is("/tmp/p/x/f", "down"));
	CHECK_EQ(z_mount("none", "/tmp/p/y", "ramfs", 0), 0);
	CHECK_EQ(put_file("/tmp/p/y/f", "up"), 2);
	CHECK(!exists("/tmp/s/y/f"));
	/* Unbindable: no bind. */
	CHECK_EQ(z_mount("none", "/tmp/u", "ramfs", 0), 0);
	CHECK_EQ(z_mount("none", "/tmp/u", 0, MS_UNBINDABLE), 0);
	CHECK_EQ(z_mount("/tmp/u", "/tmp/p", 0, MS_BIND), -EINVAL);
	CHECK_EQ(z_umount("/tmp/u"), 0);
	/* This mount exists only on the slave side, so it must be removed by hand. The one on /tmp/s/x
	   takes its copy at /tmp/p/x with it, which leaves /tmp/p free to unmount. */
	CHECK_EQ(z_umount("/tmp/p/y"), 0);
	CHECK_EQ(z_umount("/tmp/s/x"), 0);
	CHECK(!exists("/tmp/p/x/f"));
	CHECK_EQ(z_umount("/tmp/p"), 0);
	CHECK_EQ(z_umount("/tmp/s"), 0);
}

/* In a child: a new ramfs root with the old root moved below it. */
static void pivot_root_child(void)
{
	long pid = z_fork();
	if (pid == 0) {
		int bad = 0;
		/* Failures are gathered with |=, so later steps still run and the exit status is 0 or 1
		   without naming the step. */
		bad |= z_mkdir("/tmp/pr") != 0;
		bad |= z_mount("none", "/tmp/pr", "ramfs", 0) != 0;
		bad |= put_file("/tmp/pr/marker", "first") != 5;
		/* With its root on a mount of its own, the child pivots that mount and not the root the
		   parent uses. chroot leaves the working directory alone, hence the chdir after it. */
		bad |= SYS1(NR_chroot, "/tmp/pr") != 0;
		bad |= SYS1(NR_chdir, "/") != 0;
		bad |= z_mkdir("/new") != 0;
		bad |= z_mount("none", "/new", "ramfs", 0) != 0;
		bad |= z_mkdir("/new/old") != 0;
		bad |= put_file("/new/marker", "second") != 6;
		bad |= z_mkdir("/other") != 0;
		bad |= z_mount("none", "/other", "ramfs", 0) != 0;
		bad |= SYS2(NR_pivot_root, "/new", "/other") != -EINVAL;  /* old place outside */
		bad |= SYS2(NR_pivot_root, "/new", "/new/old") != 0;
		/* After the pivot /new has become /, so its marker reads "second", and the former root
		   with "first" appears at /old. */
		bad |= !file_is("/marker", "second");
		bad |= !file_is("/old/marker", "first");
		bad |= z_umount2("/old", MNT_DETACH) != 0;
		z_exit(bad);
	}
	int st = -1;
	CHECK_EQ(z_wait4((pid_t)pid, &st, 0, 0), pid);
	CHECK_EQ(st, 0);
}

/* In a child without capabilities: every mount call refused. */
static void non_root_refused(void)
{
	CHECK_EQ(z_mkdir("/tmp/nr"), 0);
	long pid = z_fork();
	if (pid == 0) {
		/* A pid of 0 means the caller itself. The user id is not changed, so the refusals below
		   come from the missing capabilities alone. */
		struct { uint32_t version; int pid; } header = { 0x20080522, 0 };
		uint32_t data[6] = { 0 };       /* effective, permitted, inheritable x 2 */
		if (SYS2(NR_capset, &header, data))
			z_exit(2);
		int bad = 0;
		bad |= z_mount("none", "/tmp/nr", "ramfs", 0) != -EPERM;
		bad |= z_mount("/tmp", "/tmp/nr", 0, MS_BIND) != -EPERM;
		bad |= z_umount("/") != -EPERM;
		bad |= SYS2(NR_pivot_root, "/tmp", "/tmp/nr") != -EPERM;
		z_exit(bad);
	}
	int st = -1;
	CHECK_EQ(z_wait4((pid_t)pid, &st, 0, 0), pid);
	CHECK_EQ(st, 0);
}

/* Takes the program's own path, since the close-on-exec check has to execute it again. Descriptor
   a keeps the flag while b has it set and then cleared, so the new program must find a closed and
   b open. */
static void ioctl_commands(char* self)
{
	/* Close on exec, set and cleared, seen by the exec'ed program. */
	long a = z_open("/tests/t_mount", O_RDONLY, 0);
	long b = z_open("/tests/t_mount", O_RDONLY, 0);
	CHECK(a >= 0 && b >= 0);
	CHECK_EQ(z_ioctl((int)a, FIOCLEX, 0), 0);
	CHECK_EQ(SYS2(NR_fcntl, a, F_GETFD), 1);
	CHECK_EQ(z_ioctl((int)b, FIOCLEX, 0), 0);
	CHECK_EQ(z_ioctl((int)b, FIONCLEX, 0), 0);
	long pid = z_fork();
	if (pid == 0) {
		/* Arguments pass through exec only as strings, so the descriptor numbers travel as text
		   and main turns them back with z_atol. */
		char fa[12], fb[12];
		z_snprintf(fa, sizeof(fa), "%ld", a);
		z_snprintf(fb, sizeof(fb), "%ld", b);
		char* argv[] = { self, (char*)"--cloexec", fa, fb, 0 };
		char* envp[] = { 0 };
		z_execve(self, argv, envp);
		/* Reached only when the exec fails; the parent then sees a status of 3 << 8 instead of 0. */
		z_exit(3);
	}
	int st = -1;
	CHECK_EQ(z_wait4((pid_t)pid, &st, 0, 0), pid);
	CHECK_EQ(st, 0);

	/* Bytes readable on a regular file; unknown commands. */
	char buf[4];
	int n = -1;
	CHECK_EQ(z_ioctl((int)a, FIONREAD, &n), 0);
	/* Seeking to the end returns the size, but also moves the offset, so FIONREAD has to be asked
	   before it. From offset 10 the answer must be 10 less. */
	long size = SYS3(NR_lseek, a, 0, 2);
	CHECK_EQ(n, size);
	CHECK_EQ(SYS3(NR_lseek, a, 10, 0), 10);
	CHECK_EQ(z_ioctl((int)a, FIONREAD, &n), 0);
	CHECK_EQ(n, size - 10);
	CHECK_EQ(z_ioctl((int)a, 0x1234, 0), -ENOTTY);
	z_close((int)a);
	z_close((int)b);

	/* A pipe: bytes readable, and a non-blocking empty read. */
	int fds[2];
	CHECK_EQ(z_pipe(fds), 0);
	CHECK_EQ(z_write(fds[1], "abc", 3), 3);
	CHECK_EQ(z_ioctl(fds[0], FIONREAD, &n), 0);
	CHECK_EQ(n, 3);
	CHECK_EQ(z_read(fds[0], buf, 3), 3);
	int on = 1, off = 0;
	/* The pipe is drained but its write end is still open, so without this flag the next read
	   would block instead of returning -EAGAIN. */
	CHECK_EQ(z_ioctl(fds[0], FIONBIO, &on), 0);
	CHECK_EQ(z_read(fds[0], buf, 1), -EAGAIN);
	/* Asynchronous mode through the pipe's own fasync. */
	CHECK_EQ(z_ioctl(fds[0], FIOASYNC, &on), 0);
	CHECK(SYS2(NR_fcntl, fds[0], F_GETFL) & O_ASYNC);
	CHECK_EQ(z_ioctl(fds[0], FIOASYNC, &off), 0);
	CHECK(!(SYS2(NR_fcntl, fds[0], F_GETFL) & O_ASYNC));
	z_close(fds[0]);
	z_close(fds[1]);

	/* A terminal command reaches the driver's own slot. */
	long tty = z_open("/dev/console", O_RDWR, 0);
	CHECK(tty >= 0);
	uint32_t termios[15];
	CHECK_EQ(z_ioctl((int)tty, TCGETS, termios), 0);
	/* The generic command must work here too, on a file whose driver handles ioctls of its own. */
	CHECK_EQ(z_ioctl((int)tty, FIOCLEX, 0), 0);
	CHECK_EQ(SYS2(NR_fcntl, tty, F_GETFD), 1);
	z_close((int)tty);
}

int main(int argc, char** argv, char** envp)
{
	(void)envp;
	/* The count is the program, the flag and two numbers. This branch relies on z_test_done to end
	   the process; otherwise the mount scenarios would run a second time. */
	if (argc == 4 && !z_strcmp(argv[1], "--cloexec")) {
		long a = z_atol(argv[2]), b = z_atol(argv[3]);
		CHECK_EQ(SYS2(NR_fcntl, a, F_GETFD), -EBADF);   /* closed by the exec */
		CHECK_EQ(SYS2(NR_fcntl, b, F_GETFD), 0);        /* kept */
		z_test_done();
	}
	mounts_binds_and_moves();
	read_only_remount();
	busy_and_lazy_unmounts();
	propagation();
	pivot_root_child();
	non_root_refused();
	ioctl_commands(argv[0]);
	z_test_done();
}
