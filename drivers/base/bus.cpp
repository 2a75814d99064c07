// Buses: /sys/bus/<bus> with its devices and drivers sets and control
// files, the bus's device and driver lists, walks and look-ups, driver
// registration and the links that tie devices and drivers to their bus.
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/module.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/string_helpers.h>
#include "base.h"

// Keeps a bus_state for each registered bus, with its sysfs directory, device and driver lists and
// autoprobe flag, and a driver_state for each registered driver. When a device is added,
// bus_link_device makes its links and takes a bus reference, then bus_probe_new_device looks for a
// driver and lists the device; bus_unlink_device undoes both. driver_register works from the other
// side, offering the new driver to the bus through driver_attach. buses_init must run before the
// first bus_register, since bus_kset is the set that buses join.
kset* bus_kset;

namespace {

// Valid only for a kobject embedded in a bus_state's subsys; on another object the same arithmetic
// gives a wild pointer.
bus_state* to_bus_state(kobject* k) { return container_of(to_kset(k), &bus_state::subsys); }
driver_state* to_driver_state(kobject* k) { return container_of(k, &driver_state::kobj); }

ssize_t bus_attr_show(kobject* k, sysfs_attr* attr, char* buf)
{
	auto* ba = container_of(attr, &bus_attr_file::attr);
	// A file without a show function reads as empty; driver files answer -EIO instead.
	return ba->show ? ba->show(to_bus_state(k)->bus, buf) : 0;
}

ssize_t bus_attr_store(kobject* k, sysfs_attr* attr, const char* buf, size_t count)
{
	auto* ba = container_of(attr, &bus_attr_file::attr);
	return ba->store ? ba->store(to_bus_state(k)->bus, buf, count) : 0;
}

const sysfs_show_store_ops bus_sysfs_ops = { bus_attr_show, bus_attr_store };
// The address of this type also marks a kobject as a bus: bus_event_filter compares against it.
ktype bus_ktype = { nullptr, &bus_sysfs_ops, nullptr };

ssize_t drv_attr_show(kobject* k, sysfs_attr* attr, char* buf)
{
	auto* da = container_of(attr, &driver_attr_file::attr);
	return da->show ? da->show(to_driver_state(k)->drv, buf) : -EIO;
}

ssize_t drv_attr_store(kobject* k, sysfs_attr* attr, const char* buf, size_t count)
{
	auto* da = container_of(attr, &driver_attr_file::attr);
	return da->store ? da->store(to_driver_state(k)->drv, buf, count) : -EIO;
}

const sysfs_show_store_ops driver_sysfs_ops = { drv_attr_show, drv_attr_store };
// Runs at the last put of the driver's kobject, so the driver_state may outlive
// driver_remove_from_bus while a get_driver reference is held.
void driver_state_release(kobject* k) { kfree(to_driver_state(k)); }
ktype driver_ktype = { driver_state_release, &driver_sysfs_ops, nullptr };

int bus_event_filter(kset*, kobject* k) { return k->type == &bus_ktype; }
const kset_event_ops bus_event_ops = { bus_event_filter, nullptr, nullptr };

// Pins the bus through its subsys kobject. Null comes back only for null; a bus without state is
// returned too, but no reference was taken.
bus_type* bus_get(bus_type* bus)
{
	if (bus && bus->state)
		kset_get(&bus->state->subsys);
	return bus;
}

// Must pair with a bus_get made while the bus was registered. The references from bus_link_device
// and bus_add_driver stay held until bus_unlink_device and driver_remove_from_bus drop them.
void bus_put(bus_type* bus)
{
	if (bus && bus->state)
		kset_put(&bus->state->subsys);
}

// klist calls these hooks when a node joins the list and when its last user lets go, so a device
// that is listed, or that an iterator stands on, cannot be freed.
void klist_devices_get(klist_node* n) { get_device(container_of(n, &device::bus_node)); }
void klist_devices_put(klist_node* n) { put_device(container_of(n, &device::bus_node)); }

// The iterator holds the returned device only until the next step or klist_iter_exit.
device* next_device(klist_iter* i)
{
	klist_node* n = klist_next(i);
	return n ? container_of(n, &device::bus_node) : nullptr;
}

// The driver list has no get and put hooks, so no driver reference is taken here. Instead
// klist_remove in driver_remove_from_bus waits until no iterator stands on the node.
driver* next_driver(klist_iter* i)
{
	klist_node* n = klist_next(i);
	return n ? container_of(n, &driver_state::bus_node)->drv : nullptr;
}

// Accepts the whole write even when the action name is unknown, in which case no event is sent.
ssize_t bus_uevent_store(bus_type* bus, const char* buf, size_t count)
{
	kobject_action action;
	if (!kobject_parse_action_name(buf, count, &action))
		(void)kobject_uevent(&bus->state->subsys.kobj, action);
	return static_cast<ssize_t>(count);
}

ssize_t show_autoprobe(bus_type* bus, char* buf) { return scnprintf(buf, 4096, "%d\n", bus->state->autoprobe); }

ssize_t store_autoprobe(bus_type* bus, const char* buf, size_t count)
{
	// Only the first character counts: "0" and "01" turn probing off, "1" and "n" turn it on. The
	// flag is read when a device or driver is added, so a change here binds nothing by itself.
	bus->state->autoprobe = buf[0] != '0';
	return static_cast<ssize_t>(count);
}

// Looks for a driver for one named device, whatever the autoprobe flag says. A device that already
// has a driver is left alone and the write still succeeds; an unknown name gives -ENODEV.
ssize_t store_drivers_probe(bus_type* bus, const char* buf, size_t count)
{
	device* d = bus_find_device_by_name(bus, nullptr, buf);
	if (!d)
		return -ENODEV;
	ssize_t ret = static_cast<ssize_t>(count);
	if (!d->drv) {
		// The parent's lock comes before any lock of the device itself, as in driver_bind. Taking
		// them the other way round in one place could deadlock two threads.
		if (d->parent)
			down(&d->parent->lock);
		if (device_attach(d) < 0)
			ret = -EINVAL;
		if (d->parent)
			up(&d->parent->lock);
	}
	// Drops the reference that bus_find_device took for its caller.
	put_device(d);
	return ret;
}

bus_attr_file bus_uevent_attr = { { "uevent", nullptr, 0200 }, nullptr, bus_uevent_store };
bus_attr_file bus_attr_drivers_probe = { { "drivers_probe", nullptr, 0200 }, nullptr, store_drivers_probe };
bus_attr_file bus_attr_drivers_autoprobe = { { "drivers_autoprobe", nullptr, 0644 }, show_autoprobe, store_autoprobe };

ssize_t driver_uevent_store(driver* drv, const char* buf, size_t count)
{
	kobject_action action;
	if (!kobject_parse_action_name(buf, count, &action))
		(void)kobject_uevent(&drv->state->kobj, action);
	return static_cast<ssize_t>(count);
}

// Binds one named device to this very driver. The result of really_probe has three cases: above
// zero means bound and becomes count, so a write of 5 bytes returns 5; zero means not bound and
// becomes -ENODEV; a negative error passes through.
ssize_t driver_bind(driver* drv, const char* buf, size_t count)
{
	device* d = bus_find_device_by_name(drv->bus, nullptr, buf);
	ssize_t err = -ENODEV;
	if (d && !d->drv) {
		if (d->parent)
			down(&d->parent->lock);
		// The device's own lock is taken here because really_probe is called directly instead of
		// through device_attach.
		down(&d->lock);
		err = really_probe(d, drv);
		up(&d->lock);
		if (d->parent)
			up(&d->parent->lock);
		if (err > 0)
			err = static_cast<ssize_t>(count);
		else if (err == 0)
			err = -ENODEV;
	}
	// Also reached with a null d when the name was not found, which put_device accepts.
	put_device(d);
	return err;
}

// Releases only a device this driver holds: a name bound to another driver, or to none, gives
// -ENODEV and changes nothing.
ssize_t driver_unbind(driver* drv, const char* buf, size_t count)
{
	device* d = bus_find_device_by_name(drv->bus, nullptr, buf);
	ssize_t err = -ENODEV;
	if (d && d->drv == drv) {
		if (d->parent)
			down(&d->parent->lock);
		device_release_driver(d);
		if (d->parent)
			up(&d->parent->lock);
		err = static_cast<ssize_t>(count);
	}
	put_device(d);
	return err;
}

driver_attr_file driver_uevent_attr = { { "uevent", nullptr, 0200 }, nullptr, driver_uevent_store };
driver_attr_file driver_attr_bind = { { "bind", nullptr, 0200 }, nullptr, driver_bind };
driver_attr_file driver_attr_unbind = { { "unbind", nullptr, 0200 }, nullptr, driver_unbind };

// Removes the first n files, last one first. add_bus_files passes the index that failed, so a
// failure at index 2 removes files 1 and 0.
void remove_bus_files(bus_type* bus, int n)
{
	for (int i = n - 1; i >= 0; i--)
		bus_remove_file(bus, &bus->bus_files[i]);
}

int add_bus_files(bus_type* bus)
{
	if (!bus->bus_files)
		return 0;
	// The table must end with an entry whose name is null, or the loop runs past the array.
	for (int i = 0; bus->bus_files[i].attr.name; i++) {
		if (int err = bus_create_file(bus, &bus->bus_files[i])) {
			remove_bus_files(bus, i);
			return err;
		}
	}
	return 0;
}

// Adds the whole table or nothing, so a caller that sees an error has no files of this table to
// remove.
int driver_add_attrs(bus_type* bus, driver* drv)
{
	if (!bus->driver_files)
		return 0;
	for (int i = 0; bus->driver_files[i].attr.name; i++) {
		if (int err = driver_create_file(drv, &bus->driver_files[i])) {
			while (--i >= 0)
				driver_remove_file(drv, &bus->driver_files[i]);
			return err;
		}
	}
	return 0;
}

void driver_remove_attrs(bus_type* bus, driver* drv)
{
	if (bus->driver_files)
		for (int i = 0; bus->driver_files[i].attr.name; i++)
			driver_remove_file(drv, &bus->driver_files[i]);
}

// The groups are an array of pointers ended by a null pointer, unlike the file tables, which end
// with a null name. The driver's kobject must exist, so driver_register calls this after
// bus_add_driver.
int driver_add_groups(driver* drv)
{
	if (!drv->attr_groups)
		return 0;
	for (int i = 0; drv->attr_groups[i]; i++) {
		if (int err = sysfs_create_group(&drv->state->kobj, drv->attr_groups[i])) {
			while (--i >= 0)
				sysfs_remove_group(&drv->state->kobj, drv->attr_groups[i]);
			return err;
		}
	}
	return 0;
}

void driver_remove_groups(driver* drv)
{
	if (drv->attr_groups)
		for (int i = 0; drv->attr_groups[i]; i++)
			sysfs_remove_group(&drv->state->kobj, drv->attr_groups[i]);
}

// The driver's "module" link and the module's "drivers/<bus>:<driver>"
// link back.  A driver of a loaded module links to that module; a built-in
// one to the directory of its module name, when that name has one.  Links
// that cannot be made are left out: the driver works without them.
void driver_link_module(driver* drv)
{
	kobject* dir;
	kobject** drivers_dir;
	if (!module_sysfs_dir_find(drv->owner, drv->module_name, &dir, &drivers_dir))
		return;
	driver_state* st = drv->state;
	// Also serves as the mark that links were attempted: driver_unlink_module does nothing while
	// it is null.
	st->module_link = dir;
	(void)sysfs_create_link(&st->kobj, dir, "module");
	// Bus "platform" and driver "foo" give "platform:foo", which keeps drivers of the same name on
	// two buses apart.
	char* name = kasprintf(GFP_KERNEL, "%s:%s", drv->bus->name, drv->name);
	if (!name)
		return;
	// The first driver that needs the directory makes it and stores it through the pointer, so
	// later drivers of the same module find it there.
	if (!*drivers_dir)
		*drivers_dir = kobject_create_and_add("drivers", dir);
	if (*drivers_dir)
		(void)sysfs_create_link(*drivers_dir, &st->kobj, name);
	kfree(name);
}

void driver_unlink_module(driver* drv)
{
	driver_state* st = drv->state;
	if (!st->module_link)
		return;
	sysfs_remove_link(&st->kobj, "module");
	kobject* dir;
	kobject** drivers_dir;
	// Looked up again because driver_state keeps the module's kobject but not its "drivers"
	// directory, where the link back sits.
	if (module_sysfs_dir_find(drv->owner, drv->module_name, &dir, &drivers_dir) && *drivers_dir) {
		if (char* name = kasprintf(GFP_KERNEL, "%s:%s", drv->bus->name, drv->name)) {
			sysfs_remove_link(*drivers_dir, name);
			kfree(name);
		}
	}
	st->module_link = nullptr;
}

// Publishes the driver's directory, attaches waiting devices, then lists the driver. On success it
// keeps a bus reference for driver_remove_from_bus to drop. Failure to make the uevent file or the
// bus's own driver files is only logged, but bind and unbind must both exist.
int bus_add_driver(driver* drv)
{
	bus_type* bus = bus_get(drv->bus);
	if (!bus)
		return -EINVAL;
	auto* st = kzalloc_obj<driver_state>(GFP_KERNEL);
	if (!st) {
		bus_put(bus);
		return -ENOMEM;
	}
	klist_init(&st->devices, nullptr, nullptr);
	st->drv = drv;
	drv->state = st;
	// Set before the kobject is added: with no explicit parent given, the set places the directory
	// under the bus's "drivers".
	st->kobj.set = bus->state->drivers_set;
	int err = kobject_init_and_add(&st->kobj, &driver_ktype, nullptr, "%s", drv->name);
	if (err)
		goto out_put;
	// With autoprobe off the driver is registered but stays idle until a bind, a drivers_probe
	// write or a rescan pairs it with a device.
	if (bus->state->autoprobe) {
		err = driver_attach(drv);
		if (err)
			goto out_put;
	}
	// Listed only after the steps that jump to out_put, so that path has no list entry to take
	// back.
	klist_add_tail(&st->bus_node, &bus->state->driver_list);
	driver_link_module(drv);
	if (driver_create_file(drv, &driver_uevent_attr))
		printk(KERN_ERR "%s: uevent attr (%s) failed\n", "bus_add_driver", drv->name);
	if (driver_add_attrs(bus, drv))
		printk(KERN_ERR "%s: driver_add_attrs(%s) failed\n", "bus_add_driver", drv->name);
	err = driver_create_file(drv, &driver_attr_unbind);
	if (!err) {
		err = driver_create_file(drv, &driver_attr_bind);
		if (err)
			driver_remove_file(drv, &driver_attr_unbind);
	}
	if (err) {
		// A driver that cannot be bound or unbound by hand is taken off the
		// bus again, so no caller frees a driver that is still registered.
		printk(KERN_ERR "%s: add_bind_files(%s) failed\n", "bus_add_driver", drv->name);
		driver_remove_from_bus(drv);
		return err;
	}
	(void)kobject_uevent(&st->kobj, KOBJ_ADD);
	return 0;
out_put:
	// Once kobject_init_and_add has run, even if it failed, the state is freed only by the last
	// put, through driver_state_release.
	kobject_put(&st->kobj);
	drv->state = nullptr;
	bus_put(bus);
	return err;
}

// sysfs_streq ignores a trailing newline, so "eth0\n" as written by echo matches the device
// "eth0".
int sysfs_streq_match(device* d, void* data) { return sysfs_streq(dev_name(d), static_cast<const char*>(data)); }

} // namespace

// The chain is a blocking one, so callbacks may sleep and this must not be called in atomic
// context. Their result is dropped: a notifier cannot veto the event.
void bus_notify(device* d, unsigned long event)
{
	if (d->bus && d->bus->state)
		(void)blocking_notifier_call_chain(&d->bus->state->event_chain, event, d);
}

int bus_create_file(bus_type* bus, bus_attr_file* attr)
{
	if (!bus_get(bus))
		return -EINVAL;
	int err = sysfs_create_file(&bus->state->subsys.kobj, &attr->attr);
	bus_put(bus);
	return err;
}

void bus_remove_file(bus_type* bus, bus_attr_file* attr)
{
	if (bus_get(bus)) {
		sysfs_remove_file(&bus->state->subsys.kobj, &attr->attr);
		bus_put(bus);
	}
}

// Each failure jumps to the label that undoes just the steps done so far, newest first, and leaves
// bus->state null. The bus_type must outlive its registration, because the state points back to
// it.
int bus_register(bus_type* bus)
{
	auto* st = kzalloc_obj<bus_state>(GFP_KERNEL);
	if (!st)
		return -ENOMEM;
	st->bus = bus;
	// Set before any file is made, since bus_create_file and the show and store functions need the
	// link between bus and state.
	bus->state = st;
	int err = kobject_set_name(&st->subsys.kobj, "%s", bus->name);
	if (err)
		goto out_free;
	st->subsys.kobj.set = bus_kset;
	st->subsys.kobj.type = &bus_ktype;
	st->autoprobe = 1;
	err = kset_register(&st->subsys);
	if (err)
		goto out_free;
	err = bus_create_file(bus, &bus_uevent_attr);
	if (err)
		goto out_unregister;
	st->devices_set = kset_create_and_add("devices", nullptr, &st->subsys.kobj);
	if (!st->devices_set) {
		err = -ENOMEM;
		goto out_uevent;
	}
	st->drivers_set = kset_create_and_add("drivers", nullptr, &st->subsys.kobj);
	if (!st->drivers_set) {
		err = -ENOMEM;
		goto out_devices;
	}
	// Both lists are ready before drivers_probe appears, because a write to that file walks the
	// device list at once.
	klist_init(&st->device_list, klist_devices_get, klist_devices_put);
	klist_init(&st->driver_list, nullptr, nullptr);
	err = bus_create_file(bus, &bus_attr_drivers_probe);
	if (err)
		goto out_drivers;
	err = bus_create_file(bus, &bus_attr_drivers_autoprobe);
	if (err)
		goto out_probe;
	err = add_bus_files(bus);
	if (err)
		goto out_autoprobe;
	return 0;
out_autoprobe:
	bus_remove_file(bus, &bus_attr_drivers_autoprobe);
out_probe:
	bus_remove_file(bus, &bus_attr_drivers_probe);
out_drivers:
	kset_unregister(st->drivers_set);
out_devices:
	kset_unregister(st->devices_set);
out_uevent:
	bus_remove_file(bus, &bus_uevent_attr);
out_unregister:
	// The bus kobject has no release (its name goes with the last put):
	// the state is freed here.
	kset_unregister(&st->subsys);
	kfree(st);
	bus->state = nullptr;
	return err;
out_free:
	// The kobject was not registered on this path, so its name is freed by hand rather than by a
	// last put.
	kfree(st->subsys.kobj.name);
	kfree(st);
	bus->state = nullptr;
	return err;
}

// Undoes bus_register in reverse. Devices and drivers must have left the bus first: the state is
// freed here whatever references bus_get has handed out.
void bus_unregister(bus_type* bus)
{
	bus_state* st = bus->state;
	if (bus->bus_files)
		for (int i = 0; bus->bus_files[i].attr.name; i++)
			bus_remove_file(bus, &bus->bus_files[i]);
	bus_remove_file(bus, &bus_attr_drivers_autoprobe);
	bus_remove_file(bus, &bus_attr_drivers_probe);
	kset_unregister(st->drivers_set);
	kset_unregister(st->devices_set);
	bus_remove_file(bus, &bus_uevent_attr);
	kset_unregister(&st->subsys);
	kfree(st);
	bus->state = nullptr;
}

// The bus must be registered, as the chain lives in its state.
int bus_register_notifier(bus_type* bus, notifier* nb)
{
	return blocking_notifier_chain_register(&bus->state->event_chain, nb);
}

int bus_unregister_notifier(bus_type* bus, notifier* nb)
{
	return blocking_notifier_chain_unregister(&bus->state->event_chain, nb);
}

kset* bus_get_kset(bus_type* bus) { return &bus->state->subsys; }
klist* bus_get_device_klist(bus_type* bus) { return &bus->state->device_list; }

// Calls fn for the devices after start, or from the head when start is null, and returns the first
// nonzero result, which also ends the walk. Zero means the list was walked to its end, even an
// empty one.
int bus_for_each_dev(bus_type* bus, device* start, void* data, int (*fn)(device*, void*))
{
	if (!bus || !bus->state)
		return -EINVAL;
	klist_iter i;
	klist_iter_init_node(&bus->state->device_list, &i, start ? &start->bus_node : nullptr);
	int err = 0;
	while (device* d = next_device(&i))
		if ((err = fn(d, data)))
			break;
	klist_iter_exit(&i);
	return err;
}

device* bus_find_device(bus_type* bus, device* start, void* data, int (*match)(device*, void*))
{
	if (!bus || !bus->state)
		return nullptr;
	klist_iter i;
	klist_iter_init_node(&bus->state->device_list, &i, start ? &start->bus_node : nullptr);
	device* found = nullptr;
	while (device* d = next_device(&i)) {
		if (match(d, data)) {
			// Taken while the iterator still holds the device; after klist_iter_exit it could be
			// freed. The caller owes a put_device.
			found = get_device(d);
			break;
		}
	}
	klist_iter_exit(&i);
	return found;
}

device* bus_find_device_by_name(bus_type* bus, device* start, const char* name)
{
	// The cast only carries the name through the void pointer; sysfs_streq_match does not write to
	// it.
	return bus_find_device(bus, start, const_cast<char*>(name), sysfs_streq_match);
}

int bus_for_each_drv(bus_type* bus, driver* start, void* data, int (*fn)(driver*, void*))
{
	if (!bus || !bus->state)
		return -EINVAL;
	klist_iter i;
	// start must be a registered driver, since its list node lives in driver_state.
	klist_iter_init_node(&bus->state->driver_list, &i, start ? &start->state->bus_node : nullptr);
	int err = 0;
	while (driver* drv = next_driver(&i))
		if ((err = fn(drv, data)))
			break;
	klist_iter_exit(&i);
	return err;
}

// A device without a bus succeeds with nothing done. Otherwise success leaves a bus reference held
// on the device's behalf.
int bus_link_device(device* d)
{
	bus_type* bus = bus_get(d->bus);
	if (!bus)
		return 0;
	int err = 0;
	// Counts the device files that exist. If the third fails, made is 2 and the cleanup loop
	// removes entries 1 and 0.
	int made = 0;
	if (bus->device_files) {
		for (; bus->device_files[made].attr.name; made++)
			if ((err = device_create_file(d, &bus->device_files[made])))
				goto out_files;
	}
	err = sysfs_create_link(&bus->state->devices_set->kobj, &d->kobj, dev_name(d));
	if (err)
		goto out_files;
	err = sysfs_create_link(&d->kobj, &bus->state->subsys.kobj, "subsystem");
	if (err)
		goto out_id;
	err = sysfs_create_link(&d->kobj, &bus->state->subsys.kobj, "bus");
	if (err)
		goto out_subsys;
	return 0;
out_subsys:
	sysfs_remove_link(&d->kobj, "subsystem");
out_id:
	sysfs_remove_link(&bus->state->devices_set->kobj, dev_name(d));
out_files:
	while (--made >= 0)
		device_remove_file(d, &bus->device_files[made]);
	bus_put(bus);
	return err;
}

// Probes first and lists second. After a negative device_attach result the device stays off the
// list, so bus walks and look-ups by name do not find it.
void bus_probe_new_device(device* d)
{
	bus_type* bus = d->bus;
	if (!bus)
		return;
	if (bus->state->autoprobe) {
		// Zero is no error: no driver was bound, and the device is listed to wait for one.
		int ret = device_attach(d);
		if (ret < 0) {
			WARN(1, nullptr);
			return;
		}
	}
	klist_add_tail(&d->bus_node, &bus->state->device_list);
}

void bus_unlink_device(device* d)
{
	bus_type* bus = d->bus;
	if (!bus)
		return;
	sysfs_remove_link(&d->kobj, "bus");
	sysfs_remove_link(&d->kobj, "subsystem");
	sysfs_remove_link(&bus->state->devices_set->kobj, dev_name(d));
	if (bus->device_files)
		for (int i = 0; bus->device_files[i].attr.name; i++)
			device_remove_file(d, &bus->device_files[i]);
	// The node is checked because bus_probe_new_device may have returned without listing the
	// device.
	if (klist_node_attached(&d->bus_node))
		klist_del(&d->bus_node);
	// Comes after the device left the list, so a walk that starts now cannot find it and bind it
	// again.
	device_release_driver(d);
	bus_put(bus);
}

// Tries the listed devices that have no driver, regardless of autoprobe. The first negative result
// ends the walk, so devices after it are not tried in that call.
int bus_rescan_devices(bus_type* bus)
{
	klist_iter i;
	klist_iter_init(&bus->state->device_list, &i);
	int err = 0;
	while (device* d = next_device(&i)) {
		if (d->drv)
			continue;
		if (d->parent)
			down(&d->parent->lock);
		int ret = device_attach(d);
		if (d->parent)
			up(&d->parent->lock);
		if (ret < 0) {
			err = ret;
			break;
		}
	}
	klist_iter_exit(&i);
	return err;
}

// Unbinds and then looks for a driver afresh, dropping the parent's lock in between. Finding none
// counts as success; a negative result becomes -EINVAL.
int device_reprobe(device* d)
{
	if (d->drv) {
		if (d->parent)
			down(&d->parent->lock);
		device_release_driver(d);
		if (d->parent)
			up(&d->parent->lock);
	}
	if (d->parent)
		down(&d->parent->lock);
	int ret = device_attach(d);
	if (d->parent)
		up(&d->parent->lock);
	return ret < 0 ? -EINVAL : 0;
}

// Insertion sort that takes devices off the head one by one: keys 3, 1, 2 grow the sorted list as
// 3, then 1 3, then 1 2 3. Devices that compare equal end up in reverse order, as the later one
// goes in front. compare runs under the klist's spinlock and must not sleep.
void bus_sort_breadthfirst(bus_type* bus, int (*compare)(const device* a, const device* b))
{
	klist* k = &bus->state->device_list;
	list_head sorted;
	INIT_LIST_HEAD(&sorted);
	spin_lock(&k->k_lock);
	while (!list_empty(&k->k_list)) {
		list_head* p = k->k_list.next;
		device* d = container_of(container_of(p, &klist_node::n_node), &device::bus_node);
		list_del(p);
		// If d is larger than all entries, pos stays the head, and adding before the head means
		// adding at the end.
		list_head* pos = &sorted;
		list_for_each(q, &sorted) {
			device* b = container_of(container_of(q, &klist_node::n_node), &device::bus_node);
			if (compare(d, b) <= 0) {
				pos = q;
				break;
			}
		}
		list_add_tail(p, pos);
	}
	// Splice the sorted list back in.
	if (!list_empty(&sorted)) {
		// sorted lives on the stack, so both end nodes must point to the real head before this
		// function returns.
		k->k_list.next = sorted.next;
		k->k_list.prev = sorted.prev;
		sorted.next->prev = &k->k_list;
		sorted.prev->next = &k->k_list;
	}
	spin_unlock(&k->k_lock);
}

// kset_lookup_by_name returns a referenced kobject, so a non-null result must go back through
// put_driver.
driver* driver_find(const char* name, bus_type* bus)
{
	kobject* k = kset_lookup_by_name(bus->state->drivers_set, name);
	return k ? to_driver_state(k)->drv : nullptr;
}

driver* get_driver(driver* drv)
{
	if (drv)
		kobject_get(&drv->state->kobj);
	return drv;
}

void put_driver(driver* drv)
{
	if (drv)
		kobject_put(&drv->state->kobj);
}

int driver_create_file(driver* drv, driver_attr_file* attr)
{
	if (!drv)
		return -EINVAL;
	return sysfs_create_file(&drv->state->kobj, &attr->attr);
}

void driver_remove_file(driver* drv, driver_attr_file* attr)
{
	if (drv)
		sysfs_remove_file(&drv->state->kobj, &attr->attr);
}

// The name is formatted first and handed on through "%s", so a percent sign in it is not read as a
// format again.
int driver_add_kobj(driver* drv, kobject* k, const char* fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	char* name = kvasprintf(GFP_KERNEL, fmt, args);
	va_end(args);
	if (!name)
		return -ENOMEM;
	int err = kobject_add(k, &drv->state->kobj, "%s", name);
	kfree(name);
	return err;
}

// An error leaves nothing registered: if the attribute groups fail, the driver is taken off the
// bus again.
int driver_register(driver* drv)
{
	bus_type* bus = drv->bus;
	// Only a warning; registration goes on when bus and driver both supply the same callback.
	if ((bus->probe && drv->probe) || (bus->remove && drv->remove) || (bus->shutdown && drv->shutdown))
		printk(KERN_WARNING "Driver '%s' needs updating - please use bus_type methods\n", drv->name);
	if (driver* other = driver_find(drv->name, bus)) {
		put_driver(other);
		printk(KERN_ERR "Error: Driver '%s' is already registered, aborting...\n", drv->name);
		return -EEXIST;
	}
	int err = bus_add_driver(drv);
	if (err)
		return err;
	err = driver_add_groups(drv);
	if (err)
		driver_remove_from_bus(drv);
	return err;
}

// Bind and unbind files go first, then the list entry, and only then the bound devices. In another
// order a device could be bound to the driver again in the middle of the teardown.
void driver_remove_from_bus(driver* drv)
{
	bus_type* bus = drv->bus;
	if (!bus)
		return;
	driver_remove_file(drv, &driver_attr_bind);
	driver_remove_file(drv, &driver_attr_unbind);
	driver_remove_attrs(bus, drv);
	driver_remove_file(drv, &driver_uevent_attr);
	klist_remove(&drv->state->bus_node);
	driver_unbind_all(drv);
	driver_unlink_module(drv);
	kobject_put(&drv->state->kobj);
	drv->state = nullptr;
	bus_put(bus);
}

void driver_unregister(driver* drv)
{
	// Groups hang on the kobject that driver_remove_from_bus gives up, so they go before it.
	driver_remove_groups(drv);
	driver_remove_from_bus(drv);
}

// The driver's device list has no get and put hooks, so the walk holds no device reference; fn
// must take one to keep a device.
int driver_for_each_device(driver* drv, device* start, void* data, int (*fn)(device*, void*))
{
	if (!drv || !drv->state)
		return -EINVAL;
	klist_iter i;
	klist_iter_init_node(&drv->state->devices, &i, start ? &start->driver_node : nullptr);
	int err = 0;
	for (klist_node* n; (n = klist_next(&i));)
		if ((err = fn(container_of(n, &device::driver_node), data)))
			break;
	klist_iter_exit(&i);
	return err;
}

device* driver_find_device(driver* drv, device* start, void* data, int (*match)(device*, void*))
{
	if (!drv || !drv->state)
		return nullptr;
	klist_iter i;
	klist_iter_init_node(&drv->state->devices, &i, start ? &start->driver_node : nullptr);
	device* found = nullptr;
	for (klist_node* n; (n = klist_next(&i));) {
		device* d = container_of(n, &device::driver_node);
		if (match(d, data)) {
			found = get_device(d);
			break;
		}
	}
	klist_iter_exit(&i);
	return found;
}

int buses_init()
{
	bus_kset = kset_create_and_add("bus", &bus_event_ops, nullptr);
	return bus_kset ? 0 : -ENOMEM;
}
