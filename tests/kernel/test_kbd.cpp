// The "kbd" handler end to end: a test keyboard's key events become bytes
// read back from the foreground console's tty (tty1, opened through a node
// made for the test, raw termios), in every keyboard mode; the keymap,
// string and accent requests on that tty; LEDs going back to the device;
// console switching from the keyboard.
#include <zuvex/console.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/input.h>
#include <zuvex/kbd.h>
#include <zuvex/jiffies.h>
#include <zuvex/ktest.h>
#include <zuvex/moduleparam.h>
#include <zuvex/printk.h>
#include <zuvex/ratelimit.h>
#include <zuvex/string.h>
#include <zuvex/syscalls.h>
#include <zuvex/tty.h>
#include <zuvex/vmalloc.h>
#include <zuvex/vt.h>
#include <zuvex/workqueue.h>
#include "input_util.h"
#include "log_capture.h"

namespace {

enum : unsigned {
	KDGKBMODE = 0x4B44, KDSKBMODE = 0x4B45, KDGKBENT = 0x4B46, KDSKBENT = 0x4B47, KDGKBSENT = 0x4B48,
	KDSKBSENT = 0x4B49, KDGKBDIACR = 0x4B4A, KDSKBDIACR = 0x4B4B, KDGETKEYCODE = 0x4B4C, KDSETKEYCODE = 0x4B4D,
	KDKBDREP = 0x4B52, KDGKBDIACRUC = 0x4BFA, KDSKBDIACRUC = 0x4BFB, KDGETLED = 0x4B31, KDSETLED = 0x4B32,
	KDGKBLED = 0x4B64, TIOCLINUX = 0x541C,
};
// The request numbering of the keyboard modes.
constexpr unsigned K_RAW = 0, K_XLATE = 1, K_MEDIUMRAW = 2, K_UNICODE = 3;

struct kbentry {
	u8 table, index;
	u16 value;
};
struct kbsentry {
	u8 func;
	char text[512];
};

// Key codes used below.
constexpr unsigned K_ESC = 1, K_1 = 2, K_Q = 16, K_E = 18, K_ENTER = 28, K_LCTRL = 29, K_A = 30, K_C = 46,
	K_X = 45, K_APOS = 40, K_LSHIFT = 42, K_LALT = 56, K_SPACE = 57, K_CAPS = 58, K_F1 = 59, K_F2 = 60,
	K_F5 = 63, K_NUMLOCK = 69, K_SCROLL = 70, K_KP8 = 72, K_KP5 = 76, K_KP6 = 77, K_F12 = 88,
	K_KPENTER = 96, K_UP = 103, K_PAUSE = 119, K_LINEFEED = 101, K_COMPOSE = 127, K_BIG = 200,
	K_BRL1 = 497, K_BRL3 = 499;

struct led_event {
	unsigned code;
	int value;
};
led_event leds_seen[64];
int leds_count;

int record_device_event(input_dev*, unsigned type, unsigned code, int value)
{
	if (type == EV_LED && leds_count < 64)
		leds_seen[leds_count++] = { code, value };
	return 0;
}

u16 keycode_table[16];

// Waits (in 1 ms steps, at most 5 s) until the deferred work and the
// LED tasklet gave what the test waits for.
template <typename Pred> bool settle(Pred pred, int steps = 5000)
{
	for (int i = 0; i < steps; i++) {
		flush_scheduled_work();
		if (pred())
			return true;
		msleep(1);
	}
	return pred();
}

long make_raw(long fd)
{
	termios tio;
	if (long r = sys_ioctl(fd, TCGETS, reinterpret_cast<unsigned long>(&tio)))
		return r;
	tio.c_iflag &= ~(ICRNL | IXON | ISTRIP | INLCR | IGNCR | BRKINT);
	tio.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
	tio.c_oflag &= ~OPOST;
	return sys_ioctl(fd, TCSETS, reinterpret_cast<unsigned long>(&tio));
}

// tty1 open in raw mode, a test keyboard bound to "kbd", console 0 in front.
class kbd_fixture {
public:
	explicit kbd_fixture(ktest_ctx*) : dev_("ktest keyboard")
	{
		if (!dev_.ok())
			return;
		for (unsigned k = 1; k < 256; k++)
			input_set_capability(dev_.get(), EV_KEY, k);
		for (unsigned k = K_BRL1; k <= K_BRL1 + 7; k++)
			input_set_capability(dev_.get(), EV_KEY, k);
		dev_.caps(EV_LED, { 0, 1, 2 });
		__set_bit(EV_REP, dev_->evbit);
		dev_->event = record_device_event;
		for (unsigned i = 0; i < 16; i++)
			keycode_table[i] = static_cast<u16>(i);
		dev_->keycode = keycode_table;
		dev_->keycodesize = 2;
		dev_->keycodemax = 16;
		(void)sys_unlink(ktest_kbuf("/ktest_kbd_tty1"));
		(void)sys_unlink(ktest_kbuf("/ktest_kbd_tty2"));
		if (sys_mknod(ktest_kbuf("/ktest_kbd_tty1"), S_IFCHR | 0666, (4 << 8) | 1) || sys_mknod(ktest_kbuf("/ktest_kbd_tty2"), S_IFCHR | 0666, (4 << 8) | 2))
			return;
		fd_ = sys_open(ktest_kbuf("/ktest_kbd_tty1"), O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
		if (fd_ < 0)
			return;
		if (make_raw(fd_))
			return;
		leds_count = 0;
		if (dev_.register_now())
			return;
		ok_ = fg_console == 0;
	}
	~kbd_fixture()
	{
		if (fd_ >= 0) {
			(void)ioctl(KDSKBMODE, K_UNICODE);
			(void)sys_close(fd_);
			flush_scheduled_work();
		}
		(void)sys_unlink(ktest_kbuf("/ktest_kbd_tty1"));
		(void)sys_unlink(ktest_kbuf("/ktest_kbd_tty2"));
	}
	kbd_fixture(const kbd_fixture&) = delete;
	kbd_fixture& operator=(const kbd_fixture&) = delete;
	bool ok() const { return ok_; }
	input_dev* dev() { return dev_.get(); }
	long fd() const { return fd_; }
	long ioctl(unsigned cmd, unsigned long arg) { return sys_ioctl(fd_, cmd, arg); }
	long ioctl_ptr(unsigned cmd, void* p) { return sys_ioctl(fd_, cmd, reinterpret_cast<unsigned long>(p)); }

	void key(unsigned code, int value)
	{
		input_event(dev_.get(), EV_KEY, code, value);
		input_sync(dev_.get());
	}
	void tap(unsigned code)
	{
		key(code, 1);
		key(code, 0);
	}
	// Holds the modifiers while tapping the key.
	void chord(std::initializer_list<unsigned> mods, unsigned code)
	{
		for (unsigned m : mods)
			key(m, 1);
		tap(code);
		for (unsigned m : mods)
			key(m, 0);
	}
	// What reached the tty since the last call.
	const char* read()
	{
		static char buf[256];
		int n = 0;
		for (int round = 0; round < 3; round++) {
			flush_scheduled_work();
			long r;
			while (n < 255 && (r = sys_read(fd_, ktest_kbuf(buf + n), 255 - n)) > 0)
				n += static_cast<int>(r);
		}
		buf[n] = 0;
		return buf;
	}
	bool gives(ktest_ctx* t, const char* want, const char* what)
	{
		const char* got = read();
		if (!strcmp(got, want))
			return true;
		printk("ktest: %s: %s: got", t->test, what);
		for (const char* p = got; *p; p++)
			printk(" %02x", static_cast<u8>(*p));
		printk(", want");
		for (const char* p = want; *p; p++)
			printk(" %02x", static_cast<u8>(*p));
		printk("\n");
		return false;
	}
	long set_entry(unsigned table, unsigned index, unsigned value)
	{
		kbentry e { static_cast<u8>(table), static_cast<u8>(index), static_cast<u16>(value) };
		return ioctl_ptr(KDSKBENT, &e);
	}
	long get_entry(unsigned table, unsigned index, u16* value)
	{
		kbentry e { static_cast<u8>(table), static_cast<u8>(index), 0 };
		long r = ioctl_ptr(KDGKBENT, &e);
		*value = e.value;
		return r;
	}

private:
	test_input_dev dev_;
	long fd_ = -1;
	bool ok_ = false;
};

struct key_case {
	const char* name;
	unsigned mode;
	std::initializer_list<unsigned> mods;
	unsigned key;
	const char* want;
};

void test_translation_table(ktest_ctx* t)
{
	kbd_fixture f(t);
	KT_ASSERT(t, f.ok());
	static const key_case cases[] = {
		{ "letter", K_UNICODE, {}, K_A, "a" },
		{ "shifted letter", K_UNICODE, { K_LSHIFT }, K_A, "A" },
		{ "shifted digit", K_UNICODE, { K_LSHIFT }, K_1, "!" },
		{ "control letter", K_UNICODE, { K_LCTRL }, K_C, "\003" },
		{ "alt sends an escape prefix", K_UNICODE, { K_LALT }, K_X, "\033x" },
		{ "escape", K_UNICODE, {}, K_ESC, "\033" },
		{ "enter", K_UNICODE, {}, K_ENTER, "\r" },
		{ "F1", K_UNICODE, {}, K_F1, "\033[[A" },
		{ "F5", K_UNICODE, {}, K_F5, "\033[[E" },
		{ "F12", K_UNICODE, {}, K_F12, "\033[24~" },
		{ "shift F1 is string 10", K_UNICODE, { K_LSHIFT }, K_F1, "\033[23~" },
		{ "cursor up", K_UNICODE, {}, K_UP, "\033[A" },
		{ "keypad 8 without num lock", K_UNICODE, {}, K_KP8, "\033[A" },
		{ "keypad 5 without num lock", K_UNICODE, {}, K_KP5, "\033[G" },
		{ "keypad enter", K_UNICODE, {}, K_KPENTER, "\r" },
		{ "letter, translate mode", K_XLATE, {}, K_Q, "q" },
		{ "raw letter", K_RAW, {}, K_A, "\x1e\x9e" },
		{ "raw keypad enter", K_RAW, {}, K_KPENTER, "\xe0\x1c\xe0\x9c" },
		{ "raw pause", K_RAW, {}, K_PAUSE, "\xe1\x1d\x45\xe1\x9d\xc5" },
		{ "medium raw letter", K_MEDIUMRAW, {}, K_A, "\x1e\x9e" },
	};
	for (const key_case& c : cases) {
		KT_EXPECT_EQ(t, f.ioctl(KDSKBMODE, c.mode), 0);
		f.chord(c.mods, c.key);
		KT_EXPECT(t, f.gives(t, c.want, c.name));
	}
	// Medium raw beyond 127: 0 (1 << 7 on release), then the key code in
	// two 7-bit halves; the first byte 0 is read apart.
	KT_EXPECT_EQ(t, f.ioctl(KDSKBMODE, K_MEDIUMRAW), 0);
	f.key(K_BIG, 1);
	char buf[8] = {};
	long n = 0;
	for (int round = 0; round < 3 && n < 3; round++) {
		flush_scheduled_work();
		long r = sys_read(f.fd(), ktest_kbuf(buf + n), 3 - n);
		if (r > 0)
			n += r;
	}
	KT_EXPECT_EQ(t, n, 3);
	KT_EXPECT_EQ(t, static_cast<u8>(buf[0]), 0);
	KT_EXPECT_EQ(t, static_cast<u8>(buf[1]), 0x81);
	KT_EXPECT_EQ(t, static_cast<u8>(buf[2]), 0xc8);
	f.key(K_BIG, 0);
	KT_EXPECT(t, f.gives(t, "\x80\x81\xc8", "medium raw release of 200"));
	u32 mode = 9;
	KT_EXPECT_EQ(t, f.ioctl_ptr(KDGKBMODE, &mode), 0);
	KT_EXPECT_EQ(t, mode, K_MEDIUMRAW);
	KT_EXPECT_EQ(t, f.ioctl(KDSKBMODE, 4), -EINVAL);
	KT_EXPECT_EQ(t, f.ioctl(KDSKBMODE, K_UNICODE), 0);
}

void test_raw_mode_key_without_scan_code_warns(ktest_ctx* t)
{
	kbd_fixture f(t);
	KT_ASSERT(t, f.ok());
	KT_ASSERT_EQ(t, f.ioctl(KDSKBMODE, K_RAW), 0);
	{
		// The report is rate-limited: the suites before this one may have
		// used up the window, so the case starts one of its own.
		printk_ratelimit_state.begin = 0;
		printk_ratelimit_state.printed = 0;
		log_capture log;
		f.key(K_LINEFEED, 1);
		KT_EXPECT(t, f.gives(t, "", "no scan code"));
		KT_EXPECT(t, strstr(log.text(), "keyboard.c: can't emulate rawmode for keycode 101\n"));
	}
	f.key(K_LINEFEED, 0);
	(void)f.read();
}

void test_caps_lock_with_shift(ktest_ctx* t)
{
	kbd_fixture f(t);
	KT_ASSERT(t, f.ok());
	f.tap(K_CAPS);
	f.tap(K_A);
	KT_EXPECT(t, f.gives(t, "A", "caps lock"));
	f.chord({ K_LSHIFT }, K_A);
	KT_EXPECT(t, f.gives(t, "a", "caps lock and shift"));
	f.tap(K_1);
	KT_EXPECT(t, f.gives(t, "1", "caps lock leaves digits"));
	f.tap(K_CAPS);
	f.tap(K_A);
	KT_EXPECT(t, f.gives(t, "a", "caps lock off"));
}

void test_dead_keys_and_compose(ktest_ctx* t)
{
	kbd_fixture f(t);
	KT_ASSERT(t, f.ok());
	// The apostrophe key made the dead acute (type 4, diacritic 1).
	KT_ASSERT_EQ(t, f.set_entry(0, K_APOS, 0x0401), 0);
	struct dead_case {
		unsigned second;
		const char* want;
		const char* name;
	};
	static const dead_case cases[] = {
		{ K_E, "\xc3\xa9", "acute e" },
		{ K_SPACE, "'", "acute space gives the bare diacritic" },
		{ K_Q, "'q", "no accent entry: the diacritic, then the letter" },
	};
	for (const dead_case& c : cases) {
		f.tap(K_APOS);
		KT_EXPECT(t, f.gives(t, "", "dead key alone"));
		f.tap(c.second);
		KT_EXPECT(t, f.gives(t, c.want, c.name));
	}
	// The dead key twice leaves the diacritic pending; a space gives it.
	f.tap(K_APOS);
	f.tap(K_APOS);
	KT_EXPECT(t, f.gives(t, "", "acute twice"));
	f.tap(K_SPACE);
	KT_EXPECT(t, f.gives(t, "'", "acute twice, then space"));
	// Enter flushes a pending diacritic first.
	f.tap(K_APOS);
	f.tap(K_ENTER);
	KT_EXPECT(t, f.gives(t, "'\r", "enter after a dead key"));
	// In translate mode the composed letter arrives as its 8-bit code.
	KT_ASSERT_EQ(t, f.ioctl(KDSKBMODE, K_XLATE), 0);
	f.tap(K_APOS);
	f.tap(K_E);
	KT_EXPECT(t, f.gives(t, "\xe9", "acute e in translate mode"));
	KT_ASSERT_EQ(t, f.ioctl(KDSKBMODE, K_UNICODE), 0);
	KT_ASSERT_EQ(t, f.set_entry(0, K_APOS, '\''), 0);
	// Compose: the first character becomes the diacritic, the second combines.
	f.tap(K_COMPOSE);
	f.tap(K_APOS);
	f.tap(K_E);
	KT_EXPECT(t, f.gives(t, "\xc3\xa9", "compose ' e"));
	f.tap(K_COMPOSE);
	f.chord({ K_LSHIFT }, K_APOS);
	f.tap(K_A);
	KT_EXPECT(t, f.gives(t, "\xc3\xa4", "compose \" a"));
}

void test_numeric_entry_with_alt(ktest_ctx* t)
{
	kbd_fixture f(t);
	KT_ASSERT(t, f.ok());
	f.key(K_LALT, 1);
	f.tap(K_KP6);
	f.tap(K_KP5);
	KT_EXPECT(t, f.gives(t, "", "digits wait for the release of Alt"));
	f.key(K_LALT, 0);
	KT_EXPECT(t, f.gives(t, "A", "Alt 6 5"));
	f.key(K_LALT, 1);
	f.key(K_LALT, 0);
	KT_EXPECT(t, f.gives(t, "", "Alt alone"));
	// Num lock: the keypad gives digits.
	f.tap(K_NUMLOCK);
	f.tap(K_KP8);
	KT_EXPECT(t, f.gives(t, "8", "num lock keypad 8"));
	f.tap(K_NUMLOCK);
}

void test_repeats(ktest_ctx* t)
{
	kbd_fixture f(t);
	KT_ASSERT(t, f.ok());
	f.key(K_A, 1);
	KT_EXPECT(t, f.gives(t, "a", "press"));
	f.key(K_A, 2);
	KT_EXPECT(t, f.gives(t, "a", "repeat"));
	// Echo is off: a repeat with unread input is dropped.
	f.key(K_A, 2);
	flush_scheduled_work();
	f.key(K_A, 2);
	KT_EXPECT(t, f.gives(t, "a", "repeat over unread input"));
	// Auto-repeat off (DECARM) drops every repeat.
	KT_ASSERT_EQ(t, sys_write(f.fd(), ktest_kbuf("\033[?8l"), 5), 5);
	f.key(K_A, 2);
	KT_EXPECT(t, f.gives(t, "", "repeat with auto-repeat off"));
	KT_ASSERT_EQ(t, sys_write(f.fd(), ktest_kbuf("\033[?8h"), 5), 5);
	f.key(K_A, 0);
	// Line-feed mode: Enter gives CR LF.
	KT_ASSERT_EQ(t, sys_write(f.fd(), ktest_kbuf("\033[20h"), 5), 5);
	f.tap(K_ENTER);
	KT_EXPECT(t, f.gives(t, "\r\n", "enter in line-feed mode"));
	KT_ASSERT_EQ(t, sys_write(f.fd(), ktest_kbuf("\033[20l"), 5), 5);
}

bool set_param(const char* text)
{
	char buf[64];
	strlcpy(buf, text, sizeof(buf));
	return parse_args("ktest", buf, __start___param, static_cast<unsigned>(__stop___param - __start___param),
		       nullptr) == 0;
}

void test_braille_chords(ktest_ctx* t)
{
	kbd_fixture f(t);
	KT_ASSERT(t, f.ok());
	KT_ASSERT(t, set_param("keyboard.brl_timeout=0"));
	// Dots 1 and 3 pressed together: U+2805 when the first is released.
	f.key(K_BRL1, 1);
	f.key(K_BRL3, 1);
	f.key(K_BRL1, 0);
	KT_EXPECT(t, f.gives(t, "\xe2\xa0\x85", "dots 1 and 3"));
	f.key(K_BRL3, 0);
	KT_EXPECT(t, f.gives(t, "", "the chord is committed once"));
	// Outside unicode mode the dots are refused with a message.
	KT_ASSERT_EQ(t, f.ioctl(KDSKBMODE, K_XLATE), 0);
	{
		log_capture log;
		f.tap(K_BRL1);
		KT_EXPECT(t, f.gives(t, "", "braille in translate mode"));
		KT_EXPECT(t, strstr(log.text(), "keyboard mode must be unicode for braille patterns\n"));
	}
	KT_EXPECT_EQ(t, f.ioctl(KDSKBMODE, K_UNICODE), 0);
	KT_EXPECT(t, set_param("keyboard.brl_timeout=300"));
}

void test_keymap_entry_requests(ktest_ctx* t)
{
	kbd_fixture f(t);
	KT_ASSERT(t, f.ok());
	u16 v;
	// Maps 3 and 6 do not exist by default.
	KT_EXPECT_EQ(t, f.get_entry(3, 0, &v), 0);
	KT_EXPECT_EQ(t, v, 0x027f);
	KT_EXPECT_EQ(t, f.get_entry(3, 5, &v), 0);
	KT_EXPECT_EQ(t, v, 0x0200);
	KT_EXPECT_EQ(t, f.get_entry(0, K_Q, &v), 0);
	KT_EXPECT_EQ(t, v, 0x0b71);
	KT_EXPECT_EQ(t, f.get_entry(8, K_F1, &v), 0);
	KT_EXPECT_EQ(t, v, 0x0500);
	// Values past the type's largest are refused; index 0 only validates.
	KT_EXPECT_EQ(t, f.set_entry(0, K_A, 0x0214), -EINVAL);
	KT_EXPECT_EQ(t, f.set_entry(0, K_A, 0x0406), -EINVAL);
	KT_EXPECT_EQ(t, f.set_entry(3, 0, 0x0214), -EINVAL);
	KT_EXPECT_EQ(t, f.set_entry(3, 0, 0x0041), 0);
	KT_EXPECT_EQ(t, f.get_entry(3, 0, &v), 0);
	KT_EXPECT_EQ(t, v, 0x027f);
	// A set entry creates the map: allocation marker, holes elsewhere.
	KT_EXPECT_EQ(t, f.set_entry(3, K_A, 0x0b78), 0);
	KT_EXPECT_EQ(t, f.get_entry(3, 0, &v), 0);
	KT_EXPECT_EQ(t, v, 0x027e);
	KT_EXPECT_EQ(t, f.get_entry(3, K_Q, &v), 0);
	KT_EXPECT_EQ(t, v, 0x0200);
	// Map 3 is Shift+AltGr: held, the key gives the new symbol (the
	// modifiers have their symbols there too, or their release is lost).
	KT_EXPECT_EQ(t, f.set_entry(3, K_LSHIFT, 0x0700), 0);
	KT_EXPECT_EQ(t, f.set_entry(3, 100, 0x0701), 0);
	f.chord({ K_LSHIFT, 100 }, K_A);
	KT_EXPECT(t, f.gives(t, "x", "shift altgr a from a created map"));
	KT_EXPECT_EQ(t, f.set_entry(3, 0, 0x027f), 0);
	KT_EXPECT_EQ(t, f.get_entry(3, 0, &v), 0);
	KT_EXPECT_EQ(t, v, 0x027f);
	// Map 0 is never freed.
	KT_EXPECT_EQ(t, f.set_entry(0, 0, 0x027f), 0);
	KT_EXPECT_EQ(t, f.get_entry(0, K_Q, &v), 0);
	KT_EXPECT_EQ(t, v, 0x0b71);
	// Unicode symbols only in unicode mode, read back as holes elsewhere.
	KT_EXPECT_EQ(t, f.set_entry(0, K_X, 0x20ac ^ 0xf000), 0);
	f.tap(K_X);
	KT_EXPECT(t, f.gives(t, "\xe2\x82\xac", "unicode symbol"));
	KT_ASSERT_EQ(t, f.ioctl(KDSKBMODE, K_XLATE), 0);
	KT_EXPECT_EQ(t, f.get_entry(0, K_X, &v), 0);
	KT_EXPECT_EQ(t, v, 0x0200);
	KT_EXPECT_EQ(t, f.set_entry(0, K_X, 0x20ac ^ 0xf000), -EINVAL);
	KT_EXPECT_EQ(t, f.set_entry(0, K_X, 'x'), 0);
	KT_EXPECT_EQ(t, f.ioctl(KDSKBMODE, K_UNICODE), 0);
	KT_EXPECT_EQ(t, f.set_entry(0, K_X, 0x0b78), 0);
	// A lock key: Shift locked by key 125 (on both maps, to be released).
	KT_EXPECT_EQ(t, f.set_entry(0, 125, 0x0a00), 0);
	KT_EXPECT_EQ(t, f.set_entry(1, 125, 0x0a00), 0);
	f.tap(125);
	f.tap(K_Q);
	KT_EXPECT(t, f.gives(t, "Q", "shift lock"));
	f.tap(125);
	f.tap(K_Q);
	KT_EXPECT(t, f.gives(t, "q", "shift lock released"));
	KT_EXPECT_EQ(t, f.set_entry(0, 125, 0x0200), 0);
	KT_EXPECT_EQ(t, f.set_entry(1, 125, 0x0200), 0);
	// Subcode 6 reads the shift state.
	f.key(K_LSHIFT, 1);
	u8 sub[2] = { 6, 0 };
	KT_EXPECT_EQ(t, f.ioctl_ptr(TIOCLINUX, sub), 0);
	KT_EXPECT_EQ(t, sub[0], 1);
	f.key(K_LSHIFT, 0);
}

void test_function_string_requests(ktest_ctx* t)
{
	kbd_fixture f(t);
	KT_ASSERT(t, f.ok());
	static kbsentry e;
	static char before[30][16];
	for (unsigned i = 0; i < 30; i++) {
		e.func = static_cast<u8>(i);
		KT_ASSERT_EQ(t, f.ioctl_ptr(KDGKBSENT, &e), 0);
		strlcpy(before[i], e.text, sizeof(before[i]));
	}
	KT_EXPECT_STREQ(t, before[0], "\033[[A");
	KT_EXPECT_STREQ(t, before[29], "\033[P");
	KT_EXPECT_STREQ(t, before[27], "");
	// A longer string than the free space: a new buffer, every other string kept.
	e.func = 1;
	memset(e.text, 'z', sizeof(e.text));
	KT_ASSERT_EQ(t, f.ioctl_ptr(KDSKBSENT, &e), 0);
	e.func = 1;
	KT_ASSERT_EQ(t, f.ioctl_ptr(KDGKBSENT, &e), 0);
	KT_EXPECT_EQ(t, strlen(e.text), 511u);
	for (unsigned i = 0; i < 30; i++) {
		if (i == 1)
			continue;
		e.func = static_cast<u8>(i);
		KT_ASSERT_EQ(t, f.ioctl_ptr(KDGKBSENT, &e), 0);
		KT_EXPECT_STREQ(t, e.text, before[i]);
	}
	// Shorter again: in place.  A new string 28 between 26 and 29.
	e.func = 1;
	strlcpy(e.text, "two", sizeof(e.text));
	KT_ASSERT_EQ(t, f.ioctl_ptr(KDSKBSENT, &e), 0);
	e.func = 28;
	strlcpy(e.text, "eight", sizeof(e.text));
	KT_ASSERT_EQ(t, f.ioctl_ptr(KDSKBSENT, &e), 0);
	f.tap(K_F2);
	KT_EXPECT(t, f.gives(t, "two", "F2 sends the new string"));
	static const unsigned check[] = { 0, 26, 28, 29 };
	for (unsigned i : check) {
		e.func = static_cast<u8>(i);
		KT_ASSERT_EQ(t, f.ioctl_ptr(KDGKBSENT, &e), 0);
		KT_EXPECT_STREQ(t, e.text, i == 28 ? "eight" : before[i]);
	}
	e.func = 1;
	strlcpy(e.text, before[1], sizeof(e.text));
	KT_EXPECT_EQ(t, f.ioctl_ptr(KDSKBSENT, &e), 0);
	f.tap(K_F2);
	KT_EXPECT(t, f.gives(t, "\033[[B", "F2 restored"));
}

void test_accent_table_requests(ktest_ctx* t)
{
	kbd_fixture f(t);
	KT_ASSERT(t, f.ok());
	static u8 buf[4 + 256 * 12];
	KT_ASSERT_EQ(t, f.ioctl_ptr(KDGKBDIACR, buf), 0);
	u32 count;
	memcpy(&count, buf, 4);
	KT_EXPECT_EQ(t, count, 68u);
	KT_EXPECT(t, buf[4] == 0x60 && buf[5] == 'A' && buf[6] == 0xc0);
	KT_ASSERT_EQ(t, f.ioctl_ptr(KDGKBDIACRUC, buf), 0);
	static u8 saved[sizeof(buf)];
	memcpy(saved, buf, sizeof(buf));
	kbdiacruc last;
	memcpy(&last, buf + 4 + 67 * 12, 12);
	KT_EXPECT(t, last.diacr == 0x69 && last.base == 'j' && last.result == 0xff);
	// A table of one entry: acute + q gives U+0151.
	count = 1;
	memcpy(buf, &count, 4);
	kbdiacruc one { '\'', 'q', 0x151 };
	memcpy(buf + 4, &one, 12);
	KT_ASSERT_EQ(t, f.ioctl_ptr(KDSKBDIACRUC, buf), 0);
	KT_ASSERT_EQ(t, f.set_entry(0, K_APOS, 0x0401), 0);
	f.tap(K_APOS);
	f.tap(K_Q);
	KT_EXPECT(t, f.gives(t, "\xc5\x91", "the new accent entry"));
	f.tap(K_APOS);
	f.tap(K_E);
	KT_EXPECT(t, f.gives(t, "'e", "the old entries are gone"));
	KT_EXPECT_EQ(t, f.set_entry(0, K_APOS, '\''), 0);
	count = 256;
	memcpy(buf, &count, 4);
	KT_EXPECT_EQ(t, f.ioctl_ptr(KDSKBDIACRUC, buf), -EINVAL);
	KT_EXPECT_EQ(t, f.ioctl_ptr(KDSKBDIACRUC, saved), 0);
	KT_ASSERT_EQ(t, f.ioctl_ptr(KDGKBDIACR, buf), 0);
	memcpy(&count, buf, 4);
	KT_EXPECT_EQ(t, count, 68u);
}

// An 8-bit accent table whose second entry lies on an unmapped page: the
// request fails and the old table stays whole.  It used to take the new
// count first and copy entry by entry, so a fault left the new count over
// part new and part old entries.
void test_8bit_accent_table_cut_by_a_fault_was_half_replaced(ktest_ctx* t)
{
	kbd_fixture f(t);
	KT_ASSERT(t, f.ok());
	auto* area = static_cast<u8*>(vmalloc(4096));
	KT_ASSERT(t, area);
	// The count and the first entry end the page; the guard page follows.
	u8* req = area + 4096 - 7;
	u32 count = 2;
	memcpy(req, &count, 4);
	const u8 first[3] = { '`', 'q', 'x' };
	memcpy(req + 4, first, 3);
	KT_EXPECT_EQ(t, f.ioctl_ptr(KDSKBDIACR, req), -EFAULT);
	vfree(area);
	static u8 buf[4 + 256 * 3];
	KT_ASSERT_EQ(t, f.ioctl_ptr(KDGKBDIACR, buf), 0);
	memcpy(&count, buf, 4);
	KT_EXPECT_EQ(t, count, 68u);
	KT_EXPECT(t, buf[4] == 0x60 && buf[5] == 'A' && buf[6] == 0xc0);
}

bool leds_include(unsigned code, int value)
{
	for (int i = 0; i < leds_count; i++)
		if (leds_seen[i].code == code && leds_seen[i].value == value)
			return true;
	return false;
}

void test_leds_reach_the_device(ktest_ctx* t)
{
	kbd_fixture f(t);
	KT_ASSERT(t, f.ok());
	constexpr unsigned LED_NUML = 0, LED_CAPSL = 1, LED_SCROLLL = 2;
	leds_count = 0;
	f.tap(K_CAPS);
	(void)settle([] { return leds_include(LED_CAPSL, 1); });
	KT_EXPECT(t, leds_include(LED_CAPSL, 1));
	u8 led = 0xff;
	KT_EXPECT_EQ(t, f.ioctl_ptr(KDGETLED, &led), 0);
	KT_EXPECT_EQ(t, led, 4);
	KT_EXPECT_EQ(t, f.ioctl_ptr(KDGKBLED, &led), 0);
	KT_EXPECT_EQ(t, led, 4);
	f.tap(K_CAPS);
	(void)settle([] { return leds_include(LED_CAPSL, 0); });
	KT_EXPECT(t, leds_include(LED_CAPSL, 0));
	// Forced by the request, then back to the flags.
	leds_count = 0;
	KT_EXPECT_EQ(t, f.ioctl(KDSETLED, 3), 0);
	(void)settle([] { return leds_include(LED_NUML, 1); });
	KT_EXPECT(t, leds_include(LED_SCROLLL, 1) && leds_include(LED_NUML, 1));
	KT_EXPECT_EQ(t, f.ioctl_ptr(KDGETLED, &led), 0);
	KT_EXPECT_EQ(t, led, 3);
	KT_EXPECT_EQ(t, f.ioctl(KDSETLED, 0xff), 0);
	(void)settle([] { return kbd_led_state_get() == 0; });
	KT_EXPECT_EQ(t, kbd_led_state_get(), 0u);
}

int stop_code = -1;
int events_seen[6];
int stop_keycode(notifier*, unsigned long event, void* data)
{
	auto* p = static_cast<keyboard_notifier_param*>(data);
	if (event < 6)
		events_seen[event]++;
	if (event == KBD_KEYCODE && static_cast<int>(p->value) == stop_code)
		return NOTIFIER_RESULT_STOP;
	return NOTIFIER_RESULT_DONE;
}

void test_notifier_sees_and_consumes_keys(ktest_ctx* t)
{
	kbd_fixture f(t);
	KT_ASSERT(t, f.ok());
	notifier nb { stop_keycode, nullptr, 0 };
	memset(events_seen, 0, sizeof(events_seen));
	KT_ASSERT_EQ(t, register_keyboard_notifier(&nb), 0);
	f.key(K_A, 1);
	KT_EXPECT_EQ(t, events_seen[KBD_KEYCODE], 1);
	KT_EXPECT_EQ(t, events_seen[KBD_KEYSYM], 1);
	KT_EXPECT_EQ(t, events_seen[KBD_POST_KEYSYM], 1);
	f.key(K_A, 0);
	stop_code = K_Q;
	f.tap(K_Q);
	f.tap(K_A);
	KT_EXPECT(t, f.gives(t, "aa", "the stopped key gives nothing"));
	KT_EXPECT_EQ(t, events_seen[KBD_UNBOUND_KEYCODE], 2);
	stop_code = -1;
	KT_EXPECT_EQ(t, unregister_keyboard_notifier(&nb), 0);
}

void test_keycode_and_repeat_requests(ktest_ctx* t)
{
	kbd_fixture f(t);
	KT_ASSERT(t, f.ok());
	u32 kc[2] = { 5, 0 };
	KT_EXPECT_EQ(t, f.ioctl_ptr(KDGETKEYCODE, kc), 0);
	KT_EXPECT_EQ(t, kc[1], 5u);
	kc[1] = 48;
	KT_EXPECT_EQ(t, f.ioctl_ptr(KDSETKEYCODE, kc), 0);
	kc[1] = 0;
	KT_EXPECT_EQ(t, f.ioctl_ptr(KDGETKEYCODE, kc), 0);
	KT_EXPECT_EQ(t, kc[1], 48u);
	KT_EXPECT_EQ(t, keycode_table[5], 48);
	s32 rep[2] = { 400, 50 };
	KT_EXPECT_EQ(t, f.ioctl_ptr(KDKBDREP, rep), 0);
	KT_EXPECT_EQ(t, f.dev()->rep[REP_DELAY], 400);
	KT_EXPECT_EQ(t, f.dev()->rep[REP_PERIOD], 50);
	KT_EXPECT(t, rep[0] == 400 && rep[1] == 50);
}

void test_alt_function_keys_switch_consoles(ktest_ctx* t)
{
	kbd_fixture f(t);
	KT_ASSERT(t, f.ok());
	long fd2 = sys_open(ktest_kbuf("/ktest_kbd_tty2"), O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
	KT_ASSERT(t, fd2 >= 0);
	KT_EXPECT_EQ(t, make_raw(fd2), 0);
	f.chord({ K_LCTRL, K_LALT }, K_F2);
	(void)settle([] { return fg_console == 1; });
	KT_EXPECT_EQ(t, fg_console, 1);
	// Keys now go to tty2.
	f.tap(K_A);
	char c = 0;
	(void)settle([&] { return sys_read(fd2, ktest_kbuf(&c), 1) == 1; });
	KT_EXPECT_EQ(t, c, 'a');
	f.chord({ K_LALT }, K_F1);
	(void)settle([] { return fg_console == 0; });
	KT_EXPECT_EQ(t, fg_console, 0);
	(void)sys_close(fd2);
	KT_EXPECT(t, f.gives(t, "", "nothing on tty1 meanwhile"));
}

void test_special_functions_print_reports(ktest_ctx* t)
{
	kbd_fixture f(t);
	KT_ASSERT(t, f.ok());
	log_capture log;
	f.chord({ K_LSHIFT }, K_SCROLL);
	KT_EXPECT(t, strstr(log.text(), "Mem-Info:\n"));
	f.chord({ K_LCTRL }, K_SCROLL);
	KT_EXPECT(t, strstr(log.text(), "  task                PC stack   pid father\n"));
}

int blank_hook_calls[8];
int blank_hook_count;
int record_blank_hook(int blanked)
{
	if (blank_hook_count < 8)
		blank_hook_calls[blank_hook_count] = blanked;
	blank_hook_count++;
	return 0;
}

// setterm -blank N writes CSI 9;N ]: N minutes from the last activity.  The
// minute is checked on the timer; a shortened interval lets the timer
// itself blank, and a key unblanks; -blank 0 leaves no timer armed.
void test_blanking_after_the_interval_and_a_key_unblanks(ktest_ctx* t)
{
	kbd_fixture f(t);
	KT_ASSERT(t, f.ok());
	int (*old_hook)(int) = console_blank_hook;
	console_blank_hook = record_blank_hook;
	blank_hook_count = 0;
	unsigned long before = jiffies;
	KT_ASSERT_EQ(t, sys_write(f.fd(), ktest_kbuf("\033[9;1]"), 6), 6);
	unsigned long expiry = vt_blank_timer_expiry();
	unsigned long after = jiffies;
	KT_EXPECT(t, time_after_eq(expiry, before + 60 * HZ) && time_before_eq(expiry, after + 60 * HZ));
	KT_EXPECT_EQ(t, console_blanked, 0);

	acquire_console_sem();
	vt_set_blank_interval(5);
	vt_blank_poke();
	release_console_sem();
	KT_EXPECT(t, settle([] { return console_blanked != 0; }));
	KT_EXPECT_EQ(t, console_blanked, fg_console + 1);
	KT_EXPECT(t, blank_hook_count == 1 && blank_hook_calls[0] == 1);

	// A key: the keyboard pokes, the console work unblanks and re-arms.
	acquire_console_sem();
	vt_set_blank_interval(60 * HZ);
	release_console_sem();
	f.tap(K_LSHIFT);
	KT_EXPECT(t, settle([] { return console_blanked == 0; }));
	KT_EXPECT(t, blank_hook_count == 2 && blank_hook_calls[1] == 0);
	KT_EXPECT(t, vt_blank_timer_expiry() != 0);

	KT_ASSERT_EQ(t, sys_write(f.fd(), ktest_kbuf("\033[9;0]"), 6), 6);
	KT_EXPECT_EQ(t, vt_blank_timer_expiry(), 0ul);
	f.tap(K_LSHIFT);
	flush_scheduled_work();
	KT_EXPECT_EQ(t, vt_blank_timer_expiry(), 0ul);
	KT_EXPECT_EQ(t, console_blanked, 0);
	KT_EXPECT_EQ(t, blank_hook_count, 2);
	KT_EXPECT_EQ(t, sys_write(f.fd(), ktest_kbuf("\033[9;10]"), 7), 7);
	console_blank_hook = old_hook;
}

} // namespace

KTEST_SUITE(kbd,
	KTEST_CASE(test_translation_table),
	KTEST_CASE(test_raw_mode_key_without_scan_code_warns),
	KTEST_CASE(test_caps_lock_with_shift),
	KTEST_CASE(test_dead_keys_and_compose),
	KTEST_CASE(test_numeric_entry_with_alt),
	KTEST_CASE(test_repeats),
	KTEST_CASE(test_braille_chords),
	KTEST_CASE(test_keymap_entry_requests),
	KTEST_CASE(test_function_string_requests),
	KTEST_CASE(test_accent_table_requests),
	KTEST_CASE(test_8bit_accent_table_cut_by_a_fault_was_half_replaced),
	KTEST_CASE(test_leds_reach_the_device),
	KTEST_CASE(test_notifier_sees_and_consumes_keys),
	KTEST_CASE(test_keycode_and_repeat_requests),
	KTEST_CASE(test_alt_function_keys_switch_consoles),
	KTEST_CASE(test_special_functions_print_reports),
	KTEST_CASE(test_blanking_after_the_interval_and_a_key_unblanks));
