// Maps from ranges of device numbers to the objects behind them: the
// narrowest registered range that contains a number answers its look-up.
#pragma once
#include <zuvex/kobject.h>
#include <zuvex/mutex.h>
#include <zuvex/types.h>

struct module;
using devt_probe_fn = kobject* (*)(u32 dev, int* index, void* data);
using devt_lock_fn = int (*)(u32 dev, void* data);

struct devt_probe {
	devt_probe* next;
	u32 first;
	unsigned long count;
	module* owner;
	devt_probe_fn probe;
	devt_lock_fn lock;
	void* data;
};

constexpr unsigned DEVT_MAP_BUCKETS = 255;

struct devt_map {
	devt_probe* probes[DEVT_MAP_BUCKETS];
	mutex* lock;
};

devt_map* devt_map_create(devt_probe_fn base_probe, mutex* lock);
[[nodiscard]] int devt_map_add(devt_map* map, u32 first, unsigned long count, module* owner,
	devt_probe_fn probe, devt_lock_fn lock, void* data);
void devt_map_remove(devt_map* map, u32 first, unsigned long count);
kobject* devt_map_lookup(devt_map* map, u32 dev, int* index);
