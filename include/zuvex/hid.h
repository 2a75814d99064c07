// The HID core: devices that follow the Human Interface Device class,
// whatever transport carries them, on the bus "hid"; the report
// descriptor parser; the decoding of received reports into per-usage
// events and the building of output reports; and the mapping of HID
// usages to input devices and events.
#pragma once
#include <zuvex/device.h>
#include <zuvex/list.h>
#include <zuvex/spinlock.h>
#include <zuvex/types.h>

struct input_dev;
struct module;

// Item types, report types, main-item flags.
constexpr unsigned HID_ITEM_TYPE_MAIN = 0, HID_ITEM_TYPE_GLOBAL = 1, HID_ITEM_TYPE_LOCAL = 2,
	HID_ITEM_TYPE_RESERVED = 3;
constexpr unsigned HID_INPUT_REPORT = 0, HID_OUTPUT_REPORT = 1, HID_FEATURE_REPORT = 2, HID_REPORT_TYPES = 3;
constexpr unsigned HID_MAIN_ITEM_CONSTANT = 0x001, HID_MAIN_ITEM_VARIABLE = 0x002, HID_MAIN_ITEM_RELATIVE = 0x004;
constexpr unsigned HID_COLLECTION_PHYSICAL = 0, HID_COLLECTION_APPLICATION = 1, HID_COLLECTION_LOGICAL = 2;

// Limits of the parser.
constexpr unsigned HID_GLOBAL_STACK_SIZE = 4, HID_COLLECTION_STACK_SIZE = 4, HID_MAX_USAGES = 12288,
	HID_MAX_FIELDS = 64, HID_MAX_REPORT_ID = 255, HID_MAX_REPORT_BITS = 1u << 24;

// Usage pages (in bits 16-31 of a usage) and a few usages.
constexpr u32 HID_USAGE_PAGE = 0xffff0000, HID_USAGE = 0x0000ffff;
constexpr u32 HID_UP_GENDESK = 0x00010000, HID_UP_SIMULATION = 0x00020000, HID_UP_KEYBOARD = 0x00070000,
	HID_UP_LED = 0x00080000, HID_UP_BUTTON = 0x00090000, HID_UP_CONSUMER = 0x000c0000,
	HID_UP_DIGITIZER = 0x000d0000, HID_UP_PID = 0x000f0000;
constexpr u32 HID_GD_POINTER = 0x00010001, HID_GD_MOUSE = 0x00010002, HID_GD_JOYSTICK = 0x00010004,
	HID_GD_GAMEPAD = 0x00010005, HID_GD_KEYBOARD = 0x00010006;

// Buses.
constexpr u16 BUS_USB = 3, BUS_BLUETOOTH = 5;
constexpr u32 HID_ANY_ID = 0xffffffff;

// Status, claims and quirks of a device.
constexpr unsigned HID_STAT_ADDED = 1, HID_STAT_PARSED = 2;
constexpr unsigned HID_CLAIMED_INPUT = 1, HID_CLAIMED_HIDDEV = 2, HID_CLAIMED_HIDRAW = 4;
constexpr unsigned HID_QUIRK_INVERT = 0x1, HID_QUIRK_NOTOUCH = 0x2, HID_QUIRK_FIXED_XY_RANGE = 0x20,
	HID_QUIRK_MULTI_INPUT = 0x40, HID_QUIRK_SKIP_OUTPUT_REPORTS = 0x10000;
// What hid_connect connects.
constexpr unsigned HID_CONNECT_HIDINPUT = 0x01, HID_CONNECT_HIDINPUT_FORCE = 0x02, HID_CONNECT_HIDRAW = 0x04,
	HID_CONNECT_HIDDEV = 0x08, HID_CONNECT_HIDDEV_FORCE = 0x10, HID_CONNECT_FF = 0x20,
	HID_CONNECT_DEFAULT = HID_CONNECT_HIDINPUT | HID_CONNECT_HIDRAW | HID_CONNECT_HIDDEV | HID_CONNECT_FF;

struct hid_dev;
struct hid_report_rec;
struct hid_input_link;

struct hid_usage_rec {
	u32 hid;
	unsigned collection_index;
	u16 code;
	u8 type;
	s8 hat_min, hat_max, hat_dir;
};

struct hid_report_field {
	unsigned physical, logical, application;
	hid_usage_rec* usage;
	unsigned maxusage;
	unsigned flags;
	unsigned report_offset;
	unsigned report_size;
	unsigned report_count;
	unsigned report_type;
	s32* value;
	s32 logical_minimum, logical_maximum, physical_minimum, physical_maximum, unit_exponent;
	unsigned unit;
	hid_report_rec* report;
	unsigned index;
	hid_input_link* hidinput;
	u16 dpad;
};

struct hid_report_rec {
	list_head list;
	unsigned id;
	unsigned type;
	hid_report_field* field[HID_MAX_FIELDS];
	unsigned maxfield;
	unsigned size;   // bits
	hid_dev* device;
};

struct hid_report_table {
	unsigned numbered;
	list_head report_list;
	hid_report_rec* report_id_hash[HID_MAX_REPORT_ID + 1];
};

struct hid_collection_rec {
	unsigned type;
	unsigned usage;
	unsigned level;
};

struct hid_input_link {
	list_head list;
	hid_report_rec* report;
	input_dev* input;
};

// A row of a driver's table; vendor or product HID_ANY_ID matches any
// value, and a table ends with bus 0.
struct hid_id_entry {
	u16 bus;
	u32 vendor;
	u32 product;
	unsigned long driver_data;
};

struct hid_ll_ops {
	int (*start)(hid_dev*);
	void (*stop)(hid_dev*);
	int (*open)(hid_dev*);
	void (*close)(hid_dev*);
	int (*hidinput_input_event)(input_dev*, unsigned type, unsigned code, int value);
	int (*parse)(hid_dev*);
};

// Tables of a driver's hooks: report types (HID_ANY_ID any, ended by
// HID_TERMINATOR), usages (usage, type, code; HID_ANY_ID any, ended by a
// type of HID_TERMINATOR).
constexpr u32 HID_TERMINATOR = HID_ANY_ID - 1;
struct hid_report_id {
	u32 report_type;
};
struct hid_usage_id {
	u32 usage_hid;
	u32 usage_type;
	u32 usage_code;
};

struct hid_drv {
	const char* name;
	const hid_id_entry* id_table;
	list_head dyn_list __guarded_by(dyn_lock);
	spinlock_t dyn_lock;
	int (*probe)(hid_dev*, const hid_id_entry*);
	void (*remove)(hid_dev*);
	const hid_report_id* report_table;
	int (*raw_event)(hid_dev*, hid_report_rec*, u8* data, int size);
	const hid_usage_id* usage_table;
	int (*event)(hid_dev*, hid_report_field*, hid_usage_rec*, s32 value);
	void (*report_fixup)(hid_dev*, u8* data, unsigned size);
	int (*input_mapping)(hid_dev*, hid_input_link*, hid_report_field*, hid_usage_rec*, unsigned long** bit,
		int* max);
	int (*input_mapped)(hid_dev*, hid_input_link*, hid_report_field*, hid_usage_rec*, unsigned long** bit,
		int* max);
	driver drv;
};

struct hid_dev {
	u8* rdesc;
	unsigned rsize;
	hid_collection_rec* collection;
	unsigned collection_size;
	unsigned maxcollection;
	unsigned maxapplication;
	u16 bus;
	u32 vendor, product, version;
	unsigned type;
	hid_report_table report_enum[HID_REPORT_TYPES];
	device dev;
	hid_drv* driver;
	const hid_ll_ops* ll_driver;
	unsigned status;
	unsigned claimed;
	unsigned quirks;
	list_head inputs;
	void* hiddev;
	void* hidraw;
	int minor;
	int open;
	char name[128];
	char phys[64];
	char uniq[64];
	void* driver_data;
	int (*ff_init)(hid_dev*);
	int (*hiddev_connect)(hid_dev*, unsigned force);
	void (*hiddev_hid_event)(hid_dev*, hid_report_field*, hid_usage_rec*, s32 value);
	void (*hiddev_report_event)(hid_dev*, hid_report_rec*);
	int (*hid_output_raw_report)(hid_dev*, u8* data, unsigned count);
};

inline hid_dev* to_hid_dev(device* d) { return container_of(d, &hid_dev::dev); }
inline hid_drv* to_hid_driver(driver* d) { return container_of(d, &hid_drv::drv); }

extern bus_type hid_bus;

// Core (an ERR_PTR on failure).
[[nodiscard]] hid_dev* hid_allocate_device();
void hid_destroy_device(hid_dev* hdev);
[[nodiscard]] int hid_add_device(hid_dev* hdev);
[[nodiscard]] int hid_parse_report(hid_dev* hdev, const u8* start, unsigned size);
int hid_input_report(hid_dev* hdev, unsigned type, u8* data, int size, int interrupt);
void hid_report_raw_event(hid_dev* hdev, unsigned type, u8* data, int size, int interrupt);
void hid_output_report(hid_report_rec* report, u8* data);
int hid_set_field(hid_report_field* field, unsigned offset, s32 value);
[[nodiscard]] int hid_connect(hid_dev* hdev, unsigned connect_mask);
[[nodiscard]] int __hid_register_driver(hid_drv* hdrv, module* owner, const char* mod_name);
[[nodiscard]] inline int hid_register_driver(hid_drv* hdrv) { return __hid_register_driver(hdrv, nullptr, nullptr); }
void hid_unregister_driver(hid_drv* hdrv);

// Input mapping.
int hidinput_connect(hid_dev* hid, unsigned force);
void hidinput_disconnect(hid_dev* hid);
void hidinput_report_event(hid_dev* hid, hid_report_rec* report);
void hidinput_hid_event(hid_dev* hid, hid_report_field* field, hid_usage_rec* usage, s32 value);
int hidinput_find_field(hid_dev* hid, unsigned type, unsigned code, hid_report_field** field);
