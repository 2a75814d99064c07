// Exception tables: for each kernel instruction allowed to fault (user
// memory access), the address where execution continues instead.
#pragma once
#include <zuvex/types.h>

struct exception_table_entry {
	u32 insn;
	u32 fixup;
};
static_assert(sizeof(exception_table_entry) == 8);

extern "C" exception_table_entry __start___ex_table[], __stop___ex_table[];

// Sorts [first, last) by instruction address.
void extable_sort(exception_table_entry* first, exception_table_entry* last);
// Binary search of [first, last] (last inclusive) for an exact address.
[[nodiscard]] const exception_table_entry* extable_bsearch(const exception_table_entry* first,
	const exception_table_entry* last, unsigned long value);
// Start-up: sort the built-in table once.
void main_extable_sort();
// The built-in table's entry for a faulting instruction, or NULL.
[[nodiscard]] const exception_table_entry* exception_table_lookup(unsigned long addr);

// Adds an exception-table entry from inline assembly.
#define ZUVEX_ASM_EXTABLE(from, to) \
	".pushsection __ex_table, \"a\"\n\t.align 4\n\t.long " #from ", " #to "\n\t.popsection\n"

// Kernel text, for stack traces: the text section, and the init text
// while the system is still booting; module text once modules exist.
bool is_core_kernel_text(unsigned long addr);
bool is_kernel_text_address(unsigned long addr);
