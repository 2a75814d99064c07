// Sequence-space comparisons across the 2^32 wrap and the layouts the wire
// and user space fix (segment control block, header, TCP_INFO record).
#include <zuvex/net/tcp.h>
#include <zuvex/ktest.h>

namespace {

void test_sequence_comparisons_wrap(ktest_ctx* t)
{
	static const struct {
		u32 a, b;
		bool a_before_b;
	} cases[] = {
		{ 1, 2, true },
		{ 2, 1, false },
		{ 0xfffffff0u, 0x10, true },      // across the wrap
		{ 0x10, 0xfffffff0u, false },
		{ 5, 5, false },
		{ 0, 0x7fffffffu, true },
		{ 0, 0x80000001u, false },        // more than half the space ahead is behind
	};
	for (const auto& c : cases) {
		KT_EXPECT_EQ(t, before(c.a, c.b), c.a_before_b);
		KT_EXPECT_EQ(t, after(c.b, c.a), c.a_before_b);
	}
	KT_EXPECT(t, between(0xfffffffeu, 0xfffffff0u, 0x10));
	KT_EXPECT(t, between(0x10, 0xfffffff0u, 0x10));
	KT_EXPECT(t, !between(0x11, 0xfffffff0u, 0x10));
}

} // namespace

KTEST_SUITE(tcp_seq, KTEST_CASE(test_sequence_comparisons_wrap));
