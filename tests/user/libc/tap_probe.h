/* What the probes that drive TUN/TAP interfaces share: the ABI they use
 * (declared here, not taken from system headers), opening and binding the
 * device, and packet sockets as the interface's peers. */
#pragma once
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include "probe_check.h"

typedef unsigned socklen_t;
struct sockaddr;
int socket(int, int, int);
int bind(int, const struct sockaddr*, socklen_t);
long sendto(int, const void*, unsigned long, int, const struct sockaddr*, socklen_t);
long recvfrom(int, void*, unsigned long, int, struct sockaddr*, socklen_t*);
int ioctl(int, unsigned long, ...);

enum { AF_PACKET = 17, SOCK_DGRAM = 2, SOCK_RAW = 3, MSG_DONTWAIT = 0x40, SIOCGIFFLAGS = 0x8913,
	SIOCSIFFLAGS = 0x8914, SIOCGIFINDEX = 0x8933, SIOCETHTOOL = 0x8946,
	SIOCGIFHWADDR = 0x8927, IFF_UP = 1 };
enum { TUNSETNOCSUM = 0x400454c8, TUNSETIFF = 0x400454ca, TUNSETPERSIST = 0x400454cb, TUNSETOWNER = 0x400454cc,
	TUNGETFEATURES = 0x800454cf, TUNSETOFFLOAD = 0x400454d0, TUNSETTXFILTER = 0x400454d1,
	TUNGETIFF = 0x800454d2 };
enum { IFF_TUN = 1, IFF_TAP = 2, IFF_NO_PI = 0x1000, IFF_ONE_QUEUE = 0x2000, IFF_VNET_HDR = 0x4000 };

struct ifreq {
	char name[16];
	union {
		short flags;
		int ivalue;
		struct {
			unsigned short family;
			unsigned char data[14];
		} hw;
		void* data;
		char pad[16];
	} u;
};
struct sockaddr_ll {
	unsigned short family, protocol;
	int ifindex;
	unsigned short hatype;
	unsigned char pkttype, halen;
	unsigned char addr[8];
};
struct vnet_hdr {
	unsigned char flags, gso_type;
	unsigned short hdr_len, gso_size, csum_start, csum_offset;
};
struct ethtool_drvinfo {
	unsigned cmd;
	char driver[32], version[32], fw_version[32], bus_info[32], reserved1[32], reserved2[12];
	unsigned n_priv_flags, n_stats, testinfo_len, eedump_len, regdump_len;
};
struct ethtool_value {
	unsigned cmd, data;
};

static inline unsigned short htons_(unsigned short v) { return (unsigned short)((v >> 8) | (v << 8)); }

/* Non-blocking: a packet that never came fails a check, not the run. */
static __attribute__((unused)) int tun_open(void)
{
	return open("/dev/net/tun", O_RDWR | O_NONBLOCK);
}

/* Binds fd to an interface; the kernel's name lands in name. */
static __attribute__((unused)) int tun_bind(int fd, const char* want, int flags, char* name)
{
	struct ifreq r;
	memset(&r, 0, sizeof(r));
	strcpy(r.name, want);
	r.u.flags = (short)flags;
	if (ioctl(fd, TUNSETIFF, &r) < 0)
		return -errno;
	if (name)
		strcpy(name, r.name);
	return 0;
}

static __attribute__((unused)) int ifindex_of(int s, const char* name)
{
	struct ifreq r;
	memset(&r, 0, sizeof(r));
	strcpy(r.name, name);
	return ioctl(s, SIOCGIFINDEX, &r) < 0 ? -errno : r.u.ivalue;
}

static __attribute__((unused)) int set_up(int s, const char* name)
{
	struct ifreq r;
	memset(&r, 0, sizeof(r));
	strcpy(r.name, name);
	if (ioctl(s, SIOCGIFFLAGS, &r) < 0)
		return -errno;
	r.u.flags |= IFF_UP;
	return ioctl(s, SIOCSIFFLAGS, &r) < 0 ? -errno : 0;
}

static __attribute__((unused)) long stat_of(const char* dev, const char* counter)
{
	char path[96];
	snprintf(path, sizeof(path), "/sys/class/net/%s/statistics/%s", dev, counter);
	return slurp(path) > 0 ? strtol(buf, 0, 0) : -1;
}

static __attribute__((unused)) int exists(const char* dev)
{
	char path[64];
	struct stat st;
	snprintf(path, sizeof(path), "/sys/class/net/%s", dev);
	return stat(path, &st) == 0;
}

/* A packet socket of all protocols bound to the interface. */
static __attribute__((unused)) int peer_of(int ifindex)
{
	int s = socket(AF_PACKET, SOCK_RAW, htons_(3));
	struct sockaddr_ll a;
	memset(&a, 0, sizeof(a));
	a.family = AF_PACKET;
	a.protocol = htons_(3);
	a.ifindex = ifindex;
	if (s < 0 || bind(s, (struct sockaddr*)&a, sizeof(a)) < 0)
		return -1;
	return s;
}

static __attribute__((unused)) long peer_recv(int s, struct sockaddr_ll* from)
{
	socklen_t len = sizeof(*from);
	return recvfrom(s, buf, sizeof(buf), MSG_DONTWAIT, (struct sockaddr*)from, &len);
}

static __attribute__((unused)) int send_on(int s, int ifindex, unsigned short proto, const void* p, int len, const unsigned char* dest)
{
	struct sockaddr_ll a;
	memset(&a, 0, sizeof(a));
	a.family = AF_PACKET;
	a.protocol = htons_(proto);
	a.ifindex = ifindex;
	a.halen = 6;
	if (dest)
		memcpy(a.addr, dest, 6);
	return sendto(s, p, len, 0, (struct sockaddr*)&a, sizeof(a)) < 0 ? -errno : 0;
}

static __attribute__((unused)) int readable(int fd)
{
	struct pollfd p = { fd, POLLIN, 0 };
	return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

/* The device node, made when the image has none. */
static __attribute__((unused)) void tun_make_node(void)
{
	mkdir("/dev/net", 0755);
	if (mknod("/dev/net/tun", S_IFCHR | 0666, makedev(10, 200)) && errno != EEXIST)
		CHECK_MSG(0, "mknod %d", errno);
	chmod("/dev/net/tun", 0666);   /* the mode mknod got passed the umask */
}
