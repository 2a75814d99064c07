#!/bin/sh
# busybox ping over loopback through a raw ICMP socket, and the counters
# it leaves in /proc/net/snmp.
mkdir -p /proc
mount -t proc proc /proc 2>/dev/null
ip link set lo up
ping -c 3 -W 2 127.0.0.1 > /tmp/ping.out 2>&1
st=$?
cat /tmp/ping.out
[ $st = 0 ] || { echo "inet.sh: FAIL ping exit $st"; exit 1; }
grep -q "3 packets transmitted, 3 packets received" /tmp/ping.out || { echo "inet.sh: FAIL ping summary"; exit 1; }
grep -q "^Icmp:" /proc/net/snmp || { echo "inet.sh: FAIL no Icmp line"; exit 1; }
echo "inet.sh: ok"
