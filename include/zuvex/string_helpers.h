// Sizes for people (lib/string_helpers.cpp).
#pragma once
#include <zuvex/types.h>

enum string_size_units : int {
	STRING_UNITS_10 = 0,   // powers of 1000: "kB", "MB" ...
	STRING_UNITS_2 = 1,    // powers of 1024: "KiB", "MiB" ...
};

// Writes size as "<integer>[.<fraction>] <unit>" with three significant
// digits when a unit above bytes is used ("1.50 KiB", "123 kB", "999 B").
// Returns 0, or -EINVAL for an unknown unit system (buf is then emptied).
int string_get_size(u64 size, string_size_units units, char* buf, int len);
