// Exception tables: instructions that may fault on a bad address, each
// with the fix-up code the fault continues at.
#pragma once
#include <zuvex/types.h>

struct ex_table_entry {
	unsigned long insn, fixup;
};
static_assert(sizeof(ex_table_entry) == 8);

extern "C" ex_table_entry __start___ex_table[], __stop___ex_table[];

// Adds an exception-table entry from inline assembly.
#define ZUVEX_ASM_EXTABLE(from, to) \
	".pushsection __ex_table, \"a\"\n\t.align 4\n\t.long " #from ", " #to "\n\t.popsection\n"

void exception_table_sort();
const ex_table_entry* exception_table_lookup(unsigned long addr);
bool is_core_kernel_text(unsigned long addr);
bool is_kernel_text_address(unsigned long addr);
