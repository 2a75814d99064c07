// What the input core shares with its views (sysfs, device events, the
// module alias and /proc/bus/input).
#pragma once
#include <zuvex/input.h>
#include <zuvex/wait.h>

struct seq_stream;

// The registry: devices and handlers in registration order, under
// input_registry_lock (zuvex/input.h).
extern list_head input_dev_list;
extern list_head input_handler_list;
// Bumped and woken on every registration and unregistration.
extern unsigned input_change_count;
extern waitqueue_head input_change_wait;

extern const device_kind input_dev_kind;

// A device's bindings change only in connect and disconnect, under the
// registry mutex as well as the device's lock: the mutex alone keeps them
// still for a walk.
inline list_head* input_bindings_for_registry(input_dev* dev) __must_hold(input_registry_lock) __no_lock_analysis
{
	return &dev->bindings;
}

[[nodiscard]] int input_proc_init();
void input_proc_exit();
