// In-kernel test suites.  Only the test image links files that use this
// header; suites register through the .ktest_suites linker section and run
// at boot (see tests/kernel/ktest_runner.cpp).
#pragma once
#include <zuvex/compiler.h>
#include <zuvex/init.h>
#include <zuvex/printk.h>
#include <zuvex/string.h>

struct ktest_ctx {
	const char* suite;
	const char* test;
	int failures;   // failed checks in the current test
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
#define KT_EXPECT_EQ(t, a, b) \
	do { long long _a = (long long)(a), _b = (long long)(b); \
	     if (_a != _b) ktest_fail(t, __FILE__, __LINE__, "%s == %s: %lld != %lld", #a, #b, _a, _b); } while (0)
#define KT_ASSERT_EQ(t, a, b) \
	do { long long _a = (long long)(a), _b = (long long)(b); \
	     if (_a != _b) { ktest_fail(t, __FILE__, __LINE__, "%s == %s: %lld != %lld", #a, #b, _a, _b); return; } } while (0)
#define KT_EXPECT_STREQ(t, a, b) \
	do { const char *_a = (a), *_b = (b); \
	     if (!_a || !_b || strcmp(_a, _b) != 0) \
		ktest_fail(t, __FILE__, __LINE__, "%s == %s: \"%s\" != \"%s\"", #a, #b, _a ? _a : "(null)", _b ? _b : "(null)"); } while (0)
