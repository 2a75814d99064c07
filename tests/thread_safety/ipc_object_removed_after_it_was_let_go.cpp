// Must be refused by the lock analysis: an object taken out of its table
// after its lock was let go, where a lookup by slot could find it half
// removed.
#include <zuvex/ipc.h>

void remove_late(ipc_id_table* t, int id) __must_hold(&t->rw_mutex)
{
	ipc_locked q(t, id, ipc_for_change);
	if (!q)
		return;
	q.unlock();
	ipc_id_remove(t, q);
}
