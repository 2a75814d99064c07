// The dummy display driver: an 80x25 colour screen that draws nothing, so
// the consoles keep their cell buffers themselves; and the framebuffer
// client notifier for loadable framebuffer drivers.
#include <zuvex/notifier.h>
#include <zuvex/vt.h>

namespace {

constexpr unsigned DUMMY_COLUMNS = 80, DUMMY_ROWS = 25;

const char* dummy_startup() { return "dummy device"; }

void dummy_init(vc_record* vc, int initial)
{
	vc->can_do_color = 1;
	if (initial) {
		vc->columns = DUMMY_COLUMNS;
		vc->rows = DUMMY_ROWS;
	} else {
		(void)vc_resize(vc, DUMMY_COLUMNS, DUMMY_ROWS);
	}
}

// One do-nothing operation answering 0 stands in every drawing slot.
template <typename... Args>
int dummy_nop(vc_record*, Args...) { return 0; }
template <typename... Args>
void dummy_void(vc_record*, Args...) {}

blocking_notifier_head fb_notifier_chain;

} // namespace

const con_driver_ops dummy_con = {
	.owner = nullptr,
	.startup = dummy_startup,
	.init = dummy_init,
	.deinit = dummy_void<>,
	.clear = dummy_void<int, int, int, int>,
	.draw_cell = dummy_void<int, int, int>,
	.draw_run = dummy_void<const u16*, int, int, int>,
	.cursor = dummy_void<int>,
	.scroll = dummy_nop<int, int, int, int>,
	.move_block = dummy_void<int, int, int, int, int, int>,
	.switch_to = dummy_nop<>,
	.blank = dummy_nop<int, int>,
	.set_font = dummy_nop<console_font*, unsigned>,
	.get_font = dummy_nop<console_font*>,
	.default_font = dummy_nop<console_font*, char*>,
	.copy_font = dummy_nop<int>,
	.resize = nullptr,
	.set_palette = dummy_nop<const u8*>,
	.scroll_back = dummy_nop<int>,
	.set_origin = nullptr,
	.save_screen = nullptr,
	.build_attr = nullptr,
	.invert_region = nullptr,
	.cell_position = nullptr,
	.cell_coordinates = nullptr,
};

int fb_register_client(notifier* nb) { return blocking_notifier_chain_register(&fb_notifier_chain, nb); }
int fb_unregister_client(notifier* nb) { return blocking_notifier_chain_unregister(&fb_notifier_chain, nb); }
int fb_notifier_call_chain(unsigned long event, void* data)
{
	return blocking_notifier_call_chain(&fb_notifier_chain, event, data);
}
