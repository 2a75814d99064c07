// The start-up gzip inflater (DEFLATE in a gzip container, CRC-32 checked).
//
// It decodes into a caller-supplied 32 KiB window and hands each filled
// window to the caller; it keeps no state between calls and knows nothing
// about what the output means.
#pragma once
#include <zuvex/types.h>

constexpr size_t GUNZIP_WINDOW_SIZE = 0x8000;

struct gunzip_io {
	u8* window;     // GUNZIP_WINDOW_SIZE bytes
	// Receives each filled window (32 KiB) and the last partial one.
	void (*flush)(void* ctx, const u8* buf, size_t len);
	// Receives error messages (static strings); the caller keeps the first.
	void (*error)(void* ctx, const char* msg);
	void* ctx;
};

// Inflates one gzip member starting at in[0]; returns the number of input
// bytes it consumed (header through trailer, or as far as it got when it
// reported an error).
size_t initramfs_gunzip(const u8* in, size_t len, const gunzip_io* io);
