// The 8250 driver and serial core: the legacy slots QEMU answers, the
// serial console behind /dev/console, divisor and option helpers; and, in
// a boot with a second -serial, a plain serial line on ttyS1 through the
// host chardev (the CTest wrapper feeds its input and checks its output).
#include <zuvex/console.h>
#include <zuvex/cred.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/ktest.h>
#include <zuvex/sched.h>
#include <zuvex/serial/8250.h>
#include <zuvex/serial/serial_core.h>
#include <zuvex/serial/serial_reg.h>
#include <zuvex/string.h>
#include <zuvex/syscalls.h>
#include <zuvex/tty.h>
#include <zuvex/device.h>
#include <zuvex/completion.h>
#include <zuvex/kthread.h>
#include <zuvex/proc.h>
#include <zuvex/signal.h>
#include "private_root.h"

namespace {

void test_legacy_slots_detected(ktest_ctx* t)
{
	KT_EXPECT_STREQ(t, serial8250_port_type_name(0), "16550A");
	KT_EXPECT_STREQ(t, serial8250_port_type_name(2), "unknown");
	KT_EXPECT_STREQ(t, serial8250_port_type_name(3), "unknown");
}

void test_divisor_and_timeout_table(ktest_ctx* t)
{
	uart_port_rec p = {};
	p.uartclk = 1843200;
	p.fifosize = 16;
	struct { unsigned baud, quot; } q[] = { { 115200, 1 }, { 9600, 12 }, { 50, 2304 }, { 38400, 3 } };
	for (auto& c : q)
		KT_EXPECT_EQ(t, uart_get_divisor(&p, c.baud), c.quot);
	p.flags = UPF_SPD_CUST;
	p.custom_divisor = 7;
	KT_EXPECT_EQ(t, uart_get_divisor(&p, 38400), 7u);
	uart_update_timeout(&p, CS8, 9600);
	KT_EXPECT_EQ(t, p.timeout, 1000u * 16 * 10 / 9600 + 20);
	uart_update_timeout(&p, CS7 | PARENB | CSTOPB, 115200);
	KT_EXPECT_EQ(t, p.timeout, 1000u * 16 * 11 / 115200 + 20);
}

void test_baud_selection_falls_back(ktest_ctx* t)
{
	uart_port_rec p = {};
	p.uartclk = 1843200;
	termios n = {}, old = {};
	n.c_cflag = B9600;
	KT_EXPECT_EQ(t, uart_get_baud_rate(&p, &n, nullptr, 0, 115200), 9600u);
	tty_termios_encode_baud_rate(&n, 230400, 230400);
	old.c_cflag = B19200;
	KT_EXPECT_EQ(t, uart_get_baud_rate(&p, &n, &old, 0, 115200), 19200u);
	tty_termios_encode_baud_rate(&n, 230400, 230400);
	KT_EXPECT_EQ(t, uart_get_baud_rate(&p, &n, nullptr, 0, 115200), 9600u);
	n.c_cflag = B0;   // hang-up speed: 9600 for the hardware, the settings keep 0
	KT_EXPECT_EQ(t, uart_get_baud_rate(&p, &n, nullptr, 0, 115200), 9600u);
	KT_EXPECT_EQ(t, n.c_cflag & CBAUD, 0u);
}

void test_console_options_parse(ktest_ctx* t)
{
	struct { const char* s; int baud, parity, bits, flow; } cases[] = {
		{ "115200n8r", 115200, 'n', 8, 'r' },
		{ "9600", 9600, 'n', 8, 'n' },
		{ "38400e7", 38400, 'e', 7, 'n' },
	};
	for (auto& c : cases) {
		int baud = 0, parity = 'n', bits = 8, flow = 'n';
		uart_parse_options(c.s, &baud, &parity, &bits, &flow);
		KT_EXPECT_EQ(t, baud, c.baud);
		KT_EXPECT_EQ(t, parity, c.parity);
		KT_EXPECT_EQ(t, bits, c.bits);
		KT_EXPECT_EQ(t, flow, c.flow);
	}
}

void test_dev_console_is_ttyS0_without_ctty(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	KT_ASSERT_EQ(t, sys_mknod(ktest_kbuf("/console"), S_IFCHR | 0600, (5 << 8) | 1), 0);
	tty* before = task_ctty(current);
	file* f = filp_open("/console", O_RDWR, 0);
	KT_ASSERT(t, !IS_ERR(f));
	tty* tp = file_tty(f);
	KT_EXPECT_STREQ(t, tp->name, "ttyS0");
	// The console took the boot console's 115200 baud (not the 9600 of a
	// console without options), and the first open starts from it.
	KT_EXPECT_EQ(t, tp->termios_p->c_ospeed, 115200u);
	KT_EXPECT(t, task_ctty(current) == before);
	KT_EXPECT(t, !(f->f_flags & O_NONBLOCK));
	const char msg[] = "console line through /dev/console\n";
	KT_EXPECT_EQ(t, f->f_op->write(f, ktest_kbuf(msg), sizeof(msg) - 1, &f->f_pos), static_cast<ssize_t>(sizeof(msg) - 1));
	tty_wait_until_sent(tp, 1000);
	KT_EXPECT_EQ(t, filp_close(f, nullptr), 0);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/console")), 0);
}

struct line_holder {
	uart_line_state* st;
	completion held;
};

int hold_line(void* p)
{
	auto* h = static_cast<line_holder*>(p);
	mutex_lock(&h->st->line_mutex);
	complete(&h->held);
	// Held until somebody waits for it: the open, or the release of an
	// open that gave up at once.
	while (atomic_read(&h->st->line_mutex.count) >= 0)
		schedule_timeout_uninterruptible(1);
	mutex_unlock(&h->st->line_mutex);
	return 0;
}

// A second open of the console that waits for the line (another task holds
// its mutex: a closer waiting for the output to drain) and is cut short by
// a signal: its release gave back a count the open never took, the line went
// down under the first opener, and every later write through it failed with
// EIO while the kernel's own messages still came out.
void test_open_cut_by_a_signal_shut_the_console_line_down(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	KT_ASSERT_EQ(t, sys_mknod(ktest_kbuf("/console"), S_IFCHR | 0600, (5 << 8) | 1), 0);
	file* f = filp_open("/console", O_RDWR, 0);
	KT_ASSERT(t, !IS_ERR(f));
	tty* tp = file_tty(f);
	auto* st = static_cast<uart_line_state*>(tp->driver_data);
	int count = unguarded_read(st->count);
	line_holder h = { st, {} };
	init_completion(&h.held);
	task_struct* th = kthread_run(hold_line, &h, "ktest-line");
	KT_ASSERT(t, !IS_ERR(th));
	wait_for_completion(&h.held);
	// The signal is taken for this test only: the suites after it find the
	// thread's signal settings as they were.
	const sigset_t blocked = current->blocked;
	const k_sigaction action = current->sighand->action[SIGUSR1 - 1];
	KT_EXPECT_EQ(t, allow_signal(SIGUSR1), 0);
	KT_EXPECT_EQ(t, send_sig(SIGUSR1, current, 1), 0);
	file* g = filp_open("/console", O_RDWR, 0);
	flush_signals(current);
	current->sighand->action[SIGUSR1 - 1] = action;
	current->blocked = blocked;
	if (!IS_ERR(g))
		KT_EXPECT_EQ(t, filp_close(g, nullptr), 0);
	KT_EXPECT_EQ(t, unguarded_read(st->count), count);
	KT_EXPECT(t, !test_bit(TTY_IO_ERROR, &tp->flags));
	const char msg[] = "console line after an interrupted open\n";
	KT_EXPECT_EQ(t, f->f_op->write(f, ktest_kbuf(msg), sizeof(msg) - 1, &f->f_pos), static_cast<ssize_t>(sizeof(msg) - 1));
	tty_wait_until_sent(tp, 1000);
	KT_EXPECT_EQ(t, filp_close(f, nullptr), 0);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/console")), 0);
}

void test_unknown_slot_opens_but_io_fails(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	KT_ASSERT_EQ(t, sys_mknod(ktest_kbuf("/ttyS3"), S_IFCHR | 0600, (4 << 8) | 67), 0);
	file* f = filp_open("/ttyS3", O_RDWR | O_NOCTTY, 0);
	KT_ASSERT(t, !IS_ERR(f));
	char c = 'x';
	KT_EXPECT_EQ(t, f->f_op->write(f, ktest_kbuf(&c), 1, &f->f_pos), -EIO);
	KT_EXPECT_EQ(t, f->f_op->read(f, ktest_kbuf(&c), 1, &f->f_pos), -EIO);
	KT_EXPECT_EQ(t, filp_close(f, nullptr), 0);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/ttyS3")), 0);
}

// ttyS1 as a plain line: the host feeds "ab", DEL, "c", CR and then
// "raw!"; the guest reads the canonical line, switches to raw mode and
// answers so the wrapper can check the wire.
void test_ttyS1_plain_line(ktest_ctx* t)
{
	KT_ASSERT(t, !strcmp(serial8250_port_type_name(1), "16550A"));
	private_root root(t);
	KT_ASSERT(t, root.ok());
	KT_ASSERT_EQ(t, sys_mknod(ktest_kbuf("/ttyS1"), S_IFCHR | 0600, (4 << 8) | 65), 0);
	file* f = filp_open("/ttyS1", O_RDWR | O_NOCTTY, 0);
	KT_ASSERT(t, !IS_ERR(f));
	tty* tp = file_tty(f);
	KT_EXPECT_STREQ(t, tp->name, "ttyS1");
	KT_EXPECT_EQ(t, tp->termios_p->c_ospeed, 9600u);
	printk(KERN_INFO "ktest: ttyS1 ready\n");
	char buf[64] = {};
	ssize_t n = f->f_op->read(f, ktest_kbuf(buf), sizeof(buf) - 1, &f->f_pos);
	KT_EXPECT_EQ(t, n, 3);
	KT_EXPECT_STREQ(t, buf, "ac\n");
	termios tm = *tp->termios_p;
	tm.c_lflag &= ~(ICANON | ECHO);
	tm.c_cc[VMIN] = 4;
	tm.c_cc[VTIME] = 0;
	KT_EXPECT_EQ(t, tty_mode_ioctl(tp, f, TCSETS, reinterpret_cast<unsigned long>(&tm)), 0);
	memset(buf, 0, sizeof(buf));
	n = f->f_op->read(f, ktest_kbuf(buf), 4, &f->f_pos);
	KT_EXPECT_EQ(t, n, 4);
	KT_EXPECT_STREQ(t, buf, "raw!");
	const char reply[] = "guest says hello on ttyS1\n";
	KT_EXPECT_EQ(t, f->f_op->write(f, ktest_kbuf(reply), sizeof(reply) - 1, &f->f_pos), static_cast<ssize_t>(sizeof(reply) - 1));
	tty_wait_until_sent(tp, 2000);
	KT_EXPECT_EQ(t, filp_close(f, nullptr), 0);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/ttyS1")), 0);
}

// The serial-information rule: an unprivileged caller may touch only the
// speed and low-latency bits; an administrator more, within limits.
void test_set_serial_privilege_rule(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	KT_ASSERT_EQ(t, sys_mknod(ktest_kbuf("/ttyS3"), S_IFCHR | 0600, (4 << 8) | 67), 0);
	file* f = filp_open("/ttyS3", O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
	KT_ASSERT(t, !IS_ERR(f));
	auto arg = [](serial_info* si) { return reinterpret_cast<unsigned long>(si); };
	serial_info base = {};
	KT_ASSERT_EQ(t, tty_ioctl(f, TIOCGSERIAL, arg(&base)), 0L);

	cred* user = prepare_creds();
	KT_ASSERT(t, user != nullptr);
	user->uid = user->euid = user->suid = user->fsuid = 1000;
	user->effective = user->permitted = user->inheritable = cap_empty_set();
	struct row { const char* what; void (*edit)(serial_info*); long want; };
	const row user_rows[] = {
		{ "skip-test flag", [](serial_info* s) { s->flags |= 0x40; }, -EPERM },
		{ "irq", [](serial_info* s) { s->irq = 5; }, -EPERM },
		{ "io base", [](serial_info* s) { s->port += 8; }, -EPERM },
		{ "base baud", [](serial_info* s) { s->baud_base /= 2; }, -EPERM },
		{ "close delay", [](serial_info* s) { s->close_delay += 1; }, -EPERM },
		{ "speed and low latency", [](serial_info* s) { s->flags |= 0x2010; s->custom_divisor = 3; }, 0 },
	};
	const cred* saved = override_creds(user);
	for (auto& r : user_rows) {
		serial_info si = base;
		r.edit(&si);
		long got = tty_ioctl(f, TIOCSSERIAL, arg(&si));
		if (got != r.want)
			ktest_fail(t, __FILE__, __LINE__, "user %s: %ld, want %ld", r.what, got, r.want);
	}
	revert_creds(saved);
	put_cred(user);
	serial_info now = {};
	KT_ASSERT_EQ(t, tty_ioctl(f, TIOCGSERIAL, arg(&now)), 0L);
	KT_EXPECT_EQ(t, now.flags, base.flags | 0x2010);
	KT_EXPECT_EQ(t, now.custom_divisor, 3);
	KT_EXPECT_EQ(t, now.irq, base.irq);

	const row admin_rows[] = {
		{ "irq out of range", [](serial_info* s) { s->irq = 16; }, -EINVAL },
		{ "base baud below 9600", [](serial_info* s) { s->baud_base = 4800; }, -EINVAL },
		{ "delays, fifo and flags", [](serial_info* s) {
			s->close_delay = 7; s->closing_wait = 65535; s->xmit_fifo_size = 8;
			s->flags = (s->flags & ~0x3030) | 0x40 | 0x800000; s->custom_divisor = 0; }, 0 },
	};
	for (auto& r : admin_rows) {
		serial_info si = base;
		r.edit(&si);
		long got = tty_ioctl(f, TIOCSSERIAL, arg(&si));
		if (got != r.want)
			ktest_fail(t, __FILE__, __LINE__, "admin %s: %ld, want %ld", r.what, got, r.want);
	}
	KT_ASSERT_EQ(t, tty_ioctl(f, TIOCGSERIAL, arg(&now)), 0L);
	KT_EXPECT_EQ(t, now.close_delay, 7);
	KT_EXPECT_EQ(t, now.closing_wait, 65535);
	KT_EXPECT_EQ(t, now.xmit_fifo_size, 8);
	// Bits outside the changeable set are not taken.
	KT_EXPECT_EQ(t, now.flags, (base.flags & ~0x3030) | 0x40);

	// A second opener makes a port change unsafe.
	file* g = filp_open("/ttyS3", O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
	KT_ASSERT(t, !IS_ERR(g));
	serial_info si = now;
	si.irq = base.irq == 5 ? 6 : 5;
	KT_EXPECT_EQ(t, tty_ioctl(f, TIOCSSERIAL, arg(&si)), static_cast<long>(-EBUSY));
	KT_EXPECT_EQ(t, filp_close(g, nullptr), 0);
	// Put the slot back as it was.
	KT_EXPECT_EQ(t, tty_ioctl(f, TIOCSSERIAL, arg(&base)), 0L);
	KT_EXPECT_EQ(t, filp_close(f, nullptr), 0);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/ttyS3")), 0);
}

// A fake port for the information file: fixed line status, and a power
// hook that records the states it was put in.
int fake_pm_calls;
unsigned fake_pm_last;
const uart_port_ops fake_info_ops = {
	.get_mctrl = [](uart_port_rec*) -> unsigned { return TIOCM_CTS | TIOCM_CAR; },
	.pm = [](uart_port_rec*, unsigned state, unsigned) { fake_pm_calls++; fake_pm_last = state; },
	.type = [](uart_port_rec*) -> const char* { return "FAKE"; },
};

void test_info_file_counters_and_signals(ktest_ctx* t)
{
	uart_port_rec ports[2] = {};
	ports[0].type = 99;
	ports[0].iobase = 0x2e8;
	ports[0].irq = 3;
	ports[0].ops = &fake_info_ops;
	ports[0].mctrl = TIOCM_RTS | TIOCM_DTR;
	ports[0].icount.tx = 12;
	ports[0].icount.rx = 5;
	ports[0].icount.parity = 2;
	ports[0].icount.overrun = 1;
	ports[1].iotype = UPIO_MEM;
	ports[1].mapbase = 0xfe001000;
	ports[1].irq = 7;
	ports[1].ops = &fake_info_ops;
	static uart_line_state states[2];
	states[0] = {};
	states[1] = {};
	states[0].uart_port = &ports[0];
	states[0].pm_state = 3;
	states[1].uart_port = &ports[1];
	uart_driver_rec drv = {};
	drv.nr = 2;
	drv.state = states;
	static char buf[4096 + 128];
	fake_pm_calls = 0;
	uart_proc_text(&drv, buf, sizeof(buf));
	KT_EXPECT_STREQ(t, buf, "serinfo:1.0 driver revision:\n"
		"0: uart:FAKE port:000002E8 irq:3 tx:12 rx:5 pe:2 oe:1 RTS|CTS|DTR|CD\n"
		"1: uart:unknown mmio:0xFE001000 irq:7\n");
	// Powered on for the read, then back to sleep.
	KT_EXPECT_EQ(t, fake_pm_calls, 2);
	KT_EXPECT_EQ(t, fake_pm_last, 3u);
	KT_EXPECT_EQ(t, states[0].pm_state, 3);

	ports[0].mctrl = 0;
	cred* user = prepare_creds();
	KT_ASSERT(t, user != nullptr);
	user->effective = user->permitted = user->inheritable = cap_empty_set();
	const cred* saved = override_creds(user);
	uart_proc_text(&drv, buf, sizeof(buf));
	revert_creds(saved);
	put_cred(user);
	KT_EXPECT_STREQ(t, buf, "serinfo:1.0 driver revision:\n"
		"0: uart:FAKE port:000002E8 irq:3\n"
		"1: uart:unknown mmio:0xFE001000 irq:7\n");
}

// A fake port that logs the operations suspend and resume make.
char pm_log[64];
void pm_note(char c)
{
	size_t n = strlen(pm_log);
	if (n + 1 < sizeof(pm_log)) {
		pm_log[n] = c;
		pm_log[n + 1] = 0;
	}
}
unsigned pm_mctrl_last;
const uart_port_ops fake_pm_ops = {
	.tx_empty = [](uart_port_rec*) -> unsigned { return 1; },
	.set_mctrl = [](uart_port_rec*, unsigned m) { pm_mctrl_last = m; pm_note('m'); },
	.get_mctrl = [](uart_port_rec*) -> unsigned { return 0; },
	.stop_tx = [](uart_port_rec*) { pm_note('t'); },
	.start_tx = [](uart_port_rec*) { pm_note('T'); },
	.stop_rx = [](uart_port_rec*) { pm_note('r'); },
	.startup = [](uart_port_rec*) -> int { pm_note('S'); return 0; },
	.shutdown = [](uart_port_rec*) { pm_note('D'); },
	.pm = [](uart_port_rec*, unsigned state, unsigned) { pm_note(state ? 'p' : 'P'); },
};

void test_suspend_and_resume_restart_an_open_line(ktest_ctx* t)
{
	uart_port_rec port = {};
	port.type = 99;
	port.ops = &fake_pm_ops;
	port.mctrl = TIOCM_RTS | TIOCM_DTR;
	static uart_line_state st;
	st = {};
	mutex_init(&st.line_mutex);
	st.uart_port = &port;
	st.flags = UIF_INITIALIZED;
	uart_driver_rec drv = {};
	drv.nr = 1;
	drv.state = &st;
	drv.dev_name = "ttyF";
	pm_log[0] = 0;
	KT_EXPECT_EQ(t, uart_suspend_port(&drv, &port), 0);
	KT_EXPECT_STREQ(t, pm_log, "tmrDp");
	KT_EXPECT_EQ(t, pm_mctrl_last, 0u);
	KT_EXPECT_EQ(t, st.flags & (UIF_INITIALIZED | UIF_SUSPENDED), UIF_SUSPENDED);
	KT_EXPECT_EQ(t, port.suspended, 1);
	KT_EXPECT_EQ(t, st.pm_state, 3);

	pm_log[0] = 0;
	KT_EXPECT_EQ(t, uart_resume_port(&drv, &port), 0);
	KT_EXPECT_STREQ(t, pm_log, "PmSmT");
	KT_EXPECT_EQ(t, pm_mctrl_last, TIOCM_RTS | TIOCM_DTR);
	KT_EXPECT_EQ(t, st.flags & (UIF_INITIALIZED | UIF_SUSPENDED), UIF_INITIALIZED);
	KT_EXPECT_EQ(t, port.suspended, 0);
	KT_EXPECT_EQ(t, st.pm_state, 0);

	// A line that was not started is only powered down and up again.
	st.flags = 0;
	pm_log[0] = 0;
	KT_EXPECT_EQ(t, uart_suspend_port(&drv, &port), 0);
	KT_EXPECT_EQ(t, uart_resume_port(&drv, &port), 0);
	KT_EXPECT_STREQ(t, pm_log, "p");
	KT_EXPECT_EQ(t, st.flags, 0u);
}

int match_name(device* d, void* name) { return !strcmp(dev_name(d), static_cast<const char*>(name)); }

void test_class_devices_and_platform_parent(ktest_ctx* t)
{
	KT_ASSERT(t, tty_class);
	const char* names[] = { "tty", "console", "ptmx", "ttyS0", "ttyS1", "ttyS2", "ttyS3" };
	const u32 devts[] = { MKDEV(5, 0), MKDEV(5, 1), MKDEV(5, 2), MKDEV(4, 64), MKDEV(4, 65), MKDEV(4, 66), MKDEV(4, 67) };
	for (unsigned i = 0; i < array_size(names); i++) {
		device* d = class_find_device(tty_class, nullptr, const_cast<char*>(names[i]), match_name);
		if (!d) {
			ktest_fail(t, __FILE__, __LINE__, "no tty class device %s", names[i]);
			continue;
		}
		KT_EXPECT_EQ(t, d->devt, devts[i]);
		if (i >= 3) {
			KT_EXPECT(t, d->parent && !strcmp(dev_name(d->parent), "serial8250"));
		}
		put_device(d);
	}
}

} // namespace

// A port registered with accessors of its own (a register file here):
// the console's writes must go through them, not to the I/O ports.
struct fake_uart {
	u8 reg[8];
	char tx[32];
	int ntx, lsr_reads;
} fake;

unsigned fake_in(uart_port_rec*, int off)
{
	if (off == UART_LSR) {
		fake.lsr_reads++;
		return UART_LSR_THRE | UART_LSR_TEMT;
	}
	return off == UART_IIR ? 1 : fake.reg[off & 7];
}

void fake_out(uart_port_rec*, int off, int v)
{
	if (off == UART_TX && !(fake.reg[UART_LCR] & UART_LCR_DLAB) && fake.ntx < 31)
		fake.tx[fake.ntx++] = static_cast<char>(v);
	else
		fake.reg[off & 7] = static_cast<u8>(v);
}

void test_console_write_uses_a_ports_own_accessors(ktest_ctx* t)
{
	console* serial = nullptr;
	for (console* c = console_drivers; c; c = c->next)
		if (!strcmp(c->name, "ttyS"))
			serial = c;
	KT_ASSERT(t, serial);
	uart_port_rec p = {};
	p.iobase = 0x3e8;
	p.uartclk = 1843200;
	p.iotype = UPIO_PORT;
	p.flags = UPF_FIXED_TYPE | UPF_SKIP_TEST;
	p.type = 4;   // the 16550A, as TIOCGSERIAL numbers the types
	p.serial_in = fake_in;
	p.serial_out = fake_out;
	memset(&fake, 0, sizeof(fake));
	int line = serial8250_register_port(&p);
	KT_ASSERT(t, line >= 0);
	fake.ntx = 0;
	fake.lsr_reads = 0;
	fake.reg[UART_IER] = 0x05;
	console co = *serial;
	co.index = static_cast<s16>(line);
	co.write(&co, "a\nb", 3);
	KT_EXPECT_EQ(t, fake.ntx, 4);
	KT_EXPECT(t, !memcmp(fake.tx, "a\r\nb", 4));
	// One wait per character and the final one for an empty transmitter.
	KT_EXPECT_EQ(t, fake.lsr_reads, 5);
	KT_EXPECT_EQ(t, fake.reg[UART_IER], 0x05);
	serial8250_unregister_port(line);
}

KTEST_SUITE(serial8250,
	KTEST_CASE(test_class_devices_and_platform_parent),
	KTEST_CASE(test_legacy_slots_detected),
	KTEST_CASE(test_divisor_and_timeout_table),
	KTEST_CASE(test_baud_selection_falls_back),
	KTEST_CASE(test_console_options_parse),
	KTEST_CASE(test_dev_console_is_ttyS0_without_ctty),
	KTEST_CASE(test_open_cut_by_a_signal_shut_the_console_line_down),
	KTEST_CASE(test_unknown_slot_opens_but_io_fails),
	KTEST_CASE(test_set_serial_privilege_rule),
	KTEST_CASE(test_info_file_counters_and_signals),
	KTEST_CASE(test_suspend_and_resume_restart_an_open_line),
	KTEST_CASE(test_console_write_uses_a_ports_own_accessors));

// Needs the second serial port and its fed input; the serial-line CTest
// case names it.
KTEST_SUITE_ENABLED(serial8250_line, [] { return serial8250_port_type(1) != 0; },
	KTEST_CASE(test_ttyS1_plain_line));
