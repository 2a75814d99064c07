// IPv4 route resolution: received packets (martians, local delivery,
// broadcast, forwarding, unreachable entries) and locally originated flows
// (source and device choice), redirects, unroutable-packet errors and IP
// identification.
#include <zuvex/net/route.h>
#include <zuvex/net/xfrm.h>
#include <zuvex/net/arp.h>
#include <zuvex/net/etherdevice.h>
#include <zuvex/net/in.h>
#include <zuvex/net/inetdevice.h>
#include <zuvex/net/ip_fib.h>
#include <zuvex/net/neighbour.h>
#include <zuvex/net/net_namespace.h>
#include <zuvex/net/netevent.h>
#include <zuvex/bug.h>
#include <zuvex/kernel.h>
#include <zuvex/net/core.h>
#include <zuvex/errno.h>
#include <zuvex/interrupt.h>
#include <zuvex/jiffies.h>
#include <zuvex/printk.h>
#include <zuvex/random.h>
#include <zuvex/string.h>
#include <zuvex/net/icmp.h>
#include <zuvex/net/igmp.h>
#include <zuvex/net/inetpeer.h>
#include <zuvex/net/ip.h>
#include <zuvex/net/snmp.h>
#include "route_internal.h"

namespace {

ip_route_handlers handlers;

int handler_or_discard(int (*h)(skbuff*), skbuff* skb) { return h ? h(skb) : dst_discard(skb); }
int deliver_local(skbuff* skb) { return handler_or_discard(handlers.deliver_local, skb); }
int forward_packet(skbuff* skb) { return handler_or_discard(handlers.forward, skb); }
int output_packet(skbuff* skb) { return handler_or_discard(handlers.output, skb); }
int mc_output_packet(skbuff* skb) { return handler_or_discard(handlers.mc_output, skb); }

// An in_device reference dropped at scope exit.
struct idev_ref {
	in_device* p = nullptr;
	~idev_ref()
	{
		if (p)
			in_dev_put(p);
	}
};
// A device reference dropped at scope exit (replaced by set).
struct dev_hold {
	net_device* d = nullptr;
	void set(net_device* n)
	{
		if (d)
			netdev_ref_put(d);
		d = n;
	}
	~dev_hold() { set(nullptr); }
};
struct fib_res_guard {
	fib_lookup_result* r;
	~fib_res_guard() { fib_res_put(r); }
};

void set_input_local(rt_cache_entry* rth)
{
	rth->u_dst.input = deliver_local;
}

void rt_set_nexthop(rt_cache_entry* rt, const fib_lookup_result* res)
{
	rt_fill_nexthop(rt, res);
}

bool mc_accepts(in_device* idev, u32 group, u32 src, u16 proto)
{
	return ip_mc_check_group(idev, group, src, proto) != 0;
}

// A new input route entry for a packet from saddr to daddr with tos that
// arrived on dev: the keys, one reference, the host flag and the arrival
// device's policy setting.  The device and the handlers are the caller's.
rt_cache_entry* rt_new_input_entry(const skbuff* skb, in_device* idev, net_device* dev, u32 daddr, u32 saddr, u8 tos)
{
	rt_cache_entry* rth = rt_alloc_entry();
	if (!rth)
		return nullptr;
	atomic_set(&rth->u_dst.refcount, 1);
	rth->u_dst.dst_flags = DST_HOST;
	if (in_dev_conf(idev, IPV4_DEVCONF_NOPOLICY))
		rth->u_dst.dst_flags |= DST_NOPOLICY;
	rth->key.daddr = daddr;
	rth->path_dst = daddr;
	rth->key.key_tos = tos;
	rth->key.mark = skb->mark;
	rth->key.saddr = saddr;
	rth->path_src = saddr;
	rth->next_hop = daddr;
	rth->key.in_ifindex = dev->ifindex;
	rth->route_ifindex = dev->ifindex;
	rth->generation = rt_generation_current();
	return rth;
}

// Caches the entry under hash and attaches what the cache holds to skb.
int rt_insert_input(skbuff* skb, unsigned hash, rt_cache_entry* rth)
{
	rt_cache_entry* out = nullptr;
	int err = rt_cache_insert(hash, rth, &out);
	if (!err)
		skb_dst_set(skb, &out->u_dst);
	return err;
}

int ip_route_input_mc(skbuff* skb, u32 daddr, u32 saddr, u8 tos, net_device* dev, bool our)
{
	in_device* idev = __in_dev_get(dev);
	if (!idev)
		return -EINVAL;
	if (ipv4_is_multicast(saddr) || ipv4_is_lbcast(saddr) || ipv4_is_loopback(saddr) ||
		skb->protocol != htons(ETH_P_IP))
		return -EINVAL;
	u32 spec_dst, itag;
	if (ipv4_is_zeronet(saddr)) {
		if (!ipv4_is_local_multicast(daddr))
			return -EINVAL;
		spec_dst = inet_select_addr(dev, 0, RT_SCOPE_LINK);
	} else if (fib_check_source(saddr, 0, tos, 0, dev, &spec_dst, &itag, skb->mark) < 0) {
		return -EINVAL;
	}
	rt_cache_entry* rth = rt_new_input_entry(skb, idev, dev, daddr, saddr, tos);
	if (!rth)
		return -ENOBUFS;
	rth->u_dst.output = ip_rt_bug;
	net_device* lo = init_net.loopback_dev;
	rth->u_dst.device = lo;
	netdev_ref_get(lo);
	rth->out_ipdev = in_dev_get(lo);
	rth->key.out_ifindex = 0;
	rth->reply_src = spec_dst;
	rth->route_flags = RTCF_MULTICAST;
	rth->route_type = RTN_MULTICAST;
	if (our) {
		rth->u_dst.input = deliver_local;
		rth->route_flags |= RTCF_LOCAL;
	}
	rt_cache_stats.in_slow_mc++;
	return rt_insert_input(skb, rt_hash(daddr, saddr, dev->ifindex, rt_generation_current()), rth);
}

int ip_route_input_slow(skbuff* skb, u32 daddr, u32 saddr, u8 tos, net_device* dev)
{
	fib_lookup_result res = {};
	fib_res_guard res_guard{ &res };
	idev_ref idev_ref_;
	in_device* idev = in_dev_get(dev);
	idev_ref_.p = idev;
	flow_key fl = {};
	fl.daddr = daddr;
	fl.saddr = saddr;
	fl.key_tos = tos;
	fl.key_scope = RT_SCOPE_UNIVERSE;
	fl.mark = skb->mark;
	fl.in_ifindex = dev->ifindex;
	u32 itag = 0, spec_dst = 0;
	unsigned flags = 0;
	int err = 0;
	net_device* lo = init_net.loopback_dev;
	if (!idev)
		return -EINVAL;
	if (ipv4_is_multicast(saddr) || ipv4_is_lbcast(saddr) || ipv4_is_loopback(saddr))
		goto martian_source;
	if (daddr == htonl(0xffffffff) || (saddr == 0 && daddr == 0))
		goto brd_input;
	if (ipv4_is_zeronet(saddr))
		goto martian_source;
	if (ipv4_is_zeronet(daddr) || ipv4_is_loopback(daddr))
		goto martian_destination;
	if (fib_route_lookup(&init_net, &fl, &res)) {
		if (!in_dev_forward(idev))
			return -EHOSTUNREACH;
		goto no_route;
	}
	rt_cache_stats.in_slow_tot++;
	if (res.type == RTN_BROADCAST)
		goto brd_input;
	if (res.type == RTN_LOCAL) {
		int result = fib_check_source(saddr, daddr, tos, lo->ifindex, dev, &spec_dst, &itag, skb->mark);
		if (result < 0)
			goto martian_source;
		if (result)
			flags |= RTCF_DIRECTSRC;
		spec_dst = daddr;
		goto local_input;
	}
	if (!in_dev_forward(idev))
		return -EHOSTUNREACH;
	if (res.type != RTN_UNICAST)
		goto martian_destination;
	{
		// A forwarding entry.
		net_device* out_dev = fib_res_dev(res);
		in_device* out_idev = in_dev_get(out_dev);
		if (!out_idev) {
			if (net_ratelimit())
				printk("<2>Bug in ip_route_input_slow(). Please, report\n");
			return -EINVAL;
		}
		idev_ref out_ref;
		out_ref.p = out_idev;
		err = fib_check_source(saddr, daddr, tos, fib_res_oif(res), dev, &spec_dst, &itag, skb->mark);
		if (err < 0) {
			rt_cache_stats.in_martian_src++;
			return -EINVAL;
		}
		if (err)
			flags |= RTCF_DIRECTSRC;
		if (out_dev == dev && err &&
			(in_dev_shared_media(out_idev) || inet_addr_on_link(out_idev, saddr, fib_res_gw(res))))
			flags |= RTCF_DOREDIRECT;
		// Proxy-ARP questions are not answered with a route back out
		// of the device they came from.
		if (skb->protocol != htons(ETH_P_IP) && out_dev == dev)
			return -EINVAL;
		rt_cache_entry* rth = rt_new_input_entry(skb, idev, dev, daddr, saddr, tos);
		if (!rth)
			return -ENOBUFS;
		if (in_dev_conf(out_idev, IPV4_DEVCONF_NOXFRM))
			rth->u_dst.dst_flags |= DST_NOXFRM;
		rth->u_dst.device = out_dev;
		netdev_ref_get(out_dev);
		rth->out_ipdev = out_idev;
		in_dev_hold(out_idev);
		rth->key.out_ifindex = 0;
		rth->reply_src = spec_dst;
		rth->u_dst.input = forward_packet;
		rth->u_dst.output = output_packet;
		rt_set_nexthop(rth, &res);
		rth->route_flags = flags;
		return rt_insert_input(skb, rt_hash(daddr, saddr, fl.in_ifindex, rt_generation_current()), rth);
	}

brd_input:
	if (skb->protocol != htons(ETH_P_IP))
		return -EINVAL;
	if (ipv4_is_zeronet(saddr)) {
		spec_dst = inet_select_addr(dev, 0, RT_SCOPE_LINK);
	} else {
		err = fib_check_source(saddr, 0, tos, 0, dev, &spec_dst, &itag, skb->mark);
		if (err < 0)
			goto martian_source;
		if (err)
			flags |= RTCF_DIRECTSRC;
	}
	flags |= RTCF_BROADCAST;
	res.type = RTN_BROADCAST;
	rt_cache_stats.in_brd++;

local_input: {
	rt_cache_entry* rth = rt_new_input_entry(skb, idev, dev, daddr, saddr, tos);
	if (!rth)
		return -ENOBUFS;
	rth->u_dst.output = ip_rt_bug;
	rth->u_dst.device = lo;
	netdev_ref_get(lo);
	rth->out_ipdev = in_dev_get(lo);
	rth->reply_src = spec_dst;
	set_input_local(rth);
	rth->route_flags = flags | RTCF_LOCAL;
	if (res.type == RTN_UNREACHABLE) {
		rth->u_dst.input = rt_input_error;
		rth->u_dst.error = -err;
		rth->route_flags &= ~RTCF_LOCAL;
	}
	rth->route_type = res.type;
	return rt_insert_input(skb, rt_hash(daddr, saddr, fl.in_ifindex, rt_generation_current()), rth);
}

no_route:
	rt_cache_stats.in_no_route++;
	spec_dst = inet_select_addr(dev, 0, RT_SCOPE_UNIVERSE);
	res.type = RTN_UNREACHABLE;
	err = -ENETUNREACH;
	goto local_input;

martian_destination:
	rt_cache_stats.in_martian_dst++;
	return -EHOSTUNREACH;

martian_source:
	rt_cache_stats.in_martian_src++;
	return -EINVAL;
}

// Output ------------------------------------------------------------------------------

int rt_make_output_entry(rt_cache_entry** result, fib_lookup_result* res, const flow_key* fl,
	const flow_key* oldflp, net_device* dev_out, unsigned flags)
{
	u32 tos = oldflp->key_tos;
	if (ipv4_is_loopback(fl->saddr) && !(dev_flags(dev_out) & IFF_LOOPBACK))
		return -EINVAL;
	if (fl->daddr == htonl(0xffffffff))
		res->type = RTN_BROADCAST;
	else if (ipv4_is_multicast(fl->daddr))
		res->type = RTN_MULTICAST;
	else if (ipv4_is_zeronet(fl->daddr))
		return -EINVAL;
	if (dev_flags(dev_out) & IFF_LOOPBACK)
		flags |= RTCF_LOCAL;
	in_device* idev = in_dev_get(dev_out);
	if (!idev)
		return -EINVAL;
	idev_ref idev_guard;
	idev_guard.p = idev;
	if (res->type == RTN_BROADCAST) {
		flags |= RTCF_BROADCAST | RTCF_LOCAL;
		fib_res_put(res);
		res->fi = nullptr;
	} else if (res->type == RTN_MULTICAST) {
		flags |= RTCF_MULTICAST | RTCF_LOCAL;
		if (!mc_accepts(idev, oldflp->daddr, oldflp->saddr, oldflp->key_proto))
			flags &= ~RTCF_LOCAL;
		if (res->fi && res->prefixlen < 4) {
			fib_res_put(res);
			res->fi = nullptr;
		}
	}
	rt_cache_entry* rth = rt_alloc_entry();
	if (!rth)
		return -ENOBUFS;
	atomic_set(&rth->u_dst.refcount, 1);
	rth->u_dst.dst_flags = DST_HOST;
	if (in_dev_conf(idev, IPV4_DEVCONF_NOXFRM))
		rth->u_dst.dst_flags |= DST_NOXFRM;
	if (in_dev_conf(idev, IPV4_DEVCONF_NOPOLICY))
		rth->u_dst.dst_flags |= DST_NOPOLICY;
	rth->key.daddr = oldflp->daddr;
	rth->key.key_tos = tos;
	rth->key.saddr = oldflp->saddr;
	rth->key.out_ifindex = oldflp->out_ifindex;
	rth->key.mark = oldflp->mark;
	rth->path_dst = fl->daddr;
	rth->path_src = fl->saddr;
	rth->route_ifindex = oldflp->out_ifindex ? oldflp->out_ifindex : dev_out->ifindex;
	rth->u_dst.device = dev_out;
	netdev_ref_get(dev_out);
	rth->out_ipdev = in_dev_get(dev_out);
	rth->next_hop = fl->daddr;
	rth->reply_src = fl->saddr;
	rth->u_dst.output = output_packet;
	rth->generation = rt_generation_current();
	rt_cache_stats.out_slow_tot++;
	if (flags & RTCF_LOCAL) {
		rth->u_dst.input = deliver_local;
		rth->reply_src = fl->daddr;
	}
	if (flags & (RTCF_BROADCAST | RTCF_MULTICAST)) {
		rth->reply_src = fl->saddr;
		if ((flags & RTCF_LOCAL) && !(dev_flags(dev_out) & IFF_LOOPBACK)) {
			rth->u_dst.output = mc_output_packet;
			rt_cache_stats.out_slow_mc++;
		}
	}
	rt_set_nexthop(rth, res);
	rth->route_flags = flags;
	*result = rth;
	return 0;
}

int rt_make_route(rt_cache_entry** rp, fib_lookup_result* res, const flow_key* fl, const flow_key* oldflp,
	net_device* dev_out, unsigned flags)
{
	rt_cache_entry* rth = nullptr;
	int err = rt_make_output_entry(&rth, res, fl, oldflp, dev_out, flags);
	if (err)
		return err;
	unsigned hash = rt_hash(oldflp->daddr, oldflp->saddr, oldflp->out_ifindex, rt_generation_current());
	return rt_cache_insert(hash, rth, rp);
}

int rt_output_resolve(rt_cache_entry** rp, const flow_key* oldflp)
{
	u32 tos = oldflp->key_tos & (IPTOS_RT_MASK | RTO_ONLINK);
	flow_key fl = {};
	fl.daddr = oldflp->daddr;
	fl.saddr = oldflp->saddr;
	fl.key_tos = tos & IPTOS_RT_MASK;
	fl.key_scope = (tos & RTO_ONLINK) ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
	fl.mark = oldflp->mark;
	net_device* lo = init_net.loopback_dev;
	fl.in_ifindex = lo->ifindex;
	fl.out_ifindex = oldflp->out_ifindex;
	fib_lookup_result res = {};
	unsigned flags = 0;
	net_device* dev_out = nullptr;
	dev_hold dev_guard;
	int err;
	if (oldflp->saddr) {
		if (ipv4_is_multicast(oldflp->saddr) || ipv4_is_lbcast(oldflp->saddr) || ipv4_is_zeronet(oldflp->saddr))
			return -EINVAL;
		if (oldflp->out_ifindex == 0 && (ipv4_is_multicast(oldflp->daddr) || oldflp->daddr == htonl(0xffffffff))) {
			dev_out = ip_dev_find(&init_net, oldflp->saddr);
			if (!dev_out)
				return -EINVAL;
			dev_guard.set(dev_out);
			fl.out_ifindex = dev_out->ifindex;
			goto make_route;
		}
		if (!(oldflp->flags & FLOWI_FLAG_ANYSRC)) {
			net_device* d = ip_dev_find(&init_net, oldflp->saddr);
			if (!d)
				return -EINVAL;
			netdev_ref_put(d);
		}
	}
	if (oldflp->out_ifindex) {
		dev_out = dev_get_by_index(&init_net, oldflp->out_ifindex);
		if (!dev_out)
			return -ENODEV;
		dev_guard.set(dev_out);
		if (!__in_dev_get(dev_out))
			return -ENODEV;
		if (ipv4_is_local_multicast(oldflp->daddr) || oldflp->daddr == htonl(0xffffffff)) {
			if (!fl.saddr)
				fl.saddr = inet_select_addr(dev_out, 0, RT_SCOPE_LINK);
			goto make_route;
		}
		if (!fl.saddr) {
			if (ipv4_is_multicast(oldflp->daddr))
				fl.saddr = inet_select_addr(dev_out, 0, fl.key_scope);
			else if (!oldflp->daddr)
				fl.saddr = inet_select_addr(dev_out, 0, RT_SCOPE_HOST);
		}
	}
	if (!fl.daddr) {
		fl.daddr = fl.saddr;
		if (!fl.daddr)
			fl.daddr = fl.saddr = htonl(INADDR_LOOPBACK);
		dev_out = lo;
		netdev_ref_get(dev_out);
		dev_guard.set(dev_out);
		fl.out_ifindex = lo->ifindex;
		res.type = RTN_LOCAL;
		flags |= RTCF_LOCAL;
		goto make_route;
	}
	if (fib_route_lookup(&init_net, &fl, &res)) {
		res.fi = nullptr;
		if (oldflp->out_ifindex) {
			if (!fl.saddr)
				fl.saddr = inet_select_addr(dev_out, 0, RT_SCOPE_LINK);
			res.type = RTN_UNICAST;
			goto make_route;
		}
		return -ENETUNREACH;
	}
	if (res.type == RTN_LOCAL) {
		if (!fl.saddr)
			fl.saddr = fl.daddr;
		dev_out = lo;
		netdev_ref_get(dev_out);
		dev_guard.set(dev_out);
		fl.out_ifindex = dev_out->ifindex;
		fib_res_put(&res);
		res.fi = nullptr;
		flags |= RTCF_LOCAL;
		goto make_route;
	}
	if (!res.prefixlen && res.type == RTN_UNICAST && !fl.out_ifindex)
		fib_select_default_route(&init_net, &fl, &res);
	if (!fl.saddr)
		fl.saddr = fib_res_prefsrc(res);
	dev_out = fib_res_dev(res);
	netdev_ref_get(dev_out);
	dev_guard.set(dev_out);
	fl.out_ifindex = dev_out->ifindex;
make_route:
	err = rt_make_route(rp, &res, &fl, oldflp, dev_out, flags);
	fib_res_put(&res);
	return err;
}

} // namespace

void ip_route_set_handlers(const ip_route_handlers* h)
{
	handlers = *h;
	// What a packet leaving a bundle passes before its plain route.
	ipv4_rt_dst_ops.local_out = h->local_out;
}

int ip_route_input(skbuff* skb, u32 daddr, u32 saddr, u8 tos, net_device* dev)
{
	tos &= IPTOS_RT_MASK;
	if (rt_input_lookup(skb, daddr, saddr, tos, dev->ifindex))
		return 0;
	if (ipv4_is_multicast(daddr)) {
		in_device* idev = __in_dev_get(dev);
		if (idev) {
			u16 proto = skb->network_header ? ip_hdr(skb)->protocol : 0;
			if (mc_accepts(idev, daddr, saddr, proto))
				return ip_route_input_mc(skb, daddr, saddr, tos, dev, true);
		}
		return -EINVAL;
	}
	return ip_route_input_slow(skb, daddr, saddr, tos, dev);
}

int __ip_route_output_key(net_namespace*, rt_cache_entry** rp, const flow_key* flp)
{
	if (rt_output_lookup(rp, flp))
		return 0;
	return rt_output_resolve(rp, flp);
}

int ip_route_output_flow(net_namespace* net, rt_cache_entry** rp, flow_key* flp, sock* sk, int flags)
{
	int err = __ip_route_output_key(net, rp, flp);
	if (err)
		return err;
	if (flp->key_proto) {
		if (!flp->saddr)
			flp->saddr = (*rp)->path_src;
		if (!flp->daddr)
			flp->daddr = (*rp)->path_dst;
		static_assert(__builtin_offsetof(rt_cache_entry, u_dst) == 0);
		err = __xfrm_lookup(net, reinterpret_cast<dst**>(rp), flp, sk, flags ? XFRM_LOOKUP_WAIT : 0);
		if (err == -EREMOTE)
			return rt_blackhole_copy(rp);
		return err;
	}
	return 0;
}

int ip_route_output_key(net_namespace* net, rt_cache_entry** rp, flow_key* flp)
{
	return ip_route_output_flow(net, rp, flp, nullptr, 0);
}

int rt_input_error(skbuff* skb)
{
	skb_ref held = skb_ref::adopt(skb); // the error takes a copy: the buffer ends here
	rt_cache_entry* rt = skb_rtable(skb);
	int code;
	switch (rt->u_dst.error) {
	case EHOSTUNREACH:
		code = ICMP_HOST_UNREACH;
		break;
	case ENETUNREACH:
		code = ICMP_NET_UNREACH;
		ip_stats_inc(IPSTATS_MIB_INNOROUTES);
		break;
	case EACCES:
		code = 13;   // communication administratively prohibited
		break;
	default:
		return 0;
	}
	// A token bucket per route: up to error_burst / error_cost errors at
	// once, then one per error_cost jiffies.
	unsigned long now = jiffies;
	rt->u_dst.rate_tokens += now - rt->u_dst.rate_last_jiffies;
	if (rt->u_dst.rate_tokens > static_cast<u32>(ip_rt_error_burst))
		rt->u_dst.rate_tokens = ip_rt_error_burst;
	rt->u_dst.rate_last_jiffies = now;
	if (rt->u_dst.rate_tokens >= static_cast<u32>(ip_rt_error_cost)) {
		rt->u_dst.rate_tokens -= ip_rt_error_cost;
		icmp_send(skb, ICMP_DEST_UNREACH, code, 0);
	}
	return 0;
}

void rt_send_redirect(skbuff* skb)
{
	rt_cache_entry* rt = skb_rtable(skb);
	in_device* idev = in_dev_get(rt->u_dst.device);
	if (!idev)
		return;
	bool on = in_dev_tx_redirects(idev);
	in_dev_put(idev);
	if (!on)
		return;
	dst& d = rt->u_dst;
	// rate_tokens counts the redirects sent, rate_last_jiffies the last one.
	if (time_after(jiffies, d.rate_last_jiffies + ip_rt_redirect_silence))
		d.rate_tokens = 0;
	if (d.rate_tokens >= static_cast<u32>(ip_rt_redirect_number)) {
		d.rate_last_jiffies = jiffies;
		return;
	}
	if (d.rate_tokens == 0 ||
		time_after(jiffies, d.rate_last_jiffies + (static_cast<unsigned long>(ip_rt_redirect_load) << d.rate_tokens))) {
		icmp_send(skb, ICMP_REDIRECT, ICMP_REDIR_HOST, rt->next_hop);
		d.rate_last_jiffies = jiffies;
		d.rate_tokens++;
	}
}

void rt_bind_peer(rt_cache_entry* rt, int create)
{
	inet_peer* peer = inet_peer_find(rt->path_dst, create);
	bh_guard bh;
	if (!rt->peer_ref)
		rt->peer_ref = peer;
	else if (peer)
		inet_peer_release(peer);
}

int ip_rt_bug(skbuff* skb)
{
	const u8* iph = skb->network_header;
	u32 saddr = 0, daddr = 0;
	if (iph) {
		memcpy(&saddr, iph + 12, 4);
		memcpy(&daddr, iph + 16, 4);
	}
	printk("<7>ip_rt_bug: %pI4 -> %pI4, %s\n", &saddr, &daddr, skb->dev ? skb->dev->name : "?");
	kfree_skb(skb);
	return 0;
}

void __ip_select_ident(void* iph_v, dst* d, int more)
{
	static u32 ip_fallback_id;
	auto* iph = static_cast<iphdr*>(iph_v);
	rt_cache_entry* rt = d ? rt_of(d) : nullptr;
	if (rt) {
		if (!rt->peer_ref)
			rt_bind_peer(rt, 1);
		if (rt->peer_ref) {
			iph->id = htons(inet_peer_next_id(rt->peer_ref, more));
			return;
		}
	} else {
		printk("<7>rt_bind_peer(0) @%pS\n", __builtin_return_address(0));
	}
	bh_guard bh;
	u32 salt = secure_ipv4_ident(ip_fallback_id ^ iph->daddr);
	iph->id = htons(static_cast<u16>(salt & 0xffff));
	ip_fallback_id = salt;
}

void rt_get_source_for_options(u8* addr, rt_cache_entry* rt)
{
	u32 src;
	if (rt_is_output_route(rt)) {
		src = rt->path_src;
	} else {
		fib_lookup_result res = {};
		if (fib_route_lookup(&init_net, &rt->key, &res) == 0) {
			src = fib_res_prefsrc(res);
			fib_res_put(&res);
		} else {
			src = inet_select_addr(rt->u_dst.device, rt->next_hop, RT_SCOPE_UNIVERSE);
		}
	}
	memcpy(addr, &src, 4);
}

void rt_multicast_changed() { rt_cache_drop_all(&init_net, 0); }

void rt_accept_redirect(u32 old_gw, u32 daddr, u32 new_gw, u32 saddr, net_device* dev)
{
	in_device* idev = in_dev_get(dev);
	if (!idev)
		return;
	idev_ref guard;
	guard.p = idev;
	if (new_gw == old_gw || !in_dev_rx_redirects(idev) || ipv4_is_multicast(new_gw) || ipv4_is_lbcast(new_gw) ||
		ipv4_is_zeronet(new_gw) || !rt_caching(&init_net))
		return;
	if (!in_dev_shared_media(idev)) {
		if (!inet_addr_on_link(idev, new_gw, old_gw))
			return;
		if (in_dev_sec_redirects(idev) && fib_check_default_gw(new_gw, dev))
			return;
	} else if (inet_addr_type(&init_net, new_gw) != RTN_UNICAST) {
		return;
	}
	const u32 skeys[2] = { saddr, 0 };
	const int ikeys[2] = { dev->ifindex, 0 };
	for (int i = 0; i < 2; i++) {
		for (int k = 0; k < 2; k++) {
			unsigned hash = rt_hash(daddr, skeys[i], ikeys[k], rt_generation_current());
			rt_cache_entry* rth;
			{
				bh_guard bh;
				for (rth = rt_cache_chain(hash); rth; rth = rt_cache_chain_next(rth)) {
					if (rth->key.daddr != daddr || rth->key.saddr != skeys[i] ||
						rth->key.out_ifindex != ikeys[k] || rth->key.in_ifindex != 0 ||
						rt_cache_entry_expired(rth))
						continue;
					break;
				}
				if (!rth || rth->path_dst != daddr || rth->path_src != saddr || rth->u_dst.error ||
					rth->next_hop != old_gw || rth->u_dst.device != dev)
					continue;
				dst_ref_get(&rth->u_dst);
			}
			rt_cache_entry* rt = rt_alloc_entry();
			if (!rt) {
				ip_rt_put(rth);
				return;
			}
			// A copy of the entry through the new gateway.
			*rt = *rth;
			rt->u_dst.use_count = 1;
			atomic_set(&rt->u_dst.refcount, 1);
			rt->u_dst.child = nullptr;
			if (rt->u_dst.device)
				netdev_ref_get(rt->u_dst.device);
			if (rt->out_ipdev)
				in_dev_hold(rt->out_ipdev);
			rt->u_dst.obsolete = 0;
			rt->u_dst.last_use = jiffies;
			rt->u_dst.path = &rt->u_dst;
			rt->u_dst.neighbour = nullptr;
			rt->u_dst.cached_header = nullptr;
			rt->u_dst.xfrm_state_ref = nullptr;
			rt->u_dst.next = nullptr;
			rt->generation = rt_generation_current();
			rt->route_flags |= RTCF_REDIRECTED;
			rt->next_hop = new_gw;
			dst_confirm(&rth->u_dst);
			if (rt->peer_ref)
				atomic_inc(&rt->peer_ref->refs);
			int err = arp_bind_route_neighbour(&rt->u_dst);
			neighbour* n = rt->u_dst.neighbour;
			if (err || !n || !(n->state & NUD_VALID)) {
				if (n)
					(void)neigh_event_send(n, nullptr);
				ip_rt_put(rth);
				rt_drop_entry(rt);
				continue;
			}
			netevent_redirect ev = { &rth->u_dst, &rt->u_dst };
			(void)call_netevent_notifiers(NETEVENT_REDIRECT, &ev);
			rt_cache_unlink(hash, rth);
			rt_cache_entry* out = nullptr;
			if (!rt_cache_insert(hash, rt, &out))
				ip_rt_put(out);
		}
	}
}
