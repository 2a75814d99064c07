// debugfs files of a module: x8, u32, bool and blob over its variables,
// and a second file of the same name, which debugfs refuses.
#include <zuvex/debugfs.h>
#include <zuvex/errno.h>
#include <zuvex/module.h>
#include <zuvex/printk.h>

MODULE_LICENSE("GPL");

namespace {

u8 x8 = 10;
u32 u32v = 4000000000u;
u32 flag;
char blob_text[] = "zuvex blob\n";
debugfs_blob blob = { blob_text, sizeof(blob_text) - 1 };
dentry* dir;

int debugfs_init()
{
	dir = debugfs_create_dir("kmod_debugfs", nullptr);
	if (!dir)
		return -ENOMEM;
	(void)debugfs_create_x8("x8", 0644, dir, &x8);
	(void)debugfs_create_u32("u32", 0644, dir, &u32v);
	(void)debugfs_create_bool("flag", 0644, dir, &flag);
	(void)debugfs_create_blob("blob", 0444, dir, &blob);
	printk(KERN_INFO "kmod_debugfs: duplicate name gave %s\n",
		debugfs_create_u32("u32", 0644, dir, &u32v) ? "a file" : "none");
	return 0;
}

void debugfs_exit()
{
	debugfs_remove_recursive(dir);
}

} // namespace

module_init(debugfs_init);
module_exit(debugfs_exit);
