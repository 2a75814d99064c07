// Early serial console: a polled 8250 console registered from the earlycon
// option, long before the serial driver runs.  The serial driver's "ttyS"
// console later takes over the same port (earlycon_handover).
#include <asm/fixmap.h>
#include <asm/io.h>
#include <asm/page.h>
#include <zuvex/console.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/serial/earlycon.h>
#include <zuvex/serial/serial_core.h>
#include <zuvex/serial/serial_reg.h>

namespace {

// Drives an 8250 UART by polling, so that kernel messages can get out while no interrupt handler
// is in place. The earlycon option's text goes to early_serial8250_setup, which parses the address
// and speed, programs the port and marks it ready; only then is the console registered. Everything
// works on the one static early_uart record, which earlycon_port and earlycon_options later hand
// to other code. Register access goes through serial_in and serial_out, which need iotype and the
// base address filled in first.
constexpr unsigned EARLY_UART_CLOCK = 1843200;

struct early_uart_device {
	uart_port_rec port;
	char options[16];
	unsigned baud;
};

early_uart_device early_uart;
bool early_uart_ready;

u8 serial_in(uart_port_rec* p, int off)
{
	if (p->iotype == UPIO_MEM)
		return readb(p->membase + off);
	return inb(p->iobase + off);
}

void serial_out(uart_port_rec* p, int off, u8 v)
{
	if (p->iotype == UPIO_MEM)
		writeb(v, p->membase + off);
	else
		outb(v, p->iobase + off);
}

void wait_for_xmitr(uart_port_rec* p)
{
	// Both bits of the mask must be set to end the wait, so a non-zero test would not be enough.
	while ((serial_in(p, UART_LSR) & BOTH_EMPTY) != BOTH_EMPTY)
		asm volatile("pause");
}

void serial_putc(uart_port_rec* p, int c)
{
	wait_for_xmitr(p);
	serial_out(p, UART_TX, c);
}

void early_serial8250_write(console*, const char* s, unsigned count)
{
	uart_port_rec* p = &early_uart.port;
	u8 ier = serial_in(p, UART_IER);
	// Interrupts from the UART stay masked while the text is polled out, and the saved mask
	// returns only after the last character has left.
	serial_out(p, UART_IER, 0);
	uart_console_write(p, s, count, serial_putc);
	wait_for_xmitr(p);
	serial_out(p, UART_IER, ier);
}

unsigned probe_baud(uart_port_rec* p)
{
	u8 lcr = serial_in(p, UART_LCR);
	// The divisor registers share offsets with other registers and show up only while DLAB is set,
	// so LCR is put back straight after the read. A divisor of 12 gives 1843200 / 16 / 12 = 9600.
	serial_out(p, UART_LCR, lcr | UART_LCR_DLAB);
	unsigned dll = serial_in(p, UART_DLL), dlm = serial_in(p, UART_DLM);
	serial_out(p, UART_LCR, lcr);
	unsigned quot = dlm << 8 | dll;
	// A divisor of 0 means nobody programmed the port: assume 9600.
	return quot ? (p->uartclk / 16) / quot : 9600;
}

void init_port(early_uart_device* dev)
{
	uart_port_rec* p = &dev->port;
	serial_out(p, UART_LCR, 0x03);
	serial_out(p, UART_IER, 0);
	serial_out(p, UART_FCR, 0);
	serial_out(p, UART_MCR, 0x03);
	// At 300 baud the divisor is 1843200 / 4800 = 384, or 0x180, written as 0x80 low and 0x01
	// high.
	unsigned divisor = p->uartclk / (16 * dev->baud);
	u8 c = serial_in(p, UART_LCR);
	serial_out(p, UART_LCR, c | UART_LCR_DLAB);
	serial_out(p, UART_DLL, divisor & 0xff);
	serial_out(p, UART_DLM, (divisor >> 8) & 0xff);
	serial_out(p, UART_LCR, c & ~UART_LCR_DLAB);
}

int parse_options(early_uart_device* dev, char* options)
{
	uart_port_rec* p = &dev->port;
	p->uartclk = EARLY_UART_CLOCK;
	char* e;
	if (!strncmp(options, "mmio,", 5)) {
		p->iotype = UPIO_MEM;
		p->mapbase = simple_strtoul(options + 5, &e, 0);
		set_fixmap_nocache(FIX_EARLYCON_MEM_BASE, p->mapbase);
		// The fixmap maps whole pages, so the offset within the page is added back: with 4 KiB
		// pages, 0xfe001234 ends up 0x234 into the mapping.
		p->membase = reinterpret_cast<u8*>(fix_to_virt(FIX_EARLYCON_MEM_BASE)) +
			(p->mapbase & ~PAGE_MASK);
	} else if (!strncmp(options, "io,", 3)) {
		p->iotype = UPIO_PORT;
		p->iobase = simple_strtoul(options + 3, &e, 0);
	} else {
		return -EINVAL;
	}
	options = e;
	if (*options == ',') {
		options++;
		// The number ends at the first non-digit, so "115200n8" gives 115200 while the whole text
		// is kept for earlycon_options, cut to 15 characters.
		dev->baud = simple_strtoul(options, nullptr, 0);
		size_t len = strcspn(options, " ");
		if (len > sizeof(dev->options) - 1)
			len = sizeof(dev->options) - 1;
		memcpy(dev->options, options, len);
		dev->options[len] = 0;
	} else {
		dev->baud = probe_baud(p);
		snprintf(dev->options, sizeof(dev->options), "%u", dev->baud);
	}
	// A baud of 0 would divide by zero when programming the divisor.
	if (!dev->baud)
		dev->baud = 9600;
	if (p->iotype == UPIO_MEM)
		printk(KERN_INFO "Early serial console at %s 0x%llx (options '%s')\n", "MMIO",
			static_cast<unsigned long long>(p->mapbase), dev->options);
	else
		printk(KERN_INFO "Early serial console at %s 0x%llx (options '%s')\n", "I/O port",
			static_cast<unsigned long long>(p->iobase), dev->options);
	return 0;
}

console early_serial8250_console = { "uart", early_serial8250_write, nullptr, nullptr, nullptr,
	nullptr, nullptr, CONSOLE_PRINT_BUFFER | CONSOLE_BOOT, -1, 0, nullptr, nullptr };

} // namespace

int early_serial8250_setup(char* options)
{
	// A second call leaves the live port alone; a failed parse leaves the flag clear, so a later
	// call can try again.
	if (early_uart_ready)
		return 0;
	int err = parse_options(&early_uart, options);
	if (err < 0)
		return err;
	init_port(&early_uart);
	early_uart_ready = true;
	return 0;
}

static int __init setup_early_serial8250_console(char* cmdline)
{
	if (!cmdline)
		return 0;
	char* options = strstr(cmdline, "uart8250,");
	if (!options) {
		options = strstr(cmdline, "uart,");
		if (!options)
			return 0;
	}
	options = strchr(cmdline, ',') + 1;
	int err = early_serial8250_setup(options);
	if (err < 0)
		return err;
	register_console(&early_serial8250_console);
	return 0;
}
early_param("earlycon", setup_early_serial8250_console);

const uart_port_rec* earlycon_port()
{
	return early_uart_ready ? &early_uart.port : nullptr;
}

const char* earlycon_options()
{
	return early_uart.options;
}
