// Priority-sorted lists: every node is on the node list in ascending
// priority (insertion order among equals); the first node of each
// priority is also on the priority list, so a walk of that list sees one
// node per distinct priority.
#pragma once
#include <zuvex/list.h>

struct plist_anchor {
	list_head prio_list;
	list_head node_list;
};

struct plist_member {
	int prio;
	list_head prio_list;
	list_head node_list;
};

inline void plist_head_init(plist_anchor* head)
{
	INIT_LIST_HEAD(&head->prio_list);
	INIT_LIST_HEAD(&head->node_list);
}

inline void plist_node_init(plist_member* node, int prio)
{
	node->prio = prio;
	INIT_LIST_HEAD(&node->prio_list);
	INIT_LIST_HEAD(&node->node_list);
}

[[nodiscard]] inline bool plist_head_empty(const plist_anchor* head) { return list_empty(&head->node_list); }
[[nodiscard]] inline bool plist_node_empty(const plist_member* node) { return list_empty(&node->node_list); }
// The lowest-priority-value node of a non-empty list.
inline plist_member* plist_first(const plist_anchor* head)
{
	return container_of(head->node_list.next, &plist_member::node_list);
}

void plist_insert(plist_member* node, plist_anchor* head);
void plist_remove(plist_member* node, plist_anchor* head);
