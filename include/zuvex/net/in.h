// IPv4 addresses as the socket interface sees them: the socket address,
// well-known addresses, byte order and the address classes that routing
// and ARP test.  Addresses are held in network order throughout.
#pragma once
#include <zuvex/byteorder.h>
#include <zuvex/types.h>

struct in_addr {
	u32 s_addr;
};

struct sockaddr_in {
	u16 sin_family;
	u16 sin_port;      // network order
	in_addr sin_addr;
	u8 sin_zero[8];
};
static_assert(sizeof(sockaddr_in) == 16);

constexpr u32 INADDR_ANY = 0, INADDR_BROADCAST = 0xffffffff, INADDR_NONE = 0xffffffff,
	INADDR_LOOPBACK = 0x7f000001;   // host order

// From a.b.c.d in host notation to network order.
constexpr u32 ipv4_addr(u8 a, u8 b, u8 c, u8 d)
{
	return htonl(static_cast<u32>(a) << 24 | static_cast<u32>(b) << 16 | static_cast<u32>(c) << 8 | d);
}

constexpr bool ipv4_is_loopback(u32 a) { return (a & htonl(0xff000000)) == htonl(0x7f000000); }
constexpr bool ipv4_is_multicast(u32 a) { return (a & htonl(0xf0000000)) == htonl(0xe0000000); }
constexpr bool ipv4_is_local_multicast(u32 a) { return (a & htonl(0xffffff00)) == htonl(0xe0000000); }
constexpr bool ipv4_is_lbcast(u32 a) { return a == htonl(INADDR_BROADCAST); }
constexpr bool ipv4_is_zeronet(u32 a) { return (a & htonl(0xff000000)) == 0; }
constexpr bool ipv4_is_badclass(u32 a) { return (a & htonl(0xf0000000)) == htonl(0xf0000000); }
