"""The host's side of ktest.nlm_svc_host (run by tests/host/nlm-svc-test): an NLM
client of the guest's lockd (10.0.3.2, port 4045) over UDP, with a
GRANTED_MSG listener registered with the host's rpcbind.  Handles are
those of the guest's test provider ("ZNLM" and a file number).  Prints
"probe: ok ..." or "probe: FAIL ..." per check; exits 1 on any failure."""
import socket
import struct
import subprocess
import sys
import threading
import time

import nlm_probe
from nlm_probe import w, hyper, opaque, Reader

GUEST, PORT = "10.0.3.2", 4045
END_OF_RUN = 0xFFFFFFFF
failures = []


def say(text):
    print("probe: " + text, flush=True)


def check(cond, what):
    say(("ok " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)


def fh(number, v4=True):
    body = b"ZNLM" + struct.pack(">I", number)
    return body + b"\0" * (4 if v4 else 24)


def call(vers, proc, args, timeout=3.0, tries=8):
    """The reply (accept status, reader) of one call with retries (the
    first calls wait for the guest's address-map agent)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", 0))
    try:
        for _ in range(tries):
            xid = nlm_probe.random.randrange(1, 1 << 30)
            s.sendto(w(xid, 0, 2, nlm_probe.NLM_PROG, vers, proc) + nlm_probe.unix_cred() + w(0, 0) + args,
                     (GUEST, PORT))
            s.settimeout(timeout)
            try:
                while True:
                    data, _ = s.recvfrom(65536)
                    if data[:4] == w(xid):
                        break
            except socket.timeout:
                continue
            r = Reader(data)
            r.word(), r.word()
            if r.word() != 0:
                return -1, None
            r.word(), r.opaque()
            return r.word(), r
        return None, None
    finally:
        s.close()


class Client:
    """One NLM version's calls, caller "probe", owner handle "o<svid>"."""

    def __init__(self, vers):
        self.v4 = vers == 4
        self.vers = vers
        self.cookie = 0

    def lock_item(self, number, svid, off, length, caller=b"probe", owner=None, handle=None):
        h = handle if handle is not None else fh(number, self.v4)
        o = owner if owner is not None else b"o%d" % svid
        rng = hyper(off) + hyper(length) if self.v4 else w(off, length)
        return opaque(caller) + opaque(h) + opaque(o) + w(svid) + rng

    def next_cookie(self):
        self.cookie += 1
        return opaque(w(self.cookie))

    def status(self, proc, args):
        stat, r = call(self.vers, proc, args)
        if stat != 0:
            return ("accept", stat)
        r.opaque()
        return r.word()

    def test(self, number, svid, off, length):
        stat, r = call(self.vers, 1, self.next_cookie() + w(1) + self.lock_item(number, svid, off, length))
        if stat != 0:
            return ("accept", stat), None
        r.opaque()
        status = r.word()
        if status != 1:
            return status, None
        holder = {"excl": r.word(), "svid": r.word(), "oh": r.opaque()}
        holder["off"], holder["len"] = (r.hyper(), r.hyper()) if self.v4 else (r.word(), r.word())
        return status, holder

    def lock(self, number, svid, off, length, block=False, reclaim=False, proc=2):
        return self.status(proc, self.next_cookie() + w(int(block), 1) + self.lock_item(number, svid, off, length)
                           + w(int(reclaim), 3))

    def unlock(self, number, svid, off, length):
        return self.status(4, self.next_cookie() + self.lock_item(number, svid, off, length))

    def cancel(self, number, svid, off, length, block=True):
        return self.status(3, self.next_cookie() + w(int(block), 1) + self.lock_item(number, svid, off, length))

    def share(self, proc, number, owner, access, mode):
        return self.status(proc, self.next_cookie() + opaque(b"probe") + opaque(fh(number, self.v4)) + opaque(owner)
                           + w(mode, access, 0))

    def free_all(self):
        stat, _ = call(self.vers, 23, opaque(b"probe") + w(9))
        return stat


class GrantListener:
    """NLM v4 on a privileged UDP port of the host, registered with rpcbind:
    answers each GRANTED_MSG and keeps its arguments."""

    def __init__(self):
        self.s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.s.bind(("0.0.0.0", 921))
        self.port = self.s.getsockname()[1]
        self.calls = []
        self.cv = threading.Condition()
        threading.Thread(target=self.serve, daemon=True).start()
        pm = nlm_probe.Rpc("127.0.0.1", 111, nlm_probe.PMAP_PROG, 2, src_port=922)
        r = pm.call(1, w(nlm_probe.NLM_PROG, 4, 17, self.port))
        check(r.word() == 1, "GRANTED_MSG listener registered with rpcbind at port %d" % self.port)

    def serve(self):
        while True:
            data, peer = self.s.recvfrom(65536)
            r = Reader(data)
            xid, kind, _, prog, vers, proc = (r.word() for _ in range(6))
            r.word(), r.opaque(), r.word(), r.opaque()
            self.s.sendto(w(xid, 1, 0, 0, 0, 0), peer)
            if kind != 0 or prog != nlm_probe.NLM_PROG or proc != 10:
                continue
            cookie, excl = r.opaque(), r.word()
            caller, handle, owner, svid = r.opaque(), r.opaque(), r.opaque(), r.word()
            off, length = r.hyper(), r.hyper()
            with self.cv:
                self.calls.append(dict(cookie=cookie, excl=excl, caller=caller, fh=handle, oh=owner, svid=svid,
                                       off=off, len=length, vers=vers))
                self.cv.notify_all()

    def wait(self, n, limit=15):
        end = time.time() + limit
        with self.cv:
            while len(self.calls) < n and time.time() < end:
                self.cv.wait(0.2)
            return self.calls[n - 1] if len(self.calls) >= n else None


def wait_ready(limit=200):
    end = time.time() + limit
    while time.time() < end:
        stat, _ = call(4, 0, b"", timeout=1.0, tries=1)
        if stat == 0:
            return True
        time.sleep(0.5)
    return False


def grace_period(c):
    # Started with the service: reclaims only; UNLOCK and CANCEL refused
    # at once, and the refused UNLOCK leaves the lock held.
    check(c.lock(1, 1, 0, 10) == 4, "LOCK in the grace period answered 4")
    check(c.lock(1, 1, 0, 10, reclaim=True) == 0, "reclaim LOCK in the grace period granted")
    check(c.unlock(1, 1, 0, 10) == 4, "UNLOCK in the grace period answered 4")
    check(c.cancel(1, 2, 0, 10) == 4, "CANCEL in the grace period answered 4")
    check(c.share(20, 1, b"s", 1, 0) == 4, "SHARE in the grace period answered 4")
    end = time.time() + 60
    while time.time() < end and c.lock(1, 3, 100, 10) == 4:
        time.sleep(1)
    check(time.time() < end, "the grace period ended")
    st, holder = c.test(1, 4, 0, 10)
    check(st == 1 and holder["svid"] == 1, "the reclaimed lock is still held after the refused UNLOCK: %s %s"
          % (st, holder))
    check(c.lock(1, 3, 200, 10, reclaim=True) == 4, "a reclaim LOCK after the grace period answered 4")
    check(c.unlock(1, 1, 0, 0) == 0 and c.unlock(1, 3, 0, 0) == 0, "UNLOCKs after the grace period")


def locks_and_blocking(c, listener):
    check(c.lock(1, 1, 0, 100) == 0, "LOCK [0,100) svid 1")
    st, holder = c.test(1, 2, 50, 10)
    check(st == 1 and holder == {"excl": 1, "svid": 1, "oh": b"", "off": 0, "len": 100},
          "TEST sees svid 1 [0,100) with no owner handle: %s %s" % (st, holder))
    check(c.lock(1, 2, 0, 10) == 1, "a conflicting LOCK without block answered 1")
    check(c.lock(1, 2, 0, 10, block=True) == 3, "a conflicting blocking LOCK answered 3")
    check(c.lock(1, 2, 0, 10, block=True) == 3, "the same blocking LOCK again answered 3")
    n = len(listener.calls)
    check(c.unlock(1, 1, 0, 0) == 0, "the holder's UNLOCK")
    g = listener.wait(n + 1)
    check(g is not None and g["svid"] == 2 and g["off"] == 0 and g["len"] == 10 and g["fh"] == fh(1)
          and g["oh"] == b"o2" and g["excl"] == 1 and g["caller"],
          "GRANTED_MSG for svid 2 [0,10) reached the listener: %s" % g)
    if g:
        # GRANTED_RES goes back to lockd: the block is done.
        stat, _ = call(4, 15, opaque(g["cookie"]) + w(0))
        check(stat == 0, "GRANTED_RES accepted")
    time.sleep(1)
    check(len(listener.calls) == n + 1, "one GRANTED_MSG for the repeated blocking LOCK")
    st, holder = c.test(1, 3, 0, 0)
    check(st == 1 and holder["svid"] == 2 and holder["off"] == 0 and holder["len"] == 10,
          "the granted lock is held for svid 2: %s %s" % (st, holder))
    check(c.cancel(1, 9, 0, 10) == 0, "CANCEL of nothing blocked answered 0")
    check(c.unlock(1, 2, 0, 0) == 0, "UNLOCK of the granted lock")
    # Two handles with one byte sum: two files.
    check(c.lock(1, 5, 0, 10) == 0 and c.lock(256, 6, 0, 10) == 0, "LOCKs on files 1 and 256")
    st, holder = c.test(256, 7, 0, 0)
    check(st == 1 and holder["svid"] == 6, "file 256 is held by svid 6 only: %s %s" % (st, holder))
    st, holder = c.test(1, 7, 0, 0)
    check(st == 1 and holder["svid"] == 5, "file 1 is held by svid 5 only: %s %s" % (st, holder))
    check(c.lock(7, 1, 0, 1) == (7 if c.v4 else 2), "an unknown handle answered stale (v4) or no locks (v3)")


def deadlock(c):
    at = 1000 * c.vers
    check(c.lock(2, 1, at, 10) == 0 and c.lock(2, 2, at + 20, 10) == 0, "v%d: two owners' locks" % c.vers)
    check(c.lock(2, 1, at + 20, 10, block=True) == 3, "v%d: the first owner waits" % c.vers)
    want = 5 if c.v4 else 1
    check(c.lock(2, 2, at, 10, block=True) == want, "v%d: the deadlock answered %d" % (c.vers, want))


def shares(c):
    check(c.share(20, 2, b"A", 1, 2) == 0, "SHARE read, deny write")
    check(c.share(20, 2, b"B", 2, 0) == 1, "SHARE write against deny write answered 1")
    check(c.share(20, 2, b"B", 1, 0) == 0, "SHARE read beside it")
    check(c.share(21, 2, b"A", 0, 0) == 0 and c.share(21, 2, b"A", 0, 0) == 0, "UNSHARE twice answered 0")
    check(c.share(20, 2, b"C", 2, 0) == 0, "SHARE write once the deny-write reservation went")


def malformed(c4, c3):
    """Each refused as garbage (accept 4) unless named otherwise; lockd
    answers NULL after each."""
    good = c4.next_cookie() + w(0, 1) + c4.lock_item(1, 11, 0, 10) + w(0, 3)
    cases = [
        ("a 33-byte cookie", 4, 2, opaque(b"c" * 33) + w(0, 1) + c4.lock_item(1, 11, 0, 10) + w(0, 3), 4),
        ("a v3 handle of 28 bytes", 3, 2, c3.next_cookie() + w(0, 1) + c3.lock_item(1, 11, 0, 10, handle=fh(1)[:8]
                                                                                    + b"\0" * 20) + w(0, 3), 4),
        ("a v4 handle of 129 bytes", 4, 2, c4.next_cookie() + w(0, 1)
         + c4.lock_item(1, 11, 0, 10, handle=fh(1) + b"\0" * 117) + w(0, 3), 4),
        ("a caller name of 1025 bytes", 4, 1, c4.next_cookie() + w(1) + c4.lock_item(1, 11, 0, 10, caller=b"c" * 1025), 4),
        ("an owner handle of 1025 bytes", 4, 1, c4.next_cookie() + w(1) + c4.lock_item(1, 11, 0, 10, owner=b"o" * 1025), 4),
    ]
    for what, vers, proc, args, want in cases:
        stat, _ = call(vers, proc, args, tries=2)
        check(stat == want, "%s: accept status %s" % (what, stat))
    cut_bad = [n for n in range(0, len(good), 4) if call(4, 2, good[:n], tries=2)[0] != 4]
    check(not cut_bad, "a v4 LOCK cut at each of %d word offsets refused as garbage (not: %s)"
          % (len(good) // 4, cut_bad))
    share = c3.next_cookie() + opaque(b"probe") + opaque(fh(1, False)) + opaque(b"s") + w(0, 1)
    cut_bad = [n for n in range(0, len(share), 4) if call(3, 20, share[:n], tries=2)[0] != 4]
    check(not cut_bad, "a v3 SHARE cut at each word offset refused as garbage (not: %s)" % cut_bad)
    # Names and ranges the decoders take but the lock logic refuses.
    st = c4.status(2, c4.next_cookie() + w(0, 1) + c4.lock_item(1, 12, 1 << 63, 10) + w(0, 3))
    check(st == 8, "v4 offset 2^63 (below zero) answered 8 (%s)" % st)
    st = c3.status(2, c3.next_cookie() + w(0, 1) + c3.lock_item(1, 12, 0x80000000, 10) + w(0, 3))
    check(st == 2, "v3 offset 2^31 (below zero) answered 2 (%s)" % st)
    check(c4.lock(2, 13, (1 << 63) - 1, 2) == 0, "v4 offset 2^63 - 1 length 2 granted (to the end of the file)")
    st, holder = c4.test(2, 14, (1 << 63) - 1, 1)
    check(st == 1 and holder["off"] == (1 << 63) - 1 and holder["len"] == 0, "its holder runs to the end: %s" % holder)
    c1 = Client(1)
    check(c1.lock(256, 15, 0x7FFFFFFF, 2) == 0, "v1 offset 2^31 - 1 length 2 granted (to the end of the file)")
    st, holder = c1.test(256, 16, 0x7FFFFFFF, 1)
    check(st == 1 and holder["off"] == 0x7FFFFFFF and holder["len"] == 0, "its v1 holder runs to the end: %s" % holder)
    check(c1.unlock(256, 15, 0, 0) == 0, "v1 UNLOCK")
    stat, _ = call(4, 0, b"")
    check(stat == 0, "NULL still answered after the malformed calls")


def main():
    listener = GrantListener()
    if not wait_ready():
        check(False, "lockd at %s:%d answered NULL" % (GUEST, PORT))
        return 1
    # The guest's portmapper lists lockd's versions on both transports.
    listing = subprocess.run(["rpcinfo", "-p", GUEST], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             text=True).stdout
    rows = {tuple(line.split()[:4]) for line in listing.splitlines() if line.split()[-1:] == ["nlockmgr"]}
    want = {("100021", v, p, "4045") for v in ("1", "3", "4") for p in ("udp", "tcp")}
    check(want <= rows, "rpcinfo -p %s lists nlockmgr 1, 3 and 4 on udp and tcp at 4045: %s"
          % (GUEST, sorted(rows)))
    c4, c3 = Client(4), Client(3)
    # The first request from this address names the peer: a caller name
    # with a slash makes no monitor handle and so no host.
    st = c4.status(1, c4.next_cookie() + w(1) + c4.lock_item(1, 11, 0, 10, caller=b"a/b"))
    check(st == 2, "a first caller name with a slash answered 2 (%s)" % st)
    grace_period(c4)
    locks_and_blocking(c4, listener)
    deadlock(c3)
    deadlock(c4)
    shares(c4)
    malformed(c4, c3)
    for v in (3, 4):
        check(call(v, 23, opaque(b"probe") + w(9))[0] == 0, "FREE_ALL v%d" % v)
    st = Client(4).lock(END_OF_RUN, 1, 0, 1)
    say("end of run: %s" % (st,))
    print("probe: %d failures" % len(failures), flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
