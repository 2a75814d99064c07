// Memory-type range registers: the table of variable ranges with a use
// count per register, the vendor drivers behind it (Intel-compatible MSRs,
// AMD K6, Cyrix ARRs, Centaur MCRs), the boot-time state with its type
// lookup and sanitizer, and the /proc/mtrr records.
#pragma once
#include <zuvex/types.h>

// Memory types: the hardware's numbers, also those of the ioctl records.
constexpr u8 MTRR_TYPE_UNCACHABLE = 0, MTRR_TYPE_WRCOMB = 1, MTRR_TYPE_WRTHROUGH = 4,
	MTRR_TYPE_WRPROT = 5, MTRR_TYPE_WRBACK = 6;
constexpr unsigned MTRR_NUM_TYPES = 7;
// Type lookup answers besides a type.
constexpr u8 MTRR_TYPE_STRADDLE = 0xFE, MTRR_TYPE_INVALID = 0xFF;

constexpr unsigned MTRR_MAX_VAR_RANGES = 256;
constexpr unsigned MTRR_NUM_FIXED_RANGES = 88;

// /proc/mtrr ioctl records (native order, 32-bit fields).
struct mtrr_sentry {
	u32 base;
	u32 size;
	u32 type;
};
static_assert(sizeof(mtrr_sentry) == 12);
struct mtrr_gentry {
	u32 regnum;
	u32 base;
	u32 size;
	u32 type;
};
static_assert(sizeof(mtrr_gentry) == 16);

constexpr unsigned mtrr_ioc(unsigned dir, unsigned nr, unsigned size) { return dir << 30 | size << 16 | 'M' << 8 | nr; }
constexpr unsigned MTRRIOC_ADD_ENTRY = mtrr_ioc(1, 0, sizeof(mtrr_sentry));
constexpr unsigned MTRRIOC_SET_ENTRY = mtrr_ioc(1, 1, sizeof(mtrr_sentry));
constexpr unsigned MTRRIOC_DEL_ENTRY = mtrr_ioc(1, 2, sizeof(mtrr_sentry));
constexpr unsigned MTRRIOC_GET_ENTRY = mtrr_ioc(3, 3, sizeof(mtrr_gentry));
constexpr unsigned MTRRIOC_KILL_ENTRY = mtrr_ioc(1, 4, sizeof(mtrr_sentry));
constexpr unsigned MTRRIOC_ADD_PAGE_ENTRY = mtrr_ioc(1, 5, sizeof(mtrr_sentry));
constexpr unsigned MTRRIOC_SET_PAGE_ENTRY = mtrr_ioc(1, 6, sizeof(mtrr_sentry));
constexpr unsigned MTRRIOC_DEL_PAGE_ENTRY = mtrr_ioc(1, 7, sizeof(mtrr_sentry));
constexpr unsigned MTRRIOC_GET_PAGE_ENTRY = mtrr_ioc(3, 8, sizeof(mtrr_gentry));
constexpr unsigned MTRRIOC_KILL_PAGE_ENTRY = mtrr_ioc(1, 9, sizeof(mtrr_sentry));
static_assert(MTRRIOC_ADD_ENTRY == 0x400C4D00 && MTRRIOC_GET_ENTRY == 0xC0104D03 &&
	MTRRIOC_KILL_PAGE_ENTRY == 0x400C4D09 && MTRRIOC_GET_PAGE_ENTRY == 0xC0104D08);

// A vendor's register driver.  Bases and sizes are in 4 KiB pages; a size
// of 0 is an unused register.
struct mtrr_vendor_ops {
	u32 vendor;
	bool use_intel_if;
	void (*set_range)(unsigned reg, unsigned long base, unsigned long size, u8 type);
	void (*apply_all)();
	void (*get_range)(unsigned reg, unsigned long* base, unsigned long* size, u8* type);
	int (*free_range_find)(unsigned long base, unsigned long size, int replace_reg);
	int (*add_validate)(unsigned long base, unsigned long size, unsigned type);
	int (*wc_supported)();
};

// The registers as the drivers reach them: the real ones, or a test's
// register file.
struct mtrr_register_file {
	bool (*msr_read)(u32 msr, u64* v);
	bool (*msr_write)(u32 msr, u64 v);
	u8 (*cyrix_read)(u8 reg);
	void (*cyrix_write)(u8 reg, u8 v);
	bool touches_processor;    // run the cache-disable protocol around changes
};
extern const mtrr_register_file* mtrr_regs;

// The Intel-interface state, read at boot and kept in step by the driver.
struct mtrr_var_range {
	u32 base_lo, base_hi, mask_lo, mask_hi;
};
struct mtrr_saved_state {
	mtrr_var_range var_ranges[MTRR_MAX_VAR_RANGES];
	u8 fixed_ranges[MTRR_NUM_FIXED_RANGES];
	u8 enabled;              // bit 0 fixed ranges, bit 1 MTRRs
	bool have_fixed;
	u8 def_type;
	u64 tom2;                // AMD's write-back top above 4 GiB, 0 when unused
};
extern mtrr_saved_state mtrr_state;

// What the core runs on: the driver, its register count and the
// address-width masks (page-number bits).
struct mtrr_config {
	const mtrr_vendor_ops* ops;
	unsigned num_var_ranges;
	unsigned long size_or_mask, size_and_mask;
};
extern mtrr_config mtrr_active;
// Installs another configuration (every use count back to 1) and returns
// the one it replaced: for the in-kernel suites' register files.
mtrr_config mtrr_config_swap(const mtrr_config& c);

extern const mtrr_vendor_ops mtrr_generic_ops, mtrr_amd_ops, mtrr_cyrix_ops, mtrr_centaur_ops;

// The core's interface, in bytes (multiples of 4 KiB) or in pages.
[[nodiscard]] int mtrr_add(unsigned long base, unsigned long size, unsigned type, bool increment);
[[nodiscard]] int mtrr_del(int reg, unsigned long base, unsigned long size);
[[nodiscard]] int mtrr_add_range_pages(unsigned long base, unsigned long size, unsigned type, bool increment);
[[nodiscard]] int mtrr_del_range_pages(int reg, unsigned long base, unsigned long size);
const char* mtrr_type_name(unsigned type);
void mtrr_set_register(unsigned reg, unsigned long base, unsigned long size, u8 type);
int mtrr_use_count(unsigned reg);
void mtrr_usage_clear(unsigned reg);

// Boot: choose the driver and read the state (from the architecture
// set-up), then trim RAM the ranges leave uncovered; true when the memory
// map changed.
void mtrr_boot_setup();
bool mtrr_trim_ram(unsigned long end_pfn);

// The generic driver's helpers.
void mtrr_state_read();
u8 mtrr_range_type_lookup(u64 start, u64 end);
// The sanitizer: true when it rewrote the saved variable ranges.
bool mtrr_cleanup();
int mtrr_amd_tom2_default_wb();
// The sanitizer's boot options, set by the suites (the boot's own are
// lost: the suites run long after boot).
void mtrr_cleanup_options_set(int enable, bool debug, unsigned long chunk_pages, unsigned long gran_pages,
	unsigned spare);
// The firmware-mask fix-up's one-time warning, for the suites.
void mtrr_generic_warning_reset();
// The protocol around register changes (interrupts must be off).
void mtrr_prepare_set(u32* saved_cr4, u64* saved_deftype);
void mtrr_finish_set(u32 saved_cr4, u64 saved_deftype);
// The saved words of one variable range.
mtrr_var_range mtrr_var_encode(unsigned long base, unsigned long size, u8 type);
// RAM covered by write-back ranges less uncachable ones (pages,
// with AMD's TOM2 region added as RAM or taken out of the map,
// [start, end) pairs, sorted and merged); the count, or -1 when the
// variable ranges hold a type other than those two.
int mtrr_ram_map(unsigned long (*map)[2], int max, bool tom2_as_ram);
// A checked write of an MTRR MSR, logged when it faults.
void mtrr_msr_write_checked(u32 msr, u32 lo, u32 hi);
// Centaur: the registers the firmware reserved (bit per MCR), and whether
// the model has an MCR type field.
void mtrr_centaur_model_set(u32 reserved_mask, bool has_mcr_type);
