// Must be refused by the lock analysis: an object handle let go for a
// sleep and, on the path that finds the object removed, let go once more
// (the double unlock that hand-paired object locks made easy to write).
#include <zuvex/errno.h>
#include <zuvex/ipc.h>
#include <zuvex/sched.h>

int wait_for_a_change(ipc_id_table* t, int id)
{
	ipc_locked q(t, id, ipc_find::id);
	if (!q)
		return q.error();
	q.unlock();
	schedule();
	if (q->deleted) {
		q.unlock();
		return -EIDRM;
	}
	q.lock();
	return 0;
}
