// What each lock and each preemption-off section protects, said in the
// code so that a compiler can check it: under clang these expand to its
// thread-safety attributes (the clang syntax-check step of the build runs
// with -Wthread-safety -Werror); under GCC they expand to nothing.
//
//   int i_refcount __guarded_by(preempt_off);    the field, and who guards it
//   void f() __must_hold(l);                   callers hold l
//   void lock(T* l) __acquires(l);             the primitive takes l
//
// Locks are capabilities by type (spinlock_t, mutex, rwsem ...); "preemption
// off" is the capability preempt_off (zuvex/preempt.h), held inside a
// preempt_guard and inside every spin-lock guard.
#pragma once

#if defined(__clang__)
#define __ts_attr(x) __attribute__((x))
#else
#define __ts_attr(x)
#endif

#define __capability(name) __ts_attr(capability(name))
#define __scoped_capability __ts_attr(scoped_lockable)
#define __guarded_by(c) __ts_attr(guarded_by(c))
#define __pt_guarded_by(c) __ts_attr(pt_guarded_by(c))
#define __must_hold(...) __ts_attr(requires_capability(__VA_ARGS__))
#define __must_hold_shared(...) __ts_attr(requires_shared_capability(__VA_ARGS__))
#define __must_not_hold(...) __ts_attr(locks_excluded(__VA_ARGS__))
#define __acquires(...) __ts_attr(acquire_capability(__VA_ARGS__))
#define __acquires_shared(...) __ts_attr(acquire_shared_capability(__VA_ARGS__))
#define __releases(...) __ts_attr(release_capability(__VA_ARGS__))
#define __releases_shared(...) __ts_attr(release_shared_capability(__VA_ARGS__))
#define __releases_generic(...) __ts_attr(release_generic_capability(__VA_ARGS__))
#define __try_acquires(...) __ts_attr(try_acquire_capability(__VA_ARGS__))
#define __try_acquires_shared(...) __ts_attr(try_acquire_shared_capability(__VA_ARGS__))
#define __asserts_held(...) __ts_attr(assert_capability(__VA_ARGS__))
// Lock order: a lock declared __acquired_before(other) is never taken with
// other held (checked by the analysis's beta warnings, which the build
// turns on).
#define __acquired_before(...) __ts_attr(acquired_before(__VA_ARGS__))
#define __acquired_after(...) __ts_attr(acquired_after(__VA_ARGS__))
#define __returns_capability(c) __ts_attr(lock_returned(c))
// The primitives themselves (and the few places that hand a lock from one
// function to another in ways the analysis cannot follow) are not analysed.
#define __no_lock_analysis __ts_attr(no_thread_safety_analysis)

// A deliberate read of a guarded value without its guard (a snapshot for a
// report or a heuristic, never a read-modify-write).
#define unguarded_read(x) ([&]() __no_lock_analysis { return (x); }())

// Values that change only through their helpers' single locked instructions
// (an open file's reference count): declared
// __guarded_by(locked_instruction_only), the helpers alone hold it, so a
// plain load-add-store anywhere else is refused.
struct __capability("locked instruction") locked_instruction_capability {};
inline locked_instruction_capability locked_instruction_only;

// The address of a guarded list head or link of a record no other thread
// can reach: its set-up before it is published, its tear-down after the
// last user has gone.
#define unshared_addr(x) ([&]() __no_lock_analysis { return &(x); }())

// The first value of a guarded field of an object no other thread can see
// yet (its constructor's work).
#define unguarded_init(x, v) ([&]() __no_lock_analysis { (x) = (v); }())

// "Preemption off" as a capability: what only changes with preemption off
// (counts shared by threads that could preempt each other) is declared
// __guarded_by(preempt_off); a preempt_guard (zuvex/preempt.h) holds it.
struct __capability("preemption off") preempt_capability {};
inline preempt_capability preempt_off;
