// The MTRR core: the variable ranges with a use count each, adding and
// removing ranges under one mutex with the overlap and type rules, the
// choice of the vendor driver at boot, and the trimming of RAM that the
// firmware left without a write-back range.
#include <asm/e820.h>
#include <asm/irqflags.h>
#include <asm/mtrr.h>
#include <asm/processor.h>
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/mutex.h>
#include <zuvex/pci.h>
#include <zuvex/slab.h>
#include <zuvex/sysdev.h>

namespace {

// Holds the policy for sharing the variable ranges and picks the driver that programs them.
// mtrr_boot_setup chooses the driver, publishes it in mtrr_active and, for the Intel-style
// interface, reads and possibly rearranges the state. Later additions and deletions check the
// request, take mtrr_mutex, compare it with the live registers and adjust a use count per
// register, reprogramming through mtrr_set_register where needed. mtrr_trim_ram works at the end
// on the result, reserving RAM that has no write-back cover.
constexpr u32 PCI_CLASS_BRIDGE_HOST = 0x060000;

mutex mtrr_mutex = { { 1 }, {}, { &mtrr_mutex.wait_list, &mtrr_mutex.wait_list } };
int usage_table[MTRR_MAX_VAR_RANGES] __guarded_by(mtrr_mutex);
bool cleanup_changed;
bool trim_disabled;

const char* const type_names[MTRR_NUM_TYPES] = {
	"uncachable", "write-combining", "?", "?", "write-through", "write-protect", "write-back",
};

// Pairs that may overlap although they differ: uncachable with anything, and write-back with
// write-through, the combinations for which the type lookup has a defined winner.
bool types_compatible(unsigned a, unsigned b)
{
	return a == MTRR_TYPE_UNCACHABLE || b == MTRR_TYPE_UNCACHABLE ||
		(a == MTRR_TYPE_WRTHROUGH && b == MTRR_TYPE_WRBACK) || (a == MTRR_TYPE_WRBACK && b == MTRR_TYPE_WRTHROUGH);
}

bool have_wc()
{
	// The search hands back a referenced device, so the reference is dropped before either return.
	// Only the first host bridge found is examined.
	pci_dev* d = pci_get_class(PCI_CLASS_BRIDGE_HOST, nullptr);
	if (d) {
		bool refused = false;
		if (d->vendor == 0x1166 && d->device == 0x0009 && d->revision <= 5) {
			printk(KERN_INFO "mtrr: Serverworks LE rev < 6 detected. Write-combining disabled.\n");
			refused = true;
		} else if (d->vendor == 0x8086 && d->device == 0x84CA) {
			printk(KERN_INFO "mtrr: Intel 450NX MMC detected. Write-combining disabled.\n");
			refused = true;
		}
		pci_dev_put(d);
		if (refused)
			return false;
	}
	return mtrr_active.ops->wc_supported && mtrr_active.ops->wc_supported();
}

void get_range(unsigned reg, unsigned long* base, unsigned long* size, u8* type)
{
	mtrr_active.ops->get_range(reg, base, size, type);
}

// Width masks from the address width the processor reports.
void widths_set()
{
	const x86_cpu_info* c = &boot_cpu_data;
	// Defaults for 36 address bits, in page numbers: the OR mask covers the bits beyond the width,
	// and the AND mask the bits that go into the high word of an MSR.
	mtrr_active.size_or_mask = 0xFF000000;
	mtrr_active.size_and_mask = 0x00F00000;
	// Read here: the boot set-up runs before the full identification.
	u32 ext = c->cpuid_level >= 0 ? cpuid_eax(0x80000000) : 0;
	// The upper half of the answer shows whether extended leaves exist at all; the width leaf is
	// used only if it is within the reported maximum.
	if ((ext & 0xffff0000) == 0x80000000 && ext >= 0x80000008) {
		unsigned phys = cpuid_eax(0x80000008) & 0xff;
		if (c->vendor == VENDOR_INTEL && c->family == 15 && c->model == 3 &&
		    (c->stepping == 3 || c->stepping == 4))
			phys = 36;
		// A width of 40 bits gives 1 << 28 pages, so the OR mask is 0xF0000000 and the AND mask
		// 0x0FF00000.
		mtrr_active.size_or_mask = ~((1ul << (phys - 12)) - 1);
		mtrr_active.size_and_mask = ~mtrr_active.size_or_mask & 0x0FFFFFFF & ~0xFFFFFul;
	} else if (c->vendor == VENDOR_CENTAUR && c->family == 6) {
		// Here addresses are 32 bits wide, so page numbers have 20 bits and nothing goes into a
		// high word.
		mtrr_active.size_or_mask = 0xFFF00000;
		mtrr_active.size_and_mask = 0;
	}
}

int __init disable_trim_setup(char*)
{
	trim_disabled = true;
	return 0;
}
early_param("disable_mtrr_trim", disable_trim_setup);

// Saved ranges of a non-Intel driver across suspend.
struct saved_range {
	unsigned long base, size;
	u8 type;
};
saved_range* suspend_ranges;

int mtrr_suspend(sysdev*, int)
{
	unsigned n = mtrr_active.num_var_ranges;
	// The array is allocated on the first suspend and reused afterwards.
	if (!suspend_ranges)
		suspend_ranges = kzalloc_array<saved_range>(n, GFP_KERNEL);
	if (!suspend_ranges)
		return -ENOMEM;
	for (unsigned r = 0; r < n; r++)
		get_range(r, &suspend_ranges[r].base, &suspend_ranges[r].size, &suspend_ranges[r].type);
	return 0;
}

int mtrr_resume(sysdev*)
{
	if (!suspend_ranges)
		return 0;
	// Only ranges that were in use are written back, and the use counts are not touched, since
	// they stay valid in memory.
	for (unsigned r = 0; r < mtrr_active.num_var_ranges; r++)
		if (suspend_ranges[r].size)
			mtrr_set_register(r, suspend_ranges[r].base, suspend_ranges[r].size, suspend_ranges[r].type);
	return 0;
}

sysdev_driver mtrr_sysdev_driver = { {}, nullptr, nullptr, nullptr, mtrr_suspend, mtrr_resume };

int __init mtrr_late_init()
{
	if (!mtrr_active.ops)
		return 0;
	if (mtrr_active.ops->use_intel_if) {
		// One processor: its state cannot disagree with another's, so no
		// inconsistency is ever reported or corrected here.
		return 0;
	}
	// A failure costs only the restoring of ranges after suspend, so it is logged and start-up
	// continues.
	if (sysdev_driver_register(&cpu_sysdev_class, &mtrr_sysdev_driver))
		printk(KERN_WARNING "mtrr: suspend support not registered\n");
	return 0;
}
late_initcall(mtrr_late_init);

} // namespace

mtrr_config mtrr_active;

const char* mtrr_type_name(unsigned type)
{
	// Covers type bytes read from registers, which may lie beyond the table.
	return type < MTRR_NUM_TYPES ? type_names[type] : "?";
}

int mtrr_use_count(unsigned reg)
{
	mutex_guard g(&mtrr_mutex);
	return reg < MTRR_MAX_VAR_RANGES ? usage_table[reg] : 0;
}

void mtrr_usage_clear(unsigned reg)
{
	mutex_guard g(&mtrr_mutex);
	if (reg < MTRR_MAX_VAR_RANGES)
		usage_table[reg] = 0;
}

mtrr_config mtrr_config_swap(const mtrr_config& c)
{
	mutex_guard g(&mtrr_mutex);
	mtrr_config old = mtrr_active;
	mtrr_active = c;
	// Ranges set up by firmware have no known owner, so they start with one use and a single
	// delete can release them. Unused registers get a 1 as well; an add that takes one sets its
	// count afresh.
	for (unsigned i = 0; i < MTRR_MAX_VAR_RANGES; i++)
		usage_table[i] = 1;
	return old;
}

void mtrr_set_register(unsigned reg, unsigned long base, unsigned long size, u8 type)
{
	if (reg == ~0u)
		return;      // "all from the saved state": nothing more on one processor
	// The driver reprograms the register with interrupts off. Callers in this file that also
	// change use counts hold mtrr_mutex.
	irq_save_guard irqs;
	mtrr_active.ops->set_range(reg, base, size, type);
}

int mtrr_add_range_pages(unsigned long base, unsigned long size, unsigned type, bool increment)
{
	const mtrr_vendor_ops* ops = mtrr_active.ops;
	if (!ops)
		return -ENXIO;
	// The request is checked before the mutex is taken; the driver's alignment rules come first,
	// so their error is the one reported when several apply.
	if (int err = ops->add_validate(base, size, type))
		return err;
	if (type >= MTRR_NUM_TYPES) {
		printk(KERN_WARNING "mtrr: type: %u invalid\n", type);
		return -EINVAL;
	}
	if (type == MTRR_TYPE_WRCOMB && !have_wc()) {
		printk(KERN_WARNING "mtrr: your processor doesn't support write-combining\n");
		return -ENOSYS;
	}
	if (!size) {
		printk(KERN_WARNING "mtrr: zero sized request\n");
		return -EINVAL;
	}
	// Both values are page numbers, so any bit in the OR mask lies beyond what the processor can
	// address.
	if ((base | size) & mtrr_active.size_or_mask) {
		printk(KERN_WARNING "mtrr: base or size exceeds the MTRR width\n");
		return -EINVAL;
	}
	mutex_guard g(&mtrr_mutex);
	// Tracks same-type ranges that the new one encloses: -1 for none, a register number for
	// exactly one, -2 for several. Only a single one can be replaced.
	int replace = -1;
	for (unsigned r = 0; r < mtrr_active.num_var_ranges; r++) {
		unsigned long lbase, lsize;
		u8 ltype;
		get_range(r, &lbase, &lsize, &ltype);
		// Last pages are compared, not ends, so ranges that merely touch do not count as
		// overlapping.
		if (!lsize || base > lbase + lsize - 1 || base + size - 1 < lbase)
			continue;
		// With 0x100-0x1FF present as write-back, a write-back request for 0-0x3FF marks it for
		// replacement and an uncachable one is allowed alongside it, while 0x180-0x27F is refused.
		if (base < lbase || base + size - 1 > lbase + lsize - 1) {
			// Not inside it: acceptable only when the new range encloses it.
			if (base <= lbase && base + size - 1 >= lbase + lsize - 1) {
				if (type == ltype) {
					replace = replace == -1 ? static_cast<int>(r) : -2;
					continue;
				}
				if (types_compatible(type, ltype))
					continue;
			}
			printk(KERN_WARNING "mtrr: 0x%lx000,0x%lx000 overlaps existing 0x%lx000,0x%lx000\n", base, size,
				lbase, lsize);
			return -EINVAL;
		}
		// The new range lies inside an existing one. A different but compatible type needs its own
		// register, so the search goes on.
		if (ltype != type) {
			if (types_compatible(type, ltype))
				continue;
			printk(KERN_WARNING "mtrr: type mismatch for %lx000,%lx000 old: %s new: %s\n", base, size,
				mtrr_type_name(ltype), mtrr_type_name(type));
			return -EINVAL;
		}
		// The same type already covers the request, so no register is written; the caller shares
		// this one and gets its number.
		if (increment)
			++usage_table[r];
		return static_cast<int>(r);
	}
	// The driver may return a register other than the one to be replaced, for example when that
	// one cannot hold the new size.
	int reg = ops->free_range_find(base, size, replace);
	if (reg < 0) {
		printk(KERN_INFO "mtrr: no more MTRRs available\n");
		return reg;
	}
	mtrr_set_register(static_cast<unsigned>(reg), base, size, static_cast<u8>(type));
	if (replace >= 0 && static_cast<unsigned>(replace) < mtrr_active.num_var_ranges) {
		// The enclosed range's users move to the wider one. The new register was written first and
		// the old one is cleared afterwards, so their memory stays covered throughout.
		usage_table[reg] = usage_table[replace];
		if (increment)
			usage_table[reg]++;
		if (replace != reg) {
			mtrr_set_register(static_cast<unsigned>(replace), 0, 0, 0);
			usage_table[replace] = 0;
		}
	} else {
		// A fresh range starts with one use, whether or not the caller asked for an increment.
		usage_table[reg] = 1;
	}
	return reg;
}

int mtrr_del_range_pages(int reg, unsigned long base, unsigned long size)
{
	if (!mtrr_active.ops)
		return -ENXIO;
	mutex_guard g(&mtrr_mutex);
	unsigned long lbase, lsize;
	u8 ltype;
	// A negative register asks for an exact match on base and size. Otherwise the register alone
	// decides, and callers pass zeros for the other two.
	if (reg < 0) {
		for (unsigned r = 0; r < mtrr_active.num_var_ranges; r++) {
			get_range(r, &lbase, &lsize, &ltype);
			if (lbase == base && lsize == size) {
				reg = static_cast<int>(r);
				break;
			}
		}
		if (reg < 0) {
			printk(KERN_DEBUG "mtrr: no MTRR for %lx000,%lx000 found\n", base, size);
			return -EINVAL;
		}
	}
	if (static_cast<unsigned>(reg) >= mtrr_active.num_var_ranges) {
		printk(KERN_WARNING "mtrr: register: %d too big\n", reg);
		return -EINVAL;
	}
	// Read again under the mutex: deleting an unused register is an error and must not lower its
	// count.
	get_range(static_cast<unsigned>(reg), &lbase, &lsize, &ltype);
	if (lsize < 1) {
		printk(KERN_WARNING "mtrr: MTRR %d not used\n", reg);
		return -EINVAL;
	}
	if (usage_table[reg] < 1) {
		printk(KERN_WARNING "mtrr: reg: %d has count=0\n", reg);
		return -EINVAL;
	}
	// The register is cleared only with its last use; until then other holders keep the range.
	if (--usage_table[reg] < 1)
		mtrr_set_register(static_cast<unsigned>(reg), 0, 0, 0);
	return reg;
}

namespace {

bool byte_args_ok(unsigned long base, unsigned long size)
{
	// Byte values must be page multiples, because the shift by 12 in the callers would silently
	// drop the remainder.
	if ((base & 0xfff) || (size & 0xfff)) {
		printk(KERN_WARNING "mtrr: size and base must be multiples of 4 kiB\n");
		printk(KERN_DEBUG "mtrr: size: 0x%lx  base: 0x%lx\n", size, base);
		dump_stack();
		return false;
	}
	return true;
}

} // namespace

int mtrr_add(unsigned long base, unsigned long size, unsigned type, bool increment)
{
	if (!byte_args_ok(base, size))
		return -EINVAL;
	return mtrr_add_range_pages(base >> 12, size >> 12, type, increment);
}

int mtrr_del(int reg, unsigned long base, unsigned long size)
{
	if (!byte_args_ok(base, size))
		return -EINVAL;
	return mtrr_del_range_pages(reg, base >> 12, size >> 12);
}

void __init mtrr_boot_setup()
{
	x86_cpu_info* c = &boot_cpu_data;
	mtrr_config cfg = {};
	if (cpu_has(c, X86_FEATURE_MTRR)) {
		cfg.ops = &mtrr_generic_ops;
		// widths_set works on mtrr_active directly, so the partial configuration is published for
		// it and then read back with the masks filled in.
		mtrr_active = cfg;
		widths_set();
		cfg = mtrr_active;
	} else {
		if (c->vendor == VENDOR_AMD && cpu_has(c, X86_FEATURE_K6_MTRR))
			cfg.ops = &mtrr_amd_ops;
		else if (c->vendor == VENDOR_CYRIX && cpu_has(c, X86_FEATURE_CYRIX_ARR))
			cfg.ops = &mtrr_cyrix_ops;
		else if (c->vendor == VENDOR_CENTAUR && cpu_has(c, X86_FEATURE_CENTAUR_MCR))
			cfg.ops = &mtrr_centaur_ops;
		cfg.size_or_mask = 0xFFF00000;
		cfg.size_and_mask = 0;
	}
	if (!cfg.ops) {
		// No driver matched; the null ops pointer is what the entry points test to turn requests
		// away.
		mtrr_active = cfg;
		return;
	}
	if (cfg.ops->use_intel_if) {
		u64 cap = 0;
		if (!mtrr_regs->msr_read(0xFE, &cap))
			cap = 0;
		// The low byte of the capability MSR is the number of variable ranges; a failed read
		// leaves zero.
		cfg.num_var_ranges = static_cast<unsigned>(cap & 0xff);
	} else {
		cfg.num_var_ranges = cfg.ops == &mtrr_amd_ops ? 2 : 8;
	}
	(void)mtrr_config_swap(cfg);
	if (cfg.ops->use_intel_if) {
		// This needs the range count published just above. If mtrr_cleanup then returns true, the
		// saved state is written to the registers.
		mtrr_state_read();
		if (mtrr_cleanup()) {
			cleanup_changed = true;
			cfg.ops->apply_all();
		}
	}
}

bool __init mtrr_trim_ram(unsigned long end_pfn)
{
	// Uncovered memory matters only when the default type is uncachable; with another default it
	// would not lose caching for want of a range.
	if (mtrr_active.ops != &mtrr_generic_ops || trim_disabled || mtrr_state.def_type != MTRR_TYPE_UNCACHABLE)
		return false;
	unsigned long top = 0;
	unsigned wb = 0, uc = 0, other = 0;
	for (unsigned r = 0; r < mtrr_active.num_var_ranges; r++) {
		unsigned long b, s;
		u8 t;
		get_range(r, &b, &s, &t);
		if (!s)
			continue;
		if (t == MTRR_TYPE_WRBACK) {
			wb++;
			if (b + s > top)
				top = b + s;
		} else if (t == MTRR_TYPE_UNCACHABLE) {
			uc++;
		} else {
			other++;
		}
	}
	if (!top) {
		printk(KERN_INFO "CPU MTRRs all blank - virtualized system.\n");
		return false;
	}
	// Types other than write-back and uncachable make the cover hard to judge, so the memory map
	// is left as it is.
	if (other || !wb)
		return false;
	// Static rather than on the stack because of its size; the pairs are used below as start and
	// end page numbers.
	static unsigned long map[2 * MTRR_MAX_VAR_RANGES + 2][2];
	int n = mtrr_ram_map(map, 2 * MTRR_MAX_VAR_RANGES + 2, true);
	// RAM in the holes between the covered ranges and above the last one.
	u64 lost = 0;
	auto ram_in = [](u64 s, u64 e) {
		u64 t = 0;
		for (u32 i = 0; i < e820_map.count; i++) {
			const e820_entry& en = e820_map.entries[i];
			if (en.type != E820_RAM)
				continue;
			// Clips the entry to the window and counts only a positive overlap.
			u64 a = en.addr > s ? en.addr : s, b = en.addr + en.size < e ? en.addr + en.size : e;
			if (a < b)
				t += b - a;
		}
		return t;
	};
	u64 prev_end = 0;
	u64 limit = static_cast<u64>(end_pfn) << 12;
	// There is one gap before each covered range and one after the last, hence i <= n. With a
	// single range of pages 0-0x80000 and end_pfn 0x90000, the first gap is empty and the last is
	// 256 MiB.
	for (int i = 0; i <= n; i++) {
		u64 s = prev_end, e = i < n ? static_cast<u64>(map[i][0]) << 12 : limit;
		if (e > limit)
			e = limit;
		if (s < e)
			lost += ram_in(s, e);
		if (i < n)
			prev_end = static_cast<u64>(map[i][1]) << 12;
	}
	if (!lost)
		return false;
	printk(KERN_WARNING "WARNING: BIOS bug: CPU MTRRs don't cover all of memory, losing %lluMB of RAM.\n",
		static_cast<unsigned long long>(lost >> 20));
	// The warning trace is left out when the ranges were rearranged at boot, since the registers
	// no longer hold just what the firmware set.
	if (!cleanup_changed)
		WARN_ON_ONCE(true);
	// The gaps are walked again now that a loss is certain. They come from the range map and not
	// from e820, so retyping entries does not shift them.
	prev_end = 0;
	for (int i = 0; i <= n; i++) {
		u64 s = prev_end, e = i < n ? static_cast<u64>(map[i][0]) << 12 : limit;
		if (e > limit)
			e = limit;
		if (s < e)
			(void)e820_range_retype(s, e - s, E820_RAM, E820_RESERVED);
		if (i < n)
			prev_end = static_cast<u64>(map[i][1]) << 12;
	}
	(void)e820_map_sanitize();
	printk(KERN_INFO "update e820 for mtrr\n");
	e820_print("BIOS-e820");
	return true;
}
