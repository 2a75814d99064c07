// Console character maps: the four 8-bit translation tables (Latin-1,
// VT100 graphics, IBM PC, user) shared by all consoles, and the per-console
// unicode maps from code points to font glyphs, shared between consoles
// with equal contents.
#pragma once
#include <zuvex/types.h>
#include <zuvex/user_ptr.h>

struct vc_record;

struct unipair {
	u16 unicode;
	u16 fontpos;
};
static_assert(sizeof(unipair) == 4);

// The unimap request records.
struct unimapdesc {
	u16 entry_ct;
	u16 pad;
	user_ptr<unipair> entries;
};
static_assert(sizeof(unimapdesc) == 8);
struct unimapinit {
	u16 advised_hashsize, advised_hashstep, advised_hashlevel;
};
static_assert(sizeof(unimapinit) == 6);

extern u16 con_translations[4][256];

// The inverse-table kinds of inverse_translate.
[[nodiscard]] const u16* con_translate_select(int set, vc_record* vc);
// Glyph of a code point: >= 0, or -1 control, -2 nothing to display,
// -3 no map, -4 no glyph.
[[nodiscard]] int con_unicode_to_font(vc_record* vc, u32 code);
[[nodiscard]] u16 inverse_translate(vc_record* vc, int glyph, int want_unicode);
[[nodiscard]] u32 con_byte_to_unicode(u8 byte);
[[nodiscard]] int con_unicode_to_byte(u32 code);
[[nodiscard]] int con_get_trans_bytes(user_ptr<u8> user_area);
[[nodiscard]] int con_set_trans_bytes(user_ptr<const u8> user_area);
[[nodiscard]] int con_get_trans_unicode(user_ptr<u16> user_area);
[[nodiscard]] int con_set_trans_unicode(user_ptr<const u16> user_area);
void con_user_maps_refresh();
[[nodiscard]] int con_unimap_reset(vc_record* vc);
[[nodiscard]] int con_add_unimap_pairs(vc_record* vc, unsigned count, user_ptr<const unipair> user_pairs);
[[nodiscard]] int con_list_unimap_pairs(vc_record* vc, unsigned room, user_ptr<u16> user_count,
	user_ptr<unipair> user_pairs);
[[nodiscard]] int con_set_default_unimap(vc_record* vc);
[[nodiscard]] int con_copy_unimap(vc_record* dst, vc_record* src);
void con_unimap_drop(vc_record* vc);
void con_unimap_protect(vc_record* vc, bool read_only);
void vt_unimaps_init();
// Reference count of a console's unicode map (0 without one).
[[nodiscard]] int con_unimap_users(vc_record* vc);
