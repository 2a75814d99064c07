#!/bin/sh
# iproute2's ip (Debian's i386 program) on IPv4: addresses with labels,
# route add/replace/append/change/del with the kernel's answers, route get,
# neighbours added, changed, listed by state, flushed and deleted, the
# neighbour table's parameters, ip monitor's address, route and
# neighbour messages for each change, and a VLAN link whose priority maps
# are set and changed through routing netlink.
# time() through the classic call (see link_tools.sh).
export LD_PRELOAD=/lib/classic_time.so
mkdir -p /proc /sys /dev/net
mount -t proc proc /proc 2>/dev/null
mount -t sysfs sysfs /sys 2>/dev/null
[ -e /dev/net/tun ] || mknod /dev/net/tun c 10 200
IP=/usr/bin/ip
fail=0
say() { echo "iproute2_inet.sh: FAIL $*"; fail=1; }
check() { # what, then the command that must succeed
	what=$1
	shift
	"$@" >/tmp/nt.out 2>&1 || { say "$what"; cat /tmp/nt.out; }
}
answers() { # what, the error text the command must fail with, the command
	what=$1
	pat=$2
	shift 2
	if "$@" >/tmp/nt.out 2>&1; then say "$what succeeded"; cat /tmp/nt.out; return; fi
	grep -q -e "$pat" /tmp/nt.out || { say "$what: no '$pat' in"; cat /tmp/nt.out; }
}
has() { # what, pattern, then the command whose output must match it
	what=$1
	pat=$2
	shift 2
	"$@" >/tmp/nt.out 2>&1
	grep -q -e "$pat" /tmp/nt.out || { say "$what: no '$pat' in"; cat /tmp/nt.out; }
}
hasnt() {
	what=$1
	pat=$2
	shift 2
	"$@" >/tmp/nt.out 2>&1
	if grep -q -e "$pat" /tmp/nt.out; then say "$what: '$pat' in"; cat /tmp/nt.out; fi
}

check "lo up" $IP link set lo up
check "tunctl" tunctl -t tap0
check "tap0 up" $IP link set tap0 up

# The monitor runs through every change below; its lines are checked last.
$IP monitor address route neigh >/tmp/mon.out 2>&1 &
mon=$!
sleep 1

# --- addresses and the routes they make ----------------------------------
check "address" $IP addr add 10.9.0.1/24 brd + dev tap0 label tap0:a
check "secondary" $IP addr add 10.9.0.9/24 dev tap0
# (ip addr show dev X asks for an attribute newer than this system knows:
# the whole listing is read.)
has "label listed" "inet 10.9.0.1/24 brd 10.9.0.255 scope global tap0:a" $IP addr show
has "secondary listed" "inet 10.9.0.9/24 scope global secondary tap0" $IP addr show
has "prefix route" "^10.9.0.0/24 dev tap0 proto kernel scope link src 10.9.0.1" $IP route show
has "local route" "^local 10.9.0.1 dev tap0 proto kernel scope host src 10.9.0.1" $IP route show table local
has "broadcast route" "^broadcast 10.9.0.255 dev tap0 proto kernel scope link src 10.9.0.1" $IP route show table local
answers "address twice" "File exists" $IP addr add 10.9.0.1/24 dev tap0

# --- routes: the answers of each request ----------------------------------
check "route add" $IP route add 10.10.0.0/16 via 10.9.0.2
answers "route add twice" "File exists" $IP route add 10.10.0.0/16 via 10.9.0.2
check "route replace" $IP route replace 10.10.0.0/16 via 10.9.0.3
has "replaced" "^10.10.0.0/16 via 10.9.0.3 dev tap0" $IP route show
hasnt "old gone" "via 10.9.0.2" $IP route show
check "route append" $IP route append 10.10.0.0/16 via 10.9.0.4
n=$($IP route show 10.10.0.0/16 | grep -c "^10.10.0.0/16 via")
[ "$n" = 2 ] || { say "appended: $n routes"; $IP route show; }
answers "change of none" "No such file or directory" $IP route change 10.12.0.0/16 via 10.9.0.2
answers "delete of none" "No such process" $IP route del 10.11.0.0/16
answers "gateway off-link" "Network is unreachable" $IP route add 10.13.0.0/16 via 10.99.0.1
has "route get" "^10.10.3.4 via 10.9.0.3 dev tap0 src 10.9.0.1" $IP route get 10.10.3.4
has "route get local" "^local 10.9.0.9 dev lo src 10.9.0.9" $IP route get 10.9.0.9
check "route del" $IP route del 10.10.0.0/16 via 10.9.0.4
check "route del" $IP route del 10.10.0.0/16
hasnt "routes gone" "^10.10.0.0/16" $IP route show

# --- neighbours -----------------------------------------------------------
check "neigh add" $IP neigh add 10.9.0.2 lladdr 02:00:00:00:09:02 dev tap0 nud permanent
has "permanent" "^10.9.0.2 dev tap0 lladdr 02:00:00:00:09:02 PERMANENT" $IP neigh show
answers "neigh add twice" "File exists" $IP neigh add 10.9.0.2 lladdr 02:00:00:00:09:02 dev tap0
# The route lookups above left an entry for the gateway 10.9.0.3 (bound to
# its routes, never resolved): adding it again is refused.
has "gateway's entry" "^10.9.0.3 dev tap0 " $IP neigh show nud all
answers "add of an existing one" "File exists" $IP neigh add 10.9.0.3 lladdr 02:00:00:00:09:03 dev tap0
check "neigh add reachable" $IP neigh add 10.9.0.5 lladdr 02:00:00:00:09:05 dev tap0 nud reachable
has "reachable" "^10.9.0.5 lladdr 02:00:00:00:09:05 REACHABLE" $IP neigh show dev tap0
check "neigh change" $IP neigh change 10.9.0.5 lladdr 02:00:00:00:09:55 dev tap0 nud stale
has "stale" "^10.9.0.5 lladdr 02:00:00:00:09:55 STALE" $IP neigh show dev tap0
check "failed one given an address" $IP neigh replace 10.9.0.3 lladdr 02:00:00:00:09:03 dev tap0 nud stale
has "now stale" "^10.9.0.3 dev tap0 lladdr 02:00:00:00:09:03 STALE" $IP neigh show
check "neigh replace" $IP neigh replace 10.9.0.4 lladdr 02:00:00:00:09:04 dev tap0 nud noarp
# Listings leave out noarp entries unless asked for.
hasnt "noarp hidden" "^10.9.0.4 " $IP neigh show
has "noarp" "^10.9.0.4 dev tap0 lladdr 02:00:00:00:09:04 NOARP" $IP neigh show nud noarp
answers "change of none" "No such file or directory" $IP neigh change 10.9.0.7 lladdr 02:00:00:00:09:07 dev tap0
has "by state" "^10.9.0.2 " $IP neigh show nud permanent
hasnt "by state" "^10.9.0.5 " $IP neigh show nud permanent
has "/proc/net/arp" "^10.9.0.2 *0x1 *0x6 *02:00:00:00:09:02 *\* *tap0" cat /proc/net/arp
has "/proc/net/arp stale" "^10.9.0.5 *0x1 *0x2 *02:00:00:00:09:55 *\* *tap0" cat /proc/net/arp
# A flush takes what is not permanent or noarp.
check "flush" $IP neigh flush dev tap0
hasnt "flushed" "^10.9.0.[35] .*STALE" $IP neigh show dev tap0
has "permanent kept" "^10.9.0.2 lladdr 02:00:00:00:09:02 PERMANENT" $IP neigh show dev tap0
check "neigh del" $IP neigh del 10.9.0.2 dev tap0
hasnt "deleted" "^10.9.0.2 .*PERMANENT" $IP neigh show dev tap0
answers "delete of none" "No such file or directory" $IP neigh del 10.9.0.6 dev tap0
# The table's parameters, read and set per device (a zero proxy delay
# answers proxies at once).
has "ntable" "^inet arp_cache" $IP ntable show name arp_cache
has "ntable of tap0" "dev tap0" $IP ntable show name arp_cache dev tap0
check "ntable change" $IP ntable change name arp_cache dev tap0 proxy_delay 0 retrans 2000 queue 7
[ "$(cat /proc/sys/net/ipv4/neigh/tap0/proxy_delay)" = 0 ] || say "proxy_delay $(cat /proc/sys/net/ipv4/neigh/tap0/proxy_delay)"
[ "$(cat /proc/sys/net/ipv4/neigh/tap0/retrans_time_ms)" = 2000 ] || say "retrans_time_ms $(cat /proc/sys/net/ipv4/neigh/tap0/retrans_time_ms)"
[ "$(cat /proc/sys/net/ipv4/neigh/tap0/unres_qlen)" = 7 ] || say "unres_qlen $(cat /proc/sys/net/ipv4/neigh/tap0/unres_qlen)"
has "ntable shows it" "queue 7" $IP ntable show name arp_cache dev tap0
check "ntable gc" $IP ntable change name arp_cache thresh1 64
[ "$(cat /proc/sys/net/ipv4/neigh/default/gc_thresh1)" = 64 ] || say "gc_thresh1 $(cat /proc/sys/net/ipv4/neigh/default/gc_thresh1)"
check "ntable gc back" $IP ntable change name arp_cache thresh1 128

# --- a VLAN link with priority maps set through netlink -------------------
link_of() { $IP -d link show | grep -A4 "^[0-9]*: $1[:@]"; }
check "vlan add" $IP link add link tap0 name v7 type vlan id 7 egress-qos-map 0:3 1:5 ingress-qos-map 2:6
has "vlan config" "^v7 *| 7  | tap0" cat /proc/net/vlan/config
has "egress map" "EGRESS priority mappings: 0:3 1:5 " cat /proc/net/vlan/v7
has "ingress map" "INGRESS priority mappings: 0:0  1:0  2:6  3:0" cat /proc/net/vlan/v7
has "vlan shown" "vlan .*id 7 <REORDER_HDR>" link_of v7
has "ingress shown" "ingress-qos-map { 2:6 }" link_of v7
has "egress shown" "egress-qos-map { 0:3 1:5 }" link_of v7
check "maps changed" $IP link set v7 type vlan egress-qos-map 1:0 4:7 ingress-qos-map 2:1
# A priority mapped to 0 stays listed in /proc and leaves the netlink view.
has "egress changed" "EGRESS priority mappings: 0:3 1:0 4:7 " cat /proc/net/vlan/v7
has "ingress changed" "INGRESS priority mappings: 0:0  1:0  2:1  3:0" cat /proc/net/vlan/v7
has "egress shown changed" "egress-qos-map { 0:3 4:7 }" link_of v7
check "reorder off" $IP link set v7 type vlan reorder_hdr off
has "reorder off shown" "REORDER_HDR: 0" cat /proc/net/vlan/v7
answers "id 4095" "Numerical result out of range" $IP link add link tap0 name v8 type vlan id 4095
answers "second id 7" "File exists" $IP link add link tap0 name v9 type vlan id 7
check "vlan del" $IP link del v7
[ -e /proc/net/vlan/v7 ] && say "v7 still in /proc/net/vlan"

check "address del" $IP addr del 10.9.0.1/24 dev tap0
sleep 1
kill $mon
wait $mon 2>/dev/null

# --- what the monitor saw -------------------------------------------------
in_mon() { grep -q -e "$2" /tmp/mon.out || { say "monitor: $1: no '$2'"; cat /tmp/mon.out; }; }
in_mon "new address" "^[0-9]*: tap0 *inet 10.9.0.1/24 brd 10.9.0.255 scope global tap0:a"
in_mon "new secondary" "^[0-9]*: tap0 *inet 10.9.0.9/24 scope global secondary tap0"
in_mon "new local route" "^local 10.9.0.1 dev tap0 table local proto kernel scope host src 10.9.0.1"
in_mon "new prefix route" "^10.9.0.0/24 dev tap0 proto kernel scope link src 10.9.0.1"
in_mon "new route" "^10.10.0.0/16 via 10.9.0.2 dev tap0"
in_mon "replaced route" "^10.10.0.0/16 via 10.9.0.3 dev tap0"
in_mon "deleted route" "^Deleted 10.10.0.0/16 via 10.9.0.4 dev tap0"
in_mon "new neighbour" "^10.9.0.2 dev tap0 lladdr 02:00:00:00:09:02 PERMANENT"
in_mon "changed neighbour" "^10.9.0.5 dev tap0 lladdr 02:00:00:00:09:55 STALE"
in_mon "failed neighbour" "^10.9.0.3 dev tap0  *FAILED"
in_mon "deleted neighbour" "^Deleted 10.9.0.2 dev tap0"
in_mon "deleted address" "^Deleted [0-9]*: tap0 *inet 10.9.0.1/24"
# With the primary gone, the secondary was promoted... or removed
# (promote_secondaries off by default): its routes went with it.
in_mon "deleted secondary" "^Deleted [0-9]*: tap0 *inet 10.9.0.9/24"
check "tap0 gone" tunctl -d tap0
[ $fail = 0 ] && echo "iproute2_inet.sh: ok"
exit $fail
