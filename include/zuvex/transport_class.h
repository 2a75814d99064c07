// Transport classes: a class whose class devices an attribute container
// makes, with set-up, configure and remove steps around a device's life;
// an anonymous transport class has only the steps, no class devices.
#pragma once
#include <zuvex/attribute_container.h>

struct transport_container;

struct transport_class {
	class_ cls;
	int (*setup)(transport_container* tc, device* dev, device* classdev);
	int (*configure)(transport_container* tc, device* dev, device* classdev);
	int (*remove)(transport_container* tc, device* dev, device* classdev);
};

struct transport_container {
	attribute_container ac;
	const sysfs_group* statistics;
};

struct anon_transport_class {
	transport_class tclass;
	attribute_container container;
};

inline transport_container* attribute_container_to_transport_container(attribute_container* ac)
{
	return container_of(ac, &transport_container::ac);
}

[[nodiscard]] int transport_class_register(transport_class* tclass);
void transport_class_unregister(transport_class* tclass);
[[nodiscard]] int anon_transport_class_register(anon_transport_class* atc);
void anon_transport_class_unregister(anon_transport_class* atc);

void transport_setup_device(device* dev);
void transport_add_device(device* dev);
void transport_configure_device(device* dev);
void transport_remove_device(device* dev);
void transport_destroy_device(device* dev);
