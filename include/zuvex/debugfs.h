// debugfs: an in-memory filesystem of ad-hoc debugging files.  Creators
// keep the dentry they get to remove the file later; every file pins the
// internal mount.  Users mount it on /sys/kernel/debug.
#pragma once
#include <zuvex/types.h>

struct dentry;
struct file_ops;

constexpr unsigned long DEBUGFS_MAGIC = 0x64626720;

struct debugfs_blob {
	void* data;
	u32 size;
};

// Each returns the new dentry, or null on any failure (the name exists,
// no memory, no mount).
dentry* debugfs_create_file(const char* name, u32 mode, dentry* parent, void* data, const file_ops* fops);
dentry* debugfs_create_dir(const char* name, dentry* parent);
dentry* debugfs_create_symlink(const char* name, dentry* parent, const char* target);
dentry* debugfs_create_u8(const char* name, u32 mode, dentry* parent, u8* value);
dentry* debugfs_create_u16(const char* name, u32 mode, dentry* parent, u16* value);
dentry* debugfs_create_u32(const char* name, u32 mode, dentry* parent, u32* value);
dentry* debugfs_create_u64(const char* name, u32 mode, dentry* parent, u64* value);
dentry* debugfs_create_x8(const char* name, u32 mode, dentry* parent, u8* value);
dentry* debugfs_create_x16(const char* name, u32 mode, dentry* parent, u16* value);
dentry* debugfs_create_x32(const char* name, u32 mode, dentry* parent, u32* value);
dentry* debugfs_create_size_t(const char* name, u32 mode, dentry* parent, size_t* value);
dentry* debugfs_create_bool(const char* name, u32 mode, dentry* parent, u32* value);
dentry* debugfs_create_blob(const char* name, u32 mode, dentry* parent, debugfs_blob* blob);

// Removes one file, link or empty directory (a non-empty one stays).
void debugfs_remove(dentry* d);
void debugfs_remove_recursive(dentry* d);
dentry* debugfs_rename(dentry* old_dir, dentry* old_dentry, dentry* new_dir, const char* new_name);

// The internal mount's pin count (for tests).
int debugfs_pin_count();
