// The disk driver "ide-gd": binds IDE drives whose media is a disk,
// publishes them as "hd" disks and turns file-system requests into read
// and write taskfile commands, with the ATA disk's capacity and addressing
// (LBA28, LBA48, CHS), the Host Protected Area check, the write cache and
// its flushes, door locking, the disk settings, /proc files and ioctls.
#define MODULE_PARAM_PREFIX "ide_gd_mod."
#include "ide-internal.h"
#include <zuvex/atomic.h>
#include <zuvex/bdev.h>
#include <zuvex/blkdev.h>
#include <zuvex/capability.h>
#include <zuvex/errno.h>
#include <zuvex/genhd.h>
#include <zuvex/kernel.h>
#include <zuvex/moduleparam.h>
#include <zuvex/printk.h>
#include <zuvex/start.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

namespace {

unsigned debug_mask;
module_param(debug_mask, uint, 0644);

constexpr u64 LBA28_LIMIT = 1ull << 28;

struct ide_gd_disk {
	ide_drive* drive;
	ide_subdriver* subdriver;
	gendisk* disk;
	device dev;
	int openers;
};

mutex ide_disk_ref_mutex = { { 1 }, {}, { &ide_disk_ref_mutex.wait_list, &ide_disk_ref_mutex.wait_list } };

ide_gd_disk* disk_of(gendisk* disk)
{
	if (!disk->driver_private)
		return nullptr;
	return container_of(static_cast<ide_subdriver**>(disk->driver_private), &ide_gd_disk::subdriver);
}

u64 sectors_to_mb(u64 n) { return n * 512 / 1000000; }

// Read and write commands.

constexpr u8 ide_rw_cmds[12] = { ATA_CMD_READ_MULTI, ATA_CMD_WRITE_MULTI, ATA_CMD_READ_MULTI_EXT,
	ATA_CMD_WRITE_MULTI_EXT, ATA_CMD_READ, ATA_CMD_WRITE, ATA_CMD_READ_EXT, ATA_CMD_WRITE_EXT, ATA_CMD_READ_DMA,
	ATA_CMD_WRITE_DMA, ATA_CMD_READ_DMA_EXT, ATA_CMD_WRITE_DMA_EXT };
constexpr int ide_data_phases[6] = { TASKFILE_MULTI_IN, TASKFILE_MULTI_OUT, TASKFILE_IN, TASKFILE_OUT,
	TASKFILE_IN_DMA, TASKFILE_OUT_DMA };

} // namespace

ide_startstop ide_do_rw_disk(ide_drive* drive, ide_request* rq, u32 block)
{
	ide_port* port = drive->port;
	if (rq->kind != IDE_RQ_FS) {
		printk("<3>%s: ide_do_rw_disk - bad command\n", drive->name);
		(void)ide_end_request(drive, 0, 0);
		return ide_stopped;
	}
	if (port->rw_hook)
		port->rw_hook(drive, rq);
	bool lba48 = drive_flag(drive, IDE_DFLAG_LBA48);
	bool write = rq->flags & IDE_RQF_WRITE;
	u32 nsect = rq->sector_count;
	ide_init_sg_cmd(drive, rq);
	ide_map_sg(drive, rq);
	ide_taskfile_cmd cmd {};
	cmd.reg_flags = IDE_TFLAG_TF | IDE_TFLAG_DEVICE;
	u16 count = static_cast<u16>(nsect);
	if (drive_flag(drive, IDE_DFLAG_LBA)) {
		if (lba48) {
			cmd.regs.count_hob = static_cast<u8>(count >> 8);
			cmd.regs.lba_low_hob = static_cast<u8>(block >> 24);
			cmd.regs.count = static_cast<u8>(count);
			cmd.regs.lba_low = static_cast<u8>(block);
			cmd.regs.lba_mid = static_cast<u8>(block >> 8);
			cmd.regs.lba_high = static_cast<u8>(block >> 16);
			cmd.reg_flags |= IDE_TFLAG_LBA48 | IDE_TFLAG_HOB;
		} else {
			cmd.regs.count = static_cast<u8>(count);
			cmd.regs.lba_low = static_cast<u8>(block);
			cmd.regs.lba_mid = static_cast<u8>(block >> 8);
			cmd.regs.lba_high = static_cast<u8>(block >> 16);
			cmd.regs.device = static_cast<u8>((block >> 24) & 0xF);
		}
		cmd.regs.device |= ATA_LBA;
	} else {
		unsigned track = block / drive->sectors;
		unsigned sect = block % drive->sectors + 1;
		unsigned head = track % drive->heads;
		unsigned cyl = track / drive->heads;
		cmd.regs.count = static_cast<u8>(count);
		cmd.regs.lba_low = static_cast<u8>(sect);
		cmd.regs.lba_mid = static_cast<u8>(cyl);
		cmd.regs.lba_high = static_cast<u8>(cyl >> 8);
		cmd.regs.device = static_cast<u8>(head);
	}
	if (write)
		cmd.reg_flags |= IDE_TFLAG_WRITE;
	unsigned base = drive->multcount ? 0 : 4;
	unsigned index = base + (lba48 ? 2 : 0) + (write ? 1 : 0);
	cmd.regs.command = ide_rw_cmds[index];
	cmd.phase = ide_data_phases[base / 2 + (write ? 1 : 0)];
	port->phase = cmd.phase;
	cmd.request = rq;
	return do_rw_taskfile(drive, &cmd);
}

namespace {

int no_data_cmd(ide_drive* drive, u8 command, u8 feature = 0, u8 count = 0)
{
	ide_taskfile_cmd cmd {};
	cmd.regs.feature = feature;
	cmd.regs.count = count;
	cmd.regs.command = command;
	cmd.reg_flags = IDE_TFLAG_TF | IDE_TFLAG_DEVICE;
	return ide_no_data_taskfile(drive, &cmd);
}

// Capacity.

bool lba_capacity_is_ok(u16* id)
{
	u32 lba = ata_id_u32(id, ATA_ID_LBA_CAPACITY);
	u32 chs = static_cast<u32>(id[ATA_ID_CYLS]) * id[ATA_ID_HEADS] * id[ATA_ID_SECTORS];
	if (!id[ATA_ID_CYLS])
		return true;
	if ((id[ATA_ID_CYLS] == 16383 || (id[ATA_ID_CYLS] == 4092 && id[ATA_ID_CUR_CYLS] == 16383)) &&
		id[ATA_ID_SECTORS] == 63 && (id[ATA_ID_HEADS] == 15 || id[ATA_ID_HEADS] == 16) &&
		lba >= 16383u * 63 * id[ATA_ID_HEADS])
		return true;
	if (lba - chs < chs / 10)
		return true;
	u32 swapped = (lba << 16) | (lba >> 16);
	if (swapped - chs < chs / 10) {
		id[ATA_ID_LBA_CAPACITY] = static_cast<u16>(swapped);
		id[ATA_ID_LBA_CAPACITY + 1] = static_cast<u16>(swapped >> 16);
		return true;
	}
	return false;
}

const char* const hpa_list[] = { "ST340823A", nullptr, "ST320413A", nullptr, "ST310211A", nullptr, nullptr,
	nullptr };

u64 native_max_address(ide_drive* drive, bool lba48)
{
	ide_taskfile_cmd cmd {};
	cmd.regs.command = lba48 ? ATA_CMD_READ_NATIVE_MAX_EXT : ATA_CMD_READ_NATIVE_MAX;
	cmd.regs.device = ATA_LBA;
	cmd.reg_flags = IDE_TFLAG_TF | IDE_TFLAG_DEVICE;
	if (lba48)
		cmd.reg_flags |= IDE_TFLAG_LBA48 | IDE_TFLAG_HOB;
	(void)ide_no_data_taskfile(drive, &cmd);
	if (cmd.regs.status & ATA_ERR)
		return 0;
	return ide_get_lba_addr(&cmd.regs, lba48) + 1;
}

u64 set_max_address(ide_drive* drive, u64 addr_req, bool lba48)
{
	addr_req--;
	ide_taskfile_cmd cmd {};
	cmd.regs.lba_low = static_cast<u8>(addr_req);
	cmd.regs.lba_mid = static_cast<u8>(addr_req >> 8);
	cmd.regs.lba_high = static_cast<u8>(addr_req >> 16);
	if (lba48) {
		cmd.regs.lba_low_hob = static_cast<u8>(addr_req >> 24);
		cmd.regs.lba_mid_hob = static_cast<u8>(addr_req >> 32);
		cmd.regs.lba_high_hob = static_cast<u8>(addr_req >> 40);
		cmd.regs.command = ATA_CMD_SET_MAX_EXT;
	} else {
		cmd.regs.device = static_cast<u8>((addr_req >> 24) & 0x0F);
		cmd.regs.command = ATA_CMD_SET_MAX;
	}
	cmd.regs.device |= ATA_LBA;
	cmd.reg_flags = IDE_TFLAG_TF | IDE_TFLAG_DEVICE;
	if (lba48)
		cmd.reg_flags |= IDE_TFLAG_LBA48 | IDE_TFLAG_HOB;
	(void)ide_no_data_taskfile(drive, &cmd);
	if (cmd.regs.status & ATA_ERR)
		return 0;
	return ide_get_lba_addr(&cmd.regs, lba48) + 1;
}

void idedisk_check_hpa(ide_drive* drive)
{
	bool lba48 = ata_id_lba48_enabled(drive->id);
	u64 capacity = drive->capacity;
	u64 native = native_max_address(drive, lba48);
	if (!native)
		return;
	if (ide_in_drive_list(drive->id, hpa_list) && native == capacity + 1)
		native = capacity;
	if (native <= capacity)
		return;
	printk("<6>%s: Host Protected Area detected.\n\tcurrent capacity is %llu sectors (%llu MB)\n"
	       "\tnative  capacity is %llu sectors (%llu MB)\n",
		drive->name, static_cast<unsigned long long>(capacity),
		static_cast<unsigned long long>(sectors_to_mb(capacity)), static_cast<unsigned long long>(native),
		static_cast<unsigned long long>(sectors_to_mb(native)));
	u64 set = set_max_address(drive, native, lba48);
	if (set) {
		drive->capacity = set;
		printk("<6>%s: Host Protected Area disabled.\n", drive->name);
	}
}

} // namespace

void ide_disk_get_capacity(ide_drive* drive)
{
	u16* id = drive->id;
	bool lba = true;
	if (ata_id_lba48_enabled(id)) {
		drive->capacity = ata_id_u64(id, ATA_ID_LBA_CAPACITY_2);
	} else if (ata_id_has_lba(id) && lba_capacity_is_ok(id)) {
		drive->capacity = ata_id_u32(id, ATA_ID_LBA_CAPACITY);
	} else {
		drive->capacity = static_cast<u64>(drive->cylinders) * drive->heads * drive->sectors;
		lba = false;
	}
	if (lba) {
		drive_flag_set(drive, IDE_DFLAG_LBA);
		if (ata_id_hpa_enabled(id))
			idedisk_check_hpa(drive);
	}
	if (!drive_flag(drive, IDE_DFLAG_LBA48) && drive->capacity > LBA28_LIMIT) {
		printk("<4>%s: cannot use LBA48 - full capacity %llu sectors (%llu MB)\n", drive->name,
			static_cast<unsigned long long>(drive->capacity),
			static_cast<unsigned long long>(sectors_to_mb(drive->capacity)));
		drive->capacity = LBA28_LIMIT;
	}
	if (port_hflag(drive->port, IDE_HFLAG_NO_LBA48_DMA) && drive_flag(drive, IDE_DFLAG_LBA48)) {
		if (drive->capacity > LBA28_LIMIT)
			printk("<6>%s: cannot use LBA48 DMA - PIO mode will be used for accessing sectors > %u\n",
				drive->name, 268435456u);
		else
			drive_flag_clear(drive, IDE_DFLAG_LBA48);
	}
}

namespace {

// Sector numbers of the block layer are 32-bit: a larger disk is seen
// only up to its last 32-bit sector (a truncated size would wrap to a
// small disk and misplace every sector above it).
u64 block_layer_capacity(ide_drive* drive)
{
	if (drive->capacity > 0xFFFFFFFFull) {
		printk("<4>%s: capacity %llu sectors exceeds 32-bit sector numbers, using %u\n", drive->name,
			static_cast<unsigned long long>(drive->capacity), 0xFFFFFFFFu);
		return 0xFFFFFFFFull;
	}
	return drive->capacity;
}

// Flushes.

int ide_disk_flush(ide_drive* drive)
{
	if (!ata_id_flush_enabled(drive->id) || !drive_flag(drive, IDE_DFLAG_WCACHE))
		return 0;
	int err = no_data_cmd(drive, ata_id_flush_ext_enabled(drive->id) ? ATA_CMD_FLUSH_EXT : ATA_CMD_FLUSH);
	if (err)
		printk("<6>%s: wcache flush failed!\n", drive->name);
	return err;
}

void update_ordered(ide_drive* drive)
{
	u16* id = drive->id;
	blk_queue* q = drive->queue;
	if (drive_flag(drive, IDE_DFLAG_WCACHE)) {
		bool barrier = ata_id_flush_enabled(id) && !drive_flag(drive, IDE_DFLAG_NOFLUSH) &&
			(!drive_flag(drive, IDE_DFLAG_LBA48) || drive->capacity <= LBA28_LIMIT ||
				ata_id_flush_ext_enabled(id));
		printk("<6>%s: cache flushes %ssupported\n", drive->name, barrier ? "" : "not ");
		if (barrier)
			(void)blk_queue_ordered(q, QUEUE_ORDERED_DRAIN_FLUSH, ide_disk_prepare_flush);
		else
			(void)blk_queue_ordered(q, QUEUE_ORDERED_NONE, nullptr);
	} else {
		(void)blk_queue_ordered(q, QUEUE_ORDERED_DRAIN, nullptr);
	}
}

// Settings of a disk.

int get_acoustic(ide_drive* d) { return d->acoustic; }
int set_acoustic(ide_drive* d, int arg)
{
	if (arg < 0 || arg > 254)
		return -EINVAL;
	(void)no_data_cmd(d, ATA_CMD_SET_FEATURES, arg ? SETFEATURES_AAM_ON : SETFEATURES_AAM_OFF,
		static_cast<u8>(arg));
	d->acoustic = static_cast<u8>(arg);
	return 0;
}

int get_lba_addressing(ide_drive* d) { return drive_flag(d, IDE_DFLAG_LBA48); }

} // namespace

int ide_disk_set_addressing(ide_drive* d, int arg)
{
	if (arg < 0 || arg > 2)
		return -EINVAL;
	if (arg) {
		if (port_hflag(d->port, IDE_HFLAG_NO_LBA48) || !ata_id_lba48_enabled(d->id))
			return -EIO;
		drive_flag_put(d, IDE_DFLAG_LBA48, arg == 1);
	} else {
		drive_flag_clear(d, IDE_DFLAG_LBA48);
	}
	return 0;
}

namespace {

int get_bios_cyl(ide_drive* d) { return d->bios_cyl; }
int set_bios_cyl(ide_drive* d, int arg)
{
	d->bios_cyl = static_cast<u16>(arg);
	return 0;
}
int get_bios_head(ide_drive* d) { return d->bios_head; }
int set_bios_head(ide_drive* d, int arg)
{
	d->bios_head = static_cast<u8>(arg);
	return 0;
}
int get_bios_sect(ide_drive* d) { return d->bios_sect; }
int set_bios_sect(ide_drive* d, int arg)
{
	d->bios_sect = static_cast<u8>(arg);
	return 0;
}
int get_failures(ide_drive* d) { return static_cast<int>(d->failures); }
int set_failures(ide_drive* d, int arg)
{
	d->failures = static_cast<unsigned>(arg);
	return 0;
}
int get_lun(ide_drive* d) { return d->lun; }
int set_lun(ide_drive* d, int arg)
{
	d->lun = arg;
	return 0;
}
int get_max_failures(ide_drive* d) { return static_cast<int>(d->max_failures); }
int set_max_failures(ide_drive* d, int arg)
{
	d->max_failures = static_cast<unsigned>(arg);
	return 0;
}

int get_multcount(ide_drive* d) { return d->multcount; }
int set_multcount(ide_drive* d, int arg)
{
	if (arg < 0 || arg > (d->id[ATA_ID_MAX_MULTSECT] & 0xFF))
		return -EINVAL;
	if (d->special & IDE_SFLAG_SET_MULTMODE)
		return -EBUSY;
	ide_request* rq = ide_alloc_request(d, IDE_RQ_TASKFILE, GFP_KERNEL);
	if (!rq)
		return -ENOMEM;
	d->multcount_wanted = static_cast<u8>(arg);
	d->special |= IDE_SFLAG_SET_MULTMODE;
	(void)ide_execute_rq(d, rq, false);
	ide_free_request(rq);
	return d->multcount == arg ? 0 : -EIO;
}

int get_nowerr(ide_drive* d) { return drive_flag(d, IDE_DFLAG_NOWERR); }
int set_nowerr(ide_drive* d, int arg)
{
	if (arg < 0 || arg > 1)
		return -EINVAL;
	drive_flag_put(d, IDE_DFLAG_NOWERR, arg);
	d->write_error_mask = arg ? 0x81 : BAD_W_STAT;
	return 0;
}

int get_wcache(ide_drive* d) { return drive_flag(d, IDE_DFLAG_WCACHE); }
int set_wcache(ide_drive* d, int arg)
{
	if (arg < 0 || arg > 1)
		return -EINVAL;
	int err = 1;
	if (ata_id_flush_enabled(d->id)) {
		err = no_data_cmd(d, ATA_CMD_SET_FEATURES, arg ? SETFEATURES_WC_ON : SETFEATURES_WC_OFF);
		if (!err)
			drive_flag_put(d, IDE_DFLAG_WCACHE, arg);
	}
	update_ordered(d);
	return err;
}

const ide_setting_ops acoustic_ops = { get_acoustic, set_acoustic, 0 };
const ide_setting_ops address_ops = { get_lba_addressing, ide_disk_set_addressing, 0 };
const ide_setting_ops bios_cyl_ops = { get_bios_cyl, set_bios_cyl, DS_SYNC };
const ide_setting_ops bios_head_ops = { get_bios_head, set_bios_head, DS_SYNC };
const ide_setting_ops bios_sect_ops = { get_bios_sect, set_bios_sect, DS_SYNC };
const ide_setting_ops failures_ops = { get_failures, set_failures, DS_SYNC };
const ide_setting_ops lun_ops = { get_lun, set_lun, DS_SYNC };
const ide_setting_ops max_failures_ops = { get_max_failures, set_max_failures, DS_SYNC };
const ide_setting_ops multcount_ops = { get_multcount, set_multcount, 0 };
const ide_setting_ops nowerr_ops = { get_nowerr, set_nowerr, DS_SYNC };
const ide_setting_ops wcache_ops = { get_wcache, set_wcache, 0 };

const ide_proc_setting disk_settings[] = {
	{ "acoustic", &acoustic_ops, 0, 254, nullptr, nullptr },
	{ "address", &address_ops, 0, 2, nullptr, nullptr },
	{ "bios_cyl", &bios_cyl_ops, 0, 65535, nullptr, nullptr },
	{ "bios_head", &bios_head_ops, 0, 255, nullptr, nullptr },
	{ "bios_sect", &bios_sect_ops, 0, 63, nullptr, nullptr },
	{ "failures", &failures_ops, 0, 65535, nullptr, nullptr },
	{ "lun", &lun_ops, 0, 7, nullptr, nullptr },
	{ "max_failures", &max_failures_ops, 0, 65535, nullptr, nullptr },
	{ "multcount", &multcount_ops, 0, 16, nullptr, nullptr },
	{ "nowerr", &nowerr_ops, 0, 1, nullptr, nullptr },
	{ "wcache", &wcache_ops, 0, 1, nullptr, nullptr },
	{ nullptr, nullptr, 0, 0, nullptr, nullptr },
};

const ide_ioctl_setting disk_ioctl_settings[] = {
	{ 0x0310, 0x032F, &address_ops },
	{ 0x0304, 0x0321, &multcount_ops },
	{ 0x030A, 0x0325, &nowerr_ops },
	{ 0x030E, 0x032B, &wcache_ops },
	{ 0x030F, 0x032C, &acoustic_ops },
	{ 0, 0, nullptr },
};

// /proc files of a disk.

int proc_cache(char* page, char** start, long off, int count, int* eof, void* data)
{
	auto* drive = static_cast<ide_drive*>(data);
	int len = drive_flag(drive, IDE_DFLAG_ID_READ) && drive->id
		? scnprintf(page, PAGE_SIZE, "%i\n", drive->id[ATA_ID_BUF_SIZE] / 2)
		: scnprintf(page, PAGE_SIZE, "(none)\n");
	return proc_ide_page_result(page, start, off, count, eof, len);
}

int proc_capacity(char* page, char** start, long off, int count, int* eof, void* data)
{
	auto* drive = static_cast<ide_drive*>(data);
	int len = scnprintf(page, PAGE_SIZE, "%llu\n", static_cast<unsigned long long>(drive->capacity));
	return proc_ide_page_result(page, start, off, count, eof, len);
}

int smart_read(ide_drive* drive, u8 sub, char* page)
{
	ide_taskfile_cmd en {};
	en.regs.feature = SMART_ENABLE;
	en.regs.lba_mid = ATA_SMART_LBAM_PASS;
	en.regs.lba_high = ATA_SMART_LBAH_PASS;
	en.regs.command = ATA_CMD_SMART;
	en.reg_flags = IDE_TFLAG_TF | IDE_TFLAG_DEVICE;
	(void)ide_no_data_taskfile(drive, &en);
	u16* buf = kzalloc_array<u16>(ATA_ID_WORDS, GFP_KERNEL);
	if (!buf)
		return 0;
	ide_taskfile_cmd cmd {};
	cmd.regs.feature = sub;
	cmd.regs.count = 1;
	cmd.regs.lba_mid = ATA_SMART_LBAM_PASS;
	cmd.regs.lba_high = ATA_SMART_LBAH_PASS;
	cmd.regs.command = ATA_CMD_SMART;
	cmd.reg_flags = IDE_TFLAG_TF | IDE_TFLAG_DEVICE;
	cmd.phase = TASKFILE_IN;
	int len = 0;
	if (!ide_raw_taskfile(drive, &cmd, buf, 1))
		for (unsigned i = 0; i < ATA_ID_WORDS; i++)
			len += scnprintf(page + len, PAGE_SIZE - len, "%04x%c", buf[i], (i % 8) == 7 ? '\n' : ' ');
	kfree(buf);
	return len;
}

int proc_smart_values(char* page, char** start, long off, int count, int* eof, void* data)
{
	int len = smart_read(static_cast<ide_drive*>(data), SMART_READ_VALUES, page);
	return proc_ide_page_result(page, start, off, count, eof, len);
}

int proc_smart_thresholds(char* page, char** start, long off, int count, int* eof, void* data)
{
	int len = smart_read(static_cast<ide_drive*>(data), SMART_READ_THRESHOLDS, page);
	return proc_ide_page_result(page, start, off, count, eof, len);
}

const ide_proc_entry disk_proc[] = {
	{ "cache", 0444, proc_cache, nullptr },
	{ "capacity", 0444, proc_capacity, nullptr },
	{ "geometry", 0444, proc_ide_read_geometry, nullptr },
	{ "smart_values", 0400, proc_smart_values, nullptr },
	{ "smart_thresholds", 0400, proc_smart_thresholds, nullptr },
	{ nullptr, 0, nullptr, nullptr },
};

const ide_proc_entry* gd_proc_entries(ide_drive* drive) { return drive->media == ide_disk ? disk_proc : nullptr; }
const ide_proc_setting* gd_proc_devsets(ide_drive* drive)
{
	return drive->media == ide_disk ? disk_settings : nullptr;
}

// Set-up after binding.

void ide_disk_setup(ide_drive* drive)
{
	ide_port* port = drive->port;
	u16* id = drive->id;
	(void)ide_proc_register_driver(drive, &ide_gd_driver);
	if (!drive_flag(drive, IDE_DFLAG_ID_READ))
		return;
	if (drive_flag(drive, IDE_DFLAG_REMOVABLE)) {
		const char* m = reinterpret_cast<const char*>(&id[ATA_ID_PROD]);
		if (!(m[0] == 'W' && m[1] == 'D'))
			drive_flag_set(drive, door_lock);
	}
	(void)ide_disk_set_addressing(drive, 1);
	if (drive_flag(drive, IDE_DFLAG_LBA48)) {
		unsigned max = port->max_request_sectors < 2048 ? port->max_request_sectors : 2048;
		// The queue's size field holds at most 65535 sectors.
		blk_queue_max_sectors(drive->queue, max);
		drive->queue->max_hw_sectors = static_cast<u16>(max);
	}
	printk("<6>%s: max request size: %dKiB\n", drive->name, drive->queue->max_sectors / 2);
	if (id[ATA_ID_ROT_SPEED] == 1)
		blk_queue_flag_set(drive->queue, QUEUE_FLAG_NONROT);
	ide_disk_get_capacity(drive);
	if (!drive_flag(drive, IDE_DFLAG_FORCED_GEOM)) {
		if (ata_id_lba48_enabled(id)) {
			drive->bios_sect = 63;
			drive->bios_head = 255;
		}
		if (drive->bios_sect && drive->bios_head) {
			u64 cyl = drive->capacity / (static_cast<u64>(drive->bios_sect) * drive->bios_head);
			if (cyl > 65535)
				cyl = 65535;
			if (cyl > drive->bios_cyl)
				drive->bios_cyl = static_cast<u16>(cyl);
		}
	}
	printk("<6>%s: %llu sectors (%llu MB)", drive->name, static_cast<unsigned long long>(drive->capacity),
		static_cast<unsigned long long>(sectors_to_mb(drive->capacity)));
	if (id[ATA_ID_BUF_SIZE])
		printk(" w/%dKiB Cache", id[ATA_ID_BUF_SIZE] / 2);
	printk(", CHS=%d/%d/%d\n", drive->bios_cyl, drive->bios_head, drive->bios_sect);
	if ((id[129] & 1) || ata_id_wcache_enabled(id))
		drive_flag_set(drive, IDE_DFLAG_WCACHE);
	(void)set_wcache(drive, 1);
	if (!drive_flag(drive, IDE_DFLAG_LBA) && (!drive->heads || drive->heads > 16)) {
		printk("<3>%s: invalid geometry: %d physical heads?\n", drive->name, drive->heads);
		drive_flag_clear(drive, IDE_DFLAG_ATTACH);
	} else {
		drive_flag_set(drive, IDE_DFLAG_ATTACH);
	}
}

int ide_disk_lock_door(ide_drive* drive, bool on)
{
	if (!drive_flag(drive, door_lock))
		return 0;
	int err = no_data_cmd(drive, on ? ATA_CMD_MEDIA_LOCK : ATA_CMD_MEDIA_UNLOCK);
	if (err)
		drive_flag_clear(drive, door_lock);
	return err;
}

// Block-device operations.

int gd_open(bdev* bd, unsigned mode)
{
	gendisk* disk = bd->bd_gendisk;
	ide_gd_disk* idkp;
	{
		mutex_guard g(&ide_disk_ref_mutex);
		idkp = disk_of(disk);
		if (!idkp || ide_device_get(idkp->drive))
			return -ENXIO;
		get_device(&idkp->dev);
	}
	ide_drive* drive = idkp->drive;
	idkp->openers++;
	int ret = 0;
	if (drive_flag(drive, IDE_DFLAG_REMOVABLE) && idkp->openers == 1) {
		drive_flag_clear(drive, IDE_DFLAG_FORMAT_IN_PROGRESS);
		if (drive_flag(drive, IDE_DFLAG_WP) && (mode & BLK_MODE_WRITE)) {
			ret = -EROFS;
		} else {
			(void)ide_disk_lock_door(drive, true);
			drive_flag_set(drive, IDE_DFLAG_MEDIA_CHANGED);
			(void)check_disk_change(bd);
		}
	} else if (drive_flag(drive, IDE_DFLAG_FORMAT_IN_PROGRESS)) {
		ret = -EBUSY;
	}
	if (ret) {
		idkp->openers--;
		mutex_guard g(&ide_disk_ref_mutex);
		put_device(&idkp->dev);
		ide_device_put(drive);
	}
	return ret;
}

int gd_release(gendisk* disk, unsigned)
{
	ide_gd_disk* idkp = disk_of(disk);
	if (!idkp)
		return 0;
	ide_drive* drive = idkp->drive;
	if (idkp->openers == 1)
		(void)ide_disk_flush(drive);
	if (drive_flag(drive, IDE_DFLAG_REMOVABLE) && idkp->openers == 1) {
		(void)ide_disk_lock_door(drive, false);
		drive_flag_clear(drive, IDE_DFLAG_FORMAT_IN_PROGRESS);
	}
	idkp->openers--;
	mutex_guard g(&ide_disk_ref_mutex);
	put_device(&idkp->dev);
	ide_device_put(drive);
	return 0;
}

int gd_ioctl(bdev* bd, unsigned, unsigned cmd, unsigned long arg)
{
	ide_gd_disk* idkp = disk_of(bd->bd_gendisk);
	if (!idkp)
		return -ENXIO;
	int err = ide_setting_ioctl(idkp->drive, bd, cmd, arg, disk_ioctl_settings);
	if (err != -EOPNOTSUPP)
		return err;
	return generic_ide_ioctl(idkp->drive, bd, cmd, arg);
}

int gd_media_changed(gendisk* disk)
{
	ide_gd_disk* idkp = disk_of(disk);
	if (!idkp)
		return 0;
	ide_drive* drive = idkp->drive;
	if (drive_flag(drive, IDE_DFLAG_ATTACH)) {
		drive_flag_clear(drive, IDE_DFLAG_ATTACH);
		return 0;
	}
	bool ret = drive_flag(drive, IDE_DFLAG_MEDIA_CHANGED);
	drive_flag_clear(drive, IDE_DFLAG_MEDIA_CHANGED);
	return ret;
}

int gd_revalidate(gendisk* disk)
{
	ide_gd_disk* idkp = disk_of(disk);
	if (!idkp)
		return 0;
	if (gd_media_changed(disk))
		ide_disk_get_capacity(idkp->drive);
	set_capacity(disk, block_layer_capacity(idkp->drive));
	return 0;
}

int gd_getgeo(bdev* bd, hd_geometry* geo)
{
	ide_gd_disk* idkp = disk_of(bd->bd_gendisk);
	if (!idkp)
		return -ENXIO;
	ide_drive* drive = idkp->drive;
	geo->heads = drive->bios_head;
	geo->sectors = drive->bios_sect;
	geo->cylinders = drive->bios_cyl;
	return 0;
}

const blkdev_ops gd_ops = {
	gd_open, gd_release, gd_ioctl, nullptr, nullptr, nullptr, gd_media_changed, gd_revalidate, gd_getgeo, nullptr,
};

// The subdriver.

void gd_dev_release(device* dev)
{
	ide_gd_disk* idkp = container_of(dev, &ide_gd_disk::dev);
	ide_drive* drive = idkp->drive;
	gendisk* disk = idkp->disk;
	drive->driver_data = nullptr;
	drive->disk_kind_ops = nullptr;
	disk->driver_private = nullptr;
	put_disk(disk);
	kfree(idkp);
}

int gd_probe(ide_drive* drive)
{
	if (drive->requested_driver[0] && !strstr("ide-gd", drive->requested_driver))
		return -ENODEV;
	if (drive->media != ide_disk)
		return -ENODEV;
	auto* idkp = kzalloc_obj<ide_gd_disk>(GFP_KERNEL);
	if (!idkp) {
		printk("<3>ide-gd: %s: can't allocate a disk structure\n", drive->name);
		return -ENODEV;
	}
	gendisk* g = alloc_disk_node(IDE_MINORS_PER_UNIT, -1);
	if (!g) {
		kfree(idkp);
		return -ENODEV;
	}
	ide_init_disk(g, drive);
	idkp->dev.parent = &drive->dev;
	idkp->dev.release = gd_dev_release;
	dev_set_name(&idkp->dev, "%s", dev_name(&drive->dev));
	if (device_register(&idkp->dev)) {
		put_disk(g);
		kfree(idkp);
		return -ENODEV;
	}
	idkp->drive = drive;
	idkp->subdriver = &ide_gd_driver;
	idkp->disk = g;
	g->driver_private = &idkp->subdriver;
	drive->driver_data = idkp;
	drive->debug_mask = debug_mask;
	ide_disk_setup(drive);
	set_capacity(g, block_layer_capacity(drive));
	g->minor_count = IDE_MINORS_PER_UNIT;
	g->parent_dev = &drive->dev;
	g->disk_flags |= GENHD_FL_EXT_DEVT;
	if (drive_flag(drive, IDE_DFLAG_REMOVABLE))
		g->disk_flags = GENHD_FL_REMOVABLE;
	g->dev_ops = &gd_ops;
	add_disk(g);
	return 0;
}

void gd_remove(ide_drive* drive)
{
	auto* idkp = static_cast<ide_gd_disk*>(drive->driver_data);
	if (!idkp)
		return;
	ide_proc_unregister_driver(drive, &ide_gd_driver);
	device_del(&idkp->dev);
	del_gendisk(idkp->disk);
	(void)ide_disk_flush(drive);
	mutex_guard g(&ide_disk_ref_mutex);
	put_device(&idkp->dev);
}

void gd_resume(ide_drive* drive)
{
	if (drive->id && ata_id_hpa_enabled(drive->id))
		ide_disk_get_capacity(drive);
}

void gd_shutdown(ide_drive* drive)
{
	if (system_state == SYSTEM_RESTART) {
		(void)ide_disk_flush(drive);
		return;
	}
	printk("<6>Shutdown: %s\n", drive->name);
	(void)generic_ide_suspend(&drive->dev, 2);
}

ide_startstop gd_do_request(ide_drive* drive, ide_request* rq, u32 block)
{
	return ide_do_rw_disk(drive, rq, block);
}

int gd_end_request(ide_drive* drive, int uptodate, int nr_sectors)
{
	return ide_end_request(drive, uptodate, nr_sectors);
}

} // namespace

ide_subdriver ide_gd_driver = {
	"1.18", gd_do_request, gd_end_request,
	{ "ide-gd", &ide_bus_type, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
		nullptr },
	gd_probe, gd_remove, gd_resume, gd_shutdown, gd_proc_entries, gd_proc_devsets,
};

namespace {
atomic_t flush_records_to_fail;

bool flush_record_refused()
{
	for (int n = atomic_read(&flush_records_to_fail); n > 0; n = atomic_read(&flush_records_to_fail))
		if (atomic_cmpxchg(&flush_records_to_fail, n, n - 1) == n)
			return true;
	return false;
}
} // namespace

void ide_disk_test_fail_flush_records(unsigned n) { atomic_set(&flush_records_to_fail, static_cast<int>(n)); }

// The flush of an ordered sequence becomes a taskfile request.  Without a
// record (none can be had without sleeping) the request carries none and
// fails with -ENOMEM at the drive, instead of passing as done.
void ide_disk_prepare_flush(blk_queue* q, request* rq)
{
	auto* drive = static_cast<ide_drive*>(q->queuedata);
	rq->kind = IDE_RQ_TASKFILE;
	rq_flag_set(rq, REQ_SOFTBARRIER);
	auto* cmd = flush_record_refused() ? nullptr : kzalloc_obj<ide_taskfile_cmd>(GFP_ATOMIC);
	rq->driver_data = cmd;
	if (!cmd)
		return;
	cmd->regs.command = (ata_id_flush_ext_enabled(drive->id) && drive->capacity >= LBA28_LIMIT)
		? ATA_CMD_FLUSH_EXT : ATA_CMD_FLUSH;
	cmd->reg_flags = IDE_TFLAG_OUT_TF | IDE_TFLAG_OUT_DEVICE | IDE_TFLAG_DYN;
	cmd->phase = TASKFILE_NO_DATA;
}

int ide_gd_init()
{
	printk("<6>ide-gd driver %s\n", ide_gd_driver.version);
	return driver_register(&ide_gd_driver.gen_driver);
}
