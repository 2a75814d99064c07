// The device model: devices, buses, drivers and their binding, classes of
// devices, and resources managed on a device's behalf.
#pragma once
#include <zuvex/gfp.h>
#include <zuvex/klist.h>
#include <zuvex/kobject.h>
#include <zuvex/list.h>
#include <zuvex/mutex.h>
#include <zuvex/notifier.h>
#include <zuvex/rwsem.h>
#include <zuvex/types.h>

// Ties devices, buses, drivers and classes together through embedded kobjects, klists and back
// pointers. A device sits on its parent's, bus's, driver's and class's lists at once, with a
// separate link for each. The owner of a bus, driver or class fills in a table of callbacks, whose
// state pointer leads to a companion struct with the sysfs object and the lists. Managed resources
// hang on the device itself, behind its own spin lock.
struct device;
struct driver;
struct bus_type;
struct class_;
struct module;

// Counts the terminating NUL, so a name of at most 19 characters fits.
constexpr size_t DEVICE_NAME_SIZE = 20;

// Devices refer to a kind by address, and the address is its identity: two tables with equal
// contents are still different kinds.
struct device_kind {
	const char* name;
	const sysfs_group** attr_groups;
	int (*uevent)(device*, uevent_env*);
	void (*release)(device*);
};

struct device_attr_file {
	sysfs_attr attr;
	// Both callbacks get the attribute as well as the device, so one function can serve several
	// files and reach data stored around the attribute with container_of. The bus, driver and
	// class forms below pass only the object.
	ssize_t (*show)(device*, device_attr_file*, char*);
	ssize_t (*store)(device*, device_attr_file*, const char*, size_t);
};

struct device_power {
	u32 power_state;
	// The bits combine: 0x1 is a device that can wake but may not, 0x3 one that can and may.
	u32 wakeup_flags;    // bit 0 can wake, bit 1 may wake
	u32 status;
};

// Every device's list of DMA pools and the pools' links on it (mm/dmapool.cpp).
extern mutex dma_pools_lock;

// The reference count in kobj governs the lifetime, so a holder must not free the struct while
// references remain. A release callback can come from the device, its kind or its class.
struct device {
	klist children;
	klist_node parent_node;
	klist_node driver_node;
	klist_node bus_node;
	device* parent;
	kobject kobj;
	char name[DEVICE_NAME_SIZE];
	unsigned no_uevents : 1;
	const char* initial_name;
	const device_kind* kind;
	counting_semaphore lock;
	bus_type* bus;
	driver* drv;            // the bound driver
	void* driver_info;
	void* platform_info;
	device_power power;
	// A pointer, unlike coherent_mask, so the mask is stored elsewhere and must stay valid as long
	// as the device uses it. When the declared pool does not serve a request, dma_alloc_coherent
	// returns null if this pointer is null or the mask is 0.
	u64* dma_mask;
	// In dma_alloc_coherent 0 counts as unset. A mask of 0xFFFFFF equals ISA_DMA_MASK and adds
	// GFP_ZONE_DMA; 0xFFFFFFFF is above it and does not.
	u64 coherent_mask;
	void* dma_limits;
	list_head dma_pool_list __guarded_by(dma_pools_lock);
	void* coherent_area;
	u32 devt;
	// devres_lock is a spin lock, so nothing done while holding it may sleep.
	list_head managed_list __guarded_by(devres_lock);
	klist_node class_node;
	class_* cls;            // class of a class device
	const sysfs_group** attr_groups;
	void (*release)(device*);
	spinlock_t devres_lock;
};

// Valid only for a kobject embedded in a device: nothing is checked, and the kobj of a
// driver_state would yield a pointer to unrelated memory.
inline device* kobj_to_dev(kobject* k) { return container_of(k, &device::kobj); }
// Points into the device rather than at a copy, so the caller must keep the device alive while
// using the text.
inline const char* dev_name(const device* d) { return d->name; }
// A plain load, as the setter is a plain store: neither takes a lock, so callers order them.
inline void* dev_get_drvdata(device* d) { return d->driver_info; }
inline void dev_set_drvdata(device* d, void* p) { d->driver_info = p; }

// Buses.
struct bus_attr_file {
	sysfs_attr attr;
	ssize_t (*show)(bus_type*, char*);
	ssize_t (*store)(bus_type*, const char*, size_t);
};

struct bus_state;
struct bus_type {
	const char* name;
	bus_attr_file* bus_files;
	device_attr_file* device_files;
	struct driver_attr_file* driver_files;
	int (*match)(device*, driver*);
	int (*uevent)(device*, uevent_env*);
	int (*probe)(device*);
	int (*remove)(device*);
	void (*shutdown)(device*);
	int (*suspend)(device*, int);
	int (*late_suspend)(device*, int);
	int (*early_resume)(device*);
	int (*resume)(device*);
	void* pm_ops;
	bus_state* state;
};

// From subsys, container_of leads only to this struct; bus then gives the bus_type with the
// callbacks.
struct bus_state {
	kset subsys;
	kset* drivers_set;
	kset* devices_set;
	klist device_list;
	// The links are driver_state::bus_node, so a walker gets a driver_state first and reaches the
	// driver through drv.
	klist driver_list;
	// Callbacks on a blocking chain may sleep, so it must not be called under a spin lock.
	blocking_notifier_head event_chain;
	// A single unsigned bit keeps only the lowest bit of what is assigned: storing 2 leaves 0.
	unsigned autoprobe : 1;
	bus_type* bus;
};

// Consecutive numbers, not flags: 3 is also 1 | 2, so compare with == and do not test bits.
constexpr unsigned long BUS_DEVICE_ADDED = 1, BUS_DEVICE_REMOVED = 2, BUS_DRIVER_BOUND = 3,
	BUS_DRIVER_UNBINDING = 4;

// Drivers.
struct driver_state;
struct driver {
	const char* name;
	bus_type* bus;
	module* owner;
	const char* module_name;
	int (*probe)(device*);
	int (*remove)(device*);
	void (*shutdown)(device*);
	int (*suspend)(device*, int);
	int (*resume)(device*);
	const sysfs_group** attr_groups;
	void* pm_ops;
	driver_state* state;
};

struct driver_state {
	kobject kobj;
	// Bound devices, linked through device::driver_node; device::drv is the way back.
	klist devices;
	klist_node bus_node;
	kobject* module_link;
	driver* drv;
};

struct driver_attr_file {
	sysfs_attr attr;
	ssize_t (*show)(driver*, char*);
	ssize_t (*store)(driver*, const char*, size_t);
};

// Classes.
struct class_attr_file {
	sysfs_attr attr;
	ssize_t (*show)(class_*, char*);
	ssize_t (*store)(class_*, const char*, size_t);
};

struct class_state;
// The trailing underscore keeps the name apart from the C++ keyword.
struct class_ {
	const char* name;
	module* owner;
	class_attr_file* class_files;
	device_attr_file* device_files;
	kobject* devnum_dir;
	int (*device_uevent)(device*, uevent_env*);
	void (*release_class)(class_*);
	void (*release_device)(device*);
	int (*suspend)(device*, int);
	int (*resume)(device*);
	class_state* state;
};

struct class_state {
	kset subsys;
	klist devices;
	// Links class_interface::node. The guard is a mutex, so its holder may sleep but interrupt
	// context cannot take it.
	list_head interfaces __guarded_by(members_lock);
	kset class_dirs;
	mutex members_lock;
	class_* cls;
};

// The node is linked into the class's list, so the struct must stay allocated until it is
// unregistered. Set cls before registering, since the call takes no class argument.
struct class_interface {
	list_head node;
	class_* cls;
	int (*add_device)(device*, class_interface*);
	void (*remove_device)(device*, class_interface*);
};

// State of one walk: initialise it, call next until it returns null, then call exit. Exit is
// needed after an early stop too, because the klist iterator holds a reference on its current
// node.
struct class_dev_iter {
	klist_iter ki;
	const device_kind* kind;
};

// Device core.
void device_initialize(device* d);
// Expects a device already set up by device_initialize; device_register does both steps.
[[nodiscard]] int device_add(device* d);
[[nodiscard]] int device_register(device* d);
void device_del(device* d);
void device_unregister(device* d);
device* get_device(device* d);
void put_device(device* d);
// The compiler checks the arguments against fmt. Pass outside text as an argument to "%s", or a
// percent sign in it would be read as a conversion.
int dev_set_name(device* d, const char* fmt, ...) __printf(2, 3);
const char* dev_driver_string(const device* d);
[[nodiscard]] int device_create_file(device* d, device_attr_file* attr);
void device_remove_file(device* d, device_attr_file* attr);
[[nodiscard]] int device_create_bin_file(device* d, sysfs_bin_file* attr);
void device_remove_bin_file(device* d, sysfs_bin_file* attr);
[[nodiscard]] int device_schedule_callback_owner(device* d, void (*func)(device*), module* owner);
int device_for_each_child(device* parent, void* data, int (*fn)(device*, void*));
device* device_find_child(device* parent, void* data, int (*match)(device*, void*));
device* device_create(class_* cls, device* parent, u32 devt, void* drvdata, const char* fmt, ...) __printf(5, 6);
device* device_create_vargs(class_* cls, device* parent, u32 devt, void* drvdata, const char* fmt, va_list args);
// The device is identified by class and number, so the number should be unique within the class.
void device_destroy(class_* cls, u32 devt);
[[nodiscard]] int device_rename(device* d, const char* new_name);
[[nodiscard]] int device_move(device* d, device* new_parent);
device* __root_device_register(const char* name, module* owner);
void root_device_unregister(device* d);
void device_shutdown_all();
[[nodiscard]] int device_model_init();
// One slot, not a chain: assigning a function replaces the one before.
extern void (*device_add_hook)(device*);
extern void (*device_del_hook)(device*);
extern kset* devices_kset;
extern kobject* dev_kobj;
extern kobject* sysfs_dev_char_kobj;
extern kobject* sysfs_dev_block_kobj;

// Buses and binding.
[[nodiscard]] int bus_register(bus_type* bus);
void bus_unregister(bus_type* bus);
[[nodiscard]] int bus_create_file(bus_type* bus, bus_attr_file* attr);
void bus_remove_file(bus_type* bus, bus_attr_file* attr);
int bus_register_notifier(bus_type* bus, notifier* nb);
int bus_unregister_notifier(bus_type* bus, notifier* nb);
kset* bus_get_kset(bus_type* bus);
klist* bus_get_device_klist(bus_type* bus);
int bus_for_each_dev(bus_type* bus, device* start, void* data, int (*fn)(device*, void*));
device* bus_find_device(bus_type* bus, device* start, void* data, int (*match)(device*, void*));
device* bus_find_device_by_name(bus_type* bus, device* start, const char* name);
int bus_for_each_drv(bus_type* bus, driver* start, void* data, int (*fn)(driver*, void*));
int bus_rescan_devices(bus_type* bus);
int device_reprobe(device* d);
void bus_sort_breadthfirst(bus_type* bus, int (*compare)(const device* a, const device* b));
[[nodiscard]] int driver_register(driver* drv);
void driver_unregister(driver* drv);
driver* driver_find(const char* name, bus_type* bus);
driver* get_driver(driver* drv);
void put_driver(driver* drv);
[[nodiscard]] int driver_create_file(driver* drv, driver_attr_file* attr);
void driver_remove_file(driver* drv, driver_attr_file* attr);
[[nodiscard]] int driver_add_kobj(driver* drv, kobject* k, const char* fmt, ...) __printf(3, 4);
int driver_for_each_device(driver* drv, device* start, void* data, int (*fn)(device*, void*));
device* driver_find_device(driver* drv, device* start, void* data, int (*match)(device*, void*));
int driver_attach(driver* drv);
int device_attach(device* d);
[[nodiscard]] int device_bind_driver(device* d);
void device_release_driver(device* d);
int driver_probe_busy();
void device_probe_wait_idle();
extern kset* bus_kset;

// Classes.
[[nodiscard]] int __class_register(class_* cls, void* key);
inline int class_register(class_* cls) { return __class_register(cls, nullptr); }
class_* __class_create(module* owner, const char* name, void* key);
inline class_* class_create(module* owner, const char* name) { return __class_create(owner, name, nullptr); }
void class_unregister(class_* cls);
void class_destroy(class_* cls);
[[nodiscard]] int class_create_file(class_* cls, const class_attr_file* attr);
void class_remove_file(class_* cls, const class_attr_file* attr);
void class_dev_iter_init(class_dev_iter* it, class_* cls, device* start, const device_kind* kind);
device* class_dev_iter_next(class_dev_iter* it);
void class_dev_iter_exit(class_dev_iter* it);
int class_for_each_device(class_* cls, device* start, void* data, int (*fn)(device*, void*));
device* class_find_device(class_* cls, device* start, void* data, int (*match)(device*, void*));
[[nodiscard]] int class_interface_register(class_interface* ci);
void class_interface_unregister(class_interface* ci);
extern kset* class_kset;
// The block class lives at /sys/block; its owner sets this.
extern class_* block_class_ptr;
// The partition kind of the disk layer (compared by identity).
extern const device_kind* partition_kind_ptr;

// Managed resources.
using devres_release_t = void (*)(device*, void*);
// The new entry belongs to no device until devres_add; before that, drop it with devres_free. The
// release function also serves as the key for devres_find, devres_remove and devres_destroy, so
// each sort of resource needs its own.
void* devres_alloc(devres_release_t release, size_t size, gfp_t gfp);
void devres_free(void* res);
void devres_add(device* d, void* res);
void* devres_find(device* d, devres_release_t release, int (*match)(device*, void*, void*), void* match_data);
// Finds a matching entry or adds new_res. If a match exists new_res is freed, so continue with the
// returned pointer only.
void* devres_get(device* d, void* new_res, int (*match)(device*, void*, void*), void* match_data);
void* devres_remove(device* d, devres_release_t release, int (*match)(device*, void*, void*), void* match_data);
int devres_destroy(device* d, devres_release_t release, int (*match)(device*, void*, void*), void* match_data);
void* devres_open_group(device* d, void* id, gfp_t gfp);
void devres_close_group(device* d, void* id);
// Drops the group's markers but keeps its resources managed; devres_release_group releases the
// resources as well.
void devres_remove_group(device* d, void* id);
int devres_release_group(device* d, void* id);
int devres_unwind_device(device* d);
// The device's managed list owns this memory. Free it early with devm_kfree, since a plain kfree
// would leave the entry behind to be released again.
void* devm_kzalloc(device* d, size_t size, gfp_t gfp);
void devm_kfree(device* d, void* p);

// Messages about a device, prefixed with its driver and name.
#define dev_printk(level, d, fmt, ...) \
	printk(level "%s %s: " fmt, dev_driver_string(d), dev_name(d), ##__VA_ARGS__)
// fmt must be a string literal because it is pasted after the prefix, and d is evaluated twice, so
// it should have no side effects. With no further arguments, ## removes the comma before them.
#define dev_err(d, fmt, ...) dev_printk(KERN_ERR, d, fmt, ##__VA_ARGS__)
#define dev_warn(d, fmt, ...) dev_printk(KERN_WARNING, d, fmt, ##__VA_ARGS__)
#define dev_info(d, fmt, ...) dev_printk(KERN_INFO, d, fmt, ##__VA_ARGS__)
