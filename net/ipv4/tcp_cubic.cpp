// CUBIC congestion control with hybrid slow start.  After a loss the
// window follows W(t) = C (t - K)^3 + W_max, where W_max is the window at
// the loss and K the time the cubic needs to climb back to it; a Reno
// estimate keeps the growth at least as fast as Reno's in short-RTT paths.
// Hybrid slow start leaves slow start early when ACK trains stretch to
// half the minimum RTT or the delay grows.
#define MODULE_PARAM_PREFIX "tcp_cubic."
#include <zuvex/net/tcp_cubic.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/math64.h>
#include <zuvex/moduleparam.h>
#include <zuvex/printk.h>
#include <zuvex/string.h>

namespace {

int fast_convergence = 1;
int beta = CUBIC_BETA_DEFAULT;
int initial_ssthresh;
int bic_scale = CUBIC_BIC_SCALE_DEFAULT;
int tcp_friendliness = 1;
int hystart = 1;
int hystart_detect = HYSTART_ACK_TRAIN | HYSTART_DELAY;
int hystart_low_window = 16;

cubic_scales scales;
// Set once the scales are computed: beta changes are checked from then on.
bool registered;

constexpr bool beta_valid(int b) { return b > 0 && b < 1024; }
constexpr bool bic_scale_valid(int s) { return s > 0; }

// beta is the one parameter that stays writable: a value that would make
// the reduction a growth (or the scale negative) is refused.  At boot the
// value is only stored and checked when the algorithm registers, so that a
// bad value does not stop the rest of the command line.
int cubic_set_beta(char* val, const param_desc* kp)
{
	int old = beta;
	int err = param_set_int(val, kp);
	if (err || !registered || beta_valid(beta))
		return err;
	printk(KERN_WARNING "tcp_cubic: beta=%d refused (must be between 1 and 1023)\n", beta);
	beta = old;
	return -EINVAL;
}

constexpr u8 cube_root_table[64] = {
	0, 54, 54, 54, 118, 118, 118, 118, 123, 129, 134, 138, 143, 147, 151, 156,
	157, 161, 164, 168, 170, 173, 176, 179, 181, 185, 187, 190, 192, 194, 197, 199,
	200, 202, 204, 206, 209, 211, 213, 215, 217, 219, 221, 222, 224, 225, 227, 229,
	231, 232, 234, 236, 237, 239, 240, 242, 244, 245, 246, 248, 250, 251, 252, 254,
};

u32 now_ticks() { return static_cast<u32>(jiffies); }

void cubic_reset(cubic_state* ca)
{
	memzero_fixed<sizeof(*ca)>(ca);
	ca->acks_ratio = 2 << 4;
}

void hystart_start_period(sock* sk)
{
	cubic_state* ca = cubic_of(sk);
	ca->train_start = ca->train_last_ack = now_ticks();
	ca->train_end_seq = tcp_sk(sk)->snd_nxt;
	ca->period_min_delay = 0;
	ca->delay_samples = 0;
}

void cubic_init(sock* sk)
{
	cubic_reset(cubic_of(sk));
	if (hystart)
		hystart_start_period(sk);
	if (!hystart && initial_ssthresh)
		tcp_sk(sk)->ssthresh = static_cast<u32>(initial_ssthresh);
}

void cubic_update(cubic_state* ca, u32 cwnd)
{
	u32 now = now_ticks();
	ca->acks_in_epoch++;
	if (ca->seen_cwnd == cwnd && static_cast<s32>(now - ca->seen_at) <= static_cast<s32>(HZ / 32))
		return;
	ca->seen_cwnd = cwnd;
	ca->seen_at = now;
	if (ca->epoch_began == 0) {
		ca->epoch_began = now;
		ca->acks_in_epoch = 1;
		ca->reno_estimate = cwnd;
		if (ca->prior_max_cwnd <= cwnd) {
			ca->time_to_plateau = 0;
			ca->plateau = cwnd;
		} else {
			ca->time_to_plateau = cubic_root(scales.cube_factor * (ca->prior_max_cwnd - cwnd));
			ca->plateau = ca->prior_max_cwnd;
		}
	}
	// Time since the epoch began, plus one minimum delay, in 1/1024 s.
	u64 t = static_cast<u64>(now + (ca->min_delay >> 3) - ca->epoch_began) << 10;
	t = div_u64(t, HZ);
	u64 offs = t < ca->time_to_plateau ? ca->time_to_plateau - t : t - ca->time_to_plateau;
	u32 delta = static_cast<u32>((scales.cube_rtt_scale * offs * offs * offs) >> 40);
	u32 target = t < ca->time_to_plateau ? ca->plateau - delta : ca->plateau + delta;
	ca->increase_every = target > cwnd ? cwnd / (target - cwnd) : 100 * cwnd;

	if (tcp_friendliness) {
		// One Reno segment per (window x 3 / (2 (1 - beta) / (1 + beta))) ACKs.
		u32 per_segment = (cwnd * scales.beta_scale) >> 3;
		// A tiny beta would make that 0 and the loop endless.
		if (per_segment == 0)
			per_segment = 1;
		while (ca->acks_in_epoch > per_segment) {
			ca->acks_in_epoch -= per_segment;
			ca->reno_estimate++;
		}
		if (ca->reno_estimate > cwnd) {
			u32 reno_every = cwnd / (ca->reno_estimate - cwnd);
			if (ca->increase_every > reno_every)
				ca->increase_every = reno_every;
		}
	}
	ca->increase_every = (ca->increase_every << 4) / ca->acks_ratio;
	if (ca->increase_every == 0)
		ca->increase_every = 1;
}

void cubic_cong_avoid(sock* sk, u32 ack, u32 in_flight)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	cubic_state* ca = cubic_of(sk);
	if (!tcp_is_cwnd_limited(sk, in_flight))
		return;
	if (tp->cwnd <= tp->ssthresh) {
		if (hystart && after(ack, ca->train_end_seq))
			hystart_start_period(sk);
		tcp_slow_start(tp);
		return;
	}
	cubic_update(ca, tp->cwnd);
	if (tp->cwnd_count >= ca->increase_every) {
		if (tp->cwnd < tp->cwnd_clamp)
			tp->cwnd++;
		tp->cwnd_count = 0;
	} else {
		tp->cwnd_count++;
	}
}

u32 cubic_ssthresh(sock* sk)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	cubic_state* ca = cubic_of(sk);
	ca->epoch_began = 0;
	// Below the last maximum the flow gives up bandwidth faster, making
	// room for newer flows.
	if (tp->cwnd < ca->prior_max_cwnd && fast_convergence)
		ca->prior_max_cwnd = (tp->cwnd * (1024 + beta)) / (2 * 1024);
	else
		ca->prior_max_cwnd = tp->cwnd;
	ca->cwnd_at_loss = tp->cwnd;
	return max_t<u32>((tp->cwnd * beta) / 1024, 2);
}

u32 cubic_undo_cwnd(sock* sk)
{
	return max_t<u32>(tcp_sk(sk)->cwnd, cubic_of(sk)->prior_max_cwnd);
}

void cubic_state_change(sock* sk, u8 new_state)
{
	if (new_state == TCP_CA_Loss) {
		cubic_reset(cubic_of(sk));
		hystart_start_period(sk);
	}
}

void hystart_update(sock* sk, u32 delay)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	cubic_state* ca = cubic_of(sk);
	if (ca->exit_found & hystart_detect)
		return;
	u32 now = now_ticks();
	if (hystart_detect & HYSTART_ACK_TRAIN) {
		// ACKs closely spaced: the train is as long as half a minimum RTT.
		if (static_cast<s32>(now - ca->train_last_ack) <= static_cast<s32>(msecs_to_jiffies(2))) {
			ca->train_last_ack = now;
			if (static_cast<s32>(now - ca->train_start) >= static_cast<s32>(ca->min_delay >> 4))
				ca->exit_found |= HYSTART_ACK_TRAIN;
		}
	}
	if (hystart_detect & HYSTART_DELAY) {
		if (ca->delay_samples < 8) {
			if (ca->period_min_delay == 0 || ca->period_min_delay > delay)
				ca->period_min_delay = delay;
			ca->delay_samples++;
		} else if (ca->period_min_delay > ca->min_delay + min_t<u32>(max_t<u32>(ca->min_delay >> 4, 16), 128)) {
			ca->exit_found |= HYSTART_DELAY;
		}
	}
	if (ca->exit_found & hystart_detect)
		tp->ssthresh = tp->cwnd;
}

void cubic_acked(sock* sk, u32 count, s32 rtt_us)
{
	const inet_connection_sock* icsk = inet_csk(sk);
	tcp_conn_sock* tp = tcp_sk(sk);
	cubic_state* ca = cubic_of(sk);
	if (icsk->ca_state == TCP_CA_Open) {
		// A huge cumulative ACK must not wrap the ratio to 0.
		u32 ratio = ca->acks_ratio - (ca->acks_ratio >> 4) + count;
		ca->acks_ratio = static_cast<u16>(min_t<u32>(ratio, 0xffff));
	}
	if (rtt_us < 0)
		return;
	// Samples right after a reduction measure the queue that caused it.
	// Without an epoch there is nothing to wait for (and the tick counter's
	// sign says nothing).
	if (ca->epoch_began && static_cast<s32>(now_ticks() - ca->epoch_began) < static_cast<s32>(HZ))
		return;
	u32 delay = static_cast<u32>((static_cast<u32>(rtt_us) + 999) / 1000) << 3;
	if (delay == 0)
		delay = 1;
	if (ca->min_delay == 0 || ca->min_delay > delay)
		ca->min_delay = delay;
	if (hystart && tp->cwnd <= tp->ssthresh && tp->cwnd >= static_cast<u32>(hystart_low_window))
		hystart_update(sk, delay);
}

void cubic_compute_scales()
{
	if (!beta_valid(beta)) {
		printk(KERN_WARNING "tcp_cubic: beta=%d refused (must be between 1 and 1023), using %d\n", beta,
			CUBIC_BETA_DEFAULT);
		beta = CUBIC_BETA_DEFAULT;
	}
	if (!bic_scale_valid(bic_scale)) {
		printk(KERN_WARNING "tcp_cubic: bic_scale=%d refused (must be positive), using %d\n", bic_scale,
			CUBIC_BIC_SCALE_DEFAULT);
		bic_scale = CUBIC_BIC_SCALE_DEFAULT;
	}
	scales.beta_scale = 8 * (1024 + beta) / 3 / (1024 - beta);
	scales.cube_rtt_scale = static_cast<u32>(bic_scale) * 10;
	scales.cube_factor = div64_u64(1ull << 40, scales.cube_rtt_scale);
}

int __init cubic_register_algorithm()
{
	static_assert(sizeof(cubic_state) <= sizeof(inet_connection_sock::ca_private));
	cubic_compute_scales();
	registered = true;
	return tcp_register_congestion_control(&cubic_ops);
}

} // namespace

module_param(fast_convergence, int, 0644);
module_param_call(beta, cubic_set_beta, param_get_int, &beta, 0644);
module_param(initial_ssthresh, int, 0644);
module_param(bic_scale, int, 0444);
module_param(tcp_friendliness, int, 0644);
module_param(hystart, int, 0644);
module_param(hystart_detect, int, 0644);
module_param(hystart_low_window, int, 0644);

u32 cubic_root(u64 a)
{
	unsigned b = a ? 64 - __builtin_clzll(a) : 0;
	if (b < 7)
		return (static_cast<u32>(cube_root_table[a]) + 35) >> 6;
	b = ((b * 84) >> 8) - 1;
	u32 shift = static_cast<u32>(a >> (b * 3));
	u32 x = ((static_cast<u32>(cube_root_table[shift]) + 10) << b) >> 6;
	// One Newton-Raphson step: x = (2x + a / x^2) / 3, the division by
	// three as 341/1024.
	x = 2 * x + static_cast<u32>(div64_u64(a, static_cast<u64>(x) * (x - 1)));
	return (x * 341) >> 10;
}

const cubic_scales& cubic_current_scales() { return scales; }
int cubic_beta() { return beta; }
int cubic_bic_scale() { return bic_scale; }

tcp_cc_ops cubic_ops = {
	.list = {},
	.flags = 0,
	.on_init = cubic_init,
	.on_release = nullptr,
	.loss_threshold = cubic_ssthresh,
	.min_window = nullptr,
	.grow_window = cubic_cong_avoid,
	.state_change = cubic_state_change,
	.window_event = nullptr,
	.undo_window = cubic_undo_cwnd,
	.on_acked = cubic_acked,
	.info = nullptr,
	.name = "cubic",
	.owner = nullptr,
};

device_initcall(cubic_register_algorithm);
