// Bus enumeration: probing functions, sizing their base address
// registers, numbering and descending into bridges, and publishing what
// was found to the device model; removal is the reverse.
#include "pci_internal.h"
#include <zuvex/kernel.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/ioport.h>
#include <zuvex/printk.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

// Builds the tree of buses and functions and later takes it apart. pci_scan_bus_parented creates a
// root bus and scans its slots; each function found is probed, set up and linked to its bus, and
// bridges lead to child buses scanned the same way. Scanning alone publishes no functions:
// pci_bus_add_devices hands them to the device model afterwards. Removal works from the bottom up,
// and the final memory is freed by release callbacks when the last reference goes.
// pci_topology_sem is held for writing wherever the bus and device lists change.
list_head pci_root_buses = { &pci_root_buses, &pci_root_buses };
// Held for short list updates and, for reading, during a whole pci_bus_walk. Starts unlocked, with
// its wait list pointing at itself.
rwsem pci_topology_sem = { { RWSEM_UNLOCKED_VALUE }, {}, { &pci_topology_sem.wait_list, &pci_topology_sem.wait_list } };

// The roots of the two address spaces as the PCI code sees them.

namespace {

// Runs when the last reference to the bus goes. The reference on host_device was taken when the
// bus was created.
void pci_bus_class_release(device* d)
{
	pci_bus* b = container_of(d, &pci_bus::class_device);
	if (b->host_device)
		put_device(b->host_device);
	kfree(b);
}

ssize_t cpuaffinity_show(device*, device_attr_file*, char* buf)
{
	// One processor: the mask is its single bit.
	return snprintf(buf, SYSFS_PAGE - 2, "1\n");
}
ssize_t cpulistaffinity_show(device*, device_attr_file*, char* buf)
{
	return snprintf(buf, SYSFS_PAGE - 2, "0\n");
}
device_attr_file attr_cpuaffinity = { { "cpuaffinity", nullptr, 0444 }, cpuaffinity_show, nullptr };
device_attr_file attr_cpulistaffinity = { { "cpulistaffinity", nullptr, 0444 }, cpulistaffinity_show, nullptr };

pci_bus* pci_alloc_bus()
{
	auto* b = kzalloc_obj<pci_bus>(GFP_KERNEL);
	if (!b)
		return nullptr;
	INIT_LIST_HEAD(&b->bus_link);
	INIT_LIST_HEAD(&b->children);
	INIT_LIST_HEAD(&b->devices);
	INIT_LIST_HEAD(&b->slots);
	return b;
}

void bare_device_release(device* d) { kfree(d); }

} // namespace

// Its release callback frees the pci_bus, so once class_device has been registered a bus must be
// given up with put_device, not with kfree.
class_ pci_bus_class = { "pci_bus", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, pci_bus_class_release,
	nullptr, nullptr, nullptr };

// Gives zeroed memory with its lists ready. The embedded device is not initialised yet, so until
// pci_function_attach runs the result can be freed with kfree.
pci_dev* alloc_pci_dev()
{
	auto* d = kzalloc_obj<pci_dev>(GFP_KERNEL);
	if (!d)
		return nullptr;
	INIT_LIST_HEAD(&d->bus_link);
	INIT_LIST_HEAD(&d->saved_capabilities);
	return d;
}

void pci_function_release(device* dev)
{
	pci_dev* d = to_pci_dev(dev);
	pci_vpd_release(d);
	list_head* p = d->saved_capabilities.next;
	while (p != &d->saved_capabilities) {
		// The next pointer is read before the entry is freed. p can go straight to kfree because
		// node is the first member of the capability buffer.
		list_head* n = p->next;
		kfree(p);
		p = n;
	}
	kfree(d);
}

// Sizing one register (a BAR, or the ROM).  Returns 1 for a 64-bit BAR so
// that the caller skips the upper half.
int pci_bar_size_probe(pci_dev* d, int index, int pos, bool rom)
{
	resource* res = &d->resources[index];
	// The ROM's enable bit is left out, so that sizing does not switch on its decoder.
	u32 mask = rom ? ~static_cast<u32>(PCI_ROM_ADDRESS_ENABLE) : ~0u;
	// The current value is kept because finding the size overwrites the register with ones; it is
	// put back right after the read.
	u32 l = pci_cfg32(d, pos);
	(void)pci_write_config_dword(d, pos, mask);
	u32 sz = pci_cfg32(d, pos);
	(void)pci_write_config_dword(d, pos, l);
	res->name = pci_name(d);
	// For the ROM the caller has already set the flags, which are needed again below.
	u32 preset = res->flags;
	// Zero means that no bits can be written, so no BAR exists; all ones means that nothing
	// sensible answered.
	if (!sz || sz == 0xFFFFFFFF) {
		res->flags = 0;
		return 0;
	}
	if (l == 0xFFFFFFFF)
		l = 0;
	bool is64 = false;
	if (!rom) {
		if (l & 1) {
			res->flags = (l & 3) | RESOURCE_IO;
			// I/O BARs are sized by their low 16 bits, as a device may leave the upper ones at
			// zero.
			mask = 0xFFFC;
			l &= ~3u;
		} else {
			res->flags = (l & 0xF) | RESOURCE_MEM;
			if (l & PCI_RES_MEM_PREFETCH_BIT)
				res->flags |= RESOURCE_PREFETCH;
			// Type bits of binary 10 mark a BAR whose address continues in the next register.
			is64 = (l & 0x6) == 0x4;
			mask = 0xFFFFFFF0;
			l &= mask;
		}
		res->flags |= RESOURCE_SIZE_ALIGN;
	} else {
		res->flags = preset | (l & PCI_ROM_ADDRESS_ENABLE);
		mask = 0xFFFFF800;
		l &= mask;
	}
	u32 s = sz & mask;
	// No address bit stuck, so there is nothing to size. The 64-bit answer is still passed on, so
	// that the upper half is not taken for a BAR.
	if (!s) {
		res->flags = 0;
		return is64;
	}
	// The lowest address bit that stuck is the size. A readback of 0xFFFFF000 gives 0x1000, so
	// size_m1 is 0xFFF.
	u32 size_m1 = (s & (~s + 1)) - 1;
	if (!is64) {
		if (l == (sz & mask) && (l | size_m1) != mask) {
			res->flags = 0;
			return 0;
		}
		res->start = l;
		res->end = l + size_m1;
		printk(KERN_DEBUG "pci %s: reg %x %s: %pR\n", pci_name(d), pos,
			(res->flags & RESOURCE_IO) ? "io port" : "32bit mmio", res);
		return 0;
	}
	// The upper half of a 64-bit BAR.
	u32 lh = pci_cfg32(d, pos + 4);
	(void)pci_write_config_dword(d, pos + 4, ~0u);
	u32 szh = pci_cfg32(d, pos + 4);
	(void)pci_write_config_dword(d, pos + 4, lh);
	// Both halves together give the size: 0xFFFFFFFF above 0xF0000000 has its lowest set bit at
	// 0x10000000, which is 256 MiB.
	u64 sz64 = (static_cast<u64>(szh) << 32) | (sz & mask);
	u64 size64 = sz64 & (~sz64 + 1);
	if (!size64) {
		res->flags = 0;
		return 1;
	}
	if (size64 > 0x100000000ull) {
		printk(KERN_ERR "pci %s: can't handle 64-bit BAR\n", pci_name(d));
		res->flags = 0;
		return 1;
	}
	if (lh) {
		// Above 4 GiB: unusable here; placed again later below 4 GiB.
		(void)pci_write_config_dword(d, pos, 0);
		(void)pci_write_config_dword(d, pos + 4, 0);
		// Start 0 and end size - 1 keep the length for the later placement.
		res->start = 0;
		res->end = static_cast<u32>(size64 - 1);
		return 1;
	}
	res->start = l;
	res->end = static_cast<u32>(l + size64 - 1);
	printk(KERN_DEBUG "pci %s: reg %x 64bit mmio: %pR\n", pci_name(d), pos, res);
	return 1;
}

namespace {

void pci_read_bases(pci_dev* d, int howmany, int rom)
{
	// The probe's result is added to pos, so a 64-bit BAR uses up two registers: one at BAR 0
	// fills resource 0, leaves resource 1 empty and goes on with BAR 2.
	for (int pos = 0; pos < howmany; pos++)
		pos += pci_bar_size_probe(d, pos, pci_reg::BAR0 + 4 * pos, false);
	if (rom) {
		d->rom_register = static_cast<u8>(rom);
		resource* r = &d->resources[PCI_ROM_RESOURCE];
		// Set before the probe, which keeps these flags and adds the ROM's enable bit.
		r->flags = RESOURCE_MEM | RESOURCE_PREFETCH | RESOURCE_READONLY | RESOURCE_CACHEABLE | RESOURCE_SIZE_ALIGN;
		(void)pci_bar_size_probe(d, PCI_ROM_RESOURCE, rom, true);
	}
}

void pci_read_irq(pci_dev* d)
{
	u8 pin = pci_cfg8(d, pci_reg::INTERRUPT_PIN);
	d->interrupt_pin = pin;
	// The line register has a meaning only if the function uses an interrupt pin.
	d->irq = pin ? pci_cfg8(d, pci_reg::INTERRUPT_LINE) : 0;
}

// Describes ports fixed by convention, which no BAR reports. RESOURCE_FIXED marks them as not
// movable.
void legacy_ide_resource(pci_dev* d, int index, u32 start, u32 end)
{
	resource* r = &d->resources[index];
	r->name = pci_name(d);
	r->start = start;
	r->end = end;
	r->flags = RESOURCE_IO | RESOURCE_FIXED;
}

// The second half of the probe: the header-type specific registers.
int pci_setup_device(pci_dev* d)
{
	// Early fixups run before the class is examined and before any BAR is read.
	pci_fixup_device(PCI_FIXUP_EARLY, d);
	u16 cls = pci_class16(d);
	// Header type and class must agree: a bridge header needs the bridge class, and a normal
	// header must not have it.
	switch (d->header_type) {
	case PCI_HEADER_NORMAL:
		if (cls == PCI_CLASS_BRIDGE_PCI)
			goto bad;
		pci_read_irq(d);
		pci_read_bases(d, 6, pci_reg::ROM_ADDRESS);
		d->subsystem_vendor = pci_cfg16(d, pci_reg::SUBSYSTEM_VENDOR_ID);
		d->subsystem_device = pci_cfg16(d, pci_reg::SUBSYSTEM_ID);
		if (cls == PCI_CLASS_STORAGE_IDE) {
			u8 progif = pci_cfg8(d, pci_reg::PROG_IF);
			// A clear bit 0 means that the first channel runs in compatibility mode at the old
			// fixed ports, and a clear bit 2 says the same of the second. This comes after the
			// BARs are read, because it replaces what they gave.
			if (!(progif & 1)) {
				legacy_ide_resource(d, 0, 0x1F0, 0x1F7);
				legacy_ide_resource(d, 1, 0x3F6, 0x3F6);
			}
			if (!(progif & 4)) {
				legacy_ide_resource(d, 2, 0x170, 0x177);
				legacy_ide_resource(d, 3, 0x376, 0x376);
			}
		}
		break;
	case PCI_HEADER_BRIDGE:
		if (cls != PCI_CLASS_BRIDGE_PCI)
			goto bad;
		pci_read_irq(d);
		// Programming interface 1 marks a bridge that also passes on addresses outside its
		// windows.
		d->transparent = (d->class_code & 0xFF) == 1;
		pci_read_bases(d, 2, pci_reg::ROM_ADDRESS1);
		break;
	case PCI_HEADER_CARDBUS:
		if (cls != PCI_CLASS_BRIDGE_CARDBUS)
			goto bad;
		pci_read_irq(d);
		pci_read_bases(d, 1, 0);
		d->subsystem_vendor = pci_cfg16(d, pci_reg::CB_SUBSYSTEM_VENDOR_ID);
		d->subsystem_device = pci_cfg16(d, pci_reg::CB_SUBSYSTEM_ID);
		break;
	default:
		printk(KERN_ERR "pci %s: unknown header type %02x, ignoring device\n", pci_name(d), d->header_type);
		return -EIO;
	bad:
		printk(KERN_ERR "pci %s: ignoring class %02x (doesn't match header type %02x)\n", pci_name(d), cls,
			d->header_type);
		// A mismatched device is kept with its class cleared and 0 is returned; an unknown header
		// type, by contrast, makes the probe fail.
		d->class_code = 0;
	}
	return 0;
}

// Returns 4096 if the extended space answers, else 256. Just host bridges, Express functions and
// fast PCI-X functions are tried.
int pci_cfg_space_size(pci_dev* d)
{
	bool maybe_ext = pci_class16(d) == PCI_CLASS_BRIDGE_HOST || d->express;
	if (!maybe_ext) {
		int pos = pci_find_capability(d, PCI_CAP_ID_PCIX);
		if (pos) {
			u32 status = pci_cfg32(d, pos + 4);
			// The two top status bits announce 266 and 533 MHz operation, the PCI-X modes that
			// come with extended configuration space.
			maybe_ext = status & 0xC0000000;
		}
	}
	if (!maybe_ext)
		return 256;
	u32 v;
	// All ones at offset 256 means that accesses do not get that far, whatever the device itself
	// supports.
	if (pci_read_config_dword(d, 256, &v) || v == 0xFFFFFFFF)
		return 256;
	return 4096;
}

pci_dev* pci_probe_function(pci_bus* bus, unsigned devfn)
{
	u32 l;
	if (pci_bus_read_config_dword(bus, devfn, pci_reg::VENDOR_ID, &l))
		return nullptr;
	// These are the values an empty slot can give, some boards returning zeros or half-filled
	// words.
	if (l == 0xFFFFFFFF || l == 0 || l == 0x0000FFFF || l == 0xFFFF0000)
		return nullptr;
	// Configuration request retry: the function is not ready yet.
	int delay = 1;
	while (l == 0xFFFF0001) {
		msleep(static_cast<unsigned>(delay));
		// The wait doubles from 1 ms. The loop gives up after the sleep of 32768 ms, about 65
		// seconds in all.
		delay *= 2;
		if (pci_bus_read_config_dword(bus, devfn, pci_reg::VENDOR_ID, &l))
			return nullptr;
		if (delay > 32768 && l == 0xFFFF0001) {
			printk(KERN_WARNING "pci %04x:%02x:%02x.%d: not responding\n", pci_domain_nr(bus), bus->number,
				pci_slot_of(devfn), pci_func_of(devfn));
			return nullptr;
		}
	}
	u8 hdr;
	if (pci_bus_read_config_byte(bus, devfn, pci_reg::HEADER_TYPE, &hdr))
		return nullptr;
	pci_dev* d = alloc_pci_dev();
	if (!d)
		return nullptr;
	// The bus, devfn and header type must be in place before the capability search below, which
	// reads them from d.
	d->bus = bus;
	d->arch_data = bus->arch_data;
	d->core_device.parent = bus->host_device;
	d->core_device.bus = &pci_bus_type;
	d->slot_function = devfn;
	d->header_type = hdr & 0x7F;
	// Bit 7 of the header type says that the slot holds more functions; the rest is the layout.
	d->multi_function = !!(hdr & 0x80);
	// One dword holds both ids, the vendor in the low half and the device in the high half.
	d->vendor = static_cast<u16>(l);
	d->device = static_cast<u16>(l >> 16);
	d->channel_state = 1;
	int exp = pci_find_capability(d, PCI_CAP_ID_EXP);
	if (exp) {
		d->express = 1;
		// The port type is in bits 4 to 7 of the Express capabilities word.
		d->express_port_type = static_cast<u8>((pci_cfg16(d, exp + 2) >> 4) & 0xF);
	}
	for (pci_slot_record* s : list_items(&bus->slots, &pci_slot_record::list))
		if (s->number == pci_slot_of(devfn))
			d->slot = s;
	// Until a driver sets another mask, DMA is limited to 32-bit addresses.
	d->dma_mask = 0xFFFFFFFF;
	(void)dev_set_name(&d->core_device, "%04x:%02x:%02x.%d", pci_domain_nr(bus), bus->number,
		pci_slot_of(devfn), pci_func_of(devfn));
	u32 cr = pci_cfg32(d, pci_reg::CLASS_REVISION);
	d->revision = static_cast<u8>(cr);
	d->class_code = cr >> 8;
	// With no known state recorded, the first pci_set_power_state writes the register instead of
	// returning early because the state seems to be right already.
	d->power_state = PCI_POWER_UNKNOWN;
	if (pci_setup_device(d)) {
		// The embedded device has not been initialised, so there is no reference count to drop.
		kfree(d);
		return nullptr;
	}
	// Done last, because it needs the class and the express flag.
	d->config_size = pci_cfg_space_size(d);
	return d;
}

void pci_function_attach(pci_dev* d, pci_bus* bus)
{
	// Reference counting starts here, and the extra reference taken just below belongs to the bus
	// list. device_unregister drops one of the two and pci_remove_bus_device the other.
	device_initialize(&d->core_device);
	d->core_device.release = pci_function_release;
	(void)pci_dev_get(d);
	// The device model sees the mask through this pointer, so a later pci_set_dma_mask takes
	// effect there too.
	d->core_device.dma_mask = &d->dma_mask;
	d->core_device.coherent_mask = 0xFFFFFFFF;
	d->max_segment_size = 65536;
	d->segment_boundary = 0xFFFFFFFF;
	// Header fixups run before the capability, power and ARI steps, so these work on the corrected
	// function.
	pci_fixup_device(PCI_FIXUP_HEADER, d);
	pci_capability_buffers_alloc(d);
	pci_pm_capability_read(d);
	pci_vpd_init(d);
	pci_ari_enable(d);
	// Linking comes last, so a walker of the list finds the function fully set up.
	rwsem_write_guard g(&pci_topology_sem);
	list_add_tail(&d->bus_link, &bus->devices);
}

} // namespace

pci_dev* pci_scan_single_device(pci_bus* bus, unsigned devfn)
{
	pci_dev* d = pci_probe_function(bus, devfn);
	if (!d)
		return nullptr;
	pci_function_attach(d, bus);
	return d;
}

// Returns the number of functions found. Functions 1 to 7 are tried only if function 0 exists and
// has the multi-function bit set.
int pci_scan_slot(pci_bus* bus, unsigned devfn)
{
	int nr = 0;
	for (unsigned fn = 0; fn < 8; fn++, devfn++) {
		pci_dev* d = pci_scan_single_device(bus, devfn);
		if (!d) {
			if (fn == 0)
				break;
			// Function numbers may have gaps, so a missing one after function 0 does not end the
			// scan.
			continue;
		}
		nr++;
		if (!d->multi_function) {
			if (fn == 0)
				break;
			// Another function in a slot proves that the slot has several, even if this one does
			// not say so.
			d->multi_function = 1;
		}
	}
	return nr;
}

// Creates a child that takes its access methods, architecture data and flags from the parent and
// links it into the tree. It is registered with the device model later, by pci_child_bus_register.
pci_bus* pci_add_new_bus(pci_bus* parent, pci_dev* dev, int busnr)
{
	pci_bus* child = pci_alloc_bus();
	if (!child)
		return nullptr;
	child->parent = parent;
	child->ops = parent->ops;
	child->arch_data = parent->arch_data;
	child->inherited_flags = parent->inherited_flags;
	child->class_device.cls = &pci_bus_class;
	(void)dev_set_name(&child->class_device, "%04x:%02x", pci_domain_nr(child), busnr);
	child->number = child->secondary = static_cast<u8>(busnr);
	child->primary = parent->number;
	// The widest range, so that requests for any bus below get through while the real end is still
	// unknown.
	child->subordinate = 0xFF;
	if (dev) {
		child->bridge_dev = dev;
		// Keeps the bridge's device alive as long as the bus; pci_bus_class_release drops it.
		child->host_device = get_device(&dev->core_device);
		for (int i = 0; i < 4; i++) {
			// The windows point into the bridge's own resources, so a change made through either
			// is seen by both.
			child->windows[i] = &dev->resources[PCI_BRIDGE_RESOURCES + i];
			child->windows[i]->name = child->name;
		}
		dev->secondary_bus = child;
	}
	rwsem_write_guard g(&pci_topology_sem);
	list_add_tail(&child->bus_link, &parent->children);
	return child;
}

namespace {

// With renumbering, the buses above a new child must span it.
void pci_parent_subordinate_raise(pci_bus* child, unsigned max)
{
	if (!pci_arch_renumber_buses())
		return;
	// Climbs until a bus already spans max or the root bus is reached, which has no bridge
	// register to write.
	for (pci_bus* p = child->parent; p && p->parent && p->subordinate < max; p = p->parent) {
		p->subordinate = static_cast<u8>(max);
		(void)pci_write_config_byte(p->bridge_dev, pci_reg::SUBORDINATE_BUS, static_cast<u8>(max));
	}
}

} // namespace

// Called twice for each bridge. Pass 0 takes over bridges whose numbers the firmware has set; pass
// 1 numbers the others, when the numbers in use are known. Returns the highest bus number used so
// far.
unsigned pci_scan_bridge(pci_bus* bus, pci_dev* dev, unsigned max, int pass)
{
	bool is_cardbus = dev->header_type == PCI_HEADER_CARDBUS;
	u32 buses = pci_cfg32(dev, pci_reg::PRIMARY_BUS);
	// The register packs the numbers bytewise: 0x00030201 means primary 1, secondary 2 and
	// subordinate 3.
	unsigned primary = buses & 0xFF, secondary = (buses >> 8) & 0xFF, subordinate = (buses >> 16) & 0xFF;
	bool broken = false;
	// The primary must be the bus the bridge sits on, and the secondary must be higher, or the
	// numbers cannot be kept.
	if (!pass && (primary != bus->number || secondary <= primary)) {
		printk(KERN_DEBUG "pci %s: bus configuration invalid, reconfiguring\n", pci_name(dev));
		broken = true;
	}
	// Probing empty slots behind the bridge ends in master aborts, which must not be reported as
	// errors meanwhile. The old value is written back at out, which every path reaches.
	u16 bctl = pci_cfg16(dev, pci_reg::BRIDGE_CONTROL);
	(void)pci_write_config_word(dev, pci_reg::BRIDGE_CONTROL, bctl & ~PCI_BRIDGE_CTL_MASTER_ABORT);
	bool assign_all = pci_arch_renumber_buses();
	if ((secondary || subordinate) && !assign_all && !is_cardbus && !broken) {
		if (pass)
			goto out;
		if (pci_find_bus(pci_domain_nr(bus), static_cast<int>(secondary))) {
			printk(KERN_INFO "pci %s: bus %04x:%02x already known\n", pci_name(dev), pci_domain_nr(bus),
				secondary);
			goto out;
		}
		pci_bus* child = pci_add_new_bus(bus, dev, static_cast<int>(secondary));
		if (!child)
			goto out;
		child->primary = static_cast<u8>(primary);
		child->subordinate = static_cast<u8>(subordinate);
		child->bridge_control = bctl;
		snprintf(child->name, sizeof(child->name), "PCI Bus %04x:%02x", pci_domain_nr(child), child->number);
		unsigned cmax = pci_scan_child_bus(child);
		if (cmax > max)
			max = cmax;
		// The range the firmware reserved counts in full, even if fewer buses were found, so that
		// its numbers are not given out again.
		if (child->subordinate > max)
			max = child->subordinate;
	} else {
		// Pass 0 just clears the numbers of a bridge to be renumbered, so that it claims no bus in
		// the meantime. Pass 1 then reads zeros and comes back to this branch. The top byte, a
		// latency timer, is kept.
		if (!pass) {
			if (assign_all || broken)
				(void)pci_write_config_dword(dev, pci_reg::PRIMARY_BUS, buses & 0xFF000000);
			goto out;
		}
		(void)pci_write_config_word(dev, pci_reg::STATUS, 0xFFFF);
		if (pci_find_bus(pci_domain_nr(bus), static_cast<int>(max + 1)))
			goto out;
		pci_bus* child = pci_add_new_bus(bus, dev, static_cast<int>(max + 1));
		if (!child)
			goto out;
		max++;
		// On bus 0 with max 1 before the call, the child becomes bus 2 and the low three bytes
		// become 0xFF0200. This must be written before the child is scanned, or requests would not
		// get through.
		buses = (buses & 0xFF000000) | (static_cast<u32>(child->primary)) |
			(static_cast<u32>(child->secondary) << 8) | (static_cast<u32>(child->subordinate) << 16);
		if (is_cardbus)
			buses = (buses & 0x00FFFFFF) | (0xB0u << 24);
		(void)pci_write_config_dword(dev, pci_reg::PRIMARY_BUS, buses);
		if (!is_cardbus) {
			child->bridge_control = bctl;
			pci_parent_subordinate_raise(child, max);
			// The buses above are widened first, so that they pass requests on to the new bus, and
			// once more when the scan has found the real end.
			max = pci_scan_child_bus(child);
			pci_parent_subordinate_raise(child, max);
		} else {
			// Sets aside up to three more numbers for cards inserted later, stopping at the first
			// one in use.
			unsigned i;
			for (i = 0; i < 3; i++) {
				if (pci_find_bus(pci_domain_nr(bus), static_cast<int>(max + i + 1)))
					break;
				bool shared = false;
				for (pci_bus* p = bus; p && p->parent; p = p->parent)
					if (!assign_all && p->subordinate > max && p->subordinate <= max + i) {
						shared = true;
						break;
					}
				if (shared) {
					// Halves the reserve if it would reach the end of a bus above. If that end is
					// max + 2, the clash shows at i = 2 and one number is kept.
					i /= 2;
					break;
				}
			}
			max += i;
			pci_parent_subordinate_raise(child, max);
		}
		// Narrows the range from 0xFF to the highest number really used.
		child->subordinate = static_cast<u8>(max);
		(void)pci_write_config_byte(dev, pci_reg::SUBORDINATE_BUS, static_cast<u8>(max));
		snprintf(child->name, sizeof(child->name), is_cardbus ? "PCI CardBus %04x:%02x" : "PCI Bus %04x:%02x",
			pci_domain_nr(child), child->number);
	}
out:
	(void)pci_write_config_word(dev, pci_reg::BRIDGE_CONTROL, bctl);
	return max;
}

unsigned pci_scan_child_bus(pci_bus* bus)
{
	unsigned max = bus->secondary;
	// A step of 8 goes from slot to slot, 32 in all; pci_scan_slot handles the functions within
	// each.
	for (unsigned devfn = 0; devfn < 0x100; devfn += 8)
		(void)pci_scan_slot(bus, devfn);
	pci_arch_fixup_bus(bus);
	// The first pass must cover all bridges on this bus before the second starts, so that a new
	// number cannot collide with one the firmware gave to a later bridge.
	for (int pass = 0; pass < 2; pass++)
		for (pci_dev* d : list_items(&bus->devices, &pci_dev::bus_link))
			if (d->header_type == PCI_HEADER_BRIDGE || d->header_type == PCI_HEADER_CARDBUS)
				max = pci_scan_bridge(bus, d, max, pass);
	return max;
}

// Creates, registers and scans a root bus. Returns null if memory runs out, the number is taken or
// a registration fails, with everything created here undone.
pci_bus* pci_scan_bus_parented(device* parent, int busnr, const pci_config_ops* ops, void* arch_data)
{
	pci_bus* b = pci_alloc_bus();
	if (!b)
		return nullptr;
	auto* host = kzalloc_obj<device>(GFP_KERNEL);
	if (!host) {
		kfree(b);
		return nullptr;
	}
	b->arch_data = arch_data;
	b->ops = ops;
	if (pci_find_bus(pci_domain_nr(b), busnr)) {
		kfree(host);
		kfree(b);
		return nullptr;
	}
	{
		rwsem_write_guard g(&pci_topology_sem);
		list_add_tail(&b->bus_link, &pci_root_buses);
	}
	(void)dev_set_name(host, "pci%04x:%02x", pci_domain_nr(b), busnr);
	host->parent = parent;
	host->release = bare_device_release;
	if (device_register(host)) {
		// A failed registration still holds a reference, so host is freed through its release
		// callback. The bus's own device has not been initialised, so plain kfree serves for b.
		put_device(host);
		rwsem_write_guard g(&pci_topology_sem);
		list_del(&b->bus_link);
		kfree(b);
		return nullptr;
	}
	// The bus holds its own reference on the host device until its release.
	b->host_device = get_device(host);
	b->class_device.cls = &pci_bus_class;
	b->class_device.parent = host;
	(void)dev_set_name(&b->class_device, "%04x:%02x", pci_domain_nr(b), busnr);
	if (device_register(&b->class_device)) {
		{
			rwsem_write_guard g(&pci_topology_sem);
			list_del(&b->bus_link);
		}
		// The class record's release frees the bus and drops host_device.
		put_device(&b->class_device);
		device_unregister(host);
		return nullptr;
	}
	b->added = 1;
	(void)device_create_file(&b->class_device, &attr_cpuaffinity);
	// The number must be set before the scan, which starts counting from secondary.
	b->number = b->secondary = static_cast<u8>(busnr);
	// A root bus passes on the whole of both address spaces.
	b->windows[0] = &ioport_resource;
	b->windows[1] = &iomem_resource;
	b->subordinate = static_cast<u8>(pci_scan_child_bus(b));
	return b;
}

// Publication.

int pci_bus_add_device(pci_dev* d)
{
	int r = device_add(&d->core_device);
	if (r)
		return r;
	d->added = 1;
	(void)pci_proc_file_attach(d);
	(void)pci_sysfs_files_create(d);
	return 0;
}

namespace {
int pci_child_bus_register(pci_bus* b)
{
	b->class_device.parent = b->host_device;
	int r = device_register(&b->class_device);
	if (r)
		return r;
	b->added = 1;
	r = device_create_file(&b->class_device, &attr_cpuaffinity);
	int r2 = device_create_file(&b->class_device, &attr_cpulistaffinity);
	return r ? r : r2;
}
} // namespace

void pci_bus_add_devices(pci_bus* bus)
{
	// All functions of this bus are published before any child bus, so each child finds its bridge
	// already in the device model. Functions added earlier are skipped, which lets the call be
	// repeated after a rescan.
	for (pci_dev* d : list_items(&bus->devices, &pci_dev::bus_link)) {
		if (d->added)
			continue;
		if (pci_bus_add_device(d))
			printk(KERN_ERR "pci %s: Error adding device, continuing\n", pci_name(d));
	}
	for (pci_dev* d : list_items(&bus->devices, &pci_dev::bus_link)) {
		// A bridge that could not be added keeps everything below it unpublished.
		if (!d->added || !d->secondary_bus)
			continue;
		pci_bus* child = d->secondary_bus;
		// Relinks a child bus that is currently on no list.
		if (list_empty(&child->bus_link)) {
			rwsem_write_guard g(&pci_topology_sem);
			list_add_tail(&child->bus_link, &bus->children);
		}
		pci_bus_add_devices(child);
		if (!child->added && pci_child_bus_register(child))
			printk(KERN_ERR "pci %s: Error adding bus, continuing\n", pci_name(d));
	}
}

bool no_pci_devices()
{
	// The match function accepts the first device. The search returns it with a reference, which
	// is dropped again below.
	device* d = bus_find_device(&pci_bus_type, nullptr, nullptr, [](device*, void*) { return 1; });
	if (!d)
		return true;
	put_device(d);
	return false;
}

// Children are searched as well, since a number below may exceed this bus's own subordinate.
unsigned pci_bus_max_busnr(pci_bus* bus)
{
	unsigned max = bus->subordinate;
	for (pci_bus* c : list_items(&bus->children, &pci_bus::bus_link)) {
		unsigned m = pci_bus_max_busnr(c);
		if (m > max)
			max = m;
	}
	return max;
}

void pci_enable_bridges(pci_bus* bus)
{
	for (pci_dev* d : list_items(&bus->devices, &pci_dev::bus_link)) {
		if (!d->secondary_bus)
			continue;
		(void)pci_enable_device(d);
		// A bridge forwards DMA from below only with bus mastering on. Each bridge is enabled
		// before those behind it.
		pci_set_master(d);
		pci_enable_bridges(d->secondary_bus);
	}
}

namespace {
int pci_bus_walk_locked(pci_bus* top, int (*cb)(pci_dev*, void*), void* data)
{
	for (pci_dev* d : list_items(&top->devices, &pci_dev::bus_link)) {
		// The callback runs under the device's lock, which is released before descending. A
		// nonzero result ends the whole walk.
		down(&d->core_device.lock);
		int r = cb(d, data);
		up(&d->core_device.lock);
		if (r)
			return r;
		if (d->secondary_bus) {
			r = pci_bus_walk_locked(d->secondary_bus, cb, data);
			if (r)
				return r;
		}
	}
	return 0;
}
} // namespace

void pci_bus_walk(pci_bus* top, int (*cb)(pci_dev*, void*), void* data)
{
	// Held for reading during the whole walk, so a callback must not add or remove buses or
	// functions: that needs the same semaphore for writing and would deadlock.
	rwsem_read_guard g(&pci_topology_sem);
	(void)pci_bus_walk_locked(top, cb, data);
}

// Removal.

void pci_stop_bus_device(pci_dev* d)
{
	// Functions behind a bridge are stopped before the bridge itself, while it still works.
	if (d->secondary_bus) {
		list_head* p = d->secondary_bus->devices.next;
		while (p != &d->secondary_bus->devices) {
			list_head* n = p->next;
			pci_stop_bus_device(container_of(p, &pci_dev::bus_link));
			p = n;
		}
	}
	// added makes this run once, so pci_remove_bus_device can call it for a function that was
	// stopped before.
	if (d->added) {
		(void)pci_proc_file_detach(d);
		pci_sysfs_files_remove(d);
		device_unregister(&d->core_device);
		d->added = 0;
	}
}

void pci_remove_bus(pci_bus* b)
{
	pci_proc_bus_detach(b);
	{
		rwsem_write_guard g(&pci_topology_sem);
		// Unlinked before the reference is dropped below, which may free the bus.
		list_del_init(&b->bus_link);
	}
	if (b->added) {
		device_remove_file(&b->class_device, &attr_cpuaffinity);
		device_remove_file(&b->class_device, &attr_cpulistaffinity);
		device_unregister(&b->class_device);
	} else {
		put_device(&b->class_device);
	}
}

void pci_remove_behind_bridge(pci_dev* d)
{
	if (!d->secondary_bus)
		return;
	list_head* p = d->secondary_bus->devices.next;
	while (p != &d->secondary_bus->devices) {
		// Removal unlinks the entry and may free it, so the next pointer is taken first.
		list_head* n = p->next;
		pci_remove_bus_device(container_of(p, &pci_dev::bus_link));
		p = n;
	}
}

void pci_remove_bus_device(pci_dev* d)
{
	if (d->secondary_bus) {
		pci_remove_behind_bridge(d);
		pci_bus* b = d->secondary_bus;
		// The bridge forgets its bus before the bus goes, so the stop below does not descend into
		// freed memory.
		d->secondary_bus = nullptr;
		pci_remove_bus(b);
	}
	pci_stop_bus_device(d);
	{
		rwsem_write_guard g(&pci_topology_sem);
		list_del(&d->bus_link);
	}
	pci_rom_copy_release(d);
	for (int i = 0; i < PCI_BRIDGE_RESOURCES + 4; i++)
		if (d->resources[i].parent)
			(void)release_resource(&d->resources[i]);
	// Drops the reference taken in pci_function_attach. This may free d, so it must be the last
	// step.
	pci_dev_put(d);
}

namespace {
// Orders by domain, then bus number, then slot and function, giving a negative, zero or positive
// result.
int pci_breadth_first_compare(const device* a, const device* b)
{
	const pci_dev* x = container_of(const_cast<device*>(a), &pci_dev::core_device);
	const pci_dev* y = container_of(const_cast<device*>(b), &pci_dev::core_device);
	int da = pci_dev_domain(x), db = pci_dev_domain(y);
	if (da != db)
		return da < db ? -1 : 1;
	if (x->bus->number != y->bus->number)
		return x->bus->number < y->bus->number ? -1 : 1;
	if (x->slot_function != y->slot_function)
		return x->slot_function < y->slot_function ? -1 : 1;
	return 0;
}
} // namespace

void pci_devices_sort_breadth_first() { bus_sort_breadthfirst(&pci_bus_type, pci_breadth_first_compare); }

// Bridge windows as the firmware programmed them.
void pci_bridge_windows_read(pci_bus* child)
{
	pci_dev* dev = child->bridge_dev;
	if (!dev)
		return;
	if (dev->transparent) {
		printk(KERN_INFO "pci %s: transparent bridge\n", pci_name(dev));
		// A transparent bridge also passes what its parent can reach, so the parent's windows
		// follow its own three from index 3 on.
		for (int i = 3; i < PCI_BUS_NUM_WINDOWS; i++)
			child->windows[i] = child->parent->windows[i - 3];
	}
	resource* res = child->windows[0];
	u8 io_base_lo = pci_cfg8(dev, pci_reg::IO_BASE), io_limit_lo = pci_cfg8(dev, pci_reg::IO_LIMIT);
	// The high nibble gives address bits 12 to 15: a base of 0x20 and a limit of 0x30 describe
	// ports 0x2000 to 0x3FFF, since the limit names the last 4 KiB block.
	u32 base = static_cast<u32>(io_base_lo & 0xF0) << 8, limit = static_cast<u32>(io_limit_lo & 0xF0) << 8;
	// A low nibble of 1 announces 32-bit I/O addresses, with the upper halves in separate
	// registers.
	if ((io_base_lo & 0xF) == 1) {
		u16 bu = pci_cfg16(dev, pci_reg::IO_BASE_UPPER16), lu = pci_cfg16(dev, pci_reg::IO_BASE_UPPER16 + 2);
		base |= static_cast<u32>(bu) << 16;
		limit |= static_cast<u32>(lu) << 16;
	}
	// A base above the limit is how a bridge marks a closed window; the resource is then left as
	// it was.
	if (base <= limit) {
		res->flags = (io_base_lo & 0xF) | RESOURCE_IO;
		// Values already set in the I/O window are kept; the registers just fill in zeros.
		if (!res->start)
			res->start = base;
		if (!res->end)
			res->end = limit + 0xFFF;
		printk(KERN_DEBUG "pci %s: bridge io port: %pR\n", pci_name(dev), res);
	}
	res = child->windows[1];
	u16 mb = pci_cfg16(dev, pci_reg::MEMORY_BASE), ml = pci_cfg16(dev, pci_reg::MEMORY_LIMIT);
	// Memory windows count in 1 MiB steps: a base of 0xE000 and a limit of 0xE010 give 0xE0000000
	// to 0xE01FFFFF.
	base = static_cast<u32>(mb & 0xFFF0) << 16;
	limit = static_cast<u32>(ml & 0xFFF0) << 16;
	if (base <= limit) {
		res->flags = (mb & 0xF) | RESOURCE_MEM;
		res->start = base;
		res->end = limit + 0xFFFFF;
		printk(KERN_DEBUG "pci %s: bridge 32bit mmio: %pR\n", pci_name(dev), res);
	}
	res = child->windows[2];
	u16 pb = pci_cfg16(dev, pci_reg::PREF_MEMORY_BASE), pl = pci_cfg16(dev, pci_reg::PREF_MEMORY_LIMIT);
	base = static_cast<u32>(pb & 0xFFF0) << 16;
	limit = static_cast<u32>(pl & 0xFFF0) << 16;
	if ((pb & 0xF) == 1) {
		u32 bu = pci_cfg32(dev, pci_reg::PREF_BASE_UPPER32), lu = pci_cfg32(dev, pci_reg::PREF_LIMIT_UPPER32);
		// An open window that reaches above 4 GiB does not fit the 32-bit base and limit used
		// here, so it is reported and left unset. It is the last window, so nothing else is
		// skipped.
		if (bu <= lu && (bu || lu)) {
			printk(KERN_ERR "pci %s: can't handle 64-bit address space for bridge\n", pci_name(dev));
			return;
		}
	}
	if (base <= limit) {
		res->flags = (pb & 0xF) | RESOURCE_MEM | RESOURCE_PREFETCH;
		res->start = base;
		res->end = limit + 0xFFFFF;
		printk(KERN_DEBUG "pci %s: bridge %sbit mmio pref: %pR\n", pci_name(dev), (res->flags & 1) ? "64" : "32",
			res);
	}
}

namespace {
int __init pci_core_start()
{
	// The class comes first, and if it cannot be registered the bus type is not registered either.
	int r = class_register(&pci_bus_class);
	if (r)
		return r;
	return pci_bus_type_register();
}
} // namespace

postcore_initcall(pci_core_start);
