// Device-number maps: the narrowest range answers, later registrations of
// a range come first, ranges wider than 255 majors, and a probe that
// registers a narrower range on the way.
#include <zuvex/cdev.h>
#include <zuvex/devt_map.h>
#include <zuvex/errno.h>
#include <zuvex/ktest.h>
#include <zuvex/slab.h>

namespace {

mutex map_lock;
kobject objs[4];
int base_calls;
kobject* base(u32, int*, void*)
{
	base_calls++;
	return nullptr;
}
kobject* give(u32, int*, void* data) { return static_cast<kobject*>(data); }

devt_map* late_map;
kobject* register_narrower(u32 dev, int*, void*)
{
	(void)devt_map_add(late_map, dev, 1, nullptr, give, nullptr, &objs[3]);
	return nullptr;
}
kobject* none(u32, int*, void*) { return nullptr; }
int refuse(u32, void*) { return -1; }

void test_narrowest_and_latest_ranges_answer(ktest_ctx* t)
{
	mutex_init(&map_lock);
	devt_map* m = devt_map_create(base, &map_lock);
	KT_ASSERT(t, m);
	KT_ASSERT_EQ(t, devt_map_add(m, MKDEV(4, 0), 256, nullptr, give, nullptr, &objs[0]), 0);
	KT_ASSERT_EQ(t, devt_map_add(m, MKDEV(4, 64), 1, nullptr, give, nullptr, &objs[1]), 0);
	int idx = -1;
	KT_EXPECT_EQ(t, devt_map_lookup(m, MKDEV(4, 64), &idx), &objs[1]);
	KT_EXPECT_EQ(t, idx, 0);
	KT_EXPECT_EQ(t, devt_map_lookup(m, MKDEV(4, 65), &idx), &objs[0]);
	KT_EXPECT_EQ(t, idx, 65);
	// The same range again: the newer one is found first.
	KT_ASSERT_EQ(t, devt_map_add(m, MKDEV(4, 0), 256, nullptr, give, nullptr, &objs[2]), 0);
	KT_EXPECT_EQ(t, devt_map_lookup(m, MKDEV(4, 3), &idx), &objs[2]);
	devt_map_remove(m, MKDEV(4, 0), 256);
	KT_EXPECT_EQ(t, devt_map_lookup(m, MKDEV(4, 3), &idx), &objs[0]);
	// Removing what was never added changes nothing.
	devt_map_remove(m, MKDEV(4, 1), 2);
	KT_EXPECT_EQ(t, devt_map_lookup(m, MKDEV(4, 3), &idx), &objs[0]);
	base_calls = 0;
	KT_EXPECT_EQ(t, devt_map_lookup(m, MKDEV(9, 9), &idx), nullptr);
	KT_EXPECT_EQ(t, base_calls, 1);
	// A refused lock has narrowed the search already: wider ranges are
	// not tried after it.
	KT_ASSERT_EQ(t, devt_map_add(m, MKDEV(4, 65), 1, nullptr, give, refuse, &objs[3]), 0);
	KT_EXPECT_EQ(t, devt_map_lookup(m, MKDEV(4, 65), &idx), nullptr);
	KT_EXPECT_EQ(t, devt_map_lookup(m, MKDEV(4, 66), &idx), &objs[0]);
	devt_map_remove(m, MKDEV(4, 65), 1);
	devt_map_remove(m, MKDEV(4, 64), 1);
	devt_map_remove(m, MKDEV(4, 0), 256);
	kfree(m->probes[0]);
	kfree(m);
}

void test_range_over_many_majors(ktest_ctx* t)
{
	devt_map* m = devt_map_create(base, &map_lock);
	KT_ASSERT(t, m);
	u32 first = MKDEV(1, 0);
	unsigned long count = static_cast<unsigned long>(MKDEV(301, 0) - first);
	KT_ASSERT_EQ(t, devt_map_add(m, first, count, nullptr, give, nullptr, &objs[0]), 0);
	int in_buckets = 0;
	for (auto* b : m->probes)
		in_buckets += b->probe == give;
	KT_EXPECT_EQ(t, in_buckets, 255);
	int idx;
	KT_EXPECT_EQ(t, devt_map_lookup(m, MKDEV(256, 5), &idx), &objs[0]);
	KT_EXPECT_EQ(t, static_cast<u32>(idx), MKDEV(256, 5) - first);
	devt_map_remove(m, first, count);
	for (auto* b : m->probes)
		KT_EXPECT(t, b->probe == base);
	kfree(m->probes[0]);
	kfree(m);
}

void test_probe_may_register_narrower_range(ktest_ctx* t)
{
	devt_map* m = devt_map_create(base, &map_lock);
	late_map = m;
	KT_ASSERT_EQ(t, devt_map_add(m, MKDEV(7, 0), 16, nullptr, register_narrower, nullptr, nullptr), 0);
	int idx;
	KT_EXPECT_EQ(t, devt_map_lookup(m, MKDEV(7, 3), &idx), &objs[3]);
	devt_map_remove(m, MKDEV(7, 3), 1);
	devt_map_remove(m, MKDEV(7, 0), 16);
	// A probe that finds nothing ends the look-up: wider ranges are not tried.
	KT_ASSERT_EQ(t, devt_map_add(m, MKDEV(7, 0), 256, nullptr, give, nullptr, &objs[0]), 0);
	KT_ASSERT_EQ(t, devt_map_add(m, MKDEV(7, 0), 16, nullptr, none, nullptr, nullptr), 0);
	base_calls = 0;
	KT_EXPECT_EQ(t, devt_map_lookup(m, MKDEV(7, 3), &idx), nullptr);
	KT_EXPECT_EQ(t, base_calls, 0);
	devt_map_remove(m, MKDEV(7, 0), 16);
	devt_map_remove(m, MKDEV(7, 0), 256);
	kfree(m->probes[0]);
	kfree(m);
}

KTEST_SUITE(devt_map,
	KTEST_CASE(test_narrowest_and_latest_ranges_answer),
	KTEST_CASE(test_range_over_many_majors),
	KTEST_CASE(test_probe_may_register_narrower_range));

} // namespace
