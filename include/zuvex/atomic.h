// Atomic counters and bit operations (single instructions with a lock prefix).
#pragma once
#include <zuvex/bitops.h>
#include <zuvex/thread_safety.h>
#include <zuvex/types.h>

// The value changes only through the helpers below (one locked instruction
// each, or a single load or store): a plain load-change-store of the field
// elsewhere is refused by the lock analysis.
struct atomic_t {
	volatile int counter __guarded_by(locked_instruction_only);
};

inline int atomic_read(const atomic_t* v) __no_lock_analysis { return v->counter; }
inline void atomic_set(atomic_t* v, int i) __no_lock_analysis { v->counter = i; }
inline void atomic_add(int i, atomic_t* v) __no_lock_analysis { asm volatile("lock; addl %1, %0" : "+m"(v->counter) : "ir"(i) : "memory"); }
inline void atomic_sub(int i, atomic_t* v) __no_lock_analysis { asm volatile("lock; subl %1, %0" : "+m"(v->counter) : "ir"(i) : "memory"); }
inline void atomic_inc(atomic_t* v) __no_lock_analysis { asm volatile("lock; incl %0" : "+m"(v->counter) : : "memory"); }
inline void atomic_dec(atomic_t* v) __no_lock_analysis { asm volatile("lock; decl %0" : "+m"(v->counter) : : "memory"); }
// Returns the value before the addition.
inline int atomic_fetch_add(int i, atomic_t* v) __no_lock_analysis
{
	asm volatile("lock; xaddl %0, %1" : "+r"(i), "+m"(v->counter) : : "memory");
	return i;
}
inline int atomic_add_return(int i, atomic_t* v) { return atomic_fetch_add(i, v) + i; }
inline int atomic_sub_return(int i, atomic_t* v) { return atomic_add_return(-i, v); }
inline int atomic_inc_return(atomic_t* v) { return atomic_add_return(1, v); }
inline int atomic_dec_return(atomic_t* v) { return atomic_add_return(-1, v); }
inline bool atomic_dec_and_test(atomic_t* v) { return atomic_dec_return(v) == 0; }
inline int atomic_cmpxchg(atomic_t* v, int old, int n) __no_lock_analysis
{
	int prev;
	asm volatile("lock; cmpxchgl %2, %1" : "=a"(prev), "+m"(v->counter) : "r"(n), "0"(old) : "memory");
	return prev;
}
// Replaces the value with n when it equals *old; otherwise *old receives
// the value seen.  True when replaced: a retry loop needs no second compare.
[[nodiscard]] inline bool atomic_try_cmpxchg(atomic_t* v, int* old, int n) __no_lock_analysis
{
	bool ok;
	asm volatile("lock; cmpxchgl %3, %1" : "=@ccz"(ok), "+m"(v->counter), "+a"(*old) : "r"(n) : "memory");
	return ok;
}
inline int atomic_xchg(atomic_t* v, int n) __no_lock_analysis
{
	asm volatile("xchgl %0, %1" : "+r"(n), "+m"(v->counter) : : "memory");
	return n;
}

// Bit operations: zuvex/bitops.h.
