// Start-up of the device model: the roots under /sys that every later
// registration hangs from.
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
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
