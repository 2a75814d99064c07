// Ethernet framing for every Ethernet-like device: the default set-up, the
// link-layer header operations, receive classification, address checks
// and formatting (net/ethernet/eth.cpp).
#pragma once
#include <zuvex/net/netdevice.h>
#include <zuvex/string.h>

constexpr unsigned ETH_ALEN = 6, ETH_HLEN = 14, ETH_ZLEN = 60, ETH_DATA_LEN = 1500, ETH_FRAME_LEN = 1514;
constexpr u16 ETH_P_802_3 = 0x0001, ETH_P_802_2 = 0x0004, ETH_P_IP = 0x0800, ETH_P_ARP = 0x0806,
	ETH_P_8021Q = 0x8100, ETH_P_IPV6 = 0x86dd, ETH_P_802_3_MIN = 0x0600;

struct ethhdr {
	u8 h_dest[ETH_ALEN];
	u8 h_source[ETH_ALEN];
	u16 h_proto;   // network order
} __attribute__((packed));
static_assert(sizeof(ethhdr) == ETH_HLEN);

// A cached link-layer header: the 14-byte Ethernet header right-aligned in
// 16 bytes.  Neighbour entries keep a list of them (hh_next) and rewrite
// them under hh_seq (odd while rewriting).
struct hh_cache {
	hh_cache* hh_next;
	u16 hh_type;
	int hh_len;
	atomic_t hh_refcnt;
	int (*hh_output)(skbuff* skb);
	u32 hh_seq;
	unsigned long hh_data[32 / sizeof(unsigned long)];
};

struct link_header_ops {
	int (*create)(skbuff* skb, net_device* dev, u16 type, const void* daddr, const void* saddr, unsigned len);
	int (*parse)(const skbuff* skb, unsigned char* haddr);
	int (*rebuild)(skbuff* skb);
	// Takes the device and the neighbour's address (not the neighbour).
	int (*cache)(const net_device* dev, const unsigned char* haddr, hh_cache* hh);
	void (*cache_update)(hh_cache* hh, const net_device* dev, const unsigned char* haddr);
};
extern const link_header_ops eth_header_ops;

inline bool is_zero_ether_addr(const u8* a) { return !(a[0] | a[1] | a[2] | a[3] | a[4] | a[5]); }
inline bool is_multicast_ether_addr(const u8* a) { return a[0] & 0x01; }
inline bool is_broadcast_ether_addr(const u8* a) { return (a[0] & a[1] & a[2] & a[3] & a[4] & a[5]) == 0xff; }
inline bool is_valid_ether_addr(const u8* a) { return !is_multicast_ether_addr(a) && !is_zero_ether_addr(a); }
// Whether two addresses differ: one 32-bit and one 16-bit comparison (every
// received frame asks).
inline bool compare_ether_addr(const u8* a, const u8* b)
{
	u32 a0, b0;
	u16 a1, b1;
	__builtin_memcpy(&a0, a, 4);
	__builtin_memcpy(&b0, b, 4);
	__builtin_memcpy(&a1, a + 4, 2);
	__builtin_memcpy(&b1, b + 4, 2);
	return ((a0 ^ b0) | static_cast<u32>(a1 ^ b1)) != 0;
}
void random_ether_addr(u8* addr);

void ether_setup(net_device* dev);
[[nodiscard]] net_device* alloc_etherdev_mq(int sizeof_priv, unsigned queue_count);
[[nodiscard]] inline net_device* alloc_etherdev(int sizeof_priv) { return alloc_etherdev_mq(sizeof_priv, 1); }
int eth_header(skbuff* skb, net_device* dev, u16 type, const void* daddr, const void* saddr, unsigned len);
int eth_header_parse(const skbuff* skb, unsigned char* haddr);
int eth_rebuild_header(skbuff* skb);
int eth_header_cache(const net_device* dev, const unsigned char* haddr, hh_cache* hh);
void eth_header_cache_update(hh_cache* hh, const net_device* dev, const unsigned char* haddr);
[[nodiscard]] u16 eth_type_trans(skbuff* skb, net_device* dev);
[[nodiscard]] int eth_mac_addr(net_device* dev, void* p);
[[nodiscard]] int eth_change_mtu(net_device* dev, int new_mtu);
[[nodiscard]] int eth_validate_addr(net_device* dev);
char* print_mac(char* buf, const unsigned char* addr);
constexpr unsigned MAC_BUF_SIZE = 18;
[[nodiscard]] ssize_t sysfs_format_mac(char* buf, const unsigned char* addr, int len);
// Resolves an IPv4 destination for the rebuild slot; set by ARP when it
// exists (no IPv4 stack yet: the header stays unresolved).
extern int (*eth_arp_find)(unsigned char* haddr, skbuff* skb);
