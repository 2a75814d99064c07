// A directory's names as 32-bit hashes kept in memory, for filesystems
// whose directories are unordered lists of records: a search for a name
// the directory does not hold answers "surely not" from here instead of
// walking the records.  The set only ever says "perhaps" or "surely not":
// names are added as records are written and never taken out, so a
// removed name costs at most a walk that finds nothing.  The owner
// serialises every call for one set (the directory's own lock).
#pragma once
#include <zuvex/gfp.h>
#include <zuvex/types.h>

struct name_set {
	u32 nr, mask;
	u32* slots;
};

// first_slots: a power of two, the room before the first doubling (half
// as many names).  gfp: how the slots are allocated, for this call and
// every doubling (GFP_STD_NOFS inside a filesystem's transaction).
constexpr u32 NAME_SET_FIRST_SLOTS = 256;
[[nodiscard]] name_set* name_set_new(gfp_t gfp, u32 first_slots = NAME_SET_FIRST_SLOTS);
void name_set_free(name_set* set);
// False when the set would outgrow its bound (32,768 names) or memory is
// short: the caller then drops it.
[[nodiscard]] bool name_set_add(name_set* set, u32 hash, gfp_t gfp);
[[nodiscard]] bool name_set_may_hold(const name_set* set, u32 hash);

// FNV-1a over the bytes as fold gives them (a case fold, or none), then a
// final mix so that the low bits (the slot) depend on every byte.
template <typename Fold> [[nodiscard]] u32 name_set_hash(const u8* p, int len, u32 seed, Fold fold)
{
	u32 h = 2166136261u ^ seed;
	for (int i = 0; i < len; i++)
		h = (h ^ fold(p[i])) * 16777619u;
	h ^= h >> 15;
	h *= 0x2c1b3c6du;
	h ^= h >> 12;
	return h;
}
[[nodiscard]] inline u32 name_set_hash(const u8* p, int len, u32 seed)
{
	return name_set_hash(p, len, seed, [](u8 c) { return c; });
}
