// The boot loader's parameter page: 4096 bytes at fixed offsets.
#pragma once
#include <zuvex/compiler.h>
#include <asm/e820_entry.h>

constexpr unsigned E820MAX = 128;
constexpr u8 KEEP_SEGMENTS = 0x40;

struct __packed boot_param_page {
	u8 screen_info[0x40];           // 0x000 (0x002: the "88" extended-memory size, KiB)
	u8 _pad1[0x60 - 0x40];
	u8 ist_info[0x10];              // 0x060
	u8 _pad2[0xa0 - 0x70];
	u16 sys_desc_len;               // 0x0a0
	u8 sys_desc_model, sys_desc_submodel, sys_desc_bios_rev;
	u8 _pad3[0x140 - 0xa5];
	u8 edid_info[0x80];             // 0x140
	u8 apm_bios_info[0x14];         // 0x1c0
	u8 _pad4[0x1e0 - 0x1d4];
	u32 alt_mem_k;                  // 0x1e0: e801 extended memory, KiB
	u8 _pad5[0x1e8 - 0x1e4];
	u8 e820_entries;                // 0x1e8
	u8 _pad6[0x1f2 - 0x1e9];
	u16 root_flags;                 // 0x1f2
	u8 _pad7[0x1fc - 0x1f4];
	u16 root_dev;                   // 0x1fc
	u8 _pad8[0x206 - 0x1fe];
	u16 version;                    // 0x206
	u8 _pad9[0x210 - 0x208];
	u8 type_of_loader;              // 0x210
	u8 loadflags;                   // 0x211
	u8 _pad10[0x218 - 0x212];
	u32 ramdisk_image;              // 0x218
	u32 ramdisk_size;               // 0x21c
	u8 _pad11[0x228 - 0x220];
	u32 cmd_line_ptr;               // 0x228
	u8 _pad12[0x250 - 0x22c];
	u64 setup_data;                 // 0x250
	u8 _pad13[0x2d0 - 0x258];
	e820_entry e820_map[E820MAX];   // 0x2d0
	u8 _pad14[0x1000 - 0x2d0 - E820MAX * 20];
};
static_assert(sizeof(boot_param_page) == 4096);
static_assert(__builtin_offsetof(boot_param_page, alt_mem_k) == 0x1e0);
static_assert(__builtin_offsetof(boot_param_page, e820_entries) == 0x1e8);
static_assert(__builtin_offsetof(boot_param_page, root_flags) == 0x1f2);
static_assert(__builtin_offsetof(boot_param_page, root_dev) == 0x1fc);
static_assert(__builtin_offsetof(boot_param_page, version) == 0x206);
static_assert(__builtin_offsetof(boot_param_page, type_of_loader) == 0x210);
static_assert(__builtin_offsetof(boot_param_page, loadflags) == 0x211);
static_assert(__builtin_offsetof(boot_param_page, ramdisk_image) == 0x218);
static_assert(__builtin_offsetof(boot_param_page, ramdisk_size) == 0x21c);
static_assert(__builtin_offsetof(boot_param_page, cmd_line_ptr) == 0x228);
static_assert(__builtin_offsetof(boot_param_page, setup_data) == 0x250);
static_assert(__builtin_offsetof(boot_param_page, e820_map) == 0x2d0);

inline u16 boot_params_ext_mem_k(const boot_param_page& bp)
{
	return static_cast<u16>(bp.screen_info[2] | bp.screen_info[3] << 8);
}

// Setup-data block header (a physical linked list).
struct __packed setup_data_hdr {
	u64 next;
	u32 type;
	u32 len;
};
static_assert(sizeof(setup_data_hdr) == 16);
constexpr u32 SETUP_E820_EXT = 1;

constexpr unsigned COMMAND_LINE_SIZE = 2048;

extern "C" boot_param_page boot_params;
extern "C" char boot_cmdline[COMMAND_LINE_SIZE];
