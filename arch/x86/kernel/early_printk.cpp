// Early consoles: a VGA text writer and a polled serial writer, and the
// earlyprintk option that picks one of them.
#include <asm/early_console.h>
#include <asm/io.h>
#include <asm/page.h>
#include <zuvex/console.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/serial/serial_reg.h>

namespace {

// Gives the kernel text output before the normal consoles exist, by writing straight to VGA text
// memory or to a polled UART. Messages from early_console_print are formatted on the stack and go
// through the early_console pointer, which starts at the VGA record, so printing works before any
// option is parsed. The earlyprintk option may set up the UART first and then move the pointer to
// the serial record, so that no byte goes to an unprogrammed port. The cursor and the port base
// are plain shared variables without a lock.
constexpr unsigned VGA_TEXT_PHYS = 0xb8000;
constexpr u16 VGA_ATTR = 0x07;

unsigned vga_cols = 80, vga_lines = 25, vga_row, vga_col;

// Offsets count 16-bit cells, character in the low byte and attribute in the high one: row 1,
// column 2 is cell 82, byte 164.
u16* vga_cell(unsigned row, unsigned col)
{
	return __va<u16>(VGA_TEXT_PHYS) + row * vga_cols + col;
}

void vga_scroll()
{
	for (unsigned r = 1; r < vga_lines; r++)
		for (unsigned c = 0; c < vga_cols; c++)
			*vga_cell(r - 1, c) = *vga_cell(r, c);
	for (unsigned c = 0; c < vga_cols; c++)
		*vga_cell(vga_lines - 1, c) = VGA_ATTR << 8 | ' ';
}

void early_vga_write(console*, const char* s, unsigned n)
{
	for (unsigned i = 0; i < n && s[i]; i++) {
		// Scrolling waits for the next character, so a newline ending the bottom line leaves that
		// line in place until more text comes.
		if (vga_row >= vga_lines) {
			vga_scroll();
			vga_row = vga_lines - 1;
		}
		char ch = s[i];
		if (ch == '\n') {
			vga_col = 0;
			vga_row++;
		} else if (ch != '\r') {
			*vga_cell(vga_row, vga_col) = VGA_ATTR << 8 | static_cast<u8>(ch);
			if (++vga_col >= vga_cols) {
				vga_col = 0;
				vga_row++;
			}
		}
	}
}

u16 early_serial_base = 0x3f8;

void early_serial_putc(char ch)
{
	// The wait is bounded: after 65535 polls the byte is sent anyway, so a missing or stuck UART
	// cannot hang the boot.
	for (unsigned timeout = 0xffff; timeout && !(inb(early_serial_base + UART_LSR) & UART_LSR_THRE); timeout--)
		asm volatile("pause");
	outb(ch, early_serial_base + UART_TX);
}

void early_serial_write(console*, const char* s, unsigned n)
{
	for (unsigned i = 0; i < n && s[i]; i++) {
		if (s[i] == '\n')
			early_serial_putc('\r');
		early_serial_putc(s[i]);
	}
}

bool early_console_chosen;

} // namespace

console early_vga_console = { "earlyvga", early_vga_write, nullptr, nullptr, nullptr, nullptr,
	nullptr, CONSOLE_PRINT_BUFFER, -1, 0, nullptr, nullptr };
console early_serial_console = { "earlyser", early_serial_write, nullptr, nullptr, nullptr,
	nullptr, nullptr, CONSOLE_PRINT_BUFFER, -1, 0, nullptr, nullptr };
console* early_console = &early_vga_console;

asmlinkage void early_console_print(const char* fmt, ...)
{
	char buf[512];
	va_list ap;
	va_start(ap, fmt);
	// vscnprintf returns the characters stored, at most 511 here, so longer messages are cut and n
	// stays inside buf.
	int n = vscnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	early_console->write(early_console, buf, n);
}

// Takes "[,]port[,baud]": "ttyS1,115200" selects 0x2f8 with divisor 1, while an empty string keeps
// the current base and uses 9600, divisor 12.
void early_serial_setup(const char* s)
{
	if (*s == ',')
		s++;
	if (*s) {
		char* e;
		if (!strncmp(s, "0x", 2)) {
			early_serial_base = simple_strtoul(s, &e, 16);
		} else {
			static const u16 bases[] = { 0x3f8, 0x2f8 };
			if (!strncmp(s, "ttyS", 4))
				s += 4;
			unsigned long port = simple_strtoul(s, &e, 10);
			if (e == s || port > 1)
				port = 0;
			early_serial_base = bases[port];
		}
		const char* comma = strchr(s, ',');
		s = comma ? comma + 1 : s + strlen(s);
	}
	outb(0x03, early_serial_base + UART_LCR);
	outb(0, early_serial_base + UART_IER);
	outb(0, early_serial_base + UART_FCR);
	outb(0x03, early_serial_base + UART_MCR);
	unsigned long baud = 0;
	if (*s) {
		char* e;
		baud = simple_strtoul(s, &e, 0);
		if (e == s)
			baud = 0;
	}
	if (!baud)
		baud = 9600;
	unsigned divisor = 115200 / baud;
	u8 lcr = inb(early_serial_base + UART_LCR);
	// DLAB turns the data and interrupt-enable registers into the divisor latch; it must be
	// cleared again before any character is sent.
	outb(lcr | UART_LCR_DLAB, early_serial_base + UART_LCR);
	outb(divisor & 0xff, early_serial_base + UART_DLL);
	outb((divisor >> 8) & 0xff, early_serial_base + UART_DLM);
	outb(lcr & ~UART_LCR_DLAB, early_serial_base + UART_LCR);
}

unsigned early_serial_io_base() { return early_serial_base; }

static int __init earlyprintk_option(char* val)
{
	// The first option given wins; later ones are accepted but ignored.
	if (!val || early_console_chosen)
		return 0;
	early_console_chosen = true;
	bool keep = strstr(val, "keep");
	if (!strncmp(val, "serial", 6)) {
		early_serial_setup(val + 6);
		early_console = &early_serial_console;
	} else if (!strncmp(val, "ttyS", 4)) {
		early_serial_setup(val);
		early_console = &early_serial_console;
	}
	// "vga" needs the boot screen information to say the adapter is VGA;
	// this loader never reports one, so the default 80x25 record stays.
	if (keep)
		early_console->flags &= ~CONSOLE_BOOT;
	else
		early_console->flags |= CONSOLE_BOOT;
	register_console(early_console);
	return 0;
}
early_param("earlyprintk", earlyprintk_option);
