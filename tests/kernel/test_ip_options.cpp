// IPv4 options: user option lists compiled without a packet (source-route
// rewriting, refusals), received options filled in for this host (record
// route, timestamps, overflow), the end-of-list clean-up, the reply
// reversal, stripping for later fragments, and the option walk refusing a
// last byte that would need a length.
#include <zuvex/net/ip.h>
#include <zuvex/net/net_namespace.h>
#include <zuvex/net/ip_fib.h>
#include <zuvex/net/route.h>
#include <zuvex/errno.h>
#include <zuvex/ktest.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

namespace {

constexpr u32 A = 0x0100000a, B = 0x0200000a, C = 0x0300000a, ME = 0x6300000a;

u32 word(const unsigned char* p)
{
	u32 v;
	memcpy(&v, p, 4);
	return v;
}

void put(unsigned char* p, u32 v) { memcpy(p, &v, 4); }

void test_user_source_route_moves_the_first_hop(ktest_ctx* t)
{
	// Loose source route, length 11, pointer 4, hops A and B.
	unsigned char opt[12] = { IPOPT_LSRR, 11, 4 };
	put(opt + 3, A);
	put(opt + 7, B);
	opt[11] = IPOPT_END;
	ip_opt_record* rec = nullptr;
	KT_ASSERT_EQ(t, ipopt_set(&init_net, &rec, opt, 12), 0);
	KT_ASSERT(t, rec);
	KT_EXPECT_EQ(t, rec->first_hop, A);
	KT_EXPECT_EQ(t, rec->opt_length, 12);
	KT_EXPECT_EQ(t, rec->srr_at, 20);
	KT_EXPECT_EQ(t, word(ipopt_bytes(rec) + 3), B);
	KT_EXPECT(t, !rec->is_strictroute);
	// Turned back into the user's form.
	ip_opt_buffer back;
	memcpy(&back, rec, sizeof(ip_opt_record) + rec->opt_length);
	ipopt_revert(&back.opt);
	KT_EXPECT_EQ(t, word(back.bytes + 3), A);
	KT_EXPECT_EQ(t, word(back.bytes + 7), B);
	kfree(rec);
}

// User option lists that must be refused (-EINVAL) and that must pass.
struct user_case {
	const char* name;
	unsigned char bytes[12];
	int len;
	int result;
};

const user_case user_cases[] = {
	{ "source route with pointer 8", { IPOPT_LSRR, 7, 8, 1, 2, 3, 4, 0 }, 8, -EINVAL },
	{ "source route shorter than one hop", { IPOPT_SSRR, 3, 4, 0 }, 4, -EINVAL },
	{ "length byte 1", { IPOPT_RR, 1, 0, 0 }, 4, -EINVAL },
	{ "length beyond the list", { IPOPT_RR, 9, 4, 0 }, 4, -EINVAL },
	{ "record route pointer 3", { IPOPT_RR, 7, 3, 0, 0, 0, 0, 0 }, 8, -EINVAL },
	{ "two record routes", { IPOPT_RR, 3, 4, IPOPT_RR, 3, 4, 0, 0 }, 8, -EINVAL },
	{ "timestamp pointer 4", { IPOPT_TIMESTAMP, 8, 4, 0, 0, 0, 0, 0 }, 8, -EINVAL },
	{ "record route", { IPOPT_RR, 7, 4, 0, 0, 0, 0, IPOPT_END }, 8, 0 },
	{ "router alert", { IPOPT_RA, 4, 0, 0 }, 4, 0 },
	{ "no-operation padding", { IPOPT_NOOP, IPOPT_NOOP, IPOPT_NOOP, IPOPT_END }, 4, 0 },
};

void test_user_option_lists(ktest_ctx* t)
{
	for (const user_case& c : user_cases) {
		ip_opt_record* rec = nullptr;
		int r = ipopt_set(&init_net, &rec, c.bytes, c.len);
		if (r != c.result)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d, not %d", c.name, r, c.result);
		KT_EXPECT_EQ(t, rec == nullptr, c.result != 0);
		kfree(rec);
	}
}

// A packet whose header carries the given options, routed to this host
// through a route record that lives on the test's stack.
struct opt_packet {
	rtable rt = {};
	skbuff* skb = nullptr;
	opt_packet(const unsigned char* opts, unsigned optlen)
	{
		rt.reply_src = ME;
		rt.route_type = RTN_LOCAL;
		skb = alloc_skb(64 + optlen, GFP_KERNEL);
		if (!skb)
			return;
		skb_reserve(skb, 16);
		auto* iph = reinterpret_cast<iphdr*>(skb_put(skb, 20 + optlen));
		memset(iph, 0, 20);
		iph->version = 4;
		iph->ihl = static_cast<u8>(5 + optlen / 4);
		iph->saddr = A;
		iph->daddr = ME;
		memcpy(iph + 1, opts, optlen);
		skb_reset_network_header(skb);
		memset(skb->cb, 0, sizeof(skb->cb));
		IPCB(skb)->opt.opt_length = static_cast<u8>(optlen);
		skb->dst = &rt.u_dst;
		// Not addressed to this host at the link layer: no ICMP answer.
		skb->pkt_type = PACKET_OTHERHOST;
	}
	~opt_packet()
	{
		if (skb) {
			skb->dst = nullptr;
			kfree_skb(skb);
		}
	}
	unsigned char* opts() const { return skb->network_header + 20; }
	int parse() { return ipopt_parse(&init_net, &IPCB(skb)->opt, skb); }
};

void test_received_record_route_and_timestamps(ktest_ctx* t)
{
	// Record route with room: our address goes in and the pointer moves.
	{
		unsigned char o[8] = { IPOPT_RR, 7, 4, 0, 0, 0, 0, IPOPT_END };
		opt_packet p(o, 8);
		KT_ASSERT(t, p.skb);
		KT_EXPECT_EQ(t, p.parse(), 0);
		KT_EXPECT_EQ(t, word(p.opts() + 3), ME);
		KT_EXPECT_EQ(t, p.opts()[2], 8);
		KT_EXPECT(t, IPCB(p.skb)->opt.rr_needaddr);
	}
	// A full record route is passed on unchanged.
	{
		unsigned char o[8] = { IPOPT_RR, 7, 8, 0, 0, 0, 0, IPOPT_END };
		put(o + 3, B);
		opt_packet p(o, 8);
		KT_ASSERT(t, p.skb);
		KT_EXPECT_EQ(t, p.parse(), 0);
		KT_EXPECT_EQ(t, word(p.opts() + 3), B);
		KT_EXPECT_EQ(t, p.opts()[2], 8);
		KT_EXPECT(t, !IPCB(p.skb)->opt.rr_needaddr);
	}
	// A full timestamp option counts its overflow ...
	{
		unsigned char o[8] = { IPOPT_TIMESTAMP, 8, 9, 0x20 | IPOPT_TS_TSONLY, 0, 0, 0, 0 };
		opt_packet p(o, 8);
		KT_ASSERT(t, p.skb);
		KT_EXPECT_EQ(t, p.parse(), 0);
		KT_EXPECT_EQ(t, p.opts()[3], 0x30 | IPOPT_TS_TSONLY);
	}
	// ... and is refused once the count is at 15.
	{
		unsigned char o[8] = { IPOPT_TIMESTAMP, 8, 9, 0xf0 | IPOPT_TS_TSONLY, 0, 0, 0, 0 };
		opt_packet p(o, 8);
		KT_ASSERT(t, p.skb);
		KT_EXPECT_EQ(t, p.parse(), -EINVAL);
	}
	// An address-and-timestamp slot gets both.
	{
		unsigned char o[12] = { IPOPT_TIMESTAMP, 12, 5, IPOPT_TS_TSANDADDR };
		opt_packet p(o, 12);
		KT_ASSERT(t, p.skb);
		KT_EXPECT_EQ(t, p.parse(), 0);
		KT_EXPECT_EQ(t, word(p.opts() + 4), ME);
		KT_EXPECT_EQ(t, p.opts()[2], 13);
		KT_EXPECT(t, IPCB(p.skb)->opt.ts_needaddr && IPCB(p.skb)->opt.ts_needtime);
	}
	// Bytes after the end of the list are cleared.
	{
		unsigned char o[4] = { IPOPT_END, 7, 0, 9 };
		opt_packet p(o, 4);
		KT_ASSERT(t, p.skb);
		KT_EXPECT_EQ(t, p.parse(), 0);
		KT_EXPECT(t, p.opts()[1] == 0 && p.opts()[3] == 0);
		KT_EXPECT(t, IPCB(p.skb)->opt.is_changed);
	}
	// A CIPSO label is always refused.
	{
		unsigned char o[8] = { IPOPT_CIPSO, 8, 0, 0, 0, 0, 0, 0 };
		opt_packet p(o, 8);
		KT_ASSERT(t, p.skb);
		KT_EXPECT_EQ(t, p.parse(), -EINVAL);
	}
}

// The walk used to check a length byte only against the bytes left: with
// one byte left that needs a length it read the byte after the header.
void test_option_walk_read_a_length_past_the_header(ktest_ctx* t)
{
	// Record route at the last byte; the byte after the options is 4, a
	// plausible length that the walk must never look at.
	unsigned char o[8] = { IPOPT_NOOP, IPOPT_NOOP, IPOPT_NOOP, IPOPT_NOOP, IPOPT_NOOP, IPOPT_NOOP, IPOPT_NOOP, IPOPT_RR };
	opt_packet p(o, 8);
	KT_ASSERT(t, p.skb);
	*skb_put(p.skb, 1) = 4;
	KT_EXPECT_EQ(t, p.parse(), -EINVAL);
	// The same without a packet (user options).
	ip_opt_record* rec = nullptr;
	unsigned char u[4] = { IPOPT_NOOP, IPOPT_NOOP, IPOPT_NOOP, IPOPT_TIMESTAMP };
	KT_EXPECT_EQ(t, ipopt_set(&init_net, &rec, u, 4), -EINVAL);
	KT_EXPECT(t, rec == nullptr);
}

void test_fragments_keep_only_copied_options(ktest_ctx* t)
{
	// Router alert (copied), record route (not copied), loose route (copied).
	unsigned char o[20] = { IPOPT_RA, 4, 0, 0, IPOPT_RR, 7, 4, 0, 0, 0, 0, IPOPT_LSRR, 7, 4, 0, 0, 0, 0, IPOPT_END, 0 };
	put(o + 14, C);
	opt_packet p(o, 20);
	KT_ASSERT(t, p.skb);
	p.skb->pkt_type = PACKET_OTHERHOST;
	// The source route names another host: compile only.
	KT_EXPECT_EQ(t, p.parse(), 0);
	KT_EXPECT_EQ(t, IPCB(p.skb)->opt.rr_at, 24);
	ipopt_strip_for_fragments(p.skb);
	const unsigned char* s = p.opts();
	KT_EXPECT(t, s[0] == IPOPT_RA && s[1] == 4);
	for (int i = 4; i < 11; i++)
		KT_EXPECT_EQ(t, s[i], IPOPT_NOOP);
	KT_EXPECT(t, s[11] == IPOPT_LSRR && word(s + 14) == C);
	KT_EXPECT_EQ(t, IPCB(p.skb)->opt.rr_at, 0);
}

void test_reply_reverses_the_recorded_route(ktest_ctx* t)
{
	// A source route from A through routers that recorded B, C and D.
	constexpr u32 D = 0x0400000a;
	unsigned char o[16] = { IPOPT_LSRR, 15, 16 };
	put(o + 3, B);
	put(o + 7, C);
	put(o + 11, D);
	o[15] = IPOPT_END;
	opt_packet p(o, 16);
	KT_ASSERT(t, p.skb);
	IPCB(p.skb)->opt.srr_at = 20;
	ip_opt_buffer reply;
	KT_ASSERT_EQ(t, ipopt_reply(&reply.opt, p.skb), 0);
	// Back to D first, then C and B; the final slot is left for the
	// reply's destination.
	KT_EXPECT_EQ(t, reply.opt.first_hop, D);
	KT_EXPECT_EQ(t, reply.bytes[0], IPOPT_LSRR);
	KT_EXPECT_EQ(t, reply.bytes[1], 15);
	KT_EXPECT_EQ(t, reply.bytes[2], 4);
	KT_EXPECT_EQ(t, word(reply.bytes + 3), C);
	KT_EXPECT_EQ(t, word(reply.bytes + 7), B);
	KT_EXPECT_EQ(t, reply.opt.opt_length, 16);
	// A route whose first recorded hop is the sender itself drops it.
	put(p.opts() + 3, A);
	KT_ASSERT_EQ(t, ipopt_reply(&reply.opt, p.skb), 0);
	KT_EXPECT_EQ(t, reply.bytes[1], 11);
	KT_EXPECT_EQ(t, word(reply.bytes + 3), C);
}

} // namespace

KTEST_SUITE(ip_options, KTEST_CASE(test_user_source_route_moves_the_first_hop), KTEST_CASE(test_user_option_lists),
	KTEST_CASE(test_received_record_route_and_timestamps), KTEST_CASE(test_option_walk_read_a_length_past_the_header),
	KTEST_CASE(test_fragments_keep_only_copied_options), KTEST_CASE(test_reply_reverses_the_recorded_route));
