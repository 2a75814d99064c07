// The TIPC reference table (net/tipc/ref.cpp): 32-bit references naming
// ports on the wire, each a slot index plus upper bits that change every
// time the slot is reused, so a stale reference is refused.
#pragma once
#include <zuvex/spinlock.h>
#include <zuvex/types.h>

[[nodiscard]] int tipc_ref_table_create(u32 requested_size, u32 start);
void tipc_ref_table_destroy();
// A new reference for object, its entry locked (soft interrupts off) and
// the lock handed out; 0 when the table is full or missing.
[[nodiscard]] u32 tipc_ref_alloc(void* object, spinlock_t** lock);
// Frees the entry of a locked reference; the caller still unlocks it.
void tipc_ref_release(u32 ref);
// The object with its entry locked (soft interrupts off), or none.
[[nodiscard]] void* tipc_ref_lock_object(u32 ref);
void tipc_ref_unlock(u32 ref);
// The object without locking, or none.
[[nodiscard]] void* tipc_ref_deref(u32 ref);
// The table's size (a power of two), 0 without a table.
u32 tipc_ref_table_size();
