// I/O-port and memory resource trees: the node record and its flags.
#pragma once
#include <zuvex/types.h>

constexpr u32 RESOURCE_IO = 0x100;
constexpr u32 RESOURCE_MEM = 0x200;
constexpr u32 RESOURCE_SIZE_ALIGN = 0x20000;
constexpr u32 RESOURCE_START_ALIGN = 0x40000;
constexpr u32 RESOURCE_EXCLUSIVE = 0x08000000;
constexpr u32 RESOURCE_BUSY = 0x80000000;

// One range of addresses; start and end are inclusive.  Children lie inside
// their parent, sorted by start, without overlapping.
struct resource {
	const char* name;
	u32 start;
	u32 end;
	u32 flags;
	resource* parent;
	resource* sibling;
	resource* child;
};
