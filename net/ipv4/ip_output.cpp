// IPv4 output: headers for connected socks and replies, the local-out and
// post-routing hooks, loop-back copies of multicast and broadcast, the
// fragmentation of datagrams larger than the path (re-using a prepared
// chain or copying), the neighbour hand-off; and datagram building with
// the cork (appends laid out as fragment-sized pieces, one push).
#include <zuvex/net/inet_sock.h>
#include <zuvex/net/icmp.h>
#include <zuvex/net/in.h>
#include <zuvex/net/neighbour.h>
#include <zuvex/net/netfilter.h>
#include <zuvex/net/ip_fib.h>
#include <zuvex/net/route.h>
#include <zuvex/net/socket.h>
#include <zuvex/net/etherdevice.h>
#include <zuvex/net/netdevice.h>
#include <zuvex/net/core.h>
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/highmem.h>
#include <zuvex/mm.h>
#include <zuvex/interrupt.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

// Carries IPv4 datagrams from sockets to the neighbour layer. Data is either handed over as a
// ready buffer or gathered under a socket's cork, where pieces queue on the write queue with the
// route, options and MTU held fixed until the push or flush releases them. The header is completed
// and summed just before the local-out hook; the route's output then leads through the
// post-routing hook to a size check that sends the buffer whole or in fragments. The corked pieces
// are cut so that fragmentation can usually send them without copying, which ties the layout rules
// of the two together.
unsigned ll_reserved_space(const net_device* dev)
{
	// Rounds up to a multiple of 16 above the sum: a 14-byte link header gives 16, and a sum of 16
	// gives 32.
	return ((dev->link_header_len + dev->extra_headroom) & ~15u) + 16;
}

namespace {

// With no hook registered the next step is called directly; otherwise okfn is handed to the hook
// code as the continuation.
int nf_hook_ipv4(unsigned hook, skbuff* skb, net_device* in, net_device* out, nf_okfn okfn)
{
	if (!nf_hooks_active(NFPROTO_IPV4, hook))
		return okfn(skb);
	return nf_hook_slow(NFPROTO_IPV4, hook, skb, in, out, okfn, NF_IP_PRI_FIRST);
}

int ip_skb_dst_mtu(const skbuff* skb)
{
	// A socket that probes the path MTU is measured against the device's own MTU, so that its
	// datagrams can exceed the learned path value.
	const inet_sock* inet = skb->sk ? inet_sk(skb->sk) : nullptr;
	return inet && inet->pmtudisc == IP_PMTUDISC_PROBE ? static_cast<int>(skb->dst->device->mtu)
							   : static_cast<int>(dst_mtu(skb->dst->path));
}

int ip_finish_output2(skbuff* skb)
{
	dst* d = skb->dst;
	rtable* rt = rt_of(d);
	net_device* dev = d->device;
	unsigned hh_len = ll_reserved_space(dev);
	if (rt->route_type == RTN_MULTICAST)
		ip_stats_inc(IPSTATS_MIB_OUTMCASTPKTS);
	else if (rt->route_type == RTN_BROADCAST)
		ip_stats_inc(IPSTATS_MIB_OUTBCASTPKTS);
	// The link header is pushed in front of the IP header later, so a buffer without enough room
	// is replaced by a copy with more.
	if (static_cast<unsigned>(skb_headroom(skb)) < hh_len && dev->link_header_ops_) {
		skbuff* skb2 = skb_realloc_headroom(skb, hh_len);
		if (!skb2) {
			kfree_skb(skb);
			return -ENOMEM;
		}
		// The copy is charged to the same socket before the old buffer, and its charge, are
		// released.
		if (skb->sk)
			skb_set_owner_w(skb2, skb->sk);
		kfree_skb(skb);
		skb = skb2;
	}
	if (d->cached_header || d->neighbour)
		return dst_neigh_output(skb);
	if (net_ratelimit())
		printk(KERN_DEBUG "ip_finish_output2: No header cache and no neighbour!\n");
	kfree_skb(skb);
	return -EINVAL;
}

int ip_output_finish(skbuff* skb)
{
	// The route now carries a transform, so the packet goes through dst_output again. The flag
	// makes ip_post_routing skip the hook on the next pass.
	if (skb->dst->xfrm_state_ref) {
		IPCB(skb)->flags |= IPSKB_REROUTED;
		return dst_output(skb);
	}
	// A buffer with gso_size set may exceed the MTU, because it is segmented further down and must
	// not be fragmented here.
	if (static_cast<int>(skb->len) > ip_skb_dst_mtu(skb) && !skb_shinfo(skb)->gso_size)
		return ip_fragment(skb, ip_finish_output2);
	return ip_finish_output2(skb);
}

// Sends a copy into this host's own receive path. The data is moved up to the IP header, as for a
// frame just received, and the checksum is marked as not needing a check.
int ip_loopback_copy_xmit(skbuff* newskb)
{
	skb_reset_mac_header(newskb);
	skb_pull(newskb, static_cast<unsigned>(newskb->network_header - newskb->data));
	newskb->pkt_type = PACKET_LOOPBACK;
	newskb->ip_summed = CHECKSUM_UNNECESSARY;
	WARN_ON(!newskb->dst);
	(void)netif_rx(newskb);
	return 0;
}

int ip_post_routing(skbuff* skb)
{
	if (IPCB(skb)->flags & IPSKB_REROUTED)
		return ip_output_finish(skb);
	return nf_hook_ipv4(NF_INET_POST_ROUTING, skb, nullptr, skb->dev, ip_output_finish);
}

// Gives a fragment what the output path reads from the buffer. The fragment gets its own route
// reference, and the control block brings the parsed option positions along, which is why
// ipopt_strip_for_fragments must clear them afterwards.
void ip_copy_metadata(skbuff* to, const skbuff* from)
{
	to->pkt_type = from->pkt_type;
	to->priority = from->priority;
	to->protocol = from->protocol;
	to->dst = dst_clone(from->dst);
	to->dev = from->dev;
	to->mark = from->mark;
	memcpy(to->cb, from->cb, sizeof(ip_skb_cb));
	to->sec_path = nullptr;
}

} // namespace

int ip_select_ttl(const inet_sock* inet, dst* d)
{
	int ttl = inet->uc_ttl;
	// A negative uc_ttl means the socket set none, so the route's hop limit is used.
	if (ttl < 0)
		ttl = static_cast<int>(dst_metric(d, RTAX_HOPLIMIT));
	return ttl;
}

// IP_PMTUDISC_DO sets the flag whatever the route says, while IP_PMTUDISC_WANT gives way when the
// route's MTU is locked.
bool ip_dont_fragment(const sock* sk, dst* d)
{
	const inet_sock* inet = inet_sk(sk);
	return inet->pmtudisc == IP_PMTUDISC_DO ||
		(inet->pmtudisc == IP_PMTUDISC_WANT && !(dst_metric(d, RTAX_LOCK) & (1u << RTAX_MTU)));
}

void ip_select_ident(iphdr* iph, dst* d, sock* sk, int more)
{
	// A datagram that may not be fragmented needs no unique identification for reassembly. A
	// connected socket still numbers its packets from its own counter, and others send 0.
	if (iph->frag_off & htons(IP_DF)) {
		if (sk && inet_sk(sk)->daddr) {
			inet_sock* inet = inet_sk(sk);
			iph->id = htons(inet->id);
			// more reserves numbers for the extra segments of one buffer: with id 100 and three
			// segments, more is 2 and the next buffer starts at 103.
			inet->id = static_cast<u16>(inet->id + 1 + more);
		} else {
			iph->id = 0;
		}
	} else {
		__ip_select_ident(iph, d, more);
	}
}

// Length and checksum are set here because the callers are still writing header fields until this
// point. A return of 1 tells the caller to go on to dst_output itself; with hooks active,
// dst_output is passed along as the continuation.
int ip_local_out_hook(skbuff* skb)
{
	iphdr* iph = ip_hdr(skb);
	iph->tot_len = htons(static_cast<u16>(skb->len));
	ip_send_check(iph);
	if (!nf_hooks_active(NFPROTO_IPV4, NF_INET_LOCAL_OUT))
		return 1;
	return nf_hook_slow(NFPROTO_IPV4, NF_INET_LOCAL_OUT, skb, nullptr, skb->dst->device, dst_output,
		NF_IP_PRI_FIRST);
}

int ip_local_out(skbuff* skb)
{
	int err = ip_local_out_hook(skb);
	if (err == 1)
		err = dst_output(skb);
	return err;
}

int ip_output_route(skbuff* skb)
{
	net_device* dev = skb->dst->device;
	ip_stats_inc(IPSTATS_MIB_OUTREQUESTS);
	skb->dev = dev;
	skb->protocol = htons(ETH_P_IP);
	return ip_post_routing(skb);
}

int ip_output_multicast(skbuff* skb)
{
	sock* sk = skb->sk;
	rtable* rt = skb_rtable(skb);
	net_device* dev = rt->u_dst.device;
	ip_stats_inc(IPSTATS_MIB_OUTREQUESTS);
	skb->dev = dev;
	skb->protocol = htons(ETH_P_IP);
	if (rt->route_flags & RTCF_MULTICAST) {
		// Members on this host get a clone unless the socket turned looping off. If the clone
		// cannot be allocated, the original still goes out.
		if (!sk || inet_sk(sk)->mc_loop) {
			if (skbuff* newskb = skb_clone(skb, GFP_ATOMIC))
				(void)nf_hook_ipv4(NF_INET_POST_ROUTING, newskb, nullptr, newskb->dev, ip_loopback_copy_xmit);
		}
		// A TTL of 0 keeps the datagram on this host: the looped copy has been made, and the
		// original is dropped without an error.
		if (ip_hdr(skb)->ttl == 0) {
			kfree_skb(skb);
			return 0;
		}
	}
	if (rt->route_flags & RTCF_BROADCAST) {
		if (skbuff* newskb = skb_clone(skb, GFP_ATOMIC))
			(void)nf_hook_ipv4(NF_INET_POST_ROUTING, newskb, nullptr, newskb->dev, ip_loopback_copy_xmit);
	}
	return ip_post_routing(skb);
}

// Sends a buffer of a connected socket, taking the route from the buffer, from the socket's cache
// or from a new lookup, in that order. ipfragok leaves DF clear whatever the socket's setting.
int ip_queue_xmit(skbuff* skb, int ipfragok)
{
	sock* sk = skb->sk;
	inet_sock* inet = inet_sk(sk);
	ip_opt_record* opt = inet->opt;
	rtable* rt = skb_rtable(skb);
	iphdr* iph;
	if (rt)
		goto packet_routed;
	rt = reinterpret_cast<rtable*>(__sk_dst_check(sk, 0));
	if (!rt) {
		u32 daddr = inet->daddr;
		// With a source route the packet first travels to first_hop, so that is the address to
		// look up; ipopt_write puts the real destination into the option.
		if (opt && opt->srr_at)
			daddr = opt->first_hop;
		flowi fl = {};
		fl.out_ifindex = sk->sk_bound_dev_if;
		fl.mark = sk->sk_mark;
		fl.daddr = daddr;
		fl.saddr = inet->saddr;
		fl.key_tos = static_cast<u8>((inet->tos & IPTOS_TOS_MASK) | (sock_flag(sk, SOCK_LOCALROUTE) ? RTO_ONLINK : 0));
		fl.key_proto = sk->sk_protocol;
		fl.flags = inet->transparent ? FLOWI_FLAG_ANYSRC : 0;
		fl.uli.ports.sport = inet->sport;
		fl.uli.ports.dport = inet->dport;
		if (ip_route_output_flow(sock_net(sk), &rt, &fl, sk, 0))
			goto no_route;
		sk_setup_caps(sk, &rt->u_dst);
	}
	// The socket's cache keeps its own reference, so the buffer needs another.
	skb->dst = dst_clone(&rt->u_dst);
packet_routed:
	// A strict route allows no router in between, so the first hop must be directly reachable.
	if (opt && opt->is_strictroute && rt->path_dst != rt->next_hop)
		goto no_route;
	// Header and options are pushed together: 8 option bytes make a push of 28, and ihl later
	// grows from 5 to 7.
	skb_push(skb, sizeof(iphdr) + (opt ? opt->opt_length : 0));
	skb_reset_network_header(skb);
	iph = ip_hdr(skb);
	*reinterpret_cast<u16*>(iph) = htons(static_cast<u16>((4 << 12) | (5 << 8) | (inet->tos & 0xff)));
	iph->frag_off = ip_dont_fragment(sk, &rt->u_dst) && !ipfragok ? htons(IP_DF) : 0;
	iph->ttl = static_cast<u8>(ip_select_ttl(inet, &rt->u_dst));
	iph->protocol = sk->sk_protocol;
	iph->saddr = rt->path_src;
	iph->daddr = rt->path_dst;
	if (opt && opt->opt_length) {
		iph->ihl += opt->opt_length >> 2;
		ipopt_write(skb, opt, inet->daddr, rt, 0);
	}
	// This must follow the setting of frag_off, since DF decides how the number is chosen.
	ip_select_ident(iph, &rt->u_dst, sk, skb_shinfo(skb)->gso_segs ? skb_shinfo(skb)->gso_segs - 1 : 0);
	skb->priority = sk->sk_priority;
	skb->mark = sk->sk_mark;
	return ip_local_out(skb);
no_route:
	ip_stats_inc(IPSTATS_MIB_OUTNOROUTES);
	kfree_skb(skb);
	return -EHOSTUNREACH;
}

// Builds the header from the route already attached to the buffer, with the addresses taken from
// that route. daddr serves the options alone, as the final destination of a source route.
int ip_build_and_send_pkt(skbuff* skb, sock* sk, u32 saddr, u32 daddr, ip_opt_record* opt)
{
	inet_sock* inet = inet_sk(sk);
	rtable* rt = skb_rtable(skb);
	skb_push(skb, sizeof(iphdr) + (opt ? opt->opt_length : 0));
	skb_reset_network_header(skb);
	iphdr* iph = ip_hdr(skb);
	iph->version = 4;
	iph->ihl = 5;
	iph->tos = inet->tos;
	iph->frag_off = ip_dont_fragment(sk, &rt->u_dst) ? htons(IP_DF) : 0;
	iph->ttl = static_cast<u8>(ip_select_ttl(inet, &rt->u_dst));
	iph->daddr = rt->path_dst;
	iph->saddr = rt->path_src;
	iph->protocol = sk->sk_protocol;
	ip_select_ident(iph, &rt->u_dst, sk, 0);
	if (opt && opt->opt_length) {
		// Option lengths are padded to multiples of four when set, so the shift loses nothing.
		iph->ihl += opt->opt_length >> 2;
		ipopt_write(skb, opt, daddr, rt, 0);
	}
	(void)saddr;
	skb->priority = sk->sk_priority;
	skb->mark = sk->sk_mark;
	return ip_local_out(skb);
}

// Consumes skb on success and on failure. Every piece is passed to output, which owns it from then
// on, and the first error ends the work.
int ip_fragment(skbuff* skb, int (*output)(skbuff*))
{
	rtable* rt = skb_rtable(skb);
	net_device* dev = rt->u_dst.device;
	iphdr* iph = ip_hdr(skb);
	int err = 0;
	// DF forbids splitting unless the sender allowed it locally through local_frag_ok. The ICMP
	// error reports the MTU that would have fitted.
	if ((iph->frag_off & htons(IP_DF)) && !skb->local_frag_ok) {
		ip_stats_inc(IPSTATS_MIB_FRAGFAILS);
		icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, htonl(static_cast<u32>(ip_skb_dst_mtu(skb))));
		kfree_skb(skb);
		return -EMSGSIZE;
	}
	// Each piece carries part of a checksum the device was to finish over
	// the whole: finish it now.
	if (skb->ip_summed == CHECKSUM_PARTIAL && (err = skb_checksum_help(skb)) != 0) {
		kfree_skb(skb);
		return err;
	}
	// Read again, since finishing the checksum may have moved the buffer's data.
	iph = ip_hdr(skb);
	unsigned hlen = iph->ihl * 4;
	// From here on mtu is the payload room of one fragment: 1500 with a 20-byte header leaves
	// 1480.
	int mtu = static_cast<int>(dst_mtu(&rt->u_dst)) - static_cast<int>(hlen);
	IPCB(skb)->flags |= IPSKB_FRAG_COMPLETE;

	// The fast path: the datagram arrives already cut into pieces.
	if (skb_shinfo(skb)->frag_chain) {
		int first_len = static_cast<int>(skb_headlen(skb));
		for (unsigned i = 0; i < skb_shinfo(skb)->frag_count; i++)
			first_len += skb_shinfo(skb)->frags[i].size;
		// The head's payload must fit and be a multiple of 8, as offsets are counted in units of
		// eight. The datagram must not itself be a fragment, and a cloned buffer cannot be used
		// because its header is rewritten in place.
		bool ok = first_len - static_cast<int>(hlen) <= mtu && !((first_len - hlen) & 7) &&
			!(iph->frag_off & htons(IP_MF | IP_OFFSET)) && !skb_cloned(skb);
		skbuff* frag;
		int truesizes = 0;
		skbuff* charged_to = nullptr;
		for (frag = skb_shinfo(skb)->frag_chain; ok && frag; frag = frag->next) {
			// Only the last piece may have an odd size, and each needs headroom for its own copy
			// of the header. One unsuitable piece sends the whole datagram to the copying path.
			if (static_cast<int>(frag->len) > mtu || ((frag->len & 7) && frag->next) ||
				skb_headroom(frag) < static_cast<int>(hlen) || skb_shared(frag)) {
				ok = false;
				break;
			}
			// ip_cork_push moved the pieces' charges to the head. Each piece is about to travel
			// alone, so it gets its own socket reference and returns its own share when freed.
			if (skb->sk) {
				sock_hold(skb->sk);
				frag->sk = skb->sk;
				frag->destructor = sock_wfree;
				truesizes += frag->footprint;
				charged_to = frag;
			}
		}
		if (!ok) {
			// Undo the charges made so far.
			for (skbuff* f = skb_shinfo(skb)->frag_chain; f && charged_to; f = f->next) {
				if (f->sk) {
					sock_put(f->sk);
					f->sk = nullptr;
					f->destructor = nullptr;
				}
				if (f == charged_to)
					break;
			}
		} else {
			int offset = 0;
			frag = skb_shinfo(skb)->frag_chain;
			skb_shinfo(skb)->frag_chain = nullptr;
			skb->data_len = first_len - skb_headlen(skb);
			// The pieces now return these amounts themselves, so the head must give them up or
			// they would be returned twice.
			skb->footprint -= truesizes;
			skb->len = first_len;
			iph->tot_len = htons(static_cast<u16>(first_len));
			iph->frag_off = htons(IP_MF);
			ip_send_check(iph);
			for (;;) {
				// The next piece's header is made before the current one is sent, because it is
				// copied from the current header and output consumes that buffer.
				if (frag) {
					frag->ip_summed = CHECKSUM_NONE;
					// Set before the header is pushed, so that it marks the start of the payload.
					skb_reset_transport_header(frag);
					skb_push(frag, hlen);
					skb_reset_network_header(frag);
					memcpy(frag->network_header, iph, hlen);
					iph = ip_hdr(frag);
					iph->tot_len = htons(static_cast<u16>(frag->len));
					ip_copy_metadata(frag, skb);
					// The first fragment keeps its full options. The second gets the reduced ones,
					// and since iph now points at its header, later pieces copy the reduced form.
					if (offset == 0)
						ipopt_strip_for_fragments(frag);
					// Adds the payload of the piece before: after a 1500-byte first piece with a
					// 20-byte header the offset is 1480, stored as 185.
					offset += static_cast<int>(skb->len - hlen);
					iph->frag_off = htons(static_cast<u16>(offset >> 3));
					if (frag->next)
						iph->frag_off |= htons(IP_MF);
					ip_send_check(iph);
				}
				err = output(skb);
				if (!err)
					ip_stats_inc(IPSTATS_MIB_FRAGCREATES);
				if (err || !frag)
					break;
				skb = frag;
				frag = skb->next;
				skb->next = nullptr;
			}
			if (err == 0) {
				ip_stats_inc(IPSTATS_MIB_FRAGOKS);
				return 0;
			}
			// The piece that failed is already gone with output; those still waiting are freed
			// here.
			while (frag) {
				skb = frag->next;
				kfree_skb(frag);
				frag = skb;
			}
			ip_stats_inc(IPSTATS_MIB_FRAGFAILS);
			return err;
		}
	}

	// The copying path.
	{
		int left = static_cast<int>(skb->len - hlen);
		int ptr = static_cast<int>(hlen);
		unsigned ll_rs = ll_reserved_space(dev);
		// The datagram may already be a fragment. Its pieces then continue from its own offset,
		// and its last piece keeps the more-fragments flag if the original had it.
		int offset = (ntohs(iph->frag_off) & IP_OFFSET) << 3;
		bool not_last_frag = iph->frag_off & htons(IP_MF);
		while (left > 0) {
			int len = left;
			if (len > mtu)
				len = mtu;
			// A piece with another after it is cut to a multiple of 8, while the last may have any
			// length. A payload of 3980 with 1480 per piece gives 1480, 1480 and 1020, at offset
			// fields 0, 185 and 370.
			if (len < left)
				len &= ~7;
			skbuff* skb2 = alloc_skb(len + hlen + ll_rs, GFP_ATOMIC);
			if (!skb2) {
				if (net_msg_warn)
					printk(KERN_INFO "IP: frag: no memory for new fragment!\n");
				err = -ENOMEM;
				goto fail;
			}
			ip_copy_metadata(skb2, skb);
			// The reserved space lets the link header be pushed without another copy.
			skb_reserve(skb2, static_cast<int>(ll_rs));
			skb_put(skb2, len + hlen);
			skb_reset_network_header(skb2);
			skb2->transport_header = skb2->network_header + hlen;
			if (skb->sk)
				skb_set_owner_w(skb2, skb->sk);
			memcpy(skb2->network_header, skb->network_header, hlen);
			// The range lies within the datagram by the arithmetic above, so a failure would mean
			// a corrupt buffer.
			if (skb_copy_bits(skb, ptr, skb2->transport_header, len))
				BUG();
			left -= len;
			iph = ip_hdr(skb2);
			iph->frag_off = htons(static_cast<u16>(offset >> 3));
			// Later pieces copy the reduced options of the first.
			if (offset == 0)
				ipopt_strip_for_fragments(skb);
			if (left > 0 || not_last_frag)
				iph->frag_off |= htons(IP_MF);
			ptr += len;
			offset += len;
			iph->tot_len = htons(static_cast<u16>(len + hlen));
			ip_send_check(iph);
			err = output(skb2);
			if (err)
				goto fail;
			ip_stats_inc(IPSTATS_MIB_FRAGCREATES);
		}
		// The pieces are copies, so the original is freed once the last has been sent.
		kfree_skb(skb);
		ip_stats_inc(IPSTATS_MIB_FRAGOKS);
		return err;
	}
fail:
	kfree_skb(skb);
	ip_stats_inc(IPSTATS_MIB_FRAGFAILS);
	return err;
}

// Datagram building ------------------------------------------------------------------------

int ip_generic_getfrag(void* from, char* to, int offset, int len, int odd, skbuff* skb)
{
	auto* iov = static_cast<const iovec*>(from);
	// The sum is left for later in this mode, so a plain copy is enough. In the other case copying
	// and summing are done in one pass.
	if (skb->ip_summed == CHECKSUM_PARTIAL)
		return memcpy_fromiovecend(reinterpret_cast<unsigned char*>(to), iov, offset, len) < 0 ? -EFAULT : 0;
	u32 csum = 0;
	if (csum_partial_copy_fromiovecend(reinterpret_cast<unsigned char*>(to), iov, offset, static_cast<unsigned>(len), &csum) < 0)
		return -EFAULT;
	// odd is the position of these bytes in the buffer. At an odd position the sum's bytes are
	// swapped before adding, since each byte falls in the other half of its 16-bit word.
	skb->csum = csum_block_add(skb->csum, csum, odd);
	return 0;
}

namespace {

// Drops the route reference and the option copy and clears their fields, so the socket can start a
// new datagram.
void ip_cork_release(inet_sock* inet)
{
	// The send page is only a note of the page the queued buffers were
	// being filled into (their fragments hold it): it goes with them.
	inet->sk.sk_sndmsg_page = nullptr;
	inet->sk.sk_sndmsg_off = 0;
	inet->cork.cork_flags &= ~IPCORK_OPT;
	kfree(inet->cork.opt_copy);
	inet->cork.opt_copy = nullptr;
	if (inet->cork.rt) {
		ip_rt_put(inet->cork.rt);
		inet->cork.rt = nullptr;
	}
}

} // namespace

namespace {

// Moves the bytes of the previous piece beyond maxfraglen to the start of
// the new piece's data (they belong to the next fragment), with their sum.
[[nodiscard]] int ip_cork_take_gap(sock* sk, skbuff* skb_prev, skbuff* skb, unsigned char* to, int maxfraglen, int fraggap)
{
	// The sum of the moved bytes is added to the new piece and taken from the old one, so the two
	// together still cover the same data.
	skb->csum = skb_copy_and_csum_bits(skb_prev, maxfraglen, to, fraggap, 0);
	skb_prev->csum = csum_sub(skb_prev->csum, skb->csum);
	if (pskb_trim(skb_prev, static_cast<unsigned>(maxfraglen)))
		return -ENOMEM;
	// A trimmed fragment may have been the send page's last holder.
	sk->sk_sndmsg_page = nullptr;
	sk->sk_sndmsg_off = 0;
	return 0;
}

// The sum of a byte range of a page.
u32 ip_page_csum(page* pg, int offset, int len)
{
	const char* kaddr = static_cast<const char*>(kmap(pg));
	u32 csum = csum_partial(kaddr + offset, len, 0);
	kunmap(pg);
	return csum;
}

// Whether the bytes at pg + off continue the buffer's last fragment.
bool ip_frag_continues(const skbuff* skb, page* pg, int off)
{
	// Continuing the last fragment avoids using up another of the buffer's limited fragment slots.
	const skb_data_info* sh = skb_shinfo(skb);
	if (!sh->frag_count)
		return false;
	const skb_frag* f = &sh->frags[sh->frag_count - 1];
	return f->frag_page == pg && static_cast<int>(f->page_offset + f->size) == off;
}

// The datagram of a sock on a device that segments UDP itself: one
// buffer with the headers, the payload in page fragments.
[[nodiscard]] int ip_ufo_append(sock* sk, ip_getfrag_fn getfrag, void* from, int length, int hh_len, int fragheaderlen,
	int transhdrlen, int mtu, unsigned flags)
{
	skbuff* skb = skb_peek_tail(&sk->sk_write_queue);
	int err;
	if (!skb) {
		skb = sock_alloc_send_skb(sk, hh_len + fragheaderlen + transhdrlen + 20, flags & MSG_DONTWAIT, &err);
		if (!skb)
			return err;
		// Only the headers live in the linear part. This happens on the first append; later ones
		// find the buffer at the queue's tail.
		skb_reserve(skb, hh_len);
		skb_put(skb, fragheaderlen + transhdrlen);
		skb_reset_network_header(skb);
		skb->transport_header = skb->network_header + fragheaderlen;
		skb->ip_summed = CHECKSUM_PARTIAL;
		skb->csum = 0;
		sk->sk_sndmsg_off = 0;
		// The payload carried by each segment that the device cuts: 1500 less a 20-byte header
		// gives 1480.
		skb_shinfo(skb)->gso_size = static_cast<u16>(mtu - fragheaderlen);
		skb_shinfo(skb)->gso_type = SKB_GSO_UDP;
		__skb_queue_tail(&sk->sk_write_queue, skb);
	}
	return skb_append_datato_frags(sk, skb, getfrag, from, length - transhdrlen);
}

} // namespace

// Adds length bytes, fetched through getfrag, to the socket's pending datagram. An empty write
// queue means a new datagram, which fixes options, route and MTU in the cork; later calls reuse
// those and ignore ipc and rtp. The caller must keep others off the socket meanwhile, as queue and
// cork change together. On an error the pieces already queued stay there until ip_cork_flush or
// ip_cork_push.
int ip_cork_append(sock* sk, ip_getfrag_fn getfrag, void* from, int length, int transhdrlen, ip_send_cookie* ipc,
	rtable** rtp, unsigned flags)
{
	inet_sock* inet = inet_sk(sk);
	rtable* rt;
	ip_opt_record* opt = nullptr;
	int exthdrlen, mtu;
	int offset = 0;
	int err;
	if (flags & MSG_PROBE)
		return 0;
	if (skb_queue_empty(&sk->sk_write_queue)) {
		opt = ipc->opt;
		if (opt) {
			if (!inet->cork.opt_copy) {
				inet->cork.opt_copy = static_cast<ip_opt_record*>(kmalloc(sizeof(ip_opt_buffer), sk->sk_allocation));
				if (!inet->cork.opt_copy)
					return -ENOBUFS;
			}
			// The options are copied because the caller's record may be gone before the push.
			memcpy(inet->cork.opt_copy, opt, sizeof(ip_opt_record) + opt->opt_length);
			inet->cork.cork_flags |= IPCORK_OPT;
			inet->cork.opt_dest = ipc->addr;
			opt = inet->cork.opt_copy;
		}
		// The cork takes over the caller's route reference, and nulling *rtp tells the caller so.
		rt = *rtp;
		*rtp = nullptr;
		if (inet->cork.rt)
			ip_rt_put(inet->cork.rt);
		// The MTU is fixed for the whole datagram, so a path change between appends cannot mix two
		// piece sizes.
		inet->cork.frag_mtu = mtu = inet->pmtudisc == IP_PMTUDISC_PROBE ? static_cast<int>(rt->u_dst.device->mtu)
										 : static_cast<int>(dst_mtu(rt->u_dst.path));
		inet->cork.rt = rt;
		inet->cork.queued_len = 0;
		sk->sk_sndmsg_page = nullptr;
		sk->sk_sndmsg_off = 0;
		exthdrlen = rt->u_dst.extra_header_len;
		// The transform's header is counted as part of the first piece's transport header, so the
		// space for it is reserved there.
		length += exthdrlen;
		transhdrlen += exthdrlen;
	} else {
		rt = inet->cork.rt;
		if (inet->cork.cork_flags & IPCORK_OPT)
			opt = inet->cork.opt_copy;
		// The transport header was placed by the first append, so later calls carry payload alone.
		transhdrlen = 0;
		exthdrlen = 0;
		mtu = static_cast<int>(inet->cork.frag_mtu);
	}
	const net_device* dev = rt->u_dst.device;
	const bool sg = dev->features & NETIF_F_SG;
	int hh_len = static_cast<int>(ll_reserved_space(dev));
	int fragheaderlen = sizeof(iphdr) + (opt ? opt->opt_length : 0);
	// The longest piece that can have another after it: its payload is a multiple of 8. With MTU
	// 1500 and 4 option bytes, fragheaderlen is 24, 1476 rounds down to 1472, and maxfraglen is
	// 1496.
	int maxfraglen = ((mtu - fragheaderlen) & ~7) + fragheaderlen;
	// The total length field has 16 bits, so with a plain header at most 65515 bytes can be
	// queued.
	if (static_cast<int>(inet->cork.queued_len) + length > 0xffff - fragheaderlen) {
		ip_error_queue_local(sk, EMSGSIZE, rt->path_dst, inet->dport, mtu - exthdrlen);
		return -EMSGSIZE;
	}
	// A datagram that fits one piece, carrying its transport header, on a
	// device that sums IPv4 itself leaves the sum to the device.
	unsigned csummode = CHECKSUM_NONE;
	if (transhdrlen && length + fragheaderlen <= mtu && (dev->features & NETIF_F_V4_CSUM) && !exthdrlen)
		csummode = CHECKSUM_PARTIAL;
	// Counted in advance; the error path takes back what was not queued.
	inet->cork.queued_len += length;
	if ((length > mtu || !skb_queue_empty(&sk->sk_write_queue)) && sk->sk_protocol == IPPROTO_UDP &&
	    (dev->features & NETIF_F_UFO)) {
		err = ip_ufo_append(sk, getfrag, from, length, hh_len, fragheaderlen, transhdrlen, mtu, flags);
		if (err)
			goto error;
		return 0;
	}
	{
	skbuff* skb = skb_peek_tail(&sk->sk_write_queue);
	while (length > 0) {
		// The tail piece may fill up to the MTU if this data ends in it. If more must follow, it
		// may only reach maxfraglen.
		int copy = skb ? mtu - static_cast<int>(skb->len) : 0;
		if (skb && copy < length)
			copy = maxfraglen - static_cast<int>(skb->len);
		if (skb && !sg && copy > skb_tailroom(skb))
			copy = skb_tailroom(skb);
		if (copy <= 0) {
			skbuff* skb_prev = skb;
			// A piece filled to the MTU as the last one loses that role now. With the numbers
			// above it holds 1500 bytes where 1496 are allowed, so its last 4 bytes move to the
			// start of the new piece.
			int fraggap = skb_prev ? static_cast<int>(skb_prev->len) - maxfraglen : 0;
			if (fraggap < 0)
				fraggap = 0;
			int datalen = length + fraggap;
			// If the rest does not fit into one piece, this one takes the largest payload that may
			// be followed by another: 1472 in the example.
			if (datalen > mtu - fragheaderlen)
				datalen = maxfraglen - fragheaderlen;
			int fraglen = datalen + fragheaderlen;
			// Without scatter-gather a piece that more data will join
			// gets the whole MTU.
			int alloclen = (flags & MSG_MORE) && !sg ? mtu : fraglen;
			if (alloclen < fraglen)
				alloclen = fraglen;
			// This piece holds the end of the data, so room for the transform's trailer is added
			// here.
			if (datalen == length + fraggap)
				alloclen += rt->u_dst.extra_trailer_len;
			// The first piece may wait for socket memory unless MSG_DONTWAIT is set. Later pieces
			// do not wait: they are allocated while the queued memory is at most twice the send
			// buffer.
			if (transhdrlen) {
				skb = sock_alloc_send_skb(sk, alloclen + hh_len + 15, flags & MSG_DONTWAIT, &err);
			} else {
				skb = nullptr;
				if (atomic_read(&sk->sk_wmem_alloc) <= 2 * sk->sk_sndbuf)
					skb = sock_wmalloc(sk, alloclen + hh_len + 15, 1, sk->sk_allocation);
				err = -ENOBUFS;
			}
			if (!skb)
				goto error;
			skb->ip_summed = static_cast<u8>(csummode);
			skb->csum = 0;
			skb_reserve(skb, hh_len);
			// Each piece is laid out with room for its own IP header. ip_cork_push strips that
			// room from the followers, and it becomes the headroom the fast path of ip_fragment
			// asks for.
			unsigned char* data = skb_put(skb, fraglen);
			skb->network_header = data + exthdrlen;
			skb->transport_header = skb->network_header + fragheaderlen;
			data += fragheaderlen;
			if (fraggap) {
				err = ip_cork_take_gap(sk, skb_prev, skb, data + transhdrlen, maxfraglen, fraggap);
				if (err) {
					kfree_skb(skb);
					goto error;
				}
				data += fraggap;
			}
			// What getfrag must supply: the transport header is written by the caller, and the gap
			// bytes came from the piece before.
			copy = datalen - transhdrlen - fraggap;
			if (copy > 0 && getfrag(from, reinterpret_cast<char*>(data + transhdrlen), offset, copy, fraggap, skb) < 0) {
				err = -EFAULT;
				kfree_skb(skb);
				goto error;
			}
			offset += copy;
			length -= datalen - fraggap;
			// These belong to the first piece, and a datagram of several pieces cannot leave its
			// sum to the device.
			transhdrlen = 0;
			exthdrlen = 0;
			csummode = CHECKSUM_NONE;
			// Once queued, the new piece is the tail, and the loop goes on to fill it or to start
			// another.
			__skb_queue_tail(&sk->sk_write_queue, skb);
			continue;
		}
		if (copy > length)
			copy = length;
		if (!sg) {
			int off = static_cast<int>(skb->len);
			// The buffer's length gives the odd position for the sum; it works because IP headers
			// are a multiple of four bytes long.
			if (getfrag(from, reinterpret_cast<char*>(skb_put(skb, copy)), offset, copy, off, skb) < 0) {
				// Takes back the room that was just added, so the queued piece ends where it did
				// before the failed copy.
				skb_trim(skb, off);
				err = -EFAULT;
				goto error;
			}
		} else {
			skb_data_info* sh = skb_shinfo(skb);
			int i = sh->frag_count;
			page* pg = sk->sk_sndmsg_page;
			int off = static_cast<int>(sk->sk_sndmsg_off);
			skb_frag* frag;
			// The page from the previous copy still has room, so small appends share it. copy is
			// cut to what is left, and the loop continues with a new page.
			if (pg && static_cast<int>(PAGE_SIZE) - off > 0) {
				int left = static_cast<int>(PAGE_SIZE) - off;
				if (copy > left)
					copy = left;
				if (ip_frag_continues(skb, pg, off)) {
					frag = &sh->frags[i - 1];
				} else {
					if (i == static_cast<int>(MAX_SKB_FRAGS)) {
						err = -EMSGSIZE;
						goto error;
					}
					// A new fragment on a page already in use needs its own reference, whereas a
					// page fresh from alloc_page hands its first reference to the fragment.
					get_page(pg);
					skb_fill_page_desc(skb, i, pg, off, 0);
					frag = &sh->frags[i];
				}
			} else if (i < static_cast<int>(MAX_SKB_FRAGS)) {
				if (copy > static_cast<int>(PAGE_SIZE))
					copy = static_cast<int>(PAGE_SIZE);
				pg = alloc_page(sk->sk_allocation);
				if (!pg) {
					err = -ENOMEM;
					goto error;
				}
				sk->sk_sndmsg_page = pg;
				sk->sk_sndmsg_off = 0;
				// The fragment starts with size 0 and grows after the copy succeeds, so a failed
				// getfrag adds no bytes to the datagram.
				skb_fill_page_desc(skb, i, pg, 0, 0);
				frag = &sh->frags[i];
			} else {
				err = -EMSGSIZE;
				goto error;
			}
			char* kaddr = static_cast<char*>(kmap(frag->frag_page));
			int r = getfrag(from, kaddr + frag->page_offset + frag->size, offset, copy, static_cast<int>(skb->len), skb);
			kunmap(frag->frag_page);
			if (r < 0) {
				err = -EFAULT;
				goto error;
			}
			// The page offset, the fragment, the buffer's lengths and the socket's charge must
			// grow by the same amount; freeing the buffer returns its footprint to the socket.
			sk->sk_sndmsg_off += copy;
			frag->size += copy;
			skb->len += copy;
			skb->data_len += copy;
			skb->footprint += copy;
			atomic_add(copy, &sk->sk_wmem_alloc);
		}
		offset += copy;
		length -= copy;
	}
	}
	return 0;
error:
	// length is now the part that was not queued, so queued_len again matches the queue.
	inet->cork.queued_len -= length;
	ip_stats_inc(IPSTATS_MIB_OUTDISCARDS);
	return err;
}

// Adds part of a caller's page to the pending datagram without copying it. An earlier
// ip_cork_append must have started the datagram, since the route, MTU and options are taken from
// the cork.
ssize_t ip_cork_append_page(sock* sk, page* pg, int offset, size_t size, int flags)
{
	inet_sock* inet = inet_sk(sk);
	if (inet->hdrincl)
		return -EPERM;
	if (flags & MSG_PROBE)
		return 0;
	if (skb_queue_empty(&sk->sk_write_queue))
		return -EINVAL;
	rtable* rt = inet->cork.rt;
	const net_device* dev = rt->u_dst.device;
	// Pages can only be passed on to a device that gathers them.
	if (!(dev->features & NETIF_F_SG))
		return -EOPNOTSUPP;
	ip_opt_record* opt = (inet->cork.cork_flags & IPCORK_OPT) ? inet->cork.opt_copy : nullptr;
	int hh_len = static_cast<int>(ll_reserved_space(dev));
	int mtu = static_cast<int>(inet->cork.frag_mtu);
	int fragheaderlen = sizeof(iphdr) + (opt ? opt->opt_length : 0);
	int maxfraglen = ((mtu - fragheaderlen) & ~7) + fragheaderlen;
	int left = static_cast<int>(size);
	// size is tested first, so a value too large for the int in left cannot slip through the sum.
	if (size > 0xffff || static_cast<int>(inet->cork.queued_len) + left > 0xffff - fragheaderlen) {
		ip_error_queue_local(sk, EMSGSIZE, rt->path_dst, inet->dport, static_cast<u32>(mtu));
		return -EMSGSIZE;
	}
	skbuff* skb = skb_peek_tail(&sk->sk_write_queue);
	int err;
	if (sk->sk_protocol == IPPROTO_UDP && (dev->features & NETIF_F_UFO)) {
		skb_shinfo(skb)->gso_size = static_cast<u16>(mtu - fragheaderlen);
		skb_shinfo(skb)->gso_type = SKB_GSO_UDP;
	}
	inet->cork.queued_len += left;
	while (left > 0) {
		int len;
		if (skb_shinfo(skb)->gso_size) {
			len = left;
		} else {
			// The same rule as in ip_cork_append: up to the MTU for the end of the data, else up
			// to maxfraglen.
			len = mtu - static_cast<int>(skb->len);
			if (len < left)
				len = maxfraglen - static_cast<int>(skb->len);
		}
		if (len <= 0) {
			skbuff* skb_prev = skb;
			int fraggap = static_cast<int>(skb_prev->len) - maxfraglen;
			if (fraggap < 0)
				fraggap = 0;
			// The linear part holds just the header room and the gap bytes; the payload stays in
			// pages.
			skb = sock_wmalloc(sk, fragheaderlen + hh_len + fraggap + 15, 1, sk->sk_allocation);
			if (!skb) {
				err = -ENOBUFS;
				goto error;
			}
			skb->ip_summed = CHECKSUM_NONE;
			skb->csum = 0;
			skb_reserve(skb, hh_len);
			unsigned char* data = skb_put(skb, fragheaderlen + fraggap);
			skb_reset_network_header(skb);
			skb->transport_header = skb->network_header + fragheaderlen;
			if (fraggap) {
				err = ip_cork_take_gap(sk, skb_prev, skb, data + fragheaderlen, maxfraglen, fraggap);
				if (err) {
					kfree_skb(skb);
					goto error;
				}
			}
			__skb_queue_tail(&sk->sk_write_queue, skb);
			continue;
		}
		if (len > left)
			len = left;
		skb_data_info* sh = skb_shinfo(skb);
		if (ip_frag_continues(skb, pg, offset)) {
			sh->frags[sh->frag_count - 1].size += len;
		} else if (sh->frag_count < MAX_SKB_FRAGS) {
			// The buffer takes its own page reference, so the caller can drop its reference after
			// the call.
			get_page(pg);
			skb_fill_page_desc(skb, sh->frag_count, pg, offset, len);
		} else {
			err = -EMSGSIZE;
			goto error;
		}
		// The sum is added before skb->len grows, as the old length gives the position of these
		// bytes.
		if (skb->ip_summed == CHECKSUM_NONE)
			skb->csum = csum_block_add(skb->csum, ip_page_csum(pg, offset, len), static_cast<int>(skb->len));
		skb->len += len;
		skb->data_len += len;
		skb->footprint += len;
		atomic_add(len, &sk->sk_wmem_alloc);
		offset += len;
		left -= len;
	}
	return 0;
error:
	// Takes back the bytes not reached; the fragments already added stay queued.
	inet->cork.queued_len -= left;
	ip_stats_inc(IPSTATS_MIB_OUTDISCARDS);
	return err;
}

namespace {

// Writes the IP header of a datagram whose data starts at its network
// header and sends it; the datagram holds its reference of rt (skb->dst)
// already.  A positive
// queueing code becomes 0, or -ENOBUFS for a socket that asked for errors
// (congestion notified is not one); an error counts a discard.
int ip_datagram_send(sock* sk, skbuff* skb, rtable* rt, ip_opt_record* opt, u32 opt_dest)
{
	inet_sock* inet = inet_sk(sk);
	u16 df = 0;
	// For these settings ip_fragment may split the datagram here even if DF is set in the header.
	if (inet->pmtudisc < IP_PMTUDISC_DO)
		skb->local_frag_ok = 1;
	// IP_PMTUDISC_WANT sets DF only while the datagram fits the path: at an MTU of 1500, 1400
	// bytes go with DF, and 3000 bytes go without it and are fragmented.
	if (inet->pmtudisc >= IP_PMTUDISC_DO ||
		(skb->len <= dst_mtu(&rt->u_dst) && ip_dont_fragment(sk, &rt->u_dst)))
		df = htons(IP_DF);
	int ttl = rt->route_type == RTN_MULTICAST ? inet->mc_ttl : ip_select_ttl(inet, &rt->u_dst);
	iphdr* iph = reinterpret_cast<iphdr*>(skb->data);
	iph->version = 4;
	iph->ihl = 5;
	if (opt) {
		// The options need their space between header and payload already, which the cork reserved
		// through fragheaderlen.
		iph->ihl += opt->opt_length >> 2;
		ipopt_write(skb, opt, opt_dest, rt, 0);
	}
	iph->tos = inet->tos;
	iph->frag_off = df;
	ip_select_ident(iph, &rt->u_dst, sk, 0);
	iph->ttl = static_cast<u8>(ttl);
	iph->protocol = sk->sk_protocol;
	iph->saddr = rt->path_src;
	iph->daddr = rt->path_dst;
	skb->priority = sk->sk_priority;
	skb->mark = sk->sk_mark;
	// Counts the message by its type byte, which exists only if there is data beyond the IP
	// header.
	if (iph->protocol == IPPROTO_ICMP && skb->transport_header < skb->tail)
		icmp_count_output(skb->transport_header[0]);
	int err = ip_local_out(skb);
	if (err > 0)
		err = inet->recverr ? (err == 2 ? 0 : -ENOBUFS) : 0;
	if (err)
		ip_stats_inc(IPSTATS_MIB_OUTDISCARDS);
	return err;
}

} // namespace

// Joins the queued pieces into one datagram, the first as head and the rest as its frag_chain, and
// sends it. The cork is released whatever the result, and an empty queue gives 0.
int ip_cork_push(sock* sk)
{
	inet_sock* inet = inet_sk(sk);
	int err = 0;
	skbuff* skb = __skb_dequeue(&sk->sk_write_queue);
	if (skb) {
		skbuff** tail_skb = &skb_shinfo(skb)->frag_chain;
		// Skips the room kept for a transform's header, so the data starts at the IP header as
		// ip_datagram_send expects.
		if (skb->data < skb->network_header)
			skb_pull(skb, static_cast<unsigned>(skb->network_header - skb->data));
		while (skbuff* tmp = __skb_dequeue(&sk->sk_write_queue)) {
			// Followers lose their header room, which has the same size in every piece.
			// ip_fragment later pushes a header into that space.
			skb_pull(tmp, static_cast<unsigned>(skb->transport_header - skb->network_header));
			*tail_skb = tmp;
			tail_skb = &tmp->next;
			tmp->next = nullptr;
			skb->len += tmp->len;
			skb->data_len += tmp->len;
			// The charge moves to the head buffer.
			skb->footprint += tmp->footprint;
			sock_put(tmp->sk);
			tmp->destructor = nullptr;
			tmp->sk = nullptr;
		}
		ip_opt_record* opt = (inet->cork.cork_flags & IPCORK_OPT) ? inet->cork.opt_copy : nullptr;
		// The buffer takes its own reference, because the cork's is dropped just below.
		skb->dst = dst_clone(&inet->cork.rt->u_dst);
		err = ip_datagram_send(sk, skb, inet->cork.rt, opt, inet->cork.opt_dest);
	}
	ip_cork_release(inet);
	return err;
}

// A shortcut for a datagram that fits one buffer, built without touching the cork or the write
// queue. A null return with *errp 0 means the caller must use ip_cork_append instead. The route
// reference stays with the caller, and no room is made for IP options, so datagrams with options
// cannot come this way.
skbuff* ip_make_datagram(sock* sk, ip_getfrag_fn getfrag, void* from, int length, int transhdrlen, rtable* rt,
	unsigned flags, int* errp)
{
	inet_sock* inet = inet_sk(sk);
	*errp = 0;
	// A probe, a transform header and anything that is not one piece (or
	// that the device would segment) take the cork's general path.
	if ((flags & (MSG_PROBE | MSG_MORE)) || rt->u_dst.extra_header_len)
		return nullptr;
	const net_device* dev = rt->u_dst.device;
	int mtu = inet->pmtudisc == IP_PMTUDISC_PROBE ? static_cast<int>(dev->mtu) : static_cast<int>(dst_mtu(rt->u_dst.path));
	constexpr int fragheaderlen = sizeof(iphdr);
	if (length > mtu - fragheaderlen)
		return nullptr;
	// Within the MTU the datagram is far below the largest one, but the
	// bound is the cork's, for a device whose MTU would allow more.
	if (length > 0xffff - fragheaderlen) {
		ip_error_queue_local(sk, EMSGSIZE, rt->path_dst, inet->dport, static_cast<u32>(mtu));
		*errp = -EMSGSIZE;
		return nullptr;
	}
	int hh_len = static_cast<int>(ll_reserved_space(dev));
	int fraglen = length + fragheaderlen;
	int alloclen = fraglen + static_cast<int>(rt->u_dst.extra_trailer_len);
	int err;
	skbuff* skb = sock_alloc_send_skb(sk, alloclen + hh_len + 15, flags & MSG_DONTWAIT, &err);
	if (!skb)
		goto error;
	// A piece carrying its transport header on a device that sums IPv4
	// itself leaves the sum to the device.
	skb->ip_summed = transhdrlen && (dev->features & NETIF_F_V4_CSUM) ? CHECKSUM_PARTIAL : CHECKSUM_NONE;
	skb->csum = 0;
	skb_reserve(skb, hh_len);
	{
		// Only the payload is filled in; the first transhdrlen bytes after the IP header are left
		// for the caller to write.
		unsigned char* data = skb_put(skb, fraglen);
		skb->network_header = data;
		skb->transport_header = data + fragheaderlen;
		int copy = length - transhdrlen;
		if (copy > 0 && getfrag(from, reinterpret_cast<char*>(data + fragheaderlen + transhdrlen), 0, copy, 0, skb) < 0) {
			kfree_skb(skb);
			err = -EFAULT;
			goto error;
		}
	}
	return skb;
error:
	ip_stats_inc(IPSTATS_MIB_OUTDISCARDS);
	*errp = err;
	return nullptr;
}

int ip_send_datagram(sock* sk, skbuff* skb, rtable* rt)
{
	// No clone is taken: the caller's route reference passes to the buffer and must not be dropped
	// again.
	skb->dst = &rt->u_dst;
	return ip_datagram_send(sk, skb, rt, nullptr, 0);
}

// Drops the pending datagram unsent, along with the route, options and page note kept for it.
void ip_cork_flush(sock* sk)
{
	while (skbuff* skb = __skb_dequeue(&sk->sk_write_queue))
		kfree_skb(skb);
	ip_cork_release(inet_sk(sk));
}

namespace {

int ip_reply_glue_bits(void* dptr, char* to, int offset, int len, int odd, skbuff* skb)
{
	int serr = 0, derr = 0;
	u32 csum = csum_partial_copy_generic(static_cast<char*>(dptr) + offset, to, len, 0, &serr, &derr);
	skb->csum = csum_block_add(skb->csum, csum, odd);
	return 0;
}

} // namespace

// Answers a received packet through the shared socket ctl, with addresses, ports and options
// reversed. Nothing is returned: if options, route or memory fail, no reply is sent.
void ip_reply_send(sock* ctl, skbuff* skb, ip_reply_params* arg, unsigned len)
{
	inet_sock* inet = inet_sk(ctl);
	rtable* rt = skb_rtable(skb);
	ip_opt_buffer replyopts;
	if (ipopt_reply(&replyopts.opt, skb))
		return;
	ip_send_cookie ipc = {};
	// ipc.addr stays the packet's sender and ends up in the last slot of a source route, while
	// daddr, the address looked up, changes to the first hop.
	u32 daddr = ipc.addr = rt->path_src;
	if (replyopts.opt.opt_length) {
		ipc.opt = &replyopts.opt;
		if (ipc.opt->srr_at)
			daddr = replyopts.opt.first_hop;
	}
	flowi fl = {};
	fl.out_ifindex = arg->bound_dev_if;
	fl.daddr = daddr;
	fl.saddr = rt->reply_src;
	fl.key_tos = ip_hdr(skb)->tos & IPTOS_TOS_MASK;
	// The packet's destination port, the second 16-bit word, becomes the source port, and the
	// first word becomes the destination port.
	fl.uli.ports.sport = reinterpret_cast<const u16*>(skb->transport_header)[1];
	fl.uli.ports.dport = reinterpret_cast<const u16*>(skb->transport_header)[0];
	fl.key_proto = ctl->sk_protocol;
	fl.flags = (arg->flags & IP_REPLY_ARG_NOSRCCHECK) ? FLOWI_FLAG_ANYSRC : 0;
	rtable* out_rt;
	if (ip_route_output_key(sock_net(ctl), &out_rt, &fl))
		return;
	// The socket is shared by all replies, and its settings, cork and queue are used from here to
	// the push, so the lock is held with bottom halves off.
	bh_guard bh;
	spin_guard g(&ctl->sk_lock.slock);
	inet->tos = ip_hdr(skb)->tos;
	ctl->sk_priority = skb->priority;
	ctl->sk_protocol = ip_hdr(skb)->protocol;
	ctl->sk_bound_dev_if = arg->bound_dev_if;
	(void)ip_cork_append(ctl, ip_reply_glue_bits, arg->iov.base, static_cast<int>(len), 0, &ipc, &out_rt, MSG_DONTWAIT);
	if (skbuff* nskb = skb_peek(&ctl->sk_write_queue)) {
		// The append passed transhdrlen 0, so the copy summed the data into nskb->csum. arg->csum
		// adds what the caller summed itself, and csumoffset counts 16-bit words from the
		// transport header; a negative value means no checksum field.
		if (arg->csumoffset >= 0)
			reinterpret_cast<u16*>(nskb->transport_header)[arg->csumoffset] =
				csum_fold(csum_add(nskb->csum, arg->csum));
		nskb->ip_summed = CHECKSUM_NONE;
		(void)ip_cork_push(ctl);
	}
	// If the append took the reference, out_rt is null by now; if it failed earlier, as when the
	// options could not be copied, the reference is still held here.
	ip_rt_put(out_rt);
}
