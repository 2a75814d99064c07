/* What the loopback network probes share: bringing lo up and its
 * addresses.  Include after probe_check.h (CHECK). */
#pragma once
#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

static __attribute__((unused)) struct sockaddr_in lo_addr(unsigned short port)
{
	struct sockaddr_in a;
	memset(&a, 0, sizeof(a));
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(0x7f000001);
	a.sin_port = htons(port);
	return a;
}

static void lo_up(void)
{
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	struct ifreq ifr;
	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.ifr_name, "lo");
	CHECK_MSG(ioctl(s, SIOCGIFFLAGS, &ifr) == 0, "SIOCGIFFLAGS %d", errno);
	ifr.ifr_flags |= IFF_UP;
	CHECK_MSG(ioctl(s, SIOCSIFFLAGS, &ifr) == 0, "SIOCSIFFLAGS %d", errno);
	close(s);
}
