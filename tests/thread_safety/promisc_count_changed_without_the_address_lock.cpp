// Must be refused by the lock analysis: a device's promiscuity count
// changed under the routing-netlink mutex alone.  The multicast list calls
// change it too, under the address lock and without that mutex, from the
// receive filter's unicast emulation: one of them run while this change
// was preempted between its load and its store was lost.
#include <zuvex/net/netdevice.h>

void promiscuity_raised_without_the_address_lock(net_device* dev)
{
	dev->promisc_count++;
	dev->flags |= IFF_PROMISC;
}
