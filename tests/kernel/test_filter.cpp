// The packet-filter checker's length limits and the interpreter on a
// socket buffer: constant returns, a trim, a load past the packet, the
// ancillary protocol load and division by a zero X.
#include <zuvex/net/filter.h>
#include <zuvex/net/skbuff.h>
#include <zuvex/errno.h>
#include <zuvex/ktest.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

namespace {

void test_checker_lengths(ktest_ctx* t)
{
	auto* prog = static_cast<sock_filter*>(kmalloc(4097 * sizeof(sock_filter), GFP_KERNEL));
	KT_ASSERT(t, prog);
	for (int i = 0; i < 4097; i++)
		prog[i] = { 0x06, 0, 0, 1 };
	KT_EXPECT_EQ(t, sk_chk_filter(prog, 0), -EINVAL);
	KT_EXPECT_EQ(t, sk_chk_filter(prog, 1), 0);
	KT_EXPECT_EQ(t, sk_chk_filter(prog, 4096), 0);
	KT_EXPECT_EQ(t, sk_chk_filter(prog, 4097), -EINVAL);
	kfree(prog);
}

void test_interpreter_on_a_buffer(ktest_ctx* t)
{
	skbuff* skb = alloc_skb(100, GFP_KERNEL);
	KT_ASSERT(t, skb);
	unsigned char* d = skb_put(skb, 80);
	for (int i = 0; i < 80; i++)
		d[i] = static_cast<unsigned char>(i);
	skb->protocol = 0x0008;   // 0x0800 in network order
	static const struct {
		sock_filter prog[4];
		int n;
		unsigned want;
	} cases[] = {
		{ { { 0x06, 0, 0, 65535 } }, 1, 65535 },
		{ { { 0x06, 0, 0, 0 } }, 1, 0 },
		{ { { 0x06, 0, 0, 60 } }, 1, 60 },
		// A = the half word at 10 (0x0a0b), returned.
		{ { { 0x28, 0, 0, 10 }, { 0x16, 0, 0, 0 } }, 2, 0x0a0b },
		// A load past the packet returns 0.
		{ { { 0x20, 0, 0, 78 }, { 0x06, 0, 0, 65535 } }, 2, 0 },
		// The ancillary protocol load, in host order.
		{ { { 0x20, 0, 0, static_cast<u32>(SKF_AD_OFF + SKF_AD_PROTOCOL) }, { 0x16, 0, 0, 0 } }, 2, 0x0800 },
		// A / X with X = 0 returns 0.
		{ { { 0x00, 0, 0, 7 }, { 0x01, 0, 0, 0 }, { 0x3c, 0, 0, 0 }, { 0x06, 0, 0, 9 } }, 4, 0 },
		// X = 4 x low nibble of byte 5: 20.
		{ { { 0xb1, 0, 0, 5 }, { 0x87, 0, 0, 0 }, { 0x16, 0, 0, 0 } }, 3, 20 },
	};
	for (auto& c : cases) {
		KT_EXPECT_EQ(t, sk_chk_filter(c.prog, c.n), 0);
		KT_EXPECT_EQ(t, sk_run_filter(skb, c.prog, c.n), c.want);
	}
	kfree_skb(skb);
}

} // namespace

KTEST_SUITE(filter, KTEST_CASE(test_checker_lengths), KTEST_CASE(test_interpreter_on_a_buffer));
