#!/bin/sh
# busybox udhcpc against the user network's DHCP server (a packet socket
# for the discover and the request, UDP for the answers): the lease is
# 10.0.2.15 and its script configures eth0 and the default route anew.
fail=0
ip addr flush dev eth0
ip route flush dev eth0 2>/dev/null
udhcpc -i eth0 -n -q -t 5 -T 2 -s /tests/udhcpc.script > /tmp/udhcpc.out 2>&1 || {
	echo "udp_peer.sh: FAIL udhcpc"; fail=1; }
cat /tmp/udhcpc.out
grep -q "^udhcpc.script: bound 10.0.2.15/24 router 10.0.2.2 dns 10.0.2.3$" /tmp/udhcpc.out || {
	echo "udp_peer.sh: FAIL no lease reported to the script"; fail=1; }
ip addr show eth0 | grep -q "inet 10.0.2.15/24 .*scope global eth0" || {
	echo "udp_peer.sh: FAIL no lease address"; ip addr show eth0; fail=1; }
ip route | grep -q "^default via 10.0.2.2 dev eth0" || { echo "udp_peer.sh: FAIL no default route"; ip route; fail=1; }
[ $fail = 0 ] && echo "udp_peer.sh: ok"
exit $fail
