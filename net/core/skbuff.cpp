// Socket buffers: allocation and freeing (with fast-clone pairs), clones,
// copies, head expansion, the linear boundaries and the buffer queues.
#include <zuvex/net/dst.h>
#include <zuvex/net/skbuff.h>
#include <zuvex/net/xfrm.h>
#include <zuvex/net/core.h>
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/mm.h>
#include <zuvex/pagevec.h>
#include <zuvex/uaccess.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

// A packet is a descriptor (skbuff) over a data area that ends in a skb_data_info, and each has
// its own count: users for the descriptor, data_refs for the area. __alloc_skb builds both,
// skb_clone adds a descriptor over the same area, and the copy functions allocate a new one. When
// the last user goes, __kfree_skb releases the head state, then the data, then the descriptor, in
// that order because the earlier steps still read the descriptor. The plain queue functions take
// the queue's lock, while __skb_queue_purge leaves locking to its caller. skb_init must run before
// the first allocation, since it creates both caches.
kmem_cache* skbuff_head_cache;
kmem_cache* skbuff_fclone_cache;

namespace {

// Fields declared before tail are zeroed in one stroke when a descriptor is set up or recycled.
// Those from tail on keep their old contents and must be set by hand.
constexpr size_t SKB_CLEARABLE = __builtin_offsetof(skbuff, tail);

skb_fclone_pair* pair_of_first(skbuff* skb) { return container_of(skb, &skb_fclone_pair::first); }
skb_fclone_pair* pair_of_second(skbuff* skb) { return container_of(skb, &skb_fclone_pair::second); }

void skb_shinfo_reset(skb_data_info* sh)
{
	atomic_set(&sh->data_refs, 1);
	sh->frag_count = 0;
	sh->gso_size = sh->gso_segs = sh->gso_type = 0;
	sh->frag_ident = 0;
	sh->dma_map_count = 0;
	sh->frag_chain = nullptr;
}

void skb_drop_chain(skbuff* skb)
{
	skbuff* list = skb_shinfo(skb)->frag_chain;
	// The chain is detached first, and each next pointer is read before kfree_skb, which may free
	// the element that holds it.
	skb_shinfo(skb)->frag_chain = nullptr;
	while (list) {
		skbuff* n = list->next;
		kfree_skb(list);
		list = n;
	}
}

// Freeing step 2: the data area goes with its last reference.
void skb_release_data(skbuff* skb)
{
	// data_refs packs two counts: the low part counts all holders, the part above
	// SKB_DATAREF_SHIFT those that gave up the header. With one ordinary and one payload-only
	// holder it is (1 << SKB_DATAREF_SHIFT) + 2; the payload-only one subtracts from both parts
	// and leaves 1. A buffer that was never cloned is the sole holder and skips the atomic.
	if (skb->cloned) {
		int sub = skb->payload_only ? (1 << SKB_DATAREF_SHIFT) + 1 : 1;
		if (atomic_sub_return(sub, &skb_shinfo(skb)->data_refs) != 0)
			return;
	}
	skb_data_info* sh = skb_shinfo(skb);
	for (unsigned i = 0; i < sh->frag_count; i++)
		put_page(sh->frags[i].frag_page);
	if (sh->frag_chain)
		skb_drop_chain(skb);
	kfree(skb->head);
}

void skb_free_descriptor(skbuff* skb)
{
	// The state tells where the descriptor came from: its own cache, or the first or second half
	// of a pair. A pair is freed as one object, only when neither half is in use.
	switch (skb->clone_state) {
	case SKB_FCLONE_UNAVAILABLE:
		kmem_cache_free(skbuff_head_cache, skb);
		break;
	case SKB_FCLONE_ORIG: {
		skb_fclone_pair* p = pair_of_first(skb);
		if (atomic_dec_and_test(&p->pair_refs))
			kmem_cache_free(skbuff_fclone_cache, p);
		break;
	}
	case SKB_FCLONE_CLONE: {
		skb_fclone_pair* p = pair_of_second(skb);
		// This marks the second half as free for another fast clone. It has to precede the
		// decrement, after which the other half's release may free the whole pair.
		skb->clone_state = SKB_FCLONE_UNAVAILABLE;
		if (atomic_dec_and_test(&p->pair_refs))
			kmem_cache_free(skbuff_fclone_cache, p);
		break;
	}
	}
}

} // namespace

void skb_release_head_state(skbuff* skb)
{
	skb_dst_drop(skb);
	secpath_reset(skb);
	if (skb->destructor) {
		WARN_ON(in_irq());
		skb->destructor(skb);
		// skb_recycle_check and skb_morph go on using the descriptor after this call, so the
		// pointer is cleared to keep the destructor from running twice.
		skb->destructor = nullptr;
	}
}

skbuff* __alloc_skb(unsigned size, gfp_t gfp, int fclone, int node)
{
	(void)node;
	kmem_cache* cache = fclone ? skbuff_fclone_cache : skbuff_head_cache;
	auto* skb = static_cast<skbuff*>(kmem_cache_alloc(cache, gfp & ~GFP_ZONE_DMA));
	if (!skb)
		return nullptr;
	// The limit is tested before rounding up and adding the trailer, so a huge size cannot wrap to
	// a small allocation.
	if (size > KMALLOC_MAX_SIZE) {
		kmem_cache_free(cache, skb);
		return nullptr;
	}
	// If skb_data_align rounds to 64, a size of 100 becomes 128: end is data + 128, and the
	// skb_data_info sits right behind it.
	size = skb_data_align(size);
	auto* data = static_cast<unsigned char*>(kmalloc(size + sizeof(skb_data_info), gfp));
	if (!data) {
		kmem_cache_free(cache, skb);
		return nullptr;
	}
	memzero_fixed<SKB_CLEARABLE>(skb);
	skb->footprint = size + sizeof(skbuff);
	atomic_set(&skb->users, 1);
	skb->head = skb->data = skb->tail = data;
	skb->end = data + size;
	// skb_shinfo finds the trailer through end, so end must be set first.
	skb_shinfo_reset(skb_shinfo(skb));
	if (fclone) {
		skb_fclone_pair* p = pair_of_first(skb);
		skb->clone_state = SKB_FCLONE_ORIG;
		// On the second half this state means "not in use", which is what skb_clone looks for. The
		// pair count starts at 1 for the first half alone.
		p->second.clone_state = SKB_FCLONE_UNAVAILABLE;
		atomic_set(&p->pair_refs, 1);
	}
	return skb;
}

skbuff* __netdev_alloc_skb(net_device* dev, unsigned length, gfp_t gfp)
{
	skbuff* skb = __alloc_skb(length + NET_SKB_PAD, gfp, 0, -1);
	if (skb) {
		// The padding was added to the allocation, so the caller still has length bytes of room
		// after this headroom.
		skb_reserve(skb, NET_SKB_PAD);
		skb->dev = dev;
	}
	return skb;
}

skbuff* dev_alloc_skb(unsigned length) { return __netdev_alloc_skb(nullptr, length, GFP_ATOMIC); }

page* __netdev_alloc_page(net_device*, gfp_t gfp) { return alloc_page(gfp); }

void __kfree_skb(skbuff* skb)
{
	skb_release_head_state(skb);
	skb_release_data(skb);
	skb_free_descriptor(skb);
}

void kfree_skb(skbuff* skb)
{
	if (!skb)
		return;
	// A sole holder skips the atomic decrement, and any other caller goes on only if its decrement
	// reaches zero.
	if (atomic_read(&skb->users) != 1 && !atomic_dec_and_test(&skb->users))
		return;
	__kfree_skb(skb);
}

int skb_recycle_check(skbuff* skb, unsigned skb_size)
{
	// All refusals come before the first change, so a return of 0 leaves the buffer as it was and
	// still owned by the caller. The buffer must be linear, outside a pair, large enough and held
	// by nobody else.
	if (skb_is_nonlinear(skb) || skb->clone_state != SKB_FCLONE_UNAVAILABLE)
		return 0;
	if (static_cast<unsigned>(skb->end - skb->head) < skb_data_align(skb_size + NET_SKB_PAD))
		return 0;
	if (skb_shared(skb) || skb_cloned(skb))
		return 0;
	skb_release_head_state(skb);
	skb_shinfo_reset(skb_shinfo(skb));
	memzero_fixed<SKB_CLEARABLE>(skb);
	skb->data = skb->tail = skb->head + NET_SKB_PAD;
	return 1;
}

void skb_header_release(skbuff* skb)
{
	BUG_ON(skb->payload_only);
	skb->payload_only = 1;
	// Only the upper part grows, because this holder is already counted in the lower one.
	// skb_release_data later takes away both.
	atomic_add(1 << SKB_DATAREF_SHIFT, &skb_shinfo(skb)->data_refs);
}

// Cloning ----------------------------------------------------------------------

void skb_copy_metadata(skbuff* n, const skbuff* old)
{
	n->stamp = old->stamp;
	n->dev = old->dev;
	n->dst = dst_clone(old->dst);
	n->sec_path = secpath_get(old->sec_path);
	__builtin_memcpy(n->cb, old->cb, sizeof(old->cb));
	n->csum_start = old->csum_start;
	n->csum_offset = old->csum_offset;
	n->local_frag_ok = old->local_frag_ok;
	n->pkt_type = old->pkt_type;
	n->ip_summed = old->ip_summed;
	n->tx_queue = old->tx_queue;
	n->priority = old->priority;
	n->protocol = old->protocol;
	n->mark = old->mark;
	n->vlan_tag = old->vlan_tag;
	// These pointers still refer to the old data area. copy_skb_header shifts them when the new
	// buffer has an area of its own.
	n->transport_header = old->transport_header;
	n->network_header = old->network_header;
	n->mac_header = old->mac_header;
}

namespace {

// Cloning steps 2 to 4 into the descriptor n: the clone is the source's
// record (the metadata skb_copy_metadata takes and the boundaries) but for
// its own links, owner, destructor, reference count and allocation kind,
// so the record is copied whole and those are set after it; the route and
// the security path gain a reference.
skbuff* skb_clone_into(skbuff* n, skbuff* skb)
{
	// The allocation kind belongs to the memory n occupies, not to its contents. Without saving
	// it, the whole-record copy would make skb_free_descriptor return n to the wrong cache.
	const u8 own_state = n->clone_state;
	__builtin_memcpy(n, skb, sizeof(skbuff));
	n->next = n->prev = nullptr;
	n->sk = nullptr;
	n->dst = dst_clone(skb->dst);
	n->sec_path = secpath_get(skb->sec_path);
	// A payload-only source no longer vouches for its header, so the clone records the headroom at
	// this moment. Otherwise it inherits the recorded value.
	n->hdr_len = skb->payload_only ? skb_headroom(skb) : skb->hdr_len;
	n->cloned = 1;
	n->payload_only = 0;
	n->peeked = 0;
	n->clone_state = own_state;
	n->destructor = nullptr;
	atomic_set(&n->users, 1);
	atomic_inc(&skb_shinfo(skb)->data_refs);
	// Both sides need the flag, since skb_release_data looks at data_refs only when it is set. An
	// unmarked source would free the area under its clone.
	skb->cloned = 1;
	return n;
}

} // namespace

skbuff* skb_clone(skbuff* skb, gfp_t gfp)
{
	skbuff* n;
	// The fast path needs no allocation and cannot fail, but it serves one clone at a time. While
	// the second half is taken, further clones come from the head cache.
	if (skb->clone_state == SKB_FCLONE_ORIG && pair_of_first(skb)->second.clone_state == SKB_FCLONE_UNAVAILABLE) {
		skb_fclone_pair* p = pair_of_first(skb);
		n = &p->second;
		n->clone_state = SKB_FCLONE_CLONE;
		atomic_inc(&p->pair_refs);
	} else {
		n = static_cast<skbuff*>(kmem_cache_alloc(skbuff_head_cache, gfp));
		if (!n)
			return nullptr;
		n->clone_state = SKB_FCLONE_UNAVAILABLE;
	}
	return skb_clone_into(n, skb);
}

skbuff* skb_morph(skbuff* target, skbuff* source)
{
	// The target gives up its old route, security path, destructor and data, but its descriptor
	// memory stays in place and becomes a clone of source.
	skb_release_head_state(target);
	skb_release_data(target);
	return skb_clone_into(target, source);
}

namespace {

void copy_skb_header(skbuff* n, const skbuff* old)
{
	// Header pointers are absolute, so they move by the distance between the two data pointers. A
	// header 14 bytes before old->data ends up 14 bytes before n->data, and an unset one stays
	// null.
	long offset = n->data - old->data;
	skb_copy_metadata(n, old);
	if (old->transport_header)
		n->transport_header = old->transport_header + offset;
	if (old->network_header)
		n->network_header = old->network_header + offset;
	if (old->mac_header)
		n->mac_header = old->mac_header + offset;
	n->len = old->len;
	n->mac_len = old->mac_len;
	n->in_ifindex = old->in_ifindex;
	skb_shinfo(n)->gso_size = skb_shinfo(old)->gso_size;
	skb_shinfo(n)->gso_segs = skb_shinfo(old)->gso_segs;
	skb_shinfo(n)->gso_type = skb_shinfo(old)->gso_type;
}

} // namespace

skbuff* skb_copy(const skbuff* skb, gfp_t gfp)
{
	int headroom = skb_headroom(skb);
	// The result is fully linear, so the paged bytes need room too: a 256-byte area with data_len
	// 1000 asks for 1256.
	unsigned size = static_cast<unsigned>(skb->end - skb->head) + skb->data_len;
	skbuff* n = alloc_skb(size, gfp);
	if (!n)
		return nullptr;
	skb_reserve(n, headroom);
	skb_put(n, skb->len);
	// The negative offset starts the copy at head, so the headroom contents come along with the
	// packet.
	BUG_ON(skb_copy_bits(skb, -headroom, n->head, headroom + skb->len));
	copy_skb_header(n, skb);
	return n;
}

skbuff* pskb_copy(skbuff* skb, gfp_t gfp)
{
	skbuff* n = alloc_skb(static_cast<unsigned>(skb->end - skb->head), gfp);
	if (!n)
		return nullptr;
	skb_reserve(n, skb_headroom(skb));
	skb_put(n, skb_headlen(skb));
	// Only the linear part is duplicated, from data on; headroom contents are not copied. Pages
	// and chained buffers stay shared and gain a reference each, so only the linear bytes may be
	// changed freely.
	memcpy(n->data, skb->data, skb_headlen(skb));
	n->footprint += skb->data_len;
	n->data_len = skb->data_len;
	n->len = skb->len;
	skb_data_info* from = skb_shinfo(skb);
	skb_data_info* to = skb_shinfo(n);
	for (unsigned i = 0; i < from->frag_count; i++) {
		to->frags[i] = from->frags[i];
		get_page(from->frags[i].frag_page);
	}
	to->frag_count = from->frag_count;
	if (from->frag_chain) {
		to->frag_chain = from->frag_chain;
		for (skbuff* m = from->frag_chain; m; m = m->next)
			skb_get(m);
	}
	copy_skb_header(n, skb);
	return n;
}

skbuff* skb_copy_expand(const skbuff* skb, int newheadroom, int newtailroom, gfp_t gfp)
{
	skbuff* n = alloc_skb(newheadroom + skb->len + newtailroom, gfp);
	if (!n)
		return nullptr;
	int oldheadroom = skb_headroom(skb);
	skb_reserve(n, newheadroom);
	skb_put(n, skb->len);
	// Only headroom that exists on both sides can be copied, and it stays adjacent to the data.
	// Growing from 32 to 64 copies 32 bytes to n->data - 32 and leaves the first 32 bytes of the
	// new area unwritten.
	int head_copy = min_t<int>(oldheadroom, newheadroom);
	BUG_ON(skb_copy_bits(skb, -head_copy, n->data - head_copy, skb->len + head_copy));
	copy_skb_header(n, skb);
	n->csum_start += newheadroom - oldheadroom;
	return n;
}

skbuff* skb_realloc_headroom(skbuff* skb, unsigned headroom)
{
	// With 64 bytes of headroom and 128 wanted, delta is 64 and a clone is expanded by that much.
	// With enough headroom already, a copy with a private linear part will do. Either way the
	// caller's skb remains its own to free.
	int delta = static_cast<int>(headroom) - skb_headroom(skb);
	if (delta <= 0)
		return pskb_copy(skb, GFP_ATOMIC);
	skbuff* n = skb_clone(skb, GFP_ATOMIC);
	if (n && pskb_expand_head(n, skb_data_align(delta), 0, GFP_ATOMIC)) {
		kfree_skb(n);
		n = nullptr;
	}
	return n;
}

int pskb_expand_head(skbuff* skb, int nhead, int ntail, gfp_t gfp)
{
	BUG_ON(nhead < 0);
	// The pointers in this descriptor are about to change, which another holder of the same
	// descriptor would not expect. Clones are fine, because they have descriptors of their own.
	BUG_ON(skb_shared(skb));
	unsigned size = skb_data_align(static_cast<unsigned>(skb->end - skb->head) + nhead + ntail);
	auto* data = static_cast<unsigned char*>(kmalloc(size + sizeof(skb_data_info), gfp));
	if (!data)
		return -ENOMEM;
	memcpy(data + nhead, skb->head, skb->tail - skb->head);
	memcpy(data + size, skb->end, sizeof(skb_data_info));
	skb_data_info* sh = skb_shinfo(skb);
	// References for the new trailer are taken before the old area is released. If this was the
	// last holder, the release would otherwise free the pages and chained buffers just copied.
	for (unsigned i = 0; i < sh->frag_count; i++)
		get_page(sh->frags[i].frag_page);
	for (skbuff* m = sh->frag_chain; m; m = m->next)
		skb_get(m);
	skb_release_data(skb);
	// off spans two separate allocations and includes nhead, so adding it to an old pointer lands
	// on the same byte in the new area. It must be computed before head is overwritten.
	long off = (data + nhead) - skb->head;
	skb->head = data;
	skb->data += off;
	skb->end = data + size;
	skb->tail += off;
	if (skb->transport_header)
		skb->transport_header += off;
	if (skb->network_header)
		skb->network_header += off;
	if (skb->mac_header)
		skb->mac_header += off;
	skb->csum_start += nhead;
	skb->cloned = 0;
	skb->payload_only = 0;
	skb->hdr_len = 0;
	// The trailer was copied together with the old area's count, but the new area has exactly one
	// holder.
	atomic_set(&skb_shinfo(skb)->data_refs, 1);
	return 0;
}

// Boundaries ---------------------------------------------------------------------

namespace {

void skb_boundary_panic(const char* which, skbuff* skb, int sz, void* here)
{
	printk(KERN_EMERG "%s: text:%p len:%d put:%d head:%p data:%p tail:%#lx end:%#lx dev:%s\n", which, here,
		skb->len, sz, skb->head, skb->data, reinterpret_cast<unsigned long>(skb->tail),
		reinterpret_cast<unsigned long>(skb->end), skb->dev ? net_device_name(skb->dev) : "<NULL>");
	BUG();
}

} // namespace

void skb_over_panic(skbuff* skb, int sz, void* here) { skb_boundary_panic("skb_over_panic", skb, sz, here); }
void skb_under_panic(skbuff* skb, int sz, void* here) { skb_boundary_panic("skb_under_panic", skb, sz, here); }

void skb_pull_past_linear(skbuff* skb, unsigned n)
{
	printk(KERN_EMERG "skb_pull: %u bytes past the linear part (len:%u data_len:%u)\n", n, skb->len + n,
		skb->data_len);
	BUG();
}

unsigned char* skb_pull_rcsum(skbuff* skb, unsigned n)
{
	BUG_ON(n > skb->len);
	// The pull must stay within the linear part: with len 1000 and data_len 900, n may be at most
	// 100.
	BUG_ON(skb->len - n < skb->data_len);
	// The bytes are subtracted from the checksum while data still points at them, before skb_pull
	// moves it on.
	if (skb->ip_summed == CHECKSUM_COMPLETE)
		skb->csum = csum_sub(skb->csum, csum_partial(skb->data, n, 0));
	return skb_pull(skb, n);
}

void skb_trim(skbuff* skb, unsigned n)
{
	if (n >= skb->len)
		return;
	// Moving tail can shorten only linear data, so a buffer with paged or chained data is left
	// unchanged with a warning.
	if (WARN_ON(skb_is_nonlinear(skb)))
		return;
	skb->len = n;
	skb->tail = skb->data + n;
}

void skb_add_rx_frag(skbuff* skb, int i, page* pg, int offset, int size)
{
	skb_fill_page_desc(skb, i, pg, offset, size);
	// The fragment counts in both len and data_len, so the linear length, their difference, stays
	// the same.
	skb->len += size;
	skb->data_len += size;
	skb->footprint += size;
}

bool skb_partial_csum_set(skbuff* skb, u16 start, u16 off)
{
	// len is tested against 2 first because it is unsigned and len - 2 would wrap. The two-byte
	// checksum field must end within the packet: for len 100, start 34 and off 16 pass, as 50 is
	// at most 98.
	if (skb->len < 2 || start > skb->len - 2 || static_cast<unsigned>(start) + off > skb->len - 2) {
		if (net_ratelimit())
			printk(KERN_WARNING "bad partial csum: csum=%u/%u len=%u\n", start, off, skb->len);
		return false;
	}
	skb->ip_summed = CHECKSUM_PARTIAL;
	// csum_start is counted from head, not data: a headroom of 64 and start 34 give 98.
	// csum_offset stays relative to that start.
	skb->csum_start = skb_headroom(skb) + start;
	skb->csum_offset = off;
	return true;
}

void __skb_warn_lro_forwarding(const skbuff* skb)
{
	if (net_ratelimit())
		printk(KERN_WARNING "%s: received packets cannot be forwarded while LRO is enabled\n",
			skb->dev ? net_device_name(skb->dev) : "<NULL>");
}

// Queues -------------------------------------------------------------------------

void __skb_queue_purge(skb_list* q)
{
	while (skbuff* skb = __skb_dequeue(q))
		kfree_skb(skb);
}

void skb_queue_head(skb_list* q, skbuff* skb)
{
	spin_irqsave_guard g(&q->lock);
	__skb_queue_head(q, skb);
}

void skb_queue_tail(skb_list* q, skbuff* skb)
{
	spin_irqsave_guard g(&q->lock);
	__skb_queue_tail(q, skb);
}

skbuff* skb_dequeue(skb_list* q)
{
	spin_irqsave_guard g(&q->lock);
	return __skb_dequeue(q);
}

skbuff* skb_dequeue_tail(skb_list* q)
{
	spin_irqsave_guard g(&q->lock);
	// Peeking and unlinking share one lock hold, so no other caller can take the same buffer in
	// between. An empty queue gives null.
	skbuff* skb = skb_peek_tail(q);
	if (skb)
		__skb_unlink(skb, q);
	return skb;
}

void skb_insert(skbuff* old, skbuff* n, skb_list* q)
{
	spin_irqsave_guard g(&q->lock);
	// old must already be on q. Its neighbour is read under the lock, since a concurrent insert or
	// unlink could change it.
	__skb_insert(n, old->prev, old, q);
}

void skb_append(skbuff* old, skbuff* n, skb_list* q)
{
	spin_irqsave_guard g(&q->lock);
	__skb_insert(n, old, old->next, q);
}

void skb_unlink(skbuff* skb, skb_list* q)
{
	spin_irqsave_guard g(&q->lock);
	__skb_unlink(skb, q);
}

void skb_queue_purge(skb_list* q)
{
	// The lock is taken for each dequeue and is not held during kfree_skb, so a destructor may use
	// the queue. Buffers added meanwhile are purged too.
	while (skbuff* skb = skb_dequeue(q))
		kfree_skb(skb);
}

void __init skb_init()
{
	// SLAB_PANIC_IF_FAILED stops the boot on failure, so the allocation paths need not check the
	// cache pointers.
	skbuff_head_cache = kmem_cache_create("skbuff_head_cache", sizeof(skbuff), 0,
		SLAB_HW_ALIGN | SLAB_PANIC_IF_FAILED, nullptr);
	skbuff_fclone_cache = kmem_cache_create("skbuff_fclone_cache", sizeof(skb_fclone_pair), 0,
		SLAB_HW_ALIGN | SLAB_PANIC_IF_FAILED, nullptr);
}
