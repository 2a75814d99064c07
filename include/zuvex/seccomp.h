// Secure computing: a task may restrict itself for good to reading,
// writing, exiting and returning from signal handlers.
#pragma once

constexpr int SECCOMP_MODE_DISABLED = 0, SECCOMP_MODE_STRICT = 1;

int seccomp_mode_get();
// -EPERM when a mode is set already, -EINVAL for any mode but strict.
int seccomp_enable_strict(unsigned long mode);
// On system-call entry with the secure-computing flag: returns when the
// call is allowed, otherwise the task exits with SIGKILL.
void seccomp_check_call(unsigned long nr);
// Sets CR4.TSD for a task about to run that may not read the counter.
struct task_struct;
void tsc_user_access_switch(task_struct* next);
