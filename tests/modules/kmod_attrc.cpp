// A transport class on platform devices from a module: its container hangs
// a class device with a "speed" file off the module's own platform device
// "kmod_attrc.0" (and only that one), and cannot be unregistered while that
// class device exists (-EBUSY, logged); the exit takes the device off and
// then unregisters it (0, logged).
#include <zuvex/attribute_container.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/module.h>
#include <zuvex/platform_device.h>
#include <zuvex/printk.h>
#include <zuvex/string.h>
#include <zuvex/transport_class.h>

MODULE_LICENSE("GPL");

namespace {

int matches_own(attribute_container*, device* dev) { return !strcmp(dev_name(dev), "kmod_attrc.0"); }

ssize_t speed_show(device*, device_attr_file*, char* buf) { return scnprintf(buf, 4096, "fast\n"); }
device_attr_file speed_attr = { { "speed", nullptr, 0444 }, speed_show, nullptr };
device_attr_file* speed_attrs[] = { &speed_attr, nullptr };

int steps_setup(transport_container*, device* dev, device* cd)
{
	printk(KERN_INFO "kmod_attrc: setup %s%s\n", dev_name(dev), cd ? "" : " without a class device");
	return 0;
}

transport_class tclass = { { .name = "kmod_attrc" }, steps_setup, nullptr, nullptr };
transport_container tcont;
platform_device* own;
platform_device* other;

struct device_pair {
	platform_device* both[2];
	platform_device** begin() { return both; }
	platform_device** end() { return both + 2; }
};
device_pair devices() { return { { own, other } }; }

int attrc_init()
{
	tcont.ac = { {}, {}, &tclass.cls, nullptr, speed_attrs, matches_own, 0 };
	int err = transport_class_register(&tclass);
	if (err)
		return err;
	err = attribute_container_register(&tcont.ac);
	if (err)
		goto no_container;
	own = platform_device_register_simple("kmod_attrc", 0, nullptr, 0);
	other = platform_device_register_simple("kmod_attrc", 1, nullptr, 0);
	if (IS_ERR(own) || IS_ERR(other)) {
		err = -ENOMEM;
		goto no_devices;
	}
	for (platform_device* p : devices()) {
		transport_setup_device(&p->dev);
		transport_add_device(&p->dev);
		transport_configure_device(&p->dev);
	}
	printk(KERN_INFO "kmod_attrc: unregister with an entry: %d\n", attribute_container_unregister(&tcont.ac));
	return 0;
no_devices:
	if (!IS_ERR(own))
		platform_device_unregister(own);
	if (!IS_ERR(other))
		platform_device_unregister(other);
	(void)attribute_container_unregister(&tcont.ac);
no_container:
	transport_class_unregister(&tclass);
	return err;
}

void attrc_exit()
{
	for (platform_device* p : devices()) {
		transport_remove_device(&p->dev);
		transport_destroy_device(&p->dev);
	}
	printk(KERN_INFO "kmod_attrc: unregister after removal: %d\n", attribute_container_unregister(&tcont.ac));
	platform_device_unregister(own);
	platform_device_unregister(other);
	transport_class_unregister(&tclass);
}

} // namespace

module_init(attrc_init);
module_exit(attrc_exit);
