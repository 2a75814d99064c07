// Network byte order (big-endian) on this little-endian processor.
#pragma once
#include <zuvex/types.h>

constexpr u16 htons(u16 v) { return static_cast<u16>((v >> 8) | (v << 8)); }
constexpr u16 ntohs(u16 v) { return htons(v); }
constexpr u32 htonl(u32 v) { return __builtin_bswap32(v); }
constexpr u32 ntohl(u32 v) { return htonl(v); }
static_assert(htons(0x1234) == 0x3412 && htonl(0x01020304) == 0x04030201);
