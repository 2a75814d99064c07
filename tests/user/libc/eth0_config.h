/* What the probes on a PCnet32 link share: eth0 brought up with an
 * address in a /24 and, when a gateway is named, a default route through
 * it, set by the interface and route ioctls (CHECK from probe_check.h).
 * configure() is QEMU's user network: 10.0.2.15 through 10.0.2.2. */
#pragma once
#include <arpa/inet.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include "probe_check.h"

static __attribute__((unused)) struct sockaddr_in sin_of(const char* a, unsigned short port)
{
	struct sockaddr_in s;
	memset(&s, 0, sizeof(s));
	s.sin_family = AF_INET;
	s.sin_addr.s_addr = inet_addr(a);
	s.sin_port = htons(port);
	return s;
}

static void eth0_configure(const char* addr, const char* gateway)
{
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	struct ifreq ifr;
	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.ifr_name, "eth0");
	struct sockaddr_in a = sin_of(addr, 0);
	memcpy(&ifr.ifr_addr, &a, sizeof(a));
	CHECK_MSG(ioctl(s, SIOCSIFADDR, &ifr) == 0, "SIOCSIFADDR %d", errno);
	a = sin_of("255.255.255.0", 0);
	memcpy(&ifr.ifr_netmask, &a, sizeof(a));
	CHECK_MSG(ioctl(s, SIOCSIFNETMASK, &ifr) == 0, "SIOCSIFNETMASK %d", errno);
	CHECK_MSG(ioctl(s, SIOCGIFFLAGS, &ifr) == 0, "SIOCGIFFLAGS %d", errno);
	ifr.ifr_flags |= IFF_UP;
	CHECK_MSG(ioctl(s, SIOCSIFFLAGS, &ifr) == 0, "SIOCSIFFLAGS %d", errno);
	if (gateway) {
		struct rtentry rt;
		memset(&rt, 0, sizeof(rt));
		a = sin_of("0.0.0.0", 0);
		memcpy(&rt.rt_dst, &a, sizeof(a));
		memcpy(&rt.rt_genmask, &a, sizeof(a));
		a = sin_of(gateway, 0);
		memcpy(&rt.rt_gateway, &a, sizeof(a));
		rt.rt_flags = RTF_UP | RTF_GATEWAY;
		CHECK_MSG(ioctl(s, SIOCADDRT, &rt) == 0, "SIOCADDRT %d", errno);
	}
	close(s);
}

static __attribute__((unused)) void configure(void) { eth0_configure("10.0.2.15", "10.0.2.2"); }
