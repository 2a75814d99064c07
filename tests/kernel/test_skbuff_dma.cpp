// DMA mapping of socket buffers: the linear part and every fragment get
// their bus addresses in order; a fragment the device cannot map undoes
// the fragments mapped before it (newest first) and then the linear part,
// and the buffer reports -ENOMEM with nothing left mapped.
#include <zuvex/net/skbuff.h>
#include <zuvex/device.h>
#include <zuvex/dma-mapping.h>
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/mm.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

namespace {

struct test_dev {
	device d{};
	u64 mask;
	explicit test_dev(u64 dma_mask)
	{
		mask = dma_mask;
		d.dma_mask = &mask;
		INIT_LIST_HEAD(&d.dma_pool_list);
		strlcpy(d.name, "ktest-skb-dma", sizeof(d.name));
	}
};

// What the recording operations saw for the test device: 'M' for a map
// with its size, 'U' for an unmap with its bus address, in call order.
struct dma_event {
	char kind = 0;
	u32 value = 0;
};

struct recorder {
	device* dev = nullptr;
	int fail_at = -1;          // the map call (0-based) that fails
	int maps = 0;
	unsigned n = 0;
	dma_event ev[2 * (MAX_SKB_FRAGS + 1)]{};
	unsigned mapped = 0;       // mappings not undone yet
};
constinit recorder rec;

dma_addr_t rec_map_single(device* dev, unsigned long paddr, size_t size, int dir)
{
	if (dev != rec.dev)
		return nommu_map_single(dev, paddr, size, dir);
	if (rec.n < array_size(rec.ev))
		rec.ev[rec.n++] = { 'M', static_cast<u32>(size) };
	if (rec.maps++ == rec.fail_at)
		return bad_dma_address;
	rec.mapped++;
	return static_cast<dma_addr_t>(paddr);
}

void rec_unmap_single(device* dev, dma_addr_t addr, size_t, int)
{
	if (dev != rec.dev)
		return;
	if (rec.n < array_size(rec.ev))
		rec.ev[rec.n++] = { 'U', addr };
	rec.mapped--;
}

// The direct operations with the single mappings recorded for the test
// device; every other device passes through unchanged meanwhile.
class recording_ops {
public:
	explicit recording_ops(device* dev) : saved_(dma_ops)
	{
		table_ = nommu_dma_ops;
		table_.map_single = rec_map_single;
		table_.unmap_single = rec_unmap_single;
		rec = recorder{};
		rec.dev = dev;
		dma_ops = &table_;
	}
	~recording_ops() { dma_ops = saved_; }
	recording_ops(const recording_ops&) = delete;
	recording_ops& operator=(const recording_ops&) = delete;

private:
	dma_ops_table* saved_;
	dma_ops_table table_;
};

// A buffer of 300 linear bytes and fragments of the given sizes at
// in-page offset 40 + 8 * i.
skbuff* build(const unsigned* sizes, unsigned n)
{
	skbuff* skb = alloc_skb(300, GFP_KERNEL);
	if (!skb)
		return nullptr;
	memset(skb_put(skb, 300), 0x5a, 300);
	for (unsigned i = 0; i < n; i++) {
		page* p = alloc_page(GFP_KERNEL);
		if (!p) {
			kfree_skb(skb);
			return nullptr;
		}
		skb_add_rx_frag(skb, static_cast<int>(i), p, static_cast<int>(40 + 8 * i), static_cast<int>(sizes[i]));
	}
	return skb;
}

u32 frag_bus(const skbuff* skb, unsigned i)
{
	const skb_frag& f = skb_shinfo(skb)->frags[i];
	return static_cast<u32>((page_to_pfn(f.frag_page) << PAGE_SHIFT) + f.page_offset);
}

void test_addresses_of_the_linear_part_and_each_fragment(ktest_ctx* t)
{
	static const unsigned sizes[] = { 1000, 17, 4000 - 48 };
	test_dev td(DMA_BIT_MASK(32));
	skbuff* skb = build(sizes, array_size(sizes));
	KT_ASSERT(t, skb);
	skb_data_info* sh = skb_shinfo(skb);
	KT_ASSERT(t, skb_dma_map(&td.d, skb, DMA_TO_DEVICE) == 0);
	KT_EXPECT_EQ(t, sh->dma_map_count, 4u);
	KT_EXPECT_EQ(t, sh->dma_addrs[0], static_cast<u32>(__pa(skb->data)));
	for (unsigned i = 0; i < array_size(sizes); i++)
		KT_EXPECT_EQ(t, sh->dma_addrs[i + 1], frag_bus(skb, i));
	skb_dma_unmap(&td.d, skb, DMA_TO_DEVICE);
	kfree_skb(skb);
}

void test_a_failed_fragment_undoes_the_earlier_mappings(ktest_ctx* t)
{
	static const unsigned sizes[] = { 100, 200, 300, 400 };
	test_dev td(DMA_BIT_MASK(32));
	// The call that fails: the linear part (0), the first fragment, the last.
	static const int fail_ats[] = { 0, 1, 4 };
	for (int fail_at : fail_ats) {
		skbuff* skb = build(sizes, array_size(sizes));
		KT_ASSERT(t, skb);
		skb_data_info* sh = skb_shinfo(skb);
		{
			recording_ops ops(&td.d);
			rec.fail_at = fail_at;
			KT_EXPECT_EQ(t, skb_dma_map(&td.d, skb, DMA_FROM_DEVICE), -ENOMEM);
			KT_EXPECT_EQ(t, rec.mapped, 0u);
			KT_EXPECT_EQ(t, sh->dma_map_count, 0u);
			// Maps of 300, 100, 200 ... up to the failing one, then the
			// unmaps of the fragments newest first and the linear part last.
			unsigned k = 0;
			KT_EXPECT_EQ(t, rec.n, static_cast<unsigned>(2 * fail_at + 1));
			for (int i = 0; i <= fail_at && k < rec.n; i++, k++) {
				KT_EXPECT_EQ(t, rec.ev[k].kind, 'M');
				KT_EXPECT_EQ(t, rec.ev[k].value, i ? sizes[i - 1] : 300u);
			}
			for (int i = fail_at - 1; i >= 1 && k < rec.n; i--, k++) {
				KT_EXPECT_EQ(t, rec.ev[k].kind, 'U');
				KT_EXPECT_EQ(t, rec.ev[k].value, frag_bus(skb, static_cast<unsigned>(i - 1)));
			}
			if (fail_at > 0 && k < rec.n) {
				KT_EXPECT_EQ(t, rec.ev[k].kind, 'U');
				KT_EXPECT_EQ(t, rec.ev[k].value, static_cast<u32>(__pa(skb->data)));
			}
		}
		kfree_skb(skb);
	}
}

void test_unmap_gives_back_every_recorded_mapping(ktest_ctx* t)
{
	static const unsigned sizes[] = { 64, 128 };
	test_dev td(DMA_BIT_MASK(32));
	skbuff* skb = build(sizes, array_size(sizes));
	KT_ASSERT(t, skb);
	{
		recording_ops ops(&td.d);
		KT_ASSERT(t, skb_dma_map(&td.d, skb, DMA_BIDIRECTIONAL) == 0);
		KT_EXPECT_EQ(t, rec.mapped, 3u);
		skb_dma_unmap(&td.d, skb, DMA_BIDIRECTIONAL);
		KT_EXPECT_EQ(t, rec.mapped, 0u);
		KT_ASSERT(t, rec.n == 6);
		KT_EXPECT_EQ(t, rec.ev[3].value, static_cast<u32>(__pa(skb->data)));
		KT_EXPECT_EQ(t, rec.ev[4].value, frag_bus(skb, 0));
		KT_EXPECT_EQ(t, rec.ev[5].value, frag_bus(skb, 1));
	}
	kfree_skb(skb);
}

// With the direct operations, a device that cannot reach the linear
// bytes refuses the buffer outright.
void test_device_mask_below_the_buffer_refuses_it(ktest_ctx* t)
{
	static const unsigned sizes[] = { 500 };
	skbuff* skb = build(sizes, array_size(sizes));
	KT_ASSERT(t, skb);
	u64 below = __pa(skb->data) > 0 ? __pa(skb->data) - 1 : 0;
	test_dev td(below);
	KT_EXPECT_EQ(t, skb_dma_map(&td.d, skb, DMA_TO_DEVICE), -ENOMEM);
	KT_EXPECT_EQ(t, skb_shinfo(skb)->dma_map_count, 0u);
	kfree_skb(skb);
}

} // namespace

KTEST_SUITE(skbuff_dma, KTEST_CASE(test_addresses_of_the_linear_part_and_each_fragment),
	KTEST_CASE(test_a_failed_fragment_undoes_the_earlier_mappings),
	KTEST_CASE(test_unmap_gives_back_every_recorded_mapping), KTEST_CASE(test_device_mask_below_the_buffer_refuses_it));
