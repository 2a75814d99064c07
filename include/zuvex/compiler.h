// Compiler attributes and small language helpers used everywhere.
#pragma once
#include <zuvex/types.h>

#define __packed __attribute__((packed))
#define __aligned(n) __attribute__((aligned(n)))
#define __used __attribute__((used))
#define __noreturn __attribute__((noreturn))
#define __printf(a, b) __attribute__((format(printf, a, b)))
#define __section(s) __attribute__((section(s)))
#define __weak __attribute__((weak))
#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)
#define barrier() asm volatile("" ::: "memory")

// C linkage for everything the assembly code, the linker script or the
// compiler's own helpers refer to by name.
#define asmlinkage extern "C" __attribute__((regparm(0)))
// The exception handlers that exception_common_entry calls: the frame in
// EAX and the error code in EDX, as the entry has them at hand.
#define exception_linkage extern "C" __attribute__((regparm(2)))

template <typename T, size_t N>
constexpr size_t array_size(const T (&)[N]) { return N; }

template <typename T> constexpr T min_t(T a, T b) { return a < b ? a : b; }
template <typename T> constexpr T max_t(T a, T b) { return a > b ? a : b; }

template <typename T> constexpr T align_up(T v, T a) { return (v + a - 1) & ~(a - 1); }
template <typename T> constexpr T align_down(T v, T a) { return v & ~(a - 1); }

// Recover the record that embeds a member (the "generic part first" idiom
// and intrusive lists).
template <typename Outer, typename Member>
inline Outer* container_of(Member* m, Member Outer::*field)
{
	// A data-member pointer is the member's offset (the C++ ABI's
	// representation); going through a null record would be undefined.
	static_assert(sizeof(field) == sizeof(size_t));
	auto off = __builtin_bit_cast(size_t, field);
	return reinterpret_cast<Outer*>(reinterpret_cast<char*>(m) - off);
}
