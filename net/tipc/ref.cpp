// The TIPC reference table: one virtually contiguous array of entries,
// each with its object, its current reference (or, while free, the next
// reference to issue and the index of the next free entry) and a lock.
// Freed entries are reused first in, first out.
#include <zuvex/errno.h>
#include <zuvex/interrupt.h>
#include <zuvex/kernel.h>
#include <zuvex/net/tipc_dbg.h>
#include <zuvex/net/tipc_ref.h>
#include <zuvex/printk.h>
#include <zuvex/string.h>
#include <zuvex/vmalloc.h>

namespace {

// The table's lock: every change of an entry's reference (and of the
// free chain threaded through the free entries' references).
spinlock_t ref_table_lock;

struct tipc_ref_entry {
	void* object;
	u32 ref __guarded_by(ref_table_lock);   // in use: the reference; free: next reference | next free index
	spinlock_t lock;
};

struct ref_table {
	tipc_ref_entry* entries;
	u32 capacity;        // requested size + 1
	u32 init_point;      // next never-used index
	u32 first_free;
	u32 last_free;
	u32 index_mask;
	u32 start_mask;
};

ref_table tipc_ref_table;

} // namespace

int tipc_ref_table_create(u32 requested_size, u32 start)
{
	u32 actual = 16;
	while (actual < requested_size + 1)
		actual <<= 1;
	auto* table = static_cast<tipc_ref_entry*>(vmalloc(actual * sizeof(tipc_ref_entry)));
	if (!table)
		return -ENOMEM;
	memset(table, 0, actual * sizeof(tipc_ref_entry));
	tipc_ref_table.entries = table;
	tipc_ref_table.capacity = requested_size + 1;
	tipc_ref_table.init_point = 1;
	tipc_ref_table.first_free = 0;
	tipc_ref_table.last_free = 0;
	tipc_ref_table.index_mask = actual - 1;
	tipc_ref_table.start_mask = start & ~tipc_ref_table.index_mask;
	return 0;
}

void tipc_ref_table_destroy()
{
	if (!tipc_ref_table.entries)
		return;
	vfree(tipc_ref_table.entries);
	tipc_ref_table.entries = nullptr;
}

u32 tipc_ref_table_size() { return tipc_ref_table.entries ? tipc_ref_table.index_mask + 1 : 0; }

u32 tipc_ref_alloc(void* object, spinlock_t** lock) __no_lock_analysis
{
	if (!object) {
		tipc_printf(&tipc_log, KERN_ERR "TIPC: Attempt to acquire reference to non-existent object\n");
		return 0;
	}
	if (!tipc_ref_table.entries) {
		tipc_printf(&tipc_log, KERN_ERR "TIPC: Reference table not found during acquisition attempt\n");
		return 0;
	}
	local_bh_disable();
	spin_lock(&ref_table_lock);
	tipc_ref_entry* entry;
	u32 ref;
	u32 mask = tipc_ref_table.index_mask;
	if (tipc_ref_table.first_free) {
		u32 index = tipc_ref_table.first_free;
		entry = &tipc_ref_table.entries[index];
		u32 next_plus_upper = entry->ref;
		tipc_ref_table.first_free = next_plus_upper & mask;
		if (!tipc_ref_table.first_free)
			tipc_ref_table.last_free = 0;
		ref = (next_plus_upper & ~mask) + index;
	} else if (tipc_ref_table.init_point < tipc_ref_table.capacity) {
		u32 index = tipc_ref_table.init_point++;
		entry = &tipc_ref_table.entries[index];
		spin_lock_init(&entry->lock);
		ref = tipc_ref_table.start_mask + index;
	} else {
		spin_unlock(&ref_table_lock);
		local_bh_enable();
		return 0;
	}
	entry->object = object;
	entry->ref = ref;
	*lock = &entry->lock;
	// The entry's lock stays taken (soft interrupts still off) for the caller.
	spin_lock(&entry->lock);
	spin_unlock(&ref_table_lock);
	return ref;
}

void tipc_ref_release(u32 ref)
{
	if (!tipc_ref_table.entries) {
		tipc_printf(&tipc_log, KERN_ERR "TIPC: Reference table not found during discard attempt\n");
		return;
	}
	bh_guard bh;
	spin_guard g(&ref_table_lock);
	u32 mask = tipc_ref_table.index_mask;
	u32 index = ref & mask;
	tipc_ref_entry* entry = &tipc_ref_table.entries[index];
	if (!entry->object) {
		tipc_printf(&tipc_log, KERN_ERR "TIPC: Attempt to discard reference to non-existent object\n");
		return;
	}
	if (entry->ref != ref) {
		tipc_printf(&tipc_log, KERN_ERR "TIPC: Attempt to discard non-existent reference\n");
		return;
	}
	// The slot's next user gets a reference larger by the table size.
	entry->object = nullptr;
	entry->ref = (ref & ~mask) + (mask + 1);
	if (!tipc_ref_table.first_free)
		tipc_ref_table.first_free = index;
	else
		tipc_ref_table.entries[tipc_ref_table.last_free].ref |= index;
	tipc_ref_table.last_free = index;
}

void* tipc_ref_lock_object(u32 ref) __no_lock_analysis
{
	if (!tipc_ref_table.entries)
		return nullptr;
	tipc_ref_entry* entry = &tipc_ref_table.entries[ref & tipc_ref_table.index_mask];
	if (!entry->ref)
		return nullptr;
	local_bh_disable();
	spin_lock(&entry->lock);
	if (entry->ref == ref && entry->object)
		return entry->object;
	spin_unlock(&entry->lock);
	local_bh_enable();
	return nullptr;
}

void tipc_ref_unlock(u32 ref) __no_lock_analysis
{
	if (!tipc_ref_table.entries)
		return;
	tipc_ref_entry* entry = &tipc_ref_table.entries[ref & tipc_ref_table.index_mask];
	if (entry->ref == ref && entry->object) {
		spin_unlock(&entry->lock);
		local_bh_enable();
	} else {
		tipc_printf(&tipc_log, KERN_ERR "TIPC: Attempt to unlock non-existent reference\n");
	}
}

void* tipc_ref_deref(u32 ref)
{
	if (!tipc_ref_table.entries)
		return nullptr;
	tipc_ref_entry* entry = &tipc_ref_table.entries[ref & tipc_ref_table.index_mask];
	// A look-up without the lock, as ever: the caller locks the object it
	// finds (or holds its port lock already) before trusting it.
	return unguarded_read(entry->ref) == ref ? entry->object : nullptr;
}
