// Device-model internals shared by the core, bus, driver, class and
// platform code.
#pragma once
#include <zuvex/device.h>

// Declares the start-up steps and the calls by which the device core, buses, drivers and classes
// link, notify, bind and unbind devices across source files.
[[nodiscard]] int buses_init();
[[nodiscard]] int classes_init();
[[nodiscard]] int platform_bus_init();
[[nodiscard]] int system_bus_init();
[[nodiscard]] int cpu_dev_init();
[[nodiscard]] int devices_init();

[[nodiscard]] int bus_link_device(device* d);
void bus_unlink_device(device* d);
void bus_probe_new_device(device* d);
void bus_notify(device* d, unsigned long event);
void driver_remove_from_bus(driver* drv);
[[nodiscard]] int really_probe(device* d, driver* drv);
void device_unbind_locked(device* d);
void driver_unbind_all(driver* drv);
// Gives kasprintf memory that the caller must kfree, or null when out of memory.
char* class_link_name(class_* cls, device* d);
kobject* class_kobj(class_* cls);
void class_device_join(device* d);
void class_device_leave(device* d);
void devres_list_init(device* d);
