// Id allocators: lowest free id above a start, removal, reuse and limits.
#include <zuvex/bitops.h>
#include <zuvex/idr.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include "log_capture.h"
#include <initializer_list>

namespace {

u32 objs[64];
void* obj(unsigned i) { return &objs[i % 64]; }

// Allocates with preloading and retry, as callers do.
int get_above(struct idr* m, void* p, int start, int* id)
{
	for (;;) {
		if (!idr_pre_get(m, GFP_KERNEL))
			return -ENOMEM;
		int err = idr_get_new_above(m, p, start, id);
		if (err != -EAGAIN)
			return err;
	}
}

int ida_above(struct ida* a, int start, int* id)
{
	for (;;) {
		if (!ida_pre_get(a, GFP_KERNEL))
			return -ENOMEM;
		int err = ida_get_new_above(a, start, id);
		if (err != -EAGAIN)
			return err;
	}
}

void test_idr_basics(ktest_ctx* t)
{
	struct idr m;
	idr_init(&m);
	int id = -1;
	// Nothing preloaded: the caller must preload and retry.
	KT_EXPECT_EQ(t, idr_get_new(&m, obj(0), &id), -EAGAIN);
	KT_ASSERT_EQ(t, get_above(&m, obj(0), 0, &id), 0);
	KT_EXPECT_EQ(t, id, 0);
	KT_EXPECT_EQ(t, m.layers, 1);
	KT_ASSERT_EQ(t, get_above(&m, obj(1), 32, &id), 0);
	KT_EXPECT_EQ(t, id, 32);
	KT_EXPECT_EQ(t, m.layers, 2);
	KT_EXPECT(t, idr_find(&m, 0) == obj(0) && idr_find(&m, 32) == obj(1));
	KT_EXPECT(t, !idr_find(&m, 1) && !idr_find(&m, 33) && !idr_find(&m, 1024));
	// The top bit of a looked-up id is ignored.
	KT_EXPECT(t, idr_find(&m, static_cast<int>(0x80000020u)) == obj(1));
	// Removing 32 shrinks back to one layer; removing 0 empties the map.
	idr_remove(&m, 32);
	KT_EXPECT_EQ(t, m.layers, 1);
	KT_EXPECT(t, !idr_find(&m, 32));
	idr_remove(&m, 0);
	KT_EXPECT(t, !m.top);
	KT_EXPECT_EQ(t, m.layers, 0);
	idr_destroy(&m);
	KT_EXPECT_EQ(t, m.id_free_cnt, 0);
}

void test_idr_full_leaf_skipped(ktest_ctx* t)
{
	struct idr m;
	idr_init(&m);
	int id;
	for (int i = 0; i < 32; i++) {
		KT_ASSERT_EQ(t, get_above(&m, obj(i), 0, &id), 0);
		KT_ASSERT_EQ(t, id, i);
	}
	KT_EXPECT_EQ(t, m.top->bitmap, 0xffffffffu);
	KT_ASSERT_EQ(t, get_above(&m, obj(32), 0, &id), 0);
	KT_EXPECT_EQ(t, id, 32);
	KT_EXPECT_EQ(t, m.layers, 2);
	// The first leaf is marked full in the level-1 bitmap.
	KT_EXPECT(t, m.top->bitmap & 1);
	// A freed id is reused first, and the full bit goes.
	idr_remove(&m, 7);
	KT_EXPECT(t, !(m.top->bitmap & 1));
	KT_ASSERT_EQ(t, get_above(&m, obj(7), 0, &id), 0);
	KT_EXPECT_EQ(t, id, 7);
	KT_EXPECT(t, m.top->bitmap & 1);
	idr_remove_all(&m);
	KT_EXPECT(t, !m.top && !m.layers);
	idr_destroy(&m);
}

void test_idr_replace_for_each(ktest_ctx* t)
{
	struct idr m;
	idr_init(&m);
	KT_EXPECT(t, PTR_ERR(idr_replace(&m, obj(1), 0)) == -EINVAL);
	int id;
	static const int starts[] = { 3, 100, 5000, 3 };
	for (int s : starts)
		KT_ASSERT_EQ(t, get_above(&m, obj(s), s, &id), 0);
	KT_EXPECT_EQ(t, id, 4);
	KT_EXPECT(t, idr_replace(&m, obj(9), 100) == obj(100));
	KT_EXPECT(t, idr_find(&m, 100) == obj(9));
	KT_EXPECT(t, PTR_ERR(idr_replace(&m, obj(1), 101)) == -ENOENT);
	KT_EXPECT(t, PTR_ERR(idr_replace(&m, obj(1), 1 << 20)) == -EINVAL);
	struct walk { int ids[8]; int n; int stop_at; } w = { {}, 0, -1 };
	auto fn = [](int id, void*, void* data) {
		auto* w = static_cast<walk*>(data);
		w->ids[w->n++] = id;
		return id == w->stop_at ? 42 : 0;
	};
	KT_EXPECT_EQ(t, idr_for_each(&m, fn, &w), 0);
	KT_ASSERT_EQ(t, w.n, 4);
	KT_EXPECT(t, w.ids[0] == 3 && w.ids[1] == 4 && w.ids[2] == 100 && w.ids[3] == 5000);
	w = { {}, 0, 100 };
	KT_EXPECT_EQ(t, idr_for_each(&m, fn, &w), 42);
	KT_EXPECT_EQ(t, w.n, 3);
	idr_remove_all(&m);
	idr_destroy(&m);
}

void test_idr_remove_unallocated(ktest_ctx* t)
{
	struct idr m;
	idr_init(&m);
	int id;
	KT_ASSERT_EQ(t, get_above(&m, obj(3), 3, &id), 0);
	log_capture log;
	idr_remove(&m, 4);
	KT_EXPECT(t, strstr(log.text(), "<4>idr_remove called for id=4 which is not allocated.\n") != nullptr);
	// An id beyond the map's range must not hit the id it aliases (35 & 31 == 3).
	idr_remove(&m, 35);
	KT_EXPECT(t, strstr(log.text(), "id=35 which") != nullptr);
	KT_EXPECT(t, idr_find(&m, 3) == obj(3));
	idr_remove(&m, 3);
	idr_remove(&m, 3);
	KT_EXPECT(t, strstr(log.text(), "id=3 which") != nullptr);
	KT_EXPECT(t, !m.top);
	idr_destroy(&m);
}

void test_idr_limits(ktest_ctx* t)
{
	struct idr m;
	idr_init(&m);
	unsigned long layers_before = idr_layers_allocated();
	int id;
	KT_ASSERT_EQ(t, get_above(&m, obj(1), 0x7ffffffe, &id), 0);
	KT_EXPECT_EQ(t, id, 0x7ffffffe);
	KT_EXPECT(t, idr_find(&m, 0x7ffffffe) == obj(1));
	KT_ASSERT_EQ(t, get_above(&m, obj(2), 0x7ffffffe, &id), 0);
	KT_EXPECT_EQ(t, id, 0x7fffffff);
	KT_EXPECT_EQ(t, get_above(&m, obj(3), 0x7ffffffe, &id), -ENOSPC);
	KT_EXPECT_EQ(t, get_above(&m, obj(3), -5, &id), -ENOSPC);
	// Ids at 2^30 and above are real ids, not aliases of small ones.
	KT_ASSERT_EQ(t, get_above(&m, obj(4), 0, &id), 0);
	KT_EXPECT_EQ(t, id, 0);
	KT_ASSERT_EQ(t, get_above(&m, obj(5), 1 << 30, &id), 0);
	KT_EXPECT_EQ(t, id, 1 << 30);
	KT_EXPECT(t, idr_find(&m, 0) == obj(4) && idr_find(&m, 1 << 30) == obj(5));
	for (int i : { 0x7ffffffe, 0x7fffffff, 1 << 30, 0 })
		idr_remove(&m, i);
	KT_EXPECT(t, !m.top && !m.layers);
	idr_destroy(&m);
	KT_EXPECT_EQ(t, idr_layers_allocated(), layers_before);
}

void test_idr_random_against_model(ktest_ctx* t)
{
	// Ids below 3000 against a bitmap model: every allocation is the
	// lowest free id at or above its start.
	constexpr int LIMIT = 3000;
	static unsigned long used[BITS_TO_LONGS(LIMIT)];
	memset(used, 0, sizeof(used));
	struct idr m;
	idr_init(&m);
	u32 x = 5;
	int live = 0;
	for (int step = 0; step < 4000; step++) {
		x = x * 1103515245 + 12345;
		int r = static_cast<int>((x >> 8) % LIMIT);
		if ((x >> 4) % 3 || !live) {
			int want = static_cast<int>(find_next_zero_bit(used, LIMIT, r));
			if (want >= LIMIT)
				continue;
			int id;
			KT_ASSERT_EQ(t, get_above(&m, obj(want), r, &id), 0);
			if (id != want) {
				ktest_fail(t, __FILE__, __LINE__, "start %d: got %d, want %d", r, id, want);
				return;
			}
			__set_bit(id, used);
			live++;
		} else {
			int id = static_cast<int>(find_next_bit(used, LIMIT, r));
			if (id >= LIMIT)
				id = static_cast<int>(find_first_bit(used, LIMIT));
			KT_ASSERT(t, idr_find(&m, id) == obj(id));
			idr_remove(&m, id);
			__clear_bit(id, used);
			live--;
			KT_ASSERT(t, !idr_find(&m, id));
		}
	}
	int count = 0;
	auto fn = [](int id, void* p, void* data) {
		++*static_cast<int*>(data);
		return p == obj(id) ? 0 : 1;
	};
	KT_EXPECT_EQ(t, idr_for_each(&m, fn, &count), 0);
	KT_EXPECT_EQ(t, count, live);
	KT_EXPECT(t, m.id_free_cnt <= IDR_FREE_MAX);
	idr_remove_all(&m);
	idr_destroy(&m);
}

void test_ida(ktest_ctx* t)
{
	struct ida a;
	ida_init(&a);
	int id;
	KT_EXPECT_EQ(t, ida_get_new(&a, &id), -EAGAIN);
	KT_ASSERT_EQ(t, ida_above(&a, 1000, &id), 0);
	KT_EXPECT_EQ(t, id, 1000);
	KT_ASSERT_EQ(t, ida_above(&a, 0, &id), 0);
	KT_EXPECT_EQ(t, id, 0);
	// Fill chunk 0: it is then marked full and skipped.
	for (int i = 1; i < 992; i++) {
		KT_ASSERT_EQ(t, ida_above(&a, 0, &id), 0);
		KT_ASSERT_EQ(t, id, i);
	}
	KT_EXPECT(t, a.idr.top->bitmap & 1);
	KT_ASSERT_EQ(t, ida_above(&a, 0, &id), 0);
	KT_EXPECT_EQ(t, id, 992);
	KT_ASSERT_EQ(t, ida_above(&a, 999, &id), 0);
	KT_EXPECT_EQ(t, id, 999);
	KT_ASSERT_EQ(t, ida_above(&a, 1000, &id), 0);
	KT_EXPECT_EQ(t, id, 1001);
	// A freed id in the full chunk comes back first.
	ida_remove(&a, 500);
	KT_EXPECT(t, !(a.idr.top->bitmap & 1));
	KT_ASSERT_EQ(t, ida_above(&a, 0, &id), 0);
	KT_EXPECT_EQ(t, id, 500);
	{
		log_capture log;
		ida_remove(&a, 1500);
		ida_remove(&a, 50000);
		KT_EXPECT(t, strstr(log.text(), "<4>ida_remove called for id=1500 which is not allocated.\n") != nullptr);
		KT_EXPECT(t, strstr(log.text(), "id=50000 which") != nullptr);
	}
	// Emptying a chunk turns it into the spare.
	KT_ASSERT(t, ida_pre_get(&a, GFP_KERNEL));
	ida_bitmap* spare = a.free_bitmap;
	KT_ASSERT_EQ(t, ida_get_new_above(&a, 3000, &id), 0);   // chunk 3 takes the spare
	KT_EXPECT_EQ(t, id, 3000);
	KT_EXPECT(t, !a.free_bitmap);
	KT_EXPECT(t, reinterpret_cast<ida_bitmap*>(a.idr.top->ary[3]) == spare);
	ida_remove(&a, 3000);
	KT_EXPECT(t, a.free_bitmap == spare);
	KT_EXPECT(t, !a.idr.top->ary[3]);
	// Limits.
	KT_ASSERT_EQ(t, ida_above(&a, 0x7fffffff, &id), 0);
	KT_EXPECT_EQ(t, id, 0x7fffffff);
	KT_EXPECT_EQ(t, ida_above(&a, 0x7fffffff, &id), -ENOSPC);
	ida_remove(&a, 0x7fffffff);
	for (int i = 0; i < 993; i++)
		ida_remove(&a, i);
	for (int i : { 999, 1000, 1001 })
		ida_remove(&a, i);
	KT_EXPECT(t, !a.idr.top);
	ida_destroy(&a);
}

void test_ida_random_against_model(ktest_ctx* t)
{
	// The lowest-free rule against a bitmap model, with most requests from
	// low starts (where the search begins at the busy prefix's end) and
	// removals both inside and past that prefix.
	constexpr int LIMIT = 2500;
	static unsigned long used[BITS_TO_LONGS(LIMIT)];
	memset(used, 0, sizeof(used));
	struct ida a;
	ida_init(&a);
	u32 x = 11;
	int live = 0;
	for (int step = 0; step < 6000; step++) {
		x = x * 1103515245 + 12345;
		int r = (x >> 6) % 4 ? static_cast<int>((x >> 9) % 8) : static_cast<int>((x >> 9) % LIMIT);
		if ((x >> 4) % 4 || !live) {
			int want = static_cast<int>(find_next_zero_bit(used, LIMIT, r));
			if (want >= LIMIT)
				continue;
			int id;
			KT_ASSERT_EQ(t, ida_above(&a, r, &id), 0);
			if (id != want) {
				ktest_fail(t, __FILE__, __LINE__, "step %d start %d: got %d, want %d", step, r, id, want);
				return;
			}
			__set_bit(id, used);
			live++;
		} else {
			int id = static_cast<int>(find_next_bit(used, LIMIT, static_cast<int>((x >> 9) % LIMIT)));
			if (id >= LIMIT)
				id = static_cast<int>(find_first_bit(used, LIMIT));
			ida_remove(&a, id);
			__clear_bit(id, used);
			live--;
		}
	}
	for (int id = static_cast<int>(find_first_bit(used, LIMIT)); id < LIMIT;
	     id = static_cast<int>(find_next_bit(used, LIMIT, id + 1)))
		ida_remove(&a, id);
	KT_EXPECT(t, !a.idr.top);
	int id;
	KT_ASSERT_EQ(t, ida_above(&a, 0, &id), 0);
	KT_EXPECT_EQ(t, id, 0);
	ida_remove(&a, 0);
	ida_destroy(&a);
}

// The allocation that follows another one in the same chunk takes its bit
// without a walk of the layers; that shortcut must not outlive the chunk's
// bitmap, must hand the chunk's last free bit to the walk (which marks it
// full), and must leave a chunk whose bits after the start are all busy.
void test_ida_chunk_shortcut_stale_bitmap_and_chunk_ends(ktest_ctx* t)
{
	struct ida a;
	ida_init(&a);
	int id;
	// A chunk emptied gives its bitmap back as the spare; the next
	// allocation there must put a bitmap into the tree again.
	KT_ASSERT_EQ(t, ida_above(&a, 3000, &id), 0);
	KT_ASSERT_EQ(t, ida_above(&a, 3000, &id), 0);
	KT_EXPECT_EQ(t, id, 3001);
	ida_remove(&a, 3000);
	ida_remove(&a, 3001);
	KT_EXPECT(t, !a.idr.top || !a.idr.top->ary[3]);
	KT_ASSERT_EQ(t, ida_above(&a, 3005, &id), 0);
	KT_EXPECT_EQ(t, id, 3005);
	KT_ASSERT(t, a.idr.top && a.idr.top->ary[3]);
	KT_EXPECT(t, test_bit(3005 - 3 * 992, reinterpret_cast<ida_bitmap*>(a.idr.top->ary[3])->bitmap));
	{
		log_capture log;
		ida_remove(&a, 3005);
		KT_EXPECT(t, !strstr(log.text(), "not allocated"));
	}
	// Chunk 0 filled from 0 up: the last bit makes it full and marked.
	for (int i = 0; i < 992; i++) {
		KT_ASSERT_EQ(t, ida_above(&a, 0, &id), 0);
		KT_ASSERT_EQ(t, id, i);
	}
	KT_EXPECT(t, a.idr.top->bitmap & 1);
	KT_EXPECT_EQ(t, reinterpret_cast<ida_bitmap*>(a.idr.top->ary[0])->nr_busy, 992);
	// Free bits only before the start in the chunk: the next chunk answers.
	struct {
		int remove, start, want;
	} cases[] = {
		{ 10, 990, 992 },   // 990 and 991 busy, 10 free below
		{ 991, 991, 991 },  // the chunk's last bit, free again
		{ 985, 980, 985 },  // a hole ahead of the start in the same chunk
		{ 20, 21, 993 },    // nothing free after 21 in chunk 0: chunk 1
		{ -1, 5, 10 },      // 10 and 20 free
		{ -1, 0, 20 },      // the last free bit: chunk 0 full again
	};
	for (auto& c : cases) {
		if (c.remove >= 0)
			ida_remove(&a, c.remove);
		KT_ASSERT_EQ(t, ida_above(&a, c.start, &id), 0);
		KT_EXPECT_EQ(t, id, c.want);
	}
	KT_EXPECT(t, a.idr.top->bitmap & 1);
	KT_ASSERT_EQ(t, ida_above(&a, 0, &id), 0);
	KT_EXPECT_EQ(t, id, 994);
	for (int i = 0; i < 995; i++)
		ida_remove(&a, i);
	KT_EXPECT(t, !a.idr.top);
	ida_destroy(&a);
}

} // namespace

KTEST_SUITE(idr,
	KTEST_CASE(test_idr_basics),
	KTEST_CASE(test_idr_full_leaf_skipped),
	KTEST_CASE(test_idr_replace_for_each),
	KTEST_CASE(test_idr_remove_unallocated),
	KTEST_CASE(test_idr_limits),
	KTEST_CASE(test_idr_random_against_model),
	KTEST_CASE(test_ida),
	KTEST_CASE(test_ida_random_against_model),
	KTEST_CASE(test_ida_chunk_shortcut_stale_bitmap_and_chunk_ends));
