// tty ports: the part of a hardware line that outlives one open of it
// (open count, openers waiting for carrier, transmit buffer, close timing).
#include <zuvex/gfp.h>
#include <zuvex/kernel.h>
#include <zuvex/sched.h>
#include <zuvex/tty.h>

// Carries a port through its opens and closes: an opener blocks until the line is ready, the last
// close drains the output and then lets waiting openers go on, and a hangup resets the count and
// drops the terminal. The spinlock guards the counts and the terminal pointer, which owns a
// reference, while the mutex guards the transmit buffer. Initialization zeroes the whole port, so
// ops and other settings must be filled in after it. tty_port_close_end belongs after a
// tty_port_close_start that returned 1.
void tty_port_init(tty_port* port)
{
	memset(port, 0, sizeof(*port));
	init_waitqueue_head(&port->open_wait);
	init_waitqueue_head(&port->close_wait);
	mutex_init(&port->mutex_);
	spin_lock_init(&port->lock);
	port->close_delay = 500;
	port->closing_wait = 30000;
}

int tty_port_alloc_xmit_buf(tty_port* port)
{
	mutex_lock(&port->mutex_);
	if (!port->xmit_buf)
		port->xmit_buf = get_zeroed_page_as<u8>(GFP_KERNEL);
	mutex_unlock(&port->mutex_);
	return port->xmit_buf ? 0 : -ENOMEM;
}

void tty_port_free_xmit_buf(tty_port* port)
{
	mutex_lock(&port->mutex_);
	if (port->xmit_buf) {
		free_page(reinterpret_cast<unsigned long>(port->xmit_buf));
		port->xmit_buf = nullptr;
	}
	mutex_unlock(&port->mutex_);
}

tty* tty_port_tty_get(tty_port* port)
{
	unsigned long f = spin_lock_irqsave(&port->lock);
	tty* tp = port->tp;
	// The reference is taken under the lock; otherwise a hangup could drop the last one between
	// reading the pointer and using it. The caller has to put it back.
	tty_kref_get(tp);
	spin_unlock_irqrestore(&port->lock, f);
	return tp;
}

void tty_port_tty_set(tty_port* port, tty* tp)
{
	unsigned long f = spin_lock_irqsave(&port->lock);
	tty* old = port->tp;
	// Taking the new reference before dropping the old one keeps the terminal alive even when both
	// are the same.
	tty_kref_get(tp);
	port->tp = tp;
	spin_unlock_irqrestore(&port->lock, f);
	tty_kref_put(old);
}

void tty_port_hangup(tty_port* port)
{
	unsigned long f = spin_lock_irqsave(&port->lock);
	port->count = 0;
	port->flags &= ~ASYNC_NORMAL_ACTIVE;
	tty* old = port->tp;
	port->tp = nullptr;
	spin_unlock_irqrestore(&port->lock, f);
	tty_kref_put(old);
	// Blocked openers must wake to notice the hangup and give up.
	wake_up_interruptible(&port->open_wait);
}

bool tty_port_carrier_raised(tty_port* port)
{
	return !port->ops || !port->ops->carrier_raised || port->ops->carrier_raised(port);
}

void tty_port_raise_dtr_rts(tty_port* port)
{
	if (port->ops && port->ops->raise_dtr_rts)
		port->ops->raise_dtr_rts(port);
}

int tty_port_block_til_ready(tty_port* port, tty* tp, file* f)
{
	if (tty_hung_up_p(f) || (port->flags & ASYNC_CLOSING)) {
		wait_event_interruptible(&port->close_wait, [&] { return !(port->flags & ASYNC_CLOSING); });
		return (port->flags & ASYNC_HUP_NOTIFY) ? -EAGAIN : -ERESTARTSYS;
	}
	if ((f->f_flags & O_NONBLOCK) || test_bit(TTY_IO_ERROR, &tp->flags)) {
		port->flags |= ASYNC_NORMAL_ACTIVE;
		return 0;
	}
	bool do_clocal = C_FLAG(tp, CLOCAL);
	int retval = 0;
	wait_queue wait;
	init_wait(&wait);
	unsigned long fl = spin_lock_irqsave(&port->lock);
	// An opener that is still waiting does not count as an open, so a close meanwhile can see
	// itself as the last. The count is restored after the wait unless a hangup has reset it.
	if (!tty_hung_up_p(f))
		port->count--;
	port->blocked_open++;
	spin_unlock_irqrestore(&port->lock, fl);
	for (;;) {
		if (tp->termios_p->c_cflag & CBAUD)
			tty_port_raise_dtr_rts(port);
		// Queued before the conditions are tested, so that a carrier change just after the test
		// still wakes this task.
		prepare_to_wait(&port->open_wait, &wait, TASK_INTERRUPTIBLE);
		if (tty_hung_up_p(f) || !(port->flags & ASYNC_INITIALIZED)) {
			retval = (port->flags & ASYNC_HUP_NOTIFY) ? -EAGAIN : -ERESTARTSYS;
			break;
		}
		if (!(port->flags & ASYNC_CLOSING) && (do_clocal || tty_port_carrier_raised(port)))
			break;
		if (signal_pending(current)) {
			retval = -ERESTARTSYS;
			break;
		}
		schedule();
	}
	finish_wait(&port->open_wait, &wait);
	fl = spin_lock_irqsave(&port->lock);
	if (!tty_hung_up_p(f))
		port->count++;
	port->blocked_open--;
	if (retval == 0)
		port->flags |= ASYNC_NORMAL_ACTIVE;
	spin_unlock_irqrestore(&port->lock, fl);
	return retval;
}

int tty_port_close_start(tty_port* port, tty* tp, file* f)
{
	{
		spin_irqsave_guard guard(&port->lock);
		if (tty_hung_up_p(f))
			return 0;
		// The terminal's count wins over the port's: when this is its last close, the port count
		// is forced to 1 so that the decrement reaches zero.
		if (unguarded_read(tp->count) == 1 && port->count != 1) {
			printk(KERN_WARNING "tty_port_close_start: tty->count = 1 port count = %d.\n", port->count);
			port->count = 1;
		}
		if (--port->count < 0) {
			printk(KERN_WARNING "tty_port_close_start: count = %d\n", port->count);
			port->count = 0;
		}
		if (port->count)
			return 0;
		port->flags |= ASYNC_CLOSING;
		tp->closing = true;
	}
	// Output halted by flow control might never drain, so it is thrown away instead of being
	// waited for.
	if (tp->flow_stopped)
		tty_driver_flush_buffer(tp);
	if ((port->flags & ASYNC_INITIALIZED) && port->closing_wait != ASYNC_CLOSING_WAIT_NONE)
		tty_wait_until_sent(tp, port->closing_wait);
	return 1;
}

void tty_port_close_end(tty_port* port, tty* tp)
{
	tty_ldisc_flush(tp);
	spin_irqsave_guard guard(&port->lock);
	tp->closing = false;
	if (port->blocked_open) {
		// The lock is released for the sleep, which is not allowed under a spinlock.
		guard.unlock();
		if (port->close_delay)
			msleep_interruptible(jiffies_to_msecs(port->close_delay));
		guard.lock();
		wake_up_interruptible(&port->open_wait);
	}
	port->flags &= ~(ASYNC_NORMAL_ACTIVE | ASYNC_CLOSING);
	wake_up_interruptible(&port->close_wait);
}
