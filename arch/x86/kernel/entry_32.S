/*
 * Every way into the kernel after start-up: the system-call gate, the
 * exception stubs and the 224 device-interrupt stubs.  Each saves the same
 * entry_regs frame and leaves through one return path.
 */
#include <asm-offsets.h>

#define GET_THREAD_INFO(reg) \
	movl $-THREAD_SIZE, reg; \
	andl %esp, reg

/* The frame's first six slots: the segment registers, EAX, EBP and EDI. */
.macro SAVE_FRAME_TOP
	pushl %fs
	pushl %es
	pushl %ds
	pushl %eax
	pushl %ebp
	pushl %edi
.endm

.macro SAVE_ALL
	cld
	SAVE_FRAME_TOP
	pushl %esi
	pushl %edx
	pushl %ecx
	pushl %ebx
	movl $USER_DS, %edx
	movl %edx, %ds
	movl %edx, %es
	xorl %edx, %edx
	movl %edx, %fs
.endm

/* Debug build: at a system call's return, with EBP the thread record of
 * the stack in use, the running task must be the one that record names,
 * and preemption must be on.  EAX (the result, which SYSEXIT returns) is
 * kept; ECX and EDX are free. */
.macro SYSCALL_RETURN_CHECKS
#if DEBUG_CHECKS
	movl sched_running_task, %ecx
	cmpl %ecx, TI_TASK(%ebp)
	je 9f
	pushl %eax
	pushl %ebp
	call sched_running_task_report
	addl $4, %esp
	popl %eax
9:	cmpl $0, sched_preempt_count
	je 9f
	pushl %eax
	call sched_preempt_count_report
	popl %eax
9:
#endif
.endm

/* Exceptions: each stub (after the error code, or 0) saves the segment
 * registers, EAX, EBP and EDI as SAVE_ALL does, puts its handler in EDI
 * and jumps to the common entry, which saves the rest: the handler never
 * takes a frame slot that must then be given back to FS. */
.macro EXCEPTION_SAVE handler
	SAVE_FRAME_TOP
	movl $\handler, %edi
	jmp exception_common_entry
.endm

/* EAX = the base of the fix-up segment, from GDT entry 26, read through CS
 * (flat and readable) so that DS need not be valid. */
.macro ESPFIX_BASE_EAX
	movb %cs:(gdt_page + ESPFIX_SS + 7), %ah
	movb %cs:(gdt_page + ESPFIX_SS + 4), %al
	shll $16, %eax
	movw %cs:(gdt_page + ESPFIX_SS + 2), %ax
.endm

	.text

/* Common tail of the interrupts (the exceptions' own copy of its tests
 * follows their entry).  A frame with a non-zero RPL or from virtual-8086
 * mode returns to user space; the RPL test comes first, as it decides
 * every return from user mode. */
	.globl interrupt_return_path
interrupt_return_path:
	GET_THREAD_INFO(%ebp)
	testb $SEGMENT_RPL_MASK, PT_CS(%esp)
	jnz user_return_check
	testl $EFLAGS_VM, PT_EFLAGS(%esp)
	jnz user_return_check
kernel_return_check:
	/* Kernel mode: preempt only at count 0 and only code that had
	 * interrupts enabled.  A kernel frame never returns to a 16-bit
	 * stack, so it skips that test. */
	cmpl $0, sched_preempt_count
	jnz restore_nocheck
1:	testl $TIF_NEED_RESCHED_MASK, TI_FLAGS(%ebp)
	jz restore_nocheck
	testl $EFLAGS_IF, PT_EFLAGS(%esp)
	jz restore_nocheck
	call entry_preempt_on_irq_return
	testl %eax, %eax
	jnz 1b
	jmp restore_nocheck

	.globl user_return_check
user_return_check:
	cli
user_return_work_check:                 /* with interrupts off */
	testl $WORK_MASK, TI_FLAGS(%ebp)
	jz restore_all
	movl TI_FLAGS(%ebp), %ecx
	andl $WORK_MASK, %ecx
	movl %esp, %eax
	pushl %ecx
	pushl %eax
	call entry_return_work
	addl $8, %esp
	jmp restore_all

/* Calls the handler of call EAX with the saved EBX, ECX, EDX, ESI, EDI
 * and EBP as its arguments one to six, on a copy: a C function owns its
 * argument area and may reuse it (a sibling call stores its own arguments
 * there), and the saved frame must come back to user space unchanged.
 * Each push moves the stack by a word, so the same offset reaches the
 * next lower register. */
.macro CALL_SYSCALL_HANDLER
	.rept 6
	pushl PT_EBP(%esp)
	.endr
	call *syscall_handler_table(, %eax, 4)
	addl $24, %esp
.endm

/* System call through interrupt 0x80. */
	.globl int80_syscall_entry
int80_syscall_entry:
	pushl %eax
	SAVE_ALL
	GET_THREAD_INFO(%ebp)
	testl $WORK_SYSCALL_ENTRY, TI_FLAGS(%ebp)
	jnz syscall_trace_entry
	cmpl $NR_SYSCALLS, %eax
	jae syscall_badsys
syscall_call:
	CALL_SYSCALL_HANDLER
	movl %eax, PT_EAX(%esp)
syscall_exit:
	cli
	SYSCALL_RETURN_CHECKS
	testl $ALLWORK_MASK, TI_FLAGS(%ebp)
	jnz syscall_exit_work
	/* Falls through to restore_all: every call returns through it. */

restore_all:
	/* A user frame whose stack segment is in the LDT may return to a
	 * 16-bit stack (never virtual-8086 mode: its IRET reloads all of
	 * ESP).  A stack segment in the GDT never does, whatever the mode:
	 * only a frame whose SS word has the table bit takes the full test
	 * (for kernel frames that word is not part of the frame, but the CS
	 * test there excludes them). */
	testb $SEGMENT_TI_MASK, PT_OLDSS(%esp)
	jnz restore_ldt_check
restore_nocheck:
	popl %ebx
	popl %ecx
	popl %edx
	popl %esi
	popl %edi
	popl %ebp
	popl %eax
1:	popl %ds
2:	popl %es
3:	popl %fs
	addl $4, %esp
4:	iret

	.section .fixup, "ax"
5:	movl $0, (%esp)
	jmp 1b
6:	movl $0, (%esp)
	jmp 2b
7:	movl $0, (%esp)
	jmp 3b
/* The final iret faulted: its frame becomes the frame of the trap. */
8:	sti
	pushl $0
	EXCEPTION_SAVE do_iret_error
	.previous
	.section __ex_table, "a"
	.align 4
	.long 1b, 5b
	.long 2b, 6b
	.long 3b, 7b
	.long 4b, 8b
	.previous

restore_ldt_check:
	movl PT_EFLAGS(%esp), %eax
	movb PT_OLDSS(%esp), %ah
	movb PT_CS(%esp), %al
	andl $(EFLAGS_VM | (SEGMENT_TI_MASK << 8) | SEGMENT_RPL_MASK), %eax
	cmpl $((SEGMENT_TI_MASK << 8) | 3), %eax
	jne restore_nocheck
/* An invalid SS leaves the IRET to fault.  A 16-bit one: IRET would keep
 * the upper half of the kernel's ESP, so pop the frame through the fix-up
 * segment whose offsets share the user's upper half. */
restore_ldt_stack:
	larl PT_OLDSS(%esp), %eax
	jnz restore_nocheck
	testl $LAR_DB_BIT, %eax
	jnz restore_nocheck
	cli
	movl %esp, %edx
	pushl %edx
	pushl (PT_OLDESP + 4)(%esp)
	call espfix_descriptor_patch
	addl $8, %esp
	pushl $ESPFIX_SS
	pushl %eax
	lss (%esp), %esp
	jmp restore_nocheck

syscall_badsys:
	movl $-38, PT_EAX(%esp)
	jmp syscall_exit

syscall_trace_entry:
	movl $-38, PT_EAX(%esp)
	pushl %esp
	call entry_syscall_trace_enter
	addl $4, %esp
	cmpl $NR_SYSCALLS, %eax
	jae syscall_exit
	jmp syscall_call

syscall_exit_work:
	sti
	pushl %esp
	call entry_syscall_exit_work
	addl $4, %esp
	jmp restore_all

/*
 * System call through SYSENTER.  The vDSO stub pushed ECX, EDX and EBP on
 * the user stack and copied the user stack pointer into EBP; the return
 * point is the thread's vDSO return address.
 */
	.globl sysenter_syscall_entry
sysenter_syscall_entry:
	movl main_tss + 4, %esp         /* the TSS's ESP0 */
sysenter_past_esp:
	pushl $USER_DS
	pushl %ebp
	pushfl
	orl $EFLAGS_IF, (%esp)
	pushl $USER_CS
	/* ESP0 is 8 bytes below the stack top; four words are pushed. */
	pushl (TI_SYSENTER_RETURN - THREAD_SIZE + 8 + 4 * 4)(%esp)
	pushl %eax
	SAVE_ALL
	sti
	cmpl $SYSENTER_ARG_LIMIT, %ebp
	jae sysenter_arg_fault
1:	movl (%ebp), %ebp               /* the sixth argument */
	movl %ebp, PT_EBP(%esp)
	GET_THREAD_INFO(%ebp)
	testl $WORK_SYSCALL_ENTRY, TI_FLAGS(%ebp)
	jnz syscall_trace_entry
	cmpl $NR_SYSCALLS, %eax
	jae syscall_badsys
	CALL_SYSCALL_HANDLER
	movl %eax, PT_EAX(%esp)
	cli
	SYSCALL_RETURN_CHECKS
	testl $ALLWORK_MASK, TI_FLAGS(%ebp)
	jnz syscall_exit_work
	/* SYSEXIT: EDX = return point, ECX = user stack; EAX holds the
	 * result, EBX, ESI and EDI were preserved by the handler. */
	movl PT_EIP(%esp), %edx
	movl PT_OLDESP(%esp), %ecx
	xorl %ebp, %ebp
2:	mov PT_FS(%esp), %fs
	sti
	sysexit
sysenter_arg_fault:
	movl $-14, PT_EAX(%esp)
	GET_THREAD_INFO(%ebp)
	jmp syscall_exit
	.section .fixup, "ax"
3:	movl $0, PT_FS(%esp)
	jmp 2b
	.previous
	.section __ex_table, "a"
	.align 4
	.long 1b, sysenter_arg_fault
	.long 2b, 3b
	.previous

/* Exceptions: the stub saved the rest of the frame (EXCEPTION_SAVE). */
	.globl exception_common_entry
exception_common_entry:
	pushl %esi
	pushl %edx
	pushl %ecx
	pushl %ebx
	cld
	/* Arrived on the 16-bit fix-up stack (a fault of the pops or of the
	 * IRET of such a return): continue on the flat kernel stack at the
	 * same linear address, so C code sees ordinary stack addresses. */
	movl %ss, %ecx
	cmpw $ESPFIX_SS, %cx
	jne 1f
	movl $KERNEL_DS, %ecx
	movl %ecx, %ds
	movl %ecx, %es
	ESPFIX_BASE_EAX
	addl %esp, %eax
	movl %ecx, %ss
	movl %eax, %esp
1:	movl PT_ORAX(%esp), %edx        /* the error code */
	movl $-1, PT_ORAX(%esp)
	xorl %ecx, %ecx
	movl %ecx, %fs
	movl $USER_DS, %ecx
	movl %ecx, %ds
	movl %ecx, %es
	movl %esp, %eax
	call *%edi                      /* (frame, error code) in EAX, EDX */
/* The exceptions' return: the same tests as the interrupts', with
 * interrupts turned off once. */
	.globl exception_return_path
exception_return_path:
	cli
	GET_THREAD_INFO(%ebp)
	testb $SEGMENT_RPL_MASK, PT_CS(%esp)
	jnz user_return_work_check
	testl $EFLAGS_VM, PT_EFLAGS(%esp)
	jnz user_return_work_check
	jmp kernel_return_check

#define TRAP_NOERR(name, handler) \
	.globl name; \
name:	pushl $0; \
	EXCEPTION_SAVE handler

#define TRAP_ERR(name, handler) \
	.globl name; \
name:	EXCEPTION_SAVE handler

TRAP_NOERR(divide_error_entry, do_divide_error)
/*
 * A debug trap or an NMI on the first instruction of the SYSENTER entry
 * (a single-stepped SYSENTER, or a breakpoint there) arrives on the small
 * SYSENTER stack, which has no thread record: move to the task's stack
 * and continue as if the trap had come just after the entry's own stack
 * load, with a kernel frame that resumes there.
 */
.macro SYSENTER_STACK_FIX label
\label:
	movl main_tss + 4, %esp
	pushfl
	pushl $KERNEL_CS
	pushl $sysenter_past_esp
.endm

	.globl debug_entry
debug_entry:
	cmpl $sysenter_syscall_entry, (%esp)
	jne 1f
	SYSENTER_STACK_FIX debug_stack_fix
1:	pushl $0
	EXCEPTION_SAVE do_debug

TRAP_NOERR(int3_entry, do_int3)
TRAP_NOERR(overflow_entry, do_overflow)
TRAP_NOERR(bounds_entry, do_bounds)
TRAP_NOERR(invalid_op_entry, do_invalid_op)
TRAP_NOERR(device_not_available_entry, do_device_not_available)
TRAP_NOERR(coprocessor_segment_overrun_entry, do_coprocessor_segment_overrun)
TRAP_ERR(invalid_TSS_entry, do_invalid_TSS)
TRAP_ERR(segment_not_present_entry, do_segment_not_present)
TRAP_ERR(stack_segment_entry, do_stack_segment)
TRAP_ERR(general_protection_entry, do_general_protection)
TRAP_ERR(page_fault_entry, do_page_fault)
TRAP_NOERR(spurious_interrupt_bug_entry, do_spurious_interrupt_bug)
TRAP_NOERR(coprocessor_error_entry, do_coprocessor_error)
TRAP_ERR(alignment_check_entry, do_alignment_check)
TRAP_NOERR(machine_check_entry, do_machine_check)
TRAP_NOERR(simd_coprocessor_error_entry, do_simd_coprocessor_error)

/* NMIs never run return work. */
	.globl nmi_entry
nmi_entry:
	pushl %eax
	movl %ss, %eax
	cmpw $ESPFIX_SS, %ax
	popl %eax
	je nmi_espfix_stack
	/* On the SYSENTER stack: at the entry's first instruction, or at the
	 * debug entry's switch away from it (that trap's frame is dropped:
	 * it would have resumed at the same place). */
	cmpl $sysenter_syscall_entry, (%esp)
	je 1f
	cmpl $debug_stack_fix, (%esp)
	jne 2f
1:	SYSENTER_STACK_FIX nmi_stack_fix
2:	pushl $-1
	SAVE_ALL
	movl %esp, %eax
	pushl $0
	pushl %eax
	call do_nmi
	addl $8, %esp
	jmp restore_all

/* An NMI on the 16-bit fix-up stack (between its set-up and the IRET):
 * handle it on the flat stack at the same linear address with a copy of
 * the processor's frame, then return through the fix-up stack again. */
nmi_espfix_stack:
	pushl %ss
	pushl %esp
	addl $4, (%esp)                 /* {ESP at the NMI, SS}: for lss */
	pushl %eax
	pushl %edx
	ESPFIX_BASE_EAX
	addl %esp, %eax
	movl $KERNEL_DS, %edx
	movl %edx, %ss
	movl %eax, %esp
	popl %edx
	popl %eax
	pushl 16(%esp)                  /* eflags */
	pushl 16(%esp)                  /* cs */
	pushl 16(%esp)                  /* eip */
	pushl $-1
	SAVE_ALL
	movl %esp, %eax
	pushl $0
	pushl %eax
	call do_nmi
	addl $8, %esp
	popl %ebx
	popl %ecx
	popl %edx
	popl %esi
	popl %edi
	popl %ebp
	popl %eax
	popl %ds
	popl %es
	popl %fs
	addl $16, %esp                  /* orax and the frame copy */
	lss (%esp), %esp
	iret

/* Device interrupts: each stub pushes (~vector + 0x80), which fits a
 * signed byte; the common entry subtracts the 0x80 again. */
	.globl irq_common_entry
irq_common_entry:
	addl $-0x80, (%esp)
	SAVE_ALL
	movl %esp, %eax
	pushl %eax
	call do_IRQ
	addl $4, %esp
	jmp interrupt_return_path

	.section .rodata
	.align 4
	.globl irq_entry_stubs
irq_entry_stubs:
	.previous

	.align 32
	.globl irq_entries_start
irq_entries_start:
vector = 0x20
	.rept 224
	.align 8
1:	pushl $(~vector + 0x80)
	jmp irq_common_entry
	.section .rodata
	.long 1b
	.previous
vector = vector + 1
	.endr

/* The double-fault task's code. */
	.globl double_fault_task_entry
double_fault_task_entry:
	call double_fault_report
2:	hlt
	jmp 2b
