// Typed user pointers: no way to the data but the checked copies, which
// refuse what the address limit excludes and counts that overflow.
#include <zuvex/errno.h>
#include <zuvex/ktest.h>
#include <zuvex/uaccess.h>

namespace {

struct rec {
	u32 a;
	u16 b;
	u16 c;
};

// What the type refuses to do, checked by the compiler.
template <typename P> concept dereferenceable = requires(P p) { *p; };
template <typename P> concept member_reachable = requires(P p) { p->a; };
template <typename From, typename To> concept converts = requires(From p, void (*f)(To)) { f(p); };
static_assert(dereferenceable<int*> && member_reachable<rec*>);
static_assert(!dereferenceable<user_ptr<int>>);
static_assert(!member_reachable<user_ptr<rec>>);
static_assert(!converts<user_ptr<int>, int*>);
static_assert(!converts<user_ptr<const int>, user_ptr<int>>);
static_assert(converts<user_ptr<int>, user_ptr<const int>>);
static_assert(converts<user_ptr<int>, user_ptr<const void>>);
static_assert(!converts<int*, user_ptr<int>>, "a plain address becomes a user pointer only by an explicit construction");
static_assert(converts<decltype(nullptr), user_ptr<int>>);

void test_typed_copies_move_whole_records(ktest_ctx* t)
{
	rec k = { 1, 2, 3 }, back = {};
	user_ptr<rec> u = ktest_kbuf(&back);
	KT_EXPECT_EQ(t, copy_out(u, k), 0);
	KT_EXPECT(t, back.a == 1 && back.b == 2 && back.c == 3);
	rec again = {};
	KT_EXPECT_EQ(t, copy_in(&again, user_ptr<const rec>(u)), 0);
	KT_EXPECT(t, again.a == 1 && again.c == 3);
	u16 c = 0;
	KT_EXPECT_EQ(t, get_user(c, u.field(&rec::c)), 0);
	KT_EXPECT_EQ(t, c, 3);
	KT_EXPECT_EQ(t, u.field(&rec::b).addr(), u.addr() + 4);
	rec arr[3] = {};
	user_ptr<rec> ua = ktest_kbuf(arr);
	KT_EXPECT_EQ(t, (ua + 2).addr(), reinterpret_cast<unsigned long>(&arr[2]));
	KT_EXPECT_EQ(t, copy_out(ua + 1, &k, 2), 0);
	KT_EXPECT(t, arr[1].a == 1 && arr[2].b == 2 && arr[0].a == 0);
}

void test_a_user_copy_beyond_the_limit_or_with_a_wrapping_count_is_refused(ktest_ctx* t)
{
	rec k = { 1, 2, 3 };
	rec in = {};
	{
		addr_limit_guard user(USER_DS);
		user_ptr<rec> kernel_addr = ktest_kbuf(&in);   // above the user limit
		KT_EXPECT_EQ(t, copy_out(kernel_addr, k), -EFAULT);
		KT_EXPECT_EQ(t, copy_in(&in, kernel_addr), -EFAULT);
		KT_EXPECT(t, !access_ok(kernel_addr, sizeof(rec)));
	}
	KT_EXPECT_EQ(t, in.a, 0u);
	// A count whose byte size wraps copies nothing.
	KT_EXPECT_EQ(t, copy_out(user_ptr<rec>(&in), &k, 0x20000001ul), -EFAULT);
	KT_EXPECT_EQ(t, copy_in(&in, user_ptr<const rec>(&k), ~0ul), -EFAULT);
	KT_EXPECT_EQ(t, in.a, 0u);
}

} // namespace

KTEST_SUITE(user_ptr,
	KTEST_CASE(test_typed_copies_move_whole_records),
	KTEST_CASE(test_a_user_copy_beyond_the_limit_or_with_a_wrapping_count_is_refused));
