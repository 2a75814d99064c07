// Must be refused by the lock analysis: a character device's reference
// taken by an open with preemption on, as before its fix (opens and closes
// of one device preempted each other, lost an update and freed the record
// still in use: an open linked its inode into the freed record's list).
#include <zuvex/cdev.h>

cdev* cdev_get_with_preemption_on(cdev* c)
{
	if (c->refcount > 0)
		c->refcount++;
	return c;
}
