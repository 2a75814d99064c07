// The records the stat family and the filesystem-statistics calls copy
// out, in their user layouts (fs_statistics, statfs64's record, is in
// fs.h).
#pragma once
#include <zuvex/types.h>

// stat's first layout: 16-bit fields, whole seconds.
struct old_stat {
	u16 dev, ino, mode, nlink, uid, gid, rdev, pad;
	u32 size, atime, mtime, ctime;
};
static_assert(sizeof(old_stat) == 32);

struct stat32 {
	u32 dev, ino;
	u16 mode, nlink, uid, gid;
	u32 rdev, size, blksize, blocks;
	u32 atime, atime_nsec, mtime, mtime_nsec, ctime, ctime_nsec;
	u32 unused4, unused5;
};
static_assert(sizeof(stat32) == 64);

struct [[gnu::packed]] stat64_user {
	u64 dev;
	u32 pad0;
	u32 ino_low;
	u32 mode, nlink, uid, gid;
	u64 rdev;
	u32 pad3;
	s64 size;
	u32 blksize;
	u64 blocks;
	u32 atime, atime_nsec, mtime, mtime_nsec, ctime, ctime_nsec;
	u64 ino;
};
static_assert(sizeof(stat64_user) == 96);

struct statfs32 {
	u32 f_type, f_bsize, f_blocks, f_bfree, f_bavail, f_files, f_ffree;
	u32 f_fsid[2];
	u32 f_namelen, f_frsize;
	u32 f_spare[5];
};
static_assert(sizeof(statfs32) == 64);

// ustat's record: free blocks and inodes, then two text fields left empty.
struct ustat_record {
	u32 f_tfree;
	u32 f_tinode;
	char f_fname[6];
	char f_fpack[6];
};
static_assert(sizeof(ustat_record) == 20);
