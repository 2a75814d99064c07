// The PC's ways of stopping: the reboot methods of arch/x86/kernel/reboot.cpp
// behind the kernel's restart, halt and power-off.
#pragma once

void x86_restart(char* cmd);
void x86_halt();
void x86_power_off();
void x86_emergency_restart();
void x86_shutdown();
