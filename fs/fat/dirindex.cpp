// A directory's names as hashes kept in memory: a search for a name the
// directory does not hold, and the choice of a free alias, answer from
// here instead of walking every entry (FAT directories are unordered
// lists).  The set only ever says "perhaps" or "surely not": names are
// added as entries are written and never taken out, so a removed name
// costs at most a walk that finds nothing.
#include "fat.h"

#include <zuvex/slab.h>
#include <zuvex/string.h>

namespace {

constexpr u32 FAT_INDEX_FIRST_SLOTS = 256;
// 256 KiB of slots, 32,768 names (a long name is three: its own, its
// alias as shown and the alias's bytes): a larger directory is searched by
// walking it.
constexpr u32 FAT_INDEX_MAX_SLOTS = 65536;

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

fat_dir_index* fat_index_new()
{
	auto* idx = static_cast<fat_dir_index*>(kmalloc(sizeof(fat_dir_index), GFP_KERNEL));
	if (!idx)
		return nullptr;
	idx->slots = static_cast<u32*>(kzalloc(FAT_INDEX_FIRST_SLOTS * sizeof(u32), GFP_KERNEL));
	if (!idx->slots) {
		kfree(idx);
		return nullptr;
	}
	idx->mask = FAT_INDEX_FIRST_SLOTS - 1;
	idx->nr = 0;
	return idx;
}

void fat_index_free(fat_dir_index* idx)
{
	if (!idx)
		return;
	kfree(idx->slots);
	kfree(idx);
}

bool fat_index_add(fat_dir_index* idx, u32 hash)
{
	// Kept at most half full, so that a probe for a missing value ends soon.
	if ((idx->nr + 1) * 2 > idx->mask + 1) {
		u32 cap = (idx->mask + 1) * 2;
		if (cap > FAT_INDEX_MAX_SLOTS)
			return false;
		auto* slots = static_cast<u32*>(kzalloc(cap * sizeof(u32), GFP_KERNEL));
		if (!slots)
			return false;
		for (u32 i = 0; i <= idx->mask; i++)
			if (idx->slots[i])
				(void)index_insert(slots, cap - 1, idx->slots[i]);
		kfree(idx->slots);
		idx->slots = slots;
		idx->mask = cap - 1;
	}
	if (index_insert(idx->slots, idx->mask, slot_value(hash)))
		idx->nr++;
	return true;
}

bool fat_index_may_hold(const fat_dir_index* idx, u32 hash)
{
	const u32 v = slot_value(hash);
	for (u32 i = v & idx->mask;; i = (i + 1) & idx->mask) {
		if (idx->slots[i] == v)
			return true;
		if (!idx->slots[i])
			return false;
	}
}
