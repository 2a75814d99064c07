#!/bin/sh
# UDP and ICMP with real programs on the PCnet32 device, QEMU's user
# network between the guest and the host (tests/host/udp-tools-test runs the
# host's side): socat to a host echo server, socat
# echoing the host's datagrams forwarded to the guest, iperf3 -u both ways
# with no datagram lost, and iputils ping (a raw socket) to 127.0.0.1 and
# to the user network's host.
# time() through the classic call (see link_tools.sh).
export LD_PRELOAD=/lib/classic_time.so
mkdir -p /proc /sys
mount -t proc proc /proc 2>/dev/null
mount -t sysfs sysfs /sys 2>/dev/null
# The shell runs its own applets first: the programs by their paths.
PING=/usr/bin/ping
fail=0
say() { echo "udp_tools.sh: FAIL $*"; fail=1; }
arg() { tr ' ' '\n' </proc/cmdline | sed -n "s/^$1=//p"; }
ECHO=$(arg udp_echo_port)
IPERF=$(arg udp_iperf_port)
[ -n "$ECHO" ] && [ -n "$IPERF" ] || { say "no ports on the command line"; exit 1; }
ip link set lo up
ip link set eth0 up
ip addr add 10.0.2.15/24 dev eth0
ip route add default via 10.0.2.2

# --- socat to the host's echo server (this busybox's nc has no -u) -------
for n in 1 100 1472 4000; do
	head -c $n /dev/urandom >/tmp/out.$n
	socat -T 5 - UDP:10.0.2.2:$ECHO </tmp/out.$n >/tmp/in.$n 2>/tmp/socat.err || { say "socat $n"; cat /tmp/socat.err; }
	cmp -s /tmp/out.$n /tmp/in.$n || say "socat: echo of $n bytes differs ($(wc -c </tmp/in.$n) back)"
done

# --- the host's datagrams through the forwarded port, echoed by socat -----
echo "udp_tools: echo server up"
socat -T 8 UDP-LISTEN:7777 PIPE 2>/tmp/socat.err || { say "socat echo server"; cat /tmp/socat.err; }
echo "udp_tools: echo server done"

# --- iperf3 -u, guest to host and host to guest ---------------------------
# 200 datagrams of 1000 bytes each way.  Either iperf3 may end its test on
# the control connection before it has read the last datagrams (and the
# host's sender may send one more), so the harness judges the counts
# against QEMU's recording of the link: guest to host the guest sent all
# 200 in order; host to guest the kernel took in every datagram QEMU
# handed it (the Udp lines around the test) and iperf3 saw none missing.
udp() { echo "udp_tools: $1 $(grep '^Udp: [0-9]' /proc/net/snmp)"; }
for dir in "" "-R"; do
	udp "before$dir"
	iperf3 -c 10.0.2.2 -p $IPERF -u -b 2M -l 1000 -n 200000 $dir >/tmp/iperf.out 2>&1 || {
		say "iperf3 -u $dir"; cat /tmp/iperf.out; continue; }
	udp "after$dir"
	cat /tmp/iperf.out
	if [ -z "$dir" ]; then
		grep -q " 195 KBytes .* 0/200 (0%)  sender" /tmp/iperf.out || say "iperf3 -u: the sender did not send 200"
	else
		grep -q " 0/[0-9]* (0%)  receiver" /tmp/iperf.out || say "iperf3 -u -R: datagrams missing at the guest"
	fi
done

# --- iputils ping ---------------------------------------------------------
$PING -c 3 -i 0.2 -W 2 127.0.0.1 >/tmp/ping.out 2>&1 || say "ping 127.0.0.1"
cat /tmp/ping.out
grep -q "^3 packets transmitted, 3 received, 0% packet loss" /tmp/ping.out || say "ping 127.0.0.1 counts"
grep -q "^64 bytes from 127.0.0.1: icmp_seq=3 ttl=64 time=" /tmp/ping.out || say "ping 127.0.0.1 replies"
$PING -c 2 -s 3000 -W 2 127.0.0.1 >/tmp/ping.out 2>&1 || say "ping -s 3000"
grep -q "^3008 bytes from 127.0.0.1: icmp_seq=2 ttl=64" /tmp/ping.out || { say "ping -s 3000 replies"; cat /tmp/ping.out; }
# The user network's virtual host answers echoes itself.
$PING -c 3 -i 0.2 -W 3 10.0.2.2 >/tmp/ping.out 2>&1 || say "ping 10.0.2.2"
grep -q "^3 packets transmitted, 3 received, 0% packet loss" /tmp/ping.out || { say "ping 10.0.2.2 counts"; cat /tmp/ping.out; }
[ $fail = 0 ] && echo "udp_tools.sh: ok"
exit $fail
