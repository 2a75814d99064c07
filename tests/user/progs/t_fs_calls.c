/* Calls that used to answer ENOSYS: ustat of a mounted device, vhangup
 * (only with the terminal-configuration capability), sendfile and
 * sendfile64 between files and into a pipe with their offset rules, the
 * System V IPC multiplexer's argument checks, and the obsolete bdflush
 * (administrators only, warned about five times a boot, function 1 ends
 * the caller). */
#include "zrt.h"

enum {
	NR_ustat = 62, NR_lseek = 19, NR_setsid = 66, NR_vhangup = 111, NR_ipc = 117, NR_sendfile = 187,
	NR_sendfile64 = 239, NR_stat64 = 195, NR_setuid32 = 213, NR_bdflush = 134, NR_syslog = 103,
};
enum { EOVERFLOW = 75, ESPIPE_ = 29, ENOSYS_ = 38 };
#define KERNEL_PTR ((void*)0xDD100000)

static char buf[8192];

static int make_file(const char* path, int n)
{
	int fd = (int)z_open(path, O_CREAT | O_RDWR | O_TRUNC, 0644);
	for (int i = 0; i < n; i++)
		buf[i] = (char)('a' + i % 26);
	CHECK_EQ(z_write(fd, buf, (size_t)n), n);
	return fd;
}

static void ustat_answered_enosys(void)
{
	unsigned char st[96];
	CHECK_EQ(SYS2(NR_stat64, "/", st), 0);
	unsigned dev;
	memcpy(&dev, st, 4);
	unsigned rec[5] = { 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff };
	CHECK_EQ(SYS2(NR_ustat, dev, rec), 0);
	/* The two text fields come back empty. */
	CHECK_EQ(rec[2], 0);
	CHECK_EQ(rec[3], 0);
	CHECK_EQ(rec[4], 0);
	CHECK_EQ(SYS2(NR_ustat, 0xfff0f, rec), -EINVAL);       /* nothing mounted from it */
	CHECK_EQ(SYS2(NR_ustat, dev, KERNEL_PTR), -EFAULT);
}

/* Runs body in a child, as uid 1000 when unprivileged (a refused setuid
 * exits 2), and gives the child's wait status. */
static int child_status(int unprivileged, int (*body)(void))
{
	long pid = z_fork();
	if (pid == 0) {
		if (unprivileged && SYS1(NR_setuid32, 1000))
			z_exit(2);
		z_exit(body());
	}
	int status = -1;
	CHECK_EQ(z_waitpid((pid_t)pid, &status, 0), pid);
	return status;
}

static int vhangup_in_own_session(void)
{
	if (SYS0(NR_setsid) < 0)
		return 2;
	return SYS0(NR_vhangup) == 0 ? 0 : 3;
}

static int vhangup_refused(void) { return SYS0(NR_vhangup) == -EPERM ? 0 : 3; }

static void vhangup_answered_enosys(void)
{
	/* As root in a session of its own (no terminal to hang up): 0. */
	CHECK_EQ(child_status(0, vhangup_in_own_session), 0);
	/* Without the capability: EPERM. */
	CHECK_EQ(child_status(1, vhangup_refused), 0);
}

static void sendfile_answered_enosys(void)
{
	int in = make_file("/tmp/sf_in", 6000);
	int out = (int)z_open("/tmp/sf_out", O_CREAT | O_RDWR | O_TRUNC, 0644);
	CHECK(in >= 0 && out >= 0);
	/* With an offset: the input's own position stays where it was. */
	CHECK_EQ(SYS3(NR_lseek, in, 100, 0), 100);
	int off = 10;
	CHECK_EQ(SYS4(NR_sendfile, out, in, &off, 5000), 5000);
	CHECK_EQ(off, 5010);
	CHECK_EQ(SYS3(NR_lseek, in, 0, 1), 100);
	CHECK_EQ(SYS3(NR_lseek, out, 0, 1), 5000);
	static char back[6000];
	CHECK_EQ(SYS3(NR_lseek, out, 0, 0), 0);
	CHECK_EQ(z_read(out, back, sizeof(back)), 5000);
	CHECK(!memcmp(back, buf + 10, 5000));
	/* Without one: from the input's position, which advances; short at the end. */
	CHECK_EQ(SYS4(NR_sendfile, out, in, 0, 100000), 5900);
	CHECK_EQ(SYS3(NR_lseek, in, 0, 1), 6000);
	CHECK_EQ(SYS4(NR_sendfile, out, in, 0, 10), 0);
	/* sendfile64 with a 64-bit offset. */
	long long off64 = 5990;
	CHECK_EQ(SYS4(NR_sendfile64, out, in, &off64, 100), 10);
	CHECK_EQ(off64, 6000);
	/* Into a pipe. */
	int p[2];
	CHECK_EQ(z_pipe(p), 0);
	off = 0;
	CHECK_EQ(SYS4(NR_sendfile, p[1], in, &off, 26), 26);
	char line[26];
	CHECK_EQ(z_read(p[0], line, 26), 26);
	CHECK(!memcmp(line, "abcdefghijklmnopqrstuvwxyz", 26));
	/* Errors. */
	off = 0;
	CHECK_EQ(SYS4(NR_sendfile, out, 999, &off, 1), -EBADF);
	CHECK_EQ(SYS4(NR_sendfile, 999, in, &off, 1), -EBADF);
	int ro = (int)z_open("/tmp/sf_in", O_RDONLY, 0), wo = (int)z_open("/tmp/sf_in", O_WRONLY, 0);
	CHECK_EQ(SYS4(NR_sendfile, out, wo, &off, 1), -EBADF);   /* input not readable */
	CHECK_EQ(SYS4(NR_sendfile, ro, in, &off, 1), -EBADF);    /* output not writable */
	CHECK_EQ(SYS4(NR_sendfile, out, in, KERNEL_PTR, 1), -EFAULT);
	CHECK_EQ(SYS4(NR_sendfile64, out, in, (void*)1, 1), -EFAULT);
	/* A pipe has no splice read, which the input needs before its offset
	 * is looked at (an offset on a socket input: -ESPIPE, in l_splice). */
	CHECK_EQ(SYS4(NR_sendfile, out, p[0], &off, 1), -EINVAL);
	off = -1;
	CHECK_EQ(SYS4(NR_sendfile, out, in, &off, 1), -EINVAL);
	/* The 32-bit offset ends at 2^31-1. */
	off = 0x7fffffff;
	CHECK_EQ(SYS4(NR_sendfile, out, in, &off, 1), -EOVERFLOW);
	off = 0x7ffffffe;
	CHECK_EQ(SYS4(NR_sendfile, out, in, &off, 100), 0);   /* past the end of the file: nothing */
	z_close(ro);
	z_close(wo);
	z_close(p[0]);
	z_close(p[1]);
	z_close(in);
	z_close(out);
	z_unlink("/tmp/sf_in");
	z_unlink("/tmp/sf_out");
}

/* The multiplexer's decoding: unknown operations, the argument word of
 * semctl and the old msgrcv record it reads itself, version 1 of shmat
 * for kernel callers only; the known operations reach their handlers
 * (an empty table answers -EINVAL for id 0). */
static void ipc_multiplexer_decodes(void)
{
	int word = 0;
	int rec[2] = { 0, 0 };
	CHECK_EQ(SYS6(NR_ipc, 99, 0, 0, 0, 0, 0), -ENOSYS_);        /* an unknown operation */
	CHECK_EQ(SYS6(NR_ipc, 1, 0, 0, 0, 0, 0), -EINVAL);          /* semop of no operations */
	CHECK_EQ(SYS6(NR_ipc, 3, 0, 0, 0, 0, 0), -EINVAL);          /* control without its argument */
	CHECK_EQ(SYS6(NR_ipc, 3, 0, 0, 0, KERNEL_PTR, 0), -EFAULT);
	CHECK_EQ(SYS6(NR_ipc, 3, 0, 0, 12, &word, 0), -EINVAL);     /* GETVAL of no set */
	CHECK_EQ(SYS6(NR_ipc, 12, 0, 0, 0, 0, 0), -EINVAL);         /* old message receive without its record */
	CHECK_EQ(SYS6(NR_ipc, 12, 0, 0, 0, KERNEL_PTR, 0), -EFAULT);
	CHECK_EQ(SYS6(NR_ipc, 12, 0, 0, 0, rec, 0), -EINVAL);       /* no queue 0 */
	CHECK_EQ(SYS6(NR_ipc, (1 << 16) | 12, 0, 0, 0, 0, 0), -EINVAL);
	CHECK_EQ(SYS6(NR_ipc, (1 << 16) | 21, 0, 0, 0, 0, 0), -EINVAL);   /* kernel callers only */
	CHECK_EQ(SYS6(NR_ipc, 21, 0, 0, &word, 0, 0), -EINVAL);     /* no segment 0 */
	CHECK_EQ(SYS6(NR_ipc, 23, 0, 0, 0, 0, 0), -EINVAL);         /* a segment of 0 bytes */
	long id = SYS6(NR_ipc, 2, 0, 1, 0600, 0, 0);                 /* semget of a private set */
	CHECK(id >= 0);
	CHECK_EQ(SYS6(NR_ipc, 3, id, 0, 0, &word, 0), 0);           /* IPC_RMID */
}

/* The times the kernel log holds the obsolete-call warning. */
static int bdflush_warnings(void)
{
	static char log[1 << 18];
	long n = SYS3(NR_syslog, 3, log, sizeof(log) - 1);
	CHECK(n > 0);
	if (n <= 0)
		return -1;
	log[n] = 0;
	static const char line[] = "warning: process `t_fs_calls' used the obsolete bdflush system call\n";
	int count = 0;
	for (long i = 0; i + (long)sizeof(line) - 1 <= n; i++)
		if (!z_strncmp(log + i, line, sizeof(line) - 1))
			count++;
	return count;
}

static int bdflush_as_administrator(void)
{
	if (SYS2(NR_bdflush, 2, 0) != 0)
		return 2;
	SYS2(NR_bdflush, 1, 0);
	return 3;
}

static int bdflush_refused(void)
{
	if (SYS2(NR_bdflush, 2, 0) != -EPERM)
		return 3;
	return SYS2(NR_bdflush, 1, 0) == -EPERM ? 0 : 4;
}

static void bdflush_answered_enosys(void)
{
	/* An administrator's call answers 0; function 1 ends the caller with
	 * status 0, as the old daemon's start did. */
	CHECK_EQ(child_status(0, bdflush_as_administrator), 0);
	/* Anyone else gets EPERM, function 1 too, and is not ended. */
	CHECK_EQ(child_status(1, bdflush_refused), 0);
	/* Two warnings so far; more calls print no more than five in all. */
	CHECK_EQ(bdflush_warnings(), 2);
	for (int i = 0; i < 6; i++)
		CHECK_EQ(SYS2(NR_bdflush, 0, 0), 0);
	CHECK_EQ(bdflush_warnings(), 5);
}

int main(int argc, char** argv, char** envp)
{
	(void)argc;
	(void)argv;
	(void)envp;
	ustat_answered_enosys();
	vhangup_answered_enosys();
	sendfile_answered_enosys();
	ipc_multiplexer_decodes();
	bdflush_answered_enosys();
	z_test_done();
}
