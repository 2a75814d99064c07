// The test modules' main subject: parameters from the command line and
// sysfs, an export, a reference it can hold on itself, and a fault in its
// own code on request (a write to debugfs kmod_hello/fault).
#include "kmod_hello.h"
#include <zuvex/debugfs.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/kernel.h>
#include <zuvex/module.h>
#include <zuvex/moduleparam.h>
#include <zuvex/printk.h>

MODULE_LICENSE("GPL");
MODULE_VERSION("1.2");

namespace {

int count = 1;
char* name = const_cast<char*>("none");
bool holding;
module_param(count, int, 0644);
module_param(name, charp, 0444);

// "hold" 1 takes a reference on the module, 0 drops it.
int hold_set(char* val, const param_desc*)
{
	bool want = val && val[0] == '1';
	if (want && !holding) {
		if (!module_try_get(THIS_MODULE))
			return -EBUSY;
		holding = true;
	} else if (!want && holding) {
		module_put(THIS_MODULE);
		holding = false;
	}
	return 0;
}

int hold_get(char* buf, const param_desc*)
{
	return sprintf(buf, "%d", holding ? 1 : 0);
}
module_param_call(hold, hold_set, hold_get, nullptr, 0644);

// A write to debugfs kmod_hello/fault dereferences a null pointer inside
// the module's text.
[[gnu::noinline]] int kmod_hello_fault(int* p)
{
	return *static_cast<volatile int*>(p) + 1;
}

ssize_t fault_write(file*, user_ptr<const char>, size_t count, loff_t*)
{
	int* volatile none = nullptr;
	return kmod_hello_fault(none) + static_cast<ssize_t>(count);
}

const file_ops fault_fops = { .write = fault_write };
dentry* dir;

int hello_init()
{
	printk(KERN_INFO "kmod_hello: init count=%d name=%s\n", count, name);
	dir = debugfs_create_dir("kmod_hello", nullptr);
	if (!dir || !debugfs_create_file("fault", 0200, dir, nullptr, &fault_fops)) {
		debugfs_remove_recursive(dir);
		return -ENOMEM;
	}
	return 0;
}

void hello_exit()
{
	debugfs_remove_recursive(dir);
	printk(KERN_INFO "kmod_hello: exit count=%d\n", count);
}

} // namespace

int kmod_hello_value()
{
	return count;
}
EXPORT_SYMBOL(kmod_hello_value);

module_init(hello_init);
module_exit(hello_exit);
