// The transform framework's databases with a test key manager and a
// "null" transform type that only the test image registers: policy order, replacement, exclusive insertion, inexact
// policies, index generation, table growth, policy and SA lifetimes with
// their notices, SAs added, updated, found and acquired, larval SAs and
// their expiry, SPI allocation, the replay window, the socket policy
// option; the algorithm descriptor tables against the cryptographic layer.
#include <zuvex/crypto_algapi.h>
#include <zuvex/errno.h>
#include <zuvex/ktest.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/highmem.h>
#include <zuvex/net/net_namespace.h>
#include <zuvex/net/skbuff.h>
#include <zuvex/net/sock.h>
#include <zuvex/net/socket.h>
#include <zuvex/net/xfrm.h>
#include "crypto_toys.h"
#include "xfrm_kt.h"

namespace {

constexpr u16 AF_INET_ = 2;

u32 ip(u8 a, u8 b, u8 c, u8 d) { return static_cast<u32>(a) | b << 8 | c << 16 | static_cast<u32>(d) << 24; }
u16 port(u16 p) { return __builtin_bswap16(p); }

template <typename Pred>
bool wait_seconds(Pred pred, int seconds)
{
	for (int i = 0; i < seconds * 10; i++) {
		if (pred())
			return true;
		msleep(100);
	}
	return pred();
}

xfrm_policy* host_policy(u32 d, u32 s, u16 dport, u32 priority)
{
	xfrm_policy* p = xfrm_policy_alloc(GFP_KERNEL);
	if (!p)
		return nullptr;
	p->family = AF_INET_;
	p->selector.family = AF_INET_;
	p->selector.daddr.a4 = d;
	p->selector.saddr.a4 = s;
	p->selector.prefixlen_d = p->selector.prefixlen_s = 32;
	p->selector.dport = port(dport);
	p->selector.dport_mask = dport ? 0xffff : 0;
	p->selector.proto = dport ? 17 : 0;
	p->priority = priority;
	return p;
}

// Inserts and hands the creator's reference to the database.
int insert(int dir, xfrm_policy* p, int excl)
{
	int err = xfrm_policy_insert(dir, p, excl);
	if (!err)
		xfrm_pol_put(p);
	return err;
}

flowi udp_flow(u32 d, u32 s, u16 dport)
{
	flowi fl = {};
	fl.daddr = d;
	fl.saddr = s;
	fl.key_proto = 17;
	fl.uli.ports.dport = port(dport);
	fl.uli.ports.sport = port(4000);
	return fl;
}

xfrm_policy* lookup_out(const flowi& fl)
{
	xfrm_policy* p = xfrm_policy_lookup(&init_net, &fl, AF_INET_, XFRM_POLICY_OUT);
	if (p)
		xfrm_pol_put(p);   // the database still holds it
	return p;
}

void policy_order_replace_and_exclusive(ktest_ctx* t)
{
	xfrm_scope xs(t);
	KT_ASSERT(t, xs.ok);
	u32 a = ip(127, 0, 0, 2), b = ip(127, 0, 0, 1);
	xfrm_policy* p10 = host_policy(a, b, 500, 10);
	xfrm_policy* p5 = host_policy(a, b, 0, 5);
	xfrm_policy* p5b = host_policy(a, b, 501, 5);
	KT_ASSERT(t, p10 && p5 && p5b);
	unsigned before = xfrm_policy_count(&init_net, XFRM_POLICY_OUT);
	KT_ASSERT_EQ(t, insert(XFRM_POLICY_OUT, p10, 0), 0);
	KT_ASSERT_EQ(t, insert(XFRM_POLICY_OUT, p5, 0), 0);
	KT_ASSERT_EQ(t, insert(XFRM_POLICY_OUT, p5b, 0), 0);
	KT_EXPECT_EQ(t, xfrm_policy_count(&init_net, XFRM_POLICY_OUT), before + 3);
	// Indexes carry the direction; the generator advances by 8.
	KT_EXPECT_EQ(t, p10->index & 7, 1u);
	KT_EXPECT_EQ(t, p5->index - p10->index, 8u);
	// Lower priority values first; equal ones in insertion order.
	flowi f500 = udp_flow(a, b, 500), f501 = udp_flow(a, b, 501);
	KT_EXPECT_EQ(t, lookup_out(f500), p5);
	KT_EXPECT_EQ(t, lookup_out(f501), p5);
	// Same selector: replaced, keeping the index; exclusive: refused.
	xfrm_policy* r = host_policy(a, b, 0, 3);
	u32 index = p5->index;
	xfrm_pol_hold(p5);
	KT_ASSERT_EQ(t, insert(XFRM_POLICY_OUT, r, 0), 0);
	KT_EXPECT_EQ(t, r->index, index);
	KT_EXPECT(t, p5->walk.dead);
	xfrm_pol_put(p5);
	KT_EXPECT_EQ(t, xfrm_policy_count(&init_net, XFRM_POLICY_OUT), before + 3);
	xfrm_policy* x = host_policy(a, b, 0, 1);
	KT_EXPECT_EQ(t, insert(XFRM_POLICY_OUT, x, 1), -EEXIST);
	x->walk.dead = 1;
	xfrm_pol_put(x);
	// An inexact policy wins only with a strictly lower value.
	xfrm_policy* wide = host_policy(a, 0, 0, 3);
	wide->selector.prefixlen_s = 0;
	KT_ASSERT_EQ(t, insert(XFRM_POLICY_OUT, wide, 0), 0);
	KT_EXPECT_EQ(t, lookup_out(f500), r);
	xfrm_policy* wider = host_policy(a, ip(127, 0, 0, 0), 0, 2);
	wider->selector.prefixlen_s = 8;
	KT_ASSERT_EQ(t, insert(XFRM_POLICY_OUT, wider, 0), 0);
	KT_EXPECT_EQ(t, lookup_out(f500), wider);
	// By index and by selector, with deletion.
	int err = 1;
	xfrm_policy* got = xfrm_policy_byid(&init_net, XFRM_POLICY_TYPE_MAIN, XFRM_POLICY_IN, r->index, 0, &err);
	KT_EXPECT(t, !got);
	KT_EXPECT_EQ(t, err, -ENOENT);
	got = xfrm_policy_byid(&init_net, XFRM_POLICY_TYPE_MAIN, XFRM_POLICY_OUT, r->index, 1, &err);
	KT_EXPECT_EQ(t, got, r);
	if (got)
		xfrm_pol_put(got);
	got = xfrm_policy_bysel_ctx(&init_net, XFRM_POLICY_TYPE_MAIN, XFRM_POLICY_OUT, &p10->selector, nullptr, 1, &err);
	KT_EXPECT_EQ(t, got, p10);
	if (got) {
		KT_EXPECT_EQ(t, xfrm_policy_delete(got, XFRM_POLICY_OUT), -ENOENT);
		xfrm_pol_put(got);
	}
	KT_EXPECT_EQ(t, lookup_out(f501), wider);
	KT_EXPECT_EQ(t, xfrm_policy_flush(&init_net, XFRM_POLICY_TYPE_MAIN, nullptr), 0);
	KT_EXPECT(t, !lookup_out(f501));
	KT_EXPECT_EQ(t, xfrm_policy_count(&init_net, XFRM_POLICY_OUT), before);
}

// What a policy walk saw of the test's policies (priorities 900 and up):
// their priorities in order and directions, stopping once at the second.
struct policy_walk_seen {
	u32 priorities[8];
	int dirs[8];
	int n;
	bool stopped;
};

int note_policy(xfrm_policy* pol, int dir, int, void* data)
{
	auto* seen = static_cast<policy_walk_seen*>(data);
	if (pol->priority < 900 || seen->n == 8)
		return 0;
	if (seen->n == 1 && !seen->stopped) {
		seen->stopped = true;
		return -EAGAIN;
	}
	seen->priorities[seen->n] = pol->priority;
	seen->dirs[seen->n++] = dir;
	return 0;
}

// A policy walk stopped by its callback resumes at the policy it stopped
// on, sees every live policy once with its direction, and a walk of a type
// nobody has is empty.
void policy_walks_resume_at_the_refused_policy(ktest_ctx* t)
{
	xfrm_scope xs(t);
	KT_ASSERT(t, xs.ok);
	u32 s = ip(127, 0, 0, 1);
	constexpr int dirs[] = { XFRM_POLICY_OUT, XFRM_POLICY_IN, XFRM_POLICY_OUT };
	for (u32 i = 0; i < 3; i++) {
		xfrm_policy* p = host_policy(ip(127, 0, 0, static_cast<u8>(20 + i)), s, 0, 900 + i);
		KT_ASSERT(t, p);
		KT_ASSERT_EQ(t, insert(dirs[i], p, 0), 0);
	}
	policy_walk_seen seen = {};
	xfrm_policy_walker w;
	xfrm_policy_walk_init(&w, 255);
	KT_EXPECT_EQ(t, xfrm_policy_walk(&init_net, &w, note_policy, &seen), -EAGAIN);
	KT_EXPECT_EQ(t, seen.n, 1);
	KT_EXPECT_EQ(t, xfrm_policy_walk(&init_net, &w, note_policy, &seen), 0);
	// Over: a further pass sees nothing.
	KT_EXPECT_EQ(t, xfrm_policy_walk(&init_net, &w, note_policy, &seen), 0);
	xfrm_policy_walk_done(&w);
	KT_ASSERT_EQ(t, seen.n, 3);
	u32 sum = 0;
	for (int i = 0; i < 3; i++) {
		sum += seen.priorities[i];
		KT_EXPECT_EQ(t, seen.dirs[i], dirs[seen.priorities[i] - 900]);
	}
	KT_EXPECT_EQ(t, sum, 900u + 901u + 902u);
	// No policy of the sub type exists.
	xfrm_policy_walk_init(&w, 1);
	seen = {};
	KT_EXPECT_EQ(t, xfrm_policy_walk(&init_net, &w, note_policy, &seen), -ENOENT);
	xfrm_policy_walk_done(&w);
	KT_EXPECT_EQ(t, xfrm_policy_flush(&init_net, XFRM_POLICY_TYPE_MAIN, nullptr), 0);
}

// The garbage list once reused the chain link, so a second delete of a
// killed policy found it "linked", took it off the garbage list and
// counted it out of its direction twice.
void second_delete_of_a_killed_policy_unlinked_it_again(ktest_ctx* t)
{
	xfrm_scope xs(t);
	KT_ASSERT(t, xs.ok);
	unsigned before = xfrm_policy_count(&init_net, XFRM_POLICY_IN);
	xfrm_policy* p = host_policy(ip(127, 0, 0, 7), ip(127, 0, 0, 1), 0, 1);
	KT_ASSERT(t, p);
	KT_ASSERT_EQ(t, insert(XFRM_POLICY_IN, p, 0), 0);
	xfrm_pol_hold(p);
	KT_EXPECT_EQ(t, xfrm_policy_delete(p, XFRM_POLICY_IN), 0);
	KT_EXPECT_EQ(t, xfrm_policy_delete(p, XFRM_POLICY_IN), -ENOENT);
	KT_EXPECT_EQ(t, xfrm_policy_count(&init_net, XFRM_POLICY_IN), before);
	// The garbage work leaves the test's reference alone.
	KT_EXPECT(t, wait_seconds([&] { return atomic_read(&p->refcnt) == 1; }, 5));
	xfrm_pol_put(p);
}

void policy_table_grows_from_8_to_16(ktest_ctx* t)
{
	xfrm_scope xs(t);
	KT_ASSERT(t, xs.ok);
	xfrm_policy_flush_work();
	unsigned buckets = xfrm_policy_bucket_count(&init_net, XFRM_POLICY_FWD);
	unsigned before = xfrm_policy_count(&init_net, XFRM_POLICY_FWD);
	if (buckets != 8 || before)
		return;   // grown by an earlier suite of this boot
	xfrm_policy* p[8];
	for (unsigned i = 0; i < 8; i++) {
		p[i] = host_policy(ip(10, 0, 0, static_cast<u8>(i)), ip(10, 1, 0, 1), 0, i);
		KT_ASSERT(t, p[i]);
		KT_ASSERT_EQ(t, insert(XFRM_POLICY_FWD, p[i], 0), 0);
		xfrm_policy_flush_work();
		KT_EXPECT_EQ(t, xfrm_policy_bucket_count(&init_net, XFRM_POLICY_FWD), i < 7 ? 8u : 16u);
	}
	for (unsigned i = 0; i < 8; i++) {
		flowi fl = udp_flow(ip(10, 0, 0, static_cast<u8>(i)), ip(10, 1, 0, 1), 9);
		xfrm_policy* got = xfrm_policy_lookup(&init_net, &fl, AF_INET_, XFRM_POLICY_FWD);
		KT_EXPECT_EQ(t, got, p[i]);
		if (got)
			xfrm_pol_put(got);
	}
}

void policy_lifetimes_give_notices(ktest_ctx* t)
{
	xfrm_scope xs(t);
	KT_ASSERT(t, xs.ok);
	xfrm_policy* p = host_policy(ip(127, 0, 0, 9), ip(127, 0, 0, 1), 0, 0);
	KT_ASSERT(t, p);
	p->lft.soft_add_expires_seconds = 1;
	p->lft.hard_add_expires_seconds = 3;
	unsigned before = xfrm_policy_count(&init_net, XFRM_POLICY_IN);
	KT_ASSERT_EQ(t, insert(XFRM_POLICY_IN, p, 0), 0);
	KT_EXPECT(t, wait_seconds([] { return km_seen.pol_hard > 0; }, 10));
	KT_EXPECT_EQ(t, km_seen.pol_soft, 1);
	KT_EXPECT_EQ(t, km_seen.pol_hard, 1);
	KT_EXPECT_EQ(t, xfrm_policy_count(&init_net, XFRM_POLICY_IN), before);
}

xfrm_state* valid_sa(u32 d, u32 s, u32 spi_host, u32 reqid)
{
	xfrm_state* x = xfrm_state_alloc(&init_net);
	if (!x)
		return nullptr;
	x->id.daddr.a4 = d;
	x->props.saddr.a4 = s;
	x->id.spi = __builtin_bswap32(spi_host);
	x->id.proto = IPPROTO_XFRM_ESP;
	x->props.family = AF_INET_;
	x->props.mode = XFRM_MODE_TRANSPORT;
	x->props.reqid = reqid;
	x->sel.family = AF_INET_;
	x->sel.daddr.a4 = d;
	x->sel.saddr.a4 = s;
	x->sel.prefixlen_d = x->sel.prefixlen_s = 32;
	return x;
}

void drop_unused(xfrm_state* x)
{
	x->km.state = XFRM_STATE_DEAD;
	xfrm_state_put(x);
}

void sas_added_updated_found(ktest_ctx* t)
{
	xfrm_scope xs(t);
	KT_ASSERT(t, xs.ok);
	u32 d = ip(127, 0, 0, 2), s = ip(127, 0, 0, 1);
	xfrm_state* x = valid_sa(d, s, 0x1000, 1);
	KT_ASSERT(t, x);
	KT_ASSERT_EQ(t, xfrm_init_state(x), 0);
	KT_EXPECT_EQ(t, x->km.state, XFRM_STATE_VALID);
	KT_EXPECT_EQ(t, x->props.header_len, 8);
	KT_EXPECT_EQ(t, xfrm_state_mtu(x, 1500), 1492u);
	KT_ASSERT_EQ(t, xfrm_state_add(x), 0);
	xfrm_state* dup = valid_sa(d, s, 0x1000, 2);
	KT_EXPECT_EQ(t, xfrm_state_add(dup), -EEXIST);
	drop_unused(dup);
	xfrm_state* found = xfrm_state_lookup(&init_net, &x->id.daddr, x->id.spi, IPPROTO_XFRM_ESP, AF_INET_);
	KT_EXPECT_EQ(t, found, x);
	if (found)
		xfrm_state_put(found);
	xfrm_address da = {}, sa = {};
	da.a4 = d;
	sa.a4 = s;
	found = xfrm_stateonly_find(&init_net, &da, &sa, AF_INET_, XFRM_MODE_TRANSPORT, IPPROTO_XFRM_ESP, 1);
	KT_EXPECT_EQ(t, found, x);
	if (found)
		xfrm_state_put(found);
	// An update copies the limits into the existing SA.
	xfrm_state* u = valid_sa(d, s, 0x1000, 1);
	u->lft.hard_byte_limit = 12345;
	KT_EXPECT_EQ(t, xfrm_state_update(u), 0);
	KT_EXPECT_EQ(t, x->lft.hard_byte_limit, 12345ull);
	drop_unused(u);
	xfrm_state* none = valid_sa(d, s, 0x2000, 1);
	KT_EXPECT_EQ(t, xfrm_state_update(none), -ESRCH);
	drop_unused(none);
	// No type for AH: the SA cannot become valid.
	xfrm_state* ah = valid_sa(d, s, 0x3000, 1);
	ah->id.proto = IPPROTO_XFRM_AH;
	KT_EXPECT_EQ(t, xfrm_init_state(ah), -EPROTONOSUPPORT);
	drop_unused(ah);
	xfrm_sadinfo si;
	xfrm_sad_getinfo(&init_net, &si);
	KT_EXPECT(t, si.sadcnt >= 1);
	// Deletion, twice.
	xfrm_state* y = valid_sa(d, s, 0x1001, 1);
	KT_ASSERT_EQ(t, xfrm_init_state(y), 0);
	xfrm_state_hold(y);
	KT_ASSERT_EQ(t, xfrm_state_add(y), 0);
	KT_EXPECT_EQ(t, xfrm_state_delete(y), 0);
	KT_EXPECT_EQ(t, xfrm_state_delete(y), -ESRCH);
	xfrm_state_put(y);
	// Past the hard byte limit the SA expires at once and is deleted
	// with a hard notice.
	xfrm_state_hold(x);
	x->curlft.bytes = 12345;
	KT_EXPECT_EQ(t, xfrm_state_check_expire(x), -EINVAL);
	KT_EXPECT(t, x->km.state == XFRM_STATE_EXPIRED || x->km.state == XFRM_STATE_DEAD);
	KT_EXPECT(t, wait_seconds([&] { return x->km.state == XFRM_STATE_DEAD; }, 10));
	KT_EXPECT_EQ(t, km_seen.sa_hard, 1);
	xfrm_state_put(x);
}

void acquire_larvals_and_spis(ktest_ctx* t)
{
	xfrm_scope xs(t);
	KT_ASSERT(t, xs.ok);
	u32 d = ip(127, 0, 0, 2), s = ip(127, 0, 0, 1);
	xfrm_address da = {}, sa = {};
	da.a4 = d;
	sa.a4 = s;
	xfrm_tmpl tmpl = {};
	tmpl.id.proto = IPPROTO_XFRM_ESP;
	tmpl.reqid = 7;
	tmpl.mode = XFRM_MODE_TRANSPORT;
	flowi fl = udp_flow(d, s, 53);
	// Nobody accepts: no SA.
	km_seen.acquire_answer = -EINVAL;
	int err = 0;
	xfrm_state* x = xfrm_state_find(&da, &sa, &fl, &tmpl, nullptr, &err, AF_INET_);
	KT_EXPECT(t, !x);
	KT_EXPECT_EQ(t, err, -ESRCH);
	// The key manager takes it: a larval SA in acquire state.
	km_seen.acquire_answer = 0;
	x = xfrm_state_find(&da, &sa, &fl, &tmpl, nullptr, &err, AF_INET_);
	KT_ASSERT(t, x);
	KT_EXPECT_EQ(t, x->km.state, XFRM_STATE_ACQ);
	KT_EXPECT_EQ(t, x->props.reqid, 7u);
	KT_EXPECT_EQ(t, km_seen.acquires, 2);
	// While it is pending: -EAGAIN.
	err = 0;
	KT_EXPECT(t, !xfrm_state_find(&da, &sa, &fl, &tmpl, nullptr, &err, AF_INET_));
	KT_EXPECT_EQ(t, err, -EAGAIN);
	xfrm_state* same = xfrm_find_acq(&init_net, XFRM_MODE_TRANSPORT, 7, IPPROTO_XFRM_ESP, &da, &sa, 0, AF_INET_);
	KT_EXPECT_EQ(t, same, x);
	if (same)
		xfrm_state_put(same);
	// SPIs: exactly the one asked for, then taken.
	KT_EXPECT_EQ(t, xfrm_alloc_spi(x, 0x200, 0x200), 0);
	KT_EXPECT_EQ(t, x->id.spi, __builtin_bswap32(0x200u));
	xfrm_state* other = xfrm_find_acq(&init_net, XFRM_MODE_TRANSPORT, 8, IPPROTO_XFRM_ESP, &da, &sa, 1, AF_INET_);
	KT_ASSERT(t, other);
	KT_EXPECT_EQ(t, xfrm_alloc_spi(other, 0x200, 0x200), -ENOENT);
	KT_EXPECT_EQ(t, xfrm_alloc_spi(other, 0x300, 0x3ff), 0);
	u32 spi = __builtin_bswap32(other->id.spi);
	KT_EXPECT(t, spi >= 0x300 && spi <= 0x3ff);
	xfrm_state* by_spi = xfrm_state_lookup(&init_net, &da, other->id.spi, IPPROTO_XFRM_ESP, AF_INET_);
	KT_EXPECT_EQ(t, by_spi, other);
	if (by_spi)
		xfrm_state_put(by_spi);
	xfrm_state_put(other);
	xfrm_state_put(x);
	u32 s1 = xfrm_get_acqseq(), s2 = xfrm_get_acqseq();
	KT_EXPECT(t, s1 && s2 && s2 == s1 + 1);
}

void larval_sa_expires_then_goes(ktest_ctx* t)
{
	xfrm_scope xs(t);
	KT_ASSERT(t, xs.ok);
	xfrm_tunables* tun = xfrm_ns_tunables(&init_net);
	KT_EXPECT_EQ(t, tun->acq_expires, 30u);
	KT_EXPECT_EQ(t, tun->larval_drop, 1);
	tun->acq_expires = 1;
	xfrm_address da = {}, sa = {};
	da.a4 = ip(127, 0, 0, 5);
	sa.a4 = ip(127, 0, 0, 1);
	xfrm_state* x = xfrm_find_acq(&init_net, XFRM_MODE_TRANSPORT, 9, IPPROTO_XFRM_ESP, &da, &sa, 1, AF_INET_);
	tun->acq_expires = 30;
	KT_ASSERT(t, x);
	KT_EXPECT_EQ(t, x->km.state, XFRM_STATE_ACQ);
	// One second in acquire state, then expired, then two seconds later gone.
	KT_EXPECT(t, wait_seconds([&] { return x->km.state == XFRM_STATE_EXPIRED; }, 10));
	KT_EXPECT(t, wait_seconds([&] { return x->km.state == XFRM_STATE_DEAD; }, 10));
	KT_EXPECT(t, !xfrm_find_acq(&init_net, XFRM_MODE_TRANSPORT, 9, IPPROTO_XFRM_ESP, &da, &sa, 0, AF_INET_));
	xfrm_state_put(x);
}

void replay_window_of_32_bits(ktest_ctx* t)
{
	xfrm_state* x = valid_sa(ip(127, 0, 0, 2), ip(127, 0, 0, 1), 0x77, 0);
	KT_ASSERT(t, x);
	x->props.replay_window = 64;
	auto seq = [](u32 v) { return __builtin_bswap32(v); };
	KT_EXPECT_EQ(t, xfrm_replay_check(x, nullptr, seq(0)), -EINVAL);
	KT_EXPECT_EQ(t, xfrm_replay_check(x, nullptr, seq(1)), 0);
	xfrm_replay_advance(x, seq(100));
	KT_EXPECT_EQ(t, x->replay.seq, 100u);
	// The bitmap has 32 bits whatever the window says.
	KT_EXPECT_EQ(t, xfrm_replay_check(x, nullptr, seq(68)), -EINVAL);
	KT_EXPECT_EQ(t, x->stats.replay_window, 1u);
	KT_EXPECT_EQ(t, xfrm_replay_check(x, nullptr, seq(69)), 0);
	xfrm_replay_advance(x, seq(99));
	KT_EXPECT_EQ(t, xfrm_replay_check(x, nullptr, seq(99)), -EINVAL);
	KT_EXPECT_EQ(t, xfrm_replay_check(x, nullptr, seq(100)), -EINVAL);
	KT_EXPECT_EQ(t, x->stats.replay, 2u);
	KT_EXPECT_EQ(t, xfrm_replay_check(x, nullptr, seq(101)), 0);
	xfrm_replay_advance(x, seq(140));
	KT_EXPECT_EQ(t, x->replay.bitmap, 1u);
	drop_unused(x);
	xfrm_state_flush_work();
}

void sa_soft_and_hard_lifetimes(ktest_ctx* t)
{
	xfrm_scope xs(t);
	KT_ASSERT(t, xs.ok);
	xfrm_state* x = valid_sa(ip(127, 0, 0, 3), ip(127, 0, 0, 1), 0x4000, 3);
	KT_ASSERT(t, x);
	KT_ASSERT_EQ(t, xfrm_init_state(x), 0);
	x->lft.soft_add_expires_seconds = 1;
	x->lft.hard_add_expires_seconds = 3;
	xfrm_state_hold(x);
	KT_ASSERT_EQ(t, xfrm_state_add(x), 0);
	KT_EXPECT(t, wait_seconds([] { return km_seen.sa_hard > 0; }, 10));
	KT_EXPECT_EQ(t, km_seen.sa_soft, 1);
	KT_EXPECT_EQ(t, km_seen.sa_hard, 1);
	KT_EXPECT_EQ(t, x->km.state, XFRM_STATE_DEAD);
	KT_EXPECT(t, !xfrm_state_lookup(&init_net, &x->id.daddr, x->id.spi, IPPROTO_XFRM_ESP, AF_INET_));
	xfrm_state_put(x);
}

void socket_policy_option(ktest_ctx* t)
{
	static u8 blob[5000] = { 7, 0, 0, 0 };
	auto* sk = static_cast<sock*>(kzalloc(sizeof(sock), GFP_KERNEL));
	KT_ASSERT(t, sk);
	sk->sk_family = AF_INET_;
	KT_EXPECT_EQ(t, xfrm_user_policy(sk, 0, ktest_kbuf(blob), 5000), -EMSGSIZE);
	KT_EXPECT_EQ(t, xfrm_user_policy(sk, 0, ktest_kbuf(blob), 0), -EMSGSIZE);
	KT_EXPECT_EQ(t, xfrm_user_policy(sk, 0, ktest_kbuf(blob), 16), -EINVAL);
	{
		xfrm_scope xs(t);
		km_seen.compile_dir = XFRM_POLICY_OUT;
		unsigned before = xfrm_policy_count(&init_net, XFRM_POLICY_OUT + XFRM_POLICY_MAX);
		KT_EXPECT_EQ(t, xfrm_user_policy(sk, 0, ktest_kbuf(blob), 16), 0);
		auto* pol = static_cast<xfrm_policy*>(sk->sk_policy[XFRM_POLICY_OUT]);
		KT_ASSERT(t, pol);
		KT_EXPECT_EQ(t, pol->priority, 7u);
		KT_EXPECT_EQ(t, pol->index & 7, static_cast<u32>(XFRM_POLICY_OUT + XFRM_POLICY_MAX));
		KT_EXPECT_EQ(t, xfrm_policy_count(&init_net, XFRM_POLICY_OUT + XFRM_POLICY_MAX), before + 1);
		flowi fl = udp_flow(ip(1, 2, 3, 4), ip(5, 6, 7, 8), 9);
		xfrm_policy* got = xfrm_sk_policy_lookup(sk, XFRM_POLICY_OUT, &fl);
		KT_EXPECT_EQ(t, got, pol);
		if (got)
			xfrm_pol_put(got);
		xfrm_sk_free_policy(sk);
		KT_EXPECT(t, !sk->sk_policy[XFRM_POLICY_OUT]);
		KT_EXPECT_EQ(t, xfrm_policy_count(&init_net, XFRM_POLICY_OUT + XFRM_POLICY_MAX), before);
	}
	kfree(sk);
}

// A sock's policy copied for a new connection kept the allocation's
// reference besides the one of its link, so that it was never freed.
void copied_socket_policy_kept_an_extra_reference(ktest_ctx* t)
{
	static u8 blob[16] = { 9, 0, 0, 0 };
	auto* parent = static_cast<sock*>(kzalloc(sizeof(sock), GFP_KERNEL));
	auto* child = static_cast<sock*>(kzalloc(sizeof(sock), GFP_KERNEL));
	KT_ASSERT(t, parent && child);
	parent->sk_family = child->sk_family = AF_INET_;
	{
		xfrm_scope xs(t);
		km_seen.compile_dir = XFRM_POLICY_OUT;
		unsigned before = xfrm_policy_count(&init_net, XFRM_POLICY_OUT + XFRM_POLICY_MAX);
		KT_ASSERT_EQ(t, xfrm_user_policy(parent, 0, ktest_kbuf(blob), 16), 0);
		auto* pol = static_cast<xfrm_policy*>(parent->sk_policy[XFRM_POLICY_OUT]);
		KT_ASSERT(t, pol);
		KT_ASSERT_EQ(t, xfrm_sk_copy_policies(child, parent), 0);
		auto* copy = static_cast<xfrm_policy*>(child->sk_policy[XFRM_POLICY_OUT]);
		KT_ASSERT(t, copy && copy != pol);
		// Held as the original is: by its link alone.
		KT_EXPECT_EQ(t, atomic_read(&copy->refcnt), atomic_read(&pol->refcnt));
		KT_EXPECT_EQ(t, xfrm_policy_count(&init_net, XFRM_POLICY_OUT + XFRM_POLICY_MAX), before + 2);
		xfrm_sk_free_policy(child);
		xfrm_sk_free_policy(parent);
		KT_EXPECT_EQ(t, xfrm_policy_count(&init_net, XFRM_POLICY_OUT + XFRM_POLICY_MAX), before);
	}
	kfree(child);
	kfree(parent);
}

// Closing a socket left its policies linked (and counted) for good.
void socket_policies_outlived_their_socket(ktest_ctx* t)
{
	static u8 blob[16] = { 5, 0, 0, 0 };
	xfrm_scope xs(t);
	km_seen.compile_dir = XFRM_POLICY_IN;
	unsigned before = xfrm_policy_count(&init_net, XFRM_POLICY_IN + XFRM_POLICY_MAX);
	socket* so = nullptr;
	KT_ASSERT_EQ(t, sock_create_kern(AF_INET_, 2, 0, &so), 0);
	KT_EXPECT_EQ(t, xfrm_user_policy(so->sk, 0, ktest_kbuf(blob), 16), 0);
	KT_EXPECT_EQ(t, xfrm_policy_count(&init_net, XFRM_POLICY_IN + XFRM_POLICY_MAX), before + 1);
	sock_release(so);
	KT_EXPECT_EQ(t, xfrm_policy_count(&init_net, XFRM_POLICY_IN + XFRM_POLICY_MAX), before);
}

void algorithm_tables(ktest_ctx* t)
{
	KT_EXPECT(t, !xfrm_aalg_get_byidx(6));
	KT_EXPECT(t, !xfrm_ealg_get_byidx(10));
	xfrm_algo_desc* sha1 = xfrm_aalg_get_byidx(2);
	KT_ASSERT(t, sha1);
	KT_EXPECT_STREQ(t, sha1->name, "hmac(sha1)");
	KT_EXPECT_EQ(t, sha1->desc.sadb_alg_id, 3);
	KT_EXPECT_EQ(t, sha1->desc.sadb_alg_minbits, 160);
	KT_EXPECT_EQ(t, sha1->uinfo.auth.icv_truncbits, 96);
	KT_EXPECT(t, !xfrm_ealg_get_byname("des3_ede", 1));
	KT_EXPECT(t, !xfrm_aead_get_byname("rfc4106(gcm(aes))", 96, 0));
	KT_EXPECT(t, !xfrm_aalg_get_byid(3));
	// deflate is there, through the cryptographic layer.
	xfrm_algo_desc* deflate = xfrm_calg_get_byname("deflate", 1);
	KT_ASSERT(t, deflate);
	KT_EXPECT_EQ(t, deflate->uinfo.comp.threshold, 90);
	KT_EXPECT_EQ(t, xfrm_calg_get_byid(2), deflate);
	KT_EXPECT(t, !xfrm_calg_get_byid(3));
	KT_EXPECT(t, !xfrm_calg_get_byname("lzjh", 1));
	xfrm_probe_algs();
	KT_EXPECT_EQ(t, xfrm_count_enc_supported(), 0);
	KT_EXPECT_EQ(t, xfrm_count_auth_supported(), 0);
	KT_EXPECT(t, xfrm_calg_get_byname("deflate", 0));
	// A digest the test registers under a table's name is found and
	// counted, and forgotten by the next probe once it is gone.
	crypto_alg a = kt_sha1_alg();
	strlcpy(a.cra_name, "digest_null", sizeof(a.cra_name));
	KT_ASSERT_EQ(t, crypto_register_alg(&a), 0);
	KT_EXPECT(t, !xfrm_aalg_get_byname("digest_null", 0));
	KT_EXPECT(t, xfrm_aalg_get_byname("digest_null", 1) == xfrm_aalg_get_byidx(0));
	KT_EXPECT_EQ(t, xfrm_count_auth_supported(), 1);
	KT_EXPECT_EQ(t, crypto_unregister_alg(&a), 0);
	xfrm_probe_algs();
	KT_EXPECT_EQ(t, xfrm_count_auth_supported(), 0);
}

int count_walked(xfrm_state* x, int, void* data)
{
	auto* seen = static_cast<int*>(data);
	// The test's SAs only; fail once at the second to stop the walk there.
	if (x->props.reqid != 77)
		return 0;
	if (++seen[0] == 2 && !seen[1]) {
		seen[1] = 1;
		--seen[0];
		return -EAGAIN;
	}
	return 0;
}

void sa_walks_resume_and_tables_grow(ktest_ctx* t)
{
	xfrm_scope xs(t);
	KT_ASSERT(t, xs.ok);
	xfrm_state_flush_work();
	unsigned buckets = xfrm_state_bucket_count(&init_net);
	u32 d = ip(127, 0, 0, 4), s = ip(127, 0, 0, 1);
	// Nine SAs of one address pair and request id share a chain: the
	// table doubles once there are more SAs than buckets.
	for (u32 i = 0; i < 9; i++) {
		xfrm_state* x = valid_sa(d, s, 0x5000 + i, 77);
		KT_ASSERT(t, x);
		KT_ASSERT_EQ(t, xfrm_state_add(x), 0);
	}
	xfrm_state_flush_work();
	if (buckets == 8)
		KT_EXPECT_EQ(t, xfrm_state_bucket_count(&init_net), 16u);
	xfrm_address da = {};
	da.a4 = d;
	for (u32 i = 0; i < 9; i++) {
		xfrm_state* x = xfrm_state_lookup(&init_net, &da, __builtin_bswap32(0x5000 + i), IPPROTO_XFRM_ESP, AF_INET_);
		KT_EXPECT(t, x);
		if (x)
			xfrm_state_put(x);
	}
	// A walk stopped by its callback resumes at the entry it stopped on.
	int seen[2] = {};
	xfrm_state_walker w;
	xfrm_state_walk_init(&w, IPSEC_PROTO_ANY);
	KT_EXPECT_EQ(t, xfrm_state_walk(&init_net, &w, count_walked, seen), -EAGAIN);
	KT_EXPECT_EQ(t, seen[0], 1);
	KT_EXPECT_EQ(t, xfrm_state_walk(&init_net, &w, count_walked, seen), 0);
	xfrm_state_walk_done(&w);
	KT_EXPECT_EQ(t, seen[0], 9);
	// Nothing of another protocol: an empty walk.
	xfrm_state_walk_init(&w, IPPROTO_XFRM_AH);
	KT_EXPECT_EQ(t, xfrm_state_walk(&init_net, &w, count_walked, seen), -ENOENT);
	xfrm_state_walk_done(&w);
	KT_EXPECT_EQ(t, xfrm_state_flush(&init_net, IPSEC_PROTO_ANY, nullptr), 0);
	KT_EXPECT(t, !xfrm_state_lookup(&init_net, &da, __builtin_bswap32(0x5000), IPPROTO_XFRM_ESP, AF_INET_));
}

// What the integrity walk hands over, copied out piece by piece.
struct icv_sink {
	u8 out[6000];
	unsigned at;
	int pieces;
};

int icv_collect(void* desc, scatterlist* sg, unsigned len)
{
	auto* k = static_cast<icv_sink*>(desc);
	if (k->at + len > sizeof(k->out))
		return -ENOSPC;
	scatterwalk_map_and_copy(k->out + k->at, sg, 0, len, 0);
	k->at += len;
	k->pieces++;
	return 0;
}

u8 icv_byte(unsigned i) { return static_cast<u8>(i * 13 + (i >> 8)); }

void icv_walk_over_linear_data_fragments_and_chained_buffers(ktest_ctx* t)
{
	skbuff* skb = alloc_skb(256, GFP_KERNEL);
	skbuff* child = alloc_skb(1024, GFP_KERNEL);
	page* a = alloc_page(GFP_HIGHUSER);
	page* b = alloc_page(GFP_HIGHUSER);
	if (!skb || !child || !a || !b) {
		ktest_fail(t, __FILE__, __LINE__, "no memory");
		return;
	}
	// 100 linear bytes, 3000 at offset 10 of page a, 2000 of page b, then
	// a chained buffer of 500: 5600 bytes in all.
	u8* p = skb_put(skb, 100);
	for (unsigned i = 0; i < 100; i++)
		p[i] = icv_byte(i);
	auto* va = static_cast<u8*>(kmap_atomic(a, KM_USER0));
	for (unsigned i = 0; i < 3000; i++)
		va[10 + i] = icv_byte(100 + i);
	kunmap_atomic(va, KM_USER0);
	auto* vb = static_cast<u8*>(kmap_atomic(b, KM_USER0));
	for (unsigned i = 0; i < 2000; i++)
		vb[i] = icv_byte(3100 + i);
	kunmap_atomic(vb, KM_USER0);
	skb_fill_page_desc(skb, 0, a, 10, 3000);
	skb_fill_page_desc(skb, 1, b, 0, 2000);
	u8* c = skb_put(child, 500);
	for (unsigned i = 0; i < 500; i++)
		c[i] = icv_byte(5100 + i);
	skb_shinfo(skb)->frag_chain = child;
	skb->len += 5500;
	skb->data_len += 5500;
	struct {
		int offset, len, pieces;
	} rows[] = { { 50, 5000, 3 }, { 5200, 400, 1 }, { 0, 5600, 4 }, { 3099, 2, 2 }, { 100, 3000, 1 } };
	static icv_sink sink;
	for (auto& r : rows) {
		sink.at = 0;
		sink.pieces = 0;
		KT_EXPECT_EQ(t, skb_icv_walk(skb, &sink, r.offset, r.len, icv_collect), 0);
		bool same = sink.at == static_cast<unsigned>(r.len);
		for (int i = 0; same && i < r.len; i++)
			same = sink.out[i] == icv_byte(static_cast<unsigned>(r.offset + i));
		if (!same || sink.pieces != r.pieces)
			ktest_fail(t, __FILE__, __LINE__, "walk of %d bytes from %d: %u bytes in %d pieces", r.len, r.offset,
				sink.at, sink.pieces);
	}
	// The buffers own neither the pages' references nor the chain here.
	skb_shinfo(skb)->frag_chain = nullptr;
	skb_shinfo(skb)->frag_count = 0;
	skb->len -= 5500;
	skb->data_len -= 5500;
	kfree_skb(skb);
	kfree_skb(child);
	__free_page(a);
	__free_page(b);
}

} // namespace

KTEST_SUITE(xfrm, KTEST_CASE(sa_walks_resume_and_tables_grow), KTEST_CASE(policy_walks_resume_at_the_refused_policy),
	KTEST_CASE(icv_walk_over_linear_data_fragments_and_chained_buffers), KTEST_CASE(algorithm_tables), KTEST_CASE(policy_order_replace_and_exclusive),
	KTEST_CASE(second_delete_of_a_killed_policy_unlinked_it_again),
	KTEST_CASE(policy_table_grows_from_8_to_16), KTEST_CASE(policy_lifetimes_give_notices),
	KTEST_CASE(sas_added_updated_found), KTEST_CASE(acquire_larvals_and_spis), KTEST_CASE(larval_sa_expires_then_goes),
	KTEST_CASE(replay_window_of_32_bits), KTEST_CASE(sa_soft_and_hard_lifetimes), KTEST_CASE(socket_policy_option),
	KTEST_CASE(copied_socket_policy_kept_an_extra_reference), KTEST_CASE(socket_policies_outlived_their_socket));
