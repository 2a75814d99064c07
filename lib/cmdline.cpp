// Command-line numbers: sizes with K/M/G suffixes, integer lists and
// ranges ("1-3,7").
#include <zuvex/ctype.h>
#include <zuvex/kernel.h>

// A number in base 0 starts with a decimal digit, after an optional '-'.
static bool starts_number(const char* s)
{
	if (*s == '-')
		s++;
	return isdigit(*s);
}

int get_option(char** str, int* pint)
{
	char* cur = *str;
	if (!cur || !*cur || !starts_number(cur))
		return 0;
	*pint = static_cast<int>(simple_strtol(cur, str, 0));
	if (**str == ',') {
		(*str)++;
		return 2;
	}
	if (**str == '-')
		return 3;
	return 1;
}

char* get_options(const char* str, int nints, int* ints)
{
	char* cur = const_cast<char*>(str);
	int i = 1;

	if (nints < 1)
		return cur;
	while (i < nints) {
		int res = get_option(&cur, ints + i);
		if (res == 0)
			break;
		if (res == 3) {
			// "a-b": store a .. b-1 here; the next get_option reads b.
			int lower = ints[i];
			char* upper_text = cur + 1;
			if (!starts_number(upper_text)) {
				i++;
				break;
			}
			int upper = static_cast<int>(simple_strtol(upper_text, nullptr, 0));
			if (upper < lower)
				break;
			for (int v = lower; v < upper && i < nints; v++)
				ints[i++] = v;
			cur = upper_text;
			continue;
		}
		i++;
		if (res == 1)
			break;
	}
	ints[0] = i - 1;
	return cur;
}

unsigned long long memparse(const char* ptr, char** retptr)
{
	char* endptr;
	unsigned long long ret = simple_strtoull(ptr, &endptr, 0);

	switch (*endptr) {
	case 'G': case 'g':
		ret <<= 10;
		[[fallthrough]];
	case 'M': case 'm':
		ret <<= 10;
		[[fallthrough]];
	case 'K': case 'k':
		ret <<= 10;
		endptr++;
		break;
	default:
		break;
	}
	if (retptr)
		*retptr = endptr;
	return ret;
}
