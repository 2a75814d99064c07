// Socket buffers: allocation sizes, fast-clone pairs freed in either
// order, expanding one of two clones, the linear boundaries, paged trim,
// pull, split, move and copy-on-write, copies and checksums over
// fragments and chains at odd offsets against a flat reference, range
// checks that must not wrap, segmentation and receive coalescing.  Every
// case ends with the descriptor caches back at their start.
#include <zuvex/net/skbuff.h>
#include <zuvex/net/socket.h>
#include <zuvex/errno.h>
#include <zuvex/err.h>
#include <zuvex/highmem.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/mm.h>
#include <zuvex/pagevec.h>
#include <zuvex/slab.h>
#include <zuvex/splice.h>
#include <zuvex/signal.h>
#include <zuvex/string.h>
#include <zuvex/textsearch.h>
#include <zuvex/preempt.h>
#include <zuvex/uaccess.h>
#include "slab_baseline.h"

namespace {

// The descriptor caches' objects in use at the start of a case, compared
// again at its end.
class skb_cache_check {
public:
	explicit skb_cache_check(ktest_ctx* t)
		: t_(t), head_(slab_cache_active(skbuff_head_cache)), fclone_(slab_cache_active(skbuff_fclone_cache))
	{
	}
	~skb_cache_check()
	{
		KT_EXPECT_EQ(t_, slab_cache_active(skbuff_head_cache), head_);
		KT_EXPECT_EQ(t_, slab_cache_active(skbuff_fclone_cache), fclone_);
	}

private:
	ktest_ctx* t_;
	unsigned long head_, fclone_;
};

u8 pattern(unsigned i) { return static_cast<u8>(i * 7 + 3); }

// A page filled with the pattern from start.
page* pattern_page(unsigned start)
{
	page* p = alloc_page(GFP_KERNEL);
	if (!p)
		return nullptr;
	u8* a = static_cast<u8*>(kmap(p));
	for (unsigned i = 0; i < PAGE_SIZE; i++)
		a[i] = pattern(start + i);
	kunmap(p);
	return p;
}

// A buffer of lin linear bytes, then fragments of the given sizes (each
// at in-page offset 100), then chain members of the given linear sizes;
// byte i of the packet is pattern(i).
skbuff* build_paged(unsigned lin, const unsigned* frags, unsigned nfrags, const unsigned* chain, unsigned nchain)
{
	skbuff* skb = alloc_skb(lin + 64, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	u8* d = skb_put(skb, lin);
	unsigned pos = 0;
	for (unsigned i = 0; i < lin; i++)
		d[i] = pattern(pos++);
	for (unsigned f = 0; f < nfrags; f++) {
		// The page holds pattern(pos - 100 + k) at k, so offset 100 starts at pos.
		page* p = pattern_page(pos - 100);
		if (!p) {
			kfree_skb(skb);
			return nullptr;
		}
		skb_add_rx_frag(skb, f, p, 100, frags[f]);
		pos += frags[f];
	}
	skbuff** tailp = &skb_shinfo(skb)->frag_chain;
	for (unsigned c = 0; c < nchain; c++) {
		skbuff* m = alloc_skb(chain[c], GFP_KERNEL);
		if (!m) {
			kfree_skb(skb);
			return nullptr;
		}
		u8* md = skb_put(m, chain[c]);
		for (unsigned i = 0; i < chain[c]; i++)
			md[i] = pattern(pos++);
		*tailp = m;
		tailp = &m->next;
		skb->len += chain[c];
		skb->data_len += chain[c];
	}
	return skb;
}

bool bytes_match(const u8* p, unsigned from, unsigned n)
{
	for (unsigned i = 0; i < n; i++)
		if (p[i] != pattern(from + i))
			return false;
	return true;
}

// The whole packet read back equals the pattern from start.
bool packet_matches(const skbuff* skb, unsigned start)
{
	auto* buf = static_cast<u8*>(kmalloc(skb->len + 1, GFP_KERNEL));
	if (!buf)
		return false;
	bool ok = skb_copy_bits(skb, 0, buf, skb->len) == 0 && bytes_match(buf, start, skb->len);
	kfree(buf);
	return ok;
}

void test_alloc_sizes_and_pull(ktest_ctx* t)
{
	skb_cache_check check(t);
	skbuff* skb = alloc_skb(1, GFP_KERNEL);
	KT_ASSERT(t, skb);
	KT_EXPECT_EQ(t, skb->end - skb->head, 128);
	KT_EXPECT_EQ(t, skb->footprint, 128 + sizeof(skbuff));
	KT_EXPECT_EQ(t, skb_tailroom(skb), 128);
	memset(skb_put(skb, 10), 0xab, 10);
	unsigned char* data = skb->data;
	KT_EXPECT(t, skb_pull(skb, 11) == nullptr);
	KT_EXPECT_EQ(t, skb->len, 10);
	KT_EXPECT(t, skb->data == data);
	KT_EXPECT(t, skb_pull(skb, 10) == data + 10);
	KT_EXPECT_EQ(t, skb->len, 0);
	kfree_skb(skb);
	skb = __netdev_alloc_skb(nullptr, 100, GFP_KERNEL);
	KT_ASSERT(t, skb);
	KT_EXPECT_EQ(t, skb_headroom(skb), 16);
	kfree_skb(skb);
}

void test_fclone_pair_freed_in_either_order(ktest_ctx* t)
{
	skb_cache_check check(t);
	for (int order = 0; order < 2; order++) {
		unsigned long fc = slab_cache_active(skbuff_fclone_cache);
		unsigned long hc = slab_cache_active(skbuff_head_cache);
		skbuff* a = alloc_skb_fclone(200, GFP_KERNEL);
		KT_ASSERT(t, a);
		KT_EXPECT_EQ(t, a->clone_state, SKB_FCLONE_ORIG);
		KT_EXPECT_EQ(t, slab_cache_active(skbuff_fclone_cache), fc + 1);
		skbuff* b = skb_clone(a, GFP_KERNEL);
		KT_ASSERT(t, b);
		// The companion served the clone: no head-cache object.
		KT_EXPECT_EQ(t, b->clone_state, SKB_FCLONE_CLONE);
		KT_EXPECT_EQ(t, slab_cache_active(skbuff_head_cache), hc);
		skbuff* c = skb_clone(a, GFP_KERNEL);
		KT_ASSERT(t, c);
		KT_EXPECT_EQ(t, c->clone_state, SKB_FCLONE_UNAVAILABLE);
		KT_EXPECT_EQ(t, slab_cache_active(skbuff_head_cache), hc + 1);
		KT_EXPECT_EQ(t, atomic_read(&skb_shinfo(a)->data_refs), 3);
		kfree_skb(c);
		if (order == 0) {
			kfree_skb(a);
			KT_EXPECT_EQ(t, slab_cache_active(skbuff_fclone_cache), fc + 1);
			kfree_skb(b);
		} else {
			kfree_skb(b);
			// The companion is free again and serves the next clone.
			skbuff* d = skb_clone(a, GFP_KERNEL);
			KT_ASSERT(t, d);
			KT_EXPECT(t, d == b);
			kfree_skb(d);
			KT_EXPECT_EQ(t, slab_cache_active(skbuff_fclone_cache), fc + 1);
			kfree_skb(a);
		}
		KT_EXPECT_EQ(t, slab_cache_active(skbuff_fclone_cache), fc);
	}
}

int clone_case_destructor_runs;
void clone_case_destructor(skbuff*) { clone_case_destructor_runs++; }

// A clone carries every field of the source's record but its own: links,
// owner, destructor, reference count and which descriptor it is (the
// fast-clone companion, a head-cache object, a morphed target).
void clone_takes_the_metadata_and_keeps_its_own_links(ktest_ctx* t)
{
	skb_cache_check check(t);
	skbuff* a = alloc_skb_fclone(256, GFP_KERNEL);
	KT_ASSERT(t, a);
	skb_reserve(a, 64);
	memset(skb_put(a, 100), 0x33, 100);
	skb_reset_network_header(a);
	skb_pull(a, 20);
	skb_reset_transport_header(a);
	skbuff* spare = alloc_skb(64, GFP_KERNEL);
	KT_ASSERT(t, spare);
	auto* fake_owner = reinterpret_cast<sock*>(a->head);
	a->sk = fake_owner;
	a->destructor = clone_case_destructor;
	a->stamp = 0x123456789abcll;
	for (unsigned i = 0; i < sizeof(a->cb); i++)
		a->cb[i] = static_cast<char>(i * 7 + 1);
	a->priority = 6;
	a->mark = 0xfeed;
	a->vlan_tag = 42;
	a->protocol = 0x0008;
	a->pkt_type = PACKET_OTHERHOST;
	a->ip_summed = CHECKSUM_PARTIAL;
	a->csum_start = 70;
	a->csum_offset = 16;
	a->in_ifindex = 3;
	a->tx_queue = 1;
	a->mac_len = 14;
	a->local_frag_ok = 1;
	skbuff* clones[3] = { skb_clone(a, GFP_KERNEL), skb_clone(a, GFP_KERNEL), spare };
	KT_ASSERT(t, clones[0] && clones[1]);
	KT_ASSERT(t, skb_morph(spare, a) == spare);
	const unsigned states[3] = { SKB_FCLONE_CLONE, SKB_FCLONE_UNAVAILABLE, SKB_FCLONE_UNAVAILABLE };
	for (int i = 0; i < 3; i++) {
		skbuff* n = clones[i];
		KT_EXPECT_EQ(t, n->clone_state, states[i]);
		KT_EXPECT(t, !n->next && !n->prev && !n->sk && !n->destructor);
		KT_EXPECT_EQ(t, atomic_read(&n->users), 1);
		KT_EXPECT(t, n->cloned && !n->payload_only && !n->peeked);
		KT_EXPECT(t, n->head == a->head && n->data == a->data && n->tail == a->tail && n->end == a->end);
		KT_EXPECT_EQ(t, n->len, a->len);
		KT_EXPECT_EQ(t, n->footprint, a->footprint);
		KT_EXPECT(t, n->network_header == a->network_header && n->transport_header == a->transport_header);
		KT_EXPECT(t, memcmp(n->cb, a->cb, sizeof(a->cb)) == 0);
		KT_EXPECT(t, n->stamp == a->stamp);
		KT_EXPECT(t, n->priority == 6 && n->mark == 0xfeed && n->vlan_tag == 42 && n->protocol == 0x0008);
		KT_EXPECT(t, n->pkt_type == PACKET_OTHERHOST && n->ip_summed == CHECKSUM_PARTIAL && n->local_frag_ok);
		KT_EXPECT(t, n->csum_start == 70 && n->csum_offset == 16);
		KT_EXPECT(t, n->in_ifindex == 3 && n->tx_queue == 1 && n->mac_len == 14);
	}
	KT_EXPECT(t, a->sk == fake_owner && a->destructor == clone_case_destructor && a->cloned);
	KT_EXPECT_EQ(t, atomic_read(&skb_shinfo(a)->data_refs), 4);
	for (skbuff* n : clones)
		kfree_skb(n);
	KT_EXPECT_EQ(t, clone_case_destructor_runs, 0);
	KT_EXPECT_EQ(t, atomic_read(&skb_shinfo(a)->data_refs), 1);
	a->sk = nullptr;
	kfree_skb(a);
	KT_EXPECT_EQ(t, clone_case_destructor_runs, 1);
}

void test_expanding_one_of_two_clones(ktest_ctx* t)
{
	skb_cache_check check(t);
	skbuff* a = alloc_skb(300, GFP_KERNEL);
	KT_ASSERT(t, a);
	skb_reserve(a, 32);
	memcpy(skb_put(a, 5), "hello", 5);
	skbuff* b = skb_clone(a, GFP_KERNEL);
	KT_ASSERT(t, b);
	KT_EXPECT(t, skb_cloned(a) && skb_cloned(b));
	KT_EXPECT_EQ(t, pskb_expand_head(b, 64, 0, GFP_KERNEL), 0);
	KT_EXPECT(t, a->head != b->head);
	KT_EXPECT_EQ(t, atomic_read(&skb_shinfo(a)->data_refs), 1);
	KT_EXPECT_EQ(t, atomic_read(&skb_shinfo(b)->data_refs), 1);
	KT_EXPECT(t, !skb_cloned(b));
	KT_EXPECT_EQ(t, skb_headroom(b), 32 + 64);
	KT_EXPECT(t, !memcmp(b->data, "hello", 5));
	b->data[0] = 'j';
	KT_EXPECT(t, !memcmp(a->data, "hello", 5));
	kfree_skb(a);
	kfree_skb(b);
}

constexpr unsigned frags3[] = { 1000, 700, 333 };
constexpr unsigned chain2[] = { 50, 91 };
constexpr unsigned PAGED_LEN = 123 + 1000 + 700 + 333 + 50 + 91;

void test_copy_and_checksum_against_flat(ktest_ctx* t)
{
	skb_cache_check check(t);
	skbuff* skb = build_paged(123, frags3, 3, chain2, 2);
	KT_ASSERT(t, skb);
	KT_ASSERT_EQ(t, skb->len, PAGED_LEN);
	auto* flat = static_cast<u8*>(kmalloc(PAGED_LEN, GFP_KERNEL));
	auto* out = static_cast<u8*>(kmalloc(PAGED_LEN, GFP_KERNEL));
	KT_ASSERT(t, flat && out);
	for (unsigned i = 0; i < PAGED_LEN; i++)
		flat[i] = pattern(i);
	// Ranges starting and ending at odd places inside every part.
	static const struct {
		int off, len;
	} ranges[] = { { 0, PAGED_LEN }, { 1, 200 }, { 121, 5 }, { 123, 1000 }, { 1001, 901 }, { 1123, 700 },
		{ 1999, 298 }, { 2155, 141 }, { 2201, 95 }, { 7, PAGED_LEN - 8 }, { PAGED_LEN - 1, 1 }, { 333, 0 } };
	for (auto& r : ranges) {
		memset(out, 0, PAGED_LEN);
		KT_EXPECT_EQ(t, skb_copy_bits(skb, r.off, out, r.len), 0);
		KT_EXPECT(t, !memcmp(out, flat + r.off, r.len));
		u32 ref = csum_partial(flat + r.off, r.len, 0);
		KT_EXPECT_EQ(t, csum_fold(skb_checksum(skb, r.off, r.len, 0)), csum_fold(ref));
		memset(out, 0, PAGED_LEN);
		u32 c = skb_copy_and_csum_bits(skb, r.off, out, r.len, 0);
		KT_EXPECT_EQ(t, csum_fold(c), csum_fold(ref));
		KT_EXPECT(t, !memcmp(out, flat + r.off, r.len));
		// Straight into a vector of three pieces (an empty one between),
		// which the copy advances.
		memset(out, 0, PAGED_LEN);
		int first = r.len / 3;
		iovec iov[4] = { { ktest_kbuf(out), static_cast<size_t>(first) }, { ktest_kbuf(out + first), 0 },
			{ ktest_kbuf(out + first), static_cast<size_t>(r.len - first) }, { nullptr, 0 } };
		{
			addr_limit_guard g(KERNEL_DS);
			KT_EXPECT_EQ(t, skb_copy_datagram_iovec(skb, r.off, iov, r.len), 0);
		}
		KT_EXPECT(t, !memcmp(out, flat + r.off, r.len));
		KT_EXPECT(t, iov[0].iov_len == 0 && iov[2].iov_len == 0 && iov[2].iov_base == ktest_kbuf(out + r.len));
	}
	iovec past = { ktest_kbuf(out), PAGED_LEN };
	KT_EXPECT_EQ(t, skb_copy_datagram_iovec(skb, 1, &past, PAGED_LEN), -EFAULT);
	// The range ends exactly at len; one byte more fails and copies nothing.
	memset(out, 0x5a, PAGED_LEN);
	KT_EXPECT_EQ(t, skb_copy_bits(skb, 10, out, PAGED_LEN - 10), 0);
	memset(out, 0x5a, PAGED_LEN);
	KT_EXPECT_EQ(t, skb_copy_bits(skb, 10, out, PAGED_LEN - 9), -EFAULT);
	KT_EXPECT_EQ(t, out[0], 0x5a);
	kfree(out);
	kfree(flat);
	kfree_skb(skb);
}

void test_range_checks_do_not_wrap(ktest_ctx* t)
{
	skb_cache_check check(t);
	skbuff* skb = build_paged(64, frags3, 1, nullptr, 0);
	KT_ASSERT(t, skb);
	u8 buf[16];
	// offset + len wraps to a small number as a 32-bit sum.
	KT_EXPECT_EQ(t, skb_copy_bits(skb, 0x7ffffff0, buf, 0x20), -EFAULT);
	KT_EXPECT_EQ(t, skb_copy_bits(skb, 8, buf, -4), -EFAULT);
	KT_EXPECT_EQ(t, skb_store_bits(skb, 0x7fffffff, buf, 2), -EFAULT);
	KT_EXPECT_EQ(t, skb_store_bits(skb, -1, buf, 2), -EFAULT);
	KT_EXPECT(t, packet_matches(skb, 0));
	kfree_skb(skb);
}

void test_store_bits_across_fragments(ktest_ctx* t)
{
	skb_cache_check check(t);
	skbuff* skb = build_paged(123, frags3, 3, chain2, 2);
	KT_ASSERT(t, skb);
	u8 in[600];
	for (unsigned i = 0; i < sizeof(in); i++)
		in[i] = static_cast<u8>(0xff - i);
	KT_EXPECT_EQ(t, skb_store_bits(skb, 1001, in, 600), 0);
	u8 back[600];
	KT_EXPECT_EQ(t, skb_copy_bits(skb, 1001, back, 600), 0);
	KT_EXPECT(t, !memcmp(in, back, 600));
	kfree_skb(skb);
}

void test_paged_trim(ktest_ctx* t)
{
	skb_cache_check check(t);
	// Inside the linear part: every fragment and the whole chain go.
	skbuff* skb = build_paged(123, frags3, 3, chain2, 2);
	KT_ASSERT(t, skb);
	KT_EXPECT_EQ(t, pskb_trim(skb, 100), 0);
	KT_EXPECT_EQ(t, skb->len, 100);
	KT_EXPECT_EQ(t, skb->data_len, 0);
	KT_EXPECT_EQ(t, skb_shinfo(skb)->frag_count, 0);
	KT_EXPECT(t, skb_shinfo(skb)->frag_chain == nullptr);
	KT_EXPECT(t, packet_matches(skb, 0));
	kfree_skb(skb);
	// Inside the third fragment: two whole ones and the shortened third.
	skb = build_paged(123, frags3, 3, chain2, 2);
	KT_ASSERT(t, skb);
	KT_EXPECT_EQ(t, pskb_trim(skb, 123 + 1000 + 700 + 10), 0);
	KT_EXPECT_EQ(t, skb_shinfo(skb)->frag_count, 3);
	KT_EXPECT_EQ(t, skb_shinfo(skb)->frags[2].size, 10);
	KT_EXPECT(t, skb_shinfo(skb)->frag_chain == nullptr);
	KT_EXPECT(t, packet_matches(skb, 0));
	kfree_skb(skb);
	// Inside the second chain member: the first is kept whole.
	skb = build_paged(123, frags3, 3, chain2, 2);
	KT_ASSERT(t, skb);
	KT_EXPECT_EQ(t, pskb_trim(skb, PAGED_LEN - 41), 0);
	KT_EXPECT_EQ(t, skb->len, PAGED_LEN - 41);
	KT_ASSERT(t, skb_shinfo(skb)->frag_chain != nullptr);
	KT_EXPECT_EQ(t, skb_shinfo(skb)->frag_chain->next->len, 50);
	KT_EXPECT(t, packet_matches(skb, 0));
	kfree_skb(skb);
	// A cloned paged buffer is unshared first; the other clone keeps all.
	skb = build_paged(123, frags3, 3, nullptr, 0);
	KT_ASSERT(t, skb);
	skbuff* c = skb_clone(skb, GFP_KERNEL);
	KT_ASSERT(t, c);
	KT_EXPECT_EQ(t, pskb_trim(c, 500), 0);
	KT_EXPECT_EQ(t, c->len, 500);
	KT_EXPECT_EQ(t, skb->len, 123 + 1000 + 700 + 333);
	KT_EXPECT(t, packet_matches(skb, 0) && packet_matches(c, 0));
	kfree_skb(c);
	kfree_skb(skb);
}

void test_paged_pull_tail(ktest_ctx* t)
{
	skb_cache_check check(t);
	// Bytes entirely in the fragments: the chain stays.
	skbuff* skb = build_paged(123, frags3, 3, chain2, 2);
	KT_ASSERT(t, skb);
	skbuff* chain = skb_shinfo(skb)->frag_chain;
	KT_EXPECT(t, pskb_may_pull(skb, 123 + 1500));
	KT_EXPECT_EQ(t, skb_headlen(skb), 123 + 1500);
	KT_EXPECT_EQ(t, skb_shinfo(skb)->frag_count, 2);
	KT_EXPECT_EQ(t, skb_shinfo(skb)->frags[0].size, 200);
	KT_EXPECT(t, skb_shinfo(skb)->frag_chain == chain);
	KT_EXPECT_EQ(t, skb->len, PAGED_LEN);
	KT_EXPECT(t, packet_matches(skb, 0));
	// Into the chain: the first member consumed whole, the second in part.
	KT_EXPECT(t, pskb_may_pull(skb, PAGED_LEN - 40));
	KT_EXPECT_EQ(t, skb_shinfo(skb)->frag_count, 0);
	KT_ASSERT(t, skb_shinfo(skb)->frag_chain != nullptr);
	KT_EXPECT_EQ(t, skb_shinfo(skb)->frag_chain->len, 40);
	KT_EXPECT(t, packet_matches(skb, 0));
	KT_EXPECT_EQ(t, skb_linearize(skb), 0);
	KT_EXPECT_EQ(t, skb->data_len, 0);
	KT_EXPECT(t, packet_matches(skb, 0));
	kfree_skb(skb);
	// Pulling 0 bytes from a cloned area still unshares it.
	skb = build_paged(64, frags3, 1, nullptr, 0);
	KT_ASSERT(t, skb);
	skbuff* c = skb_clone(skb, GFP_KERNEL);
	KT_ASSERT(t, c);
	KT_EXPECT(t, __pskb_pull_tail(c, 0) != nullptr);
	KT_EXPECT(t, c->head != skb->head);
	kfree_skb(c);
	kfree_skb(skb);
}

void test_split_and_move(ktest_ctx* t)
{
	skb_cache_check check(t);
	// Split at the linear length: every fragment moves, the source is linear.
	skbuff* skb = build_paged(123, frags3, 3, nullptr, 0);
	skbuff* skb1 = alloc_skb(512, GFP_KERNEL);
	KT_ASSERT(t, skb && skb1);
	skb_split(skb, skb1, 123);
	KT_EXPECT_EQ(t, skb->len, 123);
	KT_EXPECT_EQ(t, skb->data_len, 0);
	KT_EXPECT_EQ(t, skb1->len, 2033);
	KT_EXPECT_EQ(t, skb_shinfo(skb1)->frag_count, 3);
	KT_EXPECT(t, packet_matches(skb, 0) && packet_matches(skb1, 123));
	kfree_skb(skb1);
	kfree_skb(skb);
	// Split inside the second fragment: it is shared between both.
	skb = build_paged(123, frags3, 3, nullptr, 0);
	skb1 = alloc_skb(64, GFP_KERNEL);
	KT_ASSERT(t, skb && skb1);
	skb_split(skb, skb1, 123 + 1000 + 300);
	KT_EXPECT_EQ(t, skb_shinfo(skb)->frag_count, 2);
	KT_EXPECT_EQ(t, skb_shinfo(skb1)->frag_count, 2);
	KT_EXPECT_EQ(t, skb1->len, 400 + 333);
	KT_EXPECT(t, packet_matches(skb, 0) && packet_matches(skb1, 1423));
	kfree_skb(skb1);
	kfree_skb(skb);
	// Moving fewer bytes than the first fragment of a contiguous neighbour
	// only changes two fragment sizes.
	page* p = pattern_page(0);
	KT_ASSERT(t, p);
	skbuff* to = alloc_skb(0, GFP_KERNEL);
	skbuff* from = alloc_skb(0, GFP_KERNEL);
	KT_ASSERT(t, to && from);
	get_page(p);
	skb_add_rx_frag(to, 0, p, 0, 100);
	skb_add_rx_frag(from, 0, p, 100, 300);
	KT_EXPECT_EQ(t, skb_move_paged_data(to, from, 50), 50);
	KT_EXPECT_EQ(t, skb_shinfo(to)->frag_count, 1);
	KT_EXPECT_EQ(t, skb_shinfo(to)->frags[0].size, 150);
	KT_EXPECT_EQ(t, skb_shinfo(from)->frags[0].size, 250);
	KT_EXPECT(t, packet_matches(to, 0) && packet_matches(from, 150));
	kfree_skb(to);
	kfree_skb(from);
	// A move that would need a nineteenth fragment changes nothing.
	to = alloc_skb(0, GFP_KERNEL);
	from = alloc_skb(0, GFP_KERNEL);
	KT_ASSERT(t, to && from);
	for (unsigned i = 0; i < MAX_SKB_FRAGS; i++)
		skb_add_rx_frag(to, i, pattern_page(0), 0, 10);
	skb_add_rx_frag(from, 0, pattern_page(0), 0, 10);
	KT_EXPECT_EQ(t, skb_move_paged_data(to, from, 10), 0);
	KT_EXPECT_EQ(t, to->len, 180);
	KT_EXPECT_EQ(t, from->len, 10);
	kfree_skb(to);
	kfree_skb(from);
}

void test_cow_and_pad(ktest_ctx* t)
{
	skb_cache_check check(t);
	skbuff* skb = alloc_skb(400, GFP_KERNEL);
	KT_ASSERT(t, skb);
	skb_put(skb, 100);
	skbuff* trailer = nullptr;
	KT_EXPECT_EQ(t, skb_cow_data(skb, 16, &trailer), 1);
	KT_EXPECT(t, trailer == skb);
	kfree_skb(skb);
	// A chain whose members are shared is copied member by member.
	skb = build_paged(123, frags3, 2, chain2, 2);
	KT_ASSERT(t, skb);
	skb_get(skb_shinfo(skb)->frag_chain);
	skbuff* shared = skb_shinfo(skb)->frag_chain;
	int n = skb_cow_data(skb, 8, &trailer);
	KT_EXPECT_EQ(t, n, 3);
	KT_EXPECT(t, skb_shinfo(skb)->frag_chain != shared);
	KT_EXPECT(t, trailer && skb_tailroom(trailer) >= 8);
	KT_EXPECT(t, packet_matches(skb, 0));
	kfree_skb(shared);
	kfree_skb(skb);
	// Padding a cloned buffer gives a private padded one.
	skb = alloc_skb(64, GFP_KERNEL);
	KT_ASSERT(t, skb);
	memset(skb_put(skb, 60), 1, 60);
	skbuff* c = skb_clone(skb, GFP_KERNEL);
	KT_ASSERT(t, c);
	KT_EXPECT_EQ(t, skb_pad(c, 100), 0);
	KT_EXPECT(t, c->head != skb->head);
	bool zero = true;
	for (int i = 60; i < 160; i++)
		zero &= c->data[i] == 0;
	KT_EXPECT(t, zero);
	kfree_skb(c);
	kfree_skb(skb);
}

// A link header of 14, a network header of 20, a transport header of 20.
constexpr unsigned SEG_HDR = 54;

void test_segment_3000_at_mss_1448(ktest_ctx* t)
{
	skb_cache_check check(t);
	for (int sg = 0; sg < 2; sg++) {
		constexpr unsigned frag_sizes[] = { 1000, 1000, 1000 };
		skbuff* skb = build_paged(SEG_HDR, frag_sizes, 3, nullptr, 0);
		KT_ASSERT(t, skb);
		skb->mac_header = skb->data;
		skb->network_header = skb->data + 14;
		skb->transport_header = skb->data + 34;
		skb->mac_len = 14;
		skb_pull(skb, SEG_HDR);
		skb_shinfo(skb)->gso_size = 1448;
		skbuff* segs = skb_segment(skb, sg);
		KT_ASSERT(t, !IS_ERR(segs));
		static const unsigned expect[] = { 1448, 1448, 104 };
		unsigned i = 0, pos = SEG_HDR;
		for (skbuff* s = segs; s; s = s->next, i++) {
			KT_ASSERT(t, i < 3);
			KT_EXPECT_EQ(t, s->len, SEG_HDR + expect[i]);
			u8 buf[1600];
			KT_ASSERT_EQ(t, skb_copy_bits(s, 0, buf, s->len), 0);
			KT_EXPECT(t, bytes_match(buf, 0, SEG_HDR));
			KT_EXPECT(t, bytes_match(buf + SEG_HDR, pos, expect[i]));
			KT_EXPECT_EQ(t, s->network_header - s->data, 14);
			KT_EXPECT_EQ(t, s->transport_header - s->data, 34);
			pos += expect[i];
		}
		KT_EXPECT_EQ(t, i, 3);
		while (segs) {
			skbuff* n = segs->next;
			kfree_skb(segs);
			segs = n;
		}
		kfree_skb(skb);
	}
}

void test_coalescing_never_beyond_18_fragments(ktest_ctx* t)
{
	skb_cache_check check(t);
	// Fully paged packets of 5 fragments each.
	auto paged = [](unsigned nfrags) -> skbuff* {
		skbuff* s = alloc_skb(0, GFP_KERNEL);
		if (!s)
			return nullptr;
		s->mac_header = s->data;
		for (unsigned i = 0; i < nfrags; i++)
			skb_add_rx_frag(s, i, pattern_page(0), 0, 100);
		return s;
	};
	skbuff* head = paged(5);
	KT_ASSERT(t, head);
	skbuff* held[4];
	for (int i = 0; i < 4; i++) {
		skbuff* s = paged(5);
		KT_ASSERT(t, s);
		KT_EXPECT_EQ(t, skb_gro_receive(&head, s), 0);
		KT_EXPECT(t, skb_shinfo(head)->frag_count <= MAX_SKB_FRAGS);
		held[i] = s;
	}
	// 5 + 5 + 5 = 15 by merging; the fourth would reach 20: a new head
	// with a chain was built instead.
	KT_EXPECT_EQ(t, head->len, 2500);
	KT_EXPECT(t, skb_shinfo(head)->frag_chain != nullptr);
	KT_EXPECT_EQ(t, skb_gro_cb(head)->count, 4);
	for (int i = 0; i < 4; i++)
		if (skb_gro_cb(held[i])->free)
			kfree_skb(held[i]);
	kfree_skb(head);
	// A merge that would exceed 65535 bytes is refused.
	head = alloc_skb(0, GFP_KERNEL);
	skbuff* big = alloc_skb(0, GFP_KERNEL);
	KT_ASSERT(t, head && big);
	head->mac_header = head->data;
	head->len = 40000;
	big->len = 30000;
	KT_EXPECT_EQ(t, skb_gro_receive(&head, big), -E2BIG);
	head->len = big->len = 0;
	kfree_skb(big);
	kfree_skb(head);
}

void test_queue_operations(ktest_ctx* t)
{
	skb_cache_check check(t);
	skb_list q;
	skb_queue_head_init(&q);
	skbuff* a = alloc_skb(10, GFP_KERNEL);
	skbuff* b = alloc_skb(10, GFP_KERNEL);
	skbuff* c = alloc_skb(10, GFP_KERNEL);
	KT_ASSERT(t, a && b && c);
	skb_queue_tail(&q, b);
	skb_queue_head(&q, a);
	skb_append(b, c, &q);
	KT_EXPECT_EQ(t, skb_queue_len(&q), 3);
	KT_EXPECT(t, skb_peek(&q) == a && skb_peek_tail(&q) == c);
	KT_EXPECT(t, skb_dequeue_tail(&q) == c);
	skb_insert(a, c, &q);
	KT_EXPECT(t, skb_dequeue(&q) == c);
	skb_unlink(b, &q);
	KT_EXPECT_EQ(t, skb_queue_len(&q), 1);
	kfree_skb(b);
	kfree_skb(c);
	skb_queue_purge(&q);
	KT_EXPECT(t, skb_queue_empty(&q));
}

void test_recycle_refuses_clones(ktest_ctx* t)
{
	skb_cache_check check(t);
	skbuff* skb = alloc_skb(1500, GFP_KERNEL);
	KT_ASSERT(t, skb);
	skb_put(skb, 100);
	KT_EXPECT_EQ(t, skb_recycle_check(skb, 2000), 0);
	skbuff* c = skb_clone(skb, GFP_KERNEL);
	KT_ASSERT(t, c);
	KT_EXPECT_EQ(t, skb_recycle_check(skb, 1000), 0);
	kfree_skb(c);
	KT_EXPECT_EQ(t, skb_recycle_check(skb, 1000), 1);
	KT_EXPECT_EQ(t, skb->len, 0);
	KT_EXPECT_EQ(t, skb_headroom(skb), 16);
	kfree_skb(skb);
}

// Bytes appended into new page fragments through a copy callback: three
// pages for 10000 bytes, the bytes in order and charged to the sock; the
// 19th page finds no slot; a failing callback ends the append.
int copy_from_flat(void* from, char* to, int offset, int len, int, skbuff*)
{
	if (!from)
		return -EFAULT;
	memcpy(to, static_cast<const char*>(from) + offset, static_cast<size_t>(len));
	return 0;
}

void test_append_data_to_fragments(ktest_ctx* t)
{
	socket* so = nullptr;
	KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_DGRAM, 0, &so) == 0);
	sock* sk = so->sk;
	static char flat[10000];
	for (unsigned i = 0; i < sizeof(flat); i++)
		flat[i] = static_cast<char>(i * 13 + 1);
	int before = atomic_read(&sk->sk_wmem_alloc);
	skbuff* skb = sock_wmalloc(sk, 64, 1, GFP_KERNEL);
	KT_ASSERT(t, skb);
	memcpy(skb_put(skb, 10), "0123456789", 10);
	KT_EXPECT_EQ(t, skb_append_datato_frags(sk, skb, copy_from_flat, flat, sizeof(flat)), 0);
	KT_EXPECT_EQ(t, skb_shinfo(skb)->frag_count, 3u);
	KT_EXPECT_EQ(t, skb->len, 10u + sizeof(flat));
	KT_EXPECT_EQ(t, skb->data_len, sizeof(flat));
	KT_EXPECT_EQ(t, sk->sk_sndmsg_off, sizeof(flat) - 2 * PAGE_SIZE);
	static char back[sizeof(flat)];
	KT_EXPECT(t, !skb_copy_bits(skb, 10, back, sizeof(back)) && !memcmp(back, flat, sizeof(flat)));
	KT_EXPECT(t, atomic_read(&sk->sk_wmem_alloc) >= before + 3 * static_cast<int>(PAGE_SIZE));
	// A callback that fails: -EFAULT, the bytes so far stay.
	KT_EXPECT_EQ(t, skb_append_datato_frags(sk, skb, copy_from_flat, nullptr, 100), -EFAULT);
	kfree_skb(skb);
	// More than 18 pages: the slots run out.
	skb = sock_wmalloc(sk, 64, 1, GFP_KERNEL);
	KT_ASSERT(t, skb);
	static char big[19 * PAGE_SIZE];
	KT_EXPECT_EQ(t, skb_append_datato_frags(sk, skb, copy_from_flat, big, sizeof(big)), -EFAULT);
	KT_EXPECT_EQ(t, skb_shinfo(skb)->frag_count, static_cast<u16>(MAX_SKB_FRAGS));
	KT_EXPECT_EQ(t, skb->len, MAX_SKB_FRAGS * PAGE_SIZE);
	kfree_skb(skb);
	KT_EXPECT_EQ(t, atomic_read(&sk->sk_wmem_alloc), before);
	sock_release(so);
}

} // namespace

// The pipe's buffers, read in order from the oldest, equal the pattern
// from start; every buffer is released.
bool pipe_drains_to(pipe_info* pipe, unsigned start, unsigned len)
{
	bool ok = true;
	unsigned pos = start, total = 0;
	while (pipe->nrbufs) {
		pipe_page_buf* b = &pipe->bufs[pipe->curbuf];
		auto* a = static_cast<u8*>(b->ops->map(pipe, b, 0));
		ok &= bytes_match(a + b->offset, pos, b->len);
		b->ops->unmap(pipe, b, a);
		pos += b->len;
		total += b->len;
		const pipe_buf_ops* ops = b->ops;
		b->ops = nullptr;
		ops->release(pipe, b);
		pipe->curbuf = (pipe->curbuf + 1) % PIPE_BUFFERS;
		pipe->nrbufs--;
	}
	return ok && total == len;
}

void test_splice_into_a_pipe(ktest_ctx* t)
{
	skb_cache_check check(t);
	skbuff* skb = build_paged(123, frags3, 3, chain2, 2);
	KT_ASSERT(t, skb);
	pipe_info* pipe = pipe_info_alloc(nullptr);
	KT_ASSERT(t, pipe);
	pipe->readers = 1;
	// From inside every part to inside every later one, and past the end.
	static const struct {
		unsigned off, len, want;
	} cases[] = { { 0, PAGED_LEN, PAGED_LEN }, { 1, 100, 100 }, { 100, 900, 900 }, { 1122, 2, 2 },
		{ 1500, 700, 700 }, { 2150, 100, 100 }, { 2200, 1000, PAGED_LEN - 2200 }, { PAGED_LEN, 10, 0 },
		{ 7, 0, 0 } };
	for (auto& c : cases) {
		int n = skb_splice_into_pipe(skb, c.off, pipe, c.len, 0);
		KT_EXPECT_EQ(t, n, static_cast<int>(c.want));
		KT_EXPECT(t, pipe_drains_to(pipe, c.off, c.want));
	}
	// Only the fragment pages are shared: the packet is unchanged.
	KT_EXPECT(t, packet_matches(skb, 0));
	// Sixteen pieces at most: a full pipe first refuses without blocking.
	for (unsigned i = 0; i < PIPE_BUFFERS; i++)
		KT_EXPECT_EQ(t, skb_splice_into_pipe(skb, i, pipe, 1, 0), 1);
	KT_EXPECT_EQ(t, skb_splice_into_pipe(skb, 0, pipe, 10, SPLICE_F_NONBLOCK), -EAGAIN);
	KT_EXPECT(t, pipe_drains_to(pipe, 0, PIPE_BUFFERS));
	// Without readers: -EPIPE (and SIGPIPE, which is discarded here).
	pipe->readers = 0;
	KT_EXPECT_EQ(t, skb_splice_into_pipe(skb, 0, pipe, 10, 0), -EPIPE);
	flush_signals(current);
	pipe_info_destroy(pipe);
	kfree_skb(skb);
}

namespace {

// A streaming Knuth-Morris-Pratt matcher, registered for the text-search
// cases only: it keeps its partial match across blocks, so a pattern that
// spans two pieces of a packet is found.
struct kmp_pattern {
	unsigned len;
	unsigned fail[32];
	u8 pat[32];
};

ts_config* kmp_init(const void* pattern, unsigned len, gfp_t gfp, int)
{
	if (len > 32)
		return ERR_PTR<ts_config>(-EINVAL);
	ts_config* conf = alloc_ts_config(sizeof(kmp_pattern), gfp);
	if (IS_ERR(conf))
		return conf;
	auto* k = static_cast<kmp_pattern*>(ts_config_priv(conf));
	memcpy(k->pat, pattern, len);
	k->len = len;
	k->fail[0] = 0;
	for (unsigned i = 1, q = 0; i < len; i++) {
		while (q && k->pat[q] != k->pat[i])
			q = k->fail[q - 1];
		if (k->pat[q] == k->pat[i])
			q++;
		k->fail[i] = q;
	}
	return conf;
}

unsigned kmp_find(ts_config* conf, ts_state* state)
{
	auto* k = static_cast<kmp_pattern*>(ts_config_priv(conf));
	unsigned consumed = state->offset, q = 0;
	for (;;) {
		const u8* text;
		unsigned n = conf->get_next_block(consumed, &text, conf, state);
		if (!n)
			return TEXTSEARCH_NO_MATCH;
		for (unsigned i = 0; i < n; i++) {
			while (q && k->pat[q] != text[i])
				q = k->fail[q - 1];
			if (k->pat[q] == text[i])
				q++;
			if (q == k->len) {
				state->offset = consumed + i + 1;
				return state->offset - k->len;
			}
		}
		consumed += n;
	}
}

const void* kmp_pattern_of(ts_config* conf) { return static_cast<kmp_pattern*>(ts_config_priv(conf))->pat; }
unsigned kmp_len_of(ts_config* conf) { return static_cast<kmp_pattern*>(ts_config_priv(conf))->len; }

ts_ops kmp_test_ops = { "kmp_test", kmp_init, kmp_find, nullptr, kmp_pattern_of, kmp_len_of, {} };

// Searches over a linear buffer and over one of linear bytes, two page
// fragments and two chain members, with patterns taken from the packet's
// own bytes (pattern(i) at i, repeating every 256 bytes).
void test_find_text_across_pieces(ktest_ctx* t)
{
	skb_cache_check cc(t);
	KT_ASSERT_EQ(t, textsearch_register(&kmp_test_ops), 0);
	KT_EXPECT_EQ(t, textsearch_register(&kmp_test_ops), -EEXIST);
	const unsigned frags[] = { 50, 70 }, chain[] = { 40, 30 };
	skbuff* linear = build_paged(100, nullptr, 0, nullptr, 0);
	// Pieces: linear 0-59, fragments 60-109 and 110-179, chain 180-219 and 220-249.
	skbuff* paged = build_paged(60, frags, 2, chain, 2);
	KT_ASSERT(t, linear && paged);
	const struct {
		bool paged;
		unsigned at, len;     // the pattern: the packet's bytes at..at+len
		unsigned from, to;
		unsigned want;
	} cases[] = {
		{ false, 40, 8, 0, 100, 40 },
		{ false, 40, 8, 10, 100, 30 },
		// The reader hands out the whole linear part: a match that starts
		// past to - from is not one.
		{ false, 40, 8, 0, 30, TEXTSEARCH_NO_MATCH },
		{ false, 40, 8, 41, 100, TEXTSEARCH_NO_MATCH },
		{ true, 56, 8, 0, 250, 56 },        // linear into the first fragment
		{ true, 106, 8, 0, 250, 106 },      // fragment into fragment
		{ true, 106, 8, 100, 250, 6 },
		{ true, 176, 10, 0, 250, 176 },     // fragment into the chain
		{ true, 216, 8, 0, 250, 216 },      // chain member into the next
		{ true, 20, 200, 0, 250, TEXTSEARCH_NO_MATCH },   // refused: too long
		{ true, 240, 10, 0, 250, 240 },
		{ true, 240, 10, 0, 239, TEXTSEARCH_NO_MATCH },
	};
	for (auto& c : cases) {
		u8 pat[200];
		for (unsigned i = 0; i < c.len; i++)
			pat[i] = pattern(c.at + i);
		ts_config* conf = textsearch_prepare("kmp_test", pat, c.len, GFP_KERNEL, 0);
		if (c.len > 32) {
			KT_EXPECT_EQ(t, PTR_ERR(conf), long(-EINVAL));
			continue;
		}
		KT_ASSERT(t, !IS_ERR(conf));
		int count = preempt_count();
		ts_state state;
		unsigned got = skb_find_text(c.paged ? paged : linear, c.from, c.to, conf, &state);
		if (got != c.want)
			ktest_fail(t, __FILE__, __LINE__, "pattern at %u+%u in %u..%u: %u, want %u", c.at, c.len, c.from,
				c.to, got, c.want);
		// No fragment stays mapped (with bottom halves off) after the search.
		KT_EXPECT_EQ(t, preempt_count(), count);
		textsearch_destroy(conf);
	}
	const u8 absent[] = { 3, 3 };
	ts_config* conf = textsearch_prepare("kmp_test", absent, 2, GFP_KERNEL, 0);
	KT_ASSERT(t, !IS_ERR(conf));
	ts_state state;
	KT_EXPECT_EQ(t, skb_find_text(paged, 0, 250, conf, &state), TEXTSEARCH_NO_MATCH);
	const u8 flat[] = { 1, 3, 3, 7 };
	KT_EXPECT_EQ(t, textsearch_find_continuous(conf, &state, flat, 4), 1u);
	textsearch_destroy(conf);
	KT_EXPECT_EQ(t, PTR_ERR(textsearch_prepare("no_such_algorithm", absent, 2, GFP_KERNEL, 0)), long(-ENOENT));
	KT_EXPECT_EQ(t, PTR_ERR(textsearch_prepare("kmp_test", absent, 0, GFP_KERNEL, 0)), long(-EINVAL));
	KT_EXPECT_EQ(t, textsearch_unregister(&kmp_test_ops), 0);
	KT_EXPECT_EQ(t, textsearch_unregister(&kmp_test_ops), -ENOENT);
	kfree_skb(linear);
	kfree_skb(paged);
}

// put_cmsg against the receiver's control buffer: what it writes, how far
// the buffer moves on, and when it truncates; a buffer past the address
// limit is a fault.
void test_control_messages_fill_the_receivers_buffer(ktest_ctx* t)
{
	alignas(4) u8 buf[64];
	static const u8 data[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
	static const struct {
		size_t room;
		int len;           // data bytes
		size_t written;    // bytes of the buffer written
		size_t advance;    // the control pointer's step
		bool truncated;
	} cases[] = {
		{ 16, 8, 16, 16, true },    // only the header and 4 data bytes fit; nothing left
		{ 64, 4, 16, 16, false },
		{ 64, 5, 17, 20, false },   // the step rounds up to 4
		{ 18, 5, 17, 18, false },   // ... but never past the end
		{ 11, 0, 0, 0, true },      // no room for a header
		{ 12, 0, 12, 12, false },
	};
	addr_limit_guard g(KERNEL_DS);
	for (auto& c : cases) {
		memset(buf, 0xee, sizeof(buf));
		msghdr msg = {};
		msg.msg_control = ktest_kbuf(buf);
		msg.msg_controllen = c.room;
		KT_EXPECT_EQ(t, put_cmsg(&msg, 1, 2, c.len, data), 0);
		KT_EXPECT_EQ(t, msg.msg_control.addr() - reinterpret_cast<unsigned long>(buf), c.advance);
		KT_EXPECT_EQ(t, msg.msg_controllen, c.room - c.advance);
		KT_EXPECT_EQ(t, (msg.msg_flags & MSG_CTRUNC) != 0, c.truncated);
		size_t last = 0;
		for (size_t i = 0; i < sizeof(buf); i++)
			if (buf[i] != 0xee)
				last = i + 1;
		KT_EXPECT_EQ(t, last, c.written);
		if (c.written >= sizeof(cmsghdr)) {
			cmsghdr h;
			memcpy(&h, buf, sizeof(h));
			KT_EXPECT_EQ(t, h.cmsg_len, c.written);
			KT_EXPECT(t, h.cmsg_level == 1 && h.cmsg_type == 2);
			KT_EXPECT(t, !memcmp(buf + sizeof(cmsghdr), data, c.written - sizeof(cmsghdr)));
		}
	}
	msghdr none = {};
	none.msg_controllen = 64;
	KT_EXPECT_EQ(t, put_cmsg(&none, 1, 2, 4, data), 0);
	KT_EXPECT(t, none.msg_flags & MSG_CTRUNC);
	addr_limit_guard u(USER_DS);
	msghdr past = {};
	past.msg_control = user_ptr<void>::from_addr(USER_DS - 8);
	past.msg_controllen = 64;
	KT_EXPECT_EQ(t, put_cmsg(&past, 1, 2, 4, data), -EFAULT);
}

// The vector copies: advancing ones skip empty entries and leave each
// entry at what is left of it; the offset ones do not move the vector;
// the summing one carries partial 32-bit units across entries.
void test_vector_copies_advance_and_sum(ktest_ctx* t)
{
	u8 flat[40], out[40];
	for (unsigned i = 0; i < sizeof(flat); i++)
		flat[i] = static_cast<u8>(i * 7 + 3);
	addr_limit_guard g(KERNEL_DS);
	auto vector = [&](iovec* v, u8* base) {
		// Entries of 1, 0, 3, 2, 7 and 27 bytes.
		static const unsigned lens[6] = { 1, 0, 3, 2, 7, 27 };
		unsigned at = 0;
		for (unsigned i = 0; i < 6; i++) {
			v[i] = { ktest_kbuf(base + at), lens[i] };
			at += lens[i];
		}
	};
	iovec v[6];
	memset(out, 0, sizeof(out));
	vector(v, out);
	KT_EXPECT_EQ(t, memcpy_toiovec(v, flat, 10), 0);
	KT_EXPECT(t, !memcmp(out, flat, 10) && out[10] == 0);
	KT_EXPECT(t, v[0].iov_len == 0 && v[3].iov_len == 0 && v[4].iov_len == 3);
	KT_EXPECT(t, v[4].iov_base == ktest_kbuf(static_cast<void*>(out + 10)));
	vector(v, flat);
	memset(out, 0, sizeof(out));
	KT_EXPECT_EQ(t, memcpy_fromiovec(out, v, 13), 0);
	KT_EXPECT(t, !memcmp(out, flat, 13) && v[5].iov_len == 27);
	vector(v, flat);
	static const int offsets[] = { 0, 1, 4, 6, 13, 39 }, lengths[] = { 1, 3, 9 };
	for (int off : offsets) {
		for (int len : lengths) {
			if (off + len > 40)
				continue;
			memset(out, 0, sizeof(out));
			KT_EXPECT_EQ(t, memcpy_fromiovecend(out, v, off, len), 0);
			KT_EXPECT(t, !memcmp(out, flat + off, len));
			u32 sum = 0;
			memset(out, 0, sizeof(out));
			KT_EXPECT_EQ(t, csum_partial_copy_fromiovecend(out, v, off, static_cast<unsigned>(len), &sum), 0);
			KT_EXPECT(t, !memcmp(out, flat + off, len));
			KT_EXPECT_EQ(t, csum_fold(sum), csum_fold(csum_partial(flat + off, len, 0)));
		}
	}
	u32 sum = 0;
	KT_EXPECT_EQ(t, csum_partial_copy_fromiovecend(out, v, 0, 40, &sum), 0);
	KT_EXPECT_EQ(t, csum_fold(sum), csum_fold(csum_partial(flat, 40, 0)));
	KT_EXPECT(t, v[0].iov_len == 1 && v[5].iov_len == 27);   // unmoved
	addr_limit_guard u(USER_DS);
	iovec bad[2] = { { ktest_kbuf(static_cast<void*>(flat)), 4 }, { user_ptr<void>::from_addr(USER_DS - 2), 4 } };
	KT_EXPECT_EQ(t, memcpy_fromiovecend(out, bad, 0, 8), -EFAULT);
}

} // namespace

KTEST_SUITE(skbuff, KTEST_CASE(test_alloc_sizes_and_pull), KTEST_CASE(test_fclone_pair_freed_in_either_order),
	KTEST_CASE(clone_takes_the_metadata_and_keeps_its_own_links),
	KTEST_CASE(test_expanding_one_of_two_clones), KTEST_CASE(test_copy_and_checksum_against_flat),
	KTEST_CASE(test_range_checks_do_not_wrap), KTEST_CASE(test_store_bits_across_fragments),
	KTEST_CASE(test_paged_trim), KTEST_CASE(test_paged_pull_tail), KTEST_CASE(test_split_and_move),
	KTEST_CASE(test_cow_and_pad), KTEST_CASE(test_segment_3000_at_mss_1448),
	KTEST_CASE(test_coalescing_never_beyond_18_fragments), KTEST_CASE(test_queue_operations),
	KTEST_CASE(test_recycle_refuses_clones), KTEST_CASE(test_splice_into_a_pipe),
	KTEST_CASE(test_append_data_to_fragments), KTEST_CASE(test_find_text_across_pieces),
	KTEST_CASE(test_control_messages_fill_the_receivers_buffer), KTEST_CASE(test_vector_copies_advance_and_sum));
