/* Mount calls on a block filesystem (FAT12 on a loop device): mounts by
 * device node, by a second node and by a symbolic link to it, the refusals
 * (a regular file -ENOTBLK, a node on a nodev mount -EACCES, a read-write
 * mount of a read-only binding -EACCES, the same device with the other
 * read-only state -EBUSY, an exclusive open of a mounted device -EBUSY),
 * sync writing a file's entry while it is open, remounts between
 * read-only and read-write with a writer open, and
 * unmounts: busy -EBUSY, MNT_FORCE on a filesystem without a force hook
 * still -EBUSY, MNT_DETACH at once with the open file still readable and
 * the device released at its close.  The node on the nodev mount cannot be
 * opened either, and noexec and noatime mounts refuse what they should
 * (device-node mounts on nodev mounts, opens of nodes there and access
 * checks on noexec mounts used to test the wrong bits). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include "loop_probe.h"

#define ERRNO_OF(call) ((call) < 0 ? errno : 0)
#ifndef BLKFLSBUF
#define BLKFLSBUF 0x1261
#endif

/* An empty 1.44 MB FAT12 volume: boot sector, two tables, the root. */
static void make_fat12(const char* path)
{
	static unsigned char img[2880 * 512];
	memset(img, 0, sizeof(img));
	unsigned char* b = img;
	b[0] = 0xEB, b[1] = 0x3C, b[2] = 0x90;
	memcpy(b + 3, "ZUVEXFAT", 8);
	b[11] = 0x00, b[12] = 0x02;   /* 512 bytes per sector */
	b[13] = 1;                    /* sectors per cluster */
	b[14] = 1;                    /* reserved sectors */
	b[16] = 2;                    /* tables */
	b[17] = 224;                  /* root entries */
	b[19] = 2880 & 0xFF, b[20] = 2880 >> 8;
	b[21] = 0xF0;
	b[22] = 9;                    /* sectors per table */
	b[24] = 18, b[26] = 2;        /* geometry */
	b[38] = 0x29;
	memcpy(b + 43, "NO NAME    FAT12   ", 19);
	b[510] = 0x55, b[511] = 0xAA;
	for (int t = 0; t < 2; t++) {
		unsigned char* fat = img + (1 + 9 * t) * 512;
		fat[0] = 0xF0, fat[1] = 0xFF, fat[2] = 0xFF;
	}
	int fd = open(path, O_CREAT | O_TRUNC | O_WRONLY, 0644);
	CHECK_EQ(write(fd, img, sizeof(img)), sizeof(img));
	close(fd);
}

/* The size in the root directory entry with that 8.3 name, or -1. */
static long entry_size(const char* image, const char* name)
{
	unsigned char root[224 * 32];
	int fd = open(image, O_RDONLY);
	long n = pread(fd, root, sizeof(root), 19 * 512);
	close(fd);
	for (long off = 0; off + 32 <= n; off += 32) {
		unsigned char* e = root + off;
		if (e[11] != 0x0F && !memcmp(e, name, 11))
			return e[28] | e[29] << 8 | e[30] << 16 | (long)e[31] << 24;
	}
	return -1;
}

static int bind_loop(const char* node, const char* file, int file_flags)
{
	int d = open(node, (file_flags & O_ACCMODE) == O_RDONLY ? O_RDONLY : O_RDWR);
	int f = open(file, file_flags);
	CHECK(d >= 0 && f >= 0);
	CHECK_EQ(ioctl(d, LOOP_SET_FD, f), 0);
	close(f);
	return d;
}

int main(void)
{
	int minors = loop_probe_start();
	mkdir("/dev", 0755);
	mkdir("/mnt", 0755);
	mkdir("/mnt/a", 0755);
	mkdir("/mnt/b", 0755);
	mkdir("/mnt/nd", 0755);
	make_fat12("/tmp/fat12.img");
	mknod("/dev/mloop2", S_IFBLK | 0600, makedev(7, 2 * minors));
	mknod("/dev/mloop2bis", S_IFBLK | 0600, makedev(7, 2 * minors));
	symlink("/dev/mloop2", "/dev/mloop2link");
	int d = bind_loop("/dev/mloop2", "/tmp/fat12.img", O_RDWR);

	/* Refusals before any mount. */
	CHECK_EQ(ERRNO_OF(mount("/tmp/fat12.img", "/mnt/a", "vfat", 0, NULL)), ENOTBLK);
	CHECK_EQ(ERRNO_OF(mount("/dev/none", "/mnt/a", "vfat", 0, NULL)), ENOENT);
	CHECK_EQ(mount("none", "/mnt/nd", "tmpfs", MS_NODEV, NULL), 0);
	mknod("/mnt/nd/node", S_IFBLK | 0600, makedev(7, 2 * minors));
	CHECK_EQ(ERRNO_OF(mount("/mnt/nd/node", "/mnt/a", "vfat", 0, NULL)), EACCES);
	CHECK_EQ(ERRNO_OF(open("/mnt/nd/node", O_RDONLY)), EACCES);
	/* Each per-mount flag is its own bit: noexec refuses execution (and
	 * not device nodes), noatime neither. */
	mkdir("/mnt/ne", 0755);
	mkdir("/mnt/na", 0755);
	CHECK_EQ(mount("none", "/mnt/ne", "tmpfs", MS_NOEXEC, NULL), 0);
	CHECK_EQ(mount("none", "/mnt/na", "tmpfs", MS_NOATIME, NULL), 0);
	const char* places[] = { "/mnt/ne", "/mnt/na" };
	for (int i = 0; i < 2; i++) {
		char f[32], n[32];
		snprintf(f, sizeof(f), "%s/prog", places[i]);
		snprintf(n, sizeof(n), "%s/node", places[i]);
		close(open(f, O_CREAT | O_WRONLY, 0755));
		CHECK_EQ(ERRNO_OF(access(f, X_OK)), i == 0 ? EACCES : 0);
		mknod(n, S_IFBLK | 0600, makedev(7, 2 * minors));
		int fd = open(n, O_RDONLY);
		CHECK(fd >= 0);
		close(fd);
		CHECK_EQ(umount(places[i]), 0);
	}

	/* By device node; the second node and the link reach the same
	 * superblock. */
	CHECK_EQ(mount("/dev/mloop2", "/mnt/a", "vfat", 0, NULL), 0);
	int w = open("/mnt/a/file", O_CREAT | O_RDWR, 0644);
	CHECK(w >= 0);
	CHECK_EQ(write(w, "block fs", 8), 8);
	/* sync writes the entry (its size) while the file stays open and
	 * mounted: the loop device's backing file shows it. */
	sync();
	CHECK_EQ(entry_size("/tmp/fat12.img", "FILE       "), 8);
	/* BLKFLSBUF on a mounted device syncs the filesystem before the
	 * device: the size of a file written since reaches the disk too (the
	 * device's own cache alone held only the entry made at creation, size
	 * 0).  What it held before the call is not checked: periodic
	 * writeback may write the inode at any time. */
	int f2 = open("/mnt/a/flsbuf", O_CREAT | O_RDWR, 0644);
	CHECK(f2 >= 0);
	CHECK_EQ(write(f2, "12345678", 8), 8);
	int dv = open("/dev/mloop2bis", O_RDONLY);
	CHECK_EQ(ioctl(dv, BLKFLSBUF, 0), 0);
	close(dv);
	CHECK_EQ(entry_size("/tmp/fat12.img", "FLSBUF     "), 8);
	close(f2);
	CHECK_EQ(mount("/dev/mloop2bis", "/mnt/b", "vfat", 0, NULL), 0);
	CHECK_EQ(access("/mnt/b/file", F_OK), 0);
	CHECK_EQ(umount("/mnt/b"), 0);
	CHECK_EQ(mount("/dev/mloop2link", "/mnt/b", "vfat", 0, NULL), 0);
	CHECK_EQ(access("/mnt/b/file", F_OK), 0);
	CHECK_EQ(umount("/mnt/b"), 0);
	/* The other read-only state of a mounted device, and an exclusive
	 * open of it. */
	CHECK_EQ(ERRNO_OF(mount("/dev/mloop2", "/mnt/b", "vfat", MS_RDONLY, NULL)), EBUSY);
	CHECK_EQ(ERRNO_OF(open("/dev/mloop2bis", O_RDONLY | O_EXCL)), EBUSY);

	/* Remounts: not read-only while a file is open for writing. */
	CHECK_EQ(ERRNO_OF(mount("/dev/mloop2", "/mnt/a", "vfat", MS_REMOUNT | MS_RDONLY, NULL)), EBUSY);
	close(w);
	CHECK_EQ(mount("/dev/mloop2", "/mnt/a", "vfat", MS_REMOUNT | MS_RDONLY, NULL), 0);
	CHECK_EQ(ERRNO_OF(open("/mnt/a/other", O_CREAT | O_RDWR, 0644)), EROFS);
	CHECK_EQ(mount("/dev/mloop2", "/mnt/a", "vfat", MS_REMOUNT, NULL), 0);
	w = open("/mnt/a/other", O_CREAT | O_RDWR, 0644);
	CHECK(w >= 0);
	close(w);

	/* Unmounts of a busy mount. */
	int r = open("/mnt/a/file", O_RDONLY);
	CHECK(r >= 0);
	CHECK_EQ(ERRNO_OF(umount("/mnt/a")), EBUSY);
	CHECK_EQ(ERRNO_OF(umount2("/mnt/a", MNT_FORCE)), EBUSY);
	CHECK_EQ(umount2("/mnt/a", MNT_DETACH), 0);
	CHECK(access("/mnt/a/file", F_OK) != 0);
	char buf[16] = "";
	CHECK_EQ(pread(r, buf, 8, 0), 8);
	CHECK(!memcmp(buf, "block fs", 8));
	/* Still held by the detached mount; free once the file closes. */
	CHECK_EQ(ERRNO_OF(open("/dev/mloop2bis", O_RDONLY | O_EXCL)), EBUSY);
	close(r);
	int x = open("/dev/mloop2bis", O_RDONLY | O_EXCL);
	CHECK(x >= 0);
	close(x);
	CHECK_EQ(ioctl(d, LOOP_CLR_FD, 0), 0);
	close(d);

	/* A read-only binding mounts only read-only. */
	d = bind_loop("/dev/mloop2", "/tmp/fat12.img", O_RDONLY);
	CHECK_EQ(ERRNO_OF(mount("/dev/mloop2", "/mnt/a", "vfat", 0, NULL)), EACCES);
	CHECK_EQ(mount("/dev/mloop2", "/mnt/a", "vfat", MS_RDONLY, NULL), 0);
	CHECK_EQ(access("/mnt/a/other", F_OK), 0);
	CHECK_EQ(umount("/mnt/a"), 0);
	CHECK_EQ(ioctl(d, LOOP_CLR_FD, 0), 0);
	close(d);
	CHECK_EQ(umount("/mnt/nd"), 0);
	printf("l_mount_bdev: %d failures\n", failures);
	return failures ? 1 : 0;
}
