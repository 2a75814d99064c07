// XDR buffers and encoding helpers (net/sunrpc/xdr.cpp): the three-part
// message buffer of every RPC call and reply (head, page run, tail), the
// word-pointer encoders and decoders, the encode/decode cursor, the moves
// that put bulk reply data into pages, byte-range access and the copies of
// received socket buffers (with UDP checksum verification).
#pragma once
#include <zuvex/types.h>
#include <zuvex/byteorder.h>

struct page;
struct skbuff;
struct scatterlist;

// All XDR quantities are big-endian 32-bit words.
using xdr_word = u32;
constexpr u32 XDR_UNIT = 4;
constexpr u32 XDR_PAGE_SIZE = 4096;
constexpr u32 XDR_MAX_NETOBJ = 1024;
constexpr u32 xdr_quadlen(u32 n) { return (n + 3) >> 2; }
constexpr u32 xdr_round_up(u32 n) { return (n + 3) & ~3u; }
static_assert(xdr_round_up(5) == 8 && xdr_quadlen(5) == 2 && xdr_round_up(0) == 0);

struct xdr_segment {
	void* base;
	u32 len;
};

struct xdr_buf {
	xdr_segment head;
	xdr_segment tail;
	page** pages;
	u32 page_base;
	u32 page_len;
	u32 flags;
	u32 buflen;
	u32 len;
};

struct xdr_cursor {
	xdr_word* p;
	xdr_buf* buf;
	xdr_word* end;
	xdr_segment* iov;
};

struct xdr_netobj {
	u32 len;
	u8* data;
};

struct xdr_array_desc {
	u32 elem_size;
	u32 array_len;
	u32 array_maxlen;
	int (*xcode)(xdr_array_desc* desc, void* elem);
};

struct skb_read_desc {
	skbuff* skb;
	u32 offset;
	u32 count;
	u32 csum;
};
using skb_reader_t = u32 (*)(skb_read_desc* desc, void* to, u32 n);

inline xdr_word* xdr_put_word(xdr_word* p, u32 v)
{
	*p = htonl(v);
	return p + 1;
}
inline u32 xdr_word_value(const xdr_word* p) { return ntohl(*p); }

// Word-pointer encoders and decoders; a decoder returns nullptr when it
// refuses its input.
xdr_word* xdr_encode_opaque_fixed(xdr_word* p, const void* data, u32 n);
xdr_word* xdr_encode_opaque(xdr_word* p, const void* data, u32 n);
xdr_word* xdr_encode_string(xdr_word* p, const char* s);
xdr_word* xdr_encode_netobj(xdr_word* p, const xdr_netobj* obj);
[[nodiscard]] xdr_word* xdr_decode_netobj(xdr_word* p, xdr_netobj* obj);
[[nodiscard]] xdr_word* xdr_decode_string_inplace(xdr_word* p, char** s, u32* n, u32 maxlen);

// Buffer set-up.
void xdr_buf_from_iov(const xdr_segment* seg, xdr_buf* buf);
void xdr_encode_pages(xdr_buf* buf, page** pages, u32 base, u32 n);
void xdr_inline_pages(xdr_buf* buf, u32 offset, page** pages, u32 base, u32 n);

// The cursor.
void xdr_init_encode(xdr_cursor* cur, xdr_buf* buf, xdr_word* p);
[[nodiscard]] xdr_word* xdr_reserve_space(xdr_cursor* cur, u32 n);
void xdr_write_pages(xdr_cursor* cur, page** pages, u32 base, u32 n);
void xdr_init_decode(xdr_cursor* cur, xdr_buf* buf, xdr_word* p);
[[nodiscard]] xdr_word* xdr_inline_decode(xdr_cursor* cur, u32 n);
void xdr_read_pages(xdr_cursor* cur, u32 n);
void xdr_enter_page(xdr_cursor* cur, u32 n);

// Byte ranges of the logical stream (head, pages, tail).
[[nodiscard]] int xdr_buf_subsegment(const xdr_buf* buf, xdr_buf* sub, u32 base, u32 n);
[[nodiscard]] int read_bytes_from_xdr_buf(const xdr_buf* buf, u32 base, void* dst, u32 n);
[[nodiscard]] int xdr_buf_write_bytes(xdr_buf* buf, u32 base, const void* src, u32 n);
[[nodiscard]] int xdr_decode_word(const xdr_buf* buf, u32 base, u32* w);
[[nodiscard]] int xdr_encode_word(xdr_buf* buf, u32 base, u32 w);
[[nodiscard]] int xdr_buf_read_netobj(xdr_buf* buf, xdr_netobj* obj, u32 offset);
void xdr_buf_head_shrink(xdr_buf* buf, u32 n);
void xdr_shift_buf(xdr_buf* buf, u32 n);
[[nodiscard]] int xdr_process_buf(const xdr_buf* buf, u32 offset, u32 n, int (*actor)(scatterlist* sg, void* data),
	void* data);
[[nodiscard]] int xdr_encode_array2(xdr_buf* buf, u32 base, xdr_array_desc* desc);
[[nodiscard]] int xdr_decode_array2(xdr_buf* buf, u32 base, xdr_array_desc* desc);

// Socket-buffer copies (soft-interrupt context).
u32 xdr_skb_read_bits(skb_read_desc* desc, void* to, u32 n);
u32 xdr_skb_read_csum_bits(skb_read_desc* desc, void* to, u32 n);
[[nodiscard]] int xdr_partial_copy_from_skb(xdr_buf* buf, u32 base, skb_read_desc* desc, skb_reader_t reader);
[[nodiscard]] int csum_partial_copy_to_xdr(xdr_buf* buf, skbuff* skb);
