// Must be refused by the lock analysis: a bearer's block reset each of its
// links under the link's node lock while holding the bearer lock.  The
// send and congestion paths take the bearer lock inside a node lock, so
// the two orders together could each wait on the lock the other holds.
#include <zuvex/net/tipc_bearer.h>
#include <zuvex/net/tipc_link.h>
#include <zuvex/net/tipc_node.h>

void bearer_blocked_resetting_links_under_its_lock(tipc_bearer* b)
{
	spin_guard bg(&b->lock);
	b->blocked = 1;
	list_for_each(pos, &b->links) {
		tipc_link* l = container_of(pos, &tipc_link::link_list);
		spin_guard ng(&l->owner->lock);
		tipc_link_reset(l);
	}
}
