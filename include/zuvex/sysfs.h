// The kernel-object filesystem: directories of kernel objects, their
// attribute files, binary files, attribute groups and symbolic links.
#pragma once
#include <zuvex/types.h>

// The buffer an attribute's show method fills and its store method reads.
constexpr size_t SYSFS_PAGE = 4096;

struct kobject;
struct module;
struct vm_area_struct;
struct sysfs_dir_entry;

struct sysfs_attr {
	const char* name;
	module* owner;
	u16 mode;
};

struct sysfs_show_store_ops {
	ssize_t (*show)(kobject*, sysfs_attr*, char*);
	ssize_t (*store)(kobject*, sysfs_attr*, const char*, size_t);
};

struct sysfs_bin_file {
	sysfs_attr attr;
	u32 size;
	void* priv;
	ssize_t (*read)(kobject*, sysfs_bin_file*, char*, loff_t, size_t);
	ssize_t (*write)(kobject*, sysfs_bin_file*, char*, loff_t, size_t);
	int (*mmap)(kobject*, sysfs_bin_file*, vm_area_struct*);
};

struct sysfs_group {
	const char* name;
	u16 (*is_visible)(kobject*, sysfs_attr*, int);
	sysfs_attr** attrs;
};

// Entry types (low byte of the flags).
constexpr u32 SYSFS_DIR = 0x01, SYSFS_KOBJ_ATTR = 0x02, SYSFS_KOBJ_BIN_ATTR = 0x04, SYSFS_KOBJ_LINK = 0x08;
constexpr u32 SYSFS_TYPE_MASK = 0xff;
constexpr u32 SYSFS_FLAG_REMOVED = 0x200;
constexpr u32 SYSFS_MAGIC = 0x62656572;

// For the kernel-object layer.
[[nodiscard]] int sysfs_create_kobject_dir(kobject* k);
void sysfs_remove_kobject_dir(kobject* k);
[[nodiscard]] int sysfs_rename_kobject_dir(kobject* k, const char* new_name);
[[nodiscard]] int sysfs_move_kobject_dir(kobject* k, kobject* new_parent);

[[nodiscard]] int sysfs_create_file(kobject* k, const sysfs_attr* attr);
void sysfs_remove_file(kobject* k, const sysfs_attr* attr);
[[nodiscard]] int sysfs_add_file_to_group(kobject* k, const sysfs_attr* attr, const char* group);
void sysfs_remove_file_from_group(kobject* k, const sysfs_attr* attr, const char* group);
[[nodiscard]] int sysfs_chmod_file(kobject* k, sysfs_attr* attr, u16 mode);
[[nodiscard]] int sysfs_create_bin_file(kobject* k, sysfs_bin_file* attr);
void sysfs_remove_bin_file(kobject* k, sysfs_bin_file* attr);
[[nodiscard]] int sysfs_create_group(kobject* k, const sysfs_group* grp);
[[nodiscard]] int sysfs_update_group(kobject* k, const sysfs_group* grp);
void sysfs_remove_group(kobject* k, const sysfs_group* grp);
[[nodiscard]] int sysfs_create_link(kobject* k, kobject* target, const char* name);
[[nodiscard]] int sysfs_create_link_quiet(kobject* k, kobject* target, const char* name);
void sysfs_remove_link(kobject* k, const char* name);
void sysfs_notify(kobject* k, const char* dir, const char* attr);
void sysfs_notify_dirent(sysfs_dir_entry* sd);
[[nodiscard]] int sysfs_schedule_callback(kobject* k, void (*func)(void*), void* data, module* owner);
void sysfs_print_last_file();

sysfs_dir_entry* sysfs_get(sysfs_dir_entry* sd);
void sysfs_put(sysfs_dir_entry* sd);
sysfs_dir_entry* sysfs_get_dirent(sysfs_dir_entry* parent, const char* name);

// True while a child of that name exists in the kobject's directory (for
// tests and callers that check a layout).
[[nodiscard]] bool sysfs_has_child(kobject* k, const char* name);

// Registers and mounts the filesystem (the tree itself needs no mount).
[[nodiscard]] int sysfs_fs_init();

// Names the sysfs file last opened (the oops report).
void sysfs_last_file_print();
