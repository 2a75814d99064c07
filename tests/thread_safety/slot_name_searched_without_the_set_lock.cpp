// Must be refused by the lock analysis: the search for a free PCI slot
// name walked the slots' set without its lock and returned the member it
// found without a reference; a slot of another bus removed meanwhile left
// the search on a freed entry.
#include <zuvex/kobject.h>
#include <zuvex/pci.h>
#include <zuvex/string.h>

kobject* slot_found_without_the_set_lock(const char* name)
{
	for (kobject* k : list_items(&pci_slots_kset->list, &kobject::entry))
		if (k->name && !strcmp(k->name, name))
			return k;
	return nullptr;
}
