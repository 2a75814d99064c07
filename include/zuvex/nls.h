// Named character tables: code pages and I/O character sets translated to
// and from 16-bit Unicode units, their case tables, and UTF-8 conversion of
// 16-bit units (fs/nls).
#pragma once
#include <zuvex/types.h>

using wchar16 = u16;

struct nls_table {
	const char* charset;
	const char* alias;
	// unit → bytes written, or -ENAMETOOLONG (no room), -EINVAL (no byte).
	int (*uni2char)(wchar16 uni, unsigned char* out, int boundlen);
	// bytes → bytes consumed, or -EINVAL (the byte has no unit).
	int (*char2uni)(const unsigned char* rawstring, int boundlen, wchar16* uni);
	const unsigned char* charset2lower;
	const unsigned char* charset2upper;
	void* owner;
	nls_table* next;
};

// A case-table entry of 0 means the byte has no other case.
inline unsigned char nls_tolower(const nls_table* t, unsigned char c)
{
	unsigned char n = t->charset2lower[c];
	return n ? n : c;
}
inline unsigned char nls_toupper(const nls_table* t, unsigned char c)
{
	unsigned char n = t->charset2upper[c];
	return n ? n : c;
}

[[nodiscard]] int register_nls(nls_table* t);
int unregister_nls(nls_table* t);
nls_table* load_nls(const char* name);
nls_table* load_nls_default();
void unload_nls(nls_table* t);

// UTF-8 of 16-bit units.  Decoding accepts the one- to three-byte forms of
// characters of the Basic Multilingual Plane only: longer forms, overlong
// forms and surrogate code points are refused (-1), so no two different
// names decode to the same units.
int utf8_mbtowc(wchar16* p, const u8* s, int n);
int utf8_mbstowcs(wchar16* pwcs, const u8* s, int n);
int utf8_wctomb(u8* s, wchar16 wc, int maxlen);
int utf8_wcstombs(u8* s, const wchar16* pwcs, int maxlen);
