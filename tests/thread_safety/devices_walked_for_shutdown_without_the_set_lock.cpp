// Must be refused by the lock analysis: the shutdown of every device walked
// the devices' set from its tail without the set's lock, saving the
// previous entry while the current device's shutdown slept.  A device
// removed meanwhile (a hot-plug, a parent's shutdown taking its children
// down) left the walk on a freed entry.
#include <zuvex/device.h>
#include <zuvex/kobject.h>

void devices_shut_down_without_the_set_lock()
{
	for (list_head* p = devices_kset->list.prev; p != &devices_kset->list;) {
		list_head* prev = p->prev;
		device* d = kobj_to_dev(list_entry(p, &kobject::entry));
		if (d->drv && d->drv->shutdown)
			d->drv->shutdown(d);
		p = prev;
	}
}
