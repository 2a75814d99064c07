// The record offsets and constants the assembly code and the linker script
// use, taken from the C++ definitions.  This file is compiled to assembly
// only, never linked: each value appears there as a "->NAME value" marker,
// which tools/gen-asm-offsets turns into build/gen/asm-offsets.h.
#include <asm/bootparam.h>
#include <asm/desc.h>
#include <asm/e820_entry.h>
#include <asm/fixmap.h>
#include <asm/entry.h>
#include <asm/irqflags.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <zuvex/debug.h>
#include <zuvex/mm.h>

// The marker needs the name as text, which only the preprocessor can give.
#define ASM_VALUE(name, value) asm volatile("\n.ascii \"->" #name " %c0\"" : : "i"(value))
#define ASM_OFFSET(name, record, member) ASM_VALUE(name, __builtin_offsetof(record, member))

void asm_offsets_generate()
{
	// The saved register frame.
	ASM_VALUE(ENTRY_REGS_SIZE, sizeof(entry_regs));
	ASM_OFFSET(PT_EBX, entry_regs, ebx);
	ASM_OFFSET(PT_ECX, entry_regs, ecx);
	ASM_OFFSET(PT_EDX, entry_regs, edx);
	ASM_OFFSET(PT_ESI, entry_regs, esi);
	ASM_OFFSET(PT_EDI, entry_regs, edi);
	ASM_OFFSET(PT_EBP, entry_regs, ebp);
	ASM_OFFSET(PT_EAX, entry_regs, eax);
	ASM_OFFSET(PT_DS, entry_regs, ds);
	ASM_OFFSET(PT_ES, entry_regs, es);
	ASM_OFFSET(PT_FS, entry_regs, fs);
	ASM_OFFSET(PT_ORAX, entry_regs, orax);
	ASM_OFFSET(PT_EIP, entry_regs, eip);
	ASM_OFFSET(PT_CS, entry_regs, cs);
	ASM_OFFSET(PT_EFLAGS, entry_regs, eflags);
	ASM_OFFSET(PT_OLDESP, entry_regs, esp);
	ASM_OFFSET(PT_OLDSS, entry_regs, ss);

	// The record at the bottom of the kernel stack, and its flag masks.
	ASM_OFFSET(TI_TASK, thread_info_block, task);
	ASM_OFFSET(TI_FLAGS, thread_info_block, flags);
	ASM_OFFSET(TI_SYSENTER_RETURN, thread_info_block, sysenter_return);
	ASM_VALUE(THREAD_SIZE, THREAD_SIZE);
	ASM_VALUE(PAGE_SIZE, PAGE_SIZE);
	ASM_VALUE(PAGE_SHIFT, PAGE_SHIFT);
	ASM_VALUE(TIF_NEED_RESCHED_MASK, 1ul << TIF_NEED_RESCHED);
	ASM_VALUE(WORK_SYSCALL_ENTRY, TIF_WORK_SYSCALL_ENTRY);
	ASM_VALUE(ALLWORK_MASK, TIF_ALLWORK_MASK);
	ASM_VALUE(WORK_MASK, TIF_WORK_MASK);
	// The debug build's checks in the entry code.
	ASM_VALUE(DEBUG_CHECKS, zuvex_debug ? 1 : 0);

	// Segments, flags and the system-call table.
	ASM_VALUE(KERNEL_CS, KERNEL_CS);
	ASM_VALUE(KERNEL_DS, KERNEL_DS_SEL);
	ASM_VALUE(USER_CS, USER_CS);
	ASM_VALUE(USER_DS, USER_DS_SEL);
	ASM_VALUE(ESPFIX_SS, ESPFIX_SS);
	ASM_VALUE(GDT_SIZE, sizeof(gdt_page));
	ASM_VALUE(IDT_ENTRIES, sizeof(kernel_idt) / sizeof(kernel_idt[0]));
	ASM_VALUE(IDT_ENTRY_SIZE, sizeof(gate_desc));
	ASM_VALUE(IDT_INTERRUPT_GATE_FLAGS, idt_gate_flags(GATE_INTERRUPT, 0));   // the early handler's gates
	ASM_VALUE(SEGMENT_TI_MASK, SEGMENT_TI_MASK);
	ASM_VALUE(SEGMENT_RPL_MASK, SEGMENT_RPL_MASK);
	ASM_VALUE(LAR_DB_BIT, LAR_DB_BIT);
	ASM_VALUE(EFLAGS_IF, X86_EFLAGS_IF);
	ASM_VALUE(EFLAGS_VM, X86_EFLAGS_VM);
	ASM_VALUE(EFLAGS_AC, X86_EFLAGS_AC);
	ASM_VALUE(EFLAGS_ID, X86_EFLAGS_ID);
	ASM_VALUE(BOOT_CS, BOOT_CS);
	ASM_VALUE(BOOT_DS, BOOT_DS);
	// Start-up's CR0: paging, then what the processor's family supports
	// (a 386 math coprocessor only; from the 486 on alignment checks,
	// write protection in ring 0 and native FPU errors), keeping paging,
	// the coprocessor type and protection.
	ASM_VALUE(CR0_PG, X86_CR0_PG);
	ASM_VALUE(CR0_EM, X86_CR0_EM);
	ASM_VALUE(CR0_386_BITS, X86_CR0_MP);
	ASM_VALUE(CR0_486_BITS, X86_CR0_AM | X86_CR0_WP | X86_CR0_NE | X86_CR0_MP);
	ASM_VALUE(CR0_KEPT, X86_CR0_PG | X86_CR0_ET | X86_CR0_PE);
	ASM_VALUE(NR_SYSCALLS, NR_syscalls);
	// The SYSENTER path reads the sixth argument from the user stack: the
	// word must end below the user address limit.
	ASM_VALUE(SYSENTER_ARG_LIMIT, TASK_SIZE - 3);

	// The image's placement, the boot parameter page and early paging.
	ASM_VALUE(__PAGE_OFFSET, PAGE_OFFSET);
	ASM_VALUE(__KERNEL_PHYS_START, KERNEL_PHYS_START);
	ASM_OFFSET(BP_LOADFLAGS, boot_param_page, loadflags);
	ASM_OFFSET(BP_CMDLINE_PTR, boot_param_page, cmd_line_ptr);
	ASM_VALUE(BP_EXT_MEM_K, __builtin_offsetof(boot_param_page, screen_info) + 2);
	ASM_OFFSET(BP_ALT_MEM_K, boot_param_page, alt_mem_k);
	ASM_OFFSET(BP_E820_ENTRIES, boot_param_page, e820_entries);
	ASM_OFFSET(BP_VERSION, boot_param_page, version);
	ASM_OFFSET(BP_LOADER_TYPE, boot_param_page, type_of_loader);
	ASM_OFFSET(BP_RAMDISK_IMAGE, boot_param_page, ramdisk_image);
	ASM_OFFSET(BP_RAMDISK_SIZE, boot_param_page, ramdisk_size);
	ASM_OFFSET(BP_E820_MAP, boot_param_page, e820_map);
	ASM_VALUE(BOOT_PARAM_SIZE, sizeof(boot_param_page));
	ASM_VALUE(COMMAND_LINE_SIZE, COMMAND_LINE_SIZE);
	ASM_VALUE(E820MAX, E820MAX);
	ASM_VALUE(E820_ENTRY_SIZE, sizeof(e820_entry));
	ASM_VALUE(KEEP_SEGMENTS, KEEP_SEGMENTS);
	ASM_VALUE(PDE_FLAGS, PDE_TABLE);
	ASM_VALUE(PTE_FLAGS, _PAGE_PRESENT | _PAGE_RW);
	ASM_VALUE(KERNEL_PDE_INDEX, KERNEL_PGD_BOUNDARY);
	ASM_VALUE(PTRS_PER_PTE, PTRS_PER_PTE);
	ASM_VALUE(PDE_ENTRY_SIZE, sizeof(pgd_t));
	// fixmap_page_table sits under the top directory slot.
	ASM_VALUE(FIXMAP_PDE_INDEX, PTRS_PER_PGD - 1);

	// The processor record the start-up code fills in.
	ASM_OFFSET(CPU_FAMILY, x86_cpu_info, family);
	ASM_OFFSET(CPU_MODEL, x86_cpu_info, model);
	ASM_OFFSET(CPU_STEPPING, x86_cpu_info, stepping);
	ASM_OFFSET(CPU_LEVEL, x86_cpu_info, cpuid_level);
	ASM_OFFSET(CPU_CAPS, x86_cpu_info, x86_capability);
	ASM_OFFSET(CPU_VENDOR, x86_cpu_info, vendor_id);
	ASM_OFFSET(CPU_FPU, x86_cpu_info, fpu_present);
}
