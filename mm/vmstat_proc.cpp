// The memory counters as /proc files: "vmstat" (global counters and
// events), "zoneinfo" (per zone, with its watermarks) and "buddyinfo"
// (free blocks per order).
#include <zuvex/init.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/pagevec.h>
#include <zuvex/spinlock.h>
#include <zuvex/mmzone.h>
#include <zuvex/proc_fs.h>
#include <zuvex/seq_file.h>
#include <zuvex/slab.h>

namespace {

// Serves three read-only /proc files through the seq_file iterator. For vmstat, the start method
// copies the zone counters and events into one array, next and show work on pointers into that
// array, and stop frees it, so a position pointer is good only between a start and its stop. The
// zoneinfo and buddyinfo files share a one-step iterator and print all populated zones in a single
// show call. The constant here is both the length of the array and the position at which the
// iteration ends.
constexpr unsigned NR_VMSTAT_LINES = unsigned(NR_VM_ZONE_STAT_ITEMS) + unsigned(NR_VM_EVENT_ITEMS);
static_assert(NR_VMSTAT_LINES == 65);

void* vmstat_start(seq_stream* m, loff_t* pos)
{
	if (*pos >= NR_VMSTAT_LINES)
		return nullptr;
	// Each start takes a new snapshot and the matching stop frees it, so a read that needs several
	// passes can print lines from different moments.
	auto* snap = kmalloc_array<unsigned long>(NR_VMSTAT_LINES, GFP_KERNEL);
	m->owner_data = snap;
	// Failure has to be an error pointer, because nullptr means the end of the sequence. The stop
	// method still runs afterwards and frees a null pointer, which does nothing.
	if (!snap)
		return ERR_PTR<void>(-ENOMEM);
	for (unsigned i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
		snap[i] = global_page_state(static_cast<zone_stat_item>(i));
	unsigned long* ev = snap + NR_VM_ZONE_STAT_ITEMS;
	all_vm_events(ev);
	ev[0] /= 2;   // sectors to KiB
	ev[1] /= 2;
	return snap + *pos;
}

void* vmstat_next(seq_stream* m, void*, loff_t* pos)
{
	++*pos;
	return *pos < NR_VMSTAT_LINES ? static_cast<unsigned long*>(m->owner_data) + *pos : nullptr;
}

void vmstat_stop(seq_stream* m, void*)
{
	kfree(m->owner_data);
	m->owner_data = nullptr;
}

int vmstat_show(seq_stream* m, void* v)
{
	auto* val = static_cast<unsigned long*>(v);
	// The distance from the start of the snapshot is the index of the name: a pointer 40 elements
	// in prints vmstat_text[40].
	auto idx = val - static_cast<unsigned long*>(m->owner_data);
	seq_printf(m, "%s %lu\n", vmstat_text[idx], *val);
	return 0;
}

const seq_ops vmstat_ops = { .start = vmstat_start, .stop = vmstat_stop, .next = vmstat_next, .show = vmstat_show };

// The single node at position 0.
void* node_start(seq_stream*, loff_t* pos) { return *pos ? nullptr : node_data_first(); }
// The position must move on even though nothing follows; left at 0, the next read would start over
// and print the same record again.
void* node_next(seq_stream*, void*, loff_t* pos)
{
	++*pos;
	return nullptr;
}
void node_stop(seq_stream*, void*) {}

int zoneinfo_show(seq_stream* m, void*)
{
	for_each_zone(z) {
		if (!populated_zone(z))
			continue;
		// Local interrupts stay off for the whole zone, so no interrupt handler on this CPU can
		// change its figures between two lines of output.
		unsigned long f = local_irq_save();
		seq_printf(m, "Node %d, zone %8s", 0, z->name);
		seq_printf(m,
			"\n  pages free     %lu\n        min      %lu\n        low      %lu\n        high     %lu\n"
			"        scanned  %lu (aa: %lu ia: %lu af: %lu if: %lu)\n        spanned  %lu\n        present  %lu",
			z->vm_stat[NR_FREE_PAGES], z->watermark_min, z->watermark_low, z->watermark_high, z->scanned,
			z->lru[LRU_ACTIVE_ANON].nr_scan, z->lru[LRU_INACTIVE_ANON].nr_scan, z->lru[LRU_ACTIVE_FILE].nr_scan,
			z->lru[LRU_INACTIVE_FILE].nr_scan, z->spanned, z->present);
		// The zone counters come first in vmstat_text, so the same index serves here and in the
		// global list.
		for (unsigned i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
			seq_printf(m, "\n    %-12s %lu", vmstat_text[i], z->vm_stat[i]);
		seq_printf(m, "\n        protection: (%lu", z->protection[0]);
		for (unsigned i = 1; i < MAX_NR_ZONES; i++)
			seq_printf(m, ", %lu", z->protection[i]);
		seq_puts(m, ")\n  pagesets");
		seq_printf(m, "\n    cpu: %i\n              count: %i\n              high:  %i\n              batch: %i", 0,
			z->pageset.count, z->pageset.high, z->pageset.batch);
		seq_printf(m, "\n  all_unreclaimable: %u\n  prev_priority:     %i\n  start_pfn:         %lu\n"
			      "  inactive_ratio:    %u",
			static_cast<unsigned>(z->zone_flags & 1), z->prev_priority, z->start_pfn, z->inactive_ratio);
		seq_putc(m, '\n');
		local_irq_restore(f);
	}
	return 0;
}

int buddyinfo_show(seq_stream* m, void*)
{
	for_each_zone(z) {
		if (!populated_zone(z))
			continue;
		unsigned long f = local_irq_save();
		seq_printf(m, "Node %d, zone %8s ", 0, z->name);
		for (unsigned o = 0; o < MAX_ORDER; o++)
			seq_printf(m, "%6lu ", z->free_areas[o].nr_free);
		seq_putc(m, '\n');
		local_irq_restore(f);
	}
	return 0;
}

const seq_ops zoneinfo_ops = { .start = node_start, .stop = node_stop, .next = node_next, .show = zoneinfo_show };
const seq_ops buddyinfo_ops = { .start = node_start, .stop = node_stop, .next = node_next, .show = buddyinfo_show };

int vmstat_open(inode*, file* f) { return seq_open(f, &vmstat_ops); }
int zoneinfo_open(inode*, file* f) { return seq_open(f, &zoneinfo_ops); }
int buddyinfo_open(inode*, file* f) { return seq_open(f, &buddyinfo_ops); }

const file_ops vmstat_fops = { .llseek = seq_lseek, .read = seq_read, .open = vmstat_open, .release = seq_release };
const file_ops zoneinfo_fops = { .llseek = seq_lseek, .read = seq_read, .open = zoneinfo_open, .release = seq_release };
const file_ops buddyinfo_fops = { .llseek = seq_lseek, .read = seq_read, .open = buddyinfo_open,
	.release = seq_release };

int vmstat_proc_init()
{
	(void)proc_create("vmstat", 0444, nullptr, &vmstat_fops);
	(void)proc_create("zoneinfo", 0444, nullptr, &zoneinfo_fops);
	(void)proc_create("buddyinfo", 0444, nullptr, &buddyinfo_fops);
	return 0;
}
device_initcall(vmstat_proc_init);

} // namespace
