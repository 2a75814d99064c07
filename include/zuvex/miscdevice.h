// Misc character devices: one node each on the shared major 10, with
// fixed or dynamically chosen minors, in the class "misc".
#pragma once
#include <zuvex/list.h>
#include <zuvex/types.h>

struct device;
struct file_ops;
struct seq_stream;

constexpr int MISC_MAJOR = 10;
constexpr int MISC_DYNAMIC_MINOR = 255;

struct misc_device {
	int minor;
	const char* name;
	const file_ops* fops;
	list_head list;
	device* parent;
	device* this_device;
};

[[nodiscard]] int misc_register(misc_device* misc);
int misc_deregister(misc_device* misc);
// The lines of /proc/misc, newest first.
void misc_proc_show(seq_stream* s);
