#!/bin/sh
# iproute2's ip and ethtool (Debian's i386 programs) on lo, dummy0 and a
# tap made by busybox tunctl: listing, up and down, MTU, address, name,
# alias and queue length with every answer checked against
# /sys/class/net; ip link add/del of a dummy link; ip monitor link; ethtool
# driver information, link state, offload features read and set, the
# permanent address, and what an unprivileged caller is answered.
# This C library's time() asks for a clock this system does not have and
# returns -1, which makes ip number its requests 0 and then ignore every
# answer; the preloaded classic_time.so answers time() with the classic call.
export LD_PRELOAD=/lib/classic_time.so
mkdir -p /proc /sys /dev/net
mount -t proc proc /proc 2>/dev/null
mount -t sysfs sysfs /sys 2>/dev/null
[ -e /dev/net/tun ] || mknod /dev/net/tun c 10 200
IP=/usr/bin/ip
ET=/usr/bin/ethtool
fail=0
say() { echo "link_tools.sh: FAIL $*"; fail=1; }
check() { # what, then the command that must succeed
	what=$1
	shift
	"$@" >/tmp/lt.out 2>&1 || { say "$what"; cat /tmp/lt.out; }
}
refuse() { # what, then a command that must fail
	what=$1
	shift
	if "$@" >/tmp/lt.out 2>&1; then say "$what succeeded"; cat /tmp/lt.out; fi
}
has() { # what, pattern, then the command whose output must match it
	what=$1
	pat=$2
	shift 2
	"$@" >/tmp/lt.out 2>&1
	grep -q -e "$pat" /tmp/lt.out || { say "$what: no '$pat' in"; cat /tmp/lt.out; }
}
hasnt() {
	what=$1
	pat=$2
	shift 2
	"$@" >/tmp/lt.out 2>&1
	if grep -q -e "$pat" /tmp/lt.out; then say "$what: '$pat' in"; cat /tmp/lt.out; fi
}
sysfs() { cat /sys/class/net/$1/$2; }
is() { [ "$1" = "$2" ] || say "$3: '$1' != '$2'"; }
# One device's line pair from the full listing (requests for one named
# device carry an attribute type newer than this system's table).
link_of() { $IP -d link show | grep -A3 "^[0-9]*: $1[:@]"; }

# --- ip -------------------------------------------------------------------
has "list lo" "^1: lo: <LOOPBACK> mtu 16436 " $IP link show
has "list dummy0" "^2: dummy0: <BROADCAST,NOARP> mtu 1500 " $IP link show
has "lo address" "link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00" $IP link show
check "dummy0 up" $IP link set dummy0 up
has "up shown" "dummy0: <BROADCAST,NOARP,UP,LOWER_UP>.* state UNKNOWN" link_of dummy0
is "$(sysfs dummy0 operstate)" unknown "operstate up"
check "mtu, address, queue length, alias" $IP link set dummy0 mtu 1280 address 02:11:22:33:44:55 txqueuelen 77 alias uplink
is "$(sysfs dummy0 mtu)" 1280 "mtu"
is "$(sysfs dummy0 address)" 02:11:22:33:44:55 "address"
is "$(sysfs dummy0 tx_queue_len)" 77 "queue length"
is "$(sysfs dummy0 ifalias)" uplink "alias"
has "changes shown" "mtu 1280 .*qlen 77" link_of dummy0
has "address shown" "link/ether 02:11:22:33:44:55 brd ff:ff:ff:ff:ff:ff" link_of dummy0
has "alias shown" "alias uplink" link_of dummy0
refuse "rename while up" $IP link set dummy0 name dmy7
check "dummy0 down" $IP link set dummy0 down
is "$(sysfs dummy0 operstate)" down "operstate down"
check "rename" $IP link set dummy0 name dmy7
is "$(sysfs dmy7 address)" 02:11:22:33:44:55 "renamed device"
has "renamed listed" "^2: dmy7: " $IP link show
check "rename back" $IP link set dmy7 name dummy0
refuse "multicast address" $IP link set dummy0 address 01:00:5e:00:00:01
check "restore" $IP link set dummy0 mtu 1500 txqueuelen 0
check "add dummy" $IP link add dmytest type dummy
has "added, of its kind" "dummy" link_of dmytest
test -e /sys/class/net/dmytest/ifindex || say "added not in sysfs"
refuse "add twice" $IP link add dmytest type dummy
check "delete" $IP link del dmytest
refuse "deleted" test -e /sys/class/net/dmytest
refuse "delete lo" $IP link del lo
# The monitor sees one new-link message for the registration, one for
# going up, one for going down on the way out and the deletion.
$IP -o monitor link >/tmp/mon.out 2>&1 &
mon=$!
sleep 1
$IP link add dmymon type dummy
sleep 1
$IP link set dmymon up
sleep 1
$IP link del dmymon
sleep 1
kill $mon
wait $mon 2>/dev/null
n=$(grep -c "dmymon" /tmp/mon.out)
[ "$n" = 4 ] || { say "monitor: $n lines for dmymon"; cat /tmp/mon.out; }
grep "dmymon" /tmp/mon.out | head -1 | grep -q "<BROADCAST,NOARP>" || { say "monitor: registration"; cat /tmp/mon.out; }
grep "dmymon" /tmp/mon.out | sed -n 2p | grep -q "<BROADCAST,NOARP,UP,LOWER_UP>" || { say "monitor: up"; cat /tmp/mon.out; }
grep "dmymon" /tmp/mon.out | sed -n 3p | grep -q "<BROADCAST,NOARP> .* state DOWN" || { say "monitor: down"; cat /tmp/mon.out; }
grep "dmymon" /tmp/mon.out | sed -n 4p | grep -q "^Deleted " || { say "monitor: deletion"; cat /tmp/mon.out; }

# --- ethtool --------------------------------------------------------------
check "tunctl" tunctl -t tap0
check "tap0 up" $IP link set tap0 up
# lo and dummy0 have no driver information; tun answers for tap0.
refuse "lo driver" $ET -i lo
refuse "dummy0 driver" $ET -i dummy0
has "tap0 driver" "^driver: tun" $ET -i tap0
has "tap0 version" "^version: 1.6" $ET -i tap0
has "tap0 bus" "^bus-info: tap" $ET -i tap0
has "lo link" "Link detected: yes" $ET lo
# No file holds the persistent tap0: no link.
has "tap0 settings" "Speed: 10Mb/s" $ET tap0
has "tap0 link" "Link detected: no" $ET tap0
hasnt "tap0 message level" "message level" $ET tap0
for f in rx-checksumming tx-checksumming scatter-gather tcp-segmentation-offload generic-segmentation-offload; do
	has "lo $f" "^$f: on" $ET -k lo
done
check "lo tso off" $ET -K lo tso off
has "tso shown off" "^tcp-segmentation-offload: off" $ET -k lo
[ $(( $(sysfs lo features) & 0x10000 )) = 0 ] || say "tso still in lo's features"
check "lo gso off" $ET -K lo gso off
has "gso shown off" "^generic-segmentation-offload: off" $ET -k lo
# lo's scatter-gather and checksums are fixed: no operation changes them.
refuse "lo sg off" $ET -K lo sg off
has "sg still on" "^scatter-gather: on" $ET -k lo
refuse "lo tx off" $ET -K lo tx off
has "tx still on" "^tx-checksumming: on" $ET -k lo
check "lo back on" $ET -K lo tso on gso on
is "$(sysfs lo features)" 0x13865 "lo features restored"
# tap0: segmentation has no operation, the generic form is the core's.
has "tap0 features" "^generic-segmentation-offload: off" $ET -k tap0
refuse "tap0 tso on" $ET -K tap0 tso on
check "tap0 gso on" $ET -K tap0 gso on
[ $(( $(sysfs tap0 features) & 0x800 )) = 2048 ] || say "gso not in tap0's features"
has "lo permanent address" "^Permanent address: 00:00:00:00:00:00" $ET -P lo
has "tap0 permanent address" "^Permanent address: " $ET -P tap0
# Unprivileged: feature reads are answered, the link state and changes
# are not.
has "user reads features" "^scatter-gather: on" /tests/runas 1000 $ET -k lo
refuse "user reads the link" /tests/runas 1000 $ET lo
refuse "user sets tso" /tests/runas 1000 $ET -K lo tso off
has "tso kept" "^tcp-segmentation-offload: on" $ET -k lo
refuse "user makes a link" /tests/runas 1000 $IP link add dmyuser type dummy
check "tap0 gone" tunctl -d tap0
refuse "tap0 left" test -e /sys/class/net/tap0
[ $fail = 0 ] && echo "link_tools.sh: ok"
exit $fail
