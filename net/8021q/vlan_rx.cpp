// Receive of tagged frames: the software handler of type 0x8100 and the
// path of frames whose tag the lower device stripped.
#include "vlan.h"
#include <zuvex/byteorder.h>
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/string.h>

namespace {

// The buffer as the VLAN device receives it: priority from the ingress
// map, multicast counted, other-host frames for its own address taken in.
void vlan_account_rx(skbuff* skb, net_device* vlandev, u16 tci)
{
	vlan_private* vlan = vlan_dev_info(vlandev);
	skb->dev = vlandev;
	skb->priority = vlan->ingress_map[(tci >> VLAN_PRIO_SHIFT) & 7];
	vlandev->stats.rx_packets++;
	vlandev->stats.rx_bytes += skb->len;
	switch (skb->pkt_type) {
	case PACKET_BROADCAST:
		break;
	case PACKET_MULTICAST:
		vlandev->stats.multicast++;
		break;
	case PACKET_OTHERHOST: {
		const auto* eh = reinterpret_cast<const ethhdr*>(skb->mac_header);
		if (!compare_ether_addr(eh->h_dest, vlandev->address))
			skb->pkt_type = PACKET_HOST;
		break;
	}
	}
}

// Drops a buffer the handler cannot take.
int vlan_drop(skbuff* skb)
{
	kfree_skb(skb);
	return NET_RX_DROP;
}

// A private copy of a shared buffer (none when there is no memory).
skbuff* vlan_share_check(skbuff* skb)
{
	if (!skb_shared(skb))
		return skb;
	skbuff* n = skb_clone(skb, GFP_ATOMIC);
	kfree_skb(skb);
	return n;
}

} // namespace

int vlan_rcv(skbuff* skb, net_device* dev, ptype*, net_device*)
{
	skb = vlan_share_check(skb);
	if (!skb)
		return NET_RX_DROP;
	if (!pskb_may_pull(skb, VLAN_HLEN))
		return vlan_drop(skb);
	const auto* vhdr = reinterpret_cast<const vlan_hdr*>(skb->data);
	u16 tci = ntohs(vhdr->h_vlan_TCI);
	u16 vid = tci & VLAN_VID_MASK;

	rcu_read_guard rcu;
	net_device* vlandev = __find_vlan_dev(dev, vid);
	if (!vlandev) {
		rcu.unlock();
		return vlan_drop(skb);
	}
	vlan_account_rx(skb, vlandev, tci);
	(void)skb_pull_rcsum(skb, VLAN_HLEN);

	// The encapsulated type decides the protocol as the Ethernet
	// classification does.
	u16 proto = vhdr->h_vlan_encapsulated_proto;
	if (ntohs(proto) >= ETH_P_802_3_MIN) {
		skb->protocol = proto;
	} else if (skb->len >= 2 && *reinterpret_cast<const u16*>(skb->data) == 0xffff) {
		skb->protocol = htons(ETH_P_802_3);
	} else {
		skb->protocol = htons(ETH_P_802_2);
	}

	if (vlan_dev_info(vlandev)->vlan_flags & VLAN_FLAG_REORDER_HDR) {
		// Show the stack an untagged frame: the two addresses move up over
		// the tag.
		if (skb_header_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC) < 0) {
			vlandev->stats.rx_errors++;
			rcu.unlock();
			return vlan_drop(skb);
		}
		if (skb->mac_header) {
			memmove(skb->mac_header + VLAN_HLEN, skb->mac_header, 2 * ETH_ALEN);
			skb->mac_header += VLAN_HLEN;
		}
	}
	rcu.unlock();
	(void)netif_rx(skb);
	return NET_RX_SUCCESS;
}

int __vlan_hwaccel_rx(skbuff* skb, vlan_dev_group* grp, u16 vlan_tci, int polling)
{
	if (skb->dev->master_device && skb_bond_should_drop(skb, skb->dev, skb->dev->master_device))
		return vlan_drop(skb);
	if (!grp || !vlan_group_get_device(grp, vlan_tci & VLAN_VID_MASK))
		return vlan_drop(skb);
	skb->vlan_tag = vlan_tci;
	return polling ? netif_receive_skb(skb) : netif_rx(skb);
}

namespace {

// The checks of the hardware-stripped receive, then the tag goes with the
// buffer (it stays on the lower device until the coalesced frame goes up)
// and only held frames of the same VLAN device count as its flow.
bool vlan_gro_accept(napi_context* napi, vlan_dev_group* grp, u16 vlan_tci, skbuff* skb)
{
	if (skb->dev->master_device && skb_bond_should_drop(skb, skb->dev, skb->dev->master_device))
		return false;
	if (!grp || !vlan_group_get_device(grp, vlan_tci & VLAN_VID_MASK))
		return false;
	skb->vlan_tag = vlan_tci;
	napi_gro_mark_held(napi, skb);
	return true;
}

} // namespace

int vlan_gro_receive(napi_context* napi, vlan_dev_group* grp, u16 vlan_tci, skbuff* skb)
{
	if (!vlan_gro_accept(napi, grp, vlan_tci, skb)) {
		kfree_skb(skb);
		return NET_RX_DROP;
	}
	int ret = dev_gro_receive(napi, skb);
	if (ret < 0)
		return netif_receive_skb(skb);
	if (ret == 1)
		kfree_skb(skb);
	return NET_RX_SUCCESS;
}

int vlan_gro_frags(napi_context* napi, vlan_dev_group* grp, u16 vlan_tci, napi_gro_fraginfo* info)
{
	skbuff* skb = napi_fraginfo_skb(napi, info);
	if (!skb)
		return NET_RX_DROP;
	if (!vlan_gro_accept(napi, grp, vlan_tci, skb)) {
		// Freed with its fragments: their pages go back.
		kfree_skb(skb);
		return NET_RX_DROP;
	}
	int ret = dev_gro_receive(napi, skb);
	if (ret < 0)
		return netif_receive_skb(skb);
	if (ret)
		napi_reuse_skb(napi, skb);
	return NET_RX_SUCCESS;
}

bool vlan_hwaccel_do_receive(skbuff* skb)
{
	u16 tci = skb->vlan_tag;
	// The all-protocol taps see it as the lower device received it.
	netif_nit_deliver(skb);
	net_device* vlandev = __find_vlan_dev(skb->dev, tci & VLAN_VID_MASK);
	if (!vlandev) {
		kfree_skb(skb);
		return false;
	}
	skb->vlan_tag = 0;
	vlan_account_rx(skb, vlandev, tci);
	return true;
}
