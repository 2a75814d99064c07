// The debugfs directory "x86", where architecture code puts its
// debugging files.
#include <asm/processor.h>
#include <zuvex/debugfs.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>

dentry* arch_debugfs_dir;

namespace {

int __init arch_kdebugfs_init()
{
	arch_debugfs_dir = debugfs_create_dir("x86", nullptr);
	return arch_debugfs_dir ? 0 : -ENOMEM;
}
arch_initcall(arch_kdebugfs_init);

} // namespace
