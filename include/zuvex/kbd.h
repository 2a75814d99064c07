// Keyboard translation of the virtual consoles: the "kbd" input handler,
// one kbd_state per console (modes, locks, LED flags), the keymaps with
// their function strings and accent table, the LED refresh, the bell and
// the keyboard notifier chain.
#pragma once
#include <zuvex/notifier.h>
#include <zuvex/types.h>

struct vc_record;
struct tty;
struct file;

// Keyboard modes (kbd_state::kbdmode; the requests number them apart).
constexpr u8 VC_XLATE = 0, VC_MEDIUMRAW = 1, VC_RAW = 2, VC_UNICODE = 3;
// Mode flag bits.
constexpr u8 VC_APPLIC = 0, VC_CKMODE = 1, VC_REPEAT = 2, VC_CRLF = 3, VC_META = 4;
// LED modes.
constexpr u8 LED_SHOW_FLAGS = 0, LED_SHOW_IOCTL = 1, LED_SHOW_MEM = 2;
// LED flag bits.
constexpr u8 VC_SCROLLOCK = 0, VC_NUMLOCK = 1, VC_CAPSLOCK = 2, VC_KANALOCK = 3;

struct kbd_state {
	u8 lockstate;
	u8 slockstate;
	u8 ledmode : 2;
	u8 ledflagstate : 4;
	u8 default_ledflagstate : 4;
	u8 kbdmode : 3;
	u8 modeflags : 5;
};

extern kbd_state kbd_table[63];

inline bool vc_kbd_mode(const kbd_state* k, int flag) { return (k->modeflags >> flag) & 1; }
inline void set_vc_kbd_mode(kbd_state* k, int flag) { k->modeflags |= 1 << flag; }
inline void clr_vc_kbd_mode(kbd_state* k, int flag) { k->modeflags &= ~(1 << flag); }
inline bool vc_kbd_led(const kbd_state* k, int flag) { return (k->ledflagstate >> flag) & 1; }
inline void set_vc_kbd_led(kbd_state* k, int flag) { k->ledflagstate |= 1 << flag; }
inline void clr_vc_kbd_led(kbd_state* k, int flag) { k->ledflagstate &= ~(1 << flag); }

// ---- key symbols ------------------------------------------------------------
// A symbol below 0xf000 is a code point; otherwise 0xf000 | type << 8 | value.
constexpr unsigned KT_LATIN = 0, KT_FN = 1, KT_SPEC = 2, KT_PAD = 3, KT_DEAD = 4, KT_CONS = 5,
	KT_CUR = 6, KT_SHIFT = 7, KT_META = 8, KT_ASCII = 9, KT_LOCK = 10, KT_LETTER = 11, KT_SLOCK = 12,
	KT_DEAD2 = 13, KT_BRL = 14;
// Modifier numbers (shift-state bits); caps-shift acts as Shift.
constexpr unsigned KG_SHIFT = 0, KG_ALTGR = 1, KG_CTRL = 2, KG_ALT = 3, KG_CAPSSHIFT = 8;
constexpr u16 KEY_HOLE = 0xf200;
// A map created by a request carries this in entry 0.
constexpr u16 KEY_MAP_ALLOCATED = 0xf27e;
constexpr unsigned NR_KEYS = 256, MAX_NR_KEYMAPS = 256, MAX_NR_FUNC = 256, MAX_DIACR = 256;
// Maps a request may create without CAP_SYS_RESOURCE.
constexpr unsigned MAX_NR_OF_USER_KEYMAPS = 256;

struct kbdiacruc {
	u32 diacr, base, result;
};
static_assert(sizeof(kbdiacruc) == 12);

// The tables (drivers/char/defkeymap.cpp holds their defaults).
extern u16* key_maps[MAX_NR_KEYMAPS];
extern unsigned keymap_count;
extern char* func_table[MAX_NR_FUNC];
extern char func_buf[153];
extern char* funcbufptr;
extern int funcbufsize, funcbufleft;
extern kbdiacruc accent_table[MAX_DIACR];
extern unsigned accent_table_size;
void kbd_func_table_init();

// ---- the keyboard notifier chain ---------------------------------------------
constexpr unsigned long KBD_KEYCODE = 1, KBD_UNBOUND_KEYCODE = 2, KBD_UNICODE = 3, KBD_KEYSYM = 4,
	KBD_POST_KEYSYM = 5;
struct keyboard_notifier_param {
	vc_record* vc;
	int down;
	int shift;
	int ledstate;
	unsigned value;
};
static_assert(sizeof(keyboard_notifier_param) == 20);
int register_keyboard_notifier(notifier* nb);
int unregister_keyboard_notifier(notifier* nb);

// ---- services -----------------------------------------------------------------
// Boot set-up of every console's keyboard state.
void vt_keyboard_init();
// Schedules the LED refresh (the foreground console's flags reach the devices).
void kbd_led_refresh_schedule();
void kbd_led_state_set(vc_record* vc, unsigned value);
[[nodiscard]] unsigned kbd_led_state_get();
void kbd_shift_recompute();
// The modifiers held now (bit n: modifier n).
[[nodiscard]] unsigned kbd_shift_state_get();
// The bell: hz 0 stops it; ticks > 0 stops it after that many jiffies.
void kd_mksound(unsigned hz, unsigned ticks);
void kbd_sound_stop();
struct kbd_repeat {
	s32 delay, period;
};
static_assert(sizeof(kbd_repeat) == 8);
[[nodiscard]] int kbd_repeat_rate_set(kbd_repeat* rep);
[[nodiscard]] int kbd_keycode_get(unsigned scancode);
[[nodiscard]] int kbd_keycode_set(unsigned scancode, unsigned keycode);
// The spawn-console request: the process to signal and the signal.
void kbd_spawn_set(int sig);
// Bytes for a console's tty (interrupt context allowed).
void kbd_queue_byte(vc_record* vc, u8 byte);
void kbd_queue_string(vc_record* vc, const char* text);
void kbd_queue_utf8(vc_record* vc, u32 code);

// The keyboard requests (0x4B44-0x4B4D, 0x4B52, 0x4BFA/0x4BFB) of a console
// terminal; -ENOIOCTLCMD for other requests.  perm: the console permission.
int kbd_ioctl(tty* tp, vc_record* vc, unsigned cmd, unsigned long arg, bool perm);
