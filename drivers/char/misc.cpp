// Misc devices: registration with fixed or dynamic minors (taken from the
// top of 0..63), the class "misc", and the open of major 10 that hands the
// file to the registered record's operations.
#include <zuvex/kmod.h>
#include <zuvex/cdev.h>
#include <zuvex/device.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/miscdevice.h>
#include <zuvex/mutex.h>
#include <zuvex/proc_fs.h>
#include <zuvex/seq_file.h>
#include <zuvex/smp_lock.h>

namespace {

constexpr int DYNAMIC_MINORS = 64;
list_head misc_list = { &misc_list, &misc_list };
unsigned long misc_minors[DYNAMIC_MINORS / 32];
mutex misc_mtx = { { 1 }, {}, { &misc_mtx.wait_list, &misc_mtx.wait_list } };
class_* misc_class;

bool minor_used(int i) { return misc_minors[i / 32] & (1ul << (i % 32)); }
void minor_set(int i) { misc_minors[i / 32] |= 1ul << (i % 32); }
void minor_clear(int i) { misc_minors[i / 32] &= ~(1ul << (i % 32)); }

misc_device* find_minor(int minor)
{
	list_for_each(p, &misc_list) {
		auto* m = list_entry(p, &misc_device::list);
		if (m->minor == minor)
			return m;
	}
	return nullptr;
}

int misc_open(inode* ino, file* f)
{
	int minor = static_cast<int>(MINOR(ino->i_rdev));
	kernel_lock_guard bkl;
	mutex_guard guard(&misc_mtx);
	misc_device* m = find_minor(minor);
	if (!m) {
		guard.unlock();
		(void)request_module("char-major-%d-%d", MISC_MAJOR, minor);
		guard.lock();
		m = find_minor(minor);
	}
	int err = -ENODEV;
	if (m && m->fops) {
		const file_ops* old = f->f_op;
		f->f_op = m->fops;
		err = 0;
		if (f->f_op->open) {
			err = f->f_op->open(ino, f);
			if (err)
				f->f_op = old;
		}
	}
	return err;
}

const file_ops misc_fops = { .open = misc_open };

} // namespace

int misc_register(misc_device* misc)
{
	INIT_LIST_HEAD(&misc->list);
	mutex_guard guard(&misc_mtx);
	if (find_minor(misc->minor))
		return -EBUSY;
	if (misc->minor == MISC_DYNAMIC_MINOR) {
		int i = DYNAMIC_MINORS - 1;
		while (i >= 0 && minor_used(i))
			i--;
		if (i < 0)
			return -EBUSY;
		misc->minor = i;
	}
	if (misc->minor < DYNAMIC_MINORS)
		minor_set(misc->minor);
	device* d = device_create(misc_class, misc->parent, MKDEV(MISC_MAJOR, misc->minor), misc, "%s", misc->name);
	if (IS_ERR(d)) {
		int err = static_cast<int>(PTR_ERR(d));
		// Released as deregistering would release it (minor 0 stays taken).
		if (misc->minor > 0 && misc->minor < DYNAMIC_MINORS)
			minor_clear(misc->minor);
		return err;
	}
	misc->this_device = d;
	list_add(&misc->list, &misc_list);
	return 0;
}

int misc_deregister(misc_device* misc)
{
	if (list_empty(&misc->list))
		return -EINVAL;
	mutex_lock(&misc_mtx);
	list_del_init(&misc->list);
	device_destroy(misc_class, MKDEV(MISC_MAJOR, misc->minor));
	misc->this_device = nullptr;
	if (misc->minor > 0 && misc->minor < DYNAMIC_MINORS)
		minor_clear(misc->minor);
	mutex_unlock(&misc_mtx);
	return 0;
}

void misc_proc_show(seq_stream* s)
{
	mutex_lock(&misc_mtx);
	list_for_each(p, &misc_list) {
		auto* m = list_entry(p, &misc_device::list);
		seq_printf(s, "%3i %s\n", m->minor, m->name ? m->name : "");
	}
	mutex_unlock(&misc_mtx);
}

namespace {

int misc_seq_show(seq_stream* s, void*)
{
	misc_proc_show(s);
	return 0;
}

int misc_seq_open(inode*, file* f) { return single_open(f, misc_seq_show, nullptr); }

const file_ops misc_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = misc_seq_open,
	.release = single_release,
};

int __init misc_init()
{
	(void)proc_create("misc", 0, nullptr, &misc_proc_fops);
	misc_class = class_create(nullptr, "misc");
	if (IS_ERR(misc_class)) {
		int err = static_cast<int>(PTR_ERR(misc_class));
		misc_class = nullptr;
		remove_proc_entry("misc", nullptr);
		return err;
	}
	if (register_chrdev(MISC_MAJOR, "misc", &misc_fops)) {
		printk("unable to get major %d for misc devices\n", MISC_MAJOR);
		class_destroy(misc_class);
		misc_class = nullptr;
		remove_proc_entry("misc", nullptr);
		return -EIO;
	}
	return 0;
}
subsys_initcall(misc_init);

} // namespace
