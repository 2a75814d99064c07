// The keyboard's built-in tables: a US PC layout for the modifier
// combinations plain, Shift, AltGr, Control, Shift+Control, Alt and
// Control+Alt; the default function-key strings; the accent table that
// composes the Latin-1 letters.
#include <zuvex/kbd.h>

namespace {

// Wraps the array so that build can return a whole map at compile time.
struct keymap_image {
	u16 v[NR_KEYS];
};

// Goes through u8 so that a character above 0x7f does not sign-extend into the type bits.
constexpr u16 latin(char c) { return static_cast<u16>(0xf000 | static_cast<u8>(c)); }
// Type 0xfb marks letters, the symbols that Caps Lock affects in kbd_keycode: 'q' becomes 0xfb71.
constexpr u16 letter(char c) { return static_cast<u16>(0xfb00 | static_cast<u8>(c)); }
// The value must fit in 8 bits, or it would spill into the type. Type 2 with value 1 gives 0xf201.
constexpr u16 sym(unsigned type, unsigned value) { return static_cast<u16>(0xf000 | type << 8 | value); }

// Key codes of the rows.
// Key 43 is the backslash key, between the left Shift and z.
constexpr u8 row_digits = 2, row_top = 16, row_home = 30, row_bottom = 43;
// Position in the string plus the row's first key code gives the key, so '1' is key 2 and '=' is
// key 13. The plain and shifted strings of a row must have equal length, because put_row stops at
// the end of the plain one.
constexpr const char digits_plain[] = "1234567890-=";
constexpr const char digits_shift[] = "!@#$%^&*()_+";
constexpr const char top_plain[] = "qwertyuiop[]";
constexpr const char top_shift[] = "QWERTYUIOP{}";
constexpr const char home_plain[] = "asdfghjkl;'`";
constexpr const char home_shift[] = "ASDFGHJKL:\"~";
constexpr const char bottom_plain[] = "\\zxcvbnm,./";
constexpr const char bottom_shift[] = "|ZXCVBNM<>?";

// The last two function keys are not contiguous with the first ten, hence a table.
constexpr u8 fkeys[12] = { 59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 87, 88 };
constexpr u8 pad_keys[13] = { 71, 72, 73, 74, 75, 76, 77, 78, 79, 80, 81, 82, 83 };
// Indexes into pad_chars in k_pad, in the order of pad_keys: key 74 has 11, which is '-', and key
// 83 has 16, which is '.'.
constexpr u8 pad_values[13] = { 7, 8, 9, 11, 4, 5, 6, 10, 1, 2, 3, 0, 16 };
constexpr bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Control characters of a plain key: the letter's code & 0x1f and the
// classic punctuation ones.
constexpr u16 control_of(char c)
{
	// The mask ignores case: 'c' and 'C' both give 3.
	if (is_alpha(c))
		return latin(static_cast<char>(c & 0x1f));
	switch (c) {
	case '2': case ' ': case '`': return latin(0);
	case '3': case '[': return latin(0x1b);
	case '4': case '\\': return latin(0x1c);
	case '5': case ']': return latin(0x1d);
	case '6': return latin(0x1e);
	case '7': case '-': case '/': return latin(0x1f);
	case '8': return latin(0x7f);
	}
	// Characters without a control code, such as '1' or ';', leave the key empty on the control
	// layers.
	return KEY_HOLE;
}

enum class layer { plain, shift, altgr, control, shift_control, alt, control_alt };

constexpr void put_row(keymap_image& m, u8 first, const char* plain, const char* shifted, layer l)
{
	for (unsigned i = 0; plain[i]; i++) {
		char p = plain[i], s = shifted[i];
		u16 v = KEY_HOLE;
		switch (l) {
		// Only alphabetic characters get the letter type, so Caps Lock leaves digits and
		// punctuation alone.
		case layer::plain: v = is_alpha(p) ? letter(p) : latin(p); break;
		case layer::shift: v = is_alpha(s) ? letter(s) : latin(s); break;
		// The rows stay empty with AltGr; build fills in three of the keys afterwards.
		case layer::altgr: break;
		// Both control layers use the plain character, so adding Shift does not change the control
		// code.
		case layer::control: case layer::shift_control: v = control_of(p); break;
		case layer::alt: v = sym(KT_META, static_cast<u8>(p)); break;
		case layer::control_alt: {
			u16 c = control_of(p);
			// Strips the Latin type from the control code and puts the meta type on it: 'c' goes
			// from 0xf003 to 0xf803.
			v = c == KEY_HOLE ? KEY_HOLE : sym(KT_META, c & 0xff);
			break;
		}
		}
		m.v[first + i] = v;
	}
}

// Fills the map in passes where later ones overwrite earlier ones, so the order of the steps
// counts.
constexpr keymap_image build(layer l)
{
	keymap_image m {};
	// A zero left in place would have a type below 0xf0, and kbd_keycode would send it as code
	// point 0.
	for (u16& e : m.v)
		e = KEY_HOLE;
	put_row(m, row_digits, digits_plain, digits_shift, l);
	put_row(m, row_top, top_plain, top_shift, l);
	put_row(m, row_home, home_plain, home_shift, l);
	put_row(m, row_bottom, bottom_plain, bottom_shift, l);
	bool meta = l == layer::alt || l == layer::control_alt;
	bool ctrl = l == layer::control || l == layer::shift_control || l == layer::control_alt;
	// Escape, Backspace, Tab, Enter, space.
	m.v[1] = meta ? sym(KT_META, 0x1b) : latin(0x1b);
	m.v[14] = meta ? sym(KT_META, 0x7f) : (ctrl ? latin(0x08) : latin(0x7f));
	m.v[15] = meta ? sym(KT_META, 0x09) : latin(0x09);
	// Enter is a special function and not a plain character, because fn_enter also sends a waiting
	// accent and follows the CR/LF mode. The KT_SPEC values used here are indexes into fn_handler.
	m.v[28] = meta ? sym(KT_META, 0x0d) : sym(KT_SPEC, 1);
	m.v[57] = meta ? sym(KT_META, ctrl ? 0 : ' ') : (ctrl ? latin(0) : latin(' '));
	// Modifiers and locks: the same on every layer.
	m.v[29] = m.v[97] = sym(KT_SHIFT, KG_CTRL);
	// A release is looked up in the map in force at that moment. If a modifier were missing there,
	// its release would not be counted and it would seem to stay down.
	m.v[42] = m.v[54] = sym(KT_SHIFT, KG_SHIFT);
	m.v[56] = sym(KT_SHIFT, KG_ALT);
	m.v[100] = sym(KT_SHIFT, KG_ALTGR);
	m.v[58] = sym(KT_SPEC, 7);
	m.v[69] = sym(KT_SPEC, 8);
	// Scroll Lock holds the output; with a modifier it prints a report.
	m.v[70] = l == layer::shift ? sym(KT_SPEC, 3) : l == layer::control ? sym(KT_SPEC, 4)
		: l == layer::altgr ? sym(KT_SPEC, 2) : sym(KT_SPEC, 9);
	// Function keys: strings 0-11 (10-21 with Shift); consoles with Alt.
	for (unsigned i = 0; i < 12; i++) {
		u16 v = sym(KT_FN, i);
		// Shift adds 10, so Shift with the first function key sends string 10, the same one as the
		// eleventh key alone.
		if (l == layer::shift)
			v = sym(KT_FN, i + 10);
		else if (l == layer::alt || l == layer::control_alt)
			v = sym(KT_CONS, i);
		else if (l == layer::altgr)
			v = sym(KT_CONS, i + 12);
		m.v[fkeys[i]] = v;
	}
	// The keypad: digits 7 8 9 - 4 5 6 + 1 2 3 0 . at 71-83; numeric entry with Alt.
	for (unsigned i = 0; i < 13; i++) {
		u8 pv = pad_values[i];
		// Digits with Alt feed k_ascii, which collects a decimal number; the limit of 10 leaves
		// plus, minus and the period as ordinary keypad keys.
		m.v[pad_keys[i]] = (l == layer::alt && pv < 10) ? sym(KT_ASCII, pv) : sym(KT_PAD, pv);
	}
	// Keypad values 12, 14 and 13 are '*', Enter and '/' in pad_chars.
	m.v[55] = sym(KT_PAD, 12);
	m.v[96] = sym(KT_PAD, 14);
	m.v[98] = sym(KT_PAD, 13);
	// Must follow the keypad loop, which has just given key 83 its keypad symbol. Function 12 is
	// fn_boot_it.
	if (l == layer::control_alt)
		m.v[83] = sym(KT_SPEC, 12);
	// The 102nd key.
	m.v[86] = l == layer::shift ? latin('>') : l == layer::plain ? latin('<') : KEY_HOLE;
	// Cursor block.
	m.v[102] = sym(KT_FN, 20);
	// String numbers 20 to 25 belong to the editing keys; k_pad sends the same ones when Num Lock
	// is off.
	m.v[110] = sym(KT_FN, 21);
	m.v[111] = l == layer::control_alt ? sym(KT_SPEC, 12) : sym(KT_FN, 22);
	m.v[107] = sym(KT_FN, 23);
	m.v[104] = l == layer::shift ? sym(KT_SPEC, 11) : sym(KT_FN, 24);
	m.v[109] = l == layer::shift ? sym(KT_SPEC, 10) : sym(KT_FN, 25);
	// Cursor values index cur_chars in k_cur: 0 down, 1 left, 2 right, 3 up.
	m.v[108] = sym(KT_CUR, 0);
	// Functions 16 and 17 step to the previous and the next allocated console.
	m.v[105] = l == layer::alt ? sym(KT_SPEC, 16) : sym(KT_CUR, 1);
	m.v[106] = l == layer::alt ? sym(KT_SPEC, 17) : sym(KT_CUR, 2);
	m.v[103] = sym(KT_CUR, 3);
	// Pause gives a break with Control; Menu composes.
	m.v[119] = l == layer::control ? sym(KT_SPEC, 5) : KEY_HOLE;
	m.v[127] = sym(KT_SPEC, 14);
	// Comes after the rows, which left these keys empty on this layer.
	if (l == layer::altgr) {
		m.v[3] = latin('@');
		m.v[4] = latin(0xa3);
		m.v[5] = latin('$');
	}
	// Entry 0 is no key but an ownership mark: keymap_entry_set frees a removed map only if it
	// finds KEY_MAP_ALLOCATED here, and these static arrays must not be freed.
	m.v[0] = KEY_HOLE;
	return m;
}

constexpr keymap_image plain_image = build(layer::plain);
// Checks sample keys at compile time: key 2 is '1', hence 0xf031.
static_assert(plain_image.v[1] == 0xf01b && plain_image.v[2] == 0xf031 && plain_image.v[11] == 0xf030);
static_assert(plain_image.v[14] == 0xf07f && plain_image.v[15] == 0xf009 && plain_image.v[16] == 0xfb71);
static_assert(plain_image.v[28] == 0xf201 && plain_image.v[29] == 0xf702 && plain_image.v[42] == 0xf700);
static_assert(plain_image.v[56] == 0xf703 && plain_image.v[58] == 0xf207 && plain_image.v[59] == 0xf100);
static_assert(plain_image.v[68] == 0xf109 && plain_image.v[69] == 0xf208 && plain_image.v[70] == 0xf209);
static_assert(plain_image.v[43] == 0xf05c && plain_image.v[44] == 0xfb7a && plain_image.v[53] == 0xf02f);
constexpr keymap_image alt_image = build(layer::alt);
static_assert(alt_image.v[59] == 0xf500 && alt_image.v[68] == 0xf509 && alt_image.v[16] == 0xf871);
constexpr keymap_image control_alt_image = build(layer::control_alt);
static_assert(control_alt_image.v[83] == 0xf20c);

// Writable copies, since keymap_entry_set changes single entries at run time.
keymap_image plain_map = plain_image;
keymap_image shift_map = build(layer::shift);
keymap_image altgr_map = build(layer::altgr);
keymap_image ctrl_map = build(layer::control);
keymap_image shift_ctrl_map = build(layer::shift_control);
keymap_image alt_map = alt_image;
keymap_image ctrl_alt_map = control_alt_image;

// The default strings, back to back in table order with their ends.
constexpr char default_strings[] =
	"\033[[A\0\033[[B\0\033[[C\0\033[[D\0\033[[E\0"
	"\033[17~\0\033[18~\0\033[19~\0\033[20~\0\033[21~\0\033[23~\0\033[24~\0\033[25~\0\033[26~\0"
	"\033[28~\0\033[29~\0\033[31~\0\033[32~\0\033[33~\0\033[34~\0"
	"\033[1~\0\033[2~\0\033[3~\0\033[4~\0\033[5~\0\033[6~\0"
	"\033[M\0\033[P";
static_assert(sizeof(default_strings) == 153);

} // namespace

// The index is the set of active modifiers as bits: Shift 1, AltGr 2, Control 4, Alt 8.
// Control+Alt is therefore entry 12. A null entry means that the combination has no map.
u16* key_maps[MAX_NR_KEYMAPS] = {
	plain_map.v, shift_map.v, altgr_map.v, nullptr, ctrl_map.v, shift_ctrl_map.v, nullptr, nullptr,
	alt_map.v, nullptr, nullptr, nullptr, ctrl_alt_map.v,
};
unsigned keymap_count = 7;

// The first home of the strings. func_string_replace may move them to an allocated buffer, and
// compares against this array so as never to hand it out for freeing.
char func_buf[sizeof(default_strings)] = {};
char* funcbufptr = func_buf;
int funcbufsize = sizeof(func_buf);
// The defaults fill the buffer exactly, so the first longer string forces a move.
int funcbufleft = 0;
char* func_table[MAX_NR_FUNC];

// Walks the packed strings and gives each the next index in filled. Both must agree in number and
// order: 28 strings for 0 to 26 and 29, while 27 and 28 stay null.
void kbd_func_table_init()
{
	__builtin_memcpy(func_buf, default_strings, sizeof(default_strings));
	static constexpr u8 filled[] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19,
		20, 21, 22, 23, 24, 25, 26, 29 };
	char* p = func_buf;
	for (u8 i : filled) {
		func_table[i] = p;
		while (*p)
			p++;
		p++;
	}
}

// Entries are accent, base and result: 0x60 with 'A' gives 0xc0. handle_diacr takes the first
// match, and only the first accent_table_size entries count.
kbdiacruc accent_table[MAX_DIACR] = {
	{ 0x60, 'A', 0xc0 }, { 0x60, 'a', 0xe0 }, { 0x27, 'A', 0xc1 }, { 0x27, 'a', 0xe1 },
	{ 0x5e, 'A', 0xc2 }, { 0x5e, 'a', 0xe2 }, { 0x7e, 'A', 0xc3 }, { 0x7e, 'a', 0xe3 },
	{ 0x22, 'A', 0xc4 }, { 0x22, 'a', 0xe4 }, { 0x4f, 'A', 0xc5 }, { 0x6f, 'a', 0xe5 },
	{ 0x30, 'A', 0xc5 }, { 0x30, 'a', 0xe5 }, { 0x41, 'A', 0xc5 }, { 0x61, 'a', 0xe5 },
	{ 0x41, 'E', 0xc6 }, { 0x61, 'e', 0xe6 }, { 0x2c, 'C', 0xc7 }, { 0x2c, 'c', 0xe7 },
	{ 0x60, 'E', 0xc8 }, { 0x60, 'e', 0xe8 }, { 0x27, 'E', 0xc9 }, { 0x27, 'e', 0xe9 },
	{ 0x5e, 'E', 0xca }, { 0x5e, 'e', 0xea }, { 0x22, 'E', 0xcb }, { 0x22, 'e', 0xeb },
	{ 0x60, 'I', 0xcc }, { 0x60, 'i', 0xec }, { 0x27, 'I', 0xcd }, { 0x27, 'i', 0xed },
	{ 0x5e, 'I', 0xce }, { 0x5e, 'i', 0xee }, { 0x22, 'I', 0xcf }, { 0x22, 'i', 0xef },
	{ 0x2d, 'D', 0xd0 }, { 0x2d, 'd', 0xf0 }, { 0x7e, 'N', 0xd1 }, { 0x7e, 'n', 0xf1 },
	{ 0x60, 'O', 0xd2 }, { 0x60, 'o', 0xf2 }, { 0x27, 'O', 0xd3 }, { 0x27, 'o', 0xf3 },
	{ 0x5e, 'O', 0xd4 }, { 0x5e, 'o', 0xf4 }, { 0x7e, 'O', 0xd5 }, { 0x7e, 'o', 0xf5 },
	{ 0x22, 'O', 0xd6 }, { 0x22, 'o', 0xf6 }, { 0x2f, 'O', 0xd8 }, { 0x2f, 'o', 0xf8 },
	{ 0x60, 'U', 0xd9 }, { 0x60, 'u', 0xf9 }, { 0x27, 'U', 0xda }, { 0x27, 'u', 0xfa },
	{ 0x5e, 'U', 0xdb }, { 0x5e, 'u', 0xfb }, { 0x22, 'U', 0xdc }, { 0x22, 'u', 0xfc },
	{ 0x27, 'Y', 0xdd }, { 0x27, 'y', 0xfd }, { 0x54, 'H', 0xde }, { 0x74, 'h', 0xfe },
	{ 0x73, 's', 0xdf }, { 0x22, 'y', 0xff }, { 0x73, 'z', 0xdf }, { 0x69, 'j', 0xff },
};
unsigned accent_table_size = 68;
