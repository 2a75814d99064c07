// The reduced MD4 mix used for directory hashes and network identifiers.
#pragma once
#include <zuvex/types.h>

// Mixes 8 input words into the 4 state words; returns the new second word.
u32 half_md4_transform(u32 buf[4], const u32 in[8]);
