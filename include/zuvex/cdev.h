// Character devices: reserved ranges of device numbers under driver names,
// and the device records whose operations serve opens of those numbers
// (fs/char_dev.cpp).
#pragma once
#include <zuvex/module.h>
#include <zuvex/kobject.h>
#include <zuvex/list.h>
#include <zuvex/thread_safety.h>
#include <zuvex/types.h>

struct file_ops;
struct inode;
struct file;
struct seq_stream;

constexpr unsigned MINORBITS = 20;
constexpr u32 MINORMASK = (1u << MINORBITS) - 1;
constexpr unsigned MAJOR(u32 dev) { return dev >> MINORBITS; }
constexpr unsigned MINOR(u32 dev) { return dev & MINORMASK; }
constexpr u32 MKDEV(unsigned ma, unsigned mi) { return (ma << MINORBITS) | mi; }
// The user's 32-bit device number: major in bits 8-19, minor in bits 0-7
// and 20-31.
constexpr u32 new_decode_dev(u32 v) { return MKDEV((v & 0xfff00) >> 8, (v & 0xff) | ((v >> 12) & 0xfff00)); }
constexpr u32 new_encode_dev(u32 dev)
{
	const unsigned major = MAJOR(dev), minor = MINOR(dev);
	return (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
}
// The old 16-bit form: major << 8 | minor, for numbers that fit it.
constexpr bool old_valid_dev(u32 dev) { return MAJOR(dev) < 256 && MINOR(dev) < 256; }
constexpr u32 old_encode_dev(u32 dev) { return ((MAJOR(dev) << 8) | MINOR(dev)) & 0xffff; }
constexpr u32 old_decode_dev(u32 v) { return MKDEV((v >> 8) & 0xff, v & 0xff); }
constexpr unsigned CHRDEV_MAJOR_HASH_SIZE = 255;

struct cdev;
struct chrdev_region {
	chrdev_region* next;
	unsigned major;
	unsigned first_minor;
	int minor_count;
	char name[64];
	cdev* cdev_link;
};

// The reference count stands in for the device object until the device
// model exists; the name is the object's name ("/" shown as "!").
struct cdev {
	int refcount __guarded_by(preempt_off);   // opens and closes of one device preempt each other
	char name[64];
	void* owner_module;
	const file_ops* fops;
	list_head inode_list;
	u32 first_dev;
	unsigned dev_count;
	kobject kobj;      // what the device-number map hands back; its type frees the record or not
};

[[nodiscard]] int register_chrdev_region(u32 from, unsigned count, const char* name);
[[nodiscard]] int alloc_chrdev_region(u32* dev, unsigned baseminor, unsigned count, const char* name);
void unregister_chrdev_region(u32 from, unsigned count);
chrdev_region* chrdev_region_register(unsigned major, unsigned baseminor, int count, const char* name);
chrdev_region* chrdev_region_unregister(unsigned major, unsigned baseminor, int count);
// The whole major for one table; opens hold the owner module (the caller's
// own, through the inline form) while the file is open.
[[nodiscard]] int register_chrdev_owned(unsigned major, const char* name, const file_ops* fops, module* owner);
[[nodiscard]] inline int register_chrdev(unsigned major, const char* name, const file_ops* fops)
{
	return register_chrdev_owned(major, name, fops, THIS_MODULE);
}
void unregister_chrdev(unsigned major, const char* name);
void chrdev_proc_show(seq_stream* s, unsigned slot);

cdev* cdev_alloc();
void cdev_init(cdev* c, const file_ops* fops);
[[nodiscard]] int cdev_add(cdev* c, u32 dev, unsigned count);
void cdev_del(cdev* c);
cdev* cdev_get_ref(cdev* c);
void cdev_put_ref(cdev* c);
void char_device_forget_inode(inode* ino);
int char_device_open(inode* ino, file* f);
extern const file_ops char_device_fops;
// Backing information of character devices whose memory maps directly.
struct backing_dev_info;
extern backing_dev_info directly_mappable_cdev_bdi;
