// Device classes: /sys/class/<class> (the block class at /sys/block), the
// class's device list and attribute files, walks and class interfaces.
#include <zuvex/bug.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include "base.h"

// Gives each device class a class_state with its sysfs directory, its device list and the
// interfaces that want to hear of its devices. __class_register builds the state, and
// class_release frees it at the last reference after class_unregister. device_add and device_del
// call class_device_join and class_device_leave, which change the list and call the interfaces
// under members_lock. classes_init must run before classes register, or class_kset is still null.
kset* class_kset;
class_* block_class_ptr;

namespace {

class_state* to_class_state(kobject* k) { return container_of(to_kset(k), &class_state::subsys); }

ssize_t class_attr_show(kobject* k, sysfs_attr* attr, char* buf)
{
	auto* ca = container_of(attr, &class_attr_file::attr);
	return ca->show ? ca->show(to_class_state(k)->cls, buf) : -EIO;
}

ssize_t class_attr_store(kobject* k, sysfs_attr* attr, const char* buf, size_t count)
{
	auto* ca = container_of(attr, &class_attr_file::attr);
	return ca->store ? ca->store(to_class_state(k)->cls, buf, count) : -EIO;
}

// release_class may free cls, as class_create_release does. The state is a separate allocation, so
// it can still be freed afterwards, but cls must not be touched again.
void class_release(kobject* k)
{
	class_state* st = to_class_state(k);
	class_* cls = st->cls;
	if (cls->release_class)
		cls->release_class(cls);
	kfree(st);
}

const sysfs_show_store_ops class_sysfs_ops = { class_attr_show, class_attr_store };
ktype class_ktype = { class_release, &class_sysfs_ops, nullptr };

void klist_class_dev_get(klist_node* n) { get_device(container_of(n, &device::class_node)); }
void klist_class_dev_put(klist_node* n) { put_device(container_of(n, &device::class_node)); }

void class_create_release(class_* cls) { kfree(cls); }

bool class_ready(class_* cls, const char* op)
{
	if (cls->state)
		return true;
	WARN(1, "%s called for class '%s' before it was initialized", op, cls->name);
	return false;
}

} // namespace

kobject* class_kobj(class_* cls) { return &cls->state->subsys.kobj; }

int __class_register(class_* cls, void*)
{
	auto* st = kzalloc_obj<class_state>(GFP_KERNEL);
	if (!st)
		return -ENOMEM;
	klist_init(&st->devices, klist_class_dev_get, klist_class_dev_put);
	INIT_LIST_HEAD(unshared_addr(st->interfaces));
	kset_initialize(&st->class_dirs);
	__mutex_init(&st->members_lock, "struct class mutex");
	int err = kobject_set_name(&st->subsys.kobj, "%s", cls->name);
	if (err) {
		kfree(st);
		return err;
	}
	// A class that names no directory for its number links gets the char one; devnum_dir_of reads
	// this field.
	if (!cls->devnum_dir)
		cls->devnum_dir = sysfs_dev_char_kobj;
	// The block class joins no set and so gets its directory at the top of sysfs. This works only
	// if block_class_ptr is set before that class registers.
	if (cls != block_class_ptr)
		st->subsys.kobj.set = class_kset;
	st->subsys.kobj.type = &class_ktype;
	st->cls = cls;
	cls->state = st;
	err = kset_register(&st->subsys);
	if (err) {
		kfree(st->subsys.kobj.name);
		kfree(st);
		cls->state = nullptr;
		return err;
	}
	if (cls->class_files) {
		for (int i = 0; cls->class_files[i].attr.name; i++) {
			if ((err = class_create_file(cls, &cls->class_files[i]))) {
				while (--i >= 0)
					class_remove_file(cls, &cls->class_files[i]);
				return err;
			}
		}
	}
	return 0;
}

// name is stored, not copied, so the string must live as long as the class. Failure comes back as
// an ERR_PTR value and not as null, so callers test with IS_ERR.
class_* __class_create(module* owner, const char* name, void* key)
{
	auto* cls = kzalloc_obj<class_>(GFP_KERNEL);
	if (!cls)
		return ERR_PTR<class_>(-ENOMEM);
	cls->name = name;
	cls->owner = owner;
	cls->release_class = class_create_release;
	int err = __class_register(cls, key);
	if (err) {
		kfree(cls);
		return ERR_PTR<class_>(err);
	}
	return cls;
}

void class_unregister(class_* cls)
{
	if (cls->class_files)
		for (int i = 0; cls->class_files[i].attr.name; i++)
			class_remove_file(cls, &cls->class_files[i]);
	kset_unregister(&cls->state->subsys);
}

// Takes null and ERR_PTR values too. The class may already be freed when this returns.
void class_destroy(class_* cls)
{
	if (!cls || IS_ERR(cls))
		return;
	class_unregister(cls);
}

int class_create_file(class_* cls, const class_attr_file* attr)
{
	if (!cls)
		return -EINVAL;
	return sysfs_create_file(class_kobj(cls), &attr->attr);
}

void class_remove_file(class_* cls, const class_attr_file* attr)
{
	if (cls)
		sysfs_remove_file(class_kobj(cls), &attr->attr);
}

// The class must be registered. A null kind lets every device through.
void class_dev_iter_init(class_dev_iter* it, class_* cls, device* start, const device_kind* kind)
{
	klist_iter_init_node(&cls->state->devices, &it->ki, start ? &start->class_node : nullptr);
	it->kind = kind;
}

// Passes over devices of another kind. The returned device is held only until the next call or
// class_dev_iter_exit.
device* class_dev_iter_next(class_dev_iter* it)
{
	for (;;) {
		klist_node* n = klist_next(&it->ki);
		if (!n)
			return nullptr;
		device* d = container_of(n, &device::class_node);
		if (!it->kind || d->kind == it->kind)
			return d;
	}
}

void class_dev_iter_exit(class_dev_iter* it) { klist_iter_exit(&it->ki); }

int class_for_each_device(class_* cls, device* start, void* data, int (*fn)(device*, void*))
{
	if (!cls)
		return -EINVAL;
	if (!class_ready(cls, "class_for_each_device"))
		return -EINVAL;
	class_dev_iter it;
	class_dev_iter_init(&it, cls, start, nullptr);
	int err = 0;
	while (device* d = class_dev_iter_next(&it))
		if ((err = fn(d, data)))
			break;
	class_dev_iter_exit(&it);
	return err;
}

device* class_find_device(class_* cls, device* start, void* data, int (*match)(device*, void*))
{
	if (!cls || !class_ready(cls, "class_find_device"))
		return nullptr;
	class_dev_iter it;
	class_dev_iter_init(&it, cls, start, nullptr);
	device* found = nullptr;
	while (device* d = class_dev_iter_next(&it)) {
		if (match(d, data)) {
			// The iterator's hold ends below, so the caller gets a reference of its own and must
			// put it.
			found = get_device(d);
			break;
		}
	}
	class_dev_iter_exit(&it);
	return found;
}

// Listing the device and telling the interfaces happen under one hold of the mutex that
// class_interface_register also takes for its walk, so a device and an interface arriving together
// meet exactly once. A callback must not register or unregister an interface of the same class, as
// that would take the mutex twice.
void class_device_join(device* d)
{
	class_state* st = d->cls->state;
	mutex_lock(&st->members_lock);
	klist_add_tail(&d->class_node, &st->devices);
	list_for_each(p, &st->interfaces) {
		auto* ci = list_entry(p, &class_interface::node);
		if (ci->add_device)
			(void)ci->add_device(d, ci);
	}
	mutex_unlock(&st->members_lock);
}

void class_device_leave(device* d)
{
	class_state* st = d->cls->state;
	mutex_lock(&st->members_lock);
	// Interfaces hear of the removal while the device is still listed and so still referenced.
	list_for_each(p, &st->interfaces) {
		auto* ci = list_entry(p, &class_interface::node);
		if (ci->remove_device)
			ci->remove_device(d, ci);
	}
	klist_del(&d->class_node);
	mutex_unlock(&st->members_lock);
}

int class_interface_register(class_interface* ci)
{
	class_* cls = ci->cls;
	if (!cls || !cls->state)
		return -ENODEV;
	// Keeps the class state alive until class_interface_unregister puts it.
	kset_get(&cls->state->subsys);
	mutex_lock(&cls->state->members_lock);
	list_add_tail(&ci->node, &cls->state->interfaces);
	if (ci->add_device) {
		class_dev_iter it;
		class_dev_iter_init(&it, cls, nullptr, nullptr);
		// Announces devices already in the class; later ones come through class_device_join.
		while (device* d = class_dev_iter_next(&it))
			(void)ci->add_device(d, ci);
		class_dev_iter_exit(&it);
	}
	mutex_unlock(&cls->state->members_lock);
	return 0;
}

void class_interface_unregister(class_interface* ci)
{
	class_* cls = ci->cls;
	if (!cls)
		return;
	mutex_lock(&cls->state->members_lock);
	// Once off the list, the interface is told to let go of each device still in the class,
	// mirroring its add_device calls.
	list_del_init(&ci->node);
	if (ci->remove_device) {
		class_dev_iter it;
		class_dev_iter_init(&it, cls, nullptr, nullptr);
		while (device* d = class_dev_iter_next(&it))
			ci->remove_device(d, ci);
		class_dev_iter_exit(&it);
	}
	mutex_unlock(&cls->state->members_lock);
	kset_put(&cls->state->subsys);
}

int classes_init()
{
	class_kset = kset_create_and_add("class", nullptr, nullptr);
	return class_kset ? 0 : -ENOMEM;
}
