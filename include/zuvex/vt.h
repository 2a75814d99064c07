// Virtual consoles: the 63 console records with their cell buffers, the
// display-driver operations, the console output path, the console
// terminals tty1-tty63 (major 4) with /dev/tty0, and the screen-memory
// devices /dev/vcs* (major 7).  Everything that touches a console record
// runs under the console semaphore (zuvex/console.h).
#pragma once
#include <zuvex/notifier.h>
#include <zuvex/types.h>
#include <zuvex/user_ptr.h>
#include <zuvex/wait.h>
#include <zuvex/workqueue.h>

struct tty;
struct tty_driver;
struct file_ops;
struct pid;
struct module;
struct con_unimap;
struct vc_record;

constexpr int MAX_NR_CONSOLES = 63;
constexpr int MAX_NR_CON_DRIVER = 16;
constexpr int VT_MAJOR = 4;
constexpr int VCS_MAJOR = 7;

// Console events on vt_event_chain.
constexpr unsigned long VT_ALLOCATE = 1, VT_DEALLOCATE = 2, VT_WRITE = 3, VT_UPDATE = 4,
	VT_PREWRITE = 5;
struct vt_notifier_param {
	vc_record* vc;
	unsigned c;
};
static_assert(sizeof(vt_notifier_param) == 8);

// Character sets designated as G0/G1 (the translation table numbers).
constexpr u8 LAT1_MAP = 0, GRAF_MAP = 1, IBMPC_MAP = 2, USER_MAP = 3;

// Display modes.
constexpr u8 KD_TEXT = 0, KD_GRAPHICS = 1;

// Switch modes.
constexpr u8 VT_AUTO = 0, VT_PROCESS = 1, VT_ACKACQ = 2;
struct vt_mode {
	u8 mode;
	u8 waitv;
	s16 relsig;
	s16 acqsig;
	s16 frsig;
};
static_assert(sizeof(vt_mode) == 8);

struct console_font {
	u32 width, height, charcount;
	u8* data;
};

// The font-operation request record: operation (0 set, 1 get, 2 set default,
// 3 copy), flags (bit 31 old interface, bit 0 keep the character size),
// width, height, glyph count and the user's data.
struct console_font_op {
	u32 op, flags, width, height, charcount;
	user_ptr<u8> data;
};
static_assert(sizeof(console_font_op) == 24);

// Scroll directions of the driver's scroll operation.
constexpr int SM_UP = 1, SM_DOWN = 2;
// Cursor operation modes.
constexpr int CM_DRAW = 1, CM_ERASE = 2;

struct con_driver_ops {
	module* owner;
	const char* (*startup)();
	void (*init)(vc_record*, int initial);
	void (*deinit)(vc_record*);
	void (*clear)(vc_record*, int line, int column, int height, int width);
	void (*draw_cell)(vc_record*, int cell, int line, int column);
	void (*draw_run)(vc_record*, const u16* cells, int count, int line, int column);
	void (*cursor)(vc_record*, int mode);
	int (*scroll)(vc_record*, int top, int bottom, int dir, int lines);
	void (*move_block)(vc_record*, int sy, int sx, int dy, int dx, int height, int width);
	int (*switch_to)(vc_record*);
	int (*blank)(vc_record*, int level, int leaving_graphics);
	int (*set_font)(vc_record*, console_font*, unsigned flags);
	int (*get_font)(vc_record*, console_font*);
	int (*default_font)(vc_record*, console_font*, char* name);
	int (*copy_font)(vc_record*, int source);
	int (*resize)(vc_record*, unsigned columns, unsigned rows, unsigned from_user);
	int (*set_palette)(vc_record*, const u8* table);
	int (*scroll_back)(vc_record*, int lines);
	int (*set_origin)(vc_record*);
	void (*save_screen)(vc_record*);
	u8 (*build_attr)(vc_record*, u8 colour, u8 intensity, u8 blink, u8 underline, u8 reverse, u8 italic);
	void (*invert_region)(vc_record*, u16* first, int count);
	u16* (*cell_position)(vc_record*, int offset);
	u16* (*cell_coordinates)(vc_record*, u16* cell, int* column, int* line);
};
static_assert(sizeof(con_driver_ops) == 25 * sizeof(void*));

// Escape-sequence parser states.
enum vc_parser_state : u32 { ESnormal, ESesc, ESsquare, ESgetpars, ESgotpars, ESfunckey, EShash,
	ESsetG0, ESsetG1, ESpercent, ESnonstd, ESpalette };

constexpr int NPAR = 16;

struct vc_record {
	u16 number;
	u32 columns, rows;
	u32 row_size;
	u32 scan_lines;
	u16* origin;
	u16* scr_end;
	u16* visible_origin;
	u32 top, bottom;
	const con_driver_ops* driver;
	u16* screenbuf;
	u32 screenbuf_size;
	u8 mode;
	u8 attr;
	u8 def_color;
	u8 color;
	u8 s_color;
	u8 ulcolor;
	u8 itcolor;
	u8 halfcolor;
	u32 cursor_type;
	u16 complement_mask;
	u16 s_complement_mask;
	u32 x, y;
	u32 saved_x, saved_y;
	u16* pos;
	u16 hi_font_mask;
	console_font font;
	u16 video_erase_char;
	u32 state;
	u32 npar;
	u32 par[NPAR];
	tty* tp;
	vt_mode vt_mode_rec;
	pid* vt_pid;
	s32 vt_newvt;
	waitqueue_head paste_wait;
	// Mode flags.
	u8 charset : 1, s_charset : 1, disp_ctrl : 1, toggle_meta : 1, decscnm : 1, decom : 1,
		decawm : 1, deccm : 1;
	u8 decim : 1, deccolm : 1, intensity : 2, italic : 1, underline : 1, blink : 1, reverse : 1;
	u8 s_intensity : 2, s_italic : 1, s_underline : 1, s_blink : 1, s_reverse : 1, ques : 1,
		need_wrap : 1;
	u8 can_do_color : 1, report_mouse : 2, kmalloced : 1, utf : 1;
	u8 utf_count;
	s32 utf_char;
	u32 tab_stop[8];
	u8 palette[48];
	const u16* translate;
	u8 G0_charset, G1_charset, saved_G0, saved_G1;
	u32 resize_user;
	u32 bell_pitch;
	u32 bell_duration;
	vc_record** display_fg;
	con_unimap* uni_pagedir;
	con_unimap** uni_pagedir_loc;
};

struct vc_slot {
	vc_record* d;
	work SAK_work;
};

extern vc_slot vc_cons[MAX_NR_CONSOLES];
extern int fg_console;
extern int last_console;
extern int console_blanked;
extern const con_driver_ops* conswitchp;
extern const u8 color_table[16];
extern u8 default_red[16], default_grn[16], default_blu[16];
extern int vt_default_utf8;
extern atomic_notifier_head vt_event_chain;

// ---- records and the screen buffer (drivers/char/vt_screen.cpp) ----------
[[nodiscard]] bool vc_is_allocated(unsigned number);
[[nodiscard]] int vc_slot_allocate(unsigned number);
void vc_slot_free(unsigned number);
// The screen code's state the console binding reaches (vt_screen.cpp): a
// console's driver map entry, the console in the foreground, the pending
// scroll-back.
const con_driver_ops*& vc_driver_map_entry(unsigned number);
vc_record*& vc_master_display_fg();
int& vc_scrollback_delta();
void vc_setup_visual(vc_record* vc, unsigned number, int initial);
void vc_setup_state(vc_record* vc, unsigned rows, unsigned columns, int clear);
void vc_terminal_reset(vc_record* vc, int clear);
void vc_origin_reset(vc_record* vc);
void vc_cursor_goto(vc_record* vc, int column, int line);
// The same in origin coordinates (the scrolling region's top added in origin mode).
void vc_cursor_goto_origin(vc_record* vc, int column, int line);
void vc_erase_display(vc_record* vc, int mode);
void vc_erase_line(vc_record* vc, int mode);
void vc_erase_chars(vc_record* vc, unsigned count);
void vc_scroll_up(vc_record* vc, unsigned top, unsigned bottom, unsigned lines);
void vc_scroll_down(vc_record* vc, unsigned top, unsigned bottom, unsigned lines);
void vc_line_feed(vc_record* vc);
void vc_reverse_line_feed(vc_record* vc);
void vc_carriage_return(vc_record* vc);
void vc_insert_blanks(vc_record* vc, unsigned count);
void vc_delete_chars(vc_record* vc, unsigned count);
void vc_save_cursor(vc_record* vc);
void vc_cursor_restore(vc_record* vc);
void vc_default_attr(vc_record* vc);
void vc_refresh_attr(vc_record* vc);
[[nodiscard]] u8 vc_compose_attr(vc_record* vc, u8 colour, u8 intensity, u8 blink, u8 underline,
	u8 reverse, u8 italic);
void vc_draw_region(vc_record* vc, const u16* first, int count);
void update_region(vc_record* vc, u16* first, int count);
void redraw_screen(vc_record* vc, int is_switch);
void vc_cursor_hide(vc_record* vc);
void vc_cursor_show(vc_record* vc);
void vc_palette_apply(vc_record* vc);
void vc_palette_reset(vc_record* vc);
[[nodiscard]] int vc_colormap_get(user_ptr<u8> user_area);
[[nodiscard]] int vc_colormap_set(user_ptr<const u8> user_area);
void vc_region_invert(vc_record* vc, int offset, int count, int viewed);
void vc_pointer_mark(vc_record* vc, int offset);
[[nodiscard]] u16 screen_glyph(vc_record* vc, int offset);
[[nodiscard]] u16* vc_cell_address(vc_record* vc, int offset, int viewed);
void vc_cursor_get(vc_record* vc, u8 out[2]);
void vc_cursor_put(vc_record* vc, const u8 in[2]);
[[nodiscard]] u16 vcs_cell_read(vc_record* vc, const u16* addr);
void vcs_cell_write(vc_record* vc, u16 value, u16* addr);
[[nodiscard]] int vc_resize(vc_record* vc, unsigned columns, unsigned rows);
[[nodiscard]] int vc_resize_locked(tty* tp, vc_record* vc, unsigned columns, unsigned rows);
void vt_scroll_forward(vc_record* vc, int lines);
void vt_scroll_backward(vc_record* vc, int lines);
int register_vt_notifier(notifier* nb);
int unregister_vt_notifier(notifier* nb);
// Calls vt_event_chain; answers the chain's combined result.
int vt_notify(unsigned long event, vc_record* vc, unsigned c);
// A console record is shown on the display.
inline bool vc_is_visible(const vc_record* vc) { return *vc->display_fg == vc; }
// Warns (once per call site) when the caller does not hold the console semaphore.
void vc_require_console_sem(const char* what);

// ---- console output (drivers/char/vt_write.cpp) ---------------------------
[[nodiscard]] int con_write(tty* tp, const u8* bytes, int count);
void vc_mode_set(vc_record* vc, int on);
void vt_mouse_report(tty* tp, int button, int column, int line);
void vt_respond(const char* text, tty* tp);

// ---- drivers, blanking and the console terminals (drivers/char/vt_console.cpp)
[[nodiscard]] int register_con_driver(const con_driver_ops* drv, int first, int last);
[[nodiscard]] int take_over_console(const con_driver_ops* drv, int first, int last, int deflt);
[[nodiscard]] int unregister_con_driver(const con_driver_ops* drv);
inline int give_up_console(const con_driver_ops* drv) { return unregister_con_driver(drv); }
[[nodiscard]] int con_is_bound(const con_driver_ops* drv);
void do_blank_screen(int entering_graphics);
void do_unblank_screen(int leaving_graphics);
void vt_unblank_screen();
void vt_blank_poke();
void vt_schedule_work();
// The user's explicit blank: activity does not unblank until the next unblank.
void vt_blank_ignore_pokes();
// Activity seen by the keyboard: the console work pokes the blanker.
void vt_poke_from_keyboard();
[[nodiscard]] int vt_request_switch(unsigned number);
// The console a switch was requested to and not yet made, -1 for none.
[[nodiscard]] int vt_wanted_console();
[[nodiscard]] int vt_mouse_reporting();
// The blanking intervals (jiffies) and the deeper blank level.
void vt_set_blank_interval(unsigned long jiffies_count);
void vt_set_powerdown_interval(unsigned long jiffies_count);
void vt_set_blank_level(int level);
// When the blank timer fires next (jiffies); 0 when it is not armed.
[[nodiscard]] unsigned long vt_blank_timer_expiry();
extern int (*console_blank_hook)(int);
extern int vt_message_redirect;
// The console tty driver (tty1-tty63) once registered, and its set-up with the
// file operations of the console terminals (called by the TTY core).
extern tty_driver* vt_tty_driver;
void vt_tty_driver_init(const file_ops* console_fops);
// The line of /dev/tty0: the foreground console (-ENODEV before the consoles exist).
[[nodiscard]] int vt_tty0_line(tty_driver** driver, int* index);
// The scroll-lock state of a stopped console terminal.
void vt_set_scroll_lock(unsigned number, bool on);

// ---- requests and switching (drivers/char/vt_ioctl.cpp) --------------------
int vt_console_ioctl(tty* tp, struct file* f, unsigned cmd, unsigned long arg);
void vt_switch_request(vc_record* target);
void vt_switch_complete(vc_record* target);
[[nodiscard]] int vt_wait_active(unsigned number);
void vt_switch_state_reset(vc_record* vc);
void vt_sak_work(work* w);
[[nodiscard]] int vt_font_op(vc_record* vc, console_font_op* op);
extern waitqueue_head vt_activate_queue;
extern bool vt_switching_locked;

// ---- selection and screen memory (drivers/char/selection.cpp, vc_screen.cpp)
extern vc_record* sel_cons;
void vt_clear_selection();
[[nodiscard]] int vt_set_selection(user_ptr<const u8> user_record, tty* tp);
[[nodiscard]] int vt_paste_selection(tty* tp);
[[nodiscard]] int vt_sel_load_classes(user_ptr<const u8> user_area);
[[nodiscard]] bool vt_selection_holds(const vc_record* vc);
void vcs_nodes_add(tty* tp);
void vcs_nodes_remove(tty* tp);
void vcs_chrdev_init();

// ---- the dummy display and the framebuffer notifier (drivers/video/dummycon.cpp)
extern const con_driver_ops dummy_con;
int fb_register_client(notifier* nb);
int fb_unregister_client(notifier* nb);
int fb_notifier_call_chain(unsigned long event, void* data);
