// A test Ethernet device for suites that route through a device of their
// own: it keeps every frame it is given to send on its "sent" list (for
// the test to read; purged when it goes), and addresses put on it by hand.
#pragma once
#include <zuvex/errno.h>
#include <zuvex/string.h>
#include <zuvex/net/etherdevice.h>
#include <zuvex/net/inetdevice.h>
#include <zuvex/net/netdevice.h>
#include <zuvex/net/rtnetlink.h>

struct rdev_priv {
	skb_list sent;
};

inline int rdev_xmit(skbuff* skb, net_device* dev)
{
	skb_queue_tail(&static_cast<rdev_priv*>(netdev_priv(dev))->sent, skb);
	return NETDEV_TX_OK;
}

inline const net_device_ops rdev_ops = [] {
	net_device_ops o = {};
	o.transmit = rdev_xmit;
	o.set_mtu = eth_change_mtu;
	return o;
}();

inline void rdev_setup(net_device* dev)
{
	ether_setup(dev);
	dev->ops = &rdev_ops;
	const u8 mac[6] = { 0x02, 0, 0, 0, 0x33, 1 };
	memcpy(dev->address, mac, 6);
	skb_queue_head_init(&static_cast<rdev_priv*>(netdev_priv(dev))->sent);
}

// A registered, up test device with its sent frames dropped at the end;
// setup may change what rdev_setup made (it must call it first).
struct ktest_netdev {
	net_device* dev = nullptr;
	explicit ktest_netdev(const char* name, void (*setup)(net_device*) = rdev_setup)
	{
		dev = alloc_netdev(sizeof(rdev_priv), name, setup);
		if (!dev)
			return;
		rtnl_guard g;
		if (register_netdevice(dev) || dev_change_flags(dev, dev->flags | IFF_UP)) {
			free_netdev(dev);
			dev = nullptr;
		}
	}
	~ktest_netdev()
	{
		if (!dev)
			return;
		skb_queue_purge(&static_cast<rdev_priv*>(netdev_priv(dev))->sent);
		unregister_netdev(dev);
		free_netdev(dev);
	}
	ktest_netdev(const ktest_netdev&) = delete;
	ktest_netdev& operator=(const ktest_netdev&) = delete;
};

inline int add_addr(net_device* dev, u32 local, int plen, u8 scope = RT_SCOPE_UNIVERSE, const char* label = nullptr)
{
	rtnl_guard g;
	in_device* idev = __in_dev_get(dev);
	if (!idev)
		return -ENODEV;
	inet_ifaddr* ifa = inet_alloc_ifa();
	if (!ifa)
		return -ENOMEM;
	in_dev_hold(idev);
	ifa->ifa_dev = idev;
	ifa->ifa_local = ifa->ifa_address = local;
	ifa->ifa_prefixlen = plen;
	ifa->ifa_mask = inet_make_mask(plen);
	if (plen < 31)
		ifa->ifa_broadcast = local | ~ifa->ifa_mask;
	ifa->ifa_scope = scope;
	strlcpy(ifa->ifa_label, label ? label : dev->name, IFNAMSIZ);
	return inet_insert_addr(ifa);
}
