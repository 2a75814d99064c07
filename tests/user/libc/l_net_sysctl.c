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


static int failures;

static const char* const per_ns[] = { "/proc/sys/net/core/somaxconn", "/proc/sys/net/ipv4/icmp_echo_ignore_all" };
static const char* const shared[] = { "/proc/sys/net/core/wmem_max", "/proc/sys/net/ipv4/ipfrag_max_dist" };

static char saved[4][32];


/* In a child: become uid 1000 with CAP_NET_ADMIN kept or not, and check
 * every write gives the expected result (the value written back is the
 * one read, so nothing changes). */
static int child(int keep_net_admin)
{
	int r = become_user_1000(keep_net_admin);
	if (r)
		return r;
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
