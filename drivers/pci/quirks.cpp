// The fix-up table: small repairs of chipsets and boards bound to vendor
// and device identifiers, grouped by the moment they must run, and the
// routines shared by several of them.
#include "pci_internal.h"
#include <asm/dma.h>
#include <asm/io.h>
#include <asm/pci_x86.h>
#include <zuvex/delay.h>
#include <zuvex/dma-mapping.h>
#include <zuvex/init.h>
#include <zuvex/printk.h>

u32 pci_pci_problems;
int pcie_mch_quirk;

// Shared helpers.

void fixup_claim_io_region(pci_dev* d, u32 base, u32 size, int index, const char* name)
{
	base &= ~(size - 1);
	if (!base)
		return;
	resource* r = &d->resources[index];
	r->name = pci_name(d);
	r->start = base;
	r->end = base + size - 1;
	r->flags = RESOURCE_IO;
	if (pci_resource_claim_in_root(d, index) == 0)
		printk(KERN_INFO "pci %s: quirk: region %04x-%04x claimed by %s\n", pci_name(d), base, base + size - 1,
			name);
}

namespace {

// A device range's size is the largest power of two up to max whose
// half-size bit is set in the decode mask.
u32 decoded_size(u32 max, u32 mask)
{
	u32 size = max;
	for (;;) {
		u32 bit = size >> 1;
		if ((bit & mask) == bit)
			break;
		size = bit;
	}
	return size;
}

} // namespace

void fixup_report_io_range(pci_dev* d, const char* name, int reg, u32 enable)
{
	u32 devres = pci_cfg32(d, reg);
	if ((devres & enable) != enable)
		return;
	u32 mask = (devres >> 16) & 15;
	u32 base = devres & 0xFFFF;
	u32 size = decoded_size(16, mask);
	base &= -size;
	printk(KERN_INFO "pci %s: %s PIO at %04x-%04x\n", pci_name(d), name, base, base + size - 1);
}

void fixup_report_mem_range(pci_dev* d, const char* name, int reg, u32 enable)
{
	u32 devres = pci_cfg32(d, reg);
	if ((devres & enable) != enable)
		return;
	u32 base = devres & 0xFFFF0000;
	u32 mask = (devres & 0x3F) << 16;
	u32 size = decoded_size(128 << 16, mask);
	base &= -size;
	printk(KERN_INFO "pci %s: %s MMIO at %04x-%04x\n", pci_name(d), name, base, base + size - 1);
}

namespace {

// PIIX4 power management: its ACPI and SMBus blocks are decoded through
// function registers, not BARs; the device resources are only reported.
void fixup_piix4_regions(pci_dev* d)
{
	fixup_claim_io_region(d, pci_cfg32(d, 0x40), 64, PCI_BRIDGE_RESOURCES, "PIIX4 ACPI");
	fixup_claim_io_region(d, pci_cfg32(d, 0x90), 16, PCI_BRIDGE_RESOURCES + 1, "PIIX4 SMB");
	u32 res_a = pci_cfg32(d, 0x5C);
	fixup_report_io_range(d, "PIIX4 devres B", 0x60, 3 << 21);
	fixup_report_io_range(d, "PIIX4 devres C", 0x64, 3 << 21);
	if (res_a & (1 << 29)) {
		fixup_report_io_range(d, "PIIX4 devres E", 0x68, 1 << 20);
		fixup_report_mem_range(d, "PIIX4 devres F", 0x6C, 1 << 7);
	}
	if (res_a & (1 << 30)) {
		fixup_report_io_range(d, "PIIX4 devres G", 0x70, 1 << 20);
		fixup_report_mem_range(d, "PIIX4 devres H", 0x74, 1 << 7);
	}
	fixup_report_io_range(d, "PIIX4 devres I", 0x78, 1 << 20);
	fixup_report_io_range(d, "PIIX4 devres J", 0x7C, 1 << 20);
}

void fixup_ncr53c810_class(pci_dev* d)
{
	if (d->class_code)
		return;
	printk(KERN_INFO "pci %s: NCR 53c810 rev 1 detected; setting PCI class\n", pci_name(d));
	d->class_code = 0x010000;
}

void fixup_eisa_bridge_class(pci_dev* d) { d->class_code = 0x060200; }
void fixup_transparent_mark(pci_dev* d) { d->transparent = 1; }
void fixup_dunord_window(pci_dev* d)
{
	d->resources[1].start = 0;
	d->resources[1].end = 0xFFFFFF;
}
void fixup_config_size_160(pci_dev* d) { d->config_size = 160; }

void fixup_ata_no_d3(pci_dev* d)
{
	if (pci_class16(d) == PCI_CLASS_STORAGE_IDE)
		d->quirk_flags |= PCI_QUIRK_NO_D3HOT;
}

void fixup_ide_mixed_mode(pci_dev* d)
{
	u8 prog = pci_cfg8(d, pci_reg::PROG_IF);
	if (((prog & 1) != 0) != ((prog & 4) != 0)) {
		printk(KERN_INFO "pci %s: IDE mode mismatch; forcing legacy mode\n", pci_name(d));
		prog &= ~5;
		d->class_code &= ~5u;
		(void)pci_write_config_byte(d, pci_reg::PROG_IF, prog);
	}
}

void fixup_csb5_ide_legacy(pci_dev* d)
{
	u8 prog = pci_cfg8(d, pci_reg::PROG_IF);
	if (prog & 5) {
		prog &= ~5;
		d->class_code &= ~5u;
		(void)pci_write_config_byte(d, pci_reg::PROG_IF, prog);
	}
}

void fixup_pxh_msi_off(pci_dev* d)
{
	pci_msi_disable_raw(d);
	d->msi_forbidden = 1;
	printk(KERN_WARNING "pci %s: PXH quirk detected; SHPC device MSI disabled\n", pci_name(d));
}

void problems_set(pci_dev* d, u32 bit, u32 log_bit, const char* msg)
{
	if (!(pci_pci_problems & log_bit))
		printk(KERN_INFO "pci %s: %s\n", pci_name(d), msg);
	pci_pci_problems |= bit;
}
void fixup_pcipci_fail(pci_dev* d) { problems_set(d, 0x01, 0x01, "Disabling direct PCI/PCI transfers"); }
void fixup_pcipci_triton(pci_dev* d) { problems_set(d, 0x02, 0x02, "Limiting direct PCI/PCI transfers"); }
void fixup_pcipci_natoma(pci_dev* d) { problems_set(d, 0x04, 0x04, "Limiting direct PCI/PCI transfers"); }
void fixup_pcipci_via_etbf(pci_dev* d) { problems_set(d, 0x08, 0x08, "Limiting direct PCI/PCI transfers"); }
void fixup_pcipci_via_vsfx(pci_dev* d) { problems_set(d, 0x10, 0x10, "Limiting direct PCI/PCI transfers"); }
void fixup_pcipci_alimagik(pci_dev* d) { problems_set(d, 0x22, 0x20, "Limiting direct PCI/PCI transfers"); }
void fixup_amd8151_agp(pci_dev* d)
{
	if (d->revision == 0x13)
		problems_set(d, 0x40, 0x40, "Chipset erratum: Disabling direct PCI/AGP transfers");
}

void fixup_isa_dma_hang(pci_dev* d)
{
	if (!isa_dma_bridge_buggy) {
		isa_dma_bridge_buggy = 1;
		printk(KERN_INFO "pci %s: Activating ISA DMA hang workarounds\n", pci_name(d));
	}
}

// The i440FX host bridge's companion PIIX3 must release the bus passively.
void fixup_piix3_passive_release(pci_dev*)
{
	pci_dev* d = nullptr;
	while ((d = pci_get_device(0x8086, 0x7000, d))) {
		u8 dlc = pci_cfg8(d, 0x82);
		if (!(dlc & 2)) {
			printk(KERN_INFO "pci %s: PIIX3: Enabling Passive Release\n", pci_name(d));
			(void)pci_write_config_byte(d, 0x82, dlc | 2);
		}
	}
}

void fixup_broken_parity_mark(pci_dev* d) { d->broken_parity_status = 1; }

void fixup_cardbus_legacy_off(pci_dev* d)
{
	if (d->class_code == 0x060700)
		(void)pci_write_config_dword(d, pci_reg::CB_LEGACY_MODE_BASE, 0);
}

void fixup_e100_irq_off(pci_dev* d)
{
	switch (d->device) {
	case 0x1029: case 0x1030: case 0x1031: case 0x1032: case 0x1033: case 0x1034:
	case 0x1038: case 0x1039: case 0x103A: case 0x103B: case 0x103C: case 0x103D: case 0x103E:
	case 0x1050: case 0x1051: case 0x1052: case 0x1053: case 0x1054: case 0x1055: case 0x1056: case 0x1057:
	case 0x1059: case 0x1064: case 0x1065: case 0x1066: case 0x1067: case 0x1068: case 0x1069: case 0x106A:
	case 0x106B: case 0x1091: case 0x1092: case 0x1093: case 0x1094: case 0x1095: case 0x1209: case 0x1229:
	case 0x2449: case 0x2459: case 0x245D: case 0x27DC:
		break;
	default:
		return;
	}
	u16 cmd = pci_cfg16(d, pci_reg::COMMAND);
	if (!(cmd & PCI_COMMAND_MEMORY) || !d->resources[0].start)
		return;
	if (d->pm_capability && (pci_cfg16(d, d->pm_capability + 4) & 3) != PCI_D0)
		return;
	void* csr = ioremap_nocache(d->resources[0].start, 8);
	if (!csr) {
		printk(KERN_WARNING "pci %s: Can't map e100 registers\n", pci_name(d));
		return;
	}
	auto* regs = static_cast<volatile u8*>(csr);
	if (regs[3] == 0) {
		printk(KERN_WARNING "pci %s: Firmware left e100 interrupts enabled; disabling\n", pci_name(d));
		regs[3] = 1;
	}
	iounmap(csr);
}

constexpr u16 ANY = 0xFFFF;

// The seven passes, each a stretch of the read-only table in its run order.
const pci_fixup_entry fixups_early[] = {
	{ 0x8086, 0x032c, fixup_pxh_msi_off }, { 0x8086, 0x032a, fixup_pxh_msi_off },
	{ 0x8086, 0x0329, fixup_pxh_msi_off }, { 0x8086, 0x0321, fixup_pxh_msi_off },
	{ 0x8086, 0x0320, fixup_pxh_msi_off },
	{ 0x1002, ANY, fixup_ata_no_d3 }, { 0x1166, ANY, fixup_ata_no_d3 },
	{ 0x8086, 0x248a, fixup_ide_mixed_mode }, { 0x1166, 0x0212, fixup_csb5_ide_legacy },
	{ 0x1002, 0x4385, x86_fixup_ati_smbus_early }, { 0x1078, 0x0100, x86_fixup_cyrix5530 },
};

const pci_fixup_entry fixups_header[] = {
	{ 0x1000, 0x0001, fixup_ncr53c810_class },
	{ 0x8086, 0x0482, fixup_eisa_bridge_class },
	{ 0x1179, 0x0605, fixup_transparent_mark }, { 0x8086, 0x124b, fixup_transparent_mark },
	{ 0x5544, 0x0001, fixup_dunord_window },
	{ 0x8086, 0x719b, fixup_piix4_regions }, { 0x8086, 0x7113, fixup_piix4_regions },
	{ 0x1014, 0x028c, fixup_config_size_160 },
	{ 0x110a, 0x0015, x86_fixup_siemens_fixed },
	{ 0x10de, 0x01e0, x86_fixup_nforce2_c1 },
	{ 0x8086, ANY, x86_fixup_intel_transparent },
	{ 0x1106, 0x3099, x86_fixup_via_write_queue }, { 0x1106, 0x3112, x86_fixup_via_write_queue },
	{ 0x1106, 0x3102, x86_fixup_via_write_queue }, { 0x1106, 0x0305, x86_fixup_via_write_queue },
	{ 0x8086, 0x7113, x86_fixup_piix4_acpi_irq },
	{ 0x1039, 0x5598, x86_fixup_sis_latency }, { 0x1039, 0x5597, x86_fixup_sis_latency },
	{ 0x1000, 0x0001, x86_fixup_ncr53c810 },
	{ 0x1060, 0x673a, x86_fixup_umc_flags },
	{ 0x8086, 0x84c4, x86_fixup_i440kx_gx },
	{ 0x8086, 0x84ca, x86_fixup_i450nx },
};

const pci_fixup_entry fixups_final[] = {
	{ 0x1106, ANY, via_bridge_no_dac_quirk },
	{ 0x8086, ANY, fixup_e100_irq_off },
	{ ANY, ANY, fixup_cardbus_legacy_off },
	{ 0x8086, 0x7192, fixup_pcipci_natoma }, { 0x8086, 0x7191, fixup_pcipci_natoma },
	{ 0x8086, 0x7190, fixup_pcipci_natoma }, { 0x8086, 0x7181, fixup_pcipci_natoma },
	{ 0x8086, 0x7180, fixup_pcipci_natoma }, { 0x8086, 0x1237, fixup_pcipci_natoma },
	{ 0x10b9, 0x1651, fixup_pcipci_alimagik }, { 0x10b9, 0x1647, fixup_pcipci_alimagik },
	{ 0x1106, 0x0576, fixup_pcipci_via_vsfx },
	{ 0x1106, 0x0597, fixup_pcipci_via_etbf },
	{ 0x8086, 0x7100, fixup_pcipci_triton }, { 0x8086, 0x1250, fixup_pcipci_triton },
	{ 0x8086, 0x7030, fixup_pcipci_triton }, { 0x8086, 0x122d, fixup_pcipci_triton },
	{ 0x1022, 0x7454, fixup_amd8151_agp },
	{ 0x1039, 0x0496, fixup_pcipci_fail }, { 0x1039, 0x5597, fixup_pcipci_fail },
	{ 0x1033, 0x003b, fixup_isa_dma_hang }, { 0x1033, 0x002d, fixup_isa_dma_hang },
	{ 0x1033, 0x0001, fixup_isa_dma_hang }, { 0x10b9, 0x1533, fixup_isa_dma_hang },
	{ 0x8086, 0x7000, fixup_isa_dma_hang }, { 0x1106, 0x0596, fixup_isa_dma_hang },
	{ 0x1106, 0x0586, fixup_isa_dma_hang },
	{ 0x8086, 0x1237, fixup_piix3_passive_release },
	{ 0x15b3, 0x5a46, fixup_broken_parity_mark }, { 0x15b3, 0x5a44, fixup_broken_parity_mark },
	{ ANY, ANY, fixup_usb_handoff },
	{ ANY, ANY, x86_fixup_boot_video },
	{ 0x8086, 0x359a, x86_fixup_mch_pcie_port }, { 0x8086, 0x3599, x86_fixup_mch_pcie_port },
	{ 0x8086, 0x3598, x86_fixup_mch_pcie_port }, { 0x8086, 0x3597, x86_fixup_mch_pcie_port },
	{ 0x8086, 0x3596, x86_fixup_mch_pcie_port }, { 0x8086, 0x3595, x86_fixup_mch_pcie_port },
};

// The enable and suspend rows of this system's table are chipsets other
// than QEMU's (VIA VLink, TI bridges, ICH6); an empty row keeps each stretch.
const pci_fixup_entry fixups_enable[] = {
	{ 0xFFFF, 0xFFFF, nullptr },
};

const pci_fixup_entry fixups_resume[] = {
	{ 0x8086, 0x1237, fixup_piix3_passive_release },
	{ 0x1078, 0x0100, x86_fixup_cyrix5530 },
	{ 0x10de, 0x01e0, x86_fixup_nforce2_c1 },
	{ 0x1106, 0x3099, x86_fixup_via_write_queue }, { 0x1106, 0x3112, x86_fixup_via_write_queue },
	{ 0x1106, 0x3102, x86_fixup_via_write_queue }, { 0x1106, 0x0305, x86_fixup_via_write_queue },
};

const pci_fixup_entry fixups_resume_early[] = {
	{ ANY, ANY, fixup_cardbus_legacy_off },
};

const pci_fixup_entry fixups_suspend[] = {
	{ 0xFFFF, 0xFFFF, nullptr },
};

struct fixup_stretch {
	const pci_fixup_entry* start;
	unsigned count;
};

template <unsigned N>
constexpr fixup_stretch stretch(const pci_fixup_entry (&t)[N]) { return { t, N }; }

// Pass numbers: 0 early, 1 header, 2 final, 3 enable, 4 resume, 5 suspend, 6 resume-early.
const fixup_stretch fixup_passes[7] = {
	stretch(fixups_early), stretch(fixups_header), stretch(fixups_final), stretch(fixups_enable),
	stretch(fixups_resume), stretch(fixups_suspend), stretch(fixups_resume_early),
};

} // namespace

void pci_fixup_device(int pass, pci_dev* d)
{
	if (pass < 0 || pass > 6)
		return;
	const fixup_stretch& s = fixup_passes[pass];
	for (unsigned i = 0; i < s.count; i++) {
		const pci_fixup_entry& f = s.start[i];
		// The identifiers are read again for every entry: an earlier
		// routine may have re-identified the function.
		if ((f.vendor == d->vendor || f.vendor == ANY) && (f.device == d->device || f.device == ANY) && f.hook)
			f.hook(d);
	}
}

namespace {
int __init pci_fixups_final_all()
{
	pci_dev* d = nullptr;
	while ((d = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, d)))
		pci_fixup_device(PCI_FIXUP_FINAL, d);
	return 0;
}
} // namespace
device_initcall(pci_fixups_final_all);
