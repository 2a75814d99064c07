// ARP: the IPv4 neighbour table, building, sending and receiving ARP
// packets with proxy ARP and the per-interface policies, next-hop
// resolution for routes and buffers, the ARP ioctls and /proc/net/arp
// (net/ipv4/arp.cpp).
#pragma once
#include <zuvex/net/neighbour.h>
#include <zuvex/types.h>
#include <zuvex/user_ptr.h>

struct net_device;
struct net_namespace;
struct skbuff;
struct dst;

constexpr u16 ARPOP_REQUEST = 1, ARPOP_REPLY = 2;

// The fixed part of an ARP packet (the addresses follow).
struct arphdr {
	u16 ar_hrd;   // network order
	u16 ar_pro;   // network order
	u8 ar_hln;
	u8 ar_pln;
	u16 ar_op;    // network order
};
static_assert(sizeof(arphdr) == 8);
inline unsigned arp_hdr_len(const net_device* dev) { return sizeof(arphdr) + (dev->addr_len + 4) * 2; }

extern neigh_table arp_tbl;

// Parameter sets of devices.
[[nodiscard]] neigh_parms* arp_parms_alloc(net_device* dev);
void arp_parms_release(neigh_parms* p);
// Flushes the device's entries.
void arp_device_down(net_device* dev);

// Resolution for routes and buffers.
[[nodiscard]] int arp_bind_route_neighbour(dst* d);
[[nodiscard]] int arp_find(unsigned char* haddr, skbuff* skb);
[[nodiscard]] int arp_multicast_map(u32 addr, unsigned char* haddr, net_device* dev, int dir);

// Packets.
[[nodiscard]] skbuff* arp_create(int type, int ptype, u32 dest_ip, net_device* dev, u32 src_ip,
	const unsigned char* dest_hw, const unsigned char* src_hw, const unsigned char* target_hw);
void arp_xmit(skbuff* skb);
void arp_send(int type, int ptype, u32 dest_ip, net_device* dev, u32 src_ip, const unsigned char* dest_hw,
	const unsigned char* src_hw, const unsigned char* target_hw);

// The ioctls (SIOCDARP, SIOCGARP, SIOCSARP).
constexpr unsigned SIOCDARP = 0x8953, SIOCGARP = 0x8954, SIOCSARP = 0x8955;
[[nodiscard]] int arp_ioctl_request(net_namespace* net, unsigned cmd, user_ptr<void> arg);

// Start-up (run by the route set-up).
void arp_setup();
