// Start-up of the device model: the roots under /sys that every later
// registration hangs from.
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/string.h>
#include "base.h"

kobject* firmware_kobj;
kobject* kernel_kobj;

int device_model_init()
{
	int err = sysfs_fs_init();
	if (err)
		printk(KERN_ERR "sysfs: could not mount!\n");
	if ((err = devices_init()))
		return err;
	if ((err = buses_init()))
		return err;
	if ((err = classes_init()))
		return err;
	firmware_kobj = kobject_create_and_add("firmware", nullptr);
	if (!firmware_kobj)
		return -ENOMEM;
	kernel_kobj = kobject_create_and_add("kernel", nullptr);
	if (!kernel_kobj)
		return -ENOMEM;
	if ((err = platform_bus_init()))
		return err;
	if ((err = system_bus_init()))
		return err;
	return cpu_dev_init();
}

namespace {

ssize_t uevent_seqnum_show(kobject*, kobject_attribute*, char* buf)
{
	return scnprintf(buf, 4096, "%llu\n", static_cast<unsigned long long>(uevent_seqnum));
}

ssize_t uevent_helper_show(kobject*, kobject_attribute*, char* buf)
{
	return scnprintf(buf, 4096, "%s\n", uevent_helper);
}

ssize_t uevent_helper_store(kobject*, kobject_attribute*, const char* buf, size_t count)
{
	if (count + 1 > UEVENT_HELPER_PATH_LEN)
		return -ENOENT;
	memcpy(uevent_helper, buf, count);
	uevent_helper[count] = 0;
	if (count && uevent_helper[count - 1] == '\n')
		uevent_helper[count - 1] = 0;
	return static_cast<ssize_t>(count);
}

kobject_attribute seqnum_attr = { { "uevent_seqnum", nullptr, 0444 }, uevent_seqnum_show, nullptr };
kobject_attribute helper_attr = { { "uevent_helper", nullptr, 0644 }, uevent_helper_show, uevent_helper_store };
sysfs_attr* kernel_attrs[] = { &seqnum_attr.attr, &helper_attr.attr, nullptr };
const sysfs_group kernel_attr_group = { nullptr, nullptr, kernel_attrs };

// The event counters under /sys/kernel, once the device model stands.
int __init ksysfs_init() { return kernel_kobj ? sysfs_create_group(kernel_kobj, &kernel_attr_group) : -ENOMEM; }
core_initcall(ksysfs_init);

} // namespace
