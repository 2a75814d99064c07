/* The file, directory and stat calls from a user program: data calls
 * with positions and vectors, bad pointers, huge lengths and bad
 * descriptors, directory operations and records, descriptor tables and
 * working directories across fork, and close-on-exec across execve. */
#include "zrt.h"

enum {
	NR_creat = 8, NR_link = 9, NR_lseek = 19, NR_rename = 38, NR_rmdir = 40, NR_umask = 60,
	NR_symlink = 83, NR_readlink = 85, NR_ftruncate = 93, NR_fchdir = 133, NR_llseek = 140,
	NR_readv = 145, NR_writev = 146, NR_pread64 = 180, NR_pwrite64 = 181, NR_getcwd = 183,
	NR_truncate64 = 193, NR_stat64 = 195, NR_lstat64 = 196, NR_fstat64 = 197, NR_getdents64 = 220,
	NR_fsync = 118, NR_statfs64 = 268,
};
enum { O_DIRECTORY = 0200000, O_CLOEXEC = 02000000, O_EXCL = 0200 };
enum { ENOTEMPTY = 39, ENOTDIR = 20, EEXIST = 17, EISDIR = 21 };
#define KERNEL_PTR ((void*)0xDD100000)

struct iov { void* base; size_t len; };

static long st_size(const unsigned char* st) { long long v; memcpy(&v, st + 44, 8); return (long)v; }
static unsigned st_mode(const unsigned char* st) { unsigned v; memcpy(&v, st + 16, 4); return v; }

static char big[64];   /* a static buffer: far below the end of user space */

static void data_calls(void)
{
	int fd = (int)z_open("/tmp/f", O_CREAT | O_RDWR | O_TRUNC, 0644);
	CHECK(fd >= 0);
	CHECK_EQ(z_write(fd, "hello world", 11), 11);
	CHECK_EQ(SYS3(NR_lseek, fd, 0, 0), 0);
	CHECK_EQ(z_read(fd, big, 0x7fffffff), 11);            /* the size limits a huge count */
	CHECK(!memcmp(big, "hello world", 11));
	char b[8] = { 0 };
	CHECK_EQ(SYS5(NR_pread64, fd, b, 5, 6, 0), 5);
	CHECK(!memcmp(b, "world", 5));
	CHECK_EQ(SYS5(NR_pwrite64, fd, "W", 1, 6, 0), 1);
	long long res = -1;
	CHECK_EQ(SYS5(NR_llseek, fd, 0, 0, &res, 2), 0);
	CHECK_EQ(res, 11);
	struct iov w[2] = { { "ab", 2 }, { "cde", 3 } };
	CHECK_EQ(SYS3(NR_writev, fd, w, 2), 5);
	char r1[7], r2[9];
	struct iov r[2] = { { r1, 7 }, { r2, 9 } };
	CHECK_EQ(SYS3(NR_lseek, fd, 0, 0), 0);
	CHECK_EQ(SYS3(NR_readv, fd, r, 2), 16);
	CHECK(!memcmp(r1, "hello W", 7) && !memcmp(r2, "orldabcde", 9));
	unsigned char st[96];
	CHECK_EQ(SYS2(NR_ftruncate, fd, 5), 0);
	CHECK_EQ(SYS2(NR_fstat64, fd, st), 0);
	CHECK_EQ(st_size(st), 5);
	CHECK_EQ(SYS3(NR_truncate64, "/tmp/f", 100000, 0), 0);
	CHECK_EQ(SYS2(NR_stat64, "/tmp/f", st), 0);
	CHECK_EQ(st_size(st), 100000);
	CHECK_EQ(st_mode(st), 0100644);
	CHECK_EQ(SYS1(NR_fsync, fd), 0);
	CHECK_EQ(z_close(fd), 0);
	CHECK_EQ(z_unlink("/tmp/f"), 0);
}

static void bad_arguments(void)
{
	unsigned char st[96];
	CHECK_EQ(z_open(KERNEL_PTR, O_RDONLY, 0), -EFAULT);
	CHECK_EQ(z_open(0, O_RDONLY, 0), -EFAULT);
	CHECK_EQ(z_open("", O_RDONLY, 0), -ENOENT);
	CHECK_EQ(SYS2(NR_stat64, "/tests", KERNEL_PTR), -EFAULT);
	CHECK_EQ(z_read(-1, big, 1), -EBADF);
	CHECK_EQ(z_close(-1), -EBADF);
	CHECK_EQ(SYS2(NR_fstat64, 1000, st), -EBADF);
	int fd = (int)z_open("/tmp/g", O_CREAT | O_RDWR | O_TRUNC, 0644);
	CHECK(fd >= 0);
	CHECK_EQ(z_write(fd, KERNEL_PTR, 16), -EFAULT);
	CHECK_EQ(z_write(fd, 0, 16), -EFAULT);
	CHECK_EQ(z_write(fd, "x", 1), 1);
	CHECK_EQ(SYS3(NR_lseek, fd, 0, 0), 0);
	CHECK_EQ(z_read(fd, KERNEL_PTR, 1), -EFAULT);
	CHECK_EQ(z_read(fd, (void*)0xDCFFFFF0, 0x20), -EFAULT);
	CHECK_EQ(SYS3(NR_lseek, fd, 0, 3), -EINVAL);
	CHECK_EQ(SYS3(NR_statfs64, "/tmp", 88, st), -EINVAL);
	/* A failed rename leaves the name. */
	CHECK_EQ(SYS2(NR_rename, "/tmp/g", KERNEL_PTR), -EFAULT);
	CHECK_EQ(SYS2(NR_stat64, "/tmp/g", st), 0);
	CHECK_EQ(z_close(fd), 0);
	CHECK_EQ(z_unlink("/tmp/g"), 0);
}

static int dents_has(const char* buf, long n, const char* name)
{
	for (long off = 0; off < n;) {
		unsigned short reclen;
		memcpy(&reclen, buf + off + 16, 2);
		if (!z_strcmp(buf + off + 19, name))
			return 1;
		off += reclen;
	}
	return 0;
}

static void directories(void)
{
	CHECK_EQ(SYS2(NR_mkdir, "/tmp/d", 0755), 0);
	CHECK_EQ(SYS2(NR_mkdir, "/tmp/d", 0755), -EEXIST);
	CHECK_EQ(SYS1(NR_chdir, "/tmp/d"), 0);
	char cwd[64];
	CHECK_EQ(SYS2(NR_getcwd, cwd, sizeof(cwd)), 7);
	CHECK(!z_strcmp(cwd, "/tmp/d"));
	CHECK_EQ(SYS2(NR_getcwd, cwd, 3), -34);              /* ERANGE */
	CHECK_EQ(z_close((int)SYS2(NR_creat, "a", 0644)), 0);
	CHECK_EQ(SYS2(NR_rename, "a", "c"), 0);
	CHECK_EQ(SYS2(NR_link, "c", "e"), 0);
	CHECK_EQ(SYS2(NR_symlink, "c", "l"), 0);
	char t[16] = { 0 };
	CHECK_EQ(SYS3(NR_readlink, "l", t, sizeof(t)), 1);
	CHECK_EQ(t[0], 'c');
	unsigned char st[96];
	CHECK_EQ(SYS2(NR_lstat64, "l", st), 0);
	CHECK_EQ(st_mode(st) & 0170000, 0120000);
	CHECK_EQ(SYS2(NR_stat64, "l", st), 0);
	CHECK_EQ(st_mode(st) & 0170000, 0100000);
	int dfd = (int)z_open(".", O_RDONLY | O_DIRECTORY, 0);
	CHECK(dfd >= 0);
	static char dents[1024];
	long n = SYS3(NR_getdents64, dfd, dents, sizeof(dents));
	CHECK(n > 0);
	CHECK(dents_has(dents, n, ".") && dents_has(dents, n, "..") && dents_has(dents, n, "c") &&
	      dents_has(dents, n, "e") && dents_has(dents, n, "l") && !dents_has(dents, n, "a"));
	CHECK_EQ(SYS3(NR_getdents64, dfd, KERNEL_PTR, sizeof(dents)), -EFAULT);
	CHECK_EQ(SYS1(NR_rmdir, "/tmp/d"), -ENOTEMPTY);
	CHECK_EQ(SYS1(NR_chdir, "c"), -ENOTDIR);
	CHECK_EQ(SYS1(NR_chdir, "/"), 0);
	CHECK_EQ(SYS1(NR_fchdir, dfd), 0);                    /* back through the descriptor */
	CHECK_EQ(z_unlink("l"), 0);
	CHECK_EQ(z_unlink("e"), 0);
	CHECK_EQ(z_unlink("c"), 0);
	CHECK_EQ(SYS1(NR_chdir, "/"), 0);
	CHECK_EQ(SYS1(NR_rmdir, "/tmp/d"), 0);
	CHECK_EQ(z_close(dfd), 0);
}

/* A child gets a copy of the table (its closes stay its own) whose files
 * are the parent's (the position is shared), and its own directory and
 * mask. */
static void across_fork(void)
{
	int fd = (int)z_open("/tmp/h", O_CREAT | O_RDWR | O_TRUNC, 0644);
	CHECK(fd >= 0);
	long old_mask = SYS1(NR_umask, 022);
	long pid = z_fork();
	if (pid == 0) {
		int ok = z_write(fd, "abc", 3) == 3 && z_close(fd) == 0 && SYS1(NR_chdir, "/tmp") == 0 &&
			SYS1(NR_umask, 077) == 022;
		z_exit(ok ? 0 : 1);
	}
	int status = -1;
	CHECK_EQ(z_wait4((pid_t)pid, &status, 0, 0), pid);
	CHECK_EQ(status, 0);
	CHECK_EQ(SYS3(NR_lseek, fd, 0, 1), 3);
	char cwd[16];
	CHECK_EQ(SYS2(NR_getcwd, cwd, sizeof(cwd)), 2);
	CHECK_EQ(SYS1(NR_umask, old_mask), 022);
	CHECK_EQ(z_close(fd), 0);
	CHECK_EQ(z_unlink("/tmp/h"), 0);
}

/* After execve only the descriptors without close-on-exec are open. */
static void close_on_exec(void)
{
	int drop = (int)z_open("/tests", O_RDONLY | O_CLOEXEC, 0);
	int keep = (int)z_open("/tests", O_RDONLY, 0);
	CHECK(drop >= 0 && keep >= 0);
	long pid = z_fork();
	if (pid == 0) {
		char a[12], b[12];
		z_snprintf(a, sizeof(a), "%d", drop);
		z_snprintf(b, sizeof(b), "%d", keep);
		char* argv[] = { "/tests/t_files", "check-exec", a, b, 0 };
		z_execve(argv[0], argv, z_environ);
		z_exit(2);
	}
	int status = -1;
	CHECK_EQ(z_wait4((pid_t)pid, &status, 0, 0), pid);
	CHECK_EQ(status, 0);
	CHECK_EQ(z_close(drop), 0);
	CHECK_EQ(z_close(keep), 0);
}

int main(int argc, char** argv, char** envp)
{
	if (argc == 4 && !z_strcmp(argv[1], "check-exec")) {
		unsigned char st[96];
		int dropped = SYS2(NR_fstat64, (int)z_atol(argv[2]), st) == -EBADF;
		int kept = SYS2(NR_fstat64, (int)z_atol(argv[3]), st) == 0;
		return dropped && kept ? 0 : 1;
	}
	data_calls();
	bad_arguments();
	directories();
	across_fork();
	close_on_exec();
	z_test_done();
}
