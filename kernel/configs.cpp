// /proc/config.gz: the build configuration the image was made with, as the
// gzip stream itself, so that zcat on a running system tells what it is.
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/proc_fs.h>
#include <zuvex/string.h>

// The gzip stream between the markers that let a tool find it in an image;
// the build names the file it made (ZUVEX_CONFIG_GZ).
asm(".pushsection .rodata, \"a\"\n"
    ".ascii \"IKCFG_ST\"\n"
    ".globl kernel_config_data\n"
    "kernel_config_data:\n"
    ".incbin \"" ZUVEX_CONFIG_GZ "\"\n"
    ".globl kernel_config_data_end\n"
    "kernel_config_data_end:\n"
    ".ascii \"IKCFG_ED\"\n"
    ".popsection\n");
extern "C" const char kernel_config_data[], kernel_config_data_end[];

namespace {

size_t config_size() { return static_cast<size_t>(kernel_config_data_end - kernel_config_data); }

ssize_t ikconfig_read(file*, user_ptr<char> buf, size_t len, loff_t* pos)
{
	return simple_read_from_buffer(buf, len, pos, kernel_config_data, config_size());
}

const file_ops ikconfig_fops = {
	.read = ikconfig_read,
};

int __init ikconfig_init()
{
	proc_dir_entry* p = proc_create("config.gz", 0444, nullptr, &ikconfig_fops);
	if (!p)
		return -ENOMEM;
	p->size = config_size();
	return 0;
}
device_initcall(ikconfig_init);

} // namespace
