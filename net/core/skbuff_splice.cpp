// Splicing a socket buffer's bytes into a pipe: linear bytes are copied
// into fresh pages, fragment pages are handed over with a reference.
#include <zuvex/gfp.h>
#include <zuvex/highmem.h>
#include <zuvex/net/skbuff.h>
#include <zuvex/net/sock.h>
#include <zuvex/pagevec.h>
#include <zuvex/splice.h>
#include <zuvex/string.h>

namespace {

void skb_pipe_buf_release(pipe_info*, pipe_page_buf* b) { put_page(b->page); }

// The page may be shared with other buffers of the packet: never taken.
int skb_pipe_buf_steal(pipe_info*, pipe_page_buf*) { return 1; }

const pipe_buf_ops skb_pipe_buf_ops = {
	.mergeable = 0,
	.map = pipe_buf_map_page,
	.unmap = pipe_buf_unmap_page,
	.confirm = pipe_buf_always_ready,
	.release = skb_pipe_buf_release,
	.steal = skb_pipe_buf_steal,
	.get = pipe_buf_take_ref,
};

void skb_spd_release(splice_pages_desc* spd, unsigned i) { put_page(spd->pages[i]); }

struct skb_splice_desc {
	page* pages[PIPE_BUFFERS];
	splice_partial_page partial[PIPE_BUFFERS];
	unsigned n;
	unsigned offset;   // still to skip
	unsigned tlen;     // still wanted
};

bool splice_full(const skb_splice_desc* st) { return !st->tlen || st->n == PIPE_BUFFERS; }

// The linear bytes [data, data + len): true when collecting ends.
bool splice_fill_linear(skb_splice_desc* st, const unsigned char* data, unsigned len)
{
	if (st->offset >= len) {
		st->offset -= len;
		return false;
	}
	data += st->offset;
	len -= st->offset;
	st->offset = 0;
	while (len && !splice_full(st)) {
		unsigned poff = static_cast<unsigned>(reinterpret_cast<unsigned long>(data) & (PAGE_SIZE - 1));
		unsigned n = static_cast<unsigned>(PAGE_SIZE) - poff;
		if (n > len)
			n = len;
		if (n > st->tlen)
			n = st->tlen;
		page* p = alloc_page(GFP_KERNEL);
		if (!p)
			return true;
		memcpy(static_cast<char*>(page_address(p)) + poff, data, n);
		st->pages[st->n] = p;
		st->partial[st->n++] = { poff, n, 0 };
		data += n;
		len -= n;
		st->tlen -= n;
	}
	return splice_full(st);
}

// A fragment's bytes, one piece per page they cover.
bool splice_fill_frag(skb_splice_desc* st, page* p, unsigned poff, unsigned len)
{
	if (st->offset >= len) {
		st->offset -= len;
		return false;
	}
	poff += st->offset;
	len -= st->offset;
	st->offset = 0;
	while (len && !splice_full(st)) {
		page* pg = p + (poff >> PAGE_SHIFT);
		unsigned in_page = poff & (PAGE_SIZE - 1);
		unsigned n = static_cast<unsigned>(PAGE_SIZE) - in_page;
		if (n > len)
			n = len;
		if (n > st->tlen)
			n = st->tlen;
		get_page(pg);
		st->pages[st->n] = pg;
		st->partial[st->n++] = { in_page, n, 0 };
		poff += n;
		len -= n;
		st->tlen -= n;
	}
	return splice_full(st);
}

bool splice_collect(const skbuff* skb, skb_splice_desc* st)
{
	if (splice_fill_linear(st, skb->data, skb_headlen(skb)))
		return true;
	skb_data_info* sh = skb_shinfo(skb);
	for (unsigned i = 0; i < sh->frag_count; i++)
		if (splice_fill_frag(st, sh->frags[i].frag_page, sh->frags[i].page_offset, sh->frags[i].size))
			return true;
	for (const skbuff* c = sh->frag_chain; c; c = c->next)
		if (splice_collect(c, st))
			return true;
	return false;
}

} // namespace

int skb_splice_into_pipe(skbuff* skb, unsigned offset, pipe_info* pipe, unsigned tlen, unsigned flags)
{
	skb_splice_desc st;
	st.n = 0;
	st.offset = offset;
	st.tlen = tlen;
	splice_collect(skb, &st);
	if (!st.n)
		return 0;
	splice_pages_desc spd = {
		.pages = st.pages,
		.partial = st.partial,
		.nr_pages = static_cast<int>(st.n),
		.flags = flags,
		.ops = &skb_pipe_buf_ops,
		.spd_release = skb_spd_release,
	};
	// The pipe may wait for its reader: the sock is not held meanwhile.
	sock* sk = skb->sk;
	if (sk)
		release_sock(sk);
	ssize_t ret = splice_pages_to_pipe(pipe, &spd);
	if (sk)
		lock_sock(sk);
	return static_cast<int>(ret);
}
