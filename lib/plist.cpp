// Priority-sorted lists: insertion walks only the distinct priorities.
#include <zuvex/bug.h>
#include <zuvex/plist.h>

void plist_insert(plist_member* node, plist_anchor* head)
{
	WARN_ON(!plist_node_empty(node));
	list_head* p = head->prio_list.next;
	for (; p != &head->prio_list; p = p->next) {
		plist_member* iter = container_of(p, &plist_member::prio_list);
		if (node->prio < iter->prio)
			break;
		if (node->prio == iter->prio) {
			// After the last node of this priority: before the next
			// group's first node (or the end).
			list_head* next = p->next;
			list_head* before = next == &head->prio_list ? &head->node_list
				: &container_of(next, &plist_member::prio_list)->node_list;
			list_add_tail(&node->node_list, before);
			return;
		}
	}
	list_head* before = p == &head->prio_list ? &head->node_list
		: &container_of(p, &plist_member::prio_list)->node_list;
	list_add_tail(&node->prio_list, p);
	list_add_tail(&node->node_list, before);
}

void plist_remove(plist_member* node, plist_anchor* head)
{
	if (!list_empty(&node->prio_list)) {
		// The next node of the same priority represents the group now.
		list_head* n = node->node_list.next;
		if (n != &head->node_list) {
			plist_member* next = container_of(n, &plist_member::node_list);
			if (next->prio == node->prio)
				list_add(&next->prio_list, &node->prio_list);
		}
		list_del_init(&node->prio_list);
	}
	list_del_init(&node->node_list);
}
