// The image the damage probe corrupts: no init or exit function, so a
// damaged image that still loads runs none of its code.  It has data
// with pointers (R_386_32), code with calls (R_386_PC32), an export and a
// note section.
#include <zuvex/module.h>
#include <zuvex/printk.h>

MODULE_LICENSE("GPL");

namespace {

[[gnu::noinline]] int fuzz_inner(int v)
{
	printk("kmod_fuzz: %d\n", v);
	return v;
}

const char* const fuzz_names[] = { "one", "two", "three" };

} // namespace

int kmod_fuzz_call(int i)
{
	return fuzz_inner(i) + static_cast<int>(fuzz_names[static_cast<unsigned>(i) % 3][0]);
}
EXPORT_SYMBOL(kmod_fuzz_call);
