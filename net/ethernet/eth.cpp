// Ethernet II framing: device defaults, header operations, receive
// classification, address checks and formatting.
#include <zuvex/net/etherdevice.h>
#include <zuvex/net/socket.h>
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/printk.h>
#include <zuvex/random.h>

// Builds and reads the 14-byte Ethernet header and supplies the defaults of an Ethernet device.
// ether_setup installs eth_header_ops and the address and MTU handlers, and alloc_etherdev_mq
// passes it to the allocator as the setup routine. On transmit, eth_header writes the header and
// eth_rebuild_header later fills in a missing destination through the eth_arp_find hook, which may
// be null. On receive, eth_type_trans strips the header and classifies the frame. Protocol numbers
// stay in network order in headers and return values.
int (*eth_arp_find)(unsigned char* haddr, skbuff* skb);

namespace {

// Swaps unconditionally, 0x0800 to 0x0008, so the same function also converts from wire order back
// to host order.
constexpr u16 htons_(u16 v) { return static_cast<u16>((v >> 8) | (v << 8)); }

} // namespace

const link_header_ops eth_header_ops = {
	.create = eth_header,
	.parse = eth_header_parse,
	.rebuild = eth_rebuild_header,
	.cache = eth_header_cache,
	.cache_update = eth_header_cache_update,
};

// Fixes the two flag bits of the first octet and leaves the rest random: 0x01 becomes 0x00, then
// 0x02.
void random_ether_addr(u8* addr)
{
	get_random_bytes(addr, ETH_ALEN);
	addr[0] &= 0xfe;   // not multicast
	addr[0] |= 0x02;   // locally administered
}

// For ETH_P_802_3 the type field carries len instead of a protocol. A null saddr means the
// device's own address.
int eth_header(skbuff* skb, net_device* dev, u16 type, const void* daddr, const void* saddr, unsigned len)
{
	auto* eth = reinterpret_cast<ethhdr*>(skb_push(skb, ETH_HLEN));
	eth->h_proto = type != ETH_P_802_3 ? htons_(type) : htons_(static_cast<u16>(len));
	memcpy(eth->h_source, saddr ? saddr : dev->address, ETH_ALEN);
	if (daddr) {
		memcpy(eth->h_dest, daddr, ETH_ALEN);
		return ETH_HLEN;
	}
	if (dev_flags(dev) & (IFF_LOOPBACK | IFF_NOARP)) {
		memset(eth->h_dest, 0, ETH_ALEN);
		return ETH_HLEN;
	}
	// The negative length tells the caller that the header is in place but its destination is
	// still unset.
	return -static_cast<int>(ETH_HLEN);
}

int eth_header_parse(const skbuff* skb, unsigned char* haddr)
{
	const auto* eth = reinterpret_cast<const ethhdr*>(skb->mac_header);
	memcpy(haddr, eth->h_source, ETH_ALEN);
	return ETH_ALEN;
}

int eth_rebuild_header(skbuff* skb)
{
	auto* eth = reinterpret_cast<ethhdr*>(skb->data);
	if (eth->h_proto == htons_(ETH_P_IP) && eth_arp_find)
		return eth_arp_find(eth->h_dest, skb);
	printk("<7>%s: unable to resolve type %X addresses.\n", skb->dev->name, eth->h_proto);
	memcpy(eth->h_source, skb->dev->address, ETH_ALEN);
	return 0;
}

u16 eth_type_trans(skbuff* skb, net_device* dev)
{
	skb->dev = dev;
	// The MAC header must be recorded before the pull moves data past it; the checks below read
	// the header through it.
	skb_reset_mac_header(skb);
	(void)skb_pull(skb, ETH_HLEN);
	const auto* eth = reinterpret_cast<const ethhdr*>(skb->mac_header);
	if (is_multicast_ether_addr(eth->h_dest)) {
		skb->pkt_type = memcmp(eth->h_dest, dev->broadcast, ETH_ALEN) == 0 ? PACKET_BROADCAST : PACKET_MULTICAST;
	} else if (compare_ether_addr(eth->h_dest, dev->address)) {
		// A frame sent to the device's own address matches neither branch and keeps the pkt_type
		// it came with.
		skb->pkt_type = PACKET_OTHERHOST;
	}
	// Values from ETH_P_802_3_MIN up are protocol numbers; smaller ones are 802.3 lengths, so the
	// payload has to tell the format.
	if (htons_(eth->h_proto) >= ETH_P_802_3_MIN)
		return eth->h_proto;
	// Raw 802.3 (Novell) starts with 0xFFFF; everything else is LLC.
	if (skb_headlen(skb) >= 2 && skb->data[0] == 0xff && skb->data[1] == 0xff)
		return htons_(ETH_P_802_3);
	return htons_(ETH_P_802_2);
}

int eth_header_cache(const net_device* dev, const unsigned char* haddr, hh_cache* hh)
{
	if (hh->hh_type == htons_(ETH_P_802_3))
		return -1;
	// The 14-byte header sits at the end of a 16-byte area, at offset 2, so that the network
	// header after it starts on an aligned boundary. eth_header_cache_update relies on the same
	// offset, with h_dest as the first field.
	auto* eth = reinterpret_cast<ethhdr*>(reinterpret_cast<char*>(hh->hh_data) + 16 - ETH_HLEN);
	eth->h_proto = hh->hh_type;
	memcpy(eth->h_source, dev->address, ETH_ALEN);
	memcpy(eth->h_dest, haddr, ETH_ALEN);
	hh->hh_len = ETH_HLEN;
	return 0;
}

void eth_header_cache_update(hh_cache* hh, const net_device*, const unsigned char* haddr)
{
	memcpy(reinterpret_cast<char*>(hh->hh_data) + 16 - ETH_HLEN, haddr, ETH_ALEN);
}

int eth_mac_addr(net_device* dev, void* p)
{
	auto* addr = static_cast<sockaddr*>(p);
	// The address can change only while the interface is down.
	if (netif_running(dev))
		return -EBUSY;
	if (!is_valid_ether_addr(reinterpret_cast<const u8*>(addr->sa_data)))
		return -EADDRNOTAVAIL;
	memcpy(dev->address, addr->sa_data, ETH_ALEN);
	return 0;
}

int eth_change_mtu(net_device* dev, int new_mtu)
{
	if (new_mtu < 68 || new_mtu > static_cast<int>(ETH_DATA_LEN))
		return -EINVAL;
	dev->mtu = new_mtu;
	return 0;
}

int eth_validate_addr(net_device* dev)
{
	return is_valid_ether_addr(dev->address) ? 0 : -EADDRNOTAVAIL;
}

void ether_setup(net_device* dev)
{
	dev->link_header_ops_ = &eth_header_ops;
	dev->compat_ops.set_mtu = eth_change_mtu;
	dev->compat_ops.set_hw_address = eth_mac_addr;
	dev->compat_ops.check_hw_address = eth_validate_addr;
	dev->type = ARPHRD_ETHER;
	dev->link_header_len = ETH_HLEN;
	dev->mtu = ETH_DATA_LEN;
	dev->addr_len = ETH_ALEN;
	dev->tx_queue_len = 1000;
	dev_flags_init(dev, IFF_BROADCAST | IFF_MULTICAST);
	memset(dev->broadcast, 0xff, ETH_ALEN);
}

net_device* alloc_etherdev_mq(int sizeof_priv, unsigned queue_count)
{
	return alloc_netdev_mq(sizeof_priv, "eth%d", ether_setup, queue_count);
}

char* print_mac(char* buf, const unsigned char* addr)
{
	// buf must hold MAC_BUF_SIZE bytes; the text takes 17 characters and a NUL.
	snprintf(buf, MAC_BUF_SIZE, "%02x:%02x:%02x:%02x:%02x:%02x", addr[0], addr[1], addr[2], addr[3], addr[4],
		addr[5]);
	return buf;
}

ssize_t sysfs_format_mac(char* buf, const unsigned char* addr, int len)
{
	constexpr size_t page = 4096;
	size_t l = 0;
	for (int i = 0; i < len && l < page; i++)
		l += snprintf(buf + l, page - l, i ? ":%02x" : "%02x", addr[i]);
	// The newline is added only if both it and the NUL still fit in the page.
	if (l < page - 1) {
		buf[l++] = '\n';
		buf[l] = '\0';
	}
	return static_cast<ssize_t>(l);
}
