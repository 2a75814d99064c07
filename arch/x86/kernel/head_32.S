/*
 * First code of the kernel.  Entered at physical 0x100000 in flat 32-bit
 * protected mode, paging off, interrupts off, ESI = physical address of the
 * boot parameter page.  Everything here runs at physical addresses until
 * paging is on, so absolute references go through pa().
 */
#include <asm-offsets.h>

#define pa(x) ((x) - __PAGE_OFFSET)

/* Map at least this far beyond the end of the early tables, so that the
 * boot-time allocator has room before the final page tables exist. */
#define MAPPING_MARGIN 0x424000

	.section .text.head, "ax"
	.code32
	.globl boot_entry_32
boot_entry_32:
	testb $KEEP_SEGMENTS, BP_LOADFLAGS(%esi)
	jnz 1f
	lgdt pa(boot_gdt_descr)
	movl $BOOT_DS, %eax
	movl %eax, %ds
	movl %eax, %es
	movl %eax, %fs
	movl %eax, %gs
1:
	cld
	/* Clear the uninitialised-data area. */
	xorl %eax, %eax
	movl $pa(__bss_start), %edi
	movl $pa(__bss_stop), %ecx
	subl %edi, %ecx
	shrl $2, %ecx
	rep stosl

	/* Keep the boot parameter page and the command line. */
	movl $pa(boot_params), %edi
	movl $(BOOT_PARAM_SIZE / 4), %ecx
	rep movsl
	movl pa(boot_params) + BP_CMDLINE_PTR, %esi
	testl %esi, %esi
	jz 2f
	movl $pa(boot_cmdline), %edi
	movl $(COMMAND_LINE_SIZE / 4), %ecx
	rep movsl
2:
	/* Early page tables right behind the image; each one is entered both
	 * at its identity slot and in the kernel window at the kernel base. */
	movl $pa(_end), %edi
	movl %edi, pa(early_pgtable_start)
	movl $pa(kernel_page_dir), %edx
	movl $PTE_FLAGS, %eax
10:
	leal PDE_FLAGS(%edi), %ecx
	movl %ecx, (%edx)
	movl %ecx, KERNEL_PDE_INDEX * PDE_ENTRY_SIZE(%edx)
	addl $PDE_ENTRY_SIZE, %edx
	movl $PTRS_PER_PTE, %ecx
11:
	stosl
	addl $PAGE_SIZE, %eax
	loop 11b
	leal (MAPPING_MARGIN + PTE_FLAGS)(%edi), %ebp
	cmpl %ebp, %eax
	jb 10b
	movl %edi, pa(early_pgtable_end)
	shrl $PAGE_SHIFT, %eax
	movl %eax, pa(mapped_pfn_limit)
	movl $pa(fixmap_page_table) + PDE_FLAGS, pa(kernel_page_dir) + FIXMAP_PDE_INDEX * PDE_ENTRY_SIZE
	jmp boot_entry_32_paging

	.section .init.text, "ax"
boot_entry_32_paging:
	movl $pa(kernel_page_dir), %eax
	movl %eax, %cr3
	movl %cr0, %eax
	orl $CR0_PG, %eax
	movl %eax, %cr0
	ljmp $BOOT_CS, $3f
3:
	lss stack_start, %esp
	pushl $0
	popfl

	call early_idt_setup

	/* Identify the processor.  %ebx collects the CR0 bits to add. */
	movb $3, new_cpu_data + CPU_FAMILY
	movl $-1, new_cpu_data + CPU_LEVEL
	movl $CR0_386_BITS, %ebx
	pushfl
	popl %eax
	movl %eax, %ecx
	xorl $EFLAGS_AC, %eax
	pushl %eax
	popfl
	pushfl
	popl %eax
	xorl %ecx, %eax
	pushl %ecx
	popfl
	testl $EFLAGS_AC, %eax
	jz 5f
	movb $4, new_cpu_data + CPU_FAMILY
	movl $CR0_486_BITS, %ebx
	movl %ecx, %eax
	xorl $EFLAGS_ID, %eax
	pushl %eax
	popfl
	pushfl
	popl %eax
	xorl %ecx, %eax
	pushl %ecx
	popfl
	testl $EFLAGS_ID, %eax
	jz 5f
	pushl %ebx
	xorl %eax, %eax
	cpuid
	movl %eax, new_cpu_data + CPU_LEVEL
	movl %ebx, new_cpu_data + CPU_VENDOR
	movl %edx, new_cpu_data + CPU_VENDOR + 4
	movl %ecx, new_cpu_data + CPU_VENDOR + 8
	testl %eax, %eax
	jz 4f
	movl $1, %eax
	cpuid
	movl %edx, new_cpu_data + CPU_CAPS
	movl %eax, %ecx
	andl $0xf, %ecx
	movb %cl, new_cpu_data + CPU_STEPPING
	movl %eax, %ecx
	shrl $4, %ecx
	andl $0xf, %ecx
	movb %cl, new_cpu_data + CPU_MODEL
	shrl $8, %eax
	andl $0xf, %eax
	movb %al, new_cpu_data + CPU_FAMILY
4:
	popl %ebx
5:
	movl %cr0, %eax
	andl $CR0_KEPT, %eax
	orl %ebx, %eax
	movl %eax, %cr0

	call x87_presence_check

	lgdt gdt_descr
	lidt idt_descr
	ljmp $KERNEL_CS, $6f
6:
	movl $KERNEL_DS, %eax
	movl %eax, %ss
	movl %eax, %fs
	movl $USER_DS, %eax
	movl %eax, %ds
	movl %eax, %es
	xorl %eax, %eax
	movl %eax, %gs
	lldt %ax
	cld
	pushl $0
	jmp *initial_code

x87_presence_check:
	movl $0, new_cpu_data + CPU_FPU
	clts
	fninit
	fstsw %ax
	cmpb $0, %al
	je 1f
	movl %cr0, %eax
	orl $CR0_EM, %eax               /* every FPU instruction traps */
	movl %eax, %cr0
	ret
1:
	movl $1, new_cpu_data + CPU_FPU
	.byte 0xdb, 0xe4                /* fsetpm, harmless after the 287 */
	ret

/* All 256 gates to early_ignore_interrupt, then the four faults that
 * matter before the trap handlers exist. */
#define SET_EARLY_GATE(vec, handler) \
	leal handler, %eax; \
	movw %ax, kernel_idt + (vec) * IDT_ENTRY_SIZE; \
	shrl $16, %eax; \
	movw %ax, kernel_idt + (vec) * IDT_ENTRY_SIZE + 6

early_idt_setup:
	leal early_ignore_interrupt, %edx
	movl $(KERNEL_CS << 16), %eax
	movw %dx, %ax
	movw $IDT_INTERRUPT_GATE_FLAGS, %dx
	leal kernel_idt, %edi
	movl $IDT_ENTRIES, %ecx
1:
	movl %eax, (%edi)
	movl %edx, 4(%edi)
	addl $IDT_ENTRY_SIZE, %edi
	loop 1b
	SET_EARLY_GATE(0, early_fault_stub_0)
	SET_EARLY_GATE(6, early_fault_stub_6)
	SET_EARLY_GATE(13, early_fault_stub_13)
	SET_EARLY_GATE(14, early_fault_stub_14)
	ret

	.text
	.globl early_fault_stub_0, early_fault_stub_6, early_fault_stub_13, early_fault_stub_14
early_fault_stub_0:
	pushl $0
	pushl $0
	jmp early_fault_report
early_fault_stub_6:
	pushl $0
	pushl $6
	jmp early_fault_report
early_fault_stub_13:
	pushl $13
	jmp early_fault_report
early_fault_stub_14:
	pushl $14
	jmp early_fault_report

early_fault_report:
	pushal
	movl $KERNEL_DS, %eax
	movl %eax, %ds
	movl %eax, %es
	cmpl $2, early_fault_count
	je 2f
	incl early_fault_count
	pushl %esp
	call early_fault_print
	addl $4, %esp
2:
	hlt
	jmp 2b

early_ignore_interrupt:
	pushl %eax
	pushl %ecx
	pushl %edx
	pushl %ds
	pushl %es
	movl $KERNEL_DS, %eax
	movl %eax, %ds
	movl %eax, %es
	cmpl $2, early_fault_count
	je 2f
	incl early_fault_count
	leal 20(%esp), %eax             /* the interrupted EIP, CS, EFLAGS */
	pushl %eax
	call early_unknown_interrupt_print
	addl $4, %esp
	popl %es
	popl %ds
	popl %edx
	popl %ecx
	popl %eax
	iret
2:
	hlt
	jmp 2b

	.data
	.align 4
initial_code:
	.long early_arch_start
stack_start:
	/* Below the register frame every task keeps at its stack's top
	   (task_user_regs), which the boot task zeroes for itself. */
	.long init_thread_union + THREAD_SIZE - 8 - ENTRY_REGS_SIZE
	.word BOOT_DS

	.align 8
boot_gdt:
	.quad 0
	.quad 0
	.quad 0x00cf9a000000ffff        /* BOOT_CS: flat 32-bit code */
	.quad 0x00cf92000000ffff        /* BOOT_DS: flat data */
boot_gdt_end:
	.word 0
boot_gdt_descr:
	.word boot_gdt_end - boot_gdt - 1
	.long pa(boot_gdt)

	.word 0
	.globl gdt_descr
gdt_descr:
	.word GDT_SIZE - 1
	.long gdt_page

	.word 0
	.globl idt_descr
idt_descr:
	.word IDT_ENTRIES * IDT_ENTRY_SIZE - 1
	.long kernel_idt

	.section .data..page_aligned, "aw"
	.align PAGE_SIZE
	.globl gdt_page
gdt_page:
	.quad 0, 0, 0, 0, 0, 0          /* 0-5: null and unused */
	.quad 0, 0, 0                   /* 6-8: TLS, filled per task */
	.quad 0, 0, 0                   /* 9-11 */
	.quad 0x00cf9a000000ffff        /* 12, 0x60: kernel code */
	.quad 0x00cf92000000ffff        /* 13, 0x68: kernel data */
	.quad 0x00cffa000000ffff        /* 14, 0x73: user code */
	.quad 0x00cff2000000ffff        /* 15, 0x7b: user data */
	.quad 0                         /* 16: task state segment */
	.quad 0                         /* 17: LDT */
	.quad 0x00409a000000ffff        /* 18, 0x90: BIOS 32-bit code */
	.quad 0x00009a000000ffff        /* 19, 0x98: BIOS 16-bit code */
	.quad 0x000092000000ffff        /* 20, 0xa0: BIOS 16-bit data */
	.quad 0x0000920000000000        /* 21, 0xa8: 16-bit data, limit 0 */
	.quad 0x0000920000000000        /* 22, 0xb0: 16-bit data, limit 0 */
	.quad 0x00409a000000ffff        /* 23, 0xb8: BIOS 32-bit code */
	.quad 0x00009a000000ffff        /* 24, 0xc0: BIOS 16-bit code */
	.quad 0x004092000000ffff        /* 25, 0xc8: BIOS 32-bit data */
	.quad 0x00c0920000000000        /* 26, 0xd0: 16-bit stack fix-up */
	.quad 0, 0, 0, 0                /* 27-30 */
	.quad 0                         /* 31, 0xf8: double-fault task */
	.align PAGE_SIZE
	.globl kernel_idt
kernel_idt:
	.fill IDT_ENTRIES, IDT_ENTRY_SIZE, 0
