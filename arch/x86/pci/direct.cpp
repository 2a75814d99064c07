// Configuration mechanisms 1 and 2 (the host bridge's index and data
// ports), their probes, and the unlocked mechanism-1 access of the
// earliest start-up code.
#include <asm/io.h>
#include <asm/pci_x86.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/ioport.h>
#include <zuvex/printk.h>
#include <zuvex/spinlock.h>

u32 pci_probe_mode = PCIMODE_BIOS | PCIMODE_CONF1 | PCIMODE_CONF2 | PCIMODE_MMCONF;
int cf9_reset_allowed;

// The index-and-data sequences of every raw access run under this lock
// with interrupts off: an interrupt handler's own access between our index
// write and data transfer would redirect our transfer.
spinlock_t pci_raw_config_lock;

namespace {

int mech1_read(unsigned, unsigned bus, unsigned devfn, int reg, int len, u32* val)
{
	if (bus > 255 || devfn > 255 || reg < 0 || reg > 4095) {
		*val = 0xFFFFFFFF;
		return -EINVAL;
	}
	spin_irqsave_guard g(&pci_raw_config_lock);
	outl(pci_mech1_address(bus, devfn, static_cast<unsigned>(reg)), 0xCF8);
	u16 port = pci_mech1_data_port(static_cast<unsigned>(reg), len);
	switch (len) {
	case 1: *val = inb(port); break;
	case 2: *val = inw(port); break;
	default: *val = inl(port); break;
	}
	return 0;
}

int mech1_write(unsigned, unsigned bus, unsigned devfn, int reg, int len, u32 val)
{
	if (bus > 255 || devfn > 255 || reg < 0 || reg > 4095)
		return -EINVAL;
	spin_irqsave_guard g(&pci_raw_config_lock);
	outl(pci_mech1_address(bus, devfn, static_cast<unsigned>(reg)), 0xCF8);
	u16 port = pci_mech1_data_port(static_cast<unsigned>(reg), len);
	switch (len) {
	case 1: outb(static_cast<u8>(val), port); break;
	case 2: outw(static_cast<u16>(val), port); break;
	default: outl(val, port); break;
	}
	return 0;
}

// Selects the function and bus, runs one access on the device's window
// port and closes the window again, all under the raw config lock.
template <typename Access>
int mech2_cycle(unsigned bus, unsigned devfn, int reg, Access access)
{
	unsigned dev = devfn >> 3, fn = devfn & 7;
	if (dev & 0x10)
		return PCIBIOS_DEVICE_NOT_FOUND;
	spin_irqsave_guard g(&pci_raw_config_lock);
	outb(static_cast<u8>(0xF0 | (fn << 1)), 0xCF8);
	outb(static_cast<u8>(bus), 0xCFA);
	u16 port = static_cast<u16>(0xC000 | (dev << 8) | static_cast<unsigned>(reg));
	access(port);
	outb(0, 0xCF8);
	return 0;
}

// Mechanism 2 maps the 16 devices of one bus into the window 0xC000-0xCFFF
// while the enable register selects a function.
int mech2_read(unsigned, unsigned bus, unsigned devfn, int reg, int len, u32* val)
{
	if (bus > 255 || devfn > 255 || reg < 0 || reg > 255) {
		*val = 0xFFFFFFFF;
		return -EINVAL;
	}
	return mech2_cycle(bus, devfn, reg, [&](u16 port) {
		switch (len) {
		case 1: *val = inb(port); break;
		case 2: *val = inw(port); break;
		default: *val = inl(port); break;
		}
	});
}

int mech2_write(unsigned, unsigned bus, unsigned devfn, int reg, int len, u32 val)
{
	if (bus > 255 || devfn > 255 || reg < 0 || reg > 255)
		return -EINVAL;
	return mech2_cycle(bus, devfn, reg, [&](u16 port) {
		switch (len) {
		case 1: outb(static_cast<u8>(val), port); break;
		case 2: outw(static_cast<u16>(val), port); break;
		default: outl(val, port); break;
		}
	});
}

// A mechanism that answers must also show a host bridge, a VGA function or
// an Intel or Compaq function on bus 0: some chipsets latch the index port
// without decoding configuration cycles.
bool __init cfg_sanity_check(const pci_raw_access* o)
{
	if (pci_probe_mode & PCIMODE_NO_CHECKS)
		return true;
	for (unsigned devfn = 0; devfn < 0x100; devfn++) {
		u32 x;
		if (o->read(0, 0, devfn, pci_reg::CLASS_DEVICE, 2, &x))
			continue;
		if (x == PCI_CLASS_BRIDGE_HOST || x == PCI_CLASS_DISPLAY_VGA)
			return true;
		if (o->read(0, 0, devfn, pci_reg::VENDOR_ID, 2, &x))
			continue;
		if (x == 0x8086 || x == 0x0E11)
			return true;
	}
	return false;
}

} // namespace

const pci_raw_access cfg_mech1 = { mech1_read, mech1_write };
const pci_raw_access cfg_mech2 = { mech2_read, mech2_write };

// Step 1 of the choice: which direct mechanism answers (0 none, 1 or 2).
int __init cfg_direct_probe()
{
	if (pci_probe_mode & PCIMODE_CONF1) {
		resource* region = request_region(0xCF8, 8, "PCI conf1");
		if (region) {
			bool works;
			{
				irq_save_guard g;
				outb(0x01, 0xCFB);
				u32 saved = inl(0xCF8);
				outl(0x80000000, 0xCF8);
				works = inl(0xCF8) == 0x80000000;
				outl(saved, 0xCF8);
			}
			if (works && cfg_sanity_check(&cfg_mech1)) {
				pci_base_access = &cfg_mech1;
				cf9_reset_allowed = 1;
				return 1;
			}
			release_region(0xCF8, 8);
		}
	}
	if (pci_probe_mode & PCIMODE_CONF2) {
		resource* region = request_region(0xCF8, 4, "PCI conf2");
		if (!region)
			return 0;
		resource* window = request_region(0xC000, 0x1000, "PCI conf2");
		if (window) {
			bool works;
			{
				irq_save_guard g;
				outb(0x00, 0xCFB);
				outb(0x00, 0xCF8);
				outb(0x00, 0xCFA);
				works = inb(0xCF8) == 0x00 && inb(0xCFA) == 0x00;
			}
			if (works && cfg_sanity_check(&cfg_mech2)) {
				pci_base_access = &cfg_mech2;
				cf9_reset_allowed = 1;
				return 2;
			}
			release_region(0xC000, 0x1000);
		}
		release_region(0xCF8, 4);
	}
	return 0;
}

// Step 4: a working direct mechanism is preferred over the BIOS.
void __init cfg_direct_select(int type)
{
	if (!type)
		return;
	printk(KERN_INFO "PCI: Using configuration type %d for base access\n", type);
	if (type == 2) {
		pci_base_access = &cfg_mech2;
		return;
	}
	pci_base_access = &cfg_mech1;
	if (!pci_extended_access && (pci_probe_mode & PCIMODE_IO_ECS)) {
		printk(KERN_INFO "PCI: Using configuration type 1 for extended access\n");
		pci_extended_access = &cfg_mech1;
	}
}

// Early access.

namespace {
constexpr u32 early_address(int bus, int slot, int func, int offset)
{
	return 0x80000000u | (static_cast<u32>(bus) << 16) | (static_cast<u32>(slot) << 11) |
		(static_cast<u32>(func) << 8) | static_cast<u32>(offset);
}
} // namespace

u8 early_pci_conf_read8(int bus, int slot, int func, int offset)
{
	outl(early_address(bus, slot, func, offset), 0xCF8);
	return inb(static_cast<u16>(0xCFC + (offset & 3)));
}
u16 early_pci_conf_read16(int bus, int slot, int func, int offset)
{
	outl(early_address(bus, slot, func, offset), 0xCF8);
	return inw(static_cast<u16>(0xCFC + (offset & 2)));
}
u32 early_pci_conf_read32(int bus, int slot, int func, int offset)
{
	outl(early_address(bus, slot, func, offset), 0xCF8);
	return inl(0xCFC);
}
void early_pci_conf_write8(int bus, int slot, int func, int offset, u8 val)
{
	outl(early_address(bus, slot, func, offset), 0xCF8);
	outb(val, static_cast<u16>(0xCFC + (offset & 3)));
}
void early_pci_conf_write16(int bus, int slot, int func, int offset, u16 val)
{
	outl(early_address(bus, slot, func, offset), 0xCF8);
	outw(val, static_cast<u16>(0xCFC + (offset & 2)));
}
void early_pci_conf_write32(int bus, int slot, int func, int offset, u32 val)
{
	outl(early_address(bus, slot, func, offset), 0xCF8);
	outl(val, 0xCFC);
}

bool early_pci_conf_usable()
{
	return (pci_probe_mode & (PCIMODE_CONF1 | PCIMODE_NO_EARLY)) == PCIMODE_CONF1;
}

namespace {
void __init early_pci_dump_function(int bus, int slot, int func)
{
	printk(KERN_INFO "PCI: %02x:%02x:%02x", bus, slot, func);
	for (int i = 0; i < 256; i += 4) {
		if (!(i & 0x0F))
			printk("\n%04x:", i);
		u32 v = early_pci_conf_read32(bus, slot, func, i);
		for (int j = 0; j < 4; j++) {
			printk(" %02x", v & 0xFF);
			v >>= 8;
		}
	}
	printk("\n");
}
} // namespace

void __init early_pci_dump_devices()
{
	if (!early_pci_conf_usable())
		return;
	for (int bus = 0; bus < 256; bus++)
		for (int slot = 0; slot < 32; slot++)
			for (int func = 0; func < 8; func++) {
				u32 cls = early_pci_conf_read32(bus, slot, func, pci_reg::CLASS_REVISION);
				if (cls == 0xFFFFFFFF)
					break;
				early_pci_dump_function(bus, slot, func);
				u8 type = early_pci_conf_read8(bus, slot, func, pci_reg::HEADER_TYPE);
				if (!(type & 0x80))
					break;
			}
}
