// The automounter's user-space interface: the packets the kernel writes to
// the daemon's pipe, the ioctls of an autofs mount's root, and the record
// of the control device /dev/autofs.
#pragma once
#include <zuvex/types.h>

constexpr int AUTOFS_MIN_PROTO_VERSION = 3, AUTOFS_MAX_PROTO_VERSION = 5;
constexpr int AUTOFS_PROTO_SUBVERSION = 1;
constexpr unsigned long AUTOFS_SUPER_MAGIC = 0x0187;
// Keys are at most NAME_MAX bytes; the packets carry one more for the NUL.
constexpr unsigned AUTOFS_NAME_FIELD = 256;

// Packet types.
constexpr int AUTOFS_PTYPE_MISSING = 0, AUTOFS_PTYPE_EXPIRE = 1, AUTOFS_PTYPE_EXPIRE_MULTI = 2,
	AUTOFS_PTYPE_MISSING_INDIRECT = 3, AUTOFS_PTYPE_EXPIRE_INDIRECT = 4,
	AUTOFS_PTYPE_MISSING_DIRECT = 5, AUTOFS_PTYPE_EXPIRE_DIRECT = 6;

struct autofs_packet_hdr {
	int proto_version;
	int type;
};

// Mount requests and expire requests of protocols 3 and 4.
struct autofs_packet_missing {
	autofs_packet_hdr hdr;
	u32 wait_queue_token;
	int len;
	char name[AUTOFS_NAME_FIELD];
};
static_assert(sizeof(autofs_packet_missing) == 272);

// The answer of the single-expire ioctl.
struct autofs_packet_expire {
	autofs_packet_hdr hdr;
	int len;
	char name[AUTOFS_NAME_FIELD];
};
static_assert(sizeof(autofs_packet_expire) == 268);

// Protocol 5: every request says who caused it.
struct __attribute__((packed)) autofs_v5_packet {
	autofs_packet_hdr hdr;
	u32 wait_queue_token;
	u32 dev;
	u64 ino;
	u32 uid, gid, pid, tgid;
	u32 len;
	char name[AUTOFS_NAME_FIELD];
};
static_assert(sizeof(autofs_v5_packet) == 300);
static_assert(__builtin_offsetof(autofs_v5_packet, ino) == 16);
static_assert(__builtin_offsetof(autofs_v5_packet, name) == 44);

// Root ioctls (type 0x93).
constexpr unsigned AUTOFS_IOC_TYPE = 0x93;
constexpr unsigned AUTOFS_IOC_READY = 0x9360, AUTOFS_IOC_FAIL = 0x9361, AUTOFS_IOC_CATATONIC = 0x9362,
	AUTOFS_IOC_PROTOVER = 0x80049363, AUTOFS_IOC_SETTIMEOUT = 0xC0049364, AUTOFS_IOC_EXPIRE = 0x810C9365,
	AUTOFS_IOC_EXPIRE_MULTI = 0x40049366, AUTOFS_IOC_PROTOSUBVER = 0x80049367,
	AUTOFS_IOC_ASKUMOUNT = 0x80049370;
// Expire flags.
constexpr int AUTOFS_EXP_IMMEDIATE = 1, AUTOFS_EXP_LEAVES = 2;

// Mount types.
constexpr unsigned AUTOFS_TYPE_INDIRECT = 1, AUTOFS_TYPE_DIRECT = 2, AUTOFS_TYPE_OFFSET = 4;

// The control device's record: a 24-byte head, then a NUL-terminated path.
constexpr u32 AUTOFS_DEV_IOCTL_VERSION_MAJOR = 1, AUTOFS_DEV_IOCTL_VERSION_MINOR = 0;
struct autofs_dev_ioctl {
	u32 ver_major, ver_minor;
	u32 size;
	s32 ioctlfd;
	u32 arg1, arg2;
	char path[0];
};
static_assert(sizeof(autofs_dev_ioctl) == 24);
// Command numbers of the control device (the number byte of the command).
constexpr unsigned AUTOFS_DEV_IOCTL_VERSION_CMD = 0x71, AUTOFS_DEV_IOCTL_PROTOVER_CMD = 0x72,
	AUTOFS_DEV_IOCTL_PROTOSUBVER_CMD = 0x73, AUTOFS_DEV_IOCTL_OPENMOUNT_CMD = 0x74,
	AUTOFS_DEV_IOCTL_CLOSEMOUNT_CMD = 0x75, AUTOFS_DEV_IOCTL_READY_CMD = 0x76,
	AUTOFS_DEV_IOCTL_FAIL_CMD = 0x77, AUTOFS_DEV_IOCTL_SETPIPEFD_CMD = 0x78,
	AUTOFS_DEV_IOCTL_CATATONIC_CMD = 0x79, AUTOFS_DEV_IOCTL_TIMEOUT_CMD = 0x7A,
	AUTOFS_DEV_IOCTL_REQUESTER_CMD = 0x7B, AUTOFS_DEV_IOCTL_EXPIRE_CMD = 0x7C,
	AUTOFS_DEV_IOCTL_ASKUMOUNT_CMD = 0x7D, AUTOFS_DEV_IOCTL_ISMOUNTPOINT_CMD = 0x7E;
// The number range that passes the first check (0x7F-0x85 have no handler).
constexpr unsigned AUTOFS_DEV_IOCTL_CMD_RANGE = 21;
