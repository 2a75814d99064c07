// Paged socket-buffer data: trimming, linearising, padding, splitting,
// moving fragments between buffers and making data writable.
#include <zuvex/net/skbuff.h>
#include <zuvex/net/sock.h>
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/highmem.h>
#include <zuvex/mm.h>
#include <zuvex/pagevec.h>
#include <zuvex/uaccess.h>
#include <zuvex/string.h>

// Edits the paged part of a socket buffer, whose bytes run through the linear area, then the page
// fragments, then the buffers on the chain. Throughout, len counts the whole and data_len what
// lies behind the linear area, and a fragment slot carries one page reference that moves, is added
// or is dropped with it. Trimming, pulling and shifting first give a cloned buffer its own head
// through pskb_expand_head, and fetch the shared info afterwards because that call replaces it.
// The copy-on-write path builds on __pskb_pull_tail.
int ___pskb_trim(skbuff* skb, unsigned n)
{
	unsigned offset = skb_headlen(skb);
	if (skb_cloned(skb)) {
		int err = pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
		if (err)
			return err;
	}
	skb_data_info* sh = skb_shinfo(skb);
	unsigned nfrags = sh->frag_count;
	unsigned i = 0;
	// With 100 linear bytes and fragments of 200 and 300, n = 250 cuts the first to 150 and leaves
	// i = 1, so the second is released below. If n falls in the linear part, i stays 0 and all
	// fragments go.
	if (offset < n) {
		for (; i < nfrags; i++) {
			unsigned end = offset + sh->frags[i].size;
			if (end < n) {
				offset = end;
				continue;
			}
			sh->frags[i++].size = n - offset;
			offset = n;
			break;
		}
	}
	for (unsigned k = i; k < nfrags; k++)
		put_page(sh->frags[k].frag_page);
	sh->frag_count = i;

	if (offset < n) {
		// The cut lies in the chain.
		skbuff** fragp = &sh->frag_chain;
		skbuff* frag;
		while ((frag = *fragp)) {
			unsigned end = offset + frag->len;
			// Trimming edits the member, so a shared one is first replaced in the chain by a
			// clone; next is copied before the old reference is dropped.
			if (skb_shared(frag)) {
				skbuff* nfrag = skb_clone(frag, GFP_ATOMIC);
				if (!nfrag)
					return -ENOMEM;
				nfrag->next = frag->next;
				kfree_skb(frag);
				frag = nfrag;
				*fragp = frag;
			}
			if (end < n) {
				offset = end;
				fragp = &frag->next;
				continue;
			}
			if (end > n) {
				int err = pskb_trim(frag, n - offset);
				if (err)
					return err;
			}
			skbuff* rest = frag->next;
			frag->next = nullptr;
			while (rest) {
				skbuff* nx = rest->next;
				kfree_skb(rest);
				rest = nx;
			}
			break;
		}
	} else {
		skbuff* rest = sh->frag_chain;
		sh->frag_chain = nullptr;
		while (rest) {
			skbuff* nx = rest->next;
			kfree_skb(rest);
			rest = nx;
		}
	}
	if (n > skb_headlen(skb)) {
		// data_len has to be adjusted while len still holds the old total.
		skb->data_len -= skb->len - n;
		skb->len = n;
	} else {
		skb->len = n;
		skb->data_len = 0;
		skb->tail = skb->data + n;
	}
	return 0;
}

namespace {

int skb_frag_bytes(const skbuff* skb)
{
	int n = 0;
	const skb_data_info* sh = skb_shinfo(skb);
	for (unsigned i = 0; i < sh->frag_count; i++)
		n += sh->frags[i].size;
	return n;
}

// Removes n bytes from the front of a buffer that may be paged.
bool pskb_pull(skbuff* skb, unsigned n)
{
	if (!pskb_may_pull(skb, n))
		return false;
	return skb_pull(skb, n) != nullptr;
}

} // namespace

// Copies delta bytes from the paged part to the tail, then releases the places they came from; len
// stays the same. delta must not exceed data_len, or the copy fails into BUG_ON. Returns the new
// tail, or null with tail and data_len unmoved.
unsigned char* __pskb_pull_tail(skbuff* skb, int delta)
{
	// Shortage of tail room: 20 free bytes and a delta of 50 give 30, so the head grows by 158.
	int eat = static_cast<int>(skb->tail + delta - skb->end);
	if (eat > 0 || skb_cloned(skb)) {
		if (pskb_expand_head(skb, 0, eat > 0 ? eat + 128 : 0, GFP_ATOMIC))
			return nullptr;
	}
	BUG_ON(skb_copy_bits(skb, skb_headlen(skb), skb->tail, delta));

	skb_data_info* sh = skb_shinfo(skb);
	// The bytes beyond the fragments came from the chain.
	eat = delta - skb_frag_bytes(skb);
	if (eat > 0) {
		skbuff* list = sh->frag_chain;
		skbuff* clone = nullptr;
		// Ends as the first original member that stays in the chain. With eat = 200 and members of
		// 150 and 100, the first goes whole and the second loses 50 bytes from its front.
		skbuff* insp = nullptr;
		do {
			BUG_ON(!list);
			if (static_cast<int>(list->len) <= eat) {
				eat -= list->len;
				list = list->next;
				insp = list;
			} else {
				// A shared member is not shortened in place: its clone is pulled, and insp points
				// past it so that the loop below drops the chain's reference to the original.
				if (skb_shared(list)) {
					clone = skb_clone(list, GFP_ATOMIC);
					if (!clone)
						return nullptr;
					insp = list->next;
					list = clone;
				} else {
					insp = list;
				}
				if (!pskb_pull(list, eat)) {
					kfree_skb(clone);
					return nullptr;
				}
				break;
			}
		} while (eat);
		while ((list = sh->frag_chain) != insp) {
			sh->frag_chain = list->next;
			kfree_skb(list);
		}
		if (clone) {
			clone->next = list;
			sh->frag_chain = clone;
		}
	}
	// Drop the fragments consumed whole and shorten the first kept one.
	eat = delta;
	unsigned k = 0;
	for (unsigned i = 0; i < sh->frag_count; i++) {
		if (static_cast<int>(sh->frags[i].size) <= eat) {
			put_page(sh->frags[i].frag_page);
			eat -= sh->frags[i].size;
		} else {
			sh->frags[k] = sh->frags[i];
			if (eat > 0) {
				sh->frags[k].page_offset += eat;
				sh->frags[k].size -= eat;
				eat = 0;
			}
			k++;
		}
	}
	sh->frag_count = k;
	skb->tail += delta;
	skb->data_len -= delta;
	return skb->tail;
}

// Zeroes pad bytes behind the data without counting them in len. On failure the buffer is freed,
// so the caller must not touch it again.
int skb_pad(skbuff* skb, int pad)
{
	if (!skb_cloned(skb) && skb_tailroom(skb) >= pad) {
		memset(skb->data + skb->len, 0, pad);
		return 0;
	}
	// The paged bytes need room too, as they are linearised next: data_len 100, pad 20 and 50 free
	// bytes give 70.
	int ntail = skb->data_len + pad - (skb->end - skb->tail);
	int err = 0;
	if (ntail > 0 || skb_cloned(skb))
		err = pskb_expand_head(skb, 0, ntail > 0 ? ntail : 0, GFP_ATOMIC);
	if (!err && skb_linearize(skb))
		err = -ENOMEM;
	if (err) {
		kfree_skb(skb);
		return err;
	}
	memset(skb->data + skb->len, 0, pad);
	return 0;
}

void skb_split(skbuff* skb, skbuff* skb1, u32 len)
{
	u32 pos = skb_headlen(skb);
	skb_data_info* sh = skb_shinfo(skb);
	skb_data_info* sh1 = skb_shinfo(skb1);
	if (len < pos) {
		memcpy(skb_put(skb1, pos - len), skb->data + len, pos - len);
		// The page references travel with the slots; zeroing the count in skb ends its claim to
		// them.
		for (unsigned i = 0; i < sh->frag_count; i++)
			sh1->frags[i] = sh->frags[i];
		sh1->frag_count = sh->frag_count;
		sh->frag_count = 0;
		skb1->data_len = skb->data_len;
		skb1->len += skb1->data_len;
		skb->data_len = 0;
		skb->len = len;
		skb->tail = skb->data + len;
		return;
	}
	unsigned nfrags = sh->frag_count;
	unsigned k = 0;
	sh->frag_count = 0;
	skb1->len = skb1->data_len = skb->len - len;
	skb->len = len;
	skb->data_len = len - pos;
	for (unsigned i = 0; i < nfrags; i++) {
		u32 size = sh->frags[i].size;
		// With 100 linear bytes, two fragments of 200 and len = 250, the first is split 150 to 50
		// and the second moves whole, along with its reference.
		if (pos + size > len) {
			sh1->frags[k] = sh->frags[i];
			if (pos < len) {
				// The fragment straddles the cut: both keep a part.
				get_page(sh->frags[i].frag_page);
				sh1->frags[k].page_offset += len - pos;
				sh1->frags[k].size -= len - pos;
				sh->frags[i].size = len - pos;
				sh->frag_count++;
			}
			k++;
		} else {
			sh->frag_count++;
		}
		pos += size;
	}
	sh1->frag_count = k;
}

// Shifts bytes from the front of from to the end of to. Returns shiftlen, or 0 when slots or
// memory run short; both are settled before a slot changes. from must have no linear bytes.
int skb_move_paged_data(skbuff* to, skbuff* from, int shiftlen)
{
	BUG_ON(shiftlen > static_cast<int>(from->len) || skb_headlen(from));
	skb_data_info* st = skb_shinfo(to);
	skb_data_info* sf = skb_shinfo(from);
	int todo = shiftlen;
	unsigned from_i = 0;
	int to_i = st->frag_count;
	skb_frag* fragto = to_i ? &st->frags[to_i - 1] : nullptr;
	skb_frag* fragfrom = &sf->frags[0];
	bool contiguous = fragto && sf->frag_count && fragto->frag_page == fragfrom->frag_page &&
		fragto->page_offset + fragto->size == fragfrom->page_offset;
	// Strictly less: an equal length takes the path below, so no empty fragment is left in from.
	if (contiguous && shiftlen < static_cast<int>(fragfrom->size)) {
		if (skb_cloned(to) && pskb_expand_head(to, 0, 0, GFP_ATOMIC))
			return 0;
		if (skb_cloned(from) && pskb_expand_head(from, 0, 0, GFP_ATOMIC))
			return 0;
		st = skb_shinfo(to);
		sf = skb_shinfo(from);
		st->frags[to_i - 1].size += shiftlen;
		sf->frags[0].size -= shiftlen;
		sf->frags[0].page_offset += shiftlen;
		goto onlymerged;
	}
	{
		// Count what is needed in to: a merge of the first saves a slot.
		int need = 0;
		int left = shiftlen;
		// For shiftlen 1000 and fragments of 400 and 800, need is 2, or 1 if the 400 bytes
		// continue the last fragment of to.
		for (unsigned i = 0; i < sf->frag_count && left > 0; i++) {
			if (!(i == 0 && contiguous))
				need++;
			left -= sf->frags[i].size;
		}
		if (to_i + need > static_cast<int>(MAX_SKB_FRAGS))
			return 0;
		if (skb_cloned(to) && pskb_expand_head(to, 0, 0, GFP_ATOMIC))
			return 0;
		if (skb_cloned(from) && pskb_expand_head(from, 0, 0, GFP_ATOMIC))
			return 0;
		st = skb_shinfo(to);
		sf = skb_shinfo(from);
		if (contiguous) {
			st->frags[to_i - 1].size += sf->frags[0].size;
			todo -= sf->frags[0].size;
			// The last fragment of to already holds a reference on this page, so the one from held
			// is surplus.
			put_page(sf->frags[0].frag_page);
			from_i++;
		}
		while (todo > 0 && from_i < sf->frag_count) {
			skb_frag* f = &sf->frags[from_i];
			if (to_i == static_cast<int>(MAX_SKB_FRAGS))
				return 0;
			skb_frag* t = &st->frags[to_i];
			if (todo >= static_cast<int>(f->size)) {
				*t = *f;
				todo -= f->size;
				from_i++;
				to_i++;
			} else {
				get_page(f->frag_page);
				t->frag_page = f->frag_page;
				t->page_offset = f->page_offset;
				t->size = todo;
				f->page_offset += todo;
				f->size -= todo;
				todo = 0;
				to_i++;
				break;
			}
		}
		st->frag_count = to_i;
		unsigned k = 0;
		for (unsigned i = from_i; i < sf->frag_count; i++)
			sf->frags[k++] = sf->frags[i];
		sf->frag_count = k;
	}
onlymerged:
	to->ip_summed = CHECKSUM_PARTIAL;
	from->ip_summed = CHECKSUM_PARTIAL;
	from->len -= shiftlen;
	from->data_len -= shiftlen;
	from->footprint -= shiftlen;
	to->len += shiftlen;
	to->data_len += shiftlen;
	to->footprint += shiftlen;
	return shiftlen;
}

int skb_cow_data(skbuff* skb, int tailbits, skbuff** trailer)
{
	// A clone without fragments pulls zero bytes here, which still gets it a private head.
	if ((skb_cloned(skb) || skb_shinfo(skb)->frag_count) && !__pskb_pull_tail(skb, skb_frag_bytes(skb)))
		return -ENOMEM;
	if (!skb_shinfo(skb)->frag_chain) {
		if (skb_tailroom(skb) < tailbits && pskb_expand_head(skb, 0, tailbits - skb_tailroom(skb) + 128, GFP_ATOMIC))
			return -ENOMEM;
		*trailer = skb;
		return 1;
	}
	int elt = 1;
	bool copyflag = false;
	skbuff** lp = &skb_shinfo(skb)->frag_chain;
	skbuff* s1;
	while ((s1 = *lp)) {
		int ntail = 0;
		// copyflag stays set, so members after a shared one are copied too: its other holder can
		// reach them through next.
		if (skb_shared(s1))
			copyflag = true;
		if (!s1->next && tailbits &&
			(skb_shinfo(s1)->frag_count || skb_shinfo(s1)->frag_chain || skb_tailroom(s1) < tailbits))
			ntail = tailbits + 128;
		if (copyflag || skb_cloned(s1) || ntail || skb_shinfo(s1)->frag_count || skb_shinfo(s1)->frag_chain) {
			skbuff* s2 = ntail ? skb_copy_expand(s1, skb_headroom(s1), ntail, GFP_ATOMIC)
					   : skb_copy(s1, GFP_ATOMIC);
			if (!s2)
				return -ENOMEM;
			// The copy is the sender's memory like the original.
			if (s1->sk)
				skb_set_owner_w(s2, s1->sk);
			s2->next = s1->next;
			*lp = s2;
			kfree_skb(s1);
			s1 = s2;
		}
		elt++;
		*trailer = s1;
		lp = &s1->next;
	}
	return elt;
}

// Each round fills one fresh page: with 4096-byte pages, 5000 bytes take 4096 and then 904. After
// an error the rounds already done stay in skb.
int skb_append_datato_frags(sock* sk, skbuff* skb, skb_getfrag_fn getfrag, void* from, int length)
{
	int copied = 0;
	while (length > 0) {
		skb_data_info* sh = skb_shinfo(skb);
		if (sh->frag_count >= MAX_SKB_FRAGS)
			return -EFAULT;
		page* pg = alloc_page(sk->sk_allocation);
		if (!pg)
			return -ENOMEM;
		// The sock's note of the page being filled; the fragment holds it.
		sk->sk_sndmsg_page = pg;
		sk->sk_sndmsg_off = 0;
		int i = sh->frag_count;
		// The slot is set up with size 0 before the copy, so the page already belongs to skb if
		// getfrag fails; sizes grow only on success.
		skb_fill_page_desc(skb, i, pg, 0, 0);
		skb->footprint += PAGE_SIZE;
		atomic_add(PAGE_SIZE, &sk->sk_wmem_alloc);
		int copy = length < static_cast<int>(PAGE_SIZE) ? length : static_cast<int>(PAGE_SIZE);
		skb_frag* f = &sh->frags[i];
		char* to = static_cast<char*>(kmap(pg));
		int err = getfrag(from, to + sk->sk_sndmsg_off, copied, copy, 0, skb);
		kunmap(pg);
		if (err < 0)
			return -EFAULT;
		sk->sk_sndmsg_off += copy;
		f->size += copy;
		skb->len += copy;
		skb->data_len += copy;
		copied += copy;
		length -= copy;
	}
	return 0;
}
