// /sys/firmware/memmap: one directory per range of the firmware's memory
// map, numbered in the order the boot code recorded them.
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/firmware-map.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/kobject.h>
#include <zuvex/list.h>
#include <zuvex/slab.h>
#include <asm/bootparam.h>

namespace {

// Records the firmware's memory ranges in one list and later shows each as a sysfs directory with
// its start, end and type. Boot code takes entries from a static array and later callers allocate
// theirs, but both pass through firmware_map_add_entry. The late initcall walks the list once and
// creates the directories, so a range must be recorded before then to get one.
struct firmware_map_entry {
	u64 start;
	u64 end;   // last byte, inclusive
	const char* type;
	list_head list;
	kobject kobj;
};

struct memmap_attribute {
	sysfs_attr attr;
	ssize_t (*show)(firmware_map_entry*, char*);
};

ssize_t start_show(firmware_map_entry* e, char* buf)
{
	return scnprintf(buf, 4096, "0x%llx\n", static_cast<unsigned long long>(e->start));
}
ssize_t end_show(firmware_map_entry* e, char* buf)
{
	return scnprintf(buf, 4096, "0x%llx\n", static_cast<unsigned long long>(e->end));
}
ssize_t type_show(firmware_map_entry* e, char* buf) { return scnprintf(buf, 4096, "%s\n", e->type); }

memmap_attribute memmap_start_attr = { { "start", nullptr, 0444 }, start_show };
memmap_attribute memmap_end_attr = { { "end", nullptr, 0444 }, end_show };
memmap_attribute memmap_type_attr = { { "type", nullptr, 0444 }, type_show };
sysfs_attr* def_attrs[] = { &memmap_start_attr.attr, &memmap_end_attr.attr, &memmap_type_attr.attr, nullptr };

// Both the range and the attribute are found from the members embedded in them, so one function
// serves all three files.
ssize_t memmap_attr_show(kobject* k, sysfs_attr* a, char* buf)
{
	auto* e = container_of(k, &firmware_map_entry::kobj);
	return container_of(a, &memmap_attribute::attr)->show(e, buf);
}

const sysfs_show_store_ops memmap_attr_ops = { memmap_attr_show, nullptr };
// No release: the entries live for ever.
ktype memmap_ktype = { nullptr, &memmap_attr_ops, def_attrs };

// Points at itself from the start, so the list can be used before any initialisation code has run.
list_head map_entries = { &map_entries, &map_entries };

// The firmware's map has at most E820MAX entries, and extensions add to
// them; they are recorded before any allocator runs.
firmware_map_entry boot_entries[2 * E820MAX];
unsigned boot_entries_used;

// An inverted range stops the kernel, while a single byte with start equal to end is accepted.
// Only the pointer to type is kept, so the string must outlive the entry. The kobject is
// initialised here but not yet visible.
void firmware_map_add_entry(u64 start, u64 end, const char* type, firmware_map_entry* e)
{
	BUG_ON(start > end);
	e->start = start;
	e->end = end;
	e->type = type;
	INIT_LIST_HEAD(&e->list);
	kobject_init(&e->kobj, &memmap_ktype);
	list_add_tail(&e->list, &map_entries);
}

int __init firmware_memmap_init()
{
	kset* set = kset_create_and_add("memmap", nullptr, firmware_kobj);
	if (WARN_ON(!set))
		return -ENOMEM;
	int i = 0;
	list_for_each(l, &map_entries) {
		auto* e = list_entry(l, &firmware_map_entry::list);
		e->kobj.set = set;
		// The number is used up even when adding fails, so the others keep their place in the
		// recorded order. A failure costs only that entry its directory, and the walk goes on.
		if (kobject_add(&e->kobj, nullptr, "%d", i++))
			kobject_put(&e->kobj);
	}
	return 0;
}
late_initcall(firmware_memmap_init);

} // namespace

int firmware_map_add_boot(u64 start, u64 end, const char* type)
{
	// With the array full the range is refused with a warning, and nothing is written past its
	// end.
	if (WARN_ON(boot_entries_used == array_size(boot_entries)))
		return -ENOMEM;
	firmware_map_add_entry(start, end, type, &boot_entries[boot_entries_used++]);
	return 0;
}

int firmware_map_add(u64 start, u64 end, const char* type)
{
	// The atomic allocation does not sleep, so this may be called where sleeping is forbidden.
	auto* e = kzalloc_obj<firmware_map_entry>(GFP_ATOMIC);
	if (!e)
		return -ENOMEM;
	firmware_map_add_entry(start, end, type, e);
	return 0;
}
