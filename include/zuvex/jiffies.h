// The tick counter.
#pragma once
#include <zuvex/types.h>

constexpr unsigned HZ = 1000;
constexpr unsigned USER_HZ = 100;
// Start 300 s before the 32-bit wrap so that wrap bugs show up early.
constexpr unsigned long INITIAL_JIFFIES = static_cast<unsigned long>(-300 * static_cast<int>(HZ));
static_assert(INITIAL_JIFFIES == 0xfffb6c20);

// jiffies is the low word of jiffies_64 (one object, little-endian).  Only
// the tick advances them, inside the time sequence counter's write side.
extern "C" volatile u64 jiffies_64;
extern "C" volatile unsigned long jiffies;

// Reads both words consistently.
u64 get_jiffies_64();

constexpr bool time_after(unsigned long a, unsigned long b) { return static_cast<long>(b - a) < 0; }
constexpr bool time_before(unsigned long a, unsigned long b) { return time_after(b, a); }
constexpr bool time_after_eq(unsigned long a, unsigned long b) { return static_cast<long>(a - b) >= 0; }
constexpr bool time_before_eq(unsigned long a, unsigned long b) { return time_after_eq(b, a); }

// HZ == 1000: one jiffy a millisecond; negative (as signed) values
// saturate at the largest timer offset.
constexpr unsigned long msecs_to_jiffies(unsigned int m) { return static_cast<int>(m) < 0 ? 0x3ffffffe : m; }
constexpr unsigned int jiffies_to_msecs(unsigned long j) { return j; }
