// Output through a bundle: each element's SA rewrites the headers through
// its mode, counts the packet and runs its transform; the packet then
// moves on to the element's child until a plain route sends it.
#include <zuvex/bug.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/interrupt.h>
#include <zuvex/net/ip.h>
#include <zuvex/net/netdevice.h>
#include <zuvex/net/xfrm.h>
#include "xfrm_internal.h"

namespace {

constexpr u16 AF_INET_FAMILY = 2;

int xfrm_state_check_space(xfrm_state* x, skbuff* skb)
{
	dst* d = skb->dst;
	int nhead = d->extra_header_len + static_cast<int>(ll_reserved_space(d->device)) - skb_headroom(skb);
	int ntail = d->device->extra_tailroom - skb_tailroom(skb);
	(void)x;
	if (nhead > 0 || ntail > 0)
		return pskb_expand_head(skb, nhead > 0 ? nhead : 0, ntail > 0 ? ntail : 0, GFP_ATOMIC);
	return 0;
}

int xfrm_output_one(skbuff* skb, int err)
{
	if (err <= 0)
		goto resume;
	do {
		{
			xfrm_state* x = skb->dst->xfrm_state_ref;
			err = xfrm_state_check_space(x, skb);
			if (err)
				goto error_nolock;
			err = x->outer_mode->output(x, skb);
			if (err)
				goto error_nolock;
			{
				bh_guard bh;
				spin_guard g(&x->lock);
				err = xfrm_state_check_expire(x);
				if (err)
					goto error_nolock;
				if (x->type->flags & XFRM_TYPE_REPLAY_PROT) {
					u32 next = x->replay.oseq + 1;
					if (!next) {
						// Sequence numbers never wrap: the SA is used up.
						err = -EOVERFLOW;
						goto error_nolock;
					}
					x->replay.oseq = next;
					XFRM_SKB_CB(skb)->seq.output = next;
					// Replay events have no listener without a key-manager interface.
				}
				x->curlft.bytes += skb->len;
				x->curlft.packets++;
			}
			err = x->type->output(x, skb);
			if (err == -EINPROGRESS)
				return err;
		}
	resume:
		if (err)
			goto error_nolock;
		{
			dst* old = skb->dst;
			dst* child = dst_clone(old->child);
			skb->dst = child;
			dst_release(old);
			if (!child) {
				err = -EHOSTUNREACH;
				goto error_nolock;
			}
		}
	} while (skb->dst->xfrm_state_ref && !(skb->dst->xfrm_state_ref->outer_mode->flags & XFRM_MODE_FLAG_TUNNEL));
	return 0;

error_nolock:
	kfree_skb(skb);
	return err;
}

} // namespace

int xfrm_output_resume(skbuff* skb, int err)
{
	while ((err = xfrm_output_one(skb, err)) == 0) {
		err = skb->dst->ops->local_out(skb);
		if (err != 1)
			return err;
		if (!skb->dst->xfrm_state_ref)
			return dst_output(skb);
		// No post-routing hook runs between the elements of a bundle here:
		// the next pass starts at once.
		err = 1;
	}
	if (err == -EINPROGRESS)
		err = 0;
	return err;
}

namespace {

int xfrm_output2(skbuff* skb) { return xfrm_output_resume(skb, 1); }

int xfrm_output_gso(skbuff* skb)
{
	skbuff* segs = skb_gso_segment(skb, 0);
	kfree_skb(skb);
	if (IS_ERR(segs))
		return static_cast<int>(PTR_ERR(segs));
	while (segs) {
		skbuff* nskb = segs->next;
		segs->next = nullptr;
		int err = xfrm_output2(segs);
		if (err) {
			while ((segs = nskb)) {
				nskb = segs->next;
				segs->next = nullptr;
				kfree_skb(segs);
			}
			return err;
		}
		segs = nskb;
	}
	return 0;
}

} // namespace

int xfrm_output(skbuff* skb)
{
	if (skb_shinfo(skb)->gso_size)
		return xfrm_output_gso(skb);
	if (skb->ip_summed == CHECKSUM_PARTIAL) {
		int err = skb_checksum_help(skb);
		if (err) {
			kfree_skb(skb);
			return err;
		}
	}
	return xfrm_output2(skb);
}

int xfrm_inner_extract_output(xfrm_state* x, skbuff* skb)
{
	xfrm_mode* inner;
	if (x->sel.family)
		inner = x->inner_mode;
	else
		inner = skb->dst->ops->family == (x->props.family) ? x->inner_mode : x->inner_mode_iaf;
	if (!inner)
		return -EAFNOSUPPORT;
	return inner->afinfo->extract_output(x, skb);
}
