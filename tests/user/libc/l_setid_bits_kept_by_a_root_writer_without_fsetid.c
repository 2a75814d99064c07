/* A write or truncation drops the set-user-id bit, and set-group-id with
 * group execute, unless the writer holds CAP_FSETID.  The bits were once
 * kept by any writer whose filesystem uid was 0 (even without the
 * capability) and never dropped by a truncation. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include "../check.h"

static int failures;

enum writer { NON_OWNER, ROOT_WITHOUT_FSETID, ROOT };
enum op { WRITE, FTRUNCATE, TRUNCATE };
static const char* const writer_names[] = { "uid 1000", "uid 0 without CAP_FSETID", "uid 0" };
static const char* const op_names[] = { "write", "ftruncate", "truncate" };

struct cap_header { unsigned version; int pid; };
struct cap_data { unsigned effective, permitted, inheritable; };
#define CAP_FSETID_BIT 4

static int become(enum writer w)
{
	if (w == NON_OWNER)
		return setresgid(1000, 1000, 1000) || setresuid(1000, 1000, 1000) ? -1 : 0;
	if (w == ROOT_WITHOUT_FSETID) {
		struct cap_header h = { 0x20080522, 0 };
		struct cap_data d[2];
		if (syscall(SYS_capget, &h, d))
			return -1;
		d[0].effective &= ~(1u << CAP_FSETID_BIT);
		return syscall(SYS_capset, &h, d) ? -1 : 0;
	}
	return 0;
}

/* The mode the file has after the writer's operation, or -1. */
static int mode_after(const char* path, unsigned mode, enum writer w, enum op o)
{
	int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
	if (fd < 0 || write(fd, "0123456789", 10) != 10 || fchown(fd, 0, 0) || fchmod(fd, mode))
		return -1;
	close(fd);
	pid_t pid = fork();
	if (pid == 0) {
		if (become(w))
			_exit(2);
		if (o == TRUNCATE)
			_exit(truncate(path, 4) ? 3 : 0);
		fd = open(path, O_WRONLY);
		if (fd < 0)
			_exit(4);
		if (o == WRITE)
			_exit(pwrite(fd, "x", 1, 2) == 1 ? 0 : 5);
		_exit(ftruncate(fd, 4) ? 6 : 0);
	}
	int status;
	if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status)) {
		printf("writer failed: status %#x\n", status);
		return -1;
	}
	struct stat st;
	return stat(path, &st) ? -1 : (int)(st.st_mode & 07777);
}

int main(void)
{
	static const struct { unsigned mode, dropped; } modes[] = {
		{ 04777, 00777 },
		{ 06777, 00777 },
		{ 02777, 00777 },
		/* set-group-id without group execute marks mandatory locking */
		{ 02767, 02767 },
		{ 00777, 00777 },
	};
	mkdir("/t", 0755);
	CHECK(mount("none", "/t", "tmpfs", 0, NULL) == 0);
	const char* const paths[] = { "/t/f", "/tmp/f" };
	for (unsigned p = 0; p < 2; p++)
		for (unsigned w = NON_OWNER; w <= ROOT; w++)
			for (unsigned o = WRITE; o <= TRUNCATE; o++)
				for (unsigned m = 0; m < sizeof(modes) / sizeof(modes[0]); m++) {
					int want = (int)(w == ROOT ? modes[m].mode : modes[m].dropped);
					int got = mode_after(paths[p], modes[m].mode, w, o);
					if (got != want) {
						printf("FAIL %s: %s by %s of mode %o: %o, want %o\n", paths[p],
						       op_names[o], writer_names[w], modes[m].mode, got, want);
						failures++;
					}
				}
	printf("l_setid_bits_kept_by_a_root_writer_without_fsetid: %d failed\n", failures);
	return failures ? 1 : 0;
}
