// The loop device's user-visible records and requests (drivers/block/loop.cpp).
#pragma once
#include <zuvex/types.h>

constexpr unsigned LO_NAME_SIZE = 64, LO_KEY_SIZE = 32;
constexpr unsigned LO_FLAGS_READ_ONLY = 1, LO_FLAGS_USE_AOPS = 2, LO_FLAGS_AUTOCLEAR = 4;
constexpr int LO_CRYPT_NONE = 0, LO_CRYPT_XOR = 1, LO_CRYPT_CRYPTOAPI = 18;

struct loop_info64 {
	u64 lo_device;
	u64 lo_inode;
	u64 lo_rdevice;
	u64 lo_offset;
	u64 lo_sizelimit;
	u32 lo_number;
	u32 lo_encrypt_type;
	u32 lo_encrypt_key_size;
	u32 lo_flags;
	u8 lo_file_name[LO_NAME_SIZE];
	u8 lo_crypt_name[LO_NAME_SIZE];
	u8 lo_encrypt_key[LO_KEY_SIZE];
	u64 lo_init[2];
};
static_assert(sizeof(loop_info64) == 232);
static_assert(__builtin_offsetof(loop_info64, lo_number) == 40 && __builtin_offsetof(loop_info64, lo_file_name) == 56 &&
	__builtin_offsetof(loop_info64, lo_crypt_name) == 120 && __builtin_offsetof(loop_info64, lo_encrypt_key) == 184 &&
	__builtin_offsetof(loop_info64, lo_init) == 216);

// The old 140-byte form.
struct loop_info_old {
	int lo_number;
	u16 lo_device;
	u16 pad1;
	u32 lo_inode;
	u16 lo_rdevice;
	u16 pad2;
	int lo_offset;
	int lo_encrypt_type;
	int lo_encrypt_key_size;
	int lo_flags;
	char lo_name[LO_NAME_SIZE];
	u8 lo_encrypt_key[LO_KEY_SIZE];
	u32 lo_init[2];
	char reserved[4];
};
static_assert(sizeof(loop_info_old) == 140);
static_assert(__builtin_offsetof(loop_info_old, lo_offset) == 16 && __builtin_offsetof(loop_info_old, lo_name) == 32 &&
	__builtin_offsetof(loop_info_old, lo_encrypt_key) == 96 && __builtin_offsetof(loop_info_old, lo_init) == 128);

constexpr unsigned LOOP_SET_FD = 0x4C00, LOOP_CLR_FD = 0x4C01, LOOP_SET_STATUS = 0x4C02, LOOP_GET_STATUS = 0x4C03,
	LOOP_SET_STATUS64 = 0x4C04, LOOP_GET_STATUS64 = 0x4C05, LOOP_CHANGE_FD = 0x4C06;

// Transfer functions between a loop device's pages and its backing store's
// (slot 0 the plain copy, 1 XOR; others for loaded drivers).  transfer
// moves size bytes: cmd READ from raw to loop, WRITE from loop to raw;
// block is the 512-byte block number of the piece.  init may refuse a
// status record; release may refuse to let go.
struct loop_dev;
struct page;
struct module;
constexpr int MAX_LO_CRYPT = 20;
struct loop_transfer {
	int number;
	int (*transfer)(loop_dev* lo, int cmd, page* raw, unsigned raw_off, page* loop, unsigned loop_off, int size,
		u32 block);
	int (*init)(loop_dev* lo, const loop_info64* info);
	int (*release)(loop_dev* lo);
	int (*ioctl)(loop_dev* lo, int cmd, unsigned long arg);
	module* owner;
};
// -EINVAL for a number of 20 or more or a taken slot.
[[nodiscard]] int loop_register_transfer(loop_transfer* x);
// -EINVAL for 0, 20 or more or an empty slot; every device using it lets
// it go, and fails its I/O until a new status is set.
int loop_unregister_transfer(int number);
// The key a transfer works with (bytes and count).
const u8* loop_transfer_key(const loop_dev* lo, int* size);
