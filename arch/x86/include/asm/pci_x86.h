// The x86 PCI layer: configuration mechanisms, the PCI BIOS, interrupt
// routing through the "$PIR" table, the "pci=" values of the architecture,
// the start-up scan and survey, and the platform's chipset fix-ups.
#pragma once
#include <zuvex/pci.h>
#include <zuvex/types.h>

// pci_probe_mode bits.
constexpr u32 PCIMODE_BIOS = 0x1, PCIMODE_CONF1 = 0x2, PCIMODE_CONF2 = 0x4, PCIMODE_MMCONF = 0x8,
	PCIMODE_NO_EARLY = 0x10, PCIMODE_NO_CHECKS = 0x400, PCIMODE_PIRQ_MASK = 0x800,
	PCIMODE_ASSIGN_ROMS = 0x1000, PCIMODE_BIOS_IRQ = 0x2000, PCIMODE_RENUMBER = 0x4000,
	PCIMODE_SKIP_ISA_ALIGN = 0x8000, PCIMODE_USE_CRS = 0x10000, PCIMODE_IO_ECS = 0x40000,
	PCIMODE_NO_ROMS = 0x80000;
extern u32 pci_probe_mode;

// One way of reaching configuration space.
struct pci_raw_access {
	int (*read)(unsigned domain, unsigned bus, unsigned devfn, int reg, int len, u32* val);
	int (*write)(unsigned domain, unsigned bus, unsigned devfn, int reg, int len, u32 val);
};
extern const pci_raw_access cfg_mech1, cfg_mech2, cfg_bios;
extern const pci_raw_access* pci_base_access;
extern const pci_raw_access* pci_extended_access;
extern int pci_bios_last_bus;
extern int pci_bios_found;
extern int cf9_reset_allowed;
extern const pci_config_ops pci_root_config;

[[nodiscard]] int pci_cfg_raw_read(unsigned domain, unsigned bus, unsigned devfn, int reg, int len, u32* val);
int pci_cfg_raw_write(unsigned domain, unsigned bus, unsigned devfn, int reg, int len, u32 val);
int pci_extended_config_available();
// The access mechanisms' probes (direct.cpp, pcbios.cpp): which direct
// mechanism answers (0 none), the choice of one, the BIOS32 service.
int cfg_direct_probe();
void cfg_direct_select(int type);
void pci_bios32_probe();
// The resource survey after the scan (i386.cpp).
void pci_resource_survey();

// The mechanism-1 port sequence without lock, for the earliest start-up
// code and for the in-kernel tests of the mechanisms.
u8 early_pci_conf_read8(int bus, int slot, int func, int offset);
u16 early_pci_conf_read16(int bus, int slot, int func, int offset);
u32 early_pci_conf_read32(int bus, int slot, int func, int offset);
void early_pci_conf_write8(int bus, int slot, int func, int offset, u8 val);
void early_pci_conf_write16(int bus, int slot, int func, int offset, u16 val);
void early_pci_conf_write32(int bus, int slot, int func, int offset, u32 val);
bool early_pci_conf_usable();
void early_pci_dump_devices();
// The scan of bus 0 for chipsets that need a fix before the PCI layer runs.
void early_pci_quirks_run();
extern int pci_early_dump;

// The mechanism-1 address word and data port of a register (also used by the tests).
constexpr u32 pci_mech1_address(unsigned bus, unsigned devfn, unsigned reg)
{
	return 0x80000000u | ((reg & 0xF00) << 16) | (bus << 16) | (devfn << 8) | (reg & 0xFC);
}
constexpr u16 pci_mech1_data_port(unsigned reg, int len)
{
	return static_cast<u16>(0xCFC + (len == 1 ? (reg & 3) : len == 2 ? (reg & 2) : 0));
}

// The BIOS32 service directory.
struct __attribute__((packed)) bios32_directory {
	u32 signature;   // "_32_"
	u32 entry;       // physical
	u8 revision;
	u8 length;       // 16-byte units
	u8 checksum;
	u8 reserved[5];
};
static_assert(sizeof(bios32_directory) == 16);
constexpr u32 BIOS32_SIGNATURE = 0x5F32335F;   // "_32_"
constexpr u32 PCI_SERVICE = 0x49435024;        // "$PCI"
constexpr u32 PCI_SIGNATURE = 0x20494350;      // "PCI "
// Whether 16 bytes at p form a valid directory (signature, length, checksum).
bool bios32_directory_valid(const bios32_directory* d);

// The interrupt-routing table.
struct __attribute__((packed)) irq_info_pin {
	u8 link;
	u16 bitmap;
};
struct __attribute__((packed)) irq_info {
	u8 bus, devfn;
	irq_info_pin irq[4];
	u8 slot;
	u8 rfu;
};
static_assert(sizeof(irq_info) == 16);
struct __attribute__((packed)) irq_routing_table {
	u32 signature;   // "$PIR"
	u16 version;
	u16 size;
	u8 rtr_bus, rtr_devfn;
	u16 exclusive_irqs;
	u16 rtr_vendor, rtr_device;
	u32 miniport_data;
	u8 rfu[11];
	u8 checksum;
	irq_info slots[];
};
static_assert(sizeof(irq_routing_table) == 32);
constexpr u32 PIRQ_SIGNATURE = 0x52495024;   // "$PIR"
constexpr u16 PIRQ_VERSION = 0x0100;
[[nodiscard]] bool pirq_table_valid(const irq_routing_table* t);

// The PCI BIOS's routing calls.
int pcibios_set_irq_routing(pci_dev* d, int pin, int irq);
irq_routing_table* pcibios_get_irq_routing_table();

// Interrupt routing.
struct pirq_router_info {
	const char* name;
	u16 vendor, device;
	int (*get)(pci_dev* router, pci_dev* d, int link);
	int (*set)(pci_dev* router, pci_dev* d, int link, int irq);
};
// One router family's entry of the router list: vendor and a probe that
// fills the record for a device id it accepts.
struct pirq_router_entry {
	u16 vendor;
	bool (*probe)(pirq_router_info* r, pci_dev* router, u16 device);
};
extern const pirq_router_entry pirq_router_list[];
extern const unsigned pirq_router_count;
extern irq_routing_table* irq_route_table;
extern u32 pirq_table_phys;
extern u16 pirq_allowed_mask;
extern u16 level_irqs;
extern int irq_penalty[16];
extern pirq_router_info pirq_router;
extern pci_dev* pirq_router_function;
int pci_irq_routing_init();
int pirq_lookup_irq(pci_dev* d, int assign);
int pci_irq_enable_by_pirq(pci_dev* d);
void pci_isa_irq_penalize(int irq, int active);
void irq_set_level_triggered(unsigned irq);
// The router pairs, exported for the tests of their maps.
int pirq_piix_get(pci_dev*, pci_dev*, int);
int pirq_piix_set(pci_dev*, pci_dev*, int, int);
int pirq_ali_get(pci_dev*, pci_dev*, int);
int pirq_ali_set(pci_dev*, pci_dev*, int, int);
int pirq_ite_get(pci_dev*, pci_dev*, int);
int pirq_ite_set(pci_dev*, pci_dev*, int, int);
int pirq_via_get(pci_dev*, pci_dev*, int);
int pirq_via_set(pci_dev*, pci_dev*, int, int);
int pirq_via586_get(pci_dev*, pci_dev*, int);
int pirq_via586_set(pci_dev*, pci_dev*, int, int);
int pirq_opti_get(pci_dev*, pci_dev*, int);
int pirq_opti_set(pci_dev*, pci_dev*, int, int);
int pirq_sis_get(pci_dev*, pci_dev*, int);
int pirq_sis_set(pci_dev*, pci_dev*, int, int);
int pirq_cyrix_get(pci_dev*, pci_dev*, int);
int pirq_cyrix_set(pci_dev*, pci_dev*, int, int);
int pirq_vlsi_get(pci_dev*, pci_dev*, int);
int pirq_vlsi_set(pci_dev*, pci_dev*, int, int);
int pirq_amd756_get(pci_dev*, pci_dev*, int);
int pirq_amd756_set(pci_dev*, pci_dev*, int, int);

// Set-up.
struct pci_root_data {
	int domain;
	int node;
};
extern int pci_sort_mode;
extern int pci_max_latency;
extern int pci_scan_done;
extern pci_bus* pci_bus_zero;
pci_bus* pci_root_scan(int busnr);
pci_bus* pci_bus_scan_on_node(int busnr, const pci_config_ops* ops, int node);
pci_bus* pci_bus_scan_default(int busnr);
int pci_access_init();
int pci_subsys_start();
int pci_assign_resources_late();

// The platform's fix-up routines (rows of the PCI fix-up table).
void x86_fixup_ati_smbus_early(pci_dev* d);
void x86_fixup_cyrix5530(pci_dev* d);
void x86_fixup_nforce2_c1(pci_dev* d);
void x86_fixup_intel_transparent(pci_dev* d);
void x86_fixup_via_write_queue(pci_dev* d);
void x86_fixup_piix4_acpi_irq(pci_dev* d);
void x86_fixup_sis_latency(pci_dev* d);
void x86_fixup_ncr53c810(pci_dev* d);
void x86_fixup_umc_flags(pci_dev* d);
void x86_fixup_siemens_fixed(pci_dev* d);
void x86_fixup_i440kx_gx(pci_dev* d);
void x86_fixup_i450nx(pci_dev* d);
void x86_fixup_mch_pcie_port(pci_dev* d);
void x86_fixup_boot_video(pci_dev* d);
