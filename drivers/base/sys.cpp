// System devices: /sys/devices/system/<class>/<class><id>, the drivers
// attached to whole classes, and the shutdown and power passes.
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/mutex.h>
#include <zuvex/string.h>
#include <zuvex/sysdev.h>
#include "base.h"

namespace {

// Keeps classes of system devices as sets inside the "system" set and lets drivers attach to a
// whole class instead of one device. Registering a device calls the add callback of the attached
// drivers, and attaching a driver calls its add for the devices already there; removal works the
// same way. The shutdown and suspend passes take the classes in reverse order of registration,
// resume in forward order. system_bus_init must run before any class is registered, because
// system_kset is used without a check.
kset* system_kset;
// Guards the driver list of each class. It is held while add, remove and shutdown callbacks run,
// so a callback must not call a function here that takes it again.
mutex sysdev_drivers_lock = { { 1 }, {}, { &sysdev_drivers_lock.wait_list, &sysdev_drivers_lock.wait_list } };

sysdev* to_sysdev(kobject* k) { return container_of(k, &sysdev::kobj); }
// The class embeds its set and the set embeds the kobject, so it takes two steps outward to get
// from one to the other.
sysdev_class* to_sysdev_class(kobject* k) { return container_of(to_kset(k), &sysdev_class::kset_); }

ssize_t sysdev_show(kobject* k, sysfs_attr* attr, char* buf)
{
	auto* a = container_of(attr, &sysdev_attr_file::attr);
	// An attribute without the callback for this direction fails with -EIO; the three handlers
	// below do the same.
	return a->show ? a->show(to_sysdev(k), a, buf) : -EIO;
}

ssize_t sysdev_store(kobject* k, sysfs_attr* attr, const char* buf, size_t count)
{
	auto* a = container_of(attr, &sysdev_attr_file::attr);
	return a->store ? a->store(to_sysdev(k), a, buf, count) : -EIO;
}

ssize_t sysdev_class_show(kobject* k, sysfs_attr* attr, char* buf)
{
	auto* a = container_of(attr, &sysdev_class_attr_file::attr);
	return a->show ? a->show(to_sysdev_class(k), buf) : -EIO;
}

ssize_t sysdev_class_store(kobject* k, sysfs_attr* attr, const char* buf, size_t count)
{
	auto* a = container_of(attr, &sysdev_class_attr_file::attr);
	return a->store ? a->store(to_sysdev_class(k), buf, count) : -EIO;
}

const sysfs_show_store_ops sysdev_sysfs_ops = { sysdev_show, sysdev_store };
const sysfs_show_store_ops sysdev_class_sysfs_ops = { sysdev_class_show, sysdev_class_store };
ktype sysdev_ktype = { nullptr, &sysdev_sysfs_ops, nullptr };
ktype sysdev_class_ktype = { nullptr, &sysdev_class_sysfs_ops, nullptr };

// The shutdown pass runs with interrupts on and its callbacks may sleep,
// while a module registers or removes a class or a device: it walks
// copies of the member lists, each member held by a reference.
// System classes in registration order (the "system" set's member list).
template <typename F> void for_each_class_reverse(F f)
{
	kset_snapshot classes(system_kset);
	if (!classes.valid())
		printk(KERN_ERR "No memory to shut the system devices down\n");
	for (int i = classes.size() - 1; i >= 0; i--)
		if (classes.in_set(i))
			f(to_sysdev_class(classes[i]));
}

template <typename F> void for_each_device(sysdev_class* cls, F f)
{
	kset_snapshot devices(&cls->kset_);
	if (!devices.valid())
		printk(KERN_ERR "No memory to shut the devices of %s down\n", cls->name);
	for (int i = 0; i < devices.size(); i++)
		if (devices.in_set(i))   // not unregistered by an earlier callback
			f(to_sysdev(devices[i]));
}

// Suspend and resume run with interrupts off (the last step of a suspend,
// the first of a resume): their callbacks do not sleep, and on this one
// processor nothing else runs to change the lists meanwhile.  They walk
// under the sets' locks all the same, so that the walks say (and the
// analysis checks) what keeps them safe.
template <typename F> void for_each_device_locked(sysdev_class* cls, F f)
{
	spin_guard devices(&cls->kset_.list_lock);
	// f runs under the spinlock and returns false to end the walk early.
	for (kobject* k : list_items(&cls->kset_.list, &kobject::entry))
		if (!f(to_sysdev(k)))
			return;
}

} // namespace

int sysdev_class_register(sysdev_class* cls)
{
	// Has to be ready before kset_register makes the class visible to drivers.
	INIT_LIST_HEAD(&cls->drivers);
	// Wipes what an earlier registration left, so that a class can be registered again; on a class
	// still in use it would destroy live state.
	memset(&cls->kset_.kobj, 0, sizeof(cls->kset_.kobj));
	cls->kset_.kobj.parent = &system_kset->kobj;
	cls->kset_.kobj.type = &sysdev_class_ktype;
	cls->kset_.kobj.set = system_kset;
	int err = kobject_set_name(&cls->kset_.kobj, "%s", cls->name);
	if (err)
		return err;
	return kset_register(&cls->kset_);
}

void sysdev_class_unregister(sysdev_class* cls) { kset_unregister(&cls->kset_); }

int sysdev_register(sysdev* sd)
{
	sysdev_class* cls = sd->sys_class;
	if (!cls)
		return -EINVAL;
	memset(&sd->kobj, 0, sizeof(sd->kobj));
	sd->kobj.set = &cls->kset_;
	// The name is the class name with the id appended: class "cpu" with id 0 gives "cpu0".
	int err = kobject_init_and_add(&sd->kobj, &sysdev_ktype, nullptr, "%s%d", cls->name, sd->id);
	if (!err) {
		// Tells the drivers attached so far; one that attaches later finds this device through the
		// walk in sysdev_driver_register.
		mutex_lock(&sysdev_drivers_lock);
		list_for_each(p, &cls->drivers) {
			auto* drv = list_entry(p, &sysdev_driver::entry);
			if (drv->add)
				(void)drv->add(sd);
		}
		mutex_unlock(&sysdev_drivers_lock);
	}
	(void)kobject_uevent(&sd->kobj, KOBJ_ADD);
	return err;
}

void sysdev_unregister(sysdev* sd)
{
	// The drivers let go first, while the object is certain to exist; the put after the loop may
	// drop its last reference.
	mutex_lock(&sysdev_drivers_lock);
	list_for_each(p, &sd->sys_class->drivers) {
		auto* drv = list_entry(p, &sysdev_driver::entry);
		if (drv->remove)
			(void)drv->remove(sd);
	}
	mutex_unlock(&sysdev_drivers_lock);
	kobject_put(&sd->kobj);
}

int sysdev_driver_register(sysdev_class* cls, sysdev_driver* drv)
{
	if (!cls) {
		WARN(1, KERN_WARNING "sysdev: invalid class passed to sysdev_driver_register!\n");
		return -EINVAL;
	}
	if (list_linked(&drv->entry) && !list_empty(&drv->entry))
		WARN(1, KERN_WARNING "sysdev: class %s: driver (%p) has already been registered to a class, something is wrong, but will forge on!\n",
			cls->name, drv);
	mutex_lock(&sysdev_drivers_lock);
	int err = 0;
	// Only a class that is registered can take a driver. The reference taken here keeps its set
	// alive until sysdev_driver_unregister gives it back.
	if (cls->kset_.kobj.state_in_sysfs && kset_get(&cls->kset_)) {
		list_add_tail(&drv->entry, &cls->drivers);
		if (drv->add)
			for_each_device(cls, [drv](sysdev* sd) { (void)drv->add(sd); });
	} else {
		printk(KERN_ERR "%s: invalid device class\n", __func__);
		WARN_ON(1);
		err = -EINVAL;
	}
	mutex_unlock(&sysdev_drivers_lock);
	return err;
}

void sysdev_driver_unregister(sysdev_class* cls, sysdev_driver* drv)
{
	mutex_lock(&sysdev_drivers_lock);
	list_del_init(&drv->entry);
	if (cls) {
		// The reference from registration is dropped only after the walk, which still needs the
		// class's set.
		if (drv->remove)
			for_each_device(cls, [drv](sysdev* sd) { (void)drv->remove(sd); });
		kset_put(&cls->kset_);
	}
	mutex_unlock(&sysdev_drivers_lock);
}

int sysdev_create_file(sysdev* sd, sysdev_attr_file* attr) { return sysfs_create_file(&sd->kobj, &attr->attr); }
void sysdev_remove_file(sysdev* sd, sysdev_attr_file* attr) { sysfs_remove_file(&sd->kobj, &attr->attr); }
int sysdev_class_create_file(sysdev_class* cls, sysdev_class_attr_file* attr)
{
	return sysfs_create_file(&cls->kset_.kobj, &attr->attr);
}
void sysdev_class_remove_file(sysdev_class* cls, sysdev_class_attr_file* attr)
{
	sysfs_remove_file(&cls->kset_.kobj, &attr->attr);
}

// Works only for an attribute embedded in a sysdev_ext_attr_file whose var points to an int; the
// cast is not checked. The store below has the same condition, and the ulong pair needs an
// unsigned long.
ssize_t sysdev_show_int(sysdev*, sysdev_attr_file* attr, char* buf)
{
	auto* ea = container_of(attr, &sysdev_ext_attr_file::attr);
	return scnprintf(buf, 4096, "%d\n", *static_cast<int*>(ea->var));
}

ssize_t sysdev_store_int(sysdev*, sysdev_attr_file* attr, const char* buf, size_t count)
{
	auto* ea = container_of(attr, &sysdev_ext_attr_file::attr);
	char* end;
	// Base 0 reads the base from the prefix: "16", "0x10" and "020" all store 16. Text without a
	// number leaves end at buf and the variable unchanged.
	long v = simple_strtol(buf, &end, 0);
	if (end == buf)
		return -EINVAL;
	*static_cast<int*>(ea->var) = static_cast<int>(v);
	return static_cast<ssize_t>(count);
}

ssize_t sysdev_show_ulong(sysdev*, sysdev_attr_file* attr, char* buf)
{
	auto* ea = container_of(attr, &sysdev_ext_attr_file::attr);
	// Hex without a prefix, so 255 reads as "ff"; sysdev_store_ulong needs "0xff" to take that
	// value back.
	return scnprintf(buf, 4096, "%lx\n", *static_cast<unsigned long*>(ea->var));
}

ssize_t sysdev_store_ulong(sysdev*, sysdev_attr_file* attr, const char* buf, size_t count)
{
	auto* ea = container_of(attr, &sysdev_ext_attr_file::attr);
	char* end;
	unsigned long v = simple_strtoul(buf, &end, 0);
	if (end == buf)
		return -EINVAL;
	*static_cast<unsigned long*>(ea->var) = v;
	return static_cast<ssize_t>(count);
}

// Takes the classes last registered first, so that one is shut down before those it was registered
// after. For each device the attached drivers go before the class's own callback, and their
// results are ignored.
void sysdev_run_shutdown()
{
	mutex_lock(&sysdev_drivers_lock);
	for_each_class_reverse([](sysdev_class* cls) {
		for_each_device(cls, [cls](sysdev* sd) {
			list_for_each(p, &cls->drivers) {
				auto* drv = list_entry(p, &sysdev_driver::entry);
				if (drv->shutdown)
					(void)drv->shutdown(sd);
			}
			if (cls->shutdown)
				(void)cls->shutdown(sd);
		});
	});
	mutex_unlock(&sysdev_drivers_lock);
}

// Nothing suspends system devices in this system; the passes only walk.
int sysdev_suspend(int state)
{
	debug_lock_check_with([] { return irqs_disabled(); }, "system devices suspended with interrupts on");
	int err = 0;
	spin_guard classes(&system_kset->list_lock);
	// Walks backwards by hand, since list_items runs forwards. The test of err ends the pass at
	// the first failure, whose code is returned.
	for (list_head* c = system_kset->list.prev; !err && c != &system_kset->list; c = c->prev) {
		sysdev_class* cls = to_sysdev_class(list_entry(c, &kobject::entry));
		for_each_device_locked(cls, [&](sysdev* sd) {
			// The driver list is read without sysdev_drivers_lock: a mutex may sleep, which is not
			// allowed with interrupts off.
			for (sysdev_driver* drv : list_items(&cls->drivers, &sysdev_driver::entry))
				if (drv->suspend && (err = drv->suspend(sd, state))) {
					printk(KERN_ERR "Class driver suspend failed for %s\n", kobject_name(&sd->kobj));
					return false;
				}
			if (cls->suspend && (err = cls->suspend(sd, state)))
				printk(KERN_ERR "Class suspend failed for %s\n", kobject_name(&sd->kobj));
			// An error from the class callback ends the walk over the devices here, and the outer
			// loop then stops as well.
			return !err;
		});
	}
	return err;
}

// Mirrors sysdev_suspend: classes in registration order, and for each device the class before its
// drivers. Callback results are dropped, so the pass reaches every device and returns 0.
int sysdev_resume()
{
	debug_lock_check_with([] { return irqs_disabled(); }, "system devices resumed with interrupts on");
	spin_guard classes(&system_kset->list_lock);
	for (kobject* c : list_items(&system_kset->list, &kobject::entry)) {
		sysdev_class* cls = to_sysdev_class(c);
		for_each_device_locked(cls, [cls](sysdev* sd) {
			if (cls->resume)
				(void)cls->resume(sd);
			for (sysdev_driver* drv : list_items(&cls->drivers, &sysdev_driver::entry))
				if (drv->resume)
					(void)drv->resume(sd);
			return true;
		});
	}
	return 0;
}

int system_bus_init()
{
	// Hangs below devices_kset, which therefore has to exist before this is called.
	system_kset = kset_create_and_add("system", nullptr, &devices_kset->kobj);
	return system_kset ? 0 : -ENOMEM;
}
