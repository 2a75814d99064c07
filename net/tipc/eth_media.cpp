// The Ethernet media of TIPC: bearers "eth:<interface>" on up to two
// devices, frames of type 0x88CA, and the device events that block,
// resume or disable a bearer.
#include <zuvex/byteorder.h>
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/net/etherdevice.h>
#include <zuvex/net/net_namespace.h>
#include <zuvex/net/netdevice.h>
#include <zuvex/net/skbuff.h>
#include <zuvex/net/tipc_bearer.h>
#include <zuvex/net/tipc_link.h>
#include <zuvex/notifier.h>
#include <zuvex/string.h>

namespace {

constexpr u32 MAX_ETH_BEARERS = 2;
constexpr u32 ETH_LINK_PRIORITY = 10, ETH_LINK_WINDOW = 50;

// A slot holds a reference on its device from the first bearer enabled
// on it until the media stops (static storage: no owning wrapper here).
struct eth_bearer {
	tipc_bearer* bearer;
	net_device* dev;
	ptype tipc_packet_type;
};

eth_bearer eth_bearers[MAX_ETH_BEARERS];
int eth_started;

int recv_msg(skbuff* buf, net_device*, ptype* pt, net_device*)
{
	skb_ref held = skb_ref::adopt(buf);
	auto* eb = static_cast<eth_bearer*>(pt->private_);
	if (!eb->bearer || buf->pkt_type > PACKET_BROADCAST)
		return 0;
	u32 w0;
	if (skb_copy_bits(buf, 0, &w0, sizeof(w0)))
		return 0;
	u32 size = ntohl(w0) & 0x1ffff;
	// Short frames are padded by the wire: the message is what its
	// header says, and a header claiming more than arrived is dropped.
	if (size < buf->len && ___pskb_trim(buf, size))
		return 0;
	if (size != buf->len)
		return 0;
	buf->next = nullptr;
	tipc_recv_msg(held.release(), eb->bearer);
	return 0;
}

int send_msg(skbuff* buf, tipc_bearer* b, const tipc_media_addr* dest)
{
	auto* eb = static_cast<eth_bearer*>(b->usr_handle);
	skbuff* clone = skb_clone(buf, GFP_ATOMIC);
	if (!clone)
		return 0;
	net_device* dev = eb->dev;
	skb_reset_network_header(clone);
	clone->dev = dev;
	clone->protocol = htons(ETH_P_TIPC);
	if (dev->link_header_ops_ && dev->link_header_ops_->create &&
		dev->link_header_ops_->create(clone, dev, ETH_P_TIPC, dest->value, dev->address, clone->len) < 0) {
		kfree_skb(clone);
		return 0;
	}
	(void)dev_queue_xmit(clone);
	return 0;
}

int enable_bearer(tipc_bearer* b)
{
	const char* if_name = strchr(b->name, ':') + 1;
	netdev_ref dev(dev_get_by_name(&init_net, if_name));
	if (!dev)
		return -ENODEV;
	eth_bearer* eb = nullptr;
	for (eth_bearer& e : eth_bearers)
		if (e.dev == dev.get()) {
			eb = &e;
			break;
		}
	if (!eb) {
		for (eth_bearer& e : eth_bearers)
			if (!e.dev) {
				eb = &e;
				break;
			}
		if (!eb)
			return -ENOSPC;
		eb->dev = dev.release();
		eb->tipc_packet_type = {};
		eb->tipc_packet_type.protocol = htons(ETH_P_TIPC);
		eb->tipc_packet_type.device = eb->dev;
		eb->tipc_packet_type.receive = recv_msg;
		eb->tipc_packet_type.private_ = eb;
		INIT_LIST_HEAD(&eb->tipc_packet_type.list_link);
		dev_add_pack(&eb->tipc_packet_type);
	}
	net_device* d = eb->dev;
	eb->bearer = b;
	b->usr_handle = eb;
	b->blocked = 0;
	memset(&b->addr, 0, sizeof(b->addr));
	b->addr.type = htonl(TIPC_MEDIA_TYPE_ETH);
	memcpy(b->addr.value, d->address, ETH_ALEN);
	b->mtu = d->mtu;
	return 0;
}

void disable_bearer(tipc_bearer* b) { static_cast<eth_bearer*>(b->usr_handle)->bearer = nullptr; }

char* addr2str(const tipc_media_addr* a, char* buf, int size)
{
	if (size > 17)
		snprintf(buf, size, "%02x:%02x:%02x:%02x:%02x:%02x", a->value[0], a->value[1], a->value[2], a->value[3],
			a->value[4], a->value[5]);
	else if (size > 0)
		buf[0] = 0;
	return buf;
}

int device_event(notifier*, unsigned long evt, void* ptr)
{
	auto* dev = static_cast<net_device*>(ptr);
	if (!eth_started)
		return NOTIFIER_RESULT_DONE;
	eth_bearer* eb = nullptr;
	for (eth_bearer& e : eth_bearers)
		if (e.dev == dev)
			eb = &e;
	if (!eb || !eb->bearer)
		return NOTIFIER_RESULT_DONE;
	tipc_bearer* b = eb->bearer;
	b->mtu = dev->mtu;
	switch (evt) {
	case NETDEV_UP:
		tipc_continue(b);
		break;
	case NETDEV_CHANGE:
		if (netif_carrier_ok(dev))
			tipc_continue(b);
		else
			(void)tipc_block_bearer(b->name);
		break;
	case NETDEV_DOWN:
		(void)tipc_block_bearer(b->name);
		break;
	case NETDEV_CHANGEMTU:
	case NETDEV_CHANGEADDR:
		(void)tipc_block_bearer(b->name);
		tipc_continue(b);
		break;
	case NETDEV_UNREGISTER:
	case NETDEV_CHANGENAME: {
		char name[TIPC_MAX_BEARER_NAME_LEN];
		strcpy(name, b->name);
		(void)tipc_disable_bearer(name);
		break;
	}
	default:
		break;
	}
	return NOTIFIER_RESULT_OK;
}

notifier notifier_rec = { device_event, nullptr, 0 };

} // namespace

int eth_media_init()
{
	// Registering takes the configuration mutex, which the start of
	// network mode (under the configuration service's lock, or from the
	// deferred-call tasklet) cannot wait for: the listener is in place
	// from start-up and ignores events while the media is stopped.
	return register_netdevice_notifier(&notifier_rec);
}

int eth_media_start()
{
	if (eth_started)
		return -EINVAL;
	tipc_media_addr bcast_addr = {};
	bcast_addr.type = htonl(TIPC_MEDIA_TYPE_ETH);
	memset(bcast_addr.value, 0xff, ETH_ALEN);
	int res = tipc_register_media(TIPC_MEDIA_TYPE_ETH, "eth", enable_bearer, disable_bearer, send_msg, addr2str,
		&bcast_addr, ETH_LINK_PRIORITY, TIPC_DEF_LINK_TOL, ETH_LINK_WINDOW);
	if (!res)
		eth_started = 1;
	return res;
}

void eth_media_stop()
{
	if (!eth_started)
		return;
	eth_started = 0;
	for (eth_bearer& eb : eth_bearers) {
		if (eb.bearer) {
			eb.bearer->blocked = 1;
			eb.bearer = nullptr;
		}
		if (eb.dev) {
			// The slot is static: a receive still running on the old list
			// finds it unbound and drops its frame.
			__dev_remove_pack(&eb.tipc_packet_type);
			netdev_ref_put(eb.dev);
			eb.dev = nullptr;
		}
	}
}
