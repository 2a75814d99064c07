// Small helpers shared by the in-kernel suites.
#pragma once
#include <zuvex/ktest.h>
#include <zuvex/string.h>
#include <zuvex/types.h>

// Whether the boot asked for exact clocks (ktest_exact_clocks: instruction
// counting, so the TSC and the PIT share one clock; test_tick.cpp).
bool ktest_exact_clocks_enabled();

namespace ktest_util {

// Bytes a routine under test must not touch are set to this.
constexpr unsigned char GUARD = 0xa5;

inline void fill(void* p, size_t n, unsigned char v)
{
	auto* b = static_cast<unsigned char*>(p);
	for (size_t i = 0; i < n; i++)
		b[i] = v;
}

// Fails t when two multi-line texts differ, naming the first line where
// they part.
inline void expect_same_lines(ktest_ctx* t, const char* what, const char* got, const char* expected)
{
	if (!strcmp(got, expected))
		return;
	const char *g = got, *e = expected;
	while (*g && *g == *e) {
		g++;
		e++;
	}
	while (g > got && g[-1] != '\n') {
		g--;
		e--;
	}
	const char* ge = strchr(g, '\n');
	const char* ee = strchr(e, '\n');
	ktest_fail(t, __FILE__, __LINE__, "%s: tree has \"%.*s\", manifest \"%.*s\"", what,
		ge ? static_cast<int>(ge - g) : static_cast<int>(strlen(g)), g,
		ee ? static_cast<int>(ee - e) : static_cast<int>(strlen(e)), e);
}

} // namespace ktest_util
