// Entry points of arch/x86/kernel/entry_32.S and the C side they call.
#pragma once
#include <asm/ptrace.h>

constexpr unsigned NR_syscalls = 333;
constexpr int FIRST_EXTERNAL_VECTOR = 0x20;
constexpr int IRQ0_VECTOR = 0x30;
constexpr int SYSCALL_VECTOR = 0x80;

using syscall_fn = long (*)(unsigned long, unsigned long, unsigned long, unsigned long,
	unsigned long, unsigned long);
extern "C" const syscall_fn syscall_handler_table[NR_syscalls];
extern "C" const unsigned long irq_entry_stubs[256 - FIRST_EXTERNAL_VECTOR];

extern "C" void int80_syscall_entry(), sysenter_syscall_entry(), irq_common_entry(), exception_common_entry(),
	nmi_entry(), divide_error_entry(), debug_entry(), int3_entry(), overflow_entry(),
	bounds_entry(), invalid_op_entry(), device_not_available_entry(),
	coprocessor_segment_overrun_entry(), invalid_TSS_entry(), segment_not_present_entry(),
	stack_segment_entry(), general_protection_entry(), page_fault_entry(),
	spurious_interrupt_bug_entry(), coprocessor_error_entry(), alignment_check_entry(),
	machine_check_entry(), simd_coprocessor_error_entry(), double_fault_task_entry();

// The C entry of a device interrupt (arch/x86/kernel/irq.cpp): the vector's
// handlers run; the return value says whether the entry may preempt.
asmlinkage unsigned do_IRQ(entry_regs* regs);

// Programs the SYSENTER MSRs (code segment, stack, entry); for the vDSO
// set-up, on processors with SEP.
void sysenter_msrs_setup();

// Signal delivery and process tracing on the return paths (the scheduler's
// entries are in <zuvex/sched.h>).
void signal_deliver_on_return(entry_regs* regs, int in_syscall);
long syscall_trace_enter_hook(entry_regs* regs);
void syscall_trace_exit_hook(entry_regs* regs);
