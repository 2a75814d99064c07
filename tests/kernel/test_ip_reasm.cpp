// IPv4 reassembly and the fragment-queue framework: fragments in any order,
// overlaps (the later fragment wins over the data after it, the earlier over
// the data before it), duplicates, rounding of middle fragments, conflicting
// last fragments, datagrams beyond 65535 bytes, the time-out and eviction
// down to the low threshold; the framework's references, kill and re-keying
// over a family of its own.
#include <zuvex/net/inet_frag.h>
#include <zuvex/net/ip.h>
#include <zuvex/net/net_namespace.h>
#include <zuvex/sched.h>
#include <zuvex/errno.h>
#include <zuvex/jiffies.h>
#include <zuvex/ktest.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

namespace {

constexpr u32 SRC = 0x0100000a, DST = 0x0200000a;   // 10.0.0.1 -> 10.0.0.2

// The byte at payload offset o of datagram `id`, or a fragment's own tag.
u8 pattern(unsigned id, unsigned o) { return static_cast<u8>(o * 7 + id); }

skbuff* make_frag(u16 id, unsigned offset, unsigned len, bool more, int tag = -1)
{
	skbuff* skb = alloc_skb(20 + len + 16, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 16);
	auto* iph = reinterpret_cast<iphdr*>(skb_put(skb, 20));
	memset(iph, 0, 20);
	iph->version = 4;
	iph->ihl = 5;
	iph->tot_len = htons(static_cast<u16>(20 + len));
	iph->id = htons(id);
	iph->frag_off = htons(static_cast<u16>((offset >> 3) | (more ? IP_MF : 0)));
	iph->ttl = 64;
	iph->protocol = IPPROTO_UDP;
	iph->saddr = SRC;
	iph->daddr = DST;
	ip_send_check(iph);
	u8* p = skb_put(skb, len);
	for (unsigned i = 0; i < len; i++)
		p[i] = tag >= 0 ? static_cast<u8>(tag) : pattern(id, offset + i);
	skb_reset_network_header(skb);
	return skb;
}

unsigned long ipstat(unsigned idx) { return snmp_fold_field(&ipv4_mib.ip, idx); }

// Checks a glued datagram's header and that payload byte o is want(o).
template <typename Want>
bool datagram_is(ktest_ctx* t, skbuff* skb, unsigned total, Want want)
{
	KT_EXPECT_EQ(t, skb->len, 20 + total);
	const iphdr* iph = ip_hdr(skb);
	KT_EXPECT_EQ(t, ntohs(iph->tot_len), 20 + total);
	KT_EXPECT_EQ(t, iph->frag_off, 0);
	KT_EXPECT_EQ(t, ip_fast_csum(iph, 5), 0);
	auto* buf = static_cast<u8*>(kmalloc(total, GFP_KERNEL));
	if (!buf)
		return false;
	bool ok = skb_copy_bits(skb, 20, buf, static_cast<int>(total)) == 0;
	for (unsigned o = 0; ok && o < total; o++) {
		if (buf[o] != want(o)) {
			ktest_fail(t, __FILE__, __LINE__, "payload byte %u is %u, not %u", o, buf[o], want(o));
			ok = false;
		}
	}
	kfree(buf);
	return ok;
}

// The anti-wrap check binds a peer record per source, which outlives the
// test in the peer store: the cases here run without it.
struct without_peer_distance {
	int old = sysctl_ipfrag_max_dist;
	without_peer_distance() { sysctl_ipfrag_max_dist = 0; }
	~without_peer_distance() { sysctl_ipfrag_max_dist = old; }
};

bool queues_drained()
{
	return ip_reasm_queue_count(&init_net) == 0 && ip_reasm_memory(&init_net) == 0;
}

void test_fragments_in_reverse_order(ktest_ctx* t)
{
	without_peer_distance no_peers;
	KT_ASSERT(t, queues_drained());
	unsigned long oks = ipstat(IPSTATS_MIB_REASMOKS);
	// A 4000-byte datagram cut for a 1500-byte path, last piece first.
	skbuff* last = make_frag(1, 2960, 1040, false);
	skbuff* mid = make_frag(1, 1480, 1480, true);
	skbuff* first = make_frag(1, 0, 1480, true);
	KT_ASSERT(t, last && mid && first);
	KT_EXPECT_EQ(t, ip_defrag(last, IP_DEFRAG_LOCAL_DELIVER), -EINPROGRESS);
	KT_EXPECT_EQ(t, ip_defrag(mid, IP_DEFRAG_LOCAL_DELIVER), -EINPROGRESS);
	KT_EXPECT_EQ(t, ip_reasm_queue_count(&init_net), 1);
	KT_ASSERT_EQ(t, ip_defrag(first, IP_DEFRAG_LOCAL_DELIVER), 0);
	KT_EXPECT(t, datagram_is(t, first, 4000, [](unsigned o) { return pattern(1, o); }));
	KT_EXPECT_EQ(t, ipstat(IPSTATS_MIB_REASMOKS), oks + 1);
	kfree_skb(first);
	KT_EXPECT(t, queues_drained());

	// Completed by a middle piece: it is handed back holding offset 0.
	first = make_frag(2, 0, 1480, true);
	last = make_frag(2, 2960, 1040, false);
	mid = make_frag(2, 1480, 1480, true);
	KT_ASSERT(t, last && mid && first);
	KT_EXPECT_EQ(t, ip_defrag(first, IP_DEFRAG_LOCAL_DELIVER), -EINPROGRESS);
	KT_EXPECT_EQ(t, ip_defrag(last, IP_DEFRAG_LOCAL_DELIVER), -EINPROGRESS);
	KT_ASSERT_EQ(t, ip_defrag(mid, IP_DEFRAG_LOCAL_DELIVER), 0);
	KT_EXPECT(t, datagram_is(t, mid, 4000, [](unsigned o) { return pattern(2, o); }));
	kfree_skb(mid);
	KT_EXPECT(t, queues_drained());
}

// Overlaps: {offset, length, more, tag} in arrival order and the tag the
// datagram must show at each 8-byte block.
struct overlap_case {
	const char* name;
	struct {
		unsigned off, len;
		bool more;
		u8 tag;
	} frags[4];
	unsigned nfrags;
	unsigned total;
	u8 blocks[8];
};

const overlap_case overlap_cases[] = {
	// The later fragment replaces the data that follows it ...
	{ "later covers the next", { { 8, 16, false, 'b' }, { 0, 16, true, 'a' } }, 2, 24, { 'a', 'a', 'b' } },
	// ... but gives way to the data before it.
	{ "later inside the previous", { { 0, 16, true, 'a' }, { 8, 16, false, 'b' } }, 2, 24, { 'a', 'a', 'b' } },
	// An exact duplicate replaces the queued copy.
	{ "duplicate", { { 0, 8, true, 'x' }, { 0, 8, true, 'y' }, { 8, 8, false, 'z' } }, 3, 16, { 'y', 'z' } },
	// A fragment covering several queued ones frees them.
	{ "covers two", { { 8, 8, true, 'p' }, { 16, 8, true, 'q' }, { 24, 8, false, 'r' }, { 0, 24, true, 's' } }, 4,
		32, { 's', 's', 's', 'r' } },
};

void test_overlapping_fragments(ktest_ctx* t)
{
	without_peer_distance no_peers;
	u16 id = 100;
	for (const overlap_case& c : overlap_cases) {
		id++;
		int ret = -1;
		skbuff* skb = nullptr;
		for (unsigned i = 0; i < c.nfrags; i++) {
			skb = make_frag(id, c.frags[i].off, c.frags[i].len, c.frags[i].more, c.frags[i].tag);
			KT_ASSERT(t, skb);
			ret = ip_defrag(skb, IP_DEFRAG_LOCAL_DELIVER);
			if (i + 1 < c.nfrags && ret != -EINPROGRESS)
				ktest_fail(t, __FILE__, __LINE__, "%s: fragment %u gave %d", c.name, i, ret);
		}
		if (ret != 0) {
			ktest_fail(t, __FILE__, __LINE__, "%s: not reassembled (%d)", c.name, ret);
			continue;
		}
		if (!datagram_is(t, skb, c.total, [&](unsigned o) { return c.blocks[o / 8]; }))
			ktest_fail(t, __FILE__, __LINE__, "%s: wrong bytes", c.name);
		kfree_skb(skb);
		KT_EXPECT(t, queues_drained());
	}
}

void test_middle_fragment_rounded_down(ktest_ctx* t)
{
	without_peer_distance no_peers;
	skbuff* a = make_frag(200, 0, 1001, true);
	KT_ASSERT(t, a);
	KT_EXPECT_EQ(t, ip_defrag(a, IP_DEFRAG_LOCAL_DELIVER), -EINPROGRESS);
	// Only 1000 bytes of it count: a last piece from 1000 completes it.
	skbuff* b = make_frag(200, 1000, 500, false);
	KT_ASSERT(t, b);
	KT_ASSERT_EQ(t, ip_defrag(b, IP_DEFRAG_LOCAL_DELIVER), 0);
	KT_EXPECT(t, datagram_is(t, b, 1500, [](unsigned o) { return pattern(200, o); }));
	kfree_skb(b);
	KT_EXPECT(t, queues_drained());
}

void test_second_last_fragment_with_another_end(ktest_ctx* t)
{
	without_peer_distance no_peers;
	unsigned long fails = ipstat(IPSTATS_MIB_REASMFAILS);
	skbuff* last = make_frag(300, 80, 20, false);
	KT_ASSERT(t, last);
	KT_EXPECT_EQ(t, ip_defrag(last, IP_DEFRAG_LOCAL_DELIVER), -EINPROGRESS);
	skbuff* other = make_frag(300, 80, 28, false);
	KT_ASSERT(t, other);
	KT_EXPECT_EQ(t, ip_defrag(other, IP_DEFRAG_LOCAL_DELIVER), -EINVAL);
	// A fragment without payload is refused too.
	skbuff* empty = make_frag(300, 40, 0, true);
	KT_ASSERT(t, empty);
	KT_EXPECT_EQ(t, ip_defrag(empty, IP_DEFRAG_LOCAL_DELIVER), -EINVAL);
	// The queue is intact.
	skbuff* first = make_frag(300, 0, 80, true);
	KT_ASSERT(t, first);
	KT_ASSERT_EQ(t, ip_defrag(first, IP_DEFRAG_LOCAL_DELIVER), 0);
	KT_EXPECT(t, datagram_is(t, first, 100, [](unsigned o) { return pattern(300, o); }));
	kfree_skb(first);
	KT_EXPECT_EQ(t, ipstat(IPSTATS_MIB_REASMFAILS), fails);
	KT_EXPECT(t, queues_drained());
}

void test_datagram_beyond_65535_bytes(ktest_ctx* t)
{
	without_peer_distance no_peers;
	unsigned long fails = ipstat(IPSTATS_MIB_REASMFAILS);
	// 65536 payload bytes: with the header 65556.
	constexpr unsigned total = 65536, piece = 1480;
	int ret = -1;
	for (unsigned off = 0; off < total; off += piece) {
		unsigned len = total - off < piece ? total - off : piece;
		skbuff* skb = make_frag(400, off, len, off + len < total);
		KT_ASSERT(t, skb);
		ret = ip_defrag(skb, IP_DEFRAG_LOCAL_DELIVER);
		if (off + len < total)
			KT_ASSERT_EQ(t, ret, -EINPROGRESS);
	}
	KT_EXPECT_EQ(t, ret, -E2BIG);
	KT_EXPECT_EQ(t, ipstat(IPSTATS_MIB_REASMFAILS), fails + 1);
	KT_EXPECT(t, queues_drained());
}

// Restores the namespace's tunables however the test ends.
struct reasm_settings_saved {
	inet_frags_net* nf = ip_reasm_net(&init_net);
	int timeout = nf->timeout, high = nf->high_thresh, low = nf->low_thresh;
	~reasm_settings_saved()
	{
		nf->timeout = timeout;
		nf->high_thresh = high;
		nf->low_thresh = low;
	}
};

bool wait_drained()
{
	for (int i = 0; i < 2000 && !queues_drained(); i++)
		msleep(5);
	return queues_drained();
}

void test_incomplete_datagram_times_out(ktest_ctx* t)
{
	without_peer_distance no_peers;
	reasm_settings_saved saved;
	saved.nf->timeout = 20;
	unsigned long timeouts = ipstat(IPSTATS_MIB_REASMTIMEOUT), fails = ipstat(IPSTATS_MIB_REASMFAILS);
	skbuff* a = make_frag(500, 0, 800, true);
	skbuff* b = make_frag(501, 800, 8, false);
	KT_ASSERT(t, a && b);
	KT_EXPECT_EQ(t, ip_defrag(a, IP_DEFRAG_LOCAL_DELIVER), -EINPROGRESS);
	KT_EXPECT_EQ(t, ip_defrag(b, IP_DEFRAG_LOCAL_DELIVER), -EINPROGRESS);
	KT_EXPECT_EQ(t, ip_reasm_queue_count(&init_net), 2);
	KT_EXPECT(t, ip_reasm_memory(&init_net) > 800);
	KT_EXPECT(t, wait_drained());
	KT_EXPECT_EQ(t, ipstat(IPSTATS_MIB_REASMTIMEOUT), timeouts + 2);
	KT_EXPECT_EQ(t, ipstat(IPSTATS_MIB_REASMFAILS), fails + 2);
}

void test_memory_above_high_threshold_is_evicted_to_low(ktest_ctx* t)
{
	without_peer_distance no_peers;
	reasm_settings_saved saved;
	saved.nf->timeout = 5000;
	unsigned long fails = ipstat(IPSTATS_MIB_REASMFAILS), timeouts = ipstat(IPSTATS_MIB_REASMTIMEOUT);
	// 300 KiB of incomplete datagrams, one fragment each.
	int sent = 0;
	for (; sent < 200 && ip_reasm_memory(&init_net) < 300 * 1024; sent++) {
		skbuff* skb = make_frag(static_cast<u16>(1000 + sent), 0, 1480, true);
		KT_ASSERT(t, skb);
		KT_ASSERT_EQ(t, ip_defrag(skb, IP_DEFRAG_LOCAL_DELIVER), -EINPROGRESS);
		// The account never stays above the high threshold by more
		// than what one fragment adds.
		KT_EXPECT(t, ip_reasm_memory(&init_net) <= saved.high + 8192);
	}
	KT_EXPECT(t, ip_reasm_memory(&init_net) <= saved.high + 8192);
	// (A slow machine may let some expire meanwhile.)
	unsigned long timed_out = ipstat(IPSTATS_MIB_REASMTIMEOUT) - timeouts;
	unsigned long evicted = ipstat(IPSTATS_MIB_REASMFAILS) - fails - timed_out;
	KT_EXPECT(t, evicted > 0);
	KT_EXPECT_EQ(t, ip_reasm_queue_count(&init_net) + static_cast<int>(evicted + timed_out), sent);
	// The oldest went first: the first datagram's last piece starts a
	// new queue, the newest one's completes.
	skbuff* old_last = make_frag(1000, 1480, 8, false);
	skbuff* new_last = make_frag(static_cast<u16>(1000 + sent - 1), 1480, 8, false);
	KT_ASSERT(t, old_last && new_last);
	KT_EXPECT_EQ(t, ip_defrag(old_last, IP_DEFRAG_LOCAL_DELIVER), -EINPROGRESS);
	KT_ASSERT_EQ(t, ip_defrag(new_last, IP_DEFRAG_LOCAL_DELIVER), 0);
	kfree_skb(new_last);
	KT_EXPECT(t, wait_drained());
}

// The framework over a family of its own: a queue is an integer key.
struct test_queue {
	inet_frag_queue q;
	unsigned key;
};
inet_frags test_frags;
int test_secret = 1000000;
unsigned test_hashfn(inet_frag_queue* q) { return (reinterpret_cast<test_queue*>(q)->key ^ test_frags.rnd) & 63; }
void test_ctor(inet_frag_queue* q, void* arg) { reinterpret_cast<test_queue*>(q)->key = *static_cast<unsigned*>(arg); }
int test_match(inet_frag_queue* q, void* arg) { return reinterpret_cast<test_queue*>(q)->key == *static_cast<unsigned*>(arg); }
void test_expire(unsigned long data)
{
	auto* q = reinterpret_cast<inet_frag_queue*>(data);
	{
		spin_guard g(&q->lock);
		inet_frag_kill(q, &test_frags);
	}
	inet_frag_put(q, &test_frags);
}

inet_frag_queue* test_find(inet_frags_net* nf, unsigned key) __no_lock_analysis
{
	read_lock(&test_frags.lock);
	return inet_frag_find(nf, &test_frags, &key, (key ^ test_frags.rnd) & 63);
}

void test_framework_references_kill_and_rekey(ktest_ctx* t)
{
	test_frags.hashfn = test_hashfn;
	test_frags.constructor = test_ctor;
	test_frags.match = test_match;
	test_frags.frag_expire = test_expire;
	test_frags.qsize = sizeof(test_queue);
	test_frags.secret_interval = &test_secret;
	inet_frags_init(&test_frags);
	inet_frags_net nf = { .timeout = 100000, .high_thresh = 1 << 20, .low_thresh = 0 };
	inet_frags_init_net(&nf);

	inet_frag_queue* qs[20];
	for (unsigned k = 0; k < 20; k++) {
		qs[k] = test_find(&nf, k * 37);
		KT_ASSERT(t, qs[k]);
		// The caller's, the hash's and the timer's.
		KT_EXPECT_EQ(t, atomic_read(&qs[k]->refcnt), 3);
	}
	KT_EXPECT_EQ(t, nf.nqueues, 20);
	KT_EXPECT_EQ(t, atomic_read(&nf.mem), 20 * static_cast<int>(sizeof(test_queue)));
	inet_frag_queue* again = test_find(&nf, 5 * 37);
	KT_EXPECT(t, again == qs[5]);
	KT_EXPECT_EQ(t, atomic_read(&qs[5]->refcnt), 4);
	inet_frag_put(again, &test_frags);

	// Every queue is where the new seed puts it.
	u32 old = test_frags.rnd;
	for (int tries = 0; tries < 4 && test_frags.rnd == old; tries++)
		inet_frag_secret_rebuild(&test_frags);
	KT_EXPECT(t, test_frags.rnd != old);
	{
		read_lock_guard g(&test_frags.lock);
		for (unsigned h = 0; h < INETFRAGS_HASHSZ; h++)
			for (inet_frag_queue* q : list_items(&test_frags.hash[h], &inet_frag_queue::hash_link))
				KT_EXPECT_EQ(t, test_hashfn(q), h);
	}
	for (unsigned k = 0; k < 20; k++)
		KT_EXPECT(t, test_find(&nf, k * 37) == qs[k] && (inet_frag_put(qs[k], &test_frags), true));

	// Killed twice, unhashed once.
	inet_frag_kill(qs[3], &test_frags);
	KT_EXPECT_EQ(t, atomic_read(&qs[3]->refcnt), 1);
	inet_frag_kill(qs[3], &test_frags);
	KT_EXPECT_EQ(t, atomic_read(&qs[3]->refcnt), 1);
	KT_EXPECT_EQ(t, nf.nqueues, 19);
	inet_frag_put(qs[3], &test_frags);

	// Eviction takes the oldest first, down to the low threshold.
	for (unsigned k = 0; k < 20; k++)
		if (k != 3)
			inet_frag_put(qs[k], &test_frags);
	nf.low_thresh = 10 * static_cast<int>(sizeof(test_queue));
	KT_EXPECT_EQ(t, inet_frag_evictor(&nf, &test_frags), 9);
	KT_EXPECT_EQ(t, atomic_read(&nf.mem), nf.low_thresh);
	auto* oldest = reinterpret_cast<test_queue*>(list_first_entry(&nf.lru_list, &inet_frag_queue::lru_list));
	KT_EXPECT_EQ(t, oldest->key, 10u * 37);
	inet_frags_exit_net(&nf, &test_frags);
	KT_EXPECT_EQ(t, atomic_read(&nf.mem), 0);
	KT_EXPECT_EQ(t, nf.nqueues, 0);
	inet_frags_fini(&test_frags);
}

} // namespace

KTEST_SUITE(ip_reasm, KTEST_CASE(test_fragments_in_reverse_order), KTEST_CASE(test_overlapping_fragments),
	KTEST_CASE(test_middle_fragment_rounded_down), KTEST_CASE(test_second_last_fragment_with_another_end),
	KTEST_CASE(test_datagram_beyond_65535_bytes), KTEST_CASE(test_incomplete_datagram_times_out),
	KTEST_CASE(test_memory_above_high_threshold_is_evicted_to_low),
	KTEST_CASE(test_framework_references_kill_and_rekey));
