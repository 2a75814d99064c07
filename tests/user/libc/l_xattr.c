/* The extended-attribute calls from user space on filesystems that store
 * no attributes (ramfs, proc): the argument checks in their order, then
 * -EOPNOTSUPP; write access to a read-only mount; the descriptor forms. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

/* Makes the same raw system calls on a ramfs file, a ramfs directory and a proc file, then tries
   bad descriptors and paths, and last a mount turned read-only. main mounts proc and ramfs first
   because the paths lie on them. Mismatches in the table are counted in failures, which decides
   the exit status, so one wrong answer does not hide the later ones. */
static int failures;
#include "../check.h"

/* The calls exactly as given: the C library must not check anything. */
static long set_attr(const char* path, const char* name, const void* value, size_t size, int flags)
{
	return syscall(SYS_setxattr, path, name, value, size, flags);
}

/* Large enough for the 65537-byte row, so that row's size lies wholly within readable memory and
   -E2BIG can only come from the size check. */
static char value[65537];

struct arg_case {
	const char* what;
	int flags;
	int name_len;   /* characters of "user.aaa..."; 0 an empty name, -1 none at all */
	size_t size;
	long want;      /* 0: passes the checks (the filesystem then says EOPNOTSUPP) */
};

/* A row that breaks two rules fixes the order of the checks: the first has bad flags and a null
   name, and must give -EINVAL, not -EFAULT. */
static const struct arg_case cases[] = {
	{ "flags 4 before the name is read", 4, -1, 1, -EINVAL },
	{ "flags 4", 4, 6, 1, -EINVAL },
	{ "no name", 0, -1, 1, -EFAULT },
	{ "255 characters", 0, 255, 1, 0 },
	{ "256 characters", 0, 256, 1, -ERANGE },
	{ "empty name", 0, 0, 1, -ERANGE },
	{ "65536 bytes", 0, 6, 65536, 0 },
	{ "65537 bytes", 0, 6, 65537, -E2BIG },
	{ "create and replace passed on", 3, 6, 1, 0 },
};

static void argument_checks_then_not_supported(const char* path)
{
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		const struct arg_case* c = &cases[i];
		char name[300] = "user.";
		/* name_len includes the prefix: 6 gives "user.a", and 255 adds 250 letters. For 0 the loop
		   adds nothing and the terminator below overwrites the 'u', leaving an empty string. */
		for (int k = 5; k < c->name_len; k++)
			name[k] = 'a';
		if (c->name_len >= 0)
			name[c->name_len] = 0;
		errno = 0;
		long r = set_attr(path, c->name_len < 0 ? NULL : name, value, c->size, c->flags);
		/* syscall returns -1 and a positive errno, while the table holds negative codes. No row
		   expects success: a want of 0 becomes -EOPNOTSUPP. */
		long want = c->want ? c->want : -EOPNOTSUPP;
		if (r != -1 || errno != -want) {
			printf("l_xattr: %s on %s: %ld errno %d, want %ld\n", c->what, path, r, errno, want);
			failures++;
		}
	}
	char buf[64];
	CHECK_RES(syscall(SYS_getxattr, path, "user.a", buf, sizeof(buf)), -EOPNOTSUPP);
	CHECK_RES(syscall(SYS_getxattr, path, "user.a", NULL, 0), -EOPNOTSUPP);
	CHECK_RES(syscall(SYS_lgetxattr, path, "", buf, sizeof(buf)), -ERANGE);
	/* Listing differs from the other calls: having no attributes is an empty list of length 0, not
	   an error. */
	CHECK_RES(syscall(SYS_listxattr, path, buf, sizeof(buf)), 0);
	CHECK_RES(syscall(SYS_llistxattr, path, NULL, 0), 0);
	CHECK_RES(syscall(SYS_removexattr, path, "user.a"), -EOPNOTSUPP);
	CHECK_RES(syscall(SYS_lremovexattr, path, "user.a"), -EOPNOTSUPP);
	CHECK_RES(syscall(SYS_lsetxattr, path, "security.x", "1", 1, 0), -EOPNOTSUPP);
	int fd = open(path, O_RDONLY);
	CHECK_RES(fd >= 0, 1);
	CHECK_RES(syscall(SYS_fsetxattr, fd, "user.a", "1", 1, 4), -EINVAL);
	CHECK_RES(syscall(SYS_fsetxattr, fd, "user.a", "1", 1, 0), -EOPNOTSUPP);
	CHECK_RES(syscall(SYS_fgetxattr, fd, "user.a", buf, sizeof(buf)), -EOPNOTSUPP);
	CHECK_RES(syscall(SYS_flistxattr, fd, buf, sizeof(buf)), 0);
	CHECK_RES(syscall(SYS_fremovexattr, fd, "user.a"), -EOPNOTSUPP);
	close(fd);
}

static void descriptor_and_path_errors(void)
{
	char buf[8];
	CHECK_RES(syscall(SYS_fsetxattr, 999, "user.a", "1", 1, 0), -EBADF);
	CHECK_RES(syscall(SYS_fgetxattr, 999, "user.a", buf, sizeof(buf)), -EBADF);
	CHECK_RES(syscall(SYS_flistxattr, 999, buf, sizeof(buf)), -EBADF);
	CHECK_RES(syscall(SYS_fremovexattr, 999, "user.a"), -EBADF);
	CHECK_RES(syscall(SYS_getxattr, "/x/missing", "user.a", buf, sizeof(buf)), -ENOENT);
	/* Address 1 is not null but is not mapped either, so reading the path itself must fault. */
	CHECK_RES(syscall(SYS_setxattr, (char*)1, "user.a", "1", 1, 0), -EFAULT);
}

/* Changes need write access to the mount before anything else. */
static void read_only_mount_refuses_changes(void)
{
	mkdir("/ro", 0755);
	CHECK_RES(mount("ramfs", "/ro", "ramfs", 0, NULL), 0);
	int fd = open("/ro/f", O_CREAT | O_WRONLY, 0644);
	/* Closed before the remount, since a file still open for writing makes a change to read-only
	   fail with EBUSY. */
	close(fd);
	CHECK_RES(mount("ramfs", "/ro", "ramfs", MS_REMOUNT | MS_RDONLY, NULL), 0);
	CHECK_RES(set_attr("/ro/f", "user.a", "1", 1, 0), -EROFS);
	CHECK_RES(syscall(SYS_removexattr, "/ro/f", "user.a"), -EROFS);
	/* Reads need none. */
	char buf[8];
	CHECK_RES(syscall(SYS_getxattr, "/ro/f", "user.a", buf, sizeof(buf)), -EOPNOTSUPP);
	CHECK_RES(umount("/ro"), 0);
}

int main(void)
{
	mkdir("/proc", 0555);
	/* EBUSY means proc is already mounted there, which serves as well. */
	if (mount("proc", "/proc", "proc", 0, NULL) && errno != EBUSY) {
		printf("mount proc: %d\n", errno);
		return 1;
	}
	mkdir("/r", 0755);
	if (mount("ramfs", "/r", "ramfs", 0, NULL)) {
		printf("mount ramfs: %d\n", errno);
		return 1;
	}
	close(open("/r/f", O_CREAT | O_WRONLY, 0644));
	argument_checks_then_not_supported("/r/f");
	argument_checks_then_not_supported("/r");
	argument_checks_then_not_supported("/proc/self/status");
	descriptor_and_path_errors();
	read_only_mount_refuses_changes();
	umount("/r");
	printf("l_xattr: %d failed\n", failures);
	return failures ? 1 : 0;
}
