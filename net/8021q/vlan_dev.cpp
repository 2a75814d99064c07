// The VLAN device itself: set-up and initialisation from its lower device,
// the operations (tagging on transmit in software or by the lower device,
// the lower device's filters and counters, address and MTU changes), the
// tagged link-layer header, the priority maps and the ethtool answers.
#include "vlan.h"
#include <zuvex/byteorder.h>
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/net/ethtool.h>
#include <zuvex/net/if.h>
#include <zuvex/net/socket.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

namespace {

// The tag priority bits a buffer of this priority carries.
u16 vlan_dev_get_egress_qos_mask(const net_device* dev, const skbuff* skb)
{
	// The low four bits pick the list, so priorities 2 and 18 share list 2 and the full priority
	// must be compared. A priority with no mapping gives 0, which leaves the tag's priority bits
	// clear.
	for (const vlan_priority_tci_mapping* mp = vlan_dev_info(dev)->egress_map[skb->priority & 0xf]; mp; mp = mp->next)
		if (mp->priority == skb->priority)
			return mp->vlan_qos;
	return 0;
}

// Room for the tag in front and a header of our own to rewrite.
skbuff* vlan_make_room(skbuff* skb)
{
	// A cloned header is shared with another holder of the data, so it is copied before the
	// addresses move, even when there is room enough.
	if (skb_headroom(skb) >= static_cast<int>(VLAN_HLEN) + 12 && !skb_header_cloned(skb))
		return skb;
	if (pskb_expand_head(skb, 16, 0, GFP_ATOMIC) < 0) {
		// The buffer is consumed on failure: a caller that gets null must neither use it nor free
		// it again.
		kfree_skb(skb);
		return nullptr;
	}
	return skb;
}

// Inserts the tag after the two addresses.
skbuff* vlan_put_tag(skbuff* skb, u16 tci)
{
	skb = vlan_make_room(skb);
	if (!skb)
		return nullptr;
	auto* veth = reinterpret_cast<vlan_ethhdr*>(skb_push(skb, VLAN_HLEN));
	// Moving the 12 address bytes to the new front opens a gap of 4 at offset 12. The protocol
	// goes to offset 12 and the TCI to 14, and the frame's old type, now at 16, becomes the
	// encapsulated one without being written.
	memmove(skb->data, skb->data + VLAN_HLEN, 2 * ETH_ALEN);
	if (skb->mac_header)
		skb->mac_header -= VLAN_HLEN;
	veth->h_vlan_proto = htons(ETH_P_8021Q);
	veth->h_vlan_TCI = htons(tci);
	skb->protocol = htons(ETH_P_8021Q);
	return skb;
}

int vlan_dev_hard_start_xmit(skbuff* skb, net_device* dev)
{
	vlan_private* vlan = vlan_dev_info(dev);
	const auto* veth = reinterpret_cast<const vlan_ethhdr*>(skb->data);
	// A frame that already carries a tag goes as it is, unless the device
	// presents untagged frames to the stack.
	if (veth->h_vlan_proto != htons(ETH_P_8021Q) || (vlan->vlan_flags & VLAN_FLAG_REORDER_HDR)) {
		// Taken before vlan_put_tag, which may replace the head and so change the headroom.
		bool short_head = skb_headroom(skb) < static_cast<int>(VLAN_HLEN);
		vlan->encap_count++;
		u16 tci = static_cast<u16>(vlan->vid | vlan_dev_get_egress_qos_mask(dev, skb));
		skb = vlan_put_tag(skb, tci);
		if (!skb) {
			// vlan_put_tag has already freed the buffer, so the frame counts as dropped but is
			// reported as taken; the caller must not send it again.
			dev->stats.tx_dropped++;
			return NETDEV_TX_OK;
		}
		if (short_head)
			vlan->headroom_inc_count++;
	}
	dev->stats.tx_packets++;
	// Counted after tagging and before dev_queue_xmit takes the buffer over: an untagged 60-byte
	// frame adds 64 here.
	dev->stats.tx_bytes += skb->len;
	skb->dev = vlan->lower_dev;
	(void)dev_queue_xmit(skb);
	return NETDEV_TX_OK;
}

// The tag travels beside the data in vlan_tag, for the lower device to insert. The data is not
// touched, so no headroom is needed and a 60-byte frame adds 60 to tx_bytes.
int vlan_dev_hwaccel_hard_start_xmit(skbuff* skb, net_device* dev)
{
	vlan_private* vlan = vlan_dev_info(dev);
	skb->vlan_tag = static_cast<u16>(vlan->vid | vlan_dev_get_egress_qos_mask(dev, skb));
	dev->stats.tx_packets++;
	dev->stats.tx_bytes += skb->len;
	skb->dev = vlan->lower_dev;
	(void)dev_queue_xmit(skb);
	return NETDEV_TX_OK;
}

int vlan_dev_change_mtu(net_device* dev, int new_mtu)
{
	// The cast also catches negative values: -1 becomes 4294967295 and is refused.
	if (static_cast<u32>(new_mtu) > vlan_dev_info(dev)->lower_dev->mtu)
		return -ERANGE;
	dev->mtu = static_cast<u32>(new_mtu);
	return 0;
}

int vlan_dev_open(net_device* dev)
{
	vlan_private* vlan = vlan_dev_info(dev);
	net_device* real_dev = vlan->lower_dev;
	if (!(dev_flags(real_dev) & IFF_UP))
		return -ENETDOWN;
	// compare_ether_addr is non-zero when the addresses differ, and only then does the lower
	// device need an extra unicast entry.
	bool own_addr = compare_ether_addr(dev->address, real_dev->address);
	int err;
	if (own_addr) {
		err = dev_unicast_add(real_dev, dev->address, ETH_ALEN);
		if (err < 0)
			return err;
	}
	// What is taken on the lower device from here on is given back by vlan_dev_stop, or by the
	// labels below, in reverse order, if a later step fails.
	if (dev_flags(dev) & IFF_ALLMULTI) {
		err = dev_set_allmulti(real_dev, 1);
		if (err < 0)
			goto del_unicast;
	}
	if (dev_flags(dev) & IFF_PROMISC) {
		err = dev_set_promiscuity(real_dev, 1);
		if (err < 0)
			goto clear_allmulti;
	}
	memcpy(vlan->lower_addr, real_dev->address, ETH_ALEN);
	return 0;

clear_allmulti:
	// Tested again because a failed promiscuity step also lands here when no all-multicast count
	// was taken.
	if (dev_flags(dev) & IFF_ALLMULTI)
		(void)dev_set_allmulti(real_dev, -1);
del_unicast:
	if (own_addr)
		(void)dev_unicast_delete(real_dev, dev->address, ETH_ALEN);
	return err;
}

int vlan_dev_stop(net_device* dev)
{
	net_device* real_dev = vlan_dev_info(dev)->lower_dev;
	dev_mc_unsync(real_dev, dev);
	dev_unicast_unsync(real_dev, dev);
	if (dev_flags(dev) & IFF_ALLMULTI)
		(void)dev_set_allmulti(real_dev, -1);
	if (dev_flags(dev) & IFF_PROMISC)
		(void)dev_set_promiscuity(real_dev, -1);
	if (compare_ether_addr(dev->address, real_dev->address))
		(void)dev_unicast_delete(real_dev, dev->address, ETH_ALEN);
	return 0;
}

int vlan_dev_set_mac_address(net_device* dev, void* p)
{
	net_device* real_dev = vlan_dev_info(dev)->lower_dev;
	auto* addr = static_cast<sockaddr*>(p);
	const auto* a = reinterpret_cast<const u8*>(addr->sa_data);
	if (!is_valid_ether_addr(a))
		return -EADDRNOTAVAIL;
	// While the device is down the lower device holds no entry for it, so the address is only
	// stored; vlan_dev_open adds the entry later.
	if (dev_flags(dev) & IFF_UP) {
		if (compare_ether_addr(a, real_dev->address)) {
			// The new entry goes in before the old one comes out, so a failed add returns with the
			// old address still in use.
			int err = dev_unicast_add(real_dev, a, ETH_ALEN);
			if (err < 0)
				return err;
		}
		if (compare_ether_addr(dev->address, real_dev->address))
			(void)dev_unicast_delete(real_dev, dev->address, ETH_ALEN);
	}
	memcpy(dev->address, a, ETH_ALEN);
	return 0;
}

int vlan_dev_ioctl(net_device* dev, ifreq* ifr, int cmd)
{
	net_device* real_dev = vlan_dev_info(dev)->lower_dev;
	switch (cmd) {
	case SIOCGMIIPHY:
	case SIOCGMIIREG:
	case SIOCSMIIREG: {
		if (!real_dev->ops->private_ioctl || !netif_device_present(real_dev))
			return -EOPNOTSUPP;
		// The lower driver works on a copy under its own name, so the caller's request keeps the
		// VLAN's name and stays unchanged on failure.
		ifreq lower = *ifr;
		strlcpy(lower.ifr_name, real_dev->name, IFNAMSIZ);
		int err = real_dev->ops->private_ioctl(real_dev, &lower, cmd);
		if (!err)   // the answer is in the union after the name
			memcpy(reinterpret_cast<char*>(ifr) + IFNAMSIZ, reinterpret_cast<const char*>(&lower) + IFNAMSIZ,
				sizeof(ifreq) - IFNAMSIZ);
		return err;
	}
	default:
		return -EOPNOTSUPP;
	}
}

int vlan_dev_neigh_setup(net_device* dev, neigh_parms* pa)
{
	net_device* real_dev = vlan_dev_info(dev)->lower_dev;
	if (netif_device_present(real_dev) && real_dev->ops->setup_neighbour_parms)
		return real_dev->ops->setup_neighbour_parms(real_dev, pa);
	return 0;
}

void vlan_dev_change_rx_flags(net_device* dev, int change)
{
	net_device* real_dev = vlan_dev_info(dev)->lower_dev;
	// change tells which bits flipped and the current flags tell which way, so the lower device's
	// count goes up by one or down by one.
	if (change & IFF_ALLMULTI)
		(void)dev_set_allmulti(real_dev, dev_flags(dev) & IFF_ALLMULTI ? 1 : -1);
	if (change & IFF_PROMISC)
		(void)dev_set_promiscuity(real_dev, dev_flags(dev) & IFF_PROMISC ? 1 : -1);
}

void vlan_dev_set_rx_mode(net_device* dev)
{
	net_device* real_dev = vlan_dev_info(dev)->lower_dev;
	(void)dev_mc_sync(real_dev, dev);
	(void)dev_unicast_sync(real_dev, dev);
}

void vlan_dev_uninit(net_device* dev)
{
	vlan_private* vlan = vlan_dev_info(dev);
	for (auto& head : vlan->egress_map) {
		while (vlan_priority_tci_mapping* pm = head) {
			head = pm->next;
			kfree(pm);
		}
	}
}

// Declared early because the table below names it, while its body further down picks one of the
// two tables.
int vlan_dev_init(net_device* dev);

const net_device_ops vlan_netdev_ops = [] {
	net_device_ops o = {};
	o.init = vlan_dev_init;
	o.uninit = vlan_dev_uninit;
	o.open = vlan_dev_open;
	o.stop = vlan_dev_stop;
	o.transmit = vlan_dev_hard_start_xmit;
	o.rx_flags_changed = vlan_dev_change_rx_flags;
	o.program_rx_filter = vlan_dev_set_rx_mode;
	o.program_multicast = vlan_dev_set_rx_mode;
	o.set_hw_address = vlan_dev_set_mac_address;
	o.check_hw_address = eth_validate_addr;
	o.private_ioctl = vlan_dev_ioctl;
	o.set_mtu = vlan_dev_change_mtu;
	o.setup_neighbour_parms = vlan_dev_neigh_setup;
	return o;
}();

// Copies the table above and so must stay after it: objects in one source file are initialised in
// order of definition.
const net_device_ops vlan_netdev_accel_ops = [] {
	net_device_ops o = vlan_netdev_ops;
	o.transmit = vlan_dev_hwaccel_hard_start_xmit;
	return o;
}();

// --- the tagged header ------------------------------------------------------

int vlan_dev_hard_header(skbuff* skb, net_device* dev, u16 type, const void* daddr, const void* saddr, unsigned len)
{
	vlan_private* vlan = vlan_dev_info(dev);
	if (skb_headroom(skb) < static_cast<int>(dev->link_header_len)) {
		printk("<4>%s: headroom %d below the link header's %u\n", dev->name, skb_headroom(skb),
			dev->link_header_len);
		return -ENOSPC;
	}
	// With REORDER_HDR set, the tag waits for transmit and only the lower header is built. With it
	// clear, the tag goes in now: over Ethernet, 4 bytes are pushed here and 14 by create, and the
	// result is 18.
	if (!(vlan->vlan_flags & VLAN_FLAG_REORDER_HDR)) {
		auto* vhdr = reinterpret_cast<vlan_hdr*>(skb_push(skb, VLAN_HLEN));
		vhdr->h_vlan_TCI = htons(static_cast<u16>(vlan->vid | vlan_dev_get_egress_qos_mask(dev, skb)));
		// An 802.3 frame carries its length where the type would be.
		vhdr->h_vlan_encapsulated_proto = htons(type != ETH_P_802_3 ? type : static_cast<u16>(len));
		skb->protocol = htons(ETH_P_8021Q);
		type = ETH_P_8021Q;
		len += VLAN_HLEN;
	}
	// create is given the lower device, so a null source has to be replaced by the VLAN's own
	// address before the call.
	if (!saddr)
		saddr = dev->address;
	net_device* lower = vlan->lower_dev;
	const link_header_ops* ops = lower->link_header_ops_ ? lower->link_header_ops_ : &eth_header_ops;
	int rc = ops->create(skb, lower, type, daddr, saddr, len);
	if (rc > 0 && !(vlan->vlan_flags & VLAN_FLAG_REORDER_HDR))
		rc += VLAN_HLEN;
	return rc;
}

int vlan_dev_rebuild_header(skbuff* skb)
{
	auto* veth = reinterpret_cast<vlan_ethhdr*>(skb->data);
	if (veth->h_vlan_encapsulated_proto == htons(ETH_P_IP) && eth_arp_find)
		return eth_arp_find(veth->h_dest, skb);
	memcpy(veth->h_source, skb->dev->address, ETH_ALEN);
	return 0;
}

// There is no header cache: the tag depends on each buffer's priority, so one stored header would
// not fit every frame.
const link_header_ops vlan_header_ops = {
	.create = vlan_dev_hard_header,
	.parse = eth_header_parse,
	.rebuild = vlan_dev_rebuild_header,
	.cache = nullptr,
	.cache_update = nullptr,
};

// --- ethtool -----------------------------------------------------------------

int vlan_ethtool_get_settings(net_device* dev, ethtool_cmd* cmd)
{
	net_device* real_dev = vlan_dev_info(dev)->lower_dev;
	if (!real_dev->ethtool_table || !real_dev->ethtool_table->get_settings)
		return -EOPNOTSUPP;
	return real_dev->ethtool_table->get_settings(real_dev, cmd);
}

void vlan_ethtool_get_drvinfo(net_device*, ethtool_drvinfo* info)
{
	strlcpy(info->driver, vlan_fullname, sizeof(info->driver));
	strlcpy(info->version, vlan_version, sizeof(info->version));
	strlcpy(info->fw_version, "N/A", sizeof(info->fw_version));
}

u32 vlan_ethtool_get_rx_csum(net_device* dev)
{
	net_device* real_dev = vlan_dev_info(dev)->lower_dev;
	if (!real_dev->ethtool_table || !real_dev->ethtool_table->get_rx_csum)
		return 0;
	return real_dev->ethtool_table->get_rx_csum(real_dev);
}

u32 vlan_ethtool_get_flags(net_device* dev)
{
	net_device* real_dev = vlan_dev_info(dev)->lower_dev;
	if (!(real_dev->features & NETIF_F_HW_VLAN_RX) || !real_dev->ethtool_table ||
	    !real_dev->ethtool_table->get_flags)
		return 0;
	return real_dev->ethtool_table->get_flags(real_dev);
}

const ethtool_ops vlan_ethtool_ops = [] {
	ethtool_ops o = {};
	o.get_settings = vlan_ethtool_get_settings;
	o.get_driver_info = vlan_ethtool_get_drvinfo;
	o.get_link = ethtool_op_get_link;
	o.get_rx_csum = vlan_ethtool_get_rx_csum;
	o.get_flags = vlan_ethtool_get_flags;
	return o;
}();

// Everything is read from lower_dev, which must be set before this runs. The device starts down,
// with no promiscuous or all-multicast request, whatever the lower device has set.
int vlan_dev_init(net_device* dev)
{
	net_device* real_dev = vlan_dev_info(dev)->lower_dev;
	dev_flags_init(dev, dev_flags(real_dev) & ~(IFF_UP | IFF_PROMISC | IFF_ALLMULTI));
	dev->iflink = real_dev->ifindex;
	dev->state = (real_dev->state & ((1ul << __LINK_STATE_NOCARRIER) | (1ul << __LINK_STATE_DORMANT))) |
		(1ul << __LINK_STATE_PRESENT);
	dev->features |= real_dev->features & real_dev->vlan_feature_mask;
	dev->gso_size_limit = real_dev->gso_size_limit;
	dev->dev_id = real_dev->dev_id;
	if (is_zero_ether_addr(dev->address))
		memcpy(dev->address, real_dev->address, ETH_ALEN);
	if (is_zero_ether_addr(dev->broadcast))
		memcpy(dev->broadcast, real_dev->broadcast, ETH_ALEN);
	// A lower device that inserts tags itself needs only its plain header, so its header
	// operations and length are borrowed. Otherwise the length grows by the tag, from 14 to 18 for
	// Ethernet, which is the headroom vlan_dev_hard_header asks for.
	if (real_dev->features & NETIF_F_HW_VLAN_TX) {
		dev->link_header_ops_ = real_dev->link_header_ops_;
		dev->link_header_len = real_dev->link_header_len;
		dev->ops = &vlan_netdev_accel_ops;
	} else {
		dev->link_header_ops_ = &vlan_header_ops;
		dev->link_header_len = static_cast<u16>(real_dev->link_header_len + VLAN_HLEN);
		dev->ops = &vlan_netdev_ops;
	}
	netdev_resync_ops(dev);
	return 0;
}

} // namespace

void vlan_dev_setup(net_device* dev)
{
	ether_setup(dev);
	dev->private_flags |= IFF_802_1Q_VLAN;
	dev->tx_queue_len = 0;
	dev->ops = &vlan_netdev_ops;
	dev->destructor = free_netdev;
	dev->ethtool_table = &vlan_ethtool_ops;
	// ether_setup fills in the all-ones broadcast address; clearing it lets vlan_dev_init copy the
	// lower device's.
	memset(dev->broadcast, 0, ETH_ALEN);
}

void vlan_dev_set_ingress_priority(net_device* dev, u32 skb_prio, u16 vlan_prio)
{
	vlan_private* vlan = vlan_dev_info(dev);
	// ingress_count is the number of non-zero slots: a change from 0 to 5 adds one, 5 to 6 leaves
	// it alone, and 6 to 0 takes one off.
	u32& slot = vlan->ingress_map[vlan_prio & 7];
	if (slot && !skb_prio)
		vlan->ingress_count--;
	else if (!slot && skb_prio)
		vlan->ingress_count++;
	slot = skb_prio;
}

int vlan_dev_set_egress_priority(net_device* dev, u32 skb_prio, u16 vlan_prio)
{
	vlan_private* vlan = vlan_dev_info(dev);
	// Stored already shifted, so transmit can just OR it into the tag: 5 becomes 0xa000, and with
	// VID 100 the TCI is 0xa064. Higher bits are cut off, so 9 is stored as 1.
	u16 vlan_qos = static_cast<u16>((vlan_prio << VLAN_PRIO_SHIFT) & VLAN_PRIO_MASK);
	for (vlan_priority_tci_mapping* mp = vlan->egress_map[skb_prio & 0xf]; mp; mp = mp->next) {
		if (mp->priority == skb_prio) {
			if (mp->vlan_qos && !vlan_qos)
				vlan->egress_count--;
			else if (!mp->vlan_qos && vlan_qos)
				vlan->egress_count++;
			// A mapping set to 0 stays in the list and only leaves egress_count, so the count can
			// be below the number of entries.
			mp->vlan_qos = vlan_qos;
			return 0;
		}
	}
	auto* np = static_cast<vlan_priority_tci_mapping*>(kmalloc(sizeof(vlan_priority_tci_mapping), GFP_KERNEL));
	if (!np)
		return -ENOBUFS;
	np->priority = skb_prio;
	np->vlan_qos = vlan_qos;
	np->next = vlan->egress_map[skb_prio & 0xf];
	vlan->egress_map[skb_prio & 0xf] = np;
	if (vlan_qos)
		vlan->egress_count++;
	return 0;
}

int vlan_dev_change_flags(net_device* dev, u32 flags, u32 mask)
{
	vlan_private* vlan = vlan_dev_info(dev);
	if (mask & ~static_cast<u32>(VLAN_FLAG_REORDER_HDR | VLAN_FLAG_GVRP))
		return -EINVAL;
	vlan->vlan_flags = static_cast<u16>((vlan->vlan_flags & ~mask) | (flags & mask));
	return 0;
}

void vlan_dev_get_realdev_name(const net_device* dev, char* result)
{
	// The limit is fixed here, so result must have room for 23 bytes, the terminator included.
	strlcpy(result, vlan_dev_info(dev)->lower_dev->name, 23);
}
