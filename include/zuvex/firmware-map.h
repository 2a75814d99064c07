// The memory map as the firmware reported it, before the kernel's own
// edits, for tools that prepare another kernel: /sys/firmware/memmap/<n>
// with "start", "end" (inclusive) and "type".
#pragma once
#include <zuvex/types.h>

// Records a range while the boot code reads the firmware's map (from a
// static pool: no allocator runs that early); 0, or -ENOMEM when full.
[[nodiscard]] int firmware_map_add_boot(u64 start, u64 end, const char* type);
// Records a range later, without sleeping; 0 or -ENOMEM.
[[nodiscard]] int firmware_map_add(u64 start, u64 end, const char* type);
