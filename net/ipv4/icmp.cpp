// ICMP: receiving and dispatching by type, echo and timestamp answers,
// errors handed to the transports, redirects, and the errors the stack
// sends about received packets, rate-limited per destination.  Replies and
// errors leave through a raw control sock.
#include <zuvex/net/icmp.h>
#include <zuvex/net/xfrm.h>
#include <zuvex/net/in.h>
#include <zuvex/net/inet_sock.h>
#include <zuvex/net/inetdevice.h>
#include <zuvex/net/ip_fib.h>
#include <zuvex/net/protocol.h>
#include <zuvex/net/raw.h>
#include <zuvex/net/route.h>
#include <zuvex/net/socket.h>
#include <zuvex/net/netdevice.h>
#include <zuvex/net/core.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/interrupt.h>
#include <zuvex/jiffies.h>
#include <zuvex/printk.h>
#include <zuvex/string.h>

// Handles ICMP in both directions. icmp_receive checks a message and calls the handler that
// icmp_pointers gives for its type; answers to requests go through icmp_reply, while icmp_send
// builds errors about packets the stack could not handle. Both describe the outgoing message in an
// icmp_bxm, take the control sock with icmp_xmit_lock, find a route, pass the rate limit and
// finish in icmp_push_reply. The handlers leave freeing the packet to icmp_receive.
const icmp_err icmp_unreach_errors[NR_ICMP_UNREACH + 1] = {
	{ ENETUNREACH, false },   // network unreachable
	{ EHOSTUNREACH, false },  // host unreachable
	{ ENOPROTOOPT, true },    // protocol unreachable
	{ ECONNREFUSED, true },   // port unreachable
	{ EMSGSIZE, false },      // fragmentation needed
	{ EOPNOTSUPP, false },    // source route failed
	{ ENETUNREACH, true },    // destination network unknown
	{ EHOSTDOWN, true },      // destination host unknown
	{ ENONET, true },         // source host isolated
	{ ENETUNREACH, true },    // network administratively prohibited
	{ EHOSTUNREACH, true },   // host administratively prohibited
	{ ENETUNREACH, false },   // network unreachable for TOS
	{ EHOSTUNREACH, false },  // host unreachable for TOS
	{ EHOSTUNREACH, true },   // communication administratively prohibited
	{ EHOSTUNREACH, true },   // host precedence violation
	{ EHOSTUNREACH, true },   // precedence cut-off
};

icmp_settings icmp_sysctl = icmp_settings_default;

namespace {

sock* icmp_sk;
// Set while the control sock builds a message. A send that starts from within another one finds it
// set and gives up, where waiting would never end.
bool icmp_sk_busy;

// The message being built.
struct icmp_bxm {
	// The header and the times lie back to back, so head_len alone decides what is sent: 8 bytes
	// for the header, 20 with the three timestamps.
	struct {
		icmphdr icmph;
		u32 times[3];
	} data;
	skbuff* skb;
	int offset;   // of the copied data from skb->data (may be before it)
	int data_len;
	int head_len;
	ip_opt_buffer replyopts;
};

struct icmp_control {
	void (*handler)(skbuff* skb);
	// Marks types that icmp_send must not answer with an error.
	bool error;
};
extern const icmp_control icmp_pointers[NR_ICMP_TYPES + 1];

// Copies with a checksum from an offset that may lie in the headroom in
// front of the data (the offending packet's header).
u32 copy_and_csum(const skbuff* skb, int offset, char* to, int len)
{
	u32 csum = 0;
	int pos = 0;
	// For offset -20 and length 48, the first 20 bytes come from the headroom and the other 28
	// from offset 0 of the data.
	if (offset < 0) {
		int head = -offset < len ? -offset : len;
		int serr = 0, derr = 0;
		csum = csum_partial_copy_generic(skb->data + offset, to, head, 0, &serr, &derr);
		pos = head;
		offset += head;
		len -= head;
	}
	// The second sum is added at position pos, because a block that starts at an odd byte has its
	// sum byte-swapped.
	if (len > 0)
		csum = csum_block_add(csum, skb_copy_and_csum_bits(skb, offset, to + pos, len, 0), pos);
	return csum;
}

// Called by ip_cork_append to fill each piece of the message. Here offset counts from
// param->offset, and the sum gathers in skb->csum, where icmp_push_reply collects it.
int icmp_glue_bits(void* from, char* to, int offset, int len, int odd, skbuff* skb)
{
	auto* param = static_cast<icmp_bxm*>(from);
	u32 csum = copy_and_csum(param->skb, param->offset + offset, to, len);
	skb->csum = csum_block_add(skb->csum, csum, odd);
	return 0;
}

// Decides whether a message may go out now. Unknown types, fragmentation-needed errors, which path
// MTU discovery depends on, and loopback traffic are not limited; other types are limited if their
// bit is set in ratemask.
bool icmpv4_xrlim_allow(rtable* rt, int type, int code)
{
	// Also keeps the shift below within the width of an int.
	if (type > NR_ICMP_TYPES)
		return true;
	if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED)
		return true;
	net_device* dev = rt->u_dst.device;
	if (dev && (dev_flags(dev) & IFF_LOOPBACK))
		return true;
	if ((1 << type) & icmp_sysctl.ratemask)
		return xrlim_allow(&rt->u_dst, icmp_sysctl.ratelimit);
	return true;
}

// Appends the copied data with room for the header in front, then writes the header last, since
// its checksum covers the data in all queued buffers.
void icmp_push_reply(icmp_bxm* param, ip_send_cookie* ipc, rtable** rt)
{
	sock* sk = icmp_sk;
	if (ip_cork_append(sk, icmp_glue_bits, param, param->data_len + param->head_len, param->head_len, ipc, rt,
		    MSG_DONTWAIT) < 0) {
		// Discards whatever was queued, so that the next message starts with an empty sock.
		ip_cork_flush(sk);
		return;
	}
	skbuff* skb = skb_peek(&sk->sk_write_queue);
	if (!skb)
		return;
	icmphdr* icmph = icmp_hdr(skb);
	u32 csum = 0;
	// The queue is circular and ends at its own head, hence the cast in the comparison.
	for (skbuff* s = skb; s != reinterpret_cast<skbuff*>(&sk->sk_write_queue); s = s->next)
		csum = csum_add(csum, s->csum);
	memcpy(icmph, &param->data, param->head_len);
	// The checksum field must be zero while it is summed; both callers clear it in param
	// beforehand.
	csum = csum_add(csum, csum_partial(icmph, param->head_len, 0));
	icmph->checksum = csum_fold(csum);
	skb->ip_summed = CHECKSUM_NONE;
	(void)ip_cork_push(sk);
}

// Takes the control sock: soft interrupts stay off until the release.
bool icmp_xmit_lock()
{
	local_bh_disable();
	// On failure soft interrupts are enabled again here, so the caller must not call
	// icmp_xmit_unlock.
	if (icmp_sk_busy || !icmp_sk) {
		local_bh_enable();
		return false;
	}
	icmp_sk_busy = true;
	return true;
}

void icmp_xmit_unlock()
{
	icmp_sk_busy = false;
	local_bh_enable();
}

// Sends param back to the source of skb, with the request's TOS and its options turned round by
// ipopt_reply. Nothing is sent if the options cannot be answered, the sock is busy, no route
// exists or the rate limit is reached.
void icmp_reply(icmp_bxm* param, skbuff* skb)
{
	rtable* rt = skb_rtable(skb);
	if (ipopt_reply(&param->replyopts.opt, skb))
		return;
	if (!icmp_xmit_lock())
		return;
	inet_sock* inet = inet_sk(icmp_sk);
	param->data.icmph.checksum = 0;
	inet->tos = ip_hdr(skb)->tos;
	u32 daddr = rt->path_src;
	ip_send_cookie ipc = {};
	ipc.addr = daddr;
	if (param->replyopts.opt.opt_length) {
		ipc.opt = &param->replyopts.opt;
		// With a source route the packet is routed to the first hop, while ipc.addr keeps the
		// final destination.
		if (ipc.opt->srr_at)
			daddr = param->replyopts.opt.first_hop;
	}
	flowi fl = {};
	fl.daddr = daddr;
	fl.saddr = rt->reply_src;
	fl.key_tos = ip_hdr(skb)->tos & IPTOS_TOS_MASK;
	fl.key_proto = IPPROTO_ICMP;
	rtable* reply_rt;
	if (ip_route_output_key(&init_net, &reply_rt, &fl) == 0) {
		if (icmpv4_xrlim_allow(reply_rt, param->data.icmph.type, param->data.icmph.code))
			icmp_push_reply(param, &ipc, &reply_rt);
		ip_rt_put(reply_rt);
	}
	icmp_xmit_unlock();
}

void icmp_drop_message(skbuff*) {}

// Handles errors that quote the packet they are about: skb->data starts at the quoted IP header.
// It derives info from the type and hands the error to raw sockets first, then to the transport's
// handler.
void icmp_unreach_in(skbuff* skb)
{
	u32 info = 0;
	if (!pskb_may_pull(skb, sizeof(iphdr)))
		goto out_err;
	{
		icmphdr* icmph = icmp_hdr(skb);
		const iphdr* iph = reinterpret_cast<const iphdr*>(skb->data);
		// A header length below 5 words is less than the 20-byte minimum.
		if (iph->ihl < 5)
			goto out_err;
		if (icmph->type == ICMP_DEST_UNREACH) {
			switch (icmph->code & 15) {
			case ICMP_FRAG_NEEDED:
				if (sysctl_ip_no_pmtu_disc) {
					if (net_msg_warn && net_ratelimit())
						printk(KERN_INFO "ICMP: %pI4: fragmentation needed and DF set.\n", &iph->daddr);
				} else {
					// TCP lowers the MTU of its own route once the quoted
					// sequence number proved to be inside its window: a forged
					// error must not shrink the path for every connection.
					info = rt_frag_needed(&init_net, iph, ntohs(icmph->un.frag.mtu), skb->dev,
						iph->protocol == IPPROTO_TCP ? rt_pmtu_update::estimate_only : rt_pmtu_update::apply);
					// Zero means that no MTU was obtained, and the transports are then not told.
					if (!info)
						return;
				}
				break;
			case ICMP_SR_FAILED:
				if (net_msg_warn && net_ratelimit())
					printk(KERN_INFO "ICMP: %pI4: Source Route Failed.\n", &iph->daddr);
				break;
			default:
				break;
			}
			if (icmph->code > NR_ICMP_UNREACH)
				return;
		} else if (icmph->type == ICMP_PARAMETERPROB) {
			// The position of the bad byte is in the top 8 bits: 0x14000000 gives 20.
			info = ntohl(icmph->un.gateway) >> 24;
		}
		// The quoted destination being a broadcast address means the sender answered a broadcast,
		// which hosts must not do with an error.
		if (!icmp_sysctl.ignore_bogus_error_responses && inet_addr_type(&init_net, iph->daddr) == RTN_BROADCAST) {
			if (net_ratelimit())
				printk(KERN_WARNING "%pI4 sent an invalid ICMP type %u, code %u error to a broadcast: %pI4 on %s\n",
					&ip_hdr(skb)->saddr, icmph->type, icmph->code, &iph->daddr,
					skb->dev ? skb->dev->name : "");
			return;
		}
		// Requires the quoted header with its options and 8 bytes of transport header, 28 bytes
		// without options, so that the transport can read the ports.
		if (!pskb_may_pull(skb, iph->ihl * 4 + 8))
			return;
		// Read again because the pull may have moved the data.
		iph = reinterpret_cast<const iphdr*>(skb->data);
		int protocol = iph->protocol;
		raw_icmp_error_dispatch(skb, protocol, info);
		const inet_proto_handler* ipprot = inet_protos[protocol & (MAX_INET_PROTOS - 1)];
		if (ipprot && ipprot->error)
			ipprot->error(skb, info);
	}
	return;
out_err:
	icmp_stats_inc(ICMP_MIB_INERRORS);
}

void icmp_redirect_in(skbuff* skb)
{
	if (skb->len < sizeof(iphdr)) {
		icmp_stats_inc(ICMP_MIB_INERRORS);
		return;
	}
	if (!pskb_may_pull(skb, sizeof(iphdr)))
		return;
	// Network and host redirects, with or without TOS, all apply as host
	// redirects; codes 4 to 7 are ignored.
	const icmphdr* icmph = icmp_hdr(skb);
	if (icmph->code & 4)
		return;
	const auto* inner = reinterpret_cast<const iphdr*>(skb->data);
	rt_accept_redirect(ip_hdr(skb)->saddr, inner->daddr, icmph->un.gateway, inner->saddr, skb->dev);
}

// The ICMP header is already pulled, so the data from offset 0 is the payload to send back.
// Copying the request's header keeps its identifier and sequence number, by which the sender
// matches the answer.
void icmp_echo_answer(skbuff* skb)
{
	if (icmp_sysctl.echo_ignore_all)
		return;
	icmp_bxm param;
	param.data.icmph = *icmp_hdr(skb);
	param.data.icmph.type = ICMP_ECHOREPLY;
	param.skb = skb;
	param.offset = 0;
	param.data_len = static_cast<int>(skb->len);
	param.head_len = sizeof(icmphdr);
	icmp_reply(&param, skb);
}

void icmp_timestamp_answer(skbuff* skb)
{
	if (skb->len < 4) {
		icmp_stats_inc(ICMP_MIB_INERRORS);
		return;
	}
	icmp_bxm param;
	// Receive and transmit time get the same value; the originate time is copied from the request
	// just below.
	param.data.times[1] = param.data.times[2] = ipopt_timestamp_now();
	if (skb_copy_bits(skb, 0, &param.data.times[0], 4))
		return;
	param.data.icmph = *icmp_hdr(skb);
	param.data.icmph.type = ICMP_TIMESTAMPREPLY;
	param.data.icmph.code = 0;
	param.skb = skb;
	param.offset = 0;
	// The three times travel as part of the head, 8 + 12 = 20 bytes, so no data is copied from the
	// request.
	param.data_len = 0;
	param.head_len = sizeof(icmphdr) + 12;
	icmp_reply(&param, skb);
}

void icmp_mask_request_ignore(skbuff*) {}

// Changes no state: it only logs a mask that fits none of the device's addresses, and only for
// directly connected senders.
void icmp_mask_reply_check(skbuff* skb)
{
	rtable* rt = skb_rtable(skb);
	net_device* dev = skb->dev;
	if (skb->len < 4 || !(rt->route_flags & RTCF_DIRECTSRC))
		return;
	in_device* in_dev = dev ? in_dev_get(dev) : nullptr;
	if (!in_dev)
		return;
	if (in_dev->ifa_list && in_dev_log_martians(in_dev) && in_dev_forward(in_dev)) {
		u32 mask;
		if (!skb_copy_bits(skb, 0, &mask, 4)) {
			inet_ifaddr* ifa;
			for (ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next)
				if (mask == ifa->ifa_mask && inet_ifa_match(rt->path_src, ifa))
					break;
			// The loop leaves ifa null when it ran to the end without a match.
			if (!ifa && net_ratelimit())
				printk(KERN_INFO "Wrong address mask %pI4 from %s/%pI4\n", &mask, dev->name, &rt->path_src);
		}
	}
	in_dev_put(in_dev);
}

const icmp_control icmp_pointers[NR_ICMP_TYPES + 1] = {
	{ icmp_drop_message, false },       // echo reply
	{ icmp_drop_message, true },
	{ icmp_drop_message, true },
	{ icmp_unreach_in, true },          // destination unreachable
	{ icmp_unreach_in, true },          // source quench
	{ icmp_redirect_in, true },         // redirect
	{ icmp_drop_message, true },
	{ icmp_drop_message, true },
	{ icmp_echo_answer, false },        // echo request
	{ icmp_drop_message, true },        // router advertisement
	{ icmp_drop_message, true },        // router solicitation
	{ icmp_unreach_in, true },          // time exceeded
	{ icmp_unreach_in, true },          // parameter problem
	{ icmp_timestamp_answer, false },   // timestamp request
	{ icmp_drop_message, false },       // timestamp reply
	{ icmp_drop_message, false },       // information request
	{ icmp_drop_message, false },       // information reply
	{ icmp_mask_request_ignore, false },// address mask request
	{ icmp_mask_reply_check, false },   // address mask reply
};

} // namespace

bool icmp_is_error_type(u8 type) { return type <= NR_ICMP_TYPES && icmp_pointers[type].error; }

// A token bucket kept in the destination and counted in jiffies. With timeout 1000, each message
// costs 1000 tokens and at most 6000 are saved, so a long-idle destination gets six messages at
// once and then one per 1000 jiffies. A timeout of 0 allows every message.
int xrlim_allow(dst* d, int timeout)
{
	unsigned long now = jiffies;
	d->rate_tokens += static_cast<u32>(now - d->rate_last_jiffies);
	d->rate_last_jiffies = now;
	if (d->rate_tokens > 6u * static_cast<u32>(timeout))
		d->rate_tokens = 6u * static_cast<u32>(timeout);
	if (d->rate_tokens >= static_cast<u32>(timeout)) {
		d->rate_tokens -= static_cast<u32>(timeout);
		return 1;
	}
	return 0;
}

void icmp_count_output(u8 type)
{
	icmpmsg_out_inc(type);
	icmp_stats_inc(ICMP_MIB_OUTMSGS);
}

// Sends an error about skb_in, quoting it from its IP header on. It returns silently if the packet
// may not be answered, and it does not free skb_in.
void icmp_send(skbuff* skb_in, int type, int code, u32 info)
{
	rtable* rt = skb_rtable(skb_in);
	if (!rt)
		return;
	auto* iph = ip_hdr(skb_in);
	// The whole basic IP header must lie inside the buffer before its fields are read.
	if (reinterpret_cast<unsigned char*>(iph) < skb_in->head ||
		reinterpret_cast<unsigned char*>(iph + 1) > skb_tail_pointer(skb_in))
		return;
	// Packets sent to many hosts get no error, or each of them could answer at once.
	if (skb_in->pkt_type != PACKET_HOST)
		return;
	if (rt->route_flags & (RTCF_BROADCAST | RTCF_MULTICAST))
		return;
	// Only the first fragment, at offset 0, is answered, since later ones carry no transport
	// header.
	if (iph->frag_off & htons(IP_OFFSET))
		return;
	// Never an error about an error: the embedded type is read only when
	// that byte lies in the packet.
	if (icmp_is_error_type(static_cast<u8>(type)) && iph->protocol == IPPROTO_ICMP) {
		// Position of the embedded ICMP type relative to skb->data. It is negative when data has
		// already moved past that header, and the byte is then read directly from the headroom.
		int at = static_cast<int>(skb_in->network_header - skb_in->data) + iph->ihl * 4;
		u8 inner_type;
		if (at >= static_cast<int>(skb_in->len))
			return;
		if (at < 0)
			inner_type = skb_in->data[at];
		else if (skb_copy_bits(skb_in, at, &inner_type, 1))
			return;
		// An unknown type is treated like an error and gets no answer.
		if (inner_type > NR_ICMP_TYPES || icmp_pointers[inner_type].error)
			return;
	}
	if (!icmp_xmit_lock())
		return;
	{
		u32 saddr = iph->daddr;
		// For a packet that was not for this host its destination cannot serve as source. Zero
		// leaves the choice to the route lookup, unless the setting asks for an address of the
		// inbound device.
		if (!(rt->route_flags & RTCF_LOCAL)) {
			saddr = 0;
			if (icmp_sysctl.errors_use_inbound_ifaddr && rt->route_ifindex) {
				if (net_device* dev = __dev_get_by_index(&init_net, rt->route_ifindex))
					saddr = inet_select_addr(dev, 0, RT_SCOPE_LINK);
			}
		}
		// Errors keep the TOS bits but travel with internetwork control precedence: 0x10 becomes
		// 0xd0.
		u8 tos = icmp_is_error_type(static_cast<u8>(type))
			? static_cast<u8>((iph->tos & IPTOS_TOS_MASK) | IPTOS_PREC_INTERNETCONTROL)
			: iph->tos;
		icmp_bxm param;
		if (ipopt_reply(&param.replyopts.opt, skb_in))
			goto out_unlock;
		param.data.icmph.type = static_cast<u8>(type);
		param.data.icmph.code = static_cast<u8>(code);
		// Copied without conversion, so the caller passes info in network byte order.
		param.data.icmph.un.gateway = info;
		param.data.icmph.checksum = 0;
		param.skb = skb_in;
		// Usually negative, as data lies behind the IP header by now; copy_and_csum handles that.
		param.offset = static_cast<int>(skb_in->network_header - skb_in->data);
		inet_sk(icmp_sk)->tos = tos;
		ip_send_cookie ipc = {};
		ipc.addr = iph->saddr;
		if (param.replyopts.opt.opt_length)
			ipc.opt = &param.replyopts.opt;
		flowi fl = {};
		fl.daddr = param.replyopts.opt.srr_at ? param.replyopts.opt.first_hop : iph->saddr;
		fl.saddr = saddr;
		fl.key_tos = tos & IPTOS_TOS_MASK;
		fl.key_proto = IPPROTO_ICMP;
		fl.uli.icmpt.type = static_cast<u8>(type);
		fl.uli.icmpt.code = static_cast<u8>(code);
		rtable* out_rt;
		if (__ip_route_output_key(&init_net, &out_rt, &fl))
			goto out_unlock;
		if (icmpv4_xrlim_allow(out_rt, type, code)) {
			// Limits the error to 576 bytes or the path MTU if smaller. At MTU 1500 without
			// options, 576 - 20 - 8 leaves 548 bytes for the quoted packet.
			int room = static_cast<int>(dst_mtu(&out_rt->u_dst));
			if (room > 576)
				room = 576;
			room -= sizeof(iphdr) + param.replyopts.opt.opt_length;
			room -= sizeof(icmphdr);
			param.data_len = static_cast<int>(skb_in->len) - param.offset;
			if (param.data_len > room)
				param.data_len = room;
			param.head_len = sizeof(icmphdr);
			icmp_push_reply(&param, &ipc, &out_rt);
		}
		ip_rt_put(out_rt);
	}
out_unlock:
	icmp_xmit_unlock();
}

// Takes over skb and frees it on every path, after the handler has run. It returns 0 even for
// dropped messages.
int icmp_receive(skbuff* skb)
{
	rtable* rt = skb_rtable(skb);
	icmphdr* icmph;
	if (!xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
		// An error about a protected flow may come back unprotected when
		// its SA allows it: the embedded header is checked instead.
		sec_path* sp = skb->sec_path;
		if (!sp || !sp->len || !(sp->xvec[sp->len - 1]->props.flags & XFRM_STATE_ICMP))
			goto drop;
		// Must come before the header pointer is saved, because the pull may move the buffer.
		if (!pskb_may_pull(skb, sizeof(icmphdr) + sizeof(iphdr)))
			goto drop;
		unsigned char* nh = skb->network_header;
		// Points at the quoted IP header just for the reverse check. It is put back at once, since
		// the handlers read the outer header through ip_hdr.
		skb->network_header = skb->data + sizeof(icmphdr);
		bool ok = xfrm4_policy_check_reverse(nullptr, XFRM_POLICY_IN, skb);
		skb->network_header = nh;
		if (!ok)
			goto drop;
	}
	icmp_stats_inc(ICMP_MIB_INMSGS);
	switch (skb->ip_summed) {
	case CHECKSUM_COMPLETE:
		// A sum from the hardware that folds to zero is accepted. Any other is not trusted as
		// proof of damage, and the message is summed again in software.
		if (!csum_fold(skb->csum))
			break;
		[[fallthrough]];
	case CHECKSUM_NONE:
		if (csum_fold(skb_checksum(skb, 0, static_cast<int>(skb->len), 0)))
			goto error;
		break;
	default:
		break;
	}
	if (!pskb_may_pull(skb, sizeof(icmphdr)))
		goto error;
	// From here on skb->data is the payload, as the handlers expect; the header is still reached
	// through icmp_hdr.
	skb_pull(skb, sizeof(icmphdr));
	icmph = icmp_hdr(skb);
	icmpmsg_in_inc(icmph->type);
	if (icmph->type > NR_ICMP_TYPES)
		goto error;
	// To broadcast and multicast destinations only echo, timestamp and address mask messages are
	// let through, and the first two only if the setting permits.
	if (rt->route_flags & (RTCF_BROADCAST | RTCF_MULTICAST)) {
		if ((icmph->type == ICMP_ECHO || icmph->type == ICMP_TIMESTAMP) && icmp_sysctl.echo_ignore_broadcasts)
			goto error;
		if (icmph->type != ICMP_ECHO && icmph->type != ICMP_TIMESTAMP && icmph->type != ICMP_ADDRESS &&
			icmph->type != ICMP_ADDRESSREPLY)
			goto error;
	}
	icmp_pointers[icmph->type].handler(skb);
drop:
	kfree_skb(skb);
	return 0;
error:
	icmp_stats_inc(ICMP_MIB_INERRORS);
	goto drop;
}

int __init icmp_setup()
{
	int err = inet_ctl_sock_create(&icmp_sk, AF_INET, SOCK_RAW, IPPROTO_ICMP, &init_net);
	if (err < 0)
		return err;
	// Room for two messages of the largest IP size together with their buffer structures.
	icmp_sk->sk_sndbuf = 2 * (65536 + static_cast<int>(sizeof(skbuff)));
	inet_sk(icmp_sk)->uc_ttl = -1;
	// Messages leave without the don't-fragment bit, so a large echo reply can be fragmented on
	// its way.
	inet_sk(icmp_sk)->pmtudisc = IP_PMTUDISC_DONT;
	return 0;
}
