// Must be refused by the lock analysis: a device's receive-filter
// programming (which runs under the device's address lock) adding a
// multicast address to the same device.  The list calls take that lock
// themselves; here it is a spin lock that only turns preemption off, so
// the nested taking would not even hang: the list and its count would be
// changed inside the filter walk that is reading them.
#include <zuvex/net/etherdevice.h>
#include <zuvex/net/netdevice.h>

void filter_programming_joins_its_own_group(net_device* dev) __must_hold(dev->addr_lock)
{
	static const u8 all_hosts[ETH_ALEN] = { 0x01, 0x00, 0x5e, 0x00, 0x00, 0x01 };
	(void)dev_mc_add(dev, all_hosts, ETH_ALEN, 0);
}
