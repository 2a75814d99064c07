// /proc/pagetypeinfo: free blocks per order and migrate type, and how many
// page blocks of each type every zone has.
#include <asm/irqflags.h>
#include <zuvex/init.h>
#include <zuvex/mmzone.h>
#include <zuvex/proc_fs.h>
#include <zuvex/seq_file.h>

namespace {

// Indexed by migrate type value, so the order must follow the MIGRATE_ constants; the column
// headings of the block counts rely on it too.
constexpr const char* migrate_type_names[MIGRATE_TYPES] = { "Unmovable", "Reclaimable", "Movable", "Reserve",
	"Isolate" };

// A block's type from the zone's own bitmap (the frame's descriptor may
// belong to a hole and carry no zone); with grouping off every block
// counts as the first type.
unsigned block_type(const zone* z, unsigned long pfn)
{
	if (page_group_by_mobility_disabled)
		return MIGRATE_UNMOVABLE;
	// Three bits per block, lowest first, counted from the zone's first frame. Block 10 has bits
	// 30 to 32, which straddle words 0 and 1, so each bit picks its own word.
	unsigned long bit = ((pfn - z->start_pfn) >> PAGEBLOCK_ORDER) * 3;
	unsigned v = 0;
	for (unsigned i = 0; i < 3; i++, bit++)
		if (z->pageblock_bits[bit / 32] & (1ul << (bit % 32)))
			v |= 1u << i;
	return v;
}

unsigned long list_length(const list_head* h)
{
	// An empty list's head points to itself and gives 0. The walk takes no lock: the caller must
	// keep the list still.
	unsigned long n = 0;
	for (const list_head* l = h->next; l != h; l = l->next)
		n++;
	return n;
}

void show_free_lists(seq_stream* m)
{
	seq_printf(m, "%-43s ", "Free pages count per migrate type at order");
	for (unsigned o = 0; o < MAX_ORDER; o++)
		seq_printf(m, "%6d ", o);
	seq_putc(m, '\n');
	for_each_zone(z) {
		if (!populated_zone(z))
			continue;
		// Interrupts stay off while this zone's lists are walked, so no interrupt here can relink
		// an entry under the walk; they come back on between zones.
		unsigned long f = local_irq_save();
		for (unsigned t = 0; t < MIGRATE_TYPES; t++) {
			seq_printf(m, "Node %4d, zone %8s, type %12s ", 0, z->name, migrate_type_names[t]);
			for (unsigned o = 0; o < MAX_ORDER; o++)
				seq_printf(m, "%6lu ", list_length(&z->free_areas[o].free_list[t]));
			seq_putc(m, '\n');
		}
		local_irq_restore(f);
	}
}

void show_block_counts(seq_stream* m)
{
	seq_printf(m, "\n%-23s", "Number of blocks type ");
	for (const char* n : migrate_type_names)
		seq_printf(m, "%12s ", n);
	seq_putc(m, '\n');
	for_each_zone(z) {
		if (!populated_zone(z))
			continue;
		unsigned long count[MIGRATE_TYPES] = {};
		unsigned long f = local_irq_save();
		// A last stretch shorter than a block still counts as one.
		for (unsigned long pfn = z->start_pfn; pfn < z->start_pfn + z->spanned; pfn += PAGEBLOCK_PAGES) {
			if (pfn >= max_mapnr)
				break;
			unsigned t = block_type(z, pfn);
			// Three bits can hold up to 7; a value that is no type must not index past the array.
			if (t < MIGRATE_TYPES)
				count[t]++;
		}
		local_irq_restore(f);
		// The counts are a local copy by now, so printing needs no interrupts off.
		seq_printf(m, "Node %d, zone %8s ", 0, z->name);
		for (unsigned long c : count)
			seq_printf(m, "%12lu ", c);
		seq_putc(m, '\n');
	}
}

int pagetypeinfo_show(seq_stream* m, void*)
{
	seq_printf(m, "Page block order: %d\n", PAGEBLOCK_ORDER);
	seq_printf(m, "Pages per block:  %lu\n", PAGEBLOCK_PAGES);
	seq_putc(m, '\n');
	show_free_lists(m);
	show_block_counts(m);
	return 0;
}

// The single node at position 0.
void* node_start(seq_stream*, loff_t* pos) { return *pos ? nullptr : node_data_first(); }
// Position 1 makes a later node_start return null, so the whole report is one record.
void* node_next(seq_stream*, void*, loff_t* pos)
{
	++*pos;
	return nullptr;
}
void node_stop(seq_stream*, void*) {}

const seq_ops pagetypeinfo_ops = { .start = node_start, .stop = node_stop, .next = node_next,
	.show = pagetypeinfo_show };

int pagetypeinfo_open(inode*, file* f) { return seq_open(f, &pagetypeinfo_ops); }

const file_ops pagetypeinfo_fops = { .llseek = seq_lseek, .read = seq_read, .open = pagetypeinfo_open,
	.release = seq_release };

int pagetypeinfo_proc_init()
{
	(void)proc_create("pagetypeinfo", 0444, nullptr, &pagetypeinfo_fops);
	return 0;
}
device_initcall(pagetypeinfo_proc_init);

} // namespace
