// Trap handlers, the oops report and the stack walker.
#pragma once
#include <asm/ptrace.h>

extern int kstack_depth_to_print;
extern int panic_on_unrecovered_nmi;
// Counts of the NMI, APIC error and thermal interrupts (/proc/interrupts).
extern unsigned nmi_count, error_irq_count, thermal_irq_count;
extern unsigned code_bytes;

// Trap records of the current task (in the task once tasks exist).
struct trap_record {
	int trap_no;
	long error_code;
	unsigned long debugreg6, debugreg7;
	unsigned long cr2;
};
trap_record* current_trap_record();

[[noreturn]] void oops_die(const char* str, entry_regs* regs, long err);
void oops_print_registers(entry_regs* regs);
void print_regs(entry_regs* regs, int all);
void print_regs_with_trace(entry_regs* regs);
void trap_deliver(int trapnr, int signr, const char* str, entry_regs* regs, long error_code,
	int si_code, unsigned long si_addr, bool with_info);
int exception_fixup_apply(entry_regs* regs);
bool bug_address_is_ud2(unsigned long addr);

// The stack walker and its consumer.
struct stacktrace_ops {
	void (*warning)(void* data, const char* msg);
	void (*warning_symbol)(void* data, const char* msg, unsigned long symbol);
	void (*address)(void* data, unsigned long addr, int reliable);
	int (*stack)(void* data, const char* name);
};
void dump_trace(void* task, entry_regs* regs, unsigned long* stack, unsigned long bp,
	const stacktrace_ops* ops, void* data);
void stack_dump_words(void* task, entry_regs* regs, unsigned long* sp, unsigned long bp,
	const char* log_lvl);
void task_stack_show(void* task, unsigned long* sp);
void trace_print(entry_regs* regs, unsigned long* stack, unsigned long bp, const char* log_lvl);

// Copies from kernel memory that may be unmapped; returns 0 or -EFAULT.
[[nodiscard]] long probe_kernel_read(void* dst, const void* src, size_t n);
[[nodiscard]] long probe_kernel_write(void* dst, const void* src, size_t n);

asmlinkage void do_nmi(entry_regs* regs, long error_code);
exception_linkage void do_page_fault(entry_regs* regs, long error_code);
exception_linkage void do_iret_error(entry_regs* regs, long error_code);

// Vendor-independent per-processor set-up: TSS, double-fault task, FPU.
void cpu_state_init();
// Zeroes the boot idle task's register frame (called by cpu_state_init).
void idle_task_regs_init();

// The invalid-opcode trap (the fault code hands it the BUG instruction).
exception_linkage void do_invalid_op(entry_regs* regs, long error_code);
