// A weak reference nobody exports resolves to 0.
#include <zuvex/module.h>
#include <zuvex/printk.h>

MODULE_LICENSE("GPL");

int kmod_weak_nobody_exports() __attribute__((weak));

namespace {

int weak_init()
{
	printk(KERN_INFO "kmod_weak: weak symbol at %p\n", reinterpret_cast<void*>(&kmod_weak_nobody_exports));
	return 0;
}

void weak_exit() {}

} // namespace

module_init(weak_init);
module_exit(weak_exit);
