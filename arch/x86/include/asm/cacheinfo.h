// Processor cache geometry (arch/x86/kernel/cpu/intel_cacheinfo.cpp): the
// boot-time cache-size lines, the deterministic cache records (leaf 4, or
// built from the extended leaves on AMD) and their sysfs directories
// under /sys/devices/system/cpu/cpu0/cache.
#pragma once
#include <asm/processor.h>
#include <zuvex/cpumask.h>

struct cache_leaf_info {
	u32 eax;   // type 0-4, level 5-7, self-init 8, fully associative 9, sharing-1 14-25, cores-1 26-31
	u32 ebx;   // line size-1 0-11, partitions-1 12-21, ways-1 22-31
	u32 ecx;   // sets-1
	unsigned long size;   // bytes
	bool can_disable;
	cpumask_t shared_cpu_map;
};

constexpr unsigned CACHE_TYPE_NULL = 0, CACHE_TYPE_DATA = 1, CACHE_TYPE_INST = 2, CACHE_TYPE_UNIFIED = 3;
inline unsigned cache_leaf_type(const cache_leaf_info& l) { return l.eax & 0x1f; }
inline unsigned cache_leaf_level(const cache_leaf_info& l) { return (l.eax >> 5) & 7; }

// Leaf-2 descriptor types.
constexpr int LVL_1_INST = 1, LVL_1_DATA = 2, LVL_2 = 3, LVL_3 = 4, LVL_TRACE = 5;

// Cache records found at boot (16-bit count; 0 = none).
extern unsigned short num_cache_leaves;

// Intel init hook: the boot lines and the record's cache size; returns
// the level-2 size in KB.
unsigned intel_cache_info_init(x86_cpu_info* c);
// AMD, NSC/Cyrix, Centaur and Transmeta: the lines from the extended leaves.
void cpu_cache_sizes_print(x86_cpu_info* c);
// AMD: 3 or 4 records emulated from the extended leaves.
void amd_cache_leaves_count(x86_cpu_info* c);

// The parts that decode registers, for tests.
[[nodiscard]] bool leaf2_descriptor_lookup(u8 descriptor, int* type, unsigned* size_kb);
// Record index of an AMD processor from the extended-leaf registers;
// -EIO when that cache is absent.
[[nodiscard]] int amd_cache_leaf_build(unsigned index, u32 l1d_ecx, u32 l1i_edx, u32 l2_ecx, u32 l3_edx,
	int family, int l2_size_kb, cache_leaf_info* leaf);
// The first boot line (trace or L1 instruction cache, then L1 data) into
// buf; 0 when there is no level-1 or trace cache.
int cache_l1_line(char* buf, size_t size, unsigned trace, unsigned l1i, unsigned l1d);
[[nodiscard]] int cache_leaf_read(const x86_cpu_info* c, unsigned index, cache_leaf_info* leaf);
// Builds cpu0/cache/index<N> (device initcall); 0 without cache records.
int cpu_cache_sysfs_init();
