// Start-up of the device model: the roots under /sys that every later
// registration hangs from.
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/string.h>
#include "base.h"

// Brings up the device model in a fixed order and publishes a few kernel facts under the "kernel"
// directory. device_model_init makes that directory between the core sets and the buses;
// ksysfs_init, an initcall, hangs its attribute group and the notes file on it. The show and store
// functions work directly on the uevent globals.
kobject* firmware_kobj;
kobject* kernel_kobj;

int device_model_init()
{
	int err = sysfs_fs_init();
	// Only logged: the next assignment replaces err and the start-up goes on.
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
	// Makes the set that sysdev_class_register puts classes in, so no system class can be
	// registered before this step.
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
	// The extra byte is the terminator's, so the longest write accepted is UEVENT_HELPER_PATH_LEN
	// - 1 bytes.
	if (count + 1 > UEVENT_HELPER_PATH_LEN)
		return -ENOENT;
	memcpy(uevent_helper, buf, count);
	uevent_helper[count] = 0;
	// Drops the newline that echo adds: "/bin/h\n" has a count of 7, and index 6 becomes the
	// terminator.
	if (count && uevent_helper[count - 1] == '\n')
		uevent_helper[count - 1] = 0;
	return static_cast<ssize_t>(count);
}

// The image's ELF notes (its build id), kept by the linker script.
extern "C" const char __start_notes[], __stop_notes[];

ssize_t kernel_notes_read(kobject*, sysfs_bin_file*, char* buf, loff_t off, size_t count)
{
	size_t size = static_cast<size_t>(__stop_notes - __start_notes);
	if (off < 0 || static_cast<u64>(off) >= size)
		return 0;
	// With 36 bytes of notes, a read of 100 at offset 20 returns 16.
	count = min_t(count, size - static_cast<size_t>(off));
	memcpy(buf, __start_notes + off, count);
	return static_cast<ssize_t>(count);
}

sysfs_bin_file notes_attr = { { "notes", nullptr, 0444 }, 0, nullptr, kernel_notes_read, nullptr, nullptr };

kobject_attribute seqnum_attr = { { "uevent_seqnum", nullptr, 0444 }, uevent_seqnum_show, nullptr };
kobject_attribute helper_attr = { { "uevent_helper", nullptr, 0644 }, uevent_helper_show, uevent_helper_store };
sysfs_attr* kernel_attrs[] = { &seqnum_attr.attr, &helper_attr.attr, nullptr };
const sysfs_group kernel_attr_group = { nullptr, nullptr, kernel_attrs };

// The event counters and the notes under /sys/kernel, once the device
// model stands; a failure takes back what was made.
int __init ksysfs_init()
{
	// Still null if device_model_init stopped before creating it.
	if (!kernel_kobj)
		return -ENOMEM;
	int err = sysfs_create_group(kernel_kobj, &kernel_attr_group);
	if (err)
		return err;
	// The bounds come from the linker, so the size is filled in here; without notes no file is
	// made.
	notes_attr.size = static_cast<u32>(__stop_notes - __start_notes);
	if (notes_attr.size && (err = sysfs_create_bin_file(kernel_kobj, &notes_attr))) {
		sysfs_remove_group(kernel_kobj, &kernel_attr_group);
		return err;
	}
	return 0;
}
core_initcall(ksysfs_init);

} // namespace
