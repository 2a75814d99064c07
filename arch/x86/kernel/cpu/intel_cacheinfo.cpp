// Processor caches: the sizes printed at boot (leaf 4 and the leaf-2
// descriptors on Intel, the extended leaves elsewhere), the deterministic
// records behind /sys/devices/system/cpu/cpu0/cache/index*, and the AMD
// cache-index disable entries.
#include <asm/cacheinfo.h>
#include <asm/processor.h>
#include <zuvex/bitmap.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/kobject.h>
#include <zuvex/optional_hooks.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/sysdev.h>
#include <zuvex/sysfs.h>


// Works out the processor's cache sizes at boot and later shows one sysfs directory per cache. At
// boot the Intel path reads leaf 4 and the leaf-2 descriptors, while the extended-leaf path prints
// sizes and amd_cache_leaves_count sets the number of records. The results stay in
// num_cache_leaves and in the processor's cache_size, so these must be filled in before
// cpu_cache_sysfs_init runs. That function reads each record once through cache_leaf_read, and the
// sysfs files then print from the stored copies. AMD registers are first re-encoded in the leaf-4
// layout, so both makers share the same decoding.
unsigned short num_cache_leaves;

namespace {

// Leaf 4 picks its record by the value in ECX on entry, so sub has to be loaded there together
// with the leaf in EAX.
inline void cpuid_count(u32 leaf, u32 sub, u32* a, u32* b, u32* c, u32* d)
{
	asm volatile("cpuid" : "=a"(*a), "=b"(*b), "=c"(*c), "=d"(*d) : "0"(leaf), "2"(sub));
}

// One row per descriptor byte; a code without a row is skipped by the reader, not reported as an
// error.
struct descriptor {
	u8 code;
	u8 type;
	u16 size;   // KB, or K micro-ops for the trace cache
};

// The leaf-2 descriptor bytes as the processor maker publishes them.
constexpr descriptor descriptors[] = {
	{ 0x06, LVL_1_INST, 8 }, { 0x08, LVL_1_INST, 16 }, { 0x09, LVL_1_INST, 32 }, { 0x30, LVL_1_INST, 32 },
	{ 0x0a, LVL_1_DATA, 8 }, { 0x0c, LVL_1_DATA, 16 }, { 0x0d, LVL_1_DATA, 16 }, { 0x2c, LVL_1_DATA, 32 },
	{ 0x60, LVL_1_DATA, 16 }, { 0x66, LVL_1_DATA, 8 }, { 0x67, LVL_1_DATA, 16 }, { 0x68, LVL_1_DATA, 32 },
	{ 0x21, LVL_2, 256 }, { 0x39, LVL_2, 128 }, { 0x3a, LVL_2, 192 }, { 0x3b, LVL_2, 128 },
	{ 0x3c, LVL_2, 256 }, { 0x3d, LVL_2, 384 }, { 0x3e, LVL_2, 512 }, { 0x3f, LVL_2, 256 },
	{ 0x41, LVL_2, 128 }, { 0x42, LVL_2, 256 }, { 0x43, LVL_2, 512 }, { 0x44, LVL_2, 1024 },
	{ 0x45, LVL_2, 2048 }, { 0x4e, LVL_2, 6144 }, { 0x78, LVL_2, 1024 }, { 0x79, LVL_2, 128 },
	{ 0x7a, LVL_2, 256 }, { 0x7b, LVL_2, 512 }, { 0x7c, LVL_2, 1024 }, { 0x7d, LVL_2, 2048 },
	{ 0x7f, LVL_2, 512 }, { 0x82, LVL_2, 256 }, { 0x83, LVL_2, 512 }, { 0x84, LVL_2, 1024 },
	{ 0x85, LVL_2, 2048 }, { 0x86, LVL_2, 512 }, { 0x87, LVL_2, 1024 },
	{ 0x22, LVL_3, 512 }, { 0x23, LVL_3, 1024 }, { 0x25, LVL_3, 2048 }, { 0x29, LVL_3, 4096 },
	{ 0x46, LVL_3, 4096 }, { 0x47, LVL_3, 8192 }, { 0x49, LVL_3, 4096 }, { 0x4a, LVL_3, 6144 },
	{ 0x4b, LVL_3, 8192 }, { 0x4c, LVL_3, 12288 }, { 0x4d, LVL_3, 16384 }, { 0xd0, LVL_3, 512 },
	{ 0xd1, LVL_3, 1024 }, { 0xd2, LVL_3, 2048 }, { 0xd6, LVL_3, 1024 }, { 0xd7, LVL_3, 2048 },
	{ 0xd8, LVL_3, 4096 }, { 0xdc, LVL_3, 1536 }, { 0xdd, LVL_3, 3072 }, { 0xde, LVL_3, 6144 },
	{ 0xe2, LVL_3, 2048 }, { 0xe3, LVL_3, 4096 }, { 0xe4, LVL_3, 8192 },
	{ 0x70, LVL_TRACE, 12 }, { 0x71, LVL_TRACE, 16 }, { 0x72, LVL_TRACE, 32 }, { 0x73, LVL_TRACE, 64 },
};
// Adding or removing a row breaks the build until this count is changed with it.
static_assert(sizeof(descriptors) / sizeof(descriptors[0]) == 66);

// Associativity codes of the AMD level-2/3 registers; 0xf is fully
// associative.
constexpr u16 amd_ways[16] = { 0, 1, 2, 0, 4, 0, 8, 0, 16, 0, 32, 48, 64, 0, 0, 0xffff };
// Serves as a marker rather than a real count: the table above ends at 64 ways, and a level-1 byte
// other than 0xff gives at most 254.
constexpr u16 AMD_FULLY_ASSOCIATIVE = 0xffff;
constexpr unsigned long MAX_WAYS = 1024;   // EBX bits 22-31 hold ways - 1

// The records are numbered from 0 and end at the first one of null type, so that index is also the
// count. The caller must know that leaf 4 exists.
unsigned count_cache_leaves()
{
	unsigned i = 0;
	for (;; i++) {
		u32 a, b, c, d;
		cpuid_count(4, i, &a, &b, &c, &d);
		if ((a & 0x1f) == CACHE_TYPE_NULL)
			return i;
	}
}

// Each hardware field holds its value minus one. With EBX 0x01c0003f and ECX 63 the line is 64
// bytes, with 1 partition, 8 ways and 64 sets: 64 * 1 * 8 * 64 = 32768 bytes.
void leaf_size(cache_leaf_info* l)
{
	unsigned long line = (l->ebx & 0xfff) + 1, parts = ((l->ebx >> 12) & 0x3ff) + 1, ways = (l->ebx >> 22) + 1;
	l->size = line * parts * ways * (static_cast<unsigned long>(l->ecx) + 1);
}

// The per-vendor corrections of a reported level-2 size.
unsigned cache_size_fix(const x86_cpu_info* c, unsigned size)
{
	switch (c->vendor) {
	case VENDOR_INTEL:
		if (c->family == 6 && c->model == 11 && size == 0)
			size = 256;
		break;
	case VENDOR_AMD:
		if (c->family == 6 && c->model == 3 && c->stepping == 0)
			size = 64;
		if (c->family == 6 && c->model == 4 && c->stepping < 2)
			size = 256;
		break;
	case VENDOR_CENTAUR:
		// These models carry the size in the upper byte of the 16-bit field, so 0x4080 becomes
		// 0x40, that is 64 KB.
		if (c->family == 6 && (c->model == 7 || c->model == 8))
			size >>= 8;
		if (c->family == 6 && c->model == 9 && c->stepping == 1 && size == 65)
			size = 64;
		break;
	}
	return size;
}

} // namespace

// On an unknown code both outputs are left untouched, so they may be read only after a true
// return.
bool leaf2_descriptor_lookup(u8 code, int* type, unsigned* size_kb)
{
	for (const descriptor& d : descriptors) {
		if (d.code == code) {
			*type = d.type;
			*size_kb = d.size;
			return true;
		}
	}
	return false;
}

// Turns the AMD registers into a leaf-4 record; index 0 is L1 data, 1 L1 instruction, 2 L2 and 3
// L3. An L1 data register of 0x40020140 means 64 KB, 2 ways, 1 line per tag and 64-byte lines,
// which gives 65536 / 64 / 2 = 512 sets and ECX 511. On failure the record stays zeroed.
int amd_cache_leaf_build(unsigned index, u32 l1d_ecx, u32 l1i_edx, u32 l2_ecx, u32 l3_edx, int family,
	int l2_size_kb, cache_leaf_info* leaf)
{
	static constexpr unsigned types[4] = { CACHE_TYPE_DATA, CACHE_TYPE_INST, CACHE_TYPE_UNIFIED,
		CACHE_TYPE_UNIFIED };
	static constexpr unsigned levels[4] = { 1, 1, 2, 3 };
	*leaf = {};
	if (index > 3)
		return -EIO;
	u32 reg = index == 0 ? l1d_ecx : index == 1 ? l1i_edx : index == 2 ? l2_ecx : l3_edx;
	if (!reg)
		return -EIO;
	unsigned long size_kb, line = reg & 0xff, lines_per_tag, ways;
	if (index < 2) {
		// The level-1 byte is the number of ways itself (0xff: fully associative).
		size_kb = reg >> 24;
		lines_per_tag = (reg >> 8) & 0xff;
		unsigned raw = (reg >> 16) & 0xff;
		ways = raw == 0xff ? AMD_FULLY_ASSOCIATIVE : raw;
	} else {
		// The L2 size comes from the caller, so that a corrected or overridden value is used
		// instead of the register's; a negative one counts as no cache. L3 is stored in units of
		// 512 KB: a field of 12 is 6144 KB.
		size_kb = index == 2 ? static_cast<unsigned long>(l2_size_kb < 0 ? 0 : l2_size_kb)
				     : ((reg >> 18) & 0x3fff) * 512ul;
		lines_per_tag = (reg >> 8) & 0xf;
		ways = amd_ways[(reg >> 12) & 0xf];
	}
	// A zero line or way count would divide by zero below, and a zero in any of the three would
	// wrap when the minus-one fields are built.
	if (!line || !ways || !size_kb)
		return -EIO;
	unsigned long bytes = size_kb * 1024, sets;
	// The type goes in bits 0-4 and the level from bit 5, where the leaf-4 decoders look: a
	// unified L3 gives 3 | 3 << 5 = 0x63.
	u32 eax = types[index] | levels[index] << 5;
	if (ways == AMD_FULLY_ASSOCIATIVE) {
		eax |= 1u << 8 | 1u << 9;
		ways = bytes / line;
		sets = 1;
		// The ways field holds at most 1024: a larger cache keeps its size
		// as sets of 1024 lines rather than wrapping the field.
		if (ways > MAX_WAYS) {
			// A 2048 KB cache with 64-byte lines has 32768 lines and is recorded as 32 sets of
			// 1024 ways.
			sets = ways / MAX_WAYS;
			ways = MAX_WAYS;
		}
	} else {
		sets = bytes / line / ways;
		// A cache smaller than one full set would give zero sets, and sets - 1 would wrap to a
		// huge number.
		if (!sets)
			return -EIO;
	}
	leaf->eax = eax;
	leaf->ebx = static_cast<u32>((line - 1) | (lines_per_tag ? lines_per_tag - 1 : 0) << 12 | (ways - 1) << 22);
	leaf->ecx = static_cast<u32>(sets - 1);
	// The size is computed from the encoded fields, so EBX and ECX have to be stored first.
	leaf_size(leaf);
	// Indexes above 3 were rejected earlier, so only the L3 record of a family above 15 gets the
	// disable entries.
	leaf->can_disable = family > 15 && index >= 3;
	leaf->shared_cpu_map = cpumask_of_cpu(0);
	return 0;
}

// Both makers end up with the same record layout, and a nonzero return means there is no usable
// cache at this index.
int cache_leaf_read(const x86_cpu_info* c, unsigned index, cache_leaf_info* leaf)
{
	if (c->vendor == VENDOR_AMD) {
		u32 a, b, l1d, l1i, l2, l3;
		cpuid(0x80000005, &a, &b, &l1d, &l1i);
		cpuid(0x80000006, &a, &b, &l2, &l3);
		// For AMD, cache_size is taken as the L2 size in KB, so cpu_cache_sizes_print must have
		// stored it before this call.
		return amd_cache_leaf_build(index, l1d, l1i, l2, l3, c->family, c->cache_size, leaf);
	}
	u32 d;
	*leaf = {};
	cpuid_count(4, index, &leaf->eax, &leaf->ebx, &leaf->ecx, &d);
	if (cache_leaf_type(*leaf) == CACHE_TYPE_NULL)
		return -EIO;
	leaf_size(leaf);
	// One processor: every cache is its own.
	leaf->shared_cpu_map = cpumask_of_cpu(0);
	return 0;
}

// Builds the whole L1 line in one buffer and returns its length, 0 when there is nothing to print.
// A trace cache takes the place of the instruction cache in the text. The size must be at least 1,
// because the terminator is written even for an empty line.
int cache_l1_line(char* buf, size_t size, unsigned trace, unsigned l1i, unsigned l1d)
{
	int n = 0;
	if (trace)
		n = scnprintf(buf, size, "CPU: Trace cache: %dK uops", trace);
	else if (l1i)
		n = scnprintf(buf, size, "CPU: L1 I cache: %dK", l1i);
	// The data part continues that line; without one it stands alone.
	if (l1d)
		n += scnprintf(buf + n, size - n, n ? ", L1 D cache: %dK\n" : "CPU: L1 D cache: %dK\n", l1d);
	else if (n)
		n += scnprintf(buf + n, size - n, "\n");
	buf[n] = 0;
	return n;
}

// Collects sizes from two sources: leaf-4 records, where a later record of the same level and type
// replaces an earlier one, and leaf-2 descriptors, whose sizes add up. Returns the L2 size in KB,
// 0 if none was found.
unsigned intel_cache_info_init(x86_cpu_info* c)
{
	unsigned trace = 0, l1i = 0, l1d = 0, l2 = 0, l3 = 0;
	unsigned new_l1i = 0, new_l1d = 0, new_l2 = 0, new_l3 = 0;
	if (c->cpuid_level >= 4) {
		// The leaves are counted only while the count is still zero; later calls reuse it.
		if (!num_cache_leaves)
			num_cache_leaves = static_cast<unsigned short>(count_cache_leaves());
		for (unsigned i = 0; i < num_cache_leaves; i++) {
			cache_leaf_info leaf;
			if (cache_leaf_read(c, i, &leaf))
				continue;
			unsigned kb = static_cast<unsigned>(leaf.size / 1024);
			switch (cache_leaf_level(leaf)) {
			case 1:
				if (cache_leaf_type(leaf) == CACHE_TYPE_DATA)
					new_l1d = kb;
				else if (cache_leaf_type(leaf) == CACHE_TYPE_INST)
					new_l1i = kb;
				break;
			case 2:
				new_l2 = kb;
				break;
			case 3:
				new_l3 = kb;
				break;
			}
		}
	}
	if ((!num_cache_leaves || c->family == 15) && c->cpuid_level >= 2) {
		// A family-15 processor with leaf-4 records takes only its trace
		// cache from the descriptors.
		bool only_trace = num_cache_leaves != 0;
		// The low byte of EAX tells how many times leaf 2 has to be executed to obtain all the
		// descriptors.
		u32 rounds = cpuid_eax(2) & 0xff;
		for (u32 r = 0; r < rounds; r++) {
			u32 regs[4];
			cpuid(2, &regs[0], &regs[1], &regs[2], &regs[3]);
			// A register with bit 31 set holds no valid descriptors, so it is zeroed and its bytes
			// are passed over as empty.
			for (u32& v : regs)
				if (v & 0x80000000u)
					v = 0;
			// Byte 0 is the round count and not a descriptor, hence the start at 1. Byte 5, for
			// example, is bits 8-15 of regs[1], which is EBX.
			for (unsigned j = 1; j < 16; j++) {
				u8 code = static_cast<u8>(regs[j / 4] >> (8 * (j % 4)));
				int type;
				unsigned size;
				if (!code || !leaf2_descriptor_lookup(code, &type, &size))
					continue;
				if (only_trace && type != LVL_TRACE)
					continue;
				switch (type) {
				case LVL_1_INST: l1i += size; break;
				case LVL_1_DATA: l1d += size; break;
				case LVL_2: l2 += size; break;
				case LVL_3: l3 += size; break;
				case LVL_TRACE: trace += size; break;
				}
			}
		}
	}
	// A nonzero leaf-4 size wins over the descriptor sum; a zero one leaves the sum in place.
	if (new_l1d)
		l1d = new_l1d;
	if (new_l1i)
		l1i = new_l1i;
	if (new_l2)
		l2 = new_l2;
	if (new_l3)
		l3 = new_l3;
	char line[80];
	if (cache_l1_line(line, sizeof(line), trace, l1i, l1d))
		printk(KERN_INFO "%s", line);
	if (l2)
		printk(KERN_INFO "CPU: L2 cache: %dK\n", l2);
	if (l3)
		printk(KERN_INFO "CPU: L3 cache: %dK\n", l3);
	// The outermost level present is the one recorded: L2 256 with L3 8192 gives 8192, while 32 +
	// 32 of L1 alone gives 64.
	c->cache_size = static_cast<int>(l3 ? l3 : l2 ? l2 : l1i + l1d);
	return l2;
}

// In the L1 registers the top byte is the size in KB and the low byte the line size. The L1 total
// is stored first and remains the result when there is no L2 leaf or the L2 size is zero.
void cpu_cache_sizes_print(x86_cpu_info* c)
{
	u32 n = c->extended_cpuid_level, a, b, ecx, edx;
	if (n > 0x80000004) {
		cpu_registers_cpuid(0x80000005, &a, &b, &ecx, &edx);
		printk(KERN_INFO "CPU: L1 I Cache: %dK (%d bytes/line), D cache %dK (%d bytes/line)\n", edx >> 24,
			edx & 0xff, ecx >> 24, ecx & 0xff);
		c->cache_size = static_cast<int>((ecx >> 24) + (edx >> 24));
	}
	if (n <= 0x80000005)
		return;
	cpu_registers_cpuid(0x80000006, &a, &b, &ecx, &edx);
	unsigned l2 = cache_size_fix(c, ecx >> 16);
	// The override comes after the vendor corrections, so a size set by hand is used as it is,
	// even where the processor reports none.
	if (cachesize_override)
		l2 = cachesize_override;
	if (!l2)
		return;
	c->cache_size = static_cast<int>(l2);
	printk(KERN_INFO "CPU: L2 Cache: %dK (%d bytes/line)\n", l2, ecx & 0xff);
}

void amd_cache_leaves_count(x86_cpu_info* c)
{
	if (c->extended_cpuid_level <= 0x80000005)
		return;
	u32 a, b, cc, l3;
	cpu_registers_cpuid(0x80000006, &a, &b, &cc, &l3);
	// The count has to agree with the indexes amd_cache_leaf_build accepts: three records for L1
	// data, L1 instruction and L2, plus a fourth when the L3 register is nonzero on a family above
	// 14.
	num_cache_leaves = c->family > 14 && l3 ? 4 : 3;
}

// ---- sysfs: cpu0/cache/index<N> ----

namespace {

// Entry 0 is at this configuration offset and entry 1 four bytes further, at 0x1C0.
constexpr unsigned NB_DISABLE_BASE = 0x1BC;

// The kobject is embedded so that the sysfs callbacks can get from it back to the directory. The
// leaf pointer refers into cache_records and is not owned here.
struct cache_index_dir {
	kobject kobj;
	cache_leaf_info* leaf;
};

struct cache_attr {
	sysfs_attr attr;
	ssize_t (*show)(cache_leaf_info*, char*);
	ssize_t (*store)(cache_leaf_info*, const char*, size_t);
};

// All three are released together by cache_sysfs_unwind; after a successful set-up they stay
// allocated, as the files read from them.
cache_leaf_info* cache_records;
cache_index_dir* index_dirs;
kobject* cache_kobj;

ssize_t show_type(cache_leaf_info* l, char* buf)
{
	static constexpr const char* names[] = { "Unknown", "Data", "Instruction", "Unified" };
	unsigned t = cache_leaf_type(*l);
	return scnprintf(buf, SYSFS_PAGE, "%s\n", names[t < 4 ? t : 0]);
}
ssize_t show_level(cache_leaf_info* l, char* buf) { return scnprintf(buf, SYSFS_PAGE, "%u\n", cache_leaf_level(*l)); }
ssize_t show_line(cache_leaf_info* l, char* buf) { return scnprintf(buf, SYSFS_PAGE, "%u\n", (l->ebx & 0xfff) + 1); }
ssize_t show_partitions(cache_leaf_info* l, char* buf)
{
	return scnprintf(buf, SYSFS_PAGE, "%u\n", ((l->ebx >> 12) & 0x3ff) + 1);
}
ssize_t show_ways(cache_leaf_info* l, char* buf) { return scnprintf(buf, SYSFS_PAGE, "%u\n", (l->ebx >> 22) + 1); }
ssize_t show_sets(cache_leaf_info* l, char* buf) { return scnprintf(buf, SYSFS_PAGE, "%u\n", l->ecx + 1); }
ssize_t show_size(cache_leaf_info* l, char* buf) { return scnprintf(buf, SYSFS_PAGE, "%luK\n", l->size / 1024); }

template <bool List>
ssize_t show_shared(cache_leaf_info* l, char* buf)
{
	// The two bytes held back from the page leave room for the newline and the terminator added
	// below.
	int n = List ? bitmap_scnlistprintf(buf, SYSFS_PAGE - 2, l->shared_cpu_map.bits, NR_CPUS)
		     : bitmap_scnprintf(buf, SYSFS_PAGE - 2, l->shared_cpu_map.bits, NR_CPUS);
	buf[n++] = '\n';
	buf[n] = 0;
	return n;
}

// Reads both disable entries from the northbridge on each call. A register of 0xc0020005 prints
// reads and new entries as disabled, subcache 2 and index 5.
ssize_t show_cache_disable(cache_leaf_info* l, char* buf)
{
	if (!l->can_disable)
		return scnprintf(buf, SYSFS_PAGE, "Feature not enabled\n");
	// The hook is optional: its address is null when the kernel has no implementation, so it is
	// tested before any call.
	if (!&amd_nb_config_read) {
		printk(KERN_ERR "Attempting AMD northbridge operation on a system with no northbridge\n");
		return -EINVAL;
	}
	int n = 0;
	for (unsigned e = 0; e < 2; e++) {
		u32 reg = 0;
		if (int err = amd_nb_config_read(NB_DISABLE_BASE + 4 * e, &reg))
			return err;
		n += scnprintf(buf + n, SYSFS_PAGE - n, "%sEntry: %d\n", "", e);
		n += scnprintf(buf + n, SYSFS_PAGE - n, "%sReads:  %s\tNew Entries: %s\n", "",
			(reg & 0x80000000u) ? "Disabled" : "Allowed", (reg & 0x40000000u) ? "Disabled" : "Allowed");
		n += scnprintf(buf + n, SYSFS_PAGE - n, "%sSubCache: %x\tIndex: %x\n", "", (reg >> 16) & 3, reg & 0xfff);
	}
	return n;
}

// Takes two hexadecimal numbers, the entry (0 or 1) and the register value. Writing "1 20005"
// sends 0x80020005 and then 0xc0020005 to offset 0x1C0.
ssize_t store_cache_disable(cache_leaf_info* l, const char* buf, size_t count)
{
	if (!l->can_disable)
		return 0;
	char text[16];
	// Input beyond 15 characters is cut off, and the copy gives sscanf a terminated string.
	size_t n = count < sizeof(text) - 1 ? count : sizeof(text) - 1;
	memcpy(text, buf, n);
	text[n] = 0;
	unsigned entry, value;
	if (sscanf(text, "%x %x", &entry, &value) != 2 || entry > 1)
		return -EINVAL;
	if (!&amd_nb_config_write) {
		printk(KERN_ERR "Attempting AMD northbridge operation on a system with no northbridge\n");
		return -EINVAL;
	}
	value |= 0xc0000000u;
	if (int err = amd_nb_config_write(NB_DISABLE_BASE + 4 * entry, value & ~0x40000000u))
		return err;
	// The caches are written back and invalidated between the two writes, while bit 30 is still
	// clear; the second write then sets it. The order of the three steps matters.
	asm volatile("wbinvd" ::: "memory");
	if (int err = amd_nb_config_write(NB_DISABLE_BASE + 4 * entry, value))
		return err;
	return static_cast<ssize_t>(count);
}

cache_attr attrs[] = {
	{ { "type", nullptr, 0444 }, show_type, nullptr },
	{ { "level", nullptr, 0444 }, show_level, nullptr },
	{ { "coherency_line_size", nullptr, 0444 }, show_line, nullptr },
	{ { "physical_line_partition", nullptr, 0444 }, show_partitions, nullptr },
	{ { "ways_of_associativity", nullptr, 0444 }, show_ways, nullptr },
	{ { "number_of_sets", nullptr, 0444 }, show_sets, nullptr },
	{ { "size", nullptr, 0444 }, show_size, nullptr },
	{ { "shared_cpu_map", nullptr, 0444 }, show_shared<false>, nullptr },
	{ { "shared_cpu_list", nullptr, 0444 }, show_shared<true>, nullptr },
	{ { "cache_disable", nullptr, 0644 }, show_cache_disable, store_cache_disable },
};

// The list sysfs walks ends at the null pointer. A new attribute needs an entry here as well as in
// attrs, which the assertion below checks by count.
sysfs_attr* default_attrs[] = { &attrs[0].attr, &attrs[1].attr, &attrs[2].attr, &attrs[3].attr, &attrs[4].attr,
	&attrs[5].attr, &attrs[6].attr, &attrs[7].attr, &attrs[8].attr, &attrs[9].attr, nullptr };
static_assert(sizeof(default_attrs) / sizeof(default_attrs[0]) == sizeof(attrs) / sizeof(attrs[0]) + 1);

// Sysfs passes only the embedded members, so container_of recovers the attribute's callbacks and
// the directory's record. A missing callback yields 0.
ssize_t index_show(kobject* k, sysfs_attr* a, char* buf)
{
	auto* at = container_of(a, &cache_attr::attr);
	return at->show ? at->show(container_of(k, &cache_index_dir::kobj)->leaf, buf) : 0;
}

ssize_t index_store(kobject* k, sysfs_attr* a, const char* buf, size_t count)
{
	auto* at = container_of(a, &cache_attr::attr);
	return at->store ? at->store(container_of(k, &cache_index_dir::kobj)->leaf, buf, count) : 0;
}

const sysfs_show_store_ops index_sysfs_ops = { index_show, index_store };
// The directories live in one array freed by the set-up's own unwinding.
void index_release(kobject*) {}
ktype index_ktype = { index_release, &index_sysfs_ops, default_attrs };

// Takes the number of directories successfully added and drops them in reverse, before their
// parent. It also copes with a partial set-up, where cache_kobj or either array is still null.
void cache_sysfs_unwind(unsigned created)
{
	while (created)
		kobject_put(&index_dirs[--created].kobj);
	if (cache_kobj)
		kobject_put(cache_kobj);
	cache_kobj = nullptr;
	// The kobjects live inside this array and their release function frees nothing, so the memory
	// may go only after the puts above.
	kfree(index_dirs);
	kfree(cache_records);
	index_dirs = nullptr;
	cache_records = nullptr;
}

} // namespace

// All records are read before any directory is created, so a read failure only has memory to free.
// One unreadable record makes the whole set-up fail; no leaves at all counts as success.
int cpu_cache_sysfs_init()
{
	if (!num_cache_leaves)
		return 0;
	cache_records = kzalloc_array<cache_leaf_info>(num_cache_leaves, GFP_KERNEL);
	index_dirs = kzalloc_array<cache_index_dir>(num_cache_leaves, GFP_KERNEL);
	if (!cache_records || !index_dirs) {
		cache_sysfs_unwind(0);
		return -ENOMEM;
	}
	for (unsigned i = 0; i < num_cache_leaves; i++) {
		if (int err = cache_leaf_read(&boot_cpu_data, i, &cache_records[i])) {
			cache_sysfs_unwind(0);
			return err;
		}
	}
	sysdev* sd = get_cpu_sysdev(0);
	cache_kobj = sd ? kobject_create_and_add("cache", &sd->kobj) : nullptr;
	if (!cache_kobj) {
		cache_sysfs_unwind(0);
		return -ENOMEM;
	}
	for (unsigned i = 0; i < num_cache_leaves; i++) {
		// The record is attached before the directory is added, since its files can be read as
		// soon as they appear.
		index_dirs[i].leaf = &cache_records[i];
		if (int err = kobject_init_and_add(&index_dirs[i].kobj, &index_ktype, cache_kobj, "index%1lu",
			    static_cast<unsigned long>(i))) {
			// The failed kobject still holds its initial reference and is put here, because the
			// unwinding covers only those before it: a failure at index 2 leaves 1 and 0 to
			// cache_sysfs_unwind.
			kobject_put(&index_dirs[i].kobj);
			cache_sysfs_unwind(i);
			return err;
		}
		kobject_uevent(&index_dirs[i].kobj, KOBJ_ADD);
	}
	return 0;
}

namespace {
int __init cache_sysfs_initcall() { return cpu_cache_sysfs_init(); }
device_initcall(cache_sysfs_initcall);
}
