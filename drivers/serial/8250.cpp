// The 8250/16550 UART driver: the four legacy ISA ports, chip detection by
// register behaviour, line settings and divisors, interrupt chains shared
// per line (or a poll timer without one), and the polled "ttyS" console.
#define MODULE_PARAM_PREFIX "8250."
#include <asm/early_console.h>
#include <asm/io.h>
#include <zuvex/console.h>
#include <zuvex/delay.h>
#include <zuvex/init.h>
#include <zuvex/ioport.h>
#include <zuvex/irq.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/moduleparam.h>
#include <zuvex/platform_device.h>
#include <zuvex/serial/serial_reg.h>
#include <zuvex/slab.h>
#include <zuvex/serial/8250.h>
#include <zuvex/serial/earlycon.h>
#include <zuvex/serial/serial_core.h>
#include <zuvex/timer.h>

namespace {

// Capabilities and known faults of the UART types.
constexpr unsigned UART_CAP_FIFO = 1 << 8, UART_CAP_EFR = 1 << 9, UART_CAP_SLEEP = 1 << 10,
	UART_CAP_AFE = 1 << 11, UART_CAP_UUE = 1 << 12;
constexpr unsigned UART_BUG_QUOT = 1, UART_BUG_TXEN = 2, UART_BUG_NOMSR = 4, UART_BUG_THRE = 8;

// These values index uart_config, so both lists must keep the same order, and a new type goes
// before PORT_MAX in the two places together.
enum : unsigned { PORT_UNKNOWN = 0, PORT_8250, PORT_16450, PORT_16550, PORT_16550A, PORT_CIRRUS,
	PORT_16650, PORT_16650V2, PORT_16750, PORT_STARTECH, PORT_16C950, PORT_16654, PORT_16850,
	PORT_RSA, PORT_NS16550A, PORT_XSCALE, PORT_RM9000, PORT_OCTEON, PORT_MAX };

struct serial8250_config {
	const char* name;
	u16 fifo_size;
	// The number of bytes transmit_chars may write after one transmitter-empty event. It can be
	// smaller than the FIFO: the ST16650V2 has 32 bytes but is loaded with 16.
	u16 tx_loadsz;
	// The FIFO control value, including the receive trigger level, that set_termios programs at
	// 2400 baud and above.
	u8 fcr;
	// The authoritative capabilities. Both autoconfig and startup overwrite the port's own set
	// with this one.
	unsigned flags;
};

const serial8250_config uart_config[PORT_MAX] = {
	{ "unknown", 1, 1, 0, 0 },
	{ "8250", 1, 1, 0, 0 },
	{ "16450", 1, 1, 0, 0 },
	{ "16550", 1, 1, 0, 0 },
	{ "16550A", 16, 16, UART_FCR_ENABLE_FIFO | UART_FCR_R_TRIG_10, UART_CAP_FIFO },
	{ "Cirrus", 1, 1, 0, 0 },
	{ "ST16650", 1, 1, 0, UART_CAP_FIFO | UART_CAP_EFR | UART_CAP_SLEEP },
	{ "ST16650V2", 32, 16, 0x91, UART_CAP_FIFO | UART_CAP_EFR | UART_CAP_SLEEP },
	{ "TI16750", 64, 64, 0xa1, UART_CAP_FIFO | UART_CAP_SLEEP | UART_CAP_AFE },
	{ "Startech", 1, 1, 0, 0 },
	{ "16C950/954", 128, 128, 0x01, UART_CAP_FIFO },
	{ "ST16654", 64, 32, 0xb1, UART_CAP_FIFO | UART_CAP_EFR | UART_CAP_SLEEP },
	{ "XR16850", 128, 128, 0xb1, UART_CAP_FIFO | UART_CAP_EFR | UART_CAP_SLEEP },
	{ "RSA", 2048, 2048, 0x81, UART_CAP_FIFO },
	{ "NS16550A", 16, 16, 0x81, UART_CAP_FIFO },
	{ "XScale", 32, 32, 0x81, UART_CAP_FIFO | UART_CAP_UUE },
	{ "RM9000", 16, 16, 0x81, UART_CAP_FIFO },
	{ "OCTEON", 64, 64, 0xc1, UART_CAP_FIFO },
};

struct irq_chain;

struct serial8250_port {
	// This must remain the first member, because up_of turns a pointer to it into a pointer to the
	// whole structure with a plain cast.
	uart_port_rec port;
	wheel_timer timer;
	list_head list;
	unsigned short capabilities;
	unsigned short bugs;
	unsigned tx_loadsz;
	// The ier and lcr members are shadows of what was last meant for the chip, so single bits can
	// be changed without reading registers. The mcr member holds extra bits that set_mctrl merges
	// into each value it writes.
	u8 acr, ier, lcr, mcr, mcr_mask, mcr_force, cur_iotype;
	// Reading LSR or MSR clears their error and change bits in the hardware. Code that reads them
	// for another purpose parks those bits here, and receive_chars and check_modem_status pick
	// them up later.
	u8 lsr_saved_flags, msr_saved_flags;
	irq_chain* chain;
};

// The hash of interrupt chains (irq_lists) and their membership.
mutex hash_mutex = { { 1 }, {}, { &hash_mutex.wait_list, &hash_mutex.wait_list } };

// One chain exists per interrupt line in use. The first port to start on the line allocates it and
// installs the handler, and the last one to leave frees both.
struct irq_chain {
	list_head node __guarded_by(hash_mutex);   // in its hash bucket
	// The ports form a ring without a separate header node, so this points at a real member and a
	// walk must visit it too. Null means the chain has no ports.
	list_head* head;    // first member port's list node
	spinlock_t lock;
	unsigned irq;
};

struct legacy_port_entry {
	unsigned baud_base;
	unsigned long iobase;
	unsigned irq;
	u32 flags;
	u8 hub6;
	u8 iotype;
	u8* membase;
	u8 regshift;
};

constexpr u32 STD_COM_FLAGS = UPF_BOOT_AUTOCONF | UPF_SKIP_TEST;
// The fourth entry lacks UPF_SKIP_TEST, so autoconfig also runs its loopback test on that port
// before believing that a chip is present.
const legacy_port_entry old_serial_port[] = {
	{ 115200, 0x3F8, 4, STD_COM_FLAGS, 0, UPIO_PORT, nullptr, 0 },
	{ 115200, 0x2F8, 3, STD_COM_FLAGS, 0, UPIO_PORT, nullptr, 0 },
	{ 115200, 0x3E8, 4, STD_COM_FLAGS, 0, UPIO_PORT, nullptr, 0 },
	{ 115200, 0x2E8, 3, UPF_BOOT_AUTOCONF, 0, UPIO_PORT, nullptr, 0 },
};

constexpr int UART_NR = 4;
unsigned nr_uarts = UART_NR;
unsigned share_irqs;
serial8250_port serial8250_ports[UART_NR];
// Console setup and driver setup both call serial8250_isa_init_ports. This flag makes the second
// call do nothing, which preserves the state of a port already used as console.
bool ports_initialised;
// Serialises registering and unregistering ports, so two callers cannot pick the same slot.
mutex serial_mutex = { { 1 }, {}, { &serial_mutex.wait_list, &serial_mutex.wait_list } };
list_head irq_lists[32];

console serial8250_console_rec;
uart_driver_rec serial8250_reg = {
	nullptr, "serial", "ttyS", 4, 64, UART_NR, &serial8250_console_rec, nullptr, nullptr,
};

} // namespace

module_param(nr_uarts, uint, 0644);
module_param(share_irqs, uint, 0644);

namespace {

serial8250_port* up_of(uart_port_rec* p) { return reinterpret_cast<serial8250_port*>(p); }

unsigned io_serial_in(uart_port_rec* p, int offset)
{
	// The shift spaces the registers apart: with a regshift of 2, register 5 is found 20 bytes
	// after the base.
	return inb(static_cast<u16>(p->iobase + (offset << p->regshift)));
}
void io_serial_out(uart_port_rec* p, int offset, int value)
{
	outb(static_cast<u8>(value), static_cast<u16>(p->iobase + (offset << p->regshift)));
}
unsigned mem_serial_in(uart_port_rec* p, int offset) { return readb(p->membase + (offset << p->regshift)); }
void mem_serial_out(uart_port_rec* p, int offset, int value)
{
	writeb(static_cast<u8>(value), p->membase + (offset << p->regshift));
}

// Only UPIO_MEM selects the memory accessors; every other type falls back to port I/O. The type is
// recorded so that startup and config_port can tell when it has changed and the accessors must be
// chosen again.
void set_io_from_upio(uart_port_rec* p)
{
	serial8250_port* up = up_of(p);
	if (p->iotype == UPIO_MEM) {
		p->serial_in = mem_serial_in;
		p->serial_out = mem_serial_out;
	} else {
		p->serial_in = io_serial_in;
		p->serial_out = io_serial_out;
	}
	up->cur_iotype = p->iotype;
}

inline unsigned serial_in(serial8250_port* up, int off) { return up->port.serial_in(&up->port, off); }
inline void serial_out(serial8250_port* up, int off, int v) { up->port.serial_out(&up->port, off, v); }

// The caller must have opened the divisor latch through LCR first. Otherwise the same two offsets
// are the transmit register and IER. A divisor of 12 is written as 12 and 0, giving 9600 baud from
// a 1.8432 MHz clock.
void serial_dl_write(serial8250_port* up, unsigned quot)
{
	serial_out(up, UART_DLL, quot & 0xff);
	serial_out(up, UART_DLM, quot >> 8 & 0xff);
}
unsigned serial_dl_read(serial8250_port* up) { return serial_in(up, UART_DLL) | serial_in(up, UART_DLM) << 8; }

// Leaves the FIFOs disabled as well as empty. set_termios later enables them with the right
// trigger level.
void serial8250_clear_fifos(serial8250_port* p)
{
	if (p->capabilities & UART_CAP_FIFO) {
		serial_out(p, UART_FCR, UART_FCR_ENABLE_FIFO);
		serial_out(p, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
		serial_out(p, UART_FCR, 0);
	}
}

// Certain chips return an identification instead of the stored value after a zero divisor has been
// written. The old divisor and LCR are put back, so the line speed survives the probe.
unsigned autoconfig_read_divisor_id(serial8250_port* p)
{
	u8 old_lcr = serial_in(p, UART_LCR);
	serial_out(p, UART_LCR, UART_LCR_DLAB);
	u8 dll = serial_in(p, UART_DLL), dlm = serial_in(p, UART_DLM);
	serial_out(p, UART_DLL, 0);
	serial_out(p, UART_DLM, 0);
	unsigned id = serial_in(p, UART_DLL) | serial_in(p, UART_DLM) << 8;
	serial_out(p, UART_DLL, dll);
	serial_out(p, UART_DLM, dlm);
	serial_out(p, UART_LCR, old_lcr);
	return id;
}

// Measures the FIFO by sending 256 bytes to the chip itself in loopback mode and counting how many
// arrive. Bytes beyond the FIFO's depth are lost, so the count is the depth. At divisor 1 and
// 115200 baud, 64 bytes need about 5.6 ms, well inside the 20 ms wait.
int size_fifo(serial8250_port* up)
{
	u8 old_lcr = serial_in(up, UART_LCR);
	serial_out(up, UART_LCR, 0);
	u8 old_fcr = serial_in(up, UART_FCR), old_mcr = serial_in(up, UART_MCR);
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
	serial_out(up, UART_MCR, UART_MCR_LOOP);
	serial_out(up, UART_LCR, UART_LCR_DLAB);
	unsigned old_dl = serial_dl_read(up);
	serial_dl_write(up, 1);
	serial_out(up, UART_LCR, 0x03);
	for (int count = 0; count < 256; count++)
		serial_out(up, UART_TX, count);
	mdelay(20);
	int count;
	for (count = 0; (serial_in(up, UART_LSR) & UART_LSR_DR) && count < 256; count++)
		(void)serial_in(up, UART_RX);
	serial_out(up, UART_FCR, old_fcr);
	serial_out(up, UART_MCR, old_mcr);
	serial_out(up, UART_LCR, UART_LCR_DLAB);
	serial_dl_write(up, old_dl);
	serial_out(up, UART_LCR, old_lcr);
	return count;
}

// Tells apart the chips that have an enhanced feature register. The order goes from exact to
// vague: identification registers first, then the divisor identification, and finally the measured
// FIFO depth.
void autoconfig_has_efr(serial8250_port* up)
{
	up->capabilities |= UART_CAP_EFR | UART_CAP_SLEEP;
	up->acr = 0;
	serial_out(up, UART_LCR, 0xBF);
	serial_out(up, UART_EFR, 0x10);
	serial_out(up, UART_LCR, 0);
	// The indexed identification registers (ICR at offset 7, SPR as index).
	auto icr_read = [up](int off) {
		// Index 0 selects ACR, where bit 0x40 opens the identification registers for reading. The
		// bit is taken away again afterwards, so that offset 5 once more reads as LSR.
		serial_out(up, UART_SCR, 0);   // ACR index
		serial_out(up, 5, up->acr | 0x40);
		serial_out(up, UART_SCR, off);
		unsigned v = serial_in(up, 5);
		serial_out(up, UART_SCR, 0);
		serial_out(up, 5, up->acr);
		return v;
	};
	unsigned id1 = icr_read(8), id2 = icr_read(9), id3 = icr_read(10), rev = icr_read(11);
	if (id1 == 0x16 && id2 == 0xC9 && (id3 == 0x50 || id3 == 0x52 || id3 == 0x54)) {
		up->port.type = PORT_16C950;
		// This revision cannot use a divisor whose low byte is zero. set_termios avoids such
		// values when it sees the flag.
		if (id3 == 0x52 && rev == 0x01)
			up->bugs |= UART_BUG_QUOT;
		return;
	}
	unsigned id = autoconfig_read_divisor_id(up);
	u8 hi = id >> 8;
	if (hi == 0x10 || hi == 0x12 || hi == 0x14) {
		up->port.type = PORT_16850;
		return;
	}
	up->port.type = size_fifo(up) == 64 ? PORT_16654 : PORT_16650V2;
}

// Refines a chip that reported a working FIFO. PORT_16550A is the answer unless a later test
// proves something more specific. The tests may return with LCR and IER altered, and autoconfig
// sets both again afterwards.
void autoconfig_16550a(serial8250_port* up)
{
	up->port.type = PORT_16550A;
	up->capabilities |= UART_CAP_FIFO;
	serial_out(up, UART_LCR, UART_LCR_DLAB);
	// With the divisor latch open, offset 2 is the enhanced feature register on an ST16650. It
	// must read as zero and then hold a written value; a plain 16550A shows its interrupt
	// identification here instead.
	if (serial_in(up, UART_EFR) == 0) {
		serial_out(up, UART_EFR, 0xA8);
		if (serial_in(up, UART_EFR) != 0) {
			up->port.type = PORT_16650;
			up->capabilities |= UART_CAP_EFR | UART_CAP_SLEEP;
		}
		serial_out(up, UART_EFR, 0);
		return;
	}
	serial_out(up, UART_LCR, 0xBF);
	if (serial_in(up, UART_EFR) == 0) {
		// A part with divisor identification 0x0201 and only 16 bytes of FIFO looks like an
		// enhanced chip but is not treated as one. It goes on to the remaining tests.
		bool exar_clone = autoconfig_read_divisor_id(up) == 0x0201 && size_fifo(up) == 16;
		if (!exar_clone) {
			autoconfig_has_efr(up);
			return;
		}
	}
	// National parts answer EXCR1 at offset 2 under LCR 0xE0.
	serial_out(up, UART_LCR, 0);
	u8 status1 = serial_in(up, UART_MCR);
	serial_out(up, UART_LCR, 0xE0);
	u8 status2 = serial_in(up, 0x02);
	// On a National part the loopback bit seen at offset 2 mirrors the one in MCR. It has to match
	// now and must also follow when MCR is flipped, which rules out a match by chance.
	if (!((status2 ^ status1) & UART_MCR_LOOP)) {
		serial_out(up, UART_LCR, 0);
		serial_out(up, UART_MCR, status1 ^ UART_MCR_LOOP);
		serial_out(up, UART_LCR, 0xE0);
		status2 = serial_in(up, 0x02);
		serial_out(up, UART_LCR, 0);
		serial_out(up, UART_MCR, status1);
		if ((status2 ^ status1) & UART_MCR_LOOP) {
			serial_out(up, UART_LCR, 0xE0);
			unsigned quot = serial_dl_read(up);
			// The input clock is about to become eight times faster, so the divisor grows by the
			// same factor to keep the speed. From 1.8432 MHz, 12 becomes 96, and 14745600 / 16 /
			// 96 is still 9600.
			quot = (quot << 3) & 0xffff;
			u8 excr2 = serial_in(up, 0x04);
			serial_out(up, 0x04, (excr2 & ~0xB0) | 0x10);
			serial_dl_write(up, quot);
			serial_out(up, UART_LCR, 0);
			up->port.uartclk = 921600 * 16;
			up->port.type = PORT_NS16550A;
			return;
		}
	}
	serial_out(up, UART_LCR, 0);
	// The 64-byte mode of a 16750 can be switched on only while the divisor latch is open. The top
	// three IIR bits must therefore read 6 on the first try and 7 on the second.
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
	unsigned first = serial_in(up, UART_IIR) >> 5;
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
	serial_out(up, UART_LCR, UART_LCR_DLAB);
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
	unsigned second = serial_in(up, UART_IIR) >> 5;
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
	serial_out(up, UART_LCR, 0);
	if (first == 6 && second == 7) {
		up->port.type = PORT_16750;
		up->capabilities |= UART_CAP_AFE | UART_CAP_SLEEP;
		return;
	}
	u8 iersave = serial_in(up, UART_IER);
	// On an XScale the unit enable bit in IER can be both cleared and set. On other chips it does
	// not stick, and the saved IER is written back below.
	serial_out(up, UART_IER, iersave & ~UART_IER_UUE);
	if (!(serial_in(up, UART_IER) & UART_IER_UUE)) {
		serial_out(up, UART_IER, iersave | UART_IER_UUE);
		if (serial_in(up, UART_IER) & UART_IER_UUE) {
			up->port.type = PORT_XSCALE;
			up->capabilities |= UART_CAP_UUE;
			return;
		}
	}
	serial_out(up, UART_IER, iersave);
}

// Finds out whether a UART is present and which type it is, with the port lock held and interrupts
// off because the registers are in a temporary state throughout. If an existence test fails, the
// type is left as it was, so a slot that started as unknown stays unknown.
void autoconfig(serial8250_port* up)
{
	uart_port_rec* p = &up->port;
	if (!p->iobase && !p->mapbase && !p->membase)
		return;
	unsigned long flags = spin_lock_irqsave(&p->lock);
	up->capabilities = 0;
	up->bugs = 0;
	if (!(p->flags & UPF_BUGGY_UART)) {
		u8 scratch = serial_in(up, UART_IER);
		serial_out(up, UART_IER, 0);
		// The write to port 0x80 puts the opposite of the expected value on the bus. An empty
		// address that merely echoes the last bus value then cannot pass for a working IER.
		outb(0xff, 0x80);
		u8 scratch2 = serial_in(up, UART_IER) & 0x0f;
		serial_out(up, UART_IER, 0x0F);
		outb(0, 0x80);
		u8 scratch3 = serial_in(up, UART_IER) & 0x0f;
		serial_out(up, UART_IER, scratch);
		if (scratch2 != 0 || scratch3 != 0x0F)
			goto out;
	}
	{
		u8 save_mcr = serial_in(up, UART_MCR);
		u8 save_lcr = serial_in(up, UART_LCR);
		if (!(p->flags & UPF_SKIP_TEST)) {
			// In loopback mode RTS feeds CTS and OUT2 feeds DCD. Setting those two outputs with
			// 0x0A must therefore give 0x90 in the upper half of MSR.
			serial_out(up, UART_MCR, UART_MCR_LOOP | 0x0A);
			u8 status1 = serial_in(up, UART_MSR) & 0xF0;
			serial_out(up, UART_MCR, save_mcr);
			if (status1 != 0x90)
				goto out;
		}
		serial_out(up, UART_LCR, 0xBF);
		serial_out(up, UART_EFR, 0);
		serial_out(up, UART_LCR, 0);
		serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
		// The top two IIR bits show what became of the FIFO request: 0 means no FIFO, 2 an early
		// 16550 whose FIFO is not used, and 3 a working FIFO that deserves closer tests.
		u8 scratch = serial_in(up, UART_IIR) >> 6;
		switch (scratch) {
		case 0: {
			p->type = PORT_8250;
			u8 s = serial_in(up, UART_SCR);
			// An 8250 has no scratch register. Two complementary patterns must both read back
			// before the chip counts as a 16450.
			serial_out(up, UART_SCR, 0xa5);
			u8 a = serial_in(up, UART_SCR);
			serial_out(up, UART_SCR, 0x5a);
			u8 b = serial_in(up, UART_SCR);
			serial_out(up, UART_SCR, s);
			if (a == 0xa5 && b == 0x5a)
				p->type = PORT_16450;
			break;
		}
		case 1:
			p->type = PORT_UNKNOWN;
			break;
		case 2:
			p->type = PORT_16550;
			break;
		case 3:
			autoconfig_16550a(up);
			break;
		}
		serial_out(up, UART_LCR, save_lcr);
		// A difference between the probed and the listed capabilities is only reported. The table
		// wins in the lines that follow.
		if (up->capabilities != uart_config[p->type].flags)
			printk(KERN_WARNING "ttyS%d: detected caps %08x should be %08x\n", p->line,
				up->capabilities, uart_config[p->type].flags);
		p->fifosize = uart_config[p->type].fifo_size;
		up->capabilities = uart_config[p->type].flags;
		up->tx_loadsz = uart_config[p->type].tx_loadsz;
		if (p->type != PORT_UNKNOWN) {
			serial_out(up, UART_MCR, save_mcr);
			serial8250_clear_fifos(up);
			(void)serial_in(up, UART_RX);
			// On an XScale the unit enable bit has to stay set even with all interrupts off, or
			// the whole UART would be switched off.
			serial_out(up, UART_IER, (up->capabilities & UART_CAP_UUE) ? UART_IER_UUE : 0);
		}
	}
out:
	spin_unlock_irqrestore(&p->lock, flags);
}

// ---- transmit, receive, modem status ----

void serial8250_stop_tx(uart_port_rec* p)
{
	serial8250_port* up = up_of(p);
	if (up->ier & UART_IER_THRI) {
		up->ier &= ~UART_IER_THRI;
		serial_out(up, UART_IER, up->ier);
	}
}

void transmit_chars(serial8250_port* up);

void serial8250_start_tx(uart_port_rec* p)
{
	serial8250_port* up = up_of(p);
	if (!(up->ier & UART_IER_THRI)) {
		up->ier |= UART_IER_THRI;
		serial_out(up, UART_IER, up->ier);
		// Enabling the transmit interrupt normally raises it at once when the transmitter is idle,
		// and that starts the output. Chips with this fault stay silent, so the first bytes are
		// pushed from here.
		if (up->bugs & UART_BUG_TXEN) {
			u8 lsr = serial_in(up, UART_LSR);
			// The mask 0x9e covers the LSR bits that a read clears: overrun, parity, framing,
			// break and the FIFO error bit (0x02 + 0x04 + 0x08 + 0x10 + 0x80).
			up->lsr_saved_flags |= lsr & 0x9e;
			u8 iir = serial_in(up, UART_IIR);
			if ((lsr & UART_LSR_TEMT) && (iir & UART_IIR_NO_INT))
				transmit_chars(up);
		}
	}
}

void serial8250_stop_rx(uart_port_rec* p)
{
	serial8250_port* up = up_of(p);
	up->ier &= ~UART_IER_RLSI;
	up->port.read_status_mask &= ~UART_LSR_DR;
	serial_out(up, UART_IER, up->ier);
}

void serial8250_enable_ms(uart_port_rec* p)
{
	serial8250_port* up = up_of(p);
	if (up->bugs & UART_BUG_NOMSR)
		return;
	up->ier |= UART_IER_MSI;
	serial_out(up, UART_IER, up->ier);
}

// Moves received characters into the tty buffer and hands back the last LSR value, which
// serial8250_handle_port uses to decide whether to transmit. The port lock must be held on entry
// and is held again on return, but it is released in between.
void receive_chars(serial8250_port* up, u8* status) __must_hold(up->port.lock)
{
	uart_port_rec* p = &up->port;
	tty* tp = p->state ? p->state->port.tp : nullptr;
	u8 lsr = *status;
	int max_count = 256;
	do {
		// A break can be signalled without a data byte. A zero then stands in for the character,
		// and RX is not read.
		u8 ch = (lsr & UART_LSR_DR) ? serial_in(up, UART_RX) : 0;
		char flag = TTY_NORMAL;
		p->icount.rx++;
		lsr |= up->lsr_saved_flags;
		up->lsr_saved_flags = 0;
		if (lsr & (UART_LSR_BI | UART_LSR_PE | UART_LSR_FE | UART_LSR_OE)) {
			if (lsr & UART_LSR_BI) {
				// A break also looks like a framing error, because the stop bit is missing.
				// Dropping the other two bits makes it count as a break alone.
				lsr &= ~(UART_LSR_FE | UART_LSR_PE);
				p->icount.brk++;
				if ((p->flags & UPF_SAK) && tp)
					do_SAK(tp);
			} else if (lsr & UART_LSR_PE) {
				p->icount.parity++;
			} else if (lsr & UART_LSR_FE) {
				p->icount.frame++;
			}
			if (lsr & UART_LSR_OE)
				p->icount.overrun++;
			// Errors the terminal settings did not ask about are masked out here, after being
			// counted, so the character is delivered as a normal one.
			lsr &= p->read_status_mask;
			if (lsr & UART_LSR_BI)
				flag = TTY_BREAK;
			else if (lsr & UART_LSR_PE)
				flag = TTY_PARITY;
			else if (lsr & UART_LSR_FE)
				flag = TTY_FRAME;
		}
		// An overrun concerns a lost character and not the one just read. It is therefore left out
		// of the ignore test and reported as an extra entry after the good character.
		if (tp && !(lsr & p->ignore_status_mask & ~UART_LSR_OE)) {
			tty_insert_flip_char(tp, ch, flag);
			if ((lsr & UART_LSR_OE) && !(p->ignore_status_mask & UART_LSR_OE))
				tty_insert_flip_char(tp, 0, TTY_OVERRUN);
		}
		lsr = serial_in(up, UART_LSR);
	} while ((lsr & (UART_LSR_DR | UART_LSR_BI)) && max_count-- > 0);
	if (tp) {
		// The lock is released while the data is handed to the tty layer, so anything read from
		// the port before this point may be stale once it is taken again.
		spin_unlock(&up->port.lock);
		tty_flip_buffer_push(tp);
		spin_lock(&up->port.lock);
	}
	*status = lsr;
}

void transmit_chars(serial8250_port* up)
{
	uart_port_rec* p = &up->port;
	// A pending flow control character goes ahead of the queue and is sent even when output is
	// stopped, since the other side may be waiting for it.
	if (p->x_char) {
		serial_out(up, UART_TX, p->x_char);
		p->icount.tx++;
		p->x_char = 0;
		return;
	}
	if (!p->state || uart_tx_stopped(p)) {
		serial8250_stop_tx(p);
		return;
	}
	circ_buf* xmit = &p->state->xmit;
	if (!xmit->buf || uart_circ_empty(xmit)) {
		serial8250_stop_tx(p);
		return;
	}
	// LSR is not checked between bytes. Callers come here only when the transmitter has reported
	// itself empty, and tx_loadsz is what the chip can then take in one go.
	unsigned count = up->tx_loadsz;
	do {
		serial_out(up, UART_TX, xmit->buf[xmit->tail]);
		xmit->tail = (xmit->tail + 1) & (UART_XMIT_SIZE - 1);
		p->icount.tx++;
		if (uart_circ_empty(xmit))
			break;
	} while (--count > 0);
	if (uart_circ_chars_pending(xmit) < WAKEUP_CHARS_UART)
		uart_write_wakeup(p);
	// The interrupt must be switched off when the queue runs dry. It would otherwise keep
	// reporting an empty transmitter with nothing to send.
	if (uart_circ_empty(xmit))
		serial8250_stop_tx(p);
}

// The one place that turns modem line changes into counts and wakeups. Reading MSR clears its
// change bits, so get_mctrl comes through here too instead of reading the register directly and
// losing them.
unsigned check_modem_status(serial8250_port* up)
{
	unsigned status = serial_in(up, UART_MSR) | up->msr_saved_flags;
	up->msr_saved_flags = 0;
	if ((status & UART_MSR_ANY_DELTA) && (up->ier & UART_IER_MSI) && up->port.state) {
		if (status & UART_MSR_TERI)
			up->port.icount.rng++;
		if (status & UART_MSR_DDSR)
			up->port.icount.dsr++;
		if (status & UART_MSR_DDCD)
			uart_handle_dcd_change(&up->port, status & UART_MSR_DCD);
		if (status & UART_MSR_DCTS)
			uart_handle_cts_change(&up->port, status & UART_MSR_CTS);
		wake_up_interruptible(&up->port.state->delta_msr_wait);
	}
	return status;
}

// Input is handled before output. receive_chars refreshes the status, so the transmit decision
// rests on the newest LSR reading.
void serial8250_handle_port(serial8250_port* up)
{
	unsigned long flags = spin_lock_irqsave(&up->port.lock);
	u8 status = serial_in(up, UART_LSR);
	if (status & (UART_LSR_DR | UART_LSR_BI))
		receive_chars(up, &status);
	check_modem_status(up);
	if (status & UART_LSR_THRE)
		transmit_chars(up);
	spin_unlock_irqrestore(&up->port.lock, flags);
}

int serial8250_interrupt(unsigned irq, void* dev_id)
{
	auto* i = static_cast<irq_chain*>(dev_id);
	int pass_counter = 0, handled = 0;
	spin_lock(&i->lock);
	list_head* l = i->head;
	list_head* end = nullptr;
	// The walk ends only after a full round in which no port had work. With ports A and B, where A
	// has work once: A is served, B is idle and becomes the end mark, A is now idle, and reaching
	// B again stops the loop. Leaving earlier could strand an edge-triggered line, which gives no
	// new edge while one port still holds it active.
	do {
		serial8250_port* up = list_entry(l, &serial8250_port::list);
		unsigned iir = serial_in(up, UART_IIR);
		if (!(iir & UART_IIR_NO_INT)) {
			serial8250_handle_port(up);
			handled = 1;
			end = nullptr;
		} else if (end == nullptr) {
			end = l;
		}
		l = l->next;
		// Counts complete rounds and gives up after too many, so a port that never goes idle
		// cannot hold the processor here forever.
		if (l == i->head && pass_counter++ > 256) {
			printk(KERN_ERR "serial8250: too much work for irq%d\n", irq);
			break;
		}
	} while (l != end);
	spin_unlock(&i->lock);
	return handled ? IRQ_HANDLED : IRQ_NONE;
}

int serial_link_irq_chain(serial8250_port* up)
{
	mutex_guard hash(&hash_mutex);
	list_head* bucket = &irq_lists[up->port.irq % 32];
	if (!bucket->next)
		INIT_LIST_HEAD(bucket);
	irq_chain* i = nullptr;
	for (list_head* n = bucket->next; n != bucket; n = n->next) {
		irq_chain* c = list_entry(n, &irq_chain::node);
		if (c->irq == up->port.irq) {
			i = c;
			break;
		}
	}
	if (!i) {
		i = kzalloc_obj<irq_chain>(GFP_KERNEL);
		if (!i)
			return -ENOMEM;
		i->irq = up->port.irq;
		list_add(&i->node, bucket);
	}
	up->chain = i;
	int ret = 0;
	spin_irqsave_guard chain(&i->lock);
	// An existing head means the handler is already installed for this line, and joining the ring
	// is enough.
	if (i->head) {
		list_add(&up->list, i->head);
		chain.unlock();
	} else {
		INIT_LIST_HEAD(&up->list);
		i->head = &up->list;
		// The port is on the chain before the handler is installed, because an interrupt may
		// arrive immediately and the handler follows the head without a null test. The spinlock is
		// dropped first since request_irq can sleep.
		chain.unlock();
		unsigned long irq_flags = (up->port.flags & UPF_SHARE_IRQ) ? IRQF_SHAREABLE : 0;
		ret = request_irq(up->port.irq, serial8250_interrupt, irq_flags, "serial", i);
		if (ret < 0) {
			i->head = nullptr;
			list_del(&i->node);
			kfree(i);
			up->chain = nullptr;
		}
	}
	return ret;
}

void serial_unlink_irq_chain(serial8250_port* up)
{
	mutex_guard hash(&hash_mutex);
	irq_chain* i = up->chain;
	if (!i || !i->head)
		return;
	// For the last port the handler is removed while the chain is still intact. free_irq waits for
	// a running handler, which takes the chain's lock and walks from its head, so calling it with
	// the lock held could deadlock.
	if (list_empty(i->head) && i->head == &up->list)
		free_irq(up->port.irq, i);
	spin_irqsave_guard chain(&i->lock);
	if (!list_empty(i->head)) {
		// The head may not point at a port that has left, so it moves on to the next member before
		// the node is removed.
		if (i->head == &up->list)
			i->head = i->head->next;
		list_del(&up->list);
		chain.unlock();
	} else {
		i->head = nullptr;
		chain.unlock();
		list_del(&i->node);
		kfree(i);
	}
	up->chain = nullptr;
}

// Polls about twice per FIFO time: a timeout of 20 ticks gives 8. Short timeouts give 1 tick, so
// the result is never zero.
unsigned poll_timeout(unsigned timeout) { return timeout > 6 ? (timeout / 2 - 2) : 1; }

void serial8250_timeout(unsigned long data)
{
	auto* up = reinterpret_cast<serial8250_port*>(data);
	unsigned iir = serial_in(up, UART_IIR);
	if (!(iir & UART_IIR_NO_INT))
		serial8250_handle_port(up);
	mod_timer(&up->timer, jiffies + poll_timeout(up->port.timeout));
}

// Stands in for transmit interrupts that the chip fails to raise. It runs next to the normal
// handler, so IER is zeroed while the state is examined and restored afterwards.
void serial8250_backup_timeout(unsigned long data)
{
	auto* up = reinterpret_cast<serial8250_port*>(data);
	u8 ier = 0;
	if (up->port.irq) {
		ier = serial_in(up, UART_IER);
		serial_out(up, UART_IER, 0);
	}
	unsigned iir = serial_in(up, UART_IIR);
	unsigned long f = spin_lock_irqsave(&up->port.lock);
	u8 lsr = serial_in(up, UART_LSR);
	up->lsr_saved_flags |= lsr & 0x9e;
	spin_unlock_irqrestore(&up->port.lock, f);
	// The chip claims to have nothing pending, yet data is queued, the transmit interrupt is
	// wanted and the transmitter is empty. The identification is rewritten as a transmit interrupt
	// so that the port gets served below.
	if ((iir & UART_IIR_NO_INT) && (up->ier & UART_IER_THRI) && up->port.state &&
	    (!uart_circ_empty(&up->port.state->xmit) || up->port.x_char) && (lsr & UART_LSR_THRE)) {
		iir &= ~(UART_IIR_ID | UART_IIR_NO_INT);
		iir |= UART_IIR_THRI;
	}
	if (!(iir & UART_IIR_NO_INT))
		serial8250_handle_port(up);
	if (up->port.irq)
		serial_out(up, UART_IER, ier);
	mod_timer(&up->timer, jiffies + poll_timeout(up->port.timeout) + 200);
}

unsigned serial8250_tx_empty(uart_port_rec* p)
{
	serial8250_port* up = up_of(p);
	unsigned long f = spin_lock_irqsave(&p->lock);
	u8 lsr = serial_in(up, UART_LSR);
	up->lsr_saved_flags |= lsr & 0x9e;
	spin_unlock_irqrestore(&p->lock, f);
	// TEMT covers the shift register as well as the holding register, so the answer is yes only
	// after the last bit has left.
	return (lsr & UART_LSR_TEMT) ? 1 : 0;
}

unsigned serial8250_get_mctrl(uart_port_rec* p)
{
	unsigned status = check_modem_status(up_of(p));
	unsigned ret = 0;
	if (status & UART_MSR_DCD)
		ret |= TIOCM_CAR;
	if (status & UART_MSR_RI)
		ret |= TIOCM_RNG;
	if (status & UART_MSR_DSR)
		ret |= TIOCM_DSR;
	if (status & UART_MSR_CTS)
		ret |= TIOCM_CTS;
	return ret;
}

void serial8250_set_mctrl(uart_port_rec* p, unsigned mctrl)
{
	serial8250_port* up = up_of(p);
	u8 mcr = 0;
	if (mctrl & TIOCM_RTS)
		mcr |= UART_MCR_RTS;
	if (mctrl & TIOCM_DTR)
		mcr |= UART_MCR_DTR;
	if (mctrl & TIOCM_OUT1)
		mcr |= UART_MCR_OUT1;
	if (mctrl & TIOCM_OUT2)
		mcr |= UART_MCR_OUT2;
	if (mctrl & TIOCM_LOOP)
		mcr |= UART_MCR_LOOP;
	// Merging in up->mcr keeps the automatic flow control bit that set_termios stored there.
	// Without it, any change of RTS or DTR would switch that feature off.
	mcr = (mcr & up->mcr_mask) | up->mcr_force | up->mcr;
	serial_out(up, UART_MCR, mcr);
}

void serial8250_break_ctl(uart_port_rec* p, int state)
{
	serial8250_port* up = up_of(p);
	unsigned long f = spin_lock_irqsave(&p->lock);
	if (state == -1)
		up->lcr |= UART_LCR_SBC;
	else
		up->lcr &= ~UART_LCR_SBC;
	serial_out(up, UART_LCR, up->lcr);
	spin_unlock_irqrestore(&p->lock, f);
}

// Register access for the waits and the console's character routine:
// through the port's accessors, or, for a port whose accessors are the
// port-I/O pair, those accessors called directly (in line), which is the
// same access without two indirect calls for every character.
struct serial_access_any {
	static unsigned in(serial8250_port* up, int off) { return serial_in(up, off); }
	static void out(serial8250_port* up, int off, int v) { serial_out(up, off, v); }
};
struct serial_access_ports {
	static unsigned in(serial8250_port* up, int off) { return io_serial_in(&up->port, off); }
	static void out(serial8250_port* up, int off, int v) { io_serial_out(&up->port, off, v); }
};

// Both pointers are compared because serial8250_register_port can replace either accessor on its
// own.
bool serial_uses_port_io(const serial8250_port* up)
{
	return up->port.serial_in == io_serial_in && up->port.serial_out == io_serial_out;
}

template <typename Access>
void wait_for_xmitr_with(serial8250_port* up, int bits)
{
	// Gives up silently after 10000 polls, roughly 10 ms, so a stuck transmitter cannot hang the
	// console. With UPF_CONS_FLOW the wait for CTS is limited in the same way, to about one
	// second.
	unsigned tmout = 10000;
	for (;;) {
		u8 status = static_cast<u8>(Access::in(up, UART_LSR));
		up->lsr_saved_flags |= status & 0x9e;
		if ((status & bits) == bits)
			break;
		if (--tmout == 0)
			break;
		udelay(1);
	}
	if (up->port.flags & UPF_CONS_FLOW) {
		for (tmout = 1000000; tmout; tmout--) {
			unsigned msr = Access::in(up, UART_MSR);
			up->msr_saved_flags |= msr & UART_MSR_ANY_DELTA;
			if (msr & UART_MSR_CTS)
				break;
			udelay(1);
		}
	}
}

void wait_for_xmitr(serial8250_port* up, int bits)
{
	wait_for_xmitr_with<serial_access_any>(up, bits);
}

// Brings a port into use in a fixed order: clean out old state, test for chip faults, attach the
// interrupt or the poll timer, raise the modem lines, and enable receive interrupts last, when
// everything they rely on is in place.
int serial8250_startup(uart_port_rec* p)
{
	serial8250_port* up = up_of(p);
	up->capabilities = uart_config[p->type].flags;
	up->mcr = 0;
	if (p->iotype != up->cur_iotype)
		set_io_from_upio(p);
	serial8250_clear_fifos(up);
	(void)serial_in(up, UART_LSR);
	(void)serial_in(up, UART_RX);
	(void)serial_in(up, UART_IIR);
	(void)serial_in(up, UART_MSR);
	// All ones is what an absent device returns. Going on would look like endless input with every
	// error set.
	if (!(p->flags & UPF_BUGGY_UART) && serial_in(up, UART_LSR) == 0xff) {
		printk(KERN_INFO "ttyS%d: LSR safety check engaged!\n", p->line);
		return -ENODEV;
	}
	if (p->irq) {
		unsigned long f = spin_lock_irqsave(&p->lock);
		wait_for_xmitr(up, UART_LSR_THRE);
		// Tests whether switching the transmit interrupt off and on raises it again. Reading IIR
		// acknowledges the first one. If the first try reports an interrupt and the second does
		// not, the backup timer is needed.
		serial_out(up, UART_IER, UART_IER_THRI);
		(void)serial_in(up, UART_IER);
		udelay(1);
		unsigned iir1 = serial_in(up, UART_IIR);
		serial_out(up, UART_IER, 0);
		serial_out(up, UART_IER, UART_IER_THRI);
		(void)serial_in(up, UART_IER);
		udelay(1);
		unsigned iir = serial_in(up, UART_IIR);
		serial_out(up, UART_IER, 0);
		spin_unlock_irqrestore(&p->lock, f);
		if (!(iir1 & UART_IIR_NO_INT) && (iir & UART_IIR_NO_INT))
			up->bugs |= UART_BUG_THRE;
	}
	if (up->bugs & UART_BUG_THRE) {
		setup_timer(&up->timer, serial8250_backup_timeout, reinterpret_cast<unsigned long>(up));
		mod_timer(&up->timer, jiffies + poll_timeout(p->timeout) + 200);
	}
	if (!p->irq) {
		setup_timer(&up->timer, serial8250_timeout, reinterpret_cast<unsigned long>(up));
		mod_timer(&up->timer, jiffies + poll_timeout(p->timeout));
	} else {
		int retval = serial_link_irq_chain(up);
		if (retval)
			return retval;
	}
	// Selects eight data bits and also closes the divisor latch, so that offsets 0 and 1 are the
	// data register and IER from here on.
	serial_out(up, UART_LCR, UART_LCR_WLEN8);
	unsigned long f = spin_lock_irqsave(&p->lock);
	if (p->flags & UPF_FOURPORT) {
		if (!p->irq)
			p->mctrl |= TIOCM_OUT1;
	} else if (p->irq) {
		// On PC hardware OUT2 connects the UART's interrupt output to the interrupt controller.
		// Without it the chip would raise interrupts that nobody sees.
		p->mctrl |= TIOCM_OUT2;
	}
	serial8250_set_mctrl(p, p->mctrl);
	if (!(p->flags & UPF_NO_TXEN_TEST)) {
		// With the transmitter idle, enabling its interrupt should make one pending at once. If
		// IIR shows none, start_tx has to push the first bytes itself.
		serial_out(up, UART_IER, UART_IER_THRI);
		u8 lsr = serial_in(up, UART_LSR);
		unsigned iir = serial_in(up, UART_IIR);
		serial_out(up, UART_IER, 0);
		if ((lsr & UART_LSR_TEMT) && (iir & UART_IIR_NO_INT))
			up->bugs |= UART_BUG_TXEN;
		else
			up->bugs &= ~UART_BUG_TXEN;
	}
	spin_unlock_irqrestore(&p->lock, f);
	(void)serial_in(up, UART_LSR);
	(void)serial_in(up, UART_RX);
	(void)serial_in(up, UART_IIR);
	(void)serial_in(up, UART_MSR);
	// Conditions collected during the tests belong to no real character and would otherwise be
	// blamed on the first one received.
	up->lsr_saved_flags = 0;
	up->msr_saved_flags = 0;
	up->ier = UART_IER_RLSI | UART_IER_RDI;
	serial_out(up, UART_IER, up->ier);
	return 0;
}

void serial8250_shutdown(uart_port_rec* p)
{
	serial8250_port* up = up_of(p);
	up->ier = 0;
	serial_out(up, UART_IER, 0);
	unsigned long f = spin_lock_irqsave(&p->lock);
	if (p->flags & UPF_FOURPORT)
		p->mctrl |= TIOCM_OUT1;
	else
		p->mctrl &= ~TIOCM_OUT2;
	serial8250_set_mctrl(p, p->mctrl);
	spin_unlock_irqrestore(&p->lock, f);
	serial_out(up, UART_LCR, serial_in(up, UART_LCR) & ~UART_LCR_SBC);
	serial8250_clear_fifos(up);
	(void)serial_in(up, UART_RX);
	// The timer handler re-arms itself, so the synchronous delete is needed to be sure it is
	// neither running nor queued. The function is then set back from the backup handler to the
	// plain poll handler.
	del_timer_sync(&up->timer);
	up->timer.function = serial8250_timeout;
	if (p->irq)
		serial_unlink_irq_chain(up);
}

void serial8250_set_termios(uart_port_rec* p, termios* t, termios* old)
{
	serial8250_port* up = up_of(p);
	u8 cval;
	switch (t->c_cflag & CSIZE) {
	case CS5: cval = 0; break;
	case CS6: cval = 1; break;
	case CS7: cval = 2; break;
	default: cval = 3; break;
	}
	if (t->c_cflag & CSTOPB)
		cval |= UART_LCR_STOP;
	if (t->c_cflag & PARENB)
		cval |= UART_LCR_PARITY;
	if (!(t->c_cflag & PARODD))
		cval |= UART_LCR_EPAR;
	if (t->c_cflag & CMSPAR)
		cval |= UART_LCR_SPAR;
	unsigned baud = uart_get_baud_rate(p, t, old, 0, p->uartclk / 16);
	unsigned quot;
	if ((p->flags & UPF_MAGIC_MULTIPLIER) && baud == p->uartclk / 4)
		quot = 0x8001;
	else if ((p->flags & UPF_MAGIC_MULTIPLIER) && baud == p->uartclk / 8)
		quot = 0x8002;
	else
		quot = uart_get_divisor(p, baud);
	// Avoids the forbidden zero low byte at the price of a tiny speed error: a divisor of 256
	// becomes 257.
	if ((up->bugs & UART_BUG_QUOT) && (quot & 0xff) == 0)
		quot++;
	u8 fcr = 0;
	// Below 2400 baud the FIFO runs with its lowest trigger level, so slow characters are
	// delivered one at a time instead of waiting for a group to fill.
	if ((up->capabilities & UART_CAP_FIFO) && p->fifosize > 1)
		fcr = baud < 2400 ? UART_FCR_ENABLE_FIFO : uart_config[p->type].fcr;
	if ((up->capabilities & UART_CAP_AFE) && p->fifosize >= 32) {
		// Bit 0x20 of MCR is automatic flow control. It is only stored here and reaches the chip
		// through the set_mctrl call near the end.
		up->mcr &= ~0x20;
		if (t->c_cflag & CRTSCTS)
			up->mcr |= 0x20;
	}
	unsigned long f = spin_lock_irqsave(&p->lock);
	// A rate of zero means hang up. The timeout is then computed for 9600, since no character time
	// can be derived from zero.
	uart_update_timeout(p, t->c_cflag, baud ? baud : 9600);
	p->read_status_mask = UART_LSR_OE | UART_LSR_THRE | UART_LSR_DR;
	if (t->c_iflag & INPCK)
		p->read_status_mask |= UART_LSR_FE | UART_LSR_PE;
	if (t->c_iflag & (BRKINT | PARMRK))
		p->read_status_mask |= UART_LSR_BI;
	p->ignore_status_mask = 0;
	if (t->c_iflag & IGNPAR)
		p->ignore_status_mask |= UART_LSR_PE | UART_LSR_FE;
	if (t->c_iflag & IGNBRK) {
		p->ignore_status_mask |= UART_LSR_BI;
		if (t->c_iflag & IGNPAR)
			p->ignore_status_mask |= UART_LSR_OE;
	}
	// With the receiver off, characters still arrive. Ignoring the data-ready bit makes
	// receive_chars throw every one of them away.
	if (!(t->c_cflag & CREAD))
		p->ignore_status_mask |= UART_LSR_DR;
	up->ier &= ~UART_IER_MSI;
	if (!(up->bugs & UART_BUG_NOMSR) &&
	    ((p->flags & UPF_HARDPPS_CD) || (t->c_cflag & CRTSCTS) || !(t->c_cflag & CLOCAL)))
		up->ier |= UART_IER_MSI;
	if (up->capabilities & UART_CAP_UUE)
		up->ier |= UART_IER_UUE | 0x10;
	serial_out(up, UART_IER, up->ier);
	if (up->capabilities & UART_CAP_EFR) {
		serial_out(up, UART_LCR, 0xBF);
		serial_out(up, UART_EFR, (t->c_cflag & CRTSCTS) ? 0x80 : 0);
	}
	// The latch has to be open for the divisor. A National part uses the value 0xe0, the same bank
	// in which autoconfig adjusted its divisor.
	serial_out(up, UART_LCR, p->type == PORT_NS16550A ? 0xe0 : (cval | UART_LCR_DLAB));
	serial_dl_write(up, quot);
	// A 16750 accepts the 64-byte mode bit only while the latch is open, so its FCR is written
	// before LCR closes it. Other chips get theirs afterwards.
	if (p->type == PORT_16750)
		serial_out(up, UART_FCR, fcr);
	serial_out(up, UART_LCR, cval);
	up->lcr = cval;
	if (p->type != PORT_16750) {
		// The FIFO is enabled by a write of its own, because the other FCR bits are taken over
		// only when the enable bit is set.
		if (fcr & UART_FCR_ENABLE_FIFO)
			serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
		serial_out(up, UART_FCR, fcr);
	}
	serial8250_set_mctrl(p, p->mctrl);
	spin_unlock_irqrestore(&p->lock, f);
	// Stores the rate actually chosen, which may differ from the one requested. A request for zero
	// is left as it is.
	if (tty_termios_baud_rate(t))
		tty_termios_encode_baud_rate(t, baud, baud);
}

void serial8250_pm(uart_port_rec* p, unsigned state, unsigned)
{
	serial8250_port* up = up_of(p);
	if (!(up->capabilities & UART_CAP_SLEEP))
		return;
	// On these chips the sleep bit in IER is locked until bit 0x10 of EFR is set, and EFR itself
	// appears only while LCR holds 0xBF. The second block locks it again.
	if (up->capabilities & UART_CAP_EFR) {
		serial_out(up, UART_LCR, 0xBF);
		serial_out(up, UART_EFR, 0x10);
		serial_out(up, UART_LCR, 0);
	}
	serial_out(up, UART_IER, state ? 0x10 : 0);
	if (up->capabilities & UART_CAP_EFR) {
		serial_out(up, UART_LCR, 0xBF);
		serial_out(up, UART_EFR, 0);
		serial_out(up, UART_LCR, 0);
	}
}

int serial8250_request_std_resource(serial8250_port* up)
{
	// Eight registers spread by the shift: a regshift of 2 claims 32 bytes. The release function
	// must compute the same size.
	unsigned size = 8 << up->port.regshift;
	switch (up->port.iotype) {
	case UPIO_PORT: case UPIO_HUB6:
		return request_region(up->port.iobase, size, "serial") ? 0 : -EBUSY;
	case UPIO_RM9000:
		return 0;
	default:
		if (!up->port.mapbase)
			return -EBUSY;
		return request_mem_region(up->port.mapbase, size, "serial") ? 0 : -EBUSY;
	}
}

void serial8250_release_std_resource(serial8250_port* up)
{
	unsigned size = 8 << up->port.regshift;
	switch (up->port.iotype) {
	case UPIO_PORT: case UPIO_HUB6:
		release_region(up->port.iobase, size);
		break;
	case UPIO_RM9000:
		break;
	default:
		release_mem_region(up->port.mapbase, size);
		break;
	}
}

void serial8250_release_port(uart_port_rec* p) { serial8250_release_std_resource(up_of(p)); }
int serial8250_request_port(uart_port_rec* p) { return serial8250_request_std_resource(up_of(p)); }

// Claims the address range before touching any register. The range is kept if a chip is known
// there and given back if the type is still unknown.
void serial8250_config_port(uart_port_rec* p, int flags)
{
	serial8250_port* up = up_of(p);
	if (serial8250_request_std_resource(up) < 0)
		return;
	if (p->iotype != up->cur_iotype)
		set_io_from_upio(p);
	if (flags & UART_CONFIG_TYPE)
		autoconfig(up);
	// Probing the line is not needed: every legacy slot names its line.
	if (p->type == PORT_UNKNOWN)
		serial8250_release_std_resource(up);
}

int serial8250_verify_port(uart_port_rec*, serial_info* ser)
{
	if (ser->irq < 0 || ser->irq >= 16 || ser->baud_base < 9600 || ser->type >= static_cast<int>(PORT_MAX) ||
	    ser->type == static_cast<int>(PORT_CIRRUS) || ser->type == static_cast<int>(PORT_STARTECH))
		return -EINVAL;
	return 0;
}

const char* serial8250_type(uart_port_rec* p)
{
	return p->type < PORT_MAX ? uart_config[p->type].name : nullptr;
}

const uart_port_ops serial8250_pops = {
	.tx_empty = serial8250_tx_empty,
	.set_mctrl = serial8250_set_mctrl,
	.get_mctrl = serial8250_get_mctrl,
	.stop_tx = serial8250_stop_tx,
	.start_tx = serial8250_start_tx,
	.stop_rx = serial8250_stop_rx,
	.enable_ms = serial8250_enable_ms,
	.break_ctl = serial8250_break_ctl,
	.startup = serial8250_startup,
	.shutdown = serial8250_shutdown,
	.set_termios = serial8250_set_termios,
	.pm = serial8250_pm,
	.type = serial8250_type,
	.release_port = serial8250_release_port,
	.request_port = serial8250_request_port,
	.config_port = serial8250_config_port,
	.verify_port = serial8250_verify_port,
};

void serial8250_isa_init_ports()
{
	if (ports_initialised)
		return;
	ports_initialised = true;
	for (unsigned i = 0; i < nr_uarts; i++) {
		serial8250_port* up = &serial8250_ports[i];
		spin_lock_init(&up->port.lock);
		up->port.line = i;
		setup_timer(&up->timer, serial8250_timeout, reinterpret_cast<unsigned long>(up));
		up->mcr_mask = 0xff;
		up->mcr_force = 0;
		up->port.ops = &serial8250_pops;
		// A placeholder for "no accessors chosen yet", which stands until set_io_from_upio records
		// a real type.
		up->cur_iotype = 0xff;
	}
	for (unsigned i = 0; i < nr_uarts && i < array_size(old_serial_port); i++) {
		serial8250_port* up = &serial8250_ports[i];
		const legacy_port_entry& e = old_serial_port[i];
		up->port.iobase = e.iobase;
		// On PC hardware interrupt 2 is the cascade input, and devices wired to it arrive as
		// interrupt 9.
		up->port.irq = e.irq == 2 ? 9 : e.irq;
		up->port.uartclk = e.baud_base * 16;
		up->port.flags = e.flags;
		up->port.hub6 = e.hub6;
		up->port.membase = e.membase;
		up->port.iotype = e.iotype;
		up->port.regshift = e.regshift;
		set_io_from_upio(&up->port);
		if (share_irqs)
			up->port.flags |= UPF_SHARE_IRQ;
	}
}

// ---- console ----

template <typename Access>
void serial8250_console_putchar(uart_port_rec* p, int ch)
{
	serial8250_port* up = up_of(p);
	wait_for_xmitr_with<Access>(up, UART_LSR_THRE);
	Access::out(up, UART_TX, ch);
}

void serial8250_console_write(console* co, const char* s, unsigned count)
{
	serial8250_port* up = &serial8250_ports[co->index];
	unsigned long flags = spin_lock_irqsave(&up->port.lock);
	u8 ier = serial_in(up, UART_IER);
	// Interrupts are masked while the console polls, except that an XScale must keep its unit
	// enable bit. IER is restored only after the transmitter has fully drained.
	serial_out(up, UART_IER, (up->capabilities & UART_CAP_UUE) ? UART_IER_UUE : 0);
	uart_console_write(&up->port, s, count,
		serial_uses_port_io(up) ? serial8250_console_putchar<serial_access_ports>
					: serial8250_console_putchar<serial_access_any>);
	wait_for_xmitr(up, BOTH_EMPTY);
	serial_out(up, UART_IER, ier);
	// Modem changes seen while waiting for CTS were only parked, so they are processed now, with
	// the lock still held.
	if (up->msr_saved_flags)
		check_modem_status(up);
	spin_unlock_irqrestore(&up->port.lock, flags);
}

// The speed an early console left programmed in a port's divisor latch.
unsigned probe_programmed_baud(serial8250_port* up)
{
	u8 lcr = serial_in(up, UART_LCR);
	serial_out(up, UART_LCR, lcr | UART_LCR_DLAB);
	unsigned quot = serial_dl_read(up);
	serial_out(up, UART_LCR, lcr);
	// With a 1.8432 MHz clock and a divisor of 12 this gives 9600. A zero divisor yields 0, and
	// the caller then keeps its default.
	return quot ? up->port.uartclk / 16 / quot : 0;
}

// Set when a kept early console on one of our ports was retired.
int retired_early_line = -1;

// Chooses the line settings from the given options, then from a matching early console, then from
// the divisor a retired early console left in the chip, and finally 9600 8n1. A port without any
// address is refused.
int serial8250_console_setup(console* co, char* options)
{
	if (co->index < 0 || static_cast<unsigned>(co->index) >= nr_uarts)
		co->index = 0;
	serial8250_port* up = &serial8250_ports[co->index];
	uart_port_rec* p = &up->port;
	if (!p->iobase && !p->membase)
		return -ENODEV;
	int baud = 9600, bits = 8, parity = 'n', flow = 'n';
	// Without options, a port an early console already runs keeps its
	// speed, so the hand-over does not change the line under the reader.
	if (!options) {
		const uart_port_rec* early = earlycon_port();
		if (early && uart_match_port(early, p))
			options = const_cast<char*>(earlycon_options());
		else if (retired_early_line == co->index)
			if (unsigned b = probe_programmed_baud(up))
				baud = b;
	}
	if (options)
		uart_parse_options(options, &baud, &parity, &bits, &flow);
	if (baud <= 0)
		baud = 9600;
	return uart_set_options(p, co, baud, parity, bits, flow);
}

// An early serial console kept past the boot ("earlyprintk=...,keep")
// writes to the port by itself; left alone, every line would reach the
// wire twice.  It hands over like a boot console: retired, and the real
// console does not replay what it already printed.
void retire_kept_early_console()
{
	bool registered = false;
	for (console* c = console_drivers; c; c = c->next)
		if (c == &early_serial_console && (c->flags & CONSOLE_ENABLED))
			registered = true;
	if (!registered)
		return;
	for (unsigned line = 0; line < nr_uarts; line++) {
		uart_port_rec* p = &serial8250_ports[line].port;
		if (p->iotype != UPIO_PORT || p->iobase != early_serial_io_base())
			continue;
		// If another ttyS line has been selected, the early console is left running, since the
		// real one would not replace its output.
		if (serial8250_console_rec.index >= 0 && serial8250_console_rec.index != static_cast<int>(line))
			return;
		retired_early_line = line;
		serial8250_console_rec.index = line;
		serial8250_console_rec.flags &= ~CONSOLE_PRINT_BUFFER;
		// The message is printed before the early console is removed, so it can still go out
		// there.
		printk(KERN_INFO "console handover: early [%s%d] -> real [ttyS%d]\n", early_serial_console.name,
			early_serial_console.index, line);
		unregister_console(&early_serial_console);
		return;
	}
}

int serial8250_find_port_for_earlycon()
{
	retire_kept_early_console();
	const uart_port_rec* early = earlycon_port();
	if (!early)
		return -ENODEV;
	for (unsigned line = 0; line < nr_uarts; line++) {
		if (!uart_match_port(&serial8250_ports[line].port, early))
			continue;
		char* opts = const_cast<char*>(earlycon_options());
		// The early console may have been given as "uart8250" or plain "uart", so both spellings
		// are tried.
		int ret = console_cmdline_rename("uart", 8250, "ttyS", line, opts);
		if (ret < 0)
			ret = console_cmdline_rename("uart", 0, "ttyS", line, opts);
		return ret < 0 ? ret : 0;
	}
	return -ENODEV;
}

} // namespace


namespace {
int __init serial8250_console_init()
{
	if (nr_uarts > UART_NR)
		nr_uarts = UART_NR;
	console& c = serial8250_console_rec;
	strlcpy(c.name, "ttyS", sizeof(c.name));
	c.write = serial8250_console_write;
	c.device = uart_console_device;
	c.setup = serial8250_console_setup;
	c.early_setup = serial8250_find_port_for_earlycon;
	c.flags = CONSOLE_PRINT_BUFFER;
	c.index = -1;
	c.data = &serial8250_reg;
	// The ports must be filled in before the console is registered, because its setup routine
	// reads their addresses and clock.
	serial8250_isa_init_ports();
	register_console(&serial8250_console_rec);
	return 0;
}
console_initcall(serial8250_console_init);

// Null whenever the device does not exist. serial8250_unregister_port tests it to decide whether a
// freed slot can be handed back.
platform_device* serial8250_isa_devs;

// Ports described by platform data (an array ending at flags 0).
int serial8250_probe(platform_device* dev)
{
	auto* p = static_cast<const serial8250_platform_port*>(dev->dev.platform_info);
	// One port that cannot be registered is logged and the others are still tried, so the probe
	// itself succeeds. Missing platform data simply means no ports.
	for (int i = 0; p && p->flags; p++, i++) {
		uart_port_rec port = {};
		port.iobase = p->iobase;
		port.membase = p->membase;
		port.irq = p->irq;
		port.uartclk = p->uartclk;
		port.regshift = p->regshift;
		port.iotype = p->iotype;
		port.flags = p->flags | (share_irqs ? UPF_SHARE_IRQ : 0);
		port.mapbase = p->mapbase;
		port.hub6 = p->hub6;
		port.private_data = p->private_data;
		port.type = p->type;
		port.serial_in = p->serial_in;
		port.serial_out = p->serial_out;
		port.dev = &dev->dev;
		int ret = serial8250_register_port(&port);
		if (ret < 0)
			dev_err(&dev->dev, "unable to register port at index %d (IO%lx MEM%llx IRQ%d): %d\n", i,
				p->iobase, static_cast<unsigned long long>(p->mapbase), p->irq, ret);
	}
	return 0;
}

int serial8250_remove(platform_device* dev)
{
	for (unsigned i = 0; i < nr_uarts; i++)
		if (serial8250_ports[i].port.dev == &dev->dev)
			serial8250_unregister_port(i);
	return 0;
}

platform_driver serial8250_isa_driver = {
	.probe = serial8250_probe,
	.remove = serial8250_remove,
	.drv = { .name = "serial8250" },
};

int __init serial8250_init()
{
	if (nr_uarts > UART_NR)
		nr_uarts = UART_NR;
	printk(KERN_INFO "Serial: 8250/16550 driver, %d ports, IRQ sharing %sabled\n", nr_uarts,
		share_irqs ? "en" : "dis");
	serial8250_reg.nr = UART_NR;
	// The serial driver has to be registered before ports can be added, and the platform device
	// must exist to serve as their parent. The failure paths undo these steps in reverse.
	int ret = uart_register_driver(&serial8250_reg);
	if (ret)
		return ret;
	serial8250_isa_devs = platform_device_alloc("serial8250", -1);
	if (!serial8250_isa_devs) {
		uart_unregister_driver(&serial8250_reg);
		return -ENOMEM;
	}
	ret = platform_device_add(serial8250_isa_devs);
	if (ret) {
		platform_device_put(serial8250_isa_devs);
		serial8250_isa_devs = nullptr;
		uart_unregister_driver(&serial8250_reg);
		return ret;
	}
	serial8250_isa_init_ports();
	for (unsigned i = 0; i < nr_uarts; i++) {
		serial8250_port* up = &serial8250_ports[i];
		up->port.dev = &serial8250_isa_devs->dev;
		(void)uart_add_one_port(&serial8250_reg, &up->port);
	}
	ret = platform_driver_register(&serial8250_isa_driver);
	if (ret) {
		platform_device_del(serial8250_isa_devs);
		platform_device_put(serial8250_isa_devs);
		serial8250_isa_devs = nullptr;
		uart_unregister_driver(&serial8250_reg);
	}
	return ret;
}
device_initcall(serial8250_init);

} // namespace

// Takes over a slot for a port found elsewhere and returns its line number or a negative error.
// The preference is a slot that already describes the same port, then an unknown one without an
// I/O address, then any unknown one.
int serial8250_register_port(uart_port_rec* port)
{
	if (port->uartclk == 0)
		return -EINVAL;
	mutex_lock(&serial_mutex);
	serial8250_port* uart = nullptr;
	for (unsigned i = 0; i < nr_uarts && !uart; i++)
		if (uart_match_port(&serial8250_ports[i].port, port))
			uart = &serial8250_ports[i];
	for (unsigned i = 0; i < nr_uarts && !uart; i++)
		if (serial8250_ports[i].port.type == PORT_UNKNOWN && serial8250_ports[i].port.iobase == 0)
			uart = &serial8250_ports[i];
	for (unsigned i = 0; i < nr_uarts && !uart; i++)
		if (serial8250_ports[i].port.type == PORT_UNKNOWN)
			uart = &serial8250_ports[i];
	int ret = -ENOSPC;
	if (uart) {
		// The slot's old port is withdrawn before its fields are overwritten, so the serial core
		// does not see a mixture of the two.
		uart_remove_one_port(&serial8250_reg, &uart->port);
		uart->port.iobase = port->iobase;
		uart->port.membase = port->membase;
		uart->port.irq = port->irq;
		uart->port.uartclk = port->uartclk;
		uart->port.fifosize = port->fifosize;
		uart->port.regshift = port->regshift;
		uart->port.iotype = port->iotype;
		uart->port.flags = port->flags | UPF_BOOT_AUTOCONF;
		uart->port.mapbase = port->mapbase;
		uart->port.private_data = port->private_data;
		if (port->dev)
			uart->port.dev = port->dev;
		// A fixed type is not left to probing, so the values autoconfig would have filled in are
		// copied from the table here.
		if (port->flags & UPF_FIXED_TYPE) {
			uart->port.type = port->type;
			uart->port.fifosize = uart_config[port->type].fifo_size;
			uart->capabilities = uart_config[port->type].flags;
			uart->tx_loadsz = uart_config[port->type].tx_loadsz;
		}
		set_io_from_upio(&uart->port);
		// Custom accessors replace the standard ones and must be installed after set_io_from_upio,
		// which would overwrite them.
		if (port->serial_in)
			uart->port.serial_in = port->serial_in;
		if (port->serial_out)
			uart->port.serial_out = port->serial_out;
		ret = uart_add_one_port(&serial8250_reg, &uart->port);
		if (ret == 0)
			ret = uart->port.line;
	}
	mutex_unlock(&serial_mutex);
	return ret;
}

void serial8250_unregister_port(int line)
{
	serial8250_port* uart = &serial8250_ports[line];
	mutex_lock(&serial_mutex);
	uart_remove_one_port(&serial8250_reg, &uart->port);
	// While the ISA device exists, the slot returns to it as an unknown port without automatic
	// probing, ready for a later registration.
	if (serial8250_isa_devs) {
		uart->port.flags &= ~UPF_BOOT_AUTOCONF;
		uart->port.type = PORT_UNKNOWN;
		uart->port.dev = &serial8250_isa_devs->dev;
		(void)uart_add_one_port(&serial8250_reg, &uart->port);
	} else {
		uart->port.dev = nullptr;
	}
	mutex_unlock(&serial_mutex);
}

unsigned serial8250_port_type(int line)
{
	// Lines outside the table report 0, which equals PORT_UNKNOWN, so the name lookup below yields
	// "unknown" for them.
	return line >= 0 && line < UART_NR ? serial8250_ports[line].port.type : 0;
}

const char* serial8250_port_type_name(int line)
{
	unsigned t = serial8250_port_type(line);
	return uart_config[t < PORT_MAX ? t : 0].name;
}

tty_driver* serial8250_tty_driver() { return serial8250_reg.tty_drv; }
