// The send loop on a route whose device segments TCP: the size a send
// aims its buffers at, the decision to hold a buffer of several segments
// back for the window to open further (a table of windows, flights,
// states and stamps), and what the loop sends of such a buffer: whole,
// split at the congestion quota, or one segment at a time elsewhere.
#include <zuvex/errno.h>
#include <zuvex/jiffies.h>
#include <zuvex/ktest.h>
#include <zuvex/net/ipv4_sysctl.h>
#include <zuvex/net/netdevice.h>
#include <zuvex/net/tcp.h>
#include "slab_baseline.h"
#include "tcp_test_conn.h"

using namespace tcp_test;

namespace {

constexpr u32 MSS = 1460;

basic_slab_baseline<conn_caches> baseline;

void test_slab_baseline(ktest_ctx*) { baseline.take(); }
void test_slab_counts_back(ktest_ctx* t) { baseline.check(t); }

// The connection as a route to a segmenting, gathering, summing device
// would leave it.
void offloading(conn& c, bool on = true)
{
	sock* sk = c.sk();
	sk->sk_gso_type = SKB_GSO_TCPV4;
	sk->sk_route_caps = on ? NETIF_F_SG | NETIF_F_NO_CSUM | NETIF_F_TSO : 0;
	sk->sk_gso_max_size = GSO_MAX_SIZE;
}

// In-flight segments: n sent segments of one MSS.
void in_flight(conn& c, unsigned n, ktest_ctx* t)
{
	if (n)
		KT_EXPECT(t, c.send(n, MSS));
}

// The first unsent buffer, of segs segments.
skbuff* unsent(conn& c, unsigned segs, ktest_ctx* t)
{
	KT_EXPECT(t, c.queue_unsent(1, segs * MSS));
	skbuff* skb = c.sk()->sk_send_head;
	if (skb)
		tcp_set_segment_count(c.sk(), skb, MSS);
	return skb;
}

// Holding back: FIN, a state other than Open, a deferral already two
// ticks old, a window or flight that leaves a whole device buffer or a
// third of the window (or, with the divisor 0, more than the reordering
// allowance) all send; otherwise the buffer waits and the stamp says
// since when.
void test_deferral_decisions(ktest_ctx* t)
{
	enum stamp_kind : u8 { none, fresh, old };
	const struct {
		const char* what;
		u32 cwnd, flight, snd_wnd;
		int divisor;
		u8 ca_state;
		bool fin;
		stamp_kind stamp;
		bool defer;
	} cases[] = {
		{ "two segments left of ten, a third is 3.3", 10, 8, 65535, 3, TCP_CA_Open, false, none, true },
		{ "four left of ten reach a third", 10, 6, 65535, 3, TCP_CA_Open, false, none, false },
		{ "nothing in flight", 10, 0, 65535, 3, TCP_CA_Open, false, none, false },
		{ "a whole device buffer fits", 60, 4, 200000, 3, TCP_CA_Open, false, none, false },
		{ "a small window is used in full", 40, 1, 4000, 3, TCP_CA_Open, false, none, false },
		{ "FIN goes at once", 10, 8, 65535, 3, TCP_CA_Open, true, none, false },
		{ "in recovery", 10, 8, 65535, 3, TCP_CA_Recovery, false, none, false },
		{ "disorder", 10, 8, 65535, 3, TCP_CA_Disorder, false, none, false },
		{ "held a tick already", 10, 8, 65535, 3, TCP_CA_Open, false, fresh, true },
		{ "held two ticks and more", 10, 8, 65535, 3, TCP_CA_Open, false, old, false },
		{ "divisor 0: two segments within reordering 3", 10, 8, 65535, 0, TCP_CA_Open, false, none, true },
		{ "divisor 0: four segments beyond it", 10, 6, 65535, 0, TCP_CA_Open, false, none, false },
	};
	const int saved_divisor = sysctl_tcp_tso_win_divisor;
	for (const auto& k : cases) {
		conn c({ .snd_wnd = k.snd_wnd });
		KT_ASSERT(t, c.ok());
		offloading(c);
		tcp_conn_sock* tp = c.tp();
		tp->cwnd = k.cwnd;
		tp->reorder_metric = 3;
		in_flight(c, k.flight, t);
		skbuff* skb = unsent(c, 5, t);
		KT_ASSERT(t, skb != nullptr);
		if (k.fin)
			TCP_SKB_CB(skb)->tcp_segment_flags |= TCPHDR_FIN;
		inet_csk(c.sk())->ca_state = k.ca_state;
		u32 now = static_cast<u32>(jiffies);
		tp->tso_defer_time = k.stamp == none ? 0 : (((k.stamp == fresh ? now : now - 5) << 1) | 1);
		sysctl_tcp_tso_win_divisor = k.divisor;
		bool defer = tcp_defer_large_segment(c.sk(), skb);
		sysctl_tcp_tso_win_divisor = saved_divisor;
		inet_csk(c.sk())->ca_state = TCP_CA_Open;
		if (defer != k.defer)
			ktest_fail(t, __FILE__, __LINE__, "case \"%s\": defer %d", k.what, defer);
		if (k.defer) {
			// Kept from the first deferral, or started now: the stamp lies
			// between the case's start and this check, however many ticks
			// a slow or loaded guest let pass between them.
			// (The stamp is 31 bits of the tick count: differences too.)
			constexpr u32 mask = ~0u >> 1;
			const u32 upto = (static_cast<u32>(jiffies) - now) & mask;
			KT_EXPECT(t, (tp->tso_defer_time & 1) && (((tp->tso_defer_time >> 1) - now) & mask) <= upto);
		} else {
			KT_EXPECT_EQ(t, tp->tso_defer_time, 0u);
		}
	}
}

// Sends aim at buffers of whole segments up to the device's maximum,
// within half the peer's largest window; without offload, one MSS.
void test_size_goal_follows_the_route(ktest_ctx* t)
{
	const struct {
		bool offload;
		u32 max_window;
		u32 goal;
	} cases[] = {
		{ true, 1u << 20, (65536 - 1 - 20 - 20) / MSS * MSS },
		{ true, 65535, 32767 / MSS * MSS },
		{ true, 2000, MSS },
		{ false, 1u << 20, MSS },
	};
	for (const auto& k : cases) {
		conn c;
		KT_ASSERT(t, c.ok());
		offloading(c, k.offload);
		c.tp()->max_peer_window = k.max_window;
		KT_EXPECT_EQ(t, tcp_effective_mss(c.sk(), 1), MSS);
		KT_EXPECT_EQ(t, static_cast<u32>(c.tp()->size_goal), k.goal);
		(void)tcp_effective_mss(c.sk(), 0);
		KT_EXPECT_EQ(t, static_cast<u32>(c.tp()->size_goal), MSS);
	}
}

// A buffer of ten segments leaves whole when the window and flight allow
// it, split at the congestion quota when they do not (the rest waits),
// and segment by segment on a route that does not offload; a deferred
// buffer does not leave at all.
void test_send_loop_keeps_large_buffers_whole(ktest_ctx* t)
{
	const struct {
		bool offload;
		u32 cwnd, flight;
		unsigned sent;          // segments caught
		u32 first_len;          // payload of the first
		u32 left;               // payload left unsent in the head buffer
	} cases[] = {
		{ true, 20, 0, 1, 10 * MSS, 0 },
		{ true, 4, 0, 1, 4 * MSS, 6 * MSS },
		{ false, 20, 0, 10, MSS, 0 },
		{ true, 10, 8, 0, 0, 10 * MSS },
	};
	for (const auto& k : cases) {
		conn c({ .snd_wnd = 1u << 20 });
		KT_ASSERT(t, c.ok());
		offloading(c, k.offload);
		tcp_conn_sock* tp = c.tp();
		tp->cwnd = k.cwnd;
		in_flight(c, k.flight, t);
		KT_ASSERT(t, c.queue_unsent(1, 10 * MSS));
		c.forget_sent();
		u32 out_before = tp->sent_segs;
		{
			bh_guard bh;
			spin_guard g(&c.sk()->sk_lock.slock);
			(void)tcp_transmit_queue(c.sk(), MSS, TCP_NAGLE_PUSH, 0, GFP_ATOMIC);
		}
		KT_EXPECT_EQ(t, c.sent(), k.sent);
		if (k.sent) {
			skbuff* first = c.sent_first();
			KT_ASSERT(t, first != nullptr);
			KT_EXPECT_EQ(t, first->len - tcp_hdr(first)->doff * 4u, k.first_len);
			KT_EXPECT_EQ(t, tp->sent_segs - out_before, (k.offload ? 10 * MSS - k.left : 10 * MSS) / MSS);
		}
		skbuff* head = c.sk()->sk_send_head;
		KT_EXPECT_EQ(t, head ? head->len : 0u, k.left);
		KT_EXPECT_EQ(t, tp->tso_defer_time != 0, k.flight != 0);
	}
}

} // namespace

KTEST_SUITE(tcp_defer, KTEST_CASE(test_slab_baseline), KTEST_CASE(test_deferral_decisions),
	KTEST_CASE(test_size_goal_follows_the_route), KTEST_CASE(test_send_loop_keeps_large_buffers_whole),
	KTEST_CASE(test_slab_counts_back));
