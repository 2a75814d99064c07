// The PCI bus: functions and bus segments, configuration accessors,
// enumeration, device operations, resource assignment, drivers and the
// fix-up table.  The architecture layer (arch/x86/pci) supplies the
// configuration operations of the root buses and the architecture hooks.
#pragma once
#include <zuvex/device.h>
#include <zuvex/ioport.h>
#include <zuvex/list.h>
#include <zuvex/mutex.h>
#include <zuvex/rwsem.h>
#include <zuvex/spinlock.h>
#include <zuvex/types.h>
#include <zuvex/wait.h>

struct pci_bus;
struct pci_dev;
struct pci_slot_record;
struct proc_dir_entry;
struct vm_area_struct;
struct sysfs_bin_file;

// Configuration header registers.
namespace pci_reg {
constexpr int VENDOR_ID = 0x00, DEVICE_ID = 0x02, COMMAND = 0x04, STATUS = 0x06, CLASS_REVISION = 0x08,
	PROG_IF = 0x09, CLASS_DEVICE = 0x0A, CACHE_LINE_SIZE = 0x0C, LATENCY_TIMER = 0x0D, HEADER_TYPE = 0x0E,
	BAR0 = 0x10, CAPABILITY_LIST = 0x34, ROM_ADDRESS = 0x30, INTERRUPT_LINE = 0x3C, INTERRUPT_PIN = 0x3D,
	SUBSYSTEM_VENDOR_ID = 0x2C, SUBSYSTEM_ID = 0x2E;
// Type 1 (PCI-to-PCI bridge) header.
constexpr int PRIMARY_BUS = 0x18, SECONDARY_BUS = 0x19, SUBORDINATE_BUS = 0x1A, IO_BASE = 0x1C,
	IO_LIMIT = 0x1D, MEMORY_BASE = 0x20, MEMORY_LIMIT = 0x22, PREF_MEMORY_BASE = 0x24,
	PREF_MEMORY_LIMIT = 0x26, PREF_BASE_UPPER32 = 0x28, PREF_LIMIT_UPPER32 = 0x2C, IO_BASE_UPPER16 = 0x30,
	ROM_ADDRESS1 = 0x38, BRIDGE_CONTROL = 0x3E;
// Type 2 (CardBus bridge) header.
constexpr int CB_CAPABILITY_LIST = 0x14, CB_SUBSYSTEM_VENDOR_ID = 0x40, CB_SUBSYSTEM_ID = 0x42,
	CB_LEGACY_MODE_BASE = 0x44;
} // namespace pci_reg

constexpr u16 PCI_COMMAND_IO = 0x1, PCI_COMMAND_MEMORY = 0x2, PCI_COMMAND_MASTER = 0x4,
	PCI_COMMAND_INVALIDATE = 0x10, PCI_COMMAND_INTX_DISABLE = 0x400;
constexpr u16 PCI_STATUS_CAP_LIST = 0x10;
constexpr u16 PCI_BRIDGE_CTL_ISA = 0x04, PCI_BRIDGE_CTL_VGA = 0x08, PCI_BRIDGE_CTL_MASTER_ABORT = 0x20;
constexpr u8 PCI_HEADER_NORMAL = 0, PCI_HEADER_BRIDGE = 1, PCI_HEADER_CARDBUS = 2;
constexpr u32 PCI_ROM_ADDRESS_ENABLE = 1;

// 16-bit classes (base and sub-class).
constexpr u16 PCI_CLASS_STORAGE_IDE = 0x0101, PCI_CLASS_DISPLAY_VGA = 0x0300, PCI_CLASS_BRIDGE_HOST = 0x0600,
	PCI_CLASS_BRIDGE_PCI = 0x0604, PCI_CLASS_BRIDGE_CARDBUS = 0x0607, PCI_CLASS_SYSTEM_PIC = 0x0800;

// Capability identifiers.
constexpr int PCI_CAP_ID_PM = 0x01, PCI_CAP_ID_VPD = 0x03, PCI_CAP_ID_MSI = 0x05, PCI_CAP_ID_PCIX = 0x07,
	PCI_CAP_ID_HT = 0x08, PCI_CAP_ID_EXP = 0x10, PCI_CAP_ID_MSIX = 0x11, PCI_CAP_ID_AF = 0x13;
constexpr int PCI_EXT_CAP_ID_ARI = 14;

constexpr u32 PCI_ANY_ID = 0xFFFFFFFF;

// Configuration-access result codes (the PCI BIOS's).
constexpr int PCIBIOS_SUCCESSFUL = 0, PCIBIOS_DEVICE_NOT_FOUND = 0x86, PCIBIOS_BAD_REGISTER_NUMBER = 0x87;

// Resource flags of the PCI code beyond the resource tree's own.
constexpr u32 PCI_RES_ROM_ENABLE = 0x1, PCI_RES_ROM_SHADOW = 0x2, PCI_RES_ROM_COPY = 0x4,
	PCI_RES_ROM_BIOS_COPY = 0x8;
constexpr u32 PCI_RES_MEM_64 = 0x4, PCI_RES_MEM_PREFETCH_BIT = 0x8;
constexpr u32 RESOURCE_FIXED = 0x10, RESOURCE_PREFETCH = 0x1000, RESOURCE_READONLY = 0x2000,
	RESOURCE_CACHEABLE = 0x4000, RESOURCE_UNSET = 0x20000000;

// Resource indexes of a function.
constexpr int PCI_ROM_RESOURCE = 6, PCI_BRIDGE_RESOURCES = 7, PCI_NUM_RESOURCES = 12;
constexpr int PCI_BUS_NUM_WINDOWS = 16;

// Power states.
constexpr int PCI_D0 = 0, PCI_D1 = 1, PCI_D2 = 2, PCI_D3hot = 3, PCI_D3cold = 4, PCI_POWER_UNKNOWN = 5,
	PCI_POWER_ERROR = -1;

// Fix-up passes.
enum pci_fixup_pass : int {
	PCI_FIXUP_EARLY = 0, PCI_FIXUP_HEADER = 1, PCI_FIXUP_FINAL = 2, PCI_FIXUP_ENABLE = 3,
	PCI_FIXUP_RESUME = 4, PCI_FIXUP_SUSPEND = 5, PCI_FIXUP_RESUME_EARLY = 6,
};

// The configuration read/write pair of a bus.
struct pci_config_ops {
	int (*read)(pci_bus* bus, unsigned slot_function, int where, int size, u32* val);
	int (*write)(pci_bus* bus, unsigned slot_function, int where, int size, u32 val);
};

struct pci_vpd_ops;
struct pci_vpd_record {
	u32 length;
	const pci_vpd_ops* ops;
	sysfs_bin_file* file;
	mutex lock;
	u16 wait_flag;
	u8 cap;
	bool busy;
};
struct pci_vpd_ops {
	ssize_t (*read)(pci_dev*, int pos, int count, void* buf);
	ssize_t (*write)(pci_dev*, int pos, int count, const void* buf);
	void (*release)(pci_dev*);
};

struct pci_driver_record;

struct pci_dev {
	list_head bus_link;
	pci_bus* bus;
	pci_bus* secondary_bus;
	void* arch_data;
	proc_dir_entry* proc_entry;
	pci_slot_record* slot;
	u32 slot_function;
	u16 vendor, device;
	u16 subsystem_vendor, subsystem_device;
	u32 class_code;     // 24 bits: base, sub-class, programming interface
	u8 revision;
	u8 header_type;
	u8 express_port_type;
	u8 rom_register;
	u8 interrupt_pin;
	pci_driver_record* driver;
	u64 dma_mask;
	u32 max_segment_size, segment_boundary;
	int power_state;
	int pm_capability;
	unsigned pme_states : 5;
	unsigned d1_supported : 1;
	unsigned d2_supported : 1;
	unsigned no_d1d2 : 1;
	int channel_state;
	::device core_device;
	int config_size;
	unsigned irq;
	resource resources[PCI_NUM_RESOURCES];
	unsigned transparent : 1;
	unsigned multi_function : 1;
	unsigned added : 1;
	unsigned bus_master : 1;
	unsigned msi_forbidden : 1;
	unsigned user_config_blocked : 1;
	unsigned broken_parity_status : 1;
	unsigned msi_on : 1;
	unsigned msix_on : 1;
	unsigned ari_forwarding : 1;
	unsigned managed : 1;
	unsigned express : 1;
	unsigned state_saved : 1;
	u16 quirk_flags;
	int enable_count;
	u32 saved_config[16];
	list_head saved_capabilities;
	sysfs_bin_file* rom_file;
	int rom_file_enabled;
	sysfs_bin_file* resource_files[PCI_NUM_RESOURCES];
	sysfs_bin_file* resource_wc_files[PCI_NUM_RESOURCES];
	pci_vpd_record* vpd;
};

constexpr u16 PCI_QUIRK_INTX_MSI_BUG = 0x1, PCI_QUIRK_NO_D3HOT = 0x2;

inline pci_dev* to_pci_dev(device* d) { return container_of(d, &pci_dev::core_device); }
inline const char* pci_name(const pci_dev* d) { return dev_name(&d->core_device); }
inline unsigned pci_slot_of(unsigned slot_function) { return (slot_function >> 3) & 0x1F; }
inline unsigned pci_func_of(unsigned slot_function) { return slot_function & 7; }
constexpr unsigned pci_devfn(unsigned slot, unsigned func) { return ((slot & 0x1F) << 3) | (func & 7); }
inline u16 pci_class16(const pci_dev* d) { return static_cast<u16>(d->class_code >> 8); }
inline u32 pci_resource_len(const pci_dev* d, int bar)
{
	const resource& r = d->resources[bar];
	if (!r.start && !r.end)
		return 0;
	return r.end - r.start + 1;
}

struct pci_bus {
	list_head bus_link;
	pci_bus* parent;
	list_head children;
	list_head devices;
	pci_dev* bridge_dev;
	list_head slots;
	resource* windows[PCI_BUS_NUM_WINDOWS];
	const pci_config_ops* ops;
	void* arch_data;
	proc_dir_entry* proc_dir;
	u8 number, primary, secondary, subordinate;
	char name[48];
	u16 bridge_control;
	u16 inherited_flags;
	::device* host_device;
	::device class_device;
	void* legacy_io;
	void* legacy_mem;
	unsigned added : 1;
};

constexpr u16 PCI_BUS_FLAGS_NO_MSI = 0x1, PCI_BUS_FLAGS_NO_MMRBC = 0x2;

// The domain number of a bus: the first word of its arch_data.
inline int pci_domain_nr(const pci_bus* b) { return b->arch_data ? *static_cast<const int*>(b->arch_data) : 0; }

// Identifier tables of drivers.
struct pci_id_entry {
	u32 vendor, device, subvendor, subdevice;
	u32 class_code, class_mask;
	unsigned long driver_data;
};
static_assert(sizeof(pci_id_entry) == 28);

struct pci_dynamic_id {
	list_head node;
	pci_id_entry id;
};

struct pci_driver_record {
	list_head node;
	const char* name;
	const pci_id_entry* id_table;
	int (*probe)(pci_dev*, const pci_id_entry*);
	void (*remove)(pci_dev*);
	int (*suspend)(pci_dev*, int);
	int (*suspend_late)(pci_dev*, int);
	int (*resume_early)(pci_dev*);
	int (*resume)(pci_dev*);
	void (*shutdown)(pci_dev*);
	void* error_handlers;
	::driver drv;
	struct {
		spinlock_t lock;
		list_head list __guarded_by(lock);
	} dynids;
};

inline pci_driver_record* to_pci_driver(driver* d) { return container_of(d, &pci_driver_record::drv); }

// Globals of the core.
extern bus_type pci_bus_type;
extern list_head pci_root_buses;
extern rwsem pci_topology_sem;
extern spinlock_t pci_config_lock;
extern int pci_cache_line_words;
extern int pci_d3_delay_ms;
extern unsigned long pci_mem_start;
extern u32 cardbus_io_window_size, cardbus_mem_window_size;
extern int pci_domains_enabled;
extern u32 pci_pci_problems;
extern int pcie_mch_quirk;
// Set by the fix-ups: a host bridge of a board that hides the ICH SMBus;
// the root-complex block mapped between the halves of the ICH6 unhide; the
// device numbers on bus 0 of a VIA south bridge's VLink functions.
extern int smbus_hidden_by_board;
extern void* ich6_rcba_mapping;
extern int via_vlink_first, via_vlink_last;
// Enable/disable hooks of the interrupt routing (set by the architecture).
extern int (*pci_irq_enable_hook)(pci_dev*);
extern void (*pci_irq_disable_hook)(pci_dev*);

// Configuration accessors (bus level and function level).
[[nodiscard]] int pci_bus_read_config_byte(pci_bus* bus, unsigned devfn, int where, u8* val);
[[nodiscard]] int pci_bus_read_config_word(pci_bus* bus, unsigned devfn, int where, u16* val);
[[nodiscard]] int pci_bus_read_config_dword(pci_bus* bus, unsigned devfn, int where, u32* val);
int pci_bus_write_config_byte(pci_bus* bus, unsigned devfn, int where, u8 val);
int pci_bus_write_config_word(pci_bus* bus, unsigned devfn, int where, u16 val);
int pci_bus_write_config_dword(pci_bus* bus, unsigned devfn, int where, u32 val);
// Function-level forms: a failed read leaves 0 in the value, so callers
// that act on what they read may ignore the code.
inline int pci_read_config_byte(pci_dev* d, int where, u8* v) { return pci_bus_read_config_byte(d->bus, d->slot_function, where, v); }
inline int pci_read_config_word(pci_dev* d, int where, u16* v) { return pci_bus_read_config_word(d->bus, d->slot_function, where, v); }
inline int pci_read_config_dword(pci_dev* d, int where, u32* v) { return pci_bus_read_config_dword(d->bus, d->slot_function, where, v); }
inline int pci_write_config_byte(pci_dev* d, int where, u8 v) { return pci_bus_write_config_byte(d->bus, d->slot_function, where, v); }
inline int pci_write_config_word(pci_dev* d, int where, u16 v) { return pci_bus_write_config_word(d->bus, d->slot_function, where, v); }
inline int pci_write_config_dword(pci_dev* d, int where, u32 v) { return pci_bus_write_config_dword(d->bus, d->slot_function, where, v); }
// The same, returning the value (0 after a failure).
u8 pci_cfg8(pci_dev* d, int where);
u16 pci_cfg16(pci_dev* d, int where);
u32 pci_cfg32(pci_dev* d, int where);

// User accessors: wait while the function is blocked; failed reads give all ones.
int pci_user_config_read8(pci_dev* d, int where, u8* val);
int pci_user_config_read16(pci_dev* d, int where, u16* val);
int pci_user_config_read32(pci_dev* d, int where, u32* val);
int pci_user_config_write8(pci_dev* d, int where, u8 val);
int pci_user_config_write16(pci_dev* d, int where, u16 val);
int pci_user_config_write32(pci_dev* d, int where, u32 val);
void pci_block_user_cfg_access(pci_dev* d);
void pci_unblock_user_cfg_access(pci_dev* d);

// Vital product data.
ssize_t pci_read_vpd(pci_dev* d, loff_t pos, size_t count, void* buf);
ssize_t pci_write_vpd(pci_dev* d, loff_t pos, size_t count, const void* buf);
[[nodiscard]] int pci_vpd_truncate(pci_dev* d, size_t size);
void pci_vpd_init(pci_dev* d);
void pci_vpd_release(pci_dev* d);

// Enumeration.
pci_bus* pci_scan_bus_parented(device* parent, int bus, const pci_config_ops* ops, void* arch_data);
unsigned pci_scan_child_bus(pci_bus* bus);
int pci_scan_slot(pci_bus* bus, unsigned devfn);
pci_dev* pci_scan_single_device(pci_bus* bus, unsigned devfn);
pci_dev* alloc_pci_dev();
unsigned pci_scan_bridge(pci_bus* bus, pci_dev* dev, unsigned max, int pass);
pci_bus* pci_add_new_bus(pci_bus* parent, pci_dev* dev, int busnr);
void pci_bus_add_devices(pci_bus* bus);
[[nodiscard]] int pci_bus_add_device(pci_dev* d);
bool no_pci_devices();
unsigned pci_bus_max_busnr(pci_bus* bus);
void pci_enable_bridges(pci_bus* bus);
void pci_bus_walk(pci_bus* top, int (*cb)(pci_dev*, void*), void* data);
void pci_stop_bus_device(pci_dev* d);
void pci_remove_bus_device(pci_dev* d);
void pci_remove_behind_bridge(pci_dev* d);
void pci_remove_bus(pci_bus* b);
void pci_devices_sort_breadth_first();
void pci_bridge_windows_read(pci_bus* child);
int pci_bar_size_probe(pci_dev* d, int index, int pos, bool rom);

// Device operations.
int pci_find_capability(pci_dev* d, int cap);
int pci_find_next_capability(pci_dev* d, u8 pos, int cap);
int pci_bus_find_capability(pci_bus* bus, unsigned devfn, int cap);
int pci_find_ext_capability(pci_dev* d, int cap);
int pci_find_ht_capability(pci_dev* d, int ht_cap);
int pci_find_next_ht_capability(pci_dev* d, int pos, int ht_cap);
[[nodiscard]] int pcie_set_readrq(pci_dev* d, int rq);
int pcie_get_readrq(pci_dev* d);
[[nodiscard]] int pcix_set_mmrbc(pci_dev* d, int mmrbc);
int pcix_get_mmrbc(pci_dev* d);
int pcix_get_max_mmrbc(pci_dev* d);
int pci_set_pcie_reset_state(pci_dev* d, int state);
int pci_set_power_state(pci_dev* d, int state);
int pci_choose_state(pci_dev* d, int message);
int pci_target_state(pci_dev* d);
int pci_prepare_to_sleep(pci_dev* d);
int pci_back_from_sleep(pci_dev* d);
bool pci_pme_capable(pci_dev* d, int state);
void pci_pme_active(pci_dev* d, bool enable);
int pci_enable_wake(pci_dev* d, int state, int enable);
int pci_wake_from_d3(pci_dev* d, bool enable);
int pci_save_state(pci_dev* d);
int pci_restore_state(pci_dev* d);
[[nodiscard]] int pci_enable_device(pci_dev* d);
[[nodiscard]] int pci_enable_device_io(pci_dev* d);
[[nodiscard]] int pci_enable_device_mem(pci_dev* d);
[[nodiscard]] int pci_reenable_device(pci_dev* d);
void pci_disable_device(pci_dev* d);
[[nodiscard]] int pcim_enable_device(pci_dev* d);
void pcim_pin_device(pci_dev* d);
void pci_set_master(pci_dev* d);
void pci_clear_master(pci_dev* d);
[[nodiscard]] int pci_set_mwi(pci_dev* d);
[[nodiscard]] int pci_try_set_mwi(pci_dev* d);
void pci_clear_mwi(pci_dev* d);
void pci_intx(pci_dev* d, int enable);
void pci_msi_disable_raw(pci_dev* d);
[[nodiscard]] int pci_set_dma_mask(pci_dev* d, u64 mask);
[[nodiscard]] int pci_set_consistent_dma_mask(pci_dev* d, u64 mask);
int pci_set_dma_max_seg_size(pci_dev* d, unsigned size);
int pci_set_dma_seg_boundary(pci_dev* d, unsigned long mask);
[[nodiscard]] int pci_request_region(pci_dev* d, int bar, const char* name);
[[nodiscard]] int pci_request_region_exclusive(pci_dev* d, int bar, const char* name);
void pci_release_region(pci_dev* d, int bar);
[[nodiscard]] int pci_request_selected_regions(pci_dev* d, int mask, const char* name);
[[nodiscard]] int pci_request_selected_regions_exclusive(pci_dev* d, int mask, const char* name);
void pci_release_selected_regions(pci_dev* d, int mask);
[[nodiscard]] int pci_request_regions(pci_dev* d, const char* name);
[[nodiscard]] int pci_request_regions_exclusive(pci_dev* d, const char* name);
void pci_release_regions(pci_dev* d);
int pci_select_bars(pci_dev* d, u32 flags);
void* pci_ioremap_bar(pci_dev* d, int bar);
int pci_reset_function(pci_dev* d);
int pci_execute_reset_function(pci_dev* d);
int pci_function_reset(pci_dev* d, bool probe);
int pci_interrupt_pin_swizzle(pci_dev* d, int pin);
int pci_interrupt_pin_at_root(pci_dev* d, pci_dev** bridge);
int pci_swizzle_to_root_slot(pci_dev* d, int* pin);
int pci_lost_interrupt(pci_dev* d);
void pci_capability_buffers_alloc(pci_dev* d);
void pci_pm_capability_read(pci_dev* d);
void pci_ari_enable(pci_dev* d);

// Resource assignment and ROMs.
[[nodiscard]] int pci_bus_alloc_resource(pci_bus* bus, resource* res, u32 size, u32 align, u32 min,
	u32 type_mask, resource_align_fn alignf, void* alignf_data);
resource* pci_find_parent_resource(const pci_dev* d, resource* res);
[[nodiscard]] int pci_assign_resource(pci_dev* d, int index);
void pci_bar_write_back(pci_dev* d, int index);
int pci_bar_register_of(pci_dev* d, int index, bool* is_rom);
[[nodiscard]] int pci_resource_claim_in_root(pci_dev* d, int index);
[[nodiscard]] int pci_command_enable_for_bars(pci_dev* d, int mask);
void pci_bus_size_bridges(pci_bus* bus);
void pci_bus_assign_resources(pci_bus* bus);
void pci_setup_cardbus(pci_bus* bus);
void pci_assign_all_unassigned();
void pci_bridge_windows_write(pci_bus* bus);
void* pci_map_rom(pci_dev* d, size_t* size);
void pci_unmap_rom(pci_dev* d, void* rom);
int pci_enable_rom(pci_dev* d);
void pci_disable_rom(pci_dev* d);
void pci_rom_copy_release(pci_dev* d);
size_t pci_rom_size_walk(const volatile u8* rom, size_t mapped);
void pci_option_parse(char* str);

// Drivers and searches.
[[nodiscard]] int __pci_register_driver(pci_driver_record* drv, module* owner, const char* mod_name);
inline int pci_register_driver(pci_driver_record* drv) { return __pci_register_driver(drv, nullptr, nullptr); }
void pci_unregister_driver(pci_driver_record* drv);
const pci_id_entry* pci_match_id(const pci_id_entry* ids, pci_dev* d);
pci_dev* pci_dev_get(pci_dev* d);
void pci_dev_put(pci_dev* d);
pci_driver_record* pci_dev_driver(pci_dev* d);
pci_dev* pci_get_subsys(u32 vendor, u32 device, u32 ss_vendor, u32 ss_device, pci_dev* from);
pci_dev* pci_get_device(u32 vendor, u32 device, pci_dev* from);
pci_dev* pci_get_class(u32 class_code, pci_dev* from);
pci_dev* pci_get_bus_and_slot(unsigned bus, unsigned devfn);
pci_dev* pci_get_slot(pci_bus* bus, unsigned devfn);
int pci_dev_present(const pci_id_entry* ids);
pci_bus* pci_find_next_bus(const pci_bus* from);
pci_bus* pci_find_bus(int domain, int busnr);
ssize_t pci_new_id_store(driver* drv, const char* buf, size_t count);

// User views.
// Reads count configuration bytes from pos in the registers' own widths.
void pci_config_bytes_read(pci_dev* d, unsigned pos, size_t count, u8* out);
[[nodiscard]] int pci_sysfs_files_create(pci_dev* d);
void pci_sysfs_files_remove(pci_dev* d);
int pci_proc_file_attach(pci_dev* d);
int pci_proc_file_detach(pci_dev* d);
void pci_proc_bus_detach(pci_bus* b);
int pci_function_uevent(device* dev, uevent_env* env);
extern device_attr_file pci_dev_attr_files[];

// Physical slots.
struct pci_slot_record {
	pci_bus* bus;
	list_head list;
	void* hotplug;
	u8 number;
	kobject kobj;
};
extern kset* pci_slots_kset;
pci_slot_record* pci_create_slot(pci_bus* parent, int slot_nr, const char* name, void* hotplug);
void pci_destroy_slot(pci_slot_record* slot);
void pci_renumber_slot(pci_slot_record* slot, int slot_nr);

// Fix-ups.
struct pci_fixup_entry {
	u16 vendor, device;
	void (*hook)(pci_dev*);
};
static_assert(sizeof(pci_fixup_entry) == 8);
void pci_fixup_device(int pass, pci_dev* d);
void fixup_claim_io_region(pci_dev* d, u32 base, u32 size, int index, const char* name);
void fixup_report_io_range(pci_dev* d, const char* name, int reg, u32 enable);
void fixup_report_mem_range(pci_dev* d, const char* name, int reg, u32 enable);
void fixup_usb_handoff(pci_dev* d);
int uhci_check_and_reset_hc(pci_dev* d, unsigned long base);
void uhci_reset_hc(pci_dev* d, unsigned long base);

// Architecture hooks (arch/x86/pci).
void pci_arch_fixup_bus(pci_bus* b);
void pcibios_align_resource(void* data, resource* res, u32 size, u32 align);
void pci_arch_set_master(pci_dev* d);
[[nodiscard]] int pci_arch_enable_device(pci_dev* d, int mask);
void pci_arch_disable_device(pci_dev* d);
int pci_arch_renumber_buses();
char* pci_arch_option(char* token);
[[nodiscard]] int pci_resource_mmap(pci_dev* d, vm_area_struct* vma, int space, int write_combine);
// Messages about a function.
#define pci_printk(level, pdev, fmt, ...) dev_printk(level, &(pdev)->core_device, fmt, ##__VA_ARGS__)
