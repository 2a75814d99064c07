// The portable string routines (plain byte loops over the x86 primitives in
// arch/x86/lib/string.cpp) and the character-class table.
#include <zuvex/ctype.h>
#include <zuvex/string.h>

namespace {
constexpr unsigned char C = ctype_bits::cntrl;
constexpr unsigned char S = ctype_bits::space;
constexpr unsigned char SP = ctype_bits::hardspace;
constexpr unsigned char P = ctype_bits::punct;
constexpr unsigned char D = ctype_bits::digit;
constexpr unsigned char U = ctype_bits::upper;
constexpr unsigned char L = ctype_bits::lower;
constexpr unsigned char X = ctype_bits::xdigit;
}

// Indexed by the unsigned character code. The upper half follows Latin-1: 128-159 have no class,
// 160 is the no-break space, and 215 and 247 are the multiplication and division signs among the
// letters.
extern "C" const unsigned char _ctype[256] = {
	C, C, C, C, C, C, C, C,				// 0-7
	C, C|S, C|S, C|S, C|S, C|S, C, C,		// 8-15
	C, C, C, C, C, C, C, C,				// 16-23
	C, C, C, C, C, C, C, C,				// 24-31
	S|SP, P, P, P, P, P, P, P,			// 32-39
	P, P, P, P, P, P, P, P,				// 40-47
	D, D, D, D, D, D, D, D,				// 48-55
	D, D, P, P, P, P, P, P,				// 56-63
	P, U|X, U|X, U|X, U|X, U|X, U|X, U,		// 64-71
	U, U, U, U, U, U, U, U,				// 72-79
	U, U, U, U, U, U, U, U,				// 80-87
	U, U, U, P, P, P, P, P,				// 88-95
	P, L|X, L|X, L|X, L|X, L|X, L|X, L,		// 96-103
	L, L, L, L, L, L, L, L,				// 104-111
	L, L, L, L, L, L, L, L,				// 112-119
	L, L, L, P, P, P, P, C,				// 120-127
	0, 0, 0, 0, 0, 0, 0, 0,				// 128-135
	0, 0, 0, 0, 0, 0, 0, 0,				// 136-143
	0, 0, 0, 0, 0, 0, 0, 0,				// 144-151
	0, 0, 0, 0, 0, 0, 0, 0,				// 152-159
	S|SP, P, P, P, P, P, P, P,			// 160-167
	P, P, P, P, P, P, P, P,				// 168-175
	P, P, P, P, P, P, P, P,				// 176-183
	P, P, P, P, P, P, P, P,				// 184-191
	U, U, U, U, U, U, U, U,				// 192-199
	U, U, U, U, U, U, U, U,				// 200-207
	U, U, U, U, U, U, U, P,				// 208-215
	U, U, U, U, U, U, U, L,				// 216-223
	L, L, L, L, L, L, L, L,				// 224-231
	L, L, L, L, L, L, L, L,				// 232-239
	L, L, L, L, L, L, L, P,				// 240-247
	L, L, L, L, L, L, L, L,				// 248-255
};

extern "C" {

// Equal bytes skip the case folding. If n runs out, the last pair matched after folding and the
// result is 0, as it is for n = 0.
int strnicmp(const char* a, const char* b, size_t n)
{
	unsigned char c1 = 0, c2 = 0;
	while (n--) {
		c1 = static_cast<unsigned char>(*a++);
		c2 = static_cast<unsigned char>(*b++);
		if (!c1 || !c2)
			break;
		if (c1 == c2)
			continue;
		if (tolower(c1) != tolower(c2))
			break;
	}
	return tolower(c1) - tolower(c2);
}

// The terminator ends the loop only when both strings reach it together; a shorter string differs
// there and sorts first.
int strcasecmp(const char* a, const char* b)
{
	int c1, c2;
	do {
		c1 = tolower(*a++);
		c2 = tolower(*b++);
	} while (c1 == c2 && c1 != 0);
	return c1 - c2;
}

int strncasecmp(const char* a, const char* b, size_t n)
{
	int c1 = 0, c2 = 0;
	while (n--) {
		c1 = tolower(*a++);
		c2 = tolower(*b++);
		if (c1 != c2 || c1 == 0)
			break;
	}
	return c1 - c2;
}

// Stops at the terminator before comparing it, so searching for '\0' gives null, unlike strrchr.
char* strnchr(const char* s, size_t n, int c)
{
	for (; n-- && *s; s++)
		if (*s == static_cast<char>(c))
			return const_cast<char*>(s);
	return nullptr;
}

size_t strspn(const char* s, const char* accept)
{
	size_t count = 0;
	for (; *s; s++, count++) {
		const char* a = accept;
		while (*a && *a != *s)
			a++;
		// Reaching the end of accept means that no character matched, which ends the span.
		if (!*a)
			break;
	}
	return count;
}

size_t strcspn(const char* s, const char* reject)
{
	size_t count = 0;
	for (; *s; s++, count++)
		for (const char* r = reject; *r; r++)
			if (*r == *s)
				return count;
	return count;
}

char* strpbrk(const char* s, const char* set)
{
	for (; *s; s++)
		for (const char* p = set; *p; p++)
			if (*p == *s)
				return const_cast<char*>(s);
	return nullptr;
}

// Cuts the string in place and moves *sp past the delimiter, or sets it to null after the last
// token. Adjacent delimiters give empty tokens: "a,,b" split at "," yields "a", "" and "b".
char* strsep(char** sp, const char* delim)
{
	char* s = *sp;
	if (!s)
		return nullptr;
	char* end = strpbrk(s, delim);
	if (end)
		*end++ = '\0';
	*sp = end;
	return s;
}

// Treats one trailing newline on either side as absent, so "on\n" equals "on", while "on\n\n" does
// not.
bool sysfs_streq(const char* a, const char* b)
{
	while (*a && *a == *b) {
		a++;
		b++;
	}
	if (*a == *b)
		return true;
	if (!*a && *b == '\n' && !b[1])
		return true;
	if (*a == '\n' && !a[1] && !*b)
		return true;
	return false;
}

int memcmp(const void* a, const void* b, size_t n)
{
	// Bytes are compared as unsigned, so 0x80 sorts above 0x7F.
	auto* p = static_cast<const unsigned char*>(a);
	auto* q = static_cast<const unsigned char*>(b);
	for (; n; n--, p++, q++)
		if (*p != *q)
			return *p - *q;
	return 0;
}

// Writes the new terminator into the buffer and returns a pointer past the leading blanks. A
// caller that must free the buffer has to keep the original pointer.
char* strstrip(char* s)
{
	size_t len = strlen(s);
	if (!len)
		return s;
	while (len && isspace(s[len - 1]))
		len--;
	s[len] = '\0';
	while (isspace(*s))
		s++;
	return s;
}

char* strrchr(const char* s, int c)
{
	// Starts on the terminator, so searching for '\0' finds it.
	size_t i = strlen(s);
	for (;;) {
		if (s[i] == static_cast<char>(c))
			return const_cast<char*>(s + i);
		// Index 0 has already been compared here; testing before the decrement ends the search
		// without using a wrapped index.
		if (!i--)
			return nullptr;
	}
}

// Returns the full source length, so a result of size or more means truncation: "hello" with size
// 4 stores "hel" and returns 5. A size of 0 writes nothing.
size_t strlcpy(char* dst, const char* src, size_t size)
{
	size_t ret = strlen(src);
	if (size) {
		size_t len = ret >= size ? size - 1 : ret;
		memcpy(dst, src, len);
		dst[len] = '\0';
	}
	return ret;
}

size_t strlcat(char* dst, const char* src, size_t size)
{
	size_t dlen = strlen(dst);
	size_t len = strlen(src);
	size_t res = dlen + len;
	// A destination that is already as long as the buffer has overrun it
	// once: stop here rather than write further past its end.
	if (dlen >= size)
		__builtin_trap();
	dst += dlen;
	size -= dlen;
	// One byte is reserved for the terminator. Appending "hello" to "abc" with size 6 leaves room
	// for two characters, stores "abche" and returns 8, the length that was wanted.
	if (len >= size)
		len = size - 1;
	memcpy(dst, src, len);
	dst[len] = '\0';
	return res;
}

} // extern "C"
