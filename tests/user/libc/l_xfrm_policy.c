/* The per-socket transform policy options from user space: without a key
 * manager in this system the administrator's blob is refused as invalid,
 * one above a page as too long, and other users get no further than the
 * permission check.  Prints one line per case. */
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef IP_IPSEC_POLICY
#define IP_IPSEC_POLICY 16
#endif
#ifndef IP_XFRM_POLICY
#define IP_XFRM_POLICY 17
#endif

static char blob[5000];

static void try(const char* who, int fd, int opt, const char* name, int len)
{
	int r = setsockopt(fd, IPPROTO_IP, opt, blob, len);
	printf("%s %s %d: %s\n", who, name, len, r ? strerror(errno) : "accepted");
}

static void cases(const char* who)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	if (fd < 0) {
		printf("%s: socket: %s\n", who, strerror(errno));
		return;
	}
	try(who, fd, IP_XFRM_POLICY, "IP_XFRM_POLICY", 16);
	try(who, fd, IP_IPSEC_POLICY, "IP_IPSEC_POLICY", 16);
	try(who, fd, IP_XFRM_POLICY, "IP_XFRM_POLICY", 4096);
	try(who, fd, IP_XFRM_POLICY, "IP_XFRM_POLICY", 4097);
	try(who, fd, IP_XFRM_POLICY, "IP_XFRM_POLICY", 0);
	close(fd);
}

int main(void)
{
	cases("root");
	if (setgid(1000) || setuid(1000)) {
		perror("setuid");
		return 1;
	}
	cases("user");
	return 0;
}
