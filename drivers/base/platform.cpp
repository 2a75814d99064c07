// The platform bus: name-matched devices with resource tables, their
// allocation and registration, resource look-ups and platform drivers.
#include <zuvex/bug.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/mmzone.h>
#include <zuvex/module.h>
#include <zuvex/platform_device.h>
#include <zuvex/preempt.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include "base.h"



// Binds platform devices to drivers of the same name and claims their memory and port ranges while
// they are registered. A device is either allocated here or supplied by the caller; both paths
// meet in platform_device_add, which names it, claims its ranges and hands it to the driver core,
// and platform_device_del reverses that. The core reaches a driver through the platform_drv_
// wrappers that platform_driver_register installs. platform_bus_init has to come first, since
// devices without a parent are placed under platform_bus.
device platform_bus;

namespace {

// Device and name share one allocation, sized by platform_device_alloc, so the name lives exactly
// as long as the device.
struct platform_object {
	platform_device pdev;
	char name[];
};

// Set only by platform_device_alloc. It frees platform_info and the table with kfree, so each must
// be null or a kmalloc copy such as the two platform_device_add_ helpers make. The object goes
// last because both pointers lie inside it.
void platform_device_release(device* d)
{
	auto* pa = container_of(to_platform_device(d), &platform_object::pdev);
	kfree(pa->pdev.dev.platform_info);
	kfree(pa->pdev.resource_table);
	kfree(pa);
}

ssize_t modalias_show(device* d, device_attr_file*, char* buf)
{
	platform_device* pdev = to_platform_device(d);
	return scnprintf(buf, 4096, "platform:%s\n", pdev->name);
}

device_attr_file platform_dev_attrs[] = {
	{ { "modalias", nullptr, 0444 }, modalias_show, nullptr },
	{ { nullptr, nullptr, 0 }, nullptr, nullptr },
};

int platform_match(device* d, driver* drv)
{
	// Compares the bare name without the id, so devices "uart.0" and "uart.1" both match a driver
	// called "uart".
	return !strcmp(to_platform_device(d)->name, drv->name);
}

int platform_uevent(device* d, uevent_env* env)
{
	(void)add_uevent_var(env, "MODALIAS=platform:%s", to_platform_device(d)->name);
	return 0;
}

// None of these wrappers checks for a null callback; platform_driver_register installs one only if
// the driver has that callback.
int platform_drv_probe(device* d) { return to_platform_driver(d->drv)->probe(to_platform_device(d)); }
int platform_drv_remove(device* d) { return to_platform_driver(d->drv)->remove(to_platform_device(d)); }
void platform_drv_shutdown(device* d) { to_platform_driver(d->drv)->shutdown(to_platform_device(d)); }
int platform_drv_suspend(device* d, int state) { return to_platform_driver(d->drv)->suspend(to_platform_device(d), state); }
int platform_drv_resume(device* d) { return to_platform_driver(d->drv)->resume(to_platform_device(d)); }
int platform_drv_probe_fail(device*) { return -ENXIO; }

resource* resource_parent_of(resource* r)
{
	// A parent set beforehand wins over the two global trees. For other types, such as interrupts,
	// null tells platform_device_add to claim nothing.
	if (r->parent)
		return r->parent;
	switch (r->flags & PLATFORM_RES_TYPE) {
	case PLATFORM_RES_MEM:
		return &iomem_resource;
	case PLATFORM_RES_IO:
		return &ioport_resource;
	default:
		return nullptr;
	}
}

} // namespace

bus_type platform_bus_type = {
	.name = "platform",
	.device_files = platform_dev_attrs,
	.match = platform_match,
	.uevent = platform_uevent,
};

platform_device* platform_device_alloc(const char* name, int id)
{
	size_t len = strlen(name);
	auto* pa = kzalloc_flex<platform_object, char>(len + 1, GFP_KERNEL);
	if (!pa)
		return nullptr;
	memcpy(pa->name, name, len + 1);
	pa->pdev.name = pa->name;
	pa->pdev.id = id;
	// From here on the object is reference-counted and must be dropped with platform_device_put,
	// not kfree.
	device_initialize(&pa->pdev.dev);
	pa->pdev.dev.release = platform_device_release;
	return &pa->pdev;
}

int platform_device_add_resources(platform_device* pdev, const resource* res, u32 count)
{
	auto* r = kmalloc_array<resource>(count, GFP_KERNEL);
	if (!r)
		return -ENOMEM;
	// A flat copy: the name pointers in the entries still point at the caller's strings, which
	// must outlive the device.
	memcpy(r, res, sizeof(resource) * count);
	kfree(pdev->resource_table);
	pdev->resource_table = r;
	pdev->resource_count = count;
	return 0;
}

int platform_device_add_data(platform_device* pdev, const void* data, size_t size)
{
	void* d = kmalloc(size, GFP_KERNEL);
	if (!d)
		return -ENOMEM;
	memcpy(d, data, size);
	kfree(pdev->dev.platform_info);
	pdev->dev.platform_info = d;
	return 0;
}

int platform_device_add(platform_device* pdev)
{
	if (!pdev)
		return -EINVAL;
	if (!pdev->dev.parent)
		pdev->dev.parent = &platform_bus;
	pdev->dev.bus = &platform_bus_type;
	// An id of -1 means the name stands alone: "rtc" stays "rtc", while an id of 2 makes it
	// "rtc.2".
	if (pdev->id != -1)
		dev_set_name(&pdev->dev, "%s.%d", pdev->name, pdev->id);
	else
		dev_set_name(&pdev->dev, "%s", pdev->name);
	u32 i;
	int err = 0;
	for (i = 0; i < pdev->resource_count; i++) {
		resource* r = &pdev->resource_table[i];
		if (!r->name)
			r->name = dev_name(&pdev->dev);
		resource* p = resource_parent_of(r);
		if (p && request_resource(p, r)) {
			printk(KERN_ERR "%s: failed to claim resource %d\n", dev_name(&pdev->dev), i);
			err = -EBUSY;
			goto failed;
		}
	}
	err = device_add(&pdev->dev);
	if (!err)
		return 0;
failed:
	// i is the number of entries already passed: if entry 2 fails, 1 and 0 are undone; if
	// device_add fails, i equals resource_count and the whole table is walked.
	while (i-- > 0) {
		resource* r = &pdev->resource_table[i];
		u32 type = r->flags & PLATFORM_RES_TYPE;
		if (type == PLATFORM_RES_MEM || type == PLATFORM_RES_IO)
			(void)release_resource(r);
	}
	return err;
}

int platform_device_register(platform_device* pdev)
{
	device_initialize(&pdev->dev);
	return platform_device_add(pdev);
}

void platform_device_del(platform_device* pdev)
{
	if (!pdev)
		return;
	// The device goes first, so its driver is unbound before the ranges become free for others to
	// claim.
	device_del(&pdev->dev);
	for (u32 i = 0; i < pdev->resource_count; i++) {
		resource* r = &pdev->resource_table[i];
		u32 type = r->flags & PLATFORM_RES_TYPE;
		if (type == PLATFORM_RES_MEM || type == PLATFORM_RES_IO)
			(void)release_resource(r);
	}
}

void platform_device_put(platform_device* pdev)
{
	if (pdev)
		put_device(&pdev->dev);
}

// The put may drop the last reference, so pdev must not be used afterwards unless the caller holds
// one of its own.
void platform_device_unregister(platform_device* pdev)
{
	platform_device_del(pdev);
	platform_device_put(pdev);
}
EXPORT_SYMBOL_GPL(platform_device_unregister);

platform_device* platform_device_register_simple(const char* name, int id, const resource* res, u32 count)
{
	platform_device* pdev = platform_device_alloc(name, id);
	if (!pdev)
		return ERR_PTR<platform_device>(-ENOMEM);
	int err = 0;
	if (count)
		err = platform_device_add_resources(pdev, res, count);
	if (!err)
		err = platform_device_add(pdev);
	if (err) {
		// Dropping the reference frees the device together with its copied table; a plain kfree
		// would leak that table.
		platform_device_put(pdev);
		return ERR_PTR<platform_device>(err);
	}
	return pdev;
}
EXPORT_SYMBOL_GPL(platform_device_register_simple);

platform_device* platform_device_register_info(device* parent, const char* name, int id, const void* data, size_t size)
{
	platform_device* pdev = platform_device_alloc(name, id);
	if (!pdev)
		return ERR_PTR<platform_device>(-ENOMEM);
	// Null is allowed: platform_device_add then puts platform_bus in its place.
	pdev->dev.parent = parent;
	int err = 0;
	if (size)
		err = platform_device_add_data(pdev, data, size);
	if (!err)
		err = platform_device_add(pdev);
	if (err) {
		platform_device_put(pdev);
		return ERR_PTR<platform_device>(err);
	}
	return pdev;
}

int platform_add_devices(platform_device** devs, int count)
{
	for (int i = 0; i < count; i++) {
		if (int err = platform_device_register(devs[i])) {
			// Undoes the earlier devices in reverse and leaves out the one that failed: a failure
			// at index 2 unregisters 1, then 0.
			while (--i >= 0)
				platform_device_unregister(devs[i]);
			return err;
		}
	}
	return 0;
}

resource* platform_get_resource(platform_device* pdev, u32 type, u32 index)
{
	for (u32 i = 0; i < pdev->resource_count; i++) {
		resource* r = &pdev->resource_table[i];
		// index drops only on entries of the right type, because && stops early: for a table of
		// memory, interrupt, memory, index 1 of the memory type gives the third entry.
		if ((r->flags & PLATFORM_RES_TYPE) == type && index-- == 0)
			return r;
	}
	return nullptr;
}

int platform_get_irq(platform_device* pdev, u32 index)
{
	resource* r = platform_get_resource(pdev, PLATFORM_RES_IRQ, index);
	return r ? static_cast<int>(r->start) : -ENXIO;
}

resource* platform_get_resource_byname(platform_device* pdev, u32 type, const char* name)
{
	for (u32 i = 0; i < pdev->resource_count; i++) {
		resource* r = &pdev->resource_table[i];
		// Entries left unnamed take the device's name in platform_device_add and can be found by
		// it from then on.
		if ((r->flags & PLATFORM_RES_TYPE) == type && r->name && !strcmp(r->name, name))
			return r;
	}
	return nullptr;
}

int platform_get_irq_byname(platform_device* pdev, const char* name)
{
	resource* r = platform_get_resource_byname(pdev, PLATFORM_RES_IRQ, name);
	return r ? static_cast<int>(r->start) : -ENXIO;
}

int platform_driver_register(platform_driver* drv)
{
	drv->drv.bus = &platform_bus_type;
	// Decided once, at registration: a callback filled in later is not called, because its wrapper
	// was never installed.
	if (drv->probe)
		drv->drv.probe = platform_drv_probe;
	if (drv->remove)
		drv->drv.remove = platform_drv_remove;
	if (drv->shutdown)
		drv->drv.shutdown = platform_drv_shutdown;
	if (drv->suspend)
		drv->drv.suspend = platform_drv_suspend;
	if (drv->resume)
		drv->drv.resume = platform_drv_resume;
	return driver_register(&drv->drv);
}
EXPORT_SYMBOL_GPL(platform_driver_register);

void platform_driver_unregister(platform_driver* drv) { driver_unregister(&drv->drv); }
EXPORT_SYMBOL_GPL(platform_driver_unregister);

namespace {

int count_bound(device*, void* data)
{
	++*static_cast<int*>(data);
	return 0;
}

} // namespace

// Registers a driver whose probe is meant only for devices already present. If none of them bound,
// the driver is unregistered again and -ENODEV returned; a registration error is passed on as it
// is.
int platform_driver_probe(platform_driver* drv, int (*probe)(platform_device*))
{
	drv->probe = probe;
	int retval = platform_driver_register(drv);
	int code = retval;
	// Between clearing drv->probe and replacing the wrapper, platform_drv_probe would call through
	// null; with preemption off no other task can cut in on this processor.
	preempt_disable();
	drv->probe = nullptr;
	if (code == 0) {
		int bound = 0;
		(void)driver_for_each_device(&drv->drv, nullptr, &bound, count_bound);
		if (!bound)
			retval = -ENODEV;
	}
	// Later attempts to bind a device to this driver now fail with -ENXIO and no longer reach the
	// caller's probe.
	drv->drv.probe = platform_drv_probe_fail;
	preempt_enable();
	// The two differ only when registration succeeded but nothing bound.
	if (code != retval)
		platform_driver_unregister(drv);
	return retval;
}

// Rounds the address of the last page up to a mask of all ones. A max_pfn of 0x8000 gives
// 0x7fff000 and so 0x7ffffff; 0x140000 gives 0x13ffff000, whose high half is 1, and so
// 0x1ffffffff. The "| 1" is there because __builtin_clz is undefined for 0.
u64 dma_get_required_mask(device*)
{
	u64 top = static_cast<u64>(max_pfn - 1) << 12;
	u32 low = static_cast<u32>(top), high = static_cast<u32>(top >> 32);
	if (!high) {
		u32 mask = (1u << (31 - __builtin_clz(low | 1))) ;
		return static_cast<u64>(mask | (mask - 1));
	}
	u32 m = 1u << (31 - __builtin_clz(high));
	return (static_cast<u64>(m | (m - 1)) << 32) | 0xffffffffull;
}

int platform_bus_init()
{
	dev_set_name(&platform_bus, "platform");
	int err = device_register(&platform_bus);
	if (err)
		return err;
	err = bus_register(&platform_bus_type);
	if (err)
		device_unregister(&platform_bus);
	return err;
}
