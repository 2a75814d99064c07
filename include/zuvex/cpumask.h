// Processor masks: one processor, one word.
#pragma once
#include <zuvex/types.h>

// Keeps processor sets as bits of a single word, bit n standing for processor n, and tests or
// changes them by shifting.
constexpr int NR_CPUS = 1;

struct cpumask_t {
	unsigned long bits[1];
};

// The shift needs cpu to be non-negative and below the width of unsigned long; processor 0 gives
// the word 1.
inline cpumask_t cpumask_of_cpu(int cpu) { return { { 1ul << cpu } }; }
inline bool cpu_isset(int cpu, const cpumask_t& m) { return (m.bits[0] >> cpu) & 1; }
inline void cpu_set(int cpu, cpumask_t& m) { m.bits[0] |= 1ul << cpu; }
inline void cpu_clear(int cpu, cpumask_t& m) { m.bits[0] &= ~(1ul << cpu); }
inline int cpus_weight(const cpumask_t& m) { return __builtin_popcount(m.bits[0]); }
inline bool cpus_empty(const cpumask_t& m) { return !m.bits[0]; }

// One processor gives (1 << 1) - 1 = 1, bit 0 alone.
constexpr cpumask_t CPU_MASK_ALL = { { (1ul << NR_CPUS) - 1 } };
constexpr cpumask_t CPU_MASK_NONE = { { 0 } };

extern cpumask_t cpu_online_map, cpu_present_map, cpu_possible_map;

inline int smp_processor_id() { return 0; }
inline bool cpu_online(int cpu) { return cpu_isset(cpu, cpu_online_map); }
void set_cpu_online(int cpu, bool online);
void set_cpu_present(int cpu, bool present);
void set_cpu_possible(int cpu, bool possible);
