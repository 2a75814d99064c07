#!/bin/sh
# TCP with real programs on the PCnet32 device, QEMU's user network between
# the guest and the host (tests/host/tcp-tools-test runs the host's side):
# iperf3 100 MiB each way against the host's iperf3 server, socat copies
# of a 16 MiB file to a host sink and from a host source (the host compares
# the SHA-1 sums printed here with its own), and the same copy and an
# iperf3 run over lo inside the guest.
# time() through the classic call (see link_tools.sh).
export LD_PRELOAD=/lib/classic_time.so
mkdir -p /proc /sys
mount -t proc proc /proc 2>/dev/null
mount -t sysfs sysfs /sys 2>/dev/null
fail=0
say() { echo "tcp_tools.sh: FAIL $*"; fail=1; }
arg() { tr ' ' '\n' </proc/cmdline | sed -n "s/^$1=//p"; }
IPERF=$(arg tcp_iperf_port)
SINK=$(arg tcp_sink_port)
SOURCE=$(arg tcp_source_port)
[ -n "$IPERF" ] && [ -n "$SINK" ] && [ -n "$SOURCE" ] || { say "no ports on the command line"; exit 1; }
ip link set lo up
ip link set eth0 up
ip addr add 10.0.2.15/24 dev eth0
ip route add default via 10.0.2.2
tcp() { echo "tcp_tools: $1 $(grep '^Tcp: [0-9]' /proc/net/snmp)"; }

# --- iperf3 over TCP, guest to host and host to guest ----------------------
# A fixed amount each way (a few seconds here); the host reads the counts
# of each report, printed between markers.
for dir in "" "-R"; do
	iperf3 -c 10.0.2.2 -p $IPERF -n 100M -J $dir >/tmp/iperf.json 2>&1 || say "iperf3 $dir"
	echo "tcp_tools: iperf3$dir begin"
	cat /tmp/iperf.json
	echo "tcp_tools: iperf3$dir end"
done

# --- socat copies of 16 MiB each way --------------------------------------
head -c 16777216 /dev/urandom >/tmp/up
echo "tcp_tools: up sha1 $(sha1sum </tmp/up | sed 's/ .*//')"
tcp before-up
socat -u FILE:/tmp/up TCP:10.0.2.2:$SINK 2>/tmp/socat.err || { say "socat to the sink"; cat /tmp/socat.err; }
tcp after-up
socat -u TCP:10.0.2.2:$SOURCE CREATE:/tmp/down 2>/tmp/socat.err || { say "socat from the source"; cat /tmp/socat.err; }
echo "tcp_tools: down $(wc -c </tmp/down) bytes sha1 $(sha1sum </tmp/down | sed 's/ .*//')"
rm -f /tmp/down

# --- the same over lo ------------------------------------------------------
socat -u TCP-LISTEN:9000,bind=127.0.0.1,reuseaddr CREATE:/tmp/lo 2>/tmp/socat.err &
sleep 1
socat -u FILE:/tmp/up TCP:127.0.0.1:9000 2>>/tmp/socat.err || say "socat over lo"
wait
cmp -s /tmp/up /tmp/lo || { say "socat over lo: the copy differs ($(wc -c </tmp/lo) bytes)"; cat /tmp/socat.err; }
echo "tcp_tools: lo $(wc -c </tmp/lo) bytes sha1 $(sha1sum </tmp/lo | sed 's/ .*//')"
rm -f /tmp/lo /tmp/up
iperf3 -s -1 -p 9001 -B 127.0.0.1 >/tmp/iperf-lo-server.out 2>&1 &
sleep 1
iperf3 -c 127.0.0.1 -p 9001 -n 200M -J >/tmp/iperf-lo.json 2>&1 || say "iperf3 over lo"
wait
echo "tcp_tools: iperf3-lo begin"
cat /tmp/iperf-lo.json
echo "tcp_tools: iperf3-lo end"
[ $fail = 0 ] && echo "tcp_tools.sh: ok"
exit $fail
