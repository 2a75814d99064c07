// The C side of the exception gates: a trap becomes a signal for the user
// task that caused it, an exception-table fix-up, or an oops.
#include <asm/mce.h>
#include <asm/desc.h>
#include <asm/fixmap.h>
#include <asm/entry.h>
#include <asm/io.h>
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <asm/setup.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <zuvex/bug.h>
#include <zuvex/extable.h>
#include <zuvex/init.h>
#include <zuvex/kallsyms.h>
#include <zuvex/kernel.h>
#include <zuvex/notifier.h>
#include <zuvex/mm.h>
#include <zuvex/module.h>
#include <zuvex/optional_hooks.h>
#include <zuvex/panic.h>
#include <zuvex/preempt.h>
#include <zuvex/sched.h>
#include <zuvex/signal.h>
#include <zuvex/start.h>
#include <zuvex/sysfs.h>

// Services of the process and signal subsystems, used once they exist.

int panic_on_oops;
// Nonzero turns both "Uhhuh" NMI reports, the one for an unknown reason and the one for bit 7 of
// port 0x61, into a panic.
int panic_on_unrecovered_nmi;
// While this is nonzero, do_nmi counts the NMI and leaves without reading port 0x61 or calling the
// die chain.
int nmi_ignore_count;
unsigned nmi_count, error_irq_count, thermal_irq_count;

namespace {

// One record shared by the handlers here. It is written before a signal is sent or an oops begins,
// and oops_die reads the trap number back from it, so the write has to come first.
trap_record boot_trap_record;
int die_counter;
int die_nest_count;
int die_owner = -1;
// Set by do_invalid_op once bug_report_trap has run for the ud2, so that oops_die does not report
// the same one twice. oops_die clears it again for the next oops.
bool bug_already_reported;

const char* comm_of_current() { return current_comm(); }
int pid_of_current() { return current_pid(); }

void oops_console_mode(int on)
{
	console_bust_locks(on);
}

// An interrupt gate enters with interrupts off. They are turned on again only if the interrupted
// code had them on; otherwise a trap inside an interrupts-off section would break that section.
void cond_local_irq_enable(entry_regs* regs)
{
	if (regs->eflags & X86_EFLAGS_IF)
		local_irq_enable();
}

void cond_local_irq_disable(entry_regs* regs)
{
	if (regs->eflags & X86_EFLAGS_IF)
		local_irq_disable();
}

// The release and the version's first word, from the banner
// "Zuvex version <release> (...) (...) #1 PREEMPT <date>".
void banner_release_version(const char** rel, int* rel_len, const char** ver, int* ver_len)
{
	const char* r = zuvex_banner + strlen("Zuvex version ");
	const char* e = strchr(r, ' ');
	*rel = r;
	*rel_len = e ? static_cast<int>(e - r) : static_cast<int>(strlen(r));
	// v is the blank before '#', so both the result and the search for its end start at v + 1. For
	// " #1 PREEMPT" the word is "#1" with length 2. A banner without " #" gives an empty string
	// and length 0.
	const char* v = strstr(zuvex_banner, " #");
	*ver = v ? v + 1 : "";
	const char* ve = v ? strchr(v + 1, ' ') : nullptr;
	*ver_len = ve ? static_cast<int>(ve - (v + 1)) : static_cast<int>(strlen(*ver));
}

} // namespace

trap_record* current_trap_record()
{
	return &boot_trap_record;
}

unsigned long profile_pc(entry_regs* regs)
{
	return regs->eip;
}

// Looks up the faulting address and, on a match, points the saved eip at the fix-up code, so that
// returning from the trap resumes there. Returns 0 with the frame untouched when there is no
// entry.
int exception_fixup_apply(entry_regs* regs)
{
	const exception_table_entry* e = exception_table_lookup(regs->eip);
	if (!e)
		return 0;
	regs->eip = e->fixup;
	return 1;
}

bool bug_address_is_ud2(unsigned long addr)
{
	// USER_DS serves here as the lowest kernel address; a user address is never probed as kernel
	// code.
	if (addr < USER_DS)
		return false;
	u16 insn;
	if (probe_kernel_read(&insn, reinterpret_cast<const void*>(addr), 2))
		return false;
	// The instruction ud2 is the bytes 0f 0b, which a little-endian 16-bit load reads as 0x0b0f.
	return insn == 0x0b0f;
}

void print_regs(entry_regs* regs, int all)
{
	const char *rel, *ver;
	int rel_len, ver_len;
	banner_release_version(&rel, &rel_len, &ver, &ver_len);
	unsigned long sp = regs->esp;
	unsigned short ss = regs->ss & 0xffff;
	// A trap taken in kernel mode does not switch stacks, so the CPU pushes no SS or ESP and those
	// two frame fields hold unrelated data. The stack pointer is derived from the frame instead.
	if (!user_mode_vm(regs)) {
		sp = kernel_stack_pointer(regs);
		ss = KERNEL_DS_SEL;
	}
	// GS is read from the live register, while the other data segment registers come from the
	// frame.
	unsigned short gs;
	asm volatile("movw %%gs, %0" : "=r"(gs));
	printk("\n");
	printk("Pid: %d, comm: %s %s (%.*s %.*s) %s\n", pid_of_current(), comm_of_current(),
		tainted_flags_string(), rel_len, rel, ver_len, ver, "");
	printk("EIP: %04x:[<%08lx>] EFLAGS: %08lx CPU: %d\n", static_cast<unsigned>(regs->cs & 0xffff),
		regs->eip, regs->eflags, 0);
	printk("EIP is at %pS\n", reinterpret_cast<void*>(regs->eip));
	printk("EAX: %08lx EBX: %08lx ECX: %08lx EDX: %08lx\n", regs->eax, regs->ebx, regs->ecx, regs->edx);
	printk("ESI: %08lx EDI: %08lx EBP: %08lx ESP: %08lx\n", regs->esi, regs->edi, regs->ebp, sp);
	printk(" DS: %04x ES: %04x FS: %04x GS: %04x SS: %04x\n", static_cast<unsigned>(regs->ds & 0xffff),
		static_cast<unsigned>(regs->es & 0xffff), static_cast<unsigned>(regs->fs & 0xffff), gs, ss);
	if (!all)
		return;
	// cr4 starts at 0 because the register is not read on a processor without CPUID, yet it is
	// still printed.
	unsigned long cr0, cr2, cr3, cr4 = 0, d0, d1, d2, d3, d6, d7;
	asm volatile("movl %%cr0, %0" : "=r"(cr0));
	asm volatile("movl %%cr2, %0" : "=r"(cr2));
	asm volatile("movl %%cr3, %0" : "=r"(cr3));
	// CR4 exists from the Pentium on (and on late 486s with CPUID).
	if (boot_cpu_data.cpuid_level >= 0)
		asm volatile("movl %%cr4, %0" : "=r"(cr4));
	printk("CR0: %08lx CR2: %08lx CR3: %08lx CR4: %08lx\n", cr0, cr2, cr3, cr4);
	asm volatile("movl %%db0, %0" : "=r"(d0));
	asm volatile("movl %%db1, %0" : "=r"(d1));
	asm volatile("movl %%db2, %0" : "=r"(d2));
	asm volatile("movl %%db3, %0" : "=r"(d3));
	asm volatile("movl %%db6, %0" : "=r"(d6));
	asm volatile("movl %%db7, %0" : "=r"(d7));
	printk("DR0: %08lx DR1: %08lx DR2: %08lx DR3: %08lx\n", d0, d1, d2, d3);
	printk("DR6: %08lx DR7: %08lx\n", d6, d7);
}

void print_regs_with_trace(entry_regs* regs)
{
	print_regs(regs, 1);
	trace_print(regs, nullptr, regs->ebp, "");
}

void oops_print_registers(entry_regs* regs)
{
	module_list_print();
	print_regs(regs, 0);
	thread_info_block* ti = current_thread_info();
	printk(KERN_EMERG "Process %.*s (pid: %d, ti=%p task=%p task.ti=%p)\n", 16, comm_of_current(),
		pid_of_current(), ti, current_task(), current_task_stack());
	// For a user frame the report ends here: the stack and code dumps below are for kernel
	// addresses.
	if (user_mode_vm(regs))
		return;
	printk(KERN_EMERG "Stack:\n");
	stack_dump_words(nullptr, regs, reinterpret_cast<unsigned long*>(kernel_stack_pointer(regs)),
		regs->ebp, KERN_EMERG);
	printk(KERN_EMERG "Code: ");
	unsigned long ip = regs->eip;
	// About two thirds of the dump lies before eip. With code_bytes 64 the prologue is 43, so the
	// dump shows 43 bytes before eip, the byte at eip and 20 after it.
	unsigned prologue = code_bytes * 43 / 64;
	unsigned long start = ip - prologue;
	unsigned n = code_bytes;
	u8 probe;
	// start > ip catches a subtraction that wrapped below zero. If the window's start is unusable,
	// the dump begins at eip itself and shrinks: with code_bytes 64, n becomes 64 - 43 + 1 = 22.
	if (start < USER_DS || start > ip || probe_kernel_read(&probe, reinterpret_cast<void*>(start), 1)) {
		start = ip;
		n = code_bytes - prologue + 1;
	}
	for (unsigned i = 0; i < n; i++) {
		u8 c;
		unsigned long a = start + i;
		// Probed byte by byte, since the window may run into an unmapped page and a plain load
		// would fault inside the oops.
		if (a < USER_DS || probe_kernel_read(&c, reinterpret_cast<void*>(a), 1)) {
			printk(" Bad EIP value.");
			break;
		}
		printk(a == ip ? "<%02x> " : "%02x ", c);
	}
	printk("\n");
}

// Prints the report, then ends the task or panics; it never returns to the trap handler. Callers
// must have tried the exception table and filled in the trap record first.
[[noreturn]] void oops_die(const char* str, entry_regs* regs, long err)
{
	oops_start();
	unsigned long flags = local_irq_save();
	die_nest_count++;
	die_owner = 0;
	// Raises the console level so that the report reaches the console; a level of 0 is left as it
	// is.
	if (printk_levels.console_level)
		printk_levels.console_level = 15;
	oops_console_mode(1);
	if (!user_mode_vm(regs) && !bug_already_reported && bug_address_is_ud2(regs->eip)) {
		(void)bug_report_trap(regs->eip, regs);
	}
	bug_already_reported = false;
	printk(KERN_EMERG "%s: %04lx [#%d] ", str, err & 0xffff, ++die_counter);
	printk("PREEMPT ");
	printk("\n");
	sysfs_last_file_print();
	// A notifier that answers stop suppresses the register dump only. The task still dies below.
	if (die_chain_notify(DIE_OOPS, str, regs, err, current_trap_record()->trap_no, SIGSEGV) !=
	    NOTIFIER_RESULT_STOP) {
		oops_print_registers(regs);
		unsigned long ss = 0, sp = kernel_stack_pointer(regs);
		if (user_mode_vm(regs)) {
			ss = regs->ss & 0xffff;
			sp = regs->esp;
		}
		printk(KERN_EMERG "EIP: [<%08lx>] ", regs->eip);
		printk("%pS", reinterpret_cast<void*>(regs->eip));
		printk(" SS:ESP %04lx:%08lx\n", ss, sp);
	}
	// The console mode, owner, nesting count and interrupt flag are put back before the choice
	// between panic and exit, since neither path comes back here to do it.
	oops_console_mode(0);
	die_owner = -1;
	add_taint(TAINT_DIE);
	die_nest_count--;
	local_irq_restore(flags);
	oops_done();
	// In interrupt context the current task is merely the one that was interrupted, so killing it
	// would not end the failed work.
	if (in_interrupt())
		panic("Fatal exception in interrupt");
	if (panic_on_oops)
		panic("Fatal exception");
	do_exit(SIGSEGV);
	// Keeps the noreturn promise should do_exit come back.
	panic("Attempted to kill the idle task!");
}

// The common end of most traps. A user frame gets the signal; a kernel frame is sent to its fix-up
// if it has one, and otherwise oopses. After a fix-up the trap record keeps its earlier contents.
void trap_deliver(int trapnr, int signr, const char* str, entry_regs* regs, long error_code,
	int si_code, unsigned long si_addr, bool with_info)
{
	trap_record* t = current_trap_record();
	if (user_mode_vm(regs)) {
		t->error_code = error_code;
		t->trap_no = trapnr;
		trap_signal_send(signr, with_info ? si_code | __SI_FAULT : 0, si_addr, with_info);
		return;
	}
	if (exception_fixup_apply(regs))
		return;
	t->error_code = error_code;
	t->trap_no = trapnr;
	oops_die(str, regs, error_code);
}

// A trap that is first offered to the die chain, then delivered.
static void trap_simple(int trapnr, int signr, const char* str, entry_regs* regs, long error,
	int code = 0, unsigned long addr = 0, bool with_info = false)
{
	// The chain runs before interrupts are turned back on, and a stop answer ends the trap with no
	// signal, fix-up or oops.
	if (die_chain_notify(DIE_TRAP, str, regs, error, trapnr, signr) == NOTIFIER_RESULT_STOP)
		return;
	cond_local_irq_enable(regs);
	trap_deliver(trapnr, signr, str, regs, error, code, addr, with_info);
}

exception_linkage void do_divide_error(entry_regs* regs, long error)
{
	// A divide error is a fault, so the saved eip still points at the dividing instruction and can
	// serve as the signal's address.
	trap_simple(0, SIGFPE, "divide error", regs, error, FPE_INTDIV, regs->eip, true);
}

exception_linkage void do_overflow(entry_regs* regs, long error)
{
	trap_simple(4, SIGSEGV, "overflow", regs, error);
}

exception_linkage void do_bounds(entry_regs* regs, long error)
{
	trap_simple(5, SIGSEGV, "bounds", regs, error);
}

exception_linkage void do_invalid_op(entry_regs* regs, long error)
{
	if (die_chain_notify(DIE_TRAP, "invalid opcode", regs, error, 6, SIGILL) == NOTIFIER_RESULT_STOP)
		return;
	// A BUG or WARN planted as ud2: a warning continues after the ud2.
	if (!user_mode_vm(regs) && bug_address_is_ud2(regs->eip) && !exception_table_lookup(regs->eip)) {
		// Reached only for a kernel ud2 without an exception-table entry; one that has an entry
		// goes on to trap_deliver, which applies the fix-up.
		int r = bug_report_trap(regs->eip, regs);
		if (r == BUG_TRAP_TYPE_WARN) {
			// Skips the two bytes of the ud2; without this the return would execute it again and
			// trap forever.
			regs->eip += 2;
			return;
		}
		bug_already_reported = true;
	}
	cond_local_irq_enable(regs);
	trap_deliver(6, SIGILL, "invalid opcode", regs, error, ILL_ILLOPN, regs->eip, true);
}

exception_linkage void do_coprocessor_segment_overrun(entry_regs* regs, long error)
{
	trap_simple(9, SIGFPE, "coprocessor segment overrun", regs, error);
}

exception_linkage void do_invalid_TSS(entry_regs* regs, long error)
{
	trap_simple(10, SIGSEGV, "invalid TSS", regs, error);
}

exception_linkage void do_segment_not_present(entry_regs* regs, long error)
{
	trap_simple(11, SIGBUS, "segment not present", regs, error);
}

exception_linkage void do_stack_segment(entry_regs* regs, long error)
{
	trap_simple(12, SIGBUS, "stack segment", regs, error);
}

exception_linkage void do_alignment_check(entry_regs* regs, long error)
{
	trap_simple(17, SIGBUS, "alignment check", regs, error, BUS_ADRALN, 0, true);
}

exception_linkage void do_iret_error(entry_regs* regs, long error)
{
	// Turned on without looking at the frame's interrupt flag, unlike in the other handlers here.
	local_irq_enable();
	trap_simple(32, SIGILL, "iret exception", regs, error, ILL_BADSTK, 0, true);
}

exception_linkage void do_spurious_interrupt_bug(entry_regs* regs, long)
{
	cond_local_irq_enable(regs);
}

exception_linkage void do_machine_check(entry_regs* regs, long error)
{
	machine_check_vector(regs, error);
}

exception_linkage void do_general_protection(entry_regs* regs, long error)
{
	cond_local_irq_enable(regs);
	// A port access of a task whose I/O bitmap is not in the task state
	// segment yet: copy it in and retry the instruction.
	preempt_disable();
	// Preemption is off so that the task cannot be switched out while the bitmap is being copied
	// for it. On success eip is unchanged, so returning reruns the port instruction.
	if (tss_io_bitmap_fault_fixup(current)) {
		preempt_enable_no_resched();
		return;
	}
	preempt_enable();
	trap_record* t = current_trap_record();
	if (!user_mode_vm(regs)) {
		// The fix-up is tried before the die chain, the reverse of trap_simple, so notifiers do
		// not hear of faults that the kernel expected.
		if (exception_fixup_apply(regs))
			return;
		t->error_code = error;
		t->trap_no = 13;
		if (die_chain_notify(DIE_GPF, "general protection fault", regs, error, 13, SIGSEGV) ==
		    NOTIFIER_RESULT_STOP)
			return;
		oops_die("general protection fault", regs, error);
	}
	t->error_code = error;
	t->trap_no = 13;
	// Only the user's own instruction and stack pointers are shown: the
	// frame is a user frame here, so no kernel address reaches the log.
	task_struct* task = current;
	// printk_ratelimit comes last so that a message ruled out by the earlier tests does not use up
	// the rate allowance.
	if (print_unhandled_signals && signal_is_unhandled(task, SIGSEGV) && printk_ratelimit()) {
		printk(KERN_INFO "%s[%d] general protection ip:%lx sp:%lx error:%lx", task->comm, task->pid_nr,
			regs->eip, regs->esp, static_cast<unsigned long>(error));
		print_vma_addr(" in ", regs->eip);
		printk("\n");
	}
	trap_signal_send(SIGSEGV, 0, 0, false);
}

exception_linkage void do_int3(entry_regs* regs, long error)
{
	if (die_chain_notify(DIE_INT3, "int3", regs, error, 3, SIGTRAP) == NOTIFIER_RESULT_STOP)
		return;
	// Interrupts may be on during delivery, so preemption is held off to keep an interrupt from
	// switching tasks. The exit undoes the two steps in reverse order.
	preempt_disable();
	cond_local_irq_enable(regs);
	trap_deliver(3, SIGTRAP, "int3", regs, error, 0, 0, false);
	cond_local_irq_disable(regs);
	preempt_enable_no_resched();
}

exception_linkage void do_debug(entry_regs* regs, long error)
{
	trap_record* t = current_trap_record();
	unsigned long dr6;
	asm volatile("movl %%db6, %0" : "=r"(dr6));
	// The chain receives the DR6 value in place of the error code, so a notifier can tell which
	// debug condition fired.
	if (die_chain_notify(DIE_DEBUG, "debug", regs, dr6, 1, SIGTRAP) == NOTIFIER_RESULT_STOP)
		return;
	preempt_disable();
	cond_local_irq_enable(regs);
	// The loop runs once; it exists so that break can reach the shared clean-up below.
	do {
		// A hardware breakpoint the task did not set is the kernel's.
		if ((dr6 & 0xf) && !t->debugreg7)
			break;
		t->debugreg6 = dr6;
		int code;
		// Bit 14 of DR6 reports a single step. If it hit kernel code, TF is cleared in the frame
		// to stop the stepping, and the thread flag records that a step was pending.
		if (dr6 & (1ul << 14)) {
			if (!user_mode_vm(regs)) {
				set_thread_flag(TIF_SINGLESTEP);
				regs->eflags &= ~X86_EFLAGS_TF;
				break;
			}
			code = TRAP_TRACE;
		} else {
			code = (dr6 & 0xf) ? TRAP_HWBKPT : TRAP_BRKPT;
		}
		if (user_mode_vm(regs))
			trap_signal_send(SIGTRAP, code | __SI_FAULT, regs->eip, true);
	} while (false);
	// Zero in DR7 disables the hardware breakpoints. The break paths pass through here too, but a
	// stop answer from the chain returns before it.
	asm volatile("movl %0, %%db7" : : "r"(0ul));
	cond_local_irq_disable(regs);
	preempt_enable_no_resched();
}

static void nmi_reason_unknown(unsigned char reason, entry_regs* regs)
{
	// Two events are offered in turn, and either can claim the NMI before anything is printed.
	if (die_chain_notify(DIE_NMI_IPI, "nmi_ipi", regs, reason, 2, 2) == NOTIFIER_RESULT_STOP)
		return;
	if (die_chain_notify(DIE_NMIUNKNOWN, "nmi", regs, reason, 2, 2) == NOTIFIER_RESULT_STOP)
		return;
	printk(KERN_EMERG "Uhhuh. NMI received for unknown reason %02x on CPU %d.\n", reason, 0);
	printk(KERN_EMERG "Do you have a strange power saving mode enabled?\n");
	if (panic_on_unrecovered_nmi)
		panic("NMI: Not continuing");
	printk(KERN_EMERG "Dazed and confused, but trying to continue\n");
}

asmlinkage void do_nmi(entry_regs* regs, long)
{
	// Marks the context as interrupt, so in_interrupt() holds and an oops raised from here ends in
	// a panic instead of do_exit.
	add_preempt_count(HARDIRQ_OFFSET);
	nmi_count++;
	if (!nmi_ignore_count) {
		unsigned char reason = inb(0x61);
		// Bits 7 and 6 of port 0x61 flag a system or parity error and an I/O channel check. With
		// neither set, the port does not explain the NMI.
		if (!(reason & 0xc0)) {
			nmi_reason_unknown(reason, regs);
		} else if (die_chain_notify(DIE_NMI, "nmi", regs, reason, 2, 2) != NOTIFIER_RESULT_STOP) {
			if (reason & 0x80) {
				printk(KERN_EMERG "Uhhuh. NMI received for unknown reason %02x on CPU %d.\n", reason, 0);
				printk(KERN_EMERG "You have some hardware problem, likely on the PCI bus.\n");
				if (panic_on_unrecovered_nmi)
					panic("NMI: Not continuing");
				printk(KERN_EMERG "Dazed and confused, but trying to continue\n");
				// Keeps the low control bits and sets bit 2, which clears and masks the error
				// source. A reason of 0xb1 writes 0x05.
				outb((reason & 0x0f) | 0x04, 0x61);
			}
			if (reason & 0x40) {
				printk(KERN_EMERG "NMI: IOCK error (debug interrupt?)\n");
				print_regs(regs, 0);
				// Bit 3 clears and masks the channel check; the port 0x80 writes give a delay,
				// then bit 3 is dropped to enable it again. A reason of 0x71 writes 0x09, then
				// 0x01.
				outb((reason & 0x07) | 0x08, 0x61);
				for (int i = 0; i < 1999 * 1000; i++)
					outb(0, 0x80);
				outb(reason & 0x07, 0x61);
			}
			// Re-arm the edge-triggered NMI line through the CMOS index.
			outb(0x8f, 0x70);
			(void)inb(0x71);
			// Bit 7 of port 0x70 masks NMIs. Setting it with 0x8f and clearing it here produces a
			// new edge if the line is still asserted.
			outb(0x0f, 0x70);
			(void)inb(0x71);
		}
	}
	sub_preempt_count(HARDIRQ_OFFSET);
}

// The double-fault task's report; it runs on its own stack and TSS.
asmlinkage void double_fault_report()
{
	// sgdt stores a 2-byte limit directly followed by a 4-byte base. Without packing, the base
	// would be read from offset 4 instead of 2.
	struct __packed { u16 limit; u32 base; } gdt;
	asm volatile("sgdt %0" : "=m"(gdt));
	printk(KERN_EMERG "PANIC: double fault, gdt at %08lx [%d bytes]\n",
		static_cast<unsigned long>(gdt.base), gdt.limit + 1);
	// Both pointers are checked against the directly mapped range before use, because the tables
	// may be corrupt and another fault here could not be reported.
	if (gdt.base >= USER_DS && gdt.base < USER_DS + (mapped_pfn_limit << 12)) {
		const u64* table = reinterpret_cast<const u64*>(gdt.base);
		u64 d = table[GDT_ENTRY_TSS];
		// A descriptor splits its base: bits 16-39 hold the low 24 bits and bits 56-63 the top 8.
		// For base 0xc1234567 the two parts are 0x234567 and 0xc1000000.
		unsigned long tss = static_cast<unsigned long>(((d >> 16) & 0xffffff) | ((d >> 32) & 0xff000000));
		printk(KERN_EMERG "double fault, tss at %08lx\n", tss);
		if (tss >= USER_DS && tss < USER_DS + (mapped_pfn_limit << 12)) {
			const u32* t = reinterpret_cast<const u32*>(tss);
			// The indexes are 32-bit words of the hardware TSS layout, where the task switch saved
			// the registers: word 8 is eip and word 14 is esp.
			printk(KERN_EMERG "eip = %08lx, esp = %08lx\n", (unsigned long)t[8], (unsigned long)t[14]);
			printk(KERN_EMERG "eax = %08lx, ebx = %08lx, ecx = %08lx, edx = %08lx\n",
				(unsigned long)t[10], (unsigned long)t[13], (unsigned long)t[11], (unsigned long)t[12]);
			printk(KERN_EMERG "esi = %08lx, edi = %08lx\n", (unsigned long)t[16], (unsigned long)t[17]);
		}
	}
}

namespace {

// Only "oops=panic" changes anything; other values are accepted without effect.
int __init oops_setup(char* s)
{
	if (!s)
		return -EINVAL;
	if (!strcmp(s, "panic"))
		panic_on_oops = 1;
	return 0;
}
early_param("oops", oops_setup);

int __init kstack_setup(char* s)
{
	if (!s)
		return -EINVAL;
	// Base 0 lets the value be decimal, octal or 0x hexadecimal.
	kstack_depth_to_print = static_cast<int>(simple_strtoul(s, nullptr, 0));
	return 0;
}
early_param("kstack", kstack_setup);

int __init code_bytes_setup(char* s)
{
	code_bytes = static_cast<unsigned>(simple_strtoul(s, nullptr, 0));
	// The cap bounds the code dump that oops_print_registers makes from this value.
	if (code_bytes > 8192)
		code_bytes = 8192;
	return 1;
}
__setup("code_bytes=", code_bytes_setup);

} // namespace

// One bit for each interrupt vector; trap_vectors_init marks those below FIRST_EXTERNAL_VECTOR and
// the system-call vector as taken.
bitmap_t<256> used_vectors;

void __init trap_vectors_init()
{
	set_intr_gate(0, divide_error_entry);
	set_intr_gate(1, debug_entry);
	set_intr_gate(2, nmi_entry);
	// Vectors 3 and 4 use system gates because user code raises them with the int3 and into
	// instructions; through a kernel-only gate those would cause a general protection fault.
	set_system_intr_gate(3, int3_entry);
	set_system_intr_gate(4, overflow_entry);
	set_intr_gate(5, bounds_entry);
	set_intr_gate(6, invalid_op_entry);
	set_intr_gate(7, device_not_available_entry);
	// A task gate switches to a separate stack and TSS, since a double fault may mean that the
	// current kernel stack is unusable.
	set_task_gate(8, DOUBLEFAULT_TSS_SEL);
	set_intr_gate(9, coprocessor_segment_overrun_entry);
	set_intr_gate(10, invalid_TSS_entry);
	set_intr_gate(11, segment_not_present_entry);
	set_intr_gate(12, stack_segment_entry);
	set_intr_gate(13, general_protection_entry);
	set_intr_gate(14, page_fault_entry);
	set_intr_gate(15, spurious_interrupt_bug_entry);
	set_intr_gate(16, coprocessor_error_entry);
	set_intr_gate(17, alignment_check_entry);
	set_intr_gate(18, machine_check_entry);
	set_intr_gate(19, simd_coprocessor_error_entry);
	// A trap gate leaves the interrupt flag alone, so system calls start with the caller's
	// setting, unlike the interrupt gates above.
	set_system_trap_gate(SYSCALL_VECTOR, int80_syscall_entry);
	if (cpu_has(&boot_cpu_data, X86_FEATURE_FXSR)) {
		printk(KERN_INFO "Enabling fast FPU save and restore... ");
		set_in_cr4(X86_CR4_OSFXSR);
		printk("done.\n");
	}
	if (cpu_has(&boot_cpu_data, X86_FEATURE_XMM)) {
		printk(KERN_INFO "Enabling unmasked SIMD FPU exception support... ");
		// Without this CR4 bit, an unmasked SSE exception arrives as an invalid opcode instead of
		// on vector 19.
		set_in_cr4(X86_CR4_OSXMMEXCPT);
		printk("done.\n");
	}
	for (unsigned v = 0; v < FIRST_EXTERNAL_VECTOR; v++)
		__set_bit(v, used_vectors.bits);
	__set_bit(SYSCALL_VECTOR, used_vectors.bits);
	cpu_state_init();
	(void)x86_platform_hook_run(x86_platform_hooks.trap_init);
}
