// Test-only display driver: the consoles drawn into the VGA text memory at
// 0xB8000 (80x25 cells of glyph and attribute, the layout of the console's
// own cells).  Loading takes over every console; the host reads the memory
// through the QEMU monitor and compares it with /dev/vcsa, which checks the
// take-over, redraw, scroll and clear paths of the console layer.  The
// consoles cannot be handed back (the dummy display is registered and a
// second registration is refused), so the module has no exit.
#include <asm/page.h>
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/module.h>
#include <zuvex/printk.h>
#include <zuvex/string.h>
#include <zuvex/vt.h>

MODULE_LICENSE("GPL");

namespace {

constexpr unsigned COLUMNS = 80, ROWS = 25;
constexpr unsigned long VGA_TEXT = 0xb8000;

u16* cell(int line, int column) { return __va<u16>(VGA_TEXT) + line * COLUMNS + column; }

bool drawable(vc_record* vc) { return vc_is_visible(vc) && vc->mode == KD_TEXT; }

const char* vga_startup() { return "VGA+ test"; }

void vga_init(vc_record* vc, int initial)
{
	vc->can_do_color = 1;
	if (initial) {
		vc->columns = COLUMNS;
		vc->rows = ROWS;
	} else {
		(void)vc_resize(vc, COLUMNS, ROWS);
	}
}

void vga_deinit(vc_record*) {}

void vga_clear(vc_record* vc, int line, int column, int height, int width)
{
	if (!drawable(vc))
		return;
	for (int y = line; y < line + height && y < static_cast<int>(ROWS); y++)
		for (int x = column; x < column + width && x < static_cast<int>(COLUMNS); x++)
			*cell(y, x) = vc->video_erase_char;
}

void vga_draw_cell(vc_record* vc, int c, int line, int column)
{
	if (drawable(vc))
		*cell(line, column) = static_cast<u16>(c);
}

void vga_draw_run(vc_record* vc, const u16* cells, int count, int line, int column)
{
	if (!drawable(vc))
		return;
	for (int i = 0; i < count && column + i < static_cast<int>(COLUMNS); i++)
		*cell(line, column + i) = cells[i];
}

void vga_cursor(vc_record*, int) {}

// Moves the display's rows; the console then moves its own buffer (0).
int vga_scroll(vc_record* vc, int top, int bottom, int dir, int lines)
{
	if (!drawable(vc))
		return 0;
	int keep = bottom - top - lines;
	if (dir == SM_UP) {
		memmove(cell(top, 0), cell(top + lines, 0), keep * COLUMNS * 2);
		vga_clear(vc, bottom - lines, 0, lines, COLUMNS);
	} else {
		memmove(cell(top + lines, 0), cell(top, 0), keep * COLUMNS * 2);
		vga_clear(vc, top, 0, lines, COLUMNS);
	}
	return 0;
}

void vga_move_block(vc_record* vc, int sy, int sx, int dy, int dx, int height, int width)
{
	if (!drawable(vc))
		return;
	for (int i = 0; i < height; i++)
		memmove(cell(dy + i, dx), cell(sy + i, sx), width * 2);
}

// Every switch redraws the whole screen from the console's cells.
int vga_switch_to(vc_record*) { return 1; }

int vga_blank(vc_record* vc, int level, int)
{
	if (!level)
		return 1;
	if (vc_is_visible(vc))
		for (unsigned i = 0; i < COLUMNS * ROWS; i++)
			__va<u16>(VGA_TEXT)[i] = 0x0720;
	return 0;
}

int vga_set_palette(vc_record*, const u8*) { return 0; }
int vga_scroll_back(vc_record*, int) { return 0; }

const con_driver_ops vga_con = {
	.owner = nullptr,
	.startup = vga_startup,
	.init = vga_init,
	.deinit = vga_deinit,
	.clear = vga_clear,
	.draw_cell = vga_draw_cell,
	.draw_run = vga_draw_run,
	.cursor = vga_cursor,
	.scroll = vga_scroll,
	.move_block = vga_move_block,
	.switch_to = vga_switch_to,
	.blank = vga_blank,
	.set_font = nullptr,
	.get_font = nullptr,
	.default_font = nullptr,
	.copy_font = nullptr,
	.resize = nullptr,
	.set_palette = vga_set_palette,
	.scroll_back = vga_scroll_back,
	.set_origin = nullptr,
	.save_screen = nullptr,
	.build_attr = nullptr,
	.invert_region = nullptr,
	.cell_position = nullptr,
	.cell_coordinates = nullptr,
};

int vgatext_init()
{
	if (int err = take_over_console(&vga_con, 0, MAX_NR_CONSOLES - 1, 1))
		return err;
	// Registered and bound now: a second registration and the removal are refused.
	printk(KERN_INFO "kmod_vgatext: register again %d, unregister while bound %d\n",
		register_con_driver(&vga_con, 0, MAX_NR_CONSOLES - 1), give_up_console(&vga_con));
	return 0;
}

} // namespace

module_init(vgatext_init);
