// The PCI host driver: IDE controllers on the PCI bus without chipset
// programming.  It enables the function, finds the channels' register
// blocks (native BARs, or the legacy 0x1F0/0x170 blocks the PCI core gives
// a compatibility-mode function), settles the interrupt and registers a
// host.  All transfers are PIO.
#define MODULE_PARAM_PREFIX "ide_pci_generic."
#include "ide-internal.h"
#include <zuvex/errno.h>
#include <zuvex/ioport.h>
#include <zuvex/kernel.h>
#include <zuvex/moduleparam.h>
#include <zuvex/pci.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>

namespace {

// Read-only once loaded, so it is set at load time. While it is false, generic_init_one turns away
// controllers matched by class alone, whose table row carries number 0.
bool all_generic_ide;
module_param(all_generic_ide, bool, 0444);

constexpr u32 PCI_CLASS_STORAGE_IDE = 0x0101;
constexpr unsigned long DESC_FLAGS = 1ul << IDE_HFLAG_TRUST_BIOS_FOR_DMA;

// Reached through quirkproc, which the probe code calls for a present drive before it sets the PIO
// mode, so later readers of the word see bit 14 set. Bit 15 stays as the drive sent it.
void netcell_quirkproc(ide_drive* drive)
{
	// The identification lacks the validity bit of words 85..87.
	if (drive->id)
		drive->id[ATA_ID_CSF_DEFAULT] |= 1u << 14;
}

// The initialisers are positional and the quirk handler is the ninth. A member added to or moved
// in ide_chipset_ops before that place shifts it without any name to warn of it.
const ide_chipset_ops netcell_port_ops = {
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, netcell_quirkproc, nullptr, nullptr,
	nullptr, nullptr,
};

// Positional as well. No DMA setup routine is supplied, so for descriptions without
// IDE_HFLAG_NO_DMA ide_host_register takes its "DMA disabled" branch and zeroes the mode masks
// given here.
constexpr ide_port_desc make_desc(unsigned long extra, const ide_chipset_ops* ops = nullptr)
{
	return { "ide_pci_generic", nullptr, nullptr, nullptr, nullptr, nullptr, ops, nullptr, {}, 0, 0,
		DESC_FLAGS | extra, 0, 0x07, 0x07, 0x7F };
}

// Indexed by the last field of the rows in generic_pci_tbl, so entries may be appended but not
// reordered. The array is not const because desc_init fills in entry 1. Entry 3 forces interrupts
// 14 and 15, whatever pci_init_one puts in the channel's irq.
ide_port_desc generic_chipsets[] = {
	make_desc(0),
	make_desc(0),
	make_desc(0),
	make_desc((1ul << IDE_HFLAG_NO_DMA) | (1ul << IDE_HFLAG_FORCE_LEGACY_IRQS)),
	make_desc(1ul << 15),
	make_desc(1ul << IDE_HFLAG_NON_BOOTABLE),
	make_desc((1ul << IDE_HFLAG_NON_BOOTABLE) | (1ul << 28), &netcell_port_ops),
};

struct desc_init {
	// Each triple is config register, mask and expected value, tested by pci_setup_ports. For
	// channel 0, a byte 0x0C read from 0x43 gives 0x0C & 0x08 = 0x08 and the port is used; 0x04
	// gives 0 and the port is skipped.
	desc_init()
	{
		// Channel enable bits of the SC1200 (description 1).
		generic_chipsets[1].enablebits[0][0] = 0x43;
		generic_chipsets[1].enablebits[0][1] = 0x08;
		generic_chipsets[1].enablebits[0][2] = 0x08;
		generic_chipsets[1].enablebits[1][0] = 0x47;
		generic_chipsets[1].enablebits[1][1] = 0x08;
		generic_chipsets[1].enablebits[1][2] = 0x08;
	}
};

// Matches on vendor and device only: the subsystem numbers are wildcards, and a zero class mask
// leaves the class out of the comparison.
constexpr pci_id_entry id(u32 v, u32 d, unsigned long n) { return { v, d, PCI_ANY_ID, PCI_ANY_ID, 0, 0, n }; }

// The class row ignores the programming interface byte: 0x01018A & 0xFFFF00 is 0x010100, which
// matches. It stands after the exact rows so that a scan from the top gives a listed controller
// its own description. The all-zero row ends the table.
const pci_id_entry generic_pci_tbl[] = {
	id(0x100B, 0xD001, 1), id(0x1042, 0x3020, 2), id(0x9412, 0x6565, 2), id(0x1060, 0x0101, 3),
	id(0x1060, 0x886A, 3), id(0x1060, 0x673A, 3), id(0x3388, 0x8013, 2), id(0x1106, 0x0561, 4),
	id(0x1045, 0xC558, 4), id(0x1179, 0x0102, 4), id(0x1179, 0x0103, 4), id(0x1179, 0x0105, 4),
	id(0x169C, 0x0044, 6),
	{ PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_CLASS_STORAGE_IDE << 8, 0xFFFF00, 0 },
	{ 0, 0, 0, 0, 0, 0, 0 },
};

void setup_pci_noise(pci_dev* dev, const ide_port_desc* d)
{
	printk("<6>%s %s: IDE controller (0x%04x:0x%04x rev 0x%02x)\n", d->name, pci_name(dev), dev->vendor,
		dev->device, dev->revision);
}

int enable_controller(pci_dev* dev, const ide_port_desc* d)
{
	// When the full enable fails, I/O space alone is tried. That is enough here, since
	// pci_setup_ports refuses memory BARs and works with port addresses only.
	if (pci_enable_device(dev)) {
		int ret = pci_enable_device_io(dev);
		if (ret < 0) {
			printk("<4>%s %s: couldn't enable device\n", d->name, pci_name(dev));
			return ret;
		}
		printk("<4>%s %s: BIOS configuration fixed\n", d->name, pci_name(dev));
	}
	if (pci_set_dma_mask(dev, 0xFFFFFFFFull)) {
		printk("<3>%s %s: can't set DMA mask\n", d->name, pci_name(dev));
		return -EIO;
	}
	// Bits 0 to 3 stand for the command and control BARs of two channels, bits 0 and 1 for those
	// of a single one. Bit 4 adds BAR 4 unless the description rules out DMA: 0x0F becomes 0x1F in
	// the usual case and stays 0x0F for description 3.
	int bars = (d->host_flags & (1ul << IDE_HFLAG_SINGLE)) ? 0x03 : 0x0F;
	if (!(d->host_flags & (1ul << IDE_HFLAG_NO_DMA)))
		bars |= 1 << 4;
	if (pci_request_selected_regions(dev, bars, d->name)) {
		printk("<3>%s %s: can't reserve resources\n", d->name, pci_name(dev));
		return -EBUSY;
	}
	return 0;
}

int setup_pci_controller(pci_dev* dev, const ide_port_desc* d, bool noisy)
{
	if (noisy)
		setup_pci_noise(dev, d);
	int ret = enable_controller(dev, d);
	if (ret < 0)
		return ret;
	u16 pcicmd;
	if (pci_read_config_word(dev, pci_reg::COMMAND, &pcicmd)) {
		printk("<3>%s %s: error accessing PCI regs\n", d->name, pci_name(dev));
		return -EIO;
	}
	// generic_init_one has already refused controllers with I/O decoding off, except for vendor
	// 0x197B. For those the function is first brought into native mode and only then told to
	// decode.
	if (!(pcicmd & PCI_COMMAND_IO)) {
		u8 progif = 0;
		bool failed = false;
		if (pci_read_config_byte(dev, pci_reg::PROG_IF, &progif)) {
			failed = true;
		} else if ((progif & 5) != 5) {
			// Bits 0 and 2 say that a channel is in native mode, bits 1 and 3 that its mode can be
			// changed. 0x8A has both change bits, so 0x8F is written; 0x80 has neither, so the
			// controller is given up.
			if ((progif & 0xA) != 0xA) {
				printk("<6>%s %s: device not capable of full native PCI mode\n", d->name, pci_name(dev));
				failed = true;
			} else {
				printk("<6>%s %s: placing both ports into native PCI mode\n", d->name, pci_name(dev));
				(void)pci_write_config_byte(dev, pci_reg::PROG_IF, progif | 5);
				// The mode bits may ignore the write, so the byte is read back before anything
				// relies on it.
				u8 again = 0;
				if (pci_read_config_byte(dev, pci_reg::PROG_IF, &again) || (again & 5) != 5) {
					printk("<3>%s %s: rewrite of PROGIF failed, wanted 0x%04x, got 0x%04x\n", d->name,
						pci_name(dev), progif | 5, again);
					failed = true;
				}
			}
		}
		// Decoding is switched on only after both channels are native. A channel still in
		// compatibility mode would start answering at the legacy addresses.
		if (!failed && pci_write_config_word(dev, pci_reg::COMMAND, pcicmd | PCI_COMMAND_IO))
			failed = true;
		if (failed) {
			printk("<6>%s %s: device disabled (BIOS)\n", d->name, pci_name(dev));
			return -ENODEV;
		}
		if (pci_read_config_word(dev, pci_reg::COMMAND, &pcicmd)) {
			printk("<3>%s %s: error accessing PCI regs\n", d->name, pci_name(dev));
			return -EIO;
		}
		if (!(pcicmd & PCI_COMMAND_IO)) {
			printk("<3>%s %s: unable to enable IDE controller\n", d->name, pci_name(dev));
			return -ENXIO;
		}
		printk("<6>%s %s: device enabled (Zuvex)\n", d->name, pci_name(dev));
	}
	return 0;
}

// Fills hw[ch] and points hws[ch] at it for each usable channel. A skipped channel leaves its hws
// slot null, and the host code passes over null slots.
void pci_setup_ports(pci_dev* dev, const ide_port_desc* d, ide_hw* hw, ide_hw** hws)
{
	unsigned channels = (d->host_flags & (1ul << IDE_HFLAG_SINGLE)) ? 1 : 2;
	for (unsigned ch = 0; ch < channels; ch++) {
		const u8* e = d->enablebits[ch];
		// Register number 0 means that the description has no enable test for this channel. A
		// failed config read counts as disabled.
		if (e[0]) {
			u8 tmp = 0;
			if (pci_read_config_byte(dev, e[0], &tmp) || (tmp & e[1]) != e[2]) {
				printk("<6>%s %s: IDE port disabled\n", d->name, pci_name(dev));
				continue;
			}
		}
		unsigned long base, ctl;
		if (d->host_flags & (1ul << IDE_HFLAG_ISA_PORTS)) {
			base = ch ? 0x170 : 0x1F0;
			// Together with the OR below, 0x3F4 becomes 0x3F6 and 0x374 becomes 0x376, the usual
			// alternate status addresses.
			ctl = ch ? 0x374 : 0x3F4;
		} else {
			// The BARs come in pairs: 0 and 1 for channel 0, 2 and 3 for channel 1.
			const resource& rb = dev->resources[2 * ch];
			const resource& rc = dev->resources[2 * ch + 1];
			if ((rb.flags & RESOURCE_MEM) || (rc.flags & RESOURCE_MEM)) {
				printk("<3>%s %s: I/O baseregs (BIOS) are reported as MEM for port %d!\n", d->name,
					pci_name(dev), ch);
				continue;
			}
			base = rb.start;
			ctl = rc.start;
		}
		if (!base || !ctl) {
			printk("<3>%s %s: bad PCI BARs for port %d, skipping\n", d->name, pci_name(dev), ch);
			continue;
		}
		ide_hw* h = &hw[ch];
		*h = {};
		// The control block's alternate status is its register 2.
		ide_std_init_ports(h, base, ctl | 2);
		h->dev = &dev->core_device;
		h->chipset = d->chipset ? d->chipset : static_cast<u8>(ide_pci);
		hws[ch] = h;
	}
}

int pci_init_one(pci_dev* dev, const ide_port_desc* d, void* priv)
{
	// Scratch space for the channel descriptions. ide_host_register copies what it needs into the
	// ports, so the array is freed on success as well as on failure.
	auto* hw = kzalloc_array<ide_hw>(4, GFP_KERNEL);
	if (!hw)
		return -ENOMEM;
	ide_hw* hws[MAX_HOST_PORTS] = {};
	int ret = setup_pci_controller(dev, d, true);
	if (ret < 0) {
		kfree(hw);
		return ret;
	}
	pci_setup_ports(dev, d, hw, hws);
	// Also null when pci_setup_ports found no usable channel, so that case is reported as -ENOMEM
	// too.
	ide_host* host = ide_host_alloc(d, hws);
	if (!host) {
		kfree(hw);
		return -ENOMEM;
	}
	host->devs[0] = &dev->core_device;
	host->host_private = priv;
	// generic_remove finds the host here. The pointer is cleared again if registration fails,
	// because the host is then freed.
	dev_set_drvdata(&dev->core_device, host);
	unsigned irq;
	if (d->init_chipset)
		(void)d->init_chipset(dev);
	// A class code of 0x01018A has 0x8A & 5 = 0, so at least one channel is not native and the
	// device's irq does not apply. Zero makes the probe look for the line, with hwif_init falling
	// back to 14 or 15. With 0x01018F, dev->irq is used for both channels.
	if ((dev->class_code >> 8) == PCI_CLASS_STORAGE_IDE && (dev->class_code & 5) != 5) {
		printk("<6>%s %s: not 100%% native mode: will probe irqs later\n", d->name, pci_name(dev));
		irq = 0;
	} else {
		irq = dev->irq;
		if (!irq)
			printk("<4>%s %s: bad irq (%d): will probe later\n", d->name, pci_name(dev), irq);
		else
			printk("<6>%s %s: 100%% native mode on irq %d\n", d->name, pci_name(dev), irq);
	}
	for (ide_hw* h : hws)
		if (h)
			h->irq = irq;
	ret = ide_host_register(host, d, hws);
	if (ret) {
		dev_set_drvdata(&dev->core_device, nullptr);
		ide_host_free(host);
	}
	kfree(hw);
	return ret;
}

int generic_init_one(pci_dev* dev, const pci_id_entry* id)
{
	const ide_port_desc* d = &generic_chipsets[id->driver_data];
	if (!id->driver_data && !all_generic_ide)
		return -ENODEV;
	bool skip_io_check = false;
	// These two chips are driven through odd function numbers only; function 0 or 2 is refused.
	if ((dev->vendor == 0x1060 && dev->device == 0x886A) || (dev->vendor == 0x1045 && dev->device == 0xC558))
		if (!(pci_func_of(dev->slot_function) & 1))
			return -ENODEV;
	if (dev->vendor == 0x100B && dev->device == 0xD001 && (dev->class_code >> 8) != PCI_CLASS_STORAGE_IDE)
		return -ENODEV;
	// No table row names this vendor, so it arrives here through the class row and needs
	// all_generic_ide. Apart from device 0x2368, only function 1 is accepted.
	if (dev->vendor == 0x197B) {
		if (dev->device != 0x2368 && pci_func_of(dev->slot_function) != 1)
			return -ENODEV;
		skip_io_check = true;
	}
	if (!skip_io_check) {
		// Read before anything enables the device, so it still shows how the firmware left it. If
		// the read fails, command stays 0 and the controller is treated as disabled.
		u16 command = 0;
		(void)pci_read_config_word(dev, pci_reg::COMMAND, &command);
		if (!(command & PCI_COMMAND_IO)) {
			printk("<6>%s %s: skipping disabled controller\n", d->name, pci_name(dev));
			return -ENODEV;
		}
	}
	return pci_init_one(dev, d, nullptr);
}

void generic_remove(pci_dev* dev)
{
	// The host goes first: its drives and interrupt must be gone before the regions are given back
	// and the function stops decoding.
	auto* host = static_cast<ide_host*>(dev_get_drvdata(&dev->core_device));
	if (host)
		ide_host_remove(host);
	pci_release_regions(dev);
	pci_disable_device(dev);
}

pci_driver_record generic_pci_driver;

} // namespace

int ide_pci_generic_init()
{
	// Constructed on the first call, before registration, because pci_register_driver may probe
	// devices at once and the enable bits must be in place by then.
	static desc_init once;
	(void)once;
	generic_pci_driver.name = "PCI_IDE";
	generic_pci_driver.id_table = generic_pci_tbl;
	generic_pci_driver.probe = generic_init_one;
	generic_pci_driver.remove = generic_remove;
	return pci_register_driver(&generic_pci_driver);
}
