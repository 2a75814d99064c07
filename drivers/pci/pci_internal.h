// What the files of the PCI core share among themselves.
#pragma once
#include <zuvex/pci.h>

extern class_ pci_bus_class;
[[nodiscard]] int pci_bus_type_register();
// The architecture's per-root record of a function's bus (domain first).
inline int pci_dev_domain(const pci_dev* d) { return pci_domain_nr(d->bus); }
// Managed state of a function (its devres).
struct pci_managed_state {
	unsigned enabled : 1;
	unsigned pinned : 1;
	unsigned orig_intx : 1;
	unsigned restore_intx : 1;
	u32 region_mask;
};
static_assert(sizeof(pci_managed_state) == 8);
pci_managed_state* pci_managed_find(pci_dev* d);
// Set once the user-view start-up steps have run.
extern bool pci_sysfs_ready;
extern bool pci_proc_ready;
void pci_function_release(device* dev);
int pci_power_state_write(pci_dev* d, int state, bool wait);
