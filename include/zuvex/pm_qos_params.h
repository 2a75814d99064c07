// Power-management quality-of-service parameters: drivers and processes
// state requirements (a latency no worse than, a throughput no less than),
// each parameter keeps their aggregate as its target and tells listeners
// when the target moves.  Processes state theirs by holding open one of
// the parameter's misc devices.
#pragma once
#include <zuvex/types.h>

struct notifier;

constexpr int PM_QOS_RESERVED = 0, PM_QOS_CPU_DMA_LATENCY = 1, PM_QOS_NETWORK_LATENCY = 2,
	PM_QOS_NETWORK_THROUGHPUT = 3, PM_QOS_NUM_CLASSES = 4;
constexpr s32 PM_QOS_DEFAULT_VALUE = -1;
constexpr s32 PM_QOS_CPU_DMA_LAT_DEFAULT_VALUE = 2000000000, PM_QOS_NETWORK_LAT_DEFAULT_VALUE = 2000000000,
	PM_QOS_NETWORK_THROUGHPUT_DEFAULT_VALUE = 0;

// A requirement named `name` with `value` (PM_QOS_DEFAULT_VALUE: the
// parameter's default); 0, or -ENOMEM.
[[nodiscard]] int pm_qos_add_requirement(int pm_qos_class, const char* name, s32 value);
// The first requirement with that name gets the value; 0 also when none has it.
int pm_qos_update_requirement(int pm_qos_class, const char* name, s32 new_value);
void pm_qos_remove_requirement(int pm_qos_class, const char* name);
s32 pm_qos_requirement(int pm_qos_class);
// Listeners are called with the new target, after it changed.
[[nodiscard]] int pm_qos_add_notifier(int pm_qos_class, notifier* nb);
int pm_qos_remove_notifier(int pm_qos_class, notifier* nb);
