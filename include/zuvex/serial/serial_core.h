// Serial core pieces shared by the UART drivers and their consoles.
#pragma once
#include <zuvex/types.h>

constexpr u8 UPIO_PORT = 0, UPIO_MEM = 2;

// The generic port record; fields are added as the serial core grows.
struct uart_port_rec {
	unsigned long iobase;
	u8* membase;
	phys_addr_t mapbase;
	unsigned uartclk;
	u8 iotype;
	unsigned line;
};

// Writes count characters through putchar, a line feed preceded by a
// carriage return, as every serial console wants.
void uart_console_write(uart_port_rec* port, const char* s, unsigned count,
			void (*putchar)(uart_port_rec*, int));
