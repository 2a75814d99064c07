#!/usr/bin/env python3
"""Host client of the guest's test RPC service (tests/kernel/test_sunrpc_svc_host.cpp).

  rpc_svc_client.py [--host 10.0.3.2] [--port 30001] [--mode dispatch|agent|mutate|portmap]
                    [--seed N] [--count N]

Waits until the service answers NULL, then sends hand-made calls over UDP
and TCP and checks every reply byte by byte.  It counts the calls the
server must count as bad format and hands the number to the guest with
FINISH, which compares it with the "rpc" line of /proc/net/rpc/svctest.
Exit status 0 when every check passed.
"""
import argparse
import random
import socket
import struct
import subprocess
import sys
import time

PROG, AUTHPROG = 0x20005A5E, 0x20005A5F
NULL, ECHO, DROP, FAILENC, NOENC, LARGE, STATS, FINISH, SETTHREADS, CONTENT, BASELINE = range(11)
NPROCS = 11
WHOAMI = 1
MSGSIZE = 36864          # payload 32768 plus a page
CALL, REPLY = 0, 1

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL: " + what, flush=True)
    return cond


def w(*words):
    return b"".join(struct.pack(">I", x & 0xFFFFFFFF) for x in words)


def opaque(data):
    return w(len(data)) + data + b"\0" * ((4 - len(data) % 4) % 4)


def null_auth():
    return w(0, 0)


def unix_cred(name=b"guesthost", uid=0, gid=0, gids=(), stamp=1):
    body = w(stamp) + opaque(name) + w(uid, gid, len(gids)) + b"".join(w(g) for g in gids)
    return w(1) + opaque(body)


class Client:
    def __init__(self, host, port):
        self.host, self.port = host, port
        self.xid = random.randrange(1, 1 << 30)
        self.badfmt = 0
        self.drops = 0
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("0.0.0.0", 0))

    def next_xid(self):
        self.xid += 1
        return self.xid

    def header(self, xid, prog=PROG, vers=1, proc=NULL, rpcvers=2, direction=CALL, cred=None, verf=None):
        return w(xid, direction, rpcvers, prog, vers, proc) + (cred if cred is not None else null_auth()) + \
            (verf if verf is not None else null_auth())

    def udp_call(self, msg, timeout=3.0, want_reply=True):
        self.udp.settimeout(timeout)
        self.udp.sendto(msg, (self.host, self.port))
        xid = msg[:4]
        end = time.time() + timeout
        while True:
            left = end - time.time()
            if left <= 0:
                return None
            self.udp.settimeout(left)
            try:
                data, _ = self.udp.recvfrom(70000)
            except socket.timeout:
                return None
            if data[:4] == xid:
                return data

    def tcp_connect(self):
        s = socket.create_connection((self.host, self.port), timeout=5)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return s

    @staticmethod
    def recv_exact(s, n, timeout=5.0):
        s.settimeout(timeout)
        buf = b""
        while len(buf) < n:
            try:
                chunk = s.recv(n - len(buf))
            except (socket.timeout, ConnectionResetError):
                return None
            if not chunk:
                return None
            buf += chunk
        return buf

    def tcp_reply(self, s, timeout=5.0):
        mark = self.recv_exact(s, 4, timeout)
        if mark is None:
            return None, None
        (m,) = struct.unpack(">I", mark)
        body = self.recv_exact(s, m & 0x7FFFFFFF, timeout)
        return m, body

    @staticmethod
    def closed(s, timeout=5.0):
        s.settimeout(timeout)
        try:
            return s.recv(1) == b""
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False


def accepted(xid, stat, *rest):
    return w(xid, REPLY, 0, 0, 0, stat, *rest)


def wait_for_service(c, limit=180):
    end = time.time() + limit
    while time.time() < end:
        xid = c.next_xid()
        if c.udp_call(c.header(xid), timeout=1.0) is not None:
            return True
    return False


def dispatch_checks(c):
    # Heads of 23 and 24 bytes: the first is dropped, the second passes
    # the length check and ends before its credential (garbage).
    xid = c.next_xid()
    full = c.header(xid)
    check(c.udp_call(full[:23], timeout=1.0) is None, "23-byte head answered")
    r = c.udp_call(full[:24])
    check(r == accepted(xid, 4), "24-byte head: %r" % r)
    c.badfmt += 1
    # A reply sent to the server is dropped and counted.
    xid = c.next_xid()
    check(c.udp_call(c.header(xid, direction=REPLY), timeout=1.0) is None, "direction 1 answered")
    c.badfmt += 1
    xid = c.next_xid()
    r = c.udp_call(c.header(xid, rpcvers=3))
    check(r == w(xid, REPLY, 1, 0, 2, 2), "RPC version 3: %r" % r)
    c.badfmt += 1
    xid = c.next_xid()
    r = c.udp_call(c.header(xid, vers=0))
    check(r == accepted(xid, 2, 1, 3), "version 0: %r" % r)
    c.badfmt += 1
    xid = c.next_xid()
    r = c.udp_call(c.header(xid, proc=NPROCS))
    check(r == accepted(xid, 3), "procedure = count: %r" % r)
    c.badfmt += 1
    xid = c.next_xid()
    r = c.udp_call(c.header(xid, prog=0x20005A60))
    check(r == accepted(xid, 1), "unknown program: %r" % r)
    c.badfmt += 1
    xid = c.next_xid()
    r = c.udp_call(c.header(xid, proc=ECHO) + w(2000) + b"x" * 64)
    check(r == accepted(xid, 4), "undecodable arguments: %r" % r)
    c.badfmt += 1
    xid = c.next_xid()
    check(c.udp_call(c.header(xid, proc=DROP), timeout=1.0) is None, "drop marker answered")
    c.drops += 1
    xid = c.next_xid()
    check(c.udp_call(c.header(xid, proc=NOENC), timeout=1.0) is None, "procedure without encoder answered")
    xid = c.next_xid()
    r = c.udp_call(c.header(xid, proc=FAILENC))
    check(r == accepted(xid, 5), "encoder failure: %r" % r)
    xid = c.next_xid()
    r = c.udp_call(c.header(xid, proc=ECHO) + opaque(b"hello"))
    check(r == accepted(xid, 0) + opaque(b"hello"), "echo: %r" % r)
    xid = c.next_xid()
    r = c.udp_call(c.header(xid, vers=3))
    check(r == accepted(xid, 0), "version 3 NULL: %r" % r)
    n = 8000
    xid = c.next_xid()
    r = c.udp_call(c.header(xid, proc=LARGE) + w(n))
    pattern = bytes((i * 7 + 13) & 0xFF for i in range(n))
    check(r == accepted(xid, 0, n) + pattern, "large reply over UDP (%s bytes)" % (len(r) if r else None))


def auth_checks(c):
    def denied(xid, why):
        return w(xid, REPLY, 1, 1, why)
    cases = [
        ("AUTH_NULL with credential length 4", w(0, 4, 0), None, denied, 1),
        ("AUTH_UNIX 257-byte machine name", unix_cred(name=b"m" * 257), None, denied, 1),
        ("AUTH_UNIX 256-byte machine name", unix_cred(name=b"m" * 256), None, accepted, 0),
        ("AUTH_UNIX 17 groups", unix_cred(gids=range(100, 117)), None, denied, 1),
        ("AUTH_UNIX 16 groups", unix_cred(gids=range(100, 116)), None, accepted, 0),
        ("AUTH_UNIX verifier flavour 1", unix_cred(), w(1, 0), denied, 3),
        ("credential flavour 6", w(6, 0), None, denied, 1),
    ]
    for what, cred, verf, shape, stat in cases:
        xid = c.next_xid()
        r = c.udp_call(c.header(xid, cred=cred, verf=verf))
        check(r == shape(xid, stat), "%s: %r" % (what, r))


def text_reply(r, xid):
    head = accepted(xid, 0)
    if r is None or not r.startswith(head):
        return None
    (n,) = struct.unpack(">I", r[len(head):len(head) + 4])
    return r[len(head) + 4:len(head) + 4 + n].decode()


def content(c):
    xid = c.next_xid()
    return text_reply(c.udp_call(c.header(xid, proc=CONTENT)), xid)


def address_map_checks(c, agent):
    # Procedure 0 needs no client: no address-map lookup, no entry.
    xid = c.next_xid()
    r = c.udp_call(c.header(xid, prog=AUTHPROG, cred=unix_cred()))
    check(r == accepted(xid, 0), "NULL of the address-map program: %r" % r)
    text = content(c)
    check(text == "#class IP domain\n", "address map after procedure 0: %r" % text)
    xid = c.next_xid()
    if not agent:
        # Nobody ever opened the channel: the entry goes negative at once.
        r = c.udp_call(c.header(xid, prog=AUTHPROG, proc=WHOAMI, cred=unix_cred()))
        check(r == w(xid, REPLY, 1, 1, 1), "WHOAMI without an agent: %r" % r)
        text = content(c)
        check(text == "#class IP domain\n# nfsd 10.0.3.1 -no-domain-\n", "negative entry: %r" % text)
        return
    # The agent answers the upcall: the deferred call is replayed and
    # answered (no retransmission from here).
    r = c.udp_call(c.header(xid, prog=AUTHPROG, proc=WHOAMI, cred=unix_cred()), timeout=30.0)
    check(text_reply(r, xid) == "dom1", "WHOAMI after the agent's answer: %r" % r)
    text = content(c)
    check(text == "#class IP domain\nnfsd 10.0.3.1 dom1\n", "content after the answer: %r" % text)


def tcp_checks(c):
    # A marker without the last-fragment bit closes the connection.
    s = c.tcp_connect()
    s.sendall(w(0x00000010) + b"\0" * 16)
    check(c.closed(s), "marker 0x00000010 left the connection open")
    s.close()
    s = c.tcp_connect()
    s.sendall(w(0x80000000 | (MSGSIZE + 1)))
    check(c.closed(s), "marker of the message size + 1 left the connection open")
    s.close()
    # Exactly the message size: a NULL call with trailing bytes.
    s = c.tcp_connect()
    xid = c.next_xid()
    body = c.header(xid)
    body += b"\0" * (MSGSIZE - len(body))
    s.sendall(w(0x80000000 | MSGSIZE) + body)
    m, r = c.tcp_reply(s)
    check(r == accepted(xid, 0), "record of exactly the message size: %r" % r)
    # A marker in two 2-byte pieces.
    xid = c.next_xid()
    body = c.header(xid)
    mark = w(0x80000000 | len(body))
    s.sendall(mark[:2])
    time.sleep(0.5)
    s.sendall(mark[2:])
    time.sleep(0.3)
    s.sendall(body)
    m, r = c.tcp_reply(s)
    check(r == accepted(xid, 0), "marker in two pieces: %r" % r)
    # A reply of 100 bytes, marker included.
    xid = c.next_xid()
    data = b"e" * 68
    body = c.header(xid, proc=ECHO) + opaque(data)
    s.sendall(w(0x80000000 | len(body)) + body)
    m, r = c.tcp_reply(s)
    check(m == 0x80000000 | 96 and r == accepted(xid, 0) + opaque(data), "100-byte reply: %r %r" % (m, r))
    # The large reply over TCP, and the dispatch statuses once more.
    n = 12288
    xid = c.next_xid()
    body = c.header(xid, proc=LARGE) + w(n)
    s.sendall(w(0x80000000 | len(body)) + body)
    m, r = c.tcp_reply(s)
    pattern = bytes((i * 7 + 13) & 0xFF for i in range(n))
    check(r == accepted(xid, 0, n) + pattern, "large reply over TCP")
    xid = c.next_xid()
    body = c.header(xid, vers=0)
    s.sendall(w(0x80000000 | len(body)) + body)
    m, r = c.tcp_reply(s)
    check(r == accepted(xid, 2, 1, 3), "version 0 over TCP: %r" % r)
    c.badfmt += 1
    s.close()


def portmap_checks(c):
    """The guest's portmapper as the host's rpcinfo -p lists it: both versions on both transports."""
    out = subprocess.run(["rpcinfo", "-p", c.host], capture_output=True, text=True, timeout=60)
    print(out.stdout, end="", flush=True)
    check(out.returncode == 0, "rpcinfo -p %s: status %d %s" % (c.host, out.returncode, out.stderr))
    rows = {tuple(line.split()[:4]) for line in out.stdout.splitlines()[1:]}
    for vers in ("1", "3"):
        for proto in ("udp", "tcp"):
            check((str(PROG), vers, proto, str(c.port)) in rows, "rpcinfo: no %d v%s %s" % (PROG, vers, proto))
    check(("100000", "2", "udp", "111") in rows and ("100000", "2", "tcp", "111") in rows, "rpcinfo: no portmapper")
    check(not any(r[0] == str(AUTHPROG) for r in rows), "rpcinfo: the hidden version shows")
    check(not any(r[0] == str(PROG) and r[1] == "0" for r in rows), "rpcinfo: version 0 shows")


def baseline(c):
    xid = c.next_xid()
    r = c.udp_call(c.header(xid, proc=BASELINE), timeout=10.0)
    check(r == accepted(xid, 0), "BASELINE: %r" % r)


def finish(c):
    xid = c.next_xid()
    r = c.udp_call(c.header(xid, proc=STATS))
    print("stats:", text_reply(r, xid), flush=True)
    xid = c.next_xid()
    r = c.udp_call(c.header(xid, proc=FINISH) + w(c.badfmt, c.drops))
    check(r == accepted(xid, 0), "FINISH: %r" % r)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="10.0.3.2")
    p.add_argument("--port", type=int, default=30001)
    p.add_argument("--mode", default="dispatch")
    p.add_argument("--seed", type=int, default=None)
    p.add_argument("--count", type=int, default=1000)
    args = p.parse_args()
    c = Client(args.host, args.port)
    if not wait_for_service(c):
        print("FAIL: the service never answered NULL", flush=True)
        return 1
    print("service answers", flush=True)
    if args.mode == "dispatch":
        # The second round runs every path again after the guest counted
        # its slab objects: nothing may be left behind.
        dispatch_checks(c)
        auth_checks(c)
        address_map_checks(c, agent=False)
        tcp_checks(c)
        baseline(c)
        dispatch_checks(c)
        auth_checks(c)
        tcp_checks(c)
    elif args.mode == "portmap":
        baseline(c)
        portmap_checks(c)
    elif args.mode == "agent":
        baseline(c)
        address_map_checks(c, agent=True)
    elif args.mode == "mutate":
        import rpc_svc_mutate
        seed = args.seed if args.seed is not None else random.randrange(1 << 30)
        failures.extend(rpc_svc_mutate.run(c, seed, args.count, check))
    finish(c)
    print("%d failures" % len(failures), flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
