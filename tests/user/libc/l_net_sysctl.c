/* Who may write the network tunables: root writes them; a user without the
 * network administration capability is refused (EACCES) on both the
 * per-namespace entries (net/core/somaxconn, net/ipv4/icmp_echo_ignore_all)
 * and the shared ones (net/core/wmem_max); a user who kept the capability
 * writes the per-namespace entries but not the shared ones; reads stay
 * open to everyone. */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include "../check.h"
#include "control_files.h"

#define CAP_NET_ADMIN 12
#define PR_SET_KEEPCAPS 8
int prctl(int, ...);

struct cap_header { uint32_t version; int pid; };
struct cap_data { uint32_t effective, permitted, inheritable; };

static int failures;

static const char* const per_ns[] = { "/proc/sys/net/core/somaxconn", "/proc/sys/net/ipv4/icmp_echo_ignore_all" };
static const char* const shared[] = { "/proc/sys/net/core/wmem_max", "/proc/sys/net/ipv4/ipfrag_max_dist" };

static char saved[4][32];


/* In a child: become uid 1000 with CAP_NET_ADMIN kept or not, and check
 * every write gives the expected result (the value written back is the
 * one read, so nothing changes). */
static int child(int keep_net_admin)
{
	if (keep_net_admin && prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0))
		return 10;
	if (setgid(1000) || setuid(1000))
		return 11;
	if (keep_net_admin) {
		struct cap_header h = { 0x20080522, 0 };
		struct cap_data d[2];
		memset(d, 0, sizeof(d));
		d[0].permitted = d[0].effective = 1u << CAP_NET_ADMIN;
		if (syscall(SYS_capset, &h, d))
			return 12;
	}
	for (int i = 0; i < 2; i++) {
		char now[32];
		CHECK(read_file(per_ns[i], now, sizeof(now)) > 0);
		long want = keep_net_admin ? (long)strlen(now) : -EACCES;
		CHECK_EQ(write_file(per_ns[i], now), want);
		CHECK(read_file(shared[i], now, sizeof(now)) > 0);
		CHECK_EQ(write_file(shared[i], now), -EACCES);
	}
	return failures != 0;
}

int main(void)
{
	for (int i = 0; i < 2; i++) {
		CHECK(read_file(per_ns[i], saved[i], sizeof(saved[i])) > 0);
		CHECK(read_file(shared[i], saved[2 + i], sizeof(saved[2 + i])) > 0);
	}
	/* Root writes all of them. */
	CHECK_EQ(write_file("/proc/sys/net/core/somaxconn", "200"), 3);
	char buf[32];
	CHECK(read_file("/proc/sys/net/core/somaxconn", buf, sizeof(buf)) > 0 && !strcmp(buf, "200\n"));
	for (int i = 0; i < 2; i++) {
		CHECK_EQ(write_file(per_ns[i], saved[i]), (long)strlen(saved[i]));
		CHECK_EQ(write_file(shared[i], saved[2 + i]), (long)strlen(saved[2 + i]));
	}
	for (int keep = 0; keep < 2; keep++) {
		pid_t c = fork();
		if (c == 0)
			_exit(child(keep));
		int st = 0;
		CHECK(waitpid(c, &st, 0) == c);
		if (!WIFEXITED(st) || WEXITSTATUS(st)) {
			printf("l_net_sysctl: the %s child failed (%x)\n", keep ? "administrator" : "user", st);
			failures++;
		}
	}
	for (int i = 0; i < 2; i++)
		CHECK(read_file(per_ns[i], buf, sizeof(buf)) > 0 && !strcmp(buf, saved[i]));
	printf("l_net_sysctl: %d failures\n", failures);
	return failures != 0;
}
