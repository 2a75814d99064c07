// XDR buffers: encoders and decoders on word pointers, the cursor, moving
// reply data between head, pages and tail, byte-range access and copies out
// of received socket buffers.
#include <zuvex/sunrpc/xdr.h>
#include <zuvex/errno.h>
#include <zuvex/gfp.h>
#include <zuvex/highmem.h>
#include <zuvex/kernel.h>
#include <zuvex/mmzone.h>
#include <zuvex/net/netdevice.h>
#include <zuvex/net/skbuff.h>
#include <zuvex/scatterlist.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/uaccess.h>

namespace {

u8* bytes(void* p) { return static_cast<u8*>(p); }
xdr_word* words_at(void* base, u32 off) { return reinterpret_cast<xdr_word*>(bytes(base) + off); }

} // namespace

// Word-pointer encoders and decoders ------------------------------------------------------

xdr_word* xdr_encode_opaque_fixed(xdr_word* p, const void* data, u32 n)
{
	if (n == 0)
		return p;
	u32 padding = xdr_round_up(n) - n;
	if (data)
		memcpy(p, data, n);
	memset(bytes(p) + n, 0, padding);
	return p + xdr_quadlen(n);
}

xdr_word* xdr_encode_opaque(xdr_word* p, const void* data, u32 n)
{
	*p++ = htonl(n);
	return xdr_encode_opaque_fixed(p, data, n);
}

xdr_word* xdr_encode_string(xdr_word* p, const char* s) { return xdr_encode_opaque(p, s, static_cast<u32>(strlen(s))); }

xdr_word* xdr_encode_netobj(xdr_word* p, const xdr_netobj* obj)
{
	u32 quadlen = xdr_quadlen(obj->len);
	p[quadlen] = 0;   // the padding of the data's last word
	*p++ = htonl(obj->len);
	memcpy(p, obj->data, obj->len);
	return p + quadlen;
}

xdr_word* xdr_decode_netobj(xdr_word* p, xdr_netobj* obj)
{
	u32 len = ntohl(*p++);
	if (len > XDR_MAX_NETOBJ)
		return nullptr;
	obj->len = len;
	obj->data = bytes(p);
	return p + xdr_quadlen(len);
}

xdr_word* xdr_decode_string_inplace(xdr_word* p, char** s, u32* n, u32 maxlen)
{
	u32 len = ntohl(*p++);
	if (len > maxlen)
		return nullptr;
	*n = len;
	*s = reinterpret_cast<char*>(p);
	return p + xdr_quadlen(len);
}

// Buffer set-up ----------------------------------------------------------------------------

void xdr_buf_from_iov(const xdr_segment* seg, xdr_buf* buf)
{
	buf->head = *seg;
	buf->tail = { nullptr, 0 };
	buf->page_len = 0;
	buf->buflen = buf->len = seg->len;
}

namespace {

// Hangs n bytes of pages after the head, the tail starting at 'tail'.  When n
// is not a multiple of four, the page data needs 4 - (n & 3) zero bytes of
// padding: the word at 'tail' is zeroed and the tail starts n & 3 bytes into
// it, so its first bytes are that padding.  Tells whether the word was
// written.
bool xdr_attach_pages(xdr_buf* buf, page** pages, u32 base, u32 n, xdr_word* tail)
{
	buf->pages = pages;
	buf->page_base = base;
	buf->page_len = n;
	buf->tail.base = tail;
	buf->tail.len = 0;
	bool padded = (n & 3) != 0;
	if (padded) {
		u32 pad = 4 - (n & 3);
		*tail = 0;
		buf->tail.base = bytes(tail) + (n & 3);
		buf->tail.len = pad;
		n += pad;
	}
	buf->buflen += n;
	buf->len += n;
	return padded;
}

} // namespace

void xdr_encode_pages(xdr_buf* buf, page** pages, u32 base, u32 n)
{
	(void)xdr_attach_pages(buf, pages, base, n, words_at(buf->head.base, xdr_round_up(buf->head.len)));
}

void xdr_inline_pages(xdr_buf* buf, u32 offset, page** pages, u32 base, u32 n)
{
	buf->tail.base = bytes(buf->head.base) + offset;
	buf->tail.len = buf->head.len - offset;
	buf->head.len = offset;
	buf->pages = pages;
	buf->page_base = base;
	buf->page_len = n;
	buf->buflen += n;
}

// Moving data inside the page part and the tail --------------------------------------------
//
// The page part and the tail form one run of page_len + tail.len bytes.  A
// shrink of the head and a cut of the page part both keep the logical byte
// stream as it is and only move the boundaries, so the bytes of that run
// slide towards its end (a backward copy, chunk by chunk, each chunk within
// one page or segment on both sides).

namespace {

// The mapped address of byte pos of the page/tail run and how many bytes
// of the same page or segment lie at or before it (run, counting pos).
struct run_byte {
	u8* addr;
	u32 before;
	u8* mapped;   // the mapping to release, or none
};

run_byte run_map(const xdr_buf* buf, u32 pos, km_type km)
{
	if (pos >= buf->page_len) {
		u32 t = pos - buf->page_len;
		return { bytes(buf->tail.base) + t, t + 1, nullptr };
	}
	u32 abs = buf->page_base + pos;
	u32 in_page = abs % XDR_PAGE_SIZE;
	u8* base = static_cast<u8*>(kmap_atomic(buf->pages[abs / XDR_PAGE_SIZE], km));
	return { base + in_page, min_t(in_page + 1, pos + 1), base };
}

void run_unmap(run_byte& r, km_type km)
{
	if (r.mapped)
		kunmap_atomic(r.mapped, km);
}

// Moves the first (run length − n) bytes of the run n bytes towards its
// end and fills its first n bytes from the head bytes [from, from + n) when
// from_head, otherwise leaves them.  Bytes pushed past the run's end are lost.
void run_slide(xdr_buf* buf, u32 n, const u8* head_src)
{
	u32 total = buf->page_len + buf->tail.len;
	if (n == 0 || total == 0)
		return;
	u32 i = total;   // bytes [0, i) of the destination remain to be filled
	while (i > 0) {
		u32 last = i - 1;
		run_byte d = run_map(buf, last, KM_USER0);
		u32 c = d.before;
		if (last >= n) {
			run_byte s = run_map(buf, last - n, KM_USER1);
			c = min_t(c, min_t(s.before, last - n + 1));
			memmove(d.addr - c + 1, s.addr - c + 1, c);
			run_unmap(s, KM_USER1);
		} else if (head_src) {
			c = min_t(c, last + 1);
			memmove(d.addr - c + 1, head_src + last - c + 1, c);
		} else {
			c = min_t(c, last + 1);
		}
		run_unmap(d, KM_USER0);
		i -= c;
	}
}

} // namespace

void xdr_buf_head_shrink(xdr_buf* buf, u32 n)
{
	if (n > buf->head.len)
		n = buf->head.len;
	const u8* cut = bytes(buf->head.base) + buf->head.len - n;
	run_slide(buf, n, cut);
	buf->head.len -= n;
	buf->buflen -= n;
	if (buf->len > buf->buflen)
		buf->len = buf->buflen;
}

void xdr_shift_buf(xdr_buf* buf, u32 n) { xdr_buf_head_shrink(buf, n); }

// Cursor ------------------------------------------------------------------------------------

void xdr_init_encode(xdr_cursor* cur, xdr_buf* buf, xdr_word* p)
{
	xdr_segment* iov = &buf->head;
	u32 scratch = buf->buflen - buf->page_len - buf->tail.len;
	cur->buf = buf;
	cur->iov = iov;
	cur->p = words_at(iov->base, iov->len);
	cur->end = words_at(iov->base, scratch);
	if (p && p != cur->p) {
		u32 len = static_cast<u32>(bytes(p) - bytes(cur->p));
		buf->len += len;
		iov->len += len;
		cur->p = p;
	}
}

xdr_word* xdr_reserve_space(xdr_cursor* cur, u32 n)
{
	n = xdr_round_up(n);
	xdr_word* p = cur->p;
	u8* q = bytes(p) + n;
	if (q > bytes(cur->end) || q < bytes(p))
		return nullptr;
	cur->p = reinterpret_cast<xdr_word*>(q);
	cur->iov->len += n;
	cur->buf->len += n;
	return p;
}

void xdr_write_pages(xdr_cursor* cur, page** pages, u32 base, u32 n)
{
	xdr_buf* buf = cur->buf;
	cur->iov = &buf->tail;
	if (xdr_attach_pages(buf, pages, base, n, cur->p))
		cur->p++;
}

void xdr_init_decode(xdr_cursor* cur, xdr_buf* buf, xdr_word* p)
{
	cur->buf = buf;
	cur->iov = &buf->head;
	cur->p = p;
	cur->end = words_at(buf->head.base, min_t(buf->head.len, buf->len));
}

xdr_word* xdr_inline_decode(xdr_cursor* cur, u32 n)
{
	n = xdr_round_up(n);
	xdr_word* p = cur->p;
	u8* q = bytes(p) + n;
	if (q > bytes(cur->end) || q < bytes(p))
		return nullptr;
	cur->p = reinterpret_cast<xdr_word*>(q);
	return p;
}

void xdr_read_pages(xdr_cursor* cur, u32 n)
{
	xdr_buf* buf = cur->buf;
	xdr_segment* head = &buf->head;
	u8* head_end = bytes(head->base) + head->len;
	if (bytes(cur->p) < head_end) {
		u32 shift = static_cast<u32>(head_end - bytes(cur->p));
		xdr_buf_head_shrink(buf, shift);
	}
	if (buf->page_len > n) {
		// The cut-off page data goes to the front of the tail (as much as
		// fits).  The capacity drops by the cut once, whatever the tail's
		// length: counting it again for a short tail would leave buflen
		// below what the parts hold, and later bounds checks wrong.
		u32 cut = buf->page_len - n;
		if (buf->tail.len) {
			// The stream stays as it is and only the boundary moves: the
			// tail becomes the cut-off page bytes followed by its own first
			// bytes.
			u32 t = buf->tail.len;
			u8* tail = bytes(buf->tail.base);
			if (t > cut)
				memmove(tail + cut, tail, t - cut);
			u32 keep = min_t(t, cut);
			u32 from = buf->page_base + n;
			u32 done = 0;
			while (done < keep) {
				u32 abs = from + done;
				u32 off = abs % XDR_PAGE_SIZE;
				u32 c = min_t(keep - done, XDR_PAGE_SIZE - off);
				u8* k = static_cast<u8*>(kmap_atomic(buf->pages[abs / XDR_PAGE_SIZE], KM_USER0));
				memcpy(tail + done, k + off, c);
				kunmap_atomic(k, KM_USER0);
				done += c;
			}
		}
		buf->page_len -= cut;
		buf->buflen -= cut;
		if (buf->len > buf->buflen)
			buf->len = buf->buflen;
	}
	xdr_segment* tail = &buf->tail;
	cur->iov = tail;
	cur->p = words_at(tail->base, xdr_round_up(n) - n);
	u32 end = tail->len;
	u32 spare = buf->buflen - buf->len;
	if (spare < tail->len)
		end = tail->len - spare;
	else if (spare > 0)
		end = 0;
	cur->end = words_at(tail->base, end);
}

void xdr_enter_page(xdr_cursor* cur, u32 n)
{
	xdr_read_pages(cur, n);
	xdr_buf* buf = cur->buf;
	u32 off = buf->page_base % XDR_PAGE_SIZE;
	if (n > XDR_PAGE_SIZE - off)
		n = XDR_PAGE_SIZE - off;
	u8* base = static_cast<u8*>(page_address(buf->pages[buf->page_base / XDR_PAGE_SIZE]));
	cur->p = reinterpret_cast<xdr_word*>(base + off);
	cur->end = reinterpret_cast<xdr_word*>(base + off + n);
}

// Byte ranges ------------------------------------------------------------------------------

namespace {

// The part of seg from base on, at most n bytes; base and n are left for
// what follows seg.
xdr_segment segment_window(const xdr_segment& seg, u32& base, u32& n)
{
	if (base >= seg.len) {
		base -= seg.len;
		return { nullptr, 0 };
	}
	u32 cur = min_t(n, seg.len - base);
	xdr_segment w = { bytes(seg.base) + base, cur };
	n -= cur;
	base = 0;
	return w;
}

} // namespace

int xdr_buf_subsegment(const xdr_buf* buf, xdr_buf* sub, u32 base, u32 n)
{
	sub->buflen = sub->len = n;
	sub->flags = 0;
	sub->head = segment_window(buf->head, base, n);
	if (base < buf->page_len) {
		sub->page_len = min_t(buf->page_len - base, n);
		u32 abs = base + buf->page_base;
		sub->pages = buf->pages + abs / XDR_PAGE_SIZE;
		sub->page_base = abs % XDR_PAGE_SIZE;
		n -= sub->page_len;
		base = 0;
	} else {
		base -= buf->page_len;
		sub->pages = nullptr;
		sub->page_base = 0;
		sub->page_len = 0;
	}
	sub->tail = segment_window(buf->tail, base, n);
	if (base || n)
		return -1;
	return 0;
}

namespace {

// Copies between a flat area and a sub-buffer, part by part.
template <bool ToBuf>
void copy_window(const xdr_buf* sub, u8* flat)
{
	if (sub->head.len) {
		if (ToBuf)
			memcpy(sub->head.base, flat, sub->head.len);
		else
			memcpy(flat, sub->head.base, sub->head.len);
		flat += sub->head.len;
	}
	u32 left = sub->page_len, off = sub->page_base;
	page** pg = sub->pages;
	while (left) {
		pg += off / XDR_PAGE_SIZE;
		off %= XDR_PAGE_SIZE;
		u32 c = min_t(left, XDR_PAGE_SIZE - off);
		u8* k = static_cast<u8*>(kmap_atomic(*pg, KM_USER0));
		if (ToBuf)
			memcpy(k + off, flat, c);
		else
			memcpy(flat, k + off, c);
		kunmap_atomic(k, KM_USER0);
		flat += c;
		left -= c;
		off += c;
	}
	if (sub->tail.len) {
		if (ToBuf)
			memcpy(sub->tail.base, flat, sub->tail.len);
		else
			memcpy(flat, sub->tail.base, sub->tail.len);
	}
}

} // namespace

int read_bytes_from_xdr_buf(const xdr_buf* buf, u32 base, void* dst, u32 n)
{
	xdr_buf sub;
	int status = xdr_buf_subsegment(buf, &sub, base, n);
	if (status)
		return status;
	copy_window<false>(&sub, static_cast<u8*>(dst));
	return 0;
}

int xdr_buf_write_bytes(xdr_buf* buf, u32 base, const void* src, u32 n)
{
	xdr_buf sub;
	int status = xdr_buf_subsegment(buf, &sub, base, n);
	if (status)
		return status;
	copy_window<true>(&sub, static_cast<u8*>(const_cast<void*>(src)));
	return 0;
}

int xdr_decode_word(const xdr_buf* buf, u32 base, u32* w)
{
	xdr_word raw;
	int status = read_bytes_from_xdr_buf(buf, base, &raw, sizeof(raw));
	if (status)
		return status;
	*w = ntohl(raw);
	return 0;
}

int xdr_encode_word(xdr_buf* buf, u32 base, u32 w)
{
	xdr_word raw = htonl(w);
	return xdr_buf_write_bytes(buf, base, &raw, sizeof(raw));
}

int xdr_buf_read_netobj(xdr_buf* buf, xdr_netobj* obj, u32 offset)
{
	if (xdr_decode_word(buf, offset, &obj->len))
		return -EFAULT;
	xdr_buf sub;
	if (xdr_buf_subsegment(buf, &sub, offset + 4, obj->len))
		return -EFAULT;
	if (sub.head.len == obj->len) {
		obj->data = static_cast<u8*>(sub.head.base);
		return 0;
	}
	if (sub.tail.len == obj->len) {
		obj->data = static_cast<u8*>(sub.tail.base);
		return 0;
	}
	// Split across parts: copied into the spare room behind the data.
	if (obj->len > buf->buflen - buf->len)
		return -ENOMEM;
	if (buf->tail.len != 0)
		obj->data = bytes(buf->tail.base) + buf->tail.len;
	else
		obj->data = bytes(buf->head.base) + buf->head.len;
	copy_window<false>(&sub, obj->data);
	return 0;
}

int xdr_process_buf(const xdr_buf* buf, u32 offset, u32 n, int (*actor)(scatterlist* sg, void* data), void* data)
{
	scatterlist sg[1];
	sg_init_table(sg, 1);
	if (offset >= buf->head.len) {
		offset -= buf->head.len;
	} else {
		u32 c = min_t(n, buf->head.len - offset);
		u8* p = bytes(buf->head.base) + offset;
		sg_set_page(sg, virt_to_page(p), c, static_cast<unsigned>(reinterpret_cast<uintptr>(p) % XDR_PAGE_SIZE));
		int ret = actor(sg, data);
		if (ret)
			return ret;
		offset = 0;
		n -= c;
	}
	if (n == 0)
		return 0;
	if (offset >= buf->page_len) {
		offset -= buf->page_len;
	} else {
		u32 page_len = min_t(buf->page_len - offset, n);
		n -= page_len;
		u32 abs = buf->page_base + offset;
		u32 i = abs / XDR_PAGE_SIZE, off = abs % XDR_PAGE_SIZE;
		while (page_len) {
			u32 c = min_t(page_len, XDR_PAGE_SIZE - off);
			sg_set_page(sg, buf->pages[i], c, off);
			int ret = actor(sg, data);
			if (ret)
				return ret;
			page_len -= c;
			off = 0;
			i++;
		}
		offset = 0;
	}
	if (n == 0)
		return 0;
	if (offset < buf->tail.len) {
		u32 c = min_t(n, buf->tail.len - offset);
		u8* p = bytes(buf->tail.base) + offset;
		sg_set_page(sg, virt_to_page(p), c, static_cast<unsigned>(reinterpret_cast<uintptr>(p) % XDR_PAGE_SIZE));
		int ret = actor(sg, data);
		if (ret)
			return ret;
		n -= c;
	}
	return n ? -EINVAL : 0;
}

// Counted arrays ----------------------------------------------------------------------------

namespace {

int xdr_array2_walk(xdr_buf* buf, u32 base, xdr_array_desc* desc, bool encode)
{
	if (!desc->xcode)
		return 0;
	u8* scratch = nullptr;
	int err = 0;
	u32 off = base + 4;
	for (u32 i = 0; i < desc->array_len && !err; i++, off += desc->elem_size) {
		xdr_buf sub;
		if (xdr_buf_subsegment(buf, &sub, off, desc->elem_size)) {
			err = -EINVAL;
			break;
		}
		if (sub.head.len == desc->elem_size) {
			err = desc->xcode(desc, sub.head.base);
		} else if (sub.tail.len == desc->elem_size) {
			err = desc->xcode(desc, sub.tail.base);
		} else if (sub.page_len == desc->elem_size && sub.page_base + desc->elem_size <= XDR_PAGE_SIZE) {
			u8* k = static_cast<u8*>(kmap_atomic(*sub.pages, KM_USER0));
			err = desc->xcode(desc, k + sub.page_base);
			kunmap_atomic(k, KM_USER0);
		} else {
			// Straddles a part or page boundary: through the scratch element.
			if (!scratch) {
				scratch = static_cast<u8*>(__kmalloc(desc->elem_size, GFP_KERNEL));
				if (!scratch) {
					err = -ENOMEM;
					break;
				}
			}
			if (encode) {
				err = desc->xcode(desc, scratch);
				if (!err)
					copy_window<true>(&sub, scratch);
			} else {
				copy_window<false>(&sub, scratch);
				err = desc->xcode(desc, scratch);
			}
		}
	}
	kfree(scratch);
	return err;
}

} // namespace

int xdr_decode_array2(xdr_buf* buf, u32 base, xdr_array_desc* desc)
{
	if (base >= buf->len)
		return -EINVAL;
	if (xdr_decode_word(buf, base, &desc->array_len) != 0)
		return -EINVAL;
	if (desc->array_len > desc->array_maxlen ||
	    static_cast<u64>(base) + 4 + static_cast<u64>(desc->elem_size) * desc->array_len > buf->len)
		return -EINVAL;
	return xdr_array2_walk(buf, base, desc, false);
}

int xdr_encode_array2(xdr_buf* buf, u32 base, xdr_array_desc* desc)
{
	if (static_cast<u64>(base) + 4 + static_cast<u64>(desc->elem_size) * desc->array_len >
	    static_cast<u64>(buf->head.len) + buf->page_len + buf->tail.len)
		return -EINVAL;
	if (xdr_encode_word(buf, base, desc->array_len) != 0)
		return -EINVAL;
	return xdr_array2_walk(buf, base, desc, true);
}

// Socket-buffer copies ---------------------------------------------------------------------

u32 xdr_skb_read_bits(skb_read_desc* desc, void* to, u32 n)
{
	if (n > desc->count)
		n = desc->count;
	if (skb_copy_bits(desc->skb, static_cast<int>(desc->offset), to, static_cast<int>(n)))
		return 0;
	desc->count -= n;
	desc->offset += n;
	return n;
}

u32 xdr_skb_read_csum_bits(skb_read_desc* desc, void* to, u32 n)
{
	if (n > desc->count)
		n = desc->count;
	u32 pos = desc->offset;
	u32 csum2 = skb_copy_and_csum_bits(desc->skb, static_cast<int>(pos), to, static_cast<int>(n), 0);
	desc->csum = csum_block_add(desc->csum, csum2, static_cast<int>(pos));
	desc->count -= n;
	desc->offset += n;
	return n;
}

int xdr_partial_copy_from_skb(xdr_buf* buf, u32 base, skb_read_desc* desc, skb_reader_t reader)
{
	int copied = 0;
	u32 len = buf->head.len;
	if (base < len) {
		len -= base;
		u32 ret = reader(desc, bytes(buf->head.base) + base, len);
		copied += static_cast<int>(ret);
		if (ret != len || !desc->count)
			return copied;
		base = 0;
	} else {
		base -= len;
	}
	if (base < buf->page_len) {
		len = buf->page_len - base;
		base += buf->page_base;
		page** ppage = buf->pages + base / XDR_PAGE_SIZE;
		base %= XDR_PAGE_SIZE;
		u32 pglen = XDR_PAGE_SIZE - base;
		for (;;) {
			if (!*ppage) {
				// Receive buffers may leave pages to be found on arrival.
				*ppage = alloc_page(GFP_ATOMIC);
				if (!*ppage)
					return copied ? copied : -ENOMEM;
			}
			if (pglen > len)
				pglen = len;
			u8* k = static_cast<u8*>(kmap_atomic(*ppage, KM_SKB_SUNRPC_DATA));
			u32 ret = reader(desc, k + base, pglen);
			kunmap_atomic(k, KM_SKB_SUNRPC_DATA);
			copied += static_cast<int>(ret);
			if (ret != pglen || !desc->count)
				return copied;
			len -= ret;
			if (len == 0)
				break;
			base = 0;
			ppage++;
			pglen = XDR_PAGE_SIZE;
		}
		base = 0;
	} else {
		base -= buf->page_len;
	}
	len = buf->tail.len;
	if (base < len)
		copied += static_cast<int>(reader(desc, bytes(buf->tail.base) + base, len - base));
	return copied;
}

int csum_partial_copy_to_xdr(xdr_buf* buf, skbuff* skb)
{
	constexpr u32 udp_header = 8;
	skb_read_desc desc;
	desc.skb = skb;
	desc.offset = udp_header;
	desc.count = skb->len - udp_header;
	desc.csum = 0;
	if (skb->ip_summed == CHECKSUM_UNNECESSARY) {
		if (xdr_partial_copy_from_skb(buf, 0, &desc, xdr_skb_read_bits) < 0)
			return -1;
		return desc.count ? -1 : 0;
	}
	desc.csum = csum_partial(skb->data, static_cast<int>(desc.offset), skb->csum);
	if (xdr_partial_copy_from_skb(buf, 0, &desc, xdr_skb_read_csum_bits) < 0)
		return -1;
	if (desc.offset != skb->len) {
		u32 csum2 = skb_checksum(skb, static_cast<int>(desc.offset), static_cast<int>(skb->len - desc.offset), 0);
		desc.csum = csum_block_add(desc.csum, csum2, static_cast<int>(desc.offset));
	}
	if (desc.count)
		return -1;
	if (csum_fold(desc.csum))
		return -1;
	if (skb->ip_summed == CHECKSUM_COMPLETE)
		netdev_rx_csum_fault(skb->dev);
	return 0;
}
