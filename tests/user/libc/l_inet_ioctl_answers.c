/* The IPv4 address ioctls' answers before they touch a device: an
 * unreadable request is EFAULT for every command that reaches them, the
 * interface-flag commands they do not handle are EINVAL, a missing device
 * ENODEV, a label without an address EADDRNOTAVAIL, and a write checks
 * CAP_NET_ADMIN (EACCES) before it looks at the address family (EINVAL). */
#define _GNU_SOURCE
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include "probe_check.h"

/* Puts each request to the kernel through one UDP socket and compares the resulting errno with an
   expected value. The first pass hands over an inaccessible page, the second runs a table of
   well-formed requests, and a forked child repeats a few after giving up root. The table has to
   run as root, since its write cases expect EINVAL, ENODEV or EADDRNOTAVAIL, and an unprivileged
   caller would be refused with EACCES first. */
enum { K_SIOCSIFPFLAGS = 0x8934, K_SIOCGIFPFLAGS = 0x8935 };

/* Folds the result into one number, 0 for success or the errno, so a table can hold both; errno is
   read only after a failure, so a stale value cannot show up. */
static int answer(int s, unsigned long cmd, void* arg) { return ioctl(s, cmd, arg) < 0 ? errno : 0; }

static struct ifreq request(const char* name, int family)
{
	struct ifreq r;
	memset(&r, 0, sizeof r);
	/* Copies at most 15 characters; the memset above supplies the terminating NUL. */
	strncpy(r.ifr_name, name, IFNAMSIZ - 1);
	r.ifr_addr.sa_family = (sa_family_t)family;
	return r;
}

/* Unprivileged: a write is refused for the capability whatever it carries. */
static int unprivileged(int s)
{
	/* Dropping root cannot be undone, so this runs in a child. The socket was opened by the
	   privileged parent, which makes the EACCES below a check of the caller, not of the opener. */
	if (setuid(65534) != 0)
		return 1 << 0;
	/* One bit for each failed check, returned as the exit code: if both writes go wrong the code
	   is 2 | 4 = 6 and the parent prints status 0x600. */
	int bad = 0;
	struct ifreq r = request("lo", AF_INET6);
	/* As root the same request yields EINVAL for its family, so EACCES here shows which check
	   comes first. */
	if (answer(s, SIOCSIFADDR, &r) != EACCES)
		bad |= 1 << 1;
	r = request("lo", AF_INET);
	if (answer(s, SIOCSIFNETMASK, &r) != EACCES)
		bad |= 1 << 2;
	r = request("lo", AF_INET);
	if (answer(s, SIOCGIFADDR, &r) != 0)
		bad |= 1 << 3;
	return bad;
}

int main(void)
{
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	/* PROT_NONE keeps the address reserved but unreadable, so copying the request in must fault. */
	void* hole = mmap(NULL, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (s < 0 || hole == MAP_FAILED) {
		perror("setup");
		return 1;
	}
	static const struct {
		unsigned long cmd;
		const char* name;
	} cmds[] = {
		{ SIOCGIFADDR, "SIOCGIFADDR" }, { SIOCSIFADDR, "SIOCSIFADDR" },
		{ SIOCGIFBRDADDR, "SIOCGIFBRDADDR" }, { SIOCSIFBRDADDR, "SIOCSIFBRDADDR" },
		{ SIOCGIFNETMASK, "SIOCGIFNETMASK" }, { SIOCSIFNETMASK, "SIOCSIFNETMASK" },
		{ SIOCGIFDSTADDR, "SIOCGIFDSTADDR" }, { SIOCSIFDSTADDR, "SIOCSIFDSTADDR" },
		{ SIOCSIFFLAGS, "SIOCSIFFLAGS" }, { K_SIOCSIFPFLAGS, "SIOCSIFPFLAGS" },
		{ K_SIOCGIFPFLAGS, "SIOCGIFPFLAGS" },
	};
	for (unsigned i = 0; i < sizeof cmds / sizeof cmds[0]; i++) {
		/* The private-flag commands also expect EFAULT here, though a readable request gets them
		   EINVAL: the copy comes before the command is judged. */
		int e = answer(s, cmds[i].cmd, hole);
		CHECK_MSG(e == EFAULT, "%s on an unmapped request: %d", cmds[i].name, e);
	}

	/* An expect of 0 means success. On nosuch0 a write with AF_INET gets ENODEV but one with
	   AF_UNSPEC gets EINVAL, which pins the family check ahead of the device lookup. */
	static const struct {
		unsigned long cmd;
		const char* ifname;
		int family, expect;
		const char* what;
	} cases[] = {
		{ K_SIOCSIFPFLAGS, "lo", AF_INET, EINVAL, "private flags set" },
		{ K_SIOCGIFPFLAGS, "lo", AF_INET, EINVAL, "private flags get" },
		{ SIOCGIFADDR, "nosuch0", AF_INET, ENODEV, "address of a missing device" },
		{ SIOCSIFNETMASK, "nosuch0", AF_INET, ENODEV, "mask of a missing device" },
		{ SIOCGIFADDR, "lo:7", AF_INET, EADDRNOTAVAIL, "address of an unused label" },
		{ SIOCGIFNETMASK, "lo:7", AF_UNSPEC, EADDRNOTAVAIL, "mask of an unused label" },
		{ SIOCSIFBRDADDR, "lo:7", AF_INET, EADDRNOTAVAIL, "broadcast of an unused label" },
		{ SIOCSIFADDR, "lo", AF_INET6, EINVAL, "an address of another family" },
		{ SIOCSIFDSTADDR, "nosuch0", AF_UNSPEC, EINVAL, "family checked before the device" },
		{ SIOCGIFADDR, "lo", AF_UNSPEC, 0, "loopback address" },
	};
	for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
		/* Built anew for each case, because a successful read overwrites the request. */
		struct ifreq r = request(cases[i].ifname, cases[i].family);
		int e = answer(s, cases[i].cmd, &r);
		CHECK_MSG(e == cases[i].expect, "%s: %d, expected %d", cases[i].what, e, cases[i].expect);
	}
	struct ifreq r = request("lo", AF_UNSPEC);
	/* The request went in as AF_UNSPEC, so AF_INET coming back was written by the kernel. */
	CHECK_MSG(answer(s, SIOCGIFADDR, &r) == 0 && r.ifr_addr.sa_family == AF_INET &&
		((struct sockaddr_in*)&r.ifr_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK), "loopback address read back");

	pid_t pid = fork();
	if (pid == 0)
		_exit(unprivileged(s));
	int st = 0;
	waitpid(pid, &st, 0);
	CHECK_MSG(WIFEXITED(st) && WEXITSTATUS(st) == 0, "unprivileged checks: status %#x", st);
	printf("%s\n", failures ? "FAILED" : "passed");
	return failures != 0;
}
