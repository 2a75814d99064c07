// The IDE core: the IDE bus on which drives are devices and subdrivers
// drivers, the drives' sysfs attributes and events, references, the
// generic settings, the "ide_core" parameters that force per-drive
// behaviour, drive defaults and the start-up of the whole stack.
#define MODULE_PARAM_PREFIX "ide_core."
#include "ide-internal.h"
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/kobject.h>
#include <zuvex/moduleparam.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

mutex ide_cfg_mtx = { { 1 }, {}, { &ide_cfg_mtx.wait_list, &ide_cfg_mtx.wait_list } };
mutex ide_setting_mtx = { { 1 }, {}, { &ide_setting_mtx.wait_list, &ide_setting_mtx.wait_list } };
class_* ide_port_class;

const char* ide_media_string(const ide_drive* drive)
{
	switch (drive->media) {
	case ide_floppy:
		return "floppy";
	case ide_tape:
		return "tape";
	case ide_cdrom:
		return "cdrom";
	case ide_optical:
		return "optical";
	case ide_disk:
		return "disk";
	default:
		return "UNKNOWN";
	}
}

namespace {

// Texts of the identification data, up to their first zero byte.
ssize_t id_text(ide_drive* drive, unsigned word, unsigned len, char* buf)
{
	if (!drive->id)
		return scnprintf(buf, 4096, "\n");
	char t[ATA_ID_PROD_LEN + 1];
	memcpy(t, &drive->id[word], len);
	t[len] = 0;
	return scnprintf(buf, 4096, "%s\n", t);
}

ssize_t media_show(device* d, device_attr_file*, char* buf)
{
	return scnprintf(buf, 4096, "%s\n", ide_media_string(to_ide_drive(d)));
}
ssize_t drivename_show(device* d, device_attr_file*, char* buf)
{
	return scnprintf(buf, 4096, "%s\n", to_ide_drive(d)->name);
}
ssize_t modalias_show(device* d, device_attr_file*, char* buf)
{
	return scnprintf(buf, 4096, "ide:m-%s\n", ide_media_string(to_ide_drive(d)));
}
ssize_t model_show(device* d, device_attr_file*, char* buf)
{
	return id_text(to_ide_drive(d), ATA_ID_PROD, ATA_ID_PROD_LEN, buf);
}
ssize_t firmware_show(device* d, device_attr_file*, char* buf)
{
	return id_text(to_ide_drive(d), ATA_ID_FW_REV, ATA_ID_FW_REV_LEN, buf);
}
ssize_t serial_show(device* d, device_attr_file*, char* buf)
{
	return id_text(to_ide_drive(d), ATA_ID_SERNO, ATA_ID_SERNO_LEN, buf);
}

device_attr_file ide_dev_attrs[] = {
	{ { "media", nullptr, 0444 }, media_show, nullptr },
	{ { "drivename", nullptr, 0444 }, drivename_show, nullptr },
	{ { "modalias", nullptr, 0444 }, modalias_show, nullptr },
	{ { "model", nullptr, 0444 }, model_show, nullptr },
	{ { "firmware", nullptr, 0444 }, firmware_show, nullptr },
	{ { "serial", nullptr, 0400 }, serial_show, nullptr },
	{ { nullptr, nullptr, 0 }, nullptr, nullptr },
	{ { nullptr, nullptr, 0 }, nullptr, nullptr },
};

int ide_bus_match(device*, driver*) { return 1; }

int ide_uevent(device* dev, uevent_env* env)
{
	ide_drive* drive = to_ide_drive(dev);
	const char* m = ide_media_string(drive);
	if (add_uevent_var(env, "MEDIA=%s", m) || add_uevent_var(env, "DRIVENAME=%s", drive->name) ||
		add_uevent_var(env, "MODALIAS=ide:m-%s", m))
		return -ENOMEM;
	return 0;
}

int generic_ide_probe(device* dev)
{
	ide_drive* drive = to_ide_drive(dev);
	ide_subdriver* drv = to_ide_subdriver(dev->drv);
	return drv->probe ? drv->probe(drive) : -ENODEV;
}

int generic_ide_remove(device* dev)
{
	ide_drive* drive = to_ide_drive(dev);
	ide_subdriver* drv = to_ide_subdriver(dev->drv);
	if (drv->remove)
		drv->remove(drive);
	return 0;
}

void generic_ide_shutdown(device* dev)
{
	ide_drive* drive = to_ide_drive(dev);
	if (!dev->drv)
		return;
	ide_subdriver* drv = to_ide_subdriver(dev->drv);
	if (drv->shutdown)
		drv->shutdown(drive);
}

} // namespace

bus_type ide_bus_type = {
	"ide", nullptr, ide_dev_attrs, nullptr, ide_bus_match, ide_uevent, generic_ide_probe, generic_ide_remove,
	generic_ide_shutdown, generic_ide_suspend, nullptr, nullptr, generic_ide_resume, nullptr, nullptr,
};

int ide_device_get(ide_drive* drive)
{
	if (!get_device(&drive->dev))
		return -ENXIO;
	return 0;
}

void ide_device_put(ide_drive* drive) { put_device(&drive->dev); }

// Generic settings.

namespace {

int get_current_speed(ide_drive* d) { return d->current_speed; }
int set_current_speed(ide_drive* d, int arg)
{
	if (arg < 8 || arg > 70)
		return -EINVAL;
	ide_taskfile_cmd cmd {};
	cmd.regs.feature = SETFEATURES_XFER;
	cmd.regs.count = static_cast<u8>(arg);
	cmd.regs.command = ATA_CMD_SET_FEATURES;
	cmd.reg_flags = IDE_TFLAG_OUT_FEATURE | IDE_TFLAG_OUT_NSECT | IDE_TFLAG_IN_NSECT;
	int err = ide_no_data_taskfile(d, &cmd);
	if (!err) {
		(void)ide_set_xfer_rate(d, static_cast<u8>(arg));
		(void)ide_driveid_update(d);
	}
	return err;
}
int get_init_speed(ide_drive* d) { return d->init_speed; }
int set_init_speed(ide_drive* d, int arg)
{
	d->init_speed = static_cast<u8>(arg);
	return 0;
}
int get_io_32bit(ide_drive* d) { return d->io_32bit; }
int set_io_32bit(ide_drive* d, int arg)
{
	if (drive_flag(d, io_32bit_forbidden))
		return -EPERM;
	if (arg < 0 || arg > 3)
		return -EINVAL;
	d->io_32bit = static_cast<u8>(arg);
	return 0;
}
int get_keepsettings(ide_drive* d) { return drive_flag(d, IDE_DFLAG_KEEP_SETTINGS); }
int set_keepsettings(ide_drive* d, int arg)
{
	if (arg < 0 || arg > 1)
		return -EINVAL;
	drive_flag_put(d, IDE_DFLAG_KEEP_SETTINGS, arg);
	return 0;
}
int get_nice1(ide_drive* d) { return drive_flag(d, IDE_DFLAG_NICE1); }
int set_nice1(ide_drive* d, int arg)
{
	drive_flag_put(d, IDE_DFLAG_NICE1, arg);
	return 0;
}
int get_number(ide_drive* d) { return d->number; }
int set_number(ide_drive* d, int arg)
{
	d->number = static_cast<u8>(arg);
	return 0;
}
int set_pio_mode(ide_drive* d, int arg)
{
	ide_port* port = d->port;
	if (arg < 0 || arg > 255)
		return -EINVAL;
	if (!port->chipset_ops || !port->chipset_ops->set_pio_mode || port_hflag(port, IDE_HFLAG_NO_SET_MODE))
		return -ENOSYS;
	bool direct = ((arg == 6 || arg == 7) && port_hflag(port, IDE_HFLAG_ABUSE_FAST_DEVSEL)) ||
		((arg == 8 || arg == 9) && port_hflag(port, IDE_HFLAG_SET_PIO_MODE_KEEP_DMA)) ||
		(((arg >= 100 && arg <= 102) || (arg >= 200 && arg <= 202)) && port_hflag(port, IDE_HFLAG_ABUSE_DMA_MODES));
	if (direct) {
		port->chipset_ops->set_pio_mode(d, static_cast<u8>(arg));
		return 0;
	}
	ide_set_pio(d, static_cast<u8>(arg));
	return 0;
}
int get_unmaskirq(ide_drive* d) { return drive_flag(d, IDE_DFLAG_UNMASK); }
int set_unmaskirq(ide_drive* d, int arg)
{
	if (drive_flag(d, IDE_DFLAG_NO_UNMASK))
		return -EPERM;
	if (arg < 0 || arg > 1)
		return -EINVAL;
	drive_flag_put(d, IDE_DFLAG_UNMASK, arg);
	return 0;
}
int get_using_dma(ide_drive* d) { return drive_flag(d, IDE_DFLAG_USING_DMA); }
int set_using_dma(ide_drive*, int arg)
{
	if (arg < 0 || arg > 1)
		return -EINVAL;
	return -EPERM;   // there is no IDE DMA engine
}

const ide_setting_ops current_speed_ops = { get_current_speed, set_current_speed, 0 };
const ide_setting_ops init_speed_ops = { get_init_speed, set_init_speed, DS_SYNC };
const ide_setting_ops io_32bit_ops = { get_io_32bit, set_io_32bit, DS_SYNC };
const ide_setting_ops keepsettings_ops = { get_keepsettings, set_keepsettings, DS_SYNC };
const ide_setting_ops nice1_ops = { get_nice1, set_nice1, DS_SYNC };
const ide_setting_ops number_ops = { get_number, set_number, DS_SYNC };
const ide_setting_ops pio_mode_ops = { nullptr, set_pio_mode, DS_SYNC };
const ide_setting_ops unmaskirq_ops = { get_unmaskirq, set_unmaskirq, DS_SYNC };
const ide_setting_ops using_dma_ops = { get_using_dma, set_using_dma, DS_SYNC };

} // namespace

const ide_proc_setting ide_generic_settings[] = {
	{ "current_speed", &current_speed_ops, 0, 70, nullptr, nullptr },
	{ "init_speed", &init_speed_ops, 0, 70, nullptr, nullptr },
	{ "io_32bit", &io_32bit_ops, 0, 3, nullptr, nullptr },
	{ "keepsettings", &keepsettings_ops, 0, 1, nullptr, nullptr },
	{ "nice1", &nice1_ops, 0, 1, nullptr, nullptr },
	{ "number", &number_ops, 0, 3, nullptr, nullptr },
	{ "pio_mode", &pio_mode_ops, 0, 255, nullptr, nullptr },
	{ "unmaskirq", &unmaskirq_ops, 0, 1, nullptr, nullptr },
	{ "using_dma", &using_dma_ops, 0, 1, nullptr, nullptr },
	{ nullptr, nullptr, 0, 0, nullptr, nullptr },
};

const ide_ioctl_setting ide_generic_ioctl_settings[] = {
	{ 0x0309, 0x0324, &io_32bit_ops },
	{ 0x0308, 0x0323, &keepsettings_ops },
	{ 0x0302, 0x0322, &unmaskirq_ops },
	{ 0x030B, 0x0326, &using_dma_ops },
	{ 0, 0x0327, &pio_mode_ops },
	{ 0, 0, nullptr },
};

// Parameters of "ide_core".

namespace {

constexpr unsigned IDE_MAX_DRIVES_PARAM = 20;
unsigned ide_nodma_mask, ide_noprobe_mask, ide_nowerr_mask, ide_cdroms_mask, ide_disks_mask;
unsigned ide_ignore_cable_mask;
struct chs_param {
	unsigned cyl, head, sect;
} ide_disks_chs[IDE_MAX_DRIVES_PARAM];

int set_drive_mask(char* s, unsigned* mask)
{
	int a, b, j = 1;
	if (sscanf(s, "%d.%d:%d", &a, &b, &j) != 3 && sscanf(s, "%d.%d", &a, &b) != 2)
		return -EINVAL;
	int i = a * 2 + b;
	if (a < 0 || b < 0 || b > 1 || i >= static_cast<int>(IDE_MAX_DRIVES_PARAM) || j < 0 || j > 1)
		return -EINVAL;
	if (j)
		*mask |= 1u << i;
	else
		*mask &= ~(1u << i);
	return 0;
}

int set_nodma(char* s, const param_desc*) { return set_drive_mask(s, &ide_nodma_mask); }
int set_noflush(char* s, const param_desc*) { return set_drive_mask(s, reinterpret_cast<unsigned*>(&ide_noflush_mask)); }
int set_noprobe(char* s, const param_desc*) { return set_drive_mask(s, &ide_noprobe_mask); }
int set_nowerr(char* s, const param_desc*) { return set_drive_mask(s, &ide_nowerr_mask); }
int set_cdrom(char* s, const param_desc*) { return set_drive_mask(s, &ide_cdroms_mask); }

int set_chs(char* s, const param_desc*)
{
	int a, b, c = 0, h = 0, se = 0, j = 1;
	if (sscanf(s, "%d.%d:%d,%d,%d", &a, &b, &c, &h, &se) != 5 && sscanf(s, "%d.%d:%d", &a, &b, &j) != 3)
		return -EINVAL;
	int i = a * 2 + b;
	if (a < 0 || b < 0 || b > 1 || i >= static_cast<int>(IDE_MAX_DRIVES_PARAM) || j < 0 || j > 1 || h < 0 ||
		h > 255 || se < 0 || se > 255)
		return -EINVAL;
	if (j)
		ide_disks_mask |= 1u << i;
	else
		ide_disks_mask &= ~(1u << i);
	ide_disks_chs[i] = { static_cast<unsigned>(c), static_cast<unsigned>(h), static_cast<unsigned>(se) };
	return 0;
}

int set_ignore_cable(char* s, const param_desc*)
{
	int i, j = 1;
	if (sscanf(s, "%d:%d", &i, &j) != 2 && sscanf(s, "%d", &i) != 1)
		return -EINVAL;
	if (i < 0 || i >= static_cast<int>(MAX_HWIFS) || j < 0 || j > 1)
		return -EINVAL;
	if (j)
		ide_ignore_cable_mask |= 1u << i;
	else
		ide_ignore_cable_mask &= ~(1u << i);
	return 0;
}

} // namespace

int ide_noflush_mask;
int ide_pci_clk;
int ide_vlb_clk;

module_param_call(nodma, set_nodma, nullptr, nullptr, 0);
module_param_call(noflush, set_noflush, nullptr, nullptr, 0);
module_param_call(noprobe, set_noprobe, nullptr, nullptr, 0);
module_param_call(nowerr, set_nowerr, nullptr, nullptr, 0);
module_param_call(cdrom, set_cdrom, nullptr, nullptr, 0);
module_param_call(chs, set_chs, nullptr, nullptr, 0);
module_param_call(ignore_cable, set_ignore_cable, nullptr, nullptr, 0);
module_param_named(pci_clock, ide_pci_clk, int, 0);
module_param_named(vlb_clock, ide_vlb_clk, int, 0);

void ide_port_apply_params(ide_port* port)
{
	if (ide_ignore_cable_mask & (1u << port->index)) {
		printk("<6>ide: ignoring cable detection for %s\n", port->name);
		port->cable = 3;
	}
	for (unsigned unit = 0; unit < MAX_DRIVES; unit++) {
		ide_drive* drive = &port->drives[unit];
		unsigned i = port->index * 2 + unit;
		if (ide_nodma_mask & (1u << i)) {
			printk("<6>ide: disallowing DMA for %s\n", drive->name);
			drive_flag_set(drive, IDE_DFLAG_NODMA);
		}
		if (ide_noflush_mask & (1 << i)) {
			printk("<6>ide: disabling flush requests for %s\n", drive->name);
			drive_flag_set(drive, IDE_DFLAG_NOFLUSH);
		}
		if (ide_noprobe_mask & (1u << i)) {
			printk("<6>ide: skipping probe for %s\n", drive->name);
			drive_flag_set(drive, IDE_DFLAG_NOPROBE);
		}
		if (ide_nowerr_mask & (1u << i)) {
			printk("<6>ide: ignoring the ATA_DF bit for %s\n", drive->name);
			drive->write_error_mask = 0x81;
		}
		if (ide_cdroms_mask & (1u << i)) {
			printk("<6>ide: forcing %s as a CD-ROM\n", drive->name);
			drive_flag_set(drive, IDE_DFLAG_PRESENT);
			drive->media = ide_cdrom;
			drive->ready_status = 0;
		}
		if (ide_disks_mask & (1u << i)) {
			drive->cylinders = drive->bios_cyl = static_cast<u16>(ide_disks_chs[i].cyl);
			drive->heads = drive->bios_head = static_cast<u8>(ide_disks_chs[i].head);
			drive->sectors = drive->bios_sect = static_cast<u8>(ide_disks_chs[i].sect);
			printk("<6>ide: forcing %s as a disk (%d/%d/%d)\n", drive->name, drive->cylinders, drive->heads,
				drive->sectors);
			drive_flag_set(drive, IDE_DFLAG_PRESENT);
			drive_flag_set(drive, IDE_DFLAG_FORCED_GEOM);
			drive->media = ide_disk;
			drive->ready_status = ATA_DRDY;
		}
	}
}

void ide_init_drive_defaults(ide_port* port, ide_drive* drive, unsigned unit)
{
	memset(drive, 0, sizeof(*drive));
	drive->media = ide_disk;
	drive->special = IDE_SFLAG_SET_GEOMETRY | IDE_SFLAG_RECALIBRATE;
	drive->select = static_cast<u8>((unit << 4) | ATA_DEVICE_OBS);
	drive->port = port;
	drive->unit = unit;
	drive->ready_status = ATA_DRDY;
	drive->write_error_mask = BAD_W_STAT;
	drive->current_speed = 0;
	drive->name[0] = 'h';
	drive->name[1] = 'd';
	drive->name[2] = static_cast<char>('a' + port->index * 2 + unit);
	drive->max_failures = 1;
	INIT_LIST_HEAD(&drive->requests);
	init_completion(&drive->gendev_rel_comp);
	drive->number = static_cast<u8>(unit + 2 * port->channel);
	if (port_hflag(port, IDE_HFLAG_IO_32BIT))
		drive->io_32bit = 1;
	if (port_hflag(port, IDE_HFLAG_UNMASK_IRQS))
		drive_flag_set(drive, IDE_DFLAG_UNMASK);
	if (port_hflag(port, IDE_HFLAG_NO_UNMASK_IRQS))
		drive_flag_set(drive, IDE_DFLAG_NO_UNMASK);
	if (port->chipset_ops && port->chipset_ops->init_dev)
		port->chipset_ops->init_dev(drive);
}

void ide_port_init_devices_data(ide_port* port)
{
	for (unsigned unit = 0; unit < MAX_DRIVES; unit++)
		ide_init_drive_defaults(port, &port->drives[unit], unit);
}

// Start-up of the stack, in the order the parts depend on each other:
// the core, the PCI host driver, the legacy ports, the disk driver.

namespace {

int ide_core_init()
{
	printk("<6>Uniform Multi-Platform E-IDE driver\n");
	ide_dev_attrs[6] = ide_unload_heads_attr;
	int ret = bus_register(&ide_bus_type);
	if (ret < 0) {
		printk("<4>IDE: bus_register error: %d\n", ret);
		return ret;
	}
	ide_port_class = class_create(nullptr, "ide_port");
	if (!ide_port_class || IS_ERR(ide_port_class)) {
		ide_port_class = nullptr;
		bus_unregister(&ide_bus_type);
		return -ENOMEM;
	}
	proc_ide_create();
	return 0;
}

int __init ide_init()
{
	if (ide_core_init())
		return 0;
	(void)ide_pci_generic_init();
	(void)ide_generic_init();
	(void)ide_gd_init();
	return 0;
}

} // namespace

device_initcall(ide_init);
