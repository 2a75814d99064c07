// Machine checks: the handler the exception entry calls, the set-up at
// processor identification and the stop/restart pair around code patching.
#pragma once
#include <asm/processor.h>

struct entry_regs;

// Called by the machine-check exception entry; starts as the handler that
// reports an unexpected check.
extern void (*machine_check_vector)(entry_regs*, long);

void mce_init_for_cpu(x86_cpu_info* c);
void mce_stop();
void mce_restart();

// What a thermal interrupt would report (no such interrupt here); 1 when a
// message was printed.
int thermal_throttle_note(int throttled);
