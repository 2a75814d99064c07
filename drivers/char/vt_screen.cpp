// Virtual-console records and their cell buffers: allocation, the cursor,
// erasing, scrolling, attributes, redraw, the palette, resizing and the
// console event chain.  Callers hold the console semaphore.
#define MODULE_PARAM_PREFIX "vt."
#include <zuvex/bug.h>
#include <zuvex/console.h>
#include <zuvex/consolemap.h>
#include <zuvex/errno.h>
#include <zuvex/kbd.h>
#include <zuvex/kernel.h>
#include <zuvex/module.h>
#include <zuvex/moduleparam.h>
#include <zuvex/pid.h>
#include <zuvex/preempt.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/tty.h>
#include <zuvex/uaccess.h>
#include <zuvex/vt.h>

vc_slot vc_cons[MAX_NR_CONSOLES];
int fg_console;
int last_console;
int console_blanked;
const con_driver_ops* conswitchp = &dummy_con;
const u8 color_table[16] = { 0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15 };
u8 default_red[16] = { 0, 170, 0, 170, 0, 170, 0, 170, 85, 255, 85, 255, 85, 255, 85, 255 };
u8 default_grn[16] = { 0, 0, 170, 85, 0, 0, 170, 170, 85, 85, 255, 255, 85, 85, 255, 255 };
u8 default_blu[16] = { 0, 0, 0, 0, 170, 170, 170, 170, 85, 85, 85, 85, 255, 255, 255, 255 };
int vt_default_utf8 = 1;
atomic_notifier_head vt_event_chain;

namespace {
vc_record* master_display_fg;
const con_driver_ops* con_driver_map[MAX_NR_CONSOLES];
int softcursor_original = -1;
int scrollback_delta;
int default_underline_color = 3;
int default_italic_color = 2;
unsigned n_red, n_grn, n_blu;
} // namespace

module_param_named(default_utf8, vt_default_utf8, int, 0644);
module_param_named(underline, default_underline_color, int, 0644);
module_param_named(italic, default_italic_color, int, 0644);
module_param_array_named(default_red, default_red, byte, &n_red, 0644);
module_param_array_named(default_grn, default_grn, byte, &n_grn, 0644);
module_param_array_named(default_blu, default_blu, byte, &n_blu, 0644);

// The driver map entry of a console (the binding code sets it).
const con_driver_ops*& vc_driver_map_entry(unsigned number) { return con_driver_map[number]; }
vc_record*& vc_master_display_fg() { return master_display_fg; }
int& vc_scrollback_delta() { return scrollback_delta; }

void vc_require_console_sem(const char* what)
{
	if (!console_lock_held() && !oops_in_progress)
		WARN(1, "drivers/char/vt_screen.cpp: %s without the console semaphore\n", what);
}

int vt_notify(unsigned long event, vc_record* vc, unsigned c)
{
	vt_notifier_param p { vc, c };
	return atomic_notifier_call_chain(&vt_event_chain, event, &p);
}

int register_vt_notifier(notifier* nb) { return atomic_notifier_chain_register(&vt_event_chain, nb); }
int unregister_vt_notifier(notifier* nb) { return atomic_notifier_chain_unregister(&vt_event_chain, nb); }

bool vc_is_allocated(unsigned number) { return number < MAX_NR_CONSOLES && vc_cons[number].d; }

namespace {
inline bool can_draw(const vc_record* vc) { return vc_is_visible(vc) && !console_blanked; }
inline void scr_fill(u16* p, u16 v, unsigned cells)
{
	while (cells--)
		*p++ = v;
}
inline unsigned cell_index(const vc_record* vc, const u16* p)
{
	return static_cast<unsigned>(p - vc->origin);
}
} // namespace

void vc_setup_visual(vc_record* vc, unsigned number, int initial)
{
	// Module references of built-in drivers are not counted; loadable
	// drivers stay pinned by their registration.
	vc->driver = con_driver_map[number] ? con_driver_map[number] : conswitchp;
	vc->number = static_cast<u16>(number);
	vc->display_fg = &master_display_fg;
	vc->uni_pagedir_loc = &vc->uni_pagedir;
	vc->uni_pagedir = nullptr;
	vc->hi_font_mask = 0;
	vc->complement_mask = 0;
	vc->can_do_color = 0;
	vc->driver->init(vc, initial);
	if (!vc->complement_mask)
		vc->complement_mask = vc->can_do_color ? 0x7700 : 0x0800;
	vc->s_complement_mask = vc->complement_mask;
	vc->row_size = vc->columns * 2;
	vc->screenbuf_size = vc->rows * vc->row_size;
}

void vc_origin_reset(vc_record* vc)
{
	if (!vc_is_visible(vc) || !vc->driver->set_origin || !vc->driver->set_origin(vc))
		vc->origin = vc->screenbuf;
	vc->visible_origin = vc->origin;
	vc->scr_end = vc->origin + vc->screenbuf_size / 2;
	vc->pos = vc->origin + vc->y * vc->columns + vc->x;
}

void vc_default_attr(vc_record* vc)
{
	vc->intensity = 1;
	vc->italic = 0;
	vc->underline = 0;
	vc->reverse = 0;
	vc->blink = 0;
	vc->color = vc->def_color;
}

u8 vc_compose_attr(vc_record* vc, u8 colour, u8 intensity, u8 blink, u8 underline, u8 reverse,
	u8 italic)
{
	if (vc->driver->build_attr)
		return vc->driver->build_attr(vc, colour, intensity, blink, underline, reverse, italic);
	if (!vc->can_do_color)
		return static_cast<u8>(intensity | (italic ? 2 : 0) | (underline ? 4 : 0) | (reverse ? 8 : 0) |
			(blink ? 0x80 : 0));
	u8 a = colour;
	if (italic)
		a = (a & 0xf0) | vc->itcolor;
	else if (underline)
		a = (a & 0xf0) | vc->ulcolor;
	else if (intensity == 0)
		a = (a & 0xf0) | vc->halfcolor;
	if (reverse)
		a = static_cast<u8>((a & 0x88) | ((a & 0x07) << 4) | ((a & 0x70) >> 4));
	if (blink)
		a ^= 0x80;
	if (intensity == 2)
		a ^= 0x08;
	if (vc->hi_font_mask == 0x100)
		a = static_cast<u8>(a << 1);
	return a;
}

void vc_refresh_attr(vc_record* vc)
{
	vc->attr = vc_compose_attr(vc, vc->color, vc->intensity, vc->blink, vc->underline,
		vc->reverse ^ vc->decscnm, vc->italic);
	vc->video_erase_char = static_cast<u16>(
		(vc_compose_attr(vc, vc->color, 1, vc->blink, 0, vc->decscnm, 0) << 8) | ' ');
}

void vc_cursor_goto(vc_record* vc, int column, int line)
{
	int min_y, max_y;
	if (column < 0)
		column = 0;
	else if (column >= static_cast<int>(vc->columns))
		column = vc->columns - 1;
	if (vc->decom) {
		min_y = vc->top;
		max_y = vc->bottom;
	} else {
		min_y = 0;
		max_y = vc->rows;
	}
	if (line < min_y)
		line = min_y;
	else if (line >= max_y)
		line = max_y - 1;
	vc->x = column;
	vc->y = line;
	vc->pos = vc->origin + vc->y * vc->columns + vc->x;
	vc->need_wrap = 0;
}

void vc_cursor_goto_origin(vc_record* vc, int column, int line)
{
	vc_cursor_goto(vc, column, vc->decom ? static_cast<int>(vc->top) + line : line);
}

void vc_erase_display(vc_record* vc, int mode)
{
	u16* start;
	unsigned count;
	switch (mode) {
	case 0:
		start = vc->pos;
		count = vc->scr_end - vc->pos;
		break;
	case 1:
		start = vc->origin;
		count = vc->pos - vc->origin + 1;
		break;
	case 2:
		start = vc->origin;
		count = vc->columns * vc->rows;
		break;
	default:
		return;
	}
	scr_fill(start, vc->video_erase_char, count);
	if (can_draw(vc)) {
		const con_driver_ops* d = vc->driver;
		if (mode == 0) {
			d->clear(vc, vc->y, vc->x, 1, vc->columns - vc->x);
			d->clear(vc, vc->y + 1, 0, vc->rows - vc->y - 1, vc->columns);
		} else if (mode == 1) {
			d->clear(vc, 0, 0, vc->y, vc->columns);
			d->clear(vc, vc->y, 0, 1, vc->x + 1);
		} else {
			d->clear(vc, 0, 0, vc->rows, vc->columns);
		}
	}
	vc->need_wrap = 0;
}

void vc_erase_line(vc_record* vc, int mode)
{
	u16* start;
	unsigned count;
	unsigned column;
	switch (mode) {
	case 0:
		start = vc->pos;
		column = vc->x;
		count = vc->columns - vc->x;
		break;
	case 1:
		start = vc->pos - vc->x;
		column = 0;
		count = vc->x + 1;
		break;
	case 2:
		start = vc->pos - vc->x;
		column = 0;
		count = vc->columns;
		break;
	default:
		return;
	}
	scr_fill(start, vc->video_erase_char, count);
	vc->need_wrap = 0;
	if (can_draw(vc))
		vc->driver->clear(vc, vc->y, column, 1, count);
}

void vc_erase_chars(vc_record* vc, unsigned count)
{
	if (!count)
		count = 1;
	if (count > vc->columns - vc->x)
		count = vc->columns - vc->x;
	scr_fill(vc->pos, vc->video_erase_char, count);
	vc->need_wrap = 0;
	if (can_draw(vc))
		vc->driver->clear(vc, vc->y, vc->x, 1, count);
}

void vc_scroll_up(vc_record* vc, unsigned top, unsigned bottom, unsigned lines)
{
	if (top + lines >= bottom)
		lines = bottom - top - 1;
	if (bottom > vc->rows || top >= bottom || lines < 1)
		return;
	if (vc_is_visible(vc) && vc->driver->scroll(vc, top, bottom, SM_UP, lines))
		return;
	u16* d = vc->origin + vc->columns * top;
	u16* s = vc->origin + vc->columns * (top + lines);
	memmove(d, s, (bottom - top - lines) * vc->row_size);
	scr_fill(d + (bottom - top - lines) * vc->columns, vc->video_erase_char, vc->columns * lines);
}

void vc_scroll_down(vc_record* vc, unsigned top, unsigned bottom, unsigned lines)
{
	if (top + lines >= bottom)
		lines = bottom - top - 1;
	if (bottom > vc->rows || top >= bottom || lines < 1)
		return;
	if (vc_is_visible(vc) && vc->driver->scroll(vc, top, bottom, SM_DOWN, lines))
		return;
	u16* s = vc->origin + vc->columns * top;
	memmove(s + lines * vc->columns, s, (bottom - top - lines) * vc->row_size);
	scr_fill(s, vc->video_erase_char, vc->columns * lines);
}

void vc_line_feed(vc_record* vc)
{
	if (vc->y + 1 == vc->bottom)
		vc_scroll_up(vc, vc->top, vc->bottom, 1);
	else if (vc->y < vc->rows - 1) {
		vc->y++;
		vc->pos += vc->columns;
	}
	vc->need_wrap = 0;
	vt_notify(VT_WRITE, vc, '\n');
}

void vc_reverse_line_feed(vc_record* vc)
{
	if (vc->y == vc->top)
		vc_scroll_down(vc, vc->top, vc->bottom, 1);
	else if (vc->y > 0) {
		vc->y--;
		vc->pos -= vc->columns;
	}
	vc->need_wrap = 0;
}

void vc_carriage_return(vc_record* vc)
{
	vc->pos -= vc->x;
	vc->x = 0;
	vc->need_wrap = 0;
	vt_notify(VT_WRITE, vc, '\r');
}

void vc_insert_blanks(vc_record* vc, unsigned count)
{
	if (count > vc->columns - vc->x)
		count = vc->columns - vc->x;
	u16* p = vc->pos;
	unsigned tail = vc->columns - vc->x - count;
	memmove(p + count, p, tail * 2);
	scr_fill(p, vc->video_erase_char, count);
	vc->need_wrap = 0;
	if (can_draw(vc)) {
		u8 saved = vc->attr;
		vc->driver->move_block(vc, vc->y, vc->x, vc->y, vc->x + count, 1, tail);
		vc->attr = static_cast<u8>(vc->video_erase_char >> 8);
		for (int c = vc->x + count - 1; c >= static_cast<int>(vc->x); c--)
			vc->driver->draw_cell(vc, vc->video_erase_char, vc->y, c);
		vc->attr = saved;
	}
}

void vc_delete_chars(vc_record* vc, unsigned count)
{
	if (count > vc->columns - vc->x)
		count = vc->columns - vc->x;
	u16* p = vc->pos;
	unsigned tail = vc->columns - vc->x - count;
	memmove(p, p + count, tail * 2);
	scr_fill(p + tail, vc->video_erase_char, count);
	vc->need_wrap = 0;
	if (can_draw(vc)) {
		u8 saved = vc->attr;
		vc->driver->move_block(vc, vc->y, vc->x + count, vc->y, vc->x, 1, tail);
		vc->attr = static_cast<u8>(vc->video_erase_char >> 8);
		for (unsigned c = vc->columns - count; c < vc->columns; c++)
			vc->driver->draw_cell(vc, vc->video_erase_char, vc->y, c);
		vc->attr = saved;
	}
}

void vc_save_cursor(vc_record* vc)
{
	vc->saved_x = vc->x;
	vc->saved_y = vc->y;
	vc->s_intensity = vc->intensity;
	vc->s_italic = vc->italic;
	vc->s_underline = vc->underline;
	vc->s_blink = vc->blink;
	vc->s_reverse = vc->reverse;
	vc->s_charset = vc->charset;
	vc->s_color = vc->color;
	vc->saved_G0 = vc->G0_charset;
	vc->saved_G1 = vc->G1_charset;
}

void vc_cursor_restore(vc_record* vc)
{
	vc->G0_charset = vc->saved_G0;
	vc->G1_charset = vc->saved_G1;
	vc->charset = vc->s_charset;
	vc->translate = con_translate_select(vc->charset ? vc->G1_charset : vc->G0_charset, vc);
	vc_cursor_goto(vc, vc->saved_x, vc->saved_y);
	vc->intensity = vc->s_intensity;
	vc->italic = vc->s_italic;
	vc->underline = vc->s_underline;
	vc->blink = vc->s_blink;
	vc->reverse = vc->s_reverse;
	vc->color = vc->s_color;
	vc_refresh_attr(vc);
	vc->need_wrap = 0;
}

void vc_terminal_reset(vc_record* vc, int clear)
{
	vc->top = 0;
	vc->bottom = vc->rows;
	vc->state = ESnormal;
	vc->ques = 0;
	vc->translate = con_translate_select(LAT1_MAP, vc);
	vc->G0_charset = LAT1_MAP;
	vc->G1_charset = GRAF_MAP;
	vc->charset = 0;
	vc->need_wrap = 0;
	vc->report_mouse = 0;
	vc->utf = vt_default_utf8 ? 1 : 0;
	vc->utf_count = 0;
	vc->disp_ctrl = 0;
	vc->toggle_meta = 0;
	vc->decscnm = 0;
	vc->decom = 0;
	vc->decawm = 1;
	vc->deccm = 1;
	vc->decim = 0;
	kbd_state* k = &kbd_table[vc->number];
	set_vc_kbd_mode(k, VC_REPEAT);
	clr_vc_kbd_mode(k, VC_CKMODE);
	clr_vc_kbd_mode(k, VC_APPLIC);
	clr_vc_kbd_mode(k, VC_CRLF);
	k->lockstate = 0;
	k->slockstate = 0;
	k->ledmode = LED_SHOW_FLAGS;
	k->ledflagstate = k->default_ledflagstate;
	vc->cursor_type = 2;
	vc->complement_mask = vc->s_complement_mask;
	vc_default_attr(vc);
	vc_refresh_attr(vc);
	vc->tab_stop[0] = 0x01010100;
	for (int i = 1; i < 8; i++)
		vc->tab_stop[i] = 0x01010101;
	vc->bell_pitch = 750;
	vc->bell_duration = 125;
	vc_cursor_goto(vc, 0, 0);
	vc_save_cursor(vc);
	if (clear)
		vc_erase_display(vc, 2);
}

void vc_setup_state(vc_record* vc, unsigned rows, unsigned columns, int clear)
{
	vc->columns = columns;
	vc->rows = rows;
	vc->row_size = columns * 2;
	vc->screenbuf_size = rows * vc->row_size;
	vc_origin_reset(vc);
	vc->pos = vc->origin;
	vt_switch_state_reset(vc);
	for (int i = 0, k = 0; i < 16; i++) {
		vc->palette[k++] = default_red[i];
		vc->palette[k++] = default_grn[i];
		vc->palette[k++] = default_blu[i];
	}
	vc->def_color = 0x07;
	vc->ulcolor = static_cast<u8>(default_underline_color);
	vc->itcolor = static_cast<u8>(default_italic_color);
	vc->halfcolor = 0x08;
	init_waitqueue_head(&vc->paste_wait);
	vc_terminal_reset(vc, clear);
}

int vc_slot_allocate(unsigned number)
{
	vc_require_console_sem("vc_slot_allocate");
	if (number >= MAX_NR_CONSOLES)
		return -ENXIO;
	if (vc_cons[number].d)
		return 0;
	auto* vc = static_cast<vc_record*>(kzalloc(sizeof(vc_record), GFP_KERNEL));
	if (!vc)
		return -ENOMEM;
	vc_cons[number].d = vc;
	INIT_WORK(&vc_cons[number].SAK_work, vt_sak_work);
	vc_setup_visual(vc, number, 1);
	if (!*vc->uni_pagedir_loc)
		(void)con_set_default_unimap(vc);
	if (!vc->screenbuf)
		vc->screenbuf = static_cast<u16*>(kmalloc(vc->screenbuf_size, GFP_KERNEL));
	if (!vc->screenbuf) {
		con_unimap_drop(vc);
		kfree(vc);
		vc_cons[number].d = nullptr;
		return -ENOMEM;
	}
	vc->kmalloced = 1;
	vc_setup_state(vc, vc->rows, vc->columns, 1);
	vt_notify(VT_ALLOCATE, vc, 0);
	return 0;
}

void vc_slot_free(unsigned number)
{
	vc_require_console_sem("vc_slot_free");
	if (!vc_is_allocated(number) || number == 0)
		return;
	vc_record* vc = vc_cons[number].d;
	vt_notify(VT_DEALLOCATE, vc, 0);
	vc->driver->deinit(vc);
	put_pid(vc->vt_pid);
	vc->vt_pid = nullptr;
	con_unimap_drop(vc);
	if (vc->kmalloced)
		kfree(vc->screenbuf);
	kfree(vc);
	vc_cons[number].d = nullptr;
}

void vc_draw_region(vc_record* vc, const u16* first, int count)
{
	int x, y;
	const u16* p = first;
	unsigned off = cell_index(vc, p);
	if (vc->driver->cell_coordinates) {
		u16* next = vc->driver->cell_coordinates(vc, const_cast<u16*>(p), &x, &y);
		(void)next;
	} else {
		x = off % vc->columns;
		y = off / vc->columns;
	}
	while (count > 0) {
		const u16* run = p;
		int start_x = x;
		u16 attrib = *p & 0xff00;
		while (count > 0 && x < static_cast<int>(vc->columns) && (*p & 0xff00) == attrib) {
			p++;
			x++;
			count--;
		}
		if (p > run)
			vc->driver->draw_run(vc, run, p - run, y, start_x);
		if (x >= static_cast<int>(vc->columns)) {
			x = 0;
			y++;
		}
	}
}

void update_region(vc_record* vc, u16* first, int count)
{
	if (!can_draw(vc))
		return;
	vc_cursor_hide(vc);
	vc_draw_region(vc, first, count);
	vc_cursor_show(vc);
}

namespace {
void rewrite_attributes(vc_record* vc)
{
	u16 keep = static_cast<u16>(0xff | vc->hi_font_mask);
	u16 a = vc->video_erase_char & ~keep;
	for (u16* p = vc->screenbuf; p < vc->screenbuf + vc->screenbuf_size / 2; p++)
		*p = (*p & keep) | a;
}

void softcursor_draw(vc_record* vc)
{
	unsigned type = vc->cursor_type;
	if (!(type & 0x10) || softcursor_original != -1)
		return;
	u16 i = *vc->pos;
	softcursor_original = i;
	u16 n = static_cast<u16>((i | ((type >> 8) & 0xff00)) ^ (type & 0xff00));
	if ((type & 0x20) && (softcursor_original & 0x7000) == (n & 0x7000))
		n ^= 0x7000;
	if ((type & 0x40) && (n & 0x0700) == ((n & 0x7000) >> 4))
		n ^= 0x0700;
	*vc->pos = n;
	if (can_draw(vc))
		vc->driver->draw_cell(vc, n, vc->y, vc->x);
}
} // namespace

void vc_cursor_hide(vc_record* vc)
{
	if (vt_selection_holds(vc))
		vt_clear_selection();
	vc->driver->cursor(vc, CM_ERASE);
	if (softcursor_original != -1) {
		*vc->pos = static_cast<u16>(softcursor_original);
		if (can_draw(vc))
			vc->driver->draw_cell(vc, softcursor_original, vc->y, vc->x);
		softcursor_original = -1;
	}
}

void vc_cursor_show(vc_record* vc)
{
	if (vc->number != fg_console || console_blanked || vc->mode == KD_GRAPHICS)
		return;
	if (!vc->deccm) {
		vc_cursor_hide(vc);
		return;
	}
	if (vt_selection_holds(vc))
		vt_clear_selection();
	softcursor_draw(vc);
	if ((vc->cursor_type & 0x0f) != 1)
		vc->driver->cursor(vc, CM_DRAW);
}

void redraw_screen(vc_record* vc, int is_switch)
{
	if (!vc)
		return;
	int redraw = 0;
	if (is_switch) {
		vc_record* old = master_display_fg;
		if (old == vc)
			return;
		redraw = 1;
		master_display_fg = vc;
		fg_console = vc->number;
		if (old) {
			vc_cursor_hide(old);
			if (!vc_is_visible(old)) {
				if (old->driver->save_screen)
					old->driver->save_screen(old);
				vc_origin_reset(old);
			}
		}
	} else {
		vc_cursor_hide(vc);
		redraw = 1;
	}
	if (redraw) {
		u8 old_color = vc->can_do_color;
		vc_origin_reset(vc);
		int update = vc->driver->switch_to(vc);
		vc_palette_apply(vc);
		if (old_color != vc->can_do_color) {
			vc_refresh_attr(vc);
			rewrite_attributes(vc);
		}
		if (update && vc->mode != KD_GRAPHICS)
			vc_draw_region(vc, vc->origin, vc->screenbuf_size / 2);
	}
	vc_cursor_show(vc);
	if (is_switch) {
		kbd_led_refresh_schedule();
		kbd_shift_recompute();
		vt_notify(VT_UPDATE, vc, 0);
	}
}

void vc_palette_apply(vc_record* vc)
{
	if (vc->mode != KD_GRAPHICS)
		vc->driver->set_palette(vc, color_table);
}

void vc_palette_reset(vc_record* vc)
{
	for (int i = 0, k = 0; i < 16; i++) {
		vc->palette[k++] = default_red[i];
		vc->palette[k++] = default_grn[i];
		vc->palette[k++] = default_blu[i];
	}
	vc_palette_apply(vc);
}

// The 16 colours as the caller's 48 bytes (red, green, blue each).  The
// whole map is copied in one piece, before anything changes: a buffer
// that faults part way answers -EFAULT and leaves the palette as it was.
int vc_colormap_get(user_ptr<u8> user_area)
{
	u8 map[48];
	{
		console_sem_guard guard;
		for (int i = 0, k = 0; i < 16; i++) {
			map[k++] = default_red[i];
			map[k++] = default_grn[i];
			map[k++] = default_blu[i];
		}
	}
	return copy_out(user_area, map, sizeof(map)) ? -EFAULT : 0;
}

int vc_colormap_set(user_ptr<const u8> user_area)
{
	u8 map[48];
	if (copy_in(map, user_area, sizeof(map)))
		return -EFAULT;
	console_sem_guard guard;
	for (int i = 0, k = 0; i < 16; i++) {
		default_red[i] = map[k++];
		default_grn[i] = map[k++];
		default_blu[i] = map[k++];
	}
	for (int i = 0; i < MAX_NR_CONSOLES; i++) {
		if (!vc_cons[i].d)
			continue;
		for (int j = 0, k = 0; j < 16; j++) {
			vc_cons[i].d->palette[k++] = default_red[j];
			vc_cons[i].d->palette[k++] = default_grn[j];
			vc_cons[i].d->palette[k++] = default_blu[j];
		}
		vc_palette_apply(vc_cons[i].d);
	}
	return 0;
}

u16* vc_cell_address(vc_record* vc, int offset, int viewed)
{
	if (!viewed)
		return vc->origin + offset;
	if (vc->driver->cell_position)
		return vc->driver->cell_position(vc, 2 * offset);
	return vc->visible_origin + offset;
}

void vc_region_invert(vc_record* vc, int offset, int count, int viewed)
{
	u16* p = vc_cell_address(vc, offset, viewed);
	if (vc->driver->invert_region) {
		vc->driver->invert_region(vc, p, count);
	} else {
		u16* q = p;
		for (int cnt = count; cnt > 0; cnt--, q++) {
			u16 a = *q;
			if (!vc->can_do_color)
				a ^= 0x0800;
			else if (vc->hi_font_mask == 0x100)
				a = static_cast<u16>((a & 0x11ff) | ((a & 0xe000) >> 4) | ((a & 0x0e00) << 4));
			else
				a = static_cast<u16>((a & 0x88ff) | ((a & 0x7000) >> 4) | ((a & 0x0700) << 4));
			*q = a;
		}
	}
	if (can_draw(vc))
		vc_draw_region(vc, p, count);
}

namespace {
int old_pointer_offset = -1;
u16 old_pointer_cell;
}

void vc_pointer_mark(vc_record* vc, int offset)
{
	int limit = static_cast<int>(vc->screenbuf_size);
	if (old_pointer_offset >= 0 && old_pointer_offset < limit) {
		u16* p = vc_cell_address(vc, old_pointer_offset / 2, 1);
		*p = old_pointer_cell;
		if (can_draw(vc))
			vc->driver->draw_cell(vc, old_pointer_cell, (old_pointer_offset / 2) / vc->columns,
				(old_pointer_offset / 2) % vc->columns);
	}
	old_pointer_offset = offset;
	if (offset >= 0 && offset < limit) {
		u16* p = vc_cell_address(vc, offset / 2, 1);
		old_pointer_cell = *p;
		*p = *p ^ vc->complement_mask;
		if (can_draw(vc))
			vc->driver->draw_cell(vc, *p, (offset / 2) / vc->columns, (offset / 2) % vc->columns);
	}
}

u16 screen_glyph(vc_record* vc, int offset)
{
	u16 w = *vc_cell_address(vc, offset / 2, 1);
	u16 c = w & 0xff;
	if (w & vc->hi_font_mask)
		c |= 0x100;
	return c;
}

void vc_cursor_get(vc_record* vc, u8 out[2])
{
	out[0] = static_cast<u8>(vc->x);
	out[1] = static_cast<u8>(vc->y);
}

void vc_cursor_put(vc_record* vc, const u8 in[2])
{
	vc_cursor_hide(vc);
	vc_cursor_goto(vc, in[0], in[1]);
	vc_cursor_show(vc);
}

u16 vcs_cell_read(vc_record* vc, const u16* addr)
{
	if (addr == vc->pos && softcursor_original != -1)
		return static_cast<u16>(softcursor_original);
	return *addr;
}

void vcs_cell_write(vc_record* vc, u16 value, u16* addr)
{
	*addr = value;
	if (addr == vc->pos) {
		softcursor_original = -1;
		softcursor_draw(vc);
	}
}

int vc_resize_locked(tty* tp, vc_record* vc, unsigned columns, unsigned rows)
{
	vc_require_console_sem("vc_resize");
	if (!vc)
		return -ENXIO;
	unsigned user = vc->resize_user;
	vc->resize_user = 0;
	if (columns >= 0x8000 || rows >= 0x8000)
		return -EINVAL;
	unsigned new_cols = columns ? columns : vc->columns;
	unsigned new_rows = rows ? rows : vc->rows;
	if (new_cols == vc->columns && new_rows == vc->rows)
		return 0;
	unsigned new_row_size = new_cols * 2;
	unsigned new_size = new_row_size * new_rows;
	auto* nb = static_cast<u16*>(kmalloc(new_size, GFP_KERNEL));
	if (!nb)
		return -ENOMEM;
	if (vc->mode != KD_GRAPHICS && vc->driver->resize) {
		int err = vc->driver->resize(vc, new_cols, new_rows, user);
		if (err) {
			kfree(nb);
			return err;
		}
	}
	unsigned old_rows = vc->rows, old_cols = vc->columns;
	u16* old_origin = vc->origin;
	u16* old_buf = vc->screenbuf;
	bool old_heap = vc->kmalloced;
	vc->rows = new_rows;
	vc->columns = new_cols;
	vc->row_size = new_row_size;
	vc->screenbuf_size = new_size;
	unsigned first_line = 0;
	unsigned copy_rows = old_rows < new_rows ? old_rows : new_rows;
	if (vc->y >= new_rows) {
		// The cursor line would fall off: keep the bottom lines, or the
		// lines around the cursor when enough lines follow it.
		if (old_rows - vc->y < new_rows)
			first_line = old_rows - new_rows;
		else
			first_line = vc->y - new_rows / 2;
		copy_rows = new_rows;
		vc->y -= first_line;
	}
	vc_refresh_attr(vc);
	unsigned copy_cols = old_cols < new_cols ? old_cols : new_cols;
	u16* dst = nb;
	for (unsigned r = 0; r < copy_rows; r++) {
		memcpy(dst, old_origin + (first_line + r) * old_cols, copy_cols * 2);
		scr_fill(dst + copy_cols, vc->video_erase_char, new_cols - copy_cols);
		dst += new_cols;
	}
	scr_fill(dst, vc->video_erase_char, (nb + new_size / 2) - dst);
	if (old_heap)
		kfree(old_buf);
	vc->screenbuf = nb;
	vc->kmalloced = 1;
	vc_origin_reset(vc);
	vc->top = 0;
	vc->bottom = vc->rows;
	vc_cursor_goto(vc, vc->x, vc->y);
	vc_save_cursor(vc);
	if (tp) {
		winsize ws {};
		ws.ws_row = static_cast<u16>(vc->rows);
		ws.ws_col = static_cast<u16>(vc->columns);
		ws.ws_ypixel = static_cast<u16>(vc->scan_lines);
		(void)tty_generic_resize(tp, &ws);
	}
	if (vc_is_visible(vc))
		redraw_screen(vc, 0);
	return 0;
}

int vc_resize(vc_record* vc, unsigned columns, unsigned rows)
{
	return vc_resize_locked(vc->tp, vc, columns, rows);
}

void vt_scroll_forward(vc_record* vc, int lines)
{
	if (!lines)
		lines = vc->rows / 2;
	scrollback_delta += lines;
	vt_schedule_work();
}

void vt_scroll_backward(vc_record* vc, int lines)
{
	if (!lines)
		lines = vc->rows / 2;
	scrollback_delta -= lines;
	vt_schedule_work();
}

EXPORT_SYMBOL(vc_resize);
