// The kernel's exception table: sorted once at start-up, then searched by
// the trap code for the fix-up of a faulting instruction.
#include <zuvex/extable.h>
#include <zuvex/init.h>
#include <zuvex/start.h>

extern "C" char _text[], _etext[], _sinittext[], _einittext[];
extern int system_state;

namespace {

// A table of a few hundred entries, mostly in order already: an insertion
// sort does it in place without a comparison callback.
void entries_sort(ex_table_entry* first, ex_table_entry* last)
{
	for (ex_table_entry* i = first + 1; i < last; i++) {
		ex_table_entry v = *i;
		ex_table_entry* j = i;
		while (j > first && j[-1].insn > v.insn) {
			*j = j[-1];
			j--;
		}
		*j = v;
	}
}

const ex_table_entry* entries_search(const ex_table_entry* first, const ex_table_entry* last,
	unsigned long addr)
{
	while (first < last) {
		const ex_table_entry* mid = first + (last - first) / 2;
		if (mid->insn == addr)
			return mid;
		if (mid->insn < addr)
			first = mid + 1;
		else
			last = mid;
	}
	return nullptr;
}

} // namespace

void __init exception_table_sort()
{
	entries_sort(__start___ex_table, __stop___ex_table);
}

// Module tables join the search when modules exist.
__attribute__((weak)) const ex_table_entry* module_exception_table_lookup(unsigned long addr);

const ex_table_entry* exception_table_lookup(unsigned long addr)
{
	if (const ex_table_entry* e = entries_search(__start___ex_table, __stop___ex_table, addr))
		return e;
	if (&module_exception_table_lookup)
		return module_exception_table_lookup(addr);
	return nullptr;
}

bool is_core_kernel_text(unsigned long addr)
{
	if (addr >= reinterpret_cast<unsigned long>(_text) && addr <= reinterpret_cast<unsigned long>(_etext))
		return true;
	return system_state == 0 && addr >= reinterpret_cast<unsigned long>(_sinittext) &&
		addr < reinterpret_cast<unsigned long>(_einittext);
}

__attribute__((weak)) bool module_text_address_known(unsigned long addr);

bool is_kernel_text_address(unsigned long addr)
{
	if (is_core_kernel_text(addr))
		return true;
	return &module_text_address_known && module_text_address_known(addr);
}
