// The fix-up table: small repairs of chipsets and boards bound to vendor
// and device identifiers, grouped by the moment they must run, and the
// routines shared by several of them.
#include "pci_internal.h"
#include <asm/dma.h>
#include <asm/io.h>
#include <asm/pci_x86.h>
#include <zuvex/delay.h>
#include <zuvex/dma-mapping.h>
#include <zuvex/ioport.h>
#include <zuvex/init.h>
#include <zuvex/printk.h>

// Repairs PCI functions by running, for a given pass, the table rows whose identifiers match the
// device. pci_fixup_device picks the table and calls the hooks in row order; an initcall runs the
// final pass over the devices found. Hooks patch configuration registers, cached pci_dev fields or
// both, and some leave global state for others: a host bridge match raises the hidden-SMBus flag
// that the unhide hooks test, and a south bridge match sets the slot range the enable pass reads.
// Order across passes matters too: the root-complex mapping is made at suspend, used at early
// resume and dropped at resume.
u32 pci_pci_problems;
int pcie_mch_quirk;
// Raised by fixup_board_hides_smbus when the host bridge matches a listed board. The unhide hooks
// do nothing until then, so the host bridge has to be handled before the function that hides the
// SMBus.
int smbus_hidden_by_board;
// Null whenever no mapping is held; fixup_ich6_rcba_map relies on that to detect an earlier one
// still in place.
void* ich6_rcba_mapping;
// A first of -1 means no south bridge was matched and switches fixup_via_vlink_irq off. The last
// slot stays 18 unless device 0x0686 narrows the range to its own slot.
int via_vlink_first = -1, via_vlink_last = 18;

// Shared helpers.

void fixup_claim_io_region(pci_dev* d, u32 base, u32 size, int index, const char* name)
{
	// Size must be a power of two. The mask drops flag bits below it: base 0x4001 with size 64
	// becomes 0x4000, and the region ends at 0x403F.
	base &= ~(size - 1);
	// A base of zero after masking is taken as not programmed, and the resource slot is left as it
	// was.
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
	// With max 16 and mask 3, bits 8 and 4 are missing, so size drops to 8 and then 4, where bit 2
	// is present: the result is 4. A zero mask ends at 1, because bit is then 0 and the test
	// holds, so the loop terminates for any mask.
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

// Reports a decoded range without claiming it. All bits of enable must be set: 3 << 21 needs both
// bits.
void fixup_report_io_range(pci_dev* d, const char* name, int reg, u32 enable)
{
	u32 devres = pci_cfg32(d, reg);
	if ((devres & enable) != enable)
		return;
	u32 mask = (devres >> 16) & 15;
	u32 base = devres & 0xFFFF;
	u32 size = decoded_size(16, mask);
	// For a power of two, -size in unsigned arithmetic is the alignment mask. A devres of
	// 0x0063E106 gives mask 3, size 4 and the range e104-e107.
	base &= -size;
	printk(KERN_INFO "pci %s: %s PIO at %04x-%04x\n", pci_name(d), name, base, base + size - 1);
}

// Counterpart of fixup_report_io_range for memory, where the base is the high half and the low six
// bits form the mask in 64 KiB units.
void fixup_report_mem_range(pci_dev* d, const char* name, int reg, u32 enable)
{
	u32 devres = pci_cfg32(d, reg);
	if ((devres & enable) != enable)
		return;
	u32 base = devres & 0xFFFF0000;
	u32 mask = (devres & 0x3F) << 16;
	// Low bits 0x0F give mask 0xF0000, and halving from 128 << 16 stops at 0x100000, a 1 MiB
	// range.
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
	// Bits 29 and 30 of this register gate the E/F and G/H pairs below, on top of the enable bit
	// each range carries itself.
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

// Only a class of zero is filled in; a device that reports one keeps it.
void fixup_ncr53c810_class(pci_dev* d)
{
	if (d->class_code)
		return;
	printk(KERN_INFO "pci %s: NCR 53c810 rev 1 detected; setting PCI class\n", pci_name(d));
	d->class_code = 0x010000;
}

void fixup_eisa_bridge_class(pci_dev* d) { d->class_code = 0x060200; }
void fixup_transparent_mark(pci_dev* d) { d->transparent = 1; }
// Forces BAR 1 to describe 16 MiB from address 0, whatever was probed.
void fixup_dunord_window(pci_dev* d)
{
	d->resources[1].start = 0;
	d->resources[1].end = 0xFFFFFF;
}
// The proc file's size and write limit come from config_size, so bytes from 160 on are out of
// reach there.
void fixup_config_size_160(pci_dev* d) { d->config_size = 160; }

// The rows for this hook match a vendor's whole range of devices, so the class test is what limits
// it to IDE controllers.
void fixup_ata_no_d3(pci_dev* d)
{
	if (pci_class16(d) == PCI_CLASS_STORAGE_IDE)
		d->quirk_flags |= PCI_QUIRK_NO_D3HOT;
}

void fixup_ide_mixed_mode(pci_dev* d)
{
	u8 prog = pci_cfg8(d, pci_reg::PROG_IF);
	// Bits 0 and 2 are the native-mode bits of the two IDE channels, and they must agree. A prog
	// of 0x81 becomes 0x80, while 0x85 and 0x80 are left alone.
	if (((prog & 1) != 0) != ((prog & 4) != 0)) {
		printk(KERN_INFO "pci %s: IDE mode mismatch; forcing legacy mode\n", pci_name(d));
		prog &= ~5;
		// The cached class holds the same programming interface byte in its low bits, so it has to
		// change together with the register.
		d->class_code &= ~5u;
		(void)pci_write_config_byte(d, pci_reg::PROG_IF, prog);
	}
}

// Stricter than fixup_ide_mixed_mode: either native bit is enough, so a consistent 0x8F also
// becomes 0x8A.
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

// Separates the bits to set from the bit that silences the message. The 0x22 caller logs on 0x20,
// so its message still appears when another hook has already set 0x02.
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
	// Several devices can match; the test keeps the message to the first one.
	if (!isa_dma_bridge_buggy) {
		isa_dma_bridge_buggy = 1;
		printk(KERN_INFO "pci %s: Activating ISA DMA hang workarounds\n", pci_name(d));
	}
}

// The i440FX host bridge's companion PIIX3 must release the bus passively.
void fixup_piix3_passive_release(pci_dev*)
{
	pci_dev* d = nullptr;
	// The matched host bridge is ignored because the register sits in another function, so every
	// 0x7000 device is looked up. Each search takes over the reference passed in, so running the
	// loop to its end leaves none held.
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
	// The row for this hook matches every function, so the class test must come before the write.
	if (d->class_code == 0x060700)
		(void)pci_write_config_dword(d, pci_reg::CB_LEGACY_MODE_BASE, 0);
}

// Finds network controllers whose interrupts are still enabled and masks them through the mapped
// registers. Its row matches the whole vendor, so the list below selects the devices; anything
// else returns untouched.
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
	// With memory decoding off or BAR 0 unset the registers cannot be reached through the BAR.
	if (!(cmd & PCI_COMMAND_MEMORY) || !d->resources[0].start)
		return;
	// The control and status word lies 4 bytes into the power management capability, with the
	// power state in its low two bits. Registers are not mapped unless that state is D0.
	if (d->pm_capability && (pci_cfg16(d, d->pm_capability + 4) & 3) != PCI_D0)
		return;
	void* csr = ioremap_nocache(d->resources[0].start, 8);
	if (!csr) {
		printk(KERN_WARNING "pci %s: Can't map e100 registers\n", pci_name(d));
		return;
	}
	// Volatile keeps the compiler from dropping or merging the device accesses. Byte 3 is the one
	// used, within the 8 bytes mapped.
	auto* regs = static_cast<volatile u8*>(csr);
	if (regs[3] == 0) {
		printk(KERN_WARNING "pci %s: Firmware left e100 interrupts enabled; disabling\n", pci_name(d));
		regs[3] = 1;
	}
	iounmap(csr);
}

// VIA CX700: PCI parking and caching confuse its bus masters.  A failed
// read skips its half.
void fixup_cx700_parking(pci_dev* d)
{
	u8 b;
	// The read status is tested before b, because b has no usable value after a failed read. Bit
	// 0x40 is known to be set here, so the XOR clears it: 0x5A becomes 0x1A.
	if (pci_read_config_byte(d, 0x76, &b) == 0 && (b & 0x40)) {
		(void)pci_write_config_byte(d, 0x76, b ^ 0x40);
		printk(KERN_INFO "pci %s: Disabling VIA CX700 PCI parking\n", pci_name(d));
	}
	// The three writes belong together and run only when caching was found on, so a second run
	// changes nothing.
	if (pci_read_config_byte(d, 0x72, &b) == 0 && b != 0) {
		(void)pci_write_config_byte(d, 0x72, 0);
		(void)pci_write_config_byte(d, 0x75, 1);
		(void)pci_write_config_byte(d, 0x77, 0);
		printk(KERN_INFO "pci %s: Disabling VIA CX700 PCI caching\n", pci_name(d));
	}
}

// Intel P64H2: an I/O window of 1 KiB granularity (word 0x40 bit 9).
constexpr u16 P64H2_1K_IO = 1u << 9;

void fixup_p64h2_io_window(pci_dev* d)
{
	if (!(pci_cfg16(d, 0x40) & P64H2_1K_IO))
		return;
	printk(KERN_INFO "pci %s: Enable I/O Space to 1KB granularity\n", pci_name(d));
	// Keeping bits 2 and 3 beside the usual top four gives 1 KiB steps: a base byte of 0x14 means
	// 0x1400.
	u32 base = static_cast<u32>(pci_cfg8(d, 0x1C) & 0xFC) << 8;
	u32 limit = static_cast<u32>(pci_cfg8(d, 0x1D) & 0xFC) << 8;
	// A base above the limit is how a bridge expresses a closed window, so the resource stays as
	// it is. A limit byte of 0x18 gives an end of 0x1BFF, the last byte of that 1 KiB step.
	if (base <= limit) {
		resource* r = &d->resources[PCI_BRIDGE_RESOURCES];
		r->start = base;
		r->end = limit + 0x3FF;
	}
}

// Final-pass partner of fixup_p64h2_io_window: it writes the bridge resource back to the base and
// limit register, so it depends on the header pass having run.
void fixup_p64h2_iobl(pci_dev* d)
{
	if (!(pci_cfg16(d, 0x40) & P64H2_1K_IO))
		return;
	const resource& r = d->resources[PCI_BRIDGE_RESOURCES];
	u16 old = pci_cfg16(d, 0x1C);
	// A window of 0x1400-0x1BFF gives 0x14 in the low byte for the base and 0x1800 for the limit,
	// together 0x1814. The OR leaves bits already set in the register in place.
	u16 now = static_cast<u16>(old | (r.start >> 8) | (r.end & 0xFC00));
	if (now != old) {
		printk(KERN_INFO "pci %s: Fixing P64H2 IOBL_ADR from 0x%x to 0x%x for 1KB granularity\n", pci_name(d),
			old, now);
		(void)pci_write_config_word(d, 0x1C, now);
	}
}

// Netmos multi-function cards with parallel ports are not plain serial
// controllers.
void fixup_netmos_class(pci_dev* d)
{
	switch (d->device) {
	case 0x9735: case 0x9745: case 0x9835: case 0x9845: case 0x9855:
		break;
	default:
		return;
	}
	// The subsystem device number encodes the port counts: 0x0012 means one parallel and two
	// serial ports.
	unsigned parallel = (d->subsystem_device & 0xF0) >> 4;
	unsigned serial = d->subsystem_device & 0xF;
	// A card with no parallel port keeps its serial class.
	if (pci_class16(d) != 0x0700 || !parallel)
		return;
	printk(KERN_INFO "pci %s: Netmos %04x (%u parallel, %u serial); changing class SERIAL to OTHER (use parport_serial)\n",
		pci_name(d), d->device, parallel, serial);
	// Keeps the programming interface byte: 0x070002 becomes 0x078002.
	d->class_code = (0x0780u << 8) | (d->class_code & 0xFF);
}

void fixup_tc86c001_bar0(pci_dev* d)
{
	resource* r = &d->resources[0];
	// Bit 3 set means the range does not start on a 16-byte boundary. It is replaced by an aligned
	// 16-byte range at 0.
	if (r->start & 0x8) {
		r->start = 0;
		r->end = 0xF;
	}
}

void fixup_via8237_ac97_unhide(pci_dev* d)
{
	// The matching rows cover the south bridge on any board, so the subsystem vendor narrows the
	// change to the boards concerned.
	if (d->subsystem_vendor != 0x1043 || d->device != 0x3227)
		return;
	u8 val = pci_cfg8(d, 0x50);
	if (!(val & 0xC0))
		return;
	(void)pci_write_config_byte(d, 0x50, val & 0x3F);
	// Reading back shows whether the two bits really cleared; the log tells the two outcomes
	// apart.
	val = pci_cfg8(d, 0x50);
	if (val & 0xC0)
		printk(KERN_INFO "pci %s: Onboard AC97/MC97 devices continue to play 'hide and seek'! 0x%x\n",
			pci_name(d), val);
	else
		printk(KERN_INFO "pci %s: Enabled onboard AC97/MC97 devices\n", pci_name(d));
}

// Reached both from its own rows and from fixup_sis503_reveal. A second call finds bit 0x10 clear
// and does nothing.
void fixup_sis96x_smbus_enable(pci_dev* d)
{
	u8 b = pci_cfg8(d, 0x77);
	if (b & 0x10) {
		printk(KERN_INFO "pci %s: Enabling SiS 96x SMBus\n", pci_name(d));
		(void)pci_write_config_byte(d, 0x77, b & ~0x10);
	}
}

// The SiS 503 LPC bridge of a 96x chipset shows its real identifier only
// with bit 6 of byte 0x40 set.
void fixup_sis503_reveal(pci_dev* d)
{
	u8 reg = pci_cfg8(d, 0x40);
	(void)pci_write_config_byte(d, 0x40, reg | 0x40);
	// Must be read after the write above, since that write is what makes the other identifier
	// visible.
	u16 id = pci_cfg16(d, pci_reg::DEVICE_ID);
	// The mask accepts 0x0960 to 0x096F. With any other identifier the register gets its old value
	// back.
	if ((id & 0xFFF0) == 0x0960 || id == 0x0018) {
		// The new identifier makes later rows of the same pass match, such as those for 0x0961 to
		// 0x0963.
		d->device = id;
		fixup_sis96x_smbus_enable(d);
	} else {
		(void)pci_write_config_byte(d, 0x40, reg);
	}
}

// Host bridges of boards whose firmware hides the ICH's SMBus function.
struct smbus_board {
	// Here the vendor is that of the subsystem, while device is the host bridge's own identifier;
	// both have to match.
	u16 subsystem_vendor, device;
	u16 subsystem_devices[4];   // 0 ends a shorter list
};
// A device listed here also needs a header-pass row calling fixup_board_hides_smbus, otherwise its
// entry is never looked at.
const smbus_board smbus_hiding_boards[] = {
	{ 0x1043, 0x1a30, { 0x1626, 0x8025, 0x8070, 0x8088 } }, { 0x1043, 0x2560, { 0x8093, 0x80b1, 0x80b2 } },
	{ 0x1043, 0x2530, { 0x8030 } }, { 0x1043, 0x255d, { 0x8070 } }, { 0x1043, 0x254c, { 0x80c9 } },
	{ 0x1043, 0x3580, { 0x1751, 0x1821 } }, { 0x1043, 0x3340, { 0x184b, 0x186a } },
	{ 0x1043, 0x2570, { 0x80f2 } }, { 0x1043, 0x2590, { 0x1882, 0x1977 } },
	{ 0x103c, 0x3340, { 0x088c, 0x0890 } }, { 0x103c, 0x2570, { 0x12bc, 0x12bd } }, { 0x103c, 0x2578, { 0x12bf } },
	{ 0x144d, 0x3340, { 0xc00c } }, { 0x0e11, 0x3340, { 0x0058 } }, { 0x0e11, 0x7123, { 0xb16c } },
	{ 0x0e11, 0x2562, { 0x00b8, 0x00b9 } }, { 0x0e11, 0x1132, { 0x001a } },
};

void fixup_board_hides_smbus(pci_dev* d)
{
	for (const smbus_board& b : smbus_hiding_boards) {
		if (b.subsystem_vendor != d->subsystem_vendor || b.device != d->device)
			continue;
		// Shorter lists are padded with zeros; the sub test keeps a board whose subsystem device
		// is 0 from matching the padding.
		for (u16 sub : b.subsystem_devices)
			if (sub && sub == d->subsystem_device)
				smbus_hidden_by_board = 1;
	}
}

// Clears bit 3 of word 0xF2 and reads it back, since the bit may not stay clear. Its rows stand in
// the header and early resume passes, so the function is revealed again after a sleep.
void fixup_ich_smbus_unhide(pci_dev* d)
{
	if (!smbus_hidden_by_board)
		return;
	u16 val = pci_cfg16(d, 0xF2);
	if (!(val & 0x8))
		return;
	(void)pci_write_config_word(d, 0xF2, val & ~0x8);
	val = pci_cfg16(d, 0xF2);
	if (val & 0x8)
		printk(KERN_INFO "pci %s: i801 SMBus device continues to play 'hide and seek'! 0x%x\n", pci_name(d), val);
	else
		printk(KERN_INFO "pci %s: Enabled i801 SMBus device\n", pci_name(d));
}

// ICH6 hides its SMBus through a register of the root-complex block, which
// is mapped only between the two halves of the unhide.
constexpr u32 ICH6_RCBA_SIZE = 0x4000, ICH6_FUNCTION_DISABLE = 0x3418;

void fixup_ich6_rcba_map(pci_dev* d)
{
	if (!smbus_hidden_by_board)
		return;
	// Mapping again would overwrite the only pointer to the first mapping, which could then never
	// be unmapped.
	if (ich6_rcba_mapping) {
		printk(KERN_WARNING "pci %s: %s:%d: root-complex block still mapped\n", pci_name(d), __FILE__, __LINE__);
		return;
	}
	// The address mask matches the 0x4000-byte block: 0xFED1C001 maps from 0xFED1C000. If the
	// mapping fails the pointer stays null and the unhide step returns early.
	ich6_rcba_mapping = ioremap_nocache(pci_cfg32(d, 0xF0) & 0xFFFFC000, ICH6_RCBA_SIZE);
}

// Middle step of the sequence, run directly in the header pass but at early resume after a sleep.
// There it depends on the mapping made by fixup_ich6_rcba_map in the suspend pass.
void fixup_ich6_smbus_unhide_resume(pci_dev* d)
{
	if (!smbus_hidden_by_board || !ich6_rcba_mapping)
		return;
	// The offset is in bytes, so it is added to a byte pointer before the cast to a 32-bit
	// register.
	auto* reg = reinterpret_cast<volatile u32*>(static_cast<u8*>(ich6_rcba_mapping) + ICH6_FUNCTION_DISABLE);
	*reg = *reg & ~0x8u;
	printk(KERN_INFO "pci %s: Enabled ICH6/i801 SMBus device\n", pci_name(d));
}

void fixup_ich6_rcba_unmap(pci_dev*)
{
	if (ich6_rcba_mapping)
		iounmap(ich6_rcba_mapping);
	// Resetting the pointer lets the next suspend map the block again.
	ich6_rcba_mapping = nullptr;
}

// Runs all three steps at once and leaves nothing mapped, so the suspend pass starts from a null
// pointer.
void fixup_ich6_smbus_unhide(pci_dev* d)
{
	fixup_ich6_rcba_map(d);
	fixup_ich6_smbus_unhide_resume(d);
	fixup_ich6_rcba_unmap(d);
}

// SB600/SB700 SATA left in IDE mode by the firmware.
void fixup_sata_ahci_mode(pci_dev* d)
{
	// Reads the subclass byte; 0x01 is IDE. A controller in another mode is left alone, which also
	// makes a repeat at early resume harmless when the change has lasted.
	if (pci_cfg8(d, pci_reg::CLASS_DEVICE) != 0x01)
		return;
	// Bit 0 is set just around the two class writes, and the saved byte is put back last. Keep
	// this order when changing the sequence.
	u8 tmp = pci_cfg8(d, 0x40);
	(void)pci_write_config_byte(d, 0x40, tmp | 1);
	(void)pci_write_config_byte(d, pci_reg::PROG_IF, 1);
	(void)pci_write_config_byte(d, pci_reg::CLASS_DEVICE, 6);
	(void)pci_write_config_byte(d, 0x40, tmp);
	// Mirrors the bytes written: mass storage 01, SATA 06, AHCI 01.
	d->class_code = 0x010601;
	printk(KERN_INFO "pci %s: set SATA to AHCI mode\n", pci_name(d));
}

// The identifier is read again after the write, and rows further down the same pass match against
// the new value.
void fixup_vt82c598_id(pci_dev* d)
{
	(void)pci_write_config_byte(d, 0xFC, 0);
	d->device = pci_cfg16(d, pci_reg::DEVICE_ID);
}

// The device numbers on bus 0 of a VIA south bridge's internal (VLink)
// functions, whose interrupt-line bytes the enable pass corrects.
void fixup_via_vlink_range(pci_dev* d)
{
	// Besides 0x0686, which is its own single slot, these devices set only the first slot, so
	// 0x3177 gives slots 16 to 18 while last keeps its initial value.
	switch (d->device) {
	case 0x0686:
		via_vlink_first = via_vlink_last = static_cast<int>(pci_slot_of(d->slot_function));
		break;
	case 0x3227: case 0x3337:
		via_vlink_first = 15;
		break;
	case 0x3177:
		via_vlink_first = 16;
		break;
	case 0x3074: case 0x3109: case 0x3147: case 0x8231:
		via_vlink_first = 17;
		break;
	default:
		break;
	}
}

// Copies d->irq into the interrupt line register of internal functions. With a range of 15 to 18,
// slot 16 on bus 0 with irq 11 and a line byte of 10 gets 11 written.
void fixup_via_vlink_irq(pci_dev* d)
{
	if (via_vlink_first < 0 || !d->bus || d->bus->number != 0)
		return;
	int slot = static_cast<int>(pci_slot_of(d->slot_function));
	// Only interrupts 1 to 15 qualify; 0 means none, and higher numbers lie outside the legacy
	// range.
	if (slot < via_vlink_first || slot > via_vlink_last || d->irq < 1 || d->irq > 15)
		return;
	u8 line = pci_cfg8(d, pci_reg::INTERRUPT_LINE);
	if (line == d->irq)
		return;
	printk(KERN_INFO "pci %s: VIA VLink IRQ fixup, from %d to %d\n", pci_name(d), line, d->irq);
	udelay(15);
	(void)pci_write_config_byte(d, pci_reg::INTERRUPT_LINE, static_cast<u8>(d->irq));
}

void fixup_via_acpi_irq(pci_dev* d)
{
	u8 irq = pci_cfg8(d, 0x42) & 0xF;
	// Zero means no interrupt is routed, and 2 is the cascade input of the legacy interrupt
	// controllers, so neither is taken over.
	if (irq && irq != 2)
		d->irq = irq;
}

// The low two bits of the words are not part of the address, so they are masked off before the
// claim.
void fixup_vt8235_regions(pci_dev* d)
{
	fixup_claim_io_region(d, pci_cfg16(d, 0x88) & ~3u, 128, PCI_BRIDGE_RESOURCES, "vt8235 PM");
	fixup_claim_io_region(d, pci_cfg16(d, 0xD0) & ~3u, 16, PCI_BRIDGE_RESOURCES + 1, "vt8235 SMB");
}

// Claims nothing unless bit 4 of the revision is set.
void fixup_vt82c586_region(pci_dev* d)
{
	if (d->revision & 0x10)
		fixup_claim_io_region(d, pci_cfg32(d, 0x48) & ~3u, 256, PCI_BRIDGE_RESOURCES, "vt82c586 ACPI");
}

// The shared routine takes the first bridge resource slot, so the two regions claimed here use the
// next two. Reusing a slot would overwrite an earlier claim.
void fixup_vt82c686_regions(pci_dev* d)
{
	fixup_vt82c586_region(d);
	fixup_claim_io_region(d, pci_cfg16(d, 0x70) & ~3u, 128, PCI_BRIDGE_RESOURCES + 1, "vt82c686 HW-mon");
	fixup_claim_io_region(d, pci_cfg32(d, 0x90) & ~3u, 16, PCI_BRIDGE_RESOURCES + 2, "vt82c686 SMB");
}

void fixup_ich4_regions(pci_dev* d)
{
	fixup_claim_io_region(d, pci_cfg32(d, 0x40), 128, PCI_BRIDGE_RESOURCES, "ICH4 ACPI/GPIO/TCO");
	fixup_claim_io_region(d, pci_cfg32(d, 0x58), 64, PCI_BRIDGE_RESOURCES + 1, "ICH4 GPIO");
}

// Shared by the two LPC hooks below. The second region is read from 0x48, where fixup_ich4_regions
// uses 0x58.
void ich6_lpc_claims(pci_dev* d)
{
	fixup_claim_io_region(d, pci_cfg32(d, 0x40), 128, PCI_BRIDGE_RESOURCES, "ICH6 ACPI/GPIO/TCO");
	fixup_claim_io_region(d, pci_cfg32(d, 0x48), 64, PCI_BRIDGE_RESOURCES + 1, "ICH6 GPIO");
}

void fixup_ich6_lpc_regions(pci_dev* d)
{
	ich6_lpc_claims(d);
	const struct {
		int reg;
		u32 size;
		const char* name;
	} decodes[] = { { 0x84, 128, "LPC Generic IO decode 1" }, { 0x88, 16, "LPC Generic IO decode 2" } };
	for (const auto& g : decodes) {
		u32 val = pci_cfg32(d, g.reg);
		if (!(val & 1))
			continue;
		// The size mask aligns the base: for the 16-byte decode a value of 0x0295 gives 0x0294,
		// then 0x0290. These ranges are logged, not claimed.
		u32 base = (val & 0xFFFC) & ~(g.size - 1);
		printk(KERN_INFO "pci %s: %s PIO at %04x-%04x\n", pci_name(d), g.name, base, base + g.size - 1);
	}
}

void fixup_ich7_lpc_regions(pci_dev* d)
{
	ich6_lpc_claims(d);
	const char* const names[] = { "ICH7 LPC Generic IO decode 1", "ICH7 LPC Generic IO decode 2",
		"ICH7 LPC Generic IO decode 3", "ICH7 LPC Generic IO decode 4" };
	for (int i = 0; i < 4; i++) {
		// The four registers are consecutive dwords, 0x84 to 0x90.
		u32 val = pci_cfg32(d, 0x84 + 4 * i);
		if (!(val & 1))
			continue;
		u32 base = val & 0xFFFC;
		// The low two address bits are always part of the mask: 0x000C0A01 gives base 0x0A00 and
		// mask 0x000F.
		u32 mask = ((val >> 16) & 0xFC) | 3;
		printk(KERN_INFO "pci %s: %s PIO at %04x (mask %04x)\n", pci_name(d), names[i], base, mask);
	}
}

// The two bases are adjacent 16-bit registers, so they must be read as words; a dword read at 0xE0
// would mix them.
void fixup_ali7101_regions(pci_dev* d)
{
	fixup_claim_io_region(d, pci_cfg16(d, 0xE0), 64, PCI_BRIDGE_RESOURCES, "ali7101 ACPI");
	fixup_claim_io_region(d, pci_cfg16(d, 0xE2), 32, PCI_BRIDGE_RESOURCES + 1, "ali7101 SMB");
}

// S3 cards that decode 64 MiB but report less.
void fixup_s3_64m_window(pci_dev* d)
{
	resource* r = &d->resources[0];
	// Accepts just a range aligned to 64 MiB and exactly that long. Anything else becomes 0 to
	// 0x3FFFFFF.
	if ((r->start & 0x3FFFFFF) || r->end != r->start + 0x3FFFFFF) {
		r->start = 0;
		r->end = 0x3FFFFFF;
	}
}

void fixup_bcm_vpd_limit(pci_dev* d)
{
	bool limited = d->device == 0x164a || d->device == 0x164c || d->device == 0x16aa || d->device == 0x16ac ||
		(d->device == 0x1639 && d->revision < 0x10);
	// Devices without vital product data have a null vpd, and those are skipped.
	if (limited && d->vpd)
		d->vpd->length = 128;
}

void fixup_ck804_aer_link(pci_dev* d)
{
	u8 b;
	// A nonzero status means this extended register could not be read; b is then not used.
	if (pci_read_config_byte(d, 0xF41, &b))
		return;
	if (!(b & 0x20)) {
		(void)pci_write_config_byte(d, 0xF41, b | 0x20);
		printk(KERN_INFO "pci %s: Linking AER extended capability\n", pci_name(d));
	}
}

// There is no link power management here to turn L0s off in.
void fixup_l0s_off(pci_dev* d) { printk(KERN_INFO "pci %s: Disabling L0s\n", pci_name(d)); }

// The delay is a global, so a single matching device changes it for the whole system, while
// no_d1d2 concerns this device alone.
void fixup_intel_pcie_pm_delay(pci_dev* d)
{
	pci_d3_delay_ms = 120;
	d->no_d1d2 = 1;
}

void fixup_mch_flag(pci_dev*) { pcie_mch_quirk = 1; }

// Limited to revision 4; other revisions return before the register is read.
void fixup_450nx_restreaming_off(pci_dev* d)
{
	if (d->revision != 4)
		return;
	u16 w = pci_cfg16(d, 0x40);
	if (w & 0x40) {
		printk(KERN_INFO "pci %s: C0 revision 450NX. Disabling PCI restreaming\n", pci_name(d));
		(void)pci_write_config_word(d, 0x40, w & ~0x40);
	}
}

// Listed in both the final and the resume pass, so the bit is cleared again after a sleep.
void fixup_geode_disconnect_boundary(pci_dev* d)
{
	u8 b = pci_cfg8(d, 0x41);
	if (!(b & 2))
		return;
	b &= ~2;
	printk(KERN_INFO "pci %s: Fixup for MediaGX/Geode Slave Disconnect Boundary (0x41=0x%02x)\n", pci_name(d), b);
	(void)pci_write_config_byte(d, 0x41, b);
}

void fixup_amd762_ordering(pci_dev* d)
{
	u32 v = pci_cfg32(d, 0x4C);
	// Both bits 1 and 2 have to be set; one alone still triggers the write.
	if ((v & 6) != 6) {
		printk(KERN_WARNING "pci %s: BIOS failed to enable PCI standards compliance; fixing this error\n",
			pci_name(d));
		(void)pci_write_config_dword(d, 0x4C, v | 6);
	}
	v = pci_cfg32(d, 0x84);
	(void)pci_write_config_dword(d, 0x84, v | (1u << 23));
}

void fixup_amd8131_mmrbc(pci_dev* d)
{
	// Without a bus behind the bridge there is nothing to mark, since the flag is stored on that
	// bus and not on the bridge.
	if (!d->secondary_bus || d->revision > 0x12)
		return;
	printk(KERN_INFO "pci %s: AMD8131 rev %x detected; disabling PCI-X MMRBC\n", pci_name(d), d->revision);
	d->secondary_bus->inherited_flags |= PCI_BUS_FLAGS_NO_MMRBC;
}

// Twelve ports from 0x3B0 end at 0x3BB; port 0x3D3 is reserved separately. The results are
// ignored, so a range that is already taken does not stop the hook.
void fixup_ati_vga_ports(pci_dev* d)
{
	printk(KERN_INFO "pci %s: ATI Northbridge, reserving I/O ports 0x3b0 to 0x3bb\n", pci_name(d));
	(void)request_region(0x3B0, 12, "RadeonIGP");
	(void)request_region(0x3D3, 1, "RadeonIGP");
}

// VIA south bridges of the listed revisions need their arbitration changed
// on the host bridge.
bool via_southbridge_needs_arbitration()
{
	// Device 0x0686 takes precedence: once it is found, 0x8231 is not looked for, whatever the
	// revision says. The result is computed before pci_dev_put, since sb must not be used after
	// its reference is dropped.
	if (pci_dev* sb = pci_get_device(0x1106, 0x0686, nullptr)) {
		bool hit = sb->revision >= 0x40 && sb->revision <= 0x42;
		pci_dev_put(sb);
		return hit;
	}
	if (pci_dev* sb = pci_get_device(0x1106, 0x8231, nullptr)) {
		bool hit = sb->revision >= 0x10 && sb->revision <= 0x12;
		pci_dev_put(sb);
		return hit;
	}
	return false;
}

void fixup_via_arbitration(pci_dev* d)
{
	if (!via_southbridge_needs_arbitration())
		return;
	u8 b = pci_cfg8(d, 0x76);
	// Clears bit 5 and sets bit 4, leaving the rest: 0x62 becomes 0x52.
	b = static_cast<u8>((b & ~0x20) | 0x10);
	printk(KERN_INFO "pci %s: Applying VIA southbridge workaround\n", pci_name(d));
	(void)pci_write_config_byte(d, 0x76, b);
}

// Wildcard for table rows. PCI reserves 0xFFFF as an invalid vendor number, so it cannot stand for
// a real vendor.
constexpr u16 ANY = 0xFFFF;

// The seven passes, each a stretch of the read-only table in its run order.
const pci_fixup_entry fixups_early[] = {
	{ 0x1106, 0x324e, fixup_cx700_parking },
	{ 0x8086, 0x032c, fixup_pxh_msi_off }, { 0x8086, 0x032a, fixup_pxh_msi_off },
	{ 0x8086, 0x0329, fixup_pxh_msi_off }, { 0x8086, 0x0321, fixup_pxh_msi_off },
	{ 0x8086, 0x0320, fixup_pxh_msi_off },
	{ 0x1002, ANY, fixup_ata_no_d3 }, { 0x1166, ANY, fixup_ata_no_d3 },
	{ 0x8086, 0x248a, fixup_ide_mixed_mode }, { 0x1166, 0x0212, fixup_csb5_ide_legacy },
	{ 0x1002, 0x4385, x86_fixup_ati_smbus_early }, { 0x1078, 0x0100, x86_fixup_cyrix5530 },
};

// Rows that match the same function run from top to bottom, so order counts where one hook changes
// what another tests. fixup_sis503_reveal stands before the rows for the identifiers it can
// reveal, and 0x8086:0x2641 gets its SMBus unhidden before its regions are claimed.
const pci_fixup_entry fixups_header[] = {
	{ 0x8086, 0x1460, fixup_p64h2_io_window },
	{ 0x1000, 0x0001, fixup_ncr53c810_class },
	{ 0x9710, ANY, fixup_netmos_class },
	{ 0x102f, 0x0105, fixup_tc86c001_bar0 },
	{ 0x1106, 0x3227, fixup_via8237_ac97_unhide },
	{ 0x1039, 0x0008, fixup_sis503_reveal },
	{ 0x1039, 0x0018, fixup_sis96x_smbus_enable }, { 0x1039, 0x0963, fixup_sis96x_smbus_enable },
	{ 0x1039, 0x0962, fixup_sis96x_smbus_enable }, { 0x1039, 0x0961, fixup_sis96x_smbus_enable },
	{ 0x8086, 0x2641, fixup_ich6_smbus_unhide },
	{ 0x8086, 0x24d0, fixup_ich_smbus_unhide }, { 0x8086, 0x24cc, fixup_ich_smbus_unhide },
	{ 0x8086, 0x248c, fixup_ich_smbus_unhide }, { 0x8086, 0x2480, fixup_ich_smbus_unhide },
	{ 0x8086, 0x2440, fixup_ich_smbus_unhide }, { 0x8086, 0x24c0, fixup_ich_smbus_unhide },
	{ 0x8086, 0x2410, fixup_ich_smbus_unhide },
	{ 0x8086, 0x1132, fixup_board_hides_smbus }, { 0x8086, 0x2562, fixup_board_hides_smbus },
	{ 0x8086, 0x7123, fixup_board_hides_smbus }, { 0x8086, 0x2590, fixup_board_hides_smbus },
	{ 0x8086, 0x3580, fixup_board_hides_smbus }, { 0x8086, 0x3340, fixup_board_hides_smbus },
	{ 0x8086, 0x254c, fixup_board_hides_smbus }, { 0x8086, 0x255d, fixup_board_hides_smbus },
	{ 0x8086, 0x2578, fixup_board_hides_smbus }, { 0x8086, 0x2570, fixup_board_hides_smbus },
	{ 0x8086, 0x2530, fixup_board_hides_smbus }, { 0x8086, 0x2560, fixup_board_hides_smbus },
	{ 0x8086, 0x1a30, fixup_board_hides_smbus },
	{ 0x8086, 0x0482, fixup_eisa_bridge_class },
	{ 0x1002, 0x4390, fixup_sata_ahci_mode }, { 0x1002, 0x4380, fixup_sata_ahci_mode },
	{ 0x1179, 0x0605, fixup_transparent_mark }, { 0x8086, 0x124b, fixup_transparent_mark },
	{ 0x5544, 0x0001, fixup_dunord_window },
	{ 0x1106, 0x0597, fixup_vt82c598_id },
	{ 0x1106, 0x3337, fixup_via_vlink_range }, { 0x1106, 0x3227, fixup_via_vlink_range },
	{ 0x1106, 0x3177, fixup_via_vlink_range }, { 0x1106, 0x3109, fixup_via_vlink_range },
	{ 0x1106, 0x3147, fixup_via_vlink_range }, { 0x1106, 0x3074, fixup_via_vlink_range },
	{ 0x1106, 0x8231, fixup_via_vlink_range }, { 0x1106, 0x0686, fixup_via_vlink_range },
	{ 0x1106, 0x3057, fixup_via_acpi_irq }, { 0x1106, 0x3040, fixup_via_acpi_irq },
	{ 0x1106, 0x3177, fixup_vt8235_regions },
	{ 0x1106, 0x3057, fixup_vt82c686_regions },
	{ 0x1106, 0x3040, fixup_vt82c586_region },
	{ 0x8086, 0x3a16, fixup_ich7_lpc_regions }, { 0x8086, 0x2918, fixup_ich7_lpc_regions },
	{ 0x8086, 0x2916, fixup_ich7_lpc_regions }, { 0x8086, 0x2914, fixup_ich7_lpc_regions },
	{ 0x8086, 0x2912, fixup_ich7_lpc_regions }, { 0x8086, 0x2815, fixup_ich7_lpc_regions },
	{ 0x8086, 0x2811, fixup_ich7_lpc_regions }, { 0x8086, 0x2814, fixup_ich7_lpc_regions },
	{ 0x8086, 0x2812, fixup_ich7_lpc_regions }, { 0x8086, 0x2810, fixup_ich7_lpc_regions },
	{ 0x8086, 0x27bd, fixup_ich7_lpc_regions }, { 0x8086, 0x27b9, fixup_ich7_lpc_regions },
	{ 0x8086, 0x27b8, fixup_ich7_lpc_regions },
	{ 0x8086, 0x2641, fixup_ich6_lpc_regions }, { 0x8086, 0x2640, fixup_ich6_lpc_regions },
	{ 0x8086, 0x25a1, fixup_ich4_regions }, { 0x8086, 0x24d0, fixup_ich4_regions },
	{ 0x8086, 0x24cc, fixup_ich4_regions }, { 0x8086, 0x24c0, fixup_ich4_regions },
	{ 0x8086, 0x248c, fixup_ich4_regions }, { 0x8086, 0x2480, fixup_ich4_regions },
	{ 0x8086, 0x244c, fixup_ich4_regions }, { 0x8086, 0x2440, fixup_ich4_regions },
	{ 0x8086, 0x2420, fixup_ich4_regions }, { 0x8086, 0x2410, fixup_ich4_regions },
	{ 0x8086, 0x719b, fixup_piix4_regions }, { 0x8086, 0x7113, fixup_piix4_regions },
	{ 0x10b9, 0x7101, fixup_ali7101_regions },
	{ 0x5333, 0x88f0, fixup_s3_64m_window }, { 0x5333, 0x8880, fixup_s3_64m_window },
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

// Holds the wildcard rows whose hooks run for every function and must filter by themselves, such
// as fixup_cardbus_legacy_off. fixup_p64h2_iobl belongs here because it uses a resource prepared
// in the header pass.
const pci_fixup_entry fixups_final[] = {
	{ 0x1106, ANY, via_bridge_no_dac_quirk },
	{ 0x14e4, 0x163a, fixup_bcm_vpd_limit }, { 0x14e4, 0x1639, fixup_bcm_vpd_limit },
	{ 0x14e4, 0x16ac, fixup_bcm_vpd_limit }, { 0x14e4, 0x164c, fixup_bcm_vpd_limit },
	{ 0x14e4, 0x16aa, fixup_bcm_vpd_limit }, { 0x14e4, 0x164a, fixup_bcm_vpd_limit },
	{ 0x10de, 0x005d, fixup_ck804_aer_link },
	{ 0x8086, 0x1460, fixup_p64h2_iobl },
	{ 0x8086, 0x1508, fixup_l0s_off }, { 0x8086, 0x10f4, fixup_l0s_off }, { 0x8086, 0x10f1, fixup_l0s_off },
	{ 0x8086, 0x10ec, fixup_l0s_off }, { 0x8086, 0x10e1, fixup_l0s_off }, { 0x8086, 0x10dd, fixup_l0s_off },
	{ 0x8086, 0x10db, fixup_l0s_off }, { 0x8086, 0x10d6, fixup_l0s_off }, { 0x8086, 0x10c8, fixup_l0s_off },
	{ 0x8086, 0x10c7, fixup_l0s_off }, { 0x8086, 0x10c6, fixup_l0s_off }, { 0x8086, 0x10b6, fixup_l0s_off },
	{ 0x8086, 0x10a9, fixup_l0s_off }, { 0x8086, 0x10a7, fixup_l0s_off },
	{ 0x8086, ANY, fixup_e100_irq_off },
	{ 0x8086, 0x260b, fixup_intel_pcie_pm_delay }, { 0x8086, 0x260a, fixup_intel_pcie_pm_delay },
	{ 0x8086, 0x2609, fixup_intel_pcie_pm_delay }, { 0x8086, 0x2608, fixup_intel_pcie_pm_delay },
	{ 0x8086, 0x2607, fixup_intel_pcie_pm_delay }, { 0x8086, 0x2606, fixup_intel_pcie_pm_delay },
	{ 0x8086, 0x2605, fixup_intel_pcie_pm_delay }, { 0x8086, 0x2604, fixup_intel_pcie_pm_delay },
	{ 0x8086, 0x2603, fixup_intel_pcie_pm_delay }, { 0x8086, 0x2602, fixup_intel_pcie_pm_delay },
	{ 0x8086, 0x2601, fixup_intel_pcie_pm_delay }, { 0x8086, 0x25fa, fixup_intel_pcie_pm_delay },
	{ 0x8086, 0x25f9, fixup_intel_pcie_pm_delay }, { 0x8086, 0x25f8, fixup_intel_pcie_pm_delay },
	{ 0x8086, 0x25f7, fixup_intel_pcie_pm_delay }, { 0x8086, 0x25e7, fixup_intel_pcie_pm_delay },
	{ 0x8086, 0x25e6, fixup_intel_pcie_pm_delay }, { 0x8086, 0x25e5, fixup_intel_pcie_pm_delay },
	{ 0x8086, 0x25e4, fixup_intel_pcie_pm_delay }, { 0x8086, 0x25e3, fixup_intel_pcie_pm_delay },
	{ 0x8086, 0x25e2, fixup_intel_pcie_pm_delay },
	{ 0x8086, 0x359e, fixup_mch_flag }, { 0x8086, 0x3592, fixup_mch_flag }, { 0x8086, 0x3590, fixup_mch_flag },
	{ 0x8086, 0x84cb, fixup_450nx_restreaming_off },
	{ 0x1078, 0x0001, fixup_geode_disconnect_boundary },
	{ 0x1022, 0x700c, fixup_amd762_ordering },
	{ ANY, ANY, fixup_cardbus_legacy_off },
	{ 0x1022, 0x7450, fixup_amd8131_mmrbc },
	{ 0x1002, 0xcab0, fixup_ati_vga_ports },
	{ 0x8086, 0x7192, fixup_pcipci_natoma }, { 0x8086, 0x7191, fixup_pcipci_natoma },
	{ 0x8086, 0x7190, fixup_pcipci_natoma }, { 0x8086, 0x7181, fixup_pcipci_natoma },
	{ 0x8086, 0x7180, fixup_pcipci_natoma }, { 0x8086, 0x1237, fixup_pcipci_natoma },
	{ 0x10b9, 0x1651, fixup_pcipci_alimagik }, { 0x10b9, 0x1647, fixup_pcipci_alimagik },
	{ 0x1106, 0x0576, fixup_pcipci_via_vsfx },
	{ 0x1106, 0x0597, fixup_pcipci_via_etbf },
	{ 0x1106, 0x3112, fixup_via_arbitration }, { 0x1106, 0x8391, fixup_via_arbitration },
	{ 0x1106, 0x0305, fixup_via_arbitration },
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

// One vendor-wide row; the hook itself checks bus, slot and interrupt number against the range
// recorded in the header pass.
const pci_fixup_entry fixups_enable[] = {
	{ 0x1106, ANY, fixup_via_vlink_irq },
};

// Repeats register repairs from earlier passes. The unmap row pairs with the suspend table's map
// row, and must come after the early resume hook that writes through the mapping.
const pci_fixup_entry fixups_resume[] = {
	{ 0x8086, 0x2641, fixup_ich6_rcba_unmap },
	{ 0x1078, 0x0001, fixup_geode_disconnect_boundary },
	{ 0x1106, 0x3112, fixup_via_arbitration }, { 0x1106, 0x8391, fixup_via_arbitration },
	{ 0x1106, 0x0305, fixup_via_arbitration },
	{ 0x8086, 0x1237, fixup_piix3_passive_release },
	{ 0x1078, 0x0100, x86_fixup_cyrix5530 },
	{ 0x10de, 0x01e0, x86_fixup_nforce2_c1 },
	{ 0x1106, 0x3099, x86_fixup_via_write_queue }, { 0x1106, 0x3112, x86_fixup_via_write_queue },
	{ 0x1106, 0x3102, x86_fixup_via_write_queue }, { 0x1106, 0x0305, x86_fixup_via_write_queue },
};

// Runs the middle step of the root-complex sequence, between the suspend and resume tables. Most
// of the other rows repeat header-pass repairs.
const pci_fixup_entry fixups_resume_early[] = {
	{ 0x10de, 0x005d, fixup_ck804_aer_link },
	{ 0x1106, 0x3227, fixup_via8237_ac97_unhide },
	{ 0x1039, 0x0008, fixup_sis503_reveal },
	{ 0x1039, 0x0018, fixup_sis96x_smbus_enable }, { 0x1039, 0x0963, fixup_sis96x_smbus_enable },
	{ 0x1039, 0x0962, fixup_sis96x_smbus_enable }, { 0x1039, 0x0961, fixup_sis96x_smbus_enable },
	{ 0x8086, 0x2641, fixup_ich6_smbus_unhide_resume },
	{ 0x8086, 0x24d0, fixup_ich_smbus_unhide }, { 0x8086, 0x24cc, fixup_ich_smbus_unhide },
	{ 0x8086, 0x248c, fixup_ich_smbus_unhide }, { 0x8086, 0x2480, fixup_ich_smbus_unhide },
	{ 0x8086, 0x2440, fixup_ich_smbus_unhide }, { 0x8086, 0x24c0, fixup_ich_smbus_unhide },
	{ 0x8086, 0x2410, fixup_ich_smbus_unhide },
	{ 0x1002, 0x4390, fixup_sata_ahci_mode }, { 0x1002, 0x4380, fixup_sata_ahci_mode },
	{ 0x8086, 0x84cb, fixup_450nx_restreaming_off },
	{ 0x1022, 0x700c, fixup_amd762_ordering },
	{ ANY, ANY, fixup_cardbus_legacy_off },
};

// Creates the mapping that the early resume pass uses; the resume pass then releases it.
const pci_fixup_entry fixups_suspend[] = {
	{ 0x8086, 0x2641, fixup_ich6_rcba_map },
};

// Pointer and length of one table, so that tables of different lengths fit into one array.
struct fixup_stretch {
	const pci_fixup_entry* start;
	unsigned count;
};

// Takes the length from the array's type, so adding a row to a table needs no count to be updated.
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
	// An unknown pass is ignored, which also keeps the index within the seven tables.
	if (pass < 0 || pass > 6)
		return;
	const fixup_stretch& s = fixup_passes[pass];
	// Matching does not stop at the first hit: every matching row runs, specific and wildcard
	// alike, in table order.
	for (unsigned i = 0; i < s.count; i++) {
		const pci_fixup_entry& f = s.start[i];
		// The identifiers are read again for every entry: an earlier
		// routine may have re-identified the function.
		if ((f.vendor == d->vendor || f.vendor == ANY) && (f.device == d->device || f.device == ANY) && f.hook)
			f.hook(d);
	}
}

namespace {
// Applies the final pass to the devices present at initcall time. The search hands its reference
// on from device to device, so nothing is left held when it returns null.
int __init pci_fixups_final_all()
{
	pci_dev* d = nullptr;
	while ((d = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, d)))
		pci_fixup_device(PCI_FIXUP_FINAL, d);
	return 0;
}
} // namespace
device_initcall(pci_fixups_final_all);
