// Byte FIFO: sizes, partial puts and gets, wrap of the buffer and of the counters.
#include <zuvex/kernel.h>
#include <zuvex/kfifo.h>
#include <zuvex/ktest.h>

namespace {

// Checks a byte FIFO for size rounding, partial puts and gets, and wrapping. The in and out fields
// count bytes ever put and taken; their difference is the fill level and their low bits give the
// buffer position, so two tests preset them to reach a wrap at once. A FIFO from kfifo_alloc ends
// with kfifo_free, while one from kfifo_init over a stack buffer ends with plain kfree, because
// the buffer is not the heap's.
void test_alloc_rounds_up(ktest_ctx* t)
{
	static const struct { unsigned asked, got; } cases[] = { { 100, 128 }, { 128, 128 }, { 1, 1 }, { 3, 4 }, { 4097, 8192 } };
	for (const auto& c : cases) {
		kfifo* f = kfifo_alloc(c.asked, GFP_KERNEL, nullptr);
		KT_ASSERT(t, !IS_ERR_OR_NULL(f));
		KT_EXPECT_EQ(t, f->size, c.got);
		KT_EXPECT_EQ(t, f->in, 0);
		KT_EXPECT_EQ(t, f->out, 0);
		kfifo_free(f);
	}
	unsigned char buf[64];
	kfifo* f = kfifo_init(buf, 64, GFP_KERNEL, nullptr);
	KT_ASSERT(t, !IS_ERR_OR_NULL(f));
	KT_EXPECT(t, f->buffer == buf);
	kfree(f);
}

void test_put_get_limits(ktest_ctx* t)
{
	kfifo* f = kfifo_alloc(128, GFP_KERNEL, nullptr);
	KT_ASSERT(t, !IS_ERR_OR_NULL(f));
	unsigned char src[200], dst[200];
	for (unsigned i = 0; i < sizeof(src); i++)
		src[i] = static_cast<unsigned char>(i);
	KT_EXPECT_EQ(t, __kfifo_get(f, dst, 10), 0);
	KT_EXPECT_EQ(t, __kfifo_put(f, src, 200), 128);
	KT_EXPECT_EQ(t, __kfifo_put(f, src, 1), 0);
	KT_EXPECT_EQ(t, __kfifo_get(f, dst, 100), 100);
	KT_EXPECT_EQ(t, memcmp(dst, src, 100), 0);
	// Of the 128 stored bytes 100 are gone, so this get is cut to 28.
	KT_EXPECT_EQ(t, __kfifo_get(f, dst, 100), 28);
	KT_EXPECT_EQ(t, memcmp(dst, src + 100, 28), 0);
	KT_EXPECT_EQ(t, __kfifo_len(f), 0);
	kfifo_free(f);
}

void test_buffer_wrap(ktest_ctx* t)
{
	unsigned char buf[128];
	memset(buf, 0xee, sizeof(buf));
	kfifo* f = kfifo_init(buf, 128, GFP_KERNEL, nullptr);
	KT_ASSERT(t, !IS_ERR_OR_NULL(f));
	// 20 bytes count as stored, and 128 - 120 = 8 are left before the buffer's end, so the put
	// below splits into 8 and 12.
	f->in = 120;
	f->out = 100;
	unsigned char src[20];
	for (unsigned i = 0; i < 20; i++)
		src[i] = static_cast<unsigned char>(0x40 + i);
	KT_EXPECT_EQ(t, __kfifo_put(f, src, 20), 20);
	KT_EXPECT_EQ(t, memcmp(buf + 120, src, 8), 0);
	KT_EXPECT_EQ(t, memcmp(buf, src + 8, 12), 0);
	KT_EXPECT_EQ(t, buf[12], 0xee);
	// Read back across the wrap, after the 20 older bytes.
	unsigned char dst[40];
	KT_EXPECT_EQ(t, __kfifo_get(f, dst, 40), 40);
	KT_EXPECT_EQ(t, memcmp(dst + 20, src, 20), 0);
	kfree(f);
}

void test_counter_wrap(ktest_ctx* t)
{
	kfifo* f = kfifo_alloc(16, GFP_KERNEL, nullptr);
	KT_ASSERT(t, !IS_ERR_OR_NULL(f));
	// Equal counters mean an empty FIFO, whatever their value.
	f->in = f->out = 0xfffffff8u;
	unsigned char src[16], dst[16];
	for (unsigned round = 0; round < 4; round++) {
		for (unsigned i = 0; i < 16; i++)
			src[i] = static_cast<unsigned char>(round * 16 + i);
		KT_EXPECT_EQ(t, __kfifo_put(f, src, 16), 16);
		KT_EXPECT_EQ(t, __kfifo_put(f, src, 1), 0);
		KT_EXPECT_EQ(t, __kfifo_len(f), 16);
		KT_EXPECT_EQ(t, __kfifo_get(f, dst, 16), 16);
		KT_EXPECT_EQ(t, memcmp(dst, src, 16), 0);
	}
	// Four rounds add 64 to 0xfffffff8, which passes 2^32 and leaves 0x38.
	KT_EXPECT_EQ(t, f->in, 0x38u);
	kfifo_free(f);
}

} // namespace

KTEST_SUITE(kfifo,
	KTEST_CASE(test_alloc_rounds_up),
	KTEST_CASE(test_put_get_limits),
	KTEST_CASE(test_buffer_wrap),
	KTEST_CASE(test_counter_wrap));
