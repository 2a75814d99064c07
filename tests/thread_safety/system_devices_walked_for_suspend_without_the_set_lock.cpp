// Must be refused by the lock analysis: the system devices' suspend and
// resume walked the classes' set and each class's devices without the
// sets' locks while the callbacks (which may sleep) ran; a class or device
// a module removed meanwhile left the walk on an unlinked entry (a device
// taken out under its own callback sent the walk round it for ever).
#include <zuvex/kobject.h>
#include <zuvex/sysdev.h>

int system_devices_counted_without_the_set_lock(kset* system_kset)
{
	int n = 0;
	list_for_each(c, &system_kset->list) {
		sysdev_class* cls = container_of(to_kset(list_entry(c, &kobject::entry)), &sysdev_class::kset_);
		list_for_each(p, &cls->kset_.list)
			n++;
	}
	return n;
}
