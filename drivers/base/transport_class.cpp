// Transport classes over attribute containers: the class's set-up,
// configure and remove steps run for each of a device's class devices;
// an anonymous class makes no class devices and only runs its steps.
#include <zuvex/errno.h>
#include <zuvex/module.h>
#include <zuvex/transport_class.h>

namespace {

// Runs a transport class's hooks through callbacks handed to the attribute container code. The
// exported device calls follow a device's life: setup, add, configure, then remove and destroy.
// Destroy comes last because remove still uses the class device whose reference destroy drops.
// Callbacks find their class from the container's cls pointer, which must therefore point at the
// cls member inside a transport_class.
transport_class* class_of(attribute_container* cont)
{
	return container_of(cont->cls, &transport_class::cls);
}

// Its address matters as much as its result: the remove and destroy steps compare the class's
// remove hook with it to recognise an anonymous class.
int anon_transport_dummy_function(transport_container*, device*, device*) { return 0; }

int transport_setup_classdev(attribute_container* cont, device* dev, device* classdev)
{
	transport_class* tclass = class_of(cont);
	if (tclass->setup)
		(void)tclass->setup(attribute_container_to_transport_container(cont), dev, classdev);
	return 0;
}

int transport_add_class_device(attribute_container* cont, device*, device* classdev)
{
	// An anonymous class's container calls with no class device.
	if (!classdev)
		return 0;
	int err = container_entry_add(classdev);
	transport_container* tc = attribute_container_to_transport_container(cont);
	// The group hangs off the class device's kobject, so it is tried only once the entry has been
	// added.
	if (!err && tc->statistics)
		err = sysfs_create_group(&classdev->kobj, tc->statistics);
	return err;
}

int transport_configure(attribute_container* cont, device* dev, device* classdev)
{
	transport_class* tclass = class_of(cont);
	if (tclass->configure)
		(void)tclass->configure(attribute_container_to_transport_container(cont), dev, classdev);
	return 0;
}

int transport_remove_classdev(attribute_container* cont, device* dev, device* classdev)
{
	transport_class* tclass = class_of(cont);
	transport_container* tc = attribute_container_to_transport_container(cont);
	if (tclass->remove)
		(void)tclass->remove(tc, dev, classdev);
	// A null hook also differs from the dummy, so a class without a remove hook still has its
	// group and entry taken down.
	if (tclass->remove != anon_transport_dummy_function) {
		if (tc->statistics)
			sysfs_remove_group(&classdev->kobj, tc->statistics);
		container_entry_del(classdev);
	}
	return 0;
}

void transport_destroy_classdev(attribute_container* cont, device*, device* classdev)
{
	if (class_of(cont)->remove != anon_transport_dummy_function)
		put_device(classdev);
}

} // namespace

int transport_class_register(transport_class* tclass) { return class_register(&tclass->cls); }
EXPORT_SYMBOL_GPL(transport_class_register);

void transport_class_unregister(transport_class* tclass) { class_unregister(&tclass->cls); }
EXPORT_SYMBOL_GPL(transport_class_unregister);

int anon_transport_class_register(anon_transport_class* atc)
{
	// class_of() works back from this pointer, so it is set before the container is registered.
	atc->container.cls = &atc->tclass.cls;
	atc->container.flags |= ATTRIBUTE_CONTAINER_NO_CLASSDEVS;
	if (int err = attribute_container_register(&atc->container))
		return err;
	// Replaces any setup or remove hook the caller filled in, but leaves configure as it was. If
	// registration failed, the hooks are untouched.
	atc->tclass.setup = anon_transport_dummy_function;
	atc->tclass.remove = anon_transport_dummy_function;
	return 0;
}
EXPORT_SYMBOL_GPL(anon_transport_class_register);

void anon_transport_class_unregister(anon_transport_class* atc)
{
	// An anonymous container never has class devices to keep it busy.
	(void)attribute_container_unregister(&atc->container);
}
EXPORT_SYMBOL_GPL(anon_transport_class_unregister);

void transport_setup_device(device* dev) { container_attach_device(dev, transport_setup_classdev); }
EXPORT_SYMBOL_GPL(transport_setup_device);

void transport_add_device(device* dev) { container_trigger_entries(dev, transport_add_class_device); }
EXPORT_SYMBOL_GPL(transport_add_device);

void transport_configure_device(device* dev) { container_trigger_entries(dev, transport_configure); }
EXPORT_SYMBOL_GPL(transport_configure_device);

void transport_remove_device(device* dev) { container_trigger_entries(dev, transport_remove_classdev); }
EXPORT_SYMBOL_GPL(transport_remove_device);

void transport_destroy_device(device* dev) { container_detach_device(dev, transport_destroy_classdev); }
EXPORT_SYMBOL_GPL(transport_destroy_device);
