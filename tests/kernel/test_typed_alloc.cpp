// Typed allocations: sizes computed from the type, overflow refused.
#include <zuvex/gfp.h>
#include <zuvex/ktest.h>
#include <zuvex/slab.h>

namespace {

struct record {
	u32 a, b, c;
};
struct with_tail {
	u32 n;
	u64 tail[];
};

// A count times a size that wraps got a small block the caller then
// wrote the whole count into (hand-multiplied sizes).
void test_an_array_size_that_wraps_got_a_small_block(ktest_ctx* t)
{
	const struct {
		size_t n;
	} wrapping[] = { { 0x40000001u }, { 0x80000000u }, { ~size_t(0) } };
	for (const auto& c : wrapping) {
		KT_EXPECT(t, !kmalloc_array<u32>(c.n, GFP_KERNEL));
		KT_EXPECT(t, !kzalloc_array<u32>(c.n, GFP_KERNEL));
		KT_EXPECT(t, !(kmalloc_flex<with_tail, u64>(c.n, GFP_KERNEL)));
	}
	// The header's size added to a tail that just fits also wraps.
	KT_EXPECT(t, !(kmalloc_flex<with_tail, u8>(~size_t(0) - 2, GFP_KERNEL)));
}

void test_typed_allocations_are_sized_by_their_type(ktest_ctx* t)
{
	record* r = kzalloc_obj<record>(GFP_KERNEL);
	KT_ASSERT(t, r);
	KT_EXPECT(t, ksize(r) >= sizeof(record));
	KT_EXPECT(t, r->a == 0 && r->b == 0 && r->c == 0);
	kfree(r);
	u64* v = kzalloc_array<u64>(5, GFP_KERNEL);
	KT_ASSERT(t, v);
	KT_EXPECT(t, ksize(v) >= 5 * sizeof(u64));
	KT_EXPECT(t, v[0] == 0 && v[4] == 0);
	kfree(v);
	auto* w = kzalloc_flex<with_tail, u64>(3, GFP_KERNEL);
	KT_ASSERT(t, w);
	KT_EXPECT(t, ksize(w) >= sizeof(with_tail) + 3 * sizeof(u64));
	KT_EXPECT(t, w->tail[2] == 0);
	kfree(w);
}

} // namespace

KTEST_SUITE(typed_alloc,
	KTEST_CASE(test_an_array_size_that_wraps_got_a_small_block),
	KTEST_CASE(test_typed_allocations_are_sized_by_their_type));
