// The idle routines and their choice (arch/x86/kernel/process_32.cpp).
#pragma once
#include <asm/processor.h>

extern void (*pm_idle)();
extern int boot_option_idle_override;
extern int idle_halt;
extern int idle_nomwait;

enum class idle_routine { default_halt, poll, mwait, c1e_aware };

// The routine the processor record calls for, given CPUID leaf 5 (ECX,
// EDX) when the processor has it; the force-MWAIT flag and idle_nomwait
// take part.
idle_routine idle_routine_for(const x86_cpu_info* c, u32 leaf5_ecx, u32 leaf5_edx);
// Sets pm_idle when no option chose it yet, printing the choice.
void idle_routine_select(const x86_cpu_info* c);
// Which routine pm_idle is (default_halt while none is chosen).
idle_routine idle_routine_current();
// The "idle" early option; also reachable for tests.
int idle_setup(char* s);
// The C1E-aware routine with the read of the interrupt-pending message
// MSR supplied (the routine itself reads the MSR); tests fake the MSR.
void c1e_idle_with(u32 (*read_int_pending)());
// Interrupts off, processor 0 offline, halted for ever.
[[noreturn]] void cpu_stop_halt();
// Clears what the option, a selection and C1E detection stored.
void idle_state_reset_for_test();
