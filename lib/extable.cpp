// Sorting and searching of exception tables.
#include <zuvex/extable.h>
#include <zuvex/module.h>
#include <zuvex/init.h>
#include <zuvex/sort.h>

namespace {

int extable_cmp(const exception_table_entry* a, const exception_table_entry* b)
{
	// Unsigned: kernel addresses lie above 2 GiB.
	if (a->insn > b->insn)
		return 1;
	return a->insn < b->insn ? -1 : 0;
}

// Whole entries as two words: the byte-by-byte exchange sort falls back to
// costs eight loads and stores a word each (the table has some hundreds of
// entries, sorted at every start).
void extable_swap(void* a, void* b, int)
{
	auto* x = static_cast<exception_table_entry*>(a);
	auto* y = static_cast<exception_table_entry*>(b);
	exception_table_entry t = *x;
	*x = *y;
	*y = t;
}

} // namespace

// Up to this many places where the order drops, the table is a few sorted
// runs (an in-line function laid out away from the rest of its unit's
// text): an insertion pass costs at most about this many passes over the
// table, far less than the heap sort's calls through the comparison.
constexpr unsigned extable_few_descents = 8;

void extable_sort(exception_table_entry* first, exception_table_entry* last)
{
	// The linker most often lays the entries out in ascending order
	// already, or nearly so.
	unsigned descents = 0;
	for (const exception_table_entry* e = first; e + 1 < last && descents <= extable_few_descents; e++)
		descents += e[0].insn >= e[1].insn;
	if (!descents)
		return;
	if (descents <= extable_few_descents) {
		for (exception_table_entry* e = first + 1; e < last; e++) {
			exception_table_entry x = *e;
			exception_table_entry* d = e;
			for (; d > first && d[-1].insn > x.insn; d--)
				*d = d[-1];
			*d = x;
		}
		return;
	}
	sort(first, static_cast<size_t>(last - first), sizeof(exception_table_entry),
		reinterpret_cast<sort_cmp_fn>(extable_cmp), extable_swap);
}

const exception_table_entry* extable_bsearch(const exception_table_entry* first,
	const exception_table_entry* last, unsigned long value)
{
	while (first <= last) {
		const exception_table_entry* mid = first + (last - first) / 2;
		if (mid->insn < value)
			first = mid + 1;
		else if (mid->insn > value)
			last = mid - 1;
		else
			return mid;
	}
	return nullptr;
}

void __init main_extable_sort()
{
	extable_sort(__start___ex_table, __stop___ex_table);
}

const exception_table_entry* exception_table_lookup(unsigned long addr)
{
	if (const exception_table_entry* e = extable_bsearch(__start___ex_table, __stop___ex_table - 1, addr))
		return e;
	return module_exception_table_lookup(addr);
}
