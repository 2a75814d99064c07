// General-purpose kernel allocation.
#pragma once
#include <zuvex/types.h>

using gfp_t = unsigned;
constexpr gfp_t GFP_KERNEL = 0xd0;
constexpr gfp_t GFP_ATOMIC = 0x20;

[[nodiscard]] void* kmalloc(size_t size, gfp_t flags);
[[nodiscard]] void* kzalloc(size_t size, gfp_t flags);
void kfree(const void* p);
[[nodiscard]] char* kstrdup(const char* s, gfp_t flags);
[[nodiscard]] char* kstrndup(const char* s, size_t max, gfp_t flags);
[[nodiscard]] void* kmemdup(const void* src, size_t len, gfp_t flags);
