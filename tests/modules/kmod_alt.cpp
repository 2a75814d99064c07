// Code patching at module load: one place in the module's core text and
// one in its start-up text, both for a capability every processor here
// has (the FPU), each compiled to give 1 and patched to give 2.
#include <asm/alternative.h>
#include <asm/processor.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/module.h>
#include <zuvex/printk.h>

MODULE_LICENSE("GPL");

namespace {

__attribute__((noinline)) int core_place()
{
	int v;
	asm volatile(ALTERNATIVE("movl $1, %[v]", "movl $2, %[v]") : [v] "=r"(v) : ALT_FEATURE(X86_FEATURE_FPU));
	return v;
}

__init int alt_init()
{
	int v;
	asm volatile(ALTERNATIVE("movl $1, %[v]", "movl $2, %[v]") : [v] "=r"(v) : ALT_FEATURE(X86_FEATURE_FPU));
	int core = core_place();
	printk(KERN_INFO "kmod_alt: core place %d, init place %d\n", core, v);
	return core == 2 && v == 2 ? 0 : -EINVAL;
}

void alt_exit() {}

} // namespace

module_init(alt_init);
module_exit(alt_exit);
