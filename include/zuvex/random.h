// The non-cryptographic pseudo-random generator (combined Tausworthe, taus88).
#pragma once
#include <zuvex/types.h>

struct rnd_state {
	u32 s1, s2, s3;
};

// Advances a given state and returns its next output.
u32 prandom32(rnd_state* state);
// Seeds a state from three words, each raised to the generator's minimum.
void prandom32_seed(rnd_state* state, u32 s1, u32 s2, u32 s3);

// The processor's generator.
extern rnd_state random32_state;
[[nodiscard]] u32 random32();
void srandom32(u32 entropy);
