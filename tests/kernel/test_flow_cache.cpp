// The flow cache: one resolution per key and direction until the
// generation changes, the object reference the cache and each caller
// hold, resolver errors, the shrink above the high-water mark, flushes.
#include <zuvex/net/flow_cache.h>
#include <zuvex/net/net_namespace.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/ktest.h>
#include <zuvex/string.h>

namespace {

struct test_object {
	atomic_t refs;
	int id;
};
test_object objects[2];
int resolutions;
int resolve_error;
int next_object;

int test_resolver(net_namespace*, const flowi*, u16, u8, void** objp, atomic_t** refp)
{
	resolutions++;
	if (resolve_error)
		return resolve_error;
	test_object* o = &objects[next_object];
	atomic_inc(&o->refs);
	*objp = o;
	*refp = &o->refs;
	return 0;
}

flowi key_of(u32 daddr, u8 proto)
{
	flowi fl;
	memset(&fl, 0, sizeof(fl));
	fl.daddr = daddr;
	fl.key_proto = proto;
	return fl;
}

// Empties the cache (a seed change does), dropping its references.
void flow_cache_empty()
{
	flow_cache_renew_seed_for_test();
	flowi fl = key_of(0xffffffff, 255);
	resolve_error = -ENOENT;
	(void)flow_cache_lookup(&init_net, &fl, 2, FLOW_DIR_OUT, test_resolver);
	resolve_error = 0;
}

void test_one_resolution_per_generation(ktest_ctx* t)
{
	flow_cache_empty();
	for (test_object& o : objects)
		atomic_set(&o.refs, 1);
	resolutions = 0;
	next_object = 0;
	flowi fl = key_of(0x0100000a, 17);
	void* a = flow_cache_lookup(&init_net, &fl, 2, FLOW_DIR_OUT, test_resolver);
	void* b = flow_cache_lookup(&init_net, &fl, 2, FLOW_DIR_OUT, test_resolver);
	KT_EXPECT(t, a == &objects[0] && b == a);
	KT_EXPECT_EQ(t, resolutions, 1);
	// Ours, the cache's, and one for each caller.
	KT_EXPECT_EQ(t, atomic_read(&objects[0].refs), 1 + 1 + 2);
	// Another direction or family is another entry.
	(void)flow_cache_lookup(&init_net, &fl, 2, FLOW_DIR_IN, test_resolver);
	(void)flow_cache_lookup(&init_net, &fl, 10, FLOW_DIR_OUT, test_resolver);
	KT_EXPECT_EQ(t, resolutions, 3);
	unsigned count = flow_cache_count();

	// A new generation resolves again, in the same entry.
	atomic_inc(&flow_cache_genid);
	next_object = 1;
	void* c = flow_cache_lookup(&init_net, &fl, 2, FLOW_DIR_OUT, test_resolver);
	KT_EXPECT(t, c == &objects[1]);
	KT_EXPECT_EQ(t, resolutions, 4);
	KT_EXPECT_EQ(t, flow_cache_count(), count);
	// The cache let go of the old object: ours, the callers' and the two
	// entries of the other direction and family.
	KT_EXPECT_EQ(t, atomic_read(&objects[0].refs), 1 + 2 + 2 + 2);

	// A flush drops the references of older generations only.
	flow_cache_flush();
	KT_EXPECT_EQ(t, atomic_read(&objects[0].refs), 1 + 2 + 2);
	KT_EXPECT_EQ(t, atomic_read(&objects[1].refs), 1 + 1 + 1);
	flow_cache_empty();
	KT_EXPECT_EQ(t, atomic_read(&objects[1].refs), 1 + 1);
}

void test_resolver_error_leaves_no_object(ktest_ctx* t)
{
	flow_cache_empty();
	resolutions = 0;
	resolve_error = -EPERM;
	flowi fl = key_of(0x0200000a, 6);
	void* r = flow_cache_lookup(&init_net, &fl, 2, FLOW_DIR_FWD, test_resolver);
	KT_EXPECT(t, IS_ERR(r) && PTR_ERR(r) == -EPERM);
	// The entry stays unresolved: the next lookup asks again.
	resolve_error = 0;
	next_object = 0;
	atomic_set(&objects[0].refs, 1);
	void* o = flow_cache_lookup(&init_net, &fl, 2, FLOW_DIR_FWD, test_resolver);
	KT_EXPECT(t, o == &objects[0]);
	KT_EXPECT_EQ(t, resolutions, 2);
	flow_cache_empty();
}

void test_shrink_above_the_high_water_mark(ktest_ctx* t)
{
	flow_cache_empty();
	// Resolved to nothing: entries without objects.
	resolve_error = 0;
	next_object = 0;
	auto none = [](net_namespace*, const flowi*, u16, u8, void** objp, atomic_t** refp) {
		*objp = nullptr;
		*refp = nullptr;
		return 0;
	};
	for (u32 i = 0; flow_cache_count() <= 4096 && i < 10000; i++) {
		flowi fl = key_of(__builtin_bswap32(0x0a000000 + i), 17);
		(void)flow_cache_lookup(&init_net, &fl, 2, FLOW_DIR_OUT, none);
	}
	KT_EXPECT_EQ(t, flow_cache_count(), 4097u);
	flowi fl = key_of(0x0b0b0b0b, 17);
	(void)flow_cache_lookup(&init_net, &fl, 2, FLOW_DIR_OUT, none);
	// Every chain was cut to two entries before the new one went in.
	KT_EXPECT(t, flow_cache_count() <= 2 * 1024 + 1);
	KT_EXPECT(t, flow_cache_count() > 1024);
	flow_cache_empty();
	KT_EXPECT_EQ(t, flow_cache_count(), 1u);
}

} // namespace

KTEST_SUITE(flow_cache, KTEST_CASE(test_one_resolution_per_generation), KTEST_CASE(test_resolver_error_leaves_no_object),
	KTEST_CASE(test_shrink_above_the_high_water_mark));
