// The SHA-1 compression function (no padding or length handling).
#pragma once
#include <zuvex/types.h>

constexpr unsigned SHA_DIGEST_WORDS = 5;
constexpr unsigned SHA_WORKSPACE_WORDS = 80;
constexpr unsigned SHA_BLOCK_BYTES = 64;

void sha1_state_init(u32* state);
// Mixes one 64-byte block (16 big-endian words) into the five state words;
// the caller provides and may clear the 80-word message schedule.
void sha_transform(u32* state, const u8* block, u32* workspace);
