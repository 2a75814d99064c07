/* The socket multiplexing call from the project's own runtime: the table
 * of its 18 sub-calls with netlink as the family (socketcall_table.h). */
#include "zrt.h"
#include "socketcall_table.h"

static long rt_sc(int call, unsigned long* args) { return SYS2(102, call, args); }
static long rt_fcntl(int fd, int cmd) { return SYS3(55, fd, cmd, 0); }
static long rt_close(int fd) { return SYS1(6, fd); }

static void rt_check(int ok, const char* what, long got, long want)
{
	if (!ok)
		z_printf("FAIL %s: %ld, want %ld\n", what, got, want);
	z_check(ok, 0, 0, 0);
}

int main(int argc, char** argv, char** envp)
{
	struct st_env e = { rt_sc, rt_fcntl, rt_close, rt_check, 0 };
	e.regfd = (int)SYS3(5, "/init", O_RDONLY, 0);
	CHECK(e.regfd >= 0);
	st_run_table(&e);
	z_test_done();
}
