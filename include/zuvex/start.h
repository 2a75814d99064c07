// The generic start-up sequence (init/main.cpp).
#pragma once
#include <zuvex/compiler.h>
#include <zuvex/init.h>

asmlinkage __noreturn void start_kernel();
void early_options_parse();
int early_option_dispatch(char* param, char* val);
int boot_option_unknown(char* param, char* val);

extern int system_state;
// Values of system_state once the system goes down.
constexpr int SYSTEM_HALT = 2, SYSTEM_POWER_OFF = 3, SYSTEM_RESTART = 4;
extern int reset_devices;
extern bool initcall_debug;
extern char* cmdline_saved;
extern char* cmdline_parsed;
extern const char zuvex_banner[];

constexpr int MAX_INIT_ARGS = 32;
constexpr int MAX_INIT_ENVS = 32;
extern const char* init_argv[MAX_INIT_ARGS + 2];
extern const char* init_envp[MAX_INIT_ENVS + 2];
extern const char* init_program_path;
extern const char* early_program_path;
extern const char* deferred_panic_format;
extern const char* deferred_panic_arg;

// The end of start-up: the init thread (pid 1), kthreadd (pid 2), then
// the boot task idles.
[[noreturn]] void start_first_threads();
// Runs one initcall, reporting (and repairing) a preemption or interrupt
// imbalance it leaves.
int initcall_run_one(initcall_t fn);
