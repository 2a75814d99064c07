#!/bin/sh
# Unix-domain sockets under real programs: socat between two processes
# over a path, an abstract name, datagrams and sequenced packets; busybox
# syslogd fed by logger through /dev/log, every message whole and in order;
# busybox netstat -x and iproute2's ss -x listing the sockets from
# /proc/net/unix, paths without their terminator and abstract names with "@".
export PATH=/usr/bin:/bin
mkdir -p /proc
mount -t proc proc /proc 2>/dev/null
fail=0
bad() { echo "unixtools.sh: FAIL $*"; fail=1; }
# Waits until a datagram socket's node exists.
wait_for() {
	n=0
	while [ $n -lt 100 ]; do
		[ -S "$1" ] && return 0
		sleep 0.05
		n=$((n + 1))
	done
	return 1
}
# Waits until a listener's name (a path, or "@" and an abstract name) shows
# in /proc/net/unix with the accepting flag: the name is there from bind(),
# but a connect before listen() is refused.
wait_listen() {
	n=0
	while [ $n -lt 100 ]; do
		grep -q " 00010000 .* $1\$" /proc/net/unix && return 0
		sleep 0.05
		n=$((n + 1))
	done
	return 1
}

# One stream connection over a path, then over an abstract name: the
# listener writes what it reads into a file and ends with the connection.
socat -u UNIX-LISTEN:/tmp/path.sock OPEN:/tmp/got.path,creat,trunc &
wait_listen /tmp/path.sock || bad "no listener on /tmp/path.sock"
seq 1 2000 | socat -u - UNIX-CONNECT:/tmp/path.sock || bad "socat path connect"
wait $!
seq 1 2000 | cmp -s - /tmp/got.path || bad "stream over a path"

socat -u ABSTRACT-LISTEN:zuvex.abstract OPEN:/tmp/got.abs,creat,trunc &
wait_listen @zuvex.abstract || bad "no listener on @zuvex.abstract"
echo "abstract hello" | socat -u - ABSTRACT-CONNECT:zuvex.abstract || bad "socat abstract connect"
wait $!
[ "$(cat /tmp/got.abs)" = "abstract hello" ] || bad "stream over an abstract name: $(cat /tmp/got.abs)"

# Sequenced packets, both ways: the listener echoes.
socat UNIX-LISTEN:/tmp/seq.sock,type=5 EXEC:cat &
wait_listen /tmp/seq.sock || bad "no seqpacket listener"
got=$(echo "packet one" | socat -t 2 - UNIX-CONNECT:/tmp/seq.sock,type=5)
[ "$got" = "packet one" ] || bad "seqpacket echo: $got"
wait $!

# Datagrams to a receiver bound to a path.
socat -u UNIX-RECV:/tmp/dgram.sock OPEN:/tmp/got.dgram,creat,trunc &
rpid=$!
wait_for /tmp/dgram.sock || bad "no datagram receiver"
for i in 1 2 3; do
	echo "datagram $i" | socat -u - UNIX-SENDTO:/tmp/dgram.sock || bad "sendto $i"
done
n=0
while [ $n -lt 100 ] && [ "$(wc -l < /tmp/got.dgram)" -lt 3 ]; do sleep 0.05; n=$((n + 1)); done
kill $rpid
wait $rpid 2>/dev/null
printf 'datagram 1\ndatagram 2\ndatagram 3\n' | cmp -s - /tmp/got.dgram || bad "datagrams: $(cat /tmp/got.dgram)"

# syslogd on /dev/log (datagrams) and 60 messages from logger.
syslogd -n -O /tmp/messages &
spid=$!
wait_for /dev/log || bad "no /dev/log"
i=1
while [ $i -le 60 ]; do
	logger -t unixtools "message number $i of sixty"
	i=$((i + 1))
done
n=0
while [ $n -lt 200 ] && [ "$(grep -c 'unixtools' /tmp/messages 2>/dev/null)" != 60 ]; do sleep 0.05; n=$((n + 1)); done
kill $spid
wait $spid 2>/dev/null
seq 1 60 | sed 's/.*/unixtools: message number & of sixty/' > /tmp/want.log
sed -n 's/.*\(unixtools: message number [0-9]* of sixty\)$/\1/p' /tmp/messages | cmp -s - /tmp/want.log ||
	{ bad "syslogd messages"; head -5 /tmp/messages; }

# netstat -x and ss -x list a listening path, an abstract name and a pair.
socat -u UNIX-LISTEN:/tmp/keep.sock OPEN:/dev/null &
kpid1=$!
socat -u ABSTRACT-LISTEN:zuvex.keep OPEN:/dev/null &
kpid2=$!
wait_listen /tmp/keep.sock && wait_listen @zuvex.keep || bad "keep listeners"
netstat -xa > /tmp/netstat.out 2>&1
grep -q 'LISTENING.* /tmp/keep.sock$' /tmp/netstat.out || { bad "netstat path"; cat /tmp/netstat.out; }
grep -q 'LISTENING.* @zuvex.keep$' /tmp/netstat.out || { bad "netstat abstract"; cat /tmp/netstat.out; }
ss -xa > /tmp/ss.out 2>&1
grep -q '^u_str *LISTEN .* /tmp/keep.sock ' /tmp/ss.out || { bad "ss path"; cat /tmp/ss.out; }
grep -q '^u_str *LISTEN .* @zuvex.keep ' /tmp/ss.out || { bad "ss abstract"; cat /tmp/ss.out; }
grep -h keep /tmp/netstat.out /tmp/ss.out
kill $kpid1 $kpid2
wait 2>/dev/null
[ $fail -eq 0 ] && echo "unixtools.sh: ok"
exit $fail
