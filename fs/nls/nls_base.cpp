// The registry of character tables, the built-in fallback table and the
// UTF-8 conversions of 16-bit units.
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/kmod.h>
#include <zuvex/module.h>
#include <zuvex/nls.h>
#include <zuvex/spinlock.h>
#include <zuvex/string.h>

namespace {

// One row per UTF-8 length: lead-byte mask and value, shift of the lead
// byte's bits, the value mask of the length, its least value.
struct utf8_row {
	int cmask, cval, shift;
	long lmask, lval;
};
constexpr utf8_row utf8_rows[] = {
	{ 0x80, 0x00, 0 * 6, 0x7F, 0 },
	{ 0xE0, 0xC0, 1 * 6, 0x7FF, 0x80 },
	{ 0xF0, 0xE0, 2 * 6, 0xFFFF, 0x800 },
};
constexpr long UNIT_MAX = 0xFFFF;
constexpr long SURROGATE_FIRST = 0xD800, SURROGATE_LAST = 0xDFFF;

spinlock_t nls_lock;

int default_uni2char(wchar16 uni, unsigned char* out, int boundlen)
{
	if (boundlen <= 0)
		return -ENAMETOOLONG;
	if (uni > 0xFF)
		return -EINVAL;
	*out = static_cast<unsigned char>(uni);
	return 1;
}

int default_char2uni(const unsigned char* raw, int boundlen, wchar16* uni)
{
	if (boundlen <= 0)
		return -EINVAL;
	*uni = *raw;
	return *uni ? 1 : -EINVAL;
}

struct ascii_case_tables {
	unsigned char lower[256], upper[256];
	constexpr ascii_case_tables() : lower{}, upper{}
	{
		for (int c = 'A'; c <= 'Z'; c++) {
			lower[c] = static_cast<unsigned char>(c + 32);
			upper[c + 32] = static_cast<unsigned char>(c);
		}
	}
};
constexpr ascii_case_tables default_case;

nls_table default_table = {
	.charset = "default",
	.alias = nullptr,
	.uni2char = default_uni2char,
	.char2uni = default_char2uni,
	.charset2lower = default_case.lower,
	.charset2upper = default_case.upper,
	.owner = nullptr,
	.next = nullptr,
};

nls_table* tables __guarded_by(nls_lock) = &default_table;

nls_table* find_nls(const char* name) __must_hold(nls_lock)
{
	for (nls_table* t = tables; t; t = t->next) {
		if (!strcmp(t->charset, name) || (t->alias && !strcmp(t->alias, name)))
			return t;
	}
	return nullptr;
}

} // namespace

int utf8_mbtowc(wchar16* p, const u8* s, int n)
{
	if (n <= 0)
		return -1;
	int c0 = *s;
	long l = c0;
	int nc = 0;
	for (const utf8_row& t : utf8_rows) {
		nc++;
		if ((c0 & t.cmask) == t.cval) {
			l &= t.lmask;
			if (l < t.lval || (l >= SURROGATE_FIRST && l <= SURROGATE_LAST) || l > UNIT_MAX)
				return -1;
			*p = static_cast<wchar16>(l);
			return nc;
		}
		if (n <= nc)
			return -1;
		s++;
		int c = (*s ^ 0x80) & 0xFF;
		if (c & 0xC0)
			return -1;
		l = (l << 6) | c;
	}
	return -1;
}

int utf8_mbstowcs(wchar16* pwcs, const u8* s, int n)
{
	wchar16* op = pwcs;
	const u8* ip = s;
	while (*ip && n > 0) {
		if (*ip & 0x80) {
			int size = utf8_mbtowc(op, ip, n);
			if (size == -1) {
				// Skipped a byte at a time.
				ip++;
				n--;
			} else {
				op++;
				ip += size;
				n -= size;
			}
		} else {
			*op++ = *ip++;
			n--;
		}
	}
	return static_cast<int>(op - pwcs);
}

int utf8_wctomb(u8* s, wchar16 wc, int maxlen)
{
	if (!s)
		return 0;
	long l = wc;
	int nc = 0;
	for (const utf8_row& t : utf8_rows) {
		nc++;
		if (l <= t.lmask) {
			int c = t.shift;
			*s = static_cast<u8>(t.cval | (l >> c));
			while (c > 0) {
				c -= 6;
				s++;
				*s = static_cast<u8>(0x80 | ((l >> c) & 0x3F));
			}
			return nc;
		}
		if (maxlen <= nc)
			return -1;
	}
	return -1;
}

int utf8_wcstombs(u8* s, const wchar16* pwcs, int maxlen)
{
	const wchar16* ip = pwcs;
	u8* op = s;
	while (*ip && maxlen > 0) {
		if (*ip > 0x7F) {
			int size = utf8_wctomb(op, *ip, maxlen);
			if (size == -1) {
				// Costs a byte of room and writes nothing.
				maxlen--;
			} else {
				op += size;
				maxlen -= size;
			}
		} else {
			*op++ = static_cast<u8>(*ip);
			maxlen--;
		}
		ip++;
	}
	return static_cast<int>(op - s);
}

int register_nls(nls_table* t)
{
	if (t->next)
		return -EBUSY;
	spin_guard g(&nls_lock);
	for (nls_table* p = tables; p; p = p->next) {
		if (p == t)
			return -EBUSY;
	}
	t->next = tables;
	tables = t;
	return 0;
}
EXPORT_SYMBOL_GPL(register_nls);

int unregister_nls(nls_table* t)
{
	spin_guard g(&nls_lock);
	for (nls_table** p = &tables; *p; p = &(*p)->next) {
		if (*p == t) {
			*p = t->next;
			t->next = nullptr;
			return 0;
		}
	}
	return -EINVAL;
}
EXPORT_SYMBOL_GPL(unregister_nls);

namespace {

// A table of a module on its way out counts as absent.
nls_table* nls_find_get(const char* name)
{
	spin_guard g(&nls_lock);
	nls_table* t = find_nls(name);
	return t && module_try_get(static_cast<module*>(t->owner)) ? t : nullptr;
}

} // namespace

// A loaded table keeps its module until unload_nls.  The name may come from
// a mount option (iocharset=): it is only requested as "nls_<name>" when it
// is a plain module-name word.
nls_table* load_nls(const char* name)
{
	if (nls_table* t = nls_find_get(name))
		return t;
	if (!module_request_name_ok(name, strlen(name)))
		return nullptr;
	(void)request_module("nls_%s", name);
	return nls_find_get(name);
}

void unload_nls(nls_table* t)
{
	if (t)
		module_put(static_cast<module*>(t->owner));
}

nls_table* load_nls_default()
{
	nls_table* t = load_nls("iso8859-1");
	return t ? t : &default_table;
}
