// A SYN that carries IPv4 options, played into the loopback device towards
// a listening kernel socket: the SYN-ACK on the wire carries the options
// turned round for the way back: the record route continued (the address
// the SYN recorded here and the one the answer leaves by), the source route
// reversed with the sender as its last hop and the last hop the SYN came
// through as the answer's first destination, a hop that names the sender
// itself dropped.
#include <zuvex/delay.h>
#include <zuvex/interrupt.h>
#include <zuvex/ktest.h>
#include <zuvex/net/etherdevice.h>
#include <zuvex/net/in.h>
#include <zuvex/net/ip.h>
#include <zuvex/net/net_namespace.h>
#include <zuvex/net/netdevice.h>
#include <zuvex/net/route.h>
#include <zuvex/net/skbuff.h>
#include <zuvex/net/socket.h>
#include <zuvex/net/tcp.h>
#include <zuvex/spinlock.h>
#include <zuvex/string.h>
#include "private_ns.h"
#include "sunrpc_test.h"
#include "tcp_test_listener.h"

namespace {

constexpr u16 LISTEN_PORT = 31277;
constexpr u32 LOCAL = 0x7f000001, PEER = 0x7f000002;
// Routers of the loopback net the SYN claims to have come through.
constexpr u32 HOP1 = 0x7f000005, HOP2 = 0x7f000006;

u32 be(u32 host) { return htonl(host); }

void put_be(unsigned char* p, u32 host)
{
	u32 v = htonl(host);
	memcpy(p, &v, 4);
}

u32 get_be(const unsigned char* p)
{
	u32 v;
	memcpy(&v, p, 4);
	return ntohl(v);
}

// The first SYN-ACK from the listening port, caught as the loopback
// device passes it to its taps.
struct catch_synack {
	spinlock_t lock;
	bool caught;
	u16 peer_port;
	unsigned char head[60];   // its IP header with the options
};
constinit catch_synack caught = {};

int tap(skbuff* skb, net_device*, ptype*, net_device*)
{
	const auto* iph = reinterpret_cast<const iphdr*>(skb->network_header);
	unsigned hl = iph->ihl * 4u;
	if (skb->len >= hl + sizeof(tcphdr) && iph->protocol == IPPROTO_TCP) {
		const auto* th = reinterpret_cast<const tcphdr*>(skb->network_header + hl);
		if (th->source == htons(LISTEN_PORT) && (th->flags & (TCPHDR_SYN | TCPHDR_ACK)) == (TCPHDR_SYN | TCPHDR_ACK) &&
			th->dest == htons(caught.peer_port)) {
			spin_guard g(&caught.lock);
			if (!caught.caught) {
				memcpy(caught.head, iph, hl);
				caught.caught = true;
			}
		}
	}
	kfree_skb(skb);
	return 0;
}

// A SYN from PEER:port to the listener with the given option bytes (a
// multiple of 4), entering through the loopback device.
[[nodiscard]] bool send_syn(u16 port, const unsigned char* opts, unsigned optlen)
{
	net_device* lo = init_net.loopback_dev;
	unsigned tcplen = sizeof(tcphdr) + 4;
	skbuff* skb = alloc_skb(64 + 20 + optlen + tcplen, GFP_KERNEL);
	if (!lo || !skb) {
		kfree_skb(skb);
		return false;
	}
	skb_reserve(skb, 64);
	auto* iph = reinterpret_cast<iphdr*>(skb_put(skb, 20 + optlen + tcplen));
	memset(iph, 0, 20);
	iph->version = 4;
	iph->ihl = static_cast<u8>(5 + optlen / 4);
	iph->tot_len = htons(static_cast<u16>(20 + optlen + tcplen));
	iph->ttl = 64;
	iph->protocol = IPPROTO_TCP;
	iph->saddr = be(PEER);
	iph->daddr = be(LOCAL);
	memcpy(iph + 1, opts, optlen);
	iph->check = ip_fast_csum(iph, iph->ihl);
	auto* th = reinterpret_cast<tcphdr*>(reinterpret_cast<unsigned char*>(iph) + 20 + optlen);
	memset(th, 0, tcplen);
	th->source = htons(port);
	th->dest = htons(LISTEN_PORT);
	th->seq = htonl(0x12345678);
	th->doff = static_cast<u8>(tcplen / 4);
	th->flags = TCPHDR_SYN;
	th->window = htons(8192);
	auto* o = reinterpret_cast<unsigned char*>(th + 1);
	o[0] = TCPOPT_MSS;
	o[1] = TCPOLEN_MSS;
	o[2] = 0x05;
	o[3] = 0xb4;
	th->check = csum_tcpudp_magic(iph->saddr, iph->daddr, static_cast<u16>(tcplen), IPPROTO_TCP,
		csum_partial(th, static_cast<int>(tcplen), 0));
	skb_reset_network_header(skb);
	// The route a packet sent here over loopback carries up with it (a
	// route looked up on input would refuse a loopback source).
	rt_cache_entry* rt = nullptr;
	flow_key fl = {};
	fl.daddr = be(LOCAL);
	if (ip_route_output_key(&init_net, &rt, &fl)) {
		kfree_skb(skb);
		return false;
	}
	skb->dst = &rt->u_dst;
	skb->dev = lo;
	skb->protocol = htons(ETH_P_IP);
	skb->pkt_type = PACKET_HOST;
	skb->ip_summed = CHECKSUM_NONE;
	bh_guard bh;
	(void)netif_rx(skb);
	return true;
}

// The accept_source_route switches of "all" and "lo" on for a scope.
class source_routes_accepted {
public:
	explicit source_routes_accepted(ktest_ctx* t) : pm_(t)
	{
		ok_ = pm_.ok && read("net/ipv4/conf/all/accept_source_route", all_) &&
			read("net/ipv4/conf/lo/accept_source_route", lo_) &&
			proc_sys_write("net/ipv4/conf/all/accept_source_route", "1") == 1 &&
			proc_sys_write("net/ipv4/conf/lo/accept_source_route", "1") == 1;
	}
	~source_routes_accepted()
	{
		if (all_[0])
			(void)proc_sys_write("net/ipv4/conf/all/accept_source_route", all_);
		if (lo_[0])
			(void)proc_sys_write("net/ipv4/conf/lo/accept_source_route", lo_);
	}
	source_routes_accepted(const source_routes_accepted&) = delete;
	source_routes_accepted& operator=(const source_routes_accepted&) = delete;
	bool ok() const { return ok_; }

private:
	static bool read(const char* name, char* buf) { return proc_sys_read(name, buf, 16) > 0; }
	private_proc_mount pm_;
	char all_[16] = {}, lo_[16] = {};
	bool ok_ = false;
};

class tap_on_loopback {
public:
	tap_on_loopback()
	{
		spin_lock_init(&caught.lock);
		caught.caught = false;
		pt_.protocol = htons(ETH_P_ALL);
		pt_.receive = tap;
		dev_add_pack(&pt_);
	}
	~tap_on_loopback() { dev_remove_pack(&pt_); }
	tap_on_loopback(const tap_on_loopback&) = delete;
	tap_on_loopback& operator=(const tap_on_loopback&) = delete;

private:
	ptype pt_ = {};
};

// The SYN-ACK's IP header, once caught (a bounded wait, no time asserted).
bool wait_for_synack()
{
	for (int i = 0; i < 200; i++) {
		{
			spin_guard g(&caught.lock);
			if (caught.caught)
				return true;
		}
		msleep(10);
	}
	return false;
}

// Record route with room for two addresses and a used-up loose source
// route of two hops (first, second), as the SYN arrives here.
unsigned build_options(unsigned char* o, bool record, bool route, u32 first, u32 second)
{
	unsigned n = 0;
	memset(o, 0, 40);
	if (record) {
		o[n] = IPOPT_RR;
		o[n + 1] = 11;
		o[n + 2] = 4;
		n += 11;
	}
	if (route) {
		o[n] = IPOPT_LSRR;
		o[n + 1] = 11;
		o[n + 2] = 12;
		put_be(o + n + 3, first);
		put_be(o + n + 7, second);
		n += 11;
	}
	return (n + 3) & ~3u;
}

void test_synack_carries_the_reversed_route(ktest_ctx* t)
{
	KT_ASSERT(t, sunrpc_test::loopback_up());
	source_routes_accepted accept(t);
	KT_ASSERT(t, accept.ok());
	tcp_test::kernel_listener l(LISTEN_PORT, LOCAL);
	KT_ASSERT(t, l.ok());
	const struct {
		const char* what;
		bool record, route;
		u32 hop1, hop2;             // the source route the SYN came by
		u32 daddr;                  // where the SYN-ACK goes first
		unsigned route_len;         // its source route's length (0: none)
		u32 route_hops[2];          // and the hops listed there
	} cases[] = {
		{ "record route only", true, false, 0, 0, PEER, 0, {} },
		{ "source route only", false, true, HOP1, HOP2, HOP2, 11, { HOP1, PEER } },
		{ "both", true, true, HOP1, HOP2, HOP2, 11, { HOP1, PEER } },
		{ "a route naming the sender first", false, true, PEER, HOP2, HOP2, 7, { PEER } },
	};
	u16 port = 41000;
	for (const auto& c : cases) {
		tap_on_loopback tap;
		caught.peer_port = ++port;
		unsigned char o[40];
		unsigned optlen = build_options(o, c.record, c.route, c.hop1, c.hop2);
		KT_ASSERT(t, send_syn(port, o, optlen));
		if (!wait_for_synack()) {
			ktest_fail(t, __FILE__, __LINE__, "%s: no SYN-ACK", c.what);
			continue;
		}
		const auto* iph = reinterpret_cast<const iphdr*>(caught.head);
		const unsigned char* r = caught.head + 20;
		unsigned rlen = iph->ihl * 4u - 20;
		if (ntohl(iph->daddr) != c.daddr)
			ktest_fail(t, __FILE__, __LINE__, "%s: SYN-ACK to %08x, want %08x", c.what, ntohl(iph->daddr), c.daddr);
		// Options in the order record route, source route; the rest is
		// end-of-list padding.
		unsigned at = 0;
		if (c.record) {
			// Our address as the SYN recorded it, then the one the
			// answer leaves by; the option is full.
			if (rlen < at + 11 || r[at] != IPOPT_RR || r[at + 1] != 11 || r[at + 2] != 12 ||
				get_be(r + at + 3) != LOCAL || get_be(r + at + 7) != LOCAL)
				ktest_fail(t, __FILE__, __LINE__, "%s: record route %02x %02x %02x %08x %08x", c.what, r[at],
					r[at + 1], r[at + 2], get_be(r + at + 3), get_be(r + at + 7));
			at += 11;
		}
		if (c.route_len) {
			bool good = rlen >= at + c.route_len && r[at] == IPOPT_LSRR && r[at + 1] == c.route_len &&
				r[at + 2] == 4;
			for (unsigned i = 0; good && i < (c.route_len - 3) / 4; i++)
				good = get_be(r + at + 3 + 4 * i) == c.route_hops[i];
			if (!good)
				ktest_fail(t, __FILE__, __LINE__, "%s: source route %02x %02x %02x %08x %08x", c.what, r[at],
					r[at + 1], r[at + 2], get_be(r + at + 3), get_be(r + at + 7));
			at += c.route_len;
		}
		KT_EXPECT_EQ(t, rlen, (at + 3) & ~3u);
		for (unsigned i = at; i < rlen; i++)
			KT_EXPECT_EQ(t, r[i], IPOPT_END);
	}
}

} // namespace

KTEST_SUITE(tcp_synack_options, KTEST_CASE(test_synack_carries_the_reversed_route));
