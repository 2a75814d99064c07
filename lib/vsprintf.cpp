// Formatted output (vsnprintf and friends, with the pointer extensions),
// formatted input (vsscanf), number conversion and hex dumps.
#include <zuvex/bug.h>
#include <zuvex/ctype.h>
#include <zuvex/ioport.h>
#include <zuvex/jhash.h>
#include <zuvex/kallsyms.h>
#include <zuvex/kernel.h>
#include <zuvex/math64.h>
#include <zuvex/random.h>
#include <zuvex/slab.h>

namespace {

constexpr char hex_asc[] = "0123456789abcdef";

enum : unsigned {
	ZEROPAD = 1,	// pad with zeros
	SIGN = 2,	// signed conversion
	PLUS = 4,	// show a plus sign
	SPACE = 8,	// a blank for a positive sign
	LEFT = 16,	// left-justify
	SMALL = 32,	// lower-case hexadecimal
	SPECIAL = 64,	// "0" or "0x" prefix
};

// The output position counts every character; only those below the limit
// are stored, so the full length is known even when the text is cut.
struct sink {
	char* buf;
	size_t limit;
	size_t pos;

	void put(char c)
	{
		if (pos < limit)
			buf[pos] = c;
		pos++;
	}
	void put_repeat(char c, int n)
	{
		while (n-- > 0)
			put(c);
	}
	// n bytes as n calls of put would store them, in one copy.
	void put_run(const char* s, size_t n)
	{
		if (pos < limit)
			memcpy(buf + pos, s, n < limit - pos ? n : limit - pos);
		pos += n;
	}
};

struct spec {
	int width;	// -1: none
	int precision;	// -1: none
	unsigned flags;
};

// Digits of q < 100000 in reverse, without a division instruction: with q
// split into four-bit pieces d3..d0, q = 4096 d3 + 256 d2 + 16 d1 + d0 and
// 4096 = 4*1000 + 9*10 + 6, 256 = 2*100 + 5*10 + 6, 16 = 10 + 6.
// x * 205 >> 11 is x / 10 for the sums that occur here (at most 339), and
// x * 13 >> 7 for the hundreds (at most 63).  Writes all five digits when
// full, else stops after the highest non-zero one (at least one digit).
char* decimal_group(char* buf, u32 q, bool full)
{
	u32 d0 = q & 0xf;
	u32 d1 = (q >> 4) & 0xf;
	u32 d2 = (q >> 8) & 0xf;
	u32 d3 = q >> 12;
	char digit[5];

	u32 s = 6 * (d3 + d2 + d1) + d0;
	u32 carry = (s * 205) >> 11;
	digit[0] = static_cast<char>(s - 10 * carry);

	s = carry + 9 * d3 + 5 * d2 + d1;
	carry = (s * 205) >> 11;
	digit[1] = static_cast<char>(s - 10 * carry);

	s = carry + 2 * d2;
	carry = (s * 13) >> 7;
	digit[2] = static_cast<char>(s - 10 * carry);

	s = carry + 4 * d3;
	carry = (s * 205) >> 11;
	digit[3] = static_cast<char>(s - 10 * carry);

	digit[4] = static_cast<char>(carry);

	int n = 5;
	if (!full)
		while (n > 1 && !digit[n - 1])
			n--;
	for (int i = 0; i < n; i++)
		*buf++ = static_cast<char>('0' + digit[i]);
	return buf;
}

char* decimal_group_trunc(char* buf, u32 q)
{
	return decimal_group(buf, q, false);
}

// Decimal digits of num in reverse order; returns the end of the digits.
char* decimal_reverse_u64(char* buf, u64 num)
{
	while (num >= 100000)
		buf = decimal_group(buf, do_div(num, 100000), true);
	return decimal_group_trunc(buf, static_cast<u32>(num));
}

void format_number(sink& out, u64 num, int base, int size, int precision, unsigned flags)
{
	static constexpr char digits[] = "0123456789ABCDEF";
	char tmp[24];	// 22 octal digits hold 64 bits
	char locase = (flags & SMALL) ? 0x20 : 0;
	char sign = 0;

	if (flags & LEFT)
		flags &= ~ZEROPAD;
	if (flags & SIGN) {
		if (static_cast<s64>(num) < 0) {
			sign = '-';
			num = 0 - num;
			size--;
		} else if (flags & PLUS) {
			sign = '+';
			size--;
		} else if (flags & SPACE) {
			sign = ' ';
			size--;
		}
	}
	bool prefix = (flags & SPECIAL) && base != 10;
	if (prefix) {
		size--;
		if (base == 16)
			size--;
	}

	int i = 0;
	if (num == 0) {
		tmp[i++] = '0';
	} else if (base != 10) {
		int shift = base == 16 ? 4 : 3;
		unsigned mask = base - 1;
		do {
			tmp[i++] = digits[static_cast<unsigned>(num) & mask] | locase;
			num >>= shift;
		} while (num);
	} else {
		i = static_cast<int>(decimal_reverse_u64(tmp, num) - tmp);
	}

	if (i > precision)
		precision = i;
	size -= precision;
	if (!(flags & (ZEROPAD | LEFT)))
		while (--size >= 0)
			out.put(' ');
	if (sign)
		out.put(sign);
	if (prefix) {
		out.put('0');
		if (base == 16)
			out.put(static_cast<char>('X' | locase));
	}
	if (!(flags & LEFT)) {
		char c = (flags & ZEROPAD) ? '0' : ' ';
		while (--size >= 0)
			out.put(c);
	}
	while (i < precision--)
		out.put('0');
	while (--i >= 0)
		out.put(tmp[i]);
	while (--size >= 0)
		out.put(' ');
}

void format_string_arg(sink& out, const char* s, const spec& sp)
{
	if (reinterpret_cast<uintptr>(s) < 4096)
		s = "<NULL>";
	int len = static_cast<int>(strnlen(s, sp.precision < 0 ? ~size_t(0) : size_t(sp.precision)));
	if (!(sp.flags & LEFT))
		out.put_repeat(' ', sp.width - len);
	out.put_run(s, static_cast<size_t>(len));
	if (sp.flags & LEFT)
		out.put_repeat(' ', sp.width - len);
}

// Text of a pointer extension, built on the stack before the layout.
struct text_buf {
	char data[KSYM_SYMBOL_LEN];
	sink out{data, sizeof(data) - 1, 0};

	const char* finish()
	{
		data[out.pos < out.limit ? out.pos : out.limit] = '\0';
		return data;
	}
};

void put_hex_byte(sink& out, u8 b)
{
	out.put(hex_asc[b >> 4]);
	out.put(hex_asc[b & 0xf]);
}

void put_decimal_byte(sink& out, u8 b)
{
	char tmp[5];
	char* end = decimal_group_trunc(tmp, b);
	while (end > tmp)
		out.put(*--end);
}

// The symbol lookup writes straight into the text buffer, so vsnprintf
// keeps a single symbol-sized buffer on the stack.
void symbol_text(text_buf& text, unsigned long addr)
{
	int len = kallsyms_lookup_text(addr, text.data, sizeof(text.data));
	if (len > 0) {
		text.data[sizeof(text.data) - 1] = '\0';
		text.out.pos = strnlen(text.data, min_t<size_t>(len, text.out.limit));
		return;
	}
	format_number(text.out, addr, 16, -1, -1, SPECIAL | SMALL);
}

void resource_text(sink& out, const resource* res)
{
	int width = -1;
	if (res->flags & RESOURCE_IO)
		width = 4;
	else if (res->flags & RESOURCE_MEM)
		width = 8;
	unsigned flags = SPECIAL | SMALL | ZEROPAD;
	out.put('[');
	format_number(out, res->start, 16, width, -1, flags);
	out.put('-');
	format_number(out, res->end, 16, width, -1, flags);
	out.put(']');
}

} // namespace

u32 ptr_trace_id(const void* p)
{
	static u32 key;
	if (!key) {
		u32 k = 0;
		get_random_bytes(&k, sizeof(k));
		key = k | 1;
	}
	return jhash_1word(static_cast<u32>(reinterpret_cast<unsigned long>(p)), key);
}

namespace {

void format_pointer(sink& out, const char* fmt, void* ptr, spec sp)
{
	if (!ptr) {
		format_string_arg(out, "(null)", sp);
		return;
	}
	text_buf text;
	auto* bytes = static_cast<const u8*>(ptr);
	switch (*fmt) {
	case 'S':
	case 'F':
		symbol_text(text, reinterpret_cast<unsigned long>(ptr));
		break;
	case 'R':
		resource_text(text.out, static_cast<const resource*>(ptr));
		break;
	case 't': {
		// An object's trace id instead of its address: hashed here, so a
		// trace that does not print never pays for it.
		u32 id = ptr_trace_id(ptr);
		for (int shift = 24; shift >= 0; shift -= 8)
			put_hex_byte(text.out, static_cast<u8>(id >> shift));
		break;
	}
	case 'M':
	case 'm':
		for (int i = 0; i < 6; i++) {
			if (i && *fmt == 'M')
				text.out.put(':');
			put_hex_byte(text.out, bytes[i]);
		}
		break;
	case 'I':
	case 'i':
		if (fmt[1] == '6') {
			for (int i = 0; i < 16; i++) {
				if (i && !(i & 1) && *fmt == 'I')
					text.out.put(':');
				put_hex_byte(text.out, bytes[i]);
			}
			break;
		}
		if (fmt[1] == '4') {
			for (int i = 0; i < 4; i++) {
				if (i)
					text.out.put('.');
				put_decimal_byte(text.out, bytes[i]);
			}
			break;
		}
		[[fallthrough]];
	default:
		if (sp.width == -1) {
			sp.width = 2 * sizeof(void*);
			sp.flags |= ZEROPAD;
		}
		format_number(out, reinterpret_cast<uintptr>(ptr), 16, sp.width, sp.precision,
			sp.flags | SMALL);
		return;
	}
	format_string_arg(out, text.finish(), sp);
}

// A decimal field width or precision; absurd values saturate rather than
// overflow.
int skip_atoi(const char** s)
{
	int i = 0;
	while (isdigit(**s)) {
		if (i < 100000000)
			i = i * 10 + (*(*s)++ - '0');
		else
			(*s)++;
	}
	return i;
}

} // namespace

int vsnprintf(char* buf, size_t size, const char* fmt, va_list args)
{
	if (unlikely(static_cast<ssize_t>(size) < 0)) {
		static bool warned;
		if (!warned) {
			warned = true;
			warn_slowpath(__FILE__, __LINE__, nullptr);
		}
		return 0;
	}

	// An end past the top of the address space is taken as the last address.
	uintptr start = reinterpret_cast<uintptr>(buf);
	size_t limit = start + size < start ? ~uintptr(0) - start : size;
	sink out{buf, limit, 0};

	for (; *fmt; ++fmt) {
		if (*fmt != '%') {
			// The literal text up to the next conversion or the end,
			// in one copy; the loop's step moves onto what ends it.
			const char* run = fmt;
			while (fmt[1] && fmt[1] != '%')
				fmt++;
			out.put_run(run, static_cast<size_t>(fmt - run) + 1);
			continue;
		}

		spec sp{-1, -1, 0};
		for (bool more = true; more;) {
			switch (*++fmt) {
			case '-': sp.flags |= LEFT; break;
			case '+': sp.flags |= PLUS; break;
			case ' ': sp.flags |= SPACE; break;
			case '#': sp.flags |= SPECIAL; break;
			case '0': sp.flags |= ZEROPAD; break;
			default: more = false; break;
			}
		}

		if (isdigit(*fmt)) {
			sp.width = skip_atoi(&fmt);
		} else if (*fmt == '*') {
			++fmt;
			int w = va_arg(args, int);
			if (w < 0) {
				sp.flags |= LEFT;
				w = w == INT32_MIN ? INT32_MAX : -w;
			}
			sp.width = w;
		}

		if (*fmt == '.') {
			++fmt;
			sp.precision = 0;
			if (isdigit(*fmt)) {
				sp.precision = skip_atoi(&fmt);
			} else if (*fmt == '*') {
				++fmt;
				sp.precision = va_arg(args, int);
			}
			if (sp.precision < 0)
				sp.precision = 0;
		}

		int qualifier = -1;
		if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'Z' || *fmt == 'z' ||
		    *fmt == 't') {
			qualifier = *fmt++;
			if (qualifier == 'l' && *fmt == 'l') {
				qualifier = 'L';
				++fmt;
			}
		}

		int base = 10;
		switch (*fmt) {
		case 'c': {
			char c = static_cast<char>(va_arg(args, int));
			if (!(sp.flags & LEFT))
				out.put_repeat(' ', sp.width - 1);
			out.put(c);
			if (sp.flags & LEFT)
				out.put_repeat(' ', sp.width - 1);
			continue;
		}
		case 's':
			format_string_arg(out, va_arg(args, const char*), sp);
			continue;
		case 'p':
			format_pointer(out, fmt + 1, va_arg(args, void*), sp);
			while (isalnum(fmt[1]))
				++fmt;
			continue;
		case 'n':
			*va_arg(args, int*) = static_cast<int>(out.pos);
			continue;
		case '%':
			out.put('%');
			continue;
		case 'o':
			base = 8;
			break;
		case 'x':
			sp.flags |= SMALL;
			[[fallthrough]];
		case 'X':
			base = 16;
			break;
		case 'd':
		case 'i':
			sp.flags |= SIGN;
			break;
		case 'u':
			break;
		default:
			out.put('%');
			if (*fmt)
				out.put(*fmt);
			else
				--fmt;
			continue;
		}

		u64 num;
		bool is_signed = sp.flags & SIGN;
		switch (qualifier) {
		case 'L':
			num = va_arg(args, unsigned long long);
			break;
		case 'l': {
			unsigned long v = va_arg(args, unsigned long);
			num = is_signed ? static_cast<u64>(static_cast<s64>(static_cast<long>(v))) : v;
			break;
		}
		case 'Z':
		case 'z':
			num = va_arg(args, size_t);
			break;
		case 't': {
			// A difference is signed; as an unsigned number it keeps its
			// 32 bits rather than growing to 64.
			ptrdiff_t v = va_arg(args, ptrdiff_t);
			num = is_signed ? static_cast<u64>(static_cast<s64>(v)) : static_cast<u32>(v);
			break;
		}
		case 'h': {
			u16 v = static_cast<u16>(va_arg(args, int));
			num = is_signed ? static_cast<u64>(static_cast<s64>(static_cast<s16>(v))) : v;
			break;
		}
		default: {
			unsigned v = va_arg(args, unsigned);
			num = is_signed ? static_cast<u64>(static_cast<s64>(static_cast<int>(v))) : v;
			break;
		}
		}
		format_number(out, num, base, sp.width, sp.precision, sp.flags);
	}

	if (size) {
		if (out.pos < limit)
			buf[out.pos] = '\0';
		else
			buf[limit - 1] = '\0';
	}
	return static_cast<int>(out.pos);
}

int vscnprintf(char* buf, size_t size, const char* fmt, va_list args)
{
	int n = vsnprintf(buf, size, fmt, args);
	if (!size)
		return 0;
	return static_cast<size_t>(n) < size ? n : static_cast<int>(size - 1);
}

int snprintf(char* buf, size_t size, const char* fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(buf, size, fmt, ap);
	va_end(ap);
	return n;
}

int scnprintf(char* buf, size_t size, const char* fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vscnprintf(buf, size, fmt, ap);
	va_end(ap);
	return n;
}

int vsprintf(char* buf, const char* fmt, va_list args)
{
	return vsnprintf(buf, 0x7FFFFFFF, fmt, args);
}

int sprintf(char* buf, const char* fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(buf, 0x7FFFFFFF, fmt, ap);
	va_end(ap);
	return n;
}

char* kvasprintf(gfp_t gfp, const char* fmt, va_list args)
{
	va_list measure;
	va_copy(measure, args);
	int len = vsnprintf(nullptr, 0, fmt, measure);
	va_end(measure);

	char* p = kmalloc_array<char>(len + 1, gfp);
	if (!p)
		return nullptr;
	vsnprintf(p, len + 1, fmt, args);
	return p;
}

char* kasprintf(gfp_t gfp, const char* fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	char* p = kvasprintf(gfp, fmt, ap);
	va_end(ap);
	return p;
}

// ---- Number conversion ----

namespace {

// Base 0 picks 16 for "0x" followed by a hex digit, 8 for a leading '0'
// (which is then consumed as a digit of value 0) and 10 otherwise; base 16
// skips an optional "0x".  *digits counts the digits that were used.
u64 parse_unsigned(const char* cp, char** endp, unsigned base, int* digits)
{
	int used = 0;
	if (!base) {
		base = 10;
		if (*cp == '0') {
			base = 8;
			cp++;
			used++;
			if (tolower(*cp) == 'x' && isxdigit(cp[1])) {
				cp++;
				used = 0;
				base = 16;
			}
		}
	} else if (base == 16) {
		if (cp[0] == '0' && tolower(cp[1]) == 'x')
			cp += 2;
	}

	u64 result = 0;
	while (isxdigit(*cp)) {
		unsigned value = isdigit(*cp) ? *cp - '0' : tolower(*cp) - 'a' + 10;
		if (value >= base)
			break;
		result = result * base + value;
		cp++;
		used++;
	}
	if (endp)
		*endp = const_cast<char*>(cp);
	if (digits)
		*digits = used;
	return result;
}

} // namespace

unsigned long simple_strtoul(const char* cp, char** endp, unsigned int base)
{
	return static_cast<unsigned long>(parse_unsigned(cp, endp, base, nullptr));
}

long simple_strtol(const char* cp, char** endp, unsigned int base)
{
	if (*cp == '-')
		return -static_cast<long>(simple_strtoul(cp + 1, endp, base));
	return static_cast<long>(simple_strtoul(cp, endp, base));
}

unsigned long long simple_strtoull(const char* cp, char** endp, unsigned int base)
{
	return parse_unsigned(cp, endp, base, nullptr);
}

long long simple_str_to_s64(const char* cp, char** endp, unsigned int base)
{
	if (*cp == '-')
		return -static_cast<long long>(simple_strtoull(cp + 1, endp, base));
	return static_cast<long long>(simple_strtoull(cp, endp, base));
}

namespace {

// The whole text must be one number, optionally followed by a newline that
// ends it.  A base 16 "0x" without digits is no number.
int strict_parse(const char* cp, unsigned base, u64* res)
{
	*res = 0;
	char* tail;
	int digits;
	u64 val = parse_unsigned(cp, &tail, base, &digits);
	if (!digits)
		return -EINVAL;
	if (*tail && !(tail[0] == '\n' && !tail[1]))
		return -EINVAL;
	*res = val;
	return 0;
}

} // namespace

int strict_strtoul(const char* cp, unsigned int base, unsigned long* res)
{
	u64 v;
	int err = strict_parse(cp, base, &v);
	*res = static_cast<unsigned long>(v);
	return err;
}

int strict_strtol(const char* cp, unsigned int base, long* res)
{
	bool neg = *cp == '-';
	u64 v;
	int err = strict_parse(neg ? cp + 1 : cp, base, &v);
	*res = static_cast<long>(neg ? 0 - static_cast<u32>(v) : static_cast<u32>(v));
	return err;
}

int strict_strtoull(const char* cp, unsigned int base, unsigned long long* res)
{
	u64 v;
	int err = strict_parse(cp, base, &v);
	*res = v;
	return err;
}

int strict_strtoll(const char* cp, unsigned int base, long long* res)
{
	bool neg = *cp == '-';
	u64 v;
	int err = strict_parse(neg ? cp + 1 : cp, base, &v);
	*res = static_cast<long long>(neg ? 0 - v : v);
	return err;
}

// ---- Formatted input ----

namespace {

bool scan_digit_ok(char c, unsigned base)
{
	switch (base) {
	case 16: return isxdigit(c);
	case 8: return isdigit(c) && c <= '7';
	default: return isdigit(c);	// base 10, and base 0 which starts with a decimal digit
	}
}

// A numeric field width limits the characters the number may take: copy
// that many into a bounded scratch text and convert it there.
constexpr int scan_field_max = 64;

} // namespace

int vsscanf(const char* buf, const char* fmt, va_list args)
{
	const char* str = buf;
	int num = 0;

	while (*fmt && *str) {
		// White space in the format matches any amount, including none.
		if (isspace(*fmt)) {
			while (isspace(*fmt))
				++fmt;
			while (isspace(*str))
				++str;
			continue;
		}

		if (*fmt != '%') {
			if (*fmt++ != *str++)
				return num;
			continue;
		}

		if (!*++fmt)
			return num;

		// '*' reads the field like any other but stores and counts nothing.
		bool suppress = false;
		if (*fmt == '*') {
			suppress = true;
			++fmt;
		}

		int width = -1;
		if (isdigit(*fmt))
			width = skip_atoi(&fmt);

		int qualifier = -1;
		if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'Z' || *fmt == 'z') {
			qualifier = *fmt++;
			if (qualifier == *fmt) {
				if (qualifier == 'h') {
					qualifier = 'H';
					fmt++;
				} else if (qualifier == 'l') {
					qualifier = 'L';
					fmt++;
				}
			}
		}

		if (!*fmt || !*str)
			return num;

		unsigned base = 10;
		bool is_sign = false;
		switch (*fmt++) {
		case 'c': {
			char* s = suppress ? nullptr : va_arg(args, char*);
			if (width == -1)
				width = 1;
			do {
				if (s)
					*s++ = *str;
				str++;
			} while (--width > 0 && *str);
			num += !suppress;
			continue;
		}
		case 's': {
			char* s = suppress ? nullptr : va_arg(args, char*);
			if (width == -1)
				width = INT32_MAX;
			while (isspace(*str))
				str++;
			while (*str && !isspace(*str) && width-- > 0) {
				if (s)
					*s++ = *str;
				str++;
			}
			if (s)
				*s = '\0';
			num += !suppress;
			continue;
		}
		case 'n':
			if (!suppress)
				*va_arg(args, int*) = static_cast<int>(str - buf);
			continue;
		case 'o':
			base = 8;
			break;
		case 'x':
		case 'X':
			base = 16;
			break;
		case 'i':
			base = 0;
			is_sign = true;
			break;
		case 'd':
			is_sign = true;
			break;
		case 'u':
			break;
		case '%':
			if (*str++ != '%')
				return num;
			continue;
		default:
			return num;
		}

		while (isspace(*str))
			str++;
		int sign_len = is_sign && *str == '-' ? 1 : 0;
		char digit = str[sign_len];
		if (!digit || !scan_digit_ok(digit, base) || (width > 0 && width <= sign_len))
			return num;

		// With a width the number may not use more than that many
		// characters of the input.
		char field[scan_field_max + 1];
		const char* from = str;
		if (width > 0) {
			int n = 0;
			while (n < width && n < scan_field_max && str[n]) {
				field[n] = str[n];
				n++;
			}
			field[n] = '\0';
			from = field;
		}

		char* next;
		if (suppress) {
			simple_strtoull(from + sign_len, &next, base);
		} else if (is_sign) {
			s64 v = simple_str_to_s64(from, &next, base);
			switch (qualifier) {
			case 'H': *va_arg(args, s8*) = static_cast<s8>(v); break;
			case 'h': *va_arg(args, s16*) = static_cast<s16>(v); break;
			case 'L': *va_arg(args, s64*) = v; break;
			case 'Z':
			case 'z': *va_arg(args, size_t*) = static_cast<size_t>(v); break;
			default: *va_arg(args, int*) = static_cast<int>(v); break;
			}
		} else {
			u64 v = simple_strtoull(from, &next, base);
			switch (qualifier) {
			case 'H': *va_arg(args, u8*) = static_cast<u8>(v); break;
			case 'h': *va_arg(args, u16*) = static_cast<u16>(v); break;
			case 'L': *va_arg(args, u64*) = v; break;
			case 'Z':
			case 'z': *va_arg(args, size_t*) = static_cast<size_t>(v); break;
			default: *va_arg(args, unsigned*) = static_cast<unsigned>(v); break;
			}
		}
		num += !suppress;
		str += next - from;
	}

	// The input ran out with the format at a "%n": report the whole input
	// as consumed.  Only here is the argument list in step with the format.
	if (!*str && fmt[0] == '%' && fmt[1] == 'n')
		*va_arg(args, int*) = static_cast<int>(str - buf);
	return num;
}

int sscanf(const char* buf, const char* fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vsscanf(buf, fmt, ap);
	va_end(ap);
	return n;
}

// ---- Hex dumps ----

// One line of groups of sizeof(T) bytes, each printed with fmt; returns the
// column where the ASCII part starts.
template <typename T>
static size_t hex_dump_groups(const u8* ptr, size_t len, char* linebuf, size_t linebuflen,
			      size_t* lx, const char* fmt)
{
	size_t ngroups = len / sizeof(T);
	for (size_t j = 0; j < ngroups; j++) {
		T v;
		memcpy(&v, ptr + sizeof(T) * j, sizeof(T));
		*lx += scnprintf(linebuf + *lx, linebuflen - *lx, fmt, v);
	}
	return (2 * sizeof(T) + 1) * ngroups + 1;
}

void hex_dump_to_buffer(const void* buf, size_t len, int rowsize, int groupsize,
	char* linebuf, size_t linebuflen, bool ascii)
{
	auto* ptr = static_cast<const u8*>(buf);
	size_t lx = 0;
	size_t ascii_column;

	if (!linebuflen)
		return;
	if (rowsize != 16 && rowsize != 32)
		rowsize = 16;
	if (!len)
		goto nil;
	if (len > static_cast<size_t>(rowsize))
		len = rowsize;
	if (groupsize <= 0 || len % groupsize)
		groupsize = 1;

	switch (groupsize) {
	case 8:
		ascii_column = hex_dump_groups<u64>(ptr, len, linebuf, linebuflen, &lx, "%16.16llx ");
		break;
	case 4:
		ascii_column = hex_dump_groups<u32>(ptr, len, linebuf, linebuflen, &lx, "%8.8x ");
		break;
	case 2:
		ascii_column = hex_dump_groups<u16>(ptr, len, linebuf, linebuflen, &lx, "%4.4x ");
		break;
	default:
		for (size_t j = 0; j < len && lx + 4 < linebuflen; j++) {
			linebuf[lx++] = hex_asc[ptr[j] >> 4];
			linebuf[lx++] = hex_asc[ptr[j] & 0xf];
			linebuf[lx++] = ' ';
		}
		ascii_column = 3 * rowsize + 1;
		break;
	}
	if (!ascii)
		goto nil;

	while (lx < linebuflen - 1 && lx < ascii_column)
		linebuf[lx++] = ' ';
	for (size_t j = 0; j < len && lx + 2 < linebuflen; j++) {
		u8 c = ptr[j];
		linebuf[lx++] = isascii(c) && isprint(c) ? static_cast<char>(c) : '.';
	}
nil:
	linebuf[lx] = '\0';
}

void print_hex_dump(const char* level, const char* prefix_str, int prefix_type, int rowsize,
	int groupsize, const void* buf, size_t len, bool ascii)
{
	auto* ptr = static_cast<const u8*>(buf);
	char linebuf[200];

	if (rowsize != 16 && rowsize != 32)
		rowsize = 16;
	for (size_t i = 0; i < len; i += rowsize) {
		size_t linelen = min_t<size_t>(len - i, rowsize);
		hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, linebuf, sizeof(linebuf), ascii);
		switch (prefix_type) {
		case DUMP_PREFIX_ADDRESS:
			printk("%s%s%*p: %s\n", level, prefix_str, 8, ptr + i, linebuf);
			break;
		case DUMP_PREFIX_OFFSET:
			printk("%s%s%.8x: %s\n", level, prefix_str, static_cast<unsigned>(i), linebuf);
			break;
		default:
			printk("%s%s%s\n", level, prefix_str, linebuf);
			break;
		}
	}
}

void print_hex_dump_bytes(const char* prefix_str, int prefix_type, const void* buf, size_t len)
{
	print_hex_dump(KERN_DEBUG, prefix_str, prefix_type, 16, 1, buf, len, true);
}
