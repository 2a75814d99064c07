// Expansion ROMs: enabling the decoder, mapping the image and sizing it
// by the chain of images it holds.
#include "pci_internal.h"
#include <asm/io.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>

int pci_enable_rom(pci_dev* d)
{
	resource* res = &d->resources[PCI_ROM_RESOURCE];
	if (!res->flags)
		return -1;
	u32 v = pci_cfg32(d, d->rom_register);
	v &= 0x7FF;
	v |= res->start | PCI_ROM_ADDRESS_ENABLE;
	(void)pci_write_config_dword(d, d->rom_register, v);
	return 0;
}

void pci_disable_rom(pci_dev* d)
{
	u32 v = pci_cfg32(d, d->rom_register);
	(void)pci_write_config_dword(d, d->rom_register, v & ~PCI_ROM_ADDRESS_ENABLE);
}

// Follows the chain of images from the start of the mapping.  The
// pointers and lengths come from the ROM itself, so every read is checked
// against the mapped size first: an image or data structure that would
// lie beyond it ends the walk.
size_t pci_rom_size_walk(const volatile u8* rom, size_t mapped)
{
	size_t pos = 0;
	for (;;) {
		if (pos + 26 > mapped)
			break;
		const volatile u8* image = rom + pos;
		if (image[0] != 0x55) {
			printk(KERN_ERR "pci: Invalid ROM contents\n");
			break;
		}
		if (image[1] != 0xAA)
			break;
		size_t pds = image[24] | (static_cast<size_t>(image[25]) << 8);
		if (pos + pds + 22 > mapped)
			break;
		const volatile u8* data = image + pds;
		if (data[0] != 'P' || data[1] != 'C' || data[2] != 'I' || data[3] != 'R')
			break;
		bool last = data[21] & 0x80;
		size_t length = (data[16] | (static_cast<size_t>(data[17]) << 8)) * 512u;
		if (!length)
			break;
		pos += length;
		if (last || pos >= mapped)
			break;
	}
	return pos < mapped ? pos : mapped;
}

void* pci_map_rom(pci_dev* d, size_t* size)
{
	resource* res = &d->resources[PCI_ROM_RESOURCE];
	if (res->flags & PCI_RES_ROM_SHADOW) {
		*size = 0x20000;
		void* rom = ioremap_nocache(0xC0000, *size);
		if (!rom)
			return nullptr;
		*size = pci_rom_size_walk(static_cast<const volatile u8*>(rom), *size);
		return rom;
	}
	if (res->flags & (PCI_RES_ROM_COPY | PCI_RES_ROM_BIOS_COPY)) {
		*size = pci_resource_len(d, PCI_ROM_RESOURCE);
		return reinterpret_cast<void*>(static_cast<unsigned long>(res->start));
	}
	if (!res->parent && pci_assign_resource(d, PCI_ROM_RESOURCE))
		return nullptr;
	*size = pci_resource_len(d, PCI_ROM_RESOURCE);
	if (!*size)
		return nullptr;
	if (pci_enable_rom(d))
		return nullptr;
	void* rom = ioremap_nocache(res->start, *size);
	if (!rom) {
		if (!(res->flags & (PCI_RES_ROM_ENABLE | PCI_RES_ROM_SHADOW | PCI_RES_ROM_COPY)))
			pci_disable_rom(d);
		return nullptr;
	}
	*size = pci_rom_size_walk(static_cast<const volatile u8*>(rom), *size);
	return rom;
}

void pci_unmap_rom(pci_dev* d, void* rom)
{
	resource* res = &d->resources[PCI_ROM_RESOURCE];
	if (res->flags & (PCI_RES_ROM_COPY | PCI_RES_ROM_BIOS_COPY))
		return;
	iounmap(rom);
	if (!(res->flags & (PCI_RES_ROM_ENABLE | PCI_RES_ROM_SHADOW)))
		pci_disable_rom(d);
}

void pci_rom_copy_release(pci_dev* d)
{
	resource* res = &d->resources[PCI_ROM_RESOURCE];
	if (res->flags & PCI_RES_ROM_COPY) {
		kfree(reinterpret_cast<void*>(static_cast<unsigned long>(res->start)));
		res->flags &= ~PCI_RES_ROM_COPY;
		res->start = 0;
		res->end = 0;
	}
}
