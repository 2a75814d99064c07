// The architecture layer under the PCI core: the architecture's values of
// the "pci=" option, the scan of the root bus and its peers at start-up,
// and the core's hooks (bus fix-up, latency, enable and disable).
#include <asm/pci_x86.h>
#include <asm/processor.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

// Turns "pci=" words into mode bits and settings, then at start-up scans bus 0 and looks for peer
// buses the first scan did not reach. The option parser must have run before pci_subsys_start,
// which reads the sort mode and last bus number it leaves behind. Scanning goes through
// pci_base_access, and without one the start-up ends before the resource survey. The remaining
// functions adjust single buses and devices, calling the interrupt hooks only when they are set.
int pci_sort_mode;
int pci_max_latency = 255;
int pci_early_dump;
int pci_scan_done;
pci_bus* pci_bus_zero;
int (*pci_irq_enable_hook)(pci_dev*);
void (*pci_irq_disable_hook)(pci_dev*);

// Takes one option, compared whole, and returns null when it is consumed or the same string when
// it is unknown. Order matters: "off", "bios", "conf1" and "conf2" assign the whole mode, so "rom"
// followed by "conf1" loses the ROM bit, while "conf1" followed by "rom" keeps both.
char* pci_arch_option(char* str)
{
	auto is = [&](const char* t) { return !strcmp(str, t); };
	if (is("off")) {
		pci_probe_mode = 0;
	} else if (is("bfsort")) {
		pci_sort_mode = 2;
	} else if (is("nobfsort")) {
		pci_sort_mode = 1;
	} else if (is("bios")) {
		pci_probe_mode = PCIMODE_BIOS;
	} else if (is("nobios")) {
		pci_probe_mode &= ~PCIMODE_BIOS;
	} else if (is("biosirq")) {
		pci_probe_mode |= PCIMODE_BIOS_IRQ;
	} else if (!strncmp(str, "pirqaddr=", 9)) {
		// Base 0 lets the number be written in hexadecimal with 0x, in octal or in decimal.
		pirq_table_phys = static_cast<u32>(simple_strtoul(str + 9, nullptr, 0));
	} else if (is("conf1")) {
		// PCIMODE_NO_CHECKS skips the search for a known device on bus 0, but the port test in
		// cfg_direct_probe must still succeed.
		pci_probe_mode = PCIMODE_CONF1 | PCIMODE_NO_CHECKS;
	} else if (is("conf2")) {
		pci_probe_mode = PCIMODE_CONF2 | PCIMODE_NO_CHECKS;
	} else if (is("noacpi") || is("routeirq") || is("noioapicquirk") || is("ioapicreroute") ||
		is("noioapicreroute")) {
		// Accepted; nothing in this system reads them.
	} else if (is("noearly")) {
		pci_probe_mode |= PCIMODE_NO_EARLY;
	} else if (is("usepirqmask")) {
		pci_probe_mode |= PCIMODE_PIRQ_MASK;
	} else if (!strncmp(str, "irqmask=", 8)) {
		pirq_allowed_mask = static_cast<u16>(simple_strtol(str + 8, nullptr, 0));
	} else if (!strncmp(str, "lastbus=", 8)) {
		pci_bios_last_bus = static_cast<int>(simple_strtol(str + 8, nullptr, 0));
	} else if (is("rom")) {
		pci_probe_mode |= PCIMODE_ASSIGN_ROMS;
	} else if (is("norom")) {
		pci_probe_mode |= PCIMODE_NO_ROMS;
	} else if (is("assign-busses")) {
		pci_probe_mode |= PCIMODE_RENUMBER;
	} else if (is("use_crs")) {
		pci_probe_mode |= PCIMODE_USE_CRS;
	} else if (is("earlydump")) {
		pci_early_dump = 1;
	} else if (is("skip_isa_align")) {
		pci_probe_mode |= PCIMODE_SKIP_ISA_ALIGN;
	} else {
		return str;
	}
	return nullptr;
}

int pci_arch_renumber_buses() { return (pci_probe_mode & PCIMODE_RENUMBER) ? 1 : 0; }

// A bus that already exists is returned as it is, so a repeated call makes no second one. The
// caller still has to add the devices of a new bus.
pci_bus* pci_root_scan(int busnr)
{
	pci_bus* b = pci_find_bus(0, busnr);
	if (b)
		return b;
	auto* sd = kzalloc_obj<pci_root_data>(GFP_KERNEL);
	if (!sd) {
		printk(KERN_ERR "PCI: OOM, not probing PCI bus %02x\n", busnr);
		return nullptr;
	}
	printk(KERN_DEBUG "PCI: Probing PCI hardware (bus %02x)\n", busnr);
	b = pci_scan_bus_parented(nullptr, busnr, &pci_root_config, sd);
	// The root data is freed only when the scan fails; after success the bus was created with this
	// pointer.
	if (!b)
		kfree(sd);
	return b;
}

// Unlike pci_root_scan, this does not look for an existing bus, so callers check first; it also
// adds the devices itself.
pci_bus* pci_bus_scan_on_node(int busnr, const pci_config_ops* ops, int node)
{
	auto* sd = kzalloc_obj<pci_root_data>(GFP_KERNEL);
	if (!sd) {
		printk(KERN_ERR "PCI: OOM, skipping PCI bus %02x\n", busnr);
		return nullptr;
	}
	sd->node = node;
	pci_bus* b = pci_scan_bus_parented(nullptr, busnr, ops, sd);
	if (b)
		pci_bus_add_devices(b);
	else
		kfree(sd);
	return b;
}

pci_bus* pci_bus_scan_default(int busnr) { return pci_bus_scan_on_node(busnr, &pci_root_config, -1); }

void pci_arch_fixup_bus(pci_bus* b)
{
	pci_bridge_windows_read(b);
	// Only "norom" reaches the loop, which empties ROM resources that have neither a parent nor a
	// start address.
	if (!(pci_probe_mode & PCIMODE_NO_ROMS))
		return;
	for (pci_dev* d : list_items(&b->devices, &pci_dev::bus_link)) {
		resource* r = &d->resources[PCI_ROM_RESOURCE];
		if (r->parent || r->start)
			continue;
		r->start = r->end = 0;
		r->flags = 0;
	}
}

void pci_arch_set_master(pci_dev* d)
{
	u8 lat = pci_cfg8(d, pci_reg::LATENCY_TIMER);
	// With the default limit of 255, a timer of 0 becomes 64 and one of 32 is left alone. With a
	// limit of 48, 0 and 64 both become 48.
	if (lat < 16)
		lat = static_cast<u8>(64 < pci_max_latency ? 64 : pci_max_latency);
	else if (lat > pci_max_latency)
		lat = static_cast<u8>(pci_max_latency);
	else
		return;
	printk(KERN_DEBUG "pci %s: setting latency timer to %d\n", pci_name(d), lat);
	(void)pci_write_config_byte(d, pci_reg::LATENCY_TIMER, lat);
}

// The command register is set up for the BARs first; a failure there returns before the interrupt
// hook runs.
int pci_arch_enable_device(pci_dev* d, int mask)
{
	int r = pci_command_enable_for_bars(d, mask);
	if (r < 0)
		return r;
	return pci_irq_enable_hook ? pci_irq_enable_hook(d) : 0;
}

void pci_arch_disable_device(pci_dev* d)
{
	if (pci_irq_disable_hook)
		pci_irq_disable_hook(d);
}

namespace {

void pci_legacy_scan()
{
	if (!pci_base_access) {
		printk(KERN_INFO "PCI: System does not support PCI\n");
		return;
	}
	// The post-increment lets the first call through and turns later ones away.
	if (pci_scan_done++)
		return;
	printk(KERN_INFO "PCI: Probing PCI hardware\n");
	pci_bus_zero = pci_root_scan(0);
	if (pci_bus_zero)
		pci_bus_add_devices(pci_bus_zero);
	if (pci_bios_last_bus <= 0 || pci_bios_last_bus > 255)
		return;
	for (int n = 0; n <= pci_bios_last_bus; n++) {
		// Buses already found, normally bus 0 and those behind its bridges, must not be scanned
		// again as roots.
		if (pci_find_bus(0, n))
			continue;
		// Steps of 8 visit function 0 of each of the 32 devices.
		for (unsigned devfn = 0; devfn < 256; devfn += 8) {
			u32 l;
			if (pci_cfg_raw_read(0, static_cast<unsigned>(n), devfn, pci_reg::VENDOR_ID, 2, &l))
				continue;
			// All ones is what an absent device reads as; one real vendor ID is enough to scan the
			// bus, hence the break.
			if (l != 0x0000 && l != 0xFFFF) {
				printk(KERN_INFO "PCI: Discovered peer bus %02x\n", n);
				(void)pci_bus_scan_on_node(n, &pci_root_config, 0);
				break;
			}
		}
	}
}

} // namespace

int __init pci_subsys_start()
{
	if (pci_base_access)
		pci_legacy_scan();
	else
		printk(KERN_INFO "PCI: System does not support PCI\n");
	(void)pci_irq_routing_init();
	if (!pci_base_access) {
		printk(KERN_WARNING "PCI: System does not support PCI\n");
		return 0;
	}
	pci_cache_line_words = 8;
	// An Intel family 6 processor keeps 8, since its larger value starts at family 7.
	if (boot_cpu_data.family >= 6) {
		if (boot_cpu_data.vendor == VENDOR_AMD)
			pci_cache_line_words = 16;
		else if (boot_cpu_data.vendor == VENDOR_INTEL && boot_cpu_data.family >= 7)
			pci_cache_line_words = 32;
	}
	pci_resource_survey();
	// Only "bfsort" gives 2; the default 0 and the 1 of "nobfsort" both leave the scan order.
	if (pci_sort_mode == 2)
		pci_devices_sort_breadth_first();
	return 0;
}

subsys_initcall(pci_subsys_start);
