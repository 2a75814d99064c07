// The platform bus: devices declared by the system itself (legacy serial
// ports, the speaker...) with resource tables, and drivers bound by name.
#pragma once
#include <zuvex/device.h>
#include <zuvex/ioport.h>

// Ties the generic device and driver records to platform-specific ones by embedding them, so code
// handed a generic pointer can get back to the enclosing record. A device's resources sit in a
// counted table, and the kind of each is a separate bit under one mask: 0x100 | 0x200 | 0x400 |
// 0x800 = 0xF00.
constexpr u32 PLATFORM_RES_TYPE = 0xF00, PLATFORM_RES_IO = 0x100, PLATFORM_RES_MEM = 0x200,
	PLATFORM_RES_IRQ = 0x400, PLATFORM_RES_DMA = 0x800;

struct platform_device {
	const char* name;
	int id;
	// Held by value, not by pointer: to_platform_device depends on it.
	device dev;
	// Number of entries in resource_table; the two must change together.
	u32 resource_count;
	resource* resource_table;
};

// Plain pointer arithmetic with no check: d must be the dev member of a platform_device, and a
// null d does not come out null, since dev is not the first member.
inline platform_device* to_platform_device(device* d) { return container_of(d, &platform_device::dev); }

struct platform_driver {
	int (*probe)(platform_device*);
	int (*remove)(platform_device*);
	void (*shutdown)(platform_device*);
	int (*suspend)(platform_device*, int);
	int (*late_suspend)(platform_device*, int);
	int (*early_resume)(platform_device*);
	int (*resume)(platform_device*);
	driver drv;
	// Untyped, so whoever reads it must know the real entry type.
	const void* match_ids;
};

// Same rule as to_platform_device: d must be the drv inside a platform_driver.
inline platform_driver* to_platform_driver(driver* d) { return container_of(d, &platform_driver::drv); }

extern device platform_bus;
extern bus_type platform_bus_type;

platform_device* platform_device_alloc(const char* name, int id);
[[nodiscard]] int platform_device_add_resources(platform_device* pdev, const resource* res, u32 count);
[[nodiscard]] int platform_device_add_data(platform_device* pdev, const void* data, size_t size);
[[nodiscard]] int platform_device_add(platform_device* pdev);
[[nodiscard]] int platform_device_register(platform_device* pdev);
void platform_device_del(platform_device* pdev);
void platform_device_unregister(platform_device* pdev);
void platform_device_put(platform_device* pdev);
platform_device* platform_device_register_simple(const char* name, int id, const resource* res, u32 count);
platform_device* platform_device_register_info(device* parent, const char* name, int id, const void* data, size_t size);
// Takes an array of pointers, so the device records need not be contiguous.
[[nodiscard]] int platform_add_devices(platform_device** devs, int count);
resource* platform_get_resource(platform_device* pdev, u32 type, u32 index);
[[nodiscard]] int platform_get_irq(platform_device* pdev, u32 index);
resource* platform_get_resource_byname(platform_device* pdev, u32 type, const char* name);
[[nodiscard]] int platform_get_irq_byname(platform_device* pdev, const char* name);
[[nodiscard]] int platform_driver_register(platform_driver* drv);
void platform_driver_unregister(platform_driver* drv);
// The probe function comes as its own argument, apart from the driver's probe field.
[[nodiscard]] int platform_driver_probe(platform_driver* drv, int (*probe)(platform_device*));
u64 dma_get_required_mask(device* d);
