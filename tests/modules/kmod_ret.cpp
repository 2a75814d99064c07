// An init function whose result comes from its parameter: 1 gives the
// "suspiciously returned" report, a negative number a failed load.
#include <zuvex/module.h>
#include <zuvex/moduleparam.h>
#include <zuvex/printk.h>

MODULE_LICENSE("GPL");

namespace {

int result = 1;
module_param(result, int, 0444);

int ret_init()
{
	printk(KERN_INFO "kmod_ret: init returns %d\n", result);
	return result;
}

void ret_exit() {}

} // namespace

module_init(ret_init);
module_exit(ret_exit);
