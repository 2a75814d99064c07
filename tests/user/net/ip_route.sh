#!/bin/sh
# busybox ip on lo and dummy0: addresses with labels and secondaries, the
# kernel routes an address makes, route add/del/replace answers, route get,
# neighbours, /proc/net/route and rt_cache line lengths, the conf and
# neigh sysctl directories, and an MTU below 68 removing the IPv4 state.
mount -t proc proc /proc 2>/dev/null
mount -t sysfs sysfs /sys 2>/dev/null
fail=0
check() { # what, then the command that must succeed
	what=$1
	shift
	"$@" >/tmp/iproute.out 2>&1 || { echo "ip_route.sh: FAIL $what"; cat /tmp/iproute.out; fail=1; }
}
refuse() { # what, then a command that must fail
	what=$1
	shift
	if "$@" >/tmp/iproute.out 2>&1; then echo "ip_route.sh: FAIL $what succeeded"; cat /tmp/iproute.out; fail=1; fi
}
has() { # what, pattern, then the command whose output must hold it
	what=$1
	pat=$2
	shift 2
	"$@" >/tmp/iproute.out 2>&1
	grep -q -e "$pat" /tmp/iproute.out || { echo "ip_route.sh: FAIL $what: no '$pat' in:"; cat /tmp/iproute.out; fail=1; }
}
hasnt() {
	what=$1
	pat=$2
	shift 2
	"$@" >/tmp/iproute.out 2>&1
	if grep -q -e "$pat" /tmp/iproute.out; then echo "ip_route.sh: FAIL $what: '$pat' in:"; cat /tmp/iproute.out; fail=1; fi
}
is() { [ "$1" = "$2" ] || { echo "ip_route.sh: FAIL $3: '$1' != '$2'"; fail=1; }; }
# Every line of a /proc/net route file is 127 characters and a newline.
lines128() { awk '{ if (length($0) != 127) { print "line " NR " is " length($0); bad = 1 } } END { exit bad }' "$1"; }

check "lo up" ip link set lo up
has "loopback address" "inet 127.0.0.1/8 scope host lo" ip addr show lo
has "loopback local route" "local 127.0.0.1 dev lo" ip route show table local
check "dummy0 up" ip link set dummy0 up
check "add address" ip addr add 10.1.2.3/24 broadcast 10.1.2.255 dev dummy0
has "address shown" "inet 10.1.2.3/24 brd 10.1.2.255 scope global dummy0" ip addr show dummy0
refuse "add it again" ip addr add 10.1.2.3/24 dev dummy0
check "add secondary" ip addr add 10.1.2.4/24 dev dummy0 label dummy0:1
has "secondary shown" "inet 10.1.2.4/24 scope global secondary dummy0:1" ip addr show dummy0
has "local route" "local 10.1.2.3 dev dummy0 scope host  *src 10.1.2.3" ip route show table local
has "subnet broadcast" "broadcast 10.1.2.255 dev dummy0 scope link  *src 10.1.2.3" ip route show table local
has "network broadcast" "broadcast 10.1.2.0 dev dummy0 scope link  *src 10.1.2.3" ip route show table local
has "prefix route" "10.1.2.0/24 dev dummy0 scope link  *src 10.1.2.3" ip route show
check "add /32" ip addr add 10.9.9.9/32 dev dummy0
hasnt "no prefix for /32" "^10.9.9.9 dev" ip route show
# Routes.
check "route add" ip route add 192.168.50.0/24 via 10.1.2.1
refuse "route add twice" ip route add 192.168.50.0/24 via 10.1.2.1
check "route replace" ip route replace 192.168.50.0/24 via 10.1.2.2
has "replaced" "192.168.50.0/24 via 10.1.2.2 dev dummy0" ip route show
check "route append" ip route append 192.168.50.0/24 via 10.1.2.5 metric 0
check "route del" ip route del 192.168.50.0/24 via 10.1.2.2
check "route del appended" ip route del 192.168.50.0/24
refuse "route del again" ip route del 192.168.50.0/24
refuse "gateway off link" ip route add 192.168.51.0/24 via 172.31.1.1
check "default route" ip route add default via 10.1.2.1
has "route get via default" "8.8.8.8 via 10.1.2.1 dev dummy0  *src 10.1.2.3" ip route get 8.8.8.8
has "route get on link" "10.1.2.7 dev dummy0  *src 10.1.2.3" ip route get 10.1.2.7
has "route get local" "local 10.1.2.3 dev lo" ip route get 10.1.2.3
check "route del default" ip route del default
# /proc views.
check "/proc/net/route lines" lines128 /proc/net/route
has "/proc/net/route entry" "^dummy0	0002010A	00000000	0001	0	0	0	00FFFFFF" cat /proc/net/route
check "/proc/net/rt_cache lines" lines128 /proc/net/rt_cache
has "/proc/net/stat/rt_cache" "^entries  in_hit in_slow_tot" cat /proc/net/stat/rt_cache
has "/proc/net/stat/arp_cache" "unresolved_discards" cat /proc/net/stat/arp_cache
has "/proc/net/arp header" "^IP address       HW type     Flags       HW address            Mask     Device" cat /proc/net/arp
has "/proc/net/pnp" "^#MANUAL$" cat /proc/net/pnp
# Settings.
check "conf all" test -e /proc/sys/net/ipv4/conf/all/forwarding
check "conf default" test -e /proc/sys/net/ipv4/conf/default/promote_secondaries
check "conf dummy0" test -e /proc/sys/net/ipv4/conf/dummy0/arp_ignore
check "neigh default" test -e /proc/sys/net/ipv4/neigh/default/gc_thresh3
check "neigh dummy0" test -e /proc/sys/net/ipv4/neigh/dummy0/retrans_time_ms
refuse "no gc entries per device" test -e /proc/sys/net/ipv4/neigh/dummy0/gc_thresh3
is "$(cat /proc/sys/net/ipv4/conf/all/accept_redirects)" 1 "accept_redirects default"
check "forwarding on" sh -c 'echo 1 > /proc/sys/net/ipv4/ip_forward'
is "$(cat /proc/sys/net/ipv4/conf/dummy0/forwarding)" 1 "forwarding reaches devices"
is "$(cat /proc/sys/net/ipv4/conf/all/accept_redirects)" 0 "forwarding turns redirects off"
check "forwarding off" sh -c 'echo 0 > /proc/sys/net/ipv4/ip_forward'
check "default arp_ignore" sh -c 'echo 2 > /proc/sys/net/ipv4/conf/default/arp_ignore'
is "$(cat /proc/sys/net/ipv4/conf/lo/arp_ignore)" 2 "default reaches an unset device"
check "default arp_ignore back" sh -c 'echo 0 > /proc/sys/net/ipv4/conf/default/arp_ignore'
is "$(cat /proc/sys/net/ipv4/neigh/default/proxy_delay)" 80 "proxy_delay in clock ticks"
check "proxy_delay 0" sh -c 'echo 0 > /proc/sys/net/ipv4/neigh/dummy0/proxy_delay'
refuse "route flush read" cat /proc/sys/net/ipv4/route/flush
check "route flush write" sh -c 'echo 0 > /proc/sys/net/ipv4/route/flush'
# Promotion of a secondary.
check "promote on" sh -c 'echo 1 > /proc/sys/net/ipv4/conf/dummy0/promote_secondaries'
check "delete primary" ip addr del 10.1.2.3/24 dev dummy0
has "secondary promoted" "inet 10.1.2.4/24 scope global dummy0:1" ip addr show dummy0
has "routes follow" "10.1.2.0/24 dev dummy0 scope link  *src 10.1.2.4" ip route show
# An MTU below 68 removes the IPv4 state.
check "mtu 60" ip link set dummy0 mtu 60
hasnt "no addresses" "inet " ip addr show dummy0
refuse "no conf directory" test -e /proc/sys/net/ipv4/conf/dummy0
check "mtu back" ip link set dummy0 mtu 1500
check "conf directory again" test -e /proc/sys/net/ipv4/conf/dummy0
check "dummy0 down" ip link set dummy0 down
[ $fail = 0 ] && echo "ip_route.sh: ok"
exit $fail
