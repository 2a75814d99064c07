// The per-clock queue of pending hrtimers, ordered by expiry.
//
// A sorted doubly linked list through the node's left (previous) and right
// (next) words: O(n) insertion, O(1) removal and leftmost lookup.  The
// red-black tree of the core library replaces it behind this same
// interface once it is available.
#include <zuvex/hrtimer.h>

bool hrtimer_queue_insert(hrtimer_clock* clock, hrtimer* timer)
{
	hrtimer_node* n = &timer->node;
	hrtimer_node* prev = nullptr;
	hrtimer_node* cur = clock->active.node;
	// Equal expiries go after the ones queued earlier.
	while (cur && !(timer->expires < hrtimer_of(cur)->expires)) {
		prev = cur;
		cur = cur->right;
	}
	n->left = prev;
	n->right = cur;
	n->parent_color = 0;
	if (cur)
		cur->left = n;
	if (prev)
		prev->right = n;
	else
		clock->active.node = n;
	if (!prev) {
		clock->first = n;
		return true;
	}
	return false;
}

void hrtimer_queue_erase(hrtimer_clock* clock, hrtimer* timer)
{
	hrtimer_node* n = &timer->node;
	if (n->left)
		n->left->right = n->right;
	else
		clock->active.node = n->right;
	if (n->right)
		n->right->left = n->left;
	if (clock->first == n)
		clock->first = n->right;
	n->left = n->right = nullptr;
}

hrtimer* hrtimer_queue_next(hrtimer_clock*, hrtimer* timer)
{
	return timer->node.right ? hrtimer_of(timer->node.right) : nullptr;
}
