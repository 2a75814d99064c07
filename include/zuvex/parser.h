// Matching option words against a table of patterns (lib/parser.cpp), as
// mount-option and driver-option parsers do.
//
// A pattern is literal text with conversions: %s (optionally %<width>s),
// %d (signed, base 0), %u (base 0), %o (base 8), %x (base 16) and %% for a
// literal '%'.  At most MAX_OPT_ARGS conversions per pattern.
#pragma once
#include <zuvex/string.h>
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

// Whether pattern p matches all of s (a NULL pattern matches anything);
// args[] gets the text of each conversion.
bool match_one(char* s, const char* p, substring args[]);

// The option-table driver the mount-option parsers share.  A table is a
// list of rows, each a pattern, the action for a word that matches it and
// the argument the action gets (a constant of the table's own type):
//
//	constexpr option_row<fat_parse, int> fat_rows[] = {
//		{ "check=relaxed", fat_name_check, 'r' },
//		{ "uid=%u", fat_uid, 0 },
//	};
//	int r = options_parse(options, ctx, fat_unknown, fat_rows);
//
// An action answers 0 (taken), OPTION_BAD (a bad word, counted, the walk
// goes on: for parsers that report every bad word before refusing) or a
// negative errno (the walk stops with it).

// One option word as an action sees it.
struct option_word {
	char* text;                     // the whole word, "uid=1000"
	substring args[MAX_OPT_ARGS];   // what the pattern's conversions captured
	char** rest;                    // the words after it: an action may take the next one
};

constexpr int OPTION_BAD = 1;

template <typename Ctx, typename Arg>
struct option_row {
	const char* pattern;
	int (*apply)(Ctx& ctx, option_word& w, const Arg& arg);
	Arg arg;
};

namespace parser_detail {
template <typename Ctx, typename Arg, size_t N>
const option_row<Ctx, Arg>* find_row(option_word& w, const option_row<Ctx, Arg> (&table)[N])
{
	for (const option_row<Ctx, Arg>& r : table)
		if (match_one(w.text, r.pattern, w.args))
			return &r;
	return nullptr;
}
} // namespace parser_detail

// Walks the comma-separated words of options (NULL: none), skipping empty
// ones; each word goes to the first matching row of the first table that
// has one, else to unknown.  The result is a negative errno from an action
// that stopped the walk, else the number of bad words.
template <typename Ctx, typename Arg, size_t... N>
[[nodiscard]] int options_parse(char* options, Ctx& ctx, int (*unknown)(Ctx&, option_word&),
	const option_row<Ctx, Arg> (&... tables)[N])
{
	int bad = 0;
	char* p;
	while ((p = strsep(&options, ",")) != nullptr) {
		if (!*p)
			continue;
		option_word w{ p, {}, &options };
		if constexpr (requires { ctx.seen(w); })
			ctx.seen(w);   // a parser that traces every word
		const option_row<Ctx, Arg>* row = nullptr;
		((row = row ? row : parser_detail::find_row(w, tables)), ...);
		int r = row ? row->apply(ctx, w, row->arg) : unknown(ctx, w);
		if (r < 0)
			return r;
		bad += r;
	}
	return bad;
}
