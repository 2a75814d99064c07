// CUBIC congestion control with hybrid slow start (net/ipv4/tcp_cubic.cpp):
// the window grows along a cubic of the time since the last reduction,
// centred on the window at that loss, and never slower than Reno would.
// The default algorithm of the system.
#pragma once
#include <zuvex/net/tcp.h>

// Per-connection state, kept in the connection's congestion-control area.
struct cubic_state {
	u32 increase_every;      // ACKs per one-segment increase
	u32 prior_max_cwnd;      // window before the last reduction
	u32 cwnd_at_loss;
	u32 seen_cwnd;           // window and tick of the last update
	u32 seen_at;
	u32 plateau;             // origin of the cubic (segments)
	u32 time_to_plateau;     // K, in 1/1024 s
	u32 min_delay;           // smallest delay sample, ticks x 8
	u32 epoch_began;         // tick; 0: no epoch
	u32 acks_in_epoch;
	u32 reno_estimate;       // the window Reno would have now
	u16 acks_ratio;          // segments per ACK x 16
	u8 delay_samples;
	u8 exit_found;           // hybrid slow-start detectors that fired
	u32 train_start;         // the measuring period of hybrid slow start
	u32 train_end_seq;
	u32 train_last_ack;
	u32 period_min_delay;
};
static_assert(sizeof(cubic_state) == sizeof(inet_connection_sock::ca_private));
inline cubic_state* cubic_of(const sock* sk) { return inet_csk_ca<cubic_state>(sk); }

// Detector bits of "tcp_cubic.hystart_detect" and exit_found.
constexpr u8 HYSTART_ACK_TRAIN = 1, HYSTART_DELAY = 2;
// The parameter defaults.
constexpr int CUBIC_BETA_DEFAULT = 717, CUBIC_BIC_SCALE_DEFAULT = 41;

// The values computed from the parameters when the algorithm registers.
struct cubic_scales {
	u32 beta_scale;          // 8 (1024 + beta) / 3 / (1024 - beta)
	u32 cube_rtt_scale;      // bic_scale x 10
	u64 cube_factor;         // 2^40 / (bic_scale x 10)
};
[[nodiscard]] const cubic_scales& cubic_current_scales();
// The parameters' values now (beta may change after start-up).
[[nodiscard]] int cubic_beta();
[[nodiscard]] int cubic_bic_scale();

// Integer cube root of a, from a 64-entry table and one Newton step.
[[nodiscard]] u32 cubic_root(u64 a);

extern tcp_cc_ops cubic_ops;
