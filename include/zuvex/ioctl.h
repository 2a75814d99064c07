// The ioctl call: generic commands of every open file, the regular-file
// queries with the extent-map request, and the hand-over to the file's
// own slots (fs/ioctl.cpp).
#pragma once
#include <zuvex/fs.h>
#include <zuvex/tty.h>

// FIONREAD and FIONBIO come with the terminal commands, ENOIOCTLCMD with
// the error numbers.
constexpr unsigned FIONCLEX = 0x5450, FIOCLEX = 0x5451, FIOASYNC = 0x5452, FIOQSIZE = 0x5460,
	FIFREEZE = 0xC0045877, FITHAW = 0xC0045878, FIBMAP = 1, FIGETBSZ = 2, FS_IOC_FIEMAP = 0xC020660B;
long vfs_ioctl_dispatch(file* f, unsigned fd, unsigned cmd, unsigned long arg);
long file_ioctl_call(file* f, unsigned cmd, unsigned long arg);

struct fiemap_extent {
	u64 fe_logical;
	u64 fe_physical;
	u64 fe_length;
	u64 fe_reserved64[2];
	u32 fe_flags;
	u32 fe_reserved[3];
};
static_assert(sizeof(fiemap_extent) == 56);
struct fiemap_header {
	u64 fm_start;
	u64 fm_length;
	u32 fm_flags;
	u32 fm_mapped_extents;
	u32 fm_extent_count;
	u32 fm_reserved;
};
static_assert(sizeof(fiemap_header) == 32);
struct fiemap_request {
	unsigned request_flags;
	unsigned mapped_count;
	unsigned max_count;
	user_ptr<fiemap_extent> extent_array;
};
constexpr unsigned FIEMAP_FLAG_SYNC = 0x1, FIEMAP_FLAG_XATTR = 0x2, FIEMAP_FLAGS_COMPAT = 0x3;
constexpr unsigned FIEMAP_EXTENT_LAST = 0x1, FIEMAP_EXTENT_UNKNOWN = 0x2, FIEMAP_EXTENT_DELALLOC = 0x4,
	FIEMAP_EXTENT_ENCODED = 0x8, FIEMAP_EXTENT_DATA_ENCRYPTED = 0x80, FIEMAP_EXTENT_NOT_ALIGNED = 0x100,
	FIEMAP_EXTENT_DATA_INLINE = 0x200, FIEMAP_EXTENT_DATA_TAIL = 0x400, FIEMAP_EXTENT_MERGED = 0x1000;
constexpr unsigned FIEMAP_MAX_EXTENTS = 0x4924924;
[[nodiscard]] int fiemap_check_flags(fiemap_request* req, unsigned supported);
[[nodiscard]] int fiemap_fill_next_extent(fiemap_request* req, u64 logical, u64 physical, u64 len, unsigned flags);

