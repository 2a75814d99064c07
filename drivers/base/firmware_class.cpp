// The firmware loader: a request becomes a temporary device of the class
// "firmware" with the files "loading" and "data", announced by a uevent
// that carries FIRMWARE= and TIMEOUT=; the helper writes "1", the image,
// then "0" (or "-1" to give up), and a timer gives up for a helper that
// never answers.
#include <zuvex/bitops.h>
#include <zuvex/bug.h>
#include <zuvex/capability.h>
#include <zuvex/completion.h>
#include <zuvex/device.h>
#include <zuvex/errno.h>
#include <zuvex/firmware.h>
#include <zuvex/init.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/kobject.h>
#include <zuvex/kthread.h>
#include <zuvex/module.h>
#include <zuvex/mutex.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/sysfs.h>
#include <zuvex/timer.h>
#include <zuvex/vmalloc.h>

namespace {

// Turns a blocking call for a named image into a short-lived device that a user-space helper fills
// in. request_firmware_common allocates the image, has fw_setup_device build the request and its
// files, then sleeps on the request's completion. The helper's writes reach loading_store and
// firmware_data_write; the end of the load, an abort, a failed allocation or the timer wakes the
// sleeper. It then detaches the image under firmware_lock before it unregisters the device, whose
// release frees the request. On success the buffer stays with the image until release_firmware
// frees both.
constexpr unsigned FW_STATUS_LOADING = 0, FW_STATUS_DONE = 1, FW_STATUS_ABORT = 2;
constexpr size_t FIRMWARE_NAME_MAX = 30;
// The largest image a helper may write: far above any firmware file, and
// small enough that offset + count never nears the 32-bit size field.
constexpr u64 FIRMWARE_MAX_SIZE = 64u << 20;

// Hangs off the device as its driver data and is freed with it in fw_dev_release. The FW_STATUS_
// values are bit numbers within status, not values of it.
struct firmware_request {
	char name[FIRMWARE_NAME_MAX];
	completion done;
	sysfs_bin_file attr_data;
	// Null until fw_setup_device attaches it and again once the waiter has taken it back; the file
	// handlers check for null under firmware_lock before they touch the data.
	firmware* image;
	unsigned long status;
	// Bytes allocated, in whole pages; image->size is the highest end written so far and stays
	// within it.
	u32 buffer_size;
	wheel_timer timeout;
	u8* buffer;   // the image's data while it is being written (vmalloc)
};

// In seconds; 0 arms no timer, so a request then waits as long as the helper takes.
int firmware_timeout = 60;
// Guards the image of every request.
mutex firmware_lock = { { 1 }, {}, { &firmware_lock.wait_list, &firmware_lock.wait_list } };

firmware_request* request_of(device* d) { return static_cast<firmware_request*>(dev_get_drvdata(d)); }

void fw_load_abort(firmware_request* req)
{
	// The bit goes first, because the woken waiter tests it to tell an abort from a finished load.
	set_bit(FW_STATUS_ABORT, &req->status);
	complete(&req->done);
}

void firmware_class_timeout(unsigned long data) { fw_load_abort(reinterpret_cast<firmware_request*>(data)); }

ssize_t timeout_show(class_*, char* buf) { return scnprintf(buf, 4096, "%d\n", firmware_timeout); }
ssize_t timeout_store(class_*, const char* buf, size_t count)
{
	long v = simple_strtol(buf, nullptr, 10);
	// The cap keeps the product with HZ inside 31 bits: at an HZ of 250 the largest value kept is
	// 8589934, which makes 2147483500 ticks.
	firmware_timeout = v < 0 ? 0 : static_cast<int>(min_t<long>(v, 0x7fffffff / HZ));
	return static_cast<ssize_t>(count);
}
class_attr_file class_attr_timeout = { { "timeout", nullptr, 0644 }, timeout_show, timeout_store };

int firmware_uevent(device* d, uevent_env* env)
{
	firmware_request* req = request_of(d);
	if (add_uevent_var(env, "FIRMWARE=%s", req->name))
		return -ENOMEM;
	if (add_uevent_var(env, "TIMEOUT=%i", firmware_timeout))
		return -ENOMEM;
	return 0;
}

void fw_dev_release(device* d)
{
	// The request is reached through the device, so it has to go before the device does.
	kfree(request_of(d));
	kfree(d);
}

class_ firmware_class = {
	.name = "firmware",
	.device_uevent = firmware_uevent,
	.release_device = fw_dev_release,
};

ssize_t loading_show(device* d, device_attr_file*, char* buf)
{
	return scnprintf(buf, 4096, "%d\n", test_bit(FW_STATUS_LOADING, &request_of(d)->status) ? 1 : 0);
}

ssize_t loading_store(device* d, device_attr_file*, const char* buf, size_t count)
{
	firmware_request* req = request_of(d);
	int loading = static_cast<int>(simple_strtol(buf, nullptr, 10));
	switch (loading) {
	case 1: {
		mutex_guard g(&firmware_lock);
		if (!req->image)
			break;
		// A "1" starts over from nothing, even in the middle of a load. With buffer_size back at 0
		// the next write has to allocate a fresh buffer.
		vfree(req->buffer);
		req->buffer = nullptr;
		req->image->data = nullptr;
		req->image->size = 0;
		req->buffer_size = 0;
		set_bit(FW_STATUS_LOADING, &req->status);
		break;
	}
	case 0:
		// A "0" ends the load only after a "1" has opened it; otherwise it falls through, is
		// logged as unexpected and aborts the request.
		if (test_bit(FW_STATUS_LOADING, &req->status)) {
			complete(&req->done);
			clear_bit(FW_STATUS_LOADING, &req->status);
			break;
		}
		[[fallthrough]];
	default:
		if (loading != -1)
			dev_err(d, "%s: unexpected value (%d)\n", "firmware_loading_store", loading);
		fw_load_abort(req);
		break;
	case -1:
		fw_load_abort(req);
		break;
	}
	return static_cast<ssize_t>(count);
}

device_attr_file dev_attr_loading = { { "loading", nullptr, 0644 }, loading_show, loading_store };

device* bin_dev(kobject* k) { return kobj_to_dev(k); }

ssize_t firmware_data_read(kobject* k, sysfs_bin_file*, char* buf, loff_t off, size_t count)
{
	firmware_request* req = request_of(bin_dev(k));
	mutex_guard g(&firmware_lock);
	firmware* fw = req->image;
	// A helper may still hold the file open after the request has ended; it gets -ENODEV instead
	// of reaching memory that now belongs to the requester.
	if (!fw || test_bit(FW_STATUS_DONE, &req->status))
		return -ENODEV;
	if (off < 0 || static_cast<u64>(off) >= fw->size)
		return 0;
	// With 100 bytes stored, a read of 64 at offset 80 copies 20.
	count = min_t<size_t>(count, fw->size - static_cast<u32>(off));
	memcpy(buf, req->buffer + off, count);
	return static_cast<ssize_t>(count);
}

// The firmware_lock held: room for `min_size` bytes, rounded to pages; the
// bytes between the old size and the new end read as zero, never as what
// the allocator left there.
int fw_realloc_buffer(firmware_request* req, u32 min_size)
{
	if (min_size <= req->buffer_size)
		return 0;
	// With 4096-byte pages, a write that ends at 5000 allocates 8192, and later writes that end
	// within those need no new buffer.
	u32 new_size = static_cast<u32>(align_up<u64>(min_size, PAGE_SIZE));
	auto* buf = static_cast<u8*>(vmalloc(new_size));
	if (!buf) {
		printk(KERN_ERR "%s: unable to alloc buffer\n", "fw_realloc_buffer");
		// The old buffer stays in req. The waiter woken here needs firmware_lock to go on, so it
		// frees that buffer only after the caller has let go.
		fw_load_abort(req);
		return -ENOMEM;
	}
	memset(buf, 0, new_size);
	if (req->buffer)
		memcpy(buf, req->buffer, req->image->size);
	vfree(req->buffer);
	req->buffer = buf;
	req->image->data = buf;
	req->buffer_size = new_size;
	return 0;
}

ssize_t firmware_data_write(kobject* k, sysfs_bin_file*, char* buf, loff_t off, size_t count)
{
	if (!capable(CAP_SYS_RAWIO))
		return -EPERM;
	firmware_request* req = request_of(bin_dev(k));
	mutex_guard g(&firmware_lock);
	firmware* fw = req->image;
	if (!fw || test_bit(FW_STATUS_DONE, &req->status))
		return -ENODEV;
	// The end in 64 bits: a 32-bit sum wraps for a large offset.
	if (off < 0)
		return -EINVAL;
	u64 end = static_cast<u64>(off) + count;
	if (end > FIRMWARE_MAX_SIZE)
		return -ENOMEM;
	if (int err = fw_realloc_buffer(req, static_cast<u32>(end)))
		return err;
	memcpy(req->buffer + off, buf, count);
	// The larger end wins, so rewriting an early part does not cut the image: with 8192 bytes
	// stored, 100 bytes at offset 0 leave the size at 8192.
	fw->size = max_t<u32>(fw->size, static_cast<u32>(end));
	return static_cast<ssize_t>(count);
}

const sysfs_bin_file firmware_attr_data_tmpl = { { "data", nullptr, 0644 }, 0, nullptr, firmware_data_read,
	firmware_data_write, nullptr };

int fw_register_device(device** out, const char* name, device* parent)
{
	auto* req = kzalloc_obj<firmware_request>(GFP_KERNEL);
	auto* d = kzalloc_obj<device>(GFP_KERNEL);
	*out = nullptr;
	if (!req || !d) {
		dev_err(parent, "%s: kmalloc failed\n", "fw_register_device");
		kfree(req);
		kfree(d);
		return -ENOMEM;
	}
	init_completion(&req->done);
	req->attr_data = firmware_attr_data_tmpl;
	strlcpy(req->name, name, FIRMWARE_NAME_MAX);
	setup_timer(&req->timeout, firmware_class_timeout, reinterpret_cast<unsigned long>(req));
	device_initialize(d);
	// The requester's name is data, never a format.
	dev_set_name(d, "%s", dev_name(parent));
	d->parent = parent;
	d->cls = &firmware_class;
	dev_set_drvdata(d, req);
	// Holds back the event of device_add: the two files do not exist yet, and a helper started now
	// would not find them.
	d->no_uevents = 1;
	if (int err = device_add(d)) {
		dev_err(parent, "%s: device_register failed\n", "fw_register_device");
		// After device_initialize the device lives by its reference count; dropping it runs
		// fw_dev_release, which frees req as well.
		put_device(d);
		return err;
	}
	*out = d;
	return 0;
}

int fw_setup_device(firmware* fw, device** out, const char* name, device* parent, bool uevent)
{
	device* d;
	*out = nullptr;
	if (int err = fw_register_device(&d, name, parent))
		return err;
	firmware_request* req = request_of(d);
	{
		// Attached before the files appear, so that the helper's first access already finds an
		// image.
		mutex_guard g(&firmware_lock);
		req->image = fw;
	}
	if (int err = sysfs_create_bin_file(&d->kobj, &req->attr_data)) {
		dev_err(parent, "%s: sysfs_create_bin_file failed\n", "fw_setup_device");
		device_unregister(d);
		return err;
	}
	if (int err = device_create_file(d, &dev_attr_loading)) {
		dev_err(parent, "%s: device_create_file failed\n", "fw_setup_device");
		device_unregister(d);
		return err;
	}
	if (uevent)
		d->no_uevents = 0;
	*out = d;
	return 0;
}

// Sleeps until the request is completed. Returns 0 with an image the caller must pass to
// release_firmware, or an error with *result null; a null result pointer is refused before
// anything is allocated.
int request_firmware_common(const firmware** result, const char* name, device* d, bool uevent)
{
	if (!result)
		return -EINVAL;
	auto* fw = kzalloc_obj<firmware>(GFP_KERNEL);
	*result = fw;
	if (!fw) {
		dev_err(d, "%s: kmalloc(struct firmware) failed\n", "_request_firmware");
		return -ENOMEM;
	}
	// No firmware is built into this kernel: every image comes from the helper.
	if (uevent)
		dev_printk(KERN_INFO, d, "firmware: requesting %s\n", name);
	device* fd;
	if (int err = fw_setup_device(fw, &fd, name, d, uevent)) {
		kfree(fw);
		*result = nullptr;
		return err;
	}
	firmware_request* req = request_of(fd);
	// Without a uevent no timer is armed either, so only a write to the files can end the wait.
	if (uevent) {
		if (firmware_timeout > 0)
			(void)mod_timer(&req->timeout, jiffies + static_cast<unsigned long>(firmware_timeout) * HZ);
		(void)kobject_uevent(&fd->kobj, KOBJ_ADD);
	}
	wait_for_completion(&req->done);
	// From here the data file refuses access. del_timer_sync then also waits for a handler already
	// running, which would otherwise use req after it is freed.
	set_bit(FW_STATUS_DONE, &req->status);
	(void)del_timer_sync(&req->timeout);
	int ret = 0;
	u8* buffer = nullptr;
	{
		mutex_guard g(&firmware_lock);
		// A load that ended without a single byte fails like an abort. The buffer is only
		// remembered here and freed once the lock is dropped.
		if (!fw->size || test_bit(FW_STATUS_ABORT, &req->status)) {
			buffer = req->buffer;
			ret = -ENOENT;
		}
		// Cuts the device off from the image: late accesses find null, and on success the buffer
		// lives on as fw->data alone.
		req->image = nullptr;
		req->buffer = nullptr;
	}
	if (ret) {
		vfree(buffer);
		kfree(fw);
		*result = nullptr;
	}
	// The release may free req here, so nothing below may use it.
	device_unregister(fd);
	return ret;
}

// The arguments of one request_firmware_nowait call. Only the name pointer is stored, so the
// string must last until the request is over.
struct firmware_work {
	module* owner;
	const char* name;
	device* dev;
	void* context;
	void (*cont)(const firmware* fw, void* context);
	bool uevent;
};

// Runs the blocking request in its own thread and calls cont once, with null on failure. The image
// is released as soon as cont returns, so cont must copy what it wants to keep. The reference on
// owner is held until then.
int request_firmware_work_func(void* arg)
{
	auto* w = static_cast<firmware_work*>(arg);
	if (!w) {
		WARN_ON(1);
		return 0;
	}
	const firmware* fw;
	int ret = request_firmware_common(&fw, w->name, w->dev, w->uevent);
	if (ret) {
		w->cont(nullptr, w->context);
	} else {
		w->cont(fw, w->context);
		release_firmware(fw);
	}
	module_put(w->owner);
	kfree(w);
	return ret;
}

int __init firmware_class_init()
{
	if (int err = class_register(&firmware_class)) {
		printk(KERN_ERR "%s: class_register failed\n", "firmware_class_init");
		return err;
	}
	if (int err = class_create_file(&firmware_class, &class_attr_timeout)) {
		printk(KERN_ERR "%s: class_create_file failed\n", "firmware_class_init");
		class_unregister(&firmware_class);
		return err;
	}
	return 0;
}
fs_initcall(firmware_class_init);

} // namespace

int request_firmware(const firmware** fw, const char* name, device* dev)
{
	return request_firmware_common(fw, name, dev, true);
}
EXPORT_SYMBOL(request_firmware);

void release_firmware(const firmware* fw)
{
	if (!fw)
		return;
	// The data came from vmalloc in fw_realloc_buffer, the image itself from the slab.
	vfree(fw->data);
	kfree(fw);
}
EXPORT_SYMBOL(release_firmware);

// Returns without waiting for the image. On 0 the thread calls cont. If the thread cannot be
// started, cont has already been called with null when the error returns; the two earlier failures
// return without calling it.
int request_firmware_nowait(module* owner, int uevent, const char* name, device* dev, void* context,
	void (*cont)(const firmware* fw, void* context))
{
	auto* w = kzalloc_obj<firmware_work>(GFP_ATOMIC);
	if (!w)
		return -ENOMEM;
	if (!module_try_get(owner)) {
		kfree(w);
		return -EFAULT;
	}
	*w = { owner, name, dev, context, cont, uevent != 0 };
	task_struct* t = kthread_run(request_firmware_work_func, w, "firmware/%s", name);
	if (IS_ERR(t)) {
		w->cont(nullptr, w->context);
		module_put(owner);
		kfree(w);
		return static_cast<int>(PTR_ERR(t));
	}
	return 0;
}
EXPORT_SYMBOL(request_firmware_nowait);
