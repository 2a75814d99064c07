// Firmware images for drivers, supplied by a user-space helper: a request
// makes a temporary device in the "firmware" class and announces it; the
// helper writes the image through its "loading" and "data" files.
#pragma once
#include <zuvex/types.h>

struct device;
struct module;

struct firmware {
	u32 size;
	const u8* data;
};

// C linkage: the mangled name of the asynchronous request is longer than
// a module's symbol-version record holds.
extern "C" {
// The image named `name` for `dev` (waits for the helper or the timeout):
// 0, -ENOENT when none came or it was empty, -ENOMEM, a sysfs error.
[[nodiscard]] int request_firmware(const firmware** fw, const char* name, device* dev);
// The same from a new kernel thread; `cont` gets the image or null and
// owns neither (the image is released after it returns).
[[nodiscard]] int request_firmware_nowait(module* owner, int uevent, const char* name, device* dev, void* context,
	void (*cont)(const firmware* fw, void* context));
void release_firmware(const firmware* fw);
}
