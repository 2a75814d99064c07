// Matching option words against pattern tables, and converting the
// pieces a pattern captured.
#include <zuvex/ctype.h>
#include <zuvex/kernel.h>
#include <zuvex/parser.h>
#include <zuvex/slab.h>

namespace {

// The end of the number at s in the given base, or s when no digit is
// there; the signed form takes one leading '-'.
char* number_end(char* s, unsigned base, bool is_signed)
{
	char* digits = is_signed && *s == '-' ? s + 1 : s;
	char* end;
	simple_strtoul(digits, &end, base);
	return end == digits ? s : end;
}

} // namespace

// Whether pattern p matches all of s; the conversions' text goes to args.
bool match_one(char* s, const char* p, substring args[])
{
	int argc = 0;

	if (!p)
		return true;
	for (;;) {
		const char* meta = strchr(p, '%');
		if (!meta)
			return strcmp(p, s) == 0;
		size_t lit = meta - p;
		if (strncmp(p, s, lit) != 0)
			return false;
		s += lit;
		p = meta + 1;

		int width = -1;
		if (isdigit(*p)) {
			char* after;
			width = static_cast<int>(simple_strtoul(p, &after, 10));
			p = after;
		} else if (*p == '%') {
			if (*s++ != '%')
				return false;
			p++;
			continue;
		}

		if (argc >= MAX_OPT_ARGS)
			return false;
		substring& arg = args[argc];
		arg.start = s;
		switch (*p++) {
		case 's': {
			size_t rest = strlen(s);
			if (rest == 0)
				return false;
			if (width < 0 || static_cast<size_t>(width) > rest)
				width = static_cast<int>(rest);
			arg.end = s + width;
			break;
		}
		case 'd':
			arg.end = number_end(s, 0, true);
			break;
		case 'u':
			arg.end = number_end(s, 0, false);
			break;
		case 'o':
			arg.end = number_end(s, 8, false);
			break;
		case 'x':
			arg.end = number_end(s, 16, false);
			break;
		default:
			return false;
		}
		if (arg.end == arg.start)
			return false;
		s = arg.end;
		argc++;
	}
}

namespace {

int match_number(const substring* s, int* result, unsigned base)
{
	size_t len = s->end - s->start;
	char* buf = kmalloc_array<char>(len + 1, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	memcpy(buf, s->start, len);
	buf[len] = '\0';

	char* end;
	long val = simple_strtol(buf, &end, base);
	int ret = 0;
	// A lone '-' is no number either.
	if (end == buf || (end == buf + 1 && buf[0] == '-')) {
		val = 0;
		ret = -EINVAL;
	}
	*result = static_cast<int>(val);
	kfree(buf);
	return ret;
}

} // namespace

int match_token(char* s, match_table table, substring args[])
{
	const match_table_entry* p;
	for (p = table; !match_one(s, p->pattern, args); p++)
		;
	return p->token;
}

int match_int(const substring* s, int* result) { return match_number(s, result, 0); }
int match_octal(const substring* s, int* result) { return match_number(s, result, 8); }
int match_hex(const substring* s, int* result) { return match_number(s, result, 16); }

size_t match_strlcpy(char* dest, const substring* src, size_t size)
{
	size_t ret = src->end - src->start;
	if (size) {
		size_t len = ret >= size ? size - 1 : ret;
		memcpy(dest, src->start, len);
		dest[len] = '\0';
	}
	return ret;
}

char* match_strdup(const substring* s)
{
	size_t len = s->end - s->start;
	char* p = kmalloc_array<char>(len + 1, GFP_KERNEL);
	if (p)
		match_strlcpy(p, s, len + 1);
	return p;
}
