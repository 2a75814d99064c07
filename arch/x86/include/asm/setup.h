// Architecture start-up: what the entry code and the architecture set-up
// leave for the rest of the kernel.
#pragma once
#include <zuvex/compiler.h>
#include <asm/bootparam.h>
#include <zuvex/bitmap.h>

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

// The platform layer's hooks into the interrupt, time and trap set-up.  A
// PC has no platform layer, so every entry is empty; an entry that is set
// runs first, and a non-zero return replaces the default action.
struct x86_platform_hooks_table {
	int (*pre_time_init)();    // before the TSC calibration (default: nothing)
	int (*time_init)();        // default: the "timer" action on line 0
	int (*pre_intr_init)();    // default: the ISA lines on the 8259 pair
	int (*intr_init)();        // default: the "cascade" action on line 2
	int (*trap_init)();        // after the trap gates (default: nothing)
};
extern x86_platform_hooks_table x86_platform_hooks;

// Runs a hook; true when it was set and took over from the default action.
inline bool x86_platform_hook_run(int (*hook)())
{
	return hook && hook() != 0;
}

// The IDT vectors that the trap set-up took (exceptions 0-31 and the
// system-call gate): the interrupt set-up leaves their gates alone.
extern bitmap_t<256> used_vectors;

// The boot page's APM BIOS block, kept for whoever drives the APM BIOS.
struct apm_bios_block {
	u8 bytes[sizeof(boot_param_page::apm_bios_info)];
};
static_assert(sizeof(apm_bios_block) == 20);
extern apm_bios_block apm_info;
