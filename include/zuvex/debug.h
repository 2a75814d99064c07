// The debug configuration (cmake -DZUVEX_DEBUG=ON): run-time checks that
// the release build compiles out.  "May sleep" checks at the sleeping entry
// points, lock-state assertions in the lock guards, slab poisoning and red
// zones, and the undefined-behaviour sanitizer's handlers (lib/ubsan.cpp).
// Each report starts with a fixed text that the debug test run rejects.
#pragma once
#include <zuvex/compiler.h>

#ifdef ZUVEX_DEBUG
inline constexpr bool zuvex_debug = true;
#else
inline constexpr bool zuvex_debug = false;
#endif

// "BUG: sleeping function called from invalid context at FILE:LINE" with a
// stack trace, when the caller holds a spin lock or preemption or interrupts
// are off (once the system runs).
void debug_might_sleep_report(const char* file, int line);
inline void might_sleep(const char* file = __builtin_FILE(), int line = __builtin_LINE())
{
	if constexpr (zuvex_debug)
		debug_might_sleep_report(file, line);
}

// "lock guard: WHAT" with a stack trace: a guard found the lock state it
// guards other than it left it.
void debug_lock_state_report(const char* what);
inline void debug_lock_check(bool ok, const char* what)
{
	if constexpr (zuvex_debug) {
		if (unlikely(!ok))
			debug_lock_state_report(what);
	}
}
// The same for a test the compiler cannot drop on its own (reading the
// flags register is an asm statement with effects): the test runs in the
// debug build alone.  A release build's guard read the interrupt flag at
// every release for a check it then discarded.
template <typename Test>
inline void debug_lock_check_with(Test&& ok, const char* what)
{
	if constexpr (zuvex_debug)
		debug_lock_check(ok(), what);
}
