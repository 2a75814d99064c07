// The firmware memory map: filling it from the boot page, cleaning it,
// editing it from boot options, answering queries and finding free
// physical areas for boot-time allocations.
#include <zuvex/firmware-map.h>
#include <asm/bootparam.h>
#include <asm/e820.h>
#include <asm/early_console.h>
#include <asm/page.h>
#include <asm/processor.h>
#include <zuvex/bootmem.h>
#include <zuvex/init.h>
#include <zuvex/ioport.h>
#include <zuvex/kernel.h>

e820_memory_map e820_map;
e820_memory_map e820_saved_map;
bool userdef;
unsigned long pci_mem_start = 0x10000000;

// Provided by the zone set-up once it exists; until then usable ranges are
// simply not registered.

namespace {

constexpr u64 U64_MAX = ~0ull;
constexpr unsigned long MAX_ARCH_PFN = 0x100000;   // 4 GiB of 4 KiB frames
constexpr u64 LOW_GAP_LIMIT = 0x100000000ull;

// End of [start, start + size), saturated instead of wrapping.
u64 range_end(u64 start, u64 size)
{
	return start + size < start ? U64_MAX : start + size;
}

bool entry_wraps(const e820_entry& e)
{
	return e.addr + e.size < e.addr;
}

// v rounded up to a multiple of align (a power of two, 0 meaning 1); false
// when that passes 2^64.
bool round_up_u64(u64 v, u64 align, u64* out)
{
	if (align <= 1) {
		*out = v;
		return true;
	}
	u64 r = (v + align - 1) & ~(align - 1);
	if (r < v)
		return false;
	*out = r;
	return true;
}

void map_remove_at(e820_memory_map& m, u32 i)
{
	memmove(&m.entries[i], &m.entries[i + 1], (m.count - i - 1) * sizeof(e820_entry));
	m.count--;
}

const char* type_text(u32 type)
{
	switch (type) {
	case E820_RAM:
	case E820_RESERVED_KERN:
		return "(usable)\n";
	case E820_RESERVED:
		return "(reserved)\n";
	case E820_ACPI:
		return "(ACPI data)\n";
	case E820_NVS:
		return "(ACPI NVS)\n";
	case E820_UNUSABLE:
		return "(unusable)\n";
	default:
		return nullptr;
	}
}

// The names of the types, as /proc/iomem and /sys/firmware/memmap show them.
const char* e820_type_name(u32 type)
{
	switch (type) {
	case E820_RAM:
		return "System RAM";
	case 3:
		return "ACPI Tables";
	case 4:
		return "ACPI Non-volatile Storage";
	case 5:
		return "Unusable memory";
	default:
		return "reserved";
	}
}

// Copies a firmware table into the (empty) map, recording each range as
// the firmware gave it; fails on a table that is too short to be trusted
// or has an entry wrapping past 2^64.
int firmware_map_copy(const e820_entry* table, u32 n)
{
	if (n < 2)
		return -1;
	for (u32 i = 0; i < n; i++)
		if (entry_wraps(table[i]))
			return -1;
	for (u32 i = 0; i < n; i++) {
		e820_entry_append(table[i].addr, table[i].size, table[i].type);
		if (table[i].size)
			(void)firmware_map_add_boot(table[i].addr, table[i].addr + table[i].size - 1,
				e820_type_name(table[i].type));
	}
	return 0;
}

// Sanitizer work space: one change point per entry boundary.
struct change_point {
	u64 addr;
	const e820_entry* entry;
	bool is_start;
};
change_point change_points[2 * E820MAX] __initdata;
const e820_entry* open_entries[E820MAX] __initdata;
e820_entry sanitized[E820MAX] __initdata;

// Sorts start points before end points at equal addresses, so that ranges
// that merely touch are seen as one when they have the same type.
bool change_point_after(const change_point& a, const change_point& b)
{
	if (a.addr != b.addr)
		return a.addr > b.addr;
	return !a.is_start && b.is_start;
}

} // namespace

void e820_entry_append(u64 start, u64 size, u32 type)
{
	if (e820_map.count >= E820MAX) {
		printk(KERN_ERR "Ooops! Too many entries in the memory map!\n");
		return;
	}
	e820_entry& e = e820_map.entries[e820_map.count++];
	e.addr = start;
	e.size = size;
	e.type = type;
}

void e820_print(const char* who)
{
	for (u32 i = 0; i < e820_map.count; i++) {
		const e820_entry& e = e820_map.entries[i];
		printk(KERN_INFO " %s: %016llx - %016llx ", who, e.addr, e.addr + e.size);
		if (const char* t = type_text(e.type))
			printk("%s", t);
		else
			printk("type %u\n", e.type);
	}
}

void __init e820_ppro_ram_bug_fix()
{
	if (!ppro_with_ram_bug())
		return;
	e820_range_retype(PPRO_BAD_RAM_START, PPRO_BAD_RAM_SIZE, E820_RAM, E820_RESERVED);
	(void)e820_map_sanitize();
	printk(KERN_INFO "fixed physical RAM map:\n");
	e820_print("bad_ppro");
}

int __init e820_sanitize(e820_entry* table, u32 capacity, u32* count)
{
	u32 n = *count;
	if (n < 2)
		return -1;
	if (n > capacity || n > E820MAX)
		panic("e820_sanitize: %u entries given for a table of %u", n, capacity);
	for (u32 i = 0; i < n; i++)
		if (entry_wraps(table[i]))
			return -1;

	u32 points = 0;
	for (u32 i = 0; i < n; i++) {
		if (!table[i].size)
			continue;
		change_points[points++] = { table[i].addr, &table[i], true };
		change_points[points++] = { table[i].addr + table[i].size, &table[i], false };
	}

	for (bool swapped = true; swapped;) {
		swapped = false;
		for (u32 i = 1; i < points; i++) {
			if (change_point_after(change_points[i - 1], change_points[i])) {
				change_point t = change_points[i - 1];
				change_points[i - 1] = change_points[i];
				change_points[i] = t;
				swapped = true;
			}
		}
	}

	u32 out_cap = min_t(capacity, E820MAX);
	u32 out = 0, open = 0, last_type = 0;
	for (u32 p = 0; p < points; p++) {
		const change_point& cp = change_points[p];
		if (cp.is_start) {
			open_entries[open++] = cp.entry;
		} else {
			for (u32 i = 0; i < open; i++) {
				if (open_entries[i] == cp.entry) {
					open_entries[i] = open_entries[--open];
					break;
				}
			}
		}
		u32 type = 0;
		for (u32 i = 0; i < open; i++)
			type = max_t(type, open_entries[i]->type);
		if (type == last_type)
			continue;
		if (last_type) {
			sanitized[out].size = cp.addr - sanitized[out].addr;
			if (sanitized[out].size && ++out >= out_cap)
				break;
		}
		if (type) {
			sanitized[out].addr = cp.addr;
			sanitized[out].type = type;
		}
		last_type = type;
	}

	memcpy(table, sanitized, out * sizeof(e820_entry));
	*count = out;
	return 0;
}

int __init e820_map_sanitize()
{
	u32 n = e820_map.count;
	if (e820_sanitize(e820_map.entries, E820MAX, &n) < 0)
		return -1;
	e820_map.count = n;
	return 0;
}

u64 __init e820_range_retype(u64 start, u64 size, u32 old_type, u32 new_type)
{
	if (old_type == new_type)
		panic("e820_range_retype: old and new type are both %u", old_type);
	u64 end = range_end(start, size), done = 0;
	// Pieces appended below have the new type and are not looked at again.
	u32 n = e820_map.count;
	for (u32 i = 0; i < n; i++) {
		e820_entry& e = e820_map.entries[i];
		if (e.type != old_type)
			continue;
		u64 e_end = range_end(e.addr, e.size);
		u64 lo = max_t(start, e.addr), hi = min_t(end, e_end);
		if (lo >= hi)
			continue;
		done += hi - lo;
		if (lo == e.addr && hi == e_end) {
			e.type = new_type;
			continue;
		}
		e820_entry_append(lo, hi - lo, new_type);
		if (lo == e.addr) {
			e.addr = hi;
			e.size = e_end - hi;
		} else {
			// Keep the part below; a part above goes on as its own entry.
			e.size = lo - e.addr;
			if (hi < e_end)
				e820_entry_append(hi, e_end - hi, old_type);
		}
	}
	return done;
}

u64 __init e820_range_drop(u64 start, u64 size, u32 old_type, int checktype)
{
	u64 end = range_end(start, size), done = 0;
	u32 n = e820_map.count;
	for (u32 i = 0; i < n;) {
		e820_entry& e = e820_map.entries[i];
		if (checktype && e.type != old_type) {
			i++;
			continue;
		}
		u64 e_end = range_end(e.addr, e.size);
		u64 lo = max_t(start, e.addr), hi = min_t(end, e_end);
		if (lo >= hi) {
			i++;
			continue;
		}
		done += hi - lo;
		if (lo == e.addr && hi == e_end) {
			map_remove_at(e820_map, i);
			n--;
			continue;
		}
		if (lo == e.addr) {
			e.addr = hi;
			e.size = e_end - hi;
		} else {
			e.size = lo - e.addr;
			if (hi < e_end)
				e820_entry_append(hi, e_end - hi, e.type);
		}
		i++;
	}
	return done;
}

int e820_any_mapped(u64 start, u64 end, u32 type)
{
	for (u32 i = 0; i < e820_map.count; i++) {
		const e820_entry& e = e820_map.entries[i];
		if (type && e.type != type)
			continue;
		if (e.addr >= end || range_end(e.addr, e.size) <= start)
			continue;
		return 1;
	}
	return 0;
}

unsigned long __init e820_ram_end_frame()
{
	unsigned long last_pfn = 0;
	for (u32 i = 0; i < e820_map.count; i++) {
		const e820_entry& e = e820_map.entries[i];
		if (e.type != E820_RAM)
			continue;
		u64 start_pfn = e.addr >> PAGE_SHIFT;
		u64 end_pfn = range_end(e.addr, e.size) >> PAGE_SHIFT;
		if (start_pfn >= MAX_ARCH_PFN)
			continue;
		if (end_pfn > MAX_ARCH_PFN)
			end_pfn = MAX_ARCH_PFN;
		if (end_pfn > last_pfn)
			last_pfn = static_cast<unsigned long>(end_pfn);
	}
	printk(KERN_INFO "last_pfn = %#lx max_arch_pfn = %#lx\n", last_pfn, MAX_ARCH_PFN);
	return last_pfn;
}

u64 __init e820_find_free_area(u64 start, u64 end, u64 size, u64 align)
{
	for (u32 i = 0; i < e820_map.count; i++) {
		const e820_entry& e = e820_map.entries[i];
		if (e.type != E820_RAM)
			continue;
		u64 limit = min_t(end, range_end(e.addr, e.size));
		u64 addr;
		if (!round_up_u64(max_t(start, e.addr), align, &addr))
			continue;
		while (addr <= limit && size <= limit - addr) {
			const early_reservation* r = early_reservation_overlapping(addr, addr + size);
			if (!r)
				return addr;
			if (!round_up_u64(r->end, align, &addr))
				break;
		}
	}
	return U64_MAX;
}

u64 __init e820_find_free_area_size(u64 start, u64* size, u64 align)
{
	for (u32 i = 0; i < e820_map.count; i++) {
		const e820_entry& e = e820_map.entries[i];
		if (e.type != E820_RAM)
			continue;
		u64 e_end = range_end(e.addr, e.size);
		u64 addr;
		if (!round_up_u64(max_t(start, e.addr), align, &addr))
			continue;
		u64 len = addr < e_end ? e_end - addr : 0;
		// Each step either moves the start past a reservation covering it
		// or cuts the end back to one starting inside: this terminates.
		while (len) {
			const early_reservation* r = early_reservation_overlapping(addr, addr + len);
			if (!r)
				break;
			if (r->start <= addr) {
				if (!round_up_u64(r->end, align, &addr) || addr >= e_end)
					len = 0;
				else
					len = e_end - addr;
			} else {
				len = r->start - addr;
			}
		}
		if (len) {
			*size = len;
			return addr;
		}
	}
	return U64_MAX;
}

void __init e820_pci_gap_find()
{
	u64 gap_start = 0x10000000, gap_size = 0x400000;
	u64 last = LOW_GAP_LIMIT;
	for (u32 i = e820_map.count; i-- > 0;) {
		const e820_entry& e = e820_map.entries[i];
		u64 e_end = range_end(e.addr, e.size);
		if (e_end < last && last - e_end >= gap_size) {
			gap_size = last - e_end;
			gap_start = e_end;
		}
		if (e.addr < last)
			last = e.addr;
	}
	u64 round = 0x100000;
	while ((gap_size >> 4) > round)
		round += round;
	pci_mem_start = static_cast<unsigned long>((gap_start + round) & ~(round - 1));
	printk(KERN_INFO "Allocating PCI resources starting at %lx (gap: %lx:%lx)\n", pci_mem_start,
		static_cast<unsigned long>(gap_start), static_cast<unsigned long>(gap_size));
}

void __init e820_active_ranges_register(int nid, unsigned long start_pfn, unsigned long end_pfn)
{
	for (u32 i = 0; i < e820_map.count; i++) {
		const e820_entry& e = e820_map.entries[i];
		if (e.type != E820_RAM)
			continue;
		u64 first;
		if (!round_up_u64(e.addr, PAGE_SIZE, &first))
			continue;
		u64 first_pfn = first >> PAGE_SHIFT;
		u64 last_pfn = range_end(e.addr, e.size) >> PAGE_SHIFT;
		u64 lo = max_t<u64>(first_pfn, start_pfn), hi = min_t<u64>(last_pfn, end_pfn);
		if (lo < hi)
			active_ranges_add(nid, static_cast<unsigned long>(lo), static_cast<unsigned long>(hi));
	}
}

void __init e820_setup_and_print()
{
	// No platform in this system supplies its own memory set-up.
	const char* who = "BIOS-e820";
	u32 n = min_t<u32>(boot_params.e820_entries, E820MAX);
	e820_map.count = 0;
	if (e820_sanitize(boot_params.e820_map, E820MAX, &n) == 0)
		boot_params.e820_entries = static_cast<u8>(n);
	if (firmware_map_copy(boot_params.e820_map, n) < 0) {
		u64 mem_k;
		if (boot_params.alt_mem_k >= boot_params_ext_mem_k(boot_params)) {
			mem_k = boot_params.alt_mem_k;
			who = "BIOS-e801";
		} else {
			mem_k = boot_params_ext_mem_k(boot_params);
			who = "BIOS-88";
		}
		e820_map.count = 0;
		e820_entry_append(0, 0x9f000, E820_RAM);
		e820_entry_append(0x100000, mem_k << 10, E820_RAM);
	}
	e820_saved_map = e820_map;
	printk(KERN_INFO "BIOS-provided physical RAM map:\n");
	e820_print(who);
}

void __init e820_finish_user_map()
{
	if (!userdef)
		return;
	int ok;
	if (e820_map.count == 1) {
		// A single range is a valid map of its own; the sanitizer only
		// refuses it because there is nothing to sort.
		ok = e820_map.entries[0].size && !entry_wraps(e820_map.entries[0]) ? 0 : -1;
	} else {
		ok = e820_map_sanitize();
		if (ok == 0 && !e820_map.count)
			ok = -1;
	}
	if (ok < 0) {
		early_console_print("Invalid user supplied memory map\n");
		panic("Invalid user supplied memory map");
	}
	printk(KERN_INFO "user-defined physical RAM map:\n");
	e820_print("user");
}

void __init e820_setup_data_extend(const setup_data_hdr* block)
{
	if (block->type != SETUP_E820_EXT)
		return;
	const auto* ext = reinterpret_cast<const e820_entry*>(block + 1);
	u32 n = block->len / sizeof(e820_entry);
	for (u32 i = 0; i < n; i++) {
		if (entry_wraps(ext[i]))
			break;
		e820_entry_append(ext[i].addr, ext[i].size, ext[i].type);
	}
	(void)e820_map_sanitize();
	printk(KERN_INFO "extended physical RAM map:\n");
	e820_print("extended");
}

// mem=SIZE keeps usable RAM below SIZE; mem=nopentium turns 4 MiB pages off.
int __init e820_mem_option(char* p)
{
	if (!p)
		return -EINVAL;
	if (!strcmp(p, "nopentium")) {
		setup_clear_cpu_cap(X86_FEATURE_PSE);
		return 0;
	}
	char* end;
	u64 size = memparse(p, &end);
	if (end == p)
		return -EINVAL;
	userdef = true;
	e820_range_drop(size, U64_MAX - size, E820_RAM, 1);
	return 0;
}
early_param("mem", e820_mem_option);

// memmap=exactmap empties the map; memmap=SIZE@START adds usable RAM,
// SIZE#START ACPI data, SIZE$START a reserved range; a bare SIZE acts as mem=.
int __init e820_memmap_option(char* p)
{
	if (!p)
		return -EINVAL;
	if (!strncmp(p, "exactmap", 8)) {
		e820_map.count = 0;
		userdef = true;
		return 0;
	}
	char* end;
	u64 size = memparse(p, &end);
	if (end == p)
		return -EINVAL;
	userdef = true;
	char sep = *end;
	if (sep == '@' || sep == '#' || sep == '$') {
		char* digits = end + 1;
		u64 start = memparse(digits, &end);
		// A separator without an address is malformed, not address 0.
		if (end == digits)
			return -EINVAL;
		u32 type = sep == '@' ? E820_RAM : sep == '#' ? E820_ACPI : E820_RESERVED;
		e820_entry_append(start, size, type);
	} else {
		e820_range_drop(size, U64_MAX - size, E820_RAM, 1);
	}
	return *end ? -EINVAL : 0;
}
early_param("memmap", e820_memmap_option);

namespace {
resource* e820_res;
} // namespace

void __init e820_resources_register()
{
	e820_res = static_cast<resource*>(bootmem_alloc_low(sizeof(resource) * e820_map.count, 4, 0));
	for (u32 i = 0; i < e820_map.count; i++) {
		const e820_entry& e = e820_map.entries[i];
		resource* r = &e820_res[i];
		u64 end = e.addr + e.size - 1;
		if (end != static_cast<u32>(end))
			continue;
		r->name = e820_type_name(e.type);
		r->start = static_cast<u32>(e.addr);
		r->end = static_cast<u32>(end);
		r->flags = RESOURCE_MEM | RESOURCE_BUSY;
		// Reserved ranges above 1 MiB may hold PCI windows: they go in
		// after the PCI survey.
		if (e.type != E820_RESERVED || r->start < 0x100000)
			resource_insert_expand(&iomem_resource, r);
	}
}

void e820_insert_late_resources()
{
	for (u32 i = 0; i < e820_map.count; i++) {
		resource* r = &e820_res[i];
		if (!r->parent && r->end)
			resource_insert_expand(&iomem_resource, r);
	}
}
