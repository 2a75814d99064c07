// Heap sort, exception tables, the bug table and the kernel warning.
#include <zuvex/bug.h>
#include <zuvex/console.h>
#include <zuvex/elf.h>
#include <zuvex/extable.h>
#include <zuvex/ktest.h>
#include <zuvex/sort.h>
#include "log_capture.h"

// Planted instructions: a BUG site and a warning site in the built-in bug
// table, a site only a fake module's table lists, and two faulting
// instructions with fix-ups listed out of order.
asm(".pushsection .text\n"
    ".globl ktest_bug_site, ktest_warn_site, ktest_module_site, ktest_fault_a, ktest_fault_b\n"
    "ktest_bug_site: ud2\n"
    "ktest_warn_site: ud2\n"
    "ktest_module_site: ud2\n"
    "ktest_fault_a: nop\n"
    "ktest_fault_b: nop\n"
    "ktest_fixup_a: ret\n"
    "ktest_fixup_b: ret\n"
    ".popsection\n"
    ".pushsection __bug_table,\"a\"\n"
    ".long ktest_bug_site\n.word 0, 0\n"
    ".long ktest_warn_site\n.word 1, 0\n"
    ".popsection\n"
    ".pushsection __ex_table,\"a\"\n"
    ".long ktest_fault_b, ktest_fixup_b\n"
    ".long ktest_fault_a, ktest_fixup_a\n"
    ".popsection\n");
extern "C" char ktest_bug_site[], ktest_warn_site[], ktest_module_site[], ktest_fault_a[], ktest_fault_b[];

namespace {

unsigned long addr(const void* p) { return reinterpret_cast<unsigned long>(p); }
bool starts_with(const char* s, const char* prefix) { return !strncmp(s, prefix, strlen(prefix)); }

int int_cmp(const int* a, const int* b) { return *a < *b ? -1 : *a > *b; }

struct rec { u16 key; u8 tag; };
int rec_cmp(const void* a, const void* b)
{
	return static_cast<const rec*>(a)->key - static_cast<const rec*>(b)->key;
}
unsigned rec_swaps;
void rec_swap(void* a, void* b, int size)
{
	rec t = *static_cast<rec*>(a);
	*static_cast<rec*>(a) = *static_cast<rec*>(b);
	*static_cast<rec*>(b) = t;
	rec_swaps++;
}

void test_sort_words(ktest_ctx* t)
{
	// Pseudo-random values with many duplicates; sizes around the
	// heap's edge cases.
	static int v[1000];
	static const unsigned sizes[] = { 0, 1, 2, 3, 7, 8, 999, 1000 };
	for (unsigned n : sizes) {
		u32 x = 12345 + n;
		for (unsigned i = 0; i < n; i++) {
			x = x * 1103515245 + 12345;
			v[i] = static_cast<int>(x >> 8) % 97 - 48;
		}
		long sum = 0, sum2 = 0;
		for (unsigned i = 0; i < n; i++)
			sum += v[i];
		sort(v, n, int_cmp);
		for (unsigned i = 0; i < n; i++)
			sum2 += v[i];
		KT_EXPECT_EQ(t, sum, sum2);
		for (unsigned i = 1; i < n; i++)
			if (v[i - 1] > v[i]) {
				ktest_fail(t, __FILE__, __LINE__, "n=%u: v[%u]=%d > v[%u]=%d", n, i - 1, v[i - 1], i, v[i]);
				break;
			}
	}
}

void test_sort_custom_swap(ktest_ctx* t)
{
	// 3-byte-ish records through the caller's swap; the byte-wise default
	// must give the same order.
	rec a[64], b[64];
	for (unsigned i = 0; i < 64; i++)
		a[i] = b[i] = rec{ static_cast<u16>((i * 37) % 64), static_cast<u8>(i) };
	rec_swaps = 0;
	sort(a, 64, sizeof(rec), rec_cmp, rec_swap);
	KT_EXPECT(t, rec_swaps > 0);
	sort(b, 64, sizeof(rec), rec_cmp, nullptr);
	for (unsigned i = 0; i < 64; i++) {
		KT_EXPECT_EQ(t, a[i].key, i);
		KT_EXPECT_EQ(t, b[i].key, i);
		KT_EXPECT_EQ(t, a[i].tag, b[i].tag);
	}
}

// A table in order but for a few entries (an in-line copy whose text lies
// away from its unit's) went through the whole heap sort at every start;
// the insertion pass that replaces it must still give the sorted table, and
// a table out of order in many places still takes the heap sort.
void extable_sort_of_a_nearly_sorted_table(ktest_ctx* t)
{
	constexpr unsigned n = 600;
	static exception_table_entry e[n];
	struct move {
		unsigned from, to;
	};
	struct sort_case {
		const char* name;
		move moves[12];
		unsigned count;
		bool reversed;
	};
	static const sort_case cases[] = {
		{ "in order", {}, 0, false },
		{ "one late entry moved to the front", { { n - 1, 0 } }, 1, false },
		{ "one early entry moved to the end", { { 0, n - 1 } }, 1, false },
		{ "two entries from the end into the middle", { { n - 1, 300 }, { n - 2, 310 } }, 2, false },
		{ "adjacent pair swapped", { { 100, 101 } }, 1, false },
		{ "eight moves", { { 1, 590 }, { 2, 580 }, { 3, 570 }, { 4, 560 }, { 599, 10 }, { 598, 20 }, { 597, 30 }, { 596, 40 } }, 8, false },
		{ "twelve moves", { { 1, 590 }, { 2, 580 }, { 3, 570 }, { 4, 560 }, { 5, 550 }, { 6, 540 }, { 599, 10 }, { 598, 20 }, { 597, 30 }, { 596, 40 }, { 595, 50 }, { 594, 60 } }, 12, false },
		{ "reversed", {}, 0, true },
	};
	for (const auto& c : cases) {
		for (unsigned i = 0; i < n; i++) {
			unsigned k = c.reversed ? n - 1 - i : i;
			e[i] = { 0xdd100000u + 16 * k, k };
		}
		for (unsigned m = 0; m < c.count; m++) {
			// Take the entry at from out and put it back in at to.
			unsigned from = c.moves[m].from, to = c.moves[m].to;
			exception_table_entry x = e[from];
			if (from < to)
				memmove(&e[from], &e[from + 1], (to - from) * sizeof(e[0]));
			else
				memmove(&e[to + 1], &e[to], (from - to) * sizeof(e[0]));
			e[to] = x;
		}
		extable_sort(e, e + n);
		bool ok = true;
		for (unsigned i = 0; i < n; i++)
			ok &= e[i].insn == 0xdd100000u + 16 * i && e[i].fixup == i;
		if (!ok)
			ktest_fail(t, __FILE__, __LINE__, "%s: not sorted with its fixups", c.name);
	}
}

void test_extable_sort_search(ktest_ctx* t)
{
	exception_table_entry e[] = {
		{ 0xdd100040, 1 }, { 0xdd100010, 2 }, { 0xfffffff0, 3 }, { 0xdd100030, 4 }, { 0x10, 5 },
	};
	extable_sort(e, e + 5);
	for (unsigned i = 1; i < 5; i++)
		KT_EXPECT(t, e[i - 1].insn < e[i].insn);
	KT_EXPECT_EQ(t, e[0].insn, 0x10);
	KT_EXPECT_EQ(t, e[4].fixup, 3);
	for (const auto& x : e)
		KT_EXPECT(t, extable_bsearch(e, e + 4, x.insn) == &x);
	KT_EXPECT(t, !extable_bsearch(e, e + 4, 0xdd100020));
	KT_EXPECT(t, !extable_bsearch(e, e + 4, 0xffffffff));
	KT_EXPECT(t, !extable_bsearch(e, e + 4, 0));
	// Empty range and one entry.
	KT_EXPECT(t, !extable_bsearch(e + 1, e, e[0].insn));
	KT_EXPECT(t, extable_bsearch(e + 2, e + 2, e[2].insn) == &e[2]);
	KT_EXPECT(t, !extable_bsearch(e + 2, e + 2, e[2].insn + 1));
	// Already in order stays in order.
	exception_table_entry s[] = { { 1, 10 }, { 2, 20 }, { 3, 30 } };
	extable_sort(s, s + 3);
	KT_EXPECT(t, s[0].fixup == 10 && s[1].fixup == 20 && s[2].fixup == 30);
}

void test_builtin_extable(ktest_ctx* t)
{
	// The start-up sort ran: the whole table is ascending and both planted
	// entries (linked in reverse) are found.
	for (const exception_table_entry* e = __start___ex_table + 1; e < __stop___ex_table; e++)
		KT_EXPECT(t, e[-1].insn <= e->insn);
	const exception_table_entry* a = exception_table_lookup(addr(ktest_fault_a));
	const exception_table_entry* b = exception_table_lookup(addr(ktest_fault_b));
	KT_ASSERT(t, a && b);
	KT_EXPECT_EQ(t, a->fixup, addr(ktest_fault_b) + 1);
	KT_EXPECT_EQ(t, b->fixup, addr(ktest_fault_b) + 2);
	KT_EXPECT(t, !exception_table_lookup(addr(ktest_fault_a) + 3));
}

// Saves and restores what a report changes globally.

void test_warn_continues(ktest_ctx* t)
{
	report_state_guard g;
	tainted_mask = 0;
	log_capture log;
	bool ret = WARN_ON(1 + 1 == 2);
	int line = __LINE__ - 1;
	KT_EXPECT(t, ret);
	KT_EXPECT(t, !WARN_ON(false));
	const char* text = log.text();
	KT_EXPECT(t, starts_with(text, "<4>------------[ cut here ]------------\n"));
	char want[96];
	snprintf(want, sizeof(want), "<4>WARNING: at tests/kernel/test_bug.cpp:%d ", line);
	KT_EXPECT(t, strstr(text, want) != nullptr);
	KT_EXPECT(t, strstr(text, "<4>---[ end trace ") != nullptr);
	KT_EXPECT(t, tainted_mask & (1u << TAINT_WARN));
	// The first report turns lock debugging off.
	KT_EXPECT_EQ(t, lock_debugging, 0);
}

void test_warn_message_and_once(ktest_ctx* t)
{
	report_state_guard g;
	log_capture log;
	for (int i = 0; i < 3; i++)
		WARN_ONCE(i >= 0, "<4>value %d\n", i);
	const char* text = log.text();
	KT_EXPECT(t, strstr(text, "<4>value 0\n") != nullptr);
	KT_EXPECT(t, !strstr(text, "value 1"));
	const char* first = strstr(text, "cut here");
	KT_EXPECT(t, first && !strstr(first + 1, "cut here"));
}

void test_bug_table(ktest_ctx* t)
{
	// Every built-in entry marks a ud2; BUG() sites are among them.
	unsigned n = 0;
	for (const bug_entry* b = __start___bug_table; b < __stop___bug_table; b++, n++) {
		const u8* p = reinterpret_cast<const u8*>(b->bug_addr);
		KT_EXPECT(t, p[0] == 0x0f && p[1] == 0x0b);
	}
	KT_EXPECT(t, n >= 2);
	const bug_entry* w = bug_table_find(addr(ktest_warn_site));
	KT_ASSERT(t, w);
	KT_EXPECT_EQ(t, w->flags, BUGFLAG_WARNING);
	KT_EXPECT(t, !bug_table_find(addr(ktest_module_site)));
}

void test_bug_report_trap(ktest_ctx* t)
{
	report_state_guard g;
	static const struct { const char* site; int ret; const char* line; } cases[] = {
		{ ktest_bug_site, BUG_TRAP_TYPE_BUG, "<2>Kernel BUG at %p [verbose debug info unavailable]\n" },
		{ ktest_warn_site, BUG_TRAP_TYPE_WARN, "<3>Badness at %p [verbose debug info unavailable]\n" },
		// A ud2 no table lists is a bug too.
		{ ktest_module_site, BUG_TRAP_TYPE_BUG, "<2>Kernel BUG at %p [verbose debug info unavailable]\n" },
	};
	for (const auto& c : cases) {
		log_capture log;
		KT_EXPECT_EQ(t, bug_report_trap(addr(c.site), nullptr), c.ret);
		char want[128];
		snprintf(want, sizeof(want), c.line, c.site);
		KT_EXPECT(t, starts_with(log.text(), "<0>------------[ cut here ]------------\n"));
		KT_EXPECT(t, strstr(log.text(), want) != nullptr);
	}
	// Not a ud2 (the fault sites hold nops), and a user address.
	log_capture log;
	KT_EXPECT_EQ(t, bug_report_trap(addr(ktest_fault_a), nullptr), BUG_TRAP_TYPE_NONE);
	KT_EXPECT_EQ(t, bug_report_trap(0x1000, nullptr), BUG_TRAP_TYPE_NONE);
	KT_EXPECT_STREQ(t, log.text(), "");
}

void test_module_bug_table(ktest_ctx* t)
{
	// A minimal module image: section 1 is the string table, 2 a text
	// section, 3 the bug table (already "loaded" in place).
	report_state_guard g;
	static bug_entry table[1];
	table[0] = { static_cast<u32>(addr(ktest_module_site)), BUGFLAG_WARNING, 0 };
	static const char strtab[] = "\0.shstrtab\0.text\0__bug_table";
	struct image { elf32_ehdr h; char str[sizeof(strtab)]; } img = {};
	img.h.e_shnum = 4;
	img.h.e_shstrndx = 1;
	memcpy(img.str, strtab, sizeof(strtab));
	elf32_shdr sh[4] = {};
	sh[1].sh_name = 1;
	sh[1].sh_offset = offsetof(image, str);
	sh[2].sh_name = 11;
	sh[3].sh_name = 17;
	sh[3].sh_addr = static_cast<u32>(addr(table));
	sh[3].sh_size = sizeof(table);
	module_bug_info mod;
	KT_EXPECT_EQ(t, bug_table_link_module(&img.h, sh, &mod), 0);
	KT_EXPECT(t, mod.bug_table == table);
	KT_EXPECT_EQ(t, mod.num_bugs, 1);
	{
		log_capture log;
		KT_EXPECT_EQ(t, bug_report_trap(addr(ktest_module_site), nullptr), BUG_TRAP_TYPE_WARN);
		KT_EXPECT(t, strstr(log.text(), "<3>Badness at ") != nullptr);
	}
	// A module without the section links with an empty table.
	module_bug_info empty;
	sh[3].sh_name = 11;
	KT_EXPECT_EQ(t, bug_table_link_module(&img.h, sh, &empty), 0);
	KT_EXPECT(t, !empty.bug_table && empty.num_bugs == 0);
	bug_table_unlink_module(&empty);
	bug_table_unlink_module(&mod);
	KT_EXPECT(t, mod.bug_list.next == LIST_POISON1 && mod.bug_list.prev == LIST_POISON2);
	KT_EXPECT(t, !bug_table_find(addr(ktest_module_site)));
}

void test_lock_debugging_disable_once(ktest_ctx* t)
{
	report_state_guard g;
	printk_levels_t levels = printk_levels;
	lock_debugging = 1;
	oops_in_progress = 0;
	printk_levels.console_level = 7;
	KT_EXPECT_EQ(t, lock_debugging_disable(), 1);
	KT_EXPECT_EQ(t, oops_in_progress, 1);
	KT_EXPECT_EQ(t, printk_levels.console_level, 15);
	KT_EXPECT_EQ(t, lock_debugging_disable(), 0);
	printk_levels = levels;
}

int unblanks;
void count_unblank() { unblanks++; }

void test_console_bust_locks(ktest_ctx* t)
{
	report_state_guard g;
	console fake = {};
	fake.flags = CONSOLE_ENABLED;
	fake.unblank = count_unblank;
	console* saved = console_drivers;
	fake.next = console_drivers;
	console_drivers = &fake;
	oops_in_progress = 0;
	unblanks = 0;
	console_bust_locks(1);
	console_bust_locks(1);
	KT_EXPECT_EQ(t, oops_in_progress, 2);
	console_bust_locks(0);
	KT_EXPECT_EQ(t, oops_in_progress, 1);
	KT_EXPECT_EQ(t, unblanks, 1);
	fake.flags = 0;   // disabled consoles are left alone
	console_bust_locks(0);
	KT_EXPECT_EQ(t, oops_in_progress, 0);
	KT_EXPECT_EQ(t, unblanks, 1);
	console_drivers = saved;
}

} // namespace

KTEST_SUITE(bug,
	KTEST_CASE(test_sort_words),
	KTEST_CASE(test_sort_custom_swap),
	KTEST_CASE(test_extable_sort_search),
	KTEST_CASE(extable_sort_of_a_nearly_sorted_table),
	KTEST_CASE(test_builtin_extable),
	KTEST_CASE(test_warn_continues),
	KTEST_CASE(test_warn_message_and_once),
	KTEST_CASE(test_bug_table),
	KTEST_CASE(test_bug_report_trap),
	KTEST_CASE(test_module_bug_table),
	KTEST_CASE(test_lock_debugging_disable_once),
	KTEST_CASE(test_console_bust_locks));
