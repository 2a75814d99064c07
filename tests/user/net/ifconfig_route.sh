#!/bin/sh
# busybox ifconfig, route and arp (the address, route and ARP ioctls on an
# IPv4 socket) give the same state as ip shows.
mount -t proc proc /proc 2>/dev/null
fail=0
check() { what=$1; shift; "$@" >/tmp/ir.out 2>&1 || { echo "ifconfig_route.sh: FAIL $what"; cat /tmp/ir.out; fail=1; }; }
refuse() { what=$1; shift; if "$@" >/tmp/ir.out 2>&1; then echo "ifconfig_route.sh: FAIL $what succeeded"; cat /tmp/ir.out; fail=1; fi; }
has() {
	what=$1; pat=$2; shift 2
	"$@" >/tmp/ir.out 2>&1
	grep -q -e "$pat" /tmp/ir.out || { echo "ifconfig_route.sh: FAIL $what: no '$pat' in:"; cat /tmp/ir.out; fail=1; }
}
hasnt() {
	what=$1; pat=$2; shift 2
	"$@" >/tmp/ir.out 2>&1
	if grep -q -e "$pat" /tmp/ir.out; then echo "ifconfig_route.sh: FAIL $what: '$pat' in:"; cat /tmp/ir.out; fail=1; fi
}

check "ifconfig address" ifconfig dummy0 10.3.4.5 netmask 255.255.0.0 up
has "ip sees it" "inet 10.3.4.5/16 brd 10.3.255.255 scope global dummy0" ip addr show dummy0
has "ifconfig shows it" "inet addr:10.3.4.5  Bcast:10.3.255.255  Mask:255.255.0.0" ifconfig dummy0
check "alias" ifconfig dummy0:1 10.3.9.9 netmask 255.255.0.0
has "alias label" "inet 10.3.9.9/16 .*secondary dummy0:1" ip addr show dummy0
has "alias shown" "inet addr:10.3.9.9" ifconfig dummy0:1
check "alias down" ifconfig dummy0:1 down
hasnt "alias gone" "10.3.9.9" ip addr show dummy0
refuse "multicast address" ifconfig dummy0 224.0.0.1
refuse "holey netmask" ifconfig dummy0 netmask 255.0.255.0
has "natural mask" "inet 10.3.4.5/16" ip addr show dummy0
check "route add" route add -net 192.168.60.0 netmask 255.255.255.0 gw 10.3.0.1
has "ip sees the route" "192.168.60.0/24 via 10.3.0.1 dev dummy0" ip route show
has "route -n" "^192.168.60.0    10.3.0.1        255.255.255.0   UG    0      0        0 dummy0" route -n
refuse "route add twice" route add -net 192.168.60.0 netmask 255.255.255.0 gw 10.3.0.1
refuse "holey route mask" route add -net 192.168.61.0 netmask 255.0.255.0 gw 10.3.0.1
refuse "host bits" route add -net 192.168.61.1 netmask 255.255.255.0 gw 10.3.0.1
check "route mss" route add -net 192.168.62.0 netmask 255.255.255.0 gw 10.3.0.1 mss 1460
# The MTU column is the advertised MSS plus 40: mss 1460 stores 1420.
has "mss in /proc/net/route" "^dummy0	003EA8C0	0100030A	0003	0	0	0	00FFFFFF	1460	0	0" cat /proc/net/route
check "route del" route del -net 192.168.60.0 netmask 255.255.255.0
refuse "route del again" route del -net 192.168.60.0 netmask 255.255.255.0
check "default" route add default gw 10.3.0.1
has "default shown" "default via 10.3.0.1 dev dummy0" ip route show
check "default del" route del default
check "arp -s" arp -s 10.3.0.7 02:00:00:00:00:07
has "arp -n" "(10.3.0.7) at 02:00:00:00:00:07 \[ether\] PERM on dummy0" arp -n
has "/proc/net/arp" "^10.3.0.7         0x1         0x6         02:00:00:00:00:07     \*        dummy0" cat /proc/net/arp
check "arp -d" arp -d 10.3.0.7
has "arp entry failed" "^10.3.0.7         0x1         0x0         " cat /proc/net/arp
refuse "arp -s pub with nobody's address" arp -s 10.3.0.8 02:00:00:00:00:08 pub
check "arp -s pub" arp -i dummy0 -s 10.3.0.8 02:00:00:00:00:08 pub
has "proxy entry" "^10.3.0.8         0x1         0xc         00:00:00:00:00:00     \*        dummy0" cat /proc/net/arp
check "arp -d pub" arp -i dummy0 -d 10.3.0.8 pub
hasnt "proxy entry gone" "^10.3.0.8 " cat /proc/net/arp
check "down" ifconfig dummy0 down
check "address off" ip addr flush dev dummy0
[ $fail = 0 ] && echo "ifconfig_route.sh: ok"
exit $fail
