// What the 8250 driver offers the rest of the kernel.
#pragma once
#include <zuvex/tty.h>

// The detected chip type of a line (0 when none was found) and its name.
unsigned serial8250_port_type(int line);
const char* serial8250_port_type_name(int line);
// The terminal driver of the "ttyS" lines.
tty_driver* serial8250_tty_driver();
