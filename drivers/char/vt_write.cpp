// Console output: bytes written to a console terminal become cells,
// through UTF-8 decoding or the 8-bit translation tables, control
// characters and the escape-sequence language (ECMA-48 and VT102 with the
// console's private commands).  Answers go back as the console's input.
#include <zuvex/console.h>
#include <zuvex/consolemap.h>
#include <zuvex/kbd.h>
#include <zuvex/kernel.h>
#include <zuvex/preempt.h>
#include <zuvex/printk.h>
#include <zuvex/spinlock.h>
#include <zuvex/string.h>
#include <zuvex/tty.h>
#include <zuvex/vt.h>

namespace {

// Turns the bytes written to a terminal into screen cells and changes of console state. con_write
// takes each byte under the console semaphore, decodes it as UTF-8 or maps it through the
// translation table, and then either stores cells or hands the raw byte to do_con_trol. That
// function is a state machine whose state and parameters live in the vc_record, so a sequence may
// be split over several writes. Drawing is gathered in a draw_run, which is flushed before a wrap,
// an insertion or a control can disturb the cells it covers. Replies to queries go through
// vt_respond into the terminal's input.
constexpr u32 utf8_length_limits[6] = { 0x7f, 0x7ff, 0xffff, 0x1fffff, 0x3ffffff, 0x7fffffff };

struct interval {
	u32 first, last;
};
// Inclusive ranges that must stay sorted and disjoint: is_double_width searches them by halves and
// uses the first and last rows as outer bounds.
constexpr interval double_width[] = {
	{ 0x1100, 0x115f }, { 0x2329, 0x232a }, { 0x2e80, 0x303e }, { 0x3040, 0xa4cf },
	{ 0xac00, 0xd7a3 }, { 0xf900, 0xfaff }, { 0xfe10, 0xfe19 }, { 0xfe30, 0xfe6f },
	{ 0xff00, 0xff60 }, { 0xffe0, 0xffe6 }, { 0x20000, 0x2fffd }, { 0x30000, 0x3fffd },
};

// One bit per control code below 32 that acts instead of being drawn while disp_ctrl is off: 0, 7
// to 15, 24, 26 and 27.
constexpr u32 CTRL_ACTION = 0x0d00ff81;
// The smaller set that still acts while disp_ctrl is on: 0, 8, 10, 12 to 15 and 27. The other
// codes below 32 are then drawn as glyphs if they have a translation.
constexpr u32 CTRL_ALWAYS = 0x0800f501;

// Binary search over the table. For 0x4e2d the probes are row 5 (too high), row 2 (too low) and
// row 3, 0x3040 to 0xa4cf, which holds it.
bool is_double_width(u32 ucs)
{
	if (ucs < double_width[0].first || ucs > double_width[array_size(double_width) - 1].last)
		return false;
	int lo = 0, hi = array_size(double_width) - 1;
	while (hi >= lo) {
		int mid = (lo + hi) / 2;
		if (ucs > double_width[mid].last)
			lo = mid + 1;
		else if (ucs < double_width[mid].first)
			hi = mid - 1;
		else
			return true;
	}
	return false;
}

// Set on the first write to an unallocated console, so that the message in con_write is printed
// once and does not flood the log.
bool warned_unallocated;

// Reloads the table of whichever of G0 and G1 is selected by charset. It is needed after something
// else, such as SGR 11, has replaced translate.
void set_translate(vc_record* vc)
{
	vc->translate = con_translate_select(vc->charset ? vc->G1_charset : vc->G0_charset, vc);
}

void respond_string(const char* p, tty* tp) { vt_respond(p, tp); }

void status_report(tty* tp) { respond_string("\033[0n", tp); }
void respond_ID(tty* tp) { respond_string("\033[?6c", tp); }

// Reports the position counted from 1, and in origin mode relative to the top margin: with y 9 and
// top 4 the row sent is 10, or 6 when decom is set.
void cursor_report(vc_record* vc, tty* tp)
{
	char buf[40];
	snprintf(buf, sizeof(buf), "\033[%d;%dR", vc->y + (vc->decom ? 1 - static_cast<int>(vc->top) : 1),
		vc->x + 1);
	respond_string(buf, tp);
}

void csi_J(vc_record* vc, int mode) { vc_erase_display(vc, mode); }

// Applies the parameters from left to right, so later ones override earlier ones. npar is the
// index of the last parameter, hence the inclusive loop; a bare ESC [ m still has par[0] equal to
// 0 and resets the attributes. The packed attribute is rebuilt once, after the loop.
void csi_m(vc_record* vc)
{
	for (unsigned i = 0; i <= vc->npar; i++) {
		unsigned p = vc->par[i];
		switch (p) {
		case 0: vc_default_attr(vc); break;
		case 1: vc->intensity = 2; break;
		case 2: vc->intensity = 0; break;
		case 3: vc->italic = 1; break;
		case 4: vc->underline = 1; break;
		case 5: vc->blink = 1; break;
		case 7: vc->reverse = 1; break;
		case 10:
			set_translate(vc);
			vc->disp_ctrl = 0;
			vc->toggle_meta = 0;
			break;
		case 11:
			vc->translate = con_translate_select(IBMPC_MAP, vc);
			vc->disp_ctrl = 1;
			vc->toggle_meta = 0;
			break;
		case 12:
			vc->translate = con_translate_select(IBMPC_MAP, vc);
			vc->disp_ctrl = 1;
			vc->toggle_meta = 1;
			break;
		case 21: case 22: vc->intensity = 1; break;
		case 23: vc->italic = 0; break;
		case 24: vc->underline = 0; break;
		case 25: vc->blink = 0; break;
		case 27: vc->reverse = 0; break;
		case 38:
			// Takes the foreground nibble from the default colour and keeps the current background
			// nibble. 38 and 39 differ only in switching underline on or off.
			vc->color = (vc->def_color & 0x0f) | (vc->color & 0xf0);
			vc->underline = 1;
			break;
		case 39:
			vc->color = (vc->def_color & 0x0f) | (vc->color & 0xf0);
			vc->underline = 0;
			break;
		case 49:
			vc->color = (vc->def_color & 0xf0) | (vc->color & 0x0f);
			break;
		default:
			if (p >= 30 && p <= 37)
				vc->color = color_table[p - 30] | (vc->color & 0xf0);
			else if (p >= 40 && p <= 47)
				vc->color = static_cast<u8>((color_table[p - 40] << 4) | (vc->color & 0x0f));
			break;
		}
	}
	vc_refresh_attr(vc);
}

// Console-private settings: par[0] selects the setting and par[1] carries its value. Colours are
// checked against 16 before they index color_table, and the attribute is rebuilt only if the
// changed colour is in use now.
void setterm_command(vc_record* vc)
{
	switch (vc->par[0]) {
	case 1:
		if (vc->can_do_color && vc->par[1] < 16) {
			vc->ulcolor = color_table[vc->par[1]];
			if (vc->underline)
				vc_refresh_attr(vc);
		}
		break;
	case 2:
		if (vc->can_do_color && vc->par[1] < 16) {
			vc->halfcolor = color_table[vc->par[1]];
			if (vc->intensity == 0)
				vc_refresh_attr(vc);
		}
		break;
	case 8:
		// With a 512-glyph font whose mask is 0x100, the attribute's colour bits sit one place
		// higher, so they are shifted back down before being kept as a plain colour.
		vc->def_color = vc->attr;
		if (vc->hi_font_mask == 0x100)
			vc->def_color >>= 1;
		vc_default_attr(vc);
		vc_refresh_attr(vc);
		break;
	case 9:
		vt_set_blank_interval((vc->par[1] < 60 ? vc->par[1] : 60) * 60UL * HZ);
		vt_blank_poke();
		break;
	case 10:
		vc->bell_pitch = vc->npar >= 1 ? vc->par[1] : 750;
		break;
	case 11:
		// A length of 2000 or more becomes 0, which silences the bell because control 7 tests
		// bell_duration first.
		if (vc->npar >= 1)
			vc->bell_duration = vc->par[1] < 2000 ? vc->par[1] * HZ / 1000 : 0;
		else
			vc->bell_duration = 125;
		break;
	case 12:
		// Consoles are counted from 1 in the sequence and from 0 inside. The range is checked
		// first, so a parameter of 0 never reaches the subtraction.
		if (vc->par[1] >= 1 && vc->par[1] <= MAX_NR_CONSOLES && vc_is_allocated(vc->par[1] - 1))
			(void)vt_request_switch(vc->par[1] - 1);
		break;
	case 13:
		vt_blank_poke();
		break;
	case 14:
		vt_set_powerdown_interval((vc->par[1] < 60 ? vc->par[1] : 60) * 60UL * HZ);
		break;
	case 15:
		(void)vt_request_switch(last_console);
		break;
	}
}

// Opens lines at the cursor by scrolling the part from the cursor to the bottom margin. A count of
// 0 means 1, and a larger one is cut to the rows left on the screen.
void insert_lines(vc_record* vc, unsigned nr)
{
	if (nr > vc->rows - vc->y)
		nr = vc->rows - vc->y;
	else if (!nr)
		nr = 1;
	vc_scroll_down(vc, vc->y, vc->bottom, nr);
	vc->need_wrap = 0;
}

void delete_lines(vc_record* vc, unsigned nr)
{
	if (nr > vc->rows - vc->y)
		nr = vc->rows - vc->y;
	else if (!nr)
		nr = 1;
	vc_scroll_up(vc, vc->y, vc->bottom, nr);
	vc->need_wrap = 0;
}

// The first switch handles controls that act whatever the state; what remains is read according to
// vc->state. Each call consumes one byte, and an unknown final byte just returns the machine to
// ESnormal.
void do_con_trol(tty* tp, vc_record* vc, int c)
{
	// Controls act in every state, even inside a sequence.
	switch (c) {
	case 0:
		return;
	case 7:
		if (vc->bell_duration)
			kd_mksound(vc->bell_pitch, vc->bell_duration);
		return;
	case 8:
		// Backspace stops at column 0 and does not climb to the previous line. Clearing need_wrap
		// cancels a wrap still owed by a character in the last column.
		if (vc->x) {
			vc->pos--;
			vc->x--;
			vc->need_wrap = 0;
			vt_notify(VT_WRITE, vc, '\b');
		}
		return;
	case 9:
		// pos is moved to the line start and then advanced by the new x, which keeps the two in
		// step. Stops are one bit per column in 32-bit words: column 40 is bit 8 of word 1.
		// Without a stop ahead, the cursor ends in the last column.
		vc->pos -= vc->x;
		while (vc->x < vc->columns - 1) {
			vc->x++;
			if (vc->tab_stop[(vc->x >> 5) & 7] & (1u << (vc->x & 31)))
				break;
		}
		vc->pos += vc->x;
		vt_notify(VT_WRITE, vc, '\t');
		return;
	case 10: case 11: case 12:
		vc_line_feed(vc);
		// In CRLF mode a line feed also returns the carriage, by falling into case 13.
		if (!vc_kbd_mode(&kbd_table[vc->number], VC_CRLF))
			return;
		[[fallthrough]];
	case 13:
		vc_carriage_return(vc);
		return;
	case 14:
		vc->charset = 1;
		vc->translate = con_translate_select(vc->G1_charset, vc);
		vc->disp_ctrl = 1;
		return;
	case 15:
		vc->charset = 0;
		vc->translate = con_translate_select(vc->G0_charset, vc);
		vc->disp_ctrl = 0;
		return;
	// These two codes abandon a sequence in progress without running it.
	case 24: case 26:
		vc->state = ESnormal;
		return;
	case 27:
		vc->state = ESesc;
		return;
	case 127:
		return;
	// The single byte 0x9b does the work of ESC [ and restarts parameter parsing even in the
	// middle of another sequence.
	case 128 + 27:
		vc->state = ESsquare;
		return;
	}
	switch (vc->state) {
	case ESesc:
		// The state is reset before the byte is looked at, so only the sequences that need more
		// bytes have to set it again.
		vc->state = ESnormal;
		switch (c) {
		case '[': vc->state = ESsquare; return;
		case ']': vc->state = ESnonstd; return;
		case '%': vc->state = ESpercent; return;
		case '#': vc->state = EShash; return;
		case '(': vc->state = ESsetG0; return;
		case ')': vc->state = ESsetG1; return;
		case 'E':
			vc_carriage_return(vc);
			vc_line_feed(vc);
			return;
		case 'M': vc_reverse_line_feed(vc); return;
		case 'D': vc_line_feed(vc); return;
		case 'H': vc->tab_stop[(vc->x >> 5) & 7] |= 1u << (vc->x & 31); return;
		case 'Z': respond_ID(tp); return;
		case '7': vc_save_cursor(vc); return;
		case '8': vc_cursor_restore(vc); return;
		case 'c': vc_terminal_reset(vc, 1); return;
		case '=': set_vc_kbd_mode(&kbd_table[vc->number], VC_APPLIC); return;
		case '>': clr_vc_kbd_mode(&kbd_table[vc->number], VC_APPLIC); return;
		}
		return;
	case ESnonstd:
		if (c == 'P') {
			// Clears the parameters, which the palette state reuses to hold one hex digit each.
			for (vc->npar = 0; vc->npar < NPAR; vc->npar++)
				vc->par[vc->npar] = 0;
			vc->npar = 0;
			vc->state = ESpalette;
			return;
		}
		if (c == 'R') {
			vc_palette_reset(vc);
			vc->state = ESnormal;
		} else {
			vc->state = ESnormal;
		}
		return;
	case ESpalette:
		if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')) {
			// Masking with 0xDF folds lower case onto upper case, so both 'a' and 'A' give 10.
			vc->par[vc->npar++] = c > '9' ? (c & 0xDF) - 'A' + 10 : c - '0';
			if (vc->npar == 7) {
				// Seven digits give an index and three two-digit components. For 1FF8000 the index
				// is 1, so i starts at 3 and palette[3], [4] and [5] become 255, 128 and 0.
				int i = vc->par[0] * 3, j = 1;
				vc->palette[i] = static_cast<u8>(16 * vc->par[j++]);
				vc->palette[i++] += static_cast<u8>(vc->par[j++]);
				vc->palette[i] = static_cast<u8>(16 * vc->par[j++]);
				vc->palette[i++] += static_cast<u8>(vc->par[j++]);
				vc->palette[i] = static_cast<u8>(16 * vc->par[j++]);
				vc->palette[i] += static_cast<u8>(vc->par[j]);
				vc_palette_apply(vc);
				vc->state = ESnormal;
			}
		} else {
			vc->state = ESnormal;
		}
		return;
	case ESsquare:
		// All parameters start at 0, which is how the handlers below recognise one that was left
		// out.
		for (vc->npar = 0; vc->npar < NPAR; vc->npar++)
			vc->par[vc->npar] = 0;
		vc->npar = 0;
		vc->state = ESgetpars;
		if (c == '[') {
			vc->state = ESfunckey;
			return;
		}
		// The '?' is consumed here; any other byte may already be a digit or the final byte, so it
		// falls through to be parsed at once.
		vc->ques = (c == '?');
		if (vc->ques)
			return;
		[[fallthrough]];
	case ESgetpars:
		// A separator beyond the last slot is not stored. It falls through as a final byte that
		// matches no command, and so ends the sequence.
		if (c == ';' && vc->npar < NPAR - 1) {
			vc->npar++;
			return;
		}
		if (c >= '0' && c <= '9') {
			vc->par[vc->npar] *= 10;
			vc->par[vc->npar] += c - '0';
			return;
		}
		vc->state = ESgotpars;
		[[fallthrough]];
	case ESgotpars:
		vc->state = ESnormal;
		switch (c) {
		case 'h':
			vc_mode_set(vc, 1);
			return;
		case 'l':
			vc_mode_set(vc, 0);
			return;
		case 'c':
			if (vc->ques) {
				if (vc->par[0])
					vc->cursor_type = vc->par[0] | (vc->par[1] << 8) | (vc->par[2] << 16);
				else
					vc->cursor_type = 2;
				return;
			}
			break;
		case 'm':
			if (vc->ques) {
				vt_clear_selection();
				if (vc->par[0])
					vc->complement_mask = static_cast<u16>(vc->par[0] << 8 | vc->par[1]);
				else
					vc->complement_mask = vc->s_complement_mask;
				return;
			}
			break;
		case 'n':
			if (!vc->ques) {
				if (vc->par[0] == 5)
					status_report(tp);
				else if (vc->par[0] == 6)
					cursor_report(vc, tp);
			}
			return;
		}
		// Private sequences not handled above stop here, so that ESC [ ? 5 A, for instance, is not
		// run as a plain cursor movement.
		if (vc->ques) {
			vc->ques = 0;
			return;
		}
		switch (c) {
		case 'G': case '`':
			// Positions are sent counted from 1 and used from 0. An omitted parameter is already 0
			// and means the first column.
			if (vc->par[0])
				vc->par[0]--;
			vc_cursor_goto(vc, vc->par[0], vc->y);
			return;
		case 'A':
			// For relative movements a missing or zero count means one step.
			if (!vc->par[0])
				vc->par[0]++;
			// The casts make the subtraction signed; moving up 5 from row 2 passes -3 instead of a
			// huge unsigned number.
			vc_cursor_goto(vc, vc->x, static_cast<int>(vc->y) - static_cast<int>(vc->par[0]));
			return;
		case 'B': case 'e':
			if (!vc->par[0])
				vc->par[0]++;
			vc_cursor_goto(vc, vc->x, vc->y + vc->par[0]);
			return;
		case 'C': case 'a':
			if (!vc->par[0])
				vc->par[0]++;
			vc_cursor_goto(vc, vc->x + vc->par[0], vc->y);
			return;
		case 'D':
			if (!vc->par[0])
				vc->par[0]++;
			vc_cursor_goto(vc, static_cast<int>(vc->x) - static_cast<int>(vc->par[0]), vc->y);
			return;
		case 'E':
			if (!vc->par[0])
				vc->par[0]++;
			vc_cursor_goto(vc, 0, vc->y + vc->par[0]);
			return;
		case 'F':
			if (!vc->par[0])
				vc->par[0]++;
			vc_cursor_goto(vc, 0, static_cast<int>(vc->y) - static_cast<int>(vc->par[0]));
			return;
		case 'd':
			if (vc->par[0])
				vc->par[0]--;
			vc_cursor_goto_origin(vc, vc->x, vc->par[0]);
			return;
		case 'H': case 'f':
			if (vc->par[0])
				vc->par[0]--;
			if (vc->par[1])
				vc->par[1]--;
			vc_cursor_goto_origin(vc, vc->par[1], vc->par[0]);
			return;
		case 'J':
			csi_J(vc, vc->par[0]);
			return;
		case 'K':
			vc_erase_line(vc, vc->par[0]);
			return;
		case 'L':
			insert_lines(vc, vc->par[0]);
			return;
		case 'M':
			delete_lines(vc, vc->par[0]);
			return;
		case 'P': {
			// Limits the count to the cells from the cursor to the end of the line, so that the
			// shift cannot reach the next one.
			unsigned n = vc->par[0];
			if (n > vc->columns - vc->x)
				n = vc->columns - vc->x;
			else if (!n)
				n = 1;
			vc_delete_chars(vc, n);
			return;
		}
		case 'c':
			if (!vc->par[0])
				respond_ID(tp);
			return;
		case 'g':
			if (!vc->par[0])
				vc->tab_stop[(vc->x >> 5) & 7] &= ~(1u << (vc->x & 31));
			else if (vc->par[0] == 3)
				for (u32& w : vc->tab_stop)
					w = 0;
			return;
		case 'm':
			csi_m(vc);
			return;
		case 'q':
			// Passes 0, 1, 2 or 4, so parameter 3 becomes the third single-bit value. Larger
			// parameters are ignored.
			if (vc->par[0] < 4)
				kbd_led_state_set(vc, vc->par[0] < 3 ? vc->par[0] : 4);
			return;
		case 'r':
			if (!vc->par[0])
				vc->par[0]++;
			if (!vc->par[1])
				vc->par[1] = vc->rows;
			// top is the first row of the region and bottom the row after its last: 5;20 gives top
			// 4 and bottom 20, that is rows 4 to 19. A region of fewer than two rows, or one
			// beyond the screen, is ignored.
			if (vc->par[0] < vc->par[1] && vc->par[1] <= vc->rows) {
				vc->top = vc->par[0] - 1;
				vc->bottom = vc->par[1];
				vc_cursor_goto_origin(vc, 0, 0);
			}
			return;
		case 's':
			vc_save_cursor(vc);
			return;
		case 'u':
			vc_cursor_restore(vc);
			return;
		case 'X':
			vc_erase_chars(vc, vc->par[0]);
			return;
		case '@': {
			unsigned n = vc->par[0];
			if (n > vc->columns - vc->x)
				n = vc->columns - vc->x;
			else if (!n)
				n = 1;
			vc_insert_blanks(vc, n);
			return;
		}
		case ']':
			setterm_command(vc);
			return;
		}
		return;
	case ESpercent:
		vc->state = ESnormal;
		if (c == '@')
			vc->utf = 0;
		else if (c == 'G' || c == '8')
			vc->utf = 1;
		return;
	case ESfunckey:
		vc->state = ESnormal;
		return;
	case EShash:
		vc->state = ESnormal;
		if (c == '8') {
			// Fills the screen with 'E' by making it the erase character for one erase. The space
			// must be put back afterwards, or later erases would leave letters behind.
			vc->video_erase_char = (vc->video_erase_char & 0xff00) | 'E';
			csi_J(vc, 2);
			vc->video_erase_char = (vc->video_erase_char & 0xff00) | ' ';
			vc_draw_region(vc, vc->origin, vc->screenbuf_size / 2);
		}
		return;
	case ESsetG0:
	case ESsetG1: {
		u8& set = vc->state == ESsetG0 ? vc->G0_charset : vc->G1_charset;
		// Only a change to the set now in use may alter translate; otherwise the new choice waits
		// until that set is selected.
		bool in_use = (vc->state == ESsetG0) == (vc->charset == 0);
		if (c == '0')
			set = GRAF_MAP;
		else if (c == 'B')
			set = LAT1_MAP;
		else if (c == 'U')
			set = IBMPC_MAP;
		else if (c == 'K')
			set = USER_MAP;
		if (in_use)
			vc->translate = con_translate_select(set, vc);
		vc->state = ESnormal;
		return;
	}
	default:
		vc->state = ESnormal;
	}
}

// The pending run of cells drawn on one line.
struct draw_run {
	const u16* from = nullptr;
	// A negative value means that no run is open.
	int from_x = -1;
	int line = 0;
	int count = 0;
	// The first call after a flush records where the run starts, so it has to come before pos and
	// x move on.
	void add(vc_record* vc)
	{
		if (from_x < 0) {
			from = vc->pos;
			from_x = vc->x;
			line = vc->y;
			count = 0;
		}
		count++;
	}
	// Harmless without an open run. It must be called before the cells of the run move or the
	// cursor leaves their line.
	void flush(vc_record* vc)
	{
		if (from_x < 0)
			return;
		vc->driver->draw_run(vc, from, count, line, from_x);
		from_x = -1;
	}
};

} // namespace

// Sets or clears each listed mode. The same number means different things with and without '?', so
// ques selects one of two separate lists.
void vc_mode_set(vc_record* vc, int on)
{
	for (unsigned i = 0; i <= vc->npar; i++) {
		if (vc->ques) {
			switch (vc->par[i]) {
			case 1:
				if (on)
					set_vc_kbd_mode(&kbd_table[vc->number], VC_CKMODE);
				else
					clr_vc_kbd_mode(&kbd_table[vc->number], VC_CKMODE);
				break;
			case 3:
				vc->deccolm = on ? 1 : 0;
				break;
			case 5:
				// The inversion is a toggle, so it runs only on a real change; setting the mode
				// twice would otherwise turn the screen back to normal.
				if (vc->decscnm != (on ? 1 : 0)) {
					vc->decscnm = on ? 1 : 0;
					vc_region_invert(vc, 0, vc->screenbuf_size / 2, 0);
					vc_refresh_attr(vc);
				}
				break;
			case 6:
				// Origin mode changes what row 0 refers to, so the cursor is sent home under the
				// new rule.
				vc->decom = on ? 1 : 0;
				vc_cursor_goto_origin(vc, 0, 0);
				break;
			case 7:
				vc->decawm = on ? 1 : 0;
				break;
			case 8:
				if (on)
					set_vc_kbd_mode(&kbd_table[vc->number], VC_REPEAT);
				else
					clr_vc_kbd_mode(&kbd_table[vc->number], VC_REPEAT);
				break;
			case 9:
				// Shares one field with mode 1000: this mode stores 1 and that one 2, the latest
				// request wins, and clearing either turns reports off.
				vc->report_mouse = on ? 1 : 0;
				break;
			case 25:
				vc->deccm = on ? 1 : 0;
				break;
			case 1000:
				vc->report_mouse = on ? 2 : 0;
				break;
			}
		} else {
			switch (vc->par[i]) {
			case 3:
				vc->disp_ctrl = on ? 1 : 0;
				break;
			case 4:
				vc->decim = on ? 1 : 0;
				break;
			case 20:
				if (on)
					set_vc_kbd_mode(&kbd_table[vc->number], VC_CRLF);
				else
					clr_vc_kbd_mode(&kbd_table[vc->number], VC_CRLF);
				break;
			}
		}
	}
}

// Queues the text as if it had been typed. Without a terminal the answer is dropped silently.
void vt_respond(const char* text, tty* tp)
{
	if (!tp)
		return;
	size_t n = strlen(text);
	// An answer goes in whole or not at all: past the flip buffer's memory
	// limit it is dropped rather than overrunning it or arriving cut.
	if (tty_buffer_request_room(tp, n) < static_cast<int>(n))
		return;
	(void)tty_insert_flip_string(tp, reinterpret_cast<const u8*>(text), n);
	tty_flip_buffer_push(tp);
}

// Button and position travel as printable characters. The base '!' is one above the space, which
// turns positions counted from 0 into positions counted from 1: column 0 is sent as '!'.
void vt_mouse_report(tty* tp, int button, int column, int line)
{
	char buf[8];
	snprintf(buf, sizeof(buf), "\033[M%c%c%c", static_cast<char>(' ' + button),
		static_cast<char>('!' + column), static_cast<char>('!' + line));
	vt_respond(buf, tp);
}

// Returns the number of bytes consumed, which is less than count when the terminal is stopped
// midway; the caller can resume from there.
int con_write(tty* tp, const u8* buf, int count)
{
	// Taking the console semaphore may sleep, which interrupt context does not allow, so the bytes
	// are reported as written and dropped.
	if (in_interrupt())
		return count;
	acquire_console_sem();
	auto* vc = static_cast<vc_record*>(tp->driver_data);
	if (!vc) {
		printk(KERN_ERR "vt: argh, driver_data is NULL !\n");
		release_console_sem();
		return 0;
	}
	unsigned currcons = vc->number;
	if (!vc_is_allocated(currcons)) {
		if (!warned_unallocated) {
			warned_unallocated = true;
			printk("con_write: tty %d not allocated\n", currcons + 1);
		}
		release_console_sem();
		return 0;
	}
	// A non-zero mask means that one attribute bit serves as the ninth glyph bit, so glyph numbers
	// go up to 0x1ff instead of 0xff.
	u16 himask = vc->hi_font_mask;
	u16 charmask = himask ? 0x1ff : 0xff;
	if (vc->number == fg_console)
		vc_cursor_hide(vc);
	draw_run run;
	int n = 0;
	while (!tp->stopped && count) {
		int orig = *buf;
		int c = orig;
		buf++;
		n++;
		count--;
		bool rescan = false;
		int tc;
		bool inverse = false;
		bool utf_decoded = false;
	rescan_last_byte:
		inverse = false;
		// Bytes inside an escape sequence bypass UTF-8 decoding and the translation table.
		if (vc->state != ESnormal) {
			tc = c;
		} else if (vc->utf && !vc->disp_ctrl) {
			utf_decoded = true;
			if ((c & 0xc0) == 0x80) {
				if (vc->utf_count) {
					// Each continuation byte adds six bits. npar counts these bytes, and the loop
					// goes on until utf_count says the character is complete.
					vc->utf_char = (vc->utf_char << 6) | (c & 0x3f);
					vc->npar++;
					if (--vc->utf_count)
						continue;
					c = vc->utf_char;
					// Refuses overlong forms and values too large for their length. After one
					// continuation byte npar is 1, so the value must lie in 0x80 to 0x7ff; 0xc1
					// 0x81 decodes to 0x41 and becomes 0xfffd.
					if (c <= static_cast<int>(utf8_length_limits[vc->npar - 1]) ||
					    c > static_cast<int>(utf8_length_limits[vc->npar]))
						c = 0xfffd;
				} else {
					c = 0xfffd;
				}
			} else {
				if (vc->utf_count) {
					// The character was cut short by a byte that does not continue it. A
					// replacement is shown for it, and rescan then has the same byte handled
					// afresh, so an ESC or a letter is not lost.
					vc->utf_count = 0;
					c = 0xfffd;
					rescan = true;
				} else if (c > 0x7f) {
					vc->npar = 0;
					// The lead byte gives the number of bytes to come and the top bits: 0xe2
					// announces two more and contributes 2.
					if ((c & 0xe0) == 0xc0) {
						vc->utf_count = 1;
						vc->utf_char = c & 0x1f;
					} else if ((c & 0xf0) == 0xe0) {
						vc->utf_count = 2;
						vc->utf_char = c & 0x0f;
					} else if ((c & 0xf8) == 0xf0) {
						vc->utf_count = 3;
						vc->utf_char = c & 0x07;
					} else if ((c & 0xfc) == 0xf8) {
						vc->utf_count = 4;
						vc->utf_char = c & 0x03;
					} else if ((c & 0xfe) == 0xfc) {
						vc->utf_count = 5;
						vc->utf_char = c & 0x01;
					} else {
						c = 0xfffd;
					}
					if (vc->utf_count)
						continue;
				}
			}
			// Surrogates and these two non-characters are not valid text, even when properly
			// encoded.
			if ((c >= 0xd800 && c <= 0xdfff) || c == 0xfffe || c == 0xffff)
				c = 0xfffd;
			tc = c;
		} else {
			tc = vc->translate[vc->toggle_meta ? (c | 0x80) : c];
		}
		if (vt_notify(VT_PREWRITE, vc, tc) == NOTIFIER_RESULT_STOP)
			continue;
		bool ok;
		// From 32 up a translated character is drawn, except 127 while disp_ctrl is off and 0x9b,
		// which opens a sequence. Below 32 the masks decide, and in UTF-8 mode with disp_ctrl off
		// none is drawn.
		if (c >= 32)
			ok = tc && (c != 127 || vc->disp_ctrl) && c != 128 + 27;
		else
			ok = tc && (vc->disp_ctrl ? !((CTRL_ALWAYS >> c) & 1)
						   : (!vc->utf && !((CTRL_ACTION >> c) & 1)));
		if (vc->state == ESnormal && ok) {
			int width = 1;
			if (vc->utf && !vc->disp_ctrl && is_double_width(c))
				width = 2;
			int glyph = con_unicode_to_font(vc, tc);
			// A result with bits outside charmask, negative ones included, is not a glyph of this
			// font. Of these, -1 and -2 mean that there is nothing to draw.
			if (glyph & ~charmask) {
				if (glyph == -1 || glyph == -2)
					continue;
				// Text that is not UTF-8, and ASCII, fall back to the code itself as glyph number.
				// Other characters get the replacement glyph, or failing that a question mark in
				// inverse video.
				if ((!(vc->utf && !vc->disp_ctrl) || c < 128) && !(c & ~charmask)) {
					glyph = c;
				} else {
					glyph = con_unicode_to_font(vc, 0xfffd);
					if (glyph < 0) {
						inverse = true;
						glyph = con_unicode_to_font(vc, '?');
						if (glyph < 0)
							glyph = '?';
					}
				}
			}
			u8 attr = vc->attr;
			if (inverse) {
				run.flush(vc);
				// Monochrome flips a single bit. In colour the foreground and background bits
				// change places: 0x07 becomes 0x70. With a ninth glyph bit the groups lie one bit
				// higher, so 0x0e becomes 0xe0.
				if (!vc->can_do_color)
					attr ^= 0x08;
				else if (himask)
					attr = static_cast<u8>((attr & 0x11) | ((attr & 0xe0) >> 4) | ((attr & 0x0e) << 4));
				else
					attr = static_cast<u8>((attr & 0x88) | ((attr & 0x70) >> 4) | ((attr & 0x07) << 4));
			}
			for (int cell = 0; cell < width; cell++) {
				// A run covers one line, and inserting shifts the cells after the cursor, so
				// pending cells are drawn before either happens.
				if (vc->need_wrap || vc->decim)
					run.flush(vc);
				// The wrap was postponed when the last column was filled, so a line of exactly
				// full width does not cause a feed until another character follows.
				if (vc->need_wrap) {
					vc_carriage_return(vc);
					vc_line_feed(vc);
				}
				if (vc->decim)
					vc_insert_blanks(vc, 1);
				u16 v;
				// The ninth glyph bit replaces the mask bit of the attribute: mask 0x100,
				// attribute 0x0e and glyph 0x141 give the cell 0x0f41.
				if (himask)
					v = static_cast<u16>(((attr << 8) & ~himask) + ((glyph & 0x100) ? himask : 0) +
						(glyph & 0xff));
				else
					v = static_cast<u16>((attr << 8) + glyph);
				*vc->pos = v;
				if (vc_is_visible(vc) && !console_blanked)
					run.add(vc);
				if (vc->x == vc->columns - 1) {
					vc->need_wrap = vc->decawm;
				} else {
					vc->x++;
					vc->pos++;
				}
				// The second cell of a wide character holds a space, so two columns are used up as
				// text layout expects.
				if (cell == 0 && width == 2) {
					int sp = con_unicode_to_font(vc, ' ');
					glyph = sp >= 0 ? sp : ' ';
				}
			}
			if (inverse)
				run.flush(vc);
			vt_notify(VT_WRITE, vc, c);
			if (rescan) {
				rescan = false;
				c = orig;
				goto rescan_last_byte;
			}
			continue;
		}
		run.flush(vc);
		// Controls receive the raw byte. U+009B arrives in UTF-8 as 0xc2 0x9b, and its last byte
		// is the value that do_con_trol recognises.
		do_con_trol(tp, vc, orig);
		(void)utf_decoded;
	}
	run.flush(vc);
	console_conditional_schedule();
	release_console_sem();
	// Listeners hear of the update after the semaphore has been released.
	vt_notify(VT_UPDATE, vc, 0);
	return n;
}
