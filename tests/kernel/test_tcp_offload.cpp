// TCP segmentation and receive coalescing through the device layer's own
// paths (skb_gso_segment, napi_gro_receive) with the IPv4 layer's entries
// on a packet type of their own (a local experimental Ethernet type) and
// the TCP helpers on a spare IP protocol number, so that nothing of the
// real stack sees the test packets.  Checksums, identifications, lengths,
// flags and the merged payload are checked byte for byte.
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/interrupt.h>
#include <zuvex/ktest.h>
#include <zuvex/net/etherdevice.h>
#include <zuvex/net/ip.h>
#include <zuvex/net/netdevice.h>
#include <zuvex/net/protocol.h>
#include <zuvex/net/rtnetlink.h>
#include <zuvex/net/tcp.h>
#include <zuvex/string.h>
#include <zuvex/uaccess.h>
#include <zuvex/highmem.h>
#include <zuvex/kernel.h>
#include <zuvex/mm.h>
#include "../../net/8021q/vlan.h"
#include "ktest_netdev.h"

namespace {

constexpr u16 TEST_ETH_TYPE = 0x88b5;
constexpr u8 TEST_PROTO = 253;
constexpr u32 SADDR = 0x0100010a, DADDR = 0x0200010a;   // 10.1.0.1 -> 10.1.0.2
constexpr unsigned THLEN = 32;                          // with a timestamp option
constexpr unsigned MSS = 1448;

skb_list delivered;

int capture(skbuff* skb, net_device*, ptype*, net_device*)
{
	skb_queue_tail(&delivered, skb);
	return 0;
}

int drop(skbuff* skb)
{
	kfree_skb(skb);
	return 0;
}

const inet_proto_handler test_tcp_handler = {
	.receive = drop,
	.gso_send_check = tcp_v4_gso_check,
	.gso_segment = tcp_tso_segment,
	.gro_receive = tcp4_gro_receive,
	.gro_complete = tcp4_gro_complete,
};

void eth_setup_only(net_device* dev) { ether_setup(dev); }

// The packet type, the protocol entry and a device for one test.
class offload_rig {
public:
	offload_rig()
	{
		skb_queue_head_init(&delivered);
		pt_.protocol = htons(TEST_ETH_TYPE);
		pt_.receive = capture;
		pt_.gso_segment = inet_gso_split;
		pt_.gro_receive = inet_gro_merge;
		pt_.gro_complete = inet_gro_finish;
		dev_add_pack(&pt_);
		proto_ok_ = inet_add_protocol(&test_tcp_handler, TEST_PROTO) == 0;
		dev_ = alloc_netdev(0, "gro%d", eth_setup_only);
		if (dev_) {
			dev_->features |= NETIF_F_GRO;
			netif_napi_add(dev_, &napi_, nullptr, 64);
		}
	}
	~offload_rig()
	{
		if (dev_) {
			netif_napi_del(&napi_);
			free_netdev(dev_);
		}
		if (proto_ok_)
			(void)inet_del_protocol(&test_tcp_handler, TEST_PROTO);
		dev_remove_pack(&pt_);
		skb_queue_purge(&delivered);
	}
	offload_rig(const offload_rig&) = delete;
	offload_rig& operator=(const offload_rig&) = delete;
	[[nodiscard]] bool ok() const { return proto_ok_ && dev_; }
	net_device* dev() const { return dev_; }
	napi_context* napi() { return &napi_; }

private:
	ptype pt_ = {};
	napi_context napi_ = {};
	net_device* dev_ = nullptr;
	bool proto_ok_ = false;
};

struct seg_spec {
	u32 seq;
	unsigned len;
	u8 flags = TCPHDR_ACK;
	u16 id = 1;
	u32 tsval = 100;
	u8 ttl = 64;
	u16 sport = 1000;
	u8 summed = CHECKSUM_UNNECESSARY;
	bool bad_ip_check = false;
};

u8 payload_byte(u32 seq) { return static_cast<u8>(seq * 7 + (seq >> 8)); }

u16 tcp_sum(const tcphdr* th, unsigned tcplen, u32 data_sum)
{
	return csum_tcpudp_magic(SADDR, DADDR, static_cast<u16>(tcplen), IPPROTO_TCP, data_sum);
}

// Writes the IP and TCP headers and the payload at p; returns the TCP header.
tcphdr* fill_packet(unsigned char* p, const seg_spec& s, bool full_check)
{
	unsigned total = 20 + THLEN + s.len;
	auto* iph = reinterpret_cast<iphdr*>(p);
	memset(iph, 0, 20);
	iph->version = 4;
	iph->ihl = 5;
	iph->tot_len = htons(static_cast<u16>(total));
	iph->id = htons(s.id);
	iph->frag_off = htons(IP_DF);
	iph->ttl = s.ttl;
	iph->protocol = TEST_PROTO;
	iph->saddr = SADDR;
	iph->daddr = DADDR;
	iph->check = ip_fast_csum(iph, 5);
	if (s.bad_ip_check)
		iph->check ^= 0x0100;
	auto* th = reinterpret_cast<tcphdr*>(p + 20);
	memset(th, 0, THLEN);
	th->source = htons(s.sport);
	th->dest = htons(80);
	th->seq = htonl(s.seq);
	th->ack_seq = htonl(777);
	th->doff = THLEN / 4;
	th->flags = s.flags;
	th->window = htons(512);
	u8* opt = reinterpret_cast<u8*>(th + 1);
	opt[0] = TCPOPT_NOP;
	opt[1] = TCPOPT_NOP;
	opt[2] = TCPOPT_TIMESTAMP;
	opt[3] = TCPOLEN_TIMESTAMP;
	u32 tsval = htonl(s.tsval), tsecr = htonl(1);
	memcpy(opt + 4, &tsval, 4);
	memcpy(opt + 8, &tsecr, 4);
	for (unsigned i = 0; i < s.len; i++)
		p[20 + THLEN + i] = payload_byte(s.seq + i);
	if (full_check)
		th->check = tcp_sum(th, THLEN + s.len, csum_partial(th, static_cast<int>(THLEN + s.len), 0));
	else
		th->check = static_cast<u16>(~tcp_sum(th, THLEN + s.len, 0));
	return th;
}

// A received frame: data at the IP header, the Ethernet header before it.
skbuff* rx_frame(net_device* dev, const seg_spec& s)
{
	unsigned total = 20 + THLEN + s.len;
	skbuff* skb = alloc_skb(ETH_HLEN + total + 32, GFP_ATOMIC);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 16);
	unsigned char* eth = skb_put(skb, ETH_HLEN + total);
	memset(eth, 0x02, 12);
	eth[12] = TEST_ETH_TYPE >> 8;
	eth[13] = TEST_ETH_TYPE & 0xff;
	tcphdr* th = fill_packet(eth + ETH_HLEN, s, true);
	skb->dev = dev;
	skb_reset_mac_header(skb);
	(void)skb_pull(skb, ETH_HLEN);
	skb_reset_network_header(skb);
	skb->protocol = htons(TEST_ETH_TYPE);
	skb->ip_summed = s.summed;
	if (s.summed == CHECKSUM_COMPLETE)
		skb->csum = csum_partial(th, static_cast<int>(THLEN + s.len), 0);
	return skb;
}

// What reached the stack after the held list was flushed, in order.
unsigned delivered_count() { return skb_queue_len(&delivered); }

// Checks one delivered (possibly merged) packet against the segment run
// [seq, seq + len) it must hold.
void check_delivered(ktest_ctx* t, skbuff* skb, u32 seq, unsigned len, unsigned segs, bool merged)
{
	KT_ASSERT(t, skb != nullptr);
	const iphdr* iph = ip_hdr(skb);
	KT_EXPECT(t, skb->data == skb->network_header);
	KT_EXPECT_EQ(t, skb->len, 20 + THLEN + len);
	KT_EXPECT_EQ(t, ntohs(iph->tot_len), 20 + THLEN + len);
	KT_EXPECT_EQ(t, ip_fast_csum(iph, 5), 0);
	const tcphdr* th = reinterpret_cast<const tcphdr*>(skb->data + 20);
	KT_EXPECT_EQ(t, ntohl(th->seq), seq);
	if (merged) {
		KT_EXPECT_EQ(t, skb->ip_summed, CHECKSUM_PARTIAL);
		KT_EXPECT_EQ(t, skb_shinfo(skb)->gso_segs, segs);
		KT_EXPECT_EQ(t, skb_shinfo(skb)->gso_size, 0u);
		KT_EXPECT(t, skb->head + skb->csum_start == reinterpret_cast<const unsigned char*>(th));
		KT_EXPECT_EQ(t, skb->csum_offset, 16u);
		KT_EXPECT_EQ(t, th->check, static_cast<u16>(~tcp_sum(th, THLEN + len, 0)));
	}
	unsigned bad = 0;
	for (unsigned i = 0; i < len; i++) {
		u8 b = 0;
		if (skb_copy_bits(skb, static_cast<int>(20 + THLEN + i), &b, 1) || b != payload_byte(seq + i))
			bad++;
	}
	KT_EXPECT_EQ(t, bad, 0u);
}

// Feeds the segments through the device's coalescing, flushes, and returns
// the number of packets delivered.
unsigned feed(offload_rig& rig, const seg_spec* segs, unsigned n)
{
	bh_guard bh;
	for (unsigned i = 0; i < n; i++) {
		skbuff* skb = rx_frame(rig.dev(), segs[i]);
		if (skb)
			(void)napi_gro_receive(rig.napi(), skb);
	}
	napi_gro_flush(rig.napi());
	return delivered_count();
}

void test_consecutive_segments_merge_and_push_flushes(ktest_ctx* t)
{
	offload_rig rig;
	KT_ASSERT(t, rig.ok());
	seg_spec segs[5];
	for (unsigned i = 0; i < 5; i++) {
		segs[i].seq = 5000 + i * MSS;
		segs[i].len = MSS;
		segs[i].id = static_cast<u16>(0xfffe + i);   // the identification wraps
	}
	segs[4].flags |= TCPHDR_PSH;
	// The PSH segment continues the run: merged, and the run goes up at once.
	{
		bh_guard bh;
		for (auto& s : segs)
			(void)napi_gro_receive(rig.napi(), rx_frame(rig.dev(), s));
	}
	KT_EXPECT(t, rig.napi()->gro_held == nullptr);
	KT_ASSERT_EQ(t, delivered_count(), 1u);
	skbuff* skb = skb_dequeue(&delivered);
	check_delivered(t, skb, 5000, 5 * MSS, 5, true);
	const tcphdr* th = reinterpret_cast<const tcphdr*>(skb->data + 20);
	KT_EXPECT_EQ(t, th->flags, TCPHDR_ACK | TCPHDR_PSH);
	KT_EXPECT_EQ(t, skb_shinfo(skb)->gso_type, SKB_GSO_TCPV4);
	kfree_skb(skb);
}

// Pairs of segments that must not merge, each with the reason.
void test_segments_that_must_not_merge(ktest_ctx* t)
{
	const struct {
		const char* why;
		void (*second)(seg_spec&);
	} cases[] = {
		{ "timestamps differ", [](seg_spec& s) { s.tsval = 101; } },
		{ "sequence gap", [](seg_spec& s) { s.seq += 1; } },
		{ "longer than the first", [](seg_spec& s) { s.len = MSS + 4; } },
		{ "identification out of order", [](seg_spec& s) { s.id = 9; } },
		{ "TTL differs", [](seg_spec& s) { s.ttl = 63; } },
		{ "CWR set", [](seg_spec& s) { s.flags |= TCPHDR_CWR; } },
		{ "other port", [](seg_spec& s) { s.sport = 1001; } },
		{ "bad IP header checksum", [](seg_spec& s) { s.bad_ip_check = true; } },
		{ "checksum not verified", [](seg_spec& s) { s.summed = CHECKSUM_NONE; } },
		{ "checksum wrong", [](seg_spec& s) { s.summed = CHECKSUM_COMPLETE; } },
	};
	for (unsigned i = 0; i < array_size(cases); i++) {
		offload_rig rig;
		KT_ASSERT(t, rig.ok());
		seg_spec pair[2];
		pair[0].seq = 100;
		pair[0].len = MSS;
		pair[0].id = 1;
		pair[1] = pair[0];
		pair[1].seq = 100 + MSS;
		pair[1].id = 2;
		cases[i].second(pair[1]);
		unsigned n;
		if (i == array_size(cases) - 1) {
			// A complete checksum that does not match the segment.
			bh_guard bh;
			(void)napi_gro_receive(rig.napi(), rx_frame(rig.dev(), pair[0]));
			skbuff* skb = rx_frame(rig.dev(), pair[1]);
			KT_ASSERT(t, skb != nullptr);
			skb->csum = csum_add(skb->csum, 1);
			(void)napi_gro_receive(rig.napi(), skb);
			napi_gro_flush(rig.napi());
			n = delivered_count();
		} else {
			n = feed(rig, pair, 2);
		}
		if (n != 2)
			ktest_fail(t, __FILE__, __LINE__, "%s: %u packets delivered, expected 2", cases[i].why, n);
		// Neither was merged (the order depends on which one was held).
		while (skbuff* skb = skb_dequeue(&delivered)) {
			if (skb->len > 20 + THLEN + MSS + 4 || skb_shinfo(skb)->gso_segs > 1)
				ktest_fail(t, __FILE__, __LINE__, "%s: a merged packet of %u bytes", cases[i].why, skb->len);
			kfree_skb(skb);
		}
	}
}

// A short segment ends the burst; a longer one after it starts anew.
void test_short_segment_ends_the_run(ktest_ctx* t)
{
	offload_rig rig;
	KT_ASSERT(t, rig.ok());
	seg_spec s[4];
	const unsigned lens[] = { MSS, MSS, 600, MSS };
	u32 seq = 1;
	for (unsigned i = 0; i < 4; i++) {
		s[i].seq = seq;
		s[i].len = lens[i];
		s[i].id = static_cast<u16>(10 + i);
		seq += lens[i];
	}
	KT_ASSERT_EQ(t, feed(rig, s, 4), 2u);
	skbuff* a = skb_dequeue(&delivered);
	skbuff* b = skb_dequeue(&delivered);
	check_delivered(t, a, 1, 2 * MSS + 600, 3, true);
	check_delivered(t, b, 1 + 2 * MSS + 600, MSS, 1, false);
	kfree_skb(a);
	kfree_skb(b);
}

// A merged run whose first header has CWR marks the aggregate as ECN.
void test_cwr_on_the_first_segment_marks_ecn(ktest_ctx* t)
{
	offload_rig rig;
	KT_ASSERT(t, rig.ok());
	seg_spec s[2];
	s[0].seq = 1;
	s[0].len = MSS;
	s[0].flags |= TCPHDR_CWR;
	s[1] = s[0];
	s[1].seq = 1 + MSS;
	s[1].id = 2;
	s[1].flags = TCPHDR_ACK;
	KT_ASSERT_EQ(t, feed(rig, s, 2), 1u);
	skbuff* skb = skb_dequeue(&delivered);
	check_delivered(t, skb, 1, 2 * MSS, 2, true);
	KT_EXPECT_EQ(t, skb_shinfo(skb)->gso_type, SKB_GSO_TCPV4 | SKB_GSO_TCP_ECN);
	kfree_skb(skb);
}

// An outgoing aggregate: data at the Ethernet header, the checksum left
// partial with the pseudo-header sum in the field, as TCP output makes it.
skbuff* tx_aggregate(unsigned len, u8 flags, u16 type)
{
	seg_spec s;
	s.seq = 0xfffff000;   // the sequence space wraps inside the aggregate
	s.len = len;
	s.flags = flags;
	s.id = 0xfffe;
	unsigned total = 20 + THLEN + len;
	skbuff* skb = alloc_skb(ETH_HLEN + total + 64, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 32);
	unsigned char* eth = skb_put(skb, ETH_HLEN + total);
	memset(eth, 0x02, ETH_HLEN);
	tcphdr* th = fill_packet(eth + ETH_HLEN, s, false);
	skb_reset_mac_header(skb);
	skb->network_header = eth + ETH_HLEN;
	skb->transport_header = reinterpret_cast<unsigned char*>(th);
	skb->protocol = htons(TEST_ETH_TYPE);
	skb->ip_summed = CHECKSUM_PARTIAL;
	skb->csum_start = static_cast<u16>(skb->transport_header - skb->head);
	skb->csum_offset = 16;
	skb_shinfo(skb)->gso_size = MSS;
	skb_shinfo(skb)->gso_type = type;
	return skb;
}

void check_segments(ktest_ctx* t, skbuff* segs, unsigned len, bool partial)
{
	u32 seq = 0xfffff000;
	u16 id = 0xfffe;
	unsigned left = len, n = 0;
	for (skbuff* s = segs; s; s = s->next, n++) {
		unsigned want = left < MSS ? left : MSS;
		KT_ASSERT_EQ(t, s->len, ETH_HLEN + 20 + THLEN + want);
		const unsigned char* ip = s->data + ETH_HLEN;
		auto* iph = reinterpret_cast<const iphdr*>(ip);
		KT_EXPECT_EQ(t, ntohs(iph->tot_len), 20 + THLEN + want);
		KT_EXPECT_EQ(t, ntohs(iph->id), id);
		KT_EXPECT_EQ(t, ip_fast_csum(iph, 5), 0);
		auto* th = reinterpret_cast<const tcphdr*>(ip + 20);
		KT_EXPECT_EQ(t, ntohl(th->seq), seq);
		bool last = s->next == nullptr;
		KT_EXPECT_EQ(t, th->flags, static_cast<u8>(TCPHDR_ACK | (n == 0 ? TCPHDR_CWR : 0) |
			(last ? TCPHDR_PSH | TCPHDR_FIN : 0)));
		if (partial) {
			KT_EXPECT_EQ(t, s->ip_summed, CHECKSUM_PARTIAL);
			KT_EXPECT_EQ(t, th->check, static_cast<u16>(~tcp_sum(th, THLEN + want, 0)));
		} else {
			unsigned char buf[20 + THLEN + MSS];
			KT_ASSERT_EQ(t, skb_copy_bits(s, ETH_HLEN + 20, buf, static_cast<int>(THLEN + want)), 0);
			KT_EXPECT_EQ(t, tcp_sum(th, THLEN + want, csum_partial(buf, static_cast<int>(THLEN + want), 0)), 0);
		}
		unsigned bad = 0;
		for (unsigned i = 0; i < want; i++) {
			u8 b = 0;
			if (skb_copy_bits(s, static_cast<int>(ETH_HLEN + 20 + THLEN + i), &b, 1) || b != payload_byte(seq + i))
				bad++;
		}
		KT_EXPECT_EQ(t, bad, 0u);
		seq += want;
		left -= want;
		id++;
	}
	KT_EXPECT_EQ(t, left, 0u);
	KT_EXPECT_EQ(t, n, (len + MSS - 1) / MSS);
}

void free_list(skbuff* segs)
{
	while (segs) {
		skbuff* n = segs->next;
		kfree_skb(segs);
		segs = n;
	}
}

void test_software_segmentation(ktest_ctx* t)
{
	offload_rig rig;
	KT_ASSERT(t, rig.ok());
	const struct {
		unsigned len;
		u32 features;
		bool partial;
	} cases[] = {
		{ 4000, 0, false },                             // no scatter-gather: every checksum computed
		{ 4000, NETIF_F_SG | NETIF_F_HW_CSUM, true },    // the device finishes the checksums
		{ 3 * MSS, NETIF_F_SG | NETIF_F_HW_CSUM, true },
		{ MSS + 1, 0, false },
	};
	for (auto& k : cases) {
		skbuff* skb = tx_aggregate(k.len, TCPHDR_ACK | TCPHDR_PSH | TCPHDR_FIN | TCPHDR_CWR, SKB_GSO_TCPV4);
		KT_ASSERT(t, skb != nullptr);
		skbuff* segs = skb_gso_segment(skb, k.features);
		KT_ASSERT(t, segs && !IS_ERR(segs));
		check_segments(t, segs, k.len, k.partial);
		free_list(segs);
		kfree_skb(skb);
	}
}

void test_device_segments_itself(ktest_ctx* t)
{
	offload_rig rig;
	KT_ASSERT(t, rig.ok());
	const struct {
		u16 type;
		u32 features;
	} cases[] = {
		{ SKB_GSO_TCPV4, NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_TSO },
		{ SKB_GSO_TCPV4 | SKB_GSO_DODGY, NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_TSO },
		{ SKB_GSO_TCPV4 | SKB_GSO_TCP_ECN, NETIF_F_TSO | NETIF_F_TSO_ECN },
	};
	for (auto& k : cases) {
		skbuff* skb = tx_aggregate(4000, TCPHDR_ACK, k.type);
		KT_ASSERT(t, skb != nullptr);
		skb_shinfo(skb)->gso_segs = 1;   // an untrusted source's count
		KT_EXPECT(t, skb_gso_segment(skb, k.features) == nullptr);
		KT_EXPECT_EQ(t, skb_shinfo(skb)->gso_segs, 3u);
		kfree_skb(skb);
	}
}

// An untrusted aggregate whose type has a bit the stack does not know must
// be refused, not passed to the device with a recomputed count.
void test_untrusted_aggregate_with_unknown_type_is_refused(ktest_ctx* t)
{
	offload_rig rig;
	KT_ASSERT(t, rig.ok());
	const u32 features = NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_TSO | NETIF_F_UFO | NETIF_F_GSO_ROBUST | 0x200000;
	const u16 types[] = {
		SKB_GSO_TCPV4 | SKB_GSO_DODGY | 0x20,        // unknown to IPv4
		SKB_GSO_TCPV4 | SKB_GSO_DODGY | SKB_GSO_UDP, // known to IPv4, not a TCP kind
		SKB_GSO_DODGY,                               // no TCP kind at all
	};
	for (u16 type : types) {
		skbuff* skb = tx_aggregate(4000, TCPHDR_ACK, type);
		KT_ASSERT(t, skb != nullptr);
		skb_shinfo(skb)->gso_segs = 1;
		skbuff* segs = skb_gso_segment(skb, features | (static_cast<u32>(type) << NETIF_F_GSO_SHIFT));
		KT_EXPECT(t, IS_ERR(segs) && PTR_ERR(segs) == -EINVAL);
		KT_EXPECT_EQ(t, skb_shinfo(skb)->gso_segs, 1u);
		kfree_skb(skb);
	}
}

// Aggregates the helper cannot cut: no payload beyond one segment, a
// header length below 20 or past the end.
void test_malformed_aggregates(ktest_ctx* t)
{
	offload_rig rig;
	KT_ASSERT(t, rig.ok());
	const struct {
		unsigned len;
		u8 doff;
	} cases[] = { { MSS, THLEN / 4 }, { 100, THLEN / 4 }, { 4000, 4 }, { 20, 15 } };
	for (auto& k : cases) {
		skbuff* skb = tx_aggregate(k.len, TCPHDR_ACK, SKB_GSO_TCPV4);
		KT_ASSERT(t, skb != nullptr);
		reinterpret_cast<tcphdr*>(skb->transport_header)->doff = k.doff & 15;
		skbuff* segs = skb_gso_segment(skb, 0);
		KT_EXPECT(t, IS_ERR(segs) && PTR_ERR(segs) == -EINVAL);
		kfree_skb(skb);
	}
}

// The GSO check turns a buffer with a complete checksum into a partial one.
void test_gso_check_leaves_the_pseudo_header_sum(ktest_ctx* t)
{
	seg_spec s;
	s.seq = 9;
	s.len = 300;
	skbuff* skb = alloc_skb(20 + THLEN + s.len + 32, GFP_KERNEL);
	KT_ASSERT(t, skb != nullptr);
	skb_reserve(skb, 16);
	unsigned char* p = skb_put(skb, 20 + THLEN + s.len);
	tcphdr* th = fill_packet(p, s, true);
	skb_reset_network_header(skb);
	(void)skb_pull(skb, 20);
	skb_reset_transport_header(skb);
	KT_EXPECT_EQ(t, tcp_v4_gso_check(skb), 0);
	KT_EXPECT_EQ(t, skb->ip_summed, CHECKSUM_PARTIAL);
	KT_EXPECT_EQ(t, th->check, static_cast<u16>(~tcp_sum(th, THLEN + s.len, 0)));
	KT_EXPECT(t, skb->head + skb->csum_start == reinterpret_cast<unsigned char*>(th));
	KT_EXPECT_EQ(t, skb->csum_offset, 16u);
	kfree_skb(skb);
}

// A registered lower device with receive coalescing and VLANs 5 and 6 on
// it, for the stripped-tag paths.
class vlan_rig {
public:
	explicit vlan_rig(ktest_ctx* t) : lower_("vgro0")
	{
		if (!lower_.dev)
			return;
		lower_.dev->features |= NETIF_F_GRO;
		netif_napi_add(lower_.dev, &napi_, nullptr, 64);
		napi_added_ = true;
		rtnl_guard g;
		for (unsigned i = 0; i < 2; i++) {
			char name[IFNAMSIZ];
			snprintf(name, sizeof(name), "vgro0.%u", 5 + i);
			net_device* v = alloc_netdev_mq(sizeof(vlan_private), name, vlan_dev_setup, 1);
			if (!v)
				return;
			v->mtu = lower_.dev->mtu;
			vlan_dev_info(v)->vid = static_cast<u16>(5 + i);
			vlan_dev_info(v)->lower_dev = lower_.dev;
			vlan_dev_info(v)->vlan_flags = VLAN_FLAG_REORDER_HDR;
			v->link_kind = &vlan_link_ops;
			if (int err = vlan_dev_register(v)) {
				free_netdev(v);
				KT_EXPECT_EQ(t, err, 0);
				return;
			}
			vlan_[i] = v;
		}
	}
	// The VLANs go with the lower device.
	~vlan_rig()
	{
		if (napi_added_)
			netif_napi_del(&napi_);
	}
	vlan_rig(const vlan_rig&) = delete;
	vlan_rig& operator=(const vlan_rig&) = delete;
	[[nodiscard]] bool ok() const { return vlan_[0] && vlan_[1]; }
	net_device* lower() const { return lower_.dev; }
	net_device* vlan(unsigned vid) const { return vlan_[vid - 5]; }
	vlan_dev_group* group() const { return vlan_find_group(lower_.dev); }
	napi_context* napi() { return &napi_; }

private:
	ktest_netdev lower_;
	napi_context napi_ = {};
	bool napi_added_ = false;
	net_device* vlan_[2] = {};
};

// One run of segments of one connection, each with the VLAN its tag names
// (0: untagged, through the plain path): only neighbours of the same VLAN
// device merge, and each packet comes up on its own device.
void test_stripped_tags_merge_per_vlan_device(ktest_ctx* t)
{
	offload_rig rig;
	KT_ASSERT(t, rig.ok());
	vlan_rig vr(t);
	KT_ASSERT(t, vr.ok());
	const struct {
		u16 tci[4];
		unsigned packets;      // delivered
		u16 first_vid[4];      // the VLAN of each delivered packet, in order
		unsigned segs[4];
	} cases[] = {
		{ { 5, 5, 5, 5 }, 1, { 5 }, { 4 } },
		// The priority bits differ, the VLAN device is the same.
		{ { 5, 0x2005, 5, 0xe005 }, 1, { 5 }, { 4 } },
		{ { 5, 5, 6, 6 }, 2, { 5, 6 }, { 2, 2 } },
		{ { 6, 0, 0, 6 }, 3, { 6, 0, 6 }, { 1, 2, 1 } },
	};
	for (auto& c : cases) {
		{
			bh_guard bh;
			for (unsigned i = 0; i < 4; i++) {
				seg_spec s;
				s.seq = 9000 + i * MSS;
				s.len = MSS;
				s.id = static_cast<u16>(40 + i);
				skbuff* skb = rx_frame(vr.lower(), s);
				KT_ASSERT(t, skb);
				if (c.tci[i])
					KT_EXPECT_EQ(t, vlan_gro_receive(vr.napi(), vr.group(), c.tci[i], skb), NET_RX_SUCCESS);
				else
					(void)napi_gro_receive(vr.napi(), skb);
			}
			napi_gro_flush(vr.napi());
		}
		KT_EXPECT_EQ(t, delivered_count(), c.packets);
		u32 seq = 9000;
		for (unsigned k = 0; k < c.packets; k++) {
			skbuff* skb = skb_dequeue(&delivered);
			KT_ASSERT(t, skb);
			net_device* want = c.first_vid[k] ? vr.vlan(c.first_vid[k]) : vr.lower();
			if (skb->dev != want)
				ktest_fail(t, __FILE__, __LINE__, "packet %u came up on %s, want %s", k, skb->dev->name,
					want->name);
			KT_EXPECT_EQ(t, skb->vlan_tag, 0);
			check_delivered(t, skb, seq, c.segs[k] * MSS, c.segs[k], c.segs[k] > 1);
			seq += c.segs[k] * MSS;
			kfree_skb(skb);
		}
		skb_queue_purge(&delivered);
	}
	// An id no VLAN has, and no group at all: dropped.
	bh_guard bh;
	seg_spec s;
	s.seq = 1;
	s.len = 100;
	KT_EXPECT_EQ(t, vlan_gro_receive(vr.napi(), vr.group(), 7, rx_frame(vr.lower(), s)), NET_RX_DROP);
	KT_EXPECT_EQ(t, vlan_gro_receive(vr.napi(), nullptr, 5, rx_frame(vr.lower(), s)), NET_RX_DROP);
	KT_EXPECT(t, vr.napi()->gro_held == nullptr);
	KT_EXPECT_EQ(t, delivered_count(), 0u);
}

// Frames the device filled into pages: an Ethernet header, then the IP
// and TCP headers and the payload.
page* frame_page(const seg_spec& s, unsigned* len)
{
	page* p = alloc_page(GFP_KERNEL);
	if (!p)
		return nullptr;
	auto* a = static_cast<unsigned char*>(kmap(p));
	memset(a, 0x02, 12);
	a[12] = TEST_ETH_TYPE >> 8;
	a[13] = TEST_ETH_TYPE & 0xff;
	(void)fill_packet(a + ETH_HLEN, s, true);
	kunmap(p);
	*len = ETH_HLEN + 20 + THLEN + s.len;
	return p;
}

void fill_info(napi_gro_fraginfo* info, page* p, unsigned len)
{
	*info = {};
	info->frags[0] = { p, 0, len };
	info->nr_frags = 1;
	info->len = len;
	info->ip_summed = CHECKSUM_UNNECESSARY;
}

// The fragment form: two segments of VLAN 5 merge and come up on it, a
// frame of an unknown VLAN is dropped with its page given back, and so is
// a frame too short for an Ethernet header on the plain path.
void test_stripped_tag_fragments_merge_and_drops_give_pages_back(ktest_ctx* t)
{
	offload_rig rig;
	KT_ASSERT(t, rig.ok());
	vlan_rig vr(t);
	KT_ASSERT(t, vr.ok());
	page* pages[3] = {};
	unsigned lens[3];
	for (unsigned i = 0; i < 3; i++) {
		seg_spec s;
		s.seq = 100 + i * 500;
		s.len = 500;
		s.id = static_cast<u16>(i + 1);
		pages[i] = frame_page(s, &lens[i]);
		KT_ASSERT(t, pages[i]);
	}
	// Each call takes one page reference; the test keeps its own.
	napi_gro_fraginfo info;
	{
		bh_guard bh;
		for (unsigned i = 0; i < 2; i++) {
			get_page(pages[i]);
			fill_info(&info, pages[i], lens[i]);
			KT_EXPECT_EQ(t, vlan_gro_frags(vr.napi(), vr.group(), 5, &info), NET_RX_SUCCESS);
		}
		napi_gro_flush(vr.napi());
	}
	KT_ASSERT_EQ(t, delivered_count(), 1u);
	skbuff* skb = skb_dequeue(&delivered);
	KT_EXPECT(t, skb->dev == vr.vlan(5));
	check_delivered(t, skb, 100, 1000, 2, true);
	kfree_skb(skb);
	// The second frame's buffer was kept for reuse: the next, untagged
	// frame in it must not come up on VLAN 5.
	{
		bh_guard bh;
		get_page(pages[2]);
		fill_info(&info, pages[2], lens[2]);
		(void)napi_gro_frags(vr.napi(), &info);
		napi_gro_flush(vr.napi());
	}
	KT_ASSERT_EQ(t, delivered_count(), 1u);
	skb = skb_dequeue(&delivered);
	KT_EXPECT(t, skb->dev == vr.lower());
	KT_EXPECT_EQ(t, skb->vlan_tag, 0);
	kfree_skb(skb);
	{
		bh_guard bh;
		get_page(pages[2]);
		fill_info(&info, pages[2], lens[2]);
		KT_EXPECT_EQ(t, vlan_gro_frags(vr.napi(), vr.group(), 9, &info), NET_RX_DROP);
		get_page(pages[2]);
		fill_info(&info, pages[2], 10);
		KT_EXPECT_EQ(t, napi_gro_frags(vr.napi(), &info), NET_RX_DROP);
		KT_EXPECT_EQ(t, page_count(pages[2]), 1);
	}
	KT_EXPECT_EQ(t, delivered_count(), 0u);
	if (vr.napi()->reusable_skb) {
		kfree_skb(vr.napi()->reusable_skb);
		vr.napi()->reusable_skb = nullptr;
	}
	for (page* p : pages) {
		KT_EXPECT_EQ(t, page_count(p), 1);
		__free_page(p);
	}
}

} // namespace

KTEST_SUITE(tcp_offload, KTEST_CASE(test_consecutive_segments_merge_and_push_flushes),
	KTEST_CASE(test_segments_that_must_not_merge), KTEST_CASE(test_short_segment_ends_the_run),
	KTEST_CASE(test_cwr_on_the_first_segment_marks_ecn), KTEST_CASE(test_software_segmentation),
	KTEST_CASE(test_device_segments_itself), KTEST_CASE(test_untrusted_aggregate_with_unknown_type_is_refused),
	KTEST_CASE(test_malformed_aggregates), KTEST_CASE(test_gso_check_leaves_the_pseudo_header_sum),
	KTEST_CASE(test_stripped_tags_merge_per_vlan_device),
	KTEST_CASE(test_stripped_tag_fragments_merge_and_drops_give_pages_back));
