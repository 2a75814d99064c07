// The initial RAM filesystem unpacker: newc cpio archives, each optionally
// gzip-compressed, concatenated with zero padding between them.
//
// The unpacker creates what the archives hold through a table of file
// calls.  At boot that table is the ordinary file system calls acting on
// the init thread's root; a test may put its own in place.
#pragma once
#include <zuvex/types.h>

struct initramfs_sink {
	// Descriptor calls: open returns a descriptor or a negative errno.
	int (*open)(const char* path, int flags, unsigned mode);
	long (*write)(int fd, const void* buf, size_t count);
	int (*close)(int fd);
	int (*fchown)(int fd, unsigned uid, unsigned gid);
	int (*fchmod)(int fd, unsigned mode);
	int (*ftruncate)(int fd, unsigned long length);
	// Name calls.
	int (*mkdir)(const char* path, unsigned mode);
	int (*mknod)(const char* path, unsigned mode, unsigned dev);
	int (*symlink)(const char* target, const char* path);
	int (*link)(const char* oldpath, const char* newpath);
	int (*chown)(const char* path, unsigned uid, unsigned gid);
	int (*lchown)(const char* path, unsigned uid, unsigned gid);
	int (*chmod)(const char* path, unsigned mode);
	// Sets access and modification time to mtime (nanoseconds 0) without
	// following a final symbolic link.
	int (*utimes)(const char* path, u32 mtime);
	// The mode (type and permissions) of the path, not following a final
	// symbolic link, or a negative errno.
	int (*lstat_mode)(const char* path, unsigned* mode);
	int (*unlink)(const char* path);
	int (*rmdir)(const char* path);
};

// Open flags the unpacker passes.
constexpr int INITRAMFS_O_WRONLY = 0x1, INITRAMFS_O_CREAT = 0x40, INITRAMFS_O_TRUNC = 0x200;

// The table in use; installs another and returns the previous one.
const initramfs_sink* initramfs_set_sink(const initramfs_sink* sink);

// Unpacks buf; returns null on success or the first error message.
[[nodiscard]] const char* initramfs_unpack(const char* buf, unsigned long len);

// The rootfs initcall: the built-in archive, then the loader's RAM disk.
int initramfs_populate();

// The built-in archive (/dev, /dev/console, /root).
extern const unsigned char initramfs_builtin[];
extern const unsigned long initramfs_builtin_size;
// The loader's RAM disk as the architecture set-up recorded it.
extern unsigned long initrd_start, initrd_end;
// retain_initrd: keep the RAM disk's memory after unpacking.
extern bool initramfs_retain_initrd;

// The sink that unpacks through the ordinary system calls
// (fs/initramfs_calls.cpp).
extern const initramfs_sink initramfs_syscall_sink;
