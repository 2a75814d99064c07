/* The link of QEMU's pcnet device seen from user space: the harness turns
 * it off and on through QEMU's monitor when this probe asks ("pcnet32_link:
 * link off please"); each time a routing-netlink link message for eth0
 * carries the new state (IFF_RUNNING and IFF_LOWER_UP, the operational
 * state), /sys/class/net/eth0/carrier and operstate follow, and after the
 * link came back ARP with the user network's gateway works again (busybox
 * arping).  The ABI is declared here (no kernel headers). */
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include "probe_check.h"

int ioctl(int, unsigned long, ...);

enum { NETLINK_ROUTE_ = 0, RTMGRP_LINK_ = 1, RTM_NEWLINK_ = 16, IFLA_IFNAME_ = 3, IFLA_OPERSTATE_ = 16 };
enum { IFF_UP_ = 0x1, IFF_RUNNING_ = 0x40, IFF_LOWER_UP_ = 0x10000, OPER_DOWN = 2, OPER_UP = 6 };
enum { SIOCGIFFLAGS_ = 0x8913, SIOCSIFFLAGS_ = 0x8914 };

struct sockaddr_nl_ {
	unsigned short family, pad;
	unsigned pid, groups;
};
struct nlmsghdr_ {
	unsigned len;
	unsigned short type, flags;
	unsigned seq, pid;
};
struct ifinfomsg_ {
	unsigned char family, pad;
	unsigned short type;
	int index;
	unsigned flags, change;
};
struct rtattr_ {
	unsigned short len, type;
};
struct ifreq_ {
	char name[16];
	union {
		short flags;
		char pad[16];
	} u;
};

/* The first line of a file under /sys/class/net/eth0. */
static const char* sys_eth0(const char* what)
{
	char path[64];
	snprintf(path, sizeof path, "/sys/class/net/eth0/%s", what);
	if (slurp(path) < 0)
		return "";
	char* nl = strchr(buf, '\n');
	if (nl)
		*nl = 0;
	return buf;
}

/* Waits (up to 30 s) for a link message of eth0 that shows the link up or
 * down: the running and lower-up flags and the operational state. */
static int wait_link(int nl, int up)
{
	static char msg[8192];
	for (int waited = 0; waited < 300;) {
		struct pollfd p = { nl, POLLIN, 0 };
		if (poll(&p, 1, 100) != 1) {
			waited++;
			continue;
		}
		long n = recv(nl, msg, sizeof msg, 0);
		for (char* m = msg; n >= (long)sizeof(struct nlmsghdr_);) {
			struct nlmsghdr_* h = (struct nlmsghdr_*)m;
			if (h->len < sizeof *h || h->len > (unsigned long)n)
				break;
			if (h->type == RTM_NEWLINK_) {
				struct ifinfomsg_* ifi = (struct ifinfomsg_*)(h + 1);
				const char* name = "";
				int oper = -1;
				for (char* a = (char*)(ifi + 1); a + sizeof(struct rtattr_) <= m + h->len;) {
					struct rtattr_* ra = (struct rtattr_*)a;
					if (ra->len < sizeof *ra)
						break;
					if (ra->type == IFLA_IFNAME_)
						name = (const char*)(ra + 1);
					if (ra->type == IFLA_OPERSTATE_)
						oper = *(unsigned char*)(ra + 1);
					a += (ra->len + 3) & ~3u;
				}
				unsigned on = ifi->flags & (IFF_RUNNING_ | IFF_LOWER_UP_);
				if (!strcmp(name, "eth0") && (up ? on == (IFF_RUNNING_ | IFF_LOWER_UP_) && oper == OPER_UP
								: !on && oper == OPER_DOWN))
					return 1;
			}
			unsigned step = (h->len + 3) & ~3u;
			m += step;
			n -= step;
		}
	}
	return 0;
}

int main(void)
{
	setvbuf(stdout, NULL, _IONBF, 0);
	mkdir("/proc", 0555);
	mkdir("/sys", 0555);
	CHECK_MSG(mount("proc", "/proc", "proc", 0, 0) == 0 || errno == EBUSY, "mount /proc: %d", errno);
	CHECK_MSG(mount("sysfs", "/sys", "sysfs", 0, 0) == 0 || errno == EBUSY, "mount /sys: %d", errno);
	int nl = socket(16, SOCK_RAW, NETLINK_ROUTE_);
	CHECK_MSG(nl >= 0, "netlink socket: %d", errno);
	struct sockaddr_nl_ a = { 16, 0, 0, RTMGRP_LINK_ };
	CHECK_MSG(bind(nl, (struct sockaddr*)&a, sizeof a) == 0, "bind to the link group: %d", errno);
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	struct ifreq_ r;
	memset(&r, 0, sizeof r);
	strcpy(r.name, "eth0");
	r.u.flags = IFF_UP_;
	CHECK_MSG(ioctl(s, SIOCSIFFLAGS_, &r) == 0, "eth0 up: %d", errno);
	/* The carrier was on from the probe: no change, no state message yet.
	 * Only a link event computes the operational state, so it reads
	 * "unknown" until the first carrier change, and "unknown" counts as
	 * running. */
	CHECK_MSG(!strcmp(sys_eth0("carrier"), "1"), "carrier %s at the start", buf);
	CHECK_MSG(!strcmp(sys_eth0("operstate"), "unknown"), "operstate %s before any carrier change", buf);
	memset(&r, 0, sizeof r);
	strcpy(r.name, "eth0");
	CHECK_MSG(ioctl(s, SIOCGIFFLAGS_, &r) == 0 && (r.u.flags & IFF_RUNNING_), "flags at the start %#x",
		(unsigned short)r.u.flags);

	printf("pcnet32_link: link off please\n");
	CHECK_MSG(wait_link(nl, 0), "no link-down message");
	CHECK_MSG(!strcmp(sys_eth0("carrier"), "0"), "carrier %s with the link off", buf);
	CHECK_MSG(!strcmp(sys_eth0("operstate"), "down"), "operstate %s with the link off", buf);
	memset(&r, 0, sizeof r);
	strcpy(r.name, "eth0");
	CHECK_MSG(ioctl(s, SIOCGIFFLAGS_, &r) == 0 && (r.u.flags & IFF_UP_) && !(r.u.flags & IFF_RUNNING_),
		"flags with the link off %#x", (unsigned short)r.u.flags);

	printf("pcnet32_link: link on please\n");
	CHECK_MSG(wait_link(nl, 1), "no link-up message");
	CHECK_MSG(!strcmp(sys_eth0("carrier"), "1"), "carrier %s with the link on", buf);
	CHECK_MSG(!strcmp(sys_eth0("operstate"), "up"), "operstate %s with the link on", buf);
	CHECK_MSG(system("ip addr add 10.0.2.15/24 dev eth0 && arping -I eth0 -c 1 -w 5 10.0.2.2") == 0,
		"no ARP answer after the link came back");
	close(s);
	close(nl);
	printf("l_pcnet32_link: %d failures\n", failures);
	return failures != 0;
}
