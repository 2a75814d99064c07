// Physical slots under /sys/bus/pci/slots, kept for hot-plug drivers.
#include "pci_internal.h"
#include <zuvex/bug.h>
#include <zuvex/kernel.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

// Keeps one reference-counted record per physical slot and shows it as a directory in sysfs.
// pci_create_slot returns an existing record with an extra reference or builds a new one, and
// points the matching devices at it; pci_destroy_slot drops a reference, and the last one runs
// pci_slot_release, which undoes those links. The slot and device lists are changed under
// pci_topology_sem, held for writing. The kset must exist before slots are created.
kset* pci_slots_kset;

namespace {

pci_slot_record* to_slot(kobject* k) { return container_of(k, &pci_slot_record::kobj); }

// Pairs the generic sysfs attribute with typed handlers. The two dispatchers below get back from
// the embedded attr to this structure, and a null handler gives -EIO.
struct slot_attr {
	sysfs_attr attr;
	ssize_t (*show)(pci_slot_record*, char*);
	ssize_t (*store)(pci_slot_record*, const char*, size_t);
};

ssize_t slot_attr_show(kobject* k, sysfs_attr* a, char* buf)
{
	auto* sa = container_of(a, &slot_attr::attr);
	return sa->show ? sa->show(to_slot(k), buf) : -EIO;
}
ssize_t slot_attr_store(kobject* k, sysfs_attr* a, const char* buf, size_t len)
{
	auto* sa = container_of(a, &slot_attr::attr);
	return sa->store ? sa->store(to_slot(k), buf, len) : -EIO;
}
const sysfs_show_store_ops slot_sysfs_ops = { slot_attr_show, slot_attr_store };

ssize_t address_read_file(pci_slot_record* s, char* buf)
{
	// 0xFF is what slot number -1 becomes when stored as a byte, meaning no device number is
	// known. Such a slot prints as "0000:02", others as "0000:02:03".
	if (s->number == 0xFF)
		return snprintf(buf, SYSFS_PAGE, "%04x:%02x\n", pci_domain_nr(s->bus), s->bus->number);
	return snprintf(buf, SYSFS_PAGE, "%04x:%02x:%02x\n", pci_domain_nr(s->bus), s->bus->number, s->number);
}
slot_attr slot_attr_address = { { "address", nullptr, 0444 }, address_read_file, nullptr };
sysfs_attr* slot_default_attrs[] = { &slot_attr_address.attr, nullptr };

// Runs when the last reference goes. Devices must lose their slot pointer before the record is
// freed, or they would point at freed memory.
void pci_slot_release(kobject* k)
{
	pci_slot_record* s = to_slot(k);
	for (pci_dev* d : list_items(&s->bus->devices, &pci_dev::bus_link))
		if (pci_slot_of(d->slot_function) == s->number)
			d->slot = nullptr;
	list_del(&s->list);
	kfree(s);
}

ktype pci_slot_ktype = { pci_slot_release, &slot_sysfs_ops, slot_default_attrs };

bool slot_name_taken(const char* name)
{
	if (!pci_slots_kset)
		return false;
	// Looked up under the set's lock: a slot of another bus may come or go
	// meanwhile.
	kobject* k = kset_lookup_by_name(pci_slots_kset, name);
	// Drops the reference taken by the lookup. From here on k is merely compared with null.
	kobject_put(k);
	return k != nullptr;
}

// The given name when free, else "%s-%d" with the first free number.
char* make_slot_name(const char* name)
{
	// The extra 8 bytes hold a dash, up to six digits and the terminator. The caller frees the
	// string.
	size_t len = strlen(name) + 8;
	char* n = static_cast<char*>(kmalloc(len, GFP_KERNEL));
	if (!n)
		return nullptr;
	strlcpy(n, name, len);
	// With "3" and "3-1" in use, the loop ends at "3-2".
	for (int dup = 1; slot_name_taken(n); dup++)
		snprintf(n, len, "%s-%d", name, dup);
	return n;
}

} // namespace

// Returns a referenced slot or an error pointer, never null. Number -1 skips the search, so such a
// call makes a new record each time. A caller passing hotplug gets -EBUSY if the slot already has
// an owner, and may have the slot renamed to its own name.
pci_slot_record* pci_create_slot(pci_bus* parent, int slot_nr, const char* name, void* hotplug)
{
	rwsem_write_guard g(&pci_topology_sem);
	if (slot_nr != -1) {
		for (pci_slot_record* s : list_items(&parent->slots, &pci_slot_record::list)) {
			if (s->number != slot_nr)
				continue;
			// Taken before the checks, so each failing path below has to put it back.
			kobject_get(&s->kobj);
			if (hotplug) {
				if (s->hotplug) {
					kobject_put(&s->kobj);
					return ERR_PTR<pci_slot_record>(-EBUSY);
				}
				if (strcmp(s->kobj.name, name)) {
					char* n = make_slot_name(name);
					int r = n ? kobject_rename(&s->kobj, n) : -ENOMEM;
					kfree(n);
					if (r) {
						kobject_put(&s->kobj);
						return ERR_PTR<pci_slot_record>(r);
					}
				}
			}
			return s;
		}
	}
	auto* s = kzalloc_obj<pci_slot_record>(GFP_KERNEL);
	if (!s)
		return ERR_PTR<pci_slot_record>(-ENOMEM);
	s->bus = parent;
	s->number = static_cast<u8>(slot_nr);
	s->hotplug = hotplug;
	// If kobject_init_and_add fails, the release handler still calls list_del. An entry linked to
	// itself makes that harmless before list_add has run.
	INIT_LIST_HEAD(&s->list);
	s->kobj.set = pci_slots_kset;
	char* n = make_slot_name(name);
	if (!n) {
		// The kobject isn't initialised yet, so the record is freed directly. After
		// kobject_init_and_add it must go through kobject_put, even on failure, and the release
		// handler frees it.
		kfree(s);
		return ERR_PTR<pci_slot_record>(-ENOMEM);
	}
	int r = kobject_init_and_add(&s->kobj, &pci_slot_ktype, nullptr, "%s", n);
	kfree(n);
	if (r) {
		kobject_put(&s->kobj);
		return ERR_PTR<pci_slot_record>(r);
	}
	list_add(&s->list, &parent->slots);
	for (pci_dev* d : list_items(&parent->devices, &pci_dev::bus_link))
		if (pci_slot_of(d->slot_function) == s->number)
			d->slot = s;
	return s;
}

// The lock is taken here because the final put runs the release handler, which walks and changes
// the bus's lists.
void pci_destroy_slot(pci_slot_record* slot)
{
	rwsem_write_guard g(&pci_topology_sem);
	kobject_put(&slot->kobj);
}

// As built, only the first slot of the bus is looked at, and the number
// changes only on a bus without slots: the slot itself is on the list, so
// nothing is ever renumbered.
void pci_renumber_slot(pci_slot_record* slot, int slot_nr)
{
	rwsem_write_guard g(&pci_topology_sem);
	if (!list_empty(&slot->bus->slots)) {
		pci_slot_record* first = list_first_entry(&slot->bus->slots, &pci_slot_record::list);
		WARN_ON(first->number == slot_nr);
		return;
	}
	slot->number = static_cast<u8>(slot_nr);
}

namespace {
int __init pci_slot_start()
{
	kset* pci_bus_kset = bus_get_kset(&pci_bus_type);
	pci_slots_kset = kset_create_and_add("slots", nullptr, &pci_bus_kset->kobj);
	if (!pci_slots_kset) {
		printk(KERN_ERR "PCI: Slot initialization failure\n");
		return -ENOMEM;
	}
	return 0;
}
} // namespace
postcore_initcall(pci_slot_start);
