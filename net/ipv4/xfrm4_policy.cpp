// The IPv4 side of the policy framework: output routes for SAs, source
// addresses, flow decoding of packets, bundle reuse and the IPv4 bundle
// elements (a route record per element, copied from the route it was
// built on).
#include <zuvex/bug.h>
#include <zuvex/byteorder.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/interrupt.h>
#include <zuvex/printk.h>
#include <zuvex/string.h>
#include <zuvex/net/inetdevice.h>
#include <zuvex/net/inetpeer.h>
#include <zuvex/net/inet_sock.h>
#include <zuvex/net/ip.h>
#include <zuvex/net/netdevice.h>
#include <zuvex/net/route.h>
#include <zuvex/net/xfrm.h>

namespace {

// Serves the policy framework's IPv4 needs through one table of functions, which xfrm4_policy_init
// fills and registers. A packet is decoded into a flow, the flow is compared with the bundles
// cached on a policy, and a new bundle element copies its route data from the route it was built
// on. An element holds counted references to its in_device, peer, SA and route; xfrm4_dst_destroy
// gives them back, and xfrm4_dst_ifdown moves the in_device ones to loopback when a device is
// unregistered.
constexpr u16 AF_INET_FAMILY = 2;
constexpr u8 IPPROTO_SCTP_ = 132, IPPROTO_DCCP_ = 33;

xfrm_policy_afinfo xfrm4_policy_afinfo;

// Returns the route with a reference the caller must drop, or an error pointer to be tested with
// IS_ERR. A null saddr leaves the source address zero in the lookup key.
dst* xfrm4_dst_lookup(net_namespace* net, int tos, const xfrm_address* saddr, const xfrm_address* daddr)
{
	flowi fl = {};
	fl.daddr = daddr->a4;
	fl.key_tos = static_cast<u8>(tos);
	if (saddr)
		fl.saddr = saddr->a4;
	rt_cache_entry* rt;
	int err = __ip_route_output_key(net, &rt, &fl);
	if (err)
		return ERR_PTR<dst>(err);
	return &rt->u_dst;
}

int xfrm4_get_saddr(net_namespace* net, xfrm_address* saddr, const xfrm_address* daddr)
{
	dst* d = xfrm4_dst_lookup(net, 0, nullptr, daddr);
	if (IS_ERR(d))
		return -EHOSTUNREACH;
	// Copied out before the release, since the route may go away after it.
	saddr->a4 = rt_of(d)->path_src;
	dst_release(d);
	return 0;
}

dst* __xfrm4_find_bundle(const flowi* fl, xfrm_policy* policy)
{
	bh_guard bh;
	read_lock_guard g(&policy->lock);
	for (dst* d = policy->bundles; d; d = d->next) {
		xfrm_dst* xdst = xfrm_dst_of(d);
		const flowi& k = xdst->u.rt.key;
		if (k.out_ifindex == fl->out_ifindex && k.daddr == fl->daddr && k.saddr == fl->saddr &&
		    k.key_tos == fl->key_tos && xfrm_bundle_ok(policy, xdst, fl, AF_INET_FAMILY, 0)) {
			// Taken while the policy lock still keeps the bundle on the list; the caller owns this
			// reference.
			dst_ref_get(d);
			return d;
		}
	}
	return nullptr;
}

void _decode_session4(skbuff* skb, flowi* fl, int reverse)
{
	const iphdr* iph = ip_hdr(skb);
	u8* xprth = skb->network_header + iph->ihl * 4;
	// Whatever is not decoded below stays zero, as with a packet too short to hold its ports.
	memset(fl, 0, sizeof(*fl));
	auto have = [&](unsigned n) {
		return pskb_may_pull(skb, static_cast<unsigned>(xprth + n - skb->data));
	};
	// Fragments, the first one included, are left with zero ports, so the pieces of one datagram
	// do not decode to different flows.
	if (!(iph->frag_off & htons(IP_MF | IP_OFFSET))) {
		switch (iph->protocol) {
		case IPPROTO_UDP:
		case IPPROTO_UDPLITE:
		case IPPROTO_TCP:
		case IPPROTO_SCTP_:
		case IPPROTO_DCCP_:
			if (have(4)) {
				// The pull may have moved the data.
				iph = ip_hdr(skb);
				xprth = skb->network_header + iph->ihl * 4;
				u16 ports[2];
				memcpy(ports, xprth, 4);
				// With reverse set the two ends swap: a packet from port 1000 to port 80 decodes
				// as sport 80 and dport 1000, in step with the address swap below.
				fl->uli.ports.sport = ports[!!reverse];
				fl->uli.ports.dport = ports[!reverse];
			}
			break;
		case IPPROTO_ICMP:
			if (have(2)) {
				iph = ip_hdr(skb);
				xprth = skb->network_header + iph->ihl * 4;
				fl->uli.icmpt.type = xprth[0];
				fl->uli.icmpt.code = xprth[1];
			}
			break;
		case IPPROTO_XFRM_ESP:
			if (have(4)) {
				iph = ip_hdr(skb);
				xprth = skb->network_header + iph->ihl * 4;
				memcpy(&fl->uli.spi, xprth, 4);
			}
			break;
		case IPPROTO_XFRM_AH:
			if (have(8)) {
				iph = ip_hdr(skb);
				xprth = skb->network_header + iph->ihl * 4;
				memcpy(&fl->uli.spi, xprth + 4, 4);
			}
			break;
		case IPPROTO_XFRM_COMP:
			if (have(4)) {
				iph = ip_hdr(skb);
				xprth = skb->network_header + iph->ihl * 4;
				u16 cpi;
				memcpy(&cpi, xprth + 2, 2);
				// Widens the 16-bit CPI to a 32-bit SPI in network order: 0x1234 becomes the bytes
				// 00 00 12 34.
				fl->uli.spi = htonl(ntohs(cpi));
			}
			break;
		default:
			fl->uli.spi = 0;
			break;
		}
	}
	// A pull in one of the cases above may have moved the header.
	iph = ip_hdr(skb);
	fl->key_proto = iph->protocol;
	fl->daddr = reverse ? iph->saddr : iph->daddr;
	fl->saddr = reverse ? iph->daddr : iph->saddr;
	fl->key_tos = iph->tos;
}

int xfrm4_get_tos(const flowi* fl) { return fl->key_tos; }

int xfrm4_init_path(dst*, dst*, int) { return 0; }

int xfrm4_fill_dst(dst* d, net_device* dev)
{
	xfrm_dst* xdst = xfrm_dst_of(d);
	rt_cache_entry* rt = rt_of(xdst->route);
	// __xfrm4_find_bundle later compares a flow with this key.
	xdst->u.rt.key = rt->key;
	xdst->u.d.device = dev;
	netdev_ref_get(dev);
	xdst->u.rt.out_ipdev = in_dev_get(dev);
	if (!xdst->u.rt.out_ipdev)
		return -ENODEV;
	// The copied pointer needs a count of its own, because xfrm4_dst_destroy releases it apart
	// from the route.
	xdst->u.rt.peer_ref = rt->peer_ref;
	if (rt->peer_ref)
		atomic_inc(&rt->peer_ref->refs);
	xdst->u.rt.route_flags = rt->route_flags & (RTCF_BROADCAST | RTCF_MULTICAST | RTCF_LOCAL);
	xdst->u.rt.route_type = rt->route_type;
	xdst->u.rt.path_src = rt->path_src;
	xdst->u.rt.path_dst = rt->path_dst;
	xdst->u.rt.next_hop = rt->next_hop;
	xdst->u.rt.reply_src = rt->reply_src;
	return 0;
}

void xfrm4_update_pmtu(dst* d, u32 mtu)
{
	dst* path = xfrm_dst_of(d)->route;
	path->ops->update_pmtu(path, mtu);
}

void xfrm4_dst_destroy(dst* d)
{
	xfrm_dst* xdst = xfrm_dst_of(d);
	if (xdst->u.rt.out_ipdev)
		in_dev_put(xdst->u.rt.out_ipdev);
	if (xdst->u.rt.peer_ref)
		inet_peer_release(xdst->u.rt.peer_ref);
	if (d->xfrm_state_ref)
		xfrm_state_put(d->xfrm_state_ref);
	dst_release(xdst->route);
}

void xfrm4_dst_ifdown(dst* d, net_device* dev, int unregister)
{
	if (!unregister)
		return;
	xfrm_dst* xdst = xfrm_dst_of(d);
	if (xdst->u.rt.out_ipdev && xdst->u.rt.out_ipdev->device == dev) {
		in_device* loopback_idev = in_dev_get(init_net.loopback_dev);
		BUG_ON(!loopback_idev);
		// Walks down the chain until it meets an element without an SA. Each step takes its own
		// loopback reference and the one from in_dev_get is dropped at the end, so three elements
		// leave the count three higher.
		do {
			in_dev_put(xdst->u.rt.out_ipdev);
			xdst->u.rt.out_ipdev = loopback_idev;
			in_dev_hold(loopback_idev);
			xdst = xfrm_dst_of(xdst->u.d.child);
		} while (xdst->u.d.xfrm_state_ref);
		in_dev_put(loopback_idev);
	}
	xfrm_dst_ifdown(d, dev);
}

int xfrm4_garbage_collect(dst_family_ops* ops);

dst_family_ops xfrm4_dst_ops = {
	AF_INET_FAMILY,
	0x0008,   // 0x0800 in network order
	1024,
	xfrm4_garbage_collect,
	nullptr,  // check, negative advice and link failure: the framework's
	xfrm4_dst_destroy,
	xfrm4_dst_ifdown,
	nullptr,
	nullptr,
	xfrm4_update_pmtu,
	ip_local_out_hook,
	{ 0 },
	nullptr,
};

int xfrm4_garbage_collect(dst_family_ops* ops)
{
	xfrm4_policy_afinfo.garbage_collect(&init_net);
	// Nonzero if more than twice the threshold remain after collecting: with a threshold of 1024,
	// 2049 entries give 1 and 2048 give 0.
	return static_cast<u32>(atomic_read(&ops->entries)) > ops->gc_thresh * 2;
}

} // namespace

void xfrm4_policy_init()
{
	xfrm4_policy_afinfo.family = AF_INET_FAMILY;
	xfrm4_policy_afinfo.dst_ops = &xfrm4_dst_ops;
	xfrm4_policy_afinfo.dst_lookup = xfrm4_dst_lookup;
	xfrm4_policy_afinfo.get_saddr = xfrm4_get_saddr;
	xfrm4_policy_afinfo.find_bundle = __xfrm4_find_bundle;
	xfrm4_policy_afinfo.decode_session = _decode_session4;
	xfrm4_policy_afinfo.get_tos = xfrm4_get_tos;
	xfrm4_policy_afinfo.init_path = xfrm4_init_path;
	xfrm4_policy_afinfo.fill_dst = xfrm4_fill_dst;
	// A failure is only logged; the function returns nothing, so start-up goes on.
	if (xfrm_policy_register_afinfo(&xfrm4_policy_afinfo))
		printk(KERN_ERR "xfrm4: the IPv4 policy record is not registered\n");
}

void xfrm4_policy_fini() { (void)xfrm_policy_unregister_afinfo(&xfrm4_policy_afinfo); }
