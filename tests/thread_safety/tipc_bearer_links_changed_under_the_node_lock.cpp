// Must be refused by the lock analysis: a link put on its bearer's link
// list under its node's lock.  The congestion paths move links between
// that list and the congested list under the bearer lock; a node lock
// excludes none of them (another node's link on the same bearer moves
// under another node lock), so the list's pointers could be changed by
// two paths at once.  The bearer's shut-down walked both lists with
// neither lock.
#include <zuvex/net/tipc_bearer.h>
#include <zuvex/net/tipc_link.h>
#include <zuvex/net/tipc_node.h>

void link_listed_under_the_node_lock(tipc_bearer* b, tipc_link* l)
{
	spin_guard g(&l->owner->lock);
	list_add_tail(&l->link_list, &b->links);
}

int links_counted_without_the_bearer_lock(tipc_bearer* b)
{
	int n = 0;
	list_for_each(pos, &b->links)
		n++;
	return n;
}
