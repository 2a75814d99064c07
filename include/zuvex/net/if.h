// Interface requests: the records of the interface ioctls and their
// command numbers (net/core/dev_ioctl.cpp).
#pragma once
#include <zuvex/net/netdevice.h>
#include <zuvex/net/socket.h>
#include <zuvex/types.h>
#include <zuvex/user_ptr.h>

struct net_namespace;

struct ifreq {
	char ifr_name[IFNAMSIZ];
	union {
		sockaddr ifr_hwaddr;
		short ifr_flags;
		int ifr_metric;
		int ifr_mtu;
		int ifr_ifindex;
		int ifr_qlen;
		ifmap ifr_map;
		char ifr_newname[IFNAMSIZ];
		void* ifr_data;
	};
};
static_assert(sizeof(ifreq) == 32);
static_assert(__builtin_offsetof(ifreq, ifr_map) == 16);
static_assert(__builtin_offsetof(ifmap, base_addr) == 8 && __builtin_offsetof(ifmap, port) == 12);

struct ifconf {
	int ifc_len;
	char* ifc_buf;
};
static_assert(sizeof(ifconf) == 8);

constexpr unsigned SIOCGIFNAME = 0x8910, SIOCGIFCONF = 0x8912, SIOCGIFFLAGS = 0x8913, SIOCSIFFLAGS = 0x8914,
	SIOCSIFPFLAGS = 0x8934, SIOCGIFPFLAGS = 0x8935,
	SIOCGIFMETRIC = 0x891d, SIOCSIFMETRIC = 0x891e, SIOCGIFMTU = 0x8921, SIOCSIFMTU = 0x8922,
	SIOCSIFNAME = 0x8923, SIOCSIFHWADDR = 0x8924, SIOCGIFHWADDR = 0x8927, SIOCGIFSLAVE = 0x8929,
	SIOCSIFSLAVE = 0x8930, SIOCADDMULTI = 0x8931, SIOCDELMULTI = 0x8932, SIOCGIFINDEX = 0x8933,
	SIOCSIFHWBROADCAST = 0x8937, SIOCGIFTXQLEN = 0x8942, SIOCSIFTXQLEN = 0x8943, SIOCETHTOOL = 0x8946,
	SIOCGMIIPHY = 0x8947, SIOCGMIIREG = 0x8948, SIOCSMIIREG = 0x8949, SIOCWANDEV = 0x894a,
	SIOCGIFMAP = 0x8970, SIOCSIFMAP = 0x8971, SIOCBONDENSLAVE = 0x8990, SIOCBONDRELEASE = 0x8991,
	SIOCBONDSETHWADDR = 0x8992, SIOCBONDSLAVEINFOQUERY = 0x8993, SIOCBONDINFOQUERY = 0x8994,
	SIOCBONDCHANGEACTIVE = 0x8995, SIOCBRADDIF = 0x89a2, SIOCBRDELIF = 0x89a3, SIOCDEVPRIVATE = 0x89f0;

// Every interface ioctl of any socket (the socket layer hands over what
// the socket's own family does not handle).
[[nodiscard]] int netdev_ioctl(net_namespace* net, unsigned cmd, user_ptr<void> arg);
// Whether cmd is an interface request netdev_ioctl answers.
[[nodiscard]] bool netdev_ioctl_cmd(unsigned cmd);
