// Bit reversal through a byte table.
#pragma once
#include <zuvex/types.h>

extern const u8 byte_rev_table[256];
inline u8 bitrev8(u8 b) { return byte_rev_table[b]; }
u16 bitrev16(u16 x);
u32 bitrev32(u32 x);
