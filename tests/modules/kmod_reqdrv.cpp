// A platform driver "reqdrv" registered on load: its "module" link and
// the module's drivers/platform:reqdrv link.
#include <zuvex/kernel.h>
#include <zuvex/module.h>
#include <zuvex/platform_device.h>

MODULE_LICENSE("GPL");

namespace {

int reqdrv_probe(platform_device*) { return 0; }

platform_driver reqdrv_driver = { .probe = reqdrv_probe, .drv = { .name = "reqdrv", .owner = THIS_MODULE } };

int reqdrv_init() { return platform_driver_register(&reqdrv_driver); }
void reqdrv_exit() { platform_driver_unregister(&reqdrv_driver); }

} // namespace

module_init(reqdrv_init);
module_exit(reqdrv_exit);
