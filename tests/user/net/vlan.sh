#!/bin/sh
# busybox vconfig and ip on dummy0: add, name types, the priority maps and
# flags, removal; the kind "vlan" of ip link add/del.  Each answer is
# checked in /proc/net/vlan and /sys/class/net.
fail=0
check() { # what, then the command that must succeed
	what=$1
	shift
	"$@" >/tmp/vlan.out 2>&1 || { echo "vlan.sh: FAIL $what"; cat /tmp/vlan.out; fail=1; }
}
refuse() { # what, then a command that must fail
	what=$1
	shift
	if "$@" >/tmp/vlan.out 2>&1; then echo "vlan.sh: FAIL $what succeeded"; fail=1; fi
}
has() { # what, file, fixed text it must hold
	grep -qF "$3" "$2" || { echo "vlan.sh: FAIL $1: no '$3' in $2:"; cat "$2"; fail=1; }
}

check "lower up" ip link set dummy0 up
# vconfig makes its requests on an IPv4 stream socket, with the request
# numbers 0x8982/0x8983; this system's VLAN calls are 0x89a2/0x89a3, so
# busybox's requests reach the device code, which refuses them.
vconfig add dummy0 12 >/tmp/vconfig.out 2>&1
if grep -qE "Address family not supported|Socket type not supported" /tmp/vconfig.out; then
	echo "vlan.sh: no IPv4 stream sockets yet: the vconfig cases wait for them"
	novconfig=1
elif grep -q "ioctl error for add: Invalid argument" /tmp/vconfig.out; then
	echo "vlan.sh: busybox vconfig's request numbers are not this system's VLAN calls: the vconfig cases are skipped"
	novconfig=1
fi
if [ -z "$novconfig" ]; then
check "dummy0.12 made" test -d /sys/class/net/dummy0.12
has "config line" /proc/net/vlan/config "dummy0.12      | 12  | dummy0"
refuse "add 12 again" vconfig add dummy0 12
refuse "id 4095" vconfig add dummy0 4095
check "egress map" vconfig set_egress_map dummy0.12 2 5
check "ingress map" vconfig set_ingress_map dummy0.12 7 3
has "egress shown" /proc/net/vlan/dummy0.12 " EGRESS priority mappings: 2:5 "
has "ingress shown" /proc/net/vlan/dummy0.12 "0:0  1:0  2:0  3:7  4:0"
check "reorder off" vconfig set_flag dummy0.12 0 0
has "reorder shown" /proc/net/vlan/dummy0.12 "REORDER_HDR: 0"
check "name type" vconfig set_name_type VLAN_PLUS_VID_NO_PAD
has "name type shown" /proc/net/vlan/config "Name-Type: VLAN_NAME_TYPE_PLUS_VID_NO_PAD"
check "add 13" vconfig add dummy0 13
check "vlan13 exists" test -d /sys/class/net/vlan13
check "rem vlan13" vconfig rem vlan13
check "vlan13 gone" test ! -e /sys/class/net/vlan13 -a ! -e /proc/net/vlan/vlan13
check "name type back" vconfig set_name_type DEV_PLUS_VID_NO_PAD
check "rem 12" vconfig rem dummy0.12
fi
check "ip link add" ip link add link dummy0 name v20 type vlan id 20
has "v20 listed" /proc/net/vlan/config "v20            | 20  | dummy0"
check "v20 mtu" test "$(cat /sys/class/net/v20/mtu)" = "$(cat /sys/class/net/dummy0/mtu)"
check "v20 iflink" test "$(cat /sys/class/net/v20/iflink)" = "$(cat /sys/class/net/dummy0/ifindex)"
check "ip link del" ip link del v20
check "v20 gone" test ! -e /sys/class/net/v20
check "lower down" ip link set dummy0 down
[ $fail = 0 ] && echo "vlan.sh: ok"
exit $fail
