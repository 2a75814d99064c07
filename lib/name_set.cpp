// The in-memory name sets of unordered directories (FAT directories, ext3
// directories): an open-addressed table of 32-bit hashes that doubles as
// it fills, up to a bound past which the directory is walked instead.
#include <zuvex/name_set.h>

#include <zuvex/slab.h>
#include <zuvex/string.h>

namespace {

// 256 KiB of slots, 32,768 hashes (a FAT long name is three: its own, its
// alias as shown and the alias's bytes): a larger directory is searched by
// walking it.
constexpr u32 NAME_SET_MAX_SLOTS = 65536;

// 0 marks an empty slot.
inline u32 slot_value(u32 hash) { return hash ? hash : 1; }

bool index_insert(u32* slots, u32 mask, u32 v)
{
	for (u32 i = v & mask;; i = (i + 1) & mask) {
		if (slots[i] == v)
			return false;
		if (!slots[i]) {
			slots[i] = v;
			return true;
		}
	}
}

} // namespace

name_set* name_set_new(gfp_t gfp, u32 first_slots)
{
	auto* set = static_cast<name_set*>(kmalloc(sizeof(name_set), gfp));
	if (!set)
		return nullptr;
	set->slots = static_cast<u32*>(kzalloc(first_slots * sizeof(u32), gfp));
	if (!set->slots) {
		kfree(set);
		return nullptr;
	}
	set->mask = first_slots - 1;
	set->nr = 0;
	return set;
}

void name_set_free(name_set* set)
{
	if (!set)
		return;
	kfree(set->slots);
	kfree(set);
}

bool name_set_add(name_set* set, u32 hash, gfp_t gfp)
{
	// Kept at most half full, so that a probe for a missing value ends soon.
	if ((set->nr + 1) * 2 > set->mask + 1) {
		u32 cap = (set->mask + 1) * 2;
		if (cap > NAME_SET_MAX_SLOTS)
			return false;
		auto* slots = static_cast<u32*>(kzalloc(cap * sizeof(u32), gfp));
		if (!slots)
			return false;
		for (u32 i = 0; i <= set->mask; i++)
			if (set->slots[i])
				(void)index_insert(slots, cap - 1, set->slots[i]);
		kfree(set->slots);
		set->slots = slots;
		set->mask = cap - 1;
	}
	if (index_insert(set->slots, set->mask, slot_value(hash)))
		set->nr++;
	return true;
}

bool name_set_may_hold(const name_set* set, u32 hash)
{
	const u32 v = slot_value(hash);
	for (u32 i = v & set->mask;; i = (i + 1) & set->mask) {
		if (set->slots[i] == v)
			return true;
		if (!set->slots[i])
			return false;
	}
}
