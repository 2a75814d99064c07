// The loopback device "lo": every transmitted packet goes straight back to
// the receive path.
#include <zuvex/net/etherdevice.h>
#include <zuvex/net/ethtool.h>
#include <zuvex/net/net_namespace.h>
#include <zuvex/net/rtnetlink.h>
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/slab.h>

namespace {

// Hands each sent packet to the receive queue of the same device and counts it once for both
// directions. Each network namespace gets its own device: registration calls loopback_dev_init()
// to allocate the counters, and the destructor frees them with the device after unregistration.
struct pcpu_lstats {
	unsigned long packets;
	unsigned long bytes;
};

pcpu_lstats* lstats_of(const net_device* dev) { return static_cast<pcpu_lstats*>(dev->mid_layer_private); }

int loopback_xmit(skbuff* skb, net_device* dev)
{
	// Detach it from the sending socket: the receiver owns it now.
	if (skb->destructor)
		skb->destructor(skb);
	// Cleared so that freeing the buffer later does not run the sender's destructor a second time.
	skb->destructor = nullptr;
	skb->sk = nullptr;
	// A checksum left to the device was never needed: the bytes did not
	// leave memory.  Segments summed by their sender are checked as usual.
	if (skb->ip_summed == CHECKSUM_PARTIAL)
		skb->ip_summed = CHECKSUM_UNNECESSARY;
	skb->protocol = eth_type_trans(skb, dev);
	pcpu_lstats* lb = lstats_of(dev);
	// eth_type_trans() has already pulled the 14-byte link header, so a 98-byte frame counts as
	// 84. The count must precede netif_rx(), after which the buffer may be gone. A packet dropped
	// there still counts, and 0 is returned regardless.
	lb->bytes += skb->len;
	lb->packets++;
	(void)netif_rx(skb);
	return 0;
}

net_device_stats* loopback_get_stats(net_device* dev)
{
	const pcpu_lstats* lb = lstats_of(dev);
	net_device_stats* st = &dev->stats;
	// Each packet sent is also one received, so a single pair of counters serves both directions.
	st->rx_packets = st->tx_packets = lb->packets;
	st->rx_bytes = st->tx_bytes = lb->bytes;
	return st;
}

u32 always_on(net_device*) { return 1; }

int loopback_dev_init(net_device* dev)
{
	auto* lstats = static_cast<pcpu_lstats*>(kzalloc(sizeof(pcpu_lstats), GFP_KERNEL));
	if (!lstats)
		return -ENOMEM;
	dev->mid_layer_private = lstats;
	return 0;
}

// The counters go first because free_netdev() releases the device that points to them.
void loopback_dev_free(net_device* dev)
{
	kfree(dev->mid_layer_private);
	dev->mid_layer_private = nullptr;
	free_netdev(dev);
}

const ethtool_ops loopback_ethtool_ops = [] {
	ethtool_ops o = {};
	o.get_link = always_on;
	o.get_rx_csum = always_on;
	o.get_tx_csum = always_on;
	o.get_sg = always_on;
	o.set_tso = ethtool_op_set_tso;
	return o;
}();

const net_device_ops loopback_ops = [] {
	net_device_ops o = {};
	o.init = loopback_dev_init;
	o.transmit = loopback_xmit;
	o.read_stats = loopback_get_stats;
	return o;
}();

void loopback_setup(net_device* dev)
{
	// Comes to 16436 bytes.
	dev->mtu = (16 * 1024) + 20 + 20 + 12;
	dev->link_header_len = ETH_HLEN;
	dev->addr_len = ETH_ALEN;
	dev->tx_queue_len = 0;
	dev->type = ARPHRD_LOOPBACK;
	dev_flags_init(dev, IFF_LOOPBACK);
	// NETIF_F_LLTX means the stack takes no transmit lock around loopback_xmit(), and
	// NETIF_F_NETNS_LOCAL keeps the device from being moved to another namespace.
	dev->features = NETIF_F_SG | NETIF_F_FRAGLIST | NETIF_F_TSO | NETIF_F_NO_CSUM | NETIF_F_HIGHDMA |
		NETIF_F_LLTX | NETIF_F_NETNS_LOCAL;
	dev->ethtool_table = &loopback_ethtool_ops;
	dev->link_header_ops_ = &eth_header_ops;
	dev->ops = &loopback_ops;
	dev->destructor = loopback_dev_free;
}
// Pins the combined value, so a change to one of these flag bits fails the build.
static_assert((NETIF_F_SG | NETIF_F_FRAGLIST | NETIF_F_TSO | NETIF_F_NO_CSUM | NETIF_F_HIGHDMA | NETIF_F_LLTX |
	NETIF_F_NETNS_LOCAL) == 0x13065);

int loopback_net_init(net_namespace* net)
{
	// A failure here is fatal only for the initial namespace. For another one the error is
	// returned and net->loopback_dev is left unset.
	net_device* dev = alloc_netdev(0, "lo", loopback_setup);
	int err = -ENOMEM;
	if (dev) {
		rtnl_lock();
		err = register_netdevice(dev);
		rtnl_unlock();
		if (!err) {
			net->loopback_dev = dev;
			return 0;
		}
		free_netdev(dev);
	}
	if (net == &init_net)
		panic("loopback: Failed to register netdevice: %d\n", err);
	return err;
}

void loopback_net_exit(net_namespace* net)
{
	net_device* dev = net->loopback_dev;
	net->loopback_dev = nullptr;
	// Takes the rtnl lock itself, so it must not be held here. The memory is freed through
	// dev->destructor.
	unregister_netdev(dev);
}

} // namespace

pernet_operations loopback_net_ops = {
	.list = {},
	.init = loopback_net_init,
	.exit = loopback_net_exit,
};
