// The per-clock queue of pending hrtimers: a red-black tree ordered by
// expiry, with the leftmost node cached.
#include <zuvex/hrtimer.h>

bool hrtimer_queue_insert(hrtimer_clock* clock, hrtimer* timer)
{
	rbtree_node** link = &clock->active.rb_node;
	rbtree_node* parent = nullptr;
	bool leftmost = true;
	// Equal expiries go right, so they run in the order they were queued.
	while (*link) {
		parent = *link;
		if (timer->expires < hrtimer_of(parent)->expires) {
			link = &parent->rb_left;
		} else {
			link = &parent->rb_right;
			leftmost = false;
		}
	}
	if (leftmost)
		clock->first = &timer->node;
	rb_link_node(&timer->node, parent, link);
	rb_insert_color(&timer->node, &clock->active);
	return leftmost;
}

void hrtimer_queue_erase(hrtimer_clock* clock, hrtimer* timer)
{
	if (clock->first == &timer->node)
		clock->first = rb_next(&timer->node);
	rb_erase(&timer->node, &clock->active);
}

hrtimer* hrtimer_queue_next(hrtimer_clock*, hrtimer* timer)
{
	rbtree_node* n = rb_next(&timer->node);
	return n ? hrtimer_of(n) : nullptr;
}
