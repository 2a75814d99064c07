// Resolves kmod_hello's export: kmod_hello cannot go while this is loaded.
#include "kmod_hello.h"
#include <zuvex/module.h>
#include <zuvex/printk.h>

MODULE_LICENSE("GPL");

namespace {

int user_init()
{
	printk(KERN_INFO "kmod_user: kmod_hello_value()=%d\n", kmod_hello_value());
	return 0;
}

void user_exit() {}

} // namespace

module_init(user_init);
module_exit(user_exit);
