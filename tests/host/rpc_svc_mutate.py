"""Seeded mutations of valid calls to the guest's test service (rpc_svc_client.py --mode mutate).

Every mutant is a valid call cut at some offset, with a length word set to
0xFFFFFFFF, 2^31 or a near value, or with words scrambled.  A model of the
server's call checks (length, direction, RPC version, credential and
verifier of AUTH_NULL and AUTH_UNIX, program, version, procedure, the ECHO
arguments) says what the reply must be, byte for byte, and whether the
server counts the call as bad format.  After each mutant a NULL call must
be answered.  The service runs one thread here, so the replies of one
transport come back in the order of the calls.
"""
import random
import socket
import struct

import rpc_svc_client as rc

MASK = 0xFFFFFFFF
LENGTHS = (0xFFFFFFFF, 0x80000000, 0xFFFFFFFD, 0x7FFFFFFF, 0x100)
ODD_WORDS = (0, 1, 2, 3, 4, 5, 6, 7, 8, 16, 17, 64, 65, 255, 256, 257, 1024, 1025, 0x7FFFFFFF, 0x80000000, MASK,
             rc.PROG, rc.AUTHPROG)
AUTH_BADCRED, AUTH_BADVERF = 1, 3
ECHO_MAX = 1024
MAX_NAME = 255          # 64 words; 256 bytes is the largest name that passes
MAX_GROUPS = 16


def words(b, at, n):
    return struct.unpack(">%dI" % n, b[at:at + 4 * n])


def quadlen(n):
    return (n + 3) // 4


def denied_auth(xid, why):
    return rc.w(xid, rc.REPLY, 1, 1, why)


def model(m):
    """(reply or None, counted as bad format) for the call bytes m."""
    if len(m) < 24:
        return None, False
    xid, direction, rpcvers, prog, vers, proc = words(m, 0, 6)
    if direction != rc.CALL:
        return None, True
    if rpcvers != 2:
        return rc.w(xid, rc.REPLY, 1, 0, 2, 2), True
    pos, left = 24, len(m) - 24

    def take():
        nonlocal pos, left
        (v,) = words(m, pos, 1)
        pos += 4
        left -= 4
        return v

    garbage = (rc.accepted(xid, 4), True)
    if left < 4:
        return garbage
    flavour = take()
    if flavour == 0:
        if left < 12:
            return garbage
        if take() != 0:
            return denied_auth(xid, AUTH_BADCRED), False
        if take() != 0 or take() != 0:
            return denied_auth(xid, AUTH_BADVERF), False
    elif flavour == 1:
        if left < 12:
            return garbage
        take()              # credential length: the fields say how long it is
        take()              # stamp
        namelen = take()
        if namelen > 4 * 64 or left // 4 < quadlen(namelen) + 3:
            return denied_auth(xid, AUTH_BADCRED), False
        pos += 4 * quadlen(namelen)
        left -= 4 * quadlen(namelen)
        take()
        take()
        ngroups = take()
        if ngroups > MAX_GROUPS or left // 4 < ngroups + 2:
            return denied_auth(xid, AUTH_BADCRED), False
        for _ in range(ngroups):
            take()
        if take() != 0 or take() != 0:
            return denied_auth(xid, AUTH_BADVERF), False
    else:
        return denied_auth(xid, AUTH_BADCRED), False
    if prog != rc.PROG:
        return rc.accepted(xid, 1), True
    if vers not in (1, 3):
        return rc.accepted(xid, 2, 1, 3), True
    if proc >= (rc.NPROCS if vers == 1 else 1):
        return rc.accepted(xid, 3), True
    if proc == rc.NULL:
        return rc.accepted(xid, 0), False
    assert proc == rc.ECHO
    if left < 4:
        return garbage
    n = take()
    if n > ECHO_MAX or left < 4 * quadlen(n):
        return garbage
    return rc.accepted(xid, 0) + rc.opaque(m[pos:pos + n]), False


def harmful(m):
    """Calls the mutations must not make: the service's control procedures and the address-map program."""
    if len(m) < 24:
        return False
    _, _, _, prog, vers, proc = words(m, 0, 6)
    return prog == rc.AUTHPROG or (prog == rc.PROG and vers == 1 and rc.ECHO < proc < rc.NPROCS)


class Call:
    """A valid call and where its length words lie."""

    def __init__(self, rng, c):
        self.lengths = []
        xid = c.next_xid()
        proc = rng.choice((rc.NULL, rc.ECHO))
        vers = 3 if proc == rc.NULL and rng.random() < 0.2 else 1
        body = rc.w(xid, rc.CALL, 2, rc.PROG, vers, proc)
        if rng.random() < 0.5:
            body += rc.w(0)
            self.lengths.append(len(body))
            body += rc.w(0)
        else:
            name = bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randrange(0, MAX_NAME + 2)))
            gids = [rng.randrange(1 << 16) for _ in range(rng.randrange(0, MAX_GROUPS + 1))]
            cred = rc.w(rng.randrange(1 << 31)) + rc.opaque(name) + rc.w(rng.randrange(1 << 16),
                                                                           rng.randrange(1 << 16), len(gids))
            self.lengths += [len(body) + 4, len(body) + 12, len(body) + 12 + len(rc.opaque(name)) + 8]
            cred += b"".join(rc.w(g) for g in gids)
            body += rc.w(1, len(cred)) + cred
        body += rc.w(0)
        self.lengths.append(len(body))
        body += rc.w(0)
        if proc == rc.ECHO:
            self.lengths.append(len(body))
            body += rc.opaque(bytes(rng.randrange(256) for _ in range(rng.randrange(0, 65))))
        self.body = body

    def mutate(self, rng):
        b = bytearray(self.body)
        kind = rng.randrange(3)
        if kind == 0:
            return bytes(b[:rng.randrange(0, len(b))]), "cut"
        if kind == 1:
            at = rng.choice(self.lengths)
            b[at:at + 4] = rc.w(rng.choice(LENGTHS))
            return bytes(b), "length at %d" % at
        for _ in range(rng.randrange(1, 4)):
            at = 4 * rng.randrange(1, len(b) // 4)
            v = rng.choice(ODD_WORDS) if rng.random() < 0.5 else rng.randrange(1 << 32)
            b[at:at + 4] = rc.w(v)
        return bytes(b), "scrambled"


class Tcp:
    def __init__(self, c):
        self.c = c
        self.s = c.tcp_connect()

    def call(self, body):
        self.s.sendall(rc.w(0x80000000 | len(body)) + body)

    def replies_until(self, xid):
        """Replies up to the one carrying xid (None when the connection failed)."""
        got = []
        while True:
            m, r = self.c.tcp_reply(self.s, timeout=20.0)
            if r is None:
                return None
            got.append(r)
            if r[:4] == xid:
                return got


def udp_replies_until(c, xid):
    got = []
    c.udp.settimeout(20.0)
    while True:
        try:
            data, _ = c.udp.recvfrom(70000)
        except socket.timeout:
            return None
        got.append(data)
        if data[:4] == xid:
            return got


def one(c, tcp, m, what, check):
    """Send mutant m then a NULL probe; check the replies against the model."""
    want, badfmt = model(m)
    if badfmt:
        c.badfmt += 1
    pxid = c.next_xid()
    probe = c.header(pxid)
    if tcp:
        tcp.call(m)
        tcp.call(probe)
        got = tcp.replies_until(struct.pack(">I", pxid))
    else:
        c.udp.sendto(m, (c.host, c.port))
        c.udp.sendto(probe, (c.host, c.port))
        got = udp_replies_until(c, struct.pack(">I", pxid))
    proto = "tcp" if tcp else "udp"
    if not check(got is not None, "%s %s (%d bytes): NULL not answered after it" % (proto, what, len(m))):
        return False
    expect = ([want] if want is not None else []) + [rc.accepted(pxid, 0)]
    check(got == expect, "%s %s %s: replies %r, the model says %r" % (proto, what, m.hex(), got, expect))
    return True


def run(c, seed, count, check):
    rng = random.Random(seed)
    print("mutate: seed %d, %d calls" % (seed, count), flush=True)
    # One thread: the replies keep the order of the calls.
    xid = c.next_xid()
    check(c.udp_call(c.header(xid, proc=rc.SETTHREADS) + rc.w(1)) == rc.accepted(xid, 0), "SETTHREADS 1")
    tcp = Tcp(c)
    # Faults the mutations found, named.
    for length in (0xFFFFFFFF, 0xFFFFFFFD):
        m = c.header(c.next_xid(), cred=rc.w(1, 20, 1, length, 0, 0, 0))
        one(c, None, m, "machine name of length %#x read as no name" % length, check)
    # Every kind of call once unchanged and once mutated before the guest
    # counts its objects.
    for i in range(40):
        call = Call(rng, c)
        m = call.body if i % 2 == 0 else call.mutate(rng)[0]
        if not harmful(m):
            one(c, tcp if i % 4 < 2 else None, m, "warm-up", check)
    rc.baseline(c)
    done = 0
    while done < count:
        call = Call(rng, c)
        m, what = call.mutate(rng)
        if harmful(m):
            continue
        use_tcp = done % 2 == 1
        if not one(c, tcp if use_tcp else None, m, what, check):
            if use_tcp:
                tcp.s.close()
                tcp = Tcp(c)
        done += 1
    tcp.s.close()
    print("mutate: %d calls, %d counted as bad format" % (done, c.badfmt), flush=True)
    return []
