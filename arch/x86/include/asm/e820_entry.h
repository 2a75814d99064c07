// One entry of the firmware memory map (20 bytes, packed: the boot
// protocol's layout).
#pragma once
#include <zuvex/compiler.h>

struct __packed e820_entry {
	u64 addr;
	u64 size;
	u32 type;
};
static_assert(sizeof(e820_entry) == 20);

constexpr u32 E820_RAM = 1, E820_RESERVED = 2, E820_ACPI = 3, E820_NVS = 4,
	E820_UNUSABLE = 5, E820_RESERVED_KERN = 128;
