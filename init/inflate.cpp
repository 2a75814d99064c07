// The start-up gzip inflater: one gzip member at a time, decoded into a
// 32 KiB window that is handed to the caller each time it fills.
//
// Huffman codes are decoded canonically from per-length counts and a
// symbol list sorted by code; that is slow per bit but needs only small
// tables, and the archives it reads at start-up are small.
#include <zuvex/crc32.h>
#include <zuvex/init.h>
#include <zuvex/inflate.h>
#include <zuvex/kernel.h>
#include <zuvex/slab.h>

namespace {

constexpr int MAX_BITS = 15;
constexpr int MAX_LIT_CODES = 286, MAX_DIST_CODES = 30, FIXED_LIT_CODES = 288;

// Block results; they select the caller-visible message.
enum : int { INF_OK = 0, INF_FORMAT = 1, INF_INVALID = 2, INF_NOMEM = 3, INF_NO_INPUT = 4 };

struct huffman {
	u16 count[MAX_BITS + 1];        // codes per length
	u16 symbol[FIXED_LIT_CODES];    // symbols ordered by code
};

struct block_tables {
	huffman lit, dist;
	u16 lengths[MAX_LIT_CODES + MAX_DIST_CODES + 2];
};

struct inflater {
	const u8* in;
	size_t len, pos;
	u32 bitbuf;
	int bitcnt;
	bool exhausted;
	u8* window;
	size_t wpos;
	u32 crc, out_total;     // the gzip trailer counts modulo 2^32
	u64 produced;           // bytes decoded so far (back-reference limit)
	const gunzip_io* io;
};

void __init report(inflater* s, const char* msg) { s->io->error(s->io->ctx, msg); }

// Next n bits (n <= 16), least significant first.  Running out of input
// sets the exhausted flag and yields zero bits; loops check the flag.
u32 __init bits(inflater* s, int n)
{
	while (s->bitcnt < n) {
		if (s->pos >= s->len) {
			s->exhausted = true;
			return 0;
		}
		s->bitbuf |= static_cast<u32>(s->in[s->pos++]) << s->bitcnt;
		s->bitcnt += 8;
	}
	u32 v = s->bitbuf & ((1u << n) - 1);
	s->bitbuf >>= n;
	s->bitcnt -= n;
	return v;
}

void __init flush_window(inflater* s)
{
	if (!s->wpos)
		return;
	s->io->flush(s->io->ctx, s->window, s->wpos);
	s->crc = crc32_le(s->crc, s->window, s->wpos);
	s->out_total += s->wpos;
	s->wpos = 0;
}

void __init put_byte(inflater* s, u8 b)
{
	s->window[s->wpos++] = b;
	s->produced++;
	if (s->wpos == GUNZIP_WINDOW_SIZE)
		flush_window(s);
}

// Builds the decoding lists from code lengths.  Returns 0 for a complete
// code, > 0 when codes are left over (incomplete), < 0 when the lengths ask
// for more codes than exist (oversubscribed).
int __init huffman_build(huffman* h, const u16* length, int n)
{
	for (int len = 0; len <= MAX_BITS; len++)
		h->count[len] = 0;
	for (int sym = 0; sym < n; sym++)
		h->count[length[sym]]++;
	if (h->count[0] == n)
		return 1;
	int left = 1;
	for (int len = 1; len <= MAX_BITS; len++) {
		left <<= 1;
		left -= h->count[len];
		if (left < 0)
			return left;
	}
	u16 offs[MAX_BITS + 1];
	offs[1] = 0;
	for (int len = 1; len < MAX_BITS; len++)
		offs[len + 1] = offs[len] + h->count[len];
	for (int sym = 0; sym < n; sym++)
		if (length[sym])
			h->symbol[offs[length[sym]]++] = sym;
	return left;
}

// One symbol, or -1 for a bit pattern that is no code (or no input).
int __init huffman_decode(inflater* s, const huffman* h)
{
	int code = 0, first = 0, index = 0;
	for (int len = 1; len <= MAX_BITS; len++) {
		code |= bits(s, 1);
		if (s->exhausted)
			return -1;
		int count = h->count[len];
		if (code - first < count)
			return h->symbol[index + code - first];
		index += count;
		first = (first + count) << 1;
		code <<= 1;
	}
	return -1;
}

constexpr u16 length_base[29] = { 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31,
	35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258 };
constexpr u8 length_extra[29] = { 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
	3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0 };
constexpr u16 dist_base[30] = { 1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193,
	257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577 };
constexpr u8 dist_extra[30] = { 0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6,
	7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13 };

int __init inflate_codes(inflater* s, const huffman* lit, const huffman* dist)
{
	for (;;) {
		int sym = huffman_decode(s, lit);
		if (sym < 0)
			return s->exhausted ? INF_NO_INPUT : INF_INVALID;
		if (sym < 256) {
			put_byte(s, static_cast<u8>(sym));
			continue;
		}
		if (sym == 256)
			return INF_OK;
		sym -= 257;
		if (sym >= 29)
			return INF_INVALID;
		unsigned len = length_base[sym] + bits(s, length_extra[sym]);
		int dsym = huffman_decode(s, dist);
		if (dsym < 0)
			return s->exhausted ? INF_NO_INPUT : INF_INVALID;
		if (dsym >= MAX_DIST_CODES)
			return INF_INVALID;
		unsigned d = dist_base[dsym] + bits(s, dist_extra[dsym]);
		if (s->exhausted)
			return INF_NO_INPUT;
		// A reference before the start of the output would copy whatever
		// the window held before: refuse it.
		if (d > s->produced)
			return INF_INVALID;
		while (len--)
			put_byte(s, s->window[(s->wpos - d) & (GUNZIP_WINDOW_SIZE - 1)]);
	}
}

int __init inflate_stored(inflater* s)
{
	bits(s, s->bitcnt & 7);
	u32 n = bits(s, 16), ncomp = bits(s, 16);
	if (s->exhausted)
		return INF_NO_INPUT;
	if (n != (~ncomp & 0xffff))
		return INF_FORMAT;
	while (n--) {
		u8 b = static_cast<u8>(bits(s, 8));
		if (s->exhausted)
			return INF_NO_INPUT;
		put_byte(s, b);
	}
	return INF_OK;
}

int __init inflate_fixed(inflater* s)
{
	auto* t = kmalloc_obj<block_tables>(GFP_KERNEL);
	if (!t)
		return INF_NOMEM;
	int sym = 0;
	for (; sym < 144; sym++)
		t->lengths[sym] = 8;
	for (; sym < 256; sym++)
		t->lengths[sym] = 9;
	for (; sym < 280; sym++)
		t->lengths[sym] = 7;
	for (; sym < FIXED_LIT_CODES; sym++)
		t->lengths[sym] = 8;
	(void)huffman_build(&t->lit, t->lengths, FIXED_LIT_CODES);
	for (sym = 0; sym < MAX_DIST_CODES; sym++)
		t->lengths[sym] = 5;
	(void)huffman_build(&t->dist, t->lengths, MAX_DIST_CODES);
	int err = inflate_codes(s, &t->lit, &t->dist);
	kfree(t);
	return err;
}

// Order in which the code-length code lengths are sent.
constexpr u8 clen_order[19] = { 16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15 };

int __init inflate_dynamic_tables(inflater* s, block_tables* t)
{
	int nlit = bits(s, 5) + 257, ndist = bits(s, 5) + 1, nclen = bits(s, 4) + 4;
	if (s->exhausted)
		return INF_NO_INPUT;
	if (nlit > MAX_LIT_CODES || ndist > MAX_DIST_CODES)
		return INF_FORMAT;
	int i = 0;
	for (; i < nclen; i++)
		t->lengths[clen_order[i]] = bits(s, 3);
	for (; i < 19; i++)
		t->lengths[clen_order[i]] = 0;
	if (s->exhausted)
		return INF_NO_INPUT;
	int r = huffman_build(&t->lit, t->lengths, 19);
	if (r)
		return r > 0 ? INF_FORMAT : INF_INVALID;

	for (i = 0; i < nlit + ndist;) {
		int sym = huffman_decode(s, &t->lit);
		if (sym < 0)
			return s->exhausted ? INF_NO_INPUT : INF_INVALID;
		if (sym < 16) {
			t->lengths[i++] = sym;
			continue;
		}
		u16 value = 0;
		int repeat;
		if (sym == 16) {
			if (!i)
				return INF_FORMAT;
			value = t->lengths[i - 1];
			repeat = 3 + bits(s, 2);
		} else if (sym == 17) {
			repeat = 3 + bits(s, 3);
		} else {
			repeat = 11 + bits(s, 7);
		}
		if (s->exhausted)
			return INF_NO_INPUT;
		if (i + repeat > nlit + ndist)
			return INF_FORMAT;
		while (repeat--)
			t->lengths[i++] = value;
	}

	r = huffman_build(&t->lit, t->lengths, nlit);
	if (r < 0)
		return INF_INVALID;
	if (r > 0) {
		report(s, "incomplete literal tree");
		return INF_FORMAT;
	}
	r = huffman_build(&t->dist, t->lengths + nlit, ndist);
	if (r < 0)
		return INF_INVALID;
	if (r > 0) {
		report(s, "incomplete distance tree");
		return INF_FORMAT;
	}
	return INF_OK;
}

int __init inflate_dynamic(inflater* s)
{
	auto* t = kmalloc_obj<block_tables>(GFP_KERNEL);
	if (!t)
		return INF_NOMEM;
	int err = inflate_dynamic_tables(s, t);
	if (!err)
		err = inflate_codes(s, &t->lit, &t->dist);
	kfree(t);
	return err;
}

int __init inflate_blocks(inflater* s)
{
	for (;;) {
		u32 last = bits(s, 1), type = bits(s, 2);
		if (s->exhausted)
			return INF_NO_INPUT;
		int err;
		switch (type) {
		case 0: err = inflate_stored(s); break;
		case 1: err = inflate_fixed(s); break;
		case 2: err = inflate_dynamic(s); break;
		default: err = INF_INVALID; break;
		}
		if (err || last)
			return err;
	}
}

const char* __init block_message(int err)
{
	switch (err) {
	case INF_FORMAT: return "invalid compressed format (err=1)";
	case INF_INVALID: return "invalid compressed format (err=2)";
	case INF_NOMEM: return "out of memory";
	case INF_NO_INPUT: return "out of input data";
	default: return "invalid compressed format (other)";
	}
}

// Header bytes; false once the input has run out.
bool __init header_byte(inflater* s, u8* b)
{
	if (s->pos >= s->len)
		return false;
	*b = s->in[s->pos++];
	return true;
}

bool __init skip_string(inflater* s)
{
	u8 b;
	do {
		if (!header_byte(s, &b))
			return false;
	} while (b);
	return true;
}

constexpr u8 GZ_MULTIPART = 0x02, GZ_EXTRA = 0x04, GZ_NAME = 0x08, GZ_COMMENT = 0x10,
	GZ_ENCRYPTED = 0x20, GZ_RESERVED = 0xc0;

// Reads the member header; returns the message of a bad one, or nullptr.
const char* __init read_header(inflater* s)
{
	if (s->len < 2)
		return "out of input data";
	if (s->in[0] != 0x1f || (s->in[1] != 0x8b && s->in[1] != 0x9e))
		return "bad gzip magic numbers";
	s->pos = 2;
	u8 method, flags, b;
	if (!header_byte(s, &method))
		return "out of input data";
	if (method != 8)
		return "internal error, invalid method";
	if (!header_byte(s, &flags))
		return "out of input data";
	if (flags & GZ_ENCRYPTED)
		return "Input is encrypted";
	if (flags & GZ_MULTIPART)
		return "Multi part input";
	if (flags & GZ_RESERVED)
		return "Input has invalid flags";
	for (int i = 0; i < 6; i++)     // time, extra flags, OS
		if (!header_byte(s, &b))
			return "out of input data";
	if (flags & GZ_EXTRA) {
		u8 lo, hi;
		if (!header_byte(s, &lo) || !header_byte(s, &hi))
			return "out of input data";
		size_t n = lo | (hi << 8);
		if (s->len - s->pos < n)
			return "out of input data";
		s->pos += n;
	}
	if ((flags & GZ_NAME) && !skip_string(s))
		return "out of input data";
	if ((flags & GZ_COMMENT) && !skip_string(s))
		return "out of input data";
	return nullptr;
}

u32 __init le32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }

} // namespace

size_t __init initramfs_gunzip(const u8* in, size_t len, const gunzip_io* io)
{
	inflater s{};
	s.in = in;
	s.len = len;
	s.window = io->window;
	s.io = io;
	s.crc = 0xffffffff;

	if (const char* msg = read_header(&s)) {
		report(&s, msg);
		return s.pos;
	}
	if (int err = inflate_blocks(&s)) {
		report(&s, block_message(err));
		return s.pos;
	}
	// Whole bytes still in the bit buffer belong to the trailer.
	s.pos -= s.bitcnt / 8;
	s.bitcnt = 0;
	flush_window(&s);
	if (s.len - s.pos < 8) {
		report(&s, "out of input data");
		return s.len;
	}
	u32 crc = le32(in + s.pos), size = le32(in + s.pos + 4);
	s.pos += 8;
	if (crc != ~s.crc)
		report(&s, "crc error");
	else if (size != s.out_total)
		report(&s, "length error");
	return s.pos;
}
