"""A small ONC RPC client for the lock-manager tests (tests/host/nlm-peer-test):
MOUNT v3 and NFSv3 LOOKUP to find a file's handle, NLM version 4 TEST,
LOCK, UNLOCK and CANCEL, and NSM SM_NOTIFY, over UDP."""
import os
import random
import socket
import struct

NLM_PROG, NFS_PROG, MOUNT_PROG, NSM_PROG, PMAP_PROG = 100021, 100003, 100005, 100024, 100000


def w(*words):
    return b"".join(struct.pack(">I", x & 0xFFFFFFFF) for x in words)


def hyper(v):
    return struct.pack(">Q", v & 0xFFFFFFFFFFFFFFFF)


def opaque(data):
    return w(len(data)) + data + b"\0" * ((4 - len(data) % 4) % 4)


class Reader:
    def __init__(self, data):
        self.d, self.at = data, 0

    def word(self):
        v = struct.unpack(">I", self.d[self.at:self.at + 4])[0]
        self.at += 4
        return v

    def hyper(self):
        v = struct.unpack(">Q", self.d[self.at:self.at + 8])[0]
        self.at += 8
        return v

    def opaque(self):
        n = self.word()
        v = self.d[self.at:self.at + n]
        self.at += (n + 3) & ~3
        return v


def unix_cred(name=b"probe"):
    body = w(1) + opaque(name) + w(0, 0, 0)
    return w(1) + opaque(body)


class Rpc:
    def __init__(self, host, port, prog, vers, src_port=0):
        self.addr = (host, port)
        self.prog, self.vers = prog, vers
        self.s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.s.bind(("0.0.0.0", src_port))
        self.xid = random.randrange(1, 1 << 30)

    def call(self, proc, args=b"", timeout=5.0, tries=3):
        for _ in range(tries):
            self.xid += 1
            msg = w(self.xid, 0, 2, self.prog, self.vers, proc) + unix_cred() + w(0, 0) + args
            self.s.sendto(msg, self.addr)
            self.s.settimeout(timeout)
            try:
                while True:
                    data, _ = self.s.recvfrom(65536)
                    if data[:4] == w(self.xid):
                        break
            except socket.timeout:
                continue
            r = Reader(data)
            r.word(), r.word()
            if r.word() != 0:
                raise RuntimeError("call denied")
            r.word(), r.opaque()
            stat = r.word()
            if stat != 0:
                raise RuntimeError("accept status %d" % stat)
            return r
        raise RuntimeError("no reply to %d/%d/%d" % (self.prog, self.vers, proc))


def file_handle(host, export, name):
    mnt = Rpc(host, 20048, MOUNT_PROG, 3).call(1, opaque(export.encode()))
    if mnt.word() != 0:
        raise RuntimeError("MNT failed")
    root = mnt.opaque()
    r = Rpc(host, 2049, NFS_PROG, 3).call(3, opaque(root) + opaque(name.encode()))
    if r.word() != 0:
        raise RuntimeError("LOOKUP %s failed" % name)
    return r.opaque()


class Nlm4:
    """NLM version 4 as the host's probe client: owner "probe-<svid>"."""

    def __init__(self, host="127.0.0.1", port=32803):
        self.rpc = Rpc(host, port, NLM_PROG, 4)
        self.cookie = 0

    def _lock(self, fh, svid, off, length):
        return opaque(b"probe") + opaque(fh) + opaque(b"probe-%d" % svid) + w(svid) + hyper(off) + hyper(length)

    def _cookie(self):
        self.cookie += 1
        return opaque(w(self.cookie))

    def test(self, fh, svid, off, length, excl=True):
        r = self.rpc.call(1, self._cookie() + w(1 if excl else 0) + self._lock(fh, svid, off, length))
        r.opaque()
        status = r.word()
        if status != 1:
            return status, None
        holder = {"excl": r.word(), "svid": r.word(), "oh": r.opaque(), "off": r.hyper(), "len": r.hyper()}
        return status, holder

    def lock(self, fh, svid, off, length, excl=True, block=False, reclaim=False):
        r = self.rpc.call(2, self._cookie() + w(1 if block else 0, 1 if excl else 0) + self._lock(fh, svid, off, length)
                          + w(1 if reclaim else 0, 3))
        r.opaque()
        return r.word()

    def unlock(self, fh, svid, off, length):
        r = self.rpc.call(4, self._cookie() + self._lock(fh, svid, off, length))
        r.opaque()
        return r.word()


def nsm_notify(host, port, name, state, src_port=0):
    """SM_NOTIFY (procedure 6) to a status monitor: name and new state."""
    rpc = Rpc(host, port, NSM_PROG, 1, src_port)
    rpc.call(6, opaque(name.encode()) + w(state))


def getport(host, prog, vers, prot=17):
    r = Rpc(host, 111, PMAP_PROG, 2).call(3, w(prog, vers, prot, 0))
    return r.word()


def raw_call(host, port, prog, vers, proc, args, src_port=0, timeout=3.0):
    """One call; the accept status (or None without a reply)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", src_port))
    xid = random.randrange(1, 1 << 30)
    s.sendto(w(xid, 0, 2, prog, vers, proc) + w(0, 0, 0, 0) + args, (host, port))
    s.settimeout(timeout)
    try:
        data, _ = s.recvfrom(65536)
    except socket.timeout:
        return None
    r = Reader(data)
    r.word(), r.word()
    if r.word() != 0:
        return -1
    r.word(), r.opaque()
    return r.word()
