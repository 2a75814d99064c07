// System devices: core pieces of the machine grouped into classes under
// /sys/devices/system, with auxiliary drivers per class; and processors.
#pragma once
#include <zuvex/kobject.h>
#include <zuvex/list.h>

struct sysdev;
struct sysdev_driver {
	list_head entry;
	int (*add)(sysdev*);
	int (*remove)(sysdev*);
	int (*shutdown)(sysdev*);
	int (*suspend)(sysdev*, int);
	int (*resume)(sysdev*);
};

struct sysdev_class {
	const char* name;
	list_head drivers;
	int (*shutdown)(sysdev*);
	int (*suspend)(sysdev*, int);
	int (*resume)(sysdev*);
	kset kset_;
};

struct sysdev {
	u32 id;
	sysdev_class* sys_class;
	kobject kobj;
};

struct sysdev_attr_file {
	sysfs_attr attr;
	ssize_t (*show)(sysdev*, sysdev_attr_file*, char*);
	ssize_t (*store)(sysdev*, sysdev_attr_file*, const char*, size_t);
};

struct sysdev_class_attr_file {
	sysfs_attr attr;
	ssize_t (*show)(sysdev_class*, char*);
	ssize_t (*store)(sysdev_class*, const char*, size_t);
};

struct sysdev_ext_attr_file {
	sysdev_attr_file attr;
	void* var;
};

[[nodiscard]] int sysdev_class_register(sysdev_class* cls);
void sysdev_class_unregister(sysdev_class* cls);
[[nodiscard]] int sysdev_register(sysdev* sd);
void sysdev_unregister(sysdev* sd);
[[nodiscard]] int sysdev_driver_register(sysdev_class* cls, sysdev_driver* drv);
void sysdev_driver_unregister(sysdev_class* cls, sysdev_driver* drv);
[[nodiscard]] int sysdev_create_file(sysdev* sd, sysdev_attr_file* attr);
void sysdev_remove_file(sysdev* sd, sysdev_attr_file* attr);
[[nodiscard]] int sysdev_class_create_file(sysdev_class* cls, sysdev_class_attr_file* attr);
void sysdev_class_remove_file(sysdev_class* cls, sysdev_class_attr_file* attr);
ssize_t sysdev_show_int(sysdev* sd, sysdev_attr_file* attr, char* buf);
ssize_t sysdev_store_int(sysdev* sd, sysdev_attr_file* attr, const char* buf, size_t count);
ssize_t sysdev_show_ulong(sysdev* sd, sysdev_attr_file* attr, char* buf);
ssize_t sysdev_store_ulong(sysdev* sd, sysdev_attr_file* attr, const char* buf, size_t count);
void sysdev_run_shutdown();
int sysdev_suspend(int state);
int sysdev_resume();

struct cpu_device {
	int node;
	int can_unplug;
	sysdev sysdev_;
};

extern sysdev_class cpu_sysdev_class;
[[nodiscard]] int cpu_sysdev_register(cpu_device* cpu, int num);
sysdev* get_cpu_sysdev(unsigned cpu);
// Processors the machine reported (the kernel supports one).
extern int cpus_reported;
