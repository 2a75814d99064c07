// A firmware requester for the loader's tests: on load it asks for the
// image `name` on behalf of a device named `devname`, synchronously or
// (nowait=1) from the loader's thread, prints the outcome and keeps the
// image in debugfs (kmod_fw/image, kmod_fw/size) for the host to digest.
#include <zuvex/debugfs.h>
#include <zuvex/device.h>
#include <zuvex/errno.h>
#include <zuvex/firmware.h>
#include <zuvex/fs.h>
#include <zuvex/kernel.h>
#include <zuvex/module.h>
#include <zuvex/moduleparam.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/vmalloc.h>

MODULE_LICENSE("GPL");

namespace {

char* name = const_cast<char*>("zt.bin");
char* devname = const_cast<char*>("kmod_fw");
int nowait;
module_param(name, charp, 0444);
module_param(devname, charp, 0444);
module_param(nowait, int, 0444);

device* dev;
dentry* dir;
debugfs_blob blob;
u32 size;
void* copy;

void keep(const firmware* fw)
{
	if (!fw) {
		printk(KERN_INFO "kmod_fw: %s: none\n", name);
		return;
	}
	copy = vmalloc(fw->size);
	if (copy)
		memcpy(copy, fw->data, fw->size);
	blob.data = copy;
	blob.size = copy ? fw->size : 0;
	size = fw->size;
	printk(KERN_INFO "kmod_fw: %s: %u bytes\n", name, fw->size);
}

void loaded(const firmware* fw, void*) { keep(fw); }

int fw_init()
{
	dev = __root_device_register(devname, THIS_MODULE);
	if (IS_ERR(dev))
		return static_cast<int>(PTR_ERR(dev));
	dir = debugfs_create_dir("kmod_fw", nullptr);
	(void)debugfs_create_blob("image", 0444, dir, &blob);
	(void)debugfs_create_u32("size", 0444, dir, &size);
	if (nowait)
		return request_firmware_nowait(THIS_MODULE, 1, name, dev, nullptr, loaded);
	const firmware* fw;
	int err = request_firmware(&fw, name, dev);
	printk(KERN_INFO "kmod_fw: request %s: %d\n", name, err);
	keep(err ? nullptr : fw);
	release_firmware(err ? nullptr : fw);
	return 0;
}

void fw_exit()
{
	debugfs_remove_recursive(dir);
	root_device_unregister(dev);
	vfree(copy);
}

} // namespace

module_init(fw_init);
module_exit(fw_exit);
