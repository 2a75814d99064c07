// Splitting a command line into an argument vector (lib/argv_split.cpp).
#pragma once
#include <zuvex/slab.h>

// Splits str at white space into a NULL-terminated array of separately
// allocated words; *argcp (when given) receives the word count.  NULL when
// memory runs out (nothing is left allocated then).
[[nodiscard]] char** argv_split(gfp_t gfp, const char* str, int* argcp);
// Frees every word and the array; NULL is allowed.
void argv_free(char** argv);
