// CRC-32 in both bit orders, continuing from a previous value; no initial
// or final inversion (pass ~0 and invert the result for the IEEE 802.3 value).
#pragma once
#include <zuvex/types.h>

// Reflected (least significant bit first), polynomial 0xEDB88320.
[[nodiscard]] u32 crc32_le(u32 crc, const void* buf, size_t len);
// Non-reflected (most significant bit first), polynomial 0x04C11DB7.
[[nodiscard]] u32 crc32_be(u32 crc, const void* buf, size_t len);
inline u32 crc32(u32 crc, const void* buf, size_t len) { return crc32_le(crc, buf, len); }
