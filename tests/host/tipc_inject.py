"""Crafted and mutated TIPC frames that the hub of tests/host/tipc-net-test
sends to guest 1 in guest 2's name.

The frames follow the header layout of the kernel's zuvex/net/tipc_msg.h:
fifteen 32-bit big-endian words at most, word 0 holding the version (bits
29-31), the user (25-28), the header size in words (21-24), the
non-sequenced bit (20) and the message size (0-16); word 1 the type
(29-31) and the reroute count (21-24); word 2 the acknowledgement (16-31)
and the sequence number (0-15); word 3 the previous node.  Sequenced
messages of guest 2 are numbered from the last one guest 2 sent guest 1.
"""
import random
import struct
import threading
import time

ETH_TIPC, ETH_MARK = 0x88CA, 0x88B5
# Users and types.
DATA_LOW, BCAST_PROTOCOL, MSG_BUNDLER, LINK_PROTOCOL = 0, 5, 6, 7
ROUTE_DISTRIBUTOR, CHANGEOVER_PROTOCOL, NAME_DISTRIBUTOR, MSG_FRAGMENTER, LINK_CONFIG = 9, 10, 11, 12, 13
NAMED_MSG, DIRECT_MSG = 2, 3
STATE_MSG, RESET_MSG = 0, 1
ORIGINAL_MSG = 1
FIRST_FRAGMENT, FRAGMENT, LAST_FRAGMENT = 0, 1, 2
INT_H, LONG_H, PROTO_SIZE = 40, 40, 56
MUTATIONS, BATCH = 10000, 16
# Users whose messages a link numbers (data, bundles, connection manager,
# routes, changeover, names, fragments).
SEQUENCED = {0, 1, 2, 3, 6, 8, 9, 10, 11, 12}


def addr(n):
    return (1 << 24) | (1 << 12) | n


def mac(n):
    return bytes.fromhex("5254001234%02x" % n)


def words_of(tipc):
    n = min(len(tipc), 60) // 4
    return list(struct.unpack(">%dI" % n, tipc[:4 * n]))


class Injector:
    def __init__(self, hub, seed):
        self.hub = hub
        self.rng = random.Random(seed * 7919 + 44)
        self.kept = []             # guest 2's TIPC frames (without Ethernet header), the newest last
        self.next_seq = 1          # guest 1's next sequence number from guest 2
        self.ack = 0               # guest 2's last acknowledgement of guest 1's
        self.session = 0           # guest 2's link session
        self.session1 = 0          # guest 1's
        self.next_seq1 = 1         # guest 2's next sequence number from guest 1
        self.net_id = 4711
        self.last_config = None    # guest 2's last link request, as it sent it
        self.answered = threading.Event()
        self.mark = 0
        self.counts = {}           # phase -> [frames, batches not answered]
        self.table_frames = []
        self.after = None          # once the mutations are in: (guest, destination, user, type) -> frames

    # Called by the hub's relay with its lock held: True when the frame
    # is an answer of guest 1's and goes no further.
    def seen(self, src, frame):
        etype = struct.unpack(">H", frame[12:14])[0] if len(frame) >= 14 else 0
        if self.after is not None and etype == ETH_TIPC and len(frame) >= 14 + 8:
            w = words_of(bytes(frame[14:]))
            dnode = w[7] if len(w) > 7 and (w[0] >> 21) & 15 > 6 else 0
            key = (src, frame[:6].hex(":"), (w[0] >> 25) & 15, w[1] >> 29 if len(w) > 1 else 0,
                   "%d.%d.%d" % (dnode >> 24, (dnode >> 12) & 0xFFF, dnode & 0xFFF))
            now = time.time() - self.after_start
            c = self.after.setdefault(key, [0, now, now, set()])
            c[0] += 1
            c[2] = now
            if (w[0] >> 25) & 15 == LINK_PROTOCOL and len(w) > 5 and len(c[3]) < 8:
                c[3].add(w[5] >> 16)
        if etype == ETH_MARK and src == 1:
            if len(frame) >= 18 and struct.unpack(">I", frame[14:18])[0] == self.mark:
                self.answered.set()
            return True
        if src == 1 and etype == ETH_TIPC and len(frame) >= 14 + 24:
            w = words_of(bytes(frame[14:]))
            user1 = (w[0] >> 25) & 15
            if user1 == LINK_PROTOCOL and len(w) > 5:
                self.session1 = w[5] >> 16
            elif user1 in SEQUENCED and not (w[0] >> 20) & 1:
                self.next_seq1 = ((w[2] & 0xFFFF) + 1) & 0xFFFF
            return False
        if src != 2 or etype != ETH_TIPC or len(frame) < 14 + 24:
            return False
        tipc = bytes(frame[14:])
        w = words_of(tipc)
        user, non_seq = (w[0] >> 25) & 15, (w[0] >> 20) & 1
        if len(self.kept) < 4000:
            self.kept.append(tipc)
        else:
            self.kept[self.rng.randrange(len(self.kept))] = tipc
        if user == LINK_CONFIG and len(w) > 4:
            self.net_id = w[4]
            self.last_config = tipc
        if frame[:6] != mac(1):
            return False
        if user == LINK_PROTOCOL and len(w) > 5:
            self.session = w[5] >> 16
            self.ack = w[2] >> 16
        elif user in SEQUENCED and not non_seq:
            self.next_seq = ((w[2] & 0xFFFF) + 1) & 0xFFFF
            self.ack = w[2] >> 16
        return False

    # Headers.
    def header(self, user, mtype, hsize, size, seq=None, non_seq=0, src=2, dst=1):
        w = [0] * (max(hsize, 24) // 4)
        w[0] = (2 << 29) | (user << 25) | ((hsize >> 2) << 21) | (non_seq << 20) | (size & 0x1FFFF)
        w[1] = mtype << 29
        w[2] = (self.ack << 16) | ((self.next_seq if seq is None else seq) & 0xFFFF)
        w[3] = addr(src)
        if len(w) > 7:
            w[6] = addr(src)
            w[7] = addr(dst)
        return w

    @staticmethod
    def pack(w, data=b""):
        return struct.pack(">%dI" % len(w), *w) + data

    def seq_msg(self, user, mtype, data, hsize=INT_H, extra=None):
        """A sequenced message of guest 2's with the next number."""
        w = self.header(user, mtype, hsize, hsize + len(data))
        for k, v in (extra or {}).items():
            w[k] = v
        self.next_seq = (self.next_seq + 1) & 0xFFFF
        return self.pack(w, data)

    def named(self, data=b"12345678", name=(5556, 1), reroute=0):
        w = self.header(DATA_LOW, NAMED_MSG, LONG_H, LONG_H + len(data))
        w[1] |= reroute << 21
        w[8], w[9] = name
        return w, data

    def publication(self, ntype, lower):
        item = struct.pack(">5I", ntype, lower, lower, 0x5A5A0000 | lower, 0x5A5A0000 | lower)
        return item

    def proto(self, mtype, size, tolerance=1500, max_pkt=1500, session=None, name=b"eth0", src=2, dst=1, next_sent=None):
        # Numbered half the sequence space away, as a link numbers its
        # protocol messages, so that no link takes one for a sequenced one.
        next_sent = self.next_seq if next_sent is None else next_sent
        w = self.header(LINK_PROTOCOL, mtype, INT_H, size, seq=next_sent + 0x7FFF, src=src, dst=dst)
        w[4] = next_sent & 0xFFFF                          # next sent
        if src == 1:                                       # guest 1 acknowledges what it took
            w[2] = ((self.next_seq - 1) & 0xFFFF) << 16 | (w[2] & 0xFFFF)
        w[5] = ((self.session if session is None else session) & 0xFFFF) << 16 | 10 << 4   # priority 10, plane A
        w[9] = ((max_pkt // 4) & 0xFFFF) << 16 | (tolerance & 0xFFFF)
        data = (name + b"\0" * 16)[:size - INT_H] if size > INT_H else b""
        return self.pack(w, data)

    def fragment(self, mtype, no, msgno, data):
        w = self.header(MSG_FRAGMENTER, mtype, INT_H, INT_H + len(data))
        w[4] = (no & 0xFFFF) << 16 | (msgno & 0xFFFF)
        self.next_seq = (self.next_seq + 1) & 0xFFFF
        return self.pack(w, data)

    def first_fragment(self, msgno, dsz, embedded):
        inner = b""
        if dsz >= LONG_H:
            iw = self.header(DATA_LOW, DIRECT_MSG, LONG_H, embedded)
            inner = self.pack(iw)
        inner += bytes((i * 7) & 0xFF for i in range(dsz - len(inner)))
        return self.fragment(FIRST_FRAGMENT, 1, msgno, inner[:dsz])

    def member(self, ntype, lower, size=None):
        item = self.publication(ntype, lower)
        w = self.header(NAME_DISTRIBUTOR, 0, LONG_H, LONG_H + len(item), seq=0)
        if size is not None:
            w[0] = (w[0] & ~0x1FFFF) | size
        return self.pack(w, item)

    # The table: (case, [frames]).
    def table(self):
        cases = []

        def unseq(name, build):
            cases.append((name, [build()]))

        w, d = self.named()
        whole = self.pack(w, d)
        w23 = list(w)
        w23[0] = (w23[0] & ~0x1FFFF) | 23
        unseq("a frame of 23 bytes", lambda: self.pack(w23, d)[:23])
        wv = list(w)
        wv[0] = (wv[0] & ~(7 << 29)) | (1 << 29)
        unseq("version 1", lambda: self.pack(wv, d))
        for hsize in (0, 8, 20):
            wh = list(w)
            wh[0] = (wh[0] & ~(15 << 21)) | ((hsize >> 2) << 21)
            unseq("a header size of %d" % hsize, lambda wh=wh: self.pack(wh, d))
        ws = list(w)
        ws[0] = (ws[0] & ~(15 << 21)) | ((24 >> 2) << 21)
        unseq("a named message with a 24-byte header", lambda: self.pack(ws, d))
        wb = list(w)
        wb[0] = (wb[0] & ~0x1FFFF) | (LONG_H + len(d) + 100)
        unseq("a size larger than the frame", lambda: self.pack(wb, d))
        wl = list(w)
        wl[0] = (wl[0] & ~0x1FFFF) | (LONG_H + 66001)
        unseq("66001 data bytes", lambda: self.pack(wl, d))
        for r in (7, 15):
            w2, d2 = self.named(reroute=r)
            self.next_seq = (self.next_seq + 1) & 0xFFFF
            cases.append(("a reroute count of %d" % r, [self.pack(w2, d2)]))
        cases.append(("fragment number 0", [self.first_fragment(101, 100, 250),
                                            self.fragment(FRAGMENT, 0, 101, b"\x11" * 100)]))
        cases.append(("a fragment past the announced size", [self.first_fragment(102, 100, 250),
                                                             self.fragment(LAST_FRAGMENT, 3, 102, b"\x22" * 100)]))
        cases.append(("a first fragment with no data", [self.first_fragment(103, 0, 250)]))
        cases.append(("an embedded size above 66040", [self.first_fragment(104, 100, 66041)]))
        two = self.member(5557, 1) + self.member(5557, 2)
        bw = self.header(MSG_BUNDLER, 0, INT_H, INT_H + len(two))
        bw[9] = 5 << 16
        self.next_seq = (self.next_seq + 1) & 0xFFFF
        cases.append(("a bundle counting 5 of its 2 members", [self.pack(bw, two)]))
        over = self.member(5557, 3) + self.member(5557, 4, size=400)
        cases.append(("a bundle member past its end", [self.seq_msg(MSG_BUNDLER, 0, over, extra={9: 2 << 16})]))
        inner = self.member(5557, 5, size=600)
        for bearer in (0, 1):
            cases.append(("a changeover message that overruns, bearer %d" % bearer,
                          [self.seq_msg(CHANGEOVER_PROTOCOL, ORIGINAL_MSG, inner,
                                        extra={5: bearer << 9, 9: 2 << 16})]))
        cases.append(("more tunnelled messages than announced",
                      [self.seq_msg(CHANGEOVER_PROTOCOL, ORIGINAL_MSG, self.member(5557, 6 + i),
                                    extra={5: 1 << 9, 9: 1 << 16}) for i in range(3)]))
        for t in (1, 2, 3, 4, 15):
            cases.append(("a STATE tolerance of %d" % t, [self.proto(STATE_MSG, PROTO_SIZE, tolerance=t, max_pkt=0)]))
        for field in (1, 0xFFFF):
            cases.append(("a maximum-packet field of %#x" % field,
                          [self.proto(STATE_MSG, PROTO_SIZE, tolerance=0, max_pkt=field * 4)]))
        for rtype in range(4):
            table = struct.pack(">I", addr(0xFFF)) + bytes([1] * 12)
            cases.append(("a route table of type %d with nodes outside it" % rtype,
                          [self.seq_msg(ROUTE_DISTRIBUTOR, rtype, table)]))
        item = self.publication(5558, 1)
        cases.append(("a partial name item", [self.seq_msg(NAME_DISTRIBUTOR, 0, item[:13], hsize=LONG_H)]))
        cases.append(("one and a half name items",
                      [self.seq_msg(NAME_DISTRIBUTOR, 0, item + self.publication(5558, 2)[:10], hsize=LONG_H)]))
        nw = self.header(BCAST_PROTOCOL, 0, INT_H, INT_H, non_seq=1)
        nw[2] = (10 << 16) | 5
        nw[5] = self.net_id
        unseq("a NACK with gap to below gap after", lambda: self.pack(nw))
        # Last, a publication that guest 1 takes only if every numbered
        # case before it was taken in order.
        cases.append(("a publication of {5555,1}",
                      [self.seq_msg(NAME_DISTRIBUTOR, 0, self.publication(5555, 1), hsize=LONG_H)]))
        return cases

    def new_session(self):
        self.session = (self.session + 1000) & 0xFFFF
        return self.session

    def reset_guest2(self):
        """A RESET of guest 1's to guest 2, with a new session: a forged
        RESET makes guest 1 start its link again, and guest 2 must do the
        same for their numbering to meet again."""
        self.session1 = (self.session1 + 1000) & 0xFFFF
        return self.proto(RESET_MSG, INT_H, session=self.session1, src=1, dst=2, next_sent=self.next_seq1)

    def mutate(self, tipc):
        f = bytearray(tipc)
        if len(f) >= 12 and self.rng.randrange(2):
            w2 = struct.unpack(">I", f[8:12])[0]
            f[8:12] = struct.pack(">I", (w2 & 0xFFFF0000) | self.next_seq)
        how = self.rng.randrange(5)
        n = len(f)
        if how == 0:
            for _ in range(1 + self.rng.randrange(4)):
                f[self.rng.randrange(min(n, 64))] = self.rng.randrange(256)
        elif how == 1 and n >= 4:
            k = self.rng.randrange(min(n // 4, 11))
            f[4 * k:4 * k + 4] = struct.pack(">I", self.rng.getrandbits(32))
        elif how == 2 and n >= 4:
            w0 = struct.unpack(">I", f[0:4])[0]
            f[0:4] = struct.pack(">I", (w0 & ~0x1FFFF) | self.rng.randrange(n + 64))
        elif how == 3:
            del f[1 + self.rng.randrange(n):]
        else:
            for _ in range(1 + self.rng.randrange(8)):
                f[self.rng.randrange(n)] = self.rng.randrange(256)
        return bytes(f)

    # Sending.
    def send(self, frames, phase, to_guest2=()):
        conn = self.hub.conn_of(1)
        counts = self.counts.setdefault(phase, [0, 0])
        batches = [frames[i:i + BATCH] for i in range(0, len(frames), BATCH)] or [[]]
        for k, batch in enumerate(batches):
            last = k == len(batches) - 1
            self.answered.clear()
            with self.hub.lock:
                self.mark += 1
                out = b""
                for tipc in batch:
                    out += self.hub_frame(mac(1), ETH_TIPC, tipc)
                mark = struct.pack(">I", self.mark) + (b"done" if last else b"more")
                out += self.hub_frame(mac(1), ETH_MARK, mark)
                try:
                    if last and to_guest2:
                        self.hub.conn_of(2).sendall(b"".join(self.hub_frame(mac(2), ETH_TIPC, f, src=1)
                                                             for f in to_guest2))
                    conn.sendall(out)
                except OSError:
                    return
            counts[0] += len(batch)
            # A full receive ring drops frames (guest 2's traffic comes
            # in between): a marker not answered goes again, three times.
            for again in range(4):
                if self.answered.wait(5):
                    break
                if again < 3:
                    with self.hub.lock:
                        try:
                            conn.sendall(self.hub_frame(mac(1), ETH_MARK, mark))
                        except OSError:
                            return
            else:
                counts[1] += 1
        if phase == "mutations":
            with self.hub.lock:
                self.after = {}
                self.after_start = time.time()

    @staticmethod
    def hub_frame(dst, etype, payload, src=2):
        frame = dst + mac(src) + struct.pack(">H", etype) + payload
        if len(frame) < 60:
            frame += b"\0" * (60 - len(frame))
        return struct.pack(">I", len(frame)) + frame

    def run(self, what):
        to_guest2 = []
        with self.hub.lock:
            if what == "reset":
                frames = [self.proto(RESET_MSG, INT_H, session=self.new_session())]
                to_guest2 = [self.reset_guest2()]
            elif what == "table":
                cases = self.table()
                self.table_frames = [f for _, fs in cases for f in fs]
                frames = list(self.table_frames)
            elif what == "name":
                frames = [self.proto(RESET_MSG, PROTO_SIZE, session=self.new_session(), name=b"ABCDEFGHIJKLMNOP")]
                to_guest2 = [self.reset_guest2()]
            elif what == "mutations":
                pool = self.kept + self.table_frames
                frames = [self.mutate(pool[self.rng.randrange(len(pool))]) for _ in range(MUTATIONS)]
                frames.append(self.proto(RESET_MSG, INT_H, session=self.new_session()))
                # A mutated link request may have given guest 2's link
                # another peer address (as any request of a node whose
                # link is down may): guest 2's own request sets it right.
                if self.last_config:
                    frames.append(self.last_config)
                to_guest2 = [self.reset_guest2()]
            else:
                frames = []
        self.send(frames, what, to_guest2)

    def summary(self):
        lines = ["injected %s: %d frame(s), %d batch(es) unanswered" % (what, c[0], c[1])
                 for what, c in self.counts.items()]
        lines.append("kept %d frame(s) of guest 2" % len(self.kept))
        # What each guest sent once the mutations were in (not asserted:
        # it shows a link that went quiet, and where its frames went).
        for (src, dst, user, mtype, dnode), c in sorted((self.after or {}).items()):
            lines.append("after the mutations: guest %d to %s (node %s): user %d type %d: %d frame(s), %.1f..%.1f s%s" % (
                src, dst, dnode, user, mtype, c[0], c[1], c[2],
                (" sessions " + " ".join("%d" % x for x in sorted(c[3]))) if c[3] else ""))
        return lines
