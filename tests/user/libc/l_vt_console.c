/* The virtual consoles from a program: the edge cases of the escape
 * language, answers read back from the console terminal, attributes in
 * /dev/vcsa, the screen-memory files' offsets, fonts and character maps,
 * the console requests and process-controlled switching, selection and
 * paste, resizing, and the vtconsole class. */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

enum { COLS = 80, ROWS = 25 };

/* Request numbers of the console terminals. */
#define KDGETMODE 0x4B3B
#define KDSETMODE 0x4B3A
#define KDGKBTYPE 0x4B33
#define GIO_FONT 0x4B60
#define PIO_FONT 0x4B61
#define GIO_UNIMAP 0x4B66
#define PIO_UNIMAP 0x4B67
#define PIO_UNIMAPCLR 0x4B68
#define GIO_SCRNMAP 0x4B40
#define PIO_SCRNMAP 0x4B41
#define GIO_UNISCRNMAP 0x4B69
#define PIO_UNISCRNMAP 0x4B6A
#define GIO_CMAP 0x4B70
#define PIO_CMAP 0x4B71
#define KDFONTOP 0x4B72
#define KDSKBLED 0x4B65
#define KDGKBLED 0x4B64
#define TIOCLINUX_REQ 0x541C
#define VT_OPENQRY 0x5600
#define VT_GETMODE 0x5601
#define VT_SETMODE 0x5602
#define VT_GETSTATE 0x5603
#define VT_RELDISP 0x5605
#define VT_ACTIVATE 0x5606
#define VT_WAITACTIVE 0x5607
#define VT_DISALLOCATE 0x5608
#define VT_RESIZE 0x5609

struct vt_mode_rec { unsigned char mode, waitv; short relsig, acqsig, frsig; };
struct vt_stat_rec { unsigned short v_active, v_signal, v_state; };
struct unipair_rec { unsigned short unicode, fontpos; };
struct unimapdesc_rec { unsigned short entry_ct; unsigned short pad; struct unipair_rec* entries; };
struct font_op_rec { unsigned op, flags, width, height, charcount; unsigned char* data; };

/* Not ../check.h: its summary counts every check made, not only the failed. */
static int checks, failed;
#define CHECK(e) do { checks++; if (!(e)) { failed++; printf("FAIL %s:%d: %s\n", __FILE__, __LINE__, #e); } } while (0)
#define CHECK_EQ(a, b) do { long long _a = (long long)(a), _b = (long long)(b); checks++; \
	if (_a != _b) { failed++; printf("FAIL %s:%d: %s == %s: %lld != %lld\n", __FILE__, __LINE__, #a, #b, _a, _b); } } while (0)

static char node[32];
static const char* tty_node(int n)
{
	snprintf(node, sizeof(node), "/tmp/tty%d", n);
	mknod(node, S_IFCHR | 0620, makedev(4, n));
	return node;
}
static const char* vcs_node(int minor)
{
	snprintf(node, sizeof(node), "/tmp/vcs%d", minor);
	mknod(node, S_IFCHR | 0644, makedev(7, minor));
	return node;
}

static int open_raw(int n)
{
	int fd = open(tty_node(n), O_RDWR | O_NOCTTY);
	if (fd < 0)
		return fd;
	struct termios t;
	tcgetattr(fd, &t);
	t.c_oflag &= ~OPOST;
	t.c_iflag &= ~(ICRNL | INLCR | IGNCR);
	t.c_lflag &= ~(ICANON | ECHO | ISIG);
	t.c_cc[VMIN] = 1;
	t.c_cc[VTIME] = 0;
	tcsetattr(fd, TCSANOW, &t);
	return fd;
}

static void put(int fd, const char* s, size_t n)
{
	while (n) {
		ssize_t w = write(fd, s, n);
		if (w <= 0)
			return;
		s += w;
		n -= w;
	}
}
#define PUTS(fd, lit) put(fd, lit, sizeof(lit) - 1)

/* The glyph bytes and the cells of console n. */
static void screen(int n, unsigned char* glyphs)
{
	int fd = open(vcs_node(n), O_RDONLY);
	CHECK_EQ(pread(fd, glyphs, COLS * ROWS, 0), COLS * ROWS);
	close(fd);
}
static unsigned cell(int n, int x, int y)
{
	unsigned char c[2];
	int fd = open(vcs_node(128 + n), O_RDONLY);
	CHECK_EQ(pread(fd, c, 2, 4 + 2 * (y * COLS + x)), 2);
	close(fd);
	return c[0] | c[1] << 8;
}
static void cursor(int n, int* x, int* y)
{
	unsigned char h[4];
	int fd = open(vcs_node(128 + n), O_RDONLY);
	CHECK_EQ(pread(fd, h, 4, 0), 4);
	close(fd);
	*x = h[2];
	*y = h[3];
}

/* Reads exactly n answer bytes (the answers arrive through the flip buffer). */
static int answer(int fd, char* buf, int n)
{
	int got = 0;
	while (got < n) {
		ssize_t r = read(fd, buf + got, n - got);
		if (r <= 0)
			break;
		got += r;
	}
	buf[got] = 0;
	return got;
}

struct edge_case {
	const char* name;
	const char* stream;
	int len;
	int x, y;                /* a cell to check */
	unsigned char glyph;
	int cx, cy;              /* the cursor after, or -1 */
};
#define S(lit) lit, sizeof(lit) - 1

static void test_edge_cases(void)
{
	static const struct edge_case cases[] = {
		{ "invalid start byte 0xfe", S("\xfe"), 0, 0, 0xfe, 1, 0 },
		{ "overlong slash is one replacement", S("\xc0\xafZ"), 1, 0, 'Z', 2, 0 },
		{ "surrogate is one replacement", S("\xed\xa0\x80Z"), 1, 0, 'Z', 2, 0 },
		{ "U+FFFE", S("\xef\xbf\xbe"), 0, 0, 0xfe, 1, 0 },
		{ "lead byte before ASCII", S("\xc3" "A"), 1, 0, 'A', 2, 0 },
		{ "zero-width space draws nothing", S("\xe2\x80\x8bX"), 0, 0, 'X', 1, 0 },
		{ "BOM draws nothing", S("\xef\xbb\xbfX"), 0, 0, 'X', 1, 0 },
		{ "double width in the last column", S("\033[1;80H\xe4\xb8\x80Z"), 1, 1, 'Z', 2, 1 },
		{ "double width: first cell at the edge", S("\033[1;80H\xe4\xb8\x80"), 79, 0, 0xfe, 1, 1 },
		{ "auto-wrap off overwrites the last column", S("\033[?7l\033[1;79Habcd"), 79, 0, 'd', 79, 0 },
		{ "auto-wrap off: nothing on the next line", S("\033[?7l\033[1;79Habcd"), 0, 1, ' ', -1, -1 },
		{ "sixteenth semicolon ends the sequence", S("\033[1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;5HX"), 0, 0, '5', 3, 0 },
		{ "sixteen parameters", S("\033[3;4;1;1;1;1;1;1;1;1;1;1;1;1;1;1H*"), 3, 2, '*', 4, 2 },
		{ "ESC # 8 fills with E", S("\033#8"), 79, 24, 'E', 0, 0 },
		{ "VT100 graphics in G0", S("\033%@\033(0q\033(Bq\033%G"), 0, 0, 0xc4, 2, 0 },
		{ "VT100 graphics back to Latin-1", S("\033%@\033(0q\033(Bq\033%G"), 1, 0, 'q', -1, -1 },
		{ "UTF-8 decoding bypasses the G0 table", S("\033(0q\033(B"), 0, 0, 'q', 1, 0 },
		{ "SO selects G1 graphics", S("\016x\017x"), 0, 0, 0xb3, 2, 0 },
		{ "UTF-8 off: byte 0x82 is its own glyph", S("\033%@\x82\033%G"), 0, 0, 0x82, 1, 0 },
		{ "8-bit Latin-1 byte through the font map", S("\033%@\xdb\033(K\xdb\033(B\033%G"), 0, 0, 'U', 2, 0 },
		{ "8-bit user map sends byte b to glyph b", S("\033%@\xdb\033(K\xdb\033(B\033%G"), 1, 0, 0xdb, 2, 0 },
		{ "direct glyph U+F0DB", S("\xef\x83\x9b"), 0, 0, 0xdb, 1, 0 },
		{ "extra code point U+2126 shows the omega glyph", S("\xe2\x84\xa6"), 0, 0, 0xea, 1, 0 },
		{ "code point outside the font shows U+FFFD's glyph", S("\xc4\x80"), 0, 0, 0xfe, 1, 0 },
		{ "DEL is ignored", S("a\177b"), 1, 0, 'b', 2, 0 },
		{ "CAN ends a sequence", S("\033[3\030Q"), 0, 0, 'Q', 1, 0 },
		{ "line beyond the screen clamps", S("\033[99;99HL"), 79, 24, 'L', 79, 24 },
		{ "origin mode clamps to the region", S("\033[5;10r\033[?6h\033[99;1HR\033[?6l\033[r"), 0, 9, 'R', 0, 0 },
		{ "reverse index at the top scrolls", S("top\033[H\033M"), 0, 1, 't', 0, 0 },
		{ "insert mode", S("abc\033[H\033[4hX\033[4l"), 1, 0, 'a', 1, 0 },
		{ "erase characters keep the cursor", S("abcdef\033[3G\033[2X"), 3, 0, ' ', 2, 0 },
	};
	int fd = open_raw(2);
	CHECK(fd >= 0);
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		const struct edge_case* c = &cases[i];
		PUTS(fd, "\033c");
		put(fd, c->stream, c->len);
		unsigned char g[COLS * ROWS];
		screen(2, g);
		int x, y;
		cursor(2, &x, &y);
		int ok = g[c->y * COLS + c->x] == c->glyph && (c->cx < 0 || (x == c->cx && y == c->cy));
		checks++;
		if (!ok) {
			failed++;
			printf("FAIL edge case \"%s\": glyph %#x at %d,%d (want %#x), cursor %d,%d (want %d,%d)\n",
				c->name, g[c->y * COLS + c->x], c->x, c->y, c->glyph, x, y, c->cx, c->cy);
		}
	}
	PUTS(fd, "\033c");
	close(fd);
}

static void test_answers(void)
{
	int fd = open_raw(2);
	char buf[64];
	PUTS(fd, "\033c\033[c");
	CHECK_EQ(answer(fd, buf, 5), 5);
	CHECK(!strcmp(buf, "\033[?6c"));
	PUTS(fd, "\033Z");
	CHECK_EQ(answer(fd, buf, 5), 5);
	CHECK(!strcmp(buf, "\033[?6c"));
	PUTS(fd, "\033[5n");
	CHECK_EQ(answer(fd, buf, 4), 4);
	CHECK(!strcmp(buf, "\033[0n"));
	PUTS(fd, "\033[3;7H\033[6n");
	CHECK_EQ(answer(fd, buf, 6), 6);
	CHECK(!strcmp(buf, "\033[3;7R"));
	/* In origin mode the line counts from the region's top. */
	PUTS(fd, "\033[5;20r\033[?6h\033[2;4H\033[6n\033[?6l\033[r");
	CHECK_EQ(answer(fd, buf, 6), 6);
	CHECK(!strcmp(buf, "\033[2;4R"));
	/* CSI ? 5 c sets a cursor type and CSI 1 c does nothing: the only
	 * answer is the identification that follows them. */
	PUTS(fd, "\033[?5c\033[1c\033[0c");
	CHECK_EQ(answer(fd, buf, 5), 5);
	CHECK(!strcmp(buf, "\033[?6c"));
	int pending = -1;
	CHECK_EQ(ioctl(fd, FIONREAD, &pending), 0);
	CHECK_EQ(pending, 0);
	PUTS(fd, "\033c");
	close(fd);
}

/* Answers beyond what the flip buffer and the reader take are dropped
 * whole: what arrives is a run of complete status reports. */
static void test_answers_beyond_the_flip_buffer_limit_are_dropped_whole(void)
{
	int fd = open_raw(2);
	static char req[4 * 40000];
	for (int i = 0; i < 40000; i++)
		memcpy(req + 4 * i, "\033[5n", 4);
	put(fd, req, sizeof(req));
	int fl = fcntl(fd, F_GETFL);
	fcntl(fd, F_SETFL, fl | O_NONBLOCK);
	static char got[200000];
	int total = 0;
	for (int idle = 0; idle < 200 && total < (int)sizeof(got);) {
		ssize_t r = read(fd, got + total, sizeof(got) - total);
		if (r > 0) {
			total += r;
			idle = 0;
		} else {
			idle++;
			usleep(1000);
		}
	}
	fcntl(fd, F_SETFL, fl);
	CHECK(total > 0 && total % 4 == 0);
	int whole = 1;
	for (int i = 0; i + 4 <= total; i += 4)
		whole &= !memcmp(got + i, "\033[0n", 4);
	CHECK(whole);
	CHECK(total < 4 * 40000);
	/* The console still answers afterwards. */
	tcflush(fd, TCIFLUSH);
	PUTS(fd, "\033[c");
	char buf[16];
	CHECK_EQ(answer(fd, buf, 5), 5);
	close(fd);
}

struct attr_case { const char* sgr; unsigned char attr; };

static void test_attributes(void)
{
	static const struct attr_case cases[] = {
		{ "0", 0x07 }, { "1", 0x0f }, { "2", 0x08 }, { "3", 0x02 }, { "4", 0x03 },
		{ "3;4", 0x02 }, { "5", 0x87 }, { "7", 0x70 }, { "31", 0x04 }, { "42", 0x27 },
		{ "31;44", 0x14 }, { "1;31", 0x0c }, { "7;31;44", 0x41 }, { "38", 0x03 },
		{ "1;2", 0x08 }, { "1;22", 0x07 }, { "4;24", 0x07 }, { "31;39", 0x07 },
		{ "44;49", 0x07 }, { "2;4", 0x03 }, { "1;4", 0x0b }, { "7;5", 0xf0 },
		{ "37;40;1;5", 0x8f }, { "30;47", 0x70 },
	};
	int fd = open_raw(2);
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		char s[64];
		int n = snprintf(s, sizeof(s), "\033c\033[%smA", cases[i].sgr);
		put(fd, s, n);
		unsigned c = cell(2, 0, 0);
		checks++;
		if (c != (unsigned)(cases[i].attr << 8 | 'A')) {
			failed++;
			printf("FAIL SGR %s: cell %#06x, want attribute %#04x\n", cases[i].sgr, c, cases[i].attr);
		}
	}
	/* Erased cells take the background. */
	PUTS(fd, "\033c\033[44m\033[2J");
	CHECK_EQ(cell(2, 40, 12), 0x1720);
	/* Console command 1: the underline colour. */
	PUTS(fd, "\033c\033[1;5]\033[4mU");
	CHECK_EQ(cell(2, 0, 0), 0x0500 | 'U');
	/* Console command 8: the current colours become the default. */
	PUTS(fd, "\033c\033[32;41m\033[8]\033[0mD\033[2J");
	CHECK_EQ(cell(2, 0, 0), 0x4220);
	PUTS(fd, "\033c\033[37;40m\033[8]\033c");
	/* Reverse screen inverts every cell. */
	PUTS(fd, "\033c\033[7;31;44m\033[0mN\033[?5h");
	CHECK_EQ(cell(2, 0, 0), 0x7000 | 'N');
	PUTS(fd, "\033[?5l\033c");
	close(fd);
}

static void test_vcs_offsets(void)
{
	int fd = open_raw(3);
	PUTS(fd, "\033c\033[31mAB\033[0m\033[5;9H");
	close(fd);
	int a = open(vcs_node(128 + 3), O_RDWR);
	unsigned char b[8];
	/* The header from offset 1: columns, cursor column and line. */
	CHECK_EQ(pread(a, b, 3, 1), 3);
	CHECK_EQ(b[0], COLS);
	CHECK_EQ(b[1], 8);
	CHECK_EQ(b[2], 4);
	/* Offset 5 is the first cell's attribute. */
	CHECK_EQ(pread(a, b, 3, 5), 3);
	CHECK_EQ(b[0], 0x04);
	CHECK_EQ(b[1], 'B');
	CHECK_EQ(b[2], 0x04);
	/* End of file and seeks. */
	CHECK_EQ(pread(a, b, 4, 4 + 2 * COLS * ROWS), 0);
	CHECK_EQ(lseek(a, 0, SEEK_END), 4 + 2 * COLS * ROWS);
	errno = 0;
	CHECK_EQ(lseek(a, 4 + 2 * COLS * ROWS + 1, SEEK_SET), -1);
	CHECK_EQ(errno, EINVAL);
	errno = 0;
	CHECK_EQ(lseek(a, -1, SEEK_SET), -1);
	CHECK_EQ(errno, EINVAL);
	/* Two bytes at offset 2 of a numbered console move its cursor. */
	CHECK_EQ(pwrite(a, "\x0a\x06", 2, 2), 2);
	int x, y;
	cursor(3, &x, &y);
	CHECK_EQ(x, 10);
	CHECK_EQ(y, 6);
	/* A lone byte at an odd cell offset replaces the attribute. */
	CHECK_EQ(pwrite(a, "\x1e", 1, 5), 1);
	CHECK_EQ(cell(3, 0, 0), 0x1e00 | 'A');
	/* A whole cell. */
	CHECK_EQ(pwrite(a, "Z\x2f", 2, 4 + 2 * (COLS + 1)), 2);
	CHECK_EQ(cell(3, 1, 1), 0x2f00 | 'Z');
	close(a);
	/* vcs writes replace glyphs and keep attributes. */
	int v = open(vcs_node(3), O_RDWR);
	CHECK_EQ(pwrite(v, "xy", 2, 0), 2);
	CHECK_EQ(cell(3, 0, 0), 0x1e00 | 'x');
	CHECK_EQ(cell(3, 1, 0), 0x0400 | 'y');
	CHECK_EQ(lseek(v, 0, SEEK_END), COLS * ROWS);
	errno = 0;
	CHECK_EQ(pwrite(v, "q", 1, COLS * ROWS + 1), -1);
	CHECK_EQ(errno, EINVAL);
	close(v);
	/* The foreground device does not move the cursor. */
	int fgx, fgy;
	cursor(1, &fgx, &fgy);
	int f = open(vcs_node(128), O_RDWR);
	CHECK_EQ(pwrite(f, "\x20\x10", 2, 2), 2);
	close(f);
	int nx, ny;
	cursor(1, &nx, &ny);
	CHECK_EQ(nx, fgx);
	CHECK_EQ(ny, fgy);
	/* A console that was never opened has no screen-memory file. */
	errno = 0;
	CHECK_EQ(open(vcs_node(40), O_RDONLY), -1);
	CHECK_EQ(errno, ENXIO);
}

static void test_fonts_and_maps(void)
{
	int fd = open_raw(2);
	/* The dummy display fills no font: nothing reaches the caller's buffer. */
	static unsigned char fontbuf[65536];
	memset(fontbuf, 0xaa, sizeof(fontbuf));
	struct font_op_rec op = { 1, 0, 32, 32, 512, fontbuf };
	CHECK_EQ(ioctl(fd, KDFONTOP, &op), 0);
	CHECK_EQ(op.charcount, 0);
	CHECK_EQ(op.width, 0);
	int untouched = 1;
	for (unsigned i = 0; i < sizeof(fontbuf); i++)
		untouched &= fontbuf[i] == 0xaa;
	CHECK(untouched);
	/* The old interface wants 8-pixel glyphs: an empty font is an I/O error. */
	errno = 0;
	CHECK_EQ(ioctl(fd, GIO_FONT, fontbuf), -1);
	CHECK_EQ(errno, EIO);
	CHECK(fontbuf[0] == 0xaa);
	/* An all-zero font has no measurable height. */
	memset(fontbuf, 0, 8192);
	errno = 0;
	CHECK_EQ(ioctl(fd, PIO_FONT, fontbuf), -1);
	CHECK_EQ(errno, EINVAL);
	/* A font with a glyph row drawn reaches the driver. */
	fontbuf[32 * 'A' + 13] = 0x18;
	CHECK_EQ(ioctl(fd, PIO_FONT, fontbuf), 0);

	/* Unicode maps: the default map, its listing with too little room,
	 * sharing between consoles and copy-on-change. */
	static struct unipair_rec pairs[1024];
	struct unimapdesc_rec d = { 4, 0, pairs };
	errno = 0;
	CHECK_EQ(ioctl(fd, GIO_UNIMAP, &d), -1);
	CHECK_EQ(errno, ENOMEM);
	CHECK_EQ(d.entry_ct, 303);
	d.entry_ct = 1024;
	CHECK_EQ(ioctl(fd, GIO_UNIMAP, &d), 0);
	CHECK_EQ(d.entry_ct, 303);
	int found = 0;
	for (int i = 0; i < d.entry_ct; i++)
		found += (pairs[i].unicode == 0x2126 && pairs[i].fontpos == 0xea) ||
			(pairs[i].unicode == 0x2500 && pairs[i].fontpos == 0xc4);
	CHECK_EQ(found, 2);
	/* Console 4 changes its map: console 2 keeps the default. */
	int fd4 = open_raw(4);
	struct unipair_rec mine[] = { { 0x0100, 'A' }, { 0x20ac, 'E' } };
	struct unimapdesc_rec add = { 2, 0, mine };
	CHECK_EQ(ioctl(fd4, PIO_UNIMAP, &add), 0);
	PUTS(fd4, "\033c\xc4\x80\xe2\x82\xac");
	CHECK_EQ(cell(4, 0, 0) & 0xff, 'A');
	CHECK_EQ(cell(4, 1, 0) & 0xff, 'E');
	PUTS(fd, "\033c\xc4\x80");
	CHECK_EQ(cell(2, 0, 0) & 0xff, 0xfe);
	d.entry_ct = 1024;
	CHECK_EQ(ioctl(fd4, GIO_UNIMAP, &d), 0);
	CHECK_EQ(d.entry_ct, 305);
	/* Console 5 loads the same pairs and shares console 4's map: a change
	 * of console 5 afterwards leaves console 4 as it was. */
	int fd5 = open_raw(5);
	CHECK_EQ(ioctl(fd5, PIO_UNIMAP, &add), 0);
	struct unipair_rec more[] = { { 0x0101, 'a' } };
	struct unimapdesc_rec add5 = { 1, 0, more };
	CHECK_EQ(ioctl(fd5, PIO_UNIMAP, &add5), 0);
	d.entry_ct = 1024;
	CHECK_EQ(ioctl(fd5, GIO_UNIMAP, &d), 0);
	CHECK_EQ(d.entry_ct, 306);
	d.entry_ct = 1024;
	CHECK_EQ(ioctl(fd4, GIO_UNIMAP, &d), 0);
	CHECK_EQ(d.entry_ct, 305);
	/* Clearing leaves an empty map: only direct glyphs remain. */
	unsigned short hints[3] = { 0, 0, 0 };
	CHECK_EQ(ioctl(fd5, PIO_UNIMAPCLR, hints), 0);
	d.entry_ct = 1024;
	CHECK_EQ(ioctl(fd5, GIO_UNIMAP, &d), 0);
	CHECK_EQ(d.entry_ct, 0);
	PUTS(fd5, "\033cA\xef\x83\x81");
	CHECK_EQ(cell(5, 0, 0) & 0xff, 'A');
	CHECK_EQ(cell(5, 1, 0) & 0xff, 0xc1);
	d.entry_ct = 1024;
	CHECK_EQ(ioctl(fd4, GIO_UNIMAP, &d), 0);
	CHECK_EQ(d.entry_ct, 305);
	close(fd4);
	close(fd5);

	/* Screen maps: the user table starts as direct glyphs. */
	unsigned short uni[256];
	CHECK_EQ(ioctl(fd, GIO_UNISCRNMAP, uni), 0);
	CHECK_EQ(uni[0x41], 0xf041);
	unsigned char bytes[256];
	for (int i = 0; i < 256; i++)
		bytes[i] = (unsigned char)(255 - i);
	CHECK_EQ(ioctl(fd, PIO_SCRNMAP, bytes), 0);
	PUTS(fd, "\033c\033%@\033(KA\033(B\033%G");
	CHECK_EQ(cell(2, 0, 0) & 0xff, 255 - 'A');
	unsigned char back[256];
	CHECK_EQ(ioctl(fd, GIO_SCRNMAP, back), 0);
	CHECK(!memcmp(back, bytes, 256));
	for (int i = 0; i < 256; i++)
		uni[i] = (unsigned short)(0xf000 + i);
	CHECK_EQ(ioctl(fd, PIO_UNISCRNMAP, uni), 0);
	unsigned char cmap[48];
	CHECK_EQ(ioctl(fd, GIO_CMAP, cmap), 0);
	CHECK_EQ(cmap[3 * 1], 170);
	CHECK_EQ(cmap[3 * 15 + 2], 255);
	PUTS(fd, "\033c");
	close(fd);
}

/* The colour map went through a byte at a time with the faults ignored:
 * a buffer running into an unmapped page set the rest of the palette to
 * zeros and answered 0, and a read into such a buffer answered 0 too. */
static void test_colormap_fault_was_reported_as_success(void)
{
	int fd = open_raw(2);
	long page = sysconf(_SC_PAGESIZE);
	unsigned char* area = mmap(NULL, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(area != MAP_FAILED);
	CHECK_EQ(munmap(area + page, page), 0);
	unsigned char* edge = area + page - 24;   /* 24 of the 48 bytes mapped */
	unsigned char before[48], after[48];
	CHECK_EQ(ioctl(fd, GIO_CMAP, before), 0);
	memset(edge, 0x11, 24);
	errno = 0;
	CHECK_EQ(ioctl(fd, PIO_CMAP, edge), -1);
	CHECK_EQ(errno, EFAULT);
	CHECK_EQ(ioctl(fd, GIO_CMAP, after), 0);
	CHECK(!memcmp(before, after, sizeof(before)));
	errno = 0;
	CHECK_EQ(ioctl(fd, GIO_CMAP, edge), -1);
	CHECK_EQ(errno, EFAULT);
	/* A whole map still goes in and comes back. */
	unsigned char map[48];
	for (int i = 0; i < 48; i++)
		map[i] = (unsigned char)(i * 5);
	CHECK_EQ(ioctl(fd, PIO_CMAP, map), 0);
	CHECK_EQ(ioctl(fd, GIO_CMAP, after), 0);
	CHECK(!memcmp(map, after, sizeof(map)));
	CHECK_EQ(ioctl(fd, PIO_CMAP, before), 0);
	munmap(area, page);
	close(fd);
}

static volatile sig_atomic_t releases, acquires;
static void on_release(int s) { (void)s; releases++; }
static void on_acquire(int s) { (void)s; acquires++; }

static int active(int fd)
{
	struct vt_stat_rec st;
	CHECK_EQ(ioctl(fd, VT_GETSTATE, &st), 0);
	return st.v_active;
}

static void test_requests_and_switching(void)
{
	int fd2 = open_raw(2);
	int fd3 = open_raw(3);
	char type = 0;
	CHECK_EQ(ioctl(fd2, KDGKBTYPE, &type), 0);
	CHECK_EQ(type, 2);
	struct vt_stat_rec st;
	CHECK_EQ(ioctl(fd2, VT_GETSTATE, &st), 0);
	CHECK_EQ(st.v_state & 1, 1);
	CHECK(st.v_state & (1 << 2));
	CHECK(st.v_state & (1 << 3));
	/* The state mask stops at console 14. */
	int f15 = open(tty_node(15), O_RDWR | O_NOCTTY), f16 = open(tty_node(16), O_RDWR | O_NOCTTY);
	CHECK_EQ(ioctl(fd2, VT_GETSTATE, &st), 0);
	CHECK(st.v_state & (1 << 15));
	close(f15);
	close(f16);

	CHECK_EQ(ioctl(fd2, VT_ACTIVATE, 2), 0);
	CHECK_EQ(ioctl(fd2, VT_WAITACTIVE, 2), 0);
	CHECK_EQ(active(fd2), 2);
	/* /dev/tty0 writes go to the foreground console. */
	int t0 = open(tty_node(0), O_WRONLY | O_NOCTTY);
	CHECK(t0 >= 0);
	PUTS(fd2, "\033c");
	PUTS(t0, "via tty0");
	close(t0);
	CHECK_EQ(cell(2, 4, 0) & 0xff, 't');
	/* The foreground console cannot be freed; console 0 never is. */
	errno = 0;
	CHECK_EQ(ioctl(fd2, VT_DISALLOCATE, 2), -1);
	CHECK_EQ(errno, EBUSY);
	CHECK_EQ(ioctl(fd2, VT_DISALLOCATE, 1), 0);
	int v1 = open(vcs_node(1), O_RDONLY);
	CHECK(v1 >= 0);
	close(v1);
	errno = 0;
	CHECK_EQ(ioctl(fd2, VT_DISALLOCATE, 64), -1);
	CHECK_EQ(errno, ENXIO);
	errno = 0;
	CHECK_EQ(ioctl(fd2, VT_ACTIVATE, 64), -1);
	CHECK_EQ(errno, ENXIO);
	/* Release only in process mode. */
	errno = 0;
	CHECK_EQ(ioctl(fd2, VT_RELDISP, 2), -1);
	CHECK_EQ(errno, EINVAL);

	/* Process-controlled switching with release and acquire signals. */
	signal(SIGUSR1, on_release);
	signal(SIGUSR2, on_acquire);
	struct vt_mode_rec m = { 1, 0, SIGUSR1, SIGUSR2, 0 };
	CHECK_EQ(ioctl(fd2, VT_SETMODE, &m), 0);
	struct vt_mode_rec got;
	CHECK_EQ(ioctl(fd2, VT_GETMODE, &got), 0);
	CHECK_EQ(got.mode, 1);
	CHECK_EQ(got.relsig, SIGUSR1);
	CHECK_EQ(ioctl(fd2, VT_RELDISP, 2), 0);   /* acknowledgement without a pending switch */
	errno = 0;
	CHECK_EQ(ioctl(fd2, VT_RELDISP, 5), -1);
	CHECK_EQ(errno, EINVAL);
	CHECK_EQ(ioctl(fd2, VT_ACTIVATE, 3), 0);
	while (!releases)
		usleep(1000);
	CHECK_EQ(active(fd2), 2);                 /* waiting for our release */
	CHECK_EQ(ioctl(fd2, VT_RELDISP, 0), 0);   /* refused */
	CHECK_EQ(active(fd2), 2);
	CHECK_EQ(ioctl(fd2, VT_ACTIVATE, 3), 0);
	while (releases < 2)
		usleep(1000);
	CHECK_EQ(ioctl(fd2, VT_RELDISP, 1), 0);
	CHECK_EQ(ioctl(fd2, VT_WAITACTIVE, 3), 0);
	CHECK_EQ(active(fd2), 3);
	/* Coming back sends the acquire signal. */
	CHECK_EQ(ioctl(fd3, VT_ACTIVATE, 2), 0);
	CHECK_EQ(ioctl(fd3, VT_WAITACTIVE, 2), 0);
	while (!acquires)
		usleep(1000);
	CHECK_EQ(ioctl(fd2, VT_RELDISP, 2), 0);
	struct vt_mode_rec autom = { 0, 0, 0, 0, 0 };
	CHECK_EQ(ioctl(fd2, VT_SETMODE, &autom), 0);

	/* An owner that exited: the switch completes at once and the console
	 * returns to automatic mode. */
	pid_t child = fork();
	if (child == 0) {
		int c = open_raw(2);
		struct vt_mode_rec pm = { 1, 0, SIGUSR1, SIGUSR2, 0 };
		_exit(ioctl(c, VT_SETMODE, &pm) ? 1 : 0);
	}
	int status;
	waitpid(child, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK_EQ(ioctl(fd2, VT_ACTIVATE, 3), 0);
	CHECK_EQ(ioctl(fd2, VT_WAITACTIVE, 3), 0);
	CHECK_EQ(ioctl(fd2, VT_GETMODE, &got), 0);
	CHECK_EQ(got.mode, 0);

	/* Graphics mode blanks the foreground console and text mode unblanks it. */
	CHECK_EQ(ioctl(fd3, KDSETMODE, 1), 0);
	unsigned mode = 9;
	CHECK_EQ(ioctl(fd3, KDGETMODE, &mode), 0);
	CHECK_EQ(mode, 1);
	CHECK_EQ(ioctl(fd3, KDSETMODE, 0), 0);
	errno = 0;
	CHECK_EQ(ioctl(fd3, KDSETMODE, 7), -1);
	CHECK_EQ(errno, EINVAL);
	CHECK_EQ(ioctl(fd3, VT_ACTIVATE, 1), 0);
	CHECK_EQ(ioctl(fd3, VT_WAITACTIVE, 1), 0);

	/* LED flags: bits outside 0x77 are refused. */
	errno = 0;
	CHECK_EQ(ioctl(fd2, KDSKBLED, 0x80), -1);
	CHECK_EQ(errno, EINVAL);
	CHECK_EQ(ioctl(fd2, KDSKBLED, 0x21), 0);
	unsigned char leds = 0;
	CHECK_EQ(ioctl(fd2, KDGKBLED, &leds), 0);
	CHECK_EQ(leds, 0x21);
	CHECK_EQ(ioctl(fd2, KDSKBLED, 0), 0);
	close(fd2);
	close(fd3);
}

/* Opening every console terminal leaves no free console: 255. */
static void test_openqry_full(void)
{
	int fds[64];
	for (int i = 1; i <= 63; i++)
		fds[i] = open(tty_node(i), O_RDWR | O_NOCTTY);
	unsigned r = 0;
	CHECK_EQ(ioctl(fds[2], VT_OPENQRY, &r), 0);
	CHECK_EQ(r, 255);
	close(fds[7]);
	CHECK_EQ(ioctl(fds[2], VT_OPENQRY, &r), 0);
	CHECK_EQ(r, 7);
	for (int i = 1; i <= 63; i++)
		if (i != 7)
			close(fds[i]);
	/* Free every idle console again. */
	int fd = open_raw(2);
	CHECK_EQ(ioctl(fd, VT_DISALLOCATE, 0), 0);
	errno = 0;
	CHECK_EQ(open(vcs_node(50), O_RDONLY), -1);
	CHECK_EQ(errno, ENXIO);
	close(fd);
}

struct selection_req { unsigned char sub; unsigned short xs, ys, xe, ye, mode; } __attribute__((packed));

static void select_cells(int fd, int xs, int ys, int xe, int ye, int mode)
{
	struct selection_req r = { 2, (unsigned short)xs, (unsigned short)ys, (unsigned short)xe,
		(unsigned short)ye, (unsigned short)mode };
	CHECK_EQ(ioctl(fd, TIOCLINUX_REQ, &r), 0);
}

static void test_selection_and_paste(void)
{
	int fd = open_raw(2);
	CHECK_EQ(ioctl(fd, VT_ACTIVATE, 2), 0);
	CHECK_EQ(ioctl(fd, VT_WAITACTIVE, 2), 0);
	PUTS(fd, "\033chello brave world\r\nsecond line");
	char sub = 12;
	CHECK_EQ(ioctl(fd, TIOCLINUX_REQ, &sub), 1);      /* the foreground console */
	/* A word selection on a letter takes the word. */
	select_cells(fd, 9, 1, 9, 1, 1);
	unsigned c = cell(2, 6, 0);
	CHECK_EQ(c, 0x7000 | 'b');                        /* shown inverted */
	CHECK_EQ(cell(2, 5, 0), 0x0720);
	char paste = 3;
	CHECK_EQ(ioctl(fd, TIOCLINUX_REQ, &paste), 0);
	char buf[64];
	CHECK_EQ(answer(fd, buf, 5), 5);
	CHECK(!strcmp(buf, "brave"));
	/* Extending only the end inverts only the difference. */
	select_cells(fd, 7, 1, 11, 1, 0);
	select_cells(fd, 7, 1, 13, 1, 0);
	CHECK_EQ(cell(2, 6, 0), 0x7000 | 'b');            /* x 6 is column 7 */
	CHECK_EQ(cell(2, 12, 0), 0x7000 | 'w');
	CHECK_EQ(cell(2, 13, 0), 0x0700 | 'o');
	/* A selection ending in the blanks reaches the end of the line: its
	 * text ends the line with a carriage return. */
	select_cells(fd, 13, 1, 30, 1, 0);
	CHECK_EQ(ioctl(fd, TIOCLINUX_REQ, &paste), 0);
	CHECK_EQ(answer(fd, buf, 6), 6);
	CHECK(!strcmp(buf, "world\r"));
	/* A line selection. */
	select_cells(fd, 3, 2, 3, 2, 2);
	CHECK_EQ(ioctl(fd, TIOCLINUX_REQ, &paste), 0);
	CHECK_EQ(answer(fd, buf, 12), 12);
	CHECK(!strcmp(buf, "second line\r"));
	/* Clearing restores the cells. */
	select_cells(fd, 1, 1, 1, 1, 4);
	CHECK_EQ(cell(2, 0, 1), 0x0700 | 's');
	errno = 0;
	struct selection_req bad = { 2, 1, 1, 1, 1, 9 };
	CHECK_EQ(ioctl(fd, TIOCLINUX_REQ, &bad), -1);
	CHECK_EQ(errno, EINVAL);
	select_cells(fd, 1, 1, 1, 1, 4);
	char unknown = 99;
	errno = 0;
	CHECK_EQ(ioctl(fd, TIOCLINUX_REQ, &unknown), -1);
	CHECK_EQ(errno, EINVAL);
	CHECK_EQ(ioctl(fd, VT_ACTIVATE, 1), 0);
	CHECK_EQ(ioctl(fd, VT_WAITACTIVE, 1), 0);
	close(fd);
}

/* A smaller window keeps the bottom lines when the cursor is there. */
static void test_resize_keeps_the_bottom_lines(void)
{
	int fd = open_raw(6);
	PUTS(fd, "\033c");
	for (int i = 0; i < ROWS; i++) {
		char s[16];
		int n = snprintf(s, sizeof(s), i < ROWS - 1 ? "line %d\r\n" : "line %d", i);
		put(fd, s, n);
	}
	struct winsize ws = { 10, 60, 0, 0 };
	CHECK_EQ(ioctl(fd, TIOCSWINSZ, &ws), 0);
	int v = open(vcs_node(6), O_RDONLY);
	CHECK_EQ(lseek(v, 0, SEEK_END), 600);
	char row[8] = { 0 };
	CHECK_EQ(pread(v, row, 7, 0), 7);
	CHECK(!strcmp(row, "line 15"));
	CHECK_EQ(pread(v, row, 7, 9 * 60), 7);
	CHECK(!strcmp(row, "line 24"));
	close(v);
	struct winsize back;
	CHECK_EQ(ioctl(fd, TIOCGWINSZ, &back), 0);
	CHECK_EQ(back.ws_row, 10);
	CHECK_EQ(back.ws_col, 60);
	/* VT_RESIZE gives every console the size; the dummy display's size
	 * returns with it. */
	unsigned short sz[3] = { ROWS, COLS, 0 };
	CHECK_EQ(ioctl(fd, VT_RESIZE, sz), 0);
	CHECK_EQ(ioctl(fd, TIOCGWINSZ, &back), 0);
	CHECK_EQ(back.ws_row, ROWS);
	CHECK_EQ(back.ws_col, COLS);
	close(fd);
}

static void test_vtconsole_class(void)
{
	mkdir("/sys", 0755);
	(void)mount("sysfs", "/sys", "sysfs", 0, NULL);
	char buf[64] = { 0 };
	int f = open("/sys/class/vtconsole/vtcon0/name", O_RDONLY);
	CHECK(f >= 0);
	CHECK(read(f, buf, sizeof(buf) - 1) > 0);
	close(f);
	CHECK(!strcmp(buf, "(S) dummy device\n"));
	memset(buf, 0, sizeof(buf));
	f = open("/sys/class/vtconsole/vtcon0/bind", O_RDWR);
	CHECK(f >= 0);
	CHECK(read(f, buf, sizeof(buf) - 1) > 0);
	CHECK(!strcmp(buf, "1\n"));
	CHECK_EQ(write(f, "0\n", 2), 2);        /* accepted, without effect */
	close(f);
	memset(buf, 0, sizeof(buf));
	f = open("/sys/class/vtconsole/vtcon0/bind", O_RDONLY);
	CHECK(read(f, buf, sizeof(buf) - 1) > 0);
	CHECK(!strcmp(buf, "1\n"));
	close(f);
}

int main(void)
{
	test_edge_cases();
	test_answers();
	test_answers_beyond_the_flip_buffer_limit_are_dropped_whole();
	test_attributes();
	test_vcs_offsets();
	test_fonts_and_maps();
	test_colormap_fault_was_reported_as_success();
	test_requests_and_switching();
	test_openqry_full();
	test_selection_and_paste();
	test_resize_keeps_the_bottom_lines();
	test_vtconsole_class();
	printf("l_vt_console: %d checks, %d failed\n", checks, failed);
	return failed != 0;
}
