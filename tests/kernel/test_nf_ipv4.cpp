// The IPv4 checksum operation of netfilter over the buffer checksum
// states: trusted states pass, a complete sum is checked only on the
// receive hooks, a packet without a sum is verified in full.
#include <zuvex/net/netfilter.h>
#include <zuvex/net/netfilter_ipv4.h>
#include <zuvex/net/udp.h>
#include <zuvex/ktest.h>
#include <zuvex/string.h>

namespace {

skbuff* udp_packet(bool good)
{
	skbuff* skb = alloc_skb(128, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 16);
	auto* iph = reinterpret_cast<iphdr*>(skb_put(skb, 20));
	memset(iph, 0, 20);
	iph->version = 4;
	iph->ihl = 5;
	iph->protocol = IPPROTO_UDP;
	iph->saddr = 0x0100007f;
	iph->daddr = 0x0100007f;
	iph->tot_len = htons(20 + 8 + 12);
	skb_reset_network_header(skb);
	auto* uh = reinterpret_cast<udphdr*>(skb_put(skb, 8));
	uh->source = htons(1000);
	uh->dest = htons(2000);
	uh->len = htons(8 + 12);
	uh->check = 0;
	memcpy(skb_put(skb, 12), "checksummed!", 12);
	u32 sum = csum_partial(uh, 20, 0);
	uh->check = csum_tcpudp_magic(iph->saddr, iph->daddr, 20, IPPROTO_UDP, sum);
	if (!good)
		reinterpret_cast<u8*>(uh)[8] ^= 1;
	return skb;
}

void test_checksum_by_state(ktest_ctx* t)
{
	struct {
		const char* name;
		bool good;
		unsigned state;
		unsigned hook;
		bool passes;
	} cases[] = {
		{ "good, no sum", true, CHECKSUM_NONE, NF_INET_LOCAL_IN, true },
		{ "bad, no sum", false, CHECKSUM_NONE, NF_INET_LOCAL_IN, false },
		{ "bad, trusted", false, CHECKSUM_UNNECESSARY, NF_INET_PRE_ROUTING, true },
		{ "bad, partial", false, CHECKSUM_PARTIAL, NF_INET_LOCAL_IN, true },
		{ "bad, complete at forward", false, CHECKSUM_COMPLETE, NF_INET_FORWARD, true },
		{ "bad, complete at local in", false, CHECKSUM_COMPLETE, NF_INET_LOCAL_IN, false },
	};
	for (auto& c : cases) {
		skbuff* skb = udp_packet(c.good);
		KT_ASSERT(t, skb);
		skb->ip_summed = c.state;
		// A complete sum as a device would give it: over the UDP part.
		skb->csum = csum_partial(skb->data + 20, 20, 0);
		if (c.state == CHECKSUM_COMPLETE && !c.good)
			skb->csum = csum_add(skb->csum, 0x1234);
		bool passes = nf_ip_checksum(skb, c.hook, 20, IPPROTO_UDP) == 0;
		if (passes != c.passes)
			ktest_fail(t, __FILE__, __LINE__, "%s: %s", c.name, passes ? "passed" : "failed");
		kfree_skb(skb);
	}
	// The first bytes only: the partial form checks just them.
	skbuff* skb = udp_packet(true);
	KT_ASSERT(t, skb);
	skb->ip_summed = CHECKSUM_NONE;
	KT_EXPECT_EQ(t, nf_ip_checksum_partial(skb, NF_INET_LOCAL_IN, 20, 20, IPPROTO_UDP), 0);
	KT_EXPECT_EQ(t, skb->ip_summed, CHECKSUM_UNNECESSARY);
	kfree_skb(skb);
}

} // namespace

KTEST_SUITE(nf_ipv4, KTEST_CASE(test_checksum_by_state));
