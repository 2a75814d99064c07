// The resource survey: what the BIOS already programmed is claimed in the
// resource tree before the core assigns the rest; the ISA-alias rule for
// I/O placement; user mappings of PCI memory.
#include <asm/e820.h>
#include <asm/page.h>
#include <asm/pci_x86.h>
#include <asm/pgtable.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/mm.h>
#include <zuvex/printk.h>

namespace {

void survey_bus_windows(pci_bus* bus)
{
	for (pci_bus* child : list_items(&bus->children, &pci_bus::bus_link)) {
		pci_dev* dev = child->bridge_dev;
		if (dev) {
			for (int i = PCI_BRIDGE_RESOURCES; i < PCI_BRIDGE_RESOURCES + 4; i++) {
				resource* r = &dev->resources[i];
				if (!r->flags)
					continue;
				resource* pr = r->start ? pci_find_parent_resource(dev, r) : nullptr;
				if (!r->start || !pr || request_resource(pr, r) < 0) {
					printk(KERN_INFO "pci %s: BAR %d: can't allocate resource\n", pci_name(dev), i);
					r->flags = 0;
				}
			}
		}
		survey_bus_windows(child);
	}
}

void survey_bars(int pass)
{
	pci_dev* d = nullptr;
	while ((d = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, d))) {
		u16 command = pci_cfg16(d, pci_reg::COMMAND);
		for (int idx = 0; idx < PCI_ROM_RESOURCE; idx++) {
			resource* r = &d->resources[idx];
			if (r->parent || !r->start)
				continue;
			int disabled;
			if (r->flags & RESOURCE_IO)
				disabled = !(command & PCI_COMMAND_IO);
			else
				disabled = !(command & PCI_COMMAND_MEMORY);
			if (pass != disabled)
				continue;
			resource* pr = pci_find_parent_resource(d, r);
			if (!pr || request_resource(pr, r) < 0) {
				printk(KERN_INFO "pci %s: BAR %d: can't allocate resource\n", pci_name(d), idx);
				// Queued for reassignment: start 0, size kept.
				r->end -= r->start;
				r->start = 0;
			}
		}
		if (!pass) {
			resource* r = &d->resources[PCI_ROM_RESOURCE];
			if (r->flags & PCI_RES_ROM_ENABLE) {
				r->flags &= ~PCI_RES_ROM_ENABLE;
				u32 reg = pci_cfg32(d, d->rom_register);
				(void)pci_write_config_dword(d, d->rom_register, reg & ~PCI_ROM_ADDRESS_ENABLE);
			}
		}
	}
}

} // namespace

void __init pci_resource_survey()
{
	for (pci_bus* b : list_items(&pci_root_buses, &pci_bus::bus_link))
		survey_bus_windows(b);
	survey_bars(0);
	survey_bars(1);
	e820_insert_late_resources();
}

int __init pci_assign_resources_late()
{
	if (!(pci_probe_mode & PCIMODE_ASSIGN_ROMS)) {
		pci_dev* d = nullptr;
		while ((d = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, d))) {
			resource* r = &d->resources[PCI_ROM_RESOURCE];
			if (!r->flags || !r->start || r->parent)
				continue;
			resource* pr = pci_find_parent_resource(d, r);
			if (!pr || request_resource(pr, r) < 0) {
				r->end -= r->start;
				r->start = 0;
			}
		}
	}
	pci_assign_all_unassigned();
	return 0;
}

// I/O ranges avoid the ISA aliases (bits 8-9 of each 1 KiB block) unless
// asked not to behind a bridge that does not forward ISA addresses.
void pcibios_align_resource(void* data, resource* res, u32, u32)
{
	if (!(res->flags & RESOURCE_IO))
		return;
	auto* d = static_cast<pci_dev*>(data);
	if (pci_probe_mode & PCIMODE_SKIP_ISA_ALIGN) {
		pci_dev* bridge = d ? d->bus->bridge_dev : nullptr;
		if (bridge && !(pci_cfg16(bridge, pci_reg::BRIDGE_CONTROL) & PCI_BRIDGE_CTL_ISA))
			return;
	}
	u32 start = res->start;
	if (start & 0x300) {
		start = (start + 0x3FF) & ~0x3FFu;
		res->start = start;
	}
}

int pci_resource_mmap(pci_dev*, vm_area_struct* vma, int space, int)
{
	if (space == 0)
		return -EINVAL;
	// Without page-attribute tables every PCI mapping is uncached-minus
	// (write-combining requests included).
	u32 prot = (vma->vm_prot_bits & ~(_PAGE_PCD | _PAGE_PWT)) | _PAGE_PCD;
	vma->vm_prot_bits = prot;
	if (remap_pfn_range(vma, vma->vm_begin, vma->vm_file_pgoff, vma->vm_limit - vma->vm_begin, prot))
		return -EAGAIN;
	return 0;
}

fs_initcall(pci_assign_resources_late);
