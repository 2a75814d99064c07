// ISA DMA channels: the allocator of the eight 8237 channels, /proc/dma,
// and the system device that resets both controllers on resume.
#include <asm/dma.h>
#include <zuvex/atomic.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/proc_fs.h>
#include <zuvex/seq_file.h>
#include <zuvex/sysdev.h>

spinlock_t dma_spin_lock;
int isa_dma_bridge_buggy;

namespace {

struct dma_chan {
	atomic_t busy;
	const char* device_id;
};

// Channel 4 cascades the second controller into the first.
dma_chan chan_busy[MAX_DMA_CHANNELS] = {
	{ { 0 }, nullptr }, { { 0 }, nullptr }, { { 0 }, nullptr }, { { 0 }, nullptr },
	{ { 1 }, "cascade" }, { { 0 }, nullptr }, { { 0 }, nullptr }, { { 0 }, nullptr },
};

} // namespace

int request_dma(unsigned channel, const char* device_id)
{
	if (channel >= MAX_DMA_CHANNELS)
		return -EINVAL;
	if (atomic_xchg(&chan_busy[channel].busy, 1))
		return -EBUSY;
	chan_busy[channel].device_id = device_id;
	return 0;
}

void free_dma(unsigned channel)
{
	if (channel >= MAX_DMA_CHANNELS) {
		printk(KERN_WARNING "Trying to free DMA%d\n", channel);
		return;
	}
	if (!atomic_xchg(&chan_busy[channel].busy, 0))
		printk(KERN_WARNING "Trying to free free DMA%d\n", channel);
}

namespace {

int proc_dma_show(seq_stream* m, void*)
{
	for (unsigned i = 0; i < MAX_DMA_CHANNELS; i++)
		if (atomic_read(&chan_busy[i].busy))
			seq_printf(m, "%2d: %s\n", i, i == 4 ? "cascade" : chan_busy[i].device_id);
	return 0;
}

int proc_dma_open(inode*, file* f) { return single_open(f, proc_dma_show, nullptr); }

const file_ops proc_dma_fops = { .llseek = seq_lseek, .read = seq_read, .open = proc_dma_open,
	.release = single_release };

int __init proc_dma_init()
{
	(void)proc_create("dma", 0, nullptr, &proc_dma_fops);
	return 0;
}
fs_initcall(proc_dma_init);

// Master clear of both controllers, then every channel's page, address and
// count registers back to 0; only the cascade is left unmasked.
int i8237A_resume(sysdev*)
{
	unsigned long flags = claim_dma_lock();
	outb(0, i8237::DMA1_RESET_REG);
	outb(0, i8237::DMA2_RESET_REG);
	for (unsigned ch = 0; ch < MAX_DMA_CHANNELS; ch++) {
		if (i8237::page_port[ch])
			outb(0, i8237::page_port[ch]);
		const u16 ports[2] = { i8237::addr_port(ch), i8237::count_port(ch) };
		for (u16 port : ports) {
			outb(0, port);
			outb(0, port);
		}
	}
	outb(0, i8237::DMA2_MASK_REG);   // unmask channel 4
	release_dma_lock(flags);
	return 0;
}

int i8237A_suspend(sysdev*, int) { return 0; }

} // namespace

sysdev_class i8237_sysdev_class = {
	.name = "i8237",
	.suspend = i8237A_suspend,
	.resume = i8237A_resume,
};

namespace {

sysdev device_i8237A = { .id = 0, .sys_class = &i8237_sysdev_class };

int __init i8237A_init_sysfs()
{
	int err = sysdev_class_register(&i8237_sysdev_class);
	if (!err)
		err = sysdev_register(&device_i8237A);
	return err;
}
device_initcall(i8237A_init_sysfs);

} // namespace
