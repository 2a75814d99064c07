#!/bin/sh
# TCP against host peers over the PCnet32 device and QEMU's user network
# (run by tests/host/tcp-peer-test): busybox wget downloads the host's file,
# busybox nc uploads it back, and busybox httpd serves it to the host.
mount -t proc proc /proc 2>/dev/null
ports=$(sed -n 's/.*tcp_peer=\([0-9,]*\).*/\1/p' /proc/cmdline)
[ -n "$ports" ] || { echo "tcp_peer.sh: FAIL no tcp_peer= on the command line"; exit 1; }
http=${ports%%,*}; rest=${ports#*,}; sink=${rest%%,*}; done=${rest#*,}
fail=0
ip link set lo up
ip link set eth0 up || fail=1
ip addr add 10.0.2.15/24 dev eth0 || fail=1
ip route add default via 10.0.2.2 || fail=1
mkdir -p /www
wget -q -O /www/f "http://10.0.2.2:$http/f" || { echo "tcp_peer.sh: FAIL wget"; fail=1; }
echo "tcp-peer: wget sha1 $(sha1sum /www/f | cut -d' ' -f1)"
nc 10.0.2.2 "$sink" < /www/f || { echo "tcp_peer.sh: FAIL nc upload"; fail=1; }
httpd -p 8080 -h /www || { echo "tcp_peer.sh: FAIL httpd"; fail=1; }
# The host fetches /f through its forwarded port, then says so.
nc 10.0.2.2 "$done" > /tmp/done </dev/null
grep -q done /tmp/done || { echo "tcp_peer.sh: FAIL the host's fetch did not finish"; fail=1; }
grep -E "^ *[0-9]+: " /proc/net/tcp | head -5
[ $fail = 0 ] && echo "tcp_peer.sh: ok"
exit $fail
