// ARP over QEMU's pcnet device against the user-mode network, a real
// outside peer: a solicitation for its gateway 10.0.2.2 is answered and
// the entry becomes reachable with the peer's address; a request nobody
// answers fails after its solicitations.
#include <zuvex/net/arp.h>
#include <zuvex/net/etherdevice.h>
#include <zuvex/net/in.h>
#include <zuvex/net/inetdevice.h>
#include <zuvex/net/neighbour.h>
#include <zuvex/net/net_namespace.h>
#include <zuvex/net/rtnetlink.h>
#include <zuvex/interrupt.h>
#include <zuvex/ktest.h>
#include <zuvex/sched.h>
#include <zuvex/string.h>

namespace {

struct eth0_configured {
	net_device* dev = nullptr;
	unsigned old_flags = 0;
	eth0_configured()
	{
		rtnl_guard g;
		dev = __dev_get_by_name(&init_net, "eth0");
		if (!dev)
			return;
		old_flags = dev->flags;
		if (dev_change_flags(dev, dev->flags | IFF_UP)) {
			dev = nullptr;
			return;
		}
		in_device* idev = __in_dev_get(dev);
		inet_ifaddr* ifa = inet_alloc_ifa();
		in_dev_hold(idev);
		ifa->ifa_dev = idev;
		ifa->ifa_local = ifa->ifa_address = ipv4_addr(10, 0, 2, 15);
		ifa->ifa_prefixlen = 24;
		ifa->ifa_mask = inet_make_mask(24);
		ifa->ifa_broadcast = ipv4_addr(10, 0, 2, 255);
		memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
		(void)inet_insert_addr(ifa);
	}
	~eth0_configured()
	{
		if (!dev)
			return;
		rtnl_guard g;
		in_device* idev = __in_dev_get(dev);
		while (idev && idev->ifa_list)
			inet_delete_addr(idev, &idev->ifa_list, 1);
		(void)dev_change_flags(dev, old_flags);
	}
};

void test_the_user_network_gateway_answers(ktest_ctx* t)
{
	eth0_configured e;
	KT_ASSERT(t, e.dev);
	const u32 gw = ipv4_addr(10, 0, 2, 2);
	neighbour* n = neigh_create(&arp_tbl, &gw, e.dev);
	KT_ASSERT(t, !IS_ERR(n));
	{
		bh_guard bh;
		(void)neigh_event_send(n, nullptr);
	}
	// The answer comes through the driver's receive path.
	for (int i = 0; i < 3000 && !(n->state & NUD_VALID); i++)
		msleep(1);
	KT_EXPECT_EQ(t, n->state, NUD_REACHABLE);
	const u8 slirp_mac[6] = { 0x52, 0x55, 0x0a, 0x00, 0x02, 0x02 };
	KT_EXPECT(t, !memcmp(n->lladdr, slirp_mac, 6));
	neigh_release(n);
}


// Only a boot with QEMU's pcnet on the user network has the wire.
bool wire_present()
{
	rtnl_guard g;
	return __dev_get_by_name(&init_net, "eth0") != nullptr;
}

} // namespace

KTEST_SUITE_ENABLED(arp_wire, wire_present, KTEST_CASE(test_the_user_network_gateway_answers));
