// Statistics as netlink attributes and the rate estimator that turns byte
// and packet counters into smoothed rates (net/core/gen_stats.cpp,
// net/core/gen_estimator.cpp).
#pragma once
#include <zuvex/list.h>
#include <zuvex/rbtree.h>
#include <zuvex/rcupdate.h>
#include <zuvex/spinlock.h>
#include <zuvex/types.h>

struct skbuff;
struct nlattr;

// Attribute types of a statistics dump.
enum : int { TCA_STATS_UNSPEC = 0, TCA_STATS_BASIC = 1, TCA_STATS_RATE_EST = 2, TCA_STATS_QUEUE = 3, TCA_STATS_APP = 4 };

struct gnet_stats_basic {
	u64 bytes;
	u32 packets;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(gnet_stats_basic) == 12);

struct gnet_stats_rate_est {
	u32 bps;
	u32 pps;
};
static_assert(sizeof(gnet_stats_rate_est) == 8);

struct gnet_stats_queue {
	u32 qlen;
	u32 backlog;
	u32 drops;
	u32 requeues;
	u32 overlimits;
};
static_assert(sizeof(gnet_stats_queue) == 20);

// The classic statistics record of the older dump format.
struct tc_stats {
	u64 bytes;
	u32 packets;
	u32 drops;
	u32 overlimits;
	u32 bps;
	u32 pps;
	u32 qlen;
	u32 backlog;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(tc_stats) == 36);

// One dump, on the caller's stack.  The stats lock is held (bottom halves
// off) from the start to the finish, or until a copy finds the buffer full.
struct gnet_dump {
	spinlock_t* lock;
	skbuff* skb;
	nlattr* tail;           // the enclosing attribute, or none
	int compat_tc_stats;    // attribute type of the classic record, 0 for none
	int compat_xstats;      // attribute type of the application data, 0 for none
	tc_stats tc;
	const void* xstats;
	int xstats_len;
};

// Each returns 0, or -1 when the buffer is full (the lock then released).
[[nodiscard]] int gnet_stats_start_copy(skbuff* skb, int type, spinlock_t* lock, gnet_dump* d);
[[nodiscard]] int gnet_stats_start_copy_compat(skbuff* skb, int type, int tc_stats_type, int xstats_type,
	spinlock_t* lock, gnet_dump* d);
[[nodiscard]] int gnet_stats_copy_basic(gnet_dump* d, const gnet_stats_basic* b);
[[nodiscard]] int gnet_stats_copy_rate_est(gnet_dump* d, const gnet_stats_rate_est* r);
[[nodiscard]] int gnet_stats_copy_queue(gnet_dump* d, const gnet_stats_queue* q);
[[nodiscard]] int gnet_stats_copy_app(gnet_dump* d, const void* st, int len);
[[nodiscard]] int gnet_stats_finish_copy(gnet_dump* d);

// Estimator parameter: the payload of its netlink attribute.
struct gnet_estimator {
	s8 interval;     // -2 (250 ms) to 3 (8 s)
	u8 ewma_log;     // weight exponent of the average
};
static_assert(sizeof(gnet_estimator) == 2);

[[nodiscard]] int gen_new_estimator(gnet_stats_basic* bstats, gnet_stats_rate_est* rate_est, spinlock_t* stats_lock,
	const nlattr* opt);
void gen_kill_estimator(gnet_stats_basic* bstats, gnet_stats_rate_est* rate_est);
[[nodiscard]] int gen_replace_estimator(gnet_stats_basic* bstats, gnet_stats_rate_est* rate_est,
	spinlock_t* stats_lock, const nlattr* opt);
[[nodiscard]] bool gen_estimator_active(const gnet_stats_basic* bstats, const gnet_stats_rate_est* rate_est);
// One tick of interval class idx (0..5), as its timer runs it.
void gen_estimator_tick(unsigned idx);
