// Attribute containers: an extra class device, with its own attribute
// files, hung off every device a container's match accepts, without the
// device's driver knowing (how transport layers publish their settings).
#pragma once
#include <zuvex/device.h>
#include <zuvex/klist.h>
#include <zuvex/list.h>

struct attribute_container {
	list_head node;
	klist containers;   // container_entry; a node holds its class device
	class_* cls;
	const sysfs_group* grp;   // a group, or a list below: never both
	device_attr_file** attrs;
	int (*match)(attribute_container* cont, device* dev);
	unsigned long flags;
};

// The container makes no class devices: its triggers only call back.
constexpr unsigned long ATTRIBUTE_CONTAINER_NO_CLASSDEVS = 0x01;

inline bool attribute_container_no_classdevs(const attribute_container* c)
{
	return c->flags & ATTRIBUTE_CONTAINER_NO_CLASSDEVS;
}

using attribute_container_fn = int (*)(attribute_container* cont, device* dev, device* classdev);

int attribute_container_register(attribute_container* cont);
// -EBUSY while the container still has class devices.
[[nodiscard]] int attribute_container_unregister(attribute_container* cont);
// A class device for `dev` from every container that matches it: `fn`
// adds it (or, without one, it is added with its attributes).
void container_attach_device(device* dev, attribute_container_fn fn);
// Each of `dev`'s class devices taken off its container: handed to `fn`,
// or, without one, deleted with its attributes and dropped.
void container_detach_device(device* dev, void (*fn)(attribute_container*, device*, device*));
// `fn` for each class device of `dev` (once with none for a container
// that makes none).
void container_trigger_entries(device* dev, attribute_container_fn fn);
void container_trigger(device* dev, int (*fn)(attribute_container*, device*));
[[nodiscard]] int container_entry_add_attrs(device* classdev);
[[nodiscard]] int container_entry_add(device* classdev);
void container_entry_remove_attrs(device* classdev);
void container_entry_del(device* classdev);
device* attribute_container_find_class_device(attribute_container* cont, device* dev);
attribute_container* attribute_container_classdev_to_container(device* classdev);
