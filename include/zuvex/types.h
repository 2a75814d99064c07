// Fixed-width types and the kernel's basic scalar names.
#pragma once
#include <cstddef>
#include <cstdint>

using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;
using u64 = uint64_t;
using s8 = int8_t;
using s16 = int16_t;
using s32 = int32_t;
using s64 = int64_t;

using ssize_t = int32_t;
using phys_addr_t = u64;   // physical addresses may lie above 4 GiB in the e820 map
using uintptr = uintptr_t;
using loff_t = s64;
using uid_t = u32;
using gid_t = u32;
using old_id_t = u16;   // the 16-bit user and group ids of the old calls

static_assert(sizeof(void*) == 4, "Zuvex is a 32-bit kernel");
static_assert(sizeof(long) == 4);
