// BUG and WARN: fatal and non-fatal assertions, the bug table that marks
// planted ud2 instructions, and the helpers of the oops report.
#pragma once
#include <zuvex/compiler.h>
#include <zuvex/list.h>

struct elf32_ehdr;
struct elf32_shdr;
struct entry_regs;

// One entry per planted ud2 (8 bytes, the layout module bug tables use).
struct bug_entry {
	u32 bug_addr;
	u16 flags;
	u16 pad;
};
static_assert(sizeof(bug_entry) == 8);
// The image's table of BUG and WARN sites (section __bug_table).
extern "C" const bug_entry __start___bug_table[], __stop___bug_table[];
constexpr u16 BUGFLAG_WARNING = 1;

// A module's part of the bug-table list.
struct module_bug_info {
	bug_entry* bug_table;
	unsigned num_bugs;
	list_head bug_list;
};

// The kernel warning: the "cut here" report with file, line, caller, the
// optional message and a stack dump; the caller carries on.
void warn_slowpath(const char* file, int line, const char* fmt, ...) __printf(3, 4);

// Trap side of BUG (called by the invalid-opcode handler): 0 when addr holds
// no ud2, 1 for a planted warning (continue), 2 for a bug (oops).
constexpr int BUG_TRAP_TYPE_NONE = 0, BUG_TRAP_TYPE_WARN = 1, BUG_TRAP_TYPE_BUG = 2;
int bug_report_trap(unsigned long addr, entry_regs* regs);
// The built-in table, then each module's (newest first).
[[nodiscard]] const bug_entry* bug_table_find(unsigned long addr);
int bug_table_link_module(const elf32_ehdr* hdr, const elf32_shdr* sechdrs, module_bug_info* mod);
void bug_table_unlink_module(module_bug_info* mod);

// Lock debugging is switched off by the first oops or warning.
extern int lock_debugging;
extern int lock_debugging_silent;
int lock_debugging_disable();
// Forces console output through during an oops (on) and ends that (off).
void console_bust_locks(int on);

// Taint bits: set once, shown in every later report.
constexpr unsigned TAINT_BAD_PAGE = 5, TAINT_DIE = 7, TAINT_WARN = 9;
extern unsigned long tainted_mask;
extern unsigned long long oops_id;
void add_taint(unsigned flag);

// A bug: trap through ud2 with a bug-table entry for this address.
#define BUG() \
	do { \
		asm volatile("1:\tud2\n" \
			".pushsection __bug_table,\"a\"\n\t.balign 4\n\t.long 1b\n\t.word 0, 0\n.popsection"); \
		__builtin_unreachable(); \
	} while (0)
#define BUG_ON(cond) do { if (unlikely(cond)) BUG(); } while (0)

// Warnings evaluate to their condition so they can sit in an if.
#define WARN_ON(cond) ({ \
	bool __warn_c = !!(cond); \
	if (unlikely(__warn_c)) \
		warn_slowpath(__FILE__, __LINE__, nullptr); \
	unlikely(__warn_c); })
#define WARN(cond, ...) ({ \
	bool __warn_c = !!(cond); \
	if (unlikely(__warn_c)) \
		warn_slowpath(__FILE__, __LINE__, __VA_ARGS__); \
	unlikely(__warn_c); })
#define WARN_ON_ONCE(cond) ({ \
	static bool __warned; \
	bool __warn_c = !!(cond); \
	if (unlikely(__warn_c) && !__warned) { \
		__warned = true; \
		warn_slowpath(__FILE__, __LINE__, nullptr); \
	} \
	unlikely(__warn_c); })
#define WARN_ONCE(cond, ...) ({ \
	static bool __warned; \
	bool __warn_c = !!(cond); \
	if (unlikely(__warn_c) && !__warned) { \
		__warned = true; \
		warn_slowpath(__FILE__, __LINE__, __VA_ARGS__); \
	} \
	unlikely(__warn_c); })
