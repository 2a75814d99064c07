// Dummy devices ("dummy%d"): accept and discard everything; also the link
// kind "dummy" of routing netlink.
#define MODULE_PARAM_PREFIX "dummy."
#include <zuvex/net/etherdevice.h>
#include <zuvex/net/netlink.h>
#include <zuvex/net/rtnetlink.h>
#include <zuvex/net/socket.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/moduleparam.h>

namespace {

// Provides network interfaces that count each outgoing packet and then free it. Loading registers
// the link kind and creates numdummies devices under one hold of the rtnl lock; dummy_setup()
// prepares those and the ones created over netlink alike. With numdummies at 0 no device is made,
// but the kind stays available.
int numdummies = 1;

int dummy_set_address(net_device* dev, void* p)
{
	auto* sa = static_cast<sockaddr*>(p);
	if (!is_valid_ether_addr(reinterpret_cast<const u8*>(sa->sa_data)))
		return -EADDRNOTAVAIL;
	memcpy(dev->address, sa->sa_data, ETH_ALEN);
	return 0;
}

void set_multicast_list(net_device*) {}

int dummy_xmit(skbuff* skb, net_device* dev)
{
	dev->stats.tx_packets++;
	// The length must be read before the buffer is freed.
	dev->stats.tx_bytes += skb->len;
	kfree_skb(skb);
	return 0;
}

const net_device_ops dummy_netdev_ops = [] {
	net_device_ops o = {};
	o.transmit = dummy_xmit;
	o.program_multicast = set_multicast_list;
	o.set_hw_address = dummy_set_address;
	o.check_hw_address = eth_validate_addr;
	return o;
}();

void dummy_setup(net_device* dev)
{
	ether_setup(dev);
	dev->ops = &dummy_netdev_ops;
	dev->destructor = free_netdev;
	dev->tx_queue_len = 0;
	dev_flags_init(dev, (dev_flags(dev) | IFF_NOARP) & ~IFF_MULTICAST);
	// A random address makes the device usable at once; dummy_set_address() can replace it later.
	random_ether_addr(dev->address);
}

int dummy_validate(const nlattr* tb[], const nlattr*[])
{
	// The address is optional. Its length is checked before its bytes are read, so a 4-byte
	// attribute gives -EINVAL.
	if (tb[IFLA_ADDRESS]) {
		if (nla_len(tb[IFLA_ADDRESS]) != static_cast<int>(ETH_ALEN))
			return -EINVAL;
		if (!is_valid_ether_addr(static_cast<const u8*>(nla_data(tb[IFLA_ADDRESS]))))
			return -EADDRNOTAVAIL;
	}
	return 0;
}

rtnl_link_ops dummy_link_ops = [] {
	rtnl_link_ops o = {};
	o.kind = "dummy";
	o.setup = dummy_setup;
	o.validate = dummy_validate;
	return o;
}();

int dummy_init_one()
{
	net_device* dev = alloc_netdev(0, "dummy%d", dummy_setup);
	if (!dev)
		return -ENOMEM;
	// Replaces the "%d" in the name with a free number. The rtnl lock held by the caller keeps
	// that number free until registration.
	int err = dev_alloc_name(dev, dev->name);
	if (err >= 0) {
		dev->link_kind = &dummy_link_ops;
		err = register_netdevice(dev);
	}
	if (err < 0) {
		free_netdev(dev);
		return err;
	}
	return 0;
}

int __init dummy_init_module()
{
	rtnl_guard g;
	int err = __rtnl_link_register(&dummy_link_ops);
	// The first failure ends the loop, and unregistering the kind then removes the devices already
	// created.
	for (int i = 0; i < numdummies && !err; i++)
		err = dummy_init_one();
	if (err < 0)
		__rtnl_link_unregister(&dummy_link_ops);
	return err;
}

} // namespace

module_param(numdummies, int, 0);
device_initcall(dummy_init_module);
