// Boot and module parameters: the command-line word splitter and matcher,
// and the typed setters and getters behind every parameter record.  The
// /sys/module view of the same records belongs in params_sysfs.cpp.
#include <asm/irqflags.h>
#include <asm/page.h>
#include <zuvex/ctype.h>
#include <zuvex/kernel.h>
#include <zuvex/moduleparam.h>
#include <zuvex/slab.h>
#include <limits>

namespace {

char* skip_spaces(char* s)
{
	while (isspace(*s))
		s++;
	return s;
}

// Cuts the next word off args: "name", "name=value", with double quotes
// grouping blanks.  Returns the start of the following word.
char* next_arg(char* args, char** param, char** val)
{
	unsigned i;
	unsigned equals = 0;
	bool in_quote = false;
	bool quoted = false;

	if (*args == '"') {
		args++;
		in_quote = true;
		quoted = true;
	}

	for (i = 0; args[i]; i++) {
		if (isspace(args[i]) && !in_quote)
			break;
		// A '=' in the first position belongs to the name.
		if (equals == 0 && args[i] == '=')
			equals = i;
		if (args[i] == '"')
			in_quote = !in_quote;
	}

	*param = args;
	if (!equals) {
		*val = nullptr;
	} else {
		args[equals] = '\0';
		*val = args + equals + 1;
		if (**val == '"') {
			(*val)++;
			if (args[i - 1] == '"')
				args[i - 1] = '\0';
		}
	}
	// The closing quote of a word quoted from its first character, with or
	// without a value.
	if (quoted && i > 0 && args[i - 1] == '"')
		args[i - 1] = '\0';

	char* next;
	if (args[i]) {
		args[i] = '\0';
		next = args + i + 1;
	} else {
		next = args + i;
	}
	return skip_spaces(next);
}

// The word's name against a table name; '-' in the word stands for '_'.
bool param_name_eq(const char* word, const char* name)
{
	for (;; word++, name++) {
		char c = *word == '-' ? '_' : *word;
		if (c != *name)
			return false;
		if (!c)
			return true;
	}
}

int parse_one(char* param, char* val, const param_desc* params, unsigned num,
	int (*unknown)(char* param, char* val))
{
	for (unsigned i = 0; i < num; i++) {
		if (param_name_eq(param, params[i].name))
			return params[i].set ? params[i].set(val, &params[i]) : -EPERM;
	}
	if (unknown)
		return unknown(param, val);
	return -ENOENT;
}

// Numbers: base 0, the whole text (a trailing newline allowed), within the
// type's range.  The magnitude is parsed at 64 bits and range-checked with
// its sign, so that text beyond 32 bits is refused rather than wrapped into
// range.
template <typename T>
int param_set_number(const char* val, const param_desc* kp)
{
	using limits = std::numeric_limits<T>;
	if (!val)
		return -EINVAL;
	bool negative = limits::is_signed && *val == '-';
	unsigned long long mag;
	if (strict_strtoull(negative ? val + 1 : val, 0, &mag))
		return -EINVAL;
	// The largest magnitude of each sign, computed without overflow.
	constexpr u64 max_pos = static_cast<u64>(limits::max());
	constexpr u64 max_neg = limits::is_signed ? max_pos + 1 : 0;
	if (mag > (negative ? max_neg : max_pos))
		return -EINVAL;
	u64 bits = negative ? 0 - mag : mag;
	*static_cast<T*>(kp->arg) = static_cast<T>(bits);
	return 0;
}

// Getters fill at most one page and report what they wrote.
template <typename T>
int param_get_number(char* buffer, const param_desc* kp, const char* fmt)
{
	return scnprintf(buffer, PAGE_SIZE, fmt, *static_cast<const T*>(kp->arg));
}

// No value means yes.  0 or 1, or -EINVAL.
int parse_bool_value(const char* val)
{
	if (!val)
		return 1;
	switch (val[0]) {
	case 'y': case 'Y': case '1':
		return 1;
	case 'n': case 'N': case '0':
		return 0;
	default:
		return -EINVAL;
	}
}

constexpr size_t CHARP_MAX_LEN = 1024;

} // namespace

int parse_args(const char* name, char* args, const param_desc* params, unsigned num,
	int (*unknown)(char* param, char* val))
{
	if (!args)
		return 0;
	args = skip_spaces(args);
	while (*args) {
		char* param;
		char* val;
		args = next_arg(args, &param, &val);
		bool irq_was_disabled = irqs_disabled();
		int ret = parse_one(param, val, params, num, unknown);
		if (irq_was_disabled && !irqs_disabled())
			printk(KERN_WARNING "parse_args(): option '%s' enabled irq's!\n", param);
		switch (ret) {
		case 0:
			break;
		case -ENOENT:
			printk(KERN_ERR "%s: Unknown parameter `%s'\n", name, param);
			return ret;
		case -ENOSPC:
			printk(KERN_ERR "%s: `%s' too large for parameter `%s'\n", name, val ? val : "", param);
			return ret;
		default:
			printk(KERN_ERR "%s: `%s' invalid for parameter `%s'\n", name, val ? val : "", param);
			return ret;
		}
	}
	return 0;
}

int param_set_byte(char* val, const param_desc* kp) { return param_set_number<u8>(val, kp); }
int param_set_short(char* val, const param_desc* kp) { return param_set_number<short>(val, kp); }
int param_set_ushort(char* val, const param_desc* kp) { return param_set_number<unsigned short>(val, kp); }
int param_set_int(char* val, const param_desc* kp) { return param_set_number<int>(val, kp); }
int param_set_uint(char* val, const param_desc* kp) { return param_set_number<unsigned>(val, kp); }
int param_set_long(char* val, const param_desc* kp) { return param_set_number<long>(val, kp); }
int param_set_ulong(char* val, const param_desc* kp) { return param_set_number<unsigned long>(val, kp); }

// The byte is shown as a character, not as a number.
int param_get_byte(char* buffer, const param_desc* kp) { return param_get_number<u8>(buffer, kp, "%c"); }
int param_get_short(char* buffer, const param_desc* kp) { return param_get_number<short>(buffer, kp, "%hi"); }
int param_get_ushort(char* buffer, const param_desc* kp) { return param_get_number<unsigned short>(buffer, kp, "%hu"); }
int param_get_int(char* buffer, const param_desc* kp) { return param_get_number<int>(buffer, kp, "%i"); }
int param_get_uint(char* buffer, const param_desc* kp) { return param_get_number<unsigned>(buffer, kp, "%u"); }
int param_get_long(char* buffer, const param_desc* kp) { return param_get_number<long>(buffer, kp, "%li"); }
int param_get_ulong(char* buffer, const param_desc* kp) { return param_get_number<unsigned long>(buffer, kp, "%lu"); }

int param_set_bool(char* val, const param_desc* kp)
{
	int v = parse_bool_value(val);
	if (v < 0)
		return v;
	*static_cast<int*>(kp->arg) = v;
	return 0;
}

int param_get_bool(char* buffer, const param_desc* kp)
{
	return scnprintf(buffer, PAGE_SIZE, "%c", *static_cast<const int*>(kp->arg) ? 'Y' : 'N');
}

int param_set_invbool(char* val, const param_desc* kp)
{
	int v = parse_bool_value(val);
	if (v < 0)
		return v;
	*static_cast<int*>(kp->arg) = !v;
	return 0;
}

int param_get_invbool(char* buffer, const param_desc* kp)
{
	return scnprintf(buffer, PAGE_SIZE, "%c", *static_cast<const int*>(kp->arg) ? 'N' : 'Y');
}

int param_set_bool_native(char* val, const param_desc* kp)
{
	int v = parse_bool_value(val);
	if (v < 0)
		return v;
	*static_cast<bool*>(kp->arg) = v;
	return 0;
}

int param_get_bool_native(char* buffer, const param_desc* kp)
{
	return scnprintf(buffer, PAGE_SIZE, "%c", *static_cast<const bool*>(kp->arg) ? 'Y' : 'N');
}

int param_set_invbool_native(char* val, const param_desc* kp)
{
	int v = parse_bool_value(val);
	if (v < 0)
		return v;
	*static_cast<bool*>(kp->arg) = !v;
	return 0;
}

int param_get_invbool_native(char* buffer, const param_desc* kp)
{
	return scnprintf(buffer, PAGE_SIZE, "%c", *static_cast<const bool*>(kp->arg) ? 'N' : 'Y');
}

int param_set_charp(char* val, const param_desc* kp)
{
	if (!val) {
		printk(KERN_ERR "%s: string parameter expected\n", kp->name);
		return -EINVAL;
	}
	if (strnlen(val, CHARP_MAX_LEN + 1) > CHARP_MAX_LEN) {
		printk(KERN_ERR "%s: string parameter too long\n", kp->name);
		return -ENOSPC;
	}
	*static_cast<char**>(kp->arg) = val;
	return 0;
}

int param_get_charp(char* buffer, const param_desc* kp)
{
	return scnprintf(buffer, PAGE_SIZE, "%s", *static_cast<char* const*>(kp->arg));
}

int param_set_copystring(char* val, const param_desc* kp)
{
	const param_string_desc* kps = static_cast<const param_string_desc*>(kp->arg);
	if (!val) {
		printk(KERN_ERR "%s: missing param set value\n", kp->name);
		return -EINVAL;
	}
	size_t len = strnlen(val, kps->maxlen);
	if (len >= kps->maxlen) {
		printk(KERN_ERR "%s: string doesn't fit in %u chars.\n", kp->name, kps->maxlen - 1);
		return -ENOSPC;
	}
	memcpy(kps->string, val, len + 1);
	return 0;
}

int param_get_string(char* buffer, const param_desc* kp)
{
	const param_string_desc* kps = static_cast<const param_string_desc*>(kp->arg);
	size_t room = min_t<size_t>(kps->maxlen, PAGE_SIZE);
	size_t len = strlcpy(buffer, kps->string, room);
	// The full length, unless a buffer larger than the page was cut short.
	return static_cast<int>(room && len >= room ? room - 1 : len);
}

int param_array_set(char* val, const param_desc* kp)
{
	constexpr unsigned min = 1;
	const param_array_desc* arr = static_cast<const param_array_desc*>(kp->arg);
	unsigned local_num;
	unsigned* num = arr->num ? arr->num : &local_num;

	if (!val) {
		printk(KERN_ERR "%s: expects arguments\n", kp->name);
		return -EINVAL;
	}
	*num = 0;
	// Each element is set through a record of the array's name that points
	// at that element.
	param_desc elem_kp{ kp->name, 0, arr->elem_set, arr->elem_get, arr->elem };
	char save;
	do {
		if (*num == arr->max) {
			printk(KERN_ERR "%s: can only take %i arguments\n", kp->name, static_cast<int>(arr->max));
			return -EINVAL;
		}
		size_t len = strcspn(val, ",");
		save = val[len];
		val[len] = '\0';
		int ret = arr->elem_set(val, &elem_kp);
		if (ret != 0)
			return ret;
		elem_kp.arg = static_cast<char*>(elem_kp.arg) + arr->elem_size;
		val += len + 1;
		(*num)++;
	} while (save == ',');

	if (*num < min) {
		printk(KERN_ERR "%s: needs at least %i arguments\n", kp->name, static_cast<int>(min));
		return -EINVAL;
	}
	return 0;
}

// Element getters each assume a page of room, so every element after the
// first is formatted into a scratch page and copied in only as far as the
// output page has room: a long array is cut rather than overrunning the
// page.  Two bytes stay free for the newline and terminator that the sysfs
// view adds.
int param_array_get(char* buffer, const param_desc* kp)
{
	constexpr size_t limit = PAGE_SIZE - 2;
	const param_array_desc* arr = static_cast<const param_array_desc*>(kp->arg);
	unsigned n = arr->num ? *arr->num : arr->max;
	param_desc elem_kp{ kp->name, 0, arr->elem_set, arr->elem_get, nullptr };
	char* scratch = nullptr;
	size_t off = 0;
	int ret = 0;

	for (unsigned i = 0; i < n && off < limit; i++) {
		elem_kp.arg = static_cast<char*>(arr->elem) + static_cast<size_t>(arr->elem_size) * i;
		if (i == 0) {
			ret = arr->elem_get(buffer, &elem_kp);
			if (ret < 0)
				break;
			off = min_t<size_t>(ret, limit);
			continue;
		}
		if (!scratch) {
			scratch = kmalloc_array<char>(PAGE_SIZE, GFP_KERNEL);
			if (!scratch) {
				ret = -ENOMEM;
				break;
			}
		}
		ret = arr->elem_get(scratch, &elem_kp);
		if (ret < 0)
			break;
		buffer[off++] = ',';
		size_t len = min_t<size_t>(ret, limit - off);
		memcpy(buffer + off, scratch, len);
		off += len;
	}
	kfree(scratch);
	if (ret < 0)
		return ret;
	buffer[off] = '\0';
	return static_cast<int>(off);
}
