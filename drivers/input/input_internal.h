// What the input core shares with its views (sysfs, device events, the
// module alias and /proc/bus/input).
#pragma once
#include <zuvex/input.h>
#include <zuvex/wait.h>

struct seq_stream;

// The registry: devices and handlers in registration order, under
// input_registry_lock.
extern mutex input_registry_lock;
extern list_head input_dev_list;
extern list_head input_handler_list;
// Bumped and woken on every registration and unregistration.
extern unsigned input_change_count;
extern waitqueue_head input_change_wait;

extern const device_kind input_dev_kind;

[[nodiscard]] int input_proc_init();
void input_proc_exit();
