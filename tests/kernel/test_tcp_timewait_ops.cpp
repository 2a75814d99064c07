// The time-wait operations of a protocol: TCP's name its uniqueness test,
// its destructor and its object size, and the last reference to a
// time-wait sock runs the destructor of the sock's protocol exactly once,
// before the sock is freed.
#include <zuvex/net/sock.h>
#include <zuvex/net/tcp.h>
#include <zuvex/ktest.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

namespace {

int destroyed;
tw_sock* destroyed_tw;
void counting_destructor(tw_sock* tw)
{
	destroyed++;
	destroyed_tw = tw;
}

void test_tcp_time_wait_operations(ktest_ctx* t)
{
	KT_ASSERT(t, tcp_prot.twsk_prot == &tcp_timewait_sock_ops);
	KT_EXPECT(t, tcp_timewait_sock_ops.twsk_unique == tcp_twsk_unique);
	KT_EXPECT(t, tcp_timewait_sock_ops.twsk_destructor == tcp_twsk_destructor);
	KT_EXPECT_EQ(t, tcp_timewait_sock_ops.obj_size, static_cast<unsigned>(sizeof(tw_sock)));
}

void test_last_reference_runs_the_destructor_once(ktest_ctx* t)
{
	static timewait_sock_ops ops = { sizeof(tw_sock), tcp_twsk_unique, counting_destructor };
	static proto fake = {};
	fake.twsk_prot = &ops;
	auto* tw = static_cast<tw_sock*>(kmem_cache_alloc(tcp_tw_cachep, GFP_KERNEL));
	KT_ASSERT(t, tw != nullptr);
	memset(tw, 0, sizeof(*tw));
	tw->tw_prot = &fake;
	atomic_set(&tw->tw_refcnt, 2);
	destroyed = 0;
	inet_twsk_put(tw);
	KT_EXPECT_EQ(t, destroyed, 0);
	inet_twsk_put(tw);
	KT_EXPECT_EQ(t, destroyed, 1);
	KT_EXPECT(t, destroyed_tw == tw);
}

} // namespace

KTEST_SUITE(tcp_timewait_ops, KTEST_CASE(test_tcp_time_wait_operations),
	KTEST_CASE(test_last_reference_runs_the_destructor_once));
