// Kernel symbol lookup over the symbol table that the build generates
// from a first link of the image (tools/gen-ksyms).
#include <asm/setup.h>
#include <zuvex/errno.h>
#include <zuvex/kallsyms.h>
#include <zuvex/kernel.h>
#include <zuvex/module.h>
#include <zuvex/start.h>

// The generated tables: addresses ascending; per symbol a length byte and
// that many token indexes; 256 tokens with their offsets; and the offset of
// every 256th symbol's entry.
extern "C" {
extern const unsigned long kallsyms_addresses[];
extern const unsigned long kallsyms_num_syms;
extern const u8 kallsyms_names[];
extern const char kallsyms_token_table[];
extern const u16 kallsyms_token_index[];
extern const unsigned long kallsyms_markers[];
}

constexpr size_t KSYM_NAME_LEN = 128;

namespace {

bool in_init_text(unsigned long a)
{
	return a >= reinterpret_cast<unsigned long>(_sinittext) && a < reinterpret_cast<unsigned long>(_einittext);
}

// Offset of symbol i's entry in the name table.
unsigned long symbol_entry_offset(unsigned long i)
{
	unsigned long off = kallsyms_markers[i / 256];
	for (unsigned long k = i % 256; k; k--)
		off += kallsyms_names[off] + 1u;
	return off;
}

// Expands the entry at off; the first character (the type) is dropped
// unless want_type.  Returns the offset of the next entry.
unsigned long expand_symbol(unsigned long off, char* result, size_t maxlen, char* type)
{
	const u8* data = &kallsyms_names[off];
	unsigned len = *data++;
	unsigned long next = off + len + 1;
	bool skipped_type = false;
	size_t n = 0;
	while (len--) {
		const char* tok = &kallsyms_token_table[kallsyms_token_index[*data++]];
		for (; *tok; tok++) {
			if (!skipped_type) {
				skipped_type = true;
				if (type)
					*type = *tok;
				continue;
			}
			if (n + 1 < maxlen)
				result[n++] = *tok;
		}
	}
	if (maxlen)
		result[n] = 0;
	return next;
}

} // namespace

bool kallsyms_address_known(unsigned long addr)
{
	return (addr >= reinterpret_cast<unsigned long>(_text) && addr <= reinterpret_cast<unsigned long>(_etext)) ||
		in_init_text(addr);
}

unsigned long kallsyms_symbol_index(unsigned long addr, unsigned long* size, unsigned long* offset)
{
	unsigned long low = 0, high = kallsyms_num_syms;
	while (high - low > 1) {
		unsigned long mid = low + (high - low) / 2;
		if (kallsyms_addresses[mid] <= addr)
			low = mid;
		else
			high = mid;
	}
	while (low && kallsyms_addresses[low - 1] == kallsyms_addresses[low])
		low--;
	unsigned long start = kallsyms_addresses[low], end = 0;
	for (unsigned long i = low + 1; i < kallsyms_num_syms; i++) {
		if (kallsyms_addresses[i] > start) {
			end = kallsyms_addresses[i];
			break;
		}
	}
	if (!end)
		end = in_init_text(addr) ? reinterpret_cast<unsigned long>(_einittext)
					 : reinterpret_cast<unsigned long>(_etext);
	if (size)
		*size = end - start;
	if (offset)
		*offset = addr - start;
	return low;
}

const char* kallsyms_address_lookup(unsigned long addr, unsigned long* size, unsigned long* offset,
	const char** modname, char* namebuf)
{
	namebuf[KSYM_NAME_LEN - 1] = 0;
	namebuf[0] = 0;
	if (kallsyms_address_known(addr) && kallsyms_num_syms &&
	    addr >= kallsyms_addresses[0]) {
		unsigned long i = kallsyms_symbol_index(addr, size, offset);
		expand_symbol(symbol_entry_offset(i), namebuf, KSYM_NAME_LEN, nullptr);
		if (modname)
			*modname = nullptr;
		return namebuf;
	}
	return module_address_lookup_sym(addr, size, offset, modname, namebuf);
}

bool kallsyms_symbol_size_offset(unsigned long addr, unsigned long* size, unsigned long* offset)
{
	char buf[KSYM_NAME_LEN];
	return kallsyms_address_lookup(addr, size, offset, nullptr, buf) != nullptr;
}

int kallsyms_symbol_name(unsigned long addr, char* buf)
{
	unsigned long size, offset;
	return kallsyms_address_lookup(addr, &size, &offset, nullptr, buf) ? 0 : -ERANGE;
}

int sprint_symbol(char* buffer, unsigned long addr)
{
	char namebuf[KSYM_NAME_LEN];
	const char* modname;
	unsigned long size, offset;
	const char* name = kallsyms_address_lookup(addr, &size, &offset, &modname, namebuf);
	if (!name)
		return sprintf(buffer, "0x%lx", addr);
	if (modname)
		return sprintf(buffer, "%s+%#lx/%#lx [%s]", name, offset, size, modname);
	return sprintf(buffer, "%s+%#lx/%#lx", name, offset, size);
}

void __print_symbol(const char* fmt, unsigned long addr)
{
	char buffer[KSYM_SYMBOL_LEN];
	sprint_symbol(buffer, addr);
	printk(fmt, buffer);
}

unsigned long kallsyms_address_of_name(const char* name)
{
	char namebuf[KSYM_NAME_LEN];
	unsigned long off = 0;
	for (unsigned long i = 0; i < kallsyms_num_syms; i++) {
		off = expand_symbol(off, namebuf, sizeof(namebuf), nullptr);
		if (!strcmp(namebuf, name))
			return kallsyms_addresses[i];
	}
	return module_address_of_name(name);
}

// The symbol text for %pS/%pF, or 0 when no symbol covers the address.
int kallsyms_lookup_text(unsigned long addr, char* buf, size_t len)
{
	char namebuf[KSYM_NAME_LEN];
	const char* modname;
	unsigned long size, offset;
	const char* name = kallsyms_address_lookup(addr, &size, &offset, &modname, namebuf);
	if (!name)
		return 0;
	if (modname)
		return scnprintf(buf, len, "%s+%#lx/%#lx [%s]", name, offset, size, modname);
	return scnprintf(buf, len, "%s+%#lx/%#lx", name, offset, size);
}

// Symbol i of the table in address order (the /proc/kallsyms listing):
// false past the last one.
bool kallsyms_symbol_at(unsigned long i, unsigned long* addr, char* type, char* name, size_t len)
{
	if (i >= kallsyms_num_syms)
		return false;
	*addr = kallsyms_addresses[i];
	expand_symbol(symbol_entry_offset(i), name, len, type);
	return true;
}
