// The connect of datagram socks (raw, UDP and UDP-Lite): routes once,
// fills the unset source and records the peer; and the look-up of a
// connect's route, which TCP's connect shares.
#include <zuvex/net/inet_sock.h>
#include <zuvex/net/in.h>
#include <zuvex/net/route.h>
#include <zuvex/net/socket.h>
#include <zuvex/errno.h>
#include <zuvex/jiffies.h>

int ip4_connect_route(sock* sk, flowi* fl, rtable** rtp, int oif, u32 daddr, u32 saddr, u8 proto, u16 dport)
{
	inet_sock* inet = inet_sk(sk);
	*fl = {};
	fl->out_ifindex = oif;
	fl->daddr = daddr;
	fl->saddr = saddr;
	fl->key_tos = static_cast<u8>((inet->tos & IPTOS_TOS_MASK) | (sock_flag(sk, SOCK_LOCALROUTE) ? RTO_ONLINK : 0));
	fl->key_proto = proto;
	fl->flags = inet->transparent ? FLOWI_FLAG_ANYSRC : 0;
	fl->uli.ports.sport = inet->sport;
	fl->uli.ports.dport = dport;
	int err = ip_route_output_flow(sock_net(sk), rtp, fl, sk, 1);
	if (err == -ENETUNREACH)
		ip_stats_inc(IPSTATS_MIB_OUTNOROUTES);
	return err;
}

int ip4_datagram_connect(sock* sk, void* uaddr, int addr_len)
{
	inet_sock* inet = inet_sk(sk);
	auto* usin = static_cast<sockaddr_in*>(uaddr);
	if (addr_len < static_cast<int>(sizeof(*usin)))
		return -EINVAL;
	if (usin->sin_family != AF_INET)
		return -EAFNOSUPPORT;
	sk_dst_reset(sk);
	int oif = sk->sk_bound_dev_if;
	u32 saddr = inet->saddr;
	if (ipv4_is_multicast(usin->sin_addr.s_addr)) {
		if (!oif)
			oif = inet->mc_index;
		if (!saddr)
			saddr = inet->mc_addr;
	}
	flowi fl;
	rtable* rt;
	int err = ip4_connect_route(sk, &fl, &rt, oif, usin->sin_addr.s_addr, saddr, sk->sk_protocol, usin->sin_port);
	if (err)
		return err;
	if ((rt->route_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST)) {
		ip_rt_put(rt);
		return -EACCES;
	}
	if (!inet->saddr)
		inet->saddr = rt->path_src;
	if (!inet->rcv_saddr)
		inet->rcv_saddr = rt->path_src;
	inet->daddr = rt->path_dst;
	inet->dport = usin->sin_port;
	sk->sk_state = TCP_ESTABLISHED;
	inet->id = static_cast<u16>(jiffies);
	sk_dst_set(sk, &rt->u_dst);
	return 0;
}
