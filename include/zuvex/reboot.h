// Bringing the machine down: restart, halt and power-off, the Ctrl-Alt-Del
// policy and the orderly power-off through a user-space program.
#pragma once

// Each returns only if the machine did not stop.
void kernel_restart(char* cmd);
void kernel_halt();
void kernel_power_off();
// Restarts at once: no notifiers, no device shutdown (panic handling).
void emergency_restart();
// The keyboard's Ctrl-Alt-Del (may run in interrupt context).
void ctrl_alt_del_event();
// Asks user space to power off; with force, powers off directly when the
// program cannot be started.  0 or an error.
int orderly_poweroff(bool force);

extern int cad_enabled;
extern void (*pm_power_off)();
extern void (*pm_power_off_prepare)();
extern char poweroff_cmd[256];
