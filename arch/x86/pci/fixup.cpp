// The PC platform's chipset fix-ups, rows of the PCI fix-up table.
#include <asm/io.h>
#include <asm/pci_x86.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>

// Applies corrections to single PCI devices: some routines rewrite configuration registers, some
// only change the kernel's record of a device, and the host bridge ones scan further buses. They
// are independent of one another except for the E7520 group, which shares mch_ports. There
// x86_fixup_mch_pcie_port records one slot per secondary bus and switches that bus to
// mch_masking_ops; later writes on the bus find the slot again through mch_state_of and lose their
// ASPM bits.
void x86_fixup_ati_smbus_early(pci_dev* d)
{
	if (d->revision > 0x2E)
		return;
	outb(0x55, 0xCD6);
	u8 v = inb(0xCD7);
	outb(0x55, 0xCD6);
	outb(static_cast<u8>(v | 0x80), 0xCD7);
}

void x86_fixup_cyrix5530(pci_dev* d)
{
	u8 r = pci_cfg8(d, 0x42);
	(void)pci_write_config_byte(d, 0x42, r & ~2);
}

void x86_fixup_nforce2_c1(pci_dev* d)
{
	u32 v = pci_cfg32(d, 0x6C);
	// Only bits 16-23 are compared and replaced: 0x9F1FFF01 becomes 0x9F01FF01, and a value
	// already holding 0x01 there is not written again.
	if (((v >> 16) & 0xFF) == 0x01)
		return;
	printk(KERN_WARNING "pci %s: nForce2 C1 Halt Disconnect fixup\n", pci_name(d));
	(void)pci_write_config_dword(d, 0x6C, (v & ~0x00FF0000u) | 0x00010000u);
}

void x86_fixup_intel_transparent(pci_dev* d)
{
	if (pci_class16(d) == PCI_CLASS_BRIDGE_PCI && (d->device & 0xFF00) == 0x2400)
		d->transparent = 1;
}

void x86_fixup_via_write_queue(pci_dev* d)
{
	int where = 0x55;
	u8 mask = 0x1F;
	if (d->device == 0x3099) {
		where = 0x95;
		(void)pci_write_config_byte(d, pci_reg::LATENCY_TIMER, 0);
	} else if (d->device == 0x0305 && (d->revision == 0x81 || d->revision == 0x84)) {
		mask = 0x3F;
	}
	u8 v = pci_cfg8(d, where);
	// The write happens only if a bit outside the mask is set. With mask 0x1F a value of 0xE3
	// becomes 0x03; with 0x3F it becomes 0x23.
	if (v & ~mask) {
		printk(KERN_WARNING "pci %s: Disabling VIA memory write queue (PCI ID %04x, rev %02x): [%02x] %02x & %02x -> %02x\n",
			pci_name(d), d->device, d->revision, where, v, mask, v & mask);
		(void)pci_write_config_byte(d, where, v & mask);
	}
}

void x86_fixup_piix4_acpi_irq(pci_dev* d) { d->irq = 9; }
void x86_fixup_sis_latency(pci_dev*) { pci_max_latency = 32; }

void x86_fixup_ncr53c810(pci_dev* d)
{
	// A device that reports a class keeps it; only a zero class is replaced, by SCSI storage.
	if (d->class_code)
		return;
	printk(KERN_WARNING "pci %s: Fixing NCR 53C810 class code\n", pci_name(d));
	d->class_code = 0x010000;
}

void x86_fixup_umc_flags(pci_dev* d)
{
	printk(KERN_WARNING "pci %s: Fixing base address flags\n", pci_name(d));
	for (int i = 0; i < 4; i++)
		d->resources[i].flags |= RESOURCE_IO;
}

void x86_fixup_siemens_fixed(pci_dev* d) { d->resources[0].flags |= RESOURCE_FIXED; }

void x86_fixup_i440kx_gx(pci_dev* d)
{
	u8 busno = pci_cfg8(d, 0x4A);
	printk(KERN_INFO "pci %s: i440KX/GX host bridge; secondary bus %02x\n", pci_name(d), busno);
	(void)pci_bus_scan_default(busno);
	pci_bios_last_bus = -1;
}

void x86_fixup_i450nx(pci_dev* d)
{
	printk(KERN_WARNING "pci %s: Searching for i450NX host bridges\n", pci_name(d));
	for (int pxb = 0; pxb < 2; pxb++) {
		// Each pass reads three consecutive registers: 0xD0-0xD2 first, then 0xD3-0xD5.
		int reg = 0xD0 + pxb * 3;
		u8 busno = pci_cfg8(d, reg), suba = pci_cfg8(d, reg + 1), subb = pci_cfg8(d, reg + 2);
		if (busno)
			(void)pci_bus_scan_default(busno);
		if (suba < subb)
			(void)pci_bus_scan_default(suba + 1);
	}
	pci_bios_last_bus = -1;
}

// E7520-family root ports: writes of a function's link control register
// through the masking operations keep ASPM off.
namespace {
// One slot per secondary bus. The offsets are indexed by function number, 0 meaning nothing to
// mask, and a null bus marks a free slot.
struct mch_port_state {
	pci_bus* bus;
	int offsets[8];
};
mch_port_state mch_ports[6];

mch_port_state* mch_state_of(pci_bus* b)
{
	for (mch_port_state& s : mch_ports)
		if (s.bus == b)
			return &s;
	return nullptr;
}

int mch_read(pci_bus* b, unsigned devfn, int where, int size, u32* val)
{
	return pci_cfg_raw_read(static_cast<unsigned>(pci_domain_nr(b)), b->number, devfn, where, size, val);
}

int mch_write(pci_bus* b, unsigned devfn, int where, int size, u32 val)
{
	mch_port_state* s = mch_state_of(b);
	// The zero test keeps functions without a recorded register out of the match, since a write to
	// offset 0 would otherwise equal an empty entry.
	if (s && s->offsets[devfn & 7] && s->offsets[devfn & 7] == where)
		val &= ~3u;
	return pci_cfg_raw_write(static_cast<unsigned>(pci_domain_nr(b)), b->number, devfn, where, size, val);
}

const pci_config_ops mch_masking_ops = { mch_read, mch_write };
} // namespace

void x86_fixup_mch_pcie_port(pci_dev* d)
{
	pci_bus* b = d->secondary_bus;
	if (!b)
		return;
	// A bus seen before reuses its slot, so repeated calls don't use up the table. Otherwise a
	// search for a null bus yields a free slot, and with none left the bus keeps its current
	// operations.
	mch_port_state* s = mch_state_of(b);
	if (!s)
		s = mch_state_of(nullptr);
	if (!s)
		return;
	s->bus = b;
	// With no devices behind the port, stale offsets are cleared and the parent's operations
	// restored, which ends the masking.
	if (list_empty(&b->devices)) {
		for (int& o : s->offsets)
			o = 0;
		b->ops = b->parent->ops;
		return;
	}
	for (pci_dev* c : list_items(&b->devices, &pci_dev::bus_link)) {
		int pos = pci_find_capability(c, PCI_CAP_ID_EXP);
		// Link control lies 0x10 into the PCI Express capability, so a capability at 0x40 records
		// 0x50.
		s->offsets[pci_func_of(c->slot_function)] = pos ? pos + 0x10 : 0;
	}
	b->ops = &mch_masking_ops;
}

void x86_fixup_boot_video(pci_dev* d)
{
	if (pci_class16(d) != PCI_CLASS_DISPLAY_VGA)
		return;
	// Legacy VGA cycles must pass every bridge on the way up; one that doesn't forward them rules
	// the device out.
	for (pci_bus* bus = d->bus; bus; bus = bus->parent) {
		pci_dev* bridge = bus->bridge_dev;
		if (bridge && (bridge->header_type == PCI_HEADER_BRIDGE || bridge->header_type == PCI_HEADER_CARDBUS) &&
			!(pci_cfg16(bridge, pci_reg::BRIDGE_CONTROL) & PCI_BRIDGE_CTL_VGA))
			return;
	}
	u16 cmd = pci_cfg16(d, pci_reg::COMMAND);
	if (cmd & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY)) {
		d->resources[PCI_ROM_RESOURCE].flags |= PCI_RES_ROM_SHADOW;
		printk(KERN_DEBUG "pci %s: Boot video device\n", pci_name(d));
	}
}
