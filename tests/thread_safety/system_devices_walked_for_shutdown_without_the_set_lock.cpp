// Must be refused by the lock analysis: the system devices' shutdown pass
// walked the classes' set and each class's devices with only the drivers'
// mutex held, which their registration does not take around the sets'
// changes; a class or device a module removed while a shutdown callback
// slept left the walk on an unlinked entry.
#include <zuvex/kobject.h>
#include <zuvex/sysdev.h>

void system_devices_shut_down_without_the_set_lock(kset* system_kset)
{
	for (list_head* c = system_kset->list.prev; c != &system_kset->list; c = c->prev) {
		sysdev_class* cls = container_of(to_kset(list_entry(c, &kobject::entry)), &sysdev_class::kset_);
		list_for_each(p, &cls->kset_.list)
			if (cls->shutdown)
				(void)cls->shutdown(container_of(list_entry(p, &kobject::entry), &sysdev::kobj));
	}
}
