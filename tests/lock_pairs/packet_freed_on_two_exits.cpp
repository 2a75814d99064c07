// Must be refused by check-lock-pairs --puts: a received buffer freed by
// hand on each refusal (the shape that leaked a buffer when a new check
// was added without its kfree_skb); skb_ref frees it on every exit.
#include <zuvex/errno.h>
#include <zuvex/net/skbuff.h>

int deliver_short_frame(skbuff* skb, skbuff_head* queue)
{
	if (skb->len < 14) {
		kfree_skb(skb);
		return -EINVAL;
	}
	if (skb->len > 1514) {
		kfree_skb(skb);
		return -EMSGSIZE;
	}
	skb_queue_tail(queue, skb);
	return 0;
}
