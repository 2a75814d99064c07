// Must be refused by the lock analysis: a terminal's and its driver's
// references changed by plain increments and decrements with preemption
// on, as tty_kref_get, tty_kref_put and the driver's did before (the
// controlling-terminal changes, the ports and the opens take and put them
// with no one lock held: a lost update freed a terminal still in use).
#include <zuvex/tty.h>

void tty_ref_with_preemption_on(tty* tp)
{
	tp->refcount++;
	tp->driver->refcount--;
}
