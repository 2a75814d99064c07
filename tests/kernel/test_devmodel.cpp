// The device model: device naming and placement, class links, the
// "uevent" and "dev" files, binding and unbinding through buses with
// reference counts back at their start, managed resources, the platform
// bus, classes and their interfaces, and system devices.
#include <zuvex/cdev.h>
#include <zuvex/device.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/ktest.h>
#include <zuvex/platform_device.h>
#include <zuvex/slab.h>
#include <zuvex/syscalls.h>
#include <zuvex/sysdev.h>
#include "devmodel_util.h"
#include "log_capture.h"

namespace {

// Shared by the suites below; each test that checks this counter sets it to zero before
// unregistering its devices and compares it afterwards.
int dev_released;
// Runs when the last reference to a device is dropped, so a count short of the number unregistered
// means a reference was kept somewhere. It frees the device, which must therefore come from
// new_dev, and a test must not touch the pointer afterwards.
void counted_dev_release(device* d)
{
	dev_released++;
	kfree(d);
}

// Returns a device that is filled in but not yet registered, which lets a test set its bus before
// device_register. Fields not set here stay zero from the allocation, and devt 0 means no device
// number.
device* new_dev(const char* name, device* parent = nullptr, class_* cls = nullptr, u32 devt = 0)
{
	auto* d = kzalloc_obj<device>(GFP_KERNEL);
	d->parent = parent;
	d->cls = cls;
	d->devt = devt;
	d->release = counted_dev_release;
	// The name goes through "%s" so that a percent sign in it is not read as a format.
	dev_set_name(d, "%s", name);
	return d;
}

// Returns the link length or a negative error. The system call does not terminate the text, so one
// byte is held back for the zero; on an error the buffer becomes an empty string.
long readlink_text(const char* name, char* buf, int size)
{
	long n = sys_readlink(ktest_kbuf(name), ktest_kbuf(buf), size - 1);
	buf[n > 0 ? n : 0] = 0;
	return n;
}

// The 26 letters are cut after "s", leaving 19 characters. A slash becomes "!", because the name
// also serves as a directory name, where a slash would split the path. Nothing is registered here.
void test_names_cut_and_slashes_replaced(ktest_ctx* t)
{
	device d{};
	dev_set_name(&d, "%s", "abcdefghijklmnopqrstuvwxyz");
	KT_EXPECT_STREQ(t, dev_name(&d), "abcdefghijklmnopqrs");
	dev_set_name(&d, "a/b");
	KT_EXPECT_STREQ(t, dev_name(&d), "a!b");
}

// Builds a chain of three: a plain parent, c1 below it in the class, and c2 below c1 in the same
// class. The directories and the relative links between them are then checked.
void test_class_devices_placed_and_linked(ktest_ctx* t)
{
	class_* cls = class_create(nullptr, "zt_cls");
	KT_ASSERT(t, !IS_ERR(cls));
	dev_released = 0;
	device* p = new_dev("zt_parent");
	KT_ASSERT_EQ(t, device_register(p), 0);
	device* c1 = new_dev("c1", p, cls);
	KT_ASSERT_EQ(t, device_register(c1), 0);
	device* c2 = new_dev("c2", c1, cls);
	KT_ASSERT_EQ(t, device_register(c2), 0);
	{
		sysfs_as_root root;
		KT_ASSERT(t, root.ok());
		char buf[128];
		KT_EXPECT(t, exists("/class/zt_cls/c1"));
		KT_EXPECT(t, exists("/class/zt_cls/c1/c2"));
		// Only the nested device needs a link in the class directory.
		KT_EXPECT(t, readlink_text("/class/zt_cls/c2", buf, sizeof(buf)) > 0);
		// The target is relative to the class directory that holds the link, so the flat name
		// leads into the nested directory.
		KT_EXPECT_STREQ(t, buf, "c1/c2");
		KT_EXPECT_EQ(t, readlink_text("/class/zt_cls/c1/subsystem", buf, sizeof(buf)) > 0, true);
		// Counted from inside c1: one step up is zt_cls, two steps up is /class, then down into
		// zt_cls again.
		KT_EXPECT_STREQ(t, buf, "../../zt_cls");
		KT_EXPECT(t, readlink_text("/class/zt_cls/c1/device", buf, sizeof(buf)) > 0);
		KT_EXPECT_STREQ(t, buf, "../../../devices/zt_parent");
		// c1 is a bus-less class device with a parent: c2 points past it.
		KT_EXPECT(t, readlink_text("/class/zt_cls/c1/c2/device", buf, sizeof(buf)) > 0);
		// c2 lies one directory deeper than c1, hence four steps up instead of three to reach the
		// same parent.
		KT_EXPECT_STREQ(t, buf, "../../../../devices/zt_parent");
		// The parent's link back to a class device is named class, colon, device, which keeps
		// apart equal device names from different classes.
		KT_EXPECT(t, exists("/devices/zt_parent/zt_cls:c1"));
		KT_EXPECT(t, exists("/class/zt_cls/c1/zt_cls:c2"));
		// new_dev was called without a device number, so there is no "dev" file.
		KT_EXPECT(t, !exists("/class/zt_cls/c1/dev"));
		// No bus and a class: SUBSYSTEM only, no variables of its own.
		KT_EXPECT_EQ(t, read_file("/devices/zt_parent/uevent", buf, sizeof(buf)), 0);
		KT_EXPECT_EQ(t, read_file("/class/zt_cls/c1/uevent", buf, sizeof(buf)), 0);
	}
	// Children go before their parents, since c2's directory lies inside c1's.
	device_unregister(c2);
	device_unregister(c1);
	device_unregister(p);
	KT_EXPECT_EQ(t, dev_released, 3);
	class_destroy(cls);
}

// Compares a device with a real number, 250:7, with one whose major is 0. The second counts as
// having no number for the files, links and event variables, yet device_destroy still finds it by
// that number.
void test_device_numbers_files_and_links(ktest_ctx* t)
{
	class_* cls = class_create(nullptr, "zt_num");
	KT_ASSERT(t, !IS_ERR(cls));
	// Created before the devices so that it sees both "add" events: index 0 is num1, index 1 is
	// nomajor.
	uevent_recorder rec;
	device* d = device_create(cls, nullptr, MKDEV(250, 7), nullptr, "num%d", 1);
	KT_ASSERT(t, !IS_ERR(d));
	device* z = device_create(cls, nullptr, MKDEV(0, 5), nullptr, "nomajor");
	KT_ASSERT(t, !IS_ERR(z));
	KT_ASSERT_EQ(t, rec.count("add"), 2);
	KT_EXPECT(t, rec.has(0, "MAJOR=250") && rec.has(0, "MINOR=7") && rec.has(0, "SUBSYSTEM=zt_num"));
	KT_EXPECT(t, !rec.has(1, "MINOR=5"));
	{
		sysfs_as_root root;
		char buf[128];
		// Six bytes: "250:7" and the newline.
		KT_EXPECT_EQ(t, read_file("/class/zt_num/num1/dev", buf, sizeof(buf)), 6);
		KT_EXPECT_STREQ(t, buf, "250:7\n");
		KT_EXPECT(t, exists("/dev/char/250:7"));
		KT_EXPECT(t, readlink_text("/dev/char/250:7", buf, sizeof(buf)) > 0);
		KT_EXPECT_STREQ(t, buf, "../../class/zt_num/num1");
		KT_EXPECT(t, !exists("/class/zt_num/nomajor/dev"));
		KT_EXPECT(t, !exists("/dev/char/0:5"));
		// "MAJOR=250" with its newline is 10 bytes and "MINOR=7" with its newline is 8, together
		// 18.
		KT_EXPECT_EQ(t, read_file("/class/zt_num/num1/uevent", buf, sizeof(buf)), 18);
		KT_EXPECT_STREQ(t, buf, "MAJOR=250\nMINOR=7\n");
		// An unknown action is reported and sent as "add".
		log_capture log;
		// The write still reports its full length of 6, and the count of "add" events goes from 2
		// to 3.
		KT_EXPECT_EQ(t, write_file("/class/zt_num/num1/uevent", "bogus\n"), 6);
		KT_EXPECT(t, strstr(log.text(), "zt_num num1: uevent: unsupported action-string") != nullptr);
		KT_EXPECT_EQ(t, rec.count("add"), 3);
		// The action is also accepted without a trailing newline.
		KT_EXPECT_EQ(t, write_file("/class/zt_num/num1/uevent", "change"), 6);
		KT_EXPECT_EQ(t, rec.count("change"), 1);
	}
	// No device of the class has minor 8, so the call must leave num1 alone and send no event.
	device_destroy(cls, MKDEV(250, 8));
	KT_EXPECT_EQ(t, rec.count("remove"), 0);
	device_destroy(cls, MKDEV(250, 7));
	device_destroy(cls, MKDEV(0, 5));
	KT_EXPECT_EQ(t, rec.count("remove"), 2);
	{
		sysfs_as_root root;
		KT_EXPECT(t, !exists("/dev/char/250:7"));
		KT_EXPECT(t, !exists("/class/zt_num/num1"));
	}
	class_destroy(cls);
	// An error pointer, as class_create returns on failure, must be accepted and ignored.
	class_destroy(ERR_PTR<class_>(-ENOMEM));
}

void test_release_missing_warns_and_keeps_record(ktest_ctx* t)
{
	// Static because no release function will free it and its storage should outlive the test; the
	// memset clears whatever an earlier run left in it.
	static device d;
	memset(&d, 0, sizeof(d));
	dev_set_name(&d, "zt_norelease");
	KT_ASSERT_EQ(t, device_register(&d), 0);
	// Capture starts after registration, so the text searched comes from the unregistering.
	log_capture log;
	device_unregister(&d);
	KT_EXPECT(t, strstr(log.text(), "Device 'zt_norelease' does not have a release() function") != nullptr);
}

// Renames a class device and then gives it another parent, checking after each step that the old
// links are gone and the new ones are in place.
void test_rename_and_move_relink(ktest_ctx* t)
{
	class_* cls = class_create(nullptr, "zt_mv");
	KT_ASSERT(t, !IS_ERR(cls));
	dev_released = 0;
	device* p1 = new_dev("zt_p1");
	device* p2 = new_dev("zt_p2");
	KT_ASSERT_EQ(t, device_register(p1), 0);
	KT_ASSERT_EQ(t, device_register(p2), 0);
	device* c = new_dev("mvc", p1, cls);
	KT_ASSERT_EQ(t, device_register(c), 0);
	// Started after the registrations, so the rename's "move" event is at index 0 and no "add"
	// event comes before it.
	uevent_recorder rec;
	KT_EXPECT_EQ(t, device_rename(c, "mvd"), 0);
	KT_EXPECT_STREQ(t, dev_name(c), "mvd");
	KT_ASSERT_EQ(t, rec.count("move"), 1);
	KT_EXPECT(t, rec.has(0, "DEVPATH=/class/zt_mv/mvd") && rec.has(0, "DEVPATH_OLD=/class/zt_mv/mvc"));
	{
		sysfs_as_root root;
		KT_EXPECT(t, exists("/class/zt_mv/mvd") && !exists("/class/zt_mv/mvc"));
		KT_EXPECT(t, exists("/devices/zt_p1/zt_mv:mvd") && !exists("/devices/zt_p1/zt_mv:mvc"));
	}
	// Moving changes the parent and its links; the directory stays in the class.
	KT_EXPECT_EQ(t, device_move(c, p2), 0);
	KT_EXPECT_EQ(t, c->parent, p2);
	{
		sysfs_as_root root;
		char buf[128];
		KT_EXPECT(t, !exists("/devices/zt_p1/zt_mv:mvd"));
		KT_EXPECT(t, exists("/devices/zt_p2/zt_mv:mvd"));
		KT_EXPECT(t, readlink_text("/class/zt_mv/mvd/device", buf, sizeof(buf)) > 0);
		KT_EXPECT_STREQ(t, buf, "../../../devices/zt_p2");
	}
	int children = 0;
	(void)device_for_each_child(p2, &children, [](device*, void* n) {
		// Returning 0 keeps the walk going; a non-zero result would end it early and the count
		// could fall short.
		++*static_cast<int*>(n);
		return 0;
	});
	KT_EXPECT_EQ(t, children, 1);
	// The callback accepts whatever child it is shown, so a null result means p1 has no children
	// left.
	KT_EXPECT_EQ(t, device_find_child(p1, nullptr, [](device*, void*) { return 1; }), nullptr);
	// The moved device goes before p2, which is now its parent.
	device_unregister(c);
	device_unregister(p2);
	device_unregister(p1);
	KT_EXPECT_EQ(t, dev_released, 3);
	class_destroy(cls);
}

KTEST_SUITE(device_core,
	KTEST_CASE(test_rename_and_move_relink),
	KTEST_CASE(test_names_cut_and_slashes_replaced),
	KTEST_CASE(test_class_devices_placed_and_linked),
	KTEST_CASE(test_device_numbers_files_and_links),
	KTEST_CASE(test_release_missing_warns_and_keeps_record));

// Buses and binding.
int probe_results[3];
// Indexed, like probe_results, by the template argument of drv_probe: slot 0 belongs to driver a,
// 1 to b and 2 to c.
int probe_calls[3];
int remove_calls;
int resource_releases;
void note_release(device*, void*) { resource_releases++; }

// A probe callback is handed only the device, so the template argument tells each driver which
// slot to use. The managed resource is added before the result is returned, so a failing probe
// leaves one behind for the core to release, and a successful one keeps it until unbinding.
template <int N> int drv_probe(device* d)
{
	probe_calls[N]++;
	void* r = devres_alloc(note_release, 8, GFP_KERNEL);
	// From here on the resource belongs to the device, and note_release runs when the core
	// releases it.
	devres_add(d, r);
	return probe_results[N];
}
int drv_remove(device*)
{
	remove_calls++;
	return 0;
}

// Without a match callback, every driver on the bus is offered every device. Two tests register
// this same object, so each must unregister it before it ends.
bus_type zt_bus = { .name = "zt_bus" };

// Zero in probe_results means success, so a test only has to set the slots that should fail.
// dev_released is not touched here and is reset separately.
void reset_probes()
{
	for (int i = 0; i < 3; i++)
		probe_calls[i] = probe_results[i] = 0;
	remove_calls = resource_releases = 0;
}

// One device is offered to three drivers in the order of their registration: a fails with -ENODEV,
// b with -EIO, and c succeeds and is bound.
void test_first_successful_driver_binds(ktest_ctx* t)
{
	KT_ASSERT_EQ(t, bus_register(&zt_bus), 0);
	reset_probes();
	driver a = { .name = "zt_a", .bus = &zt_bus, .probe = drv_probe<0>, .remove = drv_remove };
	driver b = { .name = "zt_b", .bus = &zt_bus, .probe = drv_probe<1>, .remove = drv_remove };
	driver c = { .name = "zt_c", .bus = &zt_bus, .probe = drv_probe<2>, .remove = drv_remove };
	probe_results[0] = -ENODEV;
	probe_results[1] = -EIO;
	KT_ASSERT_EQ(t, driver_register(&a), 0);
	KT_ASSERT_EQ(t, driver_register(&b), 0);
	KT_ASSERT_EQ(t, driver_register(&c), 0);
	// Refused on its name alone, so it never joins the bus and needs no unregistering.
	driver dup = { .name = "zt_b", .bus = &zt_bus };
	{
		log_capture log;
		KT_EXPECT_EQ(t, driver_register(&dup), -EEXIST);
		KT_EXPECT(t, strstr(log.text(), "Error: Driver 'zt_b' is already registered, aborting...") != nullptr);
	}
	int drv_base = kobject_refcount(&c.state->kobj);
	dev_released = 0;
	device* d = new_dev("zt_d0");
	d->bus = &zt_bus;
	uevent_recorder rec;
	{
		log_capture log;
		KT_ASSERT_EQ(t, device_register(d), 0);
		// -19 is silent, other errors are reported and the next driver tries.
		KT_EXPECT(t, strstr(log.text(), "zt_a:") == nullptr);
		// -EIO is -5, the number printed in the message.
		KT_EXPECT(t, strstr(log.text(), "zt_b: probe of zt_d0 failed with error -5") != nullptr);
	}
	KT_EXPECT_EQ(t, d->drv, &c);
	KT_EXPECT_EQ(t, probe_calls[0] + probe_calls[1] + probe_calls[2], 3);
	KT_EXPECT_EQ(t, resource_releases, 2);   // the two failed probes
	KT_ASSERT(t, rec.count() >= 1);
	// The "add" event was built before a driver was bound: it names the bus but not the driver.
	// The "uevent" file read further down, after binding, names both.
	KT_EXPECT(t, rec.has(0, "PHYSDEVBUS=zt_bus") && !rec.has(0, "DRIVER=zt_c"));
	{
		sysfs_as_root root;
		char buf[128];
		KT_EXPECT(t, readlink_text("/devices/zt_d0/driver", buf, sizeof(buf)) > 0);
		KT_EXPECT_STREQ(t, buf, "../../bus/zt_bus/drivers/zt_c");
		KT_EXPECT(t, exists("/bus/zt_bus/devices/zt_d0"));
		KT_EXPECT(t, exists("/bus/zt_bus/drivers/zt_c/zt_d0"));
		const char* want = "DRIVER=zt_c\nPHYSDEVBUS=zt_bus\nPHYSDEVDRIVER=zt_c\n";
		KT_EXPECT_EQ(t, read_file("/devices/zt_d0/uevent", buf, sizeof(buf)), strlen(want));
		KT_EXPECT_STREQ(t, buf, want);
	}
	// Taken while c is bound and compared after it is unbound, so binding must leave no net change
	// in the device's reference count.
	int dev_base = kobject_refcount(&d->kobj);
	// Unregistering a driver unbinds its device first: remove runs once, and the resource from c's
	// probe joins the two from the failed probes, making three.
	driver_unregister(&c);
	KT_EXPECT_EQ(t, remove_calls, 1);
	KT_EXPECT_EQ(t, resource_releases, 3);
	KT_EXPECT_EQ(t, d->drv, nullptr);
	KT_EXPECT_EQ(t, kobject_refcount(&d->kobj), dev_base);
	(void)drv_base;
	device_unregister(d);
	KT_EXPECT_EQ(t, dev_released, 1);
	driver_unregister(&b);
	driver_unregister(&a);
	bus_unregister(&zt_bus);
}

// Drives binding through the bus's control files. A successful write returns the number of bytes
// written; a device that is unknown or in the wrong state gives -ENODEV.
void test_control_files_bind_and_unbind(ktest_ctx* t)
{
	KT_ASSERT_EQ(t, bus_register(&zt_bus), 0);
	reset_probes();
	driver a = { .name = "zt_a", .bus = &zt_bus, .probe = drv_probe<0>, .remove = drv_remove };
	KT_ASSERT_EQ(t, driver_register(&a), 0);
	dev_released = 0;
	device* d = new_dev("zt_d1");
	d->bus = &zt_bus;
	sysfs_as_root root;
	char buf[16];
	KT_EXPECT_EQ(t, read_file("/bus/zt_bus/drivers_autoprobe", buf, sizeof(buf)), 2);
	KT_EXPECT_STREQ(t, buf, "1\n");
	// With automatic probing off, registering the device must leave it unbound even though a
	// driver would accept it.
	KT_EXPECT_EQ(t, write_file("/bus/zt_bus/drivers_autoprobe", "0"), 1);
	KT_ASSERT_EQ(t, device_register(d), 0);
	KT_EXPECT_EQ(t, d->drv, nullptr);
	// Taken while unbound and compared at the end, again unbound, after two rounds of binding and
	// unbinding.
	int base = kobject_refcount(&d->kobj);
	// Six bytes with the newline, which is stripped before the name is looked up; the later writes
	// leave it out and return 5.
	KT_EXPECT_EQ(t, write_file("/bus/zt_bus/drivers/zt_a/bind", "zt_d1\n"), 6);
	KT_EXPECT_EQ(t, d->drv, &a);
	// The device is already bound, so a second bind is refused.
	KT_EXPECT_EQ(t, write_file("/bus/zt_bus/drivers/zt_a/bind", "zt_d1"), -ENODEV);
	KT_EXPECT_EQ(t, write_file("/bus/zt_bus/drivers/zt_a/unbind", "zt_d1"), 5);
	KT_EXPECT_EQ(t, d->drv, nullptr);
	KT_EXPECT_EQ(t, resource_releases, 1);
	KT_EXPECT_EQ(t, write_file("/bus/zt_bus/drivers/zt_a/unbind", "zt_d1"), -ENODEV);
	// An explicit request binds the device although automatic probing is still off.
	KT_EXPECT_EQ(t, write_file("/bus/zt_bus/drivers_probe", "zt_d1"), 5);
	KT_EXPECT_EQ(t, d->drv, &a);
	KT_EXPECT_EQ(t, write_file("/bus/zt_bus/drivers_probe", "nothere"), -ENODEV);
	KT_EXPECT_EQ(t, write_file("/bus/zt_bus/drivers_autoprobe", "1"), 1);
	// Undoes the binding made through drivers_probe, so that the count is compared in the same
	// state as when it was taken.
	device_release_driver(d);
	KT_EXPECT_EQ(t, kobject_refcount(&d->kobj), base);
	device_unregister(d);
	KT_EXPECT_EQ(t, dev_released, 1);
	driver_unregister(&a);
	bus_unregister(&zt_bus);
}

int bus_level_probes;
int bus_probe(device* d)
{
	bus_level_probes++;
	(void)d;
	return 0;
}
// Compares the first four characters, the whole length of "zt_m": zt_m0 and zt_m2 match, zt_x1
// does not.
int by_name_match(device* d, driver* drv) { return !strncmp(dev_name(d), drv->name, 4); }
// Calls every pair equal, so the order after sorting shows only how ties are handled.
int equal_compare(const device*, const device*) { return 0; }

// The bus has its own match and probe. Its probe takes precedence over the driver's, which is why
// registering a driver that also has one logs a warning and probe_calls[0] stays 0.
void test_bus_probe_and_match(ktest_ctx* t)
{
	bus_type bus = { .name = "zt_mbus", .match = by_name_match, .probe = bus_probe };
	KT_ASSERT_EQ(t, bus_register(&bus), 0);
	reset_probes();
	bus_level_probes = 0;
	driver a = { .name = "zt_m", .bus = &bus, .probe = drv_probe<0> };
	{
		log_capture log;
		KT_ASSERT_EQ(t, driver_register(&a), 0);
		KT_EXPECT(t, strstr(log.text(), "Driver 'zt_m' needs updating - please use bus_type methods") != nullptr);
	}
	device* d[3] = { new_dev("zt_m0"), new_dev("zt_x1"), new_dev("zt_m2") };
	for (auto* x : d) {
		x->bus = &bus;
		KT_EXPECT_EQ(t, device_register(x), 0);
	}
	KT_EXPECT_EQ(t, bus_level_probes, 2);
	KT_EXPECT_EQ(t, probe_calls[0], 0);
	KT_EXPECT(t, d[0]->drv == &a && d[1]->drv == nullptr && d[2]->drv == &a);
	// With every comparison a tie, the list comes out in reverse order of registration: zt_m2
	// first, zt_m0 last.
	bus_sort_breadthfirst(&bus, equal_compare);
	const char* order[3];
	int n = 0;
	klist_iter it;
	klist_iter_init(bus_get_device_klist(&bus), &it);
	while (klist_node* kn = klist_next(&it))
		order[n++] = dev_name(container_of(kn, &device::bus_node));
	klist_iter_exit(&it);
	KT_ASSERT_EQ(t, n, 3);
	KT_EXPECT_STREQ(t, order[0], "zt_m2");
	KT_EXPECT_STREQ(t, order[2], "zt_m0");
	dev_released = 0;
	for (auto* x : d)
		device_unregister(x);
	KT_EXPECT_EQ(t, dev_released, 3);
	driver_unregister(&a);
	bus_unregister(&bus);
}

KTEST_SUITE(bus_bind,
	KTEST_CASE(test_first_successful_driver_binds),
	KTEST_CASE(test_control_files_bind_and_unbind),
	KTEST_CASE(test_bus_probe_and_match));

// Managed resources.
char release_order[16];
// Both the number of releases and the next free position in release_order. Setting it to 0 starts
// a new record; leaving it lets the next releases append.
int release_n;
// Appends the resource's tag and ends the string again, so the text can be compared after any
// number of releases. The buffer holds 15 tags; the longest run here is four.
void note_order(device*, void* data)
{
	release_order[release_n++] = *static_cast<char*>(data);
	release_order[release_n] = 0;
}

// The payload is a single byte, the tag that note_order later records. The returned pointer
// identifies the resource in look-ups; the device owns it.
void* add_res(device* d, char tag)
{
	auto* p = static_cast<char*>(devres_alloc(note_order, 1, GFP_KERNEL));
	*p = tag;
	devres_add(d, p);
	return p;
}

// Works on a device that is initialized but not registered. It lives on the stack, so its release
// function has nothing to free.
void test_devres_release_order_and_groups(ktest_ctx* t)
{
	device d{};
	d.release = [](device*) {};
	device_initialize(&d);
	release_n = 0;
	add_res(&d, 'A');
	add_res(&d, 'B');
	add_res(&d, 'C');
	// Resources are released in reverse order of adding, and the call returns how many there were.
	KT_EXPECT_EQ(t, devres_unwind_device(&d), 3);
	KT_EXPECT_STREQ(t, release_order, "CBA");

	// A closed group: X goes, Y stays.
	release_n = 0;
	// With a null id the group supplies its own, and the returned pointer is what the later calls
	// take.
	void* g = devres_open_group(&d, nullptr, GFP_KERNEL);
	add_res(&d, 'X');
	devres_close_group(&d, g);
	add_res(&d, 'Y');
	KT_EXPECT_EQ(t, devres_release_group(&d, g), 1);
	KT_EXPECT_STREQ(t, release_order, "X");
	// release_n was not reset after the group's release, so Y is appended to the X already
	// recorded.
	KT_EXPECT_EQ(t, devres_unwind_device(&d), 1);
	KT_EXPECT_STREQ(t, release_order, "XY");

	// An open group takes everything after it, with groups wholly inside.
	release_n = 0;
	add_res(&d, 'P');
	// A caller may choose the id; here it is the device's own address, which comes back unchanged.
	void* outer = devres_open_group(&d, &d, GFP_KERNEL);
	KT_EXPECT_EQ(t, outer, &d);
	add_res(&d, 'Q');
	void* inner = devres_open_group(&d, nullptr, GFP_KERNEL);
	add_res(&d, 'R');
	devres_close_group(&d, inner);
	add_res(&d, 'S');
	// The outer group is still open, so it covers Q, R and S, including the closed inner group. P
	// was added before it and stays for the next call. The group markers are not counted.
	KT_EXPECT_EQ(t, devres_release_group(&d, outer), 3);
	KT_EXPECT_STREQ(t, release_order, "SRQ");
	KT_EXPECT_EQ(t, devres_unwind_device(&d), 1);

	// Removing a group keeps its resources.
	release_n = 0;
	void* g2 = devres_open_group(&d, nullptr, GFP_KERNEL);
	add_res(&d, 'K');
	devres_close_group(&d, g2);
	devres_remove_group(&d, g2);
	KT_EXPECT_EQ(t, devres_unwind_device(&d), 1);
	KT_EXPECT_STREQ(t, release_order, "K");
	put_device(&d);
}

// Match callback for the look-ups: non-zero when the resource's tag byte equals the one the caller
// passes.
int same_tag(device*, void* res, void* data) { return *static_cast<char*>(res) == *static_cast<char*>(data); }

void test_devres_lookups(ktest_ctx* t)
{
	device d{};
	d.release = [](device*) {};
	device_initialize(&d);
	release_n = 0;
	char tag = 'Z';
	KT_EXPECT_EQ(t, devres_destroy(&d, note_order, same_tag, &tag), -ENOENT);
	void* first = add_res(&d, 'Z');
	auto* again = static_cast<char*>(devres_alloc(note_order, 1, GFP_KERNEL));
	*again = 'Z';
	// A match already exists, so the older resource is returned and the new one is not added. The
	// pointer in "again" must not be used after this.
	KT_EXPECT_EQ(t, devres_get(&d, again, same_tag, &tag), first);
	KT_EXPECT_EQ(t, devres_find(&d, note_order, same_tag, &tag), first);
	KT_EXPECT_EQ(t, devres_destroy(&d, note_order, same_tag, &tag), 0);
	// devres_destroy removes and frees the resource without calling its release function.
	KT_EXPECT_EQ(t, release_n, 0);
	void* m = devm_kzalloc(&d, 32, GFP_KERNEL);
	KT_EXPECT(t, m != nullptr);
	devm_kfree(&d, m);
	// Nothing is left: the first resource was destroyed, the second was not added, and devm_kfree
	// took its record along with the memory.
	KT_EXPECT_EQ(t, devres_unwind_device(&d), 0);
	put_device(&d);
}

KTEST_SUITE(devres,
	KTEST_CASE(test_devres_release_order_and_groups),
	KTEST_CASE(test_devres_lookups));

// Platform bus.
int pf_probes;
int pf_probe(platform_device*)
{
	pf_probes++;
	return 0;
}
int pf_remove(platform_device*) { return 0; }

void test_platform_names_and_resources(ktest_ctx* t)
{
	// One range of eight ports, 0x7f00 to 0x7f07, and two interrupts, 4 and 9, of which only the
	// last has a name.
	resource r[3] = {
		{ nullptr, 0x7f00, 0x7f07, PLATFORM_RES_IO, nullptr, nullptr, nullptr },
		{ nullptr, 4, 4, PLATFORM_RES_IRQ, nullptr, nullptr, nullptr },
		{ "second", 9, 9, PLATFORM_RES_IRQ, nullptr, nullptr, nullptr },
	};
	platform_device* a = platform_device_register_simple("zt_uart", 0, r, 3);
	KT_ASSERT(t, !IS_ERR(a));
	KT_EXPECT_STREQ(t, dev_name(&a->dev), "zt_uart.0");
	// The index counts within one type: interrupt 1 is the third table entry, because the port
	// range is not counted.
	KT_EXPECT_EQ(t, platform_get_resource(a, PLATFORM_RES_IRQ, 1), &a->resource_table[2]);
	KT_EXPECT_EQ(t, platform_get_irq(a, 0), 4);
	KT_EXPECT_EQ(t, platform_get_irq(a, 2), -ENXIO);
	KT_EXPECT_EQ(t, platform_get_irq_byname(a, "second"), 9);
	{
		log_capture log;
		platform_device* b = platform_device_register_simple("zt_uart", -1, r, 1);
		// The device "a" still holds the same ports, so the result is an error pointer and there
		// is no second device to unregister.
		KT_EXPECT_EQ(t, PTR_ERR(b), -EBUSY);
		KT_EXPECT(t, strstr(log.text(), "zt_uart: failed to claim resource 0") != nullptr);
	}
	{
		sysfs_as_root root;
		char buf[64];
		// "platform:" is 9 bytes, "zt_uart" 7 and the newline 1. The instance number is not part
		// of the alias.
		KT_EXPECT_EQ(t, read_file("/devices/platform/zt_uart.0/modalias", buf, sizeof(buf)), 17);
		KT_EXPECT_STREQ(t, buf, "platform:zt_uart\n");
		KT_EXPECT(t, exists("/bus/platform/devices/zt_uart.0"));
	}
	platform_device_unregister(a);
	// The range is free again.
	platform_device* c = platform_device_register_simple("zt_uart", -1, r, 1);
	KT_ASSERT(t, !IS_ERR(c));
	// An id of -1 gives the bare name with no ".number" suffix.
	KT_EXPECT_STREQ(t, dev_name(&c->dev), "zt_uart");
	platform_device_unregister(c);
}

// Covers both orders: one device exists before the driver and one arrives after it, and both are
// probed. The driver is on the stack, so it must be unregistered before the test returns.
void test_platform_driver_binds_by_name(ktest_ctx* t)
{
	platform_driver drv = { .probe = pf_probe, .remove = pf_remove, .drv = { .name = "zt_pf" } };
	pf_probes = 0;
	platform_device* early = platform_device_register_simple("zt_pf", 1, nullptr, 0);
	KT_ASSERT(t, !IS_ERR(early));
	KT_ASSERT_EQ(t, platform_driver_register(&drv), 0);
	platform_device* late = platform_device_register_simple("zt_pf", 2, nullptr, 0);
	// Its name only begins with the driver's name; matching needs the whole name, so it stays
	// unbound.
	platform_device* other = platform_device_register_simple("zt_pfx", 3, nullptr, 0);
	KT_EXPECT_EQ(t, pf_probes, 2);
	KT_EXPECT_EQ(t, early->dev.drv, &drv.drv);
	KT_EXPECT_EQ(t, other->dev.drv, nullptr);
	platform_driver_unregister(&drv);
	KT_EXPECT_EQ(t, late->dev.drv, nullptr);
	platform_device_unregister(late);
	platform_device_unregister(other);
	platform_device_unregister(early);
}

void test_probe_once_driver_without_device(ktest_ctx* t)
{
	platform_driver drv = { .drv = { .name = "zt_once" } };
	pf_probes = 0;
	// With no device to bind, the call fails and the driver does not stay registered. So drv is
	// not unregistered below, and a device added later finds no driver.
	KT_EXPECT_EQ(t, platform_driver_probe(&drv, pf_probe), -ENODEV);
	platform_device* later = platform_device_register_simple("zt_once", -1, nullptr, 0);
	KT_EXPECT_EQ(t, later->dev.drv, nullptr);
	KT_EXPECT_EQ(t, pf_probes, 0);
	platform_device_unregister(later);
	// With a device present it binds that one and refuses later ones.
	platform_device* now = platform_device_register_simple("zt_once", 1, nullptr, 0);
	platform_driver drv2 = { .drv = { .name = "zt_once" } };
	KT_EXPECT_EQ(t, platform_driver_probe(&drv2, pf_probe), 0);
	platform_device* after = platform_device_register_simple("zt_once", 2, nullptr, 0);
	KT_EXPECT_EQ(t, now->dev.drv, &drv2.drv);
	// The name matches, but the driver accepts only devices present when it was registered.
	KT_EXPECT_EQ(t, after->dev.drv, nullptr);
	platform_device_unregister(after);
	platform_driver_unregister(&drv2);
	platform_device_unregister(now);
}

KTEST_SUITE(platform,
	KTEST_CASE(test_platform_names_and_resources),
	KTEST_CASE(test_platform_driver_binds_by_name),
	KTEST_CASE(test_probe_once_driver_without_device));

// Classes and interfaces.
char iface_seen[64];
// Writes the name and a comma, while iface_remove writes a dash and the name, so one string shows
// both the kind and the order of the calls.
int iface_add(device* d, class_interface*)
{
	strlcat(iface_seen, dev_name(d), sizeof(iface_seen));
	strlcat(iface_seen, ",", sizeof(iface_seen));
	return 0;
}
void iface_remove(device* d, class_interface*)
{
	strlcat(iface_seen, "-", sizeof(iface_seen));
	strlcat(iface_seen, dev_name(d), sizeof(iface_seen));
}
int match_any(device*, void*) { return 1; }

// An interface is told about the devices its class already has, then about each removal, and on
// its own unregistering about the devices that remain.
void test_class_interfaces_follow_devices(ktest_ctx* t)
{
	class_ unready = { .name = "zt_unready" };
	{
		log_capture log;
		KT_EXPECT_EQ(t, class_find_device(&unready, nullptr, nullptr, match_any), nullptr);
		KT_EXPECT(t, strstr(log.text(), "class_find_device called for class 'zt_unready' before it was initialized") != nullptr);
	}
	class_* cls = class_create(nullptr, "zt_if");
	KT_ASSERT(t, !IS_ERR(cls));
	device* d[3];
	for (int i = 0; i < 3; i++)
		d[i] = device_create(cls, nullptr, 0, nullptr, "if%d", i);
	class_interface ci = { {}, cls, iface_add, iface_remove };
	iface_seen[0] = 0;
	// Registering the interface calls its add callback for the three existing devices, in order of
	// creation.
	KT_ASSERT_EQ(t, class_interface_register(&ci), 0);
	KT_EXPECT_STREQ(t, iface_seen, "if0,if1,if2,");
	iface_seen[0] = 0;
	device_unregister(d[1]);
	KT_EXPECT_STREQ(t, iface_seen, "-if1");
	iface_seen[0] = 0;
	// if1 is already gone, so only if0 and if2 are reported as removed, although both are still
	// registered.
	class_interface_unregister(&ci);
	KT_EXPECT_STREQ(t, iface_seen, "-if0-if2");
	device_unregister(d[0]);
	device_unregister(d[2]);
	class_destroy(cls);
}

KTEST_SUITE(dev_class, KTEST_CASE(test_class_interfaces_follow_devices));

// System devices.
char sysdev_seen[32];
// Records the ids in the order the driver is offered the devices, each followed by a comma.
int sd_add(sysdev* s)
{
	char n[8];
	scnprintf(n, sizeof(n), "%u,", s->id);
	strlcat(sysdev_seen, n, sizeof(sysdev_seen));
	return 0;
}

void test_cpu_class_and_late_driver(ktest_ctx* t)
{
	static sysdev_class cls = { .name = "zt_sys" };
	KT_ASSERT_EQ(t, sysdev_class_register(&cls), 0);
	static sysdev a, b;
	a.id = 0;
	a.sys_class = &cls;
	b.id = 5;
	b.sys_class = &cls;
	KT_ASSERT_EQ(t, sysdev_register(&a), 0);
	KT_ASSERT_EQ(t, sysdev_register(&b), 0);
	// Registered after both devices, so its add callback has to be run for the ones already there.
	sysdev_driver drv = { .add = sd_add };
	INIT_LIST_HEAD(&drv.entry);
	sysdev_seen[0] = 0;
	KT_EXPECT_EQ(t, sysdev_driver_register(&cls, &drv), 0);
	KT_EXPECT_STREQ(t, sysdev_seen, "0,5,");
	sysdev_driver_unregister(&cls, &drv);
	{
		sysfs_as_root root;
		char buf[16];
		KT_EXPECT(t, exists("/devices/system/zt_sys/zt_sys5"));
		KT_EXPECT(t, exists("/devices/system/cpu/cpu0"));
		KT_EXPECT_EQ(t, get_cpu_sysdev(0) != nullptr, true);
		KT_EXPECT_EQ(t, get_cpu_sysdev(1), nullptr);
		KT_EXPECT_EQ(t, read_file("/devices/system/cpu/online", buf, sizeof(buf)), 2);
		KT_EXPECT_STREQ(t, buf, "0\n");
		KT_EXPECT_EQ(t, read_file("/devices/system/cpu/kernel_max", buf, sizeof(buf)), 2);
		KT_EXPECT_STREQ(t, buf, "0\n");
		// A global that the loop below overwrites; it is put back afterwards so later readers see
		// the real value.
		int saved = cpus_reported;
		// One CPU is online. With 1 reported the offline list is empty and only the newline is
		// read, with 2 it is CPU 1, with 4 it is the range 1-3.
		struct { int n; const char* text; } cases[] = { { 1, "\n" }, { 2, "1\n" }, { 4, "1-3\n" } };
		for (auto& c : cases) {
			cpus_reported = c.n;
			KT_EXPECT(t, read_file("/devices/system/cpu/offline", buf, sizeof(buf)) > 0);
			KT_EXPECT_STREQ(t, buf, c.text);
		}
		cpus_reported = saved;
	}
	int var = 0;
	// Ties the attribute to var: the store function gets only the attribute's address and reaches
	// the variable through the enclosing structure.
	sysdev_ext_attr_file ea = { { { "v", nullptr, 0644 }, sysdev_show_int, sysdev_store_int }, &var };
	// Leading digits are enough: 12 is stored and the whole input of 5 bytes counts as consumed.
	// Text without a leading digit is refused and leaves the value alone.
	KT_EXPECT_EQ(t, sysdev_store_int(&a, &ea.attr, "12abc", 5), 5);
	KT_EXPECT_EQ(t, var, 12);
	KT_EXPECT_EQ(t, sysdev_store_int(&a, &ea.attr, "abc", 3), -EINVAL);
	KT_EXPECT_EQ(t, var, 12);
	// Devices are unregistered before the class they belong to.
	sysdev_unregister(&b);
	sysdev_unregister(&a);
	sysdev_class_unregister(&cls);
}

KTEST_SUITE(sysdev, KTEST_CASE(test_cpu_class_and_late_driver));

} // namespace
