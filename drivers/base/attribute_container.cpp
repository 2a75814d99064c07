// Attribute containers: for every device a container's match accepts, a
// class device (parent: the device) carrying the container's attributes.
// One mutex serialises the container list and every walk with its
// callbacks; each container's class devices are on a klist whose nodes
// hold a reference on them.
#include <zuvex/attribute_container.h>
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/module.h>
#include <zuvex/mutex.h>
#include <zuvex/slab.h>
#include <zuvex/sysfs.h>

namespace {

// One class device with its links. `node` and `classdev` are embedded so that container_of leads
// back from either to the entry; all of it is one allocation, freed by the class device's release.
struct container_entry {
	klist_node node;
	attribute_container* cont;
	device classdev;
};

container_entry* entry_of(device* classdev) { return container_of(classdev, &container_entry::classdev); }

// List head and mutex are initialised statically, so a container can register without any set-up
// call before it.
list_head attribute_container_list = { &attribute_container_list, &attribute_container_list };
mutex attribute_container_mutex = { { 1 },
	{},
	{ &attribute_container_mutex.wait_list, &attribute_container_mutex.wait_list } };

// The klist calls these when a node joins and when its last klist reference goes, so an entry is
// not freed while it is listed or while an iterator stands on it.
void internal_container_klist_get(klist_node* n) { get_device(&container_of(n, &container_entry::node)->classdev); }
void internal_container_klist_put(klist_node* n) { put_device(&container_of(n, &container_entry::node)->classdev); }

// Runs when the last reference to the class device goes. It drops the parent reference taken in
// container_attach_device, then frees the entry with `classdev` inside it, so nothing may touch
// either afterwards.
void attribute_container_release(device* classdev)
{
	container_entry* ic = entry_of(classdev);
	put_device(classdev->parent);
	kfree(ic);
}

// Walks the class devices of `cont` whose parent is `dev`; `fn` may take
// the node off the list (klist keeps the walk's place).
template <typename Fn>
void for_each_entry_of(attribute_container* cont, device* dev, Fn fn)
{
	klist_iter iter;
	klist_iter_init(&cont->containers, &iter);
	while (klist_node* n = klist_next(&iter)) {
		container_entry* ic = container_of(n, &container_entry::node);
		if (ic->classdev.parent == dev)
			fn(ic);
	}
	klist_iter_exit(&iter);
}

} // namespace

// The class device must be one embedded in a container_entry; for another device the computed
// pointer would be meaningless.
attribute_container* attribute_container_classdev_to_container(device* classdev)
{
	return entry_of(classdev)->cont;
}
EXPORT_SYMBOL_GPL(attribute_container_classdev_to_container);

int attribute_container_register(attribute_container* cont)
{
	INIT_LIST_HEAD(&cont->node);
	klist_init(&cont->containers, internal_container_klist_get, internal_container_klist_put);
	mutex_guard g(&attribute_container_mutex);
	list_add_tail(&cont->node, &attribute_container_list);
	return 0;
}
EXPORT_SYMBOL_GPL(attribute_container_register);

int attribute_container_unregister(attribute_container* cont)
{
	mutex_guard g(&attribute_container_mutex);
	// The klist lock keeps the list still during the check. A container that still has class
	// devices gets -EBUSY and stays registered.
	spin_guard l(&cont->containers.k_lock);
	if (!list_empty(&cont->containers.k_list))
		return -EBUSY;
	list_del(&cont->node);
	return 0;
}
EXPORT_SYMBOL_GPL(attribute_container_unregister);

// Callbacks run with the mutex held, so they must not call functions that take it, such as
// attribute_container_register or container_trigger: that would deadlock. container_entry_add and
// container_entry_del do not take it.
void container_attach_device(device* dev, attribute_container_fn fn)
{
	mutex_guard g(&attribute_container_mutex);
	list_for_each(l, &attribute_container_list) {
		auto* cont = list_entry(l, &attribute_container::node);
		if (attribute_container_no_classdevs(cont) || !cont->match(cont, dev))
			continue;
		auto* ic = kzalloc_obj<container_entry>(GFP_KERNEL);
		if (!ic) {
			dev_err(dev, "failed to allocate class container\n");
			continue;
		}
		ic->cont = cont;
		device_initialize(&ic->classdev);
		// This reference keeps `dev` alive as long as the entry, whose `parent` later walks
		// compare with the device they are given.
		ic->classdev.parent = get_device(dev);
		ic->classdev.cls = cont->cls;
		ic->classdev.release = attribute_container_release;
		// The device's name is data, never a format.
		dev_set_name(&ic->classdev, "%s", dev_name(dev));
		// A given `fn` replaces the default step, so it has to add the class device itself if that
		// is wanted.
		if (fn)
			(void)fn(cont, dev, &ic->classdev);
		else
			(void)container_entry_add(&ic->classdev);
		klist_add_tail(&ic->node, &cont->containers);
	}
}
EXPORT_SYMBOL_GPL(container_attach_device);

void container_detach_device(device* dev, void (*fn)(attribute_container*, device*, device*))
{
	mutex_guard g(&attribute_container_mutex);
	list_for_each(l, &attribute_container_list) {
		auto* cont = list_entry(l, &attribute_container::node);
		if (attribute_container_no_classdevs(cont) || !cont->match(cont, dev))
			continue;
		for_each_entry_of(cont, dev, [&](container_entry* ic) {
			// Unlinking gives up the klist's hold, but the iterator still has the node, so `ic`
			// stays valid here. With `fn`, removal and the put of the initial reference are left
			// to it; without, both happen below.
			klist_del(&ic->node);
			if (fn) {
				fn(cont, dev, &ic->classdev);
			} else {
				container_entry_del(&ic->classdev);
				put_device(&ic->classdev);
			}
		});
	}
}
EXPORT_SYMBOL_GPL(container_detach_device);

void container_trigger_entries(device* dev, attribute_container_fn fn)
{
	mutex_guard g(&attribute_container_mutex);
	list_for_each(l, &attribute_container_list) {
		auto* cont = list_entry(l, &attribute_container::node);
		if (!cont->match(cont, dev))
			continue;
		// Containers without class devices get a single call with a null class device, so `fn`
		// must cope with null.
		if (attribute_container_no_classdevs(cont)) {
			(void)fn(cont, dev, nullptr);
			continue;
		}
		for_each_entry_of(cont, dev, [&](container_entry* ic) { (void)fn(cont, dev, &ic->classdev); });
	}
}
EXPORT_SYMBOL_GPL(container_trigger_entries);

void container_trigger(device* dev, int (*fn)(attribute_container*, device*))
{
	mutex_guard g(&attribute_container_mutex);
	list_for_each(l, &attribute_container_list) {
		auto* cont = list_entry(l, &attribute_container::node);
		if (cont->match(cont, dev))
			(void)fn(cont, dev);
	}
}
EXPORT_SYMBOL_GPL(container_trigger);

int container_entry_add_attrs(device* classdev)
{
	attribute_container* cont = attribute_container_classdev_to_container(classdev);
	// A group takes precedence over the `attrs` array. The array ends at a null entry, and a null
	// array adds nothing and returns 0.
	if (cont->grp)
		return sysfs_create_group(&classdev->kobj, cont->grp);
	for (device_attr_file** a = cont->attrs; a && *a; a++)
		if (int err = device_create_file(classdev, *a))
			return err;
	return 0;
}
EXPORT_SYMBOL_GPL(container_entry_add_attrs);

int container_entry_add(device* classdev)
{
	if (int err = device_add(classdev))
		return err;
	return container_entry_add_attrs(classdev);
}
EXPORT_SYMBOL_GPL(container_entry_add);

void container_entry_remove_attrs(device* classdev)
{
	attribute_container* cont = attribute_container_classdev_to_container(classdev);
	if (cont->grp) {
		sysfs_remove_group(&classdev->kobj, cont->grp);
		return;
	}
	for (device_attr_file** a = cont->attrs; a && *a; a++)
		device_remove_file(classdev, *a);
}
EXPORT_SYMBOL_GPL(container_entry_remove_attrs);

void container_entry_del(device* classdev)
{
	// Attributes go first, while the device still has its sysfs directory.
	container_entry_remove_attrs(classdev);
	device_del(classdev);
}
EXPORT_SYMBOL_GPL(container_entry_del);

// Returns the first match in klist order, or null if there is none. No reference is taken for the
// caller.
device* attribute_container_find_class_device(attribute_container* cont, device* dev)
{
	device* found = nullptr;
	klist_iter iter;
	klist_iter_init(&cont->containers, &iter);
	while (klist_node* n = klist_next(&iter)) {
		container_entry* ic = container_of(n, &container_entry::node);
		if (ic->classdev.parent == dev) {
			found = &ic->classdev;
			break;
		}
	}
	klist_iter_exit(&iter);
	return found;
}
EXPORT_SYMBOL_GPL(attribute_container_find_class_device);
