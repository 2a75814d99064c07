// Early-boot consoles: polled VGA text and serial writers usable before
// any driver runs (arch/x86/kernel/early_printk.cpp).
#pragma once
#include <zuvex/compiler.h>

struct console;

asmlinkage void early_console_print(const char* fmt, ...) __printf(1, 2);

// The console early_console_print writes to: the VGA record until the
// earlyprintk option chooses another.
extern console* early_console;
extern console early_vga_console;
extern console early_serial_console;

// Programs the early serial port from an option text ("ttyS1,9600",
// "0x2f8,115200", ...) as the earlyprintk option does.
void early_serial_setup(const char* text);
// The I/O port of the early serial console (for the serial driver's
// hand-over).
unsigned early_serial_io_base();
