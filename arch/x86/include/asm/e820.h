// The firmware memory map: what physical memory exists, as the boot loader
// reported it and as boot options edited it (arch/x86/kernel/e820.cpp), and
// the early reservations that keep physical ranges from being handed out
// before the boot-time allocator exists (arch/x86/kernel/early_res.cpp).
#pragma once
#include <zuvex/compiler.h>
#include <asm/bootparam.h>
#include <asm/e820_entry.h>

// A count and up to 128 entries; packed so that the record has the same
// layout wherever a copy of it is kept.
struct __packed e820_memory_map {
	u32 count;
	e820_entry entries[E820MAX];
};
static_assert(sizeof(e820_memory_map) == 4 + E820MAX * 20);

// The map the kernel works with, and the firmware's view of it as printed
// at boot (for the firmware memory-map view).
extern e820_memory_map e820_map;
extern e820_memory_map e820_saved_map;

// Set when boot options changed the map; the user map is then sanitized
// and printed once option parsing is over.
extern bool userdef;

// Lower bound for PCI memory allocations, set by e820_pci_gap_find.
extern unsigned long pci_mem_start;

// Fills the map from the boot page (e820, else the e801 or 88 sizes),
// saves a copy and prints it.
void e820_setup_and_print();

// On a processor with the Pentium Pro memory erratum the range it
// corrupts becomes reserved, and the fixed map is printed.
void e820_ppro_ram_bug_fix();
constexpr u64 PPRO_BAD_RAM_START = 0x70000000, PPRO_BAD_RAM_SIZE = 0x40000;

// Prints every entry as "<6> NAME: start - end (type)".
void e820_print(const char* who);

// Appends one entry; a full map drops it with an error line.
void e820_entry_append(u64 start, u64 size, u32 type);

// Retypes the part of every old_type entry inside [start, start + size),
// splitting entries (the new pieces are appended, unsorted). Returns the
// number of bytes retyped. old_type == new_type is a caller bug (panic).
u64 e820_range_retype(u64 start, u64 size, u32 old_type, u32 new_type);

// Removes the part of every entry (of old_type when checktype is non-zero)
// inside [start, start + size). Returns the number of bytes removed.
u64 e820_range_drop(u64 start, u64 size, u32 old_type, int checktype);

// Sorts *count entries of table and resolves overlaps (the higher type
// number wins, touching ranges of one type merge), writing at most
// capacity entries back. Returns 0, or -1 with the table unchanged when
// fewer than 2 entries are given or an entry wraps around 2^64.
// *count above capacity or above E820MAX is a caller bug (panic).
[[nodiscard]] int e820_sanitize(e820_entry* table, u32 capacity, u32* count);

// e820_sanitize on the kernel's map, updating its count on success.
[[nodiscard]] int e820_map_sanitize();

// 1 when any entry (of that type; 0 means any) overlaps [start, end).
int e820_any_mapped(u64 start, u64 end, u32 type);

// The highest page frame that ends a usable entry, at most 0x100000.
unsigned long e820_ram_end_frame();

// Lowest align-aligned address >= start with [addr, addr + size) inside one
// usable entry, ending at or below end and clear of every early
// reservation; -1 when none. align is a power of two (0 means 1).
u64 e820_find_free_area(u64 start, u64 end, u64 size, u64 align);

// The first free area (at or above start, aligned) of the first usable
// entry that has one, as long as it can be before the next reservation;
// its size goes to *size. -1 when none.
u64 e820_find_free_area_size(u64 start, u64* size, u64 align);

// Sets pci_mem_start from the largest gap below 4 GiB and prints it.
void e820_pci_gap_find();

// Registers the whole pages of every usable entry inside [start_pfn,
// end_pfn) as active ranges of node nid (once the zone set-up exists).
void e820_active_ranges_register(int nid, unsigned long start_pfn, unsigned long end_pfn);

// The memory resources of the map: registered at boot (reserved ranges
// above 1 MiB excepted) and the rest after the PCI resource survey.
void e820_resources_register();
void e820_insert_late_resources();

// After option parsing: sanitizes and prints a map the options changed;
// an unusable result panics with "Invalid user supplied memory map".
void e820_finish_user_map();

// Extends the map from one setup-data block of type SETUP_E820_EXT. The
// caller maps the whole block (header plus data) and unmaps it afterwards.
void e820_setup_data_extend(const setup_data_hdr* block);

// The early options "mem=" and "memmap=": 0, or -EINVAL for a malformed
// value (what was parsed before the fault stays applied).
int e820_mem_option(char* p);
int e820_memmap_option(char* p);

// The early reservation list: packed, the first slot with end 0 ends it.
constexpr unsigned EARLY_RES_MAX = 20;
constexpr unsigned EARLY_RES_NAME_LEN = 16;

struct early_reservation {
	u64 start;
	u64 end;                        // exclusive
	char name[EARLY_RES_NAME_LEN];  // at most 15 characters
	u8 overlap_ok;                  // later reservations may cut into it
};

// Exposed so that the test suite can save and restore it.
extern early_reservation early_reservations[EARLY_RES_MAX];

// Reserves [start, end). Overlap-allowed reservations in the way are cut
// back; any other overlap, or a full list, panics.
void early_reservation_add(u64 start, u64 end, const char* name, bool overlap_ok);
inline void early_reservation_take(u64 start, u64 end, const char* name)
{
	early_reservation_add(start, end, name, false);
}
inline void early_reservation_take_shared(u64 start, u64 end, const char* name)
{
	early_reservation_add(start, end, name, true);
}

// Releases a reservation, which must match [start, end) exactly (else panic).
void free_early(u64 start, u64 end);

// Hands every reservation's part inside [start, end) to the boot-time
// allocator, printing the list.
void early_reservations_to_bootmem(u64 start, u64 end);

// The first reservation overlapping [start, end), or null.
const early_reservation* early_reservation_overlapping(u64 start, u64 end);
