// IPv4 header options: parsed once per received datagram into the control
// block (or once per socket setting from user bytes), then filled in for
// forwarding and output, reversed for replies, stripped for later
// fragments, reverted for delivery to users, and followed as source routes.
#include <zuvex/net/ip.h>
#include <zuvex/net/icmp.h>
#include <zuvex/net/ip_fib.h>
#include <zuvex/net/net_namespace.h>
#include <zuvex/net/route.h>
#include <zuvex/net/core.h>
#include <zuvex/capability.h>
#include <zuvex/errno.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/timekeeping.h>
#include <zuvex/uaccess.h>

// Reads and edits the option bytes behind an IPv4 header, guided by a record of where the known
// options sit and which slots are still to be filled. Positions count from the start of the IP
// header, so the first option is at 20 and 0 means absent; a socket's setting is parsed as if a
// header stood before it. Parsing comes first: it moves an option's pointer past the slot it
// takes, and later steps find that slot by counting back from the pointer. For packets, is_changed
// collects edits until the forwarding step recomputes the header checksum.
u32 ipopt_timestamp_now()
{
	timespec ts;
	getnstimeofday(&ts);
	// Milliseconds since midnight UTC in network order, as the timestamp option carries them:
	// 01:00:00.250 gives 3600250.
	return htonl(static_cast<u32>((ts.tv_sec % 86400) * 1000 + ts.tv_nsec / 1000000));
}

// The option space is rounded up to a multiple of four, so ipopt_compile_new can pad in place: 5
// bytes asked for give 8. The zeroed record starts with every position absent. The allocation may
// sleep.
ip_opt_record* ipopt_alloc(unsigned optlen)
{
	return static_cast<ip_opt_record*>(kzalloc(sizeof(ip_opt_record) + ((optlen + 3) & ~3u), GFP_KERNEL));
}

namespace {

// Address slots start at odd places inside an option, such as byte 3, so addresses are moved with
// memcpy and not through a u32 pointer.
void put_addr(unsigned char* at, u32 addr) { memcpy(at, &addr, 4); }
u32 get_addr(const unsigned char* at)
{
	u32 a;
	memcpy(&a, at, 4);
	return a;
}

// What the option parsers share: the record filled, the packet the options
// came in (null for a socket's own setting), its route and its header.
struct ipopt_walk {
	net_namespace* net;
	ip_opt_record* opt;
	skbuff* skb;
	rtable* rt;
	unsigned char* iph;
	u8 offset_of(const unsigned char* optptr) const { return static_cast<u8>(optptr - iph); }
};

// Each parser below takes one option of optlen bytes at optptr and returns
// the byte at fault, or null when the option is sound.

// The checks the record-route and timestamp options share: one of each kind
// per header, a length of at least min_len and a pointer byte of at least
// min_ptr.
unsigned char* pointer_option_fault(u8 seen_at, unsigned char* optptr, int optlen, int min_len, int min_ptr)
{
	// A position is at least 20 once set, so nonzero means that an option of this kind was already
	// met.
	if (seen_at)
		return optptr;
	if (optlen < min_len)
		return optptr + 1;
	if (optptr[2] < min_ptr)
		return optptr + 2;
	return nullptr;
}

// A loose or strict source route.  From a socket, its first address is the
// first hop and leaves the option.
unsigned char* parse_source_route(const ipopt_walk& w, unsigned char* optptr, int optlen)
{
	ip_opt_record* opt = w.opt;
	if (optlen < 3)
		return optptr + 1;
	if (optptr[2] < 4)
		return optptr + 2;
	if (opt->srr_at)
		return optptr;
	if (!w.skb) {
		// A socket must give an unused route of whole addresses, at least one: length 7 holds one
		// and 11 holds two, while 9 leaves 6 address bytes and is refused.
		if (optptr[2] != 4 || optlen < 7 || ((optlen - 3) & 3))
			return optptr + 2;
		// With length 11 and hops A and B, A goes to first_hop and B moves down to byte 3. The
		// last slot, bytes 7 to 10, is then free for the final destination, which ipopt_write puts
		// there.
		opt->first_hop = get_addr(&optptr[3]);
		if (optlen > 7)
			memmove(&optptr[3], &optptr[7], optlen - 7);
	}
	opt->is_strictroute = optptr[0] == IPOPT_SSRR;
	opt->srr_at = w.offset_of(optptr);
	return nullptr;
}

// Record route: a received packet gets our address in the next free slot.
unsigned char* parse_record_route(const ipopt_walk& w, unsigned char* optptr, int optlen)
{
	ip_opt_record* opt = w.opt;
	if (unsigned char* bad = pointer_option_fault(opt->rr_at, optptr, optlen, 3, 4))
		return bad;
	// The pointer counts from 1, so pointer 4 means the slot at index 3. A pointer beyond the
	// length means a full option, which is accepted unchanged.
	if (optptr[2] <= optlen) {
		if (optptr[2] + 3 > optlen)
			return optptr + 2;
		if (w.skb) {
			put_addr(&optptr[optptr[2] - 1], w.rt->reply_src);
			opt->is_changed = 1;
		}
		// The pointer moves for sockets too, where nothing has been written yet. rr_needaddr tells
		// the output or forwarding step to fill the slot just passed, found at pointer minus 5.
		optptr[2] += 4;
		opt->rr_needaddr = 1;
	}
	opt->rr_at = w.offset_of(optptr);
	return nullptr;
}

// Timestamp: the next slot gets the time (and our address, or only when it
// names us); a full option counts the overflow instead.
unsigned char* parse_timestamp(const ipopt_walk& w, unsigned char* optptr, int optlen)
{
	ip_opt_record* opt = w.opt;
	skbuff* skb = w.skb;
	if (unsigned char* bad = pointer_option_fault(opt->ts_at, optptr, optlen, 4, 5))
		return bad;
	// A full option has no slot left, so the high four bits of byte 3 count the hosts that could
	// not add a stamp: 0x31 becomes 0x41. At 15 the counter cannot rise and the option is refused.
	if (optptr[2] > optlen) {
		unsigned overflow = optptr[3] >> 4;
		if (overflow == 15)
			return optptr + 3;
		opt->ts_at = w.offset_of(optptr);
		if (skb) {
			optptr[3] = static_cast<u8>((optptr[3] & 0xf) | ((overflow + 1) << 4));
			opt->is_changed = 1;
		}
		return nullptr;
	}
	unsigned char* timeptr = nullptr;
	if (optptr[2] + 3 > optlen)
		return optptr + 2;
	switch (optptr[3] & 0xf) {
	case IPOPT_TS_TSONLY:
		opt->ts_at = w.offset_of(optptr);
		if (skb)
			timeptr = &optptr[optptr[2] - 1];
		opt->ts_needtime = 1;
		optptr[2] += 4;
		break;
	case IPOPT_TS_TSANDADDR:
		// An address and a time need eight bytes. With length 12 and pointer 5, 5 + 7 is 12 and
		// fits: the address goes to bytes 4 to 7, the time to 8 to 11, and the pointer ends at 13.
		if (optptr[2] + 7 > optlen)
			return optptr + 2;
		opt->ts_at = w.offset_of(optptr);
		if (skb) {
			put_addr(&optptr[optptr[2] - 1], w.rt->reply_src);
			timeptr = &optptr[optptr[2] + 3];
		}
		opt->ts_needaddr = 1;
		opt->ts_needtime = 1;
		optptr[2] += 8;
		break;
	case IPOPT_TS_PRESPEC:
		if (optptr[2] + 7 > optlen)
			return optptr + 2;
		opt->ts_at = w.offset_of(optptr);
		// The slot already names a host. A unicast address that is not ours leaves the slot and
		// the pointer alone for the host it names.
		if (inet_addr_type(w.net, get_addr(&optptr[optptr[2] - 1])) == RTN_UNICAST)
			break;
		if (skb)
			timeptr = &optptr[optptr[2] + 3];
		opt->ts_needtime = 1;
		optptr[2] += 8;
		break;
	default:
		if (!skb && !capable(CAP_NET_RAW))
			return optptr + 3;
		break;
	}
	// The time is written in one place for the flag cases above. timeptr stays null for a socket's
	// setting, whose time is filled in by ipopt_write at each output.
	if (timeptr) {
		put_addr(timeptr, ipopt_timestamp_now());
		opt->is_changed = 1;
	}
	return nullptr;
}

// One option with a length byte, sound in length.
unsigned char* parse_one(const ipopt_walk& w, unsigned char* optptr, int optlen)
{
	ip_opt_record* opt = w.opt;
	switch (*optptr) {
	case IPOPT_SSRR:
	case IPOPT_LSRR:
		return parse_source_route(w, optptr, optlen);
	case IPOPT_RR:
		return parse_record_route(w, optptr, optlen);
	case IPOPT_TIMESTAMP:
		return parse_timestamp(w, optptr, optlen);
	case IPOPT_RA:
		if (optlen < 4)
			return optptr + 1;
		// The position is noted only when the two value bytes are zero; another value is passed
		// over without an error.
		if (optptr[2] == 0 && optptr[3] == 0)
			opt->ra_at = w.offset_of(optptr);
		return nullptr;
	case IPOPT_CIPSO:
		if (!w.skb && !capable(CAP_NET_RAW))
			return optptr;
		if (!opt->cipso_at)
			opt->cipso_at = w.offset_of(optptr);
		// No security-label validation is built: refused.
		return optptr;
	// Unknown options in a received packet are let through, while a socket needs CAP_NET_RAW to
	// set one.
	default:
		if (!w.skb && !capable(CAP_NET_RAW))
			return optptr;
		return nullptr;
	}
}

// The walk over the options; the byte at fault, or null.
unsigned char* parse_all(const ipopt_walk& w, unsigned char* optptr)
{
	ip_opt_record* opt = w.opt;
	for (int l = opt->opt_length; l > 0;) {
		switch (*optptr) {
		case IPOPT_END:
			// Bytes after the end marker are padding and are forced to zero. A changed byte sets
			// is_changed, because the header checksum covers it.
			for (optptr++, l--; l > 0; optptr++, l--) {
				if (*optptr) {
					*optptr = IPOPT_END;
					opt->is_changed = 1;
				}
			}
			return nullptr;
		case IPOPT_NOOP:
			l--;
			optptr++;
			continue;
		}
		// An option that needs a length byte must have one: a last
		// byte of another type is refused before anything past the
		// header is read.
		if (l < 2)
			return optptr;
		int optlen = optptr[1];
		// The length counts the type and length bytes, so less than 2 would stall or misread the
		// walk, and more than l would run past the options.
		if (optlen < 2 || optlen > l)
			return optptr;
		if (unsigned char* bad = parse_one(w, optptr, optlen))
			return bad;
		l -= optlen;
		optptr += optlen;
	}
	return nullptr;
}

} // namespace

// Returns 0 or -EINVAL. The caller sets opt_length beforehand, and a packet needs its route
// attached, since the parsers write the route's reply_src into slots.
int ipopt_parse(net_namespace* net, ip_opt_record* opt, skbuff* skb)
{
	ipopt_walk w{ net, opt, skb, nullptr, nullptr };
	unsigned char* optptr;
	if (skb) {
		w.rt = skb_rtable(skb);
		optptr = skb->network_header + sizeof(iphdr);
		w.iph = skb->network_header;
	} else {
		optptr = ipopt_bytes(opt);
		// The base lies one header length before the bytes, so that positions match those in a
		// real packet.
		w.iph = optptr - sizeof(iphdr);
	}
	unsigned char* bad = parse_all(w, optptr);
	if (!bad)
		return 0;
	// The error names the faulty byte by its offset from the header start, in the top byte of the
	// word: a bad type byte in the first option gives 20.
	if (skb)
		icmp_send(skb, ICMP_PARAMETERPROB, 0, htonl(static_cast<u32>(bad - w.iph) << 24));
	return -EINVAL;
}

// Builds the options of an answer in dopt from the packet's own bytes and its parsed record. The
// kinds are laid out one after another, so their order can differ from the packet's. A slot still
// to be filled is only reserved here, by moving the pointer, and ipopt_write fills it.
int ipopt_reply(ip_opt_record* dopt, skbuff* skb)
{
	const ip_opt_record* sopt = &IPCB(skb)->opt;
	memset(dopt, 0, sizeof(*dopt));
	if (sopt->opt_length == 0)
		return 0;
	const unsigned char* sptr = skb->network_header;
	unsigned char* dptr = ipopt_bytes(dopt);

	if (sopt->rr_at) {
		int optlen = sptr[sopt->rr_at + 1];
		int soffset = sptr[sopt->rr_at + 2];
		dopt->rr_at = static_cast<u8>(dopt->opt_length + sizeof(iphdr));
		memcpy(dptr, sptr + sopt->rr_at, optlen);
		if (sopt->rr_needaddr && soffset <= optlen) {
			if (soffset + 3 > optlen)
				return -EINVAL;
			dptr[2] = static_cast<u8>(soffset + 4);
			dopt->rr_needaddr = 1;
		}
		dptr += optlen;
		dopt->opt_length += optlen;
	}
	if (sopt->ts_at) {
		int optlen = sptr[sopt->ts_at + 1];
		int soffset = sptr[sopt->ts_at + 2];
		dopt->ts_at = static_cast<u8>(dopt->opt_length + sizeof(iphdr));
		memcpy(dptr, sptr + sopt->ts_at, optlen);
		if (soffset <= optlen) {
			if (sopt->ts_needaddr) {
				if (soffset + 3 > optlen)
					return -EINVAL;
				dopt->ts_needaddr = 1;
				soffset += 4;
			}
			if (sopt->ts_needtime) {
				if (soffset + 3 > optlen)
					return -EINVAL;
				if ((dptr[3] & 0xf) != IPOPT_TS_PRESPEC) {
					dopt->ts_needtime = 1;
					soffset += 4;
				} else {
					dopt->ts_needtime = 0;
					if (soffset + 8 <= optlen) {
						u32 addr = get_addr(dptr + soffset - 1);
						if (inet_addr_type(&init_net, addr) != RTN_LOCAL) {
							dopt->ts_needtime = 1;
							soffset += 8;
						}
					}
				}
			}
			dptr[2] = static_cast<u8>(soffset);
		}
		dptr += optlen;
		dopt->opt_length += optlen;
	}
	if (sopt->srr_at) {
		const unsigned char* start = sptr + sopt->srr_at;
		int optlen = start[1];
		int soffset = start[2];
		int doffset = 0;
		if (soffset > optlen)
			soffset = optlen + 1;
		// Steps back to the last hop already used. The route is then read backwards, and that hop
		// becomes the reply's first_hop.
		soffset -= 4;
		if (soffset > 3) {
			memcpy(&dopt->first_hop, &start[soffset - 1], 4);
			for (soffset -= 4, doffset = 4; soffset > 3; soffset -= 4, doffset += 4)
				memcpy(&dptr[doffset - 1], &start[soffset - 1], 4);
			// A route that names the packet's source first: that hop
			// is the reply's own destination.
			if (memcmp(&ip_hdr(skb)->saddr, &start[soffset + 3], 4) == 0)
				doffset -= 4;
		}
		// doffset counts the bytes of address slots, the last one being left for the final
		// destination. A used route of length 11 with hops R1 and R2 gives first_hop R2, R1 in the
		// first slot and doffset 8, so length 11 again. If R1 is the packet's source, doffset
		// drops to 4 and the length to 7.
		if (doffset > 3) {
			dopt->srr_at = static_cast<u8>(dopt->opt_length + sizeof(iphdr));
			dptr[0] = start[0];
			dptr[1] = static_cast<u8>(doffset + 3);
			dptr[2] = 4;
			dptr += doffset + 3;
			dopt->opt_length += doffset + 3;
			dopt->is_strictroute = sopt->is_strictroute;
		}
	}
	if (sopt->cipso_at) {
		int optlen = sptr[sopt->cipso_at + 1];
		dopt->cipso_at = static_cast<u8>(dopt->opt_length + sizeof(iphdr));
		memcpy(dptr, sptr + sopt->cipso_at, optlen);
		dptr += optlen;
		dopt->opt_length += optlen;
	}
	// The header length field counts words of four bytes, so the options are padded to a multiple
	// of four.
	while (dopt->opt_length & 3) {
		*dptr++ = IPOPT_END;
		dopt->opt_length++;
	}
	return 0;
}

// Copies the record into the control block and the option bytes behind the header, then fills the
// reserved slots. The header space must already be pushed. The shared record in opt is left as it
// was, so it serves for further datagrams.
void ipopt_write(skbuff* skb, const ip_opt_record* opt, u32 daddr, rtable* rt, int is_frag)
{
	unsigned char* iph = skb->network_header;
	memcpy(&IPCB(skb)->opt, opt, sizeof(*opt));
	memcpy(iph + sizeof(iphdr), ipopt_bytes(opt), opt->opt_length);
	ip_opt_record* o = &IPCB(skb)->opt;
	// The route's last slot takes the final destination, as the header's own destination is the
	// first hop.
	if (o->srr_at)
		put_addr(iph + o->srr_at + iph[o->srr_at + 1] - 4, daddr);
	// The pointers were advanced at parsing. A record-route pointer moved from 4 to 8 gives index
	// 3; a timestamp pointer moved from 5 to 13 gives the address at 4 and the time at 8.
	if (!is_frag) {
		if (o->rr_needaddr)
			rt_get_source_for_options(iph + o->rr_at + iph[o->rr_at + 2] - 5, rt);
		if (o->ts_needaddr)
			rt_get_source_for_options(iph + o->ts_at + iph[o->ts_at + 2] - 9, rt);
		if (o->ts_needtime)
			put_addr(iph + o->ts_at + iph[o->ts_at + 2] - 5, ipopt_timestamp_now());
		return;
	}
	if (o->rr_at) {
		memset(iph + o->rr_at, IPOPT_NOOP, iph[o->rr_at + 1]);
		o->rr_at = 0;
		o->rr_needaddr = 0;
	}
	if (o->ts_at) {
		memset(iph + o->ts_at, IPOPT_NOOP, iph[o->ts_at + 1]);
		o->ts_at = 0;
		o->ts_needaddr = o->ts_needtime = 0;
	}
}

// Options without the copy bit belong in the first fragment only. They are overwritten with no-ops
// instead of removed, so the header length stays valid for the fragments that follow.
void ipopt_strip_for_fragments(skbuff* skb)
{
	ip_opt_record* opt = &IPCB(skb)->opt;
	unsigned char* optptr = skb->network_header + sizeof(iphdr);
	int l = opt->opt_length;
	while (l > 0) {
		if (*optptr == IPOPT_END)
			break;
		if (*optptr == IPOPT_NOOP) {
			l--;
			optptr++;
			continue;
		}
		if (l < 2)
			break;
		int optlen = optptr[1];
		if (optlen < 2 || optlen > l)
			return;
		if (!(*optptr & IPOPT_COPY))
			memset(optptr, IPOPT_NOOP, optlen);
		l -= optlen;
		optptr += optlen;
	}
	// Record route and timestamp lack the copy bit and are now no-ops, so their positions and
	// pending flags must go too, or a later step would write into the blanked bytes.
	opt->ts_at = 0;
	opt->rr_at = 0;
	opt->rr_needaddr = 0;
	opt->ts_needaddr = 0;
	opt->ts_needtime = 0;
}

// Undoes what parsing did to a socket's own bytes: the first hop returns to the front of the
// route, and reserved slots are zeroed with their pointers moved back.
void ipopt_revert(ip_opt_record* opt)
{
	unsigned char* optptr = ipopt_bytes(opt) - sizeof(iphdr);
	if (opt->srr_at) {
		unsigned char* p = optptr + opt->srr_at;
		int optlen = p[1];
		if (optlen > 7)
			memmove(&p[7], &p[3], optlen - 7);
		put_addr(&p[3], opt->first_hop);
	}
	if (opt->rr_needaddr) {
		unsigned char* p = optptr + opt->rr_at;
		p[2] -= 4;
		memset(&p[p[2] - 1], 0, 4);
	}
	if (opt->ts_at) {
		unsigned char* p = optptr + opt->ts_at;
		if (opt->ts_needtime) {
			p[2] -= 4;
			memset(&p[p[2] - 1], 0, 4);
			// A prespecified slot was passed with a step of 8, but its address came from the user.
			// Only the time is zeroed, and the pointer goes back over both: 13, then 9, then 5.
			if ((p[3] & 0xf) == IPOPT_TS_PRESPEC)
				p[2] -= 4;
		}
		if (opt->ts_needaddr) {
			p[2] -= 4;
			memset(&p[p[2] - 1], 0, 4);
		}
	}
}

void ipopt_forward_update(skbuff* skb)
{
	ip_opt_record* opt = &IPCB(skb)->opt;
	unsigned char* iph = skb->network_header;
	rtable* rt = skb_rtable(skb);
	// Parsing stored reply_src in this slot; it is now overwritten with the source address for the
	// outgoing route.
	if (opt->rr_needaddr) {
		unsigned char* optptr = iph + opt->rr_at;
		rt_get_source_for_options(&optptr[optptr[2] - 5], rt);
		opt->is_changed = 1;
	}
	if (opt->srr_is_hit) {
		unsigned char* optptr = iph + opt->srr_at;
		int srrptr, srrspace;
		// Finds the hop that the route lookup settled on. Earlier slots may name this same host,
		// which ipopt_follow_source_route passed over without moving the pointer.
		for (srrptr = optptr[2], srrspace = optptr[1]; srrptr <= srrspace; srrptr += 4) {
			if (srrptr + 3 > srrspace)
				break;
			if (get_addr(&optptr[srrptr - 1]) == rt->path_dst)
				break;
		}
		if (srrptr + 3 <= srrspace) {
			opt->is_changed = 1;
			// The used slot records our address, the header's destination becomes the next hop,
			// and the pointer moves beyond the slot.
			rt_get_source_for_options(&optptr[srrptr - 1], rt);
			ip_hdr(skb)->daddr = rt->path_dst;
			optptr[2] = static_cast<u8>(srrptr + 4);
		} else if (net_ratelimit()) {
			printk(KERN_CRIT "ip_forward(): Argh! Destination lost!\n");
		}
		if (opt->ts_needaddr) {
			optptr = iph + opt->ts_at;
			rt_get_source_for_options(&optptr[optptr[2] - 9], rt);
			opt->is_changed = 1;
		}
	}
	// One checksum update covers the edits made here and those left by parsing and route
	// following.
	if (opt->is_changed) {
		opt->is_changed = 0;
		ip_send_check(ip_hdr(skb));
	}
}

// Picks the next hop of a source-routed packet that reached its current destination here. Returns
// 0 when the packet may go on, with a new route attached if a hop was used.
int ipopt_follow_source_route(skbuff* skb)
{
	ip_opt_record* opt = &IPCB(skb)->opt;
	if (!opt->srr_at)
		return 0;
	if (skb->pkt_type != PACKET_HOST)
		return -EINVAL;
	rtable* rt = skb_rtable(skb);
	// The packet is only passing through. A loose route allows that, but a strict one does not,
	// and the error points at byte 16, the destination address.
	if (rt->route_type == RTN_UNICAST) {
		if (!opt->is_strictroute)
			return 0;
		icmp_send(skb, ICMP_PARAMETERPROB, 0, htonl(16 << 24));
		return -EINVAL;
	}
	if (rt->route_type != RTN_LOCAL)
		return -EINVAL;
	iphdr* iph = ip_hdr(skb);
	unsigned char* optptr = skb->network_header + opt->srr_at;
	int srrptr, srrspace;
	for (srrptr = optptr[2], srrspace = optptr[1]; srrptr <= srrspace; srrptr += 4) {
		if (srrptr + 3 > srrspace) {
			icmp_send(skb, ICMP_PARAMETERPROB, 0, htonl((opt->srr_at + 2u) << 24));
			return -EINVAL;
		}
		u32 nexthop = get_addr(&optptr[srrptr - 1]);
		// The old route is kept until the new lookup succeeds, and goes back on the buffer if it
		// fails.
		dst* orefdst = skb->dst;
		skb->dst = nullptr;
		int err = ip_route_input(skb, nexthop, iph->saddr, iph->tos, skb->dev);
		rtable* rt2 = skb_rtable(skb);
		if (err || (rt2->route_type != RTN_UNICAST && rt2->route_type != RTN_LOCAL)) {
			if (skb->dst)
				dst_release(skb->dst);
			skb->dst = orefdst;
			return -EINVAL;
		}
		dst_release(orefdst);
		if (rt2->route_type != RTN_LOCAL)
			break;
		// The next hop is this host too.
		iph->daddr = nexthop;
		opt->is_changed = 1;
	}
	// The loop stopped at a hop elsewhere, so ipopt_forward_update must rewrite the packet. If the
	// slots ran out instead, this host is the final destination.
	if (srrptr <= srrspace) {
		opt->srr_is_hit = 1;
		opt->is_changed = 1;
	}
	return 0;
}

namespace {

// Takes over opt whatever the outcome: it is freed on a parse error, else it replaces the old
// record. A failed setting leaves the slot as it was, and zero length installs an empty record.
int ipopt_compile_new(net_namespace* net, ip_opt_record** slot, ip_opt_record* opt)
{
	while (opt->opt_length & 3)
		ipopt_bytes(opt)[opt->opt_length++] = IPOPT_END;
	if (opt->opt_length && ipopt_parse(net, opt, nullptr)) {
		kfree(opt);
		return -EINVAL;
	}
	kfree(*slot);
	*slot = opt;
	return 0;
}

} // namespace

int ipopt_set(net_namespace* net, ip_opt_record** slot, const unsigned char* data, int optlen)
{
	ip_opt_record* opt = ipopt_alloc(optlen);
	if (!opt)
		return -ENOMEM;
	if (optlen)
		memcpy(ipopt_bytes(opt), data, optlen);
	opt->opt_length = static_cast<u8>(optlen);
	return ipopt_compile_new(net, slot, opt);
}

int ipopt_set_from_user(net_namespace* net, ip_opt_record** slot, user_ptr<const unsigned char> data, int optlen)
{
	ip_opt_record* opt = ipopt_alloc(optlen);
	if (!opt)
		return -ENOMEM;
	// copy_from_user returns the number of bytes it could not copy, so a partial copy also
	// discards the new record.
	if (optlen && copy_from_user(ipopt_bytes(opt), data, optlen)) {
		kfree(opt);
		return -EFAULT;
	}
	opt->opt_length = static_cast<u8>(optlen);
	return ipopt_compile_new(net, slot, opt);
}
