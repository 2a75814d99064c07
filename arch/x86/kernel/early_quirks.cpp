// Chipsets that need a fix before the PCI layer runs, found by a scan of
// bus 0 through the early configuration access.
#include <asm/pci_x86.h>
#include <zuvex/init.h>
#include <zuvex/printk.h>

namespace {

// Walks the functions on bus 0 and runs the hook of each table entry whose vendor, device and
// class match. The walk does nothing unless early configuration access is usable. Entries record
// in their own flags that they matched, which is how a hook can be limited to one run.
constexpr u32 QFLAG_APPLY_ONCE = 0x1, QFLAG_APPLIED = 0x2;

struct early_quirk {
	u32 vendor, device;
	u32 class_code, class_mask;
	u32 flags;
	void (*hook)(int bus, int slot, int func);
};

void early_quirk_nothing(int, int, int) {}

void hypertransport_apic_broadcast_fix(int bus, int slot, int func)
{
	u32 htcfg = early_pci_conf_read32(bus, slot, func, 0x68);
	if (!(htcfg & (1u << 18)))
		return;
	printk(KERN_INFO "Detected use of extended apic ids on hypertransport bus\n");
	// With bit 17 already set there is nothing to change, so the register is written only when
	// needed and its other bits are kept.
	if (htcfg & (1u << 17))
		return;
	printk(KERN_INFO "Enabling hypertransport extended apic interrupt broadcast\n");
	printk(KERN_INFO "Note this is a bios bug, please contact your hw vendor\n");
	early_pci_conf_write32(bus, slot, func, 0x68, htcfg | (1u << 17));
}

constexpr u32 ANY = 0xFFFFFFFF;
// A null hook ends the table, so entries without work need early_quirk_nothing.
early_quirk early_quirk_table[] __initdata = {
	{ 0x10DE, ANY, 0x0604, ANY, QFLAG_APPLY_ONCE, early_quirk_nothing },
	{ 0x1106, ANY, 0x0604, ANY, QFLAG_APPLY_ONCE, early_quirk_nothing },
	{ 0x1022, 0x1100, 0x0600, ANY, 0, hypertransport_apic_broadcast_fix },
	{ 0x1002, 0x4372, 0x0C05, ANY, 0, early_quirk_nothing },
	{ 0x1002, 0x4385, 0x0C05, ANY, 0, early_quirk_nothing },
	{ 0, 0, 0, 0, 0, nullptr },
};

} // namespace

void __init early_pci_quirks_run()
{
	if (!early_pci_conf_usable())
		return;
	for (int slot = 0; slot < 32; slot++)
		for (int func = 0; func < 8; func++) {
			u16 cls = early_pci_conf_read16(0, slot, func, 0x0A);
			// All ones means no function answered; the rest of the slot is skipped.
			if (cls == 0xFFFF)
				break;
			u16 vendor = early_pci_conf_read16(0, slot, func, 0x00);
			u16 device = early_pci_conf_read16(0, slot, func, 0x02);
			for (early_quirk* q = early_quirk_table; q->hook; q++) {
				// XOR leaves the differing class bits: 0x0604 against 0x0600 gives 4, no match
				// under a full mask.
				if ((q->vendor == ANY || q->vendor == vendor) && (q->device == ANY || q->device == device) &&
					!((cls ^ q->class_code) & q->class_mask)) {
					// Flags 1 run and become 3, which blocks later runs; flags 0 become 2 and
					// still run.
					if ((q->flags & (QFLAG_APPLY_ONCE | QFLAG_APPLIED)) != (QFLAG_APPLY_ONCE | QFLAG_APPLIED))
						q->hook(0, slot, func);
					q->flags |= QFLAG_APPLIED;
				}
			}
			u8 type = early_pci_conf_read8(0, slot, func, 0x0E);
			// Without the multi-function bit, only function 0 is probed.
			if (!(type & 0x80))
				break;
		}
}
