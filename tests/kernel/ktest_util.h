// Small helpers shared by the in-kernel suites.
#pragma once
#include <zuvex/types.h>

namespace ktest_util {

// Bytes a routine under test must not touch are set to this.
constexpr unsigned char GUARD = 0xa5;

inline void fill(void* p, size_t n, unsigned char v)
{
	auto* b = static_cast<unsigned char*>(p);
	for (size_t i = 0; i < n; i++)
		b[i] = v;
}

} // namespace ktest_util
