// What the 8250 driver offers the rest of the kernel.
#pragma once
#include <zuvex/serial/serial_core.h>
#include <zuvex/tty.h>

// One port of the platform data handed to the "serial8250" platform
// driver; the array ends at an element whose flags are 0.
struct serial8250_platform_port {
	unsigned long iobase;
	u8* membase;
	phys_addr_t mapbase;
	unsigned irq;
	unsigned uartclk;
	void* private_data;
	u8 regshift;
	u8 iotype;
	u8 hub6;
	u32 flags;
	unsigned type;
	unsigned (*serial_in)(uart_port_rec*, int);
	void (*serial_out)(uart_port_rec*, int, int);
};

// Puts a port into a matching or free slot: its line, -EINVAL for a clock
// of 0, -ENOSPC without a free slot.
[[nodiscard]] int serial8250_register_port(uart_port_rec* port);
void serial8250_unregister_port(int line);

// The detected chip type of a line (0 when none was found) and its name.
unsigned serial8250_port_type(int line);
const char* serial8250_port_type_name(int line);
// The terminal driver of the "ttyS" lines.
tty_driver* serial8250_tty_driver();
