/* The ethtool commands' answers on the pcnet32 device (eth0) for records
 * they cannot use: a request whose command word is unmapped is EFAULT;
 * with the command word readable and the rest of the record unmapped,
 * every command the driver serves answers EFAULT and one it lacks the
 * operation for EOPNOTSUPP, before anything changes; an unknown command is
 * EOPNOTSUPP.  Unprivileged, a command not open to anyone and an unknown
 * one are EPERM, while an open one reaches the same EFAULT. */
#define _GNU_SOURCE
#include <errno.h>
#include <net/if.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include "probe_check.h"

enum { K_SIOCETHTOOL = 0x8946 };

static int sock;

static int ethtool(void* rec)
{
	struct ifreq r;
	memset(&r, 0, sizeof r);
	strcpy(r.ifr_name, "eth0");
	r.ifr_data = rec;
	return ioctl(sock, K_SIOCETHTOOL, &r) < 0 ? errno : 0;
}

/* The command word in the last four bytes of a page the unmapped one follows. */
static unsigned* edge;

static int at_edge(unsigned cmd)
{
	*edge = cmd;
	return ethtool(edge);
}

static const struct {
	unsigned cmd;
	int expect, open;
	const char* name;
} cases[] = {
	{ 3, EFAULT, 1, "GDRVINFO" }, { 4, EFAULT, 0, "GREGS" }, { 5, EOPNOTSUPP, 0, "GWOL (no operation)" },
	{ 6, EOPNOTSUPP, 0, "SWOL (no operation)" }, { 7, EFAULT, 1, "GMSGLVL" }, { 8, EFAULT, 0, "SMSGLVL" },
	{ 10, EFAULT, 0, "GLINK" }, { 14, EOPNOTSUPP, 1, "GCOALESCE (no operation)" },
	{ 16, EFAULT, 1, "GRINGPARAM" }, { 17, EFAULT, 0, "SRINGPARAM" }, { 20, EOPNOTSUPP, 1, "GRXCSUM (no operation)" },
	{ 22, EFAULT, 1, "GTXCSUM" }, { 24, EFAULT, 1, "GSG" }, { 26, EFAULT, 0, "TEST" }, { 27, EFAULT, 1, "GSTRINGS" },
	{ 28, EFAULT, 0, "PHYS_ID" }, { 30, EFAULT, 1, "GTSO" }, { 32, EFAULT, 1, "GPERMADDR" }, { 33, EFAULT, 1, "GUFO" },
	{ 35, EFAULT, 1, "GGSO" }, { 36, EFAULT, 0, "SGSO" }, { 37, EOPNOTSUPP, 1, "GFLAGS (no operation)" },
	{ 43, EFAULT, 0, "GGRO" }, { 44, EFAULT, 0, "SGRO" },
	{ 0, EOPNOTSUPP, 0, "unknown 0" }, { 13, EOPNOTSUPP, 0, "unknown 13" }, { 0x7777, EOPNOTSUPP, 0, "unknown 0x7777" },
};

static int unprivileged(void)
{
	if (setuid(65534) != 0)
		return 1;
	for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
		int want = cases[i].open ? cases[i].expect : EPERM;
		int e = at_edge(cases[i].cmd);
		CHECK_MSG(e == want, "unprivileged %s: %d, expected %d", cases[i].name, e, want);
	}
	return failures != 0;
}

int main(void)
{
	sock = socket(AF_INET, SOCK_DGRAM, 0);
	char* pages = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (sock < 0 || pages == MAP_FAILED || mprotect(pages + 4096, 4096, PROT_NONE) != 0) {
		perror("setup");
		return 1;
	}
	edge = (unsigned*)(pages + 4096 - 4);
	int e = ethtool(pages + 4096);
	CHECK_MSG(e == EFAULT, "unmapped command word: %d", e);
	for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
		e = at_edge(cases[i].cmd);
		CHECK_MSG(e == cases[i].expect, "%s: %d, expected %d", cases[i].name, e, cases[i].expect);
	}
	pid_t pid = fork();
	if (pid == 0)
		_exit(unprivileged());
	int st = 0;
	waitpid(pid, &st, 0);
	CHECK_MSG(WIFEXITED(st) && WEXITSTATUS(st) == 0, "unprivileged checks: status %#x", st);
	printf("%s\n", failures ? "FAILED" : "passed");
	return failures != 0;
}
