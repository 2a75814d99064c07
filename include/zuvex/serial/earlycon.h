// The early serial console's port, for the serial driver's hand-over.
#pragma once
#include <zuvex/serial/serial_core.h>

[[nodiscard]] int early_serial8250_setup(char* options);
// The early port, or null when no early console was set up.
const uart_port_rec* earlycon_port();
const char* earlycon_options();
