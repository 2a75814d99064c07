// The IDE stack (drivers/ide/): hosts (controllers), their ports
// (channels) and the two drive units of every port, the request engine
// that runs ATA commands in programmed I/O, the taskfile commands, the
// probe of ports, the disk driver "ide-gd", the /proc/ide tree and the
// IDE ioctls and power steps.
//
// Every drive has a queue of its own; the queue is bio-based (the block
// layer has no request-based queues yet), so the drive keeps its pending
// commands as ide_request records on its own list, in arrival order, and
// the port runs one command at a time.
#pragma once
#include <zuvex/completion.h>
#include <zuvex/device.h>
#include <zuvex/list.h>
#include <zuvex/mutex.h>
#include <zuvex/proc_fs.h>
#include <zuvex/spinlock.h>
#include <zuvex/timer.h>
#include <zuvex/types.h>

struct bio;
struct bdev;
struct blk_queue;
struct gendisk;
struct page;
struct pci_dev;
struct proc_dir_entry;
struct ide_drive;
struct ide_port;
struct ide_host;

constexpr unsigned MAX_HWIFS = 10;
constexpr unsigned MAX_DRIVES = 2;
constexpr unsigned MAX_HOST_PORTS = 4;
constexpr unsigned SECTOR_SIZE = 512;
constexpr unsigned IDE_NR_PORTS = 10;   // I/O addresses of a port
constexpr unsigned IDE_MINORS_PER_UNIT = 64;

// Block majors of the ten port slots.
constexpr unsigned ide_port_majors[MAX_HWIFS] = { 3, 22, 33, 34, 56, 57, 88, 89, 90, 91 };

// Register indexes of io_ports.
enum ide_reg : unsigned {
	IDE_DATA, IDE_FEATURE, IDE_NSECTOR, IDE_LBAL, IDE_LBAM, IDE_LBAH, IDE_DEVICE, IDE_STATUS, IDE_CONTROL,
	IDE_IRQ_STATUS,
};
constexpr unsigned IDE_ERROR = IDE_FEATURE, IDE_COMMAND = IDE_STATUS, IDE_ALTSTATUS = IDE_CONTROL;

// Status and error bits.
constexpr u8 ATA_BUSY = 0x80, ATA_DRDY = 0x40, ATA_DF = 0x20, ATA_DSC = 0x10, ATA_DRQ = 0x08, ATA_CORR = 0x04,
	ATA_IDX = 0x02, ATA_ERR = 0x01;
constexpr u8 ATA_ICRC = 0x80, ATA_UNC = 0x40, ATA_IDNF = 0x10, ATA_ABORTED = 0x04, ATA_TRK0NF = 0x02, ATA_AMNF = 0x01;
constexpr u8 BAD_R_STAT = ATA_BUSY | ATA_ERR;
constexpr u8 BAD_W_STAT = BAD_R_STAT | ATA_DF;
constexpr u8 DRIVE_READY = ATA_DRDY | ATA_DSC;
constexpr u8 ATA_DEVICE_OBS = 0xA0, ATA_LBA = 0x40;

// ATA commands used by the stack.
enum ata_cmd : u8 {
	ATA_CMD_RESTORE = 0x10, ATA_CMD_READ = 0x20, ATA_CMD_READ_EXT = 0x24, ATA_CMD_READ_NATIVE_MAX_EXT = 0x27,
	ATA_CMD_READ_MULTI_EXT = 0x29, ATA_CMD_WRITE = 0x30, ATA_CMD_WRITE_EXT = 0x34, ATA_CMD_SET_MAX_EXT = 0x37,
	ATA_CMD_WRITE_MULTI_EXT = 0x39, ATA_CMD_DEV_RESET = 0x08, ATA_CMD_INIT_DEV_PARAMS = 0x91,
	ATA_CMD_PACKET = 0xA0, ATA_CMD_ID_ATAPI = 0xA1, ATA_CMD_SMART = 0xB0, ATA_CMD_READ_MULTI = 0xC4,
	ATA_CMD_WRITE_MULTI = 0xC5, ATA_CMD_SET_MULTI = 0xC6, ATA_CMD_READ_DMA = 0xC8, ATA_CMD_WRITE_DMA = 0xCA,
	ATA_CMD_READ_DMA_EXT = 0x25, ATA_CMD_WRITE_DMA_EXT = 0x35, ATA_CMD_MEDIA_LOCK = 0xDE,
	ATA_CMD_MEDIA_UNLOCK = 0xDF, ATA_CMD_STANDBYNOW1 = 0xE0, ATA_CMD_IDLEIMMEDIATE = 0xE1,
	ATA_CMD_CHK_POWER = 0xE5, ATA_CMD_FLUSH = 0xE7, ATA_CMD_FLUSH_EXT = 0xEA, ATA_CMD_ID_ATA = 0xEC,
	ATA_CMD_SET_FEATURES = 0xEF, ATA_CMD_READ_NATIVE_MAX = 0xF8, ATA_CMD_SET_MAX = 0xF9,
	ATA_CMD_NEST = 0xF0,
};
constexpr u8 SETFEATURES_XFER = 0x03, SETFEATURES_WC_ON = 0x02, SETFEATURES_WC_OFF = 0x82,
	SETFEATURES_AAM_ON = 0x42, SETFEATURES_AAM_OFF = 0xC2;
constexpr u8 SMART_READ_VALUES = 0xD0, SMART_READ_THRESHOLDS = 0xD1, SMART_ENABLE = 0xD8;
constexpr u8 ATA_SMART_LBAM_PASS = 0x4F, ATA_SMART_LBAH_PASS = 0xC2;

// Media kinds.
constexpr u8 ide_disk = 0x20, ide_cdrom = 0x05, ide_tape = 0x01, ide_floppy = 0x00, ide_optical = 0x07;

// Drive flags (bit numbers of ide_drive::dev_flags).
enum ide_dflag : unsigned {
	IDE_DFLAG_KEEP_SETTINGS = 0, IDE_DFLAG_USING_DMA = 1, IDE_DFLAG_UNMASK = 2, IDE_DFLAG_NOFLUSH = 3,
	IDE_DFLAG_DSC_OVERLAP = 4, IDE_DFLAG_NICE1 = 5, IDE_DFLAG_PRESENT = 6, IDE_DFLAG_ID_READ = 8,
	IDE_DFLAG_NOPROBE = 9, IDE_DFLAG_REMOVABLE = 10, IDE_DFLAG_ATTACH = 11, IDE_DFLAG_FORCED_GEOM = 12,
	IDE_DFLAG_NO_UNMASK = 13, io_32bit_forbidden = 14, door_lock = 15, IDE_DFLAG_NODMA = 16,
	IDE_DFLAG_BLOCKED = 17, IDE_DFLAG_SLEEPING = 18, IDE_DFLAG_NIEN_QUIRK_UNUSED = 19,
	IDE_DFLAG_WCACHE_WARNED_CABLE = 20, IDE_DFLAG_LBA48 = 21, IDE_DFLAG_WCACHE = 22, IDE_DFLAG_NOWERR = 23,
	IDE_DFLAG_LBA = 25, unload_unsupported = 26, IDE_DFLAG_PARKED = 27, IDE_DFLAG_MEDIA_CHANGED = 28,
	IDE_DFLAG_WP = 29, IDE_DFLAG_FORMAT_IN_PROGRESS = 30,
};

// Host flags (bit numbers of hflags).
enum ide_hflag : unsigned {
	IDE_HFLAG_ISA_PORTS = 0, IDE_HFLAG_SINGLE = 1, IDE_HFLAG_PIO_NO_BLACKLIST = 2, IDE_HFLAG_QD_2ND_PORT = 3,
	IDE_HFLAG_SET_PIO_MODE_KEEP_DMA = 4, IDE_HFLAG_ABUSE_FAST_DEVSEL = 5, IDE_HFLAG_ABUSE_DMA_MODES = 6,
	IDE_HFLAG_POST_SET_MODE = 8, IDE_HFLAG_NO_SET_MODE = 9, IDE_HFLAG_TRUST_BIOS_FOR_DMA = 10,
	IDE_HFLAG_NON_BOOTABLE = 13, IDE_HFLAG_NO_DMA = 14, IDE_HFLAG_MMIO = 16, IDE_HFLAG_NO_LBA48 = 17,
	IDE_HFLAG_NO_LBA48_DMA = 18, IDE_HFLAG_ERROR_STOPS_FIFO = 19, IDE_HFLAG_SERIALIZE = 20,
	IDE_HFLAG_LEGACY_IRQS = 21, IDE_HFLAG_FORCE_LEGACY_IRQS = 22, IDE_HFLAG_IO_32BIT = 24,
	IDE_HFLAG_UNMASK_IRQS = 25, IDE_HFLAG_BROKEN_ALTSTATUS = 26, IDE_HFLAG_SERIALIZE_DMA = 27,
	IDE_HFLAG_NO_IO_32BIT = 30, IDE_HFLAG_NO_UNMASK_IRQS = 31,
};

// Chipset kinds.
enum ide_chipset : u8 { ide_unknown = 0, ide_generic = 1, ide_pci = 2, ide_4drives = 9 };

// Results of start functions and interrupt handlers.
enum ide_startstop { ide_stopped, ide_started };

// Taskfile register image and command record.
struct ide_taskfile_regs {
	u8 data_hob, feature_hob, count_hob, lba_low_hob, lba_mid_hob, lba_high_hob;
	u8 data;
	union {
		u8 feature;
		u8 error;
	};
	u8 count, lba_low, lba_mid, lba_high, device;
	union {
		u8 command;
		u8 status;
	};
};
static_assert(sizeof(ide_taskfile_regs) == 14);

// Register flags of ide_taskfile_cmd::reg_flags.
constexpr u32 IDE_TFLAG_LBA48 = 1u << 0, IDE_TFLAG_IN_FEATURE = 1u << 1, IDE_TFLAG_FLAGGED = 1u << 2,
	IDE_TFLAG_OUT_DATA = 1u << 3, IDE_TFLAG_OUT_HOB_FEATURE = 1u << 4, IDE_TFLAG_OUT_HOB_NSECT = 1u << 5,
	IDE_TFLAG_OUT_HOB_LBAL = 1u << 6, IDE_TFLAG_OUT_HOB_LBAM = 1u << 7, IDE_TFLAG_OUT_HOB_LBAH = 1u << 8,
	IDE_TFLAG_OUT_FEATURE = 1u << 9, IDE_TFLAG_OUT_NSECT = 1u << 10, IDE_TFLAG_OUT_LBAL = 1u << 11,
	IDE_TFLAG_OUT_LBAM = 1u << 12, IDE_TFLAG_OUT_LBAH = 1u << 13, IDE_TFLAG_OUT_DEVICE = 1u << 14,
	IDE_TFLAG_WRITE = 1u << 15, IDE_TFLAG_FLAGGED_SET_IN_FLAGS = 1u << 16, IDE_TFLAG_IN_DATA = 1u << 17,
	IDE_TFLAG_CUSTOM_HANDLER = 1u << 18, IDE_TFLAG_DMA_PIO_FALLBACK = 1u << 19,
	IDE_TFLAG_IN_HOB_FEATURE = 1u << 20, IDE_TFLAG_IN_HOB_NSECT = 1u << 21, IDE_TFLAG_IN_HOB_LBAL = 1u << 22,
	IDE_TFLAG_IN_HOB_LBAM = 1u << 23, IDE_TFLAG_IN_HOB_LBAH = 1u << 24, IDE_TFLAG_IN_NSECT = 1u << 25,
	IDE_TFLAG_IN_LBAL = 1u << 26, IDE_TFLAG_IN_LBAM = 1u << 27, IDE_TFLAG_IN_LBAH = 1u << 28,
	IDE_TFLAG_IN_DEVICE = 1u << 29, IDE_TFLAG_IO_16BIT = 1u << 30, IDE_TFLAG_DYN = 1u << 31;
constexpr u32 IDE_TFLAG_OUT_TF = IDE_TFLAG_OUT_FEATURE | IDE_TFLAG_OUT_NSECT | IDE_TFLAG_OUT_LBAL |
	IDE_TFLAG_OUT_LBAM | IDE_TFLAG_OUT_LBAH;
constexpr u32 IDE_TFLAG_OUT_HOB = IDE_TFLAG_OUT_HOB_FEATURE | IDE_TFLAG_OUT_HOB_NSECT | IDE_TFLAG_OUT_HOB_LBAL |
	IDE_TFLAG_OUT_HOB_LBAM | IDE_TFLAG_OUT_HOB_LBAH;
constexpr u32 IDE_TFLAG_IN_TF = IDE_TFLAG_IN_NSECT | IDE_TFLAG_IN_LBAL | IDE_TFLAG_IN_LBAM | IDE_TFLAG_IN_LBAH;
constexpr u32 IDE_TFLAG_IN_HOB = IDE_TFLAG_IN_HOB_FEATURE | IDE_TFLAG_IN_HOB_NSECT | IDE_TFLAG_IN_HOB_LBAL |
	IDE_TFLAG_IN_HOB_LBAM | IDE_TFLAG_IN_HOB_LBAH;
constexpr u32 IDE_TFLAG_TF = IDE_TFLAG_OUT_TF | IDE_TFLAG_IN_TF;
constexpr u32 IDE_TFLAG_DEVICE = IDE_TFLAG_OUT_DEVICE | IDE_TFLAG_IN_DEVICE;
constexpr u32 IDE_TFLAG_HOB = IDE_TFLAG_OUT_HOB | IDE_TFLAG_IN_HOB;
static_assert((IDE_TFLAG_TF | IDE_TFLAG_DEVICE) == 0x3E007E00);
static_assert((IDE_TFLAG_TF | IDE_TFLAG_DEVICE | IDE_TFLAG_HOB | IDE_TFLAG_LBA48) == 0x3FF07FF1);

// Data phases.
enum ide_phase : int {
	TASKFILE_NO_DATA = 0, TASKFILE_IN = 1, TASKFILE_MULTI_IN = 2, TASKFILE_OUT = 4, TASKFILE_MULTI_OUT = 8,
	TASKFILE_IN_DMA = 0x20, TASKFILE_OUT_DMA = 0x40,
};

struct ide_request;

struct ide_taskfile_cmd {
	ide_taskfile_regs regs;
	u32 reg_flags;
	int phase;
	ide_request* request;
	void* priv;
};

// Request kinds.
enum ide_rq_kind : int { IDE_RQ_FS = 1, IDE_RQ_PM_SUSPEND = 4, IDE_RQ_PM_RESUME = 5, IDE_RQ_SPECIAL = 7,
	IDE_RQ_TASKFILE = 9 };
// Request flags.
constexpr unsigned IDE_RQF_STARTED = 1u << 0, IDE_RQF_FAILFAST = 1u << 1, IDE_RQF_PREEMPT = 1u << 4,
	IDE_RQF_SOFTBARRIER = 1u << 5, IDE_RQF_FAILED = 1u << 14, IDE_RQF_WRITE = 1u << 15, IDE_RQF_DONE = 1u << 16;
// Special request command bytes.
constexpr u8 REQ_DRIVE_RESET = 0x20, REQ_DEVSET_EXEC = 0x21, REQ_PARK_HEADS = 0x22, REQ_UNPARK_HEADS = 0x23;

// Power-management steps.
enum ide_pm_step : int { IDE_PM_FLUSH_CACHE = 0, IDE_PM_STANDBY = 1, IDE_PM_RESTORE_PIO = 2, IDE_PM_IDLE = 3,
	IDE_PM_RESTORE_DMA = 4, IDE_PM_COMPLETED = 5 };
struct ide_pm_state {
	int step;
	int event;   // 1: freeze
};

struct request;

// One command waiting for, or running on, a drive.  File-system requests
// and the cache flushes of ordered sequences come from the drive's block
// queue (blk_rq, whose bios they transfer); the others carry a command
// record, a buffer or a special command.
struct ide_request {
	list_head queue_link;
	int kind;
	unsigned flags;
	u32 pos_sector;          // next sector to transfer
	u32 sector_count;        // sectors left
	u32 hw_sector_count;     // sectors of the whole request
	u32 cur_sector_count, hw_cur_sector_count;
	bio* bios;               // file-system requests: the first bio of the chain
	request* blk_rq;         // the block queue's request this command serves
	void* xfer_buffer;       // kind 9 with data
	void* payload;
	u32 byte_count;
	u8 cmd[16];
	unsigned cmd_len;
	void* driver_data;
	int error_count;
	gendisk* disk;
	completion* waiting;     // synchronous issuers
	int result;
	u32 done_bytes;          // of the bios, already transferred
};

// One entry of a port's transfer list: a page piece or a kernel buffer.
struct ide_sg {
	page* pg;
	void* virt;
	u32 offset;
	u32 length;
};

struct ide_port_io_ops {
	void (*exec_command)(ide_port* port, u8 command);
	u8 (*read_status)(ide_port* port);
	u8 (*read_altstatus)(ide_port* port);
	void (*set_irq)(ide_port* port, int on);
	void (*tf_load)(ide_drive* drive, ide_taskfile_cmd* cmd);
	void (*tf_read)(ide_drive* drive, ide_taskfile_cmd* cmd);
	void (*input_data)(ide_drive* drive, ide_request* rq, void* buf, unsigned len);
	void (*output_data)(ide_drive* drive, ide_request* rq, void* buf, unsigned len);
};
extern const ide_port_io_ops default_port_io_ops;

// Optional chipset hooks (slot order); none of this system's controllers
// gives any but the quirk hook.
struct ide_chipset_ops {
	void (*init_dev)(ide_drive*);
	void (*set_pio_mode)(ide_drive*, u8);
	void (*set_dma_mode)(ide_drive*, u8);
	void (*selectproc)(ide_drive*);
	int (*reset_poll)(ide_drive*);
	void (*pre_reset)(ide_drive*);
	void (*resetproc)(ide_drive*);
	void (*maskproc)(ide_drive*, int);
	void (*quirkproc)(ide_drive*);
	void (*clear_irq)(ide_drive*);
	u8 (*mdma_filter)(ide_drive*);
	u8 (*udma_filter)(ide_drive*);
	u8 (*cable_detect)(ide_port*);
};

using ide_handler_t = ide_startstop (*)(ide_drive*);
using ide_expiry_t = int (*)(ide_drive*);

struct ide_setting_ops {
	int (*get)(ide_drive*);
	int (*set)(ide_drive*, int);
	unsigned flags;
};
constexpr unsigned DS_SYNC = 1;

struct ide_proc_setting {
	const char* name;
	const ide_setting_ops* ops;
	int min, max;
	int (*mulf)(ide_drive*);
	int (*divf)(ide_drive*);
};

struct ide_ioctl_setting {
	unsigned get_ioctl, set_ioctl;
	const ide_setting_ops* ops;
};

struct ide_proc_entry {
	const char* name;
	unsigned mode;
	int (*read_proc)(char* page, char** start, long off, int count, int* eof, void* data);
	proc_write_callback write_proc;
};

struct ide_disk_kind_ops;

struct ide_drive {
	char name[4];
	char requested_driver[10];
	blk_queue* queue;
	void* driver_data;
	u16* id;
	proc_dir_entry* proc_dir;
	const ide_proc_setting* proc_settings;
	ide_port* port;
	const ide_disk_kind_ops* disk_kind_ops;
	unsigned long dev_flags;
	unsigned long sleep_until;
	u8 special;              // bits 0 set geometry, 1 recalibrate, 2 set multiple mode
	u8 select;
	u8 quirk;
	u8 init_speed, current_speed, wanted_speed;
	u8 number;
	u8 acoustic;
	u8 media;
	u8 ready_status;
	u8 multcount, multcount_wanted;
	u8 io_32bit;
	u8 write_error_mask;
	u8 heads, sectors, bios_head, bios_sect;
	u16 bios_cyl, cylinders;
	unsigned failures, max_failures;
	u64 capacity;
	int lun;
	unsigned debug_mask;
	unsigned pc_flags;
	unsigned unit;
	list_head requests;      // pending, guarded by the port lock
	// The block queue's request taken into the list (one at a time, so the
	// scheduler chooses each next one after the last completed), guarded by
	// the port lock.
	ide_request* blk_cmd;
	device dev;
	completion gendev_rel_comp;
	bool dev_registered;
	bool link_created;
};

// Special actions.
constexpr u8 IDE_SFLAG_SET_GEOMETRY = 1, IDE_SFLAG_RECALIBRATE = 2, IDE_SFLAG_SET_MULTMODE = 4;

struct ide_port {
	ide_port* mate;
	proc_dir_entry* proc_dir;
	ide_host* host;
	char name[6];
	unsigned long io_ports[IDE_NR_PORTS];
	ide_drive drives[MAX_DRIVES];
	unsigned major;
	unsigned index;
	unsigned channel;
	unsigned long hflags;
	u8 pio_modes, udma_modes, mwdma_modes, swdma_modes;
	u8 cable;
	u8 chipset;
	device* dev;
	device* parent_dev;
	void (*rw_hook)(ide_drive*, ide_request*);
	const ide_port_io_ops* io_ops;
	const ide_chipset_ops* chipset_ops;
	// PIO transfer state.
	ide_sg* sg_list;
	unsigned sg_max_nents, sg_nents;
	int phase;
	ide_taskfile_cmd cmd;
	unsigned xfer_sectors, sectors_left;
	ide_sg* cur_sg;
	unsigned cur_sg_offset;
	unsigned max_request_sectors;
	unsigned irq;
	unsigned hw_config;
	bool present, busy;
	bool irq_requested, major_registered, region_registered, port_dev_registered;
	bool read_status_not_alt;   // the alternate status mirrors nothing
	device port_dev;
	completion gendev_rel_comp;
	device* class_dev;
	// Interrupt and timer state.
	ide_handler_t handler;
	bool polling;
	ide_drive* cur_drive;
	ide_request* cur_request;
	wheel_timer timer;
	wheel_timer wake_timer;   // runs the queues again when a sleeping drive wakes
	unsigned long poll_deadline;
	ide_expiry_t expiry;
	unsigned long irq_serial, irq_serial_armed;
	unsigned long unexpected_count __guarded_by(lock);
	unsigned long unexpected_stamp;
	spinlock_t lock;
};

struct ide_host {
	ide_port* ports[MAX_HOST_PORTS + 1];
	unsigned port_count;
	device* devs[2];
	int (*chipset_init)(pci_dev*);
	void* irq_handler;
	unsigned long hflags;
	void* host_private;
	ide_port* active_port;
	bool host_busy;
};

struct ide_hw {
	unsigned long io_ports[IDE_NR_PORTS];
	unsigned irq;
	u8 chipset;
	device* dev;
	device* parent;
	unsigned config;
};

struct ide_port_desc {
	const char* name;
	int (*init_chipset)(pci_dev*);
	void (*init_iops)(ide_port*);
	void (*init_hwif)(ide_port*);
	int (*init_dma)(ide_port*, const ide_port_desc*);
	const ide_port_io_ops* port_ops_io;
	const ide_chipset_ops* port_ops;
	const void* dma_ops;
	u8 enablebits[2][3];   // config register, mask, value
	u8 chipset;
	u16 max_sectors;
	unsigned long host_flags;
	u8 pio_mask, swdma_mask, mwdma_mask, udma_mask;
};

// A drive driver on the IDE bus.
struct ide_subdriver {
	const char* version;
	ide_startstop (*do_request)(ide_drive*, ide_request*, u32);
	int (*end_request)(ide_drive*, int, int);
	driver gen_driver;
	int (*probe)(ide_drive*);
	void (*remove)(ide_drive*);
	void (*resume)(ide_drive*);
	void (*shutdown)(ide_drive*);
	const ide_proc_entry* (*proc_entries)(ide_drive*);
	const ide_proc_setting* (*proc_devsets)(ide_drive*);
};
inline ide_subdriver* to_ide_subdriver(driver* d) { return container_of(d, &ide_subdriver::gen_driver); }
inline ide_drive* to_ide_drive(device* d) { return container_of(d, &ide_drive::dev); }

// Identification word numbers.
constexpr unsigned ATA_ID_CONFIG = 0, ATA_ID_CYLS = 1, ATA_ID_HEADS = 3, ATA_ID_SECTORS = 6, ATA_ID_SERNO = 10,
	ATA_ID_BUF_SIZE = 21, ATA_ID_FW_REV = 23, ATA_ID_PROD = 27, ATA_ID_MAX_MULTSECT = 47, ATA_ID_CAPABILITY = 49,
	ATA_ID_OLD_PIO_MODES = 51, ATA_ID_FIELD_VALID = 53, ATA_ID_CUR_CYLS = 54, ATA_ID_CUR_HEADS = 55,
	ATA_ID_CUR_SECTORS = 56, ATA_ID_MULTSECT = 59, ATA_ID_LBA_CAPACITY = 60, ATA_ID_SWDMA_MODES = 62,
	ATA_ID_MWDMA_MODES = 63, ATA_ID_PIO_MODES = 64, ATA_ID_MAJOR_VER = 80, ATA_ID_COMMAND_SET_1 = 82,
	ATA_ID_COMMAND_SET_2 = 83, ATA_ID_CFSSE = 84, ATA_ID_CFS_ENABLE_1 = 85, ATA_ID_CFS_ENABLE_2 = 86,
	ATA_ID_CSF_DEFAULT = 87, ATA_ID_UDMA_MODES = 88, ATA_ID_HW_CONFIG = 93, ATA_ID_LBA_CAPACITY_2 = 100,
	ATA_ID_ROT_SPEED = 217, ATA_ID_WORDS = 256;
constexpr unsigned ATA_ID_PROD_LEN = 40, ATA_ID_FW_REV_LEN = 8, ATA_ID_SERNO_LEN = 20;

inline bool ata_id_word_valid(const u16* id, unsigned w) { return (id[w] & 0xC000) == 0x4000; }
bool ata_id_lba48_enabled(const u16* id);
bool ata_id_hpa_enabled(const u16* id);
bool ata_id_flush_enabled(const u16* id);
bool ata_id_flush_ext_enabled(const u16* id);
bool ata_id_wcache_enabled(const u16* id);
inline bool ata_id_has_lba(const u16* id) { return id[ATA_ID_CAPABILITY] & (1u << 9); }
inline bool ata_id_has_iordy(const u16* id) { return id[ATA_ID_CAPABILITY] & (1u << 11); }
u64 ata_id_u64(const u16* id, unsigned w);
inline u32 ata_id_u32(const u16* id, unsigned w) { return id[w] | (static_cast<u32>(id[w + 1]) << 16); }

inline bool drive_flag(const ide_drive* d, unsigned bit) { return (d->dev_flags >> bit) & 1; }
inline void drive_flag_set(ide_drive* d, unsigned bit) { d->dev_flags |= 1ul << bit; }
inline void drive_flag_clear(ide_drive* d, unsigned bit) { d->dev_flags &= ~(1ul << bit); }
inline void drive_flag_put(ide_drive* d, unsigned bit, bool on) { on ? drive_flag_set(d, bit) : drive_flag_clear(d, bit); }
inline bool port_hflag(const ide_port* p, unsigned bit) { return (p->hflags >> bit) & 1; }
inline bool drive_is_disk(const ide_drive* d) { return d->media == ide_disk; }

// Time limits (jiffies at 1000 per second).
constexpr unsigned long WAIT_WORSTCASE = 30000, WAIT_DRQ = 100, WAIT_READY = 5000, WAIT_CMD = 10000;
constexpr unsigned long WAIT_POLL_INTERVAL = 50, WAIT_RESET_LIMIT = 30000;
constexpr unsigned ERROR_MAX = 8, ERROR_RESET = 3, ERROR_RECAL = 1;

// Core (drivers/ide/ide.cpp).
extern bus_type ide_bus_type;
extern class_* ide_port_class;
extern mutex ide_cfg_mtx;
extern mutex ide_setting_mtx;
extern const ide_proc_setting ide_generic_settings[];
extern const ide_ioctl_setting ide_generic_ioctl_settings[];
const char* ide_media_string(const ide_drive* drive);
[[nodiscard]] int ide_device_get(ide_drive* drive);
void ide_device_put(ide_drive* drive);
void ide_port_apply_params(ide_port* port);
void ide_init_drive_defaults(ide_port* port, ide_drive* drive, unsigned unit);
void ide_port_init_devices_data(ide_port* port);
extern int ide_noflush_mask;

// Request engine (drivers/ide/ide-io.cpp).
[[nodiscard]] ide_request* ide_alloc_request(ide_drive* drive, int kind, gfp_t gfp);
void ide_free_request(ide_request* rq);
// Runs the request on the drive's queue and waits for it: 0, or -EIO when
// it ended with an error count.
[[nodiscard]] int ide_execute_rq(ide_drive* drive, ide_request* rq, bool at_head);
void ide_queue_request(ide_drive* drive, ide_request* rq, bool at_head);
void ide_kick_port(ide_port* port);
void ide_kick_drive(ide_drive* drive);
int ide_intr(unsigned irq, void* dev_id);
void ide_timer_expiry(unsigned long data);
void ide_set_handler(ide_drive* drive, ide_handler_t handler, unsigned long timeout, ide_expiry_t expiry);
void __ide_set_handler(ide_drive* drive, ide_handler_t handler, unsigned long timeout, ide_expiry_t expiry);
void ide_execute_command(ide_drive* drive, u8 command, ide_handler_t handler, unsigned long timeout,
	ide_expiry_t expiry);
int ide_end_request(ide_drive* drive, int uptodate, int nr_sectors);
int ide_end_dequeued_request(ide_drive* drive, ide_request* rq, int uptodate, int nr_sectors);
void ide_end_drive_cmd(ide_drive* drive, u8 stat, u8 err);
void ide_stall_queue(ide_drive* drive, unsigned long timeout);
void ide_map_sg(ide_drive* drive, ide_request* rq);
// The request function of a drive's block queue (queuedata: the drive).
void ide_request_fn(blk_queue* q);
void ide_init_sg_cmd(ide_drive* drive, ide_request* rq);
void ide_pad_transfer(ide_drive* drive, int write, int len);
ide_startstop ide_error(ide_drive* drive, const char* msg, u8 stat);
[[nodiscard]] int ide_devset_execute(ide_drive* drive, const ide_setting_ops* setting, int arg);
ide_request* ide_current_request(ide_port* port);

// Register level (drivers/ide/ide-iops.cpp).
void ide_exec_command(ide_port* port, u8 command);
u8 ide_read_status(ide_port* port);
u8 ide_read_altstatus(ide_port* port);
void ide_set_irq(ide_port* port, int on);
void ide_tf_load(ide_drive* drive, ide_taskfile_cmd* cmd);
void ide_tf_read(ide_drive* drive, ide_taskfile_cmd* cmd);
void ide_input_data(ide_drive* drive, ide_request* rq, void* buf, unsigned len);
void ide_output_data(ide_drive* drive, ide_request* rq, void* buf, unsigned len);
void select_unit(ide_drive* drive);
u8 ide_read_error(ide_drive* drive);
int drive_is_ready(ide_drive* drive);
[[nodiscard]] int __ide_wait_stat(ide_drive* drive, u8 good, u8 bad, unsigned long timeout, u8* rstat);
int ide_wait_stat(ide_startstop* startstop, ide_drive* drive, u8 good, u8 bad, unsigned long timeout);
[[nodiscard]] int ide_wait_not_busy(ide_port* port, unsigned long timeout_ms);
ide_startstop ide_do_reset(ide_drive* drive);
u8 ide_dump_status(ide_drive* drive, const char* msg, u8 stat);
u64 ide_get_lba_addr(const ide_taskfile_regs* tf, bool lba48);
void ide_fixstring(u8* s, unsigned len, bool byteswap);
int ide_get_best_pio_mode(ide_drive* drive, u8 wanted, u8 max);
void ide_set_pio(ide_drive* drive, u8 wanted);
int ide_config_drive_speed(ide_drive* drive, u8 speed);
int ide_set_xfer_rate(ide_drive* drive, u8 rate);
int ide_pio_blacklist_lookup(const char* model);
bool ide_in_drive_list(const u16* id, const char* const* list);
int ide_cable_check(ide_drive* drive);
const char* ide_xfer_verbose(u8 mode);
int ide_driveid_update(ide_drive* drive);

// Taskfile engine (drivers/ide/ide-taskfile.cpp).
ide_startstop do_rw_taskfile(ide_drive* drive, ide_taskfile_cmd* cmd);
[[nodiscard]] int ide_raw_taskfile(ide_drive* drive, ide_taskfile_cmd* cmd, void* buf, u16 nsect);
[[nodiscard]] int ide_no_data_taskfile(ide_drive* drive, ide_taskfile_cmd* cmd);
[[nodiscard]] int ide_identify_through_queue(ide_drive* drive, u16* buf);

// Probing and hosts (drivers/ide/ide-probe.cpp).
[[nodiscard]] ide_host* ide_host_alloc(const ide_port_desc* d, ide_hw** hws);
[[nodiscard]] int ide_host_register(ide_host* host, const ide_port_desc* d, ide_hw** hws);
[[nodiscard]] int ide_host_add(const ide_port_desc* d, ide_hw** hws, ide_host** host_out);
void ide_host_free(ide_host* host);
void ide_host_remove(ide_host* host);
void ide_port_scan(ide_port* port);
void ide_port_unregister_devices(ide_port* port);
void ide_init_disk(gendisk* disk, ide_drive* drive);
// A region of the disk's numbers whose lookup gives the disk (for subdrivers
// that do not register through add_disk; the disk driver here does).
[[nodiscard]] int ide_register_region(gendisk* disk);
void ide_unregister_region(gendisk* disk);
// Drops unit 1 when it only echoes unit 0's identification.
void ide_undecoded_slave(ide_drive* drive);
void ide_probe_drive(ide_port* port, unsigned unit);
void ide_remove_drive(ide_port* port, unsigned unit);
void ide_std_init_ports(ide_hw* hw, unsigned long io_addr, unsigned long ctl_addr);
unsigned ide_default_irq(unsigned long base);

// /proc/ide (drivers/ide/ide-proc.cpp).
void proc_ide_create();
void proc_ide_destroy();
void ide_proc_register_port(ide_port* port);
void ide_proc_unregister_port(ide_port* port);
void ide_proc_port_register_devices(ide_port* port);
void ide_proc_register_drive(ide_drive* drive);
void ide_proc_unregister_device(ide_drive* drive);
int ide_proc_register_driver(ide_drive* drive, ide_subdriver* drv);
void ide_proc_unregister_driver(ide_drive* drive, ide_subdriver* drv);
int proc_ide_read_geometry(char* page, char** start, long off, int count, int* eof, void* data);
int proc_ide_read_capacity(char* page, char** start, long off, int count, int* eof, void* data);
int proc_ide_page_result(char* page, char** start, long off, int count, int* eof, int len);

// Ioctls, power steps and head parking (drivers/ide/ide-ioctls.cpp, ide-pm.cpp).
[[nodiscard]] int ide_setting_ioctl(ide_drive* drive, bdev* bd, unsigned cmd, unsigned long arg,
	const ide_ioctl_setting* table);
[[nodiscard]] int generic_ide_ioctl(ide_drive* drive, bdev* bd, unsigned cmd, unsigned long arg);
int generic_ide_suspend(device* dev, int event);
int generic_ide_resume(device* dev);
ide_startstop ide_start_power_step(ide_drive* drive, ide_request* rq);
void ide_complete_power_step(ide_drive* drive, ide_request* rq);
void ide_complete_pm_request(ide_drive* drive, ide_request* rq);
void ide_check_pm_state(ide_drive* drive, ide_request* rq);
extern device_attr_file ide_unload_heads_attr;

// For tests: the next n cache-flush records of the disk queues' ordered
// sequences cannot be allocated (as when no memory can be had without
// sleeping), so their flushes must fail.
void ide_disk_test_fail_flush_records(unsigned n);
