// The MTRR core and its vendor drivers over an in-memory register file:
// use counts, nesting and replacement, the refusals with their messages,
// deletion, the firmware-mask fix-up, type lookup, the K6, Cyrix and
// Centaur encodings, a stepping-7 Pentium Pro, the sanitizer and the RAM
// trimming.  The real registers are never touched.
#include <asm/e820.h>
#include <asm/mtrr.h>
#include <asm/processor.h>
#include <zuvex/errno.h>
#include <zuvex/ktest.h>
#include <zuvex/string.h>
#include "log_capture.h"

namespace {

constexpr unsigned MAX_FAKE_MSRS = 64;
constexpr u32 MSR_CAP = 0xFE, MSR_DEFTYPE = 0x2FF;
constexpr unsigned long MIB = 256;      // pages

struct fake_file {
	u32 msr[MAX_FAKE_MSRS];
	u64 val[MAX_FAKE_MSRS];
	unsigned n;
	u8 cyrix[256];
} regs;

u64* slot(u32 msr, bool create)
{
	for (unsigned i = 0; i < regs.n; i++)
		if (regs.msr[i] == msr)
			return &regs.val[i];
	if (!create || regs.n == MAX_FAKE_MSRS)
		return nullptr;
	regs.msr[regs.n] = msr;
	regs.val[regs.n] = 0;
	return &regs.val[regs.n++];
}

bool fake_read(u32 msr, u64* v)
{
	u64* s = slot(msr, false);
	*v = s ? *s : 0;
	return true;
}
bool fake_write(u32 msr, u64 v)
{
	*slot(msr, true) = v;
	return true;
}
u64 msr(u32 m)
{
	u64 v;
	(void)fake_read(m, &v);
	return v;
}
u8 fake_cyrix_read(u8 r) { return regs.cyrix[r]; }
void fake_cyrix_write(u8 r, u8 v) { regs.cyrix[r] = v; }

const mtrr_register_file fake_registers = { fake_read, fake_write, fake_cyrix_read, fake_cyrix_write, false };

// Installs a driver over the fake registers for its scope and puts the
// real configuration, registers and saved state back afterwards (the real
// use counts come back as 1, as the boot left them: nothing else changed
// them before the suites).
class fake_mtrr {
public:
	fake_mtrr(const mtrr_vendor_ops* ops, unsigned nregs, unsigned long or_mask = 0xFF000000,
		unsigned long and_mask = 0x00F00000)
		: old_regs_(mtrr_regs), cpu_(boot_cpu_data)
	{
		memcpy(&state_, &mtrr_state, sizeof(state_));
		memset(&regs, 0, sizeof(regs));
		memset(&mtrr_state, 0, sizeof(mtrr_state));
		mtrr_regs = &fake_registers;
		// Eight variable ranges, fixed ranges, write-combining.
		(void)fake_write(MSR_CAP, 0x500 | nregs);
		old_ = mtrr_config_swap({ ops, nregs, or_mask, and_mask });
		mtrr_generic_warning_reset();
	}
	~fake_mtrr()
	{
		(void)mtrr_config_swap(old_);
		mtrr_regs = old_regs_;
		memcpy(&mtrr_state, &state_, sizeof(state_));
		boot_cpu_data = cpu_;
		mtrr_cleanup_options_set(0, false, 0, 0, 1);
	}
	fake_mtrr(const fake_mtrr&) = delete;
	fake_mtrr& operator=(const fake_mtrr&) = delete;

private:
	static inline mtrr_saved_state state_;
	mtrr_config old_;
	const mtrr_register_file* old_regs_;
	x86_cpu_info cpu_;
};

// A variable range as firmware with a 36-bit width programs it.
void firmware_range(unsigned reg, u64 base, u64 size, u8 type)
{
	(void)fake_write(0x200 + 2 * reg, base | type);
	(void)fake_write(0x201 + 2 * reg, ((~(size - 1)) & 0xFFFFFF000ull) | 0x800);
}

unsigned long reg_size(unsigned reg)
{
	unsigned long b, s;
	u8 t;
	mtrr_active.ops->get_range(reg, &b, &s, &t);
	return s;
}

void add_again_counts_and_delete_twice_clears(ktest_ctx* t)
{
	fake_mtrr f(&mtrr_generic_ops, 8);
	int r = mtrr_add(0xd0000000, 0x1000000, MTRR_TYPE_WRCOMB, true);
	KT_ASSERT_EQ(t, r, 0);
	KT_EXPECT_EQ(t, msr(0x200), 0xd0000001ull);
	KT_EXPECT_EQ(t, msr(0x201), 0xFFF000800ull);
	KT_EXPECT_EQ(t, mtrr_add(0xd0000000, 0x1000000, MTRR_TYPE_WRCOMB, true), 0);
	KT_EXPECT_EQ(t, mtrr_use_count(0), 2);
	// Without increment an existing register is only found.
	KT_EXPECT_EQ(t, mtrr_add(0xd0000000, 0x1000000, MTRR_TYPE_WRCOMB, false), 0);
	KT_EXPECT_EQ(t, mtrr_use_count(0), 2);
	KT_EXPECT_EQ(t, mtrr_del(-1, 0xd0000000, 0x1000000), 0);
	KT_EXPECT_EQ(t, reg_size(0), 0x1000ul);
	KT_EXPECT_EQ(t, mtrr_del(-1, 0xd0000000, 0x1000000), 0);
	KT_EXPECT_EQ(t, reg_size(0), 0ul);
	KT_EXPECT_EQ(t, msr(0x201) & 0x800, 0ull);
	log_capture log;
	KT_EXPECT_EQ(t, mtrr_del(-1, 0xd0000000, 0x1000000), -EINVAL);
	KT_EXPECT(t, strstr(log.text(), "mtrr: no MTRR for d0000000,1000000 found"));
}

// A write-back register over the first 256 MiB; what may be added beside it.
void refusals_carry_their_messages(ktest_ctx* t)
{
	struct refusal {
		const char* what;
		unsigned long base, size;       // pages
		unsigned type;
		int err;
		const char* message;
	};
	const refusal cases[] = {
		{ "write-combining inside write-back", 16 * MIB, 16 * MIB, MTRR_TYPE_WRCOMB, -EINVAL,
			"mtrr: type mismatch for 1000000,1000000 old: write-back new: write-combining" },
		{ "enclosing with an incompatible type", 0, 512 * MIB, MTRR_TYPE_WRCOMB, -EINVAL,
			"mtrr: 0x0000,0x20000000 overlaps existing 0x0000,0x10000000" },
		{ "zero size", 0, 0, MTRR_TYPE_WRBACK, -EINVAL, "mtrr: zero sized request" },
		{ "beyond the width", 0x1000000, 16, MTRR_TYPE_UNCACHABLE, -EINVAL,
			"mtrr: base or size exceeds the MTRR width" },
		{ "unknown type", 0x80000, 16, 7, -EINVAL, "mtrr: type: 7 invalid" },
		{ "3 MiB", 0x80000, 3 * MIB, MTRR_TYPE_UNCACHABLE, -EINVAL,
			"mtrr: base(0x80000000) is not aligned on a size(0x300000) boundary" },
		{ "misaligned base", 0x80010, 32, MTRR_TYPE_UNCACHABLE, -EINVAL,
			"mtrr: base(0x80010000) is not aligned on a size(0x20000) boundary" },
	};
	for (const refusal& c : cases) {
		fake_mtrr f(&mtrr_generic_ops, 8);
		firmware_range(0, 0, 256ull << 20, MTRR_TYPE_WRBACK);
		log_capture log;
		int r = mtrr_add_range_pages(c.base, c.size, c.type, true);
		if (r != c.err || !strstr(log.text(), c.message))
			ktest_fail(t, __FILE__, __LINE__, "%s: %d, log \"%s\"", c.what, r, log.text());
		// Nothing was programmed.
		KT_EXPECT_EQ(t, reg_size(1), 0ul);
	}
	fake_mtrr f(&mtrr_generic_ops, 8);
	log_capture log;
	KT_EXPECT_EQ(t, mtrr_add(0xd0000800, 0x1000, MTRR_TYPE_UNCACHABLE, true), -EINVAL);
	KT_EXPECT(t, strstr(log.text(), "mtrr: size and base must be multiples of 4 kiB"));
	KT_EXPECT(t, strstr(log.text(), "mtrr: size: 0x1000  base: 0xd0000800"));
}

void nested_types_and_replacement(ktest_ctx* t)
{
	{
	fake_mtrr f(&mtrr_generic_ops, 8);
	firmware_range(0, 0, 256ull << 20, MTRR_TYPE_WRBACK);
	firmware_range(1, 64ull << 20, 64ull << 20, MTRR_TYPE_WRBACK);
	// Write-through inside write-back is compatible; it needs a register of
	// its own to take effect, so one is programmed.
	int wt = mtrr_add_range_pages(16 * MIB, 16 * MIB, MTRR_TYPE_WRTHROUGH, true);
	KT_EXPECT_EQ(t, wt, 2);
	KT_EXPECT_EQ(t, msr(0x204), 0x1000004ull);
	// Same type inside an existing register: that register, one more use.
	KT_EXPECT_EQ(t, mtrr_add_range_pages(128 * MIB, 64 * MIB, MTRR_TYPE_WRBACK, true), 0);
	KT_EXPECT_EQ(t, mtrr_use_count(0), 2);
	// Enclosing two same-type registers: none can be replaced, a new one
	// is taken.
	KT_EXPECT_EQ(t, mtrr_add_range_pages(0, 512 * MIB, MTRR_TYPE_WRBACK, true), 3);
	}
	// Enclosing exactly one same-type register replaces it and keeps its
	// count.
	fake_mtrr g(&mtrr_generic_ops, 8);
	firmware_range(5, 64ull << 20, 64ull << 20, MTRR_TYPE_UNCACHABLE);
	KT_EXPECT_EQ(t, mtrr_add_range_pages(64 * MIB, 64 * MIB, MTRR_TYPE_UNCACHABLE, true), 5);
	KT_EXPECT_EQ(t, mtrr_use_count(5), 2);
	KT_EXPECT_EQ(t, mtrr_add_range_pages(0, 256 * MIB, MTRR_TYPE_UNCACHABLE, true), 5);
	KT_EXPECT_EQ(t, reg_size(5), 256 * MIB);
	KT_EXPECT_EQ(t, mtrr_use_count(5), 3);
}

void registers_run_out_and_deletes_are_checked(ktest_ctx* t)
{
	fake_mtrr f(&mtrr_generic_ops, 8);
	for (unsigned i = 0; i < 8; i++)
		KT_EXPECT_EQ(t, mtrr_add_range_pages(0x80000 + i * 16, 16, MTRR_TYPE_UNCACHABLE, true), static_cast<int>(i));
	{
		log_capture log;
		KT_EXPECT_EQ(t, mtrr_add_range_pages(0x90000, 16, MTRR_TYPE_UNCACHABLE, true), -ENOSPC);
		KT_EXPECT(t, strstr(log.text(), "mtrr: no more MTRRs available"));
	}
	KT_EXPECT_EQ(t, mtrr_del_range_pages(3, 0, 0), 3);
	struct del_case {
		int reg;
		const char* message;
	} cases[] = {
		{ 8, "mtrr: register: 8 too big" },
		{ 3, "mtrr: MTRR 3 not used" },
		{ 4, "mtrr: reg: 4 has count=0" },
	};
	mtrr_usage_clear(4);
	for (const del_case& c : cases) {
		log_capture log;
		KT_EXPECT_EQ(t, mtrr_del_range_pages(c.reg, 0, 0), -EINVAL);
		if (!strstr(log.text(), c.message))
			ktest_fail(t, __FILE__, __LINE__, "register %d: log \"%s\"", c.reg, log.text());
	}
	KT_EXPECT_EQ(t, reg_size(4), 16ul);
	// The freed register is found again.
	KT_EXPECT_EQ(t, mtrr_add_range_pages(0x90000, 16, MTRR_TYPE_UNCACHABLE, true), 3);
}

// Firmware written for a 32-bit width leaves the mask's top bits clear.
void narrow_firmware_mask_is_fixed_up_once(ktest_ctx* t)
{
	fake_mtrr f(&mtrr_generic_ops, 8);
	(void)fake_write(0x200, 0x6);
	(void)fake_write(0x201, 0xF0000800);     // 256 MiB in 32 bits
	(void)fake_write(0x202, 0x10000006);
	(void)fake_write(0x203, 0xF0000800);
	log_capture log;
	KT_EXPECT_EQ(t, reg_size(0), 256 * MIB);
	KT_EXPECT_EQ(t, reg_size(1), 256 * MIB);
	const char* text = log.text();
	const char* warning = "mtrr: your BIOS has set up an incorrect mask, fixing it up.";
	const char* first = strstr(text, warning);
	KT_EXPECT(t, first);
	KT_EXPECT(t, first && !strstr(first + strlen(warning), "incorrect mask"));
	// A valid bit clear reads as unused.
	(void)fake_write(0x203, 0xF0000000);
	KT_EXPECT_EQ(t, reg_size(1), 0ul);
}

void type_lookup_combines_the_ranges(ktest_ctx* t)
{
	fake_mtrr f(&mtrr_generic_ops, 8);
	firmware_range(0, 0, 256ull << 20, MTRR_TYPE_WRBACK);
	firmware_range(1, 0, 64ull << 20, MTRR_TYPE_WRTHROUGH);
	firmware_range(2, 128ull << 20, 64ull << 20, MTRR_TYPE_UNCACHABLE);
	for (u32 i = 0; i < 11; i++)
		(void)fake_write(i == 0 ? 0x250 : i == 1 ? 0x258 : i == 2 ? 0x259 : 0x268 + i - 3, 0x0606060606060606ull);
	(void)fake_write(0x259, 0x0000000000000000ull);     // 0xA0000-0xBFFFF uncachable
	(void)fake_write(0x268, 0x0505050505050505ull);     // 0xC0000-0xC7FFF write-protect
	(void)fake_write(MSR_DEFTYPE, 0xC00);               // enabled, fixed on, default uncachable
	mtrr_state_read();
	struct lookup {
		u64 start, end;
		u8 type;
	} cases[] = {
		{ 0x100000, 0x200000, MTRR_TYPE_WRTHROUGH },        // write-back and write-through
		{ 130ull << 20, 140ull << 20, MTRR_TYPE_UNCACHABLE },  // write-back and uncachable
		{ 250ull << 20, 260ull << 20, MTRR_TYPE_STRADDLE },   // starts inside, ends outside
		{ 100ull << 20, 101ull << 20, MTRR_TYPE_WRBACK },
		{ 300ull << 20, 301ull << 20, MTRR_TYPE_UNCACHABLE },  // the default
		{ 0x10000, 0x20000, MTRR_TYPE_WRBACK },            // fixed 64 KiB
		{ 0xA4000, 0xA8000, MTRR_TYPE_UNCACHABLE },        // fixed 16 KiB
		{ 0xC1000, 0xC2000, MTRR_TYPE_WRPROT },            // fixed 4 KiB
		{ 0xC8000, 0xC9000, MTRR_TYPE_WRBACK },
	};
	for (const lookup& c : cases) {
		u8 got = mtrr_range_type_lookup(c.start, c.end);
		if (got != c.type)
			ktest_fail(t, __FILE__, __LINE__, "%llx-%llx: type %u, wanted %u", c.start, c.end, got, c.type);
	}
	(void)fake_write(MSR_DEFTYPE, 0x006);
	mtrr_state_read();
	KT_EXPECT_EQ(t, mtrr_range_type_lookup(0x100000, 0x200000), MTRR_TYPE_INVALID);
}

void pentium_pro_stepping_7_limits(ktest_ctx* t)
{
	fake_mtrr f(&mtrr_generic_ops, 8);
	boot_cpu_data.vendor = VENDOR_INTEL;
	boot_cpu_data.family = 6;
	boot_cpu_data.model = 1;
	boot_cpu_data.stepping = 7;
	{
		log_capture log;
		KT_EXPECT_EQ(t, mtrr_add(0x70000000, 0x40000, MTRR_TYPE_WRCOMB, true), -EINVAL);
		KT_EXPECT(t, strstr(log.text(), "mtrr: writable mtrr between 0x70000000 and 0x7003FFFF may hang the CPU."));
	}
	{
		log_capture log;
		KT_EXPECT_EQ(t, mtrr_add(0x70100000, 0x100000, MTRR_TYPE_UNCACHABLE, true), -EINVAL);
		KT_EXPECT(t, strstr(log.text(), "mtrr: base(0x70100000) is not 4 MiB aligned"));
	}
	// Uncachable is not writable: allowed there.
	KT_EXPECT_EQ(t, mtrr_add(0x70000000, 0x400000, MTRR_TYPE_UNCACHABLE, true), 0);
	boot_cpu_data.stepping = 9;
	KT_EXPECT_EQ(t, mtrr_add(0x78000000, 0x100000, MTRR_TYPE_WRCOMB, true), 1);
}

void k6_ranges_round_trip(ktest_ctx* t)
{
	fake_mtrr f(&mtrr_amd_ops, 2, 0xFFF00000, 0);
	KT_EXPECT_EQ(t, mtrr_add(0xE0000000, 0x200000, MTRR_TYPE_WRCOMB, true), 0);
	KT_EXPECT_EQ(t, mtrr_add(0xF0000000, 0x20000, MTRR_TYPE_UNCACHABLE, true), 1);
	KT_EXPECT_EQ(t, msr(0xC0000085), 0xF001FFFDE001FFC2ull);
	unsigned long b, s;
	u8 ty;
	mtrr_amd_ops.get_range(0, &b, &s, &ty);
	KT_EXPECT(t, b == 0xE0000 && s == 512 && ty == MTRR_TYPE_WRCOMB);
	mtrr_amd_ops.get_range(1, &b, &s, &ty);
	KT_EXPECT(t, b == 0xF0000 && s == 32 && ty == MTRR_TYPE_UNCACHABLE);
	// Write-back, 64 KiB and misaligned ranges are beyond the K6.
	KT_EXPECT_EQ(t, mtrr_add(0xD0000000, 0x200000, MTRR_TYPE_WRBACK, true), -EINVAL);
	KT_EXPECT_EQ(t, mtrr_add(0xD0000000, 0x10000, MTRR_TYPE_UNCACHABLE, true), -EINVAL);
	KT_EXPECT_EQ(t, mtrr_add(0xD0100000, 0x200000, MTRR_TYPE_UNCACHABLE, true), -EINVAL);
	KT_EXPECT_EQ(t, mtrr_del(0, 0, 0), 0);
	KT_EXPECT_EQ(t, msr(0xC0000085), 0xF001FFFD00000000ull);
}

void cyrix_arrs_by_size(ktest_ctx* t)
{
	fake_mtrr f(&mtrr_cyrix_ops, 8, 0xFFF00000, 0);
	regs.cyrix[0xC3] = 0x05;
	// Above 32 MiB only ARR7 serves.
	KT_EXPECT_EQ(t, mtrr_add(0xC0000000, 0x4000000, MTRR_TYPE_WRCOMB, true), 7);
	KT_EXPECT_EQ(t, regs.cyrix[0xC4 + 21], 0xC0);
	KT_EXPECT_EQ(t, regs.cyrix[0xC4 + 23], 0x09);     // 64 MiB in 256 KiB units: 2^8
	KT_EXPECT_EQ(t, regs.cyrix[0xDC + 7], 0x12);
	KT_EXPECT_EQ(t, regs.cyrix[0xC3], 0x05);           // the window was closed again
	KT_EXPECT_EQ(t, mtrr_add(0xD0000000, 0x4000000, MTRR_TYPE_WRCOMB, true), -ENOSPC);
	// Small ranges take the first of ARR0-ARR6.
	KT_EXPECT_EQ(t, mtrr_add(0xE0000000, 0x1000, MTRR_TYPE_UNCACHABLE, true), 0);
	KT_EXPECT_EQ(t, regs.cyrix[0xC4 + 2], 0x01);
	KT_EXPECT_EQ(t, regs.cyrix[0xDC], 0x01);
	KT_EXPECT_EQ(t, mtrr_add(0xE1000000, 0x1000000, MTRR_TYPE_WRTHROUGH, true), 1);
	unsigned long b, s;
	u8 ty;
	mtrr_cyrix_ops.get_range(1, &b, &s, &ty);
	KT_EXPECT(t, b == 0xE1000 && s == 4096 && ty == MTRR_TYPE_WRTHROUGH);
	mtrr_cyrix_ops.get_range(7, &b, &s, &ty);
	KT_EXPECT(t, b == 0xC0000 && s == 0x4000 && ty == MTRR_TYPE_WRCOMB);
}

void centaur_mcrs_skip_reserved_ones(ktest_ctx* t)
{
	fake_mtrr f(&mtrr_centaur_ops, 8, 0xFFF00000, 0);
	mtrr_centaur_model_set(0x3, false);
	KT_EXPECT_EQ(t, mtrr_add(0xE0000000, 0x400000, MTRR_TYPE_WRCOMB, true), 2);
	KT_EXPECT_EQ(t, msr(0x112), (static_cast<u64>(0xFFC00000u + 9) << 32) | 0xE0000000u);
	{
		log_capture log;
		KT_EXPECT_EQ(t, mtrr_add(0xE8000000, 0x400000, MTRR_TYPE_UNCACHABLE, true), -EINVAL);
		KT_EXPECT(t, strstr(log.text(), "mtrr: only write-combining is supported"));
	}
	mtrr_centaur_model_set(0x3, true);
	KT_EXPECT_EQ(t, mtrr_add(0xE8000000, 0x400000, MTRR_TYPE_UNCACHABLE, true), 3);
	{
		log_capture log;
		KT_EXPECT_EQ(t, mtrr_add(0xF0000000, 0x400000, MTRR_TYPE_WRBACK, true), -EINVAL);
		KT_EXPECT(t, strstr(log.text(), "mtrr: only write-combining and uncacheable are supported"));
	}
	mtrr_centaur_model_set(0, false);
}

// Firmware that spends five registers on 1000 MiB of RAM below 1 GiB.
void fragmented_firmware_state()
{
	firmware_range(0, 0, 512ull << 20, MTRR_TYPE_WRBACK);
	firmware_range(1, 512ull << 20, 256ull << 20, MTRR_TYPE_WRBACK);
	firmware_range(2, 768ull << 20, 256ull << 20, MTRR_TYPE_WRBACK);
	firmware_range(3, 1000ull << 20, 8ull << 20, MTRR_TYPE_UNCACHABLE);
	firmware_range(4, 1008ull << 20, 16ull << 20, MTRR_TYPE_UNCACHABLE);
	(void)fake_write(MSR_DEFTYPE, 0xC00);
	mtrr_state_read();
}

void sanitizer_needs_its_option(ktest_ctx* t)
{
	fake_mtrr f(&mtrr_generic_ops, 8);
	fragmented_firmware_state();
	u64 before[10];
	for (u32 i = 0; i < 10; i++)
		before[i] = msr(0x200 + i);
	KT_EXPECT(t, !mtrr_cleanup());
	for (u32 i = 0; i < 10; i++)
		KT_EXPECT_EQ(t, msr(0x200 + i), before[i]);
}

void sanitizer_finds_the_smallest_layout(ktest_ctx* t)
{
	fake_mtrr f(&mtrr_generic_ops, 8);
	fragmented_firmware_state();
	mtrr_cleanup_options_set(1, false, 0, 0, 1);
	log_capture log;
	KT_ASSERT(t, mtrr_cleanup());
	const char* text = log.text();
	KT_EXPECT(t, strstr(text, "original variable MTRRs"));
	KT_EXPECT(t, strstr(text, "reg 0, base: 0GB, range: 512MB, type WB"));
	KT_EXPECT(t, strstr(text, "total RAM coverred: 1000M"));
	KT_EXPECT(t, strstr(text, "Found optimal setting for mtrr clean up"));
	KT_EXPECT(t, strstr(text, "New variable MTRRs"));
	mtrr_generic_ops.apply_all();
	// One write-back gigabyte and the 24 MiB hole in two blocks: three
	// registers, covering exactly the firmware's RAM.
	unsigned used = 0;
	for (unsigned r = 0; r < 8; r++)
		used += reg_size(r) != 0;
	KT_EXPECT_EQ(t, used, 3u);
	unsigned long map[4][2];
	int n = mtrr_ram_map(map, 4, false);
	KT_EXPECT_EQ(t, n, 1);
	KT_EXPECT(t, map[0][0] == 0 && map[0][1] == 1000 * MIB);
	KT_EXPECT_EQ(t, msr(MSR_DEFTYPE), 0xC00ull);
}

void sanitizer_keeps_a_given_pair_that_loses_nothing(ktest_ctx* t)
{
	{
	fake_mtrr f(&mtrr_generic_ops, 8);
	fragmented_firmware_state();
	// 64 MiB chunks at 8 MiB granularity: the 24 MiB hole is under half a
	// chunk, so it is punched into a write-back gigabyte.
	mtrr_cleanup_options_set(1, true, 64 * MIB, 8 * MIB, 1);
	log_capture log;
	KT_ASSERT(t, mtrr_cleanup());
	KT_EXPECT(t, !strstr(log.text(), "invalid mtrr_gran_size"));
	mtrr_generic_ops.apply_all();
	unsigned long map[4][2];
	KT_EXPECT_EQ(t, mtrr_ram_map(map, 4, false), 1);
	KT_EXPECT(t, map[0][1] == 1000 * MIB);
	}
	// A granularity that cannot express the 8 MiB step is refused and the
	// search takes over.
	fake_mtrr g(&mtrr_generic_ops, 8);
	fragmented_firmware_state();
	mtrr_cleanup_options_set(1, false, 512 * MIB, 64 * MIB, 1);
	log_capture log2;
	KT_EXPECT(t, mtrr_cleanup());
	KT_EXPECT(t, strstr(log2.text(), "invalid mtrr_gran_size or mtrr_chunk_size, will find optimal one"));
}

void trim_takes_uncovered_ram_out_of_the_map(ktest_ctx* t)
{
	report_state_guard reports;     // the warning trace taints
	static e820_memory_map saved;
	saved = e820_map;
	fake_mtrr f(&mtrr_generic_ops, 8);
	firmware_range(0, 0, 512ull << 20, MTRR_TYPE_WRBACK);
	(void)fake_write(MSR_DEFTYPE, 0xC00);
	mtrr_state_read();
	e820_map.count = 0;
	e820_entry_append(0, 0x9f000, E820_RAM);
	e820_entry_append(0x100000, (1000ull << 20) - 0x100000, E820_RAM);
	{
		log_capture log;
		KT_EXPECT(t, mtrr_trim_ram((1000ull << 20) >> 12));
		KT_EXPECT(t, strstr(log.text(), "WARNING: BIOS bug: CPU MTRRs don't cover all of memory, losing 488MB of RAM."));
		KT_EXPECT(t, strstr(log.text(), "update e820 for mtrr"));
	}
	u64 ram_top = 0;
	for (u32 i = 0; i < e820_map.count; i++)
		if (e820_map.entries[i].type == E820_RAM && e820_map.entries[i].addr + e820_map.entries[i].size > ram_top)
			ram_top = e820_map.entries[i].addr + e820_map.entries[i].size;
	KT_EXPECT_EQ(t, ram_top, 512ull << 20);
	// Blank registers: a virtual machine's firmware, nothing trimmed.
	(void)fake_write(0x201, 0);
	mtrr_state_read();
	{
		log_capture log;
		KT_EXPECT(t, !mtrr_trim_ram((1000ull << 20) >> 12));
		KT_EXPECT(t, strstr(log.text(), "CPU MTRRs all blank - virtualized system."));
	}
	e820_map = saved;
}

} // namespace

KTEST_SUITE(mtrr, KTEST_CASE(add_again_counts_and_delete_twice_clears), KTEST_CASE(refusals_carry_their_messages),
	KTEST_CASE(nested_types_and_replacement), KTEST_CASE(registers_run_out_and_deletes_are_checked),
	KTEST_CASE(narrow_firmware_mask_is_fixed_up_once), KTEST_CASE(type_lookup_combines_the_ranges),
	KTEST_CASE(pentium_pro_stepping_7_limits), KTEST_CASE(k6_ranges_round_trip), KTEST_CASE(cyrix_arrs_by_size),
	KTEST_CASE(centaur_mcrs_skip_reserved_ones), KTEST_CASE(sanitizer_needs_its_option),
	KTEST_CASE(sanitizer_finds_the_smallest_layout), KTEST_CASE(sanitizer_keeps_a_given_pair_that_loses_nothing),
	KTEST_CASE(trim_takes_uncovered_ram_out_of_the_map));
