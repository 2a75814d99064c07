// N_TTY, the line discipline every terminal starts with: input modes,
// canonical line editing with echo, signal characters, VMIN/VTIME reads,
// output post-processing, and throttling of the driver.
#include <zuvex/bitops.h>
#include <zuvex/ctype.h>
#include <zuvex/gfp.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/sched.h>
#include <zuvex/tty.h>
#include <zuvex/uaccess.h>

namespace {

constexpr int TTY_THRESHOLD_THROTTLE = 128;
constexpr int TTY_THRESHOLD_UNTHROTTLE = 128;
constexpr int WAKEUP_CHARS = 256;
constexpr u8 ECHO_OP_START = 0xff, ECHO_OP_MOVE_BACK_COL = 0x80, ECHO_OP_SET_CANON_COL = 0x81,
	ECHO_OP_ERASE_TAB = 0x82;
constexpr u8 BEL = 0x07, BS = 0x08, TAB = 0x09, NL = 0x0a, CR = 0x0d;

bool is_cntrl(u8 c) { return c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0); }
bool is_upper(u8 c) { return (c >= 'A' && c <= 'Z') || (c >= 0xc0 && c <= 0xde && c != 0xd7); }
bool is_lower(u8 c) { return (c >= 'a' && c <= 'z') || (c >= 0xdf && c != 0xf7); }
bool is_alnum(u8 c) { return is_upper(c) || is_lower(c) || (c >= '0' && c <= '9'); }
u8 to_lower(u8 c) { return is_upper(c) ? c + 0x20 : c; }
u8 to_upper(u8 c) { return is_lower(c) && c != 0xdf && c != 0xff ? c - 0x20 : c; }
bool is_continuation(u8 c, tty* tp) { return I_FLAG(tp, IUTF8) && (c & 0xc0) == 0x80; }

bool char_special(tty* tp, u8 c) { return test_bit(c, tp->process_char_map); }

// Under the ring's lock: the reader and the receiving side both set the
// room, and a reader that read the count, was preempted while the
// receiving side filled the ring, and then stored its older, larger room
// let a pty writer or the flip buffer hand over bytes the ring then
// dropped.
void n_tty_set_room(tty* tp)
{
	spin_irqsave_guard g(&tp->read_lock);
	int left = N_TTY_BUF_SIZE - tp->read_cnt - 1;
	if (left <= 0)
		left = tp->icanon && !tp->canon_data;
	tp->receive_room = left;
}

// The receiving side's view of the fill: it is the ring's one producer,
// so between this read and its own add the count can only fall (a read
// or a flush), and a "full" decision made on it errs on the safe side.
int queued_for_receiver(tty* tp) { return unguarded_read(tp->read_cnt); }

void put_tty_queue_nolock(u8 c, tty* tp) __must_hold(tp->read_lock)
{
	if (tp->read_cnt < N_TTY_BUF_SIZE) {
		tp->read_buf[tp->read_head] = c;
		tp->read_head = (tp->read_head + 1) & (N_TTY_BUF_SIZE - 1);
		tp->read_cnt++;
	}
}

void put_tty_queue(u8 c, tty* tp)
{
	unsigned long f = spin_lock_irqsave(&tp->read_lock);
	put_tty_queue_nolock(c, tp);
	spin_unlock_irqrestore(&tp->read_lock, f);
}

void check_unthrottle(tty* tp)
{
	if (unguarded_read(tp->count))
		tty_unthrottle(tp);
}

bool input_available_p(tty* tp, int amt)
{
	if (tp->icanon)
		return tp->canon_data > 0;
	return unguarded_read(tp->read_cnt) >= (amt ? amt : 1);   // a wake-up test, rechecked by the read
}

// ---- output ----

int do_output_char(u8 c, tty* tp, int space)
{
	if (!space)
		return -1;
	switch (c) {
	case NL:
		if (O_FLAG(tp, ONLRET))
			tp->column = 0;
		if (O_FLAG(tp, ONLCR)) {
			if (space < 2)
				return -1;
			tp->canon_column = tp->column = 0;
			tp->ops->write(tp, reinterpret_cast<const u8*>("\r\n"), 2);
			return 2;
		}
		tp->canon_column = tp->column;
		break;
	case CR:
		if (O_FLAG(tp, ONOCR) && tp->column == 0)
			return 0;
		if (O_FLAG(tp, OCRNL)) {
			c = NL;
			if (O_FLAG(tp, ONLRET))
				tp->canon_column = tp->column = 0;
			break;
		}
		tp->canon_column = tp->column = 0;
		break;
	case TAB: {
		int spaces = 8 - (tp->column & 7);
		if ((tp->termios_p->c_oflag & TABDLY) == XTABS) {
			if (space < spaces)
				return -1;
			tp->column += spaces;
			tp->ops->write(tp, reinterpret_cast<const u8*>("        "), spaces);
			return spaces;
		}
		tp->column += spaces;
		break;
	}
	case BS:
		if (tp->column > 0)
			tp->column--;
		break;
	default:
		if (!is_cntrl(c)) {
			if (O_FLAG(tp, OLCUC))
				c = to_upper(c);
			if (!is_continuation(c, tp))
				tp->column++;
		}
		break;
	}
	tty_put_char(tp, c);
	return 1;
}

int process_output(u8 c, tty* tp)
{
	mutex_lock(&tp->output_lock);
	int space = tty_write_room(tp);
	int r = do_output_char(c, tp, space);
	mutex_unlock(&tp->output_lock);
	return r < 0 ? -1 : 0;
}

ssize_t process_output_block(tty* tp, const u8* buf, unsigned nr)
{
	mutex_guard guard(&tp->output_lock);
	int space = tty_write_room(tp);
	if (space <= 0)
		return space;
	if (nr > static_cast<unsigned>(space))
		nr = space;
	unsigned i;
	for (i = 0; i < nr; i++) {
		u8 c = buf[i];
		switch (c) {
		case NL:
			if (O_FLAG(tp, ONLRET))
				tp->column = 0;
			if (O_FLAG(tp, ONLCR))
				goto break_out;
			tp->canon_column = tp->column;
			break;
		case CR:
			if (O_FLAG(tp, ONOCR) && tp->column == 0)
				goto break_out;
			if (O_FLAG(tp, OCRNL))
				goto break_out;
			tp->canon_column = tp->column = 0;
			break;
		case TAB:
			goto break_out;
		case BS:
			if (tp->column > 0)
				tp->column--;
			break;
		default:
			if (!is_cntrl(c)) {
				if (O_FLAG(tp, OLCUC))
					goto break_out;
				if (!is_continuation(c, tp))
					tp->column++;
			}
			break;
		}
	}
break_out:
	return i ? tp->ops->write(tp, buf, i) : 0;
}

// ---- echo ----

void add_echo_byte(u8 c, tty* tp) __must_hold(tp->echo_lock)
{
	unsigned mask = N_TTY_BUF_SIZE - 1;
	if (tp->echo_cnt == N_TTY_BUF_SIZE) {
		// Drop the oldest whole group.
		unsigned drop = 1;
		if (tp->echo_buf[tp->echo_pos] == ECHO_OP_START) {
			drop = tp->echo_buf[(tp->echo_pos + 1) & mask] == ECHO_OP_ERASE_TAB ? 3 : 2;
		}
		tp->echo_pos = (tp->echo_pos + drop) & mask;
		tp->echo_cnt -= drop;
		tp->echo_overrun = true;
	}
	tp->echo_buf[(tp->echo_pos + tp->echo_cnt) & mask] = c;
	tp->echo_cnt++;
}

void echo_op(tty* tp, u8 op)
{
	mutex_lock(&tp->echo_lock);
	add_echo_byte(ECHO_OP_START, tp);
	add_echo_byte(op, tp);
	mutex_unlock(&tp->echo_lock);
}

void echo_move_back_col(tty* tp) { echo_op(tp, ECHO_OP_MOVE_BACK_COL); }
void echo_set_canon_col(tty* tp) { echo_op(tp, ECHO_OP_SET_CANON_COL); }

void echo_erase_tab(unsigned num_chars, bool after_tab, tty* tp)
{
	mutex_lock(&tp->echo_lock);
	add_echo_byte(ECHO_OP_START, tp);
	add_echo_byte(ECHO_OP_ERASE_TAB, tp);
	u8 n = num_chars & 7;
	if (after_tab)
		n |= 0x80;
	add_echo_byte(n, tp);
	mutex_unlock(&tp->echo_lock);
}

// A byte for the echo buffer, the operation marker itself doubled (echo lock
// held).
void echo_byte_escaped(u8 c, tty* tp) __must_hold(tp->echo_lock)
{
	if (c == ECHO_OP_START)
		add_echo_byte(ECHO_OP_START, tp);
	add_echo_byte(c, tp);
}

void echo_char_raw(u8 c, tty* tp)
{
	mutex_lock(&tp->echo_lock);
	echo_byte_escaped(c, tp);
	mutex_unlock(&tp->echo_lock);
}

// Control characters echo as ^X when ECHOCTL is set (tab excepted).
void echo_char(u8 c, tty* tp)
{
	mutex_lock(&tp->echo_lock);
	if (c != ECHO_OP_START && L_FLAG(tp, ECHOCTL) && is_cntrl(c) && c != TAB)
		add_echo_byte(ECHO_OP_START, tp);
	echo_byte_escaped(c, tp);
	mutex_unlock(&tp->echo_lock);
}

void finish_erasing(tty* tp)
{
	if (tp->erasing) {
		echo_char_raw('/', tp);
		tp->erasing = false;
	}
}

} // namespace

// Drains the echo ring to the driver as far as its room allows.
void n_tty_echo_flush(tty* tp)
{
	if (!unguarded_read(tp->echo_cnt))   // a glance: the drain below counts under the lock
		return;
	mutex_lock(&tp->output_lock);
	mutex_lock(&tp->echo_lock);
	int space = tty_write_room(tp);
	unsigned mask = N_TTY_BUF_SIZE - 1;
	unsigned nr = tp->echo_cnt, pos = tp->echo_pos, consumed = 0;
	while (consumed < nr) {
		u8 c = tp->echo_buf[(pos + consumed) & mask];
		if (c == ECHO_OP_START) {
			if (consumed + 1 >= nr)
				break;
			u8 op = tp->echo_buf[(pos + consumed + 1) & mask];
			if (op == ECHO_OP_ERASE_TAB) {
				if (consumed + 2 >= nr)
					break;
				u8 n = tp->echo_buf[(pos + consumed + 2) & mask];
				unsigned cols = (n & 0x80) ? n : n + tp->canon_column;
				cols = 8 - (cols & 7);
				if (static_cast<unsigned>(space) < cols)
					break;
				space -= cols;
				while (cols--) {
					tty_put_char(tp, BS);
					if (tp->column > 0)
						tp->column--;
				}
				consumed += 3;
			} else if (op == ECHO_OP_SET_CANON_COL) {
				tp->canon_column = tp->column;
				consumed += 2;
			} else if (op == ECHO_OP_MOVE_BACK_COL) {
				if (tp->column > 0)
					tp->column--;
				consumed += 2;
			} else if (op == ECHO_OP_START) {
				if (space < 1)
					break;
				tty_put_char(tp, ECHO_OP_START);
				tp->column++;
				space--;
				consumed += 2;
			} else if (is_cntrl(op)) {
				if (L_FLAG(tp, ECHOCTL)) {
					if (space < 2)
						break;
					tty_put_char(tp, '^');
					tty_put_char(tp, op ^ 0x40);
					tp->column += 2;
					space -= 2;
				} else {
					if (space < 1)
						break;
					tty_put_char(tp, op);
					space--;
				}
				consumed += 2;
			} else {
				consumed += 2;
			}
		} else {
			int r = do_output_char(c, tp, space);
			if (r < 0)
				break;
			space -= r;
			consumed++;
		}
	}
	if (consumed == nr) {
		tp->echo_pos = 0;
		tp->echo_cnt = 0;
		tp->echo_overrun = false;
	} else if (consumed) {
		tp->echo_pos = (pos + consumed) & mask;
		tp->echo_cnt -= consumed;
		tp->echo_overrun = false;
	}
	mutex_unlock(&tp->echo_lock);
	mutex_unlock(&tp->output_lock);
	if (tp->ops->flush_chars)
		tp->ops->flush_chars(tp);
}

namespace {

void eraser(u8 c, tty* tp)
{
	unsigned mask = N_TTY_BUF_SIZE - 1;
	if (static_cast<unsigned>(tp->read_head) == tp->canon_head)
		return;
	enum { ERASE, WERASE, KILL } kill_type;
	if (c == tty_cc(tp, VERASE))
		kill_type = ERASE;
	else if (c == tty_cc(tp, VWERASE))
		kill_type = WERASE;
	else {
		kill_type = KILL;
		if (!L_FLAG(tp, ECHO)) {
			unsigned long f = spin_lock_irqsave(&tp->read_lock);
			tp->read_cnt -= (tp->read_head - tp->canon_head) & mask;
			tp->read_head = tp->canon_head;
			spin_unlock_irqrestore(&tp->read_lock, f);
			return;
		}
		if (!L_FLAG(tp, ECHOK) || !L_FLAG(tp, ECHOKE) || !L_FLAG(tp, ECHOE)) {
			unsigned long f = spin_lock_irqsave(&tp->read_lock);
			tp->read_cnt -= (tp->read_head - tp->canon_head) & mask;
			tp->read_head = tp->canon_head;
			spin_unlock_irqrestore(&tp->read_lock, f);
			finish_erasing(tp);
			echo_char(c, tp);
			if (L_FLAG(tp, ECHOK))
				echo_char_raw(NL, tp);
			return;
		}
	}
	bool seen_alnums = false;
	while (static_cast<unsigned>(tp->read_head) != tp->canon_head) {
		unsigned head = tp->read_head;
		u8 ch;
		// Step back over one character (a UTF-8 one whole).
		do {
			head = (head - 1) & mask;
			ch = tp->read_buf[head];
		} while (is_continuation(ch, tp) && head != tp->canon_head);
		if (is_continuation(ch, tp))
			break;
		if (kill_type == WERASE) {
			if (is_alnum(ch) || ch == '_')
				seen_alnums = true;
			else if (seen_alnums)
				break;
		}
		unsigned cnt = (tp->read_head - head) & mask;
		unsigned long f = spin_lock_irqsave(&tp->read_lock);
		tp->read_head = head;
		tp->read_cnt -= cnt;
		spin_unlock_irqrestore(&tp->read_lock, f);
		if (L_FLAG(tp, ECHO)) {
			if (L_FLAG(tp, ECHOPRT)) {
				if (!tp->erasing) {
					echo_char_raw('\\', tp);
					tp->erasing = true;
				}
				echo_char(ch, tp);
				while (--cnt > 0) {
					head = (head + 1) & mask;
					echo_char_raw(tp->read_buf[head], tp);
					echo_move_back_col(tp);
				}
			} else if (kill_type == ERASE && !L_FLAG(tp, ECHOE)) {
				echo_char(tty_cc(tp, VERASE), tp);
			} else if (ch == TAB) {
				unsigned num_chars = 0;
				bool after_tab = false;
				unsigned tail = tp->read_head;
				while (tail != tp->canon_head) {
					tail = (tail - 1) & mask;
					u8 c2 = tp->read_buf[tail];
					if (c2 == TAB) {
						after_tab = true;
						break;
					} else if (is_cntrl(c2)) {
						if (L_FLAG(tp, ECHOCTL))
							num_chars += 2;
					} else if (!is_continuation(c2, tp)) {
						num_chars++;
					}
				}
				echo_erase_tab(num_chars, after_tab, tp);
			} else {
				if (is_cntrl(ch) && L_FLAG(tp, ECHOCTL)) {
					echo_char_raw(BS, tp);
					echo_char_raw(' ', tp);
					echo_char_raw(BS, tp);
				}
				if (!is_cntrl(ch) || L_FLAG(tp, ECHOCTL)) {
					echo_char_raw(BS, tp);
					echo_char_raw(' ', tp);
					echo_char_raw(BS, tp);
				}
			}
		}
		if (kill_type == ERASE)
			break;
	}
	if (static_cast<unsigned>(tp->read_head) == tp->canon_head && L_FLAG(tp, ECHO))
		finish_erasing(tp);
}

void isig(int sig, tty* tp, bool flush)
{
	if (tp->pgrp)
		kill_pgrp(tp->pgrp, sig, 1);
	if (flush || !L_FLAG(tp, NOFLSH)) {
		n_tty_ops.flush_buffer(tp);
		tty_driver_flush_buffer(tp);
	}
}

void n_tty_receive_break(tty* tp)
{
	if (I_FLAG(tp, IGNBRK))
		return;
	if (I_FLAG(tp, BRKINT)) {
		isig(ttysig::INT, tp, true);
		return;
	}
	if (I_FLAG(tp, PARMRK)) {
		put_tty_queue(0xff, tp);
		put_tty_queue(0, tp);
	}
	put_tty_queue(0, tp);
	wake_up_interruptible(&tp->read_wait);
}

void n_tty_receive_overrun(tty* tp)
{
	tp->num_overrun++;
	if (time_before(tp->overrun_time, jiffies - 1000) || time_after(tp->overrun_time, jiffies)) {
		printk(KERN_WARNING "%s: %d input overrun(s)\n", tp->name, tp->num_overrun);
		tp->overrun_time = jiffies;
		tp->num_overrun = 0;
	}
}

void n_tty_receive_parity_error(tty* tp, u8 c)
{
	if (I_FLAG(tp, IGNPAR))
		return;
	if (I_FLAG(tp, PARMRK)) {
		put_tty_queue(0xff, tp);
		put_tty_queue(0, tp);
		put_tty_queue(c, tp);
	} else if (I_FLAG(tp, INPCK)) {
		put_tty_queue(0, tp);
	} else {
		put_tty_queue(c, tp);
	}
	wake_up_interruptible(&tp->read_wait);
}

void end_line(tty* tp, u8 c)
{
	unsigned long f = spin_lock_irqsave(&tp->read_lock);
	set_bit(tp->read_head, tp->read_flags);
	put_tty_queue_nolock(c, tp);
	tp->canon_head = tp->read_head;
	tp->canon_data++;
	spin_unlock_irqrestore(&tp->read_lock, f);
	tty_kill_fasync(tp, 0);
	if (waitqueue_active(&tp->read_wait))
		wake_up_interruptible(&tp->read_wait);
}

void n_tty_receive_char(tty* tp, u8 c)
{
	if (tp->raw) {
		put_tty_queue(c, tp);
		return;
	}
	if (I_FLAG(tp, ISTRIP))
		c &= 0x7f;
	if (I_FLAG(tp, IUCLC) && L_FLAG(tp, IEXTEN))
		c = to_lower(c);
	if (tp->stopped && !tp->flow_stopped && I_FLAG(tp, IXON) && I_FLAG(tp, IXANY) &&
	    c != tty_cc(tp, VSTART) && c != tty_cc(tp, VSTOP) && c != tty_cc(tp, VINTR) &&
	    c != tty_cc(tp, VQUIT) && c != tty_cc(tp, VSUSP)) {
		start_tty(tp);
		n_tty_echo_flush(tp);
	}
	if (tp->closing) {
		if (I_FLAG(tp, IXON)) {
			if (c == tty_cc(tp, VSTART)) {
				start_tty(tp);
				n_tty_echo_flush(tp);
			} else if (c == tty_cc(tp, VSTOP)) {
				stop_tty(tp);
			}
		}
		return;
	}
	int parmrk = (c == 0xff && I_FLAG(tp, PARMRK)) ? 1 : 0;
	if (!char_special(tp, c) || tp->lnext) {
		tp->lnext = false;
		if (queued_for_receiver(tp) >= N_TTY_BUF_SIZE - parmrk - 1) {
			if (L_FLAG(tp, ECHO))
				process_output(BEL, tp);
			return;
		}
		if (L_FLAG(tp, ECHO)) {
			finish_erasing(tp);
			if (static_cast<unsigned>(tp->read_head) == tp->canon_head)
				echo_set_canon_col(tp);
			echo_char(c, tp);
			n_tty_echo_flush(tp);
		}
		if (parmrk)
			put_tty_queue(c, tp);
		put_tty_queue(c, tp);
		return;
	}
	if (I_FLAG(tp, IXON)) {
		if (c == tty_cc(tp, VSTART)) {
			start_tty(tp);
			n_tty_echo_flush(tp);
			return;
		}
		if (c == tty_cc(tp, VSTOP)) {
			stop_tty(tp);
			return;
		}
	}
	if (L_FLAG(tp, ISIG)) {
		int sig = 0;
		if (c == tty_cc(tp, VINTR))
			sig = ttysig::INT;
		else if (c == tty_cc(tp, VQUIT))
			sig = ttysig::QUIT;
		else if (c == tty_cc(tp, VSUSP))
			sig = ttysig::TSTP;
		if (sig) {
			if (!L_FLAG(tp, NOFLSH)) {
				n_tty_ops.flush_buffer(tp);
				tty_driver_flush_buffer(tp);
			}
			if (I_FLAG(tp, IXON))
				start_tty(tp);
			if (L_FLAG(tp, ECHO)) {
				echo_char(c, tp);
				n_tty_echo_flush(tp);
			}
			if (tp->pgrp)
				kill_pgrp(tp->pgrp, sig, 1);
			return;
		}
	}
	if (c == CR) {
		if (I_FLAG(tp, IGNCR))
			return;
		if (I_FLAG(tp, ICRNL))
			c = NL;
	} else if (c == NL && I_FLAG(tp, INLCR)) {
		c = CR;
	}
	if (tp->icanon) {
		if (c == tty_cc(tp, VERASE) || c == tty_cc(tp, VKILL) ||
		    (c == tty_cc(tp, VWERASE) && L_FLAG(tp, IEXTEN))) {
			eraser(c, tp);
			n_tty_echo_flush(tp);
			return;
		}
		if (c == tty_cc(tp, VLNEXT) && L_FLAG(tp, IEXTEN)) {
			tp->lnext = true;
			if (L_FLAG(tp, ECHO)) {
				finish_erasing(tp);
				if (L_FLAG(tp, ECHOCTL)) {
					echo_char_raw('^', tp);
					echo_char_raw(BS, tp);
				}
				n_tty_echo_flush(tp);
			}
			return;
		}
		if (c == tty_cc(tp, VREPRINT) && L_FLAG(tp, ECHO) && L_FLAG(tp, IEXTEN)) {
			finish_erasing(tp);
			echo_char(c, tp);
			echo_char_raw(NL, tp);
			for (unsigned tail = tp->canon_head; tail != static_cast<unsigned>(tp->read_head);
			     tail = (tail + 1) & (N_TTY_BUF_SIZE - 1))
				echo_char(tp->read_buf[tail], tp);
			n_tty_echo_flush(tp);
			return;
		}
		if (c == NL) {
			if (queued_for_receiver(tp) >= N_TTY_BUF_SIZE) {
				if (L_FLAG(tp, ECHO))
					process_output(BEL, tp);
				return;
			}
			if (L_FLAG(tp, ECHO) || L_FLAG(tp, ECHONL)) {
				echo_char_raw(NL, tp);
				n_tty_echo_flush(tp);
			}
			end_line(tp, c);
			return;
		}
		if (c == tty_cc(tp, VEOF)) {
			if (queued_for_receiver(tp) >= N_TTY_BUF_SIZE)
				return;
			if (tp->canon_head != static_cast<unsigned>(tp->read_head))
				set_bit(TTY_PUSH, &tp->flags);
			end_line(tp, 0);
			return;
		}
		if (c == tty_cc(tp, VEOL) || (c == tty_cc(tp, VEOL2) && L_FLAG(tp, IEXTEN))) {
			if (queued_for_receiver(tp) >= N_TTY_BUF_SIZE - parmrk) {
				if (L_FLAG(tp, ECHO))
					process_output(BEL, tp);
				return;
			}
			if (L_FLAG(tp, ECHO)) {
				if (tp->canon_head == static_cast<unsigned>(tp->read_head))
					echo_set_canon_col(tp);
				echo_char(c, tp);
				n_tty_echo_flush(tp);
			}
			if (parmrk)
				put_tty_queue(c, tp);
			end_line(tp, c);
			return;
		}
	}
	if (queued_for_receiver(tp) >= N_TTY_BUF_SIZE - parmrk - 1) {
		if (L_FLAG(tp, ECHO))
			process_output(BEL, tp);
		return;
	}
	if (L_FLAG(tp, ECHO)) {
		finish_erasing(tp);
		if (c == NL) {
			echo_char_raw(NL, tp);
		} else {
			if (tp->canon_head == static_cast<unsigned>(tp->read_head))
				echo_set_canon_col(tp);
			echo_char(c, tp);
		}
		n_tty_echo_flush(tp);
	}
	if (parmrk)
		put_tty_queue(c, tp);
	put_tty_queue(c, tp);
}

void n_tty_input_block(tty* tp, const u8* cp, const char* fp, int count)
{
	if (!tp->read_buf)
		return;
	if (tp->real_raw) {
		unsigned long f = spin_lock_irqsave(&tp->read_lock);
		for (int pass = 0; pass < 2 && count > 0; pass++) {
			int i = min_t(count, min_t(N_TTY_BUF_SIZE - tp->read_cnt, N_TTY_BUF_SIZE - tp->read_head));
			memcpy(tp->read_buf + tp->read_head, cp, i);
			tp->read_head = (tp->read_head + i) & (N_TTY_BUF_SIZE - 1);
			tp->read_cnt += i;
			cp += i;
			count -= i;
		}
		spin_unlock_irqrestore(&tp->read_lock, f);
	} else {
		for (int i = 0; i < count; i++, cp++) {
			char flag = fp ? fp[i] : TTY_NORMAL;
			switch (flag) {
			case TTY_NORMAL:
				n_tty_receive_char(tp, *cp);
				break;
			case TTY_BREAK:
				n_tty_receive_break(tp);
				break;
			case TTY_PARITY:
			case TTY_FRAME:
				n_tty_receive_parity_error(tp, *cp);
				break;
			case TTY_OVERRUN:
				n_tty_receive_overrun(tp);
				break;
			default:
				printk(KERN_ERR "%s: unknown flag %d\n", tp->name, flag);
				break;
			}
		}
		if (tp->ops->flush_chars)
			tp->ops->flush_chars(tp);
	}
	n_tty_set_room(tp);
	if (!tp->icanon && queued_for_receiver(tp) >= tp->minimum_to_wake) {
		tty_kill_fasync(tp, 0);
		if (waitqueue_active(&tp->read_wait))
			wake_up_interruptible(&tp->read_wait);
	}
	if (tp->receive_room < TTY_THRESHOLD_THROTTLE)
		tty_throttle(tp);
}

void n_tty_termios_changed(tty* tp, termios* old)
{
	if (!old || ((old->c_lflag ^ tp->termios_p->c_lflag) & ICANON)) {
		// Under the ring's lock: the receiving side adds bytes and line
		// ends meanwhile.  Input that came while the line was not
		// canonical (a line typed ahead while an editor or shell read
		// byte by byte) holds no line ends: switched to canonical it is
		// one line, readable as it stands, or the reader waited for a
		// line end that had already come.
		unsigned long f = spin_lock_irqsave(&tp->read_lock);
		bool queued = tp->read_cnt;
		memset(tp->read_flags, 0, sizeof(tp->read_flags));
		if (L_FLAG(tp, ICANON) && queued) {
			set_bit((tp->read_head - 1) & (N_TTY_BUF_SIZE - 1), tp->read_flags);
			tp->canon_head = tp->read_head;
			tp->canon_data = 1;
		} else {
			tp->canon_head = tp->read_tail;
			tp->canon_data = 0;
		}
		tp->erasing = false;
		spin_unlock_irqrestore(&tp->read_lock, f);
		if (old && queued)
			wake_up_interruptible(&tp->read_wait);
	}
	tp->icanon = L_FLAG(tp, ICANON);
	if (test_bit(TTY_HW_COOK_IN, &tp->flags)) {
		tp->raw = tp->real_raw = true;
		n_tty_set_room(tp);
		return;
	}
	if (I_FLAG(tp, ISTRIP) || I_FLAG(tp, IUCLC) || I_FLAG(tp, IGNCR) || I_FLAG(tp, ICRNL) ||
	    I_FLAG(tp, INLCR) || L_FLAG(tp, ICANON) || I_FLAG(tp, IXON) || L_FLAG(tp, ISIG) ||
	    L_FLAG(tp, ECHO) || I_FLAG(tp, PARMRK)) {
		// Built aside and then copied over: a receiver running between a
		// clearing and the setting of a bit took a line end or a signal
		// character for a plain byte.  The copy changes only the bits
		// that differ.
		unsigned long map[sizeof(tp->process_char_map) / sizeof(unsigned long)] = {};
		if (I_FLAG(tp, IGNCR) || I_FLAG(tp, ICRNL))
			set_bit(CR, map);
		if (I_FLAG(tp, INLCR))
			set_bit(NL, map);
		if (L_FLAG(tp, ICANON)) {
			set_bit(tty_cc(tp, VERASE), map);
			set_bit(tty_cc(tp, VKILL), map);
			set_bit(tty_cc(tp, VEOF), map);
			set_bit(NL, map);
			set_bit(tty_cc(tp, VEOL), map);
			if (L_FLAG(tp, IEXTEN)) {
				set_bit(tty_cc(tp, VWERASE), map);
				set_bit(tty_cc(tp, VLNEXT), map);
				set_bit(tty_cc(tp, VEOL2), map);
				if (L_FLAG(tp, ECHO))
					set_bit(tty_cc(tp, VREPRINT), map);
			}
		}
		if (I_FLAG(tp, IXON)) {
			set_bit(tty_cc(tp, VSTART), map);
			set_bit(tty_cc(tp, VSTOP), map);
		}
		if (L_FLAG(tp, ISIG)) {
			set_bit(tty_cc(tp, VINTR), map);
			set_bit(tty_cc(tp, VQUIT), map);
			set_bit(tty_cc(tp, VSUSP), map);
		}
		clear_bit(0, map);
		memcpy(tp->process_char_map, map, sizeof(map));
		tp->raw = false;
		tp->real_raw = false;
	} else {
		tp->raw = true;
		tp->real_raw = (I_FLAG(tp, IGNBRK) || (!I_FLAG(tp, BRKINT) && !I_FLAG(tp, PARMRK))) &&
			(I_FLAG(tp, IGNPAR) || !I_FLAG(tp, INPCK)) &&
			(tp->driver->flags & TTY_DRIVER_REAL_RAW);
	}
	n_tty_set_room(tp);
	wake_up_interruptible(&tp->write_wait);
	wake_up_interruptible(&tp->read_wait);
}

void n_tty_close(tty* tp)
{
	n_tty_ops.flush_buffer(tp);
	if (tp->read_buf) {
		free_page(reinterpret_cast<unsigned long>(tp->read_buf));
		tp->read_buf = nullptr;
	}
	if (tp->echo_buf) {
		free_page(reinterpret_cast<unsigned long>(tp->echo_buf));
		tp->echo_buf = nullptr;
	}
}

int n_tty_open(tty* tp)
{
	if (!tp)
		return -EINVAL;
	if (!tp->read_buf) {
		tp->read_buf = get_zeroed_page_as<u8>(GFP_KERNEL);
		if (!tp->read_buf)
			return -ENOMEM;
	}
	if (!tp->echo_buf) {
		tp->echo_buf = get_zeroed_page_as<u8>(GFP_KERNEL);
		if (!tp->echo_buf)
			return -ENOMEM;
	}
	n_tty_reset(tp);
	tp->column = 0;
	n_tty_termios_changed(tp, nullptr);
	tp->minimum_to_wake = 1;
	tp->closing = false;
	return 0;
}

void n_tty_flush(tty* tp)
{
	n_tty_reset(tp);
	if (tp->link && tp->link->packet) {
		tp->ctrl_status |= TIOCPKT_FLUSHREAD;
		wake_up_interruptible(&tp->link->read_wait);
	}
}

// Copies from the ring to the user in at most two pieces.
int copy_from_read_buf(tty* tp, user_ptr<u8>* b, size_t* nr)
{
	unsigned long f = spin_lock_irqsave(&tp->read_lock);
	size_t n = min_t(static_cast<size_t>(tp->read_cnt), static_cast<size_t>(N_TTY_BUF_SIZE - tp->read_tail));
	n = min_t(*nr, n);
	spin_unlock_irqrestore(&tp->read_lock, f);
	if (!n)
		return 0;
	unsigned long left = copy_to_user(*b, tp->read_buf + tp->read_tail, n);
	n -= left;
	f = spin_lock_irqsave(&tp->read_lock);
	tp->read_tail = (tp->read_tail + n) & (N_TTY_BUF_SIZE - 1);
	tp->read_cnt -= n;
	spin_unlock_irqrestore(&tp->read_lock, f);
	*b += n;
	*nr -= n;
	return left ? -EFAULT : 0;
}

int job_control(tty* tp, file* f)
{
	if (f->f_op->write == console_file_ops.write)
		return 0;
	if (task_ctty(current) != tp)
		return 0;
	if (!tp->pgrp) {
		printk(KERN_ERR "n_tty_read: no tty->pgrp!\n");
		return 0;
	}
	if (task_pgrp_pid(current) == tp->pgrp)
		return 0;
	if (tty_current_sig_ignored_or_blocked(ttysig::TTIN) || current_pgrp_is_orphaned())
		return -EIO;
	kill_pgrp(task_pgrp_pid(current), ttysig::TTIN, 1);
	set_thread_flag(TIF_SIGPENDING);
	return -ERESTARTSYS;
}

ssize_t n_tty_read(tty* tp, file* f, user_ptr<u8> buf, size_t nr)
{
	user_ptr<u8> b = buf;
	int minimum, time;
	ssize_t retval = 0;
	long timeout;
	unsigned long flags;
	bool packet;

do_it_again:
	if (!tp->read_buf) {
		printk(KERN_ERR "n_tty_read_chan: read_buf == NULL?!?\n");
		return -EIO;
	}
	if (int c = job_control(tp, f); c < 0)
		return c;
	minimum = time = 0;
	timeout = MAX_SCHEDULE_TIMEOUT;
	if (!tp->icanon) {
		time = (tty_cc(tp, VTIME) * 1000) / 10;
		minimum = tty_cc(tp, VMIN);
		if (minimum) {
			if (time)
				tp->minimum_to_wake = 1;
			else if (!waitqueue_active(&tp->read_wait) || tp->minimum_to_wake > minimum)
				tp->minimum_to_wake = minimum;
		} else {
			timeout = 0;
			if (time) {
				timeout = time;
				time = 0;
			}
			tp->minimum_to_wake = minimum = 1;
		}
	}
	if (f->f_flags & O_NONBLOCK) {
		if (!mutex_trylock(&tp->atomic_read_lock))
			return -EAGAIN;
	} else if (mutex_lock_interruptible(&tp->atomic_read_lock)) {
		return -ERESTARTSYS;
	}
	packet = tp->packet;
	wait_queue wait;
	init_waitqueue_entry(&wait, current);
	add_wait_queue(&tp->read_wait, &wait);
	while (nr) {
		if (packet && tp->link->ctrl_status) {
			if (b != buf)
				break;
			flags = spin_lock_irqsave(&tp->link->ctrl_lock);
			u8 cs = tp->link->ctrl_status;
			tp->link->ctrl_status = 0;
			spin_unlock_irqrestore(&tp->link->ctrl_lock, flags);
			if (put_user(cs, b)) {
				retval = -EFAULT;
				break;
			}
			b++;
			nr--;
			break;
		}
		set_current_state(TASK_INTERRUPTIBLE);
		if (static_cast<unsigned>(minimum - (b - buf)) < tp->minimum_to_wake &&
		    minimum - (b - buf) >= 1)
			tp->minimum_to_wake = minimum - (b - buf);
		if (!input_available_p(tp, 0)) {
			if (test_bit(TTY_OTHER_CLOSED, &tp->flags)) {
				retval = -EIO;
				break;
			}
			if (tty_hung_up_p(f))
				break;
			if (!timeout)
				break;
			if (f->f_flags & O_NONBLOCK) {
				retval = -EAGAIN;
				break;
			}
			if (signal_pending(current)) {
				retval = -ERESTARTSYS;
				break;
			}
			n_tty_set_room(tp);
			timeout = schedule_timeout(timeout);
			continue;
		}
		__set_current_state(TASK_RUNNING);
		if (packet && b == buf) {
			if (put_user(static_cast<u8>(0), b)) {
				retval = -EFAULT;
				b--;
				break;
			}
			b++;
			nr--;
		}
		if (tp->icanon) {
			while (nr) {
				int eol;
				u8 c;
				{
					spin_irqsave_guard g(&tp->read_lock);
					if (!tp->read_cnt)
						break;
					eol = test_and_clear_bit(tp->read_tail, tp->read_flags);
					c = tp->read_buf[tp->read_tail];
					tp->read_tail = (tp->read_tail + 1) & (N_TTY_BUF_SIZE - 1);
					tp->read_cnt--;
					if (eol && tp->canon_data > 0)
						tp->canon_data--;
				}
				if (!eol || c != 0) {
					if (put_user(c, b)) {
						retval = -EFAULT;
						b--;
						break;
					}
					b++;
					nr--;
				}
				if (eol)
					break;
			}
			if (retval)
				break;
		} else {
			int uncopied = copy_from_read_buf(tp, &b, &nr);
			uncopied += copy_from_read_buf(tp, &b, &nr);
			if (uncopied) {
				retval = -EFAULT;
				break;
			}
		}
		if (n_tty_chars_ready(tp) <= TTY_THRESHOLD_UNTHROTTLE) {
			n_tty_set_room(tp);
			check_unthrottle(tp);
		}
		if (b - buf >= minimum)
			break;
		if (time)
			timeout = time;
	}
	mutex_unlock(&tp->atomic_read_lock);
	remove_wait_queue(&tp->read_wait, &wait);
	if (!waitqueue_active(&tp->read_wait))
		tp->minimum_to_wake = minimum;
	__set_current_state(TASK_RUNNING);
	size_t size = b - buf;
	if (size) {
		retval = size;
		if (nr)
			clear_bit(TTY_PUSH, &tp->flags);
	} else if (test_and_clear_bit(TTY_PUSH, &tp->flags)) {
		goto do_it_again;
	}
	n_tty_set_room(tp);
	return retval;
}

ssize_t n_tty_write_block(tty* tp, file* f, const u8* buf, size_t nr)
{
	const u8* b = buf;
	ssize_t retval = 0;
	if (L_FLAG(tp, TOSTOP) && f->f_op->write != console_file_ops.write) {
		retval = tty_check_change(tp);
		if (retval)
			return retval;
	}
	n_tty_echo_flush(tp);
	wait_queue wait;
	init_waitqueue_entry(&wait, current);
	add_wait_queue(&tp->write_wait, &wait);
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (signal_pending(current)) {
			retval = -ERESTARTSYS;
			break;
		}
		if (tty_hung_up_p(f) || (tp->link && !unguarded_read(tp->link->count))) {
			retval = -EIO;
			break;
		}
		if (O_FLAG(tp, OPOST) && !test_bit(TTY_HW_COOK_OUT, &tp->flags)) {
			while (nr > 0) {
				ssize_t num = process_output_block(tp, b, nr);
				if (num < 0) {
					if (num == -EAGAIN)
						break;
					retval = num;
					goto break_out;
				}
				b += num;
				nr -= num;
				if (nr == 0)
					break;
				if (process_output(*b, tp) < 0)
					break;
				b++;
				nr--;
			}
			if (tp->ops->flush_chars)
				tp->ops->flush_chars(tp);
		} else {
			while (nr > 0) {
				int c = tp->ops->write(tp, b, nr);
				if (c < 0) {
					retval = c;
					goto break_out;
				}
				if (!c)
					break;
				b += c;
				nr -= c;
			}
		}
		if (!nr)
			break;
		if (f->f_flags & O_NONBLOCK) {
			retval = -EAGAIN;
			break;
		}
		schedule();
	}
break_out:
	__set_current_state(TASK_RUNNING);
	remove_wait_queue(&tp->write_wait, &wait);
	if (b - buf != static_cast<ssize_t>(nr) && tp->fasync)
		set_bit(TTY_DO_WRITE_WAKEUP, &tp->flags);
	return (b - buf) ? b - buf : retval;
}

unsigned n_tty_poll_mask(tty* tp, file* f, poll_hook* wait)
{
	unsigned mask = 0;
	poll_wait(f, &tp->read_wait, wait);
	poll_wait(f, &tp->write_wait, wait);
	if (input_available_p(tp, tty_cc(tp, VTIME) ? 0 : tty_cc(tp, VMIN)))
		mask |= TTY_POLLIN | TTY_POLLRDNORM;
	if (tp->packet && tp->link->ctrl_status)
		mask |= TTY_POLLPRI | TTY_POLLIN | TTY_POLLRDNORM;
	if (test_bit(TTY_OTHER_CLOSED, &tp->flags))
		mask |= TTY_POLLHUP;
	if (tty_hung_up_p(f))
		mask |= TTY_POLLHUP;
	if (!(mask & (TTY_POLLHUP | TTY_POLLIN | TTY_POLLRDNORM))) {
		if (tty_cc(tp, VMIN) > 0 && !tty_cc(tp, VTIME))
			tp->minimum_to_wake = tty_cc(tp, VMIN);
		else
			tp->minimum_to_wake = 1;
	}
	if (tp->ops->write && !mutex_is_locked(&tp->atomic_write_lock) &&
	    tty_chars_in_buffer(tp) < WAKEUP_CHARS && tty_write_room(tp) > 0)
		mask |= TTY_POLLOUT | TTY_POLLWRNORM;
	return mask;
}

int n_tty_ioctl(tty* tp, file* f, unsigned cmd, unsigned long arg)
{
	switch (cmd) {
	case TIOCOUTQ:
		return put_user(tty_chars_in_buffer(tp), user_ptr<int>::from_addr(arg)) ? -EFAULT : 0;
	case TIOCINQ: {
		int retval = unguarded_read(tp->read_cnt);   // a report of the moment
		if (L_FLAG(tp, ICANON)) {
			retval = 0;
			if (tp->canon_data) {
				unsigned mask = N_TTY_BUF_SIZE - 1;
				unsigned tail = tp->read_tail;
				unsigned nr = (tp->canon_head - tail) & mask;
				retval = nr;
				// End-of-file marks are not bytes a reader gets.
				for (unsigned i = 0; i < nr; i++, tail = (tail + 1) & mask)
					if (test_bit(tail, tp->read_flags) && tp->read_buf[tail] == 0)
						retval--;
			}
		}
		return put_user(retval, user_ptr<int>::from_addr(arg)) ? -EFAULT : 0;
	}
	default:
		return n_tty_ioctl_helper(tp, f, cmd, arg);
	}
}

void n_tty_output_wakeup(tty* tp)
{
	n_tty_echo_flush(tp);
	if (tp->fasync && test_and_clear_bit(TTY_DO_WRITE_WAKEUP, &tp->flags))
		tty_kill_fasync(tp, 1);
}

} // namespace

void n_tty_reset(tty* tp)
{
	unsigned long f = spin_lock_irqsave(&tp->read_lock);
	tp->read_head = tp->read_tail = tp->read_cnt = 0;
	spin_unlock_irqrestore(&tp->read_lock, f);
	mutex_lock(&tp->echo_lock);
	tp->echo_pos = tp->echo_cnt = 0;
	tp->echo_overrun = false;
	mutex_unlock(&tp->echo_lock);
	tp->canon_head = 0;
	tp->canon_data = 0;
	tp->erasing = false;
	memset(tp->read_flags, 0, sizeof(tp->read_flags));
	n_tty_set_room(tp);
	check_unthrottle(tp);
}

ssize_t n_tty_chars_ready(tty* tp)
{
	if (!tp->icanon)
		return unguarded_read(tp->read_cnt);   // a poll's snapshot
	if (tp->canon_data == 0)
		return 0;
	unsigned long f = spin_lock_irqsave(&tp->read_lock);
	ssize_t n = (tp->canon_head > static_cast<unsigned>(tp->read_tail))
		? tp->canon_head - tp->read_tail
		: tp->canon_head + (N_TTY_BUF_SIZE - tp->read_tail);
	spin_unlock_irqrestore(&tp->read_lock, f);
	return n;
}

ldisc_ops n_tty_ops = {
	TTY_LDISC_MAGIC, "n_tty", 0, 0, n_tty_open, n_tty_close, n_tty_flush, n_tty_chars_ready,
	n_tty_read, n_tty_write_block, n_tty_ioctl, nullptr, n_tty_termios_changed, n_tty_poll_mask,
	nullptr, n_tty_input_block, n_tty_output_wakeup, nullptr, 0,
};
