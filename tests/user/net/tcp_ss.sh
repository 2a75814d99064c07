#!/bin/sh
# iproute2's ss on TCP over loopback (Debian's i386 program, its answers
# from the socket diagnostics): ss -tan listing every listener,
# connection and time-wait sock once (a dump of over 600 socks, larger
# than one netlink buffer, with no line repeated), a port filter on the
# listener of port 80, a state filter of only time-wait, ss -ti with the
# TCP information and the congestion algorithm of each connection, and
# /proc/net/tcp naming the same socks in the same states.  (ss first asks
# with a newer request type this system does not have, prints the
# "Invalid argument" answer on its error output, then asks with the TCP
# diagnostics request; its error output is kept apart.)
export PATH=/usr/bin:/bin
mkdir -p /proc
mount -t proc proc /proc 2>/dev/null
ip link set lo up
fail=0
bad() { echo "tcp_ss.sh: FAIL $*"; fail=1; }
PAIRS=300
TW=40

/tests/tcp_hold 5001 $PAIRS $TW > /tmp/hold.out 2>&1 &
hold=$!
n=0
until grep -q '^ready$' /tmp/hold.out; do
	n=$((n + 1))
	if [ $n -gt 600 ] || ! kill -0 $hold 2>/dev/null; then
		bad "tcp_hold never ready"
		cat /tmp/hold.out
		exit 1
	fi
	sleep 0.1
done

# Every sock once: 2 listeners, both ends of each pair, the time-wait socks.
ss -tan > /tmp/all.out 2>/tmp/ss.err || { bad "ss -tan"; cat /tmp/all.out /tmp/ss.err; }
head -1 /tmp/all.out | grep -q '^State' || { bad "ss -tan header"; head -3 /tmp/all.out; }
listen=$(grep -c '^LISTEN' /tmp/all.out)
estab=$(grep -c '^ESTAB' /tmp/all.out)
tw=$(grep -c '^TIME-WAIT' /tmp/all.out)
[ "$listen" = 2 ] || bad "ss -tan: $listen listeners, not 2"
[ "$estab" = $((2 * PAIRS)) ] || bad "ss -tan: $estab connections, not $((2 * PAIRS))"
[ "$tw" = $TW ] || bad "ss -tan: $tw time-wait socks, not $TW"
dups=$(sed 1d /tmp/all.out | sort | uniq -d | wc -l)
[ "$dups" = 0 ] || { bad "ss -tan: $dups lines repeated"; sed 1d /tmp/all.out | sort | uniq -d | head; }
grep -q '^LISTEN *0 *128 *127.0.0.1:80 *0.0.0.0:\*' /tmp/all.out || { bad "ss -tan: the listener of port 80"; grep LISTEN /tmp/all.out; }
accepted=$(grep -c '^ESTAB *[0-9]* *[0-9]* *127.0.0.1:5001 ' /tmp/all.out)
[ "$accepted" = $PAIRS ] || bad "ss -tan: $accepted accepted ends, not $PAIRS"

# A port filter: only the listener of port 80.
ss -tln 'sport = :80' > /tmp/p80.out 2>/tmp/ss.err || { bad "ss -tln sport = :80"; cat /tmp/p80.out /tmp/ss.err; }
[ "$(sed 1d /tmp/p80.out | wc -l)" = 1 ] || { bad "sport = :80: not one line"; cat /tmp/p80.out; }
grep -q '127.0.0.1:80 ' /tmp/p80.out || { bad "sport = :80: no port 80"; cat /tmp/p80.out; }
grep -q ':5001 ' /tmp/p80.out && { bad "sport = :80 lists port 5001"; cat /tmp/p80.out; }

# A state filter: only the time-wait socks, all from a connecting side.
ss -tan state time-wait > /tmp/tw.out 2>/tmp/ss.err || { bad "ss state time-wait"; cat /tmp/tw.out /tmp/ss.err; }
[ "$(sed 1d /tmp/tw.out | wc -l)" = $TW ] || { bad "state time-wait: not $TW lines"; cat /tmp/tw.out; }
[ "$(sed 1d /tmp/tw.out | grep -c '127.0.0.1:5001 *$')" = $TW ] || { bad "state time-wait: peers"; head /tmp/tw.out; }

# The TCP information of each connection of port 5001, both ends, with its algorithm.
for side in sport dport; do
	ss -tin state established "( $side = :5001 )" > /tmp/info.out 2>/tmp/ss.err || { bad "ss -ti $side"; cat /tmp/info.out /tmp/ss.err; }
	cubic=$(grep -c '^	* *cubic ' /tmp/info.out)
	[ "$cubic" = $PAIRS ] || { bad "ss -ti $side: $cubic connections name cubic, not $PAIRS"; head -6 /tmp/info.out; }
	for f in 'wscale:' 'rto:' 'rtt:' 'mss:' 'cwnd:' 'rcv_space:'; do
		[ "$(grep -c " $f" /tmp/info.out)" = $PAIRS ] || { bad "ss -ti $side: not $PAIRS with $f"; head -6 /tmp/info.out; }
	done
done

# /proc/net/tcp against ss: the same (local port, peer port, state) set.
sed 1d /proc/net/tcp | while read sl local peer st rest; do
	printf '%d %d %d\n' 0x${local#*:} 0x${peer#*:} 0x$st
done | sort > /tmp/proc.set
sed 1d /tmp/all.out | while read state rq sq local peer rest; do
	case $state in
	LISTEN) s=10 ;;
	ESTAB) s=1 ;;
	TIME-WAIT) s=6 ;;
	*) s=$state ;;
	esac
	p=${peer##*:}
	[ "$p" = '*' ] && p=0
	echo "${local##*:} $p $s"
done | sort > /tmp/ss.set
[ "$(wc -l < /tmp/proc.set)" = $((2 + 2 * PAIRS + TW)) ] || bad "/proc/net/tcp: $(wc -l < /tmp/proc.set) lines"
cmp -s /tmp/proc.set /tmp/ss.set || { bad "/proc/net/tcp and ss differ"; diff /tmp/proc.set /tmp/ss.set 2>/dev/null | head; }
# No kernel address in /proc/net/tcp's sock column.
sed 1d /proc/net/tcp | awk '{ if ($12 != "0") bad = 1 } END { exit bad }' || bad "/proc/net/tcp shows a sock address"

kill $hold
wait $hold 2>/dev/null
[ $fail = 0 ] && echo "tcp_ss.sh: ok"
exit $fail
