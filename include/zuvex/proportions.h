// Floating proportions: each local event source's share of all recent
// events.  Old events decay by halving once per period of 2^(shift-1)
// global events; the decay is applied lazily when a local counter is used.
#pragma once
#include <zuvex/types.h>

constexpr int PROP_MAX_SHIFT = 24;
constexpr int PROP_FRAC_SHIFT = 7;
constexpr long PROP_FRAC_BASE = 1l << PROP_FRAC_SHIFT;   // fractions are in 128ths

struct prop_global {
	int shift;
	u64 events;
};

struct prop_descriptor {
	int index;            // the current generation
	prop_global pg[2];
};

// The per-processor form (backing devices): one processor, so one counter.
struct prop_local_percpu {
	s64 events;
	int shift;
	unsigned long period;
};

// The single form (one per task).
struct prop_local_single {
	unsigned long events;
	unsigned long period;
	int shift;
};

int prop_descriptor_setup(prop_descriptor* pd, int shift);
void prop_set_period_shift(prop_descriptor* pd, int shift);

int prop_local_percpu_setup(prop_local_percpu* pl);
void prop_local_percpu_teardown(prop_local_percpu* pl);
void prop_percpu_increment(prop_descriptor* pd, prop_local_percpu* pl);
// Counts only while the local share is at most frac/128 of the whole.
void prop_percpu_increment_capped(prop_descriptor* pd, prop_local_percpu* pl, long frac);
void prop_percpu_fraction(prop_descriptor* pd, prop_local_percpu* pl, long* numerator, long* denominator);

int prop_local_single_setup(prop_local_single* pl);
void prop_local_single_teardown(prop_local_single* pl);
void prop_single_increment(prop_descriptor* pd, prop_local_single* pl);
void prop_single_fraction(prop_descriptor* pd, prop_local_single* pl, long* numerator, long* denominator);
