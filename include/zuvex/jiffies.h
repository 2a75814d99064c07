// The tick counter.
#pragma once
#include <zuvex/types.h>

constexpr unsigned HZ = 1000;
constexpr unsigned USER_HZ = 100;
// Start 300 s before the 32-bit wrap so that wrap bugs show up early.
constexpr unsigned long INITIAL_JIFFIES = static_cast<unsigned long>(-300 * static_cast<int>(HZ));

extern volatile unsigned long jiffies;

constexpr bool time_after(unsigned long a, unsigned long b) { return static_cast<long>(b - a) < 0; }
constexpr bool time_before(unsigned long a, unsigned long b) { return time_after(b, a); }
constexpr bool time_after_eq(unsigned long a, unsigned long b) { return static_cast<long>(a - b) >= 0; }
constexpr bool time_before_eq(unsigned long a, unsigned long b) { return time_after_eq(b, a); }

constexpr unsigned long msecs_to_jiffies(unsigned int m) { return m; } // HZ == 1000
