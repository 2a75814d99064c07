// TUN/TAP: a user program as the far end of a network interface.  A "tun"
// interface carries IP packets (point-to-point), a "tap" interface Ethernet
// frames; both are read and written through the misc device "tun"
// (drivers/net/tun.cpp).  The records and numbers here are what user space
// sees.
#pragma once
#include <zuvex/types.h>

constexpr int TUN_MINOR = 200;
constexpr u32 TUN_READQ_SIZE = 500;

// The interface's own flags.
constexpr unsigned TUN_TUN_DEV = 0x0001, TUN_TAP_DEV = 0x0002, TUN_TYPE_MASK = 0x000f, TUN_FASYNC = 0x0010,
	TUN_NOCHECKSUM = 0x0020, TUN_NO_PI = 0x0040, TUN_ONE_QUEUE = 0x0080, TUN_PERSIST = 0x0100,
	TUN_VNET_HDR = 0x0200;

// Request flags of TUNSETIFF / TUNGETIFF.
constexpr u16 IFF_TUN = 0x0001, IFF_TAP = 0x0002, IFF_NO_PI = 0x1000, IFF_ONE_QUEUE = 0x2000,
	IFF_VNET_HDR = 0x4000;
constexpr u32 TUN_FEATURES = IFF_TUN | IFF_TAP | IFF_NO_PI | IFF_ONE_QUEUE | IFF_VNET_HDR;
static_assert(TUN_FEATURES == 0x7003);

// ioctl numbers of the 'T' group (write: 0x4004, read: 0x8004, size 4).
constexpr unsigned TUNSETNOCSUM = 0x400454c8, TUNSETIFF = 0x400454ca, TUNSETPERSIST = 0x400454cb,
	TUNSETOWNER = 0x400454cc, TUNSETLINK = 0x400454cd, TUNSETGROUP = 0x400454ce, TUNGETFEATURES = 0x800454cf,
	TUNSETOFFLOAD = 0x400454d0, TUNSETTXFILTER = 0x400454d1, TUNGETIFF = 0x800454d2;
// The file also answers SIOCGIFHWADDR and SIOCSIFHWADDR (zuvex/net/if.h).

// TUNSETOFFLOAD bits.
constexpr unsigned TUN_F_CSUM = 0x01, TUN_F_TSO4 = 0x02, TUN_F_TSO6 = 0x04, TUN_F_TSO_ECN = 0x08;

// The packet-information header before each packet (unless IFF_NO_PI).
constexpr u16 TUN_PKT_STRIP = 0x0001;
struct tun_pi {
	u16 flags;
	u16 proto;                  // network order
};
static_assert(sizeof(tun_pi) == 4);

// The virtual-network header (with IFF_VNET_HDR): checksum and
// segmentation state of the packet that follows.
constexpr u8 VIRTIO_NET_HDR_F_NEEDS_CSUM = 0x01;
constexpr u8 VIRTIO_NET_HDR_GSO_NONE = 0, VIRTIO_NET_HDR_GSO_TCPV4 = 1, VIRTIO_NET_HDR_GSO_TCPV6 = 4,
	VIRTIO_NET_HDR_GSO_ECN = 0x80;
struct virtio_net_hdr {
	u8 flags;
	u8 gso_type;
	u16 hdr_len;
	u16 gso_size;
	u16 csum_start;
	u16 csum_offset;
};
static_assert(sizeof(virtio_net_hdr) == 10);

// TUNSETTXFILTER's argument: a header, then count six-byte addresses.
constexpr u16 TUN_FLT_ALLMULTI = 0x0001;
struct tun_filter {
	u16 flags;
	u16 count;
};
static_assert(sizeof(tun_filter) == 4);
constexpr unsigned TUN_FLT_EXACT = 8;
