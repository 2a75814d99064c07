// The legacy host driver: the ISA port addresses no PCI device claims,
// and the class "ide_generic" whose "add" attribute registers a port by
// its addresses.
#define MODULE_PARAM_PREFIX "ide_generic."
#include "ide-internal.h"
#include <zuvex/errno.h>
#include <zuvex/ioport.h>
#include <zuvex/kernel.h>
#include <zuvex/moduleparam.h>
#include <zuvex/pci.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>

namespace {

int probe_mask;
module_param(probe_mask, int, 0);

struct legacy_port {
	unsigned long base;
	unsigned irq;
};
constexpr legacy_port legacy_ports[] = { { 0x1F0, 14 }, { 0x170, 15 }, { 0x1E8, 11 }, { 0x168, 10 },
	{ 0x1E0, 8 }, { 0x160, 12 } };
constexpr unsigned long CONTROL_OFFSET = 0x206;

ssize_t store_add(class_*, const char* buf, size_t n)
{
	unsigned base, ctl;
	int irq;
	if (sscanf(buf, "%x:%x:%d", &base, &ctl, &irq) != 3)
		return -EINVAL;
	ide_hw hw {};
	ide_hw* hws[MAX_HOST_PORTS] = { &hw, nullptr, nullptr, nullptr };
	ide_std_init_ports(&hw, base, ctl);
	hw.irq = static_cast<unsigned>(irq);
	hw.chipset = ide_generic;
	int rc = ide_host_add(nullptr, hws, nullptr);
	return rc ? rc : static_cast<ssize_t>(n);
}

const class_attr_file add_attr = { { "add", nullptr, 0200 }, nullptr, store_add };

// Which legacy blocks a PCI function already decodes.
void check_pci_legacy(bool* primary, bool* secondary)
{
	pci_dev* dev = nullptr;
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev))) {
		if (dev->resources[0].start == 0x1F0)
			*primary = true;
		if (dev->resources[2].start == 0x170)
			*secondary = true;
		if (dev->vendor == 0x1078 && (dev->device == 0x0000 || dev->device == 0x0002))
			*primary = *secondary = true;
		if (dev->vendor == 0x8086 && dev->device == 0x1234) {
			u16 val = 0;
			(void)pci_read_config_word(dev, 0x6C, &val);
			if (val & 0x8000) {
				if (val & 0x4000)
					*secondary = true;
				else
					*primary = true;
			}
		}
	}
}

} // namespace

int ide_generic_init()
{
	bool primary = false, secondary = false;
	check_pci_legacy(&primary, &secondary);
	unsigned mask;
	if (!probe_mask) {
		printk("<6>ide_generic: please use \"probe_mask=0x3f\" module parameter for probing all legacy ISA "
		       "IDE ports\n");
		mask = (primary ? 0 : 1) | (secondary ? 0 : 2);
	} else {
		printk("<6>ide_generic: enforcing probing of I/O ports upon user request\n");
		mask = static_cast<unsigned>(probe_mask);
	}
	int rc = 0;
	for (unsigned i = 0; i < array_size(legacy_ports); i++) {
		if (!(mask & (1u << i)))
			continue;
		unsigned long base = legacy_ports[i].base;
		unsigned long ctl = base + CONTROL_OFFSET;
		if (!request_region(static_cast<u32>(base), 8, "ide_generic")) {
			printk("<3>%s: I/O resource 0x%lX-0x%lX not free.\n", "ide_generic", base, base + 7);
			continue;
		}
		if (!request_region(static_cast<u32>(ctl), 1, "ide_generic")) {
			printk("<3>%s: I/O resource 0x%lX not free.\n", "ide_generic", ctl);
			release_region(static_cast<u32>(base), 8);
			continue;
		}
		ide_hw hw {};
		ide_hw* hws[MAX_HOST_PORTS] = { &hw, nullptr, nullptr, nullptr };
		ide_std_init_ports(&hw, base, ctl);
		hw.irq = legacy_ports[i].irq;
		hw.chipset = ide_generic;
		rc = ide_host_add(nullptr, hws, nullptr);
		if (rc) {
			release_region(static_cast<u32>(ctl), 1);
			release_region(static_cast<u32>(base), 8);
		}
	}
	class_* cls = class_create(nullptr, "ide_generic");
	if (!cls || IS_ERR(cls)) {
		printk("<3>ide_generic: failed to create ide_generic class\n");
		return rc;
	}
	(void)class_create_file(cls, &add_attr);
	return rc;
}
