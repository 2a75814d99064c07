/* runas UID DIR PROGRAM ARGS...: drops every group and takes UID as real,
 * effective and saved user and group id, changes to DIR, then execs
 * PROGRAM (for running a fuzzer unprivileged from a root shell).  The ids
 * are checked after the change: a failure to drop them must not run the
 * program as root. */
#include "zrt.h"

enum { NR_setgroups32 = 206, NR_setresuid32 = 208, NR_setresgid32 = 210, NR_getuid32 = 199,
       NR_geteuid32 = 201 };

int main(int argc, char** argv, char** envp)
{
	if (argc < 4) {
		z_printf("usage: runas UID DIR PROGRAM ARGS...\n");
		return 2;
	}
	long id = z_atol(argv[1]);
	long r;
	if ((r = SYS2(NR_setgroups32, 0, 0)) < 0 || (r = SYS3(NR_setresgid32, id, id, id)) < 0 ||
	    (r = SYS3(NR_setresuid32, id, id, id)) < 0) {
		z_printf("runas: dropping to uid %ld failed: %ld\n", id, r);
		return 1;
	}
	if (SYS0(NR_getuid32) != id || SYS0(NR_geteuid32) != id) {
		z_printf("runas: still not uid %ld\n", id);
		return 1;
	}
	if ((r = SYS1(NR_chdir, argv[2])) < 0) {
		z_printf("runas: chdir %s: %ld\n", argv[2], r);
		return 1;
	}
	r = z_execve(argv[3], argv + 3, envp);
	z_printf("runas: exec %s: %ld\n", argv[3], r);
	return 127;
}
