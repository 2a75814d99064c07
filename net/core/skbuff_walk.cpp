// Walks over the bytes of a socket buffer: the linear part, the page
// fragments in order, then each chain member (recursively).  Copies out
// and in, checksums, scatter lists, block reading, segmentation and
// receive coalescing.
#include <zuvex/textsearch.h>
#include <zuvex/net/skbuff.h>
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/err.h>
#include <zuvex/highmem.h>
#include <zuvex/interrupt.h>
#include <zuvex/kernel.h>
#include <zuvex/mm.h>
#include <zuvex/pagevec.h>
#include <zuvex/uaccess.h>
#include <zuvex/scatterlist.h>
#include <zuvex/string.h>
#include <zuvex/uaccess.h>

namespace {

// A fragment's page, mapped for one copy with bottom halves off (the
// slot is the soft interrupts' too).  A walk with interrupts off (a
// receive queue checked under its lock) is already safe from them, and
// must not turn them back on.
class frag_map {
public:
	explicit frag_map(const skb_frag* f) : bh_(!irqs_disabled())
	{
		if (bh_)
			local_bh_disable();
		vaddr_ = static_cast<unsigned char*>(kmap_atomic(f->frag_page, KM_SKB_DATA_SOFTIRQ)) + f->page_offset;
	}
	~frag_map()
	{
		// The unmap comes before bottom halves return, as a soft interrupt could otherwise take
		// the same mapping slot while it is in use.
		kunmap_atomic(vaddr_, KM_SKB_DATA_SOFTIRQ);
		if (bh_)
			local_bh_enable();
	}
	// A copy would unmap the page and enable bottom halves a second time.
	frag_map(const frag_map&) = delete;
	frag_map& operator=(const frag_map&) = delete;
	unsigned char* addr() const { return vaddr_; }

private:
	// Set when the constructor turned bottom halves off, so the destructor undoes exactly that.
	bool bh_;
	unsigned char* vaddr_;
};

// Whether (offset, len) lies inside the packet, without wrapping.
bool range_inside(const skbuff* skb, int offset, int len)
{
	if (len < 0)
		return false;
	// Summed in 64 bits, since an offset and a len of 2000000000 each would overflow an int. A
	// negative offset passes as far as the headroom reaches; callers that cannot use one refuse it
	// themselves.
	long long end = static_cast<long long>(offset) + len;
	return end <= static_cast<long long>(skb->len) && offset >= -skb_headroom(skb);
}

// The generic walk: calls piece(kernel address, bytes, position in range)
// for each piece of (offset, len); pieces of chain members recurse.
// Returns false when a piece failed or the range is left over.
template <typename Piece>
bool skb_walk(const skbuff* skb, int offset, int len, int pos, Piece& piece)
{
	// start is the packet position where the current area begins, and copy is what that area holds
	// from offset on. With 100 linear bytes, a fragment of 200 and a member of 300, offset 50 and
	// len 400 give pieces of 50 at pos 0, 200 at pos 50 and 150 at pos 250.
	int start = skb_headlen(skb);
	int copy = start - offset;
	if (copy > 0) {
		if (copy > len)
			copy = len;
		if (!piece(skb->data + offset, copy, pos))
			return false;
		if ((len -= copy) == 0)
			return true;
		offset += copy;
		pos += copy;
	}
	const skb_data_info* sh = skb_shinfo(skb);
	for (unsigned i = 0; i < sh->frag_count; i++) {
		WARN_ON(start > offset + len);
		int end = start + static_cast<int>(sh->frags[i].size);
		if ((copy = end - offset) > 0) {
			if (copy > len)
				copy = len;
			// The mapping lasts for one piece and ends on the early returns too. piece runs inside
			// it, so it must not sleep.
			frag_map m(&sh->frags[i]);
			if (!piece(m.addr() + (offset - start), copy, pos))
				return false;
			if ((len -= copy) == 0)
				return true;
			offset += copy;
			pos += copy;
		}
		start = end;
	}
	for (const skbuff* list = sh->frag_chain; list; list = list->next) {
		WARN_ON(start > offset + len);
		int end = start + static_cast<int>(list->len);
		if ((copy = end - offset) > 0) {
			if (copy > len)
				copy = len;
			// The member is walked with offsets of its own, while pos goes on counting in the
			// whole range, so piece needs no knowledge of the nesting.
			if (!skb_walk(list, offset - start, copy, pos, piece))
				return false;
			if ((len -= copy) == 0)
				return true;
			offset += copy;
			pos += copy;
		}
		start = end;
	}
	return len == 0;
}

} // namespace

int skb_copy_bits(const skbuff* skb, int offset, void* to, int len)
{
	if (!range_inside(skb, offset, len))
		return -EFAULT;
	if (offset < 0) {
		// Headroom bytes in front of data (the copies of whole buffers).
		int head = -offset;
		memcpy(to, skb->data + offset, head);
		to = static_cast<char*>(to) + head;
		len -= head;
		offset = 0;
	}
	if (!len)
		return 0;
	// to is captured after the headroom step has advanced it, so pos 0 belongs to the byte at
	// data.
	auto piece = [to](const unsigned char* p, int n, int pos) {
		memcpy(static_cast<char*>(to) + pos, p, n);
		return true;
	};
	return skb_walk(skb, offset, len, 0, piece) ? 0 : -EFAULT;
}

// Writes in place through the pointers of the walk. Nothing here unshares the buffer, so another
// holder of the same data sees the change; a caller that minds must make it private first.
int skb_store_bits(skbuff* skb, int offset, const void* from, int len)
{
	if (offset < 0 || !range_inside(skb, offset, len))
		return -EFAULT;
	if (!len)
		return 0;
	auto piece = [from](const unsigned char* p, int n, int pos) {
		memcpy(const_cast<unsigned char*>(p), static_cast<const char*>(from) + pos, n);
		return true;
	};
	return skb_walk(skb, offset, len, 0, piece) ? 0 : -EFAULT;
}

u32 skb_checksum(const skbuff* skb, int offset, int len, u32 csum)
{
	BUG_ON(!range_inside(skb, offset, len) || offset < 0);
	if (!len)
		return csum;
	// Each piece is summed from zero and then added by its position. After a first piece of 101
	// bytes the next starts at an odd pos, where its bytes fall in the opposite halves of the
	// 16-bit words, and csum_block_add allows for that.
	auto piece = [&csum](const unsigned char* p, int n, int pos) {
		csum = csum_block_add(csum, csum_partial(p, n, 0), pos);
		return true;
	};
	BUG_ON(!skb_walk(skb, offset, len, 0, piece));
	return csum;
}

u32 skb_copy_and_csum_bits(const skbuff* skb, int offset, void* to, int len, u32 csum)
{
	BUG_ON(!range_inside(skb, offset, len) || offset < 0);
	if (!len)
		return csum;
	// pos serves twice: as the place in to and as the parity for the checksum.
	auto piece = [&csum, to](const unsigned char* p, int n, int pos) {
		int serr = 0, derr = 0;
		u32 s = csum_partial_copy_generic(p, static_cast<char*>(to) + pos, n, 0, &serr, &derr);
		csum = csum_block_add(csum, s, pos);
		return true;
	};
	BUG_ON(!skb_walk(skb, offset, len, 0, piece));
	return csum;
}

void skb_copy_and_csum_dev(const skbuff* skb, unsigned char* to)
{
	// csum_start counts from the head of the buffer, so the headroom is taken off: 98 with a
	// headroom of 64 gives 34. Without a partial checksum the split is simply the end of the
	// linear part, and the sum is dropped.
	int csstart = skb->ip_summed == CHECKSUM_PARTIAL ? skb->csum_start - skb_headroom(skb)
							 : static_cast<int>(skb_headlen(skb));
	BUG_ON(csstart > static_cast<int>(skb_headlen(skb)));
	memcpy(to, skb->data, csstart);
	u32 csum = 0;
	if (csstart != static_cast<int>(skb->len))
		csum = skb_copy_and_csum_bits(skb, csstart, to + csstart, skb->len - csstart, 0);
	if (skb->ip_summed == CHECKSUM_PARTIAL) {
		u16 folded = csum_fold(csum);
		// Written only after the sum is complete, as the field lies inside the summed range;
		// memcpy copes with an unaligned address.
		memcpy(to + csstart + skb->csum_offset, &folded, sizeof(folded));
	}
}

// Fills one entry per piece and returns how many. The table must have room for each linear part
// and fragment the range touches, since n is not checked against a limit.
int skb_to_sgvec(skbuff* skb, scatterlist* sg, int offset, int len)
{
	int n = 0;
	// Pieces come as kernel addresses; fragments map back to their page.
	struct sg_piece {
		scatterlist* sg;
		int* n;
	};
	// The lambda receives itself as self to recurse into chain members. n is captured by
	// reference, so a member's entries follow straight on from those before it.
	auto fill = [&](auto& self, skbuff* s, int off, int l) -> void {
		int start = skb_headlen(s);
		int copy = start - off;
		if (copy > 0) {
			if (copy > l)
				copy = l;
			unsigned char* p = s->data + off;
			sg_set_page(&sg[n++], virt_to_page(p), copy, reinterpret_cast<unsigned long>(p) & (PAGE_SIZE - 1));
			if ((l -= copy) == 0)
				return;
			off += copy;
		}
		skb_data_info* sh = skb_shinfo(s);
		for (unsigned i = 0; i < sh->frag_count; i++) {
			int end = start + static_cast<int>(sh->frags[i].size);
			if ((copy = end - off) > 0) {
				if (copy > l)
					copy = l;
				sg_set_page(&sg[n++], sh->frags[i].frag_page, copy, sh->frags[i].page_offset + off - start);
				if ((l -= copy) == 0)
					return;
				off += copy;
			}
			start = end;
		}
		for (skbuff* m = sh->frag_chain; m; m = m->next) {
			int end = start + static_cast<int>(m->len);
			if ((copy = end - off) > 0) {
				if (copy > l)
					copy = l;
				self(self, m, off - start, copy);
				if ((l -= copy) == 0)
					return;
				off += copy;
			}
			start = end;
		}
		// Bytes left over mean the range ran past the end of the buffer.
		BUG_ON(l);
	};
	fill(fill, skb, offset, len);
	// With no entry there is no last one to mark, and n - 1 would point before the table.
	if (n)
		sg_mark_end(&sg[n - 1]);
	return n;
}

// Block reading ------------------------------------------------------------------

void skb_prepare_seq_read(skbuff* skb, unsigned from, unsigned to, skb_seq_state* st)
{
	// Positions are packet offsets, with to exclusive. stepped_offset is the total size of the
	// areas already passed, and frag_data is non-null exactly while a fragment is mapped.
	st->lower_offset = from;
	st->upper_offset = to;
	st->root_skb = st->cur_skb = skb;
	st->frag_idx = st->stepped_offset = 0;
	st->frag_data = nullptr;
}

// Returns the size of the block at consumed and points data at it, or 0 at the end. A returned
// fragment stays mapped, with bottom halves off, until a later call steps past it or
// skb_abort_seq_read runs.
unsigned skb_seq_read(unsigned consumed, const unsigned char** data, skb_seq_state* st)
{
	unsigned abs_offset = consumed + st->lower_offset;
	// This return leaves a mapped fragment as it is, so a reader that stops here still has to call
	// skb_abort_seq_read.
	if (abs_offset >= st->upper_offset)
		return 0;
next_skb:
	unsigned block_limit = skb_headlen(st->cur_skb) + st->stepped_offset;
	// The frag_data test matters on re-entry. With 100 linear bytes and a mapped first fragment of
	// 200, stepped_offset is already 100 and block_limit comes to 200, so position 150 would be
	// taken for a linear byte.
	if (abs_offset < block_limit && !st->frag_data) {
		*data = st->cur_skb->data + (abs_offset - st->stepped_offset);
		return block_limit - abs_offset;
	}
	// The linear size is added once per buffer; while the first fragment is mapped, frag_idx is
	// still 0 but the size has been counted.
	if (st->frag_idx == 0 && !st->frag_data)
		st->stepped_offset += skb_headlen(st->cur_skb);
	while (st->frag_idx < skb_shinfo(st->cur_skb)->frag_count) {
		skb_frag* frag = &skb_shinfo(st->cur_skb)->frags[st->frag_idx];
		block_limit = frag->size + st->stepped_offset;
		if (abs_offset < block_limit) {
			if (!st->frag_data) {
				local_bh_disable();
				st->frag_data = static_cast<unsigned char*>(kmap_atomic(frag->frag_page, KM_SKB_DATA_SOFTIRQ));
			}
			*data = st->frag_data + frag->page_offset + (abs_offset - st->stepped_offset);
			return block_limit - abs_offset;
		}
		if (st->frag_data) {
			kunmap_atomic(st->frag_data, KM_SKB_DATA_SOFTIRQ);
			local_bh_enable();
			st->frag_data = nullptr;
		}
		st->frag_idx++;
		st->stepped_offset += frag->size;
	}
	if (st->frag_data) {
		kunmap_atomic(st->frag_data, KM_SKB_DATA_SOFTIRQ);
		local_bh_enable();
		st->frag_data = nullptr;
	}
	// stepped_offset carries over to the next buffer and only frag_idx starts again, so positions
	// keep counting through the chain.
	if (st->root_skb == st->cur_skb && skb_shinfo(st->root_skb)->frag_chain) {
		st->cur_skb = skb_shinfo(st->root_skb)->frag_chain;
		st->frag_idx = 0;
		goto next_skb;
	} else if (st->cur_skb->next) {
		st->cur_skb = st->cur_skb->next;
		st->frag_idx = 0;
		goto next_skb;
	}
	return 0;
}

// Ends a read at whatever point it has reached; a second call finds frag_data null and does
// nothing.
void skb_abort_seq_read(skb_seq_state* st)
{
	if (st->frag_data) {
		kunmap_atomic(st->frag_data, KM_SKB_DATA_SOFTIRQ);
		local_bh_enable();
		st->frag_data = nullptr;
	}
}

namespace {

// The read state lives inside the search state's cb bytes, so it has to fit there in size and
// alignment.
static_assert(sizeof(skb_seq_state) <= sizeof(ts_state::cb));
static_assert(alignof(skb_seq_state) <= alignof(ts_state));

skb_seq_state* skb_ts_state(ts_state* state) { return reinterpret_cast<skb_seq_state*>(state->cb); }

unsigned skb_ts_get_next_block(unsigned consumed, const u8** dst, ts_config*, ts_state* state)
{
	return skb_seq_read(consumed, dst, skb_ts_state(state));
}

void skb_ts_finish(ts_config*, ts_state* state) { skb_abort_seq_read(skb_ts_state(state)); }

} // namespace

unsigned skb_find_text(skbuff* skb, unsigned from, unsigned to, ts_config* config, ts_state* state)
{
	// The search pulls its blocks through these two hooks; finish releases a fragment still mapped
	// when a match ends the search early.
	config->get_next_block = skb_ts_get_next_block;
	config->finish = skb_ts_finish;
	skb_prepare_seq_read(skb, from, to, skb_ts_state(state));
	unsigned ret = textsearch_find(config, state);
	// Blocks are not cut at to, so a match may start beyond the range; such a match is reported as
	// none.
	return ret <= to - from ? ret : TEXTSEARCH_NO_MATCH;
}

// Segmentation ---------------------------------------------------------------------

skbuff* skb_segment(skbuff* skb, int features)
{
	skbuff* segs = nullptr;
	skbuff* tail = nullptr;
	skbuff* fskb = skb_shinfo(skb)->frag_chain;
	// Must not be zero: len would be 0 and offset would never advance.
	unsigned mss = skb_shinfo(skb)->gso_size;
	unsigned doffset = skb->data - skb->mac_header;
	unsigned offset = doffset;
	bool sg = features & 1;
	int nfrags = skb_shinfo(skb)->frag_count;
	int i = 0;
	// Takes the headers back into the data, so offset counts from the MAC header and the payload
	// starts at doffset. skb is left this way on return.
	skb->data -= doffset;
	skb->len += doffset;
	int headroom = skb_headroom(skb);
	int pos = skb_headlen(skb);

	do {
		int hsize;
		int k;
		unsigned len = skb->len - offset;
		if (len > mss)
			len = mss;
		hsize = skb_headlen(skb) - offset;
		if (hsize < 0)
			hsize = 0;
		// Without sg all payload goes into the linear part, wherever it came from.
		if (hsize > static_cast<int>(len) || !sg)
			hsize = len;
		skbuff* nskb;
		// Linear bytes and fragments are used up, so one chain member becomes the segment; it must
		// be exactly len bytes long.
		bool whole_member = !hsize && i >= nfrags;
		if (whole_member) {
			BUG_ON(!fskb || fskb->len != len);
			pos += len;
			nskb = skb_clone(fskb, GFP_ATOMIC);
			fskb = fskb->next;
			if (!nskb)
				goto err;
			// The cloned member needs a writable head with space for the headers. A need of 118
			// against a headroom of 100 gives grow = 18, rounded up to 32.
			int need = max_t<int>(16, static_cast<int>(doffset) + headroom);
			unsigned old_size = nskb->end - nskb->head;
			if (skb_headroom(nskb) < need || skb_header_cloned(nskb)) {
				int grow = need - skb_headroom(nskb);
				if (grow < 0)
					grow = 0;
				if (pskb_expand_head(nskb, (grow + 15) & ~15, 0, GFP_ATOMIC)) {
					kfree_skb(nskb);
					goto err;
				}
			}
			nskb->footprint += (nskb->end - nskb->head) - old_size;
			skb_release_head_state(nskb);
			skb_push(nskb, doffset);
		} else {
			nskb = alloc_skb(hsize + doffset + headroom, GFP_ATOMIC);
			if (!nskb)
				goto err;
			skb_reserve(nskb, headroom);
			skb_put(nskb, doffset);
		}
		if (segs)
			tail->next = nskb;
		else
			segs = nskb;
		tail = nskb;
		skb_copy_metadata(nskb, skb);
		nskb->mac_len = skb->mac_len;
		nskb->mac_header = nskb->data;
		nskb->network_header = nskb->data + skb->mac_len;
		nskb->transport_header = nskb->network_header + (skb->transport_header - skb->network_header);
		memcpy(nskb->data, skb->data, doffset);
		if (whole_member) {
			offset += len;
			continue;
		}
		// The payload is copied and summed in one pass, so the segment carries its checksum in
		// csum.
		if (!sg) {
			nskb->ip_summed = CHECKSUM_NONE;
			nskb->csum = skb_copy_and_csum_bits(skb, offset, skb_put(nskb, len), len, 0);
			offset += len;
			continue;
		}
		{
			skb_frag* frag = skb_shinfo(nskb)->frags;
			memcpy(skb_put(nskb, hsize), skb->data + offset, hsize);
			k = 0;
			while (pos < static_cast<int>(offset + len) && i < nfrags) {
				*frag = skb_shinfo(skb)->frags[i];
				get_page(frag->frag_page);
				int size = frag->size;
				// pos is where fragment i starts, and i stays put while the fragment still has
				// bytes for later segments. Take doffset 54, mss 1400 and one fragment of 3000:
				// the second segment has offset 1454 and pos 54, so 1400 bytes are skipped, and of
				// the 1600 left the last 200 are cut off below.
				if (pos < static_cast<int>(offset)) {
					frag->page_offset += offset - pos;
					frag->size -= offset - pos;
				}
				k++;
				if (pos + size <= static_cast<int>(offset + len)) {
					i++;
					pos += size;
				} else {
					frag->size -= pos + size - (offset + len);
					skb_shinfo(nskb)->frag_count = k;
					goto skip_fraglist;
				}
				frag++;
			}
			skb_shinfo(nskb)->frag_count = k;
			if (pos < static_cast<int>(offset + len)) {
				BUG_ON(!fskb || pos + fskb->len != offset + len);
				pos += fskb->len;
				skbuff* member = fskb;
				fskb = fskb->next;
				// next is cleared on the member below, so one with a successor is cloned to keep
				// the original chain whole. The last has no successor to lose, and a reference is
				// enough.
				if (fskb) {
					member = skb_clone(member, GFP_ATOMIC);
					if (!member)
						goto err;
				} else {
					skb_get(member);
				}
				skb_shinfo(nskb)->frag_chain = member;
				member->next = nullptr;
			}
		skip_fraglist:
			nskb->data_len = len - hsize;
			nskb->len += nskb->data_len;
			nskb->footprint += nskb->data_len;
		}
		offset += len;
	} while (offset < skb->len);
	return segs;

err:
	while (segs) {
		skbuff* n = segs->next;
		kfree_skb(segs);
		segs = n;
	}
	// The segments built so far are freed, and the caller gets an error pointer, not null.
	return ERR_PTR<skbuff>(-ENOMEM);
}

// Receive coalescing ---------------------------------------------------------------

int skb_gro_receive(skbuff** head, skbuff* skb)
{
	skbuff* p = *head;
	unsigned headroom;
	unsigned hlen = p->data - p->mac_header;
	// The bytes skb brings, before its fragments move over.
	unsigned len = skb->len;
	// The cap includes the headers: 54 + 64000 + 1460 = 65514 is accepted, and a further 1460
	// bytes are refused. Nothing has been changed at this point.
	if (hlen + p->len + len > 65535)
		return -E2BIG;
	if (!skb_shinfo(p)->frag_chain) {
		// With no linear bytes on either side the fragments can simply change owner. Zeroing the
		// count in skb keeps it from dropping page references that now belong to p.
		if (!skb_headlen(p) && !skb_headlen(skb) &&
			skb_shinfo(p)->frag_count + skb_shinfo(skb)->frag_count < MAX_SKB_FRAGS) {
			skb_data_info* to = skb_shinfo(p);
			skb_data_info* from = skb_shinfo(skb);
			for (unsigned i = 0; i < from->frag_count; i++)
				to->frags[to->frag_count + i] = from->frags[i];
			to->frag_count += from->frag_count;
			from->frag_count = 0;
			skb->footprint -= skb->data_len;
			skb->len -= skb->data_len;
			skb->data_len = 0;
			skb_gro_cb(skb)->free = 1;
			goto done;
		}
		headroom = skb_headroom(p);
		// Otherwise a new head is built that holds only the headers, in front of data. p becomes
		// its first chain member, and the new head takes over p's place in the list through *head
		// and next.
		skbuff* nskb = __netdev_alloc_skb(p->dev, headroom + hlen, GFP_ATOMIC);
		if (!nskb)
			return -ENOMEM;
		skb_copy_metadata(nskb, p);
		nskb->mac_len = p->mac_len;
		skb_reserve(nskb, headroom - NET_SKB_PAD > 0 ? headroom - NET_SKB_PAD : 0);
		skb_reserve(nskb, hlen);
		nskb->mac_header = nskb->data - hlen;
		nskb->network_header = nskb->mac_header + (p->network_header - p->mac_header);
		nskb->transport_header = nskb->mac_header + (p->transport_header - p->mac_header);
		memcpy(nskb->mac_header, p->mac_header, hlen);
		memcpy(skb_gro_cb(nskb), skb_gro_cb(p), sizeof(gro_cb));
		skb_shinfo(nskb)->frag_chain = p;
		skb_shinfo(nskb)->gso_size = skb_shinfo(p)->gso_size;
		skb_header_release(p);
		nskb->prev = p;
		nskb->data_len += p->len;
		nskb->footprint += p->len;
		nskb->len += p->len;
		*head = nskb;
		nskb->next = p->next;
		p->next = nullptr;
		p = nskb;
	}
	// prev of the head points at the last chain member, so appending needs no walk.
	p->prev->next = skb;
	p->prev = skb;
	skb->next = nullptr;
	skb_header_release(skb);
done:
	skb_gro_cb(p)->count++;
	// Uses the len saved at the start, because the fragment path has already reduced skb->len.
	p->data_len += len;
	p->footprint += len;
	p->len += len;
	skb_gro_cb(skb)->same_flow = 1;
	return 0;
}
