// In-kernel test suites.  Only the test image links files that use this
// header; suites register through the .ktest_suites linker section and run
// at boot (see tests/kernel/ktest_runner.cpp).
#pragma once
#include <zuvex/compiler.h>
#include <zuvex/init.h>
#include <zuvex/printk.h>
#include <zuvex/string.h>
#include <zuvex/user_ptr.h>

// A suite's own buffer handed to a handler that takes user memory.  The
// suites run in kernel threads, whose address limit is the kernel's, so
// the checked copies accept the address (a test that lowers the limit to
// the user one, mm_user.h's, passes its user mapping the same way).  The
// one way a suite makes a user_ptr from a plain address.
template <typename T>
constexpr user_ptr<T> ktest_kbuf(T* p)
{
	return user_ptr<T>(p);
}

struct ktest_ctx {
	const char* suite;
	const char* test;
	int failures;   // failed checks in the current test
	bool quiet = false;   // counts failures without reporting them (the harness's own tests)
};

struct ktest_case {
	const char* name;
	void (*run)(ktest_ctx*);
};

struct ktest_suite {
	const char* name;
	const ktest_case* cases;
	unsigned ncases;
	// When non-null, the suite runs only if this returns true (for example
	// suites that need a boot option given by their CTest case).
	bool (*enabled)();
};

extern "C" const ktest_suite __ktest_suites_start[], __ktest_suites_end[];

void ktest_fail(ktest_ctx* t, const char* file, int line, const char* fmt, ...) __printf(4, 5);
// The test running now (for helpers that outlive a check's arguments).
ktest_ctx* ktest_current();
// Ends the test boot as failed: what is left cannot run safely.
[[noreturn]] void ktest_abort(const char* why);

// A kernel report on the console (BUG, WARNING, a bad page, a slab error, a
// die report) fails the test that ran when it was printed, unless one of
// these lives: the test provokes it on purpose.  Reports outside every test
// fail the boot.
struct ktest_expected_reports {
	ktest_expected_reports();
	~ktest_expected_reports();
	ktest_expected_reports(const ktest_expected_reports&) = delete;
	ktest_expected_reports& operator=(const ktest_expected_reports&) = delete;
};

#define KTEST_SUITE_ENABLED(sname, enabled_fn, ...) \
	static const ktest_case ZUVEX_CAT(__ktest_cases_, sname)[] = { __VA_ARGS__ }; \
	static const ktest_suite ZUVEX_CAT(__ktest_suite_, sname) __used \
		__section(".ktest_suites") __aligned(4) = { #sname, ZUVEX_CAT(__ktest_cases_, sname), \
		array_size(ZUVEX_CAT(__ktest_cases_, sname)), enabled_fn }
#define KTEST_SUITE(sname, ...) KTEST_SUITE_ENABLED(sname, nullptr, __VA_ARGS__)
#define KTEST_CASE(fn) ktest_case{ #fn, fn }

// Checks record a failure and let the test go on; KT_ASSERT* also return.
#define KT_EXPECT(t, cond) \
	do { if (!(cond)) ktest_fail(t, __FILE__, __LINE__, "%s", #cond); } while (0)
#define KT_ASSERT(t, cond) \
	do { if (!(cond)) { ktest_fail(t, __FILE__, __LINE__, "%s", #cond); return; } } while (0)
// Equality checks compare the operands as the values they are, each with
// its own signedness: a negative number never equals a large unsigned one
// (as a plain cast to one type would let it, e.g. -1 and ~0ull).  Enums
// compare as their underlying type, pointers as addresses.
namespace ktest_detail {

template <typename T> struct is_int { static constexpr bool value = false; };
#define KTEST_INT_TYPE(T) template <> struct is_int<T> { static constexpr bool value = true; };
KTEST_INT_TYPE(bool) KTEST_INT_TYPE(char) KTEST_INT_TYPE(signed char) KTEST_INT_TYPE(unsigned char)
KTEST_INT_TYPE(char8_t) KTEST_INT_TYPE(char16_t) KTEST_INT_TYPE(char32_t) KTEST_INT_TYPE(wchar_t)
KTEST_INT_TYPE(short) KTEST_INT_TYPE(unsigned short) KTEST_INT_TYPE(int) KTEST_INT_TYPE(unsigned)
KTEST_INT_TYPE(long) KTEST_INT_TYPE(unsigned long) KTEST_INT_TYPE(long long) KTEST_INT_TYPE(unsigned long long)
#undef KTEST_INT_TYPE
template <typename T> struct is_ptr { static constexpr bool value = false; };
template <typename T> struct is_ptr<T*> { static constexpr bool value = true; };

} // namespace ktest_detail

// An operand of an equality check: its bits widened by its own type's rule.
struct ktest_value {
	bool is_signed;
	unsigned long long bits;
};

template <typename T>
constexpr ktest_value ktest_value_of(T v)
{
	if constexpr (__is_enum(T)) {
		return ktest_value_of(static_cast<__underlying_type(T)>(v));
	} else if constexpr (ktest_detail::is_ptr<T>::value) {
		return { false, reinterpret_cast<unsigned long>(v) };
	} else if constexpr (__is_same(T, decltype(nullptr))) {
		return { false, 0 };
	} else {
		static_assert(ktest_detail::is_int<T>::value, "an equality check compares integers, enums or pointers");
		if constexpr (T(-1) < T(0))
			return { true, static_cast<unsigned long long>(static_cast<long long>(v)) };
		else
			return { false, static_cast<unsigned long long>(v) };
	}
}

constexpr bool ktest_values_equal(ktest_value a, ktest_value b)
{
	if (a.is_signed == b.is_signed)
		return a.bits == b.bits;
	const ktest_value& s = a.is_signed ? a : b;
	const ktest_value& u = a.is_signed ? b : a;
	return static_cast<long long>(s.bits) >= 0 && s.bits == u.bits;
}
static_assert(!ktest_values_equal(ktest_value_of(-1), ktest_value_of(~0ull)));
static_assert(!ktest_values_equal(ktest_value_of(-1), ktest_value_of(~0u)));
static_assert(ktest_values_equal(ktest_value_of(5u), ktest_value_of(5ll)));

void ktest_fail_eq(ktest_ctx* t, const char* file, int line, const char* as, const char* bs, ktest_value a,
	ktest_value b);

#define KT_EXPECT_EQ(t, a, b) \
	do { const ktest_value _a = ktest_value_of(a), _b = ktest_value_of(b); \
	     if (!ktest_values_equal(_a, _b)) ktest_fail_eq(t, __FILE__, __LINE__, #a, #b, _a, _b); } while (0)
#define KT_ASSERT_EQ(t, a, b) \
	do { const ktest_value _a = ktest_value_of(a), _b = ktest_value_of(b); \
	     if (!ktest_values_equal(_a, _b)) { ktest_fail_eq(t, __FILE__, __LINE__, #a, #b, _a, _b); return; } } while (0)
#define KT_EXPECT_STREQ(t, a, b) \
	do { const char *_a = (a), *_b = (b); \
	     if (!_a || !_b || strcmp(_a, _b) != 0) \
		ktest_fail(t, __FILE__, __LINE__, "%s == %s: \"%s\" != \"%s\"", #a, #b, _a ? _a : "(null)", _b ? _b : "(null)"); } while (0)
