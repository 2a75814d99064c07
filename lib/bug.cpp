// The kernel warning, the bug table and the report of a trapped ud2, and
// the switches an oops report flips (lock debugging, console locks).
#include <asm/page.h>
#include <zuvex/bug.h>
#include <zuvex/console.h>
#include <zuvex/elf.h>
#include <zuvex/kallsyms.h>
#include <zuvex/kernel.h>

// The stack dumper arrives with the trap code; until then a report has no trace.

int lock_debugging = 1;
int lock_debugging_silent;

namespace {

list_head module_bug_list = { &module_bug_list, &module_bug_list };

void stack_dump_if_linked()
{
	dump_stack();
}

const bug_entry* bug_table_search(const bug_entry* first, const bug_entry* end, unsigned long addr)
{
	for (const bug_entry* b = first; b < end; b++)
		if (b->bug_addr == addr)
			return b;
	return nullptr;
}

} // namespace

// warn_slowpath, the warning report, lives with panic and the taint mask.

const bug_entry* bug_table_find(unsigned long addr)
{
	if (const bug_entry* b = bug_table_search(__start___bug_table, __stop___bug_table, addr))
		return b;
	list_for_each(p, &module_bug_list) {
		module_bug_info* mod = list_entry(p, &module_bug_info::bug_list);
		if (const bug_entry* b = bug_table_search(mod->bug_table, mod->bug_table + mod->num_bugs, addr))
			return b;
	}
	return nullptr;
}

int bug_report_trap(unsigned long addr, entry_regs*)
{
	if (addr < PAGE_OFFSET)
		return BUG_TRAP_TYPE_NONE;
	const u8* insn = reinterpret_cast<const u8*>(addr);
	if (insn[0] != 0x0f || insn[1] != 0x0b)
		return BUG_TRAP_TYPE_NONE;
	const bug_entry* bug = bug_table_find(addr);
	printk(KERN_EMERG "------------[ cut here ]------------\n");
	if (bug && (bug->flags & BUGFLAG_WARNING)) {
		printk(KERN_ERR "Badness at %p [verbose debug info unavailable]\n", reinterpret_cast<void*>(addr));
		stack_dump_if_linked();
		add_taint(TAINT_WARN);
		return BUG_TRAP_TYPE_WARN;
	}
	printk(KERN_CRIT "Kernel BUG at %p [verbose debug info unavailable]\n", reinterpret_cast<void*>(addr));
	return BUG_TRAP_TYPE_BUG;
}

int bug_table_link_module(const elf32_ehdr* hdr, const elf32_shdr* sechdrs, module_bug_info* mod)
{
	mod->bug_table = nullptr;
	mod->num_bugs = 0;
	const char* secstrings = reinterpret_cast<const char*>(hdr) + sechdrs[hdr->e_shstrndx].sh_offset;
	for (unsigned i = 1; i < hdr->e_shnum; i++) {
		if (strcmp(secstrings + sechdrs[i].sh_name, "__bug_table") != 0)
			continue;
		mod->bug_table = reinterpret_cast<bug_entry*>(sechdrs[i].sh_addr);
		mod->num_bugs = sechdrs[i].sh_size / sizeof(bug_entry);
		break;
	}
	// Newest first: a module loaded later shadows nothing, but is likelier to trap.
	list_add(&mod->bug_list, &module_bug_list);
	return 0;
}

void bug_table_unlink_module(module_bug_info* mod)
{
	list_del(&mod->bug_list);
}

int lock_debugging_disable()
{
	int was = __atomic_exchange_n(&lock_debugging, 0, __ATOMIC_SEQ_CST);
	if (!was || lock_debugging_silent)
		return 0;
	oops_in_progress = 1;
	if (printk_levels.console_level)
		printk_levels.console_level = 15;
	return 1;
}

void console_bust_locks(int on)
{
	if (on) {
		oops_in_progress++;
		return;
	}
	// The virtual terminals arrive with the terminal layer; the consoles'
	// own unblank operations are called here.
	for (console* c = console_drivers; c; c = c->next)
		if ((c->flags & CONSOLE_ENABLED) && c->unblank)
			c->unblank();
	if (--oops_in_progress == 0)
		printk_wakeup_mark();
}
