// CUBIC's expected values, generated at build time by tools/gen-cubic-expect
// from the algorithm's formulas: cube roots, and the state after each step
// of a scripted pattern of ACKs, losses and a time-out (the script's
// comment describes the replay harness both sides follow).
#pragma once
#include <zuvex/types.h>

struct cubic_root_case {
	u64 a;
	u32 root;
};

// Step kinds.
constexpr u8 CUBIC_STEP_ACK = 0, CUBIC_STEP_LOSS = 1, CUBIC_STEP_TIMEOUT = 2, CUBIC_STEP_OPEN = 3;

struct cubic_script_step {
	u8 kind;
	u32 tick;
	u32 count;               // ACK: segments acknowledged
	s32 rtt_us;              // ACK: the RTT sample, -1 none
	u32 short_of_window;     // ACK: in flight = cwnd - this
	// The state after the step.
	u32 cwnd, ssthresh, cwnd_count;
	u32 increase_every, prior_max_cwnd, time_to_plateau, plateau;
	u8 exit_found;
	u32 min_delay;
};

extern const cubic_root_case cubic_root_cases[];
extern const unsigned cubic_root_case_count;
extern const u32 cubic_script_start;
extern const cubic_script_step cubic_script[];
extern const unsigned cubic_script_length;
