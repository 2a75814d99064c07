// FAT volumes: the on-disk records every FAT filesystem type reads and
// writes, and the directory and attribute ioctls user space sees.
#pragma once
#include <zuvex/types.h>

constexpr unsigned long MSDOS_SUPER_MAGIC = 0x4D44;
constexpr unsigned MSDOS_ROOT_INO = 1;
constexpr unsigned MSDOS_DPS_LOG2 = 4;          // entries per 512 bytes: 16
constexpr unsigned MSDOS_NAME = 11;             // base and extension of a short name
constexpr unsigned FAT_LFN_LEN = 255;           // UTF-16 units of a long name
constexpr unsigned FAT_MAX_DIR_SIZE = 1u << 21; // directories stop growing here
constexpr unsigned FAT_MAX_SLOTS = 21;          // 20 long-name slots and the short entry
constexpr unsigned FAT_MAX_DIR_ENTRIES = 65536;

// Attribute byte.
constexpr u8 ATTR_NONE = 0, ATTR_RO = 0x01, ATTR_HIDDEN = 0x02, ATTR_SYS = 0x04, ATTR_VOLUME = 0x08,
	ATTR_DIR = 0x10, ATTR_ARCH = 0x20, ATTR_UNUSED = ATTR_VOLUME | ATTR_ARCH | ATTR_SYS | ATTR_HIDDEN,
	ATTR_EXT = ATTR_RO | ATTR_HIDDEN | ATTR_SYS | ATTR_VOLUME;
// Case flags of a short entry: show the base or the extension in lower case.
constexpr u8 CASE_LOWER_BASE = 0x08, CASE_LOWER_EXT = 0x10;
// First name byte of free entries, and the stand-in for a real leading 0xE5.
constexpr u8 DELETED_FLAG = 0xE5, FREE_ENTRY = 0x00, IS_FREE_E5_STANDIN = 0x05;
constexpr char MSDOS_DOT[] = ".          ";
constexpr char MSDOS_DOTDOT[] = "..         ";

// FAT entry values (as read: every end-of-chain value folds to FAT_ENT_EOF).
constexpr int FAT_ENT_FREE = 0;
constexpr int FAT_ENT_EOF = 0x0FFFFFFF;
constexpr int BAD_FAT12 = 0xFF7, BAD_FAT16 = 0xFFF7, BAD_FAT32 = 0x0FFFFFF7;
constexpr int EOF_FAT12 = 0xFFF, EOF_FAT16 = 0xFFFF, EOF_FAT32 = 0x0FFFFFFF;
constexpr unsigned MAX_FAT12 = 0xFF4, MAX_FAT16 = 0xFFF4, MAX_FAT32 = 0x0FFFFFF6;
constexpr unsigned FAT_START_ENT = 2;

// Boot sector fields read at mount, by byte offset (some are unaligned).
namespace fat_boot {
constexpr unsigned SECTOR_SIZE = 11, SEC_PER_CLUS = 13, RESERVED = 14, FATS = 16, DIR_ENTRIES = 17,
	SECTORS = 19, MEDIA = 21, FAT_LENGTH = 22, TOTAL_SECT = 32, FAT32_LENGTH = 36, ROOT_CLUSTER = 44,
	INFO_SECTOR = 48;
}

// The FAT32 free-space sector.
namespace fat_fsinfo {
constexpr u32 SIGNATURE1 = 0x41615252, SIGNATURE2 = 0x61417272;
constexpr unsigned SIG1 = 0, SIG2 = 484, FREE_CLUSTERS = 488, NEXT_CLUSTER = 492;
}

struct msdos_dir_entry {
	u8 name[MSDOS_NAME];
	u8 attr;
	u8 lcase;
	u8 ctime_cs;
	u16 ctime;
	u16 cdate;
	u16 adate;
	u16 starthi;
	u16 time;
	u16 date;
	u16 start;
	u32 size;
};
static_assert(sizeof(msdos_dir_entry) == 32);
static_assert(__builtin_offsetof(msdos_dir_entry, ctime) == 14 && __builtin_offsetof(msdos_dir_entry, adate) == 18 &&
	__builtin_offsetof(msdos_dir_entry, starthi) == 20 && __builtin_offsetof(msdos_dir_entry, time) == 22 &&
	__builtin_offsetof(msdos_dir_entry, start) == 26 && __builtin_offsetof(msdos_dir_entry, size) == 28);

// A long-name slot: 13 UTF-16 units in three pieces.
struct msdos_dir_slot {
	u8 id;
	u8 name0_4[10];
	u8 attr;
	u8 reserved;
	u8 alias_checksum;
	u8 name5_10[12];
	u16 start;
	u8 name11_12[4];
};
static_assert(sizeof(msdos_dir_slot) == 32);
static_assert(__builtin_offsetof(msdos_dir_slot, alias_checksum) == 13 &&
	__builtin_offsetof(msdos_dir_slot, name5_10) == 14 && __builtin_offsetof(msdos_dir_slot, start) == 26 &&
	__builtin_offsetof(msdos_dir_slot, name11_12) == 28);
constexpr u8 FAT_SLOT_LAST = 0x40;
constexpr unsigned FAT_SLOT_UNITS = 13, FAT_MAX_LONG_SLOTS = 20;

// The records of the two directory-listing ioctls (two of them per call).
struct fat_ioctl_dirent {
	s32 d_ino;
	s32 d_off;
	u16 d_reclen;
	char d_name[256];
};
static_assert(sizeof(fat_ioctl_dirent) == 268 && __builtin_offsetof(fat_ioctl_dirent, d_name) == 10);

constexpr unsigned FAT_IOC_READDIR_BOTH = 0x82187201, FAT_IOC_READDIR_SHORT = 0x82187202,
	FAT_IOC_GET_ATTRS = 0x80047210, FAT_IOC_SET_ATTRS = 0x40047211;
