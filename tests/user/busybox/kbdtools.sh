#!/bin/sh
# Debian's kbd font and map tools with console-data's fonts and maps:
# setfont loads a font and its unicode table, loadunimap and mapscrn load
# and save unicode and screen maps, screendump reads a screen back.  What
# the kernel took is read back through the tools' own save options and
# through the glyphs /dev/vcs* shows for written text.  The output between
# the markers is compared with kbdtools-expected.txt.
mount -t proc proc /proc
mount -t sysfs sysfs /sys
for i in 0 1 2 3 4 5; do mknod /dev/tty$i c 4 $i; done
for i in 1 2 3 4 5; do mknod /dev/vcs$i c 7 $i; mknod /dev/vcsa$i c 7 $((128 + i)); done
cd /tmp
for f in /data/*.gz; do gunzip -c $f > /tmp/$(basename $f .gz); done

# The glyph console $1 shows in its first cell for the text $2 (UTF-8
# mode, after a reset).
glyph() {
	printf '\033c\033%%G'"$2" > /dev/tty$1
	dd if=/dev/vcs$1 bs=1 count=1 2>/dev/null | od -An -tx1 | tr -d ' '
}
# A table of unicode pairs ("position code-point" lines, either tool's
# format, "A-B idem" ranges expanded) as sorted decimal pairs.  A code
# point has one glyph: a later line naming it again moves it.
pairs() {
	awk 'function h(s,  i, c, v) { s = tolower(s); sub(/^0x/, "", s); sub(/^u\+/, "", s); v = 0
		for (i = 1; i <= length(s); i++) { c = index("0123456789abcdef", substr(s, i, 1)); if (!c) return -1; v = v * 16 + c - 1 }
		return v }
	/^#/ || NF < 2 { next }
	$2 == "idem" { split($1, r, "-"); for (p = h(r[1]); p <= h(r[2]); p++) g[p] = p; next }
	{ p = h($1); for (i = 2; i <= NF; i++) { if ($i ~ /^#/) break; g[h($i)] = p } }
	END { for (u in g) print g[u], u }' "$1" | sort -n -k1 -k2
}

echo "=== kbdtools begin"
# Before any load every console has the default map: U+2248 is the
# cp437 glyph 0xf7, U+00E9 0x82.
echo "default: $(glyph 2 '\342\211\210') $(glyph 3 '\303\251')"
setfont -C /dev/tty2 /tmp/lat1u-16.psf; echo "setfont $?"
loadunimap -C /dev/tty2 -o /tmp/u2; echo "loadunimap -o $?"
psfgettable /tmp/lat1u-16.psf /tmp/t2 >/dev/null; echo "psfgettable $?"
pairs /tmp/u2 > /tmp/u2.pairs
pairs /tmp/t2 > /tmp/t2.pairs
cmp -s /tmp/u2.pairs /tmp/t2.pairs && echo "console 2 map = font table ($(wc -l < /tmp/t2.pairs) pairs)" ||
	{ echo "console 2 map differs from the font table:"; diff /tmp/t2.pairs /tmp/u2.pairs | head; }
# The font's own glyphs on console 2 (U+2248 at 0x01, U+FFFD at 0x00 for
# a code point the font lacks, direct glyphs U+F000+b); console 3 keeps
# the default map.
echo "font: $(glyph 2 '\342\211\210') $(glyph 2 '\320\200') $(glyph 2 '\357\202\242') $(glyph 3 '\342\211\210')"
# Saving the font: the dummy display draws no glyphs and fills none, so
# the saved font is a bare header of zero glyphs.
setfont -C /dev/tty2 -o /tmp/old.psf 2>/dev/null; echo "setfont -o $?"
echo "saved font: $(wc -c < /tmp/old.psf) bytes, $(od -An -tu4 -j16 -N4 /tmp/old.psf | tr -d ' ') glyphs"
# A unicode map of its own on console 3.
loadunimap -C /dev/tty3 /tmp/iso01.sfm; echo "loadunimap $?"
loadunimap -C /dev/tty3 -o /tmp/u3; echo "loadunimap -o $?"
pairs /tmp/u3 > /tmp/u3.pairs
pairs /tmp/iso01.sfm > /tmp/sfm.pairs
cmp -s /tmp/u3.pairs /tmp/sfm.pairs && echo "console 3 map = iso01.sfm ($(wc -l < /tmp/sfm.pairs) pairs)" ||
	{ echo "console 3 map differs from iso01.sfm:"; diff /tmp/sfm.pairs /tmp/u3.pairs | head; }
echo "iso01: $(glyph 3 '\303\251') $(glyph 3 '\342\230\272') $(glyph 2 '\303\251')"
# Console 4 loads the same font and shares console 2's map; its own
# change afterwards leaves console 2's as it was.
setfont -C /dev/tty4 /tmp/lat1u-16.psf; echo "setfont 4 $?"
loadunimap -C /dev/tty4 -o /tmp/u4
cmp -s /tmp/u2 /tmp/u4 && echo "console 4 map = console 2 map" || echo "console 4 map differs"
loadunimap -C /dev/tty4 /tmp/iso01.sfm; echo "loadunimap 4 $?"
loadunimap -C /dev/tty2 -o /tmp/u2b
cmp -s /tmp/u2 /tmp/u2b && echo "console 2 map kept" || echo "console 2 map changed"
echo "after the change: $(glyph 4 '\342\211\210') $(glyph 2 '\342\211\210')"
# A screen map: mapscrn's saved table is the file's, and the user map
# (G0 = ESC ( K, 8-bit mode) draws 0xa2 as 0x9b.
mapscrn -C /dev/tty2 /data/cp437_to_iso01.trans; echo "mapscrn $?"
mapscrn -C /dev/tty2 -o /tmp/m2; echo "mapscrn -o $?"
awk 'function h(s,  i, c, v) { s = tolower(s); sub(/^0x/, "", s); v = 0
		for (i = 1; i <= length(s); i++) { c = index("0123456789abcdef", substr(s, i, 1)); v = v * 16 + c - 1 }
		return v }
	BEGIN { for (i = 0; i < 256; i++) m[i] = i }
	/^#/ || NF < 2 { next }
	{ m[h($1)] = h($2) }
	END { for (i = 0; i < 256; i++) printf "%02x\n", m[i] }' /data/cp437_to_iso01.trans > /tmp/m2.want
od -An -v -tx1 /tmp/m2 | tr -s ' ' '\n' | grep . > /tmp/m2.got
cmp -s /tmp/m2.want /tmp/m2.got && echo "screen map = cp437_to_iso01.trans" || { echo "screen map differs:"; diff /tmp/m2.want /tmp/m2.got | head; }
printf '\033c\033%%@\033(K\242\033(B' > /dev/tty2
echo "user map: $(dd if=/dev/vcs2 bs=1 count=1 2>/dev/null | od -An -tx1 | tr -d ' ')"
printf '\033c\033%%Ghello screen\r\n' > /dev/tty2
screendump 2 | head -1; echo "screendump $?"
echo "=== kbdtools end"
exec /bin/zexit 0
