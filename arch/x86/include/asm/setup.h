// Architecture start-up: what the entry code and the architecture set-up
// leave for the rest of the kernel.
#pragma once
#include <zuvex/compiler.h>
#include <asm/bootparam.h>

extern "C" unsigned long early_pgtable_start, early_pgtable_end, mapped_pfn_limit;
extern "C" u32 kernel_page_dir[1024];
// The image's layout (arch/x86/kernel/zuvex.lds.S).
extern "C" char _text[], _etext[], _erodata[], _sdata[], _edata[], __init_begin[], __init_end[],
	_sinittext[], _einittext[], __sched_text_start[], __sched_text_end[], __bss_start[], __bss_stop[], _end[];
// The boot task's kernel stack (its thread record at the bottom).
extern "C" char init_thread_union[];

extern unsigned long initrd_start, initrd_end;   // virtual, 0 when none
extern bool initrd_below_start_ok;

// Fills *cmdline_p with the architecture's copy of the command line.
void arch_setup_machine(char** cmdline_p);
void trap_vectors_init();
void ebda_region_reserve();
asmlinkage __noreturn void early_arch_start();

// Lists the option ROMs of the BIOS area (arch/x86/kernel/rom_probe.cpp).
void bios_rom_probe();
