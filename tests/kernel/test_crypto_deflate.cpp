// The deflate compressor and the scatter walker: round trips of a table
// of inputs, outputs that do not fit, truncated and corrupt streams, two
// transforms side by side; copies between buffers and scatter lists that
// start inside a later entry and cross page and entry boundaries (high
// memory pages where the guest has them).
#include <zuvex/crypto_algapi.h>
#include <zuvex/errno.h>
#include <zuvex/gfp.h>
#include <zuvex/highmem.h>
#include <zuvex/ktest.h>
#include <zuvex/mm.h>
#include <zuvex/mmzone.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/vmalloc.h>

namespace {

// A byte sequence that compresses somewhat: runs and noise from a
// linear congruential generator.
void fill_mixed(u8* p, size_t n, u32 seed)
{
	for (size_t i = 0; i < n; i++) {
		seed = seed * 1103515245u + 12345u;
		p[i] = (i / 64) % 3 == 0 ? static_cast<u8>(seed >> 16) : static_cast<u8>('a' + (i % 17));
	}
}

void fill_random(u8* p, size_t n, u32 seed)
{
	for (size_t i = 0; i < n; i++) {
		seed = seed * 1103515245u + 12345u;
		p[i] = static_cast<u8>(seed >> 16);
	}
}

struct deflate_tfm {
	crypto_tfm* tfm = crypto_alloc_base("deflate", CRYPTO_ALG_TYPE_COMPRESS, CRYPTO_ALG_TYPE_MASK);
	~deflate_tfm()
	{
		if (!IS_ERR(tfm))
			crypto_free_tfm(tfm);
	}
	bool ok() const { return !IS_ERR(tfm); }
};

struct buffers {
	static constexpr size_t SIZE = 80 * 1024;
	u8* in = static_cast<u8*>(vmalloc(SIZE));
	u8* comp = static_cast<u8*>(vmalloc(SIZE + 1024));
	u8* out = static_cast<u8*>(vmalloc(SIZE));
	~buffers()
	{
		vfree(in);
		vfree(comp);
		vfree(out);
	}
	bool ok() const { return in && comp && out; }
};

void round_trips(ktest_ctx* t)
{
	deflate_tfm d;
	buffers b;
	KT_ASSERT(t, d.ok() && b.ok());
	struct row {
		const char* what;
		size_t len;
		int kind;   // 0 zeroes, 1 mixed, 2 random
	} rows[] = {
		{ "empty", 0, 0 }, { "one byte", 1, 2 }, { "a page of zeroes", 4096, 0 }, { "mixed", 10000, 1 },
		{ "random", 5000, 2 }, { "64 KiB mixed", 65536, 1 }, { "80 KiB random", buffers::SIZE, 2 },
	};
	for (const row& r : rows) {
		if (r.kind == 0)
			memset(b.in, 0, r.len);
		else if (r.kind == 1)
			fill_mixed(b.in, r.len, 7);
		else
			fill_random(b.in, r.len, 11);
		unsigned clen = buffers::SIZE + 1024;
		int err = crypto_comp_compress(d.tfm, b.in, static_cast<unsigned>(r.len), b.comp, &clen);
		if (err) {
			ktest_fail(t, __FILE__, __LINE__, "%s: compress %d", r.what, err);
			continue;
		}
		unsigned dlen = buffers::SIZE;
		err = crypto_comp_decompress(d.tfm, b.comp, clen, b.out, &dlen);
		if (err || dlen != r.len || memcmp(b.in, b.out, r.len))
			ktest_fail(t, __FILE__, __LINE__, "%s: decompress %d, %u of %zu bytes", r.what, err, dlen, r.len);
		if (r.kind == 0 && r.len == 4096)
			KT_EXPECT(t, clen < 64);
	}
}

void outputs_too_small_and_broken_streams(ktest_ctx* t)
{
	deflate_tfm d;
	buffers b;
	KT_ASSERT(t, d.ok() && b.ok());
	fill_random(b.in, 4096, 3);
	unsigned clen = 100;
	KT_EXPECT_EQ(t, crypto_comp_compress(d.tfm, b.in, 4096, b.comp, &clen), -EINVAL);
	// The stream is fine after a failure.
	clen = 8192;
	KT_ASSERT_EQ(t, crypto_comp_compress(d.tfm, b.in, 4096, b.comp, &clen), 0);
	unsigned dlen = 4095;
	KT_EXPECT_EQ(t, crypto_comp_decompress(d.tfm, b.comp, clen, b.out, &dlen), -EINVAL);
	unsigned cuts[] = { 1, 2, clen / 2, clen - 8 };
	for (unsigned cut : cuts) {
		dlen = 8192;
		int err = crypto_comp_decompress(d.tfm, b.comp, cut, b.out, &dlen);
		if (err != -EINVAL)
			ktest_fail(t, __FILE__, __LINE__, "a stream cut at %u of %u bytes: %d", cut, clen, err);
	}
	// A reserved block type (binary 11) is no deflate stream.
	const u8 bad[] = { 0x07, 0x00, 0x00 };
	dlen = 8192;
	KT_EXPECT_EQ(t, crypto_comp_decompress(d.tfm, bad, sizeof(bad), b.out, &dlen), -EINVAL);
	dlen = 4096;
	KT_EXPECT_EQ(t, crypto_comp_decompress(d.tfm, b.comp, clen, b.out, &dlen), 0);
	KT_EXPECT_EQ(t, dlen, 4096u);
	KT_EXPECT(t, !memcmp(b.in, b.out, 4096));
}

void two_transforms_keep_their_own_streams(ktest_ctx* t)
{
	deflate_tfm d1, d2;
	buffers b;
	KT_ASSERT(t, d1.ok() && d2.ok() && b.ok());
	KT_EXPECT(t, crypto_tfm_ctx(d1.tfm) != crypto_tfm_ctx(d2.tfm));
	fill_mixed(b.in, 20000, 5);
	unsigned c1 = 30000;
	KT_ASSERT_EQ(t, crypto_comp_compress(d1.tfm, b.in, 20000, b.comp, &c1), 0);
	unsigned c2 = 30000 - 0;
	// The second transform's output is the same stream.
	KT_ASSERT_EQ(t, crypto_comp_compress(d2.tfm, b.in, 20000, b.comp + 40000, &c2), 0);
	KT_EXPECT_EQ(t, c1, c2);
	KT_EXPECT(t, !memcmp(b.comp, b.comp + 40000, c1));
	unsigned dlen = 20000;
	KT_EXPECT_EQ(t, crypto_comp_decompress(d2.tfm, b.comp, c1, b.out, &dlen), 0);
	KT_EXPECT(t, !memcmp(b.in, b.out, 20000));
}

// --- the scatter walker ---

// Three entries over pages from the high zone where there is one: 4000
// bytes at offset 100 of one page, 6000 bytes at offset 3000 of a block
// of four pages (crossing two page boundaries), then, through a link
// entry to a second array, 5000 bytes at offset 0 of a two-page block.
struct walk_list {
	page* single = nullptr;
	page* quad = nullptr;
	page* pair = nullptr;
	scatterlist first[3];
	scatterlist second[1];
	static constexpr unsigned LEN0 = 4000, LEN1 = 6000, LEN2 = 5000, TOTAL = LEN0 + LEN1 + LEN2;
	unsigned highmem = 0;

	walk_list()
	{
		single = alloc_page(GFP_HIGHUSER);
		quad = alloc_pages(GFP_HIGHUSER, 2);
		pair = alloc_pages(GFP_HIGHUSER, 1);
		if (!ok())
			return;
		highmem = page_is_highmem(single) + page_is_highmem(quad) + page_is_highmem(pair);
		memset(first, 0, sizeof(first));
		memset(second, 0, sizeof(second));
		sg_set_page(&first[0], single, LEN0, 100);
		sg_set_page(&first[1], quad, LEN1, 3000);
		// Length 0 and the next array's address: a link.
		first[2].page_link = reinterpret_cast<unsigned long>(second) | SG_CHAIN_BIT;
		sg_set_page(&second[0], pair, LEN2, 0);
		sg_mark_end(&second[0]);
	}
	~walk_list()
	{
		if (single)
			__free_page(single);
		if (quad)
			__free_pages(quad, 2);
		if (pair)
			__free_pages(pair, 1);
	}
	bool ok() const { return single && quad && pair; }
	walk_list(const walk_list&) = delete;
	walk_list& operator=(const walk_list&) = delete;

	// The byte at list position `pos`, read through its own mapping.
	u8 byte_at(unsigned pos)
	{
		page* base;
		unsigned off;
		if (pos < LEN0) {
			base = single;
			off = 100 + pos;
		} else if (pos < LEN0 + LEN1) {
			base = quad;
			off = 3000 + pos - LEN0;
		} else {
			base = pair;
			off = pos - LEN0 - LEN1;
		}
		auto* p = static_cast<u8*>(kmap_atomic(base + off / PAGE_SIZE, KM_USER0));
		u8 v = p[off % PAGE_SIZE];
		kunmap_atomic(p, KM_USER0);
		return v;
	}
};

void map_and_copy_crosses_pages_and_entries(ktest_ctx* t)
{
	walk_list wl;
	KT_ASSERT(t, wl.ok());
	static u8 image[walk_list::TOTAL], back[walk_list::TOTAL];
	fill_random(image, sizeof(image), 99);
	// Write the whole image into the list, then check it byte by byte
	// through independent mappings.
	scatterwalk_map_and_copy(image, wl.first, 0, walk_list::TOTAL, 1);
	unsigned bad = 0;
	for (unsigned i = 0; i < walk_list::TOTAL; i++)
		bad += wl.byte_at(i) != image[i];
	KT_EXPECT_EQ(t, bad, 0u);
	struct row {
		unsigned start, count;
	} rows[] = {
		{ 0, 1 }, { 0, 4000 }, { 3999, 2 },        // the end of the first entry into the second
		{ 4000, 6000 }, { 5000, 100 },             // starts in the second entry
		{ 4000 + 1095, 2 },                        // the second entry's first page boundary
		{ 4000 + 5190, 10 },                       // its second page boundary
		{ 9990, 20 },                              // through the link into the second array
		{ 10000 + 4090, 910 },                     // the last entry's page boundary to its end
		{ 1, walk_list::TOTAL - 1 },
	};
	for (const row& r : rows) {
		memset(back, 0, sizeof(back));
		scatterwalk_map_and_copy(back, wl.first, r.start, r.count, 0);
		if (memcmp(back, image + r.start, r.count))
			ktest_fail(t, __FILE__, __LINE__, "read of %u bytes from %u", r.count, r.start);
	}
	// A write that starts in the second entry changes only its range.
	static u8 patch[3000];
	memset(patch, 0x5c, sizeof(patch));
	scatterwalk_map_and_copy(patch, wl.first, 8500, sizeof(patch), 1);
	memcpy(image + 8500, patch, sizeof(patch));
	bad = 0;
	for (unsigned i = 0; i < walk_list::TOTAL; i++)
		bad += wl.byte_at(i) != image[i];
	KT_EXPECT_EQ(t, bad, 0u);
	if (totalhigh_pages)
		KT_EXPECT_EQ(t, wl.highmem, 3u);
	printk("ktest: scatter walk over %u high-memory blocks of 3\n", wl.highmem);
}

void walker_steps(ktest_ctx* t)
{
	walk_list wl;
	KT_ASSERT(t, wl.ok());
	scatter_walk w;
	scatterwalk_start(&w, &wl.first[1]);
	KT_EXPECT_EQ(t, w.offset, 3000u);
	KT_EXPECT_EQ(t, scatterwalk_pagelen(&w), 1096u);
	KT_EXPECT_EQ(t, scatterwalk_clamp(&w, 10), 10u);
	KT_EXPECT_EQ(t, scatterwalk_page(&w), wl.quad);
	scatterwalk_advance(&w, 1096);
	// At a page boundary with more to come: the next page.
	scatterwalk_done(&w, 0, 1);
	KT_EXPECT_EQ(t, w.offset, 4096u);
	KT_EXPECT_EQ(t, scatterwalk_page(&w), wl.quad + 1);
	KT_EXPECT_EQ(t, scatterwalk_pagelen(&w), 4096u);
	// Inside a page with more to come nothing moves.
	scatterwalk_advance(&w, 10);
	scatterwalk_done(&w, 0, 1);
	KT_EXPECT_EQ(t, w.offset, 4106u);
	KT_EXPECT_EQ(t, w.sg, &wl.first[1]);
	// Without more to come the page is finished where it is.
	scatterwalk_done(&w, 0, 0);
	KT_EXPECT_EQ(t, w.offset, 4106u);
	// At the entry's end nothing is left of it in its page.
	scatterwalk_start(&w, &wl.first[1]);
	scatterwalk_advance(&w, 6000);
	KT_EXPECT_EQ(t, scatterwalk_pagelen(&w), 0u);
}

// An entry that ends inside a page: with more to come the walk must go
// on to the next entry, or it stays at the end with nothing left to map.
void walk_stopped_at_an_entry_end_inside_a_page(ktest_ctx* t)
{
	walk_list wl;
	KT_ASSERT(t, wl.ok());
	scatter_walk w;
	scatterwalk_start(&w, &wl.first[0]);
	scatterwalk_advance(&w, 4000);
	KT_EXPECT_EQ(t, w.offset, 4100u);
	scatterwalk_done(&w, 0, 1);
	KT_EXPECT_EQ(t, w.sg, &wl.first[1]);
	KT_EXPECT_EQ(t, w.offset, 3000u);
	scatterwalk_advance(&w, 6000);
	scatterwalk_done(&w, 1, 1);
	KT_EXPECT_EQ(t, w.sg, &wl.second[0]);
	KT_EXPECT_EQ(t, w.offset, 0u);
	KT_EXPECT_EQ(t, scatterwalk_pagelen(&w), 4096u);
}

} // namespace

KTEST_SUITE(crypto_deflate, KTEST_CASE(round_trips), KTEST_CASE(outputs_too_small_and_broken_streams),
	KTEST_CASE(two_transforms_keep_their_own_streams));
KTEST_SUITE(crypto_scatterwalk, KTEST_CASE(map_and_copy_crosses_pages_and_entries), KTEST_CASE(walker_steps),
	KTEST_CASE(walk_stopped_at_an_entry_end_inside_a_page));
