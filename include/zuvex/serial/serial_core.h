// Serial core: the layer between the TTY core and UART drivers.  A UART
// driver describes itself in a uart_driver_rec and each port in a
// uart_port_rec with its operation table; the core provides the terminal
// operations, the transmit ring, flow control and the console helpers.
#pragma once
#include <zuvex/interrupt.h>
#include <zuvex/mutex.h>
#include <zuvex/spinlock.h>
#include <zuvex/tty.h>
#include <zuvex/types.h>
#include <zuvex/wait.h>

struct console;
struct device;
struct uart_port_rec;
struct uart_line_state;

constexpr u8 UPIO_PORT = 0, UPIO_HUB6 = 1, UPIO_MEM = 2, UPIO_MEM32 = 3, UPIO_AU = 4,
	UPIO_TSI = 5, UPIO_DWAPB = 6, UPIO_RM9000 = 7;

// Port flags.
constexpr u32 UPF_FOURPORT = 0x2, UPF_SAK = 0x4, UPF_SPD_MASK = 0x1030, UPF_SPD_HI = 0x10,
	UPF_SPD_VHI = 0x20, UPF_SPD_CUST = 0x30, UPF_SPD_SHI = 0x1000, UPF_SPD_WARP = 0x1010,
	UPF_SKIP_TEST = 0x40, UPF_AUTO_IRQ = 0x80, UPF_HARDPPS_CD = 0x800, UPF_LOW_LATENCY = 0x2000,
	UPF_BUGGY_UART = 0x4000, UPF_NO_TXEN_TEST = 0x8000, UPF_MAGIC_MULTIPLIER = 0x10000,
	UPF_CONS_FLOW = 0x800000, UPF_SHARE_IRQ = 0x1000000, UPF_FIXED_TYPE = 0x8000000,
	UPF_BOOT_AUTOCONF = 0x10000000, UPF_FIXED_PORT = 0x20000000, UPF_DEAD = 0x40000000,
	UPF_IOREMAP = 0x80000000u;
constexpr u32 UPF_USR_MASK = 0x3030, UPF_CHANGE_MASK = 0x17fff;

// Line flags.
constexpr u32 UIF_CHECK_CD = 0x02000000, UIF_CTS_FLOW = 0x04000000,
	UIF_NORMAL_ACTIVE = 0x20000000, UIF_SUSPENDED = 0x40000000, UIF_INITIALIZED = 0x80000000u;

constexpr int UART_XMIT_SIZE = 4096;
constexpr int WAKEUP_CHARS_UART = 256;
constexpr unsigned USF_CLOSING_WAIT_NONE = ~0u;

struct uart_counters {
	unsigned cts, dsr, rng, dcd, rx, tx, frame, overrun, parity, brk, buf_overrun;
};

struct uart_port_ops {
	unsigned (*tx_empty)(uart_port_rec*);
	void (*set_mctrl)(uart_port_rec*, unsigned mctrl);
	unsigned (*get_mctrl)(uart_port_rec*);
	void (*stop_tx)(uart_port_rec*);
	void (*start_tx)(uart_port_rec*);
	void (*send_xchar)(uart_port_rec*, char);
	void (*stop_rx)(uart_port_rec*);
	void (*enable_ms)(uart_port_rec*);
	void (*break_ctl)(uart_port_rec*, int);
	int (*startup)(uart_port_rec*);
	void (*shutdown)(uart_port_rec*);
	void (*flush_buffer)(uart_port_rec*);
	void (*set_termios)(uart_port_rec*, termios* n, termios* old);
	void (*set_ldisc)(uart_port_rec*);
	void (*pm)(uart_port_rec*, unsigned state, unsigned oldstate);
	int (*set_wake)(uart_port_rec*, unsigned state);
	const char* (*type)(uart_port_rec*);
	void (*release_port)(uart_port_rec*);
	int (*request_port)(uart_port_rec*);
	void (*config_port)(uart_port_rec*, int flags);
	int (*verify_port)(uart_port_rec*, struct serial_info*);
	int (*ioctl)(uart_port_rec*, unsigned, unsigned long);
};
constexpr int UART_CONFIG_TYPE = 1, UART_CONFIG_IRQ = 2;

// The generic port record; UART drivers embed it first in their own.
struct uart_port_rec {
	spinlock_t lock;
	unsigned long iobase;
	u8* membase;
	unsigned (*serial_in)(uart_port_rec*, int offset);
	void (*serial_out)(uart_port_rec*, int offset, int value);
	unsigned irq;
	unsigned uartclk;
	unsigned fifosize;
	u8 x_char;
	u8 regshift;
	u8 iotype;
	u8 unused1;
	unsigned read_status_mask;
	unsigned ignore_status_mask;
	uart_line_state* state;
	uart_counters icount;
	console* cons;
	u32 flags;
	unsigned mctrl;
	unsigned timeout;
	unsigned type;
	const uart_port_ops* ops;
	unsigned custom_divisor;
	unsigned line;
	phys_addr_t mapbase;
	device* dev;
	u8 hub6;
	u8 suspended;
	void* private_data;
};

struct circ_buf {
	u8* buf;
	int head;
	int tail;
};

struct uart_line_state {
	unsigned close_delay;   // ms
	unsigned closing_wait;  // ms
	int count __guarded_by(line_mutex);
	int pm_state;
	tty_port port;
	circ_buf xmit;
	u32 flags;
	tasklet tlet;
	waitqueue_head delta_msr_wait;
	uart_port_rec* uart_port;
	mutex line_mutex;
};

struct uart_driver_rec {
	void* owner;
	const char* driver_name;
	const char* dev_name;
	int major;
	int minor;
	int nr;
	console* cons;
	uart_line_state* state;
	tty_driver* tty_drv;
};

// The 48 used bytes of the serial-information record.
struct serial_info {
	int type;
	int line;
	unsigned port;
	int irq;
	int flags;
	int xmit_fifo_size;
	int custom_divisor;
	int baud_base;
	u16 close_delay;
	u8 io_type;
	u8 reserved_char;
	int hub6;
	u16 closing_wait;
	u16 closing_wait2;
	u32 iomem_base;
	u16 iomem_reg_shift;
	unsigned port_high;
	unsigned long iomap_base;
};
static_assert(sizeof(serial_info) == 60);

[[nodiscard]] int uart_register_driver(uart_driver_rec* drv);
void uart_unregister_driver(uart_driver_rec* drv);
[[nodiscard]] int uart_add_one_port(uart_driver_rec* drv, uart_port_rec* port);
int uart_remove_one_port(uart_driver_rec* drv, uart_port_rec* port);
int uart_match_port(const uart_port_rec* a, const uart_port_rec* b);
void uart_update_timeout(uart_port_rec* port, unsigned cflag, unsigned baud);
unsigned uart_get_divisor(uart_port_rec* port, unsigned baud);
unsigned uart_get_baud_rate(uart_port_rec* port, termios* n, termios* old, unsigned min, unsigned max);
void uart_parse_options(const char* options, int* baud, int* parity, int* bits, int* flow);
int uart_set_options(uart_port_rec* port, console* co, int baud, int parity, int bits, int flow);
void uart_write_wakeup(uart_port_rec* port);
int uart_suspend_port(uart_driver_rec* drv, uart_port_rec* port);
int uart_resume_port(uart_driver_rec* drv, uart_port_rec* port);
tty_driver* uart_console_device(console* co, int* index);
void uart_handle_dcd_change(uart_port_rec* port, unsigned status);
void uart_handle_cts_change(uart_port_rec* port, unsigned status);
int uart_proc_text(uart_driver_rec* drv, char* buf, int size);

inline bool uart_circ_empty(const circ_buf* c) { return c->head == c->tail; }
inline int uart_circ_chars_pending(const circ_buf* c) { return (c->head - c->tail) & (UART_XMIT_SIZE - 1); }
inline bool uart_tx_stopped(uart_port_rec* port)
{
	tty* tp = port->state->port.tp;
	return tp && (tp->stopped || tp->hw_stopped);
}

// Writes count characters through putchar, a line feed preceded by a
// carriage return, as every serial console wants.
void uart_console_write(uart_port_rec* port, const char* s, unsigned count,
			void (*putchar)(uart_port_rec*, int));
