// Selection of screen text on the foreground console: marked cells are
// shown inverted, their text is kept and can be pasted as typed input.
#include <zuvex/console.h>
#include <zuvex/consolemap.h>
#include <zuvex/errno.h>
#include <zuvex/kbd.h>
#include <zuvex/kernel.h>
#include <zuvex/printk.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/tty.h>
#include <zuvex/uaccess.h>
#include <zuvex/vt.h>

// A selection is a pair of byte offsets into one console's screen, two bytes per cell, with both
// end cells included. vt_set_selection turns user coordinates into such a pair, widens it by mode,
// repaints only the cells whose marking changes and then rebuilds sel_buffer from the screen. The
// same highlight() call both marks and unmarks a range, so sel_start and sel_end have to match
// what is painted. vt_paste_selection feeds sel_buffer to a terminal's line discipline; clearing
// the highlight leaves that text in place.
vc_record* sel_cons;

namespace {

// -1 means that nothing is highlighted; sel_end has a meaning only while this is not -1.
int sel_start = -1;
int sel_end;
bool use_unicode;
char* sel_buffer;
int sel_buffer_lth;

// Word characters: digits, letters, underscore and the Latin-1 letters.
u32 inwordLut[8] = {
	0x00000000, 0x03ff0000, 0x87fffffe, 0x07fffffe,
	0x00000000, 0x00000000, 0xff7fffff, 0xff7fffff,
};

enum : u16 { TIOCL_SELCHAR, TIOCL_SELWORD, TIOCL_SELLINE, TIOCL_SELPOINTER, TIOCL_SELCLEAR,
	TIOCL_SELMOUSEREPORT = 16 };

struct selection_record {
	u16 xs, ys, xe, ye, sel_mode;
};
static_assert(sizeof(selection_record) == 10);

// The cell at e is included: offsets 0 and 8 give start cell 0 and 8 / 2 + 1 = 5 cells.
void highlight(int s, int e) { vc_region_invert(sel_cons, s / 2, (e - s) / 2 + 1, 1); }
void highlight_pointer(int where) { vc_pointer_mark(sel_cons, where); }

u16 sel_pos(int n) { return inverse_translate(sel_cons, screen_glyph(sel_cons, n), use_unicode); }

// 'A' is 65, so it is looked up in word 2, bit 1. Taking all characters above 0xff as word
// characters also keeps the index within the eight entries.
bool inword(u16 c) { return c > 0xff || ((inwordLut[c >> 5] >> (c & 31)) & 1); }
// With 160-byte lines, offsets 0 and 158 are the edges of the first line.
bool atedge(int p, int size_row) { return !(p % size_row) || !((p + 2) % size_row); }

// Writes no terminator and at most three bytes, which is what the caller reserves per cell in
// Unicode mode. 0xe9 becomes 0xc3 0xa9.
int store_utf8(u16 c, char* p)
{
	if (c < 0x80) {
		p[0] = static_cast<char>(c);
		return 1;
	}
	if (c < 0x800) {
		p[0] = static_cast<char>(0xc0 | (c >> 6));
		p[1] = static_cast<char>(0x80 | (c & 0x3f));
		return 2;
	}
	p[0] = static_cast<char>(0xe0 | (c >> 12));
	p[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
	p[2] = static_cast<char>(0x80 | (c & 0x3f));
	return 3;
}

u16 limit(int v, int u) { return static_cast<u16>(v > u ? u : v); }

} // namespace

bool vt_selection_holds(const vc_record* vc) { return vc && sel_cons == vc && sel_start != -1; }

void vt_clear_selection()
{
	if (sel_cons)
		highlight_pointer(-1);
	if (sel_start != -1 && sel_cons) {
		highlight(sel_start, sel_end);
		sel_start = -1;
	}
}

int vt_sel_load_classes(user_ptr<const u8> user_area)
{
	u32 tmp[8];
	// Goes through a temporary so that a failing copy leaves the current table whole. The words
	// start four bytes into the user's area.
	if (copy_in(tmp, (user_area + 4).cast<const u32>(), 8))
		return -EFAULT;
	memcpy(inwordLut, tmp, sizeof(tmp));
	return 0;
}

int vt_set_selection(user_ptr<const u8> user_record, tty* tp)
{
	vc_record* vc = vc_cons[fg_console].d;
	vt_blank_poke();
	selection_record r;
	if (copy_in(&r, user_record.cast<const selection_record>()))
		return -EFAULT;
	int xs = limit(r.xs - 1, vc->columns - 1) & 0xffff;
	int ys = limit(r.ys - 1, vc->rows - 1) & 0xffff;
	int xe = limit(r.xe - 1, vc->columns - 1) & 0xffff;
	int ye = limit(r.ye - 1, vc->rows - 1) & 0xffff;
	// A zero coordinate wraps to the largest value: the last column or line.
	if (r.xs == 0)
		xs = vc->columns - 1;
	if (r.ys == 0)
		ys = vc->rows - 1;
	if (r.xe == 0)
		xe = vc->columns - 1;
	if (r.ye == 0)
		ye = vc->rows - 1;
	int sel_mode = r.sel_mode;
	int ps = ys * vc->row_size + (xs << 1);
	int pe = ye * vc->row_size + (xe << 1);
	if (sel_mode == TIOCL_SELCLEAR) {
		vt_clear_selection();
		return 0;
	}
	if ((sel_mode & TIOCL_SELMOUSEREPORT) && vc->report_mouse) {
		vt_mouse_report(tp, sel_mode & 15, xs, ys);
		return 0;
	}
	if (ps > pe) {
		int t = ps;
		ps = pe;
		pe = t;
	}
	// The old highlight must be removed while sel_cons still names its console.
	if (sel_cons != vc) {
		vt_clear_selection();
		sel_cons = vc;
	}
	use_unicode = kbd_table[fg_console].kbdmode == VC_UNICODE;
	int size_row = vc->row_size;
	int new_sel_start, new_sel_end;
	switch (sel_mode) {
	case TIOCL_SELCHAR:
		new_sel_start = ps;
		new_sel_end = pe;
		break;
	case TIOCL_SELWORD: {
		// A blank selects a run of blanks, anything else a run of word characters, up to the
		// line's edge. If the first cell fits neither, new_sel_start stays at ps.
		bool spc = sel_pos(ps) == ' ';
		new_sel_start = ps;
		for (;;) {
			u16 c = sel_pos(ps);
			if ((spc && c != ' ') || (!spc && !inword(c)))
				break;
			new_sel_start = ps;
			if (!(ps % size_row))
				break;
			ps -= 2;
		}
		spc = sel_pos(pe) == ' ';
		new_sel_end = pe;
		for (;;) {
			u16 c = sel_pos(pe);
			if ((spc && c != ' ') || (!spc && !inword(c)))
				break;
			new_sel_end = pe;
			if (!((pe + 2) % size_row))
				break;
			pe += 2;
		}
		break;
	}
	case TIOCL_SELLINE:
		// With 160-byte lines, ps = 170 goes back to 160 and pe = 170 goes on to 170 + 160 - 10 -
		// 2 = 318, the last cell.
		new_sel_start = ps - ps % size_row;
		new_sel_end = pe + size_row - pe % size_row - 2;
		break;
	case TIOCL_SELPOINTER:
		highlight_pointer(pe);
		return 0;
	default:
		return -EINVAL;
	}
	highlight_pointer(-1);
	// A selection ending in the blanks after a line's text reaches the
	// end of that line.
	if (new_sel_end > new_sel_start && !atedge(new_sel_end, size_row) && sel_pos(new_sel_end) == ' ') {
		for (pe = new_sel_end + 2;; pe += 2)
			if (sel_pos(pe) != ' ' || atedge(pe, size_row))
				break;
		if (sel_pos(pe) == ' ')
			new_sel_end = pe;
	}
	// If the start stays and the end moves from 8 to 12, only offsets 10 to 12 are inverted;
	// inverting the whole range would unmark the old part.
	if (sel_start == -1) {
		highlight(new_sel_start, new_sel_end);
	} else if (new_sel_start == sel_start) {
		if (new_sel_end == sel_end)
			return 0;
		if (new_sel_end > sel_end)
			highlight(sel_end + 2, new_sel_end);
		else
			highlight(new_sel_end + 2, sel_end);
	} else if (new_sel_end == sel_end) {
		if (new_sel_start < sel_start)
			highlight(new_sel_start, sel_start - 2);
		else
			highlight(sel_start, new_sel_start - 2);
	} else {
		vt_clear_selection();
		highlight(new_sel_start, new_sel_end);
	}
	sel_start = new_sel_start;
	sel_end = new_sel_end;
	int multiplier = use_unicode ? 3 : 1;
	// Carriage returns need no extra space, as each replaces at least one blank. The old text is
	// freed only after this succeeds, so it survives a failure.
	auto* bp = static_cast<char*>(kmalloc(((sel_end - sel_start) / 2 + 1) * multiplier, GFP_KERNEL));
	if (!bp) {
		printk(KERN_WARNING "selection: kmalloc() failed\n");
		vt_clear_selection();
		return -ENOMEM;
	}
	kfree(sel_buffer);
	sel_buffer = bp;
	char* obp = bp;
	for (int i = sel_start; i <= sel_end; i += 2) {
		u16 c = sel_pos(i);
		if (use_unicode)
			bp += store_utf8(c, bp);
		else
			*bp++ = static_cast<char>(c);
		// obp marks the end of the last non-blank character. A line filled to its last column gets
		// no carriage return, so wrapped text pastes as one line.
		if (c != ' ')
			obp = bp;
		if (!((i + 2) % size_row)) {
			// Trailing blanks of a line become one carriage return.
			if (obp != bp) {
				bp = obp;
				*bp++ = '\r';
			}
			obp = bp;
		}
	}
	sel_buffer_lth = bp - sel_buffer;
	return 0;
}

int vt_paste_selection(tty* tp)
{
	auto* vc = static_cast<vc_record*>(tp->driver_data);
	acquire_console_sem();
	vt_blank_poke();
	release_console_sem();
	tty_ldisc* ld = tty_ldisc_ref_wait(tp);
	wait_queue w;
	init_wait(&w);
	add_wait_queue(&vc->paste_wait, &w);
	int pasted = 0;
	while (sel_buffer && sel_buffer_lth > pasted) {
		// Set before the throttle test, so that a wake-up between the test and schedule() is not
		// lost.
		set_current_state(TASK_INTERRUPTIBLE);
		if (test_bit(TTY_THROTTLED, &tp->flags)) {
			schedule();
			continue;
		}
		__set_current_state(TASK_RUNNING);
		int count = sel_buffer_lth - pasted;
		if (count > static_cast<int>(tp->receive_room))
			count = tp->receive_room;
		// No room without throttling ends the paste, and the rest is not delivered.
		if (!count)
			break;
		ld->ops->receive_buf(tp, reinterpret_cast<u8*>(sel_buffer + pasted), nullptr, count);
		pasted += count;
	}
	remove_wait_queue(&vc->paste_wait, &w);
	__set_current_state(TASK_RUNNING);
	tty_ldisc_deref(ld);
	return 0;
}
