// /sys/kernel/mm: the directory memory-management features hang their
// sysfs files from.
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/kobject.h>

kobject* mm_kobj;

int vm_sysfs_dir_init()
{
	mm_kobj = kobject_create_and_add("mm", kernel_kobj);
	return mm_kobj ? 0 : -ENOMEM;
}

namespace {
// After the device model made /sys/kernel (at boot, before the initcalls).
int __init mm_sysfs_init() { return vm_sysfs_dir_init(); }
postcore_initcall(mm_sysfs_init);
}
