// Kernel symbol lookup: the symbol text of a code address, for %pS and stack dumps.
#pragma once
#include <zuvex/types.h>

// Longest symbol text: name, "+0x<offset>/0x<size>" and " [<module>]".
constexpr size_t KSYM_SYMBOL_LEN = 224;

// Writes "name+0xoff/0xsize" (and " [module]" for module code) for the symbol
// covering addr into buf (at most len bytes with the NUL) and returns its
// length, or returns 0 when no symbol covers addr.
int kallsyms_lookup_text(unsigned long addr, char* buf, size_t len);

// Symbol i of the table in address order; false past the last one.
bool kallsyms_symbol_at(unsigned long i, unsigned long* addr, char* type, char* name, size_t len);

// The bare name of the symbol covering addr into buf (KSYM_SYMBOL_LEN
// bytes); 0, or -ERANGE when no symbol covers it.
int kallsyms_symbol_name(unsigned long addr, char* buf);

bool kallsyms_address_known(unsigned long addr);
int sprint_symbol(char* buffer, unsigned long addr);
unsigned long kallsyms_address_of_name(const char* name);

// The symbol covering addr: its name in namebuf (128 bytes), its size and
// the offset of addr in it, and the module's name (null for the kernel).
const char* kallsyms_address_lookup(unsigned long addr, unsigned long* size, unsigned long* offset,
	const char** modname, char* namebuf);
bool kallsyms_symbol_size_offset(unsigned long addr, unsigned long* size, unsigned long* offset);
