// Bit operations on arrays of 32-bit words: bit n is bit (n mod 32) of word
// n / 32.  The set/clear/change forms are single read-modify-write
// instructions, so an interrupt cannot split them (one processor); the
// __ forms are plain C for data nobody else touches.
#pragma once
#include <zuvex/types.h>

constexpr unsigned BITS_PER_LONG = 32;
constexpr unsigned long BITS_TO_LONGS(unsigned long bits) { return (bits + BITS_PER_LONG - 1) / BITS_PER_LONG; }
constexpr unsigned long BIT_WORD(unsigned long nr) { return nr / BITS_PER_LONG; }
constexpr unsigned long BIT_MASK(unsigned long nr) { return 1ul << (nr % BITS_PER_LONG); }

inline void set_bit(unsigned nr, volatile unsigned long* addr)
{
	asm volatile("btsl %1, %0" : "+m"(*(volatile long*)addr) : "Ir"(nr) : "memory");
}
inline void clear_bit(unsigned nr, volatile unsigned long* addr)
{
	asm volatile("btrl %1, %0" : "+m"(*(volatile long*)addr) : "Ir"(nr) : "memory");
}
inline void change_bit(unsigned nr, volatile unsigned long* addr)
{
	asm volatile("btcl %1, %0" : "+m"(*(volatile long*)addr) : "Ir"(nr) : "memory");
}
inline bool test_and_set_bit(unsigned nr, volatile unsigned long* addr)
{
	unsigned char old;
	asm volatile("btsl %2, %1; setc %0" : "=q"(old), "+m"(*(volatile long*)addr) : "Ir"(nr) : "memory", "cc");
	return old;
}
inline bool test_and_clear_bit(unsigned nr, volatile unsigned long* addr)
{
	unsigned char old;
	asm volatile("btrl %2, %1; setc %0" : "=q"(old), "+m"(*(volatile long*)addr) : "Ir"(nr) : "memory", "cc");
	return old;
}
inline bool test_and_change_bit(unsigned nr, volatile unsigned long* addr)
{
	unsigned char old;
	asm volatile("btcl %2, %1; setc %0" : "=q"(old), "+m"(*(volatile long*)addr) : "Ir"(nr) : "memory", "cc");
	return old;
}

// A bit whose number is known only at run time is addressed by the
// instruction itself (bts/btr take the whole bit number and find the
// word): one instruction instead of the word's index, the mask and the
// update.  The word it changes is not known to the compiler, hence the
// memory clobber; a constant bit stays plain C, one instruction on its
// word.
inline void __set_bit(unsigned nr, unsigned long* addr)
{
	if (__builtin_constant_p(nr))
		addr[BIT_WORD(nr)] |= BIT_MASK(nr);
	else
		asm volatile("btsl %1, %0" : "+m"(*addr) : "r"(nr) : "memory", "cc");
}
inline void __clear_bit(unsigned nr, unsigned long* addr)
{
	if (__builtin_constant_p(nr))
		addr[BIT_WORD(nr)] &= ~BIT_MASK(nr);
	else
		asm volatile("btrl %1, %0" : "+m"(*addr) : "r"(nr) : "memory", "cc");
}
inline void __change_bit(unsigned nr, unsigned long* addr) { addr[BIT_WORD(nr)] ^= BIT_MASK(nr); }
inline bool __test_and_set_bit(unsigned nr, unsigned long* addr)
{
	bool old = addr[BIT_WORD(nr)] & BIT_MASK(nr);
	addr[BIT_WORD(nr)] |= BIT_MASK(nr);
	return old;
}
inline bool __test_and_clear_bit(unsigned nr, unsigned long* addr)
{
	bool old = addr[BIT_WORD(nr)] & BIT_MASK(nr);
	addr[BIT_WORD(nr)] &= ~BIT_MASK(nr);
	return old;
}
inline bool test_bit(unsigned nr, const volatile unsigned long* addr)
{
	return (addr[BIT_WORD(nr)] >> (nr % BITS_PER_LONG)) & 1;
}

// Lowest set bit of a non-zero word (0-based); __fls the highest.
inline unsigned long __ffs(unsigned long w) { return __builtin_ctzl(w); }
inline unsigned long __fls(unsigned long w) { return BITS_PER_LONG - 1 - __builtin_clzl(w); }
// Lowest clear bit of a word that has one.
inline unsigned long ffz(unsigned long w) { return __builtin_ctzl(~w); }
// 1-based, 0 for no bit set.
constexpr int ffs(int x) { return x ? __builtin_ctz(static_cast<unsigned>(x)) + 1 : 0; }
constexpr int fls(int x) { return x ? 32 - __builtin_clz(static_cast<unsigned>(x)) : 0; }
constexpr int fls64(u64 x)
{
	return static_cast<u32>(x >> 32) ? fls(static_cast<int>(x >> 32)) + 32 : fls(static_cast<int>(x));
}

// Searches return bits when nothing is found.
[[nodiscard]] unsigned long find_first_bit(const unsigned long* addr, unsigned long bits);
[[nodiscard]] unsigned long find_first_zero_bit(const unsigned long* addr, unsigned long bits);
[[nodiscard]] unsigned long find_next_bit(const unsigned long* addr, unsigned long bits, unsigned long from);
[[nodiscard]] unsigned long find_next_zero_bit(const unsigned long* addr, unsigned long bits, unsigned long from);

// Population counts.
unsigned hweight8(unsigned w);
unsigned hweight16(unsigned w);
unsigned hweight32(unsigned w);
unsigned long hweight64(u64 w);
inline unsigned long hweight_long(unsigned long w) { return hweight32(w); }
