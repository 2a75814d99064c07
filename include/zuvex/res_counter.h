// Resource counters: an amount charged against a limit, with the peak and
// the number of refused charges, linked to a parent counter so that one
// charge is taken from every level of a hierarchy or from none
// (kernel/res_counter.cpp).  Each level has its own lock, taken with
// interrupts off, so charges may come from any context.
#pragma once
#include <zuvex/compiler.h>
#include <zuvex/spinlock.h>
#include <zuvex/types.h>

struct res_counter {
	u64 usage;
	u64 max_usage;
	u64 limit;
	u64 failcnt __guarded_by(lock);
	spinlock_t lock;
	res_counter* parent;
};

// Selectors of res_counter_get_field (and of the memory controller's files).
enum res_counter_member : int { RES_USAGE = 0, RES_MAX_USAGE = 1, RES_LIMIT = 2, RES_FAILCNT = 3 };

// No limit: the largest signed 64-bit value.
constexpr u64 RES_COUNTER_UNLIMITED = 0x7fffffffffffffffull;

// The owner's record is zero-filled; this sets the limit and the parent.
void res_counter_setup(res_counter* c, res_counter* parent);
// 0, or -ENOMEM with *failed naming the level whose limit refused (every
// level is then as before except that level's failcnt).
[[nodiscard]] int res_counter_try_charge(res_counter* c, u32 amount, res_counter** failed);
// Charges first, then second, as one step: either both hierarchies take
// the amount or neither does (*failed then names the refusing level of
// whichever refused).
[[nodiscard]] int res_counter_try_charge_pair(res_counter* first, res_counter* second, u32 amount,
	res_counter** failed);
// Gives amount back at every level; a level holding less is emptied with
// a warning.
void res_counter_discharge(res_counter* c, u32 amount);
// Both hierarchies' charges back at once.
void res_counter_discharge_pair(res_counter* first, res_counter* second, u32 amount);
u64 res_counter_get_field(res_counter* c, int member);
// A size with an optional K, M or G suffix, rounded up to a page; any
// text after it is -EINVAL.
[[nodiscard]] int res_counter_parse_size(const char* text, u64* value);

// Under the counter's lock: the limit when usage is not above it (0, else
// -EBUSY), the peak back to the usage, the failure count to 0.
[[nodiscard]] int res_counter_set_limit(res_counter* c, u64 limit);
void res_counter_reset_max(res_counter* c);
void res_counter_reset_failcnt(res_counter* c);
// usage < limit, read under the lock.
bool res_counter_under_limit(res_counter* c);
