// Serial core: the terminal operations every UART driver shares (open with
// carrier wait, close with drain, the transmit ring, flow control, modem
// lines and serial ioctls), baud selection and the console helpers.
#include <zuvex/irq.h>
#include <zuvex/bitops.h>
#include <zuvex/capability.h>
#include <zuvex/console.h>
#include <zuvex/delay.h>
#include <zuvex/device.h>
#include <zuvex/gfp.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/sched.h>
#include <zuvex/serial/serial_core.h>
#include <zuvex/slab.h>
#include <zuvex/smp_lock.h>
#include <zuvex/uaccess.h>

namespace {

// Sits between the tty layer and the UART drivers: tty calls come in through uart_ops, act on the
// line's state, and reach the chip through the port's ops. A driver calls uart_register_driver to
// create the lines, then uart_add_one_port to bind a port to one; until then opening that line
// fails. Written bytes wait in the xmit ring until the driver sends them, and drivers report back
// through uart_write_wakeup and the DCD and CTS handlers. line_mutex serialises open, close and
// setup, port->lock covers the ring and modem lines, and port_mutex is taken before line_mutex.
mutex port_mutex = { { 1 }, {}, { &port_mutex.wait_list, &port_mutex.wait_list } };

uart_line_state* line_of(tty* tp) { return static_cast<uart_line_state*>(tp->driver_data); }

// The caller holds port->lock. Transmission starts only when the ring has data and neither
// software nor CTS flow control has stopped the tty; uart_start is the variant that takes the lock
// itself.
void uart_start_locked(tty* tp)
{
	uart_line_state* st = line_of(tp);
	uart_port_rec* port = st->uart_port;
	if (!uart_circ_empty(&st->xmit) && st->xmit.buf && !tp->stopped && !tp->hw_stopped)
		port->ops->start_tx(port);
}

void uart_start(tty* tp)
{
	uart_port_rec* port = line_of(tp)->uart_port;
	unsigned long f = spin_lock_irqsave(&port->lock);
	uart_start_locked(tp);
	spin_unlock_irqrestore(&port->lock, f);
}

// Clearing comes before setting, so a bit named in both masks ends up on: set RTS with clear
// RTS|DTR leaves RTS raised and DTR dropped. The driver is called only when the cached value
// really changes.
void uart_update_mctrl(uart_port_rec* port, unsigned set, unsigned clear)
{
	unsigned long f = spin_lock_irqsave(&port->lock);
	unsigned old = port->mctrl;
	port->mctrl = (old & ~clear) | set;
	if (old != port->mctrl)
		port->ops->set_mctrl(port, port->mctrl);
	spin_unlock_irqrestore(&port->lock, f);
}
void uart_set_mctrl(uart_port_rec* p, unsigned s) { uart_update_mctrl(p, s, 0); }
void uart_clear_mctrl(uart_port_rec* p, unsigned c) { uart_update_mctrl(p, 0, c); }

// Besides programming the hardware, this derives two line flags from c_cflag: UIF_CTS_FLOW makes
// uart_handle_cts_change act on CTS, and UIF_CHECK_CD makes uart_handle_dcd_change act on carrier.
// A null old means there are no earlier settings to fall back on.
void uart_change_speed(uart_line_state* st, termios* old)
{
	tty* tp = st->port.tp;
	uart_port_rec* port = st->uart_port;
	if (!tp || !tp->termios_p || port->type == 0)
		return;
	termios* t = tp->termios_p;
	if (t->c_cflag & CRTSCTS)
		st->flags |= UIF_CTS_FLOW;
	else
		st->flags &= ~UIF_CTS_FLOW;
	if (t->c_cflag & CLOCAL)
		st->flags &= ~UIF_CHECK_CD;
	else
		st->flags |= UIF_CHECK_CD;
	port->ops->set_termios(port, t, old);
}

// The hook runs only on a change of state. Lines start at -1, which matches neither 0 (in use) nor
// 3 (idle), so the first request gets through. The state is recorded even for drivers without a
// hook.
void uart_pm(uart_line_state* st, int pm_state)
{
	uart_port_rec* port = st->uart_port;
	if (st->pm_state != pm_state) {
		if (port->ops->pm)
			port->ops->pm(port, pm_state, st->pm_state);
		st->pm_state = pm_state;
	}
}

// A return of 0 does not prove that the port works. With type 0, or when the driver's startup
// fails for a CAP_SYS_ADMIN caller, the open goes on with TTY_IO_ERROR still set, which leaves
// TIOCSSERIAL usable to configure the port. Test UIF_INITIALIZED to learn whether the hardware
// runs.
int uart_startup(uart_line_state* st, bool init_hw)
{
	uart_port_rec* port = st->uart_port;
	tty* tp = st->port.tp;
	if (st->flags & UIF_INITIALIZED)
		return 0;
	set_bit(TTY_IO_ERROR, &tp->flags);
	if (port->type == 0)
		return 0;
	// The page survives a failed startup and is reused by the next attempt; uart_shutdown frees
	// it.
	if (!st->xmit.buf) {
		unsigned long page = get_zeroed_page(GFP_KERNEL);
		if (!page)
			return -ENOMEM;
		st->xmit.buf = reinterpret_cast<u8*>(page);
	}
	st->xmit.head = st->xmit.tail = 0;
	int retval = port->ops->startup(port);
	if (retval == 0) {
		if (init_hw) {
			uart_change_speed(st, nullptr);
			if (tp->termios_p->c_cflag & CBAUD)
				uart_set_mctrl(port, TIOCM_RTS | TIOCM_DTR);
		}
		// If CTS is already low there may be no further edge to stop output, so the tty is marked
		// stopped here. uart_handle_cts_change releases it once CTS rises.
		if (st->flags & UIF_CTS_FLOW) {
			unsigned long f = spin_lock_irqsave(&port->lock);
			if (!(port->ops->get_mctrl(port) & TIOCM_CTS))
				tp->hw_stopped = true;
			spin_unlock_irqrestore(&port->lock, f);
		}
		st->flags |= UIF_INITIALIZED;
		clear_bit(TTY_IO_ERROR, &tp->flags);
	}
	if (retval && capable(CAP_SYS_ADMIN))
		retval = 0;
	return retval;
}

// Works on a line that was never started or is already down: the hardware part depends on
// UIF_INITIALIZED, which is cleared first, and the ring page is freed only if present.
// TTY_IO_ERROR makes later ioctls fail until the next startup.
void uart_shutdown(uart_line_state* st)
{
	uart_port_rec* port = st->uart_port;
	tty* tp = st->port.tp;
	if (tp)
		set_bit(TTY_IO_ERROR, &tp->flags);
	if (st->flags & UIF_INITIALIZED) {
		st->flags &= ~UIF_INITIALIZED;
		// Without HUPCL the lines keep their level after close, so a modem is not told to hang up.
		// With no tty left there are no settings to consult, and the lines drop.
		if (!tp || (tp->termios_p->c_cflag & HUPCL))
			uart_clear_mctrl(port, TIOCM_DTR | TIOCM_RTS);
		wake_up_interruptible(&st->delta_msr_wait);
		port->ops->shutdown(port);
	}
	tasklet_kill(&st->tlet);
	if (st->xmit.buf) {
		free_page(reinterpret_cast<unsigned long>(st->xmit.buf));
		st->xmit.buf = nullptr;
	}
}

// Waits for carrier with line_mutex held on entry and on return, but released around schedule() so
// that a close or hangup can get in. While asleep the opener is counted in blocked_open instead of
// count, so that the last real user's close still sees zero. Both counts are restored on every
// exit, errors included, because uart_close gives one back.
int uart_block_til_ready(file* f, uart_line_state* st) __must_hold(st->line_mutex)
{
	uart_port_rec* port = st->uart_port;
	tty_port* tport = &st->port;
	wait_queue wait;
	init_wait(&wait);
	tport->blocked_open++;
	st->count--;
	for (;;) {
		// Queued before the conditions are tested: a wakeup that comes between the test and
		// schedule() then makes schedule() return instead of being lost.
		prepare_to_wait(&tport->open_wait, &wait, TASK_INTERRUPTIBLE);
		if (tty_hung_up_p(f) || !tport->tp)
			break;
		if (!(st->flags & UIF_INITIALIZED))
			break;
		// Carrier is not awaited for a non-blocking open, for a line set to ignore modem control,
		// or for a port that has no working hardware.
		if ((f->f_flags & O_NONBLOCK) || (tport->tp->termios_p->c_cflag & CLOCAL) ||
		    test_bit(TTY_IO_ERROR, &tport->tp->flags))
			break;
		// DTR tells the far end that someone wants the line. It is raised again on each pass, as a
		// hangup or close during the sleep may have dropped it.
		if (tport->tp->termios_p->c_cflag & CBAUD)
			uart_set_mctrl(port, TIOCM_DTR);
		unsigned long fl = spin_lock_irqsave(&port->lock);
		port->ops->enable_ms(port);
		unsigned mctrl = port->ops->get_mctrl(port);
		spin_unlock_irqrestore(&port->lock, fl);
		if (mctrl & TIOCM_CAR)
			break;
		mutex_unlock(&st->line_mutex);
		schedule();
		mutex_lock(&st->line_mutex);
		if (signal_pending(current))
			break;
	}
	finish_wait(&tport->open_wait, &wait);
	st->count++;
	tport->blocked_open--;
	if (signal_pending(current))
		return -ERESTARTSYS;
	if (!tport->tp || tty_hung_up_p(f))
		return -EAGAIN;
	return 0;
}

// Binds the tty to its line, powers the port up for the first opener, starts the hardware and
// waits for carrier. The termios settings are applied only afterwards, and only by the open that
// finds UIF_NORMAL_ACTIVE clear.
int uart_open(tty* tp, file* f)
{
	auto* drv = static_cast<uart_driver_rec*>(tp->driver->driver_state);
	int line = tp->index;
	if (line >= tp->driver->num)
		return -ENODEV;
	uart_line_state* st = drv->state + line;
	// The tty layer releases a failed open through uart_close, which gives
	// one count back: every way out of here has taken it first (a wait for
	// the mutex cut short by a signal took none, and its release then shut
	// the line down under the other openers, /dev/console among them).
	mutex_guard guard(&st->line_mutex);
	st->count++;
	tp->driver_data = st;
	if (!st->uart_port || (st->uart_port->flags & UPF_DEAD))
		return -ENXIO;
	st->uart_port->state = st;
	tp->low_latency = st->uart_port->flags & UPF_LOW_LATENCY;
	tp->alt_speed = 0;
	tty_port_tty_set(&st->port, tp);
	if (tty_hung_up_p(f)) {
		st->count--;
		return -EAGAIN;
	}
	if (st->count == 1)
		uart_pm(st, 0);
	int retval = uart_startup(st, false);
	if (retval == 0)
		retval = uart_block_til_ready(f, st);
	guard.unlock();
	if (retval == 0 && !(st->flags & UIF_NORMAL_ACTIVE)) {
		st->flags |= UIF_NORMAL_ACTIVE;
		uart_port_rec* port = st->uart_port;
		guard.lock();
		// The first open of a console line inherits the settings that uart_set_options chose, so a
		// console running at 115200 does not fall to the default 9600. Zeroing cflag makes this
		// happen once; later opens keep the tty's own settings.
		if (port->cons && port->cons->index == static_cast<int>(port->line) && port->cons->cflag) {
			tp->termios_p->c_cflag = port->cons->cflag;
			port->cons->cflag = 0;
		}
		if (!test_bit(TTY_IO_ERROR, &tp->flags)) {
			uart_change_speed(st, nullptr);
			if (tp->termios_p->c_cflag & CBAUD)
				uart_set_mctrl(port, TIOCM_RTS | TIOCM_DTR);
		}
	}
	return retval;
}

// Polls until the transmitter is empty, a signal arrives or the limit passes. A port without a
// type or FIFO size returns at once, which also keeps the division below from dividing by zero.
void uart_wait_until_sent(tty* tp, int timeout)
{
	uart_line_state* st = line_of(tp);
	uart_port_rec* port = st->uart_port;
	if (port->type == 0 || port->fifosize == 0)
		return;
	lock_kernel();
	// Takes off the 20 that uart_update_timeout adds, then polls at a fifth of one character's
	// time. A timeout of 36 with a 16-byte FIFO gives 16 / 16 / 5 = 0, which is raised to 1.
	long char_time = (static_cast<long>(port->timeout) - 20) / port->fifosize / 5;
	if (char_time == 0)
		char_time = 1;
	if (timeout && timeout < char_time)
		char_time = timeout;
	// Twice the port's timeout is the ceiling, and also the value used for a timeout of 0. With
	// port->timeout 36, a request of 50 is kept, while 0 or 500 becomes 72.
	long limit = (!timeout || static_cast<unsigned>(timeout) > 2 * port->timeout) ? 2 * port->timeout : timeout;
	unsigned long expire = jiffies + limit;
	while (!port->ops->tx_empty(port)) {
		schedule_timeout_interruptible(char_time);
		if (signal_pending(current) || time_after(jiffies, expire))
			break;
	}
	unlock_kernel();
}

// Each close gives back one count, and only the last goes on to drain and stop the port. A hung-up
// file returns early because uart_hangup has already zeroed the count and shut the line down.
void uart_close(tty* tp, file* f)
{
	uart_line_state* st = line_of(tp);
	if (!st)
		return;
	uart_port_rec* port = st->uart_port;
	mutex_lock(&st->line_mutex);
	if (tty_hung_up_p(f))
		goto done;
	// The tty's own count is believed over the line's: if this is the tty's last user, the line
	// must reach zero below, or the port would never be shut down.
	if (unguarded_read(tp->count) == 1 && st->count != 1) {
		printk(KERN_ERR "uart_close: bad serial port count; tty->count is 1, state->count is %d\n", st->count);
		st->count = 1;
	}
	if (--st->count < 0) {
		printk(KERN_ERR "uart_close: bad serial port count for %s: %d\n", tp->name, st->count);
		st->count = 0;
	}
	// The port is null when an open failed because no hardware was bound to the line, so there is
	// nothing to stop.
	if (st->count || !port)
		goto done;
	tp->closing = true;
	if (st->closing_wait != USF_CLOSING_WAIT_NONE)
		tty_wait_until_sent(tp, msecs_to_jiffies(st->closing_wait));
	// Input is stopped before the wait, so nothing new comes in while the last characters drain
	// from the chip.
	if (st->flags & UIF_INITIALIZED) {
		unsigned long fl = spin_lock_irqsave(&port->lock);
		port->ops->stop_rx(port);
		spin_unlock_irqrestore(&port->lock, fl);
		uart_wait_until_sent(tp, port->timeout);
	}
	uart_shutdown(st);
	tty_ldisc_flush(tp);
	tp->closing = false;
	tty_port_tty_set(&st->port, nullptr);
	// With openers still waiting, the line rests for close_delay milliseconds and stays powered.
	// Otherwise it is powered down, unless it is the console, which must still be able to print.
	if (st->port.blocked_open) {
		if (st->close_delay)
			msleep_interruptible(st->close_delay);
	} else if (!(port->cons && port->cons->index == static_cast<int>(port->line))) {
		uart_pm(st, 3);
	}
	st->flags &= ~UIF_NORMAL_ACTIVE;
	// Unless a signal is pending, the openers woken here find the line's tty cleared and return
	// -EAGAIN from uart_block_til_ready.
	wake_up_interruptible(&st->port.open_wait);
done:
	mutex_unlock(&st->line_mutex);
}

// Copies as much as fits and returns that number, which can be less than count or 0 when the ring
// is full. Without a ring page it returns 0.
int uart_write(tty* tp, const u8* buf, int count)
{
	uart_line_state* st = line_of(tp);
	if (!st) {
		printk(KERN_WARNING "WARNING: at drivers/serial/serial_core.cpp uart_write: no line state\n");
		return -46;   // EL3HLT
	}
	uart_port_rec* port = st->uart_port;
	circ_buf* circ = &st->xmit;
	if (!circ->buf)
		return 0;
	int ret = 0;
	unsigned long f = spin_lock_irqsave(&port->lock);
	for (;;) {
		// One slot stays unused so that head == tail can only mean empty, and the mask needs a
		// power-of-two size. With 4096 bytes, head 4090 and tail 10, space is 15 but only 6 bytes
		// remain before the end: the first pass copies 6 and wraps head to 0, the second copies 9.
		int space = (circ->tail - circ->head - 1) & (UART_XMIT_SIZE - 1);
		int to_end = UART_XMIT_SIZE - circ->head;
		int c = min_t(count, min_t(space, to_end));
		if (c <= 0)
			break;
		memcpy(circ->buf + circ->head, buf, c);
		circ->head = (circ->head + c) & (UART_XMIT_SIZE - 1);
		buf += c;
		count -= c;
		ret += c;
	}
	spin_unlock_irqrestore(&port->lock, f);
	// Called after the unlock because uart_start takes the same lock.
	uart_start(tp);
	return ret;
}

// Only queues the character; transmission waits for uart_flush_chars, so a run of characters can
// be queued before the hardware is started. Returns 0 when the ring is full, so the caller can
// tell that the character was not taken.
int uart_put_char(tty* tp, u8 ch)
{
	uart_line_state* st = line_of(tp);
	uart_port_rec* port = st->uart_port;
	circ_buf* circ = &st->xmit;
	if (!circ->buf)
		return 0;
	int ret = 0;
	unsigned long f = spin_lock_irqsave(&port->lock);
	if (((circ->tail - circ->head - 1) & (UART_XMIT_SIZE - 1)) != 0) {
		circ->buf[circ->head] = ch;
		circ->head = (circ->head + 1) & (UART_XMIT_SIZE - 1);
		ret = 1;
	}
	spin_unlock_irqrestore(&port->lock, f);
	return ret;
}

void uart_flush_chars(tty* tp) { uart_start(tp); }

int uart_write_room(tty* tp)
{
	uart_line_state* st = line_of(tp);
	return (st->xmit.tail - st->xmit.head - 1) & (UART_XMIT_SIZE - 1);
}

int uart_chars_in_buffer(tty* tp) { return uart_circ_chars_pending(&line_of(tp)->xmit); }

// Discards what is still in the ring and lets the driver drop its own pending data under the same
// lock, so that the two agree.
void uart_flush_buffer(tty* tp)
{
	uart_line_state* st = line_of(tp);
	if (!st)
		return;
	uart_port_rec* port = st->uart_port;
	unsigned long f = spin_lock_irqsave(&port->lock);
	st->xmit.head = st->xmit.tail = 0;
	if (port->ops->flush_buffer)
		port->ops->flush_buffer(port);
	spin_unlock_irqrestore(&port->lock, f);
	// Done after the unlock, since a woken line discipline may write again at once and uart_write
	// takes port->lock.
	tty_wakeup(tp);
}

// Sends a flow control character outside the ring. start_tx is called directly, as the checks in
// uart_start would hold the character back when the ring is empty or output is stopped. A ch of 0
// only clears a pending character.
void uart_send_xchar(tty* tp, char ch)
{
	uart_port_rec* port = line_of(tp)->uart_port;
	if (port->ops->send_xchar) {
		port->ops->send_xchar(port, ch);
		return;
	}
	port->x_char = ch;
	if (ch) {
		unsigned long f = spin_lock_irqsave(&port->lock);
		port->ops->start_tx(port);
		spin_unlock_irqrestore(&port->lock, f);
	}
}

void uart_throttle(tty* tp)
{
	uart_port_rec* port = line_of(tp)->uart_port;
	if (I_FLAG(tp, IXOFF))
		uart_send_xchar(tp, tty_cc(tp, VSTOP));
	if (C_FLAG(tp, CRTSCTS))
		uart_clear_mctrl(port, TIOCM_RTS);
}

void uart_unthrottle(tty* tp)
{
	uart_port_rec* port = line_of(tp)->uart_port;
	if (I_FLAG(tp, IXOFF)) {
		// A character still pending is the VSTOP that never went out. Dropping it is enough, since
		// the far end was not told to stop and needs no VSTART.
		if (port->x_char)
			port->x_char = 0;
		else
			uart_send_xchar(tp, tty_cc(tp, VSTART));
	}
	if (C_FLAG(tp, CRTSCTS))
		uart_set_mctrl(port, TIOCM_RTS);
}

void uart_stop(tty* tp)
{
	uart_port_rec* port = line_of(tp)->uart_port;
	unsigned long f = spin_lock_irqsave(&port->lock);
	port->ops->stop_tx(port);
	spin_unlock_irqrestore(&port->lock, f);
}

// Acts only on a line that finished a normal open, so a second hangup does nothing. The count is
// zeroed here for all users at once, and waiting openers are woken to notice that the tty is gone.
void uart_hangup(tty* tp)
{
	uart_line_state* st = line_of(tp);
	mutex_lock(&st->line_mutex);
	if (st->flags & UIF_NORMAL_ACTIVE) {
		uart_flush_buffer(tp);
		uart_shutdown(st);
		st->count = 0;
		st->flags &= ~UIF_NORMAL_ACTIVE;
		tty_port_tty_set(&st->port, nullptr);
		wake_up_interruptible(&st->port.open_wait);
		wake_up_interruptible(&st->delta_msr_wait);
	}
	mutex_unlock(&st->line_mutex);
}

int uart_break_ctl(tty* tp, int state)
{
	uart_line_state* st = line_of(tp);
	uart_port_rec* port = st->uart_port;
	mutex_lock(&st->line_mutex);
	if (port->type)
		port->ops->break_ctl(port, state);
	mutex_unlock(&st->line_mutex);
	return 0;
}

void uart_set_ldisc(tty* tp)
{
	uart_port_rec* port = line_of(tp)->uart_port;
	if (port->ops->set_ldisc)
		port->ops->set_ldisc(port);
}

int uart_tiocmget(tty* tp, file* f)
{
	uart_line_state* st = line_of(tp);
	uart_port_rec* port = st->uart_port;
	int result = -EIO;
	mutex_lock(&st->line_mutex);
	if (!tty_hung_up_p(f) && !test_bit(TTY_IO_ERROR, &tp->flags)) {
		// The output lines come from the cached mctrl, as last requested, and the input lines are
		// read from the hardware.
		result = port->mctrl;
		unsigned long fl = spin_lock_irqsave(&port->lock);
		result |= port->ops->get_mctrl(port);
		spin_unlock_irqrestore(&port->lock, fl);
	}
	mutex_unlock(&st->line_mutex);
	return result;
}

int uart_tiocmset(tty* tp, file* f, unsigned set, unsigned clear)
{
	uart_line_state* st = line_of(tp);
	int ret = -EIO;
	mutex_lock(&st->line_mutex);
	if (!tty_hung_up_p(f) && !test_bit(TTY_IO_ERROR, &tp->flags)) {
		uart_update_mctrl(st->uart_port, set, clear);
		ret = 0;
	}
	mutex_unlock(&st->line_mutex);
	return ret;
}

void uart_set_termios(tty* tp, termios* old)
{
	uart_line_state* st = line_of(tp);
	termios* t = tp->termios_p;
	constexpr u32 RELEVANT_IFLAG = IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK;
	// Changes that do not concern the hardware, such as echo or line editing, stop here, so the
	// port is not reprogrammed for them.
	if (old && t->c_cflag == old->c_cflag && t->c_ispeed == old->c_ispeed &&
	    t->c_ospeed == old->c_ospeed && !((t->c_iflag ^ old->c_iflag) & RELEVANT_IFLAG))
		return;
	uart_change_speed(st, old);
	uart_port_rec* port = st->uart_port;
	u32 cflag = t->c_cflag;
	// Going to B0 means hang up, so both lines drop; the next block raises them when a real speed
	// returns.
	if (old && (old->c_cflag & CBAUD) && !(cflag & CBAUD))
		uart_clear_mctrl(port, TIOCM_RTS | TIOCM_DTR);
	if (old && !(old->c_cflag & CBAUD) && (cflag & CBAUD)) {
		unsigned mask = TIOCM_DTR;
		// While the tty is throttled under CRTSCTS, RTS must stay low to hold off the sender;
		// uart_unthrottle raises it later.
		if (!(cflag & CRTSCTS) || !test_bit(TTY_THROTTLED, &tp->flags))
			mask |= TIOCM_RTS;
		uart_set_mctrl(port, mask);
	}
	// With CTS flow control off, uart_handle_cts_change ignores CTS, so a tty stopped by it would
	// never resume unless released here. The lock is already held, hence uart_start_locked.
	if (old && (old->c_cflag & CRTSCTS) && !(cflag & CRTSCTS)) {
		unsigned long f = spin_lock_irqsave(&port->lock);
		tp->hw_stopped = false;
		uart_start_locked(tp);
		spin_unlock_irqrestore(&port->lock, f);
	}
	// CTS may already be low when flow control is switched on, and no change would then be
	// reported, so output is stopped by hand.
	if (old && !(old->c_cflag & CRTSCTS) && (cflag & CRTSCTS)) {
		unsigned long f = spin_lock_irqsave(&port->lock);
		if (!(port->ops->get_mctrl(port) & TIOCM_CTS)) {
			tp->hw_stopped = true;
			port->ops->stop_tx(port);
		}
		spin_unlock_irqrestore(&port->lock, f);
	}
}

int uart_get_info(uart_line_state* st, user_ptr<serial_info> out)
{
	uart_port_rec* port = st->uart_port;
	serial_info tmp = {};
	mutex_lock(&st->line_mutex);
	tmp.type = port->type;
	tmp.line = port->line;
	tmp.port = port->iobase;
	tmp.irq = port->irq;
	tmp.flags = port->flags;
	tmp.xmit_fifo_size = port->fifosize;
	tmp.baud_base = port->uartclk / 16;
	// Callers see delays in hundredths of a second while the line keeps milliseconds: the default
	// 500 is reported as 50. uart_set_info multiplies by 10 on the way back.
	tmp.close_delay = st->close_delay / 10;
	tmp.closing_wait = st->closing_wait == USF_CLOSING_WAIT_NONE ? ASYNC_CLOSING_WAIT_NONE : st->closing_wait / 10;
	tmp.custom_divisor = port->custom_divisor;
	tmp.hub6 = port->hub6;
	tmp.io_type = port->iotype;
	tmp.iomem_reg_shift = port->regshift;
	tmp.iomem_base = port->mapbase;
	mutex_unlock(&st->line_mutex);
	return copy_out(out, tmp) ? -EFAULT : 0;
}

// Applies a TIOCSSERIAL request in stages: work out what differs, check permission and values,
// shut the port down if its address or interrupt changes, swap resources, then restart it or
// adjust its speed. Nothing is modified before the checks have passed.
int uart_set_info(uart_line_state* st, user_ptr<const serial_info> in)
{
	serial_info n;
	if (copy_in(&n, in))
		return -EFAULT;
	uart_port_rec* port = st->uart_port;
	// On PC hardware IRQ 2 is the cascade input and its line arrives as IRQ 9.
	unsigned irq = n.irq == 2 ? 9 : static_cast<unsigned>(n.irq);
	unsigned close_delay = static_cast<unsigned>(n.close_delay) * 10;
	unsigned closing_wait = n.closing_wait == ASYNC_CLOSING_WAIT_NONE ? USF_CLOSING_WAIT_NONE
		: static_cast<unsigned>(n.closing_wait) * 10;
	int retval = 0;
	mutex_lock(&st->line_mutex);
	bool fixed = port->flags & UPF_FIXED_PORT;
	unsigned long new_port = n.port;
	bool change_irq = !fixed && irq != port->irq;
	bool change_port = !fixed && (new_port != port->iobase || n.iomem_base != port->mapbase ||
		static_cast<u8>(n.hub6) != port->hub6 || n.io_type != port->iotype ||
		n.iomem_reg_shift != port->regshift || static_cast<unsigned>(n.type) != port->type);
	u32 old_flags = port->flags;
	u32 new_flags = static_cast<u32>(n.flags);
	unsigned old_custom = port->custom_divisor;

	// Without CAP_SYS_ADMIN only the UPF_USR_MASK flags and the custom divisor may change. A
	// difference in any other value tested here refuses the whole request, so a caller should pass
	// back what TIOCGSERIAL returned. A FIFO size of 0 means leave it alone.
	if (!capable(CAP_SYS_ADMIN)) {
		if (change_irq || change_port || static_cast<unsigned>(n.baud_base) != port->uartclk / 16 ||
		    close_delay != st->close_delay || closing_wait != st->closing_wait ||
		    (n.xmit_fifo_size && static_cast<unsigned>(n.xmit_fifo_size) != port->fifosize) ||
		    ((new_flags ^ old_flags) & ~UPF_USR_MASK)) {
			retval = -EPERM;
			goto out;
		}
		port->flags = (port->flags & ~UPF_USR_MASK) | (new_flags & UPF_USR_MASK);
		port->custom_divisor = n.custom_divisor;
		goto check_and_exit;
	}

	if (port->ops->verify_port)
		retval = port->ops->verify_port(port, &n);
	if (!retval && (irq >= NR_IRQS || n.baud_base < 9600))
		retval = -EINVAL;
	if (retval)
		goto out;

	if (change_port || change_irq) {
		// The caller's own open accounts for one, so anything above that is another user or a
		// waiting opener who would have the port moved underneath.
		if (st->count + st->port.blocked_open > 1) {
			retval = -EBUSY;
			goto out;
		}
		// The running port must let go before its address or interrupt changes. This also clears
		// UIF_INITIALIZED, which leads to the restart at check_and_exit.
		uart_shutdown(st);
	}
	if (change_port) {
		unsigned long old_iobase = port->iobase;
		phys_addr_t old_mapbase = port->mapbase;
		unsigned old_type = port->type;
		u8 old_hub6 = port->hub6, old_iotype = port->iotype, old_shift = port->regshift;
		// Must come before the fields below are overwritten, because the driver can tell what to
		// release only from the port's old address and type.
		if (old_type != 0 && port->ops->release_port)
			port->ops->release_port(port);
		port->iobase = new_port;
		port->type = n.type;
		port->hub6 = static_cast<u8>(n.hub6);
		port->iotype = n.io_type;
		port->regshift = static_cast<u8>(n.iomem_reg_shift);
		port->mapbase = n.iomem_base;
		if (port->type != 0 && port->ops->request_port) {
			retval = port->ops->request_port(port);
			// The new resources were refused, so the old description is put back and claimed
			// again. If even that fails, type 0 marks the port as having no usable hardware.
			if (retval && old_type != 0) {
				port->iobase = old_iobase;
				port->type = old_type;
				port->hub6 = old_hub6;
				port->iotype = old_iotype;
				port->regshift = old_shift;
				port->mapbase = old_mapbase;
				if (port->ops->request_port(port))
					port->type = 0;
				retval = -EBUSY;
				goto out;
			}
			if (retval) {
				// A new type whose resources cannot be had stays unusable.
				port->type = 0;
				retval = -EBUSY;
				goto out;
			}
		}
	}
	if (change_irq)
		port->irq = irq;
	// The base baud is the clock divided by 16, so 115200 stands for a clock of 1843200. On a
	// fixed port the clock is kept, whatever the caller passed.
	if (!fixed)
		port->uartclk = n.baud_base * 16;
	port->flags = (port->flags & ~UPF_CHANGE_MASK) | (new_flags & UPF_CHANGE_MASK);
	port->custom_divisor = n.custom_divisor;
	st->close_delay = close_delay;
	st->closing_wait = closing_wait;
	if (n.xmit_fifo_size)
		port->fifosize = n.xmit_fifo_size;
	if (st->port.tp)
		st->port.tp->low_latency = (port->flags & UPF_LOW_LATENCY) != 0;

check_and_exit:
	retval = 0;
	if (port->type == 0)
		goto out;
	// A port that is still running is reprogrammed only if the speed flags or the divisor changed.
	// One that was shut down above, or never started, is started with its current termios if a tty
	// is attached.
	if (st->flags & UIF_INITIALIZED) {
		if (((old_flags ^ port->flags) & UPF_SPD_MASK) || old_custom != port->custom_divisor) {
			if (port->flags & UPF_SPD_MASK)
				printk(KERN_NOTICE "%s sets custom speed on %s. This is deprecated.\n", current->comm,
					st->port.tp ? st->port.tp->name : "?");
			uart_change_speed(st, nullptr);
		}
	} else if (st->port.tp) {
		retval = uart_startup(st, true);
	}
out:
	mutex_unlock(&st->line_mutex);
	return retval;
}

// Commands in the first switch work even with TTY_IO_ERROR set, so a port without working hardware
// can still be described and reconfigured. The rest need a running port. What is not handled here
// goes to the driver, and -ENOIOCTLCMD says that nobody knew the command.
int uart_ioctl(tty* tp, file* f, unsigned cmd, unsigned long arg)
{
	uart_line_state* st = line_of(tp);
	auto up = user_ptr<void>::from_addr(arg);
	switch (cmd) {
	case TIOCGSERIAL:
		return uart_get_info(st, up.cast<serial_info>());
	case TIOCSSERIAL:
		return uart_set_info(st, up.cast<const serial_info>());
	case 0x5453:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		return -EBUSY;
	case 0x5454: case 0x5455:
		return 0;
	}
	if (test_bit(TTY_IO_ERROR, &tp->flags))
		return -EIO;
	switch (cmd) {
	case TIOCGICOUNT: {
		uart_port_rec* port = st->uart_port;
		// The caller receives 20 integers: the 11 counters and nine zeros. The counters are copied
		// under the lock first, because the copy to user space must not run with a spinlock held.
		int out[20] = {};
		unsigned long fl = spin_lock_irqsave(&port->lock);
		uart_counters c = port->icount;
		spin_unlock_irqrestore(&port->lock, fl);
		unsigned vals[11] = { c.cts, c.dsr, c.rng, c.dcd, c.rx, c.tx, c.frame, c.overrun, c.parity, c.brk, c.buf_overrun };
		for (int i = 0; i < 11; i++)
			out[i] = vals[i];
		return copy_out(up.cast<int>(), out, 20) ? -EFAULT : 0;
	}
	case TIOCSERGETLSR: {
		if (tty_hung_up_p(f))
			return -EIO;
		uart_port_rec* port = st->uart_port;
		mutex_lock(&st->line_mutex);
		unsigned result = port->ops->tx_empty(port);
		// The chip may be empty while bytes still wait in software, so the low bit is taken away
		// then. Ring data held back by flow control does not count as waiting.
		if (port->x_char || (uart_circ_chars_pending(&st->xmit) && !tp->stopped && !tp->hw_stopped))
			result &= ~1u;
		mutex_unlock(&st->line_mutex);
		return put_user(result, up.cast<unsigned>()) ? -EFAULT : 0;
	}
	}
	uart_port_rec* port = st->uart_port;
	if (port->ops->ioctl)
		return port->ops->ioctl(port, cmd, arg);
	return -ENOIOCTLCMD;
}

// Runs when uart_write_wakeup has scheduled it. The tty may have been closed in between, so a null
// one is ignored.
void uart_tasklet_action(unsigned long data)
{
	auto* st = reinterpret_cast<uart_line_state*>(data);
	if (tty* tp = st->port.tp)
		tty_wakeup(tp);
}

// /proc/tty/driver/<name>: the driver's information file.
int uart_read_proc(char* page, char** start, long off, int count, int* eof, void* data)
{
	// The whole text is built again on each call and the part from off is copied out. With 100
	// bytes of text, off 80 and count 50, it returns 20 and reports the end.
	auto* drv = static_cast<uart_driver_rec*>(static_cast<tty_driver*>(data)->driver_state);
	static char text[4096 + 128];
	int len = uart_proc_text(drv, text, sizeof(text));
	if (off >= len) {
		*eof = 1;
		return 0;
	}
	int n = len - off < count ? len - off : count;
	memcpy(page, text + off, n);
	*start = page;
	if (off + n >= len)
		*eof = 1;
	return n;
}

const tty_driver_ops uart_ops = {
	.open = uart_open,
	.close = uart_close,
	.write = uart_write,
	.put_char = uart_put_char,
	.flush_chars = uart_flush_chars,
	.write_room = uart_write_room,
	.chars_in_buffer = uart_chars_in_buffer,
	.ioctl = uart_ioctl,
	.set_termios = uart_set_termios,
	.throttle = uart_throttle,
	.unthrottle = uart_unthrottle,
	.stop = uart_stop,
	.start = uart_start,
	.hangup = uart_hangup,
	.break_ctl = uart_break_ctl,
	.flush_buffer = uart_flush_buffer,
	.set_ldisc = uart_set_ldisc,
	.wait_until_sent = uart_wait_until_sent,
	.send_xchar = uart_send_xchar,
	.read_proc = uart_read_proc,
	.tiocmget = uart_tiocmget,
	.tiocmset = uart_tiocmset,
};

// Finds out what hardware sits behind a newly added port, announces it, and leaves it quiet. A
// port without any address is skipped, and one whose type stays 0 is neither announced nor
// registered as a console.
void uart_configure_port(uart_driver_rec* drv, uart_line_state* st, uart_port_rec* port)
{
	if (!port->iobase && !port->mapbase && !port->membase)
		return;
	int flags = UART_CONFIG_TYPE;
	if (port->flags & UPF_AUTO_IRQ)
		flags |= UART_CONFIG_IRQ;
	if (port->flags & UPF_BOOT_AUTOCONF) {
		if (!(port->flags & UPF_FIXED_TYPE)) {
			// Forgetting the type makes config_port the one to establish it; a port with
			// UPF_FIXED_TYPE keeps what its driver declared.
			port->type = 0;
			flags |= UART_CONFIG_TYPE;
		}
		port->ops->config_port(port, flags);
	}
	if (port->type) {
		char address[64];
		switch (port->iotype) {
		case UPIO_PORT:
			snprintf(address, sizeof(address), "I/O 0x%lx", port->iobase);
			break;
		case UPIO_HUB6:
			snprintf(address, sizeof(address), "I/O 0x%lx offset 0x%x", port->iobase, port->hub6);
			break;
		case UPIO_MEM: case UPIO_MEM32: case UPIO_AU: case UPIO_TSI: case UPIO_DWAPB:
			snprintf(address, sizeof(address), "MMIO 0x%llx", static_cast<unsigned long long>(port->mapbase));
			break;
		default:
			strlcpy(address, "*unknown*", sizeof(address));
		}
		const char* tname = port->ops->type ? port->ops->type(port) : nullptr;
		// The device's name comes with the device model.
		printk(KERN_INFO "%s%s%s%d at %s (irq = %d) is a %s\n", port->dev ? "serial8250" : "",
			port->dev ? ": " : "", drv->dev_name, port->line + drv->tty_drv->name_base, address,
			port->irq, tname ? tname : "unknown");
		// The port has to be powered before its modem lines are written. Only DTR may stay up, and
		// it does for a console, as uart_set_options put it into mctrl.
		uart_pm(st, 0);
		port->ops->set_mctrl(port, port->mctrl & TIOCM_DTR);
		// A console that could not be enabled before its port was known gets another chance here.
		if (port->cons && !(port->cons->flags & CONSOLE_ENABLED))
			register_console(port->cons);
		if (!(port->cons && port->cons->index == static_cast<int>(port->line)))
			uart_pm(st, 3);
	}
}

} // namespace

// Allocates one state for each of the nr lines and a tty driver that points back through
// driver_state, which is how uart_open finds the line. On failure everything is freed and a
// negative error returned. Ports are added separately.
int uart_register_driver(uart_driver_rec* drv)
{
	drv->state = kzalloc_array<uart_line_state>(drv->nr, GFP_KERNEL);
	if (!drv->state)
		return -ENOMEM;
	tty_driver* normal = alloc_tty_driver(drv->nr);
	if (!normal) {
		kfree(drv->state);
		return -ENOMEM;
	}
	drv->tty_drv = normal;
	normal->owner = drv->owner;
	normal->driver_name = drv->driver_name;
	normal->name = drv->dev_name;
	normal->major = drv->major;
	normal->minor_start = drv->minor;
	normal->type = TTY_DRIVER_TYPE_SERIAL;
	normal->subtype = SERIAL_TYPE_NORMAL;
	normal->init_termios = tty_std_termios;
	normal->init_termios.c_cflag = B9600 | CS8 | CREAD | HUPCL | CLOCAL;
	normal->init_termios.c_ispeed = normal->init_termios.c_ospeed = 9600;
	normal->flags = TTY_DRIVER_REAL_RAW | TTY_DRIVER_DYNAMIC_DEV;
	normal->driver_state = drv;
	tty_set_operations(normal, &uart_ops);
	for (int i = 0; i < drv->nr; i++) {
		uart_line_state* st = drv->state + i;
		// Both times are in milliseconds: half a second of rest, and up to 30 seconds of draining
		// on close.
		st->close_delay = 500;
		st->closing_wait = 30000;
		st->pm_state = -1;
		mutex_init(&st->line_mutex);
		tty_port_init(&st->port);
		init_waitqueue_head(&st->delta_msr_wait);
		tasklet_init(&st->tlet, uart_tasklet_action, reinterpret_cast<unsigned long>(st));
	}
	// Comes after the loop, since an open may arrive as soon as the driver is registered and needs
	// the line's mutex and queues ready.
	int retval = tty_register_driver(normal);
	if (retval < 0) {
		put_tty_driver(normal);
		kfree(drv->state);
		drv->tty_drv = nullptr;
	}
	return retval;
}

// The tty driver goes first so that no new open can reach the line states, which are freed after
// it.
void uart_unregister_driver(uart_driver_rec* drv)
{
	tty_driver* p = drv->tty_drv;
	tty_unregister_driver(p);
	put_tty_driver(p);
	kfree(drv->state);
	drv->tty_drv = nullptr;
}

// Needs the console's data pointer to hold the uart_driver_rec, which must already be registered
// for the result to be non-null.
tty_driver* uart_console_device(console* co, int* index)
{
	auto* drv = static_cast<uart_driver_rec*>(co->data);
	*index = co->index;
	return drv->tty_drv;
}

// Binds a port to the line it names. A line number out of range or a line already taken gives
// -EINVAL. Failure to create the tty device is only logged, and the port stays bound.
int uart_add_one_port(uart_driver_rec* drv, uart_port_rec* port)
{
	if (port->line >= static_cast<unsigned>(drv->nr))
		return -EINVAL;
	uart_line_state* st = drv->state + port->line;
	mutex_lock(&port_mutex);
	mutex_lock(&st->line_mutex);
	int ret = 0;
	if (st->uart_port) {
		ret = -EINVAL;
		goto out;
	}
	st->uart_port = port;
	// Makes the first uart_pm call reach the driver, whatever state an earlier port on this line
	// had left.
	st->pm_state = -1;
	port->cons = drv->cons;
	port->state = st;
	uart_configure_port(drv, st, port);
	if (IS_ERR(tty_register_device(drv->tty_drv, port->line, port->dev)))
		printk(KERN_ERR "Cannot register tty device on line %d\n", port->line);
	port->flags &= ~UPF_DEAD;
out:
	mutex_unlock(&st->line_mutex);
	mutex_unlock(&port_mutex);
	return ret;
}

int uart_remove_one_port(uart_driver_rec* drv, uart_port_rec* port)
{
	uart_line_state* st = drv->state + port->line;
	if (st->uart_port != port)
		printk(KERN_ALERT "Removing wrong port: %p != %p\n", st->uart_port, port);
	mutex_lock(&port_mutex);
	mutex_lock(&st->line_mutex);
	// From here on uart_open refuses the line with -ENXIO, so no new user appears while the
	// present ones are hung up.
	port->flags |= UPF_DEAD;
	// Released before the hangup, because uart_hangup takes this mutex itself.
	mutex_unlock(&st->line_mutex);
	tty_unregister_device(drv->tty_drv, port->line);
	if (tty* tp = tty_port_tty_get(&st->port)) {
		tty_vhangup(tp);
		tty_kref_put(tp);
	}
	if (port->type)
		port->ops->release_port(port);
	port->type = 0;
	tasklet_kill(&st->tlet);
	// Cleared last, since the hangup above still reaches the port through the line's state.
	st->uart_port = nullptr;
	mutex_unlock(&port_mutex);
	return 0;
}

// Tells whether two records describe the same hardware, by access type and address; interrupt,
// clock and line number play no part. Access types not listed never match.
int uart_match_port(const uart_port_rec* a, const uart_port_rec* b)
{
	if (a->iotype != b->iotype)
		return 0;
	switch (a->iotype) {
	case UPIO_PORT:
		return a->iobase == b->iobase;
	case UPIO_HUB6:
		return a->iobase == b->iobase && a->hub6 == b->hub6;
	case UPIO_MEM: case UPIO_MEM32: case UPIO_AU: case UPIO_TSI: case UPIO_DWAPB:
		return a->mapbase == b->mapbase;
	}
	return 0;
}

// Estimates how long a full FIFO takes to send, plus 20 of slack. The starting bit counts include
// the start bit and one stop bit. For 8N1 at 9600 with 16 bytes: 160 bits, 160000 / 9600 = 16,
// timeout 36. The baud must not be 0.
void uart_update_timeout(uart_port_rec* port, unsigned cflag, unsigned baud)
{
	unsigned bits;
	switch (cflag & CSIZE) {
	case CS5: bits = 7; break;
	case CS6: bits = 8; break;
	case CS7: bits = 9; break;
	default: bits = 10; break;
	}
	if (cflag & CSTOPB)
		bits++;
	if (cflag & PARENB)
		bits++;
	bits *= port->fifosize;
	port->timeout = (1000 * bits) / baud + 20;
}

unsigned uart_get_divisor(uart_port_rec* port, unsigned baud)
{
	if (baud == 38400 && (port->flags & UPF_SPD_MASK) == UPF_SPD_CUST)
		return port->custom_divisor;
	// Adding half the denominator rounds to the nearest divisor. With a 1843200 clock, 70000 baud
	// is 1.65 and gives 2, where plain division would give 1.
	return (port->uartclk + 8 * baud) / (16 * baud);
}

// Returns a rate between min and max, rewriting n if the requested one does not fit: first to the
// old rate, or to 9600 when old is null. With max 115200, asking for 230400 after 19200 yields
// 19200. A result of 0 means that the fallback did not fit either.
unsigned uart_get_baud_rate(uart_port_rec* port, termios* n, termios* old, unsigned min, unsigned max)
{
	unsigned altbaud;
	switch (port->flags & UPF_SPD_MASK) {
	case UPF_SPD_HI: altbaud = 57600; break;
	case UPF_SPD_VHI: altbaud = 115200; break;
	case UPF_SPD_SHI: altbaud = 230400; break;
	case UPF_SPD_WARP: altbaud = 460800; break;
	default: altbaud = 38400; break;
	}
	bool hung_up = false;
	for (int tries = 0; tries < 2; tries++) {
		unsigned baud = tty_termios_baud_rate(n);
		// The UPF_SPD flags turn 38400 into an alias for a faster rate, so with UPF_SPD_VHI it
		// yields 115200.
		if (baud == 38400)
			baud = altbaud;
		// B0 has no divisor, so the hardware runs at 9600, while n is left saying B0 for the code
		// that drops the modem lines.
		if (baud == 0) {
			hung_up = true;
			baud = 9600;
		}
		if (baud >= min && baud <= max)
			return baud;
		n->c_cflag &= ~CBAUD;
		if (old) {
			baud = tty_termios_baud_rate(old);
			if (!hung_up)
				tty_termios_encode_baud_rate(n, baud, baud);
			old = nullptr;
			continue;
		}
		if (!hung_up)
			tty_termios_encode_baud_rate(n, 9600, 9600);
	}
	return 0;
}

// Splits text such as "115200n8r" into 115200, 'n', 8 and 'r'. Parity, bits and flow are left
// untouched when the text ends early, so the caller must set defaults first; baud is always
// written.
void uart_parse_options(const char* options, int* baud, int* parity, int* bits, int* flow)
{
	const char* s = options;
	*baud = simple_strtoul(s, nullptr, 10);
	while (*s >= '0' && *s <= '9')
		s++;
	if (*s)
		*parity = *s++;
	if (*s)
		*bits = *s++ - '0';
	if (*s)
		*flow = *s;
}

int uart_set_options(uart_port_rec* port, console* co, int baud, int parity, int bits, int flow)
{
	static const struct { unsigned rate; u32 cflag; } baud_rates[] = {
		{ 921600, B921600 }, { 460800, B460800 }, { 230400, B230400 }, { 115200, B115200 },
		{ 57600, B57600 }, { 38400, B38400 }, { 19200, B19200 }, { 9600, B9600 },
		{ 4800, B4800 }, { 2400, B2400 }, { 1200, B1200 }, { 0, B38400 },
	};
	termios t = {}, dummy = {};
	t.c_cflag = CREAD | HUPCL | CLOCAL;
	int i = 0;
	// The table runs downwards, so the search stops at the fastest rate not above the request:
	// 100000 becomes 57600. Anything below 1200 reaches the end marker and gets 38400.
	while (baud_rates[i].rate && baud_rates[i].rate > static_cast<unsigned>(baud))
		i++;
	t.c_cflag |= baud_rates[i].cflag;
	t.c_cflag |= bits == 7 ? CS7 : CS8;
	switch (parity) {
	case 'o': case 'O':
		t.c_cflag |= PARODD | PARENB;
		break;
	case 'e': case 'E':
		t.c_cflag |= PARENB;
		break;
	}
	if (flow == 'r')
		t.c_cflag |= CRTSCTS;
	port->mctrl |= TIOCM_DTR;
	port->ops->set_termios(port, &t, &dummy);
	// Kept for the first uart_open of this line and for uart_resume_port.
	co->cflag = t.c_cflag;
	return 0;
}

// Deferred to the tasklet because a wakeup may lead straight back into uart_write, which takes
// port->lock and would deadlock a driver that calls this with the lock held.
void uart_write_wakeup(uart_port_rec* port)
{
	tasklet_schedule(&port->state->tlet);
}

// Carrier coming up wakes the openers in uart_block_til_ready, and carrier loss hangs up the tty.
// With CLOCAL set UIF_CHECK_CD is clear, and the change is only counted.
void uart_handle_dcd_change(uart_port_rec* port, unsigned status)
{
	uart_line_state* st = port->state;
	port->icount.dcd++;
	if (st->flags & UIF_CHECK_CD) {
		if (status)
			wake_up_interruptible(&st->port.open_wait);
		else if (st->port.tp)
			tty_hangup(st->port.tp);
	}
}

// Mirrors CTS into hw_stopped and acts only when that flips, so repeated reports of one level do
// nothing more than count. On resuming, writers are woken as well.
void uart_handle_cts_change(uart_port_rec* port, unsigned status)
{
	uart_line_state* st = port->state;
	tty* tp = st->port.tp;
	port->icount.cts++;
	if (!(st->flags & UIF_CTS_FLOW) || !tp)
		return;
	if (tp->hw_stopped) {
		if (status) {
			tp->hw_stopped = false;
			port->ops->start_tx(port);
			uart_write_wakeup(port);
		}
	} else if (!status) {
		tp->hw_stopped = true;
		port->ops->stop_tx(port);
	}
}

namespace {
// Each port of a driver carries the same cons pointer, so the index has to be compared to find the
// one port that is the console.
bool uart_is_console(const uart_port_rec* port) { return port->cons && port->cons->index == static_cast<int>(port->line); }
}

int uart_suspend_port(uart_driver_rec* drv, uart_port_rec* port)
{
	uart_line_state* st = &drv->state[port->line];
	mutex_guard guard(&st->line_mutex);
	if (!console_suspend_enabled && uart_is_console(port))
		return 0;
	port->suspended = 1;
	if (st->flags & UIF_INITIALIZED) {
		// UIF_SUSPENDED remembers that the port was running, which tells uart_resume_port to start
		// it again.
		st->flags = (st->flags & ~UIF_INITIALIZED) | UIF_SUSPENDED;
		{
			spin_irqsave_guard regs(&port->lock);
			port->ops->stop_tx(port);
			// Goes straight to the driver, so port->mctrl keeps the requested lines for the resume
			// to restore.
			port->ops->set_mctrl(port, 0);
			port->ops->stop_rx(port);
		}
		// Allows three sleeps of 10 ms; characters still in the chip after that are lost, and a
		// message says so.
		int tries = 3;
		while (!port->ops->tx_empty(port) && tries--)
			msleep(10);
		if (!port->ops->tx_empty(port))
			printk(KERN_ERR "%s%s%s%d: Unable to drain transmitter\n", port->dev ? dev_name(port->dev) : "",
				port->dev ? ": " : "", drv->dev_name, port->line);
		port->ops->shutdown(port);
	}
	// The console must stop before the power goes, or messages would be written to a port that is
	// off.
	if (uart_is_console(port))
		console_stop(port->cons);
	uart_pm(st, 3);
	return 0;
}

int uart_resume_port(uart_driver_rec* drv, uart_port_rec* port)
{
	uart_line_state* st = &drv->state[port->line];
	mutex_guard guard(&st->line_mutex);
	if (!console_suspend_enabled && uart_is_console(port))
		return 0;
	port->suspended = 0;
	if (uart_is_console(port)) {
		termios tm = {};
		tm.c_cflag = port->cons->cflag;
		// cflag is 0 once an open has taken the console's settings over, and they then live in the
		// tty's termios.
		if (!tm.c_cflag && st->port.tp && st->port.tp->termios_p)
			tm = *st->port.tp->termios_p;
		uart_pm(st, 0);
		port->ops->set_termios(port, &tm, nullptr);
		console_start(port->cons);
	}
	if (st->flags & UIF_SUSPENDED) {
		uart_pm(st, 0);
		{
			spin_irqsave_guard regs(&port->lock);
			// Keeps the lines low until startup and the speed are done; only then is the cached
			// mctrl written back and output restarted.
			port->ops->set_mctrl(port, 0);
		}
		if (port->ops->startup(port) == 0) {
			uart_change_speed(st, nullptr);
			{
				spin_irqsave_guard regs(&port->lock);
				port->ops->set_mctrl(port, port->mctrl);
				port->ops->start_tx(port);
			}
			st->flags |= UIF_INITIALIZED;
		} else {
			// UIF_INITIALIZED is already clear, so this skips the hardware and only flags the
			// error on the tty and frees the ring.
			uart_shutdown(st);
		}
		st->flags &= ~UIF_SUSPENDED;
	}
	return 0;
}

int uart_proc_text(uart_driver_rec* drv, char* buf, int size)
{
	int len = snprintf(buf, size, "serinfo:1.0 driver%s%s revision:%s\n", "", "", "");
	// No new row starts at 4000 characters or beyond, so later ports are left out of a long
	// listing.
	for (int i = 0; i < drv->nr && len < 4000; i++) {
		uart_port_rec* port = drv->state[i].uart_port;
		if (!port)
			continue;
		const char* tname = port->type && port->ops->type ? port->ops->type(port) : nullptr;
		bool mmio = port->iotype >= UPIO_MEM;
		len += snprintf(buf + len, size - len, "%d: uart:%s %s%08llX irq:%d", i,
			tname ? tname : "unknown", mmio ? "mmio:0x" : "port:",
			static_cast<unsigned long long>(mmio ? port->mapbase : port->iobase), port->irq);
		if (port->type && capable(CAP_SYS_ADMIN)) {
			uart_counters c = port->icount;
			len += snprintf(buf + len, size - len, " tx:%d rx:%d", c.tx, c.rx);
			const struct { const char* name; unsigned val; } counts[] = {
				{ "fe", c.frame }, { "pe", c.parity }, { "brk", c.brk }, { "oe", c.overrun },
			};
			for (auto& k : counts)
				if (k.val)
					len += snprintf(buf + len, size - len, " %s:%d", k.name, k.val);
			// Reading the lines needs the port powered.
			uart_line_state* st = &drv->state[i];
			// An idle port may be powered down, so it is switched on for the read and then
			// returned to the state it had.
			int pm_was = st->pm_state;
			if (pm_was)
				uart_pm(st, 0);
			unsigned long fl = spin_lock_irqsave(&port->lock);
			unsigned status = port->ops->get_mctrl(port);
			spin_unlock_irqrestore(&port->lock, fl);
			if (pm_was)
				uart_pm(st, pm_was);
			const struct { const char* name; bool on; } sigs[] = {
				{ "RTS", (port->mctrl & TIOCM_RTS) != 0 }, { "CTS", (status & TIOCM_CTS) != 0 },
				{ "DTR", (port->mctrl & TIOCM_DTR) != 0 }, { "DSR", (status & TIOCM_DSR) != 0 },
				{ "CD", (status & TIOCM_CAR) != 0 }, { "RI", (status & TIOCM_RNG) != 0 },
			};
			bool first = true;
			for (auto& g : sigs)
				if (g.on) {
					// The first name follows a space and the others a bar, as in " RTS|CTS|DTR".
					len += snprintf(buf + len, size - len, "%c%s", first ? ' ' : '|', g.name);
					first = false;
				}
		}
		len += snprintf(buf + len, size - len, "\n");
	}
	return len;
}

// Sends a carriage return before each newline, so "ab\n" with count 3 makes four putchar calls.
// The text is bounded by count and needs no terminator.
void uart_console_write(uart_port_rec* port, const char* s, unsigned count,
			void (*putchar)(uart_port_rec*, int))
{
	for (unsigned i = 0; i < count; i++, s++) {
		if (*s == '\n')
			putchar(port, '\r');
		putchar(port, *s);
	}
}
