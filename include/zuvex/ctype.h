// Character classes over the ISO 8859-1 table `_ctype` (lib/string.cpp).
#pragma once
#include <zuvex/types.h>

namespace ctype_bits {
constexpr unsigned char upper = 0x01;
constexpr unsigned char lower = 0x02;
constexpr unsigned char digit = 0x04;
constexpr unsigned char cntrl = 0x08;
constexpr unsigned char punct = 0x10;
constexpr unsigned char space = 0x20;
constexpr unsigned char xdigit = 0x40;
constexpr unsigned char hardspace = 0x80;
}

extern "C" const unsigned char _ctype[256];

inline unsigned char ctype_mask(int c) { return _ctype[static_cast<unsigned char>(c)]; }

inline bool isupper(int c) { return ctype_mask(c) & ctype_bits::upper; }
inline bool islower(int c) { return ctype_mask(c) & ctype_bits::lower; }
inline bool isalpha(int c) { return ctype_mask(c) & (ctype_bits::upper | ctype_bits::lower); }
inline bool isdigit(int c) { return ctype_mask(c) & ctype_bits::digit; }
inline bool isalnum(int c)
{
	return ctype_mask(c) & (ctype_bits::upper | ctype_bits::lower | ctype_bits::digit);
}
inline bool isxdigit(int c) { return ctype_mask(c) & (ctype_bits::digit | ctype_bits::xdigit); }
inline bool iscntrl(int c) { return ctype_mask(c) & ctype_bits::cntrl; }
inline bool ispunct(int c) { return ctype_mask(c) & ctype_bits::punct; }
inline bool isspace(int c) { return ctype_mask(c) & ctype_bits::space; }
inline bool isgraph(int c)
{
	return ctype_mask(c) & (ctype_bits::punct | ctype_bits::upper | ctype_bits::lower | ctype_bits::digit);
}
inline bool isprint(int c)
{
	return ctype_mask(c) & (ctype_bits::punct | ctype_bits::upper | ctype_bits::lower |
		ctype_bits::digit | ctype_bits::hardspace);
}
inline bool isascii(int c) { return static_cast<unsigned char>(c) <= 0x7f; }
inline unsigned char toascii(int c) { return static_cast<unsigned char>(c) & 0x7f; }

// Latin-1 upper and lower case letters sit 32 apart.
inline unsigned char tolower(int c)
{
	unsigned char ch = static_cast<unsigned char>(c);
	return isupper(ch) ? ch + 32 : ch;
}
// The sharp s (0xdf) and y with diaeresis (0xff) are lower case letters
// without an upper case partner in Latin-1: they stay as they are.
inline unsigned char toupper(int c)
{
	unsigned char ch = static_cast<unsigned char>(c);
	return islower(ch) && ch != 0xdf && ch != 0xff ? ch - 32 : ch;
}
