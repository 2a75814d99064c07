// Termios records: the default settings, baud-rate encoding, setting
// termios with locked fields, the mode requests, and the small wrappers
// around driver calls that the whole terminal layer uses.
#include <zuvex/bitops.h>
#include <zuvex/capability.h>
#include <zuvex/kernel.h>
#include <zuvex/sched.h>
#include <zuvex/tty.h>
#include <zuvex/uaccess.h>

// Reads and changes a terminal's termios record and passes each change to the driver and the line
// discipline. A set request copies user memory into a local record, derives the numeric speeds
// from the baud code, flushes and waits if asked, and ends in tty_change_termios, which restores
// locked fields before it notifies the driver and discipline. termios_mutex covers the live record
// there, and ctrl_lock covers the packet-mode status bits. The baud helpers take no lock, so their
// caller must see to that for a live record.
const termios tty_std_termios = {
	ICRNL | IXON, OPOST | ONLCR, B38400 | CS8 | CREAD | HUPCL,
	ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN, 0,
	{3, 28, 127, 21, 4, 0, 1, 0, 17, 19, 26, 0, 18, 15, 23, 22, 0, 0, 0}, 38400, 38400,
};

// Position is the encoding: indexes 0 to 15 are the plain codes, and index k from 16 up stands for
// CBAUDEX | (k - 15), so 57600 at index 16 is CBAUDEX | 1. A rate inserted in the middle would
// change the meaning of the codes after it.
const unsigned tty_baud_table[BAUD_TABLE_SIZE] = {
	0, 50, 75, 110, 134, 150, 200, 300, 600, 1200, 1800, 2400, 4800, 9600, 19200, 38400,
	57600, 115200, 230400, 460800, 500000, 576000, 921600, 1000000, 1152000, 1500000,
	2000000, 2500000, 3000000, 3500000, 4000000,
};

static unsigned baud_of_code(unsigned code)
{
	if (code & CBAUDEX) {
		code &= ~CBAUDEX;
		// Extended codes count from 1 and land on index 16 and up: 2 gives index 17, which is
		// 115200. A code beyond the table yields 0 instead of reading past its end.
		if (code < 1 || code + 15 >= BAUD_TABLE_SIZE)
			return 0;
		return tty_baud_table[code + 15];
	}
	return tty_baud_table[code];
}

unsigned tty_termios_baud_rate(const termios* t)
{
	unsigned code = t->c_cflag & CBAUD;
	// Under BOTHER the code bits carry no rate, and the number in c_ospeed is the answer. With
	// other codes that number is ignored.
	if (code == BOTHER)
		return t->c_ospeed;
	return baud_of_code(code);
}

unsigned tty_termios_input_baud_rate(const termios* t)
{
	unsigned code = (t->c_cflag >> IBSHIFT) & CBAUD;
	// In the input field B0 means "same as output", not speed zero.
	if (code == B0)
		return tty_termios_baud_rate(t);
	if (code == BOTHER)
		return t->c_ispeed;
	return baud_of_code(code);
}

void tty_termios_encode_baud_rate(termios* t, unsigned ibaud, unsigned obaud)
{
	if (obaud == 0)
		ibaud = 0;
	t->c_ispeed = ibaud;
	t->c_ospeed = obaud;
	// Tolerance is one fiftieth, or 2%. A request for 116000 allows 2320 either way, so 113680 to
	// 118320 covers 115200 and selects CBAUDEX | 2, while c_ospeed keeps the exact 116000.
	unsigned oclose = obaud / 50, iclose = ibaud / 50;
	// A record already using BOTHER wants its exact rate, so the tolerance drops to 0. These
	// checks need the old code bits and must come before CBAUD is cleared.
	if ((t->c_cflag & CBAUD) == BOTHER)
		oclose = 0;
	if (((t->c_cflag >> IBSHIFT) & CBAUD) == BOTHER)
		iclose = 0;
	bool ibinput = ((t->c_cflag >> IBSHIFT) & CBAUD) != 0;
	t->c_cflag &= ~CBAUD;
	int ofound = -1, ifound = -1;
	for (int k = 0; k < BAUD_TABLE_SIZE; k++) {
		unsigned code = k < 16 ? k : (CBAUDEX | (k - 15));
		if (obaud - oclose <= tty_baud_table[k] && obaud + oclose >= tty_baud_table[k]) {
			t->c_cflag = (t->c_cflag & ~CBAUD) | code;
			ofound = k;
		}
		if (ibaud - iclose <= tty_baud_table[k] && ibaud + iclose >= tty_baud_table[k]) {
			// With both speeds on the same entry and no input code set before, the input field
			// stays B0, "follow output". The output test has to run first in each round, because
			// ofound is compared with k here.
			if (ofound == k && !ibinput) {
				ifound = k;
			} else {
				t->c_cflag = (t->c_cflag & ~(CBAUD << IBSHIFT)) | (code << IBSHIFT);
				ifound = k;
			}
		}
	}
	if (ofound == -1)
		t->c_cflag |= BOTHER;
	if (ifound == -1 && (ibaud != obaud || ibinput))
		t->c_cflag |= BOTHER << IBSHIFT;
}

void tty_encode_baud_rate(tty* tp, unsigned ibaud, unsigned obaud)
{
	tty_termios_encode_baud_rate(tp->termios_p, ibaud, obaud);
}

// Brings the numbers in line with the code bits once c_cflag has changed. Under BOTHER the number
// is its own source, so a second call changes nothing.
void tty_termios_recompute_speeds(termios* t)
{
	t->c_ispeed = tty_termios_input_baud_rate(t);
	t->c_ospeed = tty_termios_baud_rate(t);
}

unsigned tty_get_baud_rate(tty* tp)
{
	unsigned baud = tty_termios_baud_rate(tp->termios_p);
	// 38400 doubles as the request for alt_speed: when that is set, it is reported instead. Other
	// rates pass through unchanged.
	if (baud == 38400 && tp->alt_speed) {
		if (!tp->warned) {
			printk(KERN_WARNING "Use of setserial/setrocket to set SPD_* flags is deprecated\n");
			tp->warned = true;
		}
		baud = tp->alt_speed;
	}
	return baud;
}

// Undoes the hardware part of a change for a driver without set_termios: n keeps its own HUPCL,
// CREAD and CLOCAL, while the other c_cflag bits and both speeds go back to the old values.
void tty_termios_copy_hw(termios* n, const termios* old)
{
	n->c_cflag &= HUPCL | CREAD | CLOCAL;
	n->c_cflag |= old->c_cflag & ~(HUPCL | CREAD | CLOCAL);
	n->c_ispeed = old->c_ispeed;
	n->c_ospeed = old->c_ospeed;
}

bool tty_termios_hw_change(const termios* a, const termios* b)
{
	if (a->c_ispeed != b->c_ispeed || a->c_ospeed != b->c_ospeed)
		return true;
	// The mask must match the one in tty_termios_copy_hw: these three bits do not count as a
	// hardware change.
	return ((a->c_cflag ^ b->c_cflag) & ~(HUPCL | CREAD | CLOCAL)) != 0;
}

int tty_chars_in_buffer(tty* tp) { return tp->ops->chars_in_buffer ? tp->ops->chars_in_buffer(tp) : 0; }
int tty_write_room(tty* tp) { return tp->ops->write_room ? tp->ops->write_room(tp) : 2048; }
void tty_driver_flush_buffer(tty* tp)
{
	if (tp->ops->flush_buffer)
		tp->ops->flush_buffer(tp);
}

void tty_throttle(tty* tp)
{
	// The bit is tested and set atomically, so of several callers just the one that finds it clear
	// reaches the driver. tty_unthrottle mirrors this.
	if (!test_and_set_bit(TTY_THROTTLED, &tp->flags) && tp->ops->throttle)
		tp->ops->throttle(tp);
}

void tty_unthrottle(tty* tp)
{
	if (test_and_clear_bit(TTY_THROTTLED, &tp->flags) && tp->ops->unthrottle)
		tp->ops->unthrottle(tp);
}

// Waits first for the driver's buffer to empty, then hands over to the driver's own wait. A zero
// timeout makes the first stage practically unlimited. A signal ends the wait and skips the second
// stage; nothing is returned, so a caller that cares must check signal_pending itself.
void tty_wait_until_sent(tty* tp, long timeout)
{
	long left = timeout ? timeout : 0x7fffffff;
	wait_queue w;
	init_wait(&w);
	for (;;) {
		// The task queues itself before testing the buffer; a wake-up between the test and
		// schedule_timeout would otherwise be lost.
		prepare_to_wait(&tp->write_wait, &w, TASK_INTERRUPTIBLE);
		if (!tty_chars_in_buffer(tp) || signal_pending(current))
			break;
		left = schedule_timeout(left);
		if (!left)
			break;
	}
	finish_wait(&tp->write_wait, &w);
	if (signal_pending(current))
		return;
	if (tp->ops->wait_until_sent)
		tp->ops->wait_until_sent(tp, static_cast<int>(timeout));
}

void tty_termios_record_ldisc(tty* tp, int num)
{
	mutex_lock(&tp->termios_mutex);
	tp->termios_p->c_line = static_cast<u8>(num);
	mutex_unlock(&tp->termios_mutex);
}

static void unset_locked_termios(termios* t, const termios* old, const termios* locked)
{
	if (!locked) {
		printk(KERN_WARNING "Warning?!? termios_locked is NULL.\n");
		return;
	}
	// A set lock bit keeps the old value: new 0101, old 0011 and lock 0110 give 0011.
	auto lock = [](u32 n, u32 o, u32 l) { return (n & ~l) | (o & l); };
	t->c_iflag = lock(t->c_iflag, old->c_iflag, locked->c_iflag);
	t->c_oflag = lock(t->c_oflag, old->c_oflag, locked->c_oflag);
	t->c_cflag = lock(t->c_cflag, old->c_cflag, locked->c_cflag);
	t->c_lflag = lock(t->c_lflag, old->c_lflag, locked->c_lflag);
	// The line number and control characters are locked whole: a nonzero lock byte restores the
	// old one.
	if (locked->c_line)
		t->c_line = old->c_line;
	for (int i = 0; i < NCCS; i++)
		if (locked->c_cc[i])
			t->c_cc[i] = old->c_cc[i];
}

void tty_change_termios(tty* tp, termios* n)
{
	mutex_lock(&tp->termios_mutex);
	termios old = *tp->termios_p;
	*tp->termios_p = *n;
	// Must come before the comparison and the notifications below, so that they see the settings
	// that really took effect.
	unset_locked_termios(tp->termios_p, &old, tp->termios_locked);
	if (tp->link && tp->link->packet) {
		// Flow control counts as standard only with IXON on and Ctrl-S (0x13) and Ctrl-Q (0x11) as
		// its characters. A change of that state is reported to the packet-mode reader on the
		// other end.
		auto flow = [](const termios* t) {
			return (t->c_iflag & IXON) && t->c_cc[VSTOP] == 0x13 && t->c_cc[VSTART] == 0x11;
		};
		bool old_flow = flow(&old), new_flow = flow(tp->termios_p);
		if (old_flow != new_flow) {
			unsigned long f = spin_lock_irqsave(&tp->ctrl_lock);
			tp->ctrl_status &= ~(TIOCPKT_NOSTOP | TIOCPKT_DOSTOP);
			tp->ctrl_status |= new_flow ? TIOCPKT_DOSTOP : TIOCPKT_NOSTOP;
			spin_unlock_irqrestore(&tp->ctrl_lock, f);
			wake_up_interruptible(&tp->link->read_wait);
		}
	}
	if (tp->ops->set_termios)
		tp->ops->set_termios(tp, &old);
	else
		tty_termios_copy_hw(tp->termios_p, &old);
	// No reference is given while the discipline is switched off, and its notification is then
	// skipped.
	if (tty_ldisc* ld = tty_ldisc_ref(tp)) {
		if (ld->ops->set_termios)
			ld->ops->set_termios(tp, &old);
		tty_ldisc_deref(ld);
	}
	mutex_unlock(&tp->termios_mutex);
}

namespace {

constexpr int TERMIOS_FLUSH = 1, TERMIOS_WAIT = 2, TERMIOS_TERMIO = 4, TERMIOS_OLD = 8;

int set_termios_user(tty* tp, user_ptr<void> up, int opt)
{
	if (int r = tty_check_change(tp))
		return r;
	mutex_lock(&tp->termios_mutex);
	// Starting from the current settings lets fields that a shorter user layout does not carry
	// keep their values.
	termios t = *tp->termios_p;
	mutex_unlock(&tp->termios_mutex);
	if (opt & TERMIOS_TERMIO) {
		termio tio;
		if (copy_in(&tio, up.cast<termio>()))
			return -EFAULT;
		// termio flags have 16 bits, so the upper half stays as it is: current 0x00011234 with
		// 0x5678 from the user becomes 0x00015678.
		t.c_iflag = (t.c_iflag & 0xffff0000u) | tio.c_iflag;
		t.c_oflag = (t.c_oflag & 0xffff0000u) | tio.c_oflag;
		t.c_cflag = (t.c_cflag & 0xffff0000u) | tio.c_cflag;
		t.c_lflag = (t.c_lflag & 0xffff0000u) | tio.c_lflag;
		memcpy(t.c_cc, tio.c_cc, 8);
	} else if (opt & TERMIOS_OLD) {
		if (copy_from_user(&t, up, 36))
			return -EFAULT;
	} else {
		if (copy_in(&t, up.cast<termios>()))
			return -EFAULT;
	}
	tty_termios_recompute_speeds(&t);
	if (opt & TERMIOS_FLUSH) {
		if (tty_ldisc* ld = tty_ldisc_ref(tp)) {
			if (ld->ops->flush_buffer)
				ld->ops->flush_buffer(tp);
			tty_ldisc_deref(ld);
		}
	}
	// Output already queued must leave under the old settings, so the wait comes before the
	// change. A signal returns -EINTR with the settings untouched, though a requested flush has
	// already been done.
	if (opt & TERMIOS_WAIT) {
		tty_wait_until_sent(tp, 0);
		if (signal_pending(current))
			return -EINTR;
	}
	tty_change_termios(tp, &t);
	return 0;
}

int get_termio(tty* tp, user_ptr<termio> up)
{
	termio tio;
	mutex_lock(&tp->termios_mutex);
	const termios* t = tp->termios_p;
	tio.c_iflag = t->c_iflag;
	tio.c_oflag = t->c_oflag;
	tio.c_cflag = t->c_cflag;
	tio.c_lflag = t->c_lflag;
	tio.c_line = t->c_line;
	memcpy(tio.c_cc, t->c_cc, 8);
	mutex_unlock(&tp->termios_mutex);
	return copy_out(up, tio) ? -EFAULT : 0;
}

int copy_termios_out(tty* tp, const termios* t, user_ptr<void> up, size_t n)
{
	mutex_lock(&tp->termios_mutex);
	termios copy = *t;
	mutex_unlock(&tp->termios_mutex);
	return copy_to_user(up, &copy, n) ? -EFAULT : 0;
}

} // namespace

int tty_mode_ioctl(tty* tp, file* f, unsigned cmd, unsigned long arg)
{
	(void)f;
	tty* real = tp;
	// A request made on a pty master acts on the slave's settings.
	if (tp->driver->type == TTY_DRIVER_TYPE_PTY && tp->driver->subtype == PTY_TYPE_MASTER)
		real = tp->link;
	auto up = user_ptr<void>::from_addr(arg);
	switch (cmd) {
	case TCGETS:
		return copy_termios_out(real, real->termios_p, up, 36);
	case TCSETSF:
		return set_termios_user(real, up, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_OLD);
	case TCSETSW:
		return set_termios_user(real, up, TERMIOS_WAIT | TERMIOS_OLD);
	case TCSETS:
		return set_termios_user(real, up, TERMIOS_OLD);
	case TCGETS2:
		return copy_termios_out(real, real->termios_p, up, sizeof(termios));
	case TCSETSF2:
		return set_termios_user(real, up, TERMIOS_FLUSH | TERMIOS_WAIT);
	case TCSETSW2:
		return set_termios_user(real, up, TERMIOS_WAIT);
	case TCSETS2:
		return set_termios_user(real, up, 0);
	case TCGETA:
		return get_termio(real, up.cast<termio>());
	case TCSETAF:
		return set_termios_user(real, up, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_TERMIO);
	case TCSETAW:
		return set_termios_user(real, up, TERMIOS_WAIT | TERMIOS_TERMIO);
	case TCSETA:
		return set_termios_user(real, up, TERMIOS_TERMIO);
	case TIOCGLCKTRMIOS:
		return copy_termios_out(real, real->termios_locked, up, 36);
	case TIOCSLCKTRMIOS: {
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		termios t;
		// The local copy means a faulting user address leaves the present locks unchanged.
		if (copy_from_user(&t, up, 36))
			return -EFAULT;
		mutex_guard guard(&real->termios_mutex);
		memcpy(real->termios_locked, &t, 36);
		return 0;
	}
	case TIOCGSOFTCAR: {
		int v;
		{
			mutex_guard guard(&real->termios_mutex);
			v = C_FLAG(real, CLOCAL) ? 1 : 0;
		}
		return put_user(v, up.cast<int>()) ? -EFAULT : 0;
	}
	case TIOCSSOFTCAR: {
		int v;
		if (get_user(v, up.cast<int>()))
			return -EFAULT;
		mutex_guard guard(&real->termios_mutex);
		termios old = *real->termios_p;
		real->termios_p->c_cflag = (real->termios_p->c_cflag & ~CLOCAL) | (v ? CLOCAL : 0);
		if (real->ops->set_termios)
			real->ops->set_termios(real, &old);
		return C_FLAG(real, CLOCAL) == (v != 0) ? 0 : -EINVAL;
	}
	case 0x5432: case 0x5433: case 0x5434: case 0x5435:
		return -EINVAL;   // no terminal of this system has an extended termios
	default:
		return -ENOIOCTLCMD;
	}
}

int tty_send_prio_char(tty* tp, char c)
{
	if (tp->ops->send_xchar) {
		tp->ops->send_xchar(tp, c);
		return 0;
	}
	// Without a driver hook the character takes the ordinary write path, and this lock keeps it
	// from landing inside another writer's output.
	mutex_guard guard(&tp->atomic_write_lock, lock_wait::interruptible);
	if (guard.error())
		return -ERESTARTSYS;
	// A stopped terminal is started just for this one character and stopped again afterwards.
	bool was_stopped = tp->stopped;
	if (was_stopped)
		start_tty(tp);
	u8 ch = static_cast<u8>(c);
	tp->ops->write(tp, &ch, 1);
	if (was_stopped)
		stop_tty(tp);
	return 0;
}

int tty_perform_flush(tty* tp, unsigned long arg)
{
	if (int r = tty_check_change(tp))
		return r;
	tty_ldisc* ld = tty_ldisc_ref_wait(tp);
	int ret = 0;
	// 0 empties the discipline's buffer, 1 the driver's, and 2 both.
	switch (arg) {
	case 0:
		if (ld->ops->flush_buffer)
			ld->ops->flush_buffer(tp);
		break;
	case 2:
		if (ld->ops->flush_buffer)
			ld->ops->flush_buffer(tp);
		tty_driver_flush_buffer(tp);
		break;
	case 1:
		tty_driver_flush_buffer(tp);
		break;
	default:
		ret = -EINVAL;
	}
	tty_ldisc_deref(ld);
	return ret;
}

int n_tty_ioctl_helper(tty* tp, file* f, unsigned cmd, unsigned long arg)
{
	switch (cmd) {
	case TCXONC: {
		if (int r = tty_check_change(tp))
			return r;
		switch (arg) {
		case 0:
			// flow_stopped remembers a stop made by this request: repeating it does nothing, and
			// argument 1 does not restart a terminal stopped in another way.
			if (!tp->flow_stopped) {
				tp->flow_stopped = true;
				stop_tty(tp);
			}
			break;
		case 1:
			if (tp->flow_stopped) {
				tp->flow_stopped = false;
				start_tty(tp);
			}
			break;
		case 2:
			// A zero control character is disabled; nothing is sent and the request still
			// succeeds.
			if (tty_cc(tp, VSTOP))
				return tty_send_prio_char(tp, tty_cc(tp, VSTOP));
			break;
		case 3:
			if (tty_cc(tp, VSTART))
				return tty_send_prio_char(tp, tty_cc(tp, VSTART));
			break;
		default:
			return -EINVAL;
		}
		return 0;
	}
	case TCFLSH:
		return tty_perform_flush(tp, arg);
	case TIOCPKT: {
		if (tp->driver->type != TTY_DRIVER_TYPE_PTY || tp->driver->subtype != PTY_TYPE_MASTER)
			return -ENOTTY;
		int v;
		if (get_user(v, user_ptr<int>::from_addr(arg)))
			return -EFAULT;
		unsigned long fl = spin_lock_irqsave(&tp->ctrl_lock);
		if (v) {
			// The status is cleared only when packet mode goes from off to on, so enabling it
			// again does not lose pending events.
			if (!tp->packet) {
				tp->packet = true;
				tp->link->ctrl_status = 0;
			}
		} else {
			tp->packet = false;
		}
		spin_unlock_irqrestore(&tp->ctrl_lock, fl);
		return 0;
	}
	default:
		return tty_mode_ioctl(tp, f, cmd, arg);
	}
}
