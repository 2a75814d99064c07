// Console character maps: the 8-bit translation tables and the unicode
// maps (code point -> font glyph) with their inverse tables.  Callers hold
// the console semaphore or the big kernel lock.
#include <zuvex/consolemap.h>
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/uaccess.h>
#include <zuvex/vt.h>

namespace {

// Code page 437 with its graphic characters: the IBM PC set, and the code
// points that reach each glyph of the default font first.
constexpr u16 cp437[256] = {
	0x0000, 0x263a, 0x263b, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
	0x25d8, 0x25cb, 0x25d9, 0x2642, 0x2640, 0x266a, 0x266b, 0x263c,
	0x25b6, 0x25c0, 0x2195, 0x203c, 0x00b6, 0x00a7, 0x25ac, 0x21a8,
	0x2191, 0x2193, 0x2192, 0x2190, 0x221f, 0x2194, 0x25b2, 0x25bc,
	0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,
	0x0028, 0x0029, 0x002a, 0x002b, 0x002c, 0x002d, 0x002e, 0x002f,
	0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,
	0x0038, 0x0039, 0x003a, 0x003b, 0x003c, 0x003d, 0x003e, 0x003f,
	0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,
	0x0048, 0x0049, 0x004a, 0x004b, 0x004c, 0x004d, 0x004e, 0x004f,
	0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,
	0x0058, 0x0059, 0x005a, 0x005b, 0x005c, 0x005d, 0x005e, 0x005f,
	0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,
	0x0068, 0x0069, 0x006a, 0x006b, 0x006c, 0x006d, 0x006e, 0x006f,
	0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,
	0x0078, 0x0079, 0x007a, 0x007b, 0x007c, 0x007d, 0x007e, 0x2302,
	0x00c7, 0x00fc, 0x00e9, 0x00e2, 0x00e4, 0x00e0, 0x00e5, 0x00e7,
	0x00ea, 0x00eb, 0x00e8, 0x00ef, 0x00ee, 0x00ec, 0x00c4, 0x00c5,
	0x00c9, 0x00e6, 0x00c6, 0x00f4, 0x00f6, 0x00f2, 0x00fb, 0x00f9,
	0x00ff, 0x00d6, 0x00dc, 0x00a2, 0x00a3, 0x00a5, 0x20a7, 0x0192,
	0x00e1, 0x00ed, 0x00f3, 0x00fa, 0x00f1, 0x00d1, 0x00aa, 0x00ba,
	0x00bf, 0x2310, 0x00ac, 0x00bd, 0x00bc, 0x00a1, 0x00ab, 0x00bb,
	0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
	0x2555, 0x2563, 0x2551, 0x2557, 0x255d, 0x255c, 0x255b, 0x2510,
	0x2514, 0x2534, 0x252c, 0x251c, 0x2500, 0x253c, 0x255e, 0x255f,
	0x255a, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256c, 0x2567,
	0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256b,
	0x256a, 0x2518, 0x250c, 0x2588, 0x2584, 0x258c, 0x2590, 0x2580,
	0x03b1, 0x00df, 0x0393, 0x03c0, 0x03a3, 0x03c3, 0x00b5, 0x03c4,
	0x03a6, 0x0398, 0x03a9, 0x03b4, 0x221e, 0x03c6, 0x03b5, 0x2229,
	0x2261, 0x00b1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00f7, 0x2248,
	0x00b0, 0x2219, 0x00b7, 0x221a, 0x207f, 0x00b2, 0x25a0, 0x00a0,
};

// Further code points the default font shows with an existing glyph.
struct font_extra {
	u8 glyph;
	u16 code;
};
// One glyph may serve several code points, since map_insert is keyed by the code point: glyph 0x41
// stands in for 0x00c0 to 0x00c3.
constexpr font_extra default_font_extras[] = {
	{ 0x04, 0x25c6 }, { 0x0f, 0x00a4 }, { 0x10, 0x25ba }, { 0x11, 0x25c4 }, { 0x22, 0x00a8 },
	{ 0x27, 0x00b4 }, { 0x2c, 0x00b8 }, { 0x2d, 0x00ad }, { 0x41, 0x00c0 }, { 0x41, 0x00c1 },
	{ 0x41, 0x00c2 }, { 0x41, 0x00c3 }, { 0x43, 0x00a9 }, { 0x44, 0x00d0 }, { 0x45, 0x00c8 },
	{ 0x45, 0x00ca }, { 0x45, 0x00cb }, { 0x49, 0x00cc }, { 0x49, 0x00cd }, { 0x49, 0x00ce },
	{ 0x49, 0x00cf }, { 0x4b, 0x212a }, { 0x4f, 0x00d2 }, { 0x4f, 0x00d3 }, { 0x4f, 0x00d4 },
	{ 0x4f, 0x00d5 }, { 0x52, 0x00ae }, { 0x55, 0x00d9 }, { 0x55, 0x00da }, { 0x55, 0x00db },
	{ 0x59, 0x00dd }, { 0x5f, 0x23bd }, { 0x5f, 0xf804 }, { 0x61, 0x00e3 }, { 0x6f, 0x00f5 },
	{ 0x78, 0x00d7 }, { 0x79, 0x00fd }, { 0x7c, 0x00a6 }, { 0x8f, 0x212b }, { 0xe1, 0x03b2 },
	{ 0xe6, 0x03bc }, { 0xe8, 0x00d8 }, { 0xea, 0x2126 }, { 0xeb, 0x00f0 }, { 0xed, 0x00f8 },
	{ 0xee, 0x2208 }, { 0xfe, 0xfffd },
};
// One code point for each of the 256 cp437 glyphs plus 47 extras gives 303 pairs.
static_assert(256 + sizeof(default_font_extras) / sizeof(font_extra) == 303);
// In glyph order: the default map's set-up walks the table once beside
// the glyphs (con_set_default_unimap).
consteval bool font_extras_in_glyph_order()
{
	// Equal neighbours pass, because a glyph may have several extra codes; a smaller glyph after a
	// larger one fails.
	for (size_t i = 1; i < sizeof(default_font_extras) / sizeof(font_extra); i++)
		if (default_font_extras[i].glyph < default_font_extras[i - 1].glyph)
			return false;
	return true;
}
// An entry out of order would stall the single cursor in con_set_default_unimap: its glyph would
// already have been passed, so it and all entries after it would be left out.
static_assert(font_extras_in_glyph_order());

// VT100 special graphics: the bytes that differ from Latin-1.
struct graf_entry {
	u8 byte;
	u16 code;
};
constexpr graf_entry vt100_graphics[] = {
	{ 0x2b, 0x2192 }, { 0x2c, 0x2190 }, { 0x2d, 0x2191 }, { 0x2e, 0x2193 }, { 0x30, 0x2588 },
	{ 0x5f, 0x00a0 }, { 0x60, 0x25c6 }, { 0x61, 0x2592 }, { 0x62, 0x2409 }, { 0x63, 0x240c },
	{ 0x64, 0x240d }, { 0x65, 0x240a }, { 0x66, 0x00b0 }, { 0x67, 0x00b1 }, { 0x68, 0x2591 },
	{ 0x69, 0x240b }, { 0x6a, 0x2518 }, { 0x6b, 0x2510 }, { 0x6c, 0x250c }, { 0x6d, 0x2514 },
	{ 0x6e, 0x253c }, { 0x6f, 0x23ba }, { 0x70, 0x23bb }, { 0x71, 0x2500 }, { 0x72, 0x23bc },
	{ 0x73, 0x23bd }, { 0x74, 0x251c }, { 0x75, 0x2524 }, { 0x76, 0x2534 }, { 0x77, 0x252c },
	{ 0x78, 0x2502 }, { 0x79, 0x2264 }, { 0x7a, 0x2265 }, { 0x7b, 0x03c0 }, { 0x7c, 0x2260 },
	{ 0x7d, 0x00a3 }, { 0x7e, 0x00b7 },
};

// The local struct wraps the array so that it can be returned by value at compile time.
consteval auto build_translations()
{
	struct tables {
		u16 t[4][256];
	} r {};
	for (int b = 0; b < 256; b++) {
		r.t[LAT1_MAP][b] = static_cast<u16>(b);
		r.t[GRAF_MAP][b] = static_cast<u16>(b);
		r.t[IBMPC_MAP][b] = cp437[b];
		// User-map entries start in the 0xf000 range, which lookup turns straight into a glyph
		// number: byte 0x41 gives 0xf041 and then glyph 0x41, with no map consulted.
		r.t[USER_MAP][b] = static_cast<u16>(0xf000 + b);
	}
	// Runs after the identity fill, since it overwrites single bytes of that row: 0x71 changes
	// from itself to 0x2500.
	for (const graf_entry& e : vt100_graphics)
		r.t[GRAF_MAP][e.byte] = e.code;
	return r;
}
constexpr auto initial_translations = build_translations();

} // namespace

// The working copy of the tables. It holds zeros until translations_init runs, so each entry point
// that reads or replaces a row calls that first.
u16 con_translations[4][256] = {};

namespace {

bool translations_ready;

// Copies the built-in tables on the first call and does nothing later, so that a user table loaded
// in between is not overwritten.
void translations_init()
{
	if (translations_ready)
		return;
	memcpy(con_translations, initial_translations.t, sizeof(con_translations));
	translations_ready = true;
}

// The glyphs of 64 consecutive code points; 0xffff marks a slot with no glyph.
struct uni_leaf {
	u16 glyph[64];
};
struct uni_block {
	uni_leaf* leaf[32];
};

} // namespace

// A three-level map indexed by the top 5, middle 5 and low 6 bits of a 16-bit code point. For
// 0x2592 that is dir[4], leaf[22], glyph[18]. Null pointers at either upper level mean that the
// whole range is unmapped.
struct con_unimap {
	uni_block* dir[32];
	// Starts at 1 for the console the map was made for and rises by one for each console that
	// comes to share it. A map with more than one user must be replaced, not edited, when one
	// console changes its mapping.
	int refcount;
	// The wrapping sum of all insertions, independent of their order. It lets maps_equal reject
	// most differing maps without walking them.
	u32 checksum;
	// One table of 512 bytes per translation set, from glyph to byte. A table stays null when its
	// allocation failed, and inverse_translate then answers with the glyph number.
	u8* inverse[4];
	u16* inverse_uni;
	// Makes con_unimap_reset and con_add_unimap_pairs answer -EIO. The flag belongs to the map, so
	// it holds for every console sharing it.
	bool read_only;
};

namespace {

// The map that later consoles share as their default. This pointer holds no reference, so it must
// be cleared whenever that map is freed, emptied or about to be edited.
con_unimap* default_unimap;
// The set each console last asked for through con_translate_select; inverse_translate uses it to
// pick the matching inverse table.
u8 last_selected[MAX_NR_CONSOLES];

// Every entry of a map in code-point order: f(code, glyph) for each slot
// of each present leaf; a non-zero answer from f ends the walk with it.
template <typename F>
int for_each_entry(const con_unimap* m, F f)
{
	for (int i = 0; i < 32; i++) {
		if (!m->dir[i])
			continue;
		for (int j = 0; j < 32; j++) {
			const uni_leaf* l = m->dir[i]->leaf[j];
			if (!l)
				continue;
			// Unset slots are passed to f as 0xffff, so each callback has to filter them itself.
			for (int k = 0; k < 64; k++) {
				int r = f(static_cast<u16>((i << 11) | (j << 6) | k), l->glyph[k]);
				if (r)
					return r;
			}
		}
	}
	return 0;
}

// The caller must keep code at or below 0xffff, because a larger value would index past the 32
// entries of dir.
int map_glyph(const con_unimap* m, u32 code)
{
	const uni_block* b = m->dir[code >> 11];
	if (!b)
		return -4;
	const uni_leaf* l = b->leaf[(code >> 6) & 31];
	if (!l)
		return -4;
	u16 g = l->glyph[code & 63];
	// The limit of 512 also catches the 0xffff of an unset slot.
	return g < 512 ? g : -4;
}

// Returns a glyph from 0 to 511 or a negative reason: -1 for control codes, -2 for zero-width
// characters, -3 when there is no map, -4 when the map has no glyph.
int lookup(const con_unimap* m, u32 code)
{
	if (code > 0xffff)
		return -4;
	if (code < 0x20)
		return -1;
	if ((code >= 0x200b && code <= 0x200f) || code == 0xfeff)
		return -2;
	// Covers 0xf000 to 0xf1ff, the direct route to all 512 glyphs: 0xf141 gives glyph 0x141. It
	// comes before the null test so that it works without a map.
	if ((code & ~0x1ffu) == 0xf000)
		return code & 0x1ff;
	if (!m)
		return -3;
	return map_glyph(m, code);
}

void free_inverse(con_unimap* m)
{
	for (u8*& t : m->inverse) {
		kfree(t);
		t = nullptr;
	}
	kfree(m->inverse_uni);
	m->inverse_uni = nullptr;
}

// Drops all entries and inverse tables but keeps the map object, its refcount and its read_only
// flag, so consoles pointing at it stay valid.
void empty_map(con_unimap* m)
{
	for (uni_block*& b : m->dir) {
		if (!b)
			continue;
		for (uni_leaf* l : b->leaf)
			kfree(l);
		kfree(b);
		b = nullptr;
	}
	free_inverse(m);
	m->checksum = 0;
}

// Frees without looking at refcount; the caller must already have detached the last console.
void free_map(con_unimap* m)
{
	if (m == default_unimap)
		default_unimap = nullptr;
	empty_map(m);
	kfree(m);
}

// Adds or overwrites one entry, creating the block and leaf on demand. On -ENOMEM earlier entries
// stay, and a block just created remains attached, where empty_map will find it.
[[nodiscard]] int map_insert(con_unimap* m, u32 code, u16 glyph)
{
	if (code > 0xffff)
		return -EINVAL;
	uni_block*& b = m->dir[code >> 11];
	if (!b) {
		b = static_cast<uni_block*>(kzalloc(sizeof(uni_block), GFP_KERNEL));
		if (!b)
			return -ENOMEM;
	}
	uni_leaf*& l = b->leaf[(code >> 6) & 31];
	if (!l) {
		l = static_cast<uni_leaf*>(kmalloc(sizeof(uni_leaf), GFP_KERNEL));
		if (!l)
			return -ENOMEM;
		// Sets every slot to 0xffff, meaning unset. Zero would not do, as glyph 0 is a real glyph.
		memset(l->glyph, 0xff, sizeof(l->glyph));
	}
	l->glyph[code & 63] = glyph;
	// Glyph 0x41 at code 0x0041 adds 0x04100041.
	m->checksum += (static_cast<u32>(glyph) << 20) + code;
	return 0;
}

// Inverse tables: the first byte of 32 or more reaching a glyph wins.
void build_inverse(con_unimap* m, int set)
{
	if (!m->inverse[set]) {
		m->inverse[set] = static_cast<u8*>(kmalloc(512, GFP_KERNEL));
		if (!m->inverse[set])
			return;
	}
	u8* t = m->inverse[set];
	memset(t, 0, 512);
	for (int j = 0; j < 256; j++) {
		int g = lookup(m, con_translations[set][j]);
		// A slot holding 0 or a control byte may still be taken, a printable one may not. With the
		// default map and the Latin-1 set, byte 0x41 claims glyph 0x41 first, and byte 0xc0, shown
		// with the same glyph, leaves it alone.
		if (g >= 0 && g < 512 && t[g] < 32)
			t[g] = static_cast<u8>(j);
	}
}

void build_inverse_unicode(con_unimap* m)
{
	if (!m->inverse_uni) {
		m->inverse_uni = static_cast<u16*>(kmalloc(512 * sizeof(u16), GFP_KERNEL));
		if (!m->inverse_uni)
			return;
	}
	u16* t = m->inverse_uni;
	memset(t, 0, 512 * sizeof(u16));
	(void)for_each_entry(m, [t](u16 code, u16 g) {
		// The walk is in code-point order, so the lowest code from 32 up wins: glyph 0xe6 gets
		// 0x00b5 rather than 0x03bc.
		if (g < 512 && t[g] < 32)
			t[g] = code;
		return 0;
	});
}

void build_all_inverse(con_unimap* m)
{
	for (int set = 0; set < 4; set++)
		build_inverse(m, set);
	build_inverse_unicode(m);
}

bool maps_equal(const con_unimap* a, const con_unimap* b)
{
	if (a->checksum != b->checksum)
		return false;
	for (int i = 0; i < 32; i++) {
		// Negation reduces both pointers to present or absent, so maps with different shapes are
		// told apart before anything is dereferenced.
		if (!a->dir[i] != !b->dir[i])
			return false;
		if (!a->dir[i])
			continue;
		for (int j = 0; j < 32; j++) {
			const uni_leaf* la = a->dir[i]->leaf[j];
			const uni_leaf* lb = b->dir[i]->leaf[j];
			if (!la != !lb)
				return false;
			if (la && memcmp(la, lb, sizeof(uni_leaf)))
				return false;
		}
	}
	return true;
}

// An identical map on another console replaces the console's new one.
bool unimap_share(vc_record* vc, con_unimap* m)
{
	for (int i = 0; i < MAX_NR_CONSOLES; i++) {
		vc_record* o = vc_cons[i].d;
		if (!o || o == vc || !*o->uni_pagedir_loc)
			continue;
		con_unimap* q = *o->uni_pagedir_loc;
		if (q == m || !maps_equal(q, m))
			continue;
		// The reference on the found map is taken before the one on m is given up. After a true
		// result m may be freed, so callers must read the console's map pointer again.
		q->refcount++;
		*vc->uni_pagedir_loc = q;
		m->refcount--;
		if (m->refcount <= 0)
			free_map(m);
		return true;
	}
	return false;
}

con_unimap* new_map()
{
	auto* m = static_cast<con_unimap*>(kzalloc(sizeof(con_unimap), GFP_KERNEL));
	if (m)
		m->refcount = 1;
	return m;
}

} // namespace

// The result points at the live table, so a later change of the user map shows through it.
const u16* con_translate_select(int set, vc_record* vc)
{
	translations_init();
	if (set < 0 || set > 3)
		set = LAT1_MAP;
	last_selected[vc->number] = static_cast<u8>(set);
	return con_translations[set];
}

int con_unicode_to_font(vc_record* vc, u32 code)
{
	return lookup(vc->uni_pagedir_loc ? *vc->uni_pagedir_loc : nullptr, code);
}

// Without a map or without the needed inverse table the glyph number itself is returned; a glyph
// outside 0 to 511 gives 0.
u16 inverse_translate(vc_record* vc, int glyph, int want_unicode)
{
	if (glyph < 0 || glyph >= 512)
		return 0;
	con_unimap* m = *vc->uni_pagedir_loc;
	if (!m)
		return static_cast<u16>(glyph);
	if (want_unicode)
		return m->inverse_uni ? m->inverse_uni[glyph] : static_cast<u16>(glyph);
	const u8* t = m->inverse[last_selected[vc->number]];
	return t ? t[glyph] : static_cast<u16>(glyph);
}

u32 con_byte_to_unicode(u8 byte)
{
	translations_init();
	u16 c = con_translations[USER_MAP][byte];
	// An entry still at its direct-to-font value stands for the byte itself: byte 0xe9 reads
	// 0xf0e9 and gives 0xe9.
	return c == 0xf000 + byte ? byte : c;
}

// Scans from byte 0, so the lowest matching byte wins; -1 means that the user map cannot express
// the code.
int con_unicode_to_byte(u32 code)
{
	translations_init();
	for (int b = 0; b < 256; b++) {
		u16 c = con_translations[USER_MAP][b];
		if (c == code || (c == 0xf000 + b && code == static_cast<u32>(b)))
			return b;
	}
	return -1;
}

void con_user_maps_refresh()
{
	for (int i = 0; i < MAX_NR_CONSOLES; i++) {
		vc_record* vc = vc_cons[i].d;
		if (!vc || !*vc->uni_pagedir_loc)
			continue;
		con_unimap* m = *vc->uni_pagedir_loc;
		bool seen = false;
		// Consoles share maps, so an earlier console with the same map means that its tables have
		// just been rebuilt.
		for (int j = 0; j < i && !seen; j++)
			seen = vc_cons[j].d && *vc_cons[j].d->uni_pagedir_loc == m;
		if (seen)
			continue;
		build_inverse(m, USER_MAP);
		build_inverse_unicode(m);
	}
}

int con_get_trans_bytes(user_ptr<u8> user_area)
{
	translations_init();
	vc_record* fg = vc_cons[fg_console].d;
	for (int i = 0; i < 256; i++) {
		int g = fg ? con_unicode_to_font(fg, con_translations[USER_MAP][i]) : -1;
		// A glyph of 256 or more does not fit the byte and is reported as 0, as is a byte with no
		// glyph.
		u8 b = (g >= 0 && g < 256) ? static_cast<u8>(g) : 0;
		if (put_user(b, user_area + i))
			return -EFAULT;
	}
	return 0;
}

int con_set_trans_bytes(user_ptr<const u8> user_area)
{
	translations_init();
	u8 bytes[256];
	// Copied whole before the table is touched, so a fault leaves the old translation in force.
	if (copy_in(bytes, user_area, sizeof(bytes)))
		return -EFAULT;
	for (int i = 0; i < 256; i++)
		con_translations[USER_MAP][i] = static_cast<u16>(0xf000 | bytes[i]);
	con_user_maps_refresh();
	return 0;
}

int con_get_trans_unicode(user_ptr<u16> user_area)
{
	translations_init();
	return copy_out(user_area, con_translations[USER_MAP], 256) ? -EFAULT : 0;
}

int con_set_trans_unicode(user_ptr<const u16> user_area)
{
	translations_init();
	u16 t[256];
	if (copy_in(t, user_area, 256))
		return -EFAULT;
	memcpy(con_translations[USER_MAP], t, sizeof(t));
	con_user_maps_refresh();
	return 0;
}

void con_unimap_drop(vc_record* vc)
{
	con_unimap* m = *vc->uni_pagedir_loc;
	if (!m)
		return;
	*vc->uni_pagedir_loc = nullptr;
	if (--m->refcount <= 0)
		free_map(m);
}

// Leaves the console with an empty map that no other console uses.
int con_unimap_reset(vc_record* vc)
{
	con_unimap* m = *vc->uni_pagedir_loc;
	if (m && m->read_only)
		return -EIO;
	// A shared map must not be emptied under its other users, so this console moves to a new one.
	if (!m || m->refcount > 1) {
		con_unimap* n = new_map();
		if (!n)
			return -ENOMEM;
		if (m)
			m->refcount--;
		*vc->uni_pagedir_loc = n;
		return 0;
	}
	empty_map(m);
	// An emptied map can no longer serve as the default.
	if (m == default_unimap)
		default_unimap = nullptr;
	return 0;
}

int con_add_unimap_pairs(vc_record* vc, unsigned count, user_ptr<const unipair> user_pairs)
{
	con_unimap* m = *vc->uni_pagedir_loc;
	if (m && m->read_only)
		return -EIO;
	if (!count)
		return 0;
	if (!m) {
		// A console whose default map could not be built gets an empty
		// map of its own to add to.
		m = new_map();
		if (!m)
			return -ENOMEM;
		*vc->uni_pagedir_loc = m;
	} else if (m->refcount > 1) {
		con_unimap* old = m;
		con_unimap* n = new_map();
		if (!n)
			return -ENOMEM;
		// Copies the shared map before editing, skipping unset slots so that leaves without any
		// glyph are not created.
		int err = for_each_entry(old, [n](u16 code, u16 g) { return g == 0xffff ? 0 : map_insert(n, code, g); });
		if (err) {
			// The copy is not attached yet, so a failure leaves the console on its old map.
			free_map(n);
			return err;
		}
		old->refcount--;
		*vc->uni_pagedir_loc = n;
		m = n;
	} else if (m == default_unimap) {
		default_unimap = nullptr;
	}
	int err = 0;
	for (unsigned i = 0; i < count; i++) {
		unipair p;
		if (copy_in(&p, user_pairs + i))
			return -EFAULT;
		int e = map_insert(m, p.unicode, p.fontpos);
		// A failed pair does not stop the rest; the last error is reported at the end.
		if (e)
			err = e;
	}
	// Once shared, m may be gone, so the inverse tables are built only when the console kept it.
	if (!unimap_share(vc, m))
		build_all_inverse(m);
	return err;
}

// Counts every mapped code point but copies at most room pairs. With room for 100 and 120 mapped,
// 100 are copied, the count says 120 and the result is -ENOMEM, so the caller can retry with more
// room.
int con_list_unimap_pairs(vc_record* vc, unsigned room, user_ptr<u16> user_count, user_ptr<unipair> user_pairs)
{
	con_unimap* m = *vc->uni_pagedir_loc;
	unsigned total = 0;
	if (m) {
		int err = for_each_entry(m, [&](u16 code, u16 g) {
			if (g >= 512)
				return 0;
			if (total < room) {
				unipair p { code, g };
				if (copy_out(user_pairs + total, p))
					return -EFAULT;
			}
			total++;
			return 0;
		});
		if (err)
			return err;
	}
	if (put_user(static_cast<u16>(total), user_count))
		return -EFAULT;
	return total > room ? -ENOMEM : 0;
}

int con_set_default_unimap(vc_record* vc)
{
	con_unimap* cur = *vc->uni_pagedir_loc;
	if (default_unimap) {
		if (cur == default_unimap)
			return 0;
		// The new reference comes first, then the old map is released.
		default_unimap->refcount++;
		*vc->uni_pagedir_loc = default_unimap;
		if (cur && --cur->refcount <= 0)
			free_map(cur);
		return 0;
	}
	int err = con_unimap_reset(vc);
	if (err)
		return err;
	con_unimap* m = *vc->uni_pagedir_loc;
	// Each glyph's own code, then its extra codes in table order.
	const font_extra* x = default_font_extras;
	const font_extra* const x_end = x + sizeof(default_font_extras) / sizeof(font_extra);
	for (int g = 0; g < 256; g++) {
		int e = map_insert(m, cp437[g], static_cast<u16>(g));
		if (e)
			err = e;
		// The cursor only moves forward: at glyph 0x41 it consumes four extras and then waits for
		// glyph 0x43.
		for (; x != x_end && x->glyph == g; x++) {
			e = map_insert(m, x->code, static_cast<u16>(g));
			if (e)
				err = e;
		}
	}
	if (unimap_share(vc, m)) {
		// Another console already had these entries; its map becomes the default, and m must not
		// be used any more.
		default_unimap = *vc->uni_pagedir_loc;
	} else {
		build_all_inverse(m);
		default_unimap = m;
	}
	return err;
}

int con_copy_unimap(vc_record* dst, vc_record* src)
{
	con_unimap* m = *src->uni_pagedir_loc;
	if (!m)
		return -EINVAL;
	// Must precede the drop: if both consoles use the same map there is nothing to change.
	if (*dst->uni_pagedir_loc == m)
		return 0;
	// The source console still holds m, so releasing the target's old map cannot free it.
	con_unimap_drop(dst);
	m->refcount++;
	*dst->uni_pagedir_loc = m;
	return 0;
}

void con_unimap_protect(vc_record* vc, bool read_only)
{
	if (*vc->uni_pagedir_loc)
		(*vc->uni_pagedir_loc)->read_only = read_only;
}

int con_unimap_users(vc_record* vc)
{
	con_unimap* m = *vc->uni_pagedir_loc;
	return m ? m->refcount : 0;
}

// The first console without a map builds the default, and the following ones share it.
void vt_unimaps_init()
{
	translations_init();
	for (int i = 0; i < MAX_NR_CONSOLES; i++) {
		vc_record* vc = vc_cons[i].d;
		if (vc && !*vc->uni_pagedir_loc)
			(void)con_set_default_unimap(vc);
	}
}
