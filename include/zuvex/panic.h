// Panic, oops bracketing, warnings and the taint mask.
#pragma once
#include <zuvex/bug.h>
#include <zuvex/notifier.h>
#include <zuvex/types.h>

constexpr int TAINT_FORCED_RMMOD = 3;
constexpr int TAINT_MACHINE_CHECK = 4;
constexpr int TAINT_CRAP = 10;

extern int panic_reboot_delay;
extern int panic_on_oops;
extern int pause_on_oops;
extern atomic_notifier_head panic_notifier_list;
extern long (*panic_blink)(long ms);

void oops_start();
void oops_done();
bool oops_printing_allowed();
int test_taint(unsigned bit);
unsigned long taint_mask_get();
const char* tainted_flags_string();
// Advances the report id and prints the end-of-report marker.
void oops_end_marker_print();
