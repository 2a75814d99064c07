// Must be refused by the lock analysis: a device's flags word changed
// under the routing-netlink mutex alone.  The receive filter's unicast
// emulation sets and clears the promiscuous bit of the same word under the
// address lock from the multicast list calls, which do not take that
// mutex: a change of theirs made while this read-modify-write was
// preempted between its load and its store was lost.
#include <zuvex/net/netdevice.h>
#include <zuvex/net/rtnetlink.h>

void flags_changed_under_the_routing_netlink_mutex_alone(net_device* dev, unsigned flags)
{
	rtnl_guard g;
	dev->flags = (flags & IFF_CHANGEABLE) | (dev->flags & (IFF_VOLATILE | IFF_UP | IFF_PROMISC | IFF_ALLMULTI));
}
