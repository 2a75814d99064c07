// A filesystem type "reqfs" (a ramfs) registered on load: mount -t reqfs
// finds it through the module loader, and each mount holds the module.
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/kernel.h>
#include <zuvex/module.h>

MODULE_LICENSE("GPL");

namespace {

int reqfs_mount(fs_type* type, unsigned flags, const char*, void* data, vfsmount* mnt)
{
	return get_sb_nodev(type, flags, data, ramfs_super_fill, mnt);
}

fs_type reqfs_type = { .fs_name = "reqfs", .get_sb = reqfs_mount, .kill_super = kill_litter_super,
	.fs_owner = THIS_MODULE };

int reqfs_init() { return register_filesystem(&reqfs_type); }
void reqfs_exit() { (void)unregister_filesystem(&reqfs_type); }

} // namespace

module_init(reqfs_init);
module_exit(reqfs_exit);
