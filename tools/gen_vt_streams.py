"""Writes seeded byte streams of printable text, UTF-8, controls and
escape sequences, and for each the 80x25 screen that pyte (an independent
terminal emulator) shows after it, as glyph bytes of the console's default
font (code page 437; U+FFFD's glyph 0xfe for characters the font lacks).

The generator feeds pyte item by item and looks at its cursor before
choosing the next item, so that it only emits what both terminals define
alike: pyte clamps vertical moves to the scrolling margins and keeps a
cursor one past the last column after a write there, where the console
keeps a pending wrap; such states get only the items on which both agree.

OUTDIR/streams.bin holds the cases one after the other: seed (u32), stream
length (u32), the stream, the 2000-byte screen, then the cursor column and
line (one byte each; a cursor past the last column shows in it)."""
import os
import random
import struct
import sys

import pyte

COLS, ROWS = 80, 25

# Characters drawn, with what they become on the console's font.
ASCII = [chr(c) for c in range(0x20, 0x7f)]
LATIN = list("éüñÄß£½°±¿ÇÑ")
BOX = list("─│┌┐└┘█░▒")
EXTRA_GLYPHS = {"\u00c0": 0x41, "\u00a9": 0x43, "\u2126": 0xea, "\u00d7": 0x78}
MISSING = ["\u0100", "\u20ac", "\u015e"]          # not in the font: U+FFFD's glyph
WIDE = ["\u4e00", "\uac00", "\uff01"]             # double width, not in the font
REPLACEMENT_GLYPH = 0xfe


def glyph(ch):
    if ch in ("", " "):
        return 0x20
    if ch in EXTRA_GLYPHS:
        return EXTRA_GLYPHS[ch]
    try:
        b = ch.encode("cp437")
        if len(b) == 1 and b[0] >= 0x20:
            return b[0]
    except UnicodeEncodeError:
        pass
    return REPLACEMENT_GLYPH


class Gen:
    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.screen = pyte.Screen(COLS, ROWS)
        self.stream = pyte.ByteStream(self.screen)
        self.out = bytearray()
        self.saved = False

    def feed(self, data):
        if isinstance(data, str):
            data = data.encode("utf-8")
        self.out += data
        self.stream.feed(data)

    # State seen through pyte.
    @property
    def x(self):
        return self.screen.cursor.x

    @property
    def y(self):
        return self.screen.cursor.y

    def pending(self):
        return self.x >= COLS

    def margins(self):
        m = self.screen.margins
        return (m.top, m.bottom) if m else (0, ROWS - 1)

    def full_margins(self):
        return self.margins() == (0, ROWS - 1)

    def decom(self):
        return (6 << 5) in self.screen.mode

    def below_region(self):
        return self.y > self.margins()[1]

    def above_region(self):
        return self.y < self.margins()[0]

    def csi(self, params, final):
        self.feed("\x1b[" + ";".join(str(p) for p in params) + final)

    # Items.
    def text(self):
        for _ in range(self.rng.randint(1, 24)):
            if self.pending() and self.below_region():
                return
            r = self.rng.random()
            if r < 0.75:
                ch = self.rng.choice(ASCII)
            elif r < 0.83:
                ch = self.rng.choice(LATIN)
            elif r < 0.88:
                ch = self.rng.choice(BOX)
            elif r < 0.91:
                ch = self.rng.choice(list(EXTRA_GLYPHS))
            elif r < 0.94:
                ch = self.rng.choice(MISSING)
            else:
                if self.pending() or self.x > COLS - 3:
                    continue
                ch = self.rng.choice(WIDE)
            self.feed(ch)

    def bad_utf8(self):
        if self.pending() or self.x > COLS - 3:
            return
        choice = self.rng.randrange(3)
        if choice == 0:
            self.feed(b"\xfe")
        elif choice == 1:
            self.feed(b"\xc3A")
        else:
            self.feed(b"\xe2\x94B")

    def vertical_ok(self, new_console_y, new_pyte_y):
        return new_console_y == new_pyte_y

    def console_vmove(self, dy):
        top, bottom = self.margins()
        lo, hi = (top, bottom) if self.decom() else (0, ROWS - 1)
        return max(lo, min(hi, self.y + dy))

    def pyte_vmove(self, dy):
        top, bottom = self.margins()
        if dy < 0:
            return max(self.y + dy, top)
        return min(self.y + dy, bottom)

    def item(self):
        rng = self.rng
        r = rng.random()
        if r < 0.34:
            return self.text()
        if self.pending():
            # Only a carriage return or an absolute move leave the
            # pending wrap alike in both terminals.
            if rng.random() < 0.5:
                self.feed("\r")
            else:
                self.cup()
            return
        k = rng.randrange(24)
        if k == 0:
            self.feed("\r")
        elif k in (1, 2):
            if not self.below_region():
                self.feed(rng.choice(["\n", "\x0b", "\x0c", "\x1bD"]))
        elif k == 3:
            if not self.above_region():
                self.feed("\x1bM")
        elif k == 4:
            self.feed("\b" * rng.randint(1, 3))
        elif k == 5:
            self.feed("\t")
        elif k == 6:
            self.cup()
        elif k == 7:
            n = rng.randint(0, 6)
            final = rng.choice("ABEF")
            dy = -(n or 1) if final in "AF" else (n or 1)
            if self.console_vmove(dy) == self.pyte_vmove(dy):
                self.csi([n] if n else [], final)
        elif k == 8:
            n = rng.randint(0, 12)
            self.csi([n] if n else [], rng.choice("CDa"))
        elif k == 9:
            self.csi([rng.randint(1, COLS)], "G")
        elif k == 10:
            if self.decom() and self.screen.margins is None:
                return      # pyte cannot place a line in origin mode without margins
            top, bottom = self.margins()
            if self.decom():
                line = rng.randint(1, bottom - top + 1)
            else:
                line = rng.randint(1, ROWS)
            self.csi([line], "d")
        elif k == 11:
            self.csi([rng.choice([0, 1, 2])], "J")
        elif k == 12:
            self.csi([rng.choice([0, 1, 2])], "K")
        elif k == 13:
            # pyte's inserts leave a cell past the right edge in its line,
            # which a delete would pull back in: drop such cells first.
            line = self.screen.buffer[self.y]
            for key in [key for key in line if key >= COLS]:
                del line[key]
            self.csi([rng.randint(1, 10)], rng.choice("X@P"))
        elif k == 14:
            top, bottom = self.margins()
            if top <= self.y <= bottom:
                room = bottom - self.y          # lines below the cursor in the region
                if room >= 1:
                    # pyte moves only lines that its sparse buffer holds
                    # (an absent line does not overwrite its target):
                    # make every line present first.
                    for line in range(ROWS):
                        self.screen.buffer[line]
                    self.csi([rng.randint(1, room)], rng.choice("LM"))
                    self.feed("\r")
        elif k == 15:
            if rng.random() < 0.6:
                top = rng.randint(1, ROWS - 1)
                bottom = rng.randint(top + 1, ROWS)
                self.csi([top, bottom], "r")
            else:
                self.csi([1, ROWS], "r")
        elif k == 16:
            self.feed("\x1b[?6h" if not self.decom() else "\x1b[?6l")
        elif k == 17:
            params = [rng.choice([0, 1, 2, 4, 5, 7, 22, 24, 27, 31, 32, 44, 39, 49]) for _ in range(rng.randint(1, 4))]
            self.csi(params, "m")
        elif k == 18:
            if self.decom() or not self.full_margins():
                return
            if not self.saved:
                self.feed("\x1b7")
                self.saved = True
            else:
                self.feed("\x1b8")
                self.saved = False
        elif k == 19:
            self.feed(rng.choice(["\x1bH", "\x1b[g", "\x1b[3g"]))
        elif k == 20:
            self.feed(rng.choice(["\x1b[4h", "\x1b[4l"]))
        elif k == 21:
            self.bad_utf8()
        elif k == 22:
            if rng.random() < 0.15:
                self.feed("\x1bc")
                self.saved = False
        elif k == 23:
            if self.x == 0 and not self.below_region():
                self.feed("\x1bE")

    def cup(self):
        rng = self.rng
        top, bottom = self.margins()
        if self.decom():
            line = rng.randint(1, bottom - top + 1)
        else:
            line = rng.randint(1, ROWS)
        self.csi([line, rng.randint(1, COLS)], rng.choice("Hf"))

    def run(self, items):
        self.feed("\x1bc")
        for _ in range(items):
            self.item()
        # Leave a scrolling region and origin mode off so that the next
        # case starts alike (its reset clears both anyway).
        return bytes(self.out)

    def screen_bytes(self):
        out = bytearray()
        for y in range(ROWS):
            line = self.screen.buffer[y]
            for x in range(COLS):
                out.append(glyph(line[x].data))
        return bytes(out)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    outdir = sys.argv[1]
    first = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 12
    os.makedirs(outdir, exist_ok=True)
    out = bytearray()
    for n in range(count):
        seed = first + n
        g = Gen(seed)
        data = g.run(400)
        out += struct.pack("<II", seed, len(data)) + data + g.screen_bytes()
        out += bytes([min(g.x, COLS - 1), g.y])
    with open(os.path.join(outdir, "streams.bin"), "wb") as f:
        f.write(out)

if __name__ == "__main__":
    main()
