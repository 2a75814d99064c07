// What user space sees of a function in sysfs: the text attributes of the
// bus type, the binary configuration, resource, ROM and VPD files, and
// the uevent variables.
#include "pci_internal.h"
#include <asm/page.h>
#include <zuvex/bug.h>
#include <zuvex/capability.h>
#include <zuvex/mm.h>
#include <zuvex/sched.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/sysfs.h>

// Gives user space text and binary files for each PCI function and fills in its uevents. Text
// attributes are static and sit in one table; the config files are static too, while BAR, ROM and
// VPD files are allocated per function and recorded in it so that removal can find them.
// pci_sysfs_ready holds back file creation until the late initcall sets it and then makes the
// files for the functions already found. Reads and writes are clamped to the file's size before
// they reach the hardware.
bool pci_sysfs_ready;

// Configuration space, gathered byte, word, dword in the register's own
// widths (a leading odd byte, a word up to the dword boundary, dwords, then
// a trailing word and byte), stored lowest byte first.
void pci_config_bytes_read(pci_dev* d, unsigned pos, size_t left, u8* out)
{
	// The caller has already limited pos and left to the configuration space. Reading 6 bytes from
	// offset 1 takes a byte at 1, a word at 2, a word at 4 and a byte at 6.
	if ((pos & 1) && left) {
		u8 v;
		(void)pci_user_config_read8(d, static_cast<int>(pos), &v);
		*out++ = v;
		pos++;
		left--;
	}
	// With exactly two bytes left the word is read by the tail step instead, which does the same
	// access.
	if ((pos & 3) && left > 2) {
		u16 v;
		(void)pci_user_config_read16(d, static_cast<int>(pos), &v);
		*out++ = static_cast<u8>(v);
		*out++ = static_cast<u8>(v >> 8);
		pos += 2;
		left -= 2;
	}
	while (left > 3) {
		u32 v;
		(void)pci_user_config_read32(d, static_cast<int>(pos), &v);
		for (int i = 0; i < 4; i++)
			*out++ = static_cast<u8>(v >> (8 * i));
		pos += 4;
		left -= 4;
	}
	if (left >= 2) {
		u16 v;
		(void)pci_user_config_read16(d, static_cast<int>(pos), &v);
		*out++ = static_cast<u8>(v);
		*out++ = static_cast<u8>(v >> 8);
		pos += 2;
		left -= 2;
	}
	if (left) {
		u8 v;
		(void)pci_user_config_read8(d, static_cast<int>(pos), &v);
		*out = v;
	}
}

namespace {

pci_dev* dev_of(kobject* k) { return to_pci_dev(kobj_to_dev(k)); }

ssize_t resource_show(device* dev, device_attr_file*, char* buf)
{
	pci_dev* d = to_pci_dev(dev);
	// A bridge also lists its window resources; other functions stop after the ROM. Unused entries
	// still print as zeros, so the line number always tells the resource index.
	int max = d->secondary_bus ? PCI_NUM_RESOURCES : PCI_ROM_RESOURCE + 1;
	char* p = buf;
	for (int i = 0; i < max; i++) {
		resource* r = &d->resources[i];
		p += snprintf(p, SYSFS_PAGE - static_cast<size_t>(p - buf), "0x%016llx 0x%016llx 0x%016llx\n",
			static_cast<unsigned long long>(r->start), static_cast<unsigned long long>(r->end),
			static_cast<unsigned long long>(r->flags));
	}
	return p - buf;
}

// Makes one show function per field. The generated names, such as vendor_show, are those used in
// pci_dev_attr_files.
#define PCI_HEX_ATTR(field, fmt) \
	ssize_t field##_show(device* dev, device_attr_file*, char* buf) \
	{ \
		return snprintf(buf, SYSFS_PAGE, fmt, to_pci_dev(dev)->field); \
	}
PCI_HEX_ATTR(vendor, "0x%04x\n")
PCI_HEX_ATTR(device, "0x%04x\n")
PCI_HEX_ATTR(subsystem_vendor, "0x%04x\n")
PCI_HEX_ATTR(subsystem_device, "0x%04x\n")
PCI_HEX_ATTR(class_code, "0x%06x\n")
PCI_HEX_ATTR(irq, "%u\n")
#undef PCI_HEX_ATTR

ssize_t local_cpus_show(device*, device_attr_file*, char* buf) { return snprintf(buf, SYSFS_PAGE - 2, "1\n"); }
// Like the mask of 1 above, this names CPU 0 whatever the device.
ssize_t local_cpulist_show(device*, device_attr_file*, char* buf) { return snprintf(buf, SYSFS_PAGE - 2, "0\n"); }

// User space matches this string against module aliases, so it must stay the same as the MODALIAS
// built in pci_function_uevent. Class 0x020000 ends it with "bc02sc00i00".
ssize_t modalias_show(device* dev, device_attr_file*, char* buf)
{
	pci_dev* d = to_pci_dev(dev);
	return snprintf(buf, SYSFS_PAGE, "pci:v%08Xd%08Xsv%08Xsd%08Xbc%02Xsc%02Xi%02x\n", d->vendor, d->device,
		d->subsystem_vendor, d->subsystem_device, (d->class_code >> 16) & 0xFF, (d->class_code >> 8) & 0xFF,
		d->class_code & 0xFF);
}

ssize_t enable_show(device* dev, device_attr_file*, char* buf)
{
	return snprintf(buf, SYSFS_PAGE, "%u\n", to_pci_dev(dev)->enable_count);
}

// A nonzero number enables the device and 0 disables it. Each successful enable is counted, so as
// many zeros are needed to undo several ones. A malformed number is reported before the privilege
// check.
ssize_t enable_store(device* dev, device_attr_file*, const char* buf, size_t count)
{
	// The input is copied to get a terminated string and to cut off the newline that echo adds. At
	// most 23 bytes are looked at.
	char tmp[24];
	size_t n = count < sizeof(tmp) - 1 ? count : sizeof(tmp) - 1;
	memcpy(tmp, buf, n);
	tmp[n] = 0;
	if (n && tmp[n - 1] == '\n')
		tmp[n - 1] = 0;
	unsigned long val;
	int r = strict_strtoul(tmp, 0, &val);
	if (r)
		return r;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	pci_dev* d = to_pci_dev(dev);
	if (val) {
		r = pci_enable_device(d);
		if (r)
			return r;
	} else if (d->enable_count) {
		pci_disable_device(d);
	} else {
		// Refuses to disable a device that isn't enabled, so the count can't drop below zero from
		// here.
		return -EIO;
	}
	return static_cast<ssize_t>(count);
}

ssize_t broken_parity_status_show(device* dev, device_attr_file*, char* buf)
{
	return snprintf(buf, SYSFS_PAGE, "%u\n", to_pci_dev(dev)->broken_parity_status);
}

ssize_t broken_parity_status_store(device* dev, device_attr_file*, const char* buf, size_t count)
{
	char* end;
	unsigned long val = simple_strtoul(buf, &end, 0);
	if (end == buf)
		return -EINVAL;
	to_pci_dev(dev)->broken_parity_status = val != 0;
	return static_cast<ssize_t>(count);
}

ssize_t msi_bus_show(device* dev, device_attr_file*, char* buf)
{
	pci_dev* d = to_pci_dev(dev);
	if (!d->secondary_bus)
		return 0;
	return snprintf(buf, SYSFS_PAGE, "%u\n", (d->secondary_bus->inherited_flags & PCI_BUS_FLAGS_NO_MSI) ? 0 : 1);
}

// Sets whether devices below a bridge may use MSI. For a function without a secondary bus the
// write is accepted and ignored.
ssize_t msi_bus_store(device* dev, device_attr_file*, const char* buf, size_t count)
{
	char* end;
	unsigned long val = simple_strtoul(buf, &end, 0);
	if (end == buf)
		return -EINVAL;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	pci_dev* d = to_pci_dev(dev);
	if (!d->secondary_bus)
		return static_cast<ssize_t>(count);
	bool allowed = !(d->secondary_bus->inherited_flags & PCI_BUS_FLAGS_NO_MSI);
	if (allowed != (val != 0)) {
		// The flag has the opposite sense of the value written. Toggling is right because this is
		// reached just when the state differs: writing 0 while MSI is allowed sets
		// PCI_BUS_FLAGS_NO_MSI.
		d->secondary_bus->inherited_flags ^= PCI_BUS_FLAGS_NO_MSI;
		printk(KERN_WARNING "pci %s: forced subordinate bus to%s support MSI, bad things could happen\n",
			pci_name(d), val ? "" : " not");
	}
	return static_cast<ssize_t>(count);
}

ssize_t config_read(kobject* k, sysfs_bin_file*, char* buf, loff_t off, size_t count)
{
	pci_dev* d = dev_of(k);
	// Unprivileged readers get the standard header alone, 64 bytes or 128 for CardBus. Registers
	// beyond it need CAP_SYS_ADMIN, as reading some of them can upset a device.
	unsigned size = 64;
	if (capable(CAP_SYS_ADMIN))
		size = static_cast<unsigned>(d->config_size);
	else if (d->header_type == PCI_HEADER_CARDBUS)
		size = 128;
	if (off < 0 || off > size)
		return 0;
	// Shortens a read that runs over the end: offset 250 and count 16 in a 256-byte space give 6
	// bytes.
	if (off + static_cast<loff_t>(count) > size)
		count = size - static_cast<size_t>(off);
	pci_config_bytes_read(d, static_cast<unsigned>(off), count, reinterpret_cast<u8*>(buf));
	return static_cast<ssize_t>(count);
}

// Splits the data into aligned accesses just as pci_config_bytes_read does, so that both use the
// same widths for the same range. Returns the clamped count.
ssize_t config_write(kobject* k, sysfs_bin_file*, char* buf, loff_t off, size_t count)
{
	pci_dev* d = dev_of(k);
	unsigned size = static_cast<unsigned>(d->config_size);
	if (off < 0 || off > size)
		return 0;
	if (off + static_cast<loff_t>(count) > size)
		count = size - static_cast<size_t>(off);
	unsigned pos = static_cast<unsigned>(off);
	size_t left = count;
	const u8* in = reinterpret_cast<const u8*>(buf);
	if ((pos & 1) && left) {
		(void)pci_user_config_write8(d, static_cast<int>(pos), in[0]);
		in++;
		pos++;
		left--;
	}
	if ((pos & 3) && left > 2) {
		(void)pci_user_config_write16(d, static_cast<int>(pos), static_cast<u16>(in[0] | (in[1] << 8)));
		in += 2;
		pos += 2;
		left -= 2;
	}
	while (left > 3) {
		// Lowest byte first: 78 56 34 12 becomes 0x12345678. The cast keeps the top byte from
		// being shifted into the sign bit of an int.
		u32 v = in[0] | (in[1] << 8) | (in[2] << 16) | (static_cast<u32>(in[3]) << 24);
		(void)pci_user_config_write32(d, static_cast<int>(pos), v);
		in += 4;
		pos += 4;
		left -= 4;
	}
	if (left >= 2) {
		(void)pci_user_config_write16(d, static_cast<int>(pos), static_cast<u16>(in[0] | (in[1] << 8)));
		in += 2;
		pos += 2;
		left -= 2;
	}
	if (left)
		(void)pci_user_config_write8(d, static_cast<int>(pos), in[0]);
	return static_cast<ssize_t>(count);
}

// Works after rom_write has enabled the file, and gives -EINVAL until then. The ROM is mapped for
// the length of one read, and each path after a successful mapping must unmap it.
ssize_t rom_read(kobject* k, sysfs_bin_file*, char* buf, loff_t off, size_t count)
{
	pci_dev* d = dev_of(k);
	if (!d->rom_file_enabled)
		return -EINVAL;
	size_t size;
	void* rom = pci_map_rom(d, &size);
	if (!rom)
		return -EIO;
	if (!size) {
		pci_unmap_rom(d, rom);
		return -EIO;
	}
	if (off < 0 || static_cast<size_t>(off) >= size) {
		count = 0;
	} else {
		if (off + count > size)
			count = size - static_cast<size_t>(off);
		// Device memory is read byte by byte through a volatile pointer, so accesses are neither
		// dropped nor combined.
		const volatile u8* src = static_cast<const volatile u8*>(rom) + off;
		for (size_t i = 0; i < count; i++)
			buf[i] = static_cast<char>(src[i]);
	}
	pci_unmap_rom(d, rom);
	return static_cast<ssize_t>(count);
}

ssize_t rom_write(kobject* k, sysfs_bin_file*, char* buf, loff_t off, size_t count)
{
	pci_dev* d = dev_of(k);
	// Two bytes at offset 0 starting with '0', as "echo 0" sends, turn reading off. Any other
	// write turns it on.
	d->rom_file_enabled = !(off == 0 && count == 2 && buf[0] == '0');
	return static_cast<ssize_t>(count);
}

// Limits the range to the length the file was created with; at the end count becomes 0.
// pci_read_vpd then supplies both the data and the return value.
ssize_t vpd_read_file(kobject* k, sysfs_bin_file* b, char* buf, loff_t off, size_t count)
{
	if (off > b->size)
		return 0;
	if (count > b->size - off)
		count = static_cast<size_t>(b->size - off);
	return pci_read_vpd(dev_of(k), off, count, buf);
}

ssize_t vpd_write_file(kobject* k, sysfs_bin_file* b, char* buf, loff_t off, size_t count)
{
	if (off > b->size)
		return 0;
	if (count > b->size - off)
		count = static_cast<size_t>(b->size - off);
	return pci_write_vpd(dev_of(k), off, count, buf);
}

// Which BAR a "resource%d" file maps.
int resource_file_bar(pci_dev* d, sysfs_bin_file* b)
{
	for (int i = 0; i < 6; i++)
		if (d->resource_files[i] == b || d->resource_wc_files[i] == b)
			return i;
	return -1;
}

// Maps part of a BAR into a process. The page offset arrives relative to the BAR and must pass the
// range check before it is turned into an absolute one.
int resource_mmap(kobject* k, sysfs_bin_file* b, vm_area_struct* vma, bool wc)
{
	pci_dev* d = dev_of(k);
	int bar = resource_file_bar(d, b);
	if (bar < 0)
		return -ENODEV;
	resource* r = &d->resources[bar];
	unsigned long pages = (pci_resource_len(d, bar) + PAGE_SIZE - 1) >> PAGE_SHIFT;
	unsigned long start = vma->vm_file_pgoff, npages = vma_pages(vma);
	// Subtracting instead of adding keeps a huge offset from wrapping past the check. For a BAR of
	// 4 pages, offset 3 with 2 pages fails, as 2 exceeds 1.
	if (start >= pages || npages > pages - start) {
		WARN(1, "process \"%s\" tried to map 0x%08lx-0x%08lx on %s BAR %d (size 0x%08lx)\n", current->comm,
			start, start + npages, pci_name(d), bar, pages);
		return -EINVAL;
	}
	vma->vm_file_pgoff += r->start >> PAGE_SHIFT;
	bool io = r->flags & RESOURCE_IO;
	// Memory that a driver has claimed exclusively must not be mapped by user space behind its
	// back.
	if (!io && iomem_range_exclusive(r->start))
		return -EINVAL;
	// Write combining has no meaning for I/O ports.
	if (io && wc)
		return -EINVAL;
	return pci_resource_mmap(d, vma, io ? 0 : 1, wc);
}
int resource_mmap_uc(kobject* k, sysfs_bin_file* b, vm_area_struct* vma) { return resource_mmap(k, b, vma, false); }
int resource_mmap_wc(kobject* k, sysfs_bin_file* b, vm_area_struct* vma) { return resource_mmap(k, b, vma, true); }

// Stores the name pointer as it is, so the string must outlive the file; callers here pass
// literals or entries of the constant name tables. The caller sets the handlers and owns the
// memory.
sysfs_bin_file* new_bin_file(const char* name, u16 mode, u32 size)
{
	auto* b = kzalloc_obj<sysfs_bin_file>(GFP_KERNEL);
	if (!b)
		return nullptr;
	b->attr.name = name;
	b->attr.mode = mode;
	b->size = size;
	return b;
}

// This and the next are shared by all functions and never freed. Creation and removal choose
// between them by the same test on config_size, which must stay identical or the wrong file would
// be removed.
sysfs_bin_file pci_config_attr = { { "config", nullptr, 0644 }, 256, nullptr, config_read, config_write, nullptr };
sysfs_bin_file pcie_config_attr = { { "config", nullptr, 0644 }, 4096, nullptr, config_read, config_write, nullptr };

const char* const resource_names[6] = { "resource0", "resource1", "resource2", "resource3", "resource4", "resource5" };
const char* const resource_wc_names[6] = { "resource0_wc", "resource1_wc", "resource2_wc", "resource3_wc",
	"resource4_wc", "resource5_wc" };

// Start and end both 0 mean an unused BAR. An end one below start, such as 0x1000 and 0xFFF, is an
// empty range.
bool bar_has_length(const resource* r) { return (r->start || r->end) && r->end + 1 != r->start; }

// Copes with a partly built set, which lets the error path of pci_sysfs_files_create use it. Each
// file leaves sysfs before its memory is freed, and the cleared pointer makes a second call do
// nothing.
void remove_resource_files(pci_dev* d)
{
	for (int i = 0; i < 6; i++) {
		if (d->resource_files[i]) {
			sysfs_remove_bin_file(&d->core_device.kobj, d->resource_files[i]);
			kfree(d->resource_files[i]);
			d->resource_files[i] = nullptr;
		}
		if (d->resource_wc_files[i]) {
			sysfs_remove_bin_file(&d->core_device.kobj, d->resource_wc_files[i]);
			kfree(d->resource_wc_files[i]);
			d->resource_wc_files[i] = nullptr;
		}
	}
}

// On failure the files already made stay recorded in the device, and the caller must remove them.
// Just the one that was never registered is freed here.
int create_resource_files(pci_dev* d)
{
	for (int i = 0; i < 6; i++) {
		resource* r = &d->resources[i];
		if (!bar_has_length(r))
			continue;
		sysfs_bin_file* b = new_bin_file(resource_names[i], 0600, pci_resource_len(d, i));
		if (!b)
			return -ENOMEM;
		b->mmap = resource_mmap_uc;
		int err = sysfs_create_bin_file(&d->core_device.kobj, b);
		if (err) {
			kfree(b);
			return err;
		}
		d->resource_files[i] = b;
		// Prefetchable memory tolerates write combining, so such a BAR gets a second file that
		// maps it that way.
		if (r->flags & RESOURCE_PREFETCH) {
			b = new_bin_file(resource_wc_names[i], 0600, pci_resource_len(d, i));
			if (!b)
				return -ENOMEM;
			b->mmap = resource_mmap_wc;
			err = sysfs_create_bin_file(&d->core_device.kobj, b);
			if (err) {
				kfree(b);
				return err;
			}
			d->resource_wc_files[i] = b;
		}
	}
	return 0;
}

// A shadowed ROM counts even if its BAR has no length, since its contents are a copy in memory.
bool rom_present(pci_dev* d)
{
	resource* r = &d->resources[PCI_ROM_RESOURCE];
	return pci_resource_len(d, PCI_ROM_RESOURCE) || (r->flags & PCI_RES_ROM_SHADOW);
}

} // namespace

// The entry with null names ends the table and must stay last.
device_attr_file pci_dev_attr_files[] = {
	{ { "resource", nullptr, 0444 }, resource_show, nullptr },
	{ { "vendor", nullptr, 0444 }, vendor_show, nullptr },
	{ { "device", nullptr, 0444 }, device_show, nullptr },
	{ { "subsystem_vendor", nullptr, 0444 }, subsystem_vendor_show, nullptr },
	{ { "subsystem_device", nullptr, 0444 }, subsystem_device_show, nullptr },
	{ { "class", nullptr, 0444 }, class_code_show, nullptr },
	{ { "irq", nullptr, 0444 }, irq_show, nullptr },
	{ { "local_cpus", nullptr, 0444 }, local_cpus_show, nullptr },
	{ { "local_cpulist", nullptr, 0444 }, local_cpulist_show, nullptr },
	{ { "modalias", nullptr, 0444 }, modalias_show, nullptr },
	{ { "enable", nullptr, 0600 }, enable_show, enable_store },
	{ { "broken_parity_status", nullptr, 0644 }, broken_parity_status_show, broken_parity_status_store },
	{ { "msi_bus", nullptr, 0644 }, msi_bus_show, msi_bus_store },
	{ { nullptr, nullptr, 0 }, nullptr, nullptr },
};

// Creates config, BAR, ROM and VPD files in that order, and on an error removes what was made.
// Before the late initcall it returns -EACCES, which loses nothing because pci_sysfs_start later
// visits the functions already present.
int pci_sysfs_files_create(pci_dev* d)
{
	if (!pci_sysfs_ready)
		return -EACCES;
	kobject* k = &d->core_device.kobj;
	sysfs_bin_file* config = d->config_size >= 4096 ? &pcie_config_attr : &pci_config_attr;
	int err = sysfs_create_bin_file(k, config);
	if (err)
		return err;
	err = create_resource_files(d);
	if (err)
		goto err_resources;
	if (rom_present(d)) {
		// The size of a shadow copy doesn't come from the BAR, so a fixed 128 KiB is used.
		u32 size = (d->resources[PCI_ROM_RESOURCE].flags & PCI_RES_ROM_SHADOW) ? 0x20000 :
			pci_resource_len(d, PCI_ROM_RESOURCE);
		sysfs_bin_file* rom = new_bin_file("rom", 0400, size);
		if (!rom) {
			err = -ENOMEM;
			goto err_resources;
		}
		rom->read = rom_read;
		rom->write = rom_write;
		err = sysfs_create_bin_file(k, rom);
		if (err) {
			kfree(rom);
			goto err_resources;
		}
		d->rom_file = rom;
	}
	if (d->vpd) {
		sysfs_bin_file* vpd = new_bin_file("vpd", 0600, d->vpd->length);
		if (!vpd) {
			err = -ENOMEM;
			goto err_rom;
		}
		vpd->read = vpd_read_file;
		vpd->write = vpd_write_file;
		err = sysfs_create_bin_file(k, vpd);
		if (err) {
			kfree(vpd);
			goto err_rom;
		}
		d->vpd->file = vpd;
	}
	return 0;
// The labels undo the steps in reverse and fall through. There may be no ROM file at this point,
// hence the test.
err_rom:
	if (d->rom_file) {
		sysfs_remove_bin_file(k, d->rom_file);
		kfree(d->rom_file);
		d->rom_file = nullptr;
	}
err_resources:
	remove_resource_files(d);
	sysfs_remove_bin_file(k, config);
	return err;
}

// Uses the recorded pointers to find the allocated files, so those that were never made are
// skipped.
void pci_sysfs_files_remove(pci_dev* d)
{
	if (!pci_sysfs_ready)
		return;
	kobject* k = &d->core_device.kobj;
	if (d->vpd && d->vpd->file) {
		sysfs_remove_bin_file(k, d->vpd->file);
		kfree(d->vpd->file);
		d->vpd->file = nullptr;
	}
	sysfs_remove_bin_file(k, d->config_size >= 4096 ? &pcie_config_attr : &pci_config_attr);
	remove_resource_files(d);
	if (d->rom_file) {
		sysfs_remove_bin_file(k, d->rom_file);
		kfree(d->rom_file);
		d->rom_file = nullptr;
	}
}

int pci_function_uevent(device* dev, uevent_env* env)
{
	if (!dev)
		return -ENODEV;
	pci_dev* d = to_pci_dev(dev);
	// Stops at the first variable that can't be added and reports -ENOMEM for it.
	if (add_uevent_var(env, "PCI_CLASS=%04X", d->class_code) ||
		add_uevent_var(env, "PCI_ID=%04X:%04X", d->vendor, d->device) ||
		add_uevent_var(env, "PCI_SUBSYS_ID=%04X:%04X", d->subsystem_vendor, d->subsystem_device) ||
		add_uevent_var(env, "PCI_SLOT_NAME=%s", pci_name(d)) ||
		add_uevent_var(env, "MODALIAS=pci:v%08Xd%08Xsv%08Xsd%08Xbc%02Xsc%02Xi%02x", d->vendor, d->device,
			d->subsystem_vendor, d->subsystem_device, (d->class_code >> 16) & 0xFF, (d->class_code >> 8) & 0xFF,
			d->class_code & 0xFF))
		return -ENOMEM;
	return 0;
}

namespace {
int __init pci_sysfs_start()
{
	// Must come before the loop, as pci_sysfs_files_create refuses to work while this is false.
	pci_sysfs_ready = true;
	pci_dev* d = nullptr;
	while ((d = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, d))) {
		int r = pci_sysfs_files_create(d);
		if (r) {
			// pci_get_device drops the reference on the device passed in when it moves on. Leaving
			// the loop early means dropping it by hand.
			pci_dev_put(d);
			return r;
		}
	}
	return 0;
}
} // namespace
late_initcall(pci_sysfs_start);
