#!/bin/sh
# busybox ip on lo and dummy0: listing, up and down, MTU,
# name, address, queue length, promiscuity; ip link add/del of a dummy
# link; each answer checked against /sys/class/net.
fail=0
check() { # what, then the command that must succeed
	what=$1
	shift
	"$@" >/tmp/iplink.out 2>&1 || { echo "ip_link.sh: FAIL $what"; cat /tmp/iplink.out; fail=1; }
}
refuse() { # what, then a command that must fail
	what=$1
	shift
	if "$@" >/tmp/iplink.out 2>&1; then echo "ip_link.sh: FAIL $what succeeded"; fail=1; fi
}
sysfs() { cat /sys/class/net/$1/$2; }
is() { [ "$1" = "$2" ] || { echo "ip_link.sh: FAIL $3: '$1' != '$2'"; fail=1; }; }

check "show lo" sh -c 'ip link show lo | grep -q "^1: lo: <LOOPBACK"'
check "show all" sh -c 'ip link show | grep -q "dummy0: <BROADCAST,NOARP"'
check "up" ip link set dummy0 up
check "show up" sh -c 'ip link show dummy0 | grep -q "<BROADCAST,NOARP,UP,LOWER_UP>"'
is "$(sysfs dummy0 operstate)" unknown "operstate up"
check "mtu" ip link set dummy0 mtu 1280
is "$(sysfs dummy0 mtu)" 1280 "mtu"
check "qlen" ip link set dummy0 qlen 77
is "$(sysfs dummy0 tx_queue_len)" 77 "qlen"
check "promisc on" ip link set dummy0 promisc on
is "$(sysfs dummy0 flags)" 0x183 "flags with promisc"
# busybox prints the flag it has no name for (0x100) in hexadecimal.
check "promisc shown" sh -c 'ip link show dummy0 | grep -q "LOWER_UP100>"'
check "promisc off" ip link set dummy0 promisc off
refuse "rename while up" ip link set dummy0 name dmy7
check "down" ip link set dummy0 down
is "$(sysfs dummy0 operstate)" down "operstate down"
check "rename" ip link set dummy0 name dmy7
check "renamed in sysfs" test -e /sys/class/net/dmy7/ifindex
check "show renamed" sh -c 'ip link show dmy7 | grep -q "dmy7:"'
check "rename back" ip link set dmy7 name dummy0
check "address" ip link set dummy0 address 02:11:22:33:44:55
is "$(sysfs dummy0 address)" 02:11:22:33:44:55 "address"
refuse "multicast address" ip link set dummy0 address 01:00:5e:00:00:01
check "add dummy" ip link add name dmytest type dummy
check "added in sysfs" test -e /sys/class/net/dmytest
refuse "add twice" ip link add name dmytest type dummy
check "delete" ip link del dmytest
refuse "deleted" test -e /sys/class/net/dmytest
refuse "delete lo" ip link del lo
check "restore mtu" ip link set dummy0 mtu 1500
[ $fail = 0 ] && echo "ip_link.sh: ok"
exit $fail
