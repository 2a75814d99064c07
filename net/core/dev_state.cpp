// Changes of a registered device: up and down, flags, MTU, hardware
// address, promiscuity and all-multicast counts, bonding master, presence
// and the state-change notifications; and the boot-time interface
// settings of netdev= and ether=.
#include "dev_internal.h"
#include <zuvex/net/net_namespace.h>
#include <zuvex/net/rtnetlink.h>
#include <zuvex/net/socket.h>
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/printk.h>
#include <zuvex/rcupdate.h>
#include <zuvex/string.h>

int dev_open(net_device* dev)
{
	rtnl_assert("net/core/dev", __LINE__);
	if (dev_flags(dev) & IFF_UP)
		return 0;
	if (!netif_device_present(dev))
		return -ENODEV;
	set_bit(__LINK_STATE_START, &dev->state);
	int ret = 0;
	if (dev->ops->check_hw_address)
		ret = dev->ops->check_hw_address(dev);
	if (!ret && dev->ops->open)
		ret = dev->ops->open(dev);
	if (ret) {
		clear_bit(__LINK_STATE_START, &dev->state);
		return ret;
	}
	dev_flags_change(dev, 0, IFF_UP);
	dev_apply_rx_mode(dev);
	dev_qdisc_activate(dev);
	netdev_event_notify(NETDEV_UP, dev);
	return 0;
}

int dev_close(net_device* dev)
{
	rtnl_assert("net/core/dev", __LINE__);
	if (!(dev_flags(dev) & IFF_UP))
		return 0;
	netdev_event_notify(NETDEV_GOING_DOWN, dev);
	clear_bit(__LINK_STATE_START, &dev->state);
	dev_qdisc_deactivate(dev);
	if (dev->ops->stop)
		dev->ops->stop(dev);
	dev_flags_change(dev, IFF_UP, 0);
	netdev_event_notify(NETDEV_DOWN, dev);
	return 0;
}

unsigned dev_get_flags(const net_device* dev)
{
	unsigned flags = (dev_flags(dev) & ~(IFF_PROMISC | IFF_ALLMULTI | IFF_RUNNING | IFF_LOWER_UP | IFF_DORMANT)) |
		(dev->user_flags & (IFF_PROMISC | IFF_ALLMULTI));
	if (netif_running(dev)) {
		if (netif_oper_up(dev))
			flags |= IFF_RUNNING;
		if (netif_carrier_ok(dev))
			flags |= IFF_LOWER_UP;
		if (netif_dormant(dev))
			flags |= IFF_DORMANT;
	}
	return flags;
}

void dev_flags_change(net_device* dev, u32 clear, u32 set)
{
	bh_spin_guard g(&dev->addr_lock);
	dev->flags = (dev->flags & ~clear) | set;
}

int dev_change_flags(net_device* dev, unsigned flags)
{
	rtnl_assert("net/core/dev", __LINE__);
	// The word is shared with the receive filter's emulation, which sets
	// and clears the promiscuous bit under the address lock from calls
	// that do not hold the routing-netlink mutex: the mutex alone would
	// let a change of theirs made while this one was preempted between
	// its load and its store be lost.
	unsigned old_flags, new_flags;
	{
		bh_spin_guard g(&dev->addr_lock);
		old_flags = dev->flags;
		new_flags = (flags & IFF_CHANGEABLE) | (old_flags & (IFF_VOLATILE | IFF_UP | IFF_PROMISC | IFF_ALLMULTI));
		dev->flags = new_flags;
	}
	if (((new_flags ^ old_flags) & IFF_MULTICAST) && (old_flags & IFF_UP) && dev->ops->rx_flags_changed)
		dev->ops->rx_flags_changed(dev, IFF_MULTICAST);
	dev_apply_rx_mode(dev);

	int ret = 0;
	if ((old_flags ^ flags) & IFF_UP) {
		ret = (old_flags & IFF_UP) ? dev_close(dev) : dev_open(dev);
		if (!ret)
			dev_apply_rx_mode(dev);
	}
	if ((dev_flags(dev) & IFF_UP) &&
		((old_flags ^ dev_flags(dev)) & ~(IFF_UP | IFF_PROMISC | IFF_ALLMULTI | IFF_VOLATILE)))
		netdev_event_notify(NETDEV_CHANGE, dev);

	if ((flags ^ dev->user_flags) & IFF_PROMISC) {
		int inc = (flags & IFF_PROMISC) ? 1 : -1;
		dev->user_flags ^= IFF_PROMISC;
		(void)dev_set_promiscuity(dev, inc);
	}
	if ((flags ^ dev->user_flags) & IFF_ALLMULTI) {
		int inc = (flags & IFF_ALLMULTI) ? 1 : -1;
		dev->user_flags ^= IFF_ALLMULTI;
		(void)dev_set_allmulti(dev, inc);
	}
	unsigned changes = (old_flags ^ dev_flags(dev)) & ~(IFF_UP | IFF_RUNNING);
	if (changes)
		rtnl_link_notify(RTM_NEWLINK, dev, changes);
	return ret;
}

namespace {

// Adds inc to a nesting counter of a receive-mode flag; false on overflow
// (the counter is left as it was).
bool adjust_mode_count(u32* count, int inc, u32* flags, unsigned flag)
{
	u32 old = *count;
	*flags |= flag;
	*count += inc;
	if (*count == 0) {
		if (inc < 0) {
			*flags &= ~flag;
		} else {
			*count = old;
			return false;
		}
	}
	return true;
}

} // namespace

// Called with the address lock held, also from the receive-filter
// programming, so it must not program the filter again itself:
// __dev_set_promiscuity leaves the reprogramming to its caller.
int __dev_set_promiscuity(net_device* dev, int inc) __must_hold(dev->addr_lock)
{
	unsigned old_flags = dev->flags;
	if (!adjust_mode_count(&dev->promisc_count, inc, &dev->flags, IFF_PROMISC)) {
		printk("<4>%s: promiscuity touches roof, set promiscuity failed, promiscuity feature of device might be broken.\n",
			dev->name);
		dev->flags = old_flags;
		return -EOVERFLOW;
	}
	if (dev->flags != old_flags) {
		printk("<6>device %s %s promiscuous mode\n", dev->name, (dev->flags & IFF_PROMISC) ? "entered" : "left");
		if ((dev->flags & IFF_UP) && dev->ops->rx_flags_changed)
			dev->ops->rx_flags_changed(dev, IFF_PROMISC);
	}
	return 0;
}

// The count is shared with the receive filter's unicast emulation, which
// changes it under the address lock from the multicast list calls, and
// those do not hold the routing-netlink mutex: the change here takes the
// address lock too, or one made while this one was preempted between its
// load and its store was lost (the device left promiscuous mode while
// the emulation still needed it, or never left it).
int dev_set_promiscuity(net_device* dev, int inc)
{
	bh_spin_guard g(&dev->addr_lock);
	unsigned old_flags = dev->flags;
	int err = __dev_set_promiscuity(dev, inc);
	if (err < 0)
		return err;
	if (dev->flags != old_flags)
		__dev_apply_rx_mode(dev);
	return 0;
}

// Under the address lock like the promiscuity count: the count lives in
// the flags word's neighbourhood and its step changes that word.
int dev_set_allmulti(net_device* dev, int inc)
{
	rtnl_assert("net/core/dev", __LINE__);
	bh_spin_guard g(&dev->addr_lock);
	unsigned old_flags = dev->flags;
	if (!adjust_mode_count(&dev->allmulti_count, inc, &dev->flags, IFF_ALLMULTI)) {
		printk("<4>%s: allmulti touches roof, set allmulti failed, allmulti feature of device might be broken.\n",
			dev->name);
		dev->flags = old_flags;
		return -EOVERFLOW;
	}
	if (dev->flags != old_flags) {
		if ((dev->flags & IFF_UP) && dev->ops->rx_flags_changed)
			dev->ops->rx_flags_changed(dev, IFF_ALLMULTI);
		__dev_apply_rx_mode(dev);
	}
	return 0;
}

int dev_set_mtu(net_device* dev, int new_mtu)
{
	if (static_cast<u32>(new_mtu) == dev->mtu)
		return 0;
	if (new_mtu < 0)
		return -EINVAL;
	if (!netif_device_present(dev))
		return -ENODEV;
	int err = 0;
	if (dev->ops->set_mtu)
		err = dev->ops->set_mtu(dev, new_mtu);
	else
		dev->mtu = new_mtu;
	if (!err && (dev_flags(dev) & IFF_UP))
		netdev_event_notify(NETDEV_CHANGEMTU, dev);
	return err;
}

int dev_set_mac_address(net_device* dev, sockaddr* sa)
{
	if (!dev->ops->set_hw_address)
		return -EOPNOTSUPP;
	if (sa->sa_family != dev->type)
		return -EINVAL;
	if (!netif_device_present(dev))
		return -ENODEV;
	int err = dev->ops->set_hw_address(dev, sa);
	if (!err)
		netdev_event_notify(NETDEV_CHANGEADDR, dev);
	return err;
}

int netdev_set_master(net_device* slave, net_device* master)
{
	rtnl_assert("net/core/dev", __LINE__);
	net_device* old = slave->master_device;
	if (master) {
		if (old)
			return -EBUSY;
		netdev_ref_get(master);
	}
	slave->master_device = master;
	synchronize_net();
	if (old)
		netdev_ref_put(old);
	if (master)
		dev_flags_change(slave, 0, IFF_SLAVE);
	else
		dev_flags_change(slave, IFF_SLAVE, 0);
	rtnl_link_notify(RTM_NEWLINK, slave, IFF_SLAVE);
	return 0;
}

void dev_disable_lro(net_device* dev)
{
	if (ethtool_lro_disable(dev))
		WARN_ON(dev->features & NETIF_F_LRO);
}

void netdev_state_change(net_device* dev)
{
	if (dev_flags(dev) & IFF_UP) {
		netdev_event_notify(NETDEV_CHANGE, dev);
		rtnl_link_notify(RTM_NEWLINK, dev, 0);
	}
}

void netdev_features_change(net_device* dev) { netdev_event_notify(NETDEV_FEAT_CHANGE, dev); }

void netdev_bonding_change(net_device* dev) { netdev_event_notify(NETDEV_BONDING_FAILOVER, dev); }

void netif_device_detach(net_device* dev)
{
	if (test_and_clear_bit(__LINK_STATE_PRESENT, &dev->state) && netif_running(dev))
		netdev_tx_stop(dev);
}

void netif_device_attach(net_device* dev)
{
	if (!test_and_set_bit(__LINK_STATE_PRESENT, &dev->state) && netif_running(dev)) {
		netdev_tx_wake(dev);
		dev_tx_watchdog_arm(dev);
	}
}

// ---- Boot settings -------------------------------------------------------

namespace {

netdev_boot_setup dev_boot_setup[NETDEV_BOOT_SETUP_MAX];

bool boot_entry_free(const netdev_boot_setup& s) { return s.name[0] == '\0' || s.name[0] == ' '; }

void netdev_boot_setup_add(const char* name, const ifmap* map)
{
	for (auto& s : dev_boot_setup)
		if (boot_entry_free(s)) {
			memset(s.name, 0, sizeof(s.name));
			strlcpy(s.name, name, IFNAMSIZ);
			s.map = *map;
			return;
		}
}

int __init netdev_boot_setup_option(char* str)
{
	(void)netdev_boot_setup_parse(str);
	return 1;
}

} // namespace

int netdev_boot_setup_parse(const char* str)
{
	int ints[5] = {};
	int n = 0;
	const char* p = str;
	// Up to four integers, each followed by a comma, then the name.
	while (n < 4) {
		char* end;
		const char* q = p;
		bool neg = *q == '-';
		if (neg)
			q++;
		if (*q < '0' || *q > '9')
			break;
		unsigned long v = simple_strtoul(q, &end, 0);
		ints[n++] = neg ? -static_cast<int>(v) : static_cast<int>(v);
		p = end;
		if (*p != ',')
			break;
		p++;
	}
	if (!*p || *p == ',')
		return 0;
	ifmap map = {};
	if (n > 0)
		map.irq = static_cast<u8>(ints[0]);
	if (n > 1)
		map.base_addr = static_cast<u16>(ints[1]);
	if (n > 2)
		map.mem_start = ints[2];
	if (n > 3)
		map.mem_end = ints[3];
	netdev_boot_setup_add(p, &map);
	return 1;
}

int netdev_boot_setup_check(net_device* dev)
{
	for (auto& s : dev_boot_setup)
		if (!boot_entry_free(s) && !strncmp(dev->name, s.name, IFNAMSIZ)) {
			dev->irq_line = s.map.irq;
			dev->io_base = s.map.base_addr;
			dev->shmem_start = s.map.mem_start;
			dev->shmem_end = s.map.mem_end;
			return 1;
		}
	return 0;
}

unsigned long netdev_boot_io_base(const char* prefix, int unit)
{
	char name[IFNAMSIZ];
	snprintf(name, sizeof(name), "%s%d", prefix, unit);
	if (__dev_get_by_name(&init_net, name))
		return 1;
	for (auto& s : dev_boot_setup)
		if (!strcmp(name, s.name))
			return s.map.base_addr;
	return 0;
}

__setup("netdev=", netdev_boot_setup_option);
__setup_param("ether=", ether_boot_option, netdev_boot_setup_option, 0);
