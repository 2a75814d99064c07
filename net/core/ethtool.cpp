// ethtool: the command dispatcher behind SIOCETHTOOL and the default
// operations drivers may plug into their tables.
#include "dev_internal.h"
#include <zuvex/net/ethtool.h>
#include <zuvex/net/rtnetlink.h>
#include <zuvex/errno.h>

u32 ethtool_op_get_link(net_device* dev) { return netif_carrier_ok(dev) ? 1 : 0; }

u32 ethtool_op_get_tx_csum(net_device* dev) { return (dev->features & NETIF_F_ALL_CSUM) != 0; }

namespace {

int set_feature(net_device* dev, u32 bits, u32 data)
{
	if (data)
		dev->features |= bits;
	else
		dev->features &= ~bits;
	return 0;
}

} // namespace

int ethtool_op_set_tx_csum(net_device* dev, u32 data) { return set_feature(dev, NETIF_F_IP_CSUM, data); }
int ethtool_op_set_tx_hw_csum(net_device* dev, u32 data) { return set_feature(dev, NETIF_F_HW_CSUM, data); }
int ethtool_op_set_tx_ipv6_csum(net_device* dev, u32 data)
{
	return set_feature(dev, NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM, data);
}
u32 ethtool_op_get_sg(net_device* dev) { return (dev->features & NETIF_F_SG) != 0; }
int ethtool_op_set_sg(net_device* dev, u32 data) { return set_feature(dev, NETIF_F_SG, data); }
u32 ethtool_op_get_tso(net_device* dev) { return (dev->features & NETIF_F_TSO) != 0; }
int ethtool_op_set_tso(net_device* dev, u32 data) { return set_feature(dev, NETIF_F_TSO, data); }
u32 ethtool_op_get_ufo(net_device* dev) { return (dev->features & NETIF_F_UFO) != 0; }
int ethtool_op_set_ufo(net_device* dev, u32 data) { return set_feature(dev, NETIF_F_UFO, data); }
u32 ethtool_op_get_flags(net_device* dev) { return dev->features & NETIF_F_LRO; }
int ethtool_op_set_flags(net_device* dev, u32 data) { return set_feature(dev, NETIF_F_LRO, data & ETH_FLAG_LRO); }

bool ethtool_lro_disable(net_device* dev)
{
	const ethtool_ops* ops = dev->ethtool_table;
	if (!ops || !ops->get_flags || !ops->set_flags)
		return false;
	u32 flags = ops->get_flags(dev);
	if (flags & ETH_FLAG_LRO)
		(void)ops->set_flags(dev, flags & ~ETH_FLAG_LRO);
	return true;
}
