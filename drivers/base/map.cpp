// Device-number maps: 255 buckets by major, each ordered by range size so
// the first containing record is the narrowest; a default record that
// covers every number ends each bucket.
#include <zuvex/cdev.h>
#include <zuvex/devt_map.h>
#include <zuvex/errno.h>
#include <zuvex/slab.h>

namespace {

// Finds the probe function for a device number by the range that holds it. devt_map_add links one
// record per major into the buckets, devt_map_lookup walks a bucket from narrow to wide, and
// devt_map_remove unlinks what an add made. They share the mutex that the map's creator supplied.
unsigned map_majors(u32 first, unsigned long count)
{
	unsigned n = MAJOR(static_cast<u32>(first + count - 1)) - MAJOR(first) + 1;
	return n > DEVT_MAP_BUCKETS ? DEVT_MAP_BUCKETS : n;
}

} // namespace

devt_map* devt_map_create(devt_probe_fn base_probe, mutex* lock)
{
	auto* map = kzalloc_obj<devt_map>(GFP_KERNEL);
	auto* base = kzalloc_obj<devt_probe>(GFP_KERNEL);
	if (!map || !base) {
		kfree(map);
		kfree(base);
		return nullptr;
	}
	// The end works out as 1 + (~0ul - 1) = ~0ul without wrapping, and count - 1 is just below the
	// starting best of devt_map_lookup, so this record can still be chosen.
	base->first = 1;
	base->count = ~0ul;
	base->probe = base_probe;
	for (auto& b : map->probes)
		b = base;
	map->lock = lock;
	return map;
}

int devt_map_add(devt_map* map, u32 first, unsigned long count, module* owner, devt_probe_fn probe,
	devt_lock_fn lock, void* data)
{
	unsigned n = map_majors(first, count);
	auto* p = kmalloc_array<devt_probe>(n, GFP_KERNEL);
	if (!p)
		return -ENOMEM;
	for (unsigned i = 0; i < n; i++)
		p[i] = { nullptr, first, count, owner, probe, lock, data };
	mutex_lock(map->lock);
	for (unsigned i = 0; i < n; i++) {
		devt_probe** s = &map->probes[(MAJOR(first) + i) % DEVT_MAP_BUCKETS];
		while (*s && (*s)->count < count)
			s = &(*s)->next;
		p[i].next = *s;
		*s = &p[i];
	}
	mutex_unlock(map->lock);
	return 0;
}

void devt_map_remove(devt_map* map, u32 first, unsigned long count)
{
	unsigned n = map_majors(first, count);
	devt_probe* found = nullptr;
	mutex_lock(map->lock);
	for (unsigned i = 0; i < n; i++) {
		for (devt_probe** s = &map->probes[(MAJOR(first) + i) % DEVT_MAP_BUCKETS]; *s; s = &(*s)->next) {
			devt_probe* p = *s;
			if (p->first == first && p->count == count) {
				*s = p->next;
				// devt_map_add filled the buckets in the same order, so the first match is the
				// start of its array, and freeing that frees all n records.
				if (!found)
					found = p;
				break;
			}
		}
	}
	mutex_unlock(map->lock);
	kfree(found);
}

kobject* devt_map_lookup(devt_map* map, u32 dev, int* index)
{
	unsigned long best = ~0ul;
retry:
	mutex_guard guard(map->lock);
	for (devt_probe* p = map->probes[MAJOR(dev) % DEVT_MAP_BUCKETS]; p; p = p->next) {
		if (p->first > dev || p->first + (p->count - 1) < dev)
			continue;
		// A retry accepts only a strictly narrower range, so the loop ends. If the default probe
		// returns null but has added a range of 256, 255 is below best and that record is tried.
		if (p->count - 1 >= best)
			break;
		best = p->count - 1;
		*index = static_cast<int>(dev - p->first);
		if (p->lock && p->lock(dev, p->data) < 0)
			continue;
		// Copied under the lock, as a removal may free p afterwards. The probe runs unlocked
		// because devt_map_add, if it calls it, takes the same mutex.
		devt_probe_fn probe = p->probe;
		void* data = p->data;
		guard.unlock();
		kobject* k = probe(dev, index, data);
		if (k)
			return k;
		goto retry;
	}
	return nullptr;
}
