// An init function without an exit function: removable only by force.
#include <zuvex/module.h>
#include <zuvex/printk.h>

MODULE_LICENSE("GPL");

namespace {

int perm_init()
{
	printk(KERN_INFO "kmod_perm: init\n");
	return 0;
}

} // namespace

module_init(perm_init);
