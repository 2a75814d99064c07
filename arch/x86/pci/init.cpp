// The choice of the configuration access at start-up, the raw access that
// everything else goes through, and the extended registers of AMD
// family 10h and later.
#include <asm/msr.h>
#include <asm/pci_x86.h>
#include <asm/processor.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/printk.h>

const pci_raw_access* pci_base_access;
const pci_raw_access* pci_extended_access;
int pci_bios_last_bus = -1;

int pci_cfg_raw_read(unsigned domain, unsigned bus, unsigned devfn, int reg, int len, u32* val)
{
	if (domain == 0 && reg >= 0 && reg < 256 && pci_base_access)
		return pci_base_access->read(0, bus, devfn, reg, len, val);
	if (pci_extended_access)
		return pci_extended_access->read(domain, bus, devfn, reg, len, val);
	return -EINVAL;
}

int pci_cfg_raw_write(unsigned domain, unsigned bus, unsigned devfn, int reg, int len, u32 val)
{
	if (domain == 0 && reg >= 0 && reg < 256 && pci_base_access)
		return pci_base_access->write(0, bus, devfn, reg, len, val);
	if (pci_extended_access)
		return pci_extended_access->write(domain, bus, devfn, reg, len, val);
	return -EINVAL;
}

int pci_extended_config_available() { return pci_extended_access != nullptr; }

namespace {
int root_read(pci_bus* bus, unsigned devfn, int where, int size, u32* val)
{
	return pci_cfg_raw_read(static_cast<unsigned>(pci_domain_nr(bus)), bus->number, devfn, where, size, val);
}
int root_write(pci_bus* bus, unsigned devfn, int where, int size, u32 val)
{
	return pci_cfg_raw_write(static_cast<unsigned>(pci_domain_nr(bus)), bus->number, devfn, where, size, val);
}
} // namespace

const pci_config_ops pci_root_config = { root_read, root_write };

int __init pci_access_init()
{
	int type = cfg_direct_probe();
	pci_bios32_probe();
	cfg_direct_select(type);
	if (!pci_base_access && !pci_extended_access)
		printk(KERN_ERR "PCI: Fatal: No config space access function found\n");
	return 0;
}

namespace {

constexpr u32 MSR_AMD64_NB_CFG = 0xC001001F;
constexpr unsigned ENABLE_CF8_EXT_CFG = 46;


void amd_ecs_enable()
{
	u64 reg = msr_read(MSR_AMD64_NB_CFG);
	if (!(reg & (1ull << ENABLE_CF8_EXT_CFG))) {
		reg |= 1ull << ENABLE_CF8_EXT_CFG;
		msr_write(MSR_AMD64_NB_CFG, reg);
	}
}

int __init amd_ecs_init()
{
	if (boot_cpu_data.vendor != VENDOR_AMD || boot_cpu_data.family < 0x10)
		return 0;
	amd_ecs_enable();
	pci_probe_mode |= PCIMODE_IO_ECS;
	return 0;
}

} // namespace

// A processor coming online gets the same switch (action codes 2 and 0x12).
int amd_ecs_cpu_notify(unsigned long action)
{
	if (action == 2 || action == 0x12)
		amd_ecs_enable();
	return 1;
}

// The AMD switch must be in place before the access is chosen.
arch_initcall(amd_ecs_init);
arch_initcall(pci_access_init);
