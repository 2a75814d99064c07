// The device core: naming, placing and linking device directories, their
// "uevent" and "dev" files, device events, adding and removing devices,
// class devices by number, renames, moves, root devices and shutdown.
#include <zuvex/bug.h>
#include <zuvex/cdev.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/module.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include "base.h"

// Brings devices into sysfs and takes them out again. device_initialize sets up the reference
// count and lists; device_add then makes the directory, files and links, brings in the bus and
// class and sends the add event. device_del takes this apart, and the last put_device runs the
// release function. Many helpers come in add and remove pairs that test the same conditions, so
// class, number, parent and name must not be changed by hand in between. devices_init has to run
// first, as devices join devices_kset.
kset* devices_kset;
kobject* dev_kobj;
kobject* sysfs_dev_char_kobj;
kobject* sysfs_dev_block_kobj;
void (*device_add_hook)(device*);
void (*device_del_hook)(device*);
const device_kind* partition_kind_ptr;

namespace {

ssize_t dev_attr_show(kobject* k, sysfs_attr* attr, char* buf)
{
	auto* da = container_of(attr, &device_attr_file::attr);
	if (!da->show)
		return -EIO;
	ssize_t ret = da->show(kobj_to_dev(k), da, buf);
	// An overlong result is only reported; it is still returned unchanged.
	if (ret >= 4096)
		printk("dev_attr_show: %pS returned bad count\n", reinterpret_cast<void*>(da->show));
	return ret;
}

ssize_t dev_attr_store(kobject* k, sysfs_attr* attr, const char* buf, size_t count)
{
	auto* da = container_of(attr, &device_attr_file::attr);
	return da->store ? da->store(kobj_to_dev(k), da, buf, count) : -EIO;
}

const sysfs_show_store_ops dev_sysfs_ops = { dev_attr_show, dev_attr_store };

// Exactly one release runs: the device's own, else its kind's, else its class's. It may free the
// memory that holds d, so nothing may touch d afterwards.
void device_kobj_release(kobject* k)
{
	device* d = kobj_to_dev(k);
	if (d->release)
		d->release(d);
	else if (d->kind && d->kind->release)
		d->kind->release(d);
	else if (d->cls && d->cls->release_device)
		d->cls->release_device(d);
	else
		WARN(1, KERN_ERR "Device '%s' does not have a release() function, it is broken and must be fixed.\n",
			kobject_name(k));
}

ktype device_ktype = { device_kobj_release, &dev_sysfs_ops, nullptr };

// A device with neither bus nor class sends no events, as device_event_name would have no
// subsystem name for it.
int device_event_filter(kset*, kobject* k)
{
	if (k->type != &device_ktype)
		return 0;
	device* d = kobj_to_dev(k);
	if (d->no_uevents)
		return 0;
	return d->bus || d->cls;
}

const char* device_event_name(kset*, kobject* k)
{
	device* d = kobj_to_dev(k);
	if (d->bus)
		return d->bus->name;
	if (d->cls)
		return d->cls->name;
	return nullptr;
}

// Supplies the variables both for events and for reading the uevent file. A major of 0 means the
// device has no number; 8:1 gives MAJOR=8 and MINOR=1. The callbacks of bus, class and kind come
// last and can add their own variables.
int device_event_vars(kset*, kobject* k, uevent_env* env)
{
	device* d = kobj_to_dev(k);
	int ret = 0;
	if (MAJOR(d->devt)) {
		ret = add_uevent_var(env, "MAJOR=%u", MAJOR(d->devt));
		if (!ret)
			ret = add_uevent_var(env, "MINOR=%u", MINOR(d->devt));
	}
	if (!ret && d->kind && d->kind->name)
		ret = add_uevent_var(env, "DEVTYPE=%s", d->kind->name);
	if (!ret && d->drv)
		ret = add_uevent_var(env, "DRIVER=%s", d->drv->name);
	if (ret)
		return ret;
	if (d->cls) {
		device* p = d->parent;
		// A class device describes its nearest ancestor on a bus. If the parent has no bus and the
		// grandparent is on "pci", PHYSDEVBUS is "pci" and the path is the grandparent's.
		while (p && !p->bus)
			p = p->parent;
		if (p) {
			char* path = kobject_get_path(&p->kobj, GFP_KERNEL);
			if (path) {
				ret = add_uevent_var(env, "PHYSDEVPATH=%s", path);
				kfree(path);
			}
			if (!ret)
				ret = add_uevent_var(env, "PHYSDEVBUS=%s", p->bus->name);
			if (!ret && p->drv)
				ret = add_uevent_var(env, "PHYSDEVDRIVER=%s", p->drv->name);
		}
	} else if (d->bus) {
		ret = add_uevent_var(env, "PHYSDEVBUS=%s", d->bus->name);
		if (!ret && d->drv)
			ret = add_uevent_var(env, "PHYSDEVDRIVER=%s", d->drv->name);
	}
	if (ret)
		return ret;
	if (d->bus && d->bus->uevent)
		ret = d->bus->uevent(d, env);
	if (d->cls && d->cls->device_uevent)
		ret = d->cls->device_uevent(d, env);
	if (d->kind && d->kind->uevent)
		ret = d->kind->uevent(d, env);
	return ret;
}

const kset_event_ops device_event_ops = { device_event_filter, device_event_name, device_event_vars };

ssize_t show_uevent(device* d, device_attr_file*, char* buf)
{
	kobject* top = &d->kobj;
	// Finds the set whose filter applies, the device's own or that of the nearest ancestor.
	// device_initialize sets one, so the climb normally ends at once.
	while (!top->set && top->parent)
		top = top->parent;
	if (!top->set)
		return 0;
	kset* s = top->set;
	if (s->event_ops && s->event_ops->filter && !s->event_ops->filter(s, &d->kobj))
		return 0;
	auto* env = kzalloc_obj<uevent_env>(GFP_KERNEL);
	if (!env)
		return -ENOMEM;
	size_t count = 0;
	if (!device_event_vars(s, &d->kobj, env)) {
		// scnprintf returns what it really wrote, at most the space less one, so 4096 - count
		// stays above zero however long the variables are.
		for (int i = 0; i < env->envp_idx; i++)
			count += scnprintf(buf + count, 4096 - count, "%s\n", env->envp[i]);
	}
	kfree(env);
	return static_cast<ssize_t>(count);
}

ssize_t store_uevent(device* d, device_attr_file*, const char* buf, size_t count)
{
	kobject_action action;
	// An unknown action is logged and then sent as an add event, so a write of any text triggers
	// one.
	if (kobject_parse_action_name(buf, count, &action)) {
		printk(KERN_ERR "%s %s: uevent: unsupported action-string; this will be ignored in a future kernel version\n",
			dev_driver_string(d), dev_name(d));
		action = KOBJ_ADD;
	}
	(void)kobject_uevent(&d->kobj, action);
	return static_cast<ssize_t>(count);
}

ssize_t show_dev(device* d, device_attr_file*, char* buf)
{
	return scnprintf(buf, 4096, "%u:%u\n", MAJOR(d->devt), MINOR(d->devt));
}

device_attr_file uevent_attr = { { "uevent", nullptr, 0644 }, show_uevent, store_uevent };
device_attr_file devt_attr = { { "dev", nullptr, 0444 }, show_dev, nullptr };

// The parent's child list pins each child this way. The child's hold on its parent is a separate
// reference, taken in device_add.
void klist_children_get(klist_node* n) { get_device(container_of(n, &device::parent_node)); }
void klist_children_put(klist_node* n) { put_device(container_of(n, &device::parent_node)); }

// Adds the whole table or nothing: if entry 2 fails, entries 1 and 0 are removed before the error
// returns.
int device_add_attrs(device* d, device_attr_file* attrs)
{
	if (!attrs)
		return 0;
	for (int i = 0; attrs[i].attr.name; i++) {
		if (int err = device_create_file(d, &attrs[i])) {
			while (--i >= 0)
				device_remove_file(d, &attrs[i]);
			return err;
		}
	}
	return 0;
}

void device_remove_attrs(device* d, device_attr_file* attrs)
{
	if (attrs)
		for (int i = 0; attrs[i].attr.name; i++)
			device_remove_file(d, &attrs[i]);
}

int device_add_groups(device* d, const sysfs_group** groups)
{
	if (!groups)
		return 0;
	for (int i = 0; groups[i]; i++) {
		if (int err = sysfs_create_group(&d->kobj, groups[i])) {
			while (--i >= 0)
				sysfs_remove_group(&d->kobj, groups[i]);
			return err;
		}
	}
	return 0;
}

void device_remove_groups(device* d, const sysfs_group** groups)
{
	if (groups)
		for (int i = 0; groups[i]; i++)
			sysfs_remove_group(&d->kobj, groups[i]);
}

// Works through class files, kind groups and the device's own groups. A helper that fails has
// already undone its own part, so only the sources before it are removed here.
int device_add_all_attrs(device* d)
{
	int err = 0;
	if (d->cls)
		err = device_add_attrs(d, d->cls->device_files);
	if (!err && d->kind) {
		err = device_add_groups(d, d->kind->attr_groups);
		if (err && d->cls)
			device_remove_attrs(d, d->cls->device_files);
	}
	if (!err) {
		err = device_add_groups(d, d->attr_groups);
		if (err) {
			if (d->kind)
				device_remove_groups(d, d->kind->attr_groups);
			if (d->cls)
				device_remove_attrs(d, d->cls->device_files);
		}
	}
	return err;
}

void device_remove_all_attrs(device* d)
{
	device_remove_groups(d, d->attr_groups);
	if (d->kind)
		device_remove_groups(d, d->kind->attr_groups);
	if (d->cls)
		device_remove_attrs(d, d->cls->device_files);
}

// The first test matters: while partition_kind_ptr is null, a device without a kind would
// otherwise compare equal to it.
bool device_is_partition(device* d) { return partition_kind_ptr && d->kind == partition_kind_ptr; }

// Picks the directory that holds the device. A class device goes below a parent of the same class,
// else straight into the class directory, even if it has a parent elsewhere. Null leaves the place
// to the device's set.
kobject* device_dir_parent(device* d, device* parent)
{
	if (d->cls) {
		if (parent && parent->cls == d->cls)
			return &parent->kobj;
		return class_kobj(d->cls);
	}
	return parent ? &parent->kobj : nullptr;
}

// Climbs past pure class devices and stops at the first one with a bus, without a class or without
// a parent. parent must not be null.
device* device_link_target(device* parent)
{
	device* p = parent;
	while (p->cls && !p->bus && p->parent)
		p = p->parent;
	return p;
}

int device_add_class_links(device* d)
{
	if (!d->cls)
		return 0;
	kobject* ck = class_kobj(d->cls);
	int err = sysfs_create_link(&d->kobj, ck, "subsystem");
	if (err)
		return err;
	// A device that already sits in the class directory needs no link there, and one of the same
	// name would clash with it. One placed below a parent of its class gets a link unless it is a
	// partition.
	bool class_dir_link = d->kobj.parent != ck && !device_is_partition(d);
	if (class_dir_link) {
		err = sysfs_create_link(ck, &d->kobj, dev_name(d));
		if (err)
			goto out_subsys;
	}
	if (d->parent && !device_is_partition(d)) {
		err = sysfs_create_link(&d->kobj, &device_link_target(d->parent)->kobj, "device");
		if (err)
			goto out_busid;
		char* name = class_link_name(d->cls, d);
		if (!name) {
			err = -ENOMEM;
		} else {
			// This link goes into the direct parent, while "device" may point to an ancestor
			// further up.
			err = sysfs_create_link(&d->parent->kobj, &d->kobj, name);
			kfree(name);
		}
		if (err)
			goto out_device;
	}
	return 0;
out_device:
	sysfs_remove_link(&d->kobj, "device");
out_busid:
	if (class_dir_link)
		sysfs_remove_link(ck, dev_name(d));
out_subsys:
	sysfs_remove_link(&d->kobj, "subsystem");
	return err;
}

// Repeats the tests made when the links were added, so it must run while parent, class and name
// are unchanged and before kobject_del.
void device_remove_class_links(device* d)
{
	if (!d->cls)
		return;
	kobject* ck = class_kobj(d->cls);
	if (d->parent && !device_is_partition(d)) {
		if (char* name = class_link_name(d->cls, d)) {
			sysfs_remove_link(&d->parent->kobj, name);
			kfree(name);
		}
		sysfs_remove_link(&d->kobj, "device");
	}
	if (d->kobj.parent != ck && !device_is_partition(d))
		sysfs_remove_link(ck, dev_name(d));
	sysfs_remove_link(&d->kobj, "subsystem");
}

kobject* devnum_dir_of(device* d)
{
	if (d->cls && d->cls->devnum_dir)
		return d->cls->devnum_dir;
	return sysfs_dev_char_kobj;
}

int devnum_link_add(device* d)
{
	// Room for the longest pair: two numbers of 10 digits, a colon and the final null make 22
	// bytes.
	char name[24];
	scnprintf(name, sizeof(name), "%u:%u", MAJOR(d->devt), MINOR(d->devt));
	return sysfs_create_link(devnum_dir_of(d), &d->kobj, name);
}

// Rebuilds the link name from devt, which must still be the number the link was made with.
void devnum_link_remove(device* d)
{
	char name[24];
	scnprintf(name, sizeof(name), "%u:%u", MAJOR(d->devt), MINOR(d->devt));
	sysfs_remove_link(devnum_dir_of(d), name);
}

} // namespace

// Class "net" and device "eth0" give "net:eth0", the name of the link in the parent's directory.
char* class_link_name(class_* cls, device* d) { return kasprintf(GFP_KERNEL, "%s:%s", cls->name, dev_name(d)); }

// Leaves d with one reference, owned by the caller. From here on the device goes away through
// put_device, not a plain kfree, even if it is never added.
void device_initialize(device* d)
{
	d->kobj.set = devices_kset;
	kobject_init(&d->kobj, &device_ktype);
	klist_init(&d->children, klist_children_get, klist_children_put);
	INIT_LIST_HEAD(unshared_addr(d->dma_pool_list));
	devres_list_init(d);
	sema_init(&d->lock, 1);
	d->power.wakeup_flags &= ~1u;
	d->power.status = 1;
}

// Cuts the name to the size of d->name. A slash would read as a directory level, so "a/b" is
// stored as "a!b". For a device already added use device_rename, which also renames the directory.
int dev_set_name(device* d, const char* fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	vsnprintf(d->name, sizeof(d->name), fmt, args);
	va_end(args);
	for (char* s = d->name; *s; s++)
		if (*s == '/')
			*s = '!';
	return 0;
}

const char* dev_driver_string(const device* d)
{
	if (d->drv)
		return d->drv->name;
	if (d->bus)
		return d->bus->name;
	if (d->cls)
		return d->cls->name;
	return "";
}

device* get_device(device* d) { return d ? kobj_to_dev(kobject_get(&d->kobj)) : nullptr; }
void put_device(device* d)
{
	if (d)
		kobject_put(&d->kobj);
}

// A failure falls through the labels and undoes the finished steps in reverse. Success keeps a
// reference on the parent until device_del. On failure the caller still owns the reference from
// device_initialize and must put it.
int device_add(device* d)
{
	d = get_device(d);
	if (!d)
		return -EINVAL;
	// A non-null initial_name replaces what d->name holds. An empty name after this step fails
	// with -EINVAL.
	if (d->initial_name)
		dev_set_name(d, "%s", d->initial_name);
	if (!d->name[0]) {
		put_device(d);
		return -EINVAL;
	}
	device* parent = get_device(d->parent);
	kobject* dir_parent = device_dir_parent(d, parent);
	int err = kobject_add(&d->kobj, dir_parent, "%s", d->name);
	if (err)
		goto out_parent;
	if (device_add_hook)
		device_add_hook(d);
	err = device_create_file(d, &uevent_attr);
	if (err)
		goto out_kobj;
	if (MAJOR(d->devt)) {
		err = device_create_file(d, &devt_attr);
		if (err)
			goto out_uevent;
		err = devnum_link_add(d);
		if (err)
			goto out_devt;
	}
	err = device_add_class_links(d);
	if (err)
		goto out_devnum;
	err = device_add_all_attrs(d);
	if (err)
		goto out_class;
	err = bus_link_device(d);
	if (err)
		goto out_attrs;
	// Notifiers run before the probe below, so what they set up on the device is in place when a
	// driver sees it.
	bus_notify(d, BUS_DEVICE_ADDED);
	(void)kobject_uevent(&d->kobj, KOBJ_ADD);
	bus_probe_new_device(d);
	// No later step can fail the add, so the labels below never have to take d off the child or
	// class list.
	if (parent)
		klist_add_tail(&d->parent_node, &parent->children);
	if (d->cls)
		class_device_join(d);
	put_device(d);
	return 0;

out_attrs:
	device_remove_all_attrs(d);
out_class:
	device_remove_class_links(d);
out_devnum:
	if (MAJOR(d->devt))
		devnum_link_remove(d);
out_devt:
	if (MAJOR(d->devt))
		device_remove_file(d, &devt_attr);
out_uevent:
	device_remove_file(d, &uevent_attr);
out_kobj:
	(void)kobject_uevent(&d->kobj, KOBJ_REMOVE);
	kobject_del(&d->kobj);
out_parent:
	put_device(parent);
	put_device(d);
	return err;
}

int device_register(device* d)
{
	device_initialize(d);
	return device_add(d);
}

// Takes the device out but leaves the caller's own reference, so d stays valid afterwards;
// device_unregister drops that one too. Call it once, after a successful device_add.
void device_del(device* d)
{
	// Kept for the last line, which gives back the parent reference that device_add took.
	device* parent = d->parent;
	bus_notify(d, BUS_DEVICE_REMOVED);
	if (parent)
		klist_del(&d->parent_node);
	if (MAJOR(d->devt)) {
		devnum_link_remove(d);
		device_remove_file(d, &devt_attr);
	}
	if (d->cls) {
		device_remove_class_links(d);
		class_device_leave(d);
	}
	device_remove_file(d, &uevent_attr);
	device_remove_all_attrs(d);
	// Releases the driver before devres_unwind_device runs, so managed resources are not taken
	// from under a bound driver.
	bus_unlink_device(d);
	(void)devres_unwind_device(d);
	if (device_del_hook)
		device_del_hook(d);
	(void)kobject_uevent(&d->kobj, KOBJ_REMOVE);
	// Comes after the remove event, which needs the object's path while it still has one.
	kobject_del(&d->kobj);
	put_device(parent);
}

void device_unregister(device* d)
{
	device_del(d);
	put_device(d);
}

int device_create_file(device* d, device_attr_file* attr)
{
	return d ? sysfs_create_file(&d->kobj, &attr->attr) : 0;
}

void device_remove_file(device* d, device_attr_file* attr)
{
	if (d)
		sysfs_remove_file(&d->kobj, &attr->attr);
}

int device_create_bin_file(device* d, sysfs_bin_file* attr)
{
	return d ? sysfs_create_bin_file(&d->kobj, attr) : -EINVAL;
}

void device_remove_bin_file(device* d, sysfs_bin_file* attr)
{
	if (d)
		sysfs_remove_bin_file(&d->kobj, attr);
}

// func runs later, outside the caller's context. An attribute's store function can thus ask for
// its own device to be removed, which would deadlock if done on the spot.
int device_schedule_callback_owner(device* d, void (*func)(device*), module* owner)
{
	return sysfs_schedule_callback(&d->kobj, reinterpret_cast<void (*)(void*)>(func), d, owner);
}

namespace {

device* next_child(klist_iter* i)
{
	klist_node* n = klist_next(i);
	return n ? container_of(n, &device::parent_node) : nullptr;
}

} // namespace

// Visits direct children only and returns the first nonzero result of fn, which ends the walk.
int device_for_each_child(device* parent, void* data, int (*fn)(device*, void*))
{
	klist_iter i;
	klist_iter_init(&parent->children, &i);
	int err = 0;
	while (device* c = next_child(&i))
		if ((err = fn(c, data)))
			break;
	klist_iter_exit(&i);
	return err;
}

device* device_find_child(device* parent, void* data, int (*match)(device*, void*))
{
	if (!parent)
		return nullptr;
	klist_iter i;
	klist_iter_init(&parent->children, &i);
	device* found = nullptr;
	while (device* c = next_child(&i)) {
		if (match(c, data)) {
			// Gives the caller a reference to put, since the iterator's hold ends below.
			found = get_device(c);
			break;
		}
	}
	klist_iter_exit(&i);
	return found;
}

namespace {

void device_create_release(device* d) { kfree(d); }

int match_devt(device* d, void* data) { return d->devt == *static_cast<u32*>(data); }

} // namespace

// The new device is owned by its reference count, and device_create_release frees it at the last
// put. Errors come back as ERR_PTR values, not as null.
device* device_create_vargs(class_* cls, device* parent, u32 devt, void* drvdata, const char* fmt, va_list args)
{
	if (!cls || IS_ERR(cls))
		return ERR_PTR<device>(-ENODEV);
	auto* d = kzalloc_obj<device>(GFP_KERNEL);
	if (!d)
		return ERR_PTR<device>(-ENOMEM);
	d->devt = devt;
	d->cls = cls;
	d->parent = parent;
	d->driver_info = drvdata;
	d->release = device_create_release;
	vsnprintf(d->name, sizeof(d->name), fmt, args);
	int err = device_register(d);
	if (err) {
		// device_register sets up the count even when it fails, so the device is freed by a put
		// and not by kfree.
		put_device(d);
		return ERR_PTR<device>(err);
	}
	return d;
}

device* device_create(class_* cls, device* parent, u32 devt, void* drvdata, const char* fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	device* d = device_create_vargs(cls, parent, devt, drvdata, fmt, args);
	va_end(args);
	return d;
}

// Removes the first device of the class with this number; finding none is no error.
void device_destroy(class_* cls, u32 devt)
{
	device* d = class_find_device(cls, nullptr, &devt, match_devt);
	if (d) {
		// The reference from the look-up can go at once, because the one from creation holds d
		// until device_unregister drops it.
		put_device(d);
		device_unregister(d);
	}
}

int device_rename(device* d, const char* new_name)
{
	d = get_device(d);
	if (!d)
		return -EINVAL;
	// Built before the name changes, because class_link_name reads the current name.
	char* old_link = nullptr;
	if (d->cls && d->parent)
		old_link = class_link_name(d->cls, d);
	int err = -ENOMEM;
	auto* old_name = kmalloc_array<char>(DEVICE_NAME_SIZE, GFP_KERNEL);
	if (old_name) {
		strlcpy(old_name, d->name, DEVICE_NAME_SIZE);
		strlcpy(d->name, new_name, DEVICE_NAME_SIZE);
		err = kobject_rename(&d->kobj, d->name);
		if (err) {
			// d->name was overwritten before kobject_rename was asked, so a refusal has to put the
			// old name back.
			strlcpy(d->name, old_name, DEVICE_NAME_SIZE);
		} else if (old_link) {
			char* new_link = class_link_name(d->cls, d);
			// The old link goes only once the new one exists, so the parent's directory is not
			// left without one.
			if (new_link && !sysfs_create_link(&d->parent->kobj, &d->kobj, new_link))
				sysfs_remove_link(&d->parent->kobj, old_link);
			kfree(new_link);
		}
	}
	kfree(old_name);
	kfree(old_link);
	put_device(d);
	return err;
}

namespace {

// Moves the "device" link and the link in the parent's directory; either parent may be null. The
// old links go first, so after a failure device_move calls this again with the parents swapped to
// bring them back.
int device_relink_class(device* d, device* old_parent, device* new_parent)
{
	if (old_parent) {
		sysfs_remove_link(&d->kobj, "device");
		if (char* n = class_link_name(d->cls, d)) {
			sysfs_remove_link(&old_parent->kobj, n);
			kfree(n);
		}
	}
	if (!new_parent)
		return 0;
	int err = sysfs_create_link(&d->kobj, &new_parent->kobj, "device");
	if (err)
		return err;
	char* n = class_link_name(d->cls, d);
	err = n ? sysfs_create_link(&new_parent->kobj, &d->kobj, n) : -ENOMEM;
	kfree(n);
	if (err)
		sysfs_remove_link(&d->kobj, "device");
	return err;
}

} // namespace

// The reference taken on new_parent becomes the one that d->parent stands for. The old parent's is
// dropped only at the end, so that parent is still alive if the move has to be rolled back.
int device_move(device* d, device* new_parent)
{
	d = get_device(d);
	if (!d)
		return -EINVAL;
	new_parent = get_device(new_parent);
	kobject* np_kobj = device_dir_parent(d, new_parent);
	int err = kobject_reparent(&d->kobj, np_kobj);
	if (err) {
		put_device(new_parent);
		put_device(d);
		return err;
	}
	device* old_parent = d->parent;
	d->parent = new_parent;
	// klist_remove waits until no walker stands on the node. It is reused for the new parent's
	// list right after, which klist_del would not allow for.
	if (old_parent)
		klist_remove(&d->parent_node);
	if (new_parent)
		klist_add_tail(&d->parent_node, &new_parent->children);
	if (d->cls) {
		err = device_relink_class(d, old_parent, new_parent);
		if (err) {
			(void)device_relink_class(d, new_parent, old_parent);
			if (!kobject_reparent(&d->kobj, device_dir_parent(d, old_parent))) {
				if (new_parent)
					klist_remove(&d->parent_node);
				d->parent = old_parent;
				if (old_parent)
					klist_add_tail(&d->parent_node, &old_parent->children);
			}
			put_device(new_parent);
			put_device(d);
			return err;
		}
	}
	put_device(old_parent);
	put_device(d);
	return 0;
}

namespace {

// The device is embedded, so root_device_release must free the whole structure around it.
struct root_device {
	device dev;
	module* owner;
};

void root_device_release(device* d) { kfree(container_of(d, &root_device::dev)); }

} // namespace

device* __root_device_register(const char* name, module* owner)
{
	auto* root = kzalloc_obj<root_device>(GFP_KERNEL);
	if (!root)
		return ERR_PTR<device>(-ENOMEM);
	dev_set_name(&root->dev, "%s", name);
	root->dev.release = root_device_release;
	int err = device_register(&root->dev);
	if (err) {
		put_device(&root->dev);
		return ERR_PTR<device>(err);
	}
	// Modules have no directories yet, so an owner is only recorded.
	root->owner = owner;
	return &root->dev;
}
EXPORT_SYMBOL_GPL(__root_device_register);

void root_device_unregister(device* d)
{
	device_unregister(d);
}
EXPORT_SYMBOL_GPL(root_device_unregister);

void device_shutdown_all()
{
	// Last registered first.  A shutdown may sleep, and a device may be
	// removed meanwhile (a hot-plug, a parent's shutdown taking its
	// children down): each device leaves the set under its lock, held by
	// a reference across its callback, so the walk never follows a link
	// of a device that went.
	for (;;) {
		device* d = nullptr;
		{
			spin_guard g(&devices_kset->list_lock);
			if (list_empty(&devices_kset->list))
				break;
			kobject* k = list_entry(devices_kset->list.prev, &kobject::entry);
			list_del_init(&k->entry);
			// A count of zero means the release is already under way, and a plain get would revive
			// a dying object.
			if (kobject_get_unless_zero(k))
				d = kobj_to_dev(k);
		}
		if (!d)
			continue;   // on its way out already
		// A shutdown callback of the bus takes precedence; the driver's runs only if the bus has
		// none.
		if (d->bus && d->bus->shutdown)
			d->bus->shutdown(d);
		else if (d->drv && d->drv->shutdown)
			d->drv->shutdown(d);
		put_device(d);
	}
	// The two children are put before dev_kobj, their parent directory.
	kobject_put(sysfs_dev_char_kobj);
	kobject_put(sysfs_dev_block_kobj);
	kobject_put(dev_kobj);
}

// Builds the parent directory before its children, and a failure puts back what was made in
// reverse order.
int devices_init()
{
	devices_kset = kset_create_and_add("devices", &device_event_ops, nullptr);
	if (!devices_kset)
		return -ENOMEM;
	dev_kobj = kobject_create_and_add("dev", nullptr);
	if (!dev_kobj)
		goto out_devices;
	sysfs_dev_block_kobj = kobject_create_and_add("block", dev_kobj);
	if (!sysfs_dev_block_kobj)
		goto out_dev;
	sysfs_dev_char_kobj = kobject_create_and_add("char", dev_kobj);
	if (!sysfs_dev_char_kobj)
		goto out_block;
	return 0;
out_block:
	kobject_put(sysfs_dev_block_kobj);
out_dev:
	kobject_put(dev_kobj);
out_devices:
	kset_unregister(devices_kset);
	return -ENOMEM;
}
