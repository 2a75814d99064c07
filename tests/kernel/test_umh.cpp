// User-mode helpers with the user test initrd as the root: programs run
// from the kernel in the three wait modes, failing execs, empty paths and
// module-request names.
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/kmod.h>
#include <zuvex/ktest.h>
#include <zuvex/sched.h>
#include <zuvex/string.h>
#include <zuvex/syscalls.h>
#include "ktest_threads.h"

namespace {

char path_exit[] = "/tests/t_exit_arg";
char path_missing[] = "/no/such/helper";

int run(char* path, const char* arg, int wait)
{
	char* argv[] = { path, const_cast<char*>(arg), nullptr };
	char* envp[] = { const_cast<char*>("HOME=/"), nullptr };
	return call_usermodehelper(path, argv, envp, wait);
}

void helper_wait_modes(ktest_ctx* t)
{
	struct {
		char* path;
		const char* arg;
		int wait;
		int result;
	} cases[] = {
		{ path_exit, "0", UMH_WAIT_PROC, 0 },
		{ path_exit, "1", UMH_WAIT_PROC, 1 << 8 },   // the raw wait status
		{ path_exit, "7", UMH_WAIT_PROC, 7 << 8 },
		{ path_exit, "7", UMH_WAIT_EXEC, 0 },        // started: the exit is not waited for
		{ path_missing, "0", UMH_WAIT_PROC, -ENOENT },
		{ path_missing, "0", UMH_WAIT_EXEC, -ENOENT },
		{ path_missing, "0", UMH_NO_WAIT, 0 },
	};
	for (auto& c : cases)
		KT_EXPECT_EQ(t, run(c.path, c.arg, c.wait), c.result);
	ktest_yield_n(20);   // the no-wait and exec-only helpers finish
}

// An empty path runs nothing, in every wait mode, and says so: a module
// request with the loader program cleared is not a loader that ran and
// succeeded.
void empty_helper_path_reported_as_success(ktest_ctx* t)
{
	char empty[] = "";
	static const int modes[] = { UMH_NO_WAIT, UMH_WAIT_EXEC, UMH_WAIT_PROC };
	for (int wait : modes)
		KT_EXPECT_EQ(t, run(empty, "0", wait), -ENOENT);
	char saved[sizeof(modprobe_path)];
	memcpy(saved, modprobe_path, sizeof(saved));
	modprobe_path[0] = 0;
	KT_EXPECT_EQ(t, request_module("%s", "no-loader"), -ENOENT);
	memcpy(modprobe_path, saved, sizeof(saved));
}

void module_request_names(ktest_ctx* t)
{
	char name[61];
	memset(name, 'm', sizeof(name));
	name[60] = 0;
	KT_EXPECT_EQ(t, request_module("%s", name), -ENAMETOOLONG);
	name[59] = 0;
	// 59 characters run the loader program, which this root does not have.
	KT_EXPECT_EQ(t, request_module("%s", name), -ENOENT);
}

// Only a boot with the user test initrd has the helper program.
bool helper_program_present()
{
	return sys_access(ktest_kbuf(path_exit), 0) == 0;
}

} // namespace

KTEST_SUITE_ENABLED(umh, helper_program_present, KTEST_CASE(helper_wait_modes),
	KTEST_CASE(empty_helper_path_reported_as_success), KTEST_CASE(module_request_names));
