// Matching option words against a table of patterns (lib/parser.cpp), as
// mount-option and driver-option parsers do.
//
// A pattern is literal text with conversions: %s (optionally %<width>s),
// %d (signed, base 0), %u (base 0), %o (base 8), %x (base 16) and %% for a
// literal '%'.  At most MAX_OPT_ARGS conversions per pattern.
#pragma once
#include <zuvex/types.h>

constexpr int MAX_OPT_ARGS = 3;

struct match_table_entry {
	int token;
	const char* pattern;   // NULL ends the table and matches anything
};
// Tables are arrays of entries ending with a NULL pattern.
using match_table = const match_table_entry[];

// A piece of the text being matched: [start, end).
struct substring {
	char* start;
	char* end;
};

// The token of the first entry whose pattern matches all of s (that of the
// final NULL-pattern entry when none does); args[] gets the text of each
// conversion of the matching pattern.
int match_token(char* s, match_table table, substring args[]);

// Convert a matched substring in base 0, 8 or 16: 0, -EINVAL when no digit
// was converted (*result is then 0), -ENOMEM.
[[nodiscard]] int match_int(const substring* s, int* result);
[[nodiscard]] int match_octal(const substring* s, int* result);
[[nodiscard]] int match_hex(const substring* s, int* result);

// Copies at most size - 1 characters and a terminator (nothing when size is
// 0); returns the substring's length.
size_t match_strlcpy(char* dest, const substring* src, size_t size);
// A new NUL-terminated copy (kfree it), or NULL.
[[nodiscard]] char* match_strdup(const substring* s);
