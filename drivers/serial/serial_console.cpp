// Console output helper shared by the serial consoles.
#include <zuvex/serial/serial_core.h>

void uart_console_write(uart_port_rec* port, const char* s, unsigned count,
			void (*putchar)(uart_port_rec*, int))
{
	for (unsigned i = 0; i < count; i++, s++) {
		if (*s == '\n')
			putchar(port, '\r');
		putchar(port, *s);
	}
}
