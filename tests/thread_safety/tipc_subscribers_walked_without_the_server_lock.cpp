// Must be refused by the lock analysis: the topology server's stop walked
// its subscriber list without the server lock, saving each next entry
// while it shut the current one down with preemption possible.  A
// subscriber whose peer closed meanwhile was shut down and freed by its
// own connection's event, and the walk went on through the freed entry.
#include "../../net/tipc/subscr_internal.h"

int subscribers_counted_without_the_server_lock()
{
	int n = 0;
	list_for_each_safe(pos, nx, &tipc_topsrv.subscriber_list) {
		(void)container_of(pos, &tipc_subscriber::subscriber_list);
		n++;
	}
	return n;
}

void subscription_counted_without_the_server_lock() { tipc_topsrv.subscription_count++; }
