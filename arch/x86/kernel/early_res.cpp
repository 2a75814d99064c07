// Early reservations: named physical ranges (kernel image, RAM disk, page
// tables, BIOS area, setup data, boot allocations) that must not be handed
// out before the boot-time allocator exists, and are passed to it when it
// does.
#include <asm/e820.h>
#include <zuvex/bootmem.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>

early_reservation early_reservations[EARLY_RES_MAX];

// The boot-time allocator's reservation call; null until it is linked in.
// The definition must have exactly this signature to resolve the weak
// reference.

namespace {

constexpr int BOOTMEM_DEFAULT = 0;

bool overlaps(const early_reservation& r, u64 start, u64 end)
{
	return start < r.end && end > r.start;
}

// The first slot overlapping [start, end), else the first empty slot;
// EARLY_RES_MAX when the list is full and nothing overlaps.
unsigned find_slot(u64 start, u64 end)
{
	unsigned i = 0;
	for (; i < EARLY_RES_MAX && early_reservations[i].end; i++)
		if (overlaps(early_reservations[i], start, end))
			break;
	return i;
}

void remove_slot(unsigned i)
{
	memmove(&early_reservations[i], &early_reservations[i + 1],
		(EARLY_RES_MAX - i - 1) * sizeof(early_reservation));
	memset(&early_reservations[EARLY_RES_MAX - 1], 0, sizeof(early_reservation));
}

// Cuts overlap-allowed reservations back to the parts outside [start, end),
// up to the first overlapping reservation that does not allow it.
void trim_shared(u64 start, u64 end)
{
	for (unsigned i = 0; i < EARLY_RES_MAX && early_reservations[i].end;) {
		early_reservation& r = early_reservations[i];
		if (!overlaps(r, start, end)) {
			i++;
			continue;
		}
		if (!r.overlap_ok)
			return;
		early_reservation old = r;
		remove_slot(i);
		// Stored reservations never overlap each other, so the remaining
		// parts cannot collide with anything.
		if (old.start < start)
			early_reservation_add(old.start, start, old.name, true);
		if (old.end > end)
			early_reservation_add(end, old.end, old.name, true);
	}
}

} // namespace

void __init early_reservation_add(u64 start, u64 end, const char* name, bool overlap_ok)
{
	// An empty range reserves nothing, and an end of 0 would end the list.
	if (start >= end)
		return;
	trim_shared(start, end);
	unsigned i = find_slot(start, end);
	if (i >= EARLY_RES_MAX)
		panic("Too many early reservations");
	early_reservation& r = early_reservations[i];
	if (r.end)
		panic("Overlapping early reservations %llx-%llx %s to %llx-%llx %s\n", start, end - 1,
			name ? name : "", r.start, r.end - 1, r.name);
	r.start = start;
	r.end = end;
	r.overlap_ok = overlap_ok;
	memset(r.name, 0, sizeof(r.name));
	if (name)
		strlcpy(r.name, name, sizeof(r.name));
}

void __init free_early(u64 start, u64 end)
{
	unsigned i = find_slot(start, end);
	if (i >= EARLY_RES_MAX || !early_reservations[i].end ||
	    early_reservations[i].start != start || early_reservations[i].end != end)
		panic("free_early on not reserved area: %llx-%llx!", start, end - 1);
	remove_slot(i);
}

const early_reservation* early_reservation_overlapping(u64 start, u64 end)
{
	for (unsigned i = 0; i < EARLY_RES_MAX && early_reservations[i].end; i++)
		if (overlaps(early_reservations[i], start, end))
			return &early_reservations[i];
	return nullptr;
}

void __init early_reservations_to_bootmem(u64 start, u64 end)
{
	int count = 0;
	while (count < static_cast<int>(EARLY_RES_MAX) && early_reservations[count].end)
		count++;
	printk(KERN_INFO "(%d early reservations) ==> bootmem [%010llx - %010llx]\n", count, start, end);
	for (int i = 0; i < count; i++) {
		const early_reservation& r = early_reservations[i];
		printk(KERN_INFO "  #%d [%010llx - %010llx] %16s", i, r.start, r.end, r.name);
		u64 lo = max_t(start, r.start), hi = min_t(end, r.end);
		if (lo >= hi) {
			printk("\n");
			continue;
		}
		printk(" ==> [%010llx - %010llx]\n", lo, hi);
		(void)bootmem_reserve_range(static_cast<unsigned long>(lo),
				static_cast<unsigned long>(hi - lo), BOOTMEM_DEFAULT);
	}
}
