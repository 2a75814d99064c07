// The "kbd" input handler: key events of the bound keyboards translated
// for the foreground console.  In the translating modes a keymap chosen by
// the modifier state gives a key symbol whose type picks one of the
// handlers below (bytes for the tty, console switches, modifiers and locks,
// dead keys and compose, numeric entry, braille chords, the special
// functions); in the raw modes the console gets scan codes or key codes.
// Runs in interrupt context under the device's event lock: it never sleeps
// and never takes the console semaphore (switches, unblanking and
// scroll-back go through the console work, LEDs through a tasklet).
#define MODULE_PARAM_PREFIX "keyboard."
#include <asm/i8259.h>
#include <asm/traps.h>
#include <zuvex/bitops.h>
#include <zuvex/capability.h>
#include <zuvex/consolemap.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/input.h>
#include <zuvex/interrupt.h>
#include <zuvex/jiffies.h>
#include <zuvex/kbd.h>
#include <zuvex/kernel.h>
#include <zuvex/mmzone.h>
#include <zuvex/module.h>
#include <zuvex/moduleparam.h>
#include <zuvex/pid.h>
#include <zuvex/printk.h>
#include <zuvex/reboot.h>
#include <zuvex/sched.h>
#include <zuvex/signal.h>
#include <zuvex/slab.h>
#include <zuvex/spinlock.h>
#include <zuvex/string.h>
#include <zuvex/timer.h>
#include <zuvex/tty.h>
#include <zuvex/uaccess.h>
#include <zuvex/vt.h>

// Indexed by console number; kbd_keycode points kbd at the foreground console's entry.
kbd_state kbd_table[63];

namespace {

constexpr unsigned MSC_RAW = 3;
constexpr unsigned LED_NUML = 0, LED_CAPSL = 1, LED_SCROLLL = 2;
constexpr unsigned SND_BELL = 1, SND_TONE = 2;
constexpr unsigned BUS_I8042 = 0x11;
constexpr unsigned KEY_LEFTALT = 56, KEY_RIGHTALT = 100, KEY_SYSRQ = 99, KEY_PAUSE = 119,
	KEY_HANGEUL = 122, KEY_HANJA = 123, KEY_BRL_DOT1 = 497, KEY_BRL_DOT8 = 504, BTN_MISC = 0x100;
// Start of the Unicode braille patterns; the low eight bits are the dots, so patterns combine by
// OR.
constexpr u32 BRL_UC_ROW = 0x2800;
constexpr int KBD_STOP = NOTIFIER_RESULT_STOP;

// The largest value of each symbol type.
constexpr u8 max_vals[16] = { 255, 255, 19, 19, 5, 255, 3, 8, 255, 25, 8, 255, 8, 255, 10, 0 };
// Diacritics of the dead keys (type 4).
constexpr u32 ret_diacr[6] = { '`', '\'', '^', '~', '"', ',' };

// PC/AT set-1 codes of the key codes below 256: bit 8 is the 0xe0 prefix.
constexpr u16 x86_keycodes[256] = {
	0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
	16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31,
	32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47,
	48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63,
	64, 65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79,
	80, 81, 82, 83, 84, 0x76, 0x56, 0x57, 0x58, 0x73, 0x78, 0x77, 0x79, 0x70, 0x7b, 0x5c,
	0x11c, 0x11d, 0x135, 0, 0x138, 0, 0x147, 0x148, 0x149, 0x14b, 0x14d, 0x14f, 0x150, 0x151, 0x152, 0x153,
	0, 0x120, 0x12e, 0x130, 0x15e, 0x59, 0, 0, 0, 0x7e, 0, 0, 0x7d, 0x15b, 0x15c, 0x15d,
	0x168, 0x169, 0x16a, 0x16b, 0x16c, 0x16d, 0x16e, 0x16f, 0x165, 0x166, 0x167, 0x132, 0x121, 0x122, 0x124, 0x110,
	0x119, 0x15f, 0x163, 0x164, 0x16c, 0x140, 0x141, 0x142, 0x143, 0x144, 0x17a, 0x17b, 0x17c, 0x17d, 0x17e, 0x17f,
};

// One per bound device; the binding's private_data points back here so that kbd_unbind_device can
// free it.
struct kbd_bound {
	input_binding b;
	list_head node;
};

// Global keyboard state.  The event path runs with interrupts off under
// the device's event lock; the tables and the state below are changed by
// the requests with kbd_event_lock held, which the event path takes too.
spinlock_t kbd_event_lock;
// The bound devices, for the LED refresh, the bell and the key-code
// requests; never taken on the event path.
spinlock_t kbd_list_lock;
list_head kbd_devices = { &kbd_devices, &kbd_devices };

// One bit per modifier whose count in shift_down is not zero.
unsigned shift_state;
// Counts rather than flags, so that releasing one of two held Shift keys keeps Shift active.
unsigned char shift_down[9];
// Every key now held, kept in all modes, from which compute_shiftstate can rebuild the two fields
// above.
unsigned long key_down[input_words(KEY_MAX)];
// The accent waiting for its base character; 0 when there is none.
u32 diacr;
// Set by fn_compose: the next character is stored as an accent instead of being sent.
bool dead_key_next;
// True while an auto-repeat event is handled. Handlers that toggle or count return early on it.
bool rep;
// The number being typed on the keypad, or -1 when none has been started, so that a typed 0 is
// still a number.
int npadch = -1;
// 0xff means that no LED state has been sent yet.
unsigned ledstate = 0xff;
unsigned ledioctl;
struct ledptr {
	bool valid;
	const u8* addr;
	u8 mask;
} ledptrs[3];
// The handlers below read this rather than take the state as an argument, so it must be set before
// any of them runs.
kbd_state* kbd = kbd_table;
unsigned sysrq_alt;
// Milliseconds within which the releases of a braille chord count as one; 0 sends the chord at the
// first release.
unsigned long brl_timeout = 300;
// How many chords are merged into one character; 0 makes each chord a dead key.
unsigned brl_nbchords = 1;
// In order: the dots held down, the pattern chosen for sending, the dots merged from earlier
// chords, and the number of those chords.
unsigned braille_pressed, braille_committing, braille_committed, braille_chords;
unsigned long braille_releasestart;
// The process to signal on fn_spawn_con. A reference is held on it, so replacing or clearing it
// must release that reference.
pid* spawnpid;
int spawnsig;

atomic_notifier_head keyboard_notifier_chain;
tasklet keyboard_tasklet;
wheel_timer kd_mksound_timer;
bool kbd_registered;

module_param_named(brl_timeout, brl_timeout, ulong, 0644);
module_param_named(brl_nbchords, brl_nbchords, uint, 0644);

int notify(unsigned long event, keyboard_notifier_param* p)
{
	return atomic_notifier_call_chain(&keyboard_notifier_chain, event, p);
}

// ---- output ---------------------------------------------------------------------

void push(tty* tp)
{
	tty_flip_push_now(tp);
}

// Input for a console without an open tty is dropped.
void put_byte(vc_record* vc, u8 ch)
{
	tty* tp = vc->tp;
	if (!tp)
		return;
	char flag = TTY_NORMAL;
	(void)tty_insert_flip_string_flags(tp, &ch, &flag, 1);
	push(tp);
}

// Queues all bytes and pushes once at the end, not after each byte.
void put_string(vc_record* vc, const char* s)
{
	tty* tp = vc->tp;
	if (!tp)
		return;
	for (; *s; s++) {
		char flag = TTY_NORMAL;
		(void)tty_insert_flip_string_flags(tp, reinterpret_cast<const u8*>(s), &flag, 1);
	}
	push(tp);
}

void applkey(vc_record* vc, char key, bool app)
{
	// Application mode changes the second byte: key 'A' sends ESC O A instead of ESC [ A.
	char buf[4] = { 0x1b, app ? 'O' : '[', key, 0 };
	put_string(vc, buf);
}

void put_utf8(vc_record* vc, u32 c)
{
	if (c < 0x80) {
		put_byte(vc, static_cast<u8>(c));
	} else if (c < 0x800) {
		// Two bytes: 0xe9 becomes 0xc3 0xa9.
		put_byte(vc, static_cast<u8>(0xc0 | (c >> 6)));
		put_byte(vc, static_cast<u8>(0x80 | (c & 0x3f)));
	} else if (c < 0x10000) {
		// Surrogates and 0xffff are no characters to send, so nothing is queued.
		if ((c >= 0xd800 && c < 0xe000) || c == 0xffff)
			return;
		// Three bytes: 0x20ac becomes 0xe2 0x82 0xac.
		put_byte(vc, static_cast<u8>(0xe0 | (c >> 12)));
		put_byte(vc, static_cast<u8>(0x80 | ((c >> 6) & 0x3f)));
		put_byte(vc, static_cast<u8>(0x80 | (c & 0x3f)));
	} else if (c < 0x110000) {
		put_byte(vc, static_cast<u8>(0xf0 | (c >> 18)));
		put_byte(vc, static_cast<u8>(0x80 | ((c >> 12) & 0x3f)));
		put_byte(vc, static_cast<u8>(0x80 | ((c >> 6) & 0x3f)));
		put_byte(vc, static_cast<u8>(0x80 | (c & 0x3f)));
	}
}

// A code point in the console's keyboard mode: UTF-8 in unicode mode,
// else its 8-bit code when the user table has one.
void put_char(vc_record* vc, u32 c)
{
	if (kbd->kbdmode == VC_UNICODE) {
		put_utf8(vc, c);
	} else {
		int b = con_unicode_to_byte(c);
		// A character the user table cannot express is dropped.
		if (b != -1)
			put_byte(vc, static_cast<u8>(b));
	}
}

// ---- shift state ------------------------------------------------------------------

void compute_shiftstate()
{
	// Rebuilds the modifier counts from the keys held, for when the incremental counting in
	// k_shift may have missed an event or a key has changed meaning. Runs with kbd_event_lock
	// held.
	shift_state = 0;
	memset(shift_down, 0, sizeof(shift_down));
	for (unsigned k = 0; k < NR_KEYS; k++) {
		if (!test_bit(k, key_down))
			continue;
		// Uses the plain map whatever modifiers are active. That map is always present, because
		// keymap_entry_set refuses to remove table 0.
		u16 sym = key_maps[0][k];
		unsigned type = (sym >> 8) & 0xff;
		if (type != (0xf0 | KT_SHIFT) && type != (0xf0 | KT_SLOCK))
			continue;
		unsigned val = sym & 0xff;
		// This variant counts as an ordinary Shift, just as in k_shift.
		if (val == KG_CAPSSHIFT)
			val = KG_SHIFT;
		shift_down[val]++;
		shift_state |= 1u << val;
	}
}

// ---- the symbol handlers --------------------------------------------------------

using k_handler_fn = void (*)(vc_record*, unsigned char value, bool up);

// Combines the waiting accent with ch and returns the character to go on with. The accent is used
// up in every case.
u32 handle_diacr(vc_record* vc, u32 ch)
{
	u32 d = diacr;
	diacr = 0;
	if ((d & ~0xffu) == BRL_UC_ROW) {
		// Two braille patterns merge their dots: 0x2801 and 0x2802 give 0x2803.
		if ((ch & ~0xffu) == BRL_UC_ROW)
			return d | ch;
	} else {
		for (unsigned i = 0; i < accent_table_size; i++)
			if (accent_table[i].diacr == d && accent_table[i].base == ch)
				return accent_table[i].result;
	}
	// A space, an empty braille pattern or the accent typed twice yields the accent by itself.
	if (ch == ' ' || ch == BRL_UC_ROW || ch == d)
		return d;
	// No combination exists, so both are kept: the accent is sent now and ch is returned, as for
	// '`' followed by 'x'.
	put_char(vc, d);
	return ch;
}

void k_unicode(vc_record* vc, u32 value, bool up)
{
	if (up)
		return;
	if (diacr)
		value = handle_diacr(vc, value);
	// Checked after the accent has been resolved. Compose, then an apostrophe, then 'e': the
	// apostrophe is stored here, and the 'e' next combines with it to 0xe9.
	if (dead_key_next) {
		dead_key_next = false;
		diacr = value;
		return;
	}
	put_char(vc, value);
}

void k_self(vc_record* vc, unsigned char value, bool up)
{
	k_unicode(vc, con_byte_to_unicode(value), up);
}

void k_deadunicode(vc_record* vc, u32 value, bool up)
{
	if (up)
		return;
	// A second dead key combines with the first one, and the result waits for the next character.
	diacr = diacr ? handle_diacr(vc, value) : value;
}

void k_dead2(vc_record* vc, unsigned char value, bool up) { k_deadunicode(vc, value, up); }

void k_dead(vc_record* vc, unsigned char value, bool up)
{
	// Values past the end of ret_diacr are ignored.
	if (value < 6)
		k_deadunicode(vc, ret_diacr[value], up);
}

void k_fn(vc_record* vc, unsigned char value, bool up)
{
	if (up)
		return;
	if (func_table[value])
		put_string(vc, func_table[value]);
}

void k_cur(vc_record* vc, unsigned char value, bool up)
{
	static const char cur_chars[] = "BDCA";
	if (up || value > 3)
		return;
	// Value 3 is cursor up and sends ESC [ A, or ESC O A in cursor-key application mode.
	applkey(vc, cur_chars[value], vc_kbd_mode(kbd, VC_CKMODE));
}

void k_cons(vc_record*, unsigned char value, bool up)
{
	if (up)
		return;
	(void)vt_request_switch(value);
}

// Keeps shift_down and shift_state in step, and delivers a number typed on the keypad when a
// modifier is released.
void k_shift(vc_record* vc, unsigned char value, bool up)
{
	unsigned old_state = shift_state;
	// A repeat would raise the count again with only one release to follow, leaving the modifier
	// stuck.
	if (rep)
		return;
	if (value == KG_CAPSSHIFT) {
		value = KG_SHIFT;
		// Pressing this kind of Shift also ends Caps Lock.
		if (!up)
			clr_vc_kbd_led(kbd, VC_CAPSLOCK);
	}
	if (value > KG_CAPSSHIFT)
		return;
	if (up) {
		// A release may arrive without a counted press, so the count is kept from wrapping below
		// zero.
		if (shift_down[value])
			shift_down[value]--;
	} else {
		shift_down[value]++;
	}
	if (shift_down[value])
		shift_state |= 1u << value;
	else
		shift_state &= ~(1u << value);
	// With Alt held, the keypad digits 2, 3, 3 make 233; releasing Alt sends 0xc3 0xa9 in Unicode
	// mode and the byte 0xe9 otherwise.
	if (up && shift_state != old_state && npadch != -1) {
		if (kbd->kbdmode == VC_UNICODE)
			put_utf8(vc, static_cast<u32>(npadch));
		else
			put_byte(vc, static_cast<u8>(npadch & 0xff));
		npadch = -1;
	}
}

void k_meta(vc_record* vc, unsigned char value, bool up)
{
	if (up)
		return;
	// Alt with 'q' sends ESC and 0x71 here, or the single byte 0xf1 when the high bit marks meta.
	if (vc_kbd_mode(kbd, VC_META)) {
		put_byte(vc, 0x1b);
		put_byte(vc, value);
	} else {
		put_byte(vc, value | 0x80);
	}
}

void k_ascii(vc_record*, unsigned char value, bool up)
{
	if (up)
		return;
	int base = 10;
	// Values 10 to 25 are the hexadecimal digits 0 to 15; lower values are decimal digits.
	if (value >= 10) {
		value -= 10;
		base = 16;
	}
	npadch = npadch == -1 ? value : npadch * base + value;
}

void k_lock(vc_record*, unsigned char value, bool up)
{
	if (up || rep || value > 7)
		return;
	// The lock bits are XORed into the map choice by kbd_keycode, so a locked modifier is reversed
	// while its key is held.
	kbd->lockstate ^= 1u << value;
}

// Acts as a normal modifier while held and also stays in force for the next key; kbd_keycode
// clears it after an event of any other type.
void k_slock(vc_record* vc, unsigned char value, bool up)
{
	k_shift(vc, value, up);
	if (up || rep || value > 7)
		return;
	kbd->slockstate ^= 1u << value;
	// When the accumulated modifiers select no map, start again with just the newest one.
	if (!key_maps[kbd->lockstate ^ kbd->slockstate])
		kbd->slockstate = static_cast<u8>(1u << value);
}

// kbd_keycode turns KT_LETTER into KT_LATIN before the dispatch, so this slot of k_handler is not
// reached from there.
void k_lowercase(vc_record*, unsigned char, bool)
{
	printk(KERN_ERR "keyboard.c: k_lowercase was called - impossible\n");
}

void k_ignore(vc_record*, unsigned char, bool) {}

// ---- braille ----------------------------------------------------------------------

void k_brlcommit(vc_record* vc, unsigned pattern, bool up)
{
	// With no chord count the pattern becomes a dead key, and the next one is merged with it by
	// handle_diacr.
	if (!brl_nbchords) {
		k_deadunicode(vc, BRL_UC_ROW | pattern, up);
		return;
	}
	braille_committed |= pattern;
	braille_chords++;
	// With brl_nbchords at 2, chords 0x01 and 0x02 are sent together as 0x2803.
	if (braille_chords == brl_nbchords) {
		k_unicode(vc, BRL_UC_ROW | braille_committed, up);
		braille_committed = 0;
		braille_chords = 0;
	}
}

// Collects dots while keys go down and sends a pattern as they come up. brl_timeout decides which
// dots belong to it.
void k_brl(vc_record* vc, unsigned char value, bool up)
{
	// The patterns have no meaning in the 8-bit modes, so the user is told on the press only.
	if (kbd->kbdmode != VC_UNICODE) {
		if (!up)
			printk("keyboard mode must be unicode for braille patterns\n");
		return;
	}
	if (!value) {
		k_unicode(vc, BRL_UC_ROW, up);
		return;
	}
	if (value > 8)
		return;
	// Dot 1 is bit 0 and dot 8 is bit 7, as in the Unicode patterns.
	unsigned bit = 1u << (value - 1);
	if (!up) {
		braille_pressed |= bit;
		if (!brl_timeout)
			braille_committing = braille_pressed;
	} else if (brl_timeout) {
		// The first release, or one coming after the timeout has run out, takes a fresh snapshot
		// of the dots still held. With 300 ms, dots 1 and 2 released 50 ms apart are both in the
		// first snapshot and give 0x03; a dot lifted long before the others falls out of the
		// pattern.
		if (!braille_committing || time_after(jiffies, braille_releasestart + msecs_to_jiffies(brl_timeout))) {
			braille_committing = braille_pressed;
			braille_releasestart = jiffies;
		}
		braille_pressed &= ~bit;
		// Sent when the last dot is released.
		if (!braille_pressed && braille_committing) {
			k_brlcommit(vc, braille_committing, false);
			braille_committing = 0;
		}
	} else {
		// Without a timeout the first release sends everything held. The remaining releases find
		// the pattern cleared and send nothing until a dot is pressed again.
		if (braille_committing) {
			k_brlcommit(vc, braille_committing, false);
			braille_committing = 0;
		}
		braille_pressed &= ~bit;
	}
}

// ---- keypad -----------------------------------------------------------------------

void k_pad(vc_record* vc, unsigned char value, bool up)
{
	// Both strings are indexed by the same value, so they must stay equal in length; the check
	// below covers the two of them.
	static const char pad_chars[] = "0123456789+-*/\r,.?()#";
	static const char app_map[] = "pqrstuvwxylSRQMnnmPQS";
	if (up || value >= sizeof(pad_chars) - 1)
		return;
	// Application mode sends ESC O and a letter, 'u' for the 5 key; holding Shift gives the normal
	// meaning back.
	if (vc_kbd_mode(kbd, VC_APPLIC) && !shift_down[KG_SHIFT]) {
		applkey(vc, app_map[value], true);
		return;
	}
	// With Num Lock off the digits and the period act as editing and cursor keys. Operators and
	// Enter match no case and fall through to their characters.
	if (!vc_kbd_led(kbd, VC_NUMLOCK)) {
		switch (value) {
		case 15: case 16: k_fn(vc, 22, false); return;
		case 0: k_fn(vc, 21, false); return;
		case 1: k_fn(vc, 23, false); return;
		case 2: k_cur(vc, 0, false); return;
		case 3: k_fn(vc, 25, false); return;
		case 4: k_cur(vc, 1, false); return;
		case 6: k_cur(vc, 2, false); return;
		case 7: k_fn(vc, 20, false); return;
		case 8: k_cur(vc, 3, false); return;
		case 9: k_fn(vc, 24, false); return;
		case 5: applkey(vc, 'G', vc_kbd_mode(kbd, VC_APPLIC)); return;
		}
	}
	put_byte(vc, static_cast<u8>(pad_chars[value]));
	if (value == 14 && vc_kbd_mode(kbd, VC_CRLF))
		put_byte(vc, '\n');
}

// ---- special functions -----------------------------------------------------------

void fn_null(vc_record*) { compute_shiftstate(); }

// An accent still waiting is sent by itself first, so that it neither gets lost nor joins the next
// line.
void fn_enter(vc_record* vc)
{
	if (diacr) {
		put_char(vc, diacr);
		diacr = 0;
	}
	put_byte(vc, '\r');
	if (vc_kbd_mode(kbd, VC_CRLF))
		put_byte(vc, '\n');
}

void fn_show_ptregs(vc_record*)
{
	if (entry_regs* regs = irq_regs_get())
		print_regs_with_trace(regs);
}

void fn_show_mem(vc_record*) { mem_print_summary(); }
void fn_show_state(vc_record*) { sched_show_tasks(0); }

void fn_send_intr(vc_record* vc)
{
	tty* tp = vc->tp;
	if (!tp)
		return;
	u8 nul = 0;
	// A break is a NUL byte carrying the TTY_BREAK flag, which tells it apart from a typed NUL.
	char flag = TTY_BREAK;
	(void)tty_insert_flip_string_flags(tp, &nul, &flag, 1);
	push(tp);
}

void fn_lastcons(vc_record*) { (void)vt_request_switch(last_console); }

void fn_caps_toggle(vc_record*)
{
	// A held key would otherwise toggle the lock with each repeat.
	if (!rep)
		kbd->ledflagstate ^= 1u << VC_CAPSLOCK;
}

void fn_bare_num(vc_record*)
{
	if (!rep)
		kbd->ledflagstate ^= 1u << VC_NUMLOCK;
}

void fn_num(vc_record* vc)
{
	// In keypad application mode the key sends ESC O P and leaves the lock alone; fn_bare_num
	// toggles it in either mode.
	if (vc_kbd_mode(kbd, VC_APPLIC))
		applkey(vc, 'P', true);
	else
		fn_bare_num(vc);
}

void fn_hold(vc_record* vc)
{
	tty* tp = vc->tp;
	if (rep || !tp)
		return;
	if (tp->stopped)
		start_tty(tp);
	else
		stop_tty(tp);
}

void fn_scroll_forw(vc_record* vc) { vt_scroll_forward(vc, 0); }
void fn_scroll_back(vc_record* vc) { vt_scroll_backward(vc, 0); }
void fn_boot_it(vc_record*) { ctrl_alt_del_event(); }

void fn_caps_on(vc_record*)
{
	if (!rep)
		set_vc_kbd_led(kbd, VC_CAPSLOCK);
}

void fn_compose(vc_record*) { dead_key_next = true; }

// Only queues the work, as the handlers run in interrupt context.
void fn_SAK(vc_record*) { schedule_work(&vc_cons[fg_console].SAK_work); }

// A switch to the next allocated console below (step -1) or above (+1)
// the one being switched to, round the ring; the console itself when no
// other is allocated.
void switch_to_neighbour(int step)
{
	// Starts from a switch already asked for, so that quick presses move on by several consoles
	// instead of asking for the same neighbour again.
	int cur = vt_wanted_console();
	if (cur < 0)
		cur = fg_console;
	int i = cur;
	// Adding MAX_NR_CONSOLES keeps the remainder from going negative: from console 0, step -1
	// gives the last one.
	do
		i = (i + step + MAX_NR_CONSOLES) % MAX_NR_CONSOLES;
	while (i != cur && !vc_is_allocated(i));
	(void)vt_request_switch(i);
}

void fn_dec_console(vc_record*) { switch_to_neighbour(-1); }

void fn_inc_console(vc_record*) { switch_to_neighbour(1); }

void fn_spawn_con(vc_record*)
{
	// A signal that cannot be delivered releases the reference, and later presses do nothing until
	// kbd_spawn_set names another process.
	if (spawnpid && kill_pid(spawnpid, spawnsig, 1)) {
		put_pid(spawnpid);
		spawnpid = nullptr;
	}
}

using fn_handler_fn = void (*)(vc_record*);
// The position is the value of a KT_SPEC symbol, so the order is fixed by the keymaps: 1 is
// fn_enter, 12 is fn_boot_it.
constexpr fn_handler_fn fn_handler[20] = {
	fn_null, fn_enter, fn_show_ptregs, fn_show_mem, fn_show_state, fn_send_intr, fn_lastcons,
	fn_caps_toggle, fn_num, fn_hold, fn_scroll_forw, fn_scroll_back, fn_boot_it, fn_caps_on,
	fn_compose, fn_SAK, fn_dec_console, fn_inc_console, fn_spawn_con, fn_bare_num,
};

void k_spec(vc_record* vc, unsigned char value, bool up)
{
	if (up || value >= 20)
		return;
	// In the raw modes the program reading the codes handles the keys itself; only function 15,
	// fn_SAK, still works.
	if ((kbd->kbdmode == VC_RAW || kbd->kbdmode == VC_MEDIUMRAW) && value != 15)
		return;
	fn_handler[value](vc);
}

// Indexed by the symbol type less 0xf0, so the order must follow the KT_ numbers.
constexpr k_handler_fn k_handler[16] = {
	k_self, k_fn, k_spec, k_pad, k_dead, k_cons, k_cur, k_shift, k_meta, k_ascii, k_lock, k_lowercase,
	k_slock, k_dead2, k_brl, k_ignore,
};

// ---- raw modes ----------------------------------------------------------------------

void put_scancode(vc_record* vc, u16 code, u8 up)
{
	// Code 0x11d sends 0xe0 0x1d when pressed and 0xe0 0x9d when released.
	if (code & 0x100)
		put_byte(vc, 0xe0);
	put_byte(vc, static_cast<u8>((code & 0x7f) | up));
}

// AT scan codes of a key code; false when the key has none.
bool emulate_raw(vc_record* vc, unsigned keycode, u8 up)
{
	// This key has two sequences: with Alt held 0x54 alone, otherwise two codes that each have the
	// 0xe0 prefix.
	if (keycode == KEY_SYSRQ) {
		if (sysrq_alt) {
			put_byte(vc, 0x54 | up);
		} else {
			put_byte(vc, 0xe0);
			put_byte(vc, 0x2a | up);
			put_byte(vc, 0xe0);
			put_byte(vc, 0x37 | up);
		}
		return true;
	}
	// The only sequence starting with 0xe1: 0xe1 0x1d 0x45 pressed, 0xe1 0x9d 0xc5 released.
	if (keycode == KEY_PAUSE) {
		put_byte(vc, 0xe1);
		put_byte(vc, 0x1d | up);
		put_byte(vc, 0x45 | up);
		return true;
	}
	if (keycode == KEY_HANGEUL || keycode == KEY_HANJA) {
		// These keys send a code on the press only. The release still returns true, or kbd_keycode
		// would warn about it.
		if (!up)
			put_byte(vc, keycode == KEY_HANGEUL ? 0xf2 : 0xf1);
		return true;
	}
	if (keycode >= 256 || !x86_keycodes[keycode])
		return false;
	put_scancode(vc, x86_keycodes[keycode], up);
	return true;
}

// True for a device that also reports its original bytes as EV_MSC events. Those reach a raw
// console through kbd_rawcode, so kbd_keycode must not emulate them a second time.
bool hw_raw(const input_dev* dev)
{
	return test_bit(EV_MSC, dev->evbit) && test_bit(MSC_RAW, dev->mscbit) && dev->id.bustype == BUS_I8042 &&
		dev->id.vendor == 1 && dev->id.product == 1;
}

// Unread input on the console's tty with echo off: a repeat would only pile up.
bool repeat_unwanted(tty* tp)
{
	return tp && tp->termios_p && !L_FLAG(tp, ECHO) && unguarded_read(tp->read_cnt) > 0;
}

// Handles one key event, with down 0 for release, 1 for press and 2 for repeat. Raw codes go out
// first, then the key bitmap is updated, then the map is chosen and the symbol dispatched. Runs
// with kbd_event_lock held.
void kbd_keycode(unsigned keycode, int down, bool hwraw)
{
	vc_record* vc = vc_cons[fg_console].d;
	if (!vc)
		return;
	tty* tp = vc->tp;
	if (tp && !tp->driver_data)
		tp->driver_data = vc;
	kbd = kbd_table + vc->number;

	if (keycode == KEY_LEFTALT || keycode == KEY_RIGHTALT) {
		if (down)
			sysrq_alt = keycode;
		else if (sysrq_alt == keycode)
			sysrq_alt = 0;
	}
	rep = down == 2;
	bool raw_mode = kbd->kbdmode == VC_RAW;
	u8 up = down ? 0 : 0x80;
	if (raw_mode && !hwraw && !emulate_raw(vc, keycode, up) && keycode < BTN_MISC && printk_ratelimit())
		printk(KERN_WARNING "keyboard.c: can't emulate rawmode for keycode %d\n", keycode);
	if (kbd->kbdmode == VC_MEDIUMRAW) {
		// Codes below 128 take one byte with bit 7 set on release. Larger ones take three:
		// pressing key 200 sends 0x00 0x81 0xc8, where the last two carry seven bits each.
		if (keycode < 128) {
			put_byte(vc, static_cast<u8>(keycode | up));
		} else {
			put_byte(vc, up);
			put_byte(vc, static_cast<u8>((keycode >> 7) | 0x80));
			put_byte(vc, static_cast<u8>(keycode | 0x80));
		}
		// From here on the key counts as raw, so that only special functions and modifiers are
		// still looked at.
		raw_mode = true;
	}
	// Done ahead of every later return, so the bitmap stays right for compute_shiftstate even when
	// the event is dropped.
	if (keycode <= KEY_MAX) {
		if (down)
			__set_bit(keycode, key_down);
		else
			__clear_bit(keycode, key_down);
	}
	if (rep && (!vc_kbd_mode(kbd, VC_REPEAT) || repeat_unwanted(tp)))
		return;

	// Held and sticky modifiers add up, and the locks then invert them: with Shift locked, holding
	// Shift selects the plain map again.
	unsigned shift_final = (shift_state | kbd->slockstate) ^ kbd->lockstate;
	keyboard_notifier_param param { vc, down, static_cast<int>(shift_final), kbd->ledflagstate, keycode };
	u16* key_map = key_maps[shift_final & 0xff];
	if (notify(KBD_KEYCODE, &param) == KBD_STOP || !key_map) {
		(void)notify(KBD_UNBOUND_KEYCODE, &param);
		// The combination has no map or a notifier took the event, so k_shift does not see it; the
		// modifiers are therefore counted afresh from the bitmap.
		compute_shiftstate();
		kbd->slockstate = 0;
		return;
	}
	u16 keysym;
	if (keycode >= NR_KEYS) {
		// Braille keys lie beyond the maps and get their symbol from the key code: 497 is dot 1.
		// Other keys up there have no symbol.
		if (keycode >= KEY_BRL_DOT1 && keycode <= KEY_BRL_DOT8)
			keysym = static_cast<u16>(0xf000 | KT_BRL << 8 | (keycode - KEY_BRL_DOT1 + 1));
		else
			return;
	} else {
		keysym = key_map[keycode];
	}
	unsigned type = keysym >> 8;
	// Types below 0xf0 mean that the whole symbol is a Unicode code point, which is sent as UTF-8
	// on press and repeat.
	if (type < 0xf0) {
		param.value = keysym;
		if (notify(KBD_UNICODE, &param) == KBD_STOP)
			return;
		if (down && !raw_mode)
			put_utf8(vc, keysym);
		return;
	}
	type -= 0xf0;
	if (type == KT_LETTER) {
		type = KT_LATIN;
		if (vc_kbd_led(kbd, VC_CAPSLOCK)) {
			// Caps Lock takes the letter from the map with Shift inverted: 'a' becomes 'A', and
			// with Shift held it is 'a' again. If that map is missing the symbol stays as it was.
			u16* other = key_maps[(shift_final ^ (1u << KG_SHIFT)) & 0xff];
			if (other)
				keysym = other[keycode];
		}
	}
	param.value = keysym;
	if (notify(KBD_KEYSYM, &param) == KBD_STOP)
		return;
	// Modifiers are still tracked so that the state is right when the console leaves raw mode.
	if (raw_mode && type != KT_SPEC && type != KT_SHIFT)
		return;
	k_handler[type](vc, keysym & 0xff, !down);
	param.ledstate = kbd->ledflagstate;
	(void)notify(KBD_POST_KEYSYM, &param);
	// Sticky modifiers end here, but survive further sticky keys so that several can be combined.
	if (type != KT_SLOCK)
		kbd->slockstate = 0;
}

void kbd_rawcode(u8 data)
{
	vc_record* vc = vc_cons[fg_console].d;
	if (!vc)
		return;
	kbd = kbd_table + vc->number;
	if (kbd->kbdmode == VC_RAW)
		put_byte(vc, data);
}

// ---- LEDs and the bell -----------------------------------------------------------

unsigned getleds()
{
	const kbd_state* k = kbd_table + fg_console;
	if (k->ledmode == LED_SHOW_IOCTL)
		return ledioctl;
	unsigned leds = k->ledflagstate;
	if (k->ledmode == LED_SHOW_MEM) {
		// In this mode each valid pointer replaces its LED's flag bit with the state of a bit in
		// memory.
		for (unsigned i = 0; i < 3; i++) {
			if (!ledptrs[i].valid)
				continue;
			if (*ledptrs[i].addr & ledptrs[i].mask)
				leds |= 1u << i;
			else
				leds &= ~(1u << i);
		}
	}
	return leds;
}

// Maps the console's bits, 1 Scroll Lock, 2 Num Lock, 4 Caps Lock, to the input layer's LED
// numbers; the closing report marks them as one update.
void send_leds(input_binding* b, unsigned leds)
{
	input_inject_event(b, EV_LED, LED_SCROLLL, !!(leds & 1));
	input_inject_event(b, EV_LED, LED_NUML, !!(leds & 2));
	input_inject_event(b, EV_LED, LED_CAPSL, !!(leds & 4));
	input_inject_event(b, EV_SYN, SYN_REPORT, 0);
}

void kbd_bh(unsigned long)
{
	unsigned leds = getleds();
	// Scheduled after each input event, so devices are written to only when the value has really
	// changed.
	if (leds != ledstate) {
		spin_irqsave_guard guard(&kbd_list_lock);
		list_for_each(p, &kbd_devices)
			send_leds(&list_entry(p, &kbd_bound::node)->b, leds);
	}
	ledstate = leds;
}

void kd_nosound(unsigned long) { kbd_sound_stop(); }

// ---- the handler --------------------------------------------------------------------

void kbd_input_event(input_binding* b, unsigned type, unsigned code, int value)
{
	{
		spin_irqsave_guard guard(&kbd_event_lock);
		if (type == EV_MSC && code == MSC_RAW && hw_raw(b->dev))
			kbd_rawcode(static_cast<u8>(value));
		if (type == EV_KEY)
			kbd_keycode(code, value, hw_raw(b->dev));
	}
	// Scheduled after the lock is released; the key may have changed a lock whose LED must follow.
	tasklet_schedule(&keyboard_tasklet);
	vt_poke_from_keyboard();
}

// The handler's connect and disconnect: the input core calls them under its registry mutex.
int kbd_bind_device(input_event_handler* handler, input_dev* dev, const input_match_entry*)
	__must_hold(input_registry_lock)
{
	unsigned i;
	for (i = 0; i < BTN_MISC; i++)
		if (test_bit(i, dev->keybit))
			break;
	// A device without ordinary keys is still bound if it can make sound, since kd_mksound looks
	// for a beeper among the bound devices.
	if (i == BTN_MISC && !test_bit(EV_SND, dev->evbit))
		return -ENODEV;
	auto* kb = kzalloc_obj<kbd_bound>(GFP_KERNEL);
	if (!kb)
		return -ENOMEM;
	INIT_LIST_HEAD(&kb->node);
	kb->b.dev = dev;
	kb->b.handler = handler;
	kb->b.name = "kbd";
	kb->b.private_data = kb;
	// Registering, opening and listing happen in that order, and a failure undoes what went
	// before. The device joins kbd_devices last, so LED and bell code never meets one that is not
	// open.
	if (int err = input_register_handle(&kb->b)) {
		kfree(kb);
		return err;
	}
	if (int err = input_open_device(&kb->b)) {
		input_unregister_handle(&kb->b);
		kfree(kb);
		return err;
	}
	spin_irqsave_guard guard(&kbd_list_lock);
	list_add_tail(&kb->node, &kbd_devices);
	return 0;
}

void kbd_unbind_device(input_binding* b) __must_hold(input_registry_lock)
{
	auto* kb = static_cast<kbd_bound*>(b->private_data);
	{
		// Taken off the list first, so that nobody can find the device while it is being closed
		// and freed.
		spin_irqsave_guard guard(&kbd_list_lock);
		list_del_init(&kb->node);
	}
	input_close_device(b);
	input_unregister_handle(b);
	kfree(kb);
}

void kbd_bound_start(input_binding* b)
{
	// Keeps kbd_bh from changing ledstate or sending LEDs of its own while the new device is
	// brought up to date.
	tasklet_disable(&keyboard_tasklet);
	if (ledstate != 0xff)
		send_leds(b, ledstate);
	tasklet_enable(&keyboard_tasklet);
}

// Keys or sound alone is enough to match; kbd_bind_device makes the finer choice. The empty entry
// ends the table.
constexpr input_match_entry kbd_ids[] = {
	{ .flags = 0, .evbit = { 1ul << EV_KEY }, .driver_info = 1 },
	{ .flags = 0, .evbit = { 1ul << EV_SND }, .driver_info = 1 },
	{},
};

input_event_handler kbd_input_handler = {
	.event = kbd_input_event,
	.connect = kbd_bind_device,
	.disconnect = kbd_unbind_device,
	.start = kbd_bound_start,
	.name = "kbd",
	.id_table = kbd_ids,
};

// ---- requests -------------------------------------------------------------------------

enum : unsigned {
	KDGKBENT = 0x4B46, KDSKBENT = 0x4B47, KDGKBSENT = 0x4B48, KDSKBSENT = 0x4B49,
	KDGKBDIACR = 0x4B4A, KDSKBDIACR = 0x4B4B, KDGETKEYCODE = 0x4B4C, KDSETKEYCODE = 0x4B4D,
	KDKBDREP = 0x4B52, KDGKBDIACRUC = 0x4BFA, KDSKBDIACRUC = 0x4BFB,
};

// User programs pass these structures, so their layout must not change; the assertions below pin
// the sizes.
struct kbentry {
	u8 kb_table;
	u8 kb_index;
	u16 kb_value;
};
static_assert(sizeof(kbentry) == 4);
struct kbsentry {
	u8 kb_func;
	u8 kb_string[512];
};
static_assert(sizeof(kbsentry) == 513);
struct kbdiacr {
	u8 diacr, base, result;
};
static_assert(sizeof(kbdiacr) == 3);
struct kbkeycode {
	u32 scancode, keycode;
};
static_assert(sizeof(kbkeycode) == 8);
// Symbols in the form the requests use, which differs from the stored one by an XOR with 0xf000:
// K_SAK is type 2, function 15, stored as 0xf20f.
constexpr u16 K_NOSUCHMAP = 0x027f, K_HOLE = 0x0200, K_SAK = 0x020f;

int keymap_entry_get(vc_record* vc, user_ptr<kbentry> user)
{
	kbentry e;
	if (copy_in(&e, user))
		return -EFAULT;
	u16 val;
	{
		spin_irqsave_guard guard(&kbd_event_lock);
		const u16* map = key_maps[e.kb_table];
		if (!map) {
			// Index 0 lets a caller ask whether the table exists at all; any other key of a
			// missing table reads as a hole.
			val = e.kb_index ? K_HOLE : K_NOSUCHMAP;
		} else {
			val = static_cast<u16>(map[e.kb_index] ^ 0xf000);
			// Code-point symbols are shown as holes to a console that is not in Unicode mode.
			if (val >= 0x0f00 && kbd_table[vc->number].kbdmode != VC_UNICODE)
				val = K_HOLE;
		}
	}
	return put_user(val, user.field(&kbentry::kb_value)) ? -EFAULT : 0;
}

int keymap_entry_set(vc_record* vc, user_ptr<kbentry> user)
{
	if (!capable(CAP_SYS_TTY_CONFIG))
		return -EPERM;
	kbentry e;
	if (copy_in(&e, user))
		return -EFAULT;
	unsigned i = e.kb_index, s = e.kb_table, v = e.kb_value;
	// Key 0 with this value removes the whole table.
	if (!i && v == K_NOSUCHMAP) {
		u16* freed = nullptr;
		{
			spin_irqsave_guard guard(&kbd_event_lock);
			u16* map = key_maps[s];
			// Table 0 stays, since compute_shiftstate reads it without a check.
			if (s && map) {
				key_maps[s] = nullptr;
				// Only tables allocated below are freed; a built-in one is just unhooked.
				if (map[0] == KEY_MAP_ALLOCATED) {
					freed = map;
					keymap_count--;
				}
			}
		}
		kfree(freed);
		return 0;
	}
	if (v >= 0x0f00) {
		if (kbd_table[vc->number].kbdmode != VC_UNICODE)
			return -EINVAL;
	} else if ((v & 0xff) > max_vals[v >> 8]) {
		return -EINVAL;
	}
	// Entry 0 holds the ownership mark and must not be overwritten, so the request succeeds
	// without effect.
	if (!i)
		return 0;
	u16* fresh = nullptr;
	// The new table is prepared before the spinlock is taken, because a GFP_KERNEL allocation may
	// sleep.
	if (!key_maps[s]) {
		if (keymap_count >= MAX_NR_OF_USER_KEYMAPS && !capable(CAP_SYS_RESOURCE))
			return -EPERM;
		fresh = static_cast<u16*>(kmalloc(NR_KEYS * sizeof(u16), GFP_KERNEL));
		if (!fresh)
			return -ENOMEM;
		fresh[0] = KEY_MAP_ALLOCATED;
		for (unsigned j = 1; j < NR_KEYS; j++)
			fresh[j] = KEY_HOLE;
	}
	u16 ov;
	{
		spin_irqsave_guard guard(&kbd_event_lock);
		u16* map = key_maps[s];
		// Looked up again under the lock: another caller may have installed a table meanwhile, in
		// which case fresh is left over and freed at the end.
		if (!map) {
			map = key_maps[s] = fresh;
			fresh = nullptr;
			keymap_count++;
		}
		ov = static_cast<u16>(map[i] ^ 0xf000);
		// Giving a key the secure attention function, or taking it away, needs the stronger
		// capability.
		if (v != ov && (ov == K_SAK || v == K_SAK) && !capable(CAP_SYS_ADMIN)) {
			kfree(fresh);
			return -EPERM;
		}
		map[i] = static_cast<u16>(v ^ 0xf000);
		// A held key may just have become a modifier or stopped being one. Only table 0 matters,
		// as it is the one compute_shiftstate reads.
		if (!s && ((ov >> 8) == KT_SHIFT || (v >> 8) == KT_SHIFT))
			compute_shiftstate();
	}
	kfree(fresh);
	return 0;
}

int func_string_get(user_ptr<kbsentry> user)
{
	u8 func;
	if (get_user(func, user.field(&kbsentry::kb_func)))
		return -EFAULT;
	constexpr size_t room = sizeof(kbsentry::kb_string);
	// The string is copied here under the lock and to the user afterwards, since a user copy may
	// fault and sleep.
	auto* buf = static_cast<char*>(kmalloc(room, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	size_t len = 0;
	bool overflow = false;
	{
		spin_irqsave_guard guard(&kbd_event_lock);
		const char* p = func_table[func];
		if (p) {
			while (p[len] && len < room - 1) {
				buf[len] = p[len];
				len++;
			}
			// At most 511 characters fit; a longer string is still delivered cut short, together
			// with -EOVERFLOW.
			overflow = p[len] != 0;
		}
	}
	buf[len] = 0;
	int r = copy_to_user(user.field(&kbsentry::kb_string), buf, len + 1) ? -EFAULT : overflow ? -EOVERFLOW : 0;
	kfree(buf);
	return r;
}

// Replaces string i keeping the strings contiguous in table order: in
// place when the buffer's free space allows, else in a new buffer of 256
// bytes doubled until everything fits.  Called with kbd_event_lock held;
// false when the buffer given (fresh, of fresh_size bytes) is too small,
// with *need set to the bytes the strings will take.
bool func_string_replace(unsigned i, const char* s, char* fresh, int fresh_size, int* need,
	char** old_buf)
{
	char* q = func_table[i];
	int oldlen = q ? static_cast<int>(strlen(q)) + 1 : 0;
	int newlen = static_cast<int>(strlen(s)) + 1;
	// The change in bytes used: replacing a 3-character string by one of 5 gives 6 - 4 = 2. A
	// negative value gives space back.
	int delta = newlen - oldlen;
	char* end = funcbufptr + (funcbufsize - funcbufleft);
	if (delta <= funcbufleft) {
		char* pos = q;
		if (!pos) {
			// An unused slot has no position yet. It goes where the next used string begins, or at
			// the end, so table order is kept.
			unsigned j = i + 1;
			while (j < MAX_NR_FUNC && !func_table[j])
				j++;
			pos = j < MAX_NR_FUNC ? func_table[j] : end;
		}
		char* from = pos + oldlen;
		// Source and target overlap, hence memmove. Later strings move by delta, and their
		// pointers must follow in the loop below.
		memmove(from + delta, from, static_cast<size_t>(end - from));
		for (unsigned k = i + 1; k < MAX_NR_FUNC; k++)
			if (func_table[k])
				func_table[k] += delta;
		func_table[i] = pos;
		memcpy(pos, s, static_cast<size_t>(newlen));
		funcbufleft -= delta;
		return true;
	}
	*need = funcbufsize - funcbufleft + delta;
	// Nothing has been changed yet, so the caller can drop the lock, allocate and call again.
	if (!fresh || fresh_size < *need)
		return false;
	char* fp = fresh;
	for (unsigned k = 0; k < MAX_NR_FUNC; k++) {
		// Each old pointer is read before it is redirected into the new buffer, so the old strings
		// stay readable throughout.
		const char* src = k == i ? s : func_table[k];
		if (!src)
			continue;
		size_t n = strlen(src) + 1;
		memcpy(fp, src, n);
		func_table[k] = fp;
		fp += n;
	}
	// An allocated old buffer is handed back for freeing outside the lock; the static func_buf is
	// not.
	if (funcbufptr != func_buf)
		*old_buf = funcbufptr;
	funcbufptr = fresh;
	funcbufsize = fresh_size;
	funcbufleft = fresh_size - static_cast<int>(fp - fresh);
	return true;
}

int func_string_set(user_ptr<kbsentry> user)
{
	if (!capable(CAP_SYS_TTY_CONFIG))
		return -EPERM;
	auto* e = static_cast<kbsentry*>(kmalloc(sizeof(kbsentry), GFP_KERNEL));
	if (!e)
		return -ENOMEM;
	if (copy_in(e, user)) {
		kfree(e);
		return -EFAULT;
	}
	// Forces an end, because the user need not have terminated the string.
	e->kb_string[sizeof(e->kb_string) - 1] = 0;
	const char* s = reinterpret_cast<const char*>(e->kb_string);
	char* fresh = nullptr;
	int fresh_size = 0;
	char* old_buf = nullptr;
	int r = 0;
	// The lock is dropped to allocate, and other strings may grow meanwhile. Each round therefore
	// works out the need again, until the replacement succeeds or memory runs out.
	for (;;) {
		int need = 0;
		bool done;
		{
			spin_irqsave_guard guard(&kbd_event_lock);
			done = func_string_replace(e->kb_func, s, fresh, fresh_size, &need, &old_buf);
		}
		if (done)
			break;
		int sz = 256;
		// A need of 300 bytes gives a buffer of 512.
		while (sz < need)
			sz <<= 1;
		kfree(fresh);
		fresh = static_cast<char*>(kmalloc(static_cast<size_t>(sz), GFP_KERNEL));
		fresh_size = sz;
		if (!fresh) {
			r = -ENOMEM;
			break;
		}
	}
	// The new buffer stays unless the string fitted where it was.
	if (fresh && funcbufptr != fresh)
		kfree(fresh);
	kfree(old_buf);
	kfree(e);
	return r;
}

// The accent table in the 8-bit requests' form: each code point as its
// console byte.
kbdiacr diacr_to_8bit(const kbdiacruc& e)
{
	return { static_cast<u8>(con_unicode_to_byte(e.diacr)), static_cast<u8>(con_unicode_to_byte(e.base)),
		static_cast<u8>(con_unicode_to_byte(e.result)) };
}
kbdiacruc diacr_from_8bit(const kbdiacr& d)
{
	return { con_byte_to_unicode(d.diacr), con_byte_to_unicode(d.base), con_byte_to_unicode(d.result) };
}
kbdiacruc diacr_same(const kbdiacruc& e) { return e; }

// The accent-table requests: a count word, then the entries in the
// caller's form.  A table being set is read whole before it replaces the
// old one, so a fault part-way leaves the old table and a key event never
// sees the new size with old entries.
template <typename Entry, Entry (*Out)(const kbdiacruc&)>
int diacr_get(user_ptr<u8> user)
{
	// Sized for the largest table, because the real count is known only under the lock and the
	// allocation has to come earlier.
	Entry* buf = kmalloc_array<Entry>(MAX_DIACR, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	u32 count;
	{
		spin_irqsave_guard guard(&kbd_event_lock);
		count = accent_table_size;
		for (unsigned i = 0; i < count; i++)
			buf[i] = Out(accent_table[i]);
	}
	int r = 0;
	// The entries start after the 4-byte count.
	if (copy_out(user.cast<u32>(), &count) || copy_out((user + 4).cast<Entry>(), buf, count))
		r = -EFAULT;
	kfree(buf);
	return r;
}

template <typename Entry, kbdiacruc (*In)(const Entry&)>
int diacr_set(user_ptr<u8> user)
{
	u32 count;
	if (copy_in(&count, user.cast<u32>()))
		return -EFAULT;
	if (count >= MAX_DIACR)
		return -EINVAL;
	kbdiacruc* buf = kmalloc_array<kbdiacruc>(MAX_DIACR, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	for (unsigned i = 0; i < count; i++) {
		Entry e;
		if (copy_in(&e, (user + 4 + i * sizeof(Entry)).cast<Entry>())) {
			kfree(buf);
			return -EFAULT;
		}
		// Each entry is converted as it is read, so only finished code points are copied under the
		// lock.
		buf[i] = In(e);
	}
	{
		spin_irqsave_guard guard(&kbd_event_lock);
		// Size and entries change under one hold of the lock that handle_diacr also runs under.
		accent_table_size = count;
		memcpy(accent_table, buf, count * sizeof(kbdiacruc));
	}
	kfree(buf);
	return 0;
}

} // namespace

// ---- services ----------------------------------------------------------------------------

void vt_keyboard_init()
{
	for (kbd_state& k : kbd_table) {
		k.ledflagstate = 0;
		k.default_ledflagstate = 0;
		k.ledmode = LED_SHOW_FLAGS;
		k.lockstate = 0;
		k.slockstate = 0;
		k.modeflags = (1 << VC_REPEAT) | (1 << VC_META);
		k.kbdmode = vt_default_utf8 ? VC_UNICODE : VC_XLATE;
	}
	spin_lock_init(&kbd_event_lock);
	spin_lock_init(&kbd_list_lock);
	// The strings, locks, timer and tasklet must be ready before the handler is registered, as key
	// events can arrive from then on.
	kbd_func_table_init();
	setup_timer(&kd_mksound_timer, kd_nosound, 0);
	tasklet_init(&keyboard_tasklet, kbd_bh, 0);
	// The refresh waits until the handler is registered.
	tasklet_disable(&keyboard_tasklet);
	// If registration fails the tasklet stays disabled, so LED refreshes scheduled later do not
	// run.
	if (input_register_handler(&kbd_input_handler) == 0) {
		kbd_registered = true;
		tasklet_enable(&keyboard_tasklet);
		tasklet_schedule(&keyboard_tasklet);
	}
}

void kbd_led_refresh_schedule() { tasklet_schedule(&keyboard_tasklet); }

void kbd_led_state_set(vc_record* vc, unsigned value)
{
	kbd_state& k = kbd_table[vc->number];
	// Values 0 to 7 fix the LEDs directly; anything larger hands them back to the lock flags.
	if (value > 7) {
		k.ledmode = LED_SHOW_FLAGS;
	} else {
		ledioctl = value;
		k.ledmode = LED_SHOW_IOCTL;
	}
	kbd_led_refresh_schedule();
}

unsigned kbd_led_state_get() { return ledstate; }

void kbd_shift_recompute()
{
	// For callers outside the event path, which already holds this lock when it recounts.
	spin_irqsave_guard guard(&kbd_event_lock);
	compute_shiftstate();
}

unsigned kbd_shift_state_get() { return shift_state; }

void kbd_sound_stop()
{
	spin_irqsave_guard guard(&kbd_list_lock);
	list_for_each(p, &kbd_devices) {
		input_binding* b = &list_entry(p, &kbd_bound::node)->b;
		input_dev* dev = b->dev;
		if (!test_bit(EV_SND, dev->evbit))
			continue;
		if (test_bit(SND_TONE, dev->sndbit))
			input_inject_event(b, EV_SND, SND_TONE, 0);
		if (test_bit(SND_BELL, dev->sndbit))
			input_inject_event(b, EV_SND, SND_BELL, 0);
	}
}

void kd_mksound(unsigned hz, unsigned ticks)
{
	(void)del_timer(&kd_mksound_timer);
	// A frequency of 0 means silence. The stop timer was cancelled just before, so that the end of
	// an earlier tone cannot cut off a new one.
	if (!hz) {
		kbd_sound_stop();
		return;
	}
	{
		spin_irqsave_guard guard(&kbd_list_lock);
		list_for_each(p, &kbd_devices) {
			input_binding* b = &list_entry(p, &kbd_bound::node)->b;
			input_dev* dev = b->dev;
			if (!test_bit(EV_SND, dev->evbit))
				continue;
			// The first device able to make a sound is used and the search ends. A tone is
			// preferred, as the bell ignores the frequency.
			if (test_bit(SND_TONE, dev->sndbit)) {
				input_inject_event(b, EV_SND, SND_TONE, static_cast<int>(hz));
				break;
			}
			if (test_bit(SND_BELL, dev->sndbit)) {
				input_inject_event(b, EV_SND, SND_BELL, 1);
				break;
			}
		}
	}
	// With 0 ticks no timer is set, and the sound lasts until it is stopped.
	if (ticks)
		(void)mod_timer(&kd_mksound_timer, jiffies + ticks);
}

// Applies positive values to every repeating device and reports back what the last of them then
// uses. Zeros change nothing, which makes a plain query; without such a device the result is 0 and
// 0.
int kbd_repeat_rate_set(kbd_repeat* r)
{
	kbd_repeat got { 0, 0 };
	spin_irqsave_guard guard(&kbd_list_lock);
	list_for_each(p, &kbd_devices) {
		input_binding* b = &list_entry(p, &kbd_bound::node)->b;
		input_dev* dev = b->dev;
		if (!test_bit(EV_REP, dev->evbit))
			continue;
		if (r->delay > 0)
			input_inject_event(b, EV_REP, REP_DELAY, r->delay);
		if (r->period > 0)
			input_inject_event(b, EV_REP, REP_PERIOD, r->period);
		got = { dev->rep[REP_DELAY], dev->rep[REP_PERIOD] };
	}
	*r = got;
	return 0;
}

int kbd_keycode_get(unsigned scancode)
{
	spin_irqsave_guard guard(&kbd_list_lock);
	list_for_each(p, &kbd_devices) {
		input_dev* dev = list_entry(p, &kbd_bound::node)->b.dev;
		int keycode;
		// The first device that knows the scan code answers.
		if (input_get_keycode(dev, static_cast<int>(scancode), &keycode) == 0)
			return keycode;
	}
	return -ENODEV;
}

int kbd_keycode_set(unsigned scancode, unsigned keycode)
{
	int err = -ENODEV;
	spin_irqsave_guard guard(&kbd_list_lock);
	list_for_each(p, &kbd_devices) {
		input_dev* dev = list_entry(p, &kbd_bound::node)->b.dev;
		// Tries the devices in turn until one accepts; if none does, the last one's error is
		// returned, or -ENODEV when none is bound.
		err = input_set_keycode(dev, static_cast<int>(scancode), static_cast<int>(keycode));
		if (!err)
			break;
	}
	return err;
}

void kbd_spawn_set(int sig)
{
	pid* fresh = get_pid(task_pid(current));
	pid* old;
	{
		// Pid and signal change together under the event lock, so fn_spawn_con never pairs a new
		// pid with an old signal. The old reference is released afterwards.
		spin_irqsave_guard guard(&kbd_event_lock);
		old = spawnpid;
		spawnpid = fresh;
		spawnsig = sig;
	}
	put_pid(old);
}

void kbd_queue_byte(vc_record* vc, u8 byte) { put_byte(vc, byte); }
void kbd_queue_string(vc_record* vc, const char* text) { put_string(vc, text); }
void kbd_queue_utf8(vc_record* vc, u32 code) { put_utf8(vc, code); }

int register_keyboard_notifier(notifier* nb)
{
	return atomic_notifier_chain_register(&keyboard_notifier_chain, nb);
}
EXPORT_SYMBOL_GPL(register_keyboard_notifier);

int unregister_keyboard_notifier(notifier* nb)
{
	return atomic_notifier_chain_unregister(&keyboard_notifier_chain, nb);
}
EXPORT_SYMBOL_GPL(unregister_keyboard_notifier);
EXPORT_SYMBOL(kd_mksound);

// Dispatches the keyboard requests. The accent-table setters rely on perm, while the other
// changing requests check a capability themselves.
int kbd_ioctl(tty*, vc_record* vc, unsigned cmd, unsigned long arg, bool perm)
{
	auto up = user_ptr<void>::from_addr(arg);
	switch (cmd) {
	case KDGKBENT:
		return keymap_entry_get(vc, up.cast<kbentry>());
	case KDSKBENT:
		return keymap_entry_set(vc, up.cast<kbentry>());
	case KDGKBSENT:
		return func_string_get(up.cast<kbsentry>());
	case KDSKBSENT:
		return func_string_set(up.cast<kbsentry>());
	case KDGKBDIACR:
		return diacr_get<kbdiacr, diacr_to_8bit>(up.cast<u8>());
	case KDSKBDIACR:
		if (!perm)
			return -EPERM;
		return diacr_set<kbdiacr, diacr_from_8bit>(up.cast<u8>());
	case KDGKBDIACRUC:
		return diacr_get<kbdiacruc, diacr_same>(up.cast<u8>());
	case KDSKBDIACRUC:
		if (!perm)
			return -EPERM;
		return diacr_set<kbdiacruc, diacr_same>(up.cast<u8>());
	case KDGETKEYCODE: {
		kbkeycode k;
		if (copy_in(&k, up.cast<kbkeycode>()))
			return -EFAULT;
		int kc = kbd_keycode_get(k.scancode);
		if (kc < 0)
			return kc;
		// Only the keycode field is written back; the scan code is the caller's own.
		return put_user(static_cast<u32>(kc), up.cast<kbkeycode>().field(&kbkeycode::keycode)) ? -EFAULT : 0;
	}
	case KDSETKEYCODE: {
		if (!capable(CAP_SYS_TTY_CONFIG))
			return -EPERM;
		kbkeycode k;
		if (copy_in(&k, up.cast<kbkeycode>()))
			return -EFAULT;
		return kbd_keycode_set(k.scancode, k.keycode);
	}
	case KDKBDREP: {
		if (!capable(CAP_SYS_TTY_CONFIG))
			return -EPERM;
		kbd_repeat r;
		if (copy_in(&r, up.cast<kbd_repeat>()))
			return -EFAULT;
		if (int err = kbd_repeat_rate_set(&r))
			return err;
		// The rates now in use go back to the caller in the same structure.
		return copy_out(up.cast<kbd_repeat>(), r) ? -EFAULT : 0;
	}
	}
	// Tells the caller that the command is not one of these.
	return -ENOIOCTLCMD;
}
