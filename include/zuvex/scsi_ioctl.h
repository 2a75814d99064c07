// SCSI-command pass-through on a block device's request queue
// (block/scsi_ioctl.cpp): the per-queue command filter and the ioctls a
// driver hands to scsi_cmd_ioctl.  No built-in driver does; loaded drivers
// of packet devices may.
#pragma once
#include <zuvex/blkdev.h>
#include <zuvex/jiffies.h>
#include <zuvex/types.h>

// Commands.
constexpr unsigned SCSI_IOCTL_SEND_COMMAND = 1;
constexpr unsigned SG_SET_TIMEOUT = 0x2201, SG_GET_TIMEOUT = 0x2202, SG_EMULATED_HOST = 0x2203,
	SG_GET_RESERVED_SIZE = 0x2272, SG_SET_RESERVED_SIZE = 0x2275, SG_GET_VERSION_NUM = 0x2282, SG_IO = 0x2285;
constexpr unsigned CDROMEJECT = 0x5309, CDROMCLOSETRAY = 0x5319, SCSI_IOCTL_GET_IDLUN = 0x5382,
	SCSI_IOCTL_GET_BUS_NUMBER = 0x5386, CDROM_SEND_PACKET = 0x5393;
constexpr int SG_VERSION_NUM = 30527;

// Transfer directions of the command header.
constexpr int SG_DXFER_NONE = -1, SG_DXFER_TO_DEV = -2, SG_DXFER_FROM_DEV = -3, SG_DXFER_TO_FROM_DEV = -4,
	SG_DXFER_UNKNOWN = -5;
constexpr unsigned SG_INFO_CHECK = 1;

// The command header of SG_IO (user memory; pointers are 32-bit).
struct sg_io_hdr {
	s32 interface_id;   // 'S'
	s32 dxfer_direction;
	u8 cmd_len;
	u8 mx_sb_len;
	u16 iovec_count;
	u32 dxfer_len;
	u32 dxferp;         // buffer, or the vector array with iovec_count
	u32 cmdp;
	u32 sbp;
	u32 timeout;        // milliseconds; 0: the queue's
	u32 flags;
	s32 pack_id;
	u32 usr_ptr;
	u8 status;
	u8 masked_status;
	u8 msg_status;
	u8 sb_len_wr;
	u16 host_status;
	u16 driver_status;
	s32 resid;
	u32 duration;       // milliseconds
	u32 info;
};
static_assert(sizeof(sg_io_hdr) == 64 && __builtin_offsetof(sg_io_hdr, timeout) == 28 &&
	__builtin_offsetof(sg_io_hdr, status) == 44 && __builtin_offsetof(sg_io_hdr, resid) == 52);

// The packet-command record of CDROM_SEND_PACKET.
constexpr u8 CGC_DATA_UNKNOWN = 0, CGC_DATA_WRITE = 1, CGC_DATA_READ = 2, CGC_DATA_NONE = 3;
struct cdrom_generic_command {
	u8 cmd[12];
	u32 buffer;
	u32 buflen;
	s32 stat;
	u32 sense;
	u8 data_direction;
	u8 pad[3];
	s32 quiet;
	s32 timeout;        // 1/100 s
	u32 reserved;
};
static_assert(sizeof(cdrom_generic_command) == 44 && __builtin_offsetof(cdrom_generic_command, timeout) == 36);

// The head of the legacy send-command record; the data area (command
// block, then input data; output data or sense on return) follows.
struct scsi_ioctl_command {
	u32 inlen;
	u32 outlen;
};
static_assert(sizeof(scsi_ioctl_command) == 8);

// The shortest time-out a header may ask for, and the default.
constexpr unsigned long BLK_MIN_SG_TIMEOUT = 7ul * HZ, BLK_DEFAULT_SG_TIMEOUT = 60ul * HZ;

void blk_set_cmd_filter_defaults(blk_cmd_filter* filter);
// 0 when the caller may send the command (cmd[0] is the opcode), -EPERM
// otherwise.
[[nodiscard]] int blk_verify_command(const blk_cmd_filter* filter, const u8* cmd, bool may_write);

struct gendisk;
// mode: the open's BLK_MODE_* bits (BLK_MODE_WRITE allows write-safe commands).
[[nodiscard]] int scsi_cmd_ioctl(blk_queue* q, gendisk* disk, unsigned mode, unsigned cmd, unsigned long arg);
