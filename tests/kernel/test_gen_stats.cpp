// The statistics dump and the rate estimator: the attributes of a dump
// with the classic record after them, a full buffer, the estimator's
// parameter checks, the published rates after one tick, lookups, and a
// kill that leaves the other entries of its class running.
#include <zuvex/net/gen_stats.h>
#include <zuvex/net/netlink.h>
#include <zuvex/net/rtnetlink.h>
#include <zuvex/net/skbuff.h>
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/preempt.h>
#include <zuvex/string.h>

namespace {

const nlattr* attr_at(const unsigned char* p) { return reinterpret_cast<const nlattr*>(p); }

void test_dump_writes_attributes_and_the_classic_record(ktest_ctx* t)
{
	skbuff* skb = alloc_skb(512, GFP_KERNEL);
	KT_ASSERT(t, skb);
	spinlock_t lock;
	gnet_dump d;
	const gnet_stats_basic basic = { 123456789012ull, 77 };
	const gnet_stats_rate_est rate = { 4000, 40 };
	const gnet_stats_queue queue = { 5, 6, 7, 8, 9 };
	const char app[6] = "xstat";
	KT_ASSERT_EQ(t, gnet_stats_start_copy_compat(skb, 7, 3, 4, &lock, &d), 0);
	KT_EXPECT_EQ(t, gnet_stats_copy_basic(&d, &basic), 0);
	KT_EXPECT_EQ(t, gnet_stats_copy_rate_est(&d, &rate), 0);
	KT_EXPECT_EQ(t, gnet_stats_copy_queue(&d, &queue), 0);
	KT_EXPECT_EQ(t, gnet_stats_copy_app(&d, app, sizeof(app)), 0);
	KT_ASSERT_EQ(t, gnet_stats_finish_copy(&d), 0);
	// The enclosing attribute holds the four in order.
	const unsigned char* p = skb->data;
	const nlattr* outer = attr_at(p);
	KT_EXPECT_EQ(t, outer->nla_type, 7);
	unsigned inner_len = nla_total_size(12) + nla_total_size(8) + nla_total_size(20) + nla_total_size(6);
	KT_EXPECT_EQ(t, outer->nla_len, NLA_HDRLEN + inner_len);
	const unsigned char* q = p + NLA_HDRLEN;
	static const struct {
		int type, len;
	} inner[] = { { TCA_STATS_BASIC, 12 }, { TCA_STATS_RATE_EST, 8 }, { TCA_STATS_QUEUE, 20 }, { TCA_STATS_APP, 6 } };
	for (auto& a : inner) {
		KT_EXPECT_EQ(t, attr_at(q)->nla_type, a.type);
		KT_EXPECT_EQ(t, nla_len(attr_at(q)), a.len);
		q += nla_total_size(a.len);
	}
	KT_EXPECT(t, !memcmp(nla_data(attr_at(p + NLA_HDRLEN)), &basic, 12));
	// Then the classic record (type 3) and the application data (type 4).
	const nlattr* classic = attr_at(q);
	KT_EXPECT_EQ(t, classic->nla_type, 3);
	KT_ASSERT_EQ(t, nla_len(classic), 36);
	tc_stats tc;
	memcpy(&tc, nla_data(classic), sizeof(tc));
	KT_EXPECT(t, tc.bytes == basic.bytes && tc.packets == 77 && tc.bps == 4000 && tc.pps == 40);
	KT_EXPECT(t, tc.qlen == 5 && tc.backlog == 6 && tc.drops == 7 && tc.overlimits == 9);
	const nlattr* x = attr_at(q + nla_total_size(36));
	KT_EXPECT(t, x->nla_type == 4 && nla_len(x) == 6 && !memcmp(nla_data(x), app, 6));
	KT_EXPECT_EQ(t, skb->len, NLA_HDRLEN + inner_len + nla_total_size(36) + nla_total_size(6));
	kfree_skb(skb);

	// A buffer too small: -1, the lock given up (a second dump can start).
	skb = alloc_skb(64, GFP_KERNEL);
	KT_ASSERT(t, skb);
	// Room for the enclosing attribute and the basic record only.
	skb_put(skb, skb_tailroom(skb) - NLA_HDRLEN - nla_total_size(12));
	KT_ASSERT_EQ(t, gnet_stats_start_copy(skb, 1, &lock, &d), 0);
	KT_EXPECT_EQ(t, gnet_stats_copy_basic(&d, &basic), 0);
	KT_EXPECT_EQ(t, gnet_stats_copy_queue(&d, &queue), -1);
	KT_EXPECT(t, !in_interrupt());
	kfree_skb(skb);
}

// An estimator parameter attribute.
struct est_attr {
	nlattr hdr;
	gnet_estimator est;
	u8 pad[2];
};

est_attr make_attr(int interval, unsigned ewma, int len = 2)
{
	est_attr a = {};
	a.hdr.nla_len = static_cast<u16>(NLA_HDRLEN + len);
	a.hdr.nla_type = 1;
	a.est.interval = static_cast<s8>(interval);
	a.est.ewma_log = static_cast<u8>(ewma);
	return a;
}

void test_estimator_rates_after_one_tick(ktest_ctx* t)
{
	spinlock_t lock;
	gnet_stats_basic b1 = {}, b2 = {};
	gnet_stats_rate_est r1 = {}, r2 = {};
	est_attr bad = make_attr(4, 0), low = make_attr(-3, 0), shrt = make_attr(0, 0, 1);
	KT_EXPECT_EQ(t, gen_new_estimator(&b1, &r1, &lock, &bad.hdr), -EINVAL);
	KT_EXPECT_EQ(t, gen_new_estimator(&b1, &r1, &lock, &low.hdr), -EINVAL);
	KT_EXPECT_EQ(t, gen_new_estimator(&b1, &r1, &lock, &shrt.hdr), -EINVAL);
	est_attr a = make_attr(-2, 0);
	KT_ASSERT_EQ(t, gen_new_estimator(&b1, &r1, &lock, &a.hdr), 0);
	KT_ASSERT_EQ(t, gen_new_estimator(&b2, &r2, &lock, &a.hdr), 0);
	{
		rtnl_guard g;
		KT_EXPECT(t, gen_estimator_active(&b1, &r1));
		KT_EXPECT(t, !gen_estimator_active(&b1, &r2));
	}
	// 1000 bytes and 10 packets in a 250 ms class with weight exponent 0.
	b1.bytes += 1000;
	b1.packets += 10;
	b2.bytes += 500;
	gen_estimator_tick(0);
	KT_EXPECT_EQ(t, r1.bps, 4000u);
	KT_EXPECT_EQ(t, r1.pps, 40u);
	KT_EXPECT_EQ(t, r2.bps, 2000u);
	// Killing one leaves the other running.
	gen_kill_estimator(&b1, &r1);
	{
		rtnl_guard g;
		KT_EXPECT(t, !gen_estimator_active(&b1, &r1));
		KT_EXPECT(t, gen_estimator_active(&b2, &r2));
	}
	b1.bytes += 1000;
	b2.bytes += 1000;
	gen_estimator_tick(0);
	KT_EXPECT_EQ(t, r1.bps, 4000u);
	KT_EXPECT_EQ(t, r2.bps, 4000u);
	// A weight of 2^-1: half way from the average to the new rate; the 8 s
	// class (interval 3) scales by 2^4.
	est_attr slow = make_attr(3, 1);
	KT_ASSERT_EQ(t, gen_replace_estimator(&b2, &r2, &lock, &slow.hdr), 0);
	b2.bytes += 16000;   // 2000 bytes per second over 8 s
	gen_estimator_tick(5);
	KT_EXPECT_EQ(t, r2.bps, 3000u);   // 4000 + (2000 - 4000) / 2
	gen_kill_estimator(&b2, &r2);
	{
		rtnl_guard g;
		KT_EXPECT(t, !gen_estimator_active(&b2, &r2));
	}
}

} // namespace

KTEST_SUITE(gen_stats, KTEST_CASE(test_dump_writes_attributes_and_the_classic_record),
	KTEST_CASE(test_estimator_rates_after_one_tick));
